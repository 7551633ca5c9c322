/*
 * Block access to a disk over this system's own NFC file server across a loopback TCP connection
 * (NfcFssrvr_IO), against DivuVov_Read of the same kind of disk opened locally with the same
 * flags:
 *   RemoteRead     sequential reads over a plain session (1 MiB and 4 KiB requests)
 *   RemoteReadTls  the same 1 MiB reads over a TLS session
 *   RemoteWrite    sequential 4 KiB writes over a plain session, to a disk of their own
 *   RemoteRead/ShortSession  many short uses of a disk over one plain session: each opens the
 *                  disk (the server judges and resolves its files anew), reads 4 KiB, closes it
 *   DivuVovRead    the local reference
 *   RemotePut/New  a 256 MiB flat disk of this host put (Nfc_PutFile, monolithic) over a plain
 *                  session to a free name of the served folder; the disk it made is removed, and
 *                  the file system's dirty data written, between iterations, outside the timing
 *   RemotePut/Over the same put over the disk an earlier put left at the name (same size): the
 *                  server's own work of a put over (the new disk made aside, then swapped in and
 *                  the old one removed) is timed whole; dirty data written before each, untimed
 * Each server runs its loop on a thread of this process; every request crosses the socket twice
 * (request, then reply and data). The 64 MiB extents stay in the page cache, so the numbers show
 * the protocol's own cost. The server keeps its journal of puts in a folder of the run's own, on
 * the file system of /tmp. Compare with bench/compare:
 *   bench/compare bench_remoteRead RemoteRead DivuVovRead
 *   bench/compare bench_remoteRead RemoteReadTls DivuVovRead
 *   bench/compare bench_remoteRead RemoteWrite RemoteRead
 * and two builds with bench/alternate NEW BASE -- --benchmark_filter=^RemotePut
 */
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "benchDisk.h"
#include "divuVov.h"
#include "divuVovWrapper.h"
#include "nfcFile.h"
#include "nfcFssrvr.h"
#include "preference.h"
#include "readLoop.h"
#include "ssl.h"

extern char **environ;

