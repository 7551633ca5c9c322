/*
 * Host information: the operating system's names, the kernel version, the processor.
 */
#include "hostinfo.h"

#include <cpuid.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "err.h"
#include "log.h"
#include "panic.h"
#include "posix.h"
#include "str.h"
#include "util.h"

// Describes the running system by a short and a full operating system name, the kernel version
// numbers and the CPUID registers. HostinfoOSData calls uname once and passes the result to
// HostinfoOSDetect, which for Linux adds a distribution text taken from os-release, else from
// lsb_release, else from a release file; the names are cached in static buffers and the getters
// return copies. The kernel version is parsed into a heap record that one thread publishes. The
// CPUID functions query the processor on each call and cache nothing.
char HostinfoCachedOSName[128];
char HostinfoCachedOSFullName[512];
// Set to 1 only after both name buffers are complete; while it is 0 their content means nothing.
volatile int HostinfoOSNameCacheValid;

namespace {

// Caps the distribution text from each source. Longer descriptions are cut to 255 characters,
// while a release file of 255 bytes or more is rejected outright.
constexpr size_t kDistroBufferSize = 255;

// The first file that can be read wins, so order matters: a system with both /etc/oracle-release
// and /etc/redhat-release is described by the former.
const char *const kReleaseFiles[] = {
    "/etc/oracle-release",      "/etc/redhat-release",
    "/etc/redhat_version",      "/etc/sun-release",
    "/etc/SuSE-release",        "/etc/novell-release",
    "/etc/sles-release",        "/etc/debian_version",
    "/etc/debian_release",      "/etc/mandrake-release",
    "/etc/mandriva-release",    "/etc/mandrakelinux-release",
    "/etc/turbolinux-release",  "/etc/fedora-release",
    "/etc/gentoo-release",      "/etc/nld-release",
    "/etc/lsb-release",         "/etc/annvix-release",
    "/etc/arch-release",        "/etc/arklinux-release",
    "/etc/aurox-release",       "/etc/blackcat-release",
    "/etc/cobalt-release",      "/etc/conectiva-release",
    "/etc/immunix-release",     "/etc/knoppix_version",
    "/etc/lfs-release",         "/etc/linuxppc-release",
    "/etc/mklinux-release",     "/etc/pld-release",
    "/etc/slackware-version",   "/etc/slackware-release",
    "/etc/e-smith-release",     "/etc/release",
    "/etc/tinysofa-release",    "/etc/ultrapenguin-release",
    "/etc/UnitedLinux-release", "/etc/va-release",
    "/etc/yellowdog-release",
};

// The values are joined in this order, whatever their order in the file.
const char *const kDistribKeys[] = {
    "DISTRIB_ID=", "DISTRIB_RELEASE=", "DISTRIB_CODENAME=", "DISTRIB_DESCRIPTION="};

// Runs lsb_release by its absolute path with an argument vector, never through a shell. A
// process that holds root only by its saved set-user-id gives it up for good in the child.
// *ran tells whether the program could be started at all.
std::string LsbReleaseDescription(const char *program, bool *ran) {
  *ran = false;
  // access checks with the real user id, which is also the identity the child takes before it runs
  // the program.
  if (program == nullptr || access(program, X_OK) != 0) {
    return "";
  }
  int ends[2];
  // Close-on-exec keeps both pipe ends out of the program. The copy that dup2 places on standard
  // output does not inherit that flag and survives.
  if (pipe2(ends, O_CLOEXEC) != 0) {
    return "";
  }
  char *const arguments[] = {const_cast<char *>("lsb_release"), const_cast<char *>("-sd"), nullptr};
  pid_t child = fork();
  if (child == 0) {
    uid_t realUid = getuid();
    gid_t realGid = getgid();
    // The groups must change first, because a process that has given up root may no longer set
    // them. Setting real, effective and saved ids together leaves no way back.
    if (setresgid(realGid, realGid, realGid) != 0 || setresuid(realUid, realUid, realUid) != 0) {
      // _exit, unlike exit, neither runs the parent's exit handlers nor flushes the stdio buffers
      // that fork duplicated.
      _exit(127);
    }
    int devNull = open("/dev/null", O_RDWR);
    if (devNull < 0 || dup2(devNull, STDERR_FILENO) < 0 || dup2(devNull, STDIN_FILENO) < 0 ||
        dup2(ends[1], STDOUT_FILENO) < 0) {
      _exit(127);
    }
    execv(program, arguments);
    _exit(127);
  }
  // The parent's write end must go, or the reads below would never see end of file once the child
  // exits.
  close(ends[1]);
  if (child < 0) {
    close(ends[0]);
    return "";
  }
  *ran = true;
  std::string description;
  FILE *output = fdopen(ends[0], "r");
  if (output == nullptr) {
    close(ends[0]);
  } else {
    char *line = nullptr;
    size_t length = 0;
    StdIO_Status status = StdIO_ReadNextLine(output, &line, 0, &length);
    if (status == StdIO_Success) {
      description.assign(line, length);
      free(line);
    } else if (status != StdIO_EOF) {
      Panic("NOT_IMPLEMENTED %s:%d\n", __FILE__, __LINE__);
    }
    // Drain the rest so that the child never blocks on a full pipe.
    char drain[256];
    while (fread(drain, 1, sizeof drain, output) > 0) {
    }
    // Closes the pipe's read end too, since fdopen took the descriptor over.
    fclose(output);
  }
  int childStatus;
  // Reaps the child so that no zombie stays behind, and retries when a signal interrupts the wait.
  // The exit status is not examined: a child that fails before printing shows up as an empty
  // description.
  while (waitpid(child, &childStatus, 0) < 0 && errno == EINTR) {
  }
  // The size test keeps a lone quote from counting as both the opening and the closing one.
  if (description.size() >= 2 && description.front() == '"' && description.back() == '"') {
    description = description.substr(1, description.size() - 2);
  }
  if (description.size() > kDistroBufferSize) {
    description.resize(kDistroBufferSize);
  }
  return description;
}

// The whole of a small release file; false when it is missing, empty or too big.
bool ReadDistroFile(const std::string &path, std::string *contents) {
  int descriptor = Posix_Open(path.c_str(), O_RDONLY);
  if (descriptor < 0) {
    return false;
  }
  bool good = false;
  struct stat status;
  if (fstat(descriptor, &status) != 0) {
    Warning("%s: could not stat the file %s: %d\n", "HostinfoReadDistroFile", path.c_str(), errno);
  } else if (status.st_size == 0) {
    Warning("%s: Cannot work with empty file.\n", "HostinfoReadDistroFile");
  } else if (status.st_size >= static_cast<off_t>(kDistroBufferSize)) {
    Warning("%s: input buffer too small\n", "HostinfoReadDistroFile");
  } else {
    char buffer[kDistroBufferSize];
    // Below 255 here, so the read fits the buffer. No terminator is needed, since the text is
    // assigned by length.
    size_t wanted = static_cast<size_t>(status.st_size);
    ssize_t bytesRead;
    do {
      bytesRead = read(descriptor, buffer, wanted);
    } while (bytesRead < 0 && errno == EINTR);
    // A short read counts as failure, so contents is either the whole file or left unchanged.
    if (bytesRead != static_cast<ssize_t>(wanted)) {
      Warning("%s: could not read file %s: %d\n", "HostinfoReadDistroFile", path.c_str(), errno);
    } else {
      contents->assign(buffer, wanted);
      good = true;
    }
  }
  close(descriptor);
  return good;
}

// The distribution text of a release file: the values of the DISTRIB_ keys, or all of it.
std::string DistroTextFromFile(std::string contents) {
  // Needs non-empty contents, which ReadDistroFile guarantees by refusing empty files.
  contents.pop_back();  // the last byte, normally the newline
  std::string text;
  // A file with DISTRIB_ID=Ubuntu and DISTRIB_RELEASE=22.04 on separate lines yields "Ubuntu 22.04
  // ", with a space after each value. Missing keys are passed over.
  for (const char *key : kDistribKeys) {
    size_t found = contents.find(key);
    if (found == std::string::npos) {
      continue;
    }
    size_t start = found + strlen(key);
    size_t end;
    // A quoted value runs to the next quote and may contain spaces; an unquoted one ends at the
    // first white space.
    if (start < contents.size() && contents[start] == '"') {
      start++;
      end = contents.find('"', start);
    } else {
      end = contents.find_first_of(" \t\r\n", start);
    }
    // A value that ends the file without a terminator extends to the end of the text.
    if (end == std::string::npos) {
      end = contents.size();
    }
    text += contents.substr(start, end - start);
    text += ' ';
  }
  // Files that hold plain text, such as "CentOS release 6.5 (Final)", have none of the keys and
  // are used whole.
  return text.empty() ? contents : text;
}

bool Contains(const std::string &text, const char *part) {
  return text.find(part) != std::string::npos;
}

bool StartsWith(const std::string &text, const char *prefix) {
  // compare clamps the length to the text, so a text shorter than the prefix is simply unequal.
  return text.compare(0, strlen(prefix), prefix) == 0;
}

// PRETTY_NAME of an os-release file without its quotes, "" when there is none. It is the text
// that lsb_release -sd prints where the file exists, read without starting that program (a shell
// script whose run costs a tenth of a second, at every start of a logging process).
std::string OsReleasePrettyName(const std::string &path) {
  FILE *file = fopen(path.c_str(), "re");
  if (file == nullptr) {
    return "";
  }
  std::string name;
  char line[kDistroBufferSize * 2];
  constexpr char kKey[] = "PRETTY_NAME=";
  while (fgets(line, sizeof line, file) != nullptr) {
    std::string text = line;
    if (!StartsWith(text, kKey)) {
      continue;
    }
    // sizeof counts the terminating zero, so 13 - 1 = 12 skips exactly the key and its equals
    // sign.
    name = text.substr(sizeof kKey - 1);
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) {
      name.pop_back();
    }
    // Single and double quotes are both accepted, but are stripped only as a matching pair.
    if (name.size() >= 2 && (name.front() == '"' || name.front() == '\'') &&
        name.back() == name.front()) {
      name = name.substr(1, name.size() - 2);
    }
    break;
  }
  fclose(file);
  if (name.size() > kDistroBufferSize) {
    name.resize(kDistroBufferSize);
  }
  return name;
}

