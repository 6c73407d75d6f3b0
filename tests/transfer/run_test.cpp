// Whole runs: vuvivi-dacq with two simulated boards, driven by dacq-exec,
// delivering to ts-receiver in every transfer mode, both formats, per-board
// and single-thread mode. Every run checks that the blocks, bytes and events
// that arrived are what the statistics counted, with no sequence gap and no
// malformed message; the stored streams show that every event arrived once,
// in order, and byte for byte the same whatever the transfer mode.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "test_net.h"
#include "test_process.h"
#include "transfer/wire.h"

namespace {

constexpr int32_t EVENTS = 1500;  // per board
const char* SIM = "devices=0,1;trace=40;events=1500;seed=7";

struct RunResult {
  std::vector<long long> stats;  // DACQ_Stats after the run
  std::string json;
  std::map<int32_t, Bytes> stored;  // stream -> stored block data
  long long stat(int i) const { return i < int(stats.size()) ? stats[size_t(i)] : -1; }
};

// One vuvivi-dacq process in a fresh runtime folder, configured for a mode and
// format; each run() is a Go ... Stop delivering to a fresh ts-receiver.
class System {
 public:
  std::string folder, rt;
  Process dacq;

  bool start(int32_t mode, int32_t format) {
    folder = tempFolder();
    rt = folder + "/rt";
    bool ok = exec({"set-string", "TS_Server", "127.0.0.1"}) == 0 && exec({"set", "Xfer_Option", std::to_string(mode)}) == 0 &&
              exec({"set", "Format_Option", std::to_string(format)}) == 0 && exec({"set", "DACQ_TxEnable", "1"}) == 0;
    if (!ok) return false;
    dacq.start(std::string(DACQ_BIN_DIR) + "/vuvivi-dacq", {}, folder,
               {"VUVIVI_RUNTIME_DIR=" + rt, std::string("RUZURAR_SIM=") + SIM});
    return dacq.waitOutput("Data Acquisition now all ready to start", 10000) && exec({"stop"}) == 0;
  }

