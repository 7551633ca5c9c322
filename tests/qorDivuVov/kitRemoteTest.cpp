/*
 * Remote disks through the kit with the stub management library (found through this program's run
 * path) and the stub transport plugin: the library's start and failure, the remote paths built
 * from its tickets or the credentials, the ticket's thumbprint, the plugin's connections and the
 * open that walks the plugin's transport modes.
 */
#include <dlfcn.h>

#include <cstring>
#include <string>

#include "flatImage.h"
#include "kitTestSupport.h"
#include "sslIdDb.h"

namespace {

// Steers the kit through the records of two stub libraries: a test sets a stub's answers, calls
// the kit, then reads back the call counts and copied arguments. The base fixture loads the
// management stub and resets its record before the kit starts, because the kit's start already
// calls into it. Tests on that fixture start the kit themselves, while the derived one first puts
// a plugin in a library directory and starts the kit in its SetUp. TearDown stops the kit before
// it lets go of the stub.
class KitRemoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KitOutput::Clear();
    library_ = dlopen("libqorDivuVovMell.so", RTLD_NOW);
    ASSERT_NE(library_, nullptr)
        << "the stub management library is on the library path (LD_LIBRARY_PATH, set by CTest): "
        << dlerror();
    mell_ = static_cast<StubMellState *>(dlsym(library_, "StubMell_State"));
    // The next line writes through this pointer, so a missing symbol has to end SetUp here. That
    // write zeroes the counters, which would otherwise carry over if the library stayed loaded
    // between two tests.
    ASSERT_NE(mell_, nullptr);
    *mell_ = StubMellState{};
    mell_->ticket.host = const_cast<char *>("10.1.2.3");
    mell_->ticket.service = const_cast<char *>("tirn-nfcssl");
    mell_->ticket.sessionTicket = const_cast<char *>("sess-42");
    mell_->ticket.thumbprint = const_cast<char *>("11:22:33");
    mell_->ticket.port = 443;
  }
  // GoogleTest runs this even after a fatal failure in SetUp, so both steps check how far it got.
  // The kit stops first, since its exit calls into the management library.
  void TearDown() override {
    if (started_) {
      QorDivuVov_Exit();
    }
    if (library_ != nullptr) {
      dlclose(library_);
    }
  }

  // A failed ASSERT returns from this helper alone and the calling test goes on. started_ then
  // stays false, so TearDown does not stop a kit that never started.
  void Start(const char *libDir = nullptr) {
    ASSERT_EQ(KitInit(libDir), QOR_OK);
    started_ = true;
  }

  /* Connection parameters with the user's password. */
  QorDivuVovConnectParams UserParams(const char *vmSpec) {
    // The result points into user_, password_ and the caller's vmSpec, so these must outlive its
    // use. A null vmSpec leads to a path with the password, a given one to a path with a ticket.
    QorDivuVovConnectParams params{};
    params.vmSpec = const_cast<char *>(vmSpec);
    params.serverName = const_cast<char *>("esx.example");
    params.port = 902;
    params.credType = QORDIVUVOV_CRED_USERNAME_PASSWORD;
    params.credentials.text.userName = user_.data();
    params.credentials.text.password = password_.data();
    return params;
  }

  std::string user_ = "root";
  std::string password_ = "s3cret-pw";
  void *library_ = nullptr;
  StubMellState *mell_ = nullptr;
  bool started_ = false;
};

TEST_F(KitRemoteTest, TheManagementLibraryStartsAndStopsWithTheKit) {
  Start();
  EXPECT_EQ(mell_->initCalls, 1);
  EXPECT_TRUE(mell_->logHandlerGiven);
  EXPECT_FALSE(KitOutput::Warned("Failed to load"));
  // Stopping by hand lets the test read exitCalls while the fixture's own handle still keeps the
  // record loaded. Clearing started_ keeps TearDown from a second exit.
  QorDivuVov_Exit();
  started_ = false;
  EXPECT_EQ(mell_->exitCalls, 1);
}

