/*
 * The disk-kit layer: the text of a disk-kit (QOR) error code, which the disk library also uses
 * for the errors its plugins return.
 */
#pragma once

#include <cstdint>

/* The static text (without message id) of the QOR code in the low 16 bits; codes without a row
 * get the QOR_E_FAIL text. locale is NULL or "en-us". */
const char *Qor_GetErrorText(uint64_t code, const char *locale = nullptr);
