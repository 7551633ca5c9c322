/*
 * Disk-library plugins: the descriptor a plugin library exports, the registry of plugins with
 * their reference counts, and the extent kind through which a plugin disk's sectors move.
 *
 * A plugin library exports QorDivuVovPlugin_EntryPoint: a NULL-terminated array of pointers to
 * DivuVovPluginDescriptor records that the library owns. Type 0 and 2 plugins serve whole disks
 * named "<name>://<rest>"; type 1 plugins offload work to NAS storage.
 *
 * Plugin errors are the disk kit's error codes (QorError values): 0 success, 2 out of memory,
 * 6 not supported, 24 buffer too small, 16000 invalid disk argument, 16052 key not found.
 */
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "divuVovError.h"

struct Extent;
struct ExtentInterface;
struct TransportPluginRef;

#define DIVUVOV_PLUGIN_ENTRY_POINT "QorDivuVovPlugin_EntryPoint"

typedef uint64_t DivuVovPluginError;

constexpr uint32_t DIVUVOV_PLUGIN_VERSION = 1;

enum DivuVovPluginType : uint32_t {
  DIVUVOV_PLUGIN_TYPE_DISK = 0,
  DIVUVOV_PLUGIN_TYPE_NAS = 1,
  DIVUVOV_PLUGIN_TYPE_TRANSPORT = 2, /* a disk plugin of a library its loader keeps open */
};

/* The plugin error codes the library itself tells apart. */
constexpr DivuVovPluginError DIVUVOV_PLUGIN_E_OUT_OF_MEMORY = 2;
constexpr DivuVovPluginError DIVUVOV_PLUGIN_E_NOT_SUPPORTED = 6;
constexpr DivuVovPluginError DIVUVOV_PLUGIN_E_BUFFER_TOOSMALL = 24;
constexpr DivuVovPluginError DIVUVOV_PLUGIN_E_DISK_INVAL = 16000;
constexpr DivuVovPluginError DIVUVOV_PLUGIN_E_KEY_NOTFOUND = 16052;

/* The disk a type 0 or 2 plugin opened. The plugin owns it; the library reads these members and
 * keeps the geometry it settles on in them. */
struct DivuVovPluginDiskHandle {
  uint64_t capacity;    /* sectors */
  uint32_t adapterType; /* 1 ide, 3 lsilogic, any other buslogic */
  uint32_t cylinders;
  uint32_t heads;
  uint32_t sectors;
  uint32_t biosCylinders;
  uint32_t biosHeads;
  uint32_t biosSectors;
  uint32_t descriptorCID;    /* handed to the descriptor */
  uint16_t virtualHWVersion; /* 0: none */
};

/* What the library hands a plugin's init to report through; each takes a printf format. */
typedef void (*DivuVovPluginReportFunc)(const char *format, va_list arguments);

/* Operations of a disk plugin (types 0 and 2). */
struct DivuVovPluginDiskOps {
  /* Required. mode: 1 buffered I/O allowed, 2 not opened as a parent, 4 read-only. */
  DivuVovPluginError (*open)(const char *path, uint32_t mode, DivuVovPluginDiskHandle **handle);
  DivuVovPluginError (*close)(DivuVovPluginDiskHandle *handle);
  DivuVovPluginError (*readWrite)(DivuVovPluginDiskHandle *handle, bool read, uint64_t startSector,
                                  uint64_t numSectors, void *buffer);
  /* Optional from here on. The sized queries answer 24 (buffer too small) with the size needed
   * when the buffer is NULL or too small. */
  DivuVovPluginError (*translatePath)(const char *path, char *buffer, size_t size, size_t *needed);
  bool (*flush)(DivuVovPluginDiskHandle *handle);
  /* Keys NUL-separated, ended by an empty key. */
  DivuVovPluginError (*listMetadataKeys)(DivuVovPluginDiskHandle *handle, char *buffer, size_t size,
                                         size_t *needed);
  DivuVovPluginError (*getMetadata)(DivuVovPluginDiskHandle *handle, const char *key, char *buffer,
                                    size_t size, size_t *needed);
  DivuVovPluginError (*setMetadata)(DivuVovPluginDiskHandle *handle, const char *key,
                                    const char *value);
  DivuVovPluginError (*setGeometry)(DivuVovPluginDiskHandle *handle, uint32_t adapterType,
                                    uint32_t cylinders, uint32_t heads, uint32_t sectors,
                                    uint32_t biosCylinders, uint32_t biosHeads,
                                    uint32_t biosSectors);
};

/* The file system a NAS plugin is asked to claim. */
struct DivuVovNasFsInfo {
  const char *type;      /* "NFS", ... */
  const char *server;    /* server string, or NULL */
  const char *mountPath; /* path on the server, or NULL */
  uint32_t version;      /* names the data store when there is no server */
};

