/*
 * Transport plugins: a disk path "<name>://<rest>" whose name is a registered disk plugin is
 * served by that plugin. Its descriptor is made up from what the plugin's open returns, it has
 * one plugin extent, and its metadata requests go to the plugin.
 */
#include "transportPlugin.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "descriptor.h"
#include "descriptorInt.h"
#include "divuVovInt.h"
#include "extentInterface.h"
#include "pluginInt.h"
#include "util.h"

namespace {

// Binds a path to a registered plugin and runs its disk through that plugin's function table. A
// TransportPluginRef from TransportPluginAcquire carries the state: it holds a counted plugin node
// from the start, and a disk handle once TransportPluginOpenDescriptor has opened the disk.
// Metadata and geometry calls check for that handle, so before the open they fail or return
// nothing, while path translation needs only the node. TransportPluginRelease ends the reference.
// Geometry lives twice, in the plugin's handle and in the descriptor's DDB, and the functions here
// write the handle's values to the DDB.
constexpr uint32_t kAdapterIde = 1;
constexpr uint32_t kAdapterBuslogic = 2;
constexpr uint32_t kAdapterLsilogic = 3;

constexpr uint32_t kOpenParent = 0x2;
constexpr uint32_t kOpenReadOnly = 0x4;
constexpr uint32_t kOpenBuffered = 0x10;

const char kSeparator[] = "://";

const DivuVovPluginDiskOps &Ops(const TransportPluginRef *ref) {
  return ref->node->descriptor->ops.disk;
}

/* The disk plugin of a name: type 0 first, else type 2. Call with the lock held. */
DivuVovPluginNode *FindDiskPlugin(const char *name) {
  DivuVovPluginNode *node = DivuVovPluginFind(name, DIVUVOV_PLUGIN_TYPE_DISK);
  return node != nullptr ? node : DivuVovPluginFind(name, DIVUVOV_PLUGIN_TYPE_TRANSPORT);
}

// Unknown adapter numbers read as "buslogic", the same fallback AdapterFromName uses for unknown
// or absent names. A handle with adapter type 7 is thus stored as "buslogic" and comes back from
// the DDB as 2.
const char *AdapterName(uint32_t adapterType) {
  switch (adapterType) {
    case kAdapterIde:
      return "ide";
    case kAdapterLsilogic:
      return "lsilogic";
    default:
      return "buslogic";
  }
}

uint32_t AdapterFromName(const char *name) {
  if (name == nullptr) {
    return kAdapterBuslogic;
  }
  if (strcmp(name, "ide") == 0) {
    return kAdapterIde;
  }
  if (strcmp(name, "lsilogic") == 0) {
    return kAdapterLsilogic;
  }
  return kAdapterBuslogic;
}

/* A geometry value of the DDB; 0 when absent or not a number. */
uint32_t GeometryValue(DDB ddb, const char *key) {
  uint64_t value = 0;
  // A number too large for 32 bits counts as absent instead of being cut: 4294967297 gives 0,
  // where a plain cast would give 1.
  if (!DDB_GetUint64(ddb, key, &value) || value > UINT32_MAX) {
    return 0;
  }
  return static_cast<uint32_t>(value);
}

void StoreGeometry(const DivuVovPluginDiskHandle *handle, DDB ddb) {
  DDB_Set(ddb, "adapterType", "%s", AdapterName(handle->adapterType));
  DDB_Set(ddb, "geometry.cylinders", "%d", static_cast<int>(handle->cylinders));
  DDB_Set(ddb, "geometry.heads", "%d", static_cast<int>(handle->heads));
  DDB_Set(ddb, "geometry.sectors", "%d", static_cast<int>(handle->sectors));
  DDB_Set(ddb, "geometry.biosCylinders", "%d", static_cast<int>(handle->biosCylinders));
  DDB_Set(ddb, "geometry.biosHeads", "%d", static_cast<int>(handle->biosHeads));
  DDB_Set(ddb, "geometry.biosSectors", "%d", static_cast<int>(handle->biosSectors));
}

/* Asks a sized query for the size it needs: the size, or 0 when the plugin does not answer
 * "buffer too small". */
template <typename Query>
size_t NeededSize(Query query) {
  size_t needed = 0;
  // The null buffer of size 0 makes the plugin refuse and report the size. Any other answer,
  // success included, is taken as nothing to fetch.
  DivuVovPluginError answer = query(nullptr, 0, &needed);
  return answer == DIVUVOV_PLUGIN_E_BUFFER_TOOSMALL ? needed : 0;
}

}  // namespace

