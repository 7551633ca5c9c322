/*
 * File operations of an NFC client against the library's own server: delete, rename, copy and
 * create directories with their failure arrays, the request limits, extent lists, replies out of
 * protocol; and the local counterparts of the operations on files, directories and disks.
 */
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/socket.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "diskCreateTestSupport.h"
#include "diskLibTestSupport.h"
#include "divuVov.h"
#include "fileTree.h"
#include "flatImage.h"
#include "logCollector.h"
#include "nfcDiskTestSupport.h"
#include "nfcFile.h"
#include "nfcServerFixture.h"

namespace {

/* What a file operation gave: its code and the failed indexes, closing mark included. */
struct OpResult {
  NfcErrorCode code;
  std::vector<uint16_t> failures;
  // Failures without the closing mark, so `failures` holds one entry more than this when an array
  // came back: {1, 255} goes with a count of 1. When the operation gave no array, `failures` is
  // empty.
  size_t count;
};

/* A file with its missing directories. */
void Put(const std::string &path, const std::string &data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  WriteTreeFile(path, data);
}

using Operation = std::function<NfcErrorCode(uint16_t **, size_t *)>;

// Runs one operation with both outputs preset to values it must replace: the pointer is 1 and the
// count 99. An operation that forgets to write them shows up as a bad read or a count of 99,
// instead of passing as "no failures".
OpResult RunOp(const Operation &operation) {
  uint16_t *failures = reinterpret_cast<uint16_t *>(1);
  size_t count = 99;
  // The entries of a braced list are evaluated from left to right, so `count` is read after the
  // operation has written it. Putting `count` ahead of the call would store 99.
  OpResult result = {operation(&failures, &count), {}, count};
  if (failures != nullptr) {
    // Reads count + 1 entries, the last being the closing mark. The loop goes by the count and
    // does not look for 255, because 255 can also be a real index.
    for (size_t i = 0;; i++) {
      result.failures.push_back(failures[i]);
      if (i == count) {
        break;
      }
    }
    // The array comes from the C heap and belongs to the caller.
    free(failures);
  }
  return result;
}

// Serves two kinds of test. Some call StartServer() and Connect() and talk to the real server;
// others leave the server unstarted and play its part themselves through `server_`, with Answer()
// or a thread of their own.
class NfcFileOpsTest : public NfcServerFixture {
 protected:
  // Sets by hand the state the client's calls look for, with no handshake. Without it they give
  // NFC_NOT_CONNECTED and send nothing.
  void Connect() {
    client_->connected = true;
    client_->role = NFC_ROLE_CLIENT;
  }
  std::string Path(const std::string &name) const { return root_ + "/" + name; }

  /* Bytes waiting on the server's end that nobody has read. */
  bool ServerHasInput() {
    int fd = -1;
    EXPECT_EQ(NfcNet_GetSockFd(server_, &fd), NFC_SUCCESS);
    char byte;
    // MSG_PEEK leaves the byte in the socket, so a check does not disturb later reads.
    // MSG_DONTWAIT makes an empty socket return -1 at once instead of blocking, which counts as no
    // input.
    return recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
  }
  /* The server's end answers before the client asks: the reply waits in the socket. */
  void Answer(const NfcMessage &message, const void *data = nullptr, size_t length = 0) {
    // Sending ahead lets a test stay on one thread: the client then writes its request and finds
    // the reply already there. The request itself stays unread on the server's end.
    ASSERT_EQ(NfcSendMessage(server_, &message), NFC_SUCCESS);
    if (length > 0) {
      ASSERT_EQ(NfcNet_Send(server_, data, length), NFC_SUCCESS);
    }
  }
};

// The pairs hold bare pointers into the strings of `names`, so `names` must outlive the result and
// stay unchanged while it is in use.
std::vector<NfcFilePair> Pairs(const std::vector<std::pair<std::string, std::string>> &names) {
  std::vector<NfcFilePair> pairs;
  // Bound by reference on purpose: a copy would die at the end of each pass and leave its c_str()
  // pointers dangling.
  for (const auto &[source, dest] : names) {
    pairs.push_back({source.c_str(), dest.c_str()});
  }
  return pairs;
}

}  // namespace

