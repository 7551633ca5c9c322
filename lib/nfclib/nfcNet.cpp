/*
 * The NFC network layer: a session moves bytes through a table of transport operations (TCP on a
 * plain or TLS socket object), sends and receives exact counts, pings a silent peer, and
 * throttles sending to a maximum rate.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "hostinfo.h"
#include "log.h"
#include "nfcLibInt.h"
#include "nfcSession.h"
#include "panic.h"
#include "ssl.h"
#include "str.h"
#include "util.h"

// Moves a session's bytes through a table of transport functions and an opaque handle that the
// table's own functions allocate, fill and free. A client gets its handle from connect; a server
// creates the listener first and then waits for the accept, which puts the connection into the
// same handle. Failures leave a text in the handle, and the session layer copies that text into
// its error before it drops the transport. Sends first wait for their turn in a rate window, then
// write, then record what went out; receives loop until the full count is in. Sockets are
// non-blocking, so reads and writes try first and poll only once the socket has nothing to give or
// no room.
const NfcNetOps tcpNetOps = {
    NfcNetTcpCreateListener, NfcNetTcpWaitForAccept, NfcNetTcpConnect,
    NfcNetTcpWrite,          NfcNetTcpRead,          NfcNetTcpClose,
    NfcNetTcpErrorText,      NfcNetTcpGetSockFd,     NfcNetTcpSetWriteTimeout,
};

namespace {

// Upper bound of one poll while a peer is awaited, so a set terminate flag is noticed within about
// 50 ms instead of at the end of the whole time-out.
constexpr int kAcceptSliceMs = 50;
constexpr uint32_t kThrottleSleepMs = 50;
// Empty slices a write may wait through when its handle has no budget of its own; the write fails
// on the one after, the 101st.
constexpr uint32_t kDefaultWriteSlices = 100;

NfcNetTcpHandle *NewHandle(void) {
  NfcNetTcpHandle *handle =
      static_cast<NfcNetTcpHandle *>(Util_SafeCalloc(1, sizeof(NfcNetTcpHandle)));
  // The zeroed memory would make this descriptor 0, which is a valid one that CloseListener would
  // close; -1 marks that no listener is held.
  handle->listenFd = -1;
  return handle;
}

void RecordErrno(NfcNetTcpHandle *handle, int error) {
  // The error number comes in as an argument because later calls, logging and close among them,
  // may change errno. The text stays in the handle until the next failure overwrites it.
  Str_Strcpy(handle->errorText, strerror(error), sizeof handle->errorText);
}

void RecordText(NfcNetTcpHandle *handle, const char *text) {
  Str_Strcpy(handle->errorText, text, sizeof handle->errorText);
}

/* A request goes out at once, not when the reply to the previous one has come back: a session
 * sends small blocks and waits for their answers, the worst case of Nagle's algorithm. */
void SetNoDelay(int fd) {
  int on = 1;
  // A failure here is only logged: the connection still works without the option, just with more
  // delay for small blocks.
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
    NfcDebug("%s: setsockopt TCP_NODELAY=1 failedperformance degraded\n", "NfcNet");
  }
}

/* Reads and writes wait in poll, with their time-outs, never in the system call. */
void SetNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) {
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  }
}

void CloseListener(NfcNetTcpHandle *handle) {
  if (handle->listenFd >= 0) {
    close(handle->listenFd);
    // Resetting to -1 makes a second call harmless. NfcNetTcpClose calls this again after an
    // accept has already closed the listener, and by then the number may belong to another
    // descriptor.
    handle->listenFd = -1;
  }
}

/* Records a failed transport step and drops the transport. */
NfcErrorCode NetFailed(NfcSession *session, NfcErrorCode status, const char *context) {
  // The order matters: the error text lies inside the handle, and NfcNetClose frees that handle.
  NfcSetError(session, status, context, session->netOps->errorText(session->netHandle));
  NfcNetClose(session);
  return status;
}

}  // namespace

