// Publishing the statistics counters into DACQ_Stats, and clearing them. The
// counters (sharded rows, core/core.h) are summed row by row, each row's
// count less where it stood at the last clear.
#include <cstdio>

#include "core/core.h"
#include "monitor/monitor.h"

// The per-board figures published beside DACQ_Stats for run-control views
// (element b for board b): events formatted, bytes and blocks delivered, from
// the rows of board b's acquisition thread and of its sender (in single-thread
// mode board 1's hold every board's). Bound once, by the first
// thread that publishes.
namespace {
struct ViewSlots {
  NetInt* events[9];
  NetInt* bytes[9];
  NetInt* blocks[9];
};
const ViewSlots& viewSlots() {
  static const ViewSlots slots = [] {
    ViewSlots s{};
    for (int32_t b = 1; b <= 8; b++) {
      s.events[b] = getNetIntArrayMem("DACQ_BoardEvents", b);
      s.bytes[b] = getNetIntArrayMem("DACQ_BoardBytes", b);
      s.blocks[b] = getNetIntArrayMem("DACQ_BoardBlocks", b);
    }
    return s;
  }();
  return slots;
}
}  // namespace

void publishStatistics() {
  for (int32_t i = 0; i < STATS_COUNTERS; i++)
    statsSlots[i]->store(statsValue(i), std::memory_order_relaxed);
  const ViewSlots& v = viewSlots();
  for (int32_t b = 1; b <= 8; b++) {
    v.events[b]->store(statsBoardValue(b, 13), std::memory_order_relaxed);
    v.bytes[b]->store(statsBoardValue(b, 5), std::memory_order_relaxed);
    v.blocks[b]->store(statsBoardValue(b, 4), std::memory_order_relaxed);
  }
}

void clearStatistics() {
  statsClear();
  for (int32_t i = 0; i < STATS_COUNTERS; i++) statsSlots[i]->store(0, std::memory_order_relaxed);
  printf("Data Acquisition Statistics counters now cleared\n");
}
