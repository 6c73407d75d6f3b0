// Definitions of the shared state declared in core/core.h, with the values
// they hold before start-up binds and reads the NetVars.
#include <unistd.h>

#include "core/core.h"

// ---------------------------------------------------------------- the process

int32_t processId = 0;
int32_t consoleHandle = STDOUT_FILENO;
char messageText[160];

// ---------------------------------------------------------------- NetVar bindings

static NetInt unboundCells[16];  // what the bindings point at before netvarsInit
static char unboundParameter[NETVAR_STRING_BYTES];

// Until netvarsInit rebinds them, the bindings point at cells of their own, so a load or store
// made earlier lands in real storage. Indexes 0 to 13 are used here, 14 and 15 further down; a new
// binding needs a larger array and an unused index.
NetInt* execActionVar = &unboundCells[0];
NetInt* execSignalVar = &unboundCells[1];
char* execParameterVar = unboundParameter;
NetInt* txEnableVar = &unboundCells[2];
NetInt* ebTxEnableVar = &unboundCells[3];
NetInt* ignoreNullEventsVar = &unboundCells[4];
NetInt* histEnableVar = &unboundCells[5];
NetInt* traceVar = &unboundCells[6];
NetInt* aliveVar = &unboundCells[7];
NetInt* dacqStateVar = &unboundCells[8];
NetInt* debugMode3Var = &unboundCells[9];
NetInt* debugMode4Var = &unboundCells[10];
NetInt* multFactorVar = &unboundCells[11];
NetInt* delayTicksVar = &unboundCells[12];
NetInt* pollTicksVar = &unboundCells[13];
static char unboundReply[ACTION_REPLY_BYTES];
char* execReplyVar = unboundReply;
NetInt* execOutcomeVar = &unboundCells[14];
NetInt* execReplySerialVar = &unboundCells[15];
static NetInt unboundStats[STATS_COUNTERS];
NetInt* statsSlots[128] = {};
// Exists only for its initialiser, which runs during dynamic initialisation; until then the slots
// are null. The loop needs STATS_COUNTERS to be at least 128.
static int statsSlotsUnbound = [] {
  for (int i = 0; i < 128; i++) statsSlots[i] = &unboundStats[i];
  return 0;
}();

// ---------------------------------------------------------------- NetVar copies and derived values

char tsServer[32];
std::atomic<int32_t> tsPort{0};
int32_t outputBufferSize = OUTPUT_SLOT_BYTES;
int32_t formatOption = 3;
int32_t xferOption = 3;
int32_t ebXferOption = 3;
int32_t useGroup = 0;
std::atomic<int32_t> useReadOutThreads{0};
std::atomic<int32_t> pushEnable{0};
int32_t xferPriority = 0;
int32_t xferOverlap = 0;
// Header room and data length together fill one output slot, so changing one start value means
// changing the other.
int32_t blockHeaderRoom = 32;
int32_t blockDataLength = OUTPUT_SLOT_BYTES - 32;
std::mutex tsServerLock;

// ---------------------------------------------------------------- run state and raw-data file

std::atomic<int32_t> runState{0};
std::atomic<int32_t> readoutPause{0};

std::atomic<FILE*> rawDataFile{nullptr};
std::mutex rawDataLock;
char rawDataFileName[96];
std::atomic<FILE*> rawIndexFile{nullptr};
static NetInt unboundRawDataError;
NetInt* rawDataErrorVar = &unboundRawDataError;
std::atomic<int32_t> rawDataFailReported{0};

// Stores the code only when it differs from the current one, so a failure repeating with the same
// code does not rewrite the cell. Code 0 also clears rawDataFailReported.
void rawDataFailure(int32_t code) {
  if (rawDataErrorVar->load(std::memory_order_relaxed) != code) rawDataErrorVar->store(code);
  if (code == 0) rawDataFailReported.store(0);
}

// ---------------------------------------------------------------- per-board shared tables

uint32_t eventBuffer[9][EVENT_BUFFER_WORDS];
PerBoard<int32_t> eventLength;
int32_t rtdexBlockWords[9];
PerBoard<int32_t> DataAvailable;
PerBoard<int32_t> DataOffset;
PerBoard<uint64_t> lastSyncTimestamp;
PerBoard<uint64_t> lastEventTimestamp;
PerBoard<std::atomic<int32_t>> pushRequest;
PerBoard<std::atomic<int32_t>> boardBlocksSent;
alignas(64) std::atomic<int32_t> traceLevel{0};

// ---------------------------------------------------------------- board settings read by the event paths

int32_t groupBase = 1;
int32_t syncGroupBase = 128;
int32_t greatWordOrder = 0;

// ---------------------------------------------------------------- statistics counters

StatsRow statsCounters[STATS_ROWS];
// Counter values at the last statsClear; reported values are counter minus mark.
StatsRow statsClearedAt[STATS_ROWS];
// Each thread starts on row 0, which statsValue includes but statsBoardValue does not.
thread_local constinit int32_t statsRow = 0;

static_assert(sizeof(StatsRow) % 64 == 0, "rows must not share a cache line");

// The mark first, with acquire, then the counter: the counter read is then at
// least the value the mark was taken from, so a clear between the two reads
// never makes the difference negative.
static uint32_t countedInRow(int32_t row, int32_t index) {
  // Unsigned subtraction stays right when a counter wraps: mark 4294967290 and counter 4 give 10.
  const uint32_t mark = uint32_t(statsClearedAt[row].counter[index].load(std::memory_order_acquire));
  return uint32_t(statsCounters[row].counter[index].load(std::memory_order_relaxed)) - mark;
}

// Sums the rows one after another while counting may go on, so the total is not a snapshot of a
// single moment.
int32_t statsValue(int32_t index) {
  uint32_t sum = 0;
  for (int32_t row = 0; row < STATS_ROWS; row++) sum += countedInRow(row, index);
  return int32_t(sum);
}

// Adds board b's two rows: for b = 3, rows 3 and STATS_SENDER_ROW0 + 3. A board outside 1 to 8
// gives 0 before any row is indexed.
int32_t statsBoardValue(int32_t b, int32_t index) {
  if (b < 1 || b > 8) return 0;
  return int32_t(countedInRow(b, index) + countedInRow(STATS_SENDER_ROW0 + b, index));
}

// Moves the marks and leaves the counters alone, so counting can continue. If 500 is loaded and
// the counter reaches 503 before the mark is stored, the value afterwards is 3 and those counts
// are kept.
void statsClear() {
  for (int32_t row = 0; row < STATS_ROWS; row++)
    for (int32_t i = 0; i < STATS_COUNTERS; i++)
      statsClearedAt[row].counter[i].store(statsCounters[row].counter[i].load(std::memory_order_relaxed),
                                           std::memory_order_release);
}

// Writes the counters themselves, so it needs that no thread counts or reads meanwhile: between
// the two stores, counter 0 against an old mark of 500 would read as -500.
void statsReset() {
  for (int32_t row = 0; row < STATS_ROWS; row++)
    for (int32_t i = 0; i < STATS_COUNTERS; i++) {
      statsCounters[row].counter[i].store(0, std::memory_order_relaxed);
      statsClearedAt[row].counter[i].store(0, std::memory_order_relaxed);
    }
}
