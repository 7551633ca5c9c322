/*
 * The socket object: a connected descriptor that reads and writes plain, or through TLS once a
 * client or server handshake has upgraded it in place.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "hostinfo.h"
#include "log.h"
#include "panic.h"
#include "ssl.h"
#include "sslInt.h"
#include "userlock.h"
#include "util.h"

namespace {

constexpr MX_Rank SSL_CONNECTION_LOCK_RANK = 0xFEFFFFFF;
constexpr int SSL_RETRY_POLL_MS = 100;
// Holds until SSL_SetHandshakeTimeLimit stores another limit.
constexpr uint32_t SSL_DEFAULT_HANDSHAKE_SECONDS = 120;

// SSL_New zero-fills the socket, so the value for "no direction is blocked" has to stay 0.
enum SSLDirection : int32_t {
  SSL_DIRECTION_NONE = 0,
  SSL_DIRECTION_READ = 1,
  SSL_DIRECTION_WRITE = 2
};
enum SSLErrnoKind { SSL_ERRNO_RETRY = 0, SSL_ERRNO_LOST = 1 };

// Atomic because the setter takes no lock. SSLDriveHandshake reads it once at its start, so a new
// limit affects later handshakes and not one already running.
std::atomic<uint32_t> handshakeSeconds{SSL_DEFAULT_HANDSHAKE_SECONDS};

void SSLSetErrno(int kind) {
  switch (kind) {
    case SSL_ERRNO_RETRY:
      errno = EAGAIN;
      break;
    case SSL_ERRNO_LOST:
      errno = 1;
      break;
    default:
      NOT_REACHED();
  }
}

// Classifies the SSL call just made. SSL_get_error also looks at this thread's error queue, so no
// other OpenSSL call may come between the two. A retry becomes EAGAIN, as a non-blocking
// descriptor would report it; a protocol failure is logged here, which also empties the queue.
int SSLGetError(SSL *ssl, int returnValue) {
  int error = SSL_get_error(ssl, returnValue);
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
    SSLSetErrno(SSL_ERRNO_RETRY);
  } else if (error == SSL_ERROR_SSL) {
    Warning("SSL: Unknown SSL Error\n");
    SSLPrintErrors(LOG_LEVEL_INFO);
  }
  return error;
}

bool SSLWantsRetry(int error) {
  return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
}

uint64_t SSLNowMs() {
  return Hostinfo_SystemUpTime() / 1000;
}

/* Makes a descriptor non-blocking for the life of the object, and gives back its flags. */
class SSLNonBlockingScope {
 public:
  // changed_ becomes true only if this object itself set the flag. A descriptor that was already
  // non-blocking, or whose flags could not be read (-1), is therefore left alone by the
  // destructor. The flags belong to the open file, so duplicates of the descriptor are
  // non-blocking meanwhile too.
  explicit SSLNonBlockingScope(int fd) : fd_(fd), flags_(fcntl(fd, F_GETFL)) {
    changed_ =
        flags_ >= 0 && (flags_ & O_NONBLOCK) == 0 && fcntl(fd, F_SETFL, flags_ | O_NONBLOCK) == 0;
  }
  ~SSLNonBlockingScope() {
    if (changed_) {
      // The caller may still want errno from the step before, such as the EAGAIN set by
      // SSLGetError, so restoring the flags must not disturb it.
      int savedErrno = errno;
      fcntl(fd_, F_SETFL, flags_);
      errno = savedErrno;
    }
  }
  SSLNonBlockingScope(const SSLNonBlockingScope &) = delete;
  SSLNonBlockingScope &operator=(const SSLNonBlockingScope &) = delete;

 private:
  int fd_;
  int flags_;
  bool changed_ = false;
};

/*
 * Drives a handshake step until it completes, fails, or the time limit passes. The descriptor is
 * non-blocking meanwhile, so that a peer that never answers cannot hold the caller past the limit;
 * between tries it waits (at most 100 ms) for the direction OpenSSL asked for.
 */
