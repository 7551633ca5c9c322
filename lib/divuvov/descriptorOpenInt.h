/*
 * The descriptor open's own pieces: synchronous reads of a storage object, its line reader, and
 * the opens of the descriptor kinds that have no text descriptor of the normal form.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "descriptor.h"
#include "extentInterface.h"
#include "objLib.h"

/* One synchronous read of length bytes at offset. */
ObjLibError ObjectRead(uint32_t handleId, uint64_t offset, void *buffer, size_t length);

/* Lines of a storage object from offset, read in chunks, up to limit bytes: LF, CR and CR LF end
 * a line, a NUL byte or a read failure ends the text, a line longer than DESCRIPTOR_MAX_LINE
 * comes in pieces. */
class ObjectLineReader {
 public:
  ObjectLineReader(uint32_t handleId, uint64_t offset, uint64_t limit);
  /* False at the end of the text. */
  bool ReadLine(std::string *line);

 private:
  static constexpr size_t kChunk = 65536;
  bool Fill();
  uint32_t handleId_;
  uint64_t offset_;
  uint64_t limit_;
  uint64_t size_ = 0;
  uint64_t position_ = 0; /* bytes read from offset_ */
  std::string buffer_;
  size_t used_ = 0;
  bool ended_ = false;
};

/* Opens one extent through the kind of the type id; NOTSUPPORTED for a kind not built. */
DivuVovError DescriptorOpenExtentOfType(uint32_t typeId, const ExtentLineInfo *info,
                                        const char *line, const char *directory,
                                        CryptoSectorKey *key, Extent **extent);

/* Legacy text descriptors (DEVICE and DRIVETYPE forms). */
bool DescriptorIsLegacyText(uint32_t handleId);
DivuVovError DescriptorOpenLegacy(Descriptor *descriptor);
DivuVovError DescriptorWriteLegacy(Descriptor *descriptor);

/* Descriptors made up from a foreign file's legacy information; the extents stay open in
 * *extents when it is given, else they are closed again. */
DivuVovError DescriptorOpenLegacySparse(Descriptor *descriptor, uint32_t openFlags,
                                        ExtentListNode **extents);
DivuVovError DescriptorOpenLegacyZelt(Descriptor *descriptor, uint32_t openFlags,
                                      ExtentListNode **extents);
/* Virtual hard disks, the other vendor's 2.x images, and remote NBD disks. */
DivuVovError DescriptorOpenForeign(Descriptor *descriptor, uint32_t openFlags,
                                   ExtentListNode **extents);
DivuVovError DescriptorOpenParallels3x(Descriptor *descriptor, uint32_t openFlags,
                                       ExtentListNode **extents);
/* Hands the descriptor's legacy information to every open extent. */
DivuVovError DescriptorSetLegacyInfo(Descriptor *descriptor, ExtentListNode *extents);
/* An encrypted container: unpacked, its key safe unlocked with the ring, its text decrypted and
 * parsed; the unlocked key safe stays in the descriptor for rewrites. NEEDKEY without a ring or
 * when the ring opens no member of the safe; NEEDSREPAIR for a damaged container. */
DivuVovError DescriptorOpenEncrypted(Descriptor *descriptor, uint32_t openFlags,
                                     KeySafeUserRing *userRing, DivuVovKeyList *keyList,
                                     CryptoSectorKey **dataKey);
/* Packs the descriptor's text under its container key safe and writes it where it lives; RDONLY
 * without that safe. */
DivuVovError DescriptorWriteEncrypted(Descriptor *descriptor);
