/*
 * Open disks through the library's public operations: opening flat disks of every layout, reading
 * and writing them, closing, the open flags, the information record, request tracing, and the
 * library's init count with disks open.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "diskLibTestSupport.h"
#include "divuVov.h"
#include "divuVovInt.h"
#include "flatImage.h"

namespace {

// Handle calls take sector numbers and counts, while buffers, patterns and file sizes are in
// bytes; this factor converts between the two.
constexpr uint64_t kSector = 512;

// Reduces a result to its code before it is compared with a DIVUVOV_ constant, since the error
// value itself can carry more than the code.
uint32_t Code(DivuVovError error) {
  return DivuVov_ErrorCode(error);
}

// Describes one extent twice: as descriptor text, and as numbers from which the tests compute file
// sizes and expected bytes. The two must agree: "RW 16 FLAT \"a.img\" 8" goes with 16 sectors at
// file offset 8.
struct Extent {
  const char *line; /* the extent line; %s is replaced by the file name */
  const char *file; /* NULL for a zero extent */
  uint64_t sectors;
  uint64_t fileOffset; /* sectors */
};

/* A descriptor and its extent files, written from text. */
struct Layout {
  const char *name;
  const char *createType;
  std::vector<Extent> extents;
};

// The extra text lands in the header, ahead of the extent section, which is where a test adds
// parentFileNameHint. The fixed ids matter to later checks: CID=fffffffe is what a new disk
// carries until its first write, and parentCID=ffffffff is what disks here have when they name no
// parent.
std::string Descriptor(const Layout &layout, const std::string &extra = "") {
  std::string text =
      "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=fffffffe\nparentCID=ffffffff\n"
      "createType=\"" +
      std::string(layout.createType) + "\"\n" + extra + "\n# Extent description\n";
  // Lines go in verbatim and in layout order. That order sets the disk addresses: the first extent
  // starts at sector 0 and the next one where it ends.
  for (const Extent &extent : layout.extents) {
    text += extent.line;
    text += "\n";
  }
  text += "\n# The Disk Data Base \n#DDB\n\nddb.adapterType = \"lsilogic\"\n";
  return text;
}

