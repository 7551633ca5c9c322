/*
 * Where a server run as a user journals its puts over: her home made under umask 002 with her
 * private group (~/.local or the home itself 0775, the group hers alone), or no home at all (a
 * service account's /nonexistent); a folder on the way that another user can write, by a group
 * with another member or one given a member while the server runs, is refused, and the put over
 * with it, the old disk whole. And where the served tree holds the journal, no peer renames it or
 * a folder above it, nor puts a folder at its name.
 */
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "nfcPutCut.h"

namespace {

constexpr uid_t kHer = 23456;
constexpr gid_t kHers = 23456; /* her private group */
constexpr uid_t kOther = 23457;

/* A user's server, played by a child of the test's that takes her ids, in a mount namespace of its
 * own where the user and group databases are the test's and /var/tmp a fresh folder. */
class NfcUsersServerJournalTest : public NfcPutCutFixture {
 protected:
  void SetUp() override {
    NfcPutCutFixture::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    if (geteuid() != 0) {
      GTEST_SKIP() << "a user's server is played by a child of root's";
    }
    gNfcTimeouts.requestTimeoutMs = 30000;  // no session here is cut, however loaded the machine
    // A folder each user may pass through, holding her home, the served folder and the databases.
    char base[] = "/tmp/ostrel-userjournal-XXXXXX";
    ASSERT_NE(mkdtemp(base), nullptr);
    base_ = base;
    ASSERT_EQ(chmod(base_.c_str(), 0755), 0);
    home_ = base_ + "/her";
    served_ = base_ + "/srv";
    disk_ = served_ + "/d.plax";
  }
  void TearDown() override {
    if (!base_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(base_, ignored);
    }
    NfcPutCutFixture::TearDown();
  }

  /* A folder of hers at path with mode, its group group. */
  static void Folder(const std::string &path, mode_t mode, gid_t group = kHers) {
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
    ASSERT_EQ(chown(path.c_str(), kHer, group), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
  }

  /* Gives user who the permissions (rwx bits) on the folder at path by its access list (its
   * group's bits then show the list's mask, rwx). */
  static void InAccessList(const std::string &path, uid_t who, uint16_t permissions) {
    struct Entry {
      uint16_t tag;
      uint16_t perm;
      uint32_t id;
    };
    constexpr uint32_t kNone = 0xffffffff;
    struct {
      uint32_t version = 2;
      Entry entries[5];
    } list = {2,
              {{0x01, 7, kNone},
               {0x02, permissions, who},
               {0x04, 5, kNone},
               {0x10, 7, kNone},
               {0x20, 5, kNone}}};
    ASSERT_EQ(setxattr(path.c_str(), "system.posix_acl_access", &list, sizeof list, 0), 0)
        << path << ": " << strerror(errno);
  }

  /* The user database with her (home at home) and more, the group database with her private
   * group listing members (none: "") and more. */
  void Databases(const std::string &home, const std::string &members,
                 const std::string &moreUsers = "", const std::string &moreGroups = "") {
    std::ofstream(base_ + "/passwd")
        << "root:x:0:0:root:/root:/bin/sh\n"
        << "her:x:" << kHer << ":" << kHers << "::" << home << ":/bin/sh\n"
        << moreUsers;
    WriteGroups(members, moreGroups);
  }
  /* The group database rewritten in place (the same file, as the child's mount shows it). */
  void WriteGroups(const std::string &members, const std::string &moreGroups = "",
                   bool hers = true) {
    std::ofstream groups(base_ + "/group", std::ios::trunc);
    groups << "root:x:0:\n";
    if (hers) {
      groups << "her:x:" << kHers << ":" << members << "\n";
    }
    groups << moreGroups;
  }

  /* Her served folder with her old disk in it. */
  void OldDisk() {
    Folder(served_, 0755);
    old_ = MakeFlatDisk(disk_, 8, 3);
    ASSERT_FALSE(old_.empty());
    for (const std::string &name : PutCutNames(served_)) {
      ASSERT_EQ(chown((served_ + "/" + name).c_str(), kHer, kHers), 0) << name;
    }
  }

  /* A put of the source over her disk on the session at hand: the answer's type. */
  uint32_t PutOver() {
    NfcFileHandle in = {};
    in.options.source = true;
    EXPECT_EQ(NfcFile_Open(client_, source_.c_str(), 0, NFC_FILE_DISK, &in), NFC_SUCCESS);
    return PutWholeDisk(in, disk_, true);
  }

  /* Serves one session from a child run as her, the journal folder its default, while puts talks
   * to it; whether the child served as her and ended well. */
  bool ServeAsHer(const std::function<void()> &puts) {
    NewPair();
    Nfc_SetPermissionCallback(server_, AllowUnder, &served_);
    NfcPutSweepDue(false);
    std::string passwd = base_ + "/passwd";
    std::string group = base_ + "/group";
    pid_t child = fork();
    if (child == 0) {
      Nfc_FreeSession(client_);
      gid_t groups[] = {kHers};
      bool ready =
          unshare(CLONE_NEWNS) == 0 &&
          mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
          mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) == 0 &&
          mount(group.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) == 0 &&
          mount("tmpfs", "/var/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777,size=1m") == 0 &&
          setgroups(1, groups) == 0 && setresgid(kHers, kHers, kHers) == 0 &&
          setresuid(kHer, kHer, kHer) == 0;
      if (!ready) {
        _exit(90);
      }
      gNfcPutJournalFolder = nullptr;  // her server's own default
      NfcReleasePutJournalFolder();
      NfcServerLoop(server_, nullptr, nullptr);
      _exit(0);
    }
    EXPECT_GT(child, 0);
    Nfc_FreeSession(server_);
    server_ = nullptr;
    puts();
    Nfc_FreeSession(client_);
    client_ = nullptr;
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    MakeNfcSessionPair(&client_, &server_);
    bool served = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!served) {
      std::cerr << "her server's wait status: " << status
                << " (exit 90: it could not become her)\n";
    }
    return served;
  }

