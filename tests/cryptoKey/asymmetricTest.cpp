#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "base64.h"
#include "cryptoKeyTestSupport.h"
#include "ssl.h"

namespace {

// Key generation is slow: each kind is made once for the whole program.
CryptoKey *SharedKey(const char *cipherName) {
  static std::map<std::string, KeyPtr> keys;
  KeyPtr &slot = keys[cipherName];
  if (slot == nullptr) {
    slot = GenerateKey(cipherName);
  }
  return slot.get();
}

std::string Export(CryptoKey *key, const char *password) {
  char *text = nullptr;
  size_t length = 0;
  EXPECT_EQ(CRYPTO_ERROR_SUCCESS, CryptoKey_Export(key, password, &text, &length));
  EXPECT_EQ('\0', text[length]);
  return TakeText(text, length);
}

KeyPtr PublicHalf(CryptoKey *key) {
  CryptoKey *publicKey = nullptr;
  EXPECT_EQ(CRYPTO_ERROR_SUCCESS, CryptoKey_GetPublicKey(key, &publicKey));
  return KeyPtr(publicKey);
}

std::string KeyText(const CryptoKey *key) {
  const uint8_t *bytes = nullptr;
  size_t length = 0;
  CryptoKey_GetKeyData(key, &bytes, &length);
  return std::string(reinterpret_cast<const char *>(bytes), length);
}

class SignatureTest : public ::testing::TestWithParam<const char *> {};

TEST_P(SignatureTest, SignAndVerifyWithBothHashes) {
  CryptoKey *key = SharedKey(GetParam());
  ASSERT_NE(nullptr, key);
  EXPECT_TRUE(CryptoKey_HasPrivateKey(key));
  KeyPtr publicKey = PublicHalf(key);
  ASSERT_NE(nullptr, publicKey);
  EXPECT_FALSE(CryptoKey_HasPrivateKey(publicKey.get()));
  const std::string message = "the quick brown fox";
  const uint8_t *data = reinterpret_cast<const uint8_t *>(message.data());
  for (const CryptoHash *hash : {CryptoHash_SHA_1, CryptoHash_SHA_256}) {
    uint8_t *signature = nullptr;
    size_t signatureLength = 0;
    ASSERT_EQ(CRYPTO_ERROR_SUCCESS,
              CryptoKey_Sign(key, data, message.size(), hash, &signature, &signatureLength));
    Bytes sig = Take(signature, signatureLength);
    EXPECT_EQ(CRYPTO_ERROR_SUCCESS, CryptoKey_Verify(publicKey.get(), data, message.size(), hash,
                                                     sig.data(), sig.size()));
    EXPECT_EQ(CRYPTO_ERROR_SUCCESS,
              CryptoKey_Verify(key, data, message.size(), hash, sig.data(), sig.size()));
    EXPECT_EQ(
        CRYPTO_ERROR_OPERATION_FAILED,
        CryptoKey_Verify(publicKey.get(), data, message.size() - 1, hash, sig.data(), sig.size()));
    Bytes damaged = sig;
    damaged[damaged.size() / 2] ^= 0x10;
    EXPECT_EQ(CRYPTO_ERROR_OPERATION_FAILED,
              CryptoKey_Verify(publicKey.get(), data, message.size(), hash, damaged.data(),
                               damaged.size()));
    EXPECT_EQ(CRYPTO_ERROR_OPERATION_FAILED,
              CryptoKey_Verify(publicKey.get(), data, message.size(), hash, sig.data(), 0));
  }
  uint8_t *signature = reinterpret_cast<uint8_t *>(1);
  size_t signatureLength = 1;
  EXPECT_EQ(CRYPTO_ERROR_INVALID_OPERATION,
            CryptoKey_Sign(publicKey.get(), data, message.size(), CryptoHash_SHA_1, &signature,
                           &signatureLength));
  EXPECT_EQ(nullptr, signature);
  EXPECT_EQ(0u, signatureLength);
}

TEST_P(SignatureTest, PemExportAndImportRoundTrip) {
  CryptoKey *key = SharedKey(GetParam());
  ASSERT_NE(nullptr, key);
  // Unencrypted private PEM, as the key holds it.
  std::string plain = Export(key, nullptr);
  EXPECT_EQ(0u, plain.find("-----BEGIN PRIVATE KEY-----"));
  CryptoKey *imported = nullptr;
  ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoKey_Import(plain.data(), plain.size(), nullptr, &imported));
  KeyPtr importedOwner(imported);
  EXPECT_EQ(CryptoKey_GetCipher(key), CryptoKey_GetCipher(imported));
  EXPECT_TRUE(CryptoKey_HasPrivateKey(imported));
  EXPECT_EQ(KeyText(key), KeyText(imported));

