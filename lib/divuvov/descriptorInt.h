/*
 * The descriptor module's own helpers: vocabularies, the record's constructor, the memory line
 * reader, parsing and rewriting from where the text lives, and the writer of a new disk's
 * descriptor.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "descriptor.h"
#include "divuVov.h"

struct DivuVovEncryption;
struct KeySafeUserRing;

#define DSCPTR_PREFIX "DIVUVOV-DSCPTR: "

/* createType ids the descriptor treats specially; an unknown word reads as the refused id. */
constexpr uint32_t DESCRIPTOR_CREATE_TYPE_MONOLITHIC_SPARSE = 2;
constexpr uint32_t DESCRIPTOR_CREATE_TYPE_STREAM_OPTIMIZED = 22;
constexpr uint32_t DESCRIPTOR_CREATE_TYPE_UNKNOWN = 27;
constexpr uint32_t DESCRIPTOR_CREATE_TYPE_COUNT = DIVUVOV_CREATETYPE_COUNT;

/* Open flag: no key is needed. */
constexpr uint32_t DESCRIPTOR_OPEN_NO_KEY = 0x1;

/* Vocabularies. Words compare without regard to case. */
/* The createType word of an id, or NULL (ids 0, 15, 18 and from 27 on have none). */
const char *DescriptorCreateTypeWord(uint32_t createType);
/* The id of a createType word; DESCRIPTOR_CREATE_TYPE_UNKNOWN when there is none. */
uint32_t DescriptorCreateTypeFromWord(const char *word);
/* The word the writer uses for an extent type id ("V2I" for the image kind, which the reader
 * accepts); NULL from EXTENT_TYPE_COUNT on. */
const char *DescriptorExtentTypeWord(uint32_t typeId);
/* The id of a word the reader accepts; false for the others (NBD, EMPTY, ZELTFLATDELTA, PLUGIN,
 * THIRDPARTY and unknown words). */
bool DescriptorExtentTypeFromWord(const char *word, uint32_t *typeId);
/* "RDONLY", "RW", "NOACCESS"; "XXX" for any other value. */
const char *DescriptorAccessWord(uint32_t access);
bool DescriptorAccessFromWord(const char *word, uint32_t *access);

/* A new descriptor of a path: encoding undecided, an empty DDB, parentCID of a base disk, no
 * extents, its file closed. */
Descriptor *DescriptorNew(const char *path);
/* Appends an extent record; fileText is copied (NULL allowed). */
void DescriptorAddExtent(Descriptor *descriptor, uint32_t typeId, uint32_t access, uint64_t size,
                         const char *fileText);

/* The memory line source: the line rules of the file reader, without the line-length cut. */
struct DescriptorMemoryReader {
  const char *text;
  size_t length;
  size_t position;
};
void DescriptorMemoryReaderInit(DescriptorMemoryReader *reader, const char *text, size_t length);
/* sourceData is a DescriptorMemoryReader. */
DescriptorReadLineResult DescriptorMemoryReadLine(void *sourceData, char **line);
/* sourceData is a DescriptorLineReader. */
DescriptorReadLineResult DescriptorFileReadLine(void *sourceData, char **line);

/* Parses the text of a normal descriptor from its file: the area at the embedded offset and size
 * when the offset is not 0, else the whole file. The file is opened read-only through the
 * descriptor's file and closed again. */
DivuVovError DescriptorParseFile(Descriptor *descriptor, uint32_t openFlags,
                                 KeySafeUserRing *userRing, DivuVovKeyList *keyList,
                                 CryptoSectorKey **dataKey);
/* Parses a text held in memory (remote or decrypted text). */
DivuVovError DescriptorParseMemory(Descriptor *descriptor, const char *text, size_t length,
                                   uint32_t openFlags, KeySafeUserRing *userRing,
                                   DivuVovKeyList *keyList, CryptoSectorKey **dataKey);
/* DescriptorWriteFile for any bytes; checkLines refuses texts with lines the reader would cut.
 * An encrypted container is binary and is written without that check. */
DivuVovError DescriptorWriteBytes(const char *path, uint64_t embeddedOffset, uint64_t embeddedSize,
                                  const uint8_t *bytes, size_t length, bool checkLines);
DivuVovError DescriptorWriteBytesHeld(const FileIODescriptor *holder, uint64_t embeddedOffset,
                                      uint64_t embeddedSize, const uint8_t *bytes, size_t length,
                                      bool checkLines);
/* The file the descriptor is written through: its own descriptor file when the open held that
 * file's directory, else named (initialised here, cleaned up by the caller) by its path. */
const FileIODescriptor *DescriptorHolder(Descriptor *descriptor, FileIODescriptor *named);
/* Rewrites a normal descriptor where it lives (its own file or its embedded area) when it is
 * dirty; the dirty flag is cleared only by a successful write. */
DivuVovError DescriptorWriteNormal(Descriptor *descriptor);

/* What the writer of a new disk's descriptor reads of its create parameters. */
struct DescriptorCreateExtent {
  const char *fileName;           /* backing file, or NULL */
  uint32_t access;                /* DESCRIPTOR_ACCESS_* */
  uint64_t size;                  /* sectors */
  uint32_t typeId;                /* DescriptorExtentType */
  uint64_t backingOffset;         /* flat kinds: first sector in the file */
  uint64_t descriptorAreaSector;  /* sparse: first sector of the embedded area */
  uint64_t descriptorAreaSectors; /* sparse: sectors of the embedded area, 0 for none */
};
struct DescriptorCreateParams {
  const char *descriptorPath; /* a descriptor file of its own, or NULL */
  const char *permissionHint; /* file whose mode a new descriptor file copies, or NULL */
  bool encodingInHeader;      /* write an "encoding" line (else the DDB entry) */
  StringEncoding encoding;
  uint32_t numExtents;
  const DescriptorCreateExtent *extents;
};

/* One text per extent: "<access> <size> " followed by the kind's extent line; with fileTextOnly
 * the kind's text from its first double quote to the end of the line, without the line end. */
DivuVovError DescriptorComposeExtentLines(const DescriptorCreateParams *params,
                                          const char *descriptorPath, bool fileTextOnly,
                                          std::vector<std::string> *lines);
/* The text of a new disk's descriptor. */
DivuVovError DescriptorComposeCreateText(const DescriptorCreateParams *params,
                                         DivuVovEncryption *encryption, const char *changeTrackPath,
                                         bool objectBackend, std::string *text);
/* Composes the first descriptor of a new disk and stores it: in a new file at the descriptor
 * path, or in the first sparse extent's area, or nowhere for kinds without a descriptor. With a
 * container ring the text is stored as an encrypted container. */
DivuVovError DescriptorComposeFromCreateParam(const DescriptorCreateParams *params,
                                              DivuVovEncryption *encryption,
                                              const char *changeTrackPath,
                                              KeySafeUserRing *containerRing, bool objectBackend);
