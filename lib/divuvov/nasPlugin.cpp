/*
 * The NAS offload layer: finds the NAS plugin that claims a file's data store, keeps one mapping
 * per data store (at most 32, least recently used evicted), runs clone, reserve and statistics
 * requests, and counts what each plugin did.
 */
#include "nasPlugin.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "divuVovInt.h"
#include "file.h"
#include "log.h"
#include "panic.h"
#include "userlock.h"
#include "util.h"

// Clone, reserve and statistics requests look up the file system of a path, open a plugin session
// for its store, pass the work to the plugin's function table, count the result and end the
// session. Opening a session tries the store's cached mapping first and otherwise asks the loaded
// plugins in turn, caching the first that accepts. The statistics lock covers loading, set-up and
// counters; the mapping lock covers the table and its user counts. Where both are held, the
// statistics lock is taken first. A session owns a plugin reference, so it survives the removal of
// its mapping.
struct DivuVovNasSession;

namespace {

constexpr char kBuiltinPluginPath[] = "|invalid|";
constexpr size_t kMaxMappings = 32;
// The shortest time between two sweeps of the table, not an age kept for each mapping.
constexpr int64_t kStaleSeconds = 1200;
constexpr int64_t kReportSeconds = 3600;

/* Plugin codes this layer tells apart. */
constexpr DivuVovPluginError kPluginLoadFailed = 1;

// The first session moves the state from none to ready; the last exit moves it through shutting
// down back to none.
enum TableState : uint32_t { TABLE_NONE = 0, TABLE_READY = 1, TABLE_SHUTTING_DOWN = 2 };

// A steady clock keeps the sweep and report intervals right when the wall clock is changed.
int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct NasMapping {
  std::string name;
  DivuVovPluginNode *plugin; /* a reference held */
  const DivuVovPluginNasOps *ops;
  // The number of sessions opened through this mapping and not yet ended. A mapping in use is
  // neither evicted for space nor marked stale.
  uint32_t users = 0;
  bool stale = false;
};

/* Per loaded NAS plugin. */
struct NasStats {
  // The key by which Count finds the row; it is compared by content, not by address.
  std::string plugin;
  uint32_t reserveOk = 0, fullCloneOk = 0, lazyCloneOk = 0, dryRunOk = 0, statsOk = 0;
  uint32_t reserveFailed = 0, fullCloneFailed = 0, lazyCloneFailed = 0, dryRunFailed = 0,
           statsFailed = 0;
};

// The order must match the two pointer arrays in Count, which are indexed by these values.
enum NasCounter { COUNT_RESERVE, COUNT_FULL_CLONE, COUNT_LAZY_CLONE, COUNT_DRY_RUN, COUNT_STATS };

/* "nasPluginLock": the first load and the statistics. */
std::atomic<MXUserExclLock *> gStatsLockSlot{nullptr};
bool gPluginsLoaded = false;
std::vector<NasStats> gStats;
// Sessions started through a cached mapping, whichever plugin served them.
uint32_t gMappingUses = 0;
int64_t gLastReport = 0;

/* "NasPluginMappingLockH": the table, its LRU order (front = most recent) and state. */
std::atomic<MXUserExclLock *> gMappingLock{nullptr};
std::list<std::shared_ptr<NasMapping>> gMappings;
std::atomic<uint32_t> gTableState{TABLE_NONE};
// Set to 1 when the table is created, under the statistics lock, and lowered by each exit; the
// table is torn down when it reaches 0.
uint32_t gInitCount = 0;
int64_t gLastSweep = 0;

std::atomic<DivuVovNasMountInfoFunc> gMountInfoFunc{nullptr};
std::mutex gPluginPathMutex;
std::string gPluginPath = kBuiltinPluginPath;

// This lock stays in place across an exit, unlike the mapping lock, so it can guard the creation
// and destruction of the latter.
MXUserExclLock *StatsLock() {
  return MXUser_CreateSingletonExclLock(&gStatsLockSlot, "nasPluginLock", 0xF0005200);
}

/* The file-system information of a path, or false. */
struct FsInfo {
  std::string type;
  std::string server;
  std::string mountPath;
  bool hasServer = false;
  // Its pointers lead into the strings above, so the record is valid only while this object lives
  // unchanged. A copied FsInfo would still point into the original.
  DivuVovNasFsInfo record = {};
};

bool GetFsInfo(const char *path, FsInfo *info) {
  DivuVovNasMountInfoFunc function = gMountInfoFunc.load();
  char *type = nullptr;
  char *server = nullptr;
  char *mountPath = nullptr;
  // An installed function replaces the default lookup entirely. Its strings are released with
  // free, so they must come from malloc or a compatible allocator.
  int result = function != nullptr ? function(path, &type, &server, &mountPath)
                                   : File_GetMountInfo(path, &type, &server, &mountPath);
  // Some strings may have been set before the failure, so all three are freed here too; free
  // ignores the null ones.
  if (result < 0) {
    free(type);
    free(server);
    free(mountPath);
    return false;
  }
  info->type = type != nullptr ? type : "";
  info->hasServer = server != nullptr && server[0] != '\0';
  info->server = server != nullptr ? server : "";
  info->mountPath = mountPath != nullptr ? mountPath : "";
  free(type);
  free(server);
  free(mountPath);
  // The pointers are taken last, because assigning to the strings may move their buffers.
  info->record.type = info->type.c_str();
  info->record.server = info->hasServer ? info->server.c_str() : nullptr;
  info->record.mountPath = info->mountPath.c_str();
  info->record.version = 0;
  return true;
}

// The name is the key of the mapping table. Records from GetFsInfo have version 0, so all of them
// without a server share the key "ZELTv0".
std::string StoreName(const DivuVovNasFsInfo *fsInfo) {
  if (fsInfo->server != nullptr && fsInfo->server[0] != '\0') {
    return fsInfo->server;
  }
  return "ZELTv" + std::to_string(static_cast<int>(fsInfo->version));
}

DivuVovError FromPluginCode(DivuVovPluginError code) {
  // The plugin's own code travels along in the error, so 4 and 25 can still be told apart after
  // both become "file not found".
  uint32_t extra = static_cast<uint32_t>(code);
  switch (code) {
    case 0:
      return Success();
    case 3:
      return DivuVov_MakeError(DIVUVOV_INVAL, 0, extra);
    case 4:
    case 25:
      return DivuVov_MakeError(DIVUVOV_FILENOTFOUND, 0, extra);
    case 5:
      return DivuVov_MakeError(DIVUVOV_BUSY, 0, extra);
    case 6:
      return DivuVov_MakeError(DIVUVOV_NOTSUPPORTED, 0, extra);
    case 8:
      return DivuVov_MakeError(DIVUVOV_NOSPACE, 0, extra);
    case 10:
      return DivuVov_MakeError(DIVUVOV_CANCELLED, 0, extra);
    case 11:
      return DivuVov_MakeError(DIVUVOV_OPENRDONLY, 0, extra);
    case 12:
      return DivuVov_MakeError(DIVUVOV_FILEEXISTS, 0, extra);
    case 13:
      return DivuVov_MakeError(DIVUVOV_FILENOPERMISSION, 0, extra);
    case 21:
      return DivuVov_MakeError(DIVUVOV_TOOBIGFORFS, 0, extra);
    case 22:
      return DivuVov_MakeError(DIVUVOV_NAMETOOLONG, 0, extra);
    // This code and 13021 give the same error kind and differ in the second argument, 1 against 0.
    case 13019:
      return DivuVov_MakeError(DIVUVOV_SNAPSHOT, 1, extra);
    case 13021:
      return DivuVov_MakeError(DIVUVOV_SNAPSHOT, 0, extra);
    default:
      return DivuVovPluginConvertError(code);
  }
}

/* Loads the NAS plugins once; call with the statistics lock held. */
bool LoadPlugins() {
  if (gPluginsLoaded) {
    return true;
  }
  // The path is copied so that its mutex is not held during the slow load.
  std::string path;
  {
    std::lock_guard<std::mutex> guard(gPluginPathMutex);
    path = gPluginPath;
  }
  // A directory goes to the loader for whole directories, any other path to the loader for one
  // plugin.
  DivuVovError error = File_IsDirectory(path.c_str()) ? DivuVov_LoadPlugins(path.c_str())
                                                      : DivuVovPluginLoad(path.c_str());
  if (DivuVov_IsFailure(error)) {
    Log("DIVUVOV-PLUGIN : Could not load NAS plugin(s) from '%s': %s (%d).\n", path.c_str(),
        DivuVov_Err2String(error), static_cast<int>(error & 0xFFFFFFFF));
    // The loaded flag stays false, so the next session attempt tries the load again.
    return false;
  }
  gStats.clear();
  DivuVovPluginIter iterator;
  for (DivuVovPluginNode *node = DivuVovPluginIterBegin(&iterator, DIVUVOV_PLUGIN_TYPE_NAS);
       node != nullptr; node = DivuVovPluginIterNext(&iterator)) {
    // Each NAS plugin gets a row of zero counters; Count adds no rows later, so a plugin without
    // one is not counted.
    NasStats stats;
    stats.plugin = node->descriptor->name;
    gStats.push_back(stats);
  }
  DivuVovPluginIterEnd(&iterator, true);
  gPluginsLoaded = true;
  return true;
}

size_t LoadedPluginCount() {
  MXUserExclLock *lock = StatsLock();
  MXUser_AcquireExclLock(lock);
  size_t count = gStats.size();
  MXUser_ReleaseExclLock(lock);
  return count;
}

// Needs the statistics lock, which Count holds when it calls this. The totals are not reset by a
// report.
void ReportStats() {
  for (const NasStats &stats : gStats) {
    Log(" OXAL-NAS :: %s: SUCCESSES: RsrvSpace [%u] Cln-Full [%u] Cln-Lazy [%u] cln-DRun [%u], "
        "Ext-stats [%u] \n",
        stats.plugin.c_str(), stats.reserveOk, stats.fullCloneOk, stats.lazyCloneOk, stats.dryRunOk,
        stats.statsOk);
    Log(" OXAL-NAS :: %s: FAILURES: RsrvSpace [%u] Cln-Full [%u] Cln-Lazy [%u] cln-DRun [%u], "
        "Ext-stats [%u] \n",
        stats.plugin.c_str(), stats.reserveFailed, stats.fullCloneFailed, stats.lazyCloneFailed,
        stats.dryRunFailed, stats.statsFailed);
  }
  Log(" OXAL-NAS :: NAS Mapping Used successfully for %u times\n", gMappingUses);
}

void Count(const char *plugin, NasCounter counter, bool succeeded) {
  MXUserExclLock *lock = StatsLock();
  MXUser_AcquireExclLock(lock);
  for (NasStats &stats : gStats) {
    if (stats.plugin != plugin) {
      continue;
    }
    // The counter is the index: a failed full clone picks failed[1], which is fullCloneFailed.
    uint32_t *ok[] = {&stats.reserveOk, &stats.fullCloneOk, &stats.lazyCloneOk, &stats.dryRunOk,
                      &stats.statsOk};
    uint32_t *failed[] = {&stats.reserveFailed, &stats.fullCloneFailed, &stats.lazyCloneFailed,
                          &stats.dryRunFailed, &stats.statsFailed};
    (*(succeeded ? ok : failed)[counter])++;
  }
  // There is no timer: a report is written only when a request is counted and at least 3600
  // seconds have passed since the last one.
  int64_t now = NowSeconds();
  if (now - gLastReport >= kReportSeconds) {
    gLastReport = now;
    ReportStats();
  }
  MXUser_ReleaseExclLock(lock);
}

// Takes the statistics lock, so it must not be called with the mapping lock held: an exit takes
// the two in the opposite order.
void CountMappingUse() {
  MXUserExclLock *lock = StatsLock();
  MXUser_AcquireExclLock(lock);
  gMappingUses++;
  MXUser_ReleaseExclLock(lock);
}

/*
 * The mapping table. Every function below that touches it runs with the table lock held.
 */

std::shared_ptr<NasMapping> FindMapping(const std::string &name) {
  for (auto it = gMappings.begin(); it != gMappings.end(); ++it) {
    if ((*it)->name == name) {
      std::shared_ptr<NasMapping> mapping = *it;
      // A lookup counts as a use. Splicing moves the list node to the front without copying it,
      // which keeps the list in eviction order.
      gMappings.splice(gMappings.begin(), gMappings, it);
      return mapping;
    }
  }
  return nullptr;
}

/* Takes a mapping off the table; its plugin reference goes once nothing uses it. */
void DropMapping(const std::shared_ptr<NasMapping> &mapping,
                 std::vector<DivuVovPluginNode *> *refs) {
  // Callers pass their own shared pointer, not the element in the list, because the mapping is
  // still read after its removal.
  gMappings.remove(mapping);
  if (mapping->plugin != nullptr) {
    // The reference is only collected here; the caller drops it after releasing the lock, so that
    // no plugin is released under the table lock.
    refs->push_back(mapping->plugin);
    mapping->plugin = nullptr;
  }
}

void SweepStale() {
  int64_t now = NowSeconds();
  // With the last sweep at 5000, a call at 6199 does nothing and one at 6200 marks.
  if (now - gLastSweep < kStaleSeconds) {
    return;
  }
  gLastSweep = now;
  for (const auto &mapping : gMappings) {
    // Idle means without users at this moment, even if the mapping served a session a second ago.
    // It is dropped at its next lookup, which makes the plugins claim the store anew.
    if (mapping->users == 0) {
      mapping->stale = true;
    }
  }
}

/* Adds the mapping of a store to the plugin that claimed it, evicting the least recently used
 * mapping no request holds when the table is full. */
void AddMapping(const std::string &name, DivuVovPluginNode *plugin,
                std::vector<DivuVovPluginNode *> *refs) {
  const DivuVovPluginNasOps *ops = &plugin->descriptor->ops.nas;
  // Another thread may have added the store while this one was asking the plugins. The existing
  // mapping then stays, even if it names a different plugin.
  std::shared_ptr<NasMapping> existing = FindMapping(name);
  if (existing != nullptr) {
    if (existing->ops != ops) {
      Log("DIVUVOV-PLUGIN :%s : WARNING: Mismatched plugin-mapping for IP %s ...\n",
          "NasPluginAddMapping", name.c_str());
    }
    return;
  }
  if (gMappings.size() >= kMaxMappings) {
    // The search runs from the back, where the least recently used mappings are, and passes over
    // those in use.
    for (auto it = gMappings.rbegin(); it != gMappings.rend(); ++it) {
      if ((*it)->users == 0) {
        std::shared_ptr<NasMapping> victim = *it;
        DropMapping(victim, refs);
        // Leaving at once is required, since the removal has invalidated the iterator.
        break;
      }
    }
    // All 32 mappings are in use. The store is then left uncached, and the caller's session works
    // all the same.
    if (gMappings.size() >= kMaxMappings) {
      Log("DIVUVOV-PLUGIN : adding Mapping[%s] to hash table failed \n", name.c_str());
      Log("DIVUVOV-PLUGIN : %s : NasPluginAddMapping failed\n",
          "DivuVovNasPluginFindAndStartSession");
      return;
    }
  }
  auto mapping = std::make_shared<NasMapping>();
  mapping->name = name;
  mapping->plugin = plugin;
  mapping->ops = ops;
  // This reference belongs to the mapping and is separate from the one the session keeps.
  DivuVovPluginRef(plugin);
  gMappings.push_front(mapping);
}

// Call this with the table lock released.
void ReleaseRefs(const std::vector<DivuVovPluginNode *> &refs) {
  for (DivuVovPluginNode *node : refs) {
    DivuVovPluginUnref(node);
  }
}

}  // namespace