// Truncating matters when a test rewrites a descriptor it has already made: no tail of the old
// text remains. The stream closes on return, so the bytes are in the file before the next library
// call.
void WriteText(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Zero extents count too, because they take up disk addresses although no file backs them:
// CustomWithZero gives 16 + 16 + 32 = 64.
uint64_t Capacity(const Layout &layout) {
  uint64_t sectors = 0;
  for (const Extent &extent : layout.extents) {
    sectors += extent.sectors;
  }
  return sectors;
}

/* Writes the descriptor "disk.plax" and zero-filled extent files; returns its path. */
std::string MakeDisk(const TempDir &dir, const Layout &layout, const std::string &extra = "") {
  for (const Extent &extent : layout.extents) {
    if (extent.file != nullptr) {
      // The file also holds the sectors ahead of the extent's offset, so a.img is (8 + 16) * 512 =
      // 12288 bytes long.
      WriteText(dir / extent.file,
                std::string((extent.fileOffset + extent.sectors) * kSector, '\0'));
    }
  }
  std::string path = dir / "disk.plax";
  WriteText(path, Descriptor(layout, extra));
  return path;
}

// The DiskHandleTest fixture opens this disk too, so the sector numbers in its tests, such as 62
// and 64, depend on the size of 64 sectors.
const Layout kMonolithicFlat = {"MonolithicFlat",
                                "monolithicFlat",
                                {{"RW 64 FLAT \"disk-flat.plax\" 0", "disk-flat.plax", 64, 0}}};

// Each layout adds up to 64 sectors. They differ in where the extents meet: nowhere, at sector 24,
// or at sectors 16 and 32 with a zero extent between two files, one of which starts at an offset.
const Layout kLayouts[] = {
    kMonolithicFlat,
    {"SplitFlat",
     "twoGbMaxExtentFlat",
     {{"RW 24 FLAT \"disk-f001.plax\" 0", "disk-f001.plax", 24, 0},
      {"RW 40 FLAT \"disk-f002.plax\" 0", "disk-f002.plax", 40, 0}}},
    {"CustomWithZero",
     "custom",
     {{"RW 16 FLAT \"a.img\" 8", "a.img", 16, 8},
      {"RW 16 ZERO", nullptr, 16, 0},
      {"RW 32 FLAT \"b.img\" 0", "b.img", 32, 0}}},
};

/* The log lines written while it lives: taking the log's callback first hands over the lines
 * written before any callback was set, which are left out. */
class NewLines {
 public:
  // Counts matching lines, not matches: a line that holds the text twice adds one. Lines before
  // mark_ are skipped, so a test asserts only on what was logged after this object was made.
  size_t Count(const std::string &text) const {
    size_t count = 0;
    for (size_t i = mark_; i < log_.lines().size(); i++) {
      count += log_.lines()[i].find(text) != std::string::npos ? 1 : 0;
    }
    return count;
  }
  bool Saw(const std::string &text) const { return Count(text) > 0; }
  // Joins the new lines for a failure message, so that a wrong count shows what was really logged.
  std::string Text() const {
    std::string text;
    for (size_t i = mark_; i < log_.lines().size(); i++) {
      text += log_.lines()[i];
    }
    return text;
  }

 private:
  // Must stay declared before mark_: members are initialized in declaration order, and mark_ is
  // computed from log_.lines().
  LogCapture log_;
  size_t mark_ = log_.lines().size();
};

// Ties the library's init to a scope. A failed ASSERT returns from the test body at once, and the
// destructor still gives the init back, so the count stays balanced for the tests that follow.
struct Library {
  Library() { EXPECT_TRUE(DivuVov_Init()); }
  ~Library() { DivuVov_Exit(); }
};

// Has no set-up of its own; the test body writes its layout's files and holds a Library object for
// the init.
class FlatDiskTest : public ::testing::TestWithParam<Layout> {};

/* The bytes a layout holds after writing data over the whole disk: zero extents read as zeros. */
std::string Expected(const Layout &layout, const std::string &data) {
  std::string expected;
  uint64_t at = 0;
  for (const Extent &extent : layout.extents) {
    size_t bytes = extent.sectors * kSector;
    // A zero extent replaces its share of the data by zeros, and the position still moves past
    // that share. In CustomWithZero bytes 8192 to 16383 become zeros and b.img takes the data from
    // byte 16384 on.
    expected += extent.file != nullptr ? data.substr(at, bytes) : std::string(bytes, '\0');
    at += bytes;
  }
  return expected;
}

// Takes the data through three independent views: reads on the writing handle, the raw extent
// files after the close, and a second handle that is opened read-only. An error made alike in the
// write and the read path still shows up in the raw files.
TEST_P(FlatDiskTest, WritesReadBackAndLandInTheExtentFiles) {
  const Layout &layout = GetParam();
  TempDir dir;
  std::string path = MakeDisk(dir, layout);
  Library library;
  uint64_t capacity = Capacity(layout);
  std::string data = PatternBytes(0, capacity * kSector);

  DiskHandle *handle = nullptr;
  ASSERT_EQ(Code(DivuVov_Open(path.c_str(), 0, nullptr, &handle)), DIVUVOV_SUCCESS);
  ASSERT_NE(handle, nullptr);
  /* One write over every extent boundary, then reads that cross them in odd pieces. */
  ASSERT_EQ(Code(DivuVov_Write(handle, 0, capacity, data.data(), nullptr, nullptr)),
            DIVUVOV_SUCCESS);
  std::string expected = Expected(layout, data);
  // Filled with a byte other than zero, so a sector that a read leaves untouched cannot pass for
  // the zeros of a zero extent.
  std::string back(capacity * kSector, 'x');
  // Steps of seven do not line up with the extents: the read at 21 crosses sector 24, the one at
  // 14 crosses 16 and the one at 28 crosses 32. Nine full reads reach sector 63, and the minimum
  // cuts the tenth to one sector.
  for (uint64_t start = 0; start < capacity; start += 7) {
    uint64_t count = std::min<uint64_t>(7, capacity - start);
    ASSERT_EQ(Code(DivuVov_Read(handle, start, count, &back[start * kSector], nullptr, nullptr)),
              DIVUVOV_SUCCESS);
  }
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of 32 KiB.
  EXPECT_TRUE(back == expected);
  EXPECT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);

  /* On disk: each flat extent's file holds its part at its offset. */
  uint64_t at = 0;
  for (const Extent &extent : layout.extents) {
    if (extent.file != nullptr) {
      std::string bytes = FileBytes(dir / extent.file);
      // The size must be what MakeDisk wrote: writing the whole disk may not grow or shrink an
      // extent's file.
      ASSERT_EQ(bytes.size(), (extent.fileOffset + extent.sectors) * kSector);
      // Sectors ahead of the extent's offset do not belong to the disk and must still be zero; for
      // a.img these are the first 4096 bytes.
      EXPECT_EQ(bytes.substr(0, extent.fileOffset * kSector),
                std::string(extent.fileOffset * kSector, '\0'));
      EXPECT_TRUE(bytes.substr(extent.fileOffset * kSector) ==
                  data.substr(at * kSector, extent.sectors * kSector));
    }
    // Also advances over zero extents, so the next file is compared with its own part of the data.
    // Here the position is in sectors, whereas Expected counts bytes.
    at += extent.sectors;
  }

  /* And again through a fresh read-only open. */
  ASSERT_EQ(Code(DivuVov_Open(path.c_str(), OPEN_RDONLY, nullptr, &handle)), DIVUVOV_SUCCESS);
  std::string again(capacity * kSector, 'y');
  ASSERT_EQ(Code(DivuVov_Read(handle, 0, capacity, again.data(), nullptr, nullptr)),
            DIVUVOV_SUCCESS);
  EXPECT_TRUE(again == expected);
  EXPECT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
}

