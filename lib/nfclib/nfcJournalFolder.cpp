/*
 * The folder of the server's own journal of disk puts: where it is, how it is judged, and how it
 * is kept from the peers of a served tree that holds it.
 *
 * What finishes a put that a server's end left unfinished believes only that journal, so it lies
 * in a folder that no user but the server's (and root) can change: the setting
 * "nfc.server.putJournalFolder", else root's /var/lib/ostrel/nfcput, else, for another user,
 * ~/.local/state/ostrel/nfcput where her home is a folder of hers, and /var/tmp/ostrel-nfcput-<uid>
 * where she has none (a service account whose home is /nonexistent, or a folder of root's). It is
 * walked from the root one folder at a time with no link followed and made 0700 where missing. A
 * folder on the way may be written by its owner (root or the server's user), by its group only
 * where that group is the server's user's alone (as the private group a umask 002 system gives each
 * user: the group database lists no other member and no other user has it as primary group, and no
 * process of another user holds it now, as one started before he left the group does), and
 * by every user only where it is root's and sticky (as /tmp). The folder is held from then on, and
 * judged again at each use, up from the held folder itself by "..": a member added to a group
 * since, a mode widened since, and no put is journalled there until it is the server's user's alone
 * again. No peer may rename or remove it or a folder above it, nor put anything in it or at its
 * name.
 */
#include <dirent.h>
#include <endian.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "config.h"
#include "nfcLibInt.h"

