/*
 * The NFC file server: block access to one remote file or virtual disk over a connected session.
 * The client opens the file, reads and writes byte ranges (one at a time or in batches, optionally
 * zlib-compressed), reads and changes the disk's metadata, asks for its allocation bitmap, digest
 * hashes and extent checksums, unmaps sectors and closes it; the server end answers each request
 * through the file layer and the disk-library binding.
 */
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "nfcFile.h"
#include "nfcSession.h"

struct BitVector;
struct MXUserExclLock;
struct MXUserCondVar;

/* What the session's file server opened. */
enum NfcFssrvrOpenKind : uint32_t {
  NFC_FSSRVR_OPEN_KIND_FILE = 0,
  NFC_FSSRVR_OPEN_KIND_DISK = 2,
};

/* The largest sum of lengths of one batch, and the most keys a metadata listing may hold. */
constexpr uint64_t NFC_FSSRVR_MAX_MULTI_IO = 16777216;
constexpr uint32_t NFC_FSSRVR_MAX_DDB_KEYS = 1048576;
/* The most bytes a metadata reply may announce (a value, or all keys): no disk database is
 * larger, and a bigger announcement is refused before anything is reserved for it. */
constexpr uint32_t NFC_FSSRVR_MAX_DDB_REPLY = 1048576;
/* Checksum type 0, MD5, and its size; a checksum read covers at most this many bytes. */
constexpr uint32_t NFC_FSSRVR_CHECKSUM_MD5 = 0;
constexpr uint32_t NFC_FSSRVR_MD5_SIZE = 16;
constexpr uint32_t NFC_FSSRVR_CHECKSUM_READ = 65536;

/* A file: {access, action} as FileIO takes them. A disk: access holds the open flags. */
struct NfcFssrvrOpenAccess {
  uint32_t access;
  uint32_t action;
};

struct NfcFssrvrOpenReply {
  uint64_t size; /* bytes */
  uint32_t sectorSize;
  uint32_t cylinders;
  uint32_t heads;
  uint32_t sectors;
};

struct NfcFssrvrKeyList {
  uint32_t count;
  char **keys;
};

struct NfcFssrvrExtent {
  uint64_t offset;
  uint32_t length;
};

/* A batch of reads or of writes, run once by NfcFssrvr_DoMultiIO. */
struct NfcFssrvrMultiIO;

/*
 * Client calls. Each returns an NFC code; an out sub-code is set to 0 first and, after an error
 * reply of the disk library or of file I/O, to the server's code.
 *
 * A call that fails before its reply was read whole (a time-out, a cut connection, a reply that
 * does not answer the request) leaves the session out of step with the server: every later call
 * fails at once with NFC_NETWORK_ERROR and sends nothing.
 */

/* True once the session is out of step: it serves no more requests. */
bool NfcFssrvr_SessionLost(const NfcSession *session);

/* kind: NFC_FSSRVR_OPEN_KIND_FILE or _DISK (another value is a programming error). */
NfcErrorCode NfcFssrvrClientOpen(NfcSession *session, const char *path, uint32_t kind,
                                 const NfcFssrvrOpenAccess *access, NfcFssrvrOpenReply *reply,
                                 uint64_t *subCode);
NfcErrorCode NfcFssrvr_OpenFile(NfcSession *session, const char *path, uint32_t access,
                                uint32_t action, uint64_t *size, uint64_t *subCode);
/* A read fills exactly length bytes of buffer. */
NfcErrorCode NfcFssrvr_IO(NfcSession *session, bool write, uint64_t offset, uint32_t length,
                          void *buffer, uint64_t *subCode);
NfcErrorCode NfcFssrvr_Close(NfcSession *session, uint64_t *subCode);
/* No keys: count 0 and no array. Free with NfcFssrvr_FreeKeyList. */
NfcErrorCode NfcFssrvr_DDBEnum(NfcSession *session, NfcFssrvrKeyList *list);
/* An absent key: success and *value NULL. The caller frees *value. */
NfcErrorCode NfcFssrvr_DDBGet(NfcSession *session, const char *key, char **value,
                              uint64_t *subCode);
NfcErrorCode NfcFssrvr_DDBSet(NfcSession *session, const char *key, const char *value,
                              uint64_t *subCode);
NfcErrorCode NfcFssrvr_DDBRemove(NfcSession *session, const char *key, uint64_t *subCode);
/* numLinks 0: through the last link. The caller frees *bitmap with BitVector_Free. */
NfcErrorCode NfcFssrvr_GetAllocatedSectorChunks(NfcSession *session, uint32_t firstLink,
                                                uint32_t numLinks, uint64_t *chunkSize,
                                                BitVector **bitmap, uint64_t *subCode);
/* count × *hashLength bytes in request order (the caller frees them); NULL when either is 0. */
NfcErrorCode NfcFssrvr_DigestGetHashByOffset(NfcSession *session, uint32_t count,
                                             const uint64_t *offsets, uint32_t *hashLength,
                                             uint8_t **hashes, uint64_t *subCode);
NfcErrorCode NfcFssrvr_Unmap(NfcSession *session, uint64_t startSector, uint64_t numSectors,
                             uint64_t *subCode);