uint64_t NfcNowUs(void) {
  return HostinfoSystemTimerPosix() / 1000;
}

const NfcNetOps *NfcNetGetOps(uint32_t transportType) {
  if (transportType != NFC_TRANSPORT_TCP) {
    Panic("NOT_IMPLEMENTED %s:%d\n", __FILE__, __LINE__);
  }
  return &tcpNetOps;
}

NfcErrorCode NfcNetConnect(NfcSession *session, NfcServerParams *params) {
  // The table is set before the attempt because NetFailed needs it to fetch the error text and to
  // close. The handle is likewise stored even when connecting fails. Any handle the session held
  // before is overwritten, so it must be closed first.
  session->netOps = NfcNetGetOps(params->transportType);
  NfcErrorCode status = session->netOps->connect(params, &session->netHandle);
  return status == NFC_SUCCESS ? status
                               : NetFailed(session, status, "Connection to remote host failed");
}

NfcErrorCode NfcNetCreateListener(NfcSession *session, NfcServerParams *params) {
  session->netOps = NfcNetGetOps(params->transportType);
  // On success params->port holds the port really bound, which matters when the caller asked for
  // port 0.
  NfcErrorCode status = session->netOps->createListener(params, &session->netHandle);
  return status == NFC_SUCCESS ? status : NetFailed(session, status, "Accept failed");
}

NfcErrorCode NfcNetWaitForAccept(NfcSession *session, NfcServerParams *params) {
  session->netOps = NfcNetGetOps(params->transportType);
  // Needs the handle NfcNetCreateListener stored. Any failure, a cancel or time-out included, also
  // closes and frees that handle, so another wait needs a new listener.
  NfcErrorCode status = session->netOps->waitForAccept(params, session->netHandle,
                                                       session->terminate, params->acceptTimeoutMs);
  return status == NFC_SUCCESS ? status : NetFailed(session, status, "Accept failed");
}

NfcErrorCode NfcNetClose(NfcSession *session) {
  if (session->netHandle != nullptr && session->netOps != nullptr) {
    session->netOps->close(session->netHandle);
  }
  // Clearing the handle makes a second close do nothing, and makes later sends and receives fail
  // with "Socket not open" instead of using freed memory. The table stays set.
  session->netHandle = nullptr;
  return NFC_SUCCESS;
}

NfcErrorCode NfcNet_GetSockFd(NfcSession *session, int *fd) {
  *fd = session->netOps == nullptr ? -1 : session->netOps->getSockFd(session->netHandle);
  // Covers both a session with no table and a transport without a connected socket; *fd is then
  // -1, which callers must not use.
  if (*fd < 0) {
    NfcError("%s: ops->netGetSocketFd returned -1", __func__);
    return NfcSetError(session, NFC_NOT_SUPPORTED,
                       "NfcNet_GetSockFd: ops->netGetSocketFd returned -1",
                       session->netOps == nullptr ? "Socket not open"
                                                  : session->netOps->errorText(session->netHandle));
  }
  return NFC_SUCCESS;
}