// Plugins of the disk type come before those of the transport type, so a disk plugin "a" and a
// transport plugin "b" give "file:nbdssl:nbd:a:b". The caller owns the text.
char *TransportPluginGetModes(void) {
  std::string modes = "file:nbdssl:nbd";
  for (uint32_t type : {DIVUVOV_PLUGIN_TYPE_DISK, DIVUVOV_PLUGIN_TYPE_TRANSPORT}) {
    DivuVovPluginIter iterator;
    for (DivuVovPluginNode *node = DivuVovPluginIterBegin(&iterator, type); node != nullptr;
         node = DivuVovPluginIterNext(&iterator)) {
      modes += ":";
      modes += node->descriptor->name;
    }
    // Each begun iteration is ended before the next type starts its own.
    DivuVovPluginIterEnd(&iterator, true);
  }
  return Util_SafeStrdup(modes.c_str());
}

TransportPluginRef *TransportPluginAcquire(const char *path) {
  if (path == nullptr) {
    return nullptr;
  }
  const char *separator = strstr(path, kSeparator);
  if (separator == nullptr) {
    return nullptr;
  }
  std::string name(path, static_cast<size_t>(separator - path));
  DivuVovPluginListLock();
  DivuVovPluginNode *node = FindDiskPlugin(name.c_str());
  if (node != nullptr) {
    // The count is raised before the lock is let go; otherwise the node could lose its last
    // reference between being found and being held.
    node->refCount++;
  }
  DivuVovPluginListUnlock();
  if (node == nullptr) {
    return nullptr;
  }
  // The zeroed memory leaves diskHandle NULL, which the other functions read as not opened yet.
  auto *ref = static_cast<TransportPluginRef *>(Util_SafeCalloc(1, sizeof(TransportPluginRef)));
  ref->node = node;
  ref->path = Util_SafeStrdup(separator + strlen(kSeparator));
  return ref;
}

// Gives back the plugin and the memory but does not close the disk handle. Calls on the handle
// reach the plugin through the node, so they must come before this.
void TransportPluginRelease(TransportPluginRef *ref) {
  if (ref == nullptr) {
    return;
  }
  DivuVovPluginUnref(ref->node);
  free(ref->path);
  free(ref);
}

char *TransportPluginTranslatePath(TransportPluginRef *ref, const char *path) {
  auto translate = Ops(ref).translatePath;
  // A plugin without a translator has its paths shown unchanged.
  if (translate == nullptr || path == nullptr) {
    return Util_SafeStrdup(path);
  }
  const char *separator = strstr(path, kSeparator);
  size_t prefixLength = separator != nullptr ? static_cast<size_t>(separator - path) + 3 : 0;
  std::string prefix(path, prefixLength);
  const char *rest = path + prefixLength;
  size_t needed = NeededSize(
      [&](char *buffer, size_t size, size_t *out) { return translate(rest, buffer, size, out); });
  if (needed == 0) {
    return Util_SafeStrdup((prefix + "???").c_str());
  }
  /* One byte more than the plugin may fill keeps the text terminated whatever it writes. */
  std::vector<char> text(needed + 1, '\0');
  size_t filled = 0;
  if (translate(rest, text.data(), needed, &filled) != 0) {
    return Util_SafeStrdup((prefix + "???").c_str());
  }
  return Util_SafeStrdup((prefix + text.data()).c_str());
}

