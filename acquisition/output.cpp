// Output blocks: the nine slots of the output area, the framing of events in a
// board's block (format 3 behind an event word, format 4 as it is), the end
// marker, the flush with its two hand-overs (dacq_int, traced as xfer_block),
// and the opening and closing of a board's transfer stream.
//
// Invariants: the data of board b's block starts blockHeaderRoom bytes into
// slot b, so the transfer client writes its header in place in front of it and
// the block is never copied; an event is appended only when it, its event word
// (format 3) and the end marker stay below the block's data length, so the end
// marker always fits and nothing is ever written past the block.
//
// Threads: board b's block, fill, event count and busy flag belong to board b's
// acquisition thread (single-thread mode: the one thread, board 1).
// boardBlocksSent is also read by the heartbeat thread (atomic).
//
// Overlapped sending (Xfer_Overlap N > 0): board b's blocks live in a ring of
// N slots allocated at the start of the run. dacq_int writes the end marker,
// clears the rest of the block, notes which hand-overs to make and publishes
// the slot; the board's sender thread makes the hand-overs in publishing
// order, counts them (4, 5, 14, boardBlocksSent) and releases the slot. The
// board's thread then fills the next slot, waiting while all N are in flight.
// The bytes a stream carries are those of in-place hand-over: the same blocks,
// in the same order, each with its unused tail cleared. A waiting thread spins
// for about two microseconds and then parks (a futex); the other side makes a
// wake-up call only when it finds it parked, so while both are busy a block
// costs no system call besides the send.
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>

#include "acquisition/acquisition.h"
#include "core/core.h"
#include "monitor/monitor.h"
#include "transfer/transfer.h"
#include "transfer/wire.h"

alignas(64) uint8_t outputArea[9 * OUTPUT_SLOT_BYTES];
uint32_t* blockStart[9];
PerBoard<int32_t> blockFill;
PerBoard<int32_t> blockEvents;
PerBoard<int32_t> blockBusy;
OutputRing outputRing[9];

// Events dropped because they do not fit an empty block, per board (board's thread).
static int32_t eventsTooLong[9];
// Whether board b's thread opened its stream at its start (board's thread).
static bool streamOpened[9];

static bool validBoard(int32_t b) { return b >= 1 && b <= 8; }

// Bytes of event data the block may hold: blockDataLength, never more than the slot.
static int32_t blockLimit() {
  int32_t room = OUTPUT_SLOT_BYTES - blockHeaderRoom;
  return blockDataLength < room ? blockDataLength : room;
}

void outputAreaInit() {
  for (int32_t b = 0; b <= 8; b++) {
    blockStart[b] = reinterpret_cast<uint32_t*>(outputArea + OUTPUT_SLOT_BYTES * b + blockHeaderRoom);
    blockFill[b] = 0;
    blockEvents[b] = 0;
    blockBusy[b] = 0;
    threadRunning[b] = 0;
    eventLength[b] = 0;
  }
}

// An event that does not fit even an empty block is dropped, counted and shown.
static void dropEventTooLong(int32_t b, int32_t n) {
  statsAdd(STATS_EVENT_TOO_LONG);
  eventsTooLong[b]++;
  if (eventsTooLong[b] % 1000 == 1)
    printf("xfer_event: event of %d words does not fit an output block of %d bytes - dropped (%d so far)\n",
           n, blockLimit(), eventsTooLong[b]);
}

// One append of board b's event in format 3 (extra: 4, the event word) or
// format 4 (extra: 0). Flushes the block first when the event, its event word
// and the end marker would not stay below the data length. Returns true when
// the event went into the block; false for an empty event (counted in 6) and
// for one that does not fit even an empty block (dropped, counted in 7).
static bool appendEvent(int32_t b, int32_t extra) {
  int32_t n = eventLength[b];
  if (eventInBlock[b] != nullptr) {
    // Built in place by the formatting, where this append would have put it
    // (blockEventPlace): only its event word is written.
    eventInBlock[b] = nullptr;
    if (extra) blockStart[b][blockFill[b]] = format3EventWord(uint32_t(n));
    blockFill[b] += extra / 4 + n;
    return true;
  }
  if (n == 0) {
    statsAdd(6);
    return false;
  }
  if ((blockFill[b] + n) * 4 + extra + 4 >= blockLimit()) dacq_int(b);
  if ((blockFill[b] + n) * 4 + extra + 4 >= blockLimit()) {
    dropEventTooLong(b, n);
    return false;
  }
  uint32_t* to = blockStart[b] + blockFill[b];
  if (extra) {
    *to++ = format3EventWord(uint32_t(n));
    blockFill[b] += 1;
  }
  memcpy(to, eventBuffer[b], size_t(n) * 4);
  blockFill[b] += n;
  return true;
}