  // Encrypted PKCS #8 under a password.
  std::string sealed = Export(key, "pass phrase");
  EXPECT_EQ(0u, sealed.find("-----BEGIN ENCRYPTED PRIVATE KEY-----"));
  CryptoKey *opened = nullptr;
  ASSERT_EQ(CRYPTO_ERROR_SUCCESS,
            CryptoKey_Import(sealed.data(), sealed.size(), "pass phrase", &opened));
  KeyPtr openedOwner(opened);
  EXPECT_EQ(KeyText(key), KeyText(opened));
  testing::internal::CaptureStderr();
  CryptoKey *refused = reinterpret_cast<CryptoKey *>(1);
  EXPECT_NE(CRYPTO_ERROR_SUCCESS,
            CryptoKey_Import(sealed.data(), sealed.size(), "wrong", &refused));
  EXPECT_EQ(nullptr, refused);
  EXPECT_NE(CRYPTO_ERROR_SUCCESS,
            CryptoKey_Import(sealed.data(), sealed.size(), nullptr, &refused));
  EXPECT_EQ(nullptr, refused);
  testing::internal::GetCapturedStderr();

  // The public half is written in the clear whatever the password, and reads back as public.
  KeyPtr publicKey = PublicHalf(key);
  std::string publicText = Export(publicKey.get(), "ignored");
  bool isRsa = strncmp(GetParam(), "RSA", 3) == 0;
  EXPECT_EQ(0u, publicText.find(isRsa ? "-----BEGIN RSA PUBLIC KEY-----"
                                      : "-----BEGIN DSA PUBLIC KEY-----"));
  EXPECT_EQ(KeyText(publicKey.get()), publicText);
  CryptoKey *publicImported = nullptr;
  ASSERT_EQ(CRYPTO_ERROR_SUCCESS,
            CryptoKey_Import(publicText.data(), publicText.size(), nullptr, &publicImported));
  KeyPtr publicOwner(publicImported);
  EXPECT_FALSE(CryptoKey_HasPrivateKey(publicImported));
  EXPECT_EQ(publicText, KeyText(publicImported));
}

INSTANTIATE_TEST_SUITE_P(Ciphers, SignatureTest,
                         ::testing::Values("RSA-1024", "RSA-2048", "DSA-1024"));

TEST(RsaKey, PublicEncryptionLimitsAndRoundTrip) {
  CryptoKey *key = SharedKey("RSA-2048");
  KeyPtr publicKey = PublicHalf(key);
  Bytes message(256 - 42, 0x33);
  Bytes block(256);
  size_t blockLength = block.size();
  ASSERT_EQ(CRYPTO_ERROR_SUCCESS,
            CryptoKey_PublicEncrypt(publicKey.get(), CRYPTO_PADDING_OAEP, message.data(),
                                    message.size(), block.data(), &blockLength));
  EXPECT_EQ(256u, blockLength);
  Bytes out(256);
  size_t consumed = blockLength;
  size_t outLength = out.size();
  ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoKey_PrivateDecrypt(key, CRYPTO_PADDING_OAEP, block.data(),
                                                           &consumed, out.data(), &outLength));
  EXPECT_EQ(256u, consumed);
  EXPECT_EQ(message, Bytes(out.begin(), out.begin() + outLength));

  Bytes tooLong(256 - 41, 0x33);
  blockLength = block.size();
  EXPECT_EQ(CRYPTO_ERROR_BAD_BUFFER_SIZE,
            CryptoKey_PublicEncrypt(publicKey.get(), CRYPTO_PADDING_DEFAULT, tooLong.data(),
                                    tooLong.size(), block.data(), &blockLength));
  EXPECT_EQ(0u, blockLength);
  // The private half is needed to decrypt; short input is refused.
  consumed = 256;
  outLength = out.size();
  EXPECT_EQ(CRYPTO_ERROR_OPERATION_FAILED,
            CryptoKey_PrivateDecrypt(publicKey.get(), CRYPTO_PADDING_OAEP, block.data(), &consumed,
                                     out.data(), &outLength));
  consumed = 255;
  outLength = out.size();
  EXPECT_EQ(CRYPTO_ERROR_BAD_BUFFER_SIZE,
            CryptoKey_PrivateDecrypt(key, CRYPTO_PADDING_OAEP, block.data(), &consumed, out.data(),
                                     &outLength));
}

