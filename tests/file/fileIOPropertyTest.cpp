/*
 * Randomized transfers checked against a plain byte image of the file: every read must give the
 * image's bytes (zeros in holes), every write must land exactly where asked, and the file must
 * equal the image at the end. Seeds are fixed so that a failure repeats.
 */
#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../lib/config/preferenceInt.h"
#include "config.h"
#include "fileIO.h"
#include "fileTestSupport.h"
#include "memaligned.h"
#include "preference.h"

namespace {

constexpr uint8_t kSentinel = 0xEE;
constexpr size_t kSector = 512;

using Rng = std::mt19937_64;

size_t Uniform(Rng &rng, size_t low, size_t high) {
  return std::uniform_int_distribution<size_t>(low, high)(rng);
}

bool Chance(Rng &rng, unsigned percent) {
  return Uniform(rng, 0, 99) < percent;
}

/* The shapes of vector the transfers treat differently. */
enum class Shape {
  kSmall,   // average entry under 4096: gathered into a bounce buffer
  kMedium,  // average in [4096, 16384): positioned forms go straight to the kernel
  kLarge,   // average of 16384 or more: no gathering at the current position either
};

/*
 * Entry lengths of a random vector: 0 and odd lengths included. With sectorTotal the total is
 * padded (on the last entry) to a sector multiple; with sectorEntries every entry is one.
 */
std::vector<size_t> RandomLayout(Rng &rng, Shape shape, bool sectorTotal, bool sectorEntries) {
  size_t count;
  switch (shape) {
    case Shape::kSmall:
      /* Now and then more entries than one system call takes. */
      count = Chance(rng, 30)  ? Uniform(rng, 1, 8)
              : Chance(rng, 4) ? Uniform(rng, 1025, 1400)
                               : Uniform(rng, 1, 300);
      break;
    case Shape::kMedium:
      /* Now and then past the 1 MiB of a pool buffer. */
      count = Chance(rng, 30)   ? Uniform(rng, 1, 8)
              : Chance(rng, 10) ? Uniform(rng, 200, 300)
              : Chance(rng, 2)  ? Uniform(rng, 1025, 1100)
                                : Uniform(rng, 1, 120);
      break;
    case Shape::kLarge:
    default:
      count = Uniform(rng, 1, 24);
      break;
  }
  std::vector<size_t> lengths(count);
  for (size_t &length : lengths) {
    unsigned kind = static_cast<unsigned>(Uniform(rng, 0, 9));
    if (kind == 0) {
      length = 0;
    } else if (sectorEntries) {
      length = kSector * Uniform(rng, 1, shape == Shape::kSmall ? 6 : 48);
    } else if (kind <= 3) {
      length = Uniform(rng, 1, 33) | 1;  // small and odd
    } else if (shape == Shape::kSmall) {
      length = Uniform(rng, 1, 4000);
    } else {
      length = Uniform(rng, 1, shape == Shape::kMedium ? 12000 : 40000);
    }
  }
  size_t total = 0;
  for (size_t length : lengths) {
    total += length;
  }
  /* Bring the average into the shape's range by growing the last entry. */
  size_t wantAverage = shape == Shape::kSmall ? 0 : shape == Shape::kMedium ? 4096 : 16384;
  if (total < wantAverage * count) {
    lengths.back() += wantAverage * count - total;
    total = wantAverage * count;
  }
  if (shape == Shape::kSmall && total >= 4096 * count) {
    /* Shrink instead; only long entries can push the average this high. */
    for (size_t &length : lengths) {
      length = std::min<size_t>(length, 4000);
    }
  }
  if (sectorEntries) {
    for (size_t &length : lengths) {
      length = (length + kSector - 1) / kSector * kSector;
    }
  } else if (sectorTotal) {
    total = 0;
    for (size_t length : lengths) {
      total += length;
    }
    lengths.back() += (kSector - total % kSector) % kSector;
  }
  return lengths;
}

/* Caller buffers for one vector, each entry its own allocation so that overruns are caught. */
class Vector {
 public:
  Vector(const std::vector<size_t> &lengths, bool aligned, Rng &rng) : aligned_(aligned) {
    for (size_t length : lengths) {
      void *base = nullptr;
      if (length != 0 || Chance(rng, 50)) {
        base = aligned ? Aligned_Malloc(length) : malloc(length == 0 ? 1 : length);
      }
      buffers_.push_back(base);
      entries_.push_back({base, length});
      total_ += length;
    }
  }
  ~Vector() {
    for (void *buffer : buffers_) {
      aligned_ ? Aligned_Free(buffer) : free(buffer);
    }
  }
  Vector(const Vector &) = delete;
  Vector &operator=(const Vector &) = delete;

  const struct iovec *entries() const { return entries_.data(); }
  int count() const { return static_cast<int>(entries_.size()); }
  size_t total() const { return total_; }

  void Fill(const uint8_t *bytes) {
    for (const struct iovec &entry : entries_) {
      if (entry.iov_len != 0) {
        memcpy(entry.iov_base, bytes, entry.iov_len);
        bytes += entry.iov_len;
      }
    }
  }
  void FillSentinel() {
    for (const struct iovec &entry : entries_) {
      if (entry.iov_len != 0) {
        memset(entry.iov_base, kSentinel, entry.iov_len);
      }
    }
  }
  std::vector<uint8_t> Gather() const {
    std::vector<uint8_t> bytes;
    bytes.reserve(total_);
    for (const struct iovec &entry : entries_) {
      const uint8_t *base = static_cast<const uint8_t *>(entry.iov_base);
      if (entry.iov_len != 0) {
        bytes.insert(bytes.end(), base, base + entry.iov_len);
      }
    }
    return bytes;
  }

