/*
 * QorDivuVov: the disk kit through which the mount application reaches disks. Every operation
 * returns a QorError. The kit's process start and stop, its connections (local, or to a server
 * with credentials) and the operations on one open disk.
 *
 * Two optional libraries outside the system plug into the kit: a transport plugin
 * ("<libdir>/lib32/libdivuVovPlugin.so", descriptor QorDivuVovTransportPlugin under the symbol
 * "TransportPlugin_EntryPoint") and a management web-service library ("libqorDivuVovMell.so",
 * entries QorDivuVovMell_*) that issues NFC tickets. The records they exchange with the kit stand
 * here.
 */
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "qorError.h"

/* A caller's log, warning or panic output: a printf format and its arguments. */
typedef void (*QorDivuVovGenericLogFunc)(const char *format, va_list arguments);

/* The newest interface version the kit serves. */
constexpr uint32_t QORDIVUVOV_VERSION_MAJOR = 5;
constexpr uint32_t QORDIVUVOV_VERSION_MINOR = 1;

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

/*
 * Process start and stop.
 */

/* Starts the kit for a caller of interface version major.minor (at most 5.1), with its three
 * outputs and the library directory; configFile names the kit's configuration file or is NULL.
 * Only the first of nested calls does the work. */
QorError QorDivuVov_InitEx(uint32_t major, uint32_t minor, QorDivuVovGenericLogFunc log,
                           QorDivuVovGenericLogFunc warning, QorDivuVovGenericLogFunc panic,
                           const char *libDir, const char *configFile);
/* QorDivuVov_InitEx without a configuration file. */
QorError QorDivuVov_Init(uint32_t major, uint32_t minor, QorDivuVovGenericLogFunc log,
                         QorDivuVovGenericLogFunc warning, QorDivuVovGenericLogFunc panic,
                         const char *libDir);
/* Undoes one successful init; the last one shuts the kit down (closing every disk still open). */
void QorDivuVov_Exit(void);

/* The kit's own log and warning outputs: the caller's callbacks when given, else the kit's log
 * file (warnings also to standard error). */
void QorDivuVovLogFileHandler(const char *format, va_list arguments);
/* The descriptor of the kit's log file, -1 when it has none (the caller gave its outputs). */
int QorDivuVov_GetLogFileDescriptor(void);
void QorDivuVovStderrHandler(const char *format, va_list arguments);

/*
 * The transport plugin.
 */

/* Where an open through the plugin stands: a current entry (non-NULL) names the disk path to open
 * and the transport mode that path uses. Filled and advanced by the plugin. */
struct QorDivuVovTransportIterator {
  void *current;
  const char *diskPath;
  const char *modeName;
};

/* The plugin's descriptor, exported as "TransportPlugin_EntryPoint". Texts the plugin returns
 * stay the plugin's. */
struct QorDivuVovTransportPlugin {
  uint32_t majorVersion; /* must be 2 */
  int32_t minorVersion;  /* must be 0 or more */
  /* Modes text in use, or NULL. */
  const char *(*init)(const char *tmpDirectory, const char *availableModes, int32_t logLevel);
  void (*exit)(void);
  /* A plugin connection, 0 for none. */
  uintptr_t (*connect)(const QorDivuVovConnectParams *params, const char *snapshotRef,
                       bool readOnly);
  void (*disconnect)(uintptr_t connection);
  const char *(*getModes)(uintptr_t connection);
  void (*setModes)(uintptr_t connection, const char *modes);
  QorError (*openFirst)(uintptr_t connection, const char *path, uint32_t openFlags,
                        QorDivuVovTransportIterator *iterator);
  QorError (*openNext)(uintptr_t connection, QorDivuVovTransportIterator *iterator);
  void (*endOpen)(uintptr_t connection, QorDivuVovTransportIterator *iterator);
  QorError (*cleanup)(const QorDivuVovConnectParams *params, uint32_t *numCleanedUp,
                      uint32_t *numRemaining);
};

/* The required plugin version. */
constexpr uint32_t QORDIVUVOV_TRANSPORT_PLUGIN_MAJOR = 2;
constexpr int32_t QORDIVUVOV_TRANSPORT_PLUGIN_MINOR = 0;

/*
 * The management web-service library.
 */

/* An NFC ticket, owned by the library that issued it. */
struct QorDivuVovMellTicket {
  char *host;
  char *service; /* the URL scheme of the remote path */
  char *reserved;
  char *sessionTicket;
  char *thumbprint; /* of the server that honours the ticket */
  int32_t port;
};

