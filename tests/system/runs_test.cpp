// Whole runs as real processes: vuvivi-dacq with simulated boards delivering
// to ts-receiver, driven by dacq-exec. Every run checks at the receiver that
// each event the boards produced arrived once, in order and byte for byte as
// an independent decoding of the raw blocks predicts, and that the system's
// counters agree with what the receiver counted.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "tests/system/harness.h"
#include "tests/system/oracle.h"

namespace {

using sys::Event;
using sys::System;

constexpr int kTrace = 40;

// The receiver's per-stream counts from its JSON summary: every object's
// "name": number fields, keyed by its "stream".
std::map<int, std::map<std::string, int64_t>> parseSummary(const std::string& json) {
  std::map<int, std::map<std::string, int64_t>> out;
  size_t at = 0;
  while ((at = json.find('{', at + 1)) != std::string::npos) {
    const size_t end = json.find('}', at);
    if (end == std::string::npos) break;
    std::map<std::string, int64_t> f;
    size_t q = at;
    while ((q = json.find('"', q)) != std::string::npos && q < end) {
      const size_t close = json.find('"', q + 1);
      if (close == std::string::npos || close > end) break;
      const std::string key = json.substr(q + 1, close - q - 1);
      size_t v = close + 1;
      while (v < end && (json[v] == ':' || json[v] == ' ')) v++;
      if (v < end && (isdigit(static_cast<unsigned char>(json[v])) || json[v] == '-'))
        f[key] = std::stoll(json.substr(v));
      q = close + 1;
    }
    if (f.count("stream")) out[int(f["stream"])] = f;
    at = end;
  }
  return out;
}

int64_t total(const std::map<int, std::map<std::string, int64_t>>& s, const std::string& key) {
  int64_t sum = 0;
  for (auto& [n, f] : s) sum += f.count(key) ? f.at(key) : 0;
  return sum;
}

std::string simSettings(int boards, const std::string& extra) {
  std::string devices;
  for (int d = 0; d < boards; d++) devices += (d ? "," : "") + std::to_string(d);
  return "devices=" + devices + ";trace=" + std::to_string(kTrace) + ";" + extra;
}

// The events of every stream the receiver stored, split back into events.
std::map<int, std::vector<Event>> receivedEvents(System& s, int streams, int format) {
  std::map<int, std::vector<Event>> out;
  for (int b = 1; b <= streams; b++) {
    std::string why;
    const std::string data = sys::readFile(s.store + "/stream-" + std::to_string(b) + ".dat");
    EXPECT_TRUE(sys::splitStream(data, format, &out[b], &why)) << "stream " << b << ": " << why;
  }
  return out;
}

// Sums the channels of a spectrum (dacq-spectra dump: "channel,count" lines).
int64_t spectrumTotal(System& s, const std::string& name) {
  std::string out;
  if (sys::runTool({std::string(DACQ_BIN_DIR) + "/dacq-spectra", "dump", name}, s.env(), &out) != 0) return -1;
  std::istringstream lines(out);
  std::string line;
  int64_t sum = 0;
  while (std::getline(lines, line)) {
    const size_t comma = line.find(',');
    if (comma != std::string::npos && isdigit(static_cast<unsigned char>(line[0])))
      sum += std::stoll(line.substr(comma + 1));
  }
  return sum;
}

// Blocks of all boards are mixed in the raw file in reading order; each block
// belongs to the board whose next events it predicts. Checks that the raw
// blocks, decoded independently, predict every event of parts (per board, in
// order) byte for byte and nothing more. numbered: format-4 event numbers
// count per board (per-board mode); otherwise they are left out of the
// comparison. cutLast: a run stopped while data flowed leaves the last block
// of a board partly taken, so that block may match in part at the very end.
// Returns "" or what did not match; the kinds of board 1's events go to kinds1.
std::string matchRawBlocks(const std::string& raw, std::map<int, std::vector<Event>>& parts, int boards,
                           int format, bool numbered, bool cutLast, sys::EventKinds* kinds1) {
  if (raw.size() % 4096 != 0) return "the raw-data file is not whole blocks";
  std::map<int, size_t> matched;
  std::map<int, uint32_t> number;
  std::map<int, bool> finished;
  for (size_t k = 0; k < raw.size() / 4096; k++) {
    const auto* block = reinterpret_cast<const uint8_t*>(raw.data() + 4096 * k);
    int placedOn = 0;
    // Pass 0: the whole block; pass 1: its first events, the rest of a
    // stream; pass 2 (format 3 only): none of its events, when those taken
    // were all of kinds that format 3 leaves empty.
    const int passes = !cutLast ? 1 : format == 3 ? 3 : 2;
    for (int pass = 0; pass < passes && placedOn == 0; pass++) {
      for (int b = 1; b <= boards && placedOn == 0; b++) {
        if (finished[b]) continue;
        uint32_t n = number[b];
        sys::EventKinds kinds;
        auto predicted = sys::predictBlock(block, b, format, kTrace, &n, &kinds);
        if (format == 4 && !numbered)
          for (auto& e : predicted) e = sys::withoutNumber(e);
        const auto& got = parts[b];
        const size_t left = got.size() - matched[b];
        const size_t take = pass == 0 ? predicted.size() : pass == 1 ? left : 0;
        if (take > left || take > predicted.size() || (pass == 1 && take == 0)) continue;
        if (!std::equal(predicted.begin(), predicted.begin() + long(take), got.begin() + long(matched[b]))) continue;
        matched[b] += take;
        number[b] = n;
        if (pass > 0) finished[b] = true;
        if (b == 1 && kinds1) {
          kinds1->standard += kinds.standard;
          for (int ch = 0; ch < 17; ch++) kinds1->channel[ch] += kinds.channel[ch];
        }
        placedOn = b;
      }
    }
    if (placedOn == 0) return "raw block " + std::to_string(k) + " predicts events that no stream got next";
  }
  for (int b = 1; b <= boards; b++)
    if (matched[b] != parts[b].size())
      return "board " + std::to_string(b) + " got " + std::to_string(parts[b].size() - matched[b]) +
             " events the raw blocks do not hold";
  return "";
}

struct RunCase {
  const char* id;
  int boards;
  int mode;
  int format;
  bool perBoard;  // DACQ_UseReadOutThreads
  int mult;       // DACQ_MultFactor
  bool raw;       // raw-data file, and the byte-exact comparison from it
  bool spectra;
  int overlap = 0;  // Xfer_Overlap: output blocks in flight per board (0: sent in place)
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.id; }

class WholeRun : public ::testing::TestWithParam<RunCase> {};

TEST_P(WholeRun, EveryEventArrivesOnceInOrderByteExactAndTheCountersAgree) {
  const RunCase c = GetParam();
  constexpr int kEvents = 2000;  // per board: 80 blocks of 25 events
  System s;
  ASSERT_TRUE(s.startReceiver(c.boards)) << s.receiver.err();
  s.setString("TS_Server", "127.0.0.1");
  s.set("TS_Port", s.basePort);
  s.set("Xfer_Option", c.mode);
  s.set("Format_Option", c.format);
  s.set("DACQ_TxEnable", 1);
  s.set("DACQ_HistEnable", c.spectra ? 1 : 0);
  s.set("DACQ_UseReadOutThreads", c.perBoard ? 1 : 0);
  s.set("DACQ_MultFactor", c.mult);
  s.set("Xfer_Overlap", c.overlap);
  const std::string raw = s.root + "/raw.dat";
  std::string out;
  if (c.spectra) {
    for (auto [name, channels] : {std::pair{"pattern", "16384"}, {"b1c0_V1", "4096"}, {"b1c0_trace", "1024"}})
      ASSERT_EQ(sys::runTool({std::string(DACQ_BIN_DIR) + "/dacq-spectra", "create", name, channels}, s.env(), &out), 0);
  }
  ASSERT_TRUE(s.startDacq(simSettings(c.boards, "events=" + std::to_string(kEvents) + ";seed=11")))
      << s.dacq.out() << s.dacq.err();
  ASSERT_EQ(s.exec({"reset"}), 0);
  ASSERT_EQ(s.exec({"setup"}), 0);
  if (c.spectra) {
    ASSERT_EQ(s.exec({"define-spectrum", "pattern 0 0 0 0"}), 0);
    ASSERT_EQ(s.exec({"define-spectrum", "b1c0_V1 1 0 0 4"}), 0);
    ASSERT_EQ(s.exec({"define-spectrum", "b1c0_trace 257 0 0 0"}), 0);
  }
  if (c.raw) {
    ASSERT_EQ(s.exec({"open-raw", raw}), 0);
  }
  ASSERT_EQ(s.exec({"go"}), 0);

  // Every event produced and taken by the readout, then Stop.
  const int64_t all = int64_t(kEvents) * c.boards;
  ASSERT_TRUE(sys::waitFor(30000, [&] {
    auto produced = s.getArray("SIM_Events");
    int64_t sum = 0;
    for (int d = 0; d < c.boards && d < int(produced.size()); d++) sum += produced[size_t(d)];
    return sum == all;
  })) << "the boards did not produce " << all << " events\n" << s.dacq.out();
  // The readout is done when the counters stop moving (INT publishes them).
  int64_t last = -1;
  ASSERT_TRUE(sys::waitFor(20000, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    s.exec({"int"});
    auto now = s.getArray("DACQ_Stats");
    const int64_t taken = now.size() == 128 ? now[0] + now[16] : -1;
    const bool still = taken == last;
    last = taken;
    return still;
  }));
  ASSERT_EQ(s.exec({"stop"}), 0);
  if (c.raw) {
    ASSERT_EQ(s.exec({"close-raw"}), 0);
  }
  ASSERT_EQ(s.exec({"int"}), 0);
  const std::vector<int64_t> stats = s.getArray("DACQ_Stats");
  ASSERT_EQ(stats.size(), 128u);
  ASSERT_TRUE(s.terminate()) << s.dacq.out();
  ASSERT_TRUE(s.stopReceiver());
  const auto summary = parseSummary(sys::readFile(s.json));
  ASSERT_EQ(int(summary.size()), c.boards) << sys::readFile(s.json);