 private:
  bool aligned_;
  std::vector<void *> buffers_;
  std::vector<struct iovec> entries_;
  size_t total_ = 0;
};

std::vector<uint8_t> RandomBytes(Rng &rng, size_t size) {
  std::vector<uint8_t> bytes(size);
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t word = rng();
    memcpy(&bytes[i], &word, 8);
  }
  for (; i < size; i++) {
    bytes[i] = static_cast<uint8_t>(rng());
  }
  return bytes;
}

/* The file as it must be. */
class Image {
 public:
  void Write(uint64_t offset, const std::vector<uint8_t> &bytes) {
    if (bytes.empty()) {
      return;
    }
    if (offset + bytes.size() > bytes_.size()) {
      bytes_.resize(offset + bytes.size(), 0);
    }
    std::copy(bytes.begin(), bytes.end(), bytes_.begin() + static_cast<ptrdiff_t>(offset));
  }
  /* What a read of size bytes at offset gets: the bytes up to the end of the file. */
  std::vector<uint8_t> Read(uint64_t offset, size_t size) const {
    if (offset >= bytes_.size()) {
      return {};
    }
    size_t available = std::min<size_t>(size, bytes_.size() - offset);
    auto from = bytes_.begin() + static_cast<ptrdiff_t>(offset);
    return std::vector<uint8_t>(from, from + static_cast<ptrdiff_t>(available));
  }
  void Truncate(uint64_t size) { bytes_.resize(size, 0); }
  uint64_t size() const { return bytes_.size(); }
  const std::vector<uint8_t> &bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

std::vector<uint8_t> WholeFile(const std::string &path) {
  std::string content = ReadFile(path);
  return std::vector<uint8_t>(content.begin(), content.end());
}

/* Byte images compared with a short account of the first difference instead of a dump. */
::testing::AssertionResult SameBytes(const std::vector<uint8_t> &actual,
                                     const std::vector<uint8_t> &expected) {
  if (actual == expected) {
    return ::testing::AssertionSuccess();
  }
  size_t i = 0;
  while (i < actual.size() && i < expected.size() && actual[i] == expected[i]) {
    i++;
  }
  size_t last = i;
  while (last < actual.size() && last < expected.size() && actual[last] != expected[last]) {
    last++;
  }
  return ::testing::AssertionFailure()
         << "sizes " << actual.size() << " and " << expected.size() << ", bytes differ from " << i
         << " to " << last << " (first " << (i < actual.size() ? int{actual[i]} : -1) << " for "
         << (i < expected.size() ? int{expected[i]} : -1) << ")";
}

/* What a read that got `got` bytes of `wanted` must have left in the caller's buffers. */
std::vector<uint8_t> Expected(const std::vector<uint8_t> &got, size_t wanted) {
  std::vector<uint8_t> expected(got);
  expected.resize(wanted, kSentinel);
  return expected;
}

/* The same when an O_DIRECT read landed in the caller's own buffers: the device moves whole
 * blocks, so the bytes past the reported count are whatever the kernel left there. */
std::vector<uint8_t> ExpectedDirect(const std::vector<uint8_t> &got,
                                    const std::vector<uint8_t> &actual) {
  std::vector<uint8_t> expected(got);
  if (actual.size() > got.size()) {
    expected.insert(expected.end(), actual.begin() + static_cast<ptrdiff_t>(got.size()),
                    actual.end());
  }
  return expected;
}

/* O_DIRECT is refused by some file systems (tmpfs on older kernels); a second place may take it. */
class VarTmpDir {
 public:
  VarTmpDir() {
    char pattern[] = "/var/tmp/ostrel-file-test-XXXXXX";
    if (mkdtemp(pattern) != nullptr) {
      path_ = pattern;
    }
  }
  ~VarTmpDir() {
    if (!path_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(path_, ignored);
    }
  }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

/* The preferred directory, else the fallback, whichever file system takes O_DIRECT opens;
 * empty when neither does. */
std::string UnbufferedCapableDir(const std::string &preferred, const VarTmpDir &fallback) {
  for (const std::string &dir : {preferred, fallback.path()}) {
    if (dir.empty()) {
      continue;
    }
    std::string probe = dir + "/direct-probe";
    int fd = open(probe.c_str(), O_RDWR | O_CREAT | O_DIRECT, 0600);
    if (fd != -1) {
      close(fd);
      unlink(probe.c_str());
      return dir;
    }
  }
  return "";
}

struct Options {
  bool unbuffered;
  uint32_t seed;
  int operations;
  /* The coalescing settings in force, which decide what reaches the kernel as it is. */
  bool gatherEnabled = true;
  size_t gatherAboveCount = 5;
  size_t gatherBelowAverage = 16384;

