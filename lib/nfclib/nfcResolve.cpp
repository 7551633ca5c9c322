/*
 * The names a peer gives the server, resolved by the kernel beneath the root the server holds.
 *
 * One resolution serves every use: the permission check judges the text of what was resolved,
 * and the operation acts on the directory descriptor the resolution returned and the last name
 * within it. No path text is resolved by hand, so a name the kernel follows but a text walk
 * cannot (a link chain whose resolved text outgrows PATH_MAX) is refused, never judged as
 * written.
 */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fileIO.h"
#include "nfcLibInt.h"
#include "posix.h"

namespace {

/* Absolute links and ".." stay within the held root; /proc's descriptor links are never
 * followed. */
constexpr unsigned long long kResolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;

/* The root every name is resolved beneath, held for the life of the process. */
int RootFd() {
  static const int fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  return fd;
}

/* The kernel asks for a resolution to be tried again (EAGAIN) when anything on the host renames
 * while a ".." is being resolved; a few tries see it through, a name raced without end is
 * refused. */
constexpr int kResolveTries = 8;

/* Set while an NfcNoLinksFollowed lives on this thread. */
thread_local bool nfcNoLinksFollowed = false;

/* While serving threads are left behind, a name is resolved one step at a time by StepBeneath:
 * *stepped tells whether it was. */
int StepWhileKeptOut(int dirFd, const std::string &relative, int flags, unsigned long long resolve,
                     bool *stepped);

int OpenBeneath(int dirFd, const std::string &relative, int flags,
                unsigned long long resolve = kResolve) {
  bool stepped = false;
  int stepFd = StepWhileKeptOut(dirFd, relative, flags, resolve, &stepped);
  if (stepped) {
    return stepFd;
  }
  int fd = -1;
  for (int attempt = 0; attempt < kResolveTries; attempt++) {
    fd = nfcResolveOpenAt2(dirFd, relative.empty() ? "." : relative.c_str(), flags | O_CLOEXEC,
                           resolve);
    if (fd >= 0 || errno != EAGAIN) {
      break;
    }
  }
  if (fd < 0 && errno == ENOSYS) {
    static bool said = false;
    if (!said) {
      said = true;
      NfcError(
          "The kernel cannot resolve a name beneath a directory (openat2): no path is "
          "served.\n");
    }
  }
  return fd;
}

}  // namespace

int (*nfcResolveOpenAt2)(int dirFd, const char *path, int flags,
                         unsigned long long resolve) = Posix_OpenAt2;
void (*nfcResolveJudgedHook)(const char *relative) = nullptr;

namespace {

/* The absolute text the kernel gives for what fd holds, given only when that text, resolved
 * again from the root with no link followed, reaches that very file now (FileIO_HeldPath): a
 * folder no name leads to (in a mount detached since, covered by a mount since, moved or
 * exchanged since) may read as any other name, one in the tree among them, and is refused
 * (EACCES), never judged by a text that names something else. *info (when given) is fd's fstat. */
bool NamingText(int fd, std::string *text, struct stat *info = nullptr) {
  struct stat unused;
  char *held = FileIO_HeldPathStat(fd, info != nullptr ? info : &unused);
  if (held == nullptr) {
    return false;
  }
  text->assign(held);
  free(held);
  return true;
}

/* A held folder's naming text, just confirmed, and the directory its descriptor holds. */
struct ConfirmedFolder {
  const std::string &text;
  dev_t device;
  ino_t inode;
};

/* Fills resolved from the directory descriptor dirFd (taken over) and base; confirmed, when
 * given, is the folder dirFd duplicates, its naming text just confirmed (it is not looked up
 * again). */
bool Hold(int dirFd, const std::string &base, NfcResolvedName *resolved,
          const ConfirmedFolder *confirmed = nullptr) {
  std::string directory;
  struct stat folder;
  if (confirmed != nullptr) {
    directory = confirmed->text;
    folder.st_dev = confirmed->device;
    folder.st_ino = confirmed->inode;
  } else if (!NamingText(dirFd, &directory, &folder)) {
    int error = errno;
    close(dirFd);
    errno = error;
    return false;
  }
  std::string path = directory == "/" ? "/" + base : directory + "/" + base;
  if (path.size() >= PATH_MAX) {
    close(dirFd);
    errno = ENAMETOOLONG;
    return false;
  }
  if (NfcIsPutJournalFolder(folder.st_dev, folder.st_ino) || NfcIsPutJournalText(directory)) {
    // The server's own record of its puts, believed by what finishes an ended one: no peer puts,
    // renames, removes or reads anything there, even where the served tree holds it; nor in a
    // folder standing at its name (one a later server would take for the journal).
    close(dirFd);
    errno = EACCES;
    return false;
  }
  NfcResolvedName held;
  held.dirFd = dirFd;
  held.base = base;
  held.path = std::move(path);
  *resolved = std::move(held);
  return true;
}

/* The object fd (taken over) named by its directory and last name: the directory its text
 * names is resolved again and must hold that very object under that name. */
bool HoldObject(int fd, NfcResolvedName *resolved) {
  std::string text;
  struct stat object;
  if (!NamingText(fd, &text) || fstat(fd, &object) != 0) {
    int error = errno;
    close(fd);
    errno = error;
    return false;
  }
  close(fd);
  if (text == "/") {
    // The root itself has no directory to be named in.
    errno = EACCES;
    return false;
  }
  size_t slash = text.find_last_of('/');
  int dirFd =
      OpenBeneath(RootFd(), text.substr(1, slash == 0 ? 0 : slash - 1), O_PATH | O_DIRECTORY);
  if (dirFd < 0) {
    return false;
  }
  std::string base = text.substr(slash + 1);
  struct stat named;
  if (fstatat(dirFd, base.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      named.st_dev != object.st_dev || named.st_ino != object.st_ino) {
    // Changed between the two resolutions: refused as a swap is.
    close(dirFd);
    errno = EACCES;
    return false;
  }
  return Hold(dirFd, base, resolved);
}

}  // namespace

NfcResolvedName::NfcResolvedName(NfcResolvedName &&other) noexcept
    : dirFd(std::exchange(other.dirFd, -1)),
      base(std::move(other.base)),
      path(std::move(other.path)),
      missing(other.missing),
      lent(std::exchange(other.lent, false)) {}

NfcResolvedName &NfcResolvedName::operator=(NfcResolvedName &&other) noexcept {
  if (this != &other) {
    if (dirFd >= 0 && !lent) {
      close(dirFd);
    }
    dirFd = std::exchange(other.dirFd, -1);
    base = std::move(other.base);
    path = std::move(other.path);
    missing = other.missing;
    lent = std::exchange(other.lent, false);
  }
  return *this;
}

NfcResolvedName::~NfcResolvedName() {
  if (dirFd >= 0 && !lent) {
    close(dirFd);
  }
}

namespace {

/* The whole of a file of the kernel's records about this process (/proc/self/...), or "" when it
 * cannot be read. */
std::string ProcText(const std::string &name) {
  int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return "";
  }
  std::string text;
  char buffer[4096];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  return got < 0 ? "" : text;
}

/* The mount a descriptor's file lies in, as the process's table of mounts records it: told
 * without asking the file system itself. */
struct MountOfFile {
  bool known = false;          // false: the mount could not be told
  bool userMountable = false;  // a FUSE file system, which any user may mount and whose daemon
                               // may never answer
  dev_t device = 0;            // the file system's device (one for all its mounts)
  long long owner = -1;        // a FUSE mount's user_id (who mounted it), -1 when not told
};

/* The mount of the process's table whose id is mountId. */
MountOfFile MountById(const std::string &mountId) {
  MountOfFile mount;
  std::string table = ProcText("/proc/self/mountinfo");
  for (size_t at = 0; at < table.size();) {
    size_t end = table.find('\n', at);
    end = end == std::string::npos ? table.size() : end;
    std::string_view line(table.data() + at, end - at);
    at = end + 1;
    if (line.substr(0, mountId.size() + 1) != mountId + " ") {
      continue;
    }
    // "id parent major:minor root point options [optional...] - type source super-options"
    size_t dash = line.find(" - ");
    size_t third = line.find(' ', line.find(' ') + 1);
    unsigned major = 0;
    unsigned minor = 0;
    if (dash == std::string_view::npos || third == std::string_view::npos ||
        sscanf(std::string(line.substr(third + 1, 24)).c_str(), "%u:%u", &major, &minor) != 2) {
      return mount;
    }
    std::string_view type = line.substr(dash + 3);
    type = type.substr(0, type.find(' '));
    mount.known = true;
    mount.userMountable = type == "fuse" || type == "fuseblk" || type.substr(0, 5) == "fuse.";
    mount.device = makedev(major, minor);
    // The kernel writes the owner among the super options, the field after the source; a user's
    // own mount carries her uid, which she cannot set to another's.
    std::string_view rest = line.substr(dash + 3);
    size_t second = rest.find(' ');
    size_t options = second == std::string_view::npos ? second : rest.find(' ', second + 1);
    if (mount.userMountable && options != std::string_view::npos) {
      std::string super = "," + std::string(rest.substr(options + 1)) + ",";
      size_t field = super.find(",user_id=");
      if (field != std::string::npos) {
        char *end = nullptr;
        unsigned long long uid = strtoull(super.c_str() + field + 9, &end, 10);
        if (end != super.c_str() + field + 9 && *end == ',') {
          mount.owner = static_cast<long long>(uid);
        }
      }
    }
    return mount;
  }
  return mount;
}

MountOfFile MountOf(int fd) {
  std::string info = ProcText("/proc/self/fdinfo/" + std::to_string(fd));
  size_t field = info.find("mnt_id:");
  if (field == std::string::npos) {
    return MountOfFile{};
  }
  return MountById(std::to_string(strtoull(info.c_str() + field + 7, nullptr, 10)));
}

/* Where the threads left behind wait, as far as it can be told. */
struct StuckWaits {
  std::vector<dev_t> devices;     // the FUSE file systems they wait in
  std::vector<long long> owners;  // those file systems' owners (-1: one not told)
  bool untold = false;            // a thread whose wait could not be told
};

/* Which file systems a new request's names must keep out of while serving threads are left
 * behind: the FUSE file systems those threads wait in; past the cap, every FUSE file system of
 * their owners (all of them when a wait or an owner cannot be told); past the ceiling, every FUSE
 * file system. A mount that cannot be told counts as one of them. */
struct KeptOut {
  bool everyUserMountable = false;
  bool byOwner = false;
  StuckWaits waits;

