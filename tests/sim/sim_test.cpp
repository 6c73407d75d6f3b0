// The simulated boards, checked by the tests' own reader: the data stream,
// the limits, the fault settings, the register protocol checks and the
// settings text.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "reader.h"

namespace {

// Reads n blocks of a started board and decodes them.
Decoded readBlocks(RawBoard& b, int32_t n, size_t L, bool twoPerWord = true,
                   std::vector<std::vector<uint32_t>>* raw = nullptr) {
  Decoded d;
  std::vector<uint32_t> words;
  for (int32_t i = 0; i < n; i++) {
    EXPECT_TRUE(b.ready()) << "block " << i;
    EXPECT_GT(b.readBlock(words), 0) << "block " << i;
    EXPECT_FALSE(b.ready()) << "a block read in full waits for its acknowledge";
    b.ack();
    decodeBlock(cellsOf(words, twoPerWord), L, d);
    if (raw) raw->push_back(words);
  }
  return d;
}

TEST(SimData, CleanStreamAsTheReaderSeesIt) {
  ASSERT_EQ(simConfigure("devices=2;trace=40;seed=7"), 0);
  RawBoard b(2);
  ASSERT_NE(b.h, INVALID_HANDLE_VALUE);
  b.start();
  // 200 blocks of fresh events.
  Decoded d = readBlocks(b, 200, 80);
  EXPECT_GT(d.events, 200u * 20);
  EXPECT_EQ(d.firstSync, 0x10000u);
  EXPECT_GT(d.sync, 50u);
  EXPECT_EQ(d.syncMisses, 0u);
  EXPECT_EQ(d.backwards, 0u);
  EXPECT_EQ(d.trailer, 0u);
  EXPECT_EQ(d.junk, 0u);
  EXPECT_EQ(d.cut, 0u);
  EXPECT_EQ(d.channels, 0xFFFFu) << "standard events of all 16 channels";
  EXPECT_GT(d.kind17, 0u);
  EXPECT_GT(d.kind18, 0u);
  for (size_t i = 1; i < d.timestamps.size(); i++) ASSERT_LE(d.timestamps[i - 1], d.timestamps[i]) << i;
  // The board's own accounting agrees with the reader.
  EXPECT_EQ(simEventsGenerated(2), d.events);
  EXPECT_EQ(simCount(2, "standard"), d.standard);
  EXPECT_EQ(simCount(2, "sync"), d.sync);
  EXPECT_EQ(simCount(2, "kind17"), d.kind17);
  EXPECT_EQ(simCount(2, "kind18"), d.kind18);
  EXPECT_EQ(simCount(2, "blocks"), 200u);
  EXPECT_EQ(simProtocolViolations(2), 0);
}

TEST(SimData, TracesArePulsesAndPaddingCarriesNoMarker) {
  ASSERT_EQ(simConfigure("devices=0;trace=40"), 0);
  RawBoard b(0);
  b.start();
  std::vector<uint32_t> words;
  ASSERT_TRUE(b.ready());
  ASSERT_EQ(b.readBlock(words), 1);
  std::vector<uint16_t> cells = cellsOf(words, true);
  // 2048 cells hold 25 events of 80 cells; the last 48 cells are padding.
  for (int32_t e = 0; e < 25; e++) {
    const uint16_t* ev = &cells[size_t(80 * e)];
    ASSERT_TRUE(isHeader(ev[0])) << e;
    if ((ev[0] & 0xFFF) != 0xEAD) continue;
    uint16_t lo = 0xFFFF, hi = 0;
    for (int32_t s = 4; s < 76; s++) {
      lo = std::min(lo, ev[s]);
      hi = std::max(hi, ev[s]);
    }
    EXPECT_GT(hi - lo, 0x100) << "event " << e << " has a pulse above its baseline";
    EXPECT_LT(ev[76], 0x8000);
    EXPECT_LT(ev[77], 0x8000);
  }
  for (size_t c = 2000; c < 2048; c++) EXPECT_FALSE(isHeader(cells[c])) << c;
}

TEST(SimData, SameSeedSameDataOtherSeedOtherData) {
  auto firstBlocks = [](const char* settings) {
    EXPECT_EQ(simConfigure(settings), 0);
    RawBoard b(1);
    b.start();
    std::vector<std::vector<uint32_t>> raw;
    readBlocks(b, 3, 80, true, &raw);
    return raw;
  };
  auto a = firstBlocks("devices=1;seed=11");
  auto again = firstBlocks("devices=1;seed=11");
  auto other = firstBlocks("devices=1;seed=12");
  EXPECT_EQ(a, again);
  EXPECT_NE(a, other);
}

TEST(SimData, CapabilitySetsWidthAndChannels) {
  // Width 2 and 8 channels: one cell per word, in the low half.
  ASSERT_EQ(simConfigure("devices=4;trace=30;capability=0x2008"), 0);
  RawBoard b(4);
  b.start();
  std::vector<uint32_t> words;
  ASSERT_TRUE(b.ready());
  ASSERT_EQ(b.readBlock(words), 1);
  b.ack();
  Decoded d;
  decodeBlock(cellsOf(words, false), 30, d);
  EXPECT_EQ(d.events, 1024u / 30);
  EXPECT_EQ(d.channels & ~0xFFu, 0u) << "no channel beyond the 8 supported";
  Decoded more = readBlocks(b, 40, 30, false);
  EXPECT_EQ(more.channels, 0xFFu);
}

TEST(SimData, ProducesOnlyWhenStartedAndRunEnabled) {
  ASSERT_EQ(simConfigure("devices=0"), 0);
  RawBoard b(0);
  EXPECT_FALSE(b.ready()) << "not started";
  b.write(0x1C, 8);
  b.write(0x1C, 9);
  EXPECT_FALSE(b.ready()) << "started but run enable clear";
  uint32_t c = b.moduleRead(0x00390000);
  b.moduleWrite(c | 4);
  EXPECT_TRUE(b.ready());
  b.write(0x1C, 0);
  b.reset(0, 0);
  EXPECT_FALSE(b.ready()) << "stopped, and the block made before dropped by the reset";
  std::vector<uint32_t> words(1024);
  EXPECT_EQ(b.readOnce(words.data(), 4096), -1) << "nothing to deliver";
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_EQ(simProtocolViolations(0), 1);
}

TEST(SimData, AcknowledgeReleasesTheBlockRead) {
  ASSERT_EQ(simConfigure("devices=0"), 0);
  RawBoard b(0);
  b.start();
  std::vector<uint32_t> first, second;
  ASSERT_EQ(b.readBlock(first), 1);
  b.ack();
  // An acknowledge without a read in between releases nothing.
  b.ack();
  ASSERT_TRUE(b.ready());
  ASSERT_EQ(b.readBlock(second), 1);
  EXPECT_NE(first, second);
  EXPECT_EQ(simCount(0, "blocks"), 2u);
  // Only a rising bit 0 is a pulse: bit 0 set while already set releases nothing.
  uint32_t c = b.moduleRead(0x00390000);
  b.moduleWrite(c | 1);
  ASSERT_TRUE(b.ready());
  ASSERT_EQ(b.readBlock(second), 1);
  c = b.moduleRead(0x00390000);
  b.moduleWrite(c | 1);
  EXPECT_FALSE(b.ready());
  b.moduleRead(0x00390000);
  b.moduleWrite(c & ~1u);
  b.moduleRead(0x00390000);
  b.moduleWrite(c | 1);
  EXPECT_TRUE(b.ready());
}

TEST(SimData, EventsLimitEndsTheData) {
  ASSERT_EQ(simConfigure("devices=0;events=60"), 0);
  RawBoard b(0);
  b.start();
  Decoded d;
  std::vector<uint32_t> words;
  int32_t blocks = 0;
  while (b.ready() && blocks < 10) {
    ASSERT_EQ(b.readBlock(words), 1);
    b.ack();
    decodeBlock(cellsOf(words, true), 80, d);
    blocks++;
  }
  EXPECT_EQ(d.events, 60u);
  EXPECT_EQ(blocks, 3) << "25 + 25 + 10 events";
  EXPECT_EQ(simEventsGenerated(0), 60u);
}

TEST(SimData, RateHoldsBlocksBack) {
  // One event per second: the first block of 25 events is not due for 25 s.
  ASSERT_EQ(simConfigure("devices=0;rate=1"), 0);
  RawBoard b(0);
  b.start();
  EXPECT_FALSE(b.ready());
  ASSERT_EQ(simConfigure("devices=0;rate=0"), 0);
  RawBoard fast(0);
  fast.start();
  EXPECT_TRUE(fast.ready());
}

TEST(SimData, TraceLengthsOutsideTheEventLayoutAreAccepted) {
  struct Case {
    const char* settings;
    size_t cells;  // event length in cells
  };
  const Case cases[] = {
      {"devices=0;trace=3", 6},     // fewer than 8 cells: header and timestamp only
      {"devices=0;trace=1", 2},     // header and one timestamp cell
      {"devices=0;trace=1024", 2048},  // exactly one event per block, no padding
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    ASSERT_EQ(simConfigure(c.settings), 0);
    RawBoard b(0);
    b.start();
    std::vector<uint32_t> words;
    ASSERT_TRUE(b.ready());
    ASSERT_EQ(b.readBlock(words), 1);
    std::vector<uint16_t> cells = cellsOf(words, true);
    size_t whole = 2048 / c.cells;
    for (size_t e = 0; e < whole; e++) ASSERT_TRUE(isHeader(cells[e * c.cells])) << e;
    for (size_t k = whole * c.cells; k < 2048; k++) ASSERT_FALSE(isHeader(cells[k]));
    EXPECT_EQ(simEventsGenerated(0), whole);
  }
  // Longer than a block: every block holds the first 2048 cells of one event.
  ASSERT_EQ(simConfigure("devices=0;trace=2000"), 0);
  RawBoard b(0);
  b.start();
  Decoded d = readBlocks(b, 3, 4000);
  EXPECT_EQ(d.events, 0u);
  EXPECT_EQ(d.cut, 3u);
  EXPECT_EQ(simCount(0, "cut"), 3u);
}

// A block's cells are written when it is delivered: straight into the
// reader's buffer when one read takes it whole, else into the board's own
// buffer first. The same settings and seed give the same stream read whole,
// in pieces (the `short` fault draws from its own generator), into a buffer
// that is not even 2-byte aligned, and made with or without the paths in
// 256-bit lanes (NARROW: the one-pass makers of the flat spectrum and of the
// line sources for even and odd counts of 8-cell groups, one and two cells a
// word; the writer of plain blocks). A reset after block 20 drops a block
// that is ready but unread (a deferred one is made all the same).
TEST(SimData, BlocksAreTheSameReadWholeOrInPiecesOrUnalignedOrWithoutTheWideLanes) {
  struct Restore {
    ~Restore() { simUseWideLanes(true); }
  } restore;
  struct Case {
    const char* settings;
    bool twoPerWord;
  };
  const Case cases[] = {
      {"trace=40", true},                                                  // events of whole 8-cell groups
      {"trace=8", true},                                                   // two groups an event
      {"trace=20", true},                                                  // five groups
      {"trace=32;capability=0x2008", false},                               // one cell a word, four groups
      {"trace=20;source=cs137;background=0", true},                        // two draws an event
      {"trace=37", true},                                                  // 74-cell events: cell by cell
      {"trace=64;capability=0x4003", true},                                // 128-cell events, three channels
      {"trace=30;capability=0x2008", false},                               // one cell a word
      {"trace=40;junk=0.05;trailer=0.1;stepback=0.02;cut=0.3", true},      // the data faults
      {"trace=40;source=co60;efficiency=0.7", true},                       // a cascade source
      {"trace=40;source=co60;events=310", true},                           // ... its limit cutting a block
      {"trace=40;source=na22;efficiency=0.8", true},                       // up to two partners a decay
      {"trace=40;source=na22;capability=0x4002;background=0.3", true},     // three gammas, two channels
      {"trace=40;source=cs137", true},
      {"trace=40;events=130", true},                                       // the last block padded after the limit
  };
  enum Way { WHOLE, PIECES, UNALIGNED, NARROW };
  // The blocks of the first 40 (fewer when the board runs out), the read
  // calls they took, and the counts of events, standard, sync, kind 17 and
  // kind 18 events.
  auto stream = [](const std::string& settings, Way way, int32_t* calls) {
    simUseWideLanes(way != NARROW);
    EXPECT_EQ(simConfigure(("devices=6;seed=21;" + settings + (way == PIECES ? ";short=0.8" : "")).c_str()), 0);
    RawBoard b(6);
    b.start();
    std::vector<std::vector<uint32_t>> blocks;
    std::vector<uint32_t> words;
    std::vector<uint8_t> bytes(4096 + 8);
    *calls = 0;
    for (int32_t i = 0; i < 40 && b.ready(); i++) {
      if (i == 20) {
        b.reset(0, 0);
        if (!b.ready()) break;
      }
      if (way == PIECES) {
        *calls += b.readBlock(words);
      } else {
        // Into a buffer full of other bytes: a cell the board leaves unwritten shows.
        uint8_t* to = bytes.data() + (way == UNALIGNED ? 1 : 0);
        std::fill(bytes.begin(), bytes.end(), uint8_t(0xEE));
        EXPECT_EQ(b.readOnce(to, 4096), 4096);
        words.assign(1024, 0);
        memcpy(words.data(), to, 4096);
        (*calls)++;
      }
      b.ack();
      blocks.push_back(words);
    }
    EXPECT_EQ(simProtocolViolations(6), 0);
    std::vector<uint64_t> counts;
    for (const char* name : {"events", "standard", "sync", "kind17", "kind18"}) counts.push_back(simCount(6, name));
    return std::make_pair(blocks, counts);
  };
  uint64_t rare[3] = {};  // sync, kind 17 and kind 18 events seen in all the cases: the rare kinds came
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    int32_t wholeCalls = 0, pieceCalls = 0, unalignedCalls = 0, narrowCalls = 0;
    const auto whole = stream(c.settings, WHOLE, &wholeCalls);
    const auto pieces = stream(c.settings, PIECES, &pieceCalls);
    const auto unaligned = stream(c.settings, UNALIGNED, &unalignedCalls);
    const auto narrow = stream(c.settings, NARROW, &narrowCalls);
    for (int32_t k = 0; k < 3; k++) rare[k] += whole.second[size_t(2 + k)];
    ASSERT_FALSE(whole.first.empty());
    EXPECT_EQ(wholeCalls, int32_t(whole.first.size())) << "one read a block";
    EXPECT_GT(pieceCalls, 2 * int32_t(pieces.first.size())) << "most blocks in several reads";
    // The first word that differs, or -1.
    auto difference = [](const std::vector<std::vector<uint32_t>>& a, const std::vector<std::vector<uint32_t>>& b) {
      if (a.size() != b.size()) return int64_t(1024) * int64_t(std::min(a.size(), b.size()));
      for (size_t i = 0; i < a.size(); i++)
        for (size_t k = 0; k < 1024; k++)
          if (a[i][k] != b[i][k]) return int64_t(1024 * i + k);
      return int64_t(-1);
    };
    EXPECT_EQ(difference(whole.first, pieces.first), -1) << "block and word where they differ, as 1024 b + w";
    EXPECT_EQ(difference(whole.first, unaligned.first), -1);
    EXPECT_EQ(difference(whole.first, narrow.first), -1);
    EXPECT_EQ(whole.second, pieces.second) << "events, standard, sync, kind 17, kind 18";
    EXPECT_EQ(whole.second, unaligned.second);
    EXPECT_EQ(whole.second, narrow.second);
    // The stream is the board's data, not zeros: every block starts with an
    // event, after at most 4 junk cells.
    for (const std::vector<uint32_t>& block : whole.first) {
      const std::vector<uint16_t> cells = cellsOf(block, c.twoPerWord);
      ASSERT_TRUE(std::any_of(cells.begin(), cells.begin() + 5, isHeader));
    }
  }
  EXPECT_GT(rare[0] * rare[1] * rare[2], 0u) << "sync, kind 17, kind 18";
}