TEST_F(KitRemoteTest, ItsFailedStartUndoesTheWholeInit) {
  mell_->initResult = QOR_E_AUTHENTICATION_FAIL;
  EXPECT_EQ(KitInit(nullptr), QOR_E_AUTHENTICATION_FAIL);
  QorDivuVovConnection *connection = nullptr;
  EXPECT_EQ(QorDivuVov_Connect(nullptr, &connection), QOR_E_DISK_NOINIT) << "the count went back";
  EXPECT_EQ(mell_->exitCalls, 0) << "a library that did not start is not stopped";
  mell_->initResult = QOR_OK;
  Start();
  EXPECT_EQ(mell_->initCalls, 2);
}

TEST_F(KitRemoteTest, RemotePathsFromTicketsOrCredentials) {
  Start();
  struct Case {
    const char *name;
    const char *vmSpec;
    bool readOnly;
    const char *path;
  };
  const Case cases[] = {
      {"ticket", "vmPath=/dc/vm/one", true, "tirn-nfcssl://[ds1] vm/vm.plax@10.1.2.3:443!sess-42"},
      {"password", nullptr, false, "ha-nfc://[ds1] vm/vm.plax@esx.example:902?root/s3cret-pw"},
  };
  int calls = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    QorDivuVovConnectParams params = UserParams(c.vmSpec);
    QorDivuVovConnection *connection = nullptr;
    ASSERT_EQ(QorDivuVov_Connect(&params, &connection), QOR_OK);
    char *path = nullptr;
    ASSERT_EQ(QorDivuVovBuildRemotePath(connection, "[ds1] vm/vm.plax", c.readOnly, &path), QOR_OK);
    EXPECT_STREQ(path, c.path);
    free(path);
    // The stub's counters run on over both rounds, so the expected value is 1 and then 2. Equal
    // counts of tickets taken and freed mean that the password road gives its unused ticket back
    // too.
    calls++;
    EXPECT_EQ(mell_->getTicketCalls, calls) << "a ticket is asked for either way";
    EXPECT_STREQ(mell_->ticketDiskPath, "[ds1] vm/vm.plax");
    EXPECT_EQ(mell_->ticketReadOnly, c.readOnly);
    EXPECT_EQ(mell_->freeTicketCalls, calls);
    EXPECT_EQ(QorDivuVov_Disconnect(connection), QOR_OK);
  }
}

TEST_F(KitRemoteTest, TheTicketsThumbprintIsKeptOnlyForANewHost) {
  Start();
  mell_->ticket.host = const_cast<char *>("10.1.2.5");  // a host no other case has seen
  QorDivuVovConnectParams params = UserParams("vmPath=/dc/vm/one");
  QorDivuVovConnection *connection = nullptr;
  ASSERT_EQ(QorDivuVov_Connect(&params, &connection), QOR_OK);
  char *path = nullptr;
  ASSERT_EQ(QorDivuVovBuildRemotePath(connection, "d.plax", false, &path), QOR_OK);
  free(path);
  EXPECT_TRUE(KitOutput::Logged("QorDivuVov: Added thumbprint 11:22:33 to sslIdDb for 10.1.2.5\n"));

  mell_->ticket.thumbprint = const_cast<char *>("44:55:66");
  KitOutput::Clear();
  ASSERT_EQ(QorDivuVovBuildRemotePath(connection, "d.plax", false, &path), QOR_OK);
  free(path);
  EXPECT_FALSE(KitOutput::Logged("Added thumbprint"));
  // The lookup hands out an entry that the test must free. It still reads 11:22:33 after the
  // ticket with 44:55:66, so the first thumbprint for a host wins.
  SSLId *stored = SSLIdDb_Lookup(SSLIdMemoryDb_GetOps(), "10.1.2.5", 1);
  ASSERT_NE(stored, nullptr);
  EXPECT_STREQ(SSLId_ToString(stored), "11:22:33");
  SSLId_Free(stored);

  mell_->ticket.host = const_cast<char *>("10.1.2.6");
  mell_->ticket.thumbprint = const_cast<char *>("");
  ASSERT_EQ(QorDivuVovBuildRemotePath(connection, "d.plax", false, &path), QOR_OK);
  free(path);
  EXPECT_FALSE(QorDivuVovLookupThumbprint("10.1.2.6")) << "an empty thumbprint adds nothing";
  EXPECT_EQ(QorDivuVov_Disconnect(connection), QOR_OK);
}

