/*
 * A file operation naming files in many folders, served by a process limited to 256 open
 * descriptors (a common default): every entry is done, whether the folders fit in the limit or
 * not, and none is refused for their count alone.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "nfcServerRoads.h"

namespace {

struct ManyFoldersCase {
  const char *name;
  uint32_t type;
  int folders;
};

class NfcFileOpManyFoldersTest : public NfcServerPeerFixture,
                                 public ::testing::WithParamInterface<ManyFoldersCase> {
 protected:
  static constexpr rlim_t kLimit = 256;
  /* What a server process holds open besides its requests' files: standard streams, its
   * socket, the root it resolves in, its log. The child's limit leaves it the same room. */
  static constexpr int kServerOwn = 8;

  static std::string Folder(int i) {
    char name[16];
    snprintf(name, sizeof name, "/f%03d", i);
    return name;
  }
  static int OpenDescriptors() {
    int count = 0;
    for ([[maybe_unused]] const auto &entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
      count++;
    }
    return count - 1;  // the listing's own
  }

  /* Serves one request in a child limited to kLimit descriptors; the status it answered. */
  NfcFileOpStatusPayload ServeLimited(uint32_t type, const std::vector<std::string> &paths) {
    Nfc_SetPermissionCallback(server_, AllowUnder, &root_);
    pid_t child = fork();
    EXPECT_GE(child, 0);
    if (child == 0) {
      int own = OpenDescriptors();
      rlim_t limit = kLimit + (own > kServerOwn ? own - kServerOwn : 0);
      struct rlimit limited = {limit, limit};
      if (setrlimit(RLIMIT_NOFILE, &limited) != 0) {
        _exit(2);
      }
      NfcServerLoop(server_, nullptr, nullptr);
      _exit(0);
    }
    SendNameList(type, paths);
    NfcFileOpStatusPayload status = {};
    NfcMessage reply;
    NfcInitMessage(&reply, 0xFFFF);
    bool answered = NfcGetMessage(client_, &reply) == NFC_SUCCESS &&
                    NfcMessageGetType(&reply) == NFC_FILE_OP_STATUS;
    EXPECT_TRUE(answered) << "the request was refused whole";
    if (answered) {
      NfcDecodeFileOpStatus(&reply, &status);
    }
    int fd = -1;
    if (NfcServer_GetFd(client_, &fd) == NFC_SUCCESS) {
      shutdown(fd, SHUT_RDWR);
    }
    int result = 0;
    EXPECT_EQ(waitpid(child, &result, 0), child);
    EXPECT_TRUE(WIFEXITED(result) && WEXITSTATUS(result) == 0) << "the server child ended badly";
    return status;
  }
};

TEST_P(NfcFileOpManyFoldersTest, EveryEntryIsDoneWithinTheDescriptorLimit) {
  const ManyFoldersCase &c = GetParam();
  bool pairs = c.type != NFC_FILE_DELETE;
  std::vector<std::string> paths;
  for (int i = 0; i < c.folders; i++) {
    std::filesystem::create_directory(root_ + Folder(i));
    if (!pairs || i % 2 == 0) {
      WritePatternFile(root_ + Folder(i) + "/a.bin", 10 + i);
      paths.push_back(root_ + Folder(i) + "/a.bin");
    } else {
      paths.push_back(root_ + Folder(i) + "/b.bin");
    }
  }
  uint16_t entries = static_cast<uint16_t>(pairs ? paths.size() / 2 : paths.size());

  NfcFileOpStatusPayload status = ServeLimited(c.type, paths);
  EXPECT_EQ(status.failed, 0);
  EXPECT_EQ(status.succeeded, entries);
  int wrong = 0;
  for (int i = 0; i < c.folders; i++) {
    bool source = !pairs || i % 2 == 0;
    std::string name = root_ + Folder(i) + (source ? "/a.bin" : "/b.bin");
    bool expected = c.type == NFC_FILE_COPY || (c.type == NFC_FILE_RENAME && !source);
    if (std::filesystem::exists(name) != expected) {
      wrong++;
    }
  }
  EXPECT_EQ(wrong, 0) << "files not as the request left them, of " << c.folders;
}

// 240 folders fit in the limit once each costs a descriptor; 400 do not fit at all and are done
// in turns.
INSTANTIATE_TEST_SUITE_P(Ops, NfcFileOpManyFoldersTest,
                         ::testing::Values(ManyFoldersCase{"Delete240", NFC_FILE_DELETE, 240},
                                           ManyFoldersCase{"Rename240", NFC_FILE_RENAME, 240},
                                           ManyFoldersCase{"Copy240", NFC_FILE_COPY, 240},
                                           ManyFoldersCase{"Delete400", NFC_FILE_DELETE, 400},
                                           ManyFoldersCase{"Rename400", NFC_FILE_RENAME, 400}),
                         [](const ::testing::TestParamInfo<ManyFoldersCase> &info) {
                           return std::string(info.param.name);
                         });

}  // namespace
