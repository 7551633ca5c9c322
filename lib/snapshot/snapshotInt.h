/*
 * The snapshot library's records and its functions shared between its files: string lists,
 * naming and permission rules, the configuration and snapshot-database record with its tree,
 * the file enumeration and the disk modify safety check.
 */
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "divuVovError.h"
#include "encFile.h"
#include "fileIO.h"
#include "snapshot.h"
#include "str.h"

struct CryptoKey;
struct Dictionary;
struct KeyLocatorCache;
struct KeySafeUserRing;
struct SnapshotConfigInfo;
struct SnapshotDiskNode;

#define SNAPSHOT_PREFIX "SNAPSHOT: "

constexpr SnapshotError kSnapshotSuccess = {SNAPSHOT_ERROR_SUCCESS, 0};
/* A kind without a sub-code. */
inline SnapshotError SnapshotKind(uint32_t kind) {
  return {kind, 0};
}
inline bool SnapshotFailed(SnapshotError error) {
  return error.kind != SNAPSHOT_ERROR_SUCCESS;
}
/* "SNAPSHOT: <function> failed: <text> (<kind>)", the line every public operation logs. */
void SnapshotLogFailure(const char *function, SnapshotError error);
/* The error, logged as above when it is a failure. */
inline SnapshotError SnapshotLogged(const char *function, SnapshotError error) {
  if (SnapshotFailed(error)) {
    SnapshotLogFailure(function, error);
  }
  return error;
}
/* A copy of a malloc'ed text ("" for NULL); the text is freed. */
inline std::string SnapshotTakeString(char *text) {
  std::string copy = text == nullptr ? "" : text;
  free(text);
  return copy;
}

/*
 * String lists and naming rules.
 */

/* A copy of string at the head. */
void SnapshotFileListPush(SnapshotFileList **list, const char *string);
/* Copies of source's strings, in order, at the end of *target. */
void SnapshotFileListAppendAll(const SnapshotFileList *source, SnapshotFileList **target);
/* Unlinks and frees the first node equal to string (exact); TRUE when one went. */
bool SnapshotFileListRemove(SnapshotFileList **list, const char *string);
bool SnapshotFileListContains(const SnapshotFileList *list, const char *string);
void SnapshotFreeStringList(SnapshotFileList *list);
/* item equals one of the ';'-separated elements of listText (exact). */
bool SnapshotSearchListContains(const char *listText, const char *item);

/* Cuts name at its last "." when what follows is exactly ".zox", ".cfg", ".dorx" or ".zoxa". */
void SnapshotStripConfigExtension(char *name);
/* Cuts name at the last "." of its last component and returns a copy of what followed; without
 * one, name stays and "plax" is returned. */
char *SnapshotSplitExtension(char *name);
/* name looked up in the VM's search path relative to its directory; a new full path. */
bool SnapshotFindFileInSearchPath(const SnapshotConfigInfo *info, const char *name,
                                  char **fullPath);
/* The same as a string; "" when not found. */
std::string SnapshotFindInSearchPath(const SnapshotConfigInfo *info, const std::string &name);
/* The directory of a path ("." without one, "/" for the root) and its last component. */
std::string SnapshotDirectoryOf(const std::string &path);
std::string SnapshotBaseOf(const std::string &path);
/* The state file's memory file: ".tavo" or ".lumo" becomes ".kelv", else ".kelv" is appended. */
char *SnapshotMemoryFileName(const char *path);

/*
 * Permissions: every file made for a VM follows the sharing of its configuration file.
 */
enum SnapshotShareClass : int {
  SNAPSHOT_SHARE_REFERENCE = 0, /* the mode of a reference file */
  SNAPSHOT_SHARE_OTHER = 1,
  SNAPSHOT_SHARE_PRIVATE = 2,
  SNAPSHOT_SHARE_GROUP = 3,
  SNAPSHOT_SHARE_ALL = 4,
};
int SnapshotGetShareClass(const char *path);
/* Panics for a class outside 1 to 4. */
int SnapshotFileMode(int shareClass, const char *path);
int SnapshotFileModeOrReference(int shareClass, const char *path, const char *referencePath);
/* chmod for classes 0, 3 and 4 only, so that the umask does not narrow a shared VM's files. */
void SnapshotApplyMode(const char *path, int shareClass, int mode);
FileIOResult SnapshotCreateFile(FileIODescriptor *file, FileIOOpenAction action, uint32_t access,
                                const char *path, int shareClass, const char *referencePath);
EncFileResult SnapshotCreateEncFile(SnapshotConfigInfo *info, bool plain, const char *path,
                                    FileIOOpenAction action, EncFile **handle);
SnapshotError SnapshotCopyShareMode(const char *referencePath, const char *targetPath);

/*
 * Typed access to a configuration or database dictionary. Keys are printf formats. A holder
 * without a dictionary reads the preference layer; setting a value on it is a Panic.
 */
