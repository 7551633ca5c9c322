/*
 * The NFC library's settings: time-outs and path callbacks set by Nfc_Init, the legal session-state
 * transitions, the memory that sessions reserve and its limits, and the two log writers.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>

#include "diskLibTestSupport.h"
#include "nfcLibInt.h"

namespace {

// Nfc_Init takes the log level first; it comes last here so that it can default to 1. No path
// callbacks are passed, and the final false leaves the disk library's wrappers unbound.
bool InitWith(int32_t accept, int32_t request, int32_t read, int32_t write, int32_t fssrvr,
              int32_t fssrvrWrite, int32_t pings, uint32_t logLevel = 1) {
  return Nfc_Init(logLevel, accept, request, read, write, fssrvr, fssrvrWrite, pings, nullptr,
                  false);
}

// The settings are process-wide, so the test saves them first and puts them back at the end. Its
// steps build on each other: the last call is checked against values the second one stored.
TEST(NfcInitTest, TimeOutsAreStoredOnlyWhenGiven) {
  const NfcTimeouts defaults = gNfcTimeouts;
  EXPECT_EQ(defaults.acceptTimeoutMs, 180000u);
  EXPECT_EQ(defaults.requestTimeoutMs, 180000u);
  EXPECT_EQ(defaults.readTimeoutMs, 60000u);
  EXPECT_EQ(defaults.writeTimeoutSlice, 6000u);
  EXPECT_EQ(defaults.fssrvrTimeoutMs, 0u);
  EXPECT_EQ(defaults.fssrvrWriteTimeoutMs, 0u);
  EXPECT_EQ(defaults.pingsOnReadTimeout, 1u);

  // What the disk kit passes without a configuration: nothing changes.
  ASSERT_TRUE(InitWith(-1, -1, -1, -1, 0, 0, 0));
  // The two file server time-outs are passed as 0, which already equals their defaults. The other
  // four are negative, and a ping count of 0 is ignored.
  EXPECT_EQ(memcmp(&gNfcTimeouts, &defaults, sizeof defaults), 0);

  // The write time-out of 250 ms becomes 250 / 100 = 2 slices, the remainder dropped. The default
  // of 6000 slices is thus 600000 ms.
  ASSERT_TRUE(InitWith(1000, 2000, 3000, 250, 40, 50, 3));
  EXPECT_EQ(gNfcTimeouts.acceptTimeoutMs, 1000u);
  EXPECT_EQ(gNfcTimeouts.requestTimeoutMs, 2000u);
  EXPECT_EQ(gNfcTimeouts.readTimeoutMs, 3000u);
  EXPECT_EQ(gNfcTimeouts.writeTimeoutSlice, 2u) << "the write time-out is kept in 100 ms slices";
  EXPECT_EQ(gNfcTimeouts.fssrvrTimeoutMs, 40u);
  EXPECT_EQ(gNfcTimeouts.fssrvrWriteTimeoutMs, 50u);
  EXPECT_EQ(gNfcTimeouts.pingsOnReadTimeout, 3u);

  ASSERT_TRUE(InitWith(-5, -1, 0, -1, -1, -1, 0));
  EXPECT_EQ(gNfcTimeouts.acceptTimeoutMs, 1000u) << "negative: unchanged";
  EXPECT_EQ(gNfcTimeouts.readTimeoutMs, 0u) << "0 is a value";
  EXPECT_EQ(gNfcTimeouts.writeTimeoutSlice, 2u);
  EXPECT_EQ(gNfcTimeouts.pingsOnReadTimeout, 3u) << "pings of 0 keep the previous value";
  gNfcTimeouts = defaults;
}

// The result comes from strdup, so whoever calls the callback releases it with free. The cast to
// unsigned char matters because toupper is undefined for negative char values other than EOF.
char *Upper(const char *path) {
  std::string text = path;
  for (char &c : text) {
    c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  }
  return strdup(text.c_str());
}

TEST(NfcInitTest, PathCallbacksAreTheCallersOrPlainCopies) {
  ASSERT_TRUE(InitWith(-1, -1, -1, -1, -1, -1, 0));
  ASSERT_NE(gFilePathCBs, nullptr);
  char *copy = gFilePathCBs->localizePath("/a/b");
  EXPECT_STREQ(copy, "/a/b");
  free(copy);
  copy = gFilePathCBs->secondPath("/c");
  EXPECT_STREQ(copy, "/c");
  free(copy);

  // A null member in a given record stays null; the plain copy stands in only when no record is
  // given at all.
  NfcFilePathCBs mine = {Upper, nullptr};
  ASSERT_TRUE(Nfc_Init(1, -1, -1, -1, -1, -1, -1, 0, &mine, false));
  ASSERT_NE(gFilePathCBs, &mine) << "the library keeps a record of its own";
  char *upper = gFilePathCBs->localizePath("/a/b");
  EXPECT_STREQ(upper, "/A/B");
  free(upper);
  EXPECT_EQ(gFilePathCBs->secondPath, nullptr);
  // Puts the plain copies back, so that later tests don't run with Upper and a null secondPath.
  ASSERT_TRUE(InitWith(-1, -1, -1, -1, -1, -1, 0));
}

TEST(NfcInitTest, TransitionTableHoldsExactlyTheLegalMoves) {
  // Scribbled on first: Nfc_Init clears the table before filling it.
  memset(nfcLegalTransitions, 1, sizeof nfcLegalTransitions);
  ASSERT_TRUE(InitWith(-1, -1, -1, -1, -1, -1, 0));
  // Each pair is {from, to}. For example, state 2 is entered only from 1 or from itself, and
  // states 9 to 13 lead only back to 6.
  const std::set<std::pair<int, int>> legal = {
      {0, 0}, {0, 1},  {0, 3},  {0, 5},  {0, 6},  {1, 0},  {1, 2},  {2, 0}, {2, 2},
      {3, 0}, {3, 4},  {4, 0},  {4, 4},  {5, 0},  {6, 0},  {6, 6},  {6, 7}, {6, 8},
      {6, 9}, {6, 10}, {6, 11}, {6, 12}, {6, 13}, {7, 0},  {7, 6},  {7, 7}, {8, 0},
      {8, 6}, {8, 8},  {9, 6},  {10, 6}, {11, 6}, {12, 6}, {13, 6},
  };
  // Walks the whole square of states, so an extra move fails just as a missing one does.
  for (int from = 0; from < static_cast<int>(NFC_NUM_STATES); from++) {
    for (int to = 0; to < static_cast<int>(NFC_NUM_STATES); to++) {
      EXPECT_EQ(nfcLegalTransitions[from][to], legal.count({from, to}) == 1)
          << from << " -> " << to;
    }
  }
}

class NfcMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(InitWith(-1, -1, -1, -1, -1, -1, 0)); }
  // Zeros bring back the default limits, which are process-wide. The reservation counters are not
  // reset here, so each test must give back what it reserves.
  void TearDown() override { Nfc_SetServerMemoryLimits(0, 0); }
};

TEST_F(NfcMemoryTest, StreamReservationsCountOnBothCountersAndComeBack) {
  EXPECT_EQ(nfcMaxMemory, 0x2000000u);
  EXPECT_EQ(nfcMaxStreamMemory, 0xA00000u);
  EXPECT_EQ(NfcReserveStreamMem(0x100000), NFC_SUCCESS);
  EXPECT_EQ(NfcReserveStreamMem(0x900000), NFC_SUCCESS) << "exactly up to the stream limit";
  EXPECT_EQ(nfcMemReserved.load(), 0xA00000u);
  EXPECT_EQ(nfcStreamMemReserved.load(), 0xA00000u);
  LogCapture log;
  // One more byte would still fit the total of 0x2000000; it is the stream limit that refuses it.
  // The 10485760 in the logged line is 0xA00000, the stream memory already held.
  EXPECT_EQ(NfcReserveStreamMem(1), NFC_NO_MEMORY);
  EXPECT_TRUE(
      log.Saw("[NFC ERROR] NfcCheckAndReserveMem: Cannot allocate any more memory as NFC "
              "is already using 10485760 and allocating 1"));
  EXPECT_EQ(nfcMemReserved.load(), 0xA00000u) << "the total is given back";
  EXPECT_EQ(nfcStreamMemReserved.load(), 0xA00000u);
  NfcUnreserveStreamMem(0x900000);
  NfcUnreserveStreamMem(0x100000);
  EXPECT_EQ(nfcMemReserved.load(), 0u);
  EXPECT_EQ(nfcStreamMemReserved.load(), 0u);
}

TEST_F(NfcMemoryTest, AStreamThatFitsItsLimitButNotTheTotalLeavesBothCounters) {
  // Other memory holds most of the total.
  ASSERT_EQ(NfcCheckAndReserveMem(&nfcMemReserved, 0x1F80000), NFC_SUCCESS);
  // The stream limit alone would allow this, but 0x1F80000 + 0x100000 = 0x2080000 is above the
  // total of 0x2000000.
  EXPECT_EQ(NfcReserveStreamMem(0x100000), NFC_NO_MEMORY);
  EXPECT_EQ(nfcMemReserved.load(), 0x1F80000u);
  EXPECT_EQ(nfcStreamMemReserved.load(), 0u);
  // 0x1F80000 + 0x80000 is exactly 0x2000000, and a limit may be reached.
  EXPECT_EQ(NfcReserveStreamMem(0x80000), NFC_SUCCESS) << "what still fits";
  NfcUnreserveStreamMem(0x80000);
  // Subtracted directly because this part was reserved on the total only; NfcUnreserveStreamMem
  // would lower the stream counter as well.
  nfcMemReserved.fetch_sub(0x1F80000);
}

TEST_F(NfcMemoryTest, ASizeAboveTheTotalIsRefusedAtOnceAndSumsDoNotWrap) {
  LogCapture log;
  // 0x2000001 is 33554433, one byte above the default total, so it is refused even with nothing
  // reserved.
  EXPECT_EQ(NfcCheckAndReserveMem(&nfcMemReserved, 0x2000001), NFC_NO_MEMORY);
  EXPECT_TRUE(log.Saw("Cannot allocate memory of size 33554433 because it will increase"));
  EXPECT_EQ(nfcMemReserved.load(), 0u);

  Nfc_SetServerMemoryLimits(0xFFFFFFFF, 0xFFFFFFFF);
  // With the limit at its 32-bit maximum, 0xFFFFFF00 + 0x200 is 0x100000100. Cut to 32 bits it
  // would be 0x100 and seem to fit.
  ASSERT_EQ(NfcCheckAndReserveMem(&nfcMemReserved, 0xFFFFFF00), NFC_SUCCESS);
  EXPECT_EQ(NfcCheckAndReserveMem(&nfcMemReserved, 0x200), NFC_NO_MEMORY)
      << "a sum past 4 GiB is above the limit, not a small number";
  EXPECT_EQ(nfcMemReserved.load(), 0xFFFFFF00u);
  nfcMemReserved.store(0);
}

TEST_F(NfcMemoryTest, ServerLimits) {
  struct Case {
    uint32_t total;
    uint32_t stream;
    uint32_t expectedTotal;
    uint32_t expectedStream;
    // Text expected in the log; null means the log is not checked for that row.
    const char *line;
  };
  // A 0 selects the default for that limit. Limits above the defaults are accepted but logged. In
  // the last row the default stream limit 0xA00000 exceeds the total 0x800000 and is lowered to
  // it.
  const Case cases[] = {
      {0, 0, 0x2000000, 0xA00000, nullptr},
      {0x1000000, 0x100000, 0x1000000, 0x100000, nullptr},
      {0x4000000, 0, 0x4000000, 0xA00000, "maxMemLimit is greater than the default Nfc limit"},
      {0, 0xB00000, 0x2000000, 0xB00000, "maxMemStreamLimit is greater than the default"},
      {0x800000, 0, 0x800000, 0x800000,
       "maxStreamMemLimit is greater than maxMemLimit. Limiting maxStreamMemLimit to "
       "maxMemLimit"},
  };
  for (const Case &c : cases) {
    // A new capture for each row, so a line logged for an earlier row cannot satisfy this one.
    LogCapture log;
    Nfc_SetServerMemoryLimits(c.total, c.stream);
    EXPECT_EQ(nfcMaxMemory, c.expectedTotal) << c.total << "/" << c.stream;
    EXPECT_EQ(nfcMaxStreamMemory, c.expectedStream) << c.total << "/" << c.stream;
    if (c.line != nullptr) {
      EXPECT_TRUE(log.Saw(c.line)) << c.line;
    }
  }
}

TEST(NfcLogTest, WritersFollowTheLogLevel) {
  struct Case {
    uint32_t level;
    bool error;
    bool debug;
  };
  // Errors are written from level 1 up; debug lines are absent at 3 and present at 4.
  for (const Case &c :
       {Case{0, false, false}, Case{1, true, false}, Case{3, true, false}, Case{4, true, true}}) {
    ASSERT_TRUE(InitWith(-1, -1, -1, -1, -1, -1, 0, c.level));
    LogCapture log;
    NfcError("bad %d", 7);
    NfcDebug("detail %s", "x");
    EXPECT_EQ(log.Saw("[NFC ERROR] bad 7"), c.error) << "level " << c.level;
    EXPECT_EQ(log.Saw("[NFC DEBUG] detail x"), c.debug) << "level " << c.level;
  }
  ASSERT_TRUE(InitWith(-1, -1, -1, -1, -1, -1, 0, 1));
  LogCapture log;
  std::string longText(3000, 'y');
  NfcError("%s", longText.c_str());
  // Must hold before the first line is indexed. It also shows that the long text is cut, not split
  // over several lines.
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_LE(log.lines()[0].size(), 1024u) << "a line holds at most 1024 bytes";
}

}  // namespace

namespace {

/* This program does not link the disk library's wrappers. */
TEST(NfcUnboundTest, WithoutTheWrappersTheBindingFailsAndForwardersAnswerNotSupported) {
  LogCapture log;
  // The last argument asks for the wrappers to be bound, and a failed binding makes the whole
  // initialization fail.
  EXPECT_FALSE(Nfc_Init(1, -1, -1, -1, -1, -1, -1, 0, nullptr, true));
  EXPECT_TRUE(log.Saw("[NFC ERROR] Unable to initialize the divuVov library"));
  EXPECT_EQ(nfcDivuVovTable, nullptr) << "the table is freed again";
  // With no table, each forwarder called here returns a fixed answer of its own type: an error
  // code, a null pointer or a constant text.
  EXPECT_EQ(Nfc_DivuVov_Close(nullptr), static_cast<DivuVovError>(DIVUVOV_NOTSUPPORTED));
  EXPECT_EQ(Nfc_DivuVov_DBEnum(nullptr), nullptr);
  EXPECT_STREQ(Nfc_DivuVov_Err2String(1), "unavailable");
  NfcDiskCreateParams request{};
  EXPECT_EQ(Nfc_DivuVov_Create(&request, "/tmp/x.plax"),
            static_cast<DivuVovError>(DIVUVOV_NOTSUPPORTED));
}

}  // namespace
