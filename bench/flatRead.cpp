/*
 * The mounted disk's "flat" file against a minimal passthrough FUSE file system
 * (bench_fusePassthrough: the same libfuse, mount options, kernel cache setting and
 * single-threaded loop) serving a raw file that holds the same bytes, and against the raw file
 * itself.
 *
 * A fully allocated 256 MiB sparse disk is made, a stream-optimized (compressed) disk and a raw
 * file with the same bytes; all files are read once into the host's page cache. The disks are
 * mounted through their own daemon, as the mount flow starts it, and the raw file through the
 * passthrough:
 *   Flat/Sequential1MiB, Passthrough/..., Raw/...: 1 MiB reads through the disk as dd bs=1M
 *     does them (through the page cache, with the kernel's read-ahead); the cached pages of the
 *     FUSE files are dropped at each pass's start, so every pass goes to the server;
 *   Stream/Sequential1MiB: the same reads of the stream-optimized disk (against
 *     Passthrough/Sequential1MiB);
 *   Flat/Direct1MiB, Passthrough/...: 1 MiB reads with O_DIRECT (one request each);
 *   Flat/Random4KiB, Passthrough/...: 4 KiB O_DIRECT reads at the same random aligned offsets;
 *   Flat/Write1MiBFsync, Passthrough/..., Raw/...: 16 MiB written in 1 MiB blocks, then fsync
 *     (dd bs=1M conv=fsync), the bytes that are there already; FlatDisk/Write1MiBFsync: the same
 *     through a monolithic flat disk (one raw extent file), the daemon's side without the sparse
 *     format;
 *   Flat/WriteNew1MiBFsync, Raw/...: the same into a new, empty sparse disk (every grain is
 *     allocated by the write) against a new raw file of the disk's size that holds no blocks yet;
 *     each iteration writes the next 16 MiB, so every byte lands where nothing was written before;
 *   Flat/MountLatency, Passthrough/MountLatency: from starting the mount (for the disk: writing
 *     its info file, as the mount flow does) to the first sector of "flat" read, one mount per
 *     repetition; counter daemon_ms: the part from starting the daemon;
 *   Flat/DaemonRss2TiB: the daemon's resident set (counter rss_kib) after mounting a sparse disk
 *     of 2 TiB less one grain (the largest there is) and reading its first and last MiB.
 * Needs root and /dev/fuse. bench/flatMount runs all of it with interleaved repetitions.
 */
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../lib/rireVuvur/fuseDaemon.h"
#include "../lib/rireVuvur/rireVuvurInt.h"
#include "../tests/support/flatImage.h"
#include "../tests/support/sparseDiskTestSupport.h"
#include "qorDivuVov.h"

namespace {

constexpr uint64_t kDiskSize = 256ull << 20;
/* 2 TiB less one grain: a sparse disk's capacity stays below 2^32 sectors. */
constexpr uint64_t kHugeDiskSize = (2ull << 40) - (64u << 10);
constexpr size_t kStep = 1u << 20;
constexpr size_t kSmallRead = 4096;
constexpr size_t kRandomOffsets = 4096;
constexpr size_t kWriteBytes = 16u << 20;
/* The new disk and file of the WriteNew cases: room for every iteration of every repetition. */
constexpr uint64_t kNewDiskSize = 2ull << 30;
constexpr int kNewIterations = 4;

/* The processes whose parent is this one. */
std::vector<pid_t> Children() {
  std::vector<pid_t> children;
  for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    std::ifstream statFile(entry.path() / "stat");
    std::string text;
    std::getline(statFile, text);
    size_t close = text.rfind(')');
    if (close == std::string::npos) {
      continue;
    }
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == getpid() && state != "Z") {
      children.push_back(static_cast<pid_t>(std::stoi(name)));
    }
  }
  return children;
}

/* The child in children that was not in before (the daemon a start left behind), or -1. */
pid_t NewChild(const std::vector<pid_t> &before) {
  for (pid_t child : Children()) {
    if (std::find(before.begin(), before.end(), child) == before.end()) {
      return child;
    }
  }
  return -1;
}

long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      return std::stol(line.substr(6));
    }
  }
  return -1;
}

/* Writes bytes to a new file at path and reads them back once, into the page cache. */
bool ReadAll(const std::string &path);
bool WriteRaw(const std::string &path, const std::string &bytes) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) {
    return false;
  }
  bool done = pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
  close(fd);
  return done && ReadAll(path);
}

/* Reads a file once, into the page cache, after its writes reached the disk: no write-back
 * runs while the cases are measured. */
