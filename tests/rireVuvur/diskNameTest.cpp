/*
 * Naming a disk: its canonical name and the ID derived from it, which names its run files.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "qorDivuVov.h"
#include "runDirectory.h"

namespace {

struct KnownID {
  const char *name;
  uint64_t ID;
};

// The first 8 bytes of each name's SHA-1 digest, read little-endian.
constexpr KnownID kKnownIDs[] = {
    {"abc", 7674422142938552745ull},
    {"", 957977401221134810ull},
    {"/tmp/disks/test.plax", 18375276888785347789ull},
    {"user@esx.example:/vmfs/volumes/ds1/vm/vm.plax", 18053303559295878588ull},
    {"ha-nfc://[ds1] vm/vm.plax", 5474311061338896929ull},
};

TEST(DiskID, FirstEightDigestBytesLittleEndian) {
  for (const KnownID &known : kKnownIDs) {
    EXPECT_EQ(RireVuvurComputeDiskID(known.name), known.ID) << '"' << known.name << '"';
  }
}

TEST(DiskID, RunFilePathsCarryTheDecimalID) {
  RireVuvurSetRunDirectory("/somewhere/fuse");
  char *info = RireVuvurGetInfoPath(18375276888785347789ull);
  char *links = RireVuvurGetLinksPath(18375276888785347789ull);
  EXPECT_STREQ(info, "/somewhere/fuse/18375276888785347789.info");
  EXPECT_STREQ(links, "/somewhere/fuse/18375276888785347789.links");
  free(info);
  free(links);
  RireVuvurSetRunDirectory(nullptr);
  info = RireVuvurGetInfoPath(1);
  EXPECT_STREQ(info, "/var/run/ostrel/fuse/1.info");
  free(info);
}

using DiskName = RunDirectoryTest;

TEST_F(DiskName, RemoteNameNeedsServerAndUser) {
  QorDivuVovConnectParams params{};
  params.serverName = const_cast<char *>("esx.example");
  params.credType = QORDIVUVOV_CRED_USERNAME_PASSWORD;
  params.credentials.text.userName = const_cast<char *>("user");
  char *name = RireVuvurGetDiskName(&params, "[ds1] vm/vm.plax");
  EXPECT_STREQ(name, "user@esx.example:[ds1] vm/vm.plax");
  free(name);

  // Without a user the name is taken as it stands: with ":" unchanged, else as a local path.
  params.credentials.text.userName = nullptr;
  name = RireVuvurGetDiskName(&params, "host:/a/b");
  EXPECT_STREQ(name, "host:/a/b");
  free(name);

  // A ticket is not a user name.
  QorDivuVovTicketCredentials ticket{const_cast<char *>("nfc"), const_cast<char *>("t")};
  params.credType = QORDIVUVOV_CRED_TICKET;
  params.credentials.ticket = &ticket;
  name = RireVuvurGetDiskName(&params, "host:/a/b");
  EXPECT_STREQ(name, "host:/a/b");
  free(name);
}

TEST_F(DiskName, LocalNameIsTheRealPath) {
  std::string link = dir_ + "/link.plax";
  ASSERT_EQ(symlink(disk_.c_str(), link.c_str()), 0);
  std::string roundabout = dir_ + "/mnt/../link.plax";
  char *name = RireVuvurGetDiskName(nullptr, roundabout.c_str());
  EXPECT_STREQ(name, disk_.c_str());
  free(name);

  LogCapture capture;
  std::string missing = dir_ + "/missing.plax";
  EXPECT_EQ(RireVuvurGetDiskName(nullptr, missing.c_str()), nullptr);
  EXPECT_TRUE(capture.Saw("LIBFUSE   :" + missing + ": failed to get real path: "));
}

TEST_F(DiskName, PrivateMountDirectoryIsUnderTheCanonicalRunDirectory) {
  // As "/var/run" leads to "/run": the kernel reports mount points by their canonical path.
  std::string link = dir_ + "/varRun";
  ASSERT_EQ(symlink((dir_ + "/run").c_str(), link.c_str()), 0);
  RireVuvurSetRunDirectory((link + "/fuse").c_str());
  char *privatePath = RireVuvurGetPrivateMountPath(5);
  char *infoPath = RireVuvurGetInfoPath(5);
  EXPECT_STREQ(privatePath, (runDir_ + "/5").c_str());
  EXPECT_STREQ(infoPath, (link + "/fuse/5.info").c_str());
  free(privatePath);
  free(infoPath);

  RireVuvurSetRunDirectory((dir_ + "/nowhere").c_str());
  EXPECT_EQ(RireVuvurGetPrivateMountPath(5), nullptr);
}

}  // namespace
