/*
 * Exports a key to a text file and imports it again, with and without a password, and checks what
 * the export leaves on disk. The file tests look at permission bits, at replacing an older file or
 * a link, and at leftover files; the error tests expect an I/O error and a null key from a failed
 * import.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "encFileTestSupport.h"

namespace {

class KeyFileTest : public testing::Test {
 protected:
  // Uses lstat so that a link at the path is reported itself and not its target; the mask drops
  // the file type and keeps the permission bits.
  int Mode(const std::string &path) {
    struct stat info;
    EXPECT_EQ(0, lstat(path.c_str(), &info)) << path;
    return static_cast<int>(info.st_mode & 07777);
  }

  KeyPtr key_ = GenerateKey("AES-256");
  ScratchDir dir_;
  std::string path_ = dir_ / "disk.key";
};

TEST_F(KeyFileTest, ExportedKeyImportsAgain) {
  // The cast gives both list elements the same type, which the braced list needs. The password
  // pass runs last, so the file it leaves serves the wrong-password check below.
  for (const char *password : {static_cast<const char *>(nullptr), "s3cret"}) {
    SCOPED_TRACE(password == nullptr ? "no password" : "password");
    ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoFile_ExportToFile(key_.get(), password, path_.c_str()));
    Bytes text = ReadRaw(path_);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ('\n', text.back());
    CryptoKey *imported = nullptr;
    ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoFile_ImportFromFile(path_.c_str(), password, &imported));
    KeyPtr owned(imported);
    EXPECT_EQ(KeyBytes(key_.get()), KeyBytes(imported));
    EXPECT_STREQ("AES-256", CryptoCipher_GetName(CryptoKey_GetCipher(imported)));
  }
  // Starts as a non-null dummy, never dereferenced, so that the null check proves the failed
  // import sets the pointer.
  CryptoKey *imported = reinterpret_cast<CryptoKey *>(1);
  EXPECT_NE(CRYPTO_ERROR_SUCCESS, CryptoFile_ImportFromFile(path_.c_str(), "wrong", &imported));
  EXPECT_EQ(nullptr, imported);
}

// The key file is readable by its owner only, whatever the umask and whatever stood at the path
// before; a link at the path is replaced, never written through.
TEST_F(KeyFileTest, KeyFileIsPrivateAndNeverFollowsALink) {
  // With an empty umask no permission bits are removed for the export, so 0600 has to come from
  // the export itself.
  mode_t savedMask = umask(0);
  EXPECT_EQ(CRYPTO_ERROR_SUCCESS, CryptoFile_ExportToFile(key_.get(), nullptr, path_.c_str()));
  EXPECT_EQ(0600, Mode(path_));

  // Merely truncating and refilling this file would keep its 0644 mode, so the second export shows
  // that the mode is set for existing files too.
  WriteRaw(path_, Bytes{'o', 'l', 'd'});
  ASSERT_EQ(0, chmod(path_.c_str(), 0644));
  EXPECT_EQ(CRYPTO_ERROR_SUCCESS, CryptoFile_ExportToFile(key_.get(), nullptr, path_.c_str()));
  EXPECT_EQ(0600, Mode(path_));
  umask(savedMask);

  const std::string victim = dir_ / "victim";
  WriteRaw(victim, Bytes{'v'});
  ASSERT_EQ(0, chmod(victim.c_str(), 0644));
  ASSERT_EQ(0, unlink(path_.c_str()));
  ASSERT_EQ(0, symlink(victim.c_str(), path_.c_str()));
  EXPECT_EQ(CRYPTO_ERROR_SUCCESS, CryptoFile_ExportToFile(key_.get(), nullptr, path_.c_str()));
  EXPECT_FALSE(std::filesystem::is_symlink(path_));
  EXPECT_EQ(0600, Mode(path_));
  EXPECT_EQ((Bytes{'v'}), ReadRaw(victim));
  EXPECT_EQ(0644, Mode(victim));
  // Nothing but the key file and the victim: no temporary file is left.
  size_t entries = 0;
  for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator(dir_.path())) {
    entries++;
  }
  EXPECT_EQ(2u, entries);
}

TEST_F(KeyFileTest, FileErrorsAreIOErrors) {
  CryptoKey *imported = nullptr;
  EXPECT_EQ(CRYPTO_ERROR_IO_ERROR,
            CryptoFile_ImportFromFile((dir_ / "missing").c_str(), nullptr, &imported));
  EXPECT_EQ(nullptr, imported);

  // Far larger than any key text: refused before it is read.
  const std::string huge = dir_ / "huge";
  WriteRaw(huge, Bytes{});
  // Extends the empty file to 8 MiB without writing any data.
  ASSERT_EQ(0, truncate(huge.c_str(), int64_t{8} << 20));
  EXPECT_EQ(CRYPTO_ERROR_IO_ERROR, CryptoFile_ImportFromFile(huge.c_str(), nullptr, &imported));
  EXPECT_EQ(nullptr, imported);

  EXPECT_EQ(CRYPTO_ERROR_IO_ERROR,
            CryptoFile_ExportToFile(key_.get(), nullptr, (dir_ / "no/such/dir/key").c_str()));
}

}  // namespace
