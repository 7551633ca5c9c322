#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "descriptorTestSupport.h"
#include "util.h"

namespace {

std::string NameOf(StringEncoding encoding) {
  return Unicode_EncodingEnumToName(encoding);
}

/* A Latin-1 descriptor: the hint and the file text hold e-acute as the byte 0xE9. */
std::string LatinText(const std::string &encodingLine) {
  return encodingLine +
         "createType=\"monolithicFlat\"\n"
         "parentFileNameHint=\"caf\xe9.plax\"\n"
         "RW 8 FLAT \"caf\xe9-flat.plax\" 0\n"
         "changeTrackPath=\"caf\xe9-ctk.plax\"\n";
}

TEST(DescriptorEncoding, DetectedFromTheEncodingLineOrTheDDB) {
  const std::string sources[] = {
      "encoding=\"ISO-8859-1\"\n",
      "ddb.encoding = \"ISO-8859-1\"\n",
  };
  for (const std::string &source : sources) {
    ParsedDescriptor parsed;
    ParseText(&parsed, LatinText(source));
    ASSERT_EQ(parsed.error, 0u) << source;
    const Descriptor *descriptor = parsed.descriptor;
    EXPECT_EQ(descriptor->encoding, STRING_ENCODING_ISO_8859_1);
    EXPECT_STREQ(descriptor->parentFileNameHint, "caf\xc3\xa9.plax");
    EXPECT_STREQ(descriptor->extents[0].fileText, "\"caf\xc3\xa9-flat.plax\" 0");
    EXPECT_STREQ(descriptor->changeTrackPath, "caf\xc3\xa9-ctk.plax");
  }
}

TEST(DescriptorEncoding, WithoutATagTheSystemEncodingIsRecordedInTheDDB) {
  ParsedDescriptor parsed;
  ParseText(&parsed, "createType=\"monolithicFlat\"\nRW 8 FLAT \"plain.plax\" 0\n");
  ASSERT_EQ(parsed.error, 0u);
  EXPECT_FALSE(parsed.descriptor->encodingGiven);
  EXPECT_EQ(parsed.descriptor->encoding, Unicode_GetCurrentEncoding());
  EXPECT_EQ(DDBValue(parsed.descriptor, "encoding"), NameOf(Unicode_GetCurrentEncoding()));
}

TEST(DescriptorEncoding, TextThatIsNotInItsEncodingIsRefused) {
  struct Case {
    std::string text;
    const char *logged;
  };
  const Case cases[] = {
      {"ddb.encoding = \"no-such-encoding-name\"\nRW 8 ZERO\n", "Invalid encoding tag in DDB."},
      {"encoding=\"UTF-8\"\nparentFileNameHint=\"bad\xff\"\nRW 8 ZERO\n",
       "Failed to read descriptor: Invalid parentFileNameHint 'bad\\xff' for encoding"},
      {"encoding=\"UTF-8\"\nchangeTrackPath=\"bad\xc3\"\nRW 8 ZERO\n",
       "Failed to read descriptor: Invalid change track path"},
      {"encoding=\"UTF-8\"\nRW 8 FLAT \"bad\xe9.plax\" 0\n",
       "Failed to read descriptor: Invalid extentLine"},
      {"encoding=\"US-ASCII\"\nRW 8 FLAT \"bad\xe9.plax\" 0\n",
       "Failed to read descriptor: Invalid extentLine"},
  };
  {
    ParsedDescriptor accepted;
    ParseText(&accepted, "encoding=\"UTF-8\"\nparentFileNameHint=\"ok\"\nRW 8 ZERO\n");
    ASSERT_EQ(accepted.error, 0u);
  }
  for (const Case &c : cases) {
    LogCapture log;
    ParsedDescriptor parsed;
    ParseText(&parsed, c.text);
    EXPECT_EQ(DivuVov_ErrorCode(parsed.error), DIVUVOV_ENCODING) << c.text;
    EXPECT_TRUE(log.Saw(c.logged)) << log.All();
  }
}

TEST(DescriptorEncoding, WrittenInTheDescriptorsEncoding) {
  ParsedDescriptor parsed;
  ParseText(&parsed, LatinText("encoding=\"ISO-8859-1\"\n"));
  ASSERT_EQ(parsed.error, 0u);
  DivuVovError error = 0;
  std::string text = Compose(parsed.descriptor, &error);
  ASSERT_EQ(error, 0u);
  EXPECT_NE(text.find("encoding=\"" + NameOf(STRING_ENCODING_ISO_8859_1) + "\"\n"),
            std::string::npos);
  EXPECT_NE(text.find("parentFileNameHint=\"caf\xe9.plax\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("RW 8 FLAT \"caf\xe9-flat.plax\" 0\n"), std::string::npos);
  EXPECT_NE(text.find("changeTrackPath=\"caf\xe9-ctk.plax\"\n"), std::string::npos);
}

TEST(DescriptorEncoding, AStringTheEncodingCannotHoldUpgradesTheDescriptorToUtf8) {
  const std::string sources[] = {
      "encoding=\"ISO-8859-1\"\n",
      "ddb.encoding = \"ISO-8859-1\"\n",
  };
  for (const std::string &source : sources) {
    ParsedDescriptor parsed;
    ParseText(&parsed, LatinText(source));
    ASSERT_EQ(parsed.error, 0u);
    free(parsed.descriptor->parentFileNameHint);
    parsed.descriptor->parentFileNameHint = Util_SafeStrdup("\xe6\x97\xa5\xe6\x9c\xac.plax");

    LogCapture log;
    DivuVovError error = 0;
    std::string text = Compose(parsed.descriptor, &error);
    ASSERT_EQ(error, 0u);
    EXPECT_TRUE(
        log.Saw("DIVUVOV-DSCPTR: Upgrading encoding to utf-8 for string "
                "'\xe6\x97\xa5\xe6\x9c\xac.plax'.\n"));
    EXPECT_TRUE(log.Saw("DIVUVOV-DSCPTR: Upgraded disk encoding to utf-8.\n"));
    EXPECT_EQ(parsed.descriptor->encoding, STRING_ENCODING_UTF8);
    /* Every string is written in UTF-8 now, also those Latin-1 could hold. */
    EXPECT_NE(text.find("\"caf\xc3\xa9-flat.plax\" 0"), std::string::npos) << text;

    /* Read back, the text says what it is written in. */
    ParsedDescriptor again;
    ParseText(&again, text);
    ASSERT_EQ(again.error, 0u) << text;
    EXPECT_EQ(again.descriptor->encoding, STRING_ENCODING_UTF8);
    EXPECT_STREQ(again.descriptor->parentFileNameHint, "\xe6\x97\xa5\xe6\x9c\xac.plax");
    EXPECT_STREQ(again.descriptor->extents[0].fileText, "\"caf\xc3\xa9-flat.plax\" 0");
  }
}

TEST(DescriptorEncoding, AStringThatIsNoUtf8IsNeverWritten) {
  struct Case {
    const char *encodingLine;
    const char *hint;
    const char *fileText;
    const char *logged;
  };
  const Case cases[] = {
      {"encoding=\"UTF-8\"\n", "ok", "\"bad\xff\"", "is not in internally used utf-8 encoding.\n"},
      {"encoding=\"ISO-8859-1\"\n", "ok", "\"bad\xff\"",
       "Failed to write descriptor: Invalid extentLine '\"bad\\xff\"' for encoding"},
      {"encoding=\"ISO-8859-1\"\n", "\xe6\x97\xa5", "\"bad\xff\"",
       "is not in internally using utf-8 encoding after upgrade.\n"},
  };
  for (const Case &c : cases) {
    ParsedDescriptor parsed;
    ParseText(&parsed, std::string(c.encodingLine) + "createType=\"custom\"\nRW 8 ZERO\n");
    ASSERT_EQ(parsed.error, 0u);
    parsed.descriptor->parentFileNameHint = Util_SafeStrdup(c.hint);
    free(parsed.descriptor->extents[0].fileText);
    parsed.descriptor->extents[0].fileText = Util_SafeStrdup(c.fileText);
    LogCapture log;
    DivuVovError error = 0;
    std::string text = Compose(parsed.descriptor, &error);
    EXPECT_EQ(DivuVov_ErrorCode(error), DIVUVOV_ENCODING) << c.logged;
    EXPECT_TRUE(text.empty());
    EXPECT_TRUE(log.Saw(c.logged)) << log.All();
  }
}

/* Encodings whose text is full of NUL bytes cannot go through a line reader that stops at the
 * first NUL: a descriptor read in one of them is written back in UTF-8, so that it reads back. */
TEST(DescriptorEncoding, WhatIsWrittenReadsBackInEveryEncodingTheReaderAccepts) {
  const char *encodings[] = {"UTF-16LE", "UTF-16BE", "ISO-8859-1", "UTF-8"};
  for (const char *name : encodings) {
    /* The file text is replaced by the disk's own name; the one read must only be valid. */
    std::string text = std::string("# Disk DescriptorFile\nversion=1\nencoding=\"") + name +
                       "\"\nCID=fffffffe\nparentCID=ffffffff\ncreateType=\"monolithicSparse\"\n"
                       "RW 2048 SPARSE \"disk1.plax\"\n";
    ParsedDescriptor parsed;
    ParseText(&parsed, text, "/disks/disk1.plax");
    ASSERT_EQ(parsed.error, 0u) << name;
    ASSERT_STREQ(parsed.descriptor->extents[0].fileText, "\"disk1.plax\"") << name;
    DivuVovError error = 0;
    std::string written = Compose(parsed.descriptor, &error);
    ASSERT_EQ(error, 0u) << name;
    EXPECT_EQ(written.find('\0'), std::string::npos) << name;

    ParsedDescriptor again;
    ParseText(&again, written, "/disks/disk1.plax");
    ASSERT_EQ(again.error, 0u) << name << "\n" << written;
    ASSERT_EQ(again.descriptor->numExtents, 1u) << name;
    EXPECT_STREQ(again.descriptor->extents[0].fileText, "\"disk1.plax\"") << name;
    EXPECT_EQ(again.descriptor->extents[0].size, 2048u) << name;
    /* A second round changes nothing more. */
    std::string twice = Compose(again.descriptor, &error);
    ASSERT_EQ(error, 0u) << name;
    EXPECT_EQ(twice, written) << name;
  }
}

}  // namespace