  /* Her server's journal folder, asked for in a child run as her as ServeAsHer's is, after lay
   * (run there as root, once her /var/tmp is fresh): whether it was had, and else why (through
   * a pipe, the child's own words). */
  bool JournalAsHer(const std::function<void()> &lay, std::string *why) {
    int words[2];
    EXPECT_EQ(pipe2(words, O_CLOEXEC), 0);
    std::string passwd = base_ + "/passwd";
    std::string group = base_ + "/group";
    pid_t child = fork();
    if (child == 0) {
      close(words[0]);
      gid_t groups[] = {kHers};
      bool ready =
          unshare(CLONE_NEWNS) == 0 &&
          mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
          mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) == 0 &&
          mount(group.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) == 0 &&
          mount("tmpfs", "/var/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777,size=1m") == 0;
      if (ready) {
        lay();
      }
      ready = ready && setgroups(1, groups) == 0 && setresgid(kHers, kHers, kHers) == 0 &&
              setresuid(kHer, kHer, kHer) == 0;
      if (!ready) {
        _exit(90);
      }
      gNfcPutJournalFolder = nullptr;
      NfcReleasePutJournalFolder();
      int fd = NfcOpenPutJournalFolder(true);
      std::string text = fd >= 0 ? std::string() : NfcPutJournalRefusal();
      _exit(write(words[1], text.data(), text.size()) == static_cast<ssize_t>(text.size())
                ? (fd >= 0 ? 0 : 1)
                : 91);
    }
    close(words[1]);
    why->clear();
    char buffer[4096];
    for (ssize_t got; (got = read(words[0], buffer, sizeof buffer)) > 0;) {
      why->append(buffer, static_cast<size_t>(got));
    }
    close(words[0]);
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 1) << "the child did not run as her";
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  std::string base_;
  std::string home_;
  std::string served_;
  std::string disk_;
  std::vector<uint8_t> old_;
};

