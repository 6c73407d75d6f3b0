// Acquisition threads and their loop: Go starts one thread per present board
// (or, in single-thread mode, one thread under board 1 that serves every
// present board), Stop joins them. Each thread polls its board(s), takes one
// event per pass through the readout, hands it to histogramming and to the
// output block, and at the end of the run flushes its block and closes its
// stream.
//
// Threads: the main thread runs startAcquisitionThreads, waitAcquisitionThreads
// and joinLeftoverThreads (Go, Stop, Setup); everything else here runs on the
// acquisition thread of the board. threadRunning[b] is 1 from just before the
// thread of board b is created until it has been joined, so the thread finds
// it set from its first step. A Reset ends the loops without joining them:
// the next Go joins every thread left over before it creates a new one, and
// Setup before it discovers the boards, so two threads never drive one board.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "acquisition/acquisition.h"
#include "board/board.h"
#include "core/core.h"
#include "histogram/histogram.h"
#include "monitor/monitor.h"

std::atomic<int32_t> threadRunning[9];
std::thread threadHandle[9];
int32_t threadBoard[9];
PerBoard<int32_t> eventFill;
PerBoard<uint32_t> eventCount;

namespace {

// Counter indices of the loop.
constexpr int32_t STAT_PASSES = 1;
constexpr int32_t STAT_EMPTY_EVENTS = 2;
constexpr int32_t STAT_NO_EVENT = 11;
constexpr int32_t STAT_EVENTS = 13;

inline void spinPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Returns once the run is no longer held (readoutPause away from 2). Spins
// 4096 pauses (0.1 to 0.2 ms), so that Go's release is taken at once, then
// sleeps 100 us at a time, so that a long Hold does not keep a core busy per
// board.
void waitWhileHeld() {
  for (int32_t spins = 0; readoutPause.load(std::memory_order_acquire) == 2; spins++) {
    if (spins < 4096)
      spinPause();
    else
      std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

// Joins the thread of board b if there is one. Returns false when the join
// failed (reported with "WaitForMultipleObjects"); the thread is then let go.
bool joinBoardThread(int32_t b) {
  if (!threadHandle[b].joinable()) return true;
  try {
    threadHandle[b].join();
    return true;
  } catch (const std::system_error& error) {
    platformSetLastError(error.code().value());
    reportSystemErrorToConsole("WaitForMultipleObjects");
    if (threadHandle[b].joinable()) threadHandle[b].detach();
    return false;
  }
}

// Prints how much the readout and formatting left out of board b's run.
void reportLeftOut(int32_t b) {
  if (leftOutCount[b] != 0) printf("Board %d: %d events or parts of events left out during the run\n", b, leftOutCount[b]);
}

}  // namespace

// Creates the acquisition threads of a run and returns at once: one per
// present board in ascending order, or in single-thread mode one under board
// 1 (none when board 1 is absent). A thread that cannot be created is
// reported with "CreateThread" and its board is not read during the run.
// Requires: called by Go with readoutPause held at 2, runState not Going.
void startAcquisitionThreads() {
  joinLeftoverThreads();
  const bool single = useReadOutThreads.load() == 0;
  const int32_t last = single ? 1 : 8;
  for (int32_t b = 1; b <= last; b++) {
    if (!modulePresent(b)) continue;
    threadBoard[b] = b;
    threadRunning[b].store(1);
    try {
      threadHandle[b] = std::thread(acquisitionLoop, &threadBoard[b]);
    } catch (const std::system_error& error) {
      threadRunning[b].store(0);
      platformSetLastError(error.code().value());
      reportSystemErrorToConsole("CreateThread");
    }
  }
}

// Waits, with no time limit, until every thread of the last start has ended;
// then every threadRunning flag is 0. A failed wait is reported with
// "WaitForMultipleObjects" and the flags are cleared all the same.
// Requires: runState away from Going and readoutPause 0 (Stop).
void waitAcquisitionThreads() {
  for (int32_t b = 1; b <= 8; b++)
    if (threadRunning[b].load() != 0) joinBoardThread(b);
  for (int32_t b = 1; b <= 8; b++)
    if (threadRunning[b].load() != 0) threadRunning[b].store(0);
}

// Joins the threads a Reset left running, so that no two threads drive a
// board: Go calls it before it starts new ones, Setup before discovery. They
// see runState away from Going and end on their own once out of the hold, so
// the hold is lifted while they are waited for and put back afterwards.
// Requires: runState is not Going.
void joinLeftoverThreads() {
  bool any = false;
  for (int32_t b = 1; b <= 8; b++) any = any || threadHandle[b].joinable();
  if (!any) return;
  const int32_t held = readoutPause.exchange(0);
  for (int32_t b = 1; b <= 8; b++) {
    if (!threadHandle[b].joinable()) continue;
    joinBoardThread(b);
    threadRunning[b].store(0);
  }
  readoutPause.store(held);
}

// The thread body of board *board (single-thread mode: of board 1, serving
// every present board). Runs passes while the run is Going, holding while
// readoutPause is 2; then flushes the last block, closes the stream and
// returns 0.
int32_t acquisitionLoop(int32_t* board) {
  const bool single = useReadOutThreads.load() == 0;
  const int32_t B = single ? 1 : *board;
  statsRow = B;  // this thread counts into its own row
  if (setCurrentThreadPriority(PRIORITY_BELOW_NORMAL) != 0) reportSystemErrorToConsole("SetThreadPriority");

  if (single)
    consolePrintf("Starting acquisition loop\n");
  else
    consolePrintf("Starting acquisition loop for board %d\n", B);

  {
    char server[sizeof tsServer];
    int32_t port;
    {
      std::lock_guard<std::mutex> hold(tsServerLock);
      memcpy(server, tsServer, sizeof server);
      port = tsPort.load();
    }
    server[sizeof server - 1] = 0;
    openTransferStream(server, port, B);
  }
  outputRingStart(B);  // Xfer_Overlap blocks in flight, sent by the board's sender thread

  if (threadRunning[B].load() == 1) {
    blockEvents[B] = 0;
    blockFill[B] = 0;
    if (traceVar->load() == 1)
      printf("xfer_event for event of length %d - output buffer contains %d\n", eventLength[B], 0);
  }

  eventCount[B] = 0;
  leftOutReported[B] = 0;
  leftOutCount[B] = 0;
  eventToBlock[B] = 0;  // one thread's parts of all boards share eventBuffer[1]
  eventInBlock[B] = nullptr;
  if (single) {
    for (int32_t j = 1; j <= 8; j++) {
      if (!modulePresent(j)) continue;
      eventToBlock[j] = 0;
      eventCount[j] = 0;
      leftOutReported[j] = 0;
      leftOutCount[j] = 0;
    }
  }

  for (;;) {
    waitWhileHeld();
    if (runState.load(std::memory_order_acquire) != 2) break;
    // Stored only when it changes: every thread reads it, and a store at every
    // pass by eight threads would keep its cache line moving between them.
    int32_t level = debugMode3Var->load(std::memory_order_relaxed);
    if (traceLevel.load(std::memory_order_relaxed) != level) traceLevel.store(level, std::memory_order_relaxed);
    statsAdd(STAT_PASSES);

    if (pushRequest[B].load() == 1) {
      if (threadRunning[B].load() == 1 && blockBusy[B] == 0) dacq_int(B);
      pushRequest[B].store(0);
    }

    if (single) {
      bool ready = false;
      for (int32_t j = 1; j <= 8; j++)
        if (modulePresent(j) && vuvivi_data_ready(j) == 1) ready = true;
      if (!ready) {
        sleepMs(0);
        continue;
      }
      eventFill[B] = 0;
      for (int32_t j = 1; j <= 8; j++)
        if (modulePresent(j)) readBoardEvent(j);
    } else {
      if (vuvivi_data_ready(B) == 0) {
        sleepMs(0);
        continue;
      }
      eventFill[B] = 0;
      // The event may be built straight in the output block when it goes
      // there once, as it is (appendEvent frames it in place).
      eventInBlock[B] = nullptr;
      eventToBlock[B] = threadRunning[B].load(std::memory_order_relaxed) == 1 &&
                        txEnableVar->load(std::memory_order_relaxed) != 0 &&
                        scanTableMode.load(std::memory_order_relaxed) != 2 &&
                        multFactorVar->load(std::memory_order_relaxed) == 1;
      if (readBoardEvent(B) == 0) {
        statsAdd(STAT_NO_EVENT);
        continue;
      }
    }

    if (eventFill[B] == 0) {
      statsAdd(STAT_EMPTY_EVENTS);
      statsAdd(STAT_NO_EVENT);
      continue;
    }
    statsAdd(STAT_EVENTS);
    if (single) {
      for (int32_t j = 1; j <= 8; j++)
        if (modulePresent(j)) eventCount[j] += 1;
    } else {
      eventCount[B] += 1;
    }
    eventLength[B] = eventFill[B];

    const uint32_t* event = eventInBlock[B] != nullptr ? eventInBlock[B] : eventBuffer[B];
    if (formatOption == 4)
      histogramFormat4(B, event, eventLength[B]);
    else
      histogramFormat3(B, event, eventLength[B]);

    if (txEnableVar->load() == 0) continue;
    if (scanTableMode.load(std::memory_order_relaxed) == 2) continue;
    xfer_event(B);
  }

  eventToBlock[B] = 0;  // whoever formats board B's events outside a run gets the event buffer
  eventInBlock[B] = nullptr;
  if (threadRunning[B].load() == 1 && traceVar->load() == 1)
    printf("xfer_event for event of length %d - output buffer contains %d\n", eventLength[B], blockFill[B]);
  dacq_int(B);
  outputRingStop(B);  // every block handed over before the stream closes
  if (txEnableVar->load() != 0) sleepMs(1000);
  closeTransferStream(B);

  if (single) {
    for (int32_t j = 1; j <= 8; j++)
      if (modulePresent(j)) reportLeftOut(j);
    consolePrintf("Ending acquisition loop\n");
  } else {
    reportLeftOut(B);
    consolePrintf("Ending acquisition loop for board %d\n", B);
  }
  return 0;
}