struct DivuVovNasSession {
  DivuVovPluginNode *plugin; /* a reference held */
  const DivuVovPluginNasOps *ops;
  // Set by the plugin's startSession and handed back to it with every later call on this session.
  uint64_t value;
  std::shared_ptr<NasMapping> mapping; /* the mapping it came through, or none */
  std::string store;
};

namespace {

void ReleaseMappingUse(const std::shared_ptr<NasMapping> &mapping) {
  // A session that came from asking the plugins directly has no mapping and so no use to give
  // back.
  if (mapping == nullptr) {
    return;
  }
  MXUserExclLock *lock = gMappingLock.load();
  if (lock != nullptr) {
    MXUser_AcquireExclLock(lock);
  }
  mapping->users--;
  if (lock != nullptr) {
    MXUser_ReleaseExclLock(lock);
  }
}

/* A session through a mapping that is not stale; none when there is no such mapping or its
 * plugin refuses (the mapping then goes). */
DivuVovNasSession *StartThroughMapping(const DivuVovNasFsInfo *fsInfo, const std::string &name) {
  MXUserExclLock *lock = gMappingLock.load();
  std::vector<DivuVovPluginNode *> refs;
  MXUser_AcquireExclLock(lock);
  // The sweep comes before the lookup, so an idle mapping can turn stale and be dropped within
  // this same call.
  SweepStale();
  std::shared_ptr<NasMapping> mapping = FindMapping(name);
  if (mapping != nullptr && mapping->stale) {
    if (mapping->users == 0) {
      DropMapping(mapping, &refs);
    }
    mapping = nullptr;
  }
  /* The plugin is read under the lock: an exit may take it off the mapping afterwards. */
  DivuVovPluginNode *plugin = nullptr;
  if (mapping != nullptr) {
    // The user count protects the mapping from eviction, and the extra reference keeps the plugin
    // once the lock is released.
    mapping->users++;
    plugin = mapping->plugin;
    DivuVovPluginRef(plugin);
  }
  MXUser_ReleaseExclLock(lock);
  ReleaseRefs(refs);
  if (mapping == nullptr) {
    return nullptr;
  }
  uint64_t value = 0;
  // The plugin is called without the lock, so a slow server does not block sessions on other
  // stores.
  if (mapping->ops->startSession(fsInfo, &value) == 0) {
    CountMappingUse();
    // The plugin reference and the user count taken above both pass to the session;
    // DivuVovNasPluginEndSession gives them back.
    auto *session = new DivuVovNasSession{plugin, mapping->ops, value, mapping, name};
    return session;
  }
  // The references collected earlier were released already; keeping them would release them twice
  // below.
  refs.clear();
  MXUser_AcquireExclLock(lock);
  mapping->users--;
  // The lock was free during the plugin call, so another thread may have removed the mapping in
  // the meantime.
  bool onTable = false;
  for (const auto &entry : gMappings) {
    onTable = onTable || entry == mapping;
  }
  if (onTable) {
    DropMapping(mapping, &refs);
  } else {
    Log("LGPFX %s : Error while deleting from NasMappingHash for IP:%s\n", "NasPluginDeleteMapping",
        name.c_str());
    Log("DIVUVOV-PLUGIN : %s : Failed to Delete NAS mapping for %s\n",
        "DivuVovNasPluginFindAndStartSession", name.c_str());
  }
  MXUser_ReleaseExclLock(lock);
  ReleaseRefs(refs);
  // Gives back the reference taken for the call, since no session was made to own it.
  DivuVovPluginUnref(plugin);
  return nullptr;
}

}  // namespace

