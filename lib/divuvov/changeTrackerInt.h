/*
 * What the disk library's handle operations read of a change tracker beyond its public calls.
 */
#pragma once

#include <cstdint>

struct ChangeTracker;

/* The disk size in sectors the tracker follows. */
uint64_t ChangeTrackerGetDiskSize(ChangeTracker *tracker);
/* Two trackers of the same disk history: 5 when their change ids differ, 22 when their disk sizes
 * differ, 6 when either does not know the sequence number yet. */
uint32_t ChangeTrackerCompare(ChangeTracker *tracker, ChangeTracker *other, uint32_t sequence);

#include <string>

/* The name of the tracking file that belongs to the disk at diskPath ("dir/base-ctk.ext"). */
std::string ChangeTrackerFileName(const char *diskPath);