TEST(RsaKey, OperationsOfOtherKinds) {
  CryptoKey *key = SharedKey("RSA-1024");
  uint8_t in[16] = {};
  uint8_t out[16];
  EXPECT_EQ(CRYPTO_ERROR_INVALID_OPERATION, CryptoKey_EncryptBlock(key, in, out, 16));
  EXPECT_EQ(CRYPTO_ERROR_INVALID_OPERATION, CryptoKey_CBCEncrypt(key, in, 16, in, out, 16));
  void *native = nullptr;
  EXPECT_EQ(CRYPTO_ERROR_SUCCESS, CryptoKey_GetNativeKey(key, &native));
  EXPECT_EQ(1, EVP_PKEY_is_a(static_cast<EVP_PKEY *>(native), "RSA"));

  // The public half of a public key is the key itself, with one more reference.
  KeyPtr publicKey = PublicHalf(key);
  CryptoKey *again = nullptr;
  ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoKey_GetPublicKey(publicKey.get(), &again));
  EXPECT_EQ(publicKey.get(), again);
  CryptoKey_Release(again);

  CryptoKey *dsa = SharedKey("DSA-1024");
  size_t length = 16;
  EXPECT_EQ(CRYPTO_ERROR_INVALID_OPERATION,
            CryptoKey_PublicEncrypt(dsa, CRYPTO_PADDING_OAEP, in, 16, out, &length));
}

TEST(RsaKeyDeathTest, UnknownPaddingIsMisuse) {
  KeyPtr publicKey = PublicHalf(SharedKey("RSA-1024"));
  uint8_t in[16] = {};
  uint8_t out[128];
  size_t length = sizeof out;
  EXPECT_DEATH(CryptoKey_PublicEncrypt(publicKey.get(), 3, in, sizeof in, out, &length),
               "NOT_REACHED");
}

TEST(RsaKey, AsymmetricEncryptionWithMAC) {
  CryptoKey *key = SharedKey("RSA-2048");
  KeyPtr publicKey = PublicHalf(key);
  Bytes message(100, 0x42);
  uint8_t *sealed = nullptr;
  size_t sealedLength = 0;
  ASSERT_EQ(CRYPTO_ERROR_SUCCESS,
            CryptoKey_EncryptWithMAC(publicKey.get(), CryptoKeyedHash_HMAC_SHA_1, message.data(),
                                     message.size(), &sealed, &sealedLength));
  Bytes bytes = Take(sealed, sealedLength);
  EXPECT_EQ(256u + 16 + 112 + 20, bytes.size());
  uint8_t *opened = nullptr;
  size_t openedLength = 0;
  ASSERT_EQ(CRYPTO_ERROR_SUCCESS,
            CryptoKey_DecryptWithMAC(key, CryptoKeyedHash_HMAC_SHA_1, bytes.data(), bytes.size(),
                                     &opened, &openedLength));
  EXPECT_EQ(message, Take(opened, openedLength));

  testing::internal::CaptureStderr();
  EXPECT_EQ(CRYPTO_ERROR_INVALID_OPERATION,
            CryptoKey_DecryptWithMAC(publicKey.get(), CryptoKeyedHash_HMAC_SHA_1, bytes.data(),
                                     bytes.size(), &opened, &openedLength));
  for (size_t position : {size_t{5}, size_t{300}, bytes.size() - 1}) {
    Bytes damaged = bytes;
    damaged[position] ^= 1;
    EXPECT_EQ(CRYPTO_ERROR_OPERATION_FAILED,
              CryptoKey_DecryptWithMAC(key, CryptoKeyedHash_HMAC_SHA_1, damaged.data(),
                                       damaged.size(), &opened, &openedLength))
        << position;
    EXPECT_EQ(nullptr, opened);
  }
  Bytes truncated(bytes.begin(), bytes.begin() + 200);
  EXPECT_NE(CRYPTO_ERROR_SUCCESS,
            CryptoKey_DecryptWithMAC(key, CryptoKeyedHash_HMAC_SHA_1, truncated.data(),
                                     truncated.size(), &opened, &openedLength));
  testing::internal::GetCapturedStderr();
}