DivuVovPluginError DivuVovNasPluginFindAndStartSession(const DivuVovNasFsInfo *fsInfo,
                                                       DivuVovNasSession **sessionOut) {
  *sessionOut = nullptr;
  MXUserExclLock *statsLock = StatsLock();
  MXUser_AcquireExclLock(statsLock);
  bool loaded = LoadPlugins();
  // The check and the creation run under the statistics lock, so two first callers cannot build
  // two tables.
  if (loaded && gTableState.load() == TABLE_NONE) {
    MXUserExclLock *mappingLock = MXUser_CreateExclLock("NasPluginMappingLockH", 0xF0005300);
    if (mappingLock == nullptr) {
      loaded = false;
    } else {
      // The lock is stored before the state becomes ready, so a thread that sees the ready state
      // also finds the lock.
      gMappingLock.store(mappingLock);
      gInitCount = 1;
      gLastSweep = NowSeconds();
      gTableState.store(TABLE_READY);
    }
  }
  MXUser_ReleaseExclLock(statsLock);
  if (!loaded) {
    return kPluginLoadFailed;
  }
  if (gTableState.load() != TABLE_READY) {
    return DIVUVOV_PLUGIN_E_NOT_SUPPORTED;
  }
  std::string name = StoreName(fsInfo);
  DivuVovNasSession *session = StartThroughMapping(fsInfo, name);
  if (session != nullptr) {
    *sessionOut = session;
    return 0;
  }
  /* The first plugin that starts a session claims the store. */
  DivuVovPluginIter iterator;
  // Plugins are asked in iteration order, and those after the first to accept are not tried.
  DivuVovPluginNode *claimer = nullptr;
  uint64_t value = 0;
  for (DivuVovPluginNode *node = DivuVovPluginIterBegin(&iterator, DIVUVOV_PLUGIN_TYPE_NAS);
       node != nullptr; node = DivuVovPluginIterNext(&iterator)) {
    if (node->descriptor->ops.nas.startSession(fsInfo, &value) == 0) {
      claimer = node;
      break;
    }
  }
  /* The claimer's reference moves to the session. */
  DivuVovPluginIterEnd(&iterator, claimer == nullptr);
  if (claimer == nullptr) {
    return DIVUVOV_PLUGIN_E_NOT_SUPPORTED;
  }
  std::vector<DivuVovPluginNode *> refs;
  MXUserExclLock *lock = gMappingLock.load();
  MXUser_AcquireExclLock(lock);
  if (gTableState.load() == TABLE_READY) {
    // The new session is not counted as a user of this mapping, which may therefore be evicted
    // while the session is open. The session's own reference keeps the plugin.
    AddMapping(name, claimer, &refs);
  }
  MXUser_ReleaseExclLock(lock);
  ReleaseRefs(refs);
  *sessionOut = new DivuVovNasSession{claimer, &claimer->descriptor->ops.nas, value, nullptr, name};
  return 0;
}

