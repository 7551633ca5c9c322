/*
 * The text descriptor of a disk link: its record, the parser and writers of its text, and the
 * storage of that text in a file of its own or in the area a sparse extent reserves for it.
 *
 * Texts inside a Descriptor are UTF-8; the descriptor's encoding applies only to the text on
 * disk. Strings in the record are allocated with checked allocation and owned by the record.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "ddb.h"
#include "divuVovError.h"
#include "fileIO.h"
#include "growBuf.h"
#include "unicodeTypes.h"

struct CryptoKey;
struct CryptoSectorKey;
struct DivuVovKeyList;
struct KeySafe;
struct KeySafeUserRing;

/* How the descriptor of a path was found, and so how it is opened and written back. */
enum DescriptorKind : uint32_t {
  DESCRIPTOR_KIND_NORMAL = 0,
  DESCRIPTOR_KIND_LEGACY = 1,
  DESCRIPTOR_KIND_LEGACY_SPARSE = 2,
  DESCRIPTOR_KIND_LEGACY_ZELT = 3,
  DESCRIPTOR_KIND_LEGACY_ZELT_SPARSE = 4,
  DESCRIPTOR_KIND_LEGACY_ZELT_RDM = 5,
  DESCRIPTOR_KIND_NOT_A_DISK = 6,
  DESCRIPTOR_KIND_ENCRYPTED = 7,
  DESCRIPTOR_KIND_VPC_SPARSE = 8,
  DESCRIPTOR_KIND_VPC_FLAT = 9,
  DESCRIPTOR_KIND_NBD = 10,
  DESCRIPTOR_KIND_PARALLELS_2X_SPARSE = 12,
  DESCRIPTOR_KIND_PARALLELS_2X_FLAT = 13,
  DESCRIPTOR_KIND_PARALLELS_3X = 14,
  DESCRIPTOR_KIND_PLUGIN = 16,
};

/* Extent type ids: the type word of an extent line, which selects the extent kind. */
enum DescriptorExtentType : uint32_t {
  EXTENT_TYPE_SPARSE = 0,
  EXTENT_TYPE_FLAT = 1,
  EXTENT_TYPE_ZERO = 2,
  EXTENT_TYPE_ZELT = 3,
  EXTENT_TYPE_VPCSPARSE = 4,
  EXTENT_TYPE_NBD = 5,
  EXTENT_TYPE_VPCFLAT = 6,
  EXTENT_TYPE_LEGACYZELT = 7,
  EXTENT_TYPE_ZELTSPARSE = 8,
  EXTENT_TYPE_EMPTY = 9,
  EXTENT_TYPE_ZELTRDM = 10,
  EXTENT_TYPE_ZELTRAW = 11,
  EXTENT_TYPE_ZELTFLATDELTA = 12,
  EXTENT_TYPE_LEGACYZELTSPARSE = 13,
  EXTENT_TYPE_LEGACYZELTRDM = 14,
  EXTENT_TYPE_PARALLELSSPARSE = 15,
  EXTENT_TYPE_THIRDPARTY = 16,
  EXTENT_TYPE_PLUGIN = 17,
  EXTENT_TYPE_SESPARSE = 18,
};
constexpr uint32_t EXTENT_TYPE_COUNT = 19;

/* Access of an extent line ("RDONLY", "RW", "NOACCESS"; 0 is written "XXX"). */
constexpr uint32_t DESCRIPTOR_ACCESS_RDONLY = 1;
constexpr uint32_t DESCRIPTOR_ACCESS_RW = 2;
constexpr uint32_t DESCRIPTOR_ACCESS_NOACCESS = 3;

/* The longest line a reader returns at once, and the longest line a written text may hold
 * (line end included). */
constexpr size_t DESCRIPTOR_MAX_LINE = 8192;

/* One extent line. The file text is the rest of the line after the type word, kept verbatim
 * (usually the quoted file name and, for flat kinds, the start offset in sectors), or NULL. */
struct DescriptorExtent {
  uint32_t typeId; /* DescriptorExtentType */
  uint32_t access; /* DESCRIPTOR_ACCESS_* */
  uint64_t size;   /* sectors */
  char *fileText;
};