// A distribution recognised by one piece of its lower-cased text, anywhere or at the start.
struct DistroName {
  // Must be lower case, because it is compared with lower-cased text.
  const char *part;
  const char *name;
  // True demands that the text begin with the piece, so that a mere mention further on does not
  // match.
  bool atStart = false;
};

// The name of the first row whose piece the text holds, in table order; NULL for none.
template <size_t N>
const char *FirstNamed(const std::string &lower, const DistroName (&table)[N]) {
  for (const DistroName &row : table) {
    if (row.atStart ? StartsWith(lower, row.part) : Contains(lower, row.part)) {
      return row.name;
    }
  }
  return nullptr;
}

// The short name of a distribution text; the default when the text names none.
std::string ShortNameOf(const std::string &distro, const std::string &defaultName) {
  std::string lower = distro;
  for (char &byte : lower) {
    byte = static_cast<char>(tolower(static_cast<unsigned char>(byte)));
  }
  // The tests run from here in a fixed order and the first match decides, so moving one can change
  // the name given to texts that hold several of the pieces.
  if (Contains(lower, "red hat")) {
    if (!Contains(lower, "enterprise")) {
      return "redhat";
    }
    int release = 0;
    size_t at = lower.find("release ");
    if (at != std::string::npos) {
      // "Red Hat Enterprise Linux Server release 7.9 (Maipo)" reads as 7, since %d stops at the
      // dot, and gives "rhel7". If nothing can be parsed, release stays 0 and the plain name is
      // used.
      sscanf(lower.c_str() + at + strlen("release "), "%d", &release);
    }
    if (release > 0) {
      return "rhel" + std::to_string(release);
    }
    Warning("%s: could not read Red Hat Enterprise release version\n", "HostinfoGetOSShortName");
    return "rhel";
  }
  // Has to precede the next test, because "opensuse" also contains "suse".
  if (Contains(lower, "opensuse")) {
    return "opensuse";
  }
  if (Contains(lower, "suse")) {
    if (Contains(lower, "enterprise")) {
      // "SUSE Linux Enterprise Server 12 SP5" gives "sles12". An enterprise text with none of
      // these three releases falls through to plain "sles".
      if (Contains(lower, "server 12") || Contains(lower, "desktop 12")) {
        return "sles12";
      }
      if (Contains(lower, "server 11") || Contains(lower, "desktop 11")) {
        return "sles11";
      }
      if (Contains(lower, "server 10") || Contains(lower, "desktop 10")) {
        return "sles10";
      }
      return "sles";
    }
    if (Contains(lower, "sun")) {
      return "sjds";
    }
    if (Contains(lower, "novell")) {
      return "nld9";
    }
    return "suse";
  }
  // Tried before Debian and the later table. The names are returned exactly as spelled here,
  // capitals included.
  static const DistroName kEarlierNames[] = {
      {"mandrake", "mandrake"},
      {"turbolinux", "turbolinux"},
      {"sun", "sjds"},
      {"annvix", "Annvix"},
      {"arch", "Arch"},
      {"arklinux", "Arklinux"},
      {"asianux server 3", "asianux3"},
      {"asianux client 3", "asianux3"},
      {"asianux server 4", "asianux4"},
      {"asianux client 4", "asianux4"},
      {"aurox", "Aurox"},
      {"black cat", "BlackCat"},
      {"cobalt", "Cobalt"},
      {"centos", "centos", true},
      {"conectiva", "Conectiva"},
  };
  if (const char *name = FirstNamed(lower, kEarlierNames)) {
    return name;
  }
  // "Debian GNU/Linux 7.0 (wheezy)" gives "debian7". A Debian text with none of the listed numbers
  // takes the default at once, without a look at the later names.
  if (Contains(lower, "debian")) {
    static const char *const kReleases[][2] = {
        {"4.0", "debian4"}, {"5.0", "debian5"}, {"6.0", "debian6"}, {"7.0", "debian7"}};
    for (const auto &release : kReleases) {
      if (Contains(lower, release[0])) {
        return release[1];
      }
    }
    return defaultName;
  }
  // The two Oracle rows match only at the start of the text; the others match anywhere, so "Ubuntu
  // 22.04.3 LTS" gives "ubuntu".
  static const DistroName kLaterNames[] = {
      {"enterprise linux", "oraclelinux", true},
      {"oracle", "oraclelinux", true},
      {"fedora", "Fedora"},
      {"gentoo", "Gentoo"},
      {"immunix", "Immunix"},
      {"linux-from-scratch", "Linux-From-Scratch"},
      {"linux-ppc", "Linux-PPC"},
      {"mandriva", "mandriva"},
      {"mklinux", "MkLinux"},
      {"pld", "PLD"},
      {"slackware", "Slackware"},
      {"sme server", "SMEServer"},
      {"tiny sofa", "Tiny Sofa"},
      {"ubuntu", "ubuntu"},
      {"ultra penguin", "UltraPenguin"},
      {"united linux", "UnitedLinux"},
      {"va linux", "VALinux"},
      {"yellow dog", "Yellow Dog"},
  };
  if (const char *name = FirstNamed(lower, kLaterNames)) {
    return name;
  }
  return defaultName;
}

}  // namespace

