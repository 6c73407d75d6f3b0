// The shared state of the front end and the reporting every subsystem uses.
//
// Every table and variable that more than one subsystem touches is declared
// here once, with who writes it, who reads it, and what makes the sharing
// safe. Everything a single subsystem keeps to itself stays in that
// subsystem's header. The definitions are in core/state.cpp.
//
// Threads (the thread table of the front end): the main thread runs start-up,
// the main loop and every run-control action; the statistics and heartbeat
// threads run from start-up; one acquisition thread per present board (or one
// for all in single-thread mode) runs from Go until Stop. The main thread
// touches a board's readout state only while the acquisition threads are held
// (Go) or ended (Stop).
//
// Per-board tables have nine entries indexed by the board number 1..8; entry 0
// serves no board (single-thread mode: the one thread uses entry 1 for its
// output). A PerBoard<T> table gives each board's entry a cache line of its own.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "platform/platform.h"

// ================================================================ sizes

constexpr int32_t EVENT_BUFFER_WORDS = 16384;   // one formatted event, 32-bit words
constexpr int32_t OUTPUT_SLOT_BYTES = 65536;    // one board's output block, header room included
constexpr int32_t RTDEX_BLOCK_WORDS_MAX = 1024; // one RTDEx block: 4096 bytes

// ================================================================ the process

// Release and identity: the board family names the system in its messages.
constexpr const char* BOARD_FAMILY = "VUVIVI";
constexpr const char* MAJOR_RELEASE = "2";
constexpr const char* RELEASE_TAG = "290409(ZIVED_IDU_1.0.1)";
constexpr const char* PLATFORM_WORD = "WIN32";

extern int32_t processId;      // PID_EXEC and the number in the event names; set at start-up
extern int32_t consoleHandle;  // standard output (file descriptor 1)
extern char messageText[160];  // shared message buffer; main thread only

// ================================================================ NetVar bindings (live cells)
// Bound once by netvarsInit (main thread, start-up) before any other thread
// starts; the pointers never change afterwards. The cells themselves are
// atomic words of the NetVar store, read at every use by any thread and
// written by run control from outside.

extern NetInt* execActionVar;        // EXEC_Action: main thread acknowledges
extern NetInt* execSignalVar;        // EXEC_Signal: main thread acknowledges
extern char* execParameterVar;       // EXEC_Parameter (live text): main thread
extern NetInt* txEnableVar;          // DACQ_TxEnable: read by acquisition (xfer_event)
extern NetInt* ebTxEnableVar;        // DACQ_EBTxEnable
extern NetInt* ignoreNullEventsVar;  // DACQ_IgnoreNullEvents: read by formatting
extern NetInt* histEnableVar;        // DACQ_HistEnable: read by the histogram walks
extern NetInt* traceVar;             // DACQ_Trace: read by every subsystem's optional lines
extern NetInt* aliveVar;             // DACQ_Alive: main loop increments
extern NetInt* dacqStateVar;         // DACQ_State: main thread publishes the run state
extern NetInt* debugMode3Var;        // DACQ_DebugMode3: copied into traceLevel by the loop
extern NetInt* debugMode4Var;        // DACQ_DebugMode4
extern NetInt* multFactorVar;        // DACQ_MultFactor: read by xfer_event
extern NetInt* delayTicksVar;        // DACQ_DelayTicks: read by the acquisition loop
extern NetInt* pollTicksVar;         // DACQ_PollTicks: read by the acquisition loop
extern NetInt* statsSlots[128];      // DACQ_Stats elements 0..127: written by publishStatistics (monitor)
// The reply of the latest action (docs/run-control.md): written by the main
// thread (replyPublish) before it acknowledges the action.
constexpr int32_t ACTION_REPLY_BYTES = 512;
extern char* execReplyVar;           // EXEC_Reply, a block of ACTION_REPLY_BYTES: the reply text
extern NetInt* execOutcomeVar;       // EXEC_Outcome: OUTCOME_DONE, OUTCOME_REFUSED, OUTCOME_FAILED
extern NetInt* execReplySerialVar;   // EXEC_ReplySerial: one more for every reply published

