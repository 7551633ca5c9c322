/*
 * The create types: names, attributes and the pairing rules of children and parents.
 */
#include <array>
#include <cstdint>

#include "divuVov.h"
#include "divuVovInt.h"
#include "log.h"
#include "util.h"

namespace {

// Answers questions about a disk's create type, a number that indexes one constant table of names
// and 0/1 attributes. The number is checked before the table is read, so an unknown type gives
// null or false. The kind and child rules build on DivuVov_CreateTypeHasAttribute and add branches
// for particular types, so changing a rule may mean changing a table row, a branch or both.
// Nothing here keeps state between calls; only the open-flag translation reads a shared setting,
// divuVovMiscOptions.
struct CreateTypeRecord {
  // Null in rows 0, 15 and 18, so a null name does not prove that a type lies outside the table.
  const char *name;
  /* Attributes 1 to 18 in order. */
  std::array<uint8_t, DIVUVOV_CREATETYPE_ATTRIBUTE_COUNT> attributes;
};

// clang-format off
const CreateTypeRecord kCreateTypes[DIVUVOV_CREATETYPE_COUNT] = {
    /*  0 */ {nullptr,                       {0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0}},
    /*  1 */ {"custom",                      {0,0,0,0,0,0,0,0,0,1,1,0,1,0,0,0,0,1}},
    /*  2 */ {"monolithicSparse",            {0,1,1,1,1,1,0,0,0,1,1,0,1,1,1,1,0,1}},
    /*  3 */ {"monolithicFlat",              {0,0,0,1,1,1,1,0,0,0,0,0,1,1,1,0,0,1}},
    /*  4 */ {"legacySparse",                {1,1,1,0,1,0,0,0,0,1,0,0,1,0,0,0,0,1}},
    /*  5 */ {"legacyPlain",                 {1,0,0,0,1,0,1,0,0,0,0,1,1,0,0,0,0,1}},
    /*  6 */ {"legacySafeRaw",               {1,0,0,0,0,0,0,0,1,0,0,1,1,0,0,0,0,0}},
    /*  7 */ {"twoGbMaxExtentSparse",        {0,1,1,1,1,0,0,0,0,1,1,0,1,1,1,1,0,1}},
    /*  8 */ {"twoGbMaxExtentFlat",          {0,0,0,1,1,0,1,0,0,0,0,0,1,1,1,0,0,1}},
    /*  9 */ {"fullDevice",                  {0,0,0,0,0,0,0,0,1,0,0,0,1,1,0,0,0,0}},
    /* 10 */ {"partitionedDevice",           {0,0,0,0,0,0,0,0,1,0,0,0,1,1,0,0,0,0}},
    /* 11 */ {"zelt",                        {0,0,0,1,1,1,0,1,0,0,0,0,1,1,0,0,1,1}},
    /* 12 */ {"zeltSparse",                  {0,1,1,0,1,1,0,1,0,0,0,0,1,1,0,0,1,1}},
    /* 13 */ {"zeltLegacy",                  {1,0,0,0,1,0,0,1,0,0,0,0,1,0,0,0,1,1}},
    /* 14 */ {"zeltLegacySparse",            {1,1,1,0,1,0,0,1,0,0,0,0,1,0,0,0,1,1}},
    /* 15 */ {nullptr,                       {1,0,0,0,1,0,0,1,1,0,0,0,1,0,0,0,0,0}},
    /* 16 */ {"zeltRawDeviceMap",            {0,0,0,0,1,0,0,1,1,0,0,0,1,1,0,0,0,0}},
    /* 17 */ {"zeltPassthroughRawDeviceMap", {0,0,0,0,1,0,0,1,1,0,0,0,0,0,0,0,0,0}},
    /* 18 */ {nullptr,                       {0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0}},
    /* 19 */ {"zeltRaw",                     {0,0,0,0,0,0,0,1,1,0,0,0,0,0,0,0,0,0}},
    /* 20 */ {"vpcFlat",                     {0,0,0,0,1,1,1,0,0,0,0,0,1,0,0,0,0,1}},
    /* 21 */ {"vpcSparse",                   {0,1,1,0,1,1,0,0,0,0,0,0,1,0,0,0,0,1}},
    /* 22 */ {"streamOptimized",             {0,1,1,0,1,1,0,0,0,1,1,0,1,1,0,0,0,1}},
    /* 23 */ {"parallels",                   {0,1,0,0,1,0,1,0,0,0,0,0,1,0,0,0,0,1}},
    /* 24 */ {"plugin",                      {0,0,0,0,0,0,0,0,0,0,0,0,1,0,0,0,0,1}},
    /* 25 */ {"pvfs",                        {0,1,1,0,1,1,0,1,0,0,0,0,1,1,0,0,0,1}},
    /* 26 */ {"seSparse",                    {0,1,1,0,1,1,0,1,0,1,1,0,1,1,0,0,0,1}},
};
// clang-format on

bool InTable(uint32_t type) {
  return type < DIVUVOV_CREATETYPE_COUNT;
}

}  // namespace

