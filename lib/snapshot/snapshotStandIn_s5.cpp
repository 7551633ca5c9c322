/*
 * The configuration data of a state file and the finishing of a take, in their simplest form:
 * the three items of the group "Snapshot", and the branching of the current state's disks.
 */
#include <cstdlib>
#include <cstring>
#include <memory>

#include "checkpointDumper.h"
#include "log.h"
#include "snapshotStateInt.h"

namespace {

// Moves a snapshot's saved configuration between memory and a checkpoint file, and branches the
// VM's disks when a take finishes. SnapshotDumperData drives both directions: it opens the dumper,
// enters the group "Snapshot" and hands over to SaveItems or RestoreItems, which must agree on the
// item names. A size of -1 marks an optional item as absent, and both directions keep to that.
// Restored buffers belong to the caller, who gives them back through SnapshotFreeConfigData.
struct DumperDeleter {
  void operator()(Dumper *dumper) const { Dumper_Free(dumper); }
};

/* A restored text ends at its first NUL; a copy with the NUL added. */
char *TextOf(void *data, size_t length, int64_t *size) {
  // The block need not end in a NUL, so the search is bounded by length. A 10-byte block whose
  // fourth byte is NUL yields a 4-byte copy and a size of 3.
  size_t textLength = strnlen(static_cast<const char *>(data), length);
  char *text = static_cast<char *>(malloc(textLength + 1));
  if (text != nullptr) {
    memcpy(text, data, textLength);
    text[textLength] = '\0';
    *size = static_cast<int64_t>(textLength);
  }
  // The block is consumed even when the copy could not be allocated; the caller then sees a null
  // text and an untouched size.
  free(data);
  return text;
}

bool SaveItems(Dumper *dumper, SnapshotConfigData *data, bool keepSizes) {
  void *block = data->configText;
  size_t length = data->configText == nullptr ? 0 : static_cast<size_t>(data->configSize);
  if (!SnapshotDumperBlock(dumper, true, "cfgFile", &block, &length, 0, -1)) {
    return false;
  }
  // Only -1 leaves the item out: an nvramSize of 0 still writes an empty item, so a later restore
  // can tell empty from absent.
  if (!keepSizes && data->nvramSize != -1) {
    block = data->nvram;
    length = static_cast<size_t>(data->nvramSize);
    if (!SnapshotDumperBlock(dumper, true, "nvramFile", &block, &length, 0, -1)) {
      return false;
    }
  }
  if (!keepSizes && data->extendedConfigSize != -1) {
    block = data->extendedConfig;
    length = static_cast<size_t>(data->extendedConfigSize);
    if (!SnapshotDumperBlock(dumper, true, "extendedConfigFile", &block, &length, 0, -1)) {
      return false;
    }
  }
  return true;
}

// Only "cfgFile" is required. The other two may be missing, which leaves their pointer null and
// their size at -1 without failing the restore.
bool RestoreItems(Dumper *dumper, SnapshotConfigData *data, bool keepSizes) {
  void *block = nullptr;
  size_t length = 0;
  if (!SnapshotDumperBlock(dumper, false, "cfgFile", &block, &length, 0, -1)) {
    return false;
  }
  data->configText = TextOf(block, length, &data->configSize);
  data->nvramSize = -1;
  data->extendedConfigSize = -1;
  if (keepSizes) {
    return data->configText != nullptr;
  }
  if (SnapshotDumperBlock(dumper, false, "nvramFile", &block, &length, 0, -1)) {
    data->nvram = block;
    data->nvramSize = static_cast<int64_t>(length);
  }
  if (SnapshotDumperBlock(dumper, false, "extendedConfigFile", &block, &length, 0, -1)) {
    data->extendedConfig = TextOf(block, length, &data->extendedConfigSize);
  }
  return data->configText != nullptr;
}

}  // namespace

void SnapshotFreeConfigData(SnapshotConfigData *data) {
  if (data == nullptr) {
    return;
  }
  free(data->configText);
  free(data->extendedConfig);
  free(data->nvram);
  *data = SnapshotConfigData{nullptr, 0, nullptr, -1, nullptr, -1};
}

SnapshotError SnapshotDumperData(SnapshotConfigInfo *info, const char *path,
                                 SnapshotConfigData *data, bool save, bool keepSizes) {
  const char *function = "SnapshotDumperData";
  std::unique_ptr<Dumper, DumperDeleter> dumper(Dumper_Create());
  if (SnapshotDumperOpenFromInfo(dumper.get(), path, save, 0, info) == nullptr) {
    Log(SNAPSHOT_PREFIX "%s: Failed to initiate checkpoint %s to '%s'.\n", function,
        save ? "save" : "restore", path);
    return SnapshotKind(SNAPSHOT_ERROR_DUMPER);
  }
  bool ok;
  if (save) {
    ok = Dumper_BeginSave(dumper.get(), 1, path, 0, 9) &&
         Dumper_BeginGroup(dumper.get(), "Snapshot") && SaveItems(dumper.get(), data, keepSizes) &&
         Dumper_EndGroup(dumper.get());
    // The save is ended even after a failed step, hence the call stands before "&& ok"; swapping
    // the operands would skip it.
    ok = Dumper_EndSave(dumper.get(), 1) && ok;
  } else {
    *data = SnapshotConfigData{nullptr, 0, nullptr, -1, nullptr, -1};
    ok = Dumper_BeginRestore(dumper.get(), nullptr, false, false) == DUMPER_ERROR_SUCCESS;
    if (ok && !Dumper_OpenGroup(dumper.get(), "Snapshot")) {
      Log(SNAPSHOT_PREFIX "%s: Failed to checkpoint restore Snapshot group.\n", function);
      ok = false;
    }
    ok = ok && RestoreItems(dumper.get(), data, keepSizes);
    ok = Dumper_EndRestore(dumper.get(), false) && ok;
    // A restore can fail after some buffers were filled, so they are freed here and the caller
    // gets the empty record back.
    if (!ok) {
      SnapshotFreeConfigData(data);
    }
  }
  if (!ok) {
    Log(SNAPSHOT_PREFIX "%s: Failed to %s config file.\n", function, save ? "save" : "restore");
    return SnapshotKind(SNAPSHOT_ERROR_DUMPER);
  }
  return kSnapshotSuccess;
}

SnapshotError SnapshotFinishCreate(SnapshotConfigInfo *info, SnapshotNode *node, uint32_t takeFlags,
                                   int32_t *uid) {
  // Translates take flags into branch flags bit by bit; bits not listed are dropped. For example,
  // takeFlags 0x21 gives NATIVE_PREFERRED together with BUMP_CTK_EPOCH.
  uint32_t branchFlags = 0;
  branchFlags |= (takeFlags & 0x04) != 0 ? SNAPSHOT_BRANCH_NATIVE_REQUIRED : 0;
  branchFlags |= (takeFlags & 0x20) != 0 ? SNAPSHOT_BRANCH_NATIVE_PREFERRED : 0;
  branchFlags |= (takeFlags & 0x01) != 0 ? SNAPSHOT_BRANCH_BUMP_CTK_EPOCH : 0;
  branchFlags |= (takeFlags & 0x02) != 0 ? SNAPSHOT_BRANCH_PASS_ON : 0;
  SnapshotError error = SnapshotBranch(info, branchFlags, false, nullptr, nullptr);
  if (!SnapshotFailed(error) && uid != nullptr) {
    *uid = node->uid;
  }
  return error;
}
