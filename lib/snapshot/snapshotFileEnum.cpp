/*
 * The files that belong to a virtual machine, listed by kind: configuration companions, the
 * suspend state, the files of one snapshot, the log files and the disks of the current state.
 * Every query reads the VM's record, collects full paths and releases the record; none of them
 * creates or changes a file.
 */
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "dictionary.h"
#include "file.h"
#include "log.h"
#include "snapshotInt.h"
#include "util.h"

namespace {

constexpr SnapshotError kSuccess = {SNAPSHOT_ERROR_SUCCESS, 0};
constexpr SnapshotError kInvalid = {SNAPSHOT_ERROR_INVAL, 0};

bool Failed(SnapshotError error) {
  return error.kind != SNAPSHOT_ERROR_SUCCESS;
}

/* A list being built: paths pushed at the head, counted. */
struct FileListBuilder {
  // The head of the list is the path pushed last, and the queries rely on it: right after the
  // state file is pushed, files.list->string is read as the state file's path.
  SnapshotFileList *list = nullptr;
  int count = 0;

  void Push(const std::string &path) {
    SnapshotFileListPush(&list, path.c_str());
    count++;
  }
  void PushIfExists(const std::string &path) {
    if (!path.empty() && File_Exists(path.c_str())) {
      Push(path);
    }
  }
  // Hand gives the list to the caller and empties the builder, so the destructor has nothing left
  // to free. A builder that goes out of scope without Hand frees its list there.
  void Hand(SnapshotFileList **out, int *outCount) {
    *out = list;
    if (outCount != nullptr) {
      *outCount = count;
    }
    list = nullptr;
    count = 0;
  }
  ~FileListBuilder() { SnapshotFreeStringList(list); }
};

// Copies the text and frees the original, so the text must come from malloc. Null gives an empty
// string, which PushIfExists then passes over.
std::string TakeString(char *text) {
  std::string value = text == nullptr ? "" : text;
  free(text);
  return value;
}

/* The queries read under the database's shared lock and never create the database. */
SnapshotError ReadRecord(const char *configPath, KeyLocatorCache *keyData, KeySafeUserRing *ring,
                         bool expand, SnapshotConfigInfo **info) {
  SnapshotError error =
      SnapshotConfigInfoReadWork(configPath, keyData, ring, SNAPSHOT_LOCK_READ, false, false, info);
  if (Failed(error) || !expand) {
    return error;
  }
  error = SnapshotConfigInfoExpand(*info, true);
  // A record that can't be expanded is released and nulled here, so a caller that gets an error
  // returns at once with nothing to clean up.
  if (Failed(error)) {
    SnapshotConfigInfoRelease(*info);
    *info = nullptr;
  }
  return error;
}

// Clears the outputs before judging the arguments, so a refused query still leaves a null list and
// a count of 0. The count pointer may be null; configPath and list may not.
bool StartQuery(const char *configPath, SnapshotFileList **list, int *count) {
  if (list != nullptr) {
    *list = nullptr;
  }
  if (count != nullptr) {
    *count = 0;
  }
  return configPath != nullptr && list != nullptr;
}

/* The rotated copies "<base>-<n>.<extension>" (or "<base>-<n>" for a name without extension)
 * with n below keep that exist, in the order of n. They are found in the directory listing rather
 * than probed one by one, so a huge keep count costs nothing. */
std::vector<std::string> RotatedCopies(const std::string &path, int32_t keep) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0: the directory is then empty and the
  // name is the whole path.
  size_t slash = path.rfind('/');
  std::string directory = path.substr(0, slash + 1);
  std::string name = path.substr(slash + 1);
  // For "run.log" the stem is "run-" and the suffix ".log"; for a plain "run" they are "run-" and
  // an empty string.
  size_t dot = name.rfind('.');
  std::string stem = (dot == std::string::npos ? name : name.substr(0, dot)) + "-";
  std::string suffix = dot == std::string::npos ? "" : name.substr(dot);

