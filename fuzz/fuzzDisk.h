/*
 * Disks for the disk-format targets: an input holding one or more files, written into the
 * scratch directory, opened through the library's public open and read (and, when asked,
 * written) through the public read and write path.
 *
 * Input: one byte of settings, then the files separated by kFileSeparator. Settings bit 0 opens
 * the disk for writing: a few sectors are written, read back, and read again after the disk is
 * closed and opened anew. Bit 1 first checks the disk, bit 2 then repairs what the check found.
 * The disk opens with its parents (the chain of a child: parent hints, parent opens, content id
 * checks), as the program opens disks; bit 3 opens it alone.
 * Inside a file, kZeroRun followed by a 32-bit little-endian count stands for that many zero bytes
 * (a file grows to at most kMaxFileSize), so that disks with blocks of megabytes stay small inputs.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fuzz {

inline const std::string kFileSeparator("\0\xffOSTREL-FILE\xff\0", 15);
inline const std::string kZeroRun("\xffZEROS\xff", 7);
/* Large enough for tables and blocks of every format at offsets far apart; the metadata a disk
 * reads grows with its file, and a larger bound only makes single inputs slow (seconds each). */
constexpr uint64_t kMaxFileSize = 64ull << 20;

struct DiskInput {
  uint8_t settings = 0;
  std::vector<std::string> files;
};

/* At most maxFiles files, still packed; missing ones are empty. */
DiskInput SplitDiskInput(const uint8_t *data, size_t size, size_t maxFiles);
/* Writes a packed file into the scratch directory; its full path. */
std::string WriteDiskFile(const std::string &name, const std::string &packed);

/* The input of files, long runs of zeros written as zero runs. */
std::string JoinDiskInput(uint8_t settings, const std::vector<std::string> &files);

/* Opens the disk at path (read-only, or for writing when write is set; with its parents when
 * parents is set), reads its first, middle and last sectors, and checks that what it reports and
 * reads holds together. True when the disk opened. */
bool ExerciseDisk(const std::string &path, bool write, bool parents);

/* Whether the settings of an input open the disk with its parents (bit 3 clear). */
inline bool OpensParents(uint8_t settings) {
  return (settings & 8) == 0;
}

/* Checks the disk at path and, with repair, repairs what the check found; a disk repaired must
 * check clean and open. True when the check ran. */
bool CheckDisk(const std::string &path, bool repair);

/* The whole road for the settings of an input: check (and repair) when asked, then the open,
 * reads and writes of ExerciseDisk. */
bool DriveDisk(const std::string &path, uint8_t settings);

/* The files a writer made: each named file of a fresh directory that make fills, read back
 * ("" when absent). */
std::vector<std::string> FilesMadeBy(void (*make)(const std::string &directory),
                                     const std::vector<std::string> &names);

/* Initialises the disk library once. */
void SetUpDiskLibrary();

}  // namespace fuzz
