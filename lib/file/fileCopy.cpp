/*
 * Whole-file operations: copying files and trees, and moving trees.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "file.h"
#include "fileInt.h"
#include "log.h"
#include "msg.h"
#include "util.h"

// Copies files, copies directory trees and moves trees, along two separate routes. The by-name
// route opens both ends through FileIO, pumps the bytes through one read and write loop and
// explains failures with Msg_Append; tree copies recurse over it file by file, and a tree move
// falls back on it when a plain rename fails. The placed route works on descriptors and
// directory-relative names: it fills a temporary file beside the target, then renames it into
// place, and adds no messages of its own. Callers read the cause of a failure from errno, so
// messages and clean-up are generally wrapped in a save and restore.
bool File_CopyFromFdToFd(FileIODescriptor *src, FileIODescriptor *dst) {
  char buffer[8192];
  for (;;) {
    size_t got = 0;
    FileIOResult readResult = FileIO_Read(src, buffer, sizeof buffer, &got);
    if (readResult != FILEIO_SUCCESS && readResult != FILEIO_READ_ERROR_EOF) {
      int error = errno;
      Msg_Append("@&!*@*@(msg.File.CopyFromFdToFd.read.failure)Read error: %s.\n\n",
                 FileIO_MsgError(readResult));
      errno = error;
      return false;
    }
    // The last read can return bytes together with the end-of-file result, so they are written
    // before that result ends the loop. Testing for the end first would lose the tail of the file.
    if (got > 0) {
      FileIOResult writeResult = FileIO_Write(dst, buffer, got, nullptr);
      if (writeResult != FILEIO_SUCCESS) {
        int error = errno;
        Msg_Append("@&!*@*@(msg.File.CopyFromFdToFd.write.failure)Write error: %s.\n\n",
                   FileIO_MsgError(writeResult));
        errno = error;
        return false;
      }
    }
    if (readResult == FILEIO_READ_ERROR_EOF) {
      return true;
    }
  }
}

/* Copies into a freshly created destination, closes it, and deletes it on failure. */
static bool FileCopyIntoCreated(FileIODescriptor *src, FileIODescriptor *dst, const char *dstName) {
  bool ok = File_CopyFromFdToFd(src, dst);
  int error = errno;
  /* Only a regular file we made is ours to delete; never a device named as destination. */
  struct stat statBuffer;
  // The file type is read while the descriptor is still open; after the close it could only be
  // found by name, which might by then mean another file.
  bool regular = fstat(dst->fd, &statBuffer) == 0 && S_ISREG(statBuffer.st_mode);
  // FileIO_Close returns true on failure. The result matters because some file systems report a
  // failed write only at close.
  if (FileIO_Close(dst)) {
    // After a failed copy the earlier error is the real cause, so a close failure then neither
    // replaces it nor adds a message.
    if (ok) {
      error = errno;
      Msg_Append(
          "@&!*@*@(msg.File.CopyFromFdToName.close.failure)Unable to close the '%s' file: "
          "%s.\n\n",
          dstName, FileIO_MsgError(FileIOErrno2Result(error)));
    }
    ok = false;
  }
  if (!ok && regular) {
    File_UnlinkNoFollow(dstName);
  }
  errno = error;
  return ok;
}

/* Copies into the destination that creating it produced, or reports why it could not be
 * created (a cancelled prompt is the user's own answer and needs no message). */
static bool FileCopyIntoNew(FileIODescriptor *src, FileIODescriptor *dst, const char *dstName,
                            FileIOResult created) {
  if (created != FILEIO_SUCCESS) {
    int error = errno;
    if (created != FILEIO_CANCELLED) {
      Msg_Append(
          "@&!*@*@(msg.File.CopyFromFdToName.create.failure)Unable to create a new '%s' file: "
          "%s.\n\n",
          dstName, FileIO_MsgError(created));
    }
    errno = error;
    return false;
  }
  return FileCopyIntoCreated(src, dst, dstName);
}

/* Opens srcName for reading, hands it to copy, and closes it. The two messages take the source
 * name and an error text. */
