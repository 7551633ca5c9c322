#!/usr/bin/env bash
# scripts/fuzz may skip its fuzzing only where clang and libclang-rt-dev are not installed. Runs
# the script with stand-ins for dpkg-query (which answers for the packages) and for the compiler
# (which fails the way a full disk makes it fail), and checks its status and what it prints. No
# stand-in lets the script get as far as building anything; apt-get is a stand-in too, so that no
# case can install packages.
#
#   fuzzScriptProbeTest.sh <path of scripts/fuzz>
set -uo pipefail
script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bin="$work/bin"
mkdir -p "$bin"

cat >"$bin/failing-clang++" <<'STUB'
#!/usr/bin/env bash
echo "fake-clang: error: unable to open output file: No space left on device" >&2
exit 1
STUB
cat >"$bin/apt-get" <<'STUB'
#!/usr/bin/env bash
echo "apt-get stand-in: no package is installed by this test" >&2
exit 1
STUB
# dpkg-query answers from $FAKE_INSTALLED, the packages that count as installed.
cat >"$bin/dpkg-query" <<'STUB'
#!/usr/bin/env bash
package=${!#}
for installed in $FAKE_INSTALLED; do
  if [[ "$installed" == "$package" ]]; then
    printf 'install ok installed'
    exit 0
  fi
done
echo "dpkg-query: no packages found matching $package" >&2
exit 1
STUB
cp "$bin/failing-clang++" "$bin/clang++"
chmod +x "$bin"/*

failures=0
# run <name> <installed packages> <compiler> <expected status: 0 or nonzero> <expected text>...
run() {
  local name=$1 installed=$2 compiler=$3 expect=$4
  shift 4
  local output status
  output=$(env PATH="$bin:$PATH" FAKE_INSTALLED="$installed" OSTREL_FUZZ_CXX="$compiler" \
    OSTREL_FUZZ_NO_INSTALL=1 OSTREL_FUZZ_BUILD_DIR="$work/build" "$script" 2>&1)
  status=$?
  local ok=1
  if [[ "$expect" == 0 && "$status" != 0 ]] || [[ "$expect" != 0 && "$status" == 0 ]]; then
    ok=0
  fi
  for text in "$@"; do
    [[ "$output" == *"$text"* ]] || ok=0
  done
  if [[ -e "$work/build" ]]; then
    ok=0
  fi
  if ((ok)); then
    echo "ok: $name (status $status)"
  else
    echo "FAILED: $name: status $status, expected $expect and the texts: $*"
    echo "---- output ----"
    echo "$output"
    echo "----------------"
    failures=$((failures + 1))
  fi
}

run "installed, the probe does not build: the compiler's error shown, failure" \
  "clang libclang-rt-dev" failing-clang++ nonzero \
  "fuzz: FAILED" "No space left on device"
run "installed, no compiler to run: failure" \
  "clang libclang-rt-dev" no-such-clang++ nonzero "fuzz: FAILED" "no-such-clang++"
run "both packages missing: skipped" "" failing-clang++ 0 \
  "fuzz: SKIPPED: clang++ with libFuzzer is not available" "missing: clang libclang-rt-dev"
run "libclang-rt-dev missing: skipped" "clang" failing-clang++ 0 \
  "fuzz: SKIPPED" "missing: libclang-rt-dev"
exit $((failures > 0))
