/*
 * The printf engine (interim: the platform's formatter until the own engine lands).
 */
#include <clocale>
#include <cstdio>
#include <cstdlib>

#include "bsd_output.h"

const char blanks[16] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                         ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
const char zeroes[16] = {'0', '0', '0', '0', '0', '0', '0', '0',
                         '0', '0', '0', '0', '0', '0', '0', '0'};
const char xdigs_lower[17] = "0123456789abcdef";
const char xdigs_upper[17] = "0123456789ABCDEF";

int BsdPrintf_Engine(char **buffer, const char *, char, const char *, size_t size,
                     const char *format, va_list arguments) {
  if (*buffer == nullptr) {
    return vasprintf(buffer, format, arguments);
  }
  return vsnprintf(*buffer, size, format, arguments);
}

int BsdPrintf_Vsnprintf(char **buffer, size_t size, const char *format, va_list arguments) {
  return BsdPrintf_Engine(buffer, nullptr, ',', ".", size, format, arguments);
}

int BsdPrintf_VsnprintfC(char **buffer, size_t size, const char *format, va_list arguments) {
  return BsdPrintf_Engine(buffer, nullptr, ',', ".", size, format, arguments);
}

wint_t BsdPrintf_Btowc(int byte) {
  return btowc(byte);
}

void BsdPrintf_Free(void *buffer) {
  free(buffer);
}