  std::map<int32_t, std::string> copies;
  char **entries = nullptr;
  int count = File_ListDirectory(directory.c_str(), &entries);
  for (int index = 0; index < count; index++) {
    std::string_view entry = entries[index];
    // The strict comparison leaves at least one character between stem and suffix, so digits[0]
    // below can be read. "run-.log" has 8 characters, no more than 4 + 4, and is passed over.
    if (entry.size() > stem.size() + suffix.size() && entry.substr(0, stem.size()) == stem &&
        entry.substr(entry.size() - suffix.size()) == suffix) {
      std::string_view digits =
          entry.substr(stem.size(), entry.size() - stem.size() - suffix.size());
      // At most ten digits keep stoll in range, and refusing leading zeros gives a number a single
      // spelling, so two files can't compete for one map key. "0" and "12" pass, "07" and "1a"
      // don't. With keep 3 the numbers 0, 1 and 2 are taken.
      bool canonical = digits.size() <= 10 && (digits.size() == 1 || digits[0] != '0') &&
                       digits.find_first_not_of("0123456789") == std::string_view::npos;
      int64_t number = canonical ? std::stoll(std::string(digits)) : -1;
      if (canonical && number < keep) {
        copies[static_cast<int32_t>(number)] = directory + std::string(entry);
      }
    }
    // The views entry and digits point into this buffer, so it is freed after their last use; the
    // map holds its own string.
    free(entries[index]);
  }
  free(entries);
  std::vector<std::string> found;
  // The map is walked by number, so copy 2 comes before copy 10, which an order by name would
  // reverse.
  for (auto &[number, copy] : copies) {
    found.push_back(std::move(copy));
  }
  return found;
}

}  // namespace

// Writes through list and count without testing them, so both must be valid; the queries below
// pass a local counter because their own count may be null.
SnapshotError SnapshotFileEnumAddSnapshotFiles(SnapshotConfigInfo *info, int32_t uid,
                                               SnapshotFileList **list, int *count) {
  *list = nullptr;
  *count = 0;
  SnapshotNode *node = SnapshotTreeFindUID(info->root, uid);
  char *statePath = nullptr;
  // An unknown uid, a record without a state file and a state file the search can't find give the
  // same answer: NOTFOUND with an empty list.
  if (node == nullptr || node->fileName.empty() ||
      !SnapshotFindFileInSearchPath(info, node->fileName.c_str(), &statePath)) {
    return {SNAPSHOT_ERROR_NOTFOUND, 0};
  }
  FileListBuilder files;
  files.Push(TakeString(statePath));
  char *memoryPath = SnapshotMemoryFileName(files.list->string);
  files.PushIfExists(TakeString(memoryPath));
  for (const SnapshotDiskInfo &disk : node->disks) {
    // A disk is listed by its recorded name whether or not the file exists, unlike the memory file
    // above, which is listed only when present.
    if (!disk.fileName.empty()) {
      files.Push(disk.fileName);
    }
  }
  for (const SnapshotTovanRecord &record : node->tovans) {
    if (record.fileName.empty()) {
      continue;
    }
    // A full path is listed as it stands. A relative one is completed from the working directory
    // and the VM directory, and left out when that gives null.
    if (File_IsFullPath(record.fileName.c_str())) {
      files.Push(record.fileName);
      continue;
    }
    char *fullPath = Snapshot_MakeFullPath(info->workingDir.c_str(), info->vmDirectory.c_str(),
                                           record.fileName.c_str());
    if (fullPath != nullptr) {
      files.Push(TakeString(fullPath));
    }
  }
  files.Hand(list, count);
  return kSuccess;
}

SnapshotError Snapshot_GetConfigFiles(const char *configPath, KeyLocatorCache *keyData,
                                      KeySafeUserRing *ring, SnapshotFileList **list, int *count) {
  if (!StartQuery(configPath, list, count)) {
    return kInvalid;
  }
  SnapshotConfigInfo *info = nullptr;
  SnapshotError error = ReadRecord(configPath, keyData, ring, true, &info);
  if (Failed(error)) {
    return error;
  }
  FileListBuilder files;
  files.PushIfExists(info->nvramPath);
  files.PushIfExists(info->databasePath);
  SnapshotConfigInfoRelease(info);
  files.Hand(list, count);
  return kSuccess;
}

SnapshotError Snapshot_GetSuspendFiles(const char *configPath, KeyLocatorCache *keyData,
                                       KeySafeUserRing *ring, SnapshotFileList **list, int *count) {
  if (!StartQuery(configPath, list, count)) {
    return kInvalid;
  }
  SnapshotConfigInfo *info = nullptr;
  SnapshotError error = ReadRecord(configPath, keyData, ring, false, &info);
  if (Failed(error)) {
    return error;
  }
  FileListBuilder files;
  char *statePath = nullptr;
  // When no suspend state is found the query still succeeds, with an empty list and a count of 0.
  if (SnapshotFindFileInSearchPath(info, info->checkpointFile.c_str(), &statePath)) {
    files.Push(TakeString(statePath));
    files.PushIfExists(TakeString(SnapshotMemoryFileName(files.list->string)));
  }
  SnapshotConfigInfoRelease(info);
  files.Hand(list, count);
  return kSuccess;
}

