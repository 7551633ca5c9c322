/*
 * The flat extent kind inside the library: the line parser and the common creation that the
 * "zelt" kind shares.
 */
#pragma once

#include <cstdint>

#include "extentInterface.h"

/* What a flat extent line holds after its type word. */
struct FlatExtentLine {
  char *path; /* absolute unless it is a URL, an object of another backend, or the directory
                 is empty */
  uint64_t offset;
  char *partitionUUID; /* or NULL */
};

/* Parses the line (the text after the type word); INVALIDDISK with the reason logged. */
DivuVovError FlatExtentParseExtentLine(const char *line, const char *directory,
                                       FlatExtentLine *parsed);
void FlatExtentFreeLine(FlatExtentLine *parsed);

/* Creates the file of a flat (or "zelt") extent by its allocation type. startSector is the
 * extent's first sector in the disk; a keyed extent's zeros are encrypted under the disk sectors
 * they stand for. */
DivuVovError FlatCommonExtentCreate(DivuVovExtentCreateParam *param, CryptoSectorKey *key,
                                    uintptr_t startSector, uintptr_t wordB,
                                    DivuVovProgress *progress, const uint32_t *handleId);
