/*
 * Stand-in for the plugin registry until plugin loading is built: no plugin is ever registered.
 * The registry's own implementation replaces this file.
 */
#include "pluginInt.h"

bool DivuVovPluginInitLock(void) {
  return true;
}

DivuVovError DivuVovPluginLoad(const char * /* path */) {
  return DivuVov_MakeError(DIVUVOV_NOTSUPPORTED, 0, 0);
}

DivuVovError DivuVovPluginRegisterBuiltin(void * /* libraryHandle */) {
  return DivuVov_MakeError(DIVUVOV_SUCCESS, 0, 0);
}

void DivuVovPluginUnloadAll(void) {}

void DivuVovNasPluginExit(void) {}