bool ReadAll(const std::string &path) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) {
    return false;
  }
  std::vector<char> chunk(kStep);
  ssize_t got = fsync(fd) == 0 ? 1 : -1;
  while (got > 0) {
    got = read(fd, chunk.data(), chunk.size());
  }
  close(fd);
  return got == 0;
}

/* A fully allocated sparse disk of size bytes at path of the layout, and (unless rawPath is
 * empty) a raw file with its bytes; contents receives them. */
bool MakeDisk(const std::string &path, uint64_t size, const std::string &rawPath,
              SparseTestLayout kind = SparseTestLayout::kMonolithic,
              std::string *contents = nullptr) {
  SparseTestDisk layout;
  layout.layout = kind;
  layout.capacity = size / 512;
  std::string bytes;
  return CreateFilledSparseTestDisk(path, layout, 1, &bytes).empty() && ReadAll(path) &&
         (rawPath.empty() || WriteRaw(rawPath, bytes)) &&
         (contents == nullptr || (*contents = std::move(bytes), true));
}

class Bench {
 public:
  Bench() {
    if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0) {
      error_ = "needs root and /dev/fuse";
      return;
    }
    char self[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
      error_ = "cannot find the program";
      return;
    }
    passthrough_ =
        std::filesystem::path(std::string(self, static_cast<size_t>(length))).parent_path() /
        "bench_fusePassthrough";
    char pattern[] = "/tmp/ostrel-bench-flat-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      error_ = "mkdtemp failed";
      return;
    }
    dir_ = pattern;
    std::filesystem::create_directories(dir_ + "/run");
    RireVuvurSetRunDirectory((dir_ + "/run").c_str());
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    if (QorDivuVov_Init(1, 0, nullptr, nullptr, nullptr, "/usr/lib/ostrel") != 0) {
      error_ = "the disk kit did not start";
      return;
    }
    descriptor_ = dir_ + "/disk.plax";
    data_ = dir_ + "/disk.raw";
    latencyDescriptor_ = dir_ + "/latency.plax";
    latencyData_ = dir_ + "/latency.raw";
    // The bytes are dropped before any daemon starts: a daemon forked from this process would
    // count them in its resident set.
    std::string contents;
    std::string streamContents;
    if (!MakeDisk(descriptor_, kDiskSize, data_, SparseTestLayout::kMonolithic, &contents) ||
        !MakeDisk(latencyDescriptor_, kStep, latencyData_) ||
        !MakeDisk(dir_ + "/stream.plax", kDiskSize, "", SparseTestLayout::kStreamOptimized,
                  &streamContents) ||
        streamContents != contents) {
      error_ = "cannot write the disks";
      return;
    }
    std::string().swap(contents);
    std::string().swap(streamContents);
    if (MakeFlatDisk(dir_ + "/flatDisk.plax", kDiskSize / 512).empty() ||
        !ReadAll(FlatDiskExtentPath(dir_ + "/flatDisk.plax"))) {
      error_ = "cannot write the flat disk";
      return;
    }
    std::vector<pid_t> before = Children();
    flatMount_ = MountDaemon(descriptor_, "flat");
    flatDaemon_ = NewChild(before);
    before = Children();
    streamMount_ = MountDaemon(dir_ + "/stream.plax", "stream");
    streamDaemon_ = NewChild(before);
    before = Children();
    flatDiskMount_ = MountDaemon(dir_ + "/flatDisk.plax", "flatDisk");
    flatDiskDaemon_ = NewChild(before);
    passthroughMount_ = MountPassthrough(data_, "passthrough", &passthroughServer_);
    if (flatMount_.empty() || streamMount_.empty() || flatDiskMount_.empty() ||
        passthroughMount_.empty()) {
      error_ = "a mount failed";
      return;
    }
    // Direct: every read goes through the kernel to the server and back, never from the FUSE
    // file's own cache, and without read-ahead. Buffered: as a reader such as dd sees it.
    for (Side side : {kFlat, kPassthrough, kStream, kRaw, kFlatDisk}) {
      std::string path = side == kRaw ? data_ : MountOf(side) + "/flat";
      fds_[side][0] = open(path.c_str(), O_RDWR);
      fds_[side][1] = open(path.c_str(), O_RDONLY | O_DIRECT);
      if (fds_[side][0] < 0 || fds_[side][1] < 0) {
        error_ = "cannot open " + path;
      }
    }
  }

  ~Bench() {
    for (auto &pair : fds_) {
      for (int fd : pair) {
        if (fd >= 0) {
          close(fd);
        }
      }
    }
    Unmount(flatMount_, flatDaemon_);
    Unmount(streamMount_, streamDaemon_);
    Unmount(flatDiskMount_, flatDiskDaemon_);
    for (NewTarget &target : new_) {
      if (target.fd >= 0) {
        close(target.fd);
      }
    }
    Unmount(newMount_, newDaemon_);
    Unmount(passthroughMount_, passthroughServer_);
    if (!dir_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(dir_, ignored);
    }
  }

  /* Mounts the disk at descriptor through its daemon on a new directory, as the mount flow does
   * it (info file, daemon start); "" on failure. The handle that the start returns is released
   * unless held is given to receive it. The detached daemon is adopted by this process. */
  std::string MountDaemon(const std::string &descriptor, const std::string &name,
                          FuseDiskHandle **held = nullptr) {
    std::string directory = dir_ + "/" + name;
    std::filesystem::create_directories(directory);
    FuseDiskHandle *handle = RireVuvurAllocHandle();
    handle->diskName = RireVuvurGetDiskName(nullptr, descriptor.c_str());
    handle->backingPath = strdup(handle->diskName);
    handle->ID = RireVuvurComputeDiskID(handle->diskName);
    handle->mountPath = realpath(directory.c_str(), nullptr);
    std::string mountPath = handle->mountPath;
    handle->flatPath = strdup((mountPath + "/flat").c_str());
    handle->infoPath = RireVuvurGetInfoPath(handle->ID);
    handle->refCount = 2;  // this handle and the mount's own reference, as the flow counts
    if (RireVuvurCreateInfoFile(handle->infoPath) != 0 || RireVuvurWriteInfoFile(handle) != 0) {
      RireVuvurFreeHandle(handle);
      return "";
    }
    daemonStart_ = std::chrono::steady_clock::now();
    if (RireVuvurStartDaemon(nullptr, nullptr, handle) != 0) {
      return "";
    }
    if (held != nullptr) {
      *held = handle;
    } else {
      RireVuvur_ReleaseHandle(handle);
    }
    return mountPath;
  }

  /* Mounts file through the passthrough on a new directory; "" on failure. */
  std::string MountPassthrough(const std::string &file, const std::string &name, pid_t *server) {
    std::string directory = dir_ + "/" + name;
    std::filesystem::create_directories(directory);
    int ready[2];
    if (pipe(ready) != 0) {
      return "";
    }
    fflush(nullptr);
    *server = fork();
    if (*server == 0) {
      close(ready[0]);
      std::string readyFd = std::to_string(ready[1]);
      execl(passthrough_.c_str(), "bench_fusePassthrough", file.c_str(), directory.c_str(),
            readyFd.c_str(), static_cast<char *>(nullptr));
      _exit(127);
    }
    close(ready[1]);
    char byte;
    bool started = read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    // The daemon's read-ahead, once INIT is answered (the stat waits for that): the same settings.
    struct stat status;
    char *real = started ? realpath(directory.c_str(), nullptr) : nullptr;
    if (real != nullptr && stat((directory + "/flat").c_str(), &status) == 0) {
      FuseDaemonWidenReadahead(FuseDaemonFuseMountDevice(real));
    }
    free(real);
    return started ? directory : "";
  }

  void Unmount(const std::string &mountPath, pid_t server) {
    if (!mountPath.empty() && umount2(mountPath.c_str(), 0) == 0 && server > 0) {
      waitpid(server, nullptr, 0);
    }
  }

  enum Side { kFlat, kPassthrough, kStream, kRaw, kFlatDisk };
  const std::string &MountOf(Side side) const {
    return side == kFlat       ? flatMount_
           : side == kStream   ? streamMount_
           : side == kFlatDisk ? flatDiskMount_
                               : passthroughMount_;
  }

  /* A new, empty sparse disk mounted through the daemon (or a new raw file of its size without
   * blocks) and the offset the next write goes to; made at the first use. */
  struct NewTarget {
    int fd = -1;
    uint64_t next = 0;
  };
  NewTarget *New(bool flat) {
    NewTarget &target = new_[flat ? 1 : 0];
    if (target.fd >= 0) {
      return &target;
    }
    std::string path;
    if (flat) {
      SparseTestDisk layout;
      layout.capacity = kNewDiskSize / 512;
      std::string descriptor = dir_ + "/new.plax";
      std::vector<pid_t> before = Children();
      newMount_ = CreateSparseTestDisk(descriptor, layout).empty() ? MountDaemon(descriptor, "new")
                                                                   : std::string();
      newDaemon_ = NewChild(before);
      path = newMount_.empty() ? "" : newMount_ + "/flat";
    } else {
      path = dir_ + "/new.raw";
      int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || ftruncate(fd, static_cast<off_t>(kNewDiskSize)) != 0) {
        path.clear();
      }
      if (fd >= 0) {
        close(fd);
      }
    }
    target.fd = path.empty() ? -1 : open(path.c_str(), O_RDWR);
    return target.fd >= 0 ? &target : nullptr;
  }

  const char *error() const { return error_.empty() ? nullptr : error_.c_str(); }
  /* When the last MountDaemon started the daemon, its info file written. */
  std::chrono::steady_clock::time_point daemonStart() const { return daemonStart_; }
  int fd(Side side, bool direct) const { return fds_[side][direct ? 1 : 0]; }
  /* A small disk of its own, mounted and unmounted again to time mounts. */
  const std::string &latencyDescriptor() const { return latencyDescriptor_; }
  const std::string &latencyData() const { return latencyData_; }
  const std::string &dir() const { return dir_; }

 private:
  std::string dir_;
  std::string passthrough_;
  std::string descriptor_;
  std::string data_;
  std::string latencyDescriptor_;
  std::string latencyData_;
  std::string flatMount_;
  std::string streamMount_;
  std::string flatDiskMount_;
  std::string passthroughMount_;
  std::string error_;
  std::chrono::steady_clock::time_point daemonStart_;
  pid_t flatDaemon_ = -1;
  pid_t streamDaemon_ = -1;
  pid_t flatDiskDaemon_ = -1;
  NewTarget new_[2];
  std::string newMount_;
  pid_t newDaemon_ = -1;
  pid_t passthroughServer_ = -1;
  int fds_[5][2] = {{-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}};
};

