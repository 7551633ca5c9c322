/*
 * A transport plugin made by the tests. STUB_MAJOR and STUB_MINOR set its version; with
 * STUB_NO_ENTRY its descriptor stands under another name.
 */
#include <cstdio>
#include <cstring>

#include "stubState.h"

#ifndef STUB_MAJOR
// A value given by the build wins over these defaults, so one source can yield plugins of several
// versions; with neither macro set, the descriptor says 2.0.
#define STUB_MAJOR 2
#endif
#ifndef STUB_MINOR
#define STUB_MINOR 0
#endif

extern "C" {
// Default visibility and C linkage keep this object findable by its plain name in the loaded
// library. numEntries starts at 0, so an open yields an empty iterator until entries are filled
// in.
__attribute__((visibility("default"))) StubPluginState StubPlugin_State = {
    .initModes = "stubHot:file",
    .connectResult = 0x5150,
    .modes = "stubHot",
    .paths = {},
    .modeNames = {},
    .numEntries = 0,
    .openFirstError = 0,
    .initCalls = 0,
    .exitCalls = 0,
    .initTmpDirectory = {},
    .initAvailableModes = {},
    .initLogLevel = 0,
    .connectCalls = 0,
    .disconnectCalls = 0,
    .connectReadOnly = false,
    .connectSnapshotRef = {},
    .setModes = {},
    .openFirstCalls = 0,
    .openNextCalls = 0,
    .endOpenCalls = 0,
    .openFlags = 0,
    .cleanupResult = 0,
    .cleanupCounts = {},
    .cleanupCalls = 0,
    .cleanupServer = {},
};
}

namespace {

StubPluginState &State() {
  return StubPlugin_State;
}

// Text that is too long is cut at size - 1 characters and still ends with a zero. A null source is
// recorded as "(null)", which tells it apart from an empty string.
void Copy(char *to, size_t size, const char *from) {
  snprintf(to, size, "%s", from != nullptr ? from : "(null)");
}

const char *StubInit(const char *tmpDirectory, const char *availableModes, int32_t logLevel) {
  State().initCalls++;
  Copy(State().initTmpDirectory, sizeof State().initTmpDirectory, tmpDirectory);
  Copy(State().initAvailableModes, sizeof State().initAvailableModes, availableModes);
  State().initLogLevel = logLevel;
  return State().initModes;
}

void StubExit(void) {
  State().exitCalls++;
}

// connectResult is handed out as the handle. The other functions here ignore the handle they get,
// so a test may choose any value.
uintptr_t StubConnect(const QorDivuVovConnectParams *, const char *snapshotRef, bool readOnly) {
  State().connectCalls++;
  State().connectReadOnly = readOnly;
  Copy(State().connectSnapshotRef, sizeof State().connectSnapshotRef, snapshotRef);
  return State().connectResult;
}

void StubDisconnect(uintptr_t) {
  State().disconnectCalls++;
}

const char *StubGetModes(uintptr_t) {
  return State().modes;
}

void StubSetModes(uintptr_t, const char *modes) {
  Copy(State().setModes, sizeof State().setModes, modes);
}

/* The entry index rides in current, plus one so that the first entry is not NULL. */
void StubPoint(QorDivuVovTransportIterator *iterator, intptr_t index) {
  if (index >= State().numEntries) {
    *iterator = QorDivuVovTransportIterator{};
    return;
  }
  // The stored number is also the index of the next entry. With two entries, current is 1 after
  // the first and 2 after the second; StubOpenNext then passes 2 and gets a cleared iterator. Its
  // null current would read as index 0, so a caller must stop there or the walk starts again.
  iterator->current = reinterpret_cast<void *>(index + 1);
  iterator->diskPath = State().paths[index];
  iterator->modeName = State().modeNames[index];
}

// The iterator is filled even when openFirstError is set, so an error can arrive together with an
// entry.
QorError StubOpenFirst(uintptr_t, const char *, uint32_t openFlags,
                       QorDivuVovTransportIterator *iterator) {
  State().openFirstCalls++;
  State().openFlags = openFlags;
  StubPoint(iterator, 0);
  return State().openFirstError;
}

QorError StubOpenNext(uintptr_t, QorDivuVovTransportIterator *iterator) {
  State().openNextCalls++;
  StubPoint(iterator, reinterpret_cast<intptr_t>(iterator->current));
  return 0;
}

void StubEndOpen(uintptr_t, QorDivuVovTransportIterator *) {
  State().endOpenCalls++;
}

// The counts are written whatever cleanupResult says, and either pointer may be null.
QorError StubCleanup(const QorDivuVovConnectParams *params, uint32_t *numCleanedUp,
                     uint32_t *numRemaining) {
  State().cleanupCalls++;
  Copy(State().cleanupServer, sizeof State().cleanupServer,
       params != nullptr ? params->serverName : nullptr);
  if (numCleanedUp != nullptr) {
    *numCleanedUp = State().cleanupCounts[0];
  }
  if (numRemaining != nullptr) {
    *numRemaining = State().cleanupCounts[1];
  }
  return State().cleanupResult;
}

}  // namespace

#ifdef STUB_NO_ENTRY
#define STUB_ENTRY_POINT TransportPlugin_OtherName
#else
#define STUB_ENTRY_POINT TransportPlugin_EntryPoint
#endif
// The extern "C" also gives the descriptor external linkage; a const object at namespace scope
// would otherwise be local to this file and could not be looked up by name.
extern "C" __attribute__((visibility("default")))
const QorDivuVovTransportPlugin STUB_ENTRY_POINT = {
    .majorVersion = STUB_MAJOR,
    .minorVersion = STUB_MINOR,
    .init = StubInit,
    .exit = StubExit,
    .connect = StubConnect,
    .disconnect = StubDisconnect,
    .getModes = StubGetModes,
    .setModes = StubSetModes,
    .openFirst = StubOpenFirst,
    .openNext = StubOpenNext,
    .endOpen = StubEndOpen,
    .cleanup = StubCleanup,
};
