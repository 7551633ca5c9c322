/*
 * Plugin disks: paths a disk plugin claims, the descriptor made from the plugin's disk, the
 * geometry and metadata that go through the plugin, and the plugin extent's transfers.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "descriptor.h"
#include "diskLibTestSupport.h"
#include "divuVov.h"
#include "extentInterface.h"
#include "iovector.h"
#include "pluginInt.h"
#include "pluginTestSupport.h"
#include "transportPlugin.h"

namespace {

// Follows a plugin path from its scheme to the plugin's own functions, first through the acquire
// and release calls, then through descriptors and extents, and last through the public disk
// operations. Options in the path tell the test plugin what disk to present or which failure to
// give, and its counters show what it was really asked. Plugin failures come back with the general
// code in the low byte and the plugin's own code in the 16 bits above it. Closing the extents
// closes the plugin's disk, and the descriptor is freed after them.
std::string Text(char *text) {
  std::string copy = text != nullptr ? text : "<null>";
  free(text);
  return copy;
}

// Consumes the list: each key and then the array are freed, so the caller must not use it again.
// The space after each key lets a search for "uuid " match only a complete ending.
std::string KeysText(char **keys) {
  if (keys == nullptr) {
    return "<null>";
  }
  std::string text;
  for (char **key = keys; *key != nullptr; key++) {
    text += std::string(*key) + " ";
    free(*key);
  }
  free(keys);
  return text;
}

// A key that does not exist is still a success and leaves the value null, which Text turns into
// "<null>".
std::string DBValue(DiskHandle *handle, const char *key) {
  char *value = nullptr;
  EXPECT_TRUE(DivuVov_IsSuccess(DivuVov_DBGet(handle, key, &value))) << key;
  return Text(value);
}

// Loads the full plugin library for each test and holds a second handle to it, so the counters
// remain readable after the registry has let the library go.
class TransportPlugin : public PluginTest {
 protected:
  void SetUp() override {
    PluginTest::SetUp();
    // A skip in the base SetUp only leaves that function. Without this test the load would go on
    // with the disk library not initialised.
    if (IsSkipped()) {
      return;
    }
    path_ = CopyPlugin(TEST_PLUGIN_FULL, "full.so");
    ASSERT_TRUE(DivuVov_IsSuccess(DivuVovPluginLoad(path_.c_str())));
    // Only works after the load above, since it opens nothing that is not already loaded.
    library_ = std::make_unique<PluginLibrary>(path_);
  }
  void TearDown() override {
    // The plugins are unloaded first, while the test's handle still keeps the library in memory.
    // After a skipped set-up library_ is empty and the reset does nothing.
    PluginTest::TearDown();
    library_.reset();
  }

  /* The descriptor of a plugin path with its open extents. */
  DivuVovError OpenDescriptor(const char *path, uint32_t flags, Descriptor **descriptor,
                              ExtentListNode **extents) {
    return DescriptorOpen(path, descriptor, flags, nullptr, nullptr, extents, nullptr);
  }

  std::string path_;
  std::unique_ptr<PluginLibrary> library_;
};

TEST_F(TransportPlugin, WithoutPluginsTheModesAreTheBuiltInOnes) {
  // The fixture has already loaded the plugins, so they have to go before the built-in modes stand
  // alone.
  DivuVovPluginUnloadAll();
  EXPECT_EQ(Text(DivuVov_GetTransportModes()), "file:nbdssl:nbd");
}