  // Counters against the receiver.
  EXPECT_EQ(total(summary, "malformed"), 0);
  EXPECT_EQ(total(summary, "sequence_gaps"), 0);
  EXPECT_EQ(stats[14], 0) << "hand-overs not accepted";
  EXPECT_EQ(stats[22], 0) << "failed block reads";
  EXPECT_GT(stats[4], 0);
  EXPECT_EQ(total(summary, "blocks"), stats[4]);
  EXPECT_EQ(total(summary, "bytes"), uint32_t(stats[5]));
  // In single-thread mode one pass sends the events of all boards as one
  // event; format 4 has no framing around it, so the receiver counts its parts.
  const int64_t sentEvents = c.perBoard || c.format == 3 ? stats[13] : all;
  EXPECT_EQ(total(summary, "events"), sentEvents * c.mult);
  if (c.perBoard) {
    EXPECT_EQ(stats[13] + stats[2], all);
  }
  for (int b = 1; b <= c.boards; b++) {
    const int64_t connections = summary.at(b).at("connections");
    EXPECT_EQ(connections, c.perBoard || b == 1 ? 1 : 0) << "stream " << b;
  }

  // Events at the receiver, stream by stream.
  auto received = receivedEvents(s, c.boards, c.format);
  if (c.perBoard) {
    for (int b = 1; b <= c.boards; b++) {
      // Format 4 numbers the events of a board from 0; each is sent mult times in a row.
      auto& r = received[b];
      ASSERT_EQ(r.size() % size_t(c.mult), 0u);
      for (size_t i = 0; c.format == 4 && i < r.size(); i++)
        ASSERT_EQ(sys::eventNumber(r[i]), int64_t(i / size_t(c.mult))) << "board " << b << " event " << i;
      for (size_t i = 0; i < r.size(); i++)
        ASSERT_EQ(r[i], r[i - i % size_t(c.mult)]) << "repetitions of one event differ";
    }
  }
  if (!c.raw) return;

