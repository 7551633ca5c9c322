/*
 * Checkpoint files: the saved state of a suspended virtual machine or of a snapshot.
 *
 * Format (little-endian): a 12-byte header {u32 magic, u32 version (7, 8 or 9), u32 number of
 * groups}, one descriptor per group {name (64 bytes, NUL-padded), offset, size} (u32 offset and
 * size in 72 bytes for version 7, u64 in 80 bytes from version 8), then each group's items. An
 * item is a u16 tag (bits 8-15 name length 1 to 63, bits 6-7 number of u32 indexes, bits 0-5 the
 * inline data length 0 to 61, 62 for a compressed block, 63 for a block stored as is), the name,
 * the indexes (an index of -1 is not stored), then the inline data or the block: from version 8
 * {u64 stored size, u64 data size, u16 pad length, pad} then the data; for version 7 {u32 size,
 * u32 data position}, padding up to the position, then the data. A zero tag ends a group and,
 * after the last group, the file. Compressed blocks are zlib streams.
 *
 * A dumper works through a table of file operations; by default (Dumper_DefaultFileOpen) a plain
 * file through the encrypted-file layer. Log lines begin with "DUMPER: ".
 */
#pragma once

#include <cstddef>
#include <cstdint>

struct Dictionary;
struct Dumper;

constexpr uint32_t DUMPER_MAGIC_V7 = 0xBED0BED0;         /* a finished version 7 file */
constexpr uint32_t DUMPER_MAGIC = 0xBED2BED2;            /* a finished version 8 or 9 file */
constexpr uint32_t DUMPER_MAGIC_UNFINISHED = 0xBED3BED3; /* a save under way */
constexpr uint32_t DUMPER_MAGIC_NO_BEGIN = 0xBAD2BAD2;   /* a save ended without its begin */
constexpr uint32_t DUMPER_MAGIC_USED = 0xBAD1BAD1;       /* restored and marked as used */

constexpr uint32_t DUMPER_HEADER_SIZE = 12;
constexpr uint32_t DUMPER_GROUP_NAME_SIZE = 64;
constexpr uint32_t DUMPER_MAX_GROUPS = 1200; /* of version 9; 96 for 7, 192 for 8 */
constexpr uint32_t DUMPER_MAX_INLINE = 61;
constexpr uint32_t DUMPER_MAX_NAME = 63;
/* Blocks larger than this are compressed when compression is asked for. */
constexpr uint64_t DUMPER_COMPRESS_THRESHOLD = 10000;
constexpr size_t DUMPER_COMPRESS_PIECE = 0x40000;

enum DumperError : int {
  DUMPER_ERROR_SUCCESS = 0,
  DUMPER_ERROR_CANT_OPEN = 1,
  DUMPER_ERROR_BAD_MAGIC = 2,
  DUMPER_ERROR_NEWER_VERSION = 3,
  DUMPER_ERROR_BAD_FORMAT = 4,
  DUMPER_ERROR_READ = 5,
  DUMPER_ERROR_COMPRESS = 6,
  DUMPER_ERROR_CORRUPT = 7,
};

/* File operations the opener installs. read and write return the bytes moved (-1 on failure);
 * close reports success and frees the file; errorString gives the text of a file result;
 * getSize the file's size (-1 on failure), against which a restore checks the file's offsets. */
struct DumperFileOps {
  int64_t (*read)(Dumper *dumper, void *buffer, size_t length);
  int64_t (*write)(Dumper *dumper, const void *buffer, size_t length);
  bool (*seek)(Dumper *dumper, uint64_t position);
  bool (*close)(Dumper *dumper);
  bool (*setSize)(Dumper *dumper, uint64_t size);
  const char *(*errorString)(int code);
  int64_t (*getSize)(Dumper *dumper);
};

Dumper *Dumper_Create(void);
/* Closes a file still open (without finishing it) and frees the dumper; NULL is allowed. */
void Dumper_Free(Dumper *dumper);

/* Installs an open file and its operations; Dumper_BeginSave and Dumper_BeginRestore then use it
 * instead of opening their path. */
void Dumper_SetFile(Dumper *dumper, const DumperFileOps *ops, void *file);
void *Dumper_GetFile(Dumper *dumper);
/* The file layer's first error (0 for none); later ones do not replace it. */
void Dumper_SetFileError(Dumper *dumper, int code);
int Dumper_GetFileError(Dumper *dumper);
/* Set by any short read or write; later writes are skipped. */
bool Dumper_HasError(Dumper *dumper);

