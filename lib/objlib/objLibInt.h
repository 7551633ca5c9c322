/*
 * Inside the object library: backends by type and by path, and the file backend's table.
 */
#pragma once

#include "objLib.h"

extern const ObjLibBackendOps fileBEOps;
struct AIOMgrHandle;
/* The manager handle of a file object whose manager reads on the calling thread, else NULL. */
AIOMgrHandle *FileBESyncReadHandle(ObjLibObject *object);
/* The manager handle of a file object, else NULL. */
AIOMgrHandle *FileBEAIOHandle(ObjLibObject *object);

/* The backend of a type 1 to 4; any other type ends in a panic. */
const ObjLibBackend *ObjLibBackendOfType(uint32_t type);
/* The type of a path by its prefix: 2, 3 or 4, else 1. */
uint32_t ObjLibTypeOfPath(const char *path);

/* The last handle id issued (under objLibLock); the next open takes the next free one. */
extern uint32_t objLibLastHandleId;