NfcErrorCode NfcNet_Recv(NfcSession *session, void *buffer, size_t length) {
  if (session->netOps == nullptr || session->netHandle == nullptr) {
    return NfcSetError(session, NFC_NETWORK_ERROR, "Failed to receive requested message",
                       "Socket not open");
  }
  uint8_t *at = static_cast<uint8_t *>(buffer);
  size_t total = 0;
  uint32_t pings = 0;
  for (;;) {
    size_t got = 0;
    // Each attempt asks only for what is still due. With length 100, a read that times out after
    // 60 bytes leaves total at 60, and the next one asks for 40 bytes at offset 60.
    NfcErrorCode status = session->netOps->read(session->netHandle, at + total, length - total,
                                                gNfcTimeouts.readTimeoutMs, &got);
    // Added before the status is looked at, because a read that times out or fails still reports
    // the bytes it stored; dropping them would put the following bytes at the wrong place.
    total += got;
    if (status == NFC_SUCCESS) {
      return NFC_SUCCESS;
    }
    // The ping allowance covers the whole call and is not renewed when data arrives. With an
    // allowance of 2, the first two time-outs send a ping and the third fails; with 0 the first
    // one fails.
    if (status == NFC_TIMEOUT && pings < gNfcTimeouts.pingsOnReadTimeout) {
      NfcDebug("%s: Timed out. Sending ping message\n", __func__);
      pings++;
      // A keep-alive of the transport, whatever the session's connection state says.
      NfcMessage ping;
      NfcInitMessage(&ping, NFC_PING);
      NfcErrorCode pinged = NfcSendMessage(session, &ping);
      if (pinged != NFC_SUCCESS) {
        return pinged;
      }
      continue;
    }
    NfcError("%s: requested %zd, recevied only %zd bytes\n", __func__, static_cast<ssize_t>(length),
             static_cast<ssize_t>(total));
    return NfcSetError(session, NFC_NETWORK_ERROR, "Failed to receive requested message",
                       session->netOps->errorText(session->netHandle));
  }
}

uint32_t NfcRateEffectiveLimit(const NfcSession *session) {
  uint32_t local = session->rate.localMaxMbps;
  // Only a server heeds the peer's limit, and only once it has been received. Zero means unlimited
  // on either side, so the lower non-zero value wins: local 800 with peer 500 gives 500, local 0
  // with peer 500 gives 500, and local 800 with peer 0 gives 800.
  if (session->role == NFC_ROLE_SERVER && session->rate.peerMaxReceived) {
    uint32_t peer = session->rate.peerMaxMbps;
    if (local == 0) {
      return peer;
    }
    return peer != 0 && peer < local ? peer : local;
  }
  return local;
}

void NfcRateWindowStart(NfcRateControl *rate, uint64_t nowUs) {
  memset(rate->samples, 0, sizeof rate->samples);
  // The first slot holds no bytes, only the start time, so the first real sample has something to
  // be measured from. The zeroed times of the other slots mark them as not yet used.
  rate->samples[0] = {0, nowUs};
  rate->windowBytes = 0;
  rate->nextIndex = 1;
  rate->windowStarted = true;
}

void NfcRateWindowPush(NfcRateControl *rate, uint32_t bytes, uint64_t nowUs) {
  NfcRateSample &sample = rate->samples[rate->nextIndex];
  // Keeps windowBytes equal to the sum of the samples: the overwritten slot's bytes leave as the
  // new ones enter. With a total of 300, replacing a sample of 100 by one of 50 gives 250.
  rate->windowBytes = rate->windowBytes - sample.bytes + bytes;
  sample = {bytes, nowUs};
  rate->nextIndex = (rate->nextIndex + 1) % NFC_RATE_SAMPLES;
}

uint32_t NfcRateWindowCurrentMbps(const NfcRateControl *rate) {
  if (rate->windowBytes == 0) {
    return 0;
  }
  uint32_t newest = rate->nextIndex == 0 ? NFC_RATE_SAMPLES - 1 : rate->nextIndex - 1;
  // Once the ring has wrapped, the slot to be overwritten next is the oldest; until then its time
  // is 0 and the oldest is slot 0.
  uint32_t oldest = rate->samples[rate->nextIndex].timeUs != 0 ? rate->nextIndex : 0;
  uint32_t elapsed =
      static_cast<uint32_t>(rate->samples[newest].timeUs - rate->samples[oldest].timeUs);
  // Two samples within the same microsecond give no rate; returning 0 avoids the division and lets
  // the send go ahead.
  if (elapsed == 0) {
    return 0;
  }
  double megabits = static_cast<double>(rate->windowBytes * 8 / 1000000);
  // For example, 2,500,000 bytes are 20 megabits, and over 500,000 microseconds that makes 40
  // Mbps.
  return static_cast<uint32_t>(megabits / (elapsed / 1000000.0));
}

