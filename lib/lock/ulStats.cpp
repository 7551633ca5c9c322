/*
 * Lock statistics. Nothing is gathered or reported until an output callback and a line size have
 * been set: no lock in this program turns them on, yet the reports keep their formats for tools
 * that read them.
 */
#include <cstdlib>
#include <cstring>

#include "str.h"
#include "ulInt.h"
#include "util.h"

namespace {

// A bin is a hundredth of a decade: ten times the minimum lands in bin 100 and a hundred times the
// minimum in bin 200.
constexpr uint32_t kBinsPerDecade = 100;
constexpr int kTopOwners = 10;

MXUserStatsOutputFn statsOutputFn = nullptr;
void *statsOutputContext = nullptr;
char *statsBuffer = nullptr;
uint32_t statsBufferSize = 0;
double contentionRatio = 0.0;
uint64_t contentionMinAccessCount = 0;
uint64_t contentionMinContendedCount = 0;
uint32_t highestReportedSerial = 0;

/* Passes the finished line on as a plain "%s" argument. */
void MXUserStatsEmit(const char *format, ...) {
  // The output callback takes a va_list, so this variadic step exists to build one around the
  // finished text.
  va_list arguments;
  va_start(arguments, format);
  statsOutputFn(statsOutputContext, format, arguments);
  va_end(arguments);
}

/* Square root by Newton's iteration, to within 1e-10. */
double MXUserSquareRoot(double value) {
  // Zero must be answered here because the iteration divides by root, which starts out as value.
  if (value <= 0.0) {
    return 0.0;
  }
  // For a value of 4 the steps run 4, 2.5, 2.05, 2.0006 and so on towards 2.
  double root = value;
  for (;;) {
    double next = 0.5 * (root + value / root);
    // The first step can go up as well as down (0.25 moves to 0.625), so the distance is taken
    // without its sign.
    double difference = next > root ? next - root : root - next;
    root = next;
    if (difference <= 1e-10) {
      return root;
    }
  }
}

}  // namespace

// Counts samples in logarithmic bins and keeps the largest values seen with their owners. A top
// entry with value 0 is free, which is how the zeroed allocation starts out.
struct MXUserHisto {
  char *typeName;
  uint64_t minValue;
  uint64_t maxValue;  // minValue times 10 to the number of decades
  uint32_t numBins;
  uint64_t *bins;
  struct {
    const void *owner;
    uint64_t value;
  } top[kTopOwners];
};

void MXUserStatsLog(const char *format, ...) {
  // While reporting is off, the call ends before any formatting is done.
  if (statsOutputFn == nullptr || statsBuffer == nullptr) {
    return;
  }
  va_list arguments;
  va_start(arguments, format);
  Str_Vsnprintf(statsBuffer, statsBufferSize, format, arguments);
  va_end(arguments);
  // The text goes through "%s" so that a percent sign in a lock name is not read as a conversion.
  MXUserStatsEmit("%s", statsBuffer);
}

// The typeName pointer is stored, not copied, so the string must outlive the statistics.
void MXUserBasicStatsInit(MXUserBasicStats *stats, const char *typeName) {
  stats->typeName = typeName;
  stats->numSamples = 0;
  // Starting at the largest value lets the first smaller sample take over without a special case
  // for the empty state.
  stats->minTime = ~uint64_t{0};
  stats->maxTime = 0;
  stats->timeSum = 0;
  stats->timeSquaredSum = 0.0;
}

void MXUserBasicStatsSample(MXUserBasicStats *stats, uint64_t value) {
  stats->numSamples++;
  if (value < stats->minTime) {
    stats->minTime = value;
  }
  if (value > stats->maxTime) {
    stats->maxTime = value;
  }
  stats->timeSum += value;
  // The squares are summed as doubles because a single one can pass 64 bits: 5,000,000,000 squared
  // is 2.5e19, above the limit of about 1.8e19.
  stats->timeSquaredSum += static_cast<double>(value) * static_cast<double>(value);
}

uint64_t MXUserBasicStatsDeviation(const MXUserBasicStats *stats) {
  // The divisor below is the number of samples minus one, so fewer than two samples have no
  // deviation.
  if (stats->numSamples < 2) {
    return 0;
  }
  double mean = static_cast<double>(stats->timeSum / stats->numSamples);
  double count = static_cast<double>(stats->numSamples);
  // Samples 2, 4 and 6 have mean 4 and squares adding up to 56, so this is (56 - 48) / 2 = 4 and
  // the result is 2.
  double variance = (stats->timeSquaredSum - count * mean * mean) / (count - 1.0);
  if (variance <= 0.0) {
    return 0;
  }
  return static_cast<uint64_t>(MXUserSquareRoot(variance) + 0.5);
}