SnapshotError Snapshot_GetSnapshotFiles(const char *configPath, KeyLocatorCache *keyData,
                                        KeySafeUserRing *ring, int uid, SnapshotFileList **list,
                                        int *count) {
  // StartQuery stands first in the condition so that the outputs are cleared even when a uid of 0
  // is refused.
  if (!StartQuery(configPath, list, count) || uid == 0) {
    return kInvalid;
  }
  SnapshotConfigInfo *info = nullptr;
  SnapshotError error = ReadRecord(configPath, keyData, ring, true, &info);
  if (Failed(error)) {
    return error;
  }
  int found = 0;
  error = SnapshotFileEnumAddSnapshotFiles(info, uid, list, &found);
  SnapshotConfigInfoRelease(info);
  if (count != nullptr) {
    *count = found;
  }
  return error;
}

SnapshotError Snapshot_GetSnapshotFilesFromBuffers(const char *configText, const char *databaseText,
                                                   int uid, SnapshotFileList **list, int *count) {
  if (!StartQuery(configText, list, count) || uid == 0) {
    return kInvalid;
  }
  SnapshotConfigInfo *info = nullptr;
  SnapshotError error = SnapshotConfigInfoReadFromBuffers(configText, databaseText, &info);
  if (Failed(error)) {
    return error;
  }
  // The record stays held when the expansion fails, so success and failure both run on to the one
  // release below.
  error = SnapshotConfigInfoExpand(info, true);
  int found = 0;
  if (!Failed(error)) {
    error = SnapshotFileEnumAddSnapshotFiles(info, uid, list, &found);
  }
  SnapshotConfigInfoRelease(info);
  if (count != nullptr) {
    *count = found;
  }
  return error;
}

SnapshotError Snapshot_GetLogFiles(const char *configPath, KeyLocatorCache *keyData,
                                   KeySafeUserRing *ring, SnapshotFileList **list, int *count) {
  if (!StartQuery(configPath, list, count)) {
    return kInvalid;
  }
  SnapshotConfigInfo *info = nullptr;
  SnapshotError error = ReadRecord(configPath, keyData, ring, false, &info);
  if (Failed(error)) {
    return error;
  }
  SnapshotConfigHolder *config = &info->config;
  // The name and the keep count choose their keys separately: a configuration that defines just
  // "zox.log.keepold" takes the count from it and the name from "log.fileName". The defaults are
  // "ostrel.log" and 3.
  bool ownKeys = config->dict != nullptr && Dictionary_IsDefined(config->dict, "zox.log.filename");
  std::string name = TakeString(
      SnapshotConfigGetString(config, "ostrel.log", ownKeys ? "zox.log.fileName" : "log.fileName"));
  bool ownKeep = config->dict != nullptr && Dictionary_IsDefined(config->dict, "zox.log.keepold");
  int32_t keep = SnapshotConfigGetInt32(config, 3, ownKeep ? "zox.log.keepold" : "log.keepold");
  if (!File_IsFullPath(name.c_str())) {
    name = info->vmDirectory + "/" + name;
  }
  SnapshotConfigInfoRelease(info);

  FileListBuilder files;
  files.PushIfExists(name);
  if (keep > 0) {
    // The copies arrive lowest number first and go in at the head, so the finished list runs
    // run-2.log, run-1.log, run-0.log, run.log.
    for (const std::string &copy : RotatedCopies(name, keep)) {
      files.Push(copy);
    }
  }
  files.Hand(list, count);
  return kSuccess;
}

SnapshotError Snapshot_GetBaseDisks(const char *configPath, KeyLocatorCache *keyData,
                                    KeySafeUserRing *ring, SnapshotFileList **deviceNames,
                                    SnapshotFileList **diskFiles, int *count) {
  if (diskFiles != nullptr) {
    *diskFiles = nullptr;
  }
  if (!StartQuery(configPath, deviceNames, count) || diskFiles == nullptr) {
    return kInvalid;
  }
  SnapshotConfigInfo *info = nullptr;
  SnapshotError error = ReadRecord(configPath, keyData, ring, true, &info);
  if (Failed(error)) {
    return error;
  }
  FileListBuilder devices;
  FileListBuilder files;
  // Both lists get one entry per disk, even for an empty file name, so the same position in each
  // list means the same disk.
  for (const SnapshotDiskInfo &disk : info->currentState->disks) {
    devices.Push(disk.deviceName);
    files.Push(disk.fileName);
  }
  SnapshotConfigInfoRelease(info);
  // Hand sets the builder's count back to 0, so the number is saved first.
  int found = files.count;
  devices.Hand(deviceNames, nullptr);
  files.Hand(diskFiles, nullptr);
  if (count != nullptr) {
    *count = found;
  }
  return kSuccess;
}
