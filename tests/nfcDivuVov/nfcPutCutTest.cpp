/*
 * A disk put whose session ends at its time limit while one of its steps waits without using the
 * CPU (a folder on storage that stalls, a permission check waiting on a slow service): whichever
 * step waits, once the thread left behind returns the put's name holds the old disk whole or the
 * new one whole (a put over a disk), or no disk or the new one whole (a new disk); nothing of the
 * put is left under another name, and the log tells what was finished or taken back.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "diskLibTestSupport.h"
#include "flatImage.h"
#include "logCollector.h"
#include "nfcDiskTestSupport.h"
#include "nfcFile.h"
#include "nfcLibInt.h"
#include "nfcPutCut.h"
#include "nfcServerRoads.h"
#include "sparseDiskTestSupport.h"

namespace {

class NfcPutCutTest : public NfcPutCutFixture,
                      public ::testing::WithParamInterface<std::tuple<bool, bool>> {};

TEST_P(NfcPutCutTest, ASessionEndingAtAnyStepOfAPutLeavesAWholeDiskOrNoneAtItsName) {
  EveryPlacement({std::get<1>(GetParam()) ? "the permission check waits" : "a step on a name waits",
                  std::get<1>(GetParam())},
                 {std::get<0>(GetParam()) ? "over a disk" : "a new disk", std::get<0>(GetParam())});
}

/* A put over a disk whose caller refuses one file of the folder: once the session ended, the
 * owner of the folder points the old disk's descriptor (wherever it lies by then, its own file)
 * at that file. What the thread left behind finishes or takes back are the files judged and made,
 * never a file the caller refused. */
class NfcPutCutGuardedTest : public NfcPutCutTest {};

TEST_F(NfcPutCutGuardedTest, AFileTheCallerRefusesIsNeverRemovedAfterTheSessionEnds) {
  const Seam seam = {"the permission check waits", true};
  const Kind kind = {"over a disk", true};
  gWaiting.guard = true;
  std::filesystem::remove_all(sub_);
  std::filesystem::create_directory(sub_);
  MakeFlatDisk(sub_ + "/new.plax", 8, 3);
  EXPECT_FALSE(RunPut(seam, kind, 0));
  int steps = gWaiting.steps.load();
  ASSERT_GT(steps, 0);
  const std::string guarded = sub_ + "/guarded.bin";
  onCut_ = [&] {
    for (const auto &entry : std::filesystem::directory_iterator(sub_)) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      std::string descriptor = text.str();
      size_t flat = descriptor.find("FLAT \"");
      if (descriptor.rfind("# Disk DescriptorFile", 0) != 0 || flat == std::string::npos) {
        continue;
      }
      size_t from = flat + 6;
      descriptor.replace(from, descriptor.find('"', from) - from, "guarded.bin");
      std::ofstream(entry.path(), std::ios::binary | std::ios::trunc) << descriptor;
    }
  };
  int cuts = 0;
  for (int waitAt = 1; waitAt <= steps; waitAt++) {
    SCOPED_TRACE("the wait at step " + std::to_string(waitAt) + " of " + std::to_string(steps));
    std::filesystem::remove_all(sub_);
    std::filesystem::create_directory(sub_);
    MakeFlatDisk(sub_ + "/new.plax", 8, 3);
    std::vector<uint8_t> kept = MakeFlatImage(guarded, 8, 5);
    cuts += RunPut(seam, kind, waitAt) ? 1 : 0;
    EXPECT_TRUE(std::filesystem::exists(guarded) && ReadFileRange(guarded, 0, 8 * 512) == kept)
        << "the refused file was removed or changed";
  }
  EXPECT_GT(cuts, 0) << "no wait ended the session: nothing was tried";
}

/* A put over an old disk that is a child of another: the caller lets the put change the child's
 * files and only read its parent's. Once the session ended, the owner of the folder rewrites her
 * child's descriptor (her own file, wherever it lies by then) to name the parent's extent as the
 * child's own. What the thread left behind finishes or takes back never changes a file the
 * caller let it only read: the parent stays whole at its names, and the name holds the old child
 * whole or the new disk whole. The parent lies beside the child, or in a folder of base disks
 * apart. */
class NfcPutCutReadOnlyParentTest : public NfcPutCutFixture,
                                    public ::testing::WithParamInterface<bool> {};