Bench &TheBench() {
  static Bench bench;
  return bench;
}

/* A page-aligned buffer, as direct reads want it; one for every case, its pages in place
 * already, so that both sides read into the same memory. */
struct AlignedBuffer {
  explicit AlignedBuffer(size_t size)
      : data(static_cast<uint8_t *>(std::aligned_alloc(4096, size))) {
    memset(data, 0, size);
  }
  ~AlignedBuffer() { std::free(data); }
  uint8_t *data;
};

AlignedBuffer &TheBuffer() {
  static AlignedBuffer buffer(kStep);
  return buffer;
}

bool ReadAt(benchmark::State &state, int fd, AlignedBuffer &buffer, size_t size, off_t offset) {
  if (pread(fd, buffer.data, size, offset) != static_cast<ssize_t>(size)) {
    state.SkipWithError("short read");
    return false;
  }
  benchmark::DoNotOptimize(buffer.data);
  benchmark::ClobberMemory();
  return true;
}

using Side = Bench::Side;

/* 1 MiB reads in order through the disk, wrapping at its end. Buffered reads start every pass
 * with the FUSE file's cached pages dropped (never the raw file's: it stands for the host's
 * cached file). */
void Sequential(benchmark::State &state, Side side, bool direct) {
  Bench &bench = TheBench();
  if (bench.error() != nullptr) {
    state.SkipWithError(bench.error());
    return;
  }
  AlignedBuffer &buffer = TheBuffer();
  int fd = bench.fd(side, direct);
  off_t offset = 0;
  for (auto _ : state) {
    if (offset == 0 && !direct && side != Side::kRaw) {
      posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    }
    if (!ReadAt(state, fd, buffer, kStep, offset)) {
      break;
    }
    offset = (offset + static_cast<off_t>(kStep)) % static_cast<off_t>(kDiskSize);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kStep);
}

