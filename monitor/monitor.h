// Monitoring: the 128 statistics counters, their publication in DACQ_Stats
// and DACQ_Rates, the "Stat"/"Rate" spectra, and the heartbeat's push requests.
//
// The counters themselves, sharded in rows, and statsAdd are shared state
// (core/core.h); publishing and clearing them is this subsystem's.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/core.h"

// Writes every counter's value into its DACQ_Stats cell (statsSlots). Safe
// from several threads at once; cell by cell, not one consistent snapshot.
void publishStatistics();
// Zeroes every row of every counter and every DACQ_Stats cell, then prints
// "Data Acquisition Statistics counters now cleared". Increments racing with
// the clearing may survive it.
void clearStatistics();
// The two thread bodies started at start-up; neither returns.
void statisticsThread();
void heartbeatThread();

// ---------------------------------------------------------------- statistics thread
// The thread body is a sleep of statisticsPeriodSeconds() and one
// statisticsPass(), for ever. The pieces are declared here so that the
// period's work can be driven step by step.

// Cells of the "Stat" and "Rate" spectra the thread works on; a longer
// spectrum has rates for its first STATS_SPECTRUM_CELLS cells only.
constexpr int32_t STATS_SPECTRUM_CELLS = 65537;

extern NetInt* ratesSlots[STATS_COUNTERS];  // DACQ_Rates elements 0..127
extern NetInt* statsStateVar;               // DACQ_State (live)
extern NetInt* statsTimeVar;                // DACQ_StatsTime (live), seconds

// Binds ratesSlots, statsStateVar and statsTimeVar from the NetVar store.
void statisticsBind();
// The live DACQ_StatsTime, at least 1 (0 and negative settings count as 1).
int32_t statisticsPeriodSeconds();
// One period's work after its sleep: outside Going, zero the rates and let go
// of the spectra; while Going, take "Stat" and "Rate" if not held, and when
// their lengths agree publish the counters, compute the counter rates into
// DACQ_Rates and the per-second growth of "Stat" into "Rate".
// Thread: the statistics thread only (its working state is its own).
void statisticsPass();

// ---------------------------------------------------------------- heartbeat thread
// The thread body: note heartbeatNoteBlocks(), sleep heartbeatPeriodMs(), then
// heartbeatPass(), for ever.

// 16 x push ms when push is above 0, otherwise 960 ms.
int64_t heartbeatPeriodMs(int32_t push);
// Notes boardBlocksSent of boards 1..8 into noted[1..8] (noted[0] unused).
void heartbeatNoteBlocks(int32_t noted[9]);
// When pushEnable is above 0, raises pushRequest for every board 1..8 whose
// boardBlocksSent still equals the noted value; then publishes the counters.
// Returns the number of requests raised.
int32_t heartbeatPass(const int32_t noted[9]);
