/*
 * What the calling thread makes, told as it makes it, to a recorder the thread installed: a file
 * created new (no file was there) with the directory it was made in held and the descriptor that
 * made it (and, where the recorder asks, its name just before it is made), and a rename of a name
 * (an atomic update's temporary file taking its file's place).
 * A caller that must later remove exactly what it made (an unfinished disk put) learns it here,
 * from the creating descriptor, never from a name read again later.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "fileInt.h"

namespace {

thread_local const FileIOMadeRecorder *fileIOMadeRecorder = nullptr;

/* The directory holding name (a path when dirFd is AT_FDCWD) held apart (O_PATH) in *held, and
 * its last name in *base; false with errno when it cannot be held. */
bool HoldDirectoryOf(int dirFd, const char *name, int *held, std::string *base) {
  std::string text = name;
  if (dirFd != AT_FDCWD) {
    *base = text;
    *held = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    return *held >= 0;
  }
  size_t slash = text.rfind('/');
  std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : text.substr(0, slash);
  *base = slash == std::string::npos ? text : text.substr(slash + 1);
  *held = open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  return *held >= 0;
}

}  // namespace

const FileIOMadeRecorder *FileIO_SetMadeRecorder(const FileIOMadeRecorder *recorder) {
  const FileIOMadeRecorder *previous = fileIOMadeRecorder;
  fileIOMadeRecorder = recorder;
  return previous;
}

int FileIONoteMade(int dirFd, const char *name, int flags, int fd) {
  const FileIOMadeRecorder *recorder = fileIOMadeRecorder;
  if (__builtin_expect(recorder == nullptr, 1) || fd < 0) {
    return fd;
  }
  if ((flags & (O_CREAT | O_EXCL)) != (O_CREAT | O_EXCL)) {
    int saved = errno;
    if (recorder->opened != nullptr && !recorder->opened(recorder->data, fd, flags)) {
      close(fd);
      errno = EACCES;
      return -1;
    }
    errno = saved;
    return fd;
  }
  int saved = errno;
  int held = -1;
  std::string base;
  if (!HoldDirectoryOf(dirFd, name, &held, &base)) {
    recorder->made(recorder->data, -1, name, fd);  // made, but not where it can be told
  } else {
    recorder->made(recorder->data, held, base.c_str(), fd);
  }
  if (held >= 0) {
    close(held);
  }
  errno = saved;
  return fd;
}

void FileIONoteMaking(int dirFd, const char *name, int flags) {
  const FileIOMadeRecorder *recorder = fileIOMadeRecorder;
  if (__builtin_expect(recorder == nullptr, 1) || recorder->making == nullptr ||
      (flags & (O_CREAT | O_EXCL)) != (O_CREAT | O_EXCL)) {
    return;
  }
  int saved = errno;
  int held = -1;
  std::string base;
  if (HoldDirectoryOf(dirFd, name, &held, &base)) {
    recorder->making(recorder->data, held, base.c_str());
    close(held);
  } else {
    recorder->making(recorder->data, -1, name);
  }
  errno = saved;
}

void FileIONoteRenamed(int fromDirFd, const char *from, int toDirFd, const char *to) {
  const FileIOMadeRecorder *recorder = fileIOMadeRecorder;
  if (__builtin_expect(recorder == nullptr, 1) || recorder->renamed == nullptr) {
    return;
  }
  int saved = errno;
  int fromHeld = -1;
  int toHeld = -1;
  std::string fromBase;
  std::string toBase;
  bool held = HoldDirectoryOf(fromDirFd, from, &fromHeld, &fromBase) &&
              HoldDirectoryOf(toDirFd, to, &toHeld, &toBase);
  recorder->renamed(recorder->data, held ? fromHeld : -1, fromBase.c_str(), held ? toHeld : -1,
                    toBase.c_str());
  if (fromHeld >= 0) {
    close(fromHeld);
  }
  if (toHeld >= 0) {
    close(toHeld);
  }
  errno = saved;
}
