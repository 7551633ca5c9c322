/*
 * A served disk's whole life with its directory swapped for a link out of the tree right after
 * each open of a file in it: each open is held (open permission events, which need root) until
 * the swap is made.
 */
#include <gtest/gtest.h>

#include <string>

#include "nfcServerDiskLife.h"

namespace {

TEST_F(NfcServerDiskLifeTest, ADirectorySwappedForALinkOutRightAfterAnOpenInItLeadsNowhere) {
  std::string unavailable = OpenGate::Unavailable();
  if (!unavailable.empty()) {
    GTEST_SKIP() << "cannot hold the server's opens: " << unavailable;
  }
  ExpectSwapsLeadNowhere(true);
}

}  // namespace