// shortName and fullName must have room for 128 and 512 bytes, the sizes of the cache buffers. On
// false neither has been written. In sources, sysname and release must not be null, while machine
// and releaseFileRoot may be.
bool HostinfoOSDetect(const HostinfoOSSources *sources, char *shortName, char *fullName) {
  constexpr size_t kShortSize = sizeof HostinfoCachedOSName;
  constexpr size_t kFullSize = sizeof HostinfoCachedOSFullName;
  std::string sysname = sources->sysname;
  std::string release = sources->release;
  // Counts the joining space and the terminating zero as well as the two strings.
  if (sysname.size() + 1 + release.size() + 1 > kFullSize) {
    Warning("%s: Error: buffer too small\n", "HostinfoOSData");
    return false;
  }
  std::string full = sysname + " " + release;
  std::string shortText;

  if (Contains(full, "Linux")) {
    int major = 0;
    int minor = 0;
    // For "5.15.0-91-generic" this reads 5 and 15. Numbers that cannot be read stay 0, which
    // selects the oldest kernel group below.
    sscanf(release.c_str(), "%d.%d", &major, &minor);
    std::string distro;
    if (major < 2 || (major == 2 && minor < 4)) {
      distro = "Other Linux";
      shortText = "otherlinux";
    } else if (major == 2 && minor < 6) {
      distro = "Other Linux 2.4.x kernel";
      shortText = "other24xlinux";
    } else {
      distro = "Other Linux 2.6.x kernel";
      shortText = "other26xlinux";
    }

    bool ran = true;
    // The root is put in front of os-release and the release files, but not of the lsb_release
    // path.
    std::string root = sources->releaseFileRoot != nullptr ? sources->releaseFileRoot : "";
    std::string described = OsReleasePrettyName(root + "/etc/os-release");
    // Starting a process is the second choice, made only when os-release gave no name; the release
    // files come last.
    if (described.empty()) {
      described = LsbReleaseDescription(sources->lsbReleasePath, &ran);
    }
    if (described.empty()) {
      if (!ran) {
        Log("Unable to get output of command \"%s\"\n", "lsb_release -sd 2>/dev/null");
      }
      std::string contents;
      bool found = false;
      for (const char *file : kReleaseFiles) {
        if (ReadDistroFile(root + file, &contents)) {
          found = true;
          break;
        }
      }
      if (!found) {
        Warning("%s: Error: no distro file found\n", "HostinfoGetLinuxDistro");
        return false;
      }
      described = DistroTextFromFile(contents);
    }
    distro = described;
    // The name chosen from the kernel version serves as the default, so an unrecognised
    // distribution on a 5.15 kernel becomes "other26xlinux".
    shortText = ShortNameOf(distro, shortText);
    std::string joined = full + " " + distro;
    // Checked again because the distribution text was added after the first test. A typical result
    // is "Linux 5.15.0-91-generic Ubuntu 22.04.3 LTS".
    if (joined.size() + 1 > kFullSize) {
      Warning("%s: Error: buffer too small\n", "HostinfoOSData");
      return false;
    }
    full = joined;
  } else if (Contains(full, "FreeBSD")) {
    shortText = "FreeBSD";
  } else if (Contains(full, "SunOS")) {
    // Room for the two digits that the format admits and a terminating zero. Release "5.11" gives
    // "solaris11".
    char minor[3];
    if (sscanf(release.c_str(), "5.%2[0-9]", minor) == 1) {
      shortText = std::string("solaris") + minor;
    } else {
      shortText = "solaris";
    }
  }

  if (sources->machine != nullptr && strcmp(sources->machine, "x86_64") == 0) {
    shortText += "-64";
  }
  // The suffix is already included here, so "ubuntu-64" is measured as it will be stored.
  if (shortText.size() + 1 > kShortSize) {
    Warning("%s: Error: buffer too small\n", "HostinfoOSData");
    return false;
  }
  if (!full.empty() && full.back() == '\n') {
    full.pop_back();
  }
  // Copied only after the last check has passed; the extra byte is the terminating zero that c_str
  // provides.
  memcpy(shortName, shortText.c_str(), shortText.size() + 1);
  memcpy(fullName, full.c_str(), full.size() + 1);
  return true;
}

