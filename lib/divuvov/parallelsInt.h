/*
 * The other vendor's disks inside the library: the sparse image kind (2.x images and the images
 * of 3.x bundles) and the parser of a bundle's "DiskDescriptor.xml".
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "divuVovError.h"

struct CryptoSectorKey;
struct Extent;
struct ExtentLineInfo;

/* Opens an image: fileName (joined to directory when relative) must begin with a 2.x header;
 * sectorBias is added to every extent sector before the block-table lookup. Writes to the extent
 * are refused: the kind only reads. */
DivuVovError ParallelsSparseExtentOpen(const ExtentLineInfo *info, const char *fileName,
                                       const char *directory, size_t extraBytes,
                                       uint64_t sectorBias, Extent **extent);

/* One image of a storage. */
struct ParallelsImage {
  std::string guid;
  std::string type; /* "Compressed" images are sparse, others plain */
  bool hasFlags;
  std::string flags;
  std::string file;
};

/* A piece of the disk's sector range with one image per snapshot. */
struct ParallelsStorage {
  uint32_t start;
  uint32_t end;
  uint32_t blockSize;
  std::vector<ParallelsImage> images; /* newest first */
};

/* A parsed "DiskDescriptor.xml". */
struct ParallelsDescriptor {
  uint32_t diskSize; /* sectors */
  uint32_t cylinders;
  uint32_t heads;
  uint32_t sectors;
  uint32_t padding;                            /* 0 when absent */
  std::map<std::string, std::string> parentOf; /* snapshot GUID -> parent GUID */
  std::vector<ParallelsStorage> storages;      /* newest first */
};

/* One storage of a snapshot's image chain, in disk order. */
struct ParallelsLink {
  std::string guid;
  std::string type;
  bool hasFlags;
  std::string flags;
  std::string file;
  uint32_t start;
  uint32_t end;
  uint32_t blockSize;
};

/* The GUID that stands for "no parent". */
constexpr const char *PARALLELS_NULL_GUID = "{00000000-0000-0000-0000-000000000000}";

/* Loads the XML library once per process; false when it or one of its entry points is missing. */
bool ParallelsDescriptorLoadXmlLibrary(void);
/* Parses the file; false (nothing allocated) for a file that cannot be parsed or lacks a required
 * element. Free the result with ParallelsDescriptorFree. */
bool ParallelsDescriptorParse(const char *path, ParallelsDescriptor **descriptor);
void ParallelsDescriptorFree(ParallelsDescriptor *descriptor);
/* The file of the parent snapshot of guid; true with *file NULL when the parent is the null GUID.
 * *file is freed with free(). */
bool ParallelsDescriptorGetParentFile(const ParallelsDescriptor *descriptor, const char *guid,
                                      char **file);
/* The GUID of the image whose file is file; freed with free(). */
bool ParallelsDescriptorGetGuidOfFile(const ParallelsDescriptor *descriptor, const char *file,
                                      char **guid);
/* The storages of file's snapshot from sector 0 to the disk size, without gaps; false for a gap,
 * a storage that does not advance, or one beyond the disk size. Free the list with
 * ParallelsDescriptorFreeLinkList. */
bool ParallelsDescriptorGetLinkList(const ParallelsDescriptor *descriptor, const char *file,
                                    ParallelsLink **list, uint32_t *count);
void ParallelsDescriptorFreeLinkList(ParallelsLink *list, uint32_t count);
