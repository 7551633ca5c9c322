/*
 * Creation of the storage objects of new disks, with the permission rule of the options.
 */
#include <sys/stat.h>

#include <cstdlib>

#include "divuVov.h"
#include "file.h"
#include "fileIO.h"
#include "log.h"
#include "objLib.h"
#include "posix.h"

DivuVovError DivuVov_CreateObject(ObjLibCreateParams *record, uint32_t permission, bool exclusive) {
  // Creation never empties an existing file, exclusive or not: a new disk, descriptor or tracker
  // made over an old file would otherwise destroy the old one's data. The flag still reaches
  // backends that create their objects themselves.
  (void)exclusive;
  record->openAction = FILEIO_OPEN_CREATE_SAFE;
  record->access = FILEIO_OPEN_ACCESS_WRITE;
  record->mode = permission;
  ObjLibError error = ObjLib_Create(record);
  if (!ObjLib_IsSuccess(error)) {
    Log("DIVUVOV-LIB   : Cannot create the requested object : %s (%Lu)\n", ObjLib_Err2String(error),
        static_cast<unsigned long long>(error));
    return DivuVov_MakeErrorFromObjLib(error);
  }
  return DivuVov_MakeError(DIVUVOV_SUCCESS, 0, 0);
}

DivuVovError DivuVov_CreateObjectWithPermissions(ObjLibCreateParams *record, const char *hintPath,
                                                 bool exclusive) {
  uintptr_t mode = divuVovMiscOptions.createPermissionMode;
  uint32_t permission = 0600;
  if (mode == 1) {
    permission = 0666;
  } else if (mode == 2) {
    FileAttributes status;
    if (hintPath != nullptr && File_GetAttributes(hintPath, &status) == 0) {
      permission = static_cast<uint32_t>(status.fileMode) & 0666;
    } else {
      char *display = DivuVov_DisplayPath(hintPath != nullptr ? hintPath : "<none>");
      Log("DIVUVOV-LIB   : Cannot get file permission (hint '%s'), using default\n", display);
      free(display);
    }
  } else if (mode != 0) {
    return reinterpret_cast<DivuVovCreateObjectFunc>(mode)(record, hintPath, exclusive);
  }
  return DivuVov_CreateObject(record, permission, exclusive);
}

DivuVovError DivuVov_CreateObjectFile(const char *path, const char *hintPath) {
  ObjLibExtParams params = {};
  params.objectType = OBJLIB_TYPE_DEFAULT;
  params.objectClass = 1;
  ObjLibCreateParams record = {};
  record.path = path;
  record.extParams = &params;
  return DivuVov_CreateObjectWithPermissions(&record, hintPath, true);
}
