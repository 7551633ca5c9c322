/*
 * A management web-service library made by the tests for whole-program runs: it issues a ticket
 * for the host, thumbprint and service its environment names (OSTREL_TEST_MELL_HOST,
 * OSTREL_TEST_MELL_THUMBPRINT, OSTREL_TEST_MELL_SERVICE, "ha-nfc" when unset), the stand-in for
 * what the real library asks its server. With OSTREL_TEST_MELL_CALLS naming a file, each ticket
 * asked for adds a line with the disk path to it.
 */
#include <cstdio>
#include <cstdlib>

#include "qorDivuVov.h"

namespace {

char kService[] = "ha-nfc";
char kTicket[] = "stub-ticket";
char kEmpty[] = "";

QorDivuVovMellTicket ticket;

char *FromEnvironment(const char *name, char *fallback) {
  char *value = getenv(name);
  return value != nullptr ? value : fallback;
}

void NoteCall(const char *diskPath) {
  const char *calls = getenv("OSTREL_TEST_MELL_CALLS");
  FILE *file = calls != nullptr ? fopen(calls, "a") : nullptr;
  if (file != nullptr) {
    fprintf(file, "%s\n", diskPath != nullptr ? diskPath : "(null)");
    fclose(file);
  }
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) QorError QorDivuVovMell_GetNfcTicket(
    const QorDivuVovConnectParams *params, const char *diskPath, bool, QorDivuVovMellTicket **out) {
  NoteCall(diskPath);
  ticket.host = FromEnvironment("OSTREL_TEST_MELL_HOST", kEmpty);
  ticket.service = FromEnvironment("OSTREL_TEST_MELL_SERVICE", kService);
  ticket.sessionTicket = kTicket;
  ticket.thumbprint = FromEnvironment("OSTREL_TEST_MELL_THUMBPRINT", kEmpty);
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