template <typename CopyFn>
static bool FileCopyFromNamedSource(const char *srcName, const char *openFailure,
                                    const char *closeFailure, CopyFn copy) {
  FileIODescriptor src;
  FileIO_Init(&src);
  FileIOResult result = FileIO_Open(&src, srcName, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN);
  if (result != FILEIO_SUCCESS) {
    int error = errno;
    Msg_Append(openFailure, srcName, FileIO_MsgError(result));
    errno = error;
    return false;
  }
  // The callback only borrows the descriptor; it is closed here whether the copy worked or not.
  bool ok = copy(&src);
  int error = errno;
  if (FileIO_Close(&src)) {
    Msg_Append(closeFailure, srcName, FileIO_MsgError(FileIOErrno2Result(errno)));
    if (ok) {
      error = errno;
    }
    ok = false;
  }
  errno = error;
  return ok;
}

// Without overwrite the safe create action is used, which refuses a destination that already
// exists. The source descriptor stays open and remains the caller's.
bool File_CopyFromFdToName(FileIODescriptor *src, const char *dstName, bool overwrite) {
  FileIODescriptor dst;
  FileIO_Init(&dst);
  FileIOResult result = FileIO_Open(&dst, dstName, FILEIO_OPEN_ACCESS_WRITE,
                                    overwrite ? FILEIO_OPEN_CREATE_EMPTY : FILEIO_OPEN_CREATE_SAFE);
  return FileCopyIntoNew(src, &dst, dstName, result);
}

// The source is opened before the destination is created, so a source that can't be opened leaves
// the destination untouched. The lambda may capture by reference because it runs before this call
// returns.
bool File_Copy(const char *srcName, const char *dstName, bool overwrite) {
  if (srcName == nullptr || dstName == nullptr) {
    errno = EFAULT;
    return false;
  }
  return FileCopyFromNamedSource(
      srcName,
      "@&!*@*@(msg.File.Copy.open.failure)Unable to open the '%s' file for read access: "
      "%s.\n\n",
      "@&!*@*@(msg.File.Copy.close.failure)Unable to close the '%s' file: %s.\n\n",
      [&](FileIODescriptor *src) { return File_CopyFromFdToName(src, dstName, overwrite); });
}

namespace {

/* Closes fd keeping errno. */
void FileCopyClose(int fd) {
  int error = errno;
  close(fd);
  errno = error;
}

/* A new file beside the placed name to, made with no link followed and never over anything: its
 * descriptor and last name, or -1 with errno. */
int FileCopyNewBeside(const FilePlacedName &to, std::string *name) {
  // Only a name clash leads to another try with a new random name; other errors return at once.
  // The limit keeps a directory full of clashing names from looping for ever.
  for (int attempt = 0; attempt < 100; attempt++) {
    char made[32];
    snprintf(made, sizeof made, ".copy-%08x", FileSimpleRandom());
    // O_EXCL makes the create fail rather than reuse an existing entry, and mode 0600 keeps the
    // content private until the final permissions are set. O_RDWR lets a caller that is handed
    // this descriptor read the copy back.
    int fd = openat(to.dirFd, made, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) {
      *name = made;
      return fd;
    }
  }
  errno = EEXIST;
  return -1;
}

/* The whole content of srcFd, from its start whatever its offset, into dstFd. */
bool FileCopyContent(int srcFd, int dstFd) {
  std::vector<char> buffer(1 << 16);
  for (off_t offset = 0;;) {
    // pread and pwrite take explicit offsets, so neither descriptor's own position is used or
    // moved.
    ssize_t got = pread(srcFd, buffer.data(), buffer.size(), offset);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    // Zero bytes means end of file and success; a negative count leaves errno as pread set it.
    if (got <= 0) {
      return got == 0;
    }
    // A write may take only part of the block. If 65536 bytes were read at offset 0 and the first
    // write takes 40000, the second writes the remaining 25536 at offset 40000.
    for (ssize_t done = 0; done < got;) {
      ssize_t put =
          pwrite(dstFd, buffer.data() + done, static_cast<size_t>(got - done), offset + done);
      if (put < 0 && errno == EINTR) {
        continue;
      }
      if (put <= 0) {
        // A write of zero bytes sets no errno, so one is supplied to keep the caller from seeing a
        // stale value.
        if (put == 0) {
          errno = EIO;
        }
        return false;
      }
      done += put;
    }
    offset += got;
  }
}

}  // namespace