  /* Whether a vector at the current position goes through a bounce buffer. */
  bool Gathers(size_t count, size_t total) const {
    return count > IOV_MAX || (count > 1 && gatherEnabled && count > gatherAboveCount &&
                               total / count < gatherBelowAverage);
  }
};

std::string Describe(const char *what, int step, uint64_t offset, size_t count, size_t total) {
  std::ostringstream text;
  text << what << " step " << step << " offset " << offset << " entries " << count << " total "
       << total;
  return text.str();
}

/*
 * Runs random transfers on an open file and checks each against the image. Unbuffered files
 * get sector-aligned offsets and sector-multiple totals, and aligned caller buffers wherever
 * the kernel sees them directly.
 */
void RunRandomTransfers(FileIODescriptor *file, const std::string &path, const Options &options) {
  Rng rng(options.seed);
  Image image;
  const bool direct = options.unbuffered;
  for (int step = 0; step < options.operations; step++) {
    /* Anywhere up to a little past the end, so that reads meet the end and writes leave holes. */
    uint64_t offset = Uniform(rng, 0, image.size() + 70000);
    if (direct) {
      offset = offset / kSector * kSector;
    } else if (Chance(rng, 20)) {
      offset = offset / 4096 * 4096;
    }
    Shape shape = static_cast<Shape>(Uniform(rng, 0, 2));
    unsigned op = static_cast<unsigned>(Uniform(rng, 0, 99));

    if (op < 8 && !direct) {
      /* One buffer, positioned. */
      size_t size = Chance(rng, 10) ? 0 : Uniform(rng, 1, 70000);
      std::vector<uint8_t> bytes = RandomBytes(rng, size);
      if (Chance(rng, 50)) {
        ASSERT_EQ(FileIO_Pwrite(file, bytes.data(), size, offset), FILEIO_SUCCESS)
            << Describe("Pwrite", step, offset, 1, size);
        image.Write(offset, bytes);
      } else {
        std::vector<uint8_t> sink(size, kSentinel);
        std::vector<uint8_t> want = image.Read(offset, size);
        FileIOResult expected = want.size() == size ? FILEIO_SUCCESS : FILEIO_READ_ERROR_EOF;
        ASSERT_EQ(FileIO_Pread(file, sink.data(), size, offset), expected)
            << Describe("Pread", step, offset, 1, size);
        ASSERT_TRUE(SameBytes(sink, Expected(want, size)))
            << Describe("Pread", step, offset, 1, size);
      }
    } else if (op < 55) {
      /* A positioned vector. With O_DIRECT a one-entry vector reaches the kernel as it is. */
      std::vector<size_t> layout = RandomLayout(rng, shape, direct, false);
      bool aligned = direct && layout.size() == 1;
      if (aligned) {
        layout[0] = std::max(kSector, (layout[0] + kSector - 1) / kSector * kSector);
      }
      Vector vector(layout, aligned, rng);
      std::string what;
      if (Chance(rng, 50)) {
        std::vector<uint8_t> bytes = RandomBytes(rng, vector.total());
        vector.Fill(bytes.data());
        ASSERT_EQ(FileIO_Pwritev(file, vector.entries(), vector.count(), offset, vector.total()),
                  FILEIO_SUCCESS)
            << Describe("Pwritev", step, offset, layout.size(), vector.total());
        /* The caller's data is only read. */
        ASSERT_TRUE(SameBytes(vector.Gather(), bytes));
        image.Write(offset, bytes);
      } else {
        vector.FillSentinel();
        std::vector<uint8_t> want = image.Read(offset, vector.total());
        FileIOResult expected =
            want.size() == vector.total() ? FILEIO_SUCCESS : FILEIO_READ_ERROR_EOF;
        ASSERT_EQ(FileIO_Preadv(file, vector.entries(), vector.count(), offset, vector.total()),
                  expected)
            << Describe("Preadv", step, offset, layout.size(), vector.total());
        std::vector<uint8_t> got = vector.Gather();
        ASSERT_TRUE(
            SameBytes(got, aligned ? ExpectedDirect(want, got) : Expected(want, vector.total())))
            << Describe("Preadv", step, offset, layout.size(), vector.total());
      }
    } else if (op < 90) {
      /*
       * A vector at the current position. Gathered vectors (more than 5 entries averaging
       * under 16384) may be anything; others reach the kernel as they are, so with O_DIRECT
       * each entry is an aligned sector multiple.
       */
      std::vector<size_t> layout = RandomLayout(rng, shape, direct, false);
      size_t layoutTotal = 0;
      for (size_t length : layout) {
        layoutTotal += length;
      }
      bool gathered = options.Gathers(layout.size(), layoutTotal);
      if (direct && !gathered) {
        layout = RandomLayout(rng, shape, true, true);
      }
      Vector vector(layout, direct && !gathered, rng);
      if (vector.count() == 0) {
        continue;
      }
      ASSERT_EQ(FileIO_Seek(file, static_cast<int64_t>(offset), FILEIO_SEEK_BEGIN),
                static_cast<int64_t>(offset));
      size_t done = 12345;
      if (Chance(rng, 50)) {
        std::vector<uint8_t> bytes = RandomBytes(rng, vector.total());
        vector.Fill(bytes.data());
        ASSERT_EQ(FileIO_Writev(file, vector.entries(), vector.count(), vector.total(), &done),
                  FILEIO_SUCCESS)
            << Describe("Writev", step, offset, layout.size(), vector.total());
        ASSERT_EQ(done, vector.total());
        image.Write(offset, bytes);
      } else {
        vector.FillSentinel();
        std::vector<uint8_t> want = image.Read(offset, vector.total());
        FileIOResult expected =
            want.size() == vector.total() ? FILEIO_SUCCESS : FILEIO_READ_ERROR_EOF;
        ASSERT_EQ(FileIO_Readv(file, vector.entries(), vector.count(), vector.total(), &done),
                  expected)
            << Describe("Readv", step, offset, layout.size(), vector.total());
        ASSERT_EQ(done, want.size());
        std::vector<uint8_t> got = vector.Gather();
        bool kernelSeesEntries = direct && !options.Gathers(layout.size(), vector.total());
        ASSERT_TRUE(SameBytes(
            got, kernelSeesEntries ? ExpectedDirect(want, got) : Expected(want, vector.total())))
            << Describe("Readv", step, offset, layout.size(), vector.total());
      }
      ASSERT_EQ(FileIO_Seek(file, 0, FILEIO_SEEK_CURRENT), static_cast<int64_t>(offset + done));
    } else if (op < 95 && !direct) {
      /* Whole-count transfers at the current position. */
      size_t size = Uniform(rng, 0, 50000);
      ASSERT_EQ(FileIO_Seek(file, static_cast<int64_t>(offset), FILEIO_SEEK_BEGIN),
                static_cast<int64_t>(offset));
      size_t done = 12345;
      if (Chance(rng, 50)) {
        std::vector<uint8_t> bytes = RandomBytes(rng, size);
        ASSERT_EQ(FileIO_Write(file, bytes.data(), size, &done), FILEIO_SUCCESS);
        ASSERT_EQ(done, size);
        image.Write(offset, bytes);
      } else {
        std::vector<uint8_t> sink(size, kSentinel);
        std::vector<uint8_t> want = image.Read(offset, size);
        ASSERT_EQ(FileIO_Read(file, sink.data(), size, &done),
                  want.size() == size ? FILEIO_SUCCESS : FILEIO_READ_ERROR_EOF);
        ASSERT_EQ(done, want.size());
        ASSERT_TRUE(SameBytes(sink, Expected(want, size)));
      }
    } else {
      /* Shrink or grow: the cut part is gone, the new part reads as zeros. */
      uint64_t size = Uniform(rng, 0, image.size() + 20000);
      if (direct) {
        size = size / kSector * kSector;
      }
      ASSERT_TRUE(FileIO_Truncate(file, size));
      image.Truncate(size);
    }
    ASSERT_EQ(FileIO_GetSize(file), static_cast<int64_t>(image.size())) << "step " << step;
  }
  ASSERT_EQ(FileIO_Sync(file), 0);
  EXPECT_TRUE(SameBytes(WholeFile(path), image.bytes()));
}

class FileIOPropertyTest : public ::testing::TestWithParam<uint32_t> {
 protected:
  /* Opens a fresh file in dir; false when the file system refuses the open. */
  bool OpenIn(const std::string &dir, uint32_t extra) {
    path_ = dir + "/image";
    FileIO_Init(&file_);
    return FileIO_Open(&file_, path_.c_str(), FILEIO_OPEN_ACCESS_RW | extra,
                       FILEIO_OPEN_CREATE_EMPTY) == FILEIO_SUCCESS;
  }
  void TearDown() override {
    if (FileIO_IsValid(&file_)) {
      FileIO_Close(&file_);
    }
  }
  ScratchDir dir_;
  std::string path_;
  FileIODescriptor file_;
};

TEST_P(FileIOPropertyTest, BufferedTransfersMatchTheImage) {
  ASSERT_TRUE(OpenIn(dir_.path(), 0));
  RunRandomTransfers(&file_, path_, {false, GetParam(), 400});
}

TEST_P(FileIOPropertyTest, UnbufferedTransfersMatchTheImage) {
  VarTmpDir fallback;
  std::string dir = UnbufferedCapableDir(dir_.path(), fallback);
  if (dir.empty()) {
    GTEST_SKIP() << "neither " << dir_.path() << " nor /var/tmp accepts O_DIRECT opens";
  }
  ASSERT_TRUE(OpenIn(dir, FILEIO_OPEN_UNBUFFERED));
  RunRandomTransfers(&file_, path_, {true, GetParam(), 300});
}

INSTANTIATE_TEST_SUITE_P(Seeds, FileIOPropertyTest, ::testing::Values(1u, 2u, 3u));

/* A file whose size is not a sector multiple read through O_DIRECT across its end. */
TEST_F(FileIOPropertyTest, UnbufferedReadsAcrossAnUnalignedEnd) {
  VarTmpDir fallback;
  std::string dir = UnbufferedCapableDir(dir_.path(), fallback);
  if (dir.empty()) {
    GTEST_SKIP() << "neither " << dir_.path() << " nor /var/tmp accepts O_DIRECT opens";
  }
  Rng rng(7);
  std::vector<uint8_t> bytes = RandomBytes(rng, 3 * 4096 + 1000);
  path_ = dir + "/image";
  WriteFile(path_, std::string(bytes.begin(), bytes.end()));
  FileIO_Init(&file_);
  ASSERT_EQ(FileIO_Open(&file_, path_.c_str(), FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_UNBUFFERED,
                        FILEIO_OPEN),
            FILEIO_SUCCESS);
  Image image;
  image.Write(0, bytes);
  for (int round = 0; round < 40; round++) {
    uint64_t offset = Uniform(rng, 0, 4 * 4096 / kSector) * kSector;
    std::vector<size_t> layout = RandomLayout(rng, Shape::kSmall, true, false);
    bool single = layout.size() == 1;
    if (single) {
      layout[0] = std::max(kSector, layout[0]);
    }
    Vector vector(layout, single, rng);
    vector.FillSentinel();
    std::vector<uint8_t> want = image.Read(offset, vector.total());
    FileIOResult expected = want.size() == vector.total() ? FILEIO_SUCCESS : FILEIO_READ_ERROR_EOF;
    ASSERT_EQ(FileIO_Preadv(&file_, vector.entries(), vector.count(), offset, vector.total()),
              expected)
        << Describe("Preadv", round, offset, layout.size(), vector.total());
    std::vector<uint8_t> got = vector.Gather();
    ASSERT_TRUE(SameBytes(got, single ? ExpectedDirect(want, got) : Expected(want, vector.total())))
        << Describe("Preadv", round, offset, layout.size(), vector.total());
  }
}

/* The coalescing settings a process may be given, and what each must read back as. */
struct CoalesceSettings {
  const char *name;
  std::vector<const char *> defines;
  bool enable;
  bool aligned;
  int32_t count;
  int32_t size;
};

void PrintTo(const CoalesceSettings &settings, std::ostream *out) {
  *out << settings.name;
}

class FileIOSettingsTest : public ::testing::TestWithParam<CoalesceSettings> {};

/*
 * The settings are read once per process, so each set runs in a fresh child: the same random
 * transfers must give the same bytes whichever way the vectors are gathered.
 */
TEST_P(FileIOSettingsTest, TransfersMatchTheImageUnderEverySetting) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const CoalesceSettings &settings = GetParam();
  ScratchDir dir;
  auto work = [&]() -> int {
    /* The child's failures reach the parent only through stderr. */
    ::testing::TestPartResultArray results;
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
    std::string hostFile = dir / "host.config";
    PreferenceTestHooks hooks = {hostFile.c_str(), 1};
    PreferenceSetTestHooks(&hooks);
    setenv("HOME", dir.path().c_str(), 1);
    for (const char *define : settings.defines) {
      if (!Preference_Define(define, false)) {
        fprintf(stderr, "cannot define %s\n", define);
        return 2;
      }
    }
    if (!Preference_InitDefault() ||
        Config_GetBool(!settings.enable, "filePosix.coalesce.enable") != settings.enable ||
        Config_GetBool(!settings.aligned, "filePosix.coalesce.aligned") != settings.aligned ||
        Config_GetInt32(-1, "filePosix.coalesce.count") != settings.count ||
        Config_GetInt32(-1, "filePosix.coalesce.size") != settings.size) {
      fprintf(stderr, "the settings did not take\n");
      return 3;
    }
    VarTmpDir fallback;
    std::string directDir = UnbufferedCapableDir(dir.path(), fallback);
    for (bool unbuffered : {false, true}) {
      if (unbuffered && directDir.empty()) {
        break;  // O_DIRECT refused everywhere: the buffered run still counts
      }
      std::string path = unbuffered ? directDir + "/unbuffered" : dir / "buffered";
      FileIODescriptor file;
      FileIO_Init(&file);
      if (FileIO_Open(&file, path.c_str(),
                      FILEIO_OPEN_ACCESS_RW | (unbuffered ? FILEIO_OPEN_UNBUFFERED : 0),
                      FILEIO_OPEN_CREATE_EMPTY) != FILEIO_SUCCESS) {
        ADD_FAILURE() << "cannot open " << path;
        continue;
      }
      Options options{unbuffered, 23, 150};
      options.gatherEnabled = settings.enable;
      options.gatherAboveCount = static_cast<size_t>(settings.count);
      options.gatherBelowAverage = static_cast<size_t>(settings.size);
      RunRandomTransfers(&file, path, options);
      FileIO_Close(&file);
    }
    for (int i = 0; i < results.size(); i++) {
      const ::testing::TestPartResult &result = results.GetTestPartResult(i);
      fprintf(stderr, "%s:%d: %s\n", result.file_name(), result.line_number(), result.message());
    }
    return results.size() == 0 ? 0 : 1;
  };
  /* exit() skips the destructors: the child removes its scratch directory itself. */
  auto child = [&] {
    int code = work();
    std::error_code ignored;
    std::filesystem::remove_all(dir.path(), ignored);
    exit(code);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "") << settings.name;
}

INSTANTIATE_TEST_SUITE_P(
    Settings, FileIOSettingsTest,
    ::testing::Values(
        CoalesceSettings{"Defaults",
                         {"filePosix.coalesce.enable=TRUE", "filePosix.coalesce.aligned=FALSE",
                          "filePosix.coalesce.count=5", "filePosix.coalesce.size=16384"},
                         true,
                         false,
                         5,
                         16384},
        CoalesceSettings{"NeverGather",
                         {"filePosix.coalesce.enable=FALSE", "filePosix.coalesce.aligned=FALSE",
                          "filePosix.coalesce.count=5", "filePosix.coalesce.size=16384"},
                         false,
                         false,
                         5,
                         16384},
        CoalesceSettings{"AlwaysGatherAligned",
                         {"filePosix.coalesce.enable=TRUE", "filePosix.coalesce.aligned=TRUE",
                          "filePosix.coalesce.count=0", "filePosix.coalesce.size=100000000"},
                         true,
                         true,
                         0,
                         100000000}),
    [](const ::testing::TestParamInfo<CoalesceSettings> &info) { return info.param.name; });

/* Short reads at the end, case by case: the result and the bytes reported. */
TEST_F(FileIOPropertyTest, ShortReadsAtTheEndReportTheEnd) {
  ASSERT_TRUE(OpenIn(dir_.path(), 0));
  Rng rng(11);
  std::vector<uint8_t> bytes = RandomBytes(rng, 10000);
  ASSERT_EQ(FileIO_Pwrite(&file_, bytes.data(), bytes.size(), 0), FILEIO_SUCCESS);
  struct Case {
    uint64_t offset;
    std::vector<size_t> layout;
  };
  const Case kCases[] = {
      {9999, {1}},                        // exactly the last byte
      {9999, {2}},                        // one byte short
      {10000, {1}},                       // at the end: nothing
      {20000, {7, 0, 9}},                 // past the end: nothing
      {9000, {600, 600}},                 // ends inside the second entry
      {9000, {1000, 0, 5}},               // ends exactly between entries
      {0, std::vector<size_t>(300, 34)},  // 10200 in many small entries
      {4096, {4096, 4096, 4096}},         // average of a page: straight to the kernel
  };
  for (const Case &c : kCases) {
    Vector vector(c.layout, false, rng);
    std::vector<uint8_t> want(
        bytes.begin() + static_cast<ptrdiff_t>(std::min<uint64_t>(c.offset, 10000)),
        bytes.begin() +
            static_cast<ptrdiff_t>(std::min<uint64_t>(c.offset + vector.total(), 10000)));
    FileIOResult expected = want.size() == vector.total() ? FILEIO_SUCCESS : FILEIO_READ_ERROR_EOF;
    SCOPED_TRACE(Describe("case", 0, c.offset, c.layout.size(), vector.total()));

    vector.FillSentinel();
    EXPECT_EQ(FileIO_Preadv(&file_, vector.entries(), vector.count(), c.offset, vector.total()),
              expected);
    EXPECT_TRUE(SameBytes(vector.Gather(), Expected(want, vector.total())));

    vector.FillSentinel();
    size_t done = 12345;
    ASSERT_EQ(FileIO_Seek(&file_, static_cast<int64_t>(c.offset), FILEIO_SEEK_BEGIN),
              static_cast<int64_t>(c.offset));
    EXPECT_EQ(FileIO_Readv(&file_, vector.entries(), vector.count(), vector.total(), &done),
              expected);
    EXPECT_EQ(done, want.size());
    EXPECT_TRUE(SameBytes(vector.Gather(), Expected(want, vector.total())));

    std::vector<uint8_t> flat(vector.total(), kSentinel);
    ASSERT_EQ(FileIO_Seek(&file_, static_cast<int64_t>(c.offset), FILEIO_SEEK_BEGIN),
              static_cast<int64_t>(c.offset));
    done = 12345;
    EXPECT_EQ(FileIO_Read(&file_, flat.data(), flat.size(), &done), expected);
    EXPECT_EQ(done, want.size());
    EXPECT_TRUE(SameBytes(flat, Expected(want, vector.total())));
  }
}

/* A total below the entries' sum moves exactly the total, whichever path the vector takes. */
TEST_F(FileIOPropertyTest, TotalBelowTheEntriesMovesOnlyTheTotal) {
  ASSERT_TRUE(OpenIn(dir_.path(), 0));
  Rng rng(13);
  const std::vector<size_t> kLayouts[] = {
      {100, 100},                    // positioned: gathered
      {20000, 20000, 20000},         // no gathering anywhere
      std::vector<size_t>(10, 300),  // gathered at the current position too
  };
  for (const std::vector<size_t> &layout : kLayouts) {
    Vector vector(layout, false, rng);
    size_t total = vector.total() - layout.back() / 2 - 1;
    SCOPED_TRACE(Describe("layout", 0, 0, layout.size(), total));
    std::vector<uint8_t> bytes = RandomBytes(rng, vector.total());
    vector.Fill(bytes.data());
    ASSERT_TRUE(FileIO_Truncate(&file_, 0));

    ASSERT_EQ(FileIO_Pwritev(&file_, vector.entries(), vector.count(), 0, total), FILEIO_SUCCESS);
    EXPECT_EQ(FileIO_GetSize(&file_), static_cast<int64_t>(total));

    ASSERT_TRUE(FileIO_Truncate(&file_, 0));
    ASSERT_EQ(FileIO_Seek(&file_, 0, FILEIO_SEEK_BEGIN), 0);
    size_t done = 0;
    ASSERT_EQ(FileIO_Writev(&file_, vector.entries(), vector.count(), total, &done),
              FILEIO_SUCCESS);
    EXPECT_EQ(done, total);
    EXPECT_EQ(FileIO_GetSize(&file_), static_cast<int64_t>(total));
    EXPECT_TRUE(
        SameBytes(WholeFile(path_), std::vector<uint8_t>(bytes.begin(), bytes.begin() + total)));

    /* Reads fill the first total bytes and leave the rest of the entries alone. */
    std::vector<uint8_t> longer = RandomBytes(rng, vector.total());
    ASSERT_EQ(FileIO_Pwrite(&file_, longer.data(), longer.size(), 0), FILEIO_SUCCESS);
    std::vector<uint8_t> want(longer.begin(), longer.begin() + total);
    vector.FillSentinel();
    ASSERT_EQ(FileIO_Preadv(&file_, vector.entries(), vector.count(), 0, total), FILEIO_SUCCESS);
    EXPECT_TRUE(SameBytes(vector.Gather(), Expected(want, vector.total())));
    vector.FillSentinel();
    ASSERT_EQ(FileIO_Seek(&file_, 0, FILEIO_SEEK_BEGIN), 0);
    ASSERT_EQ(FileIO_Readv(&file_, vector.entries(), vector.count(), total, &done), FILEIO_SUCCESS);
    EXPECT_EQ(done, total);
    EXPECT_TRUE(SameBytes(vector.Gather(), Expected(want, vector.total())));
    EXPECT_EQ(FileIO_Seek(&file_, 0, FILEIO_SEEK_CURRENT), static_cast<int64_t>(total));
  }
}

/* An empty entry may carry no base pointer; every path must step over it. */
TEST_F(FileIOPropertyTest, EmptyEntriesWithoutABase) {
  ASSERT_TRUE(OpenIn(dir_.path(), 0));
  char data[8][3] = {"ab", "cd", "ef", "gh", "ij", "kl", "mn", "op"};
  std::vector<struct iovec> entries;
  for (auto &piece : data) {
    entries.push_back({nullptr, 0});
    entries.push_back({piece, 2});
  }
  entries.push_back({nullptr, 0});
  int count = static_cast<int>(entries.size());
  ASSERT_EQ(FileIO_Pwritev(&file_, entries.data(), count, 0, 16), FILEIO_SUCCESS);
  size_t done = 0;
  ASSERT_EQ(FileIO_Seek(&file_, 16, FILEIO_SEEK_BEGIN), 16);
  ASSERT_EQ(FileIO_Writev(&file_, entries.data(), count, 16, &done), FILEIO_SUCCESS);
  EXPECT_EQ(ReadFile(path_), "abcdefghijklmnopabcdefghijklmnop");
  memset(data, 0, sizeof data);
  ASSERT_EQ(FileIO_Preadv(&file_, entries.data(), count, 16, 16), FILEIO_SUCCESS);
  EXPECT_EQ(std::string(data[7], 2), "op");
  memset(data, 0, sizeof data);
  ASSERT_EQ(FileIO_Seek(&file_, 30, FILEIO_SEEK_BEGIN), 30);
  EXPECT_EQ(FileIO_Readv(&file_, entries.data(), count, 16, &done), FILEIO_READ_ERROR_EOF);
  EXPECT_EQ(done, 2u);
  EXPECT_EQ(std::string(data[0], 2), "op");
  EXPECT_EQ(data[1][0], 0);
}

/* Opens path for an atomic replace and writes content through FileIO. */
void CreateWith(FileIODescriptor *file, const std::string &path,
                const std::vector<uint8_t> &content) {
  FileIO_Init(file);
  ASSERT_EQ(FileIO_Open(file, path.c_str(), FILEIO_OPEN_ACCESS_RW, FILEIO_OPEN_CREATE_EMPTY),
            FILEIO_SUCCESS);
  ASSERT_EQ(FileIO_Pwrite(file, content.data(), content.size(), 0), FILEIO_SUCCESS);
}

std::vector<uint8_t> ReadThrough(FileIODescriptor *file) {
  int64_t size = FileIO_GetSize(file);
  std::vector<uint8_t> bytes(static_cast<size_t>(std::max<int64_t>(size, 0)));
  EXPECT_EQ(FileIO_Pread(file, bytes.data(), bytes.size(), 0), FILEIO_SUCCESS);
  return bytes;
}

TEST(FileIOAtomicProperty, ReplacedEntirelyWhileReadersWatch) {
  ScratchDir dir;
  std::string path = dir / "target";
  Rng rng(17);
  constexpr int kRounds = 12;
  std::vector<std::vector<uint8_t>> versions;
  for (int i = 0; i <= kRounds; i++) {
    size_t size = i % 4 == 0 ? Uniform(rng, 0, 3) : Uniform(rng, 1, 300000);
    versions.push_back(RandomBytes(rng, size));
  }
  FileIODescriptor file;
  CreateWith(&file, path, versions[0]);

  /* A reader opening the name at any moment sees one whole version, never a mix. */
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::atomic<int> reads{0};
  std::atomic<int> lastSeen{-1};  // the version the last whole read found
  std::thread reader([&] {
    while (!stop) {
      std::vector<uint8_t> seen = WholeFile(path);
      auto found = std::find(versions.begin(), versions.end(), seen);
      if (found == versions.end()) {
        torn++;
      }
      lastSeen = found == versions.end() ? -1 : static_cast<int>(found - versions.begin());
      reads++;
    }
  });
  /* Waits until the reader has finished a read that began after this call. */
  auto awaitFreshRead = [&reads] {
    int target = reads.load() + 2;
    while (reads.load() < target) {
      std::this_thread::yield();
    }
  };
  awaitFreshRead();
  EXPECT_EQ(lastSeen.load(), 0);

  for (int round = 1; round <= kRounds; round++) {
    FileIODescriptor temp;
    FileIO_Init(&temp);
    ASSERT_EQ(FileIO_AtomicTempFile(&file, &temp), FILEIO_SUCCESS);
    const std::vector<uint8_t> &next = versions[static_cast<size_t>(round)];
    /* Written in random pieces, as a caller building the new content would. */
    size_t at = 0;
    while (at < next.size()) {
      size_t piece = std::min(next.size() - at, Uniform(rng, 1, 70000));
      ASSERT_EQ(FileIO_Pwrite(&temp, next.data() + at, piece, at), FILEIO_SUCCESS);
      at += piece;
    }
    ASSERT_TRUE(FileIO_AtomicUpdate(&temp, &file)) << "round " << round;
    EXPECT_FALSE(FileIO_IsValid(&temp));
    EXPECT_TRUE(SameBytes(ReadThrough(&file), next)) << "round " << round;
    EXPECT_TRUE(SameBytes(WholeFile(path), next)) << "round " << round;
    char *tempPath = FileIO_AtomicTempPath(path.c_str());
    EXPECT_FALSE(PathExists(tempPath));
    free(tempPath);
    // The reader keeps reading through the replacements, and finds the new version.
    awaitFreshRead();
    int seen = lastSeen.load();
    ASSERT_GE(seen, 0) << "round " << round;
    EXPECT_TRUE(SameBytes(versions[static_cast<size_t>(seen)], next)) << "round " << round;
  }
  stop = true;
  reader.join();
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
  EXPECT_GE(reads.load(), 2 * (kRounds + 1));
  FileIO_Close(&file);
}

TEST(FileIOAtomicProperty, AFailedUpdateLeavesTheOldContent) {
  ScratchDir dir;
  std::string path = dir / "target";
  Rng rng(19);
  std::vector<uint8_t> old = RandomBytes(rng, 5000);
  FileIODescriptor file;
  CreateWith(&file, path, old);

  FileIODescriptor temp;
  FileIO_Init(&temp);
  ASSERT_EQ(FileIO_AtomicTempFile(&file, &temp), FILEIO_SUCCESS);
  std::vector<uint8_t> next = RandomBytes(rng, 7000);
  ASSERT_EQ(FileIO_Pwrite(&temp, next.data(), next.size(), 0), FILEIO_SUCCESS);
  /* The temporary file vanishes before the update: nothing can be put in place. */
  std::string tempPath = FileIO_GetFileName(&temp);
  ASSERT_EQ(unlink(tempPath.c_str()), 0);
  errno = 0;
  EXPECT_FALSE(FileIO_AtomicUpdate(&temp, &file));
  EXPECT_NE(errno, 0);
  EXPECT_FALSE(FileIO_IsValid(&temp));
  EXPECT_TRUE(FileIO_IsValid(&file));
  EXPECT_TRUE(SameBytes(ReadThrough(&file), old));
  EXPECT_TRUE(SameBytes(WholeFile(path), old));
  EXPECT_FALSE(PathExists(tempPath));
  FileIO_Close(&file);
}

/* Pool buffers handed to several threads at once: aligned, whole and never shared. */
TEST(FileIOAlignedPoolProperty, ChurnAcrossThreadsKeepsBuffersApart) {
  FileIO_OptionsInit();
  constexpr int kThreads = 8;
  constexpr int kRounds = 400;
  std::mutex liveLock;
  std::map<uintptr_t, int> live;  // start of each buffer held -> holder
  std::atomic<int> failures{0};
  std::atomic<int> served{0};

  auto claim = [&](void *buffer, int holder) {
    uintptr_t start = reinterpret_cast<uintptr_t>(buffer);
    std::lock_guard<std::mutex> guard(liveLock);
    auto next = live.lower_bound(start);
    if (next != live.end() && next->first < start + FILEIO_ALIGNED_POOL_BUFFER_SIZE) {
      failures++;
    }
    if (next != live.begin() && std::prev(next)->first + FILEIO_ALIGNED_POOL_BUFFER_SIZE > start) {
      failures++;
    }
    live[start] = holder;
  };
  auto release = [&](void *buffer) {
    std::lock_guard<std::mutex> guard(liveLock);
    live.erase(reinterpret_cast<uintptr_t>(buffer));
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      Rng rng(100 + static_cast<uint32_t>(t));
      struct Held {
        uint8_t *buffer;
        size_t size;
        uint8_t tag;
        bool pooled;
      };
      std::vector<Held> held;
      auto check = [&](const Held &h) {
        for (size_t i = 0; i < h.size; i++) {
          if (h.buffer[i] != static_cast<uint8_t>(h.tag + i * 7)) {
            failures++;
            return;
          }
        }
      };
      for (int round = 0; round < kRounds; round++) {
        if (held.size() < 4 && (held.empty() || Chance(rng, 60))) {
          size_t size = Chance(rng, 5) ? FILEIO_ALIGNED_POOL_BUFFER_SIZE : Uniform(rng, 0, 20000);
          bool pooled = Chance(rng, 80);
          uint8_t *buffer = static_cast<uint8_t *>(pooled ? FileIOAligned_PoolMalloc(size)
                                                          : Aligned_Malloc(size));
          if (buffer == nullptr) {
            if (!pooled) {
              failures++;
            }
            continue;  // every pool buffer busy: allowed
          }
          if (reinterpret_cast<uintptr_t>(buffer) % ALIGNED_BUFFER_ALIGNMENT != 0) {
            failures++;
          }
          if (pooled) {
            served++;
            claim(buffer, t);
          }
          Held h{buffer, size, static_cast<uint8_t>(t * 31 + round), pooled};
          for (size_t i = 0; i < size; i++) {
            buffer[i] = static_cast<uint8_t>(h.tag + i * 7);
          }
          held.push_back(h);
        } else if (!held.empty()) {
          size_t pick = Uniform(rng, 0, held.size() - 1);
          Held h = held[pick];
          held.erase(held.begin() + static_cast<ptrdiff_t>(pick));
          check(h);
          if (h.pooled) {
            release(h.buffer);
            if (!FileIOAligned_PoolFree(h.buffer)) {
              failures++;
            }
          } else {
            if (FileIOAligned_PoolFree(h.buffer)) {
              failures++;  // the pool must not take what it never gave
            }
            Aligned_Free(h.buffer);
          }
        }
        if (round % 16 == 0) {
          std::this_thread::yield();
        }
      }
      for (const Held &h : held) {
        check(h);
        if (h.pooled) {
          release(h.buffer);
          if (!FileIOAligned_PoolFree(h.buffer)) {
            failures++;
          }
        } else {
          Aligned_Free(h.buffer);
        }
      }
    });
  }
  for (std::thread &thread : threads) {
    thread.join();
  }
  EXPECT_EQ(failures, 0);
  EXPECT_GT(served, kThreads);
  FileIOAligned_PoolExit();
}

