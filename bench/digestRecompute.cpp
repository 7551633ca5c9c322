// Recompute of the digest of a 1 GiB flat disk of random bytes (every hash invalid, so every
// chunk is read and every 4 KiB block hashed, the hash array written) against sha1sum and
// sha256sum reading and hashing the disk's extent file, the same bytes. Both sides start with
// the file in the page cache. bench/compare pairs Recompute/<hash> with Sum/<hash>:
//   bench/compare build/bench/bench/bench_digestRecompute Recompute Sum --repetitions 11
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "benchDisk.h"
#include "digestLib.h"
#include "divuVov.h"

extern char **environ;

namespace {

constexpr uint64_t kDiskBytes = 1ULL << 30;

/* The disk, its extent file and one digest disk per algorithm, made once per process. */
struct Fixture {
  std::string directory;
  std::string disk;
  std::string extent;

  Fixture() {
    char pattern[] = "/tmp/ostrel-bench-digest-XXXXXX";
    directory = mkdtemp(pattern);
    disk = directory + "/disk.plax";
    extent = directory + "/disk-flat.plax";
    std::ofstream(disk) << FlatDescriptorText(kDiskBytes / 512);
    WriteRandomFile(extent, kDiskBytes);
    DivuVov_Init();
    for (uint8_t algorithm : {DIGESTLIB_ALG_SHA1, DIGESTLIB_ALG_SHA256}) {
      DigestLibParams params;
      DigestLib_SetDefaultParams(&params);
      params.algorithm = algorithm;
      uint64_t size = 0;
      DigestLib_FileGetCreateSize(kDiskBytes / 512, &params, &size);
      std::string path = DigestPath(algorithm);
      DivuVovCreateParam create = {};
      create.adapterType = DIVUVOV_ADAPTER_LSILOGIC;
      create.createType = DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE;
      create.fileName = path.c_str();
      create.capacity = size;
      create.sparse.grainSize = 128;
      DiskHandle *handle = nullptr;
      if (DivuVov_IsFailure(DivuVov_Create(&create, nullptr, nullptr)) ||
          DivuVov_IsFailure(DivuVov_Open(path.c_str(), 0, nullptr, &handle)) ||
          DivuVov_IsFailure(DivuVov_DBSet(handle, "isDigest", "true"))) {
        abort();
      }
      DivuVov_Close(handle);
    }
  }
  ~Fixture() {
    DivuVov_Exit();
    std::string command[] = {disk, extent, DigestPath(1), DigestPath(2)};
    for (const std::string &file : command) {
      unlink(file.c_str());
    }
    rmdir(directory.c_str());
  }
  std::string DigestPath(uint8_t algorithm) const {
    return directory + (algorithm == DIGESTLIB_ALG_SHA1 ? "/disk-sha1.plax" : "/disk-sha256.plax");
  }
};

Fixture &TheFixture() {
  static Fixture fixture;
  return fixture;
}

/* Every hash made invalid, then computed again from the disk's data. */
void Recompute(benchmark::State &state, uint8_t algorithm) {
  Fixture &fixture = TheFixture();
  DiskHandle *disk = nullptr;
  if (DivuVov_IsFailure(DivuVov_Open(fixture.disk.c_str(), OPEN_RDONLY, nullptr, &disk))) {
    state.SkipWithError("cannot open the disk");
    return;
  }
  DivuVovInfo *info = nullptr;
  DivuVov_GetInfo(disk, &info);
  DigestLibParams params;
  DigestLib_SetDefaultParams(&params);
  params.algorithm = algorithm;
  const std::string digestPath = fixture.DigestPath(algorithm);
  uint32_t valid = 0;
  for (auto _ : state) {
    DigestLibFile *digest = nullptr;
    if (DigestLib_FileInit(digestPath.c_str(), &params, info->capacity, info->contentID, true, 0,
                           disk, &digest) != 0 ||
        DigestLib_FileRecompute(digest, nullptr, nullptr) != 0) {
      state.SkipWithError("recompute failed");
      break;
    }
    void *digestInfo = nullptr;
    DigestLib_DigestGetInfo(digest, nullptr, &digestInfo);
    valid = static_cast<DigestLibInfo *>(digestInfo)->validHashes;
    DigestLib_FreeInfo(digestInfo);
    DigestLib_FileClose(digest);
    benchmark::DoNotOptimize(valid);
  }
  if (valid != kDiskBytes / 4096) {
    state.SkipWithError("not every block was hashed");
  }
  DivuVov_FreeInfo(info);
  DivuVov_Close(disk);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kDiskBytes));
}

/* The system's checksum program over the extent file, its output discarded. */
void Sum(benchmark::State &state, const char *program) {
  Fixture &fixture = TheFixture();
  for (auto _ : state) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    char *argv[] = {const_cast<char *>(program), const_cast<char *>(fixture.extent.c_str()),
                    nullptr};
    pid_t pid = 0;
    int status = 0;
    if (posix_spawnp(&pid, program, &actions, nullptr, argv, environ) != 0 ||
        waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("checksum program failed");
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kDiskBytes));
}

void RecomputeSHA1(benchmark::State &state) {
  Recompute(state, DIGESTLIB_ALG_SHA1);
}
void RecomputeSHA256(benchmark::State &state) {
  Recompute(state, DIGESTLIB_ALG_SHA256);
}
void SumSHA1(benchmark::State &state) {
  Sum(state, "sha1sum");
}
void SumSHA256(benchmark::State &state) {
  Sum(state, "sha256sum");
}

BENCHMARK(RecomputeSHA1)->Name("Recompute/SHA1")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(SumSHA1)->Name("Sum/SHA1")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(RecomputeSHA256)->Name("Recompute/SHA256")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(SumSHA256)->Name("Sum/SHA256")->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