struct SnapshotConfigHolder {
  Dictionary *dict;
  bool changed;
};

int32_t SnapshotConfigGetInt32(SnapshotConfigHolder *holder, int32_t defaultValue,
                               const char *keyFormat, ...) STR_PRINTF(3, 4);
bool SnapshotConfigGetBool(SnapshotConfigHolder *holder, bool defaultValue, const char *keyFormat,
                           ...) STR_PRINTF(3, 4);
int64_t SnapshotConfigGetInt64(SnapshotConfigHolder *holder, int64_t defaultValue,
                               const char *keyFormat, ...) STR_PRINTF(3, 4);
/* A new copy; an absent or empty value gives a copy of a non-empty default, else NULL. */
char *SnapshotConfigGetString(SnapshotConfigHolder *holder, const char *defaultValue,
                              const char *keyFormat, ...) STR_PRINTF(3, 4);
char *SnapshotConfigGetPath(SnapshotConfigHolder *holder, const char *defaultValue,
                            const char *keyFormat, ...) STR_PRINTF(3, 4);
/* Set only when the value differs from what reads with the same default. */
void SnapshotConfigSetInt32(SnapshotConfigHolder *holder, int32_t value, int32_t defaultValue,
                            const char *keyFormat, ...) STR_PRINTF(4, 5);
void SnapshotConfigSetBool(SnapshotConfigHolder *holder, bool value, bool defaultValue,
                           const char *keyFormat, ...) STR_PRINTF(4, 5);
void SnapshotConfigSetInt64(SnapshotConfigHolder *holder, int64_t value, int64_t defaultValue,
                            const char *keyFormat, ...) STR_PRINTF(4, 5);
void SnapshotConfigSetString(SnapshotConfigHolder *holder, const char *value,
                             const char *defaultValue, const char *keyFormat, ...) STR_PRINTF(4, 5);
/* Always set; the changed flag only when the value differs. */
void SnapshotConfigSetPath(SnapshotConfigHolder *holder, const char *value, const char *keyFormat,
                           ...) STR_PRINTF(3, 4);
/* Items "<itemPrefix><index>" for index below the count key. FALSE (and an empty list) when the
 * count is negative or larger than the dictionary could hold. */
bool SnapshotConfigGetStringList(SnapshotConfigHolder *holder, const char *countKey,
                                 const char *itemPrefix, std::vector<std::string> *list);
void SnapshotConfigSetStringList(SnapshotConfigHolder *holder, const std::vector<std::string> &list,
                                 const char *countKey, const char *itemPrefix);

/*
 * The record of a VM's configuration and snapshot database.
 */
enum SnapshotLockMode : int {
  SNAPSHOT_LOCK_NONE = 0,      /* read, no lock */
  SNAPSHOT_LOCK_READ = 1,      /* read with a shared lock on the database */
  SNAPSHOT_LOCK_READWRITE = 2, /* read-write with an exclusive lock */
};

enum SnapshotDiskMode : int {
  SNAPSHOT_DISK_PERSISTENT = 0,
  SNAPSHOT_DISK_INDEPENDENT_PERSISTENT = 1,
  SNAPSHOT_DISK_INDEPENDENT_NONPERSISTENT = 2,
};

constexpr int32_t SNAPSHOT_TYPE_SCREENSHOT = 3;

/* Empty strings stand for absent values. */
struct SnapshotDiskInfo {
  std::string deviceName; /* "scsi%d:%d", "ide%d:%d", or a snapshot disk's node */
  std::string fileName;   /* a full path once expanded */
  std::string baseUrl;
  std::string wcFileName;
  std::string rcFileName;
  std::string redo;
  bool digest = false;
  bool found = false; /* set by expansion */
  bool hostedEmulation = false;
  int32_t mode = SNAPSHOT_DISK_PERSISTENT;
  SnapshotDiskNode *treeNode = nullptr; /* the disk tree's node of this file, once built */
};

struct SnapshotTovanRecord {
  std::string fileName;
  std::string sessionName;
  int64_t elapsedTime = 0;
  int64_t brCnt = 0;
  int64_t eip = 0;
  int64_t ecx = 0;
};

struct SnapshotNode {
  int32_t uid = 0;
  SnapshotNode *parent = nullptr;
  SnapshotNode *firstChild = nullptr;
  SnapshotNode *nextSibling = nullptr;
  std::string fileName; /* the state file */
  std::string displayName;
  std::string description;
  std::string backupManifest;
  int32_t type = 0;
  int32_t clientFlags = 0;
  uint32_t createTimeHigh = 0;
  uint32_t createTimeLow = 0;
  std::vector<std::string> clones;
  std::vector<SnapshotDiskInfo> disks;
  std::vector<SnapshotTovanRecord> tovans;
  std::vector<int32_t> tierUids;
};

