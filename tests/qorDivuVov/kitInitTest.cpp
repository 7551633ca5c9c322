/*
 * The disk kit's start and stop: the version check, the init count, the caller's outputs or the
 * kit's own log file, the configuration keys, the transport plugin (absent, of the wrong version,
 * or loaded), the absent management library, and the process log reaching the caller's outputs.
 */
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "divuVov.h"
#include "file.h"
#include "kitTestSupport.h"
#include "log.h"
#include "nfcLib.h"
#include "ssl.h"

namespace {

/* Whether the kit counts as started: a local connection needs it. */
bool KitStarted() {
  // The probe connection starts as null and is opened with no parameters, so the answer depends on
  // the init count alone and needs no host.
  QorDivuVovConnection *connection = nullptr;
  QorError error = QorDivuVov_Connect(nullptr, &connection);
  if (error == QOR_OK) {
    // The probe gives its connection back at once, so asking whether the kit is started leaves
    // nothing open in it.
    QorDivuVov_Disconnect(connection);
  }
  return error == QOR_OK;
}

// Each case pairs its own inits with exits. The scratch directory dir_ serves as the kit's library
// directory and holds the configuration files, so no two cases share a plugin path or a
// configuration.
class KitInitTest : public ::testing::Test {
 protected:
  // The captured output is static and outlives a case, so lines left by an earlier one could
  // satisfy this one's checks.
  void SetUp() override { KitOutput::Clear(); }
  // An init left open would turn the next case's init into a nested one, which only counts and
  // ignores its arguments.
  void TearDown() override { EXPECT_FALSE(KitStarted()) << "every case ends with the kit shut"; }

  // The stream is a temporary, so the text is flushed and the file closed by the end of the
  // statement, before an init can read it.
  void WriteConfig(const std::string &name, const std::string &text) {
    std::ofstream(dir_ / name) << text;
  }