// The layout's name becomes part of the test's name, so a new layout needs a unique one made of
// letters, digits and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Layouts, FlatDiskTest, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<Layout> &info) {
                           return std::string(info.param.name);
                         });

// Gives each test one init and a fresh disk of 64 sectors. TearDown gives back exactly one init,
// so a test that calls DivuVov_Exit itself must restore the count before it ends. A test may
// finish with its disk open, because the last exit closes it.
class DiskHandleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(DivuVov_Init());
    path_ = MakeDisk(dir_, kMonolithicFlat);
  }
  void TearDown() override { DivuVov_Exit(); }

  // Cannot use ASSERT because it returns a value, so after a failed open it carries on and returns
  // the handle as the call left it. Callers therefore check for null before using it.
  DiskHandle *Open(uint32_t flags = 0) {
    DiskHandle *handle = nullptr;
    EXPECT_EQ(Code(DivuVov_Open(path_.c_str(), flags, nullptr, &handle)), DIVUVOV_SUCCESS);
    return handle;
  }

  TempDir dir_;
  std::string path_;
};

// Runs a table of flag words through open. A refused word must leave a null handle, its reason in
// the log and no line from the link layer; an accepted one must report its flags back through the
// information record.
TEST_F(DiskHandleTest, OpenFlagsAreCheckedBeforeAnythingOpens) {
  struct FlagCase {
    uint32_t flags;
    uint32_t code;
    // Text that must appear in the log, or null where the case asks for none.
    const char *line;
  };
  // The overlap message prints the complete flag word, not just the bit it objects to: 0x80000000
  // together with OPEN_RDONLY is reported as 0x80000004.
  const FlagCase cases[] = {
      {0, DIVUVOV_SUCCESS, "Opened \""},
      {OPEN_RDONLY | OPEN_BUFFERED, DIVUVOV_SUCCESS, "Opened \""},
      {OPEN_NOIO | OPEN_DIRECT, DIVUVOV_SUCCESS, nullptr},
      {OPEN_PROBE, DIVUVOV_INVAL, "Special flags overlap (0x1000000)?"},
      {0x80000000u | OPEN_RDONLY, DIVUVOV_INVAL, "Special flags overlap (0x80000004)?"},
      {OPEN_READ_CACHE_LINK | OPEN_NOIO, DIVUVOV_INVAL, "Need write access to read cache link."},
      {OPEN_READ_CACHE_LINK | OPEN_RDONLY, DIVUVOV_INVAL, "Need write access to read cache link."},
      {OPEN_DIRECT | OPEN_BUFFERED, DIVUVOV_INVAL,
       "OPEN_DIRECT and OPEN_BUFFERED are mutually exclusive."},
      {OPEN_RDONLY | OPEN_WRONLY, DIVUVOV_INVAL,
       "OPEN_RDONLY and OPEN_WRONLY are mutually exclusive."},
  };
  for (const FlagCase &c : cases) {
    SCOPED_TRACE(testing::Message() << "flags " << std::hex << c.flags);
    // Made anew for each case, so a line logged by an earlier case cannot satisfy this one.
    NewLines log;
    // Starts as a non-null value that is never dereferenced, so finding null after a refusal
    // proves that the call cleared it.
    DiskHandle *handle = reinterpret_cast<DiskHandle *>(1);
    DivuVovError error = DivuVov_Open(path_.c_str(), c.flags, nullptr, &handle);
    EXPECT_EQ(Code(error), c.code);
    if (c.line != nullptr) {
      EXPECT_TRUE(log.Saw(c.line));
    }
    if (c.code != DIVUVOV_SUCCESS) {
      EXPECT_EQ(handle, nullptr);
      EXPECT_FALSE(log.Saw("DIVUVOV-LINK")) << "nothing is opened";
      continue;
    }
    ASSERT_NE(handle, nullptr);
    // An open without I/O succeeds but does not log the "Opened" line, so the line must be present
    // exactly when OPEN_NOIO is absent.
    EXPECT_EQ(log.Saw("Opened \""), (c.flags & OPEN_NOIO) == 0);
    DivuVovInfo *info = nullptr;
    ASSERT_EQ(Code(DivuVov_GetInfo(handle, &info)), DIVUVOV_SUCCESS);
    if ((c.flags & OPEN_NOIO) != 0) {
      /* Without I/O the disk is opened buffered. */
      EXPECT_EQ(info->openFlags, OPEN_NOIO | OPEN_BUFFERED);
    } else {
      EXPECT_EQ(info->openFlags, c.flags);
    }
    DivuVov_FreeInfo(info);
    EXPECT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
  }
}

