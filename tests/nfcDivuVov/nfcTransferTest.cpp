/*
 * The client transfers against our own NFC server over loopback: files, text files and disks put
 * and got whole, a relay from one server to another, a put over an existing disk (whole or not at
 * all), the server's refusals as the client's errors, files information over the peer and on this
 * host, rate control, and the replies of a misbehaving peer (played by the test).
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "digestLib.h"
#include "diskCreateTestSupport.h"
#include "diskLibTestSupport.h"
#include "flatImage.h"
#include "logCollector.h"
#include "nfcDiskTestSupport.h"
#include "nfcFile.h"
#include "nfcLibInt.h"
#include "nfcServerFixture.h"

namespace {

// Counted in 512-byte sectors, so the disks are 1 MiB. The same number goes to the disk maker and
// to NfcDiskContent, so a comparison covers the disk from its first sector to its last.
constexpr size_t kSectors = 2048;

/* A second server loop on its own session pair, serving the same tree. */
struct SecondServer {
  NfcSession *client = nullptr;
  NfcSession *server = nullptr;
  std::thread thread;

  // The permission callback reads *root through a bare pointer each time it is asked, so the
  // string must outlive the server thread. The thread starts last, when both sessions are fully
  // set up.
  void Start(std::string *root) {
    MakeNfcSessionPair(&client, &server);
    Nfc_SetRole(client, false);
    Nfc_SetConnected(client, true);
    Nfc_SetPermissionCallback(
        server,
        [](void *data, const char *path, uint32_t) {
          const std::string *allowed = static_cast<const std::string *>(data);
          return strncmp(path, allowed->c_str(), allowed->size()) == 0;
        },
        root);
    thread = std::thread([this] { NfcServerLoop(server, nullptr, nullptr); });
  }
  // The order matters: freeing the client ends the connection, which lets the server loop return;
  // only then can the join finish, and only after the join is the server session no longer in use
  // by the loop.
  ~SecondServer() {
    Nfc_FreeSession(client);
    if (thread.joinable()) {
      thread.join();
    }
    Nfc_FreeSession(server);
  }
};

class NfcTransferTest : public NfcServerFixture {
 protected:
  void SetUp() override {
    NfcServerFixture::SetUp();
    MakeClient();
  }
  // The connected flag is set by hand because the pair is joined from the start. Without it the
  // transfers stop at once with NFC_NOT_CONNECTED, as EveryTransferNeedsAConnectedSession shows.
  void MakeClient() {
    Nfc_SetRole(client_, false);
    Nfc_SetConnected(client_, true);
  }
  /* A fresh session pair, the old one's server (if any) gone. */
  void FreshPair() {
    NewPair();
    MakeClient();
  }
  /* A fresh session pair and server loop (the server ends a session after some refusals), whose
   * end of the connection closes when its loop ends, as a server's owner does. */
  void Restart() {
    // This comes first because it replaces server_: a callback set before it would belong to the
    // old session.
    FreshPair();
    Nfc_SetPermissionCallback(server_, AllowUnder, &root_);
    // The thread reads server_ through this, so the pair must not be replaced while the thread
    // still runs. Closing the server's end after the loop means a client still waiting for a reply
    // sees the connection end instead of waiting on.
    serverThread_ = std::thread([this] {
      serverResult_ = NfcServerLoop(server_, nullptr, nullptr);
      NfcNetClose(server_);
    });
  }
  /* The test plays the server: play runs on the server's end of the pair. */
  void PlayServer(std::function<void(NfcSession *)> play) {
    // play is copied into the thread, so a temporary lambda may be passed. Whatever that lambda
    // holds by reference must still live until serverThread_ is joined.
    serverThread_ = std::thread([this, play] { play(server_); });
  }
};

// Returning true lets the transfer go on; StopAtHalf below uses false to stop one.
bool CountProgress(void *data, uint32_t percent) {
  static_cast<std::vector<uint32_t> *>(data)->push_back(percent);
  return true;
}

