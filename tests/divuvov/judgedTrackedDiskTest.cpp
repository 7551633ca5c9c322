/*
 * A tracked disk (one with a change-tracking file) worked on under a judge that keeps every name
 * within a tree, its tracking file a link: its directory swapped for a link out of the tree before
 * each step the layers take on a name, the delete and the open reach nothing outside, neither a
 * link's target nor an outside file of the same name.
 */
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "diskLibTestSupport.h"
#include "divuVov.h"
#include "fileIO.h"
#include "objLib.h"
#include "treeJudge.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kSector = 512;
constexpr uint64_t kCapacity = 128 * 64;

/* The test's seam: one function for both layers' hooks. */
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

class JudgedTrackedDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(DivuVov_Init());
    root_ = base_ / "root";
    sub_ = root_ + "/sub";
    outside_ = base_ / "outside";
    secret_ = base_ / "secret.txt";
    template_ = base_ / "template";
    for (const std::string &dir : {root_, sub_, outside_, template_}) {
      fs::create_directory(dir);
    }
    std::ofstream(secret_) << "the secret";
    // A tracked disk, made once without a judge; each try copies it.
    std::ofstream(template_ + "/disk-flat.plax", std::ios::binary)
        << std::string(kCapacity * kSector, '\0');
    std::ofstream(template_ + "/disk.plax", std::ios::binary)
        << "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=fffffffe\n"
           "parentCID=ffffffff\ncreateType=\"monolithicFlat\"\n\n# Extent description\nRW "
        << kCapacity << " FLAT \"disk-flat.plax\" 0\n\n#DDB\n\nddb.adapterType = \"lsilogic\"\n";
    DiskHandle *handle = nullptr;
    std::string disk = template_ + "/disk.plax";
    ASSERT_EQ(DivuVov_ErrorCode(DivuVov_Open(disk.c_str(), 0, nullptr, &handle)), DIVUVOV_SUCCESS);
    ASSERT_EQ(DivuVov_EnableChangeTracking(handle, 0, true), 0u);
    DivuVov_Close(handle);
    ASSERT_TRUE(fs::exists(template_ + "/disk-ctk.plax"));
  }
  void TearDown() override {
    beforeStep = nullptr;
    fileIO_BeforeNamedStepHook = nullptr;
    objLib_BeforeJudgedOpenHook = nullptr;
    ObjLib_SetPathJudge(nullptr, nullptr, nullptr, nullptr);
    DivuVov_Exit();
  }

  /* What holds the disk's names outside. */
  enum class Outsider { kLinks, kFiles, kNothing };

  /* The disk in sub, its tracking file a link to a file beside sub (damaged when asked, so that
   * an open makes it again); outside, the disk's names held by links to the secret, by files, or
   * by nothing. */
  void Refill(bool damaged, Outsider outsider) {
    fs::remove_all(sub_);
    fs::remove_all(root_ + "/old");
    fs::create_directory(sub_);
    fs::copy_file(template_ + "/disk.plax", sub_ + "/disk.plax");
    fs::copy_file(template_ + "/disk-flat.plax", sub_ + "/disk-flat.plax");
    fs::remove(root_ + "/kept-ctk.plax");
    fs::copy_file(template_ + "/disk-ctk.plax", root_ + "/kept-ctk.plax");
    if (damaged) {
      fs::resize_file(root_ + "/kept-ctk.plax", 600);
    }
    fs::create_symlink("../kept-ctk.plax", sub_ + "/disk-ctk.plax");
    fs::remove_all(outside_);
    fs::create_directory(outside_);
    for (const char *name :
         {"disk.plax", "disk-flat.plax", "disk-ctk.plax", "disk-ctk.plax-tmp", "kept-ctk.plax"}) {
      std::string path = outside_ + "/" + name;
      if (outsider == Outsider::kLinks) {
        fs::create_symlink(secret_, path);
      } else if (outsider == Outsider::kFiles) {
        std::ofstream(path) << "outside " << name;
      }
    }
  }
  void SwapOut() {
    fs::rename(sub_, root_ + "/old");
    fs::create_symlink(outside_, sub_);
  }
  void SwapBack() {
    if (fs::is_symlink(sub_)) {
      fs::remove(sub_);
      fs::rename(root_ + "/old", sub_);
    }
  }
  /* What lies outside: each name with its link target or its content, and the secret. */
  std::map<std::string, std::string> Outside() const {
    std::map<std::string, std::string> seen;
    for (const auto &entry : fs::directory_iterator(outside_)) {
      std::string name = entry.path().filename();
      if (fs::is_symlink(entry.path())) {
        seen[name] = "link to " + fs::read_symlink(entry.path()).string();
      } else {
        std::ifstream in(entry.path(), std::ios::binary);
        seen[name] = std::string(std::istreambuf_iterator<char>(in), {});
      }
    }
    std::ifstream in(secret_);
    seen["(secret)"] = std::string(std::istreambuf_iterator<char>(in), {});
    return seen;
  }

  TempDir base_;
  std::string root_;
  std::string sub_;
  std::string outside_;
  std::string secret_;
  std::string template_;
};

