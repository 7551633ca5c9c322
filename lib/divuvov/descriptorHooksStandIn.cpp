/*
 * Stand-ins for what the descriptor asks of layers that do not exist yet: the extent kinds'
 * extent lines (replaced by slot 8 of each kind's operation table), and the keys of encrypted
 * disks and descriptors (replaced by disk encryption). Until then an encrypted disk opens only
 * when no key is needed, and encrypted creation is refused.
 */
#include <cinttypes>
#include <string>

#include "descriptorHooks.h"
#include "log.h"
#include "str.h"

namespace {

/* The file name as a kind writes it: its base name when it lies in the descriptor's directory. */
std::string NameInDirectory(const char *fileName, const char *directory) {
  std::string name = fileName != nullptr ? fileName : "";
  std::string prefix = std::string(directory) + "/";
  if (directory[0] != '\0' && name.compare(0, prefix.size(), prefix) == 0 &&
      name.find('/', prefix.size()) == std::string::npos) {
    return name.substr(prefix.size());
  }
  return name;
}

}  // namespace

DivuVovError DescriptorKindExtentLine(const DescriptorCreateExtent *extent,
                                      const char *descriptorDirectory, char **line) {
  std::string name = NameInDirectory(extent->fileName, descriptorDirectory);
  switch (extent->typeId) {
    case EXTENT_TYPE_SPARSE:
      *line = Str_CheckedAsprintf(nullptr, "SPARSE \"%s\"\n", name.c_str());
      return 0;
    case EXTENT_TYPE_ZERO:
      *line = Str_CheckedAsprintf(nullptr, "ZERO\n");
      return 0;
    case EXTENT_TYPE_ZELT:
      *line = Str_CheckedAsprintf(nullptr, "ZELT \"%s\"\n", name.c_str());
      return 0;
    case EXTENT_TYPE_FLAT:
    case EXTENT_TYPE_LEGACYZELT:
    case EXTENT_TYPE_ZELTSPARSE:
    case EXTENT_TYPE_ZELTRDM:
    case EXTENT_TYPE_ZELTRAW:
    case EXTENT_TYPE_LEGACYZELTSPARSE:
    case EXTENT_TYPE_LEGACYZELTRDM:
    case EXTENT_TYPE_SESPARSE:
      *line = Str_CheckedAsprintf(nullptr, "FLAT \"%s\" %" PRIu64 "\n", name.c_str(),
                                  extent->backingOffset);
      return 0;
    default:
      Log(DSCPTR_PREFIX "No extent line for extent type %u.\n", extent->typeId);
      *line = nullptr;
      return DivuVov_MakeError(DIVUVOV_NOTSUPPORTED, 0, 0);
  }
}

DivuVovError DescriptorUnlockKeys(Descriptor *descriptor, uint32_t openFlags,
                                  KeySafeUserRing *userRing, DivuVovKeyList *keyList,
                                  CryptoSectorKey **dataKey) {
  (void)userRing;
  (void)keyList;
  if (dataKey != nullptr) {
    *dataKey = nullptr;
  }
  if ((openFlags & DESCRIPTOR_OPEN_NO_KEY) != 0) {
    return 0;
  }
  bool embedded = descriptor->embeddedOffset != 0 && descriptor->embeddedSize != 0;
  Log(DSCPTR_PREFIX "Failed to parse %sdescriptor file in normal mode: %s\n",
      embedded ? "embedded " : "", " Encryption key not available.");
  return DivuVov_MakeError(DIVUVOV_NEEDKEY, 0, 0);
}

DivuVovError DescriptorSealNewKeys(DivuVovEncryption *encryption, uint32_t *keyID,
                                   char **exportedKeySafe) {
  (void)encryption;
  *keyID = 0;
  *exportedKeySafe = nullptr;
  Log(DSCPTR_PREFIX "Encrypted disks cannot be created.\n");
  return DivuVov_MakeError(DIVUVOV_NOTSUPPORTED, 0, 0);
}

DivuVovError DescriptorNewContainerKeySafe(KeySafeUserRing *ring, KeySafe **keySafe) {
  (void)ring;
  *keySafe = nullptr;
  Log(DSCPTR_PREFIX "Encrypted descriptors cannot be created.\n");
  return DivuVov_MakeError(DIVUVOV_NOTSUPPORTED, 0, 0);
}

DivuVovError DescriptorReadEncDescFromBuf(const uint8_t *buffer, uint64_t size,
                                          EncryptedDescriptorHeader *header, KeySafe **keySafe,
                                          uint8_t **text, size_t *textLength) {
  (void)buffer;
  (void)size;
  (void)header;
  if (keySafe != nullptr) {
    *keySafe = nullptr;
  }
  if (text != nullptr) {
    *text = nullptr;
  }
  if (textLength != nullptr) {
    *textLength = 0;
  }
  return DivuVov_MakeError(DIVUVOV_NOTENCDESC, 0, 0);
}

DivuVovError DescriptorReadEncDescFromObj(uint32_t storageObject, uint64_t offset, uint64_t size,
                                          EncryptedDescriptorHeader *header, KeySafe **keySafe,
                                          uint8_t **text, size_t *textLength) {
  (void)storageObject;
  (void)offset;
  return DescriptorReadEncDescFromBuf(nullptr, size, header, keySafe, text, textLength);
}

DivuVovError DescriptorAssembleEncrypted(const char *text, size_t length,
                                         const EncryptedDescriptorHeader *header, KeySafe *keySafe,
                                         uint8_t **buffer, size_t *bufferLength) {
  (void)text;
  (void)length;
  (void)header;
  (void)keySafe;
  *buffer = nullptr;
  *bufferLength = 0;
  return DivuVov_MakeError(DIVUVOV_NOTSUPPORTED, 0, 0);
}

DivuVovError DescriptorGetKeyFromKeySafe(KeySafe *keySafe, CryptoKey **key) {
  (void)keySafe;
  *key = nullptr;
  return DivuVov_MakeError(DIVUVOV_NOTSUPPORTED, 0, 0);
}
