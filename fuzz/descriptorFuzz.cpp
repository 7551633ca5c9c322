/*
 * Text descriptors: the parser of the normal text with its disk data base, encodings and key
 * safe, and the recognition of a file's kind with the legacy texts (through the open by path,
 * without opening extents).
 *
 * Input: one byte of settings, then the text. Settings bit 0 opens the text as a file by path
 * (recognition, the file's line reader, the legacy texts) instead of parsing it from memory;
 * bit 1 parses without asking for keys.
 */
#include <cstring>
#include <string>
#include <vector>

#include "cryptoKey.h"
#include "ddb.h"
#include "descriptorInt.h"
#include "descriptorKinds.h"
#include "divuVov.h"
#include "fuzzTarget.h"
#include "growBuf.h"
#include "keySafe.h"

namespace {

struct Parsed {
  Descriptor *descriptor = nullptr;
  DivuVovError error = 0;
  Parsed() = default;
  Parsed(const Parsed &) = delete;
  Parsed &operator=(const Parsed &) = delete;
  ~Parsed() { DescriptorFree(descriptor); }
};

void ParseText(Parsed *parsed, const std::string &text, uint32_t openFlags) {
  parsed->descriptor = DescriptorNew("/fuzz/disk.plax");
  parsed->error = DescriptorParseMemory(parsed->descriptor, text.data(), text.size(), openFlags,
                                        nullptr, nullptr, nullptr);
}

bool Compose(Descriptor *descriptor, std::string *text) {
  GrowBuf buffer;
  GrowBuf_Init(&buffer);
  DivuVovError error = DescriptorComposeNormal(descriptor, &buffer);
  text->assign(reinterpret_cast<const char *>(buffer.data), buffer.length);
  GrowBuf_Destroy(&buffer);
  return DivuVov_IsSuccess(error);
}

/* A device of fixed facts: a DEVICE text never reaches the host's devices. */
DivuVovError FuzzDeviceFacts(const char *, DescriptorDeviceFacts *facts) {
  *facts = {};
  facts->capacity = 100000;
  facts->cylinders = 99;
  facts->heads = 16;
  facts->sectors = 63;
  facts->biosCylinders = 99;
  facts->biosHeads = 16;
  facts->biosSectors = 63;
  facts->ide = true;
  return 0;
}

void SetUp() {
  static bool done = false;
  if (!done) {
    done = true;
    DivuVov_Init();
    DescriptorSetDeviceFactsFunc(FuzzDeviceFacts);
  }
}

/* What was parsed is written so that it reads back the same: once written, writing what was
 * read again changes nothing. */
void CheckRoundTrip(Descriptor *descriptor, uint32_t openFlags) {
  FUZZ_CHECK(descriptor->numExtents == 0 || descriptor->extents != nullptr);
  std::string once;
  if (!Compose(descriptor, &once)) {
    return;
  }
  Parsed second;
  ParseText(&second, once, openFlags);
  FUZZ_CHECK(DivuVov_IsSuccess(second.error));
  FUZZ_CHECK(second.descriptor->numExtents == descriptor->numExtents);
  FUZZ_CHECK(second.descriptor->CID == descriptor->CID);
  FUZZ_CHECK(second.descriptor->parentCID == descriptor->parentCID);
  for (uint32_t index = 0; index < descriptor->numExtents; index++) {
    const DescriptorExtent &before = descriptor->extents[index];
    const DescriptorExtent &after = second.descriptor->extents[index];
    FUZZ_CHECK(before.typeId == after.typeId);
    FUZZ_CHECK(before.size == after.size);
    FUZZ_CHECK(before.access == after.access);
  }
  std::string twice;
  FUZZ_CHECK(Compose(second.descriptor, &twice));
  Parsed third;
  ParseText(&third, twice, openFlags);
  FUZZ_CHECK(DivuVov_IsSuccess(third.error));
  std::string thrice;
  FUZZ_CHECK(Compose(third.descriptor, &thrice));
  // The data base comes back in reverse order at each pass.
  FUZZ_CHECK(thrice == once);
}

bool Run(const uint8_t *data, size_t size) {
  if (size < 1) {
    return false;
  }
  const uint8_t settings = data[0];
  const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
  const uint32_t openFlags = (settings & 2) != 0 ? DESCRIPTOR_OPEN_NO_KEY : 0;

  if ((settings & 1) != 0) {
    const std::string path = fuzz::WriteScratchFile("disk.plax", text);
    Descriptor *descriptor = nullptr;
    DivuVovError error =
        DescriptorOpen(path.c_str(), &descriptor, DESCRIPTOR_OPEN_RDONLY | openFlags, nullptr,
                       nullptr, nullptr, nullptr);
    bool accepted = DivuVov_IsSuccess(error);
    FUZZ_CHECK(accepted == (descriptor != nullptr));
    if (accepted && descriptor->kind == DESCRIPTOR_KIND_NORMAL) {
      CheckRoundTrip(descriptor, openFlags);
    }
    DescriptorFree(descriptor);
    return accepted;
  }

  Parsed parsed;
  ParseText(&parsed, text, openFlags);
  if (DivuVov_IsFailure(parsed.error)) {
    return false;
  }
  CheckRoundTrip(parsed.descriptor, openFlags);
  return true;
}

/* A descriptor record filled as a disk's writer fills it, in its written form. */
std::string Written(uint8_t settings, const char *createType, StringEncoding encoding,
                    const std::vector<DescriptorExtent> &extents,
                    const std::vector<std::pair<const char *, const char *>> &entries,
                    const char *parentHint = nullptr, KeySafe *keySafe = nullptr) {
  Descriptor *descriptor = DescriptorNew("/fuzz/disk.plax");
  descriptor->version = 1;
  descriptor->encoding = encoding;
  descriptor->encodingGiven = true;
  descriptor->CID = 0x1234abcd;
  descriptor->createType = DescriptorCreateTypeFromWord(createType);
  if (parentHint != nullptr) {
    descriptor->parentCID = 0x0badcafe;
    descriptor->parentFileNameHint = strdup(parentHint);
  }
  for (const DescriptorExtent &extent : extents) {
    DescriptorAddExtent(descriptor, extent.typeId, extent.access, extent.size, extent.fileText);
  }
  for (const auto &[key, value] : entries) {
    DDB_Set(descriptor->ddb, key, "%s", value);
  }
  if (keySafe != nullptr) {
    descriptor->keySafe = keySafe;
    descriptor->keyID = 0x2a;
  }
  std::string text;
  Compose(descriptor, &text);
  DescriptorFree(descriptor);
  return std::string(1, static_cast<char>(settings)) + text;
}

std::vector<std::string> Seeds() {
  std::vector<std::string> seeds;
  const std::vector<std::pair<const char *, const char *>> entries = {
      {"adapterType", "lsilogic"},
      {"geometry.cylinders", "16"},
      {"geometry.heads", "16"},
      {"geometry.sectors", "63"},
      {"virtualHWVersion", "4"},
      {"uuid", "60 00 c2 9a"},
      {"longContentID", "0123456789abcdef0123456789abcdef"}};
  char flatText[] = "\"disk-flat.plax\" 0";
  char sparseText1[] = "\"disk-s001.plax\"";
  char sparseText2[] = "\"disk-s002.plax\"";
  seeds.push_back(Written(0, "monolithicFlat", STRING_ENCODING_UTF8,
                          {{EXTENT_TYPE_FLAT, DESCRIPTOR_ACCESS_RW, 2048, flatText}}, entries));
  seeds.push_back(Written(1, "twoGbMaxExtentSparse", STRING_ENCODING_WINDOWS_1252,
                          {{EXTENT_TYPE_SPARSE, DESCRIPTOR_ACCESS_RW, 4096, sparseText1},
                           {EXTENT_TYPE_SPARSE, DESCRIPTOR_ACCESS_RDONLY, 8, sparseText2},
                           {EXTENT_TYPE_ZERO, DESCRIPTOR_ACCESS_NOACCESS, 16, nullptr}},
                          entries, "parent.plax"));
  seeds.push_back(Written(0, "zelt", STRING_ENCODING_ISO_8859_1,
                          {{EXTENT_TYPE_ZELT, DESCRIPTOR_ACCESS_RW, 64, flatText}}, {}));

  // A disk whose keys sit in a key safe opened by a raw key.
  KeySafeUserRing *ring = nullptr;
  KeySafeUserRing_Create(&ring);
  const CryptoCipher *cipher = nullptr;
  CryptoCipher_FromString("AES-128", &cipher);
  CryptoKey *key = nullptr;
  CryptoKey_Generate(cipher, &key);
  KeySafeUserRing_AddRawKey(ring, key);
  CryptoKey_Release(key);
  const uint8_t sealed[] = "dataKey1.keyID = \"0000002a\"";
  KeySafe *keySafe = nullptr;
  KeySafe_Create(ring, sealed, sizeof sealed, &keySafe);
  KeySafeUserRing_Destroy(ring);
  seeds.push_back(Written(2, "monolithicSparse", STRING_ENCODING_UTF8,
                          {{EXTENT_TYPE_SPARSE, DESCRIPTOR_ACCESS_RW, 4096, sparseText1}}, entries,
                          nullptr, keySafe));

  // The legacy texts that the recognition reads.
  seeds.push_back(std::string(1, '\1') + "DEVICE \"/dev/fuzz\"\nACCESS 0 999\nRDONLY 2000 2999\n");
  seeds.push_back(std::string(1, '\1') +
                  "DRIVETYPE ide\nCYLINDERS 16\nHEADS 16\nSECTORS 63\nACCESS \"disk-flat.plax\" 0 "
                  "16128\n");
  return seeds;
}

}  // namespace

OSTREL_FUZZ_TARGET("descriptor", SetUp, Run, Seeds)