char *DivuVov_CreateTypeName(uint32_t type) {
  // Row 26 is the last one listed; a new row needs this bound raised, and the one in
  // DivuVov_CreateTypeAllowsKind.
  if (type > 26) {
    return nullptr;
  }
  // The caller gets its own copy to free, whereas DivuVovCreateTypeWord returns a pointer into the
  // table that must not be freed.
  return Util_SafeStrdup(kCreateTypes[type].name);
}

/* Callers pass the type of an open disk; a value outside the table still gives NULL rather than
 * a read beyond it. */
const char *DivuVovCreateTypeWord(uint32_t type) {
  return InTable(type) ? kCreateTypes[type].name : nullptr;
}

char *DivuVov_CreateTypeNameUnchecked(uint32_t type) {
  return InTable(type) ? Util_SafeStrdup(kCreateTypes[type].name) : nullptr;
}

bool DivuVov_CreateTypeHasAttribute(uint32_t type, uint32_t attribute) {
  // Attribute 0 has to be refused here, because the unsigned subtraction below would wrap it to a
  // huge index.
  if (!InTable(type) || attribute < 1 || attribute > DIVUVOV_CREATETYPE_ATTRIBUTE_COUNT) {
    return false;
  }
  // Attributes count from 1 and the array from 0: type 1 with attribute 10 reads index 9, which
  // holds 1, and gives true.
  return kCreateTypes[type].attributes[attribute - 1] != 0;
}

bool DivuVov_IsSparseCreateType(uint32_t type) {
  return DivuVov_CreateTypeHasAttribute(type, DIVUVOV_CTA_SPARSE);
}

bool DivuVov_CreateTypeAllowsKind(uint32_t type, uint32_t kind) {
  // Type 0 is refused although it has a row in the table.
  if (type < 1 || type > 26) {
    Log("DIVUVOV-LIB   : Invalid create type (%d)\n", static_cast<int>(type));
    return false;
  }
  switch (kind) {
    case 1:
      return true;
    case 2:
      return type == DIVUVOV_CREATETYPE_MONOLITHIC_FLAT || type == DIVUVOV_CREATETYPE_TWOGB_FLAT;
    case 3:
    case 4:
      // Kinds 3 and 4 share one rule: the first attribute must be set and both of the others
      // clear.
      return DivuVov_CreateTypeHasAttribute(type, DIVUVOV_CTA_ZELT) &&
             !DivuVov_CreateTypeHasAttribute(type, DIVUVOV_CTA_RAW_DEVICE) &&
             !DivuVov_CreateTypeHasAttribute(type, DIVUVOV_CTA_LEGACY);
    default:
      return false;
  }
}

bool DivuVov_ChildTypeAllowed(uint32_t childType, uint32_t parentType) {
  // The two special child types are decided before the parent test below, which would otherwise
  // refuse them a parent of their own type.
  if (childType == DIVUVOV_CREATETYPE_PVFS) {
    return parentType == DIVUVOV_CREATETYPE_PVFS;
  }
  if (childType == DIVUVOV_CREATETYPE_SESPARSE) {
    return parentType == DIVUVOV_CREATETYPE_SESPARSE || parentType == DIVUVOV_CREATETYPE_ZELT ||
           parentType == DIVUVOV_CREATETYPE_ZELT_RDM;
  }
  // The rule is one-way: a seSparse child may have a zelt parent, but a zelt child may not have a
  // seSparse parent.
  if (parentType == DIVUVOV_CREATETYPE_PVFS || parentType == DIVUVOV_CREATETYPE_SESPARSE) {
    return false;
  }
  // The parent no longer matters here; a child type outside the table has no attributes and is
  // refused.
  return DivuVov_CreateTypeHasAttribute(childType, DIVUVOV_CTA_CHILD);
}

// True when both types are PVFS or neither is, so the order of the arguments does not matter.
bool DivuVov_PvfsPairAllowed(uint32_t a, uint32_t b) {
  if (a == DIVUVOV_CREATETYPE_PVFS) {
    return b == DIVUVOV_CREATETYPE_PVFS;
  }
  return b != DIVUVOV_CREATETYPE_PVFS;
}

uint32_t DivuVov_OpenFlagsToObjLib(uint32_t openFlags) {
  uint32_t objLibFlags = 0;
  if (openFlags & 0x20) {
    objLibFlags |= 0x4;
  }
  // This bit is set by the absence of a flag, so openFlags of 0 gives 0x2, not 0.
  if ((openFlags & OPEN_RDONLY) == 0) {
    objLibFlags |= 0x2;
  }
  if (openFlags & OPEN_DIRECT) {
    objLibFlags |= 0x10;
  }
  if (openFlags & 0x40000) {
    objLibFlags |= 0x8000;
  }
  // A lock request is passed on only while the global option is on; otherwise it is left out of
  // the result without an error.
  if ((openFlags & OPEN_LOCK) && divuVovMiscOptions.objLibLocking) {
    objLibFlags |= 0x20;
  }
  return objLibFlags;
}
