/*
 * Making a connection to an authorization service: the parameters, the connection record, the
 * proxy, direct TCP and local-daemon roads, the greeting and the switch to TLS, the log-in and
 * service steps, the ticket reconnection and the hand-over of the socket.
 */
#include "cnx.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <signal.h>
#include <strings.h>
#include <sys/auxv.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cnxInt.h"
#include "err.h"
#include "hostinfo.h"
#include "log.h"
#include "panic.h"
#include "posix.h"
#include "preference.h"
#include "str.h"
#include "util.h"

namespace {

constexpr size_t kGreetingSize = 1024;
// Bounds one line of the proxy's answer. The same buffer serves the status line and then each
// header in turn, since the headers are read only to be dropped.
constexpr size_t kProxyLineSize = 4096;
// In tunnel mode the TCP connection, direct or through the proxy, goes to this port. The port the
// caller asked for travels only in the CONNECT line that CnxAuthdCommonSteps sends over TLS.
constexpr int kTunnelPort = 443;
constexpr int kDefaultReadTimeoutMs = 60 * 1000;
/* A service that answers every log-in with another ticket is not followed for ever. */
constexpr int kMaxTicketReconnects = 8;
// Tried relative to the running module's directory, first two levels up and then one level up.
constexpr char kAuthdRelativePath[] = "trauthd/ostrel-authd";

/* Taken from the environment once per process. */
struct CnxProcessState {
  bool read = false;
  // Can be set while proxyPort is 0, when the text after the colon is no usable port.
  // CnxConnectAuthd applies the proxy only when both are there.
  std::string proxyHost;
  int proxyPort = 0;
  bool tunnelMode = false;
};
CnxProcessState processState;
// Owns the daemon's path once one is found, NULL before that. CnxFindTRAuthd hands out this very
// pointer, so its callers must not free it.
std::atomic<char *> authdPath{nullptr};
std::atomic<bool> authdPathPreferenceAllowed{true};
// Zero means no override, so CnxReadTimeoutMs then goes to the preference.
std::atomic<uint32_t> readTimeoutOverrideMs{0};
std::atomic<bool> pretendSetuid{false};

char *CnxDup(const char *text) {
  return text != nullptr ? Util_SafeStrdup(text) : nullptr;
}

// Copies before it frees, so text may point at the string the slot holds now. A NULL text empties
// the slot.
void CnxReplace(char **slot, const char *text) {
  char *copy = CnxDup(text);
  free(*slot);
  *slot = copy;
}

// Wipes the characters up to the terminator before the memory goes back to the heap.
// explicit_bzero is used because a compiler may drop a plain memset of memory that is about to be
// freed.
void CnxFreeSecret(char *secret) {
  if (secret != nullptr) {
    explicit_bzero(secret, strlen(secret));
    free(secret);
  }
}

/* The environment value, or NULL where the environment may not steer connections. */
const char *CnxTrustedGetenv(const char *name) {
  return CnxEnvironmentIsTrusted() ? Posix_Getenv(name) : nullptr;
}

/* Why the last connection of this thread failed (empty: it did not). Thread-local, so that the
 * caller that made the connection finds its own. */
thread_local std::string lastFailureCause;

void CnxReadProcessState() {
  if (processState.read) {
    return;
  }
  // Set before anything is looked up, so even an environment with nothing in it is examined only
  // once. Later changes to the variables count only after CnxResetProcessState.
  processState.read = true;
  const char *proxy = CnxTrustedGetenv("OSTREL_HTTPSPROXY");
  // The first colon splits the value: "proxy.lab:3128" gives the host "proxy.lab" and the port
  // 3128. A value without a colon sets neither.
  const char *colon = proxy != nullptr ? strchr(proxy, ':') : nullptr;
  if (colon != nullptr) {
    processState.proxyHost.assign(proxy, static_cast<size_t>(colon - proxy));
    char *end = nullptr;
    // The whole rest must be a number from 1 to 65535. "3128x" stops at the x and "70000" is out
    // of range, so both give port 0, which leaves the proxy unused.
    long port = strtol(colon + 1, &end, 10);
    processState.proxyPort =
        end != colon + 1 && *end == '\0' && port > 0 && port <= 65535 ? static_cast<int>(port) : 0;
  }
  const char *tunnel = CnxTrustedGetenv("OSTREL_HTTPSTUNNEL_MKS");
  processState.tunnelMode = tunnel != nullptr && strcmp(tunnel, "1") == 0;
  // Asks Posix_Getenv directly, because CnxTrustedGetenv has already answered NULL here. That way
  // the log tells why a variable that is set has no effect.
  if (!CnxEnvironmentIsTrusted() && (Posix_Getenv("OSTREL_HTTPSPROXY") != nullptr ||
                                     Posix_Getenv("OSTREL_HTTPSTUNNEL_MKS") != nullptr)) {
    Log("Cnx: the proxy and tunnel environment is ignored in a set-uid program.\n");
  }
}

// Changes O_NONBLOCK alone and keeps the other status flags, hence the read of the flags before
// the write.
void CnxSetNonBlocking(int fd, bool nonBlocking) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) {
    fcntl(fd, F_SETFL, nonBlocking ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
  }
}

// A NULL user name clears both strings but leaves credentialKind as it was, so a caller that needs
// a certain kind sets it itself. A user name without a password gets an empty password, not NULL.
// The password must not point at params->password: the old one is wiped before the new one is
// copied.
void CnxSetCredentials(CnxConnectParams *params, const char *userName, const char *password) {
  CnxReplace(&params->userName, userName);
  CnxFreeSecret(params->password);
  params->password =
      userName != nullptr ? Util_SafeStrdup(password != nullptr ? password : "") : nullptr;
  if (userName != nullptr) {
    params->credentialKind = CNX_CREDENTIAL_PASSWORD;
    params->scramble = true;
  }
}

bool CnxIsRemote(const CnxConnectParams *params) {
  return params->hostKind == CNX_HOST_REMOTE;
}

}  // namespace

// Names the service for failure causes, for example "the service at host1:902". A remote target
// without a host name still gives a readable text.
std::string CnxServiceText(const CnxConnectParams *params) {
  if (!CnxIsRemote(params)) {
    return "the local authorization service";
  }
  return std::string("the service at ") +
         (params->remote.hostName != nullptr ? params->remote.hostName : "(no host)") + ":" +
         std::to_string(params->remote.port);
}