TEST_P(NfcPutCutReadOnlyParentTest, AParentTheCallerLetsThePutOnlyReadIsNeverChangedAfterTheCut) {
  const Seam seam = {"the permission check waits", true};
  const Kind kind = {"over a disk", true};
  constexpr uint64_t kOldSectors = 256;
  const bool apart = GetParam(); /* the parent in a folder of base disks of its own */
  const std::string bases = apart ? root_ + "/bases" : sub_;
  const std::string parent = bases + "/base.plax";
  const std::string parentExtent = FlatDiskExtentPath(parent);
  const std::string child = sub_ + "/new.plax";
  const std::string childExtent = SparseTestSplitExtentName(child, 0);
  // Her child's descriptor, held open: she rewrites that very file, wherever it lies by then.
  int herDescriptor = -1;
  std::vector<uint8_t> parentBytes;
  std::string parentText;
  std::vector<uint8_t> childBytes;
  // The child and its parent as they stand before each put; the parent's files, byte for byte.
  auto make = [&] {
    EmptyFolder();
    if (apart) {
      std::filesystem::remove_all(bases);
      std::filesystem::create_directory(bases);
    }
    parentBytes = MakeFlatDisk(parent, kOldSectors, 4);
    ASSERT_FALSE(parentBytes.empty());
    parentText = FileBytes(parent);
    SparseTestDisk disk;
    disk.layout = SparseTestLayout::kSplit;
    disk.capacity = kOldSectors;
    disk.parentPath = apart ? "../bases/base.plax" : "base.plax";
    disk.parentContentID = 0xfffffffe;
    ASSERT_EQ(CreateSparseTestDisk(child, disk), "");
    childBytes = ReadFileRange(childExtent, 0, 1 << 20);
    close(herDescriptor);
    herDescriptor = open(child.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(herDescriptor, 0);
  };
  onCut_ = nullptr;
  ASSERT_NO_FATAL_FAILURE(make());
  std::vector<std::string> oldNames = PutCutNames(sub_);
  EXPECT_FALSE(RunPut(seam, kind, 0));
  int steps = gWaiting.steps.load();
  ASSERT_GT(steps, 0);
  ASSERT_TRUE(NfcWholeDiskContent(child) == sent_) << "the put over the child was not done";
  std::vector<std::string> newNames = PutCutNames(sub_);
  // Her child's descriptor, rewritten in place, names the parent's extent as its own.
  onCut_ = [&] {
    std::string text = FileBytes("/proc/self/fd/" + std::to_string(herDescriptor));
    size_t line = text.find("RW " + std::to_string(kOldSectors) + " SPARSE \"");
    ASSERT_NE(line, std::string::npos) << text;
    text.replace(line, text.find('\n', line) - line,
                 "RW " + std::to_string(kOldSectors) + " FLAT \"" + parentExtent + "\" 0");
    ASSERT_EQ(ftruncate(herDescriptor, 0), 0);
    ASSERT_EQ(pwrite(herDescriptor, text.data(), text.size(), 0),
              static_cast<ssize_t>(text.size()));
  };
  int cuts = 0;
  for (int waitAt = 1; waitAt <= steps; waitAt++) {
    SCOPED_TRACE("the wait at question " + std::to_string(waitAt) + " of " + std::to_string(steps));
    ASSERT_NO_FATAL_FAILURE(make());
    LogCollector log;
    cuts += RunPut(seam, kind, waitAt) ? 1 : 0;
    EXPECT_TRUE(std::filesystem::exists(parentExtent) &&
                ReadFileRange(parentExtent, 0, kOldSectors * 512) == parentBytes)
        << "the parent's extent was moved, removed or changed\n"
        << log.All();
    EXPECT_TRUE(std::filesystem::exists(parent) && FileBytes(parent) == parentText)
        << "the parent's descriptor was moved, removed or changed";
    bool isNew = NfcWholeDiskContent(child) == sent_ && PutCutNames(sub_) == newNames;
    bool isOld =
        PutCutNames(sub_) == oldNames && ReadFileRange(childExtent, 0, 1 << 20) == childBytes;
    EXPECT_TRUE(isNew || isOld) << "neither disk is whole at the name with its names alone: "
                                << ::testing::PrintToString(PutCutNames(sub_)) << "\n"
                                << log.All();
  }
  EXPECT_GT(cuts, 0) << "no wait ended the session: nothing was tried";
  onCut_ = nullptr;
  close(herDescriptor);
}

/* The parent beside the child, or in a folder of base disks apart. */
INSTANTIATE_TEST_SUITE_P(Parents, NfcPutCutReadOnlyParentTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           return std::string(info.param ? "InAFolderOfBaseDisks"
                                                         : "BesideTheChild");
                         });

/* Over a disk or a new one; the caller's permission check waits, or a step on a name. */
INSTANTIATE_TEST_SUITE_P(KindsAndSeams, NfcPutCutTest,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<bool, bool>> &info) {
                           return std::string(std::get<0>(info.param) ? "OverADisk" : "ANewDisk") +
                                  (std::get<1>(info.param) ? "PermissionWaits" : "NamedStepWaits");
                         });

}  // namespace
