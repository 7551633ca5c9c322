/*
 * The record of a VM's configuration file and snapshot database: typed access to both
 * dictionaries, reading them into one record with its snapshot tree and the disks of the
 * current state, resolving its files through the VM's search path, and the process-wide cache.
 *
 * Both files come from outside: every count read from them is checked against the number of
 * entries the files hold, so that a hostile count costs neither memory nor time, and the tree is
 * walked without recursion.
 */
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "config.h"
#include "crypto.h"
#include "cryptoKey.h"
#include "dictionary.h"
#include "divuVov.h"
#include "file.h"
#include "hostinfo.h"
#include "keySafe.h"
#include "log.h"
#include "msgList.h"
#include "panic.h"
#include "snapshotInt.h"
#include "util.h"

// The record shared while the cache is on, or null. SnapshotConfigCacheOn reads it once, after
// which SnapshotConfigInfoReadWork hands this same pointer to each caller instead of opening the
// files. Callers give it back with SnapshotConfigInfoRelease, which leaves this one alone. Calling
// SnapshotConfigInfoFree on it directly would leave the pointer dangling for the others.
SnapshotConfigInfo *snapshotConfigInfo = nullptr;
// Counts nested SnapshotConfigCacheOn calls. The record above is loaded on the step from 0 to 1
// and freed on the step from 1 to 0, so each successful call needs one matching
// SnapshotConfigCacheOff.
int snapshotConfigInfoRefCount = 0;

namespace {

constexpr SnapshotError kSuccess = {SNAPSHOT_ERROR_SUCCESS, 0};

// For failures that carry no lower-level code, so the second member is 0. File errors go through
// SnapshotErrorFromFileIO or name FILEIO_ERROR themselves.
SnapshotError Kind(uint32_t kind) {
  return {kind, 0};
}

bool Failed(SnapshotError error) {
  return error.kind != SNAPSHOT_ERROR_SUCCESS;
}

// Consumes the va_list, so the caller may not read it again and still has to call va_end. The
// formatted C string is copied into the std::string and then freed.
std::string FormatKey(const char *format, va_list arguments) {
  char *text = Str_SafeVasprintf(nullptr, format, arguments);
  std::string key = text;
  free(text);
  return key;
}

// Takes ownership of a malloc'ed string, so the caller must not free it afterwards. Null becomes
// an empty string, which is why the record's text fields mean "not set" when they are empty.
std::string TakeString(char *text) {
  std::string value = text == nullptr ? "" : text;
  free(text);
  return value;
}

// Used where the text may be a secret, such as an imported key. explicit_bzero is needed because a
// plain memset just before free may be optimized away.
void WipeFree(char *text) {
  if (text != nullptr) {
    explicit_bzero(text, strlen(text));
    free(text);
  }
}

// The reverse of TakeString for storing: an empty string becomes null, which HolderStore treats as
// removal. The pointer belongs to the argument and lasts only as long as that string stays
// unchanged.
const char *OrNull(const std::string &text) {
  return text.empty() ? nullptr : text.c_str();
}

/*
 * Holder access by formatted key.
 */

int32_t HolderGetInt32(SnapshotConfigHolder *holder, int32_t defaultValue, const std::string &key) {
  // A holder without a dictionary stands for the process configuration, so the same reading code
  // serves both sources. The finished key is passed through "%s", because a percent sign in it
  // would otherwise be taken as a format directive.
  if (holder->dict == nullptr) {
    return Config_GetInt32(defaultValue, "%s", key.c_str());
  }
  return Dictionary_GetInt32Fmt(holder->dict, defaultValue, "%s", key.c_str());
}

bool HolderGetBool(SnapshotConfigHolder *holder, bool defaultValue, const std::string &key) {
  if (holder->dict == nullptr) {
    return Config_GetBool(defaultValue, "%s", key.c_str());
  }
  return Dictionary_GetBoolFmt(holder->dict, defaultValue, "%s", key.c_str());
}

int64_t HolderGetInt64(SnapshotConfigHolder *holder, int64_t defaultValue, const std::string &key) {
  if (holder->dict == nullptr) {
    return Config_GetInt64(defaultValue, "%s", key.c_str());
  }
  return Dictionary_GetInt64Fmt(holder->dict, defaultValue, "%s", key.c_str());
}

// An entry that is present but empty counts as absent and falls back to the default. An empty
// default counts as none, so the result is either null or a non-empty string that the caller must
// free.
char *HolderGetString(SnapshotConfigHolder *holder, const char *defaultValue,
                      const std::string &key) {
  char *value = holder->dict == nullptr
                    ? Config_GetString(nullptr, "%s", key.c_str())
                    : Dictionary_GetStringFmt(holder->dict, nullptr, "%s", key.c_str());
  if (value != nullptr && value[0] != '\0') {
    return value;
  }
  free(value);
  return defaultValue != nullptr && defaultValue[0] != '\0' ? Util_SafeStrdup(defaultValue)
                                                            : nullptr;
}

// Guards the setters. The process configuration can be read through a holder but not written, so a
// holder without a dictionary ends in Panic, not in a lost write.
void HolderRequireDictionary(const SnapshotConfigHolder *holder) {
  if (holder->dict == nullptr) {
    Panic("NOT_REACHED %s:%d\n", __FILE__, __LINE__);
  }
}

// Compares against the value a reader would see, default included. With default 0, setting 0 on an
// absent key writes nothing and leaves "changed" alone, while setting 5 writes the entry and marks
// the holder. The default must therefore match the one used when reading the key.
void HolderSetInt32(SnapshotConfigHolder *holder, int32_t value, int32_t defaultValue,
                    const std::string &key) {
  HolderRequireDictionary(holder);
  if (HolderGetInt32(holder, defaultValue, key) != value) {
    Dictionary_SetInt32Fmt(holder->dict, value, "%s", key.c_str());
    holder->changed = true;
  }
}

void HolderSetBool(SnapshotConfigHolder *holder, bool value, bool defaultValue,
                   const std::string &key) {
  HolderRequireDictionary(holder);
  if (HolderGetBool(holder, defaultValue, key) != value) {
    Dictionary_SetBoolFmt(holder->dict, value, "%s", key.c_str());
    holder->changed = true;
  }
}

void HolderSetInt64(SnapshotConfigHolder *holder, int64_t value, int64_t defaultValue,
                    const std::string &key) {
  HolderRequireDictionary(holder);
  if (HolderGetInt64(holder, defaultValue, key) != value) {
    Dictionary_SetInt64Fmt(holder->dict, value, "%s", key.c_str());
    holder->changed = true;
  }
}

/* NULL (or empty) removes the entry. */
void HolderStore(SnapshotConfigHolder *holder, const char *value, const std::string &key) {
  // Callers check for a dictionary first and maintain "changed" themselves; this step does
  // neither.
  if (value == nullptr || value[0] == '\0') {
    Dictionary_UnsetFmt(holder->dict, "%s", key.c_str());
  } else {
    Dictionary_SetStringFmt(holder->dict, value, "%s", key.c_str());
  }
}

// Null and the empty string are the same value here, as they are in HolderGetString and
// HolderStore. Without that, rewriting an absent value as "" would mark the holder as changed.
bool TextDiffers(const char *current, const char *value) {
  bool currentSet = current != nullptr && current[0] != '\0';
  bool valueSet = value != nullptr && value[0] != '\0';
  return currentSet != valueSet || (currentSet && strcmp(current, value) != 0);
}

// The current value is read with the default filled in, so storing a text equal to the default on
// an absent key writes nothing. Passing null while a default is given does differ from that
// default, so the entry is removed and the holder marked. The old text is wiped because a value
// may be sensitive.
void HolderSetString(SnapshotConfigHolder *holder, const char *value, const char *defaultValue,
                     const std::string &key) {
  HolderRequireDictionary(holder);
  char *current = HolderGetString(holder, defaultValue, key);
  if (TextDiffers(current, value)) {
    HolderStore(holder, value, key);
    holder->changed = true;
  }
  WipeFree(current);
}

/*
 * Reading budget: every record read from the files (snapshot, disk, replay record, list item,
 * screenshot, tier) is backed by at least one entry, so no file can hold more records than
 * entries. A count beyond that is corrupt. A few thousand records are always allowed: what is
 * written back from a record drops entries that no record read (stray or stale keys), and a
 * budget that only the dropped entries made large enough would refuse the written files.
 */
constexpr int64_t kReadBudgetFloor = 4096;

// One budget is passed by pointer through a whole read, so separate counts cannot each claim the
// full number of entries. With 4096 left, a list of 4000 items passes and a following count of 100
// is refused, because only 96 remain.
struct ReadBudget {
  int64_t remaining;

