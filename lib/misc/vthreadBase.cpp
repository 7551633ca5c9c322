/*
 * Thread records. One thread-specific key holds each thread's record; numbers are claimed in a
 * process-wide atomic table so that the lowest free number is reused after a thread exits.
 * Records are made with all asynchronous signals blocked, so a handler never sees half a record.
 */
#include "vthreadBase.h"

#include <cpuid.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "hashTable.h"
#include "log.h"
#include "panic.h"
#include "str.h"
#include "util.h"

// Gives a thread a record with its number, name and signal nesting count, made when first asked
// for and given up when the thread exits. Calls such as VThreadBase_CurrentId go through
// VThreadBaseGetRecord, which runs the create hook with signals blocked; the default hook claims a
// number and installs the record with VThreadBase_InitWithRecord. On exit pthread runs
// VThreadBaseRecordDestructor, which hands the record to the free hook, and the default one makes
// the number claimable again. The key, the number table and the counters are process-wide and set
// up on demand, so no start-up call has to come first.
uint8_t AtomicUseFence = 0;
uint8_t atomicFenceInitialized = 0;

/* The fence decision for a processor: only AMD family 0Fh (extended family 0) below model 0x40
 * lets loads pass locked instructions. Kept apart from the CPUID reads so it can be checked. */
bool AtomicFenceForProcessor(uint32_t highestLeaf, const char *vendor, uint32_t signature) {
  if (highestLeaf == 0 || memcmp(vendor, "AuthenticAMD", 12) != 0) {
    return false;
  }
  uint32_t family = (signature >> 8) & 0xF;
  uint32_t model = (signature >> 4) & 0xF;
  uint32_t extendedModel = (signature >> 16) & 0xF;
  uint32_t extendedFamily = (signature >> 20) & 0xFF;
  // The extended model supplies the upper four bits of the model. Signature 0x00000F48 gives
  // family 0xF and model 4, so the fence is needed; 0x00040F12 gives model 4 * 16 + 1 = 0x41, so
  // it is not.
  return family == 0xF && extendedFamily == 0 && extendedModel * 16 + model < 0x40;
}

void Atomic_InitFence(void) {
  bool useFence = false;
#if defined(__x86_64__) || defined(__i386__)
  unsigned int eax, ebx, ecx, edx;
  __cpuid(0, eax, ebx, ecx, edx);
  char vendor[12];
  memcpy(vendor, &ebx, 4);
  // CPUID leaf 0 returns the vendor text in the order EBX, EDX, ECX; in any other order the
  // comparison with the vendor string would fail.
  memcpy(vendor + 4, &edx, 4);
  memcpy(vendor + 8, &ecx, 4);
  uint32_t highestLeaf = eax;
  uint32_t signature = 0;
  if (highestLeaf != 0) {
    __cpuid(1, eax, ebx, ecx, edx);
    signature = eax;
  }
  useFence = AtomicFenceForProcessor(highestLeaf, vendor, signature);
#endif
  __atomic_store_n(&AtomicUseFence, useFence ? 1 : 0, __ATOMIC_RELAXED);
  // Stored last and with release order, so a thread that reads 1 here with acquire also sees the
  // decision stored above.
  __atomic_store_n(&atomicFenceInitialized, 1, __ATOMIC_RELEASE);
}