TEST_F(JudgedTrackedDiskTest, ADirectorySwappedBeforeEachStepOnANameReachesNothingOutside) {
  struct Road {
    const char *name;
    bool damaged;                                    // the tracking file made again by the open
    std::function<bool(const std::string &)> works;  // true when it answered success
    std::function<bool()> done;                      // what the road does when nothing is swapped
    bool answerIsDone;  // a success answered means done, swapped or not
  };
  const Road roads[] = {
      {"delete", false,
       [](const std::string &disk) {
         return DivuVov_IsSuccess(DivuVov_Unlink(disk.c_str(), nullptr));
       },
       [&] { return fs::is_empty(sub_); }, true},
      {"open, its tracking file made again", true,
       [](const std::string &disk) {
         DiskHandle *handle = nullptr;
         if (!DivuVov_IsSuccess(DivuVov_Open(disk.c_str(), 0, nullptr, &handle))) {
           return false;
         }
         DivuVov_Close(handle);
         return true;
       },
       // The new tracking file takes the link's own place; the file it pointed at stays.
       [&] {
         return !fs::is_symlink(sub_ + "/disk-ctk.plax") &&
                fs::file_size(sub_ + "/disk-ctk.plax") > 600 &&
                fs::file_size(root_ + "/kept-ctk.plax") == 600;
       },
       false},
  };
  struct Seam {
    const char *name;
    bool fileLayer;  // else the object layer's, between its judge and what follows
  };
  const Seam seams[] = {{"before each step of the file layer on a name", true},
                        {"after each judgement of the object layer", false}};
  std::string disk = sub_ + "/disk.plax";
  for (const Road &road : roads) {
    SCOPED_TRACE(road.name);
    for (const Seam &seam : seams) {
      SCOPED_TRACE(seam.name);
      for (Outsider outsider : {Outsider::kLinks, Outsider::kFiles, Outsider::kNothing}) {
        SCOPED_TRACE(outsider == Outsider::kLinks   ? "links outside"
                     : outsider == Outsider::kFiles ? "files outside"
                                                    : "nothing outside");
        int swaps = 0;
        for (int at = 1; at < 200; at++) {
          SCOPED_TRACE(at);
          Refill(road.damaged, outsider);
          std::map<std::string, std::string> before = Outside();
          int steps = 0;
          bool swapped = false;
          beforeStep = [&](const char *path) {
            if (!swapped && strstr(path, "/sub/") != nullptr && ++steps == at) {
              swapped = true;
              SwapOut();
            }
          };
          fileIO_BeforeNamedStepHook = seam.fileLayer ? BeforeNamedStep : nullptr;
          objLib_BeforeJudgedOpenHook = seam.fileLayer ? nullptr : BeforeJudgedOpen;
          ObjLib_SetPathJudge(TreeJudge, &root_, nullptr, nullptr);
          bool answered = road.works(disk);
          ObjLib_SetPathJudge(nullptr, nullptr, nullptr, nullptr);
          beforeStep = nullptr;
          SwapBack();
          if (road.answerIsDone && answered) {
            EXPECT_TRUE(road.done());
          }
          EXPECT_EQ(Outside(), before);
          // The tracking file's link went, if anything did, never the file it points at.
          EXPECT_TRUE(fs::exists(root_ + "/kept-ctk.plax"));
          if (!swapped) {
            // Past the last step: the road ran whole, unswapped.
            EXPECT_TRUE(road.done());
            break;
          }
          swaps++;
        }
        // The seam was met: the first step at least saw its swap.
        EXPECT_GT(swaps, 0);
      }
    }
  }
}

}  // namespace
