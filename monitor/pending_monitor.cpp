// PENDING: placeholder bodies until monitoring lands. Delete this file when the
// real implementations are in place.
#include <thread>

#include "monitor/monitor.h"

StatsRow statsCounters[STATS_ROWS];
thread_local int32_t statsRow = 0;
int32_t statsValue(int32_t index) {
  uint32_t sum = 0;
  for (auto& row : statsCounters) sum += uint32_t(row.counter[index].load(std::memory_order_relaxed));
  return int32_t(sum);
}
void publishStatistics() {}
void clearStatistics() {}
void statisticsThread() { for (;;) std::this_thread::sleep_for(std::chrono::seconds(1)); }
void heartbeatThread() { for (;;) std::this_thread::sleep_for(std::chrono::seconds(1)); }
