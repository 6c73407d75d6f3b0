// The simulated boards as the system's own readout sees them after Go: every
// whole event the board delivered is taken, and each fault setting shows in
// the readout's counter for it, one for one.
#include "fixture.h"
#include "monitor/monitor.h"

namespace {

using ReadoutWithSim = BoardTest;

struct RunResult {
  uint64_t taken = 0;  // events readBoardEvent took
  int32_t stats[40] = {};
};

// Go, then the data-available test and the readout step until `blocks` blocks
// have been read; the counters as they moved during the run.
RunResult readBlocks(int32_t blocks) {
  RunResult run;
  printed([] { vuvivi_go(); });
  int32_t before[40];
  for (int32_t k = 0; k < 40; k++) before[k] = statsValue(k);
  printed([&] {
    for (int64_t pass = 0; pass < 50000000 && (statsValue(16) - before[16] < blocks || DataAvailable[1] > 0);
         pass++) {
      if (vuvivi_data_ready(1) != 1) continue;
      eventFill[1] = 0;
      run.taken += uint64_t(readBoardEvent(1));
    }
  });
  for (int32_t k = 0; k < 40; k++) run.stats[k] = statsValue(k) - before[k];
  printed([] { vuvivi_stop(); });
  return run;
}

TEST_F(ReadoutWithSim, CleanStreamIsTakenWhole) {
  formatOption = 3;
  // 64 cells of trace, width 4: 16 events of 128 cells fill each block exactly.
  discover("devices=0;trace=64;seed=5");
  RunResult run = readBlocks(150);
  EXPECT_EQ(run.taken, simEventsGenerated(0));
  EXPECT_EQ(simCount(0, "blocks"), 150u);
  EXPECT_EQ(run.stats[22], 0) << "failed reads";
  EXPECT_EQ(run.stats[23] + run.stats[24] + run.stats[25], 0) << "fixups, no header, incomplete";
  EXPECT_EQ(run.stats[28] + run.stats[29], 0) << "trailer copies";
  EXPECT_EQ(run.stats[34], 0) << "sync steps";
  EXPECT_EQ(run.stats[37], 0) << "timestamps back";
  EXPECT_EQ(uint64_t(run.stats[31]), simCount(0, "sync"));
  EXPECT_EQ(uint64_t(run.stats[32]), simCount(0, "kind17"));
  EXPECT_EQ(uint64_t(run.stats[33]), simCount(0, "kind18"));
  EXPECT_EQ(simProtocolViolations(0), 0);
}

TEST_F(ReadoutWithSim, EachFaultShowsInItsCounter) {
  formatOption = 4;
  struct Case {
    const char* settings;
    const char* fault;
    std::vector<int32_t> counters;  // whose sum the fault count must equal
  };
  const Case cases[] = {
      {"devices=0;trace=64;junk=0.05", "junk", {23}},
      {"devices=0;trace=64;cut=0.3", "cut", {25}},
      {"devices=0;trace=64;trailer=0.05", "trailer", {28, 29}},
      {"devices=0;trace=64;stepback=0.05", "stepback", {37}},
      {"devices=0;trace=64;failread=0.05", "failread", {22}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    discover(c.settings);
    RunResult run = readBlocks(100);
    uint64_t fired = simCount(0, c.fault);
    EXPECT_GT(fired, 0u);
    int64_t seen = 0;
    for (int32_t k : c.counters) seen += run.stats[k];
    EXPECT_EQ(uint64_t(seen), fired);
    EXPECT_EQ(run.taken, simEventsGenerated(0));
    EXPECT_EQ(run.stats[34], 0);
    EXPECT_EQ(simProtocolViolations(0), 0);
  }
}

TEST_F(ReadoutWithSim, ShortReadsAndWrongAddressesLoseNothing) {
  formatOption = 3;
  discover("devices=0;trace=64;short=0.5;wrongaddr=0.02");
  RunResult run = readBlocks(100);
  EXPECT_GT(simCount(0, "short"), 0u);
  EXPECT_GT(simCount(0, "wrongaddr"), 0u);
  EXPECT_EQ(run.stats[22], 0);
  EXPECT_EQ(run.taken, simEventsGenerated(0));
  EXPECT_EQ(simProtocolViolations(0), 0);
}

}  // namespace
