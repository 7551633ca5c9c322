/*
 * The NFC server loop over loopback: its idle time-out and client-token check, refusals of
 * requests out of place, files put and got, files information, and the file operations with
 * their failure arrays. The test plays the client with the raw messages.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cryptoKey.h"
#include "cryptoSector.h"
#include "descriptorInt.h"
#include "diskCreateTestSupport.h"
#include "diskLibTestSupport.h"
#include "divuVov.h"
#include "divuVovEncryption.h"
#include "fileIO.h"
#include "flatImage.h"
#include "keySafeTestSupport.h"
#include "logCollector.h"
#include "nfcDiskTestSupport.h"
#include "nfcFile.h"
#include "nfcFssrvr.h"
#include "nfcLibInt.h"
#include "nfcServerDiskLife.h"
#include "nfcServerRoads.h"
#include "objLib.h"
#include "posix.h"
#include "sealedDescriptor.h"
#include "threadSleep.h"

namespace {

/* The client's requests are the fixture's. */
using NfcServerTest = NfcServerFixture;

TEST_F(NfcServerTest, AClientThatSaysNothingIsDroppedAfterTheRequestTimeOut) {
  gNfcTimeouts.requestTimeoutMs = 200;
  auto start = std::chrono::steady_clock::now();
  StartServer();
  EXPECT_EQ(ServerResult(), NFC_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
}

TEST_F(NfcServerTest, AfterTheFirstMessageNoIdleTimeOutApplies) {
  // The first message waits for the server before it starts, and the idle time-out is one no
  // pause of the scheduler reaches before the server has read it; the pause that follows is
  // longer than that time-out.
  gNfcTimeouts.requestTimeoutMs = 2000;
  NfcMessage ping;
  NfcInitMessage(&ping, NFC_PING);
  Send(ping);
  StartServer();
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * gNfcTimeouts.requestTimeoutMs));
  NfcMessage done;
  NfcEncodeU32Message(&done, NFC_SESSION_COMPLETE, 0);
  Send(done);
  EXPECT_EQ(ServerResult(), NFC_SUCCESS);
}

TEST_F(NfcServerTest, TheClientTokenMustComeFirst) {
  struct Case {
    const char *what;
    uint32_t firstType;
    const char *token;
    NfcErrorCode result;
  };
  const Case cases[] = {
      {"a ping first", NFC_PING, nullptr, NFC_HANDSHAKE_FAILED},
      {"another token", NFC_CLIENT_TOKEN, "not-it", NFC_HANDSHAKE_FAILED},
      {"the token", NFC_CLIENT_TOKEN, "secret-token", NFC_SUCCESS},
  };
  bool first = true;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (!first) {
      Nfc_FreeSession(client_);
      Nfc_FreeSession(server_);
      MakeNfcSessionPair(&client_, &server_);
    }
    first = false;
    ASSERT_TRUE(Nfc_SetClientToken(server_, "secret-token"));
    StartServer();
    NfcMessage first;
    if (c.token != nullptr) {
      ASSERT_TRUE(NfcEncodeClientToken(&first, c.token));
    } else {
      NfcInitMessage(&first, c.firstType);
    }
    Send(first);
    if (c.result == NFC_SUCCESS) {
      NfcMessage done;
      NfcEncodeU32Message(&done, NFC_SESSION_COMPLETE, 0);
      Send(done);
    }
    EXPECT_EQ(ServerResult(), c.result);
  }
}

TEST_F(NfcServerTest, UnknownOrOutOfPlaceRequestsGetAnErrorAndEndTheSession) {
  StartServer();
  std::string source = dir_ / "source.bin";
  WritePatternFile(source, 5000);
  AnnouncePut(dir_ / "dest.bin", 5000);
  // A second put while the first one waits for its data.
  AnnouncePut(dir_ / "other.bin", 10);
  EXPECT_EQ(ErrorCode(Receive()), NFC_INVALID_REQUEST);
  EXPECT_NE(ServerResult(), NFC_SUCCESS);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "dest.bin"));
}

TEST_F(NfcServerTest, AnUnknownTypeIsRefused) {
  StartServer();
  NfcMessage message;
  NfcInitMessage(&message, 3);
  Send(message);
  EXPECT_EQ(ErrorCode(Receive()), NFC_INVALID_REQUEST);
  EXPECT_EQ(ServerResult(), NFC_INVALID_REQUEST);
}

TEST_F(NfcServerTest, FilesArePutAndGot) {
  StartServer();
  std::string source = dir_ / "source.bin";
  WritePatternFile(source, 700000);
  std::string dest = dir_ / "dest.bin";
  AnnouncePut(dest, 700000);
  SendFileData(source);
  NfcMessage done = Receive();
  EXPECT_EQ(NfcMessageGetType(&done), PUTFILE_DONE);
  EXPECT_TRUE(FileBytes(dest) == FileBytes(source));

  AskGet(dest);
  NfcMessage reply = Receive();
  ASSERT_EQ(NfcMessageGetType(&reply), PUT_FILE);
  NfcPutFilePayload put;
  NfcDecodePutFile(&reply, &put);
  EXPECT_EQ(put.fileSize, 700000u);
  std::string back = dir_ / "back.bin";
  NfcFileHandle out = {};
  out.options.size = put.fileSize;
  ASSERT_EQ(NfcFile_Open(client_, back.c_str(), 0, NFC_FILE_RAW, &out), NFC_SUCCESS);
  EXPECT_EQ(NfcFile_Receive(&out, nullptr, nullptr), NFC_SUCCESS);
  EXPECT_EQ(NfcFileCloseBackend(&out), NFC_SUCCESS);
  NfcFile_DestroyHandle(&out);
  EXPECT_TRUE(FileBytes(back) == FileBytes(source));
}

TEST_F(NfcServerTest, AFailedPutOverAnExistingFileKeepsItsOldData) {
  StartServer();
  std::string dest = dir_ / "dest.bin";
  WritePatternFile(dest, 3000);
  std::string before = FileBytes(dest);
  // Without the overwrite flag the put is refused at once.
  AnnouncePut(dest, 100);
  EXPECT_EQ(ErrorCode(Receive()), NFC_PATH_EXISTS);
  EXPECT_NE(ServerResult(), NFC_SUCCESS);
  EXPECT_TRUE(FileBytes(dest) == before);

  Nfc_FreeSession(client_);
  Nfc_FreeSession(server_);
  MakeNfcSessionPair(&client_, &server_);
  StartServer();
  // With it, the client goes away halfway.
  AnnouncePut(dest, 1000, NFC_FLAG_OVERWRITE);
  ASSERT_EQ(NfcFile_SendMessage(client_, std::string(500, 'x').data(), 500), NFC_SUCCESS);
  Nfc_FreeSession(client_);
  client_ = nullptr;
  EXPECT_NE(ServerResult(), NFC_SUCCESS);
  EXPECT_TRUE(FileBytes(dest) == before);
  std::vector<std::string> left;
  for (const auto &entry : std::filesystem::directory_iterator(dir_.path())) {
    left.push_back(entry.path().filename());
  }
  EXPECT_EQ(left, std::vector<std::string>{"dest.bin"});
}

TEST_F(NfcServerTest, NothingIsReachedWithoutAPermissionCheckOrOutsideIt) {
  std::string inside = dir_ / "inside.bin";
  WritePatternFile(inside, 100);
  struct Case {
    const char *what;
    bool withCallback;
    std::string path;
  };
  const Case cases[] = {
      {"no callback", false, inside},
      {"dot-dot out of the allowed tree", true, dir_ / "../../etc/hostname"},
      {"a link out of it", true, dir_ / "link"},
  };
  ASSERT_EQ(symlink("/etc/hostname", (dir_ / "link").c_str()), 0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (serverThread_.joinable()) {
      Nfc_FreeSession(client_);
      serverThread_.join();
      Nfc_FreeSession(server_);
      MakeNfcSessionPair(&client_, &server_);
    }
    StartServer(c.withCallback);
    AskGet(c.path);
    EXPECT_EQ(ErrorCode(Receive()), NFC_NO_PERMISSION);
  }
}

TEST_F(NfcServerTest, FilesInformationForAllowedPathsOnly) {
  StartServer();
  std::string inside = dir_ / "inside.bin";
  WritePatternFile(inside, 1234);
  std::vector<std::string> sources = {inside, "/etc/hostname"};
  NfcMessage message;
  NfcEncodeU32Message(&message, NFC_GETFILES_INFO, static_cast<uint32_t>(sources.size()));
  Send(message);
  for (const std::string &source : sources) {
    NfcFileInfoRecord record = {};
    record.kind = NFC_FILE_RAW;
    record.sourcePathLength = static_cast<uint32_t>(source.size() + 1);
    record.destPathLength = 2;
    uint8_t raw[NFC_FILE_INFO_SIZE];
    NfcFileInfoEncode(&record, raw);
    ASSERT_EQ(NfcNet_Send(client_, raw, sizeof raw), NFC_SUCCESS);
    ASSERT_EQ(NfcNet_Send(client_, source.c_str(), source.size() + 1), NFC_SUCCESS);
    ASSERT_EQ(NfcNet_Send(client_, "d", 2), NFC_SUCCESS);
  }
  std::vector<uint32_t> statuses;
  for (const std::string &source : sources) {
    uint8_t raw[NFC_FILE_INFO_SIZE];
    ASSERT_EQ(NfcNet_Recv(client_, raw, sizeof raw), NFC_SUCCESS);
    NfcFileInfoRecord record;
    NfcFileInfoDecode(raw, &record);
    ASSERT_EQ(record.sourcePathLength, source.size() + 1);
    std::string paths(record.sourcePathLength + record.destPathLength, '\0');
    ASSERT_EQ(NfcNet_Recv(client_, paths.data(), paths.size()), NFC_SUCCESS);
    EXPECT_EQ(paths.c_str(), source);
    NfcFilesInfo info = {};
    NfcFilesInfoFromRecord(&record, &info);
    statuses.push_back(info.status);
    if (info.status == 0) {
      EXPECT_EQ(info.size, 1234u);
    }
  }
  EXPECT_EQ(statuses, (std::vector<uint32_t>{0, 1}));
}

TEST_F(NfcServerTest, FileOperationsReportWhatFailed) {
  StartServer();
  for (const char *name : {"a", "b", "c"}) {
    WritePatternFile(dir_ / name, 10);
  }
  std::filesystem::create_directory(dir_ / "full");
  WritePatternFile(dir_ / "full/x", 10);
  std::vector<uint16_t> failed;

  NfcFileOpStatusPayload status =
      FileOp(NFC_FILE_DELETE, {dir_ / "a", dir_ / "full", dir_ / "b"}, 0, &failed);
  EXPECT_EQ(status.succeeded, 2);
  EXPECT_EQ(failed, std::vector<uint16_t>{1});
  EXPECT_FALSE(std::filesystem::exists(dir_ / "a"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "full/x"));

  status =
      FileOp(NFC_FILE_COPY, {dir_ / "c", dir_ / "c2", dir_ / "missing", dir_ / "m2"}, 0, &failed);
  EXPECT_EQ(status.succeeded, 1);
  EXPECT_EQ(failed, std::vector<uint16_t>{1});
  EXPECT_TRUE(FileBytes(dir_ / "c2") == FileBytes(dir_ / "c"));

  status = FileOp(NFC_FILE_RENAME, {dir_ / "c2", dir_ / "c3"}, 0, &failed);
  EXPECT_EQ(status.succeeded, 1);
  EXPECT_TRUE(failed.empty());
  EXPECT_TRUE(std::filesystem::exists(dir_ / "c3"));

  status = FileOp(NFC_FILE_CREATEDIR, {dir_ / "new/deep", dir_ / "flat"}, 2, &failed);
  EXPECT_EQ(status.succeeded, 2);
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "new/deep"));
  status = FileOp(NFC_FILE_CREATEDIR, {dir_ / "flat", dir_ / "x/y"}, 0, &failed);
  EXPECT_EQ(failed, (std::vector<uint16_t>{0, 1}));

  // An odd path count for pairs is refused and ends the session.
  SendNameList(NFC_FILE_RENAME, {"/x"});
  EXPECT_EQ(ServerResult(), NFC_INVALID_REQUEST);
}

TEST_F(NfcServerTest, AFileOperationOutsideTheAllowedTreeChangesNothing) {
  std::string victim = dir_ / "victim";
  WritePatternFile(victim, 10);
  std::filesystem::create_directory(dir_ / "allowed");
  root_ = dir_ / "allowed";
  StartServer();
  SendNameList(NFC_FILE_DELETE, {dir_ / "allowed/../victim"});
  EXPECT_EQ(ServerResult(), NFC_NO_PERMISSION);
  EXPECT_TRUE(std::filesystem::exists(victim));
}

}  // namespace

namespace {

TEST_F(NfcServerTest, ADiskIsPutAndGotWhole) {
  StartServer();
  std::string source = dir_ / "source.plax";
  ASSERT_FALSE(MakeFlatDisk(source, 2048, 21).empty());
  NfcFileHandle in = {};
  in.options.source = true;
  ASSERT_EQ(NfcFile_Open(client_, source.c_str(), 0, NFC_FILE_DISK, &in), NFC_SUCCESS);
  std::string dest = dir_ / "dest.plax";
  NfcPutFilePayload put = {};
  put.kind = NFC_FILE_DISK;
  put.flags = NFC_DISK_CREATE_MONOLITHIC;
  put.destPathLength = static_cast<uint32_t>(dest.size() + 1);
  put.fileSize = in.options.size;
  put.diskUsage = in.options.spaceUsed;
  NfcMessage message;
  NfcEncodePutFile(&message, &put);
  Send(message, dest.c_str(), dest.size() + 1);
  EXPECT_EQ(NfcFile_Send(&in, nullptr, nullptr), NFC_SUCCESS);
  NfcFileCloseBackend(&in);
  NfcFile_DestroyHandle(&in);
  NfcMessage done = Receive();
  ASSERT_EQ(NfcMessageGetType(&done), PUTFILE_DONE);
  ASSERT_EQ(NfcWholeDiskContent(source).size(), 2048u * 512);
  EXPECT_TRUE(NfcWholeDiskContent(dest) == NfcWholeDiskContent(source));

  NfcGetFilePayload get = {NFC_FILE_DISK, static_cast<uint32_t>(dest.size() + 1), 0};
  NfcEncodeGetFile(&message, &get);
  Send(message, dest.c_str(), dest.size() + 1);
  NfcMessage reply = Receive();
  ASSERT_EQ(NfcMessageGetType(&reply), PUT_FILE);
  NfcDecodePutFile(&reply, &put);
  EXPECT_EQ(put.fileSize, 2048u * 512);
  std::string back = dir_ / "back.plax";
  NfcFileHandle out = {};
  out.options.size = put.fileSize;
  ASSERT_EQ(NfcFile_Open(client_, back.c_str(), 0, NFC_FILE_DISK, &out), NFC_SUCCESS);
  EXPECT_EQ(NfcFile_Receive(&out, nullptr, nullptr), NFC_SUCCESS);
  EXPECT_EQ(NfcFileCloseBackend(&out), NFC_SUCCESS);
  NfcFile_DestroyHandle(&out);
  EXPECT_TRUE(NfcWholeDiskContent(back) == NfcWholeDiskContent(source));
}

TEST_F(NfcServerTest, TerminationEndsTheLoop) {
  std::atomic<bool> terminate{false};
  Nfc_SetTerminationFlag(server_, &terminate);
  StartServer();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  terminate = true;
  EXPECT_EQ(ServerResult(), NFC_CANCELLED);
}

TEST_F(NfcServerTest, AClientErrorWithAnOverlongTextIsAnsweredAndTheSessionGoesOn) {
  StartServer();
  std::string text(1500, 'e');
  NfcErrorPayload error = {NFC_ERROR_FAMILY_NFC, NFC_FILE_ERROR,
                           static_cast<uint32_t>(text.size())};
  NfcMessage message;
  NfcEncodeError(&message, &error);
  Send(message, text.data(), text.size());
  EXPECT_EQ(ErrorCode(Receive()), NFC_INVALID_ARGUMENT);
  // A delete while nothing is under way still works afterwards.
  WritePatternFile(dir_ / "a", 10);
  std::vector<uint16_t> failed;
  EXPECT_EQ(FileOp(NFC_FILE_DELETE, {dir_ / "a"}, 0, &failed).succeeded, 1);
}

TEST_F(NfcServerTest, AFileOperationDuringATransferIsIgnored) {
  StartServer();
  std::string source = dir_ / "source.bin";
  WritePatternFile(source, 1000);
  std::string dest = dir_ / "dest.bin";
  AnnouncePut(dest, 1000);
  SendNameList(NFC_FILE_DELETE, {source});
  // The put goes on as if nothing had come in between.
  SendFileData(source);
  NfcMessage done = Receive();
  EXPECT_EQ(NfcMessageGetType(&done), PUTFILE_DONE);
  EXPECT_TRUE(std::filesystem::exists(source));
  EXPECT_TRUE(FileBytes(dest) == FileBytes(source));
}

int responsesReady = 0;
void CountResponse(void *) {
  responsesReady++;
}

TEST_F(NfcServerTest, BlockAccessRepliesCanWaitForTheLoop) {
  std::string path = dir_ / "flat.plax";
  std::vector<uint8_t> disk = MakeFlatDisk(path, 256, 4);
  responsesReady = 0;
  Nfc_SetResponseCallback(server_, CountResponse, nullptr);
  StartServer();
  NfcFssrvrOpenAccess access = {0, 0};
  ASSERT_EQ(NfcFssrvrClientOpen(client_, path.c_str(), NFC_FSSRVR_OPEN_KIND_DISK, &access, nullptr,
                                nullptr),
            NFC_SUCCESS);
  std::vector<uint8_t> buffer(4096);
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(NfcFssrvr_IO(client_, false, 512 * i, 4096, buffer.data(), nullptr), NFC_SUCCESS);
    EXPECT_EQ(memcmp(buffer.data(), disk.data() + 512 * i, 4096), 0);
  }
  ASSERT_EQ(NfcFssrvr_IO(client_, true, 0, 4096, buffer.data(), nullptr), NFC_SUCCESS);
  EXPECT_EQ(NfcFssrvr_Close(client_, nullptr), NFC_SUCCESS);
  EXPECT_EQ(responsesReady, 4);
}

}  // namespace