void Random(benchmark::State &state, Side side) {
  Bench &bench = TheBench();
  if (bench.error() != nullptr) {
    state.SkipWithError(bench.error());
    return;
  }
  // The same offsets on both sides.
  std::mt19937_64 generator(42);
  std::vector<off_t> offsets(kRandomOffsets);
  for (off_t &offset : offsets) {
    offset = static_cast<off_t>(generator() % (kDiskSize / kSmallRead) * kSmallRead);
  }
  AlignedBuffer &buffer = TheBuffer();
  size_t next = 0;
  for (auto _ : state) {
    if (!ReadAt(state, bench.fd(side, true), buffer, kSmallRead, offsets[next])) {
      break;
    }
    next = (next + 1) % offsets.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSmallRead);
}

/* 16 MiB in 1 MiB writes, then fsync: the bytes the disk holds already, so every side keeps
 * the same contents. Successive iterations move through the disk. */
void WriteFsync(benchmark::State &state, Side side) {
  Bench &bench = TheBench();
  if (bench.error() != nullptr) {
    state.SkipWithError(bench.error());
    return;
  }
  int fd = bench.fd(side, false);
  std::vector<uint8_t> bytes(kWriteBytes);
  size_t start = 0;
  for (auto _ : state) {
    // The bytes there already, from the raw file (which holds the same), outside the timing.
    state.PauseTiming();
    bool read = pread(bench.fd(Side::kRaw, false), bytes.data(), kWriteBytes,
                      static_cast<off_t>(start)) == static_cast<ssize_t>(kWriteBytes);
    state.ResumeTiming();
    if (!read) {
      state.SkipWithError("cannot read the raw file");
      return;
    }
    for (size_t done = 0; done < kWriteBytes; done += kStep) {
      if (pwrite(fd, bytes.data() + done, kStep, static_cast<off_t>(start + done)) !=
          static_cast<ssize_t>(kStep)) {
        state.SkipWithError("short write");
        return;
      }
    }
    if (fsync(fd) != 0) {
      state.SkipWithError("fsync failed");
      return;
    }
    start = (start + kWriteBytes) % kDiskSize;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kWriteBytes));
}

