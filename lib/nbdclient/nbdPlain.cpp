/*
 * The plain NBD protocol: fixed little-endian requests and replies over one stream socket, reached
 * directly over TCP or handed over by the authorization service. Writes are pipelined; the first
 * failed reply makes the context fail for good, because nothing resynchronises the stream.
 */
#include <netdb.h>
#include <netinet/in.h>
#include <sys/poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cnx.h"
#include "log.h"
#include "nbdClient.h"
#include "nbdClientInt.h"
#include "nfcSession.h"
#include "ssl.h"

namespace {

// These numbers go over the wire in the first header field, so they must not be renumbered.
enum NbdRequestType : uint32_t {
  NBD_REQ_OPEN = 0,
  NBD_REQ_READ = 2,
  NBD_REQ_WRITE = 3,
  NBD_REQ_DISK_LIST = 7,
  NBD_REQ_EXTENDED_DISK_LIST = 8,
};

// Sizes on the wire, kept as constants and not taken from structs, whose padding could differ. A
// transfer request is the 24-byte header, an 8-byte offset and a 4-byte count, which makes 36.
constexpr size_t kHeaderSize = 24;
constexpr size_t kIoRequestSize = 36;
constexpr size_t kOpenRequestSize = 280;
constexpr size_t kReplySize = 24;
constexpr size_t kOpenReplySize = 80;
// The open request has 280 - 24 = 256 bytes for the path; one is kept for the terminating zero, so
// 255 characters fit.
constexpr size_t kMaxPathLength = kOpenRequestSize - kHeaderSize - 1;
// Largest payload of a single read or write request; NBDRead and NBDWrite split longer buffers.
constexpr uint32_t kMaxTransfer = 10240;
// Bounds how many writes may await their replies: at 10240 bytes each, 20 of them cover at most
// 204800 bytes.
constexpr int32_t kMaxOutstandingWrites = 20;
/* No disk list of ours comes near this; a larger length is a broken or hostile server. */
constexpr uint32_t kMaxExtendedListLength = 64u << 20;

// In seconds and shared by all connections of the process; atomic because the setters may run
// while another thread transfers. The values are read again before each wait, so a change also
// affects transfers under way.
std::atomic<uint32_t> gReadTimeout{600};
std::atomic<uint32_t> gWriteTimeout{600};

// Writes byte by byte, so neither the host's byte order nor the alignment of the target matters.
// 280, which is 0x118, becomes 18 01 00 00.
void PutU32(uint8_t *at, uint32_t value) {
  for (int i = 0; i < 4; i++) {
    at[i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

void PutU64(uint8_t *at, uint64_t value) {
  for (int i = 0; i < 8; i++) {
    at[i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

// Starts at the highest byte and shifts down to the lowest, the reverse of PutU32.
uint32_t GetU32(const uint8_t *at) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; i--) {
    value = (value << 8) | at[i];
  }
  return value;
}

// The low word comes first. It is unsigned, so widening it cannot spill sign bits into the high
// word.
uint64_t GetU64(const uint8_t *at) {
  return GetU32(at) | (static_cast<uint64_t>(GetU32(at + 4)) << 32);
}

// Clears the whole request first, so fields not set here or by the caller go out as zeros, not as
// stale memory. The caller must therefore fill in its own fields afterwards. The length counts the
// request itself; for a write it leaves out the data that follows.
void PutHeader(uint8_t *request, uint32_t type, uint32_t length) {
  memset(request, 0, length);
  PutU32(request, type);
  PutU32(request + 12, length);
}

struct Reply {
  uint32_t status;
  uint32_t length;
};

// Status sits at byte 8 and the length of the data that follows at byte 16; the other header bytes
// are not looked at.
Reply DecodeReply(const uint8_t bytes[kReplySize]) {
  return {GetU32(bytes + 8), GetU32(bytes + 16)};
}

/* Waits until fd is ready in the given direction: waits slices of sliceMs, none at all (a look
 * without waiting) when waits is 0. NBD_ERR_SOCKET_IO with a log line on failure. */
NBDError WaitReady(const char *name, int fd, short events, uint32_t waits, int sliceMs) {
  struct pollfd poller = {fd, events, 0};
  uint32_t used = 0;
  int ready;
  for (;;) {
    ready = poll(&poller, 1, waits == 0 ? 0 : sliceMs);
    // An interrupted poll starts its slice again without being counted, so signals can stretch the
    // total wait.
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (waits > 0) {
      used++;
    }
    // Leaves the loop on readiness, on an error or when the slices are used up. With waits at 0
    // the first look already ends it.
    if (ready != 0 || used >= waits) {
      break;
    }
  }
  if (used > 1) {
    Log("%s: select'd %ld times\n", name, static_cast<long>(used));
  }
  if (ready < 0) {
    Log("%s: error 0x%x waiting for socket to be ready\n", name, errno);
    return NBD_ERR_SOCKET_IO;
  }
  if (ready == 0) {
    Log("%s: timed out waiting for socket to be ready\n", name);
    return NBD_ERR_SOCKET_IO;
  }
  // A hang-up counts as ready, so that the read or write that follows can fetch what is left or
  // report the end itself. An error event fails here just when it comes without readiness or
  // hang-up.
  if ((poller.revents & (events | POLLHUP)) == 0 && (poller.revents & (POLLERR | POLLNVAL)) != 0) {
    Log("%s: Exception from select on socket: 0x%x\n", name, errno);
    return NBD_ERR_SOCKET_IO;
  }
  return NBD_ERR_SUCCESS;
}

/* The stream is no longer trustworthy: every later transfer fails at once. */
NBDError Fail(NBD_Context *context, NBDError result) {
  context->failed = true;
  return result;
}

// A missing socket becomes an ordinary I/O error, so callers can use a context that was never
// connected or is already disconnected.
NBDError SendRequest(NBD_Context *context, const uint8_t *request, size_t length) {
  return context->socket == nullptr ? NBD_ERR_SOCKET_IO
                                    : NbdSocketWrite(context->socket, request, length);
}

// Leaves reply untouched on failure. Any data the reply announces is still in the stream, and the
// caller must read it before the next reply.
NBDError ReadReply(NBD_Context *context, Reply *reply) {
  uint8_t bytes[kReplySize];
  NBDError result = context->socket == nullptr ? NBD_ERR_SOCKET_IO
                                               : NbdSocketRead(context->socket, bytes, kReplySize);
  if (result == NBD_ERR_SUCCESS) {
    *reply = DecodeReply(bytes);
  }
  return result;
}

/* The two disk-list requests on a connection of their own. */
NBDError GetDiskList(const char *name, const char *host, int port, uint32_t type,
                     std::vector<char> *data, uint32_t limit) {
  // A temporary context, so the list never mixes with the requests of an open disk. NBDConnect
  // cleans up after its own failures, hence the early return below without a disconnect.
  NBD_Context context{};
  NBDError result = NBDConnect(&context, host, port, nullptr, nullptr, nullptr);
  if (result != NBD_ERR_SUCCESS) {
    Log("%s: Couldn't connect to %s:%d\n", name, host, port);
    return result;
  }
  uint8_t request[kHeaderSize];
  PutHeader(request, type, kHeaderSize);
  Reply reply{};
  // Each branch of this chain sets the result and falls through to the disconnect at the end, so
  // the socket is released on failures too.
  result = SendRequest(&context, request, kHeaderSize);
  if (result != NBD_ERR_SUCCESS) {
    Log("%s: Couldn't send request, error %d\n", name, errno);
  } else if ((result = ReadReply(&context, &reply)) != NBD_ERR_SUCCESS) {
    Log("%s: Couldn't read reply\n", name);
  } else if (reply.status != 0) {
    Log("%s: Got error %d from disk list request\n", name, static_cast<int>(reply.status));
    result = NBD_ERR_DEVICE_SERVER;
  } else if (reply.length > limit) {
    // Refused before anything is allocated, as the length comes from the server. Unread data does
    // not matter because the connection is dropped.
    Log("%s: Get disk list reply too long (%d > %d)\n", name, static_cast<int>(reply.length),
        static_cast<int>(limit));
    result = NBD_ERR_HANDSHAKE;
  } else {
    // The extra byte keeps data() a valid target even for an empty list; the resize below removes
    // it, so the size equals the reply's length.
    data->assign(reply.length + 1, '\0');
    result = reply.length == 0 ? NBD_ERR_SUCCESS
                               : NbdSocketRead(context.socket, data->data(), reply.length);
    if (result != NBD_ERR_SUCCESS) {
      Log("%s: Couldn't read reply data\n", name);
    }
    data->resize(reply.length);
  }
  NBDDisconnect(&context);
  return result;
}

}  // namespace

// Waiting happens in slices of 10 seconds and the division rounds down: 25 gives two slices, 20
// seconds, and a value below 10 means a single look without waiting.
void NBD_SetReadTimeout(uint32_t seconds) {
  gReadTimeout = seconds;
}

// Slices here are 2 seconds long, so 5 gives two slices, 4 seconds, and 0 or 1 means a look
// without waiting.
void NBD_SetWriteTimeout(uint32_t seconds) {
  gWriteTimeout = seconds;
}

// Sends the whole buffer or fails; after a failure part of it may have gone out, so the stream
// cannot be used for another request. The timeout covers each wait, not the whole transfer, so a
// slow peer that keeps taking bytes is not cut off.
NBDError NbdSocketWrite(SSLSocket *socket, const void *buffer, size_t length) {
  static constexpr char kName[] = "NbdSocketWrite";
  const auto *bytes = static_cast<const uint8_t *>(buffer);
  size_t done = 0;
  while (done < length) {
    NBDError ready = WaitReady(kName, SSL_GetFd(socket), POLLOUT, gWriteTimeout / 2, 2000);
    if (ready != NBD_ERR_SUCCESS) {
      return ready;
    }
    ssize_t written = SSL_WriteQuiet(socket, bytes + done, length - done);
    if (written < 0) {
      // Nothing was sent, so the loop goes back to waiting with the same position.
      if (errno == EINTR || errno == EAGAIN) {
        continue;
      }
      Log("%s failed with error 0x%x\n", kName, errno);
      return NBD_ERR_SOCKET_IO;
    }
    done += static_cast<size_t>(written);
  }
  return NBD_ERR_SUCCESS;
}

// Fills the whole buffer or fails, with the same per-wait timeout as NbdSocketWrite. Callers must
// ask for exactly the bytes the protocol promises, or the call blocks until the timeout.
NBDError NbdSocketRead(SSLSocket *socket, void *buffer, size_t length) {
  static constexpr char kName[] = "NbdSocketRead";
  auto *bytes = static_cast<uint8_t *>(buffer);
  size_t done = 0;
  while (done < length) {
    // Bytes the SSL layer has already taken off the socket are invisible to poll; waiting for them
    // could time out although the data is here.
    if (SSL_Pending(socket) > 0) {
      Log("%s: no need for select - going straight to read\n", kName);
    } else {
      NBDError ready = WaitReady(kName, SSL_GetFd(socket), POLLIN, gReadTimeout / 10, 10000);
      if (ready != NBD_ERR_SUCCESS) {
        return ready;
      }
    }
    ssize_t got = SSL_Read(socket, bytes + done, length - done);
    // The loop runs only while bytes are missing, so an end of stream at this point means a
    // truncated message.
    if (got == 0) {
      Log("%s got EOF!\n", kName);
      return NBD_ERR_SOCKET_IO;
    }
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) {
        continue;
      }
      Log("%s failed with error 0x%x\n", kName, errno);
      return NBD_ERR_SOCKET_IO;
    }
    done += static_cast<size_t>(got);
  }
  return NBD_ERR_SUCCESS;
}

// Connects straight over TCP without logging in, which is why user, secret and errorText are
// unused. On success the context owns the socket; on failure nothing is left open and
// context->socket is null or unchanged.
NBDError NBDConnect(NBD_Context *context, const char *host, int port, const char * /* user */,
                    const char * /* secret */, char ** /* errorText */) {
  static constexpr char kName[] = "NBDConnect";
  struct addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo *found = nullptr;
  if (host == nullptr || getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) {
    Log("%s: gethostname failed for %s\n", kName, host != nullptr ? host : "");
    return NBD_ERR_HOSTNAME_LOOKUP;
  }
  /* An IPv4 address first, as peers of this protocol expect; else the first one there is. */
  const struct addrinfo *chosen = found;
  for (const struct addrinfo *entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET) {
      chosen = entry;
      break;
    }
  }
  // Copied out, as the list that holds the address is freed before the connect.
  struct sockaddr_storage address = {};
  memcpy(&address, chosen->ai_addr, chosen->ai_addrlen);
  socklen_t addressLength = chosen->ai_addrlen;
  int family = chosen->ai_family;
  freeaddrinfo(found);
  // The lookup was made without a service name, so the port is filled in here, in network byte
  // order and at the place the address family has for it.
  if (family == AF_INET) {
    reinterpret_cast<sockaddr_in *>(&address)->sin_port = htons(static_cast<uint16_t>(port));
  } else {
    reinterpret_cast<sockaddr_in6 *>(&address)->sin6_port = htons(static_cast<uint16_t>(port));
  }
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    Log("%s: socket failed\n", kName);
    return NBD_ERR_SOCKET_CREATION;
  }
  while (connect(fd, reinterpret_cast<sockaddr *>(&address), addressLength) != 0) {
    if (errno != EINTR) {
      Log("Connect failed with error %d\n", errno);
      close(fd);
      return NBD_ERR_NETWORK_CONNECT;
    }
  }
  context->socket = SSL_New(fd, true);
  // Without an SSL socket there is no owner for the descriptor, so it is closed by hand.
  if (context->socket == nullptr) {
    close(fd);
    return NBD_ERR_SOCKET_CREATION;
  }
  return NBD_ERR_SUCCESS;
}

