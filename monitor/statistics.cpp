// The statistics thread: once per DACQ_StatsTime seconds while the run is
// Going, publishes the counters, computes their rates per second into
// DACQ_Rates and turns the cells of the "Stat" spectrum into per-second rates
// in the "Rate" spectrum. Outside Going it zeroes the rates and lets go of
// both spectra, which it takes again in the first period of the next run.
//
// The working state below belongs to the statistics thread alone and lives as
// long as the process; nothing is allocated per period. The last-computation
// values carry over from one run to the next, so the first period after Go
// shows the counters that Go cleared as a negative rate.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "core/core.h"
#include "monitor/monitor.h"


NetInt* ratesSlots[STATS_COUNTERS];
NetInt* statsStateVar;
NetInt* statsTimeVar;

// ---------------------------------------------------------------- working state (statistics thread)

static int32_t lastCounter[STATS_COUNTERS];  // counters at the last computation
static int32_t counterRate[STATS_COUNTERS];  // rates of the last computation

struct HeldSpectrum {
  const char* name;
  uint32_t* cells;  // nullptr: not held
  uint32_t length;  // cells, 0 when not held
};
static HeldSpectrum statSpectrum = {"Stat", nullptr, 0};
static HeldSpectrum rateSpectrum = {"Rate", nullptr, 0};

static uint32_t statSnapshot[STATS_SPECTRUM_CELLS];  // "Stat" as copied this period
static uint32_t statLast[STATS_SPECTRUM_CELLS];      // "Stat" at the last computation
static uint32_t cellRate[STATS_SPECTRUM_CELLS];      // computed cell rates

// ---------------------------------------------------------------- steps

// Lets go of a held spectrum; it is not touched afterwards.
static void releaseSpectrum(HeldSpectrum& s) {
  if (s.cells != nullptr) sasReleaseSpecMem(s.name, s.cells);
  s.cells = nullptr;
  s.length = 0;
}

// Asks the spectrum library for a spectrum not yet held; a null answer leaves
// it not held, to be asked for again next period.
static void takeSpectrum(HeldSpectrum& s) {
  if (s.cells != nullptr) return;
  uint32_t* cells = sasGetSpecMem(s.name);
  if (cells == nullptr) return;
  s.cells = cells;
  s.length = sasGetSpecLen(s.name) / 4;
  if (s.length > uint32_t(STATS_SPECTRUM_CELLS))
    printf("Spectrum %s has %u cells: rates are kept for its first %d cells only\n", s.name,
           s.length, STATS_SPECTRUM_CELLS);
}

void statisticsBind() {
  for (int32_t i = 0; i < STATS_COUNTERS; i++) ratesSlots[i] = getNetIntArrayMem("DACQ_Rates", i);
  statsStateVar = getNetIntMem("DACQ_State");
  statsTimeVar = getNetIntMem("DACQ_StatsTime");
}

int32_t statisticsPeriodSeconds() {
  return std::max<int32_t>(1, statsTimeVar->load(std::memory_order_relaxed));
}

void statisticsPass() {
  if (statsStateVar->load(std::memory_order_relaxed) != 2) {
    for (auto* cell : ratesSlots) cell->store(0, std::memory_order_relaxed);
    releaseSpectrum(statSpectrum);
    releaseSpectrum(rateSpectrum);
    return;
  }
  takeSpectrum(statSpectrum);
  takeSpectrum(rateSpectrum);
  if (statSpectrum.length != rateSpectrum.length) return;  // also: only one of them held

  publishStatistics();
  const uint32_t n = std::min<uint32_t>(statSpectrum.length, STATS_SPECTRUM_CELLS);
  // The spectra are shared with the histogramming threads and other processes:
  // every cell is read and written whole.
  for (uint32_t j = 0; j < n; j++)
    statSnapshot[j] = std::atomic_ref<uint32_t>(statSpectrum.cells[j]).load(std::memory_order_relaxed);

  const int32_t p = statisticsPeriodSeconds();
  for (int32_t i = 0; i < STATS_COUNTERS; i++) {
    const int32_t now = statsValue(i);
    counterRate[i] = int32_t(uint32_t(now) - uint32_t(lastCounter[i])) / p;
    lastCounter[i] = now;
  }
  for (uint32_t j = 0; j < n; j++) {
    cellRate[j] = (statSnapshot[j] - statLast[j]) / uint32_t(p);
    statLast[j] = statSnapshot[j];
  }
  for (int32_t i = 0; i < STATS_COUNTERS; i++)
    ratesSlots[i]->store(counterRate[i], std::memory_order_relaxed);
  for (uint32_t j = 0; j < n; j++)
    std::atomic_ref<uint32_t>(rateSpectrum.cells[j]).store(cellRate[j], std::memory_order_relaxed);
}

void statisticsThread() {
  printf("Statistics thread starting\n");
  if (setCurrentThreadPriority(PRIORITY_HIGHEST) != 0) reportSystemErrorToConsole("SetThreadPriority");
  statisticsBind();
  for (;;) {
    // The cell is read at the start of each sleep; 0 or below sleeps one second.
    std::this_thread::sleep_for(std::chrono::seconds(statisticsPeriodSeconds()));
    statisticsPass();
  }
}