/* Opens path through the encrypted-file layer as a plain file and installs it. Without modify it
 * is created (or truncated) for a save, or opened for a restore with accessMode's write bit;
 * with modify an existing file is opened for change and a missing one created. New files get
 * mode 0600. settings is not used. NULL on failure. */
void *Dumper_DefaultFileOpen(Dumper *dumper, const char *path, bool modify, uint32_t accessMode,
                             Dictionary *settings);
/* The file operations of the dumper's file, failures recorded; bytes moved. */
int64_t DumperFileRead(Dumper *dumper, void *buffer, size_t length);
int64_t DumperFileWrite(Dumper *dumper, const void *buffer, size_t length);

/*
 * Saving. groupCount 0 leaves the count open (up to the version's limit); otherwise exactly that
 * many groups must be written. compressionLevel 1 to 9 compresses large blocks (versions 8 and 9
 * only); 0 stores them as they are.
 */
bool Dumper_BeginSave(Dumper *dumper, uint32_t groupCount, const char *path, int compressionLevel,
                      uint32_t version);
bool Dumper_BeginGroup(Dumper *dumper, const char *name);
/* An item of up to 61 bytes; index -1 is not stored. */
bool Dumper_WriteItem(Dumper *dumper, const char *name, int32_t index1, int32_t index2,
                      const void *data, size_t length);
/* A block of size bytes whose data starts at a multiple of alignment (0 or 1: anywhere); it is
 * compressed when compress is set, compression is on and size is above 10000. The data follows
 * with Dumper_WriteBlockData calls totalling size, then Dumper_EndBlock. */
bool Dumper_BeginBlock(Dumper *dumper, const char *name, int32_t index1, int32_t index2,
                       uint32_t alignment, uint64_t size, bool compress);
bool Dumper_WriteBlockData(Dumper *dumper, const void *data, size_t length);
bool Dumper_EndBlock(Dumper *dumper);
/* Ends the group being saved or restored. */
bool Dumper_EndGroup(Dumper *dumper);
/* Writes the header and descriptors and closes the file; true when every write and the close
 * succeeded. */
bool Dumper_EndSave(Dumper *dumper, uint32_t groupsWritten);

/*
 * Restoring. Every offset, size and count of the file is checked against the file and its
 * group: a file whose groups or items run past their bounds is refused as corrupt.
 */
DumperError Dumper_BeginRestore(Dumper *dumper, const char *path, bool writable,
                                bool acceptUnfinished);
bool Dumper_OpenGroup(Dumper *dumper, const char *name);
/* The inline item (name, index1, index2) of the open group: *data points into the dumper until
 * the group ends. */
bool DumperGetItemData(Dumper *dumper, const char *name, int32_t index1, int32_t index2,
                       const void **data, size_t *length);
/* The same, copied into buffer, which must be the item's exact length. */
bool Dumper_ReadItem(Dumper *dumper, const char *name, int32_t index1, int32_t index2, void *buffer,
                     size_t length);
/* Begins reading the block item (name, index1, index2); *size receives its data size. */
bool Dumper_BeginBlockRead(Dumper *dumper, const char *name, int32_t index1, int32_t index2,
                           uint64_t *size);
/* The next length bytes of the block; asking for more than remains fails. */
bool Dumper_ReadBlockData(Dumper *dumper, void *buffer, size_t length);
bool Dumper_EndBlockRead(Dumper *dumper);
/* Copies every group and item of the checkpoint being restored from source into the save under
 * way in target (begun with as many groups), block data byte for byte and compressed again when
 * it was. The block item itemName (no indexes) of group groupName is written with data instead,
 * or added at the group's end when it has none; groupName NULL replaces nothing. */
bool Dumper_CopyTo(Dumper *source, Dumper *target, const char *groupName, const char *itemName,
                   const void *data, size_t length);
/* With mark, the header's magic becomes 0xBAD1BAD1; closes the file. True when nothing failed. */
bool Dumper_EndRestore(Dumper *dumper, bool mark);
/* The version and group count of the file being restored. */
uint32_t Dumper_GetVersion(Dumper *dumper);
uint32_t Dumper_GetGroupCount(Dumper *dumper);
/* The name of group index, or NULL. */
const char *Dumper_GetGroupName(Dumper *dumper, uint32_t index);

/* "The operation completed successfully." for success, the message of a known error, else
 * "Unknown dumper error.". */
const char *Dumper_ErrorString(int error);
