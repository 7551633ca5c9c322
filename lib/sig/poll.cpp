/*
 * The poll front end. The implementation is installed by the embedding application; until then
 * (and after Poll_ExitImpl) each call gives its failure value rather than calling through an
 * empty table.
 */
#include "poll.h"

#include <atomic>

namespace {

// Forwards polling calls to an installed table of function pointers. A forwarding call loads the
// pointer once into a local, so the null test and the call that follows use the same table. The
// device and timer helpers go through Poll_Register and Poll_Unregister with the main class set
// and fixed flags. Poll_InitWithImpl has to come first, as earlier registrations fail and are not
// kept for later. The table is not copied, so it must outlive its use.
std::atomic<const PollImpl *> pollImpl{nullptr};

constexpr int kLoopTimeoutMicroseconds = 1000000;

}  // namespace

// An out-of-range class gives an empty set instead of an index past the array. Class 5 sets bit 5
// of word 0, which is 0x20.
PollClassSet PollClassSet_Singleton(int pollClass) {
  PollClassSet set = {};
  if (pollClass >= 0 && pollClass < POLL_CLASS_SET_WORDS * 32) {
    set.bits[pollClass / 32] = 1u << (pollClass % 32);
  }
  return set;
}

// The table is published before its init hook runs, so the hook can already call the front end.
void Poll_InitWithImpl(const PollImpl *impl) {
  pollImpl.store(impl);
  if (impl != nullptr && impl->init != nullptr) {
    impl->init();
  }
}

void Poll_ExitImpl(void) {
  // The exchange hands the table to one caller only, so two racing calls cannot both run the exit
  // hook.
  const PollImpl *impl = pollImpl.exchange(nullptr);
  if (impl != nullptr && impl->exit != nullptr) {
    impl->exit();
  }
}

void Poll_LoopTimeout(bool loop, bool *exit, int pollClass, int timeout) {
  const PollImpl *impl = pollImpl.load();
  if (impl != nullptr && impl->loopTimeout != nullptr) {
    impl->loopTimeout(loop, exit, pollClass, timeout);
  }
}

void Poll_Loop(bool loop, bool *exit, int pollClass) {
  Poll_LoopTimeout(loop, exit, pollClass, kLoopTimeoutMicroseconds);
}

// The meaning of info depends on type: the helpers below pass a descriptor for POLL_DEVICE and a
// delay in microseconds for POLL_REALTIME.
int Poll_Register(PollClassSet classSet, int flags, PollerFunction function, void *clientData,
                  PollEventType type, int64_t info, MXUserRecLock *lock) {
  const PollImpl *impl = pollImpl.load();
  if (impl == nullptr || impl->callback == nullptr) {
    return POLL_STATUS_FAILURE;
  }
  return impl->callback(classSet, flags, function, clientData, type, info, lock);
}

bool Poll_Unregister(PollClassSet classSet, int flags, PollerFunction function, void *clientData,
                     PollEventType type) {
  const PollImpl *impl = pollImpl.load();
  if (impl == nullptr || impl->callbackRemove == nullptr) {
    return false;
  }
  return impl->callbackRemove(classSet, flags, function, clientData, type);
}

bool Poll_Extra(uintptr_t a1, uintptr_t a2, uintptr_t a3, uintptr_t a4, uintptr_t a5, uintptr_t a6,
                uintptr_t a7, uintptr_t a8, uintptr_t a9, uintptr_t a10, uintptr_t a11,
                uintptr_t a12) {
  const PollImpl *impl = pollImpl.load();
  if (impl == nullptr || impl->extra == nullptr) {
    return false;
  }
  return impl->extra(a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12);
}

int Poll_RegisterDevice(PollerFunction function, void *clientData, int64_t descriptor,
                        bool periodic) {
  return Poll_Register(PollClassSet_Singleton(POLL_CS_MAIN),
                       POLL_DEVICE_FLAGS | (periodic ? POLL_FLAG_PERIODIC : 0), function,
                       clientData, POLL_DEVICE, descriptor, nullptr);
}

// The descriptor plays no part in the removal, and periodic must be the value used at registration
// because it changes the flags passed on.
bool Poll_UnregisterDevice(PollerFunction function, void *clientData, int64_t /*descriptor*/,
                           bool periodic) {
  return Poll_Unregister(PollClassSet_Singleton(POLL_CS_MAIN),
                         POLL_DEVICE_FLAGS | (periodic ? POLL_FLAG_PERIODIC : 0), function,
                         clientData, POLL_DEVICE);
}

int Poll_RegisterTimer(PollerFunction function, void *clientData, int64_t delayMicroseconds,
                       bool periodic, MXUserRecLock *lock) {
  return Poll_Register(PollClassSet_Singleton(POLL_CS_MAIN),
                       POLL_TIMER_FLAGS | (periodic ? POLL_FLAG_PERIODIC : 0), function, clientData,
                       POLL_REALTIME, delayMicroseconds, lock);
}

// As with devices, periodic has to repeat the registered value.
bool Poll_UnregisterTimer(PollerFunction function, void *clientData, bool periodic) {
  return Poll_Unregister(PollClassSet_Singleton(POLL_CS_MAIN),
                         POLL_TIMER_FLAGS | (periodic ? POLL_FLAG_PERIODIC : 0), function,
                         clientData, POLL_REALTIME);
}