namespace {

// A spin flag that guards osDataTried and the cached names. The acquire on taking it and the
// release on clearing it make one thread's results visible to the next.
std::atomic_flag osDataBusy = ATOMIC_FLAG_INIT;
bool osDataTried = false;

}  // namespace

bool HostinfoOSData(void) {
  // Callers that arrive during the first detection wait here until it is finished, so they never
  // see half-written names.
  while (osDataBusy.test_and_set(std::memory_order_acquire)) {
  }
  if (!osDataTried) {
    // Set before the attempt, so a failure is final: later calls return false without trying
    // again.
    osDataTried = true;
    struct utsname names;
    if (uname(&names) == 0) {
      // The empty root leaves the paths under /etc as they are.
      HostinfoOSSources sources = {names.sysname, names.release, names.machine, "",
                                   "/usr/bin/lsb_release"};
      // Detection works on local buffers, so a failure leaves the cached names untouched.
      char shortName[sizeof HostinfoCachedOSName];
      char fullName[sizeof HostinfoCachedOSFullName];
      if (HostinfoOSDetect(&sources, shortName, fullName)) {
        memcpy(HostinfoCachedOSName, shortName, sizeof shortName);
        memcpy(HostinfoCachedOSFullName, fullName, sizeof fullName);
        HostinfoOSNameCacheValid = 1;
      }
    }
  }
  // Read while the flag is still held, so the answer matches the state of the buffers.
  bool valid = HostinfoOSNameCacheValid != 0;
  osDataBusy.clear(std::memory_order_release);
  return valid;
}

