/*
 * Panic: the one fatal-error routine. The message goes to standard error and the log, a
 * backtrace and a core dump (from a forked child) are recorded, the unrecoverable-error message
 * is posted, and the process ends with status 255. A panic while panicking ends at once with
 * "Panic loop\n" and status 1.
 */
#include "panic.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config.h"
#include "log.h"
#include "msg.h"
#include "productState.h"
#include "sig.h"
#include "str.h"
#include "userlock.h"
#include "util.h"
#include "vthreadBase.h"

namespace {

// Runs the fatal path in a fixed order and holds the settings that steer it. Panic_LoadSettings
// and the setters fill plain file-level variables, which Panic_Panic and the functions it calls
// read later, so they count for a panic that follows. Panic_ReserveAddressSpace sets an address
// range aside early, and Panic_CoreDump gives it back just before dumping. Panic_Panic writes to
// standard error ahead of its first log call, so the text is out even if a later step panics
// again.
constexpr size_t kMessageSize = 1024;
constexpr uint32_t kMaxReservedKilobytes = 20480;

/* A plain counter: a second thread panicking at the same time counts as a nested panic. */
std::atomic<int32_t> panicDepth{0};

bool panicPostMessages = true;
bool panicCoreDumpOnPanic = true;
// Volatile makes the wait loop in Panic_Panic read the flag afresh on each pass, so clearing it
// from outside, as with a debugger, lets the panic go on.
volatile bool panicLoopOnPanic = false;
// A level rather than a flag: the getter reports true from 2 up, so a configured 1 reads as off,
// while the setter stores 2 or 0.
int32_t panicBreakOnPanic = 0;
int32_t panicCoreDumpFlags = 0;
char *panicStoredText = nullptr;

void *panicReserveBase = nullptr;
size_t panicReserveSize = 0;

// Calls write directly, so no stdio buffer has to work while the process is failing. After a short
// write the rest is sent again: 4 of 10 bytes written leaves 6 for the next pass. An error or a
// zero result ends the attempt.
void PanicWriteStderr(const char *text) {
  size_t length = strlen(text);
  while (length > 0) {
    ssize_t written = write(STDERR_FILENO, text, length);
    if (written <= 0) {
      return;
    }
    text += written;
    length -= static_cast<size_t>(written);
  }
}

struct LoadedObjectsWalk {
  bool verbose;
};

// Logs one line per object, for its first loadable segment that is not writable. Without verbose,
// objects that have a name are skipped; glibc reports the main program with an empty one. The
// return value is 0 on each path because any other value would stop dl_iterate_phdr.
int PanicPrintObject(struct dl_phdr_info *info, size_t /*size*/, void *data) {
  const LoadedObjectsWalk *walk = static_cast<const LoadedObjectsWalk *>(data);
  const char *name = info->dlpi_name != nullptr ? info->dlpi_name : "";
  if (!walk->verbose && name[0] != '\0') {
    return 0;
  }
  for (int index = 0; index < info->dlpi_phnum; index++) {
    const ElfW(Phdr) &header = info->dlpi_phdr[index];
    if (header.p_type != PT_LOAD || (header.p_flags & PF_W) != 0) {
      continue;
    }
    // Segment addresses are relative to the load address: 0x1000 with p_vaddr 0x200 and p_memsz
    // 0x300 gives 0x1200 to 0x1500, the end excluded.
    uintptr_t start = info->dlpi_addr + header.p_vaddr;
    uintptr_t end = start + header.p_memsz;
    if (name[0] == '\0') {
      Dl_info symbol;
      const char *found = "<no name>";
      if (dladdr(reinterpret_cast<void *>(start + (end - start) / 2), &symbol) != 0 &&
          symbol.dli_fname != nullptr) {
        found = symbol.dli_fname;
      }
      Log("[0x%p-0x%p): %s\n", reinterpret_cast<void *>(start), reinterpret_cast<void *>(end),
          found);
    } else {
      Log("[0x%p-0x%p): %s\n", reinterpret_cast<void *>(start), reinterpret_cast<void *>(end),
          name);
    }
    break;
  }
  return 0;
}

}  // namespace

void Panic_LoadSettings(void) {
  panicCoreDumpOnPanic = Config_GetBool(true, "coreDumpOnPanic");
  panicLoopOnPanic = Config_GetBool(false, "panic.loopOnPanic");
  panicBreakOnPanic = Config_GetInt32(0, "panic.breakOnPanic");
  panicCoreDumpFlags = Config_GetInt32(0, "coreDumpFlags");
}

void Panic_SetPostMessages(bool postMessages) {
  panicPostMessages = postMessages;
}
bool Panic_GetPostMessages(void) {
  return panicPostMessages;
}
void Panic_SetCoreDumpOnPanic(bool coreDump) {
  panicCoreDumpOnPanic = coreDump;
}
bool Panic_GetCoreDumpOnPanic(void) {
  return panicCoreDumpOnPanic;
}
void Panic_SetCoreDumpFlags(int32_t flags) {
  panicCoreDumpFlags = flags;
}
int32_t Panic_GetCoreDumpFlags(void) {
  return panicCoreDumpFlags;
}
void Panic_SetBreakOnPanic(bool breakOnPanic) {
  panicBreakOnPanic = breakOnPanic ? 2 : 0;
}
bool Panic_GetBreakOnPanic(void) {
  return panicBreakOnPanic > 1;
}