TEST_F(NfcFileOpsTest, DeletingThreePathsOfWhichTheSecondFailsNamesIt) {
  StartServer();
  Connect();
  Put(Path("a"), "a");
  Put(Path("full/x"), "x");
  Put(Path("b"), "b");
  std::string a = Path("a"), full = Path("full"), b = Path("b");
  // The delete call takes no length; the null entry ends the list. `full` is the one to fail,
  // since a directory that still holds a file is not removed.
  const char *paths[] = {a.c_str(), full.c_str(), b.c_str(), nullptr};
  OpResult result =
      RunOp([&](uint16_t **f, size_t *n) { return Nfc_DeleteFiles(client_, paths, f, n); });
  EXPECT_EQ(result.code, NFC_FILE_ERROR);
  // Indexes count from zero, so 1 is the second path; 255 closes the array.
  EXPECT_EQ(result.failures, (std::vector<uint16_t>{1, 255}));
  EXPECT_EQ(result.count, 1u);
  // `b` is gone although it came after the failure: one path that cannot be deleted does not stop
  // those behind it.
  EXPECT_EQ(TreeSnapshot(root_),
            (std::map<std::string, std::string>{{"full", "<dir>"}, {"full/x", "x"}}));

  std::string x = Path("full/x");
  const char *again[] = {x.c_str(), nullptr};
  result = RunOp([&](uint16_t **f, size_t *n) { return Nfc_DeleteFiles(client_, again, f, n); });
  EXPECT_EQ(result.code, NFC_SUCCESS);
  EXPECT_TRUE(result.failures.empty());
  EXPECT_EQ(result.count, 0u);
}

// Index 255 has the same value as the closing mark, so the array alone cannot tell them apart and
// the count has to. With 257 paths the failing one is not the last, so a path after it is handled
// too.
TEST_F(NfcFileOpsTest, AFailureAtIndex255IsToldFromTheClosingMark) {
  StartServer();
  Connect();
  std::vector<std::string> names;
  for (int i = 0; i < 257; i++) {
    names.push_back(Path("f" + std::to_string(i)));
    Put(names.back(), "x");
  }
  // The plain file must go first, because a directory of the same name takes its place. The file
  // inside that directory is what makes its deletion fail.
  std::filesystem::remove(names[255]);
  Put(names[255] + "/inside", "kept");
  std::vector<const char *> paths;
  for (const std::string &name : names) {
    paths.push_back(name.c_str());
  }
  paths.push_back(nullptr);
  OpResult result =
      RunOp([&](uint16_t **f, size_t *n) { return Nfc_DeleteFiles(client_, paths.data(), f, n); });
  EXPECT_EQ(result.code, NFC_FILE_ERROR);
  EXPECT_EQ(result.count, 1u);
  // The first 255 is the failed index, the second the closing mark. A reader stopping at the first
  // 255 would see an empty list.
  EXPECT_EQ(result.failures, (std::vector<uint16_t>{255, 255}));
}

// The cases share one tree and run in order, each building on the last: the rename makes c2, the
// copy turns c2 into c3, and the overwrite replaces c3. Moving or dropping a case changes what the
// later ones find.
TEST_F(NfcFileOpsTest, RenameCopyAndCreateDirectoriesNameTheirFailures) {
  StartServer();
  Connect();
  Put(Path("c"), "content c");
  Put(Path("d"), "content d");
  struct Case {
    const char *what;
    Operation operation;
    NfcErrorCode code;
    std::vector<uint16_t> failures;
  };
  std::vector<std::pair<std::string, std::string>> renames = {{Path("c"), Path("c2")},
                                                              {Path("missing"), Path("m2")}};
  // Pair 0 creates c3, pair 1 has no source, and pair 2 finds the c3 that pair 0 has just made.
  // Without overwrite that gives the failures 1 and 2.
  std::vector<std::pair<std::string, std::string>> copies = {
      {Path("c2"), Path("c3")}, {Path("missing"), Path("x")}, {Path("d"), Path("c3")}};
  std::vector<std::pair<std::string, std::string>> overwrite = {{Path("d"), Path("c3")}};
  std::string deep = Path("new/deep"), flat = Path("flat");
  // No null entry here, as directories are passed with a count. The first call passes 2:
  // `new/deep` fails at index 0 for want of `new`, while `flat` is made. The second passes 1,
  // which leaves out `flat`, by then already there.
  const char *dirs[] = {deep.c_str(), flat.c_str()};
  const Case cases[] = {
      {"rename with a missing source",
       [&](uint16_t **f, size_t *n) {
         auto pairs = Pairs(renames);
         return Nfc_RenameFiles(client_, pairs.data(), pairs.size(), f, n);
       },
       NFC_FILE_ERROR,
       {1, 255}},
      {"copy with a missing source and onto a file",
       [&](uint16_t **f, size_t *n) {
         auto pairs = Pairs(copies);
         return Nfc_CopyFiles(client_, pairs.data(), pairs.size(), false, f, n);
       },
       NFC_FILE_ERROR,
       {1, 2, 255}},
      {"copy onto a file with overwrite",
       [&](uint16_t **f, size_t *n) {
         auto pairs = Pairs(overwrite);
         return Nfc_CopyFiles(client_, pairs.data(), pairs.size(), true, f, n);
       },
       NFC_SUCCESS,
       {}},
      {"directories without parents",
       [&](uint16_t **f, size_t *n) {
         return Nfc_CreateDirectories(client_, dirs, 2, false, f, n);
       },
       NFC_FILE_ERROR,
       {0, 255}},
      {"directories with parents",
       [&](uint16_t **f, size_t *n) { return Nfc_CreateDirectories(client_, dirs, 1, true, f, n); },
       NFC_SUCCESS,
       {}},
  };
  for (const Case &c : cases) {
    OpResult result = RunOp(c.operation);
    EXPECT_EQ(result.code, c.code) << c.what;
    EXPECT_EQ(result.failures, c.failures) << c.what;
  }
  // c3 holds the content of d, which shows that the overwrite took place; the earlier refused copy
  // would have left "content c".
  EXPECT_EQ(TreeSnapshot(root_), (std::map<std::string, std::string>{{"c2", "content c"},
                                                                     {"c3", "content d"},
                                                                     {"d", "content d"},
                                                                     {"flat", "<dir>"},
                                                                     {"new", "<dir>"},
                                                                     {"new/deep", "<dir>"}}));
}