  // The raw blocks, decoded independently, predict every event byte for byte.
  const std::string rawData = sys::readFile(raw);
  ASSERT_EQ(rawData.size() % 4096, 0u);
  ASSERT_EQ(int64_t(rawData.size() / 4096), stats[16]) << "one raw block per block read";
  sys::EventKinds board1;
  std::map<int, std::vector<Event>> parts;      // what arrived, per board
  if (c.perBoard) {
    for (int b = 1; b <= c.boards; b++)
      for (size_t i = 0; i < received[b].size(); i += size_t(c.mult)) parts[b].push_back(received[b][i]);
  } else {
    for (const Event& e : received[1]) {
      std::vector<sys::Part> split;
      ASSERT_TRUE(sys::splitParts(e, c.format, &split)) << "a combined event that does not parse";
      for (auto& p : split) parts[p.board].push_back(c.format == 4 ? sys::withoutNumber(p.words) : p.words);
    }
    // Each combined event was sent mult times.
    for (auto& [b, list] : parts) {
      std::vector<Event> once;
      for (size_t i = 0; i < list.size(); i += size_t(c.mult)) once.push_back(list[i]);
      list = once;
    }
  }
  const std::string why = matchRawBlocks(rawData, parts, c.boards, c.format, c.perBoard, false, &board1);
  EXPECT_EQ(why, "");