  bool Refuses(int fd) const {
    MountOfFile mount = MountOf(fd);
    if (!mount.known) {
      return true;
    }
    if (!mount.userMountable) {
      return false;
    }
    if (everyUserMountable || std::find(waits.devices.begin(), waits.devices.end(), mount.device) !=
                                  waits.devices.end()) {
      return true;
    }
    return byOwner && (mount.owner < 0 || std::find(waits.owners.begin(), waits.owners.end(),
                                                    mount.owner) != waits.owners.end());
  }
};

/* Links within links the checks below follow, as the kernel's own bound on nested links. */
constexpr int kMostNestedLinks = 8;
/* Links one resolution follows at most, as the kernel's own bound. */
constexpr int kMostFollowedLinks = 40;

/* The name's parts, without empty ones. */
std::vector<std::string> Parts(const std::string &relative) {
  std::vector<std::string> parts;
  for (size_t at = 0; at < relative.size();) {
    size_t end = relative.find('/', at);
    end = end == std::string::npos ? relative.size() : end;
    if (end > at) {
      parts.push_back(relative.substr(at, end - at));
    }
    at = end + 1;
  }
  return parts;
}

/* The deepest leading part of parts, from startFd (or from the process's root when fromRoot),
 * that the kernel's caches alone resolve (RESOLVE_CACHED, which never waits on a file system): its
 * descriptor (-1 when none can be had) and, in *reached, how many parts it takes. */
int CachedReach(int startFd, const std::vector<std::string> &parts, unsigned long long resolve,
                size_t *reached, bool fromRoot = false) {
  for (size_t count = parts.size();; count--) {
    if (count == 0 && !fromRoot) {
      *reached = 0;
      return fcntl(startFd, F_DUPFD_CLOEXEC, 0);
    }
    std::string leading = fromRoot ? "/" : "";
    for (size_t i = 0; i < count; i++) {
      leading += (i == 0 ? "" : "/") + parts[i];
    }
    int fd = nfcResolveOpenAt2(fromRoot ? AT_FDCWD : startFd, leading.c_str(), O_PATH | O_CLOEXEC,
                               resolve | RESOLVE_CACHED);
    if (fd >= 0 || count == 0) {
      *reached = count;
      return fd;
    }
  }
}

/* The first count parts joined. */
std::string Leading(const std::vector<std::string> &parts, size_t count) {
  std::string leading;
  for (size_t i = 0; i < count && i < parts.size(); i++) {
    leading += (i == 0 ? "" : "/") + parts[i];
  }
  return leading;
}

/* Whether resolving relative from startFd could wait on a file system kept out. Every step the
 * kernel can take from its caches alone is taken; where it would have to ask a file system, that
 * one must not be kept out, and the single name looked up there (never a link followed) is then
 * known to need none kept out: the leading parts known so are resolved for real when the caches
 * do not hold them (a FUSE file system that caches nothing). A link met there is followed once
 * its target is found to need no such file system either. What cannot be told so counts as such
 * a wait. */
bool MayWaitOn(const KeptOut &keptOut, int startFd, const std::string &relative,
               unsigned long long resolve, int nestedLinks = 0) {
  std::vector<std::string> parts = Parts(relative);
  // The leading parts found to need no file system kept out.
  size_t known = 0;
  for (size_t round = 0; round <= parts.size(); round++) {
    size_t reached = 0;
    int fd = CachedReach(startFd, parts, resolve, &reached);
    if (fd >= 0 && reached < known) {
      close(fd);
      fd = nfcResolveOpenAt2(startFd, Leading(parts, known).c_str(), O_PATH | O_CLOEXEC, resolve);
      reached = known;
    }
    if (fd < 0) {
      return true;
    }
    if (keptOut.Refuses(fd)) {
      close(fd);
      return true;
    }
    if (reached == parts.size()) {
      close(fd);
      return false;
    }
    int next = nfcResolveOpenAt2(fd, parts[reached].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC,
                                 RESOLVE_NO_MAGICLINKS);
    int error = errno;
    close(fd);
    if (next < 0) {
      // Not there, or not to be reached: the resolution itself fails at the same step, in a
      // file system that answers.
      return error == EAGAIN;
    }
    struct stat info;
    if (keptOut.Refuses(next) || fstat(next, &info) != 0) {
      close(next);
      return true;
    }
    if (S_ISLNK(info.st_mode)) {
      // Its target is checked the same way (an absolute one from the root every name is
      // resolved in) before the link is followed.
      char target[PATH_MAX];
      ssize_t length = readlinkat(next, "", target, sizeof target - 1);
      close(next);
      if (length <= 0 || nestedLinks >= kMostNestedLinks) {
        return true;
      }
      target[length] = '\0';
      std::string leading = Leading(parts, reached);
      int linkFolder = leading.empty() ? fcntl(startFd, F_DUPFD_CLOEXEC, 0)
                                       : nfcResolveOpenAt2(startFd, leading.c_str(),
                                                           O_PATH | O_CLOEXEC, resolve);
      if (linkFolder < 0) {
        return true;
      }
      // A relative target leads from the link's folder, its ".." steps above it included.
      std::string text = target;
      bool absolute = text[0] == '/';
      size_t from = text.find_first_not_of('/');
      bool mayWait = MayWaitOn(keptOut, absolute ? RootFd() : linkFolder,
                               from == std::string::npos ? "" : text.substr(from),
                               absolute ? kResolve : resolve & ~(RESOLVE_IN_ROOT | RESOLVE_BENEATH),
                               nestedLinks + 1);
      close(linkFolder);
      if (mayWait) {
        return true;
      }
    } else {
      close(next);
    }
    known = reached + 1;
  }
  return true;
}

/* A text of at most PATH_MAX bytes at address in this process's memory, read page by page so that
 * a page no longer mapped ends what is read there rather than faulting; "" when nothing is. */
std::string TextAt(uintptr_t address) {
  constexpr size_t kPage = 4096;
  std::vector<char> text(PATH_MAX + 1, '\0');
  std::vector<struct iovec> pages;
  for (size_t at = 0; address != 0 && at < PATH_MAX;) {
    size_t length = std::min<size_t>(kPage - (address + at) % kPage, PATH_MAX - at);
    pages.push_back({reinterpret_cast<void *>(address + at), length});
    at += length;
  }
  struct iovec local = {text.data(), PATH_MAX};
  // A read stops before the first page that cannot be read, with what came before it.
  ssize_t got = pages.empty() ? -1
                              : process_vm_readv(getpid(), &local, 1, pages.data(),
                                                 static_cast<unsigned long>(pages.size()), 0);
  if (got <= 0) {
    return "";
  }
  text[static_cast<size_t>(got)] = '\0';
  return text.data();
}

/* The FUSE file system a step of a name from dirFd waits in: where the kernel's caches stop, the
 * file system of the deepest folder reached (the next name is looked up there) or of the whole
 * name's file (it is acted on there). */
/* A wait told in mount (or not, when it is not known). */
void NoteWaitIn(const MountOfFile &mount, StuckWaits *stuck) {
  if (!mount.known) {
    stuck->untold = true;
  } else if (mount.userMountable) {
    stuck->devices.push_back(mount.device);
    stuck->owners.push_back(mount.owner);
  }
}

void NoteWaitAlongName(long dirFd, uintptr_t name, unsigned long long resolve, StuckWaits *stuck) {
  std::string text = TextAt(name);
  if (text.empty()) {
    stuck->untold = true;
    return;
  }
  // An absolute name starts at the process's root unless the call kept it beneath its folder.
  bool fromRoot = text[0] == '/' && (resolve & (RESOLVE_IN_ROOT | RESOLVE_BENEATH)) == 0;
  // A descriptor argument is an int: its register's low half.
  int folder = static_cast<int>(static_cast<uint32_t>(dirFd));
  int start = folder < 0 ? AT_FDCWD : folder;
  size_t reached = 0;
  int fd = CachedReach(start, Parts(text), (resolve & ~RESOLVE_CACHED) | RESOLVE_NO_MAGICLINKS,
                       &reached, fromRoot);
  if (fd < 0) {
    stuck->untold = true;
    return;
  }
  MountOfFile mount = MountOf(fd);
  close(fd);
  NoteWaitIn(mount, stuck);
}

void NoteWaitOnDescriptor(long argument, StuckWaits *stuck) {
  int fd = static_cast<int>(static_cast<uint32_t>(argument));
  if (fd < 0) {
    stuck->untold = true;
    return;
  }
  NoteWaitIn(MountOf(fd), stuck);
}

/* The FUSE file systems a serving thread waits in, told from the system call it is in (/proc's
 * record of it: its number and arguments) and the kernel's caches, never by asking a file system;
 * a close, whose descriptor is gone while its flush waits, by the mount the file layer noted
 * before the call. A wait that cannot be told so is marked untold. */
void TellWait(pid_t thread, uint64_t closingMount, StuckWaits *told) {
  StuckWaits &stuck = *told;
  {
    std::string record = ProcText("/proc/self/task/" + std::to_string(thread) + "/syscall");
    long number = -1;
    unsigned long long arg[6] = {};
    if (sscanf(record.c_str(), "%ld %llx %llx %llx %llx %llx %llx", &number, &arg[0], &arg[1],
               &arg[2], &arg[3], &arg[4], &arg[5]) != 7) {
      // Running, or not in a system call: it may be on its way into any file system.
      stuck.untold = true;
      return;
    }
    long a0 = static_cast<long>(arg[0]);
    switch (number) {
      case SYS_futex:
        // Behind a lock another thread holds: that one's wait is told, this one is not.
        stuck.untold = true;
        break;
      case SYS_close:
        if (closingMount != 0) {
          NoteWaitIn(MountById(std::to_string(closingMount - 1)), &stuck);
        } else {
          stuck.untold = true;
        }
        break;
      case SYS_openat2: {
        struct open_how how = {};
        struct iovec local = {&how, sizeof how};
        struct iovec remote = {reinterpret_cast<void *>(arg[2]), sizeof how};
        bool read = process_vm_readv(getpid(), &local, 1, &remote, 1, 0) ==
                    static_cast<ssize_t>(sizeof how);
        NoteWaitAlongName(a0, arg[1], read ? how.resolve : 0, &stuck);
        break;
      }
      case SYS_openat:
      case SYS_newfstatat:
      case SYS_statx:
      case SYS_unlinkat:
      case SYS_mkdirat:
      case SYS_mknodat:
      case SYS_readlinkat:
      case SYS_faccessat:
      case SYS_faccessat2:
      case SYS_fchmodat:
      case SYS_fchownat:
      case SYS_utimensat:
      case SYS_name_to_handle_at:
        NoteWaitAlongName(a0, arg[1], 0, &stuck);
        break;
      case SYS_renameat:
      case SYS_renameat2:
      case SYS_linkat:
        NoteWaitAlongName(a0, arg[1], 0, &stuck);
        NoteWaitAlongName(static_cast<long>(arg[2]), arg[3], 0, &stuck);
        break;
      case SYS_symlinkat:
        NoteWaitAlongName(static_cast<long>(arg[1]), arg[2], 0, &stuck);
        break;
      case SYS_open:
      case SYS_creat:
      case SYS_stat:
      case SYS_lstat:
      case SYS_access:
      case SYS_readlink:
      case SYS_mkdir:
      case SYS_rmdir:
      case SYS_unlink:
      case SYS_chmod:
      case SYS_chown:
      case SYS_lchown:
      case SYS_truncate:
      case SYS_statfs:
      case SYS_getxattr:
      case SYS_lgetxattr:
      case SYS_listxattr:
      case SYS_llistxattr:
        NoteWaitAlongName(AT_FDCWD, arg[0], 0, &stuck);
        break;
      case SYS_rename:
      case SYS_link:
        NoteWaitAlongName(AT_FDCWD, arg[0], 0, &stuck);
        NoteWaitAlongName(AT_FDCWD, arg[1], 0, &stuck);
        break;
      case SYS_symlink:
        NoteWaitAlongName(AT_FDCWD, arg[1], 0, &stuck);
        break;
      case SYS_sendfile:
        NoteWaitOnDescriptor(a0, &stuck);
        NoteWaitOnDescriptor(static_cast<long>(arg[1]), &stuck);
        break;
      case SYS_copy_file_range:
      case SYS_splice:
        NoteWaitOnDescriptor(a0, &stuck);
        NoteWaitOnDescriptor(static_cast<long>(arg[2]), &stuck);
        break;
      default:
        // Every other call a thread of this server waits on a file system in takes the file's
        // descriptor first (read, write, fstat, fsync, getdents64, ftruncate, fallocate, ...).
        NoteWaitOnDescriptor(a0, &stuck);
        break;
    }
  }
}

/* The FUSE file systems the serving threads left behind wait in: each thread's wait told now, and
 * the mounts it was recorded in when it was left behind. A mount lazily unmounted since is gone
 * from the mount table, and a look-up in it now resolves to the folder under it: its thread is
 * still charged to the mount's recorded owner, never counted as no one's nor as everyone's. */
StuckWaits StuckFileSystems() {
  StuckWaits stuck;
  for (const NfcStuckThread &left : NfcServerStuckThreads()) {
    StuckWaits now;
    TellWait(left.thread, left.closingMount, &now);
    stuck.devices.insert(stuck.devices.end(), now.devices.begin(), now.devices.end());
    stuck.owners.insert(stuck.owners.end(), now.owners.begin(), now.owners.end());
    for (const NfcStuckMount &mount : left.recorded) {
      stuck.devices.push_back(mount.device);
      stuck.owners.push_back(mount.owner);
    }
    stuck.untold = stuck.untold || (now.untold && left.recorded.empty());
  }
  return stuck;
}

/* Which file systems a request's names keep out of now (false when none: no serving thread is
 * left behind). */
bool KeptOutNow(KeptOut *keptOut) {
  NfcStuckRule rule = NfcServeStuckRule();
  if (rule == NfcStuckRule::None) {
    return false;
  }
  keptOut->everyUserMountable = rule == NfcStuckRule::IntoAnyUserMountable;
  if (!keptOut->everyUserMountable) {
    keptOut->waits = StuckFileSystems();
    keptOut->byOwner = rule == NfcStuckRule::IntoStuckOwners;
    // Past the cap a wait that cannot be told may be in any owner's file system.
    const std::vector<long long> &owners = keptOut->waits.owners;
    keptOut->everyUserMountable =
        keptOut->byOwner &&
        (keptOut->waits.untold || std::find(owners.begin(), owners.end(), -1) != owners.end());
  }
  return true;
}

/* Refuses (errno EBUSY) what relative names, now in a file system kept out. */
bool RefuseKeptOut(const KeptOut &keptOut, const std::string &relative) {
  NfcError(
      "%s: %zu serving threads wait on file systems that do not answer: '%s' may lead into %s and "
      "is refused until they answer\n",
      __func__, NfcServerAbandonedCount(), relative.c_str(),
      keptOut.everyUserMountable ? "a file system a user mounts"
      : keptOut.byOwner          ? "a file system of their owners"
                                 : "one of those");
  NfcNoteRefusedAtStuckCap();
  errno = EBUSY;
  return false;
}

/* False (errno EBUSY) when the calling thread serves a peer while serving threads are left
 * waiting on file systems that do not answer, and resolving relative from startFd could wait on
 * one of those (FUSE ones), or on any FUSE file system once the cap of such threads is reached:
 * such a name would add one more. */
bool MayWaitHere(int startFd, const std::string &relative, unsigned long long resolve) {
  KeptOut keptOut;
  if (!KeptOutNow(&keptOut) || !MayWaitOn(keptOut, startFd, relative, resolve)) {
    return true;
  }
  return RefuseKeptOut(keptOut, relative);
}

/* The same judgement made on the held descriptor fd the resolution reached, before its first use
 * that may wait: a link changed since the name was judged cannot lead the request in. fd is
 * closed when refused. */
bool HeldMayWaitHere(int fd, const std::string &relative) {
  KeptOut keptOut;
  if (!KeptOutNow(&keptOut) || !keptOut.Refuses(fd)) {
    return true;
  }
  close(fd);
  return RefuseKeptOut(keptOut, relative);
}

/* The file system a descriptor's file lies in, told by the kernel's record alone. */
bool InProcFileSystem(int fd) {
  struct statfs info;
  return fstatfs(fd, &info) == 0 && info.f_type == PROC_SUPER_MAGIC;
}

/* Resolves relative from startFd as OpenBeneath does (an O_PATH open; the root every name is
 * resolved in is the process's, so ".." and absolute links lead alike), one name at a time, each
 * looked up only from a folder in a file system not kept out and each step checked before the
 * next: a link changed at any step after the name was judged cannot make the resolution wait in
 * a file system kept out. A link in /proc is refused (its descriptor links are never followed). */
int StepBeneath(const KeptOut &keptOut, int startFd, const std::string &relative, int flags,
                unsigned long long resolve) {
  std::vector<std::string> first = Parts(relative);
  std::deque<std::string> rest(first.begin(), first.end());
  int cur = fcntl(startFd, F_DUPFD_CLOEXEC, 0);
  if (cur < 0) {
    return -1;
  }
  if (keptOut.Refuses(cur)) {
    close(cur);
    RefuseKeptOut(keptOut, relative);
    return -1;
  }
  int links = 0;
  while (!rest.empty()) {
    std::string part = std::move(rest.front());
    rest.pop_front();
    int next = nfcResolveOpenAt2(cur, part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC,
                                 RESOLVE_NO_MAGICLINKS);
    int error = errno;
    if (next < 0) {
      close(cur);
      errno = error;
      return -1;
    }
    // Checked before anything asks its file system of it.
    if (keptOut.Refuses(next)) {
      close(next);
      close(cur);
      RefuseKeptOut(keptOut, relative);
      return -1;
    }
    struct stat info;
    if (fstat(next, &info) != 0) {
      error = errno;
      close(next);
      close(cur);
      errno = error;
      return -1;
    }
    if (!S_ISLNK(info.st_mode) || (rest.empty() && (flags & O_NOFOLLOW) != 0)) {
      close(cur);
      cur = next;
      if (!rest.empty() && !S_ISDIR(info.st_mode)) {
        close(cur);
        errno = ENOTDIR;
        return -1;
      }
      continue;
    }
    char target[PATH_MAX];
    ssize_t length = (resolve & RESOLVE_NO_SYMLINKS) != 0 || ++links > kMostFollowedLinks ||
                             InProcFileSystem(next)
                         ? -1
                         : readlinkat(next, "", target, sizeof target - 1);
    close(next);
    if (length <= 0) {
      close(cur);
      errno = ELOOP;
      return -1;
    }
    target[length] = '\0';
    std::vector<std::string> leads = Parts(target);
    rest.insert(rest.begin(), leads.begin(), leads.end());
    if (target[0] == '/') {
      close(cur);
      cur = fcntl(RootFd(), F_DUPFD_CLOEXEC, 0);
      if (cur < 0) {
        return -1;
      }
      if (keptOut.Refuses(cur)) {
        close(cur);
        RefuseKeptOut(keptOut, relative);
        return -1;
      }
    }
  }
  struct stat info;
  if ((flags & O_DIRECTORY) != 0 && (fstat(cur, &info) != 0 || !S_ISDIR(info.st_mode))) {
    close(cur);
    errno = ENOTDIR;
    return -1;
  }
  return cur;
}

int StepWhileKeptOut(int dirFd, const std::string &relative, int flags, unsigned long long resolve,
                     bool *stepped) {
  KeptOut keptOut;
  *stepped = (flags & O_PATH) != 0 && KeptOutNow(&keptOut);
  return *stepped ? StepBeneath(keptOut, dirFd, relative, flags, resolve) : -1;
}

/* Resolves relative (a name with no leading '/'; empty for the start itself) from the directory
 * startFd with the resolve flags, as NfcResolveName tells. *inAsked (when given) tells whether the
 * folder held is the one the name's own folder part leads to (not a followed last link's). A
 * start folder held by an operation follows its links as judged; from anywhere else, no link is
 * followed while an NfcNoLinksFollowed lives. startFolder, when given, is the folder startFd
 * holds, its naming text just confirmed: a name right in that folder is held there under it, not
 * looked up again. */
bool ResolveFrom(int startFd, unsigned long long resolve, std::string relative, bool followLast,
                 NfcResolvedName *resolved, bool fromHeld = false, bool *inAsked = nullptr,
                 NfcFollowedLink *followed = nullptr,
                 const ConfirmedFolder *startFolder = nullptr) {
  if (nfcNoLinksFollowed && !fromHeld) {
    resolve |= RESOLVE_NO_SYMLINKS;
  }
  if (inAsked != nullptr) {
    *inAsked = false;
  }
  while (!relative.empty() && relative.back() == '/') {
    relative.pop_back();
  }
  if (!MayWaitHere(startFd, relative, resolve)) {
    return false;
  }
  if (nfcResolveJudgedHook != nullptr) {
    nfcResolveJudgedHook(relative.c_str());
  }
  size_t slash = relative.find_last_of('/');
  std::string parent = slash == std::string::npos ? "" : relative.substr(0, slash);
  std::string base = slash == std::string::npos ? relative : relative.substr(slash + 1);
  if (base.empty() || base == "." || base == "..") {
    // A name that ends in a directory step is the directory it reaches.
    int fd = OpenBeneath(startFd, relative, O_PATH | O_DIRECTORY, resolve);
    return fd >= 0 && HeldMayWaitHere(fd, relative) && HoldObject(fd, resolved);
  }
  // A name right in the start folder lies in that very directory (in the same mount).
  const ConfirmedFolder *confirmed = parent.empty() ? startFolder : nullptr;
  int dirFd = confirmed != nullptr ? fcntl(startFd, F_DUPFD_CLOEXEC, 0)
                                   : OpenBeneath(startFd, parent, O_PATH | O_DIRECTORY, resolve);
  if (dirFd < 0 || !HeldMayWaitHere(dirFd, relative)) {
    return false;
  }
  struct stat info;
  if (followLast && fstatat(dirFd, base.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(info.st_mode)) {
    // The link is followed by the kernel, the whole name again from where it started; a
    // dangling one is refused.
    struct stat folder;
    bool folderKnown = fstat(dirFd, &folder) == 0;
    close(dirFd);
    int fd = OpenBeneath(startFd, relative, O_PATH, resolve);
    int error = errno;
    if (fd < 0) {
      errno = error == ENOENT ? EACCES : error;
      return false;
    }
    if (!HeldMayWaitHere(fd, relative)) {
      return false;
    }
    struct stat target;
    if (followed != nullptr && folderKnown && fstat(fd, &target) == 0) {
      *followed = NfcFollowedLink{folder.st_dev, folder.st_ino, base, target.st_dev, target.st_ino};
    }
    return HoldObject(fd, resolved);
  }
  if (inAsked != nullptr) {
    *inAsked = true;
  }
  return Hold(dirFd, base, resolved, confirmed);
}

/* A name resolved from a folder held by its text: absolute links and ".." lead where they lead
 * on the host (whose root the server resolves in), /proc's descriptor links are never followed. */
constexpr unsigned long long kResolveHeld = RESOLVE_NO_MAGICLINKS;

/* The operation's held folders on this thread (NfcHeldFolders), the innermost. */
thread_local NfcHeldFolders *nfcHeldFolders = nullptr;

/* The absolute text with its repeated slashes and "." steps taken out, so that a text names a
 * held folder whichever way it was written (".." steps are kept: the kernel resolves them). */
std::string Tidy(const std::string &local) {
  std::string tidy;
  for (size_t at = 0; at < local.size();) {
    size_t end = local.find('/', at);
    end = end == std::string::npos ? local.size() : end;
    std::string part = local.substr(at, end - at);
    if (!part.empty() && part != ".") {
      tidy += "/" + part;
    }
    at = end + 1;
  }
  return tidy.empty() ? "/" : tidy;
}

/* Whether local (tidy) is the folder text or lies beneath it. */
bool Beneath(const std::string &local, const std::string &folder) {
  return folder == "/" || local == folder ||
         (local.size() > folder.size() && local.compare(0, folder.size(), folder) == 0 &&
          local[folder.size()] == '/');
}

/* The text of the folder the resolved name was found in. */
std::string FolderText(const NfcResolvedName &name) {
  std::string folder = name.path.substr(0, name.path.size() - name.base.size());
  while (folder.size() > 1 && folder.back() == '/') {
    folder.pop_back();
  }
  return folder;
}

}  // namespace

NfcHeldFolders::NfcHeldFolders(NfcAllowances allowances)
    : previous_(nfcHeldFolders), allowances_(allowances) {
  nfcHeldFolders = this;
}

NfcHeldFolders::~NfcHeldFolders() {
  nfcHeldFolders = previous_;
  for (const Folder &folder : folders_) {
    if (folder.owned) {
      close(folder.fd);
    }
  }
}

bool NfcHeldFolders::Hold(const NfcResolvedName &name) {
  if (name.missing || name.dirFd < 0) {
    return true;
  }
  std::string text = FolderText(name);
  return Remember(text, name.dirFd, text);
}

bool NfcHeldFolders::Remember(const std::string &text, int dirFd, const std::string &named,
                              bool lend, bool *added) {
  if (added != nullptr) {
    *added = false;
  }
  for (const Folder &folder : folders_) {
    if (folder.text == text) {
      return true;
    }
  }
  struct statx identity;
  if (statx(dirFd, "", AT_EMPTY_PATH, STATX_INO | STATX_MNT_ID, &identity) != 0) {
    return false;
  }
  if ((identity.stx_mask & STATX_MNT_ID) == 0) {
    errno = ENOSYS;
    return false;
  }
  int fd = lend ? dirFd : fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  folders_.push_back(Folder{text, named, fd, !lend, identity.stx_mnt_id,
                            makedev(identity.stx_dev_major, identity.stx_dev_minor),
                            identity.stx_ino});
  if (added != nullptr) {
    *added = true;
  }
  return true;
}

namespace {

/* Whether fd holds the directory mount, device and inode tell, as reached in that mount: names
 * are then looked up alike from it, ".." included. */
bool IsDirectory(int fd, uint64_t mount, uint64_t device, uint64_t inode) {
  struct statx held;
  return statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_MNT_ID, &held) == 0 &&
         (held.stx_mask & STATX_MNT_ID) != 0 && held.stx_mnt_id == mount &&
         makedev(held.stx_dev_major, held.stx_dev_minor) == device && held.stx_ino == inode;
}

}  // namespace

