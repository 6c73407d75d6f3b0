// The readout on a block already read: unpacking by readout width, the trace
// header search and fixup, incomplete events, the bookkeeping of
// DataAvailable and DataOffset, and the trace lines by level. None of these
// cases touches the board: DataAvailable is above 0 throughout.
#include "acq_test.h"

using namespace acqtest;

namespace {

// A standard event of channel 3 of L cells: header, timestamp 3:2:1,
// samples 0, trailer 0x10 0x20 and their copies.
std::vector<uint32_t> event(int32_t L, uint32_t header = 0x3EAD) {
  // L must be at least 8: four cells of header and timestamp plus four of trailer. At L = 8 the
  // two halves meet and there are no samples; a smaller L would let the trailer overwrite the
  // timestamp.
  std::vector<uint32_t> c(size_t(L), 0);
  // The low 12 bits are the marker (0xEAD here) and bits 12..15 the number: 0x3EAD is channel 3,
  // and 0x1DAC passed in its place makes a kind-17 event.
  c[0] = header;
  // The timestamp goes in low part first, so 1, 2, 3 stands for 0x000300020001; three different
  // values would show up swapped cells.
  c[1] = 1, c[2] = 2, c[3] = 3;
  // The last two cells repeat the two before them, so the checks that compare the trailer with its
  // copy find no difference and their counters stay out of the expected lists.
  c[size_t(L) - 4] = 0x10, c[size_t(L) - 3] = 0x20, c[size_t(L) - 2] = 0x10, c[size_t(L) - 1] = 0x20;
  return c;
}

// The first vector is taken by value and extended, so the caller's cells are unchanged. Putting
// junk cells in front of an event sets the fixup: three of them give fixup 3.
std::vector<uint32_t> join(std::vector<uint32_t> a, const std::vector<uint32_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A count of zero or below gives an empty string. The dump case uses it for the 29 zero cells that
// follow its three set ones, 32 in all.
std::string repeat(const std::string& text, int n) {
  std::string all;
  while (n-- > 0) all += text;
  return all;
}

// Width 4 splits each word into two cells, low half first: 0x00050003 gives 0x3 then 0x5, and the
// 1024 words become 2048 cells. Widths 2 and 0 keep just the low half, so the 0x5 is lost and 1024
// cells remain.
TEST(StartBlock, CellsByReadoutWidth) {
  struct Row {
    int32_t width;
    std::vector<uint32_t> cells;  // the first cells of the block of words 0x00050003, 0x0000EAD0, ...
    int32_t available;
  } rows[] = {
      {4, {0x3, 0x5, 0xEAD0, 0x0, 0xFFFF, 0xFFFF}, 2048},
      {2, {0x3, 0xEAD0, 0xFFFF}, 1024},
      {0, {0x3, 0xEAD0, 0xFFFF}, 1024},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.width);
    resetState();
    readoutWidth[1] = r.width;
    rtdexBuffer[1][0] = 0x00050003;
    rtdexBuffer[1][1] = 0x0000EAD0;
    rtdexBuffer[1][2] = 0xFFFFFFFF;
    // A nonzero leftover offset, so that the check for 0 below proves startBlock rewinds it.
    DataOffset[1] = 77;
    startBlock(1);
    EXPECT_EQ(cellsOf(1, int32_t(r.cells.size())), r.cells);
    EXPECT_EQ(DataAvailable[1], r.available);
    EXPECT_EQ(DataOffset[1], 0);
  }
}

// One call of readBoardEvent: the state before it, then what it must return, leave behind, count
// and print. The designated initializers of the table have to keep this field order.
struct ReadoutCase {
  const char* id;
  int32_t level = 0;          // traceLevel
  int32_t traceLength = 4;    // register value: L = 8 with width 4
  // With width 4 a trace length of 6 means L = 12; with width 1 the register value is L itself, so
  // 20 stays 20.
  int32_t width = 4;
  int32_t offset = 100;       // DataOffset before the call
  int32_t available = 50;     // DataAvailable before the call
  std::vector<uint32_t> cells;  // placed at the offset; every other cell is 0
  // 1 when an event was taken, which includes a kind-17 event that adds no words; 0 otherwise.
  int32_t result;
  int32_t availableAfter;
  int32_t offsetAfter;
  // In these cases a standard event takes 5 words of parameters. Samples add one word for the
  // array head and one for each two samples: L = 20 has 12 samples, hence 1 + 6 + 5.
  int32_t words;              // added to eventFill
  // The counters that changed, as index:+difference in rising order. The whole list is compared,
  // so a counter that moves without being named here fails the case too.
  const char* moved;
  // Left out, it means that the call must print nothing.
  std::string printed = "";
  int32_t ready = 1;          // moduleDataReady
  bool present = true;
};

// A taken event moves the offset on by fixup + L and lowers the available cells by the same
// amount: with fixup 3 and L = 8, 100 becomes 111 and 50 becomes 39. A dropped block sets the
// available cells to 0 and leaves the offset where it was. A board that is absent or not ready
// keeps both.
const ReadoutCase readoutCases[] = {
    {.id = "header at the offset: no fixup",
     .level = 1,
     .cells = event(8),
     .result = 1,
     .availableAfter = 42,
     .offsetAfter = 108,
     .words = 5,
     .moved = "0:+1",
     .printed = "Good data; ID=1; Offset=100; Fixup=0; adc=3\n"},
    {.id = "header three cells on: fixup 3, 0xEAE and 0xFFF are no markers",
     .level = 1,
     .cells = join({0x0001, 0x0EAE, 0xFFFF}, event(8)),
     .result = 1,
     .availableAfter = 39,
     .offsetAfter = 111,
     .words = 5,
     .moved = "0:+1 23:+1",
     .printed = "RTDEXFixup is set to 3\nGood data; ID=1; Offset=100; Fixup=3; adc=3\n"},
    {.id = "fixup counted but not printed at level 0",
     .cells = join({0x0001, 0x0EAE, 0xFFFF}, event(8)),
     .result = 1,
     .availableAfter = 39,
     .offsetAfter = 111,
     .words = 5,
     .moved = "0:+1 23:+1"},
    {.id = "a marker whatever bits 12..15 hold: 0xFDAC is a sync event",
     .level = 1,
     .cells = event(8, 0xFDAC),
     .result = 1,
     .availableAfter = 42,
     .offsetAfter = 108,
     .words = 3,
     .moved = "0:+1 31:+1 34:+1",
     .printed = "Good data; ID=1; Offset=100; Fixup=0; adc=16\n"},
    {.id = "a kind-17 event is taken with 0 words",
     .cells = event(8, 0x1DAC),
     .result = 1,
     .availableAfter = 42,
     .offsetAfter = 108,
     .words = 0,
     .moved = "0:+1 32:+1"},
    {.id = "a fresh width-4 block without any header",
     .offset = 0,
     .available = 2048,
     .cells = {0x0EAE},
     .result = 0,
     .availableAfter = 0,
     .offsetAfter = 0,
     .words = 0,
     .moved = "0:+1 24:+1",
     .printed = "Cannot find trace header - 2048 is too big!!\n"},
    {.id = "no header at level 2: the first 32 cells of the block are dumped",
     .level = 2,
     .offset = 0,
     .available = 2048,
     .cells = {0x1, 0x2, 0xEAE},
     .result = 0,
     .availableAfter = 0,
     .offsetAfter = 0,
     .words = 0,
     .moved = "0:+1 24:+1",
     .printed = "(#1)DataAvailable = 0x800; DataOffset = 0x0\nCannot find trace header - 2048 is too big!!\n"
                ">0x00000001 0x00000002 0x00000eae " +
                repeat("0x00000000 ", 29) + "\n"},
    {.id = "L 20 with 30 cells left: the event is taken, 10 remain",
     .traceLength = 20,
     .width = 1,
     .offset = 900,
     .available = 30,
     .cells = join(event(20), {0xEAD}),
     .result = 1,
     .availableAfter = 10,
     .offsetAfter = 920,
     .words = 1 + 6 + 5,
     .moved = "0:+1 21:+12"},
    {.id = "then a header with 10 cells left: incomplete, dropped",
     .traceLength = 20,
     .width = 1,
     .offset = 920,
     .available = 10,
     .cells = {0xEAD},
     .result = 0,
     .availableAfter = 0,
     .offsetAfter = 920,
     .words = 0,
     .moved = "0:+1 25:+1"},
    {.id = "or no header in the 10 cells left",
     .traceLength = 20,
     .width = 1,
     .offset = 920,
     .available = 10,
     .cells = {},
     .result = 0,
     .availableAfter = 0,
     .offsetAfter = 920,
     .words = 0,
     .moved = "0:+1 24:+1",
     .printed = "Cannot find trace header - 10 is too big!!\n"},
    {.id = "a fixup that leaves too few cells is incomplete",
     .offset = 100,
     .available = 10,
     .cells = join({0, 0, 0}, event(8)),
     .result = 0,
     .availableAfter = 0,
     .offsetAfter = 100,
     .words = 0,
     .moved = "0:+1 23:+1 25:+1"},
    {.id = "L equal to the cells left: taken, the block is used up",
     .offset = 2040,
     .available = 8,
     .cells = event(8),
     .result = 1,
     .availableAfter = 0,
     .offsetAfter = 2048,
     .words = 5,
     .moved = "0:+1"},
    {.id = "the bookkeeping lines at level 2",
     .level = 2,
     .cells = event(8),
     .result = 1,
     .availableAfter = 42,
     .offsetAfter = 108,
     .words = 5,
     .moved = "0:+1",
     .printed = "(#1)DataAvailable = 0x32; DataOffset = 0x64\nGood data; ID=1; Offset=100; Fixup=0; adc=3\n"
                "(#3)DataAvailable = 0x2a; DataOffset = 0x6c\n"},
    {.id = "width 4 doubles the trace length",
     .traceLength = 6,
     .cells = event(12),
     .result = 1,
     .availableAfter = 38,
     .offsetAfter = 112,
     .words = 3 + 5,
     .moved = "0:+1 21:+4"},
    {.id = "a trace length below 8 cells drops the block and says so",
     .traceLength = 3,
     .cells = event(8),
     .result = 0,
     .availableAfter = 0,
     .offsetAfter = 100,
     .words = 0,
     .moved = "0:+1",
     .printed = "Board 1: trace length of 6 cells is below 8; its blocks are dropped\n"},
    {.id = "trace length 0 with width 1",
     .traceLength = 0,
     .width = 1,
     .cells = event(8),
     .result = 0,
     .availableAfter = 0,
     .offsetAfter = 100,
     .words = 0,
     .moved = "0:+1",
     .printed = "Board 1: trace length of 0 cells is below 8; its blocks are dropped\n"},
    {.id = "board not ready",
     .cells = event(8),
     .result = 0,
     .availableAfter = 50,
     .offsetAfter = 100,
     .words = 0,
     .moved = "17:+1",
     .ready = 0},
    {.id = "board absent",
     .cells = event(8),
     .result = 0,
     .availableAfter = 50,
     .offsetAfter = 100,
     .words = 0,
     .moved = "",
     .present = false},
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// ReadoutCase; failures then show the id rather than the bytes of the struct.
void PrintTo(const ReadoutCase& c, std::ostream* os) { *os << c.id; }

// Holds no state of its own: the globals are set afresh at the start of the test body, so cases
// can run alone or in any order.
class ReadoutTable : public ::testing::TestWithParam<ReadoutCase> {};

TEST_P(ReadoutTable, StateCountersAndLines) {
  const ReadoutCase& c = GetParam();
  SCOPED_TRACE(c.id);
  resetState();
  moduleHandle[1] = c.present ? 1000 : INVALID_HANDLE_VALUE;  // never used: no block is read
  moduleDataReady[1] = c.ready;
  traceLevel = c.level;
  traceLength[1] = c.traceLength;
  readoutWidth[1] = c.width;
  DataOffset[1] = c.offset;
  DataAvailable[1] = c.available;
  // Placed at the starting offset, not at cell 0, so a search that began at the start of the block
  // would report a different fixup.
  putCells(1, c.offset, c.cells);
  // A nonzero fill shows that the words are appended: a 5-word event must end at 12, and a case
  // without words must leave 7.
  eventFill[1] = 7;

  // Created after the setup and just before the call, so that the differences belong to
  // readBoardEvent alone.
  StatsDelta stats;
  CaptureStdout out;
  const int32_t r = readBoardEvent(1);
  EXPECT_EQ(out.text(), c.printed);
  EXPECT_EQ(r, c.result);
  EXPECT_EQ(DataAvailable[1], c.availableAfter);
  EXPECT_EQ(DataOffset[1], c.offsetAfter);
  EXPECT_EQ(eventFill[1], 7 + c.words);
  EXPECT_EQ(stats.moved(), c.moved);
}

// The ids contain spaces and punctuation, which GoogleTest does not accept in test names, so cases
// are named by index and the id appears in the trace and the printed parameter.
INSTANTIATE_TEST_SUITE_P(Readout, ReadoutTable, ::testing::ValuesIn(readoutCases),
                         [](const auto& param) { return "case" + std::to_string(param.index); });

// Single-thread mode: the events of boards 1 and 2 go one after the other
// into eventBuffer[1], each with its own board's groups, and the position
// follows board 1's part.
TEST(SingleThread, EventsOfAllBoardsAreConcatenatedInBoardOnesBuffer) {
  resetState();
  useReadOutThreads = 0;
  scanTableMode = 3;
  // Five different values, 10 to 14, make the order of the position items visible in the expected
  // words.
  for (int j = 0; j < 5; j++) scanPosition[j] = 10 + j;
  for (int32_t b : {1, 2}) {
    moduleHandle[b] = 1000 + b;
    moduleDataReady[b] = 1;
    traceLength[b] = 4;
    // Exactly one event of L = 8 cells, so neither call needs to read a block from its made-up
    // handle.
    DataAvailable[b] = 8;
    const std::vector<uint32_t> ev = event(8);
    putCells(b, 0, ev);
  }
  // The order of the two calls matters: board 2's words go in behind whatever board 1 has already
  // put into the shared buffer, and the fill is not cleared in between.
  EXPECT_EQ(readBoardEvent(1), 1);
  EXPECT_EQ(readBoardEvent(2), 1);
  // Board 1 gives 5 parameter words and 3 position words (0x45FF and five values, six items in
  // all); board 2 adds 5 and no second position.
  EXPECT_EQ(eventFill[1], 8 + 5);
  EXPECT_EQ(eventFill[2], 0);
  // Board 1: group 4, then the position; board 2: group 0x14. Items g, V1,
  // 0x100+g, V2, 0x200+g, t1, 0x300+g, t2, 0x400+g, t3.
  const std::vector<uint32_t> expected = {0x00100004, 0x00200104, 0x00010204, 0x00020304, 0x00030404,
                                          0x000A45FF, 0x000C000B, 0x000E000D, 0x00100014, 0x00200114,
                                          0x00010214, 0x00020314, 0x00030414};
  // Each word holds two items, low half first: 0x00100004 is group 4 followed by V1 = 0x10. The
  // same channel on board 2 appears 0x10 groups higher, as 0x14.
  EXPECT_EQ(words(1, 0, 13), expected);
  // Together with the fill of 0 this shows that board 2's own buffer was not written at its start.
  EXPECT_EQ(eventBuffer[2][0], 0u);
}

}  // namespace
