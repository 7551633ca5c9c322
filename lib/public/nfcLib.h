/*
 * The NFC library: its error values, process-wide settings (time-outs, path callbacks, memory
 * limits, log writers), its initialisation, and its binding to the disk library's exported
 * wrapper functions.
 */
#pragma once

#include <atomic>
#include <cstdint>

/* The library's error values. */
enum NfcErrorCode : uint32_t {
  NFC_SUCCESS = 0,
  NFC_HANDSHAKE_FAILED = 1,
  NFC_INVALID_REQUEST = 2,
  NFC_NETWORK_ERROR = 3,
  NFC_FILE_ERROR = 4,
  NFC_NO_MEMORY = 5,
  NFC_NOT_CONNECTED = 6,
  NFC_CANCELLED = 7,
  NFC_SESSION_ERROR = 8,
  NFC_TIMEOUT = 9,
  NFC_DIVUVOV_ERROR = 10,
  NFC_NO_PERMISSION = 11,
  NFC_TOOMANY_FILES = 12,
  NFC_FILE_LOCKED = 13,
  NFC_NO_DISKSPACE = 14,
  NFC_WOULD_OVERWRITE = 15,
  NFC_FILE_MISSING = 16,
  NFC_NOT_VDISK = 17,
  NFC_PATH_EXISTS = 18,
  NFC_INVALID_ARGUMENT = 19,
  NFC_NOT_SUPPORTED = 20,
  NFC_COMPRESSION_ERROR = 21,
  NFC_MUTEX_ERROR = 22,
  NFC_ASYNC = 23,
  NFC_THREAD_ERROR = 24,
  NFC_COND_ERROR = 25,
  NFC_CHECKSUM_ERROR = 26,
};

/*
 * Settings.
 */

/* The time-outs every session reads. */
struct NfcTimeouts {
  uint32_t acceptTimeoutMs;      /* 180000 */
  uint32_t requestTimeoutMs;     /* idle time-out, 180000 */
  uint32_t readTimeoutMs;        /* 60000 */
  uint32_t writeTimeoutSlice;    /* write time-out in ms / 100, 6000 */
  uint32_t fssrvrTimeoutMs;      /* file server, 0 */
  uint32_t fssrvrWriteTimeoutMs; /* file-server writes, 0 */
  uint32_t pingsOnReadTimeout;   /* 1 */
};
extern NfcTimeouts gNfcTimeouts;

/* A path translation: a new string the caller frees. */
typedef char *(*NfcFilePathFunc)(const char *path);
/* The path translations; the first localises every path the file layer receives. */
struct NfcFilePathCBs {
  NfcFilePathFunc localizePath;
  NfcFilePathFunc secondPath;
};
/* Allocated by Nfc_Init: the caller's callbacks, or plain copies. */
extern NfcFilePathCBs *gFilePathCBs;

/* Sets the log level, the time-outs given as 0 or more (write in ms, stored divided by 100; pings
 * only above 0), the path callbacks (NULL: plain copies), the memory counters and limits, and the
 * legal session-state transitions; initialises SSL; with initDivuVov binds the disk library and
 * returns the result of Nfc_DivuVov_Init, else true. */
bool Nfc_Init(uint32_t logLevel, int32_t acceptTimeoutMs, int32_t requestTimeoutMs,
              int32_t readTimeoutMs, int32_t writeTimeoutMs, int32_t fssrvrTimeoutMs,
              int32_t fssrvrWriteTimeoutMs, int32_t pingsOnReadTimeout,
              const NfcFilePathCBs *pathCallbacks, bool initDivuVov);

/* Limits of the memory sessions reserve for streaming; 0 selects the default (32 MiB, 10 MiB). A
 * stream limit above the total is cut to the total. */
void Nfc_SetServerMemoryLimits(uint32_t maxMemory, uint32_t maxStreamMemory);
/* Reserves size bytes on counter (the stream counter or the total counter) within its limit;
 * NFC_NO_MEMORY leaves the counter as it was. */
NfcErrorCode NfcCheckAndReserveMem(std::atomic<uint32_t> *counter, uint32_t size);
/* Reserves on the total counter, then on the stream counter (undoing the first on failure). */
NfcErrorCode NfcReserveStreamMem(uint32_t size);
void NfcUnreserveStreamMem(uint32_t size);

/* "[NFC ERROR] " lines at the warning level, unless the NFC log level is 0; "[NFC DEBUG] " lines
 * at the informational level when it is above 3. At most 1024 bytes each. */
void NfcError(const char *format, ...) __attribute__((format(printf, 1, 2)));
void NfcDebug(const char *format, ...) __attribute__((format(printf, 1, 2)));

/*
 * The disk-library binding: a table of the disk library's exported wrapper functions, bound entry
 * by entry on first use.
 */

/* Allocates the table, binds and calls DivuVovWrap_Init; false (and no table) when that fails. */
bool Nfc_DivuVov_Init(void);
/* Binds and calls DivuVovWrap_Exit, then frees the table. */
void Nfc_DivuVov_Exit(void);