typedef QorError (*QorDivuVovMellGetNfcTicketFunc)(const QorDivuVovConnectParams *params,
                                                   const char *diskPath, bool readOnly,
                                                   QorDivuVovMellTicket **ticket);
typedef void (*QorDivuVovMellFreeNfcTicketFunc)(QorDivuVovMellTicket *ticket);
typedef QorError (*QorDivuVovMellInitFunc)(QorDivuVovGenericLogFunc log,
                                           QorDivuVovGenericLogFunc warning);
typedef void (*QorDivuVovMellExitFunc)(void);
typedef QorError (*QorDivuVovMellAllowDrevanFunc)(const QorDivuVovConnectParams *params,
                                                  const char *vmRef, bool allow);

/*
 * Connections.
 */

/* A connection: local, or to the server the parameters name. */
struct QorDivuVovConnection;

/* A new connection: local when params is NULL or names no server; a remote one keeps a copy of
 * the parameters (QorDivuVovCopyConnectParams). QOR_E_DISK_NOINIT before init. */
QorError QorDivuVov_Connect(const QorDivuVovConnectParams *params,
                            QorDivuVovConnection **connection);
/* QorDivuVov_Connect; with a transport plugin, credential type 1 or 4 and a snapshot reference,
 * also a plugin connection (readOnly, and the transport modes text when given). */
QorError QorDivuVov_ConnectEx(const QorDivuVovConnectParams *params, bool readOnly,
                              const char *snapshotRef, const char *transportModes,
                              QorDivuVovConnection **connection);
/* Ends and frees a connection; QOR_E_DISK_INVALID_CONNECTION for NULL. */
QorError QorDivuVov_Disconnect(QorDivuVovConnection *connection);
/* A new copy of the connection's parameters (free with QorDivuVov_FreeConnectParams). */
QorError QorDivuVov_GetConnectParams(const QorDivuVovConnection *connection,
                                     QorDivuVovConnectParams **params);
/* Frees the texts the credential type owns, the VM specification, the server name and the
 * record (which the kit allocated); NULL is accepted. Passwords are wiped first. */
void QorDivuVov_FreeConnectParams(QorDivuVovConnectParams *params);

/* Copies source into destination: the server name becomes its IPv4 address and the thumbprint is
 * recorded for it when a thumbprint is given; the certificate word is the kit's setting. */
QorError QorDivuVovCopyConnectParams(const QorDivuVovConnectParams *source,
                                     QorDivuVovConnectParams *destination);
/* The first IPv4 address of host in dotted form into buffer (empty when none). */
void QorDivuVovResolveHostName(const char *host, char *buffer, size_t length);
/* Records the thumbprint for host in the SSL identity memory database; always success. */
QorError QorDivuVovAddThumbprint(const char *host, const char *thumbprint);
/* Whether the database holds a thumbprint for host. */
bool QorDivuVovLookupThumbprint(const char *host);
/* The disk path the disk library opens for diskPath on the connection: a copy for a local one, a
 * remote path carrying a ticket or the credentials otherwise. The remote path holds secrets: show
 * it only in its display form. A disk path with "@" cannot be carried (the remote path is cut at
 * its first "@"): QOR_E_FILE_NAME_INVALID before anything is asked of anyone. */
QorError QorDivuVovBuildRemotePath(const QorDivuVovConnection *connection, const char *diskPath,
                                   bool readOnly, char **remotePath);

/*
 * Disks.
 */

/* An open disk, owned by the caller from QorDivuVov_Open until QorDivuVov_Close. */
struct QorDivuVovHandle;

/* Open flags. */
constexpr uint32_t QORDIVUVOV_FLAG_OPEN_UNBUFFERED = 1;
constexpr uint32_t QORDIVUVOV_FLAG_OPEN_SINGLE_LINK = 2; /* the disk without its parents */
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
  QorDivuVovGeometry biosGeo; /* DDB "geometry.bios*"; 0 where missing or unparsable */
  QorDivuVovGeometry physGeo; /* DDB "geometry.cylinders", ".heads", ".sectors" */
  uint64_t capacity;          /* in 512-byte sectors */
  uint32_t adapterType;
  uint32_t numLinks;
  char *parentFileNameHint; /* NULL when the disk has no parent hint */
  char *uuid;               /* NULL when the disk has none */
};

