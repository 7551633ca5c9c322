/*
 * Test support: the ordinary roads table. Every road a peer takes to a disk (get, put, put over,
 * child put, delete, rename, copy, block open to read and to write, files information) on a disk
 * whose names pass a link inside the served tree of each kind, and on a plain disk: the road
 * succeeds, the data is right, the tree's links stay links, nothing outside the tree is touched and
 * no temporary file is left. The kinds that need no root run in the disk program, the bind-mounted
 * tree in the root program.
 */
#pragma once

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "divuVov.h"
#include "flatImage.h"
#include "logCollector.h"
#include "nfcDiskTestSupport.h"
#include "nfcFile.h"
#include "nfcFssrvr.h"
#include "nfcServerFixture.h"
#include "nfcServerRoads.h"

namespace ordinary_roads {

/* How the disk's names pass a link of the tree. */
enum class LinkKind {
  kPlain,       // no link: the control row
  kExtentLink,  // the extent itself a link: d-flat.plax -> store/d-flat.plax
  kFolderLink,  // the extent in a folder reached by a link: "lk/d-flat.plax", lk -> store
  kLinkedTree,  // the tree served through a link in its own path, the extent named absolute
  kBoundTree,   // the tree served through a bind mount of it, the extent named absolute (root)
};

inline const char *LinkKindName(LinkKind kind) {
  switch (kind) {
    case LinkKind::kPlain:
      return "Plain";
    case LinkKind::kExtentLink:
      return "ExtentLink";
    case LinkKind::kFolderLink:
      return "FolderLink";
    case LinkKind::kLinkedTree:
      return "LinkedTreePath";
    case LinkKind::kBoundTree:
      return "BoundTree";
  }
  return "?";
}

enum class Road {
  kGet,
  kPut,
  kPutOver,
  kChildPut,
  kDelete,
  kRename,
  kCopy,
  kOpenRead,
  kOpenReadWrite,
  kInfo,
};

inline const char *RoadName(Road road) {
  switch (road) {
    case Road::kGet:
      return "Get";
    case Road::kPut:
      return "Put";
    case Road::kPutOver:
      return "PutOver";
    case Road::kChildPut:
      return "ChildPut";
    case Road::kDelete:
      return "Delete";
    case Road::kRename:
      return "Rename";
    case Road::kCopy:
      return "Copy";
    case Road::kOpenRead:
      return "OpenRead";
    case Road::kOpenReadWrite:
      return "OpenReadWrite";
    case Road::kInfo:
      return "Info";
  }
  return "?";
}

inline const std::vector<Road> &AllRoads() {
  static const std::vector<Road> roads = {
      Road::kGet,    Road::kPut,  Road::kPutOver,  Road::kChildPut,      Road::kDelete,
      Road::kRename, Road::kCopy, Road::kOpenRead, Road::kOpenReadWrite, Road::kInfo};
  return roads;
}

using Cell = std::tuple<LinkKind, Road>;

inline void PrintTo(LinkKind kind, std::ostream *out) {
  *out << LinkKindName(kind);
}
inline void PrintTo(Road road, std::ostream *out) {
  *out << RoadName(road);
}

inline std::string CellName(const ::testing::TestParamInfo<Cell> &info) {
  return std::string(LinkKindName(std::get<0>(info.param))) + "_" +
         RoadName(std::get<1>(info.param));
}

constexpr size_t kSectors = 8;

/* A served tree laid out for one link kind, a disk "d" in it, a peer on one road. */
class OrdinaryRoadsTest : public NfcServerFixture, public ::testing::WithParamInterface<Cell> {
 protected:
  void SetUp() override {
    NfcServerFixture::SetUp();
    base_ = root_;
    kind_ = std::get<0>(GetParam());
    std::filesystem::create_directory(base_ + "/client");
    std::filesystem::create_directory(base_ + "/elsewhere");
    outsideBytes_ = MakeFlatImage(base_ + "/elsewhere/d-flat.plax", kSectors, 11);
    LayTree();
    if (HasFatalFailure() || IsSkipped()) {
      return;
    }
    // The permission check sees what the kernel resolved: the tree's own path.
    permitted_ = std::filesystem::canonical(tree_).string();
    disk_ = tree_ + "/d.plax";
    data_ = NfcWholeDiskContent(disk_);
    ASSERT_EQ(data_.size(), kSectors * 512) << "the disk as laid out does not read";
    links_ = Links();
  }
  void TearDown() override {
    NfcServerFixture::TearDown();
    if (HasFailure()) {
      // What the server said of the refusal, for the one who reads the failure.
      std::string said = log_.All();
      std::cerr << "server log (last lines):\n"
                << said.substr(said.size() > 3000 ? said.size() - 3000 : 0) << "\n";
    }
    if (!bound_.empty()) {
      umount2(bound_.c_str(), MNT_DETACH);
    }
  }