// ================================================================ NetVar copies and derived values
// Written by the main thread only (start-up, USR2 3, Go) while no acquisition
// thread runs, except where a line says otherwise; read by any thread.

extern char tsServer[32];            // TS_Server copy, empty: no server; changed at USR2 3 under tsServerLock
extern std::atomic<int32_t> tsPort;  // TS_Port copy, 0 replaced by 10305; changed at USR2 3 under tsServerLock
extern int32_t outputBufferSize;     // bytes, rules 1 and 2
extern int32_t formatOption;         // Format_Option, 0 becomes 3
extern int32_t xferOption;           // effective transfer mode, rule 2
extern int32_t ebXferOption;         // event-builder transfer mode, rule 3
extern int32_t useGroup;             // DACQ_UseGroup
extern std::atomic<int32_t> useReadOutThreads;  // DACQ_UseReadOutThreads, read again at Go
extern std::atomic<int32_t> pushEnable;         // DACQ_PushEnable, read again at Go (0 -> 60); read by the heartbeat
extern int32_t xferPriority;         // Xfer_Priority
extern int32_t xferOverlap;          // Xfer_Overlap
extern int32_t blockHeaderRoom;      // 32, or 0 in transfer mode 4
extern int32_t blockDataLength;      // outputBufferSize - blockHeaderRoom

// Guards tsServer and tsPort against USR2 3 while acquisition threads open or
// close their streams.
extern std::mutex tsServerLock;

// ================================================================ run state
// Written by the main thread (the run-control actions); read by every thread
// at every pass. Atomic words.

extern std::atomic<int32_t> runState;      // 0 Initial, 1 Reset/Stopped, 2 Going
extern std::atomic<int32_t> readoutPause;  // 0 running, 2 held

// ================================================================ raw-data file
// Opened and closed by run control (USR2 8 and 9, termination), written by the
// readout of every acquisition thread. Every open, close and block write holds
// rawDataLock; rawDataFile is read without it only to skip the lock when no
// file is open.

extern std::atomic<FILE*> rawDataFile;
extern std::mutex rawDataLock;
extern char rawDataFileName[96];
// Board index beside the raw-data file, "<file>.boards", while DACQ_RawIndex is
// non-zero at the open: one byte per block stored, the number of the board
// that read it, so that the blocks of several boards can be told apart again.
extern std::atomic<FILE*> rawIndexFile;  // under rawDataLock, like rawDataFile
// The raw-data file's health: DACQ_RawDataError holds the system error code of
// the last block write that failed or came out short while the file is open
// (0: storing, or no file), so that run control can see a failing file; bound
// by netvarsInit. rawDataFailReported is 1 once this run's first failure has
// been told (Go, open and close make it 0). The readout writes both under
// rawDataLock.
extern NetInt* rawDataErrorVar;
extern std::atomic<int32_t> rawDataFailReported;
// Publishes code in DACQ_RawDataError; 0 also lets the next failure be told.
// Requires: rawDataLock held.
void rawDataFailure(int32_t code);

// ================================================================ per-board shared tables
// Each board's entries belong to its acquisition thread while it runs; others
// read them as each line says.

// The formatted event of board b and its length in words: written by the
// formatting of b's thread, read by the same thread's histogram walk and
// xfer_event. Nobody else touches them.
extern uint32_t eventBuffer[9][EVENT_BUFFER_WORDS];
extern PerBoard<int32_t> eventLength;

// Words of each RTDEx block read: set to 1024 by the main thread at Go while
// the threads are held (module configuration), read by the readout.
extern int32_t rtdexBlockWords[9];
// The current block of board b: cells left and the next cell. Cleared by the
// main thread at Go (threads held), then the readout's alone.
extern PerBoard<int32_t> DataAvailable;
extern PerBoard<int32_t> DataOffset;

