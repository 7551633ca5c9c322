/*
 * The NFC library's process-wide settings: time-outs, path callbacks, the memory that sessions
 * reserve for streaming, the legal session-state transitions, and the two log writers.
 */
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "log.h"
#include "nfcLibInt.h"
#include "ssl.h"
#include "str.h"
#include "util.h"

// Holds the settings that the rest of the library reads and keeps the byte budget for streaming
// memory. Nfc_Init fills the settings and the transition table and puts the counters and limits
// back to their defaults, so limits given to Nfc_SetServerMemoryLimits last only until the next
// Nfc_Init. Stream memory is charged to two counters, the total and the stream share, each checked
// against its own limit. Only the counters are atomic; the other globals are plain and written
// without a lock.
NfcTimeouts gNfcTimeouts = {
    .acceptTimeoutMs = 180000,
    .requestTimeoutMs = 180000,
    .readTimeoutMs = 60000,
    .writeTimeoutSlice = 6000,
    .fssrvrTimeoutMs = 0,
    .fssrvrWriteTimeoutMs = 0,
    .pingsOnReadTimeout = 1,
};
NfcFilePathCBs *gFilePathCBs = nullptr;

bool nfcLegalTransitions[NFC_NUM_STATES][NFC_NUM_STATES];
// 0 silences NfcError and NfcDebug alike; NfcError writes from 1 up, NfcDebug only from 4 up.
uint32_t nfcLogLevel = 0;
std::atomic<uint32_t> nfcMemReserved{0};
std::atomic<uint32_t> nfcStreamMemReserved{0};
uint32_t nfcMaxMemory = NFC_DEFAULT_MAX_MEMORY;
uint32_t nfcMaxStreamMemory = NFC_DEFAULT_MAX_STREAM_MEMORY;

namespace {

/* The legal targets of each state. */
struct NfcTransitionRow {
  uint32_t from;
  uint32_t targets[9];
  // Tells how many targets are used. The unused slots hold 0, which is itself a state, so they
  // cannot mark their own end.
  uint32_t count;
};
// State 6 fills all nine target slots, so a tenth target needs a larger array. States 9 to 13 lead
// only back to 6, not straight to 0.
constexpr NfcTransitionRow kTransitions[] = {
    {0, {0, 1, 3, 5, 6}, 5},
    {1, {0, 2}, 2},
    {2, {0, 2}, 2},
    {3, {0, 4}, 2},
    {4, {0, 4}, 2},
    {5, {0}, 1},
    {6, {0, 6, 7, 8, 9, 10, 11, 12, 13}, 9},
    {7, {0, 6, 7}, 3},
    {8, {0, 6, 8}, 3},
    {9, {6}, 1},
    {10, {6}, 1},
    {11, {6}, 1},
    {12, {6}, 1},
    {13, {6}, 1},
};

char *NfcCopyPath(const char *path) {
  return Util_SafeStrdup(path);
}

/* Writes prefix and the formatted text, at most 1024 bytes in all, to the log at level. */
void NfcLogV(uint32_t level, const char *prefix, const char *format, va_list arguments) {
  char line[1024];
  size_t prefixLength = strlen(prefix);
  // Copies the NUL too, so the line is a valid string before the text is added. The prefix must be
  // shorter than the buffer, as its length is not checked here.
  memcpy(line, prefix, prefixLength + 1);
  Str_Vsnprintf(line + prefixLength, sizeof line - prefixLength, format, arguments);
  size_t length = strlen(line);
  // Adds a newline only where the text lacks one. The line goes through "%s" so that a percent
  // sign in it is not read as a format again.
  Log_Level(level, length > 0 && line[length - 1] == '\n' ? "%s" : "%s\n", line);
}

}  // namespace

bool Nfc_Init(uint32_t logLevel, int32_t acceptTimeoutMs, int32_t requestTimeoutMs,
              int32_t readTimeoutMs, int32_t writeTimeoutMs, int32_t fssrvrTimeoutMs,
              int32_t fssrvrWriteTimeoutMs, int32_t pingsOnReadTimeout,
              const NfcFilePathCBs *pathCallbacks, bool initDivuVov) {
  nfcLogLevel = logLevel;
  // A negative time-out keeps the value in force, which after an earlier call need not be the
  // default; 0 is stored as given.
  if (acceptTimeoutMs >= 0) {
    gNfcTimeouts.acceptTimeoutMs = static_cast<uint32_t>(acceptTimeoutMs);
  }
  if (requestTimeoutMs >= 0) {
    gNfcTimeouts.requestTimeoutMs = static_cast<uint32_t>(requestTimeoutMs);
  }
  if (readTimeoutMs >= 0) {
    gNfcTimeouts.readTimeoutMs = static_cast<uint32_t>(readTimeoutMs);
  }
  if (writeTimeoutMs >= 0) {
    // Stores a hundredth of the time-out in whole numbers: 60000 gives 600, and anything below 100
    // gives 0.
    gNfcTimeouts.writeTimeoutSlice = static_cast<uint32_t>(writeTimeoutMs) / 100;
  }
  if (fssrvrTimeoutMs >= 0) {
    gNfcTimeouts.fssrvrTimeoutMs = static_cast<uint32_t>(fssrvrTimeoutMs);
  }
  if (fssrvrWriteTimeoutMs >= 0) {
    gNfcTimeouts.fssrvrWriteTimeoutMs = static_cast<uint32_t>(fssrvrWriteTimeoutMs);
  }
  // Unlike the time-outs, 0 also leaves the current value here.
  if (pingsOnReadTimeout > 0) {
    gNfcTimeouts.pingsOnReadTimeout = static_cast<uint32_t>(pingsOnReadTimeout);
  }

  free(gFilePathCBs);
  gFilePathCBs = static_cast<NfcFilePathCBs *>(Util_SafeCalloc(1, sizeof(NfcFilePathCBs)));
  // The caller's struct is copied, so it need not outlive the call. It is taken whole: a null
  // member is not replaced by the default.
  if (pathCallbacks != nullptr) {
    *gFilePathCBs = *pathCallbacks;
  } else {
    gFilePathCBs->localizePath = NfcCopyPath;
    gFilePathCBs->secondPath = NfcCopyPath;
  }

  // Forgets earlier reservations, so none may be outstanding: giving one back afterwards would
  // take the unsigned counters below zero.
  nfcMemReserved.store(0);
  nfcStreamMemReserved.store(0);
  nfcMaxMemory = NFC_DEFAULT_MAX_MEMORY;
  nfcMaxStreamMemory = NFC_DEFAULT_MAX_STREAM_MEMORY;

  memset(nfcLegalTransitions, 0, sizeof nfcLegalTransitions);
  for (const NfcTransitionRow &row : kTransitions) {
    for (uint32_t i = 0; i < row.count; i++) {
      nfcLegalTransitions[row.from][row.targets[i]] = true;
    }
  }

  // Loaded with the first secured connection.
  SSL_InitOnDemand(nullptr, nullptr, nullptr);
  // Everything above stays set even when this last step returns false.
  return initDivuVov ? Nfc_DivuVov_Init() : true;
}