namespace {

// Marks keySlot as empty, so it must be a value that pthread_key_create does not return.
constexpr pthread_key_t kNoKey = 1024;
constexpr uint32_t kHighestNumber = 0xFFFFFFF4u;

void VThreadBaseCreateRecord(void);
void VThreadBaseFreeRecord(VThreadRecord *record);

std::atomic<pthread_key_t> keySlot{kNoKey};
// Upper bound of the numbers searched for reuse, and the next fresh number when none of them is
// free.
std::atomic<uint32_t> nextNumber{3};
std::atomic<int32_t> liveRecords{0};
std::atomic<HashTable *> idTable{nullptr};
std::atomic<void (*)(void)> createRecordHook{VThreadBaseCreateRecord};
std::atomic<void (*)(VThreadRecord *)> freeRecordHook{VThreadBaseFreeRecord};
std::atomic<bool> multipleThreadsLogged{false};
std::atomic<int32_t> creationInProgress{0};
char fallbackName[47];

[[noreturn]] void VThreadBaseFatal(const char *what, int line) {
  Panic("%s %s:%d\n", what, "lib/misc/vthreadBase", line);
}

void VThreadBaseRecordDestructor(void *value);

// Makes the key on first use without a lock. Threads that race here may each create a key, but the
// exchange lets one win and the callers all return the winner's.
pthread_key_t VThreadBaseGetKey(void) {
  pthread_key_t key = keySlot.load(std::memory_order_acquire);
  if (key != kNoKey) {
    return key;
  }
  pthread_key_t created;
  if (pthread_key_create(&created, VThreadBaseRecordDestructor) != 0) {
    VThreadBaseFatal("NOT_IMPLEMENTED", 393);
  }
  if (created == 0) {
    // Key 0 is never used: a zeroed slot must not look like a valid key.
    pthread_key_t second;
    // The second key is created while key 0 is still held; deleting 0 first could let pthread hand
    // it out again.
    if (pthread_key_create(&second, VThreadBaseRecordDestructor) != 0) {
      VThreadBaseFatal("NOT_IMPLEMENTED", 393);
    }
    pthread_key_delete(created);
    created = second;
  }
  pthread_key_t expected = kNoKey;
  bool won = keySlot.compare_exchange_strong(expected, created, std::memory_order_acq_rel);
  AtomicEpilogue();
  if (!won) {
    // The losing key was never published, so no thread can have stored a record under it.
    pthread_key_delete(created);
  }
  return keySlot.load(std::memory_order_acquire);
}

// Maps a number to the pthread handle of the thread that owns it, or to null once that thread has
// given it up.
HashTable *VThreadBaseGetIdTable(void) {
  return HashTable_AllocOnce(&idTable, 128, HASH_INT_KEY | HASH_FLAG_ATOMIC, nullptr);
}

/* Blocks every signal but the synchronous ones that cannot wait. */
void VThreadBaseBlockSignals(sigset_t *oldMask) {
  sigset_t mask;
  sigfillset(&mask);
  sigdelset(&mask, SIGBUS);
  sigdelset(&mask, SIGSEGV);
  sigdelset(&mask, SIGILL);
  sigdelset(&mask, SIGABRT);
  VThreadBase_SigMask(SIG_SETMASK, &mask, oldMask);
}

void VThreadBaseRestoreSignals(const sigset_t *oldMask) {
  VThreadBase_SigMask(SIG_SETMASK, oldMask, nullptr);
}

// Unlike VThreadBaseGetRecord this never creates a record, so it returns null for a thread that
// has none yet.
VThreadRecord *VThreadBaseRawRecord(void) {
  return static_cast<VThreadRecord *>(pthread_getspecific(VThreadBaseGetKey()));
}

VThreadRecord *VThreadBaseGetRecord(void) {
  pthread_key_t key = VThreadBaseGetKey();
  VThreadRecord *record = static_cast<VThreadRecord *>(pthread_getspecific(key));
  if (record != nullptr) {
    return record;
  }
  if (!__atomic_load_n(&atomicFenceInitialized, __ATOMIC_ACQUIRE)) {
    Atomic_InitFence();
  }
  sigset_t oldMask;
  VThreadBaseBlockSignals(&oldMask);
  // Checked again because a signal handler may have made the record between the first look and the
  // blocking of signals. The hook has to install a record itself, as its result is read back from
  // the key.
  if (pthread_getspecific(key) == nullptr) {
    createRecordHook.load(std::memory_order_acquire)();
  }
  VThreadBaseRestoreSignals(&oldMask);
  return static_cast<VThreadRecord *>(pthread_getspecific(key));
}

void VThreadBaseCreateRecord(void) {
  HashTable *table = VThreadBaseGetIdTable();
  VThreadBaseGetKey();
  void *self = reinterpret_cast<void *>(pthread_self());

  uint32_t number = 0;
  bool claimed = false;
  // Searches upwards for an entry holding null and swaps in this thread in one step, so two
  // threads cannot take the same number. If threads 3, 4 and 5 exist and 4 exits, the next new
  // thread becomes 4.
  for (uint32_t n = 0; n < nextNumber.load(std::memory_order_acquire); n++) {
    if (HashTable_ReplaceIfEqual(table, reinterpret_cast<const void *>(uintptr_t{n}), nullptr,
                                 self)) {
      number = n;
      claimed = true;
      break;
    }
  }
  if (!claimed) {
    number = nextNumber.fetch_add(1, std::memory_order_acq_rel);
    AtomicEpilogue();
    // Stops the process well before the 32-bit counter could wrap to 0 and hand out numbers
    // already in use.
    if (number > kHighestNumber) {
      VThreadBaseFatal("NOT_IMPLEMENTED", 1002);
    }
    if (!HashTable_Insert(table, reinterpret_cast<const void *>(uintptr_t{number}), self)) {
      VThreadBaseFatal("NOT_IMPLEMENTED", 1006);
    }
  }

  VThreadRecord *record =
      static_cast<VThreadRecord *>(Util_CheckedCalloc(-1, 1, sizeof *record, __FILE__, 1010));
  record->number = number;
  Str_Sprintf(record->name, sizeof record->name, "vthread-%u", number);
  VThreadBase_InitWithRecord(record);

  // The record just installed is already counted, so the first thread sees 1 and stays quiet while
  // the second sees 2. The exchange lets a single thread write the message.
  if (liveRecords.load(std::memory_order_acquire) > 1 &&
      !multipleThreadsLogged.exchange(true, std::memory_order_acq_rel)) {
    AtomicEpilogue();
    Log("VThreadBase detected multiple threads.\n");
  }
}

void VThreadBaseFreeRecord(VThreadRecord *record) {
  // Null marks the number as free for the search in VThreadBaseCreateRecord. This has to precede
  // the free, since the number is read from the record.
  HashTable_ReplaceOrInsert(VThreadBaseGetIdTable(),
                            reinterpret_cast<const void *>(uintptr_t{record->number}), nullptr);
  free(record);
}

void VThreadBaseRecordDestructor(void *value) {
  VThreadRecord *record = static_cast<VThreadRecord *>(value);
  if (record == nullptr) {
    return;
  }
  void (*freeHook)(VThreadRecord *) = freeRecordHook.load(std::memory_order_acquire);
  if (freeHook != nullptr) {
    // Whatever the hook logs still finds the thread's number and name.
    VThreadRecord copy = *record;
    pthread_key_t key = VThreadBaseGetKey();
    if (pthread_setspecific(key, &copy) != 0) {
      VThreadBaseFatal("NOT_IMPLEMENTED", 754);
    }
    freeHook(record);
    // The copy lives on this stack frame, so the slot must be cleared before returning; a value
    // left behind would make pthread run the destructor again on a dead pointer.
    if (pthread_setspecific(key, nullptr) != 0) {
      VThreadBaseFatal("NOT_IMPLEMENTED", 766);
    }
  }
  liveRecords.fetch_sub(1, std::memory_order_acq_rel);
  AtomicEpilogue();
}

}  // namespace

