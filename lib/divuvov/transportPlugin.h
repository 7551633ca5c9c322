/*
 * Transport plugins: disks named "<plugin>://<rest>".
 */
#pragma once

/* A reference to the plugin that serves a path. */
struct TransportPluginRef;

/* New text "file:nbdssl:nbd" followed by ":" and the name of every disk plugin. */
char *TransportPluginGetModes(void);
/* The plugin that claims the path, or NULL. */
TransportPluginRef *TransportPluginAcquire(const char *path);
void TransportPluginRelease(TransportPluginRef *ref);
/* New display text of path as the plugin translates it. */
char *TransportPluginTranslatePath(TransportPluginRef *ref, const char *path);
