/*
 * Opening a descriptor by path: what the path stands for, the descriptor parsed or made up for
 * it, and the opening of its extents through their kinds.
 */
#include <strings.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "cryptoSector.h"
#include "descriptorInt.h"
#include "descriptorKinds.h"
#include "descriptorOpenInt.h"
#include "divuVov.h"
#include "divuVovInt.h"
#include "extentInterface.h"
#include "file.h"
#include "growBuf.h"
#include "log.h"
#include "str.h"
#include "transportPlugin.h"
#include "util.h"

namespace {

// This is the most that is read from the start of a remote file. It also splits the cases in
// HandleHttpDisk: a file shorter than this is taken whole as descriptor text, while one of exactly
// 20480 bytes or more must begin with a sparse header that says where its descriptor lies.
constexpr uint64_t kHttpProbeBytes = 20480;
/* The first-line test reads no further than this into a file. */
constexpr uint64_t kFirstLineScanLimit = 1 << 20;

DivuVovError FromObjLib(ObjLibError error) {
  return DivuVov_MakeErrorFromObjLib(error);
}

/* length bytes and a NUL behind them. */
char *CopyBytes(const char *bytes, size_t length) {
  char *copy = static_cast<char *>(Util_SafeMalloc(length + 1));
  memcpy(copy, bytes, length);
  copy[length] = '\0';
  return copy;
}

// The match is case sensitive and only looks at the prefix. A path that fails here but still holds
// "://" goes on to the plugin and NBD tests in DetermineType and ends there as not found if
// neither claims it.
bool IsHttpPath(const char *path) {
  return strncmp(path, "http://", 7) == 0 || strncmp(path, "https://", 8) == 0;
}

/*
 * Recognition of a local file.
 */

struct Recognition {
  DescriptorKind kind = DESCRIPTOR_KIND_NOT_A_DISK;
  uint64_t embeddedOffset = 0;
  uint64_t embeddedSize = 0;
};

/* The first line that is neither blank nor a comment decides whether this is a text
 * descriptor. */
bool FirstLineIsVersion(uint32_t handleId) {
  ObjectLineReader reader(handleId, 0, kFirstLineScanLimit);
  std::string line;
  while (reader.ReadLine(&line)) {
    size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') {
      continue;
    }
    int version = 0;
    return sscanf(line.c_str(), "version=%d", &version) == 1;
  }
  return false;
}

// Runs the probes in a fixed order and the first match wins, so moving one can change the kind a
// file gets. Some probes read through the open handle, others open the path themselves, so both
// must refer to the same file. A file that no probe claims is not an error here: it comes back as
// NOT_A_DISK, and OpenByKind refuses it later.
Recognition Recognise(Descriptor *descriptor, uint32_t handleId) {
  Recognition found;
  if (FirstLineIsVersion(handleId)) {
    found.kind = DESCRIPTOR_KIND_NORMAL;
    return found;
  }
  if (DescriptorIsLegacyText(handleId)) {
    found.kind = DESCRIPTOR_KIND_LEGACY;
    return found;
  }
  if (ZeltIsLegacyFile(descriptor->path)) {
    found.kind = DESCRIPTOR_KIND_LEGACY_ZELT;
    return found;
  }
  if (ZeltIsLegacySparseFile(descriptor->path)) {
    found.kind = DESCRIPTOR_KIND_LEGACY_ZELT_SPARSE;
    return found;
  }
  if (ZeltIsLegacyRDMFile(descriptor->path)) {
    found.kind = DESCRIPTOR_KIND_LEGACY_ZELT_RDM;
    return found;
  }
  uint32_t diskNum = 0;
  uint32_t numDisks = 0;
  if (SparseExtentGetLegacyDiskNumbers(handleId, &diskNum, &numDisks)) {
    found.kind = DESCRIPTOR_KIND_LEGACY_SPARSE;
    return found;
  }
  uint64_t offset = 0;
  uint64_t size = 0;
  // The null buffer makes this call take the header from the handle; HandleHttpDisk uses the same
  // function with a buffer of bytes already read.
  if (SparseExtentGetDescriptorInfo(handleId, 0, nullptr, 0, &offset, &size, nullptr)) {
    // A sparse header with no descriptor inside belongs to an extent that some other descriptor
    // names, so by itself it can't be opened as a disk.
    if (offset == 0) {
      found.kind = DESCRIPTOR_KIND_NOT_A_DISK;
      return found;
    }
    found.embeddedOffset = offset;
    found.embeddedSize = size;
    // The reader is called with null outputs purely as a test: if the embedded area parses as an
    // encrypted container the kind is ENCRYPTED, otherwise the area is taken as plain text.
    found.kind = DivuVov_IsSuccess(DescriptorReadEncDescFromObj(handleId, offset, size, nullptr,
                                                                nullptr, nullptr, nullptr))
                     ? DESCRIPTOR_KIND_ENCRYPTED
                     : DESCRIPTOR_KIND_NORMAL;
    return found;
  }
  if (VpcSparseExtentProbe(handleId)) {
    found.kind = DESCRIPTOR_KIND_VPC_SPARSE;
  } else if (VpcFlatExtentProbe(handleId)) {
    found.kind = DESCRIPTOR_KIND_VPC_FLAT;
  } else if (ParallelsSparseIsV3Image(descriptor->path)) {
    found.kind = DESCRIPTOR_KIND_PARALLELS_3X;
  } else if (ParallelsSparseExtentProbe(handleId)) {
    found.kind = DESCRIPTOR_KIND_PARALLELS_2X_SPARSE;
  } else if (ParallelsSparseHasSignature(handleId)) {
    /* A sparse image the probe refused: its container's bytes are not the disk. */
    found.kind = DESCRIPTOR_KIND_NOT_A_DISK;
  } else if (ParallelsSparseIsHddFile(descriptor->path)) {
    found.kind = DESCRIPTOR_KIND_PARALLELS_2X_FLAT;
  } else {
    // Last resort, once the foreign formats have declined: the whole file is tried as an encrypted
    // container. A 4096-byte file that passes gets embeddedOffset 0 and embeddedSize 4096. If the
    // size can't be read, the container test is skipped and the file counts as no disk.
    uint64_t fileSize = 0;
    if (ObjLib_IsSuccess(ObjLib_GetSize(handleId, &fileSize)) &&
        DivuVov_IsSuccess(DescriptorReadEncDescFromObj(handleId, 0, fileSize, nullptr, nullptr,
                                                       nullptr, nullptr))) {
      found.kind = DESCRIPTOR_KIND_ENCRYPTED;
      found.embeddedOffset = 0;
      found.embeddedSize = fileSize;
    } else {
      found.kind = DESCRIPTOR_KIND_NOT_A_DISK;
    }
  }
  return found;
}

