// dacq-run as users drive it: numbered runs in folders of their own that are
// never overwritten, refusals, a crash marked at the next start, a logbook
// others can read while a run goes, spectra.h5 and the events export against
// the spectrum files and what the receiver stored, and a replay that repeats
// its run event for event. The HDF5 files are read with the distribution's
// h5dump, the logbook with the sqlite3 program.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/system/harness.h"
#include "tests/system/oracle.h"

namespace {

using sys::Event;
using sys::System;

constexpr int kTrace = 40;  // cells; an event is 80 cells at readout width 4

std::string bin(const std::string& name) { return std::string(DACQ_BIN_DIR) + "/" + name; }

struct Result {
  int status = -1;
  std::string out, err;
};

// A data folder of its own beside the system's runtime folder.
struct Runs {
  System& s;
  std::string data;
  explicit Runs(System& system) : s(system), data(system.root + "/data") {}

  Result run(const std::vector<std::string>& args, int timeoutMs = 60000) {
    std::vector<std::string> argv = {bin("dacq-run")};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = s.env();
    env.push_back("VUVIVI_DATA_DIR=" + data);
    Result r;
    r.status = sys::runTool(argv, env, &r.out, timeoutMs, &r.err);
    return r;
  }
  // The sqlite3 program's answer to a query on the logbook, lines "a|b";
  // *status its exit status, else it must be 0.
  std::string sql(const std::string& query, int* status = nullptr) {
    std::string out;
    int rc = sys::runTool({"/usr/bin/sqlite3", "-readonly", data + "/logbook.sqlite", query}, {}, &out);
    if (status) *status = rc;
    else EXPECT_EQ(rc, 0) << query;
    return out;
  }
  std::string folder(int n) {
    char b[32];
    snprintf(b, sizeof b, "/run-%06d", n);
    return data + b;
  }
  // Ends receivers that a failed test left running.
  ~Runs() {
    std::string pids;
    sys::runTool({"/usr/bin/sqlite3", data + "/logbook.sqlite", "SELECT receiver_pid FROM runs WHERE receiver_pid"},
                 {}, &pids);
    std::istringstream in(pids);
    for (int pid; in >> pid;) kill(pid, SIGTERM);
  }
};

// The bytes of an HDF5 dataset as h5dump writes them (little-endian).
std::string h5Bytes(const std::string& file, const std::string& dataset) {
  const std::string to = file + ".dump";
  std::string out;
  EXPECT_EQ(sys::runTool({"/usr/bin/h5dump", "-d", dataset, "-b", "LE", "-o", to, file}, {}, &out), 0) << dataset;
  std::string bytes = sys::readFile(to);
  std::filesystem::remove(to);
  return bytes;
}

// Every integer of h5dump's text output after DATA (attributes, compound rows).
std::vector<int64_t> h5Numbers(const std::vector<std::string>& args) {
  std::string out;
  std::vector<std::string> argv = {"/usr/bin/h5dump"};
  argv.insert(argv.end(), args.begin(), args.end());
  EXPECT_EQ(sys::runTool(argv, {}, &out), 0);
  std::vector<int64_t> v;
  size_t at = out.find("DATA {");
  if (at == std::string::npos) return v;
  std::string data = out.substr(at);
  data = std::regex_replace(data, std::regex(R"(\(\d+\):)"), " ");  // element indices
  std::regex number(R"(-?\d+)");
  for (auto it = std::sregex_iterator(data.begin(), data.end(), number); it != std::sregex_iterator(); ++it)
    v.push_back(std::stoll(it->str()));
  return v;
}

// The channels of a spectrum file (its 16-byte header skipped).
std::string spectrumChannels(System& s, const std::string& name) {
  std::string f = sys::readFile(s.rt + "/spectra/" + name);
  return f.size() >= 16 ? f.substr(16) : "";
}

// The events the receiver of a run stored, stream by stream.
std::map<int, std::vector<Event>> received(const std::string& folder, int boards, int format) {
  std::map<int, std::vector<Event>> out;
  for (int b = 1; b <= boards; b++) {
    std::string why;
    EXPECT_TRUE(sys::splitStream(sys::readFile(folder + "/receiver/stream-" + std::to_string(b) + ".dat"), format,
                                 &out[b], &why))
        << why;
  }
  return out;
}

// Sets up a system with simulated boards that deliver `events` each and then
// no more, or (events 0) 2000 events a second without end, so that a run's
// raw-data file stays small however long it goes; sending to TS_Port (the
// run's receiver) when send is true.
void startSystem(System& s, int boards, int format, int events, bool send) {
  const int port = sys::freePortBase(boards);
  ASSERT_GT(port, 0);
  if (send) s.setString("TS_Server", "127.0.0.1");
  s.set("TS_Port", port);
  s.set("Format_Option", format);
  s.set("DACQ_TxEnable", send ? 1 : 0);
  s.set("DACQ_HistEnable", 1);
  s.set("DACQ_UseReadOutThreads", 1);
  std::string devices;
  for (int d = 0; d < boards; d++) devices += (d ? "," : "") + std::to_string(d);
  // A system started again must not be taken as ready by the last one's
  // output, nor be taken as ended (and so left running) by the last one's status.
  if (!s.dacq.stdoutPath.empty()) std::filesystem::remove(s.dacq.stdoutPath);
  s.dacq.status = -1;
  ASSERT_TRUE(s.startDacq("devices=" + devices + ";trace=" + std::to_string(kTrace) +
                          ";seed=11;" + (events ? "events=" + std::to_string(events) : "rate=2000")))
      << s.dacq.err();
}

// Waits until the boards have delivered all their events and the readout has
// taken them: the counters stand still (INT publishes them).
void waitAllTaken(System& s, int64_t all) {
  ASSERT_TRUE(sys::waitFor(60000, [&] {
    int64_t sum = 0;
    for (int64_t v : s.getArray("SIM_Events")) sum += v;
    return sum == all;
  }));
  int64_t last = -1;
  ASSERT_TRUE(sys::waitFor(30000, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    s.exec({"int"});
    auto now = s.getArray("DACQ_Stats");
    const int64_t taken = now.size() == 128 ? now[13] + now[16] : -1;
    const bool still = taken == last;
    last = taken;
    return still;
  }));
}