namespace {

/* The most folders a journal folder is judged below (a bound on a tree that never ends). */
constexpr int kMostDepth = 4096;

/* A buffer for the user and group databases' answers, grown while they ask for more. */
template <typename Ask>
int AskDatabase(std::vector<char> *buffer, Ask ask) {
  buffer->resize(4096);
  int error;
  while ((error = ask(buffer->data(), buffer->size())) == ERANGE && buffer->size() < (1u << 24)) {
    buffer->resize(buffer->size() * 2);
  }
  return error;
}

/* The server's user's home where it is a folder of hers; empty where she has none. */
std::string OwnHome() {
  struct passwd entry;
  struct passwd *found = nullptr;
  std::vector<char> buffer;
  if (AskDatabase(&buffer,
                  [&](char *at, size_t size) {
                    return getpwuid_r(geteuid(), &entry, at, size, &found);
                  }) != 0 ||
      found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
    return std::string();
  }
  struct stat home;
  if (stat(found->pw_dir, &home) != 0 || !S_ISDIR(home.st_mode) || home.st_uid != geteuid()) {
    return std::string();
  }
  return found->pw_dir;
}

std::string DefaultJournalFolder() {
  if (geteuid() == 0) {
    return "/var/lib/ostrel/nfcput";
  }
  std::string home = OwnHome();
  if (!home.empty()) {
    return (home == "/" ? std::string() : home) + "/.local/state/ostrel/nfcput";
  }
  // No home of her own: a folder of hers alone in the machine's lasting temporary folder (root's
  // and sticky: no other user renames or removes it), made at the first use.
  return "/var/tmp/ostrel-nfcput-" + std::to_string(geteuid());
}

/* The names of a text's folders in order, empty ones left out ("." and ".." kept). */
std::vector<std::string> TextNames(const std::string &text) {
  std::vector<std::string> names;
  for (size_t at = 0; at <= text.size();) {
    size_t slash = text.find('/', at);
    size_t end = slash == std::string::npos ? text.size() : slash;
    if (end > at) {
      names.push_back(text.substr(at, end - at));
    }
    at = end + 1;
  }
  return names;
}

/* An absolute text with each link on its way that lies in a folder only root can change (root's,
 * writable by no one else, as /home made a link to /var/home on some systems, or a home a link of
 * root's) replaced by what it names, so that the text the journal is walked, judged and known by
 * is the one the kernel names its folders by. Any other link stays in the text, for the walk to
 * refuse: one in a folder of the server's user's (a peer of a served home could point it elsewhere
 * for a later server) or in a sticky folder (another user's). */
std::string FollowRootsLinks(const std::string &text) {
  if (text.empty() || text[0] != '/') {
    return text;
  }
  std::vector<std::string> left = TextNames(text);
  std::reverse(left.begin(), left.end());  // the next name last
  std::vector<std::string> done;
  int fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  // Each folder of done reached again from the root with no link followed.
  auto reopen = [&] {
    if (fd >= 0) {
      close(fd);
    }
    fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (size_t i = 0; fd >= 0 && i < done.size(); i++) {
      int next = openat(fd, done[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      close(fd);
      fd = next;
    }
  };
  for (int links = 0; fd >= 0 && !left.empty();) {
    std::string name = left.back();
    left.pop_back();
    if (name == ".") {
      continue;
    }
    if (name == "..") {
      if (!done.empty()) {
        done.pop_back();
      }
      reopen();
      continue;
    }
    struct stat folder;
    struct stat info;
    if (fstat(fd, &folder) != 0 || fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      left.push_back(name);
      break;
    }
    if (S_ISLNK(info.st_mode) && folder.st_uid == 0 && (folder.st_mode & 022) == 0 &&
        links++ < 40) {
      char target[4096];
      ssize_t size = readlinkat(fd, name.c_str(), target, sizeof target - 1);
      if (size > 0) {
        std::vector<std::string> named = TextNames(std::string(target, static_cast<size_t>(size)));
        left.insert(left.end(), named.rbegin(), named.rend());
        if (target[0] == '/') {
          done.clear();
          reopen();
        }
        continue;
      }
    }
    if (!S_ISDIR(info.st_mode)) {
      left.push_back(name);
      break;
    }
    int next = openat(fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(fd);
    fd = next;
    done.push_back(name);
  }
  if (fd >= 0) {
    close(fd);
  }
  std::string followed;
  for (const std::string &name : done) {
    followed += "/" + name;
  }
  for (auto name = left.rbegin(); name != left.rend(); ++name) {
    followed += "/" + *name;
  }
  return followed.empty() ? std::string("/") : followed;
}

/* The journal folder's text: the library's setting, else the "nfc.server.putJournalFolder"
 * setting, else the default, with the links of root's on its way followed. */
const char *JournalFolderText() {
  if (gNfcPutJournalFolder != nullptr && gNfcPutJournalFolder[0] != '\0') {
    return gNfcPutJournalFolder;
  }
  static const std::string &configured = *new std::string([] {
    char *set = Config_GetString(nullptr, "nfc.server.putJournalFolder");
    std::string text = set != nullptr ? set : "";
    free(set);
    return FollowRootsLinks(text.empty() ? DefaultJournalFolder() : text);
  }());
  return configured.c_str();
}

/* The folders of an absolute text from the root, "." and empty ones left out; false for a text
 * that is not whole from the root or climbs by "..". */
bool SplitText(const std::string &text, std::vector<std::string> *parts) {
  parts->clear();
  if (text.empty() || text[0] != '/') {
    return false;
  }
  for (size_t at = 1; at < text.size();) {
    size_t slash = text.find('/', at);
    std::string part = text.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    at = slash == std::string::npos ? text.size() : slash + 1;
    if (part == "..") {
      return false;
    }
    if (!part.empty() && part != ".") {
      parts->push_back(part);
    }
  }
  return true;
}

/* The journal folder's text as the kernel names folders ("/a/b"); empty where it is no whole
 * text. */
std::string JournalText() {
  std::vector<std::string> parts;
  if (!SplitText(JournalFolderText(), &parts) || parts.empty()) {
    return std::string();
  }
  std::string text;
  for (const std::string &part : parts) {
    text += "/" + part;
  }
  return text;
}

/* The text a held descriptor shows, for a message only. */
std::string ShownText(int fd) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char text[4096];
  ssize_t size = readlink(link, text, sizeof text - 1);
  return size > 0 ? std::string(text, static_cast<size_t>(size)) : std::string("?");
}

/* The name of user uid, or its number where the user database does not know it. */
std::string UserText(uid_t uid) {
  struct passwd entry;
  struct passwd *found = nullptr;
  std::vector<char> buffer;
  if (AskDatabase(
          &buffer,
          [&](char *at, size_t size) { return getpwuid_r(uid, &entry, at, size, &found); }) == 0 &&
      found != nullptr) {
    return std::string(found->pw_name) + " (uid " + std::to_string(uid) + ")";
  }
  return "uid " + std::to_string(uid);
}

/* Whether a process of a user other than the server's and root holds group gid now, among its
 * groups or as its own: a user removed from a group keeps it in every process started while she
 * was a member, whatever the group database says since. why: which process. Processes this one
 * cannot see (a /proc mounted to hide them) cannot be told. */
bool GroupHeldByAnotherProcess(gid_t gid, std::string *why) {
  uid_t self = geteuid();
  int procFd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR *proc = procFd >= 0 ? fdopendir(procFd) : nullptr;
  if (proc == nullptr) {
    if (procFd >= 0) {
      close(procFd);
    }
    return false;
  }
  bool held = false;
  while (!held) {
    struct dirent *entry = readdir(proc);
    if (entry == nullptr) {
      break;
    }
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') {
      continue;
    }
    // Credentials are each thread's own (a thread may drop a group its process's first thread
    // keeps, or keep one it dropped): every thread of the process is read.
    int tasksFd = openat(procFd, (std::string(entry->d_name) + "/task").c_str(),
                         O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *tasks = tasksFd >= 0 ? fdopendir(tasksFd) : nullptr;
    if (tasks == nullptr) {
      if (tasksFd >= 0) {
        close(tasksFd);
      }
      continue;
    }
    for (struct dirent *task; !held && (task = readdir(tasks)) != nullptr;) {
      if (task->d_name[0] < '1' || task->d_name[0] > '9') {
        continue;
      }
      std::string status;
      int fd =
          openat(tasksFd, (std::string(task->d_name) + "/status").c_str(), O_RDONLY | O_CLOEXEC);
      char buffer[4096];
      for (ssize_t got; fd >= 0 && (got = read(fd, buffer, sizeof buffer)) > 0;) {
        status.append(buffer, static_cast<size_t>(got));
      }
      if (fd >= 0) {
        close(fd);
      }
      std::istringstream lines(status);
      std::vector<unsigned long> uids;
      bool hasGroup = false;
      for (std::string line; std::getline(lines, line);) {
        bool isUid = line.rfind("Uid:", 0) == 0;
        if (!isUid && line.rfind("Gid:", 0) != 0 && line.rfind("Groups:", 0) != 0) {
          continue;
        }
        std::istringstream words(line.substr(line.find(':') + 1));
        for (unsigned long id; words >> id;) {
          if (isUid) {
            uids.push_back(id);
          } else if (id == gid) {
            hasGroup = true;
          }
        }
      }
      for (unsigned long uid : uids) {
        if (hasGroup && uid != self && uid != 0) {
          *why = "which a process of another user holds (" + UserText(static_cast<uid_t>(uid)) +
                 ", pid " + entry->d_name + ")";
          held = true;
          break;
        }
      }
    }
    closedir(tasks);
  }
  closedir(proc);
  return held;
}

/* Whether group gid is the server's user's alone, as the user and group databases tell it now:
 * known there, listing no member but her, and the primary group of no other user; and as the
 * processes tell it now: held by no process of another user (GroupHeldByAnotherProcess). Asked
 * anew at each call: a member added while the server runs is seen at the next use. why: what
 * refuses it. */
bool GroupOfUserAlone(gid_t gid, std::string *why) {
  if (GroupHeldByAnotherProcess(gid, why)) {
    return false;
  }
  uid_t self = geteuid();
  struct group entry;
  struct group *found = nullptr;
  std::vector<char> buffer;
  if (AskDatabase(
          &buffer,
          [&](char *at, size_t size) { return getgrgid_r(gid, &entry, at, size, &found); }) != 0 ||
      found == nullptr) {
    *why = "which the group database does not know";
    return false;
  }
  std::vector<char> userBuffer;
  for (char **member = found->gr_mem; member != nullptr && *member != nullptr; member++) {
    struct passwd user;
    struct passwd *who = nullptr;
    if (AskDatabase(&userBuffer,
                    [&](char *at, size_t size) {
                      return getpwnam_r(*member, &user, at, size, &who);
                    }) != 0 ||
        who == nullptr || who->pw_uid != self) {
      *why = std::string("which has another member (") + *member + ")";
      return false;
    }
  }
  // The user database is gone through whole, one pass at a time in the process.
  static std::mutex &pass = *new std::mutex;
  std::lock_guard<std::mutex> guard(pass);
  setpwent();
  bool alone = true;
  userBuffer.resize(4096);
  for (;;) {
    struct passwd user;
    struct passwd *next = nullptr;
    int error = getpwent_r(&user, userBuffer.data(), userBuffer.size(), &next);
    if (error == ERANGE && userBuffer.size() < (1u << 24)) {
      userBuffer.resize(userBuffer.size() * 2);
      continue;
    }
    if (error == ENOENT || (error == 0 && next == nullptr)) {
      break;
    }
    if (error != 0) {
      *why = "whose users cannot all be read";
      alone = false;
      break;
    }
    if (next->pw_gid == gid && next->pw_uid != self) {
      *why = std::string("which is the primary group of another user (") + next->pw_name + ")";
      alone = false;
      break;
    }
  }
  endpwent();
  return alone;
}

/* Whether the file held at fd (any descriptor, O_PATH too) has an access list that lets a user
 * other than the server's, or a group it names, write it (the mask aside: the caller looks only
 * where the group's bits, which show the mask, let its group write); true too where that cannot
 * be told. */
bool NamesMoreInItsAccessList(int fd) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  std::vector<char> list(4096);
  ssize_t size = getxattr(link, "system.posix_acl_access", list.data(), list.size());
  if (size < 0) {
    return errno != ENODATA && errno != EOPNOTSUPP;
  }
  // A header of 4 bytes (the version), then entries of 8: tag, permissions (16 bits each), id.
  constexpr uint16_t kNamedUser = 0x02;
  constexpr uint16_t kNamedGroup = 0x08;
  constexpr uint16_t kWrite = 0x02;
  for (ssize_t at = 4; at + 8 <= size; at += 8) {
    uint16_t tag;
    uint16_t permissions;
    uint32_t id;
    memcpy(&tag, &list[at], sizeof tag);
    memcpy(&permissions, &list[at + 2], sizeof permissions);
    memcpy(&id, &list[at + 4], sizeof id);
    tag = le16toh(tag);
    permissions = le16toh(permissions);
    id = le32toh(id);
    if ((permissions & kWrite) != 0 &&
        ((tag == kNamedUser && id != geteuid()) || tag == kNamedGroup)) {
      return true;
    }
  }
  return false;
}

/* Whether a folder on the way to the journal folder (held at fd, its fstat in info) is one no
 * user but the server's and root can change: owned by root or the server's user, writable by its
 * group only where that group is the server's user's alone and its access list names no one
 * else, and by others not at all; or root's with its
 * sticky bit (where no one may rename or remove another's entry, as in /tmp). why: what refuses
 * it. */
bool OnlyOwnersChange(int fd, const struct stat &info, std::string *why) {
  if (info.st_uid != 0 && info.st_uid != geteuid()) {
    *why = "is another user's (uid " + std::to_string(info.st_uid) + ")";
    return false;
  }
  if (info.st_uid == 0 && (info.st_mode & S_ISVTX) != 0) {
    return true;
  }
  if ((info.st_mode & S_IWOTH) != 0) {
    *why = "can be written by every user";
    return false;
  }
  std::string group;
  if ((info.st_mode & S_IWGRP) != 0 && NamesMoreInItsAccessList(fd)) {
    // The group's bits then show what the list may give any user or group it names.
    *why = "has an access list that lets another user or a group write it";
    return false;
  }
  if ((info.st_mode & S_IWGRP) != 0 && !GroupOfUserAlone(info.st_gid, &group)) {
    *why = "can be written by its group (gid " + std::to_string(info.st_gid) + "), " + group;
    return false;
  }
  return true;
}

/* Whether the journal folder itself (its fstat in info) is the server's user's alone. */
bool JournalFolderFits(const struct stat &info, std::string *why) {
  if (info.st_uid != geteuid() || (info.st_mode & 077) != 0) {
    char mode[16];
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    *why = "is not the server's user's alone (uid " + std::to_string(info.st_uid) + ", mode " +
           mode + "; it must be hers, 0700)";
    return false;
  }
  return true;
}

/* The journal folder walked from the root one folder at a time with no link followed, made with
 * its missing parents when make; -1 where it cannot be had, with why (empty where it is only
 * missing and not to be made). */
int WalkJournalFolder(const std::string &folder, bool make, std::string *why) {
  why->clear();
  std::vector<std::string> parts;
  if (!SplitText(folder, &parts) || parts.empty()) {
    *why = "'" + folder + "' is no whole path from the root";
    return -1;
  }
  int fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat info;
  std::string text;
  std::string judged;
  if (fd < 0 || fstat(fd, &info) != 0 || !OnlyOwnersChange(fd, info, &judged)) {
    *why = "'/' " + (judged.empty() ? std::string(strerror(errno)) : judged);
    if (fd >= 0) {
      close(fd);
    }
    return -1;
  }
  for (size_t i = 0; i < parts.size(); i++) {
    const std::string &part = parts[i];
    bool last = i + 1 == parts.size();
    text += "/" + part;
    if (make && mkdirat(fd, part.c_str(), last ? 0700 : 0755) != 0 && errno != EEXIST) {
      *why = "'" + text + "' cannot be made: " + strerror(errno);
      close(fd);
      return -1;
    }
    int next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int error = errno;
    int above = fd;
    fd = next;
    if (fd < 0) {
      struct stat there;
      if (error == EACCES && fstatat(above, part.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
          there.st_uid != geteuid()) {
        // A folder another user made at the name first (any user can, in /var/tmp): say whose.
        *why = "'" + text + "' is a folder of another user's, " + UserText(there.st_uid) +
               ", which this server cannot open: root must remove it, or set "
               "\"nfc.server.putJournalFolder\" to a folder only this server's user can change";
      } else if (error != ENOENT || make) {
        *why = "'" + text + "' " +
               (error == ELOOP || error == ENOTDIR
                    ? std::string("is a link or no folder")
                    : std::string("cannot be opened: ") + strerror(error));
      }
      close(above);
      return -1;
    }
    close(above);
    judged.clear();
    if (last && fstat(fd, &info) == 0 && info.st_uid != geteuid()) {
      // One she can open as well (his plain mkdir, 0755): named with its owner all the same.
      *why = "'" + text + "' is a folder of another user's, " + UserText(info.st_uid) +
             ": root must remove it, or set \"nfc.server.putJournalFolder\" to a folder only this "
             "server's user can change";
      close(fd);
      return -1;
    }
    if (fstat(fd, &info) != 0 ||
        !(last ? JournalFolderFits(info, &judged) : OnlyOwnersChange(fd, info, &judged))) {
      *why = "'" + text + "' " + (judged.empty() ? std::string(strerror(errno)) : judged);
      close(fd);
      return -1;
    }
  }
  return fd;
}

/* Calls visit with the fstat of the held folder fd and of each folder above it up to the root,
 * reached from it by "..", as they are now (a folder renamed since is judged where it lies now);
 * stops at the first visit that returns false. False too where a folder above cannot be reached
 * (one removed since), with why. */
template <typename Visit>
bool EachFolderUp(int fd, std::string *why, Visit visit) {
  int at = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  struct stat info;
  if (at < 0 || fstat(at, &info) != 0) {
    *why = std::string("cannot be looked at: ") + strerror(errno);
    if (at >= 0) {
      close(at);
    }
    return false;
  }
  bool fine = visit(at, info, true);
  for (int depth = 0; fine && depth < kMostDepth; depth++) {
    int up = openat(at, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat above;
    if (up < 0 || fstat(up, &above) != 0) {
      *why = std::string("no longer lies in a folder: ") + strerror(errno);
      fine = false;
      if (up >= 0) {
        close(up);
      }
      break;
    }
    close(at);
    at = up;
    if (above.st_dev == info.st_dev && above.st_ino == info.st_ino) {
      break;  // the root: its ".." is itself
    }
    info = above;
    fine = visit(at, info, false);
  }
  close(at);
  return fine;
}

/* The held journal folder judged as it is now, with every folder above it. */
bool JudgeHeld(int fd, std::string *why) {
  return EachFolderUp(fd, why, [why](int at, const struct stat &info, bool journal) {
    std::string judged;
    if (journal ? JournalFolderFits(info, &judged) : OnlyOwnersChange(at, info, &judged)) {
      return true;
    }
    *why = "'" + ShownText(at) + "' " + judged;
    return false;
  });
}

/* The journal folder this process works with, held from the first time it is had to the end of
 * the process (for each text it is set to), or until it is removed: a rename of it or of a folder
 * above it, and a folder made at its name since, change nothing of where the journal is. */
std::mutex &journalFolderLock = *new std::mutex;
struct JournalFolderState {
  std::string text;
  std::string failedText; /* the text it could last not be had for */
  std::string why;        /* why it could last not be had, or used */
  std::string said;       /* the last reason told */
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
};
JournalFolderState &journalFolder = *new JournalFolderState;

/* Tells why the journal cannot be had, once for each reason in a row. Under journalFolderLock. */
void TellWhy(const std::string &folder, const std::string &why) {
  journalFolder.why = "the server's journal of puts '" + folder + "' cannot be had: " + why;
  if (journalFolder.said != journalFolder.why) {
    journalFolder.said = journalFolder.why;
    NfcError("%s: %s; no put is journalled there\n", "NfcFileDsk", journalFolder.why.c_str());
  }
}

}  // namespace

const char *gNfcPutJournalFolder = nullptr;

int NfcOpenPutJournalFolder(bool make) {
  std::string folder = JournalFolderText();
  // Walked and judged with no lock held: the user and group databases may be slow to answer,
  // while every name a peer sends asks whether it lies in the journal folder.
  int held = -1;
  {
    std::lock_guard<std::mutex> guard(journalFolderLock);
    if (journalFolder.fd >= 0 && journalFolder.text == folder) {
      held = fcntl(journalFolder.fd, F_DUPFD_CLOEXEC, 0);
    }
  }
  std::string why;
  struct stat info;
  if (held >= 0 && fstat(held, &info) == 0 && info.st_nlink > 0) {
    // Judged again at each use: a group's membership or a folder's mode may have changed.
    bool fits = JudgeHeld(held, &why);
    std::lock_guard<std::mutex> guard(journalFolderLock);
    if (!fits) {
      TellWhy(folder, why);
      close(held);
      return -1;
    }
    journalFolder.why.clear();
    journalFolder.said.clear();
    return held;
  }
  if (held >= 0) {
    close(held);  // removed (by its user: no peer may): walked anew
  }
  int fd = WalkJournalFolder(folder, make, &why);
  std::lock_guard<std::mutex> guard(journalFolderLock);
  if (fd < 0 || fstat(fd, &info) != 0) {
    if (fd >= 0) {
      close(fd);
    }
    if (!why.empty()) {
      TellWhy(folder, why);
    }
    return -1;
  }
  struct stat before;
  if (journalFolder.fd >= 0 && journalFolder.text == folder &&
      fstat(journalFolder.fd, &before) == 0 && before.st_nlink > 0) {
    close(fd);  // another thread's walk held it first
  } else {
    if (journalFolder.fd >= 0) {
      close(journalFolder.fd);
    }
    journalFolder.text = folder;
    journalFolder.fd = fd;
    journalFolder.dev = info.st_dev;
    journalFolder.ino = info.st_ino;
  }
  journalFolder.failedText.clear();
  journalFolder.why.clear();
  journalFolder.said.clear();
  return fcntl(journalFolder.fd, F_DUPFD_CLOEXEC, 0);
}

std::string NfcPutJournalRefusal() {
  std::lock_guard<std::mutex> guard(journalFolderLock);
  std::string why = journalFolder.why.empty()
                        ? std::string(
                              "its entry in the server's journal of puts could not be "
                              "written (is that file system full?)")
                        : journalFolder.why;
  return why +
         "; set nfc.server.putJournalFolder to a folder that no user but the server's can change, "
         "or make the folders on its way so";
}

void NfcReleasePutJournalFolder(void) {
  std::lock_guard<std::mutex> guard(journalFolderLock);
  if (journalFolder.fd >= 0) {
    close(journalFolder.fd);
  }
  journalFolder.fd = -1;
  journalFolder.text.clear();
  journalFolder.failedText.clear();
  journalFolder.why.clear();
  journalFolder.said.clear();
}

bool NfcIsPutJournalFolder(dev_t dev, ino_t ino) {
  const char *text = JournalFolderText();
  {
    std::lock_guard<std::mutex> guard(journalFolderLock);
    if (journalFolder.fd >= 0 && journalFolder.text == text) {
      return journalFolder.dev == dev && journalFolder.ino == ino;
    }
    if (journalFolder.failedText == text) {
      return false;  // said once already; no put is journalled there
    }
  }
  // Made now where missing, so that no peer can make it first, and held from then on.
  int held = NfcOpenPutJournalFolder(true);
  std::lock_guard<std::mutex> guard(journalFolderLock);
  if (held >= 0) {
    close(held);
  }
  if (journalFolder.fd < 0 || journalFolder.text != text) {
    journalFolder.failedText = text;
    return false;
  }
  return journalFolder.dev == dev && journalFolder.ino == ino;
}

bool NfcIsPutJournalText(const std::string &folder) {
  std::string journal = JournalText();
  return !journal.empty() && folder == journal;
}

bool NfcLiesInPutJournalText(const std::string &path) {
  std::string journal = JournalText();
  return !journal.empty() && path.size() > journal.size() + 1 &&
         path.compare(0, journal.size(), journal) == 0 && path[journal.size()] == '/';
}

bool NfcTouchesPutJournal(const std::string &path, const struct stat *object) {
  // The journal's own name and every name on its way: a folder a peer put there would stand for
  // the journal at a later server's first use.
  std::string journal = JournalText();
  if (!journal.empty() && !path.empty() &&
      (journal == path ||
       (journal.size() > path.size() && journal.compare(0, path.size(), path) == 0 &&
        (path == "/" || journal[path.size()] == '/')))) {
    return true;
  }
  if (object == nullptr || !S_ISDIR(object->st_mode)) {
    return false;
  }
  auto same = [object](const struct stat &info) {
    return info.st_dev == object->st_dev && info.st_ino == object->st_ino;
  };
  // The folder held and those above it, wherever they lie now.
  int held = -1;
  {
    std::lock_guard<std::mutex> guard(journalFolderLock);
    if (journalFolder.fd >= 0) {
      held = fcntl(journalFolder.fd, F_DUPFD_CLOEXEC, 0);
    }
  }
  bool touches = false;
  if (held >= 0) {
    std::string unused;
    EachFolderUp(held, &unused, [&](int, const struct stat &info, bool) {
      touches = same(info);
      return !touches;
    });
    close(held);
  }
  // The folders on the way to its text now (the same folders reached by another name, as
  // through a bind mount, among them).
  std::vector<std::string> parts;
  if (!touches && SplitText(journal, &parts)) {
    int at = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (size_t i = 0; at >= 0 && !touches && i < parts.size(); i++) {
      int next = openat(at, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      close(at);
      at = next;
      struct stat info;
      touches = at >= 0 && fstat(at, &info) == 0 && same(info);
    }
    if (at >= 0) {
      close(at);
    }
  }
  return touches;
}

bool NfcIsPutJournalEntryFile(const struct stat &info) {
  return S_ISREG(info.st_mode) && info.st_uid == geteuid() && (info.st_mode & 022) == 0 &&
         info.st_nlink == 1;
}