TEST_F(TransportPlugin, APathIsAPluginDiskOnlyForARegisteredDiskPlugin) {
  struct Case {
    const char *path;
    bool claimed;
  };
  // Disk and transport plugins claim a path; "nasbox" is registered but has the wrong type. The
  // scheme is compared with case and needs the full "://", so "memdisk:/six" and a bare "memdisk"
  // are left alone.
  for (const Case &c :
       {Case{"memdisk://one", true}, Case{"plaindisk://two", true}, Case{"tonly://three", true},
        Case{"nasbox://four", false}, Case{"nosuch://five", false}, Case{"memdisk:/six", false},
        Case{"memdisk", false}, Case{"MEMDISK://seven", false}}) {
    TransportPluginRef *ref = TransportPluginAcquire(c.path);
    EXPECT_EQ(ref != nullptr, c.claimed) << c.path;
    if (ref != nullptr) {
      EXPECT_EQ(std::string(ref->path), strstr(c.path, "://") + 3);
      EXPECT_EQ(ref->node->refCount, 1u);
    }
    // Refused paths bring a null pointer here, so the release has to accept one.
    TransportPluginRelease(ref);
  }
  /* A type 0 plugin wins over a type 2 plugin of the same name. */
  TransportPluginRef *ref = TransportPluginAcquire("memdisk://x");
  ASSERT_NE(ref, nullptr);
  EXPECT_EQ(ref->node->descriptor->type, DIVUVOV_PLUGIN_TYPE_DISK);
  TransportPluginRelease(ref);

  /* Not a plugin disk: the descriptor refuses the unknown scheme. */
  Descriptor *descriptor = nullptr;
  EXPECT_EQ(DivuVov_ErrorCode(OpenDescriptor("nosuch://disk", 0, &descriptor, nullptr)),
            DIVUVOV_FILENOTFOUND);
}

TEST_F(TransportPlugin, PathsShowAsThePluginTranslatesThem) {
  struct Case {
    const char *path;
    const char *shown;
  };
  for (const Case &c :
       {Case{"memdisk://disk1?capacity=64&cid=9", "memdisk://disk1"},
        Case{"memdisk://bad?x", "memdisk://???"}, Case{"memdisk://badfill", "memdisk://???"},
        Case{"plaindisk://a?b", "plaindisk://a?b"}}) {
    EXPECT_EQ(Text(DivuVov_DisplayPath(c.path)), c.shown) << c.path;
  }
}

TEST_F(TransportPlugin, ThePluginsDiskMakesTheDescriptor) {
  Descriptor *descriptor = nullptr;
  ExtentListNode *extents = nullptr;
  ASSERT_TRUE(DivuVov_IsSuccess(OpenDescriptor(
      "memdisk://disk1?capacity=4096&adapter=3&hw=10&cid=77&geometry=64,4,16&bios=32,8,16",
      OPEN_RDONLY, &descriptor, &extents)));
  EXPECT_EQ(descriptor->kind, DESCRIPTOR_KIND_PLUGIN);
  EXPECT_EQ(descriptor->createType, DIVUVOV_CREATETYPE_PLUGIN);
  EXPECT_EQ(descriptor->CID, 77u);
  EXPECT_EQ(descriptor->parentCID, 0xFFFFFFFFu);
  ASSERT_EQ(descriptor->numExtents, 1u);
  EXPECT_EQ(descriptor->extents[0].typeId, EXTENT_TYPE_PLUGIN);
  // The extent stays read-write although the descriptor was opened with OPEN_RDONLY.
  EXPECT_EQ(descriptor->extents[0].access, DESCRIPTOR_ACCESS_RW);
  EXPECT_EQ(descriptor->extents[0].size, 4096u);
  EXPECT_EQ(descriptor->extents[0].fileText, nullptr);
  struct Entry {
    const char *key;
    const char *value;
  };
  // The plugin's numbers become text entries: adapter 3 reads "lsilogic", and the two geometries
  // keep their separate values.
  for (const Entry &e : {Entry{"virtualHWVersion", "10"}, Entry{"adapterType", "lsilogic"},
                         Entry{"geometry.cylinders", "64"}, Entry{"geometry.heads", "4"},
                         Entry{"geometry.sectors", "16"}, Entry{"geometry.biosCylinders", "32"},
                         Entry{"geometry.biosHeads", "8"}, Entry{"geometry.biosSectors", "16"}}) {
    EXPECT_EQ(Text(DDB_Get(descriptor->ddb, e.key)), e.value) << e.key;
  }

  ASSERT_NE(extents, nullptr);
  Extent *extent = extents->extent;
  EXPECT_STREQ(extent->interface->name, "plugin");
  EXPECT_EQ(extent->info.access, DESCRIPTOR_ACCESS_RW);
  EXPECT_EQ(extent->info.startSector, 0u);
  EXPECT_EQ(extent->info.numSectors, 4096u);
  // Extent and descriptor refer to the same plugin reference, not to one each.
  EXPECT_EQ(TransportPluginExtentGetHandle(extent), descriptor->pluginReference);
  ExtentInfo *info = nullptr;
  ASSERT_TRUE(DivuVov_IsSuccess(extent->interface->getInfo(extent, &info)));
  // The file name is the path without its scheme but with all its options, unlike the displayed
  // path.
  EXPECT_STREQ(info->fileName,
               "disk1?capacity=4096&adapter=3&hw=10&cid=77&geometry=64,4,16&"
               "bios=32,8,16");
  EXPECT_EQ(info->typeId, 17u);
  EXPECT_EQ(info->numSectors, 4096u);
  ExtentFreeInfo(info);
  ExtentFileInfo *fileInfo = nullptr;
  ASSERT_TRUE(DivuVov_IsSuccess(extent->interface->getFileInfo(extent, &fileInfo)));
  EXPECT_EQ(fileInfo->sizeBytes, 4096u * 512);
  ExtentFreeFileInfo(fileInfo);

  EXPECT_TRUE(DivuVov_IsSuccess(DescriptorCloseExtents(extents)));
  // The plugin's disk is already closed here, before the descriptor is freed.
  EXPECT_EQ(library_->Count("close"), 1);
  DescriptorFree(descriptor);
}