int VThreadBase_SigMask(int how, const sigset_t *newMask, sigset_t *oldMask) {
  return pthread_sigmask(how, newMask, oldMask);
}

uint32_t VThreadBase_CurrentId(void) {
  return VThreadBaseGetRecord()->number;
}

// Returns the record's name, creating the record if needed. The progress counter is process-wide,
// so a thread without a record also gets the fallback name while another thread is creating its
// own here.
const char *VThreadBase_CurrentName(void) {
  VThreadRecord *record = VThreadBaseRawRecord();
  if (record != nullptr) {
    return record->name;
  }
  if (creationInProgress.load(std::memory_order_acquire) != 0) {
    // Making a record may log, and the log asks for the name.
    Str_Snprintf(fallbackName, sizeof fallbackName, "host-%u",
                 static_cast<unsigned>(pthread_self()));
    return fallbackName;
  }
  creationInProgress.fetch_add(1, std::memory_order_acq_rel);
  AtomicEpilogue();
  record = VThreadBaseGetRecord();
  creationInProgress.fetch_sub(1, std::memory_order_acq_rel);
  AtomicEpilogue();
  return record->name;
}

void VThreadBase_SetName(const char *name) {
  VThreadRecord *record = VThreadBaseGetRecord();
  // Names longer than the field are cut to leave room for the terminator.
  size_t length = strnlen(name, sizeof record->name - 1);
  memcpy(record->name, name, length);
  record->name[length] = '\0';
}

