/*
 * Writing a VM's record back: regenerating the configuration values and the snapshot database
 * from the record, writing the changed files, their texts for callers that keep them in memory,
 * copying settings between VMs and giving an encrypted VM new data keys.
 */
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "crypto.h"
#include "cryptoDict.h"
#include "cryptoKey.h"
#include "dictionary.h"
#include "file.h"
#include "keySafe.h"
#include "log.h"
#include "msgList.h"
#include "snapshotInt.h"
#include "util.h"

namespace {

constexpr SnapshotError kSuccess = {SNAPSHOT_ERROR_SUCCESS, 0};

SnapshotError Kind(uint32_t kind) {
  return {kind, 0};
}

// Empty text becomes NULL, the value many setter calls below also pass as their default, so an
// empty field is handed over like an unset one. The pointer belongs to the argument: a temporary
// such as the result of WrittenName lives to the end of the full expression, so use the result
// inside that one call and do not store it.
const char *OrNull(const std::string &text) {
  return text.empty() ? nullptr : text.c_str();
}

/* A full name is written as its base name when the search path leads that base name back to the
 * same file; a name never expanded is written as it was read. */
std::string WrittenName(const SnapshotConfigInfo *info, const std::string &name) {
  if (name.empty() || name[0] != '/') {
    return name;
  }
  // For /vms/a/disk.x, a search for disk.x that finds that very file gives disk.x. If the search
  // finds nothing, or meets a different file of the same base name first, the full name is kept,
  // because the short one would lead a later reader to the wrong file.
  std::string base = SnapshotBaseOf(name);
  // Starts as NULL so that the free below does no harm when the search fails without setting it.
  char *found = nullptr;
  bool same = SnapshotFindFileInSearchPath(info, base.c_str(), &found) &&
              File_IsSameFile(found, name.c_str());
  free(found);
  return same ? base : name;
}

// Callback for Dictionary_Iterate; data is the map that Entries fills. Names are lowercased, so
// two copies that differ just in the letter case of their names compare equal, and of two names in
// one dictionary that differ only in case the last one visited wins. A NULL value is stored as an
// empty string, since std::string cannot be assigned from NULL.
void CollectEntry(const char *name, const char *value, int /*index*/, void *data) {
  std::string key = name;
  for (char &c : key) {
    // The inner cast is needed: tolower is defined for unsigned char values and EOF, and a plain
    // char above 127 can be negative.
    c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  }
  (*static_cast<std::map<std::string, std::string> *>(data))[key] = value == nullptr ? "" : value;
}

// The copy is a sorted map, so comparing two copies tells whether names and values match without
// regard to the order of entries. SnapshotConfigInfoWriteToDict relies on this to detect a real
// change.
std::map<std::string, std::string> Entries(Dictionary *dict) {
  std::map<std::string, std::string> entries;
  Dictionary_Iterate(dict, CollectEntry, &entries, false);
  return entries;
}

// The key is passed without a trailing dot: a snapshot passes a numbered one such as
// snapshot0.tovan1, a screenshot the plain screenshot0.tovan. The file name is shortened like a
// disk's, while the session name is written as it stands.
void WriteTovan(SnapshotConfigHolder *database, const std::string &key,
                const SnapshotConfigInfo *info, const SnapshotTovanRecord &record) {
  SnapshotConfigSetString(database, OrNull(WrittenName(info, record.fileName)), nullptr,
                          "%s.fileName", key.c_str());
  SnapshotConfigSetString(database, OrNull(record.sessionName), nullptr, "%s.sessionName",
                          key.c_str());
  SnapshotConfigSetInt64(database, record.elapsedTime, 0, "%s.elapsedTime", key.c_str());
  SnapshotConfigSetInt64(database, record.brCnt, 0, "%s.brCnt", key.c_str());
  SnapshotConfigSetInt64(database, record.eip, 0, "%s.eip", key.c_str());
  SnapshotConfigSetInt64(database, record.ecx, 0, "%s.ecx", key.c_str());
}

// The number is the node's position in the walk of WriteTree, not its identity, and may differ
// from one write to the next. Nodes refer to each other by uid, so the parent link holds however
// the entries are numbered.
void WriteSnapshot(SnapshotConfigHolder *database, const SnapshotConfigInfo *info,
                   const SnapshotNode *node, int32_t number) {
  std::string prefix = "snapshot" + std::to_string(number);
  const char *key = prefix.c_str();
  int32_t parentUid = node->parent == nullptr ? 0 : node->parent->uid;
  SnapshotConfigSetInt32(database, node->uid, 0, "%s.uid", key);
  SnapshotConfigSetInt32(database, parentUid, 0, "%s.parent", key);
  SnapshotConfigSetString(database, OrNull(node->fileName), nullptr, "%s.filename", key);
  SnapshotConfigSetString(database, OrNull(node->displayName), nullptr, "%s.displayName", key);
  SnapshotConfigSetString(database, OrNull(node->description), nullptr, "%s.description", key);
  SnapshotConfigSetString(database, OrNull(node->backupManifest), nullptr, "%s.backupManifest",
                          key);
  SnapshotConfigSetInt32(database, node->type, 0, "%s.type", key);
  SnapshotConfigSetInt32(database, node->clientFlags, 0, "%s.clientFlags", key);
  // The cast keeps the bit pattern, so a half of 2^31 or more is written as a negative number:
  // 3000000000 becomes -1294967296. A reader has to cast it back before joining the two halves.
  SnapshotConfigSetInt32(database, static_cast<int32_t>(node->createTimeHigh), 0,
                         "%s.createTimeHigh", key);
  SnapshotConfigSetInt32(database, static_cast<int32_t>(node->createTimeLow), 0, "%s.createTimeLow",
                         key);
  SnapshotConfigSetStringList(database, node->clones, (prefix + ".numClones").c_str(),
                              (prefix + ".clone").c_str());
  // The list setter takes strings, so the tier uids are turned into text first. It is given one
  // name for the count and one as the stem of the elements, as with the clones above.
  std::vector<std::string> tiers;
  for (int32_t tier : node->tierUids) {
    tiers.push_back(std::to_string(tier));
  }
  SnapshotConfigSetStringList(database, tiers, (prefix + ".numTiers").c_str(),
                              (prefix + ".tiers").c_str());
  SnapshotConfigSetInt32(database, static_cast<int32_t>(node->disks.size()), 0, "%s.numDisks", key);
  // Disks are numbered from 0 without gaps, matching the numDisks count just written: two disks
  // give snapshot0.disk0 and snapshot0.disk1 for the first snapshot.
  for (size_t index = 0; index < node->disks.size(); index++) {
    const SnapshotDiskInfo &disk = node->disks[index];
    std::string diskKey = prefix + ".disk" + std::to_string(index);
    SnapshotConfigSetString(database, OrNull(WrittenName(info, disk.fileName)), nullptr,
                            "%s.fileName", diskKey.c_str());
    SnapshotConfigSetString(database, OrNull(disk.deviceName), nullptr, "%s.node", diskKey.c_str());
    SnapshotConfigSetInt32(database, disk.mode, SNAPSHOT_DISK_PERSISTENT, "%s.mode",
                           diskKey.c_str());
  }
  SnapshotConfigSetInt32(database, static_cast<int32_t>(node->tovans.size()), 0, "%s.numTovans",
                         key);
  for (size_t index = 0; index < node->tovans.size(); index++) {
    WriteTovan(database, prefix + ".tovan" + std::to_string(index), info, node->tovans[index]);
  }
}

// Screenshots have their own key family and numbering. The parent uid goes under "snapshot" here,
// where WriteSnapshot uses "parent", and 0 stands for having no parent.
void WriteScreenshot(SnapshotConfigHolder *database, const SnapshotConfigInfo *info,
                     const SnapshotNode *node, int32_t number) {
  std::string prefix = "screenshot" + std::to_string(number);
  const char *key = prefix.c_str();
  int32_t owner = node->parent == nullptr ? 0 : node->parent->uid;
  SnapshotConfigSetInt32(database, node->uid, 0, "%s.uid", key);
  SnapshotConfigSetInt32(database, owner, 0, "%s.snapshot", key);
  SnapshotConfigSetInt32(database, static_cast<int32_t>(node->createTimeHigh), 0,
                         "%s.createTimeHigh", key);
  SnapshotConfigSetInt32(database, static_cast<int32_t>(node->createTimeLow), 0, "%s.createTimeLow",
                         key);
  SnapshotConfigSetInt32(database, node->clientFlags, 0, "%s.clientFlags", key);
  SnapshotConfigSetString(database, OrNull(node->fileName), nullptr, "%s.filename", key);
  SnapshotConfigSetString(database, OrNull(node->displayName), nullptr, "%s.displayName", key);
  SnapshotConfigSetString(database, OrNull(node->description), nullptr, "%s.description", key);
  SnapshotConfigSetInt32(database, static_cast<int32_t>(node->tovans.size()), 0, "%s.numTovans",
                         key);
  // The record is written under a key without an index, and just the first one is taken. The check
  // also keeps front() from being called on an empty vector, which is undefined.
  if (!node->tovans.empty()) {
    WriteTovan(database, prefix + ".tovan", info, node->tovans.front());
  }
}

/* A node, then the subtrees of its later siblings, then its own children: parents are numbered
 * before their children. The walk keeps its own stack. */
void WriteTree(SnapshotConfigHolder *database, const SnapshotConfigInfo *info) {
  // Two counters, because snapshots and screenshots share one tree but are numbered apart, each
  // from 0. For top-level snapshots A and C, where A has a child B, the walk visits A, C, B and
  // numbers them 0, 1, 2.
  int32_t snapshots = 0;
  int32_t screenshots = 0;
  std::vector<const SnapshotNode *> pending;
  if (info->root->firstChild != nullptr) {
    pending.push_back(info->root->firstChild);
  }
  while (!pending.empty()) {
    const SnapshotNode *node = pending.back();
    pending.pop_back();
    if (node->type == SNAPSHOT_TYPE_SCREENSHOT) {
      WriteScreenshot(database, info, node, screenshots++);
    } else {
      WriteSnapshot(database, info, node, snapshots++);
    }
    // The child is pushed before the sibling, so the sibling is popped first. Swapping the two
    // pushes would still put parents before children but would renumber the entries, and
    // SnapshotConfigInfoWriteToDict would then see a changed database.
    if (node->firstChild != nullptr) {
      pending.push_back(node->firstChild);
    }
    if (node->nextSibling != nullptr) {
      pending.push_back(node->nextSibling);
    }
  }
  // The totals are known only once the walk has ended, so they are written last.
  SnapshotConfigSetInt32(database, snapshots, 0, "snapshot.numSnapshots");
  SnapshotConfigSetInt32(database, screenshots, 0, "screenshot.numScreenshots");
}

void WriteRollingTiers(SnapshotConfigHolder *config, SnapshotConfigInfo *info) {
  // A tier with uid 0 is dropped, and the rest are numbered without gaps. With uids 5, 0 and 7,
  // the tiers written are rollingTier0 and rollingTier1, and the count is 2.
  std::vector<SnapshotRollingTier> kept;
  for (const SnapshotRollingTier &tier : info->rollingTiers) {
    if (tier.uid != 0) {
      kept.push_back(tier);
    }
  }
  // The map points into kept, so kept must not grow or be reordered from here on. If two tiers
  // share a uid, emplace keeps the first.
  std::unordered_map<int32_t, const SnapshotRollingTier *> byUid;
  for (const SnapshotRollingTier &tier : kept) {
    byUid.emplace(tier.uid, &tier);
  }
  for (size_t index = 0; index < kept.size(); index++) {
    SnapshotRollingTier &tier = kept[index];
    // A baseTier of 0 means that the tier has no base. A uid that matches no kept tier, or a tier
    // naming itself as base, leaves the interval as it is.
    auto base = tier.baseTier == 0 ? byUid.end() : byUid.find(tier.baseTier);
    if (base != byUid.end() && base->second != &tier) {
      // A tier's interval is its base's interval times baseTierInterval: a base of 3600 and a
      // factor of 24 give 86400, whatever was stored before. The product is formed in unsigned
      // arithmetic because signed overflow is undefined; an oversized product wraps instead. Since
      // the map points at the tiers themselves, a base corrected earlier in this loop passes its
      // new interval on.
      int32_t interval = static_cast<int32_t>(static_cast<uint32_t>(base->second->interval) *
                                              static_cast<uint32_t>(tier.baseTierInterval));
      if (interval != tier.interval) {
        Log(SNAPSHOT_PREFIX
            "Changing tier %d's interval from %d to %d to match "
            "baseTierInterval.\n",
            tier.uid, tier.interval, interval);
        tier.interval = interval;
      }
    }
    std::string prefix = "rollingTier" + std::to_string(index);
    const char *key = prefix.c_str();
    SnapshotConfigSetInt32(config, tier.uid, 0, "%s.uid", key);
    SnapshotConfigSetInt32(config, tier.interval, 0, "%s.interval", key);
    SnapshotConfigSetInt32(config, tier.timeSincelast, 0, "%s.timeSincelast", key);
    SnapshotConfigSetInt32(config, tier.maximum, 0, "%s.maximum", key);
    SnapshotConfigSetInt32(config, tier.baseTier, 0, "%s.baseTier", key);
    SnapshotConfigSetInt32(config, tier.baseTierInterval, 0, "%s.baseTierInterval", key);
    SnapshotConfigSetInt32(config, tier.baseTierSnapshotCount, 0, "%s.baseTierSnapshotCount", key);
    SnapshotConfigSetInt32(config, tier.clientFlags, 0, "%s.clientFlags", key);
    SnapshotConfigSetBool(config, tier.recording, false, "%s.recording", key);
    SnapshotConfigSetBool(config, tier.replaying, false, "%s.replaying", key);
    SnapshotConfigSetBool(config, tier.live, false, "%s.live", key);
    SnapshotConfigSetString(config, tier.displayName.c_str(), "", "%s.displayName", key);
    SnapshotConfigSetString(config, tier.description.c_str(), "", "%s.description", key);
  }
  // The record takes the filtered and corrected list, so that it agrees with what was just written
  // to the configuration.
  info->rollingTiers = kept;
  SnapshotConfigSetInt32(config, static_cast<int32_t>(kept.size()), 0, "snapshot.numRollingTiers");
}

// The first data key is the one stored; the ancestor ring holds the keys that
// SnapshotConfigGenNewDataKeys replaced. When the record has no key or no ring, the entry is set
// to NULL. An export failure is logged and does not stop the write.
void WriteKeys(SnapshotConfigHolder *config, SnapshotConfigInfo *info) {
  if (info->dataKeys.empty()) {
    SnapshotConfigSetString(config, nullptr, nullptr, "dataFileKey");
  } else {
    char *text = nullptr;
    size_t length = 0;
    if (CryptoKey_Export(info->dataKeys.front(), nullptr, &text, &length) == CRYPTO_ERROR_SUCCESS) {
      SnapshotConfigSetString(config, text, nullptr, "dataFileKey");
      // The text holds key material, so it is wiped before its memory goes back to the heap, where
      // a plain free would leave it readable.
      Crypto_WipeAndFree(text, length);
    } else {
      Log(SNAPSHOT_PREFIX "Snapshot config write of data key failed.\n");
    }
  }
  if (info->ancestorRing == nullptr) {
    SnapshotConfigSetString(config, nullptr, nullptr, "ancestorDataFileKeys");
  } else {
    char *text = nullptr;
    size_t length = 0;
    KeySafeError error = KeySafeUserRing_Export(info->ancestorRing, false, &text, &length);
    if (error == KEYSAFE_ERROR_SUCCESS) {
      SnapshotConfigSetString(config, text, nullptr, "ancestorDataFileKeys");
      Crypto_WipeAndFree(text, length);
    } else {
      Log(SNAPSHOT_PREFIX "Snapshot config write of parent data key ring failed: %s.\n",
          KeySafeError_ToString(error));
    }
  }
}

void WriteConfigValues(SnapshotConfigHolder *config, SnapshotConfigInfo *info) {
  // An older version is raised to 8 in both the configuration and the record; a version of 8 or
  // later is not touched. Updating the record keeps the next write from raising it again.
  if (Util_CompareDottedVersions(info->configVersion.c_str(), "8") < 0) {
    SnapshotConfigSetString(config, "8", "1", "config.version");
    info->configVersion = "8";
  }
  SnapshotConfigSetBool(config, info->roamingVM, false, "roamingVM.enabled");
  SnapshotConfigSetBool(config, info->persistReadCaches, false, "stream.persistReadCaches");
  SnapshotConfigSetString(config, OrNull(info->replayFile), nullptr, "replay.filename");
  SnapshotConfigSetBool(config, info->redoNotWithParent, true, "snapshot.redoNotWithParent");
  SnapshotConfigSetString(config, OrNull(info->configuredSearchPath), ".", "fileSearchPath");
  // Whatever directory the record holds for the checkpoint file, the configuration gets the base
  // name alone. Unlike WrittenName, this does not check that the search path leads back to the
  // same file.
  std::string checkpoint = SnapshotBaseOf(info->checkpointFile);
  SnapshotConfigSetString(config, OrNull(checkpoint), nullptr, "checkpoint.vmState");
  SnapshotConfigSetBool(config, info->vmStateReadOnly, false, "checkpoint.vmState.readOnly");
  SnapshotConfigSetString(config, OrNull(info->nvram), "nvram", "nvram");
  SnapshotConfigSetString(config, OrNull(info->extendedConfig), nullptr, "extendedConfigFile");
  SnapshotConfigSetString(config, OrNull(info->namespaceDatabase), nullptr, "namespaceMgr.dbFile");
  SnapshotConfigSetInt64(config, info->minFreeSpace, 0, "snapshot.minFreeSpace");
  SnapshotConfigSetInt32(config, info->maxSnapshots, -1, "snapshot.maxSnapshots");
  SnapshotConfigSetBool(config, info->applianceView, false, "applianceView.enabled");
  SnapshotConfigSetString(config, info->applianceLogo.c_str(), "", "applianceView.coverPage.logo");
  SnapshotConfigSetString(config, info->applianceName.c_str(), "", "applianceView.coverPage.name");
  SnapshotConfigSetString(config, info->applianceAuthor.c_str(), "",
                          "applianceView.coverPage.author");
  SnapshotConfigSetString(config, info->applianceVersion.c_str(), "",
                          "applianceView.coverPage.version");
  SnapshotConfigSetString(config, info->applianceText.c_str(), "", "applianceView.coverPage.text");
  SnapshotConfigSetBool(config, info->templateVM, false, "templateVM");
  SnapshotConfigSetPath(config, OrNull(info->displayName), "displayName");
  SnapshotConfigSetString(config, OrNull(info->logFile), "ostrel.log", "log.fileName");
  SnapshotConfigSetString(config, OrNull(info->hostLog), nullptr, "migrate.hostlog");
  SnapshotConfigSetString(config, OrNull(info->swapName), nullptr, "sched.swap.derivedName");
  SnapshotConfigSetString(config, OrNull(info->uuidLocation), nullptr, "uuid.location");
  SnapshotConfigSetString(config, OrNull(info->ftUuid), nullptr, "uuid.ft");
  SnapshotConfigSetString(config, OrNull(info->workingDir), nullptr, "workingDir");
  // These are the disks the VM runs on now, keyed by device name in the configuration. The disks
  // of snapshots go to the database through WriteSnapshot, keyed by number.
  for (const SnapshotDiskInfo &disk : info->currentState->disks) {
    SnapshotConfigSetString(config, OrNull(WrittenName(info, disk.fileName)), nullptr,
                            "%s.fileName", disk.deviceName.c_str());
  }
  // The clone list belongs to the database, where WriteDatabaseValues always writes it. The
  // configuration's copy is refreshed only if the configuration already has one, so that the two
  // do not disagree. The NULL check comes first because the lookup needs a dictionary.
  if (config->dict != nullptr && Dictionary_IsDefined(config->dict, "numCloneOf")) {
    SnapshotConfigSetStringList(config, info->cloneOf, "numCloneOf", "cloneOf");
  }
  WriteRollingTiers(config, info);
  WriteKeys(config, info);
}

// Expects a database that the caller has just cleared: it sets the entries that exist now and
// removes none, so numbered keys left from a longer list would otherwise survive. The record must
// have a root node, since WriteTree reads it without a check.
void WriteDatabaseValues(SnapshotConfigHolder *database, SnapshotConfigInfo *info) {
  SnapshotConfigSetString(database, OrNull(info->databaseVersion), "1", "snapshot.version");
  SnapshotConfigSetInt32(database, info->lastUID, 0, "snapshot.lastUID");
  SnapshotConfigSetInt32(database,
                         info->currentSnapshot == nullptr ? 0 : info->currentSnapshot->uid, 0,
                         "snapshot.current");
  SnapshotConfigSetInt32(database, info->helperUID, 0, "snapshot.helperUID");
  SnapshotConfigSetInt32(database, info->uncommittedUID, 0, "snapshot.uncommittedUID");
  SnapshotConfigSetBool(database, info->needConsolidate, false, "snapshot.needConsolidate");
  SnapshotConfigSetInt32(database, static_cast<int32_t>(info->mruUids.size()), 4,
                         "snapshot.mru.maxNum");
  for (size_t index = 0; index < info->mruUids.size(); index++) {
    SnapshotConfigSetInt32(database, info->mruUids[index], 0, "snapshot.mru%zu.uid", index);
  }
  SnapshotConfigSetStringList(database, info->cloneOf, "numCloneOf", "cloneOf");
  SnapshotConfigSetStringList(database, info->sentinels, "numSentinels", "sentinel");
  WriteTree(database, info);
}

/* The mirror is replaced whole, through a temporary file renamed over it: a failed write leaves
 * the mirror as it was (or none), never a part of one. A commit makes the mirror the snapshot
 * database, so a mirror that cannot be written fails the write. */
SnapshotError WriteDatabaseMirror(SnapshotConfigInfo *info) {
  const std::string &path = info->databasePath;
  // The test looks at the last three characters, not at a dot: a path ending in usd is its own
  // mirror, and any other path gets .usd appended, so vm.abc becomes vm.abc.usd.
  std::string mirror =
      path.size() >= 3 && path.compare(path.size() - 3, 3, "usd") == 0 ? path : path + ".usd";
  struct stat existing;
  // Taken before the file is created, because afterwards it could not be told whether this call
  // made it. lstat looks at the name itself, so a symbolic link counts as existing even if its
  // target is gone.
  bool existed = lstat(mirror.c_str(), &existing) == 0;
  FileIODescriptor file;
  FileIO_Init(&file);
  FileIOResult result = SnapshotCreateFile(&file, FILEIO_OPEN_CREATE, FILEIO_OPEN_ACCESS_RW,
                                           mirror.c_str(), info->shareClass, nullptr);
  if (result != FILEIO_SUCCESS) {
    Log(SNAPSHOT_PREFIX "error opening mirror database: %s.\n", FileIO_ErrorText(result));
    return SnapshotErrorFromFileIO(result);
  }
  struct stat created;
  // The identity is recorded only for a file that this call created. A mirror that was there
  // before leaves this false and so is not removed on failure.
  bool createdKnown = !existed && fstat(file.fd, &created) == 0;
  MsgList *messages = nullptr;
  bool written = Dictionary_WriteToOpenFile(info->database.dict, &file, &messages);
  if (!written) {
    Log(SNAPSHOT_PREFIX "Failed to write mirror database '%s'.\n", mirror.c_str());
    MsgList_Log(messages);
  }
  MsgList_Free(messages);
  if (FileIO_Close(&file)) {
    /* The content is on disk already: the rename came after its sync. */
    Log(SNAPSHOT_PREFIX "failed to properly close mirror database '%s'.\n", mirror.c_str());
  }
  if (!written) {
    /* No empty mirror is left in place of none. */
    struct stat now;
    // The name is removed only if it still leads to the file created above, by device and inode,
    // and that file is empty. If something else has taken the name meanwhile, or content has
    // arrived, it stays.
    if (createdKnown && lstat(mirror.c_str(), &now) == 0 && now.st_dev == created.st_dev &&
        now.st_ino == created.st_ino && now.st_size == 0) {
      unlink(mirror.c_str());
    }
    return Kind(SNAPSHOT_ERROR_DICTIONARY);
  }
  return kSuccess;
}

}  // namespace

