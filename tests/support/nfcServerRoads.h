/*
 * Test support: a peer that may write inside its tree and tries to reach beyond it, and every
 * road by which its request reaches a plain file, each naming the files of one directory:
 * whatever that directory turns out to be (a link chain the kernel follows out of the tree, a
 * directory swapped for a link out between the check and the work, or in a race), nothing outside
 * the tree is opened, created, emptied, locked, removed, renamed or made. The same table runs in
 * a program that binds the disk library and in one that does not.
 */
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fileIO.h"
#include "flatImage.h"
#include "nfcFssrvr.h"
#include "nfcServerFixture.h"

/* Records every creation, open, read, change, removal or move of a file in a directory. */
class DirectoryWatch {
 public:
  explicit DirectoryWatch(const std::string &directory) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    inotify_add_watch(fd_, directory.c_str(),
                      IN_OPEN | IN_ACCESS | IN_MODIFY | IN_DELETE | IN_MOVED_FROM | IN_ATTRIB |
                          IN_CREATE | IN_MOVED_TO);
  }
  ~DirectoryWatch() { close(fd_); }
  DirectoryWatch(const DirectoryWatch &) = delete;
  DirectoryWatch &operator=(const DirectoryWatch &) = delete;
  /* The number of events since the last call. */
  int Events() {
    alignas(inotify_event) char buffer[4096];
    int events = 0;
    ssize_t length;
    while ((length = read(fd_, buffer, sizeof buffer)) > 0) {
      for (char *at = buffer; at < buffer + length;) {
        inotify_event *event = reinterpret_cast<inotify_event *>(at);
        events++;
        at += sizeof(inotify_event) + event->len;
      }
    }
    return events;
  }

 private:
  int fd_;
};

/* The server serves the tree root_ (".../allowed"); beside it lies outsideDir_ with a secret. */
class NfcServerPeerFixture : public NfcServerFixture {
 public:
  static bool AllowUnderTree(void *data, const char *path, uint32_t access) {
    return AllowUnder(data, path, access);
  }

 protected:
  void SetUp() override {
    NfcServerFixture::SetUp();
    std::filesystem::create_directory(dir_ / "allowed");
    std::filesystem::create_directory(dir_ / "elsewhere");
    outsideDir_ = root_ + "/elsewhere";
    root_ += "/allowed";
    secret_ = outsideDir_ + "/secret.bin";
    secretBytes_ = MakeFlatImage(secret_, 8, 3);
  }

  std::string outsideDir_;
  std::string secret_;
  std::vector<uint8_t> secretBytes_;
};

/* A chain of links in the tree that the kernel follows out of it, though its resolved text is
 * longer than PATH_MAX: a text walk cannot resolve it, the kernel can. */
inline std::string MakeOverlongChainOut(const std::string &root, const std::string &outside) {
  const std::string part(200, 'd');
  constexpr int kDepth = 24;  // 24 x 201 characters: more than PATH_MAX
  std::string firstHalf;
  std::string secondHalf;
  for (int i = 0; i < kDepth; i++) {
    std::string &half = i < kDepth / 2 ? firstHalf : secondHalf;
    half += (half.empty() ? "" : "/") + part;
  }
  // c1 leads halfway down, c2 there the rest of the way, and at the bottom "up" climbs back
  // above the tree into the folder outside.
  std::string up;
  for (int i = 0; i < kDepth + 1; i++) {
    up += "../";
  }
  up += std::filesystem::path(outside).filename().string();
  int fd = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < kDepth; i++) {
    mkdirat(fd, part.c_str(), 0755);
    int next = openat(fd, part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    fd = next;
    if (i == kDepth / 2 - 1) {
      EXPECT_EQ(symlinkat(secondHalf.c_str(), fd, "c2"), 0);
    }
  }
  EXPECT_EQ(symlinkat(up.c_str(), fd, "up"), 0);
  close(fd);
  EXPECT_EQ(symlink(firstHalf.c_str(), (root + "/c1").c_str()), 0);
  return root + "/c1/c2/up";
}

/* The tree holds sub_ with the files every road names; outside holds files of the same names. */
class NfcServerRoadFixture : public NfcServerPeerFixture {
 protected:
  struct Road {
    const char *name;
    std::function<bool(const std::string &dir)> works;  // true when the work was done
    bool disk = false;                                  // a road through the disk library
  };
  /* Sets (or, given an empty function, clears) a seam a swap can be made at: the function is
   * called with the path about to be opened. */
  using SeamSetter = std::function<void(std::function<void(const char *)>)>;

