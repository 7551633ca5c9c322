/*
 * The plugin registry as the rest of the library uses it.
 */
#pragma once

#include "divuVovError.h"

/* Creates "divuVovPluginLock"; false when it cannot. */
bool DivuVovPluginInitLock(void);
/* Loads the plugin library at path and registers its plugins. */
DivuVovError DivuVovPluginLoad(const char *path);
/* Registers the plugins of a library the caller has loaded. */
DivuVovError DivuVovPluginRegisterBuiltin(void *libraryHandle);
/* Unregisters every plugin, closes their libraries and destroys the lock. */
void DivuVovPluginUnloadAll(void);
/* Ends the NAS offload state at the library's last exit. */
void DivuVovNasPluginExit(void);
