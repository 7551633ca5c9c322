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

/*
 * Connections and disks.
 */

/* A connection made by QorDivuVov_Connect: local, or to the server the parameters name. */
struct QorDivuVovConnection;
/* An open disk, owned by the caller from QorDivuVov_Open until QorDivuVov_Close. */
struct QorDivuVovHandle;

/* Open flag: the disk is opened read-only. */
constexpr uint32_t QORDIVUVOV_FLAG_OPEN_READ_ONLY = 4;

/* Sectors of QorDivuVov_Read and QorDivuVov_Write are 512 bytes. */
constexpr uint32_t QORDIVUVOV_SECTOR_SIZE = 512;

/* Cylinders, heads and sectors of a disk's geometry. */
struct QorDivuVovGeometry {
  uint32_t cylinders;
  uint32_t heads;
  uint32_t sectors;
};

/* Adapter types of QorDivuVovInfo. */
enum {
  QORDIVUVOV_ADAPTER_IDE = 1,
  QORDIVUVOV_ADAPTER_SCSI_BUSLOGIC = 2,
  QORDIVUVOV_ADAPTER_SCSI_LSILOGIC = 3,
  QORDIVUVOV_ADAPTER_UNKNOWN = 256,
};

/* The information record of an open disk; free with QorDivuVov_FreeInfo. */
struct QorDivuVovInfo {
  QorDivuVovGeometry biosGeo;
  QorDivuVovGeometry physGeo;
  uint64_t capacity; /* in 512-byte sectors */
  uint32_t adapterType;
  uint32_t numLinks;
  char *parentFileNameHint; /* NULL when the disk has no parent hint */
  char *uuid;               /* NULL when the disk has none */
};

/* A new connection: local when params is NULL or names no server. */
QorError QorDivuVov_Connect(const QorDivuVovConnectParams *params,
                            QorDivuVovConnection **connection);
/* Ends and frees a connection; QOR_E_DISK_INVALID_CONNECTION for NULL. */
QorError QorDivuVov_Disconnect(QorDivuVovConnection *connection);

/* Opens the disk at path on the connection; flags QORDIVUVOV_FLAG_OPEN_*. */
QorError QorDivuVov_Open(QorDivuVovConnection *connection, const char *path, uint32_t flags,
                         QorDivuVovHandle **handle);
/* Closes the disk and frees the handle; QOR_E_INVALID_HANDLE for NULL. */
QorError QorDivuVov_Close(QorDivuVovHandle *handle);

/* One synchronous transfer of numSectors 512-byte sectors from startSector, straight to or from
 * the caller's buffer. QOR_E_INVALID_HANDLE for a NULL handle, QOR_E_INVALID_ARG for a NULL
 * buffer. */
QorError QorDivuVov_Read(QorDivuVovHandle *handle, uint64_t startSector, uint64_t numSectors,
                         uint8_t *buffer);
QorError QorDivuVov_Write(QorDivuVovHandle *handle, uint64_t startSector, uint64_t numSectors,
                          const uint8_t *buffer);

/* The disk's information record (free with QorDivuVov_FreeInfo). */
QorError QorDivuVov_GetInfo(QorDivuVovHandle *handle, QorDivuVovInfo **info);
/* NULL is accepted. */
void QorDivuVov_FreeInfo(QorDivuVovInfo *info);
