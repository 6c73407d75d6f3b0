// Acquisition: the per-board acquisition threads and their loop, the RTDEx
// block readout, event decoding and formatting, and the output blocks.
//
// Each board's readout state, event buffer, output block and stream belong to
// that board's acquisition thread alone (single-thread mode: the one thread,
// board 1). Per-board tables have nine entries indexed by the board number.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "core/core.h"

// ---------------------------------------------------------------- threads and loop

extern std::atomic<int32_t> threadRunning[9];  // 1 from just before creation until joined
extern std::thread threadHandle[9];
extern int32_t threadBoard[9];
extern PerBoard<int32_t> eventFill;     // words appended in the current pass
extern PerBoard<int32_t> eventCount;    // events of the board in the current run

void startAcquisitionThreads();
void waitAcquisitionThreads();
int32_t acquisitionLoop(int32_t* board);

// ---------------------------------------------------------------- RTDEx readout

extern uint32_t rtdexBuffer[9][RTDEX_BLOCK_WORDS_MAX];   // the raw block as read
extern uint32_t blockCells[9][2 * RTDEX_BLOCK_WORDS_MAX];

int32_t readBoardEvent(int32_t b);
// Unpacks the rtdexBlockWords[b] words of rtdexBuffer[b] into blockCells[b]
// (two cells a word for readout width 4, one otherwise) and makes them the
// current block: DataAvailable[b] = cells, DataOffset[b] = 0.
void unpackBlock(int32_t b);

// ---------------------------------------------------------------- decoding and formatting

// Decodes the event of board b that starts at cell h of blockCells[b] (L cells,
// fixup f) and writes it at the output position. Returns the words written.
int32_t formatEvent(int32_t b, int32_t h, int32_t L, int32_t f);

// What the readout and formatting leave out of a run, per board, so that the
// user is told: a bit per reason already reported this run (the first time
// prints a line saying what is left out from then on) and how many events,
// blocks or block dumps were left out. Cleared at thread start; the loop
// prints the count at its end when it is not 0.
constexpr int32_t LEFT_OUT_SHORT_TRACE = 1;   // trace length below 8 cells: blocks dropped
constexpr int32_t LEFT_OUT_GROUP = 2;         // format-3 group outside 0..255
constexpr int32_t LEFT_OUT_MODULE = 4;        // format-4 module number outside 0..63
constexpr int32_t LEFT_OUT_BUFFER = 8;        // event buffer full
extern int32_t leftOutReported[9];
extern int32_t leftOutCount[9];

// ---------------------------------------------------------------- output blocks

alignas(64) extern uint8_t outputArea[9 * OUTPUT_SLOT_BYTES];
extern uint32_t* blockStart[9];
extern PerBoard<int32_t> blockFill;     // words of data in the block
extern PerBoard<int32_t> blockEvents;   // events appended since the last flush
extern PerBoard<int32_t> blockBusy;

void outputAreaInit();  // start-up step 5: blockStart, fills and flags
void xfer_event(int32_t b);
void appendEventFormat3(int32_t b);
void appendEventFormat4(int32_t b);
void appendEndMarker(int32_t b);
void dacq_int(int32_t b);
// Both read the server text under tsServerLock themselves: call them without holding it.
int32_t openTransferStream(const char* server, int32_t port, int32_t b);
void closeTransferStream(int32_t b);