bool NfcHeldFolders::Share(NfcResolvedName *name) {
  if (name->missing || name->dirFd < 0 || name->lent) {
    return false;
  }
  std::string text = FolderText(*name);
  for (const Folder &folder : folders_) {
    if (folder.text == text) {
      if (!IsDirectory(name->dirFd, folder.mount, folder.device, folder.inode)) {
        return false;
      }
      close(name->dirFd);
      name->dirFd = folder.fd;
      name->lent = true;
      return true;
    }
  }
  return false;
}

NfcKeptFolders *NfcHeldFolders::Keep() const {
  NfcKeptFolders *kept = new NfcKeptFolders;
  for (const Folder &folder : folders_) {
    int fd = fcntl(folder.fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      NfcFreeKeptFolders(kept);
      return nullptr;
    }
    kept->folders.push_back(NfcKeptFolders::Folder{folder.text, folder.named, fd});
  }
  kept->links = links_;
  kept->allowed = allowed_;
  return kept;
}

bool NfcHeldFolders::Adopt(const NfcKeptFolders &kept) {
  for (const NfcKeptFolders::Folder &folder : kept.folders) {
    if (!Remember(folder.text, folder.fd, folder.named)) {
      return false;
    }
  }
  for (const NfcFollowedLink &link : kept.links) {
    if (!LeadsAsFirst(link)) {
      return false;
    }
  }
  for (const NfcAllowedFile &file : kept.allowed) {
    NoteAllowed(file.dev, file.ino, file.change);
  }
  return true;
}

