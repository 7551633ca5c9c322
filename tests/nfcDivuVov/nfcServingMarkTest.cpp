/*
 * A thread that serves a peer with no judge in scope: the server's own by-name steps (a judged
 * name placed, a removal, a received file's temporary name, a name reservation undone, a disk
 * opened in place) are refused, while a local caller's go on; and the public entries that serve
 * a peer mark their thread for as long as they run, whoever calls them.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "diskLibTestSupport.h"
#include "fileIO.h"
#include "flatImage.h"
#include "log.h"
#include "nfcFile.h"
#include "nfcLibInt.h"
#include "nfcServerFixture.h"

namespace {

/* The thread's serving mark, read without changing it. */
bool Serving() {
  bool serving = FileIO_SetServingPeer(false);
  FileIO_SetServingPeer(serving);
  return serving;
}

class NfcServingMarkTest : public NfcServerFixture {
 protected:
  /* The names in the tree, sorted. */
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(root_)) {
      names.push_back(entry.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(NfcServingMarkTest, EveryByNameStepOfTheServerWithNoJudgeIsRefusedWhileServing) {
  std::string file = root_ + "/file.bin";
  std::string empty = root_ + "/empty.bin";
  std::string disk = root_ + "/disk.plax";
  ASSERT_FALSE(MakeFlatDisk(disk, 8, 3).empty());
  struct Step {
    const char *name;
    /* Done with no judge; true when the step was refused (nothing done). */
    std::function<bool()> refused;
  };
  const std::vector<Step> steps = {
      {"a name placed",
       [&] {
         NfcResolvedName placed;
         return NfcDiskJudge::Place(file.c_str(), true, &placed) == EACCES;
       }},
      {"an unlink", [&] { return NfcFileUnlinkJudged(file.c_str()) != 0 && errno == EACCES; }},
      {"a judged open",
       [&] {
         bool judged = false;
         int fd = NfcFileOpenJudgedAt((root_ + "/made.bin").c_str(), O_RDWR | O_CREAT, 0600, false,
                                      &judged);
         if (fd >= 0) {
           close(fd);
         }
         return judged && fd < 0 && errno == EACCES;
       }},
      {"a judged locked open",
       [&] {
         FileIODescriptor opened;
         FileIO_Init(&opened);
         bool judged = false;
         FileIOResult result = NfcFileOpenJudgedLocked(
             &opened, file.c_str(), FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE, FILEIO_OPEN,
             &judged);
         if (FileIO_IsSuccess(result)) {
           FileIO_Close(&opened);
         }
         return judged && result == FILEIO_NO_PERMISSION;
       }},
      {"a received file's temporary name",
       [&] {
         NfcFileOptions options = {};
         options.createFlags = NFC_FILE_CREATE_OVERWRITE;
         NfcFileDestination dest;
         NfcErrorCode code = NFC_SUCCESS;
         int fd = NfcFileDestinationOpen(&dest, file.c_str(), &options, &code);
         if (fd >= 0) {
           close(fd);
           NfcFileDestinationClose(&dest, false);
         }
         return fd < 0 && code == NFC_NO_PERMISSION;
       }},
      {"a name reservation undone",
       [&] {
         return NfcUndoNameReservation(server_, empty.c_str(), 0, NFC_FILE_RAW) ==
                NFC_NO_PERMISSION;
       }},
      {"a disk opened in place",
       [&] {
         NfcFileHandle handle = {};
         NfcErrorCode code = NfcFileOpenLocal(server_, disk.c_str(), 0, NFC_FILE_DISK, &handle);
         if (code == NFC_SUCCESS) {
           NfcFileCloseBackend(&handle);
         }
         NfcFile_DestroyHandle(&handle);
         return code == NFC_NO_PERMISSION;
       }},
  };
  for (const Step &step : steps) {
    SCOPED_TRACE(step.name);
    WritePatternFile(file, 100);
    WritePatternFile(empty, 0);
    std::vector<std::string> before = Names();
    bool refused = false;
    std::thread serving([&] {
      FileIO_SetServingPeer(true);
      refused = step.refused();
      FileIO_SetServingPeer(false);
    });
    serving.join();
    EXPECT_TRUE(refused);
    EXPECT_EQ(Names(), before);
    // A local caller (no mark) is served as given.
    EXPECT_FALSE(step.refused());
  }
}

/* Whether the progress callback ran on a marked thread. */
bool RecordMark(void *data) {
  *static_cast<int *>(data) = Serving() ? 1 : 0;
  return true;
}

TEST_F(NfcServingMarkTest, ThePublicEntriesThatServeAPeerMarkTheirThread) {
  Nfc_SetPermissionCallback(server_, AllowUnder, &root_);
  struct Entry {
    const char *name;
    std::function<void()> call;
  };
  const std::vector<Entry> entries = {
      {"NfcServerProcessClientMsg",
       [this] {
         NfcMessage ping;
         NfcInitMessage(&ping, NFC_PING);
         Send(ping);
         bool quit = false;
         NfcServerProcessClientMsg(server_, &quit, nullptr, nullptr);
         EXPECT_FALSE(quit);
       }},
      {"NfcServer_HandleWrite", [this] { NfcServer_HandleWrite(server_, nullptr, nullptr); }},
  };
  for (const Entry &entry : entries) {
    SCOPED_TRACE(entry.name);
    int seen = -1;
    // The entry calls the progress callback first when its interval has passed.
    server_->progress = RecordMark;
    server_->progressData = &seen;
    server_->lastProgressUs = 0;
    bool after = true;
    std::thread caller([&] {
      entry.call();
      after = Serving();
    });
    caller.join();
    EXPECT_EQ(seen, 1);
    EXPECT_FALSE(after);  // put back as it was
  }
  server_->progress = nullptr;
}

TEST_F(NfcServingMarkTest, TheProgramsLogIsRotatedUnderAJudgeThatRefusesItAndNothingCounts) {
  // The program's own log lies outside the peer's tree, which the peer's judge refuses; a request
  // that fills it still has it rotated, and the refusal is never the peer's.
  std::string logDirectory = root_ + "-log";
  std::filesystem::create_directory(logDirectory);
  std::string logPath = logDirectory + "/run.log";
  Log_Exit();
  LogParameters params;
  Log_InitParams(&params);
  params.fileName = logPath.c_str();
  params.keepHistory = true;
  params.keepOld = 2;
  params.rotateSize = 1000;
  params.throttleBytesPerSec = -1;
  ASSERT_TRUE(Log_InitWithParams(&params));
  Nfc_SetPermissionCallback(server_, AllowUnder, &root_);
  std::string filler(80, 'x');
  bool refused = true;
  std::thread serving([&] {
    NfcServingPeer peer;
    NfcDiskJudge judge(server_, NFC_ACCESS_READ, NFC_ACCESS_WRITE);
    for (int line = 0; line < 30; line++) {
      Log("line %02d %s\n", line, filler.c_str());
    }
    refused = judge.Refused();
  });
  serving.join();
  bool rotated = std::filesystem::exists(logDirectory + "/run-0.log");
  uintmax_t size = std::filesystem::file_size(logPath);
  Log_RemoveFile(true);
  Log_Exit();
  std::filesystem::remove_all(logDirectory);
  EXPECT_TRUE(rotated);
  EXPECT_LT(size, 2000u);
  EXPECT_FALSE(refused);
}

}  // namespace