// Reaches the disk server through the authorization service, then takes over the socket of that
// connection for the plain protocol. From there on the context works as after NBDConnect.
NBDError NbdAuthdConnect(NBD_Context *context, const char *host, int port, const char *user,
                         const char *secret, char **errorText) {
  /* The service's certificate is judged like on the NFC roads: by the thumbprint kept for the
   * host (from the ticket), else by its chain and the host name. */
  SSLVerifyParam verify;
  NbdFillVerifyRecord(host, &verify);
  CnxConnectParams *params = Cnx_AllocConnectParams();
  /* A ticket logs in as both user name and password. */
  Cnx_SetRemoteHost(params, host, port, &verify, user != nullptr ? user : secret, secret);
  Cnx_SetNamedService(params, "fsserver");
  SSL_Init(nullptr, nullptr, nullptr);
  CnxConnection *connection = Cnx_NewConnection();
  bool connected = Cnx_Connect(params, connection);
  Cnx_FreeConnectParams(params);
  // Stored before the result is checked, so a failed attempt stays owned by the context and
  // NBDDisconnect frees it; the error text below is also read from it.
  context->connection = connection;
  if (!connected) {
    if (errorText != nullptr) {
      const char *text = Cnx_GetErrorText(connection);
      *errorText = strdup(text != nullptr ? text : "");
    }
    return NBD_ERR_NETWORK_CONNECT;
  }
  // The connection object stays in the context beside the socket; NBDDisconnect closes the socket
  // first and then frees the connection.
  context->socket = SSL_New(Cnx_TakeSocket(connection, false), false);
  if (context->socket == nullptr) {
    if (errorText != nullptr) {
      *errorText = strdup("Failed to create SSL socket");
    }
    return NBD_ERR_SOCKET_CREATION;
  }
  return NBD_ERR_SUCCESS;
}

