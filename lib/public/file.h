/*
 * File: operations on UTF-8 path names. Splitting and joining, absolute paths, tests and
 * attributes, sizes and file systems, deletion, directories, renaming, copying of files and
 * trees, directory listings and the numbered rotation of old files.
 *
 * Strings returned are new allocations the caller frees with free(). Messages a caller may show
 * go to the message list; diagnostics go to the log.
 */
#pragma once

#include <sys/stat.h>
#include <sys/time.h>

#include <cstdint>

#include "fileIO.h"

#define DIRSEPS "/"
#define DIRSEPC '/'

/* Types of FileAttributes.fileType. */
enum {
  FILE_TYPE_REGULAR = 0,
  FILE_TYPE_DIRECTORY = 1,
  FILE_TYPE_BLOCKDEVICE = 2,
  FILE_TYPE_CHARDEVICE = 3,
  FILE_TYPE_SYMLINK = 4,
  FILE_TYPE_UNCERTAIN = 7,
};

typedef struct FileAttributes {
  int64_t accessTime; /* seconds */
  int64_t modificationTime;
  int64_t changeTime;
  uint64_t fileSize;
  int fileType;
  int fileMode;
  uint32_t ownerId;
  uint32_t groupId;
} FileAttributes;

/* Names and paths. */
void File_SplitName(const char *pathName, char **volume, char **directory, char **base);
void File_GetPathName(const char *fullPath, char **pathName, char **base);
char *File_StripSlashes(const char *path);
char *File_PathJoin(const char *dirName, const char *baseName);
bool File_IsFullPath(const char *pathName);
/* Absolute form: realpath when the path exists, else the joined path with "/" runs collapsed;
 * NULL when the current directory cannot be read. */
char *File_FullPath(const char *pathName);
char *File_Cwd(const char *drive);
/* numExtensions old extensions (each with its ".") follow as const char * arguments. */
char *File_ReplaceExtension(const char *pathName, const char *newExtension, uint32_t numExtensions,
                            ...);
char *File_StripExtension(const char *pathName);
/* NULL when none of the old prefixes leads the path. */
char *File_ReplacePrefix(const char *oldPath, uint32_t numPrefixes, const char **oldPrefixes,
                         const char **newPrefixes);
char *File_PrependToSearchList(const char *elem, const char *searchPath);
bool File_FindFileInSearchPath(const char *file, const char *searchPath, const char *cwd,
                               char **result);
char *File_ExpandAndCheckDirectory(const char *dirName);

/* Tests and attributes. */
int File_GetAttributes(const char *pathName, FileAttributes *fileAttributes);
bool File_Exists(const char *pathName);
bool File_IsFile(const char *pathName);
bool File_IsDirectory(const char *pathName);
bool File_IsCharDevice(const char *pathName);
bool File_IsSymLink(const char *pathName);
bool File_IsEmptyDirectory(const char *pathName);
bool File_GetFilePermissions(const char *pathName, int *mode);
/* TRUE when the process may create entries in the directory. */
bool FileIsGroupsMember(const char *dirName);
bool File_IsSameFile(const char *path1, const char *path2);
bool File_IsRemote(const char *pathName);
/* Times in the 100-nanosecond form; the creation time is -1. */
bool File_GetTimes(const char *pathName, int64_t *createTime, int64_t *accessTime,
                   int64_t *writeTime, int64_t *attrChangeTime);
bool File_SetTimes(const char *pathName, int64_t createTime, int64_t accessTime, int64_t writeTime,
                   int64_t attrChangeTime);
bool File_SetFilePermissions(const char *pathName, int mode);
bool File_MakeExecutable(const char *pathName);
int64_t File_GetModificationTime(const char *pathName);
char *File_GetModTimeString(const char *pathName);

/* Sizes and file systems. -1 on failure. */
int64_t File_GetSize(const char *pathName);
int64_t File_GetSizeByPath(const char *pathName);
int64_t File_GetSizeEx(const char *pathName);
int64_t File_GetCapacity(const char *pathName);
/* Free bytes for unprivileged users; all bits set when it cannot tell. doNotAscend uses the
 * path itself instead of its nearest existing ancestor. */
