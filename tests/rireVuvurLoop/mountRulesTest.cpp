/*
 * The rules around a mount: the option text mount(8) gets, which directories may become mount
 * points, and who may mount and unmount a disk.
 */
#include <sys/syscall.h>

#include "loopFixture.h"

namespace loopTest {
namespace {

// Checks the option text built for mount(8), the vetting of mount point directories, and the
// decisions on who may mount or unmount a disk. The first test is a table of text cases without
// any mount; the others act on the fixture's directories and need root, because they hand files to
// another user or fork children that take on that user's ids. Such a child reports its verdict as
// an exit code, with 99 for a failed change of ids. Process-wide settings, stderr and the program
// directories, are put back within the test that changes them.
TEST(MountOptionTextTest, CallersWhoAreNotRootNeverGetSuidOrDevicesOrRootPrograms) {
  struct Case {
    const char *name;
    // False passes a null list, which is not the same as an empty one: for root, null gives
    // "nodev,nosuid" while an empty list gives "".
    bool useVector;
    std::vector<const char *> options;
    bool readOnly;
    bool root;
    const char *expected;  // nullptr: refused
  };
  const Case cases[] = {
      {"defaults, root", false, {}, false, true, "nodev,nosuid"},
      {"defaults read-only, root", false, {}, true, true, "nodev,nosuid,ro"},
      {"defaults, user", false, {}, false, false, "nosuid,nodev"},
      {"defaults read-only, user", false, {}, true, false, "ro,nosuid,nodev"},
      {"root keeps its options", true, {"suid", "dev", "noatime"}, false, true, "suid,dev,noatime"},
      {"user loses suid and dev",
       true,
       {"suid", "dev", "noatime"},
       false,
       false,
       "noatime,nosuid,nodev"},
      {"any letter case",
       true,
       {"SUID", "Dev", "NoSuid", "NOSUID", "defaults"},
       false,
       false,
       "defaults,nosuid,nodev"},
      {"an entry holding commas", true, {"ro,suid", "exec"}, false, false, "ro,exec,nosuid,nodev"},
      {"read-only drops rw", true, {"RW", "noatime"}, true, true, "noatime,ro"},
      {"read-only keeps a given ro", true, {"Ro"}, true, true, "Ro"},
      {"empty vector", true, {}, false, true, ""},
      {"empty entries", true, {"", ",,", "sync"}, false, true, "sync"},
      // Options that have mount(8) or umount(8) run or create something as root.
      {"user: helper after a comma", true, {"ro,helper=x"}, false, false, nullptr},
      {"user: helper in capitals", true, {"noatime", "HELPER=x"}, false, false, nullptr},
      {"user: umount helper", true, {"uhelper=udisks"}, false, false, nullptr},
      {"user: umount helper in mixed case", true, {"UHelper=x"}, true, false, nullptr},
      {"user: directory made as root", true, {"X-mount.mkdir"}, false, false, nullptr},
      {"user: owner changed as root", true, {"exec,x-mount.owner=0"}, false, false, nullptr},
      {"user: read-only disk too", true, {"x-mount.mode=4777"}, true, false, nullptr},
      // Anything off the short list of harmless options.
      {"user: options mount(8) keeps for ever", true, {"x-gvfs-show"}, false, false, nullptr},
      {"user: names only alike", true, {"X-MOUNT.mkdir", "x-mountmkdir"}, false, false, nullptr},
      {"user: a loop device of its own", true, {"loop=/dev/loop7"}, false, false, nullptr},
      {"user: propagation", true, {"noatime", "shared"}, false, false, nullptr},
      {"user: file-system option", true, {"errors=panic"}, false, false, nullptr},
      {"user: journal device", true, {"journal_path=/dev/sda"}, false, false, nullptr},
      {"user: value that is not a number", true, {"uid=0,x"}, false, false, nullptr},
      {"user: value with a path", true, {"iocharset=../x"}, false, false, nullptr},
      {"user: ownership options of foreign file systems",
       true,
       {"uid=1000,gid=100,umask=022,fmask=0133,dmask=022,iocharset=utf8,utf8"},
       false,
       false,
       "uid=1000,gid=100,umask=022,fmask=0133,dmask=022,iocharset=utf8,utf8,nosuid,nodev"},
      {"user: generic options",
       true,
       {"ro,noatime,nodiratime,relatime,lazytime,noexec,sync,dirsync"},
       false,
       false,
       "ro,noatime,nodiratime,relatime,lazytime,noexec,sync,dirsync,nosuid,nodev"},
      // Leaving a journal or log unreplayed only keeps a read-only mount from writing.
      {"user: no replay on a read-only disk",
       true,
       {"norecovery"},
       true,
       false,
       "norecovery,ro,nosuid,nodev"},
      {"user: no replay with ro given",
       true,
       {"ro,NoLoad"},
       false,
       false,
       "ro,noload,nosuid,nodev"},
      // mount(8) reads option names in their letter case only: spelt as it knows them.
      {"user: names in another letter case",
       true,
       {"RO,NOLOAD,NoAtime,UID=1000,IOCharset=UTF8"},
       false,
       false,
       "ro,noload,noatime,uid=1000,iocharset=UTF8,nosuid,nodev"},
      {"user: no replay on a read-write mount", true, {"norecovery"}, false, false, nullptr},
      {"user: no replay, rw last", true, {"ro,noload,rw"}, false, false, nullptr},
      {"root may",
       true,
       {"ro,helper=x", "uhelper=y", "X-mount.mkdir", "x-mount.owner=0"},
       false,
       true,
       "ro,helper=x,uhelper=y,X-mount.mkdir,x-mount.owner=0"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<const char *> vector = c.options;
    // The list ends at a null pointer. The terminator goes onto a copy because the table is const,
    // and it gives even the empty case a valid array to point at.
    vector.push_back(nullptr);
    // Starts non-empty so that the cases expecting "" or a short text prove that the old content
    // is replaced and not appended to.
    std::string text = "left over";
    LogCapture log;
    int result =
        RireVuvurMountOptionText(c.useVector ? vector.data() : nullptr, c.readOnly, c.root, &text);
    if (c.expected == nullptr) {
      EXPECT_EQ(result, RIREVUVUR_PERM);
      // The message is matched in two halves, before and after the option's name, so the table
      // need not say which entry was blamed.
      EXPECT_TRUE(log.Saw("Mount option '")) << "no reason given";
      EXPECT_TRUE(log.Saw("' is not allowed.\n"));
    } else {
      EXPECT_EQ(result, RIREVUVUR_SUCCESS);
      EXPECT_EQ(text, c.expected);
      EXPECT_FALSE(log.Saw("is not allowed"));
    }
  }
}

/* The refusal through the mount itself: nothing is bound, mounted or recorded. */
TEST_F(LoopMountTest, RootProgramOptionsOfACallerWhoIsNotRootAreRefusedBeforeAnything) {
  // The directory belongs to the calling user, so its ownership gives no ground for refusal and
  // the options are left as the reason.
  ASSERT_EQ(chown(partDir_.c_str(), kNobody, kNobody), 0);
  static const char *const types[] = {"auto", nullptr};
  // The forbidden option is the second part of the second entry, so looking at the first entry, or
  // at the start of each entry, would not find it.
  static const char *const options[] = {"noatime", "ro,X-mount.mkdir", nullptr};
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Real and effective ids change while the saved id stays 0, so the code called could still
    // raise itself to root; the refusal must come from the rule and not from a lack of privilege.
    if (syscall(SYS_setresuid, kNobody, kNobody, 0) != 0) {
      _exit(99);
    }
    // _exit skips the test framework's exit handlers and the flushing of stdio buffers copied from
    // the parent, which would otherwise run or print twice.
    _exit(RireVuvur_MountPartition(handle_, 2, partDir_.c_str(), types, options));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), RIREVUVUR_PERM);
  // A mount or a record made by the child would outlast it, so the parent can look for leftovers
  // once the child is gone.
  EXPECT_TRUE(MountsAt(partDir_).empty());
  EXPECT_TRUE(LoopsBoundTo(flat_).empty());
  EXPECT_TRUE(Records().empty());
}

/* Runs work in a child whose real and effective ids are those of another user, root kept as
 * the saved id, as in the set-uid program; its exit code. */
template <typename Work>
int AsAnotherUser(Work work) {
  pid_t child = fork();
  if (child == 0) {
    if (syscall(SYS_setresuid, kNobody, kNobody, 0) != 0) {
      _exit(99);
    }
    _exit(work());
  }
  int status = 0;
  waitpid(child, &status, 0);
  // A child ended by a signal gives -1, which no exit code can equal, so a crash is not mistaken
  // for an answer.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(LoopMountTest, MountPointsMustBeTheUsersOwnDirectories) {
  std::string file = dir_ + "/file";
  std::ofstream(file) << "x";
  std::string link = dir_ + "/link";
  // The link leads to partDir_, which is accepted under its own name, so ENOTDIR for the link
  // shows that it is not followed.
  ASSERT_EQ(symlink(partDir_.c_str(), link.c_str()), 0);
  std::string stickyOther = dir_ + "/stickyOther";
  std::filesystem::create_directories(stickyOther);
  // World-writable with the sticky bit: anyone may create entries, yet the directory's owner may
  // still remove or rename those of others. Hence the same mode is accepted for stickyOwn and
  // refused for stickyOther.
  ASSERT_EQ(chmod(stickyOther.c_str(), 01777), 0);
  ASSERT_EQ(chown(stickyOther.c_str(), kNobody, kNobody), 0);
  std::string stickyOwn = dir_ + "/stickyOwn";
  std::filesystem::create_directories(stickyOwn);
  ASSERT_EQ(chmod(stickyOwn.c_str(), 01777), 0);

  struct Case {
    std::string path;
    int expected;
  };
  const Case cases[] = {
      {partDir_, 0},   {stickyOwn, 0},  {dir_ + "/missing", ENOENT},
      {file, ENOTDIR}, {link, ENOTDIR}, {stickyOther, EACCES},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(RireVuvurCheckMountPoint(c.path.c_str()), c.expected);
  }
  // Root's own directory is not writable by another user.
  EXPECT_EQ(AsAnotherUser([&] { return RireVuvurCheckMountPoint(partDir_.c_str()); }), EACCES);

  static const char *const types[] = {"auto", nullptr};
  // The directory that gave EACCES above must also stop the mount call itself, which reports the
  // library's permission code and not the errno value.
  EXPECT_EQ(RireVuvurMountDevice("/dev/null", stickyOther.c_str(), false, types, "ro"),
            RIREVUVUR_PERM);
  EXPECT_TRUE(MountsAt(stickyOther).empty());
}

/* mount(8) is run on "." and names it so: what the caller reads names her mount point, once, and
 * the later type tried (which was never this partition's) does not bury it under its own
 * complaint. */
TEST_F(LoopMountTest, MountsComplaintNamesTheMountPointAndStandsAlone) {
  std::string programs = dir_ + "/bin";
  std::filesystem::create_directories(programs);
  std::string fake = programs + "/mount";
  std::ofstream(fake)
      << "#!/bin/sh\n"
         "for a; do [ \"$a\" = ntfs-3g ] && { echo 'NTFS signature is missing.' >&2; "
         "exit 32; }; done\n"
         "echo \"mount: .: unknown filesystem type 'vfat'.\" >&2\n"
         "exit 32\n";
  ASSERT_EQ(chmod(fake.c_str(), 0755), 0);
  const char *const directories[] = {programs.c_str(), nullptr};
  RireVuvurSetProgramDirectories(directories);

  std::string captured = dir_ + "/errors";
  // Close-on-exec applies to this descriptor alone; the copy dup2 makes as stderr lacks the flag,
  // so the program started still writes into the file.
  int file = open(captured.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  fflush(stderr);
  int savedErr = dup(STDERR_FILENO);
  ASSERT_EQ(dup2(file, STDERR_FILENO), STDERR_FILENO);
  // "auto" is tried first and yields the vfat line, then "ntfs-3g" yields the signature line; only
  // the first may reach the caller.
  static const char *const types[] = {"auto", "ntfs-3g", nullptr};
  int result = RireVuvurMountDevice("/dev/null", partDir_.c_str(), false, types, "ro");
  // Stderr is restored before the expectations run, so nothing printed by them ends up in the
  // captured file.
  dup2(savedErr, STDERR_FILENO);
  close(savedErr);
  close(file);
  RireVuvurSetProgramDirectories(nullptr);
  EXPECT_EQ(result, RIREVUVUR_NO_MOUNTABLE_PARTITIONS);
  std::ifstream in(captured);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Comparing the whole text catches a leftover ".", a repeated line and the second type's
  // complaint alike.
  EXPECT_EQ(text, "mount: " + partDir_ + ": unknown filesystem type 'vfat'.\n");
}

TEST_F(LoopMountTest, OwnersAndReadersWritersMayMountAndUnmount) {
  FuseDiskHandle disk = {};
  std::string backing = dir_ + "/backing";
  std::ofstream(backing) << "disk";
  // The handle borrows the string's storage, so backing must stay alive and unchanged while disk
  // is in use.
  disk.backingPath = backing.data();
  LogCapture log;
  EXPECT_TRUE(RireVuvur_CanMount(&disk));
  EXPECT_TRUE(log.Saw("Current user owns '" + backing + "'. Allowing mount.\n"));

  // With mode 0600 the other user neither owns the file nor can read or write it, so both
  // questions must be answered no.
  ASSERT_EQ(chmod(backing.c_str(), 0600), 0);
  EXPECT_EQ(AsAnotherUser([&] { return RireVuvur_CanMount(&disk) ? 1 : 0; }), 0);
  EXPECT_EQ(AsAnotherUser([&] { return RireVuvur_CanUnmount(&disk) ? 1 : 0; }), 0);
  ASSERT_EQ(chmod(backing.c_str(), 0666), 0);
  // Mode 0666 lets the other user read and write without owning the file, and that is enough to
  // mount. Permission travels as exit code 1, which the set-up failures 99 and -1 cannot imitate.
  EXPECT_EQ(AsAnotherUser([&] { return RireVuvur_CanMount(&disk) ? 1 : 0; }), 1);

  // For a remote disk the file's mode no longer helps: it is still 0666, yet the other user may
  // not unmount.
  disk.isRemote = true;
  EXPECT_TRUE(RireVuvur_CanMount(&disk));
  EXPECT_EQ(AsAnotherUser([&] { return RireVuvur_CanUnmount(&disk) ? 1 : 0; }), 0);

  // A local disk whose backing file is gone may always be unmounted; root may unmount every disk,
  // whatever its path shows, and looks at nothing to be let.
  disk.isRemote = false;
  ASSERT_EQ(unlink(backing.c_str()), 0);
  EXPECT_EQ(AsAnotherUser([&] { return RireVuvur_CanUnmount(&disk) ? 1 : 0; }), 1);
  EXPECT_TRUE(RireVuvur_CanUnmount(&disk));
  EXPECT_TRUE(log.Saw("Current user is root. Allowing unmount of '" + backing + "'.\n"));
  // Root has no such exemption for mounting: with the backing file gone, even root is refused.
  EXPECT_FALSE(RireVuvur_CanMount(&disk));
}

}  // namespace
}  // namespace loopTest
