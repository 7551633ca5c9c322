/*
 * Encrypted dictionaries: written under a key safe, reopened with the key, rekeyed, refused with
 * a wrong key; and the cipher of an encrypted file's pass-phrase locators.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cryptoKey.h"
#include "dictionary.h"
#include "keyLocator.h"
#include "keySafe.h"
#include "keySafeTestSupport.h"
#include "log.h"
#include "msg.h"
#include "testFiles.h"

namespace {

// Takes dictionaries through files on disk: a test seals entries for a user ring, writes them,
// loads the file into a new dictionary and unlocks that with a ring. The fixture supplies the path
// its tests share, and WriteEncrypted and Load are the two ends of the round trip. The order
// rekey, write, load, unlock matters, since a loaded dictionary does not define its secret entries
// before the unlock. The last test works on the file itself and asks for a cipher name without
// giving any ring.
struct DictDeleter {
  void operator()(Dictionary *dict) const { Dictionary_Free(dict); }
};
using DictPtr = std::unique_ptr<Dictionary, DictDeleter>;

// Reads through the getter of secret entries, so a plain entry comes back as "<absent>" just like
// a missing one, while an empty value stays "". The getter hands over a heap string, which is
// copied before it is freed.
std::string GetString(Dictionary *dict, const char *name) {
  char *value = Dictionary_GetStringFmt(dict, nullptr, "%s", name);
  std::string result = value == nullptr ? "<absent>" : value;
  free(value);
  return result;
}

// Shared by the tests because the log callback has no argument to carry a target. A test must
// clear it before it captures, or it sees lines of an earlier test.
std::vector<std::string> logLines;

// Copies the text, as the logger's buffer need not outlive the call. The line keeps its trailing
// newline, so expected lines must carry one too.
void CollectLine(int, const char *text) {
  logLines.emplace_back(text);
}

class EncryptedDictionary : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the six X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/encryptedDictXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    directory_ = pattern;
    path_ = directory_ + "/settings.cfg";
  }

  void TearDown() override {
    // The file goes first, since rmdir removes only an empty directory. A test that creates a
    // second file in the directory has to delete it itself, or the directory stays behind.
    unlink(path_.c_str());
    rmdir(directory_.c_str());
  }

  /* Writes a dictionary with one plain and two secret entries, encrypted for ring. */
  void WriteEncrypted(KeySafeUserRing *ring) {
    DictPtr dict(Dictionary_Create());
    // The value comes before the name in these setters, because the name is a format that its
    // arguments follow. Swapping the two still compiles and stores the wrong entry.
    Dictionary_SetPlainStringFmt(dict.get(), "shown", "displayName");
    Dictionary_SetStringFmt(dict.get(), "hidden value", "vm.secret");
    Dictionary_SetStringFmt(dict.get(), "key material", "disk.key");
    // Rekeying a dictionary that was never encrypted is what turns encryption on: it reports
    // itself encrypted before anything is written.
    ASSERT_TRUE(Dictionary_Rekey(dict.get(), ring));
    ASSERT_TRUE(Dictionary_IsEncrypted(dict.get()));
    ASSERT_TRUE(Dictionary_WriteToFile(dict.get(), path_.c_str()));
  }

  DictPtr Load() {
    DictPtr dict(Dictionary_Create());
    // EXPECT and not ASSERT, because ASSERT returns without a value and so cannot be used in a
    // function that returns one. The dictionary comes back still locked; the caller chooses the
    // ring.
    EXPECT_TRUE(Dictionary_Load(dict.get(), path_.c_str()));
    return dict;
  }

  std::string directory_;
  std::string path_;
};

/* Every typed Fmt getter and setter, secret and plain, through an encrypted file: each value
 * comes back with its type, the plain ones stay readable in the file and only through the plain
 * getters, the secret ones are nowhere in the file. */