// Returns a fresh copy that the caller must free, or null when detection failed.
char *Hostinfo_GetOSName(void) {
  return HostinfoOSData() ? Util_SafeStrdup(HostinfoCachedOSName) : nullptr;
}

char *Hostinfo_GetOSFullName(void) {
  return HostinfoOSData() ? Util_SafeStrdup(HostinfoCachedOSFullName) : nullptr;
}

namespace {

struct KernelVersion {
  // The three dotted numbers, followed by the first number found in the text after them.
  int numbers[4];
  // sizeof does not evaluate its operand, so the null pointer is never followed; only the size of
  // the field is taken.
  char release[sizeof(((struct utsname *)nullptr)->release)];
};

// Once set, the record is neither changed nor freed, so readers need no lock and may keep pointers
// into it.
std::atomic<KernelVersion *> kernelVersion{nullptr};

}  // namespace

void HostinfoOSVersionInit(void) {
  if (kernelVersion.load(std::memory_order_acquire) != nullptr) {
    return;
  }
  struct utsname names;
  if (uname(&names) < 0) {
    Warning("%s: unable to get host OS version (uname): %s\n", "HostinfoOSVersionInit",
            Err_ErrnoToString(errno));
    NOT_IMPLEMENTED();
  }
  KernelVersion *version = static_cast<KernelVersion *>(Util_SafeCalloc(1, sizeof *version));
  Str_Strcpy(version->release, names.release, sizeof version->release);
  // Starts empty because sscanf leaves it alone when fewer than four items match.
  char rest[sizeof names.release] = "";
  // "5.15.0-91-generic" gives 5, 15 and 0, with "-91-generic" in rest. A release with fewer
  // numbers keeps the zeros that calloc put there, and one number is enough to go on.
  int parsed = sscanf(names.release, "%d.%d.%d%64s", &version->numbers[0], &version->numbers[1],
                      &version->numbers[2], rest);
  if (parsed < 1) {
    Warning("%s: unable to parse host OS version string: %s\n", "HostinfoOSVersionInit",
            names.release);
    NOT_IMPLEMENTED();
  }
  const char *digit = rest;
  // Skips the separators, so "-91-generic" is read from "91". If there is no digit, the scan below
  // finds an empty string and the fourth number stays 0.
  while (*digit != '\0' && !isdigit(static_cast<unsigned char>(*digit))) {
    digit++;
  }
  sscanf(digit, "%d", &version->numbers[3]);
  KernelVersion *expected = nullptr;
  // Threads may parse at the same time, but only the first publishes its record; the others free
  // theirs and use the published one.
  if (!kernelVersion.compare_exchange_strong(expected, version, std::memory_order_acq_rel)) {
    free(version);
  }
}

