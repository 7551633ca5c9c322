/*
 * The poll layer: a front end that forwards registrations of device and timer callbacks to an
 * installed implementation. Without one, every call fails with its failure value.
 */
#pragma once

#include <cstdint>

struct MXUserRecLock;

/* Classes a callback belongs to: a set of bits in eight words. */
constexpr int POLL_CLASS_SET_WORDS = 8;
struct PollClassSet {
  uint32_t bits[POLL_CLASS_SET_WORDS];
};
constexpr int POLL_CS_MAIN = 1;

/* Callback types and the info each takes. */
enum PollEventType {
  POLL_REALTIME = 1,  // info: delay in microseconds
  POLL_DEVICE = 2,    // info: file descriptor
};

/* Flag bits. */
constexpr int POLL_FLAG_PERIODIC = 0x01;
constexpr int POLL_FLAG_REMOVE_AT_POWEROFF = 0x02;
constexpr int POLL_FLAG_READ = 0x04;
constexpr int POLL_DEVICE_FLAGS = POLL_FLAG_READ | POLL_FLAG_REMOVE_AT_POWEROFF;  // 6
constexpr int POLL_TIMER_FLAGS = POLL_FLAG_REMOVE_AT_POWEROFF;                    // 2

/* Results of the registration calls. */
enum PollStatus {
  POLL_STATUS_SUCCESS = 0,
  POLL_STATUS_FAILURE = 1,
};

typedef void (*PollerFunction)(void *clientData);

/* The implementation table, slot by slot. */
struct PollImpl {
  void (*init)(void);
  void (*exit)(void);
  void (*loopTimeout)(bool loop, bool *exit, int pollClass, int timeout);
  int (*callback)(PollClassSet classSet, int flags, PollerFunction function, void *clientData,
                  PollEventType type, int64_t info, MXUserRecLock *lock);
  bool (*callbackRemove)(PollClassSet classSet, int flags, PollerFunction function,
                         void *clientData, PollEventType type);
  bool (*extra)(uintptr_t a1, uintptr_t a2, uintptr_t a3, uintptr_t a4, uintptr_t a5, uintptr_t a6,
                uintptr_t a7, uintptr_t a8, uintptr_t a9, uintptr_t a10, uintptr_t a11,
                uintptr_t a12);
};

/* Stores the table and runs its init. */
void Poll_InitWithImpl(const PollImpl *impl);
/* Runs the table's exit and forgets it. */
void Poll_ExitImpl(void);
void Poll_LoopTimeout(bool loop, bool *exit, int pollClass, int timeout);
/* Poll_LoopTimeout with one second. */
void Poll_Loop(bool loop, bool *exit, int pollClass);
/* POLL_STATUS_FAILURE without an implementation. */
int Poll_Register(PollClassSet classSet, int flags, PollerFunction function, void *clientData,
                  PollEventType type, int64_t info, MXUserRecLock *lock);
/* Whether a registration was removed; false without an implementation. */
bool Poll_Unregister(PollClassSet classSet, int flags, PollerFunction function, void *clientData,
                     PollEventType type);
/* The sixth slot, passed through; false without an implementation. */
bool Poll_Extra(uintptr_t a1, uintptr_t a2, uintptr_t a3, uintptr_t a4, uintptr_t a5, uintptr_t a6,
                uintptr_t a7, uintptr_t a8, uintptr_t a9, uintptr_t a10, uintptr_t a11,
                uintptr_t a12);
int Poll_RegisterDevice(PollerFunction function, void *clientData, int64_t descriptor,
                        bool periodic);
bool Poll_UnregisterDevice(PollerFunction function, void *clientData, int64_t descriptor,
                           bool periodic);
int Poll_RegisterTimer(PollerFunction function, void *clientData, int64_t delayMicroseconds,
                       bool periodic, MXUserRecLock *lock);
bool Poll_UnregisterTimer(PollerFunction function, void *clientData, bool periodic);
/* The class set holding only class. */
PollClassSet PollClassSet_Singleton(int pollClass);
