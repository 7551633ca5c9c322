/*
 * A VM's whole files, dictionary files and checkpoint files through the encrypted-file layer, so
 * that an encrypted VM's files stay encrypted under its data key: whole-file and dictionary
 * reads and writes, the binding of a checkpoint dumper to an encrypted file, the named items
 * saved and restored through a dumper, and the parameters forced on a cloned disk.
 */
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "checkpointDumper.h"
#include "dictionary.h"
#include "divuVov.h"
#include "file.h"
#include "log.h"
#include "msgList.h"
#include "snapshotInt.h"
#include "util.h"

// Gate for Snapshot_ZOXEncFileCreate, and through it for Snapshot_ZOXDumperOpen: while this is
// false, both refuse before any file or configuration is touched. Nothing in this file sets it, so
// the process that wants those two calls has to set it first.
bool snapshotInVMProcess = false;

namespace {

// Exclusive limit on block sizes. SnapshotDumperBlock applies it to the whole block,
// SnapshotDumperReadBlockPrefix only to what follows the prefix.
constexpr uint64_t kFourGiB = uint64_t{1} << 32;

// Only the first key of the list is used. Null info or an empty list gives a null key, the same
// value the whole-file functions pass when the caller asks for a plain file.
CryptoKey *DataKey(const SnapshotConfigInfo *info) {
  return info == nullptr || info->dataKeys.empty() ? nullptr : info->dataKeys.front();
}

/* Length -1 stands for an absent file: it is deleted, and a file already missing is fine. */
SnapshotError DeleteFile(const char *function, const char *path) {
  if (unlink(path) == 0 || errno == ENOENT) {
    return kSnapshotSuccess;
  }
  Log(SNAPSHOT_PREFIX "%s: Failed to delete '%s'.\n", function, path);
  // The errno is not carried along: whatever kept unlink from working, the caller gets the general
  // FILEIO_ERROR.
  return {SNAPSHOT_ERROR_FILEIO, FILEIO_ERROR};
}

/*
 * The checkpoint file holder and its operations.
 */
SnapshotDumperFile *HolderOf(Dumper *dumper) {
  // The cast holds only for a dumper bound by SnapshotDumperAttachEncFile, which stores a
  // SnapshotDumperFile as the dumper's file. The operations below all reach their handle this way.
  return static_cast<SnapshotDumperFile *>(Dumper_GetFile(dumper));
}

// Returns length only when everything arrived. If 100 bytes are asked for and the file ends after
// 40 without an error code, the end-of-file error is recorded and the result is -1; if the layer
// reports an error after 40 bytes, the result is 40.
int64_t FileRead(Dumper *dumper, void *buffer, size_t length) {
  size_t done = 0;
  EncFileResult result = EncFile_Read(HolderOf(dumper)->handle, buffer, length, &done);
  if (result != ENCFILE_SUCCESS) {
    /* The caller learns what really arrived, not the length it asked for. */
    SnapshotDumperFileError(dumper, "SnapshotDumperFileRead", result);
    return static_cast<int64_t>(done);
  }
  if (done != length) {
    SnapshotDumperFileError(dumper, "SnapshotDumperFileRead", FILEIO_READ_ERROR_EOF);
    return -1;
  }
  return static_cast<int64_t>(length);
}

// The result is the byte count EncFile_Write reported, on success and on error alike; the error
// code itself travels through the dumper's file error.
int64_t FileWrite(Dumper *dumper, const void *buffer, size_t length) {
  size_t done = 0;
  EncFileResult result = EncFile_Write(HolderOf(dumper)->handle, buffer, length, &done);
  if (result != ENCFILE_SUCCESS) {
    SnapshotDumperFileError(dumper, "SnapshotDumperFileWrite", result);
  }
  return static_cast<int64_t>(done);
}

bool FileSeek(Dumper *dumper, uint64_t position) {
  // The range test must come first: EncFile_Seek takes a signed offset, and a position of 2^63 or
  // more would not survive the cast. The seek counts as done only if the layer reports exactly the
  // requested position.
  if (position > INT64_MAX || EncFile_Seek(HolderOf(dumper)->handle, static_cast<int64_t>(position),
                                           0) != static_cast<int64_t>(position)) {
    SnapshotDumperFileError(dumper, "SnapshotDumperFileSeek", FILEIO_ERROR);
    return false;
  }
  return true;
}

bool FileSetSize(Dumper *dumper, uint64_t size) {
  if (!EncFile_SetSize(HolderOf(dumper)->handle, size)) {
    SnapshotDumperFileError(dumper, "SnapshotDumperFileSetSize", FILEIO_ERROR);
    return false;
  }
  return true;
}

// The size is passed on as it comes. A negative value, which SnapshotGetFileData treats as
// failure, is not recorded as a file error here.
int64_t FileGetSize(Dumper *dumper) {
  return EncFile_GetSize(HolderOf(dumper)->handle);
}

// Flushes first, so that a write error held back until now still reaches the caller, and closes
// even when the flush failed, so that the handle is not leaked. Both steps must succeed for a true
// result. The holder is freed in every case and must not be used through the dumper afterwards.
bool FileClose(Dumper *dumper) {
  SnapshotDumperFile *holder = HolderOf(dumper);
  EncFileResult flushed = EncFile_Flush(holder->handle);
  if (flushed != ENCFILE_SUCCESS) {
    SnapshotDumperFileError(dumper, "SnapshotDumperFileClose", flushed);
  }
  bool closed = EncFile_Close(holder->handle) == 0;
  if (!closed) {
    SnapshotDumperFileError(dumper, "SnapshotDumperFileClose", FILEIO_ERROR);
  }
  free(holder);
  return flushed == ENCFILE_SUCCESS && closed;
}

// The dumper keeps using this table after the attach call has returned, so it needs static
// lifetime. EncFile_MsgError fits as errorString because the codes recorded by the operations are
// encrypted-file or file I/O results.
const DumperFileOps kSnapshotDumperFileOps = {
    .read = FileRead,
    .write = FileWrite,
    .seek = FileSeek,
    .close = FileClose,
    .setSize = FileSetSize,
    .errorString = EncFile_MsgError,
    .getSize = FileGetSize,
};

/* Reads exactly length bytes through the open file. */
bool ReadAll(EncFile *handle, void *buffer, size_t length, EncFileResult *result) {
  size_t done = 0;
  *result = EncFile_Read(handle, buffer, length, &done);
  // False with *result still ENCFILE_SUCCESS means that the file ended early, so a caller has to
  // look at both values to name the error.
  return *result == ENCFILE_SUCCESS && done == length;
}

}  // namespace