namespace {

constexpr uint64_t kDiskSize = 64u << 20;
constexpr uint64_t kSector = 512;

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

/* Runs the openssl command with these arguments, its output dropped; false when it fails. */
bool RunOpenssl(std::vector<std::string> words) {
  words.insert(words.begin(), "openssl");
  std::vector<char *> argv;
  for (std::string &word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int spawned = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  return spawned == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

/* The libraries once. TLS servers present a throw-away self-signed certificate, made by the
 * openssl command, and clients take it unverified: the handshake is not what is measured. */
void InitLibraries() {
  static std::once_flag once;
  std::call_once(once, [] {
    signal(SIGPIPE, SIG_IGN);
    // The server's journal of puts goes to a folder of the run's own (same file system as the
    // served folders), not the host's; set before any request resolves a name.
    static char journal[] = "/tmp/ostrel-bench-nfcput-XXXXXX";
    if (mkdtemp(journal) == nullptr || !Preference_Init(nullptr) ||
        !Preference_Define((std::string("nfc.server.putJournalFolder=") + journal).c_str(), true)) {
      Fail("no journal folder");
    }
    atexit([] { std::filesystem::remove_all(journal); });
    // The NFC library reaches the disk library's wrappers only when the program links them;
    // the disk library counts its starts, so this one and the NFC library's both stand.
    if (!DivuVovWrap_Init()) {
      Fail("DivuVovWrap_Init failed");
    }
    if (!Nfc_Init(0, -1, -1, -1, -1, -1, -1, 0, nullptr, true)) {
      Fail("Nfc_Init failed");
    }
    SSL_Init(nullptr, nullptr, nullptr);
    SSL_SetVerifyCertificates(-1);
    static char directory[] = "/tmp/ostrel-bench-cert-XXXXXX";
    if (mkdtemp(directory) == nullptr) {
      abort();
    }
    std::string key = std::string(directory) + "/server.key";
    std::string certificate = std::string(directory) + "/server.crt";
    if (!RunOpenssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out",
                     certificate, "-days", "1", "-subj", "/CN=localhost"})) {
      Fail("openssl could not make a certificate");
    }
    // Read at the first TLS accept, then gone.
    SSL_SetCertKeyFiles(certificate.c_str(), key.c_str());
    atexit([] {
      std::string dir = directory;
      unlink((dir + "/server.key").c_str());
      unlink((dir + "/server.crt").c_str());
      rmdir(directory);
    });
  });
}

/* The client end of a session whose server loop runs on a thread of this process, over
 * loopback TCP, every path allowed. */
NfcSession *ServedSession(bool tls) {
  InitLibraries();
  int clientFd;
  int serverFd;
  LoopbackPair(&clientFd, &serverFd);
  NfcSession *server = nullptr;
  NfcSession *client = nullptr;
  // Both ends of a TLS handshake at once.
  std::thread accept([&] {
    if (NfcNet_MakeSessionFromFd(&server, tls, true, serverFd, nullptr, nullptr, nullptr,
                                 nullptr) != NFC_SUCCESS) {
      Fail("server session");
    }
  });
  SSLVerifyParam verify = {};
  snprintf(verify.hostName, sizeof verify.hostName, "%s", "localhost");
  NfcErrorCode made =
      NfcNet_MakeSessionFromFd(&client, tls, false, clientFd, nullptr, nullptr, nullptr, &verify);
  accept.join();
  if (made != NFC_SUCCESS) {
    Fail("client session");
  }
  Nfc_SetPermissionCallback(server, AllowAll, nullptr);
  // Its end of the connection closes when its loop ends: a client never waits on a server gone.
  std::thread([server] {
    NfcServerLoop(server, nullptr, nullptr);
    NfcNetClose(server);
  }).detach();
  return client;
}

/* A 64 MiB flat disk served over its own session; readable locally too when opened read-only. */
class RemoteDisk {
 public:
  /* reopened: the disk's names stay for opens by each iteration, the first open closed. */
  RemoteDisk(bool tls, bool writable, bool reopened = false) {
    InitLibraries();
    uint32_t flags = writable ? 0 : OPEN_PARENT | OPEN_RDONLY;
    char directory[] = "/tmp/ostrel-bench-remote-XXXXXX";
    if (mkdtemp(directory) == nullptr) {
      abort();
    }
    std::string dir = directory;
    std::string extent = dir + "/disk-flat.plax";
    WriteRandomFile(extent, kDiskSize);
    std::string descriptor = dir + "/disk.plax";
    std::ofstream(descriptor) << FlatDescriptorText(kDiskSize / kSector);
    client_ = ServedSession(tls);
    NfcFssrvrOpenAccess access = {flags, 0};
    NfcFssrvrOpenReply reply;
    uint64_t subCode;
    NfcErrorCode opened = NfcFssrvrClientOpen(client_, descriptor.c_str(),
                                              NFC_FSSRVR_OPEN_KIND_DISK, &access, &reply, &subCode);
    if (opened != NFC_SUCCESS || reply.size != kDiskSize) {
      Fail(Nfc_ErrCodeName(opened));
    }
    if (reopened) {
      descriptor_ = descriptor;
      if (NfcFssrvr_Close(client_, &subCode) != NFC_SUCCESS) {
        Fail("close failed");
      }
      static std::vector<std::string> *kept = new std::vector<std::string>;
      kept->insert(kept->end(), {extent, descriptor, dir});
      atexit([] {
        for (const std::string &name : *kept) {
          remove(name.c_str());
        }
      });
      return;
    }
    if (!writable &&
        DivuVov_IsFailure(DivuVov_Open(descriptor.c_str(), flags, nullptr, &diskHandle_))) {
      Fail("local open failed");
    }
    if (writable) {
      // The first write gives the disk a new content ID in its descriptor: the names stay until
      // the program ends.
      static std::vector<std::string> *leftOver = new std::vector<std::string>;
      leftOver->insert(leftOver->end(), {extent, descriptor, dir});
      atexit([] {
        for (const std::string &name : *leftOver) {
          remove(name.c_str());
        }
      });
      return;
    }
    /* Never closed: the names go now, the open descriptors keep the data. */
    unlink(extent.c_str());
    unlink(descriptor.c_str());
    rmdir(directory);
  }
  NfcSession *client() const { return client_; }
  DiskHandle *diskHandle() const { return diskHandle_; }
  const ReadOffsets &offsets() const { return offsets_; }
  const std::string &descriptor() const { return descriptor_; }