  if (c.spectra) {
    // V1 of board 1 channel 0 counts once per such event; its trace is stored
    // once per event too; both count in DACQ_Stats 3 (the pattern spectrum does not).
    const int64_t channel0 = int64_t(board1.channel[0]);
    ASSERT_GT(channel0, 0);
    EXPECT_EQ(spectrumTotal(s, "b1c0_V1"), channel0);
    EXPECT_EQ(stats[3], 2 * channel0);
    EXPECT_GT(spectrumTotal(s, "pattern"), 0);
    EXPECT_GT(spectrumTotal(s, "b1c0_trace"), 0);
  }
}

const RunCase kRuns[] = {
    // id                          boards mode fmt perBoard mult raw  spectra
    {"mode1_format3", 2, 1, 3, true, 1, true, false},
    {"mode1_format4", 2, 1, 4, true, 1, true, false},
    {"mode3_format3_spectra", 2, 3, 3, true, 1, true, true},
    {"mode3_format4_spectra", 2, 3, 4, true, 1, true, true},
    {"mode4_format3", 2, 4, 3, true, 1, true, false},
    {"mode4_format4", 2, 4, 4, true, 1, true, false},
    {"mode5_format3", 2, 5, 3, true, 1, true, false},
    {"mode5_format4", 2, 5, 4, true, 1, true, false},
    {"mode6_format3", 2, 6, 3, true, 1, true, false},
    {"mode6_format4", 2, 6, 4, true, 1, true, false},
    {"one_board_mode1_format4", 1, 1, 4, true, 1, true, false},
    {"eight_boards_format4", 8, 3, 4, true, 1, true, false},
    {"eight_boards_format3_no_raw_file", 8, 3, 3, true, 1, false, false},
    {"single_thread_format3", 3, 3, 3, false, 1, true, false},
    {"single_thread_format4", 3, 1, 4, false, 1, true, false},
    {"mult_factor3_format3", 2, 3, 3, true, 3, true, false},
    {"mult_factor2_format4_single_thread", 2, 6, 4, false, 2, true, false},
    // The same runs with eight blocks in flight per board: the streams carry the same bytes.
    {"overlap8_mode1_format3", 2, 1, 3, true, 1, true, false, 8},
    {"overlap8_mode1_format4", 2, 1, 4, true, 1, true, false, 8},
    {"overlap8_mode3_format4_spectra", 2, 3, 4, true, 1, true, true, 8},
    {"overlap8_mode4_format3", 2, 4, 3, true, 1, true, false, 8},
    {"overlap8_mode5_format4", 2, 5, 4, true, 1, true, false, 8},
    {"overlap8_mode6_format3", 2, 6, 3, true, 1, true, false, 8},
    {"overlap8_eight_boards_format4", 8, 3, 4, true, 1, true, false, 8},
    {"overlap8_single_thread_format4", 3, 1, 4, false, 1, true, false, 8},
    {"overlap1_mult_factor3_format3", 2, 3, 3, true, 3, true, false, 1},
};