/* 16 MiB in 1 MiB writes, then fsync, where nothing was written before. */
void WriteNewFsync(benchmark::State &state, bool flat) {
  Bench &bench = TheBench();
  if (bench.error() != nullptr) {
    state.SkipWithError(bench.error());
    return;
  }
  Bench::NewTarget *target = bench.New(flat);
  if (target == nullptr) {
    state.SkipWithError("cannot make the new disk");
    return;
  }
  std::vector<uint8_t> bytes(kWriteBytes);
  std::mt19937_64 generator(7);
  for (size_t k = 0; k + 8 <= bytes.size(); k += 8) {
    uint64_t value = generator();
    memcpy(&bytes[k], &value, 8);
  }
  for (auto _ : state) {
    if (target->next + kWriteBytes > kNewDiskSize) {
      state.SkipWithError("the new disk is full");
      return;
    }
    for (size_t done = 0; done < kWriteBytes; done += kStep) {
      if (pwrite(target->fd, bytes.data() + done, kStep, static_cast<off_t>(target->next + done)) !=
          static_cast<ssize_t>(kStep)) {
        state.SkipWithError("short write");
        return;
      }
    }
    if (fsync(target->fd) != 0) {
      state.SkipWithError("fsync failed");
      return;
    }
    target->next += kWriteBytes;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kWriteBytes));
}

/* One mount, timed from starting its server to the first sector of flat read. */
void MountLatency(benchmark::State &state, bool flat) {
  Bench &bench = TheBench();
  if (bench.error() != nullptr) {
    state.SkipWithError(bench.error());
    return;
  }
  static int mounts = 0;
  std::vector<uint8_t> sector(512);
  double daemonSeconds = 0;
  for (auto _ : state) {
    std::string name = "latency" + std::to_string(mounts++);
    pid_t server = -1;
    FuseDiskHandle *handle = nullptr;
    std::vector<pid_t> before = Children();
    auto start = std::chrono::steady_clock::now();
    std::string mountPath = flat ? bench.MountDaemon(bench.latencyDescriptor(), name, &handle)
                                 : bench.MountPassthrough(bench.latencyData(), name, &server);
    int fd = mountPath.empty() ? -1 : open((mountPath + "/flat").c_str(), O_RDONLY);
    bool readable = fd >= 0 && pread(fd, sector.data(), sector.size(), 0) == 512;
    auto end = std::chrono::steady_clock::now();
    if (fd >= 0) {
      close(fd);
    }
    // The front end gives its reference back when its run ends, after flat is readable.
    RireVuvur_ReleaseHandle(handle);
    if (flat) {
      server = NewChild(before);
    }
    bench.Unmount(mountPath, server);
    if (!readable) {
      state.SkipWithError("the mount did not become readable");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    if (flat) {
      daemonSeconds += std::chrono::duration<double>(end - bench.daemonStart()).count();
    }
  }
  if (flat) {
    // The part after the info file is written: fork, FUSE mount, disk open, status byte.
    state.counters["daemon_ms"] = daemonSeconds * 1000 / static_cast<double>(state.iterations());
  }
}

/* The daemon's memory after it served the two ends of a 2 TiB disk. */
void DaemonRss2TiB(benchmark::State &state) {
  Bench &bench = TheBench();
  if (bench.error() != nullptr) {
    state.SkipWithError(bench.error());
    return;
  }
  std::string descriptor = bench.dir() + "/huge.plax";
  SparseTestDisk layout;
  layout.capacity = kHugeDiskSize / 512;
  if (!CreateSparseTestDisk(descriptor, layout).empty()) {
    state.SkipWithError("cannot make the 2 TiB disk");
    return;
  }
  long residentKiB = -1;
  for (auto _ : state) {
    std::vector<pid_t> before = Children();
    std::string mountPath = bench.MountDaemon(descriptor, "huge");
    pid_t daemon = NewChild(before);
    int fd = mountPath.empty() ? -1 : open((mountPath + "/flat").c_str(), O_RDONLY);
    std::vector<uint8_t> buffer(kStep);
    bool read = fd >= 0 && pread(fd, buffer.data(), kStep, 0) == static_cast<ssize_t>(kStep) &&
                pread(fd, buffer.data(), kStep, static_cast<off_t>(kHugeDiskSize - kStep)) ==
                    static_cast<ssize_t>(kStep);
    residentKiB = read ? ResidentKiB(daemon) : -1;
    if (fd >= 0) {
      close(fd);
    }
    bench.Unmount(mountPath, daemon);
    if (residentKiB < 0) {
      state.SkipWithError("the 2 TiB disk was not served");
      break;
    }
  }
  state.counters["rss_kib"] = static_cast<double>(residentKiB);
  unlink(descriptor.c_str());
}

}  // namespace