// A key OpenSSL makes directly, of a size the records do not list.
std::string ForeignRsaKey(int bits) {
  SSL_Init(nullptr, nullptr, nullptr);
  EVP_PKEY *pkey = nullptr;
  EVP_PKEY_CTX *context = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EXPECT_EQ(1, EVP_PKEY_keygen_init(context));
  EXPECT_EQ(1, EVP_PKEY_CTX_set_rsa_keygen_bits(context, bits));
  EXPECT_EQ(1, EVP_PKEY_generate(context, &pkey));
  EVP_PKEY_CTX_free(context);
  BIO *bio = BIO_new(BIO_s_mem());
  EXPECT_EQ(1, PEM_write_bio_PKCS8PrivateKey(bio, pkey, nullptr, nullptr, 0, nullptr, nullptr));
  char *data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<size_t>(size));
  BIO_free(bio);
  EVP_PKEY_free(pkey);
  return text;
}

TEST(RsaKey, UnlistedSizesAreRefused) {
  std::string text = ForeignRsaKey(768);
  CryptoKey *key = reinterpret_cast<CryptoKey *>(1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(CRYPTO_ERROR_UNKNOWN_ALGORITHM,
            CryptoRSA_Import(text.data(), text.size(), nullptr, &key));
  EXPECT_EQ(nullptr, key);
  testing::internal::GetCapturedStderr();
}

TEST(RsaKey, SizeCountsWholeModulusBytes) {
  // A 1020-bit modulus takes 128 bytes: it is an RSA-1024 key.
  std::string text = ForeignRsaKey(1020);
  CryptoKey *key = nullptr;
  ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoRSA_Import(text.data(), text.size(), nullptr, &key));
  EXPECT_STREQ("RSA-1024", CryptoCipher_GetName(CryptoKey_GetCipher(key)));
  CryptoKey_Release(key);
}

TEST(RsaKey, Rsa512IsStillMade) {
  // OpenSSL 3's default provider still generates 512-bit RSA keys (its floor); TLS refuses them.
  KeyPtr key = GenerateKey("RSA-512");
  ASSERT_NE(nullptr, key);
  std::string text = Export(key.get(), nullptr);
  CryptoKey *imported = nullptr;
  ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoRSA_Import(text.data(), text.size(), nullptr, &imported));
  EXPECT_STREQ("RSA-512", CryptoCipher_GetName(CryptoKey_GetCipher(imported)));
  CryptoKey_Release(imported);
}

TEST(AsymmetricImport, MalformedPemIsRefused) {
  std::string good = KeyText(SharedKey("RSA-1024"));
  std::string cut = good.substr(0, good.size() / 2);
  std::string garbled = good;
  garbled[40] = garbled[40] == 'A' ? 'B' : 'A';
  std::string wrongKind = KeyText(PublicHalf(SharedKey("DSA-1024")).get());
  std::string renamed = wrongKind;
  renamed.replace(renamed.find("DSA PUBLIC"), 3, "RSA");
  renamed.replace(renamed.rfind("DSA PUBLIC"), 3, "RSA");
  const std::string cases[] = {
      "",      "not a key",
      cut,     garbled.substr(0, 60),
      renamed, "-----BEGIN RSA PUBLIC KEY-----\n-----END RSA PUBLIC KEY-----\n"};
  testing::internal::CaptureStderr();
  for (const std::string &text : cases) {
    CryptoKey *key = reinterpret_cast<CryptoKey *>(1);
    EXPECT_EQ(CRYPTO_ERROR_OPERATION_FAILED,
              CryptoRSA_Import(text.data(), text.size(), nullptr, &key))
        << text;
    EXPECT_EQ(nullptr, key);
    key = reinterpret_cast<CryptoKey *>(1);
    EXPECT_NE(CRYPTO_ERROR_SUCCESS, CryptoKey_Import(text.data(), text.size(), nullptr, &key));
    EXPECT_EQ(nullptr, key);
  }
  // An RSA key is no DSA key, and the other way round.
  CryptoKey *key = nullptr;
  EXPECT_EQ(CRYPTO_ERROR_OPERATION_FAILED,
            CryptoDSA_Import(good.data(), good.size(), nullptr, &key));
  EXPECT_EQ(CRYPTO_ERROR_OPERATION_FAILED,
            CryptoRSA_Import(wrongKind.data(), wrongKind.size(), nullptr, &key));
  EXPECT_EQ(
      CRYPTO_ERROR_OPERATION_FAILED,
      CryptoKey_Create(Cipher("RSA-2048"), reinterpret_cast<const uint8_t *>(wrongKind.data()),
                       wrongKind.size(), &key));
  testing::internal::GetCapturedStderr();
}

