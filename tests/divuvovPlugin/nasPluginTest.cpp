/*
 * NAS offload. On this platform no file system reports its mount information, so every request
 * is NOTSUPPORTED before any plugin is asked. With mount information and a NAS plugin given, the
 * layer finds the plugin that claims a data store and keeps at most 32 mappings.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "diskCreateTestSupport.h"
#include "diskLibTestSupport.h"
#include "diskLink.h"
#include "diskLinkInt.h"
#include "divuVov.h"
#include "nasPlugin.h"
#include "pluginInt.h"
#include "pluginTestSupport.h"

namespace {

using NasPlatform = PluginTest;

// No mount information function is set here, so each request stops before a plugin is looked up,
// whether it is given a directory or a file.
TEST_F(NasPlatform, EveryRequestIsNotSupported) {
  FreshLog log;
  std::string file = directory_ / "disk-flat.bin";
  WritePatternFile(file, 4096);
  // Starting from all ones shows which bits the call owns: 0xFF becomes 0xF8, so the low three
  // bits are cleared and the upper five are left to the caller. The second call starts from 0 and
  // stays 0, so nothing is ever set on this path.
  uint8_t flags = 0xFF;
  EXPECT_EQ(DivuVov_ErrorCode(DivuVovNasPluginGetCapabilities(directory_.path().c_str(), &flags)),
            DIVUVOV_NOTSUPPORTED);
  EXPECT_EQ(flags, 0xF8);
  flags = 0;
  EXPECT_EQ(DivuVov_ErrorCode(DivuVovNasPluginGetCapabilities(file.c_str(), &flags)),
            DIVUVOV_NOTSUPPORTED);
  EXPECT_EQ(flags, 0);
  DivuVovNasExtendedStats stats = {};
  EXPECT_EQ(DivuVov_ErrorCode(DivuVovNasPluginGetExtendedStats(file.c_str(), &stats)),
            DIVUVOV_NOTSUPPORTED);
  EXPECT_EQ(DivuVov_ErrorCode(DivuVovNasPluginReserveSpace(file.c_str(), 50, nullptr)),
            DIVUVOV_NOTSUPPORTED);
  EXPECT_EQ(DivuVov_ErrorCode(DivuVovNasPluginClone(file.c_str(), (directory_ / "copy").c_str(),
                                                    DIVUVOV_NAS_CLONE_FULL, nullptr)),
            DIVUVOV_NOTSUPPORTED);
  // Both start as true so that the false values checked below can only have been written by the
  // failing call.
  bool any = true;
  bool clone = true;
  EXPECT_EQ(DivuVov_ErrorCode(DivuVov_NasCapabilities(file.c_str(), &any, &clone)),
            DIVUVOV_NOTSUPPORTED);
  EXPECT_FALSE(any);
  EXPECT_FALSE(clone);
  /* Nothing was loaded for them. */
  EXPECT_FALSE(log.Saw("NAS plugin"));
}

// The file system information is passed in directly, so no mount lookup stands in the way and the
// call gets as far as loading from the configured path, '|invalid|'. The session pointer stays
// null on failure.
TEST_F(NasPlatform, ASessionWithTheBuiltInPluginPathFailsToLoad) {
  FreshLog log;
  DivuVovNasFsInfo fsInfo = {"NFS", "nas-1", "/export", 0};
  DivuVovNasSession *session = nullptr;
  EXPECT_EQ(DivuVovNasPluginFindAndStartSession(&fsInfo, &session), 1u);
  EXPECT_EQ(session, nullptr);
  EXPECT_TRUE(log.Saw("DIVUVOV-PLUGIN : Could not load NAS plugin(s) from '|invalid|': "));
  EXPECT_EQ(DivuVovNasPluginExit(), 0u);
}

TEST_F(NasPlatform, CloneFlagTwoIsNotImplemented) {
  // The statement runs in a child process, because it is expected to abort; the pattern is matched
  // against what that child prints to stderr.
  EXPECT_DEATH(DivuVovNasPluginClone("a", "b", DIVUVOV_NAS_CLONE_UNSUPPORTED, nullptr),
               "NOT_IMPLEMENTED lib/divuvov/nasPlugin:");
}

/* The machinery behind, with mount information and the test plugin: stores whose server begins
 * with "nas-" are claimed by "nasbox". */
