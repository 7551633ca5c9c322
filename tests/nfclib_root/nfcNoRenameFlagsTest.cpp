/*
 * A put dropped on a file system that takes no rename flags (as some FUSE file systems, network and
 * shared-folder file systems): a FUSE file system of the test's own, passing every request through
 * to a folder outside the served tree but answering EINVAL to a rename with flags, mounted in the
 * tree in a mount namespace of the test's own. The clean-up removes what the put made there,
 * nothing of it is left, and nothing else is removed: a file another put left at one of its names
 * stays.
 */
#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "flatImage.h"
#include "nfcFile.h"
#include "nfcLibInt.h"
#include "nfcServerFixture.h"
#include "smallFileSystem.h"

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

/* The FUSE file system: every path is the same path in the backing folder, reached through its
 * held descriptor; a rename with flags is refused with EINVAL, as the kernel's FUSE client then
 * answers every later one. */
class NoRenameFlagsMount {
 public:
  NoRenameFlagsMount(const std::string &backing, const std::string &mountPoint) {
    backingFd_ = open(backing.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    static struct fuse_operations operations = MakeOperations();
    char name[] = "noRenameFlags";
    char *argv[] = {name, nullptr};
    struct fuse_args args = FUSE_ARGS_INIT(1, argv);
    fuse_ = fuse_new(&args, &operations, sizeof operations, this);
    fuse_opt_free_args(&args);
    if (backingFd_ < 0 || fuse_ == nullptr || fuse_mount(fuse_, mountPoint.c_str()) != 0) {
      return;
    }
    mounted_ = true;
    loop_ = std::thread([this] { fuse_loop(fuse_); });
  }
  ~NoRenameFlagsMount() {
    if (mounted_) {
      fuse_exit(fuse_);
      fuse_unmount(fuse_);
      loop_.join();
    }
    if (fuse_ != nullptr) {
      fuse_destroy(fuse_);
    }
    if (backingFd_ >= 0) {
      close(backingFd_);
    }
  }
  NoRenameFlagsMount(const NoRenameFlagsMount &) = delete;
  NoRenameFlagsMount &operator=(const NoRenameFlagsMount &) = delete;
  bool mounted() const { return mounted_; }

 private:
  static int Backing() {
    return static_cast<NoRenameFlagsMount *>(fuse_get_context()->private_data)->backingFd_;
  }
  /* The backing folder's name for a path of the mount ("." for its root). */
  static std::string In(const char *path) { return path[1] == '\0' ? "." : path + 1; }
  static int Result(int result) { return result < 0 ? -errno : result; }

  static struct fuse_operations MakeOperations() {
    struct fuse_operations ops = {};
    ops.init = [](struct fuse_conn_info *, struct fuse_config *config) -> void * {
      // The backing files' own inode numbers, and nothing cached: every look is the folder's.
      config->use_ino = 1;
      config->entry_timeout = 0;
      config->attr_timeout = 0;
      config->negative_timeout = 0;
      return fuse_get_context()->private_data;
    };
    ops.getattr = [](const char *path, struct stat *info, struct fuse_file_info *file) {
      if (file != nullptr) {
        return Result(fstat(static_cast<int>(file->fh), info));
      }
      return Result(fstatat(Backing(), In(path).c_str(), info, AT_SYMLINK_NOFOLLOW));
    };
    ops.readlink = [](const char *path, char *buffer, size_t size) {
      ssize_t length = readlinkat(Backing(), In(path).c_str(), buffer, size - 1);
      if (length < 0) {
        return -errno;
      }
      buffer[length] = '\0';
      return 0;
    };
    ops.mkdir = [](const char *path, mode_t mode) {
      return Result(mkdirat(Backing(), In(path).c_str(), mode));
    };
    ops.unlink = [](const char *path) { return Result(unlinkat(Backing(), In(path).c_str(), 0)); };
    ops.rmdir = [](const char *path) {
      return Result(unlinkat(Backing(), In(path).c_str(), AT_REMOVEDIR));
    };
    ops.symlink = [](const char *target, const char *path) {
      return Result(symlinkat(target, Backing(), In(path).c_str()));
    };
    ops.rename = [](const char *from, const char *to, unsigned int flags) {
      if (flags != 0) {
        return -EINVAL;
      }
      return Result(renameat(Backing(), In(from).c_str(), Backing(), In(to).c_str()));
    };
    ops.link = [](const char *from, const char *to) {
      return Result(linkat(Backing(), In(from).c_str(), Backing(), In(to).c_str(), 0));
    };
    ops.chmod = [](const char *path, mode_t mode, struct fuse_file_info *) {
      return Result(fchmodat(Backing(), In(path).c_str(), mode, 0));
    };
    ops.chown = [](const char *path, uid_t uid, gid_t gid, struct fuse_file_info *) {
      return Result(fchownat(Backing(), In(path).c_str(), uid, gid, AT_SYMLINK_NOFOLLOW));
    };
    ops.truncate = [](const char *path, off_t size, struct fuse_file_info *file) {
      if (file != nullptr) {
        return Result(ftruncate(static_cast<int>(file->fh), size));
      }
      int fd = openat(Backing(), In(path).c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) {
        return -errno;
      }
      int result = Result(ftruncate(fd, size));
      close(fd);
      return result;
    };
    ops.utimens = [](const char *path, const struct timespec times[2], struct fuse_file_info *) {
      return Result(utimensat(Backing(), In(path).c_str(), times, AT_SYMLINK_NOFOLLOW));
    };
    ops.open = [](const char *path, struct fuse_file_info *file) {
      int fd = openat(Backing(), In(path).c_str(), (file->flags & ~O_NOFOLLOW) | O_CLOEXEC);
      if (fd < 0) {
        return -errno;
      }
      file->fh = static_cast<uint64_t>(fd);
      return 0;
    };
    ops.create = [](const char *path, mode_t mode, struct fuse_file_info *file) {
      int fd = openat(Backing(), In(path).c_str(), file->flags | O_CLOEXEC, mode);
      if (fd < 0) {
        return -errno;
      }
      file->fh = static_cast<uint64_t>(fd);
      return 0;
    };
    ops.read = [](const char *, char *buffer, size_t size, off_t offset,
                  struct fuse_file_info *file) {
      return Result(static_cast<int>(pread(static_cast<int>(file->fh), buffer, size, offset)));
    };
    ops.write = [](const char *, const char *buffer, size_t size, off_t offset,
                   struct fuse_file_info *file) {
      return Result(static_cast<int>(pwrite(static_cast<int>(file->fh), buffer, size, offset)));
    };
    ops.statfs = [](const char *, struct statvfs *info) {
      return Result(fstatvfs(Backing(), info));
    };
    ops.release = [](const char *, struct fuse_file_info *file) {
      close(static_cast<int>(file->fh));
      return 0;
    };
    ops.fsync = [](const char *, int, struct fuse_file_info *file) {
      return Result(fsync(static_cast<int>(file->fh)));
    };
    ops.readdir = [](const char *path, void *buffer, fuse_fill_dir_t fill, off_t,
                     struct fuse_file_info *, enum fuse_readdir_flags) {
      int fd = openat(Backing(), In(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      DIR *dir = fd >= 0 ? fdopendir(fd) : nullptr;
      if (dir == nullptr) {
        if (fd >= 0) {
          close(fd);
        }
        return -errno;
      }
      while (struct dirent *entry = readdir(dir)) {
        fill(buffer, entry->d_name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
      }
      closedir(dir);
      return 0;
    };
    return ops;
  }

  int backingFd_ = -1;
  struct fuse *fuse_ = nullptr;
  bool mounted_ = false;
  std::thread loop_;
};

class NfcNoRenameFlagsTest : public NfcServerFixture {
 protected:
  void SetUp() override {
    std::string reason = EnterPrivateMounts();
    if (!reason.empty()) {
      GTEST_SKIP() << reason;
    }
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
      GTEST_SKIP() << "/dev/fuse is missing: no FUSE file system can be mounted here";
    }
    NfcServerFixture::SetUp();
    backing_ = dir_ / "backing";
    std::filesystem::create_directory(backing_);
    std::filesystem::create_directory(root_ + "/tree");
    root_ += "/tree";
    folder_ = root_ + "/fs";
    std::filesystem::create_directory(folder_);
    mount_ = std::make_unique<NoRenameFlagsMount>(backing_, folder_);
    ASSERT_TRUE(mount_->mounted()) << "the FUSE file system could not be mounted";
    source_ = dir_ / "source.plax";
    ASSERT_FALSE(MakeFlatDisk(source_, 2048, 6).empty());
  }
  void TearDown() override {
    if (IsSkipped()) {
      return;
    }
    NfcServerFixture::TearDown();
    mount_.reset();
  }

  /* A disk put to dest of which the first blocks arrive and no more; answered once the server has
   * made the disk and taken both blocks. */
  void StartDiskPut(const std::string &dest) {
    NfcFileHandle in = {};
    in.options.source = true;
    ASSERT_EQ(NfcFile_Open(client_, source_.c_str(), 0, NFC_FILE_DISK, &in), NFC_SUCCESS);
    NfcPutFilePayload put = {};
    put.kind = NFC_FILE_DISK;
    put.flags = NFC_DISK_CREATE_MONOLITHIC;
    put.destPathLength = static_cast<uint32_t>(dest.size() + 1);
    put.fileSize = in.options.size;
    put.diskUsage = in.options.spaceUsed;
    NfcMessage message;
    NfcEncodePutFile(&message, &put);
    Send(message, dest.c_str(), dest.size() + 1);
    std::vector<uint8_t> block(NFC_FILE_STREAM_BLOCK);
    for (int i = 0; i < 2; i++) {
      ssize_t length = in.ops->read(in.backend, block.data(), block.size());
      ASSERT_GT(length, 0);
      ASSERT_EQ(NfcFile_SendMessage(client_, block.data(), static_cast<uint32_t>(length)),
                NFC_SUCCESS);
    }
    NfcFileCloseBackend(&in);
    NfcFile_DestroyHandle(&in);
    // An error report too long to keep is answered in turn.
    std::string text(1500, 'e');
    NfcErrorPayload error = {NFC_ERROR_FAMILY_NFC, NFC_FILE_ERROR,
                             static_cast<uint32_t>(text.size())};
    NfcEncodeError(&message, &error);
    Send(message, text.data(), text.size());
    ASSERT_EQ(ErrorCode(Receive()), NFC_INVALID_ARGUMENT);
  }

  std::string backing_;
  std::string folder_;
  std::string source_;
  std::unique_ptr<NoRenameFlagsMount> mount_;
};

TEST_F(NfcNoRenameFlagsTest, TheFileSystemRefusesRenameFlags) {
  std::ofstream(folder_ + "/a") << "a";
  EXPECT_NE(renameat2(AT_FDCWD, (folder_ + "/a").c_str(), AT_FDCWD, (folder_ + "/b").c_str(),
                      RENAME_NOREPLACE),
            0);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(rename((folder_ + "/a").c_str(), (folder_ + "/b").c_str()), 0);
}

/* A new disk's put dropped once the disk was made and took its first blocks: nothing of it is left
 * and another file of the folder stays; and with its descriptor replaced by another's file before
 * the drop, that file stays at its name too (the clean-up cannot tell it for the put's own). */
TEST_F(NfcNoRenameFlagsTest, ADroppedPutLeavesNothingOfItAndRemovesNothingElse) {
  struct Case {
    const char *name;
    bool replaced; /* the descriptor replaced by another's file once made */
  };
  const Case cases[] = {{"dropped", false}, {"its descriptor replaced by another's", true}};
  static const std::string kOthers = "another's file, not the put's";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string &name : Names(backing_)) {
      std::filesystem::remove_all(backing_ + "/" + name);
    }
    std::ofstream(backing_ + "/keep.bin") << "kept";
    NewPair();
    StartServer();
    StartDiskPut(folder_ + "/new.plax");
    EXPECT_NE(Names(backing_), std::vector<std::string>{"keep.bin"}) << "the put made nothing";
    if (c.replaced) {
      std::ofstream(folder_ + "/theirs", std::ios::binary) << kOthers;
      ASSERT_EQ(rename((folder_ + "/theirs").c_str(), (folder_ + "/new.plax").c_str()), 0);
    }
    // The peer goes: the put is dropped.
    Nfc_FreeSession(client_);
    client_ = nullptr;
    serverThread_.join();
    std::vector<std::string> expected = {"keep.bin"};
    if (c.replaced) {
      expected.push_back("new.plax");
      EXPECT_EQ(FileBytes(backing_ + "/new.plax"), kOthers);
    }
    EXPECT_EQ(Names(backing_), expected);
    EXPECT_EQ(FileBytes(backing_ + "/keep.bin"), "kept");
  }
}

}  // namespace
