// Start-up and the main loop of vuvivi-dacq.
//
// The main thread runs the start-up steps in their fixed order, starts the
// statistics and heartbeat threads, creates the signal events, finds the
// boards, announces that it is ready and then stays in the main loop, where
// every pass raises DACQ_Alive, waits at most 1 ms for a signal and carries
// the requested action out to its end.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "acquisition/acquisition.h"
#include "board/board.h"
#include "control/control.h"
#include "monitor/monitor.h"

// Starts a monitoring thread, detached. On failure: a console-only report
// naming what, and the process ends at once with status 1.
static void startMonitorThread(void (*body)(), const char* what, const char* created) {
  try {
    std::thread(body).detach();
  } catch (const std::system_error& e) {
    platformSetLastError(e.code().value());
    reportSystemErrorToConsole(what);
    _exit(1);
  }
  printf("%s", created);
}

void dacqStartup() {
  // Every formatted print comes out whole and at once, also into a file or a pipe.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (netVarOpenStore() != 0) {
    fprintf(stderr, "%s Data Acquisition cannot start: its NetVar store cannot be used\n",
            BOARD_FAMILY);
    exit(1);
  }

  // 1-3: console, process id, the start-up message, the identification.
  consoleHandle = STDOUT_FILENO;
  printf("\n");
  processId = int32_t(getpid());
  formatBounded(messageText, sizeof messageText,
                "%s Data Acquisition Program Release %s.%s starting\n", BOARD_FAMILY,
                MAJOR_RELEASE, RELEASE_TAG);
  printf("%s\n", messageText);
  msgDefineMessage(0, 9, 3, 0, messageText);
  composeIdentification();

  // 4-5: NetVars and the output area.
  printf("Creating NetVars\n");
  netvarsInit();
  printf("NetVars created and initialised\n");
  outputAreaInit();

  // 6-8: monitoring threads and the process priority.
  startMonitorThread(statisticsThread, "CreateThread for Stats", "Statistics thread created\n");
  startMonitorThread(heartbeatThread, "CreateThread for Heartbeat", "Heartbeat thread created\n");
  if (setProcessPriorityBelowNormal() != 0) reportSystemErrorToConsole("SetPriorityClass");

  // 9-13: events, boards, run state, transport stream server.
  createSignalEvents();
  vuvivi_setup();
  dacqStateVar->store(0);
  runState = 0;
  if (tsServer[0] == 0) {
    printf("Data Acquisition without transport stream server\n");
    txEnableVar->store(0);
  }
  if (tsPort == 0) tsPort = 10305;

  // 14: ready.
  formatBounded(messageText, sizeof messageText, "%s Data Acquisition now all ready to start",
                BOARD_FAMILY);
  printf("%s\n", messageText);
  msgDefineMessage(0, 9, 3, 0, messageText);
}

void mainLoopPass() {
  aliveVar->fetch_add(1, std::memory_order_relaxed);
  if (traceVar->load(std::memory_order_relaxed) > 1) printf("waiting for signal\n");
  waitForSignal();
  dispatchSignal();
  if (traceVar->load(std::memory_order_relaxed) > 1) printf("received signal %d.\n", currentSignal);
  sleepMs(0);
}

void dacqMain() {
  dacqStartup();
  for (;;) mainLoopPass();
}

// Ends the process with status 16 after its two messages. The readout threads,
// streams and boards are not stopped first. All streams are flushed and the
// raw-data file is closed (under its lock, so no block is half written), then
// the process leaves with _exit: the normal exit would run the destructors of
// static objects while other threads still use them.
void terminateProcess() {
  printf("%s\n", messageText);
  msgDefineMessage(0, 9, 5, 0, messageText);
  formatBounded(messageText, sizeof messageText, "%s Data Acquisition will now terminate",
                BOARD_FAMILY);
  printf("%s\n", messageText);
  msgDefineMessage(0, 9, 5, 0, messageText);
  assignNetInt("PID_EXEC", 0, 1, 0);
  eventRemoveAll();
  rawDataLock.lock();  // kept: no block is written after this
  if (rawDataFile) fclose(rawDataFile);
  rawDataFile = nullptr;
  fflush(nullptr);
  _exit(16);
}