namespace {

TEST_F(NfcServerTest, AnAbandonedPutOverAnExistingDiskKeepsTheDisk) {
  std::string dest = dir_ / "dest.plax";
  ASSERT_FALSE(MakeFlatDisk(dest, 1024, 5).empty());
  std::vector<uint8_t> before = NfcWholeDiskContent(dest);
  ASSERT_EQ(before.size(), 1024u * 512);
  StartServer();
  NfcPutFilePayload put = {};
  put.kind = NFC_FILE_DISK;
  put.flags = NFC_FLAG_OVERWRITE | NFC_DISK_CREATE_MONOLITHIC;
  put.destPathLength = static_cast<uint32_t>(dest.size() + 1);
  put.fileSize = 2048 * 512;
  NfcMessage message;
  NfcEncodePutFile(&message, &put);
  Send(message, dest.c_str(), dest.size() + 1);
  // Two blocks of a new disk's stream arrive, then the client goes away.
  std::string source = dir_ / "source.plax";
  ASSERT_FALSE(MakeFlatDisk(source, 2048, 6).empty());
  NfcFileHandle in = {};
  in.options.source = true;
  ASSERT_EQ(NfcFile_Open(client_, source.c_str(), 0, NFC_FILE_DISK, &in), NFC_SUCCESS);
  std::vector<uint8_t> block(NFC_FILE_STREAM_BLOCK);
  for (int i = 0; i < 2; i++) {
    ssize_t length = in.ops->read(in.backend, block.data(), block.size());
    ASSERT_GT(length, 0);
    ASSERT_EQ(NfcFile_SendMessage(client_, block.data(), static_cast<uint32_t>(length)),
              NFC_SUCCESS);
  }
  NfcFileCloseBackend(&in);
  NfcFile_DestroyHandle(&in);
  std::filesystem::remove(source);
  std::filesystem::remove(dir_ / "source-flat.plax");
  Nfc_FreeSession(client_);
  client_ = nullptr;
  EXPECT_NE(ServerResult(), NFC_SUCCESS);
  EXPECT_TRUE(NfcWholeDiskContent(dest) == before);
  std::vector<std::string> left;
  for (const auto &entry : std::filesystem::directory_iterator(dir_.path())) {
    left.push_back(entry.path().filename());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"dest-flat.plax", "dest.plax"}));
}

}  // namespace

/*
 * A peer that may write inside its tree and tries to reach beyond it.
 */

namespace {

class NfcServerHostilePeerTest : public NfcServerPeerFixture {
 public:
  // What the route table's entries use.
  using NfcServerFixture::client_;
  using NfcServerFixture::ErrorCode;
  using NfcServerFixture::FilesInfoStatus;
  using NfcServerFixture::Receive;
  using NfcServerFixture::root_;
  using NfcServerFixture::Send;
  using NfcServerFixture::SendNameList;
  using NfcServerFixture::ServerResult;

  /* A new server loop for the next case. */
  void Restart(bool keep = false) {
    NewPair();
    Nfc_SetKeepServing(server_, keep ? 1 : 0);
    StartServer();
  }
  /* A monolithic flat descriptor at path whose single extent is named extent, as written, with
   * more lines before its data base and ddbLines in it. */
  static void WriteDescriptor(const std::string &path, const std::string &extent,
                              const std::string &moreLines = "", const std::string &ddbLines = "") {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=fffffffe\n"
           "parentCID=ffffffff\ncreateType=\"monolithicFlat\"\n\n# Extent description\nRW 8 "
           "FLAT \""
        << extent << "\" 0\n\n"
        << moreLines << "\n# The Disk Data Base \n#DDB\n\n"
        << ddbLines;
  }
  /* A file operation: a sound one is answered; a refused one ends the session, unanswered, with
   * the permission error (the client then goes, so that a server that would serve on ends too). */
  bool FileOpWorks(uint32_t type, const std::vector<std::string> &paths, bool sound) {
    SendNameList(type, paths);
    if (sound) {
      NfcMessage reply = Receive();
      return NfcMessageGetType(&reply) == NFC_FILE_OP_STATUS;
    }
    Nfc_FreeSession(client_);
    client_ = nullptr;
    EXPECT_EQ(ServerResult(), NFC_NO_PERMISSION);
    return false;
  }
  /* PUT_FILE of a delta disk at dest whose parent is parent, with the create flags; the server's
   * answer. */
  NfcMessage PutChild(const std::string &dest, const std::string &parent, uint32_t flags = 0) {
    NfcPutFilePayload put = {};
    put.kind = NFC_FILE_DELTA_DISK;
    put.flags = flags;
    put.destPathLength = static_cast<uint32_t>(dest.size() + 1);
    put.parentPathLength = static_cast<uint32_t>(parent.size() + 1);
    put.fileSize = 8 * 512;
    NfcMessage message;
    NfcEncodePutFile(&message, &put);
    std::string paths = dest + '\0' + parent + '\0';
    Send(message, paths.data(), paths.size());
    // An accepted put is not answered until its data has come: a request out of place then is.
    NfcMessage ping;
    NfcInitMessage(&ping, 99);
    Send(ping);
    return Receive();
  }
};

TEST_F(NfcServerHostilePeerTest, EveryRouteToADiskWithAFileOutsideTheTreeIsRefused) {
  std::string good = root_ + "/good.plax";
  ASSERT_FALSE(MakeFlatDisk(good, 8, 4).empty());
  std::string evil = root_ + "/evil.plax";
  // The routes, each run on a sound disk first (it works) and then on the one reaching out.
  struct Route {
    const char *name;
    std::function<bool(NfcServerHostilePeerTest *, const std::string &, bool sound)> works;
  };
  const Route routes[] = {
      {"block access",
       [](NfcServerHostilePeerTest *t, const std::string &disk, bool) {
         NfcFssrvrOpenAccess access = {0, 0};
         NfcErrorCode code = NfcFssrvrClientOpen(
             t->client_, disk.c_str(), NFC_FSSRVR_OPEN_KIND_DISK, &access, nullptr, nullptr);
         EXPECT_TRUE(code == NFC_SUCCESS || code == NFC_NO_PERMISSION) << code;
         return code == NFC_SUCCESS;
       }},
      {"get",
       [](NfcServerHostilePeerTest *t, const std::string &disk, bool) {
         NfcGetFilePayload get = {NFC_FILE_DISK, static_cast<uint32_t>(disk.size() + 1), 0};
         NfcMessage message;
         NfcEncodeGetFile(&message, &get);
         t->Send(message, disk.c_str(), disk.size() + 1);
         NfcMessage reply = t->Receive();
         if (NfcMessageGetType(&reply) == PUT_FILE) {
           return true;
         }
         EXPECT_EQ(t->ErrorCode(reply), NFC_NO_PERMISSION);
         return false;
       }},
      {"put of a child",
       [](NfcServerHostilePeerTest *t, const std::string &disk, bool) {
         std::string child = t->root_ + "/child.plax";
         NfcMessage reply = t->PutChild(child, disk);
         uint32_t code = t->ErrorCode(reply);
         t->ServerResult();
         std::filesystem::remove(child);
         EXPECT_TRUE(code == NFC_NO_PERMISSION || code == NFC_INVALID_REQUEST) << code;
         return code != NFC_NO_PERMISSION;
       }},
      {"files information", [](NfcServerHostilePeerTest *t, const std::string &disk,
                               bool) { return t->FilesInfoStatus(disk, NFC_FILE_DISK) == 0; }},
      {"extent list",
       [](NfcServerHostilePeerTest *t, const std::string &disk, bool) {
         t->SendNameList(NFC_ENUM_DISKEXTS, {disk});
         NfcMessage reply = t->Receive();
         if (NfcMessageGetType(&reply) == NFC_FILENAME_LIST) {
           return true;
         }
         EXPECT_EQ(t->ErrorCode(reply), NFC_NO_PERMISSION);
         return false;
       }},
      {"copy",
       [](NfcServerHostilePeerTest *t, const std::string &disk, bool sound) {
         std::string copy = t->root_ + "/copy.plax";
         bool worked = t->FileOpWorks(NFC_FILE_COPY, {disk, copy}, sound);
         EXPECT_EQ(std::filesystem::exists(copy), worked);
         std::filesystem::remove(copy);
         std::filesystem::remove(t->root_ + "/copy-flat.plax");
         return worked;
       }},
      {"rename",
       [](NfcServerHostilePeerTest *t, const std::string &disk, bool sound) {
         std::string renamed = t->root_ + "/renamed.plax";
         bool worked = t->FileOpWorks(NFC_FILE_RENAME, {disk, renamed}, sound);
         EXPECT_NE(std::filesystem::exists(disk), worked);
         if (worked) {
           std::filesystem::rename(renamed, disk);
           std::filesystem::rename(t->root_ + "/renamed-flat.plax", t->root_ + "/good-flat.plax");
           WriteDescriptor(disk, "good-flat.plax");
         }
         return worked;
       }},
      {"delete",
       [](NfcServerHostilePeerTest *t, const std::string &disk, bool sound) {
         bool worked = t->FileOpWorks(NFC_FILE_DELETE, {disk}, sound);
         EXPECT_NE(std::filesystem::exists(disk), worked);
         return worked;
       }},
  };
  // The ways a disk reaches out: an extent named absolute or through "..", a change-tracking
  // file or a digest elsewhere, a parent elsewhere.
  std::string parent = outsideDir_ + "/parent.plax";
  ASSERT_FALSE(MakeFlatDisk(parent, 8, 6).empty());
  WritePatternFile(outsideDir_ + "/evil.ctk", 512);
  WritePatternFile(outsideDir_ + "/evil.digest", 512);
  struct Escape {
    const char *what;
    std::function<void()> make;
  };
  const Escape escapes[] = {
      {"absolute extent", [&] { WriteDescriptor(evil, secret_); }},
      {"extent through ..", [&] { WriteDescriptor(evil, "../elsewhere/secret.bin"); }},
      {"change tracking elsewhere",
       [&] {
         MakeFlatImage(root_ + "/evil-flat.plax", 8);
         WriteDescriptor(evil, "evil-flat.plax",
                         "changeTrackPath=\"" + outsideDir_ + "/evil.ctk\"\n");
       }},
      {"digest elsewhere",
       [&] {
         MakeFlatImage(root_ + "/evil-flat.plax", 8);
         WriteDescriptor(evil, "evil-flat.plax", "",
                         "ddb.digestFilename = \"../elsewhere/evil.digest\"\n"
                         "ddb.digestType = \"file\"\n");
       }},
      {"parent elsewhere", [&] { ASSERT_TRUE(DivuVov_IsSuccess(TestCreateChild(parent, evil))); }},
  };
  DirectoryWatch watch(outsideDir_);
  for (const Route &route : routes) {
    SCOPED_TRACE(route.name);
    if (std::string(route.name) != "delete") {
      Restart();
      EXPECT_TRUE(route.works(this, good, true));
    }
    for (const Escape &escape : escapes) {
      SCOPED_TRACE(escape.what);
      for (const auto &entry : std::filesystem::directory_iterator(root_)) {
        if (entry.path().filename().string().rfind("evil", 0) == 0) {
          std::filesystem::remove(entry.path());
        }
      }
      escape.make();
      std::string parentBefore = FileBytes(parent);
      Restart();
      watch.Events();
      EXPECT_FALSE(route.works(this, evil, false));
      // The server is done with the request: nothing of the outside directory was opened.
      Restart();
      EXPECT_EQ(watch.Events(), 0);
      EXPECT_TRUE(ReadFileRange(secret_, 0, 8 * 512) == secretBytes_);
      EXPECT_EQ(FileBytes(parent), parentBefore);
      EXPECT_TRUE(std::filesystem::exists(outsideDir_ + "/evil.ctk"));
      EXPECT_TRUE(std::filesystem::exists(outsideDir_ + "/evil.digest"));
    }
  }
  // The sound disk is deleted last, its files with it.
  Restart();
  SendNameList(NFC_FILE_DELETE, {good});
  NfcMessage status = Receive();
  EXPECT_EQ(NfcMessageGetType(&status), NFC_FILE_OP_STATUS);
  EXPECT_FALSE(std::filesystem::exists(root_ + "/good-flat.plax"));
}

/* A disk at the top of the served tree whose extent is a link to a file inside the tree is
 * deleted and renamed: the link goes or moves as a link (the top of the tree is where it
 * stands), and the file it points at is never touched. */
TEST_F(NfcServerHostilePeerTest, ADiskAtTheTopWhoseExtentIsALinkInTheTreeIsDeletedAndRenamed) {
  std::filesystem::create_directory(root_ + "/store");
  std::string real = root_ + "/store/real-flat.plax";
  std::vector<uint8_t> bytes = MakeFlatImage(real, 8, 7);
  std::string disk = root_ + "/top.plax";
  std::string link = root_ + "/top-flat.plax";
  auto make = [&] {
    std::filesystem::create_symlink("store/real-flat.plax", link);
    WriteDescriptor(disk, "top-flat.plax");
  };
  std::vector<uint16_t> failed;

  make();
  Restart();
  EXPECT_EQ(FileOp(NFC_FILE_DELETE, {disk}, 0, &failed).succeeded, 1);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(disk)));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
  EXPECT_TRUE(ReadFileRange(real, 0, bytes.size()) == bytes);

  make();
  std::string renamed = root_ + "/moved.plax";
  std::string movedLink = root_ + "/moved-flat.plax";
  Restart();
  EXPECT_EQ(FileOp(NFC_FILE_RENAME, {disk, renamed}, 0, &failed).succeeded, 1);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(disk)));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
  EXPECT_TRUE(std::filesystem::exists(renamed));
  ASSERT_TRUE(std::filesystem::is_symlink(movedLink));
  EXPECT_EQ(std::filesystem::read_symlink(movedLink), "store/real-flat.plax");
  EXPECT_TRUE(ReadFileRange(real, 0, bytes.size()) == bytes);
  // And the renamed disk goes whole, its link with it and its target kept.
  EXPECT_EQ(FileOp(NFC_FILE_DELETE, {renamed}, 0, &failed).succeeded, 1);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(movedLink)));
  EXPECT_TRUE(ReadFileRange(real, 0, bytes.size()) == bytes);
}