TEST(DacqRun, NumbersFoldersRefusalsAndTheLogbookWhileGoing) {
  System s;
  Runs runs(s);
  ASSERT_NO_FATAL_FAILURE(startSystem(s, 1, 4, 0, false));

  Result r = runs.run({"stop"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no run is going"), std::string::npos) << r.err;
  r = runs.run({"list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("there is no logbook"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(runs.data)) << "only a start makes the data folder";

  r = runs.run({"start", "--title", "first"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("run 1 going: " + runs.folder(1)), std::string::npos) << r.out;
  // Another reader sees the run going while the system writes its blocks.
  EXPECT_EQ(runs.sql("SELECT number, state, title FROM runs"), "1|going|first\n");
  EXPECT_GT(std::stoi(runs.sql("SELECT count(*) FROM settings WHERE run = 1")), 20) << "the NetVar snapshot";
  r = runs.run({"start"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("run 1 is going"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(runs.folder(2))) << "a refused start makes no folder";
  r = runs.run({"stop"});
  ASSERT_EQ(r.status, 0) << r.err;

  r = runs.run({"start", "--title", "second"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(runs.run({"stop"}).status, 0);
  EXPECT_NE(sys::readFile(runs.folder(1) + "/raw.dat"), "") << "run 1 read blocks";
  EXPECT_NE(sys::readFile(runs.folder(2) + "/raw.dat"), "") << "run 2 read blocks";

  // A folder with the next number that someone made by hand is left as it is.
  std::filesystem::create_directory(runs.folder(3));
  const std::string planted = "planted raw data, not to be touched";
  std::ofstream(runs.folder(3) + "/raw.dat") << planted;
  std::ofstream(runs.folder(2) + "/events.h5") << planted;
  r = runs.run({"start", "--title", "third"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find(runs.folder(3) + " exists already"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("run 4 going"), std::string::npos) << r.out;
  ASSERT_EQ(runs.run({"stop"}).status, 0);
  EXPECT_EQ(sys::readFile(runs.folder(3) + "/raw.dat"), planted);
  // An export never replaces a file of the run folder.
  r = runs.run({"export", "2", "--events"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("exists already"), std::string::npos) << r.err;
  EXPECT_EQ(sys::readFile(runs.folder(2) + "/events.h5"), planted);

  EXPECT_EQ(runs.sql("SELECT number, state, title FROM runs ORDER BY number"),
            "1|ended|first\n2|ended|second\n4|ended|third\n");
  // The files table holds what is in the folder, with sizes and SHA-256.
  const std::string raw4 = sys::readFile(runs.folder(4) + "/raw.dat");
  EXPECT_EQ(runs.sql("SELECT bytes FROM files WHERE run = 4 AND name = 'raw.dat'"), std::to_string(raw4.size()) + "\n");
  std::string sum;
  ASSERT_EQ(sys::runTool({"/usr/bin/sha256sum", runs.folder(4) + "/raw.dat"}, {}, &sum), 0);
  EXPECT_EQ(runs.sql("SELECT sha256 FROM files WHERE run = 4 AND name = 'raw.dat'"), sum.substr(0, 64) + "\n");
  EXPECT_EQ(std::stoll(runs.sql("SELECT value FROM counters WHERE run = 4 AND idx = 16")), int64_t(raw4.size() / 4096))
      << "counter 16, the block reads, against the blocks stored";

  ASSERT_EQ(runs.run({"note", "2", "beam off after 10 min"}).status, 0);
  r = runs.run({"show", "2"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("beam off after 10 min"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("title: second"), std::string::npos) << r.out;
  r = runs.run({"list"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("third"), std::string::npos) << r.out;

  struct Bad {
    std::vector<std::string> args;
    int status;
    const char* says;
  } bad[] = {
      {{"start", "--boards", "9"}, 2, "--boards takes 1 to 8"},
      {{"start", "--seconds", "-1"}, 2, "--seconds"},
      {{"show", "x"}, 2, "show N"},
      {{"show", "7"}, 1, "run 7 is not in the logbook"},
      {{"note", "7", "text"}, 1, "run 7 is not in the logbook"},
      {{"export", "1"}, 2, "export N --events"},
      {{"start", "--replay", "3"}, 1, "run 3 is not in the logbook"},
      {{"frobnicate"}, 2, "unknown command"},
  };
  for (const Bad& b : bad) {
    r = runs.run(b.args);
    EXPECT_EQ(r.status, b.status) << b.args[0];
    EXPECT_NE(r.err.find(b.says), std::string::npos) << r.err;
  }
  // A run started by hand is not taken over, nor ended.
  ASSERT_EQ(s.exec({"reset"}), 0);
  ASSERT_EQ(s.exec({"go"}), 0);
  r = runs.run({"start"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Going with no run of the logbook"), std::string::npos) << r.err;
  EXPECT_EQ(s.get("DACQ_State"), 2) << "the run by hand goes on";
  ASSERT_EQ(s.exec({"stop"}), 0);
  EXPECT_EQ(runs.sql("SELECT count(*) FROM runs"), "3\n") << "nothing refused entered the logbook";
}

TEST(DacqRun, RunCutShortByACrashIsMarkedAtTheNextStart) {
  System s;
  Runs runs(s);
  std::string out;
  Result r = runs.run({"start"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no acquisition system is running"), std::string::npos) << r.err;

  ASSERT_NO_FATAL_FAILURE(startSystem(s, 1, 4, 0, false));
  ASSERT_EQ(runs.run({"start"}).status, 0);
  kill(s.dacq.pid, SIGKILL);
  ASSERT_TRUE(s.dacq.waitEnd(5000));
  // No system to stop it with: the stop says so and marks the run.
  r = runs.run({"stop"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(runs.sql("SELECT state FROM runs WHERE number = 1"), "crashed\n");

  ASSERT_NO_FATAL_FAILURE(startSystem(s, 1, 4, 0, false));
  r = runs.run({"start"});
  ASSERT_EQ(r.status, 0) << r.err;
  s.setString("SIM_Replay", "/no/such/raw.dat");  // as a replay run sets it
  kill(s.dacq.pid, SIGKILL);
  ASSERT_TRUE(s.dacq.waitEnd(5000));
  ASSERT_NO_FATAL_FAILURE(startSystem(s, 1, 4, 0, false));
  r = runs.run({"start"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("run 2 was cut short"), std::string::npos) << r.err;
  // A replay the crashed run had set would not stay for runs by hand.
  EXPECT_EQ(s.exec({"get", "SIM_Replay"}, &out), 0);
  EXPECT_EQ(out, "\n");
  EXPECT_EQ(runs.sql("SELECT number, state, ended_utc IS NOT NULL, ifnull(end_reason,'') LIKE '%ended during the run%'"
                     " FROM runs ORDER BY number"),
            "1|crashed|1|1\n2|crashed|1|1\n3|going|0|0\n");
  EXPECT_NE(runs.sql("SELECT count(*) FROM files WHERE run = 2 AND name = 'raw.dat'"), "0\n")
      << "the files of a crashed run are recorded";
  ASSERT_EQ(runs.run({"stop"}).status, 0);

  // A step the system fails ends the start with the system's own words.
  const std::string defs = s.root + "/bad.def";
  std::ofstream(defs) << "nosuch 1 0 0 0\n";
  r = runs.run({"start", "--spectra", defs});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("run 4 did not start: read-spectra failed: VUVIVI Failed to allocate space for spectrum nosuch"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(runs.sql("SELECT state FROM runs WHERE number = 4"), "failed\n");
  EXPECT_EQ(runs.run({"stop"}).status, 1) << "a failed start leaves no run going";
}

TEST(DacqRun, ATimedRunStoppedFromElsewhereIsStoppedOnce) {
  System s;
  Runs runs(s);
  ASSERT_NO_FATAL_FAILURE(startSystem(s, 1, 4, 0, false));
  Result timed;
  std::thread waiting([&] { timed = runs.run({"start", "--seconds", "60"}, 90000); });
  // Polled while the start may still be creating the logbook.
  int status = 0;
  const bool going = sys::waitFor(20000, [&] {
    return std::filesystem::exists(runs.data + "/logbook.sqlite") &&
           runs.sql("SELECT state FROM runs WHERE number = 1", &status) == "going\n";
  });
  Result r = going ? runs.run({"stop"}) : Result{};
  waiting.join();
  ASSERT_TRUE(going);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(timed.status, 0) << timed.err;
  EXPECT_NE(timed.out.find("by another dacq-run"), std::string::npos) << timed.out;
  EXPECT_EQ(timed.err, "") << "the timed start does not stop the run a second time";
  EXPECT_EQ(runs.sql("SELECT state, ifnull(end_reason,'') FROM runs"), "ended|\n");
}

struct FormatCase {
  const char* id;
  int format;
};
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.id; }

class DacqRunData : public ::testing::TestWithParam<FormatCase> {};

// One recorded run of two boards: its spectra.h5 against the spectrum files,
// its events export against the receiver and the raw blocks, and its replay.
TEST_P(DacqRunData, SpectraExportAndReplayAgreeWithWhatTheRunProduced) {
  const int format = GetParam().format;
  constexpr int kBoards = 2, kEvents = 1500;
  System s;
  Runs runs(s);
  const std::vector<std::pair<std::string, std::string>> spectra = {
      {"pattern", "16384"}, {"b1c0_V1", "4096"}, {"b2c3_V1", "4096"}, {"b1c0_trace", "1024"}};
  std::string out;
  for (auto& [name, channels] : spectra)
    ASSERT_EQ(sys::runTool({bin("dacq-spectra"), "create", name, channels}, s.env(), &out), 0);
  const std::string defs = s.root + "/defs.txt";
  std::ofstream(defs) << "pattern 0 0 0 0\nb1c0_V1 1 0 0 4\nb2c3_V1 20 0\n0 4\nb1c0_trace 257 0 0 0\n";
  ASSERT_NO_FATAL_FAILURE(startSystem(s, kBoards, format, kEvents, true));

  Result r = runs.run({"start", "--receiver", "--spectra", defs, "--title", "recorded"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_NO_FATAL_FAILURE(waitAllTaken(s, int64_t(kBoards) * kEvents));
  r = runs.run({"stop"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string one = runs.folder(1);

  // spectra.h5 holds the spectrum files as they stood at the end, with the definitions.
  for (auto& [name, channels] : spectra) {
    const std::string file = spectrumChannels(s, name);
    ASSERT_EQ(file.size(), std::stoul(channels) * 4);
    EXPECT_EQ(h5Bytes(one + "/spectra.h5", "/spectra/" + name), file) << name;
  }
  EXPECT_NE(spectrumChannels(s, "b2c3_V1"), std::string(4096 * 4, '\0')) << "board 2 counted";
  EXPECT_EQ(h5Numbers({"-a", "/spectra/b2c3_V1/group", one + "/spectra.h5"}), std::vector<int64_t>{20});
  EXPECT_EQ(h5Numbers({"-a", "/spectra/b2c3_V1/shift", one + "/spectra.h5"}), std::vector<int64_t>{4})
      << "the definition's numbers carry over a line end";
  EXPECT_EQ(h5Numbers({"-a", "/spectra/b2c3_V1/run", one + "/spectra.h5"}), std::vector<int64_t>{1});

  // The receiver's summary is in the logbook.
  EXPECT_NE(runs.sql("SELECT receiver_summary FROM runs WHERE number = 1").find("\"streams\""), std::string::npos);

  // The export: the words of every event as the receiver stored them, board by board.
  r = runs.run({"export", "1", "--events"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string events = one + "/events.h5";
  auto stored = received(one, kBoards, format);
  std::string expectWords;
  size_t storedEvents = 0;
  for (auto& [b, list] : stored) {
    storedEvents += list.size();
    for (const Event& e : list) expectWords.append(reinterpret_cast<const char*>(e.data()), e.size() * 4);
  }
  ASSERT_GT(storedEvents, 0u);
  EXPECT_EQ(h5Bytes(events, "/words"), expectWords);

  // The table's fields against an independent walk of the raw blocks (with
  // the board index): board, kind, timestamp, V1, V2, and the trace mirrored.
  const std::vector<int64_t> rows = h5Numbers({"-d", "/events", events});
  ASSERT_EQ(rows.size() % 9, 0u);
  const std::string raw = sys::readFile(one + "/raw.dat"), index = sys::readFile(one + "/raw.dat.boards");
  ASSERT_EQ(index.size() * 4096, raw.size());
  std::vector<std::vector<int64_t>> walked;
  for (int b = 1; b <= kBoards; b++) {
    for (size_t k = 0; k < index.size(); k++) {
      if (index[k] != b) continue;
      std::vector<uint16_t> cells(2048);
      memcpy(cells.data(), raw.data() + 4096 * k, 4096);
      for (size_t h = 0; h + 2 * kTrace <= cells.size(); h += 2 * kTrace) {
        const uint16_t head = cells[h];
        if ((head & 0xFFF) != 0xEAD && (head & 0xFFF) != 0xDAC) break;
        const int adc = head >> 12;
        const int kind = (head & 0xFFF) == 0xEAD ? adc : 16 + (adc <= 2 ? adc : 0);
        const int64_t ts = int64_t(cells[h + 1]) | int64_t(cells[h + 2]) << 16 | int64_t(cells[h + 3]) << 32;
        const bool standard = kind < 16;
        walked.push_back({b, kind, ts, standard ? cells[h + 2 * kTrace - 4] : 0,
                          standard ? cells[h + 2 * kTrace - 3] : 0, standard ? 0x7FFF - cells[h + 4] : -1});
      }
    }
  }
  ASSERT_EQ(rows.size() / 9, walked.size());
  const std::string traces = h5Bytes(events, "/traces");
  size_t sent = 0;
  for (size_t i = 0; i < walked.size(); i++) {
    const int64_t* row = &rows[9 * i];
    ASSERT_EQ(std::vector<int64_t>(row, row + 5), std::vector<int64_t>(walked[i].begin(), walked[i].begin() + 5))
        << "event " << i;
    if (walked[i][1] < 16) {
      ASSERT_EQ(row[6], 2 * kTrace - 8) << "trace samples";
      uint16_t first = 0;
      memcpy(&first, traces.data() + 2 * row[5], 2);
      ASSERT_EQ(first, walked[i][5]) << "event " << i;
    }
    if (row[8] > 0) sent++;
  }
  EXPECT_EQ(sent, storedEvents) << "events with words are those the receiver got";

  // The replay of run 1 into run 2 ends by itself once every block is read.
  r = runs.run({"start", "--replay", "1", "--receiver"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("the replay of run 1 is complete"), std::string::npos) << r.out;
  const std::string two = runs.folder(2);
  EXPECT_EQ(runs.sql("SELECT state, replay_of FROM runs WHERE number = 2"), "ended|1\n");
  // Timestamps are not regenerated: the receiver gets the same events, byte for byte.
  auto replayed = received(two, kBoards, format);
  for (int b = 1; b <= kBoards; b++) EXPECT_EQ(replayed[b], stored[b]) << "stream " << b;
  for (auto& [name, channels] : spectra)
    EXPECT_EQ(h5Bytes(two + "/spectra.h5", "/spectra/" + name), h5Bytes(one + "/spectra.h5", "/spectra/" + name))
        << name;
  EXPECT_EQ(sys::readFile(two + "/spectra.def"), sys::readFile(one + "/spectra.def"))
      << "the replay takes the definitions of the run it replays";
}

INSTANTIATE_TEST_SUITE_P(Formats, DacqRunData,
                         ::testing::Values(FormatCase{"format3", 3}, FormatCase{"format4", 4}),
                         [](const auto& param) { return std::string(param.param.id); });

}  // namespace
