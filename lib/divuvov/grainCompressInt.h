/*
 * Grain compression, private to the disk library.
 */
#pragma once

#include "objLib.h"

/* The error of a record that does not hold the grain it should: AIO class "corrupt". */
ObjLibError CompressionCorruptError();
