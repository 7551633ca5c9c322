/*
 * A thread that serves a peer names no file unless a judge is in scope: every by-name entry is
 * refused with EACCES and leaves the file system as it was; with a judge in scope, or once the
 * thread no longer serves, the same calls work.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "diskLibTestSupport.h"
#include "file.h"
#include "fileIO.h"
#include "fileLock.h"

namespace {

struct ByName {
  const char *name;
  /* Calls the entry on the files of dir; true when it did its work. */
  std::function<bool(const std::string &dir)> works;
};

std::vector<ByName> Entries() {
  return {
      {"open to read",
       [](const std::string &dir) {
         FileIODescriptor file;
         FileIO_Init(&file);
         bool opened = FileIO_Open(&file, (dir + "/file.bin").c_str(), FILEIO_OPEN_ACCESS_READ,
                                   FILEIO_OPEN) == FILEIO_SUCCESS;
         if (opened) {
           FileIO_Close(&file);
         }
         return opened;
       }},
      {"open created",
       [](const std::string &dir) {
         FileIODescriptor file;
         FileIO_Init(&file);
         bool opened = FileIO_Open(&file, (dir + "/new.bin").c_str(), FILEIO_OPEN_ACCESS_RW,
                                   FILEIO_OPEN_CREATE) == FILEIO_SUCCESS;
         if (opened) {
           FileIO_Close(&file);
         }
         return opened;
       }},
      {"open placed",
       [](const std::string &dir) {
         FileIODescriptor file;
         FileIO_Init(&file);
         bool opened = FileIO_OpenPlaced(&file, (dir + "/file.bin").c_str(),
                                         FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN) == FILEIO_SUCCESS;
         if (opened) {
           FileIO_Close(&file);
         }
         return opened;
       }},
      {"unlink",
       [](const std::string &dir) { return File_Unlink((dir + "/file.bin").c_str()) == 0; }},
      {"rename",
       [](const std::string &dir) {
         bool asRename = false;
         return File_Move((dir + "/file.bin").c_str(), (dir + "/moved.bin").c_str(), &asRename);
       }},
      {"make a directory",
       [](const std::string &dir) {
         return File_MakeDirectory((dir + "/sub").c_str(), 0755) == 0;
       }},
      {"attributes",
       [](const std::string &dir) {
         FileAttributes attributes;
         return File_GetAttributes((dir + "/file.bin").c_str(), &attributes) == 0;
       }},
      {"exists", [](const std::string &dir) { return File_Exists((dir + "/file.bin").c_str()); }},
      {"full path",
       [](const std::string &dir) {
         char *full = File_FullPath((dir + "/file.bin").c_str());
         free(full);
         return full != nullptr;
       }},
      {"temporary file",
       [](const std::string &dir) {
         char *made = nullptr;
         int fd = File_MakeTempEx(
             dir.c_str(), true,
             [](uint32_t n, void *) {
               char name[16];
               snprintf(name, sizeof name, "t%u", n);
               return strdup(name);
             },
             nullptr, &made);
         free(made);
         if (fd >= 0) {
           close(fd);
         }
         return fd >= 0;
       }},
      {"privileged open of a name not the program's own",
       [](const std::string &dir) {
         int fd = FileIO_PrivilegedPosixOpen((dir + "/file.bin").c_str(), O_RDONLY);
         if (fd >= 0) {
           close(fd);
         }
         return fd >= 0;
       }},
      {"lock",
       [](const std::string &dir) {
         int error = 0;
         FileLockToken *token =
             FileLock_Lock((dir + "/file.bin").c_str(), false, 0, &error, nullptr);
         if (token != nullptr) {
           FileLock_Unlock(token, &error, nullptr);
         }
         return token != nullptr;
       }},
  };
}

/* The names in dir with their sizes: what a refused call must leave alone. */
std::vector<std::string> State(const std::string &dir) {
  std::vector<std::string> state;
  for (const auto &entry : std::filesystem::recursive_directory_iterator(dir)) {
    std::string line = entry.path().string();
    if (entry.is_regular_file()) {
      line.append(":").append(std::to_string(entry.file_size()));
    }
    state.push_back(line);
  }
  std::sort(state.begin(), state.end());
  return state;
}

TEST(FilePeerMark, AThreadServingAPeerWithNoJudgeNamesNoFile) {
  TempDir dir;
  for (const ByName &entry : Entries()) {
    SCOPED_TRACE(entry.name);
    std::filesystem::remove_all(dir.path() + "/sub");
    for (const char *name : {"new.bin", "moved.bin"}) {
      std::filesystem::remove(dir.path() + "/" + name);
    }
    WritePatternFile(dir.path() + "/file.bin", 100);
    std::vector<std::string> before = State(dir.path());
    bool refused = false;
    int error = 0;
    std::thread serving([&] {
      EXPECT_FALSE(FileIO_SetServingPeer(true));
      errno = 0;
      refused = !entry.works(dir.path());
      error = errno;
      EXPECT_TRUE(FileIO_SetServingPeer(false));
    });
    serving.join();
    EXPECT_TRUE(refused);
    EXPECT_EQ(error, EACCES);
    EXPECT_EQ(State(dir.path()), before);

    // With a judge in scope, and on a thread that serves no one, the same call works.
    std::thread judged([&] {
      FileIO_SetServingPeer(true);
      EXPECT_FALSE(FileIO_SetJudgeInScope(true));
      EXPECT_TRUE(entry.works(dir.path()));
      EXPECT_TRUE(FileIO_SetJudgeInScope(false));
      FileIO_SetServingPeer(false);
    });
    judged.join();
    WritePatternFile(dir.path() + "/file.bin", 100);
    std::filesystem::remove_all(dir.path() + "/sub");
    std::filesystem::remove(dir.path() + "/new.bin");
    EXPECT_TRUE(entry.works(dir.path()));
  }
}

/* The names the recorder heard of as made. */
void NoteMade(void *data, int, const char *name, int) {
  static_cast<std::vector<std::string> *>(data)->push_back(name);
}

/* The program's own work done with the peer's scope lifted (a log rotated inside a put's
 * recording) makes files the peer's recorder never hears of; the recorder is back after. */
TEST(FilePeerMark, LiftingThePeerScopeLiftsTheMadeFileRecorderTooAndPutsItBack) {
  TempDir dir;
  std::vector<std::string> made;
  const FileIOMadeRecorder recorder = {NoteMade, nullptr, &made};
  auto create = [&](const char *name) {
    FileIODescriptor file;
    FileIO_Init(&file);
    ASSERT_EQ(FileIO_Open(&file, (dir.path() + "/" + name).c_str(), FILEIO_OPEN_ACCESS_WRITE,
                          FILEIO_OPEN_CREATE_SAFE),
              FILEIO_SUCCESS);
    FileIO_Close(&file);
  };
  EXPECT_EQ(FileIO_SetMadeRecorder(&recorder), nullptr);
  FileIOPeerScope lifted = FileIO_LiftPeerScope();
  create("own.log");
  FileIO_RestorePeerScope(&lifted);
  create("peer.bin");
  EXPECT_EQ(FileIO_SetMadeRecorder(nullptr), &recorder);
  EXPECT_EQ(made, std::vector<std::string>{"peer.bin"});
}

}  // namespace
