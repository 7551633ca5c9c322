/*
 * Stand-in for what the descriptor asks of a layer that does not exist yet: the extent kinds'
 * extent lines (replaced by slot 8 of each kind's operation table).
 */
#include <cinttypes>
#include <string>

#include "descriptorHooks.h"
#include "log.h"
#include "str.h"

namespace {

/* The file name as a kind writes it: its base name when it lies in the descriptor's directory. */
std::string NameInDirectory(const char *fileName, const char *directory) {
  std::string name = fileName != nullptr ? fileName : "";
  std::string prefix = std::string(directory) + "/";
  if (directory[0] != '\0' && name.compare(0, prefix.size(), prefix) == 0 &&
      name.find('/', prefix.size()) == std::string::npos) {
    return name.substr(prefix.size());
  }
  return name;
}

}  // namespace

DivuVovError DescriptorKindExtentLine(const DescriptorCreateExtent *extent,
                                      const char *descriptorDirectory, char **line) {
  std::string name = NameInDirectory(extent->fileName, descriptorDirectory);
  switch (extent->typeId) {
    case EXTENT_TYPE_SPARSE:
      *line = Str_CheckedAsprintf(nullptr, "SPARSE \"%s\"\n", name.c_str());
      return 0;
    case EXTENT_TYPE_ZERO:
      *line = Str_CheckedAsprintf(nullptr, "ZERO\n");
      return 0;
    case EXTENT_TYPE_ZELT:
      *line = Str_CheckedAsprintf(nullptr, "ZELT \"%s\"\n", name.c_str());
      return 0;
    case EXTENT_TYPE_FLAT:
    case EXTENT_TYPE_LEGACYZELT:
    case EXTENT_TYPE_ZELTSPARSE:
    case EXTENT_TYPE_ZELTRDM:
    case EXTENT_TYPE_ZELTRAW:
    case EXTENT_TYPE_LEGACYZELTSPARSE:
    case EXTENT_TYPE_LEGACYZELTRDM:
    case EXTENT_TYPE_SESPARSE:
      *line = Str_CheckedAsprintf(nullptr, "FLAT \"%s\" %" PRIu64 "\n", name.c_str(),
                                  extent->backingOffset);
      return 0;
    default:
      Log(DSCPTR_PREFIX "No extent line for extent type %u.\n", extent->typeId);
      *line = nullptr;
      return DivuVov_MakeError(DIVUVOV_NOTSUPPORTED, 0, 0);
  }
}
