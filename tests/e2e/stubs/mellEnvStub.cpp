/*
 * A management web-service library made by the tests for whole-program runs: it issues a ticket
 * for the host and thumbprint its environment names (OSTREL_TEST_MELL_HOST,
 * OSTREL_TEST_MELL_THUMBPRINT), the stand-in for what the real library asks its server.
 */
#include <cstdlib>

#include "qorDivuVov.h"

namespace {

char kService[] = "ha-nfc";
char kTicket[] = "stub-ticket";
char kEmpty[] = "";

QorDivuVovMellTicket ticket;

char *FromEnvironment(const char *name) {
  char *value = getenv(name);
  return value != nullptr ? value : kEmpty;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) QorError QorDivuVovMell_GetNfcTicket(
    const QorDivuVovConnectParams *params, const char *, bool, QorDivuVovMellTicket **out) {
  ticket.host = FromEnvironment("OSTREL_TEST_MELL_HOST");
  ticket.service = kService;
  ticket.sessionTicket = kTicket;
  ticket.thumbprint = FromEnvironment("OSTREL_TEST_MELL_THUMBPRINT");
  ticket.port = static_cast<int32_t>(params->port);
  *out = &ticket;
  return 0;
}

__attribute__((visibility("default"))) void QorDivuVovMell_FreeNfcTicket(QorDivuVovMellTicket *) {}

__attribute__((visibility("default"))) QorError QorDivuVovMell_Init(QorDivuVovGenericLogFunc,
                                                                    QorDivuVovGenericLogFunc) {
  return 0;
}

__attribute__((visibility("default"))) void QorDivuVovMell_Exit(void) {}

__attribute__((visibility("default"))) QorError QorDivuVovMell_AllowDrevan(
    const QorDivuVovConnectParams *, const char *, bool) {
  return 0;
}
}
