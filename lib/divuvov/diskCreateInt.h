/*
 * Disk creation inside the library: the create routine behind DivuVov_Create and the clone, the
 * extent layout of each create type, the free-space check, and the finishing of children.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "divuVov.h"
#include "extentInterface.h"
#include "objLib.h"
#include "sparse.h"

#define CREATE_LIB_PREFIX "DIVUVOV-LIB   : "

/* The whole create: checks, extent layout, descriptor and extents, then the new disk's identity.
 * flatExtentFlag goes into every FLAT description (a clone fills those files itself). */
DivuVovError DivuVovCreateInt(DivuVovCreateParam *param, bool flatExtentFlag, bool encodingInHeader,
                              int32_t encoding, DivuVovProgressFunc progress, void *progressData);

/* The extent descriptions of one create, owning their names and object parameters. */
class DivuVovExtentList {
 public:
  DivuVovExtentList() = default;
  ~DivuVovExtentList();
  DivuVovExtentList(const DivuVovExtentList &) = delete;
  DivuVovExtentList &operator=(const DivuVovExtentList &) = delete;

  /* A zeroed description with its own copy of name, permission hint and object parameters. */
  DivuVovExtentCreateParam *Add(const std::string &fileName, uint32_t type, uint64_t length,
                                const DivuVovCreateParam *param);
  /* A legacy header record that lives as long as the list. */
  SparseLegacyCreateInfo *AddLegacyRecord();
  DivuVovExtentCreateParam *data() { return extents_.data(); }
  /* A partitioned-device disk's table file and the bytes it starts with. */
  std::string partitionTableFile;
  std::string partitionTables;
  uint32_t size() const { return static_cast<uint32_t>(extents_.size()); }

 private:
  std::vector<DivuVovExtentCreateParam> extents_;
  std::vector<std::unique_ptr<SparseLegacyCreateInfo>> legacyRecords_;
};

/* The parent of a legacy child, as its headers name it. */
struct DivuVovLegacyParent {
  std::string fileName;
  uint64_t capacity = 0;
};

/* Lays out the extents of param's create type (full path of the new disk in fullPath); the
 * descriptor name is set in *descriptorPath, empty when the disk keeps its descriptor inside its
 * first extent. The caller's record keeps the corrections of its words. A legacy child names its
 * parent and keeps the parent's capacity. */
DivuVovError DivuVovBuildExtents(DivuVovCreateParam *param, const std::string &fullPath,
                                 bool flatExtentFlag, DivuVovExtentList *extents,
                                 std::string *descriptorPath,
                                 const DivuVovLegacyParent *legacyParent = nullptr);
/* The names of the files a create of these extents makes, the descriptor last. */
std::vector<std::string> DivuVovFilesOf(DivuVovExtentList *extents,
                                        const std::string &descriptorPath);

/* The size of one extent of a split create type for a capacity of numSectors (maxExtentSize 0:
 * the type's default); supportsFileSize answers whether the file system under fileName takes a
 * file of that many bytes. */
typedef bool (*DivuVovSupportsFileSizeFunc)(const char *fileName, uint64_t bytes);
uint64_t DivuVovSplitExtentSize(uint32_t createType, uint64_t numSectors, uint64_t maxExtentSize,
                                bool singleExtent, const char *fileName,
                                DivuVovSupportsFileSizeFunc supportsFileSize);

/* Validation, free-space check and creation of a custom parameter record. */
DivuVovError DivuVovCreateWithChecks(DivuVovCreateParam *param, DivuVovProgressFunc progress,
                                     void *progressData);
/* NOSPACE, TOOBIGFORFS or SYSTEM when the files of param cannot be made where they go. */
DivuVovError DivuVovCheckFreeSpace(DivuVovCreateParam *param);

/* The create log of a parameter record (plain or child form) and of one extent description. */
void DivuVovLogCreateParam(DivuVovCreateParam *param, bool childForm);
void DivuVovDumpExtentCreateParam(const DivuVovExtentCreateParam *extent);

/* Gives the caller's parameter record back without the object parameters an operation filled
 * into it (made true), when it goes out of scope. */
class DivuVovMadeObjParams {
 public:
  DivuVovMadeObjParams(DivuVovCreateParam *param, bool made) : param_(param), made_(made) {}
  ~DivuVovMadeObjParams() {
    if (made_) {
      ObjLib_FreeExtParams(&param_->objParams);
    }
  }
  DivuVovMadeObjParams(const DivuVovMadeObjParams &) = delete;
  DivuVovMadeObjParams &operator=(const DivuVovMadeObjParams &) = delete;

 private:
  DivuVovCreateParam *param_;
  bool made_;
};