int SSLDriveHandshake(SSLSocket *socket, int (*step)(SSL *)) {
  SSLNonBlockingScope nonBlocking(socket->fd);
  // A limit of 120 seconds puts the deadline 120000 ms ahead. With a limit of 0 the loop below is
  // not entered and the handshake gets just its first step.
  uint64_t deadline = SSLNowMs() + uint64_t{handshakeSeconds.load()} * 1000;
  int error = SSL_get_error(socket->ssl, step(socket->ssl));
  while (SSLWantsRetry(error) && SSLNowMs() < deadline) {
    // The result of poll is not needed: after a timeout the step is simply tried again, and the
    // loop condition decides when to stop. The last wait can overrun the deadline by up to 100 ms.
    struct pollfd waitFor = {
        socket->fd, static_cast<short>(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
    poll(&waitFor, 1, SSL_RETRY_POLL_MS);
    error = SSLGetError(socket->ssl, step(socket->ssl));
  }
  // After a timeout this is still a want-read or want-write code. Both callers treat whatever is
  // not SSL_ERROR_NONE as failure.
  return error;
}

/* Caps a transfer at what one TLS call takes. */
int SSLLength(size_t size) {
  // A request for 3 GiB becomes 2147483647 bytes, so callers must expect a short count and loop.
  return static_cast<int>(size > INT32_MAX ? INT32_MAX : size);
}

// Gives the bytes moved, 0 when nothing moved, or -1 once the socket is lost. Unlike SSL_Read and
// SSL_Write, it marks the socket lost on the first error that is not a retry.
ssize_t SSLSafeTransfer(SSLSocket *socket, void *buffer, size_t size, int32_t direction) {
  SSLCheckLockingCallback();
  if (socket->lost) {
    SSLSetErrno(SSL_ERRNO_LOST);
    return -1;
  }
  // Trying instead of waiting keeps the caller from blocking behind another thread's transfer; a
  // busy lock looks the same as a descriptor that is not ready.
  if (!MXUser_TryAcquireRecLock(socket->lock)) {
    return 0;
  }
  // After a write that has to be retried, blockedDirection is WRITE, and reads return 0 without
  // touching OpenSSL until a write succeeds and clears it. Reads block writes in the same way.
  int32_t other = direction == SSL_DIRECTION_READ ? SSL_DIRECTION_WRITE : SSL_DIRECTION_READ;
  ssize_t result = 0;
  if (socket->blockedDirection == other) {
    // The other direction waits for a TLS retry; nothing may come between.
  } else if (!socket->encrypted) {
    result = direction == SSL_DIRECTION_READ ? read(socket->fd, buffer, size)
                                             : write(socket->fd, buffer, size);
    // Not ready or interrupted: the stream is intact and the caller may try again.
    if (result < 0 && (errno == EAGAIN || errno == EINTR)) {
      result = 0;
    } else if (result < 0) {
      SSLSetErrno(SSL_ERRNO_LOST);
      socket->lost = true;
    }
  } else {
    int n = direction == SSL_DIRECTION_READ ? SSL_read(socket->ssl, buffer, SSLLength(size))
                                            : SSL_write(socket->ssl, buffer, SSLLength(size));
    socket->lastError = SSLGetError(socket->ssl, n);
    if (socket->lastError == SSL_ERROR_NONE) {
      socket->blockedDirection = SSL_DIRECTION_NONE;
      result = n;
    } else if (SSLWantsRetry(socket->lastError)) {
      if (socket->blockedDirection == SSL_DIRECTION_NONE) {
        socket->blockedDirection = direction;
      }
    } else {
      // A clean close by the peer lands here as well, so it gives -1 and ends the socket, where
      // SSL_Read would give 0.
      SSLSetErrno(SSL_ERRNO_LOST);
      socket->lost = true;
      result = -1;
    }
  }
  MXUser_ReleaseRecLock(socket->lock);
  return result;
}

}  // namespace

void SSLPrintErrors(int level) {
  unsigned long error;
  // ERR_get_error removes the entry it returns, so the queue is empty afterwards and a second call
  // prints nothing.
  while ((error = ERR_get_error()) != 0) {
    char text[256];
    ERR_error_string_n(error, text, sizeof text);
    if (level == LOG_LEVEL_WARNING) {
      Warning("SSL Error: %s\n", text);
    } else {
      Log("SSL Error: %s\n", text);
    }
  }
}

void SSL_SetHandshakeTimeLimit(uint32_t seconds) {
  handshakeSeconds.store(seconds);
}

// The zeroed object is a plain socket: no TLS state, not lost, no blocked direction and lastError
// equal to SSL_ERROR_NONE. SSL_Close must release it.
SSLSocket *SSL_New(int fd, bool closeFd) {
  SSLCheckLockingCallback();
  auto *socket = static_cast<SSLSocket *>(Util_SafeCalloc(1, sizeof(SSLSocket)));
  socket->fd = fd;
  socket->closeFd = closeFd;
  socket->lock = MXUser_CreateRecLock("sslConnectionLock", SSL_CONNECTION_LOCK_RANK);
  if (socket->lock == nullptr) {
    NOT_IMPLEMENTED();
  }
  return socket;
}

int SSL_GetFd(SSLSocket *socket) {
  return socket->fd;
}

// From here on SSL_Close closes the descriptor, even if SSL_New was told to leave it open.
void SSL_SetCloseOnShutdown(SSLSocket *socket) {
  socket->closeFd = true;
}

// Runs the whole client handshake before returning. Each failure marks the socket lost; otherwise,
// with "encrypted" still false, later reads and writes would go out in plain text.
bool SSL_ConnectWithContext(SSLSocket *socket, SSL_CTX *context, SSLVerifyParam *verifyParam) {
  SSLCheckLockingCallback();
  if (!sslState.initialized) {
    // The result is ignored because the assertion below checks the outcome itself.
    SSLInitPending();
  }
  ASSERT_BUG(37562, sslState.initialized);

  socket->ssl = SSL_new(context);
  if (socket->ssl == nullptr) {
    SSLPrintErrors();
    Warning("Error creating sslCnx from ctx\n");
    socket->lost = true;
    return false;
  }
  SSL_set_connect_state(socket->ssl);

  // Every handshake is judged: a caller without a record gets one with no host name, which only
  // a disabled verification lets through (and says so in the log).
  SSLVerifyParam anonymous;
  // This may point into the current stack frame, which is why the pointer stored in the connection
  // has to be cleared before returning.
  SSLVerifyParam *judged = verifyParam;
  if (judged == nullptr) {
    memset(&anonymous, 0, sizeof anonymous);
    judged = &anonymous;
  }
  // Must come before the handshake: a record reused from an earlier connection would otherwise
  // keep its old state and the callback would not judge the new certificate.
  SSLVerifyStart(judged);
  SSL_set_ex_data(socket->ssl, sslState.verifyExDataIndex, judged);
  // Set on the connection, so it replaces whatever mode and callback the context carries. On a
  // client, SSL_VERIFY_PEER makes a callback result of 0 abort the handshake.
  SSL_set_verify(socket->ssl, SSL_VERIFY_PEER, SSL_VerifyCallback);

  bool connected = false;
  if (SSL_set_fd(socket->ssl, socket->fd) == 0) {
    SSLPrintErrors();
    Warning("Error setting fd for SSL connection\n");
    socket->lost = true;
  } else {
    socket->lastError = SSLDriveHandshake(socket, SSL_connect);
    if (socket->lastError != SSL_ERROR_NONE) {
      SSLPrintErrors();
      Warning("SSL: connect failed\n");
      socket->lost = true;
    } else {
      const SSL_CIPHER *cipher = SSL_get_current_cipher(socket->ssl);
      int bits = 0;
      SSL_CIPHER_get_bits(cipher, &bits);
      (void)SSL_CIPHER_get_name(cipher);
      socket->encrypted = true;
      connected = true;
    }
  }
  // The record is consulted only during the handshake.
  SSL_set_ex_data(socket->ssl, sslState.verifyExDataIndex, nullptr);
  return connected;
}

bool SSL_ConnectAndVerify(SSLSocket *socket, SSLVerifyParam *verifyParam) {
  return SSL_ConnectWithContext(socket, SSL_DefaultContext(), verifyParam);
}

bool SSL_Connect(SSLSocket *socket) {
  Warning("SSL_Connect: SECURITY WARNING: Should use SSL_ConnectAndVerify instead\n");
  return SSL_ConnectAndVerify(socket, nullptr);
}

// True means only that the handshake was started; its outcome so far is in lastError, which
// SSL_CompleteAccept examines.
bool SSL_AcceptWithContext(SSLSocket *socket, SSL_CTX *context) {
  SSLCheckLockingCallback();
  // The server certificate is loaded only for the default context; a caller's own context must
  // bring its own. A failed load is fatal just when sslRequireServerCert is set.
  if (context == SSL_DefaultContext() && !SSLEnsureServerCert() && sslRequireServerCert) {
    socket->lost = true;
    return false;
  }
  socket->ssl = SSL_new(context);
  if (socket->ssl == nullptr) {
    SSLPrintErrors();
    Warning("Error Creating SSL connection structure\n");
    socket->lost = true;
    return false;
  }
  SSL_set_accept_state(socket->ssl);
  if (SSL_set_fd(socket->ssl, socket->fd) == 0) {
    SSLPrintErrors();
    Warning("Error setting fd for SSL connection\n");
    socket->lost = true;
    return false;
  }
  // One step of the handshake, which never waits for the peer: the rest is done by the first
  // reads and writes or by SSL_CompleteAccept, within the handshake's time limit.
  {
    SSLNonBlockingScope nonBlocking(socket->fd);
    socket->lastError = SSL_get_error(socket->ssl, SSL_accept(socket->ssl));
  }
  // Set even though the handshake may be unfinished, so that the next read or write goes through
  // OpenSSL, which continues it.
  socket->encrypted = true;
  return true;
}

bool SSL_Accept(SSLSocket *socket) {
  return SSL_AcceptWithContext(socket, SSL_DefaultContext());
}

// Goes by lastError from the latest TLS call: no error means done, a retry code drives the
// handshake on, and anything else loses the socket.
bool SSL_CompleteAccept(SSLSocket *socket) {
  if (socket->lost) {
    SSLSetErrno(SSL_ERRNO_LOST);
    return false;
  }
  if (socket->lastError == SSL_ERROR_NONE) {
    return true;
  }
  if (SSLWantsRetry(socket->lastError)) {
    socket->lastError = SSLDriveHandshake(socket, SSL_accept);
  }
  if (socket->lastError != SSL_ERROR_NONE) {
    socket->lost = true;
    return false;
  }
  return true;
}

// On a TLS retry this gives -1 with errno EAGAIN. Errors do not mark the socket lost here, and no
// lock is taken.
ssize_t SSL_Read(SSLSocket *socket, void *buffer, size_t size) {
  SSLCheckLockingCallback();
  if (socket->lost) {
    SSLSetErrno(SSL_ERRNO_LOST);
    return -1;
  }
  if (!socket->encrypted) {
    return read(socket->fd, buffer, size);
  }
  int n = SSL_read(socket->ssl, buffer, SSLLength(size));
  socket->lastError = SSLGetError(socket->ssl, n);
  if (socket->lastError == SSL_ERROR_NONE) {
    return n;
  }
  // A clean close from the peer is the end of the stream, as read(2) reports it.
  return socket->lastError == SSL_ERROR_ZERO_RETURN ? 0 : -1;
}

// logFailures governs only the messages written here; SSLGetError still logs protocol errors when
// it is false.
ssize_t SSL_Write(SSLSocket *socket, const void *buffer, size_t size, bool logFailures) {
  SSLCheckLockingCallback();
  if (socket->lost) {
    SSLSetErrno(SSL_ERRNO_LOST);
    if (logFailures) {
      Log("SSL: Write failed due to lost connection.\n");
    }
    return -1;
  }
  if (!socket->encrypted) {
    return write(socket->fd, buffer, size);
  }
  int n = SSL_write(socket->ssl, buffer, SSLLength(size));
  socket->lastError = SSLGetError(socket->ssl, n);
  if (socket->lastError == SSL_ERROR_NONE) {
    return n;
  }
  if (logFailures) {
    Log("SSL: Write(%d) error:%d\n", socket->fd, socket->lastError);
    SSLPrintErrors(LOG_LEVEL_INFO);
  }
  return -1;
}

ssize_t SSL_WriteQuiet(SSLSocket *socket, const void *buffer, size_t size) {
  return SSL_Write(socket, buffer, size, false);
}

// Counts bytes OpenSSL has already decrypted. A poll on the descriptor does not show them, so
// check this before waiting. A plain socket has no such buffer.
int SSL_Pending(SSLSocket *socket) {
  SSLCheckLockingCallback();
  return socket->encrypted ? SSL_pending(socket->ssl) : 0;
}

ssize_t SSL_SafeRead(SSLSocket *socket, void *buffer, size_t size) {
  return SSLSafeTransfer(socket, buffer, size, SSL_DIRECTION_READ);
}

ssize_t SSL_SafeWrite(SSLSocket *socket, const void *buffer, size_t size) {
  return SSLSafeTransfer(socket, const_cast<void *>(buffer), size, SSL_DIRECTION_WRITE);
}

ssize_t SSL_RecvDataAndFd(SSLSocket *socket, void *buffer, size_t size, int *fd) {
  SSLCheckLockingCallback();
  *fd = -1;
  if (socket->lost) {
    SSLSetErrno(SSL_ERRNO_LOST);
    return -1;
  }
  if (socket->encrypted) {
    // No descriptor can travel inside a TLS stream, so *fd stays -1.
    return SSL_Read(socket, buffer, size);
  }
  struct iovec data = {buffer, size};
  // Room for one descriptor with the header and its alignment on this platform.
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  struct msghdr message = {};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t received = recvmsg(socket->fd, &message, 0);
  if (received < 0) {
    return received;
  }
  for (struct cmsghdr *header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) {
      continue;
    }
    // On 64-bit Linux the control buffer is 24 bytes, of which the header takes 16. The padding
    // leaves room for two descriptors, (24 - 16) / 4 = 2, so more than one can arrive.
    size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; i++) {
      int passed;
      memcpy(&passed, CMSG_DATA(header) + i * sizeof(int), sizeof passed);
      // The last one wins; the others would stay open with nobody to close them.
      if (*fd >= 0) {
        close(*fd);
      }
      *fd = passed;
    }
  }
  return received;
}

