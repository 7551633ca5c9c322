/*
 * Keys of a chain: sealing a link's data keys, and those of the links below it, anew for another
 * key ring (rekey), and putting a descriptor into an encrypted container or taking it out again.
 */
#include "descriptor.h"
#include "diskChain.h"
#include "diskHandleInt.h"
#include "diskLinkInt.h"
#include "divuVov.h"
#include "divuVovEncryption.h"
#include "divuVovInt.h"
#include "keySafe.h"
#include "log.h"

// Replaces the key safes kept in descriptors and writes those descriptors back. A rekey enters at
// DivuVov_Rekey, collects the data keys of the links below the top in DiskChainRekey, and ends in
// DiskLinkRekey, which adds the top link's own key and seals the whole list for the new ring. So a
// rekey rewrites the top descriptor alone, whereas re-encrypting descriptors visits the links from
// the top down. The data keys themselves stay the same.
#define LIB_PREFIX "DIVUVOV-LIB   : "
#define CHAIN_PREFIX "DIVUVOV-CHAIN : "

DivuVovError DiskLinkRekey(DiskLink *link, uintptr_t /* ignored */, DivuVovKeyList *keyList,
                           KeySafeUserRing *ring) {
  Descriptor *descriptor = link->descriptor;
  if ((link->openFlags & DISKLINK_OPEN_RDONLY) != 0) {
    return Fail(DIVUVOV_RDONLY);
  }
  if (descriptor->keySafe == nullptr) {
    return Fail(DIVUVOV_NOTENCRYPTED);
  }
  // The link is encrypted but holds no unlocked key, so there is nothing to seal.
  if (link->keys == nullptr) {
    return Fail(DIVUVOV_NEEDKEY);
  }
  // A list passed in stays the caller's and gains this link's key; a list made here is freed after
  // the dictionary is written. In the first case ownList is null and the free below gets null.
  DivuVovKeyList *ownList = keyList == nullptr ? DivuVovKeyList_Create() : nullptr;
  DivuVovKeyList *list = keyList != nullptr ? keyList : ownList;
  DivuVovKeyList_Add(list, descriptor->keyID, link->keys);
  KeySafe *keySafe = nullptr;
  DivuVovError error = DivuVovKeyList_WriteDict(ring, list, &keySafe);
  DivuVovKeyList_Free(ownList);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  /* The keys are the link's already; the safe need only be written. */
  KeySafe_Lock(keySafe);
  // The old safe is given up only after the new one was built, so a failure above leaves the
  // descriptor as it was.
  KeySafe_Destroy(descriptor->keySafe);
  descriptor->keySafe = keySafe;
  descriptor->dirty = true;
  return DescriptorWrite(descriptor, link->extents);
}

DivuVovError DiskLinkReencryptDescriptor(DiskLink *link, KeySafeUserRing *ring) {
  Descriptor *descriptor = link->descriptor;
  if (descriptor->kind != DESCRIPTOR_KIND_NORMAL && descriptor->kind != DESCRIPTOR_KIND_ENCRYPTED) {
    Log("DIVUVOV-LINK  :%s: can only reencrypt normal and encrypted descriptors\n",
        "DiskLinkReencryptDescriptor");
    return Fail(DIVUVOV_NOTNORMAL);
  }
  KeySafe *keySafe = nullptr;
  // No ring means decryption: keySafe stays null and the descriptor goes back to the normal kind.
  // A new safe is made before the old one is destroyed, so a failure here changes nothing.
  if (ring != nullptr) {
    DivuVovError error = DivuVovNewKeySafeFromUserRing(ring, &keySafe);
    if (DivuVov_IsFailure(error)) {
      return error;
    }
  }
  if (descriptor->containerKeySafe != nullptr) {
    KeySafe_Destroy(descriptor->containerKeySafe);
  }
  descriptor->containerKeySafe = keySafe;
  descriptor->kind = keySafe != nullptr ? DESCRIPTOR_KIND_ENCRYPTED : DESCRIPTOR_KIND_NORMAL;
  descriptor->dirty = true;
  return DescriptorWrite(descriptor, link->extents);
}

DivuVovError DiskChainRekey(DiskChain *chain, DivuVovKeyList *keyList, KeySafeUserRing *ring) {
  DivuVovKeyList *built = nullptr;
  if (keyList == nullptr) {
    // With links left unopened their keys could not be collected, so the chain must be complete
    // unless the caller brings a list.
    if (!chain->complete) {
      return Fail(DIVUVOV_PARTIALCHAIN);
    }
    built = DivuVovKeyList_Create();
    // Starts below the top because DiskLinkRekey adds the top link's key itself.
    for (DiskLinkNode *node = chain->top->parent; node != nullptr; node = node->parent) {
      DiskLink *link = node->link;
      DiskLinkInfo *info = nullptr;
      DivuVovError error = link->interface->getInfo(link, &info);
      if (DivuVov_IsFailure(error)) {
        /* Sealing fewer keys than the chain has would lose the ones left out. */
        Log(CHAIN_PREFIX "%s: failed to get link info: %s (%d)\n", "DiskChainRekey",
            DivuVov_Err2String(error), static_cast<int>(error));
        DivuVovKeyList_Free(built);
        return error;
      }
      // Worked out before freeInfo, since info is gone when the test is made.
      bool keysMissing = info->encrypted && info->keys == nullptr;
      if (info->keys != nullptr) {
        DivuVovKeyList_Add(built, info->keyID, info->keys);
      }
      link->interface->freeInfo(info);
      if (keysMissing) {
        DivuVovKeyList_Free(built);
        return Fail(DIVUVOV_NOIO);
      }
    }
    keyList = built;
  }
  DiskLink *top = chain->top->link;
  DivuVovError error = top->interface->rekey(top, 0, keyList, ring);
  DivuVovKeyList_Free(built);
  return error;
}

DivuVovError DiskChainReencryptDescriptor(DiskChain *chain, KeySafeUserRing *ring) {
  for (DiskLinkNode *node = chain->top; node != nullptr; node = node->parent) {
    DiskLink *link = node->link;
    // A failure stops the walk, and the links above the failing one keep the container already
    // written for the new ring.
    DivuVovError error = link->interface->reencryptDescriptor(link, ring);
    if (DivuVov_IsFailure(error)) {
      Log("DIVUVOV-CHAIN :%s: link ReencryptDescriptor failed\n", "DiskChainReencryptDescriptor");
      return error;
    }
  }
  return Success();
}

DivuVovError DivuVov_Rekey(DiskHandle *handle, KeySafeUserRing *ring) {
  if (!DivuVovIsInitialized()) {
    return Fail(DIVUVOV_NOINIT);
  }
  if (!DivuVovHandleIsValid(handle)) {
    return Fail(DIVUVOV_INVAL);
  }
  if (ring == nullptr || KeySafeUserRing_IsEmpty(ring)) {
    return Fail(DIVUVOV_NOKEY);
  }
  Log(LIB_PREFIX "Rekey chain %p.\n", static_cast<void *>(handle->chain));
  return handle->chain->interface->rekey(handle->chain, nullptr, ring);
}
