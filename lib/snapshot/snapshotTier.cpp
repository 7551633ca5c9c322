/*
 * Rolling tiers: the schedules of automatic snapshots kept in the VM's configuration. Listing,
 * adding, updating, removing, and the time stamps the scheduler leaves after each pass.
 */
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "log.h"
#include "snapshotInt.h"

namespace {

// The pointer aims into info->rollingTiers itself, so it goes stale as soon as that vector grows
// or is replaced. Passing 0 would find a tier marked as removed, which is why
// Snapshot_AddRollingTier starts its search at 1.
SnapshotRollingTier *FindTier(SnapshotConfigInfo *info, int32_t uid) {
  for (SnapshotRollingTier &tier : info->rollingTiers) {
    if (tier.uid == uid) {
      return &tier;
    }
  }
  return nullptr;
}

/* The tiers as the reader will accept them: a set it would throw away (and with it every tier of
 * the VM) is never written. */
bool TiersReadBack(const std::vector<SnapshotRollingTier> &tiers) {
  // Removed tiers never enter this set, so several tiers with uid 0 do not count as duplicates.
  std::unordered_set<int32_t> uids;
  for (const SnapshotRollingTier &tier : tiers) {
    if (tier.uid == 0) {
      continue; /* removed, not written */
    }
    // A tier that names a base also needs a base interval, while one without a base may leave it
    // at 0. The insert reports false for a uid already seen, so of two tiers with uid 3 the second
    // fails the whole set.
    if (tier.uid < 1 || tier.interval == 0 || (tier.baseTier != 0 && tier.baseTierInterval == 0) ||
        !uids.insert(tier.uid).second) {
      return false;
    }
  }
  // This needs its own pass because a base may stand later in the list than the tier built on it.
  // With tier 2 based on 1 and tier 1 based on 3, the pair (2, 1) is refused. A tier naming itself
  // as base fails the same way. A base uid that matches no tier is accepted, so removing a base
  // does not invalidate the tiers that refer to it.
  for (const SnapshotRollingTier &tier : tiers) {
    for (const SnapshotRollingTier &base : tiers) {
      if (tier.uid != 0 && base.uid != 0 && tier.baseTier != 0 && tier.baseTier == base.uid &&
          base.baseTier != 0) {
        return false; /* a base tier must itself be time-based */
      }
    }
  }
  return true;
}

// The arguments shared by adding and updating. Both callers fill it by position, so the field
// order must match their initializer lists; swapping two of the trailing bools would still
// compile. The strings are borrowed from the caller, which is enough because Modify runs the
// change before it returns.
struct TierSettings {
  const char *displayName;
  const char *description;
  uint32_t interval;
  int32_t baseTier;
  uint32_t baseTierInterval;
  int32_t maximum;
  int32_t clientFlags;
  bool recording;
  bool replaying;
  bool live;
};

// Copies everything except baseTier. The callers set that themselves, since an update must first
// compare the old base with the new one to decide what happens to the snapshot count.
void Apply(SnapshotRollingTier *tier, const TierSettings &settings) {
  tier->interval = static_cast<int32_t>(settings.interval);
  tier->maximum = settings.maximum;
  tier->baseTierInterval = static_cast<int32_t>(settings.baseTierInterval);
  tier->clientFlags = settings.clientFlags;
  tier->recording = settings.recording;
  tier->replaying = settings.replaying;
  tier->live = settings.live;
  tier->displayName = settings.displayName == nullptr ? "" : settings.displayName;
  tier->description = settings.description == nullptr ? "" : settings.description;
}

/* Reads for update, runs change, writes when it succeeded; logs a failure under function. */
template <typename Change>
SnapshotError Modify(const char *function, const char *configPath, KeyLocatorCache *keyData,
                     KeySafeUserRing *ring, Change change) {
  // The refusal check comes before the read, so a refused change never opens the configuration.
  // From here each step runs only if those before it succeeded, and the first error is the one
  // logged and returned.
  SnapshotError error = SnapshotChangeRefusal(configPath);
  SnapshotConfigInfo *info = nullptr;
  if (!SnapshotFailed(error)) {
    error = SnapshotConfigInfoRead(configPath, keyData, ring, SNAPSHOT_LOCK_READWRITE, &info);
  }
  // Stays false unless change sets it, which lets a change succeed without rewriting the
  // configuration, as Snapshot_TimeStampTiers does when nothing matched.
  bool write = false;
  if (!SnapshotFailed(error)) {
    error = change(info, &write);
  }
  if (!SnapshotFailed(error) && write) {
    error = SnapshotConfigInfoWrite(info);
  }
  if (SnapshotFailed(error)) {
    SnapshotLogFailure(function, error);
  }
  // Reached on success and failure alike, with info still null when the change was refused before
  // reading.
  SnapshotConfigInfoRelease(info);
  return error;
}

}  // namespace