void NfcHeldFolders::NoteAllowed(dev_t dev, ino_t ino, bool change) {
  for (NfcAllowedFile &file : allowed_) {
    if (file.dev == dev && file.ino == ino) {
      file.change = file.change || change;
      return;
    }
  }
  allowed_.push_back(NfcAllowedFile{dev, ino, change});
}

bool NfcHeldFolders::WasAllowed(dev_t dev, ino_t ino, bool change) const {
  return std::any_of(allowed_.begin(), allowed_.end(), [&](const NfcAllowedFile &file) {
    return file.dev == dev && file.ino == ino && (file.change || !change);
  });
}

bool NfcHeldFolders::LeadsAsFirst(const NfcFollowedLink &link) {
  for (const NfcFollowedLink &first : links_) {
    if (first.folderDev == link.folderDev && first.folderIno == link.folderIno &&
        first.base == link.base) {
      return first.dev == link.dev && first.ino == link.ino;
    }
  }
  links_.push_back(link);
  return true;
}

void NfcHeldFolders::Release(size_t count) {
  while (folders_.size() > count) {
    if (folders_.back().owned) {
      close(folders_.back().fd);
    }
    folders_.pop_back();
  }
}

void NfcHeldFolders::ForgetExpected() {
  expected_.clear();
}