// Indexes 0 to 3 select a number, here 5, 15, 0 and 91 for "5.15.0-91-generic"; a higher index
// gives 0.
int Hostinfo_OSVersion(unsigned int index) {
  HostinfoOSVersionInit();
  return index < 4 ? kernelVersion.load(std::memory_order_acquire)->numbers[index] : 0;
}

// The string belongs to the shared record and must not be freed by the caller.
const char *Hostinfo_OSVersionString(void) {
  HostinfoOSVersionInit();
  return kernelVersion.load(std::memory_order_acquire)->release;
}

namespace {

struct CpuidLeaf {
  uint32_t eax, ebx, ecx, edx;
};

CpuidLeaf ReadLeaf(uint32_t leaf) {
  CpuidLeaf result;
  // Subleaf 0 is set explicitly, because some leaves choose their answer by ecx, which would
  // otherwise hold whatever was left in it.
  __cpuid_count(leaf, 0, result.eax, result.ebx, result.ecx, result.edx);
  return result;
}

}  // namespace

bool Hostinfo_GetCpuid(HostinfoCpuIdInfo *info) {
  // Leaf 0 returns the highest standard leaf in eax and the vendor string in the other three
  // registers.
  CpuidLeaf base = ReadLeaf(0);
  if (base.eax == 0) {
    Warning("HOSTINFO: No CPUID information available.\n");
    return false;
  }
  char vendor[13];
  // The vendor's twelve characters lie in the order ebx, edx, ecx: "Genu", "ineI", "ntel". Copying
  // in register name order would scramble them.
  memcpy(vendor, &base.ebx, 4);
  memcpy(vendor + 4, &base.edx, 4);
  memcpy(vendor + 8, &base.ecx, 4);
  vendor[12] = '\0';
  CpuidLeaf first = ReadLeaf(1);
  if (strcmp(vendor, "GenuineIntel") == 0) {
    info->vendor = CPUID_VENDOR_INTEL;
  } else if (strcmp(vendor, "AuthenticAMD") == 0) {
    info->vendor = CPUID_VENDOR_AMD;
  } else {
    info->vendor = CPUID_VENDOR_UNKNOWN;
  }
  info->version = first.eax;
  // Only the base fields are split out: 0x906EA gives family 6, model 14, stepping 10 and type 0.
  // The extended family and model bits remain available in version alone.
  info->family = static_cast<uint8_t>((first.eax >> 8) & 0xF);
  info->model = static_cast<uint8_t>((first.eax >> 4) & 0xF);
  info->stepping = static_cast<uint8_t>(first.eax & 0xF);
  info->type = static_cast<uint8_t>((first.eax >> 12) & 0x3);
  info->features = first.edx;
  info->extfeatures = first.ecx;
  return true;
}

