/*
 * Stand-ins for disk creation until it is built.
 */
#include <cstring>

#include "divuVovInt.h"

// Answers the disk creation, cloning and unlinking calls without touching any disk: those that
// return an error report DIVUVOV_NOTSUPPORTED through Fail, and output structures are cleared
// first. No state is kept, so the calls can come in any order.
void DivuVov_ApplyCreateOptions(DivuVovCreateParam * /* param */, DivuVovCreateParamQuery *query) {
  // The query is written unchecked, so it must not be null.
  query->bits = 0;
}

DivuVovError DivuVov_Create(DivuVovCreateParam * /* param */, DivuVovProgressFunc /* progress */,
                            void * /* progressData */) {
  return Fail(DIVUVOV_NOTSUPPORTED);
}

DivuVovError DivuVov_InitChildCreateParam(DiskHandle * /* parent */, const char * /* childPath */,
                                          DivuVovCreateParam *param) {
  // A null param is tolerated; otherwise it is zeroed before the failure, so a caller that
  // inspects it anyway finds zeros instead of leftover stack contents.
  if (param != nullptr) {
    memset(param, 0, sizeof(*param));
  }
  return Fail(DIVUVOV_NOTSUPPORTED);
}

DivuVovError DivuVov_InitCloneCreateParam(DiskHandle * /* handle */, uint32_t /* mode */,
                                          const char * /* path */, uint32_t /* adapterType */,
                                          uint32_t /* createType */, uint32_t /* allocation */,
                                          DivuVovEncryption * /* encryption */,
                                          DivuVovCreateParam *param) {
  if (param != nullptr) {
    // The size is that of the structure, not of the pointer. Clearing bytewise suits only a plain
    // structure without constructors or owned members.
    memset(param, 0, sizeof(*param));
  }
  return Fail(DIVUVOV_NOTSUPPORTED);
}

DivuVovError DivuVov_CreateChild(DiskHandle * /* parent */, DivuVovCreateParam * /* param */,
                                 DivuVovProgressFunc /* progress */, void * /* progressData */) {
  return Fail(DIVUVOV_NOTSUPPORTED);
}

DivuVovError DivuVov_CreateSibling(DiskHandle * /* handle */, DivuVovCreateParam * /* param */,
                                   DivuVovProgressFunc /* progress */, void * /* progressData */) {
  return Fail(DIVUVOV_NOTSUPPORTED);
}

DivuVovError DivuVov_Unlink(const char * /* path */, KeySafeUserRing * /* ring */) {
  // The path is ignored, so the disk's files remain after this call.
  return Fail(DIVUVOV_NOTSUPPORTED);
}