// Opens the file just long enough to recognise it, then stores the kind and the embedded area in
// the descriptor. The handle is closed before returning, so the later parse opens the file anew.
DivuVovError DetermineLocalType(Descriptor *descriptor, uint32_t openFlags) {
  // The full path and its directory are worked out only to prove that they can be; both are freed
  // at once, and the open below uses the path as it was given.
  char *fullPath = File_FullPath(descriptor->path);
  if (fullPath == nullptr) {
    Log(DSCPTR_PREFIX "%s: Failed to get full path for '%s'\n", "DescriptorDetermineType",
        descriptor->displayName);
    return Fail(DIVUVOV_INVAL);
  }
  char *directory = nullptr;
  File_GetPathName(fullPath, &directory, nullptr);
  free(fullPath);
  if (directory == nullptr) {
    Log(DSCPTR_PREFIX "%s: Failed to get base path for '%s'\n", "DescriptorDetermineType",
        descriptor->displayName);
    return Fail(DIVUVOV_INVAL);
  }
  free(directory);

  ObjLibOpenParams params = {};
  params.path = descriptor->path;
  params.access = FILEIO_OPEN_ACCESS_READ;
  params.openAction = FILEIO_OPEN;
  params.managerName = divuVovMiscOptions.defaultAIOMgrName;
  // Retries on a locked file are left at zero when the caller declines them or merely wants the
  // kind, so a recognition pass doesn't wait for a busy disk.
  if ((openFlags & (DESCRIPTOR_OPEN_NO_LOCK_RETRY | DESCRIPTOR_OPEN_RECOGNISE_ONLY)) == 0) {
    params.lockRetries = divuVovMiscOptions.openLockRetries;
  }
  uint32_t handleId = 0;
  ObjLibError objError = ObjLib_Open(&params, &handleId);
  if (!ObjLib_IsSuccess(objError)) {
    Log(DSCPTR_PREFIX "%s: failed to open '%s': %s (%" PRIx64 ")\n", "DescriptorDetermineType",
        descriptor->displayName, ObjLib_Err2String(objError), objError);
    return FromObjLib(objError);
  }
  Recognition found = Recognise(descriptor, handleId);
  descriptor->kind = found.kind;
  descriptor->embeddedOffset = found.embeddedOffset;
  descriptor->embeddedSize = found.embeddedSize;
  objError = ObjLib_Close(&handleId);
  // A failed close is logged but not returned, because the kind has already been settled by then.
  if (!ObjLib_IsSuccess(objError)) {
    Log(DSCPTR_PREFIX "%s: Failed to close: %s (%" PRIu64 ")\n", descriptor->displayName,
        ObjLib_Err2String(objError), objError);
  }
  return Success();
}

/* A remote descriptor: the whole text when the file is small, else the area a sparse header
 * names, all within the bytes read. */