namespace {

/* Keeps the failure's cause for Cnx_GetLastFailureCause: the one a step recorded, else one the
 * error code gives. The service's own texts are never shown: they are the peer's to choose. */
void CnxNoteFailureCause(const CnxConnectParams *params, const CnxConnection *connection) {
  // A cause recorded by the step that failed is more exact than what the error code can tell, so
  // it wins. It still passes through Cnx_SetLastFailureCause, which replaces control characters.
  if (connection->cause != nullptr) {
    Cnx_SetLastFailureCause(connection->cause);
    return;
  }
  std::string service = CnxServiceText(params);
  switch (connection->errorCode) {
    case CNX_ERROR_LOGIN:
      lastFailureCause = "Access refused by " + service;
      break;
    case CNX_ERROR_PROXY:
      lastFailureCause = "Cannot reach " + service + " through the proxy";
      break;
    default:
      lastFailureCause = "The connection to " + service + " failed";
      break;
  }
  // Hands the variable's own buffer to the function that assigns it. This works because
  // Cnx_SetLastFailureCause makes its own copy before it stores the result.
  Cnx_SetLastFailureCause(lastFailureCause.c_str());
}

/* ---- TCP ---- */

bool CnxOpenTCPSocket(CnxConnection *connection, const CnxConnectParams *params, const char *host,
                      int port) {
  static const char *const function = "CnxOpenTCPSocket";
  // Sixteen bytes hold any 32-bit int: "-2147483648" takes twelve with its terminator.
  char service[16];
  snprintf(service, sizeof service, "%d", port);
  struct addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
  struct addrinfo *addresses = nullptr;
  int result = getaddrinfo(host, service, &hints, &addresses);
  // A resolver that does not know one of the flags gets a second try without them. Any other
  // failure is final.
  if (result == EAI_BADFLAGS) {
    hints.ai_flags = 0;
    result = getaddrinfo(host, service, &hints, &addresses);
  }
  if (result != 0) {
    CnxSetError(connection, CNX_ERROR_CONNECT, "Host address lookup for server %s failed: %s", host,
                gai_strerror(result));
    CnxSetCause(connection, "Cannot find the host %s: %s", host, gai_strerror(result));
    return false;
  }
  // Whether every address refused the connection: the user's answer is then plain.
  int connectErrno = 0;
  // Means something only when connectErrno is non-zero. Its starting value must not be read as a
  // refusal when no connect was tried at all.
  bool allRefused = true;
  // All IPv4 addresses are tried before the first IPv6 one, whatever order the resolver gave. A
  // connection sets liveFd, which ends the inner loop and makes the second family's pass do
  // nothing. liveFd must therefore be -1 on entry, or no address is tried and the old descriptor
  // counts as success.
  for (int family : {AF_INET, AF_INET6}) {
    for (struct addrinfo *at = addresses; at != nullptr && connection->liveFd < 0;
         at = at->ai_next) {
      if (at->ai_family != family) {
        continue;
      }
      int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        Log("Cannot open TCP stream socket for address family %d: %s\n", family,
            Err_CurrentErrnoToString());
        continue;
      }
      const char *bindAddress = params->remote.bindAddress;
      if (bindAddress != nullptr) {
        struct addrinfo bindHints = {};
        // The local address is looked up in the family of the socket. With an IPv4 bind address
        // the lookup fails for each IPv6 candidate, which is then skipped, and the other way
        // round.
        bindHints.ai_family = family;
        bindHints.ai_socktype = SOCK_STREAM;
        struct addrinfo *local = nullptr;
        int bindResult = getaddrinfo(bindAddress, nullptr, &bindHints, &local);
        if (bindResult != 0) {
          Log("Local address lookup for %s failed: %s\n", bindAddress, gai_strerror(bindResult));
          close(fd);
          continue;
        }
        bool bound = bind(fd, local->ai_addr, local->ai_addrlen) == 0;
        freeaddrinfo(local);
        if (!bound) {
          Log("%s: Cannot bind to local address %s: %s\n", function, bindAddress,
              Err_CurrentErrnoToString());
          close(fd);
          continue;
        }
      }
      if (connect(fd, at->ai_addr, at->ai_addrlen) != 0) {
        // The last address tried decides the errno that is reported, while allRefused looks at all
        // of them. One refusal and one time-out give the errno's text, two refusals give
        // "Connection refused".
        connectErrno = errno;
        allRefused = allRefused && connectErrno == ECONNREFUSED;
        Log("%s: Cannot connect to server %s:%d: %s\n", function, host, port,
            Err_CurrentErrnoToString());
        close(fd);
        continue;
      }
      // Every later wait on the service is bounded by the read time-out.
      CnxSetNonBlocking(fd, true);
      connection->liveFd = fd;
    }
  }
  freeaddrinfo(addresses);
  if (connection->liveFd < 0) {
    CnxSetError(connection, CNX_ERROR_CONNECT, "Failed to connect to server %s:%d", host, port);
    // No connect was even tried: each address failed at socket or at the local bind, or none was
    // of the two families. There is no errno to report then.
    if (connectErrno == 0) {
      CnxSetCause(connection, "Cannot connect to %s:%d", host, port);
    } else if (allRefused) {
      CnxSetCause(connection, "Connection refused by %s:%d", host, port);
    } else {
      CnxSetCause(connection, "Cannot connect to %s:%d: %s", host, port,
                  Err_ErrnoToString(connectErrno));
    }
    return false;
  }
  return true;
}

/* ---- Proxy ---- */

bool CnxBypassesProxy(const char *bypass, const char *host) {
  // An entry matches when the host name ends with it, letter case aside. With host "db.lab.local"
  // and the list "localhost, .lab.local", the first word is compared with the last nine characters
  // "lab.local" and fails. The second, trimmed to ten characters, is compared from offset 12 - 10
  // = 2 and matches.
  if (bypass == nullptr) {
    return false;
  }
  size_t hostLength = strlen(host);
  const char *entry = bypass;
  for (;;) {
    size_t length = strcspn(entry, ",");
    std::string word(entry, length);
    size_t first = word.find_first_not_of(" \t\r\n");
    size_t last = word.find_last_not_of(" \t\r\n");
    // An entry of blanks only becomes empty and is skipped below. An empty suffix would otherwise
    // match every host.
    word = first == std::string::npos ? "" : word.substr(first, last - first + 1);
    // The length test comes first because the sizes are unsigned: hostLength minus a longer word
    // would wrap and point far outside the host name.
    if (!word.empty() && word.size() <= hostLength &&
        strcasecmp(host + hostLength - word.size(), word.c_str()) == 0) {
      return true;
    }
    // strcspn stops at a comma or at the terminator, so anything but the terminator here means
    // another entry follows.
    if (entry[length] == '\0') {
      return false;
    }
    entry += length + 1;
  }
}

