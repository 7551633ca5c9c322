/*
 * Stand-in for the disk-kit's error text until the disk-kit layer with its error table is built:
 * that layer's definition replaces this one (this one is weak), and this file goes then.
 */
#include "qorDivuVov.h"

__attribute__((weak)) const char *Qor_GetErrorText(uint64_t code, const char * /* locale */) {
  return (code & 0xFFFF) == 0 ? "The operation was successful" : "Unknown error";
}