// The first error sticks and later ones are only logged. When FileClose fails in the flush and
// then again in the close, the dumper keeps the flush error, which is nearer the cause.
void SnapshotDumperFileError(Dumper *dumper, const char *operation, int code) {
  if (Dumper_GetFileError(dumper) == 0) {
    Dumper_SetFileError(dumper, code);
  }
  Log("%s: failed with %s (%d)\n", operation, EncFile_ErrorToString(code), code);
}

// On return the dumper holds the handle: FileClose closes it and frees the holder. The returned
// pointer is therefore good only until the dumper's file is closed, and the caller must not close
// the handle itself.
SnapshotDumperFile *SnapshotDumperAttachEncFile(Dumper *dumper, EncFile *handle) {
  auto *holder = static_cast<SnapshotDumperFile *>(Util_SafeCalloc(1, sizeof(SnapshotDumperFile)));
  holder->handle = handle;
  Dumper_SetFile(dumper, &kSnapshotDumperFileOps, holder);
  return holder;
}

/*
 * Whole files.
 */

SnapshotError SnapshotGetFileData(const char *path, CryptoKey *dataKey, bool plain,
                                  uint64_t maximumSize, void **buffer, int64_t *length) {
  *buffer = nullptr;
  *length = -1;
  // From here on the outputs describe an absent file, and they change only after a complete read.
  // The length -1 is the same value that SnapshotSetFileData takes as a request to delete, so a
  // saved absence can be written back as an absence.
  EncFile *handle = nullptr;
  EncFileResult result =
      EncFile_Open(&handle, path, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN, plain ? nullptr : dataKey);
  // A missing file gets its own kind and no log line, so that callers can treat it as an ordinary
  // outcome.
  if (result == FILEIO_FILE_NOT_FOUND) {
    return SnapshotKind(SNAPSHOT_ERROR_NOTFOUND);
  }
  if (result != ENCFILE_SUCCESS) {
    Log(SNAPSHOT_PREFIX "%s: Failed to open file '%s': %s\n", "SnapshotGetFileData", path,
        EncFile_ErrorToString(result));
    return SnapshotErrorFromEncFile(result);
  }
  SnapshotError error = kSnapshotSuccess;
  int64_t size = EncFile_GetSize(handle);
  if (size < 0) {
    Log(SNAPSHOT_PREFIX "%s: Failed to get size of '%s'.\n", "SnapshotGetFileData", path);
    error = SnapshotKind(SNAPSHOT_ERROR_INVAL);
  } else if ((maximumSize != 0 && static_cast<uint64_t>(size) > maximumSize) ||
             static_cast<uint64_t>(size) >= SIZE_MAX / 2) {
    // A maximumSize of 0 means no limit; otherwise the limit is inclusive, so 4096 accepts a file
    // of 4096 bytes and refuses one of 4097. The SIZE_MAX / 2 bound makes sure the size fits
    // size_t in the allocation and read below.
    Log(SNAPSHOT_PREFIX "%s: Invalid size %lld of file '%s'.\n", "SnapshotGetFileData",
        static_cast<long long>(size), path);
    error = SnapshotKind(SNAPSHOT_ERROR_INVAL);
  } else {
    // An empty file still gets a one-byte buffer, so success with length 0 differs from an absent
    // file, which has a null buffer and length -1. The caller releases the buffer with free.
    void *data = Util_SafeMalloc(size == 0 ? 1 : static_cast<size_t>(size));
    if (size > 0 && !ReadAll(handle, data, static_cast<size_t>(size), &result)) {
      Log(SNAPSHOT_PREFIX "%s: Failed to read file '%s': %s\n", "SnapshotGetFileData", path,
          EncFile_ErrorToString(result == ENCFILE_SUCCESS ? FILEIO_READ_ERROR_EOF : result));
      /* A short read without an error code is the file ending early. */
      error = SnapshotErrorFromEncFile(result == ENCFILE_SUCCESS ? FILEIO_READ_ERROR_EOF : result);
      free(data);
    } else {
      *buffer = data;
      *length = size;
    }
  }
  EncFile_Close(handle);
  return error;
}