DivuVovError TransportPluginOpenDescriptor(Descriptor *descriptor, uint32_t openFlags,
                                           ExtentListNode **extents) {
  auto *ref = static_cast<TransportPluginRef *>(descriptor->pluginReference);
  if (ref == nullptr) {
    return Fail(DIVUVOV_INVAL);
  }
  // The first two mode bits are the inverse of their open flags: 1 is set unless the open is
  // buffered, 2 unless kOpenParent is given. The read-only bit 4 passes straight through. Flags 0
  // give mode 3, flags 0x4 give 7, and flags 0x12 give 0.
  uint32_t mode =
      ((openFlags & kOpenBuffered) != 0 ? 0 : 1) + ((openFlags & kOpenParent) != 0 ? 0 : 2);
  mode |= openFlags & kOpenReadOnly;
  DivuVovPluginDiskHandle *handle = nullptr;
  DivuVovPluginError answer = Ops(ref).open(ref->path, mode, &handle);
  // Success without a handle is treated as an invalid disk. Up to here neither the descriptor nor
  // the reference has changed, so a failed open leaves both as they were.
  if (answer != 0 || handle == nullptr) {
    return answer != 0 ? DivuVovPluginConvertError(answer)
                       : DivuVovPluginConvertError(DIVUVOV_PLUGIN_E_DISK_INVAL);
  }
  // Stored before the extent is created, since the extent is built from the reference.
  ref->diskHandle = handle;
  DescriptorAddExtent(descriptor, EXTENT_TYPE_PLUGIN, DESCRIPTOR_ACCESS_RW, handle->capacity,
                      nullptr);
  descriptor->createType = DIVUVOV_CREATETYPE_PLUGIN;
  descriptor->parentCID = 0xFFFFFFFF;
  descriptor->CID = handle->descriptorCID;
  // Version 0 means the plugin named none; the DDB entry is then left alone.
  if (handle->virtualHWVersion != 0) {
    DDB_Set(descriptor->ddb, "virtualHWVersion", "%d", static_cast<int>(handle->virtualHWVersion));
  }
  TransportPluginWriteGeometry(handle, descriptor->ddb);
  Extent *extent = PluginExtentCreate(ref, openFlags, sizeof(ExtentListNode));
  extent->listNode->next = nullptr;
  if (extents != nullptr) {
    *extents = extent->listNode;
    return Success();
  }
  // With nobody to take the extent, the result of the whole call is that of the close. The
  // descriptor stays filled in.
  return extent->interface->close(extent);
}

void TransportPluginWriteGeometry(DivuVovPluginDiskHandle *handle, DDB ddb) {
  // One zero among the three discards all of them, so given and default values are never mixed.
  // With 8 heads and 64 sectors a cylinder has 512 sectors: a capacity of 1048576 gives 2048
  // cylinders. The division rounds down, and the result is capped at 32 bits.
  if (handle->cylinders == 0 || handle->heads == 0 || handle->sectors == 0) {
    handle->heads = 8;
    handle->sectors = 64;
    uint64_t cylinders = handle->capacity / (8 * 64);
    handle->cylinders = cylinders > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(cylinders);
  }
  // Must follow the step above, because the BIOS values fall back to the geometry just settled
  // there.
  if (handle->biosCylinders == 0 || handle->biosHeads == 0 || handle->biosSectors == 0) {
    handle->biosCylinders = handle->cylinders;
    handle->biosHeads = handle->heads;
    handle->biosSectors = handle->sectors;
  }
  StoreGeometry(handle, ddb);
}

DivuVovError TransportPluginSetGeometry(TransportPluginRef *ref, DDB ddb) {
  DivuVovPluginDiskHandle *handle = ref->diskHandle;
  if (handle == nullptr) {
    return Fail(DIVUVOV_INVAL);
  }
  auto setGeometry = Ops(ref).setGeometry;
  // A plugin that cannot change geometry still counts as success, but the values asked for in the
  // DDB are replaced by those the handle has.
  if (setGeometry == nullptr) {
    TransportPluginWriteGeometry(handle, ddb);
    return Success();
  }
  char *adapterName = DDB_Get(ddb, "adapterType");
  // The request is gathered in a copy, so the handle keeps its old values if the plugin refuses.
  // Keys missing from the DDB reach the plugin as 0; no defaults are filled in on this path.
  DivuVovPluginDiskHandle wanted = *handle;
  wanted.adapterType = AdapterFromName(adapterName);
  free(adapterName);
  wanted.cylinders = GeometryValue(ddb, "geometry.cylinders");
  wanted.heads = GeometryValue(ddb, "geometry.heads");
  wanted.sectors = GeometryValue(ddb, "geometry.sectors");
  wanted.biosCylinders = GeometryValue(ddb, "geometry.biosCylinders");
  wanted.biosHeads = GeometryValue(ddb, "geometry.biosHeads");
  wanted.biosSectors = GeometryValue(ddb, "geometry.biosSectors");
  DivuVovPluginError answer =
      setGeometry(handle, wanted.adapterType, wanted.cylinders, wanted.heads, wanted.sectors,
                  wanted.biosCylinders, wanted.biosHeads, wanted.biosSectors);
  // Only an accepted change enters the handle, which the DDB is then written from.
  if (answer == 0) {
    handle->adapterType = wanted.adapterType;
    handle->cylinders = wanted.cylinders;
    handle->heads = wanted.heads;
    handle->sectors = wanted.sectors;
    handle->biosCylinders = wanted.biosCylinders;
    handle->biosHeads = wanted.biosHeads;
    handle->biosSectors = wanted.biosSectors;
  }
  /* The DDB shows what the disk has, whether the plugin took the change or not. */
  StoreGeometry(handle, ddb);
  return DivuVovPluginConvertError(answer);
}