TEST_F(TransportPlugin, MissingGeometryTakesTheDefaults) {
  struct Case {
    const char *path;
    const char *cylinders, *heads, *sectors, *biosCylinders, *biosHeads, *biosSectors;
    const char *adapter;
  };
  // The default of 8 heads and 64 sectors makes 512 sectors a cylinder, so 8192 sectors give 16
  // cylinders and 4096 give 8. An adapter number without a name of its own, here 9, reads
  // "buslogic", the same as 2.
  for (const Case &c : {
           /* All zero: 8 heads, 64 sectors, capacity / 512 cylinders, BIOS alike. */
           Case{"memdisk://a?capacity=8192", "16", "8", "64", "16", "8", "64", "ide"},
           /* One physical value missing replaces all three. */
           Case{"memdisk://b?capacity=4096&geometry=10,0,63&adapter=2", "8", "8", "64", "8", "8",
                "64", "buslogic"},
           /* One BIOS value missing: the BIOS geometry is the physical one. */
           Case{"memdisk://c?capacity=4096&geometry=100,16,63&bios=5,0,9&adapter=9", "100", "16",
                "63", "100", "16", "63", "buslogic"},
       }) {
    Descriptor *descriptor = nullptr;
    ASSERT_TRUE(DivuVov_IsSuccess(OpenDescriptor(c.path, 0, &descriptor, nullptr))) << c.path;
    EXPECT_EQ(Text(DDB_Get(descriptor->ddb, "geometry.cylinders")), c.cylinders) << c.path;
    EXPECT_EQ(Text(DDB_Get(descriptor->ddb, "geometry.heads")), c.heads) << c.path;
    EXPECT_EQ(Text(DDB_Get(descriptor->ddb, "geometry.sectors")), c.sectors) << c.path;
    EXPECT_EQ(Text(DDB_Get(descriptor->ddb, "geometry.biosCylinders")), c.biosCylinders);
    EXPECT_EQ(Text(DDB_Get(descriptor->ddb, "geometry.biosHeads")), c.biosHeads);
    EXPECT_EQ(Text(DDB_Get(descriptor->ddb, "geometry.biosSectors")), c.biosSectors);
    EXPECT_EQ(Text(DDB_Get(descriptor->ddb, "adapterType")), c.adapter);
    // A hardware version of 0 means none was given, and no entry is made for it.
    EXPECT_EQ(Text(DDB_Get(descriptor->ddb, "virtualHWVersion")), "<null>");
    DescriptorFree(descriptor);
  }
  /* The disk was opened and, without an extent list asked for, closed again. */
  EXPECT_EQ(library_->Count("open"), 3);
  EXPECT_EQ(library_->Count("close"), 3);
}