DivuVovError HandleHttpDisk(Descriptor *descriptor, uint32_t openFlags) {
  // Writing back over HTTP is not provided for, so an open without the read-only flag is turned
  // away before anything is fetched.
  if ((openFlags & DESCRIPTOR_OPEN_RDONLY) == 0) {
    Log(DSCPTR_PREFIX "%s: Http disks should be opened in read-only mode.\n",
        descriptor->displayName);
    return Fail(DIVUVOV_INVAL);
  }
  ObjLibOpenParams params = {};
  params.path = descriptor->path;
  params.access = FILEIO_OPEN_ACCESS_READ;
  params.openAction = FILEIO_OPEN;
  params.managerName = divuVovMiscOptions.httpAIOMgrName;
  uint32_t handleId = 0;
  ObjLibError objError = ObjLib_Open(&params, &handleId);
  if (!ObjLib_IsSuccess(objError)) {
    Log(DSCPTR_PREFIX "%s: failed to open remote HTTP disk: %s (%" PRIx64 ")\n",
        descriptor->displayName, ObjLib_Err2String(objError), objError);
    return FromObjLib(objError);
  }
  DivuVovError error = Success();
  uint64_t size = 0;
  std::string bytes;
  objError = ObjLib_GetSize(handleId, &size);
  if (!ObjLib_IsSuccess(objError)) {
    Log(DSCPTR_PREFIX "%s: failed to get size of remote HTTP disk: %s (%" PRIx64 ")\n",
        descriptor->displayName, ObjLib_Err2String(objError), objError);
    error = FromObjLib(objError);
  } else {
    // A 3000-byte file is read whole; a 5 GB one gives its first 20480 bytes. Asking for more than
    // the file holds would make the read run past its end.
    bytes.resize(size < kHttpProbeBytes ? size : kHttpProbeBytes);
    objError = ObjectRead(handleId, 0, bytes.data(), bytes.size());
    if (!ObjLib_IsSuccess(objError)) {
      Log(DSCPTR_PREFIX "%s: failed to do HTTP read on remoted disk: %s (%" PRIx64 ")\n",
          descriptor->displayName, ObjLib_Err2String(objError), objError);
      error = FromObjLib(objError);
    }
  }
  // The handle is closed before the error is looked at, so a failed size query or read does not
  // leave it open.
  ObjLib_Close(&handleId);
  if (DivuVov_IsFailure(error)) {
    return error;
  }

  std::string text;
  if (size < kHttpProbeBytes) {
    text = bytes;
    descriptor->embeddedOffset = 0;
    descriptor->embeddedSize = size;
  } else {
    uint64_t offset = 0;
    uint64_t length = 0;
    if (!SparseExtentGetDescriptorInfo(0, 0, reinterpret_cast<const uint8_t *>(bytes.data()),
                                       bytes.size(), &offset, &length, nullptr)) {
      /* A large remote file must at least be a sparse extent. */
      Log(DSCPTR_PREFIX "%s: remote file is no disk.\n", descriptor->displayName);
      return Fail(DIVUVOV_INVALIDDISK);
    }
    // As in Recognise, a sparse header without a descriptor inside is recognised as no disk. This
    // returns success with the kind set, so a recognise-only open still gets its answer.
    if (offset == 0) {
      descriptor->kind = DESCRIPTOR_KIND_NOT_A_DISK;
      return Success();
    }
    // Offset and length come from the remote header. The offset is checked first so that the
    // subtraction can't wrap, which the sum of the two could. With 20480 bytes read, offset 512
    // and length 10240 pass, since 19968 remain; offset 20000 and length 1024 fail, since only 480
    // do.
    if (offset > bytes.size() || length > bytes.size() - offset) {
      Log(DSCPTR_PREFIX "%s: remote descriptor lies beyond the bytes read.\n",
          descriptor->displayName);
      return Fail(DIVUVOV_INVALIDDISK);
    }
    text = bytes.substr(offset, length);
    descriptor->embeddedOffset = offset;
    descriptor->embeddedSize = length;
  }
  /* An encrypted container is binary: the copy keeps every byte. */
  descriptor->remoteText = CopyBytes(text.data(), text.size());
  descriptor->remoteTextLength = text.size();
  descriptor->kind = DivuVov_IsSuccess(DescriptorReadEncDescFromBuf(
                         reinterpret_cast<const uint8_t *>(text.data()), text.size(), nullptr,
                         nullptr, nullptr, nullptr))
                         ? DESCRIPTOR_KIND_ENCRYPTED
                         : DESCRIPTOR_KIND_NORMAL;
  return Success();
}

// Decides from the form of the path which way it is opened. The order matters: the local-file flag
// overrides whatever the path looks like, HTTP comes before plugins, and the "://" test must
// follow every scheme test, since it rejects whatever none of them took.
DivuVovError DetermineType(Descriptor *descriptor, uint32_t openFlags) {
  const char *path = descriptor->path;
  if ((openFlags & DESCRIPTOR_OPEN_LOCAL_FILE) != 0) {
    // The caller's path is a file of this host, whatever characters its folders hold.
    return DetermineLocalType(descriptor, openFlags);
  }
  if (IsHttpPath(path)) {
    return HandleHttpDisk(descriptor, openFlags);
  }
  TransportPluginRef *ref = TransportPluginAcquire(path);
  if (ref != nullptr) {
    // The descriptor keeps the acquired reference, so the plugin found here is at hand when
    // TransportPluginOpenDescriptor runs.
    descriptor->pluginReference = ref;
    descriptor->kind = DESCRIPTOR_KIND_PLUGIN;
    return Success();
  }
  if (NbdExtentIsNbdPath(path)) {
    descriptor->kind = DESCRIPTOR_KIND_NBD;
    return Success();
  }
  if (strstr(path, "://") != nullptr) {
    Log(DSCPTR_PREFIX "%s: Attempt to open non-existent plugin %s.\n", "DescriptorDetermineType",
        descriptor->displayName);
    return Fail(DIVUVOV_FILENOTFOUND);
  }
  return DetermineLocalType(descriptor, openFlags);
}

// Remote text was already fetched by HandleHttpDisk and is parsed from memory with its explicit
// length; other descriptors are read from their file.
DivuVovError OpenNormal(Descriptor *descriptor, uint32_t openFlags, KeySafeUserRing *userRing,
                        DivuVovKeyList *keyList, CryptoSectorKey **dataKey) {
  if (descriptor->remoteText != nullptr) {
    return DescriptorParseMemory(descriptor, descriptor->remoteText, descriptor->remoteTextLength,
                                 openFlags, userRing, keyList, dataKey);
  }
  return DescriptorParseFile(descriptor, openFlags, userRing, keyList, dataKey);
}