struct Descriptor {
  char *path;              /* path or URL */
  StringEncoding encoding; /* STRING_ENCODING_UNKNOWN until decided */
  bool encodingGiven;      /* the text held an "encoding" line */
  char *remoteText;        /* text read into memory (remote or decrypted), else NULL */
  size_t remoteTextLength; /* its length in bytes */
  char *displayName;       /* printable name of the path */
  uint64_t embeddedOffset; /* byte offset of the text inside its file (0: a file of its own) */
  uint64_t embeddedSize;   /* bytes of the reserved area (or of a text read whole) */
  DescriptorKind kind;     /* how the path was recognised */
  void *pluginReference;   /* transport-plugin reference of a plugin path, else NULL */
  FileIODescriptor descriptorFile; /* the file the text is read through and locked through */
  uint32_t storageObject;          /* storage-object handle id, when one is open */
  bool storageObjectOpen;
  bool dirty; /* the text on disk must be rewritten */
  int32_t version;
  uint32_t CID;
  uint32_t parentCID; /* 0xFFFFFFFF without parent */
  bool isNativeSnapshot;
  uint32_t keyID;
  KeySafe *keySafe;          /* from "encryptionKeys", else NULL */
  KeySafe *containerKeySafe; /* of an encrypted descriptor container, else NULL */
  char *parentFileNameHint;
  uint32_t createType;
  char *changeTrackPath;
  DDB ddb; /* the "ddb." entries without their prefix */
  uint32_t numExtents;
  DescriptorExtent *extents; /* in file order */
};

/* Unlocks and closes the descriptor file, drops the plugin reference, and frees the strings, the
 * extent records, the DDB and both key safes. NULL is allowed. */
void DescriptorFree(Descriptor *descriptor);

/* Line sources: each call yields a new line (free with free()) or tells the end. */
enum DescriptorReadLineResult : uint32_t {
  DESCRIPTOR_READ_LINE = 0,
  DESCRIPTOR_READ_END = 1,
  DESCRIPTOR_READ_FAILED = 2,
};
typedef DescriptorReadLineResult (*DescriptorLineSource)(void *sourceData, char **line);

/* Parses a normal text descriptor into the descriptor, decides its encoding and checks its keys.
 * INVALIDDISK for grammar errors; UNSUPPORTEDDISKVERSION, ENCODING, KEYSAFE, NEEDKEY as the
 * grammar says. On failure the descriptor is unusable and the caller frees it. When the
 * descriptor carries keys, the key list receives the keys of its key safe and the data key out
 * the key of its keyID. */
DivuVovError DescriptorParseNormal(DescriptorLineSource source, void *sourceData,
                                   Descriptor *descriptor, uint32_t openFlags,
                                   KeySafeUserRing *userRing, DivuVovKeyList *keyList,
                                   CryptoSectorKey **dataKey);
/* Decides the encoding (the "encoding" line, else the DDB entry "encoding", else the system's)
 * and converts the parent hint, the change-track path and the extents' file texts to UTF-8. */
DivuVovError DescriptorReadHandleEncoding(Descriptor *descriptor);
/* Appends the full text of the descriptor (no terminating NUL) to buffer. A string that its
 * encoding cannot hold moves the whole descriptor to UTF-8. */
DivuVovError DescriptorComposeNormal(Descriptor *descriptor, GrowBuf *buffer);

/* Reads lines of the descriptor's text from its file (descriptorFile, opened by the caller),
 * starting at byte offset and reading at most size bytes (all ones: up to the end of the file).
 * LF, CR and CR LF end a line; a NUL byte ends the text; a line longer than DESCRIPTOR_MAX_LINE
 * characters comes in pieces. A read failure ends the text with DESCRIPTOR_READ_FAILED. */
struct DescriptorLineReader;
DescriptorLineReader *DescriptorLineReaderCreate(Descriptor *descriptor, uint64_t offset,
                                                 uint64_t size);
void DescriptorLineReaderFree(DescriptorLineReader *reader);
DescriptorReadLineResult DescriptorReadLine(DescriptorLineReader *reader, char **line);

/* Stores a descriptor text. With a non-zero embedded offset the whole reserved area of
 * embeddedSize bytes is written at that offset: the text followed by zeros (a text longer than
 * the area is refused with NOSPACE). Otherwise the file at path is replaced atomically: the text
 * goes to a temporary file beside it, is flushed, and is renamed over it; when any step fails the
 * old file stays as it was and the error is returned. A text holding a line longer than
 * DESCRIPTOR_MAX_LINE bytes (line end included) is refused with INVAL. */
DivuVovError DescriptorWriteFile(const char *path, uint64_t embeddedOffset, uint64_t embeddedSize,
                                 const char *text, size_t length);
/* DescriptorWriteFile of the file holder names, done in the directory it holds (FileIO_Hold,
 * FileIO_CreateAt) when it holds one: the file, its temporary file and the rename never go
 * through the path. */
DivuVovError DescriptorWriteFileHeld(const FileIODescriptor *holder, uint64_t embeddedOffset,
                                     uint64_t embeddedSize, const char *text, size_t length);

/* The first chunk of an encrypted descriptor container. */
struct EncryptedDescriptorHeader {
  char adapterType[16]; /* NUL-padded */
  uint32_t virtualHWVersion;
  uint32_t CID;
};
constexpr size_t ENCRYPTED_DESCRIPTOR_HEADER_SIZE = 24;
constexpr size_t ENCRYPTED_DESCRIPTOR_MAX_SIZE = 16777216;