INSTANTIATE_TEST_SUITE_P(Runs, WholeRun, ::testing::ValuesIn(kRuns),
                         [](const ::testing::TestParamInfo<RunCase>& i) { return std::string(i.param.id); });

// ---------------------------------------------------------------- blocks in flight change nothing on the wire

struct WireCase {
  const char* id;
  int mode;
  int format;
};
void PrintTo(const WireCase& c, std::ostream* os) { *os << c.id; }

// One run of two boards, 3000 events each from seed 5, with the given
// Xfer_Overlap; returns each stream's stored block data (headers left out).
std::vector<std::string> streamsOfRun(const WireCase& c, int overlap) {
  constexpr int kEvents = 3000;
  System s;
  std::vector<std::string> streams;
  EXPECT_TRUE(s.startReceiver(2)) << s.receiver.err();
  s.setString("TS_Server", "127.0.0.1");
  s.set("TS_Port", s.basePort);
  s.set("Xfer_Option", c.mode);
  s.set("Format_Option", c.format);
  s.set("DACQ_TxEnable", 1);
  s.set("DACQ_UseReadOutThreads", 1);
  s.set("Xfer_Overlap", overlap);
  if (!s.startDacq(simSettings(2, "events=" + std::to_string(kEvents) + ";seed=5"))) {
    ADD_FAILURE() << s.dacq.out() << s.dacq.err();
    return streams;
  }
  EXPECT_EQ(s.exec({"reset"}), 0);
  EXPECT_EQ(s.exec({"go"}), 0);
  EXPECT_TRUE(sys::waitFor(30000, [&] {
    auto st = s.getArray("DACQ_Stats");
    s.exec({"int"});
    return st.size() == 128 && st[13] + st[2] == 2 * kEvents;
  })) << "the readout did not take every event";
  EXPECT_EQ(s.exec({"stop"}), 0);
  EXPECT_TRUE(s.terminate());
  EXPECT_TRUE(s.stopReceiver());
  for (int b = 1; b <= 2; b++) streams.push_back(sys::readFile(s.store + "/stream-" + std::to_string(b) + ".dat"));
  return streams;
}

class SameStreams : public ::testing::TestWithParam<WireCase> {};

// The same boards' data sent in place (0) and with eight blocks in flight (8):
// every stream carries the same blocks, cut at the same events, byte for byte.
TEST_P(SameStreams, WithAndWithoutBlocksInFlight) {
  const WireCase c = GetParam();
  const std::vector<std::string> inPlace = streamsOfRun(c, 0);
  const std::vector<std::string> inFlight = streamsOfRun(c, 8);
  ASSERT_EQ(inPlace.size(), 2u);
  ASSERT_EQ(inFlight.size(), 2u);
  for (size_t b = 0; b < 2; b++) {
    EXPECT_GT(inPlace[b].size(), 3000u * 4) << "stream " << b + 1;
    EXPECT_TRUE(inPlace[b] == inFlight[b]) << "stream " << b + 1 << ": " << inPlace[b].size() << " bytes in place, "
                                           << inFlight[b].size() << " with blocks in flight";
  }
}