/* A user removed from her group keeps it in every process started while she was a member: a folder
 * on the way writable by that group, which the group database then calls hers alone, is refused
 * while such a process of the other user's runs, its refusal naming that user, and taken once it
 * has ended. */
TEST_F(NfcUsersServerJournalTest, AGroupAProcessOfAnotherUserStillHoldsRefusesTheJournal) {
  Folder(home_, 0755);
  // A second group of hers alone, which no other case's process holds: the processes are the
  // host's, and cases run side by side.
  constexpr gid_t kHersToo = 23470;
  Folder(home_ + "/.local", 0775, kHersToo);
  Databases(home_, "",
            "other:x:" + std::to_string(kOther) + ":" + std::to_string(kOther) + "::/:/bin/sh\n",
            "herstoo:x:" + std::to_string(kHersToo) + ":her\n");
  int hold[2];
  int ready[2];
  ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  pid_t his = fork();
  if (his == 0) {
    // Started while he was a member of her group: he keeps it.
    close(hold[1]);
    close(ready[0]);
    gid_t groups[] = {kHersToo};
    if (setgroups(1, groups) != 0 || setresgid(kOther, kOther, kOther) != 0 ||
        setresuid(kOther, kOther, kOther) != 0) {
      _exit(90);
    }
    char byte = 'r';
    if (write(ready[1], &byte, 1) != 1) {
      _exit(92);
    }
    _exit(read(hold[0], &byte, 1) >= 0 ? 0 : 91);
  }
  ASSERT_GT(his, 0);
  close(hold[0]);
  close(ready[1]);
  // Judged only once his process holds the group: before that it is root's.
  char byte = 0;
  EXPECT_EQ(read(ready[0], &byte, 1), 1) << "his process never took its credentials";
  close(ready[0]);
  std::string why;
  EXPECT_FALSE(JournalAsHer([] {}, &why));
  EXPECT_NE(why.find("a process of another user holds (other (uid " + std::to_string(kOther)),
            std::string::npos)
      << why;
  EXPECT_NE(why.find("/.local"), std::string::npos) << why;
  close(hold[1]);
  int status = 0;
  EXPECT_EQ(waitpid(his, &status, 0), his);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(JournalAsHer([] {}, &why)) << why;
}

/* Credentials are a thread's own: a process of another user whose first thread has dropped her
 * group while another of its threads still holds it holds that group all the same, and may write
 * in a folder of it. Each thread's credentials are set by the raw calls, which change the caller's
 * alone. */