struct SnapshotConfigInfo {
  std::string configPath;
  std::string databasePath;
  std::string configVersion;
  std::string databaseVersion;
  KeyLocatorCache *keyData = nullptr; /* the caller's, not owned */
  KeySafeUserRing *userRing = nullptr;
  SnapshotConfigHolder config{};
  SnapshotConfigHolder database{};
  int lockMode = SNAPSHOT_LOCK_NONE;
  int shareClass = SNAPSHOT_SHARE_OTHER;
  FileIODescriptor configFile{-1, 0, nullptr, nullptr, -1, nullptr};
  FileIODescriptor databaseFile{-1, 0, nullptr, nullptr, -1, nullptr};
  std::string vmName;
  std::string vmDirectory;
  KeySafeUserRing *dataKeyRing = nullptr;
  KeySafeUserRing *allDataKeysRing = nullptr;
  bool roamingVM = false;
  bool persistReadCaches = false;
  std::string replayFile;
  SnapshotNode *root = nullptr;
  SnapshotNode *currentState = nullptr;
  SnapshotNode *currentSnapshot = nullptr;
  int32_t lastUID = 0;
  std::vector<int32_t> mruUids; /* "snapshot.mru.maxNum" entries */
  bool redoNotWithParent = true;
  std::string searchPath;           /* with the working or suspend directory first */
  std::string configuredSearchPath; /* "fileSearchPath" as written */
  std::string checkpointFile;
  std::string nvram;
  std::string nvramPath;
  std::string extendedConfig;
  std::string extendedConfigPath;
  std::string namespaceDatabase;
  std::string namespaceDatabasePath;
  std::string namespaceJournalPath;
  std::map<std::string, int32_t> pathRefs; /* replay records naming each file */
  int64_t minFreeSpace = 0;
  int32_t maxSnapshots = -1;
  bool applianceView = false;
  std::string applianceLogo;
  std::string applianceName;
  std::string applianceAuthor;
  std::string applianceVersion;
  std::string applianceText;
  bool vmStateReadOnly = false;
  bool needConsolidate = false;
  bool templateVM = false;
  std::vector<SnapshotRollingTier> rollingTiers;
  std::string displayName;
  std::vector<std::string> sentinels;
  std::vector<std::string> cloneOf;
  std::string logFile;
  std::string hostLog;
  std::string swapName;
  std::string uuidLocation;
  std::vector<CryptoKey *> dataKeys;
  KeySafeUserRing *ancestorRing = nullptr;
  std::string ftUuid;
  bool disksExpanded = false;
  int32_t helperUID = 0;
  int32_t uncommittedUID = 0;
  std::string workingDir;
  int32_t configEncoding = 0;
  std::vector<std::string> newCloneDisks; /* base names of children a linked clone made */
};

/* The cached record (NULL when off) and its reference count. */
extern SnapshotConfigInfo *snapshotConfigInfo;
extern int snapshotConfigInfoRefCount;

/* Reads the configuration and its snapshot database (or its mirror "<db>.usd"). Lock modes 1 and
 * 2 lock the database and create it when it is missing. */
SnapshotError SnapshotConfigInfoReadEx(const char *configPath, KeyLocatorCache *keyData,
                                       KeySafeUserRing *ring, int lockMode, bool mirror,
                                       SnapshotConfigInfo **info);
/* As ReadEx; createDatabase false never creates a missing database (for readers that must leave
 * the VM's directory untouched). */
SnapshotError SnapshotConfigInfoReadWork(const char *configPath, KeyLocatorCache *keyData,
                                         KeySafeUserRing *ring, int lockMode, bool mirror,
                                         bool createDatabase, SnapshotConfigInfo **info);
SnapshotError SnapshotConfigInfoRead(const char *configPath, KeyLocatorCache *keyData,
                                     KeySafeUserRing *ring, int lockMode,
                                     SnapshotConfigInfo **info);
SnapshotError SnapshotConfigInfoReadAndExpand(const char *configPath, KeyLocatorCache *keyData,
                                              KeySafeUserRing *ring, int lockMode,
                                              bool tolerateMissing, SnapshotConfigInfo **info);
/* ReadAndExpand without tolerance of missing files. */
SnapshotError SnapshotConfigInfoGet(const char *configPath, KeyLocatorCache *keyData,
                                    KeySafeUserRing *ring, int lockMode, SnapshotConfigInfo **info);
/* The record from two NUL-terminated texts (databaseText may be NULL); no file is opened. */
SnapshotError SnapshotConfigInfoReadFromBuffers(const char *configText, const char *databaseText,
                                                SnapshotConfigInfo **info);
/* Both dictionaries regenerated and serialised; the texts are freed with free(). */
SnapshotError SnapshotConfigInfoToBuffers(SnapshotConfigInfo *info, char **configText,
                                          size_t *configLength, char **databaseText,
                                          size_t *databaseLength);
