/*
 * Private to the file module: what the transfers need of the aligned pool.
 */
#pragma once

/* Creates the pool's lock when it does not exist yet. */
void FileIOAlignedPoolCreateLock();