// Sends the path in a request of fixed size and takes size and geometry from a reply of fixed
// size. Failures after the length check come back as NBD_ERR_HANDSHAKE, and info is filled in just
// on success. The path must not be null.
NBDError NBDOpen(NBD_Context *context, const char *path, uint32_t /* openFlags */,
                 NbdOpenInfo *info, DivuVovError * /* error */) {
  size_t pathLength = strlen(path);
  if (pathLength > kMaxPathLength) {
    Log("Disk path of %zu characters is too long to open (at most %zu)\n", pathLength,
        kMaxPathLength);
    return NBD_ERR_INVALID_INPUT;
  }
  uint8_t request[kOpenRequestSize];
  // Has to precede the copy of the path: it zeroes the request, and those zeros end the path.
  PutHeader(request, NBD_REQ_OPEN, kOpenRequestSize);
  memcpy(request + kHeaderSize, path, pathLength);
  if (SendRequest(context, request, kOpenRequestSize) != NBD_ERR_SUCCESS) {
    Log("Couldn't send open request, error %d\n", errno);
    return NBD_ERR_HANDSHAKE;
  }
  Log("Reading open reply of size %zu\n", kOpenReplySize);
  uint8_t reply[kOpenReplySize];
  // The full 80 bytes are read before the status is looked at, so a refusal is expected to have
  // the same size as a success.
  if (NbdSocketRead(context->socket, reply, kOpenReplySize) != NBD_ERR_SUCCESS) {
    Log("Couldn't read open reply\n");
    return NBD_ERR_HANDSHAKE;
  }
  Log("Checking open reply\n");
  uint32_t status = GetU32(reply + 8);
  if (status != 0) {
    Log("Open failed with return status %d\n", static_cast<int>(status));
    return NBD_ERR_HANDSHAKE;
  }
  // The server sends the size in bytes; the sector count is derived by a shift of 9, a division by
  // 512 that drops a partial last sector.
  info->sizeBytes = GetU64(reply + 24);
  info->sectorSize = NBD_SECTOR_SIZE;
  info->capacity = info->sizeBytes >> 9;
  info->cylinders = GetU32(reply + 64);
  info->heads = GetU32(reply + 68);
  info->sectors = GetU32(reply + 72);
  Log("Size of file is %Lu(%Lu) <%d, %d, %d>\n", static_cast<unsigned long long>(info->sizeBytes),
      static_cast<unsigned long long>(info->capacity), static_cast<int>(info->cylinders),
      static_cast<int>(info->heads), static_cast<int>(info->sectors));
  return NBD_ERR_SUCCESS;
}