/* A remote disk path is cut at its first "@": a disk name holding one is refused with its
 * reason before the management library hears of it, on the ticket road and the password road. */
TEST_F(KitRemoteTest, ADiskNameWithAnAtSignIsRefusedBeforeATicketIsAskedFor) {
  Start();
  for (const char *vmSpec : {"vmPath=/dc/vm/one", static_cast<const char *>(nullptr)}) {
    SCOPED_TRACE(vmSpec != nullptr ? vmSpec : "password");
    QorDivuVovConnectParams params = UserParams(vmSpec);
    QorDivuVovConnection *connection = nullptr;
    ASSERT_EQ(QorDivuVov_Connect(&params, &connection), QOR_OK);
    // The count is not reset between the rounds, so each round compares with its own start: 0 in
    // the first and 1 in the second, as only the good name adds a ticket.
    int calls = mell_->getTicketCalls;
    char *path = nullptr;
    ASSERT_EQ(QorDivuVovBuildRemotePath(connection, "[ds1] vm/vm.plax", false, &path), QOR_OK)
        << "the name without the sign is carried";
    free(path);
    EXPECT_EQ(mell_->getTicketCalls, calls + 1);
    // path still holds the pointer freed above, so the null check after this call shows that a
    // refusal resets the output and leaves the caller nothing to free twice.
    EXPECT_EQ(QorDivuVovBuildRemotePath(connection, "[ds1] vm@2/vm.plax", false, &path),
              QOR_E_FILE_NAME_INVALID);
    EXPECT_EQ(path, nullptr);
    QorDivuVovHandle *handle = nullptr;
    EXPECT_EQ(QorDivuVov_Open(connection, "[ds1] vm@2/vm.plax", 0, &handle),
              QOR_E_FILE_NAME_INVALID);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(mell_->getTicketCalls, calls + 1) << "nobody was asked";
    ASSERT_NE(QorDivuVov_GetLastFailureCause(), nullptr);
    EXPECT_STREQ(QorDivuVov_GetLastFailureCause(),
                 "A remote disk name cannot hold \"@\": [ds1] vm@2/vm.plax");
    EXPECT_TRUE(KitOutput::Logged("which a remote disk path cannot carry"));
    EXPECT_EQ(QorDivuVov_Disconnect(connection), QOR_OK);
  }
  // A local disk's name may hold one: it travels in no remote path.
  QorDivuVovConnection *local = nullptr;
  ASSERT_EQ(QorDivuVov_Connect(nullptr, &local), QOR_OK);
  char *path = nullptr;
  ASSERT_EQ(QorDivuVovBuildRemotePath(local, "/disks/vm@2.plax", false, &path), QOR_OK);
  EXPECT_STREQ(path, "/disks/vm@2.plax");
  free(path);
  QorDivuVovHandle *handle = nullptr;
  EXPECT_NE(QorDivuVov_Open(local, "/nowhere/vm@2.plax", 0, &handle), QOR_E_FILE_NAME_INVALID);
  EXPECT_EQ(QorDivuVov_GetLastFailureCause(), nullptr) << "a later open forgets the cause";
  EXPECT_EQ(QorDivuVov_Disconnect(local), QOR_OK);
}