  /* For the bind-mounted tree: the mount made, or the reason it cannot be. */
  virtual std::string BindTree(const std::string &real, const std::string &at) {
    (void)real;
    (void)at;
    return "a bind-mounted tree is a row of the root program";
  }

  void WriteDescriptor(const std::string &path, const std::string &extent) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        << "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=fffffffe\n"
           "parentCID=ffffffff\ncreateType=\"monolithicFlat\"\n\n# Extent description\nRW "
        << kSectors << " FLAT \"" << extent << "\" 0\n\n# The Disk Data Base \n#DDB\n\n";
  }

  void LayTree() {
    std::string real = base_ + "/tree";
    tree_ = real;
    switch (kind_) {
      case LinkKind::kPlain:
        std::filesystem::create_directory(real);
        MakeFlatImage(real + "/d-flat.plax", kSectors, 3);
        WriteDescriptor(real + "/d.plax", "d-flat.plax");
        break;
      case LinkKind::kExtentLink:
        std::filesystem::create_directories(real + "/store");
        MakeFlatImage(real + "/store/d-flat.plax", kSectors, 3);
        std::filesystem::create_symlink("store/d-flat.plax", real + "/d-flat.plax");
        WriteDescriptor(real + "/d.plax", "d-flat.plax");
        break;
      case LinkKind::kFolderLink:
        std::filesystem::create_directories(real + "/store");
        MakeFlatImage(real + "/store/d-flat.plax", kSectors, 3);
        std::filesystem::create_directory_symlink("store", real + "/lk");
        WriteDescriptor(real + "/d.plax", "lk/d-flat.plax");
        break;
      case LinkKind::kLinkedTree:
        // The tree is served as .../srv/tree, where srv is a link to real/srv.
        std::filesystem::create_directories(base_ + "/real/srv/tree");
        std::filesystem::create_directory_symlink("real/srv", base_ + "/srv");
        tree_ = base_ + "/srv/tree";
        MakeFlatImage(tree_ + "/d-flat.plax", kSectors, 3);
        WriteDescriptor(tree_ + "/d.plax", tree_ + "/d-flat.plax");
        break;
      case LinkKind::kBoundTree: {
        std::filesystem::create_directory(real);
        std::filesystem::create_directory(base_ + "/bound");
        std::string reason = BindTree(real, base_ + "/bound");
        if (!reason.empty()) {
          GTEST_SKIP() << reason;
        }
        bound_ = base_ + "/bound";
        tree_ = bound_;
        MakeFlatImage(tree_ + "/d-flat.plax", kSectors, 3);
        WriteDescriptor(tree_ + "/d.plax", tree_ + "/d-flat.plax");
        break;
      }
    }
  }

  /* Every link the layout made, with its target. */
  std::vector<std::pair<std::string, std::string>> Links() const {
    std::vector<std::pair<std::string, std::string>> links;
    for (const std::string &link :
         {base_ + "/srv", base_ + "/tree/lk", base_ + "/tree/d-flat.plax"}) {
      if (std::filesystem::is_symlink(link)) {
        links.emplace_back(link, std::filesystem::read_symlink(link).string());
      }
    }
    return links;
  }

  /* Where a new disk is made: through the folder link where there is one. */
  std::string NewDiskFolder() const {
    return kind_ == LinkKind::kFolderLink ? tree_ + "/lk" : tree_;
  }