SnapshotError SnapshotSetFileData(SnapshotConfigInfo *info, const char *path, bool plain,
                                  const void *data, int64_t length) {
  if (length == -1) {
    return DeleteFile("SnapshotSetFileData", path);
  }
  // Null data is accepted with length 0, which writes an empty file. The only negative length with
  // a meaning is -1, handled above.
  if (length < 0 || (length > 0 && data == nullptr)) {
    return SnapshotKind(SNAPSHOT_ERROR_INVAL);
  }
  /*
   * The data goes into a temporary file that replaces the file only once it is on disk, so a
   * write that fails part-way leaves the old contents. The target is held open (created empty
   * when missing, and removed again on failure) for the atomic replace.
   */
  bool existed = access(path, F_OK) == 0;
  FileIODescriptor target;
  FileIO_Init(&target);
  // Whether the path existed has to be sampled before this call, because the call creates a
  // missing target. Sampled later it would be true in both cases, and a failed write would leave
  // an empty file behind.
  FileIOResult openResult = SnapshotCreateFile(&target, FILEIO_OPEN_CREATE, FILEIO_OPEN_ACCESS_RW,
                                               path, info->shareClass, nullptr);
  char *temporary = openResult == FILEIO_SUCCESS ? FileIO_AtomicTempPath(path) : nullptr;
  EncFile *handle = nullptr;
  // A failed open keeps its own code. If the target opened but no temporary path could be had,
  // FILEIO_ERROR stands; otherwise EncFile_Create below replaces this value.
  EncFileResult result = openResult != FILEIO_SUCCESS ? openResult : FILEIO_ERROR;
  if (temporary != nullptr) {
    // The mode is worked out from the final path, not the temporary one, because the temporary
    // file's contents end up under that path.
    int mode = SnapshotFileMode(info->shareClass, path);
    result = EncFile_Create(&handle, temporary, FILEIO_OPEN_ACCESS_RW, FILEIO_OPEN_CREATE_EMPTY,
                            mode, plain ? nullptr : DataKey(info));
    if (result == ENCFILE_SUCCESS) {
      SnapshotApplyMode(temporary, info->shareClass, mode);
    }
  }
  // Names the step in progress for the single log message below, so each step sets it before it
  // can fail.
  const char *failure = "open";
  if (result == ENCFILE_SUCCESS) {
    size_t written = 0;
    failure = "write";
    result = EncFile_Write(handle, data, static_cast<size_t>(length), &written);
    // A short write without an error code is reported as a full disk.
    if (result == ENCFILE_SUCCESS && written != static_cast<size_t>(length)) {
      result = FILEIO_WRITE_ERROR_NOSPC;
    }
  }
  if (result == ENCFILE_SUCCESS) {
    failure = "commit";
    // The data must be flushed before the replace; otherwise the old contents could be given up
    // for data that is not yet on disk.
    result = EncFile_Flush(handle);
  }
  // The handle is closed even after an earlier failure, but a close error counts only if nothing
  // failed before, so that the first failure is the one reported.
  if (handle != nullptr && EncFile_Close(handle) != 0 && result == ENCFILE_SUCCESS) {
    failure = "close";
    result = FILEIO_ERROR;
  }
  if (result == ENCFILE_SUCCESS) {
    FileIODescriptor temporaryFile;
    FileIO_Init(&temporaryFile);
    failure = "commit";
    // The atomic update works on plain file descriptors, so the temporary file is opened again
    // below the encryption layer. No key is needed, as its bytes are already in their final form.
    result = FileIO_Open(&temporaryFile, temporary, FILEIO_OPEN_ACCESS_RW, FILEIO_OPEN);
    if (result == FILEIO_SUCCESS && !FileIO_AtomicUpdate(&temporaryFile, &target)) {
      result = FILEIO_ERROR;
    }
  }
  if (result != ENCFILE_SUCCESS) {
    Log(SNAPSHOT_PREFIX "%s: Failed to %s file '%s': Error %d.\n", "SnapshotSetFileData", failure,
        path, result);
    if (temporary != nullptr) {
      unlink(temporary);
    }
  }
  FileIO_Close(&target);
  // Only a target that this call created is removed. If the open itself failed, the path is left
  // alone, since whatever is there did not come from here.
  if (result != ENCFILE_SUCCESS && !existed && openResult == FILEIO_SUCCESS) {
    unlink(path);
  }
  free(temporary);
  return SnapshotErrorFromEncFile(result);
}