BENCHMARK_CAPTURE(Sequential, Flat, Side::kFlat, false)->Name("Flat/Sequential1MiB")->UseRealTime();
BENCHMARK_CAPTURE(Sequential, Passthrough, Side::kPassthrough, false)
    ->Name("Passthrough/Sequential1MiB")
    ->UseRealTime();
BENCHMARK_CAPTURE(Sequential, Raw, Side::kRaw, false)->Name("Raw/Sequential1MiB")->UseRealTime();
BENCHMARK_CAPTURE(Sequential, Stream, Side::kStream, false)
    ->Name("Stream/Sequential1MiB")
    ->UseRealTime();
BENCHMARK_CAPTURE(Sequential, FlatDirect, Side::kFlat, true)
    ->Name("Flat/Direct1MiB")
    ->UseRealTime();
BENCHMARK_CAPTURE(Sequential, PassthroughDirect, Side::kPassthrough, true)
    ->Name("Passthrough/Direct1MiB")
    ->UseRealTime();
BENCHMARK_CAPTURE(Random, Flat, Side::kFlat)->Name("Flat/Random4KiB")->UseRealTime();
BENCHMARK_CAPTURE(Random, Passthrough, Side::kPassthrough)
    ->Name("Passthrough/Random4KiB")
    ->UseRealTime();
BENCHMARK_CAPTURE(WriteFsync, Flat, Side::kFlat)->Name("Flat/Write1MiBFsync")->UseRealTime();
BENCHMARK_CAPTURE(WriteFsync, Passthrough, Side::kPassthrough)
    ->Name("Passthrough/Write1MiBFsync")
    ->UseRealTime();
BENCHMARK_CAPTURE(WriteFsync, Raw, Side::kRaw)->Name("Raw/Write1MiBFsync")->UseRealTime();
BENCHMARK_CAPTURE(WriteFsync, FlatDisk, Side::kFlatDisk)
    ->Name("FlatDisk/Write1MiBFsync")
    ->UseRealTime();
BENCHMARK_CAPTURE(WriteNewFsync, Flat, true)
    ->Name("Flat/WriteNew1MiBFsync")
    ->Iterations(kNewIterations)
    ->UseRealTime();
BENCHMARK_CAPTURE(WriteNewFsync, Raw, false)
    ->Name("Raw/WriteNew1MiBFsync")
    ->Iterations(kNewIterations)
    ->UseRealTime();
BENCHMARK_CAPTURE(MountLatency, Flat, true)
    ->Name("Flat/MountLatency")
    ->UseManualTime()
    ->Iterations(1);
BENCHMARK_CAPTURE(MountLatency, Passthrough, false)
    ->Name("Passthrough/MountLatency")
    ->UseManualTime()
    ->Iterations(1);
BENCHMARK(DaemonRss2TiB)->Name("Flat/DaemonRss2TiB")->Iterations(1);
