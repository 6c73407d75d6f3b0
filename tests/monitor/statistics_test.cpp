// The statistics thread's period, driven step by step: counter rates in
// DACQ_Rates, the "Stat" to "Rate" cell rates, behaviour outside Going and with
// missing or mismatched spectra. And the heartbeat's push requests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "acquisition/acquisition.h"
#include "control/control.h"
#include "monitor/monitor.h"

namespace {

// Spectra live in a fresh runtime folder of this test program.
class RuntimeFolder : public ::testing::Environment {
 public:
  RuntimeFolder() {
    char base[] = "/tmp/test_monitor.XXXXXX";
    if (mkdtemp(base) != nullptr) {
      root = base;
      setenv("VUVIVI_RUNTIME_DIR", (root + "/rt").c_str(), 1);
    }
  }
  ~RuntimeFolder() override {
    if (!root.empty()) std::filesystem::remove_all(root);
  }
  std::string root;
};
::testing::Environment* const runtimeFolder = ::testing::AddGlobalTestEnvironment(new RuntimeFolder);

// The statistics thread's bound cells point at the test's own; every test
// starts with a pass outside Going, which lets go of the spectra.
class Statistics : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < STATS_COUNTERS; i++) {
      savedStats[i] = statsSlots[i];
      statsSlots[i] = &stats[i];
      ratesSlots[i] = &rates[i];
    }
    statsReset();
    statsStateVar = &state;
    statsTimeVar = &statsTime;
    state = 1;
    statisticsPass();
    sasDeleteSpectrum("Stat");
    sasDeleteSpectrum("Rate");
  }
  void TearDown() override {
    state = 1;
    statisticsPass();
    sasDeleteSpectrum("Stat");
    sasDeleteSpectrum("Rate");
    for (int i = 0; i < STATS_COUNTERS; i++) statsSlots[i] = savedStats[i];
    statsRow = 0;
  }
  // A Going pass that makes the current counters the last computed values.
  void settle() {
    state = 2;
    statisticsPass();
  }
  // Creates "Stat" and "Rate"; false when the spectrum library cannot.
  bool createSpectra(uint32_t statCells, uint32_t rateCells) {
    return sasCreateSpectrum("Stat", statCells) == 0 && sasCreateSpectrum("Rate", rateCells) == 0;
  }
  NetInt stats[STATS_COUNTERS], rates[STATS_COUNTERS], state{1}, statsTime{1};
  NetInt* savedStats[STATS_COUNTERS];
};