TEST_F(EncryptedDictionary, TypedFmtValuesRoundTripSecretAndPlain) {
  RingPtr ring = RingOfPassphrase("typed words");
  {
    DictPtr dict(Dictionary_Create());
    // The name is built like printf output: "secret.%s" with "ratio" gives the entry secret.ratio,
    // and "secret.raw%d" with 1 gives secret.raw1.
    Dictionary_SetDoubleFmt(dict.get(), 2.5, "secret.%s", "ratio");
    Dictionary_SetUntypedFmt(dict.get(), "0x10", "secret.raw%d", 1);
    Dictionary_SetPlainBoolFmt(dict.get(), true, "plain.%s", "flag");
    Dictionary_SetPlainInt32Fmt(dict.get(), -17, "plain.n%d", 32);
    // 1LL << 41 is 2199023255552, which does not fit in 32 bits, so a getter or setter that
    // narrowed the value would be caught here.
    Dictionary_SetPlainInt64Fmt(dict.get(), 1LL << 41, "plain.n%d", 64);
    Dictionary_SetPlainStringFmt(dict.get(), "open text", "plain.text");
    ASSERT_TRUE(Dictionary_Rekey(dict.get(), ring.get()));
    ASSERT_TRUE(Dictionary_WriteToFile(dict.get(), path_.c_str()));
  }
  std::string file = ReadFile(path_);
  EXPECT_NE(file.find("plain.flag = \"TRUE\""), std::string::npos) << file;
  EXPECT_NE(file.find("plain.n32 = \"-17\""), std::string::npos) << file;
  EXPECT_NE(file.find("plain.n64 = \"2199023255552\""), std::string::npos) << file;
  // The names of secret entries are hidden as well as their values, so the search is for parts of
  // the names.
  EXPECT_EQ(file.find("ratio"), std::string::npos);
  EXPECT_EQ(file.find("raw1"), std::string::npos);

  DictPtr dict = Load();
  ASSERT_TRUE(Dictionary_Unlock(dict.get(), nullptr, ring.get()));
  // 2.5 has an exact binary form, as has the default -1.25 below, so comparing for equality is
  // sound after the trip through text.
  EXPECT_EQ(Dictionary_GetDoubleFmt(dict.get(), 0.0, "secret.%s", "ratio"), 2.5);
  EXPECT_EQ(GetString(dict.get(), "secret.raw1"), "0x10") << "an untyped value keeps its text";
  EXPECT_TRUE(Dictionary_GetPlainBoolFmt(dict.get(), false, "plain.%s", "flag"));
  EXPECT_EQ(Dictionary_GetPlainInt32Fmt(dict.get(), 0, "plain.n%d", 32), -17);
  EXPECT_EQ(Dictionary_GetPlainInt64Fmt(dict.get(), 0, "plain.n%d", 64), 1LL << 41);
  /* Plain entries are invisible to the getters of secret ones: these give their defaults. */
  EXPECT_FALSE(Dictionary_GetBoolFmt(dict.get(), false, "plain.flag"));
  // The default 5 differs from the stored -17, so a getter that wrongly reached the plain entry
  // would show.
  EXPECT_EQ(Dictionary_GetInt32Fmt(dict.get(), 5, "plain.n32"), 5);
  /* Absent values give the defaults of every type. */
  EXPECT_EQ(Dictionary_GetDoubleFmt(dict.get(), -1.25, "absent.%d", 1), -1.25);
  EXPECT_EQ(Dictionary_GetPlainInt64Fmt(dict.get(), 9, "absent.%d", 2), 9);
  // The default comes back as a heap copy too, so the caller frees the result whether or not the
  // entry exists.
  char *text = Dictionary_GetPlainStringFmt(dict.get(), "fallback", "absent.%d", 3);
  EXPECT_STREQ(text, "fallback");
  free(text);
}