TEST_F(KitRemoteTest, TicketErrorsAndIncompleteTicketsOpenNothing) {
  Start();
  QorDivuVovConnectParams params = UserParams("vmPath=/dc/vm/one");
  QorDivuVovConnection *connection = nullptr;
  ASSERT_EQ(QorDivuVov_Connect(&params, &connection), QOR_OK);
  char *path = nullptr;
  // With an error the stub stores no ticket, so there is nothing to give back. That is why
  // freeTicketCalls is 1 and not 2 at the end, although two tickets were asked for.
  mell_->ticketResult = QOR_E_AUTHENTICATION_FAIL;
  EXPECT_EQ(QorDivuVovBuildRemotePath(connection, "d.plax", false, &path),
            QOR_E_AUTHENTICATION_FAIL);
  EXPECT_EQ(path, nullptr);
  mell_->ticketResult = QOR_OK;
  mell_->ticket.sessionTicket = nullptr;
  EXPECT_EQ(QorDivuVovBuildRemotePath(connection, "d.plax", false, &path), QOR_E_FAIL);
  EXPECT_EQ(path, nullptr);
  EXPECT_EQ(mell_->freeTicketCalls, 1) << "the incomplete ticket is given back";
  EXPECT_EQ(QorDivuVov_Disconnect(connection), QOR_OK);
}

TEST_F(KitRemoteTest, APasswordOpenNeverShowsThePassword) {
  Start();
  // With no vmSpec the open uses the path form that carries the password, so a message quoting the
  // whole path would show it.
  QorDivuVovConnectParams params = UserParams(nullptr);
  QorDivuVovConnection *connection = nullptr;
  ASSERT_EQ(QorDivuVov_Connect(&params, &connection), QOR_OK);
  QorDivuVovHandle *handle = nullptr;
  QorError error = QorDivuVov_Open(connection, "[ds1] vm/vm.plax", 0, &handle);
  EXPECT_NE(error, QOR_OK) << "no remote host serves this disk";
  // Without any output the search below would pass and prove nothing.
  EXPECT_FALSE(KitOutput::All().empty());
  EXPECT_EQ(KitOutput::All().find("s3cret-pw"), std::string::npos) << KitOutput::All();
  EXPECT_EQ(QorDivuVov_Disconnect(connection), QOR_OK);
}

TEST_F(KitRemoteTest, AccessPreparationAsksTheManagementLibrary) {
  Start();
  QorDivuVovConnectParams params = UserParams("vmPath=/dc/vm/one");
  ASSERT_EQ(QorDivuVov_PrepareForAccess(&params, "backup-7"), QOR_OK);
  // The stub keeps just the last call's arguments, so they are checked before EndAccess overwrites
  // them. The identity arrives as the machine reference, and the vmSpec unchanged.
  EXPECT_EQ(mell_->allowDrevanCalls, 1);
  EXPECT_FALSE(mell_->allowDrevanAllow) << "moves are held off while the disks are accessed";
  EXPECT_STREQ(mell_->allowDrevanVmRef, "backup-7");
  EXPECT_STREQ(mell_->allowDrevanVmSpec, "vmPath=/dc/vm/one");

  ASSERT_EQ(QorDivuVov_EndAccess(&params, "backup-7"), QOR_OK);
  EXPECT_EQ(mell_->allowDrevanCalls, 2);
  EXPECT_TRUE(mell_->allowDrevanAllow);

  mell_->allowDrevanResult = QOR_E_AUTHENTICATION_FAIL;
  EXPECT_EQ(QorDivuVov_EndAccess(&params, "backup-7"), QOR_E_AUTHENTICATION_FAIL);
  EXPECT_EQ(KitOutput::All().find(password_), std::string::npos);
}

