/*
 * Typed access to the disk data base of an open disk, and the adapter and create-type names.
 */
#include <strings.h>

#include <cstdio>
#include <cstdlib>

#include "descriptorInt.h"
#include "diskHandleInt.h"
#include "divuVov.h"
#include "log.h"
#include "panic.h"
#include "util.h"

namespace {

/* Indexed by adapter number. */
const char *const kAdapterNames[] = {nullptr, "ide", "buslogic", "lsilogic", "legacyORN"};
// Slot 0 is counted too, so this is 5 and the valid adapter numbers run from 1 to 4.
constexpr uint32_t kAdapterCount = sizeof kAdapterNames / sizeof kAdapterNames[0];

/* The keys of the geometry the disk reports, and of the one the BIOS was told. */
const char *const kGeometryKeys[2][3] = {
    {"geometry.cylinders", "geometry.heads", "geometry.sectors"},
    {"geometry.biosCylinders", "geometry.biosHeads", "geometry.biosSectors"},
};

}  // namespace

// Matches without regard to case, so "LSILOGIC" gives 3. A null or unknown name gives 0, which no
// real adapter has, so callers test for 0 to detect failure.
uint32_t DivuVov_AdapterTypeFromName(const char *name) {
  if (name == nullptr) {
    return 0;
  }
  // Starts at 1 because slot 0 holds a null pointer, which strcasecmp must not be given.
  for (uint32_t number = 1; number < kAdapterCount; number++) {
    if (strcasecmp(kAdapterNames[number], name) == 0) {
      return number;
    }
  }
  return 0;
}

// Takes only numbers from 1 to 4. The 0 that DivuVov_AdapterTypeFromName returns for an unknown
// name ends in Panic here, so it must be sorted out before the call.
char *DivuVov_AdapterTypeName(uint32_t adapterType) {
  if (adapterType == 0 || adapterType >= kAdapterCount) {
    Panic("NOT_REACHED %s:%d\n", "lib/divuvov/diskDB", __LINE__);
  }
  return Util_SafeStrdup(kAdapterNames[adapterType]);
}

uint32_t DivuVov_CreateTypeFromName(const char *name) {
  uint32_t createType =
      name == nullptr ? DESCRIPTOR_CREATE_TYPE_UNKNOWN : DescriptorCreateTypeFromWord(name);
  if (createType == DESCRIPTOR_CREATE_TYPE_UNKNOWN) {
    Log("DIVUVOV-LIB   : Unknown type of disk '%s'\n", name == nullptr ? "(null)" : name);
  }
  return createType;
}

// A missing key is a success that yields defaultValue; a failed read leaves *value untouched. Text
// is read up to its first non-digit, so "12abc" gives 12, while text with no leading number gives
// 0 and not the default.
DivuVovError DivuVov_DBGetInt(DiskHandle *handle, const char *key, int32_t *value,
                              int32_t defaultValue) {
  char *text = nullptr;
  DivuVovError error = DivuVov_DBGet(handle, key, &text);
  if (DivuVov_IsSuccess(error)) {
    /* Base-10 string-to-long rules, kept to 32 bits. */
    *value = text == nullptr
                 ? defaultValue
                 : static_cast<int32_t>(static_cast<uint32_t>(strtol(text, nullptr, 10)));
  }
  free(text);
  return error;
}

// A failed read, a missing entry and a number other than 1 all answer false, so false alone does
// not prove that the entry was read.
bool DivuVov_IsThinProvisioned(DiskHandle *handle) {
  int32_t thin = 0;
  return DivuVov_IsSuccess(DivuVov_DBGetInt(handle, "thinProvisioned", &thin, 0)) && thin == 1;
}

DivuVovError DivuVov_GetAdapterType(DiskHandle *handle, uint32_t *adapterType) {
  char *name = nullptr;
  DivuVovError error = DivuVov_DBGet(handle, "adapterType", &name);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  // A disk without the entry is not an error, whereas a name outside the table is: that returns
  // DIVUVOV_INVAL and leaves *adapterType as it was.
  if (name == nullptr) {
    *adapterType = DIVUVOV_ADAPTER_NONE;
    return 0;
  }
  uint32_t number = DivuVov_AdapterTypeFromName(name);
  free(name);
  if (number == 0) {
    return DivuVov_MakeError(DIVUVOV_INVAL, 0, 0);
  }
  *adapterType = number;
  return 0;
}

// Missing keys read as 0. The fields are filled one by one, so a failure on the second key leaves
// cylinders already overwritten.
DivuVovError DivuVov_GetGeometry(DiskHandle *handle, DivuVovCreateGeometry *geometry, bool bios) {
  const char *const *keys = kGeometryKeys[bios ? 1 : 0];
  uint32_t *fields[] = {&geometry->cylinders, &geometry->heads, &geometry->sectors};
  for (int i = 0; i < 3; i++) {
    int32_t value = 0;
    DivuVovError error = DivuVov_DBGetInt(handle, keys[i], &value, 0);
    if (DivuVov_IsFailure(error)) {
      return error;
    }
    *fields[i] = static_cast<uint32_t>(value);
  }
  return 0;
}

// With deferLast set, the third value is deferred like the first two, which leaves the write of
// the descriptor to a later step. A failure stops the loop without taking back the values already
// set.
DivuVovError DivuVov_SetGeometry(DiskHandle *handle, const DivuVovCreateGeometry *geometry,
                                 bool bios, bool deferLast) {
  const char *const *keys = kGeometryKeys[bios ? 1 : 0];
  const uint32_t values[] = {geometry->cylinders, geometry->heads, geometry->sectors};
  for (int i = 0; i < 3; i++) {
    char text[16];
    snprintf(text, sizeof text, "%u", values[i]);
    /* The descriptor is written once, with the last of the three. */
    DivuVovError error = DivuVovDBSetInt(handle, keys[i], text, i < 2 || deferLast);
    if (DivuVov_IsFailure(error)) {
      return error;
    }
  }
  return 0;
}
