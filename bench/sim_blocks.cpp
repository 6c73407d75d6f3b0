// Cost of a block from the simulated board on one board thread, as the readout
// gets it: the data-available test, the 4096-byte RTDExReadBuffer and the block
// acknowledge, after Go, and how it splits between the three (the
// acknowledge's status read makes the next block, the block read writes it).
// Beside it, measured in the same run: what the
// readout consumes, taking and formatting (format 4) every event of blocks
// the simulator delivered, held in memory, one per call as the acquisition
// loop does; and a memcpy of the same bytes block by block.
//   build/bin/bench_sim_blocks [blocks] [RUZURAR_SIM settings after devices=0]
#include <algorithm>
#include <chrono>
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

NetInt debug4Cell{0}, traceCell{0};

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const int32_t blocks = argc > 1 ? atoi(argv[1]) : 200000;
  if (blocks <= 0) {
    fprintf(stderr, "usage: bench_sim_blocks [blocks]\n");
    return 2;
  }
  static NetInt pollCell{0};
  if (!pollTicksVar) pollTicksVar = &pollCell;
  std::string settings = "devices=0;trace=40;seed=3";
  if (argc > 2) settings += std::string(";") + argv[2];
  if (simConfigure(settings.c_str()) != 0) return 1;
  debugMode4Var = &debug4Cell;
  traceVar = &traceCell;
  mute();
  vuvivi_setup();
  vuvivi_go();
  unmute();

  static uint32_t buffer[1024];
  auto t0 = std::chrono::steady_clock::now();
  int64_t polls = 0;
  for (int32_t i = 0; i < blocks; i++) {
    while (vuvivi_data_ready(1) != 1) polls++;
    if (RTDExReadBuffer(moduleHandle[1], buffer, 4096) != 4096) {
      fprintf(stderr, "block read failed\n");
      return 1;
    }
    vuvivi_ack_block(1);
  }
  double simSeconds = seconds(t0);
  const uint64_t simEvents = simEventsGenerated(0);  // of the timed blocks only

  // Where a block's time goes: the same loop again with the clock read
  // between its steps (the data-available test; the block read, which writes
  // the block; the acknowledge, whose status read makes the next one), less
  // the cost of a clock read, measured alongside.
  using Clock = std::chrono::steady_clock;
  const int32_t split = std::max(1, blocks / 4);
  double step[3] = {0, 0, 0};
  Clock::time_point at = Clock::now();
  for (int32_t i = 0; i < split; i++) {
    while (vuvivi_data_ready(1) != 1) {
    }
    const Clock::time_point tested = Clock::now();
    RTDExReadBuffer(moduleHandle[1], buffer, 4096);
    const Clock::time_point read = Clock::now();
    vuvivi_ack_block(1);
    const Clock::time_point acknowledged = Clock::now();
    step[0] += std::chrono::duration<double>(tested - at).count();
    step[1] += std::chrono::duration<double>(read - tested).count();
    step[2] += std::chrono::duration<double>(acknowledged - read).count();
    at = acknowledged;
  }
  t0 = Clock::now();
  for (int32_t i = 0; i < split; i++) at = std::max(at, Clock::now());
  const double clockRead = seconds(t0) / split;

  static uint32_t source[64][1024];
  for (int32_t k = 0; k < 64; k++) memset(source[k], k, sizeof source[k]);
  volatile uint32_t sink = 0;
  t0 = std::chrono::steady_clock::now();
  for (int32_t i = 0; i < blocks; i++) {
    memcpy(buffer, source[i & 63], 4096);
    sink = sink + buffer[i & 1023];
  }
  double copySeconds = seconds(t0);

  // 2000 blocks the simulator delivered, read again by the readout.
  std::vector<uint32_t> held(2000 * 1024);
  for (size_t i = 0; i < 2000; i++) {
    while (vuvivi_data_ready(1) != 1) {
    }
    RTDExReadBuffer(moduleHandle[1], &held[i * 1024], 4096);
    vuvivi_ack_block(1);
  }
  formatOption = 4;
  useGroup = 0;
  useReadOutThreads = 1;
  traceLevel = 0;
  const int32_t passes = std::max(1, blocks / 2000);
  long events = 0;
  auto heldBlock = [&held](int32_t i) { return &held[size_t(i % 2000) * 1024]; };
  mute();
  bench::timeReadout(2000, heldBlock, &events);  // warm up
  const double readSeconds = bench::timeReadout(2000 * passes, heldBlock, &events);
  unmute();
  const double readBlocks = 2000.0 * passes;

  printf("simulated board (%s), %d blocks of 4096 bytes (test, read, acknowledge):\n", settings.c_str(), blocks);
  printf("  simulator   %10.0f blocks/s  %8.2f us/block  %10.0f events/s  (%lld extra polls)\n",
         blocks / simSeconds, 1e6 * simSeconds / blocks, double(simEvents) / simSeconds,
         static_cast<long long>(polls));
  printf("  readout     %10.0f blocks/s  %8.2f us/block  %10.0f events/s  (take and format 4 the same blocks)\n",
         readBlocks / readSeconds, 1e6 * readSeconds / readBlocks, double(events) / readSeconds);
  printf("  memcpy      %10.0f blocks/s  %8.2f us/block  (baseline)\n", blocks / copySeconds,
         1e6 * copySeconds / blocks);
  printf("  simulator's steps  %8.2f us test  %8.2f us read  %8.2f us acknowledge and next block  (a clock read, %.3f us, taken off each)\n",
         1e6 * (step[0] / split - clockRead), 1e6 * (step[1] / split - clockRead), 1e6 * (step[2] / split - clockRead),
         1e6 * clockRead);
  printf("  simulator / readout: %.2f\n", (blocks / simSeconds) / (readBlocks / readSeconds));
  return 0;
}