uint32_t NfcRateWaitTurn(NfcSession *session) {
  NfcRateControl *rate = &session->rate;
  // An effective limit of 0 means no limit: waiting for a rate below 0 would never end.
  uint32_t limit = rate->throttling ? NfcRateEffectiveLimit(session) : 0;
  if (limit != 0) {
    if (!rate->windowStarted) {
      NfcRateWindowStart(rate, NfcNowUs());
    }
    // The empty sample pushed after each sleep is what ends this loop: it moves the newest time on
    // and in the end pushes old bytes out of the ring. At a limit of 40, 20 megabits over 0.5 s
    // must wait; one sleep later they span 0.55 s, which gives 36 and passes.
    while (NfcRateWindowCurrentMbps(rate) >= limit) {
      usleep(kThrottleSleepMs * 1000);
      NfcRateWindowPush(rate, 0, NfcNowUs());
    }
  }
  return limit;
}

void NfcRateRecord(NfcSession *session, size_t length, uint32_t limit) {
  // Without a limit nothing was throttled and the window may never have been started, so there is
  // nothing to record in.
  if (limit == 0) {
    return;
  }
  // The window counts 32-bit samples; a larger block is counted in pieces.
  size_t left = length;
  // A block of 5,000,000,000 bytes is recorded as 4,294,967,295 and then 705,032,705.
  do {
    uint32_t piece = left > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(left);
    NfcRateWindowPush(&session->rate, piece, NfcNowUs());
    left -= piece;
  } while (left > 0);
}

namespace {

/* The pieces in order through the transport: the TCP transport takes them in one go. */
NfcErrorCode SendPieces(NfcSession *session, const struct iovec *pieces, int count) {
  if (session->netOps == nullptr || session->netHandle == nullptr) {
    return NfcSetError(session, NFC_NETWORK_ERROR, "Failed to send complete message",
                       "Socket not open");
  }
  size_t length = 0;
  for (int i = 0; i < count; i++) {
    length += pieces[i].iov_len;
  }
  // The wait comes before the write and the record after it, both with the same limit value, so a
  // limit that changes in between cannot record into a window that was not started.
  uint32_t limit = NfcRateWaitTurn(session);
  ssize_t written = 0;
  // The gathering write is not in the table, so the TCP transport is recognised by the table's
  // address; another transport gets the pieces one by one.
  if (session->netOps == &tcpNetOps) {
    written = NfcNetTcpWriteV(session->netHandle, pieces, count);
  } else {
    for (int i = 0; i < count && written >= 0; i++) {
      ssize_t n = session->netOps->write(session->netHandle, pieces[i].iov_base, pieces[i].iov_len);
      // A negative result replaces the running total, so an error after earlier successful pieces
      // is not hidden by their count, and it ends the loop.
      written = n < 0 ? n : written + n;
    }
  }
  if (written >= 0 && static_cast<size_t>(written) == length) {
    NfcRateRecord(session, length, limit);
    return NFC_SUCCESS;
  }
  // A result of -1 has already been logged and described by the transport; this message is for a
  // count that came out short.
  if (written != -1) {
    NfcError("%s: sending %zd, only %zd bytes made it\n", "NfcNet_Send",
             static_cast<ssize_t>(length), written);
  }
  return NfcSetError(session, NFC_NETWORK_ERROR, "Failed to send complete message",
                     session->netOps->errorText(session->netHandle));
}

}  // namespace

NfcErrorCode NfcNet_Send(NfcSession *session, const void *buffer, size_t length) {
  // The cast is needed because iovec has no const form; the bytes are only read.
  struct iovec piece = {const_cast<void *>(buffer), length};
  return SendPieces(session, &piece, 1);
}

NfcErrorCode NfcNet_SendV(NfcSession *session, const struct iovec *pieces, int count) {
  // The caller's array is left unchanged, since the TCP writer works on a copy. Over TCP at most 8
  // pieces are accepted.
  return SendPieces(session, pieces, count);
}

