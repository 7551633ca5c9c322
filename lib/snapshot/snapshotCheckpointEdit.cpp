/*
 * Changing one block of a checkpoint (a state file or the suspend checkpoint). Items of a
 * checkpoint cannot be rewritten where they stand (a new value may differ in size, a block may be
 * compressed, an encrypted file must stay authenticated), so the whole checkpoint is copied into a
 * new file beside it, synced and renamed over the old one.
 */
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "checkpointDumper.h"
#include "fileIO.h"
#include "log.h"
#include "snapshotStateInt.h"

namespace {

struct DumperDeleter {
  void operator()(Dumper *dumper) const { Dumper_Free(dumper); }
};
using DumperPtr = std::unique_ptr<Dumper, DumperDeleter>;

bool SyncPath(const std::string &path, int flags) {
  int fd = open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  bool synced = fsync(fd) == 0;
  return close(fd) == 0 && synced;
}

}  // namespace

SnapshotError SnapshotReplaceCheckpointBlock(SnapshotConfigInfo *info, const char *path,
                                             const char *group, const char *item, const void *data,
                                             size_t length) {
  const char *function = "SnapshotReplaceCheckpointBlock";
  DumperPtr source(Dumper_Create());
  if (SnapshotDumperOpenFromInfo(source.get(), path, false, 0, info) == nullptr ||
      Dumper_BeginRestore(source.get(), nullptr, false, false) != DUMPER_ERROR_SUCCESS) {
    Log(SNAPSHOT_PREFIX "%s: Failed to initiate checkpoint restore to '%s': %s.\n", function, path,
        "cannot read the checkpoint");
    return SnapshotKind(SNAPSHOT_ERROR_DUMPER);
  }
  const uint32_t version = Dumper_GetVersion(source.get());
  const uint32_t groups = Dumper_GetGroupCount(source.get());
  char *temporaryText = FileIO_AtomicTempPath(path);
  if (temporaryText == nullptr) {
    return SnapshotKind(SNAPSHOT_ERROR_DUMPER);
  }
  const std::string temporary = SnapshotTakeString(temporaryText);
  unlink(temporary.c_str());
  DumperPtr target(Dumper_Create());
  bool ok =
      SnapshotDumperOpenFromInfo(target.get(), temporary.c_str(), true, 0, info) != nullptr &&
      Dumper_BeginSave(target.get(), groups, temporary.c_str(), version >= 8 ? 6 : 0, version);
  ok = ok && Dumper_CopyTo(source.get(), target.get(), group, item, data, length);
  ok = Dumper_EndSave(target.get(), groups) && ok;
  Dumper_EndRestore(source.get(), false);
  target.reset();
  source.reset();
  if (!ok || !SyncPath(temporary, O_RDONLY) || rename(temporary.c_str(), path) != 0) {
    Log(SNAPSHOT_PREFIX "%s: Failed to replace '%s'.\n", function, path);
    unlink(temporary.c_str());
    return SnapshotKind(SNAPSHOT_ERROR_DUMPER);
  }
  /* The rename lasts only once the directory is synced. */
  std::string directory = path;
  size_t slash = directory.rfind('/');
  directory = slash == std::string::npos ? "." : (slash == 0 ? "/" : directory.substr(0, slash));
  SyncPath(directory, O_RDONLY | O_DIRECTORY);
  return kSnapshotSuccess;
}