// A block made before a restart is delivered as it was made, even when the
// restart comes with another trace length: the restart writes it out first,
// in its own shape, and only the next block has the new one.
TEST(SimData, ABlockMadeBeforeARestartKeepsItsShape) {
  auto firstBlock = [](bool restart) {
    EXPECT_EQ(simConfigure("devices=3;trace=40;seed=4"), 0);
    RawBoard b(3);
    b.start();
    EXPECT_TRUE(b.ready());
    if (restart) {
      simSetModuleRegister(3, 0x30, 20);
      b.write(0x1C, 0);
      b.write(0x1C, 8);
      b.write(0x1C, 9);
    }
    std::vector<uint32_t> words;
    EXPECT_EQ(b.readBlock(words), 1);
    b.ack();
    std::vector<uint32_t> next;
    EXPECT_TRUE(b.ready());
    EXPECT_EQ(b.readBlock(next), 1);
    EXPECT_EQ(simProtocolViolations(3), 0);
    return std::make_pair(words, next);
  };
  const auto plain = firstBlock(false);
  const auto restarted = firstBlock(true);
  EXPECT_TRUE(plain.first == restarted.first) << "the block made before the restart, byte for byte";
  Decoded before, after;
  decodeBlock(cellsOf(restarted.first, true), 80, before);
  decodeBlock(cellsOf(restarted.second, true), 40, after);
  EXPECT_EQ(before.events, 25u);
  EXPECT_EQ(after.events, 2048u / 40);
  ASSERT_FALSE(after.timestamps.empty());
  EXPECT_LE(after.timestamps[0], 0x800u) << "the restart begins the stream again";
  EXPECT_EQ(after.cut + after.junk + before.cut + before.junk, 0u);
}

