/*
 * Text parsers fed random and mutated texts: dictionary lines and files, Base64, the escape
 * forms, UTF and code-set conversions, UUID, number, capacity and date texts, and printf
 * formats. Each call must return, and what it returns must be consistent with its input.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base64.h"
#include "codeset.h"
#include "dictionary.h"
#include "dictll.h"
#include "escape.h"
#include "msgList.h"
#include "msgfmt.h"
#include "robustnessUtil.h"
#include "strutil.h"
#include "timeutil.h"
#include "unicodeBase.h"
#include "unicodeUtfConvert.h"
#include "uuid.h"

namespace {

using robustness::Rng;

// Mixes the quoting, escape, comment and line-end characters of dictionary lines with single bytes
// of UTF-8 sequences: those of the byte order mark, those of é, and 0xFF, which never occurs in
// valid UTF-8.
const std::string DICT_ALPHABET = "ab.= \"\\|#\t\r\n0F9x\xEF\xBB\xBF\xC3\xA9\xFF";

/* A dictionary text: some valid lines, then edits. */
std::string DictionaryText(Rng *rng) {
  // Well-formed lines stand beside broken ones: a missing name, a missing quote, an escape cut
  // short, names that differ only in case. The byte order mark is a literal of its own because a
  // hex escape swallows every hex digit after it, and the b of bom is one.
  static const char *const lines[] = {
      ".encoding = \"UTF-8\"",
      ".encoding = \"windows-1252\"",
      ".encoding = \"nonsense\"",
      "name = \"value\"",
      "a.b = \"x|22y|7C|0\"",
      "# comment",
      "quoted = \"unterminated",
      "  spaced  =  \"v\"  # tail",
      "= \"no name\"",
      "noequals",
      "x = unquoted",
      "dup = \"1\"",
      "DUP = \"2\"",
      "\xEF\xBB\xBF"
      "bom = \"1\"",
      "e = \"|G|\"",
      "t = \"a\"\"b\"",
      "\"q\" = \"1\"",
      "k = \"|",
  };
  std::string text;
  if (rng->OneIn(5)) {
    text += "\xEF\xBB\xBF";
  }
  // Zero to nine lines, so the result can be empty; callers must cope with a text of no bytes.
  int count = static_cast<int>(rng->Below(10));
  for (int i = 0; i < count; i++) {
    text += lines[rng->Below(sizeof lines / sizeof lines[0])];
    text += rng->OneIn(4) ? "\r\n" : "\n";
  }
  if (rng->OneIn(6)) {
    // One line of 5000 to 9999 x characters, far longer than the table's lines, so a reader has to
    // grow whatever it gathers a line in.
    text += "long = \"" + std::string(5000 + rng->Below(5000), 'x') + "\"\n";
  }
  // The edits come after the text is assembled, so they can hit quotes, line ends and the byte
  // order mark as well as the plain characters.
  if (rng->OneIn(2)) {
    rng->Mutate(&text, 6);
  }
  // This tail follows the last line end and need not end in one itself, which gives texts whose
  // last line is unterminated.
  if (rng->OneIn(4)) {
    text += rng->Text(rng->Below(64), DICT_ALPHABET);
  }
  return text;
}

