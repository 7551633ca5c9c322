/*
 * Test support for the sparse kind: an AIO manager that records every transfer and can fail or
 * hold back chosen ones, and a fixture that creates a sparse file and opens it as a bare sparse
 * extent record with its grain metadata.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../../lib/divuvov/sparseInt.h"
#include "aioMgr.h"
#include "diskLibTestSupport.h"
#include "divuVov.h"
#include "fileIO.h"
#include "objLib.h"
#include "sparse.h"

/* One transfer the recording manager saw. */
struct RecordedTransfer {
  bool isWrite;
  uint64_t offset;
  uint64_t numBytes;
  uint32_t numEntries;
};

/* Runs over the "Simple" manager's handles: the same files, every transfer recorded. A transfer
 * for which failWhen answers true completes with an errno error; while holding is set,
 * transfers with a completion wait in held until ReleaseHeld. */
class RecordingManager {
 public:
  RecordingManager() {
    ops_ = *gAIOMgrs[0];
    ops_.name = "Recording";
    ops_.queue = Queue;
    Current() = this;
    EXPECT_TRUE(AIOMgr_AddMgr(&ops_));
  }
  ~RecordingManager() {
    AIOMgr_DelMgr(&ops_);
    Current() = nullptr;
  }
  RecordingManager(const RecordingManager &) = delete;
  RecordingManager &operator=(const RecordingManager &) = delete;

  std::vector<RecordedTransfer> transfers;
  std::function<bool(const RecordedTransfer &)> failWhen;
  bool holding = false;
  /* While holding, only the transfers it answers true for are held (all when unset). */
  std::function<bool(const RecordedTransfer &)> holdWhen;

  size_t HeldCount() const { return held_.size(); }
  /* Runs the held transfers, oldest first (and any they queue while holding is off). */
  void ReleaseHeld() {
    holding = false;
    while (!held_.empty()) {
      Held next = held_.front();
      held_.erase(held_.begin());
      gAIOMgrs[0]->queue(next.handle, next.entries.data(),
                         static_cast<uint32_t>(next.entries.size()), next.isWrite, next.offset,
                         next.numBytes, next.token, next.completion, next.completionData);
    }
  }
  /* Completes the transfers held now with an I/O error, oldest first; transfers queued by their
   * completions are held if holding is still set. */
  void FailHeld() {
    std::vector<Held> now;
    now.swap(held_);
    for (const Held &held : now) {
      held.completion(held.completionData, held.token, 0,
                      AIOMgr_MakeError(AIOMGR_ERROR_ERRNO, EIO));
    }
  }
  size_t Reads() const {
    size_t count = 0;
    for (const RecordedTransfer &t : transfers) {
      count += t.isWrite ? 0 : 1;
    }
    return count;
  }

 private:
  struct Held {
    AIOMgrHandle *handle;
    std::vector<struct iovec> entries;
    bool isWrite;
    uint64_t offset;
    uint64_t numBytes;
    uint32_t token;
    AIOMgrCompletion completion;
    void *completionData;
  };

  static RecordingManager *&Current() {
    static RecordingManager *current = nullptr;
    return current;
  }

  static AIOMgrError Queue(AIOMgrHandle *handle, const struct iovec *entries, uint32_t numEntries,
                           bool isWrite, uint64_t offset, uint64_t numBytes, uint32_t token,
                           AIOMgrCompletion completion, void *completionData) {
    RecordingManager *self = Current();
    RecordedTransfer transfer = {isWrite, offset, numBytes, numEntries};
    self->transfers.push_back(transfer);
    if (self->failWhen && self->failWhen(transfer)) {
      AIOMgrError error = AIOMgr_MakeError(AIOMGR_ERROR_ERRNO, EIO);
      if (completion == nullptr) {
        return error;
      }
      completion(completionData, token, 0, error);
      return AIOMGR_ERROR_ASYNC;
    }
    if (self->holding && completion != nullptr && (!self->holdWhen || self->holdWhen(transfer))) {
      self->held_.push_back({handle, std::vector<struct iovec>(entries, entries + numEntries),
                             isWrite, offset, numBytes, token, completion, completionData});
      return AIOMGR_ERROR_ASYNC;
    }
    return gAIOMgrs[0]->queue(handle, entries, numEntries, isWrite, offset, numBytes, token,
                              completion, completionData);
  }

