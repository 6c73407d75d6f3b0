// Publishing the statistics counters into DACQ_Stats, and clearing them. The
// counters (sharded rows, core/core.h) are summed with one relaxed load a row.
#include <cstdio>

#include "core/core.h"
#include "monitor/monitor.h"

void publishStatistics() {
  for (int32_t i = 0; i < STATS_COUNTERS; i++)
    statsSlots[i]->store(statsValue(i), std::memory_order_relaxed);
}

void clearStatistics() {
  for (int32_t i = 0; i < STATS_COUNTERS; i++) {
    for (auto& row : statsCounters) row.counter[i].store(0, std::memory_order_relaxed);
    statsSlots[i]->store(0, std::memory_order_relaxed);
  }
  printf("Data Acquisition Statistics counters now cleared\n");
}
