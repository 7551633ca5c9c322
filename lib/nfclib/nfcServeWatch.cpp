/*
 * The serving thread and its watch. A session is served on a thread of its own while the caller's
 * thread watches it: a request whose thread waits on a file system that never answers (a FUSE
 * daemon that is stopped or hung) cannot be cut short, since the kernel gives such a wait up only
 * for a signal that kills the thread, so the caller's thread ends the session at its time limit
 * instead, closes the connection and returns, and the stuck thread is left to finish and free
 * what it holds whenever its wait ends. The caller then serves other peers meanwhile.
 */
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "log.h"
#include "nfcLibInt.h"

namespace {

/* What the two threads of one served session share: it lives until both are done with it. */
struct ServeWatch {
  NfcSession *session = nullptr;
  // Under gServeLock.
  bool done = false;
  bool freeAsked = false;
  NfcErrorCode code = NFC_SUCCESS;
  std::condition_variable finished;
  // Read by the watcher, written by the serving thread: when its current piece of work began
  // (0: between pieces).
  std::atomic<uint64_t> workSinceUs{0};
  // Once set, no callback of the caller's is called again; inCallback counts those under way.
  std::atomic<bool> abandoned{false};
  std::atomic<int> inCallback{0};
  // The caller's callbacks and termination flag; the session holds the watch's stand-ins.
  NfcProgressFunc loopProgress = nullptr;
  void *loopProgressData = nullptr;
  NfcProgressFunc progress = nullptr;
  void *progressData = nullptr;
  NfcPermissionFunc permission = nullptr;
  void *permissionData = nullptr;
  NfcResponseFunc response = nullptr;
  void *responseData = nullptr;
  const std::atomic<bool> *terminate = nullptr;
  std::atomic<bool> terminateSeen{false};
  // The serving thread's id for the kernel, so that where it waits once left behind can be read.
  std::atomic<pid_t> thread{0};
  // The mount id (plus one) of the file the serving thread is closing (FileIO_SetCloseNote).
  uint64_t closingMount = 0;
  // Under gServeLock: the FUSE file systems it was told to wait in when it was left behind.
  std::vector<NfcStuckMount> recorded;
};

std::mutex gServeLock;
/* The sessions whose serving thread was left behind, until it returns. */
std::unordered_map<NfcSession *, std::shared_ptr<ServeWatch>> &Abandoned() {
  static auto *abandoned = new std::unordered_map<NfcSession *, std::shared_ptr<ServeWatch>>;
  return *abandoned;
}

/* Abandoned().size(), read without the lock by every judgement of a serving thread. */
std::atomic<size_t> gAbandonedCount{0};

thread_local ServeWatch *tServeWatch = nullptr;
/* Set when this thread's current judgement was refused at the cap of threads left behind. */
thread_local bool tRefusedAtStuckCap = false;

constexpr size_t kStuckThreadsMax = 16;
/* Descriptors of the soft limit per thread that may be left behind: such a thread keeps a few
 * (folders it holds, files it has open), the rest serve the peers that go on. */
constexpr rlim_t kDescriptorsPerStuckThread = 8;

constexpr auto kWatchTick = std::chrono::milliseconds(50);

/* Runs call unless the session was abandoned; refused, gives refused. */
template <typename Call, typename Result>
Result Guarded(ServeWatch *watch, Call call, Result refused) {
  watch->inCallback.fetch_add(1);
  if (watch->abandoned.load()) {
    watch->inCallback.fetch_sub(1);
    return refused;
  }
  Result result = call();
  watch->inCallback.fetch_sub(1);
  return result;
}

bool WatchedLoopProgress(void *data) {
  ServeWatch *watch = static_cast<ServeWatch *>(data);
  return Guarded(
      watch, [watch] { return watch->loopProgress(watch->loopProgressData); }, false);
}

bool WatchedProgress(void *data) {
  ServeWatch *watch = static_cast<ServeWatch *>(data);
  return Guarded(
      watch, [watch] { return watch->progress(watch->progressData); }, false);
}

bool WatchedPermission(void *data, const char *path, uint32_t access) {
  ServeWatch *watch = static_cast<ServeWatch *>(data);
  return Guarded(
      watch, [&] { return watch->permission(watch->permissionData, path, access); }, false);
}

void WatchedResponse(void *data) {
  ServeWatch *watch = static_cast<ServeWatch *>(data);
  Guarded(
      watch,
      [watch] {
        watch->response(watch->responseData);
        return true;
      },
      false);
}

/* The session's callbacks and flag replaced by the watch's stand-ins, and put back. */
void Install(ServeWatch *watch, NfcSession *session) {
  watch->progress = session->progress;
  watch->progressData = session->progressData;
  watch->permission = session->permission;
  watch->permissionData = session->permissionData;
  watch->response = session->response;
  watch->responseData = session->responseData;
  watch->terminate = session->terminate;
  watch->terminateSeen = watch->terminate != nullptr && watch->terminate->load();
  if (session->progress != nullptr) {
    session->progress = WatchedProgress;
    session->progressData = watch;
  }
  if (session->permission != nullptr) {
    session->permission = WatchedPermission;
    session->permissionData = watch;
  }
  if (session->response != nullptr) {
    session->response = WatchedResponse;
    session->responseData = watch;
  }
  session->terminate = &watch->terminateSeen;
}

void Restore(const ServeWatch *watch, NfcSession *session) {
  session->progress = watch->progress;
  session->progressData = watch->progressData;
  session->permission = watch->permission;
  session->permissionData = watch->permissionData;
  session->response = watch->response;
  session->responseData = watch->responseData;
  session->terminate = watch->terminate;
}

/* The serving thread's CPU time in microseconds; -1 when it cannot be read. */
int64_t CpuTimeUs(std::thread &thread) {
  clockid_t clock;
  timespec now;
  if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0 || clock_gettime(clock, &now)) {
    return -1;
  }
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

/* The serving thread, done: a watched session's caller is told; an abandoned one's thread frees
 * the session itself when its caller asked for that meanwhile. */
void Finish(const std::shared_ptr<ServeWatch> &watch, NfcErrorCode code) {
  bool freeAsked = false;
  {
    std::lock_guard<std::mutex> lock(gServeLock);
    watch->done = true;
    watch->code = code;
    if (!watch->abandoned.load()) {
      watch->finished.notify_all();
      return;
    }
    Abandoned().erase(watch->session);
    gAbandonedCount = Abandoned().size();
    freeAsked = watch->freeAsked;
    // The watch goes with this thread: what is left of the session calls back no one.
    NfcSession *session = watch->session;
    session->progress = nullptr;
    session->permission = nullptr;
    session->response = nullptr;
    session->terminate = nullptr;
  }
  Log("NFC: a session ended at its time limit: its serving thread has returned\n");
  if (freeAsked) {
    Nfc_FreeSession(watch->session);
  }
}

}  // namespace

