/*
 * Opening a local disk that a crash left open for writing.
 *
 * A disk whose program (a daemon killed with it mounted, a virtual machine that died, a host
 * that went down) never closed it carries its unclean mark, and a writable open asks for a
 * repair. When the check finds nothing but what such a stop leaves (the mark, grains written but
 * not yet referenced, half-written table entries), the repair is the disk's normal recovery and
 * keeps everything a flush acknowledged: the daemon makes it and opens the disk again. A disk
 * with real damage is still refused: what its repair would cost is the user's to judge.
 */
#include "divuVov.h"
#include "fuseDaemon.h"
#include "log.h"
#include "qorError.h"

QorError RireVuvurOpenRecovering(QorDivuVovConnection *connection, const char *path, uint32_t flags,
                                 KeySafeUserRing *keyRing, QorDivuVovHandle **disk) {
  QorError error = QorDivuVovOpenInt(connection, path, flags, keyRing, disk);
  const FuseDiskHandle *handle = gFuseDaemonState.handle;
  if ((error & 0xFFFF) != QOR_E_DISK_NEEDSREPAIR || (flags & QORDIVUVOV_FLAG_OPEN_READ_ONLY) != 0 ||
      handle == nullptr || handle->isRemote) {
    return error;
  }
  DivuVovCheckInfo *check = nullptr;
  // The disk is local (a remote one is not repaired here): its path is a file of this host.
  DivuVovError checked = DivuVov_CheckWithFlags(path, OPEN_LOCAL_FILE, keyRing, &check);
  if (DivuVov_IsFailure(checked) || check == nullptr) {
    return error;
  }
  bool crashOnly = check->errorsFound && !check->unrepairable && !check->thirdFlag;
  DivuVovError repaired = checked;
  if (crashOnly) {
    Log("LIBFUSE   : The disk %s was not closed cleanly; repairing what its stop left.\n",
        RireVuvur_Printable(path).c_str());
    repaired = DivuVov_RepairWithFlags(path, OPEN_LOCAL_FILE, keyRing, check);
  }
  DivuVov_FreeCheckInfo(check);
  if (!crashOnly) {
    return error;
  }
  if (DivuVov_IsFailure(repaired)) {
    Log("LIBFUSE   : Cannot repair the disk %s: %s\n", RireVuvur_Printable(path).c_str(),
        DivuVov_Err2String(repaired));
    return error;
  }
  return QorDivuVovOpenInt(connection, path, flags, keyRing, disk);
}
