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

DivuVovError TransportPluginOpenDescriptor(Descriptor * /* descriptor */, uint32_t /* openFlags */,
                                           ExtentListNode ** /* extents */) {
  return DivuVov_MakeError(DIVUVOV_PLUGIN, 0, 0);
}

char **TransportPluginGetMetadataKeys(TransportPluginRef * /* ref */) {
  return nullptr;
}

DivuVovError TransportPluginGetMetadata(TransportPluginRef * /* ref */, const char * /* key */,
                                        char **value) {
  *value = nullptr;
  return DivuVov_MakeError(DIVUVOV_SUCCESS, 0, 0);
}

DivuVovError TransportPluginSetMetadata(TransportPluginRef * /* ref */, const char * /* key */,
                                        const char * /* value */) {
  return DivuVov_MakeError(DIVUVOV_PLUGIN, 6, 0);
}

DivuVovError TransportPluginSetGeometry(TransportPluginRef * /* ref */, DDB /* ddb */) {
  return DivuVov_MakeError(DIVUVOV_SUCCESS, 0, 0);
}