uint32_t* blockEventPlace(int32_t b, int32_t* room) {
  *room = 0;
  if (!validBoard(b) || blockBusy[b] != 0 || (formatOption != 3 && formatOption != 4)) return nullptr;
  const int32_t extra = formatOption == 3 ? 4 : 0;
  // appendEvent takes n words without a flush when (fill + n) * 4 + extra + 4 < the limit.
  const int32_t bytes = blockLimit() - extra - 4 - 4 * blockFill[b];
  if (bytes > 0) *room = (bytes - 1) / 4;
  return blockStart[b] + blockFill[b] + extra / 4;
}

void appendEventFormat3(int32_t b) {
  if (validBoard(b)) appendEvent(b, 4);
}

void appendEventFormat4(int32_t b) {
  if (validBoard(b)) appendEvent(b, 0);
}

void xfer_event(int32_t b) {
  if (!validBoard(b) || threadRunning[b] == 0) return;
  if (*traceVar == 1)
    printf("xfer_event for event of length %d - output buffer contains %d\n", eventLength[b], blockFill[b]);
  if (eventLength[b] == 0 && *ignoreNullEventsVar == 1) {
    statsAdd(6);
    return;
  }
  // Each repetition goes in behind its own event word (format 3) and may flush
  // the block before it. Only appended events count in blockEvents, so a flush
  // never hands over a block that holds no event.
  int32_t k = *multFactorVar;
  if (eventInBlock[b] != nullptr && k != 1) {
    // Several copies (or none) of an event built in place: from the event buffer, as always.
    memcpy(eventBuffer[b], eventInBlock[b], size_t(eventLength[b]) * 4);
    eventInBlock[b] = nullptr;
  }
  for (int32_t i = 0; i < k; i++) {
    bool appended = false;
    if (formatOption == 3)
      appended = appendEvent(b, 4);
    else if (formatOption == 4)
      appended = appendEvent(b, 0);
    if (appended) blockEvents[b] += 1;
  }
}

void appendEndMarker(int32_t b) {
  if (!validBoard(b) || threadRunning[b] != 1) return;
  if (formatOption != 3 && formatOption != 4) return;
  if ((blockFill[b] + 1) * 4 > OUTPUT_SLOT_BYTES - blockHeaderRoom) return;  // never past the slot
  blockStart[b][blockFill[b]] = formatOption == 3 ? F3_END_MARKER : F4_END_MARKER;
  blockFill[b] += 1;
}

// One hand-over of a block to stream b; counts a non-zero status in 14 (the
// transfer client counts a block it could not send in 40 and 41).
static int32_t handOver(int32_t b, uint32_t* data, int32_t bytes) {
  int32_t status = transferMultiTxData(b, data, 1, bytes);
  if (*traceVar == 1) printf("dacq_int: transferMultiTxData returned status = %d\n", status);
  if (status != 0) statsAdd(14);
  return status;
}

constexpr uint8_t HAND_OVER_TX = 1;
constexpr uint8_t HAND_OVER_EB = 2;

// The hand-overs of one closed block (bit HAND_OVER_TX: the transfer stream,
// HAND_OVER_EB: the event-builder stream, both to stream b) and its counting:
// 4, boardBlocksSent and 5 when at least one returned 0.
static void handOverBlock(int32_t b, uint32_t* data, int32_t bytes, uint8_t which) {
  int32_t s1 = 1;
  if (which & HAND_OVER_TX) s1 = handOver(b, data, bytes);
  int32_t s2 = 1;
  if (which & HAND_OVER_EB) s2 = handOver(b, data, bytes);
  if (s1 == 0 || s2 == 0) {
    statsAdd(4);
    boardBlocksSent[b] += 1;
    statsAdd(5, bytes);
  }
}

// ---------------------------------------------------------------- the ring

static inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Spin rounds (a pause and a look at the condition) worth about
// RING_SPIN_NS, measured once by the first ring of the process: a waiting
// side spins that long before it parks, so that a block that comes within a
// microsecond or two costs no system call, and a longer wait costs no core.
constexpr int64_t RING_SPIN_NS = 2000;
static std::atomic<int32_t> ringSpinRounds{0};

static void measureRingSpin() {
  if (ringSpinRounds.load(std::memory_order_relaxed) != 0) return;
  constexpr int32_t probe = 2048;
  const auto t0 = std::chrono::steady_clock::now();
  for (int32_t i = 0; i < probe; i++) cpuRelax();
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
  int64_t rounds = ns > 0 ? probe * RING_SPIN_NS / ns : probe;
  rounds = rounds < 16 ? 16 : rounds > 100000 ? 100000 : rounds;
  ringSpinRounds.store(int32_t(rounds), std::memory_order_relaxed);
}