/* The body of a PEM text as DER, and back. */
Bytes PemBody(const std::string &pem) {
  size_t begin = pem.find('\n') + 1;
  size_t end = pem.find("-----END");
  std::string base64;
  for (char c : pem.substr(begin, end - begin)) {
    if (c != '\n') {
      base64.push_back(c);
    }
  }
  uint8_t *der = nullptr;
  size_t length = 0;
  EXPECT_TRUE(Base64_DecodeAlloc(base64.c_str(), &der, &length));
  return Take(der, length);
}

std::string PemOf(const std::string &pem, const Bytes &der) {
  char *base64 = nullptr;
  EXPECT_TRUE(Base64_EncodeAlloc(der.data(), der.size(), &base64));
  std::string body = base64;
  free(base64);
  std::string text = pem.substr(0, pem.find('\n') + 1);
  for (size_t at = 0; at < body.size(); at += 64) {
    text += body.substr(at, 64) + "\n";
  }
  return text + pem.substr(pem.find("-----END"));
}

/* One DER element: where its contents start and how long they are. */
struct DerElement {
  size_t contents;
  size_t length;
};

DerElement ReadDer(const Bytes &der, size_t at) {
  size_t length = der[at + 1];
  size_t contents = at + 2;
  if (length & 0x80) {
    size_t octets = length & 0x7F;
    length = 0;
    for (size_t i = 0; i < octets; i++) {
      length = length << 8 | der[contents++];
    }
  }
  return {contents, length};
}

/* Where the contents of the n-th INTEGER of the RSAPrivateKey inside a PKCS #8 text end (0
 * version, 1 n, 2 e, 3 d, 4 p, 5 q, 6 d mod (p-1), 7 d mod (q-1), 8 q^-1 mod p). */
size_t EndOfRsaPart(const Bytes &der, int part) {
  DerElement info = ReadDer(der, 0);
  DerElement version = ReadDer(der, info.contents);
  DerElement algorithm = ReadDer(der, version.contents + version.length);
  DerElement octets = ReadDer(der, algorithm.contents + algorithm.length);
  DerElement rsa = ReadDer(der, octets.contents);
  size_t at = rsa.contents;
  DerElement integer = ReadDer(der, at);
  for (int index = 0; index < part; index++) {
    at = integer.contents + integer.length;
    integer = ReadDer(der, at);
  }
  return integer.contents + integer.length;
}

TEST(AsymmetricImport, PrivateKeyWhosePartsDisagreeIsRefused) {
  const std::string good = KeyText(SharedKey("RSA-1024"));
  ASSERT_NE(good.find("BEGIN PRIVATE KEY"), std::string::npos);
  CryptoKey *key = nullptr;
  ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoKey_Import(good.data(), good.size(), nullptr, &key));
  CryptoKey_Release(key);
  const Bytes der = PemBody(good);
  ASSERT_EQ(PemOf(good, der), good);
  testing::internal::CaptureStderr();
  for (int part : {3, 4, 5, 6, 7, 8}) {
    SCOPED_TRACE(part);
    Bytes damaged = der;
    damaged[EndOfRsaPart(der, part) - 1] ^= 0x02;  // same length, another value
    const std::string text = PemOf(good, damaged);
    key = reinterpret_cast<CryptoKey *>(1);
    EXPECT_NE(CRYPTO_ERROR_SUCCESS, CryptoKey_Import(text.data(), text.size(), nullptr, &key));
    EXPECT_EQ(nullptr, key);
    key = reinterpret_cast<CryptoKey *>(1);
    EXPECT_NE(CRYPTO_ERROR_SUCCESS,
              CryptoKey_Create(Cipher("RSA-1024"), reinterpret_cast<const uint8_t *>(text.data()),
                               text.size(), &key));
  }
  testing::internal::GetCapturedStderr();
}

TEST(KeyReferences, TheLastReleaseFreesOnce) {
  KeyPtr key = GenerateKey("AES-128");
  CryptoKey *second = CryptoKey_Ref(key.get());
  EXPECT_EQ(key.get(), second);
  CryptoKey_Release(second);
  // Still usable: the owner's reference remains (AddressSanitizer watches the rest).
  uint8_t block[16] = {};
  EXPECT_EQ(CRYPTO_ERROR_SUCCESS, CryptoKey_EncryptBlock(key.get(), block, block, 16));
  CryptoKey_Release(nullptr);
}

}  // namespace