// A pair travels as two names, so renames and copies reach the limit at half the number: 0x8000
// pairs are 0x10000 names, one more than 16 bits hold. Cut to 16 bits that would be 0, and 0xF000
// pairs (0x1E000 names) would pass for 0xE000, so both must be refused beforehand.
TEST_F(NfcFileOpsTest, RequestsTheCountFieldCannotHoldAreRefusedBeforeAnythingIsSent) {
  // The server is not started, so nobody would take bytes off the socket and ServerHasInput() sees
  // whatever a refused call sent.
  Connect();
  std::string name = "/p";
  // Each entry points to the one string `name`, which keeps these long lists cheap but means
  // `name` must live as long as they do.
  std::vector<NfcFilePair> pairs(0xF000, NfcFilePair{name.c_str(), name.c_str()});
  std::vector<const char *> paths(0x10000, name.c_str());
  struct Case {
    const char *what;
    Operation operation;
  };
  const Case cases[] = {
      {"rename of 0x8000 pairs",
       [&](uint16_t **f, size_t *n) {
         return Nfc_RenameFiles(client_, pairs.data(), 0x8000, f, n);
       }},
      {"copy of 0xF000 pairs",
       [&](uint16_t **f, size_t *n) {
         return Nfc_CopyFiles(client_, pairs.data(), 0xF000, true, f, n);
       }},
      {"create of 0x10000 directories",
       [&](uint16_t **f, size_t *n) {
         return Nfc_CreateDirectories(client_, paths.data(), paths.size(), true, f, n);
       }},
      {"delete of 0x10000 paths",
       [&](uint16_t **f, size_t *n) {
         // The closing null goes into a copy, because the case for directories passes paths.size()
         // and would otherwise gain a null entry.
         std::vector<const char *> list = paths;
         list.push_back(nullptr);
         return Nfc_DeleteFiles(client_, list.data(), f, n);
       }},
  };
  for (const Case &c : cases) {
    OpResult result = RunOp(c.operation);
    EXPECT_EQ(result.code, NFC_TOOMANY_FILES) << c.what;
    EXPECT_TRUE(result.failures.empty()) << c.what;
    EXPECT_FALSE(ServerHasInput()) << c.what;
  }

  // The most pairs that fit travel as twice their number.
  std::thread peer([this] {
    // This runs on its own thread because the client waits for its answer, and a request of this
    // size may not fit in the socket's buffers unless somebody reads while it is being sent.
    NfcMessage request;
    ASSERT_EQ(NfcGetMessage(server_, &request), NFC_SUCCESS);
    NfcNameListPayload list;
    NfcDecodeNameList(&request, &list);
    EXPECT_EQ(NfcMessageGetType(&request), NFC_FILE_RENAME);
    // 0x7FFF pairs are 0xFFFE names, the largest even number that 16 bits hold.
    EXPECT_EQ(list.count, 0xFFFE);
    std::vector<uint8_t> names(list.listLength);
    ASSERT_EQ(NfcNet_Recv(server_, names.data(), names.size()), NFC_SUCCESS);
    // The leading zero announces that no failure array follows. The last value counts pairs,
    // 0x7FFF, not the 0xFFFE names of the request.
    NfcFileOpStatusPayload status = {0, 0, 0, 0x7FFF};
    NfcMessage reply;
    NfcEncodeFileOpStatus(&reply, &status);
    EXPECT_EQ(NfcSendMessage(server_, &reply), NFC_SUCCESS);
  });
  OpResult result = RunOp([&](uint16_t **f, size_t *n) {
    return Nfc_RenameFiles(client_, pairs.data(), 0x7FFF, f, n);
  });
  // Joined before the result is checked: a std::thread destroyed while still joinable ends the
  // whole program.
  peer.join();
  EXPECT_EQ(result.code, NFC_SUCCESS);
}

