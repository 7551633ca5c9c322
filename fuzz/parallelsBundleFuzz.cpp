/*
 * The other vendor's 3.x bundles: "DiskDescriptor.xml" (disk parameters, storages with their
 * images, the snapshot tree) parsed and walked for every image it names, and the bundle's
 * images opened through the public open and read path.
 *
 * Input (see fuzzDisk.h): "DiskDescriptor.xml", then the images "disk.hds", "disk.hds.b.hds"
 * and "disk-2.hds".
 */
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "fuzzDisk.h"
#include "fuzzTarget.h"
#include "parallelsInt.h"
#include "vhdTestSupport.h"

namespace {

// Turns one fuzz input into a bundle on disk, then tests it from two sides. Run splits the input
// into a descriptor and three images and writes them to an emptied scratch directory.
// WalkDescriptor then asks the parsed descriptor about each file and GUID it names, and after that
// two of the images are opened as disks. Seeds supplies well-formed bundles built from
// DescriptorXml and small test images, so fuzzing starts from inputs that get past the parser.
const char *const kImageNames[] = {"disk.hds", "disk.hds.b.hds", "disk-2.hds"};
constexpr char kGuidA[] = "{5fbaabe3-6958-40ff-92a7-860e329aab41}";
constexpr char kGuidB[] = "{7a3c2b10-1111-4e4e-8f8f-0123456789ab}";

void SetUp() {
  fuzz::SetUpDiskLibrary();
}

/* The parsed descriptor holds together: every image's chain and parent can be asked for. */
void WalkDescriptor(const std::string &path) {
  ParallelsDescriptor *descriptor = nullptr;
  if (!ParallelsDescriptorParse(path.c_str(), &descriptor)) {
    // A failed parse must leave the pointer null, so this early return has nothing to free.
    FUZZ_CHECK(descriptor == nullptr);
    return;
  }
  FUZZ_CHECK(descriptor != nullptr);
  std::set<std::string> files;
  std::set<std::string> guids;
  for (const ParallelsStorage &storage : descriptor->storages) {
    for (const ParallelsImage &image : storage.images) {
      files.insert(image.file);
      guids.insert(image.guid);
    }
  }
  // Snapshot GUIDs are added even when no image carries them, the null GUID of a root's parent
  // among them, so the parent lookup below also meets GUIDs without a file.
  for (const auto &[guid, parent] : descriptor->parentOf) {
    guids.insert(guid);
    guids.insert(parent);
  }
  for (const std::string &file : files) {
    char *guid = nullptr;
    if (ParallelsDescriptorGetGuidOfFile(descriptor, file.c_str(), &guid)) {
      FUZZ_CHECK(guid != nullptr);
      free(guid);
    }
    ParallelsLink *links = nullptr;
    uint32_t count = 0;
    // A refused chain is acceptable for a damaged descriptor; only a chain that is returned has to
    // be sound.
    if (ParallelsDescriptorGetLinkList(descriptor, file.c_str(), &links, &count)) {
      // The chain covers the disk from sector 0 without gaps.
      uint32_t next = 0;
      // With the seeds' storages, 0-32 and 32-64, next goes from 0 to 32 to 64; a gap, an overlap
      // or an empty link fails the checks.
      for (uint32_t index = 0; index < count; index++) {
        FUZZ_CHECK(links[index].start == next);
        FUZZ_CHECK(links[index].end > links[index].start);
        next = links[index].end;
      }
      FUZZ_CHECK(next <= descriptor->diskSize);
      ParallelsDescriptorFreeLinkList(links, count);
    }
  }
  for (const std::string &guid : guids) {
    char *file = nullptr;
    if (ParallelsDescriptorGetParentFile(descriptor, guid.c_str(), &file)) {
      free(file);
    }
  }
  ParallelsDescriptorFree(descriptor);
}

bool Run(const uint8_t *data, size_t size) {
  fuzz::DiskInput input = fuzz::SplitDiskInput(data, size, 4);
  // Clearing comes before any write: an image left out because its part is empty would otherwise
  // still be there from an earlier input.
  fuzz::ClearScratchDirectory();
  const std::string xml = fuzz::WriteDiskFile("DiskDescriptor.xml", input.files[0]);
  // Part 0 is the descriptor, so image names are one behind the parts: kImageNames[0] takes
  // files[1].
  for (size_t index = 0; index < 3; index++) {
    if (!input.files[index + 1].empty()) {
      fuzz::WriteDiskFile(kImageNames[index], input.files[index + 1]);
    }
  }
  WalkDescriptor(xml);
  bool opened = false;
  for (size_t index = 0; index < 2; index++) {
    // The call stands left of the || so that the second image is exercised even when the first has
    // opened; the other way round it would be skipped.
    opened = fuzz::ExerciseDisk(fuzz::ScratchDirectory() + "/" + kImageNames[index], false, true) ||
             opened;
  }
  return opened;
}

std::string DescriptorXml(uint32_t diskSize, uint32_t padding) {
  struct Storage {
    uint32_t start;
    uint32_t end;
    const char *type;
    const char *fileA;
    const char *fileB;
  };
  // The second storage names disk-2.hds for both GUIDs, so one file belongs to two snapshots,
  // while the first has a file for each.
  const Storage storages[] = {{0, 32, "Compressed", "disk.hds", "disk.hds.b.hds"},
                              {32, 64, "Plain", "disk-2.hds", "disk-2.hds"}};
  std::string xml =
      "<?xml version='1.0' encoding='UTF-8'?>\n<Parallels_disk_image Version=\"1.0\">\n"
      " <Disk_Parameters>\n  <Disk_size>" +
      std::to_string(diskSize) +
      "</Disk_size>\n  <Cylinders>2</Cylinders>\n  <Heads>16</Heads>\n"
      "  <Sectors>2</Sectors>\n  <Padding>" +
      std::to_string(padding) + "</Padding>\n </Disk_Parameters>\n <StorageData>\n";
  for (const Storage &storage : storages) {
    xml += "  <Storage>\n   <Start>" + std::to_string(storage.start) + "</Start>\n   <End>" +
           std::to_string(storage.end) + "</End>\n   <Blocksize>8</Blocksize>\n";
    for (const auto &[guid, file] : {std::pair{kGuidA, storage.fileA}, {kGuidB, storage.fileB}}) {
      xml += "   <Image>\n    <GUID>" + std::string(guid) + "</GUID>\n    <Type>" + storage.type +
             "</Type>\n    <File>" + file + "</File>\n   </Image>\n";
    }
    xml += "  </Storage>\n";
  }
  // Snapshot A is the root, with the null GUID as its parent, and B is the child of A.
  xml += " </StorageData>\n <Snapshots>\n  <Shot>\n   <GUID>" + std::string(kGuidA) +
         "</GUID>\n   <ParentGUID>" + PARALLELS_NULL_GUID + "</ParentGUID>\n  </Shot>\n" +
         "  <Shot>\n   <GUID>" + kGuidB + "</GUID>\n   <ParentGUID>" + kGuidA +
         "</ParentGUID>\n  </Shot>\n </Snapshots>\n</Parallels_disk_image>\n";
  return xml;
}

std::vector<std::string> Seeds() {
  using vhdtest::SectorOf;
  // Blocks of 8 sectors times 4 give 32 sectors, the length of the first storage, and 8 is also
  // its Blocksize. A fills blocks 0 and 2 and B only block 1, so block 3 is set in neither.
  vhdtest::ParallelsImage a(8, 4, 32);
  a.SetExtraEntries(1);
  a.SetBlock(0, SectorOf(1));
  a.SetBlock(2, SectorOf(2));
  vhdtest::ParallelsImage b(8, 4, 32);
  b.SetExtraEntries(1);
  b.SetBlock(1, SectorOf(3));
  std::string plain;
  for (uint64_t sector = 0; sector < 64; sector++) {
    plain += SectorOf(100 + sector);
  }
  // The two seeds differ only in the descriptor's padding, 3 against 0.
  return {fuzz::JoinDiskInput(0, {DescriptorXml(64, 3), a.Bytes(), b.Bytes(), plain}),
          fuzz::JoinDiskInput(0, {DescriptorXml(64, 0), a.Bytes(), b.Bytes(), plain})};
}

}  // namespace

OSTREL_FUZZ_TARGET("parallelsBundle", SetUp, Run, Seeds)