  AIOMgrOps ops_;
  std::vector<Held> held_;
};

/* Keeps path's text: the string must outlive the parameters. */
inline SparseExtentCreateParams MonolithicParams(const std::string &path, uint64_t capacity,
                                                 uint64_t grainSize = 128) {
  SparseExtentCreateParams params = {};
  params.fileName = path.c_str();
  params.capacity = capacity;
  params.grainSize = grainSize;
  params.headerMode = SPARSE_HEADER_MODE_SPARSE;
  return params;
}

/* A sparse file opened as a bare extent record, with its directory and table caches. */
class SparseExtentFixture : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(ObjLib_Init()); }
  void TearDown() override {
    CloseExtent();
    for (uint32_t handle : extraHandles_) {
      ObjLib_Close(&handle);
    }
    recording_.reset();
    ObjLib_Exit();
  }

  /* The recording manager, registered until the test's handles are closed. */
  RecordingManager &Recording() {
    if (!recording_) {
      recording_ = std::make_unique<RecordingManager>();
    }
    return *recording_;
  }

  /* Creates path with params and opens it through manager. */
  void CreateAndOpen(const SparseExtentCreateParams &params, const char *manager = "Simple") {
    DivuVovError error = SparseExtentCreate(&params);
    ASSERT_TRUE(DivuVov_IsSuccess(error)) << DivuVov_Err2String(error);
    OpenExtent(params.fileName, manager);
  }

  void OpenExtent(const std::string &path, const char *manager = "Simple") {
    path_ = path;
    ObjLibOpenParams open = {};
    open.path = path_.c_str();
    open.access = FILEIO_OPEN_ACCESS_RW;
    open.openAction = FILEIO_OPEN;
    open.managerName = manager;
    ObjLibError error = ObjLib_Open(&open, &handle_);
    ASSERT_TRUE(ObjLib_IsSuccess(error)) << ObjLib_Err2String(error);
    memset(&extent_, 0, sizeof extent_);
    extent_.fileName = const_cast<char *>(path_.c_str());
    extent_.objHandle = handle_;
    ASSERT_TRUE(DivuVov_IsSuccess(SparseExtentReadHeader(handle_, &extent_.header)));
    if (extent_.header.magicNumber != SPARSE_MAGICNUMBER) {
      extent_.isLegacy = true;
      ASSERT_TRUE(DivuVov_IsSuccess(SparseExtentReadLegacyHeader(handle_, &extent_.legacyHeader)));
    }
    uint64_t size = 0;
    ASSERT_TRUE(ObjLib_IsSuccess(ObjLib_GetSize(handle_, &size)));
    extent_.endOfDataSector = size / 512;
  }

  /* The grain metadata of an extent opened for I/O. */
  void LoadGrainMD() {
    grainMD_ = {};
    extent_.grainMD = &grainMD_;
    DivuVovError error = GTCacheLoadGD(&extent_);
    ASSERT_TRUE(DivuVov_IsSuccess(error)) << DivuVov_Err2String(error);
    grainMD_.gtCache = GTCacheCreate(grainMD_.numGTs, grainMD_.gtBytes);
  }

  void CloseExtent() {
    if (extent_.grainMD != nullptr) {
      GTCacheFree(grainMD_.gtCache);
      GDCacheFree(grainMD_.gdCache);
      extent_.grainMD = nullptr;
    }
    if (handle_ != 0) {
      ObjLib_Close(&handle_);
      handle_ = 0;
    }
  }

  TempDir dir_;
  std::string path_;
  std::unique_ptr<RecordingManager> recording_;
  std::vector<uint32_t> extraHandles_; /* closed at the end of the test */
  uint32_t handle_ = 0;
  SparseExtent extent_ = {};
  SparseGrainMD grainMD_ = {};
};
