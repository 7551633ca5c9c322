/*
 * Encryption with a MAC, signatures, and key import and export.
 */
#include <cstdlib>
#include <cstring>

#include "cryptoDict.h"
#include "cryptoInt.h"
#include "cryptoKey.h"
#include "cryptoKeyInt.h"
#include "keyWrap.h"
#include "log.h"

namespace {

// Large enough for the public-key block of any supported RSA key.
constexpr size_t kMaxRsaBlock = 1024;
// Length of the AES-128 session key that travels under a public key. CryptoKey_DecryptWithMAC
// rejects a key block that decrypts to any other length.
constexpr size_t kWrappedKeyBytes = 16;

// A heap buffer that is wiped and freed when it goes, unless released.
class SecretBuffer {
 public:
  // A failed allocation raises no exception, so get() must be tested for null before the buffer is
  // used.
  explicit SecretBuffer(size_t size, bool zeroed = false)
      : bytes_(static_cast<uint8_t *>(zeroed ? calloc(1, size) : malloc(size))), size_(size) {}
  // Runs on each return path, so the early error returns below need no cleanup of their own.
  ~SecretBuffer() { Crypto_WipeAndFree(bytes_, size_); }
  // A copy would hold the same pointer and free the buffer twice.
  SecretBuffer(const SecretBuffer &) = delete;
  SecretBuffer &operator=(const SecretBuffer &) = delete;

  uint8_t *get() const { return bytes_; }
  // Passes ownership to the caller, who must free the buffer and has to know its size from
  // elsewhere. Setting bytes_ to null keeps the destructor from wiping what was handed out.
  uint8_t *release() {
    uint8_t *bytes = bytes_;
    bytes_ = nullptr;
    return bytes;
  }

