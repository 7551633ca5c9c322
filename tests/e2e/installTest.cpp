/*
 * The install step: the program lands set-uid root where users run it, with its man page, and the
 * installed copy does the main job for a user who is not root.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "e2eFixture.h"

namespace e2e {
namespace {

class Install : public E2eTest {};

TEST_F(Install, PutsTheProgramSetUidRootWithItsManPageAndAUserMountsWithIt) {
  std::string prefix = dir_ + "/prefix";
  ProgramResult installed =
      RunProgram(OSTREL_CMAKE_COMMAND, {"--install", OSTREL_BUILD_DIR, "--prefix", prefix},
                 Environment(false));
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;

  std::string program = prefix + "/bin/rireVuvur";
  struct stat status;
  ASSERT_EQ(stat(program.c_str(), &status), 0) << installed.out;
  EXPECT_EQ(status.st_uid, 0u);
  EXPECT_EQ(status.st_mode & 07777, 04755u);
  std::string manPage = ReadWholeFile(prefix + "/share/man/man1/rireVuvur.1");
  EXPECT_EQ(manPage.rfind(".TH RIREVUVUR 1", 0), 0u) << manPage.substr(0, 80);

  std::string disk =
      MakeFlatExt4Disk("disk", {{"note.txt", "read by the installed program\n"}}, true);
  std::string part = MakeDirectory("part", true);
  const std::vector<std::string> asNobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                             "--clear-groups"};
  ProgramResult mounted = RunProgram(program, {disk, part}, Environment(true), asNobody);
  ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
  EXPECT_EQ(ReadWholeFile(part + "/note.txt"), "read by the installed program\n");
  ProgramResult unmounted = RunProgram(program, {"-d", part}, Environment(true), asNobody);
  EXPECT_EQ(unmounted.status, 0) << unmounted.out << unmounted.err;
  EXPECT_FALSE(IsMountPoint(part));
  EXPECT_TRUE(RunFiles().empty());
}

}  // namespace
}  // namespace e2e