// The kinds fall into two groups. Those that break out of the switch only fill in the descriptor,
// and their extents are opened from its records at the end. Those that return directly take the
// extents pointer themselves and produce descriptor and extents in one go.
DivuVovError OpenByKind(Descriptor *descriptor, uint32_t openFlags, KeySafeUserRing *userRing,
                        DivuVovKeyList *keyList, ExtentListNode **extents,
                        CryptoSectorKey **dataKey) {
  DivuVovError error;
  switch (descriptor->kind) {
    case DESCRIPTOR_KIND_NORMAL:
      error = OpenNormal(descriptor, openFlags, userRing, keyList, dataKey);
      break;
    case DESCRIPTOR_KIND_LEGACY:
      error = DescriptorOpenLegacy(descriptor);
      break;
    case DESCRIPTOR_KIND_LEGACY_SPARSE:
      return DescriptorOpenLegacySparse(descriptor, openFlags, extents);
    case DESCRIPTOR_KIND_LEGACY_ZELT:
    case DESCRIPTOR_KIND_LEGACY_ZELT_SPARSE:
    case DESCRIPTOR_KIND_LEGACY_ZELT_RDM:
      return DescriptorOpenLegacyZelt(descriptor, openFlags, extents);
    case DESCRIPTOR_KIND_ENCRYPTED:
      error = DescriptorOpenEncrypted(descriptor, openFlags, userRing, keyList, dataKey);
      break;
    case DESCRIPTOR_KIND_VPC_SPARSE:
    case DESCRIPTOR_KIND_VPC_FLAT:
    case DESCRIPTOR_KIND_PARALLELS_2X_SPARSE:
    case DESCRIPTOR_KIND_PARALLELS_2X_FLAT:
    case DESCRIPTOR_KIND_NBD:
      return DescriptorOpenForeign(descriptor, openFlags, extents);
    case DESCRIPTOR_KIND_PARALLELS_3X:
      return DescriptorOpenParallels3x(descriptor, openFlags, extents);
    case DESCRIPTOR_KIND_PLUGIN:
      return TransportPluginOpenDescriptor(descriptor, openFlags, extents);
    case DESCRIPTOR_KIND_NOT_A_DISK:
    default:
      Log(DSCPTR_PREFIX "%s: not a disk.\n", descriptor->displayName);
      return Fail(DIVUVOV_INVALIDDISK);
  }
  // A null extents pointer means the caller wants the descriptor alone, so parsing is enough and
  // no extent is opened or locked.
  if (DivuVov_IsFailure(error) || extents == nullptr) {
    return error;
  }
  // The data key passed on is the one that the parse has just stored for the caller; without a
  // place to store it, the extents are opened with no key.
  return DescriptorOpenExtents(descriptor, openFlags, keyList, dataKey ? *dataKey : nullptr,
                               extents);
}

/*
 * Extents.
 */

/* The extent line of a remote descriptor's extent: names are taken relative to the URL. */
DivuVovError ComposeRemoteDiskExtentLine(const Descriptor *descriptor, const char *fileText,
                                         std::string *line) {
  const char *first = strchr(fileText, '"');
  if (first == nullptr) {
    Log(DSCPTR_PREFIX "%s: Failed to parse first quote in extent line.", descriptor->displayName);
    return Fail(DIVUVOV_INVALIDDISK);
  }
  const char *last = strrchr(fileText, '"');
  // When the first and last quote are the same character the line holds only one, so there is no
  // name between them.
  if (last == first) {
    Log(DSCPTR_PREFIX "%s: Failed to parse last quote in extent line.", descriptor->displayName);
    return Fail(DIVUVOV_INVALIDDISK);
  }
  // With quotes at positions 0 and 5 the name is the 4 characters between them. Whatever follows
  // the last quote is dropped, since the line is rebuilt from the name alone.
  std::string name(first + 1, static_cast<size_t>(last - first - 1));
  std::string url;
  if (IsHttpPath(name.c_str())) {
    url = name;
  } else {
    // An absolute path has no meaning relative to a URL, so only its last part is kept: "/a/b/x"
    // becomes "x". A relative name such as "sub/x" is kept whole. Either is then put behind the
    // descriptor's own path up to and including its last slash.
    if (!name.empty() && name[0] == '/') {
      name = name.substr(name.rfind('/') + 1);
    }
    std::string base(descriptor->path);
    url = base.substr(0, base.rfind('/') + 1) + name;
  }
  *line = "\"" + url + "\"";
  return Success();
}

/* Disk content may not send an open elsewhere: an extent of a local descriptor names a local
 * file. */
bool NamesRemoteFile(const char *fileText) {
  if (fileText == nullptr) {
    return false;
  }
  if (strstr(fileText, "://") != nullptr) {
    return true;
  }
  const char *at = strchr(fileText, '@');
  return at != nullptr && strchr(at, ':') != nullptr;
}

}  // namespace

/*
 * Reading a storage object synchronously.
 */

ObjLibError ObjectRead(uint32_t handleId, uint64_t offset, void *buffer, size_t length) {
  // The request and its single buffer entry live on this stack frame, so the transfer has to be
  // over when ObjLib_Queue returns. The remaining request fields stay zero.
  struct iovec entry = {buffer, length};
  ObjLibIORequest request = {};
  request.entries = &entry;
  request.numEntries = 1;
  request.isWrite = 0;
  request.offset = offset;
  request.numBytes = length;
  return ObjLib_Queue(handleId, &request);
}