// Changes the dictionaries only; SnapshotConfigWrite puts them on disk. The configuration is
// updated in place, so entries this code does not know survive. The database is cleared and
// rebuilt, so entries of removed snapshots vanish: going from three snapshots to two leaves no
// snapshot2 keys behind.
void SnapshotConfigInfoWriteToDict(SnapshotConfigInfo *info, SnapshotConfigHolder *config,
                                   SnapshotConfigHolder *database) {
  WriteConfigValues(config, info);
  /* The database is regenerated from the record; it counts as changed only when what it holds
   * differs from before. */
  std::map<std::string, std::string> before = Entries(database->dict);
  // The flag is saved here and the entries copied above because clearing and refilling the
  // database destroys both.
  bool changedBefore = database->changed;
  Dictionary_ClearEntries(database->dict);
  WriteDatabaseValues(database, info);
  // Overrides whatever the setters did to the flag during the rebuild. A change that was already
  // waiting to be written stays marked even if the rebuild produced the same entries.
  database->changed = changedBefore || Entries(database->dict) != before;
}

// Writes what is marked as changed, the configuration first. Each mark is cleared only after its
// own write succeeds, so if the database fails after the configuration was written, a second call
// writes just the database. With neither marked, nothing is touched and the call succeeds.
SnapshotError SnapshotConfigWrite(SnapshotConfigInfo *info, bool mirror) {
  if (info->config.changed) {
    MsgList *messages = nullptr;
    bool written = info->config.dict != nullptr &&
                   Dictionary_WriteToOpenFile(info->config.dict, &info->configFile, &messages);
    MsgList_Log(messages);
    MsgList_Free(messages);
    if (!written) {
      Log(SNAPSHOT_PREFIX "Dictionary failed to write config file '%s'.\n",
          info->configPath.c_str());
      return Kind(SNAPSHOT_ERROR_DICTIONARY);
    }
    info->config.changed = false;
  }
  if (info->database.changed) {
    // The database is put under the record's current data key ring before it is written by either
    // route. Without this step, a database written after SnapshotConfigGenNewDataKeys would still
    // be under the earlier keys.
    if (!Dictionary_Rekey(info->database.dict, info->dataKeyRing)) {
      Log(SNAPSHOT_PREFIX "Failed to write quen file '%s'.\n", info->databasePath.c_str());
      return Kind(SNAPSHOT_ERROR_DICTIONARY);
    }
    // With mirror set, the new content goes to the mirror path and the open database file is not
    // written. The change mark is cleared all the same.
    if (mirror) {
      SnapshotError error = WriteDatabaseMirror(info);
      if (SnapshotFailed(error)) {
        return error;
      }
    } else {
      MsgList *messages = nullptr;
      // A database file that is not open counts as a failed write, not as nothing to do.
      bool written =
          FileIO_IsValid(&info->databaseFile) &&
          Dictionary_WriteToOpenFile(info->database.dict, &info->databaseFile, &messages);
      MsgList_Log(messages);
      MsgList_Free(messages);
      if (!written) {
        Log(SNAPSHOT_PREFIX "Failed to write quen file '%s'.\n", info->databasePath.c_str());
        return Kind(SNAPSHOT_ERROR_DICTIONARY);
      }
    }
    info->database.changed = false;
  }
  return kSuccess;
}