SnapshotError SnapshotConfigInfoReadFromDictionaries(SnapshotConfigHolder *config,
                                                     SnapshotConfigHolder *database, int lockMode,
                                                     SnapshotConfigInfo *info);
void SnapshotConfigInfoWriteToDict(SnapshotConfigInfo *info, SnapshotConfigHolder *config,
                                   SnapshotConfigHolder *database);
SnapshotError SnapshotConfigInfoWriteEx(SnapshotConfigInfo *info, bool mirror);
SnapshotError SnapshotConfigInfoWrite(SnapshotConfigInfo *info);
/* Writes the changed dictionaries through their open files. */
SnapshotError SnapshotConfigWrite(SnapshotConfigInfo *info, bool mirror);
/* Resolves the VM's files and its disks; *firstMissing (when given) receives a copy of the
 * first file that could not be found. */
SnapshotError SnapshotConfigInfoExpand(SnapshotConfigInfo *info, bool tolerateMissing,
                                       char **firstMissing = nullptr);
void SnapshotConfigInfoExpandVM(SnapshotConfigInfo *info);
SnapshotError SnapshotConfigInfoExpandDisks(SnapshotConfigInfo *info, bool tolerateMissing,
                                            char **firstMissing);
SnapshotError SnapshotConfigGenNewDataKeys(SnapshotConfigInfo *info);
SnapshotError SnapshotConfigCopySettings(SnapshotConfigInfo *source, SnapshotConfigInfo *target);
SnapshotError SnapshotConfigCacheOn(const char *configPath, KeyLocatorCache *keyData,
                                    KeySafeUserRing *ring);
void SnapshotConfigCacheOff(void);
/* Frees the record unless it is the cached one. NULL is allowed. */
void SnapshotConfigInfoRelease(SnapshotConfigInfo *info);
/* Closes the record's files, wipes its keys and frees it. NULL is allowed. */
void SnapshotConfigInfoFree(SnapshotConfigInfo *info);
/* "<directory>/<name without a configuration extension>.quen" of the full config path. */
SnapshotError SnapshotConfigGetQuenPath(const char *configPath, char **path);
/* One more replay record names path. */
void SnapshotConfigAddRef(SnapshotConfigInfo *info, const char *path);

/* The tree. Walks are iterative: the depth of a tree costs no stack. */
SnapshotNode *SnapshotTreeFindUID(SnapshotNode *node, int32_t uid);
/* Visits node and everything below and after it (node, its children, then its later siblings);
 * a callback returning FALSE ends the walk. */
void SnapshotTreeIterate(SnapshotNode *root, bool (*callback)(SnapshotNode *node, void *data),
                         void *data);
/* Appends child as the last child of parent. */
void SnapshotNodeAddChild(SnapshotNode *parent, SnapshotNode *child);
/* Unlinks node (with its subtree) from its parent. */
void SnapshotNodeRemove(SnapshotNode *node);
/* Frees node and its subtree (not its siblings). */
void SnapshotNodeFree(SnapshotNode *node);

/*
 * File enumeration and the disk check.
 */
SnapshotError SnapshotFileEnumAddSnapshotFiles(SnapshotConfigInfo *info, int32_t uid,
                                               SnapshotFileList **list, int *count);

/* TRUE when the configuration could be loaded; every out argument is optional, cleared first;
 * *mode is a new string. */
bool FindDiskInConfig(const char *configPath, const char *diskFullPath, bool *found, bool *hasRedo,
                      char **mode, bool *suspended);
/* The same over a loaded configuration dictionary. */
void FindDiskInDictionary(Dictionary *dict, const char *configPath, const char *diskFullPath,
                          bool *found, bool *hasRedo, char **mode, bool *suspended);
SnapshotError AnalyzeSnapshotTree(const char *configPath, const char *diskFullPath, bool *inTree,
                                  bool *isCurrent, int *numStates);
bool IsDiskModifySafe(const char *path, bool baseDiskOnly, bool checkSuspended);

/*
 * The snapshot tree handed to callers (snapshotTree).
 */

/* The UID of a snapshot taken uncommitted in this process, 0 for none; while it is set every
 * operation that changes the tree is refused with UNCOMMITTED. */
extern int32_t snapshotUncommittedUID;

/* UNCOMMITTED while a snapshot is pending, INVAL without a configuration path: the refusals every
 * operation that changes a VM starts with. */
inline SnapshotError SnapshotChangeRefusal(const char *configPath) {
  if (snapshotUncommittedUID != 0) {
    return SnapshotKind(SNAPSHOT_ERROR_UNCOMMITTED);
  }
  return configPath == nullptr ? SnapshotKind(SNAPSHOT_ERROR_INVAL) : kSnapshotSuccess;
}

