/*
 * Transport plugins: disks named "<plugin>://<rest>".
 */
#pragma once

#include <cstdint>

#include "ddb.h"
#include "divuVovError.h"

/* A reference to the plugin that serves a path. */
struct TransportPluginRef;

/* New text "file:nbdssl:nbd" followed by ":" and the name of every disk plugin. */
char *TransportPluginGetModes(void);
/* The plugin that claims the path, or NULL. */
TransportPluginRef *TransportPluginAcquire(const char *path);
void TransportPluginRelease(TransportPluginRef *ref);
/* New display text of path as the plugin translates it. */
char *TransportPluginTranslatePath(TransportPluginRef *ref, const char *path);

struct Descriptor;
struct ExtentListNode;
/* Opens the plugin's disk of the descriptor's reference and makes up its descriptor with one
 * plugin extent. */
DivuVovError TransportPluginOpenDescriptor(Descriptor *descriptor, uint32_t openFlags,
                                           ExtentListNode **extents);
/* The plugin's metadata keys (a NULL-terminated array of new texts), or NULL. */
char **TransportPluginGetMetadataKeys(TransportPluginRef *ref);
DivuVovError TransportPluginGetMetadata(TransportPluginRef *ref, const char *key, char **value);
DivuVovError TransportPluginSetMetadata(TransportPluginRef *ref, const char *key,
                                        const char *value);
DivuVovError TransportPluginSetGeometry(TransportPluginRef *ref, DDB ddb);