// Builds the whole copy under a temporary name in the target's directory and only then gives it
// the target's name, so a reader of that name sees the old file or the complete new one. With
// copied given, the caller receives the open descriptor of the new file and must close it; on
// failure it holds -1.
bool FileCopyHeld(int srcFd, const FilePlacedName &to, bool overwrite, int *copied) {
  if (copied != nullptr) {
    *copied = -1;
  }
  // Only a regular file's content is copied, and only from the descriptor given: the name it was
  // found at is never opened again.
  struct stat info;
  // Folds two outcomes into one error number: fstat's own errno, or EINVAL for anything that is
  // not a regular file.
  int statError = fstat(srcFd, &info) != 0 ? errno : (S_ISREG(info.st_mode) ? 0 : EINVAL);
  if (statError != 0) {
    errno = statError;
    return false;
  }
  struct stat existing;
  // This early look only saves copying a file that would be refused anyway. An entry can still
  // appear during the copy, so the rename below decides again.
  if (!overwrite && fstatat(to.dirFd, to.base, &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return false;
  }
  std::string made;
  int dstFd = FileCopyNewBeside(to, &made);
  if (dstFd < 0) {
    return false;
  }
  // The copy is this program's file: it takes the permission bits and never a set-user-ID,
  // set-group-ID or sticky bit, whoever owned the source.
  bool ok =
      FileCopyContent(srcFd, dstFd) && fchmod(dstFd, info.st_mode & 0777) == 0 && fsync(dstFd) == 0;
  // The new file takes the target's name: whatever stood there (a link planted included) is
  // replaced, never written through.
  FileIOBeforeNamedStep("rename", nullptr, to);
  // Runs only after content, permissions and fsync have all succeeded, so the name never points at
  // a half-written file. A source mode of 04755 arrives here as 0755. RENAME_NOREPLACE makes the
  // kernel test for an existing target and rename in one step, which the earlier check can't do.
  ok = ok &&
       renameat2(to.dirFd, made.c_str(), to.dirFd, to.base, overwrite ? 0 : RENAME_NOREPLACE) == 0;
  if (!ok) {
    // The first error is saved because removing the temporary file and closing it can both change
    // errno.
    int error = errno;
    unlinkat(to.dirFd, made.c_str(), 0);
    close(dstFd);
    errno = error;
    return false;
  }
  // Ownership of the descriptor passes to the caller here; otherwise it is closed and a close
  // error is reported.
  if (copied != nullptr) {
    *copied = dstFd;
  } else if (close(dstFd) != 0) {
    return false;
  }
  return true;
}

// O_NONBLOCK lets the open return at once even on a FIFO, and FileCopyHeld then turns it down with
// EINVAL because it is not a regular file.
bool File_CopyPlaced(const FilePlacedName *from, const FilePlacedName *to, bool overwrite) {
  // The source, opened once where it was placed, no link followed and no FIFO waited for.
  int srcFd = filesys::OpenAt(*from, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
  if (srcFd < 0) {
    return false;
  }
  bool ok = FileCopyHeld(srcFd, *to, overwrite, nullptr);
  FileCopyClose(srcFd);
  return ok;
}

// Creates the file and settles what to do if it exists. A prompt of -1 asks the user; any other
// value is taken as the answer: 0 retries, 1 overwrites and the rest cancel. With prompt 1 and an
// existing file, the first open reports it and the second uses the emptying action.
FileIOResult File_CreatePrompt(FileIODescriptor *file, const char *pathName, uint32_t access,
                               int prompt) {
  // The order is part of the logic: the index of the chosen button is the answer that the switch
  // below tests, so moving a button changes its meaning.
  static const char *const kButtons[] = {
      "@&!*@*@(button.file.create.retry)Retry",
      "@&!*@*@(button.file.create.overwrite)Overwrite",
      "@&!*@*@(button.cancel)Cancel",
      nullptr,
  };
  // The first attempt never overwrites, and a retry keeps this action, so a file that is still
  // there is reported again instead of being emptied.
  FileIOOpenAction action = FILEIO_OPEN_CREATE_SAFE;
  for (;;) {
    FileIOResult result = FileIO_Open(file, pathName, access | FILEIO_OPEN_ACCESS_WRITE, action);
    if (result != FILEIO_OPEN_ERROR_EXIST) {
      return result;
    }
    // Reset on each pass, so with a prompt of -1 the user is asked again after each retry that
    // finds the file still there.
    int answer = prompt;
    if (answer == -1) {
      answer = static_cast<int>(Msg_Question(
          kButtons, 2,
          "@&!*@*@(msg.File.CreatePrompt.question)The file '%s' already exists.\n"
          "To overwrite the content of the file, select Overwrite.\n"
          "To retry the operation after you have moved the file to another location, select "
          "Retry.\n"
          "To cancel the operation, select Cancel.\n",
          pathName));
    }
    switch (answer) {
      case 0:
        break;
      case 1:
        action = FILEIO_OPEN_CREATE_EMPTY;
        break;
      default:
        return FILEIO_CANCELLED;
    }
    if (answer == 0 && prompt == 0) {
      /* A fixed "retry" answer would spin for ever on a file that stays. */
      return FILEIO_OPEN_ERROR_EXIST;
    }
  }
}

bool File_CopyFromFdToNamePrompt(FileIODescriptor *src, const char *dstName, int prompt) {
  FileIODescriptor dst;
  FileIO_Init(&dst);
  // No access bits are needed here because File_CreatePrompt adds write access itself.
  FileIOResult result = File_CreatePrompt(&dst, dstName, 0, prompt);
  return FileCopyIntoNew(src, &dst, dstName, result);
}

// The same path as File_Copy, except that an existing destination is settled by prompt rather than
// by a fixed overwrite flag.
bool File_CopyFromNameToName(const char *srcName, const char *dstName, int prompt) {
  if (srcName == nullptr || dstName == nullptr) {
    errno = EFAULT;
    return false;
  }
  return FileCopyFromNamedSource(
      srcName,
      "@&!*@*@(msg.File.CopyFromNameToName.open.failure)Unable to open the '%s' file for "
      "read access: %s.\n\n",
      "@&!*@*@(msg.File.CopyFromNameToName.close.failure)Unable to close the '%s' file: "
      "%s.\n\n",
      [&](FileIODescriptor *src) { return File_CopyFromFdToNamePrompt(src, dstName, prompt); });
}

// Checks the two top directories once and leaves the work to File_CopyTreeWork. The destination
// must already exist here, while the recursion creates the directories below it.
bool File_CopyTree(const char *srcName, const char *dstName, bool overwriteExisting,
                   bool followSymlinks) {
  if (srcName == nullptr || dstName == nullptr) {
    errno = EFAULT;
    return false;
  }
  if (!File_IsDirectory(srcName)) {
    Msg_Append("@&!*@*@(msg.File.CopyTree.source.notDirectory)Source path '%s' is not a directory.",
               srcName);
    errno = ENOTDIR;
    return false;
  }
  if (!File_IsDirectory(dstName)) {
    Msg_Append(
        "@&!*@*@(msg.File.CopyTree.dest.notDirectory)Destination path '%s' is not a "
        "directory.",
        dstName);
    errno = ENOTDIR;
    return false;
  }
  return File_CopyTreeWork(srcName, dstName, overwriteExisting, followSymlinks);
}

// Copies one directory level and calls itself for each subdirectory. It stops at the first failure
// and leaves what was already copied in place; a caller that wants it gone has to remove it, as
// File_MoveTree does for a destination it created.
bool File_CopyTreeWork(const char *srcName, const char *dstName, bool overwriteExisting,
                       bool followSymlinks) {
  std::vector<std::string> names;
  // The names are listed before the destination is made, so an unreadable source directory creates
  // nothing.
  if (!filesys::ListNames(srcName, &names)) {
    int error = errno;
    Msg_Append(
        "@&!*@*@(msg.File.CopyTree.walk.failure)Unable to access '%s' when copying files.\n\n",
        srcName);
    errno = error;
    return false;
  }
  if (!File_EnsureDirectory(dstName)) {
    return false;
  }
  for (const std::string &name : names) {
    std::string source = std::string(srcName) + "/" + name;
    std::string destination = std::string(dstName) + "/" + name;
    struct stat statBuffer;
    // This choice decides how links are treated. Stat reports what a link points to, so its
    // content or directory is copied; Lstat reports the link itself, which leads to the symlink
    // branch below.
    int status = followSymlinks ? filesys::Stat(source.c_str(), &statBuffer)
                                : filesys::Lstat(source.c_str(), &statBuffer);
    if (status != 0) {
      int error = errno;
      Msg_Append(
          "@&!*@*@(msg.File.CopyTree.stat.failure)Unable to get information on '%s' when "
          "copying files.\n\n",
          source.c_str());
      errno = error;
      return false;
    }
    if (S_ISDIR(statBuffer.st_mode)) {
      if (!File_CopyTreeWork(source.c_str(), destination.c_str(), overwriteExisting,
                             followSymlinks)) {
        return false;
      }
    } else if (S_ISLNK(statBuffer.st_mode)) {
      char *target = filesys::ReadLink(source.c_str());
      if (target == nullptr) {
        int error = errno;
        Msg_Append(
            "@&!*@*@(msg.File.CopyTree.symlink.failure)Unable to symlink '%s' to '%s': %s\n\n",
            destination.c_str(), source.c_str(), filesys::ErrText(error));
        errno = error;
        return false;
      }
      // The link's text is copied unchanged, so a relative target is afterwards resolved from the
      // link's new place. The string takes its own copy so that the buffer can be freed before the
      // error paths.
      std::string targetText = target;
      free(target);
      if (filesys::Symlink(targetText.c_str(), destination.c_str()) != 0) {
        int error = errno;
        Msg_Append(
            "@&!*@*@(msg.File.CopyTree.symlink.failure)Unable to symlink '%s' to '%s': %s\n\n",
            destination.c_str(), targetText.c_str(), filesys::ErrText(error));
        errno = error;
        return false;
      }
    } else if (!File_Copy(source.c_str(), destination.c_str(), overwriteExisting)) {
      int error = errno;
      Msg_Append("@&!*@*@(msg.File.CopyTree.copy.failure)Unable to copy '%s' to '%s': %s\n\n",
                 source.c_str(), destination.c_str(), filesys::ErrText(error));
      errno = error;
      return false;
    }
  }
  return true;
}

// Tries a rename first and copies then deletes if that fails. A destination that already exists
// must be a directory, and the source's content is merged into it.
bool File_MoveTree(const char *srcName, const char *dstName, bool overwriteExisting) {
  if (srcName == nullptr || dstName == nullptr) {
    errno = EFAULT;
    return false;
  }
  if (!File_IsDirectory(srcName)) {
    Msg_Append("@&!*@*@(msg.File.MoveTree.source.notDirectory)Source path '%s' is not a directory.",
               srcName);
    errno = ENOTDIR;
    return false;
  }
  // Any rename failure leads to the copy, not just a move between file systems, and the rename's
  // own errno is not reported.
  if (FileRename(srcName, dstName) == 0) {
    return true;
  }
  bool createdDestination = false;
  struct stat statBuffer;
  if (filesys::Stat(dstName, &statBuffer) != 0) {
    int error = errno;
    if (error != ENOENT) {
      Msg_Append("@&!*@*@(msg.File.MoveTree.statFailed)%d:Failed to stat destination '%s'.\n\n",
                 error, dstName);
      errno = error;
      return false;
    }
    // The destination has to be made now because File_CopyTree accepts only an existing directory.
    if (!File_CreateDirectoryHierarchy(dstName, nullptr)) {
      error = errno;
      Msg_Append("@&!*@*@(msg.File.MoveTree.dst.couldntCreate)Could not create '%s'.\n\n", dstName);
      errno = error;
      return false;
    }
    createdDestination = true;
  } else if (!S_ISDIR(statBuffer.st_mode)) {
    Msg_Append(
        "@&!*@*@(msg.File.MoveTree.dest.notDirectory)The destination path '%s' is not a "
        "directory.\n\n",
        dstName);
    errno = ENOTDIR;
    return false;
  }
  // Links are not followed, so they arrive as links and nothing outside the source tree is pulled
  // in.
  if (File_CopyTree(srcName, dstName, overwriteExisting, false)) {
    // The copy is complete by now, so a source that can't be removed still counts as success; the
    // message tells the user that both trees remain.
    if (!File_DeleteDirectoryTree(srcName)) {
      Msg_Append(
          "@&!*@*@(msg.File.MoveTree.cleanupFailed)Forced to copy '%s' into '%s' but unable to "
          "remove source directory.\n\n",
          srcName, dstName);
    }
    return true;
  }
  int error = errno;
  Msg_Append(
      "@&!*@*@(msg.File.MoveTree.copyFailed)Could not rename and failed to copy source "
      "directory '%s'.\n\n",
      srcName);
  // Only a destination made by this call is removed. One that existed before may hold the user's
  // other files, so it stays, along with whatever was copied into it.
  if (createdDestination) {
    File_DeleteDirectoryTree(dstName);
  }
  errno = error;
  return false;
}
