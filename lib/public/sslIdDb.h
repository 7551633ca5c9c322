/*
 * SSL identities and the database that remembers, per host, the identity a server's certificate is
 * expected to have (in practice its SHA-1 thumbprint). The only backend keeps its mappings in
 * memory; a mapping expires 300 s after it was stored or renewed.
 */
#pragma once

#include <cstddef>
#include <cstdint>

/* One identity: bytes of a kind the caller chooses (the thumbprint users all take kind 1). */
struct SSLId;

/* A copy of length bytes; NULL for length 0. */
SSLId *SSLId_Create(uint32_t kind, const uint8_t *bytes, size_t length);
/* Hexadecimal byte values separated by ":" (white space around them allowed, either case);
 * NULL for an invalid text or one without a byte. */
SSLId *SSLId_CreateFromHexString(uint32_t kind, const char *text);
/* Standard Base64 with "=" padding; NULL when invalid or empty. */
SSLId *SSLId_CreateFromBase64(uint32_t kind, const char *text);
/* NULL is accepted. */
void SSLId_Free(SSLId *id);
uint32_t SSLId_GetKind(const SSLId *id);
size_t SSLId_GetLength(const SSLId *id);
const uint8_t *SSLId_GetBytes(const SSLId *id);
/* Lower-case hex bytes joined by ":", cached in and owned by the record. */
const char *SSLId_ToString(SSLId *id);
/* The Base64 text, cached in and owned by the record. */
const char *SSLId_ToBase64(SSLId *id);
/* Buffer sizes (terminator included) for the two texts. */
size_t SSLId_GetStringSize(const SSLId *id);
size_t SSLId_GetBase64Size(const SSLId *id);
/* Copy the text or the bytes into a caller buffer; a buffer smaller than the size above ends
 * the process. CopyBytes returns the byte count. */
void SSLId_WriteString(SSLId *id, char *buffer, size_t size);
void SSLId_WriteBase64(SSLId *id, char *buffer, size_t size);
size_t SSLId_CopyBytes(const SSLId *id, uint8_t *buffer, size_t size);
/* Kind, length and bytes are equal. */
bool SSLId_Equal(const SSLId *a, const SSLId *b);

/* A database backend. */
struct SSLIdDbOps {
  bool (*store)(SSLIdDbOps *ops, const char *hostName, SSLId *id);
  /* A new identity, or NULL. */
  SSLId *(*lookup)(SSLIdDbOps *ops, const char *hostName, uint32_t kind);
  /* Drops one use of the mapping; the last use removes it. */
  bool (*release)(SSLIdDbOps *ops, const char *hostName, uint32_t kind);
};

bool SSLIdDb_Store(SSLIdDbOps *ops, const char *hostName, SSLId *id);
SSLId *SSLIdDb_Lookup(SSLIdDbOps *ops, const char *hostName, uint32_t kind);
bool SSLIdDb_Release(SSLIdDbOps *ops, const char *hostName, uint32_t kind);

/* The memory backend (host names compared without regard to case). */
SSLIdDbOps *SSLIdMemoryDb_GetOps(void);
/* Nothing to do; may be called at any time. */
void SSLIdMemoryDb_Init(void);
/* The clock the memory backend ages its mappings by: system uptime in microseconds unless
 * replaced (tests). NULL restores it; returns the previous one. */
typedef uint64_t (*SSLIdMemoryDbClock)(void);
SSLIdMemoryDbClock SSLIdMemoryDb_SetClock(SSLIdMemoryDbClock clock);