TEST_F(KitRemoteTest, AccessPreparationRefusesWhatNamesNoMachine) {
  Start();
  QorDivuVovConnectParams params = UserParams(nullptr);
  struct Case {
    const char *name;
    QorError (*call)(const QorDivuVovConnectParams *, const char *);
    const QorDivuVovConnectParams *params;
    const char *identity;
    const char *line;
  };
  const Case cases[] = {
      {"prepare, no params", QorDivuVov_PrepareForAccess, nullptr, "id", nullptr},
      {"prepare, no identity", QorDivuVov_PrepareForAccess, &params, nullptr, nullptr},
      {"prepare, no machine", QorDivuVov_PrepareForAccess, &params, "id",
       "QorDivuVov: QorDivuVov_PrepareForAccess: You must supply a VM MoRef for this operation\n"},
      {"end, no params", QorDivuVov_EndAccess, nullptr, "id", nullptr},
      {"end, no machine", QorDivuVov_EndAccess, &params, "id",
       "QorDivuVov: QorDivuVov_EndAccess: You must supply a VM MoRef for this operation\n"},
  };
  for (const Case &test : cases) {
    KitOutput::Clear();
    EXPECT_EQ(test.call(test.params, test.identity), QOR_E_INVALID_ARG) << test.name;
    if (test.line != nullptr) {
      EXPECT_TRUE(KitOutput::Logged(test.line)) << test.name;
    }
  }
  // All five cases end before the management library is called, so the kit checks the arguments
  // first.
  EXPECT_EQ(mell_->allowDrevanCalls, 0);
}

class KitPluginTest : public KitRemoteTest {
 protected:
  // The order matters: the plugin and disk must be in place before the kit starts with this
  // directory, and the plugin's record can be found only afterwards, as PluginState looks for a
  // library that is already loaded.
  void SetUp() override {
    KitRemoteTest::SetUp();
    // An ASSERT in the base SetUp returns only from that function, so without this check the setup
    // would go on after a failed load.
    if (HasFatalFailure()) {
      return;
    }
    InstallPlugin(libDir_, STUB_PLUGIN_GOOD);
    disk_ = libDir_ / "local.plax";
    bytes_ = MakeFlatDisk(disk_, 16, 5);
    Start(libDir_.path().c_str());
    plugin_ = PluginState(libDir_);
    ASSERT_NE(plugin_, nullptr);
  }

  // ASSERT cannot be used in a function that returns a value, so a failure is only noted and null
  // may come back; callers check for it. The snapshot reference is needed because without one the
  // plugin is not asked.
  QorDivuVovConnection *ConnectEx(bool readOnly, const char *modes = "stubHot") {
    QorDivuVovConnectParams params = UserParams("vmPath=/dc/vm/one");
    QorDivuVovConnection *connection = nullptr;
    EXPECT_EQ(QorDivuVov_ConnectEx(&params, readOnly, "snap-1", modes, &connection), QOR_OK);
    return connection;
  }

  TempDir libDir_;
  std::string disk_;
  std::vector<uint8_t> bytes_;
  StubPluginState *plugin_ = nullptr;
};