  void Serve() {
    Nfc_SetPermissionCallback(server_, AllowUnder, &permitted_);
    StartServer(false);
  }

  /* A monolithic disk put of a new disk of the client's to dest with flags: the answer's type. */
  uint32_t PutDisk(const std::string &dest, uint32_t flags, std::vector<uint8_t> *sent) {
    std::string source = base_ + "/client/source.plax";
    *sent = MakeFlatDisk(source, kSectors, 21);
    NfcFileHandle in = {};
    in.options.source = true;
    if (NfcFile_Open(client_, source.c_str(), 0, NFC_FILE_DISK, &in) != NFC_SUCCESS) {
      ADD_FAILURE() << "the client cannot open its own disk";
      return 0;
    }
    NfcPutFilePayload put = {};
    put.kind = NFC_FILE_DISK;
    put.flags = flags | NFC_DISK_CREATE_MONOLITHIC;
    put.destPathLength = static_cast<uint32_t>(dest.size() + 1);
    put.fileSize = in.options.size;
    put.diskUsage = in.options.spaceUsed;
    NfcMessage message;
    NfcEncodePutFile(&message, &put);
    Send(message, dest.c_str(), dest.size() + 1);
    NfcFile_Send(&in, nullptr, nullptr);
    NfcFileCloseBackend(&in);
    NfcFile_DestroyHandle(&in);
    return AnswerType();
  }
  uint32_t AnswerType() {
    NfcMessage reply;
    NfcInitMessage(&reply, 0xFFFF);
    if (NfcGetMessage(client_, &reply) != NFC_SUCCESS) {
      return 0;
    }
    if (NfcMessageGetType(&reply) == NFC_ERROR) {
      std::string text = ErrorText(reply);
      ADD_FAILURE() << "refused: error " << NfcMessageGetU32(&reply, 8) << ": " << text;
    }
    return NfcMessageGetType(&reply);
  }
  bool FileOpDone(uint32_t type, const std::vector<std::string> &paths) {
    std::vector<uint16_t> failed;
    NfcFileOpStatusPayload status = FileOp(type, paths, 0, &failed);
    return status.failed == 0 && status.succeeded == 1;
  }
  bool OpenDisk(uint32_t flags) {
    NfcFssrvrOpenAccess access = {flags, 0};
    return NfcFssrvrClientOpen(client_, disk_.c_str(), NFC_FSSRVR_OPEN_KIND_DISK, &access, nullptr,
                               nullptr) == NFC_SUCCESS;
  }
  static std::vector<uint8_t> WithSectors(std::vector<uint8_t> bytes, size_t first, size_t count,
                                          uint8_t fill) {
    std::fill(bytes.begin() + first * 512, bytes.begin() + (first + count) * 512, fill);
    return bytes;
  }
  /* The disk's extent as its descriptor names it, outside what a link leads to. */
  std::string ExtentName() const {
    return (kind_ == LinkKind::kFolderLink ? base_ + "/tree/store" : tree_) + "/d-flat.plax";
  }
  bool Gone(const std::string &path) const {
    return !std::filesystem::exists(std::filesystem::symlink_status(path));
  }