// A null path or a null place for the handle is answered with DIVUVOV_INVAL. For a missing file
// the test asks only for some failure, a null handle and a log line naming the path and flags.
TEST_F(DiskHandleTest, MissingArgumentsAndAMissingFile) {
  DiskHandle *handle = nullptr;
  EXPECT_EQ(Code(DivuVov_Open(nullptr, 0, nullptr, &handle)), DIVUVOV_INVAL);
  EXPECT_EQ(Code(DivuVov_Open(path_.c_str(), 0, nullptr, nullptr)), DIVUVOV_INVAL);
  NewLines log;
  std::string missing = dir_ / "missing.plax";
  EXPECT_TRUE(DivuVov_IsFailure(DivuVov_Open(missing.c_str(), 0, nullptr, &handle)));
  EXPECT_EQ(handle, nullptr);
  EXPECT_TRUE(log.Saw("Failed to open '" + missing + "' with flags 0"));
  EXPECT_TRUE(DivuVov_IsValidDisk(path_.c_str()));
  EXPECT_FALSE(DivuVov_IsValidDisk(missing.c_str()));
}

// Opening a FIFO can block until another process opens its other end, so an open that went ahead
// regardless could hang the whole test run.
TEST_F(DiskHandleTest, AFifoInPlaceOfTheExtentFailsTheOpenInsteadOfHangingIt) {
  std::string descriptor = dir_ / "fifo.plax";
  ASSERT_FALSE(MakeFlatDisk(descriptor, 64).empty());
  // Shows first that the intact disk opens with the same three flag sets; the failures further
  // down can then come only from the swapped extent.
  for (uint32_t flags : {0u, uint32_t{OPEN_RDONLY}, uint32_t{OPEN_NOIO}}) {
    DiskHandle *handle = nullptr;
    ASSERT_EQ(Code(DivuVov_Open(descriptor.c_str(), flags, nullptr, &handle)), DIVUVOV_SUCCESS);
    EXPECT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
  }
  std::string extent = FlatDiskExtentPath(descriptor);
  ASSERT_EQ(unlink(extent.c_str()), 0);
  // The FIFO takes the extent's old path, so the descriptor stays as it was and still points at
  // it.
  ASSERT_EQ(mkfifo(extent.c_str(), 0600), 0);
  for (uint32_t flags : {0u, uint32_t{OPEN_RDONLY}, uint32_t{OPEN_NOIO}}) {
    DiskHandle *handle = nullptr;
    EXPECT_TRUE(DivuVov_IsFailure(DivuVov_Open(descriptor.c_str(), flags, nullptr, &handle)))
        << std::hex << flags;
    EXPECT_EQ(handle, nullptr);
  }
}

TEST_F(DiskHandleTest, ClosingTwiceAnswersInvalAndNothingWorksWithoutInit) {
  DiskHandle *handle = Open();
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
  // The old handle value is passed in again after the close. The calls must recognize that it no
  // longer names an open disk and answer DIVUVOV_INVAL, and GetInfo must leave its output null.
  EXPECT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_INVAL);
  EXPECT_EQ(Code(DivuVov_Flush(handle)), DIVUVOV_INVAL);
  DivuVovInfo *info = nullptr;
  EXPECT_EQ(Code(DivuVov_GetInfo(handle, &info)), DIVUVOV_INVAL);
  EXPECT_EQ(info, nullptr);

  // Gives back the fixture's only init, so the count is zero. The same closed handle that was
  // answered with DIVUVOV_INVAL now gets DIVUVOV_NOINIT: the missing init is reported first.
  DivuVov_Exit();
  DiskHandle *none = nullptr;
  EXPECT_EQ(Code(DivuVov_Open(path_.c_str(), 0, nullptr, &none)), DIVUVOV_NOINIT);
  EXPECT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_NOINIT);
  // Takes an init again, so that the exit in TearDown has one to give back.
  ASSERT_TRUE(DivuVov_Init());
}