// Regenerates both dictionaries from the record, then writes them. The order matters: the
// regeneration sets the marks that SnapshotConfigWrite goes by.
SnapshotError SnapshotConfigInfoWriteEx(SnapshotConfigInfo *info, bool mirror) {
  SnapshotConfigInfoWriteToDict(info, &info->config, &info->database);
  return SnapshotConfigWrite(info, mirror);
}

SnapshotError SnapshotConfigInfoWrite(SnapshotConfigInfo *info) {
  return SnapshotConfigInfoWriteEx(info, false);
}

// The same regeneration as for a file write, but the result is returned as text and no file is
// written. The outputs are cleared first, so the early return for a missing dictionary leaves them
// NULL and 0. On success the caller owns both texts.
SnapshotError SnapshotConfigInfoToBuffers(SnapshotConfigInfo *info, char **configText,
                                          size_t *configLength, char **databaseText,
                                          size_t *databaseLength) {
  *configText = nullptr;
  *databaseText = nullptr;
  *configLength = 0;
  *databaseLength = 0;
  if (info->config.dict == nullptr) {
    return Kind(SNAPSHOT_ERROR_DICTIONARY);
  }
  SnapshotConfigInfoWriteToDict(info, &info->config, &info->database);
  // These four entries are set here and not in WriteConfigValues, so an ordinary file write does
  // not add them.
  SnapshotConfigSetString(&info->config, OrNull(info->vmDirectory), nullptr, "vmPath");
  SnapshotConfigSetString(&info->config, OrNull(info->databasePath), nullptr, "quenFilename");
  SnapshotConfigSetString(&info->config, OrNull(info->configPath), nullptr, "cfgFilename");
  SnapshotConfigSetString(&info->config, OrNull(info->vmName), nullptr, "vmName");
  // The steps run left to right and stop at the first failure. If the database text fails, the
  // configuration text has already been produced, which is why it is freed below; if an earlier
  // step fails, the pointer is still NULL or freed in the same way.
  if (!Dictionary_Rekey(info->database.dict, info->dataKeyRing) ||
      !Dictionary_WriteToBuffer(info->config.dict, true, configText, configLength) ||
      !Dictionary_WriteToBuffer(info->database.dict, true, databaseText, databaseLength)) {
    free(*configText);
    *configText = nullptr;
    *configLength = 0;
    return Kind(SNAPSHOT_ERROR_DICTIONARY);
  }
  return kSuccess;
}

