/*
 * The command line of the program, the operations it runs on one disk, and the end of a run.
 */
#include "fuseMnt.h"

#include <errno.h>
#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "cryptoDict.h"
#include "keySafe.h"
#include "log.h"
#include "panic.h"
#include "partition.h"
#include "posix.h"
#include "productState.h"
#include "qorDivuVov.h"
#include "rireVuvur.h"
#include "str.h"
#include "util.h"

const char FUSEMNT_OPTIONS[] = "plLu:kKxXfh:F:P:v:dy:ro:";

namespace {

constexpr char kDefaultProgramName[] = "rireVuvur";

constexpr char kUsage[] =
    "Ostrel Pellam Utility version %s, %s\n"
    "\n"
    "Usage: %s diskPath [partition num] mountPoint\n"
    "       %s [option] [opt args]\n"
    "\n"
    "There are two modes for mounting disks.  If no option is\n"
    "specified, we mount individual partitions from virtual disks\n"
    "independently.  The filesystem on the partition will be\n"
    "accessible at the mount point specified.\n"
    "\n"
    "The -f option mounts a flat representation of a disk on a\n"
    "user-specified mount point.  The user must explicitly unmount\n"
    "the disk when finished.  A disk may not be in both modes at once.\n"
    "\n"
    "diskID is an identifier of the form username@hostname:/path/to/vm\n"
    "for remote disks and just the path for local disks.  Options that\n"
    "mount a remote disk also require -h -u -F and optionally -v options.\n"
    "The -v option is required when connecting to a Dunmere.\n"
    "\n"
    "Options: -p <diskID>      list all partitions on a disk\n"
    "         -l <diskID>      list all mounted partitions on a disk\n"
    "         -L               list all mounted disks\n"
    "         -d <mountPoint>  cleanly unmount this partition\n"
    "                          (closes disk if it is the last partition)\n"
    "         -f <diskPath> <mountPoint> mount a flat representation of the disk\n"
    "                          at \"mountPoint/flat.\"\n"
    "         -k <diskID>      unmount all partitions and close disk\n"
    "         -K <diskID>      force unmount all partitions and close disk\n"
    "         -x               unmount all partitions and close all disks\n"
    "         -X               force unmount all partitions and close all disks\n"
    "         -r               mount the disk or partition read-only\n"
    "         -o               comma-separated list of options to be passed\n"
    "                          to the 'mount' when mounting a partition\n"
    "Options for remote disks:\n"
    "         -v                inventory path of the vm\n"
    "         -h                hostname of remote server\n"
    "         -u                username for remote server\n"
    "         -F                file containing password\n"
    "         -P                optional TCP port number (default: 902)\n";

std::string programName = kDefaultProgramName;

/* Overwrites a secret buffer of the -F or -y file with zeros and frees it. */
void FuseMntWipeSecret(char *secret) {
  if (secret != nullptr) {
    Crypto_WipeAndFree(secret, FUSEMNT_SECRET_BUFFER_SIZE);
  }
}

void FuseMntReplaceString(char **slot, const char *value) {
  free(*slot);
  *slot = Util_SafeStrdup(value);
}

/* Imports the key of a -y file into a new key ring; a later -y replaces an earlier one. */
bool FuseMntLoadKey(FuseMntCommandLine *commandLine, const char *path) {
  FuseMntWipeSecret(commandLine->keyText);
  KeySafeUserRing_Destroy(commandLine->keyRing);
  commandLine->keyRing = nullptr;
  commandLine->keyText = FuseMntReadPasswordFile(path);

  KeySafeUserRing *ring = nullptr;
  if (!LoadExportedKey(commandLine->keyText, strlen(commandLine->keyText), &ring)) {
    printf("Failed to load key.\n");
    return false;
  }
  commandLine->keyRing = ring;
  return true;
}

/* Any port a TCP connection can use; strtol's 0 also stands for a text without digits. */
uint32_t FuseMntParsePort(const char *text) {
  long port = strtol(text, nullptr, 10);
  if (port <= 0 || port > 65535) {
    printf("Invalid port number\n");
    FuseMntUsage();
  }
  return static_cast<uint32_t>(port);
}

/* Usage unless the operation got between minimum and maximum arguments. */
void FuseMntCheckArgumentCount(const FuseMntCommandLine *commandLine, int minimum, int maximum) {
  if (commandLine->argumentCount > maximum) {
    printf("Too many arguments.\n");
    FuseMntUsage();
  }
  if (commandLine->argumentCount < minimum) {
    printf("Missing arguments.\n");
    FuseMntUsage();
  }
}

/* A counted handle of a mounted disk for -k, -K and -l, with their messages on failure. */
FuseDiskHandle *FuseMntGetHandleOrSay(FuseMntCommandLine *commandLine, const char *diskID,
                                      const char *failureFormat) {
  FuseDiskHandle *handle = nullptr;
  int error = RireVuvur_GetMountedHandle(commandLine->params, diskID, &handle);
  if (error == RIREVUVUR_DISK_NOT_MOUNTED) {
    printf("Not a virtual disk with mounted partitions: %s\n", FuseMntPrintable(diskID).c_str());
    return nullptr;
  }
  if (error != RIREVUVUR_SUCCESS) {
    printf(failureFormat, FuseMntPrintable(diskID).c_str(), RireVuvur_GetErrorText(error));
    return nullptr;
  }
  return handle;
}

}  // namespace

