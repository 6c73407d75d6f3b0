// Cost of a block from the simulated board on one board thread, as the readout
// gets it: the data-available test, the 4096-byte RTDExReadBuffer and the block
// acknowledge, after Go. The baseline, measured in the same run, is a memcpy
// of the same bytes block by block.
//   build/bin/bench_sim_blocks [blocks]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "acquisition/acquisition.h"
#include "board/board.h"
#include "control/control.h"
#include "sim/sim.h"

namespace {

double seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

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
  if (simConfigure("devices=0;trace=40;seed=3") != 0) return 1;
  vuvivi_setup();
  vuvivi_go();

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

  static uint32_t source[64][1024];
  for (int32_t k = 0; k < 64; k++) memset(source[k], k, sizeof source[k]);
  volatile uint32_t sink = 0;
  t0 = std::chrono::steady_clock::now();
  for (int32_t i = 0; i < blocks; i++) {
    memcpy(buffer, source[i & 63], 4096);
    sink = sink + buffer[i & 1023];
  }
  double copySeconds = seconds(t0);

  printf("simulated board, %d blocks of 4096 bytes (test, read, acknowledge):\n", blocks);
  printf("  simulator   %10.0f blocks/s  %8.2f us/block  %10.0f events/s  (%lld extra polls)\n",
         blocks / simSeconds, 1e6 * simSeconds / blocks, double(simEventsGenerated(0)) / simSeconds,
         static_cast<long long>(polls));
  printf("  memcpy      %10.0f blocks/s  %8.2f us/block  (baseline)\n", blocks / copySeconds,
         1e6 * copySeconds / blocks);
  return 0;
}