/*
 * Deleting snapshots (snapshotDelete). The record is written before any file goes; a file goes
 * only when it lies inside the VM's directory or its working directory.
 */
struct SnapshotDeleteContext {
  SnapshotConfigInfo *info;
  bool deleteStateFile; /* clear: a state file that is the suspend checkpoint stays */
};

/* path (relative: to the VM directory) lies inside the VM's directory or its configured working
 * directory, with "../" and linked directories resolved; logs a refusal. */
bool SnapshotMayDelete(const SnapshotConfigInfo *info, const std::string &path);
/* The same for a disk and every extent it names. */
bool SnapshotDiskMayBeDeleted(const SnapshotConfigInfo *info, const std::string &path);
/* A file-lock error (0: held by another) as a snapshot error. */
SnapshotError SnapshotLockError(int lockError);
/* A relative path is taken under the VM directory; without info the path is used as given. */
void SnapshotDeleteFile(SnapshotConfigInfo *info, const char *path);
void SnapshotDeleteDirectoryTree(SnapshotConfigInfo *info, const char *path);
/* name NULL: "<config file name>-vss_manifests<uid>.zip". */
void SnapshotDeleteBackupManifest(SnapshotConfigInfo *info, int32_t uid, const char *name);
/* The redo logs that may go with node (newest first); with walkUp also the chain of single-child
 * redo logs above them that no snapshot owns. The info must be expanded. */
SnapshotFileList *SnapshotGenerateDeleteDisks(SnapshotConfigInfo *info, SnapshotNode *node,
                                              bool walkUp);
/* Unlinks the disks of the list and frees it. */
void SnapshotDeleteDiskList(SnapshotConfigInfo *info, SnapshotFileList *list);
void SnapshotDeleteDisks(SnapshotConfigInfo *info, SnapshotNode *node, bool walkUp);
/* Takes the screenshot out of the tree, writes the record, deletes its image; nothing when the
 * image cannot be found. */
SnapshotError SnapshotDeleteScreenshot(SnapshotConfigInfo *info, SnapshotNode *node);
/* Takes node out of the tree (its children move up to its parent), writes the record, then
 * deletes the files only it used. On failure the tree is as it was. */
SnapshotError SnapshotDeleteNode(SnapshotNode *node, SnapshotDeleteContext *context);
/* All uids are checked first (0: INVAL, unknown: UNKNOWNUID) and nothing is deleted when one
 * fails. Sets needConsolidate; the caller writes the record at the end. */
SnapshotError SnapshotDelete(SnapshotConfigInfo *info, const int32_t *uids, int count,
                             bool withChildren, bool deleteStateFile);

/*
 * Uncommitted snapshots and tier membership (snapshotUncommitted).
 */
/* Deletes a left-over uncommitted snapshot recorded in the mirror database, and the mirror. */
void SnapshotCleanupUncommitted(const char *configPath, KeyLocatorCache *keyData,
                                KeySafeUserRing *ring);
/* *inNoTier: the snapshot now belongs to no tier. The oldest snapshot left in the tier takes the
 * removed one's names and client flags. */
SnapshotError SnapshotRemoveSnapshotFromTier(SnapshotConfigInfo *info, int32_t snapshotUid,
                                             int32_t tierUid, bool *inNoTier);

/* Tree-walk state of SnapshotTierCountSnapshot. */
struct SnapshotTierCount {
  int32_t tierUid;
  int32_t newestUid;
  uint64_t newestTime;
  int count;
};
/* Counts the node once per occurrence of the tier in its list and keeps the newest (on equal
 * times the later one). */
bool SnapshotTierCountSnapshot(SnapshotNode *node, void *data);

/* Builds the tree of an open record: expands the VM's own paths, compacts its MRU list and moves
 * its clone-of list into the tree. */
SnapshotError SnapshotDoGetTree(SnapshotConfigInfo *info, SnapshotTree **tree);
/* Appends a drawing of the node tree below node: one line per leaf, each uid in an 8-character
 * cell, a sibling's line starting with "+------>" under its parent's cell. */
void SnapshotTreePrint(const SnapshotNode *node, std::string *text, int depth);

/*
 * The disk tree (snapshotDisk): every disk file of the VM arranged by parent links, the root an
 * empty node whose children are the base disks.
 */
struct SnapshotDiskNode {
  SnapshotDiskNode *parent = nullptr; /* the root for a base disk, NULL for the root */
  SnapshotDiskNode *nextSibling = nullptr;
  SnapshotDiskNode *firstChild = nullptr;
  std::string deviceName; /* "scsi%d:%d" or "ide%d:%d" of the entry that added it */
  std::string fileName;   /* as the entry or the parent hint gave it */
  uint8_t cacheFile = 0;  /* a current-state disk's read or write cache file */
  uint8_t native = 0;     /* the disk carries a native parent hint */
  uint8_t deletable = 1;  /* DDB "deletable"; 1 when absent or not opened */
  uint8_t fileFound = 0;  /* the disk was opened */
  uint8_t hostedEmulation = 0;
  uint32_t refCount = 0;
  SnapshotNode *owner = nullptr; /* the record listing it as one of its disks */
};