  // Charges nothing when it refuses. Callers take the count before they reserve memory or start
  // the loop, so a huge number from the file is turned down before it costs anything.
  bool Take(int64_t count) {
    if (count < 0 || count > remaining) {
      return false;
    }
    remaining -= count;
    return true;
  }
};

// Gives 0 for the process configuration, whose entries are not counted here.
// SnapshotConfigGetStringList has to choose its own limit in that case.
int64_t EntryCount(SnapshotConfigHolder *holder) {
  return holder->dict == nullptr ? 0 : Dictionary_NumEntries(holder->dict);
}

// Logs and returns the error in one step. ReadList uses it for the log line alone and reports the
// failure as false.
SnapshotError CountOutOfRange(const char *key, int64_t count) {
  Log(SNAPSHOT_PREFIX "%s: %s of %lld is out of range.\n", "SnapshotConfigInfoReadFromDictionaries",
      key, static_cast<long long>(count));
  return Kind(SNAPSHOT_ERROR_CONFIG);
}

/* The items of a list whose count is charged to the budget. */
bool ReadList(SnapshotConfigHolder *holder, const std::string &countKey,
              const std::string &itemPrefix, ReadBudget *budget, std::vector<std::string> *list) {
  // Cleared before any return, so a failed or empty read cannot leave items of an earlier list
  // behind.
  list->clear();
  // A missing, zero or negative count is an empty list, not an error.
  int32_t count = HolderGetInt32(holder, 0, countKey);
  if (count <= 0) {
    return true;
  }
  /* The count bounds the look-ups; only the items present are kept and charged. Absent items
   * would be written back as nothing, and the count they leave then exceeds what the written
   * files hold: the record would not read again. */
  if (count > budget->remaining) {
    CountOutOfRange(countKey.c_str(), count);
    return false;
  }
  // Gaps close up: with a count of 5 and only items 0 and 3 present, the list holds two strings at
  // positions 0 and 1, and 2 is charged. Code that needs the original index cannot get it from the
  // list.
  for (int32_t index = 0; index < count; index++) {
    char *item =
        HolderGetString(holder, nullptr, itemPrefix + std::to_string(static_cast<uint32_t>(index)));
    if (item != nullptr) {
      list->push_back(TakeString(item));
    }
  }
  // Cannot fail: the list holds at most "count" items, and "count" was found to be within the
  // remaining budget above.
  budget->Take(static_cast<int64_t>(list->size()));
  return true;
}

// Goes through the comparing setters, so writing an unchanged list does not mark the holder.
// Entries beyond the new size are not removed; they are ignored on the next read because ReadList
// stops at the stored count.
void WriteList(SnapshotConfigHolder *holder, const std::vector<std::string> &list,
               const std::string &countKey, const std::string &itemPrefix) {
  for (size_t index = 0; index < list.size(); index++) {
    HolderSetString(holder, OrNull(list[index]), nullptr,
                    itemPrefix + std::to_string(static_cast<uint32_t>(index)));
  }
  HolderSetInt32(holder, static_cast<int32_t>(list.size()), 0, countKey);
}

// A relative path is tested against the VM directory, not the process's working directory. An
// empty path is refused first, since joining it would test the VM directory itself and succeed.
bool IsDirectoryBeside(const std::string &vmDirectory, const std::string &path) {
  if (path.empty()) {
    return false;
  }
  std::string full = path[0] == '/' ? path : vmDirectory + "/" + path;
  return File_IsDirectory(full.c_str());
}

/* A name kept when absolute, else joined to the VM directory. */
std::string BesideVM(const SnapshotConfigInfo *info, const std::string &name) {
  // An empty name stays empty, so "not configured" is not turned into the path of the directory.
  // With the VM directory /vms/a, "nvram" becomes /vms/a/nvram and /x/nvram is kept.
  if (name.empty() || name[0] == '/') {
    return name;
  }
  return info->vmDirectory + "/" + name;
}

bool EqualsIgnoringCase(const std::string &a, const char *b) {
  return strcasecmp(a.c_str(), b) == 0;
}

/*
 * Rolling tiers.
 */

SnapshotError ReadRollingTiers(SnapshotConfigHolder *config, SnapshotConfigInfo *info) {
  // Reads into a local list and moves it into the record only after all the checks pass. On an
  // error the record has no tiers, not a partial set.
  info->rollingTiers.clear();
  int32_t count = HolderGetInt32(config, 0, "snapshot.numRollingTiers");
  if (count <= 0) {
    return kSuccess;
  }
  /* A tier without an entry has uid 0 and is malformed anyway. */
  int32_t readable = static_cast<int32_t>(std::min<int64_t>(count, EntryCount(config) + 1));
  std::vector<SnapshotRollingTier> tiers;
  bool malformed = false;
  for (int32_t index = 0; index < readable && !malformed; index++) {
    std::string prefix = "rollingTier" + std::to_string(index);
    SnapshotRollingTier tier;
    tier.uid = HolderGetInt32(config, 0, prefix + ".uid");
    tier.interval = HolderGetInt32(config, 0, prefix + ".interval");
    tier.timeSincelast = HolderGetInt32(config, 0, prefix + ".timeSincelast");
    tier.maximum = HolderGetInt32(config, 0, prefix + ".maximum");
    tier.baseTier = HolderGetInt32(config, 0, prefix + ".baseTier");
    tier.baseTierInterval = HolderGetInt32(config, 0, prefix + ".baseTierInterval");
    tier.baseTierSnapshotCount = HolderGetInt32(config, 0, prefix + ".baseTierSnapshotCount");
    tier.clientFlags = HolderGetInt32(config, 0, prefix + ".clientFlags");
    tier.recording = HolderGetBool(config, false, prefix + ".recording");
    tier.replaying = HolderGetBool(config, false, prefix + ".replaying");
    tier.live = HolderGetBool(config, false, prefix + ".live");
    tier.displayName = TakeString(HolderGetString(config, "", prefix + ".displayName"));
    tier.description = TakeString(HolderGetString(config, "", prefix + ".description"));
    // A uid must be positive because a baseTier of 0 means "no base". The interval must not be 0
    // because a base tier's interval is used as a divisor further down. A tier that names a base
    // must also say how many base intervals it spans.
    if (tier.uid < 1 || tier.interval == 0 || (tier.baseTier != 0 && tier.baseTierInterval == 0)) {
      Log(SNAPSHOT_PREFIX "%s: Rolling Tier %d out of an expected %d tiers is malformed.\n",
          "SnapshotInfoReadRollingTiers", index, count);
      malformed = true;
    }
    tiers.push_back(std::move(tier));
  }
  // A count above the number of tiers tried is refused even when the tiers read so far are well
  // formed.
  if (!malformed && readable < count) {
    Log(SNAPSHOT_PREFIX "%s: Rolling Tier %d out of an expected %d tiers is malformed.\n",
        "SnapshotInfoReadRollingTiers", readable, count);
    malformed = true;
  }
  if (malformed) {
    return Kind(SNAPSHOT_ERROR_CONFIG);
  }

  /* Uids are unique, so a base tier names at most one tier: the pairwise rules come down to one
   * lookup per tier. */
  std::unordered_map<int32_t, size_t> byUid;
  for (size_t index = 0; index < tiers.size(); index++) {
    if (!byUid.emplace(tiers[index].uid, index).second) {
      Log(SNAPSHOT_PREFIX "%s: Tiers must have unique UIDs.\n", "SnapshotInfoReadRollingTiers");
      return Kind(SNAPSHOT_ERROR_CONFIG);
    }
  }
  for (size_t index = 0; index < tiers.size(); index++) {
    SnapshotRollingTier &tier = tiers[index];
    if (tier.baseTier == 0) {
      continue;
    }
    auto base = byUid.find(tier.baseTier);
    // A base that is not in the list is tolerated, and the tier keeps its values as read.
    if (base == byUid.end()) {
      continue;
    }
    const SnapshotRollingTier &baseTier = tiers[base->second];
    // Bases may not be chained. This also rejects a tier that names itself, since its own baseTier
    // is then not 0.
    if (baseTier.baseTier != 0) {
      Log(SNAPSHOT_PREFIX "%s: Tiers used as baseTiers must use time-based intervals.\n",
          "SnapshotInfoReadRollingTiers");
      return Kind(SNAPSHOT_ERROR_CONFIG);
    }
    // Multiplied as unsigned because the values come from the file, and signed overflow would be
    // undefined behaviour, whereas unsigned arithmetic wraps.
    uint32_t expected =
        static_cast<uint32_t>(tier.baseTierInterval) * static_cast<uint32_t>(baseTier.interval);
    if (static_cast<uint32_t>(tier.interval) != expected) {
      // The interval wins over the multiplier. With an interval of 7200, a base interval of 3600
      // and a multiplier of 3, the expected value is 10800, so the multiplier becomes 7200 / 3600
      // = 2. An interval shorter than the base's gives quotient 0, which is raised to 1 because a
      // multiplier of 0 counts as malformed. Only the record is changed here, not the dictionary.
      uint32_t quotient =
          static_cast<uint32_t>(tier.interval) / static_cast<uint32_t>(baseTier.interval);
      int32_t adjusted = quotient == 0 ? 1 : static_cast<int32_t>(quotient);
      Log(SNAPSHOT_PREFIX
          "%s: Changing tier %d's baseTierInterval from %d to %d to match "
          "interval.\n",
          "SnapshotInfoReadRollingTiers", tier.uid, tier.baseTierInterval, adjusted);
      tier.baseTierInterval = adjusted;
    }
  }
  info->rollingTiers = std::move(tiers);
  return kSuccess;
}

/*
 * Disks of the current state.
 */

bool IsDiskDeviceType(const std::string &type) {
  // The type comes from the configuration, where case does not matter. A device of another type is
  // skipped by the caller without an error.
  for (const char *name : {"disk", "scsi-hardDisk", "ata-hardDisk", "plaindisk", "rawdisk"}) {
    if (EqualsIgnoringCase(type, name)) {
      return true;
    }
  }
  return false;
}

// Appends the disk only once it is complete, so a failure leaves the list as it was. A device that
// is present but has no file name is an error here, whereas the same gap in a snapshot's disk is
// accepted while reading and judged in ExpandNodeDisks.
SnapshotError DiskInfoGet(SnapshotConfigHolder *config, const std::string &device,
                          bool hostedEmulation, std::vector<SnapshotDiskInfo> *disks) {
  SnapshotDiskInfo disk;
  disk.deviceName = device;
  disk.fileName = TakeString(HolderGetString(config, nullptr, device + ".fileName"));
  if (disk.fileName.empty()) {
    Log(SNAPSHOT_PREFIX "%s: No filename for '%s'.\n", "SnapshotDiskInfoGet", device.c_str());
    return Kind(SNAPSHOT_ERROR_CONFIG);
  }
  disk.baseUrl = TakeString(HolderGetString(config, nullptr, device + ".baseUrl"));
  disk.wcFileName = TakeString(HolderGetString(config, nullptr, device + ".wcFileName"));
  disk.rcFileName = TakeString(HolderGetString(config, nullptr, device + ".rcFileName"));
  disk.redo = TakeString(HolderGetString(config, nullptr, device + ".redo"));
  disk.digest = HolderGetBool(config, false, device + ".Digest");
  disk.hostedEmulation = hostedEmulation;
  // The mode is a word in the configuration, with "persistent" as the default. Snapshot disks in
  // the database hold it as a number instead; see ReadSnapshot.
  std::string mode = TakeString(HolderGetString(config, "persistent", device + ".mode"));
  if (EqualsIgnoringCase(mode, "persistent")) {
    disk.mode = SNAPSHOT_DISK_PERSISTENT;
  } else if (EqualsIgnoringCase(mode, "independent-persistent")) {
    disk.mode = SNAPSHOT_DISK_INDEPENDENT_PERSISTENT;
  } else if (EqualsIgnoringCase(mode, "independent-nonpersistent")) {
    disk.mode = SNAPSHOT_DISK_INDEPENDENT_NONPERSISTENT;
  } else {
    Log(SNAPSHOT_PREFIX "%s: Illegal mode for '%s': %s.\n", "SnapshotDiskInfoGet", device.c_str(),
        mode.c_str());
    return Kind(SNAPSHOT_ERROR_CONFIG);
  }
  disks->push_back(std::move(disk));
  return kSuccess;
}

// Finds disks by probing a fixed set of device names, so the work is bounded without the budget
// and the disks end up in bus and unit order. Stops at the first disk that is present but invalid.
SnapshotError ReadCurrentStateDisks(SnapshotConfigHolder *config, SnapshotNode *currentState) {
  // A device that is absent, or present but not a disk, counts as success. Only a disk with
  // unusable settings fails the whole read.
  auto probe = [&](const std::string &device, bool hostedEmulation) -> SnapshotError {
    if (!HolderGetBool(config, false, device + ".present")) {
      return kSuccess;
    }
    std::string type = TakeString(HolderGetString(config, "disk", device + ".deviceType"));
    if (!IsDiskDeviceType(type)) {
      return kSuccess;
    }
    return DiskInfoGet(config, device, hostedEmulation, &currentState->disks);
  };
  // Probes ide0:0, ide0:1, ide1:0 and ide1:1. There is no entry for the adapter to check first, as
  // there is for SCSI.
  for (int bus = 0; bus < 2; bus++) {
    for (int unit = 0; unit < 2; unit++) {
      SnapshotError error = probe("ide" + std::to_string(bus) + ":" + std::to_string(unit), false);
      if (Failed(error)) {
        return error;
      }
    }
  }
  for (int adapter = 0; adapter < 4; adapter++) {
    std::string name = "scsi" + std::to_string(adapter);
    // Units of an absent adapter are not looked at, even if their own entries say they are
    // present.
    if (!HolderGetBool(config, false, name + ".present")) {
      continue;
    }
    bool hostedEmulation = HolderGetBool(config, false, name + ".hostedEmulation");
    std::string virtualDevice =
        TakeString(HolderGetString(config, "buslogic", name + ".virtualDev"));
    // 16 targets unless the adapter is pvscsi, where the setting is limited to the range 16 to
    // 255: 8 becomes 16, 64 stays and 300 becomes 255. The limit also keeps a corrupt value from
    // driving the probe loop. Units then run from 0 to targets - 1.
    int32_t targets = 16;
    if (EqualsIgnoringCase(virtualDevice, "pvscsi")) {
      targets = HolderGetInt32(config, 16, name + ".maxTargets");
      targets = targets >= 256 ? 255 : targets <= 15 ? 16 : targets;
    }
    for (int32_t unit = 0; unit < targets; unit++) {
      SnapshotError error = probe(name + ":" + std::to_string(unit), hostedEmulation);
      if (Failed(error)) {
        return error;
      }
    }
  }
  return kSuccess;
}

/*
 * The snapshot tree.
 */

/* Builds the tree with constant-time parent lookup and append. */
class TreeBuilder {
 public:
  // Uid 0 is reserved for the root, so a record without a parent entry, which reads as 0, hangs
  // directly below the root. The builder borrows the nodes and frees none of them.
  explicit TreeBuilder(SnapshotNode *root) {
    byUid_[0] = root;
    lastChild_[root] = nullptr;
  }