// Copies a fixed set of entries, resets a few others and writes the target's files. The target's
// dictionaries are not regenerated from its record, so its database is written only if it was
// already marked as changed.
SnapshotError SnapshotConfigCopySettings(SnapshotConfigInfo *source, SnapshotConfigInfo *target) {
  SnapshotConfigHolder *from = &source->config;
  SnapshotConfigHolder *to = &target->config;
  for (const char *key :
       {"snapshot.action", "priority.grabbed", "priority.ungrabbed", "brenmarFile", "uuid.bios",
        "uuid.location", "uuid.action", "policy.vm.mvmtid"}) {
    // An entry the source lacks reads as NULL and is set as NULL, so the target does not keep a
    // value of its own for it. The returned string is ours to free.
    char *value = SnapshotConfigGetString(from, nullptr, "%s", key);
    SnapshotConfigSetString(to, value, nullptr, "%s", key);
    free(value);
  }
  char *managed = SnapshotConfigGetString(from, "UNKNOWN", "policy.vm.managedVM");
  SnapshotConfigSetString(to, managed, "UNKNOWN", "policy.vm.managedVM");
  free(managed);
  // The default is the same for reading and for writing, here and in the calls below. An entry
  // missing in the source therefore arrives as the default; a different default on one side would
  // turn a missing entry into a setting.
  SnapshotConfigSetBool(to, SnapshotConfigGetBool(from, false, "inVMTeam"), false, "inVMTeam");
  for (const char *key : {"mainMem.partialLazySave", "mainMem.partialLazyRestore"}) {
    SnapshotConfigSetBool(to, SnapshotConfigGetBool(from, true, "%s", key), true, "%s", key);
  }
  SnapshotConfigSetInt32(to, SnapshotConfigGetInt32(from, 0, "statelog.session.maxMB"), 0,
                         "statelog.session.maxMB");
  // These three are set to fixed values and not copied: the target counts as cleanly shut down,
  // and both genid values become 0 whatever the source holds.
  SnapshotConfigSetBool(to, true, false, "cleanShutdown");
  SnapshotConfigSetInt64(to, 0, 0, "vm.genid");
  SnapshotConfigSetInt64(to, 0, 0, "vm.genidX");
  // The tiers go through the target's record so that WriteRollingTiers can drop and correct them
  // there. Record and configuration then hold the same list, and the source's record stays as it
  // was.
  target->rollingTiers = source->rollingTiers;
  WriteRollingTiers(to, target);
  return SnapshotConfigWrite(target, false);
}

