// Fuzz target: the board data stream through the readout and formatting.
// The input sets the readout width, trace length, format and its options,
// the thread mode and up to eight boards' blocks; every block is started and
// its events taken one per call, pass after pass, as the acquisition loop
// does. Whatever the cells hold, nothing may crash, read or write outside a
// buffer, or leave the event buffer fill or the block bookkeeping out of range.
//
// Input: 8 setting bytes, then the blocks' bytes, 4096 a board (a short input
// leaves the rest of the blocks 0). Settings: [0] flags (bit 0 width 4, 1
// format 4, 2 useGroup, 3 word order, 4 format-3 dump, 5 format-4 dump, 6
// single-thread mode, 7 position); [1] trace length bits 8..11 in bits 0..3,
// trace level in bits 4..6; [2] trace length bits 0..7; [3] groupBase as a
// signed byte; [4] syncGroupBase - 64; [5] boards - 1 in bits 0..2, bit 7 a
// format other than 3 and 4; [6] position values; [7] bit 7 set: a block of
// 1 + 8 x bits 0..6 words instead of 1024.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "acquisition/acquisition.h"
#include "board/board.h"
#include "control/control.h"
#include "monitor/monitor.h"

namespace {

NetInt debug4Cell{0}, traceCell{0};

void check(bool ok, const char* what) {
  if (ok) return;
  fprintf(stderr, "readout fuzz: %s\n", what);
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (freopen("/dev/null", "w", stdout) == nullptr) abort();  // the trace lines
  debugMode4Var = &debug4Cell;
  traceVar = &traceCell;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  const uint8_t flags = data[0];
  const int32_t boards = 1 + (data[5] & 7);
  const bool single = flags & 0x40;
  formatOption = (flags & 2) ? 4 : 3;
  if ((data[5] & 0x80) != 0) formatOption = 5;
  useGroup = flags & 4;
  greatWordOrder = flags & 8;
  debug4Cell = (flags & 16) ? 1 : 0;
  dataOption = (flags & 32) ? 1 : 0;
  scanTableMode = (flags & 0x80) ? 3 : 0;
  for (int32_t j = 0; j < 5; j++) scanPosition[j] = int32_t(data[6]) * 0x1111 + j;
  useReadOutThreads = single ? 0 : 1;
  traceLevel = ((data[1] >> 4) & 7) % 5;
  const int32_t trace = int32_t(data[1] & 0x0F) << 8 | data[2];
  groupBase = int32_t(int8_t(data[3]));
  syncGroupBase = int32_t(data[4]) + 64;
  const int32_t words = (data[7] & 0x80) ? 1 + (data[7] & 0x7F) * 8 : RTDEX_BLOCK_WORDS_MAX;

  data += 8;
  size -= 8;
  for (int32_t b = 1; b <= 8; b++) {
    moduleHandle[b] = b <= boards ? DeviceHandle(1000 + b) : INVALID_HANDLE_VALUE;  // never used: no block read
    readoutWidth[b] = (flags & 1) ? 4 : 2;
    traceLength[b] = trace + b % 3;
    rtdexBlockWords[b] = words;
    eventFill[b] = 0;
    eventCount[b] = b * 1000;
    lastSyncTimestamp[b] = 0;
    lastEventTimestamp[b] = 0;
    memset(rtdexBuffer[b], 0, sizeof rtdexBuffer[b]);
    if (b <= boards && size > 0) {
      const size_t n = size < 4096 ? size : 4096;
      memcpy(rtdexBuffer[b], data, n);
      data += n;
      size -= n;
    }
    if (b <= boards) startBlock(b);
  }

  for (int32_t pass = 0; pass < 2 * RTDEX_BLOCK_WORDS_MAX; pass++) {
    bool any = false;
    if (single) eventFill[1] = 0;
    for (int32_t b = 1; b <= boards; b++) {
      if (DataAvailable[b] <= 0) continue;  // the next call would read the board
      any = true;
      if (!single) eventFill[b] = 0;
      moduleDataReady[b] = 1;
      const int32_t before = DataAvailable[b];
      readBoardEvent(b);
      const int32_t t = single ? 1 : b;
      check(eventFill[t] >= 0 && eventFill[t] <= EVENT_BUFFER_WORDS, "event buffer fill out of range");
      check(DataAvailable[b] < before, "no progress through the block");
      check(DataAvailable[b] <= 0 ||
                (DataOffset[b] >= 0 && DataOffset[b] + DataAvailable[b] <= blockCellsMax(b)),
            "block bookkeeping out of range");
    }
    if (!any) break;
  }
  return 0;
}
