/*
 * NAS offload: clone, space reservation and extended statistics done by the storage through a
 * NAS plugin that claims the file's data store. Every request begins with the mount information
 * of the file's file system, which this platform never has: there every answer is NOTSUPPORTED.
 */
#pragma once

#include <cstdint>

#include "divuVov.h"
#include "divuVovError.h"
#include "pluginInt.h"

/* Primitive tags. */
constexpr uint32_t DIVUVOV_NAS_PRIMITIVE_CLONE = 0x4e415331;   /* "NAS1" */
constexpr uint32_t DIVUVOV_NAS_PRIMITIVE_RESERVE = 0x4e415332; /* "NAS2" */
constexpr uint32_t DIVUVOV_NAS_PRIMITIVE_STATS = 0x4e415333;   /* "NAS3" */

/* Capability bits. */
constexpr uint8_t DIVUVOV_NAS_CAN_CLONE = 0x1;
constexpr uint8_t DIVUVOV_NAS_CAN_RESERVE = 0x2;
constexpr uint8_t DIVUVOV_NAS_CAN_STATS = 0x4;

/* Clone flags: a full copy (else a lazy one); the request is only tried; bit 1 is refused. */
constexpr uint32_t DIVUVOV_NAS_CLONE_FULL = 0x1;
constexpr uint32_t DIVUVOV_NAS_CLONE_UNSUPPORTED = 0x2;
constexpr uint32_t DIVUVOV_NAS_CLONE_DRY_RUN = 0x4;

/* What a statistics request fills. */
struct DivuVovNasExtendedStats {
  uint64_t allocatedBytes;
  uint64_t uniqueBytes;
  uint64_t sharedBytes;
};

/* A session with the plugin that claimed a data store. */
struct DivuVovNasSession;

/* A session on the data store of the file system: plugin error 1 when the NAS plugins cannot be
 * loaded, 6 when no plugin claims the store. */
DivuVovPluginError DivuVovNasPluginFindAndStartSession(const DivuVovNasFsInfo *fsInfo,
                                                       DivuVovNasSession **session);
/* Ends the session and frees it. */
void DivuVovNasPluginEndSession(DivuVovNasSession *session);

/* Sets bit 0 (clone), 1 (reserve) and 2 (statistics) of flags for the primitives the plugin of
 * the path's store offers; a directory is probed through a file "tempfile" in it. */
DivuVovError DivuVovNasPluginGetCapabilities(const char *path, uint8_t *flags);
DivuVovError DivuVovNasPluginGetExtendedStats(const char *path, DivuVovNasExtendedStats *stats);
/* Reserves the space of a file on NFS; percentShare of its bytes go to the progress record. */
DivuVovError DivuVovNasPluginReserveSpace(const char *path, uint32_t percentShare,
                                          DivuVovProgress *progress);
DivuVovError DivuVovNasPluginClone(const char *source, const char *destination, uint32_t flags,
                                   DivuVovProgress *progress);

/* How the mount information of a path is found (NULL restores File_GetMountInfo), and where the
 * NAS plugins are loaded from (NULL restores the built-in path); for tests. */
typedef int (*DivuVovNasMountInfoFunc)(const char *path, char **type, char **server,
                                       char **mountPath);
void DivuVovNasPluginSetMountInfoFunc(DivuVovNasMountInfoFunc function);
void DivuVovNasPluginSetPluginPath(const char *path);
/* Whether a mapping for the data store name is in the table; for tests. */
bool DivuVovNasPluginHasMapping(const char *name);