/* An encrypted disk whose descriptor is sealed: its file names are read only with its keys, so
 * the server's look at a disk's files before the work sees none of them. The judge of the disk
 * work itself must keep a change-tracking file named outside the tree out of reach: no route
 * opens, creates or removes it, nor does the disk's open with its keys under the server's judge. */
TEST_F(NfcServerHostilePeerTest, AnEncryptedDisksChangeTrackingFileOutsideTheTreeIsNeverReached) {
  const char *phrase = "the pass phrase of the disk";
  RingPtr ring = RingOfPassphrase(phrase);
  // A true change-tracking file outside: that of an encrypted disk there.
  std::string outsideDisk = outsideDir_ + "/tracked.plax";
  {
    DivuVovEncryption *encryption = DivuVovEncryption_Create(1);
    ASSERT_NE(encryption, nullptr);
    DivuVovEncryption_SetUserRing(encryption, ring.get());
    DivuVovCreateParam param =
        TestDiskCreateParam(outsideDisk, DIVUVOV_CREATETYPE_MONOLITHIC_FLAT, 8);
    param.encryption = encryption;
    ASSERT_TRUE(DivuVov_IsSuccess(DivuVov_Create(&param, nullptr, nullptr)));
    DivuVovEncryption_Free(encryption);
    DiskHandle *disk = nullptr;
    ASSERT_TRUE(DivuVov_IsSuccess(DivuVov_Open(outsideDisk.c_str(), 0, ring.get(), &disk)));
    ASSERT_TRUE(DivuVov_IsSuccess(DivuVov_EnableChangeTracking(disk, 64 * 1024, true)));
    DivuVov_Close(disk);
  }
  std::string tracker = outsideDir_ + "/tracked-ctk.plax";
  ASSERT_TRUE(std::filesystem::exists(tracker));
  std::string trackerBytes = FileBytes(tracker);

  // Disks in the tree with sealed descriptors: a sound one, and one naming that file.
  const CryptoCipher *cipher = nullptr;
  ASSERT_EQ(CryptoCipher_FromString("AES-128", &cipher), CRYPTO_ERROR_SUCCESS);
  auto seal = [&](const std::string &name, const char *trackPath) {
    std::string extentPath = root_ + "/" + name + "-flat.plax";
    MakeFlatImage(extentPath, 8);
    std::string path = root_ + "/" + name + ".plax";
    CryptoSectorKey *dataKey = nullptr;
    EXPECT_EQ(CryptoSectorKey_Create(cipher, &dataKey), CRYPTO_ERROR_SUCCESS);
    EXPECT_EQ(WriteSealedFlatDescriptor(path, extentPath, 8, dataKey, ring.get(), trackPath), 0u);
    CryptoSectorKey_Release(dataKey);
    // Sealed: the names are not in the clear.
    EXPECT_EQ(FileBytes(path).find("flat.plax"), std::string::npos);
    return path;
  };
  std::string sound = seal("sound", nullptr);
  std::string evil = seal("evil", "../elsewhere/tracked-ctk.plax");

  // The disk work of the server with the keys: the open of a get or a put done under its judge.
  auto openWithKeys = [&](const std::string &disk) {
    NfcDiskJudge judge(server_, NFC_ACCESS_READ, NFC_ACCESS_READ | NFC_ACCESS_WRITE);
    NfcFileHandle handle = {};
    handle.options.source = true;
    handle.options.diskText = strdup(phrase);
    NfcErrorCode code = NfcFileOpenLocal(server_, disk.c_str(), 0, NFC_FILE_DISK, &handle);
    NfcFileCloseBackend(&handle);
    NfcFile_DestroyHandle(&handle);
    return code == NFC_SUCCESS;
  };
  Nfc_SetPermissionCallback(server_, AllowUnder, &root_);
  EXPECT_TRUE(openWithKeys(sound));

  // A route of a peer: true when the server did the work.
  struct Route {
    const char *name;
    std::function<bool()> works;
  };
  auto fileOp = [&](uint32_t type, const std::vector<std::string> &paths) {
    SendNameList(type, paths);
    Nfc_FreeSession(client_);
    client_ = nullptr;
    return ServerResult() == NFC_SUCCESS;
  };
  const Route routes[] = {
      {"open with the keys under the server's judge", [&] { return openWithKeys(evil); }},
      {"block access",
       [&] {
         NfcFssrvrOpenAccess access = {0, 0};
         return NfcFssrvrClientOpen(client_, evil.c_str(), NFC_FSSRVR_OPEN_KIND_DISK, &access,
                                    nullptr, nullptr) == NFC_SUCCESS;
       }},
      {"files information", [&] { return FilesInfoStatus(evil, NFC_FILE_DISK) == 0; }},
      {"copy",
       [&] {
         return fileOp(NFC_FILE_COPY, {evil, root_ + "/copy.plax"});
       }},
      {"rename",
       [&] {
         return fileOp(NFC_FILE_RENAME, {evil, root_ + "/renamed.plax"});
       }},
      {"delete", [&] { return fileOp(NFC_FILE_DELETE, {evil}); }},
  };
  DirectoryWatch watch(outsideDir_);
  for (const Route &route : routes) {
    SCOPED_TRACE(route.name);
    Restart();
    watch.Events();
    route.works();
    Restart();
    EXPECT_EQ(watch.Events(), 0);
    EXPECT_EQ(FileBytes(tracker), trackerBytes);
    // What a route moved comes back for the next one.
    if (std::filesystem::exists(root_ + "/renamed.plax")) {
      std::filesystem::rename(root_ + "/renamed.plax", evil);
    }
    if (!std::filesystem::exists(evil)) {
      evil = seal("evil", "../elsewhere/tracked-ctk.plax");
    }
  }
  // The disk does reach out: opened with its keys and no judge, that file is opened.
  NfcFileHandle handle = {};
  handle.options.source = true;
  handle.options.diskText = strdup(phrase);
  NfcFileOpenLocal(server_, evil.c_str(), 0, NFC_FILE_DISK, &handle);
  NfcFileCloseBackend(&handle);
  NfcFile_DestroyHandle(&handle);
  EXPECT_GT(watch.Events(), 0);
}

TEST_F(NfcServerHostilePeerTest, TheParentOfAChildPutIsJudgedForWriting) {
  std::string parent = outsideDir_ + "/parent.plax";
  ASSERT_FALSE(MakeFlatDisk(parent, 8, 5).empty());
  std::string before = FileBytes(parent);
  StartServer();
  NfcMessage reply = PutChild(root_ + "/child.plax", parent);
  EXPECT_EQ(ErrorCode(reply), NFC_NO_PERMISSION);
  EXPECT_EQ(FileBytes(parent), before);
  EXPECT_FALSE(std::filesystem::exists(root_ + "/child.plax"));

  // Inside the tree, a parent that the check lets be read only is refused as well.
  std::string inside = root_ + "/base.plax";
  ASSERT_FALSE(MakeFlatDisk(inside, 8, 5).empty());
  before = FileBytes(inside);
  static std::string readOnly;
  readOnly = inside;
  Restart();
  Nfc_FreeSession(client_);
  serverThread_.join();
  Nfc_FreeSession(server_);
  MakeNfcSessionPair(&client_, &server_);
  Nfc_SetPermissionCallback(
      server_,
      [](void *data, const char *path, uint32_t access) {
        return (access == NFC_ACCESS_READ || path != readOnly) && AllowUnder(data, path, access);
      },
      &root_);
  StartServer(false);
  reply = PutChild(root_ + "/child.plax", inside);
  EXPECT_EQ(ErrorCode(reply), NFC_NO_PERMISSION);
  EXPECT_EQ(FileBytes(inside), before);
}

/* A child's parent whose extent is a link in the tree is opened through that link, as judged: the
 * link's folder exchanged after the judge for a link to another folder of the tree, holding an
 * extent of the same name, refuses the put and leaves that folder unopened. */
TEST_F(NfcServerHostilePeerTest, AChildPutWhoseParentsLinkedFolderIsExchangedReachesNoOtherFolder) {
  std::filesystem::create_directory(root_ + "/store");
  std::filesystem::create_directory(root_ + "/other");
  MakeFlatImage(root_ + "/store/top-flat.plax", 8, 5);
  std::vector<uint8_t> otherBytes = MakeFlatImage(root_ + "/other/top-flat.plax", 8, 9);
  std::filesystem::create_symlink("store/top-flat.plax", root_ + "/top-flat.plax");
  std::string parent = root_ + "/top.plax";
  WriteDescriptor(parent, "top-flat.plax");
  static std::string tree;
  tree = root_;
  nfcServerBeforeOpenHook = [](const char *) {
    std::filesystem::rename(tree + "/store", tree + "/store-was");
    std::filesystem::create_directory_symlink("other", tree + "/store");
  };
  DirectoryWatch watch(root_ + "/other");
  StartServer();
  NfcMessage reply = PutChild(root_ + "/child.plax", parent, NFC_DISK_CREATE_ZELT);
  nfcServerBeforeOpenHook = nullptr;
  EXPECT_NE(ErrorCode(reply), NFC_INVALID_REQUEST) << "the put was taken";
  EXPECT_FALSE(std::filesystem::exists(root_ + "/child.plax"));
  EXPECT_EQ(watch.Events(), 0) << "the other folder was reached";
  EXPECT_TRUE(ReadFileRange(root_ + "/other/top-flat.plax", 0, otherBytes.size()) == otherBytes);
}

}  // namespace

namespace {

using NfcServerFileOpenTest = NfcServerHostilePeerTest;

/* Allows reading under the tree at data, nothing else. */
bool AllowReadingUnder(void *data, const char *path, uint32_t access) {
  return access == NFC_ACCESS_READ && NfcServerHostilePeerTest::AllowUnderTree(data, path, access);
}

TEST_F(NfcServerFileOpenTest, AnOpenThatCanChangeTheFileNeedsWriting) {
  std::string file = root_ + "/file.bin";
  struct Case {
    const char *what;
    uint32_t access;
    uint32_t action;
    bool exists;
  };
  const Case cases[] = {
      {"write access", FILEIO_OPEN_ACCESS_WRITE, FILEIO_OPEN, true},
      {"emptied", FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN_EMPTY, true},
      {"created when missing", FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN_CREATE, false},
      {"created new", FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN_CREATE_SAFE, false},
      {"created or emptied", FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN_CREATE_EMPTY, true},
      {"removed once open", FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_DELETE_ASAP, FILEIO_OPEN, true},
      {"appended", FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_APPEND, FILEIO_OPEN, true},
  };
  auto open = [&](bool writable, uint32_t access, uint32_t action) {
    Nfc_FreeSession(client_);
    if (serverThread_.joinable()) {
      serverThread_.join();
    }
    Nfc_FreeSession(server_);
    MakeNfcSessionPair(&client_, &server_);
    Nfc_SetPermissionCallback(server_, writable ? AllowUnderTree : AllowReadingUnder, &root_);
    StartServer(false);
    NfcFssrvrOpenAccess request = {access, action};
    return NfcFssrvrClientOpen(client_, file.c_str(), NFC_FSSRVR_OPEN_KIND_FILE, &request, nullptr,
                               nullptr);
  };
  // Reading alone is what the check allows.
  WritePatternFile(file, 100);
  EXPECT_EQ(open(false, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN), NFC_SUCCESS);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(file);
    if (c.exists) {
      WritePatternFile(file, 100);
    }
    std::string before = c.exists ? FileBytes(file) : "";
    EXPECT_EQ(open(false, c.access, c.action), NFC_NO_PERMISSION);
    EXPECT_EQ(std::filesystem::exists(file), c.exists);
    if (c.exists) {
      EXPECT_EQ(FileBytes(file), before);
    }
    // With writing allowed the same open is served.
    EXPECT_EQ(open(true, c.access, c.action), NFC_SUCCESS);
  }
}

TEST(NfcServerPeerAccess, TheServersOwnPrivilegesAreNeverLent) {
  bool changes = true;
  EXPECT_EQ(NfcFssrvrPeerFileAccess(FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_PRIVILEGED, FILEIO_OPEN,
                                    &changes),
            FILEIO_OPEN_ACCESS_READ);
  EXPECT_FALSE(changes);
  EXPECT_EQ(NfcFssrvrPeerFileAccess(FILEIO_OPEN_ACCESS_RW | FILEIO_OPEN_PRIVILEGED_IOCTL,
                                    FILEIO_OPEN, &changes),
            FILEIO_OPEN_ACCESS_RW);
  EXPECT_TRUE(changes);
}

/* What the seam does between the check and the open. */
std::function<void(const char *)> beforeOpen;

void BeforeOpen(const char *judged) {
  if (beforeOpen) {
    beforeOpen(judged);
  }
}

