/*
 * The sweep of ended puts when the folder an entry names leads into a FUSE file system that never
 * answers (in a mount namespace of the test's own): the session that starts the sweep is served
 * whole all the same, and the waiting sweep holds no other entry, so that another ended put is
 * still finished, by a later sweep or by the next put of its name.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "nfcPutOnPassThrough.h"
#include "stuckFuseMount.h"

namespace {

class NfcPutSweepStuckTest : public NfcPutKilledFixture {
 protected:
  /* The request limit of every session here, by which the waiting sweep is judged left waiting
   * too: long enough for any put to answer on a loaded machine. */
  static constexpr uint32_t kStuckLimitMs = 30000;

  void SetUp() override {
    std::string reason = NoMountsOfOurOwn(true);
    if (!reason.empty()) {
      GTEST_SKIP() << reason;
    }
    NfcPutKilledFixture::SetUp();
    servedKeepsLimit_ = true;
  }
  void TearDown() override {
    Unstick();
    if (!IsSkipped()) {
      NfcPutKilledFixture::TearDown();
    }
  }

  /* The journal's entries in the order a listing gives them, the sweep's order. */
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    if (DIR *listing = opendir(journal_.c_str())) {
      while (struct dirent *entry = readdir(listing)) {
        if (entry->d_name[0] != '.') {
          names.emplace_back(entry->d_name);
        }
      }
      closedir(listing);
    }
    return names;
  }

  /* A put over killed before its swap-in in each of two folders; the folder of the entry a sweep
   * comes to first is moved aside and a file system that never answers mounted at its name, so
   * that the sweep waits there before it comes to the other entry. sub_ is left the other's. */
  void LayStuckAndEnded(std::vector<std::string> *newNames) {
    Fresh(true);
    ASSERT_FALSE(RunKilledPut(true, 0, 0));
    int swapIn = gKill->stepsBeforeSwapIn.load();
    ASSERT_GT(swapIn, 0);
    *newNames = PutCutNames(sub_);
    std::vector<std::pair<std::string, std::string>> entryOf; /* entry, folder */
    for (const std::string &folder : {root_ + "/one", root_ + "/two"}) {
      std::filesystem::create_directory(folder);
      sub_ = folder;
      gWaiting.folder = folder + "/";
      std::vector<std::string> before = Entries();
      Fresh(true);
      oldNames_[folder] = PutCutNames(folder);
      ASSERT_TRUE(RunKilledPut(true, swapIn / 2, 0));
      ASSERT_NE(PutCutNames(folder), *newNames) << "the killed put left nothing to finish";
      for (const std::string &entry : Entries()) {
        if (std::find(before.begin(), before.end(), entry) == before.end()) {
          entryOf.emplace_back(entry, folder);
        }
      }
    }
    ASSERT_EQ(entryOf.size(), 2u);
    std::vector<std::string> listed = Entries();
    auto rank = [&](const std::string &entry) {
      return std::find(listed.begin(), listed.end(), entry) - listed.begin();
    };
    bool oneFirst = rank(entryOf[0].first) < rank(entryOf[1].first);
    stuck_ = entryOf[oneFirst ? 0 : 1].second;
    sub_ = entryOf[oneFirst ? 1 : 0].second;
    gWaiting.folder = sub_ + "/";
    left_ = PutCutNames(sub_);
    ASSERT_EQ(rename(stuck_.c_str(), (stuck_ + "-aside").c_str()), 0);
    std::string why;
    device_ = MountNeverAnswering(stuck_, 0, &why);
    ASSERT_GE(device_, 0) << why;
  }

  /* The file system's connection ended: the sweep waiting in it returns. */
  void Unstick() {
    if (device_ < 0) {
      return;
    }
    close(device_);
    device_ = -1;
    for (int i = 0; i < 20000 && NfcPutSweepsAlive() > 0; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a bound on a hang only
    }
    EXPECT_EQ(NfcPutSweepsAlive(), 0u) << "the sweep never returned";
    for (int i = 0; i < 20000 && NfcServerAbandonedCount() > 0; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(umount2(stuck_.c_str(), MNT_DETACH), 0) << strerror(errno);
  }

  std::string stuck_;
  std::vector<std::string> left_; /* what the other folder's killed put left */
  std::map<std::string, std::vector<std::string>> oldNames_; /* each folder's before its put */
  int device_ = -1;
};

/* The first session of a server starts the sweep, which waits in the folder that never answers:
 * that session's own put is done all the same, and the ended put of the other folder is finished
 * by a later sweep (once the waiting one is past the time limit) or by the next put of its name,
 * whose entry no waiting sweep holds. */
TEST_F(NfcPutSweepStuckTest, AFolderThatNeverAnswersStallsNoSessionAndHoldsNoOtherEntry) {
  struct Row {
    const char *what;
    bool byASweep; /* else by the next put of the name */
  };
  for (const Row &row :
       {Row{"by a later sweep", true}, Row{"by the next put of its name", false}}) {
    SCOPED_TRACE(row.what);
    sub_ = root_ + "/sub";
    gWaiting.folder = sub_ + "/";
    std::vector<std::string> newNames;
    ASSERT_NO_FATAL_FAILURE(LayStuckAndEnded(&newNames));
    ASSERT_NE(left_, newNames);
    gNfcTimeouts.requestTimeoutMs = kStuckLimitMs;
    NfcPutSweepDue(true);
    const std::string elsewhere = root_ + "/elsewhere";
    std::filesystem::remove_all(elsewhere);
    std::filesystem::create_directory(elsewhere);
    EXPECT_EQ(PutServed(false, NoDeletesNorRenames, "b.plax", elsewhere), PUTFILE_DONE)
        << "the session that started the sweep was cut while the sweep waited";
    EXPECT_EQ(NfcServerAbandonedCount(), 0u) << "a session was left waiting in the sweep";
    if (row.byASweep) {
      // Past the time limit the waiting sweep is left where it is, and a later one skips its
      // entry: servers start until one starts a sweep.
      SweepAsAServerStarts();
    } else {
      EXPECT_EQ(PutAgain(true), PUTFILE_DONE);
    }
    // A put killed before its swap-in: a sweep gives the old disk back, the next put the new one.
    EXPECT_EQ(PutCutNames(sub_), row.byASweep ? oldNames_[sub_] : newNames)
        << "the other ended put was left";
    EXPECT_TRUE(NfcWholeDiskContent(sub_ + "/new.plax") == (row.byASweep ? old_ : sent_));
    ASSERT_NO_FATAL_FAILURE(Unstick());
    std::filesystem::remove(stuck_);
    std::filesystem::remove_all(stuck_ + "-aside");
    std::filesystem::remove_all(sub_);
    gNfcTimeouts.requestTimeoutMs = 30000;
  }
}

}  // namespace
