/*
 * Root tests of the server's puts on a file system of the test's own: the FUSE pass-through
 * (passThroughMount.h, rename flags passed through) mounted at the put's folder or at the
 * server's journal of puts, in a mount namespace of the test's own (EnterPrivateMounts). For the
 * test programs whose include path has both of those headers (tests/nfclib_root).
 */
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "nfcPutCut.h"
#include "passThroughMount.h"
#include "smallFileSystem.h"

/* Why the test cannot mount file systems of its own here (a FUSE one too, when fuse); empty when
 * it can. */
inline std::string NoMountsOfOurOwn(bool fuse) {
  std::string reason = EnterPrivateMounts();
  if (reason.empty() && fuse && access("/dev/fuse", R_OK | W_OK) != 0) {
    reason = "/dev/fuse is missing: no FUSE file system can be mounted here";
  }
  return reason;
}

/* A put fixture (Base: NfcPutCutFixture or one made from it) whose put's folder, or whose journal
 * folder when JournalOnMount(), is the pass-through's mount of a backing folder beside the served
 * tree. */
template <typename Base>
class NfcPutOnPassThrough : public Base {
 protected:
  /* The journal folder is the mount (its user's alone, as the server asks), else the put's. */
  virtual bool JournalOnMount() const { return false; }

  void SetUp() override {
    std::string reason = NoMountsOfOurOwn(true);
    if (!reason.empty()) {
      GTEST_SKIP() << reason;
    }
    Base::SetUp();
    fixtureUp_ = true;
    if (this->IsSkipped() || this->HasFatalFailure()) {
      return;
    }
    bool journal = JournalOnMount();
    backing_ = this->dir_ / (journal ? "journal-backing" : "backing");
    if (journal) {
      ASSERT_EQ(mkdir(backing_.c_str(), 0700), 0);
    } else {
      std::filesystem::create_directory(backing_);
    }
    mount_ =
        std::make_unique<PassThroughMount>(backing_, journal ? this->journal_ : this->sub_, true);
    ASSERT_TRUE(mount_->mounted()) << "the FUSE file system could not be mounted";
  }
  void TearDown() override {
    if (fixtureUp_) {
      Base::TearDown();
    }
    mount_.reset();
  }
  /* The put's folder when it is the mount: emptied through its backing folder. */
  void EmptyFolder() override {
    if (JournalOnMount()) {
      Base::EmptyFolder();
      return;
    }
    for (const auto &entry : std::filesystem::directory_iterator(backing_)) {
      std::filesystem::remove_all(entry.path());
    }
  }

  bool fixtureUp_ = false;
  std::string backing_;
  std::unique_ptr<PassThroughMount> mount_;
};
