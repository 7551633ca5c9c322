/*
 * A remote disk mounted by the program: the stub management library issues the ticket, the
 * program logs in to the authorization-service double, which hands each connection to this
 * system's own NFC server serving a local disk (or to the plain NBD double, for the service
 * "authd"). The flat file reads back what the disk holds, a partition of it mounts, and writes
 * reach the server's disk. A connection that fails says why on the console, in one line.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "authdDouble.h"
#include "e2eFixture.h"
#include "nbdServerDouble.h"
#include "nfcBehindAuthd.h"
#include "nfcLib.h"
#include "nfcSession.h"
#include "ssl.h"
#include "testCertificates.h"

namespace e2e {
namespace {

constexpr char kGreeting[] = "hello from the remote disk\n";
constexpr char kTicket[] = "stub-ticket";
/* What a failed remote open prints, whatever the cause. */
constexpr char kOpenFailure[] = "Failed to open disk: NBD_ERR_NETWORK_CONNECT (10041633552057)\n";

class RemoteMount : public E2eTest {
 protected:
  void SetUp() override {
    E2eTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    signal(SIGPIPE, SIG_IGN);
    ASSERT_TRUE(certificates_.Make()) << certificates_.error;
    SSL_Init(nullptr, nullptr, nullptr);
    ASSERT_TRUE(Nfc_Init(1, -1, -1, 10000, 5000, -1, -1, 0, nullptr, true));
    serverRoot_ = MakeDirectory("server");
    disk_ = serverRoot_ + "/remote.plax";
    std::string raw = serverRoot_ + "/remote.raw";
    ASSERT_TRUE(MakeRawImage(raw, 16, {{"greeting.txt", kGreeting}}));
    WriteFlatDisk(disk_, raw);
    passwordFile_ = dir_ + "/pw";
    WritePassword("secret");
    mellCalls_ = dir_ + "/mell-calls";
  }

  void TearDown() override {
    E2eTest::TearDown();
    StopService();
  }

  void WritePassword(const std::string &password) {
    WriteWholeFile(passwordFile_, password + "\n");
    ASSERT_EQ(chmod(passwordFile_.c_str(), 0600), 0);
  }

  /* The service double; tweak changes its options before it starts. The program opens the disk
   * once per step that needs it. */
  void StartService(const std::function<void(AuthdDouble::Options *)> &tweak = {}) {
    AuthdDouble::Options options;
    options.connections = kConnections;
    // StopService releases the double: on a loaded machine the program's steps between two
    // connections may take longer than a double's usual wait.
    options.waitMs = 300000;
    options.body = [this](SSLSocket *socket) {
      nfc_behind_authd::Serve(socket, service_.get(), &serverRoot_, serviceTls_);
    };
    if (tweak) {
      tweak(&options);
    }
    serviceTls_ = options.tlsService;
    service_ = std::make_unique<AuthdDouble>(&certificates_, options);
  }

  /* Uses up the connections the double still waits for, so that it ends at once. */
  void StopService() {
    if (service_ == nullptr) {
      return;
    }
    for (int i = service_->ConnectionsServed(); i < kConnections; i++) {
      int fd = loopback::Connect(service_->port());
      if (fd >= 0) {
        close(fd);
      }
    }
    service_.reset();
  }

  ProgramResult RunRemote(const std::vector<std::string> &operation,
                          const std::vector<std::string> &extraEnvironment = {}, int port = 0) {
    std::vector<std::string> arguments = {
        "-h", "127.0.0.1",   "-u", "alice",
        "-F", passwordFile_, "-P", std::to_string(port != 0 ? port : service_->port())};
    arguments.insert(arguments.end(), operation.begin(), operation.end());
    std::vector<std::string> environment = Environment(false);
    environment.push_back(std::string("LD_LIBRARY_PATH=") + E2E_MELL_DIR);
    environment.push_back("OSTREL_TEST_MELL_HOST=127.0.0.1");
    environment.push_back("OSTREL_TEST_MELL_THUMBPRINT=" + certificates_.Thumbprint("server"));
    environment.push_back("OSTREL_TEST_MELL_CALLS=" + mellCalls_);
    // A later value replaces an earlier one of the same name.
    for (const std::string &extra : extraEnvironment) {
      std::string name = extra.substr(0, extra.find('=') + 1);
      std::erase_if(environment,
                    [&name](const std::string &entry) { return entry.rfind(name, 0) == 0; });
      environment.push_back(extra);
    }
    return RunProgram(RIREVUVUR_PROGRAM, arguments, environment);
  }