/* Receives a copy of the name on which a build failed. */
struct SnapshotDiskTreeErrorDetail {
  char *name;
  uint32_t word;
};

struct SnapshotDiskTreeOptions {
  uint8_t skipIndependent;      /* entries of a non-persistent mode are not added */
  uint8_t skipSentinels;        /* a sentinel disk is added without being opened */
  uint8_t ignoreHttpParents;    /* an "http://" parent hint counts as none */
  uint8_t currentStateOpenMode; /* the current state's persistent disks open with flags 17 */
  uint8_t continueOnError;      /* failed disks, parents and entries do not stop the build */
  SnapshotDiskTreeErrorDetail *errorDetail; /* may be NULL */
};

/* Builds with options 1, 1, 1, 0, 0. */
SnapshotError SnapshotDiskTreeGet(SnapshotConfigInfo *info, SnapshotDiskNode **tree);
/* With caching on, the first tree built is kept and later builds hand it out again, each with
 * every node's reference count raised by one. */
SnapshotError SnapshotDiskTreeBuild(SnapshotConfigInfo *info,
                                    const SnapshotDiskTreeOptions *options,
                                    SnapshotDiskNode **tree);
SnapshotError SnapshotDiskTreeAddFromSnapshot(const SnapshotDiskTreeOptions *options,
                                              SnapshotConfigInfo *info, SnapshotNode *record,
                                              SnapshotDiskNode *root);
/* Every record with a state file from first on: a record, its children, then its next sibling. */
SnapshotError SnapshotDiskTreeAddSnapshots(SnapshotConfigInfo *info,
                                           const SnapshotDiskTreeOptions *options,
                                           SnapshotNode *first, SnapshotDiskNode *root);
/* Adds the disk and, first, its ancestors found by their parent hints; a disk already in the tree
 * is returned as it is. */
SnapshotError SnapshotDiskTreeAddDiskHierarchy(SnapshotConfigInfo *info,
                                               const SnapshotDiskTreeOptions *options,
                                               const char *deviceName, const char *fileName,
                                               bool fileFound, bool hostedEmulation,
                                               SnapshotDiskNode *root, bool currentStatePersistent,
                                               SnapshotDiskNode **node);
/* The first node (a node, its later siblings with their subtrees, then its children) naming the
 * same file as path; NULL when none does. */
SnapshotDiskNode *SnapshotDiskTreeFind(SnapshotDiskNode *tree, const char *path);
/* Calls callback on every node in the order of SnapshotDiskTreeFind; the first failure ends the
 * walk and is returned. */
SnapshotError SnapshotDiskTreeWalk(SnapshotDiskNode *tree,
                                   SnapshotError (*callback)(SnapshotDiskNode *node, void *data),
                                   void *data);
/* Drops the caller's hold on the tree; with dropCache the cached tree is forgotten first, so that
 * the next build sees the disks as they now are. NULL is allowed. */
void SnapshotDiskTreeFree(SnapshotDiskNode *tree, bool dropCache);
/* Every node of the subtree loses a reference; one that had the last (any, when forced) is freed
 * with its strings. */
void SnapshotDiskNodeRelease(SnapshotDiskNode *node, bool force);
void SnapshotDiskTreeCacheOn(void);
void SnapshotDiskTreeCacheOff(void);
/* Logs the nodes as a table and as a drawing. */
void SnapshotDiskTreePrint(SnapshotDiskNode *tree);
/* The disk is in the database's sentinel list (as given, by base name or by full path). */
bool SnapshotDiskIsSentinel(const SnapshotConfigInfo *info, const char *path);

/*
 * Engine utilities (snapshotEngineUtil).
 */

/* A walk's record of the node it stands on. */
struct SnapshotWalkRef {
  SnapshotNode *node;
};

/* Progress of a job over several units (disks or ranges). */
typedef bool (*SnapshotProgressFunc)(void *data, int percent);
struct SnapshotProgressRecord {
  SnapshotProgressFunc callback;
  void *callbackData;
  uint32_t units;
  uint32_t unitsDone;
};

/* Tree-walk callback: stores the node's uid in *data (an int32_t) when data is given. */
bool SnapshotNodeUID(SnapshotNode *node, void *data);
/* Nodes with a state file in node's subtree and the subtrees of its later siblings; screenshots
 * only withScreenshots. */
int SnapshotTreeCount(const SnapshotNode *node, bool withScreenshots);
int SnapshotTreeCountAll(const SnapshotNode *node);
int32_t SnapshotRefUID(const SnapshotWalkRef *ref);
/* Removes the first occurrence of tierUid from the node's tier list. */
SnapshotError SnapshotRemoveTierFromNode(SnapshotNode *node, int32_t tierUid);
/* Keeps, in order, the uids naming a snapshot of the tree, moves them to the front and zeroes the
 * rest; returns count. */