TEST_F(NfcFileOpsTest, AReplyOfAnotherTypeIsAProtocolError) {
  Connect();
  std::string name = "/p";
  const char *paths[] = {name.c_str(), nullptr};
  NfcFilePair pair = {name.c_str(), name.c_str()};
  // The order matters further down, where operations[3], the creation of one directory, is picked
  // by its index.
  const Operation operations[] = {
      [&](uint16_t **f, size_t *n) { return Nfc_DeleteFiles(client_, paths, f, n); },
      [&](uint16_t **f, size_t *n) { return Nfc_RenameFiles(client_, &pair, 1, f, n); },
      [&](uint16_t **f, size_t *n) { return Nfc_CopyFiles(client_, &pair, 1, false, f, n); },
      [&](uint16_t **f, size_t *n) { return Nfc_CreateDirectories(client_, paths, 1, true, f, n); },
  };
  for (const Operation &operation : operations) {
    NfcMessage ping;
    NfcInitMessage(&ping, NFC_PING);
    // A ping has no body, so each pass consumes its reply whole and the next operation starts at a
    // message boundary.
    Answer(ping);
    OpResult result = RunOp(operation);
    EXPECT_EQ(result.code, NFC_NOT_SUPPORTED);
    EXPECT_TRUE(result.failures.empty());
  }
  // Failure arrays that cannot belong to a request of one path.
  struct Case {
    const char *what;
    // Raw bytes of 16-bit entries, low byte first. {2, 0, 255, 0} is index 2 and the closing mark,
    // though one path allows no index but 0. {0, 0, 1, 0} ends without a mark. One path needs at
    // most two entries, or 4 bytes, so 8 are too many.
    std::vector<uint8_t> array;
    // Length in bytes as told in the status message, which the client has to judge before it reads
    // the array.
    uint32_t announced;
  };
  const Case cases[] = {
      {"index beyond the request", {2, 0, 255, 0}, 4},
      {"not closed", {0, 0, 1, 0}, 4},
      // Last: refused unread, which leaves the session out of step.
      {"longer than the request", {0, 0, 1, 0, 0, 0, 255, 0}, 8},
  };
  for (const Case &c : cases) {
    NfcFileOpStatusPayload status = {c.announced, 0, 1, 0};
    NfcMessage reply;
    NfcEncodeFileOpStatus(&reply, &status);
    Answer(reply, c.array.data(), c.array.size());
    OpResult result = RunOp(operations[3]);
    EXPECT_EQ(result.code, NFC_NETWORK_ERROR) << c.what;
    // A malformed array is not handed on: the caller gets a null pointer, not a partly checked
    // list.
    EXPECT_TRUE(result.failures.empty()) << c.what;
  }
}

// The local enumeration supplies the expected values, both the names with their order and the
// error for a missing disk. The same questions are then put to the server, whose answers must
// agree.
TEST_F(NfcFileOpsTest, ExtentsOfADiskAndOfOneThatIsMissing) {
  std::string split = Path("split.plax");
  ASSERT_TRUE(DivuVov_IsSuccess(
      TestCreateDisk(split, DIVUVOV_CREATETYPE_TWOGB_SPARSE, 3ull * 4194304 + 8)));
  uint32_t localCount = 0;
  char **localNames = nullptr;
  ASSERT_TRUE(
      DivuVov_IsSuccess(Nfc_DivuVov_EnumerateExtents(split.c_str(), &localCount, &localNames)));
  // Copies the names before they are freed below. Each name is an allocation of its own, and so is
  // the array that holds them.
  std::vector<std::string> expected(localNames, localNames + localCount);
  for (uint32_t i = 0; i < localCount; i++) {
    free(localNames[i]);
  }
  free(localNames);
  ASSERT_GE(expected.size(), 3u);
  std::string missing = Path("missing.plax");
  // Neither output is wanted here, just the error to compare with the remote one.
  DivuVovError missingError = Nfc_DivuVov_EnumerateExtents(missing.c_str(), nullptr, nullptr);
  ASSERT_FALSE(DivuVov_IsSuccess(missingError));

  StartServer();
  Connect();
  NfcDiskExtentList list = {};
  // Starts at 1 so that the 0 expected after success must have been written by the call.
  DivuVovError diskError = 1;
  ASSERT_EQ(Nfc_EnumDiskExtents(client_, split.c_str(), &list, &diskError), NFC_SUCCESS);
  EXPECT_EQ(diskError, 0u);
  EXPECT_EQ(std::vector<std::string>(list.names, list.names + list.count), expected);
  Nfc_FreeDiskExtentList(&list);
  // Freeing also clears the list, so the same variable can be used again for the calls below.
  EXPECT_EQ(list.names, nullptr);

  // Outside what the server allows: its refusal is the result.
  EXPECT_EQ(Nfc_EnumDiskExtents(client_, "/etc/passwd", &list, &diskError), NFC_NO_PERMISSION);
  EXPECT_EQ(Nfc_EnumDiskExtents(client_, nullptr, &list, &diskError), NFC_INVALID_ARGUMENT);

  EXPECT_EQ(Nfc_EnumDiskExtents(client_, missing.c_str(), &list, &diskError), NFC_DIVUVOV_ERROR);
  // Compared with the low 32 bits of the local error; nothing above them is expected to reach the
  // client.
  EXPECT_EQ(diskError, missingError & 0xFFFFFFFFu);
  EXPECT_EQ(Nfc_GetLastErrorCode(client_), NFC_DIVUVOV_ERROR);
  EXPECT_EQ(list.count, 0u);
}

