/*
 * Stand-in for the creation of an empty object file until storage objects create them: a plain
 * file made exclusively through FileIO, with the permission of the options' permission mode.
 */
#include <cerrno>

#include "divuVov.h"
#include "file.h"
#include "fileIO.h"
#include "log.h"

DivuVovError DivuVov_CreateObjectFile(const char *path, const char *hintPath) {
  int mode = 0600;
  if (divuVovMiscOptions.createPermissionMode == 1) {
    mode = 0666;
  } else if (divuVovMiscOptions.createPermissionMode == 2) {
    int hintMode = 0;
    if (hintPath != nullptr && File_GetFilePermissions(hintPath, &hintMode)) {
      mode = hintMode & 0666;
    } else {
      Log("DIVUVOV-LIB   : Cannot get file permission (hint '%s'), using default\n",
          hintPath != nullptr ? hintPath : "<none>");
    }
  }
  FileIODescriptor file;
  FileIO_Init(&file);
  FileIOResult result =
      FileIO_Create(&file, path, FILEIO_OPEN_ACCESS_RW, FILEIO_OPEN_CREATE_SAFE, mode);
  if (result != FILEIO_SUCCESS) {
    Log("DIVUVOV-LIB   : Cannot create the requested object : %s (%d)\n", FileIO_ErrorText(result),
        result);
    return DivuVov_MakeErrorFromFileIO(result);
  }
  if (FileIO_Close(&file)) {
    return DivuVov_MakeErrorFromErrno(static_cast<uint32_t>(errno != 0 ? errno : EIO));
  }
  return 0;
}
