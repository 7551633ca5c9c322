/*
 * The object library: storage objects opened by path through their backend, known by handle
 * ids, with every operation forwarded to the backend's table.
 */
#include "objLib.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "aioMgr.h"
#include "file.h"
#include "fileIO.h"
#include "log.h"
#include "objLibInt.h"
#include "panic.h"
#include "poolCtx.h"
#include "rbtInt32.h"
#include "userlock.h"
#include "util.h"

namespace {

// Turns calls on a handle id or path into calls through a backend's table of slots. ObjLib_Open
// has the path judged, lets the backend open it and files the record under a new id. Calls on an
// id find that record, raise its use count, call the slot and lower the count at once or when a
// wrapped completion arrives. Names to be opened, created, moved or unlinked first pass
// ObjLib_JudgePath, which asks the thread's judge and can pin the parent directory. The ext-params
// calls manage heap records that a backend may extend. ObjLib_Init must succeed before ids work,
// and ObjLib_Exit balances it.
constexpr MX_Rank objLibLockRank = 0xfeffffff;

/* The library's state. */
struct ObjLibState {
  // Calls of ObjLib_Init not yet matched by ObjLib_Exit. Anything above zero counts as
  // initialised, so only the step from 0 to 1 sets up and only the step from 1 to 0 tears down.
  std::atomic<int32_t> initCount{0};
  RbtInt32 *handles = nullptr; /* handle id -> ObjLibHandleRecord */
  // Guards the handle tree and objLibLastHandleId. It is held for tree work alone and released
  // before a backend slot is called, so a slow backend call does not hold up lookups of other ids.
  MXUserExclLock *lock = nullptr;
};

ObjLibState objLib;

/* What ObjLib_Queue keeps while a caller's completion is outstanding. */
struct ObjLibCmplWrapper {
  // The caller's own completion and data, set aside while the backend is given ObjLibCmplFn and
  // the wrapper in their place.
  ObjLibCompletion completion;
  // The record whose use count was raised for this request. The wrapper owns that use, and whoever
  // returns the wrapper to the pool must lower it first.
  ObjLibHandleRecord *record;
  void *completionData;
};

/* Wrappers are reused rather than allocated per request. */
PoolCtx &ObjLibWrapperPool() {
  // Being a function-local static, the pool is built on the first request with a completion, and
  // C++ makes that first construction thread-safe.
  static PoolCtx pool{sizeof(ObjLibCmplWrapper), 0, nullptr};
  return pool;
}

// ObjLib_Init starts the backends in this order and, when one fails, shuts down the earlier ones
// in reverse. A backend missing from this array would get neither its init nor its exit call.
const ObjLibBackend *const objLibBackends[] = {&fileBE, &vblobBE, &quilObjBE, &ferlObjBE};

bool ObjLibInitialised() {
  return objLib.initCount.load(std::memory_order_acquire) > 0;
}

const ObjLibBackend *ObjLibBackendOfPath(const char *path) {
  return ObjLibBackendOfType(ObjLibTypeOfPath(path));
}

/* Finds the id's record and raises its use count: success, UNINIT or INVALID. */
ObjLibError ObjLibAcquire(uint32_t handleId, ObjLibHandleRecord **record) {
  if (!ObjLibInitialised()) {
    return OBJLIB_UNINIT;
  }
  // The lookup and the raised count share one hold of the lock, so an id that ObjLib_Close has
  // already taken out of the tree cannot gain a new use. Each success must be matched by
  // ObjLibReleaseUse, either directly or through a wrapper.
  MXUser_AcquireExclLock(objLib.lock);
  RbtInt32Node *node = RbtInt32_Find(objLib.handles, static_cast<int32_t>(handleId));
  if (node == nullptr) {
    MXUser_ReleaseExclLock(objLib.lock);
    return OBJLIB_INVALID;
  }
  *record = static_cast<ObjLibHandleRecord *>(node->data);
  (*record)->useCount.fetch_add(1, std::memory_order_relaxed);
  MXUser_ReleaseExclLock(objLib.lock);
  return 0;
}

/* The count is a plain atomic: lowering it needs no lock. */
void ObjLibReleaseUse(ObjLibHandleRecord *record) {
  record->useCount.fetch_sub(1, std::memory_order_release);
}

// Slots in the table may be null. Callers test the slot first and answer OBJLIB_UNSUPPORTED, or
// false in ObjLib_Wait, when the backend does not offer the operation.
const ObjLibBackendOps *OpsOf(ObjLibHandleRecord *record) {
  return record->object->backend->ops;
}

// The format must take its arguments in this order: operation name, handle id, error text, error
// number. A format with another order would misread the variadic arguments.
void ObjLibLogFailure(const char *format, const char *operation, uint32_t handleId,
                      ObjLibError error) {
  Log(format, operation, handleId, ObjLib_Err2String(error),
      static_cast<unsigned long long>(error));
}

// For closes whose result nobody can receive: the sweep in ObjLib_Exit and the undo of an open
// that got no id. The error is therefore logged and dropped, whereas ObjLib_Close also returns it.
void ObjLibCloseObject(ObjLibHandleRecord *record) {
  ObjLibObject *object = record->object;
  const ObjLibBackendOps *ops = object->backend->ops;
  if (ops->close == nullptr) {
    return;
  }
  ObjLibError error = ops->close(object);
  if (!ObjLib_IsSuccess(error)) {
    Log("OBJLIB-LIB : Failed to close object %p : %s (%Lu).\n", static_cast<void *>(record),
        ObjLib_Err2String(error), static_cast<unsigned long long>(error));
  }
}

/* Queue-like operations: a lookup failure with a completion is reported through it. */
ObjLibError ObjLibFailEarly(ObjLibError error, ObjLibCompletion completion, void *completionData,
                            uint32_t token) {
  if (completion == nullptr) {
    return error;
  }
  // The completion runs here, on the caller's thread and before the queueing call returns, with
  // zero bytes transferred. The caller then sees OBJLIB_ASYNC, so an error reaches it once,
  // through the completion, and not a second time as a return value.
  completion(completionData, token, 0, error);
  return OBJLIB_ASYNC;
}

// Takes over the use count that ObjLibAcquire raised. From here on either ObjLibCmplFn or
// ObjLibFinishWrapped gives it back, and the caller must not lower it itself.
ObjLibCmplWrapper *ObjLibWrap(ObjLibHandleRecord *record, ObjLibCompletion completion,
                              void *completionData) {
  auto *wrapper = static_cast<ObjLibCmplWrapper *>(PoolCtx_Get(&ObjLibWrapperPool()));
  wrapper->completion = completion;
  wrapper->record = record;
  wrapper->completionData = completionData;
  return wrapper;
}

/* A backend that did not answer "asynchronous" has not called the completion and will not. */
ObjLibError ObjLibFinishWrapped(ObjLibError answer, ObjLibCmplWrapper *wrapper) {
  if (answer != OBJLIB_ASYNC) {
    // The use is lowered before the wrapper goes back, because the record is reached through the
    // wrapper. On OBJLIB_ASYNC neither may be touched: the completion may already have run on
    // another thread and returned the wrapper to the pool.
    ObjLibReleaseUse(wrapper->record);
    PoolCtx_Put(wrapper);
  }
  return answer;
}

// The record owns a copy of the text, so the caller's string may go away afterwards. The calloc
// leaves the fields not set here at zero, among them the backend words, until a backend slot fills
// them.
ObjLibExtParams *ObjLibNewExtParams(const char *text, uint32_t type, uint32_t objectClass,
                                    uint32_t wordA, uint32_t wordB) {
  auto *params = static_cast<ObjLibExtParams *>(Util_SafeCalloc(1, sizeof(ObjLibExtParams)));
  params->text = Util_SafeStrdup(text);
  params->objectType = type;
  params->objectClass = objectClass;
  params->wordA = wordA;
  params->wordB = wordB;
  return params;
}

// Frees only what ObjLibNewExtParams made and does not call the backend's freeExtParams. It serves
// the paths where a backend slot has just failed, so a failing slot must itself release whatever
// it had attached.
void ObjLibDropExtParams(ObjLibExtParams *params) {
  free(params->text);
  free(params);
}

// This check comes before ObjLibBackendOfType wherever the type is supplied by a caller or read
// from a caller's record. Both ends of the range are valid types.
bool ObjLibValidType(uint32_t type) {
  return type >= OBJLIB_TYPE_DEFAULT && type <= OBJLIB_TYPE_FERL;
}

// Classes 1 to 3 pass and 0 does not. ObjLib_GetExtParams starts its record at class 0, so such a
// record passes ObjLib_Create only once a class has been filled in.
bool ObjLibValidClass(uint32_t objectClass) {
  return objectClass >= 1 && objectClass <= 3;
}

// Called when an ext-params slot is null. The other types pass without a message, since for them a
// missing slot just means there is nothing more to do.
void ObjLibLogFerlSlot(uint32_t type, const char *operation) {
  if (type == OBJLIB_TYPE_FERL) {
    Log("OBJLIB-LIB : %s : FERL OBJ LIB BE NEEDS TO IMPLEMENT _CopyExtParams, _FreeExtParams, "
        "_GetExtParams \n",
        operation);
  }
}

}  // namespace