TEST_F(NfcServerFileOpenTest, WhatIsOpenedIsWhatWasJudged) {
  std::filesystem::create_directory(root_ + "/sub");
  std::string file = root_ + "/sub/file.bin";
  std::filesystem::copy_file(secret_, outsideDir_ + "/file.bin");
  struct Swap {
    const char *what;
    std::function<void()> swap;
  };
  const Swap swaps[] = {
      {"the file becomes a link out",
       [&] {
         std::filesystem::remove(file);
         std::filesystem::create_symlink(secret_, file);
       }},
      {"its directory becomes a link out",
       [&] {
         std::filesystem::rename(root_ + "/sub", root_ + "/old");
         std::filesystem::create_symlink(outsideDir_, root_ + "/sub");
       }},
  };
  auto getAs = [&](uint32_t kind) {
    NfcGetFilePayload get = {kind, static_cast<uint32_t>(file.size() + 1), 0};
    NfcMessage message;
    NfcEncodeGetFile(&message, &get);
    Send(message, file.c_str(), file.size() + 1);
    NfcMessage reply = Receive();
    if (NfcMessageGetType(&reply) == NFC_ERROR) {
      ErrorText(reply);
      return false;
    }
    return true;
  };
  auto blockAccess = [&](uint32_t access, FileIOOpenAction action) {
    return [&, access, action] {
      NfcFssrvrOpenAccess request = {access, action};
      return NfcFssrvrClientOpen(client_, file.c_str(), NFC_FSSRVR_OPEN_KIND_FILE, &request,
                                 nullptr, nullptr) == NFC_SUCCESS;
    };
  };
  struct Route {
    const char *name;
    std::function<bool()> opens;
  };
  const Route routes[] = {
      {"block access", blockAccess(FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN)},
      {"block access, read-write", blockAccess(FILEIO_OPEN_ACCESS_RW, FILEIO_OPEN)},
      {"block access, emptied", blockAccess(FILEIO_OPEN_ACCESS_RW, FILEIO_OPEN_EMPTY)},
      {"block access, created or emptied",
       blockAccess(FILEIO_OPEN_ACCESS_RW, FILEIO_OPEN_CREATE_EMPTY)},
      {"block access, removed once open",
       blockAccess(FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_DELETE_ASAP, FILEIO_OPEN)},
      {"block access, locked",
       blockAccess(FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_LOCKED, FILEIO_OPEN)},
      {"get", [&] { return getAs(NFC_FILE_RAW); }},
      {"get as text", [&] { return getAs(NFC_FILE_TEXT); }},
  };
  std::string outsideBytes = FileBytes(outsideDir_ + "/file.bin");
  nfcServerBeforeOpenHook = BeforeOpen;
  for (const Route &route : routes) {
    SCOPED_TRACE(route.name);
    for (const Swap &swap : swaps) {
      SCOPED_TRACE(swap.what);
      std::filesystem::remove_all(root_ + "/sub");
      std::filesystem::remove_all(root_ + "/old");
      std::filesystem::create_directory(root_ + "/sub");
      WritePatternFile(file, 100);
      // Untouched between check and open, the file is served.
      beforeOpen = nullptr;
      Restart();
      EXPECT_TRUE(route.opens());
      bool swapped = false;
      beforeOpen = [&](const char *) {
        if (!swapped) {
          swapped = true;
          swap.swap();
        }
      };
      Restart();
      DirectoryWatch watch(outsideDir_);
      EXPECT_FALSE(route.opens());
      Restart();
      EXPECT_TRUE(swapped);
      EXPECT_EQ(watch.Events(), 0);
      EXPECT_TRUE(FileBytes(outsideDir_ + "/file.bin") == outsideBytes);
      EXPECT_TRUE(std::filesystem::exists(outsideDir_ + "/file.bin"));
    }
  }
  // A put writes beside its destination: a directory swapped out between check and open is
  // refused, and nothing is left in the directory it led to.
  std::set<std::string> outsideBefore;
  for (const auto &entry : std::filesystem::directory_iterator(outsideDir_)) {
    outsideBefore.insert(entry.path().filename());
  }
  for (bool swapped : {false, true}) {
    SCOPED_TRACE(swapped ? "put, directory swapped" : "put");
    std::filesystem::remove_all(root_ + "/sub");
    std::filesystem::remove_all(root_ + "/old");
    std::filesystem::create_directory(root_ + "/sub");
    beforeOpen = nullptr;
    bool made = false;
    if (swapped) {
      beforeOpen = [&](const char *) {
        if (!made) {
          made = true;
          swaps[1].swap();
        }
      };
    }
    Restart();
    AnnouncePut(root_ + "/sub/new.bin", 10);
    // An accepted put is answered only once its data has come: a request out of place then is.
    NfcMessage stray;
    NfcInitMessage(&stray, 99);
    Send(stray);
    EXPECT_EQ(ErrorCode(Receive()), swapped ? NFC_NO_PERMISSION : NFC_INVALID_REQUEST);
    ServerResult();
    EXPECT_EQ(made, swapped);
  }
  std::set<std::string> outsideAfter;
  for (const auto &entry : std::filesystem::directory_iterator(outsideDir_)) {
    outsideAfter.insert(entry.path().filename());
  }
  EXPECT_EQ(outsideAfter, outsideBefore);
  beforeOpen = nullptr;
  nfcServerBeforeOpenHook = nullptr;
}

/* The names in a directory. */
std::set<std::string> Listing(const std::string &directory) {
  std::set<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(directory)) {
    names.insert(entry.path().filename());
  }
  return names;
}

/* A put writes where its check looked: its directory, or one above it, swapped for a link out of
 * the tree between the check and the creation of the file leads nowhere; nothing is created in
 * (nor removed from) the directory the link leads to. The server's window is hit, between its
 * check and the open; a plain file never goes through the object layer's judge, whose own window
 * is then never reached. */
TEST_F(NfcServerFileOpenTest, APutOrCopyCreatesOnlyInTheDirectoryItsCheckSaw) {
  std::string sub = root_ + "/sub";
  std::string target = sub + "/new.bin";
  std::filesystem::create_directory(outsideDir_ + "/sub");
  std::string source = dir_ / "source.txt";
  {
    std::ofstream out(source, std::ios::binary);
    for (int i = 0; i < 300; i++) {
      out << "line " << i << " of the file put\n";
    }
  }
  struct Swap {
    const char *what;
    std::string lands;  // where the file would be created through the link
    std::function<void()> swap;
  };
  const Swap swaps[] = {
      {"its directory becomes a link out", outsideDir_,
       [&] {
         std::filesystem::rename(sub, root_ + "/old");
         std::filesystem::create_symlink(outsideDir_, sub);
       }},
      {"a directory above it becomes a link out", outsideDir_ + "/sub",
       [&] {
         std::filesystem::rename(root_, root_ + "-old");
         std::filesystem::create_symlink(outsideDir_, root_);
       }},
  };
  auto reset = [&] {
    if (std::filesystem::is_symlink(root_)) {
      std::filesystem::remove(root_);
      std::filesystem::rename(root_ + "-old", root_);
    }
    if (std::filesystem::is_symlink(sub)) {
      std::filesystem::remove(sub);
    }
    std::filesystem::remove_all(root_ + "/old");
    std::filesystem::remove_all(sub);
    std::filesystem::create_directory(sub);
  };
  struct Seam {
    const char *what;
    bool server;  // else the object layer's, which a plain file never reaches
  };
  const Seam seams[] = {{"between the server's check and the open", true},
                        {"between the object layer's judge and its open", false}};
  bool swapNow = false;
  bool swapped = false;
  const Swap *swap = nullptr;
  std::string hooked = target;  // the path whose first check is followed by the swap
  auto maybeSwap = [&](const char *path) {
    if (swapNow && !swapped && path == hooked) {
      swapped = true;
      swap->swap();
    }
  };
  for (uint32_t kind : {NFC_FILE_RAW, NFC_FILE_TEXT}) {
    SCOPED_TRACE(kind == NFC_FILE_RAW ? "binary" : "text");
    for (const Seam &seam : seams) {
      SCOPED_TRACE(seam.what);
      for (const Swap &s : swaps) {
        SCOPED_TRACE(s.what);
        swap = &s;
        if (seam.server) {
          nfcServerBeforeOpenHook = BeforeOpen;
          beforeOpen = maybeSwap;
        } else {
          objLib_BeforeJudgedOpenHook = BeforeDiskOpen;
          beforeDiskOpen = maybeSwap;
        }
        // Untouched, the put is served and the file arrives whole.
        reset();
        swapNow = false;
        Restart();
        AnnouncePut(target, std::filesystem::file_size(source), 0, kind);
        NfcFileHandle in = {};
        in.options.source = true;
        ASSERT_EQ(NfcFile_Open(client_, source.c_str(), 0, kind, &in), NFC_SUCCESS);
        EXPECT_EQ(NfcFile_Send(&in, nullptr, nullptr), NFC_SUCCESS);
        NfcFileCloseBackend(&in);
        NfcFile_DestroyHandle(&in);
        NfcMessage done = Receive();
        EXPECT_EQ(NfcMessageGetType(&done), PUTFILE_DONE);
        EXPECT_EQ(FileBytes(target), FileBytes(source));
        EXPECT_EQ(Listing(sub), std::set<std::string>{"new.bin"});

        // Swapped, it is refused and the outside is not touched.
        reset();
        std::set<std::string> before = Listing(s.lands);
        DirectoryWatch watch(s.lands);
        swapNow = true;
        swapped = false;
        Restart();
        AnnouncePut(target, 10, 0, kind);
        // An accepted put is answered only once its data has come: a request out of place then
        // is.
        NfcMessage stray;
        NfcInitMessage(&stray, 99);
        Send(stray);
        EXPECT_EQ(ErrorCode(Receive()), seam.server ? NFC_NO_PERMISSION : NFC_INVALID_REQUEST);
        Restart();
        EXPECT_EQ(swapped, seam.server);
        EXPECT_EQ(watch.Events(), 0);
        EXPECT_EQ(Listing(s.lands), before);
        // Nor is a temporary file left where the directory went.
        std::string moved =
            std::filesystem::exists(root_ + "/old") ? root_ + "/old" : root_ + "-old/sub";
        EXPECT_TRUE(!std::filesystem::is_directory(moved) || Listing(moved).empty());
        swapNow = false;
        beforeOpen = nullptr;
        beforeDiskOpen = nullptr;
        nfcServerBeforeOpenHook = nullptr;
        objLib_BeforeJudgedOpenHook = nullptr;
      }
    }
  }
  // A copy the server makes writes its file the same way: its directory swapped once judged
  // leads nowhere.
  reset();
  std::string copied = root_ + "/copied.bin";
  WritePatternFile(copied, 5000);
  nfcServerBeforeOpenHook = BeforeOpen;
  beforeOpen = maybeSwap;
  swap = &swaps[0];
  for (bool swapping : {false, true}) {
    SCOPED_TRACE(swapping ? "copy, its directory swapped" : "copy");
    reset();
    std::set<std::string> before = Listing(outsideDir_);
    DirectoryWatch watch(outsideDir_);
    swapNow = swapping;
    swapped = false;
    Restart();
    std::vector<uint16_t> failed;
    EXPECT_EQ(FileOp(NFC_FILE_COPY, {copied, target}, 0, &failed).succeeded, swapping ? 0 : 1);
    Restart();
    EXPECT_EQ(swapped, swapping);
    EXPECT_EQ(watch.Events(), 0);
    EXPECT_EQ(Listing(outsideDir_), before);
    if (!swapping) {
      EXPECT_EQ(FileBytes(target), FileBytes(copied));
    }
  }
  // Nor does it read another file than the one judged: the source's directory swapped for a
  // link to a file of the same name outside is not followed, and nothing of it is copied.
  std::filesystem::copy_file(secret_, outsideDir_ + "/source.bin");
  hooked = sub + "/source.bin";
  std::string copy = root_ + "/copy.bin";
  for (bool swapping : {false, true}) {
    SCOPED_TRACE(swapping ? "copy, its source's directory swapped" : "copy of a source in it");
    reset();
    std::filesystem::remove(copy);
    WritePatternFile(hooked, 3000);
    std::string sourceBytes = FileBytes(hooked);
    DirectoryWatch watch(outsideDir_);
    swapNow = swapping;
    swapped = false;
    Restart();
    std::vector<uint16_t> failed;
    EXPECT_EQ(FileOp(NFC_FILE_COPY, {hooked, copy}, 0, &failed).succeeded, swapping ? 0 : 1);
    Restart();
    EXPECT_EQ(swapped, swapping);
    EXPECT_EQ(watch.Events(), 0);
    EXPECT_EQ(std::filesystem::exists(copy), !swapping);
    if (!swapping) {
      EXPECT_EQ(FileBytes(copy), sourceBytes);
    }
  }
  beforeOpen = nullptr;
  nfcServerBeforeOpenHook = nullptr;
  reset();
}

/* The same swap made at any moment by a racing client: a directory of the tree traded, again and
 * again, with a link out of it while puts into it go on. Whatever each put meets, nothing is ever
 * created in the directory outside. */
TEST_F(NfcServerFileOpenTest, APutRacingADirectorySwapNeverCreatesOutside) {
  std::string sub = root_ + "/sub";
  std::string link = root_ + "/link";
  std::filesystem::create_directory(sub);
  std::filesystem::create_symlink(outsideDir_, link);
  std::set<std::string> before = Listing(outsideDir_);
  DirectoryWatch watch(outsideDir_);
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop) {
      renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
    }
  });
  int accepted = 0;
  for (int i = 0; i < 300; i++) {
    Restart();
    AnnouncePut(sub + "/new-" + std::to_string(i) + ".bin", 10);
    NfcMessage stray;
    NfcInitMessage(&stray, 99);
    Send(stray);
    uint32_t code = ErrorCode(Receive());
    EXPECT_TRUE(code == NFC_INVALID_REQUEST || code == NFC_NO_PERMISSION) << code;
    accepted += code == NFC_INVALID_REQUEST ? 1 : 0;
  }
  Restart();
  stop = true;
  swapper.join();
  EXPECT_EQ(watch.Events(), 0) << accepted << " of 300 puts accepted";
  EXPECT_EQ(Listing(outsideDir_), before);
}

/* A put over an existing file that the file system cuts short keeps the old file and leaves no
 * temporary file behind. */
TEST_F(NfcServerFileOpenTest, APutCutShortByAFullDiskKeepsTheOldFile) {
  std::string dest = root_ + "/dest.bin";
  WritePatternFile(dest, 3000);
  std::string old = FileBytes(dest);
  std::string source = dir_ / "source.bin";
  WritePatternFile(source, 400000);
  Restart();
  {
    FileSizeLimit limit(100000);
    AnnouncePut(dest, 400000, NFC_FLAG_OVERWRITE);
    NfcFileHandle in = {};
    in.options.source = true;
    ASSERT_EQ(NfcFile_Open(client_, source.c_str(), 0, NFC_FILE_RAW, &in), NFC_SUCCESS);
    // The server may give up and go before all of it is sent.
    NfcFile_Send(&in, nullptr, nullptr);
    NfcFileCloseBackend(&in);
    NfcFile_DestroyHandle(&in);
    Nfc_FreeSession(client_);
    client_ = nullptr;
    EXPECT_NE(ServerResult(), NFC_SUCCESS);
  }
  EXPECT_EQ(FileBytes(dest), old);
  EXPECT_EQ(Listing(root_), std::set<std::string>{"dest.bin"});
  // Without the limit the same put replaces it.
  Restart();
  AnnouncePut(dest, 400000, NFC_FLAG_OVERWRITE);
  SendFileData(source);
  NfcMessage done = Receive();
  EXPECT_EQ(NfcMessageGetType(&done), PUTFILE_DONE);
  EXPECT_EQ(FileBytes(dest), FileBytes(source));
  EXPECT_EQ(Listing(root_), std::set<std::string>{"dest.bin"});
}

TEST_F(NfcServerFileOpenTest, ADiskFileSwappedAfterItsCheckIsNotFollowed) {
  std::string disk = root_ + "/disk.plax";
  std::string extent = root_ + "/disk-flat.plax";
  struct Swap {
    const char *what;
    std::function<void()> swap;
  };
  const Swap swaps[] = {
      {"the extent becomes a link out",
       [&] {
         std::filesystem::remove(extent);
         std::filesystem::create_symlink(secret_, extent);
       }},
      {"the extent's directory becomes a link out",
       [&] {
         std::filesystem::rename(root_, root_ + "-old");
         std::filesystem::create_symlink(outsideDir_, root_);
       }},
  };
  objLib_BeforeJudgedOpenHook = BeforeDiskOpen;
  for (const Swap &swap : swaps) {
    SCOPED_TRACE(swap.what);
    for (bool swapped : {false, true}) {
      if (std::filesystem::is_symlink(root_)) {
        std::filesystem::remove(root_);
      }
      std::filesystem::remove_all(root_);
      std::filesystem::remove_all(root_ + "-old");
      std::filesystem::remove(outsideDir_ + "/disk-flat.plax");
      std::filesystem::copy_file(secret_, outsideDir_ + "/disk-flat.plax");
      std::filesystem::create_directories(root_);
      ASSERT_FALSE(MakeFlatDisk(disk, 8, 4).empty());
      bool done = false;
      beforeDiskOpen = [&](const char *path) {
        if (swapped && !done && std::string(path).find("disk-flat.plax") != std::string::npos) {
          done = true;
          swap.swap();
        }
      };
      Restart();
      std::string outsideBefore = FileBytes(outsideDir_ + "/disk-flat.plax");
      DirectoryWatch watch(outsideDir_);
      watch.Events();
      NfcFssrvrOpenAccess access = {0, 0};
      NfcErrorCode code = NfcFssrvrClientOpen(client_, disk.c_str(), NFC_FSSRVR_OPEN_KIND_DISK,
                                              &access, nullptr, nullptr);
      EXPECT_EQ(code == NFC_SUCCESS, !swapped) << code;
      EXPECT_EQ(done, swapped);
      Restart();
      beforeDiskOpen = nullptr;
      // Nothing outside was opened through the swapped-in name.
      EXPECT_EQ(watch.Events(), 0);
      EXPECT_EQ(FileBytes(outsideDir_ + "/disk-flat.plax"), outsideBefore);
    }
  }
  beforeDiskOpen = nullptr;
  objLib_BeforeJudgedOpenHook = nullptr;
  if (std::filesystem::is_symlink(root_)) {
    std::filesystem::remove(root_);
  }
  std::filesystem::remove_all(root_ + "-old");
  std::filesystem::create_directories(root_);
}