/*
 * Dictionary files.
 */

SnapshotError SnapshotGetDictData(const char *path, KeyLocatorCache *keyData, KeySafeUserRing *ring,
                                  char **text, size_t *length) {
  *text = nullptr;
  *length = 0;
  FileIODescriptor file;
  FileIO_Init(&file);
  FileIOResult result = FileIO_Open(&file, path, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN);
  if (result != FILEIO_SUCCESS) {
    Log(SNAPSHOT_PREFIX "%s: Failed to open file '%s': %s.\n", "SnapshotGetDictData", path,
        FileIO_ErrorText(result));
    // A missing file becomes its own kind, as in SnapshotGetFileData; the other open errors keep
    // their FileIO code as the subcode.
    return result == FILEIO_FILE_NOT_FOUND ? SnapshotKind(SNAPSHOT_ERROR_NOTFOUND)
                                           : SnapshotError{SNAPSHOT_ERROR_FILEIO, result};
  }
  Dictionary *dict = Dictionary_Create();
  SnapshotError error = kSnapshotSuccess;
  // The caller does not get the file's raw bytes: the dictionary is loaded, unlocked with the
  // given keys and then exported again as text. Text and length stay null and 0 if loading fails.
  if (!Dictionary_LoadOpenFileAndUnlock(dict, &file, keyData, ring)) {
    Log(SNAPSHOT_PREFIX "%s: Failed to load dictionary from file '%s'.\n", "SnapshotGetDictData",
        path);
    error = SnapshotKind(SNAPSHOT_ERROR_DICTIONARY);
  } else if (!Dictionary_WriteToBuffer(dict, true, text, length)) {
    Log(SNAPSHOT_PREFIX "%s: Could not reexport dictionary from file '%s'.\n",
        "SnapshotGetDictData", path);
    error = SnapshotKind(SNAPSHOT_ERROR_DICTIONARY);
  }
  Dictionary_Free(dict);
  FileIO_Close(&file);
  return error;
}