/* Object extension parameters for a new disk at path of createType; objectType outside 1 to 4
 * picks the most suitable one. */
DivuVovError DivuVovCreateObjExtParams(const char *path, uint32_t createType, uint32_t objectType,
                                       ObjLibExtParams **params);
/* The type the object layer gives the directory of path, if it suits createType. */
DivuVovError DivuVovDefaultObjectType(const char *path, uint32_t createType, uint32_t *type);

/* The finishing of a new child: parent hint, entries, digest child and change tracking. */
DivuVovError DivuVovPostCreateChild(const char *childPath, uint32_t createType, DiskHandle *parent,
                                    uint32_t changeTracking, uint64_t grain, bool skipDigest,
                                    KeySafeUserRing *ring);
DivuVovError DivuVovCreateSiblingInt(DiskHandle *handle, DivuVovCreateParam *param,
                                     DivuVovProgressFunc progress, void *progressData,
                                     bool keepDigest);

/* The quoted file name at the start of an extent line's file text and whatever follows it. */
bool DivuVovSplitExtentFileText(const char *text, std::string *name, std::string *rest);
/* The full name extent index of a disk of createType takes when the disk is named newFull; empty
 * when the extent keeps its file (oldTableFile: the partition-table file of the old name). */
std::string DivuVovNewExtentPath(uint32_t createType, const std::string &newFull, uint32_t index,
                                 const std::string &oldFile, const std::string &oldTableFile);

/* Removes exactly the listed files that exist; the first failure is logged. */
void DivuVovRemoveFiles(const std::vector<std::string> &names);

/* A native clone: refused on this host (UNSUPPORTEDFEATURE). */
DivuVovError DivuVovNativeClone(DiskHandle *source, DiskHandle *destination,
                                const char *destinationPath, uint32_t flags,
                                DivuVovProgressFunc progress, void *progressData);
DivuVovError DivuVovCreateChildNativeSnap(DiskHandle *parent, DivuVovCreateParam *param,
                                          DivuVovProgressFunc progress, void *progressData);
/* The clone behind DivuVov_Clone and DivuVov_CloneChild: stand-alone, a child of parentPath, or
 * (parentPath NULL) a sibling of the top link. A failed clone leaves no destination. */
DivuVovError DivuVovCloneGrowInt(DiskHandle *handle, const char *parentPath,
                                 DivuVovCreateParam *param, DivuVovProgressFunc progress,
                                 void *progressData, KeySafeUserRing *ring, bool grow,
                                 bool standAlone, bool encodingInHeader, int32_t encoding);
/* A copy of the disk at sourcePath under destinationPath, of the same types. */
/* A new list of the key id and key of every link of the open disk's chain (count: how many);
 * NEEDKEY when an encrypted link was opened without its key. */
struct DivuVovKeyList;
DivuVovError DivuVovChainKeyList(DiskHandle *handle, DivuVovKeyList **keyList, uint32_t *count);
DivuVovError DivuVovCopy(const char *sourcePath, const char *destinationPath,
                         KeySafeUserRing *ring);
/* FILEEXISTS for the first of the names that exists. */
DivuVovError DivuVovCheckNewNamesFree(uint32_t count, const char *const *names);
/* Renames the disk at oldPath within its file system by moving its files (and its change-tracking
 * file) and writing its descriptor under the new name; a failure leaves it under the old name.
 * *inPlace false: the disk's descriptor cannot be rewritten so, and nothing was done. */
DivuVovError DivuVovRenameInPlace(const char *oldPath, const char *newPath, KeySafeUserRing *ring,
                                  bool *inPlace, uint32_t flags = 0);
/* The parent hint a child at childPath stores for parentPath: remote names unchanged, the bare
 * name in the child's own directory, else the full path. *hint is new. */
DivuVovError DivuVovParentHint(const char *childPath, const char *parentPath, char **hint);
/* The bytes of the handle's disk beyond stopPath (NULL: beyond its whole native chain): its
 * "nativeDeltaBytes" and those of its native parents down to stopPath. */
DivuVovError DivuVovGetEstimateDeltaBytes(DiskHandle *handle, const char *stopPath,
                                          KeySafeUserRing *ring, uint64_t *bytes);
/* Writes "nativeDeltaBytes" (all ones: unknown, left alone) and whether it is an estimate;
 * refused for a redo log. */
DivuVovError DivuVovSetDeltaBytes(DiskHandle *handle, uint64_t bytes, bool estimate);
/* Re-points the disk at path (its native parent when native) at newParent; delta bytes are
 * updated only with native. */
DivuVovError DivuVovReparentInt(const char *path, const char *newParent, KeySafeUserRing *ring,
                                bool native, bool updateDeltaBytes);