NfcKeptFolders *NfcKeepHeldFolders() {
  return nfcHeldFolders != nullptr ? nfcHeldFolders->Keep() : nullptr;
}

void NfcFreeKeptFolders(NfcKeptFolders *kept) {
  if (kept == nullptr) {
    return;
  }
  for (const NfcKeptFolders::Folder &folder : kept->folders) {
    close(folder.fd);
  }
  delete kept;
}

void NfcHeldFolders::Expect(const NfcResolvedName &name, const struct stat &info) {
  struct stat folder;
  if (name.dirFd >= 0 && fstat(name.dirFd, &folder) == 0) {
    expected_.push_back(
        Expected{folder.st_dev, folder.st_ino, name.base, info.st_dev, info.st_ino});
  }
}

bool NfcHeldFolders::StillAt(const Folder &folder) {
  // The name is a text the kernel gave for the folder (whole, with no "." or ".." step): reached
  // again as the same directory in the same mount, it is the kernel's text for the folder still.
  // Moved, exchanged, deleted, its mount detached or covered by another, it reaches another or
  // nothing.
  int again =
      folder.named.empty() || folder.named[0] != '/'
          ? -1
          : nfcResolveOpenAt2(AT_FDCWD, folder.named.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC,
                              RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
  if (again < 0) {
    if (errno != EMFILE && errno != ENFILE) {
      errno = EACCES;
    }
    return false;
  }
  bool same = IsDirectory(again, folder.mount, folder.device, folder.inode);
  close(again);
  if (same && folder.text != folder.named) {
    // Held under the text a name reached it by (through a link, or through a folder exchanged
    // with it at that moment): that text must still lead there as the kernel resolves it now. A
    // text that leads elsewhere since is refused, never taken where it once led: a later name of
    // the operation given by that text would otherwise act in a folder it does not name.
    int asked = OpenBeneath(RootFd(), folder.text.substr(1), O_PATH | O_DIRECTORY);
    if (asked < 0 && (errno == EMFILE || errno == ENFILE)) {
      return false;
    }
    same = asked >= 0 && IsDirectory(asked, folder.mount, folder.device, folder.inode);
    if (asked >= 0) {
      close(asked);
    }
  }
  errno = EACCES;
  return same;
}

bool NfcHeldFolders::Resolve(const std::string &local, bool followLast, NfcResolvedName *resolved) {
  std::string tidy = Tidy(local);
  const Folder *from = nullptr;
  for (const Folder &folder : folders_) {
    if (Beneath(tidy, folder.text) && (from == nullptr || folder.text.size() > from->text.size())) {
      from = &folder;
    }
  }
  bool found;
  bool inAsked = false;
  NfcFollowedLink followed;
  if (from == nullptr) {
    found = ResolveFrom(RootFd(), kResolve, tidy.substr(1), followLast, resolved, false, &inAsked,
                        &followed);
  } else if (!StillAt(*from)) {
    if (errno == EMFILE || errno == ENFILE) {
      // Not looked at for want of a descriptor: refused as such, not as a folder changed.
      return false;
    }
    // The folder judged is no longer the one at its name: nothing is done in either.
    NfcError("%s: %s changed since it was judged\n", __func__, from->text.c_str());
    errno = EACCES;
    return false;
  } else {
    std::string rest = tidy.substr(from->text == "/" ? 1 : from->text.size());
    size_t start = rest.find_first_not_of('/');
    ConfirmedFolder startFolder{from->named, static_cast<dev_t>(from->device),
                                static_cast<ino_t>(from->inode)};
    found =
        ResolveFrom(from->fd, kResolveHeld, start == std::string::npos ? "" : rest.substr(start),
                    followLast, resolved, true, &inAsked, &followed, &startFolder);
  }
  if (!found) {
    return false;
  }
  if (!followed.base.empty() && !LeadsAsFirst(followed)) {
    // A link pointed elsewhere since the operation first followed it: where it led then was
    // judged, what it leads to now was not.
    NfcError("%s: the link %s leads elsewhere than where it was judged\n", __func__, tidy.c_str());
    *resolved = NfcResolvedName();
    errno = EACCES;
    return false;
  }
  struct stat folder;
  struct stat now;
  for (const Expected &expected : expected_) {
    if (expected.base == resolved->base && fstat(resolved->dirFd, &folder) == 0 &&
        folder.st_dev == expected.folderDev && folder.st_ino == expected.folderIno &&
        fstatat(resolved->dirFd, resolved->base.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        (now.st_dev != expected.dev || now.st_ino != expected.ino)) {
      // Another file than the one listed stands at the name: refused, never acted on.
      NfcError("%s: %s is not the file listed\n", __func__, resolved->path.c_str());
      *resolved = NfcResolvedName();
      errno = EACCES;
      return false;
    }
  }
  // The folder reached is held from now on: every later step in it acts there. It is held under
  // the text the name reached it by too (a folder link, a linked path of the tree): that text
  // leads there from now on, wherever its links are pointed since, while the folder itself stays
  // at its own name.
  // Both texts of a folder first met now share one descriptor.
  std::string reached = FolderText(*resolved);
  size_t slash = tidy.find_last_of('/');
  std::string asked = slash == 0 ? "/" : tidy.substr(0, slash);
  bool added = false;
  if (!Remember(reached, resolved->dirFd, reached, false, &added) ||
      (inAsked && asked != reached && asked.find("/..") == std::string::npos &&
       !Remember(asked, added ? folders_.back().fd : resolved->dirFd, reached, added))) {
    *resolved = NfcResolvedName();
    errno = EMFILE;
    return false;
  }
  return true;
}

bool NfcHeldFolders::AmongFirst(size_t count, int dirFd) const {
  struct stat reached;
  if (fstat(dirFd, &reached) != 0) {
    return false;
  }
  for (size_t i = 0; i < count && i < folders_.size(); i++) {
    struct stat folder;
    if (fstat(folders_[i].fd, &folder) == 0 && folder.st_dev == reached.st_dev &&
        folder.st_ino == reached.st_ino) {
      return true;
    }
  }
  return false;
}

bool NfcHeldFolders::StillAmongFirst(size_t count, int dirFd) const {
  struct stat reached;
  if (fstat(dirFd, &reached) != 0) {
    return false;
  }
  for (size_t i = 0; i < count && i < folders_.size(); i++) {
    struct stat folder;
    if (fstat(folders_[i].fd, &folder) == 0 && folder.st_dev == reached.st_dev &&
        folder.st_ino == reached.st_ino && StillAt(folders_[i])) {
      return true;
    }
  }
  return false;
}

namespace {
/* The innermost NfcJudgedWork on this thread. */
thread_local NfcJudgedWork *nfcJudgedWork = nullptr;
}  // namespace

NfcJudgedWork::NfcJudgedWork() : previous_(nfcJudgedWork), folders_(NfcHeldFolderCount()) {
  nfcJudgedWork = this;
}

NfcJudgedWork::~NfcJudgedWork() {
  nfcJudgedWork = previous_;
}

bool NfcJudgedWork::Allows(int dirFd, const char *base, uint32_t access) {
  NfcJudgedWork *work = nfcJudgedWork;
  if (work == nullptr || nfcHeldFolders == nullptr || dirFd < 0 || base == nullptr ||
      !NfcServeAbandoned() || !nfcHeldFolders->StillAmongFirst(work->folders_, dirFd)) {
    return false;
  }
  struct stat file;
  if (fstatat(dirFd, base, &file, AT_SYMLINK_NOFOLLOW) != 0) {
    // A new name: what the work makes there is its own.
    return errno == ENOENT;
  }
  // Anything but a read changes the file: only a yes to a change of it lets it be changed. The
  // work's own files (the put's, and what the thread made since) are known by their identity,
  // never by a time or an owner another file can share.
  bool change = (access & ~NFC_ACCESS_READ) != 0;
  return nfcHeldFolders->WasAllowed(file.st_dev, file.st_ino, change) ||
         std::find(work->admitted_.begin(), work->admitted_.end(),
                   std::make_pair(file.st_dev, file.st_ino)) != work->admitted_.end();
}

void NfcJudgedWork::Admit(dev_t dev, ino_t ino) {
  if (nfcJudgedWork != nullptr) {
    nfcJudgedWork->admitted_.emplace_back(dev, ino);
  }
}

NfcJudgedWork::Asked NfcJudgedWork::Asking(int dirFd, const char *base) {
  Asked asked;
  struct stat info;
  if (nfcHeldFolders != nullptr && nfcHeldFolders->NotesAllowed() && dirFd >= 0 &&
      base != nullptr && fstatat(dirFd, base, &info, AT_SYMLINK_NOFOLLOW) == 0) {
    asked.found = true;
    asked.dev = info.st_dev;
    asked.ino = info.st_ino;
  }
  return asked;
}

void NfcJudgedWork::NoteAllowed(int dirFd, const char *base, uint32_t access, const Asked &asked) {
  struct stat info;
  if (nfcHeldFolders != nullptr && asked.found &&
      fstatat(dirFd, base, &info, AT_SYMLINK_NOFOLLOW) == 0 && info.st_dev == asked.dev &&
      info.st_ino == asked.ino) {
    nfcHeldFolders->NoteAllowed(asked.dev, asked.ino, NfcAccessChanges(access));
  }
}

bool NfcHoldingFolders() {
  return nfcHeldFolders != nullptr;
}

size_t NfcHeldFolderCount() {
  return nfcHeldFolders != nullptr ? nfcHeldFolders->Count() : 0;
}

bool NfcHeldAmongFirst(size_t count, int dirFd) {
  return nfcHeldFolders != nullptr && nfcHeldFolders->AmongFirst(count, dirFd);
}

bool NfcNamingText(int dirFd, std::string *text) {
  return NamingText(dirFd, text);
}

NfcDescriptorReserve::NfcDescriptorReserve(size_t count) {
  // Copies of the root held for the life of the process: numbers only, nothing is looked up.
  while (fds_.size() < count) {
    int fd = fcntl(RootFd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      break;
    }
    fds_.push_back(fd);
  }
}

NfcDescriptorReserve::~NfcDescriptorReserve() {
  Free();
}

void NfcDescriptorReserve::Free() {
  for (int fd : fds_) {
    close(fd);
  }
  fds_.clear();
}

bool NfcDescriptorsFree(size_t count) {
  NfcDescriptorReserve probe(count);
  return probe.Held() == count;
}

NfcNoLinksFollowed::NfcNoLinksFollowed() : before_(std::exchange(nfcNoLinksFollowed, true)) {}

NfcNoLinksFollowed::~NfcNoLinksFollowed() {
  nfcNoLinksFollowed = before_;
}

bool NfcResolveName(const std::string &local, bool followLast, NfcResolvedName *resolved) {
  if (local.empty() || local[0] != '/' || RootFd() < 0) {
    errno = EACCES;
    return false;
  }
  if (nfcHeldFolders != nullptr) {
    return nfcHeldFolders->Resolve(local, followLast, resolved);
  }
  size_t start = local.find_first_not_of('/');
  return ResolveFrom(RootFd(), kResolve, start == std::string::npos ? "" : local.substr(start),
                     followLast, resolved);
}

bool NfcResolveMissing(const std::string &local, NfcResolvedName *resolved) {
  if (local.empty() || local[0] != '/' || RootFd() < 0) {
    errno = EACCES;
    return false;
  }
  size_t start = local.find_first_not_of('/');
  if (!MayWaitHere(RootFd(), start == std::string::npos ? "" : local.substr(start), kResolve)) {
    return false;
  }
  std::vector<std::string> parts;
  for (size_t at = 0; at < local.size();) {
    size_t end = local.find('/', at);
    end = end == std::string::npos ? local.size() : end;
    if (end > at) {
      parts.push_back(local.substr(at, end - at));
    }
    at = end + 1;
  }
  // The deepest directory that exists is resolved; what follows it must be plain names.
  size_t existing = parts.size();
  int fd = -1;
  for (;;) {
    std::string prefix;
    for (size_t i = 0; i < existing; i++) {
      prefix += (i == 0 ? "" : "/") + parts[i];
    }
    fd = OpenBeneath(RootFd(), prefix, O_PATH | O_DIRECTORY);
    if (fd >= 0 || errno != ENOENT || existing == 0) {
      break;
    }
    existing--;
  }
  if (fd < 0) {
    return false;
  }
  std::string missing;
  for (size_t i = existing; i < parts.size(); i++) {
    if (parts[i] == "." || parts[i] == "..") {
      close(fd);
      errno = EACCES;
      return false;
    }
    missing += (i == existing ? "" : "/") + parts[i];
  }
  if (missing.empty()) {
    // All there: named as any resolved name is.
    return HoldObject(fd, resolved);
  }
  if (!Hold(fd, missing, resolved)) {
    return false;
  }
  if (NfcLiesInPutJournalText(resolved->path)) {
    // Folders made down to a name within the journal's name: no peer's to fill either.
    *resolved = NfcResolvedName();
    errno = EACCES;
    return false;
  }
  resolved->missing = true;
  return true;
}

std::vector<NfcStuckMount> NfcTellStuckMounts(pid_t thread, uint64_t closingMount) {
  StuckWaits told;
  TellWait(thread, closingMount, &told);
  std::vector<NfcStuckMount> mounts;
  for (size_t i = 0; i < told.devices.size(); i++) {
    mounts.push_back({told.devices[i], told.owners[i]});
  }
  return mounts;
}
