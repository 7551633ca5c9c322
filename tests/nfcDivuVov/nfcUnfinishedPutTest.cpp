/*
 * A disk put that does not finish: however its session ends, what the put made is removed where
 * it made it and nothing else is, even with its folder swapped for a link out of the tree or its
 * descriptor replaced meanwhile by another session's put; a put over a disk leaves that disk
 * whole whatever fails; a block the disk cannot take fails the put.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "diskLibTestSupport.h"
#include "divuVov.h"
#include "flatImage.h"
#include "nfcDiskTestSupport.h"
#include "nfcFile.h"
#include "nfcLibInt.h"
#include "nfcServerRoads.h"
#include "objLib.h"

namespace {

/* The names in a directory, sorted. */
std::vector<std::string> Names(const std::string &directory) {
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

/* The first name in directory holding part, waited for while the server makes it ("" if none). */
std::string AwaitName(const std::string &directory, const std::string &part) {
  for (int i = 0; i < 12000; i++) {  // a bound on a hang only
    for (const std::string &name : Names(directory)) {
      if (name.find(part) != std::string::npos) {
        return name;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "";
}

class NfcServerUnfinishedPutTest : public NfcServerPeerFixture {
 protected:
  struct Ending {
    const char *name;
    std::function<void(NfcServerUnfinishedPutTest *)> end;
  };

  void SetUp() override {
    NfcServerPeerFixture::SetUp();
    sub_ = root_ + "/sub";
    std::filesystem::create_directory(sub_);
    source_ = dir_ / "source.plax";
    ASSERT_FALSE(MakeFlatDisk(source_, kSectors, 6).empty());
  }
  void TearDown() override {
    nfcFileDskBeforeSwapInHook = nullptr;
    gNfcFileDskBeforeRecord = nullptr;
    gNfcFileDskAfterCreate = nullptr;
    fileIO_BeforeNamedStepHook = nullptr;
    objLib_BeforeJudgedOpenHook = nullptr;
    nfcServerBeforeOpenHook = nullptr;
    NfcServerPeerFixture::TearDown();
  }

  struct Kind {
    const char *name;
    uint32_t flags;
    const char *made; /* what names the disk the put makes */
  };
  /* A put of a new disk, and one over a disk. */
  static std::vector<Kind> Kinds() {
    // Either is made under a temporary name beside its own and takes that name only once whole.
    return {{"a new disk", 0, "-nfcpart-"}, {"over a disk", NFC_FLAG_OVERWRITE, "-nfcpart-"}};
  }

  /* Every way a session can end in the middle of a put. */
  static std::vector<Ending> Endings() {
    auto sendType = [](NfcServerUnfinishedPutTest *test, uint32_t type) {
      NfcMessage message;
      NfcInitMessage(&message, type);
      test->Send(message);
    };
    return {
        {"connection closed",
         [](NfcServerUnfinishedPutTest *test) {
           Nfc_FreeSession(test->client_);
           test->client_ = nullptr;
         }},
        {"connection reset",
         [](NfcServerUnfinishedPutTest *test) {
           int fd = -1;
           ASSERT_EQ(NfcNet_GetSockFd(test->client_, &fd), NFC_SUCCESS);
           struct linger abort = {1, 0};
           ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
           Nfc_FreeSession(test->client_);
           test->client_ = nullptr;
         }},
        {"session complete",
         [sendType](NfcServerUnfinishedPutTest *test) { sendType(test, NFC_SESSION_COMPLETE); }},
        {"a second put",
         [](NfcServerUnfinishedPutTest *test) {
           test->AnnouncePut(test->root_ + "/other.bin", 10);
         }},
        {"a get in the wrong state",
         [](NfcServerUnfinishedPutTest *test) { test->AskGet(test->secret_); }},
        {"an unknown type", [sendType](NfcServerUnfinishedPutTest *test) { sendType(test, 99); }},
        {"termination asked", [](NfcServerUnfinishedPutTest *test) { test->terminate_ = true; }},
    };
  }

  /* The source opened into in, and a monolithic disk put of it to dest with flags announced. */
  void AnnounceDiskPut(NfcFileHandle *in, const std::string &dest, uint32_t flags) {
    in->options.source = true;
    ASSERT_EQ(NfcFile_Open(client_, source_.c_str(), 0, NFC_FILE_DISK, in), NFC_SUCCESS);
    NfcPutFilePayload put = {};
    put.kind = NFC_FILE_DISK;
    put.flags = flags | NFC_DISK_CREATE_MONOLITHIC;
    put.destPathLength = static_cast<uint32_t>(dest.size() + 1);
    put.fileSize = in->options.size;
    put.diskUsage = in->options.spaceUsed;
    NfcMessage message;
    NfcEncodePutFile(&message, &put);
    Send(message, dest.c_str(), dest.size() + 1);
  }

  /* A disk put to dest with flags of which the first blocks arrive and no more. */
  void StartDiskPut(const std::string &dest, uint32_t flags) {
    NfcFileHandle in = {};
    AnnounceDiskPut(&in, dest, flags);
    NfcMessage message;
    std::vector<uint8_t> block(NFC_FILE_STREAM_BLOCK);
    for (int i = 0; i < 2; i++) {
      ssize_t length = in.ops->read(in.backend, block.data(), block.size());
      ASSERT_GT(length, 0);
      ASSERT_EQ(NfcFile_SendMessage(client_, block.data(), static_cast<uint32_t>(length)),
                NFC_SUCCESS);
    }
    NfcFileCloseBackend(&in);
    NfcFile_DestroyHandle(&in);
    // An error report too long to keep is answered in turn: once it is, the server has made the
    // disk and taken both blocks.
    std::string text(1500, 'e');
    NfcErrorPayload error = {NFC_ERROR_FAMILY_NFC, NFC_FILE_ERROR,
                             static_cast<uint32_t>(text.size())};
    NfcEncodeError(&message, &error);
    Send(message, text.data(), text.size());
    ASSERT_EQ(ErrorCode(Receive()), NFC_INVALID_ARGUMENT);
  }

  /* A delta disk put to dest, a child of parent, with flags: announced, and once the server
   * answers a request that does not end the put, the child is made. */
  void StartChildPut(const std::string &dest, const std::string &parent, uint32_t flags) {
    NfcPutFilePayload put = {};
    put.kind = NFC_FILE_DELTA_DISK;
    put.flags = flags;
    put.destPathLength = static_cast<uint32_t>(dest.size() + 1);
    put.parentPathLength = static_cast<uint32_t>(parent.size() + 1);
    put.fileSize = kParentSectors * 512;
    NfcMessage message;
    NfcEncodePutFile(&message, &put);
    std::string paths = dest + '\0' + parent + '\0';
    Send(message, paths.data(), paths.size());
    std::string text(1500, 'e');
    NfcErrorPayload error = {NFC_ERROR_FAMILY_NFC, NFC_FILE_ERROR,
                             static_cast<uint32_t>(text.size())};
    NfcEncodeError(&message, &error);
    Send(message, text.data(), text.size());
    ASSERT_EQ(ErrorCode(Receive()), NFC_INVALID_ARGUMENT);
  }

  /* The session's loop over, whatever it answered. */
  void AwaitServerEnd() {
    if (serverThread_.joinable()) {
      serverThread_.join();
    }
  }

  /* A second session's put of a plain file over path, whole, its bytes text. */
  void PutPlainFileOver(const std::string &path, const std::string &text) {
    NfcSession *client = nullptr;
    NfcSession *server = nullptr;
    MakeNfcSessionPair(&client, &server);
    Nfc_SetPermissionCallback(server, AllowUnder, &root_);
    std::thread serving([server] { NfcServerLoop(server, nullptr, nullptr); });
    NfcPutFilePayload put = {};
    put.kind = NFC_FILE_RAW;
    put.flags = NFC_FLAG_OVERWRITE;
    put.destPathLength = static_cast<uint32_t>(path.size() + 1);
    put.fileSize = text.size();
    NfcMessage message;
    NfcEncodePutFile(&message, &put);
    EXPECT_EQ(NfcSendMessage(client, &message), NFC_SUCCESS);
    EXPECT_EQ(NfcNet_Send(client, path.c_str(), path.size() + 1), NFC_SUCCESS);
    EXPECT_EQ(NfcFile_SendMessage(client, text.data(), static_cast<uint32_t>(text.size())),
              NFC_SUCCESS);
    EXPECT_EQ(NfcFile_SendMessage(client, nullptr, 0), NFC_SUCCESS);
    NfcMessage reply;
    NfcInitMessage(&reply, 0xFFFF);
    EXPECT_EQ(NfcGetMessage(client, &reply), NFC_SUCCESS);
    EXPECT_EQ(NfcMessageGetType(&reply), PUTFILE_DONE);
    Nfc_FreeSession(client);
    serving.join();
    Nfc_FreeSession(server);
  }

  /* A whole disk put of the source to dest with flags: the answer's type. */
  uint32_t PutWholeDisk(const std::string &dest, uint32_t flags) {
    NfcFileHandle in = {};
    AnnounceDiskPut(&in, dest, flags);
    NfcFile_Send(&in, nullptr, nullptr);
    NfcFileCloseBackend(&in);
    NfcFile_DestroyHandle(&in);
    NfcMessage reply = Receive();
    uint32_t type = NfcMessageGetType(&reply);
    if (type == NFC_ERROR) {
      ErrorText(reply);
    }
    return type;
  }

  std::atomic<bool> terminate_{false};
  static constexpr size_t kSectors = 2048;
  static constexpr size_t kParentSectors = 64;
  std::string sub_;
  std::string source_;
};

/* A put's folder swapped for a link out of the tree, to a folder with a disk of the same name,
 * once the put made its disk: the clean-up removes what the put made in the real folder and
 * nothing outside, however the session ends, for a new disk and for one replacing another. */
TEST_F(NfcServerUnfinishedPutTest, AFolderSwappedForALinkOutLeadsTheCleanUpNowhere) {
  std::vector<uint8_t> victim = MakeFlatDisk(outsideDir_ + "/new.plax", 8, 5);
  ASSERT_FALSE(victim.empty());
  std::vector<std::string> outsideBefore = Names(outsideDir_);
  for (const Kind &kind : Kinds()) {
    for (const Ending &ending : Endings()) {
      SCOPED_TRACE(std::string(kind.name) + ", " + ending.name);
      std::vector<uint8_t> existing;
      if (kind.flags != 0) {
        existing = MakeFlatDisk(sub_ + "/new.plax", 8, 3);
      }
      std::vector<std::string> before = Names(sub_);
      NewPair();
      terminate_ = false;
      Nfc_SetTerminationFlag(server_, &terminate_);
      StartServer();
      StartDiskPut(sub_ + "/new.plax", kind.flags);
      ASSERT_NE(AwaitName(sub_, kind.made), "");
      std::filesystem::rename(sub_, root_ + "/old");
      std::filesystem::create_symlink(outsideDir_, sub_);
      ending.end(this);
      AwaitServerEnd();
      EXPECT_EQ(Names(outsideDir_), outsideBefore);
      EXPECT_TRUE(NfcWholeDiskContent(outsideDir_ + "/new.plax") == victim);
      EXPECT_EQ(Names(root_ + "/old"), before);
      if (kind.flags != 0) {
        EXPECT_TRUE(NfcWholeDiskContent(root_ + "/old/new.plax") == existing);
      }
      std::filesystem::remove(sub_);
      std::filesystem::remove_all(root_ + "/old");
      std::filesystem::create_directory(sub_);
    }
  }
}

/* A child put that keeps its parent rewrites the parent's descriptor (a temporary renamed over
 * it) while it makes the child; ended before its data comes, however the session ends, the put
 * removes the child it made and nothing of the parent: its descriptor and its extent stay, and
 * the parent still opens with its data. */
TEST_F(NfcServerUnfinishedPutTest, AnUnfinishedChildPutThatKeepsItsParentLeavesTheParentWhole) {
  const std::string parent = root_ + "/parent.plax";
  const std::string parentExtent = root_ + "/parent-flat.plax";
  for (const Ending &ending : Endings()) {
    SCOPED_TRACE(ending.name);
    std::vector<uint8_t> data = MakeFlatDisk(parent, kParentSectors, 5);
    ASSERT_FALSE(data.empty());
    std::string extentBefore = FileBytes(parentExtent);
    NewPair();
    terminate_ = false;
    Nfc_SetTerminationFlag(server_, &terminate_);
    StartServer();
    StartChildPut(sub_ + "/child.plax", parent, NFC_DISK_CREATE_ZELT | NFC_DISK_CREATE_KEEP_PARENT);
    ASSERT_EQ(NfcDiskEntry(parent, "deletable"), "false");  // the parent was rewritten
    // Its new descriptor is the parent's, never marked as the put's: a later put of a name like
    // the child's, once this server has ended, would take it for a leftover and remove it.
    char mark[512];
    EXPECT_LT(
        getxattr(parent.c_str(), geteuid() == 0 ? "trusted.ostrel.nfcput" : "user.ostrel.nfcput",
                 mark, sizeof mark),
        0)
        << "the parent's descriptor carries the put's mark";
    ending.end(this);
    AwaitServerEnd();
    EXPECT_TRUE(std::filesystem::is_regular_file(parent));
    EXPECT_TRUE(FileBytes(parentExtent) == extentBefore);
    EXPECT_TRUE(NfcWholeDiskContent(parent) == data);
    EXPECT_TRUE(Names(sub_).empty());
    std::filesystem::remove_all(sub_);
    std::filesystem::create_directory(sub_);
  }
}

/* A second session puts a plain file, whole, over the half-made disk's descriptor (its temporary
 * name for a put over a disk): a descriptor whose extents are a file outside and a file in the
 * tree, by their absolute paths. The first session's clean-up never reads it and never takes it
 * for its own: the second session's file stays, and so do both files it names (the one in the
 * tree, which the judge would let a removal reach, among them), however the session ends. */
TEST_F(NfcServerUnfinishedPutTest, ADescriptorPutInPlaceByAnotherSessionIsNotFollowed) {
  std::string secretBefore = FileBytes(secret_);
  const std::string victim = root_ + "/victim.bin";
  ASSERT_FALSE(MakeFlatImage(victim, 8, 4).empty());
  std::string victimBefore = FileBytes(victim);
  const std::string hostile =
      "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\n"
      "CID=fffffffe\nparentCID=ffffffff\ncreateType=\"monolithicFlat\"\n"
      "\n# Extent description\nRW 8 FLAT \"" +
      secret_ + "\" 0\nRW 8 FLAT \"" + victim + "\" 0\n\n# The Disk Data Base \n#DDB\n\n";
  for (const Kind &kind : Kinds()) {
    for (const Ending &ending : Endings()) {
      SCOPED_TRACE(std::string(kind.name) + ", " + ending.name);
      std::vector<uint8_t> existing;
      if (kind.flags != 0) {
        existing = MakeFlatDisk(sub_ + "/new.plax", 8, 3);
      }
      NewPair();
      terminate_ = false;
      Nfc_SetTerminationFlag(server_, &terminate_);
      StartServer();
      StartDiskPut(sub_ + "/new.plax", kind.flags);
      std::string made = AwaitName(sub_, kind.made);
      ASSERT_NE(made, "");
      PutPlainFileOver(sub_ + "/" + made, hostile);
      ending.end(this);
      AwaitServerEnd();
      EXPECT_TRUE(FileBytes(secret_) == secretBefore);
      EXPECT_TRUE(FileBytes(victim) == victimBefore);
      EXPECT_TRUE(FileBytes(sub_ + "/" + made) == hostile);
      if (kind.flags != 0) {
        EXPECT_TRUE(NfcWholeDiskContent(sub_ + "/new.plax") == existing);
      }
      std::filesystem::remove_all(sub_);
      std::filesystem::create_directory(sub_);
      if (!std::filesystem::exists(secret_)) {
        std::ofstream(secret_, std::ios::binary) << secretBefore;
      }
      if (!std::filesystem::exists(victim)) {
        std::ofstream(victim, std::ios::binary) << victimBefore;
      }
    }
  }
}

/* A complete put over a disk whose taking of the disk's place fails (a file-size limit met as
 * the old disk's descriptor is rewritten aside): the old disk keeps its name and data, and no
 * temporary disk is left. */
TEST_F(NfcServerUnfinishedPutTest, APutOverADiskWhoseSwapFailsLeavesTheDiskWhole) {
  std::string dest = root_ + "/dest.plax";
  std::vector<uint8_t> before = MakeFlatDisk(dest, 1024, 5);
  ASSERT_FALSE(before.empty());
  std::vector<std::string> namesBefore = Names(root_);
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  static struct rlimit savedLimit;
  savedLimit = saved;
  static bool seamReached;
  seamReached = false;
  signal(SIGXFSZ, SIG_IGN);
  nfcFileDskBeforeSwapInHook = [](const char *, const char *) {
    seamReached = true;
    struct rlimit small = savedLimit;
    small.rlim_cur = 16;
    setrlimit(RLIMIT_FSIZE, &small);
  };
  StartServer();
  NfcFileHandle in = {};
  in.options.source = true;
  ASSERT_EQ(NfcFile_Open(client_, source_.c_str(), 0, NFC_FILE_DISK, &in), NFC_SUCCESS);
  NfcPutFilePayload put = {};
  put.kind = NFC_FILE_DISK;
  put.flags = NFC_FLAG_OVERWRITE | NFC_DISK_CREATE_MONOLITHIC;
  put.destPathLength = static_cast<uint32_t>(dest.size() + 1);
  put.fileSize = in.options.size;
  put.diskUsage = in.options.spaceUsed;
  NfcMessage message;
  NfcEncodePutFile(&message, &put);
  Send(message, dest.c_str(), dest.size() + 1);
  EXPECT_EQ(NfcFile_Send(&in, nullptr, nullptr), NFC_SUCCESS);
  NfcFileCloseBackend(&in);
  NfcFile_DestroyHandle(&in);
  NfcMessage reply = Receive();
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, SIG_DFL);
  ASSERT_TRUE(seamReached);
  EXPECT_EQ(NfcMessageGetType(&reply), NFC_ERROR);
  Nfc_FreeSession(client_);
  client_ = nullptr;
  AwaitServerEnd();
  EXPECT_TRUE(NfcWholeDiskContent(dest) == before);
  EXPECT_EQ(Names(root_), namesBefore);
}

/* A complete put over a disk whose folder, once the old disk stepped aside, the local user who
 * owns it exchanges for a link to another folder of the tree holding a disk of the same name:
 * the swap-in goes on in the folder held since the put's open. The new disk takes its name there
 * with no aside copy of the old one left beside it, and the other folder's disk is untouched. */
TEST_F(NfcServerUnfinishedPutTest, ASwapInWhoseFolderIsExchangedForALinkActsInTheHeldFolder) {
  static std::string subPath;
  static std::string realPath;
  static std::string otherPath;
  static std::string tempPath;
  static bool swapped;
  subPath = sub_;
  realPath = root_ + "/real";
  otherPath = root_ + "/other";
  tempPath.clear();
  swapped = false;
  std::filesystem::create_directory(otherPath);
  std::vector<uint8_t> other = MakeFlatDisk(otherPath + "/new.plax", 8, 4);
  ASSERT_FALSE(MakeFlatDisk(sub_ + "/new.plax", 8, 3).empty());
  std::vector<std::string> otherNames = Names(otherPath);
  std::vector<uint8_t> sent = NfcWholeDiskContent(source_);
  nfcFileDskBeforeSwapInHook = [](const char *temp, const char *) { tempPath = temp; };
  fileIO_BeforeNamedStepHook = [](const char *, const char *path) {
    // The new disk's first step under its temporary name in its swap-in, the old disk named at
    // its aside files by then.
    if (swapped || path == nullptr || tempPath != path) {
      return;
    }
    swapped = true;
    std::filesystem::rename(subPath, realPath);
    std::filesystem::create_directory_symlink(otherPath, subPath);
  };
  StartServer();
  EXPECT_EQ(PutWholeDisk(sub_ + "/new.plax", NFC_FLAG_OVERWRITE),
            static_cast<uint32_t>(PUTFILE_DONE));
  Nfc_FreeSession(client_);
  client_ = nullptr;
  AwaitServerEnd();
  fileIO_BeforeNamedStepHook = nullptr;
  ASSERT_TRUE(swapped);
  EXPECT_EQ(Names(realPath), std::vector<std::string>{"new.plax"});
  EXPECT_TRUE(NfcWholeDiskContent(realPath + "/new.plax") == sent);
  EXPECT_EQ(Names(otherPath), otherNames);
  EXPECT_TRUE(NfcWholeDiskContent(otherPath + "/new.plax") == other);
}

/* A complete put over a disk of hers whose extent lies in a subfolder of the disk's folder: as the
 * swap-in starts, she exchanges that subfolder for a link to another folder of the tree holding a
 * file of the extent's name. The old disk's steps (stepping aside, going) act where its files
 * were judged or not at all: the other folder's file is neither moved nor removed, and the put
 * answers failure. Left alone, the same put is done. */
TEST_F(NfcServerUnfinishedPutTest, ASwapInWhoseOldDisksSubfolderIsExchangedLeavesTheOtherFolder) {
  static std::string innerPath;
  static bool swap;
  static bool swapped;
  innerPath = sub_ + "/inner";
  std::string otherPath = root_ + "/other";
  std::filesystem::create_directory(otherPath);
  std::ofstream(otherPath + "/new-flat.plax", std::ios::binary) << std::string(4096, 'o');
  nfcFileDskBeforeSwapInHook = [](const char *, const char *) {
    if (swap && !swapped) {
      swapped = true;
      std::filesystem::rename(innerPath, innerPath + ".real");
      std::filesystem::create_directory_symlink(
          std::filesystem::path(innerPath).parent_path().parent_path() / "other", innerPath);
    }
  };
  for (bool exchange : {true, false}) {
    SCOPED_TRACE(exchange ? "exchanged" : "left alone");
    swap = exchange;
    swapped = false;
    std::filesystem::remove(innerPath);
    std::filesystem::remove_all(innerPath + ".real");
    std::filesystem::create_directory(innerPath);
    std::ofstream(sub_ + "/new.plax", std::ios::binary | std::ios::trunc)
        << "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=fffffffe\n"
           "parentCID=ffffffff\ncreateType=\"monolithicFlat\"\n\n# Extent description\n"
           "RW 8 FLAT \"inner/new-flat.plax\" 0\n\n# The Disk Data Base \n#DDB\n\n";
    std::ofstream(innerPath + "/new-flat.plax", std::ios::binary) << std::string(4096, 'a');
    NewPair();
    StartServer();
    uint32_t answer = PutWholeDisk(sub_ + "/new.plax", NFC_FLAG_OVERWRITE);
    Nfc_FreeSession(client_);
    client_ = nullptr;
    AwaitServerEnd();
    EXPECT_EQ(swapped, exchange);
    EXPECT_EQ(answer,
              exchange ? static_cast<uint32_t>(NFC_ERROR) : static_cast<uint32_t>(PUTFILE_DONE));
    EXPECT_EQ(Names(otherPath), std::vector<std::string>{"new-flat.plax"});
    std::ifstream in(otherPath + "/new-flat.plax", std::ios::binary);
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == std::string(4096, 'o'));
  }
  nfcFileDskBeforeSwapInHook = nullptr;
}

/* A put over a disk of the tree whose extent is reached through a link inside the tree: the
 * extent itself a link, the extent in a folder reached by a folder link, or the extent named by
 * its absolute text through a link on the tree's own path. Each is put over as any disk is: the
 * put is done, the disk at the name reads as sent, and nothing of the put or of the old disk's
 * aside copy is left beside it. A folder link stays; an extent link's name takes the new disk's
 * extent, and what it led to is never written through it. */
TEST_F(NfcServerUnfinishedPutTest, APutOverADiskReachedThroughALinkInTheTreeIsDone) {
  std::string store = sub_ + "/store";
  // The tree's own path through a link: <parent>/srv/allowed, srv leading to <parent>.
  std::filesystem::path parent = std::filesystem::path(root_).parent_path();
  std::string linkedRoot = (parent / "srv" / "allowed").string();
  std::filesystem::create_directory_symlink(parent, parent / "srv");
  struct Case {
    const char *name;
    const char *disk;
    std::string extentText;     /* as the descriptor names it */
    std::string extentFile;     /* where its bytes are */
    std::function<void()> link; /* makes the link the case passes */
    std::string folderLink;     /* a folder link, kept as a link */
    bool extentLink = false;    /* the extent itself a link: what it led to keeps its bytes */
  };
  std::vector<Case> cases = {
      {"the extent a link", "el.plax", "el-flat.plax", store + "/el-flat.plax",
       [&] { std::filesystem::create_symlink("store/el-flat.plax", sub_ + "/el-flat.plax"); }, "",
       true},
      {"the extent in a folder reached by a link", "lx.plax", "lk/lx-flat.plax",
       store + "/lx-flat.plax",
       [&] { std::filesystem::create_directory_symlink("store", sub_ + "/lk"); }, sub_ + "/lk"},
      {"the extent named by its absolute text through a linked tree path", "ab.plax",
       linkedRoot + "/sub/ab-flat.plax", sub_ + "/ab-flat.plax", [] {}, ""},
  };
  std::vector<uint8_t> sent = NfcWholeDiskContent(source_);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(sub_);
    std::filesystem::create_directory(sub_);
    std::filesystem::create_directory(store);
    c.link();
    std::ofstream(sub_ + "/" + c.disk, std::ios::binary)
        << "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=fffffffe\n"
           "parentCID=ffffffff\ncreateType=\"monolithicFlat\"\n\n# Extent description\n"
           "RW 8 FLAT \""
        << c.extentText << "\" 0\n\n# The Disk Data Base \n#DDB\n\n";
    std::ofstream(c.extentFile, std::ios::binary) << std::string(4096, 'a');
    ASSERT_TRUE(NfcWholeDiskContent(sub_ + "/" + c.disk) == std::vector<uint8_t>(4096, 'a'));
    for (const std::string &named : {sub_ + "/" + c.disk, linkedRoot + "/sub/" + c.disk}) {
      SCOPED_TRACE(named);
      NewPair();
      StartServer();
      EXPECT_EQ(PutWholeDisk(named, NFC_FLAG_OVERWRITE), static_cast<uint32_t>(PUTFILE_DONE));
      Nfc_FreeSession(client_);
      client_ = nullptr;
      AwaitServerEnd();
      EXPECT_TRUE(NfcWholeDiskContent(sub_ + "/" + c.disk) == sent);
      if (!c.folderLink.empty()) {
        EXPECT_TRUE(std::filesystem::is_symlink(c.folderLink));
      }
      if (c.extentLink) {
        std::ifstream in(c.extentFile, std::ios::binary);
        EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == std::string(4096, 'a'));
      }
      for (const std::string &folder : {sub_, store}) {
        for (const std::string &name : Names(folder)) {
          EXPECT_EQ(name.find("nfcpart"), std::string::npos) << folder << "/" << name;
        }
      }
    }
  }
}