TEST(TextRobustness, DictionaryLines) {
  for (uint64_t seed = 0; seed < 1500; seed++) {
    SCOPED_TRACE(seed);
    Rng rng(seed);
    std::string text = DictionaryText(&rng);
    // The parse reads only length bytes: no terminator behind them.
    std::vector<char> bytes(text.begin(), text.end());
    const char *position = bytes.data();
    const char *end = bytes.data() + bytes.size();
    int lines = 0;
    // The loop depends on the asserts below: next must lie beyond position and not beyond end, so
    // each pass uses up at least one byte and the walk ends exactly at end. An empty text skips
    // it.
    while (position != nullptr && position < end) {
      char *line = nullptr;
      char *name = nullptr;
      char *value = nullptr;
      const char *next = DictLL_ParseLine(position, end - position, &line, &name, &value);
      ASSERT_NE(next, nullptr);
      ASSERT_GT(next, position);
      ASSERT_LE(next, end);
      ASSERT_NE(line, nullptr);
      // A line yields a name and a value together or neither; a line without an assignment still
      // returns its text in line.
      EXPECT_EQ(name == nullptr, value == nullptr);
      free(line);
      free(name);
      free(value);
      position = next;
      // With at least one byte used per line there cannot be more lines than bytes: a text of
      // three line ends gives at most three.
      ASSERT_LE(++lines, static_cast<int>(bytes.size()));
    }

    // The stream reads directly from text's own storage, so text must stay alive and unchanged
    // until fclose.
    FILE *stream = fmemopen(text.data(), text.size(), "r");
    if (stream == nullptr) {  // fmemopen refuses an empty buffer on some libcs
      continue;
    }
    (void)DictLL_SkipBOM(stream);
    // Each pass that returns a line should consume input, so the text size plus one bounds the
    // passes. A reader that stands still fails here instead of hanging the test.
    for (int guard = 0;; guard++) {
      ASSERT_LE(guard, static_cast<int>(text.size()) + 1);
      char *line = nullptr;
      char *name = nullptr;
      char *value = nullptr;
      // Result 2 comes with a line that the caller must free. The only other result accepted is 1,
      // the end of the stream, and it leaves line null.
      int result = DictLL_ReadLine(stream, &line, &name, &value);
      if (result != 2) {
        EXPECT_EQ(result, 1);
        EXPECT_EQ(line, nullptr);
        break;
      }
      ASSERT_NE(line, nullptr);
      // What is marshalled back must parse back to the same name and value.
      if (name != nullptr) {
        // The buffer is built anew for each named line and released at the end of this block; the
        // parse below copies out what it returns, and those copies are freed separately.
        GrowBuf output;
        GrowBuf_Init(&output);
        ASSERT_TRUE(DictLL_MarshalLine(&output, name, value));
        char *line2 = nullptr;
        char *name2 = nullptr;
        char *value2 = nullptr;
        // The marshalled bytes are parsed by length, not as a terminated string. The returned
        // position is of no interest here, only the name and value.
        DictLL_ParseLine(reinterpret_cast<const char *>(output.data), output.length, &line2, &name2,
                         &value2);
        ASSERT_NE(name2, nullptr) << name;
        EXPECT_STREQ(name2, name);
        EXPECT_STREQ(value2, value);
        free(line2);
        free(name2);
        free(value2);
        GrowBuf_Destroy(&output);
      }
      free(line);
      free(name);
      free(value);
    }
    fclose(stream);
  }
}

TEST(TextRobustness, DictionaryBuffers) {
  for (uint64_t seed = 0; seed < 600; seed++) {
    SCOPED_TRACE(seed);
    Rng rng(seed);
    std::string text = DictionaryText(&rng);
    // Loading may fail on these texts; the dictionary must be usable and freeable either way, so
    // the write below runs whatever the load returned.
    Dictionary *dict = Dictionary_Create();
    // Default encodings a caller passes: the local one, UTF-8, ISO-8859-1, windows-1252.
    static const int32_t encodings[] = {-1, 0, 8, 35};
    MsgList *messages = nullptr;
    (void)Dictionary_LoadFromBufferWork(dict, text.c_str(), rng.OneIn(2), encodings[rng.Below(4)],
                                        &messages);
    // Freed whether or not the load succeeded: messages starts as null and holds whatever the load
    // put there.
    MsgList_Free(messages);
    // A dictionary that loaded writes out a text that loads again.
    char *out = nullptr;
    size_t length = 0;
    // The length leaves out the terminator, and the strlen comparison also shows that no NUL sits
    // inside the written text, which the second load would take for its end.
    if (Dictionary_WriteToBuffer(dict, false, &out, &length)) {
      ASSERT_NE(out, nullptr);
      EXPECT_EQ(strlen(out), length);
      Dictionary *again = Dictionary_Create();
      (void)Dictionary_LoadFromBuffer(again, out, false);
      Dictionary_Free(again);
      free(out);
    }
    Dictionary_Free(dict);
  }
}

TEST(TextRobustness, DictionaryFiles) {
  // mkstemp replaces the X characters in place and creates the file. Its descriptor is closed at
  // once because each seed opens the file again by path.
  char path[] = "/tmp/robustnessDictXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  for (uint64_t seed = 0; seed < 150; seed++) {
    SCOPED_TRACE(seed);
    Rng rng(seed);
    std::string text = DictionaryText(&rng);
    if (rng.OneIn(3)) {
      text = rng.Text(rng.Below(600), "");  // raw bytes, NULs included
    }
    // Opening with "wb" empties the file, so a shorter text leaves nothing of the previous seed's
    // longer one behind.
    FILE *stream = fopen(path, "wb");
    ASSERT_NE(stream, nullptr);
    // Written by size, not as a string, so NUL bytes reach the file and the loader meets them.
    fwrite(text.data(), 1, text.size(), stream);
    fclose(stream);
    Dictionary *dict = Dictionary_Create();
    MsgList *messages = nullptr;
    (void)Dictionary_LoadWork(dict, path, true, rng.OneIn(2) ? -1 : 0, &messages);
    MsgList_Free(messages);
    Dictionary_Free(dict);
  }
  unlink(path);
}

