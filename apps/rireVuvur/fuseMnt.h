/*
 * The front end of the program: its command line, the operations it runs and the end of every
 * run. Everything the user sees of a run is printed here: listings, usage and argument errors on
 * standard output, warnings through the log (which copies them to standard error).
 */
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <vector>

struct FuseDiskHandle;
struct KeySafeUserRing;
struct QorDivuVovConnectParams;
struct RireVuvurDaemonWaits;

/* Size of the buffer that holds the first line of a -F or -y file. */
constexpr int FUSEMNT_SECRET_BUFFER_SIZE = 1024;
/* Port of a remote server when none (or 0) is given. */
constexpr uint32_t FUSEMNT_DEFAULT_PORT = 902;
/* The option string of the command line. */
extern const char FUSEMNT_OPTIONS[];

/* What the command line asks for. Everything is owned by the record and released by
 * FuseMntEndRun. */
struct FuseMntCommandLine {
  QorDivuVovConnectParams *params;
  KeySafeUserRing *keyRing; /* from -y, NULL without */
  char *keyText;            /* the -y file's first line, in a FUSEMNT_SECRET_BUFFER_SIZE buffer */
  char *mountOptions;       /* -o */
  bool readOnly;            /* -r */
  int operation;            /* the last operation option seen, 0 for the partition mount */
  int operationCount;       /* every operation option counts, repeated ones too */
  int argumentCount;        /* the arguments left after the options */
  char **arguments;
};

/* text as every message of the program prints a name or a path (RireVuvur_Printable). */
std::string FuseMntPrintable(const char *text);

/* The program name: the last path component of argv0 (kept process-wide). */
void FuseMntSetProgramName(const char *argv0);
const char *FuseMntGetProgramName(void);

/* Writes "\nReceived signal %d.\n" (with write(2) alone: nothing a handler may not do). A first
 * SIGINT only marks the run interrupted: it stops after the step under way and its end says what
 * it left done. A second one writes what is done and ends the process with status 1; a crash
 * signal ends it with the signal's default action. */
void FuseMntSignalHandler(int sig);
/* Whether the run was interrupted; the steps stop at the next one. */
bool FuseMntInterrupted(void);
/* What the run has left done so far, one sentence without its line feed ("partition 1 of disk
 * 'X' was mounted on 'Y'."), and the text set last ("" when none). */
void FuseMntSetDone(const std::string &text);
std::string FuseMntDoneText(void);
/* Set when an interrupted close stopped before its disk: the run's end says whether the disk
 * still stands once its clean-up is done. */
void FuseMntSetDiskLeft(bool left);
/* Notes a disk (by its ID) the run was asked to work on: a failed end-of-run clean-up of it fails
 * the run; that of any other disk is a warning naming it. */
void FuseMntNoteRunDisk(uint64_t ID);

/* The outputs handed to the disk kit: the log at level 120, at level 110, and the panic, which
 * also says where the log is and exits with status 1. */
void FuseMntLog(const char *format, va_list arguments);
void FuseMntWarning(const char *format, va_list arguments);
[[noreturn]] void FuseMntPanic(const char *format, va_list arguments);

/* A new zeroed FUSEMNT_SECRET_BUFFER_SIZE buffer holding the file's first line without its
 * newline. A file that cannot be opened or read ends the process with status 1. */
char *FuseMntReadPasswordFile(const char *path);

/* Prints the usage text to standard output and exits with status 1. */
[[noreturn]] void FuseMntUsage(void);

/* A record with zeroed connection parameters. */
void FuseMntInitCommandLine(FuseMntCommandLine *commandLine);

/* Parses the options and checks them. FALSE when the run has failed already (a -y key that does
 * not load, -h without -u or the other way round): the run goes on to its end. Argument errors
 * print their message and the usage and exit. */
bool FuseMntParseCommandLine(int argc, char **argv, FuseMntCommandLine *commandLine);

/* Checks the arguments of the operation and runs it; TRUE when it succeeded. */
bool FuseMntRunOperation(FuseMntCommandLine *commandLine);

/* The end of every run: clean-up of mountless disks, the disk kit's exit, secrets wiped and
 * everything released. Returns the exit status: 0 when the operation and the clean-up of the
 * run's own disks (every disk for -x and -X) both succeeded, else 1. */
int FuseMntEndRun(FuseMntCommandLine *commandLine, bool succeeded);

/* The operations -l, -k/-K and -p on one disk; TRUE on success. */
bool FuseMntListPartitionMounts(FuseMntCommandLine *commandLine, const char *diskID);
bool FuseMntCloseDisk(FuseMntCommandLine *commandLine, const char *diskID, bool force);
bool FuseMntListPartitions(FuseMntCommandLine *commandLine, const char *diskID);

/*
 * The operations that drive the mount flows; each returns TRUE on success.
 */

/* -L: every mounted disk with its flat file and read-only state. */
bool FuseMntListDisks(void);
/* -x and -X: every disk unmounted. */
bool FuseMntUnmountAll(bool force);
/* -k and -K: the disk's partitions unmounted, then the disk. With waits (an unmount of
 * everything), the daemon of a disk the caller does not own is awaited later with the others. */
bool FuseMntUnmountDisk(FuseDiskHandle *handle, bool force, RireVuvurDaemonWaits *waits = nullptr);
/* -f: the disk's flat file mounted on directory. */
bool FuseMntMountFlat(QorDivuVovConnectParams *params, const char *diskPath, const char *directory,
                      bool readOnly, KeySafeUserRing *keyRing);
/* The options handed to mount(8) for a partition mount, from the -o text (or none) and -r;
 * realRoot when the caller's real and effective user ids are 0. FALSE when they contradict -r. */
bool FuseMntBuildMountOptions(const char *mountOptions, bool readOnly, bool realRoot,
                              std::vector<std::string> *options);
/* The default operation: one partition mounted on directory with the user's mount options. */
bool FuseMntMountPartition(QorDivuVovConnectParams *params, const char *diskPath, int partition,
                           const char *directory, bool readOnly, const char *mountOptions,
                           KeySafeUserRing *keyRing);