/* Encrypted descriptor containers. Until containers are supported these answer: not a container
 * (NOTENCDESC) when unpacking, NOTSUPPORTED when packing or taking the data key. */
DivuVovError DescriptorReadEncDescFromBuf(const uint8_t *buffer, uint64_t size,
                                          EncryptedDescriptorHeader *header, KeySafe **keySafe,
                                          uint8_t **text, size_t *textLength);
DivuVovError DescriptorReadEncDescFromObj(uint32_t storageObject, uint64_t offset, uint64_t size,
                                          EncryptedDescriptorHeader *header, KeySafe **keySafe,
                                          uint8_t **text, size_t *textLength);
DivuVovError DescriptorAssembleEncrypted(const char *text, size_t length,
                                         const EncryptedDescriptorHeader *header, KeySafe *keySafe,
                                         uint8_t **buffer, size_t *bufferLength);
DivuVovError DescriptorGetKeyFromKeySafe(KeySafe *keySafe, CryptoKey **key);

/*
 * Opening a descriptor by path: recognition of the descriptor's kind, the descriptors made up for
 * disks without a text descriptor, and the opening of the extents.
 */
struct ExtentListNode;

/* Open flags the descriptor reads. */
constexpr uint32_t DESCRIPTOR_OPEN_RDONLY = 0x4;
constexpr uint32_t DESCRIPTOR_OPEN_LOCK = 0x8;           /* cleared for the extent opens */
constexpr uint32_t DESCRIPTOR_OPEN_ZERO_MISSING = 0x400; /* only with DESCRIPTOR_OPEN_NO_KEY */
constexpr uint32_t DESCRIPTOR_OPEN_NO_LOCK_RETRY = 0x4000;
constexpr uint32_t DESCRIPTOR_OPEN_LOCAL_FILE = 0x400000; /* OPEN_LOCAL_FILE: a local file only */
constexpr uint32_t DESCRIPTOR_OPEN_RECOGNISE_ONLY = 0x1000000; /* no lock retries either */

/* The legacy information of a foreign-format disk, given and taken by its extent kind. */
struct ExtentLegacyInfo {
  int32_t memberCount;
  int32_t memberIndex; /* 0 for the first member */
  uint64_t capacity;   /* sectors */
  uint64_t largestMemberSize;
  uint32_t CID;
  int32_t toolsVersion;     /* 0: none */
  int32_t virtualHWVersion; /* 0: none */
  uint32_t adapterType;     /* 1 ide, 2 buslogic, 3 lsilogic, 4 legacyORN, 5 none */
  bool hasParent;
  uint32_t parentCID;   /* with a parent */
  char *parentFileName; /* with a parent; owned */
  uint32_t cylinders;   /* without a parent */
  uint32_t heads;
  uint32_t sectors;
};
/* Frees the record and its parent name. NULL is allowed. */
void DescriptorFreeLegacyInfo(ExtentLegacyInfo *info);

/* Recognises what the path stands for (an HTTP or HTTPS URL, a transport-plugin path, a remote
 * NBD path, a local file of one of the known kinds), parses or makes up its descriptor and, with
 * extents out, opens its extents. openFlags DESCRIPTOR_OPEN_RECOGNISE_ONLY stops after the
 * recognition. Extent names and parent hints of a local descriptor must name local files. On
 * failure nothing is left open and the path is recorded as the last failed file. */
DivuVovError DescriptorOpen(const char *path, Descriptor **descriptor, uint32_t openFlags,
                            KeySafeUserRing *userRing, DivuVovKeyList *keyList,
                            ExtentListNode **extents, CryptoSectorKey **dataKey);
/* Opens every extent in order through its kind; a failure closes the ones opened. */
DivuVovError DescriptorOpenExtents(Descriptor *descriptor, uint32_t openFlags,
                                   DivuVovKeyList *keyList, CryptoSectorKey *dataKey,
                                   ExtentListNode **extents);
/* Closes the extents of a list in order; the last failure. */
DivuVovError DescriptorCloseExtents(ExtentListNode *extents);
/* Writes a dirty descriptor back in the form its kind allows. */
DivuVovError DescriptorWrite(Descriptor *descriptor, ExtentListNode *extents);
/* A deep copy without open file or lock. */
void DescriptorCopy(const Descriptor *descriptor, Descriptor **copy);
/* Locks the descriptor file (read plus the access of the open flags). */
DivuVovError DescriptorLock(Descriptor *descriptor, uint32_t openFlags);
/* Fills the descriptor and its DDB from a legacy-information record. */
void DescriptorLegacyInfo2DescriptorInfo(Descriptor *descriptor, const ExtentLegacyInfo *info);