// Replaces the data keys in the record only. The caller has to write the record afterwards:
// WriteKeys stores the new key and the ancestor ring, and SnapshotConfigWrite puts the database
// under the new ring. A record without data keys belongs to a VM that is not encrypted and
// succeeds unchanged.
SnapshotError SnapshotConfigGenNewDataKeys(SnapshotConfigInfo *info) {
  if (info->dataKeys.empty()) {
    return kSuccess;
  }
  const char *function = "SnapshotConfigGenNewDataKeys";
  KeySafeError keyError = KEYSAFE_ERROR_SUCCESS;
  if (info->ancestorRing == nullptr) {
    keyError = KeySafeUserRing_Create(&info->ancestorRing);
    if (keyError != KEYSAFE_ERROR_SUCCESS) {
      Log(SNAPSHOT_PREFIX "%s: Failed to create new parent data keys: %s.\n", function,
          KeySafeError_ToString(keyError));
      return Kind(SNAPSHOT_ERROR_CRYPTO);
    }
  }
  // The old key must enter the ancestor ring before the loop below releases it. A failure up to
  // this point returns with the old data keys and their ring still in place.
  keyError = KeySafeUserRing_AddRawKey(info->ancestorRing, info->dataKeys.front());
  if (keyError != KEYSAFE_ERROR_SUCCESS) {
    Log(SNAPSHOT_PREFIX "%s: Failed to add key to parent data keys: %s.\n", function,
        KeySafeError_ToString(keyError));
    return Kind(SNAPSHOT_ERROR_CRYPTO);
  }
  for (CryptoKey *key : info->dataKeys) {
    CryptoKey_Release(key);
  }
  info->dataKeys.clear();
  KeySafeUserRing_Destroy(info->dataKeyRing);
  info->dataKeyRing = nullptr;

  const CryptoCipher *cipher = nullptr;
  // The cipher is chosen from the user ring, so the new data key suits the keys that protect the
  // VM and need not match the old data key's cipher.
  keyError = KeySafeUserRing_GetAppropriateCipher(info->userRing, &cipher);
  if (keyError != KEYSAFE_ERROR_SUCCESS) {
    Log(SNAPSHOT_PREFIX "%s: Failed to determine cipher type: %s.\n", function,
        KeySafeError_ToString(keyError));
    return Kind(SNAPSHOT_ERROR_CRYPTO);
  }
  CryptoKey *key = nullptr;
  CryptoError cryptoError = CryptoKey_Generate(cipher, &key);
  // The new ring is created only once there is a key to put in it, and it holds that key alone.
  if (cryptoError == CRYPTO_ERROR_SUCCESS) {
    keyError = KeySafeUserRing_Create(&info->dataKeyRing);
    if (keyError == KEYSAFE_ERROR_SUCCESS) {
      keyError = KeySafeUserRing_AddRawKey(info->dataKeyRing, key);
    }
  }
  // If the key generation failed, keyError still holds success from the cipher lookup, so the log
  // has to test cryptoError first to report the right cause.
  if (cryptoError != CRYPTO_ERROR_SUCCESS || keyError != KEYSAFE_ERROR_SUCCESS) {
    Log(SNAPSHOT_PREFIX "%s: Failed to generate new data key: %s.\n", function,
        cryptoError != CRYPTO_ERROR_SUCCESS ? CryptoError_ToString(cryptoError)
                                            : KeySafeError_ToString(keyError));
    CryptoKey_Release(key);
    return Kind(SNAPSHOT_ERROR_CRYPTO);
  }
  // From here the record owns the key, so the failure paths below must not release it.
  info->dataKeys.push_back(key);
  // This ring gathers keys over time: it is created when missing and otherwise extended, never
  // replaced, so the keys it already held stay in it beside the new one.
  if (info->allDataKeysRing == nullptr) {
    keyError = KeySafeUserRing_Create(&info->allDataKeysRing);
    if (keyError != KEYSAFE_ERROR_SUCCESS) {
      Log(SNAPSHOT_PREFIX "%s: Failed to create new all data keys: %s.\n", function,
          KeySafeError_ToString(keyError));
      return Kind(SNAPSHOT_ERROR_CRYPTO);
    }
  }
  keyError = KeySafeUserRing_AddRawKey(info->allDataKeysRing, key);
  if (keyError != KEYSAFE_ERROR_SUCCESS) {
    Log(SNAPSHOT_PREFIX "%s: Failed to add key to all data keys: %s.\n", function,
        KeySafeError_ToString(keyError));
    return Kind(SNAPSHOT_ERROR_CRYPTO);
  }
  return kSuccess;
}