TEST(TextRobustness, Base64) {
  // The 64 Base64 digits and the padding sign, then white space and characters outside the
  // standard alphabet, so that decoders meet skipped, misplaced and invalid characters.
  const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/= \n\t-_*";
  for (uint64_t seed = 0; seed < 3000; seed++) {
    SCOPED_TRACE(seed);
    Rng rng(seed);
    std::string text;
    // Half of the texts are real encodings with a few edits, which get deep into the decoder; the
    // others are random and mostly exercise its refusals.
    if (rng.OneIn(2)) {
      std::vector<uint8_t> data = rng.Bytes(rng.Below(100));
      char *encoded = nullptr;
      ASSERT_TRUE(Base64_EncodeAlloc(data.data(), data.size(), &encoded));
      text = encoded;
      free(encoded);
      rng.Mutate(&text, 3);
    } else {
      text = rng.Text(rng.Below(80), rng.OneIn(4) ? "" : alphabet);
    }
    // Cutting at the first NUL also makes text.size() the length the decoders see, which the
    // bounds below are computed from.
    text = std::string(text.c_str());  // the decoders take terminated texts
    uint8_t *decoded = nullptr;
    // A starting value that no decode of so short a text can give, so the check for zero after a
    // failure shows that the decoder wrote it.
    size_t decodedLength = 12345;
    if (Base64_DecodeAlloc(text.c_str(), &decoded, &decodedLength)) {
      // Four characters carry three bytes, and the extra three cover the rounding of incomplete
      // groups. For 8 characters the bound is 8 * 3 / 4 + 3 = 9, while at most 6 bytes can come
      // out.
      EXPECT_LE(decodedLength, text.size() * 3 / 4 + 3);
      free(decoded);
    } else {
      EXPECT_EQ(decoded, nullptr);
      EXPECT_EQ(decodedLength, 0u);
    }
    // A small buffer: the decoder must stop at its end.
    size_t size = rng.Below(text.size() + 2);
    std::vector<uint8_t> buffer(size);
    size_t length = 0;
    if (Base64_Decode(text.c_str(), buffer.data(), size, &length)) {
      EXPECT_LE(length, size);
    }
    (void)Base64_DecodedLength(text.c_str(), text.size());
    (void)Base64_ValidEncoding(text.c_str(), text.size());
  }
}

TEST(TextRobustness, Escapes) {
  const std::string alphabet = "%#\\,'\"$*.[]^\r\n0aF9gx";
  // Indexed by byte value, nonzero meaning that the byte gets escaped. '%' has to be marked, or a
  // '%' already in the text would look like the start of an escape to Escape_Undo and the round
  // trip would fail. Entries 0 and 0xFF are the ends of the table: a signed char used as index
  // would turn 0xFF into -1.
  int toEscape[256] = {};
  toEscape['%'] = toEscape['#'] = toEscape['\n'] = toEscape[0] = toEscape[0xFF] = 1;
  for (uint64_t seed = 0; seed < 3000; seed++) {
    SCOPED_TRACE(seed);
    Rng rng(seed);
    std::string text = rng.Text(rng.Below(60), rng.OneIn(3) ? "" : alphabet);
    // The length forms read exactly size bytes: copy into an exact allocation.
    std::vector<char> bytes(text.begin(), text.end());
    size_t length = 0;
    // Undoing an escape can only shorten a text or leave it as it is, so the output may not be
    // longer than the input, even for malformed escapes.
    char *result = Escape_Undo('%', bytes.data(), bytes.size(), &length);
    ASSERT_NE(result, nullptr);
    EXPECT_LE(length, bytes.size());
    free(result);
    result = Escape_Do('%', toEscape, bytes.data(), bytes.size(), &length);
    ASSERT_NE(result, nullptr);
    // length serves as input and output here. The input is passed by value before the call writes
    // the new length, so sharing the variable is sound.
    char *back = Escape_Undo('%', result, length, &length);
    ASSERT_NE(back, nullptr);
    // Compared by length, since the random bytes may hold NULs that a string comparison would stop
    // at.
    EXPECT_EQ(std::string(back, length), text);
    free(back);
    free(result);
    // Here the escape lead is a string of two characters instead of a single one. Only the call's
    // return is exercised, and the result is freed unchecked.
    result = Escape_DoString("\\x", toEscape, bytes.data(), bytes.size(), &length);
    free(result);
    // These functions share one signature, so a single loop covers them; each has to return a
    // buffer for any input, the empty one included.
    for (auto form : {Escape_BRE, Escape_Sh, Escape_AnsiToUnix}) {
      result = form(bytes.data(), bytes.size(), &length);
      ASSERT_NE(result, nullptr);
      free(result);
    }
    // The terminated forms.
    std::string terminated(text.c_str());
    (void)Escape_Strchr('\\', terminated.c_str(), ',');
    (void)Escape_Strchr('%', terminated.c_str(), '\0');
    result = Escape_Comma(terminated.c_str());
    ASSERT_NE(result, nullptr);
    // Escape_Comma must escape the backslash along with the comma, or a backslash already in the
    // text would vanish in this step and the comparison would fail.
    char *unescaped = Escape_Unescape('\\', result);
    ASSERT_NE(unescaped, nullptr);
    EXPECT_EQ(std::string(unescaped), terminated);
    free(unescaped);
    free(result);
    result = Escape_Unescape('\\', terminated.c_str());
    free(result);
    std::vector<char> inPlace(terminated.begin(), terminated.end());
    inPlace.push_back('\0');
    // The text is rewritten inside its own buffer, so it may shrink but never grow; the vector has
    // room for the original and its terminator only.
    Escape_UnescapeCString(inPlace.data());
    EXPECT_LE(strlen(inPlace.data()), terminated.size());
  }
}