TEST_F(NfcUsersServerJournalTest, AGroupAnotherThreadOfAnotherUsersProcessHoldsRefusesTheJournal) {
  Folder(home_, 0755);
  // A second group of hers alone, which no other case's process holds: the processes are the
  // host's, and cases run side by side.
  constexpr gid_t kHersToo = 23471;
  Folder(home_ + "/.local", 0775, kHersToo);
  Databases(home_, "",
            "other:x:" + std::to_string(kOther) + ":" + std::to_string(kOther) + "::/:/bin/sh\n",
            "herstoo:x:" + std::to_string(kHersToo) + ":her\n");
  int hold[2];
  int ready[2];
  ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  pid_t his = fork();
  if (his == 0) {
    close(hold[1]);
    close(ready[0]);
    std::thread keeper([&] {
      gid_t groups[] = {kHersToo};
      bool set = syscall(SYS_setgroups, 1, groups) == 0 &&
                 syscall(SYS_setresgid, kOther, kOther, kOther) == 0 &&
                 syscall(SYS_setresuid, kOther, kOther, kOther) == 0;
      char byte = set ? 'k' : 'x';
      if (write(ready[1], &byte, 1) != 1 || read(hold[0], &byte, 1) < 0) {
        _exit(93);
      }
    });
    bool set = syscall(SYS_setgroups, 0, nullptr) == 0 &&
               syscall(SYS_setresgid, kOther, kOther, kOther) == 0 &&
               syscall(SYS_setresuid, kOther, kOther, kOther) == 0;
    char byte = set ? 'm' : 'x';
    if (write(ready[1], &byte, 1) != 1) {
      _exit(94);
    }
    keeper.join();
    _exit(0);
  }
  ASSERT_GT(his, 0);
  close(hold[0]);
  close(ready[1]);
  std::string both;
  for (char byte; both.size() < 2 && read(ready[0], &byte, 1) == 1;) {
    both += byte;
  }
  close(ready[0]);
  EXPECT_EQ(both.find('x'), std::string::npos) << "his threads could not take their credentials";
  std::string why;
  EXPECT_FALSE(JournalAsHer([] {}, &why)) << "a thread of his holds her group";
  EXPECT_NE(why.find("/.local"), std::string::npos) << why;
  close(hold[1]);
  int status = 0;
  EXPECT_EQ(waitpid(his, &status, 0), his);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

/* A user without a home journals in /var/tmp/ostrel-nfcput-<uid>, which any local user can make
 * first: the refusal then names that folder and its owner, and says what to do, instead of the
 * bare denial of its open. */
TEST_F(NfcUsersServerJournalTest, AJournalFolderAnotherUserMadeFirstIsNamedWithItsOwner) {
  Databases("/nonexistent", "",
            "other:x:" + std::to_string(kOther) + ":" + std::to_string(kOther) + "::/:/bin/sh\n");
  const std::string squatted = "/var/tmp/ostrel-nfcput-" + std::to_string(kHer);
  std::string why;
  EXPECT_FALSE(JournalAsHer(
      [&] {
        if (mkdir(squatted.c_str(), 0700) != 0 || chown(squatted.c_str(), kOther, kOther) != 0) {
          _exit(92);
        }
      },
      &why));
  EXPECT_NE(why.find("'" + squatted + "' is a folder of another user's, other (uid " +
                     std::to_string(kOther) + ")"),
            std::string::npos)
      << why;
  EXPECT_NE(why.find("root must remove it"), std::string::npos) << why;
  EXPECT_EQ(why.find("Permission denied"), std::string::npos) << why;
  EXPECT_TRUE(JournalAsHer([] {}, &why)) << why;
}

/* A journal folder another user made first is named with its owner whatever its mode: one she can
 * open and read (a plain mkdir of his, 0755) as well as one she cannot. */
TEST_F(NfcUsersServerJournalTest, AJournalFolderAnotherUserMadeFirstIsNamedWithItsOwnerAtAnyMode) {
  Databases("/nonexistent", "",
            "other:x:" + std::to_string(kOther) + ":" + std::to_string(kOther) + "::/:/bin/sh\n");
  const std::string squatted = "/var/tmp/ostrel-nfcput-" + std::to_string(kHer);
  for (mode_t mode : {0700, 0711, 0755, 0777}) {
    SCOPED_TRACE("his folder made " + std::to_string(mode));
    std::string why;
    EXPECT_FALSE(JournalAsHer(
        [&] {
          if (mkdir(squatted.c_str(), mode) != 0 || chmod(squatted.c_str(), mode) != 0 ||
              chown(squatted.c_str(), kOther, kOther) != 0) {
            _exit(92);
          }
        },
        &why));
    EXPECT_NE(why.find("'" + squatted + "' is a folder of another user's, other (uid " +
                       std::to_string(kOther) + ")"),
              std::string::npos)
        << why;
    EXPECT_NE(why.find("root must remove it"), std::string::npos) << why;
  }
}

TEST_F(NfcUsersServerJournalTest, PutsOverAreDoneWhereOnlySheCanChangeTheFoldersOnTheWay) {
  struct Row {
    const char *what;
    std::function<void()> lay; /* her home and the databases */
    bool done;
  };
  const std::string other = "other:x:" + std::to_string(kOther) + ":";
  const std::vector<Row> rows = {
      {"~/.local 0775, her private group",
       [&] {
         Folder(home_, 0755);
         Folder(home_ + "/.local", 0775);
         Databases(home_, "");
       },
       true},
      {"her home 0775, her private group listing her",
       [&] {
         Folder(home_, 0775);
         Databases(home_, "her");
       },
       true},
      {"a service account without a home", [&] { Databases("/nonexistent", ""); }, true},
      {"her home reached through a link of root's (as /home made a link to /var/home)",
       [&] {
         Folder(home_, 0755);
         ASSERT_EQ(symlink(".", (base_ + "/homes").c_str()), 0);
         Databases(base_ + "/homes/her", "");
       },
       true},
      {"her home a link of root's to a folder of hers",
       [&] {
         Folder(home_, 0755);
         ASSERT_EQ(symlink("her", (base_ + "/herlink").c_str()), 0);
         Databases(base_ + "/herlink", "");
       },
       true},
      {"~/.local a link of hers (one a peer of her served home could point elsewhere)",
       [&] {
         Folder(home_, 0755);
         Folder(base_ + "/elsewhere", 0755);
         ASSERT_EQ(symlink("../elsewhere", (home_ + "/.local").c_str()), 0);
         ASSERT_EQ(lchown((home_ + "/.local").c_str(), kHer, kHers), 0);
         Databases(home_, "");
       },
       false},
      {"her home 0775, a group with another member",
       [&] {
         Folder(home_, 0775);
         Databases(home_, "her,other", other + std::to_string(kOther) + "::/:/bin/sh\n");
       },
       false},
      {"~/.local 0775, the primary group of another user too",
       [&] {
         Folder(home_, 0755);
         Folder(home_ + "/.local", 0775);
         Databases(home_, "", other + std::to_string(kHers) + "::/:/bin/sh\n");
       },
       false},
      {"her home 0775, a group the database does not know",
       [&] {
         Folder(home_, 0775, kHers + 1);
         Databases(home_, "");
       },
       false},
      {"~/.local 0775 of her private group, its access list letting another user write it",
       [&] {
         Folder(home_, 0755);
         Folder(home_ + "/.local", 0775);
         InAccessList(home_ + "/.local", kOther, 7);
         Databases(home_, "");
       },
       false},
      {"~/.local 0775 of her private group, its access list letting another user only pass",
       [&] {
         Folder(home_, 0755);
         Folder(home_ + "/.local", 0775);
         InAccessList(home_ + "/.local", kOther, 1);
         Databases(home_, "");
       },
       true},
      {"her home writable by every user",
       [&] {
         Folder(home_, 0777);
         Databases(home_, "");
       },
       false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
    std::filesystem::remove_all(served_, ignored);
    for (const char *laid : {"/homes", "/herlink", "/elsewhere"}) {
      std::filesystem::remove_all(base_ + laid, ignored);
    }
    row.lay();
    OldDisk();
    uint32_t answer = 0;
    EXPECT_TRUE(ServeAsHer([&] { answer = PutOver(); })) << "no server ran as her";
    EXPECT_EQ(answer == PUTFILE_DONE, row.done) << answer;
    EXPECT_TRUE(NfcWholeDiskContent(disk_) == (row.done ? sent_ : old_));
    struct stat journal = {};
    if (row.done && std::filesystem::exists(home_)) {
      ASSERT_EQ(lstat((home_ + "/.local/state/ostrel/nfcput").c_str(), &journal), 0);
      EXPECT_EQ(journal.st_uid, kHer);
      EXPECT_EQ(journal.st_mode & 07777, 0700u);
    }
  }
}

/* A group judged hers alone as the server began is judged again at each put: given another member
 * while the server runs, the next put over is refused, the disk at the name whole. */
TEST_F(NfcUsersServerJournalTest, AMemberAddedWhileTheServerRunsRefusesTheNextPutOver) {
  Folder(home_, 0775);
  Databases(home_, "");
  OldDisk();
  uint32_t first = 0;
  uint32_t second = 0;
  EXPECT_TRUE(ServeAsHer([&] {
    first = PutOver();
    WriteGroups("her,other");
    second = PutOver();
  })) << "her first server did not serve as her, or did not end well";
  EXPECT_EQ(first, static_cast<uint32_t>(PUTFILE_DONE)) << "the put over, her group hers alone";
  EXPECT_NE(second, static_cast<uint32_t>(PUTFILE_DONE)) << "the put over, her group shared";
  EXPECT_TRUE(NfcWholeDiskContent(disk_) == sent_) << "the first put's disk is not at the name";
  // Hers alone again: the next server journals there.
  WriteGroups("");
  uint32_t third = 0;
  EXPECT_TRUE(ServeAsHer([&] { third = PutOver(); }))
      << "her second server did not serve as her, or did not end well";
  EXPECT_EQ(third, static_cast<uint32_t>(PUTFILE_DONE)) << "the put over, hers alone again";
}

/* Where the served tree holds the server's journal (a user who serves her home), no peer renames
 * the journal folder or a folder above it, nor puts a folder at its name or anything in a folder
 * standing there; the folders beside them are served as any other. */
class NfcJournalInTheTreeTest : public NfcServerPeerFixture {
 protected:
  void SetUp() override {
    NfcServerPeerFixture::SetUp();
    ASSERT_EQ(chmod(dir_.path().c_str(), 0700), 0);
    home_ = root_ + "/home";
    journal_ = home_ + "/.local/state/ostrel/nfcput";
    std::filesystem::create_directories(home_ + "/beside");
    saved_ = std::exchange(gNfcPutJournalFolder, journal_.c_str());
    NfcReleasePutJournalFolder();
    StartServer();
  }
  void TearDown() override {
    NfcServerPeerFixture::TearDown();
    gNfcPutJournalFolder = saved_;
    NfcReleasePutJournalFolder();
  }
  /* Whether the peer's one rename of from to to was done. */
  bool Renamed(const std::string &from, const std::string &to) {
    std::vector<uint16_t> failed;
    NfcFileOpStatusPayload status = FileOp(NFC_FILE_RENAME, {from, to}, 0, &failed);
    return status.succeeded == 1 && failed.empty();
  }
  bool Made(const std::string &folder) {
    std::vector<uint16_t> failed;
    NfcFileOpStatusPayload status = FileOp(NFC_FILE_CREATEDIR, {folder}, 0, &failed);
    return status.succeeded == 1 && failed.empty();
  }
  std::string home_;
  std::string journal_;
  const char *saved_ = nullptr;
};

TEST_F(NfcJournalInTheTreeTest, NoPeerRenamesTheJournalFolderOrAFolderAboveIt) {
  // The peer's first name makes the journal and holds it.
  ASSERT_TRUE(Made(home_ + "/beside/made"));
  ASSERT_TRUE(std::filesystem::is_directory(journal_));
  struct Row {
    const char *what;
    std::string from;
    std::string to;
    bool done;
  };
  const std::vector<Row> rows = {
      {"the journal folder", journal_, home_ + "/.local/state/ostrel/moved", false},
      {"its parent", home_ + "/.local/state/ostrel", home_ + "/.local/state/o2", false},
      {"~/.local", home_ + "/.local", home_ + "/local2", false},
      {"her home", home_, root_ + "/home2", false},
      {"a folder beside them", home_ + "/beside", home_ + "/beside2", true},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(Renamed(row.from, row.to), row.done);
    EXPECT_EQ(std::filesystem::is_directory(row.from), !row.done);
  }
  // Her own rename of the journal folder (no peer's): the server journals on in the folder held,
  // and no peer puts a folder at its name, nor anything in a folder standing there.
  std::filesystem::rename(journal_, home_ + "/.local/state/ostrel/hers");
  ASSERT_TRUE(Made(home_ + "/filled"));
  EXPECT_FALSE(Renamed(home_ + "/filled", journal_));
  // A name refused as it is resolved ends the session.
  SendNameList(NFC_FILE_CREATEDIR, {journal_ + "/deep/er"}, 2);
  EXPECT_EQ(ServerResult(), NFC_NO_PERMISSION);
  EXPECT_FALSE(std::filesystem::exists(journal_));
  NewPair();
  StartServer();
  // Nor makes a folder or copies a file at its name (a later server would refuse either, and
  // every put over with it).
  std::ofstream(home_ + "/f") << "x";
  std::vector<uint16_t> failed;
  EXPECT_EQ(FileOp(NFC_FILE_COPY, {home_ + "/f", journal_}, 1, &failed).succeeded, 0u);
  EXPECT_FALSE(std::filesystem::exists(journal_));
  EXPECT_FALSE(Made(journal_));
  EXPECT_FALSE(std::filesystem::exists(journal_));
  std::filesystem::create_directory(journal_);
  SendNameList(NFC_FILE_CREATEDIR, {journal_ + "/1-2-3-4-5.put3"});
  EXPECT_EQ(ServerResult(), NFC_NO_PERMISSION);
  EXPECT_FALSE(std::filesystem::exists(journal_ + "/1-2-3-4-5.put3"));
}

/* Only a file the server's user alone can have written is read as a journal entry: an ended put's
 * entry given to another user, opened to its group, or linked elsewhere too is never acted on (the
 * ended put's files stay), and once it is hers alone again, the sweep finishes the put. */
class NfcJournalEntryJudgedTest : public NfcPutKilledFixture {
 protected:
  /* The entry the killed put left. */
  std::string EntryLeft() {
    for (const std::string &name : PutCutNames(journal_)) {
      if (name.find(".put") != std::string::npos) {
        return journal_ + "/" + name;
      }
    }
    return std::string();
  }
};

TEST_F(NfcJournalEntryJudgedTest, AnEntryNotTheServersUsersAloneIsNeverActedOn) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "an entry is given to another user by root";
  }
  Fresh(true);
  ASSERT_FALSE(RunKilledPut(true, 0, 0));
  int swapIn = gKill->stepsBeforeSwapIn.load();
  ASSERT_GT(swapIn, 0);
  std::vector<std::string> newNames = PutCutNames(sub_);
  const std::string elsewhere = dir_ / "entry-link";
  struct Row {
    const char *what;
    std::function<void(const std::string &)> alter; /* the entry */
    std::function<void(const std::string &)> back;
  };
  const std::vector<Row> rows = {
      {"another user's",
       [](const std::string &entry) { EXPECT_EQ(chown(entry.c_str(), kOwner, kGroup), 0); },
       [](const std::string &entry) { EXPECT_EQ(chown(entry.c_str(), 0, 0), 0); }},
      {"writable by its group",
       [](const std::string &entry) { EXPECT_EQ(chmod(entry.c_str(), 0660), 0); },
       [](const std::string &entry) { EXPECT_EQ(chmod(entry.c_str(), 0600), 0); }},
      {"linked elsewhere too",
       [&](const std::string &entry) { EXPECT_EQ(link(entry.c_str(), elsewhere.c_str()), 0); },
       [&](const std::string &) { EXPECT_EQ(unlink(elsewhere.c_str()), 0); }},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    Fresh(true);
    std::vector<std::string> oldNames = PutCutNames(sub_);
    ASSERT_TRUE(RunKilledPut(true, swapIn, 0)) << "the put over was not killed";
    std::vector<std::string> left = PutCutNames(sub_);
    ASSERT_NE(left, oldNames) << "the killed put left nothing";
    std::string entry = EntryLeft();
    ASSERT_FALSE(entry.empty()) << "the killed put left no entry";
    row.alter(entry);
    SweepAsAServerStarts();
    EXPECT_EQ(PutCutNames(sub_), left) << "an entry not the server's user's alone was acted on";
    EXPECT_TRUE(std::filesystem::exists(entry));
    row.back(entry);
    LogCollector log;
    SweepAsAServerStarts();
    ExpectSwept(true, oldNames, newNames, log.All());
    EXPECT_FALSE(std::filesystem::exists(entry));
  }
}

}  // namespace