// The test plays the server and queues one reply per case. An error of the NFC family hands its
// own code to the caller, while one of the file family becomes NFC_FILE_ERROR whatever its number,
// here 5. An error reply carrying code 0 must not pass for success, so it turns into
// NFC_SESSION_ERROR.
TEST_F(NfcFileOpsTest, ErrorRepliesToAnExtentListByFamily) {
  Connect();
  struct Case {
    const char *what;
    uint32_t type;
    uint32_t family;
    uint32_t code;
    std::string text;
    NfcErrorCode result;
  };
  const Case cases[] = {
      {"an NFC error", NFC_ERROR, NFC_ERROR_FAMILY_NFC, NFC_NO_PERMISSION, "refused",
       NFC_NO_PERMISSION},
      {"file error", NFC_ERROR, NFC_ERROR_FAMILY_FILEIO, 5, "io", NFC_FILE_ERROR},
      {"a success as error", NFC_ERROR, NFC_ERROR_FAMILY_NFC, 0, "", NFC_SESSION_ERROR},
      {"unknown family", NFC_ERROR, 7, 1, "?", NFC_NETWORK_ERROR},
      {"another message", NFC_PING, 0, 0, "", NFC_NETWORK_ERROR},
      // Last: its text is announced, never sent nor read.
      {"an over-long text", NFC_ERROR, NFC_ERROR_FAMILY_NFC, NFC_FILE_ERROR,
       std::string(NFC_ERROR_TEXT_MAX, 'x'), NFC_INVALID_ARGUMENT},
  };
  for (const Case &c : cases) {
    NfcMessage reply;
    if (c.type == NFC_ERROR) {
      // The announced length includes the terminating zero: "refused" is announced as 8 bytes and
      // an empty text as 1. The over-long text therefore comes to NFC_ERROR_TEXT_MAX + 1.
      NfcErrorPayload error = {c.family, c.code, static_cast<uint32_t>(c.text.size() + 1)};
      NfcEncodeError(&reply, &error);
      if (c.text.size() < NFC_ERROR_TEXT_MAX) {
        Answer(reply, c.text.c_str(), c.text.size() + 1);
      } else {
        Answer(reply);
      }
    } else {
      NfcInitMessage(&reply, c.type);
      Answer(reply);
    }
    NfcDiskExtentList list = {};
    // Preset to 1 because the call must clear it: none of these replies carries a disk error, and
    // a stale value would look like one.
    DivuVovError diskError = 1;
    EXPECT_EQ(Nfc_EnumDiskExtents(client_, "/disk.plax", &list, &diskError), c.result) << c.what;
    EXPECT_EQ(diskError, 0u) << c.what;
    EXPECT_EQ(list.count, 0u) << c.what;
  }
}