TEST(TextRobustness, UtfConversions) {
  for (uint64_t seed = 0; seed < 2000; seed++) {
    SCOPED_TRACE(seed);
    Rng rng(seed);
    std::vector<uint8_t> bytes = rng.Bytes(rng.Below(40));
    if (rng.OneIn(2)) {  // mostly valid UTF-8, damaged a little
      // One character of each UTF-8 length, one to four bytes, between plain letters: 11 bytes in
      // all, so an edit can break a sequence of each size.
      const char *valid = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";
      bytes.assign(valid, valid + strlen(valid));
      rng.Mutate(&bytes, 2);
    }
    for (auto flags : {UTFCONVERT_STRICT, UTFCONVERT_LENIENT}) {
      // Between 0 and twice the byte count plus one. UTF-16 needs at most one unit per UTF-8 byte,
      // so the larger sizes hold everything and the smaller ones make the converter run out of
      // room.
      size_t targetSize = rng.Below(bytes.size() * 2 + 2);
      std::vector<uint16_t> utf16(targetSize);
      // The converters advance both pointers they are given, so source and target are set back
      // before every call; a leftover position would make the next conversion start at the end of
      // the last one.
      const uint8_t *source = bytes.data();
      uint16_t *target = utf16.data();
      (void)UtfConvert_8To16(&source, bytes.data() + bytes.size(), &target,
                             utf16.data() + utf16.size(), flags);
      // Wherever the conversion stopped, on bad input or a full target, neither pointer may have
      // passed its end.
      EXPECT_LE(source, bytes.data() + bytes.size());
      EXPECT_LE(target, utf16.data() + utf16.size());
      std::vector<uint32_t> utf32(targetSize);
      source = bytes.data();
      uint32_t *target32 = utf32.data();
      (void)UtfConvert_8To32(&source, bytes.data() + bytes.size(), &target32,
                             utf32.data() + utf32.size(), flags);
      EXPECT_LE(target32, utf32.data() + utf32.size());

      // Random code units the other way.
      std::vector<uint16_t> units(bytes.size() / 2);
      // An empty vector may return a null data pointer, which memcpy must not be given even for
      // zero bytes. The copy drops an odd last byte: 11 bytes give 5 units.
      if (!units.empty()) {
        memcpy(units.data(), bytes.data(), units.size() * 2);
      }
      // At most four bytes per unit plus one. A UTF-16 unit never needs more than three bytes of
      // UTF-8, so this range too covers both cramped and ample targets.
      std::vector<uint8_t> out8(rng.Below(units.size() * 4 + 2));
      const uint16_t *source16 = units.data();
      uint8_t *target8 = out8.data();
      (void)UtfConvert_16To8(&source16, units.data() + units.size(), &target8,
                             out8.data() + out8.size(), flags);
      EXPECT_LE(target8, out8.data() + out8.size());
      source16 = units.data();
      target32 = utf32.data();
      (void)UtfConvert_16To32(&source16, units.data() + units.size(), &target32,
                              utf32.data() + utf32.size(), flags);
      // Four random bytes taken as one code point mostly give surrogates or values beyond
      // 0x10FFFF, which the converters have to deal with in both modes.
      std::vector<uint32_t> points(bytes.size() / 4);
      if (!points.empty()) {
        memcpy(points.data(), bytes.data(), points.size() * 4);
      }
      const uint32_t *source32 = points.data();
      target8 = out8.data();
      (void)UtfConvert_32To8(&source32, points.data() + points.size(), &target8,
                             out8.data() + out8.size(), flags);
      source32 = points.data();
      target = utf16.data();
      (void)UtfConvert_32To16(&source32, points.data() + points.size(), &target,
                              utf16.data() + utf16.size(), flags);
    }
    // Starting at every offset also starts in the middle of characters and right before the end,
    // where a lead byte promises more bytes than remain.
    for (size_t i = 0; i < bytes.size(); i++) {
      (void)UtfConvert_IsLegalUTF8Sequence(bytes.data() + i, bytes.data() + bytes.size());
      uint32_t codePoint;
      const char *text = reinterpret_cast<const char *>(bytes.data());
      // Returns the sequence length, 1 to 4, or 0 for an invalid sequence. A cut sequence must not
      // be counted past the end, which the second check below verifies.
      int length = CodeSet_GetUtf8(text + i, text + bytes.size(), &codePoint);
      EXPECT_TRUE(length >= 0 && length <= 4);
      EXPECT_LE(i + length, bytes.size());
    }
  }
}