void Panic_SetStoredText(const char *text) {
  // The copy is made before the old text is freed, so passing in the pointer from
  // Panic_GetStoredText works. Null clears the text.
  char *copy = text != nullptr ? Util_SafeStrdup(text) : nullptr;
  free(panicStoredText);
  panicStoredText = copy;
}

// The text stays owned here; the next Panic_SetStoredText frees it.
const char *Panic_GetStoredText(void) {
  return panicStoredText;
}

bool Panic_ReserveAddressSpace(void) {
  uint32_t kilobytes = static_cast<uint32_t>(Config_GetInt32(0, "panic.addrSpaceReservedKB"));
  if (kilobytes == 0) {
    return true;
  }
  // A negative setting has become a huge unsigned number by now and is capped too: -1 turns into
  // 4294967295 and then 20480.
  if (kilobytes > kMaxReservedKilobytes) {
    kilobytes = kMaxReservedKilobytes;
  }
  size_t size = static_cast<size_t>(kilobytes) * 1024;
  void *base = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base != MAP_FAILED) {
    // The old range is dropped only once the new one exists, so a failed mmap leaves the earlier
    // reserve in place.
    if (panicReserveBase != nullptr) {
      munmap(panicReserveBase, panicReserveSize);
    }
    panicReserveBase = base;
    panicReserveSize = size;
    Log("Reserved virtual address space for CoreDump(addr:%p, size:%zuKB)\n", base,
        static_cast<size_t>(kilobytes));
  }
  return true;
}

void Panic_CoreDump(void) {
  // Unmapping first gives the dump the reserved range to work in. Base and size are cleared so
  // that a second call cannot unmap whatever has been mapped there since.
  if (panicReserveBase != nullptr) {
    munmap(panicReserveBase, panicReserveSize);
    panicReserveBase = nullptr;
    panicReserveSize = 0;
  }
  Sig_CoreDump();
}

void Panic_PrintLoadedObjects(bool verbose) {
  LoadedObjectsWalk walk = {verbose};
  if (verbose) {
    Log("Printing loaded objects\n");
  }
  dl_iterate_phdr(PanicPrintObject, &walk);
  if (verbose) {
    Log("End printing loaded objects\n");
  }
}

void Panic_PostMessage(const char *message) {
  if (!panicPostMessages) {
    return;
  }
  // The message is data here, never a format; a longer one is cut, not refused.
  char text[kMessageSize];
  Str_Snprintf(text, sizeof text, "%s", message != nullptr ? message : "");
  Msg_Append(MSG_MAGIC "(msg.log.error.unrecoverable)%s%s unrecoverable error: (%s)\n%s",
             Msg_HasPendingMessages() ? "\n" : "", ProductState_GetName(),
             VThreadBase_CurrentName(), text);
  const char *logFile = Log_GetFileName();
  if (logFile != nullptr) {
    Msg_Append(MSG_MAGIC "(msg.panic.haveLog)A log file is available in \"%s\".  ", logFile);
  }
  Msg_Append(MSG_MAGIC "(msg.panic.requestSupport.withoutLog)You can request support.  ");
  if ((ProductState_GetCapabilities() & 1) != 0) {
    Msg_Append(MSG_MAGIC
               "(msg.panic.requestSupport.qxSupport.windowsOrLinux)\nTo collect data to submit to "
               "Ostrel support, choose \"Collect Support Data\" from the Help menu.\nYou can "
               "also run the \"qx-support\" script in the Branwick folder directly.\n");
  } else {
    Msg_Append(MSG_MAGIC
               "(msg.panic.requestSupport.qxSupport.zox86)\nTo collect data to submit to Ostrel "
               "technical support, run \"qx-support\".\n");
  }
  Msg_CallExitCallback();
  Msg_AppendAndPost(MSG_ERROR, MSG_MAGIC
                    "(msg.panic.response)We will respond on the basis of your support "
                    "entitlement.\n");
}

void Panic_Panic(const char *format, va_list arguments) {
  MXUser_MarkPanic();

  char message[kMessageSize];
  Str_Vsnprintf(message, sizeof message, format, arguments);
  PanicWriteStderr(message);

  Log_PanicPrepare();

  // fetch_add returns the count before this call. The first panic gets 0 and goes on, a nested one
  // gets 1 and still logs its text, and from 2 on the log is left alone, since logging itself may
  // be what panics.
  int32_t depth = panicDepth.fetch_add(1);
  if (depth != 0) {
    if (depth == 1) {
      Log("%s", message);
      Log("Panic loop\n");
    }
    PanicWriteStderr("Panic loop\n");
    Util_ExitNow(1);
  }

  Log("%s", message);
  Util_Backtrace(0);
  Log_SetKeep(true);

  if (panicCoreDumpOnPanic) {
    Panic_CoreDump();
  }
  if (panicLoopOnPanic) {
    char line[64];
    Str_Sprintf(line, sizeof line, "Looping pid=%d\n", static_cast<int>(getpid()));
    PanicWriteStderr(line);
    while (panicLoopOnPanic) {
      sleep(1);
    }
  }

  Panic_PostMessage(message);
  Log("Exiting\n");
  // The low eight bits of -1 are the 255 seen by the parent. Handlers run by exit may panic too;
  // they find a depth of at least 1 and take the short path above.
  exit(-1);
}

void Panic(const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  Panic_Panic(format, arguments);
}
