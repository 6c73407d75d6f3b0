// Run control: the three signal events, the wait, the dispatch, the USR1 and
// USR2 action tables and the run-state machine they drive (drawn in
// control.h), the hold, and the raw-data file.
//
// Thread: everything here runs on the main thread, one action at a time, each
// to its end before the next wait. runState and readoutPause are atomic words
// that the acquisition threads read at every pass; the raw-data file is opened
// and closed under rawDataLock, which every block write holds too.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "acquisition/acquisition.h"
#include "board/board.h"
#include "control/control.h"
#include "histogram/histogram.h"
#include "monitor/monitor.h"
#include "transfer/transfer.h"

int32_t currentSignal = 0;

static int32_t goTime = 0;  // seconds since 1970 of the last Go

void publishRunStatus(bool afterAction) {
  static NetInt* held = getNetIntMem("DACQ_Held");
  static NetInt* streams = getNetIntMem("DACQ_StreamsConnected");
  held->store(runState.load() == 2 && readoutPause.load() == 2 ? 1 : 0);
  int32_t connected = 0;
  for (int32_t b = 1; b <= 8; b++) connected += transferMultiSocket(b) != 0 ? 1 : 0;
  streams->store(connected);
  if (!afterAction) return;
  int32_t boards = 0, spectra = 0;
  for (int32_t b = 1; b <= 8; b++) boards += modulePresent(b) ? 1 : 0;
  for (const SpectrumEntry& e : spectraTable) spectra += e.channels.load(std::memory_order_relaxed) ? 1 : 0;
  assignNetInt("DACQ_BoardsPresent", 0, 1, boards);
  assignNetInt("DACQ_SpectraDefined", 0, 1, spectra);
  assignNetInt("DACQ_GoTime", 0, 1, goTime);
  assignNetString("DACQ_RawFile", rawDataFile.load() ? rawDataFileName : "");
}

// signalEvents: INT, USR1, USR2 in this order; -1 for an event that could not be created.
static int32_t signalEvents[3] = {-1, -1, -1};

// ---------------------------------------------------------------- events and wait

int32_t createSignalEvents() {
  static constexpr const char* suffix[3] = {"INT", "USR1", "USR2"};
  printf("Creating Signal Events\n");
  int32_t created = 0;
  for (int32_t i = 0; i < 3; i++) {
    char name[48], what[48];
    formatBounded(name, sizeof name, "Sig%d_%s", processId, suffix[i]);
    signalEvents[i] = eventCreateFresh(name);
    if (signalEvents[i] < 0) {
      formatBounded(what, sizeof what, "Creating event Sig%s", suffix[i]);
      reportSystemError(what);
    } else {
      created++;
    }
  }
  printf(created == 3 ? "Done\n" : "Finished with errors\n");
  return created == 3 ? 0 : -1;
}

void waitForSignal() {
  int32_t r = eventWaitAny(signalEvents, 3, 1);
  if (r >= 0) {
    currentSignal = r + 1;
  } else if (r == EVENT_WAIT_TIMEOUT) {
    currentSignal = 0;
  } else {
    reportSystemError("wait error");
    currentSignal = 0;
    sleepMs(1);  // a failed wait returns at once; the pass still takes its 1 ms
  }
}

// ---------------------------------------------------------------- helpers

// The action's text argument: a copy of the live EXEC_Parameter. False, after
// saying so, when the text has no terminator within the buffer: the action is
// then not carried out with a cut text.
static bool parameterText(char* out, size_t size) {
  size_t n = strnlen(execParameterVar, std::min<size_t>(size, NETVAR_STRING_BYTES));
  if (n + 1 > size) {
    refuseLongText("EXEC_Parameter", n, size - 1);
    return false;
  }
  memcpy(out, execParameterVar, n);
  out[n] = 0;
  return true;
}

static void replyNumber(int32_t value) {
  char text[16];
  formatBounded(text, sizeof text, "%d", value);
  memcpy(execParameterVar, text, strlen(text) + 1);
}

// ---------------------------------------------------------------- USR1 actions

static void actionStop(int32_t) {
  int32_t was = runState.load();
  dacqStateVar->store(1);
  runState = 1;
  readoutPause = 0;
  if (was == 2) {
    waitAcquisitionThreads();
    vuvivi_stop();
  }
}