bool VThreadBase_IsInSignal(void) {
  return __atomic_load_n(&VThreadBaseGetRecord()->signalNesting, __ATOMIC_ACQUIRE) != 0;
}

// Works on the calling thread whatever number is passed. Calls nest: after true, true, false the
// count is 1 and the thread still counts as in a signal, so each true needs its false.
void VThreadBase_SetIsInSignal(uint32_t /*thread*/, bool isInSignal) {
  VThreadRecord *record = VThreadBaseGetRecord();
  __atomic_fetch_add(&record->signalNesting, isInSignal ? 1 : -1, __ATOMIC_ACQ_REL);
  AtomicEpilogue();
}

// Installs the record unless the thread already has one; then the old one stays, false is returned
// and the new record is not taken over. Signals are blocked so that a handler cannot install
// another between the look and the store.
bool VThreadBase_InitWithRecord(VThreadRecord *record) {
  pthread_key_t key = VThreadBaseGetKey();
  sigset_t oldMask;
  VThreadBaseBlockSignals(&oldMask);
  VThreadRecord *existing = static_cast<VThreadRecord *>(pthread_getspecific(key));
  if (existing == nullptr && pthread_setspecific(key, record) != 0) {
    VThreadBaseRestoreSignals(&oldMask);
    VThreadBaseFatal("NOT_IMPLEMENTED", 684);
  }
  VThreadBaseRestoreSignals(&oldMask);

  if (existing == nullptr) {
    liveRecords.fetch_add(1, std::memory_order_acq_rel);
    AtomicEpilogue();
    return true;
  }
  Log("VThreadBase reinitialization, old: %d %s, new: %d %s.\n", static_cast<int>(existing->number),
      existing->name, static_cast<int>(record->number), record->name);
  return false;
}

void VThreadBase_ForgetSelf(void) {
  pthread_key_t key = VThreadBaseGetKey();
  void *record = pthread_getspecific(key);
  // Clears the slot before the destructor runs, as pthread does at thread exit, so the same record
  // is not destroyed a second time later.
  if (pthread_setspecific(key, nullptr) != 0) {
    VThreadBaseFatal("NOT_IMPLEMENTED", 805);
  }
  VThreadBaseRecordDestructor(record);
}

// The create hook must not be null, as it is called unchecked. A null free hook leaves the record
// alone, though the live count still drops. Records made earlier also go to the new free hook.
void VThreadBase_SetRecordHooks(void (*createRecord)(void), void (*freeRecord)(VThreadRecord *)) {
  createRecordHook.store(createRecord, std::memory_order_release);
  freeRecordHook.store(freeRecord, std::memory_order_release);
}