 private:
  uint8_t *bytes_;
  size_t size_;
};

// Keys the MAC with the raw bytes of the encryption key, so both sides need just that one key.
// output must have room for the MAC's full output size.
CryptoError MacOver(CryptoKey *key, const CryptoKeyedHash *mac, const uint8_t *data, size_t length,
                    uint8_t *output) {
  const uint8_t *keyBytes = nullptr;
  size_t keyLength = 0;
  CryptoKey_GetKeyData(key, &keyBytes, &keyLength);
  return CryptoKeyedHash_Compute(mac, keyBytes, keyLength, data, length, output,
                                 CryptoKeyedHash_GetOutputSize(mac));
}

// IV, CBC ciphertext of the plaintext padded with n bytes of value n, MAC of the plaintext.
CryptoError SymmetricEncryptWithMAC(CryptoKey *key, const CryptoKeyedHash *mac,
                                    const uint8_t *plaintext, size_t length, uint8_t **out,
                                    size_t *outLength) {
  *out = nullptr;
  *outLength = 0;
  size_t block = static_cast<size_t>(CryptoKey_GetCipher(key)->blockSize);
  size_t paddedLength = CryptoKey_GetPaddedSize(key, length);
  size_t macSize = CryptoKeyedHash_GetOutputSize(mac);
  // For 20 bytes of plaintext, 16-byte blocks and a 32-byte MAC this is 16 + 32 + 32 = 80 bytes.
  size_t total = block + paddedLength + macSize;
  SecretBuffer buffer(total, true);
  SecretBuffer chain(block);
  SecretBuffer lastBlock(block);
  if (buffer.get() == nullptr || chain.get() == nullptr || lastBlock.get() == nullptr) {
    return CRYPTO_ERROR_NOMEM;
  }
  CryptoError error = CryptoRandom_GetBytes(buffer.get(), block);
  // Whole blocks are encrypted straight from the caller's buffer and the remainder goes through
  // lastBlock: 20 bytes split into 16 and 4. For less than one block wholeLength is 0, and the
  // first CBC call succeeds without doing anything.
  size_t wholeLength = length - length % block;
  if (error == CRYPTO_ERROR_SUCCESS) {
    // The IV at the start of the output must stay as it is for the receiver, so the CBC calls work
    // on a copy that moves along with the chain.
    memcpy(chain.get(), buffer.get(), block);
    error =
        CryptoKey_CBCEncrypt(key, chain.get(), block, plaintext, buffer.get() + block, wholeLength);
  }
  if (error == CRYPTO_ERROR_SUCCESS) {
    // The last block continues the chain: the rest of the plaintext and the padding.
    size_t rest = length - wholeLength;
    // rest lies between 0 and block - 1, so padding lies between 1 and block and there is always
    // some to remove. With 16-byte blocks, 20 bytes leave rest = 4 and add 12 bytes of value 12,
    // while 16 bytes leave rest = 0 and add a whole block of value 16.
    uint8_t padding = static_cast<uint8_t>(block - rest);
    if (rest != 0) {
      memcpy(lastBlock.get(), plaintext + wholeLength, rest);
    }
    memset(lastBlock.get() + rest, padding, block - rest);
    error = CryptoKey_CBCEncrypt(key, chain.get(), block, lastBlock.get(),
                                 buffer.get() + block + wholeLength, block);
  }
  if (error == CRYPTO_ERROR_SUCCESS) {
    // The MAC goes directly behind the padded ciphertext, at offset 16 + 32 = 48 in the 80-byte
    // example.
    error = MacOver(key, mac, plaintext, length, buffer.get() + block + paddedLength);
  }
  if (error != CRYPTO_ERROR_SUCCESS) {
    return error;
  }
  *out = buffer.release();
  *outLength = total;
  return CRYPTO_ERROR_SUCCESS;
}

// Undoes SymmetricEncryptWithMAC: cuts the input into IV, ciphertext and MAC by their sizes,
// decrypts, removes the padding and compares the MAC of what is left. *plaintext stays null unless
// every step succeeds; then the caller owns it, and its length may be 0.
CryptoError SymmetricDecryptWithMAC(CryptoKey *key, const CryptoKeyedHash *mac,
                                    const uint8_t *bytes, size_t length, uint8_t **plaintext,
                                    size_t *plaintextLength) {
  *plaintext = nullptr;
  *plaintextLength = 0;
  size_t block = static_cast<size_t>(CryptoKey_GetCipher(key)->blockSize);
  size_t macSize = CryptoKeyedHash_GetOutputSize(mac);
  // The shortest message is an IV, one block of padding and the MAC, so 64 bytes with 16-byte
  // blocks and a 32-byte MAC. Anything shorter would also make the subtraction for cipherLength
  // wrap around.
  size_t minimum = macSize + 2 * block;
  if (length < minimum) {
    Log("%s: inputSize (%u bytes) less than minimum (%u bytes)\n", "SymmetricDecryptWithMAC",
        static_cast<unsigned>(length), static_cast<unsigned>(minimum));
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  size_t cipherLength = length - block - macSize;
  if (cipherLength == 0) {
    Log("%s: null ciphertext\n", "DecryptWithPadding");
    return CRYPTO_ERROR_BAD_BUFFER_SIZE;
  }
  if (cipherLength % block != 0) {
    Log("%s: ciphertext (%u bytes) not a multiple of block size (%u bytes)\n", "DecryptWithPadding",
        static_cast<unsigned>(cipherLength), static_cast<unsigned>(block));
    return CRYPTO_ERROR_BAD_BUFFER_SIZE;
  }
  SecretBuffer buffer(cipherLength);
  SecretBuffer chain(block);
  SecretBuffer expected(macSize);
  if (buffer.get() == nullptr || chain.get() == nullptr || expected.get() == nullptr) {
    return CRYPTO_ERROR_NOMEM;
  }
  // CBC decryption wants a writable IV and the input is const, so the IV is copied first.
  memcpy(chain.get(), bytes, block);
  CryptoError error =
      CryptoKey_CBCDecrypt(key, chain.get(), block, bytes + block, buffer.get(), cipherLength);
  size_t resultLength = 0;
  if (error == CRYPTO_ERROR_SUCCESS) {
    const uint8_t *plain = buffer.get();
    // The last byte names the padding length. Limiting it to 1 through block keeps the loop inside
    // the buffer, which holds at least one block.
    size_t padding = plain[cipherLength - 1];
    bool paddingGood = padding >= 1 && padding <= block;
    for (size_t i = 0; paddingGood && i < padding; i++) {
      paddingGood = plain[cipherLength - 1 - i] == padding;
    }
    if (!paddingGood) {
      error = CRYPTO_ERROR_OPERATION_FAILED;
    } else {
      // With 32 bytes decrypted and a padding of 12, 20 bytes remain. The buffer is longer than
      // the length reported to the caller, and its tail is cleared.
      resultLength = cipherLength - padding;
      explicit_bzero(buffer.get() + resultLength, padding);
    }
  }
  if (error == CRYPTO_ERROR_SUCCESS) {
    // The MAC was made over the plaintext without padding, so it can be computed only once
    // resultLength is known.
    error = MacOver(key, mac, buffer.get(), resultLength, expected.get());
    if (error == CRYPTO_ERROR_SUCCESS &&
        !CryptoSameBytes(expected.get(), bytes + block + cipherLength, macSize)) {
      Log("%s: MAC verification failed\n", "SymmetricDecryptWithMAC");
      error = CRYPTO_ERROR_OPERATION_FAILED;
    }
  }
  if (error != CRYPTO_ERROR_SUCCESS) {
    return error;
  }
  *plaintext = buffer.release();
  *plaintextLength = resultLength;
  return CRYPTO_ERROR_SUCCESS;
}

// The hash of data in a context ready to finish; NULL for memory.
CryptoHashContext *HashOver(const CryptoHash *hash, const uint8_t *data, size_t length) {
  CryptoHashContext *context = CryptoHash_Create(hash);
  if (context != nullptr) {
    CryptoHash_Update(context, data, length);
  }
  return context;
}

// Finishes the context (gone either way) into a new digest buffer, which the caller wipes and
// frees; *digest stays NULL when memory runs out.
CryptoError FinishDigest(CryptoHashContext *context, const CryptoHash **hash, uint8_t **digest,
                         size_t *digestSize) {
  *hash = CryptoHash_GetClass(context);
  *digestSize = CryptoHash_GetOutputSize(*hash);
  *digest = static_cast<uint8_t *>(malloc(*digestSize));
  if (*digest == nullptr) {
    // The context has to be finished even though there is nowhere to put the digest, or it and its
    // state would leak.
    CryptoHash_Final(context, nullptr, 0);
    return CRYPTO_ERROR_NOMEM;
  }
  return CryptoHash_Final(context, *digest, *digestSize);
}

// Keeps the session key's cipher in one place, so that encryption and decryption use the same one.
const CryptoCipher *Aes128() {
  const CryptoCipher *cipher = nullptr;
  CryptoCipher_FromString("AES-128", &cipher);
  return cipher;
}

}  // namespace

// A symmetric key encrypts the data directly. With an asymmetric key the output is the encrypted
// session key followed by IV, ciphertext and MAC made with that session key. On success the caller
// owns *out.
CryptoError CryptoKey_EncryptWithMAC(CryptoKey *key, const CryptoKeyedHash *mac,
                                     const uint8_t *plaintext, size_t length, uint8_t **out,
                                     size_t *outLength) {
  *out = nullptr;
  *outLength = 0;
  const CryptoCipher *cipher = CryptoKey_GetCipher(key);
  if (cipher->type == CRYPTO_CIPHER_TYPE_SYMMETRIC) {
    return SymmetricEncryptWithMAC(key, mac, plaintext, length, out, outLength);
  }
  // Tested before a session key is generated, so a cipher that cannot encrypt fails without that
  // work.
  if (cipher->publicEncrypt == nullptr) {
    return CRYPTO_ERROR_INVALID_OPERATION;
  }
  // A fresh AES-128 key, sent under the public key, carries the data.
  CryptoKey *sessionKey = nullptr;
  CryptoError error = CryptoKey_Generate(Aes128(), &sessionKey);
  if (error != CRYPTO_ERROR_SUCCESS) {
    return error;
  }
  const uint8_t *sessionBytes = nullptr;
  size_t sessionLength = 0;
  CryptoKey_GetKeyData(sessionKey, &sessionBytes, &sessionLength);
  uint8_t keyBlock[kMaxRsaBlock];
  size_t keyBlockLength = sizeof keyBlock;
  error = CryptoKey_PublicEncrypt(key, CRYPTO_PADDING_DEFAULT, sessionBytes, sessionLength,
                                  keyBlock, &keyBlockLength);
  uint8_t *symmetric = nullptr;
  size_t symmetricLength = 0;
  if (error == CRYPTO_ERROR_SUCCESS) {
    error =
        SymmetricEncryptWithMAC(sessionKey, mac, plaintext, length, &symmetric, &symmetricLength);
  }
  // sessionBytes points into this key, so the release has to wait until the bytes have been
  // encrypted and the data has been processed.
  CryptoKey_Release(sessionKey);
  if (error == CRYPTO_ERROR_SUCCESS) {
    // No length field separates the two parts. The receiver learns where the second begins from
    // the number of bytes that CryptoKey_PrivateDecrypt consumes.
    uint8_t *result = static_cast<uint8_t *>(malloc(keyBlockLength + symmetricLength));
    if (result == nullptr) {
      error = CRYPTO_ERROR_NOMEM;
    } else {
      memcpy(result, keyBlock, keyBlockLength);
      memcpy(result + keyBlockLength, symmetric, symmetricLength);
      *out = result;
      *outLength = keyBlockLength + symmetricLength;
    }
  }
  // Success comes through here too, because result holds its own copy of both parts.
  Crypto_WipeAndFree(symmetric, symmetricLength);
  explicit_bzero(keyBlock, sizeof keyBlock);
  return error;
}

CryptoError CryptoKey_DecryptWithMAC(CryptoKey *key, const CryptoKeyedHash *mac,
                                     const uint8_t *bytes, size_t length, uint8_t **plaintext,
                                     size_t *plaintextLength) {
  *plaintext = nullptr;
  *plaintextLength = 0;
  const CryptoCipher *cipher = CryptoKey_GetCipher(key);
  if (cipher->type == CRYPTO_CIPHER_TYPE_SYMMETRIC) {
    return SymmetricDecryptWithMAC(key, mac, bytes, length, plaintext, plaintextLength);
  }
  if (!CryptoKey_HasPrivateKey(key)) {
    Log("%s: can't decrypt without private key\n", "CryptoKey_DecryptWithMAC");
    return CRYPTO_ERROR_INVALID_OPERATION;
  }
  if (cipher->privateDecrypt == nullptr) {
    return CRYPTO_ERROR_INVALID_OPERATION;
  }
  // Starts as all the input, and the decryption replaces it with the size of the key block. For
  // 2048-bit RSA that is 256 bytes, so the symmetric part begins at offset 256.
  size_t consumed = length;
  uint8_t sessionBytes[kMaxRsaBlock];
  size_t sessionLength = sizeof sessionBytes;
  CryptoError error = CryptoKey_PrivateDecrypt(key, CRYPTO_PADDING_DEFAULT, bytes, &consumed,
                                               sessionBytes, &sessionLength);
  // The session key is always AES-128, so a block that decrypts properly but yields another length
  // did not come from CryptoKey_EncryptWithMAC.
  if (error == CRYPTO_ERROR_SUCCESS && sessionLength != kWrappedKeyBytes) {
    error = CRYPTO_ERROR_OPERATION_FAILED;
  }
  CryptoKey *sessionKey = nullptr;
  if (error == CRYPTO_ERROR_SUCCESS) {
    error = CryptoKey_Create(Aes128(), sessionBytes, sessionLength, &sessionKey);
  }
  // The session key has its own copy by now, and on failure the bytes are not needed, so the stack
  // buffer is cleared on both paths.
  explicit_bzero(sessionBytes, sizeof sessionBytes);
  if (error == CRYPTO_ERROR_SUCCESS) {
    error = SymmetricDecryptWithMAC(sessionKey, mac, bytes + consumed, length - consumed, plaintext,
                                    plaintextLength);
  }
  // sessionKey is still null when an earlier step failed, which CryptoKey_Release accepts.
  CryptoKey_Release(sessionKey);
  return error;
}

// Uses up the context on each path, so the caller must neither finish nor reuse it. The digest's
// size and the hash passed to the cipher both come from the context, not from the caller.
CryptoError CryptoKey_SignHash(CryptoHashContext *context, CryptoKey *key, uint8_t **signature,
                               size_t *signatureLength) {
  if (signature != nullptr) {
    *signature = nullptr;
  }
  if (signatureLength != nullptr) {
    *signatureLength = 0;
  }
  const CryptoCipher *cipher = CryptoKey_GetCipher(key);
  if (cipher->type != CRYPTO_CIPHER_TYPE_ASYMMETRIC || !CryptoKey_HasPrivateKey(key) ||
      cipher->sign == nullptr) {
    // Finishing without an output serves only to free the context; the size error it returns is
    // ignored.
    CryptoHash_Final(context, nullptr, 0);
    return CRYPTO_ERROR_INVALID_OPERATION;
  }
  const CryptoHash *hash = nullptr;
  uint8_t *digest = nullptr;
  size_t digestSize = 0;
  CryptoError error = FinishDigest(context, &hash, &digest, &digestSize);
  if (error == CRYPTO_ERROR_SUCCESS && signature != nullptr && signatureLength != nullptr) {
    error = cipher->sign(key, hash, digest, digestSize, signature, signatureLength);
    // sign may have touched the outputs before it failed. Resetting them keeps the rule that an
    // error leaves null and 0.
    if (error != CRYPTO_ERROR_SUCCESS) {
      *signature = nullptr;
      *signatureLength = 0;
    }
  }
  Crypto_WipeAndFree(digest, digestSize);
  return error;
}

// CryptoKey_SignHash takes over the context and frees it, so nothing is left to clean up here.
CryptoError CryptoKey_Sign(CryptoKey *key, const uint8_t *data, size_t length,
                           const CryptoHash *hash, uint8_t **signature, size_t *signatureLength) {
  CryptoHashContext *context = HashOver(hash, data, length);
  if (context == nullptr) {
    return CRYPTO_ERROR_NOMEM;
  }
  return CryptoKey_SignHash(context, key, signature, signatureLength);
}

// Unlike signing, this needs no private key. It uses up the context on each path. Any result but
// CRYPTO_ERROR_SUCCESS means the signature was not confirmed, and that includes running out of
// memory.
CryptoError CryptoKey_VerifyHash(CryptoHashContext *context, CryptoKey *key,
                                 const uint8_t *signature, size_t signatureLength) {
  const CryptoCipher *cipher = CryptoKey_GetCipher(key);
  if (cipher->type != CRYPTO_CIPHER_TYPE_ASYMMETRIC || cipher->verify == nullptr) {
    CryptoHash_Final(context, nullptr, 0);
    return CRYPTO_ERROR_INVALID_OPERATION;
  }
  const CryptoHash *hash = nullptr;
  uint8_t *digest = nullptr;
  size_t digestSize = 0;
  CryptoError error = FinishDigest(context, &hash, &digest, &digestSize);
  if (error == CRYPTO_ERROR_SUCCESS) {
    // An empty signature counts as a failed one without reaching the cipher.
    error = signatureLength == 0
                ? CRYPTO_ERROR_OPERATION_FAILED
                : cipher->verify(key, hash, digest, digestSize, signature, signatureLength);
  }
  Crypto_WipeAndFree(digest, digestSize);
  return error;
}

CryptoError CryptoKey_Verify(CryptoKey *key, const uint8_t *data, size_t length,
                             const CryptoHash *hash, const uint8_t *signature,
                             size_t signatureLength) {
  CryptoHashContext *context = HashOver(hash, data, length);
  if (context == nullptr) {
    return CRYPTO_ERROR_NOMEM;
  }
  return CryptoKey_VerifyHash(context, key, signature, signatureLength);
}

// A cipher with its own exportKey handles the whole job, password included. For the others, the
// type, the cipher name and the key bytes in base64 go into a dictionary that is exported as text.
// If there is a password, that text is then wrapped under it.
CryptoError CryptoKey_Export(CryptoKey *key, const char *password, char **text, size_t *length) {
  *text = nullptr;
  *length = 0;
  const CryptoCipher *cipher = CryptoKey_GetCipher(key);
  if (cipher->exportKey != nullptr) {
    return cipher->exportKey(key, password, text, length);
  }
  CryptoDict *dict = nullptr;
  CryptoError error = CryptoDict_Create(&dict);
  if (error != CRYPTO_ERROR_SUCCESS) {
    return error;
  }
  const uint8_t *keyBytes = nullptr;
  size_t keyLength = 0;
  CryptoKey_GetKeyData(key, &keyBytes, &keyLength);
  CryptoDict_Set(dict, "type", "key");
  CryptoDict_Set(dict, "cipher", cipher->name);
  error = CryptoDict_SetBase64(dict, "key", keyBytes, keyLength);
  // The two plain sets above are not checked one by one. The dictionary remembers a failure, so
  // one test after the last of them covers them all.
  if (CryptoDict_HasFailed(dict)) {
    error = CRYPTO_ERROR_NOMEM;
  }
  char *exported = nullptr;
  size_t exportedLength = 0;
  if (error == CRYPTO_ERROR_SUCCESS) {
    error = CryptoDict_Export(dict, false, &exported, &exportedLength);
  }
  CryptoDict_Free(dict);
  // Without a password the exported text goes straight to the caller, with the key encoded in
  // base64 but not encrypted.
  if (error != CRYPTO_ERROR_SUCCESS || password == nullptr) {
    *text = exported;
    *length = exportedLength;
    return error;
  }
  error = Crypto_PasswordWrapData(password, strlen(password),
                                  reinterpret_cast<const uint8_t *>(exported), exportedLength, text,
                                  length);
  // This text holds the unencrypted key, so it is wiped whether or not the wrapping succeeded.
  Crypto_WipeAndFree(exported, exportedLength);
  return error;
}

// Chooses by the dictionary's type entry. A "key" holds a cipher name and base64 bytes, and
// "wrappedData" holds a further key export under a password. Other types give
// CRYPTO_ERROR_UNKNOWN_ALGORITHM, after which CryptoKey_Import goes on to the ciphers' own
// formats.
CryptoError ImportEncryptedKey(const char *bytes, size_t length, const char *password,
                               CryptoKey **key) {
  *key = nullptr;
  CryptoDict *dict = nullptr;
  CryptoError error = CryptoDict_Import(bytes, length, &dict);
  if (error != CRYPTO_ERROR_SUCCESS) {
    return error;
  }
  const char *type = CryptoDict_Get(dict, "type");
  if (strcmp(type, "wrappedData") == 0) {
    if (password == nullptr) {
      Log("%s: cannot import encrypted key without password\n", "ImportEncryptedKey");
      error = CRYPTO_ERROR_NEED_PASSWORD;
    } else {
      uint8_t *unwrapped = nullptr;
      size_t unwrappedLength = 0;
      error = Crypto_PasswordUnwrapData(password, strlen(password), bytes, length, &unwrapped,
                                        &unwrappedLength);
      if (error == CRYPTO_ERROR_SUCCESS) {
        // The unwrapped bytes are a key export again, so they go back through CryptoKey_Import.
        // Passing no password means that a second wrapped layer is not opened here, which keeps
        // this recursion one level deep.
        error = CryptoKey_Import(reinterpret_cast<const char *>(unwrapped), unwrappedLength,
                                 nullptr, key);
      }
      Crypto_WipeAndFree(unwrapped, unwrappedLength);
    }
  } else if (type != CryptoDict_NotFound && strcmp(type, "key") == 0) {
    const CryptoCipher *cipher = nullptr;
    uint8_t *keyBytes = nullptr;
    size_t keyLength = 0;
    error = CryptoCipher_FromString(CryptoDict_Get(dict, "cipher"), &cipher);
    if (error == CRYPTO_ERROR_SUCCESS) {
      error = CryptoDict_GetBase64(dict, "key", &keyBytes, &keyLength);
    }
    if (error == CRYPTO_ERROR_SUCCESS) {
      error = CryptoKey_Create(cipher, keyBytes, keyLength, key);
    }
    // CryptoKey_Create has copied the bytes, so the decoded ones are wiped on success as well as
    // on failure.
    Crypto_WipeAndFree(keyBytes, keyLength);
  } else {
    error = CRYPTO_ERROR_UNKNOWN_ALGORITHM;
  }
  CryptoDict_Free(dict);
  return error;
}

// Tries the dictionary form first and then the formats of the ciphers; the first success ends the
// search. If all of them fail, the error returned is that of the last import tried.
CryptoError CryptoKey_Import(const char *bytes, size_t length, const char *password,
                             CryptoKey **key) {
  *key = nullptr;
  CryptoError error = ImportEncryptedKey(bytes, length, password, key);
  if (error == CRYPTO_ERROR_SUCCESS) {
    return error;
  }
  // Then every cipher's own import, in list order; records of one family share theirs.
  decltype(CryptoCipher::importKey) lastTried = nullptr;
  for (const CryptoCipher *const *entry = CryptoCipherList(); *entry != nullptr; entry++) {
    const CryptoCipher *cipher = *entry;
    // Comparing with just the previous function is enough while the records that share an import
    // stand next to each other in kCiphers, as the RSA sizes do. If they were scattered, the same
    // import would run again on the same bytes.
    if (cipher->importKey == nullptr || cipher->importKey == lastTried) {
      continue;
    }
    lastTried = cipher->importKey;
    error = cipher->importKey(bytes, length, password, key);
    if (error == CRYPTO_ERROR_SUCCESS) {
      return error;
    }
  }
  return error;
}