bool CnxAuthdConnectProxy(CnxConnection *connection, const CnxConnectParams *params,
                          const char *host, int port) {
  // Opens a TCP connection to the proxy, asks it to CONNECT to the target and reads its answer up
  // to the blank line. From then on liveFd carries the target's own bytes. On failure the socket
  // may stay in liveFd, where Cnx_FreeConnection closes it.
  const char *proxyHost = params->remote.proxyHost;
  int proxyPort = params->remote.proxyPort;
  if (proxyHost == nullptr || proxyHost[0] == '\0') {
    CnxSetError(connection, CNX_ERROR_PROXY, "Proxy host not specified.");
    return false;
  }
  if (proxyPort == 0) {
    CnxSetError(connection, CNX_ERROR_PROXY, "Proxy port not specified.");
    return false;
  }
  // The caller's bind address applies to this connection too, since CnxOpenTCPSocket takes it from
  // params.
  if (!CnxOpenTCPSocket(connection, params, proxyHost, proxyPort)) {
    CnxSetError(connection, CNX_ERROR_PROXY, "Could not establish a connection to the proxy.");
    return false;
  }
  // connection->ssl is made only later, in CnxAuthdCommonSteps, so this exchange with the proxy
  // comes before any TLS with the target.
  if (!CnxAuthdProtoWriteLine(connection, "CONNECT %s:%d HTTP/1.1%sHost: %s%s", host, port, "\r\n",
                              host, "\r\n")) {
    CnxSetError(connection, CNX_ERROR_PROXY, "Could not establish a tunnel through proxy.");
    return false;
  }
  // The proxy's whole answer, headers included, comes within one time-out.
  uint64_t deadline = CnxDeadline();
  char line[kProxyLineSize];
  if (!CnxReadLine(connection, line, sizeof line, deadline)) {
    CnxSetError(connection, CNX_ERROR_PROXY,
                "Invalid response from proxy while requesting tunnel.");
    return false;
  }
  int status = 0;
  char *reason = nullptr;
  char *message = nullptr;
  // Exactly one of reason and message is allocated: message when parsing fails, reason when it
  // succeeds. Each path frees its own.
  if (!CnxParseHttpStatusLine(line, &status, &reason, &message)) {
    CnxSetError(connection, CNX_ERROR_PROXY, "%s", message);
    free(message);
    return false;
  }
  // Any 2xx answer opens the tunnel, not 200 alone.
  bool ok = status >= 200 && status <= 299;
  if (!ok) {
    CnxSetError(connection, CNX_ERROR_PROXY, "Failed to connect to proxy %s:%d.  Error %d: %s.",
                proxyHost, proxyPort, status, reason);
  }
  free(reason);
  // Drops the headers up to the blank line. Left unread, they would be taken for the service's
  // greeting, the next thing read from this socket.
  while (ok) {
    if (!CnxReadLine(connection, line, sizeof line, deadline)) {
      CnxSetError(connection, CNX_ERROR_PROXY, "Tunnel connection was closed unexpectedly.");
      return false;
    }
    if (line[0] == '\0') {
      break;
    }
  }
  return ok;
}

/* ---- Local daemon ---- */

/* The file and every directory above it belong to root, and nobody else can change them (a
 * directory with the sticky bit keeps others from replacing root's entries). */
bool CnxIsRootsAlone(const char *path) {
  // Symbolic links are resolved first, so the directories walked below are those that really hold
  // the file and not those of a link to it.
  char *resolved = realpath(path, nullptr);
  if (resolved == nullptr) {
    return false;
  }
  std::string walk = resolved;
  free(resolved);
  struct stat info;
  // The file itself must be a regular one, and the sticky bit is no excuse for it as it is for a
  // directory.
  if (stat(walk.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != 0 ||
      (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return false;
  }
  // Goes up one directory at a time and ends once "/" itself has been checked. For "/usr/sbin/x"
  // it looks at "/usr/sbin", "/usr" and "/".
  while (walk.size() > 1) {
    // Cutting at the last slash turns "/usr" into an empty string, which the next lines turn back
    // into the root directory.
    walk.erase(walk.find_last_of('/'));
    if (walk.empty()) {
      walk.push_back('/');  // assigning "/" trips a false -Wrestrict of GCC 12 in Release
    }
    // A directory of mode 1777 passes through its sticky bit, while one of mode 0775 fails through
    // its group write bit.
    if (stat(walk.c_str(), &info) != 0 || info.st_uid != 0 ||
        ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0)) {
      return false;
    }
  }
  return true;
}

// The access test comes first, so a candidate that is not there is passed over silently. The
// warning is kept for a daemon that exists but has the wrong owner or mode.
bool CnxUsableDaemon(const std::string &path) {
  if (path.empty() || Posix_Access(path.c_str(), X_OK) != 0) {
    return false;
  }
  if (!CnxIsRootsAlone(path.c_str())) {
    Warning("Cnx: %s is not used: it and its directories must belong to root alone.\n",
            path.c_str());
    return false;
  }
  return true;
}

// Looks near the running module first, then at the preference, then at the fixed system path, and
// keeps the first usable one for the life of the process. A failure is not cached, so the next
// call searches again.
const char *CnxFindTRAuthd(CnxConnection *connection) {
  char *cached = authdPath.load();
  if (cached != nullptr) {
    return cached;
  }
  std::vector<std::string> candidates;
  char *module = Hostinfo_GetModulePath(HGMP_NO_PRIVILEGE);
  if (module != nullptr && strrchr(module, '/') != nullptr) {
    // Keeps the trailing slash. For "/opt/a/lib/bin/prog" the first candidate is
    // "/opt/a/lib/bin/../../trauthd/ostrel-authd", which resolves to
    // "/opt/a/trauthd/ostrel-authd".
    std::string directory(module, static_cast<size_t>(strrchr(module, '/') - module + 1));
    candidates.push_back(directory + "../../" + kAuthdRelativePath);
    candidates.push_back(directory + "../" + kAuthdRelativePath);
  }
  free(module);
  if (authdPathPreferenceAllowed.load()) {
    char *preferred = Preference_GetString(nullptr, "authd.fullpath");
    if (preferred != nullptr) {
      candidates.push_back(preferred);
    }
    free(preferred);
  }
  // Appended unconditionally, so the list is never empty and candidates.back() in the log below is
  // valid.
  candidates.push_back(HostType_OSIsHypervisorKernel() ? "/sbin/authd" : "/usr/sbin/ostrel-authd");
  for (const std::string &candidate : candidates) {
    if (CnxUsableDaemon(candidate)) {
      char *found = Util_SafeStrdup(candidate.c_str());
      char *expected = nullptr;
      // Several threads may search at the same time, but only the first stores its result. For the
      // others the exchange fails and loads the stored pointer into expected, so they free their
      // own copy and return the shared one.
      if (!authdPath.compare_exchange_strong(expected, found)) {
        free(found);
        return expected;
      }
      return found;
    }
  }
  Log("%s: Could not access %s\n", "CnxFindTRAuthd", candidates.back().c_str());
  CnxSetError(connection, CNX_ERROR_LOCAL_DAEMON, "Could not locate ostrel-authd executable.");
  return nullptr;
}

// Starts the daemon with one end of a socket pair as its standard input and output, and keeps the
// other end as liveFd. True means that the first fork succeeded. If the second fork or execv
// fails, the caller learns of it as an end of file when it reads the greeting.
bool CnxExecAuthd(CnxConnection *connection, const char *path,
                  const std::vector<std::string> &arguments) {
  // The path may come from the cache, so the file can have gone since CnxFindTRAuthd checked it.
  if (Posix_Access(path, X_OK) != 0) {
    CnxSetError(connection, CNX_ERROR_LOCAL_DAEMON,
                "%s (ostrel-authd) does not exist or is not executable", path);
    return false;
  }
  int pair[2];
  // The close-on-exec flag keeps both ends out of programs that other threads start meanwhile. The
  // copies dup2 makes for the daemon do not carry the flag.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    CnxSetError(connection, CNX_ERROR_LOCAL_DAEMON, "Socketpair call failed. Reason %s",
                Err_CurrentErrnoToString());
    return false;
  }
  // Everything the child needs is made before it exists: it only calls what is safe after fork.
  std::vector<char *> argv;
  // The pointers lead into the strings of arguments, which must stay unchanged until execv. execv
  // wants non-const pointers, hence the cast.
  for (const std::string &argument : arguments) {
    argv.push_back(const_cast<char *>(argument.c_str()));
  }
  argv.push_back(nullptr);
  pid_t child = fork();
  if (child < 0) {
    CnxSetError(connection, CNX_ERROR_LOCAL_DAEMON, "Could not fork: %s",
                Err_CurrentErrnoToString());
    close(pair[0]);
    close(pair[1]);
    return false;
  }
  if (child == 0) {
    // The second fork leaves the daemon without a living parent of ours: the middle process exits
    // at once, the system adopts the daemon, and this process never has to collect its exit
    // status.
    pid_t grandchild = fork();
    if (grandchild != 0) {
      // _exit and not exit: the copied stdio buffers must not be flushed a second time, nor the
      // caller's exit handlers run.
      _exit(grandchild < 0 ? 1 : 0);
    }
    if (dup2(pair[1], STDIN_FILENO) < 0) {
      static const char message[] = "dup of STDIN failed \n";
      (void)!write(STDERR_FILENO, message, sizeof message - 1);
      _exit(1);
    }
    if (dup2(pair[1], STDOUT_FILENO) < 0) {
      static const char message[] = "dup of STDOUT failed \n";
      (void)!write(STDERR_FILENO, message, sizeof message - 1);
      _exit(1);
    }
    // An ignored signal stays ignored across execv, so each one is put back to its default. The
    // calls for SIGKILL and SIGSTOP fail, which does no harm as these cannot be changed anyway.
    struct sigaction defaults = {};
    defaults.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; signal++) {
      sigaction(signal, &defaults, nullptr);
    }
    // The signal mask also survives execv, and a signal the calling thread had blocked would stay
    // blocked in the daemon.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct itimerval stopped = {};
    setitimer(ITIMER_REAL, &stopped, nullptr);
    setitimer(ITIMER_VIRTUAL, &stopped, nullptr);
    setitimer(ITIMER_PROF, &stopped, nullptr);
    // Closes everything from standard error upwards, the original socket ends included. The daemon
    // starts with descriptors 0 and 1 only, so nothing can be reported on standard error from here
    // on.
    close_range(STDERR_FILENO, ~0U, 0);
    execv(path, argv.data());
    // Reached only when execv fails, as it does not return otherwise.
    _exit(1);
  }
  int status;
  // Collects the middle process, which exits right after its fork, so the wait is short. A signal
  // may interrupt the call, and giving up then would leave a zombie.
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // With our copy of the daemon's end closed, the daemon's exit shows as an end of file on pair[0]
  // and not as silence until the time-out.
  close(pair[1]);
  CnxSetNonBlocking(pair[0], true);
  connection->liveFd = pair[0];
  return true;
}