/* A put over a disk of hers whose extent is a link in the tree: once the put was judged (the link
 * followed to the extent it leads to), she points the link at another disk's extent in the tree
 * as the swap-in starts. The other extent is never opened for writing (no descriptor open for
 * writing on it is closed, its bytes and its disk read as before): the put follows the link where
 * it was judged to lead, or is refused, the old disk's descriptor left at its name. Left alone,
 * the same put is done. */
TEST_F(NfcServerUnfinishedPutTest, AnExtentLinkRepointedAfterTheJudgeNeverOpensTheOtherExtent) {
  static std::string linkPath;
  static bool repoint;
  static bool repointed;
  linkPath = sub_ + "/el-flat.plax";
  const std::string store = sub_ + "/store";
  const std::string victimDir = root_ + "/victim";
  std::filesystem::create_directory(victimDir);
  std::vector<uint8_t> victim = MakeFlatDisk(victimDir + "/victim.plax", 8, 4);
  ASSERT_FALSE(victim.empty());
  const std::string victimExtent = victimDir + "/victim-flat.plax";
  const std::string victimBytes = FileBytes(victimExtent);
  std::vector<uint8_t> sent = NfcWholeDiskContent(source_);
  nfcFileDskBeforeSwapInHook = [](const char *, const char *) {
    if (repoint && !repointed) {
      repointed = true;
      std::filesystem::remove(linkPath);
      std::filesystem::create_symlink("../victim/victim-flat.plax", linkPath);
    }
  };
  for (bool pointElsewhere : {true, false}) {
    SCOPED_TRACE(pointElsewhere ? "pointed elsewhere" : "left alone");
    repoint = pointElsewhere;
    repointed = false;
    std::filesystem::remove_all(sub_);
    std::filesystem::create_directory(sub_);
    std::filesystem::create_directory(store);
    std::ofstream(store + "/el-flat.plax", std::ios::binary) << std::string(4096, 'a');
    std::filesystem::create_symlink("store/el-flat.plax", linkPath);
    std::ofstream(sub_ + "/el.plax", std::ios::binary)
        << "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=fffffffe\n"
           "parentCID=ffffffff\ncreateType=\"monolithicFlat\"\n\n# Extent description\n"
           "RW 8 FLAT \"el-flat.plax\" 0\n\n# The Disk Data Base \n#DDB\n\n";
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, victimExtent.c_str(), IN_CLOSE_WRITE | IN_MODIFY), 0);
    NewPair();
    StartServer();
    uint32_t answer = PutWholeDisk(sub_ + "/el.plax", NFC_FLAG_OVERWRITE);
    Nfc_FreeSession(client_);
    client_ = nullptr;
    AwaitServerEnd();
    alignas(inotify_event) char events[4096];
    ssize_t seen = read(watch, events, sizeof events);
    close(watch);
    EXPECT_EQ(repointed, pointElsewhere);
    EXPECT_LE(seen, 0) << "the other disk's extent was opened for writing";
    EXPECT_TRUE(FileBytes(victimExtent) == victimBytes);
    EXPECT_TRUE(NfcWholeDiskContent(victimDir + "/victim.plax") == victim);
    if (answer == static_cast<uint32_t>(PUTFILE_DONE)) {
      EXPECT_TRUE(NfcWholeDiskContent(sub_ + "/el.plax") == sent);
    } else {
      EXPECT_TRUE(pointElsewhere) << "left alone, the put was refused";
      EXPECT_NE(FileBytes(sub_ + "/el.plax").find("el-flat.plax"), std::string::npos);
    }
    for (const std::string &name : Names(sub_)) {
      EXPECT_EQ(name.find("nfcpart"), std::string::npos) << name;
    }
  }
  nfcFileDskBeforeSwapInHook = nullptr;
}

