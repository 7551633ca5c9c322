/*
 * VM configuration and snapshot database files: both texts read into the one record (disks of
 * the current state, the snapshot tree with screenshots, tovan records, clones and rolling
 * tiers), written back, read again and written again to the same texts.
 *
 * Input: the configuration text, then a NUL byte and the database text (without it the VM has
 * no database).
 */
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzzTarget.h"
#include "snapshotInt.h"

namespace {

// Holds copies of the writer's two outputs, so that they can still be compared after the record
// and the C buffers they came from are freed.
struct Texts {
  std::string config;
  std::string database;
};

// Writes the record with the library's own writer and checks that this succeeds: a record that
// could be read, or was just read back, must also be writable. The record is not freed here; that
// stays with the caller.
Texts ToBuffers(SnapshotConfigInfo *info) {
  char *configText = nullptr;
  char *databaseText = nullptr;
  size_t configLength = 0;
  size_t databaseLength = 0;
  FUZZ_CHECK(
      SnapshotConfigInfoToBuffers(info, &configText, &configLength, &databaseText, &databaseLength)
          .kind == SNAPSHOT_ERROR_SUCCESS);
  Texts texts{std::string(configText, configLength), std::string(databaseText, databaseLength)};
  // The strings were built from pointer and length, so they hold their own copies and the two
  // buffers, which belong to the caller of the writer, can go.
  free(configText);
  free(databaseText);
  return texts;
}

void SetUp() {}

// Returns false for an input that the reader refuses, which is an ordinary outcome. The checks are
// for broken promises of the reader or writer, whatever the input was.
bool Run(const uint8_t *data, size_t size) {
  // The separator is built by count because a plain "\0" literal would convert to an empty string.
  // The first part is used without a size test, so the split has to yield at least one part.
  std::vector<std::string> parts = fuzz::SplitInput(data, size, std::string(1, '\0'), 2);
  SnapshotConfigInfo *info = nullptr;
  // Both texts go in as C strings, so a further NUL inside the database part ends it there.
  // Without a separator the database pointer is null, not an empty text.
  SnapshotError error = SnapshotConfigInfoReadFromBuffers(
      parts[0].c_str(), parts.size() > 1 ? parts[1].c_str() : nullptr, &info);
  if (error.kind != SNAPSHOT_ERROR_SUCCESS) {
    // A refused read must leave no record behind, which is why this path returns without freeing
    // anything.
    FUZZ_CHECK(info == nullptr);
    return false;
  }
  FUZZ_CHECK(info != nullptr && info->root != nullptr);
  // The record is written so that it reads back to a record that writes the same texts.
  const Texts once = ToBuffers(info);
  // The first record is gone before the second read, so the second pair of texts can depend only
  // on what the first pair says.
  SnapshotConfigInfoFree(info);
  info = nullptr;
  // The database pointer is never null on this second read, even if the input had no database. The
  // writer's text for a missing database must therefore read back to a record that writes the same
  // text.
  FUZZ_CHECK(
      SnapshotConfigInfoReadFromBuffers(once.config.c_str(), once.database.c_str(), &info).kind ==
      SNAPSHOT_ERROR_SUCCESS);
  const Texts twice = ToBuffers(info);
  // The comparison is between the two written forms and not with the input, since an accepted
  // input need not be spelled the way the writer spells it.
  FUZZ_CHECK(twice.config == once.config);
  FUZZ_CHECK(twice.database == once.database);
  SnapshotConfigInfoFree(info);
  return true;
}

// Makes one line for each pair, in the order given: the pair config.version and 8 becomes
// config.version = "8". Nothing is escaped, so a value with a quote in it would not come out as
// one quoted value.
std::string Keys(const std::vector<std::pair<std::string, std::string>> &keys) {
  std::string text;
  for (const auto &[name, value] : keys) {
    text += name + " = \"" + value + "\"\n";
  }
  return text;
}

std::vector<std::string> Seeds() {
  // The second tier refers to the first by uid: rollingTier1.baseTier is 10, the value of
  // rollingTier0.uid.
  const std::string config = Keys({
      {"config.version", "8"},
      {"displayName", "fuzz vm"},
      {"ide0:0.present", "TRUE"},
      {"ide0:0.fileName", "a.plax"},
      {"ide0:1.present", "TRUE"},
      {"ide0:1.deviceType", "cdrom"},
      {"ide0:1.fileName", "x.iso"},
      {"scsi1.present", "TRUE"},
      {"scsi1.hostedEmulation", "TRUE"},
      {"scsi1:3.present", "TRUE"},
      {"scsi1:3.fileName", "s13.plax"},
      {"scsi1:3.mode", "Independent-Persistent"},
      {"scsi2.present", "TRUE"},
      {"scsi2.virtualDev", "pvscsi"},
      {"scsi2:15.present", "TRUE"},
      {"scsi2:15.fileName", "s215.plax"},
      {"scsi2:15.redo", "r"},
      {"scsi2:15.Digest", "TRUE"},
      {"snapshot.numRollingTiers", "2"},
      {"rollingTier0.uid", "10"},
      {"rollingTier0.interval", "60"},
      {"rollingTier1.uid", "11"},
      {"rollingTier1.interval", "600"},
      {"rollingTier1.baseTier", "10"},
      {"rollingTier1.baseTierInterval", "3"},
      {"rollingTier1.displayName", "hourly"},
  });
  // The numbers have to agree with one another. Snapshots 2 and 3 both name 1 as parent, so the
  // tree branches; the current snapshot and the screenshot both point at 2; lastUID is 4, the
  // highest uid in use, held by the screenshot. The tier 11 of snapshot0 is rollingTier1 in the
  // configuration. The elapsed time 123456789012 is above 4294967295 and so needs more than 32
  // bits.
  const std::string database = Keys({
      {"snapshot.lastUID", "4"},
      {"snapshot.numSnapshots", "3"},
      {"snapshot.current", "2"},
      {"snapshot.mru.maxNum", "2"},
      {"snapshot0.uid", "1"},
      {"snapshot0.filename", "vm-Snapshot1.tavo"},
      {"snapshot0.displayName", "first"},
      {"snapshot0.numDisks", "1"},
      {"snapshot0.disk0.fileName", "base.plax"},
      {"snapshot0.disk0.node", "scsi0:0"},
      {"snapshot0.numTiers", "1"},
      {"snapshot0.tiers0", "11"},
      {"snapshot1.uid", "2"},
      {"snapshot1.parent", "1"},
      {"snapshot1.filename", "vm-Snapshot2.tavo"},
      {"snapshot1.createTimeHigh", "-1"},
      {"snapshot1.createTimeLow", "7"},
      {"snapshot1.numDisks", "1"},
      {"snapshot1.disk0.fileName", "delta1.plax"},
      {"snapshot1.disk0.node", "scsi0:0"},
      {"snapshot1.disk0.mode", "1"},
      {"snapshot1.numTovans", "1"},
      {"snapshot1.tovan0.fileName", "replay.rec"},
      {"snapshot1.tovan0.elapsedTime", "123456789012"},
      {"snapshot2.uid", "3"},
      {"snapshot2.parent", "1"},
      {"snapshot2.filename", "vm-Snapshot3.tavo"},
      {"snapshot2.numClones", "1"},
      {"snapshot2.clone0", "/vms/clone.zox"},
      {"screenshot.numScreenshots", "1"},
      {"screenshot0.uid", "4"},
      {"screenshot0.snapshot", "2"},
      {"screenshot0.filename", "vm-Screenshot4.png"},
      {"numSentinels", "1"},
      {"sentinel0", "vm-Snapshot1.tavo"},
  });
  std::vector<std::string> seeds;
  // The texts as the record's writer makes them from what was read.
  for (const Texts &input :
       {Texts{config, database}, Texts{config, ""}, Texts{"config.version = \"8\"\n", database}}) {
    SnapshotConfigInfo *info = nullptr;
    if (SnapshotConfigInfoReadFromBuffers(input.config.c_str(), input.database.c_str(), &info)
            .kind != SNAPSHOT_ERROR_SUCCESS) {
      // A pair that the reader refuses only costs its seed; the others are still made.
      continue;
    }
    const Texts written = ToBuffers(info);
    SnapshotConfigInfoFree(info);
    // The same single NUL that Run splits at, written even when the database text is empty.
    seeds.push_back(written.config + std::string(1, '\0') + written.database);
  }
  // The one seed without a NUL, so it takes the path with a null database pointer, and it keeps
  // the hand-written spelling instead of the writer's.
  seeds.push_back(config);
  return seeds;
}

}  // namespace

OSTREL_FUZZ_TARGET("vmConfig", SetUp, Run, Seeds)
