// The heartbeat thread: every 16 x pushEnable ms (960 ms when pushEnable is 0
// or below) it raises a push request for every board that delivered no block
// during the period, so that a slow board's partly filled block still goes
// out, and republishes the counters. It runs in every run state.
//
// pushRequest[b] is set here and cleared by board b's acquisition thread;
// boardBlocksSent[b] is written by that thread and only read here.
#include <chrono>
#include <cstdio>
#include <thread>

#include "core/core.h"
#include "monitor/monitor.h"


int64_t heartbeatPeriodMs(int32_t push) { return push > 0 ? 16 * int64_t(push) : 16 * 60; }

void heartbeatNoteBlocks(int32_t noted[9]) {
  for (int32_t b = 1; b <= 8; b++) noted[b] = boardBlocksSent[b].load(std::memory_order_relaxed);
}

int32_t heartbeatPass(const int32_t noted[9]) {
  int32_t raised = 0;
  if (pushEnable.load(std::memory_order_relaxed) > 0) {
    // Boards without a thread keep their request set; nothing reads it.
    for (int32_t b = 1; b <= 8; b++) {
      if (boardBlocksSent[b].load(std::memory_order_relaxed) == noted[b]) {
        pushRequest[b].store(1, std::memory_order_relaxed);
        raised++;
      }
    }
  }
  publishStatistics();
  return raised;
}

void heartbeatThread() {
  printf("Heartbeat thread starting\n");
  if (setCurrentThreadPriority(PRIORITY_HIGHEST) != 0) reportSystemErrorToConsole("SetThreadPriority");
  for (int32_t b = 1; b <= 8; b++) pushRequest[b].store(0, std::memory_order_relaxed);
  int32_t noted[9] = {};
  for (;;) {
    heartbeatNoteBlocks(noted);
    const int64_t ms = heartbeatPeriodMs(pushEnable.load(std::memory_order_relaxed));
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    heartbeatPass(noted);
  }
}