void DivuVovNasPluginEndSession(DivuVovNasSession *session) {
  if (session == nullptr) {
    return;
  }
  // The plugin ends its session first, while the reference that keeps its function table usable is
  // still held.
  session->ops->endSession(session->value);
  ReleaseMappingUse(session->mapping);
  DivuVovPluginUnref(session->plugin);
  delete session;
}

namespace {

/* A session on the store of a file system; NOTSUPPORTED (logged as asked) when none. */
DivuVovError StartSession(const FsInfo &fsInfo, const char *what, const char *path,
                          DivuVovNasSession **session) {
  DivuVovPluginError code = DivuVovNasPluginFindAndStartSession(&fsInfo.record, session);
  if (code == 0) {
    return Success();
  }
  // A store that no plugin claims is an ordinary case and is not logged. Other failures are logged
  // only when more than one NAS plugin is loaded.
  if (code != DIVUVOV_PLUGIN_E_NOT_SUPPORTED && LoadedPluginCount() > 1) {
    Log("OXAL-NAS [%s] : %s - Claim [%s] failed (%s)\n", path, what,
        StoreName(&fsInfo.record).c_str(), DivuVov_Err2String(FromPluginCode(code)));
  }
  // The caller gets the same error for every cause; the plugin's code appears only in the log.
  return Fail(DIVUVOV_NOTSUPPORTED);
}

struct ProgressShare {
  DivuVovProgress *progress;
  uint32_t percent;
};

void AddProgressShare(void *data, uint64_t done, uint64_t /* total */) {
  auto *share = static_cast<ProgressShare *>(data);
  if (share->progress != nullptr) {
    // Multiplying first keeps shares below 100 percent from rounding to zero: 8192 bytes at 50
    // percent report 4096.
    DivuVov_ProgressUpdate(share->progress, done * share->percent / 100);
  }
}

}  // namespace