SnapshotError SnapshotSetDictData(SnapshotConfigInfo *info, const char *path, const char *text,
                                  int64_t length) {
  if (length == -1) {
    return DeleteFile("SnapshotSetDictData", path);
  }
  // Unlike SnapshotSetFileData, null text is refused even with length 0.
  if (text == nullptr || length < 0) {
    return SnapshotKind(SNAPSHOT_ERROR_INVAL);
  }
  FileIODescriptor file;
  FileIO_Init(&file);
  // The unlink at the end relies on this call having made the file. When it fails, the function
  // returns at once and never gets as far as that unlink.
  FileIOResult result = SnapshotCreateFile(&file, FILEIO_OPEN_CREATE_SAFE, FILEIO_OPEN_ACCESS_RW,
                                           path, info->shareClass, nullptr);
  if (result != FILEIO_SUCCESS) {
    Log(SNAPSHOT_PREFIX "%s: Couldn't create dictionary.\n", "SnapshotSetDictData");
    return {SNAPSHOT_ERROR_FILEIO, static_cast<uint32_t>(result)};
  }
  SnapshotError error = kSnapshotSuccess;
  Dictionary *dict = Dictionary_Create();
  /* An encrypted configuration makes the new file encrypted for the same user keys. */
  Dictionary *config = info->config.dict;
  bool encrypted = config != nullptr && Dictionary_GetKeySafe(config) != nullptr;
  // The loader takes a C string without a length, and the caller's text need not end in a zero
  // byte, so the copy supplies the terminator. Text after an embedded zero byte is not seen by the
  // loader.
  std::string copy(text, static_cast<size_t>(length));
  // The keys are set up before any text is loaded, and a failure here skips the write, so an
  // encrypted configuration never leads to a plain dictionary file.
  if (encrypted && !Dictionary_Rekey(dict, info->userRing)) {
    Log(SNAPSHOT_PREFIX "%s: Couldn't load dictionary encryption.\n", "SnapshotSetDictData");
    error = SnapshotKind(SNAPSHOT_ERROR_DICTIONARY);
  } else if (!Dictionary_LoadFromBufferWithEncoding(dict, copy.c_str(), true,
                                                    info->configEncoding)) {
    Log(SNAPSHOT_PREFIX "%s: Couldn't import dictionary.\n", "SnapshotSetDictData");
    error = SnapshotKind(SNAPSHOT_ERROR_DICTIONARY);
  } else {
    MsgList *messages = nullptr;
    bool written = Dictionary_WriteToOpenFile(dict, &file, &messages);
    MsgList_Free(messages);
    if (!written) {
      Log(SNAPSHOT_PREFIX "%s: Couldn't write dictionary.\n", "SnapshotSetDictData");
      error = SnapshotKind(SNAPSHOT_ERROR_DICTIONARY);
    }
  }
  Dictionary_Free(dict);
  // FileIO_Close returns true on failure. It has to run in every case, but its error is reported
  // only if no earlier one is pending.
  if (FileIO_Close(&file) && !SnapshotFailed(error)) {
    Log(SNAPSHOT_PREFIX "%s: Couldn't close dictionary.\n", "SnapshotSetDictData");
    error = {SNAPSHOT_ERROR_FILEIO, FILEIO_ERROR};
  }
  if (SnapshotFailed(error)) {
    /* The file was made here: do not leave it half written. */
    unlink(path);
  }
  return error;
}

