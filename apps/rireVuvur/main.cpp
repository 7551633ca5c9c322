/*
 * rireVuvur: lists, mounts and unmounts the partitions and flat files of virtual disks.
 *
 * The program is installed set-uid root. It gives up root at once and takes it back only
 * around the single steps that need it.
 */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "config.h"
#include "err.h"
#include "file.h"
#include "fuseMnt.h"
#include "id.h"
#include "log.h"
#include "preference.h"
#include "qorDivuVov.h"
#include "rireVuvur.h"
#include "str.h"
#include "unicodeTypes.h"
#include "util.h"
#include "vthreadBase.h"

namespace {

/* The argument vector in UTF-8, kept for the life of the process. */
char **arguments = nullptr;

/* The log file: the one "rireVuvur.log.fileName" names, else "rireVuvur.log" in the user's safe
 * temporary directory. */
bool FuseMntInitLog(void) {
  char *fileName = Config_GetString(nullptr, "rireVuvur.log.fileName");
  if (fileName == nullptr) {
    char *directory = File_GetSafeTmpDir(false);
    if (directory == nullptr) {
      fprintf(stderr, "Failed to get a safe directory name for the log.\n");
      return false;
    }
    fileName = Str_Asprintf(nullptr, "%s%s%s", directory, "/", "rireVuvur.log");
    free(directory);
    if (fileName == nullptr) {
      return false;
    }
  }
  LogParameters params;
  Log_InitParams(&params);
  params.stderrMinLevel = LOG_LEVEL_WARNING;
  params.fileName = fileName;
  LogGetDestination("rireVuvur", &params);
  bool opened = Log_InitWithParams(&params);
  free(fileName);
  return opened;
}

/* Opens /dev/null on each standard descriptor that is closed (a run started with `<&- >&-`, as a
 * service or a detached script may start root's), before anything else is opened: a file the run
 * opens would otherwise be given that number, and the run's output, or a child's, would be
 * written into it or the file replaced under it. false when /dev/null cannot be had. */
bool OpenClosedStandardDescriptors(void) {
  for (int descriptor = STDIN_FILENO; descriptor <= STDERR_FILENO; descriptor++) {
    if (fcntl(descriptor, F_GETFD) >= 0 || errno != EBADF) {
      continue;
    }
    // The lowest free number is this one: the lower ones are open by now.
    int opened = open("/dev/null", O_RDWR);
    if (opened != descriptor) {
      if (opened >= 0) {
        close(opened);
      }
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (!OpenClosedStandardDescriptors()) {
    return 1;
  }
  // The caller's umask would otherwise reach what root creates in the run directory.
  umask(022);
  // Nor do the caller's signal states and limits count, while root may still reset them: with
  // SIGCHLD ignored the kernel reaps the run's children itself, and their exit codes (mount(8)'s,
  // umount(8)'s, a look's) are lost; a reader of the output that goes away, or a file-size, CPU or
  // open-files limit set low, must not end or fail the run between two steps that belong together
  // (a loop attached and its mount, a mount and its record). A write to a closed pipe fails
  // instead.
  int limitError = RireVuvur_ResetRunState();
  if (limitError == EFBIG) {
    fprintf(stderr,
            "The file-size limit leaves this program files smaller than the %d KiB it needs: %s\n",
            RIREVUVUR_FILE_SIZE_NEEDED / 1024, Err_ErrnoToString(limitError));
    return 1;
  }
  if (limitError != 0) {
    fprintf(stderr, "The limit of open files leaves this program fewer than the %d it needs: %s\n",
            RIREVUVUR_OPEN_FILES_NEEDED, Err_ErrnoToString(limitError));
    return 1;
  }
  Preference_AllocState();
  Preference_InitDefault();
  Id_EndRoot(getuid());

  Unicode_Init(argc, &argv, nullptr);
  arguments = argv;
  FuseMntSetProgramName(argc > 0 ? argv[0] : nullptr);
  VThreadBase_SetName(FuseMntGetProgramName());

  FuseMntCommandLine commandLine;
  FuseMntInitCommandLine(&commandLine);
  // Before the disk kit is up a failure ends the run at once, without its clean-up.
  auto failStart = [&commandLine](const char *message) {
    fprintf(stderr, "%s", message);
    free(commandLine.params);
    return 1;
  };

  // Each line goes out whole as it is printed: a run that ends in its signal handler (_exit)
  // leaves no printed line behind in a buffer.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (signal(SIGINT, FuseMntSignalHandler) == SIG_ERR) {
    Warning("Failed to set a handler for SIGINT.\n");
    return failStart("Failed to register signal handler.\n");
  }
  if (signal(SIGSEGV, FuseMntSignalHandler) == SIG_ERR) {
    Warning("Failed to set a handler for SIGSEGV.\n");
    return failStart("Failed to register signal handler.\n");
  }

  if (!FuseMntInitLog()) {
    return failStart("Failed to initialize logging.\n");
  }

  char *libDir = Preference_GetString("/usr/lib/ostrel", "libdir");
  QorError kitError = QorDivuVov_Init(1, 0, FuseMntLog, FuseMntWarning, FuseMntPanic, libDir);
  free(libDir);
  if (kitError != 0) {
    return failStart("Failed to initialize QorDivuVov.\n");
  }
  // The kit's outputs given above are this process's log itself, so the kit's log hook would only
  // hand each line of that log back into it from inside the log (where a nested entry has no spare
  // buffer and is cut short, and may miss the file): the log writes its lines to its file and
  // standard error itself.
  Log_SetCallback(nullptr);

  Log(">>>>>>>>> Starting RireVuvur Process [PID: %d] <<<<<<<<<\n", static_cast<int>(getpid()));
  Util_RaiseOpenFileLimit(nullptr, nullptr);

  bool succeeded =
      FuseMntParseCommandLine(argc, argv, &commandLine) && FuseMntRunOperation(&commandLine);
  return FuseMntEndRun(&commandLine, succeeded);
}