// One file passes through its whole life here: locked, unlocked, edited, rekeyed and finally in
// the clear. Each stage starts from the dictionary or file the stage before it left, so the blocks
// cannot be reordered.
TEST_F(EncryptedDictionary, WrittenReopenedRekeyedAndRefused) {
  RingPtr ring = RingOfPassphrase("first words");
  WriteEncrypted(ring.get());
  std::string file = ReadFile(path_);
  // The ring has one key, made from a pass phrase, so the list in the safe's text opens with a
  // pair whose locator is a phrase.
  EXPECT_NE(file.find("encryption.keySafe = \"ostrel:key/list/(pair/(phrase/"), std::string::npos)
      << file;
  EXPECT_NE(file.find("encryption.data = \""), std::string::npos);
  EXPECT_NE(file.find("displayName = \"shown\""), std::string::npos);
  EXPECT_EQ(file.find("hidden value"), std::string::npos);
  EXPECT_EQ(file.find("vm.secret"), std::string::npos);

  // Reopened with a ring of the same pass phrase (its own salt and keys).
  DictPtr dict = Load();
  EXPECT_TRUE(Dictionary_IsEncrypted(dict.get()));
  // A locked dictionary treats its secrets as undefined; it does not report an error or hand out
  // encrypted text.
  EXPECT_FALSE(Dictionary_IsDefined(dict.get(), "vm.secret"));
  RingPtr sameWords = RingOfPassphrase("first words");
  ASSERT_TRUE(Dictionary_Unlock(dict.get(), nullptr, sameWords.get()));
  EXPECT_NE(Dictionary_GetKeySafe(dict.get()), nullptr);
  EXPECT_EQ(GetString(dict.get(), "vm.secret"), "hidden value");
  EXPECT_EQ(GetString(dict.get(), "disk.key"), "key material");
  // The safe's own entry is not among the defined entries after the unlock, so callers going
  // through the dictionary do not meet it.
  EXPECT_FALSE(Dictionary_IsDefined(dict.get(), "encryption.keySafe"));

  // Secrets do not show in a dump once unlocked.
  logLines.clear();
  Log_SetCallback(CollectLine);
  Dictionary_Dump(dict.get());
  // Taken off before the checks, so that nothing logged later in the test joins the dump.
  Log_SetCallback(nullptr);
  std::string dump;
  for (const std::string &line : logLines) {
    dump += line;
  }
  EXPECT_NE(dump.find("disk.key = <not printed>"), std::string::npos) << dump;
  EXPECT_EQ(dump.find("key material"), std::string::npos) << dump;

  // Changed and written back under the same keys.
  Dictionary_SetStringFmt(dict.get(), "changed value", "vm.secret");
  ASSERT_TRUE(Dictionary_WriteToFile(dict.get(), path_.c_str()));
  // Load finishes before the assignment, and only then does the deleter free the dictionary dict
  // held until now.
  dict = Load();
  // The dictionary just written back was unlocked with sameWords, yet the ring that first sealed
  // the file opens it: either ring has the right words.
  ASSERT_TRUE(Dictionary_Unlock(dict.get(), nullptr, ring.get()));
  EXPECT_EQ(GetString(dict.get(), "vm.secret"), "changed value");

  // Rekeyed: the new words open it, the old ones no longer do.
  RingPtr newRing = RingOfPassphrase("second words");
  ASSERT_TRUE(Dictionary_Rekey(dict.get(), newRing.get()));
  ASSERT_TRUE(Dictionary_WriteToFile(dict.get(), path_.c_str()));
  dict = Load();
  // A refused unlock leaves the dictionary locked but usable: no key safe is set, no secret is
  // defined, and the same object can be tried again. A null ring fails too, and then newRing
  // succeeds without another load.
  EXPECT_FALSE(Dictionary_Unlock(dict.get(), nullptr, ring.get()));
  EXPECT_EQ(Dictionary_GetKeySafe(dict.get()), nullptr);
  EXPECT_FALSE(Dictionary_IsDefined(dict.get(), "vm.secret"));
  EXPECT_FALSE(Dictionary_Unlock(dict.get(), nullptr, nullptr));
  ASSERT_TRUE(Dictionary_Unlock(dict.get(), nullptr, newRing.get()));
  EXPECT_EQ(GetString(dict.get(), "vm.secret"), "changed value");
  // Plain entries of an unlocked dictionary are read as plain.
  EXPECT_EQ(GetString(dict.get(), "displayName"), "<absent>");
  char *shown = Dictionary_GetPlainStringFmt(dict.get(), nullptr, "displayName");
  EXPECT_STREQ(shown, "shown");
  free(shown);

  // Rekeyed without keys: written in the clear.
  ASSERT_TRUE(Dictionary_Rekey(dict.get(), nullptr));
  ASSERT_TRUE(Dictionary_WriteToFile(dict.get(), path_.c_str()));
  file = ReadFile(path_);
  EXPECT_EQ(file.find("encryption."), std::string::npos);
  EXPECT_NE(file.find("vm.secret = \"changed value\""), std::string::npos) << file;
}

// Guards against a file that drifts with repeated saves, for instance by gaining a blank line each
// time. Three rounds of load, unlock and write must give the same clear text.
TEST_F(EncryptedDictionary, SavingAgainKeepsTheSecretLinesAsTheyWere) {
  RingPtr ring = RingOfPassphrase("words");
  WriteEncrypted(ring.get());
  std::string firstClear;
  for (int round = 0; round < 3; round++) {
    DictPtr dict = Load();
    ASSERT_TRUE(Dictionary_Unlock(dict.get(), nullptr, ring.get()));
    char *clear = nullptr;
    size_t length = 0;
    ASSERT_TRUE(Dictionary_WriteToBuffer(dict.get(), false, &clear, &length));
    std::string text(clear, length);
    free(clear);
    EXPECT_EQ(text.find("\n\n"), std::string::npos) << "round " << round << ":\n" << text;
    // Round 0 only sets the reference, so its own comparison cannot fail; rounds 1 and 2 do the
    // real check on files that were saved again.
    if (round == 0) {
      firstClear = text;
    }
    EXPECT_EQ(text, firstClear) << "round " << round;
    // This is the file the next round loads; without it each round would read the first file again
    // and prove nothing.
    ASSERT_TRUE(Dictionary_WriteToFile(dict.get(), path_.c_str()));
  }
}

