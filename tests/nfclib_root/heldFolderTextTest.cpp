/*
 * A folder the server holds is judged by the text the kernel gives for it only while that text
 * leads to it. The kernel's text of a folder in a mount detached since reads as the path within
 * that file system, which its owner can make look like any name of the served tree; the text of
 * a folder covered by a mount since still reads as the name that now leads to the mount. Neither
 * is judged as the folder: every road to a file in it is refused and changes nothing there, and a
 * held folder's check answers no. The full name the file layer gives a judged file is never such
 * a text either, even when the mount goes between the judgement and the naming.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "file.h"
#include "flatImage.h"
#include "nfcServerRoads.h"
#include "posix.h"
#include "smallFileSystem.h"

namespace {

namespace fs = std::filesystem;

/* The seam's state: the mount to detach once a name in it has been resolved. */
std::string detachAt;
dev_t detachDev = 0;
bool detached = false;

int OpenAt2ThenDetach(int dirFd, const char *path, int flags, unsigned long long resolve) {
  int fd = Posix_OpenAt2(dirFd, path, flags, resolve);
  struct stat info;
  if (fd >= 0 && !detached && fstat(fd, &info) == 0 && info.st_dev == detachDev) {
    detached = umount2(detachAt.c_str(), MNT_DETACH) == 0;
  }
  return fd;
}

