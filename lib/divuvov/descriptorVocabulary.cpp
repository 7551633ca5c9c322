/*
 * The words of the descriptor: createType words, extent type words and access words.
 */
#include <strings.h>

#include "descriptorInt.h"
#include "divuVovInt.h"

namespace {

/* The writer's word for each extent type id. The image kind is written with a word the reader
 * accepts, so that a rewritten descriptor opens again. */
const char *const kExtentTypeWords[EXTENT_TYPE_COUNT] = {
    "SPARSE",           /* 0 */
    "FLAT",             /* 1 */
    "ZERO",             /* 2 */
    "ZELT",             /* 3 */
    "VPCSPARSE",        /* 4 */
    "NBD",              /* 5 */
    "VPCFLAT",          /* 6 */
    "LEGACYZELT",       /* 7 */
    "ZELTSPARSE",       /* 8 */
    "EMPTY",            /* 9 */
    "ZELTRDM",          /* 10 */
    "ZELTRAW",          /* 11 */
    "ZELTFLATDELTA",    /* 12 */
    "LEGACYZELTSPARSE", /* 13 */
    "LEGACYZELTRDM",    /* 14 */
    "PARALLELSSPARSE",  /* 15 */
    "V2I",              /* 16 */
    "PLUGIN",           /* 17 */
    "SESPARSE",         /* 18 */
};

struct AcceptedWord {
  const char *word;
  uint32_t typeId;
};

/* The words the reader accepts. NBD and PLUGIN extents are made by the open of remote and plugin
 * paths, never read from text; EMPTY and ZELTFLATDELTA have no kind. */
const AcceptedWord kAcceptedExtentWords[] = {
    {"SPARSE", EXTENT_TYPE_SPARSE},
    {"FLAT", EXTENT_TYPE_FLAT},
    {"ZERO", EXTENT_TYPE_ZERO},
    {"ZELT", EXTENT_TYPE_ZELT},
    {"VPCSPARSE", EXTENT_TYPE_VPCSPARSE},
    {"VPCFLAT", EXTENT_TYPE_VPCFLAT},
    {"LEGACYZELT", EXTENT_TYPE_LEGACYZELT},
    {"ZELTSPARSE", EXTENT_TYPE_ZELTSPARSE},
    {"ZELTRDM", EXTENT_TYPE_ZELTRDM},
    {"ZELTRAW", EXTENT_TYPE_ZELTRAW},
    {"LEGACYZELTSPARSE", EXTENT_TYPE_LEGACYZELTSPARSE},
    {"LEGACYZELTRDM", EXTENT_TYPE_LEGACYZELTRDM},
    {"PARALLELSSPARSE", EXTENT_TYPE_PARALLELSSPARSE},
    {"V2I", EXTENT_TYPE_THIRDPARTY},
    {"TIB", EXTENT_TYPE_THIRDPARTY},
    {"SPF", EXTENT_TYPE_THIRDPARTY},
    {"SESPARSE", EXTENT_TYPE_SESPARSE},
};

const char *const kAccessWords[] = {"RDONLY", "RW", "NOACCESS"};

}  // namespace

const char *DescriptorCreateTypeWord(uint32_t createType) {
  return DivuVovCreateTypeWord(createType);
}

uint32_t DescriptorCreateTypeFromWord(const char *word) {
  for (uint32_t id = 0; id < DESCRIPTOR_CREATE_TYPE_COUNT; id++) {
    const char *createTypeWord = DivuVovCreateTypeWord(id);
    if (createTypeWord != nullptr && strcasecmp(createTypeWord, word) == 0) {
      return id;
    }
  }
  return DESCRIPTOR_CREATE_TYPE_UNKNOWN;
}

const char *DescriptorExtentTypeWord(uint32_t typeId) {
  return typeId < EXTENT_TYPE_COUNT ? kExtentTypeWords[typeId] : nullptr;
}

bool DescriptorExtentTypeFromWord(const char *word, uint32_t *typeId) {
  for (const AcceptedWord &accepted : kAcceptedExtentWords) {
    if (strcasecmp(accepted.word, word) == 0) {
      *typeId = accepted.typeId;
      return true;
    }
  }
  return false;
}

const char *DescriptorAccessWord(uint32_t access) {
  if (access >= DESCRIPTOR_ACCESS_RDONLY && access <= DESCRIPTOR_ACCESS_NOACCESS) {
    return kAccessWords[access - 1];
  }
  return "XXX";
}

bool DescriptorAccessFromWord(const char *word, uint32_t *access) {
  for (uint32_t index = 0; index < 3; index++) {
    if (strcasecmp(kAccessWords[index], word) == 0) {
      *access = index + 1;
      return true;
    }
  }
  return false;
}