static void actionGo(int32_t) {
  const int32_t held = readoutPause.exchange(0);
  if (runState.load() == 0) {
    replyRefused("Go refused: the run is in the Initial state (Reset or Stop first)\n");
    return;
  }
  if (runState.load() == 2) {
    if (held != 2) replyRefused("Go refused: the run is already Going\n");
    return;
  }
  // The threads of a run that Reset ended are joined before the counters are
  // cleared: their last pass (its flush, the blocks left in its ring) counts
  // for the run that ended.
  joinLeftoverThreads();
  clearStatistics();
  int32_t v = 0;
  readNetInt("DACQ_PushEnable", 0, 1, &v);
  pushEnable = v;
  v = 0;
  readNetInt("DACQ_UseReadOutThreads", 0, 1, &v);
  useReadOutThreads = v;
  for (int32_t b = 1; b <= 8; b++) pushRequest[b] = 0;
  rawDataFailReported = 0;  // a file that still fails is told again in this run
  readoutPause = 2;
  startAcquisitionThreads();
  vuvivi_go();
  dacqStateVar->store(2);
  runState = 2;  // before the release, so a released thread finds the run Going
  readoutPause = 0;
  goTime = int32_t(time(nullptr));
}

static void actionSetup(int32_t) {
  if (runState.load() == 2) {
    replyRefused("Setup refused: the run is Going (Stop first)\n");
    return;
  }
  joinLeftoverThreads();  // a Reset's threads may still be in their last pass
  vuvivi_setup();
  spectraInit();
  dacqStateVar->store(1);
}

static void actionReadSpectra(int32_t) {
  char path[NETVAR_STRING_BYTES];
  if (!parameterText(path, sizeof path)) return;
  int32_t defined = spectraReadFile(path);
  if (defined < 0) {
    replyFailed(nullptr);
  } else if (defined == 0) {
    replyFailed("No spectrum defined by %s\n", path);
  }
}

static void actionClearStatistics(int32_t) { clearStatistics(); }

static void actionReleaseAll(int32_t) { spectraReleaseAll(); }

static void actionReset(int32_t) {
  dacqStateVar->store(1);
  runState = 1;
  printf("%s state now Reset\n", BOARD_FAMILY);
}

static void actionDefineSpectrum(int32_t) {
  char text[NETVAR_STRING_BYTES];
  if (!parameterText(text, sizeof text)) return;
  switch (spectrumDefine(text)) {
    case SPECTRUM_DEFINED: break;
    case SPECTRUM_REFUSED: replyRefused(nullptr); break;
    default: replyFailed(nullptr); break;
  }
}

static void actionReleaseSpectrum(int32_t) {
  char name[NETVAR_STRING_BYTES];
  if (!parameterText(name, sizeof name)) return;
  if (spectrumRelease(name) != 0) replyRefused("Spectrum %s is not defined\n", name);
}

static void actionClearConfig(int32_t) { vuvivi_clear_config(); }

// ---------------------------------------------------------------- USR2 actions

static void actionUndefined2(int32_t code) {
  printf("Undefined action requested SIGUSR2 (%d)\n", code);
  replyRefused(nullptr);
}

// A TS_Server that does not fit is refused with the whole action: the server
// and port stay as they were.
static void actionRereadServer(int32_t) {
  std::lock_guard<std::mutex> g(tsServerLock);
  if (readNetStringWhole("TS_Server", tsServer, sizeof tsServer) != 0) return;
  int32_t port = 0;
  readNetInt("TS_Port", 0, 1, &port);
  tsPort = port == 0 ? 10305 : port;
}

static void actionEndConfig(int32_t) { printf("End of configuration\n"); }

// Resume releases a held run. A run that is Going and not held is left as it
// is: nothing can hold it while the main thread runs this action.
static void actionResume(int32_t) {
  if (runState.load() != 2) {
    replyRefused("Resume refused: the run is not Going\n");
    return;
  }
  if (readoutPause.load() == 2) readoutPause = 0;
}

// Closes the raw-data file and its board index. Requires: rawDataLock is held.
static void closeRawFiles() {
  if (rawDataFile) fclose(rawDataFile);
  rawDataFile = nullptr;
  if (rawIndexFile) fclose(rawIndexFile);
  rawIndexFile = nullptr;
  rawDataFailure(0);
}

