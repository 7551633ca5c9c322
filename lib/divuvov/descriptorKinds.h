/*
 * What the descriptor open asks of the extent kinds it recognises files by, and of raw devices.
 * The NBD kind, not built yet, answers through descriptorKindsStandIn.cpp.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "divuVovError.h"
#include "sparse.h" /* the sparse kind's header queries */

struct Extent;

/* Virtual hard disks and the other vendor's images. */
bool VpcSparseExtentProbe(uint32_t objHandle);
bool VpcFlatExtentProbe(uint32_t objHandle);
bool ParallelsSparseExtentProbe(uint32_t objHandle);
bool ParallelsSparseIsV3Image(const char *path);
bool ParallelsSparseIsHddFile(const char *path);

/* Remote disks: an at sign followed later by a colon; the connection of an open NBD extent. */
bool NbdExtentIsNbdPath(const char *text);
void *NbdExtentGetConnection(Extent *extent);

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