// Asks for one chunk at a time and reads its data before asking for the next. A failure from the
// drain onwards marks the context as failed, because the position in the stream is then unknown;
// chunks already received stay in the buffer.
NBDError NBDRead(NBD_Context *context, uint64_t startSector, NbdBuffer buffer,
                 DivuVovError * /* error */) {
  static constexpr char kName[] = "NBDRead";
  // The same code is returned whichever transfer broke the context, a read included.
  if (context->failed) {
    return NBD_ERR_WRITE_FAILED;
  }
  // Replies to earlier writes are ahead of the read's own reply in the stream; without this, one
  // of them would be taken for it. It also makes sure that the server has answered those writes
  // before the read is sent.
  NBDError result = NbdDrainWriteReplies(context);
  if (result != NBD_ERR_SUCCESS) {
    return result;
  }
  uint64_t offset = startSector * NBD_SECTOR_SIZE;
  size_t done = 0;
  while (done < buffer.length) {
    // 25000 bytes are read as 10240, 10240 and 4520.
    uint32_t chunk = static_cast<uint32_t>(std::min<size_t>(buffer.length - done, kMaxTransfer));
    uint8_t request[kIoRequestSize];
    PutHeader(request, NBD_REQ_READ, kIoRequestSize);
    PutU64(request + 24, offset);
    PutU32(request + 32, chunk);
    if ((result = SendRequest(context, request, kIoRequestSize)) != NBD_ERR_SUCCESS) {
      Log("%s: Send failed with error %d\n", kName, errno);
      return Fail(context, result);
    }
    Reply reply{};
    if ((result = ReadReply(context, &reply)) != NBD_ERR_SUCCESS) {
      Log("%s: Read of reply failed with error %d\n", kName, errno);
      return Fail(context, result);
    }
    if (reply.status != 0) {
      Log("%s: Got error %d from read\n", kName, static_cast<int>(reply.status));
      return Fail(context, NBD_ERR_DEVICE_SERVER);
    }
    /* Exactly what was asked: a shorter answer would make us ask forever, a longer one would
     * run past the buffer. */
    if (reply.length != chunk) {
      Log("%s: Reply carries %u bytes for a read of %u\n", kName, reply.length, chunk);
      return Fail(context, NBD_ERR_DEVICE_SERVER);
    }
    if ((result = NbdSocketRead(context->socket, buffer.data + done, chunk)) != NBD_ERR_SUCCESS) {
      Log("%s: Read of data failed with error %d\n", kName, errno);
      return Fail(context, result);
    }
    done += chunk;
    offset += chunk;
  }
  return NBD_ERR_SUCCESS;
}

