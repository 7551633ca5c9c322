/*
 * Tests copying a whole file from one key to another, where a null key means a plain file, and
 * replacing a file in place under a new key. A rewrite has two steps: the begin call writes a
 * complete copy under a temporary name beside the original, and the finish call puts it in the
 * original's place, or the abort call discards it. The tests check the content afterwards and also
 * list the directory, because failed and aborted runs must leave no temporary file behind.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <filesystem>

#include "encFileTestSupport.h"

namespace {

// Sorted because directory iteration has no fixed order and the tests compare with literal lists.
std::vector<std::string> Entries(const std::string &directory) {
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class EncFileCopyTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(WriteEncrypted(source_, key_.get(), data_));
    WriteRaw(plain_, data_);
  }

  KeyPtr key_ = GenerateKey("AES-128");
  KeyPtr otherKey_ = GenerateKey("AES-256");
  ScratchDir dir_;
  std::string source_ = dir_ / "source.enc";
  std::string plain_ = dir_ / "source.plain";
  std::string destination_ = dir_ / "copy";
  // 3 * 4064 + 1234 = 13426 bytes: three full data blocks and a partial one, so the encrypted
  // source has five stored blocks with the header.
  const Bytes data_ = Pattern(3 * kDataSize + 1234, 5);
};

TEST_F(EncFileCopyTest, CopiesBetweenKeysAndPlainFiles) {
  struct Case {
    const std::string *from;
    CryptoKey *fromKey;
    CryptoKey *toKey;
  };
  const Case cases[] = {
      {&source_, key_.get(), otherKey_.get()},
      {&source_, key_.get(), key_.get()},
      {&source_, key_.get(), nullptr},
      {&plain_, nullptr, otherKey_.get()},
      {&plain_, nullptr, nullptr},
  };
  // Every pass after the first overwrites the previous copy. The third puts 13426 plain bytes over
  // an encrypted file of 5 * 4096 = 20480, so the raw comparison also shows that no old tail is
  // left.
  for (const Case &c : cases) {
    SCOPED_TRACE(*c.from + (c.toKey == nullptr ? " to plain" : " to encrypted"));
    ASSERT_EQ(ENCFILE_SUCCESS, EncFile_CopyContents(c.from->c_str(), c.fromKey,
                                                    destination_.c_str(), c.toKey, true));
    if (c.toKey == nullptr) {
      EXPECT_EQ(data_, ReadRaw(destination_));
    } else {
      EncFileResult result;
      EXPECT_EQ(data_, ReadAll(destination_, c.toKey, &result));
      EXPECT_EQ(ENCFILE_SUCCESS, result);
    }
  }
}

TEST_F(EncFileCopyTest, ExistingDestinationIsKeptWithoutOverwrite) {
  WriteRaw(destination_, Bytes{1, 2, 3});
  EXPECT_EQ(FILEIO_OPEN_ERROR_EXIST, EncFile_CopyContents(source_.c_str(), key_.get(),
                                                          destination_.c_str(), nullptr, false));
  EXPECT_EQ((Bytes{1, 2, 3}), ReadRaw(destination_));
}

// Truncating the destination would destroy the source: a copy onto itself, by any name, is
// refused and the source stays readable.
TEST_F(EncFileCopyTest, CopyOntoItselfIsRefused) {
  const std::string link = dir_ / "link";
  ASSERT_EQ(0, symlink(source_.c_str(), link.c_str()));
  // Overwriting is allowed here, so an existing target alone is no reason to refuse. Reading the
  // source under its old key after each attempt shows that it was neither truncated nor written
  // under the other key.
  for (const std::string &target : {source_, link}) {
    EXPECT_NE(ENCFILE_SUCCESS, EncFile_CopyContents(source_.c_str(), key_.get(), target.c_str(),
                                                    otherKey_.get(), true));
    EncFileResult result;
    EXPECT_EQ(data_, ReadAll(source_, key_.get(), &result));
    EXPECT_EQ(ENCFILE_SUCCESS, result);
  }
}

TEST_F(EncFileCopyTest, FailedCopyLeavesNoDestination) {
  Bytes raw = ReadRaw(source_);
  // Flips one bit in the data of stored block 3. Blocks 0 to 2 still verify, so the error comes
  // only after good data could have been copied, and the destination begun by then has to be
  // removed.
  raw[3 * kStoredSize + 7] ^= 0x80;
  WriteRaw(source_, raw);
  EXPECT_EQ(ENCFILE_ERROR_BAD_MAC, EncFile_CopyContents(source_.c_str(), key_.get(),
                                                        destination_.c_str(), nullptr, false));
  EXPECT_FALSE(std::filesystem::exists(destination_));
}

// Reuses the source files and keys of the copy tests. The generator's seed is not tied to a test
// object, so TearDown has to reset it.
class EncFileRewriteTest : public EncFileCopyTest {
 protected:
  void TearDown() override {
    // Back to an unpredictable generator after a test that fixed its seed.
    CryptoRandom_Seed(nullptr, 0);
  }
};

TEST_F(EncFileRewriteTest, NewKeyReadsAndOldKeyFails) {
  EncFileRewrite *rewrite = nullptr;
  ASSERT_EQ(ENCFILE_SUCCESS,
            EncFile_BeginRewrite(source_.c_str(), key_.get(), otherKey_.get(), &rewrite));
  ASSERT_NE(nullptr, rewrite);
  EXPECT_EQ(source_, rewrite->path);
  // The 12 extra characters are ".tmp" and eight hex digits.
  EXPECT_EQ(source_.size() + 12, strlen(rewrite->tempPath));
  EXPECT_EQ(0, strncmp(rewrite->tempPath, (source_ + ".tmp").c_str(), source_.size() + 4));
  const std::string tempPath = rewrite->tempPath;

  // Until it finishes the original is untouched.
  EncFileResult result;
  EXPECT_EQ(data_, ReadAll(source_, key_.get(), &result));
  EXPECT_EQ(data_, ReadAll(tempPath, otherKey_.get(), &result));

  ASSERT_EQ(ENCFILE_SUCCESS, EncFile_FinishRewrite(rewrite));
  EXPECT_EQ(data_, ReadAll(source_, otherKey_.get(), &result));
  EXPECT_EQ(ENCFILE_SUCCESS, result);
  // A wrong key is already noticed when the file is opened, not at the first read.
  EXPECT_EQ(ENCFILE_ERROR_BAD_MAC, OpenResult(source_, key_.get()));
  EXPECT_EQ((std::vector<std::string>{"source.enc", "source.plain"}), Entries(dir_.path()));
}

TEST_F(EncFileRewriteTest, BetweenPlainAndEncrypted) {
  EncFileRewrite *rewrite = nullptr;
  ASSERT_EQ(ENCFILE_SUCCESS, EncFile_BeginRewrite(plain_.c_str(), nullptr, key_.get(), &rewrite));
  ASSERT_EQ(ENCFILE_SUCCESS, EncFile_FinishRewrite(rewrite));
  EXPECT_EQ(ENCFILE_SUCCESS, EncFile_CheckMagic(plain_.c_str()));
  // The rewrite pointer can be reused because the finish call ended the first one. Going back to
  // plain must give the exact original bytes, with no header or padding left.
  ASSERT_EQ(ENCFILE_SUCCESS, EncFile_BeginRewrite(plain_.c_str(), key_.get(), nullptr, &rewrite));
  ASSERT_EQ(ENCFILE_SUCCESS, EncFile_FinishRewrite(rewrite));
  EXPECT_EQ(data_, ReadRaw(plain_));
}

TEST_F(EncFileRewriteTest, AbortKeepsTheOriginal) {
  // Comparing the stored bytes is stricter than comparing plaintext: it would also show a file
  // encrypted again under the same key.
  const Bytes before = ReadRaw(source_);
  EncFileRewrite *rewrite = nullptr;
  ASSERT_EQ(ENCFILE_SUCCESS,
            EncFile_BeginRewrite(source_.c_str(), key_.get(), otherKey_.get(), &rewrite));
  EncFile_AbortRewrite(rewrite);
  EXPECT_EQ(before, ReadRaw(source_));
  EXPECT_EQ((std::vector<std::string>{"source.enc", "source.plain"}), Entries(dir_.path()));
}

TEST_F(EncFileRewriteTest, WrongOldKeyLeavesNothingBehind) {
  EncFileRewrite *rewrite = nullptr;
  EXPECT_EQ(ENCFILE_ERROR_BAD_MAC,
            EncFile_BeginRewrite(source_.c_str(), otherKey_.get(), key_.get(), &rewrite));
  EXPECT_EQ(nullptr, rewrite);
  EXPECT_EQ((std::vector<std::string>{"source.enc", "source.plain"}), Entries(dir_.path()));
}

// The temporary name is created exclusively: a file or a link already there (here at the name
// the generator will pick) fails the rewrite, and neither it nor what it points to is touched.
TEST_F(EncFileRewriteTest, TakenTemporaryNameFails) {
  const Bytes seed = Pattern(CryptoRandom_GetSeedSize(), 99);
  ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoRandom_Seed(seed.data(), seed.size()));
  uint32_t number = 0;
  // Predicts the temporary name: the same seed is set again before the rewrite, so its first four
  // bytes from the generator give this number again. For 0x1a2b the suffix is ".tmp00001a2b". This
  // holds only while the rewrite draws the name before any other random bytes.
  ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoRandom_GetBytes(&number, sizeof number));
  char suffix[16];
  snprintf(suffix, sizeof suffix, ".tmp%08" PRIx32, number);
  const std::string tempPath = source_ + suffix;
  const std::string victim = dir_ / "victim";
  WriteRaw(victim, Bytes{4, 5, 6});
  ASSERT_EQ(0, symlink(victim.c_str(), tempPath.c_str()));

  ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoRandom_Seed(seed.data(), seed.size()));
  EncFileRewrite *rewrite = nullptr;
  EXPECT_EQ(FILEIO_OPEN_ERROR_EXIST,
            EncFile_BeginRewrite(source_.c_str(), key_.get(), otherKey_.get(), &rewrite));
  EXPECT_EQ(nullptr, rewrite);
  EXPECT_EQ((Bytes{4, 5, 6}), ReadRaw(victim));
  EXPECT_TRUE(std::filesystem::is_symlink(tempPath));
  EncFileResult result;
  EXPECT_EQ(data_, ReadAll(source_, key_.get(), &result));
}

TEST_F(EncFileRewriteTest, FailedRenameRemovesTheTemporaryFile) {
  EncFileRewrite *rewrite = nullptr;
  ASSERT_EQ(ENCFILE_SUCCESS,
            EncFile_BeginRewrite(source_.c_str(), key_.get(), otherKey_.get(), &rewrite));
  // A non-empty directory now stands where the original was: the rename cannot replace it.
  ASSERT_EQ(0, unlink(source_.c_str()));
  ASSERT_EQ(0, mkdir(source_.c_str(), 0700));
  WriteRaw(source_ + "/inside", Bytes{1});
  // No abort follows, so the failed finish itself has to remove the temporary file. The
  // "source.enc" in the list is now the directory; "inside" does not appear because Entries does
  // not descend.
  EXPECT_EQ(FILEIO_ERROR, EncFile_FinishRewrite(rewrite));
  EXPECT_EQ((std::vector<std::string>{"source.enc", "source.plain"}), Entries(dir_.path()));
}

}  // namespace