void Nfc_TurnOnNagle(NfcSession *session) {
  int fd = -1;
  int off = 0;
  // The option is not touched when no descriptor is to be had, and either failure is only logged.
  if (NfcNet_GetSockFd(session, &fd) != NFC_SUCCESS ||
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &off, sizeof off) != 0) {
    NfcDebug("%s: setsockopt TCP_NODELAY=0 failed", __func__);
  }
}

void Nfc_TurnOffNagle(NfcSession *session) {
  int fd = -1;
  int on = 1;
  if (NfcNet_GetSockFd(session, &fd) != NFC_SUCCESS ||
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
    NfcDebug("%s: setsockopt TCP_NODELAY=1 failedperformance degraded\n", __func__);
  }
}

NfcNetTcpHandle *NfcNet_MakeHandleFromFdEx(bool useSSL, bool serverSide, int fd,
                                           SSLVerifyParam *verifyParam) {
  NfcNetTcpHandle *handle = NewHandle();
  handle->socket = SSL_New(fd, true);
  if (handle->socket == nullptr) {
    NfcError("%s: calloc failed\n", __func__);
    free(handle);
    return nullptr;
  }
  if (useSSL) {
    // A failed handshake fails the connection here, not at a later read or write.
    bool shaken = serverSide ? SSL_Accept(handle->socket) && SSL_CompleteAccept(handle->socket)
                             : SSL_ConnectAndVerify(handle->socket, verifyParam);
    if (!shaken) {
      NfcError("%s: TLS handshake failed\n", __func__);
      SSL_Close(handle->socket);
      free(handle);
      return nullptr;
    }
    // A client's reads try the socket object before they wait (NfcNetTcpRead), so records read
    // ahead are never waited for and one system call takes several. Not for a server: its loop
    // polls the socket between requests.
    if (!serverSide) {
      SSL_SetReadAhead(handle->socket);
    }
  }
  handle->tls = useSSL;
  SetNoDelay(fd);
  // Done after the handshake because the handshake calls above are made once, with no poll and
  // retry around them, while the read and write loops rely on EAGAIN to reach their time-outs.
  SetNonBlocking(fd);
  return handle;
}

NfcErrorCode NfcNetTcpCreateListener(NfcServerParams *params, void **out) {
  NfcNetTcpHandle *handle = NewHandle();
  *out = handle;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    RecordErrno(handle, errno);
    NfcError("%s: socked failed\n", __func__);
    return NFC_NETWORK_ERROR;
  }
  // From here on the handle owns the descriptor, which is why the error returns below do not close
  // it: NfcNetTcpClose does.
  handle->listenFd = fd;
  int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    RecordErrno(handle, errno);
    NfcError("NfcNetTcpCreateListener: setsockopt() so_reuseaddr failed");
    return NFC_NETWORK_ERROR;
  }
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<uint16_t>(params->port));
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    RecordErrno(handle, errno);
    NfcError("%s: bind failed\n", __func__);
    return NFC_NETWORK_ERROR;
  }
  // With port 0 the kernel picks a free port at bind, and this is how the caller learns which one.
  if (getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
    RecordErrno(handle, errno);
    NfcError("%s: getsockname failed\n", __func__);
    return NFC_NETWORK_ERROR;
  }
  params->port = ntohs(address.sin_port);
  NfcDebug("Bound to port %d\n", static_cast<int>(params->port));
  if (listen(fd, 0) != 0) {
    RecordErrno(handle, errno);
    NfcError("%s: listed failed\n", __func__);
    return NFC_NETWORK_ERROR;
  }
  return NFC_SUCCESS;
}