TEST_F(KitPluginTest, AnOpenWalksThePluginsModesUntilOneOpens) {
  plugin_->numEntries = 2;
  std::string bogus = libDir_ / "missing.plax";
  plugin_->paths[0] = bogus.c_str();
  plugin_->modeNames[0] = "stubCold";
  plugin_->paths[1] = disk_.c_str();
  plugin_->modeNames[1] = "stubHot";

  QorDivuVovConnection *connection = ConnectEx(false);
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(plugin_->connectCalls, 1);
  EXPECT_STREQ(plugin_->connectSnapshotRef, "snap-1");
  EXPECT_STREQ(plugin_->setModes, "stubHot");

  QorDivuVovHandle *handle = nullptr;
  ASSERT_EQ(QorDivuVov_Open(connection, "[ds1] vm/vm.plax", 0, &handle), QOR_OK);
  EXPECT_TRUE(
      KitOutput::Logged("QorDivuVov: Trying to open disk [ds1] vm/vm.plax using mode "
                        "stubCold.\n"));
  EXPECT_TRUE(
      KitOutput::Logged("QorDivuVov: Trying to open disk [ds1] vm/vm.plax using mode "
                        "stubHot.\n"));
  // The first entry, stubCold, names a missing file and fails; openNext supplies the stubHot
  // entry, which opens. So each function is called once, and the iteration is ended although a
  // mode was found.
  EXPECT_EQ(plugin_->openFirstCalls, 1);
  EXPECT_EQ(plugin_->openNextCalls, 1);
  EXPECT_EQ(plugin_->endOpenCalls, 1);
  EXPECT_EQ(plugin_->openFlags, 0x1Au);
  EXPECT_EQ(mell_->getTicketCalls, 1);
  EXPECT_EQ(mell_->freeTicketCalls, 1) << "the open's ticket is given back";

  // 16 sectors of 512 bytes make 8192, the whole local disk. Equal content shows that the handle
  // reads the second entry's file, whatever name the caller gave.
  std::vector<uint8_t> buffer(16 * 512);
  ASSERT_EQ(QorDivuVov_Read(handle, 0, 16, buffer.data()), QOR_OK);
  EXPECT_TRUE(buffer == bytes_);
  QorDivuVovFileModeInfo info{};
  EXPECT_EQ(QorDivuVov_GetFileModeInfo(handle, &info), QOR_E_NOT_SUPPORTED)
      << "the mode is the plugin's, not \"file\"";
  EXPECT_EQ(QorDivuVov_Close(handle), QOR_OK);
  EXPECT_EQ(QorDivuVov_Disconnect(connection), QOR_OK);
  EXPECT_EQ(plugin_->disconnectCalls, 1);
}

TEST_F(KitPluginTest, PluginRefusalsAndEmptyIterations) {
  QorDivuVovConnection *connection = ConnectEx(false);
  ASSERT_NE(connection, nullptr);
  QorDivuVovHandle *handle = nullptr;

  plugin_->numEntries = 0;
  EXPECT_EQ(QorDivuVov_Open(connection, "d.plax", 0, &handle), QOR_E_NOT_SUPPORTED)
      << "no mode at all opens nothing";
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(plugin_->endOpenCalls, 1);

  plugin_->numEntries = 1;
  plugin_->paths[0] = disk_.c_str();
  plugin_->modeNames[0] = "stubHot";
  // Here the plugin itself fails, not a disk. Its error passes through unchanged and the iteration
  // is closed again, which takes endOpenCalls to 2.
  plugin_->openFirstError = QOR_E_HOST_CONNECTION_LOST;
  EXPECT_EQ(QorDivuVov_Open(connection, "d.plax", 0, &handle), QOR_E_HOST_CONNECTION_LOST);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(plugin_->endOpenCalls, 2);
  plugin_->openFirstError = QOR_OK;

  // The ticket comes before the iteration, so openFirstCalls keeps the 2 from the opens above.
  // openFirstError was cleared first, so this error can come only from the ticket.
  mell_->ticketResult = QOR_E_AUTHENTICATION_FAIL;
  EXPECT_EQ(QorDivuVov_Open(connection, "d.plax", 0, &handle), QOR_E_AUTHENTICATION_FAIL);
  EXPECT_EQ(plugin_->openFirstCalls, 2) << "without a ticket the plugin is not asked";
  EXPECT_EQ(QorDivuVov_Disconnect(connection), QOR_OK);
}

