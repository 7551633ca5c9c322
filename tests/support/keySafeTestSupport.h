/*
 * Test support: owners for key locators, locator caches, user key rings and key safes, and rings
 * built the common way.
 */
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "keyLocator.h"
#include "keySafe.h"

struct LocatorDeleter {
  void operator()(KeyLocator *locator) const { KeyLocator_Destroy(locator); }
};
using LocatorPtr = std::unique_ptr<KeyLocator, LocatorDeleter>;

struct CacheDeleter {
  void operator()(KeyLocatorCache *cache) const { KeyLocatorCache_Destroy(cache); }
};
using CachePtr = std::unique_ptr<KeyLocatorCache, CacheDeleter>;

struct RingDeleter {
  void operator()(KeySafeUserRing *ring) const { KeySafeUserRing_Destroy(ring); }
};
using RingPtr = std::unique_ptr<KeySafeUserRing, RingDeleter>;

struct SafeDeleter {
  void operator()(KeySafe *safe) const { KeySafe_Destroy(safe); }
};
using SafePtr = std::unique_ptr<KeySafe, SafeDeleter>;

inline RingPtr NewRing() {
  KeySafeUserRing *ring = nullptr;
  EXPECT_EQ(KEYSAFE_ERROR_SUCCESS, KeySafeUserRing_Create(&ring));
  return RingPtr(ring);
}

/* A ring holding one pass phrase, under AES-256. */
inline RingPtr RingOfPassphrase(const char *passPhrase) {
  RingPtr ring = NewRing();
  EXPECT_EQ(KEYSAFE_ERROR_SUCCESS,
            KeySafeUserRing_AddPassphrase(ring.get(), passPhrase, "AES-256"));
  return ring;
}
