// Run-control storms: hundreds of actions in a row while Going and while
// stopped (spectrum definitions and releases, scanning-table texts, transfer
// traces on and off, raw-data files opened and closed, holds, queries), and
// Go/Stop and Reset/Go cycles. Every action must be acknowledged and the
// published state must say what was asked for; no byte may be written into a
// released spectrum and no raw-data block may be split.
#include <gtest/gtest.h>

#include <random>

#include "tests/reliability/campaign.h"

using namespace rel;

namespace {

constexpr int32_t kSpectra = 4;  // E0..E3: group 1 (board 1, channel 0), items 0..3

// The spectrum files' channel bytes, to tell whether anybody counts into them.
std::vector<std::string> spectrumBytes(const TempDir& dir) {
  std::vector<std::string> v;
  for (int32_t i = 0; i < kSpectra; i++) v.push_back(readFile(dir.runtime + "/spectra/E" + std::to_string(i)));
  return v;
}

// Publishes the counters and returns DACQ_Stats[13].
int64_t eventsNow(const Dacq& d) {
  d.exec({"int"});
  std::vector<int64_t> st = d.stats();
  return st.size() == 128 ? st[ST_EVENTS] : -1;
}

TEST(RunControlStorm, HundredsOfActionsAreAcknowledgedWhileGoingAndStopped) {
  RunSetup s;
  s.boards = 2;
  s.events = 200000;
  s.rate = 3000;  // a finite run that outlasts the storm
  TempDir dir;
  int32_t base = freePortBase(s.boards);
  ASSERT_GT(base, 0);
  Receiver rx;
  ASSERT_TRUE(rx.start(dir, "0", base, s.boards));
  for (int32_t i = 0; i < kSpectra; i++)
    ASSERT_EQ(runProgram({binPath("dacq-spectra"), "create", "E" + std::to_string(i), "65536"}, dir.runtime).exitCode, 0);
  std::string defs = dir.base + "/spectra.def";
  writeFile(defs, "E0 1 0\nE1 1 1\nE2 1 2\nE3 1 3\n");
  Dacq d;
  auto netvars = runNetVars(s, base);
  netvars.push_back({"DACQ_HistEnable", "1"});
  ASSERT_TRUE(d.start(dir, simSettings(s), netvars));
  ASSERT_TRUE(goRun(d));

  // The actions of the storm; {"raw"} opens a raw-data file of its own.
  const std::vector<std::vector<std::string>> actions{
      {"define-spectrum", "E0 1 0"}, {"define-spectrum", "E1 1 1"}, {"release-spectrum", "E0"},
      {"release-spectrum", "E1"},    {"read-spectra", defs},        {"release-all"},
      {"scan-table", "3 10 20 30 40 50"}, {"scan-table", "2"},      {"scan-table", "0"},
      {"trace-on"},                  {"trace-off"},                 {"raw"},
      {"close-raw"},                 {"clear-stats"},               {"query-tx"},
      {"query-eb"},                  {"int"},                       {"status"}};
  const uint32_t seed = 9;
  printf("[ storm    ] seed %u\n", seed);
  std::mt19937 pick(seed);
  int32_t rawFiles = 0;
  int64_t alive = getInt(d.runtime, "DACQ_Alive");
  auto storm = [&](int32_t n, int64_t expectedState) {
    for (int32_t k = 0; k < n; k++) {
      std::vector<std::string> a = actions[pick() % actions.size()];
      if (a[0] == "raw") a = {"open-raw", dir.base + "/raw" + std::to_string(rawFiles++) + ".dat"};
      RunResult r = d.exec(a, 10);
      // Acknowledged: done, or refused (a spectrum released twice).
      ASSERT_TRUE(r.exitCode == 0 || r.exitCode == 4)
          << "action " << k << " (" << a[0] << ") not acknowledged: " << r.exitCode << " " << r.err;
      ASSERT_EQ(d.state(), expectedState) << "after action " << k << " (" << a[0] << ")";
    }
  };
  storm(200, 2);
  ASSERT_EQ(d.exec({"scan-table", "0"}).exitCode, 0);
  ASSERT_EQ(d.exec({"trace-off"}).exitCode, 0);
  ASSERT_EQ(d.exec({"close-raw"}).exitCode, 0);

  // Hold stops the readout, release resumes it.
  ASSERT_EQ(d.exec({"hold"}).exitCode, 0);
  // The passes under way end first: the events are taken once the published
  // passes and events read the same twice, 100 ms apart.
  std::vector<int64_t> last;
  EXPECT_TRUE(waitUntil([&] {
    sleepSeconds(0.05);
    d.exec({"int"});
    std::vector<int64_t> st = d.stats();
    if (st.size() != 128) return false;
    const std::vector<int64_t> now{st[ST_PASSES], st[ST_EVENTS]};
    const bool still = now == last;
    last = now;
    return still;
  }, 10)) << "the readout went on while held";
  int64_t held = eventsNow(d);
  sleepSeconds(0.4);
  EXPECT_EQ(eventsNow(d), held) << "events were read while held";
  ASSERT_EQ(d.exec({"release"}).exitCode, 0);
  EXPECT_TRUE(waitUntil([&] { return eventsNow(d) > held; }, 5)) << "the readout did not resume";

  // Released spectra are never written again; defined ones count.
  ASSERT_EQ(d.exec({"read-spectra", defs}).exitCode, 0);
  std::vector<std::string> before = spectrumBytes(dir);
  sleepSeconds(0.4);
  std::vector<std::string> during = spectrumBytes(dir);
  for (int32_t i = 0; i < kSpectra; i++) EXPECT_NE(during[i], before[i]) << "E" << i << " counts nothing";
  ASSERT_EQ(d.exec({"release-all"}).exitCode, 0);
  std::vector<std::string> released = spectrumBytes(dir);
  sleepSeconds(0.4);
  EXPECT_EQ(spectrumBytes(dir), released) << "a released spectrum was written";

  ASSERT_EQ(d.exec({"stop"}).exitCode, 0);
  EXPECT_EQ(d.state(), 1);
  storm(100, 1);
  ASSERT_EQ(d.exec({"close-raw"}).exitCode, 0);
  EXPECT_GT(getInt(d.runtime, "DACQ_Alive"), alive);

  // Raw-data files hold whole blocks only.
  for (int32_t i = 0; i < rawFiles; i++) {
    std::string raw = readFile(dir.base + "/raw" + std::to_string(i) + ".dat");
    EXPECT_EQ(raw.size() % 4096, 0u) << "raw" << i;
  }
  // The stream stayed well-formed through traces, scanning-table modes and holds.
  std::map<int32_t, StreamFigures> run = rx.stop();
  ASSERT_EQ(run.size(), size_t(s.boards));
  for (auto& [stream, f] : run) {
    EXPECT_EQ(f["malformed"], 0) << stream;
    EXPECT_EQ(f["sequence_gaps"], 0) << stream;
    EXPECT_EQ(f["connections"], 1) << stream;
    EXPECT_GT(f["events"], 0) << stream;
  }
  EXPECT_EQ(reportedTransferFailures(d.child.err()), 0) << d.child.err();
  EXPECT_EQ(d.terminate(), 16);
}

TEST(RunControlStorm, GoStopAndResetGoCyclesKeepStateAndStreamsConsistent) {
  RunSetup s;
  s.boards = 4;
  s.events = 0;  // every Go restarts the boards' data; each run is ended by Stop or Reset
  s.rate = 20000;
  constexpr int32_t kGoStop = 6, kResetGo = 8;  // each run ends with its threads' 1 s pause
  TempDir dir;
  int32_t base = freePortBase(s.boards);
  ASSERT_GT(base, 0);
  Receiver rx;
  ASSERT_TRUE(rx.start(dir, "0", base, s.boards));
  Dacq d;
  ASSERT_TRUE(d.start(dir, simSettings(s), runNetVars(s, base)));
  ASSERT_EQ(d.exec({"reset"}).exitCode, 0);

  int64_t eventsOfRuns = 0;
  for (int32_t k = 0; k < kGoStop; k++) {
    ASSERT_EQ(d.exec({"go"}).exitCode, 0) << "cycle " << k;
    ASSERT_EQ(d.state(), 2) << "cycle " << k;
    sleepSeconds(0.03);
    ASSERT_EQ(d.exec({"stop"}).exitCode, 0) << "cycle " << k;
    ASSERT_EQ(d.state(), 1) << "cycle " << k;
    int64_t n = eventsNow(d);
    ASSERT_GE(n, 0);
    EXPECT_EQ(eventsNow(d), n) << "events counted after Stop in cycle " << k;
    eventsOfRuns += n;
  }
  std::map<int32_t, StreamFigures> stopped = rx.stop();
  ASSERT_EQ(stopped.size(), size_t(s.boards));
  int64_t received = 0;
  for (auto& [stream, f] : stopped) {
    received += f["events"];
    EXPECT_EQ(f["connections"], kGoStop) << "stream " << stream << ": one connection per run";
    EXPECT_EQ(f["open_messages"], kGoStop) << stream;
    EXPECT_EQ(f["malformed"], 0) << stream;
    EXPECT_EQ(f["sequence_gaps"], 0) << stream;
  }
  printf("[ storm    ] %d Go/Stop cycles: %lld events counted, %lld received\n", kGoStop,
         (long long)eventsOfRuns, (long long)received);
  EXPECT_GT(eventsOfRuns, 0);
  EXPECT_EQ(received, eventsOfRuns) << "Stop lost the last blocks of a run";

  // Reset ends a run without waiting for its threads; the Go right after it
  // must still find the streams closed and open them afresh.
  Receiver rx2;
  ASSERT_TRUE(rx2.start(dir, "1", base, s.boards));
  for (int32_t k = 0; k < kResetGo; k++) {
    ASSERT_EQ(d.exec({"go"}).exitCode, 0) << "cycle " << k;
    ASSERT_EQ(d.state(), 2) << "cycle " << k;
    sleepSeconds(0.02);
    ASSERT_EQ(d.exec({"reset"}).exitCode, 0) << "cycle " << k;
    ASSERT_EQ(d.state(), 1) << "cycle " << k;
  }
  ASSERT_EQ(d.exec({"go"}).exitCode, 0);
  EXPECT_TRUE(waitUntil([&] { return eventsNow(d) > 0; }, 5)) << "no events after the Reset/Go cycles";
  ASSERT_EQ(d.exec({"stop"}).exitCode, 0);
  std::map<int32_t, StreamFigures> reset = rx2.stop();
  ASSERT_EQ(reset.size(), size_t(s.boards));
  for (auto& [stream, f] : reset) {
    EXPECT_EQ(f["connections"], kResetGo + 1) << stream;
    EXPECT_EQ(f["malformed"], 0) << stream;
    EXPECT_EQ(f["sequence_gaps"], 0) << stream;
  }
  EXPECT_EQ(reportedTransferFailures(d.child.err()), 0) << d.child.err();
  EXPECT_EQ(d.terminate(), 16);
}

}  // namespace
