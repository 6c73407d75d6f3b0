// Event decoding and formatting: the words of formats 3 and 4 for one event
// under each setting that changes them, the checks and their counters over
// sequences of events, and the limits of the event buffer.
#include <algorithm>
#include <vector>

#include "acq_test.h"

using namespace acqtest;

namespace {

// Every event below has the timestamp t3:t2:t1 = 0xABCD:0x1234:0x5678, so
// TSH = 0xABCD1 and TSL = 0x2345678, and the trailer V1 = 0x0123, V2 = 0x0456.
constexpr uint32_t T = 0x02345678;

std::vector<uint32_t> event(uint32_t header, std::vector<uint32_t> samples = {}) {
  std::vector<uint32_t> c = {header, 0x5678, 0x1234, 0xABCD};
  c.insert(c.end(), samples.begin(), samples.end());
  c.insert(c.end(), {0x0123, 0x0456, 0x0123, 0x0456});
  return c;
}

// Samples 0x7FFF - k for k = 0..count-1: mirrored they read 0, 1, 2, ...
std::vector<uint32_t> ramp(int count) {
  std::vector<uint32_t> s;
  for (int k = 0; k < count; k++) s.push_back(0x7FFFu - uint32_t(k));
  return s;
}

std::vector<uint32_t> join(std::vector<uint32_t> a, const std::vector<uint32_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Format 3, board 2, adc 3, groupBase 1, useGroup 0: group 0x14.
const std::vector<uint32_t> values3 = {0x01230014, 0x04560114, 0x56780214, 0x12340314, 0xABCD0414};
// Format 4, board 1, groupBase 1, adc 3, eventCount 5, word order 0: M 1, K 0x23.
const std::vector<uint32_t> words4 = {0x817ABCD1, T, 0x81D00005, T, 0xC0230123, T, 0xC0330456, T};
// The 24 ramp samples in format 4, two to a word, the first in the upper half.
const std::vector<uint32_t> ramp24 = {0x00000001, 0x00020003, 0x00040005, 0x00060007, 0x00080009, 0x000A000B,
                                      0x000C000D, 0x000E000F, 0x00100011, 0x00120013, 0x00140015, 0x00160017};

struct FormatCase {
  const char* id;
  int32_t format = 3;
  int32_t board = 2;
  int32_t useGroup = 0;
  int32_t groupBase = 1;
  int32_t order = 0;
  int32_t dataOption = 0;
  int32_t debug4 = 0;
  int32_t scanMode = 0;
  int32_t count = 5;       // eventCount of the board
  int32_t width = 4;       // readout width
  int32_t blockWords = 4;  // a block of 8 cells (width 4): the block dump is the event itself
  std::vector<uint32_t> cells;
  std::vector<uint32_t> expected;
  const char* moved = "";   // counters that move
  const char* printed = "";
};

const FormatCase formatCases[] = {
    {.id = "f3 values, useGroup 0", .cells = event(0x3EAD), .expected = values3},
    {.id = "f3 values, useGroup 1: group item of group 0x14 with 5 values",
     .useGroup = 1,
     .cells = event(0x3EAD),
     .expected = {0x01234514, 0x56780456, 0xABCD1234}},
    {.id = "f3 trace of 4 samples mirrored about 0x7FFF",
     .cells = event(0x3EAD, {0x0100, 0x7FFF, 0xFFFF, 0x0000}),
     .expected = join({0x01148004, 0x00007EFF, 0x7FFF8000}, values3),
     .moved = "21:+4"},
    {.id = "f3 odd trace of 3 samples is closed by repeating the last",
     .width = 1,
     .cells = event(0x3EAD, {0x0100, 0x7FFF, 0xFFFF}),
     .expected = join({0x01148004, 0x00007EFF, 0x80008000}, values3),
     .moved = "21:+3"},
    {.id = "f3 kind 16, useGroup 1: group item of sync group 0x81 with 3 values",
     .useGroup = 1,
     .cells = event(0x0DAC),
     .expected = {0x56784381, 0xABCD1234},
     .moved = "31:+1 34:+1"},
    {.id = "f3 kind 16, useGroup 0",
     .cells = event(0x0DAC),
     .expected = {0x56780081, 0x12340181, 0xABCD0281},
     .moved = "31:+1 34:+1"},
    {.id = "f3 marker 0xDAC with adc 5 is kind 16",
     .useGroup = 1,
     .cells = event(0x5DAC),
     .expected = {0x56784381, 0xABCD1234},
     .moved = "31:+1 34:+1"},
    {.id = "f3 kind 17 writes nothing", .cells = event(0x1DAC), .expected = {}, .moved = "32:+1"},
    {.id = "f3 kind 18 writes nothing", .cells = event(0x2DAC), .expected = {}, .moved = "33:+1"},
    {.id = "f3 block dump under DebugMode4: the 8 cells of the block, unchanged",
     .debug4 = 1,
     .cells = event(0x3EAD),
     .expected = join(values3, {0x01948008, 0x56783EAD, 0xABCD1234, 0x04560123, 0x04560123})},
    {.id = "f3 DataOption bit 0 does not dump", .dataOption = 1, .cells = event(0x3EAD), .expected = values3},
    {.id = "f3 position of board 1: group 255 with the five values",
     .board = 1,
     .scanMode = 3,
     .cells = event(0x3EAD),
     .expected = {0x01230004, 0x04560104, 0x56780204, 0x12340304, 0xABCD0404, 0x000A45FF, 0x000C000B,
                  0x000E000D}},
    {.id = "f3 no position for board 2", .scanMode = 3, .cells = event(0x3EAD), .expected = values3},
    {.id = "f3 group 269 does not fit 8 bits: not written",
     .groupBase = 250,
     .cells = event(0x3EAD),
     .expected = {},
     .printed = "Board 2: group 269 is outside 0..255; its events are not written\n"},
    {.id = "f4 standard event, word order 0", .format = 4, .board = 1, .cells = event(0x3EAD), .expected = words4},
    {.id = "f4 standard event, word order 1: every pair swapped",
     .format = 4,
     .board = 1,
     .order = 1,
     .cells = event(0x3EAD),
     .expected = {T, 0x817ABCD1, T, 0x81D00005, T, 0xC0230123, T, 0xC0330456}},
    {.id = "f4 board 3: module 3, channel 0x63",
     .format = 4,
     .board = 3,
     .cells = event(0x3EAD),
     .expected = {0x837ABCD1, T, 0x83D00005, T, 0xC0630123, T, 0xC0730456, T}},
    {.id = "f4 event number keeps the low 20 bits",
     .format = 4,
     .board = 1,
     .count = 0x123456,
     .cells = event(0x3EAD),
     .expected = {0x817ABCD1, T, 0x81D23456, T, 0xC0230123, T, 0xC0330456, T}},
    {.id = "f4 20 samples are not written",
     .format = 4,
     .board = 1,
     .cells = event(0x3EAD, ramp(20)),
     .expected = words4},
    {.id = "f4 24 samples: sample header and 12 words",
     .format = 4,
     .board = 1,
     .cells = event(0x3EAD, ramp(24)),
     .expected = join(join(words4, {0x40230018, T}), ramp24)},
    {.id = "f4 odd 25 samples: the last is paired with itself",
     .format = 4,
     .board = 1,
     .width = 1,
     .cells = event(0x3EAD, ramp(25)),
     .expected = join(join(join(words4, {0x40230019, T}), ramp24), {0x00180018})},
    {.id = "f4 block dump under DataOption bit 0: channel K + 16, 8 cells",
     .format = 4,
     .board = 1,
     .dataOption = 1,
     .cells = event(0x3EAD),
     .expected = join(words4, {0x40330008, T, 0x3EAD5678, 0x1234ABCD, 0x01230456, 0x01230456})},
    {.id = "f4 DebugMode4 does not dump", .format = 4, .board = 1, .debug4 = 1, .cells = event(0x3EAD), .expected = words4},
    {.id = "f4 position of board 1: code 8 with j in bits 16..19",
     .format = 4,
     .board = 1,
     .scanMode = 3,
     .cells = event(0x3EAD),
     .expected = join(words4, {0x8180000A, T, 0x8181000B, T, 0x8182000C, T, 0x8183000D, T, 0x8184000E, T})},
    {.id = "f4 kind 16",
     .format = 4,
     .board = 1,
     .cells = event(0x0DAC),
     .expected = {0x814ABCD1, T, 0x81D00005, T},
     .moved = "31:+1 34:+1"},
    {.id = "f4 kind 16, word order 1",
     .format = 4,
     .board = 1,
     .order = 1,
     .cells = event(0x0DAC),
     .expected = {T, 0x814ABCD1, T, 0x81D00005},
     .moved = "31:+1 34:+1"},
    {.id = "f4 kind 17 keeps the information word first in word order 1",
     .format = 4,
     .board = 1,
     .order = 1,
     .cells = event(0x1DAC),
     .expected = {0x812ABCD1, T, 0x81D00005, T},
     .moved = "32:+1"},
    {.id = "f4 kind 18",
     .format = 4,
     .board = 1,
     .cells = event(0x2DAC),
     .expected = {0x813ABCD1, T, 0x81D00005, T},
     .moved = "33:+1"},
    {.id = "f4 module 64 does not fit 6 bits: not written",
     .format = 4,
     .board = 1,
     .groupBase = 64,
     .cells = event(0x3EAD),
     .expected = {},
     .printed = "Board 1: module number 64 is outside 0..63; its events are not written\n"},
    {.id = "format 5 writes nothing", .format = 5, .cells = event(0x3EAD), .expected = {}},
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.id; }

class FormatTable : public ::testing::TestWithParam<FormatCase> {};

void setUpCase(const FormatCase& c) {
  resetState();
  formatOption = c.format;
  useGroup = c.useGroup;
  groupBase = c.groupBase;
  greatWordOrder = c.order;
  dataOption = c.dataOption;
  cells.debug4 = c.debug4;
  scanTableMode = c.scanMode;
  for (int j = 0; j < 5; j++) scanPosition[j] = 10 + j;
  eventCount[c.board] = c.count;
  readoutWidth[c.board] = c.width;
  rtdexBlockWords[c.board] = c.blockWords;
}

TEST_P(FormatTable, WordsCountersAndLines) {
  const FormatCase& c = GetParam();
  SCOPED_TRACE(c.id);
  setUpCase(c);
  putCells(c.board, 0, c.cells);

  StatsDelta stats;
  CaptureStdout out;
  const int32_t w = formatEvent(c.board, 0, int32_t(c.cells.size()), 0);
  EXPECT_EQ(out.text(), c.printed);
  ASSERT_EQ(w, int32_t(c.expected.size()));
  // The words, and nothing written behind them.
  EXPECT_EQ(words(c.board, 0, w + 1), join(c.expected, {0}));
  EXPECT_EQ(stats.moved(), c.moved);
}

INSTANTIATE_TEST_SUITE_P(Formats, FormatTable, ::testing::ValuesIn(formatCases),
                         [](const auto& param) { return "case" + std::to_string(param.index); });

// An event's words do not depend on where it starts in the block: at odd and
// even cells of a packed block (two cells a word), and one cell a word with
// junk in the upper halves, which carry no cell. The cases of the table above
// but those with a block dump (it prints the whole block, not the event).
class FormatOffsets : public ::testing::TestWithParam<FormatCase> {};

std::vector<FormatCase> casesWithoutDump() {
  std::vector<FormatCase> out;
  for (const FormatCase& c : formatCases)
    if (c.debug4 == 0 && (c.dataOption & 1) == 0) out.push_back(c);
  return out;
}

TEST_P(FormatOffsets, SameWordsAtEveryCellOffset) {
  const FormatCase& c = GetParam();
  SCOPED_TRACE(c.id);
  for (int32_t h : {1, 2, 3, 6}) {
    SCOPED_TRACE(testing::Message() << "at cell " << h);
    setUpCase(c);
    putCells(c.board, h, c.cells);
    if (c.width != 4)
      for (int32_t k = 0; k < h + int32_t(c.cells.size()); k++) rtdexBuffer[c.board][k] |= 0xA5A50000u;
    CaptureStdout out;
    const int32_t w = formatEvent(c.board, h, int32_t(c.cells.size()), 0);
    EXPECT_EQ(out.text(), c.printed);
    ASSERT_EQ(w, int32_t(c.expected.size()));
    EXPECT_EQ(words(c.board, 0, w + 1), join(c.expected, {0}));
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, FormatOffsets, ::testing::ValuesIn(casesWithoutDump()),
                         [](const auto& param) { return "case" + std::to_string(param.index); });

// ---------------------------------------------------------------- checks

struct Ev {
  int32_t board;
  uint32_t header;
  uint64_t ts;
  uint32_t v1 = 0x10, r1 = 0x10, v2 = 0x20, r2 = 0x20;
};

struct CheckCase {
  const char* id;
  std::vector<Ev> events;
  const char* moved;
};

const CheckCase checkCases[] = {
    {"back by 10 is not counted", {{1, 0xEAD, 1000}, {1, 0xEAD, 990}}, ""},
    {"back by 20 is counted", {{1, 0xEAD, 1000}, {1, 0xEAD, 980}}, "37:+1"},
    {"back by exactly 15 is not counted", {{1, 0xEAD, 1000}, {1, 0xEAD, 985}}, ""},
    {"back by 16 is counted", {{1, 0xEAD, 1000}, {1, 0xEAD, 984}}, "37:+1"},
    {"all channels share one last timestamp", {{1, 0x0EAD, 1000}, {1, 0x5EAD, 980}}, "37:+1"},
    {"boards keep their own last timestamp", {{1, 0xEAD, 1000}, {2, 0xEAD, 980}}, ""},
    {"a sync event leaves the standard timestamp alone",
     {{1, 0xEAD, 1000}, {1, 0xDAC, 5}, {1, 0xEAD, 990}},
     "31:+1 34:+1"},
    {"sync steps of 0x10000 from 0 are in step; 0x10001 is not",
     {{1, 0xDAC, 0x10000}, {1, 0xDAC, 0x20000}, {1, 0xDAC, 0x30001}},
     "31:+3 34:+1"},
    {"the first sync of a run is compared with 0", {{1, 0xDAC, 0x10001}}, "31:+1 34:+1"},
    {"a sync going back is out of step", {{1, 0xDAC, 0x10000}, {1, 0xDAC, 0x20000}, {1, 0xDAC, 0x10000}},
     "31:+3 34:+1"},
    {"V1 differs from its copy", {{1, 0xEAD, 1, 0x10, 0x11}}, "28:+1"},
    {"V2 differs from its copy", {{1, 0xEAD, 1, 0x10, 0x10, 0x20, 0x21}}, "29:+1"},
    {"bit 15 of V1 and of V2", {{1, 0xEAD, 1, 0x8001, 0x8001, 0x8002, 0x8002}}, "35:+1 36:+1"},
    {"kinds 17 and 18 are not checked", {{1, 0x1DAC, 7, 0x8001, 0x1}, {1, 0x2DAC, 3, 0x8001, 0x1}},
     "32:+1 33:+1"},
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.id; }

class CheckTable : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CheckTable, Counters) {
  const CheckCase& c = GetParam();
  SCOPED_TRACE(c.id);
  resetState();
  StatsDelta stats;
  for (const Ev& e : c.events) {
    const uint32_t ev[8] = {e.header, uint32_t(e.ts & 0xFFFF), uint32_t((e.ts >> 16) & 0xFFFF),
                            uint32_t(e.ts >> 32), e.v1, e.v2, e.r1, e.r2};
    for (int k = 0; k < 8; k++) putCell(e.board, k, ev[k]);
    eventFill[e.board] = 0;
    formatEvent(e.board, 0, 8, 0);
  }
  EXPECT_EQ(stats.moved(), c.moved);
}

// Each board keeps its own last sync timestamp.
TEST(Checks, SyncStepsAreKeptPerBoard) {
  resetState();
  StatsDelta stats;
  const uint32_t sync1[8] = {0xDAC, 0, 1, 0, 0, 0, 0, 0};  // 0x10000
  const uint32_t sync2[8] = {0xDAC, 0, 2, 0, 0, 0, 0, 0};  // 0x20000
  for (int k = 0; k < 8; k++) putCell(1, k, sync1[k]), putCell(2, k, sync1[k]);
  formatEvent(1, 0, 8, 0);
  formatEvent(2, 0, 8, 0);
  for (int k = 0; k < 8; k++) putCell(1, k, sync2[k]);
  formatEvent(1, 0, 8, 0);
  EXPECT_EQ(stats.moved(), "31:+3");
  EXPECT_EQ(lastSyncTimestamp[1], 0x20000u);
  EXPECT_EQ(lastSyncTimestamp[2], 0x10000u);
}

INSTANTIATE_TEST_SUITE_P(Formats, CheckTable, ::testing::ValuesIn(checkCases),
                         [](const auto& param) { return "case" + std::to_string(param.index); });

// ---------------------------------------------------------------- the event buffer

// A part that does not fit the rest of the buffer loses its block dump first
// and is left out whole only when its event does not fit either; the user is
// told once per run and reason, and nothing is written past the buffer.
TEST(EventBuffer, NothingIsWrittenPastItsEnd) {
  struct Row {
    int32_t format;
    int32_t fill;       // words already in the buffer
    int32_t expectWords;
  } rows[] = {
      {3, EVENT_BUFFER_WORDS - 5, 5},  // values fit, the dump (1025 words) does not
      {3, EVENT_BUFFER_WORDS - 4, 0},  // not even the values fit
      {4, EVENT_BUFFER_WORDS - 8, 8},
      {4, EVENT_BUFFER_WORDS - 7, 0},
      {3, EVENT_BUFFER_WORDS, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "format " << r.format << " fill " << r.fill);
    resetState();
    useReadOutThreads = 0;  // every board's part goes to eventBuffer[1]
    formatOption = r.format;
    cells.debug4 = 1;
    dataOption = 1;
    const std::vector<uint32_t> ev = event(0x3EAD);
    putCells(3, 0, ev);
    eventBuffer[2][0] = 0xFEEDFACE;  // the word right behind eventBuffer[1]
    eventFill[1] = r.fill;
    CaptureStdout out;
    EXPECT_EQ(formatEvent(3, 0, 8, 0), r.expectWords);
    EXPECT_EQ(formatEvent(3, 0, 8, 0), r.expectWords);
    const std::string text = out.text();
    EXPECT_EQ(eventBuffer[2][0], 0xFEEDFACEu);
    EXPECT_EQ(leftOutCount[3], 2);
    // One notice for the two events.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_EQ(text.rfind("Board 3: event buffer full; ", 0), 0u) << text;
  }
}

// The largest combined event of single-thread mode: eight boards with traces
// a block long and the block dump on. Every board's event is kept; dumps that
// no longer fit are left out.
TEST(EventBuffer, EightBoardsOfBlockLongTracesKeepEveryEvent) {
  for (int32_t format : {3, 4}) {
    SCOPED_TRACE(format);
    resetState();
    useReadOutThreads = 0;
    formatOption = format;
    cells.debug4 = 1;
    dataOption = 1;
    int32_t kept = 0;
    CaptureStdout out;
    for (int32_t b = 1; b <= 8; b++) {
      putCell(b, 0, 0xEAD);
      const int32_t w = formatEvent(b, 0, 2048, 0);
      ASSERT_GT(w, 0);
      eventFill[1] += w;
      kept++;
    }
    out.text();
    EXPECT_EQ(kept, 8);
    EXPECT_LE(eventFill[1], EVENT_BUFFER_WORDS);
    EXPECT_EQ(leftOutCount[8], 1);  // the last board's dump
    for (int32_t b = 1; b <= 7; b++) EXPECT_EQ(leftOutCount[b], 0) << b;
  }
}

}  // namespace