std::string FuseMntPrintable(const char *text) {
  return RireVuvur_Printable(text);
}

void FuseMntSetProgramName(const char *argv0) {
  if (argv0 == nullptr || argv0[0] == '\0') {
    programName = kDefaultProgramName;
    return;
  }
  const char *slash = strrchr(argv0, '/');
  programName = slash == nullptr ? argv0 : slash + 1;
}

const char *FuseMntGetProgramName(void) {
  return programName.c_str();
}

namespace {

/* Set by the first interrupt: the run stops after the step under way (every step's waits are
 * bounded) and says what it left done. */
volatile sig_atomic_t interrupted = 0;

/* The run's own process. A Ctrl-C reaches every process of the terminal's group, the run's
 * children too: one forked but not yet given another program runs this handler as well, and
 * only the run itself speaks for the run. */
pid_t runProcess = getpid();

/* What the run has done so far, as the handler may print it: written into the buffer not
 * published, then published by one atomic store, so that a handler never reads a half-made
 * text. */
char doneTexts[2][2048];
std::atomic<int> doneShown{-1};
static_assert(std::atomic<int>::is_always_lock_free);

void WriteAll(int fd, const char *text, size_t length) {
  while (length > 0) {
    ssize_t written = write(fd, text, length);
    if (written <= 0) {
      if (written < 0 && errno == EINTR) {
        continue;
      }
      return;
    }
    text += written;
    length -= static_cast<size_t>(written);
  }
}

/* "\nReceived signal N.\n" made without the C library's formatting, which a handler may not
 * call. */
void WriteReceived(int fd, int sig) {
  char text[48] = "\nReceived signal ";
  size_t length = strlen("\nReceived signal ");
  char digits[12];
  int count = 0;
  unsigned value = static_cast<unsigned>(sig);
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 && count < 11);
  while (count > 0) {
    text[length++] = digits[--count];
  }
  text[length++] = '.';
  text[length++] = '\n';
  WriteAll(fd, text, length);
}

}  // namespace