 private:
  std::string descriptor_;
  NfcSession *client_ = nullptr;
  DiskHandle *diskHandle_ = nullptr;
  ReadOffsets offsets_{kDiskSize};
};

RemoteDisk &PlainDisk() {
  static RemoteDisk *disk = new RemoteDisk(false, false);
  return *disk;
}
RemoteDisk &TlsDisk() {
  static RemoteDisk *disk = new RemoteDisk(true, false);
  return *disk;
}
RemoteDisk &ReopenedDisk() {
  static RemoteDisk *disk = new RemoteDisk(false, false, true);
  return *disk;
}
RemoteDisk &WritableDisk() {
  static RemoteDisk *disk = new RemoteDisk(false, true);
  return *disk;
}

void RemoteReads(benchmark::State &state, RemoteDisk &disk) {
  const size_t size = static_cast<size_t>(state.range(0));
  ReadLoop(state, disk.offsets(), false, size, "remote read failed",
           [&](uint64_t offset, uint8_t *buffer) {
             uint64_t subCode;
             return NfcFssrvr_IO(disk.client(), false, offset, static_cast<uint32_t>(size), buffer,
                                 &subCode) == NFC_SUCCESS;
           });
}

void BM_RemoteRead(benchmark::State &state) {
  RemoteReads(state, PlainDisk());
}

void BM_RemoteReadTls(benchmark::State &state) {
  RemoteReads(state, TlsDisk());
}

/* The same walk as the reads, writing one buffer of random bytes each time. */
void BM_RemoteWrite(benchmark::State &state) {
  const size_t size = static_cast<size_t>(state.range(0));
  RemoteDisk &disk = WritableDisk();
  std::vector<uint8_t> data(size);
  for (size_t i = 0; i < size; i++) {
    data[i] = static_cast<uint8_t>(i * 131 + 7);
  }
  size_t i = 0;
  for (auto _ : state) {
    uint64_t subCode;
    if (NfcFssrvr_IO(disk.client(), true, disk.offsets().At(false, i++, size),
                     static_cast<uint32_t>(size), data.data(), &subCode) != NFC_SUCCESS) {
      state.SkipWithError("remote write failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

/* Each iteration a use of the disk as a short-lived client makes it: open, one read, close. */
void BM_ShortSession(benchmark::State &state) {
  const size_t size = static_cast<size_t>(state.range(0));
  RemoteDisk &disk = ReopenedDisk();
  std::vector<uint8_t> buffer(size);
  NfcFssrvrOpenAccess access = {OPEN_PARENT | OPEN_RDONLY, 0};
  size_t i = 0;
  for (auto _ : state) {
    NfcFssrvrOpenReply reply;
    uint64_t subCode;
    if (NfcFssrvrClientOpen(disk.client(), disk.descriptor().c_str(), NFC_FSSRVR_OPEN_KIND_DISK,
                            &access, &reply, &subCode) != NFC_SUCCESS ||
        NfcFssrvr_IO(disk.client(), false, disk.offsets().At(false, i++, size),
                     static_cast<uint32_t>(size), buffer.data(), &subCode) != NFC_SUCCESS ||
        NfcFssrvr_Close(disk.client(), &subCode) != NFC_SUCCESS) {
      state.SkipWithError("short session failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_DivuVovRead(benchmark::State &state) {
  const size_t size = static_cast<size_t>(state.range(0));
  RemoteDisk &disk = PlainDisk();
  ReadLoop(state, disk.offsets(), false, size, "disk read failed",
           [&](uint64_t offset, uint8_t *buffer) {
             return !DivuVov_IsFailure(DivuVov_Read(disk.diskHandle(), offset / kSector,
                                                    size / kSector, buffer, nullptr, nullptr));
           });
}

constexpr uint64_t kPutSize = 256u << 20;

/* A 256 MiB flat disk of random bytes on this host, a served folder to put it in, and a plain
 * session to the server; all removed when the program ends. */
class PutSource {
 public:
  PutSource() : client_(ServedSession(false)) {
    char directory[] = "/tmp/ostrel-bench-put-XXXXXX";
    if (mkdtemp(directory) == nullptr) {
      abort();
    }
    top_ = directory;
    std::filesystem::create_directory(top_ + "/source");
    std::filesystem::create_directory(top_ + "/served");
    WriteRandomFile(top_ + "/source/disk-flat.plax", kPutSize);
    std::ofstream(top_ + "/source/disk.plax") << FlatDescriptorText(kPutSize / kSector);
    static std::string *kept = new std::string(top_);
    atexit([] { std::filesystem::remove_all(*kept); });
  }
  NfcSession *client() const { return client_; }
  std::string source() const { return top_ + "/source/disk.plax"; }
  std::string served(const char *name) const { return top_ + "/served/" + name; }
  /* Empties the served folder and writes the file system's dirty data, so that no iteration
   * pays for the writeback of the one before. */
  void ClearServed() const {
    std::string folder = top_ + "/served";
    for (const auto &entry : std::filesystem::directory_iterator(folder)) {
      std::filesystem::remove_all(entry.path());
    }
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || syncfs(fd) != 0) {
      abort();
    }
    close(fd);
  }

 private:
  NfcSession *client_;
  std::string top_;
};

PutSource &Puts() {
  static PutSource *source = new PutSource;
  return *source;
}

/* Puts the source disk at dest: NULL when it succeeded, else the error the client was told. */
const char *PutDisk(const PutSource &source, const std::string &dest, uint32_t flags) {
  NfcErrorCode code =
      Nfc_PutFile(source.client(), source.source().c_str(), dest.c_str(), NFC_FILE_DISK,
                  NFC_DISK_CREATE_MONOLITHIC | flags, nullptr, nullptr);
  return code == NFC_SUCCESS ? nullptr : Nfc_GetLastErrorString(source.client());
}

/* Each iteration a put to a name that is free: the disk made before is removed untimed. */
void BM_RemotePutNew(benchmark::State &state) {
  PutSource &source = Puts();
  std::string dest = source.served("new.plax");
  for (auto _ : state) {
    state.PauseTiming();
    source.ClearServed();
    state.ResumeTiming();
    if (const char *error = PutDisk(source, dest, 0)) {
      state.SkipWithError(error);
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPutSize));
}

/* Each iteration a put over the disk of the same size the put before left at the name. */
void BM_RemotePutOver(benchmark::State &state) {
  PutSource &source = Puts();
  std::string dest = source.served("over.plax");
  source.ClearServed();
  if (const char *error = PutDisk(source, dest, 0)) {
    state.SkipWithError(error);
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    int fd = open(dest.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || syncfs(fd) != 0) {
      abort();
    }
    close(fd);
    state.ResumeTiming();
    if (const char *error = PutDisk(source, dest, NFC_FLAG_OVERWRITE)) {
      state.SkipWithError(error);
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPutSize));
}

BENCHMARK(BM_RemoteRead)->Name("RemoteRead/Sequential")->Arg(1 << 20)->Arg(4096);
BENCHMARK(BM_ShortSession)->Name("RemoteRead/ShortSession")->Arg(4096);
BENCHMARK(BM_RemoteReadTls)->Name("RemoteReadTls/Sequential")->Arg(1 << 20);
BENCHMARK(BM_RemoteWrite)->Name("RemoteWrite/Sequential")->Arg(4096);
BENCHMARK(BM_DivuVovRead)->Name("DivuVovRead/Sequential")->Arg(1 << 20);
BENCHMARK(BM_RemotePutNew)->Name("RemotePut/New")->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RemotePutOver)->Name("RemotePut/Over")->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
