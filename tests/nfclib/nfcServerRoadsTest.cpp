/*
 * The server's plain roads in a program that binds no disk library: the server's confinement is
 * its own, whatever the host program links. Every road of the shared table holds here as it does
 * beside the disk library.
 */
#include <gtest/gtest.h>

#include "nfcServerRoads.h"

namespace {

class NfcServerUnboundRoadTest : public NfcServerRoadFixture {
 protected:
  bool BindsDiskLibrary() const override { return false; }
};

TEST_F(NfcServerUnboundRoadTest, TheProgramBindsNoDiskLibrary) {
  // Without the binding no judge reaches the disk library: the roads below meet only the
  // server's own.
  EXPECT_FALSE(Nfc_DivuVov_SetPathJudge(nullptr, nullptr));
}

TEST_F(NfcServerUnboundRoadTest, ALinkChainLongerThanPathMaxOutOfTheTreeIsRefusedOnEveryRoad) {
  ExpectAnOverlongChainOutRefused(PlainRoads());
}

TEST_F(NfcServerUnboundRoadTest, ADirectorySwappedForALinkOutAfterTheCheckLeadsNowhere) {
  ExpectASwapAfterTheCheckLeadsNowhere(PlainRoads());
}

TEST_F(NfcServerUnboundRoadTest, ARaceSwappingADirectoryForALinkOutNeverReachesOutside) {
  ExpectARaceNeverReachesOutside(PlainRoads(), 100);
}

}  // namespace