int SSL_Want(SSLSocket *socket) {
  return socket->ssl != nullptr ? SSL_want(socket->ssl) : SSL_NOTHING;
}

bool SSL_WantRead(SSLSocket *socket) {
  return SSL_Want(socket) == SSL_READING;
}

bool SSL_WantWrite(SSLSocket *socket) {
  return SSL_Want(socket) == SSL_WRITING;
}

// Has no effect before a handshake has created the TLS object, and the mode is not remembered for
// later. Otherwise OpenSSL adds the bits and returns the resulting mask.
long SSL_SetMode(SSLSocket *socket, long mode) {
  return socket->ssl != nullptr ? SSL_ctrl(socket->ssl, SSL_CTRL_MODE, mode, nullptr) : 0;
}

void SSL_SetReadAhead(SSLSocket *socket) {
  if (socket->ssl != nullptr) {
    SSL_ctrl(socket->ssl, SSL_CTRL_SET_READ_AHEAD, 1, nullptr);
  }
}

// Accepts null. The result is that of close(2), or 0 when the descriptor is left open. The socket
// must not be used afterwards.
int SSL_Close(SSLSocket *socket) {
  SSLCheckLockingCallback();
  if (socket == nullptr) {
    return 0;
  }
  if (socket->encrypted) {
    // Sends the close notice, so it must run while the descriptor is still open. It does not wait
    // for the peer's answer.
    SSL_shutdown(socket->ssl);
  }
  if (socket->ssl != nullptr) {
    // SSL_set_fd does not hand over the descriptor, so this leaves it open and closeFd alone
    // decides its fate.
    SSL_free(socket->ssl);
  }
  int result = 0;
  if (socket->closeFd) {
    result = close(socket->fd);
  }
  MXUser_DestroyRecLock(socket->lock);
  free(socket);
  return result;
}
