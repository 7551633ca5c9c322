/*
 * Private seams of the dictionary module: the encoding layer and the encrypted part, kept behind
 * small functions so that the layers they stand for can be swapped in without touching the
 * dictionary itself.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct Dictionary;
struct MsgList;
struct KeySafe;
struct KeySafeUserRing;
struct KeyLocatorCache;

/* Encodings. Numbers are those of the Unicode layer (0 UTF-8, 7 US-ASCII, 8 ISO-8859-1, -1 the
 * local encoding, -2 unknown). */
int32_t DictionaryEncodingFromName(const char *name);  // -2 when not supported
const char *DictionaryEncodingName(int32_t encoding);
int32_t DictionaryResolveEncoding(int32_t encoding);
/* Bytes in encoding to UTF-8; false when they are not valid in it. */
bool DictionaryDecode(const std::string &bytes, int32_t encoding, std::string *utf8);
/* UTF-8 to encoding; false when the text cannot be represented. */
bool DictionaryEncode(const std::string &utf8, int32_t encoding, std::string *bytes);

/* The encrypted part, over key safes. */
/* Opens keySafeText with the keys; on success the safe, its ring and the decrypted secret
 * lines. */
bool DictionaryUnlockData(const char *keySafeText, const char *encryptedData,
                          KeyLocatorCache *cache, KeySafeUserRing *userRing, KeySafe **keySafe,
                          KeySafeUserRing **keyRing, std::string *secretLines);
/* Encrypts the secret lines; the exported key safe text and the Base64 of the encrypted data. */
bool DictionaryEncryptData(KeySafe *keySafe, KeySafeUserRing *keyRing, const std::string &secret,
                           std::string *keySafeText, std::string *encryptedData);
/* A new key safe and ring for userRing. */
bool DictionaryCreateKeys(KeySafeUserRing *userRing, KeySafe **keySafe, KeySafeUserRing **keyRing);
bool DictionaryCopyKeys(KeySafe *keySafe, KeySafeUserRing *userRing, KeySafe **keySafeCopy,
                        KeySafeUserRing **keyRingCopy);
void DictionaryFreeKeys(KeySafe *keySafe, KeySafeUserRing *keyRing);
