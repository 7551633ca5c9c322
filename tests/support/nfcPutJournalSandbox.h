/*
 * Test support: every test program that puts disks keeps the server's journal of puts in a folder
 * of its own, made for the run and removed after it, so that runs side by side never read each
 * other's entries and no run writes the host's own journal folder.
 */
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

extern const char *gNfcPutJournalFolder;
void NfcReleasePutJournalFolder(void);

class NfcPutJournalSandbox : public ::testing::Environment {
 public:
  void SetUp() override {
    char folder[] = "/tmp/ostrel-nfcput-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
    gNfcPutJournalFolder = folder_.c_str();
  }
  void TearDown() override {
    gNfcPutJournalFolder = nullptr;
    NfcReleasePutJournalFolder();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

 private:
  std::string folder_;
};

inline ::testing::Environment *const gNfcPutJournalSandbox =
    ::testing::AddGlobalTestEnvironment(new NfcPutJournalSandbox);