NfcErrorCode NfcNetTcpWaitForAccept(NfcServerParams *, void *opaque,
                                    const std::atomic<bool> *terminate, uint32_t timeoutMs) {
  NfcNetTcpHandle *handle = static_cast<NfcNetTcpHandle *>(opaque);
  uint64_t start = NfcNowUs();
  for (;;) {
    struct pollfd waitFor = {handle->listenFd, POLLIN, 0};
    int ready = poll(&waitFor, 1, kAcceptSliceMs);
    // An interrupted poll counts as an empty slice and falls through to the checks below, so
    // repeated signals cannot put off a cancel or the time-out.
    if (ready < 0 && errno != EINTR) {
      RecordErrno(handle, errno);
      NfcError("%s: Select failed\n", __func__);
      CloseListener(handle);
      return NFC_NETWORK_ERROR;
    }
    if (ready > 0) {
      NfcDebug("%s: ready to accept!\n", __func__);
      int fd = accept4(handle->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        RecordErrno(handle, errno);
        NfcError("%s: accept failed\n", __func__);
        CloseListener(handle);
        return NFC_NETWORK_ERROR;
      }
      int on = 1;
      if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
        RecordErrno(handle, errno);
        NfcError("%s: setsockopt failed\n", __func__);
        close(fd);
        CloseListener(handle);
        return NFC_NETWORK_ERROR;
      }
      // One listener serves one connection: it is closed as soon as a peer is accepted.
      CloseListener(handle);
      SetNonBlocking(fd);
      handle->socket = SSL_New(fd, true);
      return NFC_SUCCESS;
    }
    if (terminate != nullptr && terminate->load()) {
      NfcError("%s: termination requsted\n", __func__);
      CloseListener(handle);
      return NFC_CANCELLED;
    }
    // A time-out of 0 waits without end. The widening comes before the multiplication, since
    // 5,000,000 ms in microseconds no longer fits 32 bits. It is checked once a slice, so 120 ms
    // is noticed at about 150 ms.
    if (timeoutMs != 0 && NfcNowUs() - start > static_cast<uint64_t>(timeoutMs) * 1000) {
      NfcError("Timeout waiting for accept\n");
      RecordText(handle, "Timeout waiting for accept");
      CloseListener(handle);
      return NFC_NETWORK_ERROR;
    }
  }
}

NfcErrorCode NfcNetTcpConnect(NfcServerParams *params, void **out) {
  NfcNetTcpHandle *handle = NewHandle();
  *out = handle;
  struct addrinfo hints = {};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  struct addrinfo *found = nullptr;
  char port[16];
  Str_Sprintf(port, sizeof port, "%u", params->port);
  // No family is set in the hints, so the host may resolve to IPv4 or IPv6; only the first address
  // found is tried.
  if (getaddrinfo(params->hostName, port, &hints, &found) != 0 || found == nullptr) {
    RecordText(handle, "Host not found");
    NfcError("%s: gethostbyname failed\n", __func__);
    return NFC_NETWORK_ERROR;
  }
  int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    RecordErrno(handle, errno);
    freeaddrinfo(found);
    NfcError("%s: socket() failed\n", __func__);
    return NFC_NETWORK_ERROR;
  }
  int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) {
    RecordErrno(handle, errno);
    freeaddrinfo(found);
    close(fd);
    NfcError("%s: setsockopt() so_keepalive failed", __func__);
    return NFC_NETWORK_ERROR;
  }
  int connected = connect(fd, found->ai_addr, found->ai_addrlen);
  // Saved at once, because freeing the address list may change errno before it is recorded.
  int error = errno;
  freeaddrinfo(found);
  if (connected != 0) {
    RecordErrno(handle, error);
    close(fd);
    NfcError("%s: connect failed\n", __func__);
    return NFC_NETWORK_ERROR;
  }
  SetNoDelay(fd);
  SetNonBlocking(fd);
  handle->socket = SSL_New(fd, true);
  return NFC_SUCCESS;
}