ObjectLineReader::ObjectLineReader(uint32_t handleId, uint64_t offset, uint64_t limit)
    : handleId_(handleId), offset_(offset), limit_(limit) {
  ObjLib_GetSize(handleId, &size_);
}

// Replaces the buffer with the next chunk. It is to be called only once the buffer is used up, as
// unread bytes would be lost. After the end, the limit or a failed read, ended_ stays set and
// later calls give false, so a caller can't tell a read error from the end of the text.
bool ObjectLineReader::Fill() {
  if (ended_) {
    return false;
  }
  // An offset at or beyond the end of the object gives 0 available bytes rather than a wrapped
  // difference. With size 5000, offset 1000 and limit 8192, 4000 bytes are available and the end
  // is 4000; with limit 512 it is 512.
  uint64_t available = size_ > offset_ ? size_ - offset_ : 0;
  uint64_t end = limit_ < available ? limit_ : available; /* relative to offset_ */
  if (position_ >= end) {
    ended_ = true;
    return false;
  }
  uint64_t start = offset_ + position_;
  size_t length = static_cast<size_t>(end - position_ < kChunk ? end - position_ : kChunk);
  buffer_.resize(length);
  if (!ObjLib_IsSuccess(ObjectRead(handleId_, start, buffer_.data(), length))) {
    ended_ = true;
    return false;
  }
  position_ += length;
  used_ = 0;
  return true;
}

// Returns one line without its ending and accepts "\n", "\r\n" and a lone "\r", so "a\r\nb\rc"
// gives "a", "b" and "c". False means that nothing was consumed; an empty line is true with an
// empty string, and a last line without an ending is still returned.
bool ObjectLineReader::ReadLine(std::string *line) {
  line->clear();
  bool any = false;
  for (;;) {
    if (used_ >= buffer_.size() && !Fill()) {
      return any;
    }
    char character = buffer_[used_];
    // A NUL ends the text for good, since descriptor areas may be padded behind it. Dropping the
    // buffer makes later calls reach Fill, which then refuses because ended_ is set.
    if (character == '\0') {
      ended_ = true;
      buffer_.clear();
      used_ = 0;
      return any;
    }
    used_++;
    any = true;
    if (character == '\n') {
      return true;
    }
    if (character == '\r') {
      // The "\r" may be the last byte of a chunk, with its "\n" the first of the next. Without
      // this refill that "\n" would come back as an extra empty line.
      if (used_ >= buffer_.size()) {
        Fill();
      }
      if (used_ < buffer_.size() && buffer_[used_] == '\n') {
        used_++;
      }
      return true;
    }
    line->push_back(character);
    // Bounds the memory that a file without line ends can take. The rest of an overlong line is
    // returned by the next call as if it were a line of its own.
    if (line->size() >= DESCRIPTOR_MAX_LINE) {
      return true;
    }
  }
}

/*
 * Public operations.
 */

void DescriptorFreeLegacyInfo(ExtentLegacyInfo *info) {
  if (info == nullptr) {
    return;
  }
  free(info->parentFileName);
  free(info);
}

// Works in two steps: DetermineType settles the kind, then OpenByKind parses and opens
// accordingly. The outputs that were asked for are cleared first, so on failure the caller has
// nothing to release; on success the descriptor, extents and data key are the caller's.
DivuVovError DescriptorOpen(const char *path, Descriptor **descriptorOut, uint32_t openFlags,
                            KeySafeUserRing *userRing, DivuVovKeyList *keyList,
                            ExtentListNode **extents, CryptoSectorKey **dataKey) {
  *descriptorOut = nullptr;
  if (extents != nullptr) {
    *extents = nullptr;
  }
  if (dataKey != nullptr) {
    *dataKey = nullptr;
  }
  Descriptor *descriptor = DescriptorNew(path);
  free(descriptor->displayName);
  descriptor->displayName = DivuVov_DisplayPath(path);

  DivuVovError error = DetermineType(descriptor, openFlags);
  // A recognise-only open stops with the kind set and nothing parsed. NOT_A_DISK therefore counts
  // as success here, though a full open fails on it.
  if (DivuVov_IsSuccess(error) && (openFlags & DESCRIPTOR_OPEN_RECOGNISE_ONLY) == 0) {
    error = OpenByKind(descriptor, openFlags, userRing, keyList, extents, dataKey);
  }
  if (DivuVov_IsFailure(error)) {
    // The key may already have been stored when a later step fails, for instance when the parse
    // worked but an extent did not open.
    if (dataKey != nullptr && *dataKey != nullptr) {
      CryptoSectorKey_Release(*dataKey);
      *dataKey = nullptr;
    }
    DescriptorFree(descriptor);
    DivuVov_SetLastFailedFile(path);
    return error;
  }
  *descriptorOut = descriptor;
  return Success();
}

DivuVovError DescriptorCloseExtents(ExtentListNode *extents) {
  DivuVovError result = Success();
  while (extents != nullptr) {
    // The next pointer is fetched before the close, because the list node belongs to the extent
    // being closed.
    ExtentListNode *next = extents->next;
    Extent *extent = extents->extent;
    DivuVovError error = extent->interface->close(extent);
    // A failure does not stop the walk, so the remaining extents are still closed. When several
    // fail, the last error is the one returned.
    if (DivuVov_IsFailure(error)) {
      result = error;
    }
    extents = next;
  }
  return result;
}

