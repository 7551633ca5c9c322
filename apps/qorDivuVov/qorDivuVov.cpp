/*
 * The disk kit's process-wide state: init with the caller's outputs or the kit's own log file, the
 * configuration file, the optional transport plugin and management library, the chained start of
 * the disk library, SSL and NFC, the init count, and the exit that undoes it all.
 */
#include <dlfcn.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dictionary.h"
#include "divuVov.h"
#include "divuVovWrapper.h"
#include "file.h"
#include "log.h"
#include "nfcLib.h"
#include "posix.h"
#include "productState.h"
#include "qorDivuVovInt.h"
#include "ssl.h"
#include "str.h"
#include "userlock.h"
#include "util.h"

QorDivuVovState qorDivuVovState;

namespace {

// The NFC library binds the disk library's exported wrappers by weak reference; the kit switches
// that binding on, so it links the wrappers into its program.
__attribute__((used)) const void *const qorDivuVovWrapperExports =
    reinterpret_cast<const void *>(&DivuVovWrap_Init);

constexpr MX_Rank kQorDivuVovLockRank = 0xF0004000;
constexpr char kPluginEntryPoint[] = "TransportPlugin_EntryPoint";
constexpr char kMellLibraryName[] = "libqorDivuVovMell.so";

/* The configuration keys and their values (the defaults until a file says otherwise). */
struct QorDivuVovConfig {
  char *tmpDirectory = nullptr;
  int32_t transportLogLevel = 6;
  int32_t nfcAcceptTimeoutMs = -1;
  int32_t nfcRequestTimeoutMs = -1;
  int32_t nfcReadTimeoutMs = -1;
  int32_t nfcWriteTimeoutMs = -1;
  int32_t nfcFssrvrTimeoutMs = 0;
  int32_t nfcFssrvrWriteTimeoutMs = 0;
  int32_t nfcLogLevel = 1;
  int32_t enableCache = 0;
  // Certificates are verified unless the configuration turns the check off.
  int32_t verifyCertificates = 1;
};

/* What init set up, so that a failure or the last exit undoes exactly that. */
struct QorDivuVovSetUp {
  bool logHook = false;
  bool divuVov = false;
  bool ssl = false;
  bool nfcBinding = false;
};
QorDivuVovSetUp setUp;

/* Inside the log hook on this thread: the caller's output wrote back into the process log. */
thread_local int logHookDepth = 0;

void QorDivuVovCall(QorDivuVovGenericLogFunc output, const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  output(format, arguments);
  va_end(arguments);
}

/*
 * Every line of the process log reaches the kit's outputs. The kit and its caller share one
 * process log here, so a caller whose output writes to that log hands the line back: it then goes
 * to the log's own file and standard error, as it would without the hook.
 */
void QorDivuVovLogHook(int level, const char *text) {
  if (logHookDepth > 0) {
    Log_Level(static_cast<uint32_t>(level) | LOG_FLAG_BYPASS_CALLBACK | LOG_FLAG_ALSO_STDERR, "%s",
              text);
    return;
  }
  logHookDepth++;
  if (level == LOG_LEVEL_WARNING) {
    QorDivuVovCall(QorDivuVovStderrHandler, "%s", text);
  } else {
    QorDivuVovCall(QorDivuVovLogFileHandler, "%s", text);
  }
  logHookDepth--;
}

bool QorDivuVovOpenLogFile(void) {
  char *tmpDir = File_GetSafeTmpDir(true);
  if (tmpDir == nullptr) {
    return false;
  }
  char *path = Str_SafeAsprintf(nullptr, "%s%s%s-%d.%s", tmpDir, "/", "qorDivuVov",
                                static_cast<int>(getpid()), "log");
  qorDivuVovState.logFile = Posix_Fopen(path, "a");
  free(path);
  free(tmpDir);
  return true;
}

void QorDivuVovReadConfig(const char *configFile, QorDivuVovConfig *config) {
  char *safeTmpDir = File_GetSafeTmpDir(true);
  char *tmpDirectory = safeTmpDir;
  if (configFile != nullptr) {
    Dictionary *dict = Dictionary_Create();
    if (!Dictionary_Load(dict, configFile)) {
      Warning("QorDivuVov: Unable to load configuration options from %s.\n", configFile);
      tmpDirectory = safeTmpDir != nullptr ? Util_SafeStrdup(safeTmpDir) : nullptr;
    } else {
      tmpDirectory = Dictionary_GetStringFmt(dict, safeTmpDir, "%s", "tmpDirectory");
      config->transportLogLevel = Dictionary_GetInt32Fmt(dict, config->transportLogLevel, "%s",
                                                         "qorDivuVov.transport.LogLevel");
      config->nfcAcceptTimeoutMs = Dictionary_GetInt32Fmt(dict, config->nfcAcceptTimeoutMs, "%s",
                                                          "qorDivuVov.nfc.AcceptTimeoutMs");
      config->nfcRequestTimeoutMs = Dictionary_GetInt32Fmt(dict, config->nfcRequestTimeoutMs, "%s",
                                                           "qorDivuVov.nfc.RequestTimeoutMs");
      config->nfcReadTimeoutMs = Dictionary_GetInt32Fmt(dict, config->nfcReadTimeoutMs, "%s",
                                                        "qorDivuVov.nfc.ReadTimeoutMs");
      config->nfcWriteTimeoutMs = Dictionary_GetInt32Fmt(dict, config->nfcWriteTimeoutMs, "%s",
                                                         "qorDivuVov.nfc.WriteTimeoutMs");
      config->nfcFssrvrTimeoutMs = Dictionary_GetInt32Fmt(dict, config->nfcFssrvrTimeoutMs, "%s",
                                                          "qorDivuVov.nfcFssrvr.TimeoutMs");
      config->nfcFssrvrWriteTimeoutMs = Dictionary_GetInt32Fmt(
          dict, config->nfcFssrvrWriteTimeoutMs, "%s", "qorDivuVov.nfcFssrvrWrite.TimeoutMs");
      config->nfcLogLevel =
          Dictionary_GetInt32Fmt(dict, config->nfcLogLevel, "%s", "qorDivuVov.nfc.LogLevel");
      config->enableCache =
          Dictionary_GetInt32Fmt(dict, config->enableCache, "%s", "qorDivuVov.divuvov.EnableCache");
      config->verifyCertificates = Dictionary_GetInt32Fmt(dict, config->verifyCertificates, "%s",
                                                          "qorDivuVov.linuxSSL.verifyCertificates");
    }
    Dictionary_Free(dict);
    free(safeTmpDir);
  }
  config->tmpDirectory =
      tmpDirectory != nullptr ? File_ExpandAndCheckDirectory(tmpDirectory) : nullptr;
  free(tmpDirectory);
}

/* Loads "<libDir>/lib32/libdivuVovPlugin.so" and keeps it when its descriptor is usable; the disk
 * library registers its plugins either way. */
void QorDivuVovLoadTransportPlugin(const char *libDir) {
  QorDivuVovState &state = qorDivuVovState;
  void *library = nullptr;
  if (libDir != nullptr) {
    Log("QorDivuVov: Attempting to locate advanced transport module in \"%s\".\n", libDir);
    char *path =
        Str_SafeAsprintf(nullptr, "%s%c%s%c%s", libDir, '/', "lib32", '/', "libdivuVovPlugin.so");
    library = Posix_Dlopen(path, RTLD_LAZY | RTLD_GLOBAL);
    if (library == nullptr) {
      const char *reason = dlerror();
      Log("QorDivuVov: Could not load default plugins from %s: Cannot open library: %s.\n", path,
          reason != nullptr ? reason : "");
    } else {
      Log("QorDivuVov: Advanced transport plugin was successfully loaded into qorDivuVov.\n");
      auto *plugin =
          static_cast<const QorDivuVovTransportPlugin *>(dlsym(library, kPluginEntryPoint));
      if (plugin == nullptr) {
        Log("QorDivuVov: Cannot find transport switch implementation in library %s.\n", path);
        dlclose(library);
        library = nullptr;
      } else if (plugin->majorVersion != QORDIVUVOV_TRANSPORT_PLUGIN_MAJOR ||
                 plugin->minorVersion < 0) {
        Log("QorDivuVov: Version mismatch for transport mode implementation: Found version %d.%d "
            "in library %s which is not compatible with required version %d.%d.\n",
            static_cast<int>(plugin->majorVersion), static_cast<int>(plugin->minorVersion), path,
            static_cast<int>(QORDIVUVOV_TRANSPORT_PLUGIN_MAJOR),
            static_cast<int>(QORDIVUVOV_TRANSPORT_PLUGIN_MINOR));
        dlclose(library);
        library = nullptr;
      } else {
        Log("QorDivuVov: Enabling advanced transport modes.\n");
        state.pluginLibrary = library;
        state.plugin = plugin;
      }
    }
    free(path);
  }
  DivuVov_RegisterPlugins(library);
}

void QorDivuVovChooseModes(const QorDivuVovConfig &config, int32_t transportLogLevel) {
  QorDivuVovState &state = qorDivuVovState;
  state.availableModes = DivuVov_GetTransportModes();
  Log("QorDivuVov: Transport modes available: %s.\n", state.availableModes);
  if (state.plugin != nullptr) {
    if (config.tmpDirectory != nullptr) {
      const char *modes =
          state.plugin->init(config.tmpDirectory, state.availableModes, transportLogLevel);
      if (modes != nullptr) {
        state.modesInUse = Util_SafeStrdup(modes);
      }
    } else {
      Log("QorDivuVov: Cannot find temporary directory. Disabling advanced transport modes.\n");
      state.plugin = nullptr;
    }
  } else {
    Log("QorDivuVov: Advanced transport module not loaded.\n");
  }
  if (state.modesInUse == nullptr) {
    state.modesInUse = Util_SafeStrdup(state.availableModes);
  }
}

void QorDivuVovUnloadMell(bool callExit) {
  QorDivuVovMell &mell = qorDivuVovState.mell;
  if (mell.library == nullptr) {
    return;
  }
  if (callExit && mell.exit != nullptr) {
    mell.exit();
  }
  dlclose(mell.library);
  mell = QorDivuVovMell{};
}

/* Why the management library did not load ("" when it did or was not tried). */
std::string mellLoadFailure;

/* Loads the management library when present and complete, and starts it. */
QorError QorDivuVovLoadMell(void) {
  QorDivuVovMell &mell = qorDivuVovState.mell;
  if (mell.library != nullptr) {
    return QOR_OK;
  }
  void *library = Posix_Dlopen(kMellLibraryName, RTLD_LAZY | RTLD_GLOBAL);
  if (library == nullptr) {
    // Only a remote disk needs it: said where one does (QorDivuVovWarnMellMissing), logged here.
    const char *reason = dlerror();
    mellLoadFailure = std::string("QorDivuVov: Failed to load ") + kMellLibraryName +
                      " : Error = " + (reason != nullptr ? reason : "") + ".\n";
    Log("%s", mellLoadFailure.c_str());
    return QOR_OK;
  }
  struct Entry {
    const char *name;
    void **slot;
  };
  QorDivuVovMell found{};
  const Entry entries[] = {
      {"QorDivuVovMell_GetNfcTicket", reinterpret_cast<void **>(&found.getNfcTicket)},
      {"QorDivuVovMell_FreeNfcTicket", reinterpret_cast<void **>(&found.freeNfcTicket)},
      {"QorDivuVovMell_Init", reinterpret_cast<void **>(&found.init)},
      {"QorDivuVovMell_Exit", reinterpret_cast<void **>(&found.exit)},
      {"QorDivuVovMell_AllowDrevan", reinterpret_cast<void **>(&found.allowDrevan)},
  };
  for (const Entry &entry : entries) {
    dlerror();
    *entry.slot = dlsym(library, entry.name);
    if (*entry.slot == nullptr) {
      const char *reason = dlerror();
      Warning("QorDivuVov: Failed to load %s, Error = %s\n", entry.name,
              reason != nullptr ? reason : "");
      dlclose(library);
      return QOR_OK;
    }
  }
  found.library = library;
  mell = found;
  QorError error = mell.init(QorDivuVovLogFileHandler, QorDivuVovStderrHandler);
  if (error != QOR_OK) {
    QorDivuVovUnloadMell(false);
  }
  return error;
}

/* Undoes what init set up, in the order of the last exit. */
void QorDivuVovTeardown(void) {
  QorDivuVovState &state = qorDivuVovState;
  free(state.libDir);
  free(state.tmpDir);
  free(state.availableModes);
  free(state.modesInUse);
  state.libDir = state.tmpDir = state.availableModes = state.modesInUse = nullptr;
  // The NFC binding holds an init of the disk library of its own: ended first, the disk library's
  // exit below is its last and closes every disk still open.
  if (setUp.nfcBinding) {
    Nfc_DivuVov_Exit();
    setUp.nfcBinding = false;
  }
  if (setUp.divuVov) {
    DivuVov_Exit();
    setUp.divuVov = false;
  }
  if (state.plugin != nullptr) {
    state.plugin->exit();
    state.plugin = nullptr;
  }
  QorDivuVovUnloadMell(true);
  if (setUp.ssl) {
    SSL_Exit();
    setUp.ssl = false;
  }
  if (setUp.logHook) {
    Log_SetCallback(nullptr);
    setUp.logHook = false;
  }
  if (state.logFile != nullptr) {
    fclose(state.logFile);
    state.logFile = nullptr;
  }
  state.logFunc = state.warningFunc = state.panicFunc = nullptr;
  MXUser_DestroyExclLock(state.lock);
  state.lock = nullptr;
}

/* A failure after the lock exists: the count goes back and what was set up is undone. */
QorError QorDivuVovInitFailed(QorError error) {
  qorDivuVovState.initCount--;
  QorDivuVovTeardown();
  return error;
}

}  // namespace