bool CnxAuthdConnectUnix(const CnxConnectParams *params, CnxConnection *connection) {
  if (params->local.socketPath != nullptr) {
    NOT_IMPLEMENTED();
  }
  const char *path = CnxFindTRAuthd(connection);
  if (path == nullptr) {
    return false;
  }
  std::vector<std::string> arguments = {"ostrel-authd"};
  // For example, Cnx_CanConnectLocally gives no user name and asks for a named service, so the
  // daemon runs as "ostrel-authd -n -p". With a user name or a proxied service it is "ostrel-authd
  // -p".
  if (params->userName == nullptr && params->serviceKind != CNX_SERVICE_PROXIED) {
    arguments.push_back("-n");
  }
  arguments.push_back("-p");
  return CnxExecAuthd(connection, path, arguments);
}

/* ---- The common steps after the socket is there ---- */

/* A record to judge the service's certificate by: the caller's, else one of our own; either way
 * with the name the caller connected to. */
SSLVerifyParam *CnxVerifyRecord(SSLVerifyParam *given, SSLVerifyParam *own, const char *host) {
  // The result is either the caller's record or the one in own, so it must not outlive own, which
  // the callers keep on their stacks. The caller's record is written to: its hostName is replaced.
  SSLVerifyParam *record = given;
  if (record == nullptr) {
    memset(own, 0, sizeof *own);
    record = own;
  }
  Str_Strcpy(record->hostName, "", sizeof record->hostName);
  if (host != nullptr) {
    // A name longer than the field is cut to fit, which leaves room for the terminator. A NULL
    // host leaves the empty name set above.
    size_t length = strnlen(host, sizeof record->hostName - 1);
    memcpy(record->hostName, host, length);
    record->hostName[length] = '\0';
  }
  return record;
}

// Runs one handshake and, when it fails, records both the error and the plain cause.
// Cnx_CertificateFailureCause tells a broken handshake from a bad certificate by whether
// computedThumbprint was filled in, which is why that field is emptied first.
bool CnxStartTLS(CnxConnection *connection, SSLVerifyParam *record, const char *function) {
  // A record used before (a ticket's reconnection) must not tell of that handshake.
  record->computedThumbprint[0] = '\0';
  if (SSL_ConnectAndVerify(connection->ssl, record)) {
    return true;
  }
  Log("%s: Returning false because SSL_ConnectAndVerify failed\n", function);
  CnxSetError(connection, CNX_ERROR_CONNECT, "%s",
              record->message[0] != '\0' ? record->message : "SSL connection failed");
  CnxSetCause(connection, "%s", Cnx_CertificateFailureCause(record));
  return false;
}

// Takes a bare liveFd through the greeting and the version check and then, if the greeting offers
// it, TLS. The port is the one the caller asked for, not the tunnel's. It serves the CONNECT line
// and the messages, and the local road passes 0.
bool CnxAuthdCommonSteps(CnxConnectParams *params, CnxConnection *connection,
                         SSLVerifyParam *record, int port) {
  static const char *const function = "CnxAuthdConnect";
  // The false leaves the descriptor with the connection: SSL_Close on this stream is later
  // followed by a close of liveFd or by its hand-over to the caller.
  connection->ssl = SSL_New(connection->liveFd, false);
  if (connection->ssl == nullptr) {
    Log("%s: Returning false because CnxAllocSSLSocket failed\n", function);
    CnxSetError(connection, CNX_ERROR_SSL_STREAM, "Could not create the SSL stream");
    return false;
  }
  bool remote = CnxIsRemote(params);
  // The first TLS session serves only to carry the CONNECT line that names the real target. After
  // it a new stream starts on the same socket, and the greeting is read from there like on a
  // direct connection.
  if (remote && processState.tunnelMode) {
    if (!CnxStartTLS(connection, record, function) ||
        !CnxAuthdProtoWriteLine(connection, "CONNECT %s:%d HTTP/1.1%s", params->remote.hostName,
                                port, "\r\n")) {
      Log("%s: connecting MKS over HTTPS failed\n", function);
      return false;
    }
    SSL_Close(connection->ssl);
    connection->ssl = SSL_New(connection->liveFd, false);
  }
  char greeting[kGreetingSize];
  if (CnxAuthdProtoReadResponse2(connection, greeting, sizeof greeting) == 0) {
    Log("%s: Returning false because CnxAuthdProtoReadResponse2 failed\n", function);
    return false;
  }
  // The version and capability words are looked up in a single line, so an answer of several lines
  // is refused before either is read.
  if (strchr(greeting, '\n') != nullptr) {
    CnxSetError(connection, CNX_ERROR_REPLY, "Multi-line greeting from ostrel-authd refused");
    return false;
  }
  if (!CnxAuthdCheckAuthdVersion(connection, greeting)) {
    Log("%s: Returning false because CnxAuthdCheckAuthdVersion failed\n", function);
    if (remote) {
      CnxSetCause(connection, "The service at %s:%d speaks another protocol version",
                  params->remote.hostName, port);
    } else {
      CnxSetCause(connection, "The local authorization service speaks another protocol version");
    }
    return false;
  }
  // A local daemon that offers TLS gets the handshake too. Without the offer a local connection
  // goes on in the clear, while a remote one needs the preference below.
  if (CnxHasWord(greeting, "SSL")) {
    // Still needed after this stream is gone: CnxConnectService reads it to decide whether the
    // handed-over socket needs a handshake of its own.
    connection->sslCapable = true;
    if (!CnxStartTLS(connection, record, function)) {
      return false;
    }
  } else if (remote) {
    if (!Preference_GetBool(false, "authd.allowUnencrypted")) {
      Log("%s: Returning false because SSL verification requested and target authd does not "
          "support SSL\n",
          function);
      CnxSetError(connection, CNX_ERROR_VERSION, "SSL required");
      CnxSetCause(connection, "The service at %s:%d offers no encryption", params->remote.hostName,
                  port);
      return false;
    }
    Warning(
        "%s: The service on %s offers no SSL; the connection, password included, is not "
        "encrypted.\n",
        function, params->remote.hostName);
  }
  CnxRecordCapabilities(connection, greeting);
  return true;
}

