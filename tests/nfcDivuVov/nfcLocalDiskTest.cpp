/*
 * Local file operations on disks: copies and clones by the disk kinds, renames on one file
 * system, the creation flags that match a disk, the "deletable" entry, reparenting and digest
 * look-ups.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "diskCreateTestSupport.h"
#include "diskLibTestSupport.h"
#include "divuVov.h"
#include "flatImage.h"
#include "nfcDiskTestSupport.h"
#include "nfcFile.h"
#include "nfcLibInt.h"
#include "nfcLocalInt.h"
#include "nfcSessionPair.h"

namespace {

// Size in sectors of the disks compared through Content, which reads this many: 4096 sectors of
// 512 bytes are 2 MiB. A disk made with another size, such as the 8-sector one of the last test,
// needs its own reader.
constexpr size_t kSectors = 4096;

// Gives each test a library initialised anew and two sessions joined as a pair. The tests work
// through session_ alone; peer_ is kept so that the other end lives as long and is freed with it.
class NfcLocalDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A write to a socket or pipe whose other end has closed would otherwise kill the whole test
    // process; ignored, the write fails with EPIPE.
    signal(SIGPIPE, SIG_IGN);
    ASSERT_TRUE(Nfc_Init(4, -1, -1, -1, -1, -1, -1, 0, nullptr, true));
    MakeNfcSessionPair(&session_, &peer_);
  }
  void TearDown() override {
    // The sessions are freed before the library they belong to is shut down, the reverse of the
    // order in SetUp.
    Nfc_FreeSession(session_);
    Nfc_FreeSession(peer_);
    Nfc_DivuVov_Exit();
  }

  static std::vector<uint8_t> Content(const std::string &path) {
    return NfcDiskContent(path, kSectors);
  }
  static std::string Entry(const std::string &path, const char *key) {
    return NfcDiskEntry(path, key);
  }

  TempDir dir_;
  NfcSession *session_ = nullptr;
  NfcSession *peer_ = nullptr;
};

}  // namespace

TEST_F(NfcLocalDiskTest, ADiskIsCopiedAndClonedByItsKind) {
  std::string source = dir_ / "source.plax";
  ASSERT_FALSE(MakeFlatDisk(source, kSectors, 7, "ddb.uuid = \"60 00 c2\"\n").empty());
  // The reference for the whole test. The source itself is compared with it at the end, which
  // shows that no copy or clone changed what it read from.
  std::vector<uint8_t> data = Content(source);

  ASSERT_EQ(NfcFile_LocalCopy(session_, source.c_str(), 0, (dir_ / "copy.plax").c_str(),
                              NFC_FILE_DISK, 0, nullptr),
            NFC_SUCCESS);
  EXPECT_EQ(Content(dir_ / "copy.plax"), data);
  EXPECT_EQ(Entry(dir_ / "copy.plax", "uuid"), "60 00 c2");
  // A disk that is there already is replaced only with overwrite.
  ASSERT_FALSE(MakeFlatDisk(dir_ / "other.plax", kSectors, 9).empty());
  // Read before the refused copy, because the error code alone would not show that the disk in the
  // way was left as it was.
  std::vector<uint8_t> other = Content(dir_ / "other.plax");
  EXPECT_EQ(NfcFile_LocalCopy(session_, source.c_str(), 0, (dir_ / "other.plax").c_str(),
                              NFC_FILE_DISK, 0, nullptr),
            NFC_WOULD_OVERWRITE);
  EXPECT_EQ(Content(dir_ / "other.plax"), other);
  EXPECT_EQ(NfcFile_LocalCopy(session_, source.c_str(), 0, (dir_ / "other.plax").c_str(),
                              NFC_FILE_DISK, NFC_FILE_CREATE_OVERWRITE, nullptr),
            NFC_SUCCESS);
  EXPECT_EQ(Content(dir_ / "other.plax"), data);

  std::vector<uint32_t> heard;
  // Captures nothing, so that it converts to a plain callback; the vector reaches it through the
  // data pointer, passed as the clone's last argument.
  auto listen = [](void *data, uint32_t percent) {
    static_cast<std::vector<uint32_t> *>(data)->push_back(percent);
    return true;
  };
  // Zeroed, so the first two clones carry no flags and no device name. The same request is changed
  // further down for the device clones.
  NfcFileCloneRequest request = {};
  request.type = NFC_FILE_DISK;
  ASSERT_EQ(NfcFile_Clone(session_, source.c_str(), 0, (dir_ / "clone.plax").c_str(), &request,
                          nullptr, nullptr, listen, &heard),
            NFC_SUCCESS);
  EXPECT_EQ(Content(dir_ / "clone.plax"), data);
  EXPECT_FALSE(heard.empty());
  // Returning false from this callback ends the clone with NFC_CANCELLED, and the target name must
  // then not exist.
  auto refuse = [](void *, const char *) { return false; };
  EXPECT_EQ(NfcFile_Clone(session_, source.c_str(), 0, (dir_ / "refused.plax").c_str(), &request,
                          refuse, nullptr, nullptr, nullptr),
            NFC_CANCELLED);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "refused.plax"));
  // A device clone names a device, never a path.
  request.type = NFC_FILE_DISK_RDM;
  request.flags = NFC_DISK_CREATE_RDM | NFC_DISK_CREATE_ZELT;
  // A path that climbs out, the parent folder itself and an empty name: each is refused as an
  // argument, and the check after the loop shows that no target was made for any of them.
  for (const char *name : {"../../etc/x", "..", ""}) {
    request.deviceName = name;
    EXPECT_EQ(NfcFile_Clone(session_, source.c_str(), 0, (dir_ / "mapped.plax").c_str(), &request,
                            nullptr, nullptr, nullptr, nullptr),
              NFC_INVALID_ARGUMENT)
        << name;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "mapped.plax"));
  EXPECT_EQ(Content(source), data);
}

TEST_F(NfcLocalDiskTest, ADiskRenamedOnItsFileSystemKeepsItsDataAndIdentity) {
  ExpectDiskRenameOverAnother(session_, dir_ / "source.plax", dir_ / "taken.plax", kSectors);
  // The helper above leaves its disk at taken.plax, which this second rename takes to a free name.
  ASSERT_EQ(Nfc_LocalRename(session_, (dir_ / "taken.plax").c_str(),
                            (dir_ / "renamed.plax").c_str(), NFC_FILE_DISK, 0, nullptr),
            NFC_SUCCESS);
  EXPECT_EQ(NfcDiskEntry(dir_ / "renamed.plax", "uuid"), "60 00 c2");
  // The exact listing shows that the extent was renamed along with its descriptor and that neither
  // earlier name is left.
  EXPECT_EQ(TestDirectoryNames(dir_.path()),
            (std::vector<std::string>{"renamed-flat.plax", "renamed.plax"}));
}

TEST_F(NfcLocalDiskTest, CreationFlagsMatchTheDiskKind) {
  std::string flat = dir_ / "flat.plax";
  ASSERT_FALSE(MakeFlatDisk(flat, kSectors, 7).empty());
  std::string sparse = dir_ / "sparse.plax";
  ASSERT_TRUE(
      DivuVov_IsSuccess(TestCreateDisk(sparse, DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE, kSectors)));
  std::string split = dir_ / "split.plax";
  ASSERT_TRUE(DivuVov_IsSuccess(TestCreateDisk(split, DIVUVOV_CREATETYPE_TWOGB_SPARSE, kSectors)));
  std::ofstream(dir_ / "text") << "not a disk";
  struct Case {
    std::string path;
    uint32_t type;
    NfcErrorCode code;
    uint32_t flags;
  };
  // Both sparse kinds give 4; the flat disk gives 68, which is 64 + 4, so one more bit. The last
  // two rows fail and still expect the flags to be set to 0.
  const Case cases[] = {
      {flat, NFC_FILE_DISK, NFC_SUCCESS, 68},
      {sparse, NFC_FILE_DISK, NFC_SUCCESS, 4},
      {split, NFC_FILE_DISK, NFC_SUCCESS, 4},
      {flat, NFC_FILE_RAW, NFC_SUCCESS, 0},
      {flat, NFC_FILE_DELTA_DISK, NFC_SUCCESS, 0},
      {dir_ / "absent.plax", NFC_FILE_DISK, NFC_FILE_ERROR, 0},
      {flat, 9, NFC_INVALID_ARGUMENT, 0},
  };
  for (const Case &c : cases) {
    // No row expects 99, so a call that left the output unwritten, even a failing one, would be
    // noticed.
    uint32_t flags = 99;
    EXPECT_EQ(NfcFile_GetMatchingCreationFlags(c.path.c_str(), c.type, &flags), c.code) << c.path;
    EXPECT_EQ(flags, c.flags) << c.path << " type " << c.type;
  }
  // The answer is the file's type as a number, not a yes or no; 0 stands for a file that is no
  // disk.
  EXPECT_EQ(NfcFile_IsDisk(session_, flat.c_str()), static_cast<uint32_t>(NFC_FILE_DISK));
  EXPECT_EQ(NfcFile_IsDisk(session_, (dir_ / "text").c_str()), 0u);
}

TEST_F(NfcLocalDiskTest, DeletableReparentAndDigest) {
  std::string parent = dir_ / "parent.plax";
  ASSERT_FALSE(MakeFlatDisk(parent, kSectors, 7).empty());
  EXPECT_EQ(NfcFile_SetDeletableFlag(parent.c_str(), false), NFC_SUCCESS);
  EXPECT_EQ(Entry(parent, "deletable"), "false");
  EXPECT_EQ(NfcFile_SetDeletableFlag(parent.c_str(), true), NFC_SUCCESS);
  EXPECT_EQ(Entry(parent, "deletable"), "true");
  EXPECT_NE(NfcFile_SetDeletableFlag((dir_ / "absent.plax").c_str(), true), NFC_SUCCESS);

  // A child moved onto a copy of its parent, which is then kept from deletion.
  std::string child = dir_ / "child.plax";
  ASSERT_TRUE(DivuVov_IsSuccess(TestCreateChild(parent, child)));
  std::string copy = dir_ / "copy.plax";
  // CopyByName is called for the descriptor and for the extent, each as a file of its own, so the
  // copied descriptor still names parent-flat.plax until the text is edited below.
  ASSERT_TRUE(NfcFile_CopyByName(parent.c_str(), copy.c_str(), false));
  ASSERT_TRUE(NfcFile_CopyByName((dir_ / "parent-flat.plax").c_str(),
                                 (dir_ / "copy-flat.plax").c_str(), false));
  {
    std::string text = FileBytes(copy);
    // 16 is the length of "parent-flat.plax". The new name has 14 characters, so the text shrinks
    // by two. Without this edit the copy would go on reading the parent's extent.
    text.replace(text.find("parent-flat.plax"), 16, "copy-flat.plax");
    std::ofstream(copy, std::ios::binary | std::ios::trunc) << text;
  }
  EXPECT_EQ(NfcFile_Reparent(child.c_str(), copy.c_str(), true), NFC_SUCCESS);
  EXPECT_EQ(Entry(copy, "deletable"), "false");
  EXPECT_EQ(Content(child), Content(parent));
  EXPECT_NE(NfcFile_Reparent((dir_ / "absent.plax").c_str(), copy.c_str(), false), NFC_SUCCESS);

  // A pointer that is not null and must never be followed: it shows that the call clears its
  // output even when the answer is false.
  char *digest = reinterpret_cast<char *>(1);
  EXPECT_FALSE(NfcFile_IsDigestEnabled(session_, parent.c_str(), &digest, NFC_FILE_DISK));
  EXPECT_EQ(digest, nullptr);
  EXPECT_FALSE(NfcFile_IsDigestEnabled(session_, parent.c_str(), &digest, NFC_FILE_RAW));
}

namespace {

/* The tree's names only, as a server's check allows them (data: the tree's path). */
bool AllowUnderTree(void *data, const char *path, uint32_t) {
  const std::string &tree = *static_cast<const std::string *>(data);
  // The slash after the prefix keeps out siblings: for the tree "/t/tree", "/t/tree/sub" passes,
  // while "/t/tree2" and "/t/tree" itself do not. An equal prefix means the path is at least that
  // long, so the index stays within it.
  return strncmp(path, tree.c_str(), tree.size()) == 0 && path[tree.size()] == '/';
}

