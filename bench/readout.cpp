// Cost of the readout and formatting on one board thread. First, blocks of
// the board data stream are handed to the readout as a block read leaves them
// in the board's raw buffer, unpacked, and every event taken and formatted,
// one per call, as the acquisition loop does. Then the same through the
// simulated driver: the data-available test, the block read, the acknowledge
// and the simulator's own making of the blocks included. The baseline,
// measured in the same run, is a memcpy of the same bytes block by block.
//   build/bin/bench_readout [blocks]

#include <chrono>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "acquisition/acquisition.h"
#include "bench/readout_timing.h"
#include "board/board.h"
#include "control/control.h"
#include "sim/sim.h"

namespace {

using bench::mute;
using bench::seconds;
using bench::unmute;

constexpr int32_t kBlockBytes = 4 * RTDEX_BLOCK_WORDS_MAX;
constexpr int32_t kStreamBlocks = 64;  // distinct blocks cycled through

NetInt debug4Cell{0}, traceCell{0};

// kStreamBlocks blocks of width-4 events of L cells (L divides 2048), with
// pulse-shaped traces, rising timestamps and every 16th event a sync event.
std::vector<uint32_t> makeStream(int32_t L) {
  std::vector<uint32_t> words(size_t(kStreamBlocks) * RTDEX_BLOCK_WORDS_MAX);
  std::vector<uint16_t> cells(2 * RTDEX_BLOCK_WORDS_MAX);
  uint64_t ts = 0x100000;
  uint32_t seed = 12345;
  for (int32_t blk = 0; blk < kStreamBlocks; blk++) {
    for (int32_t e = 0; e < 2048 / L; e++) {
      uint16_t* c = &cells[size_t(e * L)];
      const bool sync = e % 16 == 15;
      c[0] = uint16_t(sync ? 0x0DAC : 0x0EAD | ((e & 15) << 12));
      ts += sync ? 0x10000 : 40 + (seed >> 28);
      c[1] = uint16_t(ts), c[2] = uint16_t(ts >> 16), c[3] = uint16_t(ts >> 32);
      for (int32_t k = 4; k < L - 4; k++) {
        seed = seed * 1664525u + 1013904223u;
        const int32_t x = k - 4;
        c[k] = uint16_t(0x7F00 - (x < 8 ? x * 200 : 1600 * 8 / x) + (seed >> 29));
      }
      const uint16_t v1 = uint16_t(seed >> 20), v2 = uint16_t(seed >> 21);
      c[L - 4] = v1, c[L - 3] = v2, c[L - 2] = v1, c[L - 1] = v2;
    }
    for (int32_t k = 0; k < RTDEX_BLOCK_WORDS_MAX; k++)
      words[size_t(blk) * RTDEX_BLOCK_WORDS_MAX + size_t(k)] = uint32_t(cells[size_t(2 * k)]) |
                                                               uint32_t(cells[size_t(2 * k + 1)]) << 16;
  }
  return words;
}

double runMemcpy(const std::vector<uint32_t>& stream, int32_t blocks) {
  static uint32_t target[RTDEX_BLOCK_WORDS_MAX];
  uint32_t sum = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (int32_t i = 0; i < blocks; i++) {
    memcpy(target, &stream[size_t(i % kStreamBlocks) * RTDEX_BLOCK_WORDS_MAX], kBlockBytes);
    asm volatile("" : : "r"(target) : "memory");
    sum += target[i & 1023];
  }
  const double s = seconds(t0);
  if (sum == 1) printf("\n");
  return s;
}

// Runs the loop's poll and readout on a simulated board until `blocks`
// blocks have been read; returns the seconds taken and stores the events.
double runSimulated(int32_t blocks, long* events) {
  const int32_t b = 1;
  long taken = 0;
  uint32_t sum = 0;
  int32_t reads = 0;
  const auto t0 = std::chrono::steady_clock::now();
  while (reads < blocks) {
    if (vuvivi_data_ready(b) == 0) continue;
    if (DataAvailable[b] <= 0) reads++;
    eventFill[b] = 0;
    taken += readBoardEvent(b);
    eventCount[b]++;
    sum += eventBuffer[b][0];
  }
  const double s = seconds(t0);
  if (sum == 1) printf("\n");
  *events = taken;
  return s;
}

// Configures the simulated driver with one board of trace length L / 2 and
// runs discovery and the Go configuration, their lines sent to /dev/null.
bool simulatedBoard(int32_t L) {
  char settings[64];
  snprintf(settings, sizeof settings, "devices=0;trace=%d;seed=3", L / 2);
  if (simConfigure(settings) != 0) return false;
  while (boardList) removeBoard(boardList->handle);
  adcBoardCount = otherBoardCount = boardsOpened = 0;
  mute();
  vuvivi_setup();
  vuvivi_go();
  unmute();
  return modulePresent(1) && readoutWidth[1] == 4;
}

}  // namespace