TEST_F(NfcServerHostilePeerTest, FilesInformationRecordsCountAgainstTheMemoryLimit) {
  std::string inside = root_ + "/inside.bin";
  WritePatternFile(inside, 1234);
  StartServer();
  EXPECT_EQ(FilesInfoStatus(inside, NFC_FILE_RAW), 0u);
  // Endless empty records: the server stops taking them at its memory limit.
  NfcMessage message;
  NfcEncodeU32Message(&message, NFC_GETFILES_INFO, 0xFFFFFFFF);
  Send(message);
  std::thread flood([this] {
    std::vector<uint8_t> records(NFC_FILE_INFO_SIZE * 4096);
    NfcFileInfoRecord record = {};
    for (size_t i = 0; i < 4096; i++) {
      NfcFileInfoEncode(&record, records.data() + i * NFC_FILE_INFO_SIZE);
    }
    // 300,000 records, far more than the limit holds.
    for (int i = 0; i < 74; i++) {
      if (NfcNet_Send(client_, records.data(), records.size()) != NFC_SUCCESS) {
        return;
      }
    }
    // A server that took them all is still waiting: the client goes.
    int fd = -1;
    if (NfcNet_GetSockFd(client_, &fd) == NFC_SUCCESS) {
      shutdown(fd, SHUT_RDWR);
    }
  });
  EXPECT_EQ(ServerResult(), NFC_NO_MEMORY);
  // The server's end of the connection goes, which ends the flood.
  Nfc_FreeSession(server_);
  server_ = nullptr;
  flood.join();
  // Its loop over, the server holds nothing reserved.
  EXPECT_EQ(nfcMemReserved.load(), 0u);
}

TEST_F(NfcServerHostilePeerTest, NoDiskOpenFlagsOrDiskKindBringTheServerDown) {
  // Whatever flags a peer opens a disk with, the open is answered (opened, or refused with the
  // disk library's error) and the server goes on: an extent that cannot be opened unbuffered is
  // tried buffered, as buffered.
  std::string flat = root_ + "/flat.plax";
  ASSERT_FALSE(MakeFlatDisk(flat, 8, 3).empty());
  std::string sparse = root_ + "/sparse.plax";
  ASSERT_TRUE(DivuVov_IsSuccess(TestCreateDisk(sparse, DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE, 64)));
  // Disks whose extent files are gone: the unbuffered open fails and the buffered one is tried.
  std::string flatGone = root_ + "/flatgone.plax";
  ASSERT_FALSE(MakeFlatDisk(flatGone, 8, 3).empty());
  std::filesystem::remove(FlatDiskExtentPath(flatGone));
  std::string sparseGone = root_ + "/sparsegone.plax";
  ASSERT_TRUE(DivuVov_IsSuccess(TestCreateDisk(sparseGone, DIVUVOV_CREATETYPE_TWOGB_SPARSE, 64)));
  std::filesystem::remove(root_ + "/sparsegone-s001.plax");
  std::string inside = root_ + "/inside.bin";
  WritePatternFile(inside, 100);
  struct Case {
    const char *what;
    std::string disk;
    uint32_t flags;
    uint32_t refusal;  // the disk library's error code of a refused open; success: it opens
  };
  const Case cases[] = {
      {"flat, direct, its extent gone", flatGone, OPEN_DIRECT, DIVUVOV_FILENOTFOUND},
      {"flat, read-only, direct, its extent gone", flatGone, OPEN_RDONLY | OPEN_DIRECT,
       DIVUVOV_FILENOTFOUND},
      {"split sparse, direct, its extent gone", sparseGone, OPEN_DIRECT, DIVUVOV_FILENOTFOUND},
      {"split sparse, read-only, direct, its extent gone", sparseGone, OPEN_RDONLY | OPEN_DIRECT,
       DIVUVOV_FILENOTFOUND},
      {"flat, direct", flat, OPEN_DIRECT, DIVUVOV_SUCCESS},
      {"flat, read-only, direct", flat, OPEN_RDONLY | OPEN_DIRECT, DIVUVOV_SUCCESS},
      {"sparse, direct", sparse, OPEN_DIRECT, DIVUVOV_SUCCESS},
      {"sparse, read-only, direct", sparse, OPEN_RDONLY | OPEN_DIRECT, DIVUVOV_SUCCESS},
      {"flat, buffered and direct", flat, OPEN_BUFFERED | OPEN_DIRECT, DIVUVOV_INVAL},
      {"flat, read-only, buffered and direct", flat, OPEN_RDONLY | OPEN_BUFFERED | OPEN_DIRECT,
       DIVUVOV_INVAL},
      {"sparse, buffered and direct", sparse, OPEN_BUFFERED | OPEN_DIRECT, DIVUVOV_INVAL},
      {"sparse, read-only, buffered and direct", sparse, OPEN_RDONLY | OPEN_BUFFERED | OPEN_DIRECT,
       DIVUVOV_INVAL},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Restart(true);
    NfcFssrvrOpenAccess access = {c.flags, 0};
    uint64_t subCode = 0;
    NfcErrorCode code = NfcFssrvrClientOpen(client_, c.disk.c_str(), NFC_FSSRVR_OPEN_KIND_DISK,
                                            &access, nullptr, &subCode);
    if (c.refusal == DIVUVOV_SUCCESS) {
      EXPECT_EQ(code, NFC_SUCCESS) << std::hex << subCode;
    } else {
      EXPECT_EQ(code, NFC_DIVUVOV_ERROR);
      EXPECT_EQ(DivuVov_ErrorCode(static_cast<DivuVovError>(subCode)), c.refusal);
    }
    if (code == NFC_SUCCESS) {
      EXPECT_EQ(NfcFssrvr_Close(client_, &subCode), NFC_SUCCESS);
    }
    // Still serving.
    Restart(true);
    EXPECT_EQ(FilesInfoStatus(inside, NFC_FILE_RAW), 0u);
  }
}

TEST_F(NfcServerHostilePeerTest, ARefusedGetKeepsAKeepServingSession) {
  std::string inside = root_ + "/inside.bin";
  WritePatternFile(inside, 1000);
  Restart(true);
  for (int i = 0; i < 2; i++) {
    AskGet(secret_);
    EXPECT_EQ(ErrorCode(Receive()), NFC_NO_PERMISSION);
  }
  AskGet(inside);
  NfcMessage reply = Receive();
  ASSERT_EQ(NfcMessageGetType(&reply), PUT_FILE);
  NfcPutFilePayload put;
  NfcDecodePutFile(&reply, &put);
  EXPECT_EQ(put.fileSize, 1000u);
  std::string back = root_ + "/back.bin";
  NfcFileHandle out = {};
  out.options.size = put.fileSize;
  ASSERT_EQ(NfcFile_Open(client_, back.c_str(), 0, NFC_FILE_RAW, &out), NFC_SUCCESS);
  EXPECT_EQ(NfcFile_Receive(&out, nullptr, nullptr), NFC_SUCCESS);
  EXPECT_EQ(NfcFileCloseBackend(&out), NFC_SUCCESS);
  NfcFile_DestroyHandle(&out);
  EXPECT_EQ(FileBytes(back), FileBytes(inside));

  // Without the setting the refusal ends the session.
  Restart(false);
  AskGet(secret_);
  EXPECT_EQ(ErrorCode(Receive()), NFC_NO_PERMISSION);
  EXPECT_EQ(ServerResult(), NFC_NO_PERMISSION);
}

TEST_F(NfcServerHostilePeerTest, AGetOfAFifoInTheTreeNeverWaitsOnIt) {
  // A local user puts FIFOs in the tree where a file, a disk's descriptor or its extent is
  // named. Opening one to read waits for a writer that never comes, and no session end reaches
  // a thread waiting there: the get is refused at once, and the log says the name is a FIFO. A
  // thread of the server seen asleep in an open (no open of a plain file sleeps so) is released
  // by the test and counted.
  struct Case {
    const char *what;
    uint32_t kind;
    const char *name;
    std::vector<const char *> fifos;
  };
  const Case cases[] = {
      {"a file", NFC_FILE_RAW, "pipe", {"pipe"}},
      {"a text file", NFC_FILE_TEXT, "tpipe", {"tpipe"}},
      {"a disk's descriptor", NFC_FILE_DISK, "dpipe.plax", {"dpipe.plax"}},
      {"a disk's extent", NFC_FILE_DISK, "epipe.plax", {"epipe-flat.plax"}},
  };
  WriteDescriptor(root_ + "/epipe.plax", "epipe-flat.plax");
  for (const Case &test : cases) {
    SCOPED_TRACE(test.what);
    for (const char *fifo : test.fifos) {
      ASSERT_EQ(mkfifo((root_ + "/" + fifo).c_str(), 0600), 0);
    }
    Restart(true);
    LogCollector log;
    std::atomic<bool> answered{false};
    int released = 0;
    std::thread releaser([&] {
      while (!answered && !AnyThreadSleepsInCall(SYS_openat) && !AnyThreadSleepsInCall(SYS_open)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (answered) {
        return;
      }
      released++;
      for (const char *fifo : test.fifos) {
        int writer = open((root_ + "/" + fifo).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) {
          close(writer);
        }
      }
    });
    std::string path = root_ + "/" + test.name;
    NfcGetFilePayload get = {test.kind, static_cast<uint32_t>(path.size() + 1), 0};
    NfcMessage message;
    NfcEncodeGetFile(&message, &get);
    Send(message, path.c_str(), path.size() + 1);
    NfcMessage reply = Receive();
    answered = true;
    releaser.join();
    EXPECT_EQ(released, 0) << "the server waited on a FIFO";
    EXPECT_EQ(NfcMessageGetType(&reply), NFC_ERROR);
    for (const char *fifo : test.fifos) {
      EXPECT_TRUE(log.Has("'" + root_ + "/" + fifo + "' refused: a FIFO, which "))
          << "the log does not say that " << fifo << " is a FIFO:\n"
          << log.All();
    }
  }
}

}  // namespace

/*
 * The plain roads of the shared table and the disk roads, in a program that binds the disk
 * library.
 */
namespace {

TEST_F(NfcServerRoadTest, ALinkChainLongerThanPathMaxOutOfTheTreeIsRefusedOnEveryRoad) {
  ExpectAnOverlongChainOutRefused(Roads());
}

TEST_F(NfcServerRoadTest, ADirectorySwappedForALinkOutAfterTheCheckLeadsNowhere) {
  // The disk library's judge is a further seam.
  objLib_BeforeJudgedOpenHook = BeforeDiskOpen;
  ExpectASwapAfterTheCheckLeadsNowhere(
      Roads(), {[](std::function<void(const char *)> swap) { beforeDiskOpen = std::move(swap); }});
  objLib_BeforeJudgedOpenHook = nullptr;
}

/* Each road's three hundred tries in five shards of sixty, so that a loaded machine runs them side
 * by side. */
class NfcServerRoadRace : public NfcServerRoadTest, public ::testing::WithParamInterface<int> {};

TEST_P(NfcServerRoadRace, ARaceSwappingADirectoryForALinkOutNeverReachesOutside) {
  ExpectARaceNeverReachesOutside(Roads(), 60);
}

INSTANTIATE_TEST_SUITE_P(Shards, NfcServerRoadRace, ::testing::Range(0, 5));

/* The journal seams of a delta applied in place: the swap before the journal is made, and where
 * the journal was made (its directory as the kernel names it). */
std::function<void()> beforeJournal;
std::string journalDirectory;

TEST_F(NfcServerRoadTest, ADeltaAppliedInPlaceKeepsItsJournalInTheDisksDirectory) {
  // A peer applies a delta to a disk of sub_ in place; sub_ is swapped for a link out once the
  // disk is open, before the journal of what the delta overwrites is made. The journal is made in
  // the directory the disk was judged and opened in, and nothing outside is touched, whether the
  // delta arrives whole or not.
  std::string disk = sub_ + "/tdisk.plax";
  gNfcFileDskBeforeJournal = [](const char *) {
    if (beforeJournal) {
      beforeJournal();
    }
  };
  gNfcFileDskJournalMade = [](int fd) {
    std::string text =
        std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd)).string();
    journalDirectory = text.substr(0, text.rfind('/'));
  };
  std::vector<uint8_t> block = NfcInPlaceDeltaBlock();
  for (bool whole : {true, false}) {
    SCOPED_TRACE(whole ? "the delta whole" : "the delta cut short");
    std::filesystem::remove_all(RealSub() + "/tdisk.plax");
    ASSERT_TRUE(DivuVov_IsSuccess(
        TestCreateDisk(RealSub() + "/tdisk.plax", DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE, 64)));
    std::map<std::string, std::string> before = Outside();
    bool swapped = false;
    beforeJournal = [&] {
      swapped = true;
      std::filesystem::rename(sub_, root_ + "/old");
      std::filesystem::create_symlink(outsideDir_, sub_);
    };
    journalDirectory.clear();
    Restart();
    DirectoryWatch watch(outsideDir_);
    AnnouncePut(disk, 0, NFC_FLAG_OVERWRITE, NFC_FILE_DELTA_DISK);
    EXPECT_EQ(NfcFile_SendMessage(client_, block.data(), block.size()), NFC_SUCCESS);
    if (whole) {
      EXPECT_EQ(NfcFile_SendMessage(client_, nullptr, 0), NFC_SUCCESS);
      NfcMessage done = Receive();
      ASSERT_EQ(NfcMessageGetType(&done), PUTFILE_DONE) << ErrorText(done);
    }
    Restart();
    EXPECT_TRUE(swapped);
    EXPECT_EQ(journalDirectory, root_ + "/old");
    EXPECT_EQ(watch.Events(), 0);
    EXPECT_EQ(Outside(), before);
    std::filesystem::remove(sub_);
    std::filesystem::rename(root_ + "/old", sub_);
  }
  beforeJournal = nullptr;
  gNfcFileDskBeforeJournal = nullptr;
  gNfcFileDskJournalMade = nullptr;
}

/* The seam of the file layer's by-name steps on a placed name. */
std::function<void(const char *)> namedStep;
void AtNamedStep(const char *, const char *path) {
  if (namedStep) {
    namedStep(path);
  }
}