// Follows the init count: the fixture makes it 1 and this test 2, the first exit leaves 1 with the
// disk still usable, and the second reaches 0 and closes it. The init near the end brings it back
// to 1 for TearDown.
TEST_F(DiskHandleTest, NestedInitKeepsDisksOpenUntilTheLastExitClosesThem) {
  ASSERT_TRUE(DivuVov_Init());
  DiskHandle *handle = Open();
  ASSERT_NE(handle, nullptr);
  std::string data = PatternBytes(0, kSector);
  ASSERT_EQ(Code(DivuVov_Write(handle, 3, 1, data.data(), nullptr, nullptr)), DIVUVOV_SUCCESS);
  // Walks the open handles while one exists; nothing is checked beyond the call returning.
  DivuVov_ForEachHandle();

  DivuVov_Exit();
  ASSERT_TRUE(DivuVovHandleIsValid(handle)) << "only the last exit closes disks";
  std::string back(kSector, '\0');
  EXPECT_EQ(Code(DivuVov_Read(handle, 3, 1, back.data(), nullptr, nullptr)), DIVUVOV_SUCCESS);
  EXPECT_EQ(back, data);

  DivuVov_Exit();
  EXPECT_FALSE(DivuVovIsInitialized());
  EXPECT_FALSE(DivuVovHandleIsValid(handle));
  /* The exit wrote the renewed content id back: the disk is no longer new. */
  EXPECT_EQ(FileBytes(path_).find("CID=fffffffe"), std::string::npos);

  ASSERT_TRUE(DivuVov_Init());
  // The old handle went with the last exit, so the disk is opened anew; the sector written before
  // must have reached the file without an explicit close.
  handle = Open();
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(Code(DivuVov_Read(handle, 3, 1, back.data(), nullptr, nullptr)), DIVUVOV_SUCCESS);
  EXPECT_EQ(back, data);
}

TEST_F(DiskHandleTest, ZeroSectorsAndMissingBuffers) {
  DiskHandle *handle = Open();
  ASSERT_NE(handle, nullptr);
  NewLines log;
  char byte = 'q';
  // A request for zero sectors succeeds without touching the buffer, which must still hold 'q',
  // and without reaching the link layer, whose log prefix must not appear.
  EXPECT_EQ(Code(DivuVov_Read(handle, 0, 0, &byte, nullptr, nullptr)), DIVUVOV_SUCCESS);
  /* Even at the end of the disk: nothing reaches the chain. */
  EXPECT_EQ(Code(DivuVov_Read(handle, 64, 0, &byte, nullptr, nullptr)), DIVUVOV_SUCCESS);
  EXPECT_EQ(byte, 'q');
  EXPECT_FALSE(log.Saw("DIVUVOV-LINK")) << log.Text();

  struct Heard {
    int calls = 0;
    DivuVovError error = 0;
  } heard;
  auto completion = [](void *data, DivuVovError error) {
    auto *h = static_cast<Heard *>(data);
    h->calls++;
    h->error = error;
  };
  // With a completion the call itself answers DIVUVOV_ASYNC even for an empty request, and the
  // real result goes to the completion. The count is checked without a flush, so the completion
  // must have run before the call returned.
  EXPECT_EQ(Code(DivuVov_Read(handle, 0, 0, &byte, completion, &heard)), DIVUVOV_ASYNC);
  EXPECT_EQ(heard.calls, 1);
  EXPECT_EQ(Code(heard.error), DIVUVOV_SUCCESS);

  // A missing buffer is reported on the same two paths: as the return value without a completion,
  // and through the completion, as its second call, when one is given.
  EXPECT_EQ(Code(DivuVov_Read(handle, 0, 1, nullptr, nullptr, nullptr)), DIVUVOV_INVAL);
  EXPECT_EQ(Code(DivuVov_Read(handle, 0, 1, nullptr, completion, &heard)), DIVUVOV_ASYNC);
  EXPECT_EQ(heard.calls, 2);
  EXPECT_EQ(Code(heard.error), DIVUVOV_INVAL);
  EXPECT_EQ(Code(DivuVov_Write(handle, 0, 1, nullptr, nullptr, nullptr)), DIVUVOV_INVAL);
}