// The id handed out last, not the next free one. ObjLib_Init sets it to 0, so the first object
// opened gets id 1, and ObjLib_Open advances it under the lock.
uint32_t objLibLastHandleId;

// The completion given to a backend in place of the caller's. Its first argument must be the
// wrapper from ObjLibWrap, and it must run once per request, because it returns both the use count
// and the wrapper.
void ObjLibCmplFn(void *wrapperData, uint32_t token, uint64_t bytesTransferred, ObjLibError error) {
  auto *wrapper = static_cast<ObjLibCmplWrapper *>(wrapperData);
  // Both fields are copied out before PoolCtx_Put, since another request may take and overwrite
  // the wrapper as soon as it is back. The caller's function runs last, so a completion that
  // queues again can reuse this wrapper and its own request is no longer counted on the record.
  ObjLibCompletion completion = wrapper->completion;
  void *completionData = wrapper->completionData;
  ObjLibReleaseUse(wrapper->record);
  PoolCtx_Put(wrapper);
  if (completion != nullptr) {
    completion(completionData, token, bytesTransferred, error);
  }
}

bool ObjLib_Init(void) {
  // fetch_add returns the count before the addition, so the first caller sees 0 and goes on to set
  // up, while later ones only add a reference. A failed set-up puts the count back to 0, which
  // lets a later call try again.
  if (objLib.initCount.fetch_add(1) > 0) {
    return true;
  }
  objLib.lock = MXUser_CreateExclLock("objLibLock", objLibLockRank);
  if (objLib.lock == nullptr) {
    objLib.initCount.store(0);
    return false;
  }
  if (!AIOMgr_Init()) {
    MXUser_DestroyExclLock(objLib.lock);
    objLib.lock = nullptr;
    objLib.initCount.store(0);
    return false;
  }
  objLib.handles = RbtInt32_Create();
  size_t initialised = 0;
  bool failed = objLib.handles == nullptr;
  for (; !failed && initialised < std::size(objLibBackends); initialised++) {
    const ObjLibBackendOps *ops = objLibBackends[initialised]->ops;
    if (ops->init != nullptr && !ObjLib_IsSuccess(ops->init())) {
      failed = true;
      break;
    }
  }
  // Here initialised is the index of the backend that failed, and the loop steps down before using
  // it, so that backend gets no exit call. If the one at index 2 fails, those at 1 and 0 are shut
  // down, in that order. The tree, the AIO manager and the lock then follow in reverse order of
  // creation.
  if (failed) {
    while (initialised-- > 0) {
      const ObjLibBackendOps *ops = objLibBackends[initialised]->ops;
      if (ops->exit != nullptr) {
        ops->exit();
      }
    }
    RbtInt32_Destroy(objLib.handles);
    objLib.handles = nullptr;
    AIOMgr_Exit();
    MXUser_DestroyExclLock(objLib.lock);
    objLib.lock = nullptr;
    objLib.initCount.store(0);
    return false;
  }
  objLibLastHandleId = 0;
  Log("OBJLIB-LIB : Objlib initialized.\n");
  return true;
}

void ObjLib_Exit(void) {
  int32_t count = objLib.initCount.load();
  // A compare-and-swap loop rather than a plain subtraction keeps surplus calls from driving the
  // count below zero. With a count of 2 it becomes 1 and the call returns below; with 1 it becomes
  // 0 and the teardown runs; with 0 nothing happens. A failed swap reloads count for the next
  // round.
  do {
    if (count == 0) {
      return;
    }
  } while (!objLib.initCount.compare_exchange_weak(count, count - 1));
  if (count != 1) {
    return;
  }
  for (const ObjLibBackend *backend : objLibBackends) {
    if (backend->ops->exit != nullptr) {
      backend->ops->exit();
    }
  }
  // Records still filed are gathered under the lock and closed after its release. They must be
  // gathered before the tree is cleared, because the nodes are the way to reach them.
  std::vector<ObjLibHandleRecord *> open;
  MXUser_AcquireExclLock(objLib.lock);
  for (RbtInt32Node *node = RbtInt32_First(objLib.handles); node != nullptr;
       node = RbtInt32_Next(objLib.handles, node)) {
    open.push_back(static_cast<ObjLibHandleRecord *>(node->data));
  }
  RbtInt32_Clear(objLib.handles);
  MXUser_ReleaseExclLock(objLib.lock);
  for (ObjLibHandleRecord *record : open) {
    ObjLibCloseObject(record);
  }
  RbtInt32_Destroy(objLib.handles);
  objLib.handles = nullptr;
  MXUser_DestroyExclLock(objLib.lock);
  objLib.lock = nullptr;
  AIOMgr_Exit();
  Log("OBJLIB-LIB : ObjLib cleanup done.\n");
}

namespace {

// The judge belongs to one thread, so setting it on a thread that serves a peer leaves calls on
// other threads unjudged. Null means no judge is in scope.
thread_local ObjLibPathJudge objLibPathJudge = nullptr;
thread_local void *objLibPathJudgeData = nullptr;

/* Opens the thread's receiver of a judge's hand-over for the length of one judgement and puts
 * back the one open before (a judge may judge again from within its judgement). */
class JudgedPlaceReceiver {
 public:
  // FileIO_ReceiveJudgedPlace returns the receiver it replaces. Keeping that one and putting it
  // back in the destructor lets judgements nest, and copying is deleted because a second
  // destructor would restore it twice.
  explicit JudgedPlaceReceiver(FilePlacedName *receiver)
      : previous_(FileIO_ReceiveJudgedPlace(receiver)) {}
  ~JudgedPlaceReceiver() { FileIO_ReceiveJudgedPlace(previous_); }
  JudgedPlaceReceiver(const JudgedPlaceReceiver &) = delete;
  JudgedPlaceReceiver &operator=(const JudgedPlaceReceiver &) = delete;