/* Transfers through unbuffered files from several threads share the pool's bounce buffers. */
TEST(FileIOAlignedPoolProperty, ConcurrentUnbufferedVectorsStayByteExact) {
  ScratchDir scratch;
  VarTmpDir fallback;
  std::string dir = UnbufferedCapableDir(scratch.path(), fallback);
  if (dir.empty()) {
    GTEST_SKIP() << "neither " << scratch.path() << " nor /var/tmp accepts O_DIRECT opens";
  }
  constexpr int kThreads = 6;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      std::string path = dir + "/file" + std::to_string(t);
      FileIODescriptor file;
      FileIO_Init(&file);
      if (FileIO_Open(&file, path.c_str(), FILEIO_OPEN_ACCESS_RW | FILEIO_OPEN_UNBUFFERED,
                      FILEIO_OPEN_CREATE_EMPTY) != FILEIO_SUCCESS) {
        failures++;
        return;
      }
      Rng rng(200 + static_cast<uint32_t>(t));
      Image image;
      for (int round = 0; round < 40; round++) {
        uint64_t offset = Uniform(rng, 0, 64) * kSector;
        std::vector<size_t> layout = RandomLayout(rng, Shape::kSmall, true, false);
        if (layout.size() == 1) {
          layout.push_back(kSector);  // keep it a gathered vector
        }
        Vector vector(layout, false, rng);
        std::vector<uint8_t> bytes = RandomBytes(rng, vector.total());
        vector.Fill(bytes.data());
        if (FileIO_Pwritev(&file, vector.entries(), vector.count(), offset, vector.total()) !=
            FILEIO_SUCCESS) {
          failures++;
        }
        image.Write(offset, bytes);
        vector.FillSentinel();
        std::vector<uint8_t> want = image.Read(offset, vector.total());
        FileIOResult result =
            FileIO_Preadv(&file, vector.entries(), vector.count(), offset, vector.total());
        if (result != FILEIO_SUCCESS || vector.Gather() != want) {
          failures++;
        }
      }
      FileIO_Close(&file);
      if (WholeFile(path) != image.bytes()) {
        failures++;
      }
    });
  }
  for (std::thread &thread : threads) {
    thread.join();
  }
  EXPECT_EQ(failures, 0);
}

}  // namespace