TEST(TextRobustness, CodeSetsAndUnicode) {
  static const char *const codeSets[] = {"UTF-8",        "UTF-16LE",  "UTF-16BE",   "UTF-16",
                                         "UTF-32LE",     "UTF-32BE",  "ISO-8859-1", "US-ASCII",
                                         "windows-1252", "Shift_JIS", "GB18030",    "EUC-KR"};
  static const StringEncoding encodings[] = {
      STRING_ENCODING_UTF8,        STRING_ENCODING_UTF16_LE, STRING_ENCODING_UTF16_BE,
      STRING_ENCODING_UTF16,       STRING_ENCODING_UTF32_LE, STRING_ENCODING_UTF32_BE,
      STRING_ENCODING_UTF32,       STRING_ENCODING_US_ASCII, STRING_ENCODING_ISO_8859_1,
      STRING_ENCODING_WINDOWS_1252};
  const size_t codeSetCount = sizeof codeSets / sizeof codeSets[0];
  // Both engines: ICU first, then the built-in one, which stays selected (the default).
  for (uint64_t seed = 0; seed < 600; seed++) {
    SCOPED_TRACE(seed);
    // Seeds 0 to 299 run with the engine that CodeSet_Init sets up, 300 to 599 after the switch.
    // The choice is process-wide state, so the seeds must run in rising order and both calls must
    // stay at their seed.
    if (seed == 0) {
      CodeSet_Init("/nonexistent");
    } else if (seed == 300) {
      CodeSet_DontUseIcu();
    }
    Rng rng(seed);
    std::vector<uint8_t> raw = rng.Bytes(rng.Below(48));
    if (rng.OneIn(2)) {
      const char *valid = "na\xC3\xAFve \xE2\x82\xAC \xF0\x9F\x98\x80";
      raw.assign(valid, valid + strlen(valid));
      rng.Mutate(&raw, 2);
    }
    const char *in = reinterpret_cast<const char *>(raw.data());
    const char *from = codeSets[rng.Below(codeSetCount)];
    const char *to = codeSets[rng.Below(codeSetCount)];
    for (unsigned int flags :
         {CODESET_CONVERT_STOP, CODESET_CONVERT_SUBSTITUTE, CODESET_CONVERT_SKIP}) {
      char *out = nullptr;
      size_t outSize = 0;
      // An output buffer is handed over only on success, so it is freed only inside this branch;
      // the same holds for the conversions below.
      if (CodeSet_GenericToGeneric(from, in, raw.size(), to, flags, &out, &outSize)) {
        ASSERT_NE(out, nullptr);
        free(out);
      }
    }
    (void)CodeSet_Validate(in, static_cast<ssize_t>(raw.size()), from);
    char *out = nullptr;
    size_t outSize = 0;
    if (CodeSet_Utf16leToUtf8(in, raw.size(), &out, &outSize)) {
      free(out);
    }
    if (CodeSet_Utf8ToUtf16le(in, raw.size(), &out, &outSize)) {
      free(out);
    }
    if (CodeSetOld_Utf8ToAscii(in, raw.size(), static_cast<unsigned int>(rng.Below(2)), &out,
                               &outSize)) {
      free(out);
    }
    std::string terminated(in, raw.size());
    terminated = terminated.c_str();
    (void)CodeSet_LengthInCodePoints(terminated.c_str());
    uint32_t *utf32 = nullptr;
    // Whatever the decoder accepts as UTF-8 must come back byte for byte. Invalid input is refused
    // here, not substituted, so it never enters the comparison.
    if (CodeSet_Utf8ToUtf32(terminated.c_str(), &utf32)) {
      char *utf8 = nullptr;
      EXPECT_TRUE(CodeSet_Utf32ToUtf8(utf32, &utf8));
      // A std::string cannot be built from null, so a refusal is turned into a visible text and
      // shows up as a failed comparison.
      EXPECT_EQ(std::string(utf8 == nullptr ? "<refused>" : utf8), terminated);
      free(utf8);
      free(utf32);
    }

    // Unicode strings from buffers of every encoding: invalid input is substituted.
    StringEncoding encoding = encodings[rng.Below(sizeof encodings / sizeof encodings[0])];
    // Whole code units only for the wide forms.
    size_t unit = encoding >= STRING_ENCODING_UTF32_LE && encoding <= STRING_ENCODING_UTF32   ? 4
                  : encoding >= STRING_ENCODING_UTF16_LE && encoding <= STRING_ENCODING_UTF16 ? 2
                                                                                              : 1;
    // Rounds down to whole units: 11 raw bytes become 8 for a four-byte unit and 10 for a two-byte
    // one. The choice of unit rests on the numeric order of the StringEncoding values.
    std::vector<uint8_t> buffer(raw.begin(), raw.begin() + raw.size() / unit * unit);
    buffer.reserve(1);  // a real pointer even when empty: NULL means no string at all
    (void)Unicode_IsBufferValid(buffer.data(), static_cast<ssize_t>(buffer.size()), encoding);
    char *string =
        Unicode_AllocWithLength(buffer.data(), static_cast<ssize_t>(buffer.size()), encoding);
    ASSERT_NE(string, nullptr);
    char *escaped =
        Unicode_EscapeBuffer(buffer.data(), static_cast<ssize_t>(buffer.size()), encoding);
    free(escaped);
    // The target encoding may be unable to hold the text, so a null result is acceptable. The
    // bound of 10 is the length of encodings and must follow any change to that table.
    char *bytes = Unicode_ToEncodedBytes(string, encodings[rng.Below(10)]);
    free(bytes);
    Unicode_Free(string);
  }
}

