/*
 * What the descriptor open asks of the extent kinds it recognises files by, and of raw devices.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "divuVovError.h"
#include "nbdClient.h"
#include "sparse.h" /* the sparse kind's header queries */

struct DiskChain;
struct Extent;
struct ExtentInterface;

/* Virtual hard disks and the other vendor's images. */
bool VpcSparseExtentProbe(uint32_t objHandle);
bool VpcFlatExtentProbe(uint32_t objHandle);
bool ParallelsSparseExtentProbe(uint32_t objHandle);
/* The file begins with the sparse image's signature (whether or not the probe takes it). */
bool ParallelsSparseHasSignature(uint32_t objHandle);
bool ParallelsSparseIsV3Image(const char *path);
bool ParallelsSparseIsHddFile(const char *path);

/* Remote disks: an at sign followed later by a colon; the connection of an open NBD extent. */
bool NbdExtentIsNbdPath(const char *text);
void *NbdExtentGetConnection(Extent *extent);
/* The NBD client calls the NBD kind makes; for tests. */
struct NbdExtentClient {
  decltype(&NBD_ClientOpen) open;
  decltype(&NBDReadWrapper) read;
  decltype(&NBDWriteWrapper) write;
  decltype(&NBD_ClientClose) close;
  decltype(&NBD_ClientDDBGet) ddbGet;
  decltype(&NBD_ClientDDBSet) ddbSet;
  decltype(&NBD_ClientDDBEnum) ddbEnum;
  decltype(&NBD_ClientOffersDDB) ddbOffered; /* NULL: offered */
};
/* Serves the NBD kind through other client calls (NULL restores the NBD client's own). */
void NbdExtentSetClient(const NbdExtentClient *client);

/* Overwrites the image password that follows the last newline of an image-library extent
 * line, in place. */
void ThirdPartyExtentWipePassword(char *line);

/* Cluster-file-system files are never found on this platform: all three answer false. */
bool ZeltIsLegacyFile(const char *path);
bool ZeltIsLegacySparseFile(const char *path);
bool ZeltIsLegacyRDMFile(const char *path);
/* A combine offloaded to the storage: NOTSUPPORTED on this platform. */
DivuVovError DivuVovNativeCombine(DiskChain *chain, uint32_t linkOffset, uint32_t numLinks);

/* The kinds that have no data on this platform, and the remote kind. */
extern const ExtentInterface nbdExtentInterface;
extern const ExtentInterface thirdPartyExtentInterface;
extern const ExtentInterface zeltExtentInterface;
extern const ExtentInterface zeltSparseExtentInterface;
extern const ExtentInterface seSparseExtentInterface;
extern const ExtentInterface zeltRDMExtentInterface;
extern const ExtentInterface zeltRawExtentInterface;
extern const ExtentInterface zeltLegacyExtentInterface;
extern const ExtentInterface zeltLegacyRDMExtentInterface;
extern const ExtentInterface zeltLegacySparseExtentInterface;

/* The facts of a raw device that a legacy DEVICE descriptor maps. */
struct DescriptorDeviceFacts {
  uint64_t capacity; /* sectors */
  uint32_t cylinders;
  uint32_t heads;
  uint32_t sectors;
  uint32_t biosCylinders;
  uint32_t biosHeads;
  uint32_t biosSectors;
  bool ide;
};
typedef DivuVovError (*DescriptorDeviceFactsFunc)(const char *path, DescriptorDeviceFacts *facts);
/* The facts of a block device through its storage object; INVALIDDEVICE for anything else. */
DivuVovError DescriptorGetDeviceFacts(const char *path, DescriptorDeviceFacts *facts);
/* Replaces how device facts are read (NULL restores the device's own); for tests. */
void DescriptorSetDeviceFactsFunc(DescriptorDeviceFactsFunc function);