NfcErrorCode NfcNetTcpRead(void *opaque, void *buffer, size_t length, uint32_t timeoutMs,
                           size_t *got) {
  NfcNetTcpHandle *handle = static_cast<NfcNetTcpHandle *>(opaque);
  uint8_t *at = static_cast<uint8_t *>(buffer);
  *got = 0;
  // The socket is non-blocking: what has arrived already is read without a wait first.
  bool wait = false;
  while (*got < length) {
    // Bytes the socket object already holds are invisible to poll, which could wait for data that
    // is in hand; they are read first.
    if (wait && SSL_Pending(handle->socket) <= 0) {
      struct pollfd waitFor = {SSL_GetFd(handle->socket), POLLIN, 0};
      int ready;
      {
        // A wait on the peer, bounded by timeoutMs: never one on a file system that hangs.
        NfcServePeerWait onPeer;
        // The time-out applies to each wait, not to the whole read. It is capped because poll
        // takes a signed int and a negative value would wait for ever: 3,000,000,000 becomes
        // 2,147,483,647.
        ready = poll(&waitFor, 1, static_cast<int>(timeoutMs > INT32_MAX ? INT32_MAX : timeoutMs));
      }
      if (ready == 0) {
        NfcError("%s: timed out waiting for data\n", __func__);
        RecordText(handle, "Timed out waiting for data");
        return NFC_TIMEOUT;
      }
      if (ready < 0) {
        if (errno == EINTR) {
          continue;
        }
        int error = errno;
        NfcError("%s: pending: %d, numFdsReady: %d, errno: %d.\n", __func__, 0, ready, error);
        RecordErrno(handle, error);
        return NFC_SESSION_ERROR;
      }
    }
    ssize_t n = SSL_Read(handle->socket, at + *got, length - *got);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        wait = true;
        continue;
      }
      RecordErrno(handle, errno);
      NfcError("%s: bRead: %d\n", __func__, static_cast<int>(n));
      return NFC_SESSION_ERROR;
    }
    // The peer closed its side while bytes were still due, so this is an error; a request for 0
    // bytes never gets here.
    if (n == 0) {
      RecordText(handle, "Unexpected EOF");
      NfcError("%s: EOF should not be reached\n", __func__);
      return NFC_SESSION_ERROR;
    }
    *got += static_cast<size_t>(n);
    // A short plain read drained what had arrived; TLS hands over one record at a time, and the
    // next may be in already: it is read before any wait.
    wait = !handle->tls;
  }
  return NFC_SUCCESS;
}

ssize_t NfcNetTcpWrite(void *opaque, const void *buffer, size_t length) {
  struct iovec piece = {const_cast<void *>(buffer), length};
  return NfcNetTcpWriteV(opaque, &piece, 1);
}