// Waits until ready() holds: spins for about RING_SPIN_NS, then parks on
// parked (1 while parked) until the other side, having made ready() true,
// sets it to 0 and wakes it (wakeIfParked). Every park is counted in parks.
template <class Ready>
static void waitUntil(std::atomic<uint32_t>& parked, std::atomic<uint32_t>& parks, Ready ready) {
  for (int32_t i = ringSpinRounds.load(std::memory_order_relaxed); i > 0; i--) {
    if (ready()) return;
    cpuRelax();
  }
  for (;;) {
    // The store of 1 and the other side's store of what ready() reads are
    // both sequentially consistent, as are the two loads after them: either
    // ready() sees the other side's store, or the other side sees 1 here.
    parked.store(1, std::memory_order_seq_cst);
    if (ready()) {
      parked.store(0, std::memory_order_relaxed);
      return;
    }
    parks.fetch_add(1, std::memory_order_relaxed);
    parkOnWord(&parked, 1);
  }
}

// Wakes the other side when it is parked; nothing but a load when it is not.
// Call after the store that makes its condition true (sequentially consistent).
static void wakeIfParked(std::atomic<uint32_t>& parked) {
  if (parked.load(std::memory_order_seq_cst) != 0 && parked.exchange(0, std::memory_order_seq_cst) != 0)
    wakeOneOnWord(&parked);
}

static uint8_t* ringSlot(const OutputRing& r, uint64_t k) {
  return r.memory + size_t(k % uint64_t(r.slots)) * size_t(r.slotBytes);
}

// The sender of board b: hands the published blocks over in order and
// releases each slot after it; ends when told to and nothing is left.
static void ringSender(int32_t b) {
  statsRow = STATS_SENDER_ROW0 + b;  // counts 4, 5, 14, 40 and 41 of board b in a row of its own
  OutputRing& r = outputRing[b];
  uint64_t next = r.done.load(std::memory_order_relaxed);
  for (;;) {
    waitUntil(r.senderParked, r.senderParks, [&] {
      return r.published.load(std::memory_order_seq_cst) != next || r.stop.load(std::memory_order_seq_cst) != 0;
    });
    if (r.published.load(std::memory_order_acquire) == next) return;  // stopped and drained
    const size_t k = size_t(next % uint64_t(r.slots));
    handOverBlock(b, reinterpret_cast<uint32_t*>(ringSlot(r, next) + blockHeaderRoom), r.bytes[k], r.handOvers[k]);
    next++;
    r.done.store(next, std::memory_order_seq_cst);
    // The board's thread parks only on a full ring, until half of it is free.
    if (r.boardParked.load(std::memory_order_seq_cst) != 0 &&
        next >= r.wantDone.load(std::memory_order_relaxed))
      wakeIfParked(r.boardParked);
  }
}

// Size of a ring slot: the header room and the block, rounded to a cache line.
static int32_t ringSlotBytes() {
  int32_t bytes = blockHeaderRoom + blockLimit();
  if (outputBufferSize > bytes) bytes = outputBufferSize;
  return (bytes + 63) / 64 * 64;
}

int32_t outputRingStart(int32_t b, uint64_t firstBlock) {
  if (!validBoard(b)) return 0;
  OutputRing& r = outputRing[b];
  if (r.slots != 0) outputRingStop(b);
  int32_t n = xferOverlap < 0 ? 0 : xferOverlap > OUTPUT_RING_MAX ? OUTPUT_RING_MAX : xferOverlap;
  if (n == 0) return 0;
  const int32_t stride = ringSlotBytes();
  auto* memory = static_cast<uint8_t*>(std::aligned_alloc(64, size_t(n) * size_t(stride)));
  if (memory == nullptr) {
    printf("Board %d: no memory for %d output blocks in flight - blocks are sent one at a time\n", b, n);
    return 0;
  }
  memset(memory, 0, size_t(n) * size_t(stride));  // every page touched now, not in the run
  r.memory = memory;
  r.slotBytes = stride;
  r.slots = n;
  r.published.store(firstBlock);
  r.done.store(firstBlock);
  r.wantDone.store(firstBlock);
  r.stop.store(0);
  r.boardParked.store(0);
  r.senderParked.store(0);
  r.boardParks.store(0);
  r.senderParks.store(0);
  measureRingSpin();
  try {
    r.sender = std::thread(ringSender, b);
  } catch (const std::system_error& error) {
    platformSetLastError(error.code().value());
    reportSystemErrorToConsole("CreateThread");
    r.slots = 0;
    r.memory = nullptr;
    free(memory);
    return 0;
  }
  blockStart[b] = reinterpret_cast<uint32_t*>(ringSlot(r, firstBlock) + blockHeaderRoom);
  return n;
}