// A block planned while `rate` holds it back is dropped when the trace length
// changes (the board takes the new shape at its next call): the stream goes
// on as if it had been planned, made with or without the paths in 256-bit
// lanes, a cascade's event drawn ahead included.
TEST(SimData, ABlockHeldBackAndDroppedByAReshapeLeavesTheSameStream) {
  struct Restore {
    ~Restore() { simUseWideLanes(true); }
  } restore;
  auto blocks = [](bool wide) {
    simUseWideLanes(wide);
    // 250 events a second: the first block's 25 events are due after 0.1 s.
    // A test thread kept from its first look for longer (90 ms) finds the
    // block made in the old shape: the board is configured and started again.
    const char* settings = "devices=2;trace=40;seed=8;source=co60;rate=250";
    EXPECT_EQ(simConfigure(settings), 0);
    RawBoard b(2);
    for (int32_t attempt = 1;; attempt++) {
      const auto started = std::chrono::steady_clock::now();
      b.start();
      const bool ready = b.ready();
      if (std::chrono::steady_clock::now() - started < std::chrono::milliseconds(90)) {
        EXPECT_FALSE(ready) << "held back by the rate";
        break;
      }
      if (attempt == 10) {
        ADD_FAILURE() << "never looked within 90 ms of the start in " << attempt << " attempts";
        break;
      }
      EXPECT_EQ(simConfigure(settings), 0);
      b = RawBoard(2);
    }
    simSetModuleRegister(2, 0x30, 20);
    std::vector<std::vector<uint32_t>> got;
    std::vector<uint32_t> words;
    for (int32_t i = 0; i < 2; i++) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!b.ready() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      EXPECT_EQ(b.readBlock(words), 1);
      b.ack();
      got.push_back(words);
    }
    EXPECT_EQ(simProtocolViolations(2), 0);
    return got;
  };
  const auto wide = blocks(true), narrow = blocks(false);
  EXPECT_TRUE(wide == narrow) << "the blocks after the reshape, byte for byte";
  Decoded d;
  decodeBlock(cellsOf(wide[0], true), 40, d);
  EXPECT_EQ(d.events, 2048u / 40) << "in the new shape";
}