// Opens RawDataStorage for the readout's blocks, and its board index when
// DACQ_RawIndex asks for one. A file already open is closed first, so no
// handle leaks and the blocks written so far are complete. An existing file
// that is not empty is kept (refused, nothing changes) unless EXEC_Parameter
// says "overwrite". A name that does not fit is refused and nothing changes: a
// cut name could create or truncate another file. The raw-data file is
// unbuffered: each block is one write, so a failed write is seen at the block
// it costs.
static void actionOpenRaw(int32_t) {
  char name[sizeof rawDataFileName];
  if (readNetStringWhole("RawDataStorage", name, sizeof name) != 0) return;
  char parameter[NETVAR_STRING_BYTES];
  if (!parameterText(parameter, sizeof parameter)) return;
  struct stat st;
  if (name[0] && strcmp(parameter, "overwrite") != 0 && stat(name, &st) == 0 && S_ISREG(st.st_mode) &&
      st.st_size > 0) {
    replyRefused("Raw data storage refused: %s exists and is not empty (overwrite to replace it)\n", name);
    return;
  }
  int32_t index = 0;
  readNetInt("DACQ_RawIndex", 0, 1, &index);
  char indexName[sizeof rawDataFileName + 8];
  snprintf(indexName, sizeof indexName, "%s.boards", name);
  if (index != 0 && name[0] && strcmp(parameter, "overwrite") != 0 && stat(indexName, &st) == 0 &&
      S_ISREG(st.st_mode) && st.st_size > 0) {
    replyRefused("Raw data storage refused: %s exists and is not empty (overwrite to replace it)\n", indexName);
    return;
  }
  memcpy(rawDataFileName, name, sizeof name);
  int32_t number = 0, error = 0;
  {
    std::lock_guard<std::mutex> g(rawDataLock);
    closeRawFiles();
    FILE* raw = rawDataFileName[0] ? fopen(rawDataFileName, "wbe") : nullptr;
    error = errno;
    if (raw) setvbuf(raw, nullptr, _IONBF, 0);
    if (raw && index != 0) {
      rawIndexFile = fopen(indexName, "wbe");
      if (!rawIndexFile) printf("Raw data board index %s cannot be opened\n", indexName);
    }
    rawDataFile = raw;
    if (raw) number = fileno(raw);
  }
  printf("Raw data storage on %s (%d)\n", rawDataFileName, number);
  if (number != 0) return;
  if (!rawDataFileName[0]) {
    replyFailed("No raw-data file: RawDataStorage is empty\n");
  } else {
    replyFailed("Cannot open %s: %s\n", rawDataFileName, strerror(error));
  }
}

static void actionCloseRaw(int32_t) {
  std::lock_guard<std::mutex> g(rawDataLock);
  closeRawFiles();
}

static void actionTransferTraceOn(int32_t) { transferSetVerbose(1); }

static void actionTransferTraceOff(int32_t) { transferSetVerbose(0); }

static void actionScanTable(int32_t) {
  char text[NETVAR_STRING_BYTES];
  if (parameterText(text, sizeof text)) scan_table_control(text);
}

static void actionQueryTransfer(int32_t) {
  int32_t r = transferMultiSocket(1);
  if (xferOption == 4 && r == 0) txEnableVar->store(0);
  replyNumber(r);
}

static void actionQueryEventBuilder(int32_t) {
  int32_t r = transferMultiSocket(1);
  if (ebXferOption == 4 && r == 0) ebTxEnableVar->store(0);
  replyNumber(r);
}

static void actionTerminate(int32_t) {
  formatBounded(messageText, sizeof messageText, "Terminated at your request");
  replyPublish();
  execSignalVar->store(0);
  execActionVar->store(0);
  terminateProcess();
}

static void actionHold(int32_t) {
  if (runState.load() != 2) {
    replyRefused("Hold refused: the run is not Going\n");
  } else if (readoutPause.load() != 0) {
    replyRefused("Hold refused: the readout is already held\n");
  } else {
    readoutPause = 2;
  }
}

static void actionRelease(int32_t) {
  if (runState.load() == 2) {
    readoutPause = 0;
  } else {
    replyRefused("Release refused: the run is not Going\n");
  }
}

