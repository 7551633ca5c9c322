/*
 * The command line of the built program: every argument rule with its exact message, stream and
 * exit status, and the usage text byte for byte.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "productState.h"
#include "programRun.h"

namespace {

std::string Usage() {
  std::string text = std::string("Ostrel Pellam Utility version ") + ProductState_GetVersion() +
                     ", " + ProductState_GetBuildNumberString() +
                     "\n"
                     "\n"
                     "Usage: rireVuvur diskPath [partition num] mountPoint\n"
                     "       rireVuvur [option] [opt args]\n"
                     "\n"
                     "There are two modes for mounting disks.  If no option is\n"
                     "specified, we mount individual partitions from virtual disks\n"
                     "independently.  The filesystem on the partition will be\n"
                     "accessible at the mount point specified.\n"
                     "\n"
                     "The -f option mounts a flat representation of a disk on a\n"
                     "user-specified mount point.  The user must explicitly unmount\n"
                     "the disk when finished.  A disk may not be in both modes at once.\n"
                     "\n"
                     "diskID is an identifier of the form username@hostname:/path/to/vm\n"
                     "for remote disks and just the path for local disks.  Options that\n"
                     "mount a remote disk also require -h -u -F and optionally -v options.\n"
                     "The -v option is required when connecting to a Dunmere.\n"
                     "\n"
                     "Options: -p <diskID>      list all partitions on a disk\n"
                     "         -l <diskID>      list all mounted partitions on a disk\n"
                     "         -L               list all mounted disks\n"
                     "         -d <mountPoint>  cleanly unmount this partition\n"
                     "                          (closes disk if it is the last partition)\n"
                     "         -f <diskPath> <mountPoint> mount a flat representation of the disk\n"
                     "                          at \"mountPoint/flat.\"\n"
                     "         -k <diskID>      unmount all partitions and close disk\n"
                     "         -K <diskID>      force unmount all partitions and close disk\n"
                     "         -x               unmount all partitions and close all disks\n"
                     "         -X               force unmount all partitions and close all disks\n"
                     "         -r               mount the disk or partition read-only\n"
                     "         -o               comma-separated list of options to be passed\n"
                     "                          to the 'mount' when mounting a partition\n"
                     "Options for remote disks:\n"
                     "         -v                inventory path of the vm\n"
                     "         -h                hostname of remote server\n"
                     "         -u                username for remote server\n"
                     "         -F                file containing password\n"
                     "         -P                optional TCP port number (default: 902)\n";
  return text;
}

struct RefusedCase {
  std::vector<std::string> arguments;
  std::string message; /* printed on standard output before the usage text */
};

using CommandLine = ProgramSandbox;

TEST_F(CommandLine, UsageTextByteForByte) {
  ProgramResult result = Run({});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "Missing arguments.\n" + Usage());
  EXPECT_EQ(ErrAfterKitStart(result.err), "");
}

TEST_F(CommandLine, ArgumentErrorsPrintTheirMessageAndTheUsage) {
  const std::string exactlyOne = "rireVuvur: Exactly one operation must be specified\n\n";
  const std::string mountOptions =
      "rireVuvur: Mount options can only be specified when mounting a partition.\n";
  const RefusedCase cases[] = {
      {{"-L", "-x"}, exactlyOne},
      {{"-L", "-L"}, exactlyOne},
      {{"-k", "-K", "disk"}, exactlyOne},
      {{"-p", "-l", "-d", "disk"}, exactlyOne},
      {{"-f", "-o", "ro", "disk", "dir"}, mountOptions},
      {{"-p", "-o", "ro", "disk"}, mountOptions},
      {{"-x", "-o", "rw"}, mountOptions},
      {{"-P", "0", "-h", "host", "-u", "user", "-L"}, "Invalid port number\n"},
      {{"-P", "none", "-L"}, "Invalid port number\n"},
      {{"-P", "-5", "-L"}, "Invalid port number\n"},
      {{"-P", "65536", "-L"}, "Invalid port number\n"},
      {{"-L", "extra"}, "Too many arguments.\n"},
      {{"-x", "extra"}, "Too many arguments.\n"},
      {{"-X", "extra"}, "Too many arguments.\n"},
      {{"-d"}, "Missing arguments.\n"},
      {{"-d", "a", "b"}, "Too many arguments.\n"},
      {{"-f", "disk"}, "Missing arguments.\n"},
      {{"-f", "disk", "dir", "more"}, "Too many arguments.\n"},
      {{"-k"}, "Missing arguments.\n"},
      {{"-K", "a", "b"}, "Too many arguments.\n"},
      {{"-l"}, "Missing arguments.\n"},
      {{"-l", "a", "b"}, "Too many arguments.\n"},
      {{"-p"}, "Missing arguments.\n"},
      {{"-p", "a", "b"}, "Too many arguments.\n"},
      {{"disk"}, "Missing arguments.\n"},
      {{"disk", "1", "dir", "more"}, "Too many arguments.\n"},
      {{"-r", "-o", "ro", "disk"}, "Missing arguments.\n"},
      {{"disk", "x", "dir"}, ""},
      {{"-h"}, ""},
      {{"-F"}, ""},
  };
  for (const RefusedCase &c : cases) {
    std::string shown;
    for (const std::string &argument : c.arguments) {
      shown += argument + " ";
    }
    ProgramResult result = Run(c.arguments);
    EXPECT_EQ(result.status, 1) << shown;
    EXPECT_EQ(result.out, c.message + Usage()) << shown;
    if (c.arguments[0] != "-h" && c.arguments[0] != "-F") {
      EXPECT_EQ(ErrAfterKitStart(result.err), "") << shown;
    }
  }
}

