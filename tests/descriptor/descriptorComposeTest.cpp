#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "descriptorTestSupport.h"
#include "extentInterface.h"
#include "keySafe.h"
#include "str.h"

namespace {

std::string Utf8Name() {
  return Unicode_EncodingEnumToName(STRING_ENCODING_UTF8);
}

/* A descriptor in exactly the writer's form. */
std::string WriterFormText() {
  return "# Disk DescriptorFile\n"
         "version=3\n"
         "encoding=\"" +
         Utf8Name() +
         "\"\n"
         "CID=1234abcd\n"
         "parentCID=00c0ffee\n"
         "isNativeSnapshot=\"no\"\n"
         "createType=\"twoGbMaxExtentSparse\"\n"
         "keyID=0000002a\n"
         "parentFileNameHint=\"base disk.plax\"\n"
         "# Extent description\n"
         "RW 4192256 SPARSE \"disk-s001.plax\"\n"
         "RDONLY 100 FLAT \"/dev/sdb\" 63\n"
         "NOACCESS 50 ZERO \n"
         "RW 7 V2I \"image.v2i\"\n"
         "\n"
         "# Change Tracking File\n"
         "changeTrackPath=\"disk-ctk.plax\"\n"
         "\n"
         "# The Disk Data Base \n"
         "#DDB\n"
         "\n"
         "ddb.adapterType = \"lsilogic\"\n"
         "ddb.geometry.cylinders = \"261\"\n"
         "ddb.uuid = \"60 00 C2 9a\"\n"
         "ddb.quote = \"say \"hi\"\"\n";
}

std::vector<std::string> SortedLines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST(DescriptorCompose, RoundTripKeepsEveryLine) {
  const std::string original = WriterFormText();
  ParsedDescriptor first;
  ParseText(&first, original);
  ASSERT_EQ(first.error, 0u);
  DivuVovError error = 0;
  std::string once = Compose(first.descriptor, &error);
  ASSERT_EQ(error, 0u);
  /* The DDB comes back newest first, so only its order may differ. */
  EXPECT_EQ(SortedLines(once), SortedLines(original)) << once;

  ParsedDescriptor second;
  ParseText(&second, once);
  ASSERT_EQ(second.error, 0u);
  std::string twice = Compose(second.descriptor, &error);
  ASSERT_EQ(error, 0u);
  EXPECT_EQ(twice, original);
}

TEST(DescriptorCompose, AnImageExtentIsWrittenAsTheReaderAcceptsIt) {
  ParsedDescriptor parsed;
  ParseText(&parsed,
            "encoding=\"UTF-8\"\ncreateType=\"custom\"\nRW 9 TIB \"backup.tib\"\nRW 3 spf "
            "\"x.spf\"\n");
  ASSERT_EQ(parsed.error, 0u);
  DivuVovError error = 0;
  std::string text = Compose(parsed.descriptor, &error);
  ASSERT_EQ(error, 0u);
  EXPECT_EQ(text.find("THIRDPARTY"), std::string::npos);

  ParsedDescriptor again;
  ParseText(&again, text);
  ASSERT_EQ(again.error, 0u);
  ASSERT_EQ(again.descriptor->numExtents, 2u);
  for (uint32_t index = 0; index < 2; index++) {
    EXPECT_EQ(again.descriptor->extents[index].typeId, EXTENT_TYPE_THIRDPARTY);
  }
  EXPECT_STREQ(again.descriptor->extents[0].fileText, "\"backup.tib\"");
}

TEST(DescriptorCompose, APassPhraseNeverReachesTheRecordOrTheText) {
  KeySafeUserRing *ring = nullptr;
  ASSERT_EQ(KeySafeUserRing_Create(&ring), KEYSAFE_ERROR_SUCCESS);
  std::unique_ptr<KeySafeUserRing, void (*)(KeySafeUserRing *)> ringOwner(ring,
                                                                          KeySafeUserRing_Destroy);
  ASSERT_EQ(KeySafeUserRing_AddPassphrase(ring, "image pass phrase", "AES-128"),
            KEYSAFE_ERROR_SUCCESS);
  char *passPhrase = nullptr;
  ASSERT_EQ(KeySafeUserRing_GetPassphrase(ring, &passPhrase), KEYSAFE_ERROR_SUCCESS);
  ASSERT_STREQ(passPhrase, "image pass phrase");
  free(passPhrase);

  ParsedDescriptor parsed;
  ParseText(&parsed, "encoding=\"UTF-8\"\ncreateType=\"custom\"\nRW 9 V2I \"image.v2i\"\n",
            "/disks/test.plax", 0, ring);
  ASSERT_EQ(parsed.error, 0u);
  EXPECT_STREQ(parsed.descriptor->extents[0].fileText, "\"image.v2i\"");
  DivuVovError error = 0;
  std::string text = Compose(parsed.descriptor, &error);
  ASSERT_EQ(error, 0u);
  EXPECT_EQ(text.find("pass phrase"), std::string::npos);
}

TEST(DescriptorCompose, RawDeviceMapCylindersFollowTheExtentSize) {
  struct Case {
    const char *size;
    const char *geometry; /* heads and sectors lines */
    const char *cylinders;
    bool logged;
  };
  const Case cases[] = {
      {"1000000", "ddb.geometry.heads = \"255\"\nddb.geometry.sectors = \"63\"\n", "62", false},
      {"1099511627776", "ddb.geometry.heads = \"1\"\nddb.geometry.sectors = \"1\"\n", "2147483647",
       false},
      {"1000000", "ddb.geometry.sectors = \"63\"\n", "1", true},
      {"1000000", "ddb.geometry.heads = \"0\"\nddb.geometry.sectors = \"63\"\n", "1", true},
  };
  for (const Case &c : cases) {
    ParsedDescriptor parsed;
    ParseText(&parsed, std::string("encoding=\"UTF-8\"\ncreateType=\"zeltRawDeviceMap\"\nRW ") +
                           c.size + " ZELTRDM \"/dev/sdc\"\nddb.geometry.cylinders = \"1\"\n" +
                           c.geometry);
    ASSERT_EQ(parsed.error, 0u) << c.size;
    LogCapture log;
    DivuVovError error = 0;
    std::string text = Compose(parsed.descriptor, &error);
    ASSERT_EQ(error, 0u);
    EXPECT_NE(text.find(std::string("ddb.geometry.cylinders = \"") + c.cylinders + "\"\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(log.Saw("could not recompute geometry for RDM"), c.logged) << c.size;
  }
}

TEST(DescriptorCompose, RefusesWhatTheReaderCouldNotReadBack) {
  ParsedDescriptor parsed;
  ParseText(&parsed, std::string("encoding=\"UTF-8\"\ncreateType=\"custom\"\nRW 9 ZERO\n"));
  ASSERT_EQ(parsed.error, 0u);
  DivuVovError error = 0;
  Compose(parsed.descriptor, &error);
  ASSERT_EQ(error, 0u);

  /* A line break in a value would start a line of its own. */
  DDB_Set(parsed.descriptor->ddb, "injected", "x\"\nCID=00000000");
  GrowBuf buffer;
  GrowBuf_Init(&buffer);
  EXPECT_EQ(DivuVov_ErrorCode(DescriptorComposeNormal(parsed.descriptor, &buffer)), DIVUVOV_INVAL);
  EXPECT_EQ(buffer.length, 0u);
  DDB_Remove(parsed.descriptor->ddb, "injected");

  /* A create type without a word. */
  parsed.descriptor->createType = 15;
  EXPECT_EQ(DivuVov_ErrorCode(DescriptorComposeNormal(parsed.descriptor, &buffer)), DIVUVOV_INVAL);
  EXPECT_EQ(buffer.length, 0u);
  GrowBuf_Destroy(&buffer);
}

DescriptorCreateExtent FlatExtent(const char *fileName) {
  DescriptorCreateExtent extent = {};
  extent.fileName = fileName;
  extent.access = DESCRIPTOR_ACCESS_RW;
  extent.size = 2048;
  extent.typeId = EXTENT_TYPE_FLAT;
  return extent;
}

TEST(DescriptorCreate, TheFirstDescriptorOfANewDisk) {
  DescriptorCreateExtent extents[] = {FlatExtent("/d/disk-flat.plax"),
                                      FlatExtent("/elsewhere/other.plax")};
  extents[1].backingOffset = 63;
  extents[1].access = DESCRIPTOR_ACCESS_RDONLY;
  DescriptorCreateParams params = {};
  params.descriptorPath = "/d/disk.plax";
  params.encodingInHeader = true;
  params.encoding = STRING_ENCODING_UTF8;
  params.numExtents = 2;
  params.extents = extents;

  const std::string extentLines =
      "RW 2048 FLAT \"disk-flat.plax\" 0\nRDONLY 2048 FLAT \"/elsewhere/other.plax\" 63\n";
  const std::string ddbHeader = "\n# The Disk Data Base \n#DDB\n\n";
  struct Case {
    bool encodingInHeader;
    const char *changeTrackPath;
    bool objectBackend;
    std::string expected;
  };
  const Case cases[] = {
      {true, nullptr, false,
       "# Disk Descriptor file\nversion=1\nencoding=\"" + Utf8Name() +
           "\"\n# Extent description\n" + extentLines + ddbHeader},
      {true, "disk-ctk.plax", false,
       "# Disk Descriptor file\nversion=3\nencoding=\"" + Utf8Name() +
           "\"\n# Extent description\n" + extentLines +
           "\n# Change Tracking File\nchangeTrackPath=\"disk-ctk.plax\"\n" + ddbHeader},
      {false, "disk-ctk.plax", true,
       "# Disk Descriptor file\nversion=4\n# Extent description\n" + extentLines +
           "\n# Change Tracking File\nchangeTrackPath=\"disk-ctk.plax\"\n" + ddbHeader +
           "ddb.encoding = \"" + Utf8Name() + "\"\n"},
  };
  for (const Case &c : cases) {
    params.encodingInHeader = c.encodingInHeader;
    std::string text;
    ASSERT_EQ(
        DescriptorComposeCreateText(&params, nullptr, c.changeTrackPath, c.objectBackend, &text),
        0u);
    EXPECT_EQ(text, c.expected);

    /* What the create writer wrote opens again with the same extents. */
    ParsedDescriptor parsed;
    ParseText(&parsed, text, "/d/disk.plax");
    ASSERT_EQ(parsed.error, 0u);
    ASSERT_EQ(parsed.descriptor->numExtents, 2u);
    EXPECT_STREQ(parsed.descriptor->extents[1].fileText, "\"/elsewhere/other.plax\" 63");
    EXPECT_EQ(parsed.descriptor->extents[1].access, DESCRIPTOR_ACCESS_RDONLY);
  }

  std::vector<std::string> fileTexts;
  ASSERT_EQ(DescriptorComposeExtentLines(&params, "/d/disk.plax", true, &fileTexts), 0u);
  EXPECT_EQ(fileTexts,
            (std::vector<std::string>{"\"disk-flat.plax\" 0", "\"/elsewhere/other.plax\" 63"}));
}

/* Every extent line comes from the kind that serves the type id, so a kind served through another
 * table writes that table's line; ids that no kind makes are refused with nothing composed. */
TEST(DescriptorCreate, EachKindWritesItsOwnExtentLine) {
  struct Case {
    uint32_t typeId;
    uint64_t backingOffset;
    const char *expected; /* nullptr: refused */
  };
  const Case cases[] = {
      {EXTENT_TYPE_SPARSE, 0, "RW 2048 SPARSE \"disk.plax\"\n"},
      {EXTENT_TYPE_FLAT, 63, "RW 2048 FLAT \"disk.plax\" 63\n"},
      {EXTENT_TYPE_ZERO, 0, "RW 2048 ZERO\n"},
      {EXTENT_TYPE_ZELT, 0, "RW 2048 ZELT \"disk.plax\"\n"},
      {EXTENT_TYPE_ZELTRDM, 0, nullptr},
      {EXTENT_TYPE_SESPARSE, 0, nullptr},
      {EXTENT_TYPE_VPCSPARSE, 0, nullptr},
      {EXTENT_TYPE_EMPTY, 0, nullptr},
      {EXTENT_TYPE_PLUGIN, 0, nullptr},
      {EXTENT_TYPE_COUNT, 0, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.typeId);
    DescriptorCreateExtent extent = FlatExtent("/d/disk.plax");
    extent.typeId = c.typeId;
    extent.backingOffset = c.backingOffset;
    DescriptorCreateParams params = {};
    params.numExtents = 1;
    params.extents = &extent;
    std::vector<std::string> lines = {"left over"};
    DivuVovError error = DescriptorComposeExtentLines(&params, "/d/disk.plax", false, &lines);
    if (c.expected == nullptr) {
      EXPECT_EQ(DivuVov_ErrorCode(error), DIVUVOV_NOTSUPPORTED);
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(error, 0u);
      EXPECT_EQ(lines, std::vector<std::string>{c.expected});
    }
  }

  /* A flat type served by a kind of its own. */
  ExtentInterface other = flatExtentInterface;
  other.getExtentLine = [](const DivuVovExtentCreateParam *param, const char *) {
    return Str_CheckedAsprintf(nullptr, "OTHER %" PRIu64 "\n", param->length);
  };
  ExtentInterfaceSetForType(EXTENT_TYPE_FLAT, &other);
  DescriptorCreateExtent extent = FlatExtent("/d/disk.plax");
  DescriptorCreateParams params = {};
  params.numExtents = 1;
  params.extents = &extent;
  std::vector<std::string> lines;
  DivuVovError error = DescriptorComposeExtentLines(&params, "/d/disk.plax", false, &lines);
  ExtentInterfaceSetForType(EXTENT_TYPE_FLAT, nullptr);
  ASSERT_EQ(error, 0u);
  EXPECT_EQ(lines, std::vector<std::string>{"RW 2048 OTHER 2048\n"});
}

TEST(DescriptorCreate, AnUnrepresentableNameMovesTheNewDescriptorToUtf8) {
  DescriptorCreateExtent extent = FlatExtent("/d/\xe6\x97\xa5\xe6\x9c\xac.plax");
  DescriptorCreateParams params = {};
  params.descriptorPath = "/d/disk.plax";
  params.encodingInHeader = true;
  params.encoding = STRING_ENCODING_ISO_8859_1;
  params.numExtents = 1;
  params.extents = &extent;
  LogCapture log;
  std::string text;
  ASSERT_EQ(DescriptorComposeCreateText(&params, nullptr, nullptr, false, &text), 0u);
  EXPECT_TRUE(log.Saw("DIVUVOV-DSCPTR: Upgrading disk encoding to utf-8.\n"));
  EXPECT_NE(text.find("encoding=\"" + Utf8Name() + "\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"\xe6\x97\xa5\xe6\x9c\xac.plax\" 0"), std::string::npos);

  /* A name the Latin-1 text can hold stays Latin-1. */
  DescriptorCreateExtent latin = FlatExtent("/d/caf\xc3\xa9.plax");
  params.extents = &latin;
  ASSERT_EQ(DescriptorComposeCreateText(&params, nullptr, nullptr, false, &text), 0u);
  EXPECT_NE(text.find("\"caf\xe9.plax\" 0"), std::string::npos);
}

TEST(DescriptorCompose, AKeySafeIsWrittenAndReadBackAndItsKeyIsAskedFor) {
  KeySafeUserRing *ring = nullptr;
  ASSERT_EQ(KeySafeUserRing_Create(&ring), KEYSAFE_ERROR_SUCCESS);
  std::unique_ptr<KeySafeUserRing, void (*)(KeySafeUserRing *)> ringOwner(ring,
                                                                          KeySafeUserRing_Destroy);
  ASSERT_EQ(KeySafeUserRing_AddPassphrase(ring, "disk pass phrase", "AES-128"),
            KEYSAFE_ERROR_SUCCESS);
  const uint8_t sealed[] = "dataKey1.keyID = \"0000002a\"";
  KeySafe *keySafe = nullptr;
  ASSERT_EQ(KeySafe_Create(ring, sealed, sizeof sealed, &keySafe), KEYSAFE_ERROR_SUCCESS);

  ParsedDescriptor parsed;
  ParseText(&parsed, "encoding=\"UTF-8\"\ncreateType=\"monolithicFlat\"\nRW 8 ZERO\n");
  ASSERT_EQ(parsed.error, 0u);
  parsed.descriptor->keySafe = keySafe;
  parsed.descriptor->keyID = 0x2a;
  DivuVovError error = 0;
  std::string text = Compose(parsed.descriptor, &error);
  ASSERT_EQ(error, 0u);
  EXPECT_NE(text.find("keyID=0000002a\nencryptionKeys=\""), std::string::npos) << text;
  EXPECT_EQ(text.find("disk pass phrase"), std::string::npos);

  /* Without the key the disk opens only when no key is needed. */
  ParsedDescriptor needsKey;
  ParseText(&needsKey, text);
  EXPECT_EQ(DivuVov_ErrorCode(needsKey.error), DIVUVOV_NEEDKEY);

  ParsedDescriptor opened;
  ParseText(&opened, text, "/disks/test.plax", DESCRIPTOR_OPEN_NO_KEY);
  ASSERT_EQ(opened.error, 0u);
  ASSERT_NE(opened.descriptor->keySafe, nullptr);
  EXPECT_EQ(opened.descriptor->keyID, 0x2au);
  std::string again = Compose(opened.descriptor, &error);
  ASSERT_EQ(error, 0u);
  EXPECT_EQ(again, text);

  /* The key safe stands once. */
  ParsedDescriptor twice;
  size_t line = text.find("encryptionKeys=");
  std::string keyLine = text.substr(line, text.find('\n', line) - line + 1);
  ParseText(&twice, text + keyLine, "/disks/test.plax", DESCRIPTOR_OPEN_NO_KEY);
  EXPECT_EQ(DivuVov_ErrorCode(twice.error), DIVUVOV_INVALIDDISK);
}

}  // namespace