// Returns once the chunks are sent, possibly before the server has confirmed them. An error the
// server reports for a write may therefore surface in a later write, in a read or in the drain at
// disconnect, not in the call that wrote the data.
NBDError NBDWrite(NBD_Context *context, uint64_t startSector, NbdBuffer buffer,
                  DivuVovError * /* error */) {
  static constexpr char kName[] = "NBDWrite";
  if (context->failed) {
    return NBD_ERR_WRITE_FAILED;
  }
  uint64_t offset = startSector * NBD_SECTOR_SIZE;
  size_t done = 0;
  // One buffer for request and data, reused for each chunk, so both leave in a single send call.
  // PutHeader clears just the first 36 bytes, and the data area is overwritten for each chunk.
  std::vector<uint8_t> message(kIoRequestSize + kMaxTransfer);
  while (done < buffer.length) {
    uint32_t chunk = static_cast<uint32_t>(std::min<size_t>(buffer.length - done, kMaxTransfer));
    PutHeader(message.data(), NBD_REQ_WRITE, kIoRequestSize);
    PutU64(message.data() + 24, offset);
    PutU32(message.data() + 32, chunk);
    memcpy(message.data() + kIoRequestSize, buffer.data + done, chunk);
    NBDError result = SendRequest(context, message.data(), kIoRequestSize + chunk);
    if (result != NBD_ERR_SUCCESS) {
      Log("%s: Send failed with error %d\n", kName, errno);
      return Fail(context, result);
    }
    // Counted as soon as it is sent, because the drain reads exactly one reply per counted write.
    // The count carries over between calls: starting from zero, 30 chunks drain after the
    // twentieth and leave 10 outstanding on return.
    context->outstandingWrites++;
    if (context->outstandingWrites >= kMaxOutstandingWrites &&
        (result = NbdDrainWriteReplies(context)) != NBD_ERR_SUCCESS) {
      return result;
    }
    done += chunk;
    offset += chunk;
  }
  return NBD_ERR_SUCCESS;
}

