// The statistics counters: sharded rows, their sums, publishing into
// DACQ_Stats and clearing.
//
// Invariant: a counter's value is the wrapping 32-bit sum of its nine rows.
// Each row is written by one acquisition thread (row b for board b) or, for
// row 0, by the main thread and any thread without a board of its own; every
// write is one relaxed atomic add, so no increment is lost and no lock is taken.
// Readers sum the rows with one relaxed load each.
#include <cstdio>

#include "control/control.h"
#include "monitor/monitor.h"

StatsRow statsCounters[STATS_ROWS];
thread_local constinit int32_t statsRow = 0;

static_assert(sizeof(StatsRow) % 64 == 0, "rows must not share a cache line");

int32_t statsValue(int32_t index) {
  uint32_t sum = 0;
  for (auto& row : statsCounters) sum += uint32_t(row.counter[index].load(std::memory_order_relaxed));
  return int32_t(sum);
}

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