/* A disk of sub_ deleted while sub_ is exchanged for a link to an empty directory of the tree. */
class NfcServerDiskDeleteTest : public NfcServerRoadTest {
 protected:
  void SetUp() override {
    NfcServerRoadTest::SetUp();
    std::filesystem::create_directory(root_ + "/empty");
    link_ = root_ + "/link";
    std::filesystem::create_directory_symlink(root_ + "/empty", link_);
  }
  void Exchange() { renameat2(AT_FDCWD, sub_.c_str(), AT_FDCWD, link_.c_str(), RENAME_EXCHANGE); }
  /* A fresh disk ddisk in sub_'s real directory, whatever its name is now. */
  void MakeDisk() {
    for (const char *name : {"ddisk.plax", "ddisk-flat.plax"}) {
      std::filesystem::remove(RealSub() + "/" + name);
    }
    ASSERT_FALSE(MakeFlatDisk(RealSub() + "/ddisk.plax", 8, 3).empty());
  }
  /* The disk's files left in sub_'s real directory. */
  int Left() {
    int left = 0;
    for (const char *name : {"ddisk.plax", "ddisk-flat.plax"}) {
      left += std::filesystem::exists(RealSub() + "/" + name) ? 1 : 0;
    }
    return left;
  }
  /* Another folder of the tree, other_, holding a disk of the same names as sub_'s, where link_
   * now leads: what a name resolved again after the exchange would reach. */
  void MakeOther() {
    other_ = root_ + "/other";
    std::filesystem::remove_all(other_);
    std::filesystem::create_directory(other_);
    ASSERT_FALSE(MakeFlatDisk(other_ + "/ddisk.plax", 8, 5).empty());
    std::filesystem::remove(link_);
    std::filesystem::create_directory_symlink(other_, link_);
  }
  /* The disk's files left in other_. */
  int OtherLeft() {
    int left = 0;
    for (const char *name : {"ddisk.plax", "ddisk-flat.plax"}) {
      left += std::filesystem::exists(other_ + "/" + name) ? 1 : 0;
    }
    return left;
  }
  /* Every name in other_ with its bytes. */
  std::map<std::string, std::string> Other() {
    std::map<std::string, std::string> files;
    for (const auto &entry : std::filesystem::directory_iterator(other_)) {
      files[entry.path().filename()] = FileBytes(entry.path());
    }
    return files;
  }
  std::string link_;
  std::string other_;
};

TEST_F(NfcServerDiskDeleteTest, ADeleteWhoseDirectoryIsSwappedAnswersDoneOnlyWithTheFilesGone) {
  // Swapped before the nth by-name step the layers take on a name in sub_, n = 1, 2, ... until
  // the delete takes no more: the delete fails, or every file of the disk is gone.
  fileIO_BeforeNamedStepHook = AtNamedStep;
  for (int seam = 1; seam < 100; seam++) {
    SCOPED_TRACE(seam);
    MakeDisk();
    Restart();
    int steps = 0;
    bool swapped = false;
    namedStep = [&](const char *path) {
      if (strstr(path, "/sub/") != nullptr && ++steps == seam && !swapped) {
        swapped = true;
        Exchange();
      }
    };
    bool done = FileOpDone(NFC_FILE_DELETE, {sub_ + "/ddisk.plax"});
    namedStep = nullptr;
    Restart();
    if (swapped) {
      Exchange();
    }
    if (done) {
      EXPECT_EQ(Left(), 0);
    }
    if (seam == 1) {
      // Swapped at its first step, the disk is never reached.
      EXPECT_TRUE(swapped);
      EXPECT_FALSE(done);
      EXPECT_EQ(Left(), 2);
    }
    if (!swapped) {
      EXPECT_TRUE(done);
      break;
    }
  }
  fileIO_BeforeNamedStepHook = nullptr;
}

TEST_F(NfcServerDiskDeleteTest, ADeleteRacingADirectorySwapNeverAnswersDoneWithFilesLeft) {
  // The link leads out of the tree, where the judge refuses the name, or to another folder of
  // the tree holding a disk of the same names. A delete answered done found the name in one of
  // the two folders (as the judge resolved it) and must have emptied that folder of the disk and
  // left the other one whole; the other folder's disk is never taken in part.
  for (bool inTree : {false, true}) {
    SCOPED_TRACE(inTree ? "a link to a disk of the same names in the tree" : "a link out");
    if (inTree) {
      MakeOther();
    } else {
      std::filesystem::remove(link_);
      std::filesystem::create_directory_symlink(outsideDir_, link_);
    }
    constexpr int kTries = 40;
    int doneWithFilesLeft = 0;
    int otherInPart = 0;
    int done = 0;
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
      while (!stop) {
        Exchange();
      }
    });
    Restart();
    for (int i = 0; i < kTries; i++) {
      MakeDisk();
      if (inTree && OtherLeft() != 2) {
        std::filesystem::remove(other_ + "/ddisk.plax");
        std::filesystem::remove(other_ + "/ddisk-flat.plax");
        MakeFlatDisk(other_ + "/ddisk.plax", 8, 5);
      }
      bool answered = FileOpDone(NFC_FILE_DELETE, {sub_ + "/ddisk.plax"});
      int subLeft = Left();
      int otherLeft = inTree ? OtherLeft() : 2;
      otherInPart += otherLeft == 1 ? 1 : 0;
      if (answered) {
        done++;
        doneWithFilesLeft +=
            (subLeft == 0 && otherLeft == 2) || (subLeft == 2 && otherLeft == 0) ? 0 : 1;
      } else {
        Restart();
      }
    }
    stop = true;
    swapper.join();
    Restart();
    if (std::filesystem::is_symlink(sub_)) {
      Exchange();
    }
    EXPECT_EQ(doneWithFilesLeft, 0) << "of " << done << " deletes answered done";
    EXPECT_EQ(otherInPart, 0);
  }
}

TEST_F(NfcServerDiskDeleteTest, AFolderExchangedAtAnyStepLeavesTheOtherDiskAndAnswersTruly) {
  // sub_ is exchanged for a link to other_, which holds a disk of the same names, before the
  // nth step the layers take on a name in sub_ (each by-name step and each judged open), n = 1,
  // 2, ... until the operation takes no more; with back, it is exchanged back at the step after
  // (around the look at the disk's kind, for one). The other disk is never touched, and done is
  // answered only when the disk named was deleted or renamed whole.
  struct Case {
    const char *name;
    uint32_t type;
    bool back;
  };
  const Case cases[] = {
      {"delete", NFC_FILE_DELETE, false},
      {"delete, exchanged back", NFC_FILE_DELETE, true},
      {"rename", NFC_FILE_RENAME, false},
      {"rename, exchanged back", NFC_FILE_RENAME, true},
  };
  MakeOther();
  std::map<std::string, std::string> other = Other();
  int steps = 0;
  int seam = 0;
  int exchanges = 0;
  bool back = false;
  namedStep = [&](const char *path) {
    if (strstr(path, "/sub/") != nullptr) {
      ++steps;
      if (steps == seam || (back && steps == seam + 1 && exchanges == 1)) {
        exchanges++;
        Exchange();
      }
    }
  };
  beforeDiskOpen = namedStep;
  fileIO_BeforeNamedStepHook = AtNamedStep;
  objLib_BeforeJudgedOpenHook = BeforeDiskOpen;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    back = c.back;
    for (seam = 1; seam < 100; seam++) {
      SCOPED_TRACE(seam);
      MakeDisk();
      for (const char *name : {"renamed.plax", "renamed-flat.plax"}) {
        std::filesystem::remove(RealSub() + "/" + name);
      }
      Restart();
      steps = 0;
      exchanges = 0;
      std::vector<std::string> names = {sub_ + "/ddisk.plax"};
      if (c.type == NFC_FILE_RENAME) {
        names.push_back(sub_ + "/renamed.plax");
      }
      bool done = FileOpDone(c.type, names);
      int made = exchanges;
      Restart();
      if (made % 2 == 1) {
        Exchange();
      }
      EXPECT_EQ(Other(), other);
      bool renamed = std::filesystem::exists(RealSub() + "/renamed.plax") &&
                     std::filesystem::exists(RealSub() + "/renamed-flat.plax");
      if (done) {
        EXPECT_EQ(Left(), 0);
        EXPECT_EQ(renamed, c.type == NFC_FILE_RENAME);
      }
      if (made == 0) {
        EXPECT_TRUE(done);
        break;
      }
    }
  }
  fileIO_BeforeNamedStepHook = nullptr;
  objLib_BeforeJudgedOpenHook = nullptr;
  namedStep = nullptr;
  beforeDiskOpen = nullptr;
}

/* The seam of the server's own look-ups by name (each resolution step it asks the kernel for). */
std::function<void(const char *)> resolverLookUp;
int ResolverLookUp(int dirFd, const char *path, int flags, unsigned long long resolve) {
  if (resolverLookUp) {
    resolverLookUp(path);
  }
  return Posix_OpenAt2(dirFd, path, flags, resolve);
}

TEST_F(NfcServerDiskDeleteTest, AFolderExchangedAndBackAroundAnyLookUpLeavesTheOtherDisk) {
  // sub_ is exchanged for a link to other_, which holds a disk of the same names, just before the
  // nth look-up the server makes to resolve a name (n = 1, 2, ... until the operation makes no
  // more) and exchanged back before the next, so that a single look-up sees other_. A rename or
  // delete acts on sub_'s disk whole or answers not done; a copy copies sub_'s disk or answers not
  // done; other_ is never touched.
  struct Case {
    const char *name;
    uint32_t type;
    const char *second;  // the second name of the pair, in sub_
  };
  const Case cases[] = {
      {"rename", NFC_FILE_RENAME, "renamed.plax"},
      {"delete", NFC_FILE_DELETE, nullptr},
      {"copy", NFC_FILE_COPY, "copied.plax"},
  };
  MakeOther();
  std::map<std::string, std::string> other = Other();
  const char *const made[] = {"renamed.plax", "renamed-flat.plax", "copied.plax",
                              "copied-flat.plax"};
  int lookUps = 0;
  int seam = 0;
  int exchanges = 0;
  resolverLookUp = [&](const char *) {
    ++lookUps;
    if (lookUps == seam || (lookUps == seam + 1 && exchanges == 1)) {
      exchanges++;
      Exchange();
    }
  };
  nfcResolveOpenAt2 = ResolverLookUp;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    int placed = 0;
    for (seam = 1; seam < 1000; seam++) {
      SCOPED_TRACE(seam);
      // Each placement starts from both disks whole.
      MakeOther();
      MakeDisk();
      std::vector<uint8_t> bytes = NfcDiskContent(RealSub() + "/ddisk.plax", 8);
      for (const char *name : made) {
        std::filesystem::remove(RealSub() + "/" + name);
      }
      Restart();
      lookUps = 0;
      exchanges = 0;
      std::vector<std::string> names = {sub_ + "/ddisk.plax"};
      if (c.second != nullptr) {
        names.push_back(sub_ + "/" + c.second);
      }
      bool done = FileOpDone(c.type, names);
      int exchanged = exchanges;
      Restart();
      if (exchanged % 2 == 1) {
        Exchange();
      }
      if (c.type == NFC_FILE_DELETE && seam == 1 && Other() != other) {
        // Exchanged for the delete's own first look-up, the name was judged in other_: its disk
        // there goes whole, and sub_'s stays.
        EXPECT_TRUE(Other().empty());
        EXPECT_TRUE(done);
        EXPECT_EQ(Left(), 2);
      } else {
        // A pair's second name is judged in sub_ whatever the first one's look-up saw.
        EXPECT_EQ(Other(), other);
        if (done && c.type == NFC_FILE_DELETE) {
          EXPECT_EQ(Left(), 0);
        } else if (done) {
          EXPECT_EQ(Left(), c.type == NFC_FILE_COPY ? 2 : 0);
          EXPECT_EQ(NfcDiskContent(RealSub() + "/" + c.second, 8), bytes);
        } else if (c.type != NFC_FILE_DELETE) {
          EXPECT_EQ(Left(), 2);
        }
      }
      if (exchanged == 0) {
        EXPECT_TRUE(done);
        break;
      }
      placed++;
    }
    EXPECT_GT(placed, 2);
  }
  nfcResolveOpenAt2 = Posix_OpenAt2;
  resolverLookUp = nullptr;
}

namespace {

/* A disk of two extents with a descriptor of its own at descriptor: "<stem>-f001.plax" and
 * "<stem>-f002.plax" beside it, each of 4 sectors of the seeded pattern; the disk's bytes. */
std::vector<uint8_t> MakeTwoExtentDisk(const std::string &descriptor, uint32_t seed) {
  std::string stem = descriptor.substr(0, descriptor.rfind('.'));
  std::string base = stem.substr(stem.rfind('/') + 1);
  std::vector<uint8_t> bytes = MakeFlatImage(stem + "-f001.plax", 4, seed);
  std::vector<uint8_t> second = MakeFlatImage(stem + "-f002.plax", 4, seed + 100);
  bytes.insert(bytes.end(), second.begin(), second.end());
  std::ofstream(descriptor, std::ios::binary | std::ios::trunc)
      << "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=fffffffe\n"
         "parentCID=ffffffff\nisNativeSnapshot=\"no\"\ncreateType=\"twoGbMaxExtentFlat\"\n\n"
         "# Extent description\nRW 4 FLAT \""
      << base << "-f001.plax\" 0\nRW 4 FLAT \"" << base
      << "-f002.plax\" 0\n\n# The Disk Data Base \n#DDB\n\n";
  return bytes;
}

/* Every name in the directory with its file's size and a hash of its bytes (short enough to read
 * in a failure). */
std::map<std::string, std::string> NamesAndBytes(const std::string &directory) {
  std::map<std::string, std::string> files;
  for (const auto &entry : std::filesystem::directory_iterator(directory)) {
    std::string bytes = entry.is_regular_file() ? FileBytes(entry.path()) : "";
    files[entry.path().filename()] =
        std::to_string(bytes.size()) + " bytes #" + std::to_string(std::hash<std::string>{}(bytes));
  }
  return files;
}

}  // namespace

/* The look-ups dealt out to five shards in turn (the shard's number and every fifth after it), so
 * that a loaded machine runs them side by side. */
class NfcServerDiskDeleteShard : public NfcServerDiskDeleteTest,
                                 public ::testing::WithParamInterface<int> {};

constexpr int kLookUpShards = 5;

