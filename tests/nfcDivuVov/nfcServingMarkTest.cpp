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
#include <utility>
#include <vector>

#include "diskLibTestSupport.h"
#include "fileIO.h"
#include "flatImage.h"
#include "log.h"
#include "nfcFile.h"
#include "nfcFssrvr.h"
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
         // A local session's: a server's marks its thread itself (see below).
         uint32_t role = std::exchange(client_->role, NFC_ROLE_LOCAL);
         bool refused =
             NfcUndoNameReservation(client_, empty.c_str(), 0, NFC_FILE_RAW) == NFC_NO_PERMISSION;
         client_->role = role;
         return refused;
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

/* Whether the thread was seen marked by whatever the entry under test called back: -1 until it
 * called back. */
int seen = -1;

void NoteMark() {
  seen = Serving() ? 1 : 0;
}

bool NoteMarkOnProgress(void *) {
  NoteMark();
  return true;
}

/* A file backend that notes the mark as it is read, written, closed or asked for its disk. */
ssize_t FakeRead(void *, void *, size_t) {
  NoteMark();
  return 0;
}
ssize_t FakeWrite(void *, const void *, size_t length, NfcFileProgressFunc, void *) {
  NoteMark();
  return static_cast<ssize_t>(length);
}
NfcErrorCode FakeClose(void *) {
  NoteMark();
  return NFC_SUCCESS;
}
void *FakeDiskHandle(void *) {
  NoteMark();
  return nullptr;
}
const char *FakeErrorText(void *, uint64_t *subCode) {
  *subCode = 0;
  return "fake";
}
uint32_t FakeProgress(void *) {
  return 0;
}
const NfcFileOps fakeOps = {nullptr, FakeClose, FakeRead,       FakeWrite,     nullptr,
                            nullptr, nullptr,   FakeProgress,   FakeErrorText, nullptr,
                            nullptr, nullptr,   FakeDiskHandle, nullptr,       nullptr};

/* A handle of the fake backend, as the session's own (freed by whoever ends it). */
NfcFileHandle *FakeFile(NfcSession *session) {
  NfcFileHandle *file = static_cast<NfcFileHandle *>(calloc(1, sizeof(NfcFileHandle)));
  static int backend;
  file->backend = &backend;
  file->session = session;
  file->ops = &fakeOps;
  file->type = NFC_FILE_RAW;
  return file;
}

/* Lets a fake handle go without calling its backend. */
void DropFake(NfcFileHandle *file) {
  if (file != nullptr) {
    NfcFile_DestroyHandle(file);
    free(file);
  }
}

/* Every public entry that serves a peer marks its thread for as long as it runs, whoever calls
 * it, and puts the mark back as it was: each is called on a thread of its own, unmarked, and
 * notes the mark from what it calls back (a progress callback, the file backend, the peer's
 * permission check, a by-name step refused). */