// Reads one reply per outstanding write and returns at once when there is none. On an error it
// stops with the count still positive and marks the context as failed, so later reads and writes
// do not try to go on draining.
NBDError NbdDrainWriteReplies(NBD_Context *context) {
  static constexpr char kName[] = "NbdDrainWriteReplies";
  while (context->outstandingWrites > 0) {
    Reply reply{};
    NBDError result = ReadReply(context, &reply);
    if (result != NBD_ERR_SUCCESS) {
      Log("%s(): Read of reply failed with error %d\n", kName, errno);
      return Fail(context, result);
    }
    if (reply.status != 0) {
      Log("%s(): Got error %d from read\n", kName, static_cast<int>(reply.status));
      return Fail(context, NBD_ERR_DEVICE_SERVER);
    }
    /* A write reply carries no data; anything else would leave the stream out of step. */
    if (reply.length != 0) {
      Log("%s(): Write reply carries %u bytes\n", kName, reply.length);
      return Fail(context, NBD_ERR_DEVICE_SERVER);
    }
    context->outstandingWrites--;
  }
  return NBD_ERR_SUCCESS;
}

// Drops cached data so that a later open cannot see blocks of this disk. Nothing is sent to the
// server, and outstanding writes are settled in NBDDisconnect.
NBDError NBDClose(NBD_Context *context, DivuVovError * /* error */) {
  if (context->cache != nullptr) {
    context->cache->clear();
    context->cachedCount = 0;
  }
  return NBD_ERR_SUCCESS;
}

