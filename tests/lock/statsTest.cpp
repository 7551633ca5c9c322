// The statistics have no caller in the program: their arithmetic and report lines are checked
// directly through the library's internal interface.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "../../lib/lock/ulInt.h"
#include "str.h"

namespace {

std::vector<std::string> lines;
// Takes one report line per call and appends it to lines. The arguments are formatted straight
// into a buffer that holds 511 characters and the terminator; longer text is cut.
void Collect(void *, const char *format, va_list arguments) {
  char line[512];
  vsnprintf(line, sizeof line, format, arguments);
  lines.push_back(line);
}

// Catches the statistics output in lines and gives the tests a header whose serial number 42 shows
// up as l=42 in the expected text. The output setting belongs to no object and so outlives a test;
// TearDown therefore unhooks Collect.
class MXUserStatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lines.clear();
    MXUser_SetStatsOutput(Collect, nullptr, 256);
    header.serialNumber = 42;
  }
  void TearDown() override { MXUser_SetStatsOutput(nullptr, nullptr, 0); }
  MXUserHeader header{};
};

TEST_F(MXUserStatsTest, BasicStatisticsReportMeanAndDeviation) {
  MXUserBasicStats stats;
  MXUserBasicStatsInit(&stats, "held");
  MXUserDumpBasicStats(&stats, &header);
  EXPECT_TRUE(lines.empty());  // nothing for no samples

  MXUserBasicStatsSample(&stats, 7);
  EXPECT_EQ(MXUserBasicStatsDeviation(&stats), 0u);  // a single sample
  // With the 7 above these make eight samples whose sum is 40 and whose squares sum to 232, the
  // figures used below.
  for (uint64_t value : {2, 4, 4, 4, 5, 5, 9}) {
    MXUserBasicStatsSample(&stats, value);
  }
  // Mean 5, variance (232 - 8 * 25) / 7 = 4.57, deviation 2.14.
  MXUserDumpBasicStats(&stats, &header);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "MXUser: e l=42 t=held c=8 min=2 max=9 mean=5 sd=2\n");

  MXUserBasicStats equal;
  MXUserBasicStatsInit(&equal, "equal");
  for (int i = 0; i < 5; i++) {
    MXUserBasicStatsSample(&equal, 1000);
  }
  EXPECT_EQ(MXUserBasicStatsDeviation(&equal), 0u);

  // Mean 500, variance (1000000 - 2 * 250000) / 1 = 500000.
  MXUserBasicStats wide;
  MXUserBasicStatsInit(&wide, "wide");
  MXUserBasicStatsSample(&wide, 0);
  MXUserBasicStatsSample(&wide, 1000);
  EXPECT_EQ(MXUserBasicStatsDeviation(&wide), 707u);  // sqrt(500000) = 707.1
}

TEST_F(MXUserStatsTest, AcquisitionStatisticsCountContention) {
  MXUserAcquisitionStats stats;
  MXUserAcquisitionStatsInit(&stats);
  // Only the two successful attempts feed the acquire line: mean (10 + 30) / 2 = 20, deviation
  // sqrt(200) = 14.1. The failed attempt still counts in a=3, and its 50 joins the contended 30 in
  // t=80, while the uncontended 10 stays out.
  MXUserAcquisitionSample(&stats, true, false, 10);
  MXUserAcquisitionSample(&stats, true, true, 30);
  MXUserAcquisitionSample(&stats, false, true, 50);
  MXUserDumpAcquisitionStats(&stats, &header);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "MXUser: e l=42 t=acquire c=2 min=10 max=30 mean=20 sd=14\n");
  EXPECT_EQ(lines[1], "MXUser: ce l=42 a=3 s=2 sc=1 sct=30 t=80\n");

  EXPECT_FALSE(MXUser_SetContentionThreshold(0.0, 1, 1));
  EXPECT_FALSE(MXUser_SetContentionThreshold(1.5, 1, 1));
  ASSERT_TRUE(MXUser_SetContentionThreshold(0.3, 3, 1));
  EXPECT_TRUE(MXUserContentionExceeded(&stats));  // 1 of 3 contended
  // Counting the failed contended attempt as well would give 2 of 3, or 0.67, and pass this 0.5
  // threshold.
  ASSERT_TRUE(MXUser_SetContentionThreshold(0.5, 3, 1));
  EXPECT_FALSE(MXUserContentionExceeded(&stats));
  ASSERT_TRUE(MXUser_SetContentionThreshold(0.3, 4, 1));
  EXPECT_FALSE(MXUserContentionExceeded(&stats));  // too few attempts yet
}