const WireCase kWireCases[] = {
    {"mode1_format3", 1, 3}, {"mode3_format4", 3, 4}, {"mode4_format4", 4, 4},
    {"mode5_format3", 5, 3}, {"mode6_format4", 6, 4},
};
INSTANTIATE_TEST_SUITE_P(Modes, SameStreams, ::testing::ValuesIn(kWireCases),
                         [](const ::testing::TestParamInfo<WireCase>& i) { return std::string(i.param.id); });

// ---------------------------------------------------------------- run control in whole runs

// A system of two boards delivering 3000 events per second each, format 4,
// transfer mode 3, per-board threads, the raw-data file open.
void startFlowing(System& s, const std::string& raw) {
  ASSERT_TRUE(s.startReceiver(2)) << s.receiver.err();
  s.setString("TS_Server", "127.0.0.1");
  s.set("TS_Port", s.basePort);
  s.set("Xfer_Option", 3);
  s.set("Format_Option", 4);
  s.set("DACQ_TxEnable", 1);
  s.set("DACQ_UseReadOutThreads", 1);
  ASSERT_TRUE(s.startDacq(simSettings(2, "rate=3000;seed=21"))) << s.dacq.out() << s.dacq.err();
  ASSERT_EQ(s.exec({"reset"}), 0);
  ASSERT_EQ(s.exec({"setup"}), 0);
  if (!raw.empty()) {
    ASSERT_EQ(s.exec({"open-raw", raw}), 0);
  }
}

int64_t published(System& s, int index) {
  s.exec({"int"});
  auto v = s.getArray("DACQ_Stats");
  return v.size() == 128 ? v[size_t(index)] : -1;
}

// Waits (at most 10 s) until the readout stands still: the loop passes, events
// and block reads published by INT read the same twice, 100 ms apart. A
// thread in its loop counts thousands of passes a second; one that holds or
// has left the loop counts none.
bool readoutStill(System& s) {
  std::vector<int64_t> last;
  return sys::waitFor(10000, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    s.exec({"int"});
    auto v = s.getArray("DACQ_Stats");
    if (v.size() != 128) return false;
    const std::vector<int64_t> now{v[1], v[13], v[16]};
    const bool still = now == last;
    last = now;
    return still;
  });
}

// Splits a board's events into runs: format-4 numbers start at 0 in every run.
// Checks that each run is numbered 0, 1, 2, ... without a hole and that every
// run is, byte for byte, the beginning of the longest one: each Go restarts
// the boards' data from the seed, timestamps included.
std::vector<size_t> checkRuns(const std::vector<Event>& events, int board) {
  std::vector<std::vector<Event>> runs;
  for (const Event& e : events) {
    if (sys::eventNumber(e) == 0) runs.emplace_back();
    if (runs.empty()) {
      ADD_FAILURE() << "board " << board << ": the first event is not number 0";
      return {};
    }
    EXPECT_EQ(sys::eventNumber(e), int64_t(runs.back().size())) << "board " << board << " run " << runs.size();
    runs.back().push_back(e);
  }
  size_t longest = 0;
  for (size_t r = 0; r < runs.size(); r++)
    if (runs[r].size() > runs[longest].size()) longest = r;
  std::vector<size_t> sizes;
  for (size_t r = 0; r < runs.size(); r++) {
    sizes.push_back(runs[r].size());
    EXPECT_TRUE(std::equal(runs[r].begin(), runs[r].end(), runs[longest].begin()))
        << "board " << board << ": run " << r + 1 << " differs from run " << longest + 1;
  }
  return sizes;
}