TEST_F(DiskHandleTest, CompletionsHearTheResultOnceAndTheDataIsThere) {
  DiskHandle *handle = Open();
  ASSERT_NE(handle, nullptr);
  // The pattern starts at byte 4096, which is the disk offset of sector 8, where the data is
  // written.
  std::string data = PatternBytes(4096, 4 * kSector);
  struct Heard {
    int calls = 0;
    DivuVovError error = 0;
  } heard;
  auto completion = [](void *data, DivuVovError error) {
    auto *h = static_cast<Heard *>(data);
    h->calls++;
    h->error = error;
  };
  ASSERT_EQ(Code(DivuVov_Write(handle, 8, 4, data.data(), completion, &heard)), DIVUVOV_ASYNC);
  // An asynchronous request may finish after its call returns, so the test flushes before it looks
  // at the counter, the error or the buffer.
  ASSERT_EQ(Code(DivuVov_Flush(handle)), DIVUVOV_SUCCESS);
  EXPECT_EQ(heard.calls, 1);
  EXPECT_EQ(Code(heard.error), DIVUVOV_SUCCESS);
  std::string back(4 * kSector, '\0');
  ASSERT_EQ(Code(DivuVov_Read(handle, 8, 4, back.data(), completion, &heard)), DIVUVOV_ASYNC);
  ASSERT_EQ(Code(DivuVov_Flush(handle)), DIVUVOV_SUCCESS);
  EXPECT_EQ(heard.calls, 2);
  EXPECT_EQ(back, data);

  /* Past the end: the failure arrives through the completion and is logged. */
  NewLines log;
  // The disk ends at sector 64 and this request would reach 62 + 4 = 66. Its first two sectors
  // exist, but the request fails as a whole.
  EXPECT_EQ(Code(DivuVov_Read(handle, 62, 4, back.data(), nullptr, nullptr)), DIVUVOV_OUTOFRANGE);
  EXPECT_EQ(Code(DivuVov_Read(handle, 62, 4, back.data(), completion, &heard)), DIVUVOV_ASYNC);
  ASSERT_EQ(Code(DivuVov_Flush(handle)), DIVUVOV_SUCCESS);
  EXPECT_EQ(heard.calls, 3);
  EXPECT_EQ(Code(heard.error), DIVUVOV_OUTOFRANGE);
  // One line for the direct read and one for the read with a completion; the flush in between
  // makes sure the second has been logged.
  EXPECT_EQ(log.Count("RWv failed ioId: #"), 2u);
}

TEST_F(DiskHandleTest, AReadOnlyOpenRefusesWritesAndKeepsTheFile) {
  // Both files are read before the open, so the comparison at the end also covers anything that
  // opening or closing might write.
  std::string before = FileBytes(dir_ / "disk-flat.plax");
  std::string descriptor = FileBytes(path_);
  DiskHandle *handle = Open(OPEN_RDONLY);
  ASSERT_NE(handle, nullptr);
  std::string data = PatternBytes(0, kSector);
  EXPECT_EQ(Code(DivuVov_Write(handle, 0, 1, data.data(), nullptr, nullptr)), DIVUVOV_RDONLY);
  // Disk data base entries live in the descriptor, so setting one is refused like a sector write.
  EXPECT_EQ(Code(DivuVov_DBSet(handle, "uuid", "x")), DIVUVOV_RDONLY);
  EXPECT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
  EXPECT_TRUE(FileBytes(dir_ / "disk-flat.plax") == before);
  EXPECT_EQ(FileBytes(path_), descriptor);
}

TEST_F(DiskHandleTest, InformationRecord) {
  DivuVov_FreeInfo(nullptr);
  /* A relative name comes back as a full path. */
  char *previous = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  DiskHandle *handle = nullptr;
  DivuVovInfo *info = nullptr;
  // The result is not asserted until Restore exists: a failed ASSERT returns at once, and the
  // process would stay in the temporary directory for the tests that follow.
  DivuVovError error = DivuVov_OpenWithInfo("disk.plax", 0, nullptr, &handle, &info);
  /* The disk keeps its relative name, so the directory stays until it is closed. */
  struct Restore {
    char *previous;
    ~Restore() {
      EXPECT_EQ(chdir(previous), 0);
      free(previous);
    }
  } restore{previous};
  ASSERT_EQ(Code(error), DIVUVOV_SUCCESS);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->capacity, 64u);
  EXPECT_EQ(info->createType, DIVUVOV_CREATETYPE_MONOLITHIC_FLAT);
  EXPECT_EQ(info->topCreateType, DIVUVOV_CREATETYPE_MONOLITHIC_FLAT);
  ASSERT_EQ(info->numLinks, 1);
  EXPECT_STREQ(info->linkNames[0], path_.c_str());
  EXPECT_EQ(info->contentID, 0xfffffffeu);
  EXPECT_EQ(info->parentContentID, 0xffffffffu);
  EXPECT_TRUE(info->childUnchanged) << "a new disk";
  EXPECT_EQ(info->parentFileNameHint, nullptr);
  EXPECT_EQ(info->devicePath, nullptr);
  EXPECT_EQ(info->extentAllocKind, -1);
  EXPECT_TRUE(info->deletable);
  EXPECT_FALSE(info->nativeSnapshot);
  // Opening the disk does not count as a request.
  EXPECT_EQ(info->numIOs, 0u);
  DivuVov_FreeInfo(info);

  /* The first write renews the content id; the counters count it. */
  std::string data = PatternBytes(0, kSector);
  ASSERT_EQ(Code(DivuVov_Write(handle, 0, 1, data.data(), nullptr, nullptr)), DIVUVOV_SUCCESS);
  ASSERT_EQ(Code(DivuVov_GetInfo(handle, &info)), DIVUVOV_SUCCESS);
  // The id must differ from the fffffffe of a new disk, and childUnchanged turns false along with
  // it.
  EXPECT_NE(info->contentID, 0xfffffffeu);
  EXPECT_FALSE(info->childUnchanged);
  EXPECT_EQ(info->numIOs, 1u);
  uint32_t cid = 0;
  EXPECT_EQ(Code(DivuVov_GetContentID(handle, &cid)), DIVUVOV_SUCCESS);
  EXPECT_EQ(cid, info->contentID);
  EXPECT_EQ(Code(DivuVov_GetContentID(handle, nullptr)), DIVUVOV_INVAL);
  DivuVov_FreeInfo(info);

  /* Written back: the parent content id and the create type. */
  ASSERT_EQ(Code(DivuVov_GetInfo(handle, &info)), DIVUVOV_SUCCESS);
  info->parentContentID = 0x12345678;
  info->createType = DIVUVOV_CREATETYPE_CUSTOM;
  EXPECT_EQ(Code(DivuVov_SetInfo(handle, info)), DIVUVOV_SUCCESS);
  DivuVov_FreeInfo(info);
  EXPECT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
  // Read after the close, so the text is what a later open would find; the id appears as eight
  // lowercase hex digits.
  std::string descriptor = FileBytes(path_);
  EXPECT_NE(descriptor.find("parentCID=12345678"), std::string::npos) << descriptor;
  EXPECT_NE(descriptor.find("createType=\"custom\""), std::string::npos) << descriptor;
}

