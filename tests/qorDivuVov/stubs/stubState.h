/*
 * What the stub transport plugin and the stub management library record and answer. A test
 * reaches a stub's record through dlsym on the loaded library ("StubPlugin_State",
 * "StubMell_State") and steers the stub through it.
 */
#pragma once

#include <cstdint>

#include "qorDivuVov.h"

struct StubPluginState {
  /* Answers. */
  const char *initModes;   /* init's result */
  uintptr_t connectResult; /* connect's result */
  const char *modes;       /* getModes' result */
  const char *paths[4];    /* the iteration's entries: disk path and mode */
  const char *modeNames[4];
  int numEntries;
  QorError openFirstError;
  /* Calls seen. */
  int initCalls;
  int exitCalls;
  char initTmpDirectory[512];
  char initAvailableModes[128];
  int32_t initLogLevel;
  int connectCalls;
  int disconnectCalls;
  bool connectReadOnly;
  char connectSnapshotRef[128];
  char setModes[128];
  int openFirstCalls;
  int openNextCalls;
  int endOpenCalls;
  uint32_t openFlags;
  /* Clean-up: its answer, and the calls and server seen. */
  QorError cleanupResult;
  uint32_t cleanupCounts[2];
  int cleanupCalls;
  char cleanupServer[64];
};

struct StubMellState {
  /* Answers. */
  QorError initResult;
  QorError ticketResult;
  QorDivuVovMellTicket ticket;
  /* Calls seen. */
  int initCalls;
  int exitCalls;
  int getTicketCalls;
  int freeTicketCalls;
  bool logHandlerGiven;
  char ticketDiskPath[256];
  bool ticketReadOnly;
  /* Access preparation: its answer, and the calls seen. */
  QorError allowDrevanResult;
  int allowDrevanCalls;
  bool allowDrevanAllow;
  char allowDrevanVmRef[128];
  char allowDrevanVmSpec[128];
};
