// Whole runs against the simulated boards: the readout driven pass by pass
// as the loop does, its events compared with an independent reading of the
// blocks it read (which the raw-data file must hold, byte for byte); the
// acquisition threads: which start, what Stop waits for, single-thread mode,
// the hold, a Go after a Reset; and a run whose events reach a ts-receiver.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>


#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "acq_test.h"
#include "sim/sim.h"

using namespace acqtest;

namespace {

// This process's temporary folder: the runtime folder and the test files;
// removed when the process ends.
struct TestFolder {
  std::string path;
  TestFolder() {
    char tmpl[] = "/tmp/acq-test-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) abort();
    path = tmpl;
    setenv("VUVIVI_RUNTIME_DIR", (path + "/rt").c_str(), 1);
  }
  ~TestFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};
const TestFolder testFolder;
const std::string& runtimeFolder = testFolder.path;

// Configures the simulated driver, empties the board list and finds the
// boards again, quietly.
void discover(const char* settings) {
  ASSERT_EQ(simConfigure(settings), 0);
  while (boardList) removeBoard(boardList->handle);
  adcBoardCount = 0;
  otherBoardCount = 0;
  boardsOpened = 0;
  for (auto& h : moduleHandle) h = INVALID_HANDLE_VALUE;
  CaptureStdout quiet;
  vuvivi_setup();
}

// The module configuration of Go, quietly; then the settings it read from
// the NetVars are replaced by the test's.
void configure() {
  CaptureStdout quiet;
  vuvivi_go();
}

int32_t threadsOfProcess() {
  // A thread that has been joined can stay listed for a moment while the
  // kernel reaps it: the count is taken once it stops changing.
  auto count = [] {
    int32_t n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') n++;
      closedir(d);
    }
    return n;
  };
  int32_t n = count();
  for (int32_t i = 0; i < 50; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const int32_t again = count();
    if (again == n) break;
    n = again;
  }
  return n;
}

bool anyThreadJoinable() {
  for (const auto& t : threadHandle)
    if (t.joinable()) return true;
  return false;
}

// Waits until done() holds, at most the given time; returns done().
bool waitFor(const std::function<bool()>& done, int32_t ms = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return done();
}

// Waits (at most 10 s) until the readout's pass and event counters read the
// same 30 ms apart: the passes under way have ended, however long their
// threads waited for a core. Returns whether they did; *passes and *events
// are the counters then.
bool passesStill(int32_t* passes, int32_t* events) {
  return waitFor([&] {
    *passes = statsValue(1), *events = statsValue(13);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    return statsValue(1) == *passes && statsValue(13) == *events;
  });
}

// ---------------------------------------------------------------- independent reading of the blocks

struct RawEvent {
  int32_t kind;  // 0..15, 16, 17, 18
  uint64_t ts;
  uint32_t v1, v2, r1, r2;
  std::vector<uint32_t> samples;
};

struct RawCounts {
  int32_t fixups = 0, noHeader = 0, incomplete = 0;
};

// The events of one 4096-byte block as the board data stream defines them:
// 16-bit cells (two a word, low half first, for width 4; else the low half),
// events of L cells starting at a cell whose low 12 bits are 0xEAD or 0xDAC.
std::vector<RawEvent> readBlock(const uint8_t* bytes, int32_t width, int32_t L, RawCounts* counts) {
  std::vector<uint32_t> cells;
  for (int32_t k = 0; k < 1024; k++) {
    const uint32_t w = uint32_t(bytes[4 * k]) | uint32_t(bytes[4 * k + 1]) << 8 | uint32_t(bytes[4 * k + 2]) << 16 |
                       uint32_t(bytes[4 * k + 3]) << 24;
    cells.push_back(w & 0xFFFF);
    if (width == 4) cells.push_back(w >> 16);
  }
  std::vector<RawEvent> events;
  size_t at = 0;
  while (at < cells.size()) {
    size_t h = at;
    while (h < cells.size() && (cells[h] & 0xFFF) != 0xEAD && (cells[h] & 0xFFF) != 0xDAC) h++;
    if (h == cells.size()) {
      counts->noHeader++;
      break;
    }
    if (h > at) counts->fixups++;
    if (cells.size() - h < size_t(L)) {
      counts->incomplete++;
      break;
    }
    const uint32_t* c = &cells[h];
    RawEvent e;
    const uint32_t adc = c[0] >> 12;
    e.kind = (c[0] & 0xFFF) == 0xEAD ? int32_t(adc) : adc <= 2 ? 16 + int32_t(adc) : 16;
    e.ts = uint64_t(c[1]) | uint64_t(c[2]) << 16 | uint64_t(c[3]) << 32;
    e.v1 = c[L - 4], e.v2 = c[L - 3], e.r1 = c[L - 2], e.r2 = c[L - 1];
    if (e.kind < 16) e.samples.assign(c + 4, c + L - 4);
    events.push_back(e);
    at = h + size_t(L);
  }
  return events;
}

