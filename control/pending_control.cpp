// PENDING: placeholder bodies until the control subsystem lands. Delete this
// file when the real implementations are in place.
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "control/control.h"

int32_t processId = 0;
int32_t consoleHandle = 1;
char messageText[160];
// Cells 0 to 13 each back one pointer below; a new pointer needs an index of its own, or two
// variables would share a value.
static NetInt pendingCell[16];
NetInt* execActionVar = &pendingCell[0];
NetInt* execSignalVar = &pendingCell[1];
static char pendingParameter[256];
char* execParameterVar = pendingParameter;
NetInt* txEnableVar = &pendingCell[2];
NetInt* ebTxEnableVar = &pendingCell[3];
NetInt* ignoreNullEventsVar = &pendingCell[4];
NetInt* histEnableVar = &pendingCell[5];
NetInt* traceVar = &pendingCell[6];
NetInt* aliveVar = &pendingCell[7];
NetInt* dacqStateVar = &pendingCell[8];
NetInt* debugMode3Var = &pendingCell[9];
NetInt* debugMode4Var = &pendingCell[10];
NetInt* multFactorVar = &pendingCell[11];
NetInt* delayTicksVar = &pendingCell[12];
NetInt* pollTicksVar = &pendingCell[13];
static NetInt pendingStats[128];
NetInt* statsSlots[128];
// Runs for its side effect during static initialisation, pointing slot i at cell i before main
// starts.
static int pendingInit = [] { for (int i = 0; i < 128; i++) statsSlots[i] = &pendingStats[i]; return 0; }();
char tsServer[32];
std::atomic<int32_t> tsPort{10305};
int32_t outputBufferSize = 65536;
int32_t formatOption = 3;
int32_t xferOption = 3;
int32_t ebXferOption = 3;
int32_t useGroup = 0;
std::atomic<int32_t> useReadOutThreads{1};
std::atomic<int32_t> pushEnable{0};
int32_t xferPriority = 0;
int32_t xferOverlap = 0;
int32_t blockHeaderRoom = 32;
// Equals outputBufferSize minus blockHeaderRoom, 65504; change the three together.
int32_t blockDataLength = 65536 - 32;
std::mutex tsServerLock;
std::atomic<int32_t> runState{0};
std::atomic<int32_t> readoutPause{0};
int32_t currentSignal = 0;
FILE* rawDataFile = nullptr;
std::mutex rawDataLock;
char rawDataFileName[96];

void netvarsInit() {}
// Must never return, because the header declares it noreturn.
void dacqMain() { for (;;) std::this_thread::sleep_for(std::chrono::seconds(1)); }
int32_t createSignalEvents() { return -1; }
void waitForSignal() { currentSignal = 0; }
void dispatchSignal() {}
void dispatchUsr1(int32_t) {}
void dispatchUsr2(int32_t) {}
uint32_t formatBounded(char* b, size_t n, const char* f, ...) {
  va_list ap; va_start(ap, f); vsnprintf(b, n, f, ap); va_end(ap); return 0;
}
// Writes through l unconditionally, so it must not be null; without a terminator in n characters
// the length is n.
uint32_t boundedLength(const char* t, size_t n, size_t* l) { *l = strnlen(t, n); return 0; }
void consolePrintf(const char*, ...) {}
void reportSystemError(const char* what) { printf("%s failed\n", what); }
void reportSystemErrorToConsole(const char* what) { printf("%s failed\n", what); }
void terminateProcess() { exit(16); }
