/*
 * Sequential 1 MiB reads of a disk over block access (NfcFssrvr_IO to this system's own server
 * across a loopback TCP connection) against DivuVov_Read of the same disk, opened locally with
 * the same flags. The server runs its loop on a thread of this process; every read crosses the
 * socket twice (request, then reply and data).
 *
 * The 64 MiB extent stays in the page cache, so the numbers show the protocol's own cost.
 */
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "benchDisk.h"
#include "divuVov.h"
#include "divuVovWrapper.h"
#include "nfcFssrvr.h"
#include "readLoop.h"

namespace {

constexpr uint64_t kDiskSize = 64u << 20;
constexpr uint64_t kSector = 512;
constexpr uint32_t kOpenFlags = OPEN_PARENT | OPEN_RDONLY;

[[noreturn]] void Fail(const char *what) {
  fprintf(stderr, "remoteRead: %s\n", what);
  abort();
}

bool AllowAll(void *, const char *, uint32_t) {
  return true;
}

/* Two connected loopback TCP sockets. */
void LoopbackPair(int *clientFd, int *serverFd) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
      listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
    abort();
  }
  *clientFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (*clientFd < 0 ||
      connect(*clientFd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    abort();
  }
  *serverFd = accept(listener, nullptr, nullptr);
  if (*serverFd < 0) {
    abort();
  }
  close(listener);
}

class RemoteDisk {
 public:
  RemoteDisk() {
    signal(SIGPIPE, SIG_IGN);
    char directory[] = "/tmp/ostrel-bench-remote-XXXXXX";
    if (mkdtemp(directory) == nullptr) {
      abort();
    }
    std::string dir = directory;
    std::string extent = dir + "/disk-flat.plax";
    WriteRandomFile(extent, kDiskSize);
    std::string descriptor = dir + "/disk.plax";
    std::ofstream(descriptor) << FlatDescriptorText(kDiskSize / kSector);
    // The NFC library reaches the disk library's wrappers only when the program links them;
    // the disk library counts its starts, so this one and the NFC library's both stand.
    if (!DivuVovWrap_Init()) {
      Fail("DivuVovWrap_Init failed");
    }
    if (!Nfc_Init(0, -1, -1, -1, -1, -1, -1, 0, nullptr, true)) {
      Fail("Nfc_Init failed");
    }
    int clientFd;
    int serverFd;
    LoopbackPair(&clientFd, &serverFd);
    if (NfcNet_MakeSessionFromFd(&client_, false, false, clientFd, nullptr, nullptr, nullptr,
                                 nullptr) != NFC_SUCCESS ||
        NfcNet_MakeSessionFromFd(&server_, false, true, serverFd, nullptr, nullptr, nullptr,
                                 nullptr) != NFC_SUCCESS) {
      abort();
    }
    Nfc_SetPermissionCallback(server_, AllowAll, nullptr);
    std::thread([this] { NfcServerLoop(server_, nullptr, nullptr); }).detach();
    NfcFssrvrOpenAccess access = {kOpenFlags, 0};
    NfcFssrvrOpenReply reply;
    uint64_t subCode;
    NfcErrorCode opened = NfcFssrvrClientOpen(client_, descriptor.c_str(),
                                              NFC_FSSRVR_OPEN_KIND_DISK, &access, &reply, &subCode);
    if (opened != NFC_SUCCESS || reply.size != kDiskSize) {
      Fail(Nfc_ErrCodeName(opened));
    }
    if (DivuVov_IsFailure(DivuVov_Open(descriptor.c_str(), kOpenFlags, nullptr, &diskHandle_))) {
      Fail("local open failed");
    }
    /* Never closed: the names go now, the open descriptors keep the data. */
    unlink(extent.c_str());
    unlink(descriptor.c_str());
    rmdir(directory);
  }
  NfcSession *client() const { return client_; }
  DiskHandle *diskHandle() const { return diskHandle_; }
  const ReadOffsets &offsets() const { return offsets_; }

 private:
  NfcSession *client_ = nullptr;
  NfcSession *server_ = nullptr;
  DiskHandle *diskHandle_ = nullptr;
  ReadOffsets offsets_{kDiskSize};
};

RemoteDisk &Disk() {
  static RemoteDisk *disk = new RemoteDisk;
  return *disk;
}

void BM_RemoteRead(benchmark::State &state) {
  const size_t size = static_cast<size_t>(state.range(0));
  RemoteDisk &disk = Disk();
  ReadLoop(state, disk.offsets(), false, size, "remote read failed",
           [&](uint64_t offset, uint8_t *buffer) {
             uint64_t subCode;
             return NfcFssrvr_IO(disk.client(), false, offset, static_cast<uint32_t>(size), buffer,
                                 &subCode) == NFC_SUCCESS;
           });
}

void BM_DivuVovRead(benchmark::State &state) {
  const size_t size = static_cast<size_t>(state.range(0));
  RemoteDisk &disk = Disk();
  ReadLoop(state, disk.offsets(), false, size, "disk read failed",
           [&](uint64_t offset, uint8_t *buffer) {
             return !DivuVov_IsFailure(DivuVov_Read(disk.diskHandle(), offset / kSector,
                                                    size / kSector, buffer, nullptr, nullptr));
           });
}

BENCHMARK(BM_RemoteRead)->Name("RemoteRead/Sequential")->Arg(1 << 20);
BENCHMARK(BM_DivuVovRead)->Name("DivuVovRead/Sequential")->Arg(1 << 20);

}  // namespace
