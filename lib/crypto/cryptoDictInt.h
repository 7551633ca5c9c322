/*
 * Private to the crypto module and its tests.
 */
#pragma once

/* After count more allocations, the dictionary's allocations fail (as when memory runs out);
 * -1 turns the failures off again. */
void CryptoDictFailAllocationsAfter(int count);