  /* Mounts the flat file of the disk, checks that it reads back before (the disk as it was),
   * writes 4 KiB at byte 512 through it and unmounts; the runs made. */
  std::vector<ProgramResult> FlatReadWrite(const std::vector<std::string> &options,
                                           const std::vector<std::string> &environment,
                                           const std::string &before) {
    std::vector<ProgramResult> runs;
    std::string flatDir = MakeDirectory("flat");
    std::vector<std::string> mount = options;
    mount.insert(mount.end(), {"-f", disk_, flatDir});
    runs.push_back(RunRemote(mount, environment));
    if (runs.back().status != 0) {
      ADD_FAILURE() << runs.back().out << runs.back().err;
      return runs;
    }
    EXPECT_TRUE(ReadWholeFile(flatDir + "/flat") == before) << "the flat file reads the disk";
    int fd = open((flatDir + "/flat").c_str(), O_WRONLY);
    EXPECT_GE(fd, 0);
    if (fd >= 0) {
      std::string data(4096, 'R');
      EXPECT_EQ(pwrite(fd, data.data(), data.size(), 512), static_cast<ssize_t>(data.size()));
      EXPECT_EQ(fsync(fd), 0);
      close(fd);
    }
    std::vector<std::string> unmount = options;
    unmount.insert(unmount.end(), {"-k", disk_});
    runs.push_back(RunRemote(unmount, environment));
    EXPECT_EQ(runs.back().status, 0) << runs.back().out << runs.back().err;
    return runs;
  }

  /* What the program logged (and then forgets it, so that the next run starts a new log). */
  std::string TakeLog() {
    std::string text;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(dir_ + "/home")) {
      if (entry.path().filename() == "rireVuvur.log") {
        text += ReadWholeFile(entry.path());
        std::filesystem::remove(entry.path());
      }
    }
    return text;
  }

  static void ExpectNoSecret(const std::vector<ProgramResult> &runs, const std::string &secret) {
    for (const ProgramResult &run : runs) {
      EXPECT_EQ(run.out.find(secret), std::string::npos) << run.out;
      EXPECT_EQ(run.err.find(secret), std::string::npos) << run.err;
    }
  }

  static constexpr int kConnections = 8;
  TestCertificates certificates_;
  std::string serverRoot_;
  std::string disk_;
  std::string passwordFile_;
  std::string mellCalls_;
  bool serviceTls_ = false;
  std::unique_ptr<AuthdDouble> service_;
};

TEST_F(RemoteMount, FlatReadsBackThePartitionMountsAndWritesReachTheServer) {
  StartService();
  std::string extent = FlatExtent(disk_);
  std::string before = ReadWholeFile(extent);

  std::string flatDir = MakeDirectory("flat");
  ProgramResult flat = RunRemote({"-f", disk_, flatDir});
  ASSERT_EQ(flat.status, 0) << flat.out << flat.err;
  EXPECT_EQ(ReadWholeFile(flatDir + "/flat"), before);
  {
    int fd = open((flatDir + "/flat").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    std::string data(4096, 'R');
    EXPECT_EQ(pwrite(fd, data.data(), data.size(), 512), static_cast<ssize_t>(data.size()));
    EXPECT_EQ(fsync(fd), 0);
    close(fd);
  }
  ProgramResult unmount = RunRemote({"-k", disk_});
  EXPECT_EQ(unmount.status, 0) << unmount.out << unmount.err;
  EXPECT_EQ(ReadWholeFile(extent).substr(512, 4096), std::string(4096, 'R'));

  std::string partitionDir = MakeDirectory("p1");
  ProgramResult mount = RunRemote({disk_, partitionDir});
  ASSERT_EQ(mount.status, 0) << mount.out << mount.err;
  EXPECT_EQ(ReadWholeFile(partitionDir + "/greeting.txt"), kGreeting);
  ProgramResult down = RunRemote({"-d", partitionDir});
  EXPECT_EQ(down.status, 0) << down.out << down.err;

  ExpectNoSecret({flat, unmount, mount, down}, "secret");
}

/* With -v the management library's ticket is the credential: a proxied session names it to the
 * service, which grants the NFC service of the ticket's kind (in TLS for the "...ssl" ones). One
 * row per kind, each with a server and a disk of its own, side by side. */
struct TicketKind {
  const char *name; /* the row's name */
  const char *service;
  const char *proxied;
};

class TicketRoad : public RemoteMount, public ::testing::WithParamInterface<TicketKind> {};

TEST_P(TicketRoad, MountsReadsAndWrites) {
  const TicketKind &kind = GetParam();
  std::string extent = FlatExtent(disk_);
  bool tls = std::string(kind.service).find("ssl") != std::string::npos;
  StartService([tls](AuthdDouble::Options *options) { options->tlsService = tls; });
  std::string before = ReadWholeFile(extent);
  std::vector<ProgramResult> runs = FlatReadWrite(
      {"-v", "dc/vm/one"}, {std::string("OSTREL_TEST_MELL_SERVICE=") + kind.service}, before);
  std::string after = ReadWholeFile(extent);
  EXPECT_TRUE(after.substr(512, 4096) == std::string(4096, 'R')) << "the write landed";
  EXPECT_TRUE(after.substr(0, 512) == before.substr(0, 512));
  EXPECT_TRUE(after.substr(4608) == before.substr(4608)) << "nothing else changed";
  std::vector<std::string> lines = service_->Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string("SESSION ") + kTicket);
  EXPECT_EQ(lines[1], std::string("PROXY ") + kind.proxied);
  for (const std::string &line : lines) {
    EXPECT_EQ(line.rfind("USER", 0), std::string::npos) << "a ticket needs no log-in: " << line;
  }
  ExpectNoSecret(runs, "secret");
  ExpectNoSecret(runs, kTicket);
}

