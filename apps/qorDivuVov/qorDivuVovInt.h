/*
 * The disk kit's process-wide state and the records behind its opaque handles, shared by its
 * init, connection and disk files.
 */
#pragma once

#include <cstdio>

#include "qorDivuVov.h"

struct DiskHandle;
struct MXUserExclLock;

struct QorDivuVovConnection {
  uint32_t isRemote; /* 1 remote, 0 local */
  QorDivuVovConnectParams params;
  uintptr_t pluginConnection; /* 0 when none */
  bool readOnly;
};

struct QorDivuVovHandle {
  DiskHandle *diskHandle;
  char *modeName; /* "file", "nbd" or the plugin's mode */
};

/* The management web-service library's entry points. */
struct QorDivuVovMell {
  void *library;
  QorDivuVovMellGetNfcTicketFunc getNfcTicket;
  QorDivuVovMellFreeNfcTicketFunc freeNfcTicket;
  QorDivuVovMellInitFunc init;
  QorDivuVovMellExitFunc exit;
  QorDivuVovMellAllowDrevanFunc allowDrevan;
};

struct QorDivuVovState {
  int32_t initCount;
  MXUserExclLock *lock;
  QorDivuVovGenericLogFunc logFunc;
  QorDivuVovGenericLogFunc warningFunc;
  QorDivuVovGenericLogFunc panicFunc;
  FILE *logFile; /* open only while a callback is missing */
  char *libDir;
  char *tmpDir;
  int32_t verifyCertificates;
  char *availableModes;
  char *modesInUse;
  void *pluginLibrary;                     /* stays loaded after exit */
  const QorDivuVovTransportPlugin *plugin; /* in use when not NULL */
  QorDivuVovMell mell;
};

extern QorDivuVovState qorDivuVovState;

/* Says why the management library is not there, where a remote disk needs it: its load failure
 * is only logged at init, as a run with local disks alone never needs it. */
void QorDivuVovWarnMellMissing(void);

struct SSLVerifyParam;
/* A record that judges the certificate of host by its name and the thumbprint the memory
 * database keeps for it (none: the chain alone). */
void QorDivuVovFillVerifyParam(const char *host, SSLVerifyParam *verify);
/* The ticket's thumbprint recorded for its host when the host has none yet. */
void QorDivuVovRegisterTicketThumbprint(const QorDivuVovMellTicket *ticket);
/* Forgets the failure causes of an earlier open of this thread (the kit's and the connection's). */
void QorDivuVovClearFailureCause(void);
/* QOR_E_FILE_NAME_INVALID, with a log line and the cause for the user, for a disk path that a
 * remote disk path cannot carry; QOR_OK otherwise. */
QorError QorDivuVovCheckRemoteDiskPath(const char *diskPath);
/* value with its terminator into buffer; *requiredSize (when given) is always its length + 1.
 * QOR_E_BUFFER_TOOSMALL when it does not fit (a NULL buffer only asks for the size). */
QorError QorDivuVovCopyText(const char *value, char *buffer, size_t bufferSize,
                            size_t *requiredSize);