class NasMachinery : public PluginTest {
 protected:
  void SetUp() override {
    PluginTest::SetUp();
    // A skip raised in the base SetUp only returns from that function, so it has to be checked
    // before going on to copy the plugin.
    if (IsSkipped()) {
      return;
    }
    plugin_ = CopyPlugin(TEST_PLUGIN_FULL, "nas.so");
    DivuVovNasPluginSetPluginPath(plugin_.c_str());
    DivuVovNasPluginSetMountInfoFunc(MountInfo);
  }
  void TearDown() override {
    // The plugin path and the mount function outlive a single test, so both are reset here.
    // TearDown also runs after a skipped SetUp, where neither was set.
    DivuVovNasPluginSetPluginPath(nullptr);
    DivuVovNasPluginSetMountInfoFunc(nullptr);
    PluginTest::TearDown();
  }

  /* The server is the name of the path's directory. */
  static int MountInfo(const char *path, char **type, char **server, char **mountPath) {
    // For "/tmp/t/nas-a/disk.bin" the directory is "/tmp/t/nas-a" and the server "nas-a", so a
    // test picks its server by the directory it puts a file in. The three strings are heap copies
    // that pass to the caller.
    std::string text = path;
    std::string directory = text.substr(0, text.rfind('/'));
    *type = strdup("NFS");
    *server = strdup(directory.substr(directory.rfind('/') + 1).c_str());
    *mountPath = strdup("/export");
    return 0;
  }

  // Creates the store's directory but not the file. It may be called repeatedly for one store: the
  // later mkdir fails because the directory exists, and the path is still right.
  std::string InStore(const std::string &store, const char *file) {
    std::string path = directory_ / store;
    mkdir(path.c_str(), 0755);
    return path + "/" + file;
  }

  static DivuVovPluginError StartAndEnd(const char *server) {
    DivuVovNasFsInfo fsInfo = {"NFS", server, "/export", 0};
    // Starts as null because the session is ended below even when starting it failed, as it does
    // for a store nobody claims.
    DivuVovNasSession *session = nullptr;
    DivuVovPluginError code = DivuVovNasPluginFindAndStartSession(&fsInfo, &session);
    DivuVovNasPluginEndSession(session);
    return code;
  }

  // Path of this test's own copy of the plugin, kept so that tests can ask whether that very file
  // is loaded and read its counters.
  std::string plugin_;
};

TEST_F(NasMachinery, ThePluginThatClaimsTheStoreServesTheRequests) {
  FreshLog log;
  std::string file = InStore("nas-a", "disk.bin");
  // The upper bits are preset and the low ones clear, so the check shows both that the
  // capabilities are added and that the caller's other bits survive.
  uint8_t flags = 0xF0;
  ASSERT_TRUE(DivuVov_IsSuccess(DivuVovNasPluginGetCapabilities(file.c_str(), &flags)));
  EXPECT_EQ(flags, 0xF0 | DIVUVOV_NAS_CAN_CLONE | DIVUVOV_NAS_CAN_STATS);
  bool any = false;
  bool clone = false;
  ASSERT_TRUE(DivuVov_IsSuccess(DivuVov_NasCapabilities(file.c_str(), &any, &clone)));
  EXPECT_TRUE(any);
  EXPECT_TRUE(clone);

  DivuVovProgress progress = {};
  // The request for 50 ends at half the total, counted in units of 512 bytes: 1048576 / 2 / 512 =
  // 1024.
  progress.total = 1 << 20;
  ASSERT_TRUE(DivuVov_IsSuccess(DivuVovNasPluginReserveSpace(file.c_str(), 50, &progress)));
  EXPECT_EQ(progress.done, (1u << 20) / 2 / 512);
  EXPECT_TRUE(log.Saw("OXAL-NAS [nasbox : nas-a] : RESERVE SPACE [" + file + "] succeeded.\n"));

  ASSERT_TRUE(DivuVov_IsSuccess(DivuVovNasPluginClone(
      file.c_str(), InStore("nas-a", "copy.bin").c_str(), DIVUVOV_NAS_CLONE_FULL, nullptr)));
  EXPECT_TRUE(log.Saw("OXAL-NAS [nasbox : nas-a] : CLONE [" + file + "] succeeded.\n"));
  PluginLibrary library(plugin_);
  EXPECT_EQ(library.Count("nas:lastMode"), 3);

  DivuVovNasExtendedStats stats = {};
  // This is the fifth request, after two capability queries, one reservation and one clone, which
  // is where the 5 ended sessions below come from. Another request added above changes that count.
  ASSERT_TRUE(DivuVov_IsSuccess(DivuVovNasPluginGetExtendedStats(file.c_str(), &stats)));
  EXPECT_EQ(stats.allocatedBytes, 4096u);
  /* Every session ended. */
  EXPECT_EQ(library.Count("nas:end"), 5);
  // The mapping outlives the sessions that used it.
  EXPECT_TRUE(DivuVovNasPluginHasMapping("nas-a"));

  /* A store no plugin claims offers nothing. */
  std::string other = InStore("plain", "disk.bin");
  flags = 0xFF;
  EXPECT_EQ(DivuVov_ErrorCode(DivuVovNasPluginGetCapabilities(other.c_str(), &flags)),
            DIVUVOV_NOTSUPPORTED);
  EXPECT_EQ(flags, 0xF8);
  EXPECT_FALSE(DivuVovNasPluginHasMapping("plain"));
  any = true;
  clone = true;
  EXPECT_EQ(DivuVov_ErrorCode(DivuVov_NasCapabilities(other.c_str(), &any, &clone)),
            DIVUVOV_NOTSUPPORTED);
  EXPECT_FALSE(any);
  EXPECT_FALSE(clone);
}