/*
 * Checkpoint files through a dumper.
 */

SnapshotDumperFile *SnapshotDumperOpenFromInfo(Dumper *dumper, const char *path, bool create,
                                               uint32_t extraAccess, SnapshotConfigInfo *info) {
  // Without create, the file is opened for reading plus extraAccess. With create, an existing file
  // is opened for reading and writing with its contents kept, and only a missing one is made new.
  // On failure the dumper is left without a file; on success it holds the handle.
  EncFile *handle = nullptr;
  EncFileResult result;
  if (!create) {
    result = EncFile_Open(&handle, path, FILEIO_OPEN_ACCESS_READ | extraAccess, FILEIO_OPEN,
                          DataKey(info));
  } else if (File_Exists(path)) {
    Log(SNAPSHOT_PREFIX "%s: Modifying checkpoint file %s\n", "SnapshotDumperOpenFromInfo", path);
    result = EncFile_Open(&handle, path, FILEIO_OPEN_ACCESS_RW | extraAccess, FILEIO_OPEN,
                          DataKey(info));
  } else {
    Log(SNAPSHOT_PREFIX "%s: Creating checkpoint file %s\n", "SnapshotDumperOpenFromInfo", path);
    result = SnapshotCreateEncFile(info, false, path, FILEIO_OPEN_CREATE_SAFE, &handle);
  }
  if (result != ENCFILE_SUCCESS) {
    Log(SNAPSHOT_PREFIX "%s: Failed to open '%s': %s\n", "SnapshotDumperOpenFromInfo", path,
        EncFile_ErrorToString(result));
    return nullptr;
  }
  return SnapshotDumperAttachEncFile(dumper, handle);
}

// Reads the configuration only to learn how the new file is to be created, takes no snapshot lock
// for that, and creates the file through SnapshotCreateEncFile. On success the open handle belongs
// to the caller.
SnapshotError Snapshot_ZOXEncFileCreate(const char *configPath, KeyLocatorCache *keyData,
                                        KeySafeUserRing *ring, const char *filePath, bool overwrite,
                                        EncFile **handle) {
  if (!snapshotInVMProcess || configPath == nullptr || filePath == nullptr || handle == nullptr) {
    return SnapshotKind(SNAPSHOT_ERROR_INVAL);
  }
  *handle = nullptr;
  FileIOOpenAction action = overwrite ? FILEIO_OPEN_CREATE_EMPTY : FILEIO_OPEN_CREATE;
  SnapshotConfigInfo *info = nullptr;
  SnapshotError error = SnapshotConfigInfoReadWork(configPath, keyData, ring, SNAPSHOT_LOCK_NONE,
                                                   false, false, &info);
  EncFileResult result;
  // An old configuration version is not an error here. The file is then created with a null key
  // and mode 0600, so it is unencrypted and open to its owner alone.
  if (error.kind == SNAPSHOT_ERROR_VERSION) {
    Log("%s: old config version, using legacy file creation settings for %s.\n",
        "Snapshot_ZOXEncFileCreate", filePath);
    result = EncFile_Create(handle, filePath, FILEIO_OPEN_ACCESS_RW, action, 0600, nullptr);
  } else if (SnapshotFailed(error)) {
    Log("%s: ConfigInfoRead failed with %s\n", "Snapshot_ZOXEncFileCreate",
        Snapshot_Err2String(error));
    return error;
  } else {
    result = SnapshotCreateEncFile(info, false, filePath, action, handle);
  }
  SnapshotConfigInfoRelease(info);
  return SnapshotErrorFromEncFile(result);
}

