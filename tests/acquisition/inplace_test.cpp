// Events built in place in the output block: the blocks hold word for word
// what formatting into the event buffer and copying gives, in both formats,
// with block dumps, across flushes, and when an event built in place goes
// out more than once. And the cells of one event read alike at every cell
// offset and readout width.
#include "acq_test.h"

using namespace acqtest;

namespace {

// A block of 2048 cells at readout width 4: 51 events of 40 cells (32
// samples), the first eight each behind a junk cell, so that events start at
// odd and even cells; every eighth event a sync event.
void putEventBlock() {
  int32_t at = 0;
  uint32_t seed = 7;
  for (int32_t e = 0; e < 51; e++) {
    if (e < 8) putCell(1, at++, 0x1234);
    std::vector<uint32_t> c(40);
    c[0] = e % 8 == 7 ? 0x0DAC : 0x0EAD | uint32_t(e % 16) << 12;
    c[1] = uint32_t(e * 97), c[2] = uint32_t(e), c[3] = 0;
    for (int32_t k = 4; k < 36; k++) {
      seed = seed * 1664525u + 1013904223u;
      c[size_t(k)] = seed >> 16;  // every 16-bit value, both sides of 0x7FFF
    }
    c[36] = c[38] = 0x0123, c[37] = c[39] = 0x8456;
    putCells(1, at, c);
    at += 40;
  }
  ASSERT_EQ(at, 2048);
}

// The state of board 1's output block after each event: its words so far.
using Snapshots = std::vector<std::vector<uint32_t>>;

struct Row {
  int32_t format, dump, mult, dataLength;
  bool someCopied;  // in some of the runs an event does not fit the rest of its block and goes through the event buffer
};

struct Outcome {
  Snapshots blocks;
  int32_t inPlace = 0;  // events built in place
  int32_t events = 0;
  std::string moved;    // counters that moved
};

// Takes every event of the block as the loop does, each built in place where
// it fits (toBlock) or always in the event buffer, and appends it.
Outcome runBlock(const Row& r, bool toBlock) {
  resetState();
  formatOption = r.format;
  cells.debug4 = r.format == 3 ? r.dump : 0;
  dataOption = r.format == 4 ? r.dump : 0;
  cells.multFactor = r.mult;
  cells.txEnable = 1;
  blockHeaderRoom = 32;
  blockDataLength = r.dataLength;
  xferOverlap = 0;
  traceLength[1] = 20;
  moduleHandle[1] = 1000;  // never used: the block is in place
  putEventBlock();
  DataAvailable[1] = 2048;
  outputAreaInit();
  memset(outputArea, 0xEE, sizeof outputArea);
  threadRunning[1] = 1;
  Outcome o;
  StatsDelta stats;
  {
    CaptureStdout out;  // the failed hand-overs of a board without a stream
    while (DataAvailable[1] > 0) {
      moduleDataReady[1] = 1;
      eventFill[1] = 0;
      eventInBlock[1] = nullptr;
      eventToBlock[1] = toBlock ? 1 : 0;
      if (readBoardEvent(1) == 0) continue;
      o.events++;
      eventCount[1]++;
      o.inPlace += eventInBlock[1] != nullptr;
      eventLength[1] = eventFill[1];
      xfer_event(1);
      EXPECT_EQ(eventInBlock[1], nullptr);
      o.blocks.emplace_back(blockStart[1], blockStart[1] + blockFill[1]);
    }
  }
  eventToBlock[1] = 0;
  threadRunning[1] = 0;
  o.moved = stats.moved();
  return o;
}

TEST(InPlace, BlocksHoldTheSameWordsAsFromTheEventBuffer) {
  const Row rows[] = {
      {3, 0, 1, 1200, true}, {4, 0, 1, 1200, true}, {4, 0, 1, 60000, false},
      {3, 1, 1, 9000, true}, {4, 1, 1, 9000, true}, {3, 0, 2, 1200, true},
      {4, 0, 3, 1200, true},
  };
  for (const Row& row : rows) {
    // Every block length of a few events' range, so that events end exactly
    // at the block's limit, one word before it and one after.
    bool anyCopied = false;
    for (int32_t extra = 0; extra < 112; extra += 4) {
      Row r = row;
      r.dataLength += extra;
      SCOPED_TRACE(testing::Message() << "format " << r.format << " dump " << r.dump << " mult " << r.mult
                                      << " block " << r.dataLength);
      const Outcome copied = runBlock(r, false);
      const Outcome built = runBlock(r, true);
      EXPECT_EQ(copied.events, 51);
      EXPECT_EQ(copied.inPlace, 0);
      EXPECT_GT(built.inPlace, 0);
      anyCopied = anyCopied || built.inPlace < built.events;
      EXPECT_EQ(built.moved, copied.moved);
      ASSERT_EQ(built.blocks.size(), copied.blocks.size());
      for (size_t k = 0; k < copied.blocks.size(); k++) ASSERT_EQ(built.blocks[k], copied.blocks[k]) << "after event " << k;
    }
    EXPECT_EQ(anyCopied, row.someCopied);
  }
}

}  // namespace
