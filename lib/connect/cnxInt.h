/*
 * What the connection set-up and the line protocol share.
 */
#pragma once

#include <string>

#include "cnx.h"

/* Records the error (code and formatted text) and closes the live socket. */
void CnxSetError(CnxConnection *connection, int32_t code, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
/* Records why the connection failed, as one line for the user (see Cnx_GetLastFailureCause). */
void CnxSetCause(CnxConnection *connection, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
/* The service the parameters name, as failure causes name it: "the service at HOST:PORT", or
 * "the local authorization service". */
std::string CnxServiceText(const CnxConnectParams *params);
/* Frees the SSL stream (never closing the descriptor) and closes the live descriptor. */
void CnxCloseLive(CnxConnection *connection);
/* A stored reply without the code in front of each line, as an error text (a new string). */
char *CnxAuthdStripCodes(const char *reply);
/* The read time-out in effect, in milliseconds. */
int CnxReadTimeoutMs(void);
/* When an exchange that starts now must be over (system uptime in milliseconds). */
uint64_t CnxDeadline(void);
/* One line (without "\r\n") of at most size - 1 bytes, read before the deadline; false with the
 * error recorded. */
bool CnxReadLine(CnxConnection *connection, char *line, size_t size, uint64_t deadline);