// Collects the outstanding write replies before closing, but skips that on a failed context, whose
// stream is out of step and might keep the drain waiting until the timeout. A second call finds
// null pointers and does nothing.
void NBDDisconnect(NBD_Context *context) {
  if (context->socket != nullptr && !context->failed) {
    (void)NbdDrainWriteReplies(context);
  }
  // A failed context can still have a positive count; left as it is, it would make a drain on a
  // new connection wait for replies that never come.
  context->outstandingWrites = 0;
  if (context->socket != nullptr) {
    SSL_Close(context->socket);
  }
  if (context->connection != nullptr) {
    Cnx_FreeConnection(context->connection);
  }
  if (context->session != nullptr) {
    Nfc_FreeSession(context->session);
  }
  context->socket = nullptr;
  context->connection = nullptr;
  context->session = nullptr;
}

// The plain protocol has no request for the disk database, so the three functions from here on log
// the call and fail without touching their output arguments.
NBDError NBDDDBGet(NBD_Context * /* context */, const char * /* key */, char ** /* value */) {
  Log("Calling unimplemented function : %s \n", "NBDDDBGet");
  return NBD_ERR_DIVUVOV;
}

NBDError NBDDDBSet(NBD_Context * /* context */, const char * /* key */, const char * /* value */) {
  Log("Calling unimplemented function : %s \n", "NBDDDBSet");
  return NBD_ERR_DIVUVOV;
}

NBDError NBDDDBEnum(NBD_Context * /* context */, char *** /* keys */) {
  Log("Calling unimplemented function : %s \n", "NBDDDBEnum");
  return NBD_ERR_DIVUVOV;
}

// The buffer size serves as the limit for the reply, so the copy fits. The bytes are copied as
// received, with no terminator added, and an empty list leaves the buffer unchanged.
NBDError NBD_ClientGetDiskList(const char *host, int port, char *buffer, uint32_t bufferSize) {
  if (buffer == nullptr) {
    return NBD_ERR_INVALID_INPUT;
  }
  std::vector<char> data;
  NBDError result =
      GetDiskList("NBD_ClientGetDiskList", host, port, NBD_REQ_DISK_LIST, &data, bufferSize);
  if (result == NBD_ERR_SUCCESS && !data.empty()) {
    memcpy(buffer, data.data(), data.size());
  }
  return result;
}

// On success the caller owns the buffer and releases it with free; on failure it is null, except
// that a null buffer argument is refused at once. An empty list still yields an allocation,
// holding the single zero byte.
NBDError NBD_ClientGetExtendedDiskList(const char *host, int port, char **buffer,
                                       uint32_t *length) {
  if (buffer == nullptr) {
    return NBD_ERR_INVALID_INPUT;
  }
  *buffer = nullptr;
  std::vector<char> data;
  NBDError result = GetDiskList("NBD_ClientGetExtendedDiskList", host, port,
                                NBD_REQ_EXTENDED_DISK_LIST, &data, kMaxExtendedListLength);
  if (result != NBD_ERR_SUCCESS) {
    return result;
  }
  /* One byte more, zero, so that a text list ends. */
  *buffer = static_cast<char *>(calloc(data.size() + 1, 1));
  if (*buffer == nullptr) {
    return NBD_ERR_INSUFFICIENT_RESOURCES;
  }
  if (!data.empty()) {
    memcpy(*buffer, data.data(), data.size());
  }
  // Does not count the added zero byte; callers who treat the list as text may pass null.
  if (length != nullptr) {
    *length = static_cast<uint32_t>(data.size());
  }
  return NBD_ERR_SUCCESS;
}