TEST_F(DiskHandleTest, DiskDataBaseThroughTheHandle) {
  DiskHandle *handle = Open();
  ASSERT_NE(handle, nullptr);
  char *value = nullptr;
  // Keys are given without the "ddb." prefix that the descriptor's line carries. The value comes
  // back as an allocated string, which the caller frees.
  ASSERT_EQ(Code(DivuVov_DBGet(handle, "adapterType", &value)), DIVUVOV_SUCCESS);
  EXPECT_STREQ(value, "lsilogic");
  free(value);
  ASSERT_EQ(Code(DivuVov_DBSet(handle, "uuid", "60 00 C2 9a")), DIVUVOV_SUCCESS);
  EXPECT_EQ(Code(DivuVov_DBGet(handle, nullptr, &value)), DIVUVOV_INVAL);
  EXPECT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
  EXPECT_EQ(Code(DivuVov_DBGet(handle, "uuid", &value)), DIVUVOV_INVAL);
  // Returns a pointer and not an error, so null is the answer for a closed handle.
  EXPECT_EQ(DivuVov_DBEnum(handle), nullptr);

  handle = Open();
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(Code(DivuVov_DBGet(handle, "uuid", &value)), DIVUVOV_SUCCESS);
  EXPECT_STREQ(value, "60 00 C2 9a");
  free(value);
  EXPECT_EQ(Code(DivuVov_DBRemove(handle, "uuid")), DIVUVOV_SUCCESS);
  // A key that is absent is not a failure: the call succeeds and sets the value to null, so
  // callers must check the pointer and not just the code.
  ASSERT_EQ(Code(DivuVov_DBGet(handle, "uuid", &value)), DIVUVOV_SUCCESS);
  EXPECT_EQ(value, nullptr);
  uint32_t adapter = 0;
  EXPECT_EQ(Code(DivuVov_GetAdapterType(handle, &adapter)), DIVUVOV_SUCCESS);
  EXPECT_EQ(adapter, DIVUVOV_ADAPTER_LSILOGIC);
}

TEST_F(DiskHandleTest, TraceLevelTwoWritesOneLineAndOneEntryLinePerRequest) {
  DiskHandle *handle = Open();
  ASSERT_NE(handle, nullptr);
  // A global setting, so it goes back to 0 right after the read; otherwise later requests in this
  // process would be traced as well.
  divuVovMiscOptions.traceLevel = 2;
  std::string buffer(3 * kSector, '\0');
  NewLines log;
  ASSERT_EQ(Code(DivuVov_Read(handle, 5, 3, buffer.data(), nullptr, nullptr)), DIVUVOV_SUCCESS);
  divuVovMiscOptions.traceLevel = 0;
  EXPECT_EQ(log.Count("DIVUVOV-LIB   : TRACE: read  s: 5    n: 3 : 1\n"), 1u);
  /* The entry line names the caller's buffer (in the log's own pointer form) and its length. */
  EXPECT_EQ(log.Count("DIVUVOV-LIB   : TRACE: [0]: "), 1u) << log.Text();
  // Three sectors of 512 bytes make the 1536 in the entry line.
  EXPECT_EQ(log.Count(":1536\n"), 1u);
  EXPECT_EQ(log.Count("TRACE:"), 2u);
  EXPECT_EQ(log.Count("CHECKSUM"), 0u);

  /* Level 4 adds the request's and each sector's checksum. */
  divuVovMiscOptions.traceLevel = 4;
  ASSERT_EQ(Code(DivuVov_Read(handle, 5, 3, buffer.data(), nullptr, nullptr)), DIVUVOV_SUCCESS);
  divuVovMiscOptions.traceLevel = 0;
  // The same log object is still counting. That is harmless here, because the read at level 2 was
  // just shown to write no checksum line: one for the request and three for its sectors are all
  // new.
  EXPECT_EQ(log.Count("CHECKSUM: read  s: 5    n: 3 : "), 1u);
  EXPECT_EQ(log.Count("CHECKSUM:  sector: "), 3u);
}

