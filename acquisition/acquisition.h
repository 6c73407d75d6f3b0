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

#include "board/board.h"
#include "core/core.h"

// ---------------------------------------------------------------- threads and loop

extern std::atomic<int32_t> threadRunning[9];  // 1 from just before creation until joined
extern std::thread threadHandle[9];
extern int32_t threadBoard[9];
extern PerBoard<int32_t> eventFill;     // words appended in the current pass
extern PerBoard<uint32_t> eventCount;   // events of the board in the current run (wrapping)

void startAcquisitionThreads();
void waitAcquisitionThreads();
void joinLeftoverThreads();  // the threads a Reset left running (Go, Setup)
int32_t acquisitionLoop(int32_t* board);

// ---------------------------------------------------------------- RTDEx readout
// The cells of a block are read straight from its raw words, never copied out:
// readout width 4 packs two 16-bit cells into a word (the first in the low
// half), every other width has one cell a word (in its low half).

extern uint32_t rtdexBuffer[9][RTDEX_BLOCK_WORDS_MAX];   // the raw block as read

// Cell k of a block of raw words, packed (width 4) or not. Requires k inside
// the block: k < 2 * RTDEX_BLOCK_WORDS_MAX packed, RTDEX_BLOCK_WORDS_MAX otherwise.
inline uint32_t rawCell(const uint32_t* raw, bool packed, int32_t k) {
  return packed ? (raw[k >> 1] >> ((k & 1) * 16)) & 0xFFFF : raw[k] & 0xFFFF;
}
// The most cells a block of board b can hold: 2 * RTDEX_BLOCK_WORDS_MAX at
// width 4, RTDEX_BLOCK_WORDS_MAX otherwise.
inline int32_t blockCellsMax(int32_t b) {
  return readoutWidth[b] == 4 ? 2 * RTDEX_BLOCK_WORDS_MAX : RTDEX_BLOCK_WORDS_MAX;
}

int32_t readBoardEvent(int32_t b);
// Makes the rtdexBlockWords[b] words of rtdexBuffer[b] the current block:
// DataAvailable[b] = its cells (two a word for readout width 4, one otherwise),
// DataOffset[b] = 0. Nothing is copied.
void startBlock(int32_t b);

// ---------------------------------------------------------------- decoding and formatting

// Decodes the event of board b that starts at cell h of its block in
// rtdexBuffer[b] (L cells, fixup f) and writes it at the output position: the
// event buffer, or in place in the board's output block when eventToBlock[b]
// allows it and the event fits there (then eventInBlock[b] says where). Returns
// the words written.
int32_t formatEvent(int32_t b, int32_t h, int32_t L, int32_t f);

// Building events in place (per-board threads only): eventToBlock[b] is set by
// board b's loop for a pass when the event, if it fits, may be built straight
// in its output block at blockEventPlace (the transfer is on, one copy of each
// event, format 3 or 4); eventInBlock[b] is then where it was built (nullptr:
// in the event buffer). appendEvent
// frames such an event where it lies instead of copying it from eventBuffer.
extern PerBoard<int32_t> eventToBlock;
extern PerBoard<uint32_t*> eventInBlock;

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
// Where board b's next event goes into its output block without a flush:
// behind the block's fill and, in format 3, behind the room for its event
// word. Stores in *room the most words such an event may have (0 when none
// fits, the block is busy or the format frames no events).
uint32_t* blockEventPlace(int32_t b, int32_t* room);
void dacq_int(int32_t b);
// Both read the server text under tsServerLock themselves: call them without holding it.
int32_t openTransferStream(const char* server, int32_t port, int32_t b);
void closeTransferStream(int32_t b);

// ---------------------------------------------------------------- overlapped sending
// With Xfer_Overlap N > 0 each board has a ring of N output blocks and a
// sender thread: dacq_int closes the block and passes it to the sender, which
// makes the hand-overs and counts them, while the board's thread fills the
// next block. A full ring makes the board's thread wait; nothing is dropped.
// With 0 (or no ring) dacq_int hands over on the board's thread itself.

constexpr int32_t OUTPUT_RING_MAX = 64;  // larger Xfer_Overlap values are taken as 64

struct alignas(64) OutputRing {
  // Constant while the ring runs (set by outputRingStart on the board's thread).
  int32_t slots = 0;             // blocks in the ring; 0: no ring, hand over in place
  int32_t slotBytes = 0;         // stride of the slots, header room included
  uint8_t* memory = nullptr;     // slots x slotBytes, allocated at the start of the run
  std::thread sender;
  // Per slot, written by the board's thread before it publishes the slot.
  int32_t bytes[OUTPUT_RING_MAX];
  uint8_t handOvers[OUTPUT_RING_MAX];  // bit 0: DACQ_TxEnable, bit 1: DACQ_EBTxEnable at the flush
  // The board's thread's line: blocks published (only grows; published - done
  // is the number in flight), the stop request, and its own park on a full
  // ring: boardParked is 1 while it sleeps until done reaches wantDone (half
  // the ring free); the sender sets it to 0 and wakes it. The block counts are
  // 64-bit: a 32-bit count would wrap within a long run, and its slot (count
  // modulo the slots) would then jump when the slots are not a power of two.
  alignas(64) std::atomic<uint64_t> published{0};
  std::atomic<int32_t> stop{0};      // hand over what is left, then end
  std::atomic<uint64_t> wantDone{0};
  std::atomic<uint32_t> boardParked{0};
  std::atomic<uint32_t> boardParks{0};  // times it parked (tests, benchmarks)
  // The sender's line: blocks it is done with (only grows), and its park while
  // nothing is published: senderParked is 1 while it sleeps; the board's
  // thread sets it to 0 and wakes it. Neither side makes a system call for
  // the other unless the other is parked.
  alignas(64) std::atomic<uint64_t> done{0};
  std::atomic<uint32_t> senderParked{0};
  std::atomic<uint32_t> senderParks{0};  // times it parked (tests, benchmarks)
};
extern OutputRing outputRing[9];

// Starts board b's ring of Xfer_Overlap blocks and its sender, and points
// blockStart[b] at the first slot. Returns the slots (0: Xfer_Overlap is 0,
// or the ring could not be had, reported, and blocks are handed over in place).
// The run's blocks are counted from firstBlock (0; tests start near a wrap).
// Thread: board b's acquisition thread, at the start of its run.
int32_t outputRingStart(int32_t b, uint64_t firstBlock = 0);
// Waits until the sender has handed over every published block, ends the
// sender, frees the ring and points blockStart[b] at the slot of board b
// again. Safe when no ring runs. Thread: board b's acquisition thread.
void outputRingStop(int32_t b);