INSTANTIATE_TEST_SUITE_P(ServiceKinds, TicketRoad,
                         ::testing::Values(TicketKind{"HaNfc", "ha-nfc", "nfc"},
                                           TicketKind{"HaNfcSsl", "ha-nfcssl", "nfcssl"},
                                           TicketKind{"TirnNfc", "tirn-nfc", "tirn-nfc"},
                                           TicketKind{"TirnNfcSsl", "tirn-nfcssl", "tirn-nfcssl"}),
                         [](const ::testing::TestParamInfo<TicketKind> &info) {
                           return std::string(info.param.name);
                         });

/* A ticket for the service "authd": the plain NBD protocol on the socket the service hands over
 * after granting "fsserver", the service's certificate judged by the thumbprint of the ticket. */
TEST_F(RemoteMount, TheAuthdNbdRoadMountsReadsAndWrites) {
  NbdServerDouble::Options nbdOptions;
  nbdOptions.connections = 0;
  NbdServerDouble nbd(nbdOptions, true);
  StartService([&nbd](AuthdDouble::Options *options) {
    options->user = kTicket;  // a ticket logs in as user name and password
    options->password = kTicket;
    options->body = [&nbd](SSLSocket *socket) {
      SSLSocket *plain = SSL_New(SSL_GetFd(socket), false);
      nbd.Serve(plain);
      SSL_Close(plain);
    };
  });
  std::vector<uint8_t> disk = nbd.Disk();
  std::string before(disk.begin(), disk.end());
  std::vector<ProgramResult> runs =
      FlatReadWrite({"-v", "dc/vm/one"}, {"OSTREL_TEST_MELL_SERVICE=authd"}, before);
  StopService();
  disk = nbd.Disk();
  std::string after(disk.begin(), disk.end());
  EXPECT_TRUE(after.substr(512, 4096) == std::string(4096, 'R')) << "the write landed";
  EXPECT_TRUE(after.substr(0, 512) == before.substr(0, 512));
  EXPECT_TRUE(after.substr(4608) == before.substr(4608)) << "nothing else changed";
  EXPECT_EQ(nbd.OpenedPath(), disk_);
  ExpectNoSecret(runs, "secret");
  ExpectNoSecret(runs, kTicket);
}

/* Her server stalls one read for longer than the disk's bound (set short): the daemon waits on
 * the network, which is no stop, so its connection stays. The read ends with the disk's bytes
 * once the server goes on, and the mount serves on. */
