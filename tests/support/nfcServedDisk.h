/*
 * Test support: a disk for this system's NFC server to serve behind the authorization-service
 * double (nfcBehindAuthd.h), with the TLS set-up of tlsTestFixture.h.
 */
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "authdDouble.h"
#include "diskLibTestSupport.h"
#include "flatImage.h"
#include "nfcLib.h"
#include "nfcPutJournalSandbox.h"
#include "tlsTestFixture.h"

/* A flat disk in a directory of its own, for a server behind the service double (service_, which
 * the test starts) to serve. */
class NfcServedDiskTest : public TlsTest {
 protected:
  /* For SetUp: the disk of sectors sectors, ddb more lines for its database. */
  void SetUpDisk(size_t sectors, const char *ddb = "") {
    TlsTest::SetUp();
    savedTimeouts_ = gNfcTimeouts;
    ASSERT_TRUE(Nfc_Init(1, -1, -1, 10000, 5000, -1, -1, 0, nullptr, true));
    root_ = std::filesystem::canonical(dir_.path()).string();
    diskPath_ = root_ + "/flat.plax";
    expected_ = MakeFlatDisk(diskPath_, sectors, 9, ddb);
    ASSERT_FALSE(expected_.empty());
  }

  void TearDown() override {
    service_.reset();
    gNfcTimeouts = savedTimeouts_;
    Nfc_DivuVov_Exit();
    TlsTest::TearDown();
  }

  TempDir dir_;
  std::string root_;
  std::string diskPath_;
  std::vector<uint8_t> expected_;
  std::unique_ptr<AuthdDouble> service_;
  NfcTimeouts savedTimeouts_;
};