uint64_t File_GetFreeSpace(const char *pathName, bool doNotAscend);
/* The same, for the file system of a descriptor held (an O_PATH directory will do), so that what
 * is measured is what was judged, not what a name shows now. */
uint64_t File_GetFreeSpaceAt(int fd);
bool File_SupportsFileSize(const char *pathName, uint64_t fileSize);
bool File_SupportsLargeFiles(const char *pathName);
int File_GetMountInfo(const char *pathName, char **fsType, char **remoteIP,
                      char **remoteMountPoint);
bool File_ReserveSpaceSupported(const char *pathName);
bool File_CanReserveSpace(const char *pathName);
/* The device that holds the path (bind mounts followed), NULL when unknown. */
char *FilePosixGetBlockDevice(const char *path);
char *File_GetZeltLibPath(const char *pathName);
/* A text naming the file system that holds the path; equal texts mean one file system. */
char *File_GetUniqueFileSystemID(const char *pathName);
/* The same text for the file open at fd, found through the descriptor, never a name. */
char *File_GetUniqueFileSystemIDOfDescriptor(int fd);
/* Entry names (UTF-8, without "." and "..") into *ids when asked: a new array of new strings,
 * each freed with free(). The entry count, or -1 with errno on failure. */
int File_ListDirectory(const char *pathName, char ***ids);

/* Deletion, directories and renaming. */
/* 0 or the errno. handleLink also deletes a symbolic link's target, except in a directory that
 * is shared (writable by others) or owned by root, where only the link goes. */
int FileDeletion(const char *pathName, bool handleLink);
int File_Unlink(const char *pathName);                  /* 0 or -1 */
int File_UnlinkNoFollow(const char *pathName);          /* 0 or -1 */
int File_UnlinkIfExists(const char *pathName);          /* 0 or -1 */
int File_MakeDirectory(const char *pathName, int mode); /* 0 or the errno */
bool File_CreateDirectory(const char *pathName);
bool File_EnsureDirectory(const char *pathName);
bool File_CreateDirectoryHierarchy(const char *pathName, char **topmostCreated);
bool File_DeleteEmptyDirectory(const char *pathName);
/* Never follows a symbolic link out of the tree. */
bool File_DeleteDirectoryTree(const char *pathName);
int FileRename(const char *oldName, const char *newName); /* 0 or the errno */
/* Gives the file at from (in fromDirFd) the name to (in toDirFd), replacing nothing: a rename that
 * refuses to replace; where the file system takes no rename flags, a second link (refused when
 * anything stands there) and the name from gone; where it takes no links either, a plain rename
 * once nothing is seen at to, the most such a file system allows. 0 or the errno. */
int File_RenameNoReplaceAt(int fromDirFd, const char *from, int toDirFd, const char *to);
/* Whether a link(2) failed with error only because the file system makes no hard links. */
bool File_LinksRefused(int error);
/* Puts newFile in oldFile's place, keeping oldFile's permissions. */
bool File_Replace(const char *oldFile, const char *newFile);
/* rename(2) of a name within its file system: 0, or -1 with errno. */
int File_Rename(const char *oldName, const char *newName);
bool File_Move(const char *oldFile, const char *newFile, bool *asRename);
/* Rotates numbered old copies of the path; the new name of the path into *newFileName. */
void FileRotateByRename(const char *fileName, int n, bool renumber, char **newFileName);

/* Copying. TRUE on success; errno kept across clean-up; failures post a message. */
bool File_CopyFromFdToFd(FileIODescriptor *src, FileIODescriptor *dst);
bool File_CopyFromFdToName(FileIODescriptor *src, const char *dstName, bool overwrite);
bool File_Copy(const char *srcName, const char *dstName, bool overwrite);
/* prompt: -1 asks the user; 0 retry, 1 overwrite, 2 cancel. */
FileIOResult File_CreatePrompt(FileIODescriptor *file, const char *pathName, uint32_t access,
                               int prompt);