DivuVovError DivuVovNasPluginGetCapabilities(const char *path, uint8_t *flags) {
  constexpr uint8_t kAllBits =
      DIVUVOV_NAS_CAN_CLONE | DIVUVOV_NAS_CAN_RESERVE | DIVUVOV_NAS_CAN_STATS;
  if (path == nullptr || flags == nullptr) {
    return Fail(DIVUVOV_INVAL);
  }
  std::string probe = path;
  if (File_IsDirectory(path)) {
    probe += "/tempfile";
  }
  FsInfo fsInfo;
  DivuVovNasSession *session = nullptr;
  // Without mount information no session is tried. Either failure clears the three capability bits
  // and leaves the other bits of the caller's flags as they were.
  if (!GetFsInfo(probe.c_str(), &fsInfo) ||
      DivuVov_IsFailure(StartSession(fsInfo, "CAPABILITIES", probe.c_str(), &session))) {
    *flags &= static_cast<uint8_t>(~kAllBits);
    return Fail(DIVUVOV_NOTSUPPORTED);
  }
  static const struct {
    uint32_t primitive;
    uint8_t bit;
  } kPrimitives[] = {{DIVUVOV_NAS_PRIMITIVE_CLONE, DIVUVOV_NAS_CAN_CLONE},
                     {DIVUVOV_NAS_PRIMITIVE_RESERVE, DIVUVOV_NAS_CAN_RESERVE},
                     {DIVUVOV_NAS_PRIMITIVE_STATS, DIVUVOV_NAS_CAN_STATS}};
  // Every capability bit is either set or cleared, so an old value in the caller's flags does not
  // survive.
  for (const auto &entry : kPrimitives) {
    if (session->ops->queryCapability(session->value, entry.primitive) == 0) {
      *flags |= entry.bit;
    } else {
      *flags &= static_cast<uint8_t>(~entry.bit);
    }
  }
  DivuVovNasPluginEndSession(session);
  return Success();
}

