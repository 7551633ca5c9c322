/*
 * User and group id changes through the kernel's own calls. The C library's wrappers change the
 * ids of every thread; these change only the calling thread's, which is what a short privileged
 * step needs. Where the host has separate 32-bit id calls (i386) they are tried first and given
 * up for good once the kernel lacks them.
 */
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "id.h"
#include "panic.h"

namespace {

std::atomic<bool> useIdCalls32{true};

/* -1 when the host has no separate 32-bit call. */
#ifdef SYS_setresuid32
constexpr long kSetResUid32 = SYS_setresuid32;
constexpr long kSetResGid32 = SYS_setresgid32;
constexpr long kSetReUid32 = SYS_setreuid32;
constexpr long kSetReGid32 = SYS_setregid32;
constexpr long kSetUid32 = SYS_setuid32;
constexpr long kSetGid32 = SYS_setgid32;
#else
constexpr long kSetResUid32 = -1;
constexpr long kSetResGid32 = -1;
constexpr long kSetReUid32 = -1;
constexpr long kSetReGid32 = -1;
constexpr long kSetUid32 = -1;
constexpr long kSetGid32 = -1;
#endif

template <typename... Ids>
int IdSystemCall(long call32, long call, Ids... ids) {
  if (call32 != -1 && useIdCalls32.load(std::memory_order_relaxed)) {
    long result = syscall(call32, static_cast<long>(ids)...);
    if (result != -1) {
      return static_cast<int>(result);
    }
    if (errno != ENOSYS) {
      return -1;
    }
    useIdCalls32.store(false, std::memory_order_relaxed);
  }
  return static_cast<int>(syscall(call, static_cast<long>(ids)...));
}

}  // namespace

// An id of (uid_t)-1 passes through as the kernel's "leave unchanged" value: the calls take
// 32-bit ids, so the widened long is truncated back to 0xFFFFFFFF by the kernel.
int Id_SetRESUid(uid_t realUid, uid_t effectiveUid, uid_t savedUid) {
  return IdSystemCall(kSetResUid32, SYS_setresuid, realUid, effectiveUid, savedUid);
}

int Id_SetRESGid(gid_t realGid, gid_t effectiveGid, gid_t savedGid) {
  return IdSystemCall(kSetResGid32, SYS_setresgid, realGid, effectiveGid, savedGid);
}

int Id_SetREUid(uid_t realUid, uid_t effectiveUid) {
  return IdSystemCall(kSetReUid32, SYS_setreuid, realUid, effectiveUid);
}

int Id_SetREGid(gid_t realGid, gid_t effectiveGid) {
  return IdSystemCall(kSetReGid32, SYS_setregid, realGid, effectiveGid);
}

int Id_SetUid(uid_t uid) {
  return IdSystemCall(kSetUid32, SYS_setuid, uid);
}

int Id_SetGid(gid_t gid) {
  return IdSystemCall(kSetGid32, SYS_setgid, gid);
}

namespace {

/* The effective group of the thread before its outermost bracket: files made as root belong
 * to group root, not to the caller's group. */
thread_local gid_t gidBeforeRoot = static_cast<gid_t>(-1);

}  // namespace

uid_t Id_BeginRoot(void) {
  uid_t uid = geteuid();
  if (uid == static_cast<uid_t>(-1)) {
    Panic("NOT_IMPLEMENTED %s:%d\n", "lib/misc/idLinux", 825);
  }
  if (uid == 0) {
    return static_cast<uid_t>(-1);
  }
  if (Id_SetRESUid(static_cast<uid_t>(-1), 0, static_cast<uid_t>(-1)) == 0) {
    gid_t gid = getegid();
    if (gid != 0 && Id_SetRESGid(static_cast<gid_t>(-1), 0, static_cast<gid_t>(-1)) == 0) {
      gidBeforeRoot = gid;
    }
  }
  return uid;
}

void Id_EndRoot(uid_t savedUid) {
  if (savedUid == static_cast<uid_t>(-1)) {
    return;
  }
  if (gidBeforeRoot != static_cast<gid_t>(-1)) {
    Id_SetRESGid(static_cast<gid_t>(-1), gidBeforeRoot, static_cast<gid_t>(-1));
    gidBeforeRoot = static_cast<gid_t>(-1);
  }
  if (savedUid == geteuid()) {
    return;
  }
  Id_SetRESUid(static_cast<uid_t>(-1), savedUid, static_cast<uid_t>(-1));
}