// Visitor for one node: data is a SnapshotTierCount whose tierUid the caller has chosen, and the
// count and newest snapshot build up in it from node to node.
bool SnapshotTierCountSnapshot(SnapshotNode *node, void *data) {
  auto *state = static_cast<SnapshotTierCount *>(data);
  // Joins the two halves into one comparable number: high 1 and low 5 give 4294967301. The shift
  // binds tighter than the or, and the cast must come first so that the high bits are not lost.
  uint64_t time = static_cast<uint64_t>(node->createTimeHigh) << 32 | node->createTimeLow;
  for (int32_t tier : node->tierUids) {
    if (tier != state->tierUid) {
      continue;
    }
    state->count++;
    // With equal times the node visited later wins, because the comparison includes equality.
    if (time >= state->newestTime) {
      state->newestUid = node->uid;
      state->newestTime = time;
    }
  }
  return true;
}

SnapshotError Snapshot_ListRollingTiers(const char *configPath, KeyLocatorCache *keyData,
                                        KeySafeUserRing *ring, SnapshotRollingTier **tiers,
                                        int *count) {
  // The outputs are checked first and cleared before configPath is looked at, so a caller with
  // valid output pointers gets null and 0 on any later failure.
  if (tiers == nullptr || count == nullptr) {
    return SnapshotKind(SNAPSHOT_ERROR_INVAL);
  }
  *tiers = nullptr;
  *count = 0;
  if (configPath == nullptr) {
    return SnapshotKind(SNAPSHOT_ERROR_INVAL);
  }
  SnapshotConfigInfo *info = nullptr;
  /* A listing leaves the VM's directory as it found it. */
  SnapshotError error = SnapshotConfigInfoReadWork(configPath, keyData, ring, SNAPSHOT_LOCK_READ,
                                                   false, false, &info);
  if (!SnapshotFailed(error)) {
    *count = static_cast<int>(info->rollingTiers.size());
    // An empty list leaves the array null. Otherwise the caller owns a separate copy that outlives
    // info and must go back through Snapshot_FreeRollingTiers, because it comes from new[] and not
    // from malloc.
    if (*count > 0) {
      *tiers = new SnapshotRollingTier[info->rollingTiers.size()];
      std::copy(info->rollingTiers.begin(), info->rollingTiers.end(), *tiers);
    }
  } else {
    SnapshotLogFailure("Snapshot_ListRollingTiers", error);
  }
  SnapshotConfigInfoRelease(info);
  return error;
}

void Snapshot_FreeRollingTiers(SnapshotRollingTier *tiers) {
  delete[] tiers;
}

SnapshotError Snapshot_AddRollingTier(const char *configPath, KeyLocatorCache *keyData,
                                      KeySafeUserRing *ring, const char *displayName,
                                      const char *description, uint32_t interval, int32_t baseTier,
                                      uint32_t baseTierInterval, int32_t maximum,
                                      int32_t clientFlags, bool recording, bool replaying,
                                      bool live, int32_t *uid) {
  TierSettings settings{displayName, description, interval,  baseTier,  baseTierInterval,
                        maximum,     clientFlags, recording, replaying, live};
  return Modify("Snapshot_AddRollingTier", configPath, keyData, ring,
                [&](SnapshotConfigInfo *info, bool *write) {
                  // Takes the lowest free uid: with tiers 1, 2 and 4 the new one becomes 3, so the
                  // uid of a removed tier can be used again. The limit is tested before the
                  // increment, which keeps the signed counter from overflowing.
                  int32_t next = 1;
                  while (FindTier(info, next) != nullptr) {
                    if (next == INT32_MAX) {
                      return SnapshotKind(SNAPSHOT_ERROR_CONFIG);
                    }
                    next++;
                  }
                  SnapshotRollingTier tier;
                  tier.uid = next;
                  tier.baseTier = baseTier;
                  Apply(&tier, settings);
                  // The new tier is tried on a copy, so a refused set leaves info as it was read.
                  std::vector<SnapshotRollingTier> after = info->rollingTiers;
                  after.push_back(tier);
                  if (!TiersReadBack(after)) {
                    return SnapshotKind(SNAPSHOT_ERROR_INVAL);
                  }
                  info->rollingTiers = std::move(after);
                  // Set before Modify writes the configuration, so the caller must look at the
                  // returned error before relying on the uid.
                  if (uid != nullptr) {
                    *uid = next;
                  }
                  *write = true;
                  return kSnapshotSuccess;
                });
}

