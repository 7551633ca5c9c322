/*
 * The file layer's by-name entries under a placer: each places its name first and acts at the
 * directory the placer held, so a directory swapped for a link out of the tree before any step
 * the layer then takes on the name leads nowhere. Without a placer they act on the path as given.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <linux/capability.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>

#include "file.h"
#include "fileIO.h"
#include "fileTestSupport.h"

namespace {

namespace fs = std::filesystem;

const std::string *placerRoot = nullptr;

/* What path resolves to as a server resolves a peer's names: links followed (the last one too),
 * but never /proc's descriptor links; empty when it cannot be resolved. */
std::string Resolved(const std::string &path) {
  struct open_how how = {};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_NO_MAGICLINKS;
  int fd = static_cast<int>(syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
  if (fd < 0) {
    return "";
  }
  std::string text(PATH_MAX, '\0');
  ssize_t length = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), text.data(), PATH_MAX);
  close(fd);
  text.resize(length > 0 ? static_cast<size_t>(length) : 0);
  return text;
}

/* Places a name within the tree at placerRoot as a server's judge does: its directory resolved
 * (and its last name when that is a link to be followed), held open, and refused when outside. */
int TreePlacer(const char *path, bool, bool followLast, FilePlacedName *placed) {
  std::string text = path;
  std::string resolved = followLast ? Resolved(text) : "";
  if (resolved.empty()) {
    size_t slash = text.rfind('/');
    std::string parent = slash == std::string::npos ? "" : Resolved(text.substr(0, slash));
    if (parent.empty()) {
      return EACCES;
    }
    resolved = parent + text.substr(slash);
  }
  if (resolved.compare(0, placerRoot->size() + 1, *placerRoot + "/") != 0) {
    return EACCES;
  }
  size_t slash = resolved.rfind('/');
  placed->dirFd =
      open(resolved.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (placed->dirFd < 0) {
    return EACCES;
  }
  placed->base = strdup(resolved.c_str() + slash + 1);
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
 * it is placed like every path, whatever N is and whatever the layer placed before, and so refused
 * (a judge never follows a descriptor's link). Only a placed value stands for a placed name. */
TEST_F(FilePlacedTest, ADescriptorNameIsPlacedLikeAnyPathAndRefused) {
  Refill();
  int inside = open(sub_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  int outside = open(outside_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(inside, 0);
  ASSERT_GE(outside, 0);
  auto named = [](int fd, const std::string &rest) {
    return "/proc/self/fd/" + std::to_string(fd) + "/" + rest;
  };
  FileIO_SetPlacer(TreePlacer);
  // A placed call in the tree first: what it held is no pass for a descriptor's name later.
  EXPECT_EQ(File_GetSize((sub_ + "/file").c_str()), static_cast<int64_t>(strlen("inside")));
  struct Case {
    const char *name;
    std::string path;
  };
  const Case cases[] = {
      {"a directory inside the tree", named(inside, "file")},
      {"a directory outside", named(outside, "file")},
      {"a directory inside, then up out of it", named(inside, "../../outside/file")},
      {"a directory inside, two names down", named(inside, "empty/../../outside/file")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    errno = 0;
    EXPECT_EQ(File_UnlinkNoFollow(c.path.c_str()), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(File_GetSize(c.path.c_str()), -1);
    EXPECT_FALSE(File_SetFilePermissions(c.path.c_str(), 0600));
  }
  FileIO_SetPlacer(nullptr);
  EXPECT_EQ(fs::file_size(sub_ + "/file"), strlen("inside"));
  EXPECT_EQ(fs::file_size(outside_ + "/file"), strlen("outside, longer"));
  close(inside);
  close(outside);
}

/* Takes from the calling thread (only) root's power to read any file, so that a file's own read
 * permission counts as it does for anyone else. */
void DropReadOverride() {
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) {
    return;
  }
  for (int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
    data[capability / 32].effective &= ~(1u << (capability % 32));
  }
  syscall(SYS_capset, &header, data);
}

/* Chmod of a placed name sets the mode of the name itself and never opens it to read: a
 * write-only file is changed, and a FIFO no writer opens does not hold the call. */
TEST_F(FilePlacedTest, ChmodNeverOpensTheFileItChanges) {
  Refill();
  std::string writeOnly = sub_ + "/write-only";
  WriteFile(writeOnly, "data");
  ASSERT_EQ(chmod(writeOnly.c_str(), 0200), 0);
  std::string fifo = sub_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string &path : {writeOnly, fifo}) {
    SCOPED_TRACE(path);
    std::promise<bool> changed;
    std::future<bool> answer = changed.get_future();
    bool unreadable = false;
    std::thread worker([&] {
      DropReadOverride();
      int probe = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      unreadable = probe < 0;
      if (probe >= 0) {
        close(probe);
      }
      FileIO_SetPlacer(TreePlacer);
      bool done = File_SetFilePermissions(path.c_str(), 0640);
      FileIO_SetPlacer(nullptr);
      changed.set_value(done);
    });
    // A bound for the run, not a timing: a call held by the FIFO never answers.
    if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "the change of mode waits for a writer of the FIFO";
      int writer = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      answer.wait();
      if (writer >= 0) {
        close(writer);
      }
    }
    worker.join();
    if (path == writeOnly) {
      EXPECT_TRUE(unreadable) << "the file stayed readable: the case shows nothing";
    }
    EXPECT_TRUE(answer.get());
    struct stat info;
    ASSERT_EQ(lstat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
  }
}

/* Access of a placed name asks about the name itself: a link swapped in at it after the judge
 * (raced here, a regular file and a link to an executable outside the tree exchanged without end)
 * is never followed, so the answer is never the outside file's. */
TEST_F(FilePlacedTest, AccessNeverFollowsALinkSwappedInAtTheName) {
  Refill();
  std::string name = sub_ + "/n";
  std::string other = sub_ + "/other";
  WriteFile(name, "plain");
  ASSERT_EQ(chmod(name.c_str(), 0644), 0);
  std::string program = outside_ + "/program";
  WriteFile(program, "#!/bin/sh\n");
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  fs::create_symlink(program, other);
  std::atomic<bool> stop{false};
  std::atomic<long> exchanges{0};
  std::thread swapper([&] {
    while (!stop.load()) {
      if (renameat2(AT_FDCWD, name.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE) == 0) {
        exchanges++;
      }
    }
  });
  FileIO_SetPlacer(TreePlacer);
  int followed = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (int i = 0; i < 200000 && std::chrono::steady_clock::now() < until; i++) {
    if (FileIO_Access(name.c_str(), FILEIO_ACCESS_EXEC) == FILEIO_SUCCESS) {
      followed++;
    }
  }
  FileIO_SetPlacer(nullptr);
  stop = true;
  swapper.join();
  EXPECT_GT(exchanges.load(), 0);
  EXPECT_EQ(followed, 0);
}

}  // namespace