DivuVovError DescriptorLock(Descriptor *descriptor, uint32_t openFlags) {
  FileIODescriptor *file = &descriptor->descriptorFile;
  // With a file name already set, the file was taken on earlier, so the hold is skipped and only
  // the lock is tried.
  if (FileIO_GetFileName(file) == nullptr) {
    // Opened for someone else, the descriptor's directory is judged once, here, and held: its
    // lock and every later rewrite of it are done there, never through its path again.
    int refused = FileIO_Hold(file, descriptor->path, (openFlags & DESCRIPTOR_OPEN_RDONLY) == 0);
    if (refused != 0) {
      Log(DSCPTR_PREFIX "Access to descriptor file %s refused.\n", descriptor->displayName);
      return DivuVov_MakeErrorFromErrno(static_cast<uint32_t>(refused));
    }
  }
  uint32_t access = DivuVov_OpenFlagsToObjLib(openFlags) | FILEIO_OPEN_ACCESS_READ;
  FileIOResult result = FileIO_Lock(file, access);
  if (result != FILEIO_SUCCESS) {
    Log(DSCPTR_PREFIX "Couldn't lock descriptor file %s: %s (%d).\n", descriptor->displayName,
        FileIO_ErrorText(result), result);
    return DivuVov_MakeErrorFromFileIO(result);
  }
  return Success();
}

// Opens the recorded extents in order and links them into a list in that same order. It is all or
// nothing: on failure the extents opened so far are closed and the output stays null. The records
// may be corrected on the way, which marks the descriptor dirty for DescriptorWrite.
DivuVovError DescriptorOpenExtents(Descriptor *descriptor, uint32_t openFlags,
                                   DivuVovKeyList * /* keyList */, CryptoSectorKey *dataKey,
                                   ExtentListNode **extents) {
  *extents = nullptr;
  // Replacing unreadable extents with zeros is allowed only together with the no-key flag; alone,
  // it is refused before anything is locked.
  if ((openFlags & DESCRIPTOR_OPEN_ZERO_MISSING) != 0 &&
      (openFlags & DESCRIPTOR_OPEN_NO_KEY) == 0) {
    Log(DSCPTR_PREFIX "%s : Invalid disk open flags (0x%x)\n", descriptor->displayName, openFlags);
    return Fail(DIVUVOV_INVAL);
  }
  bool remote = (openFlags & DESCRIPTOR_OPEN_LOCAL_FILE) == 0 && IsHttpPath(descriptor->path);
  // A remote descriptor held in memory has no local file to lock.
  if (!(remote && descriptor->remoteText != nullptr)) {
    DivuVovError error = DescriptorLock(descriptor, openFlags);
    if (DivuVov_IsFailure(error)) {
      return error;
    }
  }
  char *directory = nullptr;
  File_GetPathName(descriptor->path, &directory, nullptr);
  std::string extentDirectory = directory != nullptr && directory[0] != '\0' ? directory : ".";
  free(directory);
  // The lock flag is taken out of what the extents see; the descriptor's own lock was dealt with
  // above using the full flags.
  uint32_t extentFlags = openFlags & ~DESCRIPTOR_OPEN_LOCK;

  ExtentListNode *head = nullptr;
  ExtentListNode **tail = &head;
  uint64_t startSector = 0;
  DivuVovError error = Success();
  for (uint32_t index = 0; index < descriptor->numExtents; index++) {
    DescriptorExtent *record = &descriptor->extents[index];
    const char *fileText = record->fileText != nullptr ? record->fileText : "";
    // The copy is taken before the wipe below, which works on the record's own text. The open thus
    // still gets the password, while fileText, which points into the record, no longer shows it in
    // later log messages.
    std::string line = fileText;
    bool imageLine = record->typeId == EXTENT_TYPE_THIRDPARTY;
    if (imageLine) {
      /* The image password is the open's alone: the record keeps none, and the open wipes it
       * from the line. */
      ThirdPartyExtentWipePassword(record->fileText);
    }
    // The kind used for opening can differ from the recorded type, and the record keeps its own.
    // Both special sparse types open as SPARSE with a word added to the line to tell them apart,
    // so a quoted "x" becomes "x"zeltSparse; ZELT opens as FLAT with " 0" added.
    uint32_t kindType = record->typeId;
    if (record->typeId == EXTENT_TYPE_ZELT) {
      const char *word = DescriptorCreateTypeWord(descriptor->createType);
      if (word != nullptr &&
          (strcasecmp(word, "twoGbMaxExtentSparse") == 0 || strcasecmp(word, "zeltSparse") == 0 ||
           strcasecmp(word, "seSparse") == 0)) {
        descriptor->createType = DescriptorCreateTypeFromWord("zelt");
        descriptor->dirty = true;
      }
    }
    switch (record->typeId) {
      case EXTENT_TYPE_ZELTSPARSE:
        kindType = EXTENT_TYPE_SPARSE;
        line += "zeltSparse";
        break;
      case EXTENT_TYPE_SESPARSE:
        kindType = EXTENT_TYPE_SPARSE;
        line += "seSparse";
        break;
      case EXTENT_TYPE_ZELT:
        kindType = EXTENT_TYPE_FLAT;
        line += " 0";
        break;
      case EXTENT_TYPE_SPARSE:
      case EXTENT_TYPE_FLAT:
        if (remote) {
          error = ComposeRemoteDiskExtentLine(descriptor, fileText, &line);
        }
        break;
      default:
        break;
    }
    // The test runs on the finished line, just before it would be opened. Remote descriptors are
    // exempt, as their lines have just been turned into URLs.
    if (DivuVov_IsSuccess(error) && !remote && NamesRemoteFile(line.c_str())) {
      Log(DSCPTR_PREFIX "%s: extent [%u] of a local disk names a remote file: refused.\n",
          descriptor->displayName, index);
      error = Fail(DIVUVOV_INVALIDDISK);
    }
    if (DivuVov_IsFailure(error)) {
      // No open will run for this line, so the password is wiped from it here.
      if (imageLine) {
        ThirdPartyExtentWipePassword(line.data());
      }
      break;
    }

    ExtentLineInfo info = {};
    info.openFlags = extentFlags;
    info.access = record->access;
    info.startSector = startSector;
    info.numSectors = record->size;
    Extent *extent = nullptr;
    error = DescriptorOpenExtentOfType(kindType, &info, line.data(), extentDirectory.c_str(),
                                       dataKey, &extent);
    // Whatever the cause of the failure, a zero extent takes the place. It gets the same info, so
    // it covers the same sectors and the extents after it keep their positions.
    if (DivuVov_IsFailure(error) && (openFlags & DESCRIPTOR_OPEN_ZERO_MISSING) != 0) {
      error = zeroExtentInterface.open(&info, "", extentDirectory.c_str(), sizeof(ExtentListNode),
                                       nullptr, &extent);
    }
    if (DivuVov_IsFailure(error)) {
      DivuVov_SetLastFailedFile(line.c_str());
      break;
    }
    *tail = extent->listNode;
    // The extent is linked before its size is compared, so a mismatch below still closes it along
    // with the others.
    extent->listNode->next = nullptr;
    tail = &extent->listNode->next;

    // Only the last extent may differ from its record, since nothing is placed after it. With
    // records of 1000 and 500 sectors, a second extent that reports 600 has its record corrected
    // to 600. A first one that reports 1100 is an error, as the second is meant to start at sector
    // 1000.
    if (extent->info.numSectors != record->size) {
      if (index + 1 == descriptor->numExtents) {
        record->size = extent->info.numSectors;
        descriptor->dirty = true;
      } else {
        Log(DSCPTR_PREFIX "Capacity of [%d]: %s changed from %" PRIu64 " to %" PRIu64
                          ".  Disk corrupted.\n",
            static_cast<int>(index), fileText, record->size, extent->info.numSectors);
        error = Fail(DIVUVOV_INVALIDDISK);
        break;
      }
    }
    record->access = extent->info.access;
    // Each extent starts where the previous ones end: records of 1000, 500 and 200 sectors start
    // at 0, 1000 and 1500.
    startSector += record->size;
    if ((openFlags & DESCRIPTOR_OPEN_NO_KEY) == 0) {
      Log(DSCPTR_PREFIX "Opened [%d]: %s (%#x)\n", static_cast<int>(index), fileText,
          extent->info.openFlags);
    }
  }
  if (DivuVov_IsFailure(error)) {
    DescriptorCloseExtents(head);
    return error;
  }
  *extents = head;
  return Success();
}

