// Start-up and the main loop of vuvivi-dacq.
//
// The main thread runs the start-up steps in their fixed order, starts the
// statistics and heartbeat threads, creates the signal events, finds the
// boards, announces that it is ready and then stays in the main loop, where
// every pass raises DACQ_Alive, waits at most 1 ms for a signal and carries
// the requested action out to its end.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "acquisition/acquisition.h"
#include "board/board.h"
#include "control/control.h"
#include "monitor/monitor.h"

// ---------------------------------------------------------------- one system per runtime folder

// Takes the instance lock, an exclusive flock on <runtime>/dacq.lock held for
// the life of the process (the kernel ends it with the process, so a crash
// never blocks the next start), and writes the process id into the file.
// Returns 0, or -1 after saying on standard error which process holds it.
static int32_t takeInstanceLock() {
  const char* dir = runtimeDir();
  if (!dir) return -1;
  std::string path = std::string(dir) + "/dacq.lock";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    fprintf(stderr, "%s Data Acquisition cannot start: cannot open %s: %s\n", BOARD_FAMILY,
            path.c_str(), strerror(errno));
    return -1;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    char text[32] = {};
    ssize_t n = pread(fd, text, sizeof text - 1, 0);
    int32_t pid = n > 0 ? atoi(text) : 0;
    if (error == EWOULDBLOCK) {
      fprintf(stderr,
              "%s Data Acquisition cannot start: another one (process %d) runs in %s "
              "(dacq-exec terminate ends it)\n",
              BOARD_FAMILY, pid, dir);
    } else {
      fprintf(stderr, "%s Data Acquisition cannot start: cannot lock %s: %s\n", BOARD_FAMILY,
              path.c_str(), strerror(error));
    }
    close(fd);
    return -1;
  }
  char text[32];
  int n = snprintf(text, sizeof text, "%d\n", int32_t(getpid()));
  if (ftruncate(fd, 0) != 0 || pwrite(fd, text, size_t(n), 0) != n) {
    // The lock holds all the same; only the message of a second start lacks the number.
  }
  return 0;  // the descriptor stays open: the lock ends with the process
}

// ---------------------------------------------------------------- SIGINT and SIGTERM

// The signal that asked the system to end, 0 while none did. Set by the
// handler, taken by the main loop, which stops a Going run before it ends.
static std::atomic<int32_t> endSignal{0};

static void onEndSignal(int sig) { endSignal.store(sig); }

static void installSignalHandlers() {
  // A closed standard output (vuvivi-dacq | head) must not end the acquisition.
  signal(SIGPIPE, SIG_IGN);
  struct sigaction action {};
  action.sa_handler = onEndSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

// Ends the system on SIGINT or SIGTERM: a Going run is stopped first (its last
// blocks flushed, streams closed, boards halted), then the usual termination
// (raw-data file closed, PID_EXEC 0, the events removed, status 16).
[[noreturn]] static void endOnSignal(int32_t sig) {
  if (runState.load() == 2) {
    replyBegin();
    dispatchUsr1(1);
    replyPublish();
  }
  formatBounded(messageText, sizeof messageText, "Terminated by %s", sig == SIGINT ? "SIGINT" : "SIGTERM");
  terminateProcess();
}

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
  if (consoleInit() != 0) setvbuf(stdout, nullptr, _IOLBF, 0);
  installSignalHandlers();
  if (netVarOpenStore() != 0) {
    fprintf(stderr, "%s Data Acquisition cannot start: its NetVar store cannot be used\n",
            BOARD_FAMILY);
    exit(1);
  }
  if (takeInstanceLock() != 0) exit(1);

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
  // Without its events nobody could signal the system: it does not run.
  if (createSignalEvents() != 0) {
    fprintf(stderr, "%s Data Acquisition cannot start: its signal events Sig%d_INT, Sig%d_USR1 and "
            "Sig%d_USR2 cannot be made in %s\n", BOARD_FAMILY, processId, processId, processId,
            runtimeDir() ? runtimeDir() : "the runtime folder");
    assignNetInt("PID_EXEC", 0, 1, 0);
    eventRemoveAll();
    fflush(nullptr);
    _exit(1);
  }
  vuvivi_setup();
  dacqStateVar->store(0);
  runState = 0;
  if (tsServer[0] == 0) {
    printf("Data Acquisition without transport stream server\n");
    txEnableVar->store(0);
  }
  if (tsPort == 0) tsPort = 10305;

  // 14: ready.
  publishRunStatus(true);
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
  consoleFoldTick();
  static int32_t passes = 0;
  if (++passes % 250 == 0) publishRunStatus(false);
  if (int32_t sig = endSignal.load(std::memory_order_relaxed)) endOnSignal(sig);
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
  consoleFoldFlush();
  assignNetInt("PID_EXEC", 0, 1, 0);
  eventRemoveAll();
  rawDataLock.lock();  // kept: no block is written after this
  if (rawDataFile) fclose(rawDataFile);
  rawDataFile = nullptr;
  if (rawIndexFile) fclose(rawIndexFile);
  rawIndexFile = nullptr;
  fflush(nullptr);
  _exit(16);
}