DivuVovError DivuVov_NasCapabilities(const char *path, bool *anyOffload, bool *canClone) {
  // Starting from zero makes both answers false when the query fails. Statistics support alone
  // does not count as an offload.
  uint8_t flags = 0;
  DivuVovError error = DivuVovNasPluginGetCapabilities(path, &flags);
  if (anyOffload != nullptr) {
    *anyOffload = (flags & (DIVUVOV_NAS_CAN_CLONE | DIVUVOV_NAS_CAN_RESERVE)) != 0;
  }
  if (canClone != nullptr) {
    *canClone = (flags & DIVUVOV_NAS_CAN_CLONE) != 0;
  }
  return error;
}

DivuVovError DivuVovNasPluginGetExtendedStats(const char *path, DivuVovNasExtendedStats *stats) {
  if (path == nullptr || stats == nullptr) {
    return Fail(DIVUVOV_INVAL);
  }
  FsInfo fsInfo;
  DivuVovNasSession *session = nullptr;
  if (!GetFsInfo(path, &fsInfo)) {
    return Fail(DIVUVOV_NOTSUPPORTED);
  }
  DivuVovError error = StartSession(fsInfo, "EXTENDED STATS", path, &session);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  DivuVovPluginError code = session->ops->request(session->value, DIVUVOV_NAS_PRIMITIVE_STATS, path,
                                                  nullptr, 0, stats, nullptr, nullptr);
  // Counted before the session ends, because the name belongs to the plugin that the session keeps
  // referenced.
  Count(session->plugin->descriptor->name, COUNT_STATS, code == 0);
  DivuVovNasPluginEndSession(session);
  return FromPluginCode(code);
}