TEST_F(MXUserStatsTest, HistogramBinsAreHundredthsOfADecade) {
  // Three decades from 1000 reach 1000000 and give 300 bins. A value v falls in bin 100 * log10(v
  // / 1000): 31623 is 10^1.5 times the minimum, hence bin 150. The checks inside the range allow a
  // difference of one because a computed logarithm may land just beside a whole bin.
  MXUserHisto *histo = MXUserHistoSetUp("wait", 1000, 3);
  EXPECT_EQ(MXUserHistoBin(histo, 0), 0u);
  EXPECT_EQ(MXUserHistoBin(histo, 999), 0u);  // below the minimum
  EXPECT_EQ(MXUserHistoBin(histo, 1000), 0u);
  EXPECT_NEAR(MXUserHistoBin(histo, 10000), 100u, 1);
  EXPECT_NEAR(MXUserHistoBin(histo, 31623), 150u, 1);
  EXPECT_NEAR(MXUserHistoBin(histo, 100000), 200u, 1);
  EXPECT_EQ(MXUserHistoBin(histo, 10000000), 299u);  // capped at the last bin
  EXPECT_EQ(MXUserHistoBin(histo, UINT64_MAX), 299u);

  // The largest samples are kept with their owners, one entry per owner.
  int owners[12];
  // Twelve owners compete for ten entries, so 1002 to 1011 remain. A bin spans a factor of
  // 10^0.01, about 1.023, so all twelve values share bin 0, while the 5000 below lands in bin 69.
  for (int i = 0; i < 12; i++) {
    MXUserHistoSample(histo, 1000 + i, &owners[i]);
  }
  MXUserHistoSample(histo, 5000, &owners[5]);  // raises owner 5's entry
  MXUserHistoSample(histo, 1, &owners[6]);     // smaller than owner 6's entry: kept as is
  MXUserHistoDump(histo, &header);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "MXUser: h l=42 t=wait min=1000 max=1000000\n");
  std::vector<std::string> top(std::find(lines.begin(), lines.end(), "MXUser: ht l=42 t=wait\n"),
                               lines.end());
  ASSERT_EQ(top.size(), 11u);
  auto entry = [](const int *owner, int value) {
    char text[64];
    Str_Snprintf(text, sizeof text, " %p-%d\n", static_cast<const void *>(owner), value);
    return std::string(text);
  };
  EXPECT_EQ(std::count(top.begin(), top.end(), entry(&owners[5], 5000)), 1);
  EXPECT_EQ(std::count(top.begin(), top.end(), entry(&owners[6], 1006)), 1);
  EXPECT_EQ(std::count(top.begin(), top.end(), entry(&owners[11], 1011)), 1);
  EXPECT_EQ(std::count(top.begin(), top.end(), entry(&owners[0], 1000)), 0);  // pushed out
  EXPECT_EQ(std::count(top.begin(), top.end(), entry(&owners[1], 1001)), 0);
  // 14 samples over the bins: bin 0 holds the 13 below 1259 (and the sample of 1).
  EXPECT_EQ(lines[1], " 0-13\n");
  MXUserHistoTearDown(histo);

  std::atomic<MXUserHisto *> slot{nullptr};
  // The first call fills the slot; the second finds it filled and returns the same histogram
  // despite the other name, so there is one to tear down.
  MXUserHisto *once = MXUserForceHisto(&slot, "once", 10, 2);
  EXPECT_EQ(MXUserForceHisto(&slot, "other", 10, 2), once);
  MXUserHistoTearDown(once);
}

TEST_F(MXUserStatsTest, LinesAreCutAtTheLineSize) {
  MXUser_SetStatsOutput(Collect, nullptr, 16);
  MXUserStatsLog("MXUser: %s\n", "a long line that does not fit");
  ASSERT_EQ(lines.size(), 1u);
  // A size of 16 counts the terminator, which leaves the 15 characters up to the space after
  // "long"; the closing newline is lost with the rest.
  EXPECT_EQ(lines[0].size(), 15u);
}

}  // namespace
