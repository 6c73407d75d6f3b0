// Fault campaign of the simulated boards: junk cells, cut events, short and
// failed reads, trailer copies that differ, timestamps that step back and
// read-backs that carry another address, each at a high rate, with the
// raw-data file open. Each fault must be counted by exactly its own counter
// and cost no event but the faulty ones.
//
// What the counters must say is worked out from the raw-data file, which holds
// every block the system read in full, by walking the board data stream as it
// is laid out (header cell, 48-bit timestamp, samples, trailer values and
// their copies); events of blocks that were not read in full are the ones a
// failed or short read had to cost.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/reliability/campaign.h"

using namespace rel;

namespace {

// What the system has to count for the blocks of the raw-data file.
struct Expected {
  int64_t events = 0, fixups = 0, noHeader = 0, incomplete = 0;
  int64_t trailer1 = 0, trailer2 = 0, trailer1High = 0, trailer2High = 0;
  int64_t kind16 = 0, kind17 = 0, kind18 = 0;
  int64_t syncSteps = 0, stepBacks = 0;  // per board: only meaningful with one board
};

// Walks the raw blocks (1024 little-endian words, two 16-bit cells a word, low
// half first) with events of L cells.
Expected walkRawFile(const std::string& raw, int32_t L) {
  Expected x;
  uint64_t lastSync = 0, lastStandard = 0;
  for (size_t at = 0; at + 4096 <= raw.size(); at += 4096) {
    uint16_t cells[2048];
    memcpy(cells, raw.data() + at, 4096);  // little-endian words: cell 2k is the low half of word k
    int32_t o = 0, a = 2048;
    while (a > 0) {
      int32_t f = 0;
      while (f < a && (cells[o + f] & 0xFFF) != 0xEAD && (cells[o + f] & 0xFFF) != 0xDAC) f++;
      if (f == a) {
        x.noHeader++;
        break;
      }
      if (f > 0) x.fixups++;
      if (a - f - L < 0) {
        x.incomplete++;
        break;
      }
      const uint16_t* e = cells + o + f;
      uint64_t ts = uint64_t(e[3]) << 32 | uint64_t(e[2]) << 16 | e[1];
      int32_t adc = e[0] >> 12;
      x.events++;
      if ((e[0] & 0xFFF) == 0xEAD) {
        if (ts < lastStandard && lastStandard - ts > 15) x.stepBacks++;
        lastStandard = ts;
        x.trailer1 += e[L - 4] != e[L - 2];
        x.trailer2 += e[L - 3] != e[L - 1];
        x.trailer1High += (e[L - 4] & 0x8000) != 0;
        x.trailer2High += (e[L - 3] & 0x8000) != 0;
      } else if (adc == 1) {
        x.kind17++;
      } else if (adc == 2) {
        x.kind18++;
      } else {
        x.kind16++;
        if (ts - lastSync != 0x10000) x.syncSteps++;
        lastSync = ts;
      }
      o += f + L;
      a -= f + L;
    }
  }
  return x;
}

struct FaultCase {
  const char* name;
  int32_t boards;
  const char* faults;      // RUZURAR_SIM fault settings
  bool readsFail;          // failed or short reads: DACQ_Stats[22] moves
  bool mayLoseBlocks;      // a read that fails after a short one gives its block up
  bool readBacksWrong;     // the register mismatch message must appear
  std::vector<int32_t> moves;  // the counters this fault must raise (beyond the clean run's)
  int32_t format = 3;          // Format_Option
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class SimulatorFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(SimulatorFault, IsCountedByItsOwnCounterAndCostsOnlyTheFaultyEvents) {
  const FaultCase& c = GetParam();
  RunSetup s;
  s.boards = c.boards;
  s.events = 24000;
  s.rate = 0;  // as fast as the system reads
  s.simExtra = std::string(";") + c.faults;
  TempDir dir;
  int32_t base = freePortBase(s.boards);
  ASSERT_GT(base, 0);
  Receiver rx;
  ASSERT_TRUE(rx.start(dir, "0", base, s.boards));
  Dacq d;
  auto netvars = runNetVars(s, base);
  netvars.push_back({"DACQ_DebugMode3", c.readsFail ? "1" : "0"});  // the RTDEx error report per failed read
  netvars.push_back({"Format_Option", std::to_string(c.format)});
  ASSERT_TRUE(d.start(dir, simSettings(s), netvars)) << d.child.err();
  std::string raw = dir.base + "/raw.dat";
  ASSERT_EQ(d.exec({"open-raw", raw}).exitCode, 0);
  ASSERT_TRUE(goRun(d));

  // A failed read leaves its block in place, and a short one is followed by a
  // read of the rest; only a read that fails after a short one gives a block
  // up (it is acknowledged like every read), and then the boards deliver
  // fewer events than they hold.
  int64_t held = int64_t(s.boards) * s.events;
  int64_t delivered = waitBoardsDone(d, s.boards, 30);
  std::vector<int64_t> st = drainAndStop(d, s.boards, delivered, 20);
  ASSERT_EQ(d.exec({"close-raw"}).exitCode, 0);
  std::map<int32_t, StreamFigures> run = rx.stop();
  ASSERT_EQ(st.size(), 128u);
  std::string out = d.child.out();

  Expected x = walkRawFile(readFile(raw), 2 * s.trace);
  printf("[ campaign ] %s: %lld of %lld events delivered in full, %lld taken; fixups %lld, no header %lld, "
         "incomplete %lld, trailer %lld/%lld, step-backs %lld, failed reads %lld, mismatch lines %d\n",
         c.name, (long long)delivered, (long long)held, (long long)(st[ST_EVENTS] + st[ST_EMPTY_PASSES]),
         (long long)x.fixups, (long long)x.noHeader, (long long)x.incomplete, (long long)x.trailer1,
         (long long)x.trailer2, (long long)x.stepBacks, (long long)st[ST_FAILED_READS],
         countLines(out, "register read requested"));

  // Nothing lost but what the fault had to cost.
  if (c.mayLoseBlocks) {
    EXPECT_LE(delivered, held);
  } else {
    EXPECT_EQ(delivered, held);
  }
  EXPECT_EQ(x.events, delivered) << "the raw-data file does not hold every block read in full";
  EXPECT_EQ(st[ST_EVENTS] + st[ST_EMPTY_PASSES], delivered);
  // Format 3 writes nothing for kinds 17 and 18, format 4 writes words for every kind.
  EXPECT_EQ(st[ST_EMPTY_PASSES], c.format == 3 ? x.kind17 + x.kind18 : 0);
  int64_t received = 0;
  for (auto& [stream, f] : run) {
    received += f["events"];
    EXPECT_EQ(f["malformed"], 0);
    EXPECT_EQ(f["sequence_gaps"], 0);
  }
  EXPECT_EQ(received, st[ST_EVENTS]) << "events were lost between the readout and the server";

  // Each counter says exactly what the data held.
  EXPECT_EQ(st[ST_FIXUPS], x.fixups);
  EXPECT_EQ(st[ST_NO_HEADER], x.noHeader);
  EXPECT_EQ(st[ST_INCOMPLETE], x.incomplete);
  EXPECT_EQ(st[ST_TRAILER1], x.trailer1);
  EXPECT_EQ(st[ST_TRAILER2], x.trailer2);
  EXPECT_EQ(st[35], x.trailer1High);
  EXPECT_EQ(st[36], x.trailer2High);
  EXPECT_EQ(st[31], x.kind16);
  EXPECT_EQ(st[ST_KIND17], x.kind17);
  EXPECT_EQ(st[ST_KIND18], x.kind18);
  if (c.boards == 1) {
    EXPECT_EQ(st[34], x.syncSteps);
    EXPECT_EQ(st[ST_STEPBACK], x.stepBacks);
  }
  // Reads: every block read is in the file or counted failed, and each failed
  // read was reported; the file took every block, and every block was sent.
  int64_t rawBlocks = int64_t(readFile(raw).size() / 4096);
  EXPECT_EQ(st[16], rawBlocks + st[ST_FAILED_READS]);
  EXPECT_EQ(st[42], 0) << "blocks the raw-data file did not take";
  EXPECT_EQ(st[ST_BLOCKS_NOT_SENT], 0);
  if (c.readsFail) {
    EXPECT_GT(st[ST_FAILED_READS], 0);
    EXPECT_EQ(countLines(out, "RTDEx ERRORs REPORT:"), st[ST_FAILED_READS]);
  } else {
    EXPECT_EQ(st[ST_FAILED_READS], 0);
  }
  int32_t mismatches = countLines(out, "register read requested");
  if (c.readBacksWrong) {
    EXPECT_GT(mismatches, 0);
  } else {
    EXPECT_EQ(mismatches, 0);
  }
  // The fault moved its own counters, and no fault counter moved without a fault.
  const std::vector<int32_t> faultCounters{ST_FIXUPS, ST_INCOMPLETE, ST_TRAILER1, ST_TRAILER2, ST_STEPBACK};
  for (int32_t k : faultCounters) {
    bool meant = std::find(c.moves.begin(), c.moves.end(), k) != c.moves.end();
    if (meant) {
      EXPECT_GT(st[k], 0) << "counter " << k;
    } else {
      EXPECT_EQ(st[k], 0) << "counter " << k << " moved without its fault";
    }
  }
  EXPECT_EQ(d.terminate(), 16);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SimulatorFault,
    ::testing::Values(
        FaultCase{"clean", 1, "", false, false, false, {}},
        FaultCase{"junk_cells", 1, "junk=0.1", false, false, false, {ST_FIXUPS}},
        // The simulator lays a cut event after the block's padding, so the
        // readout skips to its header (a fixup) before it finds it incomplete.
        FaultCase{"cut_events", 1, "cut=0.5", false, false, false, {ST_INCOMPLETE, ST_FIXUPS}},
        FaultCase{"trailer_copies", 1, "trailer=0.1", false, false, false, {ST_TRAILER1, ST_TRAILER2}},
        FaultCase{"timestamps_back", 1, "stepback=0.1", false, false, false, {ST_STEPBACK}},
        FaultCase{"failed_reads", 1, "failread=0.2", true, false, false, {}},
        // The block read asks again for the rest: nothing to count, nothing lost.
        FaultCase{"short_reads", 1, "short=0.2", false, false, false, {}},
        FaultCase{"wrong_read_backs", 1, "wrongaddr=0.05", false, false, true, {}},
        FaultCase{"all_at_once_four_boards", 4,
                  "junk=0.05;cut=0.3;trailer=0.05;stepback=0.05;failread=0.1;short=0.1;wrongaddr=0.02", true,
                  true, true, {ST_FIXUPS, ST_INCOMPLETE, ST_TRAILER1, ST_TRAILER2, ST_STEPBACK}},
        FaultCase{"all_at_once_four_boards_format_4", 4,
                  "junk=0.05;cut=0.3;trailer=0.05;stepback=0.05;failread=0.1;short=0.1;wrongaddr=0.02", true,
                  true, true, {ST_FIXUPS, ST_INCOMPLETE, ST_TRAILER1, ST_TRAILER2, ST_STEPBACK}, 4}),
    [](const ::testing::TestParamInfo<FaultCase>& p) { return std::string(p.param.name); });

}  // namespace