// ---------------------------------------------------------------- reading the formatted events back

// What a formatted event says. Samples are unmirrored (0x7FFF - item).
struct Said {
  int32_t kind = -1;
  uint64_t ts = 0;
  uint32_t v1 = 0, v2 = 0;
  int32_t number = -1;  // format 4 only
  std::vector<uint32_t> samples;
};

// Format 4, word order 0, module M: information word of code 7, 4, 2 or 3
// and TSL; the event number; for standard events the two ADC words and, from
// 24 samples on, the sample header and the sample words.
Said readFormat4(const std::vector<uint32_t>& w, uint32_t M) {
  Said s;
  if (w.size() < 4 || (w[0] >> 24) != (0x80 | M) || (w[2] >> 20) != ((0x80 | M) << 4 | 0xD)) return s;
  const uint32_t code = (w[0] >> 20) & 0xF;
  s.ts = uint64_t(w[0] & 0xFFFFF) << 28 | w[1];
  s.number = int32_t(w[2] & 0xFFFFF);
  if (w[3] != w[1]) return s;
  if (code == 4) s.kind = 16;
  if (code == 2) s.kind = 17;
  if (code == 3) s.kind = 18;
  if (code != 7) return s;
  if (w.size() < 8 || (w[4] >> 30) != 3) return s;
  const uint32_t channel = (w[4] >> 16) & 0x3FFF;
  if (((w[6] >> 16) & 0x3FFF) != channel + 16 || w[5] != w[1] || w[7] != w[1]) return s;
  s.kind = int32_t(channel - M * 32);
  s.v1 = w[4] & 0xFFFF, s.v2 = w[6] & 0xFFFF;
  if (w.size() > 8) {
    if ((w[8] >> 16) != (0x4000 | channel) || w[9] != w[1]) return Said{};
    const uint32_t count = w[8] & 0xFFFF;
    for (uint32_t k = 0; k < count; k++) {
      const uint32_t word = w[10 + k / 2];
      s.samples.push_back((0x7FFF - ((k & 1) ? word & 0xFFFF : word >> 16)) & 0xFFFF);
    }
  }
  return s;
}

// Format 3, useGroup 0, board 1 with groupBase 1 and syncGroupBase 128: an
// optional array (0x8000 + count, 0x100 + g, samples), then the five
// parameter pairs of group g, or the three of sync group 128.
Said readFormat3(const std::vector<uint32_t>& w) {
  std::vector<uint32_t> items;
  for (uint32_t x : w) items.push_back(x & 0xFFFF), items.push_back(x >> 16);
  Said s;
  size_t i = 0;
  if (!items.empty() && (items[0] & 0xC000) == 0x8000) {
    const size_t count = items[0] & 0x3FFF;
    if (items.size() < 2 + count) return s;
    for (size_t k = 0; k < count; k++) s.samples.push_back((0x7FFF - items[2 + k]) & 0xFFFF);
    i = 2 + count;
  }
  if (items.size() - i == 6 && items[i] == 128 && items[i + 2] == 0x180 && items[i + 4] == 0x280) {
    s.kind = 16;
    s.ts = uint64_t(items[i + 1]) | uint64_t(items[i + 3]) << 16 | uint64_t(items[i + 5]) << 32;
    return s;
  }
  if (items.size() - i != 10) return s;
  const uint32_t g = items[i];
  for (uint32_t k = 1; k < 5; k++)
    if (items[i + 2 * k] != k * 0x100 + g) return s;
  if (g < 1 || g > 16 || (!s.samples.empty() && items[1] != 0x100 + g)) return s;
  s.kind = int32_t(g - 1);
  s.v1 = items[i + 1], s.v2 = items[i + 3];
  s.ts = uint64_t(items[i + 5]) | uint64_t(items[i + 7]) << 16 | uint64_t(items[i + 9]) << 32;
  return s;
}

// ---------------------------------------------------------------- a readout run

struct ReadoutRun {
  std::vector<std::vector<uint32_t>> events;  // the words of every event taken
  std::vector<std::vector<uint8_t>> blocks;   // every block read in full
};