// Connect() is left out on purpose. Each call must fail before it writes to the socket, which the
// check after the loop confirms for all of them together.
TEST_F(NfcFileOpsTest, NothingIsAskedOfAPeerThatIsNotConnected) {
  std::string name = "/p";
  const char *paths[] = {name.c_str(), nullptr};
  NfcFilePair pair = {name.c_str(), name.c_str()};
  NfcDiskExtentList list = {};
  struct Case {
    // Searched for in the log as it stands, so the spelling has to match the library's message
    // character for character.
    const char *context;
    std::function<NfcErrorCode()> call;
  };
  uint16_t *failures = nullptr;
  const Case cases[] = {
      {"Nfc_DeleteFiles called when not connected to server",
       [&] { return Nfc_DeleteFiles(client_, paths, &failures); }},
      {"Nfc_RenameFiles called when not connected to server",
       [&] { return Nfc_RenameFiles(client_, &pair, 1, &failures); }},
      {"Nfc_CopyFiles called when not connected to server",
       [&] { return Nfc_CopyFiles(client_, &pair, 1, true, &failures); }},
      {"Nfc_CreateDirectories called when not connected to server",
       [&] { return Nfc_CreateDirectories(client_, paths, 1, false, &failures); }},
      {"Nfc_EnumDiskExtents calledwhen not connected to server",
       [&] { return Nfc_EnumDiskExtents(client_, name.c_str(), &list, nullptr); }},
      {"Nfc_SendPingMsg called when not connected to server",
       [&] { return Nfc_SendPingMsg(client_); }},
  };
  for (const Case &c : cases) {
    // A fresh collector per pass, together with the reset of the last error below, ensures that
    // what is checked was produced by this call and not left by the one before.
    LogCollector log;
    NfcSetError(client_, NFC_SUCCESS, nullptr, nullptr);
    EXPECT_EQ(c.call(), NFC_NOT_CONNECTED) << c.context;
    EXPECT_EQ(Nfc_GetLastErrorCode(client_), NFC_NOT_CONNECTED) << c.context;
    EXPECT_TRUE(log.Has(c.context)) << c.context;
    EXPECT_TRUE(log.Has("Not connected to a server")) << c.context;
    EXPECT_EQ(failures, nullptr);
  }
  EXPECT_FALSE(ServerHasInput());
}

TEST_F(NfcFileOpsTest, PermissionsAreCheckedUpToTheFirstEmptyName) {
  std::string inside = Path("a"), outside = "/etc/passwd";
  // The empty name in the middle ends the list early, so the forbidden path behind it is not
  // judged even with a count of 3.
  const char *names[] = {inside.c_str(), "", outside.c_str()};
  // Without a callback nothing is allowed.
  EXPECT_FALSE(NfcCheckPermission(server_, inside.c_str(), NFC_ACCESS_READ));
  // The address of `root_` is passed as the callback's own data, so the string must exist for as
  // long as permissions are checked.
  Nfc_SetPermissionCallback(server_, AllowUnder, &root_);
  EXPECT_TRUE(NfcCheckPermission(server_, inside.c_str(), NFC_ACCESS_DELETE));
  EXPECT_FALSE(NfcCheckPermission(server_, outside.c_str(), NFC_ACCESS_READ));
  EXPECT_TRUE(NfcCheckPermissions(server_, names, 3, NFC_ACCESS_COPY));
  // With the gap filled, the forbidden name at index 1 is reached and the whole list is refused. A
  // count of 1 stops ahead of it and passes again.
  names[1] = outside.c_str();
  EXPECT_FALSE(NfcCheckPermissions(server_, names, 3, NFC_ACCESS_COPY));
  EXPECT_TRUE(NfcCheckPermissions(server_, names, 1, NFC_ACCESS_COPY));

  // A delete judges the link itself, a copy what it points to.
  std::filesystem::create_symlink("/etc/passwd", Path("link"));
  EXPECT_TRUE(NfcCheckPermission(server_, Path("link").c_str(), NFC_ACCESS_DELETE));
  EXPECT_TRUE(NfcCheckPermission(server_, Path("link").c_str(), NFC_ACCESS_RENAME));
  EXPECT_FALSE(NfcCheckPermission(server_, Path("link").c_str(), NFC_ACCESS_COPY));
}

TEST_F(NfcFileOpsTest, ADigestNoteIsTakenAndDroppedOnce) {
  char *digest = nullptr;
  // Notes on the session that a digest is to be attached, and returns its name, the disk's path
  // with ".digest" added, in memory the caller frees.
  NfcInitAttachDigestSession(server_, Path("disk.plax").c_str(), &digest);
  EXPECT_EQ(std::string(digest), Path("disk.plax.digest"));
  EXPECT_TRUE(server_->digestAttachPending);
  free(digest);
  // Nothing to attach there: the failure drops the note.
  EXPECT_FALSE(NfcSessionAttachDigest(server_));
  EXPECT_FALSE(server_->digestAttachPending);
  // With no note pending there is nothing to do, and that counts as success. The same call failed
  // just above because a note was still set.
  EXPECT_TRUE(NfcSessionAttachDigest(server_));
}

/*
 * Local counterparts.
 */

