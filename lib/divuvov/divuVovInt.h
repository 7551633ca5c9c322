/*
 * The disk library's module-internal state and helpers, shared by its layers.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "divuVov.h"

/* The shared read-only buffer of zeros. */
constexpr size_t DIVUVOV_ZERO_BUFFER_SIZE = 0x200000;

/* True while the library is initialised. */
bool DivuVovIsInitialized(void);
/* The 2 MB zero buffer; NULL while the library is not initialised. */
const void *DivuVovGetZeroBuffer(void);

/* Request ids: each accepted request takes the counter's value after its increment. */
uint32_t DivuVovNextRequestId(void);
void DivuVovCountCompletion(void);
uint32_t DivuVovGetCompletionCount(void);

/* The list of open handles, newest first; all three take the library lock. Removing a handle
 * that is not on the list is a Panic. */
void DivuVovHandleListAdd(DiskHandle *handle);
bool DivuVovHandleIsValid(const void *pointer);
void DivuVovHandleListRemove(DiskHandle *handle);

/* What the library does to an open handle through its chain: close it at the last exit, and
 * drop its caches for DivuVov_ForEachHandle. */
DivuVovError DivuVovHandleCloseChain(DiskHandle *handle);
void DivuVovHandleDropCaches(DiskHandle *handle);

/* The exclusive lock that serialises shrink operations (exists while initialised). */
struct MXUserExclLock;
MXUserExclLock *DivuVovGetShrinkLock(void);

/* base-without-extension "-" tag, then index + 1 in three digits unless index is -1, then the
 * extension of the last component. */
char *DivuVovExtentFileName(const char *basePath, int32_t index, const char *tag);

/* Companion files named by their role. */
enum DivuVovExtentRole : uint32_t {
  DIVUVOV_ROLE_FLAT = 0,
  DIVUVOV_ROLE_DELTA = 1,
  DIVUVOV_ROLE_RDM = 2,
  DIVUVOV_ROLE_RDMP = 3,
  DIVUVOV_ROLE_SESPARSE = 4,
};
/* DivuVovExtentFileName with the role's tag ("flat", "delta", "rdm", "rdmp", "sesparse"); any
 * other role is a Panic. */
char *DivuVovRoleFileName(const char *basePath, int32_t index, uint32_t role);
/* Member index of a split legacy disk: a copy for 0, else "%s-%02d%s" around the extension (a
 * ".REDO" extension takes the one before it along). */
char *DivuVovLegacyExtentFileName(const char *basePath, int32_t index);

/* A completion that must never run: Panic. */
void DivuVovCompletionNotReached(void *data, DivuVovError error);

/* The create type's word in descriptors and messages (static text); NULL outside the table and
 * for the unnamed types. The one table of create-type names. */
const char *DivuVovCreateTypeWord(uint32_t type);

/* Short forms of the plain error values the library's layers return. */
inline DivuVovError Success() {
  return DivuVov_MakeError(DIVUVOV_SUCCESS, 0, 0);
}
inline DivuVovError Fail(uint32_t code) {
  return DivuVov_MakeError(code, 0, 0);
}
inline DivuVovError Async() {
  return DivuVov_MakeError(DIVUVOV_ASYNC, 0, 0);
}
inline bool IsAsync(DivuVovError error) {
  return DivuVov_ErrorCode(error) == DIVUVOV_ASYNC;
}