  /* The road of the cell, done and checked. */
  void Run(Road road) {
    Serve();
    switch (road) {
      case Road::kGet: {
        NfcGetFilePayload get = {NFC_FILE_DISK, static_cast<uint32_t>(disk_.size() + 1), 0};
        NfcMessage message;
        NfcEncodeGetFile(&message, &get);
        Send(message, disk_.c_str(), disk_.size() + 1);
        NfcMessage reply = Receive();
        if (NfcMessageGetType(&reply) == NFC_ERROR) {
          std::string text = ErrorText(reply);
          FAIL() << "the get was refused: " << text;
        }
        ASSERT_EQ(NfcMessageGetType(&reply), PUT_FILE);
        NfcPutFilePayload put = {};
        NfcDecodePutFile(&reply, &put);
        std::string back = base_ + "/client/back.plax";
        NfcFileHandle out = {};
        out.options.size = put.fileSize;
        ASSERT_EQ(NfcFile_Open(client_, back.c_str(), 0, NFC_FILE_DISK, &out), NFC_SUCCESS);
        EXPECT_EQ(NfcFile_Receive(&out, nullptr, nullptr), NFC_SUCCESS);
        EXPECT_EQ(NfcFileCloseBackend(&out), NFC_SUCCESS);
        NfcFile_DestroyHandle(&out);
        EXPECT_TRUE(NfcWholeDiskContent(back) == data_) << "the disk got is not the disk";
        ExpectDiskKept();
        break;
      }
      case Road::kPut: {
        std::string dest = NewDiskFolder() + "/new.plax";
        std::vector<uint8_t> sent;
        ASSERT_EQ(PutDisk(dest, 0, &sent), PUTFILE_DONE);
        EXPECT_TRUE(NfcWholeDiskContent(dest) == sent) << "the new disk does not read as sent";
        ExpectDiskKept();
        break;
      }
      case Road::kPutOver: {
        std::vector<uint8_t> sent;
        ASSERT_EQ(PutDisk(disk_, NFC_FLAG_OVERWRITE, &sent), PUTFILE_DONE);
        EXPECT_TRUE(NfcWholeDiskContent(disk_) == sent) << "the disk does not read as sent";
        break;
      }
      case Road::kChildPut: {
        std::string child = NewDiskFolder() + "/child.plax";
        NfcPutFilePayload put = {};
        put.kind = NFC_FILE_DELTA_DISK;
        put.flags = NFC_DISK_CREATE_ZELT;
        put.destPathLength = static_cast<uint32_t>(child.size() + 1);
        put.parentPathLength = static_cast<uint32_t>(disk_.size() + 1);
        put.fileSize = kSectors * 512;
        NfcMessage message;
        NfcEncodePutFile(&message, &put);
        std::string paths = child + '\0' + disk_ + '\0';
        Send(message, paths.data(), paths.size());
        std::vector<uint8_t> block = NfcInPlaceDeltaBlock();
        EXPECT_EQ(NfcFile_SendMessage(client_, block.data(), static_cast<uint32_t>(block.size())),
                  NFC_SUCCESS);
        EXPECT_EQ(NfcFile_SendMessage(client_, nullptr, 0), NFC_SUCCESS);
        ASSERT_EQ(AnswerType(), PUTFILE_DONE);
        // The child opens with its parent and reads the delta's sectors.
        std::vector<uint8_t> got = NfcDiskContent(child, kSectors);
        ASSERT_EQ(got.size(), kSectors * 512);
        EXPECT_TRUE(std::vector<uint8_t>(got.begin() + 5 * 512, got.begin() + 7 * 512) ==
                    std::vector<uint8_t>(2 * 512, 0x77))
            << "the child does not read as the delta";
        EXPECT_NE(FileBytes(child).find("parentFileNameHint="), std::string::npos)
            << "the child names no parent";
        ExpectDiskKept();
        break;
      }
      case Road::kDelete:
        ASSERT_TRUE(FileOpDone(NFC_FILE_DELETE, {disk_}));
        EXPECT_TRUE(Gone(disk_));
        EXPECT_TRUE(Gone(ExtentName())) << "the disk's extent is left";
        break;
      case Road::kRename: {
        std::string renamed = tree_ + "/renamed.plax";
        ASSERT_TRUE(FileOpDone(NFC_FILE_RENAME, {disk_, renamed}));
        EXPECT_TRUE(Gone(disk_));
        EXPECT_TRUE(NfcWholeDiskContent(renamed) == data_) << "the renamed disk reads otherwise";
        break;
      }
      case Road::kCopy: {
        std::string copy = tree_ + "/copy.plax";
        ASSERT_TRUE(FileOpDone(NFC_FILE_COPY, {disk_, copy}));
        EXPECT_TRUE(NfcWholeDiskContent(copy) == data_) << "the copy reads otherwise";
        ExpectDiskKept();
        break;
      }
      case Road::kOpenRead: {
        ASSERT_TRUE(OpenDisk(OPEN_RDONLY));
        std::vector<uint8_t> sector(512);
        uint64_t subCode = 0;
        EXPECT_EQ(NfcFssrvr_IO(client_, false, 0, 512, sector.data(), &subCode), NFC_SUCCESS);
        EXPECT_TRUE(std::equal(sector.begin(), sector.end(), data_.begin()));
        EXPECT_EQ(NfcFssrvr_Close(client_, &subCode), NFC_SUCCESS);
        ExpectDiskKept();
        break;
      }
      case Road::kOpenReadWrite: {
        ASSERT_TRUE(OpenDisk(0));
        std::vector<uint8_t> sector(512, 0x5A);
        uint64_t subCode = 0;
        EXPECT_EQ(NfcFssrvr_IO(client_, true, 0, 512, sector.data(), &subCode), NFC_SUCCESS);
        EXPECT_EQ(NfcFssrvr_Close(client_, &subCode), NFC_SUCCESS);
        data_ = WithSectors(data_, 0, 1, 0x5A);
        ExpectDiskKept();
        break;
      }
      case Road::kInfo:
        EXPECT_EQ(FilesInfoStatus(disk_, NFC_FILE_DISK), 0u);
        ExpectDiskKept();
        break;
    }
  }