int main(int argc, char** argv) {
  const int32_t blocks = argc > 1 ? atoi(argv[1]) : 20000;
  char folder[] = "/tmp/bench-readout-XXXXXX";
  if (mkdtemp(folder) == nullptr) return 1;
  setenv("VUVIVI_RUNTIME_DIR", (std::string(folder) + "/rt").c_str(), 1);
  debugMode4Var = &debug4Cell;
  traceVar = &traceCell;
  moduleHandle[1] = 1000;  // present; never used, since every block is handed over already read
  readoutWidth[1] = 4;
  rtdexBlockWords[1] = RTDEX_BLOCK_WORDS_MAX;
  useReadOutThreads = 1;
  groupBase = 1;
  syncGroupBase = 128;
  traceLevel = 0;

  printf("readout and formatting, one board thread, %d blocks of %d bytes\n", blocks, kBlockBytes);
  printf("%-7s %-6s %-8s %14s %12s %12s %16s\n", "format", "cells", "options", "events/s", "MB/s", "ns/event",
         "memcpy MB/s");
  struct Row {
    int32_t format, L, useGroup, dump;
  } rows[] = {{3, 32, 0, 0}, {3, 128, 1, 0}, {4, 32, 0, 0}, {4, 128, 0, 0}, {4, 128, 0, 1}};
  for (const Row& r : rows) {
    const std::vector<uint32_t> stream = makeStream(r.L);
    formatOption = r.format;
    useGroup = r.useGroup;
    traceLength[1] = r.L / 2;
    debug4Cell = r.dump;
    dataOption = r.dump;
    const int32_t n = r.dump ? blocks / 16 : blocks;
    long events = 0;
    auto streamBlock = [&stream](int32_t i) { return &stream[size_t(i % kStreamBlocks) * RTDEX_BLOCK_WORDS_MAX]; };
    bench::timeReadout(n / 10 + 1, streamBlock, &events);  // warm up
    const double tr = bench::timeReadout(n, streamBlock, &events);
    const double tm = runMemcpy(stream, n);
    const double bytes = double(n) * kBlockBytes;
    char options[16];
    snprintf(options, sizeof options, "%s", r.useGroup ? "group" : r.dump ? "dump" : "-");
    printf("%-7d %-6d %-8s %14.0f %12.1f %12.1f %16.1f\n", r.format, r.L, options, double(events) / tr,
           bytes / tr / 1e6, tr * 1e9 / double(events), bytes / tm / 1e6);
  }

  printf("\nthrough the simulated driver (poll, block read, acknowledge, the simulator's blocks)\n");
  printf("%-7s %-6s %-8s %14s %12s %12s %16s\n", "format", "cells", "options", "events/s", "MB/s", "ns/event",
         "memcpy MB/s");
  for (int32_t L : {32, 128}) {
    if (!simulatedBoard(L)) {
      printf("no simulated board\n");
      return 1;
    }
    formatOption = 4;
    useGroup = 0;
    debug4Cell = 0;
    dataOption = 0;
    const std::vector<uint32_t> stream = makeStream(L);
    long events = 0;
    const int32_t n = blocks / 4;
    mute();
    runSimulated(n / 10 + 1, &events);
    const double tr = runSimulated(n, &events);
    unmute();
    const double tm = runMemcpy(stream, n);
    const double bytes = double(n) * kBlockBytes;
    printf("%-7d %-6d %-8s %14.0f %12.1f %12.1f %16.1f\n", 4, L, "-", double(events) / tr, bytes / tr / 1e6,
           tr * 1e9 / double(events), bytes / tm / 1e6);
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return 0;
}