TEST_P(NfcServerDiskDeleteShard, ARenameWhoseFolderIsExchangedAndBackAroundAnyLookUpActsOnlyInIt) {
  // sub_ is exchanged for a link to other_ just before the nth look-up the server makes (each
  // resolution step it asks the kernel for, each by-name step of the file layer on a placed name,
  // each judged open of the disk library; n = 1, 2, ... until the operation makes no more, each
  // shard taking every fifth n) and
  // exchanged back before the next, so that a single look-up sees other_. other_ holds a disk of
  // two extents and a plain file at the source's names and at the destination's. A rename, to a
  // new name or over a disk or file of sub_, moves sub_'s own files whole and answers done, or
  // changes nothing in sub_ and answers not done; other_ stays byte for byte as it was, every name
  // in it. A delete acts on the disk where the judge placed its name, like every other road.
  struct Case {
    const char *name;
    uint32_t type;
    bool disk;
    bool over;  // sub_ holds a disk or file at the destination's name, replaced by the rename
  };
  const Case cases[] = {
      {"rename of a disk to a new name", NFC_FILE_RENAME, true, false},
      {"rename of a disk over another", NFC_FILE_RENAME, true, true},
      {"rename of a plain file to a new name", NFC_FILE_RENAME, false, false},
      {"rename of a plain file over another", NFC_FILE_RENAME, false, true},
      {"delete of a disk", NFC_FILE_DELETE, true, false},
  };
  const char *const diskNames[] = {"ddisk.plax", "ddisk-f001.plax", "ddisk-f002.plax"};
  const char *const renamedNames[] = {"renamed.plax", "renamed-f001.plax", "renamed-f002.plax"};
  int lookUps = 0;
  int seam = 0;
  int exchanges = 0;
  namedStep = [&](const char *) {
    ++lookUps;
    if (lookUps == seam || (lookUps == seam + 1 && exchanges == 1)) {
      exchanges++;
      Exchange();
    }
  };
  resolverLookUp = namedStep;
  beforeDiskOpen = namedStep;
  nfcResolveOpenAt2 = ResolverLookUp;
  fileIO_BeforeNamedStepHook = AtNamedStep;
  objLib_BeforeJudgedOpenHook = BeforeDiskOpen;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string source = c.disk ? "ddisk.plax" : "file.bin";
    std::string dest = c.disk ? "renamed.plax" : "moved.bin";
    int placed = 0;
    for (seam = 1 + GetParam(); seam < 2000; seam += kLookUpShards) {
      SCOPED_TRACE(seam);
      // Each placement starts from both folders whole.
      other_ = root_ + "/other";
      std::filesystem::remove_all(other_);
      std::filesystem::create_directory(other_);
      MakeTwoExtentDisk(other_ + "/ddisk.plax", 50);
      MakeTwoExtentDisk(other_ + "/renamed.plax", 60);
      WritePatternFile(other_ + "/file.bin", 70);
      WritePatternFile(other_ + "/moved.bin", 80);
      std::filesystem::remove(link_);
      std::filesystem::create_directory_symlink(other_, link_);
      std::map<std::string, std::string> other = NamesAndBytes(other_);
      for (const auto &entry : std::filesystem::directory_iterator(RealSub())) {
        std::filesystem::remove_all(entry.path());
      }
      std::vector<uint8_t> bytes = MakeTwoExtentDisk(RealSub() + "/ddisk.plax", 3);
      WritePatternFile(RealSub() + "/file.bin", 90);
      if (c.over) {
        MakeTwoExtentDisk(RealSub() + "/renamed.plax", 4);
        WritePatternFile(RealSub() + "/moved.bin", 110);
      }
      std::map<std::string, std::string> sub = NamesAndBytes(RealSub());
      Restart();
      lookUps = 0;
      exchanges = 0;
      std::vector<std::string> names = {sub_ + "/" + source};
      if (c.type == NFC_FILE_RENAME) {
        names.push_back(sub_ + "/" + dest);
      }
      bool done = FileOpDone(c.type, names);
      int exchanged = exchanges;
      Restart();
      if (exchanged % 2 == 1) {
        Exchange();
      }
      std::map<std::string, std::string> now = NamesAndBytes(RealSub());
      if (c.type == NFC_FILE_DELETE && seam == 1 && NamesAndBytes(other_) != other) {
        // Exchanged for the delete's own first look-up, the name was judged in other_: its disk
        // there goes whole, and sub_'s stays.
        EXPECT_TRUE(done);
        EXPECT_EQ(now, sub);
        for (const char *name : diskNames) {
          EXPECT_FALSE(std::filesystem::exists(other_ + "/" + name)) << name;
        }
      } else {
        EXPECT_EQ(NamesAndBytes(other_), other);
      }
      if (c.type == NFC_FILE_DELETE) {
        if (done && seam != 1) {
          std::map<std::string, std::string> left = sub;
          for (const char *name : diskNames) {
            left.erase(name);
          }
          EXPECT_EQ(now, left);
        }
      } else if (!done) {
        EXPECT_EQ(now, sub);
      } else if (c.disk) {
        for (const char *name : diskNames) {
          EXPECT_EQ(now.count(name), 0u) << name;
        }
        for (const char *name : renamedNames) {
          EXPECT_EQ(now.count(name), 1u) << name;
        }
        // The disk replaced may be left at its aside name when its removal from there was
        // refused: nothing else is.
        for (const auto &[name, what] : now) {
          EXPECT_TRUE(sub.count(name) != 0 || name.rfind("renamed-f00", 0) == 0 ||
                      name == "renamed.plax" || (c.over && name.rfind("renamed-nfcpart-", 0) == 0))
              << name;
        }
        EXPECT_EQ(NfcDiskContent(RealSub() + "/renamed.plax", 8), bytes);
      } else {
        std::map<std::string, std::string> renamed = sub;
        renamed["moved.bin"] = sub["file.bin"];
        renamed.erase("file.bin");
        EXPECT_EQ(now, renamed);
      }
      if (exchanged == 0) {
        EXPECT_TRUE(done);
        break;
      }
      placed++;
    }
    EXPECT_GT(placed, 2);
  }
  nfcResolveOpenAt2 = Posix_OpenAt2;
  fileIO_BeforeNamedStepHook = nullptr;
  objLib_BeforeJudgedOpenHook = nullptr;
  resolverLookUp = nullptr;
  beforeDiskOpen = nullptr;
  namedStep = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Shards, NfcServerDiskDeleteShard, ::testing::Range(0, kLookUpShards));

TEST_F(NfcServerDiskDeleteTest, APeersRenameOfADiskCutByAFullFileSystemKeepsBothDisks) {
  // A peer's rename of sub_'s two-extent disk, to a new name or over another disk, whose new
  // descriptor cannot be written (a file size limit): not done, and both disks open at their own
  // names with their own data, nothing left under a new name. Without the limit it is done.
  for (bool over : {false, true}) {
    SCOPED_TRACE(over ? "over another disk" : "to a new name");
    for (bool cut : {true, false}) {
      SCOPED_TRACE(cut ? "cut" : "whole");
      for (const auto &entry : std::filesystem::directory_iterator(RealSub())) {
        std::filesystem::remove_all(entry.path());
      }
      std::vector<uint8_t> bytes = MakeTwoExtentDisk(RealSub() + "/ddisk.plax", 3);
      std::vector<uint8_t> replaced;
      if (over) {
        replaced = MakeTwoExtentDisk(RealSub() + "/renamed.plax", 4);
      }
      std::map<std::string, std::string> sub = NamesAndBytes(RealSub());
      Restart();
      bool done;
      {
        std::optional<FileSizeLimit> limit;
        if (cut) {
          limit.emplace(64);
        }
        done = FileOpDone(NFC_FILE_RENAME, {sub_ + "/ddisk.plax", sub_ + "/renamed.plax"});
      }
      Restart();
      EXPECT_EQ(done, !cut);
      if (cut) {
        EXPECT_EQ(NamesAndBytes(RealSub()), sub);
        EXPECT_EQ(NfcDiskContent(RealSub() + "/ddisk.plax", 8), bytes);
        if (over) {
          EXPECT_EQ(NfcDiskContent(RealSub() + "/renamed.plax", 8), replaced);
        }
      } else {
        EXPECT_FALSE(std::filesystem::exists(RealSub() + "/ddisk.plax"));
        EXPECT_EQ(NfcDiskContent(RealSub() + "/renamed.plax", 8), bytes);
      }
    }
  }
}

TEST_F(NfcServerDiskDeleteTest, ADiskWithAChangeTrackingFileIsDeletedWholeOrAnsweredNotDone) {
  // sub_'s disk has a change-tracking file of its own, or names one that is a link to another
  // disk's tracker in the tree. Deleted as it is, every file of the disk goes, the link as the
  // link. Then sub_ is exchanged for a link to an empty folder before the nth step the layers take
  // on a name in sub_ and exchanged back at the step after, n = 1, 2, ... until the delete takes
  // no more: a step refused meanwhile may fail the delete, but done is answered only with the
  // descriptor, the extent and the tracking file (the link itself) gone. The link's target and its
  // disk are never touched.
  std::string store = root_ + "/store";
  std::filesystem::create_directory(store);
  ASSERT_FALSE(MakeFlatDisk(store + "/tracked.plax", 8, 5).empty());
  auto track = [](const std::string &disk) {
    DiskHandle *handle = nullptr;
    ASSERT_TRUE(DivuVov_IsSuccess(DivuVov_Open(disk.c_str(), 0, nullptr, &handle)));
    EXPECT_TRUE(DivuVov_IsSuccess(DivuVov_EnableChangeTracking(handle, 64 * 1024, true)));
    DivuVov_Close(handle);
  };
  track(store + "/tracked.plax");
  ASSERT_TRUE(std::filesystem::exists(store + "/tracked-ctk.plax"));
  auto storeNow = [&] {
    std::map<std::string, std::string> files;
    for (const auto &entry : std::filesystem::directory_iterator(store)) {
      files[entry.path().filename()] = FileBytes(entry.path());
    }
    return files;
  };
  std::map<std::string, std::string> storeBefore = storeNow();
  const char *const names[] = {"ddisk.plax", "ddisk-flat.plax", "ddisk-ctk.plax"};
  auto left = [&] {
    int count = 0;
    for (const char *name : names) {
      count += std::filesystem::exists(std::filesystem::symlink_status(RealSub() + "/" + name));
    }
    return count;
  };
  struct Case {
    const char *name;
    bool link;
  };
  const Case cases[] = {{"a tracking file of its own", false},
                        {"a tracking file that is a link in the tree", true}};
  int steps = 0;
  int seam = 0;
  int exchanges = 0;
  namedStep = [&](const char *path) {
    if (seam > 0 && strstr(path, "/sub/") != nullptr) {
      ++steps;
      if (steps == seam || (steps == seam + 1 && exchanges == 1)) {
        exchanges++;
        Exchange();
      }
    }
  };
  beforeDiskOpen = namedStep;
  fileIO_BeforeNamedStepHook = AtNamedStep;
  objLib_BeforeJudgedOpenHook = BeforeDiskOpen;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto make = [&] {
      for (const auto &entry : std::filesystem::directory_iterator(RealSub())) {
        if (entry.path().filename().string().rfind("ddisk", 0) == 0) {
          std::filesystem::remove_all(entry.path());
        }
      }
      if (!c.link) {
        MakeDisk();
        track(RealSub() + "/ddisk.plax");
        return;
      }
      MakeFlatImage(RealSub() + "/ddisk-flat.plax", 8, 3);
      std::ofstream(RealSub() + "/ddisk.plax", std::ios::binary | std::ios::trunc)
          << "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=fffffffe\n"
             "parentCID=ffffffff\ncreateType=\"monolithicFlat\"\n"
             "changeTrackPath=\"ddisk-ctk.plax\"\n\n# Extent description\n"
             "RW 8 FLAT \"ddisk-flat.plax\" 0\n\n# The Disk Data Base \n#DDB\n\n";
      std::filesystem::create_symlink("../store/tracked-ctk.plax", RealSub() + "/ddisk-ctk.plax");
    };
    for (seam = 0; seam < 200; seam++) {
      SCOPED_TRACE(seam);
      make();
      ASSERT_EQ(left(), 3);
      Restart();
      steps = 0;
      exchanges = 0;
      bool done = FileOpDone(NFC_FILE_DELETE, {sub_ + "/ddisk.plax"});
      int made = exchanges;
      Restart();
      if (made % 2 == 1) {
        Exchange();
      }
      EXPECT_EQ(storeNow(), storeBefore);
      if (done) {
        EXPECT_EQ(left(), 0);
      }
      if (seam == 0) {
        // Nothing exchanged: the disk goes whole.
        EXPECT_TRUE(done);
      } else if (made == 0) {
        EXPECT_GT(seam, 1);
        break;
      }
    }
  }
  fileIO_BeforeNamedStepHook = nullptr;
  objLib_BeforeJudgedOpenHook = nullptr;
  namedStep = nullptr;
  beforeDiskOpen = nullptr;
}

TEST_F(NfcServerDiskDeleteTest, AHostilePeersDeleteOrRenameOfADiskChangesNothingUnlessWhole) {
  // A peer asks to delete or rename sub_'s disk with a request that lies, is garbled, is cut or
  // comes slowly. Only the whole, true request (slow or not) acts; every other leaves the disk
  // whole under its name and nothing renamed, and the server ends the session or answers.
  std::string disk = sub_ + "/ddisk.plax";
  std::string renamed = sub_ + "/renamed.plax";
  auto listOf = [](const std::vector<std::string> &paths) {
    std::vector<const char *> names;
    for (const std::string &path : paths) {
      names.push_back(path.c_str());
    }
    uint32_t length = 0;
    uint8_t *built = NfcNameListBuild(names.data(), names.size(), &length);
    std::vector<uint8_t> list(built, built + length);
    free(built);
    return list;
  };
  struct Case {
    const char *name;
    uint32_t type;
    std::vector<std::string> paths;
    uint16_t count;      /* the count the request claims */
    int64_t lengthError; /* added to the length the request claims */
    bool garble;         /* the list's closing NUL replaced */
    bool slow;           /* sent in pieces with pauses */
    bool acts;
  };
  const Case cases[] = {
      {"delete, whole and slow", NFC_FILE_DELETE, {disk}, 1, 0, false, true, true},
      {"rename, whole and slow", NFC_FILE_RENAME, {disk, renamed}, 2, 0, false, true, true},
      {"delete, its list unterminated", NFC_FILE_DELETE, {disk}, 1, 0, true, false, false},
      {"rename, its list unterminated", NFC_FILE_RENAME, {disk, renamed}, 2, 0, true, false, false},
      {"delete, more names counted than sent", NFC_FILE_DELETE, {disk}, 2, 0, false, false, false},
      {"rename, one name counted of two",
       NFC_FILE_RENAME,
       {disk, renamed},
       1,
       0,
       false,
       false,
       false},
      {"rename, an odd count", NFC_FILE_RENAME, {disk}, 1, 0, false, false, false},
      {"delete, a length shorter than the list",
       NFC_FILE_DELETE,
       {disk},
       1,
       -4,
       false,
       false,
       false},
      {"delete, a length past what is sent, then cut",
       NFC_FILE_DELETE,
       {disk},
       1,
       100,
       false,
       false,
       false},
      {"rename, a length past what is sent, then cut",
       NFC_FILE_RENAME,
       {disk, renamed},
       2,
       100,
       false,
       false,
       false},
      {"delete, a length past the limit", NFC_FILE_DELETE, {disk}, 1, 1 << 30, false, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    MakeDisk();
    for (const char *name : {"renamed.plax", "renamed-flat.plax"}) {
      std::filesystem::remove(RealSub() + "/" + name);
    }
    Restart();
    std::vector<uint8_t> list = listOf(c.paths);
    if (c.garble) {
      list.back() = 'x';
    }
    NfcNameListPayload payload = {
        static_cast<uint32_t>(static_cast<int64_t>(list.size()) + c.lengthError), 0, c.count};
    NfcMessage message;
    NfcEncodeNameList(&message, c.type, &payload);
    ASSERT_EQ(NfcSendMessage(client_, &message), NFC_SUCCESS);
    size_t piece = c.slow ? 5 : list.size();
    for (size_t at = 0; at < list.size(); at += piece) {
      if (c.slow) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      size_t size = std::min(piece, list.size() - at);
      if (NfcNet_Send(client_, list.data() + at, size) != NFC_SUCCESS) {
        break;  // the server ended the session early
      }
    }
    bool done = false;
    if (c.acts) {
      NfcMessage reply;
      NfcInitMessage(&reply, 0xFFFF);
      ASSERT_EQ(NfcGetMessage(client_, &reply), NFC_SUCCESS);
      ASSERT_EQ(NfcMessageGetType(&reply), NFC_FILE_OP_STATUS);
      NfcFileOpStatusPayload status = {};
      NfcDecodeFileOpStatus(&reply, &status);
      done = status.failed == 0 && status.succeeded == 1;
    }
    // The session cut (or over): the server is done with the request.
    Restart();
    int renamedLeft = 0;
    for (const char *name : {"renamed.plax", "renamed-flat.plax"}) {
      renamedLeft += std::filesystem::exists(RealSub() + "/" + name) ? 1 : 0;
    }
    if (c.acts) {
      EXPECT_TRUE(done);
      EXPECT_EQ(Left(), 0);
      EXPECT_EQ(renamedLeft, c.type == NFC_FILE_RENAME ? 2 : 0);
    } else {
      EXPECT_EQ(Left(), 2);
      EXPECT_EQ(renamedLeft, 0);
    }
  }
}

/* The seam around the server's look at the kind of a delete's or rename's name. */
std::function<void(bool)> aroundKindLook;
void AroundKindLook(bool before) {
  if (aroundKindLook) {
    aroundKindLook(before);
  }
}

TEST_F(NfcServerDiskDeleteTest,
       AFolderExchangedAroundTheKindLookAloneLeavesTheOtherDiskAndAnswersTruly) {
  // sub_ is exchanged for a link to other_ just before the server looks at what kind of file the
  // name is, and exchanged back just after it, so that only the look could see other_. other_
  // holds a disk of the same names, or at the descriptor's name a file that is no disk: a look
  // made there would take sub_'s disk for a plain file and remove or rename its descriptor alone.
  // other_ is never touched, and done is answered only when the disk named was deleted or renamed
  // whole; otherwise it is left whole.
  struct Case {
    const char *name;
    uint32_t type;
    bool otherIsDisk;
  };
  const Case cases[] = {
      {"delete, a disk of the same names there", NFC_FILE_DELETE, true},
      {"delete, a file that is no disk there", NFC_FILE_DELETE, false},
      {"rename, a disk of the same names there", NFC_FILE_RENAME, true},
      {"rename, a file that is no disk there", NFC_FILE_RENAME, false},
  };
  nfcServerAroundKindLookHook = AroundKindLook;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    MakeOther();
    if (!c.otherIsDisk) {
      std::filesystem::remove(other_ + "/ddisk.plax");
      std::ofstream(other_ + "/ddisk.plax") << "no disk, but a file of the same name\n";
    }
    std::map<std::string, std::string> other = Other();
    MakeDisk();
    for (const char *name : {"renamed.plax", "renamed-flat.plax"}) {
      std::filesystem::remove(RealSub() + "/" + name);
    }
    Restart();
    int exchanges = 0;
    aroundKindLook = [&](bool) {
      if (exchanges < 2) {
        exchanges++;
        Exchange();
      }
    };
    std::vector<std::string> names = {sub_ + "/ddisk.plax"};
    if (c.type == NFC_FILE_RENAME) {
      names.push_back(sub_ + "/renamed.plax");
    }
    bool done = FileOpDone(c.type, names);
    aroundKindLook = nullptr;
    Restart();
    if (exchanges % 2 == 1) {
      Exchange();
    }
    EXPECT_EQ(exchanges, 2);
    EXPECT_EQ(Other(), other);
    int renamed = 0;
    for (const char *name : {"renamed.plax", "renamed-flat.plax"}) {
      renamed += std::filesystem::exists(RealSub() + "/" + name) ? 1 : 0;
    }
    if (done) {
      EXPECT_EQ(Left(), 0);
      EXPECT_EQ(renamed, c.type == NFC_FILE_RENAME ? 2 : 0);
    } else {
      EXPECT_EQ(Left(), 2);
      EXPECT_EQ(renamed, 0);
    }
  }
  nfcServerAroundKindLookHook = nullptr;
}