void MXUserDumpBasicStats(const MXUserBasicStats *stats, const MXUserHeader *header) {
  // Avoids a division by zero in the mean and keeps the starting minimum out of the report.
  if (stats->numSamples == 0) {
    return;
  }
  MXUserStatsLog("MXUser: e l=%u t=%s c=%Lu min=%Lu max=%Lu mean=%Lu sd=%Lu\n",
                 header->serialNumber, stats->typeName,
                 static_cast<unsigned long long>(stats->numSamples),
                 static_cast<unsigned long long>(stats->minTime),
                 static_cast<unsigned long long>(stats->maxTime),
                 static_cast<unsigned long long>(stats->timeSum / stats->numSamples),
                 static_cast<unsigned long long>(MXUserBasicStatsDeviation(stats)));
}

void MXUserAcquisitionStatsInit(MXUserAcquisitionStats *stats) {
  stats->numAttempts = 0;
  stats->numSuccesses = 0;
  stats->numSuccessesContended = 0;
  stats->successContentionTime = 0;
  stats->totalContentionTime = 0;
  MXUserBasicStatsInit(&stats->basicStats, "acquire");
}

// One contended success of 50 and one contended failure of 30 give 2 attempts, 1 success, 50 as
// successContentionTime and 80 as totalContentionTime. Failures never reach basicStats.
void MXUserAcquisitionSample(MXUserAcquisitionStats *stats, bool wasAcquired, bool wasContended,
                             uint64_t elapsedTime) {
  stats->numAttempts++;
  if (wasAcquired) {
    stats->numSuccesses++;
    if (wasContended) {
      stats->numSuccessesContended++;
      stats->successContentionTime += elapsedTime;
    }
    MXUserBasicStatsSample(&stats->basicStats, elapsedTime);
  }
  if (wasContended) {
    stats->totalContentionTime += elapsedTime;
  }
}

void MXUserDumpAcquisitionStats(const MXUserAcquisitionStats *stats, const MXUserHeader *header) {
  if (stats->numAttempts == 0) {
    return;
  }
  // When every attempt failed, this prints nothing and only the "ce" line appears.
  MXUserDumpBasicStats(&stats->basicStats, header);
  MXUserStatsLog("MXUser: ce l=%u a=%Lu s=%Lu sc=%Lu sct=%Lu t=%Lu\n", header->serialNumber,
                 static_cast<unsigned long long>(stats->numAttempts),
                 static_cast<unsigned long long>(stats->numSuccesses),
                 static_cast<unsigned long long>(stats->numSuccessesContended),
                 static_cast<unsigned long long>(stats->successContentionTime),
                 static_cast<unsigned long long>(stats->totalContentionTime));
}

bool MXUserContentionExceeded(const MXUserAcquisitionStats *stats) {
  // A ratio of zero, the starting value, switches the check off. The test for zero attempts still
  // matters when the minimum access count is 0, because the division follows.
  if (contentionRatio <= 0.0 || stats->numAttempts < contentionMinAccessCount ||
      stats->numSuccessesContended < contentionMinContendedCount || stats->numAttempts == 0) {
    return false;
  }
  return static_cast<double>(stats->numSuccessesContended) /
             static_cast<double>(stats->numAttempts) >=
         contentionRatio;
}

MXUserHisto *MXUserHistoSetUp(const char *typeName, uint64_t minValue, uint32_t decades) {
  MXUserHisto *histo = static_cast<MXUserHisto *>(Util_SafeCalloc(1, sizeof *histo));
  histo->typeName = Util_SafeStrdup(typeName);
  // MXUserHistoBin divides by minValue, so 0 is raised to 1.
  histo->minValue = minValue == 0 ? 1 : minValue;
  histo->maxValue = histo->minValue;
  // A minimum of 1 with 3 decades gives a maxValue of 1000 and 300 bins. Only the dump uses
  // maxValue, while binning is limited by numBins.
  for (uint32_t i = 0; i < decades; i++) {
    histo->maxValue *= 10;
  }
  histo->numBins = kBinsPerDecade * (decades == 0 ? 1 : decades);
  histo->bins = static_cast<uint64_t *>(Util_SafeCalloc(histo->numBins, sizeof(uint64_t)));
  return histo;
}

// The name, minimum and decades take effect only if the lambda runs; a histogram already in the
// slot keeps its own.
MXUserHisto *MXUserForceHisto(std::atomic<MXUserHisto *> *slot, const char *typeName,
                              uint64_t minValue, uint32_t decades) {
  return MXUserCreateSingleton(
      slot, [&] { return MXUserHistoSetUp(typeName, minValue, decades); }, MXUserHistoTearDown);
}

void MXUserHistoTearDown(MXUserHisto *histo) {
  if (histo == nullptr) {
    return;
  }
  free(histo->typeName);
  free(histo->bins);
  free(histo);
}

