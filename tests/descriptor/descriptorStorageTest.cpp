#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "descriptorTestSupport.h"
#include "divuVov.h"
#include "testFiles.h"

namespace {

void WriteBytes(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

/* Every line a reader yields, then how it ended. */
struct ReadResult {
  std::vector<std::string> lines;
  DescriptorReadLineResult end;
};

ReadResult ReadAll(DescriptorLineSource source, void *sourceData) {
  ReadResult result;
  char *line = nullptr;
  DescriptorReadLineResult status;
  while ((status = source(sourceData, &line)) == DESCRIPTOR_READ_LINE) {
    result.lines.emplace_back(line);
    free(line);
  }
  EXPECT_EQ(line, nullptr);
  result.end = status;
  return result;
}

/* The lines of a file's region (offset 0 and all ones: the whole file). */
ReadResult ReadFileLines(const std::string &path, uint64_t offset = 0, uint64_t size = UINT64_MAX) {
  Descriptor *descriptor = DescriptorNew(path.c_str());
  EXPECT_EQ(
      FileIO_Open(&descriptor->descriptorFile, path.c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN),
      FILEIO_SUCCESS);
  DescriptorLineReader *reader = DescriptorLineReaderCreate(descriptor, offset, size);
  ReadResult result = ReadAll(DescriptorFileReadLine, reader);
  DescriptorLineReaderFree(reader);
  DescriptorFree(descriptor);
  return result;
}

ReadResult ReadMemoryLines(const std::string &text) {
  DescriptorMemoryReader reader;
  DescriptorMemoryReaderInit(&reader, text.data(), text.size());
  return ReadAll(DescriptorMemoryReadLine, &reader);
}

using Lines = std::vector<std::string>;

TEST(DescriptorLineReader, LineEndsAndTheEndOfTheText) {
  ScratchDirectory scratch;
  struct Case {
    std::string bytes;
    Lines lines;
  };
  const Case cases[] = {
      {"a\nb\rc\r\nd", {"a", "b", "c", "d"}},
      {"a\n\nb\n", {"a", "", "b"}},
      {"\r\r\n\n", {"", "", ""}},
      {"one\ntwo\0three\nfour\n", {"one", "two"}},
      {std::string("par\0tial", 8), {"par"}},
      {std::string("\0after", 6), {}},
      {"", {}},
  };
  for (const Case &c : cases) {
    std::string path = scratch.File("lines.plax");
    WriteBytes(path, c.bytes);
    ReadResult fromFile = ReadFileLines(path);
    EXPECT_EQ(fromFile.lines, c.lines);
    EXPECT_EQ(fromFile.end, DESCRIPTOR_READ_END);
    ReadResult fromMemory = ReadMemoryLines(c.bytes);
    EXPECT_EQ(fromMemory.lines, c.lines);
    EXPECT_EQ(fromMemory.end, DESCRIPTOR_READ_END);
  }
}

TEST(DescriptorLineReader, LongLinesComeInPiecesFromFilesOnly) {
  ScratchDirectory scratch;
  std::string path = scratch.File("long.plax");
  const std::string exact(DESCRIPTOR_MAX_LINE, 'x');
  const std::string over(DESCRIPTOR_MAX_LINE + 1, 'y');
  struct Case {
    std::string bytes;
    Lines fileLines;
    Lines memoryLines;
  };
  const Case cases[] = {
      {exact + "\nz\n", {exact, "z"}, {exact, "z"}},
      {exact + "\r\nz\n", {exact, "z"}, {exact, "z"}},
      {exact, {exact}, {exact}},
      {over + "\nz\n", {over.substr(0, DESCRIPTOR_MAX_LINE), "y", "z"}, {over, "z"}},
  };
  for (const Case &c : cases) {
    WriteBytes(path, c.bytes);
    EXPECT_EQ(ReadFileLines(path).lines, c.fileLines);
    EXPECT_EQ(ReadMemoryLines(c.bytes).lines, c.memoryLines);
  }
}

TEST(DescriptorLineReader, ACrLfPairSplitByARefillIsOneLineEnd) {
  ScratchDirectory scratch;
  std::string path = scratch.File("boundary.plax");
  /* The reader refills every 16384 bytes: put CR last in the first fill, LF first in the next. */
  std::string bytes;
  const std::string chunk(4000, 'a');
  Lines expected;
  for (int index = 0; index < 4; index++) {
    bytes += chunk + "\n";
    expected.push_back(chunk);
  }
  std::string filler(16383 - bytes.size(), 'b');
  bytes += filler + "\r\nnext\n";
  expected.push_back(filler);
  expected.push_back("next");
  ASSERT_EQ(bytes[16383], '\r');
  WriteBytes(path, bytes);
  EXPECT_EQ(ReadFileLines(path).lines, expected);
}

TEST(DescriptorLineReader, AnEmbeddedAreaIsReadAloneAndEndsAtItsPadding) {
  ScratchDirectory scratch;
  std::string path = scratch.File("sparse.plax");
  std::string bytes = std::string(512, '\x5a') + "version=1\nRW 8 ZERO\n";
  bytes.resize(512 + 1024, '\0');
  bytes += "after the area\n";
  WriteBytes(path, bytes);
  ReadResult result = ReadFileLines(path, 512, 1024);
  EXPECT_EQ(result.lines, (Lines{"version=1", "RW 8 ZERO"}));
  EXPECT_EQ(result.end, DESCRIPTOR_READ_END);
  /* An area without padding ends at its size. */
  EXPECT_EQ(ReadFileLines(path, 512, 14).lines, (Lines{"version=1", "RW 8"}));
}

TEST(DescriptorLineReader, AReadFailureEndsTheTextAsFailed) {
  Descriptor *descriptor = DescriptorNew("/nonexistent/descriptor.plax");
  DescriptorLineReader *reader = DescriptorLineReaderCreate(descriptor, 0, UINT64_MAX);
  ReadResult result = ReadAll(DescriptorFileReadLine, reader);
  EXPECT_TRUE(result.lines.empty());
  EXPECT_EQ(result.end, DESCRIPTOR_READ_FAILED);
  DescriptorLineReaderFree(reader);
  DescriptorFree(descriptor);
}

TEST(DescriptorParseFile, FromItsOwnFileOrItsEmbeddedArea) {
  ScratchDirectory scratch;
  const std::string text =
      "# Disk "
      "DescriptorFile\r\nversion=1\r\nencoding=\"UTF-8\"\r\ncreateType=\"monolithicSparse\"\r\n"
      "RW 2048 SPARSE \"whatever.plax\"\r\nddb.adapterType = \"ide\"\r\n";
  std::string own = scratch.File("own.plax");
  WriteBytes(own, text);
  Descriptor *descriptor = DescriptorNew(own.c_str());
  ASSERT_EQ(DescriptorParseFile(descriptor, 0, nullptr, nullptr, nullptr), 0u);
  EXPECT_EQ(DDBValue(descriptor, "adapterType"), "ide");
  EXPECT_FALSE(FileIO_IsValid(&descriptor->descriptorFile));
  DescriptorFree(descriptor);

  std::string sparse = scratch.File("sparse.plax");
  std::string bytes = std::string(512, '\x01') + text;
  bytes.resize(512 + 2048, '\0');
  bytes += std::string(512, '\x02');
  WriteBytes(sparse, bytes);
  descriptor = DescriptorNew(sparse.c_str());
  descriptor->embeddedOffset = 512;
  descriptor->embeddedSize = 2048;
  ASSERT_EQ(DescriptorParseFile(descriptor, 0, nullptr, nullptr, nullptr), 0u);
  EXPECT_STREQ(descriptor->extents[0].fileText, "\"sparse.plax\"");

  /* A rewrite goes back into the area, whole, and leaves the rest of the file alone. */
  DDB_Set(descriptor->ddb, "adapterType", "lsilogic");
  descriptor->dirty = true;
  ASSERT_EQ(DescriptorWriteNormal(descriptor), 0u);
  EXPECT_FALSE(descriptor->dirty);
  DescriptorFree(descriptor);
  std::string after = ReadFile(sparse);
  ASSERT_EQ(after.size(), bytes.size());
  EXPECT_EQ(after.substr(0, 512), bytes.substr(0, 512));
  EXPECT_EQ(after.substr(512 + 2048), bytes.substr(512 + 2048));
  descriptor = DescriptorNew(sparse.c_str());
  descriptor->embeddedOffset = 512;
  descriptor->embeddedSize = 2048;
  ASSERT_EQ(DescriptorParseFile(descriptor, 0, nullptr, nullptr, nullptr), 0u);
  EXPECT_EQ(DDBValue(descriptor, "adapterType"), "lsilogic");
  DescriptorFree(descriptor);
}

TEST(DescriptorWriteFile, ReplacesAFileOfItsOwnWithExactlyTheNewText) {
  ScratchDirectory scratch;
  std::string path = scratch.File("disk.plax");
  WriteBytes(path, std::string(5000, 'o') + "\n");
  chmod(path.c_str(), 0640);
  const std::string text = "version=1\nRW 8 ZERO\n";
  ASSERT_EQ(DescriptorWriteFile(path.c_str(), 0, 0, text.data(), text.size()), 0u);
  EXPECT_EQ(ReadFile(path), text);
  struct stat status;
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
  EXPECT_FALSE(File_Exists((path + "~").c_str()));
}

TEST(DescriptorWriteFile, AnEmbeddedAreaIsWrittenWhole) {
  ScratchDirectory scratch;
  std::string path = scratch.File("sparse.plax");
  const std::string before =
      std::string(512, 'H') + std::string(1024, '\xaa') + std::string(512, 'G');
  WriteBytes(path, before);
  const std::string text = "version=1\nRW 8 ZERO\n";
  ASSERT_EQ(DescriptorWriteFile(path.c_str(), 512, 1024, text.data(), text.size()), 0u);
  std::string expected = before;
  expected.replace(512, 1024, text + std::string(1024 - text.size(), '\0'));
  EXPECT_EQ(ReadFile(path), expected);

  /* A text that fills the area exactly still fits. */
  const std::string full(1023, 'f');
  ASSERT_EQ(DescriptorWriteFile(path.c_str(), 512, 1024, (full + "\n").data(), 1024), 0u);
}

TEST(DescriptorWriteFile, TextsTheReaderCouldNotTakeAreRefusedAndNothingIsWritten) {
  ScratchDirectory scratch;
  std::string own = scratch.File("own.plax");
  std::string sparse = scratch.File("sparse.plax");
  const std::string ownBefore = "version=1\nRW 8 ZERO\n";
  const std::string sparseBefore = std::string(2048, '\xaa');
  WriteBytes(own, ownBefore);
  WriteBytes(sparse, sparseBefore);

  /* The longest line allowed: 8192 bytes with its line end. */
  const std::string longest = std::string(DESCRIPTOR_MAX_LINE - 1, 'l') + "\n";
  ASSERT_EQ(DescriptorWriteFile(own.c_str(), 0, 0, longest.data(), longest.size()), 0u);
  WriteBytes(own, ownBefore);

  LogCapture log;
  const std::string tooLong = std::string(DESCRIPTOR_MAX_LINE, 'l') + "\n";
  EXPECT_EQ(
      DivuVov_ErrorCode(DescriptorWriteFile(own.c_str(), 0, 0, tooLong.data(), tooLong.size())),
      DIVUVOV_INVAL);
  const std::string overArea(1025, '\n');
  EXPECT_EQ(DivuVov_ErrorCode(
                DescriptorWriteFile(sparse.c_str(), 512, 1024, overArea.data(), overArea.size())),
            DIVUVOV_NOSPACE);
  EXPECT_TRUE(log.Saw(
      "DIVUVOV-DSCPTR: The new descriptor file is longer than the embedded descriptor size.\n"));
  EXPECT_EQ(ReadFile(own), ownBefore);
  EXPECT_EQ(ReadFile(sparse), sparseBefore);

  EXPECT_EQ(DivuVov_ErrorCode(DescriptorWriteFile(scratch.File("missing.plax").c_str(), 0, 0,
                                                  ownBefore.data(), ownBefore.size())),
            DIVUVOV_FILENOTFOUND);
  EXPECT_FALSE(File_Exists(scratch.File("missing.plax").c_str()));
}

/* Runs the rewrite as a user who may write the file but not create files beside it. The result
 * is the error, and whether the failure came from the temporary file. */
DivuVovError RewriteWithoutDirectoryWrite(const std::string &scratch, const std::string &directory,
                                          const std::string &path, const std::string &text,
                                          bool *temporaryRefused) {
  const char kTemporaryRefused[] = "Couldn't open temporary descriptor file for writing";
  if (geteuid() != 0) {
    chmod(directory.c_str(), 0555);
    LogCapture log;
    DivuVovError error = DescriptorWriteFile(path.c_str(), 0, 0, text.data(), text.size());
    *temporaryRefused = log.Saw(kTemporaryRefused);
    chmod(directory.c_str(), 0755);
    return error;
  }
  const uid_t nobody = 65534;
  chmod(scratch.c_str(), 0755);
  chmod(directory.c_str(), 0755);
  if (chown(path.c_str(), nobody, nobody) != 0) {
    ADD_FAILURE() << "chown";
    return 0;
  }
  pid_t child = fork();
  if (child == 0) {
    if (setresgid(nobody, nobody, nobody) != 0 || setresuid(nobody, nobody, nobody) != 0) {
      _exit(10);
    }
    LogCapture log;
    DivuVovError error = DescriptorWriteFile(path.c_str(), 0, 0, text.data(), text.size());
    _exit(static_cast<int>(DivuVov_ErrorCode(error)) | (log.Saw(kTemporaryRefused) ? 0x80 : 0));
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 10) {
    ADD_FAILURE() << "child status " << status;
    return 0;
  }
  *temporaryRefused = (WEXITSTATUS(status) & 0x80) != 0;
  return DivuVov_MakeError(WEXITSTATUS(status) & 0x7F, 0, 0);
}

TEST(DescriptorWriteFile, ADirectoryThatRefusesNewFilesLeavesTheOldDescriptor) {
  ScratchDirectory scratch;
  std::string directory = scratch.File("disks");
  ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
  std::string path = directory + "/disk.plax";
  const std::string before = "# Disk DescriptorFile\nversion=1\nRW 8 ZERO\n";
  WriteBytes(path, before);
  chmod(path.c_str(), 0644);

  /* Writable file: the same rewrite works where the directory allows it. */
  const std::string after = "# Disk DescriptorFile\nversion=2\nRW 16 ZERO\n";
  ASSERT_EQ(DescriptorWriteFile(path.c_str(), 0, 0, before.data(), before.size()), 0u);

  bool temporaryRefused = false;
  DivuVovError error =
      RewriteWithoutDirectoryWrite(scratch.Path(), directory, path, after, &temporaryRefused);
  EXPECT_EQ(DivuVov_ErrorCode(error), DIVUVOV_FILENOPERMISSION);
  EXPECT_TRUE(temporaryRefused);
  EXPECT_EQ(ReadFile(path), before);
  EXPECT_FALSE(File_Exists((path + "~").c_str()));
}

TEST(DescriptorCreate, ANewDescriptorFileOrEmbeddedArea) {
  // New descriptor files are made as storage objects, which live inside the initialised library.
  ASSERT_TRUE(DivuVov_Init());
  struct LibraryExit {
    ~LibraryExit() { DivuVov_Exit(); }
  } libraryExit;
  ScratchDirectory scratch;
  std::string descriptorPath = scratch.File("disk.plax");
  std::string flatPath = scratch.File("disk-flat.plax");
  DescriptorCreateExtent extent = {};
  extent.fileName = flatPath.c_str();
  extent.access = DESCRIPTOR_ACCESS_RW;
  extent.size = 2048;
  extent.typeId = EXTENT_TYPE_FLAT;
  DescriptorCreateParams params = {};
  params.descriptorPath = descriptorPath.c_str();
  params.encodingInHeader = true;
  params.encoding = STRING_ENCODING_UTF8;
  params.numExtents = 1;
  params.extents = &extent;

  std::string text;
  ASSERT_EQ(DescriptorComposeCreateText(&params, nullptr, nullptr, false, &text), 0u);
  ASSERT_EQ(DescriptorComposeFromCreateParam(&params, nullptr, nullptr, nullptr, false), 0u);
  EXPECT_EQ(ReadFile(descriptorPath), text);
  /* The file is new: an existing one is not overwritten. */
  EXPECT_EQ(DivuVov_ErrorCode(
                DescriptorComposeFromCreateParam(&params, nullptr, nullptr, nullptr, false)),
            DIVUVOV_FILEEXISTS);
  EXPECT_EQ(ReadFile(descriptorPath), text);

  /* A text that cannot be composed leaves no file behind. */
  std::string failedPath = scratch.File("failed.plax");
  std::string badName = scratch.File("bad\xff.plax");
  extent.fileName = badName.c_str();
  params.descriptorPath = failedPath.c_str();
  EXPECT_EQ(DivuVov_ErrorCode(
                DescriptorComposeFromCreateParam(&params, nullptr, nullptr, nullptr, false)),
            DIVUVOV_ENCODING);
  EXPECT_FALSE(File_Exists(failedPath.c_str()));

  /* Without a descriptor file the text goes into the sparse file's area behind its header. */
  std::string sparsePath = scratch.File("mono.plax");
  const std::string before = std::string(512, 'H') + std::string(2048, '\xaa') + "grains";
  WriteBytes(sparsePath, before);
  extent = {};
  extent.fileName = sparsePath.c_str();
  extent.access = DESCRIPTOR_ACCESS_RW;
  extent.size = 4096;
  extent.typeId = EXTENT_TYPE_SPARSE;
  extent.descriptorAreaSector = 1;
  extent.descriptorAreaSectors = 4;
  params.descriptorPath = nullptr;
  ASSERT_EQ(DescriptorComposeCreateText(&params, nullptr, nullptr, false, &text), 0u);
  EXPECT_NE(text.find("RW 4096 SPARSE \"mono.plax\"\n"), std::string::npos) << text;
  ASSERT_EQ(DescriptorComposeFromCreateParam(&params, nullptr, nullptr, nullptr, false), 0u);
  std::string expected = before;
  expected.replace(512, 2048, text + std::string(2048 - text.size(), '\0'));
  EXPECT_EQ(ReadFile(sparsePath), expected);
}

}  // namespace