// Picks the road to the service and brings the connection to the point where a log-in can start.
// The ticket and connect-extra services stop as soon as the socket is there, without greeting or
// TLS.
bool CnxAuthdConnect(CnxConnectParams *params, CnxConnection *connection) {
  static const char *const function = "CnxAuthdConnect";
  SSLVerifyParam own;
  if (params->hostKind == CNX_HOST_UNSET) {
    CnxSetError(connection, CNX_ERROR_CONNECT, "No host to connect to");
    return false;
  }
  if (!CnxIsRemote(params)) {
    if (!CnxAuthdConnectUnix(params, connection)) {
      Log("%s: Returning false because CnxAuthdConnectUnix failed\n", function);
      return false;
    }
    SSLVerifyParam *record = CnxVerifyRecord(params->local.verifyParam, &own, "localhost");
    return params->serviceKind == CNX_SERVICE_TICKET ||
           params->serviceKind == CNX_SERVICE_CONNECT_EXTRA ||
           CnxAuthdCommonSteps(params, connection, record, 0);
  }

  const char *host = params->remote.hostName;
  int port = params->remote.port;
  // With port 902 in tunnel mode, the socket or the proxy's tunnel leads to host:443, and the line
  // sent over TLS there names host:902.
  int tcpPort = processState.tunnelMode ? kTunnelPort : port;
  // The certificate is the target's own, whichever way the bytes travel.
  SSLVerifyParam *record = CnxVerifyRecord(params->remote.verifyParam, &own, host);
  if (params->remote.useProxy && host != nullptr &&
      !CnxBypassesProxy(params->remote.proxyBypass, host)) {
    if (!CnxAuthdConnectProxy(connection, params, host, tcpPort)) {
      Log("%s: Returning false because CnxAuthdConnectProxy failed\n", function);
      return false;
    }
  } else {
    // Checked before any socket is opened, so missing credentials cost no network traffic.
    // Connect-only needs none, because it never logs in.
    if (params->userName == nullptr && params->serviceKind != CNX_SERVICE_CONNECT_ONLY &&
        params->credentialKind != CNX_CREDENTIAL_TICKET) {
      CnxSetError(connection, CNX_ERROR_CREDENTIALS, "Must specify username and password");
      CnxSetCause(connection, "No user name and password, nor a ticket, to log in to %s",
                  host != nullptr ? host : "the host");
      Log("%s: Returning false because CnxAuthdConnectTCP failed\n", function);
      return false;
    }
    if (host == nullptr || !CnxOpenTCPSocket(connection, params, host, tcpPort)) {
      if (host == nullptr) {
        CnxSetError(connection, CNX_ERROR_CONNECT, "Host address lookup for server %s failed: %s",
                    "(none)", "no host name");
      }
      Log("%s: Returning false because CnxAuthdConnectTCP failed\n", function);
      return false;
    }
  }
  return params->serviceKind == CNX_SERVICE_TICKET ||
         params->serviceKind == CNX_SERVICE_CONNECT_EXTRA ||
         CnxAuthdCommonSteps(params, connection, record, port);
}

// Connects, logs in and asks for the service, and starts over for as long as the answer is a
// ticket for another connection. On success the bare socket is in handedFd, and the log-in stream
// is closed.
bool CnxConnectAuthd(CnxConnectParams *params, CnxConnection *connection) {
  static const char *const function = "CnxConnectAuthd";
  for (int reconnects = 0;; reconnects++) {
    CnxReadProcessState();
    // A proxy from the environment replaces the one the caller set, and the NULL clears the
    // caller's bypass list with it.
    if (CnxIsRemote(params) && !processState.proxyHost.empty() && processState.proxyPort != 0) {
      Cnx_SetProxy(params, processState.proxyHost.c_str(), processState.proxyPort, nullptr);
    }
    if (!CnxAuthdConnect(params, connection)) {
      Log("%s: Returning false because CnxAuthdConnect failed\n", function);
      return false;
    }
    int32_t kind = params->serviceKind;
    // These kinds end before the log-in. Connect-only has been through the greeting by now, while
    // the other two have a bare socket.
    if (kind == CNX_SERVICE_CONNECT_ONLY || kind == CNX_SERVICE_TICKET ||
        kind == CNX_SERVICE_CONNECT_EXTRA) {
      break;
    }
    if (!CnxAuthdProtoAuthenticate(params, connection)) {
      Log("%s: Returning false because CnxAuthdProtoAuthenticate failed\n", function);
      return false;
    }
    if (!CnxAuthdProtoConnect(params, connection)) {
      Log("%s: Returning false because CnxAuthdProtoConnect failed\n", function);
      return false;
    }
    if (!connection->ticket.pending) {
      break;
    }
    // The counter is 0 on the first connection, so eight tickets are followed and a ticket on the
    // ninth connection is an error.
    if (reconnects == kMaxTicketReconnects) {
      CnxSetError(connection, CNX_ERROR_REPLY, "Too many ticket redirections from ostrel-authd");
      return false;
    }
    Log("Connection has ticket.  Reconnecting\n");
    CnxCloseLive(connection);
    // What the first service said holds nothing for the next one.
    connection->sslCapable = false;
    free(connection->serverVerifyParam);
    connection->serverVerifyParam = nullptr;
    // A host the caller named is kept, and the ticket's host only fills an empty slot. The port
    // comes from the ticket in either case.
    if (params->remote.hostName == nullptr) {
      CnxReplace(&params->remote.hostName, connection->ticket.host);
    }
    params->remote.port = connection->ticket.port;
    // The ticket serves as both user name and password. It must be copied here before the next
    // line wipes it.
    CnxSetCredentials(params, connection->ticket.ticket, connection->ticket.ticket);
    CnxFreeSecret(connection->ticket.ticket);
    free(connection->ticket.host);
    // Emptied because the next log-in may bring a new ticket, and because Cnx_FreeConnection would
    // otherwise free these strings again.
    connection->ticket.ticket = nullptr;
    connection->ticket.host = nullptr;
    connection->ticket.pending = false;
  }
  // Ends the log-in's stream only and leaves the socket open. CnxConnectService puts a new stream
  // on it.
  if (connection->ssl != nullptr) {
    SSL_Close(connection->ssl);
    connection->ssl = nullptr;
  }
  // The caller gets the socket as the service hands it over: blocking.
  CnxSetNonBlocking(connection->liveFd, false);
  // The descriptor has one owner at a time. Without the reset of liveFd, Cnx_FreeConnection would
  // close it there and then once more through handedFd.
  connection->handedFd = connection->liveFd;
  connection->liveFd = -1;
  return true;
}

}  // namespace

