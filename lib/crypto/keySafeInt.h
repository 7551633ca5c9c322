/*
 * Private pieces of the key safe shared by its files (and its tests).
 */
#pragma once

#include <cstddef>

#include "keySafe.h"

/* Frees an entry and everything it holds; NULL allowed. */
void KeySafeUserRingEntryFree(KeySafeUserRingEntry *entry);
/* Links entry at the back of ring and counts it. */
void KeySafeUserRingAppend(KeySafeUserRing *ring, KeySafeUserRingEntry *entry);

/* The follow callback that hands back a copy of the pass phrase in callbackData. */
bool KeySafeStringCallback(KeyLocatorCache *cache, void *callbackData,
                           KeyLocatorClassData *classData, uint8_t **buffer, size_t *length);

/* The steps of LoadExportedKey after the import, replaceable so that each failure can be shown. */
struct KeySafeLoadKeySteps {
  KeySafeError (*createRing)(KeySafeUserRing **ring);
  KeySafeError (*addRawKey)(KeySafeUserRing *ring, CryptoKey *key);
};

bool LoadExportedKeyWithSteps(const char *keyText, size_t length, const KeySafeLoadKeySteps *steps,
                              KeySafeUserRing **ring);
