/*
 * The ordinary roads table (nfcOrdinaryRoads.h) for the link kinds a test without root can make:
 * a plain disk, an extent that is a link in the tree, an extent in a folder reached by a link, and
 * a tree served through a link in its own path.
 */
#include <gtest/gtest.h>

#include "nfcOrdinaryRoads.h"

namespace {

using ordinary_roads::AllRoads;
using ordinary_roads::CellName;
using ordinary_roads::LinkKind;
using ordinary_roads::OrdinaryRoadsTest;

TEST_P(OrdinaryRoadsTest, TheRoadWorksAsOnAPlainDisk) {
  RunCell();
}

INSTANTIATE_TEST_SUITE_P(
    Links, OrdinaryRoadsTest,
    ::testing::Combine(::testing::Values(LinkKind::kPlain, LinkKind::kExtentLink,
                                         LinkKind::kFolderLink, LinkKind::kLinkedTree),
                       ::testing::ValuesIn(AllRoads())),
    CellName);

}  // namespace