/* checksums: room for count × NfcFssrvrChecksumSizeOf(type) bytes. */
NfcErrorCode NfcFssrvr_GetExtentChecksums(NfcSession *session, uint32_t count,
                                          const NfcFssrvrExtent *extents, uint32_t type,
                                          uint8_t *checksums, uint64_t *subCode);

NfcFssrvrMultiIO *NfcFssrvr_CreateMultiIO(bool write, bool compress);
/* False for a write batch, or when the batch would exceed NFC_FSSRVR_MAX_MULTI_IO. */
bool NfcFssrvr_AddRead(NfcFssrvrMultiIO *batch, uint64_t offset, uint32_t length);
/* Copies the data (compressed when the batch is and it gets smaller). False for a read batch, no
 * data, or when the batch would exceed NFC_FSSRVR_MAX_MULTI_IO. */
bool NfcFssrvr_AddWrite(NfcFssrvrMultiIO *batch, uint64_t offset, uint32_t length,
                        const void *data);
NfcErrorCode NfcFssrvr_DoMultiIO(NfcFssrvrMultiIO *batch, NfcSession *session, uint64_t *subCode);
/* The next request in the order added; for a read batch that ran, *data points at its bytes in
 * the batch's result (data may be NULL). False at the end. */
bool NfcFssrvr_GetNextResult(NfcFssrvrMultiIO *batch, uint64_t *offset, uint32_t *length,
                             const uint8_t **data);
void NfcFssrvr_FreeMultiIO(NfcFssrvrMultiIO *batch);
void NfcFssrvr_FreeKeyList(NfcFssrvrKeyList *list);

/* 16 for MD5 (type 0); 0 and an error line for any other type. */
uint32_t NfcFssrvrChecksumSizeOf(uint32_t type);
/* zlib level 1 in one finishing call into out (capacity bytes): false unless the stream ends
 * there; *outLength the compressed size. */
bool NfcFssrvrCompress(const void *in, size_t inLength, void *out, size_t capacity,
                       size_t *outLength);
/* Inflates in into out: true only when the stream ends having produced exactly outLength bytes
 * and used all of in. */
bool NfcFssrvrDecompress(const void *in, size_t inLength, void *out, size_t outLength);

/*
 * Server side. The dispatcher hands a type-21 message to NfcFssrvrOpen and, while a file is open,
 * every other message to NfcFssrvrProcessMsg.
 */

enum NfcFssrvrResponseState : uint32_t {
  NFC_FSSRVR_RESPONSE_IDLE = 0,
  NFC_FSSRVR_RESPONSE_SCHEDULING = 1,
  NFC_FSSRVR_RESPONSE_SCHEDULED = 2,
};

/* The reply of the read or write under way. */
struct NfcFssrvrResponse {
  uint8_t *ioBuf;
  uint32_t ioBufCapacity;
  uint32_t requestTimeoutMs;
  std::atomic<uint32_t> pendingIOs;
  bool multi;
  bool write;
  uint64_t offset;
  uint32_t replyLength;
  uint32_t state;
  MXUserExclLock *lock; /* "nfcFssrvrResponseStateLock" */
  MXUserCondVar *cond;
};

NfcErrorCode NfcFssrvrOpen(NfcSession *session, const NfcMessage *message);
/* NFC_ASYNC when the reply follows from a completion. Sets *end when the session must end. */
NfcErrorCode NfcFssrvrProcessMsg(NfcSession *session, const NfcMessage *message, bool *end);
/* Completions of the open file's pread and pwrite. */
void NfcFssrvrReadCB(void *context, NfcErrorCode code, uint64_t subCode);
void NfcFssrvrWriteCB(void *context, NfcErrorCode code, uint64_t subCode);
/* Sends the reply of the finished read or write (or the error recorded for it). */
NfcErrorCode NfcFssrvrSendResponse(NfcSession *session);
const char *NfcFssrvrResponseStateName(uint32_t state);
/* Under the response lock: calls callback (when given), then moves to state; an illegal move is
 * logged and refused (false). Every state but SCHEDULING is broadcast. */
bool NfcFssrvrTransitionResponseState(NfcFssrvrResponse *response, uint32_t state,
                                      NfcResponseFunc callback, void *data);
/* Waits while a response is SCHEDULING. */
void NfcFssrvrWaitForResponseState(NfcFssrvrResponse *response);
/* Clears the request and frees the I/O buffer; the state becomes IDLE. */
void NfcFssrvrResetResponse(NfcFssrvrResponse *response);
/* Waits for a pending reply, closes and frees the open file and the response record. The close's
 * own result. */
NfcErrorCode NfcFssrvrCloseSession(NfcSession *session);
/* The I/O buffer, grown to at least size bytes; NULL beyond the library's memory limit. */
uint8_t *NfcFssrvrGetIoBuf(NfcFssrvrResponse *response, uint32_t size);
/* A buffer reserved against the library's memory limit, and its release. */
void *NfcFssrvrAllocateIoBuf(uint32_t size);
void NfcFssrvrFreeIoBuf(void *buffer, uint32_t size);