/* A complete put over a disk whose folder, once the old disk stepped aside, the local user who
 * owns it moves out of the served tree on the same file system: the swap-in acts on nothing
 * there, not even on the put's own files (the new disk and the old one's aside copy stay as they
 * were when it moved), and the put answers failure. */
TEST_F(NfcServerUnfinishedPutTest, ASwapInWhoseFolderIsMovedOutOfTheTreeActsOnNothingThere) {
  static std::string subPath;
  static std::string movedPath;
  static std::string tempPath;
  static std::vector<std::string> namesWhenMoved;
  static bool moved;
  subPath = sub_;
  movedPath = outsideDir_ + "/moved";
  tempPath.clear();
  namesWhenMoved.clear();
  moved = false;
  ASSERT_FALSE(MakeFlatDisk(sub_ + "/new.plax", 8, 3).empty());
  std::vector<std::string> outsideBefore = Names(outsideDir_);
  nfcFileDskBeforeSwapInHook = [](const char *temp, const char *) { tempPath = temp; };
  fileIO_BeforeNamedStepHook = [](const char *, const char *path) {
    // The new disk's first step under its temporary name in its swap-in, the old disk named at
    // its aside files by then.
    if (moved || path == nullptr || tempPath != path) {
      return;
    }
    moved = true;
    std::filesystem::rename(subPath, movedPath);
    namesWhenMoved = Names(movedPath);
  };
  StartServer();
  EXPECT_EQ(PutWholeDisk(sub_ + "/new.plax", NFC_FLAG_OVERWRITE), static_cast<uint32_t>(NFC_ERROR));
  Nfc_FreeSession(client_);
  client_ = nullptr;
  AwaitServerEnd();
  fileIO_BeforeNamedStepHook = nullptr;
  ASSERT_TRUE(moved);
  EXPECT_EQ(Names(movedPath), namesWhenMoved);
  outsideBefore.push_back("moved");
  std::sort(outsideBefore.begin(), outsideBefore.end());
  EXPECT_EQ(Names(outsideDir_), outsideBefore);
  EXPECT_FALSE(std::filesystem::exists(sub_));
}

