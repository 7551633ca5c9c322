/*
 * The whole Unicode layer: encodings, strings, the UTF conversion routines and the code-point
 * operations.
 */
#pragma once

#include "unicodeBase.h"
#include "unicodeOperations.h"
#include "unicodeTypes.h"
#include "unicodeUtfConvert.h"