// The last timestamps board b's formatting saw (sync events, standard
// events): cleared by the main thread at Go (threads held), then the
// formatting's alone.
extern PerBoard<uint64_t> lastSyncTimestamp;
extern PerBoard<uint64_t> lastEventTimestamp;

// Push requests: raised by the heartbeat, cleared by board b's acquisition
// thread when it flushes. Atomic words.
extern PerBoard<std::atomic<int32_t>> pushRequest;
// Blocks board b has handed over: incremented by b's thread (dacq_int), read
// by the heartbeat. Atomic words.
extern PerBoard<std::atomic<int32_t>> boardBlocksSent;

// The readout trace level, a copy of DACQ_DebugMode3 taken by the acquisition
// loop at every pass; read by the readout and the register operations of the
// board layer. An atomic word on a cache line of its own.
extern std::atomic<int32_t> traceLevel;

// ================================================================ board settings read by the event paths
// Written by the main thread at discovery (groupBase, syncGroupBase) or at Go
// (greatWordOrder) while no acquisition thread runs; read by the formatting
// and the histogram walks.

extern int32_t groupBase;      // DACQ_GroupBase, 0 -> 1
extern int32_t syncGroupBase;  // DACQ_SYNCGroupBase, 0 -> 128
extern int32_t greatWordOrder; // DACQ_GREATWordOrder, read at Go

// ================================================================ statistics counters
// 128 counters of 32 bits, wrapping, published as DACQ_Stats[k]. Sharded: each
// thread adds into its own cache-line-aligned row, so polling threads never
// contend. Row 0 is shared by the main, statistics and heartbeat threads and
// takes an atomic add; rows 1..8 (the acquisition thread of board b) and
// 9..16 (board b's sender, STATS_SENDER_ROW0 + b) have one writer each, which adds
// with a plain load and store: no locked instruction in the per-event path,
// and none is lost. A counter's value is the wrapping sum over the rows of
// what each row counted since it was last cleared: a clear never writes a
// row (it would race with its writer) but notes where each row stood
// (statsClearedAt). Cleared (monitor) at Go.

constexpr int32_t STATS_COUNTERS = 128;
constexpr int32_t STATS_ROWS = 17;
constexpr int32_t STATS_SENDER_ROW0 = 8;  // board b's sender counts in row 8 + b

struct alignas(64) StatsRow {
  std::atomic<int32_t> counter[STATS_COUNTERS];
};
extern StatsRow statsCounters[STATS_ROWS];
// Where each row stood at the last clear; written by statsClear (any thread) and statsReset.
extern StatsRow statsClearedAt[STATS_ROWS];
// The calling thread's row, 0 by default; an acquisition thread and a sender
// set their own, and no two running threads ever have the same row above 0.
// constinit: statsAdd reads it without a thread-local initialisation check.
extern thread_local constinit int32_t statsRow;

// Adds amount to counter index (wrapping), in the calling thread's row.
inline void statsAdd(int32_t index, int32_t amount = 1) {
  std::atomic<int32_t>& c = statsCounters[statsRow].counter[index];
  if (statsRow == 0)
    c.fetch_add(amount, std::memory_order_relaxed);
  else
    c.store(int32_t(uint32_t(c.load(std::memory_order_relaxed)) + uint32_t(amount)), std::memory_order_relaxed);
}
// The counter's current value: the wrapping sum of its rows since the last clear.
int32_t statsValue(int32_t index);
// What board b's acquisition thread and its sender counted in counter index
// since the last clear (in single-thread mode board 1 holds every board's).
int32_t statsBoardValue(int32_t b, int32_t index);
// Clears every counter: each row's current value becomes its zero. Any thread.
void statsClear();
// Sets every row and its zero to 0. Only while no thread counts (start-up, tests).
void statsReset();

