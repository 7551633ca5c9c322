/*
 * The mount library's error texts, as every front-end message shows them.
 */
#include <gtest/gtest.h>

#include "rireVuvur.h"

namespace {

// Checks the error lookup against a full second copy of its texts, so that a changed text or a
// shifted code in the library shows up as a failure here. Each row pairs a code with its text. One
// test walks the rows, comparing the text and asking twice to see the same pointer come back; the
// other probes the codes just outside the rows, which must give null. A code added to the library
// needs a row here and a higher upper probe.
struct ErrorText {
  int code;
  const char *text;
};

// The comparison is exact, so double spaces and full stops count, and some texts end without one.
// Adjacent literals are joined with nothing between them, which is why a split row keeps its space
// before the closing quote.
constexpr ErrorText kTexts[] = {
    {0, "The operation completed successfully"},
    {1, "Could not find the specified mountpoint"},
    {2, "The mountpoint is already in use"},
    {3, "Could not find the specified virtual disk"},
    {4, "The specified disk is not mounted"},
    {5, "The specified disk is already mounted"},
    {6, "The virtual disk specified is invalid."},
    {7, "It is not safe to mount the virtual disk.  It may be in use."},
    {8, "Cannot open the virtual disk"},
    {9, "Cannot read or parse the partition table on the virtual disk."},
    {10,
     "Could not find the umount application in a standard system directory such as /bin "
     "/usr/bin or /sbin"},
    {11,
     "Could not find the mount application in a standard system directory such as /bin "
     "/usr/bin or /sbin"},
    {12, "The unmount failed"},
    {13,
     "The virtual disk does not have any partitions that the host system knows how to "
     "mount"},
    {14, "An invalid partition number was specified"},
    {15, "Insufficient permissions to perform this operation"},
    {16, "Insufficient permissions to access this virtual disk."},
    {17,
     "Error accessing metadata.  You may not have sufficient permission to access this "
     "disk or the metadata may be corrupted."},
    {18,
     "The metadata for this disk is locked. Please check for other virtual disk mounter "
     "applications running."},
    {19, "Another process is performing an operation on this mounted virtual disk"},
    {20, "Cannot create directory '/var/run/ostrel/fuse'"},
    {21, "This application must be run setuid root"},
    {22, "A loop device operation failed"},
    {23, "The Ostrel fuse daemon failed to start"},
    {24, "An internal error has occurred.  Please contact Ostrel support."},
    {25, "A system call has failed"},
    {26, "Unable to get qorDivuVov onnection details."},
    {27, "Nothing mounted at the given mountpoint"},
    {28,
     "Cannot mount virtual disks on this system. There is a known bug in certain SUSE "
     "kernels that can cause your host to hang when mounting a virtual disk.  To mount "
     "virtual disks on this system, you will have to upgrade to 2.6.27.21 or use a "
     "non-SUSE kernel."},
    {29, "All loop devices on the host are in use."},
};

// The code is streamed into each check because a failure inside the loop would not otherwise tell
// which row it came from.
TEST(ErrorText, EveryCodeHasItsEnglishText) {
  for (const ErrorText &expected : kTexts) {
    const char *text = RireVuvur_GetErrorText(expected.code);
    ASSERT_NE(text, nullptr) << expected.code;
    EXPECT_STREQ(text, expected.text) << expected.code;
    // Kept for the life of the process: the same text every time.
    EXPECT_EQ(RireVuvur_GetErrorText(expected.code), text);
  }
}

// The rows run from 0 to 29, so -1 and 30 are the nearest codes on either side.
TEST(ErrorText, CodesOutsideTheTableHaveNone) {
  EXPECT_EQ(RireVuvur_GetErrorText(-1), nullptr);
  EXPECT_EQ(RireVuvur_GetErrorText(30), nullptr);
}

}  // namespace
