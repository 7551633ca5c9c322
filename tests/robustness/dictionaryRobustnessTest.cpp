/*
 * Dictionaries read from damaged texts: typed reads of whatever values arrive, definitions from
 * command-line style texts, and encrypted dictionaries whose key safe or data was damaged.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <type_traits>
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

// Loads damaged configuration texts, definitions and encrypted dictionaries, and checks that what
// is accepted can be read, written and reloaded without change. Entries takes a snapshot of a
// dictionary as a map and WriteToText turns it into text; the tests compare these with a second
// dictionary loaded from the written form. The encrypted tests seal one dictionary with a key
// ring, then damage the sealed text anew for each seed. DictPtr frees the dictionaries, whereas
// text buffers and message lists are freed by hand.
struct DictDeleter {
  void operator()(Dictionary *dict) const { Dictionary_Free(dict); }
};
using DictPtr = std::unique_ptr<Dictionary, DictDeleter>;

void CollectName(const char *name, const char *, int, void *data) {
  // The untyped pointer must be the vector passed to Dictionary_Iterate. Names are copied, so they
  // stay valid while later reads change the entries.
  static_cast<std::vector<std::string> *>(data)->push_back(name);
}

// A null value is stored as an empty text, so the comparisons do not tell the two apart; should a
// name come up twice, the later value wins.
void CollectEntry(const char *name, const char *value, int, void *data) {
  (*static_cast<std::map<std::string, std::string> *>(data))[name] = value == nullptr ? "" : value;
}

/* Every entry read, by name, with its value's text. */
std::map<std::string, std::string> Entries(Dictionary *dict) {
  std::map<std::string, std::string> entries;
  Dictionary_Iterate(dict, CollectEntry, &entries, false);
  return entries;
}

std::string WriteToText(Dictionary *dict) {
  char *out = nullptr;
  size_t length = 0;
  EXPECT_TRUE(Dictionary_WriteToBuffer(dict, false, &out, &length));
  // A null buffer is replaced by "", because a std::string must not be built from a null pointer.
  std::string text(out == nullptr ? "" : out, length);
  free(out);
  return text;
}

/* A typed read: the value the text holds without a message, or the default with one. */
template <typename T>
void CheckTypedRead(Dictionary *dict, const std::string &name, int type, T fallback) {
  MsgList *messages = nullptr;
  // The result is an untyped pointer, so T must be the C++ type that belongs to the type constant,
  // or the wrong bytes are read. The value is copied at once, before the second read.
  T got = *static_cast<T *>(Dictionary_GetWork(dict, &fallback, type, name.c_str(), &messages));
  bool complained = messages != nullptr;
  MsgList_Free(messages);
  if (complained) {
    // NaN never equals itself, so for floating-point types two NaNs are accepted as the same; a
    // plain comparison would fail although the reads agree.
    if constexpr (std::is_floating_point_v<T>) {
      EXPECT_TRUE(got == fallback || (std::isnan(got) && std::isnan(fallback))) << name;
    } else {
      EXPECT_EQ(got, fallback) << name;
    }
  }
  // A second read of the now typed entry gives the same value, quietly.
  messages = nullptr;
  T again = *static_cast<T *>(Dictionary_GetWork(dict, &fallback, type, name.c_str(), &messages));
  EXPECT_EQ(messages, nullptr) << name;
  MsgList_Free(messages);
  if constexpr (std::is_floating_point_v<T>) {
    EXPECT_TRUE(again == got || (std::isnan(again) && std::isnan(got))) << name;
  } else {
    EXPECT_EQ(again, got) << name;
  }
}

