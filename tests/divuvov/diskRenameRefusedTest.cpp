/*
 * A rename that a judge refuses part of changes nothing: no copy is made under the new name when
 * a file the rename must remove is refused, whatever else is; a directory whose own name is
 * refused (as a judge refuses the top of its tree) takes a disk renamed into it in place. And a
 * descriptor with a data base of many entries keeps every one of them.
 */
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "diskLibTestSupport.h"
#include "divuVov.h"
#include "flatImage.h"
#include "objLib.h"
#include "treeJudge.h"

namespace {

namespace fs = std::filesystem;

/* What the judge below refuses: one name whatever the access, one only for writing. */
struct Refusals {
  std::string any;
  std::string writing;
};

/* Lets every name through, resolved as a server's judge resolves it, but the refused ones. */
bool RefusingJudge(void *data, const char *path, bool write, bool followLast, char **resolved) {
  const Refusals &refusals = *static_cast<const Refusals *>(data);
  std::string answer;
  if (!ResolveAsJudged(path, followLast, &answer)) {
    return false;
  }
  if (answer == refusals.any || (write && answer == refusals.writing)) {
    return false;
  }
  *resolved = strdup(answer.c_str());
  return true;
}

class DiskRenameRefusedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(DivuVov_Init());
    base_ = fs::canonical(dir_.path()).string();
    from_ = base_ + "/from";
    to_ = base_ + "/to";
    fs::create_directory(from_);
    fs::create_directory(to_);
  }
  void TearDown() override {
    ObjLib_SetPathJudge(nullptr, nullptr, nullptr, nullptr);
    DivuVov_Exit();
  }
  /* The names in a directory, sorted. */
  static std::vector<std::string> Names(const std::string &directory) {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(directory)) {
      names.push_back(entry.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir dir_;
  std::string base_;
  std::string from_;
  std::string to_;
};

TEST_F(DiskRenameRefusedTest, ARenameRefusedInPartLeavesNoCopy) {
  struct Case {
    const char *what;
    bool refuseTheNewDirectory; /* its own name, as a judge refuses the top of its tree */
    bool refuseTheOldExtent;    /* it cannot be removed */
    bool renamed;
  };
  const Case cases[] = {
      {"the new name's directory refused", true, false, true},
      {"the old extent refused", false, true, false},
      {"both", true, true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string &directory : {from_, to_}) {
      for (const auto &entry : fs::directory_iterator(directory)) {
        fs::remove_all(entry.path());
      }
    }
    std::string disk = from_ + "/r0.plax";
    std::vector<uint8_t> bytes = MakeFlatDisk(disk, 8, 3);
    ASSERT_FALSE(bytes.empty());
    std::vector<std::string> before = Names(from_);
    Refusals refusals;
    refusals.any = c.refuseTheNewDirectory ? to_ : "";
    refusals.writing = c.refuseTheOldExtent ? from_ + "/r0-flat.plax" : "";
    ObjLib_SetPathJudge(RefusingJudge, &refusals, nullptr, nullptr);
    DivuVovError error = DivuVov_Rename(disk.c_str(), (to_ + "/r.plax").c_str(), nullptr);
    ObjLib_SetPathJudge(nullptr, nullptr, nullptr, nullptr);
    if (c.renamed) {
      // Renamed in place: a directory whose own name is refused holds names that are not.
      EXPECT_TRUE(DivuVov_IsSuccess(error));
      EXPECT_EQ(Names(to_), (std::vector<std::string>{"r-flat.plax", "r.plax"}));
      EXPECT_EQ(Names(from_), std::vector<std::string>());
      continue;
    }
    EXPECT_FALSE(DivuVov_IsSuccess(error));
    EXPECT_EQ(Names(to_), std::vector<std::string>());
    EXPECT_EQ(Names(from_), before);
    EXPECT_EQ(FileBytes(from_ + "/r0-flat.plax").size(), bytes.size());
  }
}

TEST_F(DiskRenameRefusedTest, ADescriptorOfManyDataBaseEntriesKeepsEveryOne) {
  // Many distinct keys, one of them given twice: the later value holds, in the first one's place.
  constexpr int kEntries = 5000;
  std::string disk = from_ + "/many.plax";
  ASSERT_FALSE(MakeFlatDisk(disk, 8, 3).empty());
  {
    std::ofstream out(disk, std::ios::app);
    for (int i = 0; i < kEntries; i++) {
      out << "ddb.many.key" << i << " = \"value " << i << "\"\n";
    }
    out << "ddb.many.key7 = \"given again\"\n";
  }
  DiskHandle *handle = nullptr;
  ASSERT_TRUE(DivuVov_IsSuccess(DivuVov_Open(disk.c_str(), OPEN_RDONLY, nullptr, &handle)));
  char **keys = DivuVov_DBEnum(handle);
  ASSERT_NE(keys, nullptr);
  int many = 0;
  int oldest = -1;
  int newest = -1;
  std::string oldestKey = "many.key0";
  std::string newestKey = "many.key" + std::to_string(kEntries - 1);
  for (int at = 0; keys[at] != nullptr; at++) {
    many += strncmp(keys[at], "many.key", 8) == 0 ? 1 : 0;
    oldest = oldestKey == keys[at] ? at : oldest;
    newest = newestKey == keys[at] ? at : newest;
    free(keys[at]);
  }
  free(keys);
  // Newest first, as the data base keeps its keys.
  EXPECT_GE(newest, 0);
  EXPECT_LT(newest, oldest);
  EXPECT_EQ(many, kEntries);
  for (int i : {0, 1, 7, kEntries / 2, kEntries - 1}) {
    char *value = nullptr;
    ASSERT_TRUE(
        DivuVov_IsSuccess(DivuVov_DBGet(handle, ("many.key" + std::to_string(i)).c_str(), &value)));
    EXPECT_STREQ(value, i == 7 ? "given again" : ("value " + std::to_string(i)).c_str());
    free(value);
  }
  DivuVov_Close(handle);
}

}  // namespace