  SnapshotNode *Find(int32_t uid) const {
    auto found = byUid_.find(uid);
    return found == byUid_.end() ? nullptr : found->second;
  }

  /* FALSE when the uid is 0 or taken. */
  bool Add(SnapshotNode *parent, SnapshotNode *child) {
    // The uid is claimed before any link is touched. On false the tree is unchanged and the child
    // still belongs to the caller; on true it belongs to the tree and must not be deleted
    // separately.
    if (child->uid == 0 || !byUid_.emplace(child->uid, child).second) {
      return false;
    }
    child->parent = parent;
    // A reference into the map, so that the assignment at the end updates the stored last child.
    // It remains valid because nothing is inserted into lastChild_ in between.
    SnapshotNode *&last = lastChild_[parent];
    if (last == nullptr) {
      /* The parent may have had children before the builder met it. */
      last = parent->firstChild;
      while (last != nullptr && last->nextSibling != nullptr) {
        last = last->nextSibling;
      }
    }
    // Children are appended, so siblings keep the order in which the records were read.
    if (last == nullptr) {
      parent->firstChild = child;
    } else {
      last->nextSibling = child;
    }
    last = child;
    return true;
  }

 private:
  std::unordered_map<int32_t, SnapshotNode *> byUid_;
  // Remembers the tail of each child list. Without it every append would walk the siblings, and a
  // file with many children of one parent would take quadratic time.
  std::unordered_map<SnapshotNode *, SnapshotNode *> lastChild_;
};

// The prefix already ends in a dot, so snapshot 3 gives keys such as snapshot3.tovan0.fileName. A
// negative or zero count means there are no records.
SnapshotError ReadTovans(SnapshotConfigHolder *database, const std::string &prefix, int32_t count,
                         ReadBudget *budget, SnapshotConfigInfo *info, SnapshotNode *node) {
  if (count <= 0) {
    return kSuccess;
  }
  // Must come before the reserve, which would otherwise allocate whatever the file asks for.
  if (!budget->Take(count)) {
    return CountOutOfRange((prefix + "numTovans").c_str(), count);
  }
  node->tovans.reserve(static_cast<size_t>(count));
  for (int32_t index = 0; index < count; index++) {
    std::string key = prefix + "tovan" + std::to_string(index);
    SnapshotTovanRecord record;
    record.fileName = TakeString(HolderGetString(database, nullptr, key + ".fileName"));
    record.sessionName = TakeString(HolderGetString(database, nullptr, key + ".sessionName"));
    record.elapsedTime = HolderGetInt64(database, 0, key + ".elapsedTime");
    record.brCnt = HolderGetInt64(database, 0, key + ".brCnt");
    record.eip = HolderGetInt64(database, 0, key + ".eip");
    record.ecx = HolderGetInt64(database, 0, key + ".ecx");
    // Counts a reference in the record for each named file, so a file named by two records has a
    // count of 2. Records without a name are kept but not counted.
    if (!record.fileName.empty()) {
      SnapshotConfigAddRef(info, record.fileName.c_str());
    }
    node->tovans.push_back(std::move(record));
  }
  return kSuccess;
}

// Reads one snapshot and links it below its parent. The parent must already be in the builder, so
// the file has to list parents before their children: if snapshot0 names a uid that only snapshot1
// defines, the read fails.
SnapshotError ReadSnapshot(SnapshotConfigHolder *database, int32_t number, ReadBudget *budget,
                           TreeBuilder *builder, SnapshotConfigInfo *info) {
  std::string prefix = "snapshot" + std::to_string(number);
  int32_t parentUid = HolderGetInt32(database, 0, prefix + ".parent");
  SnapshotNode *parent = builder->Find(parentUid);
  if (parent == nullptr) {
    Log(SNAPSHOT_PREFIX "%s: Parent %d of snapshot %d not found.\n",
        "SnapshotConfigInfoReadFromDictionaries", parentUid, number);
    return Kind(SNAPSHOT_ERROR_CONFIG);
  }
  auto *node = new SnapshotNode;
  node->uid = HolderGetInt32(database, 0, prefix + ".uid");
  // Linked before the other fields are read. From here on the tree owns the node, so the later
  // error returns leave it in place, and it is freed together with the record.
  if (!builder->Add(parent, node)) {
    Log(SNAPSHOT_PREFIX "%s: Snapshot %d has an invalid or duplicate uid %d.\n",
        "SnapshotConfigInfoReadFromDictionaries", number, node->uid);
    delete node;
    return Kind(SNAPSHOT_ERROR_CONFIG);
  }
  node->fileName = TakeString(HolderGetString(database, nullptr, prefix + ".filename"));
  node->displayName = TakeString(HolderGetString(database, nullptr, prefix + ".displayName"));
  node->description = TakeString(HolderGetString(database, nullptr, prefix + ".description"));
  node->backupManifest = TakeString(HolderGetString(database, nullptr, prefix + ".backupManifest"));
  node->type = HolderGetInt32(database, 0, prefix + ".type");
  node->clientFlags = HolderGetInt32(database, 0, prefix + ".clientFlags");
  // Stored as a signed 32-bit entry but used as the raw upper half of the time. The cast keeps the
  // bits, so an entry of -1 becomes 0xFFFFFFFF.
  node->createTimeHigh =
      static_cast<uint32_t>(HolderGetInt32(database, 0, prefix + ".createTimeHigh"));
  node->createTimeLow =
      static_cast<uint32_t>(HolderGetInt32(database, 0, prefix + ".createTimeLow"));
  if (!ReadList(database, prefix + ".numClones", prefix + ".clone", budget, &node->clones)) {
    return Kind(SNAPSHOT_ERROR_CONFIG);
  }
  std::vector<std::string> tiers;
  if (!ReadList(database, prefix + ".numTiers", prefix + ".tiers", budget, &tiers)) {
    return Kind(SNAPSHOT_ERROR_CONFIG);
  }
  if (!tiers.empty()) {
    // Uids are compared as text and filtered through the tiers of the record. A uid that no
    // rolling tier carries is dropped, and the result follows the order of info->rollingTiers, not
    // that of the list. ReadRollingTiers must therefore have run before.
    std::unordered_set<std::string> named(tiers.begin(), tiers.end());
    for (const SnapshotRollingTier &tier : info->rollingTiers) {
      if (named.count(std::to_string(tier.uid)) != 0) {
        node->tierUids.push_back(tier.uid);
      }
    }
  }
  int32_t numDisks = HolderGetInt32(database, 0, prefix + ".numDisks");
  if (numDisks > 0) {
    // Charged as a whole before the reserve, and absent entries count too, unlike in ReadList:
    // each index yields a disk, even if all its fields are empty.
    if (!budget->Take(numDisks)) {
      return CountOutOfRange((prefix + ".numDisks").c_str(), numDisks);
    }
    node->disks.reserve(static_cast<size_t>(numDisks));
    for (int32_t index = 0; index < numDisks; index++) {
      std::string key = prefix + ".disk" + std::to_string(index);
      SnapshotDiskInfo disk;
      disk.fileName = TakeString(HolderGetString(database, nullptr, key + ".fileName"));
      disk.deviceName = TakeString(HolderGetString(database, nullptr, key + ".node"));
      disk.mode = HolderGetInt32(database, SNAPSHOT_DISK_PERSISTENT, key + ".mode");
      // The number comes from the file, so it is checked before other code relies on it being one
      // of the known modes. A missing mode reads as persistent and passes.
      if (disk.mode < SNAPSHOT_DISK_PERSISTENT ||
          disk.mode > SNAPSHOT_DISK_INDEPENDENT_NONPERSISTENT) {
        Log(SNAPSHOT_PREFIX "%s: Illegal mode for '%s': %d.\n",
            "SnapshotConfigInfoReadFromDictionaries", key.c_str(), disk.mode);
        return Kind(SNAPSHOT_ERROR_CONFIG);
      }
      node->disks.push_back(std::move(disk));
    }
  }
  // Adds the dot that ReadTovans expects at the end of its prefix.
  return ReadTovans(database, prefix + ".", HolderGetInt32(database, 0, prefix + ".numTovans"),
                    budget, info, node);
}

// Screenshots become nodes in the same tree and share the uid space with snapshots, so a
// screenshot whose uid a snapshot already uses is refused. Their owner must have been read before
// them; a missing owner entry means the root.
SnapshotError ReadScreenshot(SnapshotConfigHolder *database, int32_t number, ReadBudget *budget,
                             TreeBuilder *builder) {
  std::string prefix = "screenshot" + std::to_string(number);
  int32_t owner = HolderGetInt32(database, 0, prefix + ".snapshot");
  SnapshotNode *parent = builder->Find(owner);
  if (parent == nullptr) {
    Log(SNAPSHOT_PREFIX "%s: Snapshot %d of screenshot %d not found.\n",
        "SnapshotConfigInfoReadFromDictionaries", owner, number);
    return Kind(SNAPSHOT_ERROR_CONFIG);
  }
  auto *node = new SnapshotNode;
  node->type = SNAPSHOT_TYPE_SCREENSHOT;
  node->uid = HolderGetInt32(database, 0, prefix + ".uid");
  // The same ownership rule as in ReadSnapshot: delete the node only when Add refuses it.
  if (!builder->Add(parent, node)) {
    Log(SNAPSHOT_PREFIX "%s: Screenshot %d has an invalid or duplicate uid %d.\n",
        "SnapshotConfigInfoReadFromDictionaries", number, node->uid);
    delete node;
    return Kind(SNAPSHOT_ERROR_CONFIG);
  }
  node->createTimeHigh =
      static_cast<uint32_t>(HolderGetInt32(database, 0, prefix + ".createTimeHigh"));
  node->createTimeLow =
      static_cast<uint32_t>(HolderGetInt32(database, 0, prefix + ".createTimeLow"));
  node->clientFlags = HolderGetInt32(database, 0, prefix + ".clientFlags");
  node->fileName = TakeString(HolderGetString(database, nullptr, prefix + ".filename"));
  node->displayName = TakeString(HolderGetString(database, nullptr, prefix + ".displayName"));
  node->description = TakeString(HolderGetString(database, nullptr, prefix + ".description"));
  // Any count other than 0 means that the single record exists; the number itself is not used.
  if (HolderGetInt32(database, 0, prefix + ".numTovans") == 0) {
    return kSuccess;
  }
  /* A screenshot keeps one replay record, under a key without an index. */
  if (!budget->Take(1)) {
    return CountOutOfRange((prefix + ".numTovans").c_str(), 1);
  }
  SnapshotTovanRecord record;
  record.fileName = TakeString(HolderGetString(database, nullptr, prefix + ".tovan.fileName"));
  record.sessionName =
      TakeString(HolderGetString(database, nullptr, prefix + ".tovan.sessionName"));
  record.elapsedTime = HolderGetInt64(database, 0, prefix + ".tovan.elapsedTime");
  record.brCnt = HolderGetInt64(database, 0, prefix + ".tovan.brCnt");
  record.eip = HolderGetInt64(database, 0, prefix + ".tovan.eip");
  record.ecx = HolderGetInt64(database, 0, prefix + ".tovan.ecx");
  node->tovans.push_back(std::move(record));
  return kSuccess;
}

// Fills the record in an order that matters: the version check comes first, tiers before
// snapshots, snapshots before screenshots, and the current snapshot once the tree is complete. On
// an error the record stays partly filled, and its owner has to free it.
SnapshotError ReadFromDictionariesWork(SnapshotConfigHolder *config, SnapshotConfigHolder *database,
                                       int lockMode, SnapshotConfigInfo *info) {
  // One budget covers both files. With 300 and 900 entries the floor of 4096 applies; with 5000
  // and 2000 the budget is 7000.
  ReadBudget budget{std::max(kReadBudgetFloor, EntryCount(config) + EntryCount(database))};

  info->databaseVersion = TakeString(HolderGetString(database, "1", "snapshot.version"));
  // A missing version counts as 1. Anything newer is refused before other values are read, since
  // its entries might not mean what this code expects.
  if (Util_CompareDottedVersions(info->databaseVersion.c_str(), "1") > 0) {
    Log(SNAPSHOT_PREFIX "%s: Cannot support quen version: %s\n",
        "SnapshotConfigInfoReadFromDictionaries", info->databaseVersion.c_str());
    return Kind(SNAPSHOT_ERROR_VERSION);
  }

  /* Values of the configuration. */
  info->roamingVM = HolderGetBool(config, false, "roamingVM.enabled");
  info->persistReadCaches = HolderGetBool(config, false, "stream.persistReadCaches");
  info->replayFile = TakeString(HolderGetString(config, nullptr, "replay.filename"));
  info->redoNotWithParent = HolderGetBool(config, true, "snapshot.redoNotWithParent");
  info->configuredSearchPath = TakeString(HolderGetString(config, ".", "fileSearchPath"));
  // Two copies: configuredSearchPath keeps the text from the file, while searchPath may get a
  // directory put in front of it further down. Writing searchPath back would store that addition.
  info->searchPath = info->configuredSearchPath;
  info->checkpointFile = TakeString(HolderGetString(config, nullptr, "checkpoint.vmState"));
  info->nvram = TakeString(HolderGetString(config, "nvram", "nvram"));
  info->extendedConfig = TakeString(HolderGetString(config, nullptr, "extendedConfigFile"));
  info->namespaceDatabase = TakeString(HolderGetString(config, nullptr, "namespaceMgr.dbFile"));
  info->minFreeSpace = HolderGetInt64(config, 0, "snapshot.minFreeSpace");
  info->maxSnapshots = HolderGetInt32(config, -1, "snapshot.maxSnapshots");
  info->applianceView = HolderGetBool(config, false, "applianceView.enabled");
  info->applianceLogo = TakeString(HolderGetString(config, "", "applianceView.coverPage.logo"));
  info->applianceName = TakeString(HolderGetString(config, "", "applianceView.coverPage.name"));
  info->applianceAuthor = TakeString(HolderGetString(config, "", "applianceView.coverPage.author"));
  info->applianceVersion =
      TakeString(HolderGetString(config, "", "applianceView.coverPage.version"));
  info->applianceText = TakeString(HolderGetString(config, "", "applianceView.coverPage.text"));
  info->vmStateReadOnly = HolderGetBool(config, false, "checkpoint.vmState.readOnly");
  info->templateVM = HolderGetBool(config, false, "templateVM");
  info->displayName = TakeString(HolderGetString(config, nullptr, "displayName"));
  info->logFile = TakeString(HolderGetString(config, "ostrel.log", "log.fileName"));
  info->hostLog = TakeString(HolderGetString(config, nullptr, "migrate.hostlog"));
  info->swapName = TakeString(HolderGetString(config, nullptr, "sched.swap.derivedName"));
  info->uuidLocation = TakeString(HolderGetString(config, nullptr, "uuid.location"));
  info->ftUuid = TakeString(HolderGetString(config, nullptr, "uuid.ft"));
  info->workingDir = TakeString(HolderGetString(config, nullptr, "workingDir"));
  // -1 stands for "no dictionary", as there is no encoding to ask for when the values come from
  // the process configuration.
  info->configEncoding = config->dict == nullptr ? -1 : Dictionary_GetEncoding(config->dict);

  /* Values of the database. */
  info->lastUID = HolderGetInt32(database, 0, "snapshot.lastUID");
  info->helperUID = HolderGetInt32(database, 0, "snapshot.helperUID");
  info->uncommittedUID = HolderGetInt32(database, 0, "snapshot.uncommittedUID");
  info->needConsolidate = HolderGetBool(database, false, "snapshot.needConsolidate");
  int32_t mruSize = HolderGetInt32(database, 4, "snapshot.mru.maxNum");
  /* The MRU entries may all be absent, so its size is not charged to the budget; a size beyond
   * the entries plus the default is corrupt all the same. */
  if (mruSize < 0 || mruSize > budget.remaining + 4) {
    return CountOutOfRange("snapshot.mru.maxNum", mruSize);
  }
  info->mruUids.clear();
  // Absent slots are stored as uid 0, so the vector's size equals the configured maximum, not the
  // number of uids in use.
  for (int32_t index = 0; index < mruSize; index++) {
    info->mruUids.push_back(
        HolderGetInt32(database, 0, "snapshot.mru" + std::to_string(index) + ".uid"));
  }
  if (!ReadList(database, "numSentinels", "sentinel", &budget, &info->sentinels) ||
      !ReadList(database, "numCloneOf", "cloneOf", &budget, &info->cloneOf)) {
    return Kind(SNAPSHOT_ERROR_CONFIG);
  }
  // The list may be in the configuration instead of the database. The database wins if it holds
  // any item; the configuration is the fallback.
  if (info->cloneOf.empty()) {
    if (!ReadList(config, "numCloneOf", "cloneOf", &budget, &info->cloneOf)) {
      return Kind(SNAPSHOT_ERROR_CONFIG);
    }
    // Copies the fallback list into the database dictionary, which marks that holder as changed.
    // Done only for a writing caller, and only with a dictionary, because the setters panic
    // without one.
    if (lockMode == SNAPSHOT_LOCK_READWRITE && !info->cloneOf.empty() &&
        database->dict != nullptr) {
      WriteList(database, info->cloneOf, "numCloneOf", "cloneOf");
    }
  }

  /* The working directory, else the suspend directory, is searched first. */
  if (IsDirectoryBeside(info->vmDirectory, info->workingDir)) {
    info->searchPath =
        TakeString(File_PrependToSearchList(info->workingDir.c_str(), info->searchPath.c_str()));
  } else {
    // A suspend directory of "." is the default and adds nothing. It is considered only when the
    // working directory is not set or is not an existing directory.
    std::string suspendDirectory = TakeString(HolderGetString(config, ".", "suspend.directory"));
    if (suspendDirectory != "." && IsDirectoryBeside(info->vmDirectory, suspendDirectory)) {
      info->searchPath =
          TakeString(File_PrependToSearchList(suspendDirectory.c_str(), info->searchPath.c_str()));
    }
  }

  // Has to precede the snapshots: ReadSnapshot keeps only those tier uids that it finds in
  // info->rollingTiers.
  SnapshotError error = ReadRollingTiers(config, info);
  if (Failed(error)) {
    return error;
  }

  TreeBuilder builder(info->root);
  int32_t numSnapshots = HolderGetInt32(database, 0, "snapshot.numSnapshots");
  // A negative count skips the charge and the loop, so it reads as no snapshots.
  if (numSnapshots > 0 && !budget.Take(numSnapshots)) {
    return CountOutOfRange("snapshot.numSnapshots", numSnapshots);
  }
  for (int32_t number = 0; number < numSnapshots; number++) {
    error = ReadSnapshot(database, number, &budget, &builder, info);
    if (Failed(error)) {
      return error;
    }
  }
  // Read after all the snapshots, because a screenshot looks up its owner in the builder.
  int32_t numScreenshots = HolderGetInt32(database, 0, "screenshot.numScreenshots");
  if (numScreenshots > 0 && !budget.Take(numScreenshots)) {
    return CountOutOfRange("screenshot.numScreenshots", numScreenshots);
  }
  for (int32_t number = 0; number < numScreenshots; number++) {
    error = ReadScreenshot(database, number, &budget, &builder);
    if (Failed(error)) {
      return error;
    }
  }

  int32_t current = HolderGetInt32(database, 0, "snapshot.current");
  // A missing entry reads as 0 and finds the root, which means that no snapshot is current. A uid
  // that is not in the tree is an error of kind INVAL, not CONFIG.
  info->currentSnapshot = builder.Find(current);
  if (info->currentSnapshot == nullptr) {
    Log(SNAPSHOT_PREFIX "%s: VM's current snapshot %d does not exist.\n",
        "SnapshotConfigInfoReadFromDictionaries", current);
    return Kind(SNAPSHOT_ERROR_INVAL);
  }

  return ReadCurrentStateDisks(config, info->currentState);
}

/* A fresh record with an empty tree and both dictionaries. */
SnapshotConfigInfo *NewInfo() {
  // Sets up everything that SnapshotConfigInfoFree takes down, so a read may fail at any later
  // point and free the record as a whole. currentState is a node of its own, outside the tree
  // below root, while currentSnapshot merely points into that tree and owns nothing.
  auto *info = new SnapshotConfigInfo;
  info->root = new SnapshotNode;
  info->currentState = new SnapshotNode;
  info->currentState->displayName = "currentState";
  info->currentSnapshot = info->root;
  info->config.dict = Dictionary_Create();
  info->database.dict = Dictionary_Create();
  return info;
}

/* The version rule: below 8 only with a snapshot version above 1. */
SnapshotError CheckConfigVersion(SnapshotConfigInfo *info) {
  // Reads both versions from the configuration. A missing config.version counts as 1, so a file
  // with neither entry is refused. A file with version 7 passes if its snapshot.version is 2, and
  // one with version 8 passes in either case.
  info->configVersion = TakeString(HolderGetString(&info->config, "1", "config.version"));
  if (Util_CompareDottedVersions(info->configVersion.c_str(), "8") < 0 &&
      HolderGetInt32(&info->config, 1, "snapshot.version") <= 1) {
    Log(SNAPSHOT_PREFIX "%s: Snapshot failed due to version error: %s\n", "SnapshotConfigInfoRead",
        info->configVersion.c_str());
    return Kind(SNAPSHOT_ERROR_VERSION);
  }
  return kSuccess;
}

// Fills up to four key rings in the record: a clone of the caller's ring, a ring with the VM's
// data key, the ancestors' ring, and one that combines the ancestors' keys with the data key.
// Whatever was created stays in the record on an error and is released with it. A VM without key
// entries succeeds and leaves the last three unset.
SnapshotError ImportKeys(SnapshotConfigInfo *info, KeySafeUserRing *ring) {
  const char *function = "SnapshotConfigInfoImportKeys";
  if (ring != nullptr) {
    // A clone, so the caller keeps its own ring and may destroy it while the record lives on.
    KeySafeError keyError = KeySafeUserRing_Clone(ring, &info->userRing);
    if (keyError != KEYSAFE_ERROR_SUCCESS) {
      Log(SNAPSHOT_PREFIX "%s: Auth keys clone failed: %s.\n", function,
          KeySafeError_ToString(keyError));
      return Kind(SNAPSHOT_ERROR_CRYPTO);
    }
  }
  char *keyText = HolderGetString(&info->config, nullptr, "dataFileKey");
  CryptoKey *dataKey = nullptr;
  if (keyText != nullptr) {
    CryptoError cryptoError = CryptoKey_Import(keyText, strlen(keyText), nullptr, &dataKey);
    // The key text is wiped on both paths, before the result is looked at, so that no early return
    // leaves it in the heap.
    WipeFree(keyText);
    if (cryptoError != CRYPTO_ERROR_SUCCESS || dataKey == nullptr) {
      Log(SNAPSHOT_PREFIX "%s: VM contains invalid data key.\n", function);
      return Kind(SNAPSHOT_ERROR_CRYPTO);
    }
    // Handed to the record before any further step can fail; SnapshotConfigInfoFree releases it
    // from this list. The local pointer stays usable for the ring additions below.
    info->dataKeys.push_back(dataKey);
    KeySafeError keyError = KeySafeUserRing_Create(&info->dataKeyRing);
    if (keyError != KEYSAFE_ERROR_SUCCESS) {
      Log(SNAPSHOT_PREFIX "%s: Key safe creation failed: %s.\n", function,
          KeySafeError_ToString(keyError));
      return Kind(SNAPSHOT_ERROR_CRYPTO);
    }
    keyError = KeySafeUserRing_AddRawKey(info->dataKeyRing, dataKey);
    if (keyError != KEYSAFE_ERROR_SUCCESS) {
      Log(SNAPSHOT_PREFIX "%s: Key safe init failed: %s.\n", function,
          KeySafeError_ToString(keyError));
      return Kind(SNAPSHOT_ERROR_CRYPTO);
    }
  }
  char *ringText = HolderGetString(&info->config, nullptr, "ancestorDataFileKeys");
  if (ringText != nullptr) {
    KeySafeError keyError = KeySafeUserRing_Import(ringText, strlen(ringText), &info->ancestorRing);
    WipeFree(ringText);
    if (keyError != KEYSAFE_ERROR_SUCCESS) {
      Log(SNAPSHOT_PREFIX "%s: VM contains invalid ancestor data keys ring: %s.\n", function,
          KeySafeError_ToString(keyError));
      return Kind(SNAPSHOT_ERROR_CRYPTO);
    }
  }
  // The combined ring starts as a copy of the ancestors' ring so that adding the data key does not
  // alter the original. Without ancestors it starts empty, and it is created only if there is a
  // data key to put in.
  if (info->ancestorRing != nullptr) {
    KeySafeError keyError = KeySafeUserRing_Clone(info->ancestorRing, &info->allDataKeysRing);
    if (keyError != KEYSAFE_ERROR_SUCCESS) {
      Log(SNAPSHOT_PREFIX "%s: Could not clone all data keys ring: %s.\n", function,
          KeySafeError_ToString(keyError));
      return Kind(SNAPSHOT_ERROR_CRYPTO);
    }
  } else if (dataKey != nullptr &&
             KeySafeUserRing_Create(&info->allDataKeysRing) != KEYSAFE_ERROR_SUCCESS) {
    Log(SNAPSHOT_PREFIX "%s: Could not create all data keys ring.\n", function);
    return Kind(SNAPSHOT_ERROR_CRYPTO);
  }
  if (dataKey != nullptr &&
      KeySafeUserRing_AddRawKey(info->allDataKeysRing, dataKey) != KEYSAFE_ERROR_SUCCESS) {
    Log(SNAPSHOT_PREFIX "%s: Couldn't construct all data keys ring.\n", function);
    return Kind(SNAPSHOT_ERROR_CRYPTO);
  }
  return kSuccess;
}

/* Opens path without blocking on a FIFO and insists on a regular file: the configuration and
 * database are read in directories that anyone may have filled. */
FileIOResult OpenRegularFile(FileIODescriptor *file, const char *path, uint32_t access,
                             FileIOOpenAction action, int shareClass) {
  // An existing file is opened directly, while creation goes through SnapshotCreateFile, which
  // also takes the share class. Both use non-blocking mode, because opening a FIFO could otherwise
  // wait for the other end.
  FileIOResult result = action == FILEIO_OPEN
                            ? FileIO_Open(file, path, access | FILEIO_OPEN_NONBLOCK, action)
                            : SnapshotCreateFile(file, action, access | FILEIO_OPEN_NONBLOCK, path,
                                                 shareClass, nullptr);
  if (result != FILEIO_SUCCESS) {
    return result;
  }
  struct stat status;
  // The check runs on the open descriptor, not on the path, so it describes the very file that
  // will be read even if the name is replaced meanwhile. On failure the file is closed here, since
  // callers treat an error as nothing opened.
  if (fstat(file->fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    FileIO_Close(file);
    return FILEIO_ERROR;
  }
  return FILEIO_SUCCESS;
}

// A missing database is not an error. It is created when the caller takes a lock and allows
// creation; otherwise databaseFile stays unopened, and ReadWork leaves the database dictionary
// empty, which reads as a tree with only the root.
SnapshotError OpenDatabase(SnapshotConfigInfo *info, int lockMode, bool createDatabase) {
  const char *path = info->databasePath.c_str();
  uint32_t access =
      lockMode == SNAPSHOT_LOCK_READWRITE ? FILEIO_OPEN_ACCESS_RW : FILEIO_OPEN_ACCESS_READ;
  // The lock flag is left out on the hypervisor kernel and for callers that asked for no lock. It
  // is set on the database, not on the configuration file.
  if (lockMode != SNAPSHOT_LOCK_NONE && !HostType_OSIsHypervisorKernel()) {
    access |= FILEIO_OPEN_LOCKED;
  }
  FileIOResult result =
      OpenRegularFile(&info->databaseFile, path, access, FILEIO_OPEN, info->shareClass);
  if (result == FILEIO_FILE_NOT_FOUND && lockMode != SNAPSHOT_LOCK_NONE && createDatabase) {
    Log(SNAPSHOT_PREFIX "%s: Creating new snapshot dictionary, '%s'.\n", "SnapshotConfigInfoRead",
        path);
    result =
        OpenRegularFile(&info->databaseFile, path, access, FILEIO_OPEN_CREATE, info->shareClass);
  }
  if (result == FILEIO_SUCCESS || result == FILEIO_FILE_NOT_FOUND) {
    return kSuccess;
  }
  Log(SNAPSHOT_PREFIX "%s: Open error on '%s': %s\n", "SnapshotConfigInfoRead", path,
      FileIO_ErrorText(result));
  return SnapshotErrorFromFileIO(result);
}

// Opens the database, then opens and loads the configuration, and loads the database last. The
// order is needed: the database takes the lock before anything is read, and it may be encrypted
// with a key that only the configuration holds. Files and dictionaries left open by an error
// belong to the record, which the caller frees.
SnapshotError ReadWork(const char *configPath, KeyLocatorCache *keyData, KeySafeUserRing *ring,
                       int lockMode, bool mirror, bool createDatabase, SnapshotConfigInfo *info) {
  // Borrowed from the caller and not released by SnapshotConfigInfoFree, so it has to outlive the
  // uses of the record.
  info->keyData = keyData;
  info->lockMode = lockMode;
  info->shareClass = SnapshotGetShareClass(configPath);
  char *fullPath = File_FullPath(configPath);
  if (fullPath == nullptr) {
    Log(SNAPSHOT_PREFIX "%s: Unable to get full path name for '%s'.\n", "SnapshotConfigInfoRead",
        configPath);
    return {SNAPSHOT_ERROR_FILEIO, FILEIO_ERROR};
  }
  info->configPath = fullPath;
  char *directory = nullptr;
  char *base = nullptr;
  File_GetPathName(fullPath, &directory, &base);
  free(fullPath);
  SnapshotStripConfigExtension(base);
  info->vmDirectory = TakeString(directory);
  info->vmName = TakeString(base);
  // Directory /vms/a and base name foo give /vms/a/foo.quen, and /vms/a/foo.quen.usd for a mirror.
  // SnapshotConfigGetQuenPath must build the same name for the non-mirror case.
  info->databasePath = info->vmDirectory + "/" + info->vmName + ".quen" + (mirror ? ".usd" : "");

  SnapshotError error = OpenDatabase(info, lockMode, createDatabase);
  if (Failed(error)) {
    return error;
  }

  uint32_t configAccess =
      lockMode == SNAPSHOT_LOCK_READWRITE ? FILEIO_OPEN_ACCESS_RW : FILEIO_OPEN_ACCESS_READ;
  FileIOResult result = OpenRegularFile(&info->configFile, info->configPath.c_str(), configAccess,
                                        FILEIO_OPEN, info->shareClass);
  if (result != FILEIO_SUCCESS) {
    Log(SNAPSHOT_PREFIX "%s: Open error on '%s': %s\n", "SnapshotConfigInfoRead",
        info->configPath.c_str(), FileIO_ErrorText(result));
    // A missing configuration gets a kind of its own, so callers can tell "no such VM" from an I/O
    // error. For the database the same result counts as success.
    return result == FILEIO_FILE_NOT_FOUND ? Kind(SNAPSHOT_ERROR_NOTFOUND)
                                           : SnapshotErrorFromFileIO(result);
  }
  if (!Dictionary_LoadOpenFileAndUnlock(info->config.dict, &info->configFile, keyData, ring)) {
    Log(SNAPSHOT_PREFIX "%s: Unable to load dict from '%s'.\n", "SnapshotConfigInfoRead",
        info->configPath.c_str());
    return Kind(SNAPSHOT_ERROR_DICTIONARY);
  }

  // The version is checked before the keys are imported, so a configuration that is too old fails
  // with a version error whatever its key entries hold.
  error = CheckConfigVersion(info);
  if (!Failed(error)) {
    error = ImportKeys(info, ring);
  }
  if (Failed(error)) {
    return error;
  }

  // Needs the data key ring that ImportKeys has just built. Skipped when OpenDatabase found no
  // file.
  if (FileIO_IsValid(&info->databaseFile) &&
      !Dictionary_LoadOpenFileAndUnlock(info->database.dict, &info->databaseFile, nullptr,
                                        info->dataKeyRing)) {
    Log(SNAPSHOT_PREFIX "%s: Unable to load dict from '%s'.\n", "SnapshotConfigInfoRead",
        info->databasePath.c_str());
    return Kind(SNAPSHOT_ERROR_DICTIONARY);
  }
  return SnapshotConfigInfoReadFromDictionaries(&info->config, &info->database, lockMode, info);
}

/*
 * Expansion of the disks.
 */

struct ExtentNames {
  // Copies of the names, in the order in which the enumeration reports them.
  std::vector<std::string> names;
};

// Only gathers the names. The callback returns nothing and so could not report a failed look-up;
// ExpandNodeDisks searches for the files after the enumeration.
void CollectExtent(void *data, const char *name, uint32_t /*count*/, uint32_t /*index*/) {
  static_cast<ExtentNames *>(data)->names.emplace_back(name);
}

// Follows symbolic links, so a link to a regular file counts as one. A path that cannot be
// examined counts as not regular.
bool IsRegularFile(const std::string &path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// Keeps the first missing file and ignores later ones. The caller must set *firstMissing to null
// beforehand and free the string afterwards; passing a null firstMissing turns the report off.
void NoteMissing(char **firstMissing, const std::string &path) {
  if (firstMissing != nullptr && *firstMissing == nullptr) {
    *firstMissing = Util_SafeStrdup(path.c_str());
  }
}

// Replaces each disk's file name by the full path found in the search path, and checks that its
// extent files exist too. What a problem does depends on tolerateMissing: the disk is skipped, or
// the whole expansion fails.
SnapshotError ExpandNodeDisks(SnapshotConfigInfo *info, SnapshotNode *node, bool tolerateMissing,
                              char **firstMissing) {
  for (SnapshotDiskInfo &disk : node->disks) {
    // A disk known only by its base URL has no local file to look for and is left alone. One with
    // neither is a configuration error even when missing files are tolerated.
    if (disk.fileName.empty()) {
      if (disk.baseUrl.empty()) {
        Log(SNAPSHOT_PREFIX "%s: No filename or baseUrl for device '%s'.\n",
            "SnapshotConfigInfoExpandDisks", disk.deviceName.c_str());
        return Kind(SNAPSHOT_ERROR_CONFIG);
      }
      continue;
    }
    char *fullPath = nullptr;
    if (!SnapshotFindFileInSearchPath(info, disk.fileName.c_str(), &fullPath)) {
      Log(SNAPSHOT_PREFIX "%s: Unable to find file: '%s'\n", "SnapshotConfigExtFinder",
          disk.fileName.c_str());
      NoteMissing(firstMissing, disk.fileName);
      if (tolerateMissing) {
        continue;
      }
      return Kind(SNAPSHOT_ERROR_NOTFOUND);
    }
    disk.fileName = TakeString(fullPath);
    // Set as soon as the disk's own file is located, so it stays true even if one of the extents
    // turns out to be missing.
    disk.found = true;
    /* A device or FIFO named as a disk has no extent files to list, and opening it could
     * block. */
    if (!IsRegularFile(disk.fileName)) {
      continue;
    }
    ExtentNames extents;
    DivuVovError diskError =
        DivuVov_EnumExtents(disk.fileName.c_str(), info->userRing, CollectExtent, &extents);
    if (DivuVov_IsFailure(diskError)) {
      Log(SNAPSHOT_PREFIX "%s: Failed to enumerate the disks for '%s'.\n",
          "SnapshotConfigInfoExpandDisks", disk.fileName.c_str());
      if (tolerateMissing) {
        return kSuccess; /* the node's remaining disks are left as they are */
      }
      return SnapshotErrorFromDivuVov(diskError);
    }
    for (const std::string &extent : extents.names) {
      char *extentPath = nullptr;
      if (!SnapshotFindFileInSearchPath(info, extent.c_str(), &extentPath)) {
        Log(SNAPSHOT_PREFIX "%s: Unable to find file: '%s'\n", "SnapshotConfigExtFinder",
            extent.c_str());
        NoteMissing(firstMissing, extent);
        if (!tolerateMissing) {
          return Kind(SNAPSHOT_ERROR_NOTFOUND);
        }
        // Leaves the extent loop only: the remaining extents of this disk are not checked, but the
        // next disk is.
        break;
      }
      // The look-up is made just to see whether the extent exists; the path found is not kept.
      free(extentPath);
    }
  }
  return kSuccess;
}

// Returns true so that the walk goes on to the end. Used both to list the nodes for expansion and
// to gather them before they are deleted.
bool CollectNode(SnapshotNode *node, void *data) {
  static_cast<std::vector<SnapshotNode *> *>(data)->push_back(node);
  return true;
}

}  // namespace

/*
 * Typed access.
 */

int32_t SnapshotConfigGetInt32(SnapshotConfigHolder *holder, int32_t defaultValue,
                               const char *keyFormat, ...) {
  // The public getters and setters differ from the Holder functions only in building the key from
  // a format, for example "snapshot%d.uid" with 3 gives snapshot3.uid. Everything else, such as
  // the fallback to the process configuration, happens there.
  va_list arguments;
  va_start(arguments, keyFormat);
  std::string key = FormatKey(keyFormat, arguments);
  va_end(arguments);
  return HolderGetInt32(holder, defaultValue, key);
}

bool SnapshotConfigGetBool(SnapshotConfigHolder *holder, bool defaultValue, const char *keyFormat,
                           ...) {
  va_list arguments;
  va_start(arguments, keyFormat);
  std::string key = FormatKey(keyFormat, arguments);
  va_end(arguments);
  return HolderGetBool(holder, defaultValue, key);
}

int64_t SnapshotConfigGetInt64(SnapshotConfigHolder *holder, int64_t defaultValue,
                               const char *keyFormat, ...) {
  va_list arguments;
  va_start(arguments, keyFormat);
  std::string key = FormatKey(keyFormat, arguments);
  va_end(arguments);
  return HolderGetInt64(holder, defaultValue, key);
}

char *SnapshotConfigGetString(SnapshotConfigHolder *holder, const char *defaultValue,
                              const char *keyFormat, ...) {
  // Returns null or a non-empty string that the caller has to free; an empty entry yields the
  // default, as in HolderGetString.
  va_list arguments;
  va_start(arguments, keyFormat);
  std::string key = FormatKey(keyFormat, arguments);
  va_end(arguments);
  return HolderGetString(holder, defaultValue, key);
}

char *SnapshotConfigGetPath(SnapshotConfigHolder *holder, const char *defaultValue,
                            const char *keyFormat, ...) {
  // The same look-up as SnapshotConfigGetString. The text is returned as stored and is not
  // resolved against the VM directory or the search path.
  va_list arguments;
  va_start(arguments, keyFormat);
  std::string key = FormatKey(keyFormat, arguments);
  va_end(arguments);
  return HolderGetString(holder, defaultValue, key);
}

void SnapshotConfigSetInt32(SnapshotConfigHolder *holder, int32_t value, int32_t defaultValue,
                            const char *keyFormat, ...) {
  // Panics if the holder has no dictionary. Pass the default that the readers of the key use,
  // since a value equal to it is not written to an absent key.
  va_list arguments;
  va_start(arguments, keyFormat);
  std::string key = FormatKey(keyFormat, arguments);
  va_end(arguments);
  HolderSetInt32(holder, value, defaultValue, key);
}

void SnapshotConfigSetBool(SnapshotConfigHolder *holder, bool value, bool defaultValue,
                           const char *keyFormat, ...) {
  va_list arguments;
  va_start(arguments, keyFormat);
  std::string key = FormatKey(keyFormat, arguments);
  va_end(arguments);
  HolderSetBool(holder, value, defaultValue, key);
}

void SnapshotConfigSetInt64(SnapshotConfigHolder *holder, int64_t value, int64_t defaultValue,
                            const char *keyFormat, ...) {
  va_list arguments;
  va_start(arguments, keyFormat);
  std::string key = FormatKey(keyFormat, arguments);
  va_end(arguments);
  HolderSetInt64(holder, value, defaultValue, key);
}

void SnapshotConfigSetString(SnapshotConfigHolder *holder, const char *value,
                             const char *defaultValue, const char *keyFormat, ...) {
  // A null or empty value removes the entry. The holder is marked as changed only if the value,
  // seen through the default, differs.
  va_list arguments;
  va_start(arguments, keyFormat);
  std::string key = FormatKey(keyFormat, arguments);
  va_end(arguments);
  HolderSetString(holder, value, defaultValue, key);
}

void SnapshotConfigSetPath(SnapshotConfigHolder *holder, const char *value, const char *keyFormat,
                           ...) {
  va_list arguments;
  va_start(arguments, keyFormat);
  std::string key = FormatKey(keyFormat, arguments);
  va_end(arguments);
  HolderRequireDictionary(holder);
  char *current = HolderGetString(holder, nullptr, key);
  // Unlike HolderSetString, the entry is stored even if the text is the same; the comparison
  // decides only whether the holder counts as changed. No default is involved, so setting an
  // absent path to null does not mark it.
  if (TextDiffers(current, value)) {
    holder->changed = true;
  }
  free(current);
  HolderStore(holder, value, key);
}

bool SnapshotConfigGetStringList(SnapshotConfigHolder *holder, const char *countKey,
                                 const char *itemPrefix, std::vector<std::string> *list) {
  // The process configuration reports no entry count, so the full int32_t range is allowed there;
  // otherwise the floor or the entry count applies. The budget lives for this one list and is not
  // shared with other reads. False means that the count was out of range, and the list is then
  // empty.
  ReadBudget budget{holder->dict == nullptr ? INT32_MAX
                                            : std::max(kReadBudgetFloor, EntryCount(holder))};
  return ReadList(holder, countKey, itemPrefix, &budget, list);
}

void SnapshotConfigSetStringList(SnapshotConfigHolder *holder, const std::vector<std::string> &list,
                                 const char *countKey, const char *itemPrefix) {
  WriteList(holder, list, countKey, itemPrefix);
}

/*
 * Reading.
 */

SnapshotError SnapshotConfigInfoReadFromDictionaries(SnapshotConfigHolder *config,
                                                     SnapshotConfigHolder *database, int lockMode,
                                                     SnapshotConfigInfo *info) {
  // Wraps the work so that its many error returns are logged in one place. The record must come
  // with its root and currentState nodes, as NewInfo makes them, and after a failure it still
  // belongs to the caller, partly filled.
  SnapshotError error = ReadFromDictionariesWork(config, database, lockMode, info);
  if (Failed(error)) {
    Log(SNAPSHOT_PREFIX "%s failed: %s (%d)\n", "SnapshotConfigInfoReadFromDictionaries",
        Snapshot_Err2String(error), static_cast<int>(error.kind));
  }
  return error;
}

SnapshotError SnapshotConfigInfoReadWork(const char *configPath, KeyLocatorCache *keyData,
                                         KeySafeUserRing *ring, int lockMode, bool mirror,
                                         bool createDatabase, SnapshotConfigInfo **infoOut) {
  *infoOut = nullptr;
  // While the cache is on, the shared record is returned whatever path, keys and lock mode are
  // passed, and even a null path is accepted. A mirror read needs a different database file, so it
  // is refused as locked.
  if (snapshotConfigInfo != nullptr) {
    if (mirror) {
      return Kind(SNAPSHOT_ERROR_LOCKED);
    }
    *infoOut = snapshotConfigInfo;
    return kSuccess;
  }
  if (configPath == nullptr) {
    return Kind(SNAPSHOT_ERROR_INVAL);
  }
  SnapshotConfigInfo *info = NewInfo();
  SnapshotError error = ReadWork(configPath, keyData, ring, lockMode, mirror, createDatabase, info);
  if (Failed(error)) {
    Log(SNAPSHOT_PREFIX "%s failed for file '%s': %s (%d)\n", "SnapshotConfigInfoReadEx",
        configPath, Snapshot_Err2String(error), static_cast<int>(error.kind));
    // *infoOut is still null at this point, so the caller has nothing to release after an error.
    SnapshotConfigInfoFree(info);
    return error;
  }
  *infoOut = info;
  return kSuccess;
}

// Fixes createDatabase to true: a caller that takes a lock gets the database file created if it is
// missing.
SnapshotError SnapshotConfigInfoReadEx(const char *configPath, KeyLocatorCache *keyData,
                                       KeySafeUserRing *ring, int lockMode, bool mirror,
                                       SnapshotConfigInfo **info) {
  return SnapshotConfigInfoReadWork(configPath, keyData, ring, lockMode, mirror, true, info);
}

SnapshotError SnapshotConfigInfoRead(const char *configPath, KeyLocatorCache *keyData,
                                     KeySafeUserRing *ring, int lockMode,
                                     SnapshotConfigInfo **info) {
  return SnapshotConfigInfoReadEx(configPath, keyData, ring, lockMode, false, info);
}

// The result, cached or fresh, is handed back through SnapshotConfigInfoRelease. A failed
// expansion therefore frees a fresh record but leaves the cached one alive, and in both cases the
// caller gets null.
SnapshotError SnapshotConfigInfoReadAndExpand(const char *configPath, KeyLocatorCache *keyData,
                                              KeySafeUserRing *ring, int lockMode,
                                              bool tolerateMissing, SnapshotConfigInfo **info) {
  SnapshotError error = SnapshotConfigInfoRead(configPath, keyData, ring, lockMode, info);
  if (Failed(error)) {
    return error;
  }
  error = SnapshotConfigInfoExpand(*info, tolerateMissing);
  if (Failed(error)) {
    SnapshotConfigInfoRelease(*info);
    *info = nullptr;
  }
  return error;
}

// The strict form: a disk file or extent that cannot be found makes the call fail.
SnapshotError SnapshotConfigInfoGet(const char *configPath, KeyLocatorCache *keyData,
                                    KeySafeUserRing *ring, int lockMode,
                                    SnapshotConfigInfo **info) {
  return SnapshotConfigInfoReadAndExpand(configPath, keyData, ring, lockMode, false, info);
}

SnapshotError SnapshotConfigInfoReadFromBuffers(const char *configText, const char *databaseText,
                                                SnapshotConfigInfo **infoOut) {
  *infoOut = nullptr;
  // The configuration text is required, while the database text may be null, which reads as a VM
  // without snapshots. The cache is neither consulted nor filled.
  if (configText == nullptr) {
    return Kind(SNAPSHOT_ERROR_INVAL);
  }
  SnapshotConfigInfo *info = NewInfo();
  SnapshotError error = kSuccess;
  if (!Dictionary_LoadFromBuffer(info->config.dict, configText, false)) {
    Log(SNAPSHOT_PREFIX "%s: Unable to load config dictionary from buffer.\n",
        "SnapshotConfigInfoReadFromBuffers");
    error = Kind(SNAPSHOT_ERROR_DICTIONARY);
  }
  if (!Failed(error)) {
    // No file is opened, so the paths that ReadWork derives from the configuration's location are
    // taken from entries in the text itself. They are empty if the entries are absent.
    info->vmDirectory = TakeString(HolderGetString(&info->config, nullptr, "vmPath"));
    info->configPath = TakeString(HolderGetString(&info->config, nullptr, "cfgFilename"));
    info->vmName = TakeString(HolderGetString(&info->config, nullptr, "vmName"));
    info->databasePath = TakeString(HolderGetString(&info->config, nullptr, "quenFilename"));
    error = CheckConfigVersion(info);
  }
  if (!Failed(error)) {
    // No user ring is passed, so userRing stays unset. It must still run before the database is
    // loaded, because it builds the ring that Dictionary_Unlock uses below.
    error = ImportKeys(info, nullptr);
  }
  if (!Failed(error) && databaseText != nullptr &&
      !(Dictionary_LoadFromBuffer(info->database.dict, databaseText, false) &&
        Dictionary_Unlock(info->database.dict, nullptr, info->dataKeyRing))) {
    Log(SNAPSHOT_PREFIX "%s: Unable to load dict from '%s'.\n", "SnapshotConfigInfoReadFromBuffers",
        info->databasePath.c_str());
    error = Kind(SNAPSHOT_ERROR_DICTIONARY);
  }
  if (!Failed(error)) {
    // With no lock, a cloneOf list found in the configuration is not copied into the database
    // dictionary.
    error = SnapshotConfigInfoReadFromDictionaries(&info->config, &info->database,
                                                   SNAPSHOT_LOCK_NONE, info);
  }
  if (Failed(error)) {
    SnapshotConfigInfoFree(info);
    return error;
  }
  *infoOut = info;
  return kSuccess;
}

/*
 * Expansion.
 */

void SnapshotConfigInfoExpandVM(SnapshotConfigInfo *info) {
  // The checkpoint file is searched for and forgotten if it is not there, so a non-empty
  // checkpointFile afterwards is a path that was found. The other paths are only joined to the VM
  // directory, without checking that the files exist.
  if (!info->checkpointFile.empty()) {
    char *fullPath = nullptr;
    if (SnapshotFindFileInSearchPath(info, info->checkpointFile.c_str(), &fullPath)) {
      info->checkpointFile = TakeString(fullPath);
    } else {
      Log(SNAPSHOT_PREFIX "%s: Unable to find '%s'.  Setting vmState to NULL.\n",
          "SnapshotConfigInfoExpandVM", info->checkpointFile.c_str());
      info->checkpointFile.clear();
    }
  }
  info->nvramPath = BesideVM(info, info->nvram);
  info->extendedConfigPath = BesideVM(info, info->extendedConfig);
  info->namespaceDatabasePath = BesideVM(info, info->namespaceDatabase);
  // Stays empty when there is no database, since adding the suffix to an empty path would name a
  // file "-journal".
  info->namespaceJournalPath =
      info->namespaceDatabasePath.empty() ? "" : info->namespaceDatabasePath + "-journal";
}

SnapshotError SnapshotConfigInfoExpandDisks(SnapshotConfigInfo *info, bool tolerateMissing,
                                            char **firstMissing) {
  // Makes repeated calls cheap, which matters for the shared record. Once an expansion has
  // succeeded, later calls return at once whatever tolerance they ask for, and they leave
  // firstMissing untouched.
  if (info->disksExpanded) {
    return kSuccess;
  }
  // The current state comes first, so a file missing there is the one reported through
  // firstMissing. It has to be added by hand because it is not part of the tree below root.
  std::vector<SnapshotNode *> nodes{info->currentState};
  SnapshotTreeIterate(info->root, CollectNode, &nodes);
  for (SnapshotNode *node : nodes) {
    SnapshotError error = ExpandNodeDisks(info, node, tolerateMissing, firstMissing);
    if (Failed(error)) {
      return error;
    }
  }
  // Set only after all the nodes have been handled, so a failed expansion is tried again on the
  // next call.
  info->disksExpanded = true;
  return kSuccess;
}

SnapshotError SnapshotConfigInfoExpand(SnapshotConfigInfo *info, bool tolerateMissing,
                                       char **firstMissing) {
  SnapshotConfigInfoExpandVM(info);
  return SnapshotConfigInfoExpandDisks(info, tolerateMissing, firstMissing);
}

/*
 * Cache and lifetime.
 */

SnapshotError SnapshotConfigCacheOn(const char *configPath, KeyLocatorCache *keyData,
                                    KeySafeUserRing *ring) {
  // Nested calls only raise the count and ignore their arguments, so the first call decides which
  // VM is cached and with which keys.
  if (snapshotConfigInfoRefCount++ > 0) {
    return kSuccess;
  }
  Log(SNAPSHOT_PREFIX "Turning on snapshot info cache. VM=%s.\n",
      configPath == nullptr ? "" : configPath);
  SnapshotConfigInfo *info = nullptr;
  SnapshotError error =
      SnapshotConfigInfoRead(configPath, keyData, ring, SNAPSHOT_LOCK_READWRITE, &info);
  if (Failed(error)) {
    snapshotConfigInfoRefCount--;
    return error;
  }
  snapshotConfigInfo = info;
  return kSuccess;
}

void SnapshotConfigCacheOff(void) {
  // An extra call is ignored, so the count cannot become negative and make a later
  // SnapshotConfigCacheOn load the record at the wrong step.
  if (snapshotConfigInfoRefCount <= 0) {
    return;
  }
  if (snapshotConfigInfoRefCount-- == 1) {
    Log(SNAPSHOT_PREFIX "Turning off snapshot info cache.\n");
    SnapshotConfigInfo *info = snapshotConfigInfo;
    // Cleared before the record is freed, so the global does not point to freed memory. Pointers
    // that readers still hold become invalid at this point.
    snapshotConfigInfo = nullptr;
    SnapshotConfigInfoFree(info);
  }
}

// The counterpart of the read functions. Callers need not know whether they were given the shared
// record or one of their own; null is accepted.
void SnapshotConfigInfoRelease(SnapshotConfigInfo *info) {
  if (info != nullptr && info != snapshotConfigInfo) {
    SnapshotConfigInfoFree(info);
  }
}

// Accepts partly filled records, as the error paths of the read functions need. Frees the files,
// dictionaries, rings, keys and nodes that the record owns, but not keyData, which was only
// borrowed. Changes that are still in the dictionaries are not written out here.
void SnapshotConfigInfoFree(SnapshotConfigInfo *info) {
  if (info == nullptr) {
    return;
  }
  if (FileIO_IsValid(&info->configFile)) {
    FileIO_Close(&info->configFile);
  }
  if (FileIO_IsValid(&info->databaseFile)) {
    FileIO_Close(&info->databaseFile);
  }
  Dictionary_Free(info->config.dict);
  Dictionary_Free(info->database.dict);
  KeySafeUserRing_Destroy(info->userRing);
  KeySafeUserRing_Destroy(info->dataKeyRing);
  KeySafeUserRing_Destroy(info->allDataKeysRing);
  KeySafeUserRing_Destroy(info->ancestorRing);
  for (CryptoKey *key : info->dataKeys) {
    CryptoKey_Release(key);
  }
  // Two calls, because currentState is not linked into the tree. currentSnapshot needs none, as it
  // points to a node below root.
  SnapshotNodeFree(info->root);
  SnapshotNodeFree(info->currentState);
  delete info;
}

// Works out the path from the name alone: it needs no record, opens no file and leaves the cache
// aside. The caller frees *path, which stays null on an error.
SnapshotError SnapshotConfigGetQuenPath(const char *configPath, char **path) {
  *path = nullptr;
  char *fullPath = configPath == nullptr ? nullptr : File_FullPath(configPath);
  if (fullPath == nullptr) {
    Log(SNAPSHOT_PREFIX "Unable to get full path name for '%s'.\n",
        configPath == nullptr ? "" : configPath);
    return {SNAPSHOT_ERROR_FILEIO, FILEIO_ERROR};
  }
  char *directory = nullptr;
  char *base = nullptr;
  File_GetPathName(fullPath, &directory, &base);
  free(fullPath);
  SnapshotStripConfigExtension(base);
  *path = Str_SafeAsprintf(nullptr, "%s/%s.%s", directory, base, "quen");
  free(directory);
  free(base);
  return kSuccess;
}

void SnapshotConfigAddRef(SnapshotConfigInfo *info, const char *path) {
  // The first use of a path creates its count at 0 and raises it to 1. The key is the text as
  // given, so two spellings of one file are counted separately.
  info->pathRefs[path]++;
}

/*
 * The tree.
 */

void SnapshotTreeIterate(SnapshotNode *root, bool (*callback)(SnapshotNode *node, void *data),
                         void *data) {
  // Visits a node before its children, and siblings in list order: a root with children A and B,
  // where A has child C, gives root, A, C, B. It needs no stack, because the way back goes through
  // the parent pointers, which must therefore be right. The links are read after the callback
  // returns, so a callback must not delete or unlink the node it is given.
  SnapshotNode *node = root;
  while (node != nullptr) {
    if (!callback(node, data)) {
      return;
    }
    if (node->firstChild != nullptr) {
      node = node->firstChild;
      continue;
    }
    // Climbs until a node has a further sibling. The test against root comes first, so a walk that
    // starts at an inner node stays within its subtree and does not continue with that node's own
    // siblings.
    while (node != root && node->nextSibling == nullptr) {
      node = node->parent;
    }
    if (node == root) {
      return;
    }
    node = node->nextSibling;
  }
}

namespace {

// Carries the uid to look for into the callback and the result back out.
struct FindState {
  int32_t uid;
  SnapshotNode *found;
};

// Returning false ends the walk at the first match.
bool FindVisit(SnapshotNode *node, void *data) {
  auto *state = static_cast<FindState *>(data);
  if (node->uid == state->uid) {
    state->found = node;
    return false;
  }
  return true;
}

}  // namespace

// Searches the given node and everything below it, and returns null if nothing matches or node is
// null. This takes time proportional to the subtree; TreeBuilder keeps a map instead because it
// looks up a parent for each record.
SnapshotNode *SnapshotTreeFindUID(SnapshotNode *node, int32_t uid) {
  FindState state{uid, nullptr};
  SnapshotTreeIterate(node, FindVisit, &state);
  return state.found;
}

// Appends at the end of the child list, walking all the siblings to get there. The child must be
// out of its former list first: its sibling link is cleared here, which would cut off whatever
// followed it there. Its own children move along with it.
void SnapshotNodeAddChild(SnapshotNode *parent, SnapshotNode *child) {
  child->parent = parent;
  child->nextSibling = nullptr;
  // Points at the link to change, not at a node, so an empty list and a non-empty one are handled
  // by the same assignment.
  SnapshotNode **link = &parent->firstChild;
  while (*link != nullptr) {
    link = &(*link)->nextSibling;
  }
  *link = child;
}

// Detaches the node together with its subtree and frees nothing; ownership passes to the caller. A
// node without a parent only has its links cleared. The children of the node are not moved up to
// its parent.
void SnapshotNodeRemove(SnapshotNode *node) {
  SnapshotNode *parent = node->parent;
  if (parent != nullptr) {
    for (SnapshotNode **link = &parent->firstChild; *link != nullptr;
         link = &(*link)->nextSibling) {
      if (*link == node) {
        *link = node->nextSibling;
        break;
      }
    }
  }
  node->parent = nullptr;
  node->nextSibling = nullptr;
}

// Frees the whole subtree but does not touch the parent's links, so a node inside a larger tree
// has to go through SnapshotNodeRemove first.
void SnapshotNodeFree(SnapshotNode *node) {
  if (node == nullptr) {
    return;
  }
  // The nodes are gathered first and deleted afterwards, because the walk still reads the links of
  // nodes it has already visited.
  std::vector<SnapshotNode *> nodes;
  SnapshotTreeIterate(node, CollectNode, &nodes);
  for (SnapshotNode *each : nodes) {
    delete each;
  }
}