// Looks up the interface for the type and hands over to its open. The range check comes first so
// that the lookup never sees a type beyond the known ones. The size of a list node is passed along
// so that the extent has room for the node that DescriptorOpenExtents links.
DivuVovError DescriptorOpenExtentOfType(uint32_t typeId, const ExtentLineInfo *info,
                                        const char *line, const char *directory,
                                        CryptoSectorKey *key, Extent **extent) {
  *extent = nullptr;
  if (typeId >= EXTENT_TYPE_COUNT || typeId == EXTENT_TYPE_EMPTY ||
      typeId == EXTENT_TYPE_ZELTFLATDELTA || typeId == EXTENT_TYPE_PLUGIN) {
    Log(DSCPTR_PREFIX "Extent type %u cannot be opened.\n", typeId);
    return Fail(DIVUVOV_INVALIDDISK);
  }
  const ExtentInterface *kind = ExtentInterfaceForType(typeId);
  if (kind == nullptr || kind->open == nullptr) {
    Log(DSCPTR_PREFIX "Extents of type %s are not supported.\n", DescriptorExtentTypeWord(typeId));
    return Fail(DIVUVOV_NOTSUPPORTED);
  }
  return kind->open(info, line, directory, sizeof(ExtentListNode), key, extent);
}

// Carries the fields of a legacy header over into the descriptor and its ddb entries. Version
// numbers of 0 and adapter types outside the known range are taken as not given and leave no
// entry.
void DescriptorLegacyInfo2DescriptorInfo(Descriptor *descriptor, const ExtentLegacyInfo *info) {
  descriptor->CID = info->CID;
  if (info->virtualHWVersion != 0) {
    DDB_Set(descriptor->ddb, "virtualHWVersion", "%d", info->virtualHWVersion);
  }
  if (info->toolsVersion != 0) {
    DDB_Set(descriptor->ddb, "toolsVersion", "%d", info->toolsVersion);
  }
  if (info->adapterType >= DIVUVOV_ADAPTER_IDE && info->adapterType <= DIVUVOV_ADAPTER_LEGACYORN) {
    char *name = DivuVov_AdapterTypeName(info->adapterType);
    DDB_Set(descriptor->ddb, "adapterType", "%s", name);
    free(name);
  }
  // A disk with a parent takes the parent's CID and file name and gets no geometry entries here. A
  // disk without one gets the CID 0xFFFFFFFF, which marks the absence of a parent, and its
  // geometry from the header.
  if (info->hasParent) {
    descriptor->parentCID = info->parentCID;
    free(descriptor->parentFileNameHint);
    descriptor->parentFileNameHint =
        Util_SafeStrdup(info->parentFileName != nullptr ? info->parentFileName : "");
    Log(DSCPTR_PREFIX "%s: parent = %s(%d)\n", descriptor->displayName,
        descriptor->parentFileNameHint, static_cast<int>(info->parentCID));
  } else {
    descriptor->parentCID = 0xFFFFFFFF;
    DDB_Set(descriptor->ddb, "geometry.cylinders", "%u", info->cylinders);
    DDB_Set(descriptor->ddb, "geometry.heads", "%u", info->heads);
    DDB_Set(descriptor->ddb, "geometry.sectors", "%u", info->sectors);
  }
}