TEST(TextRobustness, UuidTexts) {
  for (uint64_t seed = 0; seed < 3000; seed++) {
    SCOPED_TRACE(seed);
    Rng rng(seed);
    // Sixteen hex pairs with a dash in the middle. A few edits keep most of it readable to the
    // parser, while the random branch mostly gives texts to refuse.
    std::string text = "56 4d 12 34 56 78 9a bc-de f0 12 34 56 78 9a bc";
    if (rng.OneIn(3)) {
      text = rng.Text(rng.Below(60), "0123456789abcdefABCDEFxX -+ ");
    } else {
      rng.Mutate(&text, 3);
    }
    text = text.c_str();
    uint8_t id[UUID_SIZE];
    if (UUID_ParseText(id, text.c_str())) {
      char *back = UUID_ConvertToText(id);
      uint8_t again[UUID_SIZE];
      // The written form need not equal the input, whose spacing and case may vary; only the bytes
      // have to survive a second parse.
      EXPECT_TRUE(UUID_ParseText(again, back));
      EXPECT_EQ(memcmp(id, again, UUID_SIZE), 0);
      free(back);
    }
    char buffer[64];
    size_t size = rng.Below(sizeof buffer);
    // The size runs from 0 to 63, so the buffer is often too small and the call must then return
    // null. buffer is read only after success, since otherwise it may never have been written.
    if (UUID_ConvertToRfcText(text.c_str(), buffer, size) != nullptr) {
      EXPECT_LT(strlen(buffer), size);
    }
  }
}

TEST(TextRobustness, NumbersCapacitiesAndDates) {
  const std::string alphabet = "0123456789xX-+ .eEkKmMgGtTbBsS\t";
  for (uint64_t seed = 0; seed < 4000; seed++) {
    SCOPED_TRACE(seed);
    Rng rng(seed);
    std::string text = rng.Text(rng.Below(30), rng.OneIn(4) ? "" : alphabet);
    if (rng.OneIn(4)) {
      // A number followed by up to two further characters, so that values are also tried with a
      // sign, a unit letter or stray text right behind them.
      text = std::to_string(rng.Interesting()) + rng.Text(rng.Below(3), alphabet);
    }
    text = text.c_str();
    const char *s = text.c_str();
    int32_t i32;
    uint32_t u32;
    int64_t i64;
    uint64_t u64;
    size_t size;
    double d;
    (void)StrUtil_ParseInt32(&i32, s);
    (void)StrUtil_ParseUint32(&u32, s);
    (void)StrUtil_ParseSizeT(&size, s);
    (void)StrUtil_ParseInt64(&i64, s);
    (void)StrUtil_ParseUint64(&u64, s);
    (void)StrUtil_ParseDouble(&d, s);
    const char *cursor = s;
    // A successful scan must have used at least one character and must not have moved past the
    // terminator.
    if (StrUtil_ScanUint32(&u32, &cursor)) {
      EXPECT_GT(cursor, s);
      EXPECT_LE(cursor, s + text.size());
    }
    // The multipliers run from 1 to the largest 64-bit value, with which any count above one
    // overflows, so the capacity parser has to cope with products that do not fit.
    static const uint64_t units[] = {1, 512, 1024, 1ull << 20, 1ull << 40, UINT64_MAX};
    (void)StrUtil_ParseCapacity(&u64, s, units[rng.Below(6)]);
    // index carries the position between calls: each call takes up where the previous one stopped,
    // and it must never point past the terminator.
    unsigned int index = 0;
    for (int guard = 0; guard < 100; guard++) {
      char *token = StrUtil_NextToken(&index, s, " .-");
      if (token == nullptr) {
        break;
      }
      EXPECT_LE(index, text.size());
      free(token);
    }
    // Starts over with the number tokenizer. The loop body is empty because the condition does the
    // work; the index test ends the loop should the position leave the text.
    index = 0;
    while (StrUtil_NextInt64Token(&i64, &index, s, " ") && index <= text.size()) {
    }
    (void)StrUtil_LongestLineLength(s, text.size());

    // Both the compact and the dashed form, with up to a few edits each.
    std::string date = rng.OneIn(2) ? "20261212" : "2026-12-12";
    rng.Mutate(&date, 2);
    date = date.c_str();
    TimeUtil_Date parsed;
    // Only the plain ranges are required of an accepted date; the day is held to 31 whatever the
    // month.
    if (TimeUtil_StringToDate(&parsed, date.c_str())) {
      EXPECT_GE(parsed.month, 1u);
      EXPECT_LE(parsed.month, 12u);
      EXPECT_GE(parsed.day, 1u);
      EXPECT_LE(parsed.day, 31u);
    }
  }
}