bool File_CopyFromFdToNamePrompt(FileIODescriptor *src, const char *dstName, int prompt);
bool File_CopyFromNameToName(const char *srcName, const char *dstName, int prompt);
bool File_CopyTree(const char *srcName, const char *dstName, bool overwriteExisting,
                   bool followSymlinks);
bool File_CopyTreeWork(const char *srcName, const char *dstName, bool overwriteExisting,
                       bool followSymlinks);
bool File_MoveTree(const char *srcName, const char *dstName, bool overwriteExisting);

/* Steps on a name a judge placed (FilePlacedName), each taken in its held directory with the *at
 * calls and no link followed. Where the name is followed (free space, the copy's source) a link
 * found at it is refused with EACCES: one was swapped in since the judgement. The steps on the
 * name itself (unlink, move) take a link as the link. Results as the by-name forms: 0, or -1
 * with errno. */
/* The name removed where it lies (a directory refused, EISDIR). */
int File_UnlinkPlaced(const FilePlacedName *name);
/* Free bytes of the file system holding the name (its directory's when it is missing); all bits
 * set when it cannot tell. */
uint64_t File_GetFreeSpacePlaced(const FilePlacedName *name);
/* Copies the file from holds (opened once there, no link followed) into a new file made beside
 * to (O_CREAT | O_EXCL, no link followed), with the source's permission bits but never a set-ID
 * or sticky bit, flushed, which then takes to's place by a rename: whatever stood at to, a link
 * planted there included, is replaced, never written through. Without overwrite an existing to is
 * refused (EEXIST). */
bool File_CopyPlaced(const FilePlacedName *from, const FilePlacedName *to, bool overwrite);
/* The move of the file open at srcFd, which stands at from: refused (ESTALE) when from shows
 * another file. A rename of the names themselves (a link at either taken as the link), which
 * fails (ESTALE) when to does not show the held file afterwards; across file systems (EXDEV) the
 * held file's content is copied as File_CopyPlaced does, never from's name opened again, and
 * from is removed while it still shows the held file. *asRename (when given) tells which;
 * *copied (when given) takes the copy's read-write descriptor, -1 after a rename. */
bool File_MoveHeldPlaced(int srcFd, const FilePlacedName *from, const FilePlacedName *to,
                         bool *asRename, int *copied);
/* A name placed as given, for a caller no judge places for: its directory, as the kernel resolves
 * it now, held open and its last name; 0, or an errno (EINVAL for a name with no last name). Each
 * later step on it acts in that directory, whatever its path names since. */
int File_PlaceAsGiven(const char *path, FilePlacedName *placed);
/* File_MoveHeldPlaced of the file standing at from, opened there once (a link as the link). */
bool File_MovePlaced(const FilePlacedName *from, const FilePlacedName *to, bool *asRename);

/* The safe temporary directory and temporary files. */
/* The user's private temporary directory "<tmp>/ostrel-<user>" (mode 0700, owned by the
 * effective user), created when missing: a new string, or NULL. */
char *File_GetSafeTmpDir(bool usePreferences);
/* Turns a number and the caller's data into a file name (a new string). */
typedef char *(*File_MakeTempCreateNameFunc)(uint32_t number, void *data);
/* Creates a uniquely named file (createTempFile, mode 0600, O_EXCL) or directory (mode 0700) in
 * dir. The open descriptor for a file, 0 for a directory, -1 with errno on failure; the new path
 * into *presult (free with free()). */
int File_MakeTempEx(const char *dir, bool createTempFile, File_MakeTempCreateNameFunc createName,
                    void *createNameData, char **presult);
/* A file named "<prefix><number>" in dir. */
int File_MakeTempCreate(const char *dir, const char *prefix, char **presult);
/* A file from a tag: none, in the safe temporary directory with the prefix "ostrel"; absolute,
 * in its directory with its last component as prefix; relative, in the safe temporary directory
 * with the tag as prefix. */
int File_MakeTemp(const char *tag, char **presult);