/* What a disk opened in mode "file" tells of its file. */
struct QorDivuVovFileModeInfo {
  uint32_t createType;
  uint32_t openFlags; /* the disk library's */
  char *fileName;     /* the top file, or "Invalid"; free with free() */
};

/* Opens the disk at path on the connection; flags QORDIVUVOV_FLAG_OPEN_*. */
QorError QorDivuVov_Open(QorDivuVovConnection *connection, const char *path, uint32_t flags,
                         QorDivuVovHandle **handle);
struct KeySafeUserRing;
/* QorDivuVov_Open with a key ring for encrypted disks. */
QorError QorDivuVovOpenInt(QorDivuVovConnection *connection, const char *path, uint32_t flags,
                           KeySafeUserRing *keyRing, QorDivuVovHandle **handle);
/* Why the last open of this thread could not reach or open a remote disk, in one line for the
 * user: a refused log-in, a certificate that does not match, a host that refuses the connection,
 * a disk name that a remote disk path cannot carry. NULL when there is none to tell. Never holds
 * a password or a ticket. */
const char *QorDivuVov_GetLastFailureCause(void);
/* Closes the disk and frees the handle; QOR_E_INVALID_HANDLE for NULL. */
QorError QorDivuVov_Close(QorDivuVovHandle *handle);

/* One synchronous transfer of numSectors 512-byte sectors from startSector, straight to or from
 * the caller's buffer. QOR_E_INVALID_HANDLE for a NULL handle, QOR_E_INVALID_ARG for a NULL
 * buffer. */
QorError QorDivuVov_Read(QorDivuVovHandle *handle, uint64_t startSector, uint64_t numSectors,
                         uint8_t *buffer);
QorError QorDivuVov_Write(QorDivuVovHandle *handle, uint64_t startSector, uint64_t numSectors,
                          const uint8_t *buffer);

/* Makes every write done so far durable: the disk's files are synced to their storage. */
QorError QorDivuVov_Flush(QorDivuVovHandle *handle);

/* The disk's information record (free with QorDivuVov_FreeInfo). */
QorError QorDivuVov_GetInfo(QorDivuVovHandle *handle, QorDivuVovInfo **info);
/* NULL is accepted. */
void QorDivuVov_FreeInfo(QorDivuVovInfo *info);

/* The DDB value of key into buffer with its terminator; *requiredSize is always set to its length
 * + 1. QOR_E_DISK_KEY_NOTFOUND without a value, QOR_E_BUFFER_TOOSMALL when it does not fit (a
 * NULL buffer only asks for the size). */
QorError QorDivuVov_ReadMetadata(QorDivuVovHandle *handle, const char *key, char *buffer,
                                 size_t bufferSize, size_t *requiredSize);
QorError QorDivuVov_WriteMetadata(QorDivuVovHandle *handle, const char *key, const char *value);
/* The DDB keys one after another, each with its terminator, and one more terminator. */
QorError QorDivuVov_GetMetadataKeys(QorDivuVovHandle *handle, char *buffer, size_t bufferSize,
                                    size_t *requiredSize);

/* The transport modes in use (owned by the kit; NULL before init). */
const char *QorDivuVov_GetTransportMode(void);
/* For a disk opened in mode "file" (else QOR_E_NOT_SUPPORTED). */
QorError QorDivuVov_GetFileModeInfo(QorDivuVovHandle *handle, QorDivuVovFileModeInfo *info);

/*
 * Creating, copying and maintaining disks.
 */

/* Disk types of QorDivuVovCreateParams. */
enum {
  QORDIVUVOV_DISK_MONOLITHIC_SPARSE = 1,
  QORDIVUVOV_DISK_MONOLITHIC_FLAT = 2,
  QORDIVUVOV_DISK_SPLIT_SPARSE = 3,
  QORDIVUVOV_DISK_SPLIT_FLAT = 4,
  QORDIVUVOV_DISK_CLUSTER_FLAT = 5,
  QORDIVUVOV_DISK_STREAM_OPTIMIZED = 6,
  QORDIVUVOV_DISK_CLUSTER_THIN_TRANSFER = 7, /* uploads only */
  QORDIVUVOV_DISK_CLUSTER_SPARSE = 8,
  QORDIVUVOV_DISK_UNCHANGED = 256, /* the source disk's own type */
};