TEST_F(TransportPlugin, TheOpenModeFollowsTheOpenFlags) {
  struct Case {
    uint32_t flags;
    int mode;
  };
  // The expected modes add up: start at 3, take 1 off for OPEN_BUFFERED and 2 for OPEN_PARENT, and
  // add 4 for OPEN_RDONLY. All three together give 3 - 1 - 2 + 4 = 4.
  for (const Case &c : {Case{0, 3}, Case{OPEN_BUFFERED, 2}, Case{OPEN_PARENT, 1},
                        Case{OPEN_RDONLY, 7}, Case{OPEN_BUFFERED | OPEN_PARENT | OPEN_RDONLY, 4}}) {
    Descriptor *descriptor = nullptr;
    ASSERT_TRUE(DivuVov_IsSuccess(OpenDescriptor("memdisk://m", c.flags, &descriptor, nullptr)));
    // "lastMode" holds the mode of the latest open, not a number of calls.
    EXPECT_EQ(library_->Count("lastMode"), c.mode) << c.flags;
    DescriptorFree(descriptor);
  }
}

TEST_F(TransportPlugin, AFailingPluginOpenIsAPluginError) {
  Descriptor *descriptor = nullptr;
  DivuVovError error = OpenDescriptor("memdisk://f?failopen=16052", 0, &descriptor, nullptr);
  EXPECT_EQ(DivuVov_ErrorCode(error), DIVUVOV_PLUGIN);
  // The plugin's code sits in the 16 bits above the low byte, so 16052 comes back unchanged.
  EXPECT_EQ((error >> 8) & 0xFFFF, 16052u);
  EXPECT_EQ(descriptor, nullptr);
  /* The reference went with the descriptor. */
  TransportPluginRef *ref = TransportPluginAcquire("memdisk://probe");
  ASSERT_NE(ref, nullptr);
  // Only the reference just taken is counted. One left behind by the failed open would make this
  // 2.
  EXPECT_EQ(ref->node->refCount, 1u);
  TransportPluginRelease(ref);
}

/* A plugin disk through the public operations: data, geometry and the plugin's metadata. */
TEST_F(TransportPlugin, APluginDiskIsReadWrittenAndDescribedThroughThePlugin) {
  /* Without the data cache, which would fill whole pages: the plugin sees the read itself. */
  divuVovMiscOptions.dataCacheSectorsLow = 0;
  divuVovMiscOptions.dataCacheSectorsHigh = 0;
  DiskHandle *handle = nullptr;
  ASSERT_TRUE(
      DivuVov_IsSuccess(DivuVov_Open("memdisk://disk2?capacity=2048&hw=8", 0, nullptr, &handle)));
  DivuVovInfo *info = nullptr;
  ASSERT_TRUE(DivuVov_IsSuccess(DivuVov_GetInfo(handle, &info)));
  EXPECT_EQ(info->capacity, 2048u);
  EXPECT_EQ(info->createType, DIVUVOV_CREATETYPE_PLUGIN);
  DivuVov_FreeInfo(info);

  std::string written = PatternBytes(0, 3 * 512);
  ASSERT_TRUE(DivuVov_IsSuccess(DivuVov_Write(handle, 100, 3, written.data(), nullptr, nullptr)));
  std::string read(3 * 512, '\0');
  ASSERT_TRUE(DivuVov_IsSuccess(DivuVov_Read(handle, 100, 3, read.data(), nullptr, nullptr)));
  EXPECT_EQ(read, written);
  // The plugin was asked for exactly the three sectors, which a read widened by the cache would
  // not show.
  EXPECT_EQ(library_->Count("lastSectors"), 3);

  /* Values of the descriptor first, then the plugin's own metadata. */
  EXPECT_EQ(DBValue(handle, "geometry.heads"), "8");
  EXPECT_EQ(DBValue(handle, "virtualHWVersion"), "8");
  EXPECT_EQ(DBValue(handle, "uuid"), "memdisk-disk2");
  // Neither the descriptor nor the plugin knows this key, which is a success without a value.
  EXPECT_EQ(DBValue(handle, "nothing"), "<null>");
  std::string keys = KeysText(DivuVov_DBEnum(handle));
  EXPECT_NE(keys.find("geometry.heads "), std::string::npos) << keys;
  // The plugin's keys appear side by side and in order because it keeps them in a sorted map.
  EXPECT_NE(keys.find("comment uuid "), std::string::npos) << keys;

  /* A key the plugin keeps is set in the plugin. */
  ASSERT_TRUE(DivuVov_IsSuccess(DivuVov_DBSet(handle, "comment", "changed")));
  EXPECT_EQ(DBValue(handle, "comment"), "changed");
  /* A geometry key goes to the plugin's setGeometry; the handle keeps what it took. */
  ASSERT_TRUE(DivuVov_IsSuccess(DivuVov_DBSet(handle, "geometry.heads", "16")));
  // One changed key is enough to send the plugin a geometry; its counter holds the heads it was
  // given.
  EXPECT_EQ(library_->Count("lastHeads"), 16);
  EXPECT_EQ(DBValue(handle, "geometry.heads"), "16");
  /* A geometry the plugin refuses is a plugin error; the DDB shows what the disk keeps. */
  DivuVovError refused = DivuVov_DBSet(handle, "geometry.cylinders", "0");
  EXPECT_EQ(DivuVov_ErrorCode(refused), DIVUVOV_PLUGIN);
  EXPECT_EQ((refused >> 8) & 0xFFFF, 3u);
  // The value from the open survives the refusal: 2048 sectors at 8 heads and 64 sectors make 4
  // cylinders.
  EXPECT_EQ(DBValue(handle, "geometry.cylinders"), "4");

  EXPECT_TRUE(DivuVov_IsSuccess(DivuVov_Flush(handle)));
  EXPECT_TRUE(DivuVov_IsSuccess(DivuVov_Close(handle)));
  // The disk was opened once in all, so none of the metadata or geometry calls opened it again.
  EXPECT_EQ(library_->Count("open"), 1);
  EXPECT_EQ(library_->Count("close"), 1);
}

