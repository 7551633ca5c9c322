/*
 * Private helpers of the file module: the few system services it reaches through one function
 * each, so that a single place decides how (UTF-8 wrappers, privilege switching, errno texts,
 * settings, messages).
 */
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/time.h>
#include <sys/types.h>

#include <cstdarg>
#include <cstdint>
#include <string>
#include <vector>

#include "fileIO.h"

/* True while the calling thread has a placer and is not inside it: its by-name calls through
 * filesys are then placed (FileIO_Place) and made with the *at calls at the held directory. */
bool FileIOPlacing();
/* Calls the test seam fileIO_BeforeNamedStepHook, when set, before a step on a placed name, with
 * the path its caller gave, or (path NULL) with what the held directory names now and the name. */
void FileIOBeforeNamedStep(const char *step, const char *path, const FilePlacedName &name);
/* Tells the calling thread's made-file recorder (FileIO_SetMadeRecorder), if any, of the file fd
 * just opened with flags as name in dirFd (a path when dirFd is AT_FDCWD): only a creation with
 * O_CREAT|O_EXCL made it; any other open is asked of the recorder, which may refuse it. The
 * descriptor to go on with: fd, or -1 with errno EACCES when refused (fd then closed); errno
 * kept otherwise. */
int FileIONoteMade(int dirFd, const char *name, int flags, int fd);
/* Tells the calling thread's made-file recorder, if it asks (FileIOMadeRecorder::making), of the
 * file about to be created with flags as name in dirFd (a path when dirFd is AT_FDCWD): only for a
 * creation with O_CREAT|O_EXCL, before it (and before a lock taken for it). errno kept. */
void FileIONoteMaking(int dirFd, const char *name, int flags);
/* Logs, when the thread's last FileIO_OpenAtNoWait refused a FIFO or socket, that path (the name
 * the caller knows the file by) was refused for being one. */
void FileIOLogNoWaitRefusal(const char *path);
/* Tells it of the rename just done of from (in fromDirFd) to to (in toDirFd); AT_FDCWD: paths. */
void FileIONoteRenamed(int fromDirFd, const char *from, int toDirFd, const char *to);

namespace filesys {

/* Path system calls; the local encoding is UTF-8, so names pass through unchanged. While the
 * calling thread has a placer (FileIO_SetPlacer) each places its name first and acts at the held
 * directory, a link met there refused (EACCES); the steps on a name itself (Lstat, Unlink, Rename,
 * Mkdir, Rmdir, ReadLink, Symlink) place the directory holding that name, so that a link is
 * removed, read or renamed as a link, never through it. */
int Open(const char *path, int flags, mode_t mode);
int Stat(const char *path, struct stat *statBuffer);
int Lstat(const char *path, struct stat *statBuffer);
int Statfs(const char *path, struct statfs *statBuffer);
int Unlink(const char *path);
int Rename(const char *from, const char *to);
int Mkdir(const char *path, mode_t mode);
int Rmdir(const char *path);
int Chmod(const char *path, mode_t mode);
int Access(const char *path, int mode);
char *RealPath(const char *path); /* new string or NULL */
DIR *OpenDir(const char *path);
char *ReadLink(const char *path); /* the link's target as a new string, or NULL */
int Symlink(const char *target, const char *path);
int Utimes(const char *path, const struct timeval *times);

/* The same steps on a placed name, in its held directory with the *at calls, no link followed
 * (see FilePlacedName and the File_*Placed entries); path is only what the test seam is told
 * (NULL: the held directory's text and the name). */
int OpenAt(const FilePlacedName &name, int flags, mode_t mode, const char *path = nullptr);
int StatAt(const FilePlacedName &name, struct stat *statBuffer, const char *path = nullptr);
int LstatAt(const FilePlacedName &name, struct stat *statBuffer, const char *path = nullptr);
int StatfsAt(const FilePlacedName &name, struct statfs *statBuffer, const char *path = nullptr);
int UnlinkAt(const FilePlacedName &name, const char *path = nullptr);
int RenameAt(const FilePlacedName &from, const FilePlacedName &to, const char *path = nullptr);
int ChmodAt(const FilePlacedName &name, mode_t mode, const char *path = nullptr);
int AccessAt(const FilePlacedName &name, int mode, const char *path = nullptr);
char *RealPathAt(const FilePlacedName &name, const char *path = nullptr);
int UtimesAt(const FilePlacedName &name, const struct timeval *times, const char *path = nullptr);
/* The absolute path the held descriptor names now, or empty when that path (resolved again, no
 * link followed) leads to another file or none. */
std::string HeldText(int fd);
/* An O_PATH descriptor of the placed name itself, a link refused (EACCES); -1 with errno. */
int HoldNameAt(const FilePlacedName &name);
/* The calling thread's placement of path (followLast as FileIOPlacer), let go when it ends. */
struct Placed {
  FilePlacedName name = {-1, nullptr};
  Placed() = default;
  Placed(const Placed &) = delete;
  Placed &operator=(const Placed &) = delete;
  ~Placed() { FileIO_ReleasePlaced(&name); }
  bool Held() const { return name.dirFd >= 0; }
};
/* Places path for the calling thread: 0 (name empty when it is to be used as given) or an errno
 * (EACCES when refused, and on a thread serving a peer with no judge in scope, for every path). */
int Place(const char *path, bool write, bool followLast, Placed *placed);

/* The errno text, valid for the life of the process; errno unchanged. */
const char *ErrText(int error);

/* Take root for one step; give back what BeginRoot returned (errno kept). */
uid_t BeginRoot();
void EndRoot(uid_t saved);

/* Monotonic time in nanoseconds. */
uint64_t MonotonicNs();

/* The kernel's version number at index 0, 1, 2: the running one's unless a test installed its
 * own source (File_SetKernelVersionFunc). */
int KernelVersion(unsigned index);
FileKernelVersionFunc SetKernelVersionFunc(FileKernelVersionFunc func);

/* Settings with their defaults. */
bool ConfigGetBool(bool defaultValue, const char *key);
int32_t ConfigGetInt32(int32_t defaultValue, const char *key);

/* Expands "~" and environment variables in a path; new string or NULL. */
char *ExpandString(const char *text);

/* A uniquely named new file in the directory, created O_RDWR|O_EXCL 0600; its fd or -1, and
 * its path. */
int MakeTempFile(const char *directory, const char *prefix, std::string *path);

/* Names of a directory's entries without "." and ".."; false with errno on failure. */
bool ListNames(const char *path, std::vector<std::string> *names);
/* Appends the names of an open directory stream but "." and "..", then closes it; false with
 * errno on a read error. */
bool ReadNames(DIR *dir, std::vector<std::string> *names);

}  // namespace filesys

/* Free a string and set the pointer to NULL. */
template <typename T>
inline void FileFreeAndNull(T **pointer) {
  free(*pointer);
  *pointer = nullptr;
}

/* Copy of a std::string as a new C string from checked allocation. */
char *FileStrdup(const std::string &text);

/* The process-wide cheap sequence behind lock entry numbers and temporary names, under
 * "fileSimpleRandomLock"; a forked child seeds a sequence of its own. */
uint32_t FileSimpleRandom();

/* Copies the regular file open at srcFd (from its start) into a new file made beside to
 * (O_CREAT | O_EXCL, no link followed), with the source's permission bits and no set-ID or
 * sticky bit, flushed, which then takes to's name. *copied (when given) takes that new file's
 * read-write descriptor. */
bool FileCopyHeld(int srcFd, const FilePlacedName &to, bool overwrite, int *copied);