int SnapshotPruneUIDs(const SnapshotConfigInfo *info, int count, int32_t *uids);
/* The replay record of snapshot uid when it has exactly one, else NULL. */
SnapshotTovanRecord *SnapshotTovanForSnapshot(SnapshotConfigInfo *info, int32_t uid);
/* Disk-library progress of the current unit turned into the whole job's percentage. */
bool SnapshotShrinkProgress(void *progressRecord, uint64_t done, uint64_t total);
/* Depth first: a node keeps *flag only when all its children (after their own pass) have it. */
void SnapshotDiskTreeAllFlag(SnapshotDiskNode *node, uint8_t SnapshotDiskNode::*flag);
/* Names a list may hold; a NULL list means every name. */
struct SnapshotDiskTreeFilter {
  const SnapshotFileList *const *names; /* NULL: no list; *names NULL: an empty list */
};
bool SnapshotDiskTreeNameListed(const SnapshotDiskNode *node, const SnapshotDiskTreeFilter *filter);
/* No compatibility test exists: success, both answers FALSE. */
SnapshotError SnapshotDiskCompatCheck(SnapshotDiskNode *disk, bool *compatible, bool *checked);

/* The engine's temporary records and their release functions; each takes NULL. */
struct SnapshotStringArrays {
  int count;
  char **first;
  char **second;
  int otherCount;
  char **otherFirst;
  char **otherSecond;
};
void SnapshotFreeStringArrays(SnapshotStringArrays *arrays);
struct SnapshotStringPairItem {
  char *strings[2];
};
struct SnapshotStringPairArray {
  int count;
  SnapshotStringPairItem *items;
};
void SnapshotFreeStringPairArray(SnapshotStringPairArray *array);
struct SnapshotOneString {
  char *string;
};
void SnapshotFreeOneString(SnapshotOneString *record);
struct SnapshotThreeStrings {
  char *strings[3];
};
/* withRecord also frees the record itself. */
void SnapshotFreeThreeStrings(SnapshotThreeStrings *record, bool withRecord);
struct SnapshotStringPairNode {
  char *first;
  char *second;
  SnapshotStringPairNode *next;
};
void SnapshotFreeStringPairList(SnapshotStringPairNode *list);
struct SnapshotInfoHolder {
  SnapshotConfigInfo *info;
};
void SnapshotFreeInfoHolder(SnapshotInfoHolder *holder);

/*
 * Whole files, dictionary files and checkpoint files of a VM (snapshotDumper).
 */
struct DiskHandle;
struct DivuVovCreateParam;

/* Set in the VM process itself, where files are created under the VM's own settings. */
extern bool snapshotInVMProcess;

/* The whole file read (with dataKey unless plain) into a new buffer; maximumSize 0 sets no
 * limit. On failure *buffer is NULL and *length -1. */
SnapshotError SnapshotGetFileData(const char *path, CryptoKey *dataKey, bool plain,
                                  uint64_t maximumSize, void **buffer, int64_t *length);
/* Writes the whole file with the VM's share mode and data key (unless plain); length -1 deletes
 * it (a missing file is success). */
SnapshotError SnapshotSetFileData(SnapshotConfigInfo *info, const char *path, bool plain,
                                  const void *data, int64_t length);
/* The dictionary file unlocked and written again (encrypted part included) into a new text. */
SnapshotError SnapshotGetDictData(const char *path, KeyLocatorCache *keyData, KeySafeUserRing *ring,
                                  char **text, size_t *length);
/* A new dictionary file (it must not exist) from the text, encrypted for the VM's user keys when
 * its configuration is; length -1 deletes it. */
SnapshotError SnapshotSetDictData(SnapshotConfigInfo *info, const char *path, const char *text,
                                  int64_t length);

/* Records code as the dumper's file error when it has none yet, and logs it. */
void SnapshotDumperFileError(Dumper *dumper, const char *operation, int code);
/* Installs the file and the holder's operations in the dumper; the dumper's close frees both. */
SnapshotDumperFile *SnapshotDumperAttachEncFile(Dumper *dumper, EncFile *handle);
/* Only in the VM process; elsewhere INVAL. */
SnapshotError Snapshot_ZOXEncFileCreate(const char *configPath, KeyLocatorCache *keyData,
                                        KeySafeUserRing *ring, const char *filePath, bool overwrite,
                                        EncFile **handle);
SnapshotDumperFile *Snapshot_ZOXDumperOpen(const char *configPath, KeyLocatorCache *keyData,
                                           KeySafeUserRing *ring, const char *filePath,
                                           bool overwrite, Dumper *dumper);