// Three Stop/Go cycles in one process: each run's events arrive once, in
// order, on a new connection; the counters of each run add up at the receiver.
TEST(RunControl, StopGoCyclesDeliverEveryRunWhole) {
  System s;
  ASSERT_NO_FATAL_FAILURE(startFlowing(s, ""));
  constexpr int kCycles = 3;
  int64_t events = 0, blocks = 0, bytes = 0;
  std::vector<int64_t> perRun;
  for (int r = 0; r < kCycles; r++) {
    ASSERT_EQ(s.exec({"go"}), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(700 + 200 * r));
    ASSERT_EQ(s.exec({"stop"}), 0);
    s.exec({"int"});
    auto st = s.getArray("DACQ_Stats");
    ASSERT_EQ(st.size(), 128u);
    ASSERT_GT(st[13], 0) << "run " << r + 1;
    perRun.push_back(st[13]);
    events += st[13];
    blocks += st[4];
    bytes += uint32_t(st[5]);
  }
  ASSERT_TRUE(s.terminate());
  ASSERT_TRUE(s.stopReceiver());
  const auto summary = parseSummary(sys::readFile(s.json));
  EXPECT_EQ(total(summary, "events"), events);
  EXPECT_EQ(total(summary, "blocks"), blocks);
  EXPECT_EQ(total(summary, "bytes"), bytes);
  EXPECT_EQ(total(summary, "sequence_gaps"), 0);
  EXPECT_EQ(total(summary, "malformed"), 0);
  auto received = receivedEvents(s, 2, 4);
  std::vector<int64_t> sum(kCycles, 0);
  for (int b = 1; b <= 2; b++) {
    EXPECT_EQ(summary.at(b).at("connections"), kCycles) << "one connection per run";
    auto sizes = checkRuns(received[b], b);
    ASSERT_EQ(sizes.size(), size_t(kCycles)) << "board " << b;
    for (int r = 0; r < kCycles; r++) sum[size_t(r)] += int64_t(sizes[size_t(r)]);
  }
  for (int r = 0; r < kCycles; r++) EXPECT_EQ(sum[size_t(r)], perRun[size_t(r)]) << "run " << r + 1;
}

