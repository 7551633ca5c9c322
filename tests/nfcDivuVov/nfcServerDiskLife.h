/*
 * The server's disk roads over a disk whose directory is swapped for a link out of the tree, and
 * a served disk's whole life under such swaps: shared by the program of the plain tests and by
 * the program of those that need root (open permission events).
 */
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "diskCreateTestSupport.h"
#include "diskLibTestSupport.h"
#include "divuVov.h"
#include "flatImage.h"
#include "nfcFssrvr.h"
#include "nfcServerRoads.h"
#include "objLib.h"

namespace {

/* What the disk library's seam does between its judge and the open of what was judged. */
std::function<void(const char *)> beforeDiskOpen;

void BeforeDiskOpen(const char *path) {
  if (beforeDiskOpen) {
    beforeDiskOpen(path);
  }
}

/*
 * The plain roads of the shared table and the disk roads, in a program that binds the disk
 * library.
 */
class NfcServerRoadTest : public NfcServerRoadFixture {
 protected:
  void SetUp() override {
    NfcServerRoadFixture::SetUp();
    ASSERT_FALSE(MakeFlatDisk(outsideDir_ + "/disk.plax", 8, 5).empty());
  }
  void Refill() override {
    NfcServerRoadFixture::Refill();
    if (!std::filesystem::exists(RealSub() + "/disk.plax")) {
      MakeFlatDisk(RealSub() + "/disk.plax", 8, 3);
    }
  }

  std::vector<Road> Roads() {
    std::vector<Road> roads = PlainRoads();
    roads.push_back({"disk open",
                     [this](const std::string &dir) {
                       NfcFssrvrOpenAccess access = {0, 0};
                       return NfcFssrvrClientOpen(client_, (dir + "/disk.plax").c_str(),
                                                  NFC_FSSRVR_OPEN_KIND_DISK, &access, nullptr,
                                                  nullptr) == NFC_SUCCESS;
                     },
                     true});
    roads.push_back({"disk delete",
                     [this](const std::string &dir) {
                       return FileOpDone(NFC_FILE_DELETE, {dir + "/disk.plax"});
                     },
                     true});
    return roads;
  }
};

/*
 * A served disk's whole life, not only its open: a text-descriptor disk (flat and sparse) whose
 * files lie in the directory that is swapped for a link out of the tree, all the while. Whatever
 * outside holds (the disk's names, the same names with '~', links of those names, or nothing),
 * no request of the disk's life opens, creates, changes or removes anything there.
 */
class NfcServerDiskLifeTest : public NfcServerRoadTest {
 protected:
  struct Kind {
    const char *name;
    uint32_t createType;
    const char *extentSuffix;  // the extent's name: the disk's stem and this
  };
  struct OutsideHolds {
    const char *name;
    std::function<void(const std::string &path)> make;  // one name outside, made
  };
  /* A road of the disk's life: done on the disk in dir, calling between(), where the road has a
   * seam between two requests, or (through the seams of the checks) during its one request. */
  struct LifeRoad {
    const char *name;
    std::function<bool(const std::string &dir, const std::function<void()> &between)> works;
    bool oneRequest = false;
    bool untidy = false;  // its descriptor is tidied (rewritten) when the disk closes
  };

  static constexpr const char *kStems[] = {"tdisk", "renamed", "moved", "copied"};

  void SetUp() override {
    NfcServerRoadTest::SetUp();
    templates_ = root_ + "/../templates";
    std::filesystem::create_directory(templates_);
  }

  /* Disks of the kind named tdisk (in the directory) and treedisk (in the tree), made once. */
  void MakeTemplates(const Kind &kind) {
    std::filesystem::remove_all(templates_);
    std::filesystem::create_directory(templates_);
    for (const char *stem : {"tdisk", "treedisk"}) {
      std::string path = templates_ + "/" + stem + ".plax";
      if (kind.createType == DIVUVOV_CREATETYPE_MONOLITHIC_FLAT) {
        ASSERT_FALSE(MakeFlatDisk(path, 8, 5).empty());
      } else {
        ASSERT_TRUE(DivuVov_IsSuccess(TestCreateDisk(path, kind.createType, 2048)));
      }
    }
  }
  /* The directory holds tdisk alone, the tree treedisk, as the templates have them; an untidy
   * tdisk keeps its create type in its data base, where a writable open moves it from. */
  void RefillDisks(const Kind &kind, bool untidy = false) {
    std::string real = "/proc/self/fd/" + std::to_string(subFd_);
    for (const auto &entry : std::filesystem::directory_iterator(real)) {
      std::filesystem::remove_all(entry.path());
    }
    for (const auto &entry : std::filesystem::directory_iterator(root_)) {
      std::string name = entry.path().filename();
      if (name.rfind("treedisk", 0) == 0) {
        std::filesystem::remove_all(entry.path());
      }
    }
    for (const char *stem : {"tdisk", "treedisk"}) {
      std::string target = std::string(stem) == "tdisk" ? real : root_;
      for (std::string name :
           {std::string(stem) + ".plax", std::string(stem) + kind.extentSuffix}) {
        std::filesystem::copy_file(templates_ + "/" + name, target + "/" + name);
      }
    }
    if (untidy) {
      std::string text = FileBytes(real + "/tdisk.plax");
      size_t line = text.find("\ncreateType=");
      ASSERT_NE(line, std::string::npos);
      size_t end = text.find('\n', line + 1);
      std::string createType = text.substr(line + 12, end - line - 12);
      text.erase(line, end - line);
      std::ofstream(real + "/tdisk.plax", std::ios::binary | std::ios::trunc)
          << text << "ddb.createType = " << createType << "\n";
    }
  }
  /* Outside holds, for every name the directory's disks can have, what variant makes. */
  void MakeOutside(const Kind &kind, const OutsideHolds &variant) {
    for (const auto &entry : std::filesystem::directory_iterator(outsideDir_)) {
      std::string name = entry.path().filename();
      if (name != "secret.bin" && name != "file.bin" && name != "disk.plax" &&
          name != "disk-flat.plax") {
        std::filesystem::remove_all(entry.path());
      }
    }
    for (const char *stem : kStems) {
      for (std::string name :
           {std::string(stem) + ".plax", std::string(stem) + kind.extentSuffix}) {
        variant.make(outsideDir_ + "/" + name);
      }
    }
  }