// DACQ_Stats index of the events dropped because they do not fit even an empty
// output block (a small Output_BufferSize, or many long traces in single-thread mode).
constexpr int32_t STATS_EVENT_TOO_LONG = 7;
// DACQ_Stats indices of the blocks handed to the transfer client that it could
// not send (no server, no connection, send failed or timed out), one per
// hand-over, and of their bytes (the transfer client counts them); counters 4
// and 5 count hand-overs whatever became of them.
constexpr int32_t STATS_BLOCKS_NOT_SENT = 40;
constexpr int32_t STATS_BYTES_NOT_SENT = 41;
// DACQ_Stats index of the blocks read in full that the raw-data file did not
// take (a failed or short write while it was open).
constexpr int32_t STATS_RAW_NOT_STORED = 42;

// ================================================================ console and messages
// Any thread, unless a line says otherwise.

// Bounded formatting: at most n-1 characters and a terminator. Returns 0,
// 0x8007007A when the text was cut, 0x80070057 when n is outside 1..2147483647.
constexpr uint32_t STATUS_INVALID_ARG = 0x80070057u;
constexpr uint32_t STATUS_BUFFER_TOO_SMALL = 0x8007007Au;
uint32_t formatBounded(char* buffer, size_t n, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Characters before the terminator within the first n; STATUS_INVALID_ARG when
// n is 0 or no terminator lies within n.
uint32_t boundedLength(const char* text, size_t n, size_t* length);
// Says that a text does not fit where it is to be copied, on standard output
// and to the logger (source 9, severity 5): "<what> is N characters; at most
// M are allowed: not used" (N shown as "256 or more" for a NetVar text that
// has no terminator); the action running now, if any, counts as refused.
// The caller then leaves the text unused. Main thread.
void refuseLongText(const char* what, size_t length, size_t most);
// Copies the text NetVar name into dest (size bytes, terminator included)
// when it fits. Returns 0; or -1 after refuseLongText when it has size
// characters or more, leaving dest as it was.
int32_t readNetStringWhole(const char* name, char* dest, size_t size);
// Formats into a 255-character buffer and writes it with one direct console write.
void consolePrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A line of the printed output, for lines printed per block by a board's
// thread: formatted into a buffer of its own, cut at 255 characters, and
// handed whole to the console stream (where repeats fold) without holding
// the standard-output lock while it is formatted; before consoleInit, written
// with one write(2). What printf left buffered is flushed first, so the order
// of the lines is kept.
void printLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Puts standard output behind the console stream: line-buffered, the lines an
// action prints on the main thread kept as its reply, and a line that another
// thread (a board's) repeats within a second folded into one line a second
// with its count. The calling thread is the main thread. Returns 0, or -1 when
// the stream cannot be made.
int32_t consoleInit();
// Prints the counts of folded lines whose second is over; cheap when there are none.
void consoleFoldTick();
// Prints every count still pending (at termination).
void consoleFoldFlush();
// "%s failed with error %d: %s\n" for the calling thread's last error: to the
// console and the logger (main thread only: it uses messageText), or to the
// console only (any thread).
void reportSystemError(const char* what);
void reportSystemErrorToConsole(const char* what);

// ================================================================ action replies
// Main thread only. The main thread keeps what an action prints (through the
// console stream) and how it ended; dispatchSignal publishes both in
// EXEC_Reply and EXEC_Outcome before it acknowledges. Any subsystem's action
// procedure may mark the running action refused or failed.

constexpr int32_t OUTCOME_DONE = 0;
constexpr int32_t OUTCOME_REFUSED = 1;  // not done: not allowed now, or a request it does not take
constexpr int32_t OUTCOME_FAILED = 2;   // tried and failed
// Starts the reply of an action: empty, done.
void replyBegin();
// Marks the action refused or failed (the worse outcome stays) and adds the
// line, formatted, to the reply only: the console does not show it. format may be nullptr.
void replyRefused(const char* format, ...) __attribute__((format(printf, 1, 2)));
void replyFailed(const char* format, ...) __attribute__((format(printf, 1, 2)));
int32_t replyOutcome();
const char* replyCurrentText();
// Publishes the reply and its outcome and counts it in EXEC_ReplySerial; ends the reply.
void replyPublish();
