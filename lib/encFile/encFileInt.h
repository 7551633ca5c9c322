/*
 * Shared inside the encrypted-file module.
 */
#pragma once

/* fsync of the directory that holds path, so that a completed rename survives a crash. */
void EncFileSyncDirectoryOf(const char *path);