/* A put over a disk whose create meets a file-size limit part-way (the new disk's files are
 * being written when the limit is met): the put fails with an error answer, the old disk keeps
 * its name and data, and nothing the put made is left. */
TEST_F(NfcServerUnfinishedPutTest, APutOverADiskWhoseCreateIsCutShortLeavesTheDiskWhole) {
  std::string dest = root_ + "/dest.plax";
  std::vector<uint8_t> before = MakeFlatDisk(dest, 1024, 5);
  ASSERT_FALSE(before.empty());
  std::vector<std::string> namesBefore = Names(root_);
  static struct rlimit savedLimit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &savedLimit), 0);
  signal(SIGXFSZ, SIG_IGN);
  nfcServerBeforeOpenHook = [](const char *) {
    struct rlimit small = savedLimit;
    small.rlim_cur = 4096;
    setrlimit(RLIMIT_FSIZE, &small);
  };
  StartServer();
  uint32_t answer = PutWholeDisk(dest, NFC_FLAG_OVERWRITE | NFC_DISK_CREATE_PREALLOCATED);
  nfcServerBeforeOpenHook = nullptr;
  setrlimit(RLIMIT_FSIZE, &savedLimit);
  signal(SIGXFSZ, SIG_DFL);
  EXPECT_EQ(answer, static_cast<uint32_t>(NFC_ERROR));
  Nfc_FreeSession(client_);
  client_ = nullptr;
  AwaitServerEnd();
  EXPECT_TRUE(NfcWholeDiskContent(dest) == before);
  EXPECT_EQ(Names(root_), namesBefore);
}

