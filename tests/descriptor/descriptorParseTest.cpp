#include <gtest/gtest.h>

#include <string>

#include "descriptorTestSupport.h"

namespace {

const char kHeader[] =
    "# Disk DescriptorFile\n"
    "version=1\n"
    "encoding=\"UTF-8\"\n"
    "CID=fffffffe\n"
    "parentCID=ffffffff\n"
    "createType=\"monolithicFlat\"\n"
    "\n"
    "# Extent description\n"
    "RW 2048 FLAT \"test-flat.plax\" 0\n"
    "\n"
    "# The Disk Data Base \n"
    "#DDB\n"
    "\n"
    "ddb.adapterType = \"lsilogic\"\n";

TEST(DescriptorVocabulary, WordsAndTheirIds) {
  EXPECT_EQ(DescriptorCreateTypeFromWord("MONOLITHICsparse"), 2u);
  EXPECT_EQ(DescriptorCreateTypeFromWord("streamOptimized"), 22u);
  EXPECT_EQ(DescriptorCreateTypeFromWord("seSparse"), 26u);
  EXPECT_EQ(DescriptorCreateTypeFromWord("noSuchType"), DESCRIPTOR_CREATE_TYPE_UNKNOWN);
  EXPECT_EQ(DescriptorCreateTypeWord(15), nullptr);
  EXPECT_EQ(DescriptorCreateTypeWord(27), nullptr);

  struct WordCase {
    const char *word;
    bool accepted;
    uint32_t typeId;
  };
  const WordCase words[] = {
      {"sparse", true, EXTENT_TYPE_SPARSE},
      {"Flat", true, EXTENT_TYPE_FLAT},
      {"ZERO", true, EXTENT_TYPE_ZERO},
      {"V2I", true, EXTENT_TYPE_THIRDPARTY},
      {"tib", true, EXTENT_TYPE_THIRDPARTY},
      {"SPF", true, EXTENT_TYPE_THIRDPARTY},
      {"SESPARSE", true, EXTENT_TYPE_SESPARSE},
      {"NBD", false, 0},
      {"EMPTY", false, 0},
      {"ZELTFLATDELTA", false, 0},
      {"PLUGIN", false, 0},
      {"THIRDPARTY", false, 0},
  };
  for (const WordCase &c : words) {
    uint32_t typeId = 99;
    EXPECT_EQ(DescriptorExtentTypeFromWord(c.word, &typeId), c.accepted) << c.word;
    if (c.accepted) {
      EXPECT_EQ(typeId, c.typeId) << c.word;
    }
  }
  /* Every word the writer uses for a kind it can open again is one the reader accepts. */
  for (uint32_t typeId = 0; typeId < EXTENT_TYPE_COUNT; typeId++) {
    if (typeId == EXTENT_TYPE_NBD || typeId == EXTENT_TYPE_EMPTY ||
        typeId == EXTENT_TYPE_ZELTFLATDELTA || typeId == EXTENT_TYPE_PLUGIN) {
      continue;
    }
    uint32_t readBack = 99;
    EXPECT_TRUE(DescriptorExtentTypeFromWord(DescriptorExtentTypeWord(typeId), &readBack))
        << typeId;
    EXPECT_EQ(readBack, typeId);
  }
  EXPECT_STREQ(DescriptorAccessWord(0), "XXX");
  EXPECT_STREQ(DescriptorAccessWord(3), "NOACCESS");
}

TEST(DescriptorParse, AcceptsTheHeaderValuesExtentsAndDDB) {
  ParsedDescriptor parsed;
  ParseText(&parsed, kHeader);
  ASSERT_EQ(parsed.error, 0u);
  const Descriptor *descriptor = parsed.descriptor;
  EXPECT_EQ(descriptor->version, 1);
  EXPECT_EQ(descriptor->CID, 0xfffffffeu);
  EXPECT_EQ(descriptor->parentCID, 0xffffffffu);
  EXPECT_EQ(descriptor->createType, 3u);
  EXPECT_TRUE(descriptor->encodingGiven);
  EXPECT_EQ(descriptor->encoding, STRING_ENCODING_UTF8);
  EXPECT_FALSE(descriptor->dirty);
  ASSERT_EQ(descriptor->numExtents, 1u);
  EXPECT_EQ(descriptor->extents[0].access, DESCRIPTOR_ACCESS_RW);
  EXPECT_EQ(descriptor->extents[0].size, 2048u);
  EXPECT_EQ(descriptor->extents[0].typeId, EXTENT_TYPE_FLAT);
  EXPECT_STREQ(descriptor->extents[0].fileText, "\"test-flat.plax\" 0");
  EXPECT_EQ(DDBValue(descriptor, "adapterType"), "lsilogic");
}

TEST(DescriptorParse, ExtentLines) {
  struct Case {
    const char *line;
    uint32_t access;
    uint64_t size;
    uint32_t typeId;
    const char *fileText; /* NULL: none */
  };
  const Case cases[] = {
      {"RW 2048 FLAT \"a b.img\" 0", 2, 2048, 1, "\"a b.img\" 0"},
      {"rw 2048 flat \"a b.img\" 0", 2, 2048, 1, "\"a b.img\" 0"},
      {"RDONLY 18446744073709551615 SPARSE \"s.plax\"", 1, UINT64_MAX, 0, "\"s.plax\""},
      {"NOACCESS 7 ZERO", 3, 7, 2, nullptr},
      {"RW\t100\tZERO  \t ", 2, 100, 2, nullptr},
      {"RW 5 tib \"image.tib\"", 2, 5, 16, "\"image.tib\""},
  };
  for (const Case &c : cases) {
    ParsedDescriptor parsed;
    ParseText(&parsed, std::string("encoding=\"UTF-8\"\n") + c.line + "\n");
    ASSERT_EQ(parsed.error, 0u) << c.line;
    ASSERT_EQ(parsed.descriptor->numExtents, 1u) << c.line;
    const DescriptorExtent &extent = parsed.descriptor->extents[0];
    EXPECT_EQ(extent.access, c.access) << c.line;
    EXPECT_EQ(extent.size, c.size) << c.line;
    EXPECT_EQ(extent.typeId, c.typeId) << c.line;
    if (c.fileText == nullptr) {
      EXPECT_EQ(extent.fileText, nullptr) << c.line;
    } else {
      EXPECT_STREQ(extent.fileText, c.fileText) << c.line;
    }
  }
}

TEST(DescriptorParse, KeyValuesAndQuoting) {
  const std::string text = std::string(kHeader) +
                           "ddb.quoted = \"two blanks  \"\n"
                           "ddb.single = 'it''s'\n"
                           "ddb.bare =   value with blanks \t\n"
                           "ddb.inner = \"a \"b\" c\" trailing\n"
                           "  ddb.spaced  =\"x\"\n"
                           "DDB.geometry.heads = \"255\"\n"
                           "Ddb.Geometry.Sectors = \"63\"\n"
                           "isNativeSnapshot = \"YES\"\n"
                           "keyID = \"zz\"\n"
                           "changeTrackPath=\"test-ctk.plax\"\n"
                           "someOtherKey = \"ignored\"\n";
  LogCapture log;
  ParsedDescriptor parsed;
  ParseText(&parsed, text);
  ASSERT_EQ(parsed.error, 0u);
  const Descriptor *descriptor = parsed.descriptor;
  EXPECT_EQ(DDBValue(descriptor, "quoted"), "two blanks");
  EXPECT_EQ(DDBValue(descriptor, "single"), "it''s");
  EXPECT_EQ(DDBValue(descriptor, "bare"), "value with blanks");
  EXPECT_EQ(DDBValue(descriptor, "inner"), "a \"b\" c");
  EXPECT_EQ(DDBValue(descriptor, "spaced"), "x");
  /* The prefix matches in any case; the rest of the key is kept as written. */
  EXPECT_EQ(DDBValue(descriptor, "geometry.heads"), "255");
  EXPECT_EQ(DDBValue(descriptor, "Geometry.Sectors"), "63");
  EXPECT_TRUE(descriptor->isNativeSnapshot);
  EXPECT_EQ(descriptor->keyID, 0u);
  EXPECT_STREQ(descriptor->changeTrackPath, "test-ctk.plax");
  EXPECT_TRUE(log.Saw("DIVUVOV-DSCPTR: Unrecognized ddb entry. ID='someOtherKey' Val='ignored'\n"));
}

TEST(DescriptorParse, DDBKeysForHeaderValuesMarkTheDescriptorDirty) {
  ParsedDescriptor parsed;
  ParseText(&parsed,
            "encoding=\"UTF-8\"\nRW 1 ZERO\nddb.CREATETYPE = \"twoGbMaxExtentFlat\"\n"
            "ddb.parentFileName = \"parent.plax\"\n");
  ASSERT_EQ(parsed.error, 0u);
  EXPECT_EQ(parsed.descriptor->createType, 8u);
  EXPECT_STREQ(parsed.descriptor->parentFileNameHint, "parent.plax");
  EXPECT_TRUE(parsed.descriptor->dirty);
  EXPECT_EQ(DDBValue(parsed.descriptor, "createType"), "<absent>");
}

struct RefusalCase {
  const char *extra; /* lines added to the accepted header */
  uint32_t code;
  const char *message;
};

class DescriptorRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(DescriptorRefusal, NamesTheFailingLine) {
  const RefusalCase &c = GetParam();
  {
    ParsedDescriptor accepted;
    ParseText(&accepted, kHeader);
    ASSERT_EQ(accepted.error, 0u);
  }
  LogCapture log;
  ParsedDescriptor parsed;
  ParseText(&parsed, std::string(kHeader) + c.extra);
  EXPECT_EQ(DivuVov_ErrorCode(parsed.error), c.code) << c.extra;
  EXPECT_TRUE(log.Saw(std::string("DIVUVOV-DSCPTR: Failed to parse descriptor file in normal "
                                  "mode: ") +
                      c.message + "\n"))
      << log.All();
}

const RefusalCase kRefusals[] = {
    {"version=2\n", DIVUVOV_INVALIDDISK, "Multiple descriptor versions specified."},
    {"CID=1\n", DIVUVOV_INVALIDDISK, "Multiple CIDs specified."},
    {"parentCID=1\n", DIVUVOV_INVALIDDISK, "Multiple parentCIDs specified."},
    {"createType=\"custom\"\n", DIVUVOV_INVALIDDISK, "Multiple create types specified."},
    {"ddb.createType = \"custom\"\n", DIVUVOV_INVALIDDISK, "Multiple create types specified."},
    {"parentFileNameHint=\"a\"\nddb.parentFileName=\"b\"\n", DIVUVOV_INVALIDDISK,
     "Multiple parents specified."},
    {"keyID=1\nkeyID=2\n", DIVUVOV_INVALIDDISK, "Multiple key IDs specified."},
    {"RW abc FLAT \"x\" 0\n", DIVUVOV_INVALIDDISK, "Wrong line format."},
    {"RW 12ab FLAT \"x\" 0\n", DIVUVOV_INVALIDDISK, "Wrong line format."},
    {"RW 12 BOGUS \"x\" 0\n", DIVUVOV_INVALIDDISK, "Wrong line format."},
    {"RW 12 NBD\n", DIVUVOV_INVALIDDISK, "Wrong line format."},
    {"ddb.open = \"never closed\n", DIVUVOV_INVALIDDISK, "Wrong line format."},
    {"ddb.open = 'never closed\n", DIVUVOV_INVALIDDISK, "Wrong line format."},
    {"encoding=\"no-such-encoding-name\"\n", DIVUVOV_ENCODING,
     "Invalid encoding tag value in descriptor file."},
};

const RefusalCase kHeaderRefusals[] = {
    {"version=5\n", DIVUVOV_UNSUPPORTEDDISKVERSION, "Descriptor version too new."},
    {"version=one\n", DIVUVOV_INVALIDDISK, "Invalid version string."},
    {"CID=xyz\n", DIVUVOV_INVALIDDISK, "CID invalid"},
    {"CID=123456789\n", DIVUVOV_INVALIDDISK, "CID invalid"},
    {"parentCID=-1\n", DIVUVOV_INVALIDDISK, "parent CID invalid"},
    {"createType=\"noSuchType\"\n", DIVUVOV_INVALIDDISK, "Invalid create type."},
};

INSTANTIATE_TEST_SUITE_P(Grammar, DescriptorRefusal, ::testing::ValuesIn(kRefusals));

/* These replace a header line of the accepted text instead of adding to it. */
class DescriptorHeaderRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(DescriptorHeaderRefusal, NamesTheFailingLine) {
  const RefusalCase &c = GetParam();
  std::string header = kHeader;
  std::string key = std::string(c.extra).substr(0, std::string(c.extra).find('=') + 1);
  size_t start = header.find("\n" + key) + 1;
  size_t end = header.find('\n', start) + 1;
  std::string text = header.substr(0, start) + c.extra + header.substr(end);
  LogCapture log;
  ParsedDescriptor parsed;
  ParseText(&parsed, text);
  EXPECT_EQ(DivuVov_ErrorCode(parsed.error), c.code) << c.extra;
  EXPECT_TRUE(log.Saw(std::string("mode: ") + c.message + "\n")) << log.All();
}

INSTANTIATE_TEST_SUITE_P(Grammar, DescriptorHeaderRefusal, ::testing::ValuesIn(kHeaderRefusals));

TEST(DescriptorParse, VersionFourIsTheNewestAccepted) {
  std::string text = kHeader;
  text.replace(text.find("version=1"), 9, "version=4");
  ParsedDescriptor parsed;
  ParseText(&parsed, text);
  ASSERT_EQ(parsed.error, 0u);
  EXPECT_EQ(parsed.descriptor->version, 4);
}

TEST(DescriptorParse, ATextWithoutExtentsIsNoDisk) {
  LogCapture log;
  ParsedDescriptor parsed;
  ParseText(&parsed, "# Disk DescriptorFile\n# only comments\n\n   \t\nencoding=\"UTF-8\"\n");
  EXPECT_EQ(DivuVov_ErrorCode(parsed.error), DIVUVOV_INVALIDDISK);
  EXPECT_TRUE(log.Saw("Descriptor file contains no extents."));
}

TEST(DescriptorParse, AnEmbeddedDescriptorNamesItsSparseFile) {
  std::string text = kHeader;
  text.replace(text.find("monolithicFlat"), 14, "streamOptimized");
  ParsedDescriptor parsed;
  ParseText(&parsed, text, "/disks/my disk.plax");
  ASSERT_EQ(parsed.error, 0u);
  EXPECT_STREQ(parsed.descriptor->extents[0].fileText, "\"my disk.plax\"");
}

TEST(DescriptorParse, AnEncryptedDescriptorNeedsItsKey) {
  /* An "encryptionKeys" value that is no key safe is refused as such. */
  std::string text = std::string(kHeader) + "encryptionKeys=\"not a key safe\"\n";
  LogCapture log;
  ParsedDescriptor parsed;
  ParseText(&parsed, text);
  EXPECT_EQ(DivuVov_ErrorCode(parsed.error), DIVUVOV_KEYSAFE);
  EXPECT_NE(parsed.error >> 8, 0u);
  EXPECT_TRUE(log.Saw("mode: Error parsing encryption keys.\n"));
}

}  // namespace
