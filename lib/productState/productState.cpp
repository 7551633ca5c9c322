/*
 * Product identity. Only the name is needed so far; it is fixed until the product can be set.
 */
#include "productState.h"

const char *ProductState_GetName(void) {
  return "QorDivuVov";
}
