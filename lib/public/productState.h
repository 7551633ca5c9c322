/*
 * Product identity: the name, version and build of the running product.
 */
#pragma once

/* The product's name; valid for the life of the process. */
const char *ProductState_GetName(void);
