// PENDING: placeholder bodies until the acquisition loop, readout and
// formatting land. Delete this file when the real implementations are in place.
#include "acquisition/acquisition.h"

std::atomic<int32_t> threadRunning[9];
std::thread threadHandle[9];
int32_t threadBoard[9];
int32_t eventFill[9];
int32_t eventLength[9];
int32_t eventCount[9];
uint32_t eventBuffer[9][EVENT_BUFFER_WORDS];
std::atomic<int32_t> traceLevel{0};
std::atomic<int32_t> pushRequest[9];
void startAcquisitionThreads() {}
void waitAcquisitionThreads() {}
int32_t acquisitionLoop(int32_t*) { return 0; }
int32_t rtdexBlockWords[9];
uint32_t rtdexBuffer[9][RTDEX_BLOCK_WORDS_MAX];
uint32_t blockCells[9][2 * RTDEX_BLOCK_WORDS_MAX];
int32_t DataAvailable[9];
int32_t DataOffset[9];
int32_t readBoardEvent(int32_t) { return 0; }
uint64_t lastSyncTimestamp[9];
uint64_t lastEventTimestamp[9];
int32_t formatEvent(int32_t, int32_t, int32_t, int32_t) { return 0; }
