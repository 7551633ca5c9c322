/*
 * The Posix wrappers: UTF-8 text in and out, the local encoding at the system call.
 */
#include "posix.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "panic.h"
#include "posixInt.h"
#include "str.h"

namespace {

// A text argument in the local encoding, freed without disturbing errno.
class LocalText {
 public:
  // A null text counts as valid and get() then returns null, so a null argument reaches the system
  // call as null.
  explicit LocalText(const char *text) { valid_ = PosixConvertToCurrent(text, &text_); }
  ~LocalText() {
    int savedErrno = errno;
    free(text_);
    errno = savedErrno;
  }
  LocalText(const LocalText &) = delete;
  LocalText &operator=(const LocalText &) = delete;

  bool valid() const { return valid_; }
  char *get() const { return text_; }

 private:
  char *text_ = nullptr;
  bool valid_ = false;
};

// Converts one text argument and calls the system function with it; EINVAL and the failure
// value when the text cannot be represented.
template <typename Result, typename Call>
Result CallWithText(const char *text, Result failure, Call call) {
  // The conversion may change errno, so the caller's value is put back before the call. This
  // matters for functions such as pathconf, where -1 with errno untouched means "no limit" rather
  // than an error.
  int savedErrno = errno;
  LocalText local(text);
  if (!local.valid()) {
    errno = EINVAL;
    return failure;
  }
  errno = savedErrno;
  // The converted text is freed when this function returns, after the result has been computed. A
  // call must therefore not return a pointer into it.
  return call(local.get());
}

template <typename Result, typename Call>
Result CallWithTwoTexts(const char *first, const char *second, Result failure, Call call) {
  // If the second text fails, the first is freed by its destructor, so neither early return leaks.
  int savedErrno = errno;
  LocalText localFirst(first);
  if (!localFirst.valid()) {
    errno = EINVAL;
    return failure;
  }
  LocalText localSecond(second);
  if (!localSecond.valid()) {
    errno = EINVAL;
    return failure;
  }
  errno = savedErrno;
  return call(localFirst.get(), localSecond.get());
}

// A converted, NULL-terminated vector of texts; invalid when one entry cannot be converted.
class LocalList {
 public:
  // A null list leaves present_ false and get() supplies the empty vector. Conversion stops at the
  // first entry that fails; those already converted are in entries_ and the destructor frees them.
  explicit LocalList(char *const *list) {
    if (list == nullptr) {
      return;
    }
    present_ = true;
    for (; *list != nullptr; list++) {
      char *converted;
      if (!PosixConvertToCurrent(*list, &converted)) {
        valid_ = false;
        break;
      }
      entries_.push_back(converted);
    }
    // Added after a failed entry as well, so the vector ends in null in both cases; freeing that
    // null later has no effect.
    entries_.push_back(nullptr);
  }
  ~LocalList() {
    int savedErrno = errno;
    for (char *entry : entries_) {
      free(entry);
    }
    errno = savedErrno;
  }
  LocalList(const LocalList &) = delete;
  LocalList &operator=(const LocalList &) = delete;

  bool valid() const { return valid_; }
  // A missing vector goes to the system as an empty one, which is what Linux makes of NULL.
  char *const *get() {
    static char *const kEmpty[] = {nullptr};
    return present_ ? entries_.data() : kEmpty;
  }

