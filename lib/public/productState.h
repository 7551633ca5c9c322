/*
 * Product identity: the id, name, version, build number and capabilities of the running product.
 * The defaults are compiled in; the first set replaces them for the rest of the process.
 */
#pragma once

#include <cstdint>

/* Mask bits of ProductState_Serialize and ProductState_Deserialize. */
enum {
  PRODUCTSTATE_FLAG_PRODUCT = 0x1,
  PRODUCTSTATE_FLAG_NAME = 0x2,
  PRODUCTSTATE_FLAG_VERSION = 0x4,
  PRODUCTSTATE_FLAG_BUILDNUMBER = 0x8,
  PRODUCTSTATE_FLAG_CAPABILITIES = 0x10,
};

/* The first call stores the values; later calls change nothing and warn. */
void ProductState_Set(uint32_t product, const char *name, const char *version, uint32_t buildNumber,
                      uint64_t capabilities);
/* Applies "key=value;" items through ProductState_Set; the mask of the keys present. */
uint32_t ProductState_Deserialize(const char *text);
/* The selected items as "key=value;" text (a new string, free with free()). */
char *ProductState_Serialize(uint32_t mask);

/* Strings are valid for the life of the process. */
uint32_t ProductState_GetProduct(void);
const char *ProductState_GetName(void);
const char *ProductState_GetVersion(void);
uint32_t ProductState_GetBuildNumber(void);
/* "build-%05u". */
const char *ProductState_GetBuildNumberString(void);
/* Version, a blank and the build string. */
const char *ProductState_GetFullVersion(void);
uint64_t ProductState_GetCapabilities(void);
const char *ProductState_GetRegistryRoot(void);
/* Whether the product id shares a bit with mask. */
bool ProductState_IsProduct(uint32_t mask);
/* The version's three numbers ("e.x.p" reads as 4.0.0); each out may be NULL. */
void ProductState_ParseVersion(unsigned int *major, unsigned int *minor, unsigned int *patch);