NfcServeWork::NfcServeWork() : watch_(tServeWatch) {
  if (watch_ != nullptr) {
    static_cast<ServeWatch *>(watch_)->workSinceUs.store(std::max<uint64_t>(NfcNowUs(), 1));
  }
}

NfcServeWork::~NfcServeWork() {
  if (watch_ != nullptr) {
    static_cast<ServeWatch *>(watch_)->workSinceUs.store(0);
  }
}

NfcServePeerWait::NfcServePeerWait() : watch_(tServeWatch) {
  if (watch_ != nullptr) {
    working_ = static_cast<ServeWatch *>(watch_)->workSinceUs.exchange(0) != 0;
  }
}

NfcServePeerWait::~NfcServePeerWait() {
  if (working_) {
    static_cast<ServeWatch *>(watch_)->workSinceUs.store(std::max<uint64_t>(NfcNowUs(), 1));
  }
}

bool NfcServerDeferFree(NfcSession *session) {
  std::lock_guard<std::mutex> lock(gServeLock);
  auto found = Abandoned().find(session);
  if (found == Abandoned().end()) {
    return false;
  }
  found->second->freeAsked = true;
  return true;
}

bool NfcServeAbandoned() {
  return tServeWatch != nullptr && tServeWatch->abandoned.load();
}

size_t NfcServerAbandonedCount() {
  std::lock_guard<std::mutex> lock(gServeLock);
  return Abandoned().size();
}

size_t NfcServerStuckCap() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return kStuckThreadsMax;
  }
  rlim_t byDescriptors = limit.rlim_cur / kDescriptorsPerStuckThread;
  return std::clamp<size_t>(static_cast<size_t>(byDescriptors), 1, kStuckThreadsMax);
}

size_t NfcServerStuckShare() {
  return std::max<size_t>(NfcServerStuckCap() / 2, 1);
}

size_t NfcServerStuckCeiling() {
  size_t cap = NfcServerStuckCap();
  return cap + cap / 2;
}

NfcStuckRule NfcServeStuckRule() {
  // Only the names a new request starts with are held back: the work of a request let in before
  // (a disk open, a put under way, their clean-up) and what a thread left behind still does to
  // finish go on where they began.
  const ServeWatch *watch = tServeWatch;
  if (watch == nullptr || watch->abandoned.load() ||
      (watch->session->state != NFC_IDLE && watch->session->state != NFC_STREAM_FILE_INFO)) {
    return NfcStuckRule::None;
  }
  size_t left = gAbandonedCount.load();
  if (left == 0 || left < NfcServerStuckShare()) {
    return NfcStuckRule::None;
  }
  if (left >= NfcServerStuckCeiling()) {
    return NfcStuckRule::IntoAnyUserMountable;
  }
  return left >= NfcServerStuckCap() ? NfcStuckRule::IntoStuckOwners : NfcStuckRule::IntoStuck;
}

