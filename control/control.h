// Control: start-up, the NetVar configuration, the run-control signals and
// actions with the run state, console and logger messages.
//
// Run-state machine (runState, published in DACQ_State):
//
//        start-up                Stop / Reset (any state)
//   ---> [0 Initial] ------------------------------+
//                                                   v
//              Go (only from here)         [1 Reset/Stopped] <--- Stop, Reset
//   [2 Going] <----------------------------------- |
//      |  Hold (USR2 23): readoutPause 2, Release (USR2 24) / Resume (USR2 7) / Go: 0
//      +-- Stop: waitAcquisitionThreads, vuvivi_stop ;  Reset: threads end on their own
//
// Procedures behind the transitions: actionGo, actionStop, actionReset (actions.cpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "platform/platform.h"

// ---------------------------------------------------------------- release and identity

constexpr const char* BOARD_FAMILY = "VUVIVI";
constexpr const char* MAJOR_RELEASE = "2";
constexpr const char* RELEASE_TAG = "290409(ZIVED_IDU_1.0.1)";
constexpr const char* PLATFORM_WORD = "WIN32";

extern int32_t processId;        // the value of PID_EXEC and the number in the event names
extern int32_t consoleHandle;    // standard output (file descriptor 1)
extern char messageText[160];    // shared message buffer; main thread only

// ---------------------------------------------------------------- NetVar bindings (live cells)
// Bound once at start-up before any other thread starts; read at every use.

extern NetInt* execActionVar;        // EXEC_Action
extern NetInt* execSignalVar;        // EXEC_Signal
extern char* execParameterVar;       // EXEC_Parameter (live text)
extern NetInt* txEnableVar;          // DACQ_TxEnable
extern NetInt* ebTxEnableVar;        // DACQ_EBTxEnable
extern NetInt* ignoreNullEventsVar;  // DACQ_IgnoreNullEvents
extern NetInt* histEnableVar;        // DACQ_HistEnable
extern NetInt* traceVar;             // DACQ_Trace
extern NetInt* aliveVar;             // DACQ_Alive
extern NetInt* dacqStateVar;         // DACQ_State
extern NetInt* debugMode3Var;        // DACQ_DebugMode3
extern NetInt* debugMode4Var;        // DACQ_DebugMode4
extern NetInt* multFactorVar;        // DACQ_MultFactor
extern NetInt* delayTicksVar;        // DACQ_DelayTicks
extern NetInt* pollTicksVar;         // DACQ_PollTicks
extern NetInt* statsSlots[128];      // DACQ_Stats elements 0..127

// ---------------------------------------------------------------- NetVar copies and derived values
// Written by the main thread only (start-up, USR2 3, Go); read by any thread.

extern char tsServer[32];            // TS_Server copy; empty: no transport stream server
extern std::atomic<int32_t> tsPort;  // TS_Port copy, 0 replaced by 10305
extern int32_t outputBufferSize;     // bytes, rule 1 and 2
extern int32_t formatOption;         // Format_Option, 0 becomes 3
extern int32_t xferOption;           // effective transfer mode, rule 2
extern int32_t ebXferOption;         // event-builder transfer mode, rule 3
extern int32_t useGroup;             // DACQ_UseGroup
extern std::atomic<int32_t> useReadOutThreads;  // DACQ_UseReadOutThreads, read again at Go
extern std::atomic<int32_t> pushEnable;         // DACQ_PushEnable, read again at Go (0 -> 60)
extern int32_t xferPriority;         // Xfer_Priority
extern int32_t xferOverlap;          // Xfer_Overlap
extern int32_t blockHeaderRoom;      // 32, or 0 in transfer mode 4
extern int32_t blockDataLength;      // outputBufferSize - blockHeaderRoom

// Guards tsServer/tsPort against USR2 3 while acquisition threads open or close streams.
extern std::mutex tsServerLock;

// ---------------------------------------------------------------- run state

extern std::atomic<int32_t> runState;      // 0 Initial, 1 Reset/Stopped, 2 Going
extern std::atomic<int32_t> readoutPause;  // 0 running, 2 held
extern int32_t currentSignal;              // 0 nothing, 1 INT, 2 USR1, 3 USR2 (main thread)

// Raw-data file: opened and closed by USR2 8 and 9, written by the readout.
// Every open, close and block write holds rawDataLock.
extern std::atomic<FILE*> rawDataFile;  // written under rawDataLock; read without it only to skip the lock
extern std::mutex rawDataLock;
extern char rawDataFileName[96];
// Board index beside the raw-data file, "<file>.boards", while DACQ_RawIndex is
// non-zero at the open: one byte per block stored, the number of the board
// that read it, so that the blocks of several boards can be told apart again.
extern std::atomic<FILE*> rawIndexFile;  // under rawDataLock, like rawDataFile

// ---------------------------------------------------------------- start-up and main loop

// The identification "WIN32 VUVIVI 2 290409(ZIVED_IDU_1.0.1) " (39 characters
// and the terminator), composed at start-up and written into EXEC_ID.
extern char identificationText[40];
void composeIdentification();
// Creates, reads, derives and binds every NetVar in the system's order, with
// the printed output-buffer and event-builder lines and the write-backs.
void netvarsInit();
// The start-up steps up to the ready message. A NetVar store that cannot be
// used ends the process with status 1 before anything is printed.
void dacqStartup();
// One pass of the main loop: DACQ_Alive, wait, dispatch, yield.
void mainLoopPass();
// Runs the whole start-up sequence and never returns (main loop).
[[noreturn]] void dacqMain();

// ---------------------------------------------------------------- signals and actions

int32_t createSignalEvents();   // 0 when all three exist, -1 otherwise
void waitForSignal();           // at most 1 ms; sets currentSignal
void dispatchSignal();          // runs the action of currentSignal and acknowledges it
void dispatchUsr1(int32_t action);
void dispatchUsr2(int32_t action);

// ---------------------------------------------------------------- console and messages

// Bounded formatting: at most n-1 characters and a terminator. Returns 0,
// 0x8007007A when the text was cut, 0x80070057 when n is outside 1..2147483647.
constexpr uint32_t STATUS_INVALID_ARG = 0x80070057u;
constexpr uint32_t STATUS_BUFFER_TOO_SMALL = 0x8007007Au;
uint32_t formatBounded(char* buffer, size_t n, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Characters before the terminator within the first n; STATUS_INVALID_ARG when
// n is 0 or no terminator lies within n.
uint32_t boundedLength(const char* text, size_t n, size_t* length);
// Formats into a 255-character buffer and writes it with one direct console write.
void consolePrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// "%s failed with error %d: %s\n" for the calling thread's last error: to the
// console and the logger (main thread only), or to the console only (any thread).
void reportSystemError(const char* what);
void reportSystemErrorToConsole(const char* what);
// The termination path: messages, PID_EXEC 0, exit status 16. Expects the
// reason in messageText.
[[noreturn]] void terminateProcess();