void outputRingStop(int32_t b) {
  if (!validBoard(b)) return;
  OutputRing& r = outputRing[b];
  if (r.slots == 0) return;
  r.stop.store(1, std::memory_order_seq_cst);
  wakeIfParked(r.senderParked);
  if (r.sender.joinable()) r.sender.join();
  free(r.memory);
  r.memory = nullptr;
  r.slots = 0;
  blockStart[b] = reinterpret_cast<uint32_t*>(outputArea + OUTPUT_SLOT_BYTES * b + blockHeaderRoom);
}

// Publishes board b's closed block to its sender and points blockStart[b] at
// the next slot once that slot is free (back-pressure: waits while the ring is
// full). Thread: board b's acquisition thread.
static void ringPublish(int32_t b, int32_t bytes, uint8_t which) {
  OutputRing& r = outputRing[b];
  const uint64_t k = r.published.load(std::memory_order_relaxed);
  r.bytes[k % uint64_t(r.slots)] = bytes;
  r.handOvers[k % uint64_t(r.slots)] = which;
  r.published.store(k + 1, std::memory_order_seq_cst);
  wakeIfParked(r.senderParked);  // a busy sender finds the block itself
  // Slot k + 1 is free once the sender is done with block k + 1 - slots. When
  // it is not, wait until half the ring is free: the board's thread then
  // fills several blocks in a row while the sender still has as many to send,
  // instead of waking for every block.
  const uint64_t n = uint64_t(r.slots);
  if (k + 1 - r.done.load(std::memory_order_acquire) >= n) {
    const uint64_t target = k + 1 - n + (n / 2 > 0 ? n / 2 : 1);
    r.wantDone.store(target, std::memory_order_relaxed);
    waitUntil(r.boardParked, r.boardParks,
              [&] { return r.done.load(std::memory_order_seq_cst) >= target; });
  }
  blockStart[b] = reinterpret_cast<uint32_t*>(ringSlot(r, k + 1) + blockHeaderRoom);
}

void dacq_int(int32_t b) {
  if (!validBoard(b) || threadRunning[b] == 0) return;
  if (blockBusy[b] == 1) {
    printf("xfer_block busy\n");
    return;
  }
  blockBusy[b] = 1;
  if (blockEvents[b] == 0) {
    blockBusy[b] = 0;
    return;
  }
  appendEndMarker(b);
  int32_t bytes = 4 * blockFill[b];
  // The unused rest of the block goes on the wire too: cleared, so that it
  // never carries an earlier block's events.
  if (bytes < blockLimit()) memset(reinterpret_cast<uint8_t*>(blockStart[b]) + bytes, 0, size_t(blockLimit() - bytes));
  if (*traceVar == 1)
    printf("xfer_block: calling transferTxData- address = 0x%016" PRIXPTR "; length = %d\n",
           reinterpret_cast<uintptr_t>(blockStart[b]), bytes);
  const uint8_t which = uint8_t((*txEnableVar != 0 ? HAND_OVER_TX : 0) | (*ebTxEnableVar != 0 ? HAND_OVER_EB : 0));
  if (outputRing[b].slots != 0)
    ringPublish(b, bytes, which);
  else
    handOverBlock(b, blockStart[b], bytes, which);
  blockFill[b] = 0;
  blockEvents[b] = 0;
  blockBusy[b] = 0;
}

int32_t openTransferStream(const char* server, int32_t port, int32_t b) {
  char name[sizeof tsServer];
  {
    std::lock_guard<std::mutex> hold(tsServerLock);
    snprintf(name, sizeof name, "%s", server ? server : "");
  }
  if (!validBoard(b)) return 0;
  // Whatever the stream served before, this run starts from what the settings say now.
  transferMultiForget(b);
  streamOpened[b] = name[0] != 0;
  if (name[0] == 0) return 0;
  int32_t p = port + b - 1;
  consolePrintf("Data Acquisition using transport stream server %s on port %d for board %d initialising\n",
                name, p, b);
  transferMultiSetBlockSize(b, outputBufferSize);
  transferMultiSetMode(b, xferOption);
  transferMultiSetPort(b, p);
  transferMultiSetOverlap(b, xferOverlap);
  transferMultiSetNice(b, xferPriority);
  return transferMultiOpen(b, name);
}

// Closes the stream whatever the server settings became during the run
// (USR2 3 may have emptied them): the connection, server and sequence of this
// run never reach the next one.
void closeTransferStream(int32_t b) {
  if (!validBoard(b)) return;
  transferMultiForget(b);
  if (!streamOpened[b]) return;
  streamOpened[b] = false;
  consolePrintf("Data Acquisition using transport stream server for board %d terminated\n", b);
}