// Drives board b as the loop does, until it has had no data for a while:
// poll, readout, and the event count of every event of at least one word.
ReadoutRun runReadout(int32_t b) {
  ReadoutRun run;
  int32_t idle = 0;
  for (int32_t pass = 0; pass < 1000000 && idle < 200; pass++) {
    if (vuvivi_data_ready(b) == 0) {
      idle++;
      continue;
    }
    idle = 0;
    const int32_t reads = statsValue(16), failed = statsValue(22);
    eventFill[b] = 0;
    const int32_t r = readBoardEvent(b);
    if (statsValue(16) != reads && statsValue(22) == failed) {
      const uint8_t* raw = reinterpret_cast<const uint8_t*>(rtdexBuffer[b]);
      run.blocks.emplace_back(raw, raw + 4096);
    }
    if (r == 1) {
      run.events.push_back(words(b, 0, eventFill[b]));
      if (eventFill[b] > 0) eventCount[b]++;
    }
  }
  return run;
}

std::vector<uint8_t> fileBytes(const std::string& path) {
  std::vector<uint8_t> bytes;
  if (FILE* f = fopen(path.c_str(), "rb")) {
    char buffer[65536];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, f)) > 0) bytes.insert(bytes.end(), buffer, buffer + got);
    fclose(f);
  }
  return bytes;
}

void openRawFile(const std::string& path) {
  std::lock_guard<std::mutex> hold(rawDataLock);
  rawDataFile = fopen(path.c_str(), "wb");
}

void closeRawFile() {
  std::lock_guard<std::mutex> hold(rawDataLock);
  if (rawDataFile) fclose(rawDataFile);
  rawDataFile = nullptr;
}

struct WholeRunCase {
  const char* id;
  const char* sim;
  int32_t format;
  int32_t width;
  int32_t L;
};

const WholeRunCase wholeRunCases[] = {
    {"format 4, width 4, traces of 32 samples",
     "devices=0;trace=20;events=3000;seed=11;junk=0.05;cut=0.2;trailer=0.05;stepback=0.05", 4, 4, 40},
    {"format 3, width 2, traces of 32 samples",
     "devices=0;trace=40;capability=0x2000;events=2000;seed=5;junk=0.05;cut=0.2;trailer=0.05;stepback=0.05", 3,
     2, 40},
    {"format 4, width 4, no trace", "devices=0;trace=8;events=3000;seed=3;junk=0.1;cut=0.3", 4, 4, 16},
};

class WholeRun : public ::testing::TestWithParam<WholeRunCase> {};

void PrintTo(const WholeRunCase& c, std::ostream* os) { *os << c.id; }

TEST_P(WholeRun, EveryGeneratedEventComesOutInOrderAsTheBlocksSay) {
  const WholeRunCase& c = GetParam();
  resetState();
  discover(c.sim);
  ASSERT_TRUE(modulePresent(1));
  configure();
  ASSERT_EQ(readoutWidth[1], c.width);
  formatOption = c.format;
  const std::string raw = runtimeFolder + "/raw-" + std::to_string(c.format) + "-" + std::to_string(c.L);
  openRawFile(raw);
  StatsDelta stats;
  ReadoutRun run;
  {
    CaptureStdout out;  // the trace-header lines of blocks that end in cells without a header
    run = runReadout(1);
  }
  closeRawFile();

  // The file holds the blocks read in full, whole and in order.
  std::vector<uint8_t> expectedFile;
  for (const auto& block : run.blocks) expectedFile.insert(expectedFile.end(), block.begin(), block.end());
  EXPECT_EQ(fileBytes(raw), expectedFile);
  EXPECT_EQ(run.blocks.size(), simCount(0, "blocks"));

  // Every whole event the simulator generated, in order, as the blocks say.
  std::vector<RawEvent> expected;
  RawCounts counts;
  for (const auto& block : run.blocks) {
    const std::vector<RawEvent> more = readBlock(block.data(), c.width, c.L, &counts);
    expected.insert(expected.end(), more.begin(), more.end());
  }
  ASSERT_EQ(expected.size(), simEventsGenerated(0));
  ASSERT_EQ(run.events.size(), expected.size());
  int32_t number = 0;
  size_t mismatches = 0;
  for (size_t i = 0; i < expected.size() && mismatches < 5; i++) {
    const RawEvent& e = expected[i];
    if (c.format == 3 && e.kind >= 17) {
      EXPECT_TRUE(run.events[i].empty()) << "event " << i;
      continue;
    }
    const Said s = c.format == 4 ? readFormat4(run.events[i], 1) : readFormat3(run.events[i]);
    const bool standard = e.kind < 16;
    const std::vector<uint32_t> samples = standard && (c.format == 3 || c.L - 8 >= 24) ? e.samples : std::vector<uint32_t>{};
    const bool same = s.kind == e.kind && s.ts == e.ts && (!standard || (s.v1 == e.v1 && s.v2 == e.v2)) &&
                      s.samples == samples && (c.format == 3 || s.number == number);
    if (!same) {
      mismatches++;
      ADD_FAILURE() << "event " << i << " of kind " << e.kind << " at " << e.ts << " reads back as kind " << s.kind
                    << " at " << s.ts;
    }
    number++;
  }

  // The counters of the readout and the checks agree with the blocks and
  // with what the simulator says it generated.
  int32_t sync = 0, kind17 = 0, kind18 = 0, v1copy = 0, v2copy = 0, v1bit = 0, v2bit = 0;
  for (const RawEvent& e : expected) {
    sync += e.kind == 16, kind17 += e.kind == 17, kind18 += e.kind == 18;
    if (e.kind < 16) {
      v1copy += e.v1 != e.r1, v2copy += e.v2 != e.r2, v1bit += (e.v1 >> 15) & 1, v2bit += (e.v2 >> 15) & 1;
    }
  }
  EXPECT_EQ(stats.delta(16), int32_t(run.blocks.size()));
  EXPECT_EQ(stats.delta(22), 0);
  EXPECT_EQ(stats.delta(23), counts.fixups);
  EXPECT_EQ(stats.delta(24), counts.noHeader);
  EXPECT_EQ(stats.delta(25), counts.incomplete);
  EXPECT_GT(counts.incomplete, 0);  // the cut events
  EXPECT_EQ(stats.delta(31), sync);
  EXPECT_EQ(uint64_t(sync), simCount(0, "sync"));
  EXPECT_EQ(stats.delta(32), kind17);
  EXPECT_EQ(stats.delta(33), kind18);
  EXPECT_EQ(stats.delta(34), 0);  // the simulator's syncs step by exactly 0x10000
  EXPECT_EQ(stats.delta(28), v1copy);
  EXPECT_EQ(stats.delta(29), v2copy);
  EXPECT_EQ(uint64_t(v1copy + v2copy), simCount(0, "trailer"));
  EXPECT_EQ(stats.delta(35), v1bit);
  EXPECT_EQ(stats.delta(36), v2bit);
  EXPECT_EQ(uint64_t(stats.delta(37)), simCount(0, "stepback"));
  EXPECT_EQ(eventCount[1], number);
}