TEST_F(NasMachinery, ReservingSpaceOutsideNfsDoesNothing) {
  // Replaces the fixture's function for this test. Only the type is filled in, so the decision has
  // to be made without a server or mount path.
  DivuVovNasPluginSetMountInfoFunc([](const char *, char **type, char **server, char **mountPath) {
    *type = strdup("EXT4");
    *server = nullptr;
    *mountPath = nullptr;
    return 0;
  });
  EXPECT_TRUE(DivuVov_IsSuccess(DivuVovNasPluginReserveSpace("/any/file", 100, nullptr)));
  // Success alone could also come from a plugin, so this shows that none was loaded.
  EXPECT_FALSE(PluginLibrary::IsLoaded(plugin_));
}

TEST_F(NasMachinery, AThirtyThirdStoreEvictsTheLeastRecentlyUsedMapping) {
  // Fills the table exactly, with nas-0 to nas-31, nas-0 being the oldest.
  for (int store = 0; store < 32; store++) {
    std::string name = "nas-" + std::to_string(store);
    ASSERT_EQ(StartAndEnd(name.c_str()), 0u) << name;
  }
  /* nas-0 is used again, so nas-1 is now the least recently used. */
  ASSERT_EQ(StartAndEnd("nas-0"), 0u);
  // The 33rd distinct server, which forces one mapping out. Without the second use of nas-0 above,
  // that would have been nas-0.
  ASSERT_EQ(StartAndEnd("nas-32"), 0u);
  EXPECT_TRUE(DivuVovNasPluginHasMapping("nas-0"));
  EXPECT_FALSE(DivuVovNasPluginHasMapping("nas-1"));
  EXPECT_TRUE(DivuVovNasPluginHasMapping("nas-2"));
  EXPECT_TRUE(DivuVovNasPluginHasMapping("nas-32"));
  /* A store nobody claims is not supported and gets no mapping. */
  EXPECT_EQ(StartAndEnd("elsewhere"), DIVUVOV_PLUGIN_E_NOT_SUPPORTED);
  EXPECT_FALSE(DivuVovNasPluginHasMapping("elsewhere"));
  /* Exit drops every mapping and the references they held, so the plugins unload. */
  EXPECT_EQ(DivuVovNasPluginExit(), 0u);
  EXPECT_FALSE(DivuVovNasPluginHasMapping("nas-0"));
  DivuVovPluginUnloadAll();
  EXPECT_FALSE(PluginLibrary::IsLoaded(plugin_));
}

/* A native clone of a link into a new one, through the plugin of the store. */
class NasLinkClone : public NasMachinery {
 protected:
  // Uses EXPECT because ASSERT cannot return from a function with a result. The link may therefore
  // be null, which callers check, and they must close it.
  DiskLink *OpenLink(const std::string &path) {
    DiskLink *link = nullptr;
    EXPECT_EQ(DivuVov_ErrorCode(DiskLinkOpen(path.c_str(), 0, 0, nullptr, nullptr, &link)), 0u);
    return link;
  }
  // Maps each file name to its full contents, so comparing two snapshots reveals added, removed
  // and altered files alike.
  std::map<std::string, std::string> Snapshot(const std::string &directory) {
    std::map<std::string, std::string> files;
    for (const std::string &name : TestDirectoryNames(directory)) {
      files[name] = FileBytes(directory + "/" + name);
    }
    return files;
  }
};