/* ---- Shared with the line protocol ---- */

void CnxCloseLive(CnxConnection *connection) {
  // The stream goes first because it works on liveFd. Both slots are reset, so a second call does
  // nothing.
  if (connection->ssl != nullptr) {
    SSL_Close(connection->ssl);
    connection->ssl = nullptr;
  }
  if (connection->liveFd >= 0) {
    close(connection->liveFd);
    connection->liveFd = -1;
  }
}

// The override wins, then a positive preference, then the built-in default. A preference of 0 or
// below gives 60000 and not an endless or an instant wait.
int CnxReadTimeoutMs(void) {
  uint32_t given = readTimeoutOverrideMs.load();
  if (given != 0) {
    return static_cast<int>(given);
  }
  int32_t setting = Preference_GetInt32(kDefaultReadTimeoutMs, "authd.readTimeoutMs");
  return setting > 0 ? setting : kDefaultReadTimeoutMs;
}

/* ---- Public ---- */

bool CnxParseHttpStatusLine(const char *line, int *status, char **reason, char **message) {
  *reason = nullptr;
  *message = nullptr;
  // Fills reason on success and message on failure, each for the caller to free, and leaves status
  // alone on failure. "HTTP/1.1 200 OK" gives 200 and "OK".
  if (strncmp(line, "HTTP/", 5) != 0) {
    *message = Str_SafeAsprintf(nullptr, "Response status line did not begin with '%s'.", "HTTP/");
    return false;
  }
  const char *space = strchr(line, ' ');
  if (space == nullptr) {
    *message = Util_SafeStrdup("Premature end of status line while getting version number.");
    return false;
  }
  const char *code = space + 1;
  // Three digits and a space are the least that is accepted, which also makes code[3] below a
  // valid index. "HTTP/1.1 200" with nothing after it is refused.
  if (strlen(code) < 4) {
    *message = Util_SafeStrdup("Premature end of status line while getting status code.");
    return false;
  }
  // The casts matter where char is signed: isdigit is undefined for negative values other than
  // EOF.
  if (!isdigit(static_cast<unsigned char>(code[0])) ||
      !isdigit(static_cast<unsigned char>(code[1])) ||
      !isdigit(static_cast<unsigned char>(code[2])) || code[3] != ' ') {
    *message = Util_SafeStrdup("Invalid data read while getting status code.");
    return false;
  }
  *status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  std::string text = code + 4;
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) {
    text.pop_back();
  }
  *reason = Util_SafeStrdup(text.c_str());
  return true;
}

// A value of 0 removes the override. The new value counts from the next time CnxReadTimeoutMs is
// called.
void Cnx_SetReadTimeout(uint32_t milliseconds) {
  readTimeoutOverrideMs.store(milliseconds);
}

// Frees the cached daemon path, so no pointer from CnxFindTRAuthd may still be in use. The read
// time-out override and the pretended set-uid state stay as they are.
void CnxResetProcessState(void) {
  processState = CnxProcessState();
  free(authdPath.exchange(nullptr));
  authdPathPreferenceAllowed.store(true);
}

bool CnxEnvironmentIsTrusted(void) {
  // AT_SECURE stays set after a set-uid program gave up its effective id; the id comparisons
  // cover a process that gained privilege some other way.
  return !pretendSetuid.load() && getauxval(AT_SECURE) == 0 && getuid() == geteuid() &&
         getgid() == getegid();
}

// Has no effect on a proxy or tunnel setting already read, so it belongs before the first
// connection or after CnxResetProcessState.
void CnxSetPretendSetuid(bool pretend) {
  pretendSetuid.store(pretend);
}

// Does not drop a path that is already cached, so it must be called before the first local
// connection to have an effect.
void Cnx_DisableAuthdPathPreference(void) {
  authdPathPreferenceAllowed.store(false);
}

// The zero filling is relied on: every string slot starts as NULL and extraArgCount as 0, so the
// setters and Cnx_FreeConnectParams can free without asking.
CnxConnectParams *Cnx_AllocConnectParams(void) {
  return static_cast<CnxConnectParams *>(Util_SafeCalloc(1, sizeof(CnxConnectParams)));
}

// Frees all the strings the setters copied and wipes the password, the client token and the
// ticket. The verifyParam records are not freed: they belong to the caller.
void Cnx_FreeConnectParams(CnxConnectParams *params) {
  if (params == nullptr) {
    return;
  }
  free(params->userName);
  CnxFreeSecret(params->password);
  free(params->remote.hostName);
  CnxFreeSecret(params->remote.clientToken);
  free(params->remote.proxyHost);
  free(params->remote.proxyBypass);
  free(params->remote.bindAddress);
  free(params->local.socketPath);
  free(params->service.name);
  free(params->service.configPath);
  for (int i = 0; i < params->service.extraArgCount; i++) {
    free(params->service.extraArgs[i]);
  }
  free(params->service.extraArgs);
  CnxFreeSecret(params->service.ticket);
  free(params->service.extra);
  free(params);
}

CnxConnection *Cnx_NewConnection(void) {
  auto *connection = static_cast<CnxConnection *>(Util_SafeCalloc(1, sizeof(CnxConnection)));
  // Zero is a valid descriptor, so the zero filling is not enough here: Cnx_FreeConnection would
  // close descriptor 0.
  connection->handedFd = -1;
  connection->liveFd = -1;
  return connection;
}

void Cnx_FreeConnection(CnxConnection *connection) {
  if (connection == nullptr) {
    return;
  }
  CnxCloseLive(connection);
  // Still set only when nobody took the socket with Cnx_TakeSocket. Otherwise the taker closes it.
  if (connection->handedFd >= 0) {
    close(connection->handedFd);
  }
  free(connection->errorText);
  free(connection->cause);
  free(connection->serverVerifyParam);
  CnxFreeSecret(connection->ticket.ticket);
  free(connection->ticket.host);
  free(connection->hostName);
  free(connection);
}

void Cnx_SetRemoteHost(CnxConnectParams *params, const char *hostName, int port,
                       SSLVerifyParam *verifyParam, const char *userName, const char *password) {
  params->hostKind = CNX_HOST_REMOTE;
  CnxReplace(&params->remote.hostName, hostName);
  params->remote.port = port;
  // Kept as a pointer, not copied. The record must live as long as params is used for connecting,
  // and connecting writes to it.
  params->remote.verifyParam = verifyParam;
  CnxSetCredentials(params, userName, password);
}

void Cnx_SetRemoteHostNoVerify(CnxConnectParams *params, const char *hostName, int port,
                               const char *userName, const char *password) {
  // Without a record from the caller, CnxVerifyRecord makes a zero-filled one with the host name,
  // and SSL_ConnectAndVerify is called with that.
  Cnx_SetRemoteHost(params, hostName, port, nullptr, userName, password);
}

void Cnx_SetLocalHost(CnxConnectParams *params, const char *socketPath, const char *userName,
                      const char *password) {
  Cnx_SetLocalHostVerify(params, socketPath, nullptr, userName, password);
}