// Each case is a round trip: the source is put as "remote", then that copy is got as "back".
// Client and server share this process and directory, so both copies can be compared with the
// source directly.
TEST_F(NfcTransferTest, FilesTextFilesAndDisksArePutAndGotWhole) {
  StartServer();
  std::string raw = dir_ / "source.bin";
  WritePatternFile(raw, 700000);
  std::string text = dir_ / "source.txt";
  {
    std::ofstream out(text, std::ios::binary);
    // The lines differ in length as the number grows: 10 of 19 bytes, 90 of 20 and 200 of 21, 6190
    // bytes in all.
    for (int i = 0; i < 300; i++) {
      out << "line " << i << " of the text\n";
    }
  }
  std::string disk = dir_ / "source.plax";
  ASSERT_FALSE(MakeFlatDisk(disk, kSectors, 21).empty());
  struct Case {
    const char *what;
    uint32_t kind;
    std::string source;
    uint32_t putFlags;
  };
  const Case cases[] = {
      {"binary", NFC_FILE_RAW, raw, 0},
      {"text", NFC_FILE_TEXT, text, 0},
      {"disk", NFC_FILE_DISK, disk, NFC_DISK_CREATE_MONOLITHIC},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Keeping the extension gives each case its own names, such as remote.bin, remote.txt and
    // remote.plax, so no put meets a file left by an earlier case.
    std::string extension = std::filesystem::path(c.source).extension();
    std::string remote = dir_ / ("remote" + extension);
    std::string back = dir_ / ("back" + extension);
    std::vector<uint32_t> percents;
    ASSERT_EQ(Nfc_PutFile(client_, c.source.c_str(), remote.c_str(), c.kind, c.putFlags,
                          CountProgress, &percents),
              NFC_SUCCESS);
    EXPECT_EQ(percents.back(), 100u);
    ASSERT_EQ(Nfc_GetFile(client_, remote.c_str(), back.c_str(), c.kind, c.putFlags, nullptr,
                          nullptr, nullptr, nullptr),
              NFC_SUCCESS);
    // Disks are compared by the sectors they hold, not by the bytes of their files, since a disk
    // made at the destination need not have the same file around the same data.
    if (c.kind == NFC_FILE_DISK) {
      std::vector<uint8_t> expected = NfcDiskContent(c.source, kSectors);
      EXPECT_TRUE(NfcDiskContent(remote, kSectors) == expected);
      EXPECT_TRUE(NfcDiskContent(back, kSectors) == expected);
    } else {
      EXPECT_TRUE(FileBytes(remote) == FileBytes(c.source));
      EXPECT_TRUE(FileBytes(back) == FileBytes(c.source));
    }
  }
}

// client_ reads from the first server and second.client writes to the second, with the data
// passing through the calling thread's two sessions. Both servers serve the same tree, so the copy
// can be read back here.
TEST_F(NfcTransferTest, AFileIsRelayedFromOneServerToAnother) {
  StartServer();
  SecondServer second;
  second.Start(&root_);
  std::string raw = dir_ / "relay.bin";
  WritePatternFile(raw, 900000);
  std::string disk = dir_ / "relay.plax";
  ASSERT_FALSE(MakeFlatDisk(disk, kSectors, 33).empty());
  std::vector<uint32_t> percents;
  // Only the progress function and its data are given; the first two callbacks stay null. The disk
  // relay below passes no callbacks at all.
  NfcFileCallbacks callbacks = {nullptr, nullptr, CountProgress, &percents};
  std::string rawCopy = dir_ / "relayed.bin";
  ASSERT_EQ(Nfc_GetPutFile(client_, raw.c_str(), second.client, rawCopy.c_str(), NFC_FILE_RAW, 0,
                           &callbacks),
            NFC_SUCCESS);
  EXPECT_TRUE(FileBytes(rawCopy) == FileBytes(raw));
  EXPECT_EQ(percents.back(), 100u);
  std::string diskCopy = dir_ / "relayed.plax";
  ASSERT_EQ(Nfc_GetPutFile(client_, disk.c_str(), second.client, diskCopy.c_str(), NFC_FILE_DISK,
                           NFC_DISK_CREATE_MONOLITHIC, nullptr),
            NFC_SUCCESS);
  EXPECT_TRUE(NfcDiskContent(diskCopy, kSectors) == NfcDiskContent(disk, kSectors));
}

TEST_F(NfcTransferTest, APutWithOverwriteReplacesAnExistingDisk) {
  StartServer();
  std::string dest = dir_ / "dest.plax";
  // The old disk has 1024 sectors and the new one 2048, so comparing kSectors sectors at the end
  // shows that the capacity was replaced along with the data.
  ASSERT_FALSE(MakeFlatDisk(dest, 1024, 5).empty());
  std::string source = dir_ / "source.plax";
  ASSERT_FALSE(MakeFlatDisk(source, kSectors, 6).empty());
  ASSERT_EQ(
      Nfc_PutFileWithPassword(client_, source.c_str(), 0, dest.c_str(), NFC_FILE_DISK,
                              NFC_FLAG_OVERWRITE | NFC_DISK_CREATE_MONOLITHIC, nullptr, nullptr),
      NFC_SUCCESS);
  EXPECT_TRUE(NfcDiskContent(dest, kSectors) == NfcDiskContent(source, kSectors));
}