 private:
  FilePlacedName *previous_;
};

}  // namespace

// Called after the judge has allowed a path and given a resolved one, and before the directory is
// checked or held. Null, the default, means no call.
void (*objLib_BeforeJudgedOpenHook)(const char *path) = nullptr;

// Returns 0 or an errno value. On 0 with dirFd at or above 0, judged holds the parent directory
// and the last name, and the caller must give them back with FileIO_ReleasePlaced. On 0 with dirFd
// -1 nothing is held and the caller works by path. On a refusal judged stays at -1 and null.
int ObjLib_JudgePath(const char *path, bool write, bool followLast, FilePlacedName *judged) {
  *judged = FilePlacedName{-1, nullptr};
  if (objLibPathJudge == nullptr) {
    // A thread serving a peer with no judge in scope acts on no name at all.
    return FileIO_RefusesByName() ? EACCES : 0;
  }
  char *resolved = nullptr;
  // The directory the judge held when it judged, if it hands one over: placed as it is. It is
  // received here only, for the length of this judgement.
  FilePlacedName handed = {-1, nullptr};
  bool allowed;
  {
    // The inner block ends the receiver's life right after the judge returns, so a directory
    // handed over later on this thread cannot land in this function's local variable.
    JudgedPlaceReceiver receiver(&handed);
    allowed =
        path != nullptr && objLibPathJudge(objLibPathJudgeData, path, write, followLast, &resolved);
  }
  // A refusing judge may still have set a resolved path or handed over a directory, so both are
  // released here. A null path counts as refused and is not shown to the judge.
  if (!allowed) {
    free(resolved);
    FileIO_ReleasePlaced(&handed);
    Log("OBJLIB-LIB : Access to '%s' refused.\n", path);
    return EACCES;
  }
  // The judge allowed the name without saying where it lies. Any directory it handed over is
  // dropped, and the caller goes on with the path as given.
  if (resolved == nullptr) {
    FileIO_ReleasePlaced(&handed);
    return 0;
  }
  if (objLib_BeforeJudgedOpenHook != nullptr) {
    objLib_BeforeJudgedOpenHook(path);
  }
  const char *slash = strrchr(resolved, '/');
  // The order of the tests matters: a leading slash is checked first, and it guarantees that
  // strrchr found one, so slash can be read afterwards. An empty last name, "." and ".." are
  // refused because they do not name an entry in the held directory. A directory handed over must
  // also carry the same last name as the resolved path.
  if (resolved[0] != '/' || slash[1] == '\0' || strcmp(slash + 1, ".") == 0 ||
      strcmp(slash + 1, "..") == 0 || (handed.dirFd >= 0 && strcmp(handed.base, slash + 1) != 0)) {
    free(resolved);
    FileIO_ReleasePlaced(&handed);
    return EACCES;
  }
  // Ownership of the descriptor and the name passes from handed to judged, so handed must not be
  // released on this path.
  if (handed.dirFd >= 0) {
    free(resolved);
    *judged = handed;
    return 0;
  }
  // For "/vm/a/disk" the directory is "/vm/a" and the base "disk". For "/disk" the slash is the
  // first character, and a length of 1 keeps "/" where the subtraction would give an empty
  // directory.
  std::string directory(resolved, slash == resolved ? 1 : static_cast<size_t>(slash - resolved));
  std::string base = slash + 1;
  free(resolved);
  // The judged directory is held and confirmed by what its descriptor names; the last name is
  // then acted on in that very directory, never through a path that could have changed.
  int dirFd = open(directory.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // O_NOFOLLOW and O_DIRECTORY make the open fail with one of these two errors when the
  // directory's last name is a link or no directory, which is reported as a refusal. Other errors
  // pass through, and a zero errno becomes EACCES because 0 would tell the caller the path is
  // allowed.
  if (dirFd < 0) {
    int error = errno == ELOOP || errno == ENOTDIR ? EACCES : errno;
    return error != 0 ? error : EACCES;
  }
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", dirFd);
  std::vector<char> target(PATH_MAX + 1);
  ssize_t length = readlink(link, target.data(), PATH_MAX);
  // Without /proc the directory is held unconfirmed: only its own last name is known not to be a
  // link.
  if (length > 0 && std::string(target.data(), static_cast<size_t>(length)) != directory) {
    close(dirFd);
    Log("OBJLIB-LIB : '%s' changed after it was judged.\n", path);
    return EACCES;
  }
  judged->dirFd = dirFd;
  judged->base = Util_SafeStrdup(base.c_str());
  return 0;
}

// Used after a step has failed, to tell a link at the name from other causes. It looks through the
// held directory, so judged must not have been released yet.
bool ObjLib_JudgedIsLink(const FilePlacedName *judged) {
  struct stat info;
  // A judged name always comes with its held directory; nothing else is looked at.
  return judged->dirFd >= 0 &&
         fstatat(judged->dirFd, judged->base, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISLNK(info.st_mode);
}

namespace {

/* The error of a judged step that failed: a swapped-in link is refused as the judge would. */
ObjLibError ObjLibJudgedFailure(const FilePlacedName *judged, ObjLibError error) {
  // The errors differ only in what the caller is told. The backend's own error is kept unless a
  // link stands at the name now.
  return ObjLib_JudgedIsLink(judged) ? ObjLib_MakeError(OBJLIB_ERRNO, EACCES) : error;
}

}  // namespace

int ObjLib_JudgedFileOpen(FileIODescriptor *file, const char *path, uint32_t access, int action) {
  // Anything beyond opening an existing file for reading is judged as a write: write access,
  // deletion on close, or an action other than FILEIO_OPEN, since such an action may create or
  // empty the file.
  bool changes =
      (access & (FILEIO_OPEN_ACCESS_WRITE | FILEIO_OPEN_DELETE_ASAP)) != 0 || action != FILEIO_OPEN;
  // Asked not to follow a link at the name, the judge places the name itself, and a link found
  // there fails the open as it would with no judge (FILEIO_ERROR, errno ELOOP).
  bool followLast = (access & FILEIO_OPEN_ACCESS_NOFOLLOW) == 0;
  FilePlacedName judged;
  // Whatever number the judgement returned, the caller of this function sees FILEIO_NO_PERMISSION
  // with errno EACCES. ObjLib_JudgedUnlink and the moves pass the number on instead.
  if (ObjLib_JudgePath(path, changes, followLast, &judged) != 0) {
    errno = EACCES;
    return FILEIO_NO_PERMISSION;
  }
  if (judged.dirFd < 0) {
    return FileIO_Open(file, path, access, static_cast<FileIOOpenAction>(action));
  }
  // The file is opened under the held directory, and path goes along as text. The mode 0600 gives
  // a newly created file read and write access for its owner only.
  FileIOResult result =
      FileIO_CreatePlaced(file, &judged, path, access, static_cast<FileIOOpenAction>(action), 0600);
  // The result is rewritten only when the open failed and a link is at the name. A caller that
  // allowed links gets EACCES, because the judge had resolved the name and the link must have come
  // later; a caller with FILEIO_OPEN_ACCESS_NOFOLLOW gets ELOOP.
  if (!FileIO_IsSuccess(result) && ObjLib_JudgedIsLink(&judged)) {
    result = followLast ? FILEIO_NO_PERMISSION : FILEIO_ERROR;
    errno = followLast ? EACCES : ELOOP;
  }
  FileIO_ReleasePlaced(&judged);
  return result;
}

int ObjLib_JudgedUnlink(const char *path) {
  // The name itself, placed in the directory that holds it: a link goes as a link, and nothing
  // is looked up by the path text again.
  FilePlacedName judged;
  // The judgement asks for write access, since removing a name changes its directory, and passes
  // false for followLast so that the link itself is placed and not its target. The result follows
  // unlink: 0 or -1, with errno set on a refusal.
  int refused = ObjLib_JudgePath(path, true, false, &judged);
  if (refused != 0) {
    errno = refused;
    return -1;
  }
  if (judged.dirFd < 0) {
    return File_UnlinkNoFollow(path);
  }
  int result = File_UnlinkPlaced(&judged);
  FileIO_ReleasePlaced(&judged);
  return result;
}

namespace {

/* Judges both names of a move as the names themselves (a link at either is moved or replaced as
 * the link, never followed): 0 with both placed, or the refusal. A name no judge placed (a local
 * caller's) is placed as given, its directory held once, so that the move acts in the folders
 * found then and checks its source there, as a judged one does. */
int JudgeMoveNames(const char *from, const char *to, FilePlacedName *source,
                   FilePlacedName *target) {
  // The source is settled completely before the target is looked at. If the target is then
  // refused, the source is released here, so callers need to release the two names only after a
  // return of 0.
  int refused = ObjLib_JudgePath(from, true, false, source);
  if (refused == 0 && source->dirFd < 0) {
    refused = File_PlaceAsGiven(from, source);
  }
  if (refused == 0) {
    refused = ObjLib_JudgePath(to, true, false, target);
    if (refused == 0 && target->dirFd < 0) {
      refused = File_PlaceAsGiven(to, target);
    }
    if (refused != 0) {
      FileIO_ReleasePlaced(source);
    }
  }
  return refused;
}

}  // namespace

bool ObjLib_JudgedMove(const char *from, const char *to, bool *asRename) {
  FilePlacedName source;
  FilePlacedName target;
  int refused = JudgeMoveNames(from, to, &source, &target);
  if (refused != 0) {
    errno = refused;
    return false;
  }
  // Both names need a held directory for the placed move. If either has none, the move falls back
  // to the two paths, because a mixed move has no form here.
  bool moved = source.dirFd >= 0 && target.dirFd >= 0 ? File_MovePlaced(&source, &target, asRename)
                                                      : File_Move(from, to, asRename);
  FileIO_ReleasePlaced(&source);
  FileIO_ReleasePlaced(&target);
  return moved;
}

// Like ObjLib_JudgedMove, but for a source the caller has open: afterwards file refers to the file
// at the new name. A rename keeps the descriptor valid, while a copy followed by removal needs the
// descriptor replaced.
bool ObjLib_JudgedMoveHeld(FileIODescriptor *file, const char *from, const char *to,
                           bool *asRename) {
  FilePlacedName source;
  FilePlacedName target;
  int refused = JudgeMoveNames(from, to, &source, &target);
  if (refused != 0) {
    errno = refused;
    return false;
  }
  bool renamed = false;
  bool moved = false;
  // Stays -1 unless the placed move had to copy and returned the descriptor of the copy it made.
  // The by-path branch does not set it, which sends the code below to the reopen.
  int copied = -1;
  if (source.dirFd >= 0 && target.dirFd >= 0) {
    moved = File_MoveHeldPlaced(file->fd, &source, &target, &renamed, &copied);
  } else {
    moved = File_Move(from, to, &renamed);
  }
  // Saved before the two releases, since closing descriptors and freeing memory may change errno.
  int error = errno;
  FileIO_ReleasePlaced(&source);
  FileIO_ReleasePlaced(&target);
  if (moved && !renamed) {
    // The file held is the removed original: the copy takes its place, the one this move made
    // (reopened by its name only where no judge placed anything).
    uint32_t access = file->flags & FILEIO_OPEN_ACCESS_RW;
    // The old descriptor is closed first, because both branches below fill the same file structure
    // again. The access bits were read from it before that, as the reopen needs them.
    FileIO_Close(file);
    if (copied >= 0) {
      *file = FileIO_FromFd(copied, O_RDWR);
      FileIO_SetFileName(file, to);
    } else if (!FileIO_IsSuccess(
                   FileIO_Open(file, to, access | FILEIO_OPEN_ACCESS_NOFOLLOW, FILEIO_OPEN))) {
      // The move itself has been done at this point, so false can also mean that the file lies at
      // the new name but could not be reopened. The caller's file is closed then.
      error = errno;
      moved = false;
    }
  }
  if (asRename != nullptr) {
    *asRename = renamed;
  }
  // errno is written on success too, as 0, so nothing left over from the steps above can be
  // mistaken for an error.
  errno = moved ? 0 : error;
  return moved;
}

void ObjLib_SetPathJudge(ObjLibPathJudge judge, void *data, ObjLibPathJudge *previous,
                         void **previousData) {
  // The old pair is read before it is replaced, so a caller can set a judge for a stretch of work
  // and put the earlier one back by passing the returned pair in. Either output may be null.
  if (previous != nullptr) {
    *previous = objLibPathJudge;
  }
  if (previousData != nullptr) {
    *previousData = objLibPathJudgeData;
  }
  objLibPathJudge = judge;
  objLibPathJudgeData = data;
  // The locks and the by-name steps of the file layer meet the same judge, in what it placed.
  FileIO_SetPlacer(judge != nullptr ? &ObjLib_JudgePath : nullptr);
}

ObjLibError ObjLib_Open(ObjLibOpenParams *params, uint32_t *handleId) {
  if (!ObjLibInitialised()) {
    return OBJLIB_UNINIT;
  }
  if (params == nullptr || params->path == nullptr || handleId == nullptr) {
    return OBJLIB_INVALID;
  }
  // The same rule as in ObjLib_JudgedFileOpen: write access, deletion on close or an action other
  // than a plain open is judged as a change.
  bool changes = (params->access & (FILEIO_OPEN_ACCESS_WRITE | FILEIO_OPEN_DELETE_ASAP)) != 0 ||
                 params->openAction != FILEIO_OPEN;
  FilePlacedName judged;
  int refused = ObjLib_JudgePath(params->path, changes, true, &judged);
  if (refused != 0) {
    return ObjLib_MakeError(OBJLIB_ERRNO, static_cast<uint32_t>(refused));
  }
  const ObjLibBackend *backend = ObjLibBackendOfPath(params->path);
  ObjLibObject *object = nullptr;
  ObjLibError error = OBJLIB_UNSUPPORTED;
  if (backend->ops->open != nullptr) {
    const FilePlacedName *placed = judged.dirFd >= 0 ? &judged : nullptr;
    // The backend is told the size of this library's handle record and returns an object whose
    // record field is then used as one. It gets null as the placed name when no directory is held
    // and must then work from the path in params.
    error = backend->ops->open(params, placed, sizeof(ObjLibHandleRecord), &object);
    if (!ObjLib_IsSuccess(error) && placed != nullptr) {
      // The check for a swapped-in link needs the held directory, so it has to come before the
      // release below.
      error = ObjLibJudgedFailure(placed, error);
    }
  }
  FileIO_ReleasePlaced(&judged);
  if (!ObjLib_IsSuccess(error)) {
    return error;
  }
  ObjLibHandleRecord *record = object->record;
  record->openFlags =
      backend->ops->getOpenFlags != nullptr ? backend->ops->getOpenFlags(object) : 0;

  MXUser_AcquireExclLock(objLib.lock);
  do {
    // The counter wraps from 0xffffffff to 0, which is replaced by 1, so 0 is not given out as an
    // id. Ids still open are skipped: if 1 is in use after the wrap, 2 is tried next. The cast to
    // int32_t keeps the bits, and lookups use the same cast, so ids above 0x7fffffff still match.
    if (++objLibLastHandleId == 0) {
      objLibLastHandleId = 1;
    }
  } while (RbtInt32_Find(objLib.handles, static_cast<int32_t>(objLibLastHandleId)) != nullptr);
  uint32_t newId = objLibLastHandleId;
  // The insertion happens under the same hold of the lock as the search for a free id, so two
  // threads opening at once cannot choose the same one.
  bool inserted = RbtInt32_Insert(objLib.handles, static_cast<int32_t>(newId), record) != nullptr;
  MXUser_ReleaseExclLock(objLib.lock);
  if (!inserted) {
    error = OBJLIB_INVALID;
    Log("OBJLIB-LIB : Failed to add handle %p to the list: %s (%Lu).\n",
        static_cast<void *>(object), ObjLib_Err2String(error),
        static_cast<unsigned long long>(error));
    // Without an id nobody could close the object later, so it is closed here. The caller's
    // handleId is left unwritten.
    ObjLibCloseObject(record);
    return error;
  }
  *handleId = newId;
  return 0;
}

ObjLibError ObjLib_Close(uint32_t *handleId) {
  if (!ObjLibInitialised()) {
    return OBJLIB_UNINIT;
  }
  if (handleId == nullptr) {
    return OBJLIB_INVALID;
  }
  // The id leaves the tree before the backend closes the object. From then on other calls with it
  // get OBJLIB_INVALID, and of two threads closing the same id only one finds the node. The
  // caller's variable keeps its old value.
  MXUser_AcquireExclLock(objLib.lock);
  RbtInt32Node *node = RbtInt32_Find(objLib.handles, static_cast<int32_t>(*handleId));
  if (node == nullptr) {
    MXUser_ReleaseExclLock(objLib.lock);
    return OBJLIB_INVALID;
  }
  auto *record = static_cast<ObjLibHandleRecord *>(node->data);
  RbtInt32_DeleteNode(objLib.handles, node);
  MXUser_ReleaseExclLock(objLib.lock);

  ObjLibObject *object = record->object;
  // The id has already been removed, so it cannot be used again even when the answer is
  // OBJLIB_UNSUPPORTED or the backend's close fails.
  if (object->backend->ops->close == nullptr) {
    return OBJLIB_UNSUPPORTED;
  }
  ObjLibError error = object->backend->ops->close(object);
  if (!ObjLib_IsSuccess(error)) {
    Log("OBJLIB-LIB : Failed to close object %p : %s (%Lu).\n", static_cast<void *>(record),
        ObjLib_Err2String(error), static_cast<unsigned long long>(error));
  }
  return error;
}

ObjLibError ObjLib_Create(ObjLibCreateParams *params) {
  if (!ObjLibInitialised()) {
    return OBJLIB_UNINIT;
  }
  if (params == nullptr || params->extParams == nullptr) {
    return OBJLIB_INVALID;
  }
  if (!ObjLibValidType(params->extParams->objectType)) {
    Log("OBJLIB-LIB : Invalid object type.\n");
    return OBJLIB_INVALID;
  }
  if (!ObjLibValidClass(params->extParams->objectClass)) {
    Log("OBJLIB-LIB : Invalid object class.\n");
    return OBJLIB_INVALID;
  }
  // The backend comes from the type in the ext params and not from the path, unlike in
  // ObjLib_Open. The range check above must therefore come first.
  const ObjLibBackendOps *ops = ObjLibBackendOfType(params->extParams->objectType)->ops;
  // A new file is made at the name itself: a link found there is refused, never followed to
  // make its target.
  FilePlacedName judged;
  // followLast is false only for FILEIO_OPEN_CREATE_SAFE. Other actions let the judge follow a
  // link at the name and judge its target.
  int refused =
      ObjLib_JudgePath(params->path, true, params->openAction != FILEIO_OPEN_CREATE_SAFE, &judged);
  if (refused != 0) {
    return ObjLib_MakeError(OBJLIB_ERRNO, static_cast<uint32_t>(refused));
  }
  ObjLibError error = OBJLIB_UNSUPPORTED;
  if (ops->create != nullptr) {
    const FilePlacedName *placed = judged.dirFd >= 0 ? &judged : nullptr;
    error = ops->create(params, placed);
    if (!ObjLib_IsSuccess(error) && placed != nullptr) {
      error = ObjLibJudgedFailure(placed, error);
    }
  }
  FileIO_ReleasePlaced(&judged);
  return error;
}

ObjLibError ObjLib_Unlink(const char *path, void *argument) {
  if (!ObjLibInitialised()) {
    return OBJLIB_UNINIT;
  }
  if (path == nullptr) {
    return OBJLIB_INVALID;
  }
  // The name itself is judged and placed: the backend removes it in the directory that holds it,
  // a link as a link, and nothing is looked up by the path text again.
  FilePlacedName judged;
  int refused = ObjLib_JudgePath(path, true, false, &judged);
  if (refused != 0) {
    return ObjLib_MakeError(OBJLIB_ERRNO, static_cast<uint32_t>(refused));
  }
  const ObjLibBackendOps *ops = ObjLibBackendOfPath(path)->ops;
  ObjLibError error = ops->unlink != nullptr
                          ? ops->unlink(path, judged.dirFd >= 0 ? &judged : nullptr, argument)
                          : ObjLibError{OBJLIB_UNSUPPORTED};
  FileIO_ReleasePlaced(&judged);
  return error;
}

// With a completion, failures of the lookup are reported through it and the call returns
// OBJLIB_ASYNC. Without one they are returned. The request must not be null, because its
// completion is read even when the id is unknown.
ObjLibError ObjLib_Queue(uint32_t handleId, ObjLibIORequest *request) {
  ObjLibHandleRecord *record = nullptr;
  ObjLibError error = ObjLibAcquire(handleId, &record);
  if (ObjLib_IsSuccess(error) && OpsOf(record)->queue == nullptr) {
    ObjLibReleaseUse(record);
    error = OBJLIB_UNSUPPORTED;
  }
  if (!ObjLib_IsSuccess(error)) {
    return ObjLibFailEarly(error, request->completion, request->completionData, request->token);
  }
  // With no completion nothing arrives later to lower the count, so it is lowered as soon as the
  // slot returns.
  if (request->completion == nullptr) {
    error = OpsOf(record)->queue(record->object, request);
    ObjLibReleaseUse(record);
    return error;
  }
  ObjLibCmplWrapper *wrapper = ObjLibWrap(record, request->completion, request->completionData);
  // The caller's request is rewritten and not restored on return, so its completion fields must be
  // set again before it is queued another time. They have to be replaced before the slot is
  // called, because the backend may complete the request at once.
  request->completion = ObjLibCmplFn;
  request->completionData = wrapper;
  return ObjLibFinishWrapped(OpsOf(record)->queue(record->object, request), wrapper);
}

ObjLibSyncReader *ObjLib_GetSyncReader(uint32_t handleId) {
  ObjLibHandleRecord *record = nullptr;
  if (!ObjLib_IsSuccess(ObjLibAcquire(handleId, &record))) {
    return nullptr;
  }
  AIOMgrHandle *handle = FileBESyncReadHandle(record->object);
  // The use ends here, so the returned reader is not counted on the record. The caller has to keep
  // the id open for as long as it reads through it.
  ObjLibReleaseUse(record);
  return reinterpret_cast<ObjLibSyncReader *>(handle);
}

/* [[gnu::hot]]: on the synchronous disk read path (why: lib/divuvov/diskIO.cpp, CountUp). */
[[gnu::hot]] bool ObjLib_ReadSync(ObjLibSyncReader *reader, const struct iovec *entries,
                                  uint32_t numEntries, uint64_t offset, uint64_t numBytes) {
  // Goes straight to the AIO manager with no id lookup, lock or use count, which the reader from
  // ObjLib_GetSyncReader makes possible. No completion is passed, and the outcome is reduced to
  // success or failure.
  return AIOMgr_IsSuccess(AIOMgr_Queue(reinterpret_cast<AIOMgrHandle *>(reader), entries,
                                       numEntries, false, offset, numBytes, 0, nullptr, nullptr));
}

ObjLibError ObjLib_Ioctl(uint32_t handleId, ObjLibIoctlRequest *request) {
  ObjLibHandleRecord *record = nullptr;
  ObjLibError error = ObjLibAcquire(handleId, &record);
  if (ObjLib_IsSuccess(error) && OpsOf(record)->ioctl == nullptr) {
    ObjLibReleaseUse(record);
    error = OBJLIB_UNSUPPORTED;
  }
  if (!ObjLib_IsSuccess(error)) {
    return ObjLibFailEarly(error, request->completion, request->completionData, request->token);
  }
  if (request->completion == nullptr) {
    error = OpsOf(record)->ioctl(record->object, request);
    ObjLibReleaseUse(record);
    return error;
  }
  // The wrapping is the same as in ObjLib_Queue: the record stays in use until the completion runs
  // or the slot answers with something other than OBJLIB_ASYNC, and the request's completion
  // fields are overwritten.
  ObjLibCmplWrapper *wrapper = ObjLibWrap(record, request->completion, request->completionData);
  request->completion = ObjLibCmplFn;
  request->completionData = wrapper;
  return ObjLibFinishWrapped(OpsOf(record)->ioctl(record->object, request), wrapper);
}

ObjLibError ObjLib_SetAllocSize(uint32_t handleId, uint64_t size, ObjLibCompletion completion,
                                void *completionData) {
  ObjLibHandleRecord *record = nullptr;
  ObjLibError error = ObjLibAcquire(handleId, &record);
  if (ObjLib_IsSuccess(error) && OpsOf(record)->setAllocSize == nullptr) {
    ObjLibReleaseUse(record);
    error = OBJLIB_UNSUPPORTED;
  }
  if (!ObjLib_IsSuccess(error)) {
    // This call has no token of its own, so an early failure is reported with token 0.
    return ObjLibFailEarly(error, completion, completionData, 0);
  }
  if (completion == nullptr) {
    error = OpsOf(record)->setAllocSize(record->object, size, nullptr, nullptr);
    ObjLibReleaseUse(record);
  } else {
    ObjLibCmplWrapper *wrapper = ObjLibWrap(record, completion, completionData);
    error = ObjLibFinishWrapped(
        OpsOf(record)->setAllocSize(record->object, size, ObjLibCmplFn, wrapper), wrapper);
  }
  // OBJLIB_ASYNC means the work is still under way and is therefore not logged as a failure. An
  // error that arrives later goes to the completion and is not logged here.
  if (!ObjLib_IsSuccess(error) && error != OBJLIB_ASYNC) {
    ObjLibLogFailure(
        "OBJLIB-LIB : %s :Failed to allocate more blocks for backend object %d : %s(%Lu).\n",
        "ObjLib_SetAllocSize", handleId, error);
  }
  return error;
}

bool ObjLib_Wait(uint32_t handleId, void *argument, void *pointer) {
  ObjLibHandleRecord *record = nullptr;
  ObjLibError error = ObjLibAcquire(handleId, &record);
  if (error == OBJLIB_UNINIT) {
    Log("OBJLIB-LIB : %s : Objlib not initialized.\n", "ObjLib_Wait");
    return false;
  }
  if (!ObjLib_IsSuccess(error)) {
    Log("OBJLIB-LIB : %s Not a valid handleID : %d\n", "ObjLib_Wait", handleId);
    return false;
  }
  // False also stands for a backend without a wait slot, so a caller cannot tell that apart from a
  // wait that did not finish or an unknown id.
  bool done =
      OpsOf(record)->wait != nullptr && OpsOf(record)->wait(record->object, argument, pointer);
  ObjLibReleaseUse(record);
  return done;
}

ObjLibError ObjLib_Truncate(uint32_t handleId, uint64_t length) {
  ObjLibHandleRecord *record = nullptr;
  ObjLibError error = ObjLibAcquire(handleId, &record);
  if (!ObjLib_IsSuccess(error)) {
    return error;
  }
  error = OpsOf(record)->truncate != nullptr ? OpsOf(record)->truncate(record->object, length)
                                             : ObjLibError{OBJLIB_UNSUPPORTED};
  if (!ObjLib_IsSuccess(error)) {
    ObjLibLogFailure("OBJLIB-LIB : %s: Failed to truncate handle %d: %s (%Lu).\n",
                     "ObjLib_Truncate", handleId, error);
  }
  ObjLibReleaseUse(record);
  return error;
}

ObjLibError ObjLib_GetAllocSize(uint32_t handleId, uint64_t *size, uint64_t *allocated) {
  ObjLibHandleRecord *record = nullptr;
  ObjLibError error = ObjLibAcquire(handleId, &record);
  if (!ObjLib_IsSuccess(error)) {
    return error;
  }
  // At least one output is required, and either may be null, so the slot must cope with one null
  // pointer. The id is looked up first, so the use has to be given back on this early return.
  if (size == nullptr && allocated == nullptr) {
    ObjLibReleaseUse(record);
    return OBJLIB_INVALID;
  }
  error = OpsOf(record)->getAllocSize != nullptr
              ? OpsOf(record)->getAllocSize(record->object, size, allocated)
              : ObjLibError{OBJLIB_UNSUPPORTED};
  if (!ObjLib_IsSuccess(error)) {
    ObjLibLogFailure("OBJLIB-LIB : %s :Failed to get size of backend object %d : %s(%Lu).\n",
                     "ObjLib_GetAllocSize", handleId, error);
  }
  ObjLibReleaseUse(record);
  return error;
}

ObjLibError ObjLib_GetSize(uint32_t handleId, uint64_t *size) {
  return ObjLib_GetAllocSize(handleId, size, nullptr);
}

char *ObjLib_GetFileSystemID(uint32_t handleId) {
  ObjLibHandleRecord *record = nullptr;
  if (!ObjLib_IsSuccess(ObjLibAcquire(handleId, &record))) {
    return nullptr;
  }
  // A null AIO handle yields a null id, the same answer as for an unknown handle id.
  AIOMgrHandle *handle = FileBEAIOHandle(record->object);
  char *id = handle != nullptr ? AIOMgr_GetFileSystemID(handle) : nullptr;
  ObjLibReleaseUse(record);
  return id;
}

ObjLibError ObjLib_SupportsSize(uint32_t handleId, uint64_t size) {
  ObjLibHandleRecord *record = nullptr;
  ObjLibError error = ObjLibAcquire(handleId, &record);
  if (!ObjLib_IsSuccess(error)) {
    return error;
  }
  error = OpsOf(record)->supportsSize != nullptr ? OpsOf(record)->supportsSize(record->object, size)
                                                 : ObjLibError{OBJLIB_UNSUPPORTED};
  ObjLibReleaseUse(record);
  return error;
}

ObjLibError ObjLib_IsHandleAsync(uint32_t handleId, bool *isAsync) {
  // A null output is answered with OBJLIB_UNINIT here, where the other calls use OBJLIB_INVALID,
  // so this code does not prove that the library is down.
  if (isAsync == nullptr) {
    return OBJLIB_UNINIT;
  }
  ObjLibHandleRecord *record = nullptr;
  ObjLibError error = ObjLibAcquire(handleId, &record);
  if (!ObjLib_IsSuccess(error)) {
    return error;
  }
  error = OpsOf(record)->isHandleAsync != nullptr
              ? OpsOf(record)->isHandleAsync(record->object, isAsync)
              : ObjLibError{OBJLIB_UNSUPPORTED};
  if (!ObjLib_IsSuccess(error)) {
    ObjLibLogFailure(
        "OBJLIB-LIB : %s :Failed to determine if handle '%d' is asynchronous: %s(%Lu).\n",
        "ObjLib_IsHandleAsync", handleId, error);
  }
  ObjLibReleaseUse(record);
  return error;
}

ObjLibError ObjLib_Sync(uint32_t handleId) {
  ObjLibHandleRecord *record = nullptr;
  ObjLibError error = ObjLibAcquire(handleId, &record);
  if (!ObjLib_IsSuccess(error)) {
    return error;
  }
  error = OpsOf(record)->sync != nullptr ? OpsOf(record)->sync(record->object)
                                         : ObjLibError{OBJLIB_UNSUPPORTED};
  if (!ObjLib_IsSuccess(error)) {
    Log("OBJLIB-LIB : %s :Failed to sync object disk state with memory state: %s(%Lu).\n",
        "ObjLib_Sync", ObjLib_Err2String(error), static_cast<unsigned long long>(error));
  }
  ObjLibReleaseUse(record);
  return error;
}

ObjLibError ObjLib_ForceSyncMode(uint32_t handleId, bool on) {
  ObjLibHandleRecord *record = nullptr;
  ObjLibError error = ObjLibAcquire(handleId, &record);
  // An uninitialised library is reported as OBJLIB_INVALID by this call alone among those that
  // look up an id, so callers cannot use it to detect that state.
  if (error == OBJLIB_UNINIT) {
    return OBJLIB_INVALID;
  }
  if (!ObjLib_IsSuccess(error)) {
    return error;
  }
  error = OpsOf(record)->forceSyncMode != nullptr ? OpsOf(record)->forceSyncMode(record->object, on)
                                                  : ObjLibError{OBJLIB_UNSUPPORTED};
  if (!ObjLib_IsSuccess(error)) {
    ObjLibLogFailure("OBJLIB-LIB : %s: Failed to set sync mode on handle %d: %s (%Lu).\n",
                     "ObjLib_ForceSyncMode", handleId, error);
  }
  ObjLibReleaseUse(record);
  return error;
}

ObjLibError ObjLib_HandleExtOp(uint32_t handleId, void *request) {
  ObjLibHandleRecord *record = nullptr;
  ObjLibError error = ObjLibAcquire(handleId, &record);
  if (!ObjLib_IsSuccess(error)) {
    return error;
  }
  error = OpsOf(record)->handleExtOp != nullptr
              ? OpsOf(record)->handleExtOp(record->object, request)
              : ObjLibError{OBJLIB_UNSUPPORTED};
  ObjLibReleaseUse(record);
  // No completion is passed to this slot and the use has already been lowered, so nothing could
  // follow up an operation still running. An asynchronous answer therefore stops the program
  // instead of being returned.
  if (error == OBJLIB_ASYNC) {
    Panic("NOT_IMPLEMENTED %s:%d\n", "lib/objlib/objLib", 709);
  }
  return error;
}

ObjLibError ObjLib_GetAllocSizeByPath(const char *path, uint64_t *size, uint64_t *allocated) {
  if (!ObjLibInitialised()) {
    return OBJLIB_UNINIT;
  }
  if (path == nullptr || (size == nullptr && allocated == nullptr)) {
    return OBJLIB_INVALID;
  }
  const ObjLibBackendOps *ops = ObjLibBackendOfPath(path)->ops;
  return ops->getAllocSizeByPath != nullptr ? ops->getAllocSizeByPath(path, size, allocated)
                                            : ObjLibError{OBJLIB_UNSUPPORTED};
}

bool ObjLib_PathExists(const char *path) {
  if (path == nullptr) {
    return false;
  }
  /* The backends need no state to answer: the answer does not wait for the init. */
  const ObjLibBackendOps *ops = ObjLibBackendOfPath(path)->ops;
  return ops->pathExists != nullptr && ops->pathExists(path);
}

ObjLibError ObjLib_GetObjectType(const char *path, uint32_t *type) {
  if (path == nullptr || type == nullptr) {
    return OBJLIB_INVALID;
  }
  *type = ObjLibTypeOfPath(path);
  return 0;
}

ObjLibError ObjLib_TranslatePath(const char *path, void *inputA, void *inputB, void **outputA,
                                 void **outputB, void **outputC, char **newPath) {
  if (!ObjLibInitialised()) {
    return OBJLIB_UNINIT;
  }
  if (newPath == nullptr) {
    return OBJLIB_INVALID;
  }
  if (path == nullptr) {
    return OBJLIB_INVALOBJID;
  }
  const ObjLibBackendOps *ops = ObjLibBackendOfPath(path)->ops;
  // A backend without this slot has nothing to translate. The call succeeds with a null newPath,
  // so callers must check the pointer as well as the result.
  if (ops->translatePath == nullptr) {
    *newPath = nullptr;
    return 0;
  }
  return ops->translatePath(path, inputA, inputB, outputA, outputB, outputC, newPath);
}

ObjLibError ObjLib_IsExtentFileRequired(uint32_t type, bool *required) {
  if (!ObjLibValidType(type) || required == nullptr) {
    return OBJLIB_INVALID;
  }
  *required = ObjLibBackendOfType(type)->extentFileRequired != 0;
  return 0;
}

ObjLibError ObjLib_GetDefaultObjectType(const char *directory, uint32_t *type) {
  if (!ObjLibInitialised()) {
    return OBJLIB_UNINIT;
  }
  // The directory is only checked for null and does not influence the answer, which is
  // OBJLIB_TYPE_DEFAULT for any directory.
  if (directory == nullptr || type == nullptr) {
    return OBJLIB_INVALID;
  }
  *type = OBJLIB_TYPE_DEFAULT;
  return 0;
}

ObjLibError ObjLib_CreateExtParams(const char *path, uint32_t type, uint32_t objectClass,
                                   const char *text, uint32_t wordA, uint32_t wordB, void *argument,
                                   ObjLibExtParams **params) {
  const char *operation = "ObjLib_CreateExtParams";
  // The output is cleared before the other checks, so after any failure the caller holds null and
  // not an old pointer. On success the caller owns the record and gives it back with
  // ObjLib_FreeExtParams.
  if (params != nullptr) {
    *params = nullptr;
  }
  if (path == nullptr || params == nullptr) {
    Log("OBJLIB-LIB : %s: Invalid parameteres.\n", operation);
    return OBJLIB_INVALID;
  }
  if (!ObjLibValidType(type)) {
    Log("OBJLIB-LIB : %s: Invalid object type.\n", operation);
    return OBJLIB_INVALID;
  }
  if (!ObjLibValidClass(objectClass)) {
    Log("OBJLIB-LIB : %s: Invalid object class.\n", operation);
    return OBJLIB_INVALID;
  }
  ObjLibExtParams *made = ObjLibNewExtParams(text, type, objectClass, wordA, wordB);
  const ObjLibBackendOps *ops = ObjLibBackendOfType(type)->ops;
  // The generic fields are filled before the backend is called, so its slot can read or change
  // them. Without a slot the generic record alone is the result.
  if (ops->createExtParams != nullptr) {
    ObjLibError error = ops->createExtParams(path, argument, made);
    if (!ObjLib_IsSuccess(error)) {
      Log("OBJLIB-LIB : %s : Failed to set params in the backend : %s %Lu\n", operation,
          ObjLib_Err2String(error), static_cast<unsigned long long>(error));
      ObjLibDropExtParams(made);
      return error;
    }
  }
  *params = made;
  return 0;
}

ObjLibError ObjLib_GetExtParams(const char *path, ObjLibExtParams **params) {
  if (params != nullptr) {
    *params = nullptr;
  }
  if (path == nullptr || params == nullptr) {
    return OBJLIB_INVALOBJID;
  }
  uint32_t type = ObjLibTypeOfPath(path);
  // Starts with no text, class 0 and zero words, and only the type is known from the path. The
  // backend's slot supplies the rest; without one the caller receives this bare record and a
  // success.
  ObjLibExtParams *made = ObjLibNewExtParams(nullptr, type, 0, 0, 0);
  const ObjLibBackendOps *ops = ObjLibBackendOfType(type)->ops;
  if (ops->getExtParams != nullptr) {
    ObjLibError error = ops->getExtParams(path, made);
    if (!ObjLib_IsSuccess(error)) {
      Log("OBJLIB-LIB : %s : Failed to get ext params : %s (%Lu)\n", "ObjLib_GetExtParams",
          ObjLib_Err2String(error), static_cast<unsigned long long>(error));
      ObjLibDropExtParams(made);
      return error;
    }
  } else {
    ObjLibLogFerlSlot(type, "ObjLib_GetExtParams");
  }
  *params = made;
  return 0;
}

ObjLibError ObjLib_CopyExtParams(const ObjLibExtParams *source, ObjLibExtParams **copy) {
  if (copy != nullptr) {
    *copy = nullptr;
  }
  if (!ObjLibInitialised()) {
    return OBJLIB_UNINIT;
  }
  if (source == nullptr || copy == nullptr) {
    return OBJLIB_INVALID;
  }
  ObjLibExtParams *made = ObjLibNewExtParams(source->text, source->objectType, source->objectClass,
                                             source->wordA, source->wordB);
  // The two backend words are copied bit by bit first. A backend that keeps something in them that
  // must not be shared between two records has to replace them in copyExtParams.
  made->backendWords[0] = source->backendWords[0];
  made->backendWords[1] = source->backendWords[1];
  // A type outside the range has no backend to ask. The copy then consists of the generic fields
  // and the words, and the call still succeeds.
  if (ObjLibValidType(source->objectType)) {
    const ObjLibBackendOps *ops = ObjLibBackendOfType(source->objectType)->ops;
    if (ops->copyExtParams != nullptr) {
      ObjLibError error = ops->copyExtParams(source, made);
      if (!ObjLib_IsSuccess(error)) {
        Log("OBJLIB-LIB : %s : Failed to copy obj params : %s (%Lu)\n", "ObjLib_CopyExtParams",
            ObjLib_Err2String(error), static_cast<unsigned long long>(error));
        ObjLibDropExtParams(made);
        return error;
      }
    } else {
      ObjLibLogFerlSlot(source->objectType, "ObjLib_CopyExtParams");
    }
  }
  *copy = made;
  return 0;
}

ObjLibError ObjLib_CloneExtParams(const ObjLibExtParams *source, const char *sourcePath,
                                  const char *destinationPath, uint32_t type, const char *text,
                                  uint32_t wordA, uint32_t wordB, void *argument,
                                  ObjLibExtParams **params) {
  const char *operation = "ObjLib_CloneExtParams";
  if (params != nullptr) {
    *params = nullptr;
  }
  if (params == nullptr || source == nullptr || !ObjLibValidType(type) || sourcePath == nullptr ||
      destinationPath == nullptr) {
    return OBJLIB_INVALID;
  }
  ObjLibExtParams *made = ObjLibNewExtParams(text, type, source->objectClass, wordA, wordB);
  // Text and wordA are inherited only when the type stays the same. On a change of type the source
  // contributes just its class, and the arguments supply the other generic fields.
  if (type == source->objectType) {
    // A null text asks for the source's text, which is taken over only if both paths report the
    // same file system id. On different file systems the text stays null and the call goes on, but
    // an id that cannot be read ends it with OBJLIB_INVALID. A text given by the caller skips the
    // comparison.
    if (text == nullptr) {
      char *sourceId = File_GetUniqueFileSystemID(sourcePath);
      char *destinationId = File_GetUniqueFileSystemID(destinationPath);
      bool missing = sourceId == nullptr || destinationId == nullptr;
      bool same = !missing && strcmp(sourceId, destinationId) == 0;
      free(sourceId);
      free(destinationId);
      if (missing) {
        Log("OBJLIB-LIB : %s: Failed to get the file system unique id.\n", operation);
        ObjLibDropExtParams(made);
        return OBJLIB_INVALID;
      }
      if (same) {
        made->text = Util_SafeStrdup(source->text);
      }
    }
    // Zero means "as in the source". With 4 in the source, an argument of 0 gives 4 and an
    // argument of 2 gives 2. A wordB of 0 is not replaced in this way and stays 0.
    if (wordA == 0) {
      made->wordA = source->wordA;
    }
  }
  const ObjLibBackendOps *ops = ObjLibBackendOfType(type)->ops;
  if (ops->cloneExtParams != nullptr) {
    ObjLibError error = ops->cloneExtParams(source, destinationPath, argument, made);
    if (!ObjLib_IsSuccess(error)) {
      Log("OBJLIB-LIB : %s : Failed to clone params in the backend : %s %Lu\n", operation,
          ObjLib_Err2String(error), static_cast<unsigned long long>(error));
      ObjLibDropExtParams(made);
      return error;
    }
  }
  *params = made;
  return 0;
}

void ObjLib_FreeExtParams(ObjLibExtParams **params) {
  // Before ObjLib_Init or after the last ObjLib_Exit nothing is freed and the caller's pointer
  // keeps its value, so ext params have to be given back while the library is up.
  if (!ObjLibInitialised() || params == nullptr || *params == nullptr) {
    return;
  }
  ObjLibExtParams *record = *params;
  free(record->text);
  // Cleared because the backend's slot receives the record next and would otherwise see a pointer
  // to freed memory. The slot must release only what it attached, since the record itself is freed
  // below.
  record->text = nullptr;
  if (ObjLibValidType(record->objectType)) {
    const ObjLibBackendOps *ops = ObjLibBackendOfType(record->objectType)->ops;
    if (ops->freeExtParams != nullptr) {
      ops->freeExtParams(record);
    } else {
      ObjLibLogFerlSlot(record->objectType, "ObjLib_FreeExtParams");
    }
  }
  free(record);
  *params = nullptr;
}