void Cnx_SetLocalHostVerify(CnxConnectParams *params, const char *socketPath,
                            SSLVerifyParam *verifyParam, const char *userName,
                            const char *password) {
  params->hostKind = CNX_HOST_LOCAL;
  CnxReplace(&params->local.socketPath, socketPath);
  params->local.verifyParam = verifyParam;
  // Set before the credentials, because CnxSetCredentials changes it to the password kind when
  // there is a user name. The other order would lose that.
  params->credentialKind = CNX_CREDENTIAL_LOCAL;
  CnxSetCredentials(params, userName, password);
}

void Cnx_SetBindAddress(CnxConnectParams *params, const char *address) {
  CnxReplace(&params->remote.bindAddress, address);
}

void Cnx_SetProxy(CnxConnectParams *params, const char *host, int port, const char *bypass) {
  // Does nothing until the target is a remote one, so Cnx_SetRemoteHost must come first.
  if (!CnxIsRemote(params)) {
    return;
  }
  params->remote.useProxy = true;
  CnxReplace(&params->remote.proxyHost, host);
  params->remote.proxyPort = port;
  CnxReplace(&params->remote.proxyBypass, bypass);
}

void Cnx_SetNamedService(CnxConnectParams *params, const char *name) {
  params->serviceKind = CNX_SERVICE_NAMED;
  CnxReplace(&params->service.name, name);
}

void Cnx_SetVMService(CnxConnectParams *params, const char *configPath, const char *serviceName,
                      bool start, bool debug, bool stats, uint32_t id) {
  params->serviceKind = CNX_SERVICE_VM;
  CnxReplace(&params->service.configPath, configPath);
  CnxReplace(&params->service.name, serviceName);
  params->service.start = start;
  params->service.debug = debug;
  params->service.stats = stats;
  params->service.id = id;
}

void Cnx_SetHostAgentService(CnxConnectParams *params, const char *name) {
  params->serviceKind = CNX_SERVICE_HOST_AGENT;
  CnxReplace(&params->service.name, name);
}

void Cnx_SetProxiedService(CnxConnectParams *params, const char *serviceName, const char *ticket) {
  params->serviceKind = CNX_SERVICE_PROXIED;
  CnxReplace(&params->service.name, serviceName);
  CnxFreeSecret(params->service.ticket);
  params->service.ticket = CnxDup(ticket);
  // The session ticket is the credential: no user name and password go with it.
  if (ticket != nullptr) {
    // Lets CnxAuthdConnect go on without a user name. A host setter called afterwards with a user
    // name would turn this back into the password kind, so the service is set after the host.
    params->credentialKind = CNX_CREDENTIAL_TICKET;
  }
}

void Cnx_SetConnectOnly(CnxConnectParams *params) {
  params->serviceKind = CNX_SERVICE_CONNECT_ONLY;
}

void Cnx_SetTicketService(CnxConnectParams *params, const char *extra) {
  params->serviceKind = CNX_SERVICE_TICKET;
  CnxReplace(&params->service.extra, extra);
}

void Cnx_SetExtraArgs(CnxConnectParams *params, const char *const *arguments, int count) {
  // The old list goes before the new one is copied, so arguments must not be the list that params
  // already holds.
  for (int i = 0; i < params->service.extraArgCount; i++) {
    free(params->service.extraArgs[i]);
  }
  free(params->service.extraArgs);
  // At least one slot is allocated, so a count of 0 does not ask calloc for zero bytes, where the
  // result may be NULL.
  params->service.extraArgs = static_cast<char **>(
      Util_SafeCalloc(static_cast<size_t>(count > 0 ? count : 1), sizeof(char *)));
  for (int i = 0; i < count; i++) {
    params->service.extraArgs[i] = Util_SafeStrdup(arguments[i]);
  }
  params->service.extraArgCount = count;
}

CnxConnectParams *CnxUtil_NewAuthParams(const char *hostName, int port, const char *userName,
                                        const char *password, const char *configPath,
                                        const char *serviceName) {
  CnxConnectParams *params = Cnx_AllocConnectParams();
  // The host name alone decides between remote and local, and the port is ignored for a local
  // target. Further down, a configPath asks for the VM service with its start flag set, and
  // without one a named service is asked for.
  if (hostName != nullptr) {
    Cnx_SetRemoteHost(params, hostName, port != 0 ? port : CNX_DEFAULT_PORT, nullptr, userName,
                      password);
  } else {
    Cnx_SetLocalHost(params, nullptr, userName, password);
  }
  if (configPath != nullptr) {
    Cnx_SetVMService(params, configPath, serviceName != nullptr ? serviceName : "zox-gelm", true,
                     false, false, 0);
  } else {
    Cnx_SetNamedService(params, serviceName != nullptr ? serviceName : "server-gelm");
  }
  return params;
}

bool Cnx_Connect(CnxConnectParams *params, CnxConnection *connection) {
  static const char *const function = "Cnx_Connect";
  // Both the connection's cause and the thread's are cleared first, so that after a success
  // neither tells of an earlier failure.
  free(connection->cause);
  connection->cause = nullptr;
  Cnx_SetLastFailureCause(nullptr);
  if (!CnxConnectAuthd(params, connection)) {
    Log("%s: Returning false because CnxConnectAuthd failed\n", function);
    if (connection->errorText != nullptr) {
      Log("%s: Error message: %s\n", function, connection->errorText);
    }
    CnxNoteFailureCause(params, connection);
    return false;
  }
  if (CnxIsRemote(params)) {
    CnxReplace(&connection->hostName, params->remote.hostName);
  }
  return true;
}

const char *Cnx_GetLastFailureCause(void) {
  // The text belongs to the thread's variable and lasts only until the next Cnx_Connect or
  // Cnx_SetLastFailureCause on this thread.
  return lastFailureCause.empty() ? nullptr : lastFailureCause.c_str();
}

void Cnx_SetLastFailureCause(const char *cause) {
  std::string line = cause != nullptr ? cause : "";
  // One line, whatever a host name given by the caller holds.
  for (char &c : line) {
    // "host\nname" becomes "host?name". The cast keeps bytes of 0x80 and above, as in UTF-8 names,
    // from counting as negative and being replaced.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      c = '?';
    }
  }
  lastFailureCause = line;
}

const char *Cnx_CertificateFailureCause(const SSLVerifyParam *verifyParam) {
  const size_t size = sizeof verifyParam->expectedThumbprint;
  // Relies on the caller having emptied this field before the handshake. If it is still empty, no
  // certificate was seen.
  if (verifyParam->computedThumbprint[0] == '\0') {
    return "The TLS handshake with the host failed";
  }
  // An empty expected thumbprint means that none was asked for, so it cannot be what failed.
  // Letter case does not count in the comparison.
  if (verifyParam->expectedThumbprint[0] != '\0' &&
      strncasecmp(verifyParam->expectedThumbprint, verifyParam->computedThumbprint, size) != 0) {
    return "The host's certificate does not match the expected thumbprint";
  }
  return "The host's certificate could not be verified";
}

// The text is a fresh copy for the caller to free. A NULL connection gives CNX_ERROR_NONE together
// with the text "NULL connection handle", so the code alone does not show that case.
int32_t Cnx_GetError(const CnxConnection *connection, char **text) {
  if (text != nullptr) {
    *text = Util_SafeStrdup(Cnx_GetErrorText(connection));
  }
  return Cnx_GetErrorCode(connection);
}