ssize_t NfcNetTcpWriteV(void *opaque, const struct iovec *pieces, int count) {
  NfcNetTcpHandle *handle = static_cast<NfcNetTcpHandle *>(opaque);
  constexpr int kMaxPieces = 8;
  if (count < 0 || count > kMaxPieces) {
    RecordText(handle, "Too many pieces for one write");
    return -1;
  }
  struct iovec left[kMaxPieces];
  size_t length = 0;
  int used = 0;
  for (int i = 0; i < count; i++) {
    if (pieces[i].iov_len > 0) {
      // Copied so that progress can be marked in the entries, and empty pieces are left out so
      // that the entry at first always has bytes to send.
      left[used++] = pieces[i];
      length += pieces[i].iov_len;
    }
  }
  if (length == 0) {
    return 0;
  }
  // A write time-out below 100 ms gives a slice of 0: such a write still waits in 1 ms slices,
  // never spins and never divides by zero.
  uint32_t slice = gNfcTimeouts.writeTimeoutSlice == 0 ? 1 : gNfcTimeouts.writeTimeoutSlice;
  // A budget of 1000 ms with slices of 300 ms gives 1000 / 300 + 1 = 4 empty slices allowed, and
  // the fifth fails. The count runs over the whole write and does not restart when some bytes go
  // out.
  uint32_t allowed =
      handle->writeBudgetMs != 0 ? handle->writeBudgetMs / slice + 1 : kDefaultWriteSlices;
  uint32_t timedOut = 0;
  int first = 0;
  size_t done = 0;
  int fd = SSL_GetFd(handle->socket);
  // A socket with room takes the data without a wait; the wait comes when it is full.
  bool wait = false;
  while (done < length) {
    if (wait) {
      // Cleared before polling, so a wait cut short by a signal goes back to trying the write; a
      // socket still full sets it again.
      wait = false;
      struct pollfd waitFor = {fd, POLLOUT, 0};
      int ready;
      {
        NfcServePeerWait onPeer;
        ready = poll(&waitFor, 1, static_cast<int>(slice));
      }
      if (ready < 0) {
        if (errno == EINTR) {
          continue;
        }
        int error = errno;
        NfcError("%s: numFdsReady: %d, errno: %d.\n", "NfcNetTcpWrite", ready, error);
        RecordErrno(handle, error);
        return -1;
      }
      if (ready == 0) {
        timedOut++;
        if (timedOut > allowed) {
          NfcError("%s: timed out waiting for socket to be ready (%d)\n", "NfcNetTcpWrite",
                   static_cast<int>(timedOut));
          RecordText(handle, "Timed out waiting for the socket to be writable");
          return -1;
        }
        NfcDebug("%s: timed out waiting for socket to be ready (%d)\n", "NfcNetTcpWrite",
                 static_cast<int>(timedOut));
        wait = true;
        continue;
      }
    }
    // A plain socket takes all pieces in one system call; TLS makes a record of each.
    ssize_t n = handle->tls
                    ? SSL_Write(handle->socket, left[first].iov_base, left[first].iov_len, false)
                    : writev(fd, left + first, used - first);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // Nothing in left has moved, so the next attempt offers the very same bytes.
        wait = true;
        continue;
      }
      RecordErrno(handle, errno);
      NfcError("%s: bWritten: %d\n", "NfcNetTcpWrite", static_cast<int>(n));
      return -1;
    }
    if (n == 0) {
      wait = true;
      continue;
    }
    done += static_cast<size_t>(n);
    // Spreads the accepted bytes over the pieces in order. With pieces of 10 and 20 bytes and 15
    // written, the first is finished and the second starts 5 bytes further on with 15 left.
    for (size_t moved = static_cast<size_t>(n); moved > 0;) {
      size_t step = moved < left[first].iov_len ? moved : left[first].iov_len;
      left[first].iov_base = static_cast<uint8_t *>(left[first].iov_base) + step;
      left[first].iov_len -= step;
      moved -= step;
      if (left[first].iov_len == 0) {
        first++;
      }
    }
  }
  return static_cast<ssize_t>(length);
}

NfcErrorCode NfcNetTcpClose(void *opaque) {
  NfcNetTcpHandle *handle = static_cast<NfcNetTcpHandle *>(opaque);
  if (handle == nullptr) {
    return NFC_SUCCESS;
  }
  CloseListener(handle);
  if (handle->socket != nullptr) {
    SSL_Close(handle->socket);
  }
  memset(handle, 0, sizeof *handle);
  free(handle);
  return NFC_SUCCESS;
}

const char *NfcNetTcpErrorText(void *opaque) {
  NfcNetTcpHandle *handle = static_cast<NfcNetTcpHandle *>(opaque);
  // The text belongs to the handle, so the pointer is good only until the handle is closed, and
  // its words change with the next recorded failure.
  return handle == nullptr ? "Socket not open" : handle->errorText;
}

int NfcNetTcpGetSockFd(void *opaque) {
  NfcNetTcpHandle *handle = static_cast<NfcNetTcpHandle *>(opaque);
  // A handle that is still only listening has no socket object, so it gives -1 too, not the
  // listener's descriptor.
  if (handle == nullptr || handle->socket == nullptr) {
    NfcError("%s: handle null \n", __func__);
    return -1;
  }
  return SSL_GetFd(handle->socket);
}

void NfcNetTcpSetWriteTimeout(void *opaque, uint32_t budgetMs) {
  // Takes effect from the next write, which turns it into a number of slices; 0 goes back to the
  // default count. The handle must exist.
  static_cast<NfcNetTcpHandle *>(opaque)->writeBudgetMs = budgetMs;
}