TEST_F(NfcLocalDiskTest, TheSyncOfADiskWhoseFolderIsSwappedForALinkOutOpensNothingThere) {
  // A disk in sub, a folder of the tree, synced for a peer while sub is exchanged without end
  // for a link to a folder outside that holds FIFOs of the disk's names. Nothing there is ever
  // opened: a sync that waits on a FIFO is released by the test and counted.
  std::string tree = dir_ / "tree";
  std::string sub = tree + "/sub";
  std::string link = tree + "/link";
  std::string outside = dir_ / "outside";
  std::filesystem::create_directories(sub);
  std::filesystem::create_directory(outside);
  std::filesystem::create_directory_symlink(outside, link);
  ASSERT_FALSE(MakeFlatDisk(sub + "/ddisk.plax", 8, 3).empty());
  // Opening a FIFO to read blocks until a writer comes, so an open that strays outside shows
  // itself as a wait. The names are those of the disk's descriptor and extent.
  for (const char *name : {"ddisk.plax", "ddisk-flat.plax"}) {
    ASSERT_EQ(mkfifo((outside + "/" + name).c_str(), 0600), 0);
  }
  Nfc_SetPermissionCallback(session_, AllowUnderTree, &tree);
  std::atomic<bool> stop{false};
  // Until the join below nothing may return early, so no ASSERT belongs in between: destroying a
  // thread that is still joinable ends the process.
  std::thread swapper([&] {
    while (!stop) {
      // The exchange is atomic, so sub is at each moment either the folder or the link and never
      // missing.
      renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
    }
  });
  constexpr int kTries = 200;
  int waited = 0;
  for (int i = 0; i < kTries; i++) {
    // Runs on a thread of its own, so that the wait below can time out while the sync is stuck.
    std::future<void> sync = std::async(std::launch::async, [&] {
      NfcServingPeer serving;
      NfcDiskJudge judge(session_, NFC_ACCESS_READ, NFC_ACCESS_WRITE);
      NfcHeldFolders folders;
      NfcResolvedName held;
      // The sync runs only if the name is judged and its folders are held, and it is given the
      // path the judge filled in. A round in which either is refused counts as no wait.
      if (NfcServerJudgeLocal(session_, sub + "/ddisk.plax", NFC_ACCESS_READ, true, nullptr,
                              &held) &&
          folders.Hold(held)) {
        NfcLocalSyncDisk(held.path.c_str());
      }
    });
    if (sync.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      waited++;
      for (const char *name : {"ddisk.plax", "ddisk-flat.plax"}) {
        // Without O_NONBLOCK this open would itself hang on a FIFO that has no reader. With it the
        // open fails there, and succeeds where the sync waits, which releases it.
        int writer = open((outside + "/" + name).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) {
          close(writer);
        }
      }
    }
    sync.wait();
    // One wait is enough to fail the test; going on could cost ten seconds a round.
    if (waited > 0) {
      break;
    }
  }
  // Set before the join, since the swapper loops until it sees it.
  stop = true;
  swapper.join();
  EXPECT_EQ(waited, 0) << "a sync waited on a FIFO outside";
}

}  // namespace