// The trace of a standard event is a pulse of height V1 on a flat baseline:
// before the pulse starts (the first fifth of the samples) the samples lie
// within the noise of one baseline from 0x100 to 0x13F, and the pulse's top
// stands V1 above it, for events written in whole groups of cells and cell by
// cell.
TEST(SimData, TracePulsesStandV1AboveTheirBaseline) {
  struct Case {
    const char* settings;
    size_t L;  // cells an event
    bool twoPerWord;
  };
  const Case cases[] = {
      {"devices=5;trace=40", 80, true},
      {"devices=5;trace=64", 128, true},
      {"devices=5;trace=37", 74, true},
      {"devices=5;trace=30;capability=0x2010", 30, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    ASSERT_EQ(simConfigure(c.settings), 0);
    RawBoard b(5);
    b.start();
    std::vector<uint32_t> words;
    int32_t checked = 0;
    for (int32_t k = 0; k < 20; k++) {
      ASSERT_TRUE(b.ready());
      ASSERT_EQ(b.readBlock(words), 1);
      b.ack();
      const std::vector<uint16_t> cells = cellsOf(words, c.twoPerWord);
      for (size_t h = 0; h + c.L <= cells.size() && isHeader(cells[h]); h += c.L) {
        if ((cells[h] & 0xFFF) != 0xEAD) continue;
        const uint16_t* s = &cells[h + 4];
        const size_t n = c.L - 8, start = n / 5;
        const double v1 = cells[h + c.L - 4];
        uint16_t lo = 0xFFFF, hi = 0, top = 0;
        double sum = 0;
        for (size_t i = 0; i <= start; i++) {
          lo = std::min(lo, s[i]);
          hi = std::max(hi, s[i]);
          sum += s[i];
        }
        for (size_t i = 0; i < n; i++) top = std::max(top, s[i]);
        ASSERT_GE(lo, 0x100 - 6) << "event at cell " << h;
        ASSERT_LE(hi, 0x13F + 6) << "event at cell " << h;
        ASSERT_LE(hi - lo, 12) << "one baseline, noise of at most 6 either way; event at cell " << h;
        const double height = top - sum / double(start + 1);
        ASSERT_GE(height, 0.99 * v1 - 14) << "event at cell " << h;
        ASSERT_LE(height, v1 + 14) << "event at cell " << h;
        EXPECT_EQ(cells[h + c.L - 2], cells[h + c.L - 4]);
        EXPECT_EQ(cells[h + c.L - 1], cells[h + c.L - 3]);
        checked++;
      }
    }
    EXPECT_GT(checked, 100);
  }
}

// Each fault setting as the reader sees it, and the board's count of it.
TEST(SimFaults, EachSettingVisibleAsSet) {
  struct Case {
    const char* settings;
    const char* count;
    uint64_t Decoded::*seen;  // what the reader counts; null: counted below
  };
  const Case cases[] = {
      {"devices=0;junk=0.2", "junk", &Decoded::junk},
      {"devices=0;cut=0.5", "cut", &Decoded::cut},
      {"devices=0;trailer=0.2", "trailer", &Decoded::trailer},
      {"devices=0;stepback=0.2", "stepback", &Decoded::stepback},
      {"devices=0;short=0.5", "short", nullptr},
      {"devices=0;wrongaddr=0.2", "wrongaddr", nullptr},
      {"devices=0;failread=0.2", "failread", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    ASSERT_EQ(simConfigure(c.settings), 0);
    RawBoard b(0);
    b.start();
    Decoded d;
    std::vector<uint32_t> words;
    int64_t shortCalls = 0, failed = 0;
    for (int32_t i = 0; i < 100; i++) {
      while (!b.ready()) {
      }
      int32_t calls = b.readBlock(words);
      if (calls < 0) {
        failed++;
        continue;  // the block stays to be read again
      }
      shortCalls += calls - 1;
      b.ack();
      decodeBlock(cellsOf(words, true), 80, d);
    }
    uint64_t fired = simCount(0, c.count);
    EXPECT_GT(fired, 0u);
    std::string count = c.count;
    if (c.seen) {
      EXPECT_EQ(d.*c.seen, fired);
    } else if (count == "short") {
      EXPECT_EQ(uint64_t(shortCalls), fired);
    } else if (count == "wrongaddr") {
      EXPECT_EQ(uint64_t(b.addressMismatches), fired);
    } else {
      EXPECT_EQ(uint64_t(failed), fired);
    }
    // Faults that don't touch the data leave the stream clean.
    if (!c.seen) {
      EXPECT_EQ(d.junk + d.cut + d.trailer + d.stepback + d.syncMisses, 0u);
      EXPECT_EQ(d.events, simEventsGenerated(0));
    }
    EXPECT_EQ(simProtocolViolations(0), 0);
  }
}

TEST(SimFaults, CutEventsDoNotBreakTheSyncSteps) {
  ASSERT_EQ(simConfigure("devices=0;cut=1;junk=0.1"), 0);
  RawBoard b(0);
  b.start();
  Decoded d = readBlocks(b, 100, 80);
  EXPECT_EQ(d.cut, 100u);
  EXPECT_EQ(d.syncMisses, 0u);
  EXPECT_EQ(d.backwards, 0u);
  EXPECT_EQ(simEventsGenerated(0), d.events);
}

TEST(SimControl, QueuedBlocksComeFirstAndExactly) {
  ASSERT_EQ(simConfigure("devices=0"), 0);
  RawBoard b(0);
  std::vector<uint32_t> exact(1024);
  for (size_t i = 0; i < exact.size(); i++) exact[i] = uint32_t(i * 0x01010101u);
  simQueueBlock(0, exact.data(), 1024);
  EXPECT_TRUE(b.ready()) << "a queued block is ready without Go";
  std::vector<uint32_t> words;
  ASSERT_EQ(b.readBlock(words), 1);
  EXPECT_EQ(words, exact);
  b.ack();
  EXPECT_FALSE(b.ready());
  EXPECT_EQ(simCount(0, "queued"), 1u);
  EXPECT_EQ(simEventsGenerated(0), 0u);

  simFailNextReads(0, 2);
  simQueueBlock(0, exact.data(), 1024);
  EXPECT_EQ(b.readOnce(words.data(), 4096), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(b.readOnce(words.data(), 4096), -1);
  EXPECT_EQ(b.readOnce(words.data(), 4096), 4096) << "a failed read leaves the block in place";
  uint32_t counts[2] = {0, 0}, got = 0;
  ASSERT_TRUE(deviceControl(b.h, IOCTL_GET_RTDEX_ERROR, nullptr, 0, counts, 8, &got));
  EXPECT_EQ(counts[0], 2u) << "each failed read is an RX overrun";

  simEmptyNextReads(0, 1);
  b.ack();
  simQueueBlock(0, exact.data(), 1024);
  EXPECT_EQ(b.readOnce(words.data(), 4096), 0);
  EXPECT_EQ(b.readOnce(words.data(), 4096), 4096);
  EXPECT_EQ(simProtocolViolations(0), 0);
}

// Every protocol check, each broken once from a clean board.
TEST(SimProtocol, ViolationsAreCounted) {
  struct Case {
    const char* what;
    void (*run)(RawBoard&);
    int32_t violations = 1;
  };
  const Case cases[] = {
      {"read-back after one select", [](RawBoard& b) { b.write(0x74, 0x00300000); b.read(0x74); }},
      {"select with a low half, written twice", [](RawBoard& b) { b.moduleRead(0x00300001); }, 2},
      {"write without a read-back", [](RawBoard& b) { b.moduleWrite(0x00390004); }},
      {"write of another address", [](RawBoard& b) { b.moduleRead(0x00390000); b.moduleWrite(0x00380000); }},
      {"write to a read-only register", [](RawBoard& b) { b.moduleRead(0x00820000); b.moduleWrite(0x00820001); }},
      {"unknown module register", [](RawBoard& b) { b.moduleRead(0x01230000); }},
      {"unknown host register", [](RawBoard& b) { b.write(0x20, 1); }},
      {"read of the write port", [](RawBoard& b) { b.read(0x70); }},
      {"start without 8", [](RawBoard& b) { b.write(0x1C, 9); }},
      {"control value", [](RawBoard& b) { b.write(0x1C, 3); }},
      {"read without its length", [](RawBoard& b) {
         uint32_t w[1024] = {}, moved;
         simQueueBlock(0, w, 1024);
         deviceRead(b.h, w, 4096, &moved);
       }},
      {"read of another length", [](RawBoard& b) {
         uint32_t w[1024] = {}, words = 512, got, moved;
         simQueueBlock(0, w, 1024);
         deviceControl(b.h, IOCTL_RTDEX_SET_LENGTH, &words, 4, nullptr, 0, &got);
         deviceRead(b.h, w, 4096, &moved);
       }},
      {"unknown control code", [](RawBoard& b) {
         uint32_t got;
         EXPECT_FALSE(deviceControl(b.h, 0x80002044, nullptr, 0, nullptr, 0, &got));
       }},
      {"short control buffer", [](RawBoard& b) {
         uint8_t id[4];
         uint32_t got;
         EXPECT_FALSE(deviceControl(b.h, IOCTL_GET_BOARD_ID, nullptr, 0, id, 4, &got));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(simConfigure("devices=0"), 0);
    RawBoard b(0);
    c.run(b);
    EXPECT_EQ(simProtocolViolations(0), c.violations);
  }
  // The sequences the system uses break none.
  ASSERT_EQ(simConfigure("devices=0"), 0);
  RawBoard b(0);
  b.start();
  std::vector<uint32_t> words;
  b.readBlock(words);
  b.ack();
  b.moduleRead(0x00820000);
  uint32_t c = b.moduleRead(0x10000000);
  b.moduleWrite(c | 1);
  b.moduleWrite(c | 1);
  b.moduleWrite(c);
  b.write(0x1C, 0);
  EXPECT_EQ(simProtocolViolations(0), 0);
}

TEST(SimProtocol, AccessLogRecordsEveryCall) {
  ASSERT_EQ(simConfigure("devices=5:0x8D"), 0);
  RawBoard b(5);
  uint8_t id[6] = {};
  uint32_t got = 0;
  ASSERT_TRUE(deviceControl(b.h, IOCTL_GET_BOARD_ID, nullptr, 0, id, 6, &got));
  EXPECT_EQ(id[5], 0x8D);
  b.moduleRead(0x00300000);
  simFailNextControls(5, IOCTL_GET_HSREG, 1);
  uint32_t reg = 0x1C, v = 0;
  EXPECT_FALSE(deviceControl(b.h, IOCTL_GET_HSREG, &reg, 4, &v, 4, &got));
  EXPECT_EQ(errno, EIO);
  std::vector<SimAccess> log = simAccessLog(5);
  const std::vector<SimAccess> expected = {
      {'O', 0, 0},          {'I', 0, 0x8D},       {'W', 0x74, 0x00300000}, {'W', 0x74, 0x00300000},
      {'R', 0x74, 0x00300028}, {'r', 0x1C, 0},
  };
  ASSERT_EQ(log.size(), expected.size());
  for (size_t i = 0; i < log.size(); i++) {
    EXPECT_EQ(log[i].op, expected[i].op) << i;
    EXPECT_EQ(log[i].reg, expected[i].reg) << i;
    EXPECT_EQ(log[i].value, expected[i].value) << i;
  }
  simClearAccessLog();
  EXPECT_TRUE(simAccessLog(5).empty());
}

TEST(SimSettingsText, BadTextsAreRefusedAndOpenNothing) {
  const char* bad[] = {
      "devices=0;colour=3",      // unknown key
      "devices=0;trace=forty",   // bad number
      "devices=0;trace=4096",    // beyond 12 bits
      "devices=0,3,0",           // duplicate device
      "devices=65",              // no such device number
      "devices=0:0x100",         // identifier beyond 8 bits
      "devices=0;junk=1.5",      // probability above 1
      "devices=0;junk=-0.1",
      "devices=0;seed",          // no value
      "devices=0;trace=8;trace=9",  // given twice
      "devices=0;events=010x",
      "devices=0;source=am241",     // no such source
      "devices=0;resolution=0",     // below 0.1 percent
      "devices=0;resolution=-3",
      "devices=0;gain=1e-2",        // plain decimals only
      "devices=0;gainspread=21",
      "devices=0;efficiency=1.01",
      "devices=0;window=1025",      // beyond 1024 ticks
      "devices=0;background=2",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    testing::internal::CaptureStderr();
    EXPECT_EQ(simConfigure(text), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("RUZURAR_SIM: "), std::string::npos);
    EXPECT_NE(err.find("no device opens"), std::string::npos);
    EXPECT_EQ(deviceOpen("\\\\.\\RUZURAR_0"), INVALID_HANDLE_VALUE);
  }
  testing::internal::CaptureStderr();
  simConfigure("devices=0;colour=3");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "RUZURAR_SIM: unknown setting 'colour'; no device opens\n");
  testing::internal::CaptureStderr();
  simConfigure("devices=0;source=am241");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "RUZURAR_SIM: bad value 'am241' for 'source' (flat, co60, cs137 or na22); no device opens\n");
}

TEST(SimSettingsText, GoodTextsSetTheirValues) {
  SimSettings s;
  char error[128];
  ASSERT_EQ(simParseSettings(" devices = 0, 3:0x86 ,64:133 ; trace=0x20;capability=8200;events=5;"
                             "rate=100;seed=99;junk=0.5;cut=1;short=0;trailer=.25;stepback=1.0;"
                             "wrongaddr=0.125;failread=0;;source=na22;resolution=3.5;gain=0.25;"
                             "gainspread=0;efficiency=1;window=0x20;background=0",
                             &s, error, sizeof error),
            0)
      << error;
  EXPECT_EQ(s.source, simSourceByName("na22"));
  EXPECT_STREQ(simSources[s.source].name, "na22");
  EXPECT_DOUBLE_EQ(s.resolution, 3.5);
  EXPECT_DOUBLE_EQ(s.gain, 0.25);
  EXPECT_DOUBLE_EQ(s.gainSpread, 0);
  EXPECT_DOUBLE_EQ(s.efficiency, 1);
  EXPECT_EQ(s.window, 32u);
  EXPECT_DOUBLE_EQ(s.background, 0);
  EXPECT_TRUE(s.present[0] && s.present[3] && s.present[64]);
  EXPECT_FALSE(s.present[1]);
  EXPECT_EQ(s.boardId[0], 0x82);
  EXPECT_EQ(s.boardId[3], 0x86);
  EXPECT_EQ(s.boardId[64], 133);
  EXPECT_EQ(s.trace, 32);
  EXPECT_EQ(s.capability, 0x2008u);
  EXPECT_EQ(s.events, 5u);
  EXPECT_EQ(s.rate, 100u);
  EXPECT_EQ(s.seed, 99u);
  EXPECT_DOUBLE_EQ(s.junk, 0.5);
  EXPECT_DOUBLE_EQ(s.cut, 1.0);
  EXPECT_DOUBLE_EQ(s.trailer, 0.25);
  EXPECT_DOUBLE_EQ(s.stepback, 1.0);
  EXPECT_DOUBLE_EQ(s.wrongaddr, 0.125);
  ASSERT_EQ(simParseSettings("", &s, error, sizeof error), 0);
  EXPECT_STREQ(simSources[s.source].name, "flat");
  EXPECT_EQ(s.trace, 40);
  EXPECT_EQ(s.seed, 1u);
  for (bool p : s.present) EXPECT_FALSE(p);
}

TEST(SimDevices, NamesThatOpen) {
  ASSERT_EQ(simConfigure("devices=0,7,64"), 0);
  struct Case {
    const char* name;
    int32_t device;  // -1: doesn't open
  };
  const Case cases[] = {
      {"\\\\.\\RUZURAR_0", 0},  {"\\\\.\\RUZURAR_7", 7},   {"\\\\.\\RUZURAR_64", 64},
      {"\\\\.\\RUZURAR_3", -1}, {"\\\\.\\RUZURAR_65", -1}, {"\\\\.\\RUZURAR_07", -1},
      {"\\\\.\\RUZURAR_", -1},  {"RUZURAR_0", -1},         {"\\\\.\\RUZURAR_0x", -1},
  };
  for (const Case& c : cases) {
    DeviceHandle h = deviceOpen(c.name);
    EXPECT_EQ(h == INVALID_HANDLE_VALUE ? -1 : simDeviceOfHandle(h), c.device) << c.name;
  }
  DeviceHandle h = deviceOpen("\\\\.\\RUZURAR_7");
  ASSERT_EQ(simConfigure("devices=7"), 0);
  EXPECT_EQ(simDeviceOfHandle(h), -1) << "handles don't outlive their configuration";
  uint32_t reg = 0x1C, v, got;
  EXPECT_FALSE(deviceControl(h, IOCTL_GET_HSREG, &reg, 4, &v, 4, &got));
  EXPECT_EQ(errno, EBADF);
}

// Boards read concurrently by their own threads while another thread reads
// the counts: each board's data stays whole (and TSan sees no race).
TEST(SimThreads, BoardsDrivenConcurrently) {
  ASSERT_EQ(simConfigure("devices=0,1,2,3;short=0.3;wrongaddr=0.05"), 0);
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    while (!done.load()) {
      for (int32_t n = 0; n < 4; n++) {
        simEventsGenerated(n);
        simProtocolViolations(n);
      }
    }
  });
  Decoded seen[4];
  std::thread readers[4];
  for (int32_t n = 0; n < 4; n++) {
    readers[n] = std::thread([n, &seen] {
      RawBoard b(n);
      b.start();
      seen[n] = readBlocks(b, 100, 80);
    });
  }
  for (auto& t : readers) t.join();
  done = true;
  watcher.join();
  for (int32_t n = 0; n < 4; n++) {
    EXPECT_EQ(seen[n].events, simEventsGenerated(n)) << n;
    EXPECT_EQ(seen[n].syncMisses, 0u) << n;
    EXPECT_EQ(simProtocolViolations(n), 0) << n;
  }
}

// Test control given from another thread while a thread drives the board
// reaches the board at its next call, in the order given (and TSan sees no
// race between the two).
TEST(SimThreads, TestControlFromAnotherThreadReachesADrivenBoard) {
  ASSERT_EQ(simConfigure("devices=1"), 0);
  std::vector<uint32_t> exact(1024);
  for (size_t i = 0; i < exact.size(); i++) exact[i] = uint32_t(0xC0DE0000u + i);
  std::vector<uint32_t> first(1024), second(1024);
  std::atomic<int32_t> stage{0};
  int64_t firstRead = 0, failedRead = 0, secondRead = 0;
  auto readyWithin10s = [](RawBoard& b) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!b.ready())
      if (std::chrono::steady_clock::now() > until) return false;
    return true;
  };
  std::thread reader([&] {
    RawBoard b(1);
    if (!readyWithin10s(b)) return;
    firstRead = b.readOnce(first.data(), 4096);
    b.ack();
    stage = 1;
    if (!readyWithin10s(b)) return;
    failedRead = b.readOnce(second.data(), 4096);
    secondRead = b.readOnce(second.data(), 4096);
  });
  simQueueBlock(1, exact.data(), 1024);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (stage.load() == 0 && std::chrono::steady_clock::now() < until) {
  }
  simFailNextReads(1, 1);
  simQueueBlock(1, exact.data(), 1024);
  reader.join();
  EXPECT_EQ(firstRead, 4096);
  EXPECT_EQ(first, exact);
  EXPECT_EQ(failedRead, -1) << "the failure given before the block was queued";
  EXPECT_EQ(secondRead, 4096);
  EXPECT_EQ(second, exact);
  EXPECT_EQ(simCount(1, "queued"), 2u);
  EXPECT_EQ(simCount(1, "failread"), 1u);
  EXPECT_EQ(simProtocolViolations(1), 0);
}