uint32_t MXUserHistoBin(const MXUserHisto *histo, uint64_t value) {
  if (value < histo->minValue) {
    return 0;
  }
  int32_t numerator;
  uint32_t denominator;
  // The quotient is a whole number, so with a minimum of 1000 the value 1999 counts as 1 and falls
  // in bin 0, while 2000 counts as 2 and falls near bin 30.
  Util_FixedLog10(value / histo->minValue, &numerator, &denominator);
  uint64_t bin = static_cast<uint64_t>(numerator) * kBinsPerDecade / denominator;
  // Values beyond the range are counted in the last bin instead of being lost.
  return bin >= histo->numBins ? histo->numBins - 1 : static_cast<uint32_t>(bin);
}

void MXUserHistoSample(MXUserHisto *histo, uint64_t value, const void *owner) {
  histo->bins[MXUserHistoBin(histo, value)]++;

  int smallest = 0;
  for (int i = 0; i < kTopOwners; i++) {
    // Free entries have a null owner, so without the second test a null owner would match one of
    // them and return early.
    if (histo->top[i].owner == owner && owner != nullptr) {
      if (value > histo->top[i].value) {
        histo->top[i].value = value;
      }
      return;
    }
    if (histo->top[i].value < histo->top[smallest].value) {
      smallest = i;
    }
  }
  // Reached only when the owner has no entry yet. The new value must beat the smallest one
  // strictly, so a tie keeps the older owner.
  if (value > histo->top[smallest].value) {
    histo->top[smallest].owner = owner;
    histo->top[smallest].value = value;
  }
}

void MXUserHistoDump(const MXUserHisto *histo, const MXUserHeader *header) {
  MXUserStatsLog("MXUser: h l=%u t=%s min=%Lu max=%Lu\n", header->serialNumber, histo->typeName,
                 static_cast<unsigned long long>(histo->minValue),
                 static_cast<unsigned long long>(histo->maxValue));
  // Only bins in use are printed, each as index and count, so a reader must treat a missing index
  // as zero.
  for (uint32_t i = 0; i < histo->numBins; i++) {
    if (histo->bins[i] != 0) {
      MXUserStatsLog(" %u-%Lu\n", i, static_cast<unsigned long long>(histo->bins[i]));
    }
  }
  MXUserStatsLog("MXUser: ht l=%u t=%s\n", header->serialNumber, histo->typeName);
  for (int i = 0; i < kTopOwners; i++) {
    if (histo->top[i].value != 0) {
      MXUserStatsLog(" %p-%Lu\n", histo->top[i].owner,
                     static_cast<unsigned long long>(histo->top[i].value));
    }
  }
}

// The buffer is owned here and replaced on each call, while the callback and context are only
// borrowed. A null callback or a size of 0 turns reporting off.
void MXUser_SetStatsOutput(MXUserStatsOutputFn outputFn, void *context, uint32_t bufferSize) {
  free(statsBuffer);
  statsBuffer = bufferSize == 0 ? nullptr : static_cast<char *>(Util_SafeMalloc(bufferSize));
  statsBufferSize = bufferSize;
  statsOutputFn = outputFn;
  statsOutputContext = context;
}

bool MXUser_StatsEnabled(void) {
  return statsOutputFn != nullptr && statsBufferSize != 0;
}

bool MXUser_SetContentionThreshold(double ratio, uint64_t minAccessCount,
                                   uint64_t minContendedCount) {
  // Written as a negated range so that NaN, which fails every comparison, is refused too. A
  // refusal leaves the earlier thresholds in place.
  if (!(ratio > 0.0 && ratio <= 1.0)) {
    return false;
  }
  contentionRatio = ratio;
  contentionMinAccessCount = minAccessCount;
  contentionMinContendedCount = minContendedCount;
  return true;
}

void MXUser_PerLockStatistics(void) {
  MXRecLock *listLock = MXUserInternalSingleton();
  // The list lock is only tried, so a busy list means this report is skipped rather than waited
  // for.
  if (listLock == nullptr || !MXUser_StatsEnabled() || !MXRecLockTryAcquire(listLock)) {
    return;
  }
  uint32_t highestSerial = highestReportedSerial;
  MXUserHeader *head = MXUserListHead();
  if (head != nullptr) {
    MXUserHeader *header = head;
    do {
      // The comparison uses the mark from the previous report, which stays fixed during the walk.
      // With a mark of 5 and locks 8, 7 and 3, both 8 and 7 are announced; raising the mark at 8
      // would hide 7.
      if (header->serialNumber > highestReportedSerial) {
        MXUserStatsLog("MXUser: n n=%s l=%d r=0x%x\n", header->name,
                       static_cast<int>(header->serialNumber), header->rank);
        if (header->serialNumber > highestSerial) {
          highestSerial = header->serialNumber;
        }
      }
      if (header->statsAction != nullptr) {
        header->statsAction(header);
      }
      header = header->next;
    } while (header != head);
  }
  highestReportedSerial = highestSerial;
  MXRecLockRelease(listLock);
}