TEST_F(TransportPlugin, APluginsTransferFailureReachesTheCaller) {
  DiskHandle *handle = nullptr;
  // With failrw=8 each transfer in the plugin returns 8, yet the open still succeeds.
  ASSERT_TRUE(DivuVov_IsSuccess(
      DivuVov_Open("memdisk://broken?capacity=64&failrw=8", 0, nullptr, &handle)));
  std::string buffer(512, '\0');
  DivuVovError error = DivuVov_Read(handle, 0, 1, buffer.data(), nullptr, nullptr);
  EXPECT_EQ(DivuVov_ErrorCode(error), DIVUVOV_PLUGIN);
  EXPECT_EQ((error >> 8) & 0xFFFF, 8u);
  // A failed transfer does not stop the disk from closing normally.
  EXPECT_TRUE(DivuVov_IsSuccess(DivuVov_Close(handle)));
}

TEST_F(TransportPlugin, AFlushThePluginCouldNotMakeIsReported) {
  DiskHandle *handle = nullptr;
  ASSERT_TRUE(DivuVov_IsSuccess(
      DivuVov_Open("memdisk://unflushed?capacity=64&failflush=1", 0, nullptr, &handle)));
  // failflush=1 makes exactly one flush fail, and the handle stays usable afterwards.
  EXPECT_TRUE(DivuVov_IsFailure(DivuVov_Flush(handle)));
  /* The plugin flushes again: the disk is flushed now. */
  EXPECT_TRUE(DivuVov_IsSuccess(DivuVov_Flush(handle)));
  EXPECT_TRUE(DivuVov_IsSuccess(DivuVov_Close(handle)));
}