/* A data block the disk cannot take, malformed or running past the disk's end, fails the put:
 * an error answers it, never PUTFILE_DONE, and the disk begun is gone. */
TEST_F(NfcServerUnfinishedPutTest, ABlockTheDiskCannotTakeFailsThePut) {
  struct Case {
    const char *name;
    std::vector<uint8_t> runs; /* after the block's head */
  };
  auto head = [](uint16_t word) {
    std::vector<uint8_t> run(8, 0);
    run[0] = static_cast<uint8_t>(NFC_DSK_RUN_MAGIC);
    run[1] = static_cast<uint8_t>(NFC_DSK_RUN_MAGIC >> 8);
    run[2] = static_cast<uint8_t>(NFC_DSK_RUN_MAGIC >> 16);
    run[3] = static_cast<uint8_t>(NFC_DSK_RUN_MAGIC >> 24);
    run[4] = static_cast<uint8_t>(word);
    run[5] = static_cast<uint8_t>(word >> 8);
    return run;
  };
  std::vector<uint8_t> cut = head(0x8001);
  cut.resize(cut.size() + 100, 0xAB);  // a data run that ends inside its sector
  std::vector<uint8_t> past;
  for (int i = 0; i < 3; i++) {  // three zero runs of 0x7FFF sectors: past the disk's end
    std::vector<uint8_t> run = head(0x7FFF);
    past.insert(past.end(), run.begin(), run.end());
  }
  const Case cases[] = {{"a run cut inside a sector", cut},
                        {"runs past the disk's end", past},
                        {"a piece of a run head", {1, 2, 3}}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    NewPair();
    StartServer();
    std::string dest = root_ + "/new.plax";
    NfcPutFilePayload put = {};
    put.kind = NFC_FILE_DISK;
    put.flags = NFC_DISK_CREATE_MONOLITHIC;
    put.destPathLength = static_cast<uint32_t>(dest.size() + 1);
    put.fileSize = 64 * 512;
    NfcMessage message;
    NfcEncodePutFile(&message, &put);
    Send(message, dest.c_str(), dest.size() + 1);
    std::vector<uint8_t> block(8, 0);
    block[0] = static_cast<uint8_t>(NFC_DSK_BLOCK_MAGIC);
    block[1] = static_cast<uint8_t>(NFC_DSK_BLOCK_MAGIC >> 8);
    block[2] = static_cast<uint8_t>(NFC_DSK_BLOCK_MAGIC >> 16);
    block[3] = static_cast<uint8_t>(NFC_DSK_BLOCK_MAGIC >> 24);
    block.insert(block.end(), c.runs.begin(), c.runs.end());
    ASSERT_EQ(NfcFile_SendMessage(client_, block.data(), static_cast<uint32_t>(block.size())),
              NFC_SUCCESS);
    NfcMessage reply = Receive();
    EXPECT_EQ(NfcMessageGetType(&reply), NFC_ERROR);
    Nfc_FreeSession(client_);
    client_ = nullptr;
    AwaitServerEnd();
    EXPECT_FALSE(std::filesystem::exists(dest));
  }
}

