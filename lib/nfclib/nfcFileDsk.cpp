/*
 * Virtual disks behind the NFC file layer: a disk travels as its metadata entries, then its
 * sectors as runs of zero and non-zero sectors; a delta disk as its metadata entries, then the
 * chunks its top link holds. A destination disk is created under a temporary name and takes its
 * own only once the whole stream arrived.
 */
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "bitvector.h"
#include "config.h"
#include "divuVov.h"
#include "file.h"
#include "fileLock.h"
#include "keySafe.h"
#include "log.h"
#include "nfcFile.h"
#include "nfcLibInt.h"
#include "posix.h"
#include "random.h"
#include "str.h"
#include "util.h"

namespace {

constexpr uint32_t kSector = 512;
constexpr uint32_t kStagingSectors = 512;
constexpr uint32_t kOpenFlags = 522;
constexpr uint32_t kMetadataMagic = 0xDEADBEEF;
constexpr uint32_t kDeltaOpenFlagsShared = 520;
constexpr uint32_t kDeltaMagic = 0x24681357;
constexpr size_t kDeltaHead = 20;
/* A delta block takes another entry only with room for its head and one sector. */
constexpr size_t kDeltaMinRoom = 533;
/* The allocation map is fetched for this many sectors ahead at a time. */
constexpr uint64_t kDeltaWindowSectors = 0x2000000;
constexpr uint64_t kBlockTimeUs = 15ull * 1000 * 1000;

void PutU64(uint8_t *at, uint64_t value) {
  for (int i = 0; i < 8; i++) {
    at[i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

uint64_t GetU64(const uint8_t *at) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; i--) {
    value = (value << 8) | at[i];
  }
  return value;
}

void PutU32(uint8_t *at, uint32_t value) {
  for (int i = 0; i < 4; i++) {
    at[i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

uint32_t GetU32(const uint8_t *at) {
  return at[0] | (at[1] << 8) | (at[2] << 16) | (static_cast<uint32_t>(at[3]) << 24);
}

uint64_t Now() {
  return gNfcFileDskClockUs != nullptr ? gNfcFileDskClockUs() : NfcNowUs();
}

bool SectorIsZero(const uint8_t *sector) {
  for (uint32_t i = 0; i < kSector; i++) {
    if (sector[i] != 0) {
      return false;
    }
  }
  return true;
}

/* The old content of every range a delta overwrites in place, so that a delta that stops
 * part-way can be taken back: records of {start sector, count, old sectors} in an unnamed file
 * beside the disk. Each sector is kept once, as it was before the delta: the first record of it
 * is the one that counts. */
struct UndoJournal {
  int fd = -1;
  uint64_t end = 0;
  std::vector<uint64_t> records;     /* offsets, in the order written */
  std::map<uint64_t, uint64_t> kept; /* the sector ranges kept, start to end, none touching */
  ~UndoJournal() {
    if (fd >= 0) {
      close(fd);
    }
  }
};

/* A file a put made, as it made it: the directory it was made in, held, with that directory's
 * identity, its name there and the file the descriptor that created it showed. Each is taken
 * from the file layer as the put's own work makes the file (FileIO_SetMadeRecorder), and follows
 * the put's own renames of it (a rewrite of the descriptor takes its name with a new file); no
 * name is read again to find what was made. An unfinished put removes exactly these, in those
 * directories, and only while the name still shows the file made: neither a directory swapped
 * for a link nor a file another session put at one of the names since is reached. */
struct MadeFile {
  int dirFd = -1;
  dev_t dirDev = 0;
  ino_t dirIno = 0;
  std::string dirText; /* the directory's name when the file was made there, as judged then */
  std::string base;
  dev_t dev = 0;
  ino_t ino = 0;
  uint64_t gen = 0;
  /* Taken by a finisher for one its ended put made in the instant before its line, known by its
   * name alone (LeftByTheInstant): removed only while it is still what that instant leaves. */
  bool adopted = false;
};

/* Whether the file of fstat info is what a put's end between a file's making and its line leaves:
 * a regular file of the server's user, writable by no one else, linked once, and empty (nothing
 * was written to it before its line). */
bool LeftByTheInstant(const struct stat &info) {
  return S_ISREG(info.st_mode) && info.st_uid == geteuid() && info.st_nlink == 1 &&
         info.st_size == 0 && (geteuid() == 0 || (info.st_mode & 022) == 0);
}

struct PutJournal;
void JournalFile(PutJournal *journal, const char *tag, const std::string &name, dev_t dev,
                 ino_t ino, uint64_t gen);
uint64_t Generation(int fd);

struct MadeFiles {
  std::vector<MadeFile> files;   /* in the order made */
  bool failed = false;           /* a file was made (or renamed) that could not be recorded */
  bool takingFinalNames = false; /* the disk is being renamed to the names it was put to */
  bool leftBehind = false;       /* its swap-in left files a later put is to finish */
  PutJournal *journal = nullptr; /* the put's entry in the server's own journal; NULL: none */
  MadeFiles() = default;
  MadeFiles(const MadeFiles &) = delete;
  MadeFiles &operator=(const MadeFiles &) = delete;
  ~MadeFiles();
  void CloseAll() {
    for (MadeFile &file : files) {
      close(file.dirFd);
    }
  }
  /* The record of the name base in the directory of identity dir, or end. */
  std::vector<MadeFile>::iterator Find(const struct stat &dir, const std::string &base) {
    return std::find_if(files.begin(), files.end(), [&](const MadeFile &file) {
      return file.dirDev == dir.st_dev && file.dirIno == dir.st_ino && file.base == base;
    });
  }
  /* Whether a file was recorded at base. */
  bool Holds(const std::string &base) const {
    return std::any_of(files.begin(), files.end(),
                       [&](const MadeFile &file) { return file.base == base; });
  }
};

struct NfcFileDsk {
  DiskHandle *disk;
  uint64_t capacity; /* sectors */
  uint64_t spaceUsed;
  uint32_t hwVersion;
  uint64_t curSector;
  int64_t sourceCID;
  int64_t sourceParentCID;
  DivuVovError lastError;
  bool createdHere;
  uint32_t createFlags;
  bool skipZero;
  bool metadataSent;
  uint8_t *staging;
  uint32_t stagingFill; /* sectors staged for the disk (receiving) or read ahead (sending) */
  uint32_t stagingUsed; /* sending: sectors of the read-ahead already encoded */
  NfcDskRunState runs;
  KeySafeUserRing *ring;
  bool destination;
  /* Delta source: the chunk size and the allocation map of the chunks from bitmapFirst on. */
  uint64_t chunkSize;
  BitVector *bitmap;
  uint64_t bitmapFirst;
  uint64_t bitmapCount;
  bool endSent;
  /* Receiving: when the caller last heard of the progress. */
  uint64_t progressUs;
  /* A destination: the name it takes once complete, and whether it may replace a disk. */
  char *finalPath;
  char *tempPath;
  /* The folders the put's judge held as it opened (the old disk's among them), for its swap-in. */
  NfcKeptFolders *judgedFolders;
  bool overwrite;
  bool replaces; /* a disk stood at finalPath as the put began */
  const NfcFileOptions *options;
  /* A delta applied in place: the directory of its disk and the journal that undoes it; a disk
   * open without its parents is read for the journal through a handle with them, as a reader of
   * the disk sees it. */
  char *directory;
  int directoryFd; /* that directory, held from the open on */
  UndoJournal *undo;
  char *inPlacePath;
  uint32_t openFlags;
  DiskHandle *undoReader;
  /* A destination made here: its files, removed through these if it does not complete. */
  MadeFiles *made;
};

bool Failed(NfcFileDsk *dsk, DivuVovError error) {
  dsk->lastError = error;
  return !DivuVov_IsSuccess(error);
}

/* What finishes a put that a server's end left unfinished believes only the server's own journal:
 * a folder outside the served tree that only the server's user can write (gNfcPutJournalFolder;
 * by default root's /var/lib/ostrel/nfcput, another user's in her home: nfcJournalFolder.cpp),
 * made 0700. Each disk put keeps one entry there from its start to its end, named by its process
 * (pid, start time, pid namespace and the machine's boot) and a random number: the process (pid,
 * pid namespace, start time, so that a reused pid is told apart), the folder the disk is put in and
 * the name put, by identity, and then one line for each file the put makes or renames (its name
 * and identity: device, inode and generation, or birth time where the file system keeps no
 * generation; a file's name is journalled before it is made as well, JournalMaking) and, before a
 * put over's swap-in, the aside name of the old disk and the identity of each of its files.
 * Nothing in the served folder is believed: no name, byte, owner or mark a peer or a user can
 * make. A line is whole once its newline is written; a half-written last line is not
 * read. The put holds an exclusive lock (flock) on its entry's open file description for as long as
 * it runs: the kernel drops it as the last descriptor of that description goes, so an entry whose
 * lock can be taken has ended, whatever pid namespace its process ran in and across a reboot. The
 * entry also keeps the text of the folder as the server resolved it, for the sweep that reaches
 * entries no later put of their name comes for; only the folder's identity is believed. A lock is
 * only as wide as one machine where the journal folder is shared over the network, so the head also
 * names the machine and its boot (PutEnded). Entries are named with kEntryExtension, which the
 * build before does not list (it would take an entry whose magic it cannot read for one cut before
 * its head was whole, and remove it); those it wrote (kOldEntryExtension) are read too. Entries of
 * the earlier format (kOldJournalMagic, no lock) are judged by their process, seen in this pid
 * namespace. */
const char *const kJournalMagic = "nfcput3";
const char *const kOldJournalMagic = "nfcput2";
const char *const kEntryExtension = ".put3";
/* The most an entry cut before its head was whole can hold (a head names one folder's text). */
constexpr off_t kHeadlessEntryMax = 64 * 1024;
/* The most an entry is read of: a put whose entry would grow past it is journalled no further. */
constexpr size_t kEntryMax = 1u << 20;
const char *const kOldEntryExtension = ".put";

bool IsEntryName(const std::string &name) {
  auto endsWith = [&](const char *end) {
    size_t size = strlen(end);
    return name.size() > size && name.compare(name.size() - size, size, end) == 0;
  };
  return endsWith(kEntryExtension) || endsWith(kOldEntryExtension);
}

/* The first line of a fixed file of the system's or the kernel's; empty when there is none. */
std::string FirstLineOf(const char *path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::string();
  }
  char buffer[256];
  ssize_t got = read(fd, buffer, sizeof buffer);
  close(fd);
  std::string text(buffer, got > 0 ? static_cast<size_t>(got) : 0);
  return text.substr(0, text.find('\n'));
}

/* This machine: its machine id, else its host name; empty when it has neither. */
const std::string &OwnMachine() {
  // Never freed, as the statics below: a sweep left at work may read them while the process ends.
  static const std::string &machine = *new std::string([] {
    std::string id = FirstLineOf("/etc/machine-id");
    char host[256] = {};
    if (id.empty() && gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') {
      id = std::string("host ") + host;
    }
    return id;
  }());
  return machine;
}

/* This boot of the machine; empty when the kernel does not tell it. */
const std::string &OwnBoot() {
  static const std::string &boot = *new std::string(FirstLineOf("/proc/sys/kernel/random/boot_id"));
  return boot;
}

/* This boot as an entry's name carries it: its hex digits alone ("0" when it is not known). */
const std::string &BootInName() {
  static const std::string &boot = *new std::string([] {
    std::string digits;
    for (char c : OwnBoot()) {
      if (isxdigit(static_cast<unsigned char>(c))) {
        digits += static_cast<char>(tolower(static_cast<unsigned char>(c)));
      }
    }
    return digits.empty() || digits.size() > 64 ? std::string("0") : digits;
  }());
  return boot;
}

/* The generation of the file open at fd, or its birth time where the file system keeps no
 * generation; 0 when it keeps neither (then a file is known by device and inode alone). */
uint64_t Generation(int fd) {
  int version = 0;
  if (ioctl(fd, FS_IOC_GETVERSION, &version) == 0 && version != 0) {
    return static_cast<uint32_t>(version);
  }
  struct statx born;
  if (statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &born) == 0 && (born.stx_mask & STATX_BTIME) != 0) {
    return (1ull << 63) |
           (static_cast<uint64_t>(born.stx_btime.tv_sec) * 1000000000ull + born.stx_btime.tv_nsec);
  }
  return 0;
}

/* The generation of the folder held at dirFd (Generation). */
uint64_t FolderGeneration(int dirFd) {
  int dirRead = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  uint64_t gen = dirRead >= 0 ? Generation(dirRead) : 0;
  if (dirRead >= 0) {
    close(dirRead);
  }
  return gen;
}

/* The start time of process pid (field 22 of /proc/<pid>/stat), or 0 when it has none now. */
uint64_t ProcessStart(pid_t pid) {
  std::string stat = "/proc/" + std::to_string(pid) + "/stat";
  int fd = open(stat.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return 0;
  }
  std::string text;
  char buffer[1024];
  for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  size_t close = text.rfind(')');
  if (close == std::string::npos) {
    return 0;
  }
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  for (int i = 3; i <= 22 && (rest >> field); i++) {
    if (i == 22) {
      return strtoull(field.c_str(), nullptr, 10);
    }
  }
  return 0;
}

/* The pid namespace of the server: an entry is judged only by a process that sees the same ids.
 * Read at each call, never kept: a process forked after its parent made a new pid namespace is in
 * that one, not its parent's. */
uint64_t OwnPidSpace() {
  struct stat info;
  return stat("/proc/self/ns/pid", &info) == 0 ? static_cast<uint64_t>(info.st_ino) : 0;
}

std::string Hex(const std::string &text) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

bool Unhex(const std::string &hex, std::string *text, bool path = false) {
  if (hex.size() % 2 != 0) {
    return false;
  }
  text->clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    char *end = nullptr;
    std::string pair = hex.substr(i, 2);
    long value = strtol(pair.c_str(), &end, 16);
    if (end != pair.c_str() + 2) {
      return false;
    }
    text->push_back(static_cast<char>(value));
  }
  // A last name holds no slash; a folder's text is whole from the root.
  return !text->empty() && (path ? (*text)[0] == '/' : text->find('/') == std::string::npos) &&
         text->find('\0') == std::string::npos;
}

struct PutJournal {
  int folderFd = -1;
  int fd = -1;
  std::string name;
  bool broken = false; /* a line could not be written whole: the entry proves less than was done */
  size_t bytes = 0;    /* written to the entry */
  ~PutJournal() {
    if (fd >= 0) {
      close(fd);
    }
    if (folderFd >= 0) {
      close(folderFd);
    }
  }
};

bool JournalLine(PutJournal *journal, const std::string &line) {
  std::string whole = line + "\n";
  // An entry no finisher could read whole (a disk of very many files, of long names) proves
  // nothing: it ends where the reader's bound would cut it, as a full journal does.
  if (journal == nullptr || journal->fd < 0 ||
      journal->bytes + whole.size() >
          (gNfcPutJournalEntryMax != 0 ? gNfcPutJournalEntryMax : kEntryMax) ||
      write(journal->fd, whole.data(), whole.size()) != static_cast<ssize_t>(whole.size())) {
    if (journal != nullptr) {
      journal->broken = true;
    }
    return false;
  }
  journal->bytes += whole.size();
  return true;
}

/* Journals a file the put made (or an old disk's file). Not flushed here: a flush per file cost a
 * loaded disk more than the put's own work; the swap-in's flush (JournalSwapIn) takes every line
 * before it to the disk. */
void JournalFile(PutJournal *journal, const char *tag, const std::string &name, dev_t dev,
                 ino_t ino, uint64_t gen) {
  if (journal != nullptr && !JournalLine(journal, std::string(tag) + " " + std::to_string(dev) +
                                                      " " + std::to_string(ino) + " " +
                                                      std::to_string(gen) + " " + Hex(name))) {
    NfcError("%s: '%s' could not be journalled\n", "NfcFileDsk", name.c_str());
  }
}

/* Journals the name of a file the put is about to make in the held folder dirFd, before the file
 * layer makes it (or takes a lock for it): not flushed, as a "made" line is not, since a process
 * that ends leaves what it wrote. An end between the file's making and its "made" line then leaves
 * a file no identity proves at a name the entry gives (FinishEndedPut). A name where something
 * stands already is not journalled: the create fails there, and what stands there is never the
 * put's. */
void JournalMaking(PutJournal *journal, int dirFd, const char *name) {
  struct stat there;
  if (journal == nullptr || dirFd < 0 || name == nullptr || name[0] == '\0' ||
      strchr(name, '/') != nullptr || fstatat(dirFd, name, &there, AT_SYMLINK_NOFOLLOW) == 0 ||
      errno != ENOENT) {
    return;
  }
  if (!JournalLine(journal, "making " + Hex(name))) {
    NfcError("%s: '%s' could not be journalled\n", "NfcFileDsk", name);
  }
  if (gNfcPutFileStep != nullptr) {
    gNfcPutFileStep("making", name);
  }
}

/* Names the unnamed entry open at fd name in the journal folder folderFd, through its descriptor
 * alone (no text stands for it); false where the server may not (a kernel before 6.10 lets only a
 * process with CAP_DAC_READ_SEARCH do it). */
bool NameUnnamedEntry(int fd, int folderFd, const char *name) {
  return linkat(fd, "", folderFd, name, AT_EMPTY_PATH) == 0;
}

/* The journal folder's naming lock, on an open file description of its own (a lock is one
 * description's: the folder's descriptors of this process share one): held shared by a put from
 * before it names its entry (where the entry is named first) until that entry is locked and its
 * head whole, and taken exclusively, without waiting, by a finisher that finds an entry without
 * its head. Had exclusively, no put of this kernel is between naming and locking an entry, in any
 * pid namespace. -1 when not had. */
int LockNaming(int folderFd, bool exclusive) {
  int fd = openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0 && flock(fd, exclusive ? LOCK_EX | LOCK_NB : LOCK_SH) != 0) {
    close(fd);
    fd = -1;
  }
  return fd;
}

/* The entry made at its name at once, locked and its head written: where no unnamed one could be
 * named. */
PutJournal *BeginNamedJournal(std::unique_ptr<PutJournal> journal, const char *name,
                              const std::string &head, const std::string &finalBase) {
  // Where the folder takes no lock, the entry is named all the same: then no finisher has the
  // naming lock either, and an entry found headless stays.
  struct Naming {
    int fd;
    ~Naming() {
      if (fd >= 0) {
        close(fd);
      }
    }
  } naming{LockNaming(journal->folderFd, false)};
  journal->fd = openat(journal->folderFd, name,
                       O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (journal->fd >= 0 && gNfcPutJournalNamed != nullptr) {
    gNfcPutJournalNamed(name);
  }
  // Locked before its head is written: a finisher that took the lock of the headless entry first
  // (only to read it) lets go at once; one that removed it meanwhile leaves it unlinked here.
  struct stat entry;
  bool locked = journal->fd >= 0 && flock(journal->fd, LOCK_EX) == 0 &&
                fstat(journal->fd, &entry) == 0 && entry.st_nlink == 1;
  if (!locked || !JournalLine(journal.get(), head)) {
    NfcError("%s: the put to '%s' could not be journalled\n", "NfcFileDsk", finalBase.c_str());
    if (journal->fd >= 0) {
      unlinkat(journal->folderFd, name, 0);
    }
    return nullptr;
  }
  return journal.release();
}

/* Begins the journal entry of a put of finalBase into the held folder dirFd; NULL when none can
 * be written (the put then goes on unjournalled, as a file system without room for it would). */
PutJournal *BeginJournal(int dirFd, const std::string &finalBase) {
  struct stat dir;
  if (dirFd < 0 || fstat(dirFd, &dir) != 0) {
    return nullptr;
  }
  uint64_t dirGen = FolderGeneration(dirFd);
  auto journal = std::make_unique<PutJournal>();
  journal->folderFd = NfcOpenPutJournalFolder(true);
  if (journal->folderFd < 0) {
    return nullptr;
  }
  // Two puts of one process are told apart by their number should no random one be had.
  static std::atomic<uint64_t> puts{0};
  uint64_t random = 0;
  if (!Random_Crypto(sizeof random, &random)) {
    random = puts.fetch_add(1) + 1;
  }
  // The start time names the entry apart from another of the same pid; its lock, not the time,
  // tells whether the put runs (a pid namespace whose /proc is another's reads no time of its own).
  uint64_t start = ProcessStart(getpid());
  // The name carries the pid namespace and the boot too: an entry found before its head is whole
  // is judged only by a finisher of its boot (a journal folder may be shared over the network).
  char name[192];
  snprintf(name, sizeof name, "%d-%llu-%llu-%s-%016llx%s", static_cast<int>(getpid()),
           static_cast<unsigned long long>(start), static_cast<unsigned long long>(OwnPidSpace()),
           BootInName().c_str(), static_cast<unsigned long long>(random), kEntryExtension);
  journal->name = name;
  std::string head = std::string(kJournalMagic) + " " + std::to_string(getpid()) + " " +
                     std::to_string(OwnPidSpace()) + " " + std::to_string(start) + "\nfolder " +
                     std::to_string(dir.st_dev) + " " + std::to_string(dir.st_ino) + " " +
                     std::to_string(dirGen) + " " + Hex(finalBase);
  if (!OwnMachine().empty()) {
    head += "\nmachine " + Hex(OwnMachine());
    if (!OwnBoot().empty()) {
      head += "\nboot " + Hex(OwnBoot());
    }
  }
  // The folder's text, a hint only: the sweep acts only in the folder it reaches there when that
  // is the one of this identity.
  std::string folderText;
  if (NfcNamingText(dirFd, &folderText)) {
    head += "\npath " + Hex(folderText);
  }
  // Made without a name, locked, its head written, and only then named: no finisher ever lists
  // a live put's entry unlocked or without its head. Where the file system makes no unnamed file,
  // or it cannot be named, the entry is named first and locked at once.
  journal->fd =
      gNfcPutJournalNamedFirst
          ? -1
          : openat(journal->folderFd, ".", O_TMPFILE | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
  if (journal->fd >= 0) {
    if (flock(journal->fd, LOCK_EX) == 0 && JournalLine(journal.get(), head) &&
        NameUnnamedEntry(journal->fd, journal->folderFd, name)) {
      if (gNfcPutJournalNamed != nullptr) {
        gNfcPutJournalNamed(name);
      }
      return journal.release();
    }
    close(journal->fd);
    journal->fd = -1;
    journal->broken = false;
    journal->bytes = 0;
  }
  return BeginNamedJournal(std::move(journal), name, head, finalBase);
}

/* Ends the entry: removed when the put left nothing to finish, else kept for a later put of the
 * name or the sweep, its lock gone with the descriptor. */
void EndJournal(PutJournal *journal, bool finished) {
  if (journal != nullptr && finished) {
    unlinkat(journal->folderFd, journal->name.c_str(), 0);
  }
  delete journal;
}

MadeFiles::~MadeFiles() {
  CloseAll();
  delete journal;
}

/* The record of the file of identity file at base in the held directory dirFd (of identity dir),
 * holding that directory through a descriptor of its own; its dirFd is -1 when none is to be had.
 */
MadeFile RecordOf(int dirFd, const struct stat &dir, const std::string &base,
                  const struct stat &file, uint64_t gen) {
  MadeFile record;
  record.dirFd = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (record.dirFd < 0) {
    return record;
  }
  record.dirDev = dir.st_dev;
  record.dirIno = dir.st_ino;
  NfcNamingText(dirFd, &record.dirText);
  record.base = base;
  record.dev = file.st_dev;
  record.ino = file.st_ino;
  record.gen = gen;
  return record;
}

/* Set while the put works on another disk on purpose (NfcOthersDisk), with the number of folders
 * the operation held as that work began. */
thread_local bool nfcOthersDisk = false;
thread_local size_t nfcOthersDiskFolders = 0;

/* The file layer tells of a file the put's own work just made: recorded from fd, the descriptor
 * that made it, as the name in dirFd, once that name is confirmed to show it. A file made
 * while the put works on another disk (a parent's descriptor rewritten, which takes the parent's
 * place) is not journalled: it is the parent's, and no later put may take it for a leftover. */
void RecordMadeFile(void *data, int dirFd, const char *name, int fd) {
  MadeFiles *made = static_cast<MadeFiles *>(data);
  if (gNfcPutFileStep != nullptr && made->journal != nullptr && !nfcOthersDisk) {
    gNfcPutFileStep("made", name);
  }
  bool seamFailed = gNfcFileDskBeforeRecord != nullptr && !gNfcFileDskBeforeRecord(dirFd, name);
  struct stat file;
  struct stat named;
  struct stat dir;
  MadeFile record;
  if (seamFailed || dirFd < 0 || fstat(fd, &file) != 0 || !S_ISREG(file.st_mode) ||
      fstat(dirFd, &dir) != 0 || fstatat(dirFd, name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      named.st_dev != file.st_dev || named.st_ino != file.st_ino ||
      (record = RecordOf(dirFd, dir, name, file, Generation(fd))).dirFd < 0) {
    NfcError("%s: Failed to record the file '%s' this transfer made\n", "NfcFileDskOpenDisk", name);
    made->failed = true;
    return;
  }
  // Nothing stood at the name when it was made: an older record of it is of a file gone since.
  auto older = made->Find(dir, record.base);
  if (older != made->files.end()) {
    close(older->dirFd);
    made->files.erase(older);
  }
  if (!nfcOthersDisk) {
    JournalFile(made->journal, "made", record.base, record.dev, record.ino, record.gen);
  }
  made->files.push_back(std::move(record));
  record.dirFd = -1;
}

/* The file layer tells of a file the put's own work is about to make: its name is journalled
 * first (JournalMaking), but not one made while the put works on another disk. */
void RecordMaking(void *data, int dirFd, const char *name) {
  MadeFiles *made = static_cast<MadeFiles *>(data);
  if (!nfcOthersDisk) {
    JournalMaking(made->journal, dirFd, name);
  }
}

/* The file layer tells of a rename the put's own work just did. A file recorded at the old name
 * is followed to the new one only when that name is the put's own: recorded (a rewrite of its
 * descriptor taking the descriptor's place) or, while the disk takes its final names, any. A
 * recorded temporary renamed over a file the put did not make (a parent's descriptor rewritten
 * by a child's create) drops out of the record, and the file it replaced is never taken in:
 * the clean-up leaves it. A recorded file replaced by one the put cannot tell for its own drops
 * out as well. */
void RecordRenamed(void *data, int fromDirFd, const char *from, int toDirFd, const char *to) {
  MadeFiles *made = static_cast<MadeFiles *>(data);
  struct stat fromDir;
  struct stat toDir;
  if (fromDirFd < 0 || toDirFd < 0 || fstat(fromDirFd, &fromDir) != 0 ||
      fstat(toDirFd, &toDir) != 0) {
    NfcError("%s: Failed to follow the rename of '%s' this transfer made\n", "NfcFileDskClose",
             from);
    made->failed = true;
    return;
  }
  auto replaced = made->Find(toDir, to);
  bool ownName = replaced != made->files.end() || made->takingFinalNames;
  if (replaced != made->files.end()) {
    close(replaced->dirFd);
    made->files.erase(replaced);
  }
  auto moved = made->Find(fromDir, from);
  if (moved == made->files.end()) {
    return;
  }
  if (!ownName) {
    close(moved->dirFd);
    made->files.erase(moved);
    return;
  }
  if (fromDir.st_dev != toDir.st_dev || fromDir.st_ino != toDir.st_ino) {
    int held = fcntl(toDirFd, F_DUPFD_CLOEXEC, 0);
    if (held < 0) {
      made->failed = true;
      return;
    }
    close(moved->dirFd);
    moved->dirFd = held;
    moved->dirDev = toDir.st_dev;
    moved->dirIno = toDir.st_ino;
    moved->dirText.clear();
    NfcNamingText(held, &moved->dirText);
  }
  moved->base = to;
  JournalFile(made->journal, "made", moved->base, moved->dev, moved->ino, moved->gen);
}

/* The file layer asks of a file the put's own work opens that it did not just create. One opened
 * for writing must be a file the put made, the very one recorded: a file put at one of the
 * put's names since (a descriptor naming another disk's extent, say), or any other file the
 * descriptor leads to, is refused and never written. What is only read (a child's parents), the
 * disk a child's create marks as its parent on purpose, and the disk library's own steps as it
 * renames the put's files to their final names (new names, made there by the rename) are not
 * held to it. */
bool RecordOpened(void *data, int fd, int flags) {
  const MadeFiles *made = static_cast<const MadeFiles *>(data);
  if ((flags & O_ACCMODE) == O_RDONLY || nfcOthersDisk || made->takingFinalNames) {
    return true;
  }
  struct stat file;
  if (fstat(fd, &file) == 0 &&
      std::any_of(made->files.begin(), made->files.end(), [&](const MadeFile &record) {
        return record.dev == file.st_dev && record.ino == file.st_ino;
      })) {
    return true;
  }
  NfcError("%s: A file opened for writing is not one this transfer made: refused\n",
           "NfcFileDskOpenDisk");
  return false;
}

/* While one lives, what the thread makes is recorded in made (nothing when made is NULL), what it
 * opens for writing must be recorded there, and the thread's judge follows no link for a change:
 * the put works on its own files only. */
class Recording {
 public:
  explicit Recording(MadeFiles *made)
      : recorder_{RecordMadeFile, RecordRenamed, made, RecordOpened, RecordMaking},
        previous_(made != nullptr ? FileIO_SetMadeRecorder(&recorder_) : nullptr),
        active_(made != nullptr) {
    if (active_) {
      own_.emplace();
    }
  }
  ~Recording() {
    if (active_) {
      FileIO_SetMadeRecorder(previous_);
    }
  }
  Recording(const Recording &) = delete;
  Recording &operator=(const Recording &) = delete;
  const FileIOMadeRecorder *Recorder() const { return active_ ? &recorder_ : nullptr; }

 private:
  FileIOMadeRecorder recorder_;
  const FileIOMadeRecorder *previous_;
  bool active_;
  std::optional<NfcOwnFilesOnly> own_;
};

/* Takes what stands at base in dirFd aside to the new name aside, replacing nothing
 * (File_RenameNoReplaceAt: where the file system takes neither rename flags nor links, a plain
 * rename once aside is seen free; aside is a random name no one has been shown before the rename
 * makes it, so no file of anyone's stands there). */
bool TakeAside(int dirFd, const std::string &base, const std::string &aside) {
  int failed = File_RenameNoReplaceAt(dirFd, base.c_str(), dirFd, aside.c_str());
  errno = failed;
  return failed == 0;
}

/* Puts what was taken aside back at base, replacing nothing, the same way. */
bool PutBackAside(int dirFd, const std::string &aside, const std::string &base) {
  return TakeAside(dirFd, aside, base);
}

/* Whether the directory of a file made here may be changed now: where the thread's judge lets it
 * be, as it stands now. Once the session has ended at its time limit no judge is asked any more:
 * then while it is still the folder the file was made in, at the very name it had then (where the
 * judge let the file be made), so that a put cut short takes back what it made, and only there. */
bool MayRemoveIn(const MadeFile &file) {
  if (NfcDiskJudge::AllowsHeld(file.dirFd, file.base.c_str(), true)) {
    return true;
  }
  std::string now;
  return NfcServeAbandoned() && !file.dirText.empty() && NfcNamingText(file.dirFd, &now) &&
         now == file.dirText;
}

/* Removes one file made here, in the directory it was made in, while its name still shows it (its
 * device, inode and generation, as recorded) and that directory still lies where it may be changed
 * (MayRemoveIn). */
bool RemoveMadeFile(const MadeFile &file) {
  if (file.dirFd < 0 || file.base.empty()) {
    return file.base.empty();
  }
  if (!MayRemoveIn(file)) {
    NfcError("%s: the folder of '%s' is no longer where it may be changed: left\n",
             "NfcFileDskClose", file.base.c_str());
    return false;
  }
  // The name is first taken aside to a name of this put's own, and only what then stands there is
  // checked and removed: a file renamed over the made one in between is never the one removed.
  uint64_t random = 0;
  Random_Crypto(sizeof random, &random);
  std::string aside = ".nfcgone-" + std::to_string(random);
  if (!TakeAside(file.dirFd, file.base, aside)) {
    return errno == ENOENT;
  }
  if (gNfcPutFileStep != nullptr) {
    gNfcPutFileStep("going", aside.c_str());
  }
  int fd =
      openat(file.dirFd, aside.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  struct stat info;
  bool made = fd >= 0 && fstat(fd, &info) == 0 && info.st_dev == file.dev &&
              info.st_ino == file.ino && Generation(fd) == file.gen &&
              (!file.adopted || LeftByTheInstant(info));
  if (fd >= 0) {
    close(fd);
  }
  if (made) {
    return unlinkat(file.dirFd, aside.c_str(), 0) == 0 || errno == ENOENT;
  }
  NfcError("%s: '%s' is no longer the file this transfer made: left\n", "NfcFileDskClose",
           file.base.c_str());
  if (!PutBackAside(file.dirFd, aside, file.base)) {
    NfcError("%s: '%s' stays at '%s'\n", "NfcFileDskClose", file.base.c_str(), aside.c_str());
  }
  return true;  // not this put's to remove
}

/* Removes what an unfinished put made, newest first; the records go with the files. */
bool RemoveMade(MadeFiles *made) {
  if (made == nullptr) {
    return true;
  }
  bool ok = true;
  for (auto file = made->files.rbegin(); file != made->files.rend(); ++file) {
    ok = RemoveMadeFile(*file) && ok;
    close(file->dirFd);
  }
  made->files.clear();
  return ok;
}

/* Calls visit with each name in the held directory dirFd that passes the filter, the file open
 * there (read-only, no link followed, never waiting on a device or a pipe) and what it is. */
template <typename Filter, typename Visit>
void ForEachFileIn(int dirFd, Filter filter, Visit visit) {
  int listFd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR *listing = listFd >= 0 ? fdopendir(listFd) : nullptr;
  if (listing == nullptr) {
    if (listFd >= 0) {
      close(listFd);
    }
    return;
  }
  std::vector<std::string> names;
  while (struct dirent *entry = readdir(listing)) {
    if (entry->d_type != DT_DIR && filter(std::string(entry->d_name))) {
      names.emplace_back(entry->d_name);
    }
  }
  closedir(listing);
  for (const std::string &name : names) {
    // Only what is a plain file as it is listed is opened: an open of a pipe or a device is no
    // look, it lets a writer blocked in its own open go on (and a device may act on an open).
    struct stat listed;
    if (fstatat(dirFd, name.c_str(), &listed, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(listed.st_mode)) {
      continue;
    }
    int fd = openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat info;
    if (fd >= 0 && fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
      visit(name, fd, info);
    }
    if (fd >= 0) {
      close(fd);
    }
  }
}

/* Calls visit for each entry of the journal folder held at journalFd that the server's user
 * alone can have written (NfcIsPutJournalEntryFile): a file of anyone else's, or one another user
 * may write or that is linked elsewhere too, is never read as an entry. */
template <typename Visit>
void ForEachEntryIn(int journalFd, Visit visit) {
  ForEachFileIn(journalFd, IsEntryName,
                [&](const std::string &name, int fd, const struct stat &info) {
                  if (NfcIsPutJournalEntryFile(info)) {
                    visit(name, fd, info);
                  }
                });
}

/* The random stem of a temporary name the server gives a disk beside its name
 * ("<stem>-nfcpart-<8 hex digits>", or "<name>.nfcpart-<8 hex digits>" without an extension): the
 * name up to those digits, which every file of that disk's names begins with; empty for any other
 * name. The last such mark is the server's: the name put may read as a temporary one itself. */
std::string RandomStemOf(const std::string &name) {
  size_t best = std::string::npos;
  for (const char *mark : {"-nfcpart-", ".nfcpart-"}) {
    for (size_t at = name.rfind(mark); at != std::string::npos && at != 0;
         at = name.rfind(mark, at - 1)) {
      if (name.size() >= at + 9 + 8 &&
          std::all_of(name.begin() + static_cast<long>(at + 9),
                      name.begin() + static_cast<long>(at + 9 + 8),
                      [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
        best = best == std::string::npos ? at : std::max(best, at);
        break;
      }
    }
  }
  return best == std::string::npos ? std::string() : name.substr(0, best + 9 + 8);
}

bool IsTemporaryName(const std::string &name) {
  return name.find("-nfcpart-") != std::string::npos ||
         name.find(".nfcpart-") != std::string::npos || name.find('~') != std::string::npos ||
         name.rfind(".nfcgone-", 0) == 0;
}

/* The size of a lock member's record, as the disk library writes it, and the time between two
 * looks of its scan of a lock folder. */
constexpr size_t kLockMemberSize = 512;
constexpr uint32_t kLockScanPassMs = 200;

/* Whether name is that of a member of a lock folder: a letter M, D or E, five digits, ".lck". */
bool IsLockMemberName(const std::string &name) {
  if (name.size() != 10 || (name[0] != 'M' && name[0] != 'D' && name[0] != 'E') ||
      name.compare(6, std::string::npos, ".lck") != 0) {
    return false;
  }
  return std::all_of(name.begin() + 1, name.begin() + 6,
                     [](char c) { return c >= '0' && c <= '9'; });
}

/* The ended put's own process, where its members in a lock folder are not judged as any process's
 * (RemoveLockFolder): one of another pid namespace, whose pid (as its entry names it) may name
 * another process here; pid 0: none. It holds something only where runs: seen running there. */
struct PutProcess {
  pid_t pid = 0;
  uint64_t start = 0;
  bool runs = false;
};

/* The boot time offset, in nanoseconds, of the time namespace of the process process ("self": the
 * server) as its "/proc/<process>/timens_offsets" shows it (0 where the kernel has no time
 * namespaces); false where it cannot be told: that file shows the namespace of the process's
 * children, its own only where the two are one. */
bool BootOffsetOf(const std::string &process, int64_t *offset) {
  *offset = 0;
  std::string at = "/proc/" + process;
  struct stat own, children;
  if (stat((at + "/ns/time").c_str(), &own) != 0) {
    return errno == ENOENT;
  }
  if (stat((at + "/ns/time_for_children").c_str(), &children) != 0 ||
      own.st_ino != children.st_ino || own.st_dev != children.st_dev) {
    return false;
  }
  int fd = open((at + "/timens_offsets").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  std::string text;
  char buffer[512];
  for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string clock;
    int64_t seconds = 0;
    int64_t nanoseconds = 0;
    if ((words >> clock >> seconds >> nanoseconds) && clock == "boottime") {
      *offset = seconds * 1000000000 + nanoseconds;
      return true;
    }
  }
  return false;
}

/* Whether the process at number in this /proc started at start as it reads its own start time
 * (ProcessStart): a process of a time namespace whose boot time is set apart from the server's
 * reads its start moved by the difference (in clock ticks, one more where a tick's part is left
 * over). Where that difference cannot be told, its pid alone tells: it is taken for started then,
 * as keeping what it may hold is the careful side. */
bool StartedAt(const std::string &number, uint64_t start) {
  uint64_t here = ProcessStart(atoi(number.c_str()));
  if (here == 0) {
    return false;
  }
  int64_t its = 0;
  int64_t own = 0;
  long ticks = sysconf(_SC_CLK_TCK);
  if (!BootOffsetOf(number, &its) || !BootOffsetOf("self", &own) || ticks <= 0 ||
      ticks > 1000000000) {
    return true;
  }
  int64_t tick = 1000000000 / ticks;
  int64_t apart = its - own;
  int64_t least = apart / tick - (apart % tick < 0 ? 1 : 0);
  int64_t most = least + (apart % tick != 0 ? 1 : 0);
  int64_t moved = static_cast<int64_t>(start - here);
  return moved >= least && moved <= most;
}

/* Whether a process of the pid namespace space (its inode, as "/proc/<pid>/ns/pid" shows it) whose
 * own pid there is pid (the last of its "NSpid") and whose start time is start (as it reads it:
 * StartedAt) is listed here: where that namespace is one this server sees into (its own below it)
 * and the process runs. One of a namespace none of whose processes is listed (ended whole, or one
 * this server cannot look into) is never seen; nor is another process at that pid of a namespace
 * made since at the same inode (a namespace's inode is taken again once it has ended). */
bool SeenInPidSpace(uint64_t space, pid_t pid, uint64_t start) {
  DIR *processes = opendir("/proc");
  if (processes == nullptr) {
    return false;
  }
  bool seen = false;
  while (!seen) {
    struct dirent *entry = readdir(processes);
    if (entry == nullptr) {
      break;
    }
    std::string number = entry->d_name;
    struct stat ns;
    if (number.empty() ||
        !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        stat(("/proc/" + number + "/ns/pid").c_str(), &ns) != 0 ||
        static_cast<uint64_t>(ns.st_ino) != space) {
      continue;
    }
    int fd = open(("/proc/" + number + "/status").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      continue;
    }
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) {
      text.append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    size_t at = text.find("\nNSpid:");
    if (at == std::string::npos) {
      continue;
    }
    std::istringstream ids(text.substr(at + 7, text.find('\n', at + 1) - at - 7));
    std::string last;
    for (std::string id; ids >> id;) {
      last = id;
    }
    seen = last == std::to_string(pid) && StartedAt(number, start);
  }
  closedir(processes);
  return seen;
}

/* What a lock folder held open holds, as RemoveLockFolder judges it. */
struct LockFolderHolds {
  bool others = false;                               /* anything that keeps it */
  std::vector<std::string> members;                  /* member and entry files */
  std::vector<std::string> entering;                 /* the entry folders of locks being taken */
  std::set<std::pair<std::string, ino_t>> unsettled; /* those folders, and the entry files not
                                                      * yet written whole, by name and inode */
};

/* Lists the lock folder held at lockFd ("<name>.lck", lockName, in messages) and judges each of its
 * names (RemoveLockFolder). */
LockFolderHolds JudgeLockFolder(int lockFd, const std::string &lockName, const PutProcess &put) {
  LockFolderHolds holds;
  int listFd = fcntl(lockFd, F_DUPFD_CLOEXEC, 0);
  DIR *listing = listFd >= 0 ? fdopendir(listFd) : nullptr;
  if (listing == nullptr) {
    if (listFd >= 0) {
      close(listFd);
    }
    holds.others = true;
    return holds;
  }
  rewinddir(listing);  // each look lists the folder from its start
  while (struct dirent *entry = readdir(listing)) {
    std::string member = entry->d_name;
    if (member == "." || member == "..") {
      continue;
    }
    struct stat memberInfo;
    if (!IsLockMemberName(member) ||
        fstatat(lockFd, member.c_str(), &memberInfo, AT_SYMLINK_NOFOLLOW) != 0 ||
        memberInfo.st_uid != geteuid()) {
      holds.others = true;
    } else if (member[0] == 'D' && S_ISDIR(memberInfo.st_mode)) {
      holds.entering.push_back(member);
      holds.unsettled.emplace(member, memberInfo.st_ino);
    } else if (member[0] != 'D' && S_ISREG(memberInfo.st_mode)) {
      // An entry file not yet written whole names no one yet: its taker is at work or has ended.
      if (member[0] == 'E' && static_cast<size_t>(memberInfo.st_size) != kLockMemberSize) {
        holds.unsettled.emplace(member, memberInfo.st_ino);
      } else if (FileLock_MemberLivesAt(lockFd, lockName.c_str(), member.c_str(), put.pid,
                                        put.start, put.runs)) {
        holds.others = true;
      }
      holds.members.push_back(member);
    } else {
      holds.others = true;
    }
  }
  closedir(listing);
  return holds;
}

/* The lock folder "<name>.lck" of a file an ended put left at name (removed, or gone since),
 * removed with it: only a folder of the server's user that holds nothing but the disk library's
 * lock entries of that user (members, the entry files and folders of a lock being taken) and none
 * of a holder that may live, as the library's own cleaning of stale locks judges a member
 * (FileLock_MemberLivesAt: one of another host, or of a process of this host that runs, keeps
 * it), the ended put's own process of another pid namespace (put, as its entry names it; its pid
 * may name another process here) holding something only where it was seen running there. A lock
 * being taken (its entry folder, or its entry file not yet written whole) names no taker: as the
 * library discards one only once it has stood unchanged for its limit, the folder is watched that
 * long and kept when anything in it changes meanwhile (a taker at work). Each entry goes in the
 * folder held open (no link followed), and then the folder once empty. Anything else there keeps
 * it. */
void RemoveLockFolder(int dirFd, const std::string &name, const PutProcess &put) {
  std::string lockName = name + ".lck";
  int lockFd = openat(dirFd, lockName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat info;
  if (lockFd < 0) {
    return;
  }
  if (fstat(lockFd, &info) != 0 || info.st_uid != geteuid() ||
      (geteuid() != 0 && (info.st_mode & 022) != 0)) {
    close(lockFd);
    return;
  }
  LockFolderHolds holds = JudgeLockFolder(lockFd, lockName, put);
  if (!holds.others && !holds.unsettled.empty()) {
    if (gNfcPutLockEnteringWatched != nullptr) {
      gNfcPutLockEnteringWatched(lockName.c_str());
    }
    // Counted in passes, as the library counts an entry's age, not read off a clock.
    uint32_t pass = std::min<uint32_t>(kLockScanPassMs, gNfcPutLockEnteringWatchMs);
    for (uint32_t watched = 0; !holds.others && watched < gNfcPutLockEnteringWatchMs;
         watched += std::max<uint32_t>(pass, 1)) {
      usleep(pass * 1000);
      LockFolderHolds now = JudgeLockFolder(lockFd, lockName, put);
      holds.others = now.others || now.unsettled != holds.unsettled;
      holds.members = std::move(now.members);
      holds.entering = std::move(now.entering);
    }
  }
  if (!holds.others) {
    for (const std::string &member : holds.members) {
      unlinkat(lockFd, member.c_str(), 0);
    }
    for (const std::string &member : holds.entering) {
      unlinkat(lockFd, member.c_str(), AT_REMOVEDIR);
    }
    unlinkat(dirFd, lockName.c_str(), AT_REMOVEDIR);
  }
  close(lockFd);
}

char *DirectoryOf(const char *path);

/* The last names of the top files of the disk at finalPath (finalBase among them), those in the
 * folder of finalPath only when sameFolder; false when no disk opens there. */
bool NamesOfDiskAt(const char *finalPath, const std::string &finalBase,
                   std::vector<std::string> *names, bool sameFolder) {
  uint32_t count = 0;
  uint32_t top = 0;
  char **files = nullptr;
  if (!DivuVov_IsSuccess(Nfc_DivuVov_ListDiskFiles(finalPath, &count, &top, &files))) {
    return false;
  }
  char *directory = DirectoryOf(finalPath);
  std::string folder = directory;
  free(directory);
  names->assign(1, finalBase);
  for (uint32_t i = 0; i < count; i++) {
    const char *slash = strrchr(files[i], '/');
    if (i < top && slash != nullptr &&
        (!sameFolder ||
         std::string(files[i], static_cast<size_t>(slash == files[i] ? 1 : slash - files[i])) ==
             folder)) {
      names->emplace_back(slash + 1);
    }
    free(files[i]);
  }
  free(files);
  return true;
}

/* Whether the disk at finalPath (of last name finalBase) is that one file alone. */
bool IsOneFileDisk(const char *finalPath, const std::string &finalBase) {
  std::vector<std::string> names;
  return NamesOfDiskAt(finalPath, finalBase, &names, false) &&
         std::all_of(names.begin(), names.end(),
                     [&](const std::string &name) { return name == finalBase; });
}

/* Journals, before a put over's swap-in begins, what a later put would need to finish it: the
 * aside name the old disk takes and the identity of each of the old disk's own files in the
 * folder, flushed with the entry before the first step. False when it could not be. */
bool JournalSwapIn(PutJournal *journal, int dirFd, const char *finalPath,
                   const std::string &finalBase, const std::string &asideBase) {
  std::vector<std::string> oldNames;
  if (journal == nullptr || dirFd < 0 || !NamesOfDiskAt(finalPath, finalBase, &oldNames, true) ||
      !JournalLine(journal, "aside " + Hex(asideBase))) {
    return false;
  }
  for (const std::string &name : oldNames) {
    int fd = openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat info;
    if (fd >= 0 && fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
      JournalFile(journal, "old", name, info.st_dev, info.st_ino, Generation(fd));
    }
    if (fd >= 0) {
      close(fd);
    }
  }
  // A line that could not be written earlier leaves files of the put unproven: not begun.
  return !journal->broken && fsync(journal->fd) == 0 && fsync(journal->folderFd) == 0;
}

/* A journal entry as read back. */
struct JournalEntry {
  std::string name;
  pid_t pid = 0;
  uint64_t space = 0;
  uint64_t start = 0;
  dev_t dirDev = 0;
  ino_t dirIno = 0;
  uint64_t dirGen = 0;
  std::string finalBase;
  std::string folderText; /* the folder's text when the put began: a hint, empty when none */
  bool locked = false;    /* its put held the entry's lock (kJournalMagic), else the older kind */
  std::string machine;    /* the machine and boot of its put; empty in entries written before */
  std::string boot;
  std::string aside;
  struct File {
    bool old; /* a file of the old disk, else one the put made */
    dev_t dev;
    ino_t ino;
    uint64_t gen;
    std::string name;
    /* one a finisher took for the put's by its name alone (NoteAdopted): the put's only while it
     * is still what the instant before its line leaves (LeftByTheInstant) */
    bool adopted = false;
  };
  std::vector<File> files;
  /* The names its put was about to make (journalled before each file was made), and of them those
   * with no "made" line since: a file at one of those may have been made in the instant before
   * its line (VouchesUnproven). */
  std::set<std::string> making;
  std::set<std::string> unproven;
  /* The entry open to append to while a finisher holds it (-1: none): a file the finisher takes
   * for the put's by its name alone is journalled there, by identity, before it is removed. */
  int noteFd = -1;
  /* Whether its put made nothing and moved nothing aside: nothing is left to finish. */
  bool NamesNothing() const { return files.empty() && aside.empty() && making.empty(); }
  /* Whether the put's disk was given its name (the new disk whole at it, or the old disk its own
   * names back): written once that step is done; handedNew, when it was the new disk ("handed
   * new"; an entry of the builds before says "handed" alone for both). */
  bool handed = false;
  bool handedNew = false;
  /* The random stem of name (RandomStemOf) where it is one the server gives beside finalBase
   * (NfcFileDskTempName: the name's stem, or the name without an extension, and the mark); empty
   * for any other name: a file of the disk at a name put that reads as a temporary one itself has
   * none. */
  std::string PutStemOf(const std::string &name) const {
    std::string stem = RandomStemOf(name);
    const char *dot = strrchr(finalBase.c_str(), '.');
    std::string before = dot != nullptr
                             ? finalBase.substr(0, static_cast<size_t>(dot - finalBase.c_str()))
                             : finalBase;
    const char *mark = dot != nullptr ? "-nfcpart-" : ".nfcpart-";
    return stem.size() == before.size() + 17 && stem.compare(0, before.size(), before) == 0 &&
                   stem.compare(before.size(), 9, mark) == 0
               ? stem
               : std::string();
  }
  /* The random stems of the put's own temporary names: its new disk's and the old disk's aside. */
  std::set<std::string> RandomStems() const {
    std::set<std::string> stems;
    for (const File &file : files) {
      std::string stem = file.old ? std::string() : PutStemOf(file.name);
      if (!stem.empty()) {
        stems.insert(stem);
      }
    }
    std::string asideStem = PutStemOf(aside);
    if (!asideStem.empty()) {
      stems.insert(asideStem);
    }
    for (const std::string &name : making) {
      std::string stem = PutStemOf(name);
      if (!stem.empty()) {
        stems.insert(stem);
      }
    }
    return stems;
  }
  /* Whether name is one of the put's own temporary names the file layer makes files at: a name of
   * one of its random stems (stems), or the descriptor it stages beside the name
   * ("<name>~<8 hex digits>") and that one's own temporary ("~" after it). */
  bool OwnTemporaryName(const std::string &name, const std::set<std::string> &stems) const {
    if (stems.count(RandomStemOf(name)) != 0) {
      return true;
    }
    size_t size = finalBase.size() + 9;
    return (name.size() == size || (name.size() == size + 1 && name.back() == '~')) &&
           name.compare(0, finalBase.size() + 1, finalBase + "~") == 0 &&
           std::all_of(name.begin() + static_cast<long>(finalBase.size() + 1),
                       name.begin() + static_cast<long>(size),
                       [](char c) { return isxdigit(static_cast<unsigned char>(c)) != 0; });
  }
  /* Whether the entry vouches for the file at name at (its fstat in info) as one its put made in
   * the instant before it could journal it: at is a name the put was about to make as it ended (no
   * "made" line since its "making" one) and one of its own temporary names (OwnTemporaryName), and
   * the file there is what that instant leaves: a regular file of the server's user, writable by
   * no one else, linked once, and empty (nothing was written to it before its line). A file with
   * anything in it, another owner's, or one linked elsewhere as well, is never one. */
  bool VouchesUnproven(const std::string &at, const struct stat &info,
                       const std::set<std::string> &stems) const {
    return unproven.count(at) != 0 && OwnTemporaryName(at, stems) && LeftByTheInstant(info);
  }
  /* The names the put's disk was to take for good: the name put, the names its new disk's files
   * take there (each temporary name of its own with the random stem replaced by the name's stem,
   * as the disk library names a disk's files), and the old disk's own names. */
  std::set<std::string> FinalNames() const {
    std::set<std::string> names{finalBase};
    std::string asideStem = PutStemOf(aside);
    for (const File &file : files) {
      std::string own = PutStemOf(file.name);
      if (file.old) {
        names.insert(file.name);
      } else if (!own.empty() && own != asideStem) {
        names.insert(own.substr(0, own.size() - 17) + file.name.substr(own.size()));
      }
    }
    return names;
  }
  /* Whether the entry vouches for the file of identity info (generation gen) at name at as one
   * its put left to finish: a file the put made, at a name the entry gives a file the put made (a
   * staged descriptor's name holds what its exchange put there), at a name of one of the put's
   * random stems or at a name taken aside to be removed; at a name the disk was to take for good
   * (FinalNames) only while the disk had not been given its name (handed: from then on those
   * files are their owner's, whatever she does with them); or an old disk's file at a name of the
   * aside or of another of the put's random stems (an exchange put it in the place of the new
   * disk's temporary file), or taken aside to be removed where oldGoing (the disk at the name is
   * read and does not use it). Never a file by its identity alone, nor at any other name. */
  bool Vouches(const std::string &at, const struct stat &info, uint64_t gen, bool handedOver,
               const std::set<std::string> &stems, const std::set<std::string> &finals,
               bool oldGoing) const {
    std::string asideStem = RandomStemOf(aside);
    std::string atStem = RandomStemOf(at);
    bool finalName = finals.count(at) != 0;
    bool ownName = !finalName && (stems.count(atStem) != 0 || at.rfind(".nfcgone-", 0) == 0 ||
                                  std::any_of(files.begin(), files.end(), [&](const File &file) {
                                    return !file.old && file.name == at;
                                  }));
    return std::any_of(files.begin(), files.end(), [&](const File &file) {
      if (file.dev != info.st_dev || file.ino != info.st_ino || file.gen != gen ||
          (file.adopted && !LeftByTheInstant(info))) {
        return false;
      }
      if (file.old) {
        return (!asideStem.empty() && atStem == asideStem) || stems.count(atStem) != 0 ||
               (oldGoing && at.rfind(".nfcgone-", 0) == 0);
      }
      return finalName ? !handedOver : ownName;
    });
  }
};

/* The entry open at fd named name; false when it is no whole entry. */
bool ReadJournalEntry(int fd, const std::string &name, JournalEntry *entry) {
  std::string text;
  char buffer[8192];
  for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<size_t>(got));
    if (text.size() > kEntryMax) {
      return false;
    }
  }
  entry->name = name;
  std::istringstream lines(
      text.substr(0, text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1));
  std::string line;
  int whole = 0;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string tag;
    words >> tag;
    unsigned long long a = 0, b = 0, c = 0;
    std::string hex;
    if ((tag == kJournalMagic || tag == kOldJournalMagic) && (words >> a >> b >> c)) {
      entry->locked = tag == kJournalMagic;
      entry->pid = static_cast<pid_t>(a);
      entry->space = b;
      entry->start = c;
      whole |= 1;
    } else if (tag == "folder" && (words >> a >> b >> c >> hex) && Unhex(hex, &entry->finalBase)) {
      entry->dirDev = static_cast<dev_t>(a);
      entry->dirIno = static_cast<ino_t>(b);
      entry->dirGen = c;
      whole |= 2;
    } else if (tag == "path" && (words >> hex)) {
      Unhex(hex, &entry->folderText, true);
    } else if (tag == "machine" && (words >> hex)) {
      Unhex(hex, &entry->machine);
    } else if (tag == "boot" && (words >> hex)) {
      Unhex(hex, &entry->boot);
    } else if (tag == "aside" && (words >> hex)) {
      Unhex(hex, &entry->aside);
    } else if (tag == "handed") {
      std::string which;
      entry->handed = true;
      entry->handedNew = (words >> which) && which == "new";
    } else if (tag == "making" && (words >> hex)) {
      std::string name;
      if (Unhex(hex, &name)) {
        entry->making.insert(name);
        entry->unproven.insert(name);
      }
    } else if ((tag == "made" || tag == "old" || tag == "adopted") &&
               (words >> a >> b >> c >> hex)) {
      JournalEntry::File file = {tag == "old", static_cast<dev_t>(a), static_cast<ino_t>(b), c,
                                 "",           tag == "adopted"};
      if (Unhex(hex, &file.name)) {
        if (!file.old) {
          entry->unproven.erase(file.name);
        }
        entry->files.push_back(std::move(file));
      }
    }
  }
  return whole == 3;
}

/* Whether the process an entry names has ended: none of its pid runs with its start time. */
bool EntryProcessEnded(pid_t pid, uint64_t start) {
  if (pid <= 0) {
    return false;
  }
  uint64_t now = ProcessStart(pid);
  return now == 0 ? kill(pid, 0) != 0 && errno == ESRCH : now != start;
}

bool UndoEndedSwapIn(int dirFd, const char *finalPath, const std::string &asideBase,
                     const JournalEntry &entry);

/* Frees the old disk's own names (but finalBase) in dirFd for the undo of an ended swap-in, whose
 * disk at the name reads the names used: an old file's own name where that file is read at an
 * aside name as well (a second link the swap-in had yet to remove), and a file the put made that
 * took one of those names (the new disk's extent). Each is one the entry proves by identity and
 * generation, and only that name goes; the file the disk reads stays. */
void FreeOldNames(int dirFd, const std::string &finalBase, const std::vector<std::string> &used,
                  const JournalEntry &entry) {
  struct stat dir;
  if (fstat(dirFd, &dir) != 0) {
    return;
  }
  auto readAsUsed = [&](const struct stat &info) {
    return std::any_of(used.begin(), used.end(), [&](const std::string &name) {
      struct stat there;
      return fstatat(dirFd, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
             there.st_dev == info.st_dev && there.st_ino == info.st_ino;
    });
  };
  for (const JournalEntry::File &old : entry.files) {
    if (!old.old || old.name == finalBase ||
        std::find(used.begin(), used.end(), old.name) != used.end()) {
      continue;
    }
    int fd =
        openat(dirFd, old.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat info;
    bool free = fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode);
    uint64_t gen = free ? 0 : Generation(fd);
    if (fd >= 0) {
      close(fd);
    }
    if (free) {
      continue;
    }
    bool secondLink =
        old.dev == info.st_dev && old.ino == info.st_ino && old.gen == gen && readAsUsed(info);
    bool made = std::any_of(entry.files.begin(), entry.files.end(), [&](const auto &file) {
      return !file.old && file.dev == info.st_dev && file.ino == info.st_ino && file.gen == gen;
    });
    if (secondLink || (made && !readAsUsed(info))) {
      MadeFile name = RecordOf(dirFd, dir, old.name, info, gen);
      if (name.dirFd >= 0) {
        RemoveMadeFile(name);
        close(name.dirFd);
      }
    }
  }
}

/* The file at name in dirFd, opened to be looked at (no link followed, never waiting), with its
 * identity and generation; false when no plain file stands there. */
bool LookAt(int dirFd, const std::string &name, struct stat *info, uint64_t *gen) {
  int fd = openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  bool there = fd >= 0 && fstat(fd, info) == 0 && S_ISREG(info->st_mode);
  if (there) {
    *gen = Generation(fd);
  }
  if (fd >= 0) {
    close(fd);
  }
  return there;
}

/* Whether the ended put of entry had given its disk the name finalBase (in dirFd) for good: its
 * entry says so ("handed", written once that step was done), or the descriptor it staged beside
 * the name ("<name>~<8 hex digits>", journalled as made) has left that staged name: the one step
 * that shows it at the name (a rename or an exchange) is what moves it from there. Until then no
 * one was shown the put's disk; from then on it is its owner's, whatever she does with it. */
bool HandedOver(int dirFd, const std::string &finalBase, const JournalEntry &entry) {
  if (entry.handed) {
    return true;
  }
  // A staged name holds the put's staged descriptor while it shows any file the put made there
  // (the descriptor is written through a file of its own that then takes the staged name, the
  // number the first one left free to be handed out again).
  std::set<std::string> staged;
  for (const JournalEntry::File &file : entry.files) {
    if (!file.old && file.name.size() == finalBase.size() + 9 &&
        file.name.compare(0, finalBase.size() + 1, finalBase + "~") == 0) {
      staged.insert(file.name);
    }
  }
  return std::any_of(staged.begin(), staged.end(), [&](const std::string &name) {
    struct stat info;
    uint64_t gen = 0;
    return !LookAt(dirFd, name, &info, &gen) ||
           std::none_of(
               entry.files.begin(), entry.files.end(), [&](const JournalEntry::File &file) {
                 return !file.old && file.name.compare(0, name.size(), name) == 0 &&
                        file.dev == info.st_dev && file.ino == info.st_ino && file.gen == gen;
               });
  });
}

/* Whether the ended put's new disk took the name finalBase (in dirFd): its entry notes it ("handed
 * new"), or the file the put made as the new disk's descriptor (staged beside the name, or, for a
 * disk in one file, at its temporary name) stands, by identity and generation, at a name of none
 * of the put's: the name itself, or wherever its owner has moved it since. Its only step there is
 * the one that shows it at the name, and a failed one removes it. Only then is the old disk the
 * put's to remove: until then the old disk's files are their owner's, whatever she has since done
 * with the descriptor that names them. */
bool NewDiskTookName(int dirFd, const std::string &finalBase, const JournalEntry &entry) {
  if (entry.handedNew) {
    return true;
  }
  std::string asideStem = RandomStemOf(entry.aside);
  const char *dot = strrchr(finalBase.c_str(), '.');
  std::string extension = dot != nullptr ? dot : "";
  std::vector<const JournalEntry::File *> descriptors;
  for (const JournalEntry::File &file : entry.files) {
    std::string stem = file.old || file.adopted ? std::string() : entry.PutStemOf(file.name);
    bool staged = !file.old && !file.adopted && file.name.size() == finalBase.size() + 9 &&
                  file.name.compare(0, finalBase.size() + 1, finalBase + "~") == 0;
    if (staged || (!stem.empty() && stem != asideStem && file.name == stem + extension)) {
      descriptors.push_back(&file);
    }
  }
  if (descriptors.empty()) {
    return false;
  }
  std::set<std::string> stems = entry.RandomStems();
  bool took = false;
  ForEachFileIn(
      dirFd,
      [&](const std::string &name) {
        return !took && !entry.OwnTemporaryName(name, stems) && name.rfind(".nfcgone-", 0) != 0;
      },
      [&](const std::string &, int fd, const struct stat &info) {
        if (took) {
          return;
        }
        uint64_t gen = Generation(fd);
        took = std::any_of(descriptors.begin(), descriptors.end(), [&](const auto *file) {
          return file->dev == info.st_dev && file->ino == info.st_ino && file->gen == gen;
        });
      });
  return took;
}

/* Where the file system makes no links, a put over renames the old disk's files to their aside
 * names one by one before the descriptor at the name is replaced: an end between the two leaves
 * the old descriptor at the name (the very file the entry proves) naming files that stand at
 * aside names. Each such file (one the entry proves by identity and generation, at a name of the
 * aside) takes its own name back where nothing stands there, so that the old disk opens whole at
 * its name again; or, ownersMove, where no disk stands at the name and its owner has moved that old
 * descriptor to a name of her own, so that it opens whole there. True when one did. */
bool GiveOldNamesBack(int dirFd, const std::string &finalBase, const JournalEntry &entry,
                      bool ownersMove = false) {
  std::string asideStem = RandomStemOf(entry.aside);
  struct stat info;
  struct stat dir;
  uint64_t gen = 0;
  auto oldDescriptor = [&](const struct stat &at, uint64_t atGen) {
    return std::any_of(entry.files.begin(), entry.files.end(), [&](const JournalEntry::File &file) {
      return file.old && file.name == finalBase && file.dev == at.st_dev && file.ino == at.st_ino &&
             file.gen == atGen;
    });
  };
  bool found = false;
  if (!asideStem.empty() && ownersMove) {
    // Its owner moved that very descriptor to a name of her own (its only name) in the window:
    // it names the old files by their own names still.
    std::set<std::string> stems = entry.RandomStems();
    ForEachFileIn(
        dirFd,
        [&](const std::string &name) {
          return !found && name != finalBase && !entry.OwnTemporaryName(name, stems) &&
                 !IsTemporaryName(name);
        },
        [&](const std::string &, int fd, const struct stat &at) {
          uint64_t atGen = Generation(fd);
          // A number handed out again (a file system without generations) is no proof: that
          // descriptor must still name each old file by its own name.
          std::string text;
          char buffer[8192];
          for (ssize_t got; at.st_size <= 64 * 1024 && text.size() <= 64 * 1024 &&
                            (got = read(fd, buffer, sizeof buffer)) > 0;) {
            text.append(buffer, static_cast<size_t>(got));
          }
          bool namesThem =
              !text.empty() &&
              std::all_of(entry.files.begin(), entry.files.end(), [&](const auto &file) {
                return !file.old || file.name == finalBase ||
                       text.find("\"" + file.name + "\"") != std::string::npos;
              });
          if (!found && at.st_nlink == 1 && namesThem && oldDescriptor(at, atGen)) {
            info = at;
            gen = atGen;
            found = true;
          }
        });
  } else if (!asideStem.empty()) {
    found = LookAt(dirFd, finalBase, &info, &gen) && oldDescriptor(info, gen);
  }
  if (!found || fstat(dirFd, &dir) != 0) {
    return false;  // no old descriptor of the entry's stands there
  }
  std::vector<std::pair<std::string, std::string>> moves; /* aside name, own name */
  ForEachFileIn(
      dirFd, [&](const std::string &name) { return RandomStemOf(name) == asideStem; },
      [&](const std::string &name, int fd, const struct stat &file) {
        uint64_t fileGen = Generation(fd);
        for (const JournalEntry::File &old : entry.files) {
          struct stat taken;
          if (old.old && old.name != finalBase && old.dev == file.st_dev &&
              old.ino == file.st_ino && old.gen == fileGen &&
              fstatat(dirFd, old.name.c_str(), &taken, AT_SYMLINK_NOFOLLOW) != 0 &&
              errno == ENOENT) {
            moves.emplace_back(name, old.name);
            return;
          }
        }
      });
  bool moved = false;
  for (const auto &[aside, own] : moves) {
    // Judged as the put's own steps in the folder were.
    MadeFile at = RecordOf(dirFd, dir, aside, info, gen);
    bool may = at.dirFd >= 0 && MayRemoveIn(at);
    if (at.dirFd >= 0) {
      close(at.dirFd);
    }
    if (may && PutBackAside(dirFd, aside, own)) {
      Log("NFC: '%s', an extent of '%s' an ended put over had renamed to '%s', has its own name "
          "back\n",
          own.c_str(), finalBase.c_str(), aside.c_str());
      moved = true;
    }
  }
  return moved;
}

/* Where the file system makes no links, the old disk takes its own names back (an ended put over's
 * undo, or a finisher's) by renaming its files from their aside names one by one before the
 * descriptor at the name (the put's copy of the aside descriptor, naming the aside files) is
 * replaced: an end between the two leaves that copy at the name with some of the old files at
 * their own names again. Each such file (one the entry proves the old disk's by identity and
 * generation, at its own name) takes again the aside name the copy names for it (its own name with
 * the name's stem replaced by the aside's random stem) where nothing stands there, so that the
 * disk at the name opens whole at its aside files and can be given its own names back as a whole.
 * Only while the name shows a file the put made whose text names those aside names. True when one
 * was moved. */
bool TakeOldNamesAsideAgain(int dirFd, const std::string &finalBase, const JournalEntry &entry) {
  constexpr off_t kDescriptorMax = 64 * 1024; /* a descriptor's text is far shorter */
  std::string asideStem = RandomStemOf(entry.aside);
  struct stat info;
  struct stat dir;
  uint64_t gen = 0;
  if (asideStem.empty() || fstat(dirFd, &dir) != 0 || !LookAt(dirFd, finalBase, &info, &gen) ||
      info.st_size > kDescriptorMax ||
      std::none_of(entry.files.begin(), entry.files.end(), [&](const JournalEntry::File &file) {
        return !file.old && file.dev == info.st_dev && file.ino == info.st_ino && file.gen == gen;
      })) {
    return false;  // the name shows no descriptor the put made
  }
  std::string text;
  int fd =
      openat(dirFd, finalBase.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  struct stat opened;
  if (fd < 0 || fstat(fd, &opened) != 0 || opened.st_dev != info.st_dev ||
      opened.st_ino != info.st_ino) {
    if (fd >= 0) {
      close(fd);
    }
    return false;
  }
  char buffer[8192];
  for (ssize_t got; text.size() <= static_cast<size_t>(kDescriptorMax) &&
                    (got = read(fd, buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  const char *dot = strrchr(finalBase.c_str(), '.');
  std::string finalStem = dot != nullptr
                              ? finalBase.substr(0, static_cast<size_t>(dot - finalBase.c_str()))
                              : finalBase;
  bool moved = false;
  for (const JournalEntry::File &old : entry.files) {
    if (!old.old || old.name == finalBase || old.name.rfind(finalStem, 0) != 0) {
      continue;
    }
    std::string aside = asideStem + old.name.substr(finalStem.size());
    struct stat at;
    struct stat taken;
    uint64_t atGen = 0;
    if (text.find("\"" + aside + "\"") == std::string::npos ||
        !LookAt(dirFd, old.name, &at, &atGen) || at.st_dev != old.dev || at.st_ino != old.ino ||
        atGen != old.gen || fstatat(dirFd, aside.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0 ||
        errno != ENOENT) {
      continue;
    }
    // Judged as the put's own steps in the folder were.
    MadeFile file = RecordOf(dirFd, dir, old.name, at, atGen);
    bool may = file.dirFd >= 0 && MayRemoveIn(file);
    if (file.dirFd >= 0) {
      close(file.dirFd);
    }
    if (may && TakeAside(dirFd, old.name, aside)) {
      Log("NFC: '%s', an extent of '%s' an ended undo of a put over had given its own name "
          "back, is at '%s' again\n",
          old.name.c_str(), finalBase.c_str(), aside.c_str());
      moved = true;
    }
  }
  return moved;
}

/* Journals in the entry a finisher holds (its noteFd) the file at name (of identity info and
 * generation gen) that it takes for one the ended put made before it could journal it
 * (JournalEntry::VouchesUnproven), by identity and as taken so ("adopted"): a finisher that ends
 * while it removes the file leaves it proven, wherever its removal took it, to the next, but only
 * while it is still what that instant leaves (LeftByTheInstant): a file someone has written to
 * since, or linked elsewhere, is no longer one the put made. Where there is no entry to note it
 * in, the file goes all the same. */
void NoteAdopted(const JournalEntry &entry, const std::string &name, const struct stat &info,
                 uint64_t gen) {
  if (entry.noteFd < 0) {
    return;
  }
  std::string line = "adopted " + std::to_string(info.st_dev) + " " + std::to_string(info.st_ino) +
                     " " + std::to_string(gen) + " " + Hex(name) + "\n";
  if (write(entry.noteFd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    NfcError("%s: '%s' could not be journalled\n", "NfcFileDsk", name.c_str());
  }
}

/* Finishes, in the held folder dirFd (of identity dir), what the ended put of entry left of a put
 * to finalBase: where the disk at the name still uses the old disk's aside files, that disk first
 * takes its own names back (UndoEndedSwapIn; where the old descriptor is still at the name, its
 * files renamed aside take their names back, GiveOldNamesBack), and then each file the entry
 * vouches for (JournalEntry::Vouches: by identity and generation, at a name of the put's own; or
 * JournalEntry::VouchesUnproven: made in the instant before its line, journalled then by
 * NoteAdopted) that the disk at the name does not use is removed, with its lock folder, and the
 * lock folders of the put's own names gone. True when nothing of it is left. */
bool FinishEndedPut(int dirFd, const std::string &finalBase, const char *finalPath,
                    const JournalEntry &entry) {
  struct stat disk;
  bool diskThere = fstatat(dirFd, finalBase.c_str(), &disk, AT_SYMLINK_NOFOLLOW) == 0;
  std::vector<std::string> used;
  bool known =
      diskThere && finalPath != nullptr && NamesOfDiskAt(finalPath, finalBase, &used, false);
  if (diskThere && !known && finalPath != nullptr &&
      (GiveOldNamesBack(dirFd, finalBase, entry) ||
       TakeOldNamesAsideAgain(dirFd, finalBase, entry))) {
    known = NamesOfDiskAt(finalPath, finalBase, &used, false);
  }
  if (!diskThere) {
    // The old descriptor its owner moved elsewhere while its files were being renamed aside (no
    // links): they take their own names back, as they would at the name.
    GiveOldNamesBack(dirFd, finalBase, entry, true);
  }
  const char *dot = strrchr(entry.aside.c_str(), '.');
  std::string asideStem =
      dot != nullptr ? entry.aside.substr(0, dot - entry.aside.c_str()) : entry.aside;
  if (!asideStem.empty() && known &&
      std::any_of(used.begin(), used.end(),
                  [&](const std::string &name) { return name.rfind(asideStem, 0) == 0; })) {
    FreeOldNames(dirFd, finalBase, used, entry);
    if (!UndoEndedSwapIn(dirFd, finalPath, entry.aside, entry)) {
      NfcError("%s: '%s' keeps the names its ended put over gave it\n", "NfcFileDskOpenDisk",
               finalBase.c_str());
      return false;  // nothing it uses may go
    }
    Log("NFC: '%s', left by a put over it of a server that has ended, has its own names again\n",
        finalBase.c_str());
    known = NamesOfDiskAt(finalPath, finalBase, &used, false);
  }
  struct stat dir;
  if (fstat(dirFd, &dir) != 0) {
    return false;
  }
  // Judged once the undo above is done: the old disk given its own names back is its owner's.
  bool handed = HandedOver(dirFd, finalBase, entry);
  std::set<std::string> stems = entry.RandomStems();
  std::set<std::string> finals = entry.FinalNames();
  auto listed = [&](const std::string &name) {
    return stems.count(RandomStemOf(name)) != 0 || name.rfind(".nfcgone-", 0) == 0 ||
           (!handed && finals.count(name) != 0) || entry.unproven.count(name) != 0 ||
           std::any_of(entry.files.begin(), entry.files.end(),
                       [&](const JournalEntry::File &file) { return file.name == name; });
  };
  int tookName = -1; /* NewDiskTookName, once asked */
  auto newTook = [&] {
    if (tookName < 0) {
      tookName = NewDiskTookName(dirFd, finalBase, entry) ? 1 : 0;
    }
    return tookName == 1;
  };
  auto readElsewhere = [&](const std::string &name, const struct stat &info) {
    return known && std::any_of(used.begin(), used.end(), [&](const std::string &other) {
             struct stat there;
             return other != name &&
                    fstatat(dirFd, other.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
                    there.st_dev == info.st_dev && there.st_ino == info.st_ino;
           });
  };
  std::vector<MadeFile> proven;
  ForEachFileIn(
      dirFd, [&](const std::string &name) { return name != finalBase && listed(name); },
      [&](const std::string &name, int fd, const struct stat &info) {
        uint64_t gen = Generation(fd);
        // A file the entry proves by identity, or one made in the instant before its line.
        bool unproven = !entry.Vouches(name, info, gen, handed, stems, finals, known);
        if (unproven && !entry.VouchesUnproven(name, info, stems)) {
          return;
        }
        bool old = !unproven &&
                   !std::any_of(entry.files.begin(), entry.files.end(), [&](const auto &file) {
                     return !file.old && file.dev == info.st_dev && file.ino == info.st_ino;
                   });
        // A name the disk at the name uses stays; where that disk cannot be read, only the put's
        // own files at its temporary names go, never an old disk's file.
        bool inUse = known ? std::find(used.begin(), used.end(), name) != used.end()
                           : diskThere && (old || !IsTemporaryName(name));
        // An old disk's file is the put's to remove only once its new disk took the name, or
        // where the disk at the name reads that very file at another name (a second link the
        // swap-in had yet to remove): until then it is its owner's, wherever she has moved the
        // descriptor that names it, and stays where it is. Its descriptor apart from its extents,
        // exchanged out of the name for the one naming them aside, holds none of its data.
        bool descriptorApart =
            old &&
            std::any_of(entry.files.begin(), entry.files.end(),
                        [&](const JournalEntry::File &file) {
                          return file.old && file.name == finalBase && file.dev == info.st_dev &&
                                 file.ino == info.st_ino && file.gen == gen;
                        }) &&
            std::any_of(
                entry.files.begin(), entry.files.end(),
                [&](const JournalEntry::File &file) { return file.old && file.name != finalBase; });
        if (!inUse && old && !descriptorApart && !readElsewhere(name, info) && !newTook()) {
          Log("NFC: '%s', a file of the disk a put over '%s' of a server that has ended had "
              "taken aside, stays its owner's\n",
              name.c_str(), finalBase.c_str());
          return;
        }
        if (!inUse) {
          if (unproven) {
            NoteAdopted(entry, name, info, gen);
          }
          proven.push_back(RecordOf(dirFd, dir, name, info, gen));
          proven.back().adopted =
              unproven ||
              std::any_of(entry.files.begin(), entry.files.end(), [&](const auto &file) {
                return file.adopted && file.dev == info.st_dev && file.ino == info.st_ino;
              });
        }
      });
  // The ended put's own process, where it ran in another pid namespace (whose pid may name another
  // process here), is looked for there: seen running, it holds what its members say; not seen (it
  // has ended, or its namespace is not one this server sees into), nothing. In this namespace, or
  // one not known, it is judged as any member is: a put ends while its process runs on where its
  // entry is left, and that process may hold a lock here since.
  PutProcess put;
  uint64_t ownSpace = OwnPidSpace();
  if (entry.space != 0 && ownSpace != 0 && entry.space != ownSpace) {
    put.pid = entry.pid;
    put.start = entry.start;
    put.runs = SeenInPidSpace(entry.space, entry.pid, entry.start);
  }
  bool all = true;
  for (MadeFile &file : proven) {
    struct stat gone;
    if (file.dirFd >= 0 && RemoveMadeFile(file) &&
        fstatat(dirFd, file.base.c_str(), &gone, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
      RemoveLockFolder(dirFd, file.base, put);
      Log("NFC: '%s', left by an unfinished put to '%s' of a server that has ended, was "
          "removed\n",
          file.base.c_str(), finalBase.c_str());
    } else {
      all = false;
    }
    if (file.dirFd >= 0) {
      close(file.dirFd);
    }
  }
  // The disk library's lock folder of a file of the put's own that is gone (its temporary
  // descriptor, renamed or removed while the server that held its member was killed) goes too:
  // only at such a name of the put's, and only holding nothing but lock members of this user.
  std::set<std::string> own;
  for (const JournalEntry::File &file : entry.files) {
    if (!file.old && (stems.count(RandomStemOf(file.name)) != 0 || IsTemporaryName(file.name))) {
      own.insert(file.name);
    }
  }
  for (const std::string &name : entry.making) {
    if (entry.OwnTemporaryName(name, stems)) {
      own.insert(name);
    }
  }
  if (!RandomStemOf(entry.aside).empty()) {
    own.insert(entry.aside);
  }
  for (const std::string &name : own) {
    struct stat gone;
    if (fstatat(dirFd, name.c_str(), &gone, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
      RemoveLockFolder(dirFd, name, put);
    }
  }
  return all;
}

/* Whether the put of entry has ended, lockTaken telling whether its lock could be taken now. Only
 * an entry whose lock is had is ever judged ended: a lock held is a put, or another finisher, at
 * work. An entry of this very kernel (its boot, in any container or pid namespace) has then
 * ended, whatever machine text it names. A lock is as wide as one machine only where the journal
 * folder is shared over the network, so an entry of another machine is never judged here (left,
 * and said); one of this machine's earlier boot, or one that names no machine (written before),
 * has ended. One of the older kind has ended once its process, seen in this pid namespace, has. */
bool PutEnded(const JournalEntry &entry, bool lockTaken) {
  if (!lockTaken) {
    return false;
  }
  if (!entry.locked) {
    return entry.space == OwnPidSpace() && EntryProcessEnded(entry.pid, entry.start);
  }
  const std::string &boot = OwnBoot();
  if (!boot.empty() && entry.boot == boot) {
    return true;
  }
  if (!entry.machine.empty() && entry.machine != OwnMachine()) {
    NfcDebug("NFC: the journal entry '%s' is another machine's: it is left\n", entry.name.c_str());
    return false;
  }
  return true;
}

/* Finishes the entry name (open at fd) of the journal folder journalFd if its put has ended. mine
 * tells, from the entry as read with no lock held, whether this finisher may finish it at all (a
 * put, only the entries of its own folder and name); any other entry is left untouched, its lock
 * never taken, not even for a look: every finisher takes a lock it cannot have for a put at work
 * and leaves that entry, so a finisher that merely looked at another's entry (a put of another
 * name, as a server's first session begins) would keep the one that is to finish it (the sweep of
 * that server's start, on a thread of its own) from it. reach gives the folder the entry names,
 * held (-1: none to act in), from the entry as read with no lock held: a folder that makes the look
 * wait holds no entry's lock meanwhile. Only then is the entry's lock taken, without waiting (a put
 * that holds it still runs, in this process or another, in any pid namespace; or a finisher that
 * finishes it), the entry read again, judged (PutEnded) and, when it still names the folder held,
 * finished (finish: true when nothing of it is left) and removed; its lock goes with fd. An entry
 * cut before its head was whole proves nothing and goes once its lock can be taken and no put is
 * between naming and locking an entry (below). */
template <typename Mine, typename Reach, typename Finish>
void FinishEndedEntry(int journalFd, const std::string &name, int fd, Mine mine, Reach reach,
                      Finish finish) {
  JournalEntry seen;
  bool whole = ReadJournalEntry(fd, name, &seen);
  bool ours = !whole || mine(seen);
  bool free = ours && flock(fd, LOCK_EX | LOCK_NB) == 0;
  if (gNfcPutEntryJudged != nullptr) {
    gNfcPutEntryJudged(name.c_str());
  }
  if (!ours || (whole && (!PutEnded(seen, free) || (free && flock(fd, LOCK_UN) != 0)))) {
    return;
  }
  int dirFd = whole ? reach(seen) : -1;
  // An ended put whose entry names no file and no aside left nothing to finish wherever its folder
  // is now: the entry goes, its folder reached or not.
  if (whole && dirFd < 0 && !seen.NamesNothing()) {
    return;
  }
  JournalEntry entry;
  struct stat info;
  bool taken = flock(fd, LOCK_EX | LOCK_NB) == 0;
  bool fine = fstat(fd, &info) == 0 && info.st_uid == geteuid() && info.st_nlink == 1 &&
              lseek(fd, 0, SEEK_SET) == 0;
  if (fine && !whole) {
    // An entry named before it was locked (where no unnamed one could be made), its lock free
    // (held here now: its put, were it alive, would wait to lock it): of this boot (the name
    // carries it), its put has ended once no put is between naming and locking an entry (the
    // naming lock had exclusively), in whatever pid namespace it ran. One of another boot (another
    // machine's, where the journal folder is shared over the network, or an earlier boot's) is
    // left. Names written by the builds before, which take no naming lock, are judged by their
    // process: the pid namespace the name gives must be the finisher's own and run no process of
    // its pid (a start time read through /proc is shifted by the reader's time namespace; a pid
    // taken again keeps the entry until that process has ended; a namespace of 0 could not be
    // read and proves nothing); the oldest names, by pid and start time. An entry too large to be
    // one cut before its head was whole is never taken for one.
    int naming = -1;
    auto ended = [&name, &naming, journalFd] {
      unsigned long long pid = 0;
      unsigned long long start = 0;
      unsigned long long space = 0;
      char boot[65] = {};
      int fields = sscanf(name.c_str(), "%llu-%llu-%llu-%64[0-9a-f]-", &pid, &start, &space, boot);
      long dashes = std::count(name.begin(), name.end(), '-');
      if (dashes < 3) {
        return fields >= 2 && pid <= INT_MAX && EntryProcessEnded(static_cast<pid_t>(pid), start);
      }
      if (dashes == 3) {
        return fields >= 3 && space != 0 && space == OwnPidSpace() && pid > 0 && pid <= INT_MAX &&
               kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
      }
      return fields == 4 && BootInName() != "0" && BootInName() == boot &&
             (naming = LockNaming(journalFd, true)) >= 0;
    };
    if (taken && info.st_size <= kHeadlessEntryMax && !ReadJournalEntry(fd, name, &entry) &&
        ended()) {
      unlinkat(journalFd, name.c_str(), 0);
    }
    if (naming >= 0) {
      close(naming);
    }
    return;
  }
  bool ended = fine && ReadJournalEntry(fd, name, &entry) && PutEnded(entry, taken) &&
               entry.dirDev == seen.dirDev && entry.dirIno == seen.dirIno &&
               entry.dirGen == seen.dirGen && entry.finalBase == seen.finalBase;
  if (ended && dirFd >= 0) {
    // Opened again to be appended to (the lock stays on fd's description), only as that very file.
    entry.noteFd = openat(journalFd, name.c_str(),
                          O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat note;
    if (entry.noteFd >= 0 && (fstat(entry.noteFd, &note) != 0 || note.st_dev != info.st_dev ||
                              note.st_ino != info.st_ino)) {
      close(std::exchange(entry.noteFd, -1));
    }
  }
  if (ended && (dirFd >= 0 ? finish(dirFd, entry) : entry.NamesNothing())) {
    unlinkat(journalFd, name.c_str(), 0);
  }
  if (entry.noteFd >= 0) {
    close(entry.noteFd);
  }
  if (dirFd >= 0) {
    close(dirFd);
  }
}

bool SweepHolds(const std::string &name, bool *leftWaiting = nullptr);

/* What a put finds of the sweep that holds its name's ended entry. */
enum class SweepHold {
  kGone,        /* none holds it now */
  kLeftWaiting, /* one holds it that has waited on it past a request's time limit */
  kAtWork,      /* one holds it that works on it still */
};

/* Waits until no sweep of this process at work holds the entry name (one finishing the ended put of
 * this very name, whose files move meanwhile at the names this put would take), half a request's
 * time limit at most or until the session has ended. A sweep that has waited on the entry past a
 * request's time limit (its folder's file system does not answer) is left where it waits, as every
 * later sweep leaves it: a put does not wait for it either, nor is it refused for it for good. */
SweepHold AwaitSweep(const std::string &name) {
  if (gNfcPutWaitsForEntry != nullptr) {
    gNfcPutWaitsForEntry(name.c_str());
  }
  uint64_t limitUs = static_cast<uint64_t>(gNfcTimeouts.requestTimeoutMs) * 500;
  uint64_t start = NfcNowUs();
  for (bool leftWaiting = false; SweepHolds(name, &leftWaiting);) {
    if (leftWaiting) {
      return SweepHold::kLeftWaiting;
    }
    if (NfcServeAbandoned() || (limitUs != 0 && NfcNowUs() - start >= limitUs)) {
      return SweepHold::kAtWork;
    }
    usleep(10000);
  }
  return SweepHold::kGone;
}

/* What ended servers left of puts to finalBase (at finalPath) in the held directory dirFd, as
 * their journal entries prove it: each entry of that folder (by identity) and name, of a put that
 * has ended, is finished (FinishEndedPut) and removed last. Nothing else is believed: a file the
 * journal does not prove, whatever its name, bytes, owner or marks, is never touched. An entry of
 * that folder and name that a sweep of this process holds (finishing it) is waited for, a while at
 * most, and then finished here where still left: until then its files may be moving at the very
 * names this put would take. False when the sweep still holds it: the put must not go on. */
bool RemoveLeftovers(int dirFd, const std::string &finalBase, const char *finalPath) {
  struct stat dir;
  if (dirFd < 0 || finalBase.empty() || fstat(dirFd, &dir) != 0) {
    return true;
  }
  int journalFd = NfcOpenPutJournalFolder(false);
  if (journalFd < 0) {
    return true;
  }
  uint64_t dirGen = FolderGeneration(dirFd);
  auto ours = [&](const JournalEntry &entry) {
    return entry.dirDev == dir.st_dev && entry.dirIno == dir.st_ino && entry.dirGen == dirGen &&
           entry.finalBase == finalBase;
  };
  bool free = true;
  ForEachEntryIn(journalFd, [&](const std::string &name, int fd, const struct stat &) {
    auto finish = [&] {
      FinishEndedEntry(
          journalFd, name, fd, ours,
          [&](const JournalEntry &entry) {
            return ours(entry) ? fcntl(dirFd, F_DUPFD_CLOEXEC, 0) : -1;
          },
          [&](int, const JournalEntry &entry) {
            return FinishEndedPut(dirFd, finalBase, finalPath, entry);
          });
    };
    finish();
    // Still there, in a sweep's hands, of this very folder and name (read again only then: most
    // puts meet no sweep at all).
    JournalEntry entry;
    struct stat info;
    if (!SweepHolds(name) || fstat(fd, &info) != 0 || info.st_nlink == 0 ||
        lseek(fd, 0, SEEK_SET) != 0 || !ReadJournalEntry(fd, name, &entry) || !ours(entry)) {
      return;
    }
    SweepHold hold = AwaitSweep(name);
    if (hold == SweepHold::kLeftWaiting) {
      Log("NFC: the ended put to '%s' is held by a sweep left waiting in its folder: this put goes "
          "on beside it\n",
          finalBase.c_str());
      return;
    }
    if (hold == SweepHold::kAtWork) {
      NfcError("%s: an ended put to '%s' is still being finished: this one does not begin\n",
               "NfcFileDskOpenDisk", finalBase.c_str());
      free = false;
      return;
    }
    lseek(fd, 0, SEEK_SET);
    finish();
  });
  close(journalFd);
  return free;
}

/* Writes the staged sectors at the current sector. */
bool FlushStaging(NfcFileDsk *dsk) {
  if (dsk->stagingFill == 0) {
    return true;
  }
  NfcDebug("Writing %d sectors, @ %lld\n", static_cast<int>(dsk->stagingFill),
           static_cast<long long>(dsk->curSector));
  if (Failed(dsk, Nfc_DivuVov_Write(dsk->disk, dsk->curSector, dsk->stagingFill, dsk->staging,
                                    nullptr, nullptr))) {
    NfcError("Write failed curSector = %lld, numSectors = %d :%s (%d)\n",
             static_cast<long long>(dsk->curSector), static_cast<int>(dsk->stagingFill),
             Nfc_DivuVov_Err2String(dsk->lastError), static_cast<int>(dsk->lastError));
    return false;
  }
  dsk->curSector += dsk->stagingFill;
  dsk->stagingFill = 0;
  return true;
}

/* The directory holding path (a new string). */
char *DirectoryOf(const char *path) {
  const char *slash = strrchr(path, '/');
  if (slash == nullptr) {
    return Util_SafeStrdup(".");
  }
  return Str_SafeAsprintf(nullptr, "%.*s", static_cast<int>(slash == path ? 1 : slash - path),
                          path);
}

constexpr uint64_t kJournalHead = 16;

/* A journal file in the held directory dirFd: unnamed, or where the file system has no unnamed
 * files, a new name made there (never followed) and removed there at once. -1 with errno. */
int MakeJournal(int dirFd) {
  int fd = -1;
  if (!gNfcFileDskNamedJournal) {
    fd = openat(dirFd, ".", O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR)) {
      return fd;
    }
  }
  for (int attempt = 0; attempt < 16; attempt++) {
    uint32_t random = 0;
    if (!Random_Crypto(sizeof random, &random)) {
      errno = EIO;
      return -1;
    }
    char name[32];
    snprintf(name, sizeof name, ".nfcundo-%08x", random);
    fd = openat(dirFd, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      if (unlinkat(dirFd, name, 0) != 0) {
        int error = errno;
        close(fd);
        errno = error;
        return -1;
      }
      return fd;
    }
    if (errno != EEXIST) {
      return -1;
    }
  }
  return -1;
}

/* The pieces of [first, end) the journal does not keep yet, in order. */
std::vector<std::pair<uint64_t, uint64_t>> NotYetKept(const UndoJournal *undo, uint64_t first,
                                                      uint64_t end) {
  std::vector<std::pair<uint64_t, uint64_t>> pieces;
  auto at = undo->kept.upper_bound(first);
  if (at != undo->kept.begin() && std::prev(at)->second > first) {
    first = std::prev(at)->second;
  }
  for (; first < end; ++at) {
    uint64_t stop = at != undo->kept.end() && at->first < end ? at->first : end;
    if (first < stop) {
      pieces.emplace_back(first, stop);
    }
    if (at == undo->kept.end()) {
      break;
    }
    first = at->second;
  }
  return pieces;
}

/* Notes [first, end) as kept, merged with the ranges it touches. */
void MarkKept(UndoJournal *undo, uint64_t first, uint64_t end) {
  auto at = undo->kept.upper_bound(first);
  if (at != undo->kept.begin() && std::prev(at)->second >= first) {
    --at;
    first = at->first;
  }
  while (at != undo->kept.end() && at->first <= end) {
    end = at->second > end ? at->second : end;
    at = undo->kept.erase(at);
  }
  undo->kept[first] = end;
}

/* Appends the record of the sectors [first, end) as the disk reads them now. */
bool JournalRange(NfcFileDsk *dsk, uint64_t first, uint64_t end) {
  UndoJournal *undo = dsk->undo;
  uint64_t count = end - first;
  // Every range kept starts and ends on a grain (or the disk's end) and is kept once: the journal
  // never needs more than the disk's sectors with a head for each of its grains. Beyond that it
  // would follow a peer's stream without end; it refuses instead.
  uint64_t grain = dsk->chunkSize != 0 ? dsk->chunkSize : 1;
  uint64_t limit = dsk->capacity * kSector + (dsk->capacity / grain + 1) * kJournalHead;
  if (undo->end + kJournalHead + count * kSector > limit) {
    NfcError("%s: The undo journal would grow past the %llu bytes the disk can need\n",
             "NfcFileDeltaDskWriteData", static_cast<unsigned long long>(limit));
    return false;
  }
  DiskHandle *reader = dsk->disk;
  if ((dsk->openFlags & OPEN_PARENT) == 0) {
    if (dsk->undoReader == nullptr &&
        !DivuVov_IsSuccess(Nfc_DivuVov_Open(dsk->inPlacePath, OPEN_RDONLY | OPEN_PARENT, nullptr,
                                            &dsk->undoReader))) {
      dsk->undoReader = nullptr;  // no parents to be had: the disk alone is what it reads as
    }
    reader = dsk->undoReader != nullptr ? dsk->undoReader : dsk->disk;
  }
  uint64_t at = undo->end;
  uint8_t head[kJournalHead];
  PutU64(head, first);
  PutU64(head + 8, count);
  bool ok = pwrite(undo->fd, head, sizeof head, static_cast<off_t>(at)) ==
            static_cast<ssize_t>(sizeof head);
  uint64_t offset = at + sizeof head;
  for (uint64_t done = 0; ok && done < count;) {
    uint64_t piece = count - done < kStagingSectors ? count - done : kStagingSectors;
    size_t bytes = static_cast<size_t>(piece) * kSector;
    if (Failed(dsk,
               Nfc_DivuVov_Read(reader, first + done, piece, dsk->staging, nullptr, nullptr))) {
      NfcError("%s: Failed to read the sectors to be overwritten @ %llu: %s (%d)\n",
               "NfcFileDeltaDskWriteData", static_cast<unsigned long long>(first + done),
               Nfc_DivuVov_Err2String(dsk->lastError), static_cast<int>(dsk->lastError));
      return false;
    }
    ok = pwrite(undo->fd, dsk->staging, bytes, static_cast<off_t>(offset)) ==
         static_cast<ssize_t>(bytes);
    offset += bytes;
    done += piece;
  }
  if (!ok) {
    NfcError("%s: Failed to keep the sectors to be overwritten: %s\n", "NfcFileDeltaDskWriteData",
             strerror(errno));
    return false;
  }
  undo->records.push_back(at);
  undo->end = offset;
  MarkKept(undo, first, end);
  return true;
}

/* Keeps the old content of count sectors at first in the journal before a delta overwrites them:
 * of the whole grains they lie in, as a write into part of a grain may change the rest of it
 * (a grain new to a disk open without its parents is filled with zeros). */
bool JournalOldSectors(NfcFileDsk *dsk, uint64_t first, uint64_t count) {
  uint64_t grain = dsk->chunkSize != 0 ? dsk->chunkSize : 1;
  uint64_t end = first + count;
  first -= first % grain;
  end = end % grain == 0 ? end : end + grain - end % grain;
  end = end < dsk->capacity ? end : dsk->capacity;
  if (dsk->undo == nullptr) {
    dsk->undo = new UndoJournal;
    if (gNfcFileDskBeforeJournal != nullptr) {
      gNfcFileDskBeforeJournal(dsk->directory);
    }
    // Made in the directory judged at the open, held since: never where its name leads now.
    dsk->undo->fd = MakeJournal(dsk->directoryFd);
    if (dsk->undo->fd < 0) {
      NfcError("%s: Failed to make an undo journal in %s: %s\n", "NfcFileDeltaDskWriteData",
               dsk->directory, strerror(errno));
      return false;
    }
    if (gNfcFileDskJournalMade != nullptr) {
      gNfcFileDskJournalMade(dsk->undo->fd);
    }
  }
  if (dsk->undo->fd < 0) {
    return false;
  }
  for (const auto &[from, to] : NotYetKept(dsk->undo, first, end)) {
    if (!JournalRange(dsk, from, to)) {
      return false;
    }
  }
  return true;
}

/* Writes back, newest first, what the journal kept: the disk reads as before the delta. */
bool UndoJournalled(NfcFileDsk *dsk) {
  UndoJournal *undo = dsk->undo;
  bool ok = true;
  for (auto record = undo->records.rbegin(); record != undo->records.rend(); ++record) {
    uint8_t head[16];
    if (pread(undo->fd, head, sizeof head, static_cast<off_t>(*record)) !=
        static_cast<ssize_t>(sizeof head)) {
      ok = false;
      continue;
    }
    uint64_t first = GetU64(head);
    uint64_t count = GetU64(head + 8);
    uint64_t offset = *record + sizeof head;
    for (uint64_t done = 0; done < count;) {
      uint64_t piece = count - done < kStagingSectors ? count - done : kStagingSectors;
      size_t bytes = static_cast<size_t>(piece) * kSector;
      if (pread(undo->fd, dsk->staging, bytes, static_cast<off_t>(offset)) !=
              static_cast<ssize_t>(bytes) ||
          Failed(dsk, Nfc_DivuVov_Write(dsk->disk, first + done, piece, dsk->staging, nullptr,
                                        nullptr))) {
        NfcError("%s: Failed to restore %llu sectors @ %llu\n", "NfcFileDskClose",
                 static_cast<unsigned long long>(piece),
                 static_cast<unsigned long long>(first + done));
        ok = false;
      }
      offset += bytes;
      done += piece;
    }
  }
  return ok;
}

/* A disk that takes its whole capacity as it is made must fit in the free space of the directory
 * it is made in (for a peer the one its judge holds), measured before any work: a put far larger
 * than the space fails at once and makes nothing. */
NfcErrorCode CheckRoom(const NfcDiskCreateParams *request, const char *createPath) {
  NfcDivuVovCreateKind kind = NfcDivuVovChooseCreate(request, geteuid() == 0, true);
  bool allocates =
      (request->flags & NFC_DISK_CREATE_PREALLOCATED) != 0 &&
      (kind == NfcDivuVovCreateKind::MonoFlat || kind == NfcDivuVovCreateKind::TwoGBFlat ||
       kind == NfcDivuVovCreateKind::Zelt || kind == NfcDivuVovCreateKind::ZeltClone);
  if (!allocates) {
    return NFC_SUCCESS;
  }
  NfcResolvedName placed;
  int refused = NfcDiskJudge::Place(createPath, true, &placed);
  if (refused != 0) {
    NfcError("Failed to create disk %s: %s (%d).\n", createPath, strerror(refused), refused);
    return refused == EACCES ? NFC_NO_PERMISSION : NFC_FILE_ERROR;
  }
  uint64_t available = placed.dirFd == AT_FDCWD ? File_GetFreeSpace(createPath, false)
                                                : File_GetFreeSpaceAt(placed.dirFd);
  if (available < request->capacity) {
    NfcError("Failed to create disk %s: %llu bytes asked, %llu free.\n", createPath,
             static_cast<unsigned long long>(request->capacity),
             static_cast<unsigned long long>(available));
    return NFC_NO_DISKSPACE;
  }
  return NFC_SUCCESS;
}

/* Opens the disk at path, creating a destination that has an expected size (an existing disk
 * is opened in place only when inPlace allows it), with openFlags. */
NfcErrorCode OpenDisk(const char *path, void **backend, NfcFileOptions *options, uint32_t openFlags,
                      bool inPlace, char **localPath) {
  NfcFileDsk *dsk = static_cast<NfcFileDsk *>(Util_SafeCalloc(1, sizeof(NfcFileDsk)));
  *backend = dsk;
  dsk->directoryFd = -1;
  dsk->createFlags = options->createFlags;
  dsk->sourceCID = -1;
  dsk->sourceParentCID = -1;
  dsk->progressUs = Now();
  dsk->destination = !options->source;
  const char *openPath = path;
  std::unique_ptr<char, decltype(&free)> renamed(nullptr, free);
  if (!options->source && !(inPlace && options->size == 0)) {
    // What an ended server left of an earlier put of this name goes first: its files would hold
    // the names this put's disk takes.
    struct HeldFd {
      int fd = -1;
      ~HeldFd() {
        if (fd >= 0) {
          close(fd);
        }
      }
    } journalDir;
    std::string journalBase;
    {
      NfcResolvedName placed;
      if (NfcDiskJudge::Place(path, true, &placed) == 0 && placed.dirFd >= 0 && !placed.missing) {
        if (!RemoveLeftovers(placed.dirFd, placed.base, path)) {
          NfcError("Failed to create disk %s: %s (%d).\n", path, "its ended put is being finished",
                   0);
          dsk->lastError = static_cast<DivuVovError>(DIVUVOV_FILEIO);
          return NFC_FILE_ERROR;
        }
        journalDir.fd = std::exchange(placed.dirFd, -1);
        journalBase = placed.base;
      }
    }
    dsk->overwrite = (options->createFlags & NFC_FILE_CREATE_OVERWRITE) != 0;
    if (!dsk->overwrite && (options->createFlags & NFC_FILE_CREATE_RENAME) != 0 &&
        File_Exists(path)) {
      renamed.reset(NfcFileDskFreeName(path));
      if (renamed == nullptr) {
        NfcError("Failed to create disk %s: %s (%d).\n", path, "no free name", 0);
        return NFC_WOULD_OVERWRITE;
      }
      path = renamed.get();
      // The free name is in the same folder: the put is journalled under it.
      const char *freeSlash = strrchr(path, '/');
      journalBase = freeSlash != nullptr ? freeSlash + 1 : path;
    }
    if (!dsk->overwrite && File_Exists(path)) {
      NfcError("Failed to create disk %s: %s (%d).\n", path, "exists", 0);
      return NFC_WOULD_OVERWRITE;
    }
    NfcDiskCreateParams request = {};
    request.capacity = options->size;
    request.flags = options->createFlags;
    request.parentPath = options->parentPath;
    request.grainSize = options->grainSize;
    // The disk is made under a temporary name and takes its own only once complete, its
    // descriptor last: a disk it would replace stays until then, and no name a peer asked for
    // ever shows an unfinished disk, however the server ends. Its files carry the put's mark
    // until then (OwnMark), so that a later put of the name can tell what an ended one left.
    bool replaces = File_Exists(path);
    dsk->replaces = replaces;
    dsk->tempPath = NfcFileDskTempName(path);
    if (replaces) {
      dsk->judgedFolders = NfcKeepHeldFolders();
    }
    const char *createPath = dsk->tempPath;
    NfcErrorCode room = CheckRoom(&request, createPath);
    if (room != NFC_SUCCESS) {
      dsk->lastError = static_cast<DivuVovError>(DIVUVOV_INVAL);
      return room;
    }
    dsk->made = new MadeFiles;
    // Journalled from before its first file: a later put of the name finishes what this one
    // leaves, should the server end before it does.
    const char *finalSlash = strrchr(path, '/');
    if (journalDir.fd >= 0 && journalBase == (finalSlash != nullptr ? finalSlash + 1 : path)) {
      dsk->made->journal = BeginJournal(journalDir.fd, journalBase);
      if (dsk->made->journal == nullptr && replaces) {
        // Unjournalled, a swap-in the server's end cut could not be finished: a new disk goes on
        // without its entry (what an end leaves of it stays at temporary names), a put over not.
        NfcError("%s: the put over '%s' is refused: %s\n", "NfcFileDsk", path,
                 NfcPutJournalRefusal().c_str());
        dsk->lastError = static_cast<DivuVovError>(DIVUVOV_FILEIO);
        return NFC_FILE_ERROR;
      }
    }
    DivuVovError created;
    {
      Recording recording(dsk->made);
      created = Nfc_DivuVov_Create(&request, createPath);
    }
    dsk->createdHere = true;
    if (DivuVov_IsSuccess(created) && gNfcFileDskAfterCreate != nullptr) {
      gNfcFileDskAfterCreate(createPath);
    }
    if (Failed(dsk, created)) {
      NfcError("Failed to create disk %s: %s (%d).\n", path, Nfc_DivuVov_Err2String(dsk->lastError),
               static_cast<int>(dsk->lastError));
      return Nfc_DivuVovErrToNfcErr(dsk->lastError);
    }
    const char *slash = strrchr(createPath, '/');
    if (dsk->made->failed || !dsk->made->Holds(slash != nullptr ? slash + 1 : createPath)) {
      // What was made but not recorded could not be removed surely later: the put fails now, and
      // its close removes what was recorded, nothing else.
      NfcError("Failed to hold the files of disk %s.\n", createPath);
      dsk->lastError = static_cast<DivuVovError>(DIVUVOV_INVAL);
      return NFC_FILE_ERROR;
    }
    dsk->skipZero = (options->createFlags & 0xC0) != 0x40;
    dsk->finalPath = Util_SafeStrdup(path);
    dsk->options = options;
    openPath = createPath;
    path = dsk->finalPath;
  } else if (!options->source) {
    // Written in place: what it overwrites is kept beside it until the transfer is complete, in
    // the directory the disk is found in now (for a peer, the one its judge resolved), held.
    dsk->options = options;
    dsk->directory = DirectoryOf(path);
    NfcResolvedName placed;
    int refused = NfcDiskJudge::Place(path, true, &placed);
    if (refused == 0 && placed.dirFd == AT_FDCWD) {
      dsk->directoryFd = Posix_Open(dsk->directory, O_PATH | O_DIRECTORY | O_CLOEXEC);
      refused = dsk->directoryFd < 0 ? errno : 0;
    } else if (refused == 0) {
      dsk->directoryFd = std::exchange(placed.dirFd, -1);
    }
    if (refused != 0) {
      NfcError("%s: Failed to hold the directory of '%s': %s\n", "NfcFileDskOpenDisk", path,
               strerror(refused));
      return refused == EACCES ? NFC_NO_PERMISSION : NFC_FILE_ERROR;
    }
    dsk->inPlacePath = Util_SafeStrdup(path);
    dsk->openFlags = openFlags;
  }
  if (options->diskText != nullptr && options->diskText[0] != '\0') {
    if (KeySafeUserRing_Create(&dsk->ring) != KEYSAFE_ERROR_SUCCESS ||
        KeySafeUserRing_AddPassphrase(dsk->ring, options->diskText, "AES-128") !=
            KEYSAFE_ERROR_SUCCESS) {
      NfcError("%s: Failed to make the key ring for '%s'\n", "NfcFileDskOpenDisk", path);
      return NFC_NO_MEMORY;
    }
  }
  uint32_t flags = openFlags;
  if (options->source) {
    flags |= OPEN_RDONLY;
  }
  DivuVovError opened;
  {
    Recording recording(dsk->made);
    opened = Nfc_DivuVov_Open(openPath, flags, dsk->ring, &dsk->disk);
  }
  if (Failed(dsk, opened)) {
    NfcError("%s: Failed to open '%s': %s (%d).\n", "NfcFileDskOpenDisk", path,
             Nfc_DivuVov_Err2String(dsk->lastError), static_cast<int>(dsk->lastError));
    dsk->disk = nullptr;
    return Nfc_DivuVovErrToNfcErr(dsk->lastError);
  }
  if (dsk->made != nullptr && dsk->made->failed) {
    NfcError("%s: Failed to hold the files of disk '%s'\n", "NfcFileDskOpenDisk", path);
    return NFC_FILE_ERROR;
  }
  if (Failed(dsk, Nfc_DivuVov_GetSize(dsk->disk, &dsk->capacity, nullptr))) {
    NfcError("%s: Failed to get size info for disk '%s': %s (%d).\n", "NfcFileDskOpenDisk", path,
             Nfc_DivuVov_Err2String(dsk->lastError), static_cast<int>(dsk->lastError));
    return Nfc_DivuVovErrToNfcErr(dsk->lastError);
  }
  // Not every disk kind counts its allocation: then the whole capacity is taken as used.
  if (!DivuVov_IsSuccess(Nfc_DivuVov_GetSize(dsk->disk, nullptr, &dsk->spaceUsed))) {
    dsk->spaceUsed = dsk->capacity * kSector;
  }
  if (options->source) {
    uint32_t cid = 0;
    if (DivuVov_IsSuccess(Nfc_DivuVov_GetContentID(dsk->disk, &cid))) {
      dsk->sourceCID = cid;
    } else {
      NfcDebug("%s: Failed to get content ID for disk '%s'\n", "NfcFileDskOpenDisk", path);
    }
  } else if (dsk->createdHere) {
    *localPath = Util_SafeStrdup(path);
  }
  dsk->staging = static_cast<uint8_t *>(Util_SafeCalloc(kStagingSectors, kSector));
  NfcDebug("%s: Succesfully opened disk %s, capacity = %llu\n", "NfcFileDskOpenDisk", path,
           static_cast<unsigned long long>(dsk->capacity));
  return NFC_SUCCESS;
}

/* Whether the top link keeps its data in grains: a child always does, a single link by its
 * create type (monolithic, legacy and split sparse, cluster and legacy cluster sparse, the
 * virtual-PC sparse, stream-optimized and seSparse kinds). */
bool TopLinkIsSparse(DiskHandle *disk) {
  DivuVovInfo *info = nullptr;
  if (!DivuVov_IsSuccess(Nfc_DivuVov_GetInfo(disk, &info)) || info == nullptr) {
    return false;
  }
  static constexpr uint32_t kSparseTypes[] = {2, 4, 7, 12, 14, 21, 22, 26};
  bool sparse = info->numLinks > 1;
  for (uint32_t type : kSparseTypes) {
    sparse = sparse || info->createType == type;
  }
  Nfc_DivuVov_FreeInfo(info);
  return sparse;
}

/* The chunk size of the top link (what a delta source walks by), and its grain into the options:
 * 0 for a disk that is not sparse. */
void ReadGrainSize(NfcFileDsk *dsk, const char *who, const char *path, NfcFileOptions *options) {
  uint64_t chunk = 0;
  DivuVovError error = Nfc_DivuVov_GetSectorChunkSize(dsk->disk, 0, 1, &chunk);
  if (!DivuVov_IsSuccess(error)) {
    NfcDebug("%s: Failed to get grain size for disk '%s': %s (%d)\n", who, path,
             Nfc_DivuVov_Err2String(error), static_cast<int>(error));
    chunk = 0;
  }
  dsk->chunkSize = chunk;
  options->grainSize = TopLinkIsSparse(dsk->disk) ? static_cast<uint32_t>(chunk) : 0;
}

NfcErrorCode DskOpen(const char *path, uint32_t, void **backend, NfcFileOptions *options,
                     char **localPath) {
  uint32_t flags =
      options->access != nullptr ? *static_cast<uint32_t *>(options->access) : kOpenFlags;
  // A destination without an expected size is an existing disk opened for writing in place.
  NfcErrorCode code = OpenDisk(path, backend, options, flags, true, localPath);
  if (code != NFC_SUCCESS) {
    return code;
  }
  NfcFileDsk *dsk = static_cast<NfcFileDsk *>(*backend);
  char *hw = nullptr;
  DivuVovError error = Nfc_DivuVov_DBGet(dsk->disk, "virtualHWVersion", &hw);
  if (DivuVov_IsSuccess(error) && hw != nullptr) {
    dsk->hwVersion = static_cast<uint32_t>(strtoul(hw, nullptr, 10));
  } else {
    NfcDebug("%s: Failed to get hardware version for disk '%s': %s (%d)\n", "NfcFileDskOpen", path,
             Nfc_DivuVov_Err2String(error), static_cast<int>(error));
  }
  free(hw);
  ReadGrainSize(dsk, "NfcFileDskOpen", path, options);
  return NFC_SUCCESS;
}

/* A delta destination without an expected size is the disk the delta applies to, in place. */
NfcErrorCode DeltaOpen(const char *path, uint32_t, void **backend, NfcFileOptions *options,
                       char **localPath) {
  uint32_t flags = options->option2 ? kOpenFlags : kDeltaOpenFlagsShared;
  NfcErrorCode code = OpenDisk(path, backend, options, flags, true, localPath);
  NfcFileDsk *dsk = static_cast<NfcFileDsk *>(*backend);
  if (code == NFC_SUCCESS && dsk->inPlacePath != nullptr &&
      !DivuVov_IsSuccess(Nfc_DivuVov_GetSectorChunkSize(dsk->disk, 0, 1, &dsk->chunkSize))) {
    dsk->chunkSize = 0;  // journalled sector by sector
  }
  if (code != NFC_SUCCESS || options->option1 || !options->source) {
    return code;
  }
  uint32_t parent = 0;
  DivuVovError error = Nfc_DivuVov_GetParentContentID(dsk->disk, &parent);
  if (DivuVov_IsSuccess(error)) {
    dsk->sourceParentCID = parent;
  } else {
    NfcDebug("%s: Failed to get parent content ID for disk '%s': %s (%d)\n", "NfcFileDeltaDskOpen",
             path, Nfc_DivuVov_Err2String(error), static_cast<int>(error));
  }
  ReadGrainSize(dsk, "NfcFileDeltaDskOpen", path, options);
  return NFC_SUCCESS;
}

DivuVovError SwapIn(const char *tempPath, const char *finalPath, MadeFiles *made, int dirFd,
                    const NfcKeptFolders *judged);
DivuVovError TakeName(const char *tempPath, const char *finalPath, MadeFiles *made, int dirFd);

NfcErrorCode DskClose(void *backend) {
  NfcFileDsk *dsk = static_cast<NfcFileDsk *>(backend);
  NfcErrorCode code = NFC_SUCCESS;
  bool commit = dsk->createdHere && dsk->options != nullptr && dsk->options->complete;
  if (dsk->disk != nullptr) {
    // What the close writes of a disk made here (its content ID, its descriptor) is recorded.
    Recording recording(dsk->made);
    if (commit && (!FlushStaging(dsk) || dsk->runs.pendingNonZero != 0)) {
      code = NFC_DIVUVOV_ERROR;
      commit = false;
    }
    if (commit && dsk->sourceCID >= 0 &&
        Failed(dsk, Nfc_DivuVov_SetContentID(dsk->disk, static_cast<uint32_t>(dsk->sourceCID)))) {
      NfcError("Failed to set disk content ID\n");
    }
    if (dsk->destination && dsk->sourceParentCID >= 0) {
      uint32_t parent = 0;
      if (!DivuVov_IsSuccess(Nfc_DivuVov_GetParentContentID(dsk->disk, &parent))) {
        NfcError("%s: Failed to get disk parent content ID\n", "NfcFileDskClose");
      } else if (parent != static_cast<uint32_t>(dsk->sourceParentCID)) {
        NfcError("%s: Parent CID mismatch.\n", "NfcFileDskClose");
      }
    }
    if (dsk->undoReader != nullptr) {
      Nfc_DivuVov_Close(dsk->undoReader);
      dsk->undoReader = nullptr;
    }
    if (dsk->undo != nullptr && !dsk->options->complete) {
      NfcError("%s: The delta did not arrive whole; restoring what it overwrote\n",
               "NfcFileDskClose");
      if (!UndoJournalled(dsk)) {
        code = NFC_DIVUVOV_ERROR;
      }
    }
    if (Failed(dsk, Nfc_DivuVov_Close(dsk->disk))) {
      code = Nfc_DivuVovErrToNfcErr(dsk->lastError);
      commit = false;
    }
  }
  if (commit && dsk->made != nullptr && dsk->made->failed) {
    NfcError("%s: Failed to hold the files of disk '%s'\n", "NfcFileDskClose", dsk->finalPath);
    code = NFC_FILE_ERROR;
    commit = false;
  }
  if (dsk->tempPath != nullptr && commit) {
    if (dsk->replaces && nfcFileDskBeforeSwapInHook != nullptr) {
      nfcFileDskBeforeSwapInHook(dsk->tempPath, dsk->finalPath);
    }
    // The new disk was made beside the old one's name: the folder it was made in, as recorded,
    // is where the swap-in works.
    const char *slash = strrchr(dsk->tempPath, '/');
    auto madeDescriptor =
        dsk->made != nullptr
            ? std::find_if(dsk->made->files.begin(), dsk->made->files.end(),
                           [&](const MadeFile &file) {
                             return file.base == (slash != nullptr ? slash + 1 : dsk->tempPath);
                           })
            : std::vector<MadeFile>::iterator();
    int held = dsk->made != nullptr && madeDescriptor != dsk->made->files.end()
                   ? fcntl(madeDescriptor->dirFd, F_DUPFD_CLOEXEC, 0)
                   : -1;
    dsk->lastError =
        dsk->replaces ? SwapIn(dsk->tempPath, dsk->finalPath, dsk->made, held, dsk->judgedFolders)
                      : TakeName(dsk->tempPath, dsk->finalPath, dsk->made, held);
    if (held >= 0) {
      close(held);
    }
    if (!DivuVov_IsSuccess(dsk->lastError)) {
      code = Nfc_DivuVovErrToNfcErr(dsk->lastError);
      commit = false;
    }
  }
  // An unfinished destination made here goes: the files it made, through what it made them in;
  // an older disk under the final name stays whatever failed.
  bool finished = commit && (dsk->made == nullptr || !dsk->made->leftBehind);
  if (!commit && dsk->createdHere) {
    finished = RemoveMade(dsk->made);
    if (!finished) {
      NfcError("%s: Not every file of the unfinished disk '%s' was removed\n", "NfcFileDskClose",
               dsk->tempPath != nullptr ? dsk->tempPath : dsk->finalPath);
    } else if (NfcServeAbandoned()) {
      Log("NFC: the put to '%s' was taken back after its session ended at its time limit: the "
          "unfinished disk was removed%s\n",
          dsk->finalPath != nullptr ? dsk->finalPath : "",
          dsk->replaces ? ", the old disk is at its name" : "");
    }
  }
  if (dsk->made != nullptr) {
    if (finished && dsk->made->journal != nullptr && gNfcPutHandOverStep != nullptr &&
        dsk->finalPath != nullptr) {
      gNfcPutHandOverStep(dsk->finalPath, 2);
    }
    // What is left of an unfinished put stays journalled, for a later put of its name.
    EndJournal(std::exchange(dsk->made->journal, nullptr), finished);
  }
  delete dsk->made;
  NfcFreeKeptFolders(dsk->judgedFolders);
  if (dsk->ring != nullptr) {
    KeySafeUserRing_Destroy(dsk->ring);
  }
  if (dsk->bitmap != nullptr) {
    BitVector_Free(dsk->bitmap);
  }
  delete dsk->undo;
  if (dsk->directoryFd >= 0) {
    close(dsk->directoryFd);
  }
  free(dsk->directory);
  free(dsk->inPlacePath);
  free(dsk->staging);
  free(dsk->tempPath);
  free(dsk->finalPath);
  memset(dsk, 0, sizeof *dsk);
  free(dsk);
  return code;
}

/* The metadata block: every entry of the disk data base and the source's content ID. */
ssize_t ReadMetadata(NfcFileDsk *dsk, uint8_t *out, size_t capacity) {
  NfcDebug("%s: starting\n", "NfcFileDskReadMetaData");
  char **keys = Nfc_DivuVov_DBEnum(dsk->disk);
  if (keys == nullptr) {
    NfcError("%s: Failed to get and DD entries\n", "NfcFileDskReadMetaData");
    return -1;
  }
  size_t at = 8;
  PutU32(out, NFC_DSK_BLOCK_MAGIC);
  PutU32(out + 4, 1);
  bool ok = true;
  auto add = [&](const char *key, const char *value) {
    size_t keyLength = strlen(key) + 1;
    size_t valueLength = strlen(value) + 1;
    if (at + 12 + keyLength + valueLength + 12 > capacity) {
      ok = false;
      return;
    }
    PutU32(out + at, kMetadataMagic);
    PutU32(out + at + 4, static_cast<uint32_t>(keyLength));
    PutU32(out + at + 8, static_cast<uint32_t>(valueLength));
    memcpy(out + at + 12, key, keyLength);
    memcpy(out + at + 12 + keyLength, value, valueLength);
    at += 12 + keyLength + valueLength;
  };
  for (char **key = keys; *key != nullptr && ok; key++) {
    if (strcmp(*key, "nfcSourceCID") == 0) {
      continue;
    }
    char *value = nullptr;
    if (!DivuVov_IsSuccess(Nfc_DivuVov_DBGet(dsk->disk, *key, &value)) || value == nullptr) {
      NfcError("%s: Failed to get DB entry\n", "NfcFileDskReadMetaData");
      ok = false;
    } else {
      add(*key, value);
    }
    free(value);
  }
  for (char **key = keys; *key != nullptr; key++) {
    free(*key);
  }
  free(keys);
  char text[16];
  if (ok && dsk->sourceCID >= 0) {
    Str_Sprintf(text, sizeof text, "%x", static_cast<uint32_t>(dsk->sourceCID));
    add("nfcSourceCID", text);
  }
  if (ok && dsk->sourceParentCID >= 0) {
    Str_Sprintf(text, sizeof text, "%x", static_cast<uint32_t>(dsk->sourceParentCID));
    add("nfcSourceParentCID", text);
  }
  if (!ok) {
    return -1;
  }
  PutU32(out + at, kMetadataMagic);
  PutU32(out + at + 4, 0);
  PutU32(out + at + 8, 0);
  at += 12;
  NfcDebug("Read %zd bytes of metaData\n", static_cast<ssize_t>(at));
  return static_cast<ssize_t>(at);
}

ssize_t DskRead(void *backend, void *buffer, size_t capacity) {
  NfcFileDsk *dsk = static_cast<NfcFileDsk *>(backend);
  uint8_t *out = static_cast<uint8_t *>(buffer);
  if (!dsk->metadataSent) {
    dsk->metadataSent = true;
    return ReadMetadata(dsk, out, capacity);
  }
  if ((dsk->createFlags & 0x8000) != 0) {
    return 0;
  }
  PutU32(out, NFC_DSK_BLOCK_MAGIC);
  PutU32(out + 4, 0);
  size_t at = 8;
  // A slow disk still hands the peer a block every 15 seconds, so that it sees progress.
  uint64_t start = Now();
  while (at == 8 || Now() - start < kBlockTimeUs) {
    if (dsk->stagingUsed == dsk->stagingFill) {
      uint64_t left = dsk->capacity - dsk->curSector;
      if (left == 0) {
        break;
      }
      uint32_t count = left < kStagingSectors ? static_cast<uint32_t>(left) : kStagingSectors;
      NfcDebug("Reading %zd sectors, @ %lld\n", static_cast<ssize_t>(count),
               static_cast<long long>(dsk->curSector));
      if (Failed(dsk, Nfc_DivuVov_Read(dsk->disk, dsk->curSector, count, dsk->staging, nullptr,
                                       nullptr))) {
        NfcError("Read failed curSector = %lld, nSectors = %zd :%s (%d).\n",
                 static_cast<long long>(dsk->curSector), static_cast<ssize_t>(count),
                 Nfc_DivuVov_Err2String(dsk->lastError), static_cast<int>(dsk->lastError));
        return -1;
      }
      dsk->curSector += count;
      dsk->stagingFill = count;
      dsk->stagingUsed = 0;
    }
    size_t used = NfcDskEncodeRuns(dsk->staging + static_cast<size_t>(dsk->stagingUsed) * kSector,
                                   dsk->stagingFill - dsk->stagingUsed, out + at, capacity - at,
                                   &dsk->stagingUsed);
    if (used == 0) {
      break;  // the block is full
    }
    at += used;
  }
  NfcDebug("returning %zd bytes of data, leftover = %d\n", static_cast<ssize_t>(at),
           static_cast<int>(dsk->stagingFill - dsk->stagingUsed));
  return at == 8 ? 0 : static_cast<ssize_t>(at);
}

bool KeySkipped(const NfcFileDsk *dsk, const char *key) {
  // A digest entry names the sender's digest file: the received disk gets its own digest only
  // when one is put and attached to it.
  return (strcmp(key, "adapterType") == 0 && (dsk->createFlags & 0x2100) == 0x2100) ||
         (strcmp(key, "virtualHWVersion") == 0 && (dsk->createFlags & 0x200) != 0) ||
         (strcmp(key, "grain") == 0 && (dsk->createFlags & 0x4000) != 0) ||
         strcmp(key, "deletable") == 0 || strcmp(key, "thinProvisioned") == 0 ||
         strcmp(key, "nativeParentHint") == 0 || strcmp(key, "digestFilename") == 0 ||
         strcmp(key, "digestType") == 0;
}

ssize_t WriteMetadata(NfcFileDsk *dsk, const uint8_t *block, size_t length) {
  NfcDebug("%s: starting\n", "NfcFileDskWriteMetaData");
  auto apply = [dsk](const char *key, const char *value) {
    if (strcmp(key, "nfcSourceCID") == 0 || strcmp(key, "nfcSourceParentCID") == 0) {
      char *end = nullptr;
      unsigned long cid = strtoul(value, &end, 16);
      if (end == value || *end != '\0') {
        NfcError("%s: Failed to decode source CID ('%s')\n", "NfcFileDskWriteMetaData", value);
      } else if (key[12] == '\0') {
        dsk->sourceCID = static_cast<int64_t>(cid & 0xFFFFFFFF);
      } else {
        dsk->sourceParentCID = static_cast<int64_t>(cid & 0xFFFFFFFF);
      }
      return true;
    }
    if (KeySkipped(dsk, key)) {
      NfcDebug("%s: Skipping DBSet('%s', '%s')\n", "NfcFileDskWriteMetaData", key, value);
      return true;
    }
    NfcDebug("%s: DBSet('%s', '%s')\n", "NfcFileDskWriteMetaData", key, value);
    return !Failed(dsk, Nfc_DivuVov_DBSet(dsk->disk, key, value));
  };
  bool parsed;
  {
    // Each entry set rewrites the descriptor: a new file the put made, recorded as made.
    Recording recording(dsk->made);
    parsed = NfcDskParseMetadata(block, length, apply);
  }
  if (dsk->made != nullptr && dsk->made->failed) {
    NfcError("%s: Failed to hold the rewritten descriptor\n", "NfcFileDskWriteMetaData");
    return -1;
  }
  if (!parsed) {
    NfcError("%s: malformed metadata block\n", "NfcFileDskWriteMetaData");
    return -1;
  }
  NfcDebug("Wrote %zd bytes of metaData\n", static_cast<ssize_t>(length));
  return static_cast<ssize_t>(length);
}

uint32_t DskProgress(void *backend);

/* Every 15 seconds the caller hears the percent done; false from it stops the transfer. */
bool ReportProgress(NfcFileDsk *dsk, NfcFileProgressFunc progress, void *data) {
  uint64_t now = Now();
  if (progress == nullptr || now - dsk->progressUs < kBlockTimeUs) {
    return true;
  }
  dsk->progressUs = now;
  return progress(data, DskProgress(dsk));
}

/* A stream block's head: the magic, then whether it holds metadata (applied here, *done set). */
ssize_t TakeBlockHead(NfcFileDsk *dsk, const uint8_t *block, size_t length, const char *who,
                      bool *done) {
  *done = true;
  if (length < 8 || GetU32(block) != NFC_DSK_BLOCK_MAGIC) {
    NfcError("%s: bad stream block\n", who);
    return -1;
  }
  if (GetU32(block + 4) == 1) {
    return WriteMetadata(dsk, block, length);
  }
  *done = false;
  return 0;
}

ssize_t DskWrite(void *backend, const void *buffer, size_t length, NfcFileProgressFunc progress,
                 void *data) {
  NfcFileDsk *dsk = static_cast<NfcFileDsk *>(backend);
  const uint8_t *block = static_cast<const uint8_t *>(buffer);
  bool done = false;
  ssize_t taken = TakeBlockHead(dsk, block, length, "NfcFileDskWriteData", &done);
  if (done) {
    return taken;
  }
  if (!ReportProgress(dsk, progress, data)) {
    return -1;
  }
  auto sink = [dsk](const uint8_t *sectors, uint32_t count, bool zero) {
    if (zero && dsk->createdHere && dsk->skipZero &&
        (count >= NFC_DSK_ZERO_RUN_MAX || dsk->stagingFill == 0)) {
      if (!FlushStaging(dsk)) {
        return false;
      }
      NfcDebug("Skipping zero write of %d sectors @%lld\n", static_cast<int>(count),
               static_cast<long long>(dsk->curSector));
      dsk->curSector += count;
      return true;
    }
    while (count > 0) {
      uint32_t room = kStagingSectors - dsk->stagingFill;
      uint32_t take = count < room ? count : room;
      uint8_t *at = dsk->staging + static_cast<size_t>(dsk->stagingFill) * kSector;
      if (zero) {
        memset(at, 0, static_cast<size_t>(take) * kSector);
      } else {
        memcpy(at, sectors, static_cast<size_t>(take) * kSector);
        sectors += static_cast<size_t>(take) * kSector;
      }
      dsk->stagingFill += take;
      count -= take;
      if (dsk->stagingFill == kStagingSectors && !FlushStaging(dsk)) {
        return false;
      }
    }
    return true;
  };
  // Nothing may land past the disk's end.
  if (!NfcDskDecodeRuns(block + 8, length - 8, &dsk->runs,
                        dsk->capacity - dsk->curSector - dsk->stagingFill, sink)) {
    NfcError("%s: malformed or oversized data block\n", "NfcFileDskRLDecode");
    return -1;
  }
  return static_cast<ssize_t>(length);
}

void DskPIO(NfcFileDsk *dsk, void *buffer, size_t length, uint64_t offset, bool write,
            NfcFileCompletionFunc completion, void *context) {
  const char *who = write ? "NfcFileDskPwrite" : "NfcFileDskPread";
  if (offset % kSector != 0) {
    NfcError("%s: offset %lld is not sector aligned\n", who, static_cast<long long>(offset));
    completion(context, NFC_INVALID_ARGUMENT, 1);
    return;
  }
  if (length % kSector != 0) {
    NfcError("%s: size %d is not sector aligned\n", who, static_cast<int>(length));
    completion(context, NFC_INVALID_ARGUMENT, 1);
    return;
  }
  DivuVovError error = write ? Nfc_DivuVov_Write(dsk->disk, offset / kSector, length / kSector,
                                                 buffer, nullptr, nullptr)
                             : Nfc_DivuVov_Read(dsk->disk, offset / kSector, length / kSector,
                                                buffer, nullptr, nullptr);
  dsk->lastError = error;
  if (!DivuVov_IsSuccess(error)) {
    NfcError("%s: %s failed curSector = %lld, nSectors = %lld :%s (%d)\n", who,
             write ? "Pwrite" : "Pread", static_cast<long long>(offset / kSector),
             static_cast<long long>(length / kSector), Nfc_DivuVov_Err2String(error),
             static_cast<int>(error));
  }
  completion(context, DivuVov_IsSuccess(error) ? NFC_SUCCESS : NFC_DIVUVOV_ERROR, error);
}

void DskPread(void *backend, void *buffer, size_t length, uint64_t offset,
              NfcFileCompletionFunc completion, void *context) {
  DskPIO(static_cast<NfcFileDsk *>(backend), buffer, length, offset, false, completion, context);
}

void DskPwrite(void *backend, const void *buffer, size_t length, uint64_t offset,
               NfcFileCompletionFunc completion, void *context) {
  DskPIO(static_cast<NfcFileDsk *>(backend), const_cast<void *>(buffer), length, offset, true,
         completion, context);
}

NfcErrorCode DskStat(void *backend, uint64_t *size, uint64_t *spaceUsed) {
  NfcFileDsk *dsk = static_cast<NfcFileDsk *>(backend);
  *size = dsk->capacity * kSector;
  *spaceUsed = dsk->spaceUsed;
  return NFC_SUCCESS;
}

uint32_t DskProgress(void *backend) {
  NfcFileDsk *dsk = static_cast<NfcFileDsk *>(backend);
  return dsk->capacity == 0 ? 100 : static_cast<uint32_t>(dsk->curSector * 100 / dsk->capacity);
}

const char *DskErrorText(void *backend, uint64_t *subCode) {
  NfcFileDsk *dsk = static_cast<NfcFileDsk *>(backend);
  if (dsk == nullptr) {
    *subCode = 0;
    return "File not open";
  }
  *subCode = dsk->lastError;
  return Nfc_DivuVov_Err2String(dsk->lastError);
}

NfcErrorCode DskDelete(const char *path) {
  DivuVovError error = Nfc_DivuVov_Unlink(path, nullptr);
  if (!DivuVov_IsSuccess(error)) {
    NfcError("Failed to delete disk '%s': %s (%d).\n", path, Nfc_DivuVov_Err2String(error),
             static_cast<int>(error));
    return Nfc_DivuVovErrToNfcErr(error);
  }
  return NFC_SUCCESS;
}

NfcErrorCode DskInfo(void *backend, NfcFilesInfo *info) {
  NfcFileDsk *dsk = static_cast<NfcFileDsk *>(backend);
  uint32_t type = 0;
  if (Failed(dsk, Nfc_DivuVov_GetDiskType(dsk->disk, &type))) {
    return Nfc_DivuVovErrToNfcErr(dsk->lastError);
  }
  info->diskKind = type == 8 ? 0 : type == 9 ? 1 : type == 2 ? 2 : type == 3 ? 3 : 4;
  info->capacity = dsk->capacity * kSector;
  info->spaceUsed = dsk->spaceUsed;
  info->hwVersion = dsk->hwVersion;
  return NFC_SUCCESS;
}

/* A clone whose data stays on a device: the source's identity (content ID and "uuid") on a new
 * mapping of the device. The source is closed first, as the device is the source's storage. */
NfcErrorCode DskCloneToDevice(NfcFileDsk *dsk, const char *destPath,
                              const NfcDiskCreateParams *request) {
  // Anything but a mapping of the device would be an empty disk that claims the source's data.
  if (NfcDivuVovChooseCreate(request, true, true) != NfcDivuVovCreateKind::RDM) {
    NfcError("%s: A clone without data needs a device to map\n", "NfcFileDskClone");
    dsk->lastError = static_cast<DivuVovError>(DIVUVOV_INVAL);
    return NFC_INVALID_ARGUMENT;
  }
  uint32_t cid = 0;
  if (Failed(dsk, Nfc_DivuVov_GetContentID(dsk->disk, &cid))) {
    NfcError("Failed to get CID for source disk.\n");
    return Nfc_DivuVovErrToNfcErr(dsk->lastError);
  }
  char *uuid = nullptr;
  if (Failed(dsk, Nfc_DivuVov_DBGet(dsk->disk, "uuid", &uuid)) || uuid == nullptr) {
    NfcError("Failed to get UUID for source disk.\n");
    free(uuid);
    return Nfc_DivuVovErrToNfcErr(dsk->lastError);
  }
  std::unique_ptr<char, decltype(&free)> uuidOwner(uuid, free);
  DivuVovError closed = Nfc_DivuVov_Close(dsk->disk);
  dsk->disk = nullptr;
  if (Failed(dsk, closed)) {
    return Nfc_DivuVovErrToNfcErr(dsk->lastError);
  }
  if (Failed(dsk, Nfc_DivuVov_Create(request, destPath))) {
    NfcError("Failed to create Destination Disk %s.\n", destPath);
    return Nfc_DivuVovErrToNfcErr(dsk->lastError);
  }
  DiskHandle *dest = nullptr;
  if (Failed(dsk, Nfc_DivuVov_Open(destPath, kOpenFlags, nullptr, &dest))) {
    NfcError("Failed to open Destination Disk %s.\n", destPath);
  } else {
    if (Failed(dsk, Nfc_DivuVov_SetContentID(dest, cid))) {
      NfcError("Failed to set disk content ID\n");
    } else if (Failed(dsk, Nfc_DivuVov_DBSet(dest, "uuid", uuid))) {
      NfcError("Failed to set disk UUID\n");
    }
    DivuVovError destClosed = Nfc_DivuVov_Close(dest);
    if (DivuVov_IsSuccess(dsk->lastError)) {
      dsk->lastError = destClosed;
    }
  }
  // A mapping without the source's identity is no clone of it.
  if (!DivuVov_IsSuccess(dsk->lastError)) {
    Nfc_DivuVov_Unlink(destPath, nullptr);
  }
  return Nfc_DivuVovErrToNfcErr(dsk->lastError);
}

NfcDiskCreateParams CloneRequest(const NfcFileDsk *dsk, const NfcFileOptions *options) {
  NfcDiskCreateParams request = {};
  request.capacity = dsk->capacity * kSector;
  request.flags = options->createFlags;
  request.parentPath = options->parentPath;
  request.grainSize = options->grainSize;
  request.deviceFlag = options->diskFlag;
  request.devicePath = options->diskText;
  return request;
}

/* The disk library's clone of the open disk, in the variant the options' flags choose. */
NfcErrorCode DeltaClone(void *backend, const char *destPath, NfcFileOptions *options,
                        NfcFileProgressFunc progress, void *data) {
  NfcFileDsk *dsk = static_cast<NfcFileDsk *>(backend);
  NfcDiskCreateParams request = CloneRequest(dsk, options);
  NfcFileDskProgressRecord record = {progress, data};
  dsk->lastError = Nfc_DivuVov_Clone(dsk->disk, NfcFileDskProgressCb, &record, destPath, &request);
  return Nfc_DivuVovErrToNfcErr(dsk->lastError);
}

NfcErrorCode DskClone(void *backend, const char *destPath, NfcFileOptions *options,
                      NfcFileProgressFunc progress, void *data) {
  if ((options->createFlags & NFC_DISK_CREATE_RDM) != 0) {
    NfcFileDsk *dsk = static_cast<NfcFileDsk *>(backend);
    NfcDiskCreateParams request = CloneRequest(dsk, options);
    return DskCloneToDevice(dsk, destPath, &request);
  }
  return DeltaClone(backend, destPath, options, progress, data);
}

void *DskHandle(void *backend) {
  return static_cast<NfcFileDsk *>(backend)->disk;
}

const char *DskSubCodeText(uint64_t subCode) {
  return Nfc_DivuVov_Err2String(subCode);
}

NfcErrorCode DskTranslate(void *backend) {
  return Nfc_DivuVovErrToNfcErr(static_cast<NfcFileDsk *>(backend)->lastError);
}

/* The allocation map of the chunks from the one holding sector on, for a window ahead. */
bool FetchChunkWindow(NfcFileDsk *dsk, uint64_t chunk) {
  if (dsk->bitmap != nullptr) {
    BitVector_Free(dsk->bitmap);
    dsk->bitmap = nullptr;
  }
  uint64_t start = chunk * dsk->chunkSize;
  uint64_t bits = kDeltaWindowSectors / dsk->chunkSize;
  bits = bits == 0 ? 1 : bits;
  if (Failed(dsk, Nfc_DivuVov_GetAllocatedSectorChunksInRange(dsk->disk, 0, 1, dsk->chunkSize,
                                                              start, &bits, &dsk->bitmap))) {
    NfcError("%s: Failed to get allocated sector chunks from %llu in range %llu\n",
             "NfcFileDeltaDskReadData", static_cast<unsigned long long>(start),
             static_cast<unsigned long long>(bits));
    return false;
  }
  NfcDebug("%s: Successfully got allocated sector chunks from %llu in range %llu\n",
           "NfcFileDeltaDskReadData", static_cast<unsigned long long>(start),
           static_cast<unsigned long long>(bits));
  dsk->bitmapFirst = chunk;
  dsk->bitmapCount = dsk->bitmap != nullptr ? bits : 0;
  return true;
}

/* Whether the chunk is allocated; -1 when the map cannot be had. */
int ChunkAllocated(NfcFileDsk *dsk, uint64_t chunk) {
  if (dsk->bitmap == nullptr || chunk < dsk->bitmapFirst ||
      chunk - dsk->bitmapFirst >= dsk->bitmapCount) {
    if (!FetchChunkWindow(dsk, chunk)) {
      return -1;
    }
    if (dsk->bitmapCount == 0) {
      return 0;
    }
  }
  return BitVector_Test(dsk->bitmap, static_cast<uint32_t>(chunk - dsk->bitmapFirst)) ? 1 : 0;
}

void PutDeltaHead(uint8_t *at, uint64_t start, uint64_t count) {
  PutU32(at, kDeltaMagic);
  PutU64(at + 4, start);
  PutU64(at + 12, count);
}

ssize_t DeltaRead(void *backend, void *buffer, size_t capacity) {
  NfcFileDsk *dsk = static_cast<NfcFileDsk *>(backend);
  uint8_t *out = static_cast<uint8_t *>(buffer);
  if (!dsk->metadataSent) {
    dsk->metadataSent = true;
    return ReadMetadata(dsk, out, capacity);
  }
  if (dsk->endSent) {
    return 0;
  }
  NfcDebug("Entered NfcFileDeltaDskReadData.capacity = %llu chunk size = %llu buffer size = %zu\n",
           static_cast<unsigned long long>(dsk->capacity),
           static_cast<unsigned long long>(dsk->chunkSize), capacity);
  if (dsk->chunkSize == 0 || capacity < 8 + kDeltaMinRoom) {
    NfcError("%s: no chunk size or block room\n", "NfcFileDeltaDskReadData");
    return -1;
  }
  PutU32(out, NFC_DSK_BLOCK_MAGIC);
  PutU32(out + 4, 0);
  size_t at = 8;
  uint64_t start = Now();
  while (capacity - at >= kDeltaMinRoom && (at == 8 || Now() - start < kBlockTimeUs)) {
    if (dsk->curSector >= dsk->capacity) {
      PutDeltaHead(out + at, dsk->capacity, 0);
      at += kDeltaHead;
      dsk->endSent = true;
      break;
    }
    uint64_t chunk = dsk->curSector / dsk->chunkSize;
    int allocated = ChunkAllocated(dsk, chunk);
    if (allocated < 0) {
      return -1;
    }
    if (allocated == 0) {
      NfcDebug("%s: Skipping unallocated chunk %llu", "NfcFileDeltaDskReadData",
               static_cast<unsigned long long>(chunk));
      uint64_t next = (chunk + 1) * dsk->chunkSize;
      dsk->curSector = next < dsk->capacity ? next : dsk->capacity;
      continue;
    }
    // The run of allocated chunks the map shows from here on.
    uint64_t last = chunk + 1;
    while (last - dsk->bitmapFirst < dsk->bitmapCount &&
           BitVector_Test(dsk->bitmap, static_cast<uint32_t>(last - dsk->bitmapFirst))) {
      last++;
    }
    uint64_t end = last * dsk->chunkSize;
    end = end < dsk->capacity ? end : dsk->capacity;
    uint64_t room = (capacity - at - kDeltaHead) / kSector;
    uint64_t count = end - dsk->curSector < room ? end - dsk->curSector : room;
    NfcDebug("Reading %llu sectors, @ %llu\n", static_cast<unsigned long long>(count),
             static_cast<unsigned long long>(dsk->curSector));
    if (Failed(dsk, Nfc_DivuVov_Read(dsk->disk, dsk->curSector, count, out + at + kDeltaHead,
                                     nullptr, nullptr))) {
      NfcError("Read failed curSector = %llu, numSectorsToRead = %llu : %s (%d).\n",
               static_cast<unsigned long long>(dsk->curSector),
               static_cast<unsigned long long>(count), Nfc_DivuVov_Err2String(dsk->lastError),
               static_cast<int>(dsk->lastError));
      return -1;
    }
    PutDeltaHead(out + at, dsk->curSector, count);
    at += kDeltaHead + count * kSector;
    dsk->curSector += count;
  }
  NfcDebug("returning %zd bytes of data\n", static_cast<ssize_t>(at));
  return static_cast<ssize_t>(at);
}

ssize_t DeltaWrite(void *backend, const void *buffer, size_t length, NfcFileProgressFunc progress,
                   void *data) {
  NfcFileDsk *dsk = static_cast<NfcFileDsk *>(backend);
  const uint8_t *block = static_cast<const uint8_t *>(buffer);
  bool done = false;
  ssize_t taken = TakeBlockHead(dsk, block, length, "NfcFileDeltaDskWriteData", &done);
  if (done) {
    return taken;
  }
  size_t at = 8;
  while (at < length) {
    NfcDebug("In NfcFileDeltaDskWriteData write loop. bytes left to go = %zu\n", length - at);
    // Every entry lies whole inside the block and inside the disk.
    if (length - at < kDeltaHead || GetU32(block + at) != kDeltaMagic) {
      NfcError("%s: bad delta entry\n", "NfcFileDeltaDskWriteData");
      return -1;
    }
    uint64_t first = GetU64(block + at + 4);
    uint64_t count = GetU64(block + at + 12);
    at += kDeltaHead;
    if (count == 0) {
      NfcDebug("%s: Getting a NfcFileDeltaDiskHdr with 0 sectors. Skipping.\n",
               "NfcFileDeltaDskWriteData");
      continue;
    }
    if (count > (length - at) / kSector || first > dsk->capacity || count > dsk->capacity - first) {
      NfcError("%s: delta entry of %llu sectors @ %llu runs past the block or the disk\n",
               "NfcFileDeltaDskWriteData", static_cast<unsigned long long>(count),
               static_cast<unsigned long long>(first));
      return -1;
    }
    NfcDebug("Writing %llu sectors, @ %llu\n", static_cast<unsigned long long>(count),
             static_cast<unsigned long long>(first));
    if (dsk->directory != nullptr && !JournalOldSectors(dsk, first, count)) {
      return -1;
    }
    if (Failed(dsk, Nfc_DivuVov_Write(dsk->disk, first, count, block + at, nullptr, nullptr))) {
      NfcError("Write failed curSector = %llu, numSectors = %llu :%s (%d)\n",
               static_cast<unsigned long long>(first), static_cast<unsigned long long>(count),
               Nfc_DivuVov_Err2String(dsk->lastError), static_cast<int>(dsk->lastError));
      return -1;
    }
    at += count * kSector;
    dsk->curSector = first + count;
    if (!ReportProgress(dsk, progress, data)) {
      return -1;
    }
  }
  return static_cast<ssize_t>(length);
}

/* The directory a swap-in works in: its text as the put was named, held since the put's open. */
thread_local int pinnedDirFd = -1;
thread_local const std::string *pinnedDirText = nullptr;
/* While an ended put's move is undone: the files it may reach (UndoEndedSwapIn). */
using FileIdentity = std::tuple<dev_t, ino_t, uint64_t>; /* device, inode, generation */
thread_local const std::vector<FileIdentity> *nfcUndoAllowed = nullptr;

/* Whether the file at base in dirFd (info: its lstat) is one of allowed, its generation as well
 * as its device and inode: an inode number its file left and another file took is not. */
bool UndoMayReach(int dirFd, const char *base, const struct stat &info,
                  const std::vector<FileIdentity> &allowed) {
  auto same = [&](const FileIdentity &file) {
    return std::get<0>(file) == info.st_dev && std::get<1>(file) == info.st_ino;
  };
  if (std::none_of(allowed.begin(), allowed.end(), same)) {
    return false;
  }
  int fd = openat(dirFd, base, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  struct stat opened;
  bool reached = fd >= 0 && fstat(fd, &opened) == 0 && opened.st_dev == info.st_dev &&
                 opened.st_ino == info.st_ino &&
                 std::find(allowed.begin(), allowed.end(),
                           FileIdentity(info.st_dev, info.st_ino, Generation(fd))) != allowed.end();
  if (fd >= 0) {
    close(fd);
  }
  return reached;
}

}  // namespace

bool NfcFileDskPinnedName(const char *path, FilePlacedName *placed) {
  *placed = FilePlacedName{-1, nullptr};
  const char *slash = path != nullptr ? strrchr(path, '/') : nullptr;
  if (pinnedDirText == nullptr || slash == nullptr || slash[1] == '\0' ||
      pinnedDirText->compare(0, std::string::npos, path,
                             static_cast<size_t>(slash == path ? 1 : slash - path)) != 0) {
    return false;
  }
  // Undoing an ended put's move, only the files it proves (and what the undo makes) are reached.
  struct stat info;
  if (nfcUndoAllowed != nullptr &&
      fstatat(pinnedDirFd, slash + 1, &info, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(info.st_mode) &&
      !UndoMayReach(pinnedDirFd, slash + 1, info, *nfcUndoAllowed)) {
    NfcError("%s: '%s' is not a file of the ended put: refused\n", "NfcFileDskOpenDisk", slash + 1);
    return true;
  }
  // Only the held directory and the last name: no text of the directory is looked up again.
  placed->dirFd = fcntl(pinnedDirFd, F_DUPFD_CLOEXEC, 0);
  if (placed->dirFd >= 0) {
    placed->base = Util_SafeStrdup(slash + 1);
  }
  return true;
}

namespace {

/* While one lives, every by-name step of the thread on a name in the directory of finalPath (the
 * disk library's renames and removals of the disk's files, the file layer's through the same
 * judge) acts in dirFd, the directory the put made its disk in, held since: the disk judge places
 * such a name there (NfcFileDskPinnedName), while the directory still lies where the judge lets
 * it be changed. A directory swapped for a link since leads none of them elsewhere, and one moved
 * out of the tree is not acted in. Nothing changes for a thread with no judge (a local caller's
 * put, named as given) or when dirFd is -1. */
class PinnedDirectory {
 public:
  PinnedDirectory(int dirFd, const char *finalPath, const NfcKeptFolders *judged) {
    active_ = dirFd >= 0 && FileIO_CurrentPlacer() != nullptr;
    if (!active_) {
      return;
    }
    char *directory = DirectoryOf(finalPath);
    text_ = directory;
    free(directory);
    savedFd_ = std::exchange(pinnedDirFd, dirFd);
    savedText_ = std::exchange(pinnedDirText, &text_);
    // The folders the put judged as it opened are held again: a name outside the pinned folder
    // (an old disk's file in a subfolder, behind a folder link, or named through a linked path of
    // the tree) is reached in the folder it was judged in, and one of them no longer at its own
    // name refuses it. Any other name is reached by no link, so none exchanged since leads
    // elsewhere.
    if (judged != nullptr) {
      folders_.emplace();
      if (!folders_->Adopt(*judged)) {
        NfcError("%s: the folders of '%s' cannot be held again\n", "NfcFileDskClose", finalPath);
        folders_.reset();
      } else {
        judgedWork_.emplace();
      }
    }
    noLinks_.emplace();
  }
  ~PinnedDirectory() {
    if (active_) {
      pinnedDirFd = savedFd_;
      pinnedDirText = savedText_;
    }
  }
  PinnedDirectory(const PinnedDirectory &) = delete;
  PinnedDirectory &operator=(const PinnedDirectory &) = delete;
  bool Active() const { return active_; }

 private:
  bool active_ = false;
  std::string text_;
  int savedFd_ = -1;
  const std::string *savedText_ = nullptr;
  std::optional<NfcHeldFolders> folders_;
  std::optional<NfcJudgedWork> judgedWork_;
  std::optional<NfcNoLinksFollowed> noLinks_;
};

/* While one lives, each file the thread's file layer makes new (the descriptor a disk's rename
 * writes at its new name) is the judged work's own, known by the descriptor that made it: once the
 * session has ended, the work may remove it again, and a file that merely looks new (on a file
 * system that keeps no birth times, any file) is never taken for it. Each is journalled as the
 * put's own as well (when journal is given), and its identity added to admitted (when given). */
class AdmittingMade {
 public:
  explicit AdmittingMade(PutJournal *journal = nullptr,
                         std::vector<FileIdentity> *admitted = nullptr)
      : journal_(journal),
        admitted_(admitted),
        recorder_{Made, nullptr, this, nullptr, Making},
        previous_(FileIO_SetMadeRecorder(&recorder_)) {}
  ~AdmittingMade() { FileIO_SetMadeRecorder(previous_); }
  AdmittingMade(const AdmittingMade &) = delete;
  AdmittingMade &operator=(const AdmittingMade &) = delete;

 private:
  static void Making(void *data, int dirFd, const char *name) {
    JournalMaking(static_cast<AdmittingMade *>(data)->journal_, dirFd, name);
  }
  static void Made(void *data, int, const char *name, int fd) {
    AdmittingMade *self = static_cast<AdmittingMade *>(data);
    if (gNfcPutFileStep != nullptr && self->journal_ != nullptr) {
      gNfcPutFileStep("made", name != nullptr ? name : "");
    }
    struct stat file;
    if (fstat(fd, &file) != 0) {
      return;
    }
    NfcJudgedWork::Admit(file.st_dev, file.st_ino);
    uint64_t gen = Generation(fd);
    if (self->admitted_ != nullptr) {
      self->admitted_->emplace_back(file.st_dev, file.st_ino, gen);
    }
    JournalFile(self->journal_, "made", name != nullptr ? name : "", file.st_dev, file.st_ino, gen);
  }
  PutJournal *journal_;
  std::vector<FileIdentity> *admitted_;
  FileIOMadeRecorder recorder_;
  const FileIOMadeRecorder *previous_;
};

/* Notes in the put's entry that its disk has been given its name (the new disk whole at it,
 * newDisk, or the old disk its own names back): from then on no finisher takes a file at a name
 * the disk was to take for the put's (HandedOver), and, once the new disk took it, the old disk's
 * files left aside are the put's to remove (NewDiskTookName). Not flushed: an end before the line
 * is on the disk is told by the staged descriptor gone from its staged name, and the new disk's by
 * its descriptor found at a name of no put's. */
void JournalHandedOver(MadeFiles *made, const char *finalPath, bool newDisk) {
  if (gNfcPutHandOverStep != nullptr) {
    gNfcPutHandOverStep(finalPath, 1);
  }
  if (made != nullptr && made->journal != nullptr) {
    JournalLine(made->journal, newDisk ? "handed new" : "handed");
  }
}

/* Gives the disk at finalPath, which an ended put over left naming the old disk's files at their
 * aside names (asideBase), its own names back, in dirFd: undoing that put's own move, and only it.
 * Every file the rename changes in the folder must be one the entry proves (the old disk's, or
 * one the put made) or one this undo makes: a descriptor at the aside name rewritten since to name
 * any other file is refused there, and nothing moves. */
bool UndoEndedSwapIn(int dirFd, const char *finalPath, const std::string &asideBase,
                     const JournalEntry &entry) {
  std::vector<FileIdentity> allowed;
  for (const JournalEntry::File &file : entry.files) {
    allowed.emplace_back(file.dev, file.ino, file.gen);
  }
  PinnedDirectory pinned(dirFd, finalPath, nullptr);
  if (!pinned.Active()) {
    return false;
  }
  AdmittingMade admitting(nullptr, &allowed);
  const std::vector<FileIdentity> *before = std::exchange(nfcUndoAllowed, &allowed);
  char *directory = DirectoryOf(finalPath);
  std::string asidePath = std::string(directory) + "/" + asideBase;
  free(directory);
  bool done = DivuVov_IsSuccess(Nfc_DivuVov_RenameOver(asidePath.c_str(), finalPath, 0x1));
  nfcUndoAllowed = before;
  return done;
}

/* Puts the disk made at tempPath (its files recorded in made, when given) in the place of the
 * disk at finalPath, both in dirFd, the directory the new disk was made in (-1: as named). The
 * name shows the old disk whole or the new one whole at every moment, and changes from one to the
 * other in one step:
 *   1. the put's journal entry takes the aside name and the old disk's files, flushed
 *      (JournalSwapIn), so that the next put of the name can finish what an ended server left;
 *   2. the old disk's files take aside names as second links, its descriptor is written there,
 *      and the descriptor at the name is replaced in one step by a second link of that one: the
 *      name shows the old disk, at its aside files; only then do its own extent names go;
 *   3. the new disk's extents take the disk's own names (free since step 2) and its descriptor,
 *      written whole beside them, replaces the one at the name in one step (an exchange, the
 *      replaced file checked by identity): the name shows the new disk;
 *   4. the old disk goes from its aside name.
 * Where the file system makes no links, the disk library renames instead (DivuVov_RenameOver), and
 * an old disk in one file skips step 2: the new disk replaces it in step 3, in one step.
 * When the new disk cannot take the name, whatever of it stands anywhere is removed (it is the
 * put's own, as recorded) and the old disk takes its own names back in one step as well. Every
 * step acts in the held directory, judged as every step of the put. */
DivuVovError SwapIn(const char *tempPath, const char *finalPath, MadeFiles *made, int dirFd,
                    const NfcKeptFolders *judged) {
  PinnedDirectory pinned(dirFd, finalPath, judged);
  // The put's own files are the work's, wherever they are renamed, and so is what its steps make.
  auto admitMade = [made] {
    for (size_t i = 0; made != nullptr && i < made->files.size(); i++) {
      NfcJudgedWork::Admit(made->files[i].dev, made->files[i].ino);
    }
  };
  admitMade();
  PutJournal *journal = made != nullptr ? made->journal : nullptr;
  AdmittingMade admitting(journal);
  if (NfcServeAbandoned()) {
    // The session ended before the old disk stepped aside: nothing of it has changed, and the
    // put is taken back whole instead of begun without its peer.
    NfcError("%s: The session ended before the new disk replaced '%s': the old disk stays\n",
             "NfcFileDskClose", finalPath);
    return static_cast<DivuVovError>(DIVUVOV_CANCELLED);
  }
  char *aside = NfcFileDskTempName(finalPath);
  const char *slash = strrchr(finalPath, '/');
  const char *asideSlash = strrchr(aside, '/');
  std::string finalBase = slash != nullptr ? slash + 1 : finalPath;
  std::string asideBase = asideSlash != nullptr ? asideSlash + 1 : aside;
  if (journal != nullptr && !JournalSwapIn(journal, dirFd, finalPath, finalBase, asideBase)) {
    // Unjournalled, an end of the server inside the swap-in could not be finished: not begun.
    NfcError("%s: the swap-in of '%s' could not be journalled\n", "NfcFileDskClose", finalPath);
    free(aside);
    return static_cast<DivuVovError>(DIVUVOV_FILEIO);
  }
  bool recordDone = true; /* nothing of the swap-in is left for a later put to finish */
  DivuVovError error = Nfc_DivuVov_RenameOver(finalPath, aside, 0x2);
  // Where the file system makes no links, an old disk in one file cannot be named at the aside
  // name while the name still shows it: the new disk replaces it in one step instead, and the
  // replaced file goes with that step.
  bool oneStep = !DivuVov_IsSuccess(error) && DivuVov_ErrorCode(error) == DIVUVOV_SYSTEM &&
                 File_LinksRefused(static_cast<int>(Nfc_DivuVov_ExtractSystemErr(error))) &&
                 IsOneFileDisk(finalPath, finalBase);
  if (oneStep) {
    error = DIVUVOV_SUCCESS;
  }
  if (DivuVov_IsSuccess(error)) {
    {
      Recording recording(made);
      if (made != nullptr) {
        made->takingFinalNames = true;
      }
      error = Nfc_DivuVov_RenameOver(tempPath, finalPath, 0x1);
      if (made != nullptr) {
        made->takingFinalNames = false;
      }
    }
    if (DivuVov_IsSuccess(error)) {
      JournalHandedOver(made, finalPath, true);
    }
    admitMade();
    if (DivuVov_IsSuccess(error) && oneStep) {
      recordDone = true;
    } else if (DivuVov_IsSuccess(error)) {
      if (!DivuVov_IsSuccess(Nfc_DivuVov_Unlink(aside, nullptr))) {
        NfcError("%s: The old disk of '%s' stays at '%s'\n", "NfcFileDskClose", finalPath, aside);
        recordDone = false;
      }
    } else {
      if (made != nullptr && !RemoveMade(made)) {
        NfcError("%s: Not every file of the new disk for '%s' was removed\n", "NfcFileDskClose",
                 finalPath);
      }
      if (oneStep) {
        recordDone = true;  // the old disk never left its name
      } else if (!DivuVov_IsSuccess(Nfc_DivuVov_RenameOver(aside, finalPath, 0x1))) {
        NfcError("%s: The old disk '%s' keeps the files of '%s'\n", "NfcFileDskClose", finalPath,
                 aside);
        recordDone = false;
      } else {
        JournalHandedOver(made, finalPath, false);
      }
    }
  }
  // Told once the last step is done: the session may have ended at any of them.
  if (NfcServeAbandoned() && DivuVov_IsSuccess(error)) {
    Log("NFC: the put over '%s' was finished after its session ended at its time limit: the new "
        "disk is at its name\n",
        finalPath);
  } else if (NfcServeAbandoned() && recordDone) {
    Log("NFC: the put over '%s' was taken back after its session ended at its time limit: the "
        "old disk is at its name\n",
        finalPath);
  }
  if (!DivuVov_IsSuccess(error)) {
    NfcError("%s: Failed to replace disk '%s': %s (%d)\n", "NfcFileDskClose", finalPath,
             Nfc_DivuVov_Err2String(error), static_cast<int>(error));
  }
  if (!recordDone && made != nullptr) {
    made->leftBehind = true;
  }
  free(aside);
  return error;
}

/* Gives the new disk made at tempPath (its files recorded in made, when given) the name
 * finalPath, where no disk stood as the put began, in dirFd, the directory it was made in (-1: as
 * named). Its extents take their names first and its descriptor last, replacing nothing (the disk
 * library's rename): the disk shows at finalPath only whole. A disk that took the name meanwhile
 * stays, and this one fails. */
DivuVovError TakeName(const char *tempPath, const char *finalPath, MadeFiles *made, int dirFd) {
  PinnedDirectory pinned(dirFd, finalPath, nullptr);
  if (NfcServeAbandoned()) {
    // The session ended before the new disk took its name: the put is taken back whole.
    NfcError("%s: The session ended before the new disk took the name '%s'\n", "NfcFileDskClose",
             finalPath);
    return static_cast<DivuVovError>(DIVUVOV_CANCELLED);
  }
  Recording recording(made);
  if (made != nullptr) {
    made->takingFinalNames = true;
  }
  DivuVovError error = Nfc_DivuVov_Rename(tempPath, finalPath, nullptr);
  if (made != nullptr) {
    made->takingFinalNames = false;
  }
  if (DivuVov_IsSuccess(error)) {
    JournalHandedOver(made, finalPath, true);
  }
  if (!DivuVov_IsSuccess(error)) {
    NfcError("%s: Failed to give the new disk the name '%s': %s (%d)\n", "NfcFileDskClose",
             finalPath, Nfc_DivuVov_Err2String(error), static_cast<int>(error));
  }
  return error;
}

/* The judge of the disk library's opens while the sweep finishes an ended put: a name in the
 * folder the sweep holds (NfcFileDskPinnedName) is placed there, a link at it followed for no
 * open; every other name is refused. */
bool SweepJudge(void *, const char *path, bool, bool followLast, char **resolved) {
  FilePlacedName pinned;
  if (!NfcFileDskPinnedName(path, &pinned)) {
    return false;
  }
  struct stat info;
  bool fine = pinned.dirFd >= 0 &&
              !(followLast && fstatat(pinned.dirFd, pinned.base, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(info.st_mode));
  if (fine) {
    *resolved = Util_SafeStrdup(path);
    FileIO_HandJudgedPlace(std::exchange(pinned.dirFd, -1), pinned.base);
  }
  FileIO_ReleasePlaced(&pinned);
  return fine;
}

/* Finishes the ended put of entry in dirFd, the folder of the entry's identity, as the next put of
 * its name would (FinishEndedPut): the disk library reaches that held folder alone, by the text
 * the entry keeps for it. */
bool FinishInHeldFolder(int dirFd, const JournalEntry &entry) {
  std::string finalPath = entry.folderText + (entry.folderText == "/" ? "" : "/") + entry.finalBase;
  if (!Nfc_DivuVov_SetPathJudge(SweepJudge, nullptr)) {
    return false;  // no disk library: no disk was put either
  }
  bool done;
  {
    PinnedDirectory pinned(dirFd, finalPath.c_str(), nullptr);
    done = pinned.Active() && FinishEndedPut(dirFd, entry.finalBase, finalPath.c_str(), entry);
  }
  Nfc_DivuVov_SetPathJudge(nullptr, nullptr);
  return done;
}

/* The sweeps alive: each on a thread of its own that no session waits for. At most one is at
 * work at a time; one that has waited on a single entry past a request's time limit (its folder
 * on a file system that never answers) is left where it waits, holding that entry alone, and a
 * later sweep skips the entries such sweeps hold. Never freed: a sweep left waiting may outlive
 * the process's destructors. */
struct Sweeps {
  std::mutex lock;
  uint64_t started = 0;        /* sweeps started */
  std::set<uint64_t> finished; /* the latest of them to go through the journal (tests ask) */
  std::list<uint64_t> moved;   /* for each sweep alive, when it last took an entry in hand */
  std::map<std::string, uint64_t> inHand; /* the entries sweeps work on now, and since when */
  std::set<std::string> unreached;        /* the entries whose folder was told not to be reached */
};
Sweeps &SweepsAlive() {
  static Sweeps *sweeps = new Sweeps;
  return *sweeps;
}
constexpr size_t kSweepsMax = 4;
using SweepId = std::list<uint64_t>::iterator;

/* A sweep enters when none is at work and fewer than kSweepsMax are left waiting; *number is
 * its number (the nth to enter). */
bool EnterSweep(SweepId *id, uint64_t *number) {
  Sweeps &sweeps = SweepsAlive();
  uint64_t now = NfcNowUs();
  uint64_t limitUs = static_cast<uint64_t>(gNfcTimeouts.requestTimeoutMs) * 1000;
  std::lock_guard<std::mutex> guard(sweeps.lock);
  bool atWork = std::any_of(sweeps.moved.begin(), sweeps.moved.end(),
                            [&](uint64_t moved) { return limitUs == 0 || now - moved < limitUs; });
  if (atWork || sweeps.moved.size() >= kSweepsMax) {
    return false;
  }
  *id = sweeps.moved.insert(sweeps.moved.end(), now);
  *number = ++sweeps.started;
  return true;
}

/* The number of the sweep that entered last. */
uint64_t SweepNumber() {
  Sweeps &sweeps = SweepsAlive();
  std::lock_guard<std::mutex> guard(sweeps.lock);
  return sweeps.started;
}

void SweepFinished(uint64_t number) {
  Sweeps &sweeps = SweepsAlive();
  std::lock_guard<std::mutex> guard(sweeps.lock);
  sweeps.finished.insert(number);
  while (sweeps.finished.size() > 64) {
    sweeps.finished.erase(sweeps.finished.begin());  // only the latest are ever asked about
  }
}

/* Whether a sweep of this process works on the entry name now; *leftWaiting, whether that sweep
 * has waited on it past a request's time limit (left where it waits, as EnterSweep tells). */
bool SweepHolds(const std::string &name, bool *leftWaiting) {
  Sweeps &sweeps = SweepsAlive();
  uint64_t limitUs = static_cast<uint64_t>(gNfcTimeouts.requestTimeoutMs) * 1000;
  uint64_t now = NfcNowUs();
  std::lock_guard<std::mutex> guard(sweeps.lock);
  auto held = sweeps.inHand.find(name);
  if (held == sweeps.inHand.end()) {
    return false;
  }
  if (leftWaiting != nullptr) {
    *leftWaiting = limitUs != 0 && now - held->second >= limitUs;
  }
  return true;
}

void LeaveSweep(SweepId id) {
  Sweeps &sweeps = SweepsAlive();
  std::lock_guard<std::mutex> guard(sweeps.lock);
  sweeps.moved.erase(id);
}

/* The folder an ended put's entry names, reached again from the root by the entry's text with no
 * link followed, and held only when it is the very folder of the entry (device, inode,
 * generation); -1 else. A folder gone, moved, replaced or renumbered since (a file system that
 * numbers its folders anew at each mount) costs one look at each sweep and is told once. */
int ReachEntryFolder(const JournalEntry &entry) {
  if (entry.folderText.empty()) {
    return -1;
  }
  int dirFd = Posix_OpenAt2(AT_FDCWD, entry.folderText.c_str(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC,
                            RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
  struct stat dir;
  if (dirFd >= 0 && fstat(dirFd, &dir) == 0 && dir.st_dev == entry.dirDev &&
      dir.st_ino == entry.dirIno && FolderGeneration(dirFd) == entry.dirGen) {
    return dirFd;
  }
  if (dirFd >= 0) {
    close(dirFd);
  }
  Sweeps &sweeps = SweepsAlive();
  bool told;
  {
    std::lock_guard<std::mutex> guard(sweeps.lock);
    told = !sweeps.unreached.insert(entry.name).second;
  }
  if (!told) {
    Log("NFC: the folder of an ended put to '%s' is not at '%s' now: its entry is left until a put "
        "of its name there finishes it\n",
        entry.finalBase.c_str(), entry.folderText.c_str());
  }
  return -1;
}

/* Finishes every ended put the journal keeps the folder's text of, in that folder
 * (ReachEntryFolder), one entry at a time, skipping those another sweep holds. Never done under a
 * judge of a peer's. */
void SweepEndedPuts(SweepId id) {
  if (FileIO_CurrentPlacer() != nullptr) {
    return;
  }
  int journalFd = NfcOpenPutJournalFolder(false);
  if (journalFd < 0) {
    return;
  }
  Sweeps &sweeps = SweepsAlive();
  ForEachEntryIn(journalFd, [&](const std::string &name, int fd, const struct stat &) {
    {
      std::lock_guard<std::mutex> guard(sweeps.lock);
      uint64_t now = NfcNowUs();
      if (!sweeps.inHand.emplace(name, now).second) {
        return;
      }
      *id = now;
    }
    FinishEndedEntry(
        journalFd, name, fd,
        [](const JournalEntry &entry) { return !entry.folderText.empty() || entry.NamesNothing(); },
        ReachEntryFolder, FinishInHeldFolder);
    std::lock_guard<std::mutex> guard(sweeps.lock);
    sweeps.inHand.erase(name);
  });
  close(journalFd);
}

std::atomic<uint64_t> lastSweepUs{0}; /* 0: none yet */
constexpr uint64_t kSweepEveryUs = 60ull * 1000 * 1000;

}  // namespace

void NfcSweepEndedPuts() {
  SweepId id;
  uint64_t number = 0;
  if (EnterSweep(&id, &number)) {
    SweepEndedPuts(id);
    SweepFinished(number);
    LeaveSweep(id);
  }
}

void NfcSweepEndedPutsNowAndThen() {
  uint64_t now = NfcNowUs();
  uint64_t last = lastSweepUs.load();
  SweepId id;
  uint64_t number = 0;
  if ((last != 0 && now - last < kSweepEveryUs) ||
      !lastSweepUs.compare_exchange_strong(last, now | 1) || !EnterSweep(&id, &number)) {
    return;
  }
  try {
    std::thread([id, number] {
      SweepEndedPuts(id);
      SweepFinished(number);
      LeaveSweep(id);
    }).detach();
  } catch (const std::system_error &) {
    // No thread to be had now: the next sweep comes in a minute.
    LeaveSweep(id);
  }
}

uint64_t NfcPutSweepsStarted() {
  return SweepNumber();
}

bool NfcPutSweepDone(uint64_t sweep) {
  Sweeps &sweeps = SweepsAlive();
  std::lock_guard<std::mutex> guard(sweeps.lock);
  return sweeps.finished.count(sweep) != 0;
}

size_t NfcPutSweepsAlive() {
  Sweeps &sweeps = SweepsAlive();
  std::lock_guard<std::mutex> guard(sweeps.lock);
  return sweeps.moved.size();
}

void NfcPutSweepDue(bool due) {
  lastSweepUs = due ? 0 : NfcNowUs() | 1;
}

NfcOthersDisk::NfcOthersDisk()
    : before_(std::exchange(nfcOthersDisk, true)),
      beforeFolders_(std::exchange(nfcOthersDiskFolders,
                                   before_ ? nfcOthersDiskFolders : NfcHeldFolderCount())) {}

NfcOthersDisk::~NfcOthersDisk() {
  nfcOthersDisk = before_;
  nfcOthersDiskFolders = beforeFolders_;
}

bool NfcOthersDisk::Active() {
  return nfcOthersDisk;
}

size_t NfcOthersDisk::FoldersHeldAtStart() {
  return nfcOthersDiskFolders;
}

uint64_t (*gNfcFileDskClockUs)(void) = nullptr;
void (*gNfcFileDskBeforeJournal)(const char *directory) = nullptr;
void (*gNfcFileDskJournalMade)(int fd) = nullptr;
bool gNfcFileDskNamedJournal = false;
void (*nfcFileDskBeforeSwapInHook)(const char *tempPath, const char *finalPath) = nullptr;
bool (*gNfcFileDskBeforeRecord)(int dirFd, const char *name) = nullptr;
void (*gNfcFileDskAfterCreate)(const char *createPath) = nullptr;
void (*gNfcPutJournalNamed)(const char *name) = nullptr;
bool gNfcPutJournalNamedFirst = false;
void (*gNfcPutWaitsForEntry)(const char *name) = nullptr;
size_t gNfcPutJournalEntryMax = 0;
void (*gNfcPutEntryJudged)(const char *name) = nullptr;
void (*gNfcPutHandOverStep)(const char *finalPath, int step) = nullptr;
void (*gNfcPutFileStep)(const char *step, const char *name) = nullptr;
uint32_t gNfcPutLockEnteringWatchMs = 8000;
void (*gNfcPutLockEnteringWatched)(const char *lockFolder) = nullptr;

/* A temporary name beside path with its extension kept, as the disk library names extents by
 * the descriptor's name. */
char *NfcFileDskTempName(const char *path) {
  uint32_t random = 0;
  Random_Crypto(sizeof random, &random);
  const char *slash = strrchr(path, '/');
  const char *dot = strrchr(path, '.');
  if (dot == nullptr || (slash != nullptr && dot < slash)) {
    return Str_SafeAsprintf(nullptr, "%s.nfcpart-%08x", path, random);
  }
  return Str_SafeAsprintf(nullptr, "%.*s-nfcpart-%08x%s", static_cast<int>(dot - path), path,
                          random, dot);
}

DivuVovError NfcFileDskSwapIn(const char *tempPath, const char *finalPath) {
  return SwapIn(tempPath, finalPath, nullptr, -1, nullptr);
}

bool NfcFileDskProgressCb(void *record, uint64_t current, uint64_t maximum) {
  if (maximum == 0) {
    NfcError("%s: max is 0!", __func__);
    return false;
  }
  uint32_t percent = static_cast<uint32_t>(current * 100 / maximum);
  // The last percent is the clone's own (its record): a clone's reports are one thread's calls.
  NfcFileDskProgressRecord *caller = static_cast<NfcFileDskProgressRecord *>(record);
  if (caller == nullptr || std::exchange(caller->lastPercent, percent) == percent) {
    return true;
  }
  NfcDebug("Clone progress cb: Current %d, max %d", static_cast<int>(current),
           static_cast<int>(maximum));
  return caller->function == nullptr || caller->function(caller->data, percent);
}

char *NfcFileDskFreeName(const char *path) {
  const char *slash = strrchr(path, '/');
  const char *dot = strrchr(path, '.');
  if (dot == nullptr || (slash != nullptr && dot < slash)) {
    dot = path + strlen(path);
  }
  for (int i = 0; i < 10000; i++) {
    char *candidate =
        Str_SafeAsprintf(nullptr, "%.*s_%d%s", static_cast<int>(dot - path), path, i, dot);
    if (!File_Exists(candidate)) {
      return candidate;
    }
    free(candidate);
  }
  return nullptr;
}

size_t NfcDskEncodeRuns(const uint8_t *sectors, uint32_t count, uint8_t *out, size_t room,
                        uint32_t *consumed) {
  size_t at = 0;
  uint32_t i = 0;
  while (i < count) {
    bool zero = SectorIsZero(sectors + static_cast<size_t>(i) * kSector);
    uint32_t limit = zero ? NFC_DSK_ZERO_RUN_MAX : NFC_DSK_NONZERO_RUN_MAX;
    // A run is worth a head only when one sector of it fits as well.
    size_t need = 8 + (zero ? 0 : kSector);
    if (room - at < need) {
      break;
    }
    uint32_t run = 1;
    size_t size = need;
    while (i + run < count && run < limit &&
           SectorIsZero(sectors + static_cast<size_t>(i + run) * kSector) == zero &&
           (zero || room - at >= size + kSector)) {
      run++;
      size += zero ? 0 : kSector;
    }
    PutU32(out + at, NFC_DSK_RUN_MAGIC);
    uint16_t word = static_cast<uint16_t>(run | (zero ? 0 : 0x8000));
    out[at + 4] = static_cast<uint8_t>(word);
    out[at + 5] = static_cast<uint8_t>(word >> 8);
    out[at + 6] = 0;
    out[at + 7] = 0;
    if (!zero) {
      memcpy(out + at + 8, sectors + static_cast<size_t>(i) * kSector,
             static_cast<size_t>(run) * kSector);
    }
    at += size;
    i += run;
  }
  *consumed += i;
  return at;
}

bool NfcDskDecodeRuns(const uint8_t *data, size_t length, NfcDskRunState *state,
                      uint64_t sectorsLeft,
                      const std::function<bool(const uint8_t *, uint32_t, bool)> &sink) {
  size_t at = 0;
  auto deliver = [&](const uint8_t *sectors, uint32_t count, bool zero) {
    if (count > sectorsLeft) {
      return false;
    }
    sectorsLeft -= count;
    return sink(sectors, count, zero);
  };
  // A non-zero run that the previous block could not hold continues here.
  while (state->pendingNonZero > 0 && at < length) {
    uint32_t whole = static_cast<uint32_t>((length - at) / kSector);
    uint32_t take = whole < state->pendingNonZero ? whole : state->pendingNonZero;
    if (take == 0) {
      return false;  // a piece of a sector
    }
    if (!deliver(data + at, take, false)) {
      return false;
    }
    at += static_cast<size_t>(take) * kSector;
    state->pendingNonZero -= take;
  }
  while (at < length) {
    if (length - at < 8) {
      return false;
    }
    uint16_t word = static_cast<uint16_t>(data[at + 4] | (data[at + 5] << 8));
    uint32_t count = word & 0x7FFF;
    bool zero = (word & 0x8000) == 0;
    at += 8;
    if (zero) {
      if (!deliver(nullptr, count, true)) {
        return false;
      }
      continue;
    }
    uint32_t whole = static_cast<uint32_t>((length - at) / kSector);
    uint32_t take = whole < count ? whole : count;
    if (take < count && at + static_cast<size_t>(take) * kSector != length) {
      return false;  // the block ends inside a sector
    }
    if (take > 0 && !deliver(data + at, take, false)) {
      return false;
    }
    at += static_cast<size_t>(take) * kSector;
    state->pendingNonZero = count - take;
  }
  return true;
}

bool NfcDskParseMetadata(const uint8_t *block, size_t length,
                         const std::function<bool(const char *, const char *)> &apply) {
  size_t at = 8;
  while (at + 12 <= length) {
    uint32_t keyLength = GetU32(block + at + 4);
    uint32_t valueLength = GetU32(block + at + 8);
    at += 12;
    if (keyLength == 0) {
      return true;
    }
    // Both strings lie inside the block and end with their NUL where their lengths say.
    if (valueLength == 0 || keyLength > length - at || valueLength > length - at - keyLength) {
      return false;
    }
    const char *key = reinterpret_cast<const char *>(block + at);
    const char *value = key + keyLength;
    if (key[keyLength - 1] != '\0' || value[valueLength - 1] != '\0' ||
        strlen(key) != keyLength - 1 || strlen(value) != valueLength - 1) {
      return false;
    }
    if (!apply(key, value)) {
      return false;
    }
    at += keyLength + valueLength;
  }
  return false;  // no closing entry
}

const NfcFileOps dskFileOps = {
    DskOpen,   DskClose, DskRead,     DskWrite,       DskPread,
    DskPwrite, DskStat,  DskProgress, DskErrorText,   DskDelete,
    DskInfo,   DskClone, DskHandle,   DskSubCodeText, DskTranslate,
};

const NfcFileOps deltaDskFileOps = {
    DeltaOpen,    DskClose,  DeltaRead, DeltaWrite, DskPread,  DskPwrite, DskStat, DskProgress,
    DskErrorText, DskDelete, DskInfo,   DeltaClone, DskHandle, nullptr,   nullptr,
};