/* The extent's own transfers: scattered vectors, odd lengths and empty vectors. */
TEST_F(TransportPlugin, ThePluginExtentGathersAndScattersVectors) {
  Descriptor *descriptor = nullptr;
  ExtentListNode *extents = nullptr;
  ASSERT_TRUE(
      DivuVov_IsSuccess(OpenDescriptor("memdisk://v?capacity=64", 0, &descriptor, &extents)));
  Extent *extent = extents->extent;

  std::string first = PatternBytes(0, 512);
  std::string second = PatternBytes(512, 1024);
  // Two entries of 512 and 1024 bytes, together the three sectors the vector announces.
  struct iovec entries[2] = {{first.data(), first.size()}, {second.data(), second.size()}};
  IOV iov = {};
  iov.startSector = 4;
  iov.numSectors = 3;
  iov.numBytes = 1536;
  iov.numEntries = 2;
  iov.read = false;
  iov.entries = entries;
  DiskLinkRequest request = {};
  // Set to the full byte count before the call; the transfer takes off what it finishes, so 0
  // afterwards means done.
  request.outstanding = iov.numBytes;
  // The return value says asynchronous although the work is already complete. The outcome has to
  // be read from the request.
  EXPECT_EQ(DivuVov_ErrorCode(extent->interface->rwv(extent, nullptr, &iov, &request)),
            DIVUVOV_ASYNC);
  EXPECT_EQ(request.outstanding, 0u);
  EXPECT_EQ(request.error, 0u);
  // Three sectors in the last call show that both entries went out as one transfer. Sent singly,
  // the last one would have had two.
  EXPECT_EQ(library_->Count("lastSectors"), 3);

  std::string whole(1536, '\0');
  struct iovec one = {whole.data(), whole.size()};
  IOV readBack = iov;
  readBack.read = true;
  readBack.numEntries = 1;
  readBack.entries = &one;
  request = {};
  request.outstanding = readBack.numBytes;
  extent->interface->rwv(extent, nullptr, &readBack, &request);
  EXPECT_EQ(request.error, 0u);
  EXPECT_EQ(whole, first + second);

  /* Scattered reads come back into each entry. */
  std::string partA(1024, '\0');
  std::string partB(512, '\0');
  // Split as 1024 and 512, the other way round from the write, so the data cannot match merely
  // because the pieces line up.
  struct iovec scattered[2] = {{partA.data(), partA.size()}, {partB.data(), partB.size()}};
  readBack.numEntries = 2;
  readBack.entries = scattered;
  request = {};
  request.outstanding = readBack.numBytes;
  extent->interface->rwv(extent, nullptr, &readBack, &request);
  EXPECT_EQ(partA + partB, first + second);

  /* An entry that is no whole number of sectors is refused before the plugin is asked. */
  int reads = library_->Count("read");
  // 100 + 412 bytes make one whole sector, but neither entry does by itself, and each entry is
  // judged alone.
  struct iovec odd[2] = {{partA.data(), 100}, {partB.data(), 412}};
  readBack.entries = odd;
  readBack.numBytes = 512;
  request = {};
  request.outstanding = readBack.numBytes;
  extent->interface->rwv(extent, nullptr, &readBack, &request);
  EXPECT_EQ(request.error & 0xFF, static_cast<uint32_t>(DIVUVOV_PLUGIN));
  // A code that does not come from the test plugin, whose read counter has not moved.
  EXPECT_EQ((request.error >> 8) & 0xFFFF, 16000u);
  EXPECT_EQ(library_->Count("read"), reads);

  /* Nothing to move completes at once, and a range without buffers reaches no plugin. */
  readBack.numEntries = 0;
  // Returns plain success here, not the asynchronous code the real transfers give.
  EXPECT_TRUE(DivuVov_IsSuccess(extent->interface->rwv(extent, nullptr, &readBack, &request)));
  // The marker in place of an address says there is no buffer. The 512 bytes still count as
  // finished, so the request completes without an error.
  struct iovec noData = {IOV_NO_DATA_BASE, 512};
  readBack.numEntries = 1;
  readBack.entries = &noData;
  request = {};
  request.outstanding = readBack.numBytes;
  extent->interface->rwv(extent, nullptr, &readBack, &request);
  EXPECT_EQ(request.outstanding, 0u);
  EXPECT_EQ(request.error, 0u);
  EXPECT_EQ(library_->Count("read"), reads);

  /* The flush is synchronous: the extent never reports I/O pending. */
  EXPECT_EQ(extent->interface->waitForIO(extent), 0);
  // Waiting for I/O is what makes the extent call the plugin's flush.
  EXPECT_EQ(library_->Count("flush"), 1);

  DescriptorCloseExtents(extents);
  DescriptorFree(descriptor);
}