/* Every name under a folder with its bytes (a folder's as "folder"). */
std::map<std::string, std::string> Contents(const std::string &folder) {
  std::map<std::string, std::string> found;
  for (const auto &entry : fs::recursive_directory_iterator(folder)) {
    std::string relative = entry.path().string().substr(folder.size() + 1);
    if (entry.is_directory()) {
      found[relative] = "folder";
    } else {
      std::ifstream in(entry.path(), std::ios::binary);
      found[relative] = std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return found;
}

class HeldFolderTextTest : public NfcServerRoadFixture {
 protected:
  void SetUp() override {
    // The resolver keeps the root it opens first: the private mounts come before it.
    std::string reason = EnterPrivateMounts();
    if (!reason.empty()) {
      GTEST_SKIP() << reason;
    }
    NfcServerRoadFixture::SetUp();
    mountPoint_ = root_ + "/mnt";
    ASSERT_EQ(mkdir(mountPoint_.c_str(), 0755), 0);
  }
  void TearDown() override {
    nfcResolveOpenAt2 = Posix_OpenAt2;
    if (mounted_) {
      umount2(mountPoint_.c_str(), MNT_DETACH);
    }
    NfcServerRoadFixture::TearDown();
  }

  /* A fresh tmpfs at mountPoint_ whose folder at the path of sub_ within it holds the files the
   * roads name; gives the folder's name through the mount. */
  std::string MountMirror() {
    EXPECT_EQ(mount("tmpfs", mountPoint_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                    "size=1048576,mode=0755"),
              0)
        << strerror(errno);
    mounted_ = true;
    std::string inner = mountPoint_ + sub_;
    fs::create_directories(inner);
    WritePatternFile(inner + "/file.bin", 100);
    struct stat info;
    EXPECT_EQ(stat(mountPoint_.c_str(), &info), 0);
    detachDev = info.st_dev;
    detachAt = mountPoint_;
    detached = false;
    return inner;
  }

  /* The permission check that lets the tree be read and, judging the folder to detach's text,
   * detaches its mount first: the owner of a user mount detaching it at the widest point between
   * the judgement and what follows. */
  static bool DetachWhileJudging(void *data, const char *path, uint32_t access) {
    if (!detached && !detachAt.empty() && strncmp(path, detachAt.c_str(), detachAt.size()) == 0) {
      detached = umount2(detachAt.c_str(), MNT_DETACH) == 0;
    }
    return AllowUnder(data, path, access);
  }

  std::string mountPoint_;
  bool mounted_ = false;
};

/* Each road to a file of a folder whose mount is detached right after the server resolves a
 * name in it: the folder's text then reads as sub_, a folder of the tree; the road is refused
 * and nothing in the detached folder, nor in sub_, changes. */
TEST_F(HeldFolderTextTest, ARoadIntoAFolderDetachedOnceResolvedIsRefusedAndChangesNothing) {
  // A rename between the tree's file system and the mount cannot work at all: the rename roads
  // are the one within the folder.
  std::vector<Road> roads;
  for (Road &road : PlainRoads()) {
    if (strncmp(road.name, "rename", 6) != 0) {
      roads.push_back(std::move(road));
    }
  }
  roads.push_back({"rename within it", [this](const std::string &dir) {
                     return FileOpDone(NFC_FILE_RENAME, {dir + "/file.bin", dir + "/moved.bin"});
                   }});
  for (const Road &road : roads) {
    SCOPED_TRACE(road.name);
    Refill();
    std::string inner = MountMirror();
    // The road works while the mount stands.
    Restart();
    EXPECT_TRUE(road.works(inner));
    Restart();
    Refill();
    fs::remove_all(inner);
    fs::create_directories(inner);
    WritePatternFile(inner + "/file.bin", 100);
    // Held past the detach, so that what the server did there can still be seen.
    int held = open(inner.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    std::string through = "/proc/self/fd/" + std::to_string(held);
    std::map<std::string, std::string> before = Contents(through);
    std::map<std::string, std::string> subBefore = Contents(sub_);
    nfcResolveOpenAt2 = OpenAt2ThenDetach;
    Restart();
    EXPECT_FALSE(road.works(inner));
    Restart();
    nfcResolveOpenAt2 = Posix_OpenAt2;
    EXPECT_TRUE(detached) << "the road never resolved a name in the mount";
    if (!detached) {
      umount2(mountPoint_.c_str(), MNT_DETACH);
    }
    mounted_ = false;
    EXPECT_EQ(Contents(through), before);
    EXPECT_EQ(Contents(sub_), subBefore);
    close(held);
  }
}

/* A held folder's two checks (the disk judge's, and the held folders' own before each later
 * step) answer yes for the folder in place, and no once no name leads to it: its mount detached,
 * or another mounted over it. */
TEST_F(HeldFolderTextTest, AHeldFolderNoNameLeadsToIsNeverJudgedByItsText) {
  enum class Change { kNone, kDetached, kCovered };
  struct Case {
    const char *name;
    Change change;
    bool allowed;
  };
  static const Case cases[] = {
      {"in place", Change::kNone, true},
      {"its mount detached", Change::kDetached, false},
      {"covered by a mount", Change::kCovered, false},
  };
  Nfc_SetPermissionCallback(server_, AllowUnder, &root_);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string inner = MountMirror();
    std::string name = inner + "/file.bin";
    NfcHeldFolders folders;
    NfcResolvedName resolved;
    ASSERT_TRUE(NfcResolveName(name, false, &resolved)) << strerror(errno);
    ASSERT_TRUE(folders.Hold(resolved));
    int folder = open(inner.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    if (c.change == Change::kDetached) {
      ASSERT_EQ(umount2(mountPoint_.c_str(), MNT_DETACH), 0);
      mounted_ = false;
    } else if (c.change == Change::kCovered) {
      ASSERT_EQ(mount("tmpfs", inner.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=65536"), 0);
      WritePatternFile(name, 10);
    }
    {
      NfcDiskJudge judge(server_, NFC_ACCESS_READ, NFC_ACCESS_WRITE);
      EXPECT_EQ(NfcDiskJudge::AllowsHeld(folder, "file.bin", true), c.allowed);
    }
    NfcResolvedName again;
    EXPECT_EQ(NfcResolveName(name, false, &again), c.allowed);
    close(folder);
    if (c.change == Change::kCovered) {
      ASSERT_EQ(umount2(inner.c_str(), MNT_DETACH), 0);
    }
    if (mounted_) {
      ASSERT_EQ(umount2(mountPoint_.c_str(), MNT_DETACH), 0);
      mounted_ = false;
    }
  }
}

/* The full name of a file judged in a folder of a mount (the disk library builds the names of a
 * disk's other files, temporaries and chain from it): the name through the mount, whether the
 * mount stands or is detached once the name is judged; never the detached folder's own text,
 * which reads as sub_, another folder of the tree. */
TEST_F(HeldFolderTextTest, AJudgedFilesFullNameNeverReadsAsAnotherFoldersOnceItsMountIsDetached) {
  struct Case {
    const char *name;
    bool detach;
  };
  static const Case cases[] = {
      {"the mount standing", false},
      {"the mount detached once judged", true},
  };
  Nfc_SetPermissionCallback(server_, DetachWhileJudging, &root_);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string inner = MountMirror();
    std::string name = inner + "/file.bin";
    detached = !c.detach;
    std::string full;
    {
      NfcDiskJudge judge(server_, NFC_ACCESS_READ, NFC_ACCESS_WRITE);
      char *given = File_FullPath(name.c_str());
      ASSERT_NE(given, nullptr);
      full = given;
      free(given);
    }
    EXPECT_NE(full, sub_ + "/file.bin");
    EXPECT_EQ(full, name);
    if (c.detach) {
      EXPECT_TRUE(detached) << "the check never judged a name in the mount";
      mounted_ = !detached;
    }
    if (mounted_) {
      ASSERT_EQ(umount2(mountPoint_.c_str(), MNT_DETACH), 0);
      mounted_ = false;
    }
  }
  detachAt.clear();
}

}  // namespace
