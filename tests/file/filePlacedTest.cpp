/*
 * The file layer's by-name entries under a placer: each places its name first and acts at the
 * directory the placer held, so a directory swapped for a link out of the tree before any step
 * the layer then takes on the name leads nowhere. Without a placer they act on the path as given.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "file.h"
#include "fileIO.h"
#include "fileTestSupport.h"

namespace {

namespace fs = std::filesystem;

const std::string *placerRoot = nullptr;

/* Places a name within the tree at placerRoot as a server's judge does: its directory resolved
 * (and its last name when that is a link), held open, and refused when outside. */
int TreePlacer(const char *path, bool, int *dirFd, char **base) {
  std::string text = path;
  char *whole = realpath(path, nullptr);
  std::string resolved;
  if (whole != nullptr) {
    resolved = whole;
    free(whole);
  } else {
    size_t slash = text.rfind('/');
    char *parent =
        slash == std::string::npos ? nullptr : realpath(text.substr(0, slash).c_str(), nullptr);
    if (parent == nullptr) {
      return EACCES;
    }
    resolved = std::string(parent) + text.substr(slash);
    free(parent);
  }
  if (resolved.compare(0, placerRoot->size() + 1, *placerRoot + "/") != 0) {
    return EACCES;
  }
  size_t slash = resolved.rfind('/');
  *dirFd = open(resolved.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (*dirFd < 0) {
    return EACCES;
  }
  *base = strdup(resolved.c_str() + slash + 1);
  return 0;
}

std::function<void()> beforeStep;
void BeforeNamedStep(const char *, const char *) {
  if (beforeStep) {
    beforeStep();
  }
}

char *NameTemp(uint32_t number, void *) {
  return strdup(("temp-" + std::to_string(number)).c_str());
}

class FilePlacedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(scratch_.path()).string() + "/root";
    sub_ = root_ + "/sub";
    old_ = root_ + "/old";
    outside_ = fs::canonical(scratch_.path()).string() + "/outside";
    fs::create_directory(root_);
    placerRoot = &root_;
  }
  void TearDown() override {
    FileIO_SetPlacer(nullptr);
    fileIO_BeforeNamedStepHook = nullptr;
    beforeStep = nullptr;
  }
  /* The same names inside and outside, with contents that tell them apart. */
  void Refill() {
    fs::remove_all(sub_);
    fs::remove_all(old_);
    fs::remove_all(outside_);
    for (const std::string &dir : {sub_, outside_}) {
      fs::create_directory(dir);
      const char *where = dir == sub_ ? "inside" : "outside, longer";
      WriteFile(dir + "/file", where);
      fs::create_directory(dir + "/empty");
      fs::create_symlink("file", dir + "/link");
      chmod((dir + "/file").c_str(), 0644);
    }
  }
  /* Every name outside with its kind, mode and content. */
  std::map<std::string, std::string> Outside() const {
    std::map<std::string, std::string> seen;
    for (const auto &entry : fs::recursive_directory_iterator(outside_)) {
      struct stat info;
      lstat(entry.path().c_str(), &info);
      std::string what = std::to_string(info.st_mode);
      if (S_ISREG(info.st_mode)) {
        std::ifstream in(entry.path(), std::ios::binary);
        what += ":" + std::string(std::istreambuf_iterator<char>(in), {});
      }
      seen[entry.path().filename()] = what;
    }
    return seen;
  }

  ScratchDir scratch_;
  std::string root_;
  std::string sub_;
  std::string old_;
  std::string outside_;
};

