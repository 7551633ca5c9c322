/*
 * Private helpers shared by the key locator's files.
 */
#pragma once

#include <cstddef>
#include <string>

#include "keyLocator.h"

/* The password that wraps raw keys in locator texts and cache exports. A setting, so that a site
 * can change it; its default keeps stored texts readable. */
std::string KeyLocatorExportPassword();

bool KeyLocatorIsCacheable(KeyLocatorType type);

/* Zeroes and frees a buffer that held a secret; NULL allowed. */
void KeyLocatorWipeAndFree(void *buffer, size_t length);
/* Zeroes a string's bytes before it goes away. */
void KeyLocatorWipeString(std::string *text);

/* The cache's key for uniqueId (a new reference), or NULL when absent or disabled. */
CryptoKey *KeyLocatorCacheLookup(KeyLocatorCache *cache, const char *uniqueId);
/* Adds a new reference to key under uniqueId: 3 when disabled, 4 when already present. */
KeyLocatorError KeyLocatorCacheAdd(KeyLocatorCache *cache, const char *uniqueId, CryptoKey *key);
/* The cache's own follow callback. */
void KeyLocatorCacheGetCallback(KeyLocatorCache *cache, KeyLocatorFollowCallback *callback,
                                void **callbackData);

/* The URL word of a role, or NULL for an unknown role number. */
const char *KeyLocatorRoleName(int role);