SnapshotError Snapshot_UpdateRollingTier(const char *configPath, KeyLocatorCache *keyData,
                                         KeySafeUserRing *ring, int32_t uid,
                                         const char *displayName, const char *description,
                                         uint32_t interval, int32_t baseTier,
                                         uint32_t baseTierInterval, int32_t maximum,
                                         int32_t clientFlags, bool recording, bool replaying,
                                         bool live) {
  TierSettings settings{displayName, description, interval,  baseTier,  baseTierInterval,
                        maximum,     clientFlags, recording, replaying, live};
  return Modify(
      "Snapshot_UpdateRollingTier", configPath, keyData, ring,
      [&](SnapshotConfigInfo *info, bool *write) {
        std::vector<SnapshotRollingTier> after = info->rollingTiers;
        SnapshotRollingTier *tier = nullptr;
        for (SnapshotRollingTier &each : after) {
          // The test against 0 keeps an update from reviving a tier marked as removed.
          if (each.uid == uid && uid != 0) {
            tier = &each;
            break;
          }
        }
        if (tier == nullptr) {
          return SnapshotKind(SNAPSHOT_ERROR_INVAL);
        }
        // Leaves tier->baseTier at its old value, which the branches below depend on to tell a
        // kept base from a new one. No base or a different base restarts the count at 0.
        Apply(tier, settings);
        if (baseTier == 0) {
          tier->baseTier = 0;
          tier->baseTierSnapshotCount = 0;
        } else if (baseTier == tier->baseTier) {
          /* Snapshots since the last one that went to the base tier, at the new ratio; a ratio
           * of 0 (a base interval of 0 or above the interval) counts none. */
          uint32_t ratio = baseTierInterval == 0 ? 0 : interval / baseTierInterval;
          tier->baseTierSnapshotCount =
              ratio == 0 ? 0
                         : static_cast<int32_t>(static_cast<uint32_t>(tier->timeSincelast) / ratio);
        } else {
          tier->baseTier = baseTier;
          tier->baseTierSnapshotCount = 0;
        }
        if (!TiersReadBack(after)) {
          return SnapshotKind(SNAPSHOT_ERROR_INVAL);
        }
        info->rollingTiers = std::move(after);
        *write = true;
        return kSnapshotSuccess;
      });
}

SnapshotError Snapshot_RemoveRollingTier(const char *configPath, KeyLocatorCache *keyData,
                                         KeySafeUserRing *ring, int32_t uid) {
  return Modify("Snapshot_RemoveRollingTier", configPath, keyData, ring,
                [&](SnapshotConfigInfo *info, bool *write) {
                  // Marks the tier instead of erasing it: uid 0 is what the writer leaves out. A
                  // uid that matches nothing still succeeds and still causes a write.
                  for (SnapshotRollingTier &tier : info->rollingTiers) {
                    if (tier.uid == uid) {
                      tier.uid = 0;
                    }
                  }
                  *write = true;
                  return kSnapshotSuccess;
                });
}

SnapshotError Snapshot_TimeStampTiers(const char *configPath, KeyLocatorCache *keyData,
                                      KeySafeUserRing *ring, const int32_t *uids,
                                      const uint32_t *timeSinceLast, const int32_t *baseCounts,
                                      int entries) {
  if (uids == nullptr || timeSinceLast == nullptr) {
    return SnapshotKind(SNAPSHOT_ERROR_INVAL);
  }
  const char *function = "Snapshot_TimeStampTiers";
  return Modify(function, configPath, keyData, ring, [&](SnapshotConfigInfo *info, bool *write) {
    int changes = 0;
    for (SnapshotRollingTier &tier : info->rollingTiers) {
      // The arrays run in parallel, one entry per index. If a uid is listed twice, the later
      // entry's values stay and both are counted as changes. Uids without a tier are ignored.
      for (int index = 0; index < entries; index++) {
        if (uids[index] == tier.uid) {
          tier.timeSincelast = static_cast<int32_t>(timeSinceLast[index]);
          // Without baseCounts only the times change and the stored counts stay.
          if (baseCounts != nullptr) {
            tier.baseTierSnapshotCount = baseCounts[index];
          }
          changes++;
        }
      }
    }
    if (changes == 0) {
      Log(SNAPSHOT_PREFIX "%s no changes to write\n", function);
    } else {
      Log(SNAPSHOT_PREFIX "%s to write %d changes\n", function, changes);
      *write = true;
    }
    return kSnapshotSuccess;
  });
}
