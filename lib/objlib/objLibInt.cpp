/*
 * Storage-object backends: their descriptors, names and path prefixes.
 */
#include "objLibInt.h"

#include <strings.h>

#include <cstring>
#include <string>

#include "panic.h"
#include "util.h"

namespace {

const ObjLibBackendOps emptyBackendOps{};

// Indexed by type - 1, so the order must follow the type numbers.
const char *const objLibTypeNames[] = {"default", "vblob", "quil", "ferl"};

}  // namespace

const ObjLibBackend fileBE = {OBJLIB_TYPE_DEFAULT, &fileBEOps, 1};
const ObjLibBackend vblobBE = {OBJLIB_TYPE_VBLOB, &emptyBackendOps, 0};
const ObjLibBackend quilObjBE = {OBJLIB_TYPE_QUIL, &emptyBackendOps, 0};
const ObjLibBackend ferlObjBE = {OBJLIB_TYPE_FERL, &emptyBackendOps, 0};

const ObjLibBackend *ObjLibBackendOfType(uint32_t type) {
  switch (type) {
    case OBJLIB_TYPE_DEFAULT:
      return &fileBE;
    case OBJLIB_TYPE_VBLOB:
      return &vblobBE;
    case OBJLIB_TYPE_QUIL:
      return &quilObjBE;
    case OBJLIB_TYPE_FERL:
      return &ferlObjBE;
    default:
      Panic("NOT_REACHED %s:%d\n", "lib/objlib/objLibInt", 246);
  }
}

uint32_t ObjLibTypeOfPath(const char *path) {
  for (uint32_t type = OBJLIB_TYPE_VBLOB; type <= OBJLIB_TYPE_FERL; type++) {
    const char *name = objLibTypeNames[type - 1];
    size_t nameLength = strlen(name);
    if (strncmp(path, name, nameLength) == 0 && strncmp(path + nameLength, "://", 3) == 0) {
      return type;
    }
  }
  return OBJLIB_TYPE_DEFAULT;
}

const char *ObjLib_GetTypeName(uint32_t type) {
  return type >= OBJLIB_TYPE_DEFAULT && type <= OBJLIB_TYPE_FERL ? objLibTypeNames[type - 1]
                                                                 : "invalid";
}

char *ObjLib_GetTypePrefix(uint32_t type) {
  std::string prefix = std::string(ObjLib_GetTypeName(type)) + "://";
  // The caller owns the returned copy.
  return Util_SafeStrdup(prefix.c_str());
}

uint32_t ObjLib_TypeFromName(const char *name) {
  if (name != nullptr) {
    for (uint32_t type = OBJLIB_TYPE_DEFAULT; type <= OBJLIB_TYPE_FERL; type++) {
      if (strcasecmp(name, objLibTypeNames[type - 1]) == 0) {
        return type;
      }
    }
  }
  return OBJLIB_TYPE_INVALID;
}

bool ObjLib_IsDefaultType(const char *path) {
  return path != nullptr && ObjLibTypeOfPath(path) == OBJLIB_TYPE_DEFAULT;
}