  // dacq-exec with the arguments; returns its exit status and its output.
  int exec(const std::vector<std::string>& args, std::string* out = nullptr) {
    Process p;
    p.start(std::string(DACQ_BIN_DIR) + "/dacq-exec", args, folder, {"VUVIVI_RUNTIME_DIR=" + rt});
    for (int i = 0; i < 3000 && p.running(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (p.running()) return -1;
    if (out) *out = readFile(p.out);
    return WIFEXITED(p.status) ? WEXITSTATUS(p.status) : -1;
  }

  std::vector<long long> ints(const char* name) {
    std::string out;
    exec({"get", name}, &out);
    std::vector<long long> v;
    std::istringstream in(out);
    for (long long x; in >> x;) v.push_back(x);
    return v;
  }
  std::vector<long long> stats() {
    exec({"int"});  // publishes the counters at once
    return ints("DACQ_Stats");
  }
  // Events the simulated boards 0 and 1 have generated.
  long long simEvents() {
    std::vector<long long> v = ints("SIM_Events");
    return v.size() >= 2 ? v[0] + v[1] : -1;
  }

  // A run in per-board (threads 1) or single-thread (threads 0) mode: Go, wait
  // until the boards have delivered everything, Stop, and collect.
  RunResult run(int32_t threads) {
    RunResult r;
    Receiver rx;
    if (!rx.start(8)) return r;
    exec({"set", "TS_Port", std::to_string(rx.base)});
    exec({"set", "DACQ_UseReadOutThreads", std::to_string(threads)});
    exec({"reread-server"});
    if (exec({"go"}) != 0) return r;
    // Until the boards have generated all their events and the readout has
    // taken them: every one of them (per board), or the count stands still.
    long long last = -1;
    for (int i = 0; i < 200; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (simEvents() != 2 * EVENTS) continue;
      std::vector<long long> s = stats();
      long long now = s.size() > 13 ? s[13] + s[2] : -1;
      if (threads ? now == 2 * EVENTS : now > 0 && now == last) break;
      last = now;
    }
    exec({"stop"});
    r.stats = stats();
    rx.p.stop(SIGTERM);
    r.json = readFile(rx.json);
    for (int32_t s = 1; s <= 8; s++) {
      std::string f = readFile(rx.store + "/stream-" + std::to_string(s) + ".dat");
      if (!f.empty()) r.stored[s] = Bytes(f.begin(), f.end());
    }
    return r;
  }

  ~System() {
    if (dacq.running()) {
      exec({"terminate"});
      dacq.stop(SIGKILL, 2000);
    }
    if (!folder.empty()) std::filesystem::remove_all(folder);
  }
};

// Totals of a field over the streams of the JSON summary.
long long total(const std::string& json, const std::string& field) {
  long long sum = 0;
  for (int32_t s = 1; s <= 8; s++) sum += std::max(0LL, jsonField(json, s, field));
  return sum;
}

// What every run must show: the counters equal what arrived, streams clean.
void checkDelivery(const RunResult& r, const std::vector<int32_t>& streamsUsed, long long mode) {
  ASSERT_GT(r.stats.size(), 14u);
  EXPECT_GT(r.stat(4), 0);
  EXPECT_EQ(total(r.json, "blocks"), r.stat(4));
  EXPECT_EQ(total(r.json, "bytes"), r.stat(5));
  EXPECT_EQ(r.stat(14), 0);
  EXPECT_EQ(total(r.json, "sequence_gaps"), 0);
  EXPECT_EQ(total(r.json, "malformed"), 0);
  for (int32_t s = 1; s <= 8; s++) {
    bool used = std::find(streamsUsed.begin(), streamsUsed.end(), s) != streamsUsed.end();
    SCOPED_TRACE(s);
    EXPECT_EQ(jsonField(r.json, s, "connections"), used ? 1 : 0);
    if (used) {
      EXPECT_EQ(jsonField(r.json, s, "mode"), mode);
    }
  }
}

// The events of a stored format-3 stream: each event word with its words.
std::vector<Bytes> format3Events(const Bytes& stored) {
  std::vector<Bytes> events;
  char error[160];
  for (size_t at = 0; at < stored.size();) {
    uint64_t n = 0;
    int32_t len = rxDecodeBlock(3, stored.data() + at, int32_t(stored.size() - at), &n, error, sizeof error);
    EXPECT_GT(len, 0) << error;
    if (len <= 0) break;
    for (size_t p = at; p + 4 < at + size_t(len);) {
      size_t words = getLE32(stored.data() + p) >> 18;
      events.emplace_back(stored.begin() + long(p), stored.begin() + long(p + 4 * words));
      p += 4 * words;
    }
    at += size_t(len);
  }
  return events;
}

// The event numbers of a stored format-4 stream, by module: the fields of the
// information words of code 13, walking the word pairs block by block.
std::map<uint32_t, std::vector<uint32_t>> format4EventNumbers(const Bytes& stored) {
  std::map<uint32_t, std::vector<uint32_t>> numbers;
  for (size_t at = 0; at + 4 <= stored.size();) {
    uint32_t a = getLE32(stored.data() + at);
    if (a == 0xFFFFFFFFu) {
      at += 4;
      continue;
    }
    if (at + 8 > stored.size()) {
      ADD_FAILURE() << "pair cut at " << at;
      break;
    }
    uint32_t b = getLE32(stored.data() + at + 4);
    uint32_t x = a >> 30 ? a : b;
    at += 8;
    if (x >> 30 == 1) at += 4 * (((x & 0xFFFF) + 1) / 2);  // an odd last value fills its word
    if (x >> 30 == 2 && ((x >> 20) & 0xF) == 13) numbers[(x >> 24) & 0x3F].push_back(x & 0xFFFFF);
  }
  return numbers;
}

// Format 3 in several transfer modes, per board: each stream holds the same
// events byte for byte in every mode, and the counters match what arrived.
// (A simulated board delivers its events once per process, so each run is a
// process of its own.)
void format3Modes(const std::vector<int32_t>& modes) {
  std::map<int32_t, std::vector<Bytes>> reference;  // stream -> events of the first mode
  for (int32_t mode : modes) {
    SCOPED_TRACE(mode);
    System sys;
    ASSERT_TRUE(sys.start(mode, 3));
    RunResult r = sys.run(1);
    checkDelivery(r, {1, 2}, mode == 5 ? 3 : mode);
    EXPECT_EQ(r.stat(13) + r.stat(2), 2 * EVENTS);  // every event of both boards was read
    EXPECT_EQ(total(r.json, "events"), r.stat(13));
    for (int32_t s : {1, 2}) {
      std::vector<Bytes> events = format3Events(r.stored[s]);
      EXPECT_GT(events.size(), size_t(EVENTS / 2));
      EXPECT_EQ(jsonField(r.json, s, "events"), (long long)events.size());
      if (reference.count(s) == 0)
        reference[s] = events;
      else
        EXPECT_TRUE(events == reference[s]) << "stream " << s << " differs from mode " << modes[0];
    }
  }
}

TEST(WholeRun, Format3SameEventsInModesThreeOneFive) { format3Modes({3, 1, 5}); }
TEST(WholeRun, Format3SameEventsInModesThreeFourSix) { format3Modes({3, 4, 6}); }

struct RunCase {
  const char* name;
  int32_t mode;
  int32_t format;
  int32_t threads;  // DACQ_UseReadOutThreads: 1 per board, 0 one thread for all
};

const RunCase runCases[] = {
    {"mode1_f4_per_board", 1, 4, 1}, {"mode6_f4_per_board", 6, 4, 1}, {"mode4_f4_single", 4, 4, 0},
    {"mode6_f4_single", 6, 4, 0},    {"mode1_f3_single", 1, 3, 0},    {"mode5_f3_single", 5, 3, 0},
};

class WholeRunCase : public testing::TestWithParam<RunCase> {};

// Format 4 carries each event's number: per board the numbers of each stream
// run 0, 1, 2, ... without gap; in single-thread mode every board's events are
// on stream 1, each exactly once, in rising order. Format 3 in single-thread
// mode: one event per pass on stream 1, as counted.
TEST_P(WholeRunCase, EveryEventArrivesOnceInOrder) {
  const RunCase& c = GetParam();
  System sys;
  ASSERT_TRUE(sys.start(c.mode, c.format));
  RunResult r = sys.run(c.threads);
  std::vector<int32_t> streams = c.threads ? std::vector<int32_t>{1, 2} : std::vector<int32_t>{1};
  checkDelivery(r, streams, c.mode == 5 ? 3 : c.mode);
  if (c.format == 3) {
    EXPECT_EQ(total(r.json, "events"), r.stat(13));
    EXPECT_EQ(format3Events(r.stored[1]).size(), size_t(r.stat(13)));
    return;
  }
  EXPECT_EQ(total(r.json, "events"), 2 * EVENTS);
  if (c.threads) {
    EXPECT_EQ(r.stat(13), 2 * EVENTS);
    for (int32_t s : {1, 2}) {
      auto numbers = format4EventNumbers(r.stored[s]);
      ASSERT_EQ(numbers.size(), 1u) << "stream " << s;
      EXPECT_EQ(numbers.begin()->first, uint32_t(s));  // module = DACQ_GroupBase 1 + board - 1
      const std::vector<uint32_t>& n = numbers.begin()->second;
      ASSERT_EQ(n.size(), size_t(EVENTS));
      for (size_t i = 0; i < n.size(); i++) ASSERT_EQ(n[i], uint32_t(i)) << "stream " << s;
    }
  } else {
    auto numbers = format4EventNumbers(r.stored[1]);
    ASSERT_EQ(numbers.size(), 2u);
    for (auto& [module, n] : numbers) {
      SCOPED_TRACE(module);
      EXPECT_EQ(n.size(), size_t(EVENTS));
      for (size_t i = 1; i < n.size(); i++) ASSERT_GT(n[i], n[i - 1]);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Runs, WholeRunCase, testing::ValuesIn(runCases),
                         [](const testing::TestParamInfo<RunCase>& i) { return std::string(i.param.name); });

}  // namespace
