/*
 * UUIDs: the two text forms and the texts refused, styles, random and location identifiers, the
 * host identity without firmware tables, and the firmware-table walk over built tables.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../../lib/uuid/uuidInt.h"
#include "uuid.h"

namespace {

// Checks the UUID library through its public calls and through the internal functions of
// uuidInt.h. Most tests turn 16 bytes into text or back and compare bytes, with kSequence as the
// shared sample. This helper takes over a heap text from the library, frees it and returns a copy;
// a null becomes "(null)", which does not parse as a UUID, so a failed call shows up in the next
// check. Firmware tables are built in memory, and calls that end the process run in child
// processes.
std::string Take(char *text) {
  std::string copy = text == nullptr ? "(null)" : text;
  free(text);
  return copy;
}

// Each byte equals its index, so a swapped or shifted byte is visible at once.
const uint8_t kSequence[UUID_SIZE] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

TEST(UUIDText, SpacedAndDashedForms) {
  std::string spaced = Take(UUID_ConvertToText(kSequence));
  // Sixteen pairs of digits and fifteen separators make 47 characters; the dash stands after the
  // eighth byte.
  EXPECT_EQ(spaced, "00 01 02 03 04 05 06 07-08 09 0a 0b 0c 0d 0e 0f");
  EXPECT_EQ(spaced.size(), 47u);
  // The dashed form has 36 characters, so 37 is the smallest buffer that works. Success returns
  // the buffer itself.
  char dashed[37];
  EXPECT_EQ(UUID_ConvertToRfcText(spaced.c_str(), dashed, sizeof dashed), dashed);
  EXPECT_STREQ(dashed, "00010203-0405-0607-0809-0a0b0c0d0e0f");

  uint8_t parsed[UUID_SIZE];
  ASSERT_TRUE(UUID_ParseText(parsed, spaced.c_str()));
  EXPECT_EQ(memcmp(parsed, kSequence, UUID_SIZE), 0);
  // Single digits and either letter case are accepted, as long as there are sixteen values and the
  // dash is in its place.
  ASSERT_TRUE(UUID_ParseText(parsed, "ff FE 0 1 2 3 4 5-6 7 8 9 a b c d"));
  EXPECT_EQ(parsed[0], 0xFF);
  EXPECT_EQ(parsed[1], 0xFE);
  EXPECT_EQ(parsed[15], 0x0D);
}

TEST(UUIDText, RefusedTexts) {
  const char *refused[] = {
      "",
      "00 01 02 03 04 05 06 07-08 09 0a 0b 0c 0d 0e",      // 15 values
      "100 01 02 03 04 05 06 07-08 09 0a 0b 0c 0d 0e 0f",  // a value above 255
      "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f",   // no dash
      "00 01 02 03 04 05 06 07-08 09 0a 0b 0c 0d 0e zz",
      "00010203-0405-0607-0809-0a0b0c0d0e0f",  // the dashed form is not parsed
  };
  uint8_t untouched[UUID_SIZE];
  // Several of the refused texts begin with a valid 00, so a parser that stored values as it read
  // them would change the first byte from 0xAA to 0.
  memset(untouched, 0xAA, sizeof untouched);
  for (const char *text : refused) {
    EXPECT_FALSE(UUID_ParseText(untouched, text)) << text;
    char buffer[64];
    EXPECT_EQ(UUID_ConvertToRfcText(text, buffer, sizeof buffer), nullptr) << text;
  }
  EXPECT_EQ(untouched[0], 0xAA);
  EXPECT_FALSE(UUID_ParseText(untouched, nullptr));

  char small[36];  // one short of the dashed form and its terminator
  EXPECT_EQ(
      UUID_ConvertToRfcText("00 01 02 03 04 05 06 07-08 09 0a 0b 0c 0d 0e 0f", small, sizeof small),
      nullptr);
}

TEST(UUIDStyle, StylizeAndRecognise) {
  uint8_t id[UUID_SIZE];
  memcpy(id, kSequence, sizeof id);
  // The value 4 means that no style was recognised. It is not a style that can be applied, as the
  // last check of this test shows.
  EXPECT_EQ(UUIDStyleOf(id), 4);
  UUIDStylize(id, UUID_STYLE_LOCATION, 0);
  EXPECT_EQ(id[0], 0x56);
  EXPECT_EQ(id[1], 0x4D);
  EXPECT_EQ(UUIDStyleOf(id), UUID_STYLE_LOCATION);
  // The random style marks only the first byte, so the second one still holds 0x4D from the
  // location style.
  UUIDStylize(id, UUID_STYLE_RANDOM, 0x99);
  EXPECT_EQ(id[1], 0x4D);  // unchanged
  EXPECT_EQ(UUIDStyleOf(id), UUID_STYLE_RANDOM);
  // Styles B and P also carry a one-byte value, and UUID_IsStyledWith asks for that value.
  UUIDStylize(id, UUID_STYLE_B, 0x33);
  EXPECT_TRUE(UUID_IsStyledWith(id, 0x33));
  EXPECT_FALSE(UUID_IsStyledWith(id, 0x34));
  UUIDStylize(id, UUID_STYLE_P, 0x34);
  EXPECT_EQ(id[0], 0x50);
  EXPECT_TRUE(UUID_IsStyledWith(id, 0x34));
  UUIDStylize(id, UUID_STYLE_RANDOM, 0);
  // The value 0x34 was the last one stored, but an identifier in the random style never matches.
  EXPECT_FALSE(UUID_IsStyledWith(id, 0x34));
  EXPECT_EXIT(UUIDStylize(id, 4, 0), testing::ExitedWithCode(255), "NOT_REACHED");
}

TEST(UUIDCreate, RandomUuidsAreStyledAndDiffer) {
  std::string first = Take(UUID_CreateRandom());
  std::string second = Take(UUID_CreateRandom());
  uint8_t id[UUID_SIZE];
  ASSERT_TRUE(UUID_ParseText(id, first.c_str()));
  // 0x52 in the first byte is the mark of the random style.
  EXPECT_EQ(id[0], 0x52);
  EXPECT_NE(first, second);

  ASSERT_TRUE(UUID_ParseText(id, Take(UUID_CreateStyled(0x77, UUID_STYLE_P)).c_str()));
  EXPECT_TRUE(UUID_IsStyledWith(id, 0x77));
  EXPECT_EQ(id[0], 0x50);

  uint8_t digest[20];
  // The buffer really has 20 bytes; it is the stated length of 19 that ends the process with this
  // message.
  EXPECT_EXIT(CreateRandomUnstylizedString(digest, 19), testing::ExitedWithCode(255),
              "CreateRandomUnstylizedString: incorrect length 19");
}

TEST(UUIDCreate, LocationUuidsFollowThePath) {
  char directory[] = "/tmp/uuidTestXXXXXX";
  ASSERT_NE(mkdtemp(directory), nullptr);
  std::string file = std::string(directory) + "/disk.plax";
  // The file has to exist so that both spellings of its path can be resolved to the same canonical
  // one.
  FILE *stream = fopen(file.c_str(), "w");
  ASSERT_NE(stream, nullptr);
  fclose(stream);
  // Goes up from the directory and back into it by its last component, giving a different text for
  // the same file.
  std::string roundabout =
      std::string(directory) + "/../" + (strrchr(directory, '/') + 1) + "/disk.plax";

  std::string plain = Take(UUID_Create(file.c_str(), 0));
  EXPECT_EQ(plain.substr(0, 6), "56 4d ");
  EXPECT_EQ(Take(UUID_Create(file.c_str(), 0)), plain);  // no randomness in a location UUID
  // Scheme 0 hashes the path as given; later schemes the canonical path.
  EXPECT_NE(Take(UUID_Create(roundabout.c_str(), 0)), plain);
  EXPECT_EQ(Take(UUID_Create(roundabout.c_str(), 2)), Take(UUID_Create(file.c_str(), 2)));
  // A path that cannot be made canonical is used as given.
  EXPECT_EQ(Take(UUID_Create("/no/such/dir/disk", 4)).substr(0, 6), "56 4d ");

  // The scheme has to lie in 0 to 4; the nearest value on either side gives null.
  EXPECT_EQ(UUID_Create(file.c_str(), 5), nullptr);
  EXPECT_EQ(UUID_Create(file.c_str(), -1), nullptr);
  unlink(file.c_str());
  rmdir(directory);
}

TEST(UUIDHostIdentity, FallbackIdentities) {
  EXPECT_FALSE(UUIDHostIdIsValid(0));
  EXPECT_FALSE(UUIDHostIdIsValid(0xFFFFFFFFu));
  EXPECT_FALSE(UUIDHostIdIsValid(0x007F0100u));
  EXPECT_FALSE(UUIDHostIdIsValid(0x007F0101u));
  EXPECT_TRUE(UUIDHostIdIsValid(0x12345678u));

  // The last argument says whether the host id is valid. Schemes 0 and 1 print it as eight hex
  // digits even when it is not.
  EXPECT_EQ(UUIDFallbackIdentity(0, 0x007F0101u, false), "007f0101");
  EXPECT_EQ(UUIDFallbackIdentity(1, 0x007F0101u, false), "007f0101");
  // A valid host id is used by scheme 4 too, padded with zeros to eight digits.
  EXPECT_EQ(UUIDFallbackIdentity(4, 0xABCDEF, true), "00abcdef");
  // Schemes 2 to 4 with an invalid host id: the UUID derived from the machine id.
  std::string machine = UUIDFallbackIdentity(2, 0x007F0101u, false);
  uint8_t id[UUID_SIZE];
  ASSERT_TRUE(UUID_ParseText(id, machine.c_str())) << machine;
  EXPECT_EQ(id[0], 0x52);
  // Schemes 2 and 4 have to agree, so the derived identity is stable between calls.
  EXPECT_EQ(UUIDFallbackIdentity(4, 0x007F0101u, false), machine);
}

TEST(UUIDHostIdentity, SchemeThreeSwapsTheFirstFields) {
  std::string two = UUIDHostIdentity(2);
  std::string three = UUIDHostIdentity(3);
  uint8_t a[UUID_SIZE], b[UUID_SIZE];
  // What the machine offers decides the form: a UUID, or the shorter host-id text, which does not
  // parse. In the second case the two schemes must give the same text.
  if (!UUID_ParseText(a, two.c_str())) {
    EXPECT_EQ(three, two);  // a host-id text has nothing to swap
    return;
  }
  ASSERT_TRUE(UUID_ParseText(b, three.c_str()));
  // order[i] is the byte of scheme 2 that appears at place i in scheme 3. The first four bytes are
  // reversed and the next two pairs swapped, so byte 0 comes from byte 3; the last eight stay put.
  const int order[UUID_SIZE] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  for (int i = 0; i < UUID_SIZE; i++) {
    EXPECT_EQ(b[i], a[order[i]]) << i;
  }
  // The public call corresponds to scheme 4.
  EXPECT_EQ(Take(UUID_GetHostIdentity()), std::string(UUIDHostIdentity(4)));
}

// Without usable firmware tables, a second identifier does not log the failure again.
TEST(UUIDHostIdentity, FirmwareFailureLoggedOnce) {
  // The block runs in a child, so redirecting stderr does not touch the test process. The flush
  // before dup2 keeps earlier output out of the capture, and pread reads from offset 0 although
  // writing left the file position at the end. Zero matches pass as well, because a machine may
  // have usable tables or the failure may have been logged before the child was started.
  EXPECT_EXIT(
      {
        FILE *capture = tmpfile();
        fflush(stderr);
        dup2(fileno(capture), STDERR_FILENO);
        free(UUID_CreateRandom());
        free(UUID_CreateRandom());
        fflush(stderr);
        std::string log(65536, '\0');
        log.resize(pread(fileno(capture), log.data(), log.size(), 0));
        int failures = 0;
        for (size_t at = log.find("/dev/mem"); at != std::string::npos;
             at = log.find("/dev/mem", at + 1)) {
          failures++;
        }
        int hostIdLines = 0;
        for (size_t at = log.find("gethostid routine"); at != std::string::npos;
             at = log.find("gethostid routine", at + 1)) {
          hostIdLines++;
        }
        exit(failures <= 1 && hostIdLines <= 1 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// A minimal SMBIOS structure: header, formatted part, one string and the double zero.
void AppendStructure(std::vector<uint8_t> *table, uint8_t type, uint8_t length,
                     const uint8_t *uuid) {
  size_t start = table->size();
  // Whatever is not set below stays 0x11, including the whole UUID field when no uuid is given.
  table->resize(start + length, 0x11);
  (*table)[start] = type;
  (*table)[start + 1] = length;
  if (uuid != nullptr) {
    // The UUID starts at offset 8. A length of 27 takes all 16 bytes, while 23 leaves room for
    // only 15. With a uuid the length must be at least 8, or the unsigned subtraction wraps.
    memcpy(table->data() + start + 8, uuid, std::min<size_t>(UUID_SIZE, length - 8u));
  }
  for (uint8_t byte : {'x', '\0', '\0'}) {
    table->push_back(byte);
  }
}

TEST(UUIDSmbios, FindsTheLastSystemUuid) {
  uint8_t first[UUID_SIZE], second[UUID_SIZE], ones[UUID_SIZE];
  memcpy(first, kSequence, UUID_SIZE);
  for (int i = 0; i < UUID_SIZE; i++) {
    // Runs down from 0xF0 to 0xE1, so it differs from the first UUID in every byte.
    second[i] = static_cast<uint8_t>(0xF0 - i);
  }
  memset(ones, 0xFF, UUID_SIZE);

  std::vector<uint8_t> table;
  AppendStructure(&table, 0, 24, nullptr);
  AppendStructure(&table, 1, 27, first);
  AppendStructure(&table, 1, 27, second);
  AppendStructure(&table, 1, 27, ones);  // all bytes equal: ignored
  uint8_t uuid[UUID_SIZE];
  // Three structures of type 1 compete: the last one with a usable UUID wins, not the first.
  ASSERT_TRUE(UUIDFindSmbiosUuid(table.data(), table.size(), 4, uuid));
  EXPECT_EQ(memcmp(uuid, second, UUID_SIZE), 0);
  // Counting only the first two structures.
  ASSERT_TRUE(UUIDFindSmbiosUuid(table.data(), table.size(), 2, uuid));
  EXPECT_EQ(memcmp(uuid, first, UUID_SIZE), 0);

  std::vector<uint8_t> onlyOnes;
  AppendStructure(&onlyOnes, 1, 27, ones);
  EXPECT_FALSE(UUIDFindSmbiosUuid(onlyOnes.data(), onlyOnes.size(), 1, uuid));
  std::vector<uint8_t> shortType1;
  AppendStructure(&shortType1, 1, 23, first);  // formatted part too short for a UUID
  EXPECT_FALSE(UUIDFindSmbiosUuid(shortType1.data(), shortType1.size(), 1, uuid));
}

TEST(UUIDSmbios, TruncatedTablesStayInBounds) {
  std::vector<uint8_t> table;
  AppendStructure(&table, 1, 27, kSequence);
  uint8_t uuid[UUID_SIZE];
  for (size_t length = 0; length < table.size(); length++) {
    // An exact-size copy, so that AddressSanitizer sees any read past the end.
    std::vector<uint8_t> cut(table.begin(), table.begin() + static_cast<long>(length));
    bool found = UUIDFindSmbiosUuid(cut.data(), cut.size(), 1000, uuid);
    // The UUID ends at 8 + 16 = 24 bytes, so it is found from that length on, even when the rest
    // of the 30-byte structure is cut off. The count of 1000 must not carry the walk past the
    // given length.
    EXPECT_EQ(found, length >= 24) << length;
  }
  // The formatted part is complete but its strings lack the double zero, so the search for their
  // end has to stop at the end of the table.
  std::vector<uint8_t> noTerminator = {1, 4, 0, 0, 'a', 'b'};
  EXPECT_FALSE(UUIDFindSmbiosUuid(noTerminator.data(), noTerminator.size(), 5, uuid));
}

TEST(UUIDSmbios, AnchorNeedsAlignmentAndChecksum) {
  std::vector<uint8_t> area(0x10000, 0);
  // Writes an anchor whose first 15 bytes sum to 0 modulo 256. The five letters and 0x40 add up to
  // 472, which is 0xD8 modulo 256, so the checksum byte is 0x28; a bad sum uses 0x29.
  auto place = [&area](size_t offset, bool goodSum) {
    memcpy(area.data() + offset, "_DMI_", 5);
    area[offset + 6] = 0x40;
    uint8_t sum = 0;
    for (size_t i = 0; i < 14; i++) {
      sum = static_cast<uint8_t>(sum + area[offset + i]);
    }
    area[offset + 14] = static_cast<uint8_t>(-sum + (goodSum ? 0 : 1));
  };
  EXPECT_EQ(UUIDFindDmiAnchor(area.data(), area.size()), -1);
  place(0x108, true);  // not on a paragraph
  place(0x200, false);
  EXPECT_EQ(UUIDFindDmiAnchor(area.data(), area.size()), -1);
  place(0x300, true);
  place(0x400, true);
  // The misaligned and the badly summed anchors lie lower and are passed over; of the two good
  // ones the lower offset is returned.
  EXPECT_EQ(UUIDFindDmiAnchor(area.data(), area.size()), 0x300);
}

}  // namespace