std::vector<NfcStuckThread> NfcServerStuckThreads() {
  std::vector<NfcStuckThread> threads;
  std::lock_guard<std::mutex> lock(gServeLock);
  for (const auto &[session, watch] : Abandoned()) {
    if (pid_t thread = watch->thread.load()) {
      threads.push_back(
          {thread, __atomic_load_n(&watch->closingMount, __ATOMIC_ACQUIRE), watch->recorded});
    }
  }
  return threads;
}

void NfcNoteRefusedAtStuckCap() {
  tRefusedAtStuckCap = true;
}

bool NfcTakeRefusedAtStuckCap() {
  return std::exchange(tRefusedAtStuckCap, false);
}

void NfcForgetRefusedAtStuckCap() {
  tRefusedAtStuckCap = false;
}

NfcErrorCode NfcServerLoop(NfcSession *session, NfcProgressFunc progress, void *data) {
  auto watch = std::make_shared<ServeWatch>();
  watch->session = session;
  watch->loopProgress = progress;
  watch->loopProgressData = data;
  Install(watch.get(), session);
  std::thread serving;
  try {
    serving = std::thread([watch, session, progress] {
      tServeWatch = watch.get();
      watch->thread = gettid();
      FileIO_SetCloseNote(&watch->closingMount);
      NfcErrorCode code =
          NfcServerServe(session, progress != nullptr ? WatchedLoopProgress : nullptr, watch.get());
      FileIO_SetCloseNote(nullptr);
      tServeWatch = nullptr;
      Finish(watch, code);
    });
  } catch (const std::system_error &error) {
    // No thread can be had (threads left behind on a file system that never answers may have
    // used them up): this session is refused, the server goes on.
    Restore(watch.get(), session);
    NfcSetError(session, NFC_THREAD_ERROR, "Server Loop", "no thread to serve the session on");
    NfcError("NfcServerLoop: no thread to serve the session on: %s\n", error.what());
    return NFC_THREAD_ERROR;
  }
  // A piece of work that has waited this long with its thread using no CPU at all is a wait on
  // something that does not answer; work that moves data (a long copy) is never cut short.
  uint64_t limitUs = static_cast<uint64_t>(gNfcTimeouts.requestTimeoutMs) * 1000;
  int64_t lastCpuUs = -1;
  uint64_t cpuMovedUs = 0;
  std::unique_lock<std::mutex> lock(gServeLock);
  while (!watch->done) {
    watch->finished.wait_for(lock, kWatchTick);
    if (watch->done) {
      break;
    }
    if (watch->terminate != nullptr && watch->terminate->load()) {
      watch->terminateSeen = true;
    }
    uint64_t since = watch->workSinceUs.load();
    uint64_t now = NfcNowUs();
    int64_t cpuUs = CpuTimeUs(serving);
    if (cpuUs != lastCpuUs) {
      lastCpuUs = cpuUs;
      cpuMovedUs = now;
    }
    if (since == 0 || limitUs == 0 || now - std::max(since, cpuMovedUs) < limitUs) {
      continue;
    }
    // The session ends here: the peer sees its connection close, and the stuck thread calls
    // none of the caller's callbacks again. Where it waits is told now, while its mount is still
    // in the mount table: its owner may detach it afterwards, and the thread stays charged to her.
    lock.unlock();
    std::vector<NfcStuckMount> recorded = NfcTellStuckMounts(
        watch->thread.load(), __atomic_load_n(&watch->closingMount, __ATOMIC_ACQUIRE));
    lock.lock();
    if (watch->done) {
      break;
    }
    watch->recorded = std::move(recorded);
    watch->abandoned = true;
    Abandoned()[session] = watch;
    gAbandonedCount = Abandoned().size();
    lock.unlock();
    // The peer is let go first: a callback of the caller's under way (one waiting on the same file
    // system) is waited for before the caller's objects are left to it, never the peer.
    int fd = -1;
    if (NfcNet_GetSockFd(session, &fd) == NFC_SUCCESS && fd >= 0) {
      shutdown(fd, SHUT_RDWR);
    }
    while (watch->inCallback.load() > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Warning(
        "NFC: a request has waited %llu ms on a file system that does not answer: the session "
        "ends; its thread returns when the wait does\n",
        static_cast<unsigned long long>((now - since) / 1000));
    serving.detach();
    return NFC_TIMEOUT;
  }
  lock.unlock();
  serving.join();
  Restore(watch.get(), session);
  return watch->code;
}