// 49 percent still goes on; the first report of 50 or more stops the transfer.
bool StopAtHalf(void *, uint32_t percent) {
  return percent < 50;
}

TEST_F(NfcTransferTest, APutThatFailsPartWayKeepsTheOldDisk) {
  // By default, writing past RLIMIT_FSIZE raises SIGXFSZ and kills the whole test process. With
  // the signal ignored the write fails with an error instead, which the server can report.
  signal(SIGXFSZ, SIG_IGN);
  std::string dest = dir_ / "dest.plax";
  ASSERT_FALSE(MakeFlatDisk(dest, 1024, 5).empty());
  std::vector<uint8_t> before = NfcDiskContent(dest, 1024);
  std::string source = dir_ / "source.plax";
  // 8 * 2048 sectors are 8 MiB, so the 2 MiB limit of the last case is met about a quarter of the
  // way in, after real data has been written.
  ASSERT_FALSE(MakeFlatDisk(source, 8 * kSectors, 6).empty());
  // Taken once both disks exist, so a temporary or half-written file left behind by a failed put
  // shows up as an extra name.
  std::vector<std::string> names = TestDirectoryNames(dir_.path());
  struct Case {
    const char *what;
    uint32_t flags;
    NfcFileProgressFunc progress;
    rlim_t fileSizeLimit; /* 0: none */
  };
  const Case cases[] = {
      {"no overwrite flag", NFC_DISK_CREATE_MONOLITHIC, nullptr, 0},
      {"the sender stops halfway", NFC_FLAG_OVERWRITE | NFC_DISK_CREATE_MONOLITHIC, StopAtHalf, 0},
      {"the server cannot write past 2 MiB", NFC_FLAG_OVERWRITE | NFC_DISK_CREATE_MONOLITHIC,
       nullptr, 2 << 20},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case frees its client at the end, so each needs a new pair and loop.
    Restart();
    struct rlimit saved;
    getrlimit(RLIMIT_FSIZE, &saved);
    if (c.fileSizeLimit != 0) {
      // Only the soft limit is lowered. The hard limit stays as it was, so the saved value can be
      // restored without privileges. The limit holds for the whole process, and so for the server
      // thread.
      struct rlimit limited = {c.fileSizeLimit, saved.rlim_max};
      ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    }
    NfcErrorCode code = Nfc_PutFileWithPassword(client_, source.c_str(), 0, dest.c_str(),
                                                NFC_FILE_DISK, c.flags, c.progress, nullptr);
    // The server is done with the session once the client is gone.
    Nfc_FreeSession(client_);
    // The session is gone, so the fixture's pointer must not keep naming it.
    client_ = nullptr;
    // The join comes before the limit is lifted, so all of the server's writing and cleaning up
    // happens under the limit, and before the checks, so the disk and directory are read when
    // nothing changes them any more.
    serverThread_.join();
    setrlimit(RLIMIT_FSIZE, &saved);
    // The three cases fail for different reasons, so only failure is required here; the test's
    // point is the unchanged disk and directory.
    EXPECT_NE(code, NFC_SUCCESS);
    EXPECT_TRUE(NfcDiskContent(dest, 1024) == before);
    EXPECT_EQ(TestDirectoryNames(dir_.path()), names);
  }
}

TEST_F(NfcTransferTest, AGetTheServerRefusesGivesItsCodeAndText) {
  StartServer();
  struct Case {
    const char *what;
    std::string path;
    NfcErrorCode code;
  };
  const Case cases[] = {
      {"missing file", dir_ / "missing.bin", NFC_FILE_MISSING},
      {"outside the served tree", "/etc/hostname", NFC_NO_PERMISSION},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Restart();
    std::string local = dir_ / "local.bin";
    EXPECT_EQ(Nfc_GetFile(client_, c.path.c_str(), local.c_str(), NFC_FILE_RAW, 0, nullptr, nullptr,
                          nullptr, nullptr),
              c.code);
    EXPECT_EQ(Nfc_GetLastErrorCode(client_), c.code);
    // The refusal arrives before the client has created its destination, or the client removes it
    // again; either way nothing is left at the local path.
    EXPECT_FALSE(std::filesystem::exists(local));
  }
}

