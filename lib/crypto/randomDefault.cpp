/*
 * The default random generator: FIPS 186-2 (appendix 3.1, b = 160, no XSEED) over the SHA-1
 * compression function, mixing 20 bytes of system randomness into its key every million blocks,
 * at its first use, and at its first use in a forked child (so that parent and child never hand
 * out the same bytes).
 */
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "crypto.h"
#include "cryptoInt.h"
#include "log.h"
#include "panic.h"
#include "random.h"
#include "sha1.h"
#include "userlock.h"

namespace {

constexpr size_t PRNG_BLOCK_SIZE = 20;
constexpr uint32_t PRNG_RESEED_BLOCKS = 1000000;
constexpr MX_Rank PRNG_LOCK_RANK = 0xfeffffff;

struct DefaultPRNGState {
  uint8_t xkey[PRNG_BLOCK_SIZE] = {};
  uint8_t output[PRNG_BLOCK_SIZE] = {};
  size_t outputOffset = PRNG_BLOCK_SIZE;  // empty
  uint32_t blockCounter = PRNG_RESEED_BLOCKS;
  pid_t ownerProcess = 0;  // the process the state was last used in
};

DefaultPRNGState prngState;
std::atomic<MXUserExclLock *> getBytesLockSlot{nullptr};
std::atomic<MXUserExclLock *> seedLockSlot{nullptr};

/* One block: x = G(XKEY), XKEY = (1 + XKEY + x) mod 2^160. */
CryptoError PRNGMakeBlock(uint8_t block[PRNG_BLOCK_SIZE]) {
  if (prngState.blockCounter > PRNG_RESEED_BLOCKS - 1) {
    uint8_t system[PRNG_BLOCK_SIZE];
    if (!RandomBytesHost(system, sizeof system)) {
      return CRYPTO_ERROR_OPERATION_FAILED;
    }
    for (size_t index = 0; index < PRNG_BLOCK_SIZE; index++) {
      prngState.xkey[index] ^= system[index];
    }
    CryptoWipe(system, sizeof system);
    prngState.blockCounter = 0;
  }
  prngState.blockCounter++;

  uint32_t chain[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  uint8_t message[64] = {};
  memcpy(message, prngState.xkey, PRNG_BLOCK_SIZE);
  SHA1Transform(chain, message);
  for (int word = 0; word < 5; word++) {
    for (int byte = 0; byte < 4; byte++) {
      block[4 * word + byte] = static_cast<uint8_t>(chain[word] >> (24 - 8 * byte));
    }
  }

  unsigned carry = 1;
  for (int index = PRNG_BLOCK_SIZE - 1; index >= 0; index--) {
    carry += unsigned{prngState.xkey[index]} + unsigned{block[index]};
    prngState.xkey[index] = static_cast<uint8_t>(carry);
    carry >>= 8;
  }
  CryptoWipe(chain, sizeof chain);
  CryptoWipe(message, sizeof message);
  return CRYPTO_ERROR_SUCCESS;
}

/* A forked child starts from its parent's state: make it mix in fresh system randomness before
 * its first block, and drop output its parent may hand out too. */
void PRNGCheckProcess() {
  pid_t self = getpid();
  if (prngState.ownerProcess != self) {
    if (prngState.ownerProcess != 0) {
      prngState.blockCounter = PRNG_RESEED_BLOCKS;
      CryptoWipe(prngState.output, sizeof prngState.output);
      prngState.outputOffset = PRNG_BLOCK_SIZE;
    }
    prngState.ownerProcess = self;
  }
}

CryptoError DefaultPRNGGetBytesLocked(void *buffer, size_t length) {
  PRNGCheckProcess();
  uint8_t *out = static_cast<uint8_t *>(buffer);
  while (length != 0) {
    if (prngState.outputOffset == PRNG_BLOCK_SIZE) {
      CryptoError error = PRNGMakeBlock(prngState.output);
      if (error != CRYPTO_ERROR_SUCCESS) {
        return error;
      }
      prngState.outputOffset = 0;
    }
    size_t available = PRNG_BLOCK_SIZE - prngState.outputOffset;
    size_t take = length < available ? length : available;
    memcpy(out, prngState.output + prngState.outputOffset, take);
    // Bytes handed out are not kept.
    CryptoWipe(prngState.output + prngState.outputOffset, take);
    prngState.outputOffset += take;
    out += take;
    length -= take;
  }
  return CRYPTO_ERROR_SUCCESS;
}

CryptoError DefaultPRNGGetBytes(const CryptoPRNG *, void *buffer, size_t length) {
  MXUserExclLock *lock =
      MXUser_CreateSingletonExclLock(&getBytesLockSlot, "randGetBytesLock", PRNG_LOCK_RANK);
  if (lock == nullptr) {
    return CRYPTO_ERROR_LOCK_FAILURE;
  }
  MXUser_AcquireExclLock(lock);
  CryptoError error = DefaultPRNGGetBytesLocked(buffer, length);
  MXUser_ReleaseExclLock(lock);
  return error;
}

void DefaultPRNGUnsupported(const CryptoPRNG *) {
  Panic("NOT_REACHED %s:%d\n", "lib/crypto/randomDefault.cpp", __LINE__);
}

CryptoError DefaultPRNGSeed(const CryptoPRNG *, const void *seed, size_t length) {
  MXUserExclLock *seedLock =
      MXUser_CreateSingletonExclLock(&seedLockSlot, "randSeedLock", PRNG_LOCK_RANK);
  MXUserExclLock *getBytesLock =
      MXUser_CreateSingletonExclLock(&getBytesLockSlot, "randGetBytesLock", PRNG_LOCK_RANK);
  if (seedLock == nullptr || getBytesLock == nullptr) {
    return CRYPTO_ERROR_LOCK_FAILURE;
  }
  if (seed != nullptr && length < PRNG_BLOCK_SIZE) {
    return CRYPTO_ERROR_BAD_BUFFER_SIZE;
  }
  MXUser_AcquireExclLock(seedLock);
  // Seeding never runs while bytes are drawn.
  MXUser_AcquireExclLock(getBytesLock);
  if (seed != nullptr) {
    memcpy(prngState.xkey, seed, PRNG_BLOCK_SIZE);
    CryptoWipe(prngState.output, sizeof prngState.output);
    prngState.outputOffset = PRNG_BLOCK_SIZE;
    prngState.blockCounter = 1;
    prngState.ownerProcess = getpid();
  } else {
    prngState.blockCounter = PRNG_RESEED_BLOCKS;
  }
  MXUser_ReleaseExclLock(getBytesLock);
  MXUser_ReleaseExclLock(seedLock);
  return CRYPTO_ERROR_SUCCESS;
}

size_t DefaultPRNGSeedSize() {
  return PRNG_BLOCK_SIZE;
}

constexpr CryptoPRNG defaultPRNGRecord = {
    .getBytes = DefaultPRNGGetBytes,
    .unsupported = DefaultPRNGUnsupported,
    .seed = DefaultPRNGSeed,
    .seedSize = DefaultPRNGSeedSize,
};

}  // namespace

const CryptoPRNG *const CryptoDefaultPRNG = &defaultPRNGRecord;

CryptoError CryptoRandom_GetBytes(void *buffer, size_t length) {
  CryptoError error = CryptoDefaultPRNG->getBytes(CryptoDefaultPRNG, buffer, length);
  if (error != CRYPTO_ERROR_SUCCESS) {
    memset(buffer, 0, length);
  }
  return error;
}

CryptoError CryptoRandom_Seed(const void *seed, size_t length) {
  return CryptoDefaultPRNG->seed(CryptoDefaultPRNG, seed, length);
}

size_t CryptoRandom_GetSeedSize(void) {
  return CryptoDefaultPRNG->seedSize();
}

bool RandomBytesHost(void *buffer, size_t length) {
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
  // Fuzzing builds only: the fixed sequence of Random_Crypto (see there).
  return Random_Crypto(length, buffer);
#endif
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Log("%s: Failed to open: %d\n", __func__, errno);
    return false;
  }
  uint8_t *out = static_cast<uint8_t *>(buffer);
  size_t done = 0;
  bool ok = true;
  while (done < length) {
    ssize_t got = read(fd, out + done, length - done);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      // An end of file is as much a failure as an error here.
      Log("%s: Read error: %d\n", __func__, got == 0 ? 0 : errno);
      ok = false;
      break;
    }
    done += static_cast<size_t>(got);
  }
  if (close(fd) < 0) {
    Log("%s: Failed to close: %d\n", __func__, errno);
    ok = false;
  }
  return ok;
}

void CryptoRandom_InstallOpenSSLMethod(void) {
  // OpenSSL 3 keeps its own generator, which is fork-safe; replacing it would only weaken it.
}
