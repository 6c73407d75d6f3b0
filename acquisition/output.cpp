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
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>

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

// Events dropped because they do not fit an empty block, per board (board's thread).
static int32_t eventsTooLong[9];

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

// One hand-over of the block to stream b; counts a non-zero status in 14.
static int32_t handOver(int32_t b, int32_t bytes) {
  int32_t status = transferMultiTxData(b, blockStart[b], 1, bytes);
  if (*traceVar == 1) printf("dacq_int: transferMultiTxData returned status = %d\n", status);
  if (status != 0) statsAdd(14);
  return status;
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
  if (*traceVar == 1)
    printf("xfer_block: calling transferTxData- address = 0x%016" PRIXPTR "; length = %d\n",
           reinterpret_cast<uintptr_t>(blockStart[b]), bytes);
  int32_t s1 = 1;
  if (*txEnableVar != 0) s1 = handOver(b, bytes);
  int32_t s2 = 1;
  if (*ebTxEnableVar != 0) s2 = handOver(b, bytes);
  if (s1 == 0 || s2 == 0) {
    statsAdd(4);
    boardBlocksSent[b] += 1;
    statsAdd(5, bytes);
  }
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
  if (name[0] == 0 || !validBoard(b)) return 0;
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

void closeTransferStream(int32_t b) {
  bool none;
  {
    std::lock_guard<std::mutex> hold(tsServerLock);
    none = tsServer[0] == 0;
  }
  if (none || !validBoard(b)) return;
  transferMultiClose(b);
  consolePrintf("Data Acquisition using transport stream server for board %d terminated\n", b);
}
