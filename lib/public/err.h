/*
 * Error-number texts that stay valid for the life of the process, and the simple case folding of
 * single UTF-16 code units.
 */
#pragma once

#include <cstdint>

/* The system's text for errorNumber. The same number always gives the same address; never free
 * it. errno is unchanged. */
const char *Err_ErrnoToString(int errorNumber);
/* Err_ErrnoToString(errno). */
const char *Err_CurrentErrnoToString(void);
/* The number whose text is at exactly this address (as returned above), else -1. */
int Err_StringToErrno(const char *text);

/* The simple case folding of one code unit of the Basic Multilingual Plane (Unicode 5.0);
 * units without a folding come back unchanged. */
uint16_t Unicode_FoldCaseUnit(uint16_t unit);