  TempDir dir_;
};

TEST_F(KitInitTest, VersionsAboveFiveOneAreRefused) {
  struct Case {
    uint32_t major;
    uint32_t minor;
    QorError result;
  };
  // The major number decides first: 4.9 passes although its minor exceeds 1, while 5.2 fails on
  // the minor and 6.0 on the major.
  const Case cases[] = {{5, 2, QOR_E_NOT_SUPPORTED},
                        {6, 0, QOR_E_NOT_SUPPORTED},
                        {5, 1, QOR_OK},
                        {4, 9, QOR_OK},
                        {1, 0, QOR_OK}};
  for (const Case &c : cases) {
    EXPECT_EQ(QorDivuVov_InitEx(c.major, c.minor, KitOutput::Log, KitOutput::Warning,
                                KitOutput::Panic, nullptr, nullptr),
              c.result)
        << c.major << "." << c.minor;
    // A refused init must not raise the count, which is why only the accepted versions get a
    // matching exit below.
    EXPECT_EQ(KitStarted(), c.result == QOR_OK);
    if (c.result == QOR_OK) {
      QorDivuVov_Exit();
    }
  }
}

// The count runs 1, 2, 1, 0 here, stays at 0 through a surplus exit, and goes to 1 and back to 0
// at the end.
TEST_F(KitInitTest, OnlyTheFirstInitWorksAndOnlyTheMatchingExitTearsDown) {
  QorDivuVovConnection *connection = nullptr;
  EXPECT_EQ(QorDivuVov_Connect(nullptr, &connection), QOR_E_DISK_NOINIT);
  EXPECT_EQ(connection, nullptr);
  EXPECT_EQ(QorDivuVov_GetTransportMode(), nullptr);

  ASSERT_EQ(KitInit(dir_.path().c_str()), QOR_OK);
  // A first init without a configuration file sets the verification to 1. The file written next
  // asks for "0", which a first init would turn into another value, so a 1 that is still there
  // after the nested init shows that the file was ignored.
  EXPECT_EQ(SSL_GetVerifyCertificates(), 1);
  WriteConfig("kit.conf", "qorDivuVov.linuxSSL.verifyCertificates = \"0\"\n");
  // This drops the lines of the first init, so that the emptiness check speaks for the second one
  // alone.
  KitOutput::Clear();
  ASSERT_EQ(KitInit(dir_.path().c_str(), (dir_ / "kit.conf").c_str()), QOR_OK);
  EXPECT_TRUE(KitOutput::All().empty()) << "a nested init only counts: " << KitOutput::All();
  EXPECT_EQ(SSL_GetVerifyCertificates(), 1) << "its configuration file is not read";

  QorDivuVov_Exit();
  // The message gives the count before it is lowered: with two inits open the first exit says 2
  // and leaves 1, so the kit stays up.
  EXPECT_TRUE(
      KitOutput::Logged("QorDivuVov: QorDivuVov_Exit called. Unmatched Init calls so far: "
                        "2.\n"));
  EXPECT_TRUE(KitStarted());
  EXPECT_STREQ(QorDivuVov_GetTransportMode(), "file:nbdssl:nbd");
  QorDivuVov_Exit();
  EXPECT_FALSE(KitStarted());
  EXPECT_EQ(QorDivuVov_GetTransportMode(), nullptr);

  // More exits than inits change nothing; the next init starts afresh.
  QorDivuVov_Exit();
  // If the surplus exit had taken the count to -1, this init would only bring it back to 0 and the
  // kit would not start.
  ASSERT_EQ(KitInit(nullptr), QOR_OK);
  EXPECT_TRUE(KitStarted());
  QorDivuVov_Exit();
}

TEST_F(KitInitTest, TheKitLogFileExistsOnlyWhileACallbackIsMissing) {
  char *tmpDir = File_GetSafeTmpDir(true);
  ASSERT_NE(tmpDir, nullptr);
  // The kit's log file carries the process id in its name, so the test can work out the path
  // beforehand.
  std::string logFile =
      std::string(tmpDir) + "/qorDivuVov-" + std::to_string(static_cast<int>(getpid())) + ".log";
  free(tmpDir);
  // A file left by an earlier process with the same id would spoil the check that none is made.
  // Removing a file that is not there is no error.
  std::filesystem::remove(logFile);

  ASSERT_EQ(KitInit(nullptr), QOR_OK);
  EXPECT_FALSE(std::filesystem::exists(logFile)) << "all three callbacks given";
  EXPECT_TRUE(KitOutput::Logged("QorDivuVov: config options: libdir '<null>', tmpDir '"));
  QorDivuVov_Exit();

  KitOutput::Clear();
  // One missing callback is enough for the kit to open its file; the warning and panic outputs are
  // still the caller's.
  ASSERT_EQ(
      QorDivuVov_InitEx(1, 0, nullptr, KitOutput::Warning, KitOutput::Panic, nullptr, nullptr),
      QOR_OK);
  ASSERT_TRUE(std::filesystem::exists(logFile));
  Log("a line of the disk library\n");
  Warning("a warning of the disk library\n");
  // The exit comes before the read, so whatever the kit writes while closing is in the text too.
  // The file outlives the exit, and the test removes it itself.
  QorDivuVov_Exit();
  std::string text = FileBytes(logFile);
  std::filesystem::remove(logFile);
  EXPECT_NE(text.find("QorDivuVov: config options: libdir '<null>'"), std::string::npos) << text;
  EXPECT_NE(text.find("a line of the disk library\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("a warning of the disk library"), std::string::npos)
      << "warnings go to the caller's warning output";
  EXPECT_TRUE(KitOutput::Warned("a warning of the disk library\n"));
  EXPECT_TRUE(KitOutput::Get().log.empty());
}

TEST_F(KitInitTest, ConfigurationKeysAndTheirDefaults) {
  // The stub plugin records what its init was given, which is how the temporary directory, the
  // modes and the log level can be checked below.
  InstallPlugin(dir_, STUB_PLUGIN_GOOD);
  // The directory must exist before the init, or the kit would drop the plugin and there would be
  // no init arguments to look at.
  std::filesystem::create_directories(dir_ / "tmp");
  WriteConfig("all.conf", "tmpDirectory = \"" + (dir_ / "tmp") +
                              "\"\n"
                              "qorDivuVov.transport.LogLevel = \"3\"\n"
                              "qorDivuVov.nfc.AcceptTimeoutMs = \"1000\"\n"
                              "qorDivuVov.nfc.RequestTimeoutMs = \"2000\"\n"
                              "qorDivuVov.nfc.ReadTimeoutMs = \"3000\"\n"
                              "qorDivuVov.nfc.WriteTimeoutMs = \"450\"\n"
                              "qorDivuVov.nfcFssrvr.TimeoutMs = \"7\"\n"
                              "qorDivuVov.nfcFssrvrWrite.TimeoutMs = \"8\"\n"
                              "qorDivuVov.nfc.LogLevel = \"2\"\n"
                              "qorDivuVov.divuvov.EnableCache = \"1\"\n"
                              "qorDivuVov.linuxSSL.verifyCertificates = \"0\"\n");
  WriteConfig("keep.conf", "qorDivuVov.linuxSSL.verifyCertificates = \"-1\"\n");
  char *safeTmp = File_GetSafeTmpDir(true);
  ASSERT_NE(safeTmp, nullptr);
  std::string safeTmpDir = safeTmp;
  free(safeTmp);
  // The timeouts are global to the process. The copy is what the first two cases expect to find
  // untouched, and it is put back after the loop.
  const NfcTimeouts before = gNfcTimeouts;

  struct Case {
    const char *name;
    const char *configFile; /* in dir_, or NULL */
    bool cacheOn;
    int32_t verify; /* the SSL setting after init, from 5 */
    std::string tmpDir;
    int32_t logLevel;
    NfcTimeouts timeouts;
    std::string line;
  };
  // The order of the cases matters, because timeouts outlast an exit. "none" and "missing" load no
  // file and keep the starting values. "all" sets them, its write timeout of 450 arriving as 4.
  // "negative" loads a file without timeout keys: 1000, 2000, 3000 and 4 stay from "all", while
  // the 7 and 8 fall to 0. The verify column shows no key giving 1, "0" giving -1, and "-1"
  // leaving the 5 alone.
  const Case cases[] = {
      {"none", nullptr, false, 1, safeTmpDir, 6, before, "linuxVerifySSLCertificates is 1\n"},
      {"missing", "missing.conf", false, 1, safeTmpDir, 6, before,
       "QorDivuVov: Unable to load configuration options from " + (dir_ / "missing.conf") + ".\n"},
      {"all",
       "all.conf",
       true,
       -1,
       dir_ / "tmp",
       3,
       {1000, 2000, 3000, 4, 7, 8, 1},
       "linuxVerifySSLCertificates is 0\n"},
      {"negative",
       "keep.conf",
       false,
       5,
       safeTmpDir,
       6,
       {1000, 2000, 3000, 4, 0, 0, 1},
       "linuxVerifySSLCertificates is -1\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    KitOutput::Clear();
    // No init in the table sets 5 itself, so finding it afterwards means that the setting was left
    // alone.
    SSL_SetVerifyCertificates(5);
    // The path needs a named string, because the pointer passed to the init points into it. A case
    // without a file passes null, not an empty path.
    std::string config = c.configFile != nullptr ? dir_ / c.configFile : "";
    ASSERT_EQ(KitInit(dir_.path().c_str(), c.configFile != nullptr ? config.c_str() : nullptr),
              QOR_OK);
    // The table does not say which output a line belongs to, so either the log or the warnings may
    // hold it.
    EXPECT_TRUE(KitOutput::Logged(c.line) || KitOutput::Warned(c.line)) << c.line;
    EXPECT_EQ(SSL_GetVerifyCertificates(), c.verify);
    const DivuVovMiscOptions &options = divuVovMiscOptions;
    const DivuVovMiscOptions &defaults = defaultDivuVovMiscOptions;
    // Without the cache key both the read-ahead and the low mark are zero; with it they take the
    // defaults. The high mark is zero in either case.
    EXPECT_EQ(options.dataCacheReadAheadSectors,
              c.cacheOn ? defaults.dataCacheReadAheadSectors : 0u);
    EXPECT_EQ(options.dataCacheSectorsLow, c.cacheOn ? defaults.dataCacheSectorsLow : 0u);
    EXPECT_EQ(options.dataCacheSectorsHigh, 0u);
    EXPECT_EQ(memcmp(&gNfcTimeouts, &c.timeouts, sizeof c.timeouts), 0)
        << gNfcTimeouts.acceptTimeoutMs << " " << gNfcTimeouts.writeTimeoutSlice << " "
        << gNfcTimeouts.fssrvrTimeoutMs;
    // The plugin library stays loaded between the cases, so its record must be refreshed by each
    // init: the expected directory and log level change from case to case.
    StubPluginState *plugin = PluginState(dir_);
    ASSERT_NE(plugin, nullptr);
    EXPECT_STREQ(plugin->initTmpDirectory, c.tmpDir.c_str());
    EXPECT_STREQ(plugin->initAvailableModes, "file:nbdssl:nbd");
    EXPECT_EQ(plugin->initLogLevel, c.logLevel);
    EXPECT_TRUE(KitOutput::Logged("QorDivuVov: config options: libdir '" + dir_.path() +
                                  "', tmpDir '" + c.tmpDir + "'.\n"));
    QorDivuVov_Exit();
  }
  // Both settings belong to the process and would otherwise carry over into later tests.
  gNfcTimeouts = before;
  SSL_SetVerifyCertificates(0);
}

TEST_F(KitInitTest, WithoutPluginOrManagementLibraryTheKitRunsOnItsOwn) {
  ASSERT_EQ(KitInit(dir_.path().c_str()), QOR_OK);
  std::string plugin = dir_ / "lib32/libdivuVovPlugin.so";
  EXPECT_TRUE(KitOutput::Logged("QorDivuVov: Attempting to locate advanced transport module in \"" +
                                dir_.path() + "\".\n"));
  // The text stops after the path because the rest of the line is the loader's own reason, which
  // varies between systems.
  EXPECT_TRUE(KitOutput::Logged("QorDivuVov: Could not load default plugins from " + plugin +
                                ": Cannot open library: " + plugin));
  EXPECT_TRUE(KitOutput::Logged("QorDivuVov: Transport modes available: file:nbdssl:nbd.\n"));
  EXPECT_TRUE(KitOutput::Logged("QorDivuVov: Advanced transport module not loaded.\n"));
  EXPECT_TRUE(KitOutput::Logged("Ostrel QorDivuVov (5.1) Release build-"));
  // Only a remote disk needs the management library: its absence is logged, not said.
  EXPECT_TRUE(KitOutput::Logged("QorDivuVov: Failed to load libqorDivuVovMell.so : Error = "));
  EXPECT_FALSE(KitOutput::Warned("Failed to load"));
  EXPECT_STREQ(QorDivuVov_GetTransportMode(), "file:nbdssl:nbd");
  QorDivuVov_Exit();

  // Without a library directory no plugin is looked for.
  KitOutput::Clear();
  ASSERT_EQ(KitInit(nullptr), QOR_OK);
  EXPECT_FALSE(KitOutput::Logged("Attempting to locate advanced transport module"));
  EXPECT_TRUE(KitOutput::Logged("QorDivuVov: Advanced transport module not loaded.\n"));
  EXPECT_STREQ(QorDivuVov_GetTransportMode(), "file:nbdssl:nbd");
  QorDivuVov_Exit();
}

TEST_F(KitInitTest, TransportPluginsOfEveryKind) {
  struct Case {
    const char *name;
    const char *stub;
    bool used;
    const char *line; /* %s: the plugin's path */
  };
  // The required version is 2.0. Major 3 differs from 2, and minor -1 lies below 0, so both are
  // refused; the last stub is dropped before any version can be asked for.
  const Case cases[] = {
      {"good", STUB_PLUGIN_GOOD, true, "QorDivuVov: Enabling advanced transport modes.\n"},
      {"major3", STUB_PLUGIN_MAJOR3, false,
       "QorDivuVov: Version mismatch for transport mode implementation: Found version 3.0 in "
       "library %s which is not compatible with required version 2.0.\n"},
      {"minorNegative", STUB_PLUGIN_MINOR_NEGATIVE, false,
       "QorDivuVov: Version mismatch for transport mode implementation: Found version 2.-1 in "
       "library %s which is not compatible with required version 2.0.\n"},
      {"noEntry", STUB_PLUGIN_NO_ENTRY, false,
       "QorDivuVov: Cannot find transport switch implementation in library %s.\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // An accepted plugin stays loaded after the exit, so each stub gets a directory of its own and
    // is looked up under its own path.
    TempDir libDir;
    InstallPlugin(libDir, c.stub);
    std::string plugin = libDir / "lib32/libdivuVovPlugin.so";
    std::string line = c.line;
    // The line of the good plugin has no placeholder, and replacing at npos would throw.
    if (line.find("%s") != std::string::npos) {
      line.replace(line.find("%s"), 2, plugin);
    }
    KitOutput::Clear();
    ASSERT_EQ(KitInit(libDir.path().c_str()), QOR_OK);
    // This line comes even for plugins that are then refused: opening the library succeeds first,
    // and its entry and version are looked at afterwards.
    EXPECT_TRUE(KitOutput::Logged(
        "QorDivuVov: Advanced transport plugin was successfully loaded into qorDivuVov.\n"));
    EXPECT_TRUE(KitOutput::Logged(line)) << line;
    // The pointer leads into the plugin library itself. Reading exitCalls through it after the
    // exit works only because the library is not unloaded.
    StubPluginState *state = PluginState(libDir);
    if (c.used) {
      ASSERT_NE(state, nullptr);
      EXPECT_EQ(state->initCalls, 1);
      EXPECT_STREQ(QorDivuVov_GetTransportMode(), "stubHot:file") << "the plugin's modes";
      QorDivuVov_Exit();
      EXPECT_EQ(state->exitCalls, 1);
      EXPECT_EQ(PluginState(libDir), state) << "the plugin library stays loaded";
    } else {
      EXPECT_EQ(state, nullptr) << "a refused plugin is unloaded";
      EXPECT_TRUE(KitOutput::Logged("QorDivuVov: Advanced transport module not loaded.\n"));
      EXPECT_STREQ(QorDivuVov_GetTransportMode(), "file:nbdssl:nbd");
      QorDivuVov_Exit();
    }
  }
}

TEST_F(KitInitTest, APluginWithoutTemporaryDirectoryIsDropped) {
  InstallPlugin(dir_, STUB_PLUGIN_GOOD);
  // The named directory is never created. The kit does not fall back to the default one: it logs a
  // null directory and goes on without the plugin.
  WriteConfig("kit.conf", "tmpDirectory = \"" + (dir_ / "gone") + "\"\n");
  ASSERT_EQ(KitInit(dir_.path().c_str(), (dir_ / "kit.conf").c_str()), QOR_OK);
  EXPECT_TRUE(KitOutput::Logged(
      "QorDivuVov: Cannot find temporary directory. Disabling advanced transport modes.\n"));
  EXPECT_TRUE(KitOutput::Logged("tmpDir '<null>'"));
  // Unlike a plugin of the wrong version, this one stays loaded, so its record can be read; it was
  // dropped before its init was called.
  StubPluginState *state = PluginState(dir_);
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->initCalls, 0);
  EXPECT_STREQ(QorDivuVov_GetTransportMode(), "file:nbdssl:nbd");
  QorDivuVov_Exit();
  EXPECT_EQ(state->exitCalls, 0) << "a dropped plugin is not in use";
}

TEST_F(KitInitTest, ProcessLogLinesReachTheCallersOutputs) {
  ASSERT_EQ(KitInit(nullptr), QOR_OK);
  // The lines of the init itself are cleared, because the checks below compare the whole captured
  // lists and allow exactly one line in each.
  KitOutput::Clear();
  Log("DIVUVOV-LIB   : a line\n");
  Warning("DIVUVOV-LIB   : a warning\n");
  EXPECT_EQ(KitOutput::Get().log, std::vector<std::string>{"DIVUVOV-LIB   : a line\n"});
  EXPECT_EQ(KitOutput::Get().warnings, std::vector<std::string>{"DIVUVOV-LIB   : a warning\n"});
  QorDivuVov_Exit();
  KitOutput::Clear();
  Log("after the kit\n");
  EXPECT_TRUE(KitOutput::Get().log.empty()) << "the exit removes the hook";
}

/* Outputs that write to the process log, as the front end's do. */
void LoopbackLog(const char *format, va_list arguments) {
  // A process log line is passed on to the kit's caller, which here writes it to the process log
  // again. The kit has to break that circle, or one line would come back over and over.
  LogV(LOG_LEVEL_INFO, format, arguments);
}
void LoopbackWarning(const char *format, va_list arguments) {
  LogV(LOG_LEVEL_WARNING, format, arguments);
}

TEST_F(KitInitTest, OutputsThatWriteToTheProcessLogGetEachLineOnce) {
  std::string logFile = dir_ / "process.log";
  // The process log is opened before the kit starts, so that the kit's own first lines, written
  // through the loopback, land in the file as well.
  ASSERT_TRUE(Log_InitWithFile(logFile.c_str(), "kitTest"));
  ASSERT_EQ(QorDivuVov_Init(1, 0, LoopbackLog, LoopbackWarning, KitOutput::Panic, nullptr), QOR_OK);
  Log("probe line\n");
  Warning("probe warning\n");
  QorDivuVov_Exit();
  Log_Exit();
  std::string text = FileBytes(logFile);
  // The first two probes enter through the process log and must not be copied back into it. The
  // third is the kit's own line, which gets there only through the caller's output.
  for (const char *probe : {"probe line\n", "probe warning\n", "QorDivuVov: config options"}) {
    size_t first = text.find(probe);
    EXPECT_NE(first, std::string::npos) << probe << " in\n" << text;
    // The second search starts one character after the first hit. If there was no hit, npos + 1
    // wraps to 0 and the search again finds nothing, so only the first check fails.
    EXPECT_EQ(text.find(probe, first + 1), std::string::npos) << probe << " twice in\n" << text;
  }
}

}  // namespace