/* Reports progress of a NAS request: done of total bytes. */
typedef void (*DivuVovNasProgressFunc)(void *data, uint64_t done, uint64_t total);

/* Operations of a NAS offload plugin (type 1); all four are required. */
struct DivuVovPluginNasOps {
  DivuVovPluginError (*startSession)(const DivuVovNasFsInfo *fsInfo, uint64_t *session);
  DivuVovPluginError (*queryCapability)(uint64_t session, uint32_t primitive);
  /* primitive "NAS1" clone (source, destination, mode), "NAS2" reserve (source = the file),
   * "NAS3" extended statistics (source, statistics record as output). */
  DivuVovPluginError (*request)(uint64_t session, uint32_t primitive, const char *source,
                                const char *destination, uint32_t mode, void *output,
                                DivuVovNasProgressFunc progress, void *progressData);
  void (*endSession)(uint64_t session);
};

/* The record a plugin library exports. Words that hold a pointer are pointer-sized. */
struct DivuVovPluginDescriptor {
  uint32_t version; /* DIVUVOV_PLUGIN_VERSION */
  int32_t disabled; /* negative: the plugin is skipped without a word */
  uint32_t type;    /* DivuVovPluginType */
  const char *name; /* required */
  DivuVovPluginError (*init)(DivuVovPluginReportFunc log, DivuVovPluginReportFunc warning,
                             DivuVovPluginReportFunc panic); /* optional */
  void (*exit)(void);                                        /* optional, called at unload */
  union {
    DivuVovPluginDiskOps disk;
    DivuVovPluginNasOps nas;
  } ops;
};

/* A plugin error as a DivuVovError: success, or PLUGIN with the code's low 16 bits. */
DivuVovError DivuVovPluginConvertError(DivuVovPluginError error);

/* A loaded library and the number of its plugins on the registry. */
struct DivuVovPluginLibrary {
  uint32_t refCount;
  void *handle; /* from the run-time loader; NULL for the program's own symbols */
};

/* One registered plugin; the list is newest first. */
struct DivuVovPluginNode {
  const DivuVovPluginDescriptor *descriptor;
  uint32_t refCount; /* users of the plugin */
  DivuVovPluginLibrary *library;
  DivuVovPluginNode *next;
  bool unloaded; /* dropped from the list while still in use */
};

/* Creates "divuVovPluginLock"; false when it cannot. */
bool DivuVovPluginInitLock(void);
/* The registry lock; both are harmless while the lock does not exist. */
void DivuVovPluginListLock(void);
void DivuVovPluginListUnlock(void);
/* The entry of a name and type, or NULL. Call with the lock held. */
DivuVovPluginNode *DivuVovPluginFind(const char *name, uint32_t type);
/* Loads a ".so" file (a regular file owned by root that neither group nor others may write) and
 * registers its plugins; INVAL when it is refused or cannot be loaded. */
DivuVovError DivuVovPluginLoad(const char *path);
/* Registers the plugins of a library the caller has loaded; the caller's handle stays open when
 * none registers. */
DivuVovError DivuVovPluginRegisterBuiltin(void *libraryHandle);
/* Registers the plugins of a library record; path names it in messages (NULL: a built-in one).
 * INVAL without the entry point; else success, whatever plugins were skipped. */
DivuVovError DivuVovPluginRegisterLibrary(DivuVovPluginLibrary *library, const char *path);
/* Unregisters every plugin, closes their libraries and destroys the lock. A plugin still in use
 * stays loaded, without its exit, until its last user lets go. */
void DivuVovPluginUnloadAll(void);
/* A reference on an entry; the release may free an entry that was unloaded while in use. */
void DivuVovPluginRef(DivuVovPluginNode *node);
void DivuVovPluginUnref(DivuVovPluginNode *node);

/* Walks the entries of one type, holding a reference on the current one. */
struct DivuVovPluginIter {
  DivuVovPluginNode *node;
  uint32_t type;
};
DivuVovPluginNode *DivuVovPluginIterBegin(DivuVovPluginIter *iterator, uint32_t type);
DivuVovPluginNode *DivuVovPluginIterNext(DivuVovPluginIter *iterator);
void DivuVovPluginIterEnd(DivuVovPluginIter *iterator, bool drop);

/* The extent kind of plugin disks. */
extern const ExtentInterface pluginExtentInterface;
/* The one extent of a plugin disk whose plugin handle the reference holds: access read-write,
 * from sector 0 over the handle's capacity. */
Extent *PluginExtentCreate(TransportPluginRef *ref, uint32_t openFlags, size_t extraBytes);

/* Ends the NAS offload state at the library's last exit; the init count left. */
uint32_t DivuVovNasPluginExit(void);