INSTANTIATE_TEST_SUITE_P(Simulator, WholeRun, ::testing::ValuesIn(wholeRunCases),
                         [](const auto& param) { return "case" + std::to_string(param.index); });

// A failed block read: the error report at level 1, the counters, the
// acknowledge, nothing stored, and the next call reads again.
TEST(BlockRead, FailedReadIsReportedAcknowledgedAndNotStored) {
  resetState();
  discover("devices=0;trace=20;seed=2");
  configure();
  const std::string raw = runtimeFolder + "/raw-failed";
  openRawFile(raw);
  simFailNextReads(0, 1);
  simClearAccessLog();
  traceLevel = 1;
  ASSERT_EQ(vuvivi_data_ready(1), 1);
  StatsDelta stats;
  CaptureStdout out;
  EXPECT_EQ(readBoardEvent(1), 0);
  const std::string text = out.text();
  // The driver's own line about the failed read comes first; then the report,
  // with the overrun count the driver answered.
  uint32_t overrun = 99;
  for (const SimAccess& a : simAccessLog(0))
    if (a.op == 'E') overrun = a.value;
  const std::string report = "RTDEx ERRORs REPORT:\n--------------------\nRTDEx  read request 4096; received 0\n"
                             "RX OVERRUN  COUNT = " + std::to_string(overrun) +
                             "\nTX UNDERRUN COUNT = 0\n--------------------\n";
  ASSERT_GE(text.size(), report.size()) << text;
  EXPECT_EQ(text.substr(text.size() - report.size()), report);
  EXPECT_EQ(text.find("RTDEx ERRORs REPORT"), text.rfind("RTDEx ERRORs REPORT"));
  EXPECT_EQ(stats.moved(), "0:+1 16:+1 22:+1");
  EXPECT_EQ(DataAvailable[1], 0);
  // The acknowledge pulse: REG_CONTROL written with bit 0 set, then cleared.
  int32_t pulses = 0;
  for (const SimAccess& a : simAccessLog(0))
    if (a.op == 'W' && a.reg == HSREG_MODULE_WRITE && (a.value >> 16) == REG_CONTROL && (a.value & 1)) pulses++;
  EXPECT_EQ(pulses, 1);

  // The next call reads again and takes the first event.
  traceLevel = 0;
  ASSERT_EQ(vuvivi_data_ready(1), 1);
  EXPECT_EQ(readBoardEvent(1), 1);
  closeRawFile();
  EXPECT_EQ(fileBytes(raw).size(), 4096u);
  EXPECT_EQ(statsValue(22) - stats.before[22], 1);
}

