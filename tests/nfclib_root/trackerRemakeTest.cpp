/*
 * A peer's read-write open of a local user's disk whose change-tracking name is her link to a
 * short file (shorter than a tracker's header) on another file system of the served tree (a tmpfs
 * mounted inside it, in a mount namespace of the test's own), or on the tree's own. The open finds
 * the tracker damaged and makes it again. She renames a set-user-ID program of hers over the
 * tracker's temporary name at each step the server takes on the tracker's names, or at the first
 * change of the temporary file: the server never makes a set-ID file, and the link's target is
 * never written, replaced or removed.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "divuVov.h"
#include "fileIO.h"
#include "nfcFssrvr.h"
#include "nfcServerFixture.h"
#include "objLib.h"
#include "smallFileSystem.h"

namespace {

namespace fs = std::filesystem;

constexpr uid_t kHer = 65534;
constexpr uint64_t kSectors = 2048;

/* The test's seam: one function for both layers' hooks, called on the serving thread. */
std::function<void(const char *)> beforeStep;
void BeforeNamedStep(const char *, const char *path) {
  if (beforeStep) {
    beforeStep(path);
  }
}
void BeforeJudgedOpen(const char *path) {
  if (beforeStep) {
    beforeStep(path);
  }
}

class TrackerRemakeTest : public NfcServerFixture {
 protected:
  void SetUp() override {
    std::string reason = EnterPrivateMounts();
    if (!reason.empty()) {
      GTEST_SKIP() << reason;
    }
    NfcServerFixture::SetUp();
    her_ = root_ + "/her";
    ASSERT_EQ(mkdir(her_.c_str(), 0755), 0);
    ASSERT_EQ(chown(her_.c_str(), kHer, kHer), 0);
    rootDir_ = root_ + "/rootdir";
    ASSERT_EQ(mkdir(rootDir_.c_str(), 0755), 0);
    mounted_ = root_ + "/mnt";
    ASSERT_EQ(mkdir(mounted_.c_str(), 0755), 0);
    ASSERT_EQ(
        mount("tmpfs", mounted_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1048576,mode=0755"),
        0)
        << strerror(errno);
    std::ofstream(her_ + "/c-flat.plax", std::ios::binary) << std::string(kSectors * 512, '\0');
    std::ofstream(her_ + "/c.plax", std::ios::binary)
        << "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=fffffffe\n"
           "parentCID=ffffffff\ncreateType=\"monolithicFlat\"\nchangeTrackPath=\"c-ctk.plax\"\n\n"
           "# Extent description\nRW "
        << kSectors << " FLAT \"c-flat.plax\" 0\n\n#DDB\n\nddb.adapterType = \"lsilogic\"\n";
    for (const char *name : {"c.plax", "c-flat.plax"}) {
      ASSERT_EQ(chown((her_ + "/" + name).c_str(), kHer, kHer), 0);
    }
    StartServer();
  }
  void TearDown() override {
    beforeStep = nullptr;
    fileIO_BeforeNamedStepHook = nullptr;
    objLib_BeforeJudgedOpenHook = nullptr;
    NfcServerFixture::TearDown();
    if (!mounted_.empty()) {
      umount2(mounted_.c_str(), MNT_DETACH);
    }
  }

  /* Her tracking name a link to a fresh short root file in target, and her set-user-ID program
   * ready beside it. */
  void Refill(const std::string &target) {
    fs::remove(her_ + "/c-ctk.plax");
    fs::remove(her_ + "/c-ctk.plax-tmp");
    fs::remove(target);
    std::ofstream(target, std::ios::binary) << std::string(320, 'r');
    ASSERT_EQ(chmod(target.c_str(), 0600), 0);
    ASSERT_EQ(symlink(target.c_str(), (her_ + "/c-ctk.plax").c_str()), 0);
    ASSERT_EQ(lchown((her_ + "/c-ctk.plax").c_str(), kHer, kHer), 0);
    std::ofstream(program_, std::ios::binary) << "#!/bin/sh\nexec /bin/sh\n";
    ASSERT_EQ(chown(program_.c_str(), kHer, kHer), 0);
    ASSERT_EQ(chmod(program_.c_str(), 04755), 0);
  }
  /* Her rename of the program over the tracker's temporary name. */
  bool SwapIn() { return rename(program_.c_str(), (her_ + "/c-ctk.plax-tmp").c_str()) == 0; }

  /* The peer opens her disk read-write and closes it: whether the open was answered success. A
   * refused open ends the server's session, so the next run is served on a new one. */
  bool OpenReadWrite() {
    std::string disk = her_ + "/c.plax";
    NfcFssrvrOpenAccess access = {0, 0};
    if (NfcFssrvrClientOpen(client_, disk.c_str(), NFC_FSSRVR_OPEN_KIND_DISK, &access, nullptr,
                            nullptr) != NFC_SUCCESS) {
      NewPair();
      StartServer();
      return false;
    }
    uint64_t subCode = 0;
    EXPECT_EQ(NfcFssrvr_Close(client_, &subCode), NFC_SUCCESS);
    return true;
  }

  /* Every set-ID file of the tree, the mounted file system included, that is not hers. */
  std::vector<std::string> SetIdFilesNotHers() const {
    std::vector<std::string> found;
    for (const auto &entry : fs::recursive_directory_iterator(root_)) {
      struct stat info;
      if (lstat(entry.path().c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
          (info.st_mode & (S_ISUID | S_ISGID)) != 0 && info.st_uid != kHer) {
        found.push_back(entry.path().string());
      }
    }
    return found;
  }

  std::string her_;
  std::string rootDir_;
  std::string mounted_;
  std::string program_ = "";
};

TEST_F(TrackerRemakeTest,
       ASetIdFileRenamedOverTheTemporaryAtEachStepIsNeverCopiedAndTheLinkNotFollowed) {
  program_ = her_ + "/.program";
  struct Target {
    const char *name;
    std::string path;
  };
  const Target targets[] = {{"the link's target on another file system", mounted_ + "/short"},
                            {"the link's target on the same file system", rootDir_ + "/short"}};
  for (const Target &target : targets) {
    SCOPED_TRACE(target.name);
    // Each step on the tracker's names, the link's target or the temporary, takes her rename in
    // turn, until a run meets no step left.
    int placed = 0;
    for (int at = 1; at < 100; at++) {
      SCOPED_TRACE("her rename before step " + std::to_string(at));
      Refill(target.path);
      struct stat before;
      ASSERT_EQ(stat(target.path.c_str(), &before), 0);
      int steps = 0;
      bool swapped = false;
      beforeStep = [&](const char *path) {
        if (!swapped && (strstr(path, "c-ctk") != nullptr || strstr(path, "/short") != nullptr) &&
            ++steps == at) {
          swapped = SwapIn();
        }
      };
      fileIO_BeforeNamedStepHook = BeforeNamedStep;
      objLib_BeforeJudgedOpenHook = BeforeJudgedOpen;
      bool opened = OpenReadWrite();
      beforeStep = nullptr;
      fileIO_BeforeNamedStepHook = nullptr;
      objLib_BeforeJudgedOpenHook = nullptr;

      EXPECT_EQ(SetIdFilesNotHers(), std::vector<std::string>{});
      struct stat after;
      ASSERT_EQ(stat(target.path.c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_mode, before.st_mode);
      EXPECT_EQ(FileBytes(target.path), std::string(320, 'r'));
      if (steps < at) {
        // No step left: the open ran whole, and the new tracker took the link's own place.
        EXPECT_TRUE(opened);
        EXPECT_FALSE(fs::is_symlink(her_ + "/c-ctk.plax"));
        EXPECT_GE(fs::file_size(her_ + "/c-ctk.plax"), 512u);
        break;
      }
      placed++;
    }
    EXPECT_GT(placed, 2);
  }
}

TEST_F(TrackerRemakeTest, ASetIdFileRenamedOverTheTemporaryAtItsFirstChangeIsNeverCopied) {
  program_ = her_ + "/.program";
  for (const std::string &target : {mounted_ + "/short", rootDir_ + "/short"}) {
    SCOPED_TRACE(target);
    for (int run = 0; run < 5; run++) {
      Refill(target);
      // Her watch: the first change of the temporary file, then her rename.
      int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
      ASSERT_GE(watch, 0);
      ASSERT_GE(inotify_add_watch(watch, her_.c_str(), IN_MODIFY), 0);
      std::atomic<bool> stop{false};
      std::atomic<bool> swapped{false};
      std::thread watcher([&] {
        alignas(inotify_event) char buffer[4096];
        while (!stop && !swapped) {
          pollfd poll_ = {watch, POLLIN, 0};
          if (poll(&poll_, 1, 50) <= 0) {
            continue;
          }
          ssize_t got = read(watch, buffer, sizeof buffer);
          for (ssize_t at = 0; got > 0 && at < got && !swapped;) {
            auto *event = reinterpret_cast<inotify_event *>(buffer + at);
            if (event->len > 0 && strcmp(event->name, "c-ctk.plax-tmp") == 0) {
              swapped = SwapIn();
            }
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
          }
        }
      });
      OpenReadWrite();
      stop = true;
      watcher.join();
      close(watch);
      EXPECT_EQ(SetIdFilesNotHers(), std::vector<std::string>{});
      EXPECT_EQ(FileBytes(target), std::string(320, 'r'));
    }
  }
}

}  // namespace
