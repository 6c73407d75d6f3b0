// Monitoring in whole runs: DACQ_Rates while Going and after Stop, the
// negative first period after Go, the heartbeat's refresh of DACQ_Stats,
// "Stat"/"Rate" mismatches, INT publishing at once, and push requests
// flushing a slow board's partly filled blocks.
#include <gtest/gtest.h>

#include <sstream>

#include "tests/system/harness.h"

namespace {

using sys::System;

constexpr int kEventsFormatted = 13;

// Starts a system of one simulated board (device 0) with the settings given;
// no transport stream server unless port is set.
void configure(System& s, int statsTime, int pushEnable) {
  s.set("DACQ_StatsTime", statsTime);
  s.set("DACQ_PushEnable", pushEnable);
  s.set("Format_Option", 4);
  s.set("DACQ_HistEnable", 1);
  s.set("DACQ_UseReadOutThreads", 1);
}

TEST(Monitoring, RatesWhileGoingZeroAfterStopAndGoShowsTheNegativeRate) {
  System s;
  configure(s, 2, 0);
  s.setString("TS_Server", "");
  ASSERT_TRUE(s.startDacq("devices=0;rate=2000;seed=5")) << s.dacq.out();
  ASSERT_EQ(s.exec({"reset"}), 0);
  ASSERT_EQ(s.exec({"setup"}), 0);
  ASSERT_EQ(s.exec({"go"}), 0);

  // Neither "Stat" nor "Rate" exists: counters and rates are published.
  // 2000 events/s over 2 s periods read about 2000.
  ASSERT_TRUE(sys::waitFor(8000, [&] {
    auto r = s.getArray("DACQ_Rates");
    return r.size() == 128 && r[kEventsFormatted] > 1000;
  })) << "no event rate while Going";
  auto rates = s.getArray("DACQ_Rates");
  EXPECT_GT(rates[kEventsFormatted], 1000);
  EXPECT_LT(rates[kEventsFormatted], 3000);
  EXPECT_GT(rates[1], rates[kEventsFormatted]) << "the loop passes outnumber the events";
  EXPECT_GT(s.getArray("DACQ_Stats")[kEventsFormatted], 0);

  // A run long enough that the next run's first period, at most 2 s of
  // events, grows less than this one counted.
  ASSERT_TRUE(sys::waitFor(10000, [&] { return s.getArray("DACQ_Stats")[kEventsFormatted] > 9000; }));

  // Outside Going the rates read 0 within one period (2 s, plus slack).
  ASSERT_EQ(s.exec({"stop"}), 0);
  EXPECT_TRUE(sys::waitFor(3500, [&] {
    for (auto v : s.getArray("DACQ_Rates"))
      if (v != 0) return false;
    return true;
  })) << "rates still published after Stop";

  // ... while the heartbeat keeps DACQ_Stats fresh: a value written over
  // element 0 from outside is put right within a heartbeat period (960 ms).
  const int64_t reads = s.getArray("DACQ_Stats")[0];
  ASSERT_GT(reads, 0);
  // (A heartbeat may come between writing and reading back: try again then.)
  bool overwritten = false;
  for (int attempt = 0; attempt < 5 && !overwritten; attempt++) {
    s.exec({"set", "--force", "DACQ_Stats", "-5"});  // published: only with --force
    overwritten = s.getArray("DACQ_Stats")[0] == -5;
  }
  ASSERT_TRUE(overwritten) << "DACQ_Stats element 0 is writable from outside";
  EXPECT_TRUE(sys::waitFor(2500, [&] { return s.getArray("DACQ_Stats")[0] == reads; }));

  // Go clears the counters; the first period compares with the end of the
  // previous run and shows a negative rate, the next ones positive again.
  const int64_t before = s.getArray("DACQ_Stats")[kEventsFormatted];
  ASSERT_GT(before, 9000);
  ASSERT_EQ(s.exec({"go"}), 0);
  bool negative = false, positiveAfter = false;
  sys::waitFor(7000, [&] {
    const int64_t r = s.getArray("DACQ_Rates")[kEventsFormatted];
    if (r < 0) negative = true;
    if (negative && r > 1000) positiveAfter = true;
    return positiveAfter;
  });
  EXPECT_TRUE(negative) << "no negative rate in the first period after Go";
  EXPECT_TRUE(positiveAfter);
  ASSERT_EQ(s.exec({"stop"}), 0);
  EXPECT_TRUE(s.terminate());
}

// With only "Stat" (or lengths that differ) the statistics thread publishes
// nothing while Going: DACQ_Rates stays 0 though events flow. Once "Rate" of
// the same length is defined, rates appear and "Rate" holds the per-second
// growth of "Stat" (here the pattern spectrum).
TEST(Monitoring, StatWithoutMatchingRatePublishesNoRates) {
  System s;
  configure(s, 1, 0);
  s.setString("TS_Server", "");
  std::string out;
  ASSERT_EQ(sys::runTool({std::string(DACQ_BIN_DIR) + "/dacq-spectra", "create", "Stat", "16384"}, s.env(), &out), 0);
  ASSERT_EQ(sys::runTool({std::string(DACQ_BIN_DIR) + "/dacq-spectra", "create", "Rate", "8192"}, s.env(), &out), 0);
  ASSERT_TRUE(s.startDacq("devices=0;rate=2000;seed=5")) << s.dacq.out();
  ASSERT_EQ(s.exec({"reset"}), 0);
  ASSERT_EQ(s.exec({"setup"}), 0);
  ASSERT_EQ(s.exec({"define-spectrum", "Stat 0 0 0 0"}), 0);
  ASSERT_EQ(s.exec({"go"}), 0);
  ASSERT_TRUE(sys::waitFor(5000, [&] { return s.getArray("SIM_Events")[0] > 4000; }));
  auto rates = s.getArray("DACQ_Rates");
  for (int i = 0; i < 128; i++) EXPECT_EQ(rates[size_t(i)], 0) << i;

  // Held spectra are let go outside Going and taken again in the next run:
  // with "Rate" remade at the length of "Stat", that run publishes. Only the
  // statistics thread holds "Rate"; it is remade once the thread's first
  // period after Stop has let go of it (the process maps it no more).
  const std::string maps = "/proc/" + std::to_string(s.dacq.pid) + "/maps";
  ASSERT_TRUE(sys::waitFor(10000, [&] { return sys::readFile(maps).find("/spectra/Rate\n") != std::string::npos; }))
      << "\"Rate\" held while Going";
  ASSERT_EQ(s.exec({"stop"}), 0);
  ASSERT_TRUE(sys::waitFor(10000, [&] {
    return sys::readFile(maps).find("/spectra/Rate\n") == std::string::npos;
  })) << "\"Rate\" still held after Stop";
  ASSERT_EQ(sys::runTool({std::string(DACQ_BIN_DIR) + "/dacq-spectra", "delete", "Rate"}, s.env(), &out), 0);
  ASSERT_EQ(sys::runTool({std::string(DACQ_BIN_DIR) + "/dacq-spectra", "create", "Rate", "16384"}, s.env(), &out), 0);
  ASSERT_EQ(s.exec({"go"}), 0);
  EXPECT_TRUE(sys::waitFor(5000, [&] { return s.getArray("DACQ_Rates")[kEventsFormatted] > 1000; }));
  // "Rate" then holds the growth per second of the pattern spectrum "Stat":
  // some address counts about as many values per second as there are events.
  EXPECT_TRUE(sys::waitFor(3000, [&] {
    std::string dump;
    sys::runTool({std::string(DACQ_BIN_DIR) + "/dacq-spectra", "dump", "Rate"}, s.env(), &dump);
    std::istringstream lines(dump);
    std::string line;
    while (std::getline(lines, line)) {
      const size_t comma = line.find(',');
      if (comma != std::string::npos && isdigit(static_cast<unsigned char>(line[0])) &&
          std::stoll(line.substr(comma + 1)) > 50)
        return true;
    }
    return false;
  })) << "no per-second rate in the Rate spectrum";
  ASSERT_EQ(s.exec({"stop"}), 0);
  EXPECT_TRUE(s.terminate());
}

// INT publishes the counters at once. The statistics thread is kept from
// publishing (only "Stat" exists) and the heartbeat sleeps 16 s
// (DACQ_PushEnable 1000, read when the process starts), so DACQ_Stats stands
// still until INT.
TEST(Monitoring, IntPublishesAtOnceBetweenHeartbeats) {
  System s;
  configure(s, 1, 1000);
  s.setString("TS_Server", "");
  std::string out;
  ASSERT_EQ(sys::runTool({std::string(DACQ_BIN_DIR) + "/dacq-spectra", "create", "Stat", "64"}, s.env(), &out), 0);
  // The heartbeat's first sleep begins after this: no pass comes before 16 s.
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(s.startDacq("devices=0;rate=2000;seed=5")) << s.dacq.out();
  ASSERT_EQ(s.exec({"reset"}), 0);
  ASSERT_EQ(s.exec({"setup"}), 0);
  ASSERT_EQ(s.exec({"go"}), 0);
  const int64_t stale = s.getArray("DACQ_Stats")[kEventsFormatted];
  const int64_t produced = s.getArray("SIM_Events")[0];
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  ASSERT_GT(s.getArray("SIM_Events")[0], produced + 500) << "events flow";
  const int64_t later = s.getArray("DACQ_Stats")[kEventsFormatted];
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (seconds < 16)
    ASSERT_EQ(later, stale) << "nothing publishes between heartbeats";
  else  // a machine this slow may have seen the heartbeat's first pass
    printf("DACQ_Stats not checked for standing still: %.1f s after the start\n", seconds);
  ASSERT_EQ(s.exec({"int"}), 0);
  EXPECT_GT(s.getArray("DACQ_Stats")[kEventsFormatted], stale + 500);
  ASSERT_EQ(s.exec({"stop"}), 0);
  EXPECT_TRUE(s.terminate());
}

// A slow board's partly filled block goes out on the heartbeat's push request
// while the run is Going (pushEnable 10: a 160 ms heartbeat); with push
// requests switched off (negative DACQ_PushEnable) nothing arrives until Stop.
TEST(Monitoring, PushRequestsSendSlowBoardsPartlyFilledBlocks) {
  struct Case { const char* id; int push; bool whileGoing; };
  for (const Case c : {Case{"pushEnable 10", 10, true}, Case{"push requests off", -1, false}}) {
    SCOPED_TRACE(c.id);
    System s;
    ASSERT_TRUE(s.startReceiver(1));
    configure(s, 1, c.push);
    s.setString("TS_Server", "127.0.0.1");
    s.set("TS_Port", s.basePort);
    s.set("Xfer_Option", 3);
    s.set("DACQ_TxEnable", 1);
    // 30 events at 20 per second: 1.5 s of data, far less than one block.
    ASSERT_TRUE(s.startDacq("devices=0;rate=20;events=30;seed=9")) << s.dacq.out();
    ASSERT_EQ(s.exec({"reset"}), 0);
  ASSERT_EQ(s.exec({"setup"}), 0);
    ASSERT_EQ(s.exec({"go"}), 0);
    ASSERT_TRUE(sys::waitFor(6000, [&] { return s.getArray("SIM_Events")[0] == 30; }));
    const auto produced = std::chrono::steady_clock::now();
    // Going, the heartbeat's push request sends the block within 160 ms or
    // so (10 s for a loaded machine); without push requests nothing may
    // arrive in 2 s.
    const bool arrived = sys::waitFor(c.whileGoing ? 10000 : 2000, [&] {
      auto stats = s.getArray("DACQ_Stats");
      return stats.size() == 128 && stats[kEventsFormatted] == 30 && stats[4] > 0 &&
             s.receiverSummary().find("\"events\": 30") != std::string::npos;
    });
    const double latency =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - produced).count();
    EXPECT_EQ(arrived, c.whileGoing) << s.receiverSummary();
    if (c.whileGoing) printf("all 30 events at the receiver %.0f ms after the board's last one\n", latency * 1e3);
    ASSERT_EQ(s.exec({"stop"}), 0);
    EXPECT_TRUE(sys::waitFor(5000, [&] {
      return s.receiverSummary().find("\"events\": 30") != std::string::npos;
    })) << "the last block goes out at Stop";
    EXPECT_TRUE(s.terminate());
    s.stopReceiver();
  }
}

}  // namespace