int32_t Cnx_GetErrorCode(const CnxConnection *connection) {
  return connection != nullptr ? connection->errorCode : CNX_ERROR_NONE;
}

const char *Cnx_GetErrorText(const CnxConnection *connection) {
  if (connection == nullptr) {
    return "NULL connection handle";
  }
  return connection->errorText != nullptr ? connection->errorText : "";
}

// With take the caller owns the descriptor and must close it. Without it the connection still
// closes it in Cnx_FreeConnection. The result is -1 when nothing was handed over or it was taken
// before.
int Cnx_TakeSocket(CnxConnection *connection, bool take) {
  int fd = connection->handedFd;
  if (take) {
    connection->handedFd = -1;
  }
  return fd;
}

bool Cnx_GetServerVerifyParam(const CnxConnection *connection, SSLVerifyParam *out) {
  if (connection->serverVerifyParam == nullptr) {
    return false;
  }
  *out = *connection->serverVerifyParam;
  return true;
}

const char *Cnx_GetClientToken(const CnxConnectParams *params) {
  return CnxIsRemote(params) ? params->remote.clientToken : nullptr;
}

// Turns a connection into a stream ready for use: log-in and hand-over, a second handshake on the
// handed socket, the client token, then non-blocking mode. On any failure *socket stays NULL and
// the error code is returned.
int32_t CnxConnectService(CnxConnectParams *params, CnxConnection *connection, SSLSocket **socket) {
  *socket = nullptr;
  if (!Cnx_Connect(params, connection)) {
    return Cnx_GetErrorCode(connection);
  }
  // The true makes the stream own the descriptor, which Cnx_TakeSocket has just removed from the
  // connection. SSL_Close is therefore all the cleaning up that the failure paths below need.
  SSLSocket *ready = SSL_New(Cnx_TakeSocket(connection, true), true);
  if (connection->sslCapable) {
    SSLVerifyParam own;
    SSLVerifyParam *record = connection->serverVerifyParam;
    // A record left on the connection during the log-in wins. Otherwise the certificate is judged
    // by the caller's record, or by a blank one with the target's name.
    if (record == nullptr) {
      record = CnxVerifyRecord(
          CnxIsRemote(params) ? params->remote.verifyParam : params->local.verifyParam, &own,
          CnxIsRemote(params) ? params->remote.hostName : "localhost");
    }
    record->computedThumbprint[0] = '\0';
    if (!SSL_ConnectAndVerify(ready, record)) {
      // Cnx_Connect has already succeeded and left the thread's cause empty, so this later failure
      // has to record its own.
      Cnx_SetLastFailureCause(Cnx_CertificateFailureCause(record));
      free(connection->errorText);
      connection->errorCode = CNX_ERROR_CONNECT;
      connection->errorText =
          Util_SafeStrdup(record->message[0] != '\0' ? record->message : "SSL connection failed");
      SSL_Close(ready);
      return CNX_ERROR_CONNECT;
    }
  }
  const char *token = Cnx_GetClientToken(params);
  size_t tokenLength = token != nullptr ? strlen(token) : 0;
  // Written while the socket is still blocking, so a short count is a real failure and not a full
  // buffer. An empty token sends nothing.
  if (tokenLength != 0 &&
      SSL_WriteQuiet(ready, token, tokenLength) != static_cast<ssize_t>(tokenLength)) {
    free(connection->errorText);
    connection->errorCode = CNX_ERROR_IO;
    connection->errorText = Util_SafeStrdup("Error writing to ostrel-authd socket.");
    SSL_Close(ready);
    return CNX_ERROR_IO;
  }
  // Last on purpose: the handshake and the token above need a blocking socket.
  int flags = fcntl(SSL_GetFd(ready), F_GETFL);
  if (flags < 0 || fcntl(SSL_GetFd(ready), F_SETFL, flags | O_NONBLOCK) != 0) {
    free(connection->errorText);
    connection->errorCode = CNX_ERROR_NONBLOCKING;
    connection->errorText = Util_SafeStrdup("The socket cannot be made non-blocking.");
    SSL_Close(ready);
    return CNX_ERROR_NONBLOCKING;
  }
  *socket = ready;
  return CNX_ERROR_NONE;
}

namespace {

// Takes over params and frees it whatever the outcome. The stream survives the freeing of the
// connection because it owns its descriptor.
int32_t CnxConnectFor(CnxConnectParams *params, SSLSocket **socket) {
  CnxConnection *connection = Cnx_NewConnection();
  int32_t code = CnxConnectService(params, connection, socket);
  Cnx_FreeConnection(connection);
  Cnx_FreeConnectParams(params);
  return code;
}

}  // namespace

int32_t Cnx_ConnectNamedService(const char *hostName, int port, SSLVerifyParam *verifyParam,
                                const char *userName, const char *password, const char *serviceName,
                                SSLSocket **socket) {
  CnxConnectParams *params = Cnx_AllocConnectParams();
  Cnx_SetRemoteHost(params, hostName, port != 0 ? port : CNX_DEFAULT_PORT, verifyParam, userName,
                    password);
  Cnx_SetNamedService(params, serviceName);
  return CnxConnectFor(params, socket);
}

int32_t Cnx_ConnectProxiedService(const char *hostName, int port, SSLVerifyParam *verifyParam,
                                  const char *serviceName, const char *ticket, SSLSocket **socket) {
  CnxConnectParams *params = Cnx_AllocConnectParams();
  // No user name is given, so the credential kind is left for Cnx_SetProxiedService to set, which
  // must follow this call.
  Cnx_SetRemoteHost(params, hostName, port != 0 ? port : CNX_DEFAULT_PORT, verifyParam, nullptr,
                    nullptr);
  Cnx_SetProxiedService(params, serviceName, ticket);
  return CnxConnectFor(params, socket);
}

// Really starts a daemon and then drops the socket to it without reading a greeting. True means
// that a usable daemon was found and the fork worked, not that a log-in would succeed.
bool Cnx_CanConnectLocally(void) {
  static const char *const function = "Cnx_CanConnectLocally";
  CnxConnectParams *params = CnxUtil_NewAuthParams(nullptr, 0, nullptr, nullptr, nullptr, nullptr);
  CnxConnection *connection = Cnx_NewConnection();
  bool connected = CnxAuthdConnectUnix(params, connection);
  if (!connected) {
    Log("%s: Returning false because CnxAuthdConnectUnix failed\n", function);
  }
  Cnx_FreeConnection(connection);
  Cnx_FreeConnectParams(params);
  return connected;
}

bool Cnx_StartVM(CnxConnectParams *params, bool wait, CnxConnection *connection) {
  // Tests for a remote target only. Parameters without any host get past this and are refused by
  // CnxAuthdConnect.
  if (CnxIsRemote(params)) {
    CnxSetError(connection, CNX_ERROR_LOGIN, "Starting a VM on remote machine is not supported");
    return false;
  }
  CnxReadProcessState();
  // Each step runs only if the one before it succeeded. Unlike CnxConnectAuthd, nothing here
  // follows a ticket or moves liveFd to handedFd, and the thread's failure cause is not updated,
  // so the caller reads the error from the connection.
  return CnxAuthdConnect(params, connection) && CnxAuthdProtoAuthenticate(params, connection) &&
         CnxAuthdProtoStart(params, wait, connection);
}
