/*
 * What the descriptor asks of the extent kinds (descriptorCompose.cpp) and of disk encryption
 * (descriptorEncrypted.cpp).
 */
#pragma once

#include <cstdint>

#include "descriptorInt.h"

/* The extent line of one extent description, as its kind writes it: the type word, the file name
 * quoted and relative to the descriptor's directory, the kind's own fields (a flat kind's start
 * offset), and the line end. A new string in *line. */
DivuVovError DescriptorKindExtentLine(const DescriptorCreateExtent *extent,
                                      const char *descriptorDirectory, char **line);

/* After a parse of a descriptor that carried "encryptionKeys": unlock its key safe with the user
 * key ring, read the key list into keyList and give the key of the descriptor's keyID in
 * *dataKey. NEEDKEY when that key is missing and openFlags lacks DESCRIPTOR_OPEN_NO_KEY; KEYSAFE
 * when the safe cannot be interpreted. */
DivuVovError DescriptorUnlockKeys(Descriptor *descriptor, uint32_t openFlags,
                                  KeySafeUserRing *userRing, DivuVovKeyList *keyList,
                                  CryptoSectorKey **dataKey);

/* For a new encrypted disk: a new keyID, the data key added to the encryption's key list under it,
 * and the list sealed into a key safe with the encryption's keys, exported as text (a new string;
 * the caller wipes it before freeing). */
DivuVovError DescriptorSealNewKeys(DivuVovEncryption *encryption, uint32_t *keyID,
                                   char **exportedKeySafe);

/* A new key safe sealed with the ring's keys, for a new encrypted descriptor container. */
DivuVovError DescriptorNewContainerKeySafe(KeySafeUserRing *ring, KeySafe **keySafe);