 private:
  std::vector<char *> entries_;
  bool present_ = false;
  bool valid_ = true;
};

// Copies text with its terminator into the buffer at *used; false when it does not fit.
bool PlaceText(const char *text, char *buffer, size_t size, size_t *used, char **placed) {
  // A null text takes no room and is placed as null, so an absent field stays absent.
  if (text == nullptr) {
    *placed = nullptr;
    return true;
  }
  size_t length = strlen(text) + 1;
  // Callers keep *used at or below size, so the subtraction cannot wrap, whereas adding the length
  // to *used could. With size 16 and 10 used, "alice" needs 6 bytes including its terminator and
  // just fits; a sixth letter would not.
  if (length > size - *used) {
    return false;
  }
  memcpy(buffer + *used, text, length);
  *placed = buffer + *used;
  *used += length;
  return true;
}

void FreeTexts(std::initializer_list<char *> texts) {
  for (char *text : texts) {
    free(text);
  }
}

// Passwd records: the five texts converted, the numbers copied.
void PosixFreePasswdTexts(struct passwd *record) {
  FreeTexts(
      {record->pw_name, record->pw_passwd, record->pw_gecos, record->pw_dir, record->pw_shell});
  // Clearing the record keeps the next call from freeing the same texts again.
  memset(record, 0, sizeof *record);
}

struct passwd *PosixConvertPasswd(const struct passwd *source) {
  // One record serves Posix_Getpwent, Posix_Getpwuid and Posix_Getpwnam. A result and its texts
  // last until the next successful lookup through any of the three; a lookup that finds nothing
  // returns before touching it.
  static struct passwd converted;
  if (source == nullptr) {
    return nullptr;
  }
  PosixFreePasswdTexts(&converted);
  converted.pw_name = PosixConvertToUtf8(source->pw_name);
  converted.pw_passwd = PosixConvertToUtf8(source->pw_passwd);
  converted.pw_uid = source->pw_uid;
  converted.pw_gid = source->pw_gid;
  converted.pw_gecos = PosixConvertToUtf8(source->pw_gecos);
  converted.pw_dir = PosixConvertToUtf8(source->pw_dir);
  converted.pw_shell = PosixConvertToUtf8(source->pw_shell);
  return &converted;
}

// Replaces the texts of a record filled by getpwnam_r or getpwuid_r with UTF-8 ones in the same
// buffer. All five are converted to separate copies first, because the originals lie in the bytes
// about to be overwritten. UTF-8 can be longer, as with é, which is one byte in Latin-1 and two in
// UTF-8, so a record that fitted before may now give ERANGE.
int PosixConvertPasswdR(struct passwd *record, char *buffer, size_t size) {
  char *texts[5] = {
      PosixConvertToUtf8(record->pw_name),  PosixConvertToUtf8(record->pw_passwd),
      PosixConvertToUtf8(record->pw_gecos), PosixConvertToUtf8(record->pw_dir),
      PosixConvertToUtf8(record->pw_shell),
  };
  char **fields[5] = {&record->pw_name, &record->pw_passwd, &record->pw_gecos, &record->pw_dir,
                      &record->pw_shell};
  int result = 0;
  size_t used = 0;
  char *placed[5];
  for (int index = 0; index < 5 && result == 0; index++) {
    if (!PlaceText(texts[index], buffer, size, &used, &placed[index])) {
      result = ERANGE;
    }
  }
  // The fields are redirected only when all five texts fit. After ERANGE the buffer may be partly
  // overwritten, so the callers set *result to null.
  if (result == 0) {
    for (int index = 0; index < 5; index++) {
      *fields[index] = placed[index];
    }
  }
  FreeTexts({texts[0], texts[1], texts[2], texts[3], texts[4]});
  return result;
}

// Splits a command into an absolute program path and plain words. Shell syntax is refused
// rather than passed on literally, so that a command written for a shell fails visibly.
bool SplitPlainCommand(const char *command, std::vector<std::string> *words) {
  static const char kShellSyntax[] = "|&;<>()$`\\\"'*?[]#~{}!\n";
  std::string word;
  for (const char *cursor = command;; cursor++) {
    char byte = *cursor;
    // The terminator ends the last word as a blank does. It has to be handled before the strchr
    // test, since strchr finds the terminator of the syntax list and would refuse every command.
    if (byte == '\0' || byte == ' ' || byte == '\t') {
      // Skipping empty words lets blanks repeat: "/bin/ls  -l" gives "/bin/ls" and "-l".
      if (!word.empty()) {
        words->push_back(word);
        word.clear();
      }
      if (byte == '\0') {
        break;
      }
    } else if (strchr(kShellSyntax, byte) != nullptr) {
      return false;
    } else {
      word.push_back(byte);
    }
  }
  // There is no PATH search, so "ls -l" is refused while "/bin/ls -l" passes. A command of blanks
  // alone has no words and is refused too.
  return !words->empty() && (*words)[0][0] == '/';
}

// The program's argument vector, built before any fork.
std::vector<char *> ArgumentPointers(std::vector<std::string> &words) {
  std::vector<char *> pointers;
  for (std::string &word : words) {
    // The pointers lead into the strings of words, which must outlive the vector and stay
    // unchanged until execv. Building them ahead of the fork matters because a child of a threaded
    // process should not allocate memory.
    pointers.push_back(word.data());
  }
  pointers.push_back(nullptr);
  return pointers;
}

// A signal can interrupt waitpid before the child has ended; without the retry the child would
// stay unreaped and the status unset.
pid_t WaitForChild(pid_t child, int *status) {
  pid_t waited;
  do {
    waited = waitpid(child, status, 0);
  } while (waited == -1 && errno == EINTR);
  return waited;
}

}  // namespace