/* While a put creates its disk, a local user who owns the folder swaps the disk's new file for a
 * link to another disk's descriptor in the tree (at the first placed step on the name once the
 * file is there): the create writes nothing through the link, the put fails, and the other
 * disk's descriptor is neither written nor removed. */
TEST_F(NfcServerUnfinishedPutTest, ALinkSwappedInDuringTheCreateIsNeitherWrittenThroughNorRemoved) {
  static std::string other;
  static std::string made;
  static bool swapped;
  other = root_ + "/other.plax";
  made = sub_ + "/new.plax";
  swapped = false;
  std::vector<uint8_t> otherData = MakeFlatDisk(other, 8, 4);
  ASSERT_FALSE(otherData.empty());
  std::string otherText = FileBytes(other);
  // The disk is made under a temporary name beside its own: its first file there is swapped.
  static std::string prefix;
  prefix = sub_ + "/new-nfcpart-";
  fileIO_BeforeNamedStepHook = [](const char *, const char *path) {
    struct stat info;
    std::string named = path != nullptr ? path : "";
    if (swapped || named.rfind(prefix, 0) != 0 || named.find('/', prefix.size()) != named.npos ||
        lstat(named.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
      return;
    }
    swapped = true;
    made = named;
    std::filesystem::rename(made, made + ".aside");
    std::filesystem::create_symlink(other, made);
  };
  StartServer();
  EXPECT_EQ(PutWholeDisk(sub_ + "/new.plax", 0), static_cast<uint32_t>(NFC_ERROR));
  fileIO_BeforeNamedStepHook = nullptr;
  AwaitServerEnd();
  ASSERT_TRUE(swapped);
  EXPECT_TRUE(FileBytes(other) == otherText);
  EXPECT_TRUE(NfcWholeDiskContent(other) == otherData);
  EXPECT_TRUE(std::filesystem::is_symlink(made));
}

/* Once the put's disk is created, the local user who owns its folder renames a descriptor of her
 * own over the new one: it names another disk's extent, in a folder of the tree she cannot
 * write, as the put's extent. The put writes none of its sectors there: it fails, the other
 * disk reads as before, her file stays, and nothing the put made is left; for a new disk and
 * for one replacing another (which stays whole). */
TEST_F(NfcServerUnfinishedPutTest, ADescriptorRenamedOverTheNewOneAfterTheCreateIsNeverWritten) {
  const std::string victimDir = root_ + "/victim";
  std::filesystem::create_directory(victimDir);
  std::vector<uint8_t> victim = MakeFlatDisk(victimDir + "/victim.plax", kSectors, 4);
  ASSERT_FALSE(victim.empty());
  const std::string victimExtent = FileBytes(victimDir + "/victim-flat.plax");
  static std::string hostile;
  hostile =
      "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=fffffffe\n"
      "parentCID=ffffffff\ncreateType=\"monolithicFlat\"\n\n# Extent description\nRW " +
      std::to_string(kSectors) +
      " FLAT \"../victim/victim-flat.plax\" 0\n\n# The Disk Data Base \n#DDB\n\n";
  static std::string swappedAt;
  for (const Kind &kind : Kinds()) {
    SCOPED_TRACE(kind.name);
    std::vector<uint8_t> existing;
    if (kind.flags != 0) {
      existing = MakeFlatDisk(sub_ + "/new.plax", 8, 3);
    }
    swappedAt.clear();
    gNfcFileDskAfterCreate = [](const char *createPath) {
      swappedAt = createPath;
      std::string hers = swappedAt + ".hers";
      std::ofstream(hers, std::ios::binary) << hostile;
      std::filesystem::rename(hers, swappedAt);
    };
    NewPair();
    StartServer();
    EXPECT_EQ(PutWholeDisk(sub_ + "/new.plax", kind.flags), static_cast<uint32_t>(NFC_ERROR));
    Nfc_FreeSession(client_);
    client_ = nullptr;
    AwaitServerEnd();
    gNfcFileDskAfterCreate = nullptr;
    ASSERT_FALSE(swappedAt.empty());
    EXPECT_TRUE(FileBytes(victimDir + "/victim-flat.plax") == victimExtent);
    EXPECT_TRUE(NfcWholeDiskContent(victimDir + "/victim.plax") == victim);
    EXPECT_TRUE(FileBytes(swappedAt) == hostile);
    std::string herName = swappedAt.substr(swappedAt.rfind('/') + 1);
    std::vector<std::string> expected = {herName};
    if (kind.flags != 0) {
      expected = {"new-flat.plax", "new.plax", herName};
      std::sort(expected.begin(), expected.end());
      EXPECT_TRUE(NfcWholeDiskContent(sub_ + "/new.plax") == existing);
    }
    EXPECT_EQ(Names(sub_), expected);
    std::filesystem::remove_all(sub_);
    std::filesystem::create_directory(sub_);
  }
}

/* A file the put made that cannot be recorded fails the put with an error answer, and what it
 * recorded goes, so that no half-made disk is left: a file moved away from its name between its
 * make and its record stays (the put cannot tell it for its own); the new descriptor, left in
 * place with no record of it, is refused when the create writes it again, and the create takes
 * back what it made. Were the failed record let pass, the put would go on with the descriptor
 * and answer done. */
TEST_F(NfcServerUnfinishedPutTest, AFileThatCannotBeRecordedFailsThePutAndRemovesNothingElse) {
  struct Case {
    const char *name;
    bool (*beforeRecord)(int dirFd, const char *name);
    std::vector<std::string> left;
  };
  static std::string folder;
  static std::string first;
  folder = sub_;
  const Case cases[] = {
      {"the first file moved away",
       [](int, const char *name) {
         if (first.empty()) {
           first = name;
           std::filesystem::rename(folder + "/" + name, folder + "/moved-away");
         }
         return true;
       },
       {"moved-away"}},
      {"the descriptor's record failing",
       [](int, const char *name) {
         // The descriptor is made under the disk's temporary name (its extent ends "-flat").
         if (first.empty() && strncmp(name, "new-nfcpart-", 12) == 0 &&
             strstr(name, "-flat") == nullptr) {
           first = name;
           return false;
         }
         return true;
       },
       {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    first.clear();
    gNfcFileDskBeforeRecord = c.beforeRecord;
    NewPair();
    StartServer();
    EXPECT_EQ(PutWholeDisk(sub_ + "/new.plax", NFC_DISK_CREATE_PREALLOCATED),
              static_cast<uint32_t>(NFC_ERROR));
    Nfc_FreeSession(client_);
    client_ = nullptr;
    AwaitServerEnd();
    gNfcFileDskBeforeRecord = nullptr;
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(Names(sub_), c.left);
    std::filesystem::remove_all(sub_);
    std::filesystem::create_directory(sub_);
  }
}

/* A preallocated disk put far larger than the free space where it would be made is refused with
 * an error answer before any work: nothing is made (no file is ever recorded as made, not even
 * for a moment), and the answer comes at once (within the session's own wait for it, which a
 * create of 2^63 bytes outlasts). */
TEST_F(NfcServerUnfinishedPutTest, APreallocatedPutLargerThanTheFreeSpaceFailsAtOnce) {
  static std::atomic<int> made;
  made = 0;
  gNfcFileDskBeforeRecord = [](int, const char *) {
    made++;
    return true;
  };
  StartServer();
  const std::string dest = sub_ + "/huge.plax";
  NfcPutFilePayload put = {};
  put.kind = NFC_FILE_DISK;
  put.flags = NFC_DISK_CREATE_MONOLITHIC | NFC_DISK_CREATE_PREALLOCATED;
  put.destPathLength = static_cast<uint32_t>(dest.size() + 1);
  put.fileSize = 1ull << 63;
  NfcMessage message;
  NfcEncodePutFile(&message, &put);
  Send(message, dest.c_str(), dest.size() + 1);
  auto asked = std::chrono::steady_clock::now();
  NfcMessage reply = Receive();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(120));  // a hang only
  EXPECT_EQ(ErrorCode(reply), static_cast<uint32_t>(NFC_NO_DISKSPACE));
  EXPECT_TRUE(Names(sub_).empty());
  EXPECT_EQ(made.load(), 0);
}

/* A disk the server makes for a peer asks the peer's permission about the disk's files only: the
 * host's identity, read for the disk's IDs, is the program's own read and no question of the
 * peer's. */
TEST_F(NfcServerUnfinishedPutTest, ADiskCreateAsksThePeerNothingOfTheHostsDevices) {
  static std::mutex lock;
  static std::vector<std::string> asked;
  asked.clear();
  Nfc_SetPermissionCallback(
      server_,
      [](void *data, const char *path, uint32_t access) {
        std::lock_guard<std::mutex> guard(lock);
        asked.emplace_back(path);
        return AllowUnderTree(data, path, access);
      },
      &root_);
  StartServer(false);
  EXPECT_EQ(PutWholeDisk(sub_ + "/new.plax", 0), static_cast<uint32_t>(PUTFILE_DONE));
  Nfc_FreeSession(client_);
  client_ = nullptr;
  AwaitServerEnd();
  std::lock_guard<std::mutex> guard(lock);
  EXPECT_FALSE(asked.empty());
  for (const std::string &path : asked) {
    EXPECT_EQ(path.rfind("/dev/", 0), std::string::npos) << path;
  }
}

}  // namespace