void Nfc_SetServerMemoryLimits(uint32_t maxMemory, uint32_t maxStreamMemory) {
  nfcMaxMemory = maxMemory == 0 ? NFC_DEFAULT_MAX_MEMORY : maxMemory;
  // A limit above the default is only warned about; it still applies.
  if (maxMemory > NFC_DEFAULT_MAX_MEMORY) {
    Warning("%s : maxMemLimit is greater than the default Nfc limit\n", __func__);
  }
  nfcMaxStreamMemory = maxStreamMemory == 0 ? NFC_DEFAULT_MAX_STREAM_MEMORY : maxStreamMemory;
  if (maxStreamMemory > NFC_DEFAULT_MAX_STREAM_MEMORY) {
    Warning("%s : maxMemStreamLimit is greater than the default Nfc limit\n", __func__);
  }
  // Compares the values in force, after 0 has become a default: a total of 0x500000 with a stream
  // limit of 0 gives 0xA00000, which is cut to 0x500000.
  if (nfcMaxStreamMemory > nfcMaxMemory) {
    NfcError(
        "%s : maxStreamMemLimit is greater than maxMemLimit. Limiting maxStreamMemLimit to "
        "maxMemLimit",
        __func__);
    nfcMaxStreamMemory = nfcMaxMemory;
  }
}

// Adds size to counter if the sum stays within that counter's limit; reaching the limit exactly is
// allowed. On failure the counter gets back what was added.
NfcErrorCode NfcCheckAndReserveMem(std::atomic<uint32_t> *counter, uint32_t size) {
  if (size > nfcMaxMemory) {
    NfcError(
        "%s: Cannot allocate memory of size %u because it will increase the memory beyond "
        "the maximum allocated memory for NFC",
        __func__, size);
    return NFC_NO_MEMORY;
  }
  // The limit is chosen by the counter's address: any counter but the stream one is held to the
  // total limit.
  uint32_t limit = counter == &nfcStreamMemReserved ? nfcMaxStreamMemory : nfcMaxMemory;
  // Adds first and checks afterwards, so two threads cannot both pass on the same old value. With
  // the default stream limit of 10 MiB and 8 MiB in use, a request for 4 MiB makes 12 MiB, is
  // refused and is taken off again. Until then another thread sees the higher sum and may be
  // refused too.
  uint32_t previous = counter->fetch_add(size);
  // In 64 bits: a sum past 4 GiB must not wrap below the limit.
  if (static_cast<uint64_t>(previous) + size > limit) {
    NfcError(
        "%s: Cannot allocate any more memory as NFC is already using %u and allocating %u "
        "will make it more than the maximum allocated: %u. Please close some sessions and "
        "try again",
        __func__, previous, size, limit);
    counter->fetch_sub(size);
    return NFC_NO_MEMORY;
  }
  return NFC_SUCCESS;
}

NfcErrorCode NfcReserveStreamMem(uint32_t size) {
  NfcErrorCode error = NfcCheckAndReserveMem(&nfcMemReserved, size);
  if (error != NFC_SUCCESS) {
    return error;
  }
  error = NfcCheckAndReserveMem(&nfcStreamMemReserved, size);
  if (error != NFC_SUCCESS) {
    // The total was already charged, so it is given back; a failed call leaves neither counter
    // raised.
    nfcMemReserved.fetch_sub(size);
    return error;
  }
  NfcDebug("%s: Allocated stream memory of size %u", __func__, size);
  return NFC_SUCCESS;
}

// Must be called once for each successful NfcReserveStreamMem, with the same size; nothing here
// checks that the counters hold that much.
void NfcUnreserveStreamMem(uint32_t size) {
  nfcMemReserved.fetch_sub(size);
  nfcStreamMemReserved.fetch_sub(size);
  NfcDebug("%s: Freed stream memory of size %u", __func__, size);
}

void NfcError(const char *format, ...) {
  if (nfcLogLevel == 0) {
    return;
  }
  va_list arguments;
  va_start(arguments, format);
  NfcLogV(LOG_LEVEL_WARNING, "[NFC ERROR] ", format, arguments);
  va_end(arguments);
}

void NfcDebug(const char *format, ...) {
  if (nfcLogLevel <= 3) {
    return;
  }
  va_list arguments;
  va_start(arguments, format);
  NfcLogV(LOG_LEVEL_INFO, "[NFC DEBUG] ", format, arguments);
  va_end(arguments);
}