TEST_F(RemoteMount, AServerThatStallsPastTheBoundEndsNoConnection) {
  NbdServerDouble::Options nbdOptions;
  nbdOptions.connections = 0;
  nbdOptions.diskBytes = 16 << 20;
  NbdServerDouble nbd(nbdOptions, true);
  StartService([&nbd](AuthdDouble::Options *options) {
    options->user = kTicket;
    options->password = kTicket;
    options->body = [&nbd](SSLSocket *socket) {
      SSLSocket *plain = SSL_New(SSL_GetFd(socket), false);
      nbd.Serve(plain);
      SSL_Close(plain);
    };
  });
  const std::vector<std::string> environment = {"OSTREL_TEST_MELL_SERVICE=authd",
                                                "RIREVUVUR_DAEMON_ANSWER_WAIT_MS=15000"};
  std::string flatDir = MakeDirectory("flat");
  ProgramResult mounted = RunRemote({"-v", "dc/vm/one", "-f", disk_, flatDir}, environment);
  ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
  std::vector<uint8_t> disk = nbd.Disk();
  // Past the bound, and past the kernel's 15 s of checking of a bound it would have been given:
  // the read of the very bytes asked for, which the reader waits on.
  constexpr off_t kAt = 12 << 20;
  nbd.StallNextReadOf(kAt, 40000);
  int fd = open((flatDir + "/flat").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string read(4096, '\0');
  EXPECT_EQ(pread(fd, read.data(), read.size(), kAt), 4096) << strerror(errno);
  EXPECT_TRUE(nbd.StalledReadAnswered()) << "the read was not the one stalled";
  EXPECT_TRUE(read == std::string(disk.begin() + kAt, disk.begin() + kAt + 4096));
  close(fd);
  struct statvfs status;
  EXPECT_EQ(statvfs((flatDir + "/flat").c_str(), &status), 0) << strerror(errno);
  ProgramResult unmounted = RunRemote({"-v", "dc/vm/one", "-k", disk_}, environment);
  EXPECT_EQ(unmounted.status, 0) << unmounted.out << unmounted.err;
  StopService();
}

/* A disk name with "@" cannot travel in a remote disk path: it is refused before the management
 * library or the service hears of it. */
TEST_F(RemoteMount, ADiskNameWithAnAtSignIsRefusedBeforeAnythingIsSent) {
  StartService();
  std::string named = serverRoot_ + "/vm@2.plax";
  std::filesystem::copy_file(disk_, named);
  std::string flatDir = MakeDirectory("flat");
  ProgramResult refused = RunRemote({"-f", named, flatDir});
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find("A remote disk name cannot hold \"@\": " + named + "\n"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(refused.err.find("Host address lookup"), std::string::npos) << refused.err;
  EXPECT_EQ(service_->ConnectionsServed(), 0);
  EXPECT_FALSE(std::filesystem::exists(mellCalls_)) << ReadWholeFile(mellCalls_);
  EXPECT_FALSE(IsMountPoint(flatDir));

  // The same disk under a name without "@" mounts, through a service that has not waited out
  // the refused run (the double gives up after a quiet while, and a loaded machine may spend
  // that long on a run that never connects).
  StopService();
  StartService();
  ProgramResult flat = RunRemote({"-f", disk_, flatDir});
  ASSERT_EQ(flat.status, 0) << flat.out << flat.err;
  ProgramResult unmount = RunRemote({"-k", disk_});
  EXPECT_EQ(unmount.status, 0) << unmount.out << unmount.err;
}

/* Each connection failure keeps its status and its common line and adds its cause, one line;
 * the password shows nowhere. */
TEST_F(RemoteMount, AFailedConnectionSaysWhyOnTheConsole) {
  int closedPort = 0;
  close(loopback::Listen(&closedPort));  // nobody listens there
  struct Case {
    const char *name;
    std::string password;
    std::function<void(AuthdDouble::Options *)> tweak;
    std::vector<std::string> environment;
    int port;
    std::string cause;
  };
  std::vector<Case> cases;
  cases.push_back({"wrong password", "wrong-pass-7", {}, {}, 0, "Login incorrect\n"});
  cases.push_back({"thumbprint",
                   "secret",
                   {},
                   {"OSTREL_TEST_MELL_THUMBPRINT=" + certificates_.Thumbprint("self")},
                   0,
                   "The host's certificate does not match the expected thumbprint\n"});
  cases.push_back({"refused port",
                   "secret",
                   {},
                   {},
                   closedPort,
                   "Connection refused by 127.0.0.1:" + std::to_string(closedPort) + "\n"});
  cases.push_back({"other version",
                   "secret",
                   [](AuthdDouble::Options *options) {
                     options->greeting =
                         "220 Ostrel Authentication Daemon Version 2.0 , SSL Required";
                   },
                   {},
                   0,
                   "The service at 127.0.0.1:<port> speaks another protocol version\n"});
  for (Case &c : cases) {
    SCOPED_TRACE(c.name);
    WritePassword(c.password);
    StartService(c.tweak);
    std::string cause = c.cause;
    size_t at = cause.find("<port>");
    if (at != std::string::npos) {
      cause.replace(at, 6, std::to_string(service_->port()));
    }
    std::string flatDir = MakeDirectory("flat");
    ProgramResult run = RunRemote({"-f", disk_, flatDir}, c.environment, c.port);
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    size_t common = run.err.find(kOpenFailure);
    EXPECT_NE(common, std::string::npos) << run.err;
    EXPECT_NE(run.err.find(cause), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find(c.password), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find(c.password), std::string::npos) << run.out;
    // The log keeps its lines, and gains no password either.
    std::string log = TakeLog();
    EXPECT_NE(log.find(std::string("LIBFUSE   : ") + kOpenFailure), std::string::npos);
    EXPECT_NE(log.find("Cnx_Connect: Returning false because CnxConnectAuthd failed\n"),
              std::string::npos);
    EXPECT_EQ(log.find(c.password), std::string::npos);
    EXPECT_FALSE(IsMountPoint(flatDir));
    StopService();
  }
}

}  // namespace
}  // namespace e2e