TEST_F(NasLinkClone, ANewCloneNamesItsSourceAsNativeParent) {
  if (IsSkipped()) {
    return;
  }
  std::string source = InStore("nas-a", "source.plax");
  std::string clone = InStore("nas-a", "clone.plax");
  ASSERT_EQ(DivuVov_ErrorCode(TestCreateDisk(source, DIVUVOV_CREATETYPE_MONOLITHIC_FLAT, 8192)),
            0u);
  std::string data = PatternBytes(0, 4096);
  DiskHandle *handle = nullptr;
  ASSERT_EQ(DivuVov_ErrorCode(DivuVov_Open(source.c_str(), 0, nullptr, &handle)), 0u);
  // Eight sectors of 512 bytes are the 4096 bytes of data, written at sector 100 and read back
  // from the same place in the clone.
  ASSERT_EQ(DivuVov_ErrorCode(DivuVov_Write(handle, 100, 8, data.data(), nullptr, nullptr)), 0u);
  DivuVov_Close(handle);
  // Read after the write and close, so that it is the content ID the source has when it is cloned.
  uint32_t sourceCID = TestDiskContentID(source);

  DiskLink *link = OpenLink(source);
  ASSERT_NE(link, nullptr);
  // Gives the source an entry that the clone must not inherit.
  ASSERT_EQ(DivuVov_ErrorCode(DiskLinkDBSet(link, "deletable", "true", false)), 0u);
  FreshLog log;
  DivuVovError error = DiskLinkNativeZeltClone(link, nullptr, clone.c_str(), 0, nullptr, nullptr);
  // The link is closed before the result is asserted, as a failing ASSERT leaves the test at once
  // and would leak it.
  DiskLinkClose(link);
  ASSERT_EQ(DivuVov_ErrorCode(error), 0u);
  EXPECT_TRUE(
      log.Saw("DiskLinkNativeZeltCloneNew: Native clone " + clone + " created successfully.\n"));

  char cid[16];
  // Eight digits padded with zeros, as in the descriptor: 0x1a2b becomes "00001a2b".
  snprintf(cid, sizeof cid, "%08x", sourceCID);
  EXPECT_EQ(TestDiskEntry(clone, "nativeParentHint"), "source.plax");
  EXPECT_EQ(TestDiskEntry(clone, "nativeParentCID"), cid);
  EXPECT_EQ(TestDiskEntry(clone, "nativeDeltaBytesIsEstimate"), "no");
  EXPECT_EQ(TestDiskEntry(clone, "deletable"), "<absent>");
  EXPECT_EQ(TestDiskEntry(clone, "nativeDeltaBytes"), "<absent>");
  // Cloning also writes to the source's descriptor: this entry appears there and not in the clone.
  EXPECT_NE(TestDiskEntry(source, "nativeDeltaBytes"), "<absent>");
  EXPECT_EQ(TestDiskEntry(source, "deletable"), "true") << "the source keeps its own entries";

  std::string back(4096, '\0');
  ASSERT_EQ(DivuVov_ErrorCode(DivuVov_Open(clone.c_str(), OPEN_RDONLY, nullptr, &handle)), 0u);
  ASSERT_EQ(DivuVov_ErrorCode(DivuVov_Read(handle, 100, 8, back.data(), nullptr, nullptr)), 0u);
  DivuVov_Close(handle);
  EXPECT_EQ(back, data) << "the clone holds the source's data";
}

TEST_F(NasLinkClone, APluginFailurePartWayRemovesEveryFileItMade) {
  if (IsSkipped()) {
    return;
  }
  std::string source = InStore("nas-b", "split.plax");
  TestDiskOptions split;
  // A capacity of 8192 with at most 4096 per extent gives two extents, so the clone can fail after
  // one of them is done.
  split.maxExtentSize = 4096;
  ASSERT_EQ(DivuVov_ErrorCode(TestCreateDisk(source, DIVUVOV_CREATETYPE_TWOGB_SPARSE, 8192, split)),
            0u);
  std::string directory = source.substr(0, source.rfind('/'));
  // Taken before the link is opened, so any change made by the clone attempt shows up in the
  // comparison at the end.
  std::map<std::string, std::string> before = Snapshot(directory);
  ASSERT_EQ(before.size(), 3u) << "a descriptor and two extents";

  DiskLink *link = OpenLink(source);
  ASSERT_NE(link, nullptr);
  FreshLog log;
  DivuVovError error = DiskLinkNativeZeltClone(link, nullptr, (directory + "/clone.plax").c_str(),
                                               0, nullptr, nullptr);
  DiskLinkClose(link);
  EXPECT_NE(DivuVov_ErrorCode(error), 0u);
  // The log is the only trace of the first extent's copy, since the cleanup has already removed
  // the file. Without this check, a clone that failed before creating anything would pass as well.
  EXPECT_TRUE(log.Saw("DiskLinkNativeZeltCloneNew(): Created snapfile '" + directory +
                      "/clone-s001.plax' successfully.\n"))
      << "the first extent was cloned before the failure";
  // Equal contents also mean that the source's descriptor is unchanged, unlike after a successful
  // clone.
  EXPECT_EQ(Snapshot(directory), before);
}

}  // namespace