/* Saves or restores a 4-byte item without indexes. */
bool SnapshotDumperInt32(Dumper *dumper, bool save, const char *name, int32_t *value);
/* The first length bytes of the block name; the rest (below 4 GiB) is read and dropped. */
bool SnapshotDumperReadBlockPrefix(Dumper *dumper, const char *name, void *buffer, size_t length);
/* Save: a block of *length bytes of *data and reserve zero bytes. Restore: the block into a new
 * *data of *length bytes. Blocks of 4 GiB and more are refused. */
bool SnapshotDumperBlock(Dumper *dumper, bool save, const char *name, void **data, size_t *length,
                         size_t reserve, int32_t index);
/* Clone parameters of source: bits 2-3 of the flags the allocation policy (0: 3), bits 0-1 force
 * a 2 GB preallocated (1), 2 GB sparse (2) or compressed sparse (3) clone; flags above 15 are
 * INVAL. */
DivuVovError SnapshotCloneDiskParam(DiskHandle *source, const char *destinationPath,
                                    const uint32_t *cloneFlags, DivuVovCreateParam *param);

/*
 * Branching disks (snapshotBranch).
 */
constexpr uint32_t SNAPSHOT_BRANCH_OVERWRITE = 0x02; /* a file of the child's name is replaced */
constexpr uint32_t SNAPSHOT_BRANCH_NATIVE_REQUIRED = 0x08;
constexpr uint32_t SNAPSHOT_BRANCH_PASS_ON = 0x10; /* handed to the child's create flags */
constexpr uint32_t SNAPSHOT_BRANCH_BUMP_CTK_EPOCH = 0x20;
constexpr uint32_t SNAPSHOT_BRANCH_RESET_CTK = 0x40; /* of the parent, first (revert) */
constexpr uint32_t SNAPSHOT_BRANCH_NATIVE_PREFERRED = 0x80;

struct SnapshotChildNameRequest {
  const char *parentPath;
  const char *workingDirectory; /* NULL: the VM directory */
  const char *searchPath;       /* ';'-separated, relative to the VM directory */
  const char *vmDirectory;
  bool overwrite;
  bool linkedClone;
  bool redoNotWithParent;
  int skip; /* free names passed over first */
};
/* The full path of a new child of the parent: "<base>-NNNNNN.<ext>" (a six-digit suffix of the
 * parent replaced) or, for a linked clone, "<base>-clN.<ext>"; never a name the VM's search path
 * finds or a file that exists where the child would go. "" when none is free. */
std::string SnapshotChildName(const SnapshotChildNameRequest &request);
/* encryptionChoice NULL or 0: as the parent; 1 plain; 2 descriptor only; 3 data and descriptor.
 * Five names are tried when a name is taken meanwhile. */
SnapshotError SnapshotBranchDisk(SnapshotConfigInfo *info, SnapshotDiskInfo *disk, uint32_t flags,
                                 bool linkedClone, const int *encryptionChoice);
/* Every disk of node whose name differs from savedNames is unlinked and named as before. */
void SnapshotBranchUndo(SnapshotConfigInfo *info, SnapshotNode *node,
                        const std::vector<std::string> &savedNames);
/* Branches node's persistent disks (node NULL: the current state); on failure no child is left
 * and every disk keeps its old name. */
SnapshotError SnapshotBranch(SnapshotConfigInfo *info, uint32_t flags, bool linkedClone,
                             const int *encryptionChoice, SnapshotNode *node);

/*
 * Taking snapshots and screenshots (snapshotTake).
 */
/* "<vm>-Snapshot<uid>.tavo", or "<vm>-Screenshot<uid>.png". */
std::string SnapshotStateFileName(const SnapshotConfigInfo *info, int32_t uid, bool screenshot);
/* Free space of the working directory's file system against snapshot.minFreeSpace (unsigned),
 * then the number of snapshots (screenshots not counted) against snapshot.maxSnapshots (below 0:
 * no limit). */
SnapshotError SnapshotCheckSpaceAndSnapshotNum(SnapshotConfigInfo *info);
/* The pre-checks of a new node of type state: not a roaming VM, no independent disk when the
 * snapshot keeps a running or suspended state (1, 2), then space and count. */
SnapshotError SnapshotAllowTakeWithState(SnapshotConfigInfo *info, int32_t state);
/* The first uid after snapshot.lastUID whose files are nowhere the VM looks nor where they would
 * be made; it becomes snapshot.lastUID. */
SnapshotError SnapshotAllocUID(SnapshotConfigInfo *info, int32_t state, int32_t *uid);
/* A screenshot node holding the image of the suspended state, under the current snapshot. */
SnapshotError SnapshotScreenshotCreate(const char *configPath, KeyLocatorCache *keyData,
                                       KeySafeUserRing *ring, const char *displayName,
                                       const char *description, int32_t clientFlags, int32_t *uid);
