/*
 * makeDisk: creates an empty virtual disk with the disk library's own create.
 *
 *   makeDisk <create type> <size in MiB> <path>
 *
 * The create type is a name the library knows ("monolithicSparse", "streamOptimized",
 * "twoGbMaxExtentSparse", "monolithicFlat", ...). A developer tool: scripts/demo makes its sample
 * disk with it; it is installed nowhere.
 */
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "divuVov.h"
#include "divuVovError.h"

namespace {

int Usage(const char *program) {
  fprintf(stderr, "Usage: %s <create type> <size in MiB> <path>\n", program);
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 4) {
    return Usage(argv[0]);
  }
  uint32_t createType = DivuVov_CreateTypeFromName(argv[1]);
  char *end = nullptr;
  errno = 0;
  unsigned long long megabytes = strtoull(argv[2], &end, 10);
  constexpr unsigned long long kSectorsPerMiB = 2048;
  if (errno != 0 || end == argv[2] || *end != '\0' || megabytes == 0 ||
      megabytes > UINT64_MAX / kSectorsPerMiB) {
    fprintf(stderr, "%s: not a size in MiB: %s\n", argv[0], argv[2]);
    return Usage(argv[0]);
  }
  if (!DivuVov_Init()) {
    fprintf(stderr, "%s: the disk library did not start\n", argv[0]);
    return 1;
  }
  DivuVovCreateParam param;
  memset(&param, 0, sizeof param);
  param.adapterType = DIVUVOV_ADAPTER_LSILOGIC;
  param.createType = createType;
  param.fileName = argv[3];
  param.capacity = megabytes * kSectorsPerMiB;
  DivuVovError error = DivuVov_Create(&param, nullptr, nullptr);
  int status = 0;
  if (DivuVov_IsFailure(error)) {
    fprintf(stderr, "%s: cannot create %s disk '%s': %s\n", argv[0], argv[1], argv[3],
            DivuVov_Err2String(error));
    status = 1;
  }
  DivuVov_Exit();
  return status;
}