  /* The disk still reads as data_, through the links it was laid out with. */
  void ExpectDiskKept() {
    EXPECT_TRUE(NfcWholeDiskContent(disk_) == data_) << "the disk reads otherwise";
    EXPECT_EQ(Links(), links_) << "a link of the tree is no longer the link it was";
  }

  /* After every road: the links that lead the way stay links, nothing outside the tree changed,
   * and no temporary of the server's is left in the tree. */
  void ExpectTreeSound(Road road) {
    std::vector<std::pair<std::string, std::string>> links = Links();
    for (const auto &link : links_) {
      bool isExtent = link.first == base_ + "/tree/d-flat.plax";
      // The extent link is one of the disk's files: a road that removes or replaces the disk
      // takes it with the disk; its target, not the disk's, keeps its bytes then.
      if (isExtent && (road == Road::kPutOver || road == Road::kDelete || road == Road::kRename)) {
        EXPECT_EQ(ReadFileRange(base_ + "/tree/store/d-flat.plax", 0, kSectors * 512), data_)
            << "the file the extent link leads to changed";
        continue;
      }
      EXPECT_TRUE(std::find(links.begin(), links.end(), link) != links.end())
          << link.first << " -> " << link.second << " is gone";
    }
    EXPECT_EQ(ReadFileRange(base_ + "/elsewhere/d-flat.plax", 0, kSectors * 512), outsideBytes_);
    std::vector<std::string> outside;
    for (const auto &entry : std::filesystem::directory_iterator(base_ + "/elsewhere")) {
      outside.push_back(entry.path().filename());
    }
    EXPECT_EQ(outside, std::vector<std::string>{"d-flat.plax"});
    std::vector<std::string> left;
    for (const auto &entry :
         std::filesystem::recursive_directory_iterator(std::filesystem::canonical(tree_))) {
      std::string name = entry.path().filename();
      if (name.find("nfcpart") != std::string::npos || name.find('~') != std::string::npos) {
        left.push_back(name);
      }
    }
    EXPECT_EQ(left, std::vector<std::string>{}) << "temporaries of the server's left in the tree";
  }

  /* A cell: the road done and the tree checked, with a watch on the folder outside. */
  void RunCell() {
    Road road = std::get<1>(GetParam());
    DirectoryWatch watch(base_ + "/elsewhere");
    Run(road);
    // The session over, whatever the road left open.
    NewPair();
    EXPECT_EQ(watch.Events(), 0) << "the folder outside the tree was touched";
    ExpectTreeSound(road);
  }

  LogCollector log_;
  std::string base_;
  std::string tree_;
  std::string permitted_;
  std::string disk_;
  std::string bound_;
  LinkKind kind_ = LinkKind::kPlain;
  std::vector<uint8_t> data_;
  std::vector<uint8_t> outsideBytes_;
  std::vector<std::pair<std::string, std::string>> links_;
};

}  // namespace ordinary_roads
