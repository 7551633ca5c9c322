/*
 * Internals of the UUID module, shared with its tests.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

/* Fills buffer (at least 20 bytes) with the SHA-1 digest of the host identity, the time of day
 * and 16 random bytes. */
void CreateRandomUnstylizedString(uint8_t *buffer, size_t length);
/* The host identity text of a scheme 0 to 4, in a shared buffer overwritten by the next call. */
const char *UUIDHostIdentity(int scheme);
/* Writes the style bytes (style 0 to 3). */
void UUIDStylize(uint8_t id[16], int style, uint8_t byte);
/* The style of a UUID, 4 for none of the four. */
int UUIDStyleOf(const uint8_t id[16]);

/* Offset of the first valid legacy DMI entry point among the 16-byte paragraphs of area, or -1. */
long UUIDFindDmiAnchor(const uint8_t *area, size_t length);
/* Walks count SMBIOS structures of a table; true with the UUID of the last System Information
 * structure that carries one (not 16 equal bytes). Never reads outside the table. */
bool UUIDFindSmbiosUuid(const uint8_t *table, size_t length, uint32_t count, uint8_t uuid[16]);
/* The identity text without firmware tables: the host id for schemes 0 and 1 and when it is
 * valid, else the UUID derived from the machine id. */
std::string UUIDFallbackIdentity(int scheme, uint32_t hostId, bool hostIdValid);
/* Whether gethostid's value names a host. */
bool UUIDHostIdIsValid(uint32_t hostId);