// Rates are the growth over the period divided by DACQ_StatsTime, in wrapping
// signed 32-bit arithmetic, truncated toward zero; a period of 0 or below
// divides by 1.
TEST_F(Statistics, CounterRateIsGrowthPerSecondOfThePeriod) {
  struct Case { const char* id; int32_t statsTime; int32_t start; int32_t growth; int32_t rate; };
  const Case cases[] = {
      {"1000 over 2 s", 2, 0, 1000, 500},
      {"999 over 2 s", 2, 0, 999, 499},
      {"one second", 1, 40, 7, 7},
      {"fall truncates toward zero", 3, 100, -7, -2},
      {"growth across the wrap", 2, INT32_MAX - 100, 1000, 500},
      {"period 0 counts as 1", 0, 0, 5, 5},
      {"negative period counts as 1", -3, 0, 5, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    statsRow = 3;
    statsAdd(16, c.start);
    settle();
    statsTime = c.statsTime;
    statsAdd(16, c.growth);
    statisticsPass();
    EXPECT_EQ(rates[16].load(), c.rate);
    EXPECT_EQ(stats[16].load(), int32_t(uint32_t(c.start) + uint32_t(c.growth)));
    EXPECT_EQ(rates[17].load(), 0);
    statsCounters[3].counter[16].store(0);
    statsTime = 1;
  }
}

TEST_F(Statistics, PeriodIsTheLiveSettingAndAtLeastOneSecond) {
  const int32_t cases[][2] = {{1, 1}, {2, 2}, {5, 5}, {0, 1}, {-1, 1}, {INT32_MIN, 1}};
  for (auto [setting, seconds] : cases) {
    statsTime = setting;
    EXPECT_EQ(statisticsPeriodSeconds(), seconds) << setting;
  }
}

// Go clears the counters; the first period after compares with the end of the
// previous run and shows the fall as a negative rate, the next one is normal.
TEST_F(Statistics, FirstPeriodAfterClearingShowsTheNegativeRate) {
  statsTime = 2;
  statsAdd(1, 600);
  settle();
  testing::internal::CaptureStdout();
  clearStatistics();
  testing::internal::GetCapturedStdout();
  statsAdd(1, 100);
  statisticsPass();
  EXPECT_EQ(rates[1].load(), (100 - 600) / 2);
  statsAdd(1, 100);
  statisticsPass();
  EXPECT_EQ(rates[1].load(), 50);
}

// Outside Going the rates read 0 after one period and the statistics thread
// publishes nothing; the heartbeat keeps DACQ_Stats fresh. The last values
// carry over into the next run.
TEST_F(Statistics, OutsideGoingRatesAreZeroAndTheHeartbeatStillPublishes) {
  statsAdd(13, 10);
  settle();
  statsAdd(13, 30);
  statisticsPass();
  ASSERT_EQ(rates[13].load(), 30);
  ASSERT_EQ(stats[13].load(), 40);

  for (int32_t outside : {0, 1}) {
    state = outside;
    const int32_t published = stats[13].load();
    statsAdd(13, 5);
    statisticsPass();
    for (int i = 0; i < STATS_COUNTERS; i++) ASSERT_EQ(rates[i].load(), 0) << i;
    EXPECT_EQ(stats[13].load(), published) << "the statistics thread publishes only while Going";
    int32_t noted[9] = {};
    heartbeatNoteBlocks(noted);
    heartbeatPass(noted);
    EXPECT_EQ(stats[13].load(), statsValue(13));
  }
  state = 2;
  statisticsPass();
  EXPECT_EQ(rates[13].load(), 10) << "growth since the last computation of the previous run";
}

// With neither spectrum there, counters and rates are still published.
TEST_F(Statistics, WithNeitherSpectrumCountersAndRatesArePublished) {
  ASSERT_EQ(sasGetSpecMem("Stat"), nullptr);
  settle();
  statsAdd(4, 12);
  statsAdd(5, 12 * 65536);
  statisticsPass();
  EXPECT_EQ(stats[4].load(), 12);
  EXPECT_EQ(rates[4].load(), 12);
  EXPECT_EQ(rates[5].load(), 12 * 65536);
}

// With only one of the spectra, or with lengths that differ, the period does
// nothing: no counters, no rates, no cell rates.
TEST_F(Statistics, MismatchedSpectraStopThePeriodsWork) {
  struct Case { const char* id; uint32_t statCells; uint32_t rateCells; };
  const Case cases[] = {{"only Stat", 16, 0}, {"only Rate", 0, 16}, {"lengths differ", 16, 32}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    if ((c.statCells && sasCreateSpectrum("Stat", c.statCells) != 0) ||
        (c.rateCells && sasCreateSpectrum("Rate", c.rateCells) != 0))
      GTEST_SKIP() << "the spectrum library cannot create spectra here";
    settle();
    statsAdd(0, 10);
    stats[0] = -1;
    rates[0] = -1;
    statisticsPass();
    EXPECT_EQ(stats[0].load(), -1);
    EXPECT_EQ(rates[0].load(), -1);
    state = 1;
    statisticsPass();
    sasDeleteSpectrum("Stat");
    sasDeleteSpectrum("Rate");
    statsCounters[0].counter[0].store(0);
  }
}

// "Rate" holds the per-second growth of every "Stat" cell, as unsigned
// wrapping differences; a cell that falls gives a large quotient.
TEST_F(Statistics, RateSpectrumHoldsTheGrowthOfStatCells) {
  if (!createSpectra(8, 8)) GTEST_SKIP() << "the spectrum library cannot create spectra here";
  uint32_t* stat = sasGetSpecMem("Stat");
  uint32_t* rate = sasGetSpecMem("Rate");
  ASSERT_NE(stat, nullptr);
  ASSERT_NE(rate, nullptr);
  const uint32_t before[8] = {0, 0, 10, 100, 0xFFFFFFF0u, 7, 0, 1};
  const uint32_t after[8] = {0, 1, 2010, 100, 0x0000000Eu, 8, 0, 0};
  const uint32_t expected[8] = {0, 0, 1000, 0, 15, 0, 0, 2147483647u};  // period 2
  for (int j = 0; j < 8; j++) stat[j] = before[j];
  settle();
  statsTime = 2;
  for (int j = 0; j < 8; j++) stat[j] = after[j];
  statsAdd(3, 4000);
  statisticsPass();
  for (int j = 0; j < 8; j++) EXPECT_EQ(rate[j], expected[j]) << "cell " << j;
  EXPECT_EQ(rates[3].load(), 2000);
  EXPECT_EQ(stats[3].load(), 4000);
  sasReleaseSpecMem("Stat", stat);
  sasReleaseSpecMem("Rate", rate);
}

// A spectrum is asked for again in every period until it can be had.
TEST_F(Statistics, SpectraDefinedMidRunAreTakenInTheNextPeriod) {
  settle();
  statisticsPass();  // neither there yet
  if (!createSpectra(4, 4)) GTEST_SKIP() << "the spectrum library cannot create spectra here";
  uint32_t* stat = sasGetSpecMem("Stat");
  uint32_t* rate = sasGetSpecMem("Rate");
  ASSERT_NE(rate, nullptr);
  // The first period that holds them computes from the last values of the
  // earlier periods, which carry over; the next one shows the growth.
  stat[2] = 30;
  rate[2] = 77;
  statisticsPass();
  EXPECT_NE(rate[2], 77u) << "taken and written in the first period after being defined";
  stat[2] = 50;
  statisticsPass();
  EXPECT_EQ(rate[2], 20u);
  sasReleaseSpecMem("Stat", stat);
  sasReleaseSpecMem("Rate", rate);
}

// Spectra longer than the working arrays: the first 65537 cells get rates,
// the cells beyond are never written, and the console says so.
TEST_F(Statistics, LongSpectraGetRatesForTheirFirstCellsOnly) {
  constexpr uint32_t kCells = 70000;
  if (!createSpectra(kCells, kCells)) GTEST_SKIP() << "the spectrum library cannot create spectra here";
  uint32_t* stat = sasGetSpecMem("Stat");
  uint32_t* rate = sasGetSpecMem("Rate");
  ASSERT_NE(rate, nullptr);
  testing::internal::CaptureStdout();
  settle();
  const std::string said = testing::internal::GetCapturedStdout();
  EXPECT_NE(said.find("Spectrum Stat has 70000 cells: rates are kept for its first 65537 cells only\n"),
            std::string::npos) << said;
  for (uint32_t j : {0u, 65536u, 65537u, 69999u}) {
    stat[j] = 9;
    rate[j] = 1234;
  }
  statisticsPass();
  EXPECT_EQ(rate[0], 9u);
  EXPECT_EQ(rate[65536], 9u);
  EXPECT_EQ(rate[65537], 1234u);
  EXPECT_EQ(rate[69999], 1234u);
  sasReleaseSpecMem("Stat", stat);
  sasReleaseSpecMem("Rate", rate);
}

// ---------------------------------------------------------------- heartbeat

TEST(Heartbeat, PeriodIsSixteenTimesPushEnableOr960) {
  const int64_t cases[][2] = {{10, 160}, {60, 960}, {1, 16}, {0, 960}, {-4, 960},
                              {INT32_MAX, 16 * int64_t(INT32_MAX)}};
  for (auto [push, ms] : cases) EXPECT_EQ(heartbeatPeriodMs(int32_t(push)), ms) << push;
}

// A push request goes to every board that delivered no block in the period,
// present or not; none at all while pushEnable is 0 or below. Every pass
// publishes the counters.
TEST(Heartbeat, RequestsAPushFromEveryBoardThatSentNothing) {
  struct Case { const char* id; int32_t push; bool raises; };
  const Case cases[] = {{"pushEnable 10", 10, true}, {"pushEnable 60", 60, true},
                        {"pushEnable 0 before any Go", 0, false}, {"negative", -1, false}};
  NetInt cells[STATS_COUNTERS];
  NetInt* saved[STATS_COUNTERS];
  for (int i = 0; i < STATS_COUNTERS; i++) {
    saved[i] = statsSlots[i];
    statsSlots[i] = &cells[i];
  }
  const int32_t savedPush = pushEnable.load();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    pushEnable = c.push;
    for (int b = 0; b <= 8; b++) pushRequest[b] = 0;
    int32_t noted[9];
    heartbeatNoteBlocks(noted);
    boardBlocksSent[2].fetch_add(1);  // boards 2 and 7 delivered during the period
    boardBlocksSent[7].fetch_add(3);
    statsAdd(4, 1);
    cells[4] = -1;
    const int32_t raised = heartbeatPass(noted);
    EXPECT_EQ(raised, c.raises ? 6 : 0);
    for (int b = 1; b <= 8; b++)
      EXPECT_EQ(pushRequest[b].load(), (c.raises && b != 2 && b != 7) ? 1 : 0) << "board " << b;
    EXPECT_EQ(pushRequest[0].load(), 0);
    EXPECT_EQ(cells[4].load(), statsValue(4));
  }
  pushEnable = savedPush;
  for (int b = 0; b <= 8; b++) pushRequest[b] = 0;
  for (int i = 0; i < STATS_COUNTERS; i++) statsSlots[i] = saved[i];
}

}  // namespace
