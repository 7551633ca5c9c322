/*
 * User and group id changes. The wrappers go straight to the kernel, so they change only the
 * calling thread's ids; each returns 0, or -1 with errno. An argument of -1 leaves that id as it
 * is.
 */
#pragma once

#include <sys/types.h>

int Id_SetRESUid(uid_t realUid, uid_t effectiveUid, uid_t savedUid);
int Id_SetRESGid(gid_t realGid, gid_t effectiveGid, gid_t savedGid);
int Id_SetREUid(uid_t realUid, uid_t effectiveUid);
int Id_SetREGid(gid_t realGid, gid_t effectiveGid);
int Id_SetUid(uid_t uid);
int Id_SetGid(gid_t gid);

/* Makes the effective uid 0 for one privileged step. Returns the effective uid to give back to
 * Id_EndRoot, or (uid_t)-1 when the caller was root already. Regaining root is not checked: a
 * process that cannot (not set-uid) goes on without it and the privileged step fails itself. */
uid_t Id_BeginRoot(void);
/* Puts back the effective uid that Id_BeginRoot returned; (uid_t)-1 does nothing. */
void Id_EndRoot(uid_t savedUid);