TEST_F(NfcTransferTest, TheServersErrorTextBecomesTheContextOfTheLastError) {
  PlayServer([](NfcSession *server) {
    NfcMessage request;
    char path[256];
    NfcGetMessage(server, &request);
    // The number at 8 in the request is the length of the path that follows it. The path has to be
    // taken off the connection as well, though its text is not used; the buffer is ample for the
    // "/x" asked for below.
    NfcNet_Recv(server, path, NfcMessageGetU32(&request, 8));
    NfcSendGeneratedErrorMessage(server, NFC_ERROR_FAMILY_NFC, NFC_FILE_LOCKED,
                                 "the file is locked by another host");
  });
  // Made before the client's call, because it has to be in place when the error is logged.
  LogCollector log;
  std::string local = dir_ / "local.bin";
  EXPECT_EQ(Nfc_GetFile(client_, "/x", local.c_str(), NFC_FILE_RAW, 0, nullptr, nullptr, nullptr,
                        nullptr),
            NFC_FILE_LOCKED);
  serverThread_.join();
  EXPECT_EQ(Nfc_GetLastErrorCode(client_), NFC_FILE_LOCKED);
  EXPECT_TRUE(log.Has("NFC_FILE_LOCKED: the file is locked by another host"));
}

/* The test's server answers a get with PUT_FILE, the grain text, and an empty file. */
void AnswerGetWithGrain(NfcSession *server, const std::string &grain) {
  NfcMessage request;
  char path[256];
  if (NfcGetMessage(server, &request) != NFC_SUCCESS ||
      NfcNet_Recv(server, path, NfcMessageGetU32(&request, 8)) != NFC_SUCCESS) {
    // Nothing is reported from here: a failed exchange shows in the code the client's own call
    // returns.
    return;
  }
  NfcPutFilePayload put = {};
  put.kind = NFC_FILE_RAW;
  put.flags = NFC_FLAG_GRAIN_SIZE;
  NfcMessage reply;
  NfcEncodePutFile(&reply, &put);
  // The field is sent at its full size whatever the text. "128" goes out as three digits followed
  // by zeros, and the empty text as zeros alone; a text that fills the field has no terminating
  // null.
  char text[NFC_GRAIN_SIZE_TEXT] = {};
  memcpy(text, grain.data(), std::min(grain.size(), sizeof text));
  // The client may give up as soon as it has read a bad grain text, so each step is sent only if
  // the one before it went through.
  if (NfcSendMessage(server, &reply) == NFC_SUCCESS &&
      NfcNet_Send(server, text, sizeof text) == NFC_SUCCESS) {
    NfcFile_SendMessage(server, nullptr, 0);
  }
}

TEST_F(NfcTransferTest, TheGrainTextMustBeAWholeNumberInRange) {
  struct Case {
    std::string text;
    NfcErrorCode code;
  };
  // 0 is accepted, while 4 and 4096 are numbers outside the range. A trailing letter, a leading
  // blank and an empty text are not taken as numbers, and 32 ones make a number far too large for
  // 64 bits.
  const Case cases[] = {
      {"128", NFC_SUCCESS},           {"0", NFC_SUCCESS},
      {"12x", NFC_INVALID_ARGUMENT},  {"", NFC_INVALID_ARGUMENT},
      {" 64", NFC_INVALID_ARGUMENT},  {"4", NFC_INVALID_ARGUMENT},
      {"4096", NFC_INVALID_ARGUMENT}, {std::string(32, '1'), NFC_INVALID_ARGUMENT},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    FreshPair();
    // The text is copied into the lambda, so the server thread has its own and does not depend on
    // the loop variable.
    PlayServer([grain = c.text](NfcSession *server) { AnswerGetWithGrain(server, grain); });
    std::string local = dir_ / "grain.bin";
    // The accepted cases leave grain.bin behind, which would make the existence check wrong for a
    // refused case after them.
    std::filesystem::remove(local);
    EXPECT_EQ(Nfc_GetFile(client_, "/x", local.c_str(), NFC_FILE_RAW, NFC_FLAG_GRAIN_SIZE, nullptr,
                          nullptr, nullptr, nullptr),
              c.code);
    EXPECT_EQ(std::filesystem::exists(local), c.code == NFC_SUCCESS);
  }
}

