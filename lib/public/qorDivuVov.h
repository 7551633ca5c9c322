/*
 * The disk-kit layer.
 */
#pragma once

#include "qorError.h"