// SIM_Events: while the board produces it may lag by less than 256 blocks;
// it is exact once the board stops, halts or has nothing to give.
TEST(SimNetVar, EventsPublishedInSimEvents) {
  int32_t elements = 0;
  ASSERT_EQ(simConfigure("devices=3"), 0);
  RawBoard b(3);
  b.start();
  readBlocks(b, 300, 80);
  ASSERT_EQ(netVarLookup("SIM_Events", &elements), NETVAR_INT_ARRAY);
  NetInt* cell = getNetIntArrayMem("SIM_Events", 3);
  const int32_t whileProducing = cell->load();
  EXPECT_GT(whileProducing, 0) << "published while producing";
  EXPECT_LE(uint64_t(whileProducing), simEventsGenerated(3));
  EXPECT_GT(uint64_t(whileProducing) + 256 * 25, simEventsGenerated(3));
  b.write(0x1C, 0);  // stop
  EXPECT_EQ(cell->load(), int32_t(simEventsGenerated(3)));

  // The `events` limit reached: the board idles, its count exact.
  ASSERT_EQ(simConfigure("devices=3;events=1000"), 0);
  EXPECT_EQ(cell->load(), 0) << "a configuration starts the count afresh";
  RawBoard c(3);
  c.start();
  std::vector<uint32_t> words;
  while (c.ready()) {
    c.readBlock(words);
    c.ack();
  }
  EXPECT_EQ(simEventsGenerated(3), 1000u);
  EXPECT_EQ(cell->load(), 1000);
}

}  // namespace

namespace {

// The first open of a process configures the driver from RUZURAR_SIM. Each
// case runs in a fresh process (the death-test child re-runs the binary).
TEST(SimEnvironment, FirstOpenReadsRuzurarSim) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto opens = [](const char* env, int32_t device) {
    if (env) setenv("RUZURAR_SIM", env, 1);
    else unsetenv("RUZURAR_SIM");
    char name[32];
    snprintf(name, sizeof name, "\\\\.\\RUZURAR_%d", device);
    exit(deviceOpen(name) == INVALID_HANDLE_VALUE ? 1 : 0);
  };
  EXPECT_EXIT(opens("devices=5", 5), testing::ExitedWithCode(0), "");
  EXPECT_EXIT(opens("devices=5", 4), testing::ExitedWithCode(1), "");
  EXPECT_EXIT(opens(nullptr, 0), testing::ExitedWithCode(1), "");
  EXPECT_EXIT(opens("devices=5;speed=3", 5), testing::ExitedWithCode(1),
              "RUZURAR_SIM: unknown setting 'speed'; no device opens");
}

}  // namespace
