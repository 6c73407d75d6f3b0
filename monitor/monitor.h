// Monitoring: the 128 statistics counters, their publication in DACQ_Stats
// and DACQ_Rates, the "Stat"/"Rate" spectra, and the heartbeat's push requests.
//
// Counters are sharded: each thread adds into its own cache-line-aligned row
// (acquisition thread of board b: row b; every other thread: row 0), so eight
// polling threads never contend. A counter's value is the wrapping sum of its
// rows; clearing zeroes every row.
#pragma once

#include <atomic>
#include <cstdint>

constexpr int32_t STATS_COUNTERS = 128;
constexpr int32_t STATS_ROWS = 9;

struct alignas(64) StatsRow {
  std::atomic<int32_t> counter[STATS_COUNTERS];
};
extern StatsRow statsCounters[STATS_ROWS];
extern thread_local int32_t statsRow;  // the calling thread's row, 0 by default

// Adds amount to counter index (wrapping), in the calling thread's row.
inline void statsAdd(int32_t index, int32_t amount = 1) {
  statsCounters[statsRow].counter[index].fetch_add(amount, std::memory_order_relaxed);
}
// The counter's current value: the wrapping sum of its rows.
int32_t statsValue(int32_t index);

void publishStatistics();
void clearStatistics();
void statisticsThread();
void heartbeatThread();