TEST_F(EncryptedDictionary, TamperedDataIsRefused) {
  RingPtr ring = RingOfPassphrase("words");
  WriteEncrypted(ring.get());
  std::string file = ReadFile(path_);
  size_t data = file.find("encryption.data = \"");
  ASSERT_NE(data, std::string::npos);
  // Ten characters past the opening quote, so the change falls inside the value and leaves the
  // entry's name and quotes intact.
  size_t flip = data + strlen("encryption.data = \"") + 10;
  // Picks a letter that differs from the present one in either case: 'A' becomes 'B', anything
  // else becomes 'A'. Writing a fixed letter could leave the file unchanged by chance.
  file[flip] = file[flip] == 'A' ? 'B' : 'A';
  // The stream is a temporary that closes at the end of this statement, so the whole file is on
  // disk before Load reads it.
  std::ofstream(path_, std::ios::trunc) << file;
  DictPtr dict = Load();
  EXPECT_FALSE(Dictionary_Unlock(dict.get(), nullptr, ring.get()));
  EXPECT_EQ(Dictionary_GetKeySafe(dict.get()), nullptr);
}

TEST_F(EncryptedDictionary, CipherOfThePassPhraseLocators) {
  RingPtr ring = RingOfPassphrase("words");
  WriteEncrypted(ring.get());
  char *cipherName = nullptr;
  // No ring is passed: the cipher name can be had from a file that stays locked. The caller frees
  // the name.
  ASSERT_EQ(KEYLOCATOR_SUCCESS, KeyLocator_ExtractCipherFromConfigFile(path_.c_str(), &cipherName));
  EXPECT_STREQ(cipherName, "AES-256");
  free(cipherName);

  // A file sealed for a raw key only holds no pass-phrase locator.
  CryptoKey *key = nullptr;
  const CryptoCipher *cipher = nullptr;
  ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoCipher_FromString("AES-128", &cipher));
  ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoKey_Generate(cipher, &key));
  KeySafeUserRing *rawRing = nullptr;
  ASSERT_EQ(KEYSAFE_ERROR_SUCCESS, KeySafeUserRing_Create(&rawRing));
  RingPtr rawHolder(rawRing);
  ASSERT_EQ(KEYSAFE_ERROR_SUCCESS, KeySafeUserRing_AddRawKey(rawRing, key));
  // The ring can still seal after this release, so it does not depend on the caller's reference to
  // the key.
  CryptoKey_Release(key);
  WriteEncrypted(rawRing);
  // An address no call would return, so the null below proves that the function set the result
  // itself. Finding no pass-phrase locator counts as success with a null name.
  cipherName = reinterpret_cast<char *>(1);
  ASSERT_EQ(KEYLOCATOR_SUCCESS, KeyLocator_ExtractCipherFromConfigFile(path_.c_str(), &cipherName));
  EXPECT_EQ(cipherName, nullptr);

  // A plain file.
  std::ofstream(path_, std::ios::trunc) << "a = \"b\"\n";
  logLines.clear();
  Log_SetCallback(CollectLine);
  EXPECT_EQ(KEYLOCATOR_ERROR_UNKNOWN,
            KeyLocator_ExtractCipherFromConfigFile(path_.c_str(), &cipherName));
  Log_SetCallback(nullptr);
  EXPECT_EQ(cipherName, nullptr);
  // The whole line has to match, with the function's name, the path and the newline.
  const std::string expected =
      "KeyLocator_ExtractCipherFromConfigFile: Dictionary " + path_ + " is not encrypted\n";
  EXPECT_NE(std::find(logLines.begin(), logLines.end(), expected), logLines.end());

  // A file that cannot be opened gives the same error code as a plain one, so a caller cannot tell
  // the two apart by the code.
  std::string missing = directory_ + "/missing.cfg";
  EXPECT_EQ(KEYLOCATOR_ERROR_UNKNOWN,
            KeyLocator_ExtractCipherFromConfigFile(missing.c_str(), &cipherName));
  EXPECT_EQ(cipherName, nullptr);

  // A safe whose text does not parse.
  std::ofstream(path_, std::ios::trunc)
      << "encryption.keySafe = \"ostrel:key/list/(\"\nencryption.data = \"AAAA\"\n";
  EXPECT_EQ(KEYLOCATOR_ERROR_UNKNOWN,
            KeyLocator_ExtractCipherFromConfigFile(path_.c_str(), &cipherName));
}

}  // namespace
