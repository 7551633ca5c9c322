/*
 * Dictionaries read from damaged texts: typed reads of whatever values arrive, definitions from
 * command-line style texts, and encrypted dictionaries whose key safe or data was damaged.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cryptoKey.h"
#include "cryptoKeyTestSupport.h"
#include "dictionary.h"
#include "keyLocator.h"
#include "keySafe.h"
#include "keySafeTestSupport.h"
#include "msgList.h"
#include "robustnessUtil.h"

namespace {

using robustness::Rng;

struct DictDeleter {
  void operator()(Dictionary *dict) const { Dictionary_Free(dict); }
};
using DictPtr = std::unique_ptr<Dictionary, DictDeleter>;

void CollectName(const char *name, const char *, int, void *data) {
  static_cast<std::vector<std::string> *>(data)->push_back(name);
}

TEST(DictionaryRobustness, TypedReadsOfDamagedValues) {
  static const char *const values[] = {"TRUE",       "false",
                                       "1",          "-2147483648",
                                       "2147483648", "0x7fffffffffffffff",
                                       "1e308",      "1e999",
                                       "nan",        "",
                                       "yes",        "default",
                                       "07",         "-0",
                                       " 5",         "5 "};
  for (uint64_t seed = 0; seed < 400; seed++) {
    SCOPED_TRACE(seed);
    Rng rng(seed);
    std::string text;
    int lines = 1 + static_cast<int>(rng.Below(6));
    for (int i = 0; i < lines; i++) {
      std::string value = values[rng.Below(sizeof values / sizeof values[0])];
      if (rng.OneIn(2)) {
        rng.Mutate(&value, 2);
      }
      text += "v" + std::to_string(i) + " = \"" + std::string(value.c_str()) + "\"\n";
    }
    DictPtr dict(Dictionary_Create());
    MsgList *messages = nullptr;
    (void)Dictionary_LoadFromBufferWork(dict.get(), text.c_str(), false, 0, &messages);
    MsgList_Free(messages);
    std::vector<std::string> names;
    Dictionary_Iterate(dict.get(), CollectName, &names, true);
    for (const std::string &name : names) {
      int type = static_cast<int>(1 + rng.Below(6));
      messages = nullptr;
      switch (type) {
        case DICTIONARY_TYPE_STRING: {
          const char *fallback = "d";
          (void)Dictionary_GetWork(dict.get(), &fallback, type, name.c_str(), &messages);
          break;
        }
        case DICTIONARY_TYPE_BOOL: {
          bool fallback = true;
          (void)Dictionary_GetWork(dict.get(), &fallback, type, name.c_str(), &messages);
          break;
        }
        case DICTIONARY_TYPE_DOUBLE: {
          double fallback = 1.5;
          (void)Dictionary_GetWork(dict.get(), &fallback, type, name.c_str(), &messages);
          break;
        }
        case DICTIONARY_TYPE_INT64: {
          int64_t fallback = 7;
          (void)Dictionary_GetWork(dict.get(), &fallback, type, name.c_str(), &messages);
          break;
        }
        default: {  // int32 and tristate
          int32_t fallback = 1;
          (void)Dictionary_GetWork(dict.get(), &fallback, type, name.c_str(), &messages);
          break;
        }
      }
      MsgList_Free(messages);
      (void)Dictionary_GetAsString(dict.get(), name.c_str());
    }
    char *out = nullptr;
    size_t length = 0;
    if (Dictionary_WriteToBuffer(dict.get(), false, &out, &length)) {
      free(out);
    }
  }
}

TEST(DictionaryRobustness, Definitions) {
  const std::string alphabet = "ab.= \"\\|#%\n\t";
  DictPtr dict(Dictionary_Create());
  for (uint64_t seed = 0; seed < 2000; seed++) {
    SCOPED_TRACE(seed);
    Rng rng(seed);
    std::string text = rng.OneIn(2) ? "name.x=\"value\"" : rng.Text(rng.Below(30), alphabet);
    rng.Mutate(&text, 2);
    text = text.c_str();
    (void)Dictionary_Define(dict.get(), text.c_str(), rng.OneIn(2), rng.OneIn(2));
    if (rng.OneIn(50)) {
      Dictionary_ClearEntries(dict.get());
    }
  }
}

TEST(DictionaryRobustness, DamagedEncryptedDictionaries) {
  KeyPtr key = GenerateKey("AES-128");
  RingPtr ring = NewRing();
  ASSERT_EQ(KEYSAFE_ERROR_SUCCESS, KeySafeUserRing_AddRawKey(ring.get(), key.get()));
  std::string original;
  {
    DictPtr dict(Dictionary_Create());
    Dictionary_SetPlainStringFmt(dict.get(), "shown", "displayName");
    Dictionary_SetStringFmt(dict.get(), "hidden value", "vm.secret");
    Dictionary_SetInt32Fmt(dict.get(), 42, "vm.number");
    ASSERT_TRUE(Dictionary_Rekey(dict.get(), ring.get()));
    char *text = nullptr;
    size_t length = 0;
    ASSERT_TRUE(Dictionary_WriteToBuffer(dict.get(), true, &text, &length));
    original = text;
    free(text);
  }
  {
    DictPtr dict(Dictionary_Create());
    ASSERT_TRUE(Dictionary_LoadFromBuffer(dict.get(), original.c_str(), false));
    ASSERT_TRUE(Dictionary_Unlock(dict.get(), nullptr, ring.get()));
  }
  size_t dataAt = original.find("encryption.data");
  size_t safeAt = original.find("encryption.keySafe");
  ASSERT_NE(dataAt, std::string::npos);
  ASSERT_NE(safeAt, std::string::npos);
  for (uint64_t seed = 0; seed < 600; seed++) {
    SCOPED_TRACE(seed);
    Rng rng(seed);
    std::string text = original;
    // Damage inside the encrypted value or the key safe most of the time.
    size_t from = rng.OneIn(2) ? dataAt : safeAt;
    std::string tail = text.substr(from);
    std::string line = tail.substr(0, tail.find('\n'));
    std::string damaged = line;
    rng.Mutate(&damaged, 3);
    text.replace(from, line.size(), damaged);
    if (rng.OneIn(5)) {
      rng.Mutate(&text, 2);
    }
    text = text.c_str();
    DictPtr dict(Dictionary_Create());
    MsgList *messages = nullptr;
    bool loaded = Dictionary_LoadFromBufferWork(dict.get(), text.c_str(), false, 0, &messages);
    MsgList_Free(messages);
    if (!loaded) {
      continue;
    }
    if (Dictionary_IsEncrypted(dict.get()) && Dictionary_Unlock(dict.get(), nullptr, ring.get())) {
      // Opened data passed its MAC: it is the data that was sealed.
      char *secret = Dictionary_GetStringFmt(dict.get(), nullptr, "%s", "vm.secret");
      if (secret != nullptr) {
        EXPECT_STREQ(secret, "hidden value");
      }
      free(secret);
    }
    char *out = nullptr;
    size_t length = 0;
    if (Dictionary_WriteToBuffer(dict.get(), true, &out, &length)) {
      free(out);
    }
  }
}

}  // namespace

namespace {

/* The cipher of an encrypted file's pass-phrase locators, read from damaged files. */
TEST(DictionaryRobustness, CipherOfDamagedEncryptedFiles) {
  RingPtr ring = RingOfPassphrase("words");
  std::string original;
  {
    DictPtr dict(Dictionary_Create());
    Dictionary_SetStringFmt(dict.get(), "hidden", "vm.secret");
    ASSERT_TRUE(Dictionary_Rekey(dict.get(), ring.get()));
    char *text = nullptr;
    size_t length = 0;
    ASSERT_TRUE(Dictionary_WriteToBuffer(dict.get(), true, &text, &length));
    original = text;
    free(text);
  }
  char path[] = "/tmp/robustnessCipherXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  auto extract = [&path](const std::string &text, char **cipherName) {
    FILE *stream = fopen(path, "wb");
    EXPECT_NE(stream, nullptr);
    fwrite(text.data(), 1, text.size(), stream);
    fclose(stream);
    return KeyLocator_ExtractCipherFromConfigFile(path, cipherName);
  };
  char *cipherName = nullptr;
  ASSERT_EQ(KEYLOCATOR_SUCCESS, extract(original, &cipherName));
  EXPECT_STREQ(cipherName, "AES-256");
  free(cipherName);
  size_t safeAt = original.find("encryption.keySafe");
  ASSERT_NE(safeAt, std::string::npos);
  size_t safeEnd = original.find('\n', safeAt);
  for (uint64_t seed = 0; seed < 300; seed++) {
    SCOPED_TRACE(seed);
    Rng rng(seed);
    std::string line = original.substr(safeAt, safeEnd - safeAt);
    rng.Mutate(&line, 3);
    std::string text = original.substr(0, safeAt) + line + original.substr(safeEnd);
    cipherName = nullptr;
    // The name is the file's text; whoever uses it looks it up and refuses an unknown one.
    if (extract(text, &cipherName) != KEYLOCATOR_SUCCESS) {
      EXPECT_EQ(cipherName, nullptr);
    }
    free(cipherName);
  }
  unlink(path);
}

}  // namespace