// ---------------------------------------------------------------- action tables
// Indexed by the code in EXEC_Action; nullptr: nothing to do, no message.
// Codes outside a table print the undefined-action message.

using ActionProc = void (*)(int32_t code);

static constexpr ActionProc usr1Actions[] = {
    nullptr,                // 0  none
    actionStop,             // 1  Stop
    actionGo,               // 2  Go (only from Reset/Stopped; always lifts the hold)
    actionSetup,            // 3  Setup (not while Going)
    actionReadSpectra,      // 4  read spectrum definitions from the file in EXEC_Parameter
    nullptr,                // 5  none
    nullptr,                // 6  none
    actionClearStatistics,  // 7  clear statistics
    actionReleaseAll,       // 8  release all spectra
    actionReset,            // 9  Reset
    actionDefineSpectrum,   // 10 define the spectrum in EXEC_Parameter
    actionReleaseSpectrum,  // 11 release the spectrum named in EXEC_Parameter
    actionClearConfig,      // 12 clear the hardware configuration
    nullptr,                // 13 none
};
static_assert(sizeof usr1Actions / sizeof usr1Actions[0] == 14);

static constexpr ActionProc usr2Actions[] = {
    nullptr,                  // 0  none
    nullptr,                  // 1  none
    nullptr,                  // 2  none
    actionRereadServer,       // 3  re-read TS_Server and TS_Port
    actionEndConfig,          // 4  end of configuration
    actionUndefined2,         // 5  undefined
    actionUndefined2,         // 6  undefined
    actionResume,             // 7  resume after hold (Going only)
    actionOpenRaw,            // 8  open the raw-data file
    actionCloseRaw,           // 9  close the raw-data file
    actionUndefined2,         // 10 undefined
    actionUndefined2,         // 11 undefined
    actionUndefined2,         // 12 undefined
    actionTransferTraceOn,    // 13 transfer trace on
    actionTransferTraceOff,   // 14 transfer trace off
    actionUndefined2,         // 15 undefined
    actionScanTable,          // 16 scanning-table control with EXEC_Parameter
    nullptr,                  // 17 none
    nullptr,                  // 18 none
    actionUndefined2,         // 19 undefined
    actionQueryTransfer,      // 20 query the transfer connection of stream 1
    actionQueryEventBuilder,  // 21 query the event-builder connection
    actionTerminate,          // 22 terminate (does not return)
    actionHold,               // 23 hold the readout (Going, not held)
    actionRelease,            // 24 release the readout (Going)
};
static_assert(sizeof usr2Actions / sizeof usr2Actions[0] == 25);

// A code without an action is acknowledged as before and refused in the reply.
void dispatchUsr1(int32_t action) {
  if (action < 0 || action >= int32_t(sizeof usr1Actions / sizeof usr1Actions[0])) {
    printf("Undefined action requested SIGUSR1 (%d)\n", action);
    replyRefused(nullptr);
  } else if (usr1Actions[action]) {
    usr1Actions[action](action);
  } else {
    replyRefused("SIGUSR1 action %d does nothing\n", action);
  }
}

void dispatchUsr2(int32_t action) {
  if (action < 0 || action >= int32_t(sizeof usr2Actions / sizeof usr2Actions[0])) {
    printf("Undefined action requested SIGUSR2 (%d)\n", action);
    replyRefused(nullptr);
  } else if (usr2Actions[action]) {
    usr2Actions[action](action);
  } else {
    replyRefused("SIGUSR2 action %d does nothing\n", action);
  }
}

// Every signal taken gets a reply, published just before its acknowledgement.
void dispatchSignal() {
  if (currentSignal >= 1 && currentSignal <= 3) replyBegin();
  switch (currentSignal) {
    case 1:
      publishStatistics();
      replyPublish();
      if (execSignalVar->load() == 1) execSignalVar->store(0);
      break;
    case 2:
    case 3: {
      int32_t action = execActionVar->load();
      if (traceVar->load() == 1)
        printf("received SIGUSR%d - action %d\n", currentSignal - 1, action);
      if (currentSignal == 2) {
        dispatchUsr1(action);
      } else {
        dispatchUsr2(action);
      }
      publishRunStatus(true);
      replyPublish();
      execSignalVar->store(0);
      execActionVar->store(0);
      break;
    }
    default:
      break;
  }
}