TEST_F(CommandLine, UnknownOptionPrintsTheUsage) {
  ProgramResult result = Run({"-z"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, Usage());
  EXPECT_NE(result.err.find("invalid option"), std::string::npos) << result.err;
}

TEST_F(CommandLine, ServerAndUserGoTogether) {
  for (const std::vector<std::string> &arguments : {std::vector<std::string>{"-h", "host", "-L"},
                                                    {"-u", "user", "-L"},
                                                    {"-h", "host", "-k", "disk"}}) {
    ProgramResult result = Run(arguments);
    EXPECT_EQ(result.status, 1) << arguments[0];
    EXPECT_EQ(result.out, "") << arguments[0];
    EXPECT_EQ(ErrAfterKitStart(result.err), "You must specify both or neither -u and -h.\n")
        << arguments[0];
  }
  // The warning is also in the log, after the run started; the run went on to its end.
  std::string log = LogText();
  EXPECT_NE(log.find(">>>>>>>>> Starting RireVuvur Process [PID: "), std::string::npos) << log;
  EXPECT_NE(log.find("W110: You must specify both or neither -u and -h.\n"), std::string::npos)
      << log;
}

TEST_F(CommandLine, WellFormedCommandLinesReachTheirOperation) {
  // Whatever the operation then does, the arguments were accepted: no usage text.
  const std::vector<std::string> cases[] = {
      {"-L"},
      {"-x"},
      {"-X"},
      {"-d", "/mnt/nothing"},
      {"-f", "-r", "disk", "dir"},
      {"disk", "dir"},
      {"disk", "2", "dir"},
      {"-r", "-o", "ro,noexec", "disk", "5", "dir"},
      {"-h", "host", "-u", "user", "-P", "903", "-v", "/dc/vm", "-L"},
      {"disk", "-r", "dir"},
  };
  for (const std::vector<std::string> &arguments : cases) {
    ProgramResult result = Run(arguments);
    EXPECT_EQ(result.out.find("Usage:"), std::string::npos) << arguments[0] << result.out;
    EXPECT_EQ(result.err.find("You must specify"), std::string::npos) << arguments[0];
  }
}

TEST_F(CommandLine, DiskOperationsSayWhyTheyCannotRun) {
  std::string disk = dir_ + "/disk.plax";
  std::ofstream(disk) << "disk\n";
  std::string missing = dir_ + "/missing.plax";
  struct Case {
    std::vector<std::string> arguments;
    std::string out;
  };
  const Case cases[] = {
      {{"-l", disk}, "Not a virtual disk with mounted partitions: " + disk + "\n"},
      {{"-k", disk}, "Not a virtual disk with mounted partitions: " + disk + "\n"},
      {{"-K", disk}, "Not a virtual disk with mounted partitions: " + disk + "\n"},
      // A path with nothing there names no disk: no word of permissions.
      {{"-l", missing},
       "Could not open disk '" + missing + "': Could not find the specified virtual disk\n"},
      {{"-k", missing},
       "Could not close disk '" + missing + "': Could not find the specified virtual disk\n"},
      {{"-K", missing},
       "Could not close disk '" + missing + "': Could not find the specified virtual disk\n"},
  };
  for (const Case &c : cases) {
    ProgramResult result = Run(c.arguments);
    EXPECT_EQ(result.status, 1) << c.arguments[0] << " " << c.arguments[1];
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(ErrAfterKitStart(result.err), "");
  }
}

TEST_F(CommandLine, LongWarningsReachStandardErrorAndTheLogWhole) {
  // A name far longer than a line kept on the stack: the warning naming it is said whole.
  std::string disk = dir_ + "/" + std::string(250, 'a') + "/" + std::string(200, 'b') + ".plax";
  std::string folder = dir_ + "/nowhere";
  std::string warning =
      "Failed to mount disk '" + disk + "': Could not find the specified virtual disk\n";
  const std::vector<std::string> cases[] = {{"-f", disk, folder}, {disk, "1", folder}};
  for (const std::vector<std::string> &arguments : cases) {
    ProgramResult result = Run(arguments);
    EXPECT_EQ(result.status, 1) << arguments[0];
    EXPECT_EQ(ErrAfterKitStart(result.err), warning) << arguments[0];
    // Each run starts a fresh log file.
    std::string log = LogText();
    EXPECT_NE(log.find("W110: " + warning), std::string::npos) << arguments[0] << "\n" << log;
  }
}

TEST_F(CommandLine, SecretFilesMustBeReadable) {
  std::string empty = dir_ + "/empty";
  std::ofstream(empty) << "";
  std::string notAKey = dir_ + "/notAKey";
  std::ofstream(notAKey) << "not a key\n";
  struct Case {
    std::vector<std::string> arguments;
    std::string out;
  };
  const Case cases[] = {
      {{"-F", dir_ + "/missing", "-L"}, "Can't open specified password/key file.\n"},
      {{"-y", dir_ + "/missing", "-L"}, "Can't open specified password/key file.\n"},
      {{"-F", empty, "-L"}, "Can't read from specified password/key file.\n"},
      {{"-y", notAKey, "-L"}, "Failed to load key.\n"},
  };
  for (const Case &c : cases) {
    ProgramResult result = Run(c.arguments);
    EXPECT_EQ(result.status, 1) << c.arguments[0] << " " << c.arguments[1];
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(ErrAfterKitStart(result.err), "");
  }
  EXPECT_NE(LogText().find("LoadExportedKey: failed to import key: "), std::string::npos);
}

}  // namespace
