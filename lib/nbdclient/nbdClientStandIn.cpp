/*
 * Stand-in for the NBD client's connections until the remote-access transports are built: no
 * remote disk can be opened, so no context ever exists.
 */
#include "nbdClient.h"

NBDError NBD_ClientOpen(const char * /* connection */, uint32_t /* flags */,
                        uint32_t /* openFlags */, NBD_Context **context, NbdOpenInfo * /* info */,
                        DivuVovError * /* error */) {
  if (context != nullptr) {
    *context = nullptr;
  }
  return NBD_ERR_NOT_IMPLEMENTED;
}

NBDError NBDReadWrapper(NBD_Context * /* context */, uint64_t /* startSector */,
                        uint32_t /* numEntries */, struct iovec * /* entries */,
                        DivuVovError * /* error */) {
  return NBD_ERR_NOT_IMPLEMENTED;
}

NBDError NBDWriteWrapper(NBD_Context * /* context */, uint64_t /* startSector */,
                         uint32_t /* numEntries */, struct iovec * /* entries */,
                         DivuVovError * /* error */) {
  return NBD_ERR_NOT_IMPLEMENTED;
}

NBDError NBD_ClientClose(NBD_Context * /* context */, DivuVovError * /* error */) {
  return NBD_ERR_SUCCESS;
}

NBDError NBD_ClientDDBGet(NBD_Context * /* context */, const char * /* key */, char **value) {
  if (value != nullptr) {
    *value = nullptr;
  }
  return NBD_ERR_NOT_IMPLEMENTED;
}

NBDError NBD_ClientDDBSet(NBD_Context * /* context */, const char * /* key */,
                          const char * /* value */) {
  return NBD_ERR_NOT_IMPLEMENTED;
}

NBDError NBD_ClientDDBEnum(NBD_Context * /* context */, char ***keys) {
  if (keys == nullptr) {
    return NBD_ERR_DIVUVOV;
  }
  *keys = nullptr;
  return NBD_ERR_SUCCESS;
}