SnapshotDumperFile *Snapshot_ZOXDumperOpen(const char *configPath, KeyLocatorCache *keyData,
                                           KeySafeUserRing *ring, const char *filePath,
                                           bool overwrite, Dumper *dumper) {
  // Tested before anything is created, so that a null dumper leaves no new file or open handle
  // behind.
  if (dumper == nullptr) {
    return nullptr;
  }
  EncFile *handle = nullptr;
  SnapshotError error =
      Snapshot_ZOXEncFileCreate(configPath, keyData, ring, filePath, overwrite, &handle);
  if (SnapshotFailed(error)) {
    Log("%s: failed, %s\n", "Snapshot_ZOXDumperOpen", Snapshot_Err2String(error));
    return nullptr;
  }
  return SnapshotDumperAttachEncFile(dumper, handle);
}

// One routine serves both directions, so saving and restoring cannot drift apart in name or size.
// The value is read when save is true and overwritten when it is false.
bool SnapshotDumperInt32(Dumper *dumper, bool save, const char *name, int32_t *value) {
  if (save) {
    return Dumper_WriteItem(dumper, name, -1, -1, value, sizeof *value);
  }
  return Dumper_ReadItem(dumper, name, -1, -1, value, sizeof *value);
}

// Reads the first length bytes of a block that may be longer, then reads and drops the rest so
// that the block is consumed to its end. A block shorter than length fails.
bool SnapshotDumperReadBlockPrefix(Dumper *dumper, const char *name, void *buffer, size_t length) {
  uint64_t size = 0;
  if (!Dumper_BeginBlockRead(dumper, name, -1, -1, &size)) {
    return false;
  }
  // The order matters: size >= length must hold before the subtraction, or a 60-byte block read
  // with length 100 would wrap around to a huge remainder.
  bool ok =
      size >= length && size - length < kFourGiB && Dumper_ReadBlockData(dumper, buffer, length);
  uint64_t rest = ok ? size - length : 0;
  // The remainder goes through a buffer of at most 64 KiB. With 200000 bytes left, the loop reads
  // three pieces of 65536 and a last one of 3392.
  std::vector<uint8_t> discard(static_cast<size_t>(std::min<uint64_t>(rest, 65536)));
  while (ok && rest > 0) {
    size_t piece = static_cast<size_t>(std::min<uint64_t>(rest, discard.size()));
    ok = Dumper_ReadBlockData(dumper, discard.data(), piece);
    rest -= piece;
  }
  // The block is ended first and ok tested second, so that a failed read still closes the block.
  return Dumper_EndBlockRead(dumper) && ok;
}