// Block reads through the driver, by readout width and trace level: the
// block is the simulator's queued block, its first event at cell 0. Only the
// readout's own lines are compared; the module register lines of the dump
// and the acknowledge at level 3 and above belong to the board layer.
struct BlockReadCase {
  const char* id;
  const char* sim;
  int32_t level;
  std::vector<uint32_t> words;  // the block's first words; the rest are 0
  std::vector<uint32_t> cells;  // the first cells after the read
  int32_t available;            // DataAvailable after the call
  std::string printed;
};

std::string zeros(int n) {
  std::string text;
  while (n-- > 0) text += "0x00000000 ";
  return text;
}

const std::vector<uint32_t> width4Words = {0x00013EAD, 0x00030002, 0x00200010, 0x00200010};
const std::vector<uint32_t> width4Cells = {0x3EAD, 1, 2, 3, 0x10, 0x20, 0x10, 0x20, 0};

const BlockReadCase blockReadCases[] = {
    {"width 4: two cells a word, low half first", "devices=0;trace=4", 0, width4Words, width4Cells, 2040, ""},
    {"width 2: one cell a word, the high half ignored", "devices=0;trace=8;capability=0x2000", 0,
     {0xA5A53EAD, 0xA5A50001, 0xA5A50002, 0xA5A50003, 0xA5A50010, 0xA5A50020, 0xA5A50010, 0xA5A50020},
     width4Cells, 1016, ""},
    {"level 2: the bookkeeping lines", "devices=0;trace=4", 2, width4Words, width4Cells, 2040,
     "(#1)DataAvailable = 0x0; DataOffset = 0x0\n(#2)DataAvailable = 0x800; DataOffset = 0x0\n"
     "Good data; ID=1; Offset=0; Fixup=0; adc=3\n(#3)DataAvailable = 0x7f8; DataOffset = 0x8\n"},
    {"level 3: the block read lines", "devices=0;trace=4", 3, width4Words, width4Cells, 2040,
     "(#1)DataAvailable = 0x0; DataOffset = 0x0\nReading block via RTDEX of length 4096\n"
     "Reading block via RTDEX returns 4096\n(#2)DataAvailable = 0x800; DataOffset = 0x0\n"
     "Good data; ID=1; Offset=0; Fixup=0; adc=3\n(#3)DataAvailable = 0x7f8; DataOffset = 0x8\n"},
    {"level 4: the first 32 raw words and cells", "devices=0;trace=4", 4, width4Words, width4Cells, 2040,
     "(#1)DataAvailable = 0x0; DataOffset = 0x0\nReading block via RTDEX of length 4096\n"
     "Reading block via RTDEX returns 4096\n"
     ">0x00013ead 0x00030002 0x00200010 0x00200010 " + zeros(28) + "\n"
     ">0x00003ead 0x00000001 0x00000002 0x00000003 0x00000010 0x00000020 0x00000010 0x00000020 " + zeros(24) + "\n"
     "(#2)DataAvailable = 0x800; DataOffset = 0x0\n"
     "Good data; ID=1; Offset=0; Fixup=0; adc=3\n(#3)DataAvailable = 0x7f8; DataOffset = 0x8\n"},
};

class BlockReadTable : public ::testing::TestWithParam<BlockReadCase> {};

void PrintTo(const BlockReadCase& c, std::ostream* os) { *os << c.id; }

// The lines of the text that the readout prints, in order.
std::string readoutLines(const std::string& text) {
  static const char* const others[] = {"Found register", "Set register", "Vuvivi16_", "Module "};
  std::string kept;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string line = text.substr(at, end - at);
    bool other = false;
    for (const char* prefix : others) other = other || line.rfind(prefix, 0) == 0;
    if (!other) kept += line;
    at = end;
  }
  return kept;
}