TEST_F(NfcFileOpsTest, LocalDirectoriesAreCreatedAsAsked) {
  Put(Path("file"), "x");
  std::filesystem::create_directory(Path("there"));
  struct Case {
    std::string path;
    bool parents;
    NfcErrorCode code;
  };
  // An existing path gives NFC_PATH_EXISTS whether it is a file or a directory, and asking for
  // parents does not change that. Without parents, a missing parent and a parent that is a file
  // both give NFC_INVALID_ARGUMENT; with parents, the file in the way is NFC_FILE_ERROR. The last
  // name is one byte longer than a single path component may be.
  const Case cases[] = {
      {Path("there"), false, NFC_PATH_EXISTS},
      {Path("file"), true, NFC_PATH_EXISTS},
      {Path("one"), false, NFC_SUCCESS},
      {Path("a/b/c"), true, NFC_SUCCESS},
      {Path("x/y"), false, NFC_INVALID_ARGUMENT},
      {Path("file/sub"), false, NFC_INVALID_ARGUMENT},
      {Path("file/sub"), true, NFC_FILE_ERROR},
      {Path(std::string(NAME_MAX + 1, 'n')), false, NFC_FILE_ERROR},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(Nfc_CreateLocalDirectory(c.path.c_str(), c.parents), c.code) << c.path;
  }
  // The refused requests left nothing behind: there is no `x`, and `file` keeps its content.
  EXPECT_EQ(TreeSnapshot(root_), (std::map<std::string, std::string>{{"a", "<dir>"},
                                                                     {"a/b", "<dir>"},
                                                                     {"a/b/c", "<dir>"},
                                                                     {"file", "x"},
                                                                     {"one", "<dir>"},
                                                                     {"there", "<dir>"}}));
}

TEST_F(NfcFileOpsTest, LocalDeletesByKind) {
  Put(Path("tree/a/b"), "b");
  Put(Path("kept/x"), "x");
  std::filesystem::create_directory(Path("empty"));
  Put(Path("file"), "f");
  Put(Path("unknown"), "u");
  ASSERT_FALSE(MakeFlatDisk(Path("disk.plax"), 64).empty());
  Put(Path("alone/only"), "o");
  Put(Path("shared/one"), "1");
  Put(Path("shared/two"), "2");
  struct Case {
    std::string path;
    uint32_t kind;
    bool recursive;
    NfcErrorCode code;
  };
  // The recursive flag matters for directories with content: `kept` fails without it and `tree`
  // goes with it, while `empty` needs no flag. Kind 9 is refused and its file stays, as the
  // snapshot at the end shows.
  const Case cases[] = {
      {Path("absent"), NFC_FILE_RAW, true, NFC_FILE_MISSING},
      {Path("kept"), NFC_FILE_RAW, false, NFC_FILE_ERROR},
      {Path("tree"), NFC_FILE_RAW, true, NFC_SUCCESS},
      {Path("empty"), NFC_FILE_RAW, false, NFC_SUCCESS},
      {Path("file"), NFC_FILE_TEXT, false, NFC_SUCCESS},
      {Path("unknown"), 9, false, NFC_FILE_ERROR},
      {Path("disk.plax"), NFC_FILE_DISK, false, NFC_SUCCESS},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(Nfc_DeleteLocal(c.path.c_str(), c.kind, c.recursive), c.code) << c.path;
  }
  // The directory goes along with its last file, so `alone` disappears. `shared` still holds `two`
  // and stays, and the repeated call then finds the directory but not the file.
  EXPECT_EQ(Nfc_DeleteLocalFileAndDir(Path("alone/only").c_str(), NFC_FILE_RAW), NFC_SUCCESS);
  EXPECT_EQ(Nfc_DeleteLocalFileAndDir(Path("shared/one").c_str(), NFC_FILE_RAW), NFC_SUCCESS);
  EXPECT_EQ(Nfc_DeleteLocalFileAndDir(Path("shared/one").c_str(), NFC_FILE_RAW), NFC_FILE_MISSING);
  // The disk went with its extent, through the disk library.
  EXPECT_EQ(TreeSnapshot(root_), (std::map<std::string, std::string>{{"kept", "<dir>"},
                                                                     {"kept/x", "x"},
                                                                     {"shared", "<dir>"},
                                                                     {"shared/two", "2"},
                                                                     {"unknown", "u"}}));
}

