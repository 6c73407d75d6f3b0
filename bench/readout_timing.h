// What the benchmarks of the readout share: the timing loop that hands blocks
// to the readout as a block read leaves them in the board's raw buffer and
// takes and formats every event, one per call as the acquisition loop does;
// and standard output sent to /dev/null while it runs (the readout's lines
// about blocks that end without a header).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "acquisition/acquisition.h"
#include "board/board.h"

namespace bench {

inline double seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Standard output to /dev/null until unmute().
inline int mutedStdout = -1;
inline void mute() {
  fflush(stdout);
  mutedStdout = dup(1);
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, 1);
  close(null);
}
inline void unmute() {
  fflush(stdout);
  dup2(mutedStdout, 1);
  close(mutedStdout);
}

// Runs the readout and formatting of board 1 over `blocks` blocks, block i's
// words at blockAt(i); returns the seconds taken and stores the events taken.
template <typename BlockAt>
double timeReadout(int32_t blocks, BlockAt blockAt, long* events) {
  const int32_t b = 1;
  long taken = 0;
  uint32_t sum = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (int32_t i = 0; i < blocks; i++) {
    memcpy(rtdexBuffer[b], blockAt(i), 4 * RTDEX_BLOCK_WORDS_MAX);
    startBlock(b);
    while (DataAvailable[b] > 0) {
      moduleDataReady[b] = 1;
      eventFill[b] = 0;
      taken += readBoardEvent(b);
      eventCount[b]++;
      sum += eventBuffer[b][0];
    }
  }
  const double s = seconds(t0);
  if (sum == 1) printf("\n");  // keeps the event words live
  *events = taken;
  return s;
}

}  // namespace bench
