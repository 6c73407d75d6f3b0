// Cost of a block from the simulated board on one board thread, as the readout
// gets it: the data-available test, the 4096-byte RTDExReadBuffer and the block
// acknowledge, after Go, and how it splits between the three (the
// acknowledge's status read makes the next block, the block read writes it).
// Beside it: what the readout consumes, taking and formatting (format 4)
// every event of blocks the simulator delivered, held in memory, one per call
// as the acquisition loop does; the two are timed in alternating rounds of
// the same length, so that a change of the machine's speed during the run
// falls on both. And a memcpy of the same bytes block by block.
//   build/bin/bench_sim_blocks [blocks] [RUZURAR_SIM settings after devices=0; trace=40, seed=3 unless set]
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

// The simulator alone: the driver calls the board layer makes for a block
// (the status read of the data-available test; the length and the block
// read; the control read, the acknowledge pulse and the status read of the
// acknowledge), made straight to the simulated driver.
uint32_t hostWrite(DeviceHandle h, uint32_t reg, uint32_t value) {
  uint32_t pair[2] = {reg, value}, reply = 0, got = 0;
  simDeviceControl(h, IOCTL_WRITE_SET_HSREG, pair, sizeof pair, &reply, sizeof reply, &got);
  return reply;
}
uint32_t moduleRead(DeviceHandle h, uint32_t address) {
  hostWrite(h, HSREG_MODULE_READ, address << 16);
  hostWrite(h, HSREG_MODULE_READ, address << 16);
  uint32_t reg = HSREG_MODULE_READ, value = 0, got = 0;
  simDeviceControl(h, IOCTL_GET_HSREG, &reg, sizeof reg, &value, sizeof value, &got);
  return value;
}
bool directBlock(DeviceHandle h, uint32_t* buffer) {
  while (!(moduleRead(h, REG_STATUS) & 1)) {
  }
  uint32_t words = 1024, got = 0;
  simDeviceControl(h, IOCTL_RTDEX_SET_LENGTH, &words, sizeof words, nullptr, 0, &got);
  if (!simDeviceRead(h, buffer, 4096, &got) || got != 4096) return false;
  const uint32_t control = moduleRead(h, REG_CONTROL);
  hostWrite(h, HSREG_MODULE_WRITE, control | 1u);
  hostWrite(h, HSREG_MODULE_WRITE, control & ~1u);
  moduleRead(h, REG_STATUS);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const int32_t blocks = argc > 1 ? atoi(argv[1]) : 200000;
  if (blocks <= 0) {
    fprintf(stderr, "usage: bench_sim_blocks [blocks] [RUZURAR_SIM settings]\n");
    return 2;
  }
  static NetInt pollCell{0};
  if (!pollTicksVar) pollTicksVar = &pollCell;
  // trace=40 and seed=3 unless the settings given set them.
  const std::string given = argc > 2 ? argv[2] : "";
  auto sets = [&given](const char* key) {
    const std::string k = std::string(key) + "=";
    return given.compare(0, k.size(), k) == 0 || given.find(";" + k) != std::string::npos;
  };
  std::string settings = "devices=0";
  if (!sets("trace")) settings += ";trace=40";
  if (!sets("seed")) settings += ";seed=3";
  if (!given.empty()) settings += ";" + given;
  // Configured as the system is, from RUZURAR_SIM at the first device open
  // (a test's simConfigure also keeps a log of the driver calls).
  SimSettings parsed;
  char error[160];
  if (simParseSettings(settings.c_str(), &parsed, error, sizeof error) != 0) {
    fprintf(stderr, "bench_sim_blocks: %s\n", error);
    return 2;
  }
  setenv("RUZURAR_SIM", settings.c_str(), 1);
  debugMode4Var = &debug4Cell;
  traceVar = &traceCell;
  mute();
  vuvivi_setup();
  vuvivi_go();
  unmute();
  if (!modulePresent(1)) {
    fprintf(stderr, "bench_sim_blocks: the simulated board did not open\n");
    return 1;
  }

  static uint32_t buffer[1024];
  auto simulate = [](int32_t n, int64_t* polls) {
    for (int32_t i = 0; i < n; i++) {
      while (vuvivi_data_ready(1) != 1) ++*polls;
      if (RTDExReadBuffer(moduleHandle[1], buffer, 4096) != 4096) {
        fprintf(stderr, "block read failed\n");
        exit(1);
      }
      vuvivi_ack_block(1);
    }
  };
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
  auto heldBlock = [&held](int32_t i) { return &held[size_t(i % 2000) * 1024]; };
  long events = 0;
  mute();
  bench::timeReadout(2000, heldBlock, &events);  // warm up
  unmute();

  // Rounds of the simulator's blocks through the board layer, the same
  // straight to the driver, and the readout's, alternating.
  constexpr int32_t ROUNDS = 20;
  const int32_t round = std::max(1, blocks / ROUNDS);
  double simSeconds = 0, directSeconds = 0, readSeconds = 0;
  int64_t polls = 0;
  long roundEvents = 0;
  events = 0;
  uint64_t simEvents = 0;  // of the timed blocks only
  for (int32_t k = 0; k < ROUNDS; k++) {
    uint64_t before = simEventsGenerated(0);
    auto t0 = std::chrono::steady_clock::now();
    simulate(round, &polls);
    simSeconds += seconds(t0);
    simEvents += simEventsGenerated(0) - before;
    t0 = std::chrono::steady_clock::now();
    for (int32_t i = 0; i < round; i++) {
      if (!directBlock(moduleHandle[1], buffer)) {
        fprintf(stderr, "block read failed\n");
        return 1;
      }
    }
    directSeconds += seconds(t0);
    mute();
    readSeconds += bench::timeReadout(round, heldBlock, &roundEvents);
    unmute();
    events += roundEvents;
  }
  const double simBlocks = double(round) * ROUNDS, readBlocks = simBlocks;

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
  auto t0 = Clock::now();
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

  printf("simulated board (%s), %.0f blocks of 4096 bytes (test, read, acknowledge),"
         " in %d rounds beside the readout's:\n",
         settings.c_str(), simBlocks, ROUNDS);
  printf("  simulator   %10.0f blocks/s  %8.2f us/block  %10.0f events/s  (%lld extra polls)\n",
         simBlocks / simSeconds, 1e6 * simSeconds / simBlocks, double(simEvents) / simSeconds,
         static_cast<long long>(polls));
  printf("  driver only %10.0f blocks/s  %8.2f us/block  (the same driver calls, without the board layer)\n",
         simBlocks / directSeconds, 1e6 * directSeconds / simBlocks);
  printf("  readout     %10.0f blocks/s  %8.2f us/block  %10.0f events/s  (take and format 4 the same blocks)\n",
         readBlocks / readSeconds, 1e6 * readSeconds / readBlocks, double(events) / readSeconds);
  printf("  memcpy      %10.0f blocks/s  %8.2f us/block  (baseline)\n", blocks / copySeconds,
         1e6 * copySeconds / blocks);
  printf("  simulator's steps  %8.2f us test  %8.2f us read  %8.2f us acknowledge and next block  (a clock read, %.3f us, taken off each)\n",
         1e6 * (step[0] / split - clockRead), 1e6 * (step[1] / split - clockRead), 1e6 * (step[2] / split - clockRead),
         1e6 * clockRead);
  printf("  simulator / readout: %.2f  (driver only / readout: %.2f)\n", (simBlocks / simSeconds) / (readBlocks / readSeconds),
         (simBlocks / directSeconds) / (readBlocks / readSeconds));
  return 0;
}