TEST_F(DiskHandleTest, TheCheckRoadHandsBackAHandleOrAFailure) {
  DiskHandle *handle = nullptr;
  ASSERT_EQ(Code(DivuVov_Open(path_.c_str(), OPEN_CHECK, nullptr, &handle)), DIVUVOV_SUCCESS);
  ASSERT_TRUE(DivuVovHandleIsValid(handle));
  EXPECT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);

  /* A child whose parent is missing: the child alone opens, but the caller asked for the chain
   * and hears that it failed, with no handle. */
  TempDir childDir;
  // Works on a copy, because the shared layout must keep its create type for the other tests.
  Layout child = kMonolithicFlat;
  child.createType = "custom";
  std::string childPath = MakeDisk(childDir, child, "parentFileNameHint=\"missing.plax\"\n");
  std::string text = FileBytes(childPath);
  // The 18 is the length of "parentCID=" plus eight digits. An id other than ffffffff makes the
  // disk a child, together with the hint for a parent file that does not exist.
  text.replace(text.find("parentCID=ffffffff"), 18, "parentCID=1234abcd");
  WriteText(childPath, text);
  ASSERT_EQ(Code(DivuVov_Open(childPath.c_str(), 0, nullptr, &handle)), DIVUVOV_SUCCESS)
      << "the child alone is sound";
  EXPECT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
  handle = reinterpret_cast<DiskHandle *>(1);
  NewLines log;
  // OPEN_PARENT asks for the whole chain, so the missing parent now matters. The handle was set to
  // a non-null value first, to show that the failure clears it.
  EXPECT_EQ(Code(DivuVov_Open(childPath.c_str(), OPEN_PARENT | OPEN_CHECK, nullptr, &handle)),
            DIVUVOV_OPENPARENT);
  EXPECT_EQ(handle, nullptr);
  EXPECT_TRUE(log.Saw("Cannot open child disk '" + childPath + "' : "));
}

TEST_F(DiskHandleTest, ThreadsReadAndWriteOneHandleAtOnce) {
  DiskHandle *handle = Open();
  ASSERT_NE(handle, nullptr);
  /* The first write renews the content id in the descriptor, once, before the threads start. */
  std::string first = PatternBytes(0, kSector);
  // Sector 63 belongs to the last thread's range, which is harmless because this write ends before
  // the threads start.
  ASSERT_EQ(Code(DivuVov_Write(handle, 63, 1, first.data(), nullptr, nullptr)), DIVUVOV_SUCCESS);
  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  // One slot per thread, sized in advance: each thread changes only its own element, so the
  // counters need no lock.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([handle, t, &failures] {
      /* Each thread owns sixteen sectors. */
      uint64_t first = static_cast<uint64_t>(t) * 16;
      for (int round = 0; round < 200; round++) {
        uint64_t sector = first + static_cast<uint64_t>(round % 16);
        // The pattern's start moves with the round. For sector 3 it is 6 sectors in at round 3 and
        // 22 at round 19, so successive writes to a sector ask for different data.
        std::string data = PatternBytes((sector + static_cast<uint64_t>(round)) * kSector, kSector);
        std::string back(kSector, '\0');
        if (Code(DivuVov_Write(handle, sector, 1, data.data(), nullptr, nullptr)) != 0 ||
            Code(DivuVov_Read(handle, sector, 1, back.data(), nullptr, nullptr)) != 0 ||
            back != data) {
          failures[static_cast<size_t>(t)]++;
        }
      }
    });
  }
  // The counters may be read only after the joins, when no thread can still be changing them.
  for (std::thread &thread : threads) {
    thread.join();
  }
  for (int t = 0; t < kThreads; t++) {
    EXPECT_EQ(failures[static_cast<size_t>(t)], 0) << "thread " << t;
  }
  DivuVovInfo *info = nullptr;
  ASSERT_EQ(Code(DivuVov_GetInfo(handle, &info)), DIVUVOV_SUCCESS);
  // Each thread makes 200 writes and 200 reads, and one write came before them: 4 * 400 + 1 =
  // 1601. A lower number would mean that concurrent updates of the counter were lost.
  EXPECT_EQ(info->numIOs, kThreads * 400u + 1);
  DivuVov_FreeInfo(info);
}

}  // namespace
