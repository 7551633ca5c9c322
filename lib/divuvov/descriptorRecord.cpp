/*
 * The descriptor record: construction, extent records and release.
 */
#include <cstdlib>

#include "descriptorInt.h"
#include "keySafe.h"
#include "transportPlugin.h"
#include "util.h"

Descriptor *DescriptorNew(const char *path) {
  // The parser depends on the zeroed memory: version 0, a null key safe and a null parent hint all
  // mean "not read yet".
  Descriptor *descriptor = static_cast<Descriptor *>(Util_SafeCalloc(1, sizeof *descriptor));
  descriptor->path = Util_SafeStrdup(path);
  descriptor->displayName = Util_SafeStrdup(path);
  descriptor->encoding = STRING_ENCODING_UNKNOWN;
  descriptor->kind = DESCRIPTOR_KIND_NORMAL;
  FileIO_Init(&descriptor->descriptorFile);
  // Remains in place when the text has no parentCID line.
  descriptor->parentCID = 0xFFFFFFFF;
  descriptor->ddb = DDB_New();
  return descriptor;
}

void DescriptorAddExtent(Descriptor *descriptor, uint32_t typeId, uint32_t access, uint64_t size,
                         const char *fileText) {
  // The array may move, so a pointer to an extent taken before this call must not be used after
  // it.
  descriptor->extents = static_cast<DescriptorExtent *>(Util_SafeRealloc(
      descriptor->extents, (descriptor->numExtents + 1) * sizeof *descriptor->extents));
  // realloc does not clear the new slot, so a field added to DescriptorExtent has to be set here
  // as well.
  DescriptorExtent *extent = &descriptor->extents[descriptor->numExtents++];
  extent->typeId = typeId;
  extent->access = access;
  extent->size = size;
  extent->fileText = fileText == nullptr ? nullptr : Util_SafeStrdup(fileText);
}

void DescriptorFree(Descriptor *descriptor) {
  if (descriptor == nullptr) {
    return;
  }
  FileIODescriptor *file = &descriptor->descriptorFile;
  if (FileIO_IsValid(file)) {
    FileIO_Close(file);
  } else {
    // A descriptor that is not open can still hold a lock, which must go before the cleanup drops
    // the rest.
    if (file->lock != nullptr) {
      FileIO_Unlock(file);
    }
    FileIO_Cleanup(file);
  }
  TransportPluginRelease(static_cast<TransportPluginRef *>(descriptor->pluginReference));
  free(descriptor->path);
  free(descriptor->displayName);
  free(descriptor->remoteText);
  free(descriptor->parentFileNameHint);
  free(descriptor->changeTrackPath);
  // The strings go before the array that holds their pointers.
  for (uint32_t index = 0; index < descriptor->numExtents; index++) {
    free(descriptor->extents[index].fileText);
  }
  free(descriptor->extents);
  DDB_Free(descriptor->ddb);
  if (descriptor->keySafe != nullptr) {
    KeySafe_Destroy(descriptor->keySafe);
  }
  if (descriptor->containerKeySafe != nullptr) {
    KeySafe_Destroy(descriptor->containerKeySafe);
  }
  free(descriptor);
}