TEST_F(NfcTransferTest, AnErrorReportWithAnOverlongTextIsRefused) {
  struct Case {
    uint32_t textLength;
    NfcErrorCode code;
  };
  // 1024 is the longest text accepted, and the peer's own code then comes through. One byte more
  // and the client reports NFC_INVALID_ARGUMENT in place of that code.
  const Case cases[] = {
      {1024, NFC_FILE_LOCKED},
      {1025, NFC_INVALID_ARGUMENT},
      {1u << 30, NFC_INVALID_ARGUMENT},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.textLength);
    FreshPair();
    PlayServer([length = c.textLength](NfcSession *server) {
      NfcMessage request;
      char path[256];
      NfcGetMessage(server, &request);
      NfcNet_Recv(server, path, NfcMessageGetU32(&request, 8));
      NfcErrorPayload error = {NFC_ERROR_FAMILY_NFC, NFC_FILE_LOCKED, length};
      NfcMessage reply;
      NfcEncodeError(&reply, &error);
      NfcSendMessage(server, &reply);
      // At most 2000 bytes are really sent. For the announced length of 1 << 30 the client
      // therefore has to refuse on the number alone; waiting for the whole text would never be
      // satisfied.
      std::string text(std::min<uint32_t>(length, 2000), 'e');
      // The terminating null counts in the length: 1024 means 1023 letters and the null.
      text.back() = '\0';
      NfcNet_Send(server, text.data(), text.size());
    });
    std::string local = dir_ / "local.bin";
    EXPECT_EQ(Nfc_GetFile(client_, "/x", local.c_str(), NFC_FILE_RAW, 0, nullptr, nullptr, nullptr,
                          nullptr),
              c.code);
  }
}

TEST_F(NfcTransferTest, FilesInformationOverThePeerAndOnThisHost) {
  StartServer();
  std::string raw = dir_ / "info.bin";
  WritePatternFile(raw, 4321);
  std::string disk = dir_ / "info.plax";
  ASSERT_FALSE(MakeFlatDisk(disk, kSectors, 3, "ddb.virtualHWVersion = \"14\"\n").empty());
  std::string missing = dir_ / "missing.bin";
  std::string newFile = dir_ / "new.bin";

  NfcSession *local = nullptr;
  ASSERT_EQ(Nfc_AllocateSession(&local), NFC_SUCCESS);
  // This role makes the calls work on the files of this host, so no connection is needed and the
  // same expectations can be run against both sessions.
  local->role = NFC_ROLE_LOCAL;
  for (NfcSession *session : {client_, local}) {
    SCOPED_TRACE(session == local ? "on this host" : "over the peer");
    // The elements start zeroed, so the paths and sizes that are not set below are null and 0.
    std::vector<NfcFilesInfo> get(3);
    get[0].type = NFC_FILE_RAW;
    get[0].sourcePath = raw.data();
    get[1].type = NFC_FILE_DISK;
    get[1].sourcePath = disk.data();
    get[2].type = NFC_FILE_RAW;
    get[2].sourcePath = missing.data();
    // The outcome is read from each record's status, since one bad file must not spoil the others:
    // the missing one gets 1 and its neighbours keep 0.
    Nfc_GetFilesInfo(session, 3, get.data());
    EXPECT_EQ(get[0].status, 0u);
    EXPECT_EQ(get[0].size, 4321u);
    EXPECT_EQ(get[1].status, 0u);
    // The capacity is in bytes, unlike the sector count given to MakeFlatDisk: 2048 * 512 =
    // 1048576.
    EXPECT_EQ(get[1].capacity, kSectors * 512);
    EXPECT_EQ(get[1].hwVersion, 14u);
    EXPECT_EQ(get[2].status, 1u);
    EXPECT_EQ(get[0].sourcePath, raw.data());  // the caller's paths stay

    std::vector<NfcFilesInfo> put(2);
    put[0].type = NFC_FILE_RAW;
    put[0].destPath = newFile.data();
    put[0].size = 1000;
    put[1].type = NFC_FILE_RAW;
    put[1].destPath = newFile.data();
    // About 9.2e18 bytes, more than the file system can have free. The record gets status 3 while
    // the call as a whole still succeeds, and the 1000-byte record before it is unaffected.
    put[1].size = UINT64_MAX / 2;
    EXPECT_EQ(Nfc_PutFilesInfo(session, 2, put.data()), NFC_SUCCESS);
    EXPECT_EQ(put[0].status, 0u);
    EXPECT_EQ(put[1].status, 3u);
  }
  Nfc_FreeSession(local);
}

