/*
 * Posix: the system calls that take or return text, with UTF-8 text on this side.
 *
 * Every text argument is converted to the process's local encoding before the call and every
 * text result is converted back to a new UTF-8 string (free with free() / Unicode_Free). A text
 * argument that cannot be represented in the local encoding makes the wrapper fail with errno
 * EINVAL without calling the system. Otherwise errno is what the system function left; a
 * wrapper never disturbs errno on its own account.
 */
#pragma once

#include <dirent.h>
#include <grp.h>
#include <mntent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/time.h>
#include <sys/types.h>
#include <utime.h>

#include <cstddef>
#include <cstdio>

int Posix_Access(const char *pathName, int mode);
int Posix_EuidAccess(const char *pathName, int mode);
int Posix_Chdir(const char *pathName);
int Posix_Chmod(const char *pathName, mode_t mode);
int Posix_Chown(const char *pathName, uid_t owner, gid_t group);
int Posix_Lchown(const char *pathName, uid_t owner, gid_t group);
/* Posix_Open with O_WRONLY | O_CREAT | O_TRUNC. */
int Posix_Creat(const char *pathName, mode_t mode);
/* The mode is passed on only when O_CREAT is among the flags, else 0. */
int Posix_Open(const char *pathName, int flags, ...);
/* openat2(2) with mode 0: pathName resolved from dirFd under the RESOLVE_* flags of resolve, in
 * one step by the kernel. -1 with errno ENOSYS on a system without openat2. */
int Posix_OpenAt2(int dirFd, const char *pathName, int flags, unsigned long long resolve);
FILE *Posix_Fopen(const char *pathName, const char *mode);
FILE *Posix_Freopen(const char *pathName, const char *mode, FILE *stream);
/*
 * No shell is ever started: the command is an absolute program path followed by blank-separated
 * plain words. Shell syntax (quotes, redirections, variables, pipes, ...) gives EINVAL.
 * Posix_Popen's stream is closed with fclose (or pclose, which then reports 0); the child is
 * not left as a zombie. Posix_System returns the child's wait status, as system() does.
 */
FILE *Posix_Popen(const char *command, const char *mode);
int Posix_System(const char *command);
int Posix_Link(const char *oldPath, const char *newPath);
int Posix_Symlink(const char *target, const char *linkPath);
int Posix_Rename(const char *oldPath, const char *newPath);
int Posix_Unlink(const char *pathName);
int Posix_Mkdir(const char *pathName, mode_t mode);
int Posix_Rmdir(const char *pathName);
int Posix_Mkfifo(const char *pathName, mode_t mode);
int Posix_Mknod(const char *pathName, mode_t mode, dev_t device);
DIR *Posix_OpenDir(const char *pathName);
int Posix_Stat(const char *pathName, struct stat *statBuffer);
int Posix_Lstat(const char *pathName, struct stat *statBuffer);
int Posix_Statfs(const char *pathName, struct statfs *statfsBuffer);
int Posix_Truncate(const char *pathName, off_t length);
int Posix_Utime(const char *pathName, const struct utimbuf *times);
int Posix_Utimes(const char *pathName, const struct timeval *times);
long Posix_Pathconf(const char *pathName, int name);
int Posix_Mount(const char *source, const char *target, const char *fileSystemType,
                unsigned long mountFlags, const void *data);
int Posix_Umount(const char *target);
FILE *Posix_Setmntent(const char *pathName, const char *mode);
/* One static record, refilled by every call. A failed conversion gives NULL, errno ENOMEM. */
struct mntent *Posix_Getmntent(FILE *stream);
/* The converted strings are laid out in the caller's buffer; ENOMEM when a conversion fails,
 * ERANGE when they do not fit. */
struct mntent *Posix_Getmntent_r(FILE *stream, struct mntent *entry, char *buffer, int size);
/* The link's target as a new string; NULL on failure. */
char *Posix_ReadLink(const char *pathName);
/* The canonical path as a new string; NULL on failure. */
char *Posix_RealPath(const char *pathName);
/* A fresh unique name made from the template (ending in "XXXXXX") as a new string; the file
 * made to reserve it is removed at once. NULL on failure. */
char *Posix_Mkstemp(const char *pathName);
/* The value stays valid while the variable keeps it and through one later change. */
const char *Posix_Getenv(const char *name);
int Posix_Setenv(const char *name, const char *value, int overWrite);
void Posix_Unsetenv(const char *name);
int Posix_Putenv(char *string);
/* One static passwd record shared by the three, refilled by every call. */
struct passwd *Posix_Getpwent(void);
struct passwd *Posix_Getpwuid(uid_t uid);
struct passwd *Posix_Getpwnam(const char *name);
/* 0, the system's error, ENOMEM (a conversion failed) or ERANGE (the strings do not fit). */
int Posix_Getpwuid_r(uid_t uid, struct passwd *record, char *buffer, size_t size,
                     struct passwd **result);
int Posix_Getpwnam_r(const char *name, struct passwd *record, char *buffer, size_t size,
                     struct passwd **result);
/* One static group record, refilled by every call. */
struct group *Posix_Getgrnam(const char *name);
int Posix_Getgrnam_r(const char *name, struct group *record, char *buffer, size_t size,
                     struct group **result);
int Posix_Getgrouplist(const char *user, gid_t group, gid_t *groups, int *groupCount);
int Posix_Execv(const char *pathName, char *const argumentVector[]);
int Posix_Execvp(const char *fileName, char *const argumentVector[]);
int Posix_Execve(const char *pathName, char *const argumentVector[], char *const environment[]);
/* The variable arguments end with a NULL pointer. */
int Posix_Execl(const char *pathName, const char *argument0, ...);
int Posix_Execlp(const char *fileName, const char *argument0, ...);
void Posix_Perror(const char *message);
int Posix_Printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
int Posix_Fprintf(FILE *stream, const char *format, ...) __attribute__((format(printf, 2, 3)));
/* dlopen of a UTF-8 path; NULL path opens the main program. */
void *Posix_Dlopen(const char *pathName, int flags);