// Reset ends a run without waiting for its threads; Go at once after it joins
// them first. Both runs arrive whole.
TEST(RunControl, ResetThenGoStartsAFreshRunAfterTheOldThreadsEnd) {
  System s;
  ASSERT_NO_FATAL_FAILURE(startFlowing(s, ""));
  ASSERT_EQ(s.exec({"go"}), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  ASSERT_EQ(s.exec({"reset"}), 0);
  EXPECT_EQ(s.get("DACQ_State"), 1);
  // The old threads leave their loop at their next pass: no event is taken
  // after this, though their last blocks may still be on their way. (They
  // pause 1 s after the loop before they end, so Go mostly finds them still
  // running and has to join them.)
  ASSERT_TRUE(readoutStill(s)) << "the readout went on after Reset";
  const int64_t first = published(s, 13);
  ASSERT_GT(first, 0);
  ASSERT_EQ(s.exec({"go"}), 0);
  EXPECT_EQ(s.get("DACQ_State"), 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  ASSERT_EQ(s.exec({"stop"}), 0);
  const int64_t second = published(s, 13);
  ASSERT_GT(second, 0);
  ASSERT_TRUE(s.terminate());
  ASSERT_TRUE(s.stopReceiver());
  const auto summary = parseSummary(sys::readFile(s.json));
  EXPECT_EQ(total(summary, "events"), first + second);
  EXPECT_EQ(total(summary, "sequence_gaps"), 0);
  EXPECT_EQ(total(summary, "malformed"), 0);
  auto received = receivedEvents(s, 2, 4);
  int64_t run1 = 0, run2 = 0;
  for (int b = 1; b <= 2; b++) {
    auto sizes = checkRuns(received[b], b);
    ASSERT_EQ(sizes.size(), 2u) << "board " << b;
    run1 += int64_t(sizes[0]);
    run2 += int64_t(sizes[1]);
  }
  EXPECT_EQ(run1, first);
  EXPECT_EQ(run2, second);
}

// The threads of a process, from /proc; -1 when it cannot be read.
int threadsOf(pid_t pid) {
  std::istringstream status(sys::readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// Setup after a Reset waits for the Reset's threads before it discovers the
// boards, so no two threads drive a board; a held run's threads are let out
// of the hold for it, and the next run arrives whole.
TEST(RunControl, SetupAfterResetJoinsTheOldThreadsFirst) {
  System s;
  ASSERT_NO_FATAL_FAILURE(startFlowing(s, ""));
  const int before = threadsOf(s.dacq.pid);
  for (const char* ending : {"hold", "none"}) {
    ASSERT_EQ(s.exec({"go"}), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(threadsOf(s.dacq.pid), before + 2) << ending;
    if (std::string(ending) == "hold") {
      ASSERT_EQ(s.exec({"hold"}), 0);
    }
    ASSERT_EQ(s.exec({"reset"}), 0);
    ASSERT_EQ(s.exec({"setup"}), 0);
    EXPECT_EQ(threadsOf(s.dacq.pid), before) << "threads left running after Setup (" << ending << ")";
  }
  ASSERT_EQ(s.exec({"stop"}), 0);
  ASSERT_EQ(s.exec({"go"}), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_EQ(s.exec({"stop"}), 0);
  const int64_t last = published(s, 13);
  EXPECT_GT(last, 0);
  ASSERT_TRUE(s.terminate());
  ASSERT_TRUE(s.stopReceiver());
  auto received = receivedEvents(s, 2, 4);
  int64_t lastRun = 0;
  for (int b = 1; b <= 2; b++) {
    auto sizes = checkRuns(received[b], b);
    ASSERT_EQ(sizes.size(), 3u) << "board " << b;
    lastRun += int64_t(sizes[2]);
  }
  EXPECT_EQ(lastRun, last);
}

// Hold mid-run stops the readout (no pass, no block read) while the run stays
// Going; Release goes on where it stopped. Nothing is lost across the hold:
// the raw blocks predict every event that arrived, byte for byte.
TEST(RunControl, HoldAndReleaseMidRunLoseNothing) {
  System s;
  const std::string raw = s.root + "/raw.dat";
  ASSERT_NO_FATAL_FAILURE(startFlowing(s, raw));
  ASSERT_EQ(s.exec({"go"}), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  ASSERT_EQ(s.exec({"hold"}), 0);
  EXPECT_EQ(s.get("DACQ_State"), 2);
  // The passes under way end before the threads hold.
  ASSERT_TRUE(readoutStill(s)) << "the readout went on after Hold";
  const int64_t passes = published(s, 1), reads = published(s, 16);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(published(s, 1), passes) << "loop passes while held";
  EXPECT_EQ(published(s, 16), reads) << "block reads while held";
  ASSERT_EQ(s.exec({"release"}), 0);
  EXPECT_TRUE(sys::waitFor(3000, [&] { return published(s, 16) > reads; })) << "no reads after Release";
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_EQ(s.exec({"stop"}), 0);
  ASSERT_EQ(s.exec({"close-raw"}), 0);
  const int64_t events = published(s, 13);
  ASSERT_TRUE(s.terminate());
  ASSERT_TRUE(s.stopReceiver());
  const auto summary = parseSummary(sys::readFile(s.json));
  EXPECT_EQ(total(summary, "events"), events);
  EXPECT_EQ(total(summary, "sequence_gaps"), 0);
  auto received = receivedEvents(s, 2, 4);
  for (int b = 1; b <= 2; b++) EXPECT_EQ(checkRuns(received[b], b).size(), 1u);
  EXPECT_EQ(matchRawBlocks(sys::readFile(raw), received, 2, 4, true, true, nullptr), "");
}

}  // namespace
