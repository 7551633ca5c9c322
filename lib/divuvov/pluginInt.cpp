/*
 * The plugin registry: loading plugin libraries, the registration rules, references held by
 * plugin users, and unloading at library exit.
 */
#include "pluginInt.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "divuVovInt.h"
#include "err.h"
#include "log.h"
#include "panic.h"
#include "userlock.h"
#include "util.h"

// Keeps a process-wide list of plugins, keyed by name and type, and controls how long their
// libraries stay loaded. Loading checks the file, opens it, and registers each acceptable
// descriptor as a node that counts towards its library. Users and iterators pin nodes with
// reference counts, changed under one lock that DivuVovPluginInitLock must create first. Unloading
// empties the list, frees idle nodes at once and leaves busy ones to their last
// DivuVovPluginUnref. A library record is freed when its last node goes.
#define PLUGIN_PREFIX "DIVUVOV-PLUGIN : "

namespace {

// Null before DivuVovPluginInitLock and again after DivuVovPluginUnloadAll. It is atomic so that
// racing initialisers can settle on one lock.
std::atomic<MXUserExclLock *> gPluginLock{nullptr};
// Guarded by gPluginLock. New nodes go in at the head, so walks see the latest registration first.
DivuVovPluginNode *gPluginList = nullptr;

constexpr size_t kReportBufferSize = 1024;

// The message is formatted here and passed on through "%s", so percent signs in the finished text
// are not read as format directives again. Text beyond 1023 characters is cut off.
void ReportLog(const char *format, va_list arguments) {
  char text[kReportBufferSize];
  vsnprintf(text, sizeof text, format, arguments);
  Log("%s", text);
}

void ReportWarning(const char *format, va_list arguments) {
  char text[kReportBufferSize];
  vsnprintf(text, sizeof text, format, arguments);
  Warning("%s", text);
}

void ReportPanic(const char *format, va_list arguments) {
  char text[kReportBufferSize];
  vsnprintf(text, sizeof text, format, arguments);
  Panic("%s", text);
}

bool IsDiskType(uint32_t type) {
  return type == DIVUVOV_PLUGIN_TYPE_DISK || type == DIVUVOV_PLUGIN_TYPE_TRANSPORT;
}

/* Whether a descriptor has every operation its type requires; unsupported types log. */
bool HasRequiredOperations(const DivuVovPluginDescriptor *descriptor) {
  if (IsDiskType(descriptor->type)) {
    const DivuVovPluginDiskOps &disk = descriptor->ops.disk;
    // Only these three are required. Other operations may be null and need a check before use, as
    // the extent's wait function does for flush.
    return disk.open != nullptr && disk.close != nullptr && disk.readWrite != nullptr;
  }
  if (descriptor->type == DIVUVOV_PLUGIN_TYPE_NAS) {
    const DivuVovPluginNasOps &nas = descriptor->ops.nas;
    return nas.startSession != nullptr && nas.queryCapability != nullptr &&
           nas.request != nullptr && nas.endSession != nullptr;
  }
  Log(PLUGIN_PREFIX "Warning: Attempted to register plugin of unsupported type!\n");
  return false;
}

/* Lowers the library's count for an entry that left the registry, closing the library at zero,
 * and frees the entry. */
void ReleaseNode(DivuVovPluginNode *node) {
  DivuVovPluginLibrary *library = node->library;
  // The type is read before anything is released, because the node is freed next and the
  // descriptor lies in the library that may be closed below.
  uint32_t type = node->descriptor->type;
  free(node);
  if (library == nullptr || --library->refCount != 0) {
    return;
  }
  /* A transport library belongs to the loader that handed it over. */
  if (type != DIVUVOV_PLUGIN_TYPE_TRANSPORT && library->handle != nullptr) {
    dlclose(library->handle);
  }
  free(library);
}

/* Whether a status allows nobody but root to change what it names: owned by root, and not
 * writable by group or others (a sticky directory keeps others from renaming its entries). */
bool OnlyRootControls(const struct stat &status, bool directory) {
  if (status.st_uid != 0) {
    return false;
  }
  bool othersWrite = (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  // For example, a root-owned directory with mode 0755 passes, 0775 fails, and 1777 passes because
  // of the sticky bit. A regular file with mode 1777 would still fail, since the sticky bit counts
  // only for directories.
  return !othersWrite || (directory && (status.st_mode & S_ISVTX) != 0);
}

/* The canonical path of a plugin file that only root controls: a regular file owned by root
 * that neither group nor others may write, in directories only root controls, so that no other
 * user can put code into the process, nor swap the file between this check and the load. Empty
 * with the reason when refused. */
std::string TrustedPluginPath(const char *path, std::string *reason) {
  // Links are resolved first, so the checks below, and later the load, use the real file and its
  // real parent directories.
  char *resolved = realpath(path, nullptr);
  if (resolved == nullptr) {
    *reason = Err_ErrnoToString(errno);
    return "";
  }
  std::string canonical = resolved;
  free(resolved);
  struct stat status = {};
  if (stat(canonical.c_str(), &status) != 0) {
    *reason = Err_ErrnoToString(errno);
    return "";
  }
  if (!S_ISREG(status.st_mode)) {
    *reason = "Not a regular file";
    return "";
  }
  // Checked apart from OnlyRootControls just to give a more exact reason; after this, a refusal
  // there can only come from the write bits.
  if (status.st_uid != 0) {
    *reason = "Not owned by root";
    return "";
  }
  if (!OnlyRootControls(status, false)) {
    *reason = "Writable by group or others";
    return "";
  }
  std::string directory = canonical;
  // Walks up to the root: "/usr/lib/a.so" gives "/usr/lib", then "/usr", then "/". Keeping one
  // character when the slash is at index 0 makes "/" itself get checked before the loop ends at
  // size 1.
  while (directory.size() > 1) {
    size_t slash = directory.rfind('/');
    directory.resize(slash == 0 ? 1 : slash);
    if (stat(directory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
        !OnlyRootControls(status, true)) {
      *reason = "Directory " + directory + " is not controlled by root alone";
      return "";
    }
  }
  return canonical;
}

bool EndsWithSharedLibrarySuffix(const char *path) {
  size_t length = strlen(path);
  // The suffix must end the name, so "disk.so" passes and "disk.so.1" does not. The length test
  // keeps the pointer from starting before a shorter string.
  return length >= 3 && strcmp(path + length - 3, ".so") == 0;
}

}  // namespace

// Splits the 64-bit plugin error into its low and high halves: 0x0000000500000002 is passed on as
// 2 and 5.
DivuVovError DivuVovPluginConvertError(DivuVovPluginError error) {
  return DivuVov_MakeErrorFromPlugin(static_cast<uint32_t>(error),
                                     static_cast<uint32_t>(error >> 32));
}

bool DivuVovPluginInitLock(void) {
  if (gPluginLock.load() != nullptr) {
    return true;
  }
  MXUserExclLock *lock = MXUser_CreateExclLock("divuVovPluginLock", 0xF0005100);
  if (lock == nullptr) {
    return false;
  }
  MXUserExclLock *expected = nullptr;
  // If two threads get here together, only one exchange succeeds. The loser destroys its own lock,
  // and both return true because a lock is now in place.
  if (!gPluginLock.compare_exchange_strong(expected, lock)) {
    MXUser_DestroyExclLock(lock);
  }
  return true;
}

// Does nothing while no lock exists, which covers calls made before initialisation and after
// DivuVovPluginUnloadAll has removed it.
void DivuVovPluginListLock(void) {
  MXUserExclLock *lock = gPluginLock.load();
  if (lock != nullptr) {
    MXUser_AcquireExclLock(lock);
  }
}

void DivuVovPluginListUnlock(void) {
  MXUserExclLock *lock = gPluginLock.load();
  if (lock != nullptr) {
    MXUser_ReleaseExclLock(lock);
  }
}

// Takes neither the lock nor a reference, so the caller must hold the list lock for the search.
// The same name may be registered once for each type.
DivuVovPluginNode *DivuVovPluginFind(const char *name, uint32_t type) {
  for (DivuVovPluginNode *node = gPluginList; node != nullptr; node = node->next) {
    if (node->descriptor->type == type && strcmp(node->descriptor->name, name) == 0) {
      return node;
    }
  }
  return nullptr;
}

DivuVovError DivuVovPluginLoad(const char *path) {
  if (path == nullptr) {
    return Fail(DIVUVOV_INVAL);
  }
  if (!EndsWithSharedLibrarySuffix(path)) {
    Log(PLUGIN_PREFIX "Not loading plugin %s: Not a shared library.\n", path);
    return Fail(DIVUVOV_INVAL);
  }
  std::string reason;
  std::string trusted = TrustedPluginPath(path, &reason);
  if (trusted.empty()) {
    Log(PLUGIN_PREFIX "Not loading plugin %s: %s.\n", path, reason.c_str());
    return Fail(DIVUVOV_INVAL);
  }
  // Opens the canonical path that was checked, not the caller's spelling of it, which could lead
  // through a link.
  void *handle = dlopen(trusted.c_str(), RTLD_LAZY);
  if (handle == nullptr) {
    const char *loaderText = dlerror();
    Log(PLUGIN_PREFIX "Failed to load plugin %s: %s.\n", path,
        loaderText != nullptr ? loaderText : "unknown error");
    return Fail(DIVUVOV_INVAL);
  }
  auto *library =
      static_cast<DivuVovPluginLibrary *>(Util_SafeCalloc(1, sizeof(DivuVovPluginLibrary)));
  library->handle = handle;
  DivuVovError error = DivuVovPluginRegisterLibrary(library, path);
  // No node took hold of the library, either because the entry point is missing or because every
  // descriptor was skipped. Nothing else would release the handle and record, so it happens here.
  // Otherwise they belong to the registered nodes and end in ReleaseNode.
  if (library->refCount == 0) {
    dlclose(handle);
    free(library);
  }
  return error;
}

DivuVovError DivuVovPluginRegisterBuiltin(void *libraryHandle) {
  auto *library =
      static_cast<DivuVovPluginLibrary *>(Util_SafeCalloc(1, sizeof(DivuVovPluginLibrary)));
  library->handle = libraryHandle;
  DivuVovError error = DivuVovPluginRegisterLibrary(library, nullptr);
  if (library->refCount == 0) {
    // Only the record is freed, as the handle came from the caller.
    free(library);
  }
  return error;
}

// Fails only when the entry point symbol is missing. Descriptors that are refused or already
// registered are skipped and the result is still Success, so callers look at library->refCount to
// learn whether any node was added.
DivuVovError DivuVovPluginRegisterLibrary(DivuVovPluginLibrary *library, const char *path) {
  /* A NULL handle looks in the program's own global symbols. */
  void *handle = library->handle != nullptr ? library->handle : RTLD_DEFAULT;
  auto *const *descriptors = static_cast<const DivuVovPluginDescriptor *const *>(
      dlsym(handle, DIVUVOV_PLUGIN_ENTRY_POINT));
  if (descriptors == nullptr) {
    return Fail(DIVUVOV_INVAL);
  }
  const char *libraryName = path != nullptr ? path : "(Ostrel internal)";
  // The symbol is itself an array of descriptor pointers ended by a null pointer. One unsuitable
  // descriptor does not stop the rest.
  for (; *descriptors != nullptr; descriptors++) {
    const DivuVovPluginDescriptor *descriptor = *descriptors;
    if (descriptor->name == nullptr) {
      Log(PLUGIN_PREFIX
          "A plugin in library \"%s\" does not specify a name; not registering "
          "the unnamed plugin.\n",
          libraryName);
      continue;
    }
    if (descriptor->version != DIVUVOV_PLUGIN_VERSION) {
      Log(PLUGIN_PREFIX
          "Version mismatch: This version of disklib only supports plugins of "
          "version %d, but plugin \"%s\" in library \"%s\" is version %d.\n",
          static_cast<int>(DIVUVOV_PLUGIN_VERSION), descriptor->name, libraryName,
          static_cast<int>(descriptor->version));
      continue;
    }
    if (descriptor->disabled < 0 || !HasRequiredOperations(descriptor)) {
      continue;
    }
    DivuVovPluginListLock();
    // This first lookup avoids running init for a plugin that is already present. The lock is
    // dropped during init, so the lookup is repeated before the node is linked in.
    bool registered = DivuVovPluginFind(descriptor->name, descriptor->type) != nullptr;
    DivuVovPluginListUnlock();
    if (registered) {
      continue;
    }
    /* The plugin's own code runs outside the lock. */
    if (descriptor->init != nullptr &&
        descriptor->init(ReportLog, ReportWarning, ReportPanic) != 0) {
      continue;
    }
    auto *node = static_cast<DivuVovPluginNode *>(Util_SafeCalloc(1, sizeof(DivuVovPluginNode)));
    node->descriptor = descriptor;
    node->library = library;
    DivuVovPluginListLock();
    registered = DivuVovPluginFind(descriptor->name, descriptor->type) != nullptr;
    if (!registered) {
      node->next = gPluginList;
      gPluginList = node;
      library->refCount++;
    }
    DivuVovPluginListUnlock();
    if (registered) {
      /* Another thread registered the same plugin meanwhile. */
      free(node);
      // init has already succeeded for this losing attempt, so exit is called to balance it.
      if (descriptor->exit != nullptr) {
        descriptor->exit();
      }
    }
  }
  return Success();
}

void DivuVovPluginUnloadAll(void) {
  // Idle nodes are collected under the lock but shut down after it is released, so plugin exit
  // code does not run with the lock held.
  std::vector<DivuVovPluginNode *> idle;
  DivuVovPluginListLock();
  while (gPluginList != nullptr) {
    DivuVovPluginNode *node = gPluginList;
    gPluginList = node->next;
    // Cutting the link keeps an iterator that still pins this node from following it to entries
    // that may be freed.
    node->next = nullptr;
    if (node->refCount > 0) {
      Log(PLUGIN_PREFIX "Warning: plugin %s is still in use when unloading.\n",
          node->descriptor->name);
      /* Its last user frees it; its library stays loaded until then. */
      node->unloaded = true;
      continue;
    }
    idle.push_back(node);
  }
  DivuVovPluginListUnlock();
  for (DivuVovPluginNode *node : idle) {
    // exit must run before ReleaseNode, which may close the library holding that code.
    if (node->descriptor->exit != nullptr) {
      node->descriptor->exit();
    }
    ReleaseNode(node);
  }
  MXUserExclLock *lock = gPluginLock.exchange(nullptr);
  if (lock != nullptr) {
    MXUser_DestroyExclLock(lock);
  }
}

// The node must already be kept alive by the list lock's protection or another reference; the
// count cannot revive a freed node.
void DivuVovPluginRef(DivuVovPluginNode *node) {
  DivuVovPluginListLock();
  node->refCount++;
  DivuVovPluginListUnlock();
}

void DivuVovPluginUnref(DivuVovPluginNode *node) {
  DivuVovPluginListLock();
  if (node->refCount == 0) {
    DivuVovPluginListUnlock();
    Panic("NOT_REACHED %s:%d\n", "lib/divuvov/pluginInt", __LINE__);
  }
  node->refCount--;
  // Decided under the lock, so only the caller that drops the last reference sees true. A node
  // that is still registered stays in the list at count zero, ready for later users.
  bool orphaned = node->unloaded && node->refCount == 0;
  DivuVovPluginListUnlock();
  if (orphaned) {
    ReleaseNode(node);
  }
}

namespace {

/* The first entry of the type from node on; call with the lock held. */
DivuVovPluginNode *FirstOfType(DivuVovPluginNode *node, uint32_t type) {
  while (node != nullptr && node->descriptor->type != type) {
    node = node->next;
  }
  return node;
}

}  // namespace

// The returned node is pinned, so it cannot be freed while the caller works on it without the
// lock. Finish with DivuVovPluginIterEnd, or walk on until null.
DivuVovPluginNode *DivuVovPluginIterBegin(DivuVovPluginIter *iterator, uint32_t type) {
  iterator->type = type;
  DivuVovPluginListLock();
  iterator->node = FirstOfType(gPluginList, type);
  if (iterator->node != nullptr) {
    iterator->node->refCount++;
  }
  DivuVovPluginListUnlock();
  return iterator->node;
}

DivuVovPluginNode *DivuVovPluginIterNext(DivuVovPluginIter *iterator) {
  DivuVovPluginNode *current = iterator->node;
  if (current == nullptr) {
    return nullptr;
  }
  DivuVovPluginListLock();
  /* An entry unloaded meanwhile has no successor: the walk ends. */
  iterator->node = FirstOfType(current->next, iterator->type);
  if (iterator->node != nullptr) {
    // The next node is pinned under the same lock that found it, before the current one is let go.
    // The unref comes after unlocking because it takes the lock itself.
    iterator->node->refCount++;
  }
  DivuVovPluginListUnlock();
  DivuVovPluginUnref(current);
  return iterator->node;
}

// With drop false the iterator's reference passes to the caller, who must release it with
// DivuVovPluginUnref. This suits a search that keeps the node it found.
void DivuVovPluginIterEnd(DivuVovPluginIter *iterator, bool drop) {
  if (drop && iterator->node != nullptr) {
    DivuVovPluginUnref(iterator->node);
  }
  iterator->node = nullptr;
}