/* What a new disk is made of. */
struct QorDivuVovCreateParams {
  uint32_t diskType;    /* QORDIVUVOV_DISK_* */
  uint32_t adapterType; /* QORDIVUVOV_ADAPTER_IDE to _LSILOGIC, or _UNKNOWN to leave it unset */
  uint16_t hwVersion;   /* DDB "virtualHWVersion" */
  uint64_t capacity;    /* in 512-byte sectors */
};

/* A caller's progress output: percent done (0 to 100); false stops the operation. */
typedef bool (*QorDivuVovProgressFunc)(void *data, int percent);

/* A new disk at path on a local connection; the DDB gets its hardware version. */
QorError QorDivuVov_Create(QorDivuVovConnection *connection, const char *path,
                           const QorDivuVovCreateParams *params, QorDivuVovProgressFunc progress,
                           void *progressData);
/* A delta disk at childPath over the open parent. */
QorError QorDivuVov_CreateChild(QorDivuVovHandle *parent, const char *childPath, uint32_t diskType,
                                QorDivuVovProgressFunc progress, void *progressData);
/* A stand-alone copy of the source disk at the destination; one end may be remote (upload to or
 * download from a host over NFC). An existing destination is replaced only with overwrite. */
QorError QorDivuVov_Clone(QorDivuVovConnection *dstConnection, const char *dstPath,
                          QorDivuVovConnection *srcConnection, const char *srcPath,
                          const QorDivuVovCreateParams *params, QorDivuVovProgressFunc progress,
                          void *progressData, bool overwrite);
/* Deletes the disk at path with its files. */
QorError QorDivuVov_Unlink(QorDivuVovConnection *connection, const char *path);
/* Renames the local disk with its files. */
QorError QorDivuVov_Rename(const char *srcPath, const char *dstPath);
/* Grows the local disk at path to capacity sectors; forceGeometry computes its geometry anew. */
QorError QorDivuVov_Grow(QorDivuVovConnection *connection, const char *path, uint64_t capacity,
                         bool forceGeometry, QorDivuVovProgressFunc progress, void *progressData);
/* Gives unused space of the open disk back to its file system. */
QorError QorDivuVov_Shrink(QorDivuVovHandle *handle, QorDivuVovProgressFunc progress,
                           void *progressData);
QorError QorDivuVov_Defragment(QorDivuVovHandle *handle, QorDivuVovProgressFunc progress,
                               void *progressData);
/* Puts the child disk (opened with QORDIVUVOV_FLAG_OPEN_SINGLE_LINK) on the parent disk, and
 * whether that is possible. After a successful attach the child handle stands for the whole chain
 * and the parent handle is freed: close only the child. */
QorError QorDivuVov_Attach(QorDivuVovHandle *parent, QorDivuVovHandle *child);
QorError QorDivuVov_IsAttachPossible(QorDivuVovHandle *parent, QorDivuVovHandle *child);
/* The bytes a clone of the open disk into diskType (QORDIVUVOV_DISK_MONOLITHIC_SPARSE to
 * _STREAM_OPTIMIZED, or _UNCHANGED) needs. */
QorError QorDivuVov_SpaceNeededForClone(QorDivuVovHandle *handle, uint32_t diskType,
                                        uint64_t *bytes);
/* The full path of the parent a child's descriptor names; the size rule of
 * QorDivuVov_ReadMetadata. */
QorError QorDivuVov_GetParentFullPath(const char *childPath, const char *parentName, char *buffer,
                                      size_t bufferSize, size_t *requiredSize);
/* Checks the local disk at path: QOR_E_DISK_CANTREPAIR when it cannot be repaired,
 * QOR_E_DISK_NEEDSREPAIR when it needs a repair and repair is false; repairs it otherwise. */
QorError QorDivuVov_Repair(QorDivuVovConnection *connection, const char *path, bool repair);
/* Tells the management server that the virtual machine's disks are accessed from outside
 * (PrepareForAccess) and that this access has ended (EndAccess); identity names the caller.
 * The parameters must name the virtual machine. */
QorError QorDivuVov_PrepareForAccess(const QorDivuVovConnectParams *params, const char *identity);
QorError QorDivuVov_EndAccess(const QorDivuVovConnectParams *params, const char *identity);
/* Lets the transport plugin clean up what earlier runs left on the server. */
QorError QorDivuVov_Cleanup(const QorDivuVovConnectParams *params, uint32_t *numCleanedUp,
                            uint32_t *numRemaining);
