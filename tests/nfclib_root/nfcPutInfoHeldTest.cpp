/*
 * The free space a peer is told for a put is that of the directory its destination was judged
 * in: the destination's folder swapped for a link to another file system right after the judge
 * resolved it changes nothing. The other file system is a small tmpfs the test mounts.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "nfcServerFixture.h"
#include "posix.h"
#include "smallFileSystem.h"

namespace {

std::function<void(const char *)> afterResolution;
int ResolveThenSwap(int dirFd, const char *path, int flags, unsigned long long resolve) {
  int fd = Posix_OpenAt2(dirFd, path, flags, resolve);
  if (afterResolution) {
    afterResolution(path);
  }
  return fd;
}

class NfcPutInfoHeld : public NfcServerFixture {
 protected:
  void SetUp() override {
    std::string reason = EnterPrivateMounts();
    if (!reason.empty()) {
      GTEST_SKIP() << reason;
    }
    NfcServerFixture::SetUp();
  }
  void TearDown() override {
    nfcResolveOpenAt2 = Posix_OpenAt2;
    afterResolution = nullptr;
    if (server_ != nullptr) {
      NfcServerFixture::TearDown();
    }
  }
};

TEST_F(NfcPutInfoHeld, FreeSpaceIsMeasuredWhereTheDestinationWasJudged) {
  SmallFileSystem small(1 << 20);
  if (!small.mounted()) {
    GTEST_SKIP() << small.reason();
  }
  std::string sub = root_ + "/sub";
  std::filesystem::create_directory(sub);
  Nfc_SetRole(client_, false);
  Nfc_SetConnected(client_, true);
  StartServer();
  struct Case {
    const char *what;
    bool swap;
  };
  for (const Case &c : {Case{"untouched", false}, Case{"swapped after the judge", true}}) {
    SCOPED_TRACE(c.what);
    bool swapped = false;
    afterResolution = [&](const char *path) {
      if (c.swap && !swapped && std::string(path).find("sub") != std::string::npos) {
        swapped = true;
        std::filesystem::rename(sub, root_ + "/old");
        std::filesystem::create_symlink(small.path(), sub);
      }
    };
    nfcResolveOpenAt2 = ResolveThenSwap;
    std::string dest = sub + "/new.bin";
    // Ten times what the small file system holds; the tree's has room for it.
    std::vector<NfcFilesInfo> put(1);
    put[0].type = NFC_FILE_RAW;
    put[0].destPath = dest.data();
    put[0].size = 10 << 20;
    EXPECT_EQ(Nfc_PutFilesInfo(client_, 1, put.data()), NFC_SUCCESS);
    nfcResolveOpenAt2 = Posix_OpenAt2;
    afterResolution = nullptr;
    EXPECT_EQ(swapped, c.swap);
    EXPECT_EQ(put[0].status, 0u);
    if (std::filesystem::is_symlink(sub)) {
      std::filesystem::remove(sub);
      std::filesystem::rename(root_ + "/old", sub);
    }
  }
}

}  // namespace