struct FormatWalk {
  // Client data of the two callbacks below. format must point at the very buffer being parsed,
  // because OnLiteral compares addresses against it.
  const char *format;
  size_t formatLength;
  int literals = 0;
  int specifiers = 0;
};

int OnLiteral(void *clientData, const char *text, int length) {
  FormatWalk *walk = static_cast<FormatWalk *>(clientData);
  EXPECT_GE(length, 0);
  // A literal is passed as a pointer into the format, not as a copy, so its start and end must
  // both lie within the parsed buffer.
  EXPECT_GE(text, walk->format);
  EXPECT_LE(text + length, walk->format + walk->formatLength);
  walk->literals++;
  return 0;
}

int OnSpecifier(void *clientData, const char *position, unsigned int positionLength,
                char *specifier, unsigned int specifierLength) {
  FormatWalk *walk = static_cast<FormatWalk *>(clientData);
  // Both texts may be copies; they still come from the format.
  EXPECT_NE(position, nullptr);
  EXPECT_NE(specifier, nullptr);
  EXPECT_LE(positionLength, walk->formatLength);
  // The specifier may be one character longer than the format itself, unlike the position text
  // above.
  EXPECT_LE(specifierLength, walk->formatLength + 1);
  walk->specifiers++;
  return 0;
}

TEST(TextRobustness, PrintfFormats) {
  // '%' is repeated so that random texts hold many specifiers; the rest are flags, digits, length
  // modifiers and conversion letters, valid and invalid alike.
  const std::string alphabet = "%%%%$!123456789*.-+ #0'hlLqjztdiouxXeEfFgGaAcCsSpnmIZ6 a";
  // Plain, positional and insert forms, and positions far beyond any real argument list. The
  // lookup below uses a bound of 8, the number of entries here.
  static const char *const seeds[] = {"%d %s %5.2f",        "%1$s %2$*3$d",       "%-08.3lld%%",
                                      "%llu %hhx",          "%3 and %1!s! %2!d!", "%I64d %zu %p %m",
                                      "%5$d %2147483647$s", "%1$d %999999$s"};
  for (uint64_t seed = 0; seed < 4000; seed++) {
    SCOPED_TRACE(seed);
    Rng rng(seed);
    std::string format =
        rng.OneIn(2) ? rng.Text(rng.Below(24), alphabet) : std::string(seeds[rng.Below(8)]);
    if (rng.OneIn(2)) {
      rng.Mutate(&format, 3);
    }
    format = format.c_str();
    SCOPED_TRACE(format);
    // A writable, terminated copy that outlives all the parses below; the walks keep pointers into
    // it.
    std::vector<char> copy(format.begin(), format.end());
    copy.push_back('\0');
    FormatWalk walk{copy.data(), format.size()};
    int result = MsgFmtParseFormat(OnLiteral, OnSpecifier, &walk, copy.data());
    // 0 is a complete parse and -2 a bad format. Any other value would be an error that parsing
    // alone should not cause.
    EXPECT_TRUE(result == 0 || result == -2) << result;
    FormatWalk insertWalk{copy.data(), format.size()};
    // "%0" and "%n" inserts are refused by assertion: formats are the program's own texts.
    if (format.find("%0") == std::string::npos && format.find("%n") == std::string::npos) {
      result = MsgFmtParseInsertFormat(OnLiteral, OnSpecifier, &insertWalk, copy.data());
      EXPECT_TRUE(result == 0 || result == -2) << result;
    }

    // Into a typed argument array: the parse alone, no arguments fetched.
    MsgFmtState state = {};
    result = MsgFmtParseFormat(nullptr, MsgFmtGetArg1, &state, copy.data());
    EXPECT_LE(result, 0);
    EXPECT_LE(state.numArgs, state.maxArgs);
    if (result == 0) {
      // MSGFMT_ARG_INVALID counts as a legal type since positions may leave gaps: "%4096$d" yields
      // 4096 arguments but names just one.
      for (int i = 0; i < state.numArgs; i++) {
        EXPECT_GE(state.args[i].type, MSGFMT_ARG_INVALID);
        EXPECT_LE(state.args[i].type, MSGFMT_ARG_ERRNO);
      }
    }
    // The array and the error text are released after a failed parse too; both are null when
    // nothing was allocated.
    MsgFmt_FreeArgs(state.args, state.maxArgs);
    free(state.error);
  }
}

}  // namespace