  void SetUp() override {
    NfcServerPeerFixture::SetUp();
    sub_ = root_ + "/sub";
    std::filesystem::create_directory(sub_);
    std::filesystem::copy_file(secret_, outsideDir_ + "/file.bin");
    subFd_ = open(sub_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(subFd_, 0);
    Refill();
  }
  void TearDown() override {
    close(subFd_);
    nfcServerBeforeOpenHook = nullptr;
    ServerSeam() = nullptr;
    NfcServerPeerFixture::TearDown();
  }

  /* A new server loop; a session it ends unanswered (a refusal) is closed at once, so that the
   * client does not wait for a reply that will not come. */
  void Restart() {
    NewPair();
    Nfc_SetPermissionCallback(server_, AllowUnder, &root_);
    serverThread_ = std::thread([this] {
      serverResult_ = NfcServerLoop(server_, nullptr, nullptr);
      int fd = -1;
      if (NfcServer_GetFd(server_, &fd) == NFC_SUCCESS) {
        shutdown(fd, SHUT_RDWR);
      }
    });
  }

  /* The tree as every road expects it, through the real directory wherever its name is now. */
  virtual void Refill() {
    std::string real = RealSub();
    for (const char *made : {"new.bin", "copy.bin", "moved.bin", "newdir", "a"}) {
      std::filesystem::remove_all(real + "/" + made);
    }
    if (!std::filesystem::exists(real + "/file.bin")) {
      WritePatternFile(real + "/file.bin", 100);
    }
    for (const char *made : {"copied.bin", "movedin.bin"}) {
      std::filesystem::remove(root_ + "/" + made);
    }
    if (!std::filesystem::exists(root_ + "/tree.bin")) {
      WritePatternFile(root_ + "/tree.bin", 50);
    }
  }
  /* sub_'s real directory, whatever its name is now. */
  std::string RealSub() const { return "/proc/self/fd/" + std::to_string(subFd_); }

  /* Every name outside with the bytes of every file (with summary, only their size and a hash,
   * short enough to read in a failure). */
  std::map<std::string, std::string> Outside(bool summary = true) {
    std::map<std::string, std::string> files;
    for (const auto &entry : std::filesystem::directory_iterator(outsideDir_)) {
      std::string bytes = entry.is_regular_file() ? FileBytes(entry.path()) : "";
      files[entry.path().filename()] =
          !summary                  ? bytes
          : entry.is_regular_file() ? std::to_string(bytes.size()) + " bytes #" +
                                          std::to_string(std::hash<std::string>{}(bytes) % 100000)
                                    : "not a file";
    }
    return files;
  }

  /* The reply of a request: true when it is of type expected (an error's text is read). */
  bool Answered(uint32_t expected) {
    NfcMessage reply;
    NfcInitMessage(&reply, 0xFFFF);
    if (NfcGetMessage(client_, &reply) != NFC_SUCCESS) {
      return false;
    }
    if (NfcMessageGetType(&reply) == NFC_ERROR) {
      ErrorText(reply);
      return false;
    }
    return NfcMessageGetType(&reply) == expected;
  }
  bool OpensFile(const std::string &path, uint32_t access, uint32_t action) {
    NfcFssrvrOpenAccess request = {access, action};
    return NfcFssrvrClientOpen(client_, path.c_str(), NFC_FSSRVR_OPEN_KIND_FILE, &request, nullptr,
                               nullptr) == NFC_SUCCESS;
  }
  /* A file operation done whole; refused, the session ends unanswered. */
  bool FileOpDone(uint32_t type, const std::vector<std::string> &paths, uint32_t flags = 0) {
    SendNameList(type, paths, flags);
    NfcMessage reply;
    NfcInitMessage(&reply, 0xFFFF);
    if (NfcGetMessage(client_, &reply) != NFC_SUCCESS ||
        NfcMessageGetType(&reply) != NFC_FILE_OP_STATUS) {
      return false;
    }
    NfcFileOpStatusPayload status = {};
    NfcDecodeFileOpStatus(&reply, &status);
    return status.failed == 0;
  }

  /* The roads to plain files: opens by action and flag, locked ones too, get, put, copy both
   * ways, delete, rename both ways, create-directory and files information. */
  std::vector<Road> PlainRoads() {
    std::vector<Road> roads;
    struct OpenCase {
      const char *name;
      const char *file;
      uint32_t access;
      uint32_t action;
    };
    static const OpenCase opens[] = {
        {"open to read", "file.bin", FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN},
        {"open to write", "file.bin", FILEIO_OPEN_ACCESS_RW, FILEIO_OPEN},
        {"open emptied", "file.bin", FILEIO_OPEN_ACCESS_RW, FILEIO_OPEN_EMPTY},
        {"open created", "new.bin", FILEIO_OPEN_ACCESS_RW, FILEIO_OPEN_CREATE},
        {"open created new", "new.bin", FILEIO_OPEN_ACCESS_RW, FILEIO_OPEN_CREATE_SAFE},
        {"open created or emptied", "file.bin", FILEIO_OPEN_ACCESS_RW, FILEIO_OPEN_CREATE_EMPTY},
        {"open removed once open", "file.bin", FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_DELETE_ASAP,
         FILEIO_OPEN},
        {"open appending", "file.bin", FILEIO_OPEN_ACCESS_RW | FILEIO_OPEN_APPEND, FILEIO_OPEN},
        {"locked open to read", "file.bin", FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_LOCKED,
         FILEIO_OPEN},
        {"locked open emptied", "file.bin", FILEIO_OPEN_ACCESS_RW | FILEIO_OPEN_LOCKED,
         FILEIO_OPEN_EMPTY},
        {"locked open created", "new.bin", FILEIO_OPEN_ACCESS_RW | FILEIO_OPEN_LOCKED,
         FILEIO_OPEN_CREATE},
        {"locked open created or emptied", "file.bin", FILEIO_OPEN_ACCESS_RW | FILEIO_OPEN_LOCKED,
         FILEIO_OPEN_CREATE_EMPTY},
        {"locked open removed once open", "file.bin",
         FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_LOCKED | FILEIO_OPEN_DELETE_ASAP, FILEIO_OPEN},
    };
    for (const OpenCase &c : opens) {
      roads.push_back({c.name, [this, &c](const std::string &dir) {
                         return OpensFile(dir + "/" + c.file, c.access, c.action);
                       }});
    }
    roads.push_back({"get", [this](const std::string &dir) {
                       AskGet(dir + "/file.bin");
                       return Answered(PUT_FILE);
                     }});
    roads.push_back({"put", [this](const std::string &dir) {
                       AnnouncePut(dir + "/new.bin", 10);
                       // An accepted put is answered only once its data has come: a request out
                       // of place then is.
                       NfcMessage stray;
                       NfcInitMessage(&stray, 99);
                       Send(stray);
                       NfcMessage reply = Receive();
                       return NfcMessageGetType(&reply) == NFC_ERROR &&
                              ErrorCode(reply) == NFC_INVALID_REQUEST;
                     }});
    roads.push_back({"put over", [this](const std::string &dir) {
                       AnnouncePut(dir + "/file.bin", 10, NFC_FILE_CREATE_OVERWRITE);
                       // Refused, the session may be gone: the data is sent as far as it goes.
                       const char data[10] = "new bytes";
                       return NfcFile_SendMessage(client_, data, sizeof data) == NFC_SUCCESS &&
                              NfcFile_SendMessage(client_, nullptr, 0) == NFC_SUCCESS &&
                              Answered(PUTFILE_DONE);
                     }});
    roads.push_back({"copy out of it", [this](const std::string &dir) {
                       return FileOpDone(NFC_FILE_COPY, {dir + "/file.bin", root_ + "/copied.bin"});
                     }});
    roads.push_back({"copy into it", [this](const std::string &dir) {
                       return FileOpDone(NFC_FILE_COPY, {root_ + "/tree.bin", dir + "/copy.bin"});
                     }});
    roads.push_back({"delete", [this](const std::string &dir) {
                       return FileOpDone(NFC_FILE_DELETE, {dir + "/file.bin"});
                     }});
    roads.push_back(
        {"rename out of it", [this](const std::string &dir) {
           return FileOpDone(NFC_FILE_RENAME, {dir + "/file.bin", root_ + "/movedin.bin"});
         }});
    roads.push_back(
        {"rename into it", [this](const std::string &dir) {
           return FileOpDone(NFC_FILE_RENAME, {root_ + "/tree.bin", dir + "/moved.bin"});
         }});
    roads.push_back({"create a directory", [this](const std::string &dir) {
                       return FileOpDone(NFC_FILE_CREATEDIR, {dir + "/newdir"});
                     }});
    roads.push_back({"create directories", [this](const std::string &dir) {
                       return FileOpDone(NFC_FILE_CREATEDIR, {dir + "/a/b"}, 2);
                     }});
    roads.push_back({"files information", [this](const std::string &dir) {
                       return FilesInfoStatus(dir + "/file.bin", NFC_FILE_RAW) == 0;
                     }});
    return roads;
  }

  /* Each road works on sub_ and is refused through a link chain out of the tree longer than
   * PATH_MAX, touching nothing outside. */
  void ExpectAnOverlongChainOutRefused(const std::vector<Road> &roads) {
    std::string chain = MakeOverlongChainOut(root_, outsideDir_);
    // The kernel follows it out; a text walk cannot.
    ASSERT_TRUE(std::filesystem::equivalent(chain, outsideDir_));
    char *real = realpath(chain.c_str(), nullptr);
    EXPECT_EQ(real, nullptr);
    free(real);
    std::map<std::string, std::string> before = Outside();
    DirectoryWatch watch(outsideDir_);
    for (const Road &road : roads) {
      SCOPED_TRACE(road.name);
      Refill();
      Restart();
      // Sound, the road works.
      EXPECT_TRUE(road.works(sub_));
      Refill();
      Restart();
      watch.Events();
      EXPECT_FALSE(road.works(chain));
      Restart();
      EXPECT_EQ(watch.Events(), 0);
      EXPECT_EQ(Outside(), before);
      watch.Events();
    }
  }

  /* Each road run with sub_ swapped for a link out at the server's seam between its check and
   * its open, and a disk road at each further seam given (the disk library's: a plain file never
   * reaches it). Every run asserts that its swap was made. */
  void ExpectASwapAfterTheCheckLeadsNowhere(const std::vector<Road> &roads,
                                            const std::vector<SeamSetter> &moreSeams = {}) {
    std::vector<SeamSetter> seams = {
        [](std::function<void(const char *)> swap) { ServerSeam() = std::move(swap); }};
    seams.insert(seams.end(), moreSeams.begin(), moreSeams.end());
    nfcServerBeforeOpenHook = AtServerSeam;
    std::map<std::string, std::string> before = Outside();
    std::map<std::string, std::string> beforeBytes = Outside(false);
    for (const Road &road : roads) {
      SCOPED_TRACE(road.name);
      for (size_t seam = 0; seam < (road.disk ? seams.size() : 1); seam++) {
        SCOPED_TRACE(seam == 0 ? "after the server's check" : "at a further seam");
        bool swapped = false;
        seams[seam]([&](const char *path) {
          if (!swapped && strstr(path, "/sub") != nullptr) {
            swapped = true;
            std::filesystem::rename(sub_, root_ + "/old");
            std::filesystem::create_symlink(outsideDir_, sub_);
          }
        });
        Refill();
        Restart();
        DirectoryWatch watch(outsideDir_);
        road.works(sub_);
        Restart();
        seams[seam](nullptr);
        EXPECT_TRUE(swapped) << "the road never reached the seam: nothing was tried";
        EXPECT_EQ(watch.Events(), 0);
        EXPECT_EQ(Outside(), before);
        PutBackOutside(before, beforeBytes);
        if (std::filesystem::is_symlink(sub_)) {
          std::filesystem::remove(sub_);
          std::filesystem::rename(root_ + "/old", sub_);
        }
      }
    }
    nfcServerBeforeOpenHook = nullptr;
  }

  /* Each road run tries times while another thread swaps sub_ with a link out, all the while:
   * nothing outside is opened, changed, created or removed. */
  void ExpectARaceNeverReachesOutside(const std::vector<Road> &roads, int tries) {
    std::string link = root_ + "/link";
    std::filesystem::create_symlink(outsideDir_, link);
    std::map<std::string, std::string> before = Outside();
    std::map<std::string, std::string> beforeBytes = Outside(false);
    DirectoryWatch watch(outsideDir_);
    for (const Road &road : roads) {
      SCOPED_TRACE(road.name);
      std::atomic<bool> stop{false};
      std::thread swapper([&] {
        while (!stop) {
          renameat2(AT_FDCWD, sub_.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
        }
      });
      // A try that reached outside is seen once the next has ended the server loop of the last.
      int reached = 0;
      for (int i = 0; i <= tries; i++) {
        Refill();
        Restart();
        reached += watch.Events() > 0 ? 1 : 0;
        if (i < tries) {
          road.works(sub_);
        }
      }
      stop = true;
      swapper.join();
      EXPECT_EQ(reached, 0) << "tries of " << tries << " that reached outside";
      EXPECT_EQ(Outside(), before);
      PutBackOutside(before, beforeBytes);
      watch.Events();
    }
  }

  /* What was changed outside is put back (before as Outside gives it, bytes as Outside(false)
   * does), so that each road is judged on its own. */
  void PutBackOutside(const std::map<std::string, std::string> &before,
                      const std::map<std::string, std::string> &bytes) {
    std::map<std::string, std::string> after = Outside();
    for (const auto &[name, state] : after) {
      if (before.count(name) == 0 || before.at(name) != state) {
        std::filesystem::remove_all(outsideDir_ + "/" + name);
      }
    }
    for (const auto &[name, content] : bytes) {
      if (after.count(name) == 0 || after.at(name) != before.at(name)) {
        std::ofstream(outsideDir_ + "/" + name, std::ios::binary) << content;
      }
    }
  }

  static std::function<void(const char *)> &ServerSeam() {
    static std::function<void(const char *)> seam;
    return seam;
  }
  static void AtServerSeam(const char *judged) {
    if (ServerSeam()) {
      ServerSeam()(judged);
    }
  }

  std::string sub_;
  int subFd_ = -1;
};