TEST(DictionaryRobustness, TypedReadsOfDamagedValues) {
  // Several values sit on a limit: 2147483648 is one more than a 32-bit integer holds,
  // 0x7fffffffffffffff is the largest 64-bit one, and 1e999 is beyond a double while 1e308 still
  // fits.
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
    std::string text = ".encoding = \"UTF-8\"\n";
    int lines = 1 + static_cast<int>(rng.Below(6));
    for (int i = 0; i < lines; i++) {
      std::string value = values[rng.Below(sizeof values / sizeof values[0])];
      if (rng.OneIn(2)) {
        rng.Mutate(&value, 2);
      }
      // Going through c_str() cuts the value at a NUL that a mutation may have put in, which would
      // otherwise end the whole text early. Quotes and line breaks are not escaped, so a mutated
      // value may also spoil its line.
      text += "v" + std::to_string(i) + " = \"" + std::string(value.c_str()) + "\"\n";
    }
    DictPtr dict(Dictionary_Create());
    MsgList *messages = nullptr;
    bool loaded = Dictionary_LoadFromBufferWork(dict.get(), text.c_str(), false, 0, &messages);
    MsgList_Free(messages);
    // A text that does not load is a valid outcome here; the checks below apply only to those
    // accepted.
    if (!loaded) {
      continue;
    }
    // Writing and reading back gives the same entries and the same text.
    const std::map<std::string, std::string> read = Entries(dict.get());
    const std::string written = WriteToText(dict.get());
    {
      DictPtr reloaded(Dictionary_Create());
      ASSERT_TRUE(Dictionary_LoadFromBuffer(reloaded.get(), written.c_str(), false)) << written;
      EXPECT_EQ(Entries(reloaded.get()), read);
      EXPECT_EQ(WriteToText(reloaded.get()), written);
    }

    std::vector<std::string> names;
    Dictionary_Iterate(dict.get(), CollectName, &names, true);
    for (const std::string &name : names) {
      // The text is copied before the typed read, which turns the entry into a typed one.
      const std::string raw = Dictionary_GetAsString(dict.get(), name.c_str());
      // Draws 1 to 6, so each entry is read as one type per round; a number without a case of its
      // own falls to the 32-bit integer read.
      switch (static_cast<int>(1 + rng.Below(6))) {
        case DICTIONARY_TYPE_STRING: {
          const char *fallback = "d";
          messages = nullptr;
          const char *got = *static_cast<const char **>(Dictionary_GetWork(
              dict.get(), &fallback, DICTIONARY_TYPE_STRING, name.c_str(), &messages));
          // A string read must not complain about anything, since any value is a valid string; it
          // must return the raw text.
          EXPECT_EQ(messages, nullptr);
          MsgList_Free(messages);
          EXPECT_EQ(std::string(got), raw);
          break;
        }
        case DICTIONARY_TYPE_BOOL:
          CheckTypedRead<bool>(dict.get(), name, DICTIONARY_TYPE_BOOL, true);
          break;
        case DICTIONARY_TYPE_DOUBLE:
          CheckTypedRead<double>(dict.get(), name, DICTIONARY_TYPE_DOUBLE, 1.5);
          break;
        case DICTIONARY_TYPE_INT64:
          CheckTypedRead<int64_t>(dict.get(), name, DICTIONARY_TYPE_INT64, 7);
          break;
        case DICTIONARY_TYPE_TRISTATE:
          CheckTypedRead<int32_t>(dict.get(), name, DICTIONARY_TYPE_TRISTATE, 1);
          break;
        default:
          CheckTypedRead<int32_t>(dict.get(), name, DICTIONARY_TYPE_INT32, 1);
          break;
      }
    }
    // Reading, even with a default taken, never changes what is written.
    EXPECT_EQ(WriteToText(dict.get()), written);
  }
}