TEST_F(NfcServingMarkTest, ThePublicEntriesThatServeAPeerMarkTheirThread) {
  Nfc_SetPermissionCallback(
      server_,
      [](void *data, const char *path, uint32_t access) {
        NoteMark();
        return AllowUnder(data, path, access);
      },
      &root_);
  std::string disk = root_ + "/disk.plax";
  ASSERT_FALSE(MakeFlatDisk(disk, 8, 3).empty());
  struct Entry {
    const char *name;
    std::function<void()> call;
  };
  const std::vector<Entry> entries = {
      {"NfcServerProcessClientMsg",
       [this] {
         server_->progress = NoteMarkOnProgress;
         server_->lastProgressUs = 0;
         NfcMessage ping;
         NfcInitMessage(&ping, NFC_PING);
         Send(ping);
         bool quit = false;
         NfcServerProcessClientMsg(server_, &quit, nullptr, nullptr);
         EXPECT_FALSE(quit);
         server_->progress = nullptr;
       }},
      {"NfcServer_HandleWrite",
       [this] {
         server_->progress = NoteMarkOnProgress;
         server_->lastProgressUs = 0;
         NfcServer_HandleWrite(server_, nullptr, nullptr);
         server_->progress = nullptr;
       }},
      {"NfcContinueSend",
       [this] {
         server_->currentFile = FakeFile(server_);
         NfcForceState(&server_->state, NFC_STREAM_SEND_READY);
         NfcContinueSend(server_, nullptr, nullptr);
         NfcForceState(&server_->state, NFC_IDLE);
       }},
      {"NfcPutGet_CleanupConnection",
       [this] {
         server_->currentFile = FakeFile(server_);
         NfcPutGet_CleanupConnection(server_);
       }},
      {"NfcServer_SessionCleanup",
       [this] {
         server_->currentFile = FakeFile(server_);
         NfcServer_SessionCleanup(server_);
       }},
      {"NfcFile_ContinueSend",
       [this] {
         server_->currentFile = FakeFile(server_);
         bool finished = false;
         NfcFile_ContinueSend(server_, nullptr, nullptr, &finished);
         DropFake(std::exchange(server_->currentFile, nullptr));
       }},
      {"NfcFile_ContinueReceive",
       [this] {
         char block[16] = "some file data";
         ASSERT_EQ(NfcFile_SendMessage(client_, block, sizeof block), NFC_SUCCESS);
         NfcMessage data;
         ASSERT_EQ(NfcGetMessage(server_, &data), NFC_SUCCESS);
         server_->currentFile = FakeFile(server_);
         bool finished = true;
         NfcFile_ContinueReceive(server_, nullptr, nullptr, &finished);
         DropFake(std::exchange(server_->currentFile, nullptr));
       }},
      {"NfcUndoNameReservation",
       [this] {
         // With no judge in scope its removal is refused on a marked thread, and done otherwise.
         std::string reserved = root_ + "/reserved.bin";
         WritePatternFile(reserved, 0);
         NfcErrorCode code = NfcUndoNameReservation(server_, reserved.c_str(), 0, NFC_FILE_RAW);
         seen = code == NFC_NO_PERMISSION && std::filesystem::exists(reserved) ? 1 : 0;
         std::filesystem::remove(reserved);
       }},
      {"NfcFssrvrOpen",
       [this, disk] {
         NfcFssrvrOpenAccess access = {0, 0};
         std::thread client([this, disk, &access] {
           NfcFssrvrClientOpen(client_, disk.c_str(), NFC_FSSRVR_OPEN_KIND_DISK, &access, nullptr,
                               nullptr);
         });
         NfcMessage open;
         EXPECT_EQ(NfcGetMessage(server_, &open), NFC_SUCCESS);
         NfcFssrvrOpen(server_, &open);
         client.join();
         NfcFssrvrCloseSession(server_);
       }},
      {"NfcFssrvrProcessMsg",
       [this] {
         server_->fssrvr.openHandle = FakeFile(server_);
         server_->fssrvr.openKind = NFC_FSSRVR_OPEN_KIND_DISK;
         NfcMessage enumerate;
         NfcInitMessage(&enumerate, NFC_FSSRVR_DDB_ENUM);
         bool end = false;
         NfcFssrvrProcessMsg(server_, &enumerate, &end);
         DropFake(std::exchange(server_->fssrvr.openHandle, nullptr));
       }},
      {"NfcFssrvrCloseSession",
       [this] {
         server_->fssrvr.openHandle = FakeFile(server_);
         NfcFssrvrCloseSession(server_);
       }},
  };
  for (const Entry &entry : entries) {
    SCOPED_TRACE(entry.name);
    seen = -1;
    bool after = true;
    std::thread caller([&] {
      entry.call();
      after = Serving();
    });
    caller.join();
    EXPECT_EQ(seen, 1);
    EXPECT_FALSE(after);  // put back as it was
  }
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
