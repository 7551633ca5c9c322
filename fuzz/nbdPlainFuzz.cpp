/*
 * What a plain NBD server answers the client: the open reply, read replies with their data,
 * write replies, and the two disk lists (each on a connection of its own).
 *
 * Input: up to three parts separated by "\n--\n": the server's bytes on a disk connection (the
 * client opens, reads the number of sectors the first byte gives, writes two sectors and reads
 * again), the answer to a disk-list request, the answer to an extended disk-list request.
 *
 * Invariants: a transfer fails exactly when it leaves the connection failed, and a read after
 * writes finds no write reply still owed; a disk list never exceeds its buffer and an extended
 * list ends with a NUL byte past its length.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fuzzTarget.h"
#include "nbdClient.h"
#include "nbdClientInt.h"
#include "ssl.h"

namespace {

constexpr size_t kMaxServerBytes = 64 * 1024;
constexpr uint32_t kListBuffer = 256;
constexpr size_t kReplySize = 24;
constexpr size_t kOpenReplySize = 80;

int listener = -1;
int listenerPort = 0;

void SetUp() {
  SSL_Init(nullptr, nullptr, nullptr);
  NBD_SetReadTimeout(1);
  NBD_SetWriteTimeout(1);
  if (listener >= 0) {
    return;
  }
  listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(listener >= 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  FUZZ_CHECK(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0);
  FUZZ_CHECK(listen(listener, 4) == 0);
  FUZZ_CHECK(getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) == 0);
  listenerPort = ntohs(address.sin_port);
}

/* Serves one connection of the listener: sends the bytes, then reads until the client hangs
 * up. */
void Serve(const std::string &bytes) {
  int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    return;
  }
  (void)!send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  shutdown(fd, SHUT_WR);
  char sink[4096];
  while (read(fd, sink, sizeof sink) > 0) {
  }
  close(fd);
}

bool Disk(const std::string &bytes) {
  int pair[2];
  FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
  size_t length = bytes.size() < kMaxServerBytes ? bytes.size() : kMaxServerBytes;
  FUZZ_CHECK(write(pair[1], bytes.data(), length) == static_cast<ssize_t>(length));
  shutdown(pair[1], SHUT_WR);
  // What the client sends is drained, so that no write of it waits for room.
  std::thread drain([fd = pair[1]] {
    char sink[4096];
    while (read(fd, sink, sizeof sink) > 0) {
    }
  });
  NBD_Context context{};
  context.socket = SSL_New(pair[0], true);
  FUZZ_CHECK(context.socket != nullptr);
  DivuVovError error = 0;
  NbdOpenInfo info{};
  bool opened = NBDOpen(&context, "disk.plax", 0, &info, &error) == NBD_ERR_SUCCESS;
  bool valid = opened;
  if (opened) {
    FUZZ_CHECK(info.capacity == info.sizeBytes / 512);
    uint32_t sectors = length > kOpenReplySize ? static_cast<uint8_t>(bytes[kOpenReplySize]) : 0;
    sectors = sectors % 48 + 1;  // up to past two transfers of the client
    std::vector<uint8_t> buffer(sectors * 512, 0xA5);
    NBDError result = NBDRead(&context, 0, {buffer.data(), buffer.size()}, &error);
    FUZZ_CHECK((result == NBD_ERR_SUCCESS) == !context.failed);
    std::vector<uint8_t> two(1024, 0x5A);
    result = NBDWrite(&context, 1, {two.data(), two.size()}, &error);
    if (result == NBD_ERR_SUCCESS) {
      result = NBDRead(&context, 2, {buffer.data(), 512}, &error);
      FUZZ_CHECK((result == NBD_ERR_SUCCESS) == !context.failed);
      FUZZ_CHECK(result != NBD_ERR_SUCCESS || context.outstandingWrites == 0);
    }
  }
  NBDDisconnect(&context);
  drain.join();
  close(pair[1]);
  return valid;
}

bool DiskList(const std::string &bytes) {
  std::thread server(Serve, bytes);
  std::vector<char> buffer(kListBuffer + 64, '\x7F');
  NBDError result = NBD_ClientGetDiskList("127.0.0.1", listenerPort, buffer.data(), kListBuffer);
  server.join();
  for (size_t i = kListBuffer; i < buffer.size(); i++) {
    FUZZ_CHECK(buffer[i] == '\x7F');
  }
  return result == NBD_ERR_SUCCESS;
}

bool ExtendedDiskList(const std::string &bytes) {
  std::thread server(Serve, bytes);
  char *list = nullptr;
  uint32_t length = 0;
  NBDError result = NBD_ClientGetExtendedDiskList("127.0.0.1", listenerPort, &list, &length);
  server.join();
  if (result == NBD_ERR_SUCCESS) {
    FUZZ_CHECK(list != nullptr);
    FUZZ_CHECK(length + kReplySize <= bytes.size());
    FUZZ_CHECK(memcmp(list, bytes.data() + kReplySize, length) == 0);
    FUZZ_CHECK(list[length] == '\0');
  } else {
    FUZZ_CHECK(list == nullptr);
  }
  free(list);
  return result == NBD_ERR_SUCCESS;
}

bool Run(const uint8_t *data, size_t size) {
  std::vector<std::string> parts = fuzz::SplitInput(data, size, "\n--\n", 3);
  parts.resize(3);
  bool valid = Disk(parts[0]);
  valid = DiskList(parts[1]) || valid;
  valid = ExtendedDiskList(parts[2]) || valid;
  return valid;
}

void PutU32(std::string &bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; i++) {
    bytes[at + i] = static_cast<char>(value >> (8 * i));
  }
}

void PutU64(std::string &bytes, size_t at, uint64_t value) {
  for (int i = 0; i < 8; i++) {
    bytes[at + i] = static_cast<char>(value >> (8 * i));
  }
}

/* A reply header: status and the length of the data after it. */
std::string Reply(uint32_t status, uint32_t length) {
  std::string reply(kReplySize, '\0');
  PutU32(reply, 8, status);
  PutU32(reply, 16, length);
  return reply;
}

std::vector<std::string> Seeds() {
  const std::string cut = "\n--\n";
  std::string open(kOpenReplySize, '\0');
  PutU64(open, 24, 1 << 20);
  PutU32(open, 64, 2);
  PutU32(open, 68, 16);
  PutU32(open, 72, 63);
  // The read of the first byte's sectors (3) comes back as one transfer; the two-sector write
  // is answered, then the one-sector read.
  std::string disk = open + Reply(0, 3 * 512) + std::string(3 * 512, 'd') + Reply(0, 0) +
                     Reply(0, 512) + std::string(512, 'e');
  disk[kOpenReplySize] = 2;
  std::string names = "[store] a.plax\n[store] b.plax\n";
  return {
      disk + cut + Reply(0, static_cast<uint32_t>(names.size())) + names + cut +
          Reply(0, static_cast<uint32_t>(names.size())) + names,
      open + Reply(5, 0) + cut + Reply(0, 0) + cut + Reply(0, 0),
  };
}

}  // namespace

OSTREL_FUZZ_TARGET("nbdPlain", SetUp, Run, Seeds)
