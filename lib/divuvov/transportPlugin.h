/*
 * Transport plugins: disks named "<plugin>://<rest>" whose plugin is a registered disk plugin.
 */
#pragma once

#include <cstdint>

#include "ddb.h"
#include "divuVovError.h"

struct DivuVovPluginNode;
struct DivuVovPluginDiskHandle;

/* A reference to the plugin that serves a path, owned by the descriptor of a plugin disk. */
struct TransportPluginRef {
  DivuVovPluginNode *node;             /* a reference held */
  char *path;                          /* the text after "://" */
  DivuVovPluginDiskHandle *diskHandle; /* NULL until opened */
};

/* New text "file:nbdssl:nbd" followed by ":" and the name of every disk plugin. */
char *TransportPluginGetModes(void);
/* The plugin that claims the path, or NULL. */
TransportPluginRef *TransportPluginAcquire(const char *path);
void TransportPluginRelease(TransportPluginRef *ref);
/* New display text of path as the plugin translates it; "???" marks what it could not. */
char *TransportPluginTranslatePath(TransportPluginRef *ref, const char *path);

struct Descriptor;
struct Extent;
struct ExtentListNode;
/* Opens the plugin's disk of the descriptor's reference and makes up its descriptor with one
 * plugin extent; without an extent list out the extent is closed again. */
DivuVovError TransportPluginOpenDescriptor(Descriptor *descriptor, uint32_t openFlags,
                                           ExtentListNode **extents);
/* The plugin's metadata keys (a NULL-terminated array of new texts), or NULL. */
char **TransportPluginGetMetadataKeys(TransportPluginRef *ref);
DivuVovError TransportPluginGetMetadata(TransportPluginRef *ref, const char *key, char **value);
DivuVovError TransportPluginSetMetadata(TransportPluginRef *ref, const char *key,
                                        const char *value);
DivuVovError TransportPluginSetGeometry(TransportPluginRef *ref, DDB ddb);
/* Settles the handle's geometry (defaults for missing values) and writes it to the DDB. */
void TransportPluginWriteGeometry(DivuVovPluginDiskHandle *handle, DDB ddb);
/* The reference of a plugin extent. */
TransportPluginRef *TransportPluginExtentGetHandle(Extent *extent);