namespace {

/* Inputs the random runs found; each once crashed or overflowed. */
TEST(TextRobustnessFound, SubstitutingConversionAcceptsATruncatedLastCharacter) {
  // A high surrogate with nothing after it, at the very end.
  const uint8_t utf16be[] = {0x00, 0x61, 0xD9, 0x00};
  char *string = Unicode_AllocWithLength(utf16be, sizeof utf16be, STRING_ENCODING_UTF16_BE);
  ASSERT_NE(string, nullptr);
  // Only the intact first character is checked; what replaces the lone surrogate 0xD900 is left
  // open.
  EXPECT_EQ(std::string(string).substr(0, 1), "a");
  Unicode_Free(string);
  const char utf8[] = "ab\xE2\x82";  // a three-byte sequence cut after two
  char *out = nullptr;
  size_t size = 0;
  // sizeof counts the terminator, so one is taken off and the input ends right after 0x82.
  ASSERT_TRUE(CodeSet_GenericToGeneric("UTF-8", utf8, sizeof utf8 - 1, "UTF-16LE",
                                       CODESET_CONVERT_SUBSTITUTE, &out, &size));
  // The letters a and b take two bytes each in UTF-16, so four is the least a conversion that kept
  // them can give.
  EXPECT_GE(size, 4u);
  free(out);
  // The same input must be refused when substitution is not asked for. out was freed above and is
  // not read again.
  EXPECT_FALSE(CodeSet_GenericToGeneric("UTF-8", utf8, sizeof utf8 - 1, "UTF-16LE",
                                        CODESET_CONVERT_STOP, &out, &size));
}

TEST(TextRobustnessFound, Utf8BeyondTheLastCodePointIsInvalid) {
  const char beyond[] = "a\xF4\x90\x80\x80";  // would be 0x110000
  // The lead byte 0xF4 is legal, but with 0x90 after it the value passes the last code point. The
  // code point may be null when only the length is wanted.
  EXPECT_EQ(CodeSet_GetUtf8(beyond + 1, beyond + 5, nullptr), 0);
  EXPECT_EQ(CodeSet_LengthInCodePoints(beyond), -1);
  uint32_t *utf32 = nullptr;
  EXPECT_FALSE(CodeSet_Utf8ToUtf32(beyond, &utf32));
  EXPECT_EQ(utf32, nullptr);
  // The highest valid code point: 0x100000 from the lead byte, plus 0xF000, 0xFC0 and 0x3F from
  // the other three, makes 0x10FFFF.
  const char last[] = "\xF4\x8F\xBF\xBF";
  uint32_t codePoint = 0;
  EXPECT_EQ(CodeSet_GetUtf8(last, last + 4, &codePoint), 4);
  EXPECT_EQ(codePoint, 0x10FFFFu);
}

TEST(TextRobustnessFound, HugeArgumentPositionsAreBadFormats) {
  // 4097 is the first position refused. In the other two texts a valid specifier comes first, so
  // the failure arises when an argument may already be stored.
  for (const char *format : {"%5$d %2147483647$s", "%1$d %999999$s", "%4097$d"}) {
    MsgFmtState state = {};
    EXPECT_EQ(MsgFmtParseFormat(nullptr, MsgFmtGetArg1, &state, format), -2) << format;
    // A failed parse leaves no array behind, so the error text is all that remains to be freed.
    EXPECT_EQ(state.args, nullptr);
    free(state.error);
  }
  MsgFmtState state = {};
  // The highest position accepted; the array then covers all 4096 positions although the format
  // names only the last.
  EXPECT_EQ(MsgFmtParseFormat(nullptr, MsgFmtGetArg1, &state, "%4096$d"), 0);
  EXPECT_EQ(state.numArgs, 4096);
  MsgFmt_FreeArgs(state.args, state.maxArgs);
}

}  // namespace