DivuVovError DivuVovNasPluginReserveSpace(const char *path, uint32_t percentShare,
                                          DivuVovProgress *progress) {
  if (path == nullptr) {
    return Fail(DIVUVOV_INVAL);
  }
  FsInfo fsInfo;
  if (!GetFsInfo(path, &fsInfo)) {
    return Fail(DIVUVOV_NOTSUPPORTED);
  }
  // Any other file system, including a differently spelled type, reports success without reserving
  // anything or moving the progress.
  if (fsInfo.type != "NFS") {
    return Success();
  }
  DivuVovNasSession *session = nullptr;
  DivuVovError error = StartSession(fsInfo, "RESERVE SPACE", path, &session);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  // The record lives on this stack frame, so the plugin may report progress only until its request
  // returns.
  ProgressShare share = {progress, percentShare};
  DivuVovPluginError code =
      session->ops->request(session->value, DIVUVOV_NAS_PRIMITIVE_RESERVE, path, nullptr, 0,
                            nullptr, AddProgressShare, &share);
  const char *plugin = session->plugin->descriptor->name;
  Log(code == 0 ? "OXAL-NAS [%s : %s] : RESERVE SPACE [%s] succeeded.\n"
                : "OXAL-NAS [%s : %s] : RESERVE SPACE [%s] failed.\n",
      plugin, session->store.c_str(), path);
  Count(plugin, COUNT_RESERVE, code == 0);
  DivuVovNasPluginEndSession(session);
  return FromPluginCode(code);
}

