/*
 * Process-level utilities: the single-instance guard and the open-file limit.
 */
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "err.h"
#include "id.h"
#include "log.h"
#include "panic.h"
#include "str.h"
#include "util.h"

namespace {

constexpr rlim_t kOpenFileTarget = 4096;

}  // namespace

// Takes a system-wide lock by binding a socket name that only one owner can hold. Returns a
// nonzero token for UtilPosix_ReleaseExclusionSocket, or 0 both when the name is taken and on
// errors.
int UtilPosix_ReserveExclusionSocket(const char *key) {
  struct sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  // A leading zero byte puts the name in the abstract namespace: no file, gone with the owner.
  int nameLength =
      Str_Snprintf(address.sun_path, sizeof address.sun_path, "@com.ostrel.singleuse-%s", key);
  if (nameLength < 0) {
    Warning("UtilPosix: Cannot reserve %s: %s\n", key, Err_ErrnoToString(ENAMETOOLONG));
    return 0;
  }
  // The '@' was a placeholder that let the name be formatted and counted as ordinary text; it is
  // swapped for the zero byte afterwards.
  address.sun_path[0] = '\0';
  // Close-on-exec keeps a program started by this process from inheriting the socket and holding
  // the name.
  int descriptor = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (descriptor < 0) {
    Warning("UtilPosix: Cannot create exclusion socket %s: %s\n", key, Err_ErrnoToString(errno));
    return 0;
  }
  if (bind(descriptor, reinterpret_cast<struct sockaddr *>(&address),
           static_cast<socklen_t>(2 + nameLength)) != 0) {
    int error = errno;
    // A name in use is the expected sign of another holder and is not logged.
    if (error != EADDRINUSE && error != EEXIST) {
      Warning("UtilPosix: Cannot reserve %s: %s\n", key, Err_ErrnoToString(error));
    }
    close(descriptor);
    return 0;
  }
  // Shifted by one so that descriptor 0 remains distinct from failure.
  return descriptor + 1;
}

void UtilPosix_ReleaseExclusionSocket(int token) {
  if (token != 0) {
    close(token - 1);
  }
}

// Tries to raise the soft limit to 4096. Returns 0 or an errno value; 0 can also mean that a lower
// hard limit was all that could be reached. currentLimit receives the value from before the
// change.
int Util_RaiseOpenFileLimit(uint32_t *currentLimit, uint32_t *targetLimit) {
  struct rlimit limits;
  if (getrlimit(RLIMIT_NOFILE, &limits) != 0) {
    Panic("NOT_IMPLEMENTED %s:%d\n", "lib/user/utilPosix", 132);
  }
  if (currentLimit != nullptr) {
    *currentLimit = static_cast<uint32_t>(limits.rlim_cur);
  }
  if (targetLimit != nullptr) {
    *targetLimit = static_cast<uint32_t>(kOpenFileTarget);
  }
  if (limits.rlim_cur >= kOpenFileTarget) {
    Log("UTIL: Current file descriptor limit: soft %u, hard %u.\n",
        static_cast<unsigned>(limits.rlim_cur), static_cast<unsigned>(limits.rlim_max));
    return 0;
  }
  struct rlimit wanted = limits;
  int result;
  if (limits.rlim_max >= kOpenFileTarget) {
    wanted.rlim_cur = kOpenFileTarget;
    result = setrlimit(RLIMIT_NOFILE, &wanted);
    // Raising the soft limit within the hard one normally needs no privilege, so root is taken
    // only after a refusal.
    if (result != 0 && errno == EPERM) {
      uid_t saved = Id_BeginRoot();
      result = setrlimit(RLIMIT_NOFILE, &wanted);
      Id_EndRoot(saved);
    }
  } else {
    wanted.rlim_cur = kOpenFileTarget;
    // The soft limit may not exceed the hard one, so both go up, and raising the hard limit needs
    // privilege.
    wanted.rlim_max = kOpenFileTarget;
    uid_t saved = Id_BeginRoot();
    result = setrlimit(RLIMIT_NOFILE, &wanted);
    Id_EndRoot(saved);
  }
  if (result != 0) {
    wanted = limits;
    // Fallback to what the hard limit allows: with soft 1024 and hard 2048, a refused raise still
    // ends at 2048.
    wanted.rlim_cur = limits.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &wanted) != 0) {
      int error = errno;
      Log("UTIL: Failed to set number of fds at %u, was %u: %s (%d)\n",
          static_cast<unsigned>(kOpenFileTarget), static_cast<unsigned>(limits.rlim_cur),
          Err_ErrnoToString(error), error);
      return error;
    }
  }
  Log("UTIL: Change file descriptor limit from soft %u,hard %u to soft %u,hard %u.\n",
      static_cast<unsigned>(limits.rlim_cur), static_cast<unsigned>(limits.rlim_max),
      static_cast<unsigned>(wanted.rlim_cur), static_cast<unsigned>(wanted.rlim_max));
  return 0;
}
