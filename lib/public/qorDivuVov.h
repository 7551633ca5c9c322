/*
 * QorDivuVov: the disk kit through which the mount application reaches disks. Every operation
 * returns a QorError. This header holds the kit's process start and stop and its connection
 * parameters; the disk operations join it as the kit grows.
 */
#pragma once

#include <cstdarg>
#include <cstdint>

#include "qorError.h"

/* A caller's log, warning or panic output: a printf format and its arguments. */
typedef void (*QorDivuVovGenericLogFunc)(const char *format, va_list arguments);

/* Credential types of QorDivuVovConnectParams. */
enum {
  QORDIVUVOV_CRED_USERNAME_PASSWORD = 1,
  QORDIVUVOV_CRED_THREE_TEXTS = 2, /* all three texts required */
  QORDIVUVOV_CRED_TICKET = 3,
  QORDIVUVOV_CRED_NONE = 4,
};

/* The ticket credential: where the session ticket is valid and the ticket itself. */
struct QorDivuVovTicketCredentials {
  char *service;
  char *ticket;
};

/* How to reach a disk: a NULL serverName means a local connection. */
struct QorDivuVovConnectParams {
  char *vmSpec;     /* the virtual machine on the management server, "vmPath=<inventory path>" */
  char *serverName; /* host name or address */
  char *thumbprint; /* the server certificate's thumbprint */
  uint32_t verifyCertificates;
  uint32_t credType; /* QORDIVUVOV_CRED_* */
  union {
    struct {
      char *userName;
      char *password;
      char *third; /* type 2 only */
    } text;
    QorDivuVovTicketCredentials *ticket; /* type 3 */
  } credentials;
  uint32_t port;
};

/* Starts the kit for a caller of interface version major.minor, with its three outputs and the
 * library directory; configFile names the kit's configuration file or is NULL. */
QorError QorDivuVov_InitEx(uint32_t major, uint32_t minor, QorDivuVovGenericLogFunc log,
                           QorDivuVovGenericLogFunc warning, QorDivuVovGenericLogFunc panic,
                           const char *libDir, const char *configFile);
/* QorDivuVov_InitEx without a configuration file. */
QorError QorDivuVov_Init(uint32_t major, uint32_t minor, QorDivuVovGenericLogFunc log,
                         QorDivuVovGenericLogFunc warning, QorDivuVovGenericLogFunc panic,
                         const char *libDir);
/* Undoes one successful init; the last one shuts the kit down. */
void QorDivuVov_Exit(void);