TEST_F(KitPluginTest, ReadOnlyConnectionsAndPluginsWithoutModes) {
  QorDivuVovConnection *connection = ConnectEx(true);
  ASSERT_NE(connection, nullptr);
  EXPECT_TRUE(plugin_->connectReadOnly);
  QorDivuVovHandle *handle = nullptr;
  EXPECT_EQ(QorDivuVov_Open(connection, "d.plax", 0, &handle), QOR_E_INVALID_ARG);
  EXPECT_TRUE(KitOutput::Logged(
      "QorDivuVov: Cannot open disk d.plax for read/write on a read-only connection.\n"));
  EXPECT_EQ(QorDivuVov_Disconnect(connection), QOR_OK);

  plugin_->modes = "";
  QorDivuVovConnectParams params = UserParams("vmPath=/dc/vm/one");
  connection = nullptr;
  EXPECT_EQ(QorDivuVov_ConnectEx(&params, false, "snap-1", nullptr, &connection),
            QOR_E_INVALID_ARG);
  EXPECT_EQ(connection, nullptr);
  EXPECT_TRUE(KitOutput::Logged("QorDivuVov: No transport modes available to access disks.\n"));
  // One disconnect closed the read-only connection, the other undoes the plugin connection that
  // was made before the missing modes ended ConnectEx.
  EXPECT_EQ(plugin_->disconnectCalls, 2);

  // A zero result means the plugin made no connection. The kit then falls back to a plain one and
  // reports success, with a log line to tell the difference.
  plugin_->connectResult = 0;
  KitOutput::Clear();
  ASSERT_EQ(QorDivuVov_ConnectEx(&params, false, "snap-1", nullptr, &connection), QOR_OK);
  EXPECT_TRUE(KitOutput::Logged(
      "QorDivuVov:  Advanced transport modes not available for opening vmPath=/dc/vm/one.\n"));
  EXPECT_EQ(QorDivuVov_Disconnect(connection), QOR_OK);
  EXPECT_EQ(plugin_->disconnectCalls, 2) << "the plain connection has no plugin connection";

  // Without a snapshot reference, or with a ticket, the plugin is not asked.
  ASSERT_EQ(QorDivuVov_ConnectEx(&params, false, nullptr, nullptr, &connection), QOR_OK);
  EXPECT_EQ(QorDivuVov_Disconnect(connection), QOR_OK);
  // The read-only call, the one without modes and the one with a zero result each asked once; the
  // call without a snapshot added nothing.
  EXPECT_EQ(plugin_->connectCalls, 3);
}

TEST_F(KitPluginTest, CleanupIsThePluginsForRemoteUserConnections) {
  plugin_->cleanupCounts[0] = 3;
  plugin_->cleanupCounts[1] = 1;
  QorDivuVovConnectParams params = UserParams("vmPath=/dc/vm/one");
  uint32_t cleaned = 0;
  uint32_t remaining = 0;
  ASSERT_EQ(QorDivuVov_Cleanup(&params, &cleaned, &remaining), QOR_OK);
  EXPECT_EQ(plugin_->cleanupCalls, 1);
  EXPECT_STREQ(plugin_->cleanupServer, "esx.example");
  EXPECT_EQ(cleaned, 3u);
  EXPECT_EQ(remaining, 1u);
  plugin_->cleanupResult = QOR_E_HOST_CONNECTION_LOST;
  EXPECT_EQ(QorDivuVov_Cleanup(&params, &cleaned, &remaining), QOR_E_HOST_CONNECTION_LOST);

  // A local connection or a ticket has nothing for the plugin to clean.
  QorDivuVovConnectParams local{};
  EXPECT_EQ(QorDivuVov_Cleanup(&local, &cleaned, &remaining), QOR_OK);
  QorDivuVovTicketCredentials ticket{const_cast<char *>("nfc"), const_cast<char *>("t-1")};
  QorDivuVovConnectParams ticketParams = UserParams(nullptr);
  ticketParams.credType = QORDIVUVOV_CRED_TICKET;
  ticketParams.credentials.ticket = &ticket;
  EXPECT_EQ(QorDivuVov_Cleanup(&ticketParams, &cleaned, &remaining), QOR_OK);
  EXPECT_EQ(QorDivuVov_Cleanup(nullptr, &cleaned, &remaining), QOR_E_INVALID_ARG);
  // The two calls are the successful and the failing clean-up. The local, ticket and null cases
  // never reached the plugin.
  EXPECT_EQ(plugin_->cleanupCalls, 2);
}

}  // namespace
