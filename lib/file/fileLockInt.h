/*
 * Pieces shared by the lock primitive and the cleaning of lock directories.
 *
 * Everything inside a lock directory is reached through a descriptor of that directory, opened
 * without following a link, and removed with unlinkat: a link planted in a lock directory (or
 * in place of one) is only ever removed itself, never the file it names.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr size_t kFileLockMemberSize = 512;
constexpr uint32_t kFileLockWaitForever = 0xFFFFFFFF;
constexpr const char *kFileLockSuffix = ".lck";

/* One requester seen entering (its D directory exists) by a scanner. */
struct FileLockEntering {
  std::string dirName;
  uint32_t ageMsec;
  bool marked;
};

/* A lock request, or the values read back from a member file. */
struct FileLockValues {
  std::string machineID;
  std::string executionID;
  std::string locationChecksum; /* empty when the member has none */
  std::string lockType;         /* "S" or "X" */
  uint32_t lamportNumber = 0;
  std::string memberName;
  uint64_t fileDevice = 0; /* identity of the member file read, to tell a reused name apart */
  uint64_t fileInode = 0;
  uint32_t waitTime = 0;
  uint32_t msecMaxWaitTime = 0;
  uint32_t loopCount = 0;
  std::vector<FileLockEntering> entering;
};

/* An open lock directory; closes itself. */
class FileLockDir {
 public:
  FileLockDir() = default;
  FileLockDir(const FileLockDir &) = delete;
  FileLockDir &operator=(const FileLockDir &) = delete;
  ~FileLockDir();
  /* 0, or the errno (ELOOP or ENOTDIR for anything that is not a real directory). */
  int Open(const std::string &path);
  /* The same for the lock directory name within the directory dirFd (AT_FDCWD: name is a
   * path), known as path in messages. */
  int OpenAt(int dirFd, const std::string &name, const std::string &path);
  void Close();
  int fd() const { return fd_; }
  const std::string &path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

/* Whether the name is one of "M", "D", "E", five decimal digits and ".lck". */
bool FileLockValidName(const char *name);

/* The entry names of the open directory (without "." and ".."); false with errno on failure. */
bool FileLockListDirectory(int dirFd, std::vector<std::string> *names);

/* Removes a file (or, with isDirectory, an empty directory) of the lock directory without
 * following links. ENOENT counts as success; other failures are warned. 0 or the errno. */
int FileLockRemoveLockingFile(const FileLockDir &lockDir, const std::string &name,
                              bool isDirectory);

/* Reads and checks a member file, deleting it when it is problematic (result 2 then). 0 with
 * the values, or an errno. */
int FileLockMemberValues(const FileLockDir &lockDir, const std::string &name,
                         FileLockValues *values);

/* The location hash text of a lock directory path. */
std::string FileLockLocationChecksum(const std::string &lockDirPath);

/* The current process's execution id (kept per process id). */
std::string FileLockOwnExecutionID();