void QorDivuVovWarnMellMissing(void) {
  Warning("%s", mellLoadFailure.empty() ? "QorDivuVov: The management library is not loaded.\n"
                                        : mellLoadFailure.c_str());
}

void QorDivuVovLogFileHandler(const char *format, va_list arguments) {
  QorDivuVovState &state = qorDivuVovState;
  if (state.logFunc != nullptr) {
    state.logFunc(format, arguments);
  } else if (state.logFile != nullptr) {
    vfprintf(state.logFile, format, arguments);
    fflush(state.logFile);
  }
}

int QorDivuVov_GetLogFileDescriptor(void) {
  FILE *file = qorDivuVovState.logFile;
  return file != nullptr ? fileno(file) : -1;
}

void QorDivuVovStderrHandler(const char *format, va_list arguments) {
  QorDivuVovState &state = qorDivuVovState;
  if (state.warningFunc != nullptr) {
    state.warningFunc(format, arguments);
    return;
  }
  char text[4096];
  Str_Vsnprintf(text, sizeof text, format, arguments);
  fputs(text, stderr);
  if (state.logFile != nullptr) {
    fputs(text, state.logFile);
    fflush(state.logFile);
  }
}

QorError QorDivuVov_InitEx(uint32_t major, uint32_t minor, QorDivuVovGenericLogFunc log,
                           QorDivuVovGenericLogFunc warning, QorDivuVovGenericLogFunc panic,
                           const char *libDir, const char *configFile) {
  QorDivuVovState &state = qorDivuVovState;
  if (major > QORDIVUVOV_VERSION_MAJOR ||
      (major == QORDIVUVOV_VERSION_MAJOR && minor > QORDIVUVOV_VERSION_MINOR)) {
    return QOR_E_NOT_SUPPORTED;
  }
  if (state.initCount++ != 0) {
    return QOR_OK;
  }
  state.lock = MXUser_CreateExclLock("qorDivuVovLock", kQorDivuVovLockRank);
  if (state.lock == nullptr) {
    state.initCount--;
    return QOR_E_DISK_SUBSYSTEM_INIT_FAIL;
  }

  state.logFunc = log;
  state.warningFunc = warning;
  state.panicFunc = panic;
  if ((log == nullptr || warning == nullptr || panic == nullptr) && state.logFile == nullptr) {
    if (!QorDivuVovOpenLogFile()) {
      return QorDivuVovInitFailed(QOR_E_FILE_NOT_FOUND);
    }
    if (state.logFile == nullptr) {
      return QorDivuVovInitFailed(QOR_E_FILE_ERROR);
    }
  }
  Log_SetCallback(QorDivuVovLogHook);
  setUp.logHook = true;

  QorDivuVovConfig config;
  QorDivuVovReadConfig(configFile, &config);

  state.verifyCertificates = config.verifyCertificates;
  Log("QorDivuVov: linuxVerifySSLCertificates is %ld\n",
      static_cast<long>(state.verifyCertificates));
  if (state.verifyCertificates >= 0) {
    SSL_SetVerifyCertificates(state.verifyCertificates != 0 ? 1 : -1);
  }

  state.libDir = libDir != nullptr ? Util_SafeStrdup(libDir) : nullptr;
  state.tmpDir = config.tmpDirectory != nullptr ? Util_SafeStrdup(config.tmpDirectory) : nullptr;
  Log("QorDivuVov: config options: libdir '%s', tmpDir '%s'.\n",
      state.libDir != nullptr ? state.libDir : "<null>",
      state.tmpDir != nullptr ? state.tmpDir : "<null>");

  if (!DivuVov_Init()) {
    free(config.tmpDirectory);
    return QorDivuVovInitFailed(QOR_E_DISK_SUBSYSTEM_INIT_FAIL);
  }
  setUp.divuVov = true;

  QorDivuVovLoadTransportPlugin(libDir);
  QorDivuVovChooseModes(config, config.transportLogLevel);
  free(config.tmpDirectory);

  Log("%s QorDivuVov (%d.%d) %s %s\n", "Ostrel", static_cast<int>(QORDIVUVOV_VERSION_MAJOR),
      static_cast<int>(QORDIVUVOV_VERSION_MINOR), "Release", ProductState_GetBuildNumberString());

  // The socket library needs no start on this platform. OpenSSL is loaded when first used: a
  // local disk without encryption never needs it.
  SSL_InitOnDemand(nullptr, libDir, nullptr);
  setUp.ssl = true;

  setUp.nfcBinding =
      Nfc_Init(static_cast<uint32_t>(config.nfcLogLevel), config.nfcAcceptTimeoutMs,
               config.nfcRequestTimeoutMs, config.nfcReadTimeoutMs, config.nfcWriteTimeoutMs,
               config.nfcFssrvrTimeoutMs, config.nfcFssrvrWriteTimeoutMs, 0, nullptr, true);

  if (config.enableCache == 0) {
    divuVovMiscOptions.dataCacheReadAheadSectors = 0;
    divuVovMiscOptions.dataCacheSectorsLow = 0;
    divuVovMiscOptions.dataCacheSectorsHigh = 0;
  }

  QorError error = QorDivuVovLoadMell();
  if (error != QOR_OK) {
    return QorDivuVovInitFailed(error);
  }
  return QOR_OK;
}

QorError QorDivuVov_Init(uint32_t major, uint32_t minor, QorDivuVovGenericLogFunc log,
                         QorDivuVovGenericLogFunc warning, QorDivuVovGenericLogFunc panic,
                         const char *libDir) {
  return QorDivuVov_InitEx(major, minor, log, warning, panic, libDir, nullptr);
}

void QorDivuVov_Exit(void) {
  QorDivuVovState &state = qorDivuVovState;
  Log("QorDivuVov: QorDivuVov_Exit called. Unmatched Init calls so far: %d.\n",
      static_cast<int>(state.initCount));
  // More exits than inits change nothing.
  if (state.initCount <= 0) {
    return;
  }
  if (--state.initCount == 0) {
    QorDivuVovTeardown();
  }
}

const char *QorDivuVov_GetTransportMode(void) {
  return qorDivuVovState.modesInUse;
}