TEST_F(FilePlacedTest, EachEntrySwappedBeforeItsStepsActsOnlyWhereItWasPlaced) {
  struct Entry {
    const char *name;
    std::function<void(const std::string &sub)> run;
    // What the entry did, in the directory it worked in.
    std::function<bool(const std::string &placed)> done;
  };
  std::string answer;
  const Entry entries[] = {
      {"unlink", [](const std::string &sub) { File_UnlinkNoFollow((sub + "/file").c_str()); },
       [](const std::string &at) { return !PathExists(at + "/file"); }},
      {"unlink of a link, its target kept",
       [](const std::string &sub) { File_Unlink((sub + "/link").c_str()); },
       [](const std::string &at) { return !PathExists(at + "/link") && PathExists(at + "/file"); }},
      {"rename",
       [](const std::string &sub) { File_Rename((sub + "/file").c_str(), (sub + "/new").c_str()); },
       [](const std::string &at) { return PathExists(at + "/new") && !PathExists(at + "/file"); }},
      {"mkdir", [](const std::string &sub) { File_CreateDirectory((sub + "/made").c_str()); },
       [](const std::string &at) { return fs::is_directory(at + "/made"); }},
      {"rmdir", [](const std::string &sub) { File_DeleteEmptyDirectory((sub + "/empty").c_str()); },
       [](const std::string &at) { return !PathExists(at + "/empty"); }},
      {"chmod",
       [](const std::string &sub) { File_SetFilePermissions((sub + "/file").c_str(), 0600); },
       [](const std::string &at) {
         struct stat info;
         return stat((at + "/file").c_str(), &info) == 0 && (info.st_mode & 0777) == 0600;
       }},
      {"open emptied",
       [](const std::string &sub) {
         FileIODescriptor file;
         FileIO_Init(&file);
         if (FileIO_IsSuccess(FileIO_Open(&file, (sub + "/file").c_str(), FILEIO_OPEN_ACCESS_WRITE,
                                          FILEIO_OPEN_EMPTY))) {
           FileIO_Close(&file);
         }
       },
       [](const std::string &at) { return fs::file_size(at + "/file") == 0; }},
      {"create",
       [](const std::string &sub) {
         FileIODescriptor file;
         FileIO_Init(&file);
         if (FileIO_IsSuccess(FileIO_Open(&file, (sub + "/created").c_str(),
                                          FILEIO_OPEN_ACCESS_WRITE, FILEIO_OPEN_CREATE_SAFE))) {
           FileIO_Close(&file);
         }
       },
       [](const std::string &at) { return PathExists(at + "/created"); }},
      {"temporary file",
       [](const std::string &sub) {
         char *made = nullptr;
         int fd = File_MakeTempEx(sub.c_str(), true, NameTemp, nullptr, &made);
         if (fd >= 0) {
           close(fd);
         }
         free(made);
       },
       [](const std::string &at) {
         for (const auto &entry : fs::directory_iterator(at)) {
           if (entry.path().filename().string().starts_with("temp-")) {
             return true;
           }
         }
         return false;
       }},
      {"size",
       [&](const std::string &sub) {
         answer = std::to_string(File_GetSize((sub + "/file").c_str()));
       },
       [&](const std::string &) { return answer == std::to_string(strlen("inside")); }},
      {"real path",
       [&](const std::string &sub) {
         char *full = File_FullPath((sub + "/file").c_str());
         answer = full != nullptr ? full : "";
         free(full);
       },
       [&](const std::string &at) { return answer == at + "/file"; }},
  };
  for (const Entry &entry : entries) {
    SCOPED_TRACE(entry.name);
    // Unswapped, the entry does its work in sub.
    Refill();
    answer.clear();
    FileIO_SetPlacer(TreePlacer);
    entry.run(sub_);
    FileIO_SetPlacer(nullptr);
    EXPECT_TRUE(entry.done(sub_));
    // Swapped before each step in turn: the work is done where sub was placed, or refused, and
    // nothing outside is touched.
    int swaps = 0;
    for (int at = 1; at < 20; at++) {
      SCOPED_TRACE(at);
      Refill();
      answer.clear();
      std::map<std::string, std::string> before = Outside();
      int steps = 0;
      bool swapped = false;
      beforeStep = [&] {
        if (!swapped && ++steps == at) {
          swapped = true;
          fs::rename(sub_, old_);
          fs::create_symlink(outside_, sub_);
        }
      };
      fileIO_BeforeNamedStepHook = BeforeNamedStep;
      FileIO_SetPlacer(TreePlacer);
      entry.run(sub_);
      FileIO_SetPlacer(nullptr);
      fileIO_BeforeNamedStepHook = nullptr;
      beforeStep = nullptr;
      EXPECT_EQ(Outside(), before);
      if (!swapped) {
        break;
      }
      swaps++;
      fs::remove(sub_);
    }
    EXPECT_GT(swaps, 0);
  }
}

}  // namespace

namespace {

/* A "/proc/self/fd/N/name" text names whatever directory the process holds as N: under a placer
 * it is taken as placed only while N is a directory a judge placed and its caller noted, and only
 * for one last name in it; any other such text (one a disk's descriptor or a peer gives) is placed
 * like every path, and refused when it leads out of the tree. */
TEST_F(FilePlacedTest, ADescriptorNameIsTakenAsPlacedOnlyForANotedDirectory) {
  Refill();
  int inside = open(sub_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  int outside = open(outside_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(inside, 0);
  ASSERT_GE(outside, 0);
  auto named = [](int fd, const std::string &rest) {
    return "/proc/self/fd/" + std::to_string(fd) + "/" + rest;
  };
  // Undamaged: the noted directory's name is used as placed, without a placer's look.
  FileIO_NotePlacedDirectory(inside);
  FileIO_SetPlacer(TreePlacer);
  EXPECT_EQ(File_GetSize(named(inside, "file").c_str()), static_cast<int64_t>(strlen("inside")));
  struct Case {
    const char *name;
    std::string path;
  };
  const Case cases[] = {
      {"a directory held but never noted", named(outside, "file")},
      {"a noted directory, then up out of it", named(inside, "../../outside/file")},
      {"a noted directory, two names down", named(inside, "empty/../../outside/file")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(File_UnlinkNoFollow(c.path.c_str()), -1);
    EXPECT_EQ(File_GetSize(c.path.c_str()), -1);
  }
  FileIO_ForgetPlacedDirectory(inside);
  FileIO_SetPlacer(nullptr);
  EXPECT_TRUE(PathExists(outside_ + "/file"));
  EXPECT_EQ(fs::file_size(outside_ + "/file"), strlen("outside, longer"));
  close(inside);
  close(outside);
}

}  // namespace