  bool OpenDisk(const std::string &path, uint32_t flags) {
    NfcFssrvrOpenAccess access = {flags, 0};
    return NfcFssrvrClientOpen(client_, path.c_str(), NFC_FSSRVR_OPEN_KIND_DISK, &access, nullptr,
                               nullptr) == NFC_SUCCESS;
  }
  bool WriteSector() {
    std::vector<uint8_t> sector(512, 0x5A);
    uint64_t subCode = 0;
    return NfcFssrvr_IO(client_, true, 0, 512, sector.data(), &subCode) == NFC_SUCCESS;
  }
  bool CloseDisk() {
    uint64_t subCode = 0;
    return NfcFssrvr_Close(client_, &subCode) == NFC_SUCCESS;
  }

  std::vector<LifeRoad> LifeRoads() {
    using Between = std::function<void()>;
    auto seam = [](const Between &between) {
      between();
      return true;
    };
    std::vector<LifeRoad> roads;
    roads.push_back({"first write", [=, this](const std::string &dir, const Between &between) {
                       return OpenDisk(dir + "/tdisk.plax", 0) && seam(between) && WriteSector() &&
                              CloseDisk();
                     }});
    roads.push_back({"data-base set", [=, this](const std::string &dir, const Between &between) {
                       uint64_t subCode = 0;
                       return OpenDisk(dir + "/tdisk.plax", 0) && seam(between) &&
                              NfcFssrvr_DDBSet(client_, "peer.chosen", "the peer's text",
                                               &subCode) == NFC_SUCCESS &&
                              CloseDisk();
                     }});
    roads.push_back({"locked write", [=, this](const std::string &dir, const Between &between) {
                       return OpenDisk(dir + "/tdisk.plax", OPEN_LOCK) && seam(between) &&
                              WriteSector() && CloseDisk();
                     }});
    roads.push_back({"close",
                     [=, this](const std::string &dir, const Between &between) {
                       return OpenDisk(dir + "/tdisk.plax", OPEN_LOCK) && seam(between) &&
                              CloseDisk();
                     },
                     false, true});
    roads.push_back(
        {"rename within",
         [this](const std::string &dir, const Between &) {
           return FileOpDone(NFC_FILE_RENAME, {dir + "/tdisk.plax", dir + "/renamed.plax"});
         },
         true});
    roads.push_back(
        {"rename into",
         [this](const std::string &dir, const Between &) {
           return FileOpDone(NFC_FILE_RENAME, {root_ + "/treedisk.plax", dir + "/moved.plax"});
         },
         true});
    // The server copies a disk's descriptor as a plain file: this road meets the plain-file copy
    // with the disk's names waiting outside.
    roads.push_back(
        {"copy into",
         [this](const std::string &dir, const Between &) {
           return FileOpDone(NFC_FILE_COPY, {root_ + "/treedisk.plax", dir + "/copied.plax"});
         },
         true});
    return roads;
  }
  /* The directory swapped for a link out of the tree, and back. */
  void SwapOut() {
    std::filesystem::rename(sub_, root_ + "/old");
    std::filesystem::create_symlink(outsideDir_, sub_);
  }
  void SwapBack() {
    if (std::filesystem::is_symlink(sub_)) {
      std::filesystem::remove(sub_);
      std::filesystem::rename(root_ + "/old", sub_);
    }
  }
  static std::vector<Kind> Kinds() {
    return {{"flat", DIVUVOV_CREATETYPE_MONOLITHIC_FLAT, "-flat.plax"},
            {"sparse", DIVUVOV_CREATETYPE_TWOGB_SPARSE, "-s001.plax"}};
  }
  std::vector<OutsideHolds> OutsideVariants() {
    std::string secret = secret_;
    return {
        {"the same names", [](const std::string &path) { WritePatternFile(path, 700); }},
        {"the names with ~", [](const std::string &path) { WritePatternFile(path + "~", 700); }},
        {"links of the names",
         [secret](const std::string &path) { std::filesystem::create_symlink(secret, path); }},
        {"nothing", [](const std::string &) {}},
    };
  }