char *Hostinfo_GetCpuidText(void) {
  // One row for the standard range and one for the extended range. The first leaf of each reports
  // the highest leaf of its range, and each row must stay in ascending order for the loop below to
  // stop correctly.
  static const uint32_t kLists[2][3] = {{0, 1, 0xA}, {0x80000000, 0x80000001, 0x80000008}};
  std::string text;
  for (const auto &list : kLists) {
    CpuidLeaf base = ReadLeaf(list[0]);
    // An answer below the range's own base means that the processor lacks the range, so only this
    // row is skipped.
    if (base.eax < list[0]) {
      Warning("HOSTINFO: No CPUID information available. Based = %08X.\n", list[0]);
      continue;
    }
    uint32_t highest = base.eax;
    for (uint32_t leaf : list) {
      if (leaf > highest) {
        break;
      }
      CpuidLeaf values = ReadLeaf(leaf);
      // An entry takes 8 + 1 + 32 + 1 = 42 characters and a terminating zero, which fits.
      char entry[64];
      Str_Sprintf(entry, sizeof entry, "%08X:%08X%08X%08X%08X-", leaf, values.eax, values.ebx,
                  values.ecx, values.edx);
      text += entry;
    }
  }
  if (text.empty()) {
    return nullptr;
  }
  // Drops the dash after the last entry, so dashes only separate. The early return above ensures
  // there is a character to remove.
  text.pop_back();
  return Util_SafeStrdup(text.c_str());
}

// Always 0, so the three tests below, which look for positive types, all return false.
int HostType_GetKernelType(void) {
  return 0;
}

bool HostType_OSIsHypervisorKernel(void) {
  return HostType_GetKernelType() > 0;
}

bool HostType_OSIsHypervisorHost(void) {
  int type = HostType_GetKernelType();
  return type == 2 || type == 4;
}

bool HostType_OSIsKernelType3Or4(void) {
  int type = HostType_GetKernelType();
  return type == 3 || type == 4;
}