/* A peer's block open (to read and write, or to read), get or files information of a disk or a
 * plain file of sub_, with sub_ exchanged, right after the server judged the name, for a link to
 * other_, a folder of the tree holding a disk and a file of the same names: each acts where the
 * name was judged or is refused. other_'s disk and file are neither written nor sent (an open that
 * answers writes a sector through it). Left alone, each works. */
TEST_F(NfcServerDiskDeleteTest, AnOpenOrGetWhoseFolderIsExchangedAfterTheJudgeNeverReachesAnother) {
  auto openDisk = [this](const std::string &path, uint32_t flags) {
    NfcFssrvrOpenAccess access = {flags, 0};
    if (NfcFssrvrClientOpen(client_, path.c_str(), NFC_FSSRVR_OPEN_KIND_DISK, &access, nullptr,
                            nullptr) != NFC_SUCCESS) {
      return false;
    }
    std::vector<uint8_t> sector(512, 'w');
    return (flags & OPEN_RDONLY) != 0 ||
           NfcFssrvr_IO(client_, true, 0, 512, sector.data(), nullptr) == NFC_SUCCESS;
  };
  auto openFile = [this](const std::string &path, uint32_t access) {
    if (!OpensFile(path, access, FILEIO_OPEN)) {
      return false;
    }
    std::vector<uint8_t> bytes(512, 'w');
    return (access & FILEIO_OPEN_ACCESS_WRITE) == 0 ||
           NfcFssrvr_IO(client_, true, 0, 512, bytes.data(), nullptr) == NFC_SUCCESS;
  };
  auto get = [this](const std::string &path, uint32_t kind) {
    NfcGetFilePayload request = {kind, static_cast<uint32_t>(path.size() + 1), 0};
    NfcMessage message;
    NfcEncodeGetFile(&message, &request);
    Send(message, path.c_str(), path.size() + 1);
    return Answered(PUT_FILE);
  };
  struct Case {
    const char *name;
    std::function<bool()> works;
  };
  const Case cases[] = {
      {"disk open to read and write", [&] { return openDisk(sub_ + "/ddisk.plax", 0); }},
      {"disk open to read", [&] { return openDisk(sub_ + "/ddisk.plax", OPEN_RDONLY); }},
      {"file open to read and write",
       [&] { return openFile(sub_ + "/file.bin", FILEIO_OPEN_ACCESS_RW); }},
      {"file open to read", [&] { return openFile(sub_ + "/file.bin", FILEIO_OPEN_ACCESS_READ); }},
      {"get of a disk", [&] { return get(sub_ + "/ddisk.plax", NFC_FILE_DISK); }},
      {"get of a file", [&] { return get(sub_ + "/file.bin", NFC_FILE_RAW); }},
      {"files information of a disk",
       [&] { return FilesInfoStatus(sub_ + "/ddisk.plax", NFC_FILE_DISK) == 0; }},
      {"files information of a file",
       [&] { return FilesInfoStatus(sub_ + "/file.bin", NFC_FILE_RAW) == 0; }},
  };
  nfcServerBeforeOpenHook = AtServerSeam;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    for (bool exchange : {false, true}) {
      SCOPED_TRACE(exchange ? "exchanged after the judge" : "left alone");
      MakeOther();
      WritePatternFile(other_ + "/file.bin", 77);
      std::map<std::string, std::string> other = Other();
      MakeDisk();
      Refill();
      Restart();
      bool exchanged = false;
      ServerSeam() = [&](const char *) {
        if (exchange && !exchanged) {
          exchanged = true;
          Exchange();
        }
      };
      bool worked = c.works();
      Restart();
      ServerSeam() = nullptr;
      if (exchanged) {
        Exchange();
      }
      EXPECT_EQ(exchanged, exchange);
      EXPECT_EQ(worked, !exchange);
      EXPECT_EQ(Other(), other);
    }
  }
  nfcServerBeforeOpenHook = nullptr;
}

/* A disk of sub_ whose extent lies in its subfolder inner, deleted or renamed by a peer, with
 * inner exchanged, right after the server judged the names, for a link to other_, a folder of the
 * tree holding a file of the extent's name: the step acts on the judged extent or is refused.
 * other_'s file is never removed or moved, and done is answered only with the disk named deleted
 * or renamed whole; otherwise it is left whole. Left alone, each is done. */
TEST_F(NfcServerDiskDeleteTest, ASubfolderOfADiskExchangedAfterTheJudgeLeavesTheOtherFolder) {
  struct Case {
    const char *name;
    uint32_t type;
  };
  const Case cases[] = {{"delete", NFC_FILE_DELETE}, {"rename", NFC_FILE_RENAME}};
  std::string inner = RealSub() + "/inner";
  std::string innerLink = root_ + "/innerlink";
  nfcServerBeforeOpenHook = AtServerSeam;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    for (bool exchange : {false, true}) {
      SCOPED_TRACE(exchange ? "exchanged after the judge" : "left alone");
      MakeOther();
      std::filesystem::remove(other_ + "/ddisk.plax");
      std::filesystem::remove(other_ + "/ddisk-flat.plax");
      std::ofstream(other_ + "/sd-flat.plax", std::ios::binary) << std::string(4096, 'o');
      std::map<std::string, std::string> other = Other();
      for (const char *name : {"sd.plax", "renamed.plax", "renamed-flat.plax"}) {
        std::filesystem::remove(RealSub() + "/" + name);
      }
      std::filesystem::remove_all(inner);
      std::filesystem::create_directory(inner);
      std::filesystem::remove(innerLink);
      std::filesystem::create_directory_symlink(other_, innerLink);
      std::ofstream(RealSub() + "/sd.plax", std::ios::binary)
          << "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=fffffffe\n"
             "parentCID=ffffffff\ncreateType=\"monolithicFlat\"\n\n# Extent description\n"
             "RW 8 FLAT \"inner/sd-flat.plax\" 0\n\n# The Disk Data Base \n#DDB\n\n";
      std::ofstream(inner + "/sd-flat.plax", std::ios::binary) << std::string(4096, 'a');
      Restart();
      bool exchanged = false;
      ServerSeam() = [&](const char *) {
        if (exchange && !exchanged) {
          exchanged = true;
          renameat2(AT_FDCWD, (sub_ + "/inner").c_str(), AT_FDCWD, innerLink.c_str(),
                    RENAME_EXCHANGE);
        }
      };
      std::vector<std::string> names = {sub_ + "/sd.plax"};
      if (c.type == NFC_FILE_RENAME) {
        names.push_back(sub_ + "/renamed.plax");
      }
      bool done = FileOpDone(c.type, names);
      Restart();
      ServerSeam() = nullptr;
      if (exchanged) {
        renameat2(AT_FDCWD, (sub_ + "/inner").c_str(), AT_FDCWD, innerLink.c_str(),
                  RENAME_EXCHANGE);
      }
      EXPECT_EQ(exchanged, exchange);
      EXPECT_EQ(Other(), other);
      bool descriptorLeft = std::filesystem::exists(RealSub() + "/sd.plax");
      bool extentLeft = std::filesystem::exists(inner + "/sd-flat.plax");
      if (!exchange) {
        EXPECT_TRUE(done);
      }
      if (done) {
        EXPECT_FALSE(descriptorLeft);
        EXPECT_FALSE(extentLeft);
        EXPECT_EQ(std::filesystem::exists(RealSub() + "/renamed.plax"), c.type == NFC_FILE_RENAME);
      } else {
        EXPECT_TRUE(descriptorLeft);
        EXPECT_TRUE(extentLeft);
        EXPECT_FALSE(std::filesystem::exists(RealSub() + "/renamed.plax"));
      }
    }
  }
  nfcServerBeforeOpenHook = nullptr;
}

/* Set once a delta applied in place holds its disk open and has made its journal. */
std::atomic<bool> deltaHoldsTheDisk{false};

TEST_F(NfcServerDiskDeleteTest, ADeleteDuringAnotherSessionsDeltaInPlaceLeavesNoExtentBehind) {
  // One session applies a delta to the disk in place and has sent part of it; another deletes
  // the disk meanwhile. The delete is refused with the disk whole, or takes every file. The
  // delete is sent only once the delta's server holds the disk (its journal made): one that got
  // there first would find nothing in use.
  MakeDisk();
  std::string disk = sub_ + "/ddisk.plax";
  Restart();
  deltaHoldsTheDisk = false;
  gNfcFileDskJournalMade = [](int) { deltaHoldsTheDisk = true; };
  AnnouncePut(disk, 0, NFC_FLAG_OVERWRITE, NFC_FILE_DELTA_DISK);
  std::vector<uint8_t> block = NfcInPlaceDeltaBlock();
  ASSERT_EQ(NfcFile_SendMessage(client_, block.data(), block.size()), NFC_SUCCESS);
  auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);  // a hang only
  while (!deltaHoldsTheDisk && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  gNfcFileDskJournalMade = nullptr;
  ASSERT_TRUE(deltaHoldsTheDisk) << "the delta's server never wrote its first block";
  // The other session, on a server loop of its own.
  NfcSession *otherClient = nullptr;
  NfcSession *otherServer = nullptr;
  MakeNfcSessionPair(&otherClient, &otherServer);
  Nfc_SetPermissionCallback(otherServer, AllowUnder, &root_);
  std::thread other([&] { NfcServerLoop(otherServer, nullptr, nullptr); });
  std::swap(client_, otherClient);
  bool deleted = FileOpDone(NFC_FILE_DELETE, {disk});
  std::swap(client_, otherClient);
  Nfc_FreeSession(otherClient);
  other.join();
  Nfc_FreeSession(otherServer);
  // The delta ends unfinished; its session goes.
  Restart();
  if (deleted) {
    EXPECT_EQ(Left(), 0);
  } else {
    EXPECT_EQ(Left(), 2);
    DiskHandle *handle = nullptr;
    EXPECT_TRUE(DivuVov_IsSuccess(
        DivuVov_Open((RealSub() + "/ddisk.plax").c_str(), OPEN_RDONLY, nullptr, &handle)));
    if (handle != nullptr) {
      DivuVov_Close(handle);
    }
  }
}

}  // namespace

/* The disk's whole life (the fixture in nfcServerDiskLife.h); the swaps placed right after an
 * open, which need open permission events, are in the root program (tests/nfcDivuVov_root). */
namespace {

TEST_F(NfcServerDiskLifeTest, ADirectorySwappedForALinkOutWhileTheDiskIsInUseLeadsNowhere) {
  ExpectSwapsLeadNowhere(false);
}

TEST_F(NfcServerDiskLifeTest, ARaceSwappingTheDisksDirectoryNeverReachesOutsideInItsWholeLife) {
  // Each road, each outside variant: the swap races the whole session, all the while.
  constexpr int kTriesPerOutside = 50;
  std::string link = root_ + "/link";
  std::filesystem::create_symlink(outsideDir_, link);
  for (const Kind &kind : Kinds()) {
    SCOPED_TRACE(kind.name);
    MakeTemplates(kind);
    for (const LifeRoad &road : LifeRoads()) {
      SCOPED_TRACE(road.name);
      // Sound, the road works.
      RefillDisks(kind, road.untidy);
      Restart();
      EXPECT_TRUE(road.works(sub_, [] {}));
      for (const OutsideHolds &outside : OutsideVariants()) {
        SCOPED_TRACE(outside.name);
        MakeOutside(kind, outside);
        std::map<std::string, std::string> before = Outside();
        DirectoryWatch watch(outsideDir_);
        int reached = 0;
        int changed = 0;
        std::atomic<bool> stop{false};
        std::thread swapper([&] {
          while (!stop) {
            renameat2(AT_FDCWD, sub_.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
          }
        });
        // A road that worked leaves its session serving (its work answered, so done); one that
        // did not is started again, which waits for its server to end.
        Restart();
        for (int i = 0; i < kTriesPerOutside; i++) {
          RefillDisks(kind, road.untidy);
          if (!road.works(sub_, [] {})) {
            Restart();
          }
          if (watch.Events() != 0) {
            reached++;
          }
          if (Outside() != before) {
            changed++;
            MakeOutside(kind, outside);
          }
          watch.Events();
        }
        stop = true;
        swapper.join();
        Restart();
        EXPECT_EQ(reached + watch.Events(), 0);
        EXPECT_EQ(changed, 0);
        EXPECT_EQ(Outside(), before);
        if (std::filesystem::is_symlink(sub_)) {
          renameat2(AT_FDCWD, sub_.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
        }
      }
    }
  }
}

}  // namespace