  void ExpectSwapsLeadNowhere(bool atOpens);

  std::string templates_;
};

/* Holds each open of a file in a directory until it is answered, so that a swap can be placed
 * right after the nth open has found its file and before the opener goes on. */
class OpenGate {
 public:
  /* Empty when the kernel cannot hold opens for this process. */
  static std::string Unavailable() {
    int fd = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return std::string("no open permission events (fanotify): ") + strerror(errno);
    }
    close(fd);
    return "";
  }
  /* From now on the nth open of a file in directory calls atOpen before it goes on. */
  OpenGate(const std::string &directory, int nth, std::function<void()> atOpen) {
    fd_ = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(fanotify_mark(fd_, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD,
                            directory.c_str()),
              0);
    answering_ = std::thread([this, nth, atOpen] {
      pollfd ready = {fd_, POLLIN, 0};
      // Every held open is answered until the gate closes; the wait is only for the next one.
      while (!closing_) {
        if (poll(&ready, 1, 5) <= 0) {
          continue;
        }
        alignas(fanotify_event_metadata) char buffer[4096];
        ssize_t length = read(fd_, buffer, sizeof buffer);
        auto *event = reinterpret_cast<fanotify_event_metadata *>(buffer);
        for (; FAN_EVENT_OK(event, length); event = FAN_EVENT_NEXT(event, length)) {
          if ((event->mask & FAN_OPEN_PERM) != 0 && ++seen_ == nth) {
            atOpen();
          }
          fanotify_response response = {event->fd, FAN_ALLOW};
          EXPECT_EQ(write(fd_, &response, sizeof response), static_cast<ssize_t>(sizeof response));
          if (event->fd >= 0) {
            close(event->fd);
          }
        }
      }
    });
  }
  ~OpenGate() {
    closing_ = true;
    answering_.join();
    close(fd_);
  }
  OpenGate(const OpenGate &) = delete;
  OpenGate &operator=(const OpenGate &) = delete;
  int Seen() const { return seen_; }

 private:
  int fd_ = -1;
  std::atomic<int> seen_{0};
  std::atomic<bool> closing_{false};
  std::thread answering_;
};

/* Each road of the disk's life, each kind, whatever outside holds: swapped after the open,
 * before the request that works on the disk; a road of one request is swapped instead after
 * each check of a name in the directory in turn (atOpens false), or right after each open of a
 * file in it (atOpens: the open held until the swap is made), until none is left. */
inline void NfcServerDiskLifeTest::ExpectSwapsLeadNowhere(bool atOpens) {
  objLib_BeforeJudgedOpenHook = BeforeDiskOpen;
  for (const Kind &kind : Kinds()) {
    SCOPED_TRACE(kind.name);
    MakeTemplates(kind);
    for (const LifeRoad &road : LifeRoads()) {
      SCOPED_TRACE(road.name);
      if (atOpens && !road.oneRequest) {
        continue;
      }
      for (const OutsideHolds &outside : OutsideVariants()) {
        SCOPED_TRACE(outside.name);
        for (int seam = 1; seam < 100; seam++) {
          SCOPED_TRACE(seam);
          MakeOutside(kind, outside);
          std::map<std::string, std::string> before = Outside();
          std::atomic<bool> swapped{false};
          auto swapOnce = [&] {
            if (!swapped.exchange(true)) {
              SwapOut();
            }
          };
          int checks = 0;
          if (road.oneRequest && !atOpens) {
            beforeDiskOpen = [&](const char *path) {
              if (strstr(path, "/sub/") != nullptr && ++checks == seam) {
                swapOnce();
              }
            };
          }
          RefillDisks(kind, road.untidy);
          Restart();
          DirectoryWatch watch(outsideDir_);
          std::unique_ptr<OpenGate> gate;
          if (atOpens) {
            gate = std::make_unique<OpenGate>(sub_, seam, swapOnce);
          }
          road.works(sub_, swapOnce);
          Restart();
          int opens = gate != nullptr ? gate->Seen() : 0;
          gate.reset();
          beforeDiskOpen = nullptr;
          EXPECT_EQ(watch.Events(), 0);
          EXPECT_EQ(Outside(), before);
          SwapBack();
          // The swap is made exactly when its seam is reached: past the last, the road is done.
          if (atOpens) {
            EXPECT_EQ(swapped.load(), opens >= seam);
          }
          if (!road.oneRequest || !swapped) {
            EXPECT_TRUE(swapped || seam > 1);
            break;
          }
        }
      }
    }
  }
  objLib_BeforeJudgedOpenHook = nullptr;
}
}  // namespace