DivuVovError DivuVovNasPluginClone(const char *source, const char *destination, uint32_t flags,
                                   DivuVovProgress *progress) {
  if ((flags & DIVUVOV_NAS_CLONE_UNSUPPORTED) != 0) {
    Panic("NOT_IMPLEMENTED %s:%d\n", "lib/divuvov/nasPlugin", __LINE__);
  }
  if (source == nullptr || destination == nullptr) {
    return Fail(DIVUVOV_INVAL);
  }
  // The destination file may not exist yet, so its directory is looked up instead; a bare file
  // name gives ".".
  char *directory = nullptr;
  File_GetPathName(destination, &directory, nullptr);
  std::string destinationDirectory = directory != nullptr && directory[0] != '\0' ? directory : ".";
  free(directory);
  FsInfo sourceInfo;
  FsInfo destinationInfo;
  // The destination only has to have mount information. The plugin is chosen by the store of the
  // source.
  if (!GetFsInfo(source, &sourceInfo) ||
      !GetFsInfo(destinationDirectory.c_str(), &destinationInfo)) {
    return Fail(DIVUVOV_NOTSUPPORTED);
  }
  // A full clone sets the two low bits, and flag bits 2 to 6 move up to bits 3 to 7. Full with dry
  // run is 5 and gives 3 | 8 = 11; a lazy dry run is 4 and gives 8.
  uint32_t mode = ((flags & DIVUVOV_NAS_CLONE_FULL) != 0 ? 3 : 0) | ((flags >> 2) & 0x1F) << 3;
  DivuVovNasSession *session = nullptr;
  DivuVovError error = StartSession(sourceInfo, "CLONE", source, &session);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  ProgressShare share = {progress, 100};
  DivuVovPluginError code =
      session->ops->request(session->value, DIVUVOV_NAS_PRIMITIVE_CLONE, source, destination, mode,
                            nullptr, AddProgressShare, &share);
  const char *plugin = session->plugin->descriptor->name;
  Log(code == 0 ? "OXAL-NAS [%s : %s] : CLONE [%s] succeeded.\n"
                : "OXAL-NAS [%s : %s] : CLONE [%s] failed.\n",
      plugin, session->store.c_str(), source);
  // The dry run is tested first, so a full clone that is only tried does not count as a full
  // clone.
  NasCounter counter = (flags & DIVUVOV_NAS_CLONE_DRY_RUN) != 0 ? COUNT_DRY_RUN
                       : (flags & DIVUVOV_NAS_CLONE_FULL) != 0  ? COUNT_FULL_CLONE
                                                                : COUNT_LAZY_CLONE;
  Count(plugin, counter, code == 0);
  DivuVovNasPluginEndSession(session);
  return FromPluginCode(code);
}

uint32_t DivuVovNasPluginExit(void) {
  MXUserExclLock *statsLock = StatsLock();
  MXUser_AcquireExclLock(statsLock);
  // An exit without a table returns 0 and changes nothing; while other uses remain, it returns
  // their number.
  if (gInitCount == 0 || --gInitCount > 0) {
    uint32_t left = gInitCount;
    MXUser_ReleaseExclLock(statsLock);
    return left;
  }
  std::vector<DivuVovPluginNode *> refs;
  MXUserExclLock *lock = gMappingLock.load();
  MXUser_AcquireExclLock(lock);
  // Set before the table is emptied, so that a session attempt from now on is refused.
  gTableState.store(TABLE_SHUTTING_DOWN);
  while (!gMappings.empty()) {
    // The local copy keeps the mapping alive while it is taken off the list. Open sessions keep
    // theirs in the same way.
    std::shared_ptr<NasMapping> mapping = gMappings.front();
    DropMapping(mapping, &refs);
  }
  MXUser_ReleaseExclLock(lock);
  // Cleared before the lock is destroyed, so later readers of the slot find null.
  gMappingLock.store(nullptr);
  MXUser_DestroyExclLock(lock);
  gTableState.store(TABLE_NONE);
  /* The plugins are unloaded next; a later init loads them afresh. */
  gPluginsLoaded = false;
  gStats.clear();
  gMappingUses = 0;
  MXUser_ReleaseExclLock(statsLock);
  // Released after both locks, like the other collected references.
  ReleaseRefs(refs);
  return 0;
}

void DivuVovNasPluginSetMountInfoFunc(DivuVovNasMountInfoFunc function) {
  gMountInfoFunc.store(function);
}

void DivuVovNasPluginSetPluginPath(const char *path) {
  std::lock_guard<std::mutex> guard(gPluginPathMutex);
  // Read at the next load only: plugins already loaded stay in use until an exit.
  gPluginPath = path != nullptr ? path : kBuiltinPluginPath;
}

bool DivuVovNasPluginHasMapping(const char *name) {
  MXUserExclLock *lock = gMappingLock.load();
  if (lock == nullptr) {
    return false;
  }
  MXUser_AcquireExclLock(lock);
  bool found = false;
  // Searches directly instead of calling FindMapping, which would move the entry to the front and
  // change the eviction order. A stale mapping still on the table counts as found.
  for (const auto &mapping : gMappings) {
    found = found || mapping->name == name;
  }
  MXUser_ReleaseExclLock(lock);
  return found;
}