// Sizes the list with one call and fetches it with a second. The caller owns the array and each
// text in it. NULL stands for a plugin without the function, a disk not opened or a failed query.
char **TransportPluginGetMetadataKeys(TransportPluginRef *ref) {
  auto list = Ops(ref).listMetadataKeys;
  DivuVovPluginDiskHandle *handle = ref->diskHandle;
  if (list == nullptr || handle == nullptr) {
    return nullptr;
  }
  size_t needed = NeededSize(
      [&](char *buffer, size_t size, size_t *out) { return list(handle, buffer, size, out); });
  if (needed == 0) {
    return nullptr;
  }
  // The extra zero byte ends the last key even if the plugin fills the buffer without a
  // terminator.
  std::vector<char> buffer(needed + 1, '\0');
  size_t filled = 0;
  if (list(handle, buffer.data(), needed, &filled) != 0) {
    return nullptr;
  }
  std::vector<char *> keys;
  size_t position = 0;
  // Keys follow one another, each ended by a zero byte, and an empty key ends the list. For "ab",
  // 0, "c", 0, 0 the position goes 0, 3, 5 and stops there with two keys.
  while (position < needed && buffer[position] != '\0') {
    size_t length = strnlen(buffer.data() + position, needed - position);
    keys.push_back(Util_SafeStrndup(buffer.data() + position, length));
    position += length + 1;
  }
  // The zeroed extra slot is the NULL that ends the array.
  auto **array = static_cast<char **>(Util_SafeCalloc(keys.size() + 1, sizeof(char *)));
  for (size_t index = 0; index < keys.size(); index++) {
    array[index] = keys[index];
  }
  return array;
}

DivuVovError TransportPluginGetMetadata(TransportPluginRef *ref, const char *key, char **value) {
  *value = nullptr;
  auto get = Ops(ref).getMetadata;
  DivuVovPluginDiskHandle *handle = ref->diskHandle;
  // No metadata support and an unknown key both count as success with a NULL value, so callers
  // must test the value as well as the error.
  if (get == nullptr || handle == nullptr) {
    return Success();
  }
  size_t needed = 0;
  // NeededSize does not serve here, because it would merge a missing key and real errors into one
  // 0.
  DivuVovPluginError answer = get(handle, key, nullptr, 0, &needed);
  if (answer == DIVUVOV_PLUGIN_E_KEY_NOTFOUND) {
    return Success();
  }
  if (answer != DIVUVOV_PLUGIN_E_BUFFER_TOOSMALL) {
    return DivuVovPluginConvertError(answer);
  }
  // One zeroed byte beyond what the plugin may fill keeps the text terminated. On success the
  // caller owns it.
  auto *text = static_cast<char *>(Util_SafeCalloc(needed + 1, 1));
  size_t filled = 0;
  answer = get(handle, key, text, needed, &filled);
  if (answer != 0) {
    free(text);
    return DivuVovPluginConvertError(answer);
  }
  *value = text;
  return Success();
}

DivuVovError TransportPluginSetMetadata(TransportPluginRef *ref, const char *key,
                                        const char *value) {
  auto set = Ops(ref).setMetadata;
  // Unlike the read, a write that cannot be carried out is an error, so the caller does not take
  // the value for stored.
  if (set == nullptr || ref->diskHandle == nullptr) {
    return DivuVovPluginConvertError(DIVUVOV_PLUGIN_E_NOT_SUPPORTED);
  }
  return DivuVovPluginConvertError(set(ref->diskHandle, key, value));
}
