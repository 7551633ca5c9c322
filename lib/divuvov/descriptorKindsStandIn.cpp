/*
 * Stand-ins for the NBD kind, which is not built yet: what the descriptor open asks of it.
 * The kind's own implementation replaces these functions.
 */
#include <cstring>

#include "descriptorKinds.h"

bool NbdExtentIsNbdPath(const char *text) {
  const char *at = strchr(text, '@');
  return at != nullptr && strchr(at, ':') != nullptr;
}

void *NbdExtentGetConnection(Extent * /* extent */) {
  return nullptr;
}