void DescriptorCopy(const Descriptor *descriptor, Descriptor **copyOut) {
  Descriptor *copy = DescriptorNew(descriptor->path);
  free(copy->displayName);
  copy->displayName = Util_SafeStrdup(descriptor->displayName);
  copy->encoding = descriptor->encoding;
  copy->encodingGiven = descriptor->encodingGiven;
  if (descriptor->remoteText != nullptr) {
    // The length is carried explicitly because encrypted remote text may contain NUL bytes, at
    // which a string copy would stop.
    copy->remoteText = CopyBytes(descriptor->remoteText, descriptor->remoteTextLength);
    copy->remoteTextLength = descriptor->remoteTextLength;
  }
  copy->embeddedOffset = descriptor->embeddedOffset;
  copy->embeddedSize = descriptor->embeddedSize;
  copy->kind = descriptor->kind;
  copy->dirty = descriptor->dirty;
  copy->version = descriptor->version;
  copy->CID = descriptor->CID;
  copy->parentCID = descriptor->parentCID;
  copy->isNativeSnapshot = descriptor->isNativeSnapshot;
  copy->keyID = descriptor->keyID;
  if (descriptor->parentFileNameHint != nullptr) {
    copy->parentFileNameHint = Util_SafeStrdup(descriptor->parentFileNameHint);
  }
  copy->createType = descriptor->createType;
  if (descriptor->changeTrackPath != nullptr) {
    copy->changeTrackPath = Util_SafeStrdup(descriptor->changeTrackPath);
  }
  /* The list is newest first: copy oldest first so the order stays. */
  std::vector<const char *> keys;
  std::vector<const char *> values;
  // A list that reads c, b, a is collected in that order, reversed to a, b, c and then set one
  // after another, which leaves c at the front again. Keys and values are reversed alike so that
  // the pairs still match.
  for (const DDBEntry *entry = *descriptor->ddb; entry != nullptr; entry = entry->next) {
    keys.push_back(entry->key);
    values.push_back(entry->value);
  }
  std::reverse(keys.begin(), keys.end());
  std::reverse(values.begin(), values.end());
  DDB_SetEach(copy->ddb, keys.size(), keys.data(), values.data());
  for (uint32_t index = 0; index < descriptor->numExtents; index++) {
    const DescriptorExtent *extent = &descriptor->extents[index];
    DescriptorAddExtent(copy, extent->typeId, extent->access, extent->size, extent->fileText);
  }
  /* Key safes stay with the original; a copy that must be rewritten encrypted asks for them. */
  *copyOut = copy;
}

// Saves the descriptor in the form its kind calls for and does nothing when it isn't dirty. After
// a failed write the flag stays set, so a later call tries again.
DivuVovError DescriptorWrite(Descriptor *descriptor, ExtentListNode *extents) {
  if (!descriptor->dirty) {
    return Success();
  }
  DivuVovError error = Success();
  switch (descriptor->kind) {
    case DESCRIPTOR_KIND_NORMAL:
      return DescriptorWriteNormal(descriptor);
    case DESCRIPTOR_KIND_LEGACY:
      error = DescriptorWriteLegacy(descriptor);
      break;
    case DESCRIPTOR_KIND_LEGACY_SPARSE:
    case DESCRIPTOR_KIND_LEGACY_ZELT:
    case DESCRIPTOR_KIND_LEGACY_ZELT_SPARSE:
    case DESCRIPTOR_KIND_LEGACY_ZELT_RDM:
      // For these kinds the information is kept with the extents, so the list must be the one
      // opened for this descriptor.
      error = DescriptorSetLegacyInfo(descriptor, extents);
      break;
    case DESCRIPTOR_KIND_NOT_A_DISK:
      return Fail(DIVUVOV_INVALIDDISK);
    case DESCRIPTOR_KIND_ENCRYPTED:
      error = DescriptorWriteEncrypted(descriptor);
      break;
    // The remaining kinds have no descriptor to write here, so their changes stay in memory and
    // the flag is simply cleared.
    default:
      break;
  }
  if (DivuVov_IsSuccess(error)) {
    descriptor->dirty = false;
  }
  return error;
}