TEST(DictionaryRobustness, Definitions) {
  const std::string alphabet = "ab.= \"\\|#%\n\t";
  // One dictionary lives through all seeds, so definitions pile up and may redefine earlier names.
  // A failure may therefore depend on the rounds since the last clearing and not on the reported
  // seed alone.
  DictPtr dict(Dictionary_Create());
  for (uint64_t seed = 0; seed < 2000; seed++) {
    SCOPED_TRACE(seed);
    Rng rng(seed);
    std::string text = rng.OneIn(2) ? "name.x=\"value\"" : rng.Text(rng.Below(30), alphabet);
    rng.Mutate(&text, 2);
    // Cuts the text at its first NUL, so the string holds just what a function taking a C string
    // will see.
    text = text.c_str();
    (void)Dictionary_Define(dict.get(), text.c_str(), rng.OneIn(2), rng.OneIn(2));
    if (rng.OneIn(50)) {
      // Whatever was defined is written so that it reads back the same.
      const std::map<std::string, std::string> defined = Entries(dict.get());
      DictPtr reloaded(Dictionary_Create());
      ASSERT_TRUE(
          Dictionary_LoadFromBuffer(reloaded.get(), WriteToText(dict.get()).c_str(), false));
      EXPECT_EQ(Entries(reloaded.get()), defined);
      // Empties the dictionary after each comparison, so the next batch starts from nothing and
      // stays small.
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
    // The undamaged text must load and unlock first; otherwise the loop below could pass without
    // ever opening anything.
    DictPtr dict(Dictionary_Create());
    ASSERT_TRUE(Dictionary_LoadFromBuffer(dict.get(), original.c_str(), false));
    ASSERT_TRUE(Dictionary_Unlock(dict.get(), nullptr, ring.get()));
  }
  // These offsets are taken once from the undamaged text and stay valid because each round starts
  // from a fresh copy of it.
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
    // The old line's length is the one to replace, as mutation may have made the new one longer or
    // shorter; the entries around it stay whole.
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
    // Damage can make the text load as a dictionary that no longer counts as encrypted, so
    // unlocking is tried only if it still does.
    bool unlocked =
        Dictionary_IsEncrypted(dict.get()) && Dictionary_Unlock(dict.get(), nullptr, ring.get());
    if (unlocked) {
      // Opened data passed its MAC: it is the data that was sealed.
      char *secret = Dictionary_GetStringFmt(dict.get(), nullptr, "%s", "vm.secret");
      // A missing entry is let pass, but one that is present must hold the sealed value unaltered.
      if (secret != nullptr) {
        EXPECT_STREQ(secret, "hidden value");
      }
      free(secret);
    }
    const std::map<std::string, std::string> read = Entries(dict.get());
    char *out = nullptr;
    size_t length = 0;
    // Writing may be refused for a damaged dictionary, and then there is nothing to compare.
    if (!Dictionary_WriteToBuffer(dict.get(), true, &out, &length)) {
      continue;
    }
    // What was written reads back (and, once opened, opens again) to the same entries.
    std::string written(out, length);
    free(out);
    DictPtr reloaded(Dictionary_Create());
    ASSERT_TRUE(Dictionary_LoadFromBuffer(reloaded.get(), written.c_str(), false));
    // A dictionary that was never opened is compared still locked; one that was opened must open
    // again with the same ring before its entries can match.
    if (unlocked) {
      ASSERT_TRUE(Dictionary_Unlock(reloaded.get(), nullptr, ring.get()));
    }
    EXPECT_EQ(Entries(reloaded.get()), read);
  }
}

}  // namespace

namespace {

/* The cipher of an encrypted file's pass-phrase locators, read from damaged files. */
TEST(DictionaryRobustness, CipherOfDamagedEncryptedFiles) {
  // This ring is built from a pass phrase and not from a raw key as above, because the extraction
  // reads the cipher of pass-phrase locators.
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
  // mkstemp writes the chosen name into this array, so it must be writable. Only the name is
  // needed: the descriptor is closed, and each extraction rewrites the file from the start.
  char path[] = "/tmp/robustnessCipherXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  auto extract = [&path](const std::string &text, char **cipherName) {
    FILE *stream = fopen(path, "wb");
    EXPECT_NE(stream, nullptr);
    // The text is written at its full length, so NUL bytes from mutations reach the file instead
    // of cutting it short.
    fwrite(text.data(), 1, text.size(), stream);
    // Closing flushes the buffered bytes, which must be in the file before the extraction opens it
    // by name.
    fclose(stream);
    return KeyLocator_ExtractCipherFromConfigFile(path, cipherName);
  };
  char *cipherName = nullptr;
  // Extraction from the undamaged file must work first, which shows that later failures come from
  // the damage.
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
    // Only the key safe's line is damaged; the text before and after it is put back unchanged.
    rng.Mutate(&line, 3);
    std::string text = original.substr(0, safeAt) + line + original.substr(safeEnd);
    // Clears the pointer freed in the previous round, so the null check below tests this call.
    // After a failure the free at the end of the round gets null and does nothing.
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
