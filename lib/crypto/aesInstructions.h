/*
 * AES with the processor's AES instructions over a round-key schedule of the crypto module's own:
 * the fast path of the AES cipher records when the processor has the instructions. Lengths are
 * whole 16-byte blocks; in and out may be the same buffer.
 */
#pragma once

#include <cstddef>
#include <cstdint>

struct AesRoundKeys {
  int rounds;                            // 10, 12 or 14
  alignas(16) uint8_t encrypt[15 * 16];  // FIPS-197 key expansion, round 0 first
  alignas(16) uint8_t decrypt[15 * 16];  // the equivalent inverse cipher's, round 0 first
};

/* TRUE when the processor has the AES instructions (and SSE2). */
bool AesInstructionsPresent(void);

/* Expands a 16-, 24- or 32-byte key. */
void AesInstructionsExpandKey(const uint8_t *key, size_t keyLength, AesRoundKeys *keys);

void AesInstructionsEncryptBlock(const AesRoundKeys *keys, const uint8_t *in, uint8_t *out);
void AesInstructionsDecryptBlock(const AesRoundKeys *keys, const uint8_t *in, uint8_t *out);

/* CBC over length bytes starting from iv; iv receives the last cipher block. */
void AesInstructionsCbcEncrypt(const AesRoundKeys *keys, const uint8_t *in, uint8_t *out,
                               size_t length, uint8_t *iv);
void AesInstructionsCbcDecrypt(const AesRoundKeys *keys, const uint8_t *in, uint8_t *out,
                               size_t length, uint8_t *iv);

/* Decryption uses 512-bit vector AES when the processor has it, unless a test forbids it to
 * reach the 128-bit code. */
void AesInstructionsAllowWide(bool allowed);

/* CBC over length bytes under the IV E(ivSeed), which is computed alongside the first blocks. */
void AesInstructionsCryptUnderEncryptedIV(const AesRoundKeys *keys, bool encrypt,
                                          const uint8_t *ivSeed, const uint8_t *in, uint8_t *out,
                                          size_t length);