TEST_F(TransportPlugin, MetadataThroughThePlugin) {
  Descriptor *descriptor = nullptr;
  ExtentListNode *extents = nullptr;
  ASSERT_TRUE(DivuVov_IsSuccess(OpenDescriptor("memdisk://meta", 0, &descriptor, &extents)));
  auto *ref = static_cast<TransportPluginRef *>(descriptor->pluginReference);
  // Called straight on the reference, this lists only the plugin's keys and none from the
  // descriptor.
  EXPECT_EQ(KeysText(TransportPluginGetMetadataKeys(ref)), "comment uuid ");
  char *value = nullptr;
  ASSERT_TRUE(DivuVov_IsSuccess(TransportPluginGetMetadata(ref, "uuid", &value)));
  EXPECT_EQ(Text(value), "memdisk-meta");
  ASSERT_TRUE(DivuVov_IsSuccess(TransportPluginGetMetadata(ref, "absent", &value)));
  // The plugin's "key not found" is turned into success with a null value.
  EXPECT_EQ(value, nullptr);
  ASSERT_TRUE(DivuVov_IsSuccess(TransportPluginSetMetadata(ref, "added", "1")));
  // The new key comes first because the plugin sorts its keys.
  EXPECT_EQ(KeysText(TransportPluginGetMetadataKeys(ref)), "added comment uuid ");
  DescriptorCloseExtents(extents);
  DescriptorFree(descriptor);

  /* A plugin without the optional operations: no keys, no values, no setting. */
  ASSERT_TRUE(DivuVov_IsSuccess(OpenDescriptor("plaindisk://p", 0, &descriptor, &extents)));
  ref = static_cast<TransportPluginRef *>(descriptor->pluginReference);
  EXPECT_EQ(TransportPluginGetMetadataKeys(ref), nullptr);
  ASSERT_TRUE(DivuVov_IsSuccess(TransportPluginGetMetadata(ref, "uuid", &value)));
  EXPECT_EQ(value, nullptr);
  DivuVovError error = TransportPluginSetMetadata(ref, "k", "v");
  EXPECT_EQ(DivuVov_ErrorCode(error), DIVUVOV_PLUGIN);
  // Code 6 stands in for a plugin that has no function to set metadata, so the caller gets an
  // error and not a silent loss.
  EXPECT_EQ((error >> 8) & 0xFFFF, 6u);
  /* Without setGeometry the handle's geometry is written back. */
  DDB_Set(descriptor->ddb, "geometry.heads", "%s", "99");
  EXPECT_TRUE(DivuVov_IsSuccess(TransportPluginSetGeometry(ref, descriptor->ddb)));
  // The 99 is replaced by the 8 heads that the open filled in, so the entries do not claim a
  // geometry the disk does not have.
  EXPECT_EQ(Text(DDB_Get(descriptor->ddb, "geometry.heads")), "8");
  // A plugin without a flush function counts as flushed.
  EXPECT_EQ(extents->extent->interface->waitForIO(extents->extent), 0);
  DescriptorCloseExtents(extents);
  DescriptorFree(descriptor);
}

/* Unloading while a disk is open: the plugin stays (its exit is not called) until the disk
 * closes, and the warning names it. */
TEST_F(TransportPlugin, UnloadingAPluginInUseWarnsAndKeepsIt) {
  FreshLog log;
  DiskHandle *handle = nullptr;
  ASSERT_TRUE(DivuVov_IsSuccess(DivuVov_Open("memdisk://busy?capacity=64", 0, nullptr, &handle)));
  // The open disk holds a reference to its plugin, so "memdisk" is still in use at this point.
  DivuVovPluginUnloadAll();
  EXPECT_EQ(log.Count("DIVUVOV-PLUGIN : Warning: plugin memdisk is still in use when "
                      "unloading.\n"),
            1u);
  EXPECT_EQ(library_->Count("exit:memdisk"), 0);
  EXPECT_EQ(library_->Count("exit:plaindisk"), 1);
  // The plugin in use has left the registry too: no new path can find it, and only the open disk
  // still reaches it.
  EXPECT_EQ(Text(DivuVov_GetTransportModes()), "file:nbdssl:nbd");

  /* The open disk still works through its plugin. */
  std::string buffer(512, 'x');
  EXPECT_TRUE(DivuVov_IsSuccess(DivuVov_Write(handle, 1, 1, buffer.data(), nullptr, nullptr)));
  EXPECT_TRUE(DivuVov_IsSuccess(DivuVov_Close(handle)));
  EXPECT_EQ(library_->Count("close"), 1);
  // Closing the last disk does not make up for the skipped exit function; the count is still 0.
  EXPECT_EQ(library_->Count("exit:memdisk"), 0);
  /* Its last user gone, the library is let go (the test's own handle still holds it). */
  library_.reset();
  // With the test's handle gone, a handle kept by the registry would still show here, so its own
  // went when the disk closed.
  EXPECT_FALSE(PluginLibrary::IsLoaded(path_));
}

}  // namespace