TEST_F(NfcTransferTest, AFilesInformationReplyForAnotherRecordStopsTheExchange) {
  struct Case {
    const char *what;
    uint32_t kindDelta;
    uint32_t sourceDelta;
    uint32_t destDelta;
  };
  const Case cases[] = {
      {"another kind", 1, 0, 0},
      {"another source path length", 0, 1, 0},
      {"another destination path length", 0, 0, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    FreshPair();
    PlayServer([c](NfcSession *server) {
      NfcMessage request;
      NfcGetMessage(server, &request);
      uint8_t raw[NFC_FILE_INFO_SIZE];
      NfcNet_Recv(server, raw, sizeof raw);
      NfcFileInfoRecord record;
      NfcFileInfoDecode(raw, &record);
      // Both paths follow the record back to back, so one receive of the summed lengths takes
      // them.
      std::vector<char> paths(record.sourcePathLength + record.destPathLength);
      NfcNet_Recv(server, paths.data(), paths.size());
      record.kind += c.kindDelta;
      record.sourcePathLength += c.sourceDelta;
      record.destPathLength += c.destDelta;
      NfcFileInfoEncode(&record, raw);
      NfcNet_Send(server, raw, sizeof raw);
      // The paths are resized to the altered lengths, so the reply agrees with itself. What the
      // client must notice is that it differs from the record it asked about, not that bytes are
      // short.
      paths.resize(record.sourcePathLength + record.destPathLength);
      NfcNet_Send(server, paths.data(), paths.size());
    });
    std::string source = "/remote/source.bin";
    std::string dest = "/remote/dest.bin";
    NfcFilesInfo info = {};
    info.type = NFC_FILE_RAW;
    info.sourcePath = source.data();
    info.destPath = dest.data();
    EXPECT_EQ(Nfc_GetFilesInfo(client_, 1, &info), NFC_NETWORK_ERROR);
    EXPECT_EQ(Nfc_GetLastErrorCode(client_), NFC_NETWORK_ERROR);
    // The caller's record keeps its zeros: nothing from the mismatched reply is stored in it.
    EXPECT_EQ(info.status, 0u);
    EXPECT_EQ(info.size, 0u);
  }
}

TEST_F(NfcTransferTest, TheRateLimitReachesTheServer) {
  StartServer();
  ASSERT_EQ(Nfc_SetRateControl(client_, 123), NFC_SUCCESS);
  EXPECT_EQ(client_->rate.localMaxMbps, 123u);
  // Freeing the client lets the server loop end. The server's rate fields are read only after its
  // result is in, when the loop no longer changes them.
  Nfc_FreeSession(client_);
  client_ = nullptr;
  EXPECT_EQ(ServerResult(), NFC_SUCCESS);
  EXPECT_TRUE(server_->rate.peerMaxReceived);
  EXPECT_EQ(server_->rate.peerMaxMbps, 123u);
  EXPECT_TRUE(server_->rate.throttling);
  // A session without a peer only keeps the limit.
  NfcSession *local = nullptr;
  ASSERT_EQ(Nfc_AllocateSession(&local), NFC_SUCCESS);
  local->role = NFC_ROLE_LOCAL;
  EXPECT_EQ(Nfc_SetRateControl(local, 7), NFC_SUCCESS);
  EXPECT_EQ(local->rate.localMaxMbps, 7u);
  Nfc_FreeSession(local);
}

TEST_F(NfcTransferTest, EveryTransferNeedsAConnectedSession) {
  // SetUp marked the session as connected; this takes it back. No server is started, because each
  // call has to fail before it sends anything.
  Nfc_SetConnected(client_, false);
  NfcSession *other = nullptr;
  ASSERT_EQ(Nfc_AllocateSession(&other), NFC_SUCCESS);
  other->role = NFC_ROLE_CLIENT;
  // Nothing is behind this flag. It only gets a relay past the check of one side, so that the
  // check of the other side, which is client_, is the one that fails.
  other->connected = true;
  NfcFilesInfo info = {};
  NfcPutFileParams params = {};
  struct Case {
    const char *context;
    std::function<NfcErrorCode()> call;
  };
  // The logged name is not always that of the function called: Nfc_PutFileWithPassword logs
  // Nfc_PutFile, Nfc_PutFile logs Nfc_PutFileEx, and the two files information calls share one
  // context.
  const Case cases[] = {
      {"Nfc_PutFile called when not connected to server",
       [&] {
         return Nfc_PutFileWithPassword(client_, "/a", 0, "/b", NFC_FILE_RAW, 0, nullptr, nullptr);
       }},
      {"Nfc_PutFileEx called when not connected to server",
       [&] { return Nfc_PutFileEx(client_, "/a", "/b", &params, nullptr, nullptr); }},
      {"Nfc_PutFileEx called when not connected to server",
       [&] { return Nfc_PutFile(client_, "/a", "/b", NFC_FILE_RAW, 0, nullptr, nullptr); }},
      {"Nfc_GetFile called when not connected to server",
       [&] {
         return Nfc_GetFile(client_, "/a", "/b", NFC_FILE_RAW, 0, nullptr, nullptr, nullptr,
                            nullptr);
       }},
      {"Nfc_GetPutFile called with source not connected to server",
       [&] { return Nfc_GetPutFile(client_, "/a", other, "/b", NFC_FILE_RAW, 0, nullptr); }},
      {"Nfc_GetPutFile called with dest not connected to server",
       [&] { return Nfc_GetPutFile(other, "/a", client_, "/b", NFC_FILE_RAW, 0, nullptr); }},
      {"NfcDoRemoteFilesInfo called when not connected to server",
       [&] { return Nfc_PutFilesInfo(client_, 1, &info); }},
      {"NfcDoRemoteFilesInfo called when not connected to server",
       [&] { return Nfc_GetFilesInfo(client_, 1, &info); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.context);
    LogCollector log;
    // Cleared for each case, or the code left by the case before would satisfy the check on the
    // last error. The collector is new each time for the same reason.
    client_->lastError = NFC_SUCCESS;
    EXPECT_EQ(c.call(), NFC_NOT_CONNECTED);
    EXPECT_EQ(Nfc_GetLastErrorCode(client_), NFC_NOT_CONNECTED);
    EXPECT_TRUE(log.Has(c.context));
    EXPECT_TRUE(log.Has(": Not connected to a server"));
  }
  // The flag was set by hand with no connection to go with it, so it is taken back before the
  // session is freed.
  other->connected = false;
  Nfc_FreeSession(other);
}

TEST_F(NfcTransferTest, APutNeedsItsParentOrDevice) {
  StartServer();
  std::string source = dir_ / "source.plax";
  ASSERT_FALSE(MakeFlatDisk(source, 64, 1).empty());
  // Zeroed, so a delta disk comes without its parent's path, and the raw device disk below without
  // its device.
  NfcPutFileParams delta = {};
  delta.kind = NFC_FILE_DELTA_DISK;
  NfcPutFileParams device = {};
  device.kind = NFC_FILE_DISK_RDM;
  for (const NfcPutFileParams *params : {&delta, &device}) {
    std::string dest = dir_ / "dest.plax";
    EXPECT_EQ(Nfc_PutFileEx(client_, source.c_str(), dest.c_str(), params, nullptr, nullptr),
              NFC_INVALID_ARGUMENT);
    EXPECT_FALSE(std::filesystem::exists(dest));
  }
  // Nothing was sent: the session still serves.
  std::string copy = dir_ / "copy.plax";
  EXPECT_EQ(Nfc_PutFile(client_, source.c_str(), copy.c_str(), NFC_FILE_DISK,
                        NFC_DISK_CREATE_MONOLITHIC, nullptr, nullptr),
            NFC_SUCCESS);
}

TEST_F(NfcTransferTest, ARemoteDiskIsCutToTheMinimalDiskOnlyWhenAsked) {
  StartServer();
  std::string dest = dir_ / "dest.plax";
  // Twice the minimal size and filled from a seed, so the test can see both the capacity shrink
  // and the old data go.
  ASSERT_FALSE(MakeFlatDisk(dest, 4096, 5).empty());
  EXPECT_EQ(NfcTruncateRemoteDisk(client_, dest.c_str()), NFC_SUCCESS);
  DiskHandle *disk = nullptr;
  ASSERT_TRUE(DivuVov_IsSuccess(Nfc_DivuVov_Open(dest.c_str(), OPEN_RDONLY, nullptr, &disk)));
  uint64_t capacity = 0;
  Nfc_DivuVov_GetSize(disk, &capacity, nullptr);
  Nfc_DivuVov_Close(disk);
  // In sectors, so the minimal disk is 1 MiB.
  EXPECT_EQ(capacity, 2048u);
  EXPECT_EQ(NfcDiskEntry(dest, "adapterType"), "lsilogic");
  // The vector is zero-filled: the disk that remains holds 1048576 zero bytes.
  EXPECT_TRUE(NfcDiskContent(dest, 2048) == std::vector<uint8_t>(2048 * 512));
}

TEST_F(NfcTransferTest, AGetTheCallerDeclinesLeavesNoFile) {
  Restart();
  std::string remote = dir_ / "remote.bin";
  WritePatternFile(remote, 600000);
  std::string local = dir_ / "local.bin";
  std::string seen;
  // Called with the local path the file would get, which is kept in seen; returning false declines
  // the transfer.
  auto decline = [](void *data, const char *path) {
    *static_cast<std::string *>(data) = path;
    return false;
  };
  EXPECT_EQ(Nfc_GetFile(client_, remote.c_str(), local.c_str(), NFC_FILE_RAW, 0, decline, &seen,
                        nullptr, nullptr),
            NFC_CANCELLED);
  EXPECT_EQ(seen, local);
  // The whole directory is compared, so a temporary file under some other name would be found too.
  EXPECT_EQ(TestDirectoryNames(dir_.path()), std::vector<std::string>{"remote.bin"});
}

}  // namespace

namespace {

// The call hands out the digest's path as an allocated string that the caller must free. When
// there is no digest the pointer may still be null, which free accepts.
bool DigestEnabled(NfcSession *session, const std::string &disk) {
  char *digest = nullptr;
  bool enabled = NfcFile_IsDigestEnabled(session, disk.c_str(), &digest, NFC_FILE_DISK);
  free(digest);
  return enabled;
}

// The work takes two puts to the same remote path: first the child disk, which arrives without a
// digest, then the digest itself, which is attached to that disk.
TEST_F(NfcTransferTest, ADeltaDiskIsPutWithItsDigest) {
  StartServer();
  // Here: a sparse parent with a digest, and a child with data of its own, whose digest (made with
  // it, as a child of the parent's) follows its writes.
  std::string parent = dir_ / "parent.plax";
  ASSERT_TRUE(
      DivuVov_IsSuccess(TestCreateDisk(parent, DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE, kSectors)));
  // This has to come before the child is created, because the child's digest is made on top of the
  // parent's.
  ASSERT_TRUE(DivuVov_IsSuccess(DivuVov_DigestEnable(parent.c_str(), nullptr, nullptr, nullptr)));
  std::string child = dir_ / "child.plax";
  ASSERT_TRUE(DivuVov_IsSuccess(TestCreateChild(parent, child)));
  {
    DiskHandle *disk = nullptr;
    ASSERT_TRUE(DivuVov_IsSuccess(DivuVov_Open(child.c_str(), 0, nullptr, &disk)));
    std::vector<uint8_t> data(64 * 512, 0x3C);
    // 64 sectors from sector 128, so bytes 65536 to 98303 of the child differ from the parent. The
    // disk is closed at the end of the block, before the put reads it.
    EXPECT_TRUE(DivuVov_IsSuccess(DivuVov_Write(disk, 128, 64, data.data(), nullptr, nullptr)));
    DivuVov_Close(disk);
  }
  char *childDigest = nullptr;
  ASSERT_TRUE(NfcFile_IsDigestEnabled(client_, child.c_str(), &childDigest, NFC_FILE_DISK));
  std::string childDigestPath = childDigest;
  free(childDigest);

  std::string remote = dir_ / "remote.plax";
  NfcPutFileParams delta = {};
  delta.kind = NFC_FILE_DELTA_DISK;
  delta.flags = NFC_DISK_CREATE_ZELT;
  // The server needs a parent to build the remote child on. It runs on this host, so the local
  // parent's path serves there as well.
  delta.parentPath = parent.c_str();
  ASSERT_EQ(Nfc_PutFileEx(client_, child.c_str(), remote.c_str(), &delta, nullptr, nullptr),
            NFC_SUCCESS);
  // The child's data arrives without the entry naming the child's digest here.
  EXPECT_EQ(NfcDiskEntry(remote, "digestFilename"), "<none>");
  EXPECT_FALSE(DigestEnabled(client_, remote));
  // The copy keeps the flags and the parent's path; only the kind changes.
  NfcPutFileParams digest = delta;
  digest.kind = NFC_FILE_DELTA_DISK_DIGEST;
  // The destination is the disk, not a digest file. The digest's own name is derived from it:
  // remote.plax gives remote-digest.plax.
  ASSERT_EQ(
      Nfc_PutFileEx(client_, childDigestPath.c_str(), remote.c_str(), &digest, nullptr, nullptr),
      NFC_SUCCESS);
  // There: the digest arrives as a child of the parent's digest and is attached to the disk.
  EXPECT_TRUE(DigestEnabled(client_, remote));
  EXPECT_EQ(NfcDiskEntry(remote, "digestFilename"), "remote-digest.plax");
  EXPECT_TRUE(NfcDiskContent(remote, kSectors) == NfcDiskContent(child, kSectors));
  // Starts at a value other than 0, so a check that never sets the count cannot pass for one that
  // found no mismatch.
  uint32_t mismatches = 99;
  void *record = nullptr;
  ASSERT_TRUE(DivuVov_IsSuccess(
      DivuVov_DigestCheck(remote.c_str(), nullptr, 0, nullptr, nullptr, &mismatches, &record)));
  EXPECT_EQ(mismatches, 0u);
  // The check hands the mismatch record to the caller, who releases it with the digest library's
  // own function.
  DigestLib_FreeMismatchList(record);
}

}  // namespace
