/*
 * Lock tokens kept inside the process: a shared or exclusive hold per normalised path. Holders
 * in other processes are not seen; the lock directories beside the files replace this.
 */
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "file.h"
#include "fileLock.h"

struct FileLockToken {
  uint32_t signature;
  bool exclusive;
  std::string path;
};

namespace {

constexpr uint32_t kTokenSignature = 0x4B434C46; /* "FLCK" */

struct Holders {
  int shared = 0;
  bool exclusive = false;
};

std::mutex gHoldersLock;
std::map<std::string, Holders> *gHolders = new std::map<std::string, Holders>;

}  // namespace

FileLockToken *FileLock_Lock(const char *filePath, bool readOnly, uint32_t msecMaxWaitTime,
                             int *err, MsgList **msgs) {
  (void)msgs;
  char *fullPath = filePath == nullptr ? nullptr : File_FullPath(filePath);
  if (fullPath == nullptr) {
    *err = EINVAL;
    return nullptr;
  }
  std::string path = fullPath;
  free(fullPath);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(msecMaxWaitTime);
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(gHoldersLock);
      Holders &holders = (*gHolders)[path];
      bool free = readOnly ? !holders.exclusive : !holders.exclusive && holders.shared == 0;
      if (free) {
        if (readOnly) {
          holders.shared++;
        } else {
          holders.exclusive = true;
        }
        *err = 0;
        return new FileLockToken{kTokenSignature, !readOnly, path};
      }
    }
    if (msecMaxWaitTime != 0xFFFFFFFF && std::chrono::steady_clock::now() >= deadline) {
      *err = 0;
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool FileLock_Unlock(const FileLockToken *lockToken, int *err, MsgList **msgs) {
  (void)msgs;
  if (lockToken == nullptr || lockToken->signature != kTokenSignature) {
    if (err != nullptr) {
      *err = EINVAL;
    }
    return false;
  }
  {
    std::lock_guard<std::mutex> guard(gHoldersLock);
    auto found = gHolders->find(lockToken->path);
    if (found != gHolders->end()) {
      if (lockToken->exclusive) {
        found->second.exclusive = false;
      } else if (found->second.shared > 0) {
        found->second.shared--;
      }
      if (!found->second.exclusive && found->second.shared == 0) {
        gHolders->erase(found);
      }
    }
  }
  delete lockToken;
  if (err != nullptr) {
    *err = 0;
  }
  return true;
}