TEST_P(BlockReadTable, CellsStateAndLines) {
  const BlockReadCase& c = GetParam();
  resetState();
  discover(c.sim);
  configure();
  std::vector<uint32_t> block(1024, 0);
  std::copy(c.words.begin(), c.words.end(), block.begin());
  simQueueBlock(0, block.data(), 1024);
  traceLevel = c.level;
  ASSERT_EQ(vuvivi_data_ready(1), 1);
  StatsDelta stats;
  CaptureStdout out;
  const int32_t r = readBoardEvent(1);
  const std::string text = out.text();
  traceLevel = 0;
  EXPECT_EQ(r, 1);
  EXPECT_EQ(readoutLines(text), c.printed);
  EXPECT_EQ(cellsOf(1, int32_t(c.cells.size())), c.cells);
  EXPECT_EQ(DataAvailable[1], c.available);
  EXPECT_EQ(stats.moved(), "0:+1 16:+1");
  EXPECT_EQ(simCount(0, "queued"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Simulator, BlockReadTable, ::testing::ValuesIn(blockReadCases),
                         [](const auto& param) { return "case" + std::to_string(param.index); });

// ---------------------------------------------------------------- threads

// Go as run control does it, with the threads held while the modules are
// configured; and Stop.
void go() {
  readoutPause = 2;
  startAcquisitionThreads();
  configure();
  runState = 2;
  readoutPause = 0;
}

void stop() {
  runState = 1;
  readoutPause = 0;
  waitAcquisitionThreads();
}

class Threads : public ::testing::Test {
 protected:
  void SetUp() override {
    resetState();
    runState = 1;
    formatOption = 4;
    std::thread([] {}).join();  // any helper thread of the runtime (a sanitizer's) exists from now on
    baseThreads = threadsOfProcess();
  }
  void TearDown() override {
    stop();
    runState = 1;
  }
  int32_t baseThreads = 0;
};

TEST_F(Threads, BoardsTwoAndFiveGiveTwoThreadsAndStopWaitsForThem) {
  discover("devices=0,1;trace=20;events=400;seed=9");
  const DeviceHandle first = moduleHandle[1], second = moduleHandle[2];
  for (auto& h : moduleHandle) h = INVALID_HANDLE_VALUE;
  moduleHandle[2] = first;
  moduleHandle[5] = second;
  int32_t running[9], threads, threadsAfter;
  bool all;
  {
    CaptureStdout quiet;
    go();
    for (int32_t b = 0; b <= 8; b++) running[b] = threadRunning[b].load();
    threads = threadsOfProcess();
    all = waitFor([] { return statsValue(13) == 800; });
    stop();
    threadsAfter = threadsOfProcess();
  }
  EXPECT_FALSE(anyThreadJoinable());
  for (int32_t b = 1; b <= 8; b++) EXPECT_EQ(running[b], (b == 2 || b == 5) ? 1 : 0) << b;
  EXPECT_EQ(threads, baseThreads + 2);
  EXPECT_TRUE(all) << statsValue(13);
  for (int32_t b = 1; b <= 8; b++) EXPECT_EQ(threadRunning[b].load(), 0) << b;
  EXPECT_EQ(threadsAfter, baseThreads);
  EXPECT_EQ(eventCount[2], 400);
  EXPECT_EQ(eventCount[5], 400);
  // Each thread counted into its own row.
  EXPECT_EQ(statsBoardValue(2, 13), 400);
  EXPECT_EQ(statsBoardValue(5, 13), 400);
}

TEST_F(Threads, NoBoardGivesNoThreadAndStopReturnsAtOnce) {
  discover("devices=");
  int32_t threads;
  std::string printedByStop;
  {
    CaptureStdout quiet;
    go();
    threads = threadsOfProcess();
  }
  for (int32_t b = 1; b <= 8; b++) EXPECT_EQ(threadRunning[b].load(), 0);
  EXPECT_EQ(threads, baseThreads);
  CaptureStdout out;
  stop();
  EXPECT_EQ(out.text(), "");
}

TEST_F(Threads, SingleThreadModeWithBoardOneAbsentReadsNothing) {
  discover("devices=0,1;trace=20;seed=9");
  moduleHandle[1] = INVALID_HANDLE_VALUE;
  useReadOutThreads = 0;
  StatsDelta stats;
  int32_t threads;
  {
    CaptureStdout quiet;
    go();
    threads = threadsOfProcess();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop();
  }
  EXPECT_EQ(threads, baseThreads);
  EXPECT_EQ(stats.moved(), "26:+1 27:+1");  // only the configuration of board 2
  EXPECT_EQ(simCount(1, "blocks"), 0u);
}

TEST_F(Threads, SingleThreadModeCombinesTheBoardsAndCountsEveryBoard) {
  discover("devices=0,1,2;trace=20;events=300;seed=4");
  useReadOutThreads = 0;
  int32_t threads;
  bool generated;
  {
    CaptureStdout quiet;
    go();
    threads = threadsOfProcess();
    generated = waitFor([] {
      return simEventsGenerated(0) == 300 && simEventsGenerated(1) == 300 && simEventsGenerated(2) == 300;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the last blocks' events
    stop();
  }
  EXPECT_EQ(threads, baseThreads + 1);
  EXPECT_TRUE(generated);
  // Every pass with data took one event of each board that had one; every
  // board's count advanced with every combined event.
  const int32_t combined = statsValue(13);
  EXPECT_GE(combined, 300);
  EXPECT_LE(combined, 900);
  EXPECT_EQ(eventCount[1], combined);
  EXPECT_EQ(eventCount[2], combined);
  EXPECT_EQ(eventCount[3], combined);
  EXPECT_EQ(statsBoardValue(1, 13), combined);
}

// A board that was never configured has no data: every pass is counted and
// yields, nothing is read; a push request on the empty block is cleared and
// sends nothing.
TEST_F(Threads, PassesWithNoBoardReadyAreCountedAndAPushRequestIsCleared) {
  discover("devices=0;trace=20;seed=9");
  pushRequest[1] = 1;
  bool cleared, passing;
  {
    CaptureStdout quiet;
    readoutPause = 2;
    startAcquisitionThreads();
    runState = 2;
    readoutPause = 0;
    cleared = waitFor([] { return pushRequest[1].load() == 0; });
    passing = waitFor([] { return statsValue(1) > 100; });
    stop();
  }
  EXPECT_TRUE(cleared);
  EXPECT_TRUE(passing);
  for (int32_t k : {0, 2, 4, 11, 13, 16, 17}) EXPECT_EQ(statsValue(k), 0) << k;
}

TEST_F(Threads, WhileHeldThePassCounterDoesNotMove) {
  discover("devices=0;trace=20;seed=9;rate=20000");
  bool flowing, still, resumed;
  int32_t passes, events, passesHeld, eventsHeld;
  {
    CaptureStdout quiet;
    go();
    flowing = waitFor([] { return statsValue(13) > 10; });
    readoutPause = 2;
    still = passesStill(&passes, &events);  // the pass under way ends
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    passesHeld = statsValue(1), eventsHeld = statsValue(13);
    readoutPause = 0;
    resumed = waitFor([&] { return statsValue(1) > passes && statsValue(13) > events; });
    stop();
  }
  EXPECT_TRUE(flowing);
  EXPECT_TRUE(still);
  EXPECT_EQ(passesHeld, passes);
  EXPECT_EQ(eventsHeld, events);
  EXPECT_TRUE(resumed);
}

TEST_F(Threads, GoAfterResetJoinsTheOldThreadsFirst) {
  discover("devices=0,1;trace=20;seed=9;rate=20000");
  bool flowing, held, flowingAgain;
  int32_t threadsHeld, threadsAfterGo, running1, running2, threadsAfterSecondGo, threadsAfterStop;
  {
    CaptureStdout quiet;
    go();
    flowing = waitFor([] { return statsValue(13) > 10; });
    // Reset while held: the old threads stay in the hold, never waited for.
    readoutPause = 2;
    int32_t heldPasses, heldEvents;
    held = passesStill(&heldPasses, &heldEvents);  // both threads reach the hold
    runState = 1;
    threadsHeld = threadsOfProcess();
    go();
    threadsAfterGo = threadsOfProcess();
    running1 = threadRunning[1].load(), running2 = threadRunning[2].load();
    const int32_t events = statsValue(13);
    flowingAgain = waitFor([&] { return statsValue(13) > events + 10; });
    // A Reset that lets the threads end on their own, then Go again.
    runState = 1;
    go();
    threadsAfterSecondGo = threadsOfProcess();
    stop();
    threadsAfterStop = threadsOfProcess();
  }
  EXPECT_FALSE(anyThreadJoinable());
  EXPECT_TRUE(flowing);
  EXPECT_TRUE(held);
  EXPECT_EQ(threadsHeld, baseThreads + 2);
  EXPECT_EQ(threadsAfterGo, baseThreads + 2);
  EXPECT_EQ(running1, 1);
  EXPECT_EQ(running2, 1);
  EXPECT_TRUE(flowingAgain);
  EXPECT_EQ(threadsAfterSecondGo, baseThreads + 2);
  EXPECT_EQ(threadsAfterStop, baseThreads);
}

// ---------------------------------------------------------------- to the stream server

// True when nothing can bind the loopback port any more: it is listened on.
// The probe sets SO_REUSEADDR as the receiver does, so that its own bind
// fails only on a listener and never keeps the receiver's bind from it.
bool listening(int32_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  const bool taken = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
  close(fd);
  return taken;
}

// Two consecutive free loopback ports: the first one bound, the next checked.
int32_t freePortPair() {
  for (int32_t attempt = 0; attempt < 50; attempt++) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
    const int32_t port = ntohs(a.sin_port);
    close(fd);
    if (port < 60000 && !listening(port) && !listening(port + 1)) return port;
  }
  return 0;
}

// A ts-receiver process on two streams, ended (and, failing that, killed) at
// the end of its scope.
struct Receiver {
  pid_t pid = -1;
  int32_t base = 0;
  std::string json;
  // Starts on a free port pair; a pair that another test takes in the
  // meantime (the receiver then ends at once) is given up for another one.
  bool start() {
    for (int32_t attempt = 0; attempt < 5; attempt++) {
      if (startOn(freePortPair())) return true;
    }
    return false;
  }
  bool startOn(int32_t ports) {
    base = ports;
    json = runtimeFolder + "/receiver-" + std::to_string(base) + ".json";
    const std::string program = std::string(DACQ_BIN_DIR) + "/ts-receiver";
    const std::string port = std::to_string(base);
    pid = fork();
    if (pid == 0) {
      freopen("/dev/null", "w", stdout);
      execl(program.c_str(), program.c_str(), "--base-port", port.c_str(), "--streams", "2", "--format", "4",
            "--json", json.c_str(), "--time-limit", "60", static_cast<char*>(nullptr));
      _exit(127);
    }
    if (pid <= 0) return false;
    bool ended = false;
    const bool up = waitFor(
        [&] {
          int status = 0;
          ended = waitpid(pid, &status, WNOHANG) == pid;
          return ended || (listening(base) && listening(base + 1));
        },
        5000);
    if (ended) pid = -1;
    if (!up && !ended) stop();  // never listened: not left behind by the next attempt
    return up && !ended;
  }
  // Ends the receiver so that it writes its summary; returns its exit status.
  int stop() {
    if (pid <= 0) return -1;
    kill(pid, SIGTERM);
    int status = -1;
    for (int32_t i = 0; i < 5000 && waitpid(pid, &status, WNOHANG) == 0; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (waitpid(pid, &status, WNOHANG) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ~Receiver() { stop(); }
  // A field of a stream in the JSON summary, or -1.
  long long field(int32_t stream, const char* name) const {
    const std::vector<uint8_t> bytes = fileBytes(json);
    const std::string text(bytes.begin(), bytes.end());
    const size_t at = text.find("{\"stream\": " + std::to_string(stream) + ",");
    if (at == std::string::npos) return -1;
    const size_t end = text.find('}', at);
    const size_t value = text.find("\"" + std::string(name) + "\": ", at);
    if (value == std::string::npos || value > end) return -1;
    return std::stoll(text.substr(value + strlen(name) + 4));
  }
};

struct StreamCase {
  const char* id;
  int32_t scanMode;
  bool delivered;
};

class ToTheStreamServer : public Threads, public ::testing::WithParamInterface<StreamCase> {};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.id; }

// Two boards, each on its own stream: with sending on, every event of the run
// reaches the receiver in whole blocks; in scanning-table mode 2 the events
// are read and counted but none is sent.
TEST_P(ToTheStreamServer, EveryEventArrivesOrNoneInScanningTableMode2) {
  const StreamCase& c = GetParam();
  discover("devices=0,1;trace=8;events=5000;seed=21");
  Receiver receiver;
  ASSERT_TRUE(receiver.start());
  snprintf(tsServer, sizeof tsServer, "127.0.0.1");
  tsPort = receiver.base;
  xferOption = 3;
  outputBufferSize = 65536;
  blockHeaderRoom = 32;
  blockDataLength = outputBufferSize - blockHeaderRoom;
  outputAreaInit();
  cells.txEnable = 1;
  bool generated;
  {
    CaptureStdout quiet;
    readoutPause = 2;
    startAcquisitionThreads();
    configure();
    scanTableMode = c.scanMode;
    runState = 2;
    readoutPause = 0;
    generated = waitFor([] { return simEventsGenerated(0) == 5000 && simEventsGenerated(1) == 5000; });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the last blocks' events
    stop();
  }
  cells.txEnable = 0;
  tsServer[0] = 0;
  EXPECT_TRUE(generated);
  EXPECT_EQ(receiver.stop(), 0);
  for (int32_t b = 1; b <= 2; b++) {
    SCOPED_TRACE(b);
    EXPECT_EQ(statsBoardValue(b, 13), 5000);
    EXPECT_EQ(receiver.field(b, "connections"), 1);
    EXPECT_EQ(receiver.field(b, "events"), c.delivered ? 5000 : 0);
    EXPECT_EQ(receiver.field(b, "blocks"), statsBoardValue(b, 4));
    EXPECT_EQ(receiver.field(b, "malformed"), 0);
    EXPECT_EQ(receiver.field(b, "sequence_gaps"), 0);
    if (c.delivered) {
      EXPECT_GT(receiver.field(b, "blocks"), 1);
    }
  }
}

const StreamCase streamCases[] = {{"sending", 0, true}, {"scanning-table mode 2", 2, false}};

INSTANTIATE_TEST_SUITE_P(Run, ToTheStreamServer, ::testing::ValuesIn(streamCases),
                         [](const auto& param) { return "case" + std::to_string(param.index); });

}  // namespace