int Posix_Access(const char *pathName, int mode) {
  return CallWithText(pathName, -1, [&](const char *path) { return access(path, mode); });
}

int Posix_EuidAccess(const char *pathName, int mode) {
  return CallWithText(pathName, -1, [&](const char *path) { return euidaccess(path, mode); });
}

int Posix_Chdir(const char *pathName) {
  return CallWithText(pathName, -1, [](const char *path) { return chdir(path); });
}

int Posix_Chmod(const char *pathName, mode_t mode) {
  return CallWithText(pathName, -1, [&](const char *path) { return chmod(path, mode); });
}

int Posix_Chown(const char *pathName, uid_t owner, gid_t group) {
  return CallWithText(pathName, -1, [&](const char *path) { return chown(path, owner, group); });
}

int Posix_Lchown(const char *pathName, uid_t owner, gid_t group) {
  return CallWithText(pathName, -1, [&](const char *path) { return lchown(path, owner, group); });
}

int Posix_Creat(const char *pathName, mode_t mode) {
  return Posix_Open(pathName, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

int Posix_Open(const char *pathName, int flags, ...) {
  // Stays 0 when the flags create nothing, since the caller then passes no third argument and
  // reading one would be undefined. O_TMPFILE includes the O_DIRECTORY bit, so all of its bits are
  // compared; a plain O_DIRECTORY open must not read a mode.
  mode_t mode = 0;
  // O_TMPFILE reads the mode as O_CREAT does.
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list arguments;
    va_start(arguments, flags);
    mode = static_cast<mode_t>(va_arg(arguments, int));
    va_end(arguments);
  }
  return CallWithText(pathName, -1, [&](const char *path) { return open(path, flags, mode); });
}

int Posix_OpenAt2(int dirFd, const char *pathName, int flags, unsigned long long resolve) {
  return CallWithText(pathName, -1, [&](const char *path) {
#ifdef SYS_openat2
    struct open_how how;
    // The kernel refuses a non-zero mode when no file is being created, so the mode field, not set
    // below, has to be zero.
    memset(&how, 0, sizeof how);
    // Going through unsigned keeps a negative int from spreading its sign into the upper 32 bits,
    // which openat2 would refuse as unknown flags.
    how.flags = static_cast<uint64_t>(static_cast<unsigned>(flags));
    how.resolve = resolve;
    return static_cast<int>(syscall(SYS_openat2, dirFd, path, &how, sizeof how));
#else
    (void)dirFd;
    (void)path;
    (void)flags;
    (void)resolve;
    // The same errno a kernel without openat2 gives, so callers need a single fallback test for
    // both cases.
    errno = ENOSYS;
    return -1;
#endif
  });
}

FILE *Posix_Fopen(const char *pathName, const char *mode) {
  // The cast gives the template FILE * as its result type; a bare nullptr would be deduced as
  // nullptr_t.
  return CallWithText(pathName, static_cast<FILE *>(nullptr),
                      [&](const char *path) { return fopen(path, mode); });
}

FILE *Posix_Freopen(const char *pathName, const char *mode, FILE *stream) {
  // If the path cannot be converted, freopen is not reached and the stream stays open, whereas a
  // freopen that fails has already closed it. A null path is passed on, which asks for a new mode
  // on the same file.
  return CallWithText(pathName, static_cast<FILE *>(nullptr),
                      [&](const char *path) { return freopen(path, mode, stream); });
}

FILE *Posix_Popen(const char *command, const char *mode) {
  return CallWithText(command, static_cast<FILE *>(nullptr), [&](const char *local) -> FILE * {
    std::vector<std::string> words;
    // Just "r" and "w" are accepted; "re" or "r+" ends in EINVAL.
    bool reading = mode != nullptr && mode[0] == 'r' && mode[1] == '\0';
    bool writing = mode != nullptr && mode[0] == 'w' && mode[1] == '\0';
    if (local == nullptr || (!reading && !writing) || !SplitPlainCommand(local, &words)) {
      errno = EINVAL;
      return nullptr;
    }
    std::vector<char *> arguments = ArgumentPointers(words);
    int ends[2];
    // Close-on-exec keeps both descriptors out of started programs. The copy made by dup2 lacks
    // the flag, so the program keeps its end as standard input or output only.
    if (pipe2(ends, O_CLOEXEC) != 0) {
      return nullptr;
    }
    int ours = reading ? ends[0] : ends[1];
    int theirs = reading ? ends[1] : ends[0];
    // The program runs as a grandchild that init reaps, so the stream closes with fclose.
    pid_t child = fork();
    if (child == 0) {
      if (fork() == 0) {
        if (dup2(theirs, reading ? STDOUT_FILENO : STDIN_FILENO) != -1) {
          execv(arguments[0], arguments.data());
        }
        // _exit skips the exit handlers and the stdio buffers copied from the parent, which exit
        // would flush a second time. 127 is the status shells use for a command that cannot be
        // run.
        _exit(127);
      }
      _exit(0);
    }
    int savedErrno = errno;
    // While the parent held a write end too, reading the stream would never reach end of file.
    // errno was saved just above because close may change it, and a failed fork still has to
    // report its own error.
    close(theirs);
    if (child == -1) {
      close(ours);
      errno = savedErrno;
      return nullptr;
    }
    int status;
    // This reaps the middle process, which exits right after its own fork, so the wait does not
    // last as long as the program. A program that cannot be started is not reported here; a reader
    // simply sees end of file.
    WaitForChild(child, &status);
    FILE *stream = fdopen(ours, mode);
    if (stream == nullptr) {
      savedErrno = errno;
      close(ours);
      errno = savedErrno;
    }
    return stream;
  });
}

int Posix_System(const char *command) {
  if (command == nullptr) {
    return 0;  // no command processor
  }
  return CallWithText(command, -1, [&](const char *local) {
    std::vector<std::string> words;
    if (!SplitPlainCommand(local, &words)) {
      errno = EINVAL;
      return -1;
    }
    std::vector<char *> arguments = ArgumentPointers(words);
    pid_t child = fork();
    if (child == 0) {
      execv(arguments[0], arguments.data());
      _exit(127);
    }
    if (child == -1) {
      return -1;
    }
    int status;
    // The raw wait status is returned, to be taken apart with WIFEXITED and WEXITSTATUS: exit code
    // 3 arrives as 768, and a program that execv could not start arrives as 127 * 256 = 32512.
    return WaitForChild(child, &status) == -1 ? -1 : status;
  });
}

int Posix_Link(const char *oldPath, const char *newPath) {
  return CallWithTwoTexts(oldPath, newPath, -1,
                          [](const char *from, const char *to) { return link(from, to); });
}

int Posix_Symlink(const char *target, const char *linkPath) {
  // The link stores its target in the local encoding, and Posix_ReadLink converts it back.
  return CallWithTwoTexts(target, linkPath, -1,
                          [](const char *from, const char *to) { return symlink(from, to); });
}

int Posix_Rename(const char *oldPath, const char *newPath) {
  return CallWithTwoTexts(oldPath, newPath, -1,
                          [](const char *from, const char *to) { return rename(from, to); });
}

int Posix_Unlink(const char *pathName) {
  return CallWithText(pathName, -1, [](const char *path) { return unlink(path); });
}

int Posix_Mkdir(const char *pathName, mode_t mode) {
  return CallWithText(pathName, -1, [&](const char *path) { return mkdir(path, mode); });
}

int Posix_Rmdir(const char *pathName) {
  return CallWithText(pathName, -1, [](const char *path) { return rmdir(path); });
}

int Posix_Mkfifo(const char *pathName, mode_t mode) {
  return CallWithText(pathName, -1, [&](const char *path) { return mkfifo(path, mode); });
}

int Posix_Mknod(const char *pathName, mode_t mode, dev_t device) {
  return CallWithText(pathName, -1, [&](const char *path) { return mknod(path, mode, device); });
}

DIR *Posix_OpenDir(const char *pathName) {
  return CallWithText(pathName, static_cast<DIR *>(nullptr),
                      [](const char *path) { return opendir(path); });
}

int Posix_Stat(const char *pathName, struct stat *statBuffer) {
  return CallWithText(pathName, -1, [&](const char *path) { return stat(path, statBuffer); });
}

int Posix_Lstat(const char *pathName, struct stat *statBuffer) {
  return CallWithText(pathName, -1, [&](const char *path) { return lstat(path, statBuffer); });
}

int Posix_Statfs(const char *pathName, struct statfs *statfsBuffer) {
  return CallWithText(pathName, -1, [&](const char *path) { return statfs(path, statfsBuffer); });
}

int Posix_Truncate(const char *pathName, off_t length) {
  return CallWithText(pathName, -1, [&](const char *path) { return truncate(path, length); });
}

int Posix_Utime(const char *pathName, const struct utimbuf *times) {
  return CallWithText(pathName, -1, [&](const char *path) { return utime(path, times); });
}

int Posix_Utimes(const char *pathName, const struct timeval *times) {
  return CallWithText(pathName, -1, [&](const char *path) { return utimes(path, times); });
}

long Posix_Pathconf(const char *pathName, int name) {
  // -1L makes the result type long, so a large limit is not narrowed to int.
  return CallWithText(pathName, -1L, [&](const char *path) { return pathconf(path, name); });
}

int Posix_Mount(const char *source, const char *target, const char *fileSystemType,
                unsigned long mountFlags, const void *data) {
  // Only the two paths are converted; the file system type and data go to the kernel as given. A
  // null source stays null.
  return CallWithTwoTexts(source, target, -1, [&](const char *from, const char *to) {
    return mount(from, to, fileSystemType, mountFlags, data);
  });
}

int Posix_Umount(const char *target) {
  return CallWithText(target, -1, [](const char *path) { return umount(path); });
}

FILE *Posix_Setmntent(const char *pathName, const char *mode) {
  return CallWithText(pathName, static_cast<FILE *>(nullptr),
                      [&](const char *path) { return setmntent(path, mode); });
}

struct mntent *Posix_Getmntent(FILE *stream) {
  static struct mntent converted;
  struct mntent *entry = getmntent(stream);
  if (entry == nullptr) {
    return nullptr;
  }
  // The previous entry is freed only after a new one has been read, so at the end of the table the
  // last result stays valid. Each successful read ends the life of the entry returned before it.
  FreeTexts({converted.mnt_fsname, converted.mnt_dir, converted.mnt_type, converted.mnt_opts});
  memset(&converted, 0, sizeof converted);
  converted.mnt_fsname = PosixConvertToUtf8(entry->mnt_fsname);
  converted.mnt_dir = PosixConvertToUtf8(entry->mnt_dir);
  converted.mnt_type = PosixConvertToUtf8(entry->mnt_type);
  converted.mnt_opts = PosixConvertToUtf8(entry->mnt_opts);
  if (converted.mnt_fsname == nullptr || converted.mnt_dir == nullptr ||
      converted.mnt_type == nullptr || converted.mnt_opts == nullptr) {
    // Texts that did convert stay in the static record and are freed by the next call.
    errno = ENOMEM;
    return nullptr;
  }
  converted.mnt_freq = entry->mnt_freq;
  converted.mnt_passno = entry->mnt_passno;
  return &converted;
}

struct mntent *Posix_Getmntent_r(FILE *stream, struct mntent *entry, char *buffer, int size) {
  if (getmntent_r(stream, entry, buffer, size) == nullptr) {
    return nullptr;
  }
  // getmntent_r has left the four texts inside buffer, which is about to be refilled, so they are
  // converted to separate copies first, as in PosixConvertPasswdR.
  char *texts[4] = {
      PosixConvertToUtf8(entry->mnt_fsname),
      PosixConvertToUtf8(entry->mnt_dir),
      PosixConvertToUtf8(entry->mnt_type),
      PosixConvertToUtf8(entry->mnt_opts),
  };
  char **fields[4] = {&entry->mnt_fsname, &entry->mnt_dir, &entry->mnt_type, &entry->mnt_opts};
  int error = 0;
  size_t used = 0;
  char *placed[4];
  for (int index = 0; index < 4 && error == 0; index++) {
    // A failed conversion is told apart from a full buffer: ENOMEM here, ERANGE below. By either
    // point the stream has already moved past this entry.
    if (texts[index] == nullptr) {
      error = ENOMEM;
    } else if (!PlaceText(texts[index], buffer, static_cast<size_t>(size), &used, &placed[index])) {
      error = ERANGE;
    }
  }
  if (error == 0) {
    for (int index = 0; index < 4; index++) {
      *fields[index] = placed[index];
    }
  }
  FreeTexts({texts[0], texts[1], texts[2], texts[3]});
  if (error != 0) {
    errno = error;
    return nullptr;
  }
  return entry;
}

char *Posix_ReadLink(const char *pathName) {
  return CallWithText(pathName, static_cast<char *>(nullptr), [](const char *path) -> char * {
    char target[4096];
    // readlink writes no terminator, so it is offered 4095 of the 4096 bytes, which leaves
    // target[length] free for one.
    ssize_t length = readlink(path, target, sizeof target - 1);
    if (length == -1) {
      return nullptr;
    }
    if (length > static_cast<ssize_t>(sizeof target - 1)) {
      Panic("NOT_IMPLEMENTED %s:%d\n", "lib/misc/posixPosix", 1413);
    }
    target[length] = '\0';
    return PosixConvertToUtf8(target);
  });
}

char *Posix_RealPath(const char *pathName) {
  return CallWithText(pathName, static_cast<char *>(nullptr), [](const char *path) -> char * {
    // realpath with a caller's buffer requires PATH_MAX bytes, which is 4096 on Linux.
    char resolved[4096];
    if (realpath(path, resolved) == nullptr) {
      return nullptr;
    }
    return PosixConvertToUtf8(resolved);
  });
}

char *Posix_Mkstemp(const char *pathName) {
  return CallWithText(pathName, static_cast<char *>(nullptr), [](char *path) -> char * {
    // mkstemp writes the chosen name over the trailing XXXXXX. It works on the converted copy, so
    // the caller's template is unchanged, and this is why LocalText hands out a writable pointer.
    int descriptor = mkstemp(path);
    if (descriptor == -1) {
      return nullptr;
    }
    close(descriptor);
    unlink(path);
    return PosixConvertToUtf8(path);
  });
}

int Posix_Setenv(const char *name, const char *value, int overWrite) {
  return CallWithTwoTexts(name, value, -1, [&](const char *localName, const char *localValue) {
    // setenv copies both strings, so the converted ones may be freed on return.
    return setenv(localName, localValue, overWrite);
  });
}

void Posix_Unsetenv(const char *name) {
  CallWithText(name, 0, [](const char *localName) { return unsetenv(localName); });
}

int Posix_Putenv(char *string) {
  // Passed without conversion because putenv keeps the pointer itself: a converted copy freed on
  // return would leave the environment pointing at freed memory. The caller must keep the string
  // alive while it is in use there.
  return putenv(string);
}

struct passwd *Posix_Getpwent(void) {
  return PosixConvertPasswd(getpwent());
}

struct passwd *Posix_Getpwuid(uid_t uid) {
  return PosixConvertPasswd(getpwuid(uid));
}

struct passwd *Posix_Getpwnam(const char *name) {
  return CallWithText(name, static_cast<struct passwd *>(nullptr), [](const char *localName) {
    return PosixConvertPasswd(getpwnam(localName));
  });
}

int Posix_Getpwuid_r(uid_t uid, struct passwd *record, char *buffer, size_t size,
                     struct passwd **result) {
  int error = getpwuid_r(uid, record, buffer, size, result);
  // An unknown user is not an error: the function returns 0 with *result null, and there is
  // nothing to convert. Errors come back as the return value, not through errno.
  if (error != 0 || *result == nullptr) {
    return error;
  }
  error = PosixConvertPasswdR(record, buffer, size);
  if (error != 0) {
    *result = nullptr;
  }
  return error;
}

int Posix_Getpwnam_r(const char *name, struct passwd *record, char *buffer, size_t size,
                     struct passwd **result) {
  // LocalText is used directly because a failed conversion must also clear *result and be returned
  // as an error number, which CallWithText does not do.
  LocalText localName(name);
  if (!localName.valid()) {
    *result = nullptr;
    return EINVAL;
  }
  int error = getpwnam_r(localName.get(), record, buffer, size, result);
  if (error != 0 || *result == nullptr) {
    return error;
  }
  error = PosixConvertPasswdR(record, buffer, size);
  if (error != 0) {
    *result = nullptr;
  }
  return error;
}

struct group *Posix_Getgrnam(const char *name) {
  static struct group converted;
  return CallWithText(
      name, static_cast<struct group *>(nullptr), [](const char *localName) -> struct group * {
        struct group *entry = getgrnam(localName);
        if (entry == nullptr) {
          return nullptr;
        }
        // The old group is freed once a new one is found, so a failed lookup leaves the earlier
        // result usable. Clearing the record next means that an early ENOMEM return leaves nothing
        // to be freed twice.
        free(converted.gr_name);
        free(converted.gr_passwd);
        if (converted.gr_mem != nullptr) {
          for (char **member = converted.gr_mem; *member != nullptr; member++) {
            free(*member);
          }
          free(converted.gr_mem);
        }
        memset(&converted, 0, sizeof converted);
        converted.gr_name = PosixConvertToUtf8(entry->gr_name);
        converted.gr_passwd = PosixConvertToUtf8(entry->gr_passwd);
        if (converted.gr_name == nullptr || converted.gr_passwd == nullptr) {
          errno = ENOMEM;
          return nullptr;
        }
        converted.gr_gid = entry->gr_gid;
        size_t memberCount = 0;
        while (entry->gr_mem != nullptr && entry->gr_mem[memberCount] != nullptr) {
          memberCount++;
        }
        // The extra slot, zeroed by calloc, ends the list: two members take three slots, the last
        // one null.
        converted.gr_mem = static_cast<char **>(Util_SafeCalloc(memberCount + 1, sizeof(char *)));
        for (size_t index = 0; index < memberCount; index++) {
          converted.gr_mem[index] = PosixConvertToUtf8(entry->gr_mem[index]);
        }
        return &converted;
      });
}

int Posix_Getgrnam_r(const char *name, struct group *record, char *buffer, size_t size,
                     struct group **result) {
  LocalText localName(name);
  if (!localName.valid()) {
    *result = nullptr;
    return EINVAL;
  }
  int error = getgrnam_r(localName.get(), record, buffer, size, result);
  if (error != 0 || *result == nullptr) {
    return error;
  }
  // Everything is converted into copies first, so the system's layout in the buffer (member
  // array included) may then be overwritten freely: the new member array goes first, aligned,
  // and the texts follow it.
  std::vector<char *> members;
  for (char **member = record->gr_mem; member != nullptr && *member != nullptr; member++) {
    members.push_back(PosixConvertToUtf8(*member));
  }
  char *groupName = PosixConvertToUtf8(record->gr_name);
  char *password = PosixConvertToUtf8(record->gr_passwd);
  // Both ways out below call this once, after which the buffer holds the only copies.
  auto release = [&]() {
    for (char *member : members) {
      free(member);
    }
    free(groupName);
    free(password);
  };
  uintptr_t start = reinterpret_cast<uintptr_t>(buffer);
  // Bytes to skip so that the pointer array starts aligned. With 8-byte pointers, a buffer at
  // 0x1003 gives (8 - 3) % 8 = 5 and the array starts at 0x1008; the outer remainder turns 8 into
  // 0 for a buffer already aligned.
  size_t padding = (alignof(char *) - start % alignof(char *)) % alignof(char *);
  size_t arrayBytes = (members.size() + 1) * sizeof(char *);
  if (padding + arrayBytes > size) {
    release();
    *result = nullptr;
    return ERANGE;
  }
  char **memberArray = reinterpret_cast<char **>(buffer + padding);
  // The check above ensures used does not exceed size, as PlaceText needs. With padding 5 and two
  // members the array takes 24 bytes, so the texts start at offset 29.
  size_t used = padding + arrayBytes;
  char *placedName;
  char *placedPassword;
  bool fits = PlaceText(groupName, buffer, size, &used, &placedName) &&
              PlaceText(password, buffer, size, &used, &placedPassword);
  for (size_t index = 0; fits && index < members.size(); index++) {
    fits = PlaceText(members[index], buffer, size, &used, &memberArray[index]);
  }
  release();
  if (!fits) {
    *result = nullptr;
    return ERANGE;
  }
  // The loop fills only the member slots, so the end of the array is written here, and the record
  // is changed only after everything has fitted.
  memberArray[members.size()] = nullptr;
  record->gr_name = placedName;
  record->gr_passwd = placedPassword;
  record->gr_mem = memberArray;
  return 0;
}

int Posix_Getgrouplist(const char *user, gid_t group, gid_t *groups, int *groupCount) {
  LocalText localUser(user);
  if (!localUser.valid()) {
    // The user cannot be named to the system: report the given group alone.
    bool room = *groupCount >= 1;
    // Keeps the contract of getgrouplist: the count goes in as room and comes out as the number of
    // groups. With room 0 the result is -1 and the count 1, so the caller can retry with a larger
    // array.
    if (room) {
      groups[0] = group;
    }
    *groupCount = 1;
    errno = EINVAL;
    return room ? 1 : -1;
  }
  return getgrouplist(localUser.get(), group, groups, groupCount);
}

int Posix_Execv(const char *pathName, char *const argumentVector[]) {
  int savedErrno = errno;
  LocalText path(pathName);
  LocalList arguments(argumentVector);
  if (!path.valid() || !arguments.valid()) {
    errno = EINVAL;
    return -1;
  }
  errno = savedErrno;
  // On success execv does not return and the converted texts vanish with the old process image. On
  // failure the destructors free them and keep the errno that execv set.
  return execv(path.get(), arguments.get());
}

int Posix_Execvp(const char *fileName, char *const argumentVector[]) {
  int savedErrno = errno;
  LocalText file(fileName);
  LocalList arguments(argumentVector);
  if (!file.valid() || !arguments.valid()) {
    errno = EINVAL;
    return -1;
  }
  errno = savedErrno;
  return execvp(file.get(), arguments.get());
}

int Posix_Execve(const char *pathName, char *const argumentVector[], char *const environment[]) {
  int savedErrno = errno;
  LocalText path(pathName);
  LocalList arguments(argumentVector);
  // A null environment becomes an empty one, so the new program gets no variables rather than the
  // caller's.
  LocalList variables(environment);
  if (!path.valid() || !arguments.valid() || !variables.valid()) {
    errno = EINVAL;
    return -1;
  }
  errno = savedErrno;
  return execve(path.get(), arguments.get(), variables.get());
}

namespace {

std::vector<char *> CollectArguments(const char *argument0, va_list arguments) {
  std::vector<char *> vector;
  vector.push_back(const_cast<char *>(argument0));
  // A null first argument already ends the list, so va_arg must not be called after it. Otherwise
  // the ending null is put back: "ls", "-l", NULL becomes a vector of three pointers.
  if (argument0 != nullptr) {
    for (char *argument = va_arg(arguments, char *); argument != nullptr;
         argument = va_arg(arguments, char *)) {
      vector.push_back(argument);
    }
    vector.push_back(nullptr);
  }
  return vector;
}

}  // namespace

int Posix_Execl(const char *pathName, const char *argument0, ...) {
  va_list arguments;
  va_start(arguments, argument0);
  std::vector<char *> vector = CollectArguments(argument0, arguments);
  va_end(arguments);
  // The vector only borrows the caller's strings. Posix_Execv converts them into copies and does
  // not write to them, which makes the const_cast in CollectArguments acceptable.
  return Posix_Execv(pathName, vector.data());
}

int Posix_Execlp(const char *fileName, const char *argument0, ...) {
  va_list arguments;
  va_start(arguments, argument0);
  std::vector<char *> vector = CollectArguments(argument0, arguments);
  va_end(arguments);
  return Posix_Execvp(fileName, vector.data());
}

void Posix_Perror(const char *message) {
  // CallWithText puts errno back before the call, so perror describes the caller's error and not
  // one from the conversion. If the message cannot be converted, nothing is printed and errno
  // becomes EINVAL. The lambda returns 0 because the template needs a result.
  CallWithText(message, 0, [](const char *localMessage) {
    perror(localMessage);
    return 0;
  });
}

namespace {

int PosixVfprintf(FILE *stream, const char *format, va_list arguments) {
  // The text is formatted in full before it is converted, so the format and the inserted strings
  // change encoding together.
  char *text = Str_Vasprintf(nullptr, format, arguments);
  if (text == nullptr) {
    return -1;
  }
  // Printing through "%s" keeps a percent sign in the finished text, as in "50%", from being read
  // as a format. The count returned is in local-encoding bytes: é counts 1 in Latin-1, not the 2
  // it has in UTF-8.
  int written = CallWithText(
      text, -1, [&](const char *localText) { return fprintf(stream, "%s", localText); });
  free(text);
  return written;
}

}  // namespace

int Posix_Printf(const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  int written = PosixVfprintf(stdout, format, arguments);
  va_end(arguments);
  return written;
}

int Posix_Fprintf(FILE *stream, const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  int written = PosixVfprintf(stream, format, arguments);
  va_end(arguments);
  return written;
}

void *Posix_Dlopen(const char *pathName, int flags) {
  // A null path stays null through the conversion, and dlopen then returns a handle for the main
  // program.
  return CallWithText(pathName, static_cast<void *>(nullptr),
                      [&](const char *path) { return dlopen(path, flags); });
}