TEST_F(NfcFileOpsTest, ALocalCloneOfAChildKeepsItsParentFromDeletion) {
  std::string parent = Path("parent.plax");
  // The entry starts as "true" so that the change to "false" made by the later clone can be seen.
  ASSERT_FALSE(MakeFlatDisk(parent, 4096, 7, "ddb.deletable = \"true\"\n").empty());
  std::string child = Path("child.plax");
  ASSERT_TRUE(DivuVov_IsSuccess(TestCreateChild(parent, child)));
  // Read through the child before any cloning, as the content the clone must reproduce.
  std::vector<uint8_t> data = NfcDiskContent(child, 4096);

  // First without the flag, to show that a plain clone leaves the parent's entry alone. This has
  // to come before the clone with NFC_DISK_CREATE_KEEP_PARENT, after which the entry is already
  // "false".
  ASSERT_EQ(Nfc_LocalCloneFile(server_, child.c_str(), Path("plain.plax").c_str(),
                               NFC_FILE_DELTA_DISK, parent.c_str(), 0, false, nullptr),
            NFC_SUCCESS);
  EXPECT_EQ(NfcDiskEntry(parent, "deletable"), "true");
  ASSERT_EQ(
      Nfc_LocalCloneFile(server_, child.c_str(), Path("clone.plax").c_str(), NFC_FILE_DELTA_DISK,
                         parent.c_str(), NFC_DISK_CREATE_KEEP_PARENT, false, nullptr),
      NFC_SUCCESS);
  EXPECT_EQ(NfcDiskContent(Path("clone.plax"), 4096), data);
  EXPECT_EQ(NfcDiskEntry(parent, "deletable"), "false");
  // A disk already there stays without overwrite.
  EXPECT_EQ(Nfc_LocalCloneFile(server_, parent.c_str(), Path("clone.plax").c_str(), NFC_FILE_DISK,
                               nullptr, 0, false, nullptr),
            NFC_PATH_EXISTS);
  EXPECT_EQ(NfcDiskContent(Path("clone.plax"), 4096), data);
}

// A copy with overwrite may replace the old file or disk no sooner than the new one is complete.
// Both cases are made to break off in the middle of writing, and then the old content must still
// be there.
TEST_F(NfcFileOpsTest, ALocalCopyOverAFileThatFailsPartWayKeepsTheOldOne) {
  Put(Path("source"), std::string(400000, 's'));
  Put(Path("old"), "old content");
  ASSERT_FALSE(MakeFlatDisk(Path("source.plax"), 4096, 7).empty());
  std::vector<uint8_t> oldDisk = MakeFlatDisk(Path("old.plax"), 4096, 9);
  ASSERT_FALSE(oldDisk.empty());
  struct Case {
    std::string source;
    std::string dest;
    uint32_t kind;
  };
  const Case cases[] = {
      {Path("source"), Path("old"), NFC_FILE_RAW},
      {Path("source.plax"), Path("old.plax"), NFC_FILE_DISK},
  };
  for (const Case &c : cases) {
    NfcErrorCode code;
    {
      // The source file has 400000 bytes, so the copy hits this limit after part of it is written.
      // The inner block ends the limit before the checks and before the last copy, which must
      // write all 400000 bytes.
      FileSizeLimit limit(100000);
      code = Nfc_LocalCopyFile(server_, c.source.c_str(), c.dest.c_str(), c.kind, true, nullptr);
    }
    // The exact code is left open; it matters here that the failure is reported at all.
    EXPECT_NE(code, NFC_SUCCESS) << c.dest;
  }
  EXPECT_EQ(ReadTreeFile(Path("old")), "old content");
  EXPECT_EQ(NfcDiskContent(Path("old.plax"), 4096), oldDisk);
  // The listing also shows that the broken copies left no partial or temporary files beside the
  // old ones.
  EXPECT_EQ(TestDirectoryNames(root_),
            (std::vector<std::string>{"old", "old-flat.plax", "old.plax", "source",
                                      "source-flat.plax", "source.plax"}));
  EXPECT_EQ(Nfc_LocalCopyFile(server_, Path("source").c_str(), Path("old").c_str(), NFC_FILE_RAW,
                              false, nullptr),
            NFC_PATH_EXISTS);
  // The same copy succeeds without the limit, so the earlier failure came from the limit and left
  // nothing that blocks a second attempt.
  EXPECT_EQ(Nfc_LocalCopyFile(server_, Path("source").c_str(), Path("old").c_str(), NFC_FILE_RAW,
                              true, nullptr),
            NFC_SUCCESS);
  EXPECT_EQ(ReadTreeFile(Path("old")), std::string(400000, 's'));
}

TEST_F(NfcFileOpsTest, ALocalRenameReplacesOnlyWithBitZero) {
  Put(Path("a"), "content a");
  Put(Path("b"), "content b");
  // Without bit 0 an existing target is refused, and the refusal is also kept as the session's
  // last error. Both files must survive it, since the next call renames the same pair again.
  EXPECT_EQ(
      Nfc_LocalRenameFile(server_, Path("a").c_str(), Path("b").c_str(), NFC_FILE_RAW, 0, nullptr),
      NFC_WOULD_OVERWRITE);
  EXPECT_EQ(Nfc_GetLastErrorCode(server_), NFC_WOULD_OVERWRITE);
  EXPECT_EQ(
      Nfc_LocalRenameFile(server_, Path("a").c_str(), Path("b").c_str(), NFC_FILE_RAW, 1, nullptr),
      NFC_SUCCESS);
  // One entry is left: the rename replaced `b` with the content of `a` and removed the name `a`.
  EXPECT_EQ(TreeSnapshot(root_), (std::map<std::string, std::string>{{"b", "content a"}}));
}
