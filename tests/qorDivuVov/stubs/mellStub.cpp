/*
 * A management web-service library made by the tests: it issues the ticket its record holds.
 */
#include <cstdio>

#include "stubState.h"

extern "C" {

// Answers the kit's management calls from one exported record: each function counts its call, and
// those with arguments or results worth checking copy or return them through the same record. C
// linkage and default visibility keep the names plain and exported, so that dlsym can find them.
__attribute__((visibility("default"))) StubMellState StubMell_State = {
    .initResult = 0,
    .ticketResult = 0,
    .ticket = {},
    .initCalls = 0,
    .exitCalls = 0,
    .getTicketCalls = 0,
    .freeTicketCalls = 0,
    .logHandlerGiven = false,
    .ticketDiskPath = {},
    .ticketReadOnly = false,
    .allowDrevanResult = 0,
    .allowDrevanCalls = 0,
    .allowDrevanAllow = false,
    .allowDrevanVmRef = {},
    .allowDrevanVmSpec = {},
};

__attribute__((visibility("default"))) QorError QorDivuVovMell_GetNfcTicket(
    const QorDivuVovConnectParams *, const char *diskPath, bool readOnly,
    QorDivuVovMellTicket **ticket) {
  StubMell_State.getTicketCalls++;
  snprintf(StubMell_State.ticketDiskPath, sizeof StubMell_State.ticketDiskPath, "%s", diskPath);
  StubMell_State.ticketReadOnly = readOnly;
  // The call is counted and its arguments kept even when it fails, but the caller's ticket pointer
  // is then left untouched.
  if (StubMell_State.ticketResult != 0) {
    return StubMell_State.ticketResult;
  }
  *ticket = &StubMell_State.ticket;
  return 0;
}

// Only counts, because the ticket lent out is part of the record and must stay usable for the next
// request.
__attribute__((visibility("default"))) void QorDivuVovMell_FreeNfcTicket(QorDivuVovMellTicket *) {
  StubMell_State.freeTicketCalls++;
}

__attribute__((visibility("default"))) QorError QorDivuVovMell_Init(
    QorDivuVovGenericLogFunc log, QorDivuVovGenericLogFunc warning) {
  StubMell_State.initCalls++;
  StubMell_State.logHandlerGiven = log != nullptr && warning != nullptr;
  return StubMell_State.initResult;
}

__attribute__((visibility("default"))) void QorDivuVovMell_Exit(void) {
  StubMell_State.exitCalls++;
}

__attribute__((visibility("default"))) QorError QorDivuVovMell_AllowDrevan(
    const QorDivuVovConnectParams *params, const char *vmRef, bool allow) {
  StubMell_State.allowDrevanCalls++;
  StubMell_State.allowDrevanAllow = allow;
  snprintf(StubMell_State.allowDrevanVmRef, sizeof StubMell_State.allowDrevanVmRef, "%s", vmRef);
  // A null vmSpec is kept as an empty string, since "%s" must not be given a null pointer.
  snprintf(StubMell_State.allowDrevanVmSpec, sizeof StubMell_State.allowDrevanVmSpec, "%s",
           params != nullptr && params->vmSpec != nullptr ? params->vmSpec : "");
  return StubMell_State.allowDrevanResult;
}
}
