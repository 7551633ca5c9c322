/*
 * Lock statistics. Nothing is gathered or reported until an output callback and a line size have
 * been set.
 */
#include <cstdlib>

#include "str.h"
#include "ulInt.h"
#include "util.h"

namespace {

MXUserStatsOutputFn statsOutputFn = nullptr;
void *statsOutputContext = nullptr;
char *statsBuffer = nullptr;
uint32_t statsBufferSize = 0;
double contentionRatio = 0.0;
uint64_t contentionMinAccessCount = 0;
uint64_t contentionMinContendedCount = 0;
uint32_t highestReportedSerial = 0;

}  // namespace

/* One line of statistics through the output callback. */
void MXUserStatsLog(const char *format, ...) {
  if (statsOutputFn == nullptr) {
    return;
  }
  va_list arguments;
  va_start(arguments, format);
  statsOutputFn(statsOutputContext, format, arguments);
  va_end(arguments);
}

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
  if (ratio <= 0.0 || ratio > 1.0) {
    return false;
  }
  contentionRatio = ratio;
  contentionMinAccessCount = minAccessCount;
  contentionMinContendedCount = minContendedCount;
  return true;
}

void MXUser_PerLockStatistics(void) {
  MXRecLock *listLock = MXUserInternalSingleton();
  if (listLock == nullptr || !MXUser_StatsEnabled() || !MXRecLockTryAcquire(listLock)) {
    return;
  }
  uint32_t highestSerial = highestReportedSerial;
  MXUserHeader *head = MXUserListHead();
  if (head != nullptr) {
    MXUserHeader *header = head;
    do {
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
