/*
 * Stand-in for the transport-plugin layer until plugins are built: with no plugin registered, no
 * path is a plugin path. The layer's own implementation replaces this file.
 */
#include "transportPlugin.h"

#include "util.h"

char *TransportPluginGetModes(void) {
  return Util_SafeStrdup("file:nbdssl:nbd");
}

TransportPluginRef *TransportPluginAcquire(const char * /* path */) {
  return nullptr;
}

void TransportPluginRelease(TransportPluginRef * /* ref */) {}

char *TransportPluginTranslatePath(TransportPluginRef * /* ref */, const char *path) {
  return Util_SafeStrdup(path);
}