// Saving writes the data followed by reserve zero bytes as one block; restoring returns the whole
// block and ignores reserve. With 100 bytes and a reserve of 50, the block has 150 bytes and comes
// back with length 150, the last 50 zero. A restored buffer is the caller's to free; a failed
// restore leaves null and 0.
bool SnapshotDumperBlock(Dumper *dumper, bool save, const char *name, void **data, size_t *length,
                         size_t reserve, int32_t index) {
  if (save) {
    // Added in 64 bits, so that the sum cannot wrap where size_t has 32 bits before it is compared
    // with the limit.
    uint64_t size = uint64_t{*length} + reserve;
    if (size >= kFourGiB || (*length > 0 && *data == nullptr)) {
      return false;
    }
    bool ok = Dumper_BeginBlock(dumper, name, index, -1, 0, size, true) &&
              (*length == 0 || Dumper_WriteBlockData(dumper, *data, *length));
    static const uint8_t zeros[4096] = {};
    // The block was announced with its full size, so the reserve has to be written out. A reserve
    // of 10000 goes out as 4096, 4096 and 1808 zero bytes.
    for (size_t left = reserve; ok && left > 0;) {
      size_t piece = std::min(left, sizeof zeros);
      ok = Dumper_WriteBlockData(dumper, zeros, piece);
      left -= piece;
    }
    return Dumper_EndBlock(dumper) && ok;
  }
  *data = nullptr;
  *length = 0;
  uint64_t size = 0;
  if (!Dumper_BeginBlockRead(dumper, name, index, -1, &size)) {
    return false;
  }
  // The size comes from the file, so it is checked before it decides an allocation. The block is
  // already open and must be ended on this way out too.
  if (size >= kFourGiB) {
    Dumper_EndBlockRead(dumper);
    return false;
  }
  void *buffer = Util_SafeMalloc(size == 0 ? 1 : static_cast<size_t>(size));
  bool ok = size == 0 || Dumper_ReadBlockData(dumper, buffer, static_cast<size_t>(size));
  ok = Dumper_EndBlockRead(dumper) && ok;
  if (!ok) {
    free(buffer);
    return false;
  }
  *data = buffer;
  *length = static_cast<size_t>(size);
  return true;
}

/*
 * Clone parameters.
 */

DivuVovError SnapshotCloneDiskParam(DiskHandle *source, const char *destinationPath,
                                    const uint32_t *cloneFlags, DivuVovCreateParam *param) {
  // The low two bits choose the disk layout and the next two the allocation policy; a null pointer
  // counts as 0. For example, 6 is binary 0110: policy 1 and layout 2, the sparse one.
  uint32_t flags = cloneFlags == nullptr ? 0 : *cloneFlags;
  if (flags > 15) {
    return DivuVov_MakeError(DIVUVOV_INVAL, 0, 0);
  }
  uint32_t policy = (flags >> 2) & 3;
  // Policy 0 means the caller made no choice and becomes 3, so the library is never handed 0.
  if (policy == 0) {
    policy = 3;
  }
  // Fills param from the source disk first. The switch below then overrides single fields, so it
  // must not run earlier.
  DivuVovError error =
      DivuVov_InitCloneCreateParam(source, policy, destinationPath, 0, 0, 0, nullptr, param);
  if (!DivuVov_IsSuccess(error)) {
    return error;
  }
  switch (flags & 3) {
    case 1:
      Log(SNAPSHOT_PREFIX "%s: forcing \"%s\" to be cloned as a 2 GB preallocated disk.\n",
          "SnapshotCloneDiskParam", destinationPath);
      param->createType = DIVUVOV_CREATETYPE_TWOGB_FLAT;
      param->fileName = destinationPath;
      param->twoGbFlat.preallocate = true;
      param->twoGbFlat.maxExtentSize = 0;
      break;
    case 3:
      Log(SNAPSHOT_PREFIX "%s: forcing \"%s\" to be compressed.\n", "SnapshotCloneDiskParam",
          destinationPath);
      [[fallthrough]];
    case 2:
      Log(SNAPSHOT_PREFIX "%s: forcing \"%s\" to be cloned as a 2 GB sparse disk.\n",
          "SnapshotCloneDiskParam", destinationPath);
      // If the library already chose this layout, the settings it derived from the source are
      // kept. They are reset only when the layout changes, since they were not filled in for a
      // sparse disk.
      if (param->createType != DIVUVOV_CREATETYPE_TWOGB_SPARSE) {
        param->createType = DIVUVOV_CREATETYPE_TWOGB_SPARSE;
        param->sparse.grainSize = 0; /* the library's default grain */
        param->sparse.extentHint = nullptr;
        param->sparse.singleExtent = false;
        param->sparse.maxExtentSize = 0;
      }
      break;
    // Layout 0 leaves what the library chose for the clone.
    default:
      break;
  }
  return error;
}