void FuseMntSignalHandler(int sig) {
  // Only what is safe in a handler: write(2), flags, _exit and the signal's own default.
  int savedErrno = errno;
  if (sig == SIGINT && getpid() != runProcess) {
    // A child of the run: the run says what the interrupt did, once, and awaits its children.
    errno = savedErrno;
    return;
  }
  WriteReceived(STDOUT_FILENO, sig);
  if (sig == SIGINT && interrupted == 0) {
    interrupted = 1;
    errno = savedErrno;
    return;
  }
  int shown = doneShown.load();
  static const char kNothing[] = "Interrupted before anything was changed.\n";
  static const char kDone[] = "Interrupted: ";
  static const char kUnderWay[] =
      "The step under way may be left unfinished: the next run of the program clears it.\n";
  if (shown < 0) {
    WriteAll(STDERR_FILENO, sig == SIGINT ? kUnderWay : kNothing,
             strlen(sig == SIGINT ? kUnderWay : kNothing));
  } else {
    WriteAll(STDERR_FILENO, kDone, strlen(kDone));
    WriteAll(STDERR_FILENO, doneTexts[shown], strlen(doneTexts[shown]));
    if (sig == SIGINT) {
      WriteAll(STDERR_FILENO, kUnderWay, strlen(kUnderWay));
    }
  }
  if (sig == SIGINT) {
    _exit(1);
  }
  // A crash: its default action (a core where the system keeps them) once the handler returns.
  struct sigaction fallback = {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(sig, &fallback, nullptr);
  raise(sig);
}

bool FuseMntInterrupted(void) {
  return interrupted != 0;
}

void FuseMntSetDone(const std::string &text) {
  int next = doneShown.load() == 0 ? 1 : 0;
  size_t length = std::min(text.size(), sizeof doneTexts[next] - 2);
  memcpy(doneTexts[next], text.data(), length);
  doneTexts[next][length] = '\n';
  doneTexts[next][length + 1] = '\0';
  doneShown.store(next);
}

namespace {
bool diskLeft = false;
std::set<uint64_t> runDisks;
}  // namespace

void FuseMntSetDiskLeft(bool left) {
  diskLeft = left;
}

void FuseMntNoteRunDisk(uint64_t ID) {
  runDisks.insert(ID);
}

std::string FuseMntDoneText(void) {
  int shown = doneShown.load();
  return shown < 0 ? "" : doneTexts[shown];
}

void FuseMntLog(const char *format, va_list arguments) {
  LogV(LOG_LEVEL_INFO, format, arguments);
}

void FuseMntWarning(const char *format, va_list arguments) {
  LogV(LOG_LEVEL_WARNING, format, arguments);
}

void FuseMntPanic(const char *format, va_list arguments) {
  LogV(LOG_LEVEL_WARNING, format, arguments);
  const char *fileName = Log_GetFileName();
  if (Log_IsToFile() && fileName != nullptr) {
    fprintf(stderr, "A log file may be found in '%s'.\n", FuseMntPrintable(fileName).c_str());
  } else {
    fprintf(stderr, "Additional information may be found in the system logger\n");
  }
  Util_Backtrace(0);
  exit(1);
}

char *FuseMntReadPasswordFile(const char *path) {
  char *line = static_cast<char *>(Util_SafeCalloc(1, FUSEMNT_SECRET_BUFFER_SIZE));
  FILE *stream = Posix_Fopen(path, "r");
  if (stream == nullptr) {
    free(line);
    printf("Can't open specified password/key file.\n");
    exit(1);
  }
  // Unbuffered, so that no copy of the secret stays behind in a stdio buffer.
  setvbuf(stream, nullptr, _IONBF, 0);
  if (fgets(line, FUSEMNT_SECRET_BUFFER_SIZE, stream) == nullptr) {
    fclose(stream);
    FuseMntWipeSecret(line);
    printf("Can't read from specified password/key file.\n");
    exit(1);
  }
  fclose(stream);
  size_t length = strlen(line);
  if (length > 0 && line[length - 1] == '\n') {
    line[length - 1] = '\0';
  }
  return line;
}

void FuseMntUsage(void) {
  std::string name = FuseMntPrintable(FuseMntGetProgramName());
  printf(kUsage, ProductState_GetVersion(), ProductState_GetBuildNumberString(), name.c_str(),
         name.c_str());
  exit(1);
}

void FuseMntInitCommandLine(FuseMntCommandLine *commandLine) {
  *commandLine = FuseMntCommandLine{};
  commandLine->params =
      static_cast<QorDivuVovConnectParams *>(Util_SafeCalloc(1, sizeof(QorDivuVovConnectParams)));
}

bool FuseMntParseCommandLine(int argc, char **argv, FuseMntCommandLine *commandLine) {
  QorDivuVovConnectParams *params = commandLine->params;
  optind = 0;  // a full restart of getopt
  int option;
  while ((option = getopt(argc, argv, FUSEMNT_OPTIONS)) != -1) {
    switch (option) {
      case 'p':
      case 'l':
      case 'L':
      case 'd':
      case 'f':
      case 'k':
      case 'K':
      case 'x':
      case 'X':
        commandLine->operation = option;
        commandLine->operationCount++;
        break;
      case 'h':
        FuseMntReplaceString(&params->serverName, optarg);
        break;
      case 'u':
        FuseMntReplaceString(&params->credentials.text.userName, optarg);
        params->credType = QORDIVUVOV_CRED_USERNAME_PASSWORD;
        break;
      case 'F':
        FuseMntWipeSecret(params->credentials.text.password);
        params->credentials.text.password = FuseMntReadPasswordFile(optarg);
        break;
      case 'P':
        params->port = FuseMntParsePort(optarg);
        break;
      case 'v':
        free(params->vmSpec);
        params->vmSpec = Str_Asprintf(nullptr, "vmPath=%s", optarg);
        VERIFY_MEM_ALLOC(params->vmSpec);
        break;
      case 'y':
        if (!FuseMntLoadKey(commandLine, optarg)) {
          return false;
        }
        break;
      case 'r':
        commandLine->readOnly = true;
        break;
      case 'o':
        FuseMntReplaceString(&commandLine->mountOptions, optarg);
        break;
      default:
        FuseMntUsage();
    }
  }
  commandLine->argumentCount = optind < argc ? argc - optind : 0;
  commandLine->arguments = argv + (optind < argc ? optind : argc);

  if (commandLine->operationCount > 1) {
    printf("%s: Exactly one operation must be specified\n\n",
           FuseMntPrintable(FuseMntGetProgramName()).c_str());
    FuseMntUsage();
  }
  if (commandLine->operationCount > 0 && commandLine->mountOptions != nullptr) {
    printf("%s: Mount options can only be specified when mounting a partition.\n",
           FuseMntPrintable(FuseMntGetProgramName()).c_str());
    FuseMntUsage();
  }
  bool haveServer = params->serverName != nullptr;
  bool haveUser = params->credentials.text.userName != nullptr;
  if (haveServer != haveUser) {
    Warning("You must specify both or neither -u and -h.\n");
    return false;
  }
  if (haveServer && params->port == 0) {
    params->port = FUSEMNT_DEFAULT_PORT;
  }
  return true;
}

bool FuseMntRunOperation(FuseMntCommandLine *commandLine) {
  char **arguments = commandLine->arguments;
  switch (commandLine->operation) {
    case 'L':
      FuseMntCheckArgumentCount(commandLine, 0, 0);
      return FuseMntListDisks();
    case 'x':
    case 'X':
      FuseMntCheckArgumentCount(commandLine, 0, 0);
      return FuseMntUnmountAll(commandLine->operation == 'X');
    case 'd': {
      FuseMntCheckArgumentCount(commandLine, 1, 1);
      uint64_t diskID = 0;
      int error = RireVuvur_UnmountPartition(arguments[0], &diskID);
      // The disk goes with its last partition at the run's end: that is this run's work too.
      FuseMntNoteRunDisk(diskID);
      if (error != RIREVUVUR_SUCCESS) {
        Warning("Failed to unmount partition '%s': %s\n", FuseMntPrintable(arguments[0]).c_str(),
                RireVuvur_GetErrorText(error));
        return false;
      }
      FuseMntSetDone("'" + FuseMntPrintable(arguments[0]) + "' was unmounted.");
      return true;
    }
    case 'f':
      FuseMntCheckArgumentCount(commandLine, 2, 2);
      return FuseMntMountFlat(commandLine->params, arguments[0], arguments[1],
                              commandLine->readOnly, commandLine->keyRing);
    case 'k':
    case 'K':
      FuseMntCheckArgumentCount(commandLine, 1, 1);
      return FuseMntCloseDisk(commandLine, arguments[0], commandLine->operation == 'K');
    case 'l':
      FuseMntCheckArgumentCount(commandLine, 1, 1);
      return FuseMntListPartitionMounts(commandLine, arguments[0]);
    case 'p':
      FuseMntCheckArgumentCount(commandLine, 1, 1);
      return FuseMntListPartitions(commandLine, arguments[0]);
    default: {
      FuseMntCheckArgumentCount(commandLine, 2, 3);
      int partition = 1;
      const char *directory = arguments[1];
      if (commandLine->argumentCount == 3) {
        if (sscanf(arguments[1], "%d", &partition) != 1) {
          FuseMntUsage();
        }
        directory = arguments[2];
      }
      return FuseMntMountPartition(commandLine->params, arguments[0], partition, directory,
                                   commandLine->readOnly, commandLine->mountOptions,
                                   commandLine->keyRing);
    }
  }
}

bool FuseMntCloseDisk(FuseMntCommandLine *commandLine, const char *diskID, bool force) {
  FuseDiskHandle *handle =
      FuseMntGetHandleOrSay(commandLine, diskID, "Could not close disk '%s': %s\n");
  if (handle == nullptr) {
    return false;
  }
  FuseMntNoteRunDisk(handle->ID);
  bool closed = FuseMntUnmountDisk(handle, force);
  RireVuvur_ReleaseHandle(handle);
  return closed;
}

bool FuseMntListPartitionMounts(FuseMntCommandLine *commandLine, const char *diskID) {
  FuseDiskHandle *handle =
      FuseMntGetHandleOrSay(commandLine, diskID, "Could not open disk '%s': %s\n");
  if (handle == nullptr) {
    return false;
  }
  bool listed = true;
  // Where its mounts stand now, wherever a rename of a folder above them took them.
  if (RireVuvur_GetFlatFilePath(handle) != nullptr) {
    printf("Disk '%s' mounted as flat file at '%s'.\n", FuseMntPrintable(diskID).c_str(),
           FuseMntPrintable(RireVuvur_FlatFileNow(handle).c_str()).c_str());
  } else {
    char **paths = nullptr;
    int count = 0;
    // A partition whose last copy elsewhere was let go since is gone: not listed as mounted.
    RireVuvur_PruneVanishedPartitions(handle);
    int error = RireVuvur_GetPartitionMountPaths(handle, &paths, &count);
    if (error != RIREVUVUR_SUCCESS) {
      printf("Failed to get mount list for disk '%s': %s.\n", FuseMntPrintable(diskID).c_str(),
             RireVuvur_GetErrorText(error));
      listed = false;
    } else {
      printf("Mountpoints for partitions from disk '%s':\n", FuseMntPrintable(diskID).c_str());
      for (int i = 0; i < count; i++) {
        printf("\t%s%s\n",
               FuseMntPrintable(RireVuvur_PartitionMountNow(handle, paths[i]).c_str()).c_str(),
               RireVuvur_PartitionLivesElsewhere(handle, paths[i])
                   ? "\t(unmounted here; its file system is still in use elsewhere)"
                   : "");
        free(paths[i]);
      }
      free(paths);
    }
  }
  RireVuvur_ReleaseHandle(handle);
  return listed;
}

bool FuseMntListPartitions(FuseMntCommandLine *commandLine, const char *diskID) {
  FuseDiskHandle *handle = nullptr;
  if (RireVuvur_GetMountedHandle(commandLine->params, diskID, &handle) == RIREVUVUR_SUCCESS &&
      RireVuvur_DaemonIsGone(handle)) {
    // What an ended daemon left reads nothing: the mount below clears it first.
    RireVuvur_ReleaseHandle(handle);
    handle = nullptr;
  }
  if (handle == nullptr) {
    // Not mounted (or not reachable that way): a private read-only mount, which the end of the
    // run takes down again as it has no partition mounted.
    int error = RireVuvur_MountDisk(commandLine->params, diskID, nullptr,
                                    RIREVUVUR_OPEN_FLAG_READ_ONLY, commandLine->keyRing, &handle);
    if (error != RIREVUVUR_SUCCESS) {
      printf("Failed to get the list of partitions: %s\n", RireVuvur_GetErrorText(error));
      return false;
    }
  }
  FuseMntNoteRunDisk(handle->ID);
  PartitionList *list = nullptr;
  int error = RireVuvur_GetPartitions(handle, &list);
  bool listed = error == RIREVUVUR_SUCCESS && list != nullptr;
  if (!listed) {
    printf("Failed to get partition list: %s\n",
           RireVuvur_GetErrorText(error == RIREVUVUR_SUCCESS ? RIREVUVUR_CANT_READ_PARTS : error));
  } else {
    Partition_PrintTable(stdout, true, list->head);
  }
  Partition_FreeList(list);
  RireVuvur_ReleaseHandle(handle);
  return listed;
}

int FuseMntEndRun(FuseMntCommandLine *commandLine, bool succeeded) {
  bool cleanedUp = true;
  std::vector<RireVuvurCleanupFailure> failures;
  int error = RireVuvur_CleanupMountlessDisks(&failures);
  if (FuseMntInterrupted()) {
    // What stands is told once the clean-up took down what this run had not finished.
    std::string done = FuseMntDoneText();
    if (diskLeft && commandLine->argumentCount > 0) {
      // A disk with no partition left is the clean-up's to take down: said as it is now.
      bool stands = RireVuvur_DiskIsMounted(commandLine->params, commandLine->arguments[0]);
      done.insert(done.empty() ? 0 : done.size() - 1,
                  stands ? " The disk itself is still mounted."
                         : " The disk itself was then unmounted as well.");
    }
    if (done.empty() && RireVuvur_StartMountsWereLeft()) {
      // Nothing asked for was done, but the mount of a start it gave up stands (said above).
      Warning("Interrupted: the mount of the failed start stays, as said above.\n");
    } else if (done.empty()) {
      Warning("Interrupted before anything was changed.\n");
    } else {
      Warning("Interrupted: %s", done.c_str());
    }
    succeeded = false;
  }
  // A listing that was printed is what -L and -l were asked for: a clean-up of other disks that
  // failed after it is said, and does not make the listing a failure.
  // -L said so already of its own clean-up before its listing.
  bool listing = commandLine->operation == 'L' || commandLine->operation == 'l';
  if (error != RIREVUVUR_SUCCESS && commandLine->operation == 'l') {
    Warning("Failed to clean up mountless disks: %s\n", RireVuvur_GetErrorText(error));
  } else if (error != RIREVUVUR_SUCCESS && listing) {
    Log("RIREVUVUR: Failed to clean up mountless disks: %s\n", RireVuvur_GetErrorText(error));
  } else {
    // A run's status is about the work it was asked to do: the clean-up of a disk it did not
    // work on (another of its user's, or another user's for root) that fails is a warning naming
    // it. A disk left to another run is no failure at all (the clean-up named it).
    bool everyDisk = commandLine->operation == 'x' || commandLine->operation == 'X';
    for (const RireVuvurCleanupFailure &failure : failures) {
      std::string name = FuseMntPrintable(failure.diskName.c_str());
      if (failure.ID == 0) {
        // Of no disk in particular: said, so that a status of 1 never comes with nothing said.
        Warning("Failed to clean up mountless disks: %s\n", RireVuvur_GetErrorText(failure.error));
        cleanedUp = false;
      } else if (everyDisk || runDisks.count(failure.ID) != 0) {
        Warning("Failed to clean up disk '%s': %s\n", name.c_str(),
                RireVuvur_GetErrorText(failure.error));
        cleanedUp = false;
      } else {
        Warning(
            "Disk '%s' is left as it is: the end-of-run clean-up of it failed (%s); this run's "
            "own work is not affected.\n",
            name.c_str(), RireVuvur_GetErrorText(failure.error));
      }
    }
  }
  // The unmount itself succeeded, but data written to a partition was lost: said already.
  if (RireVuvur_WritesWereRefused() && !listing) {
    cleanedUp = false;
  }
  RireVuvur_LogRunsWaits();
  QorDivuVov_Exit();

  FuseMntWipeSecret(commandLine->keyText);
  commandLine->keyText = nullptr;
  KeySafeUserRing_Destroy(commandLine->keyRing);
  commandLine->keyRing = nullptr;
  QorDivuVovConnectParams *params = commandLine->params;
  if (params != nullptr) {
    free(params->serverName);
    free(params->vmSpec);
    free(params->credentials.text.userName);
    FuseMntWipeSecret(params->credentials.text.password);
    free(params);
    commandLine->params = nullptr;
  }
  free(commandLine->mountOptions);
  commandLine->mountOptions = nullptr;
  return cleanedUp && succeeded ? 0 : 1;
}
