// RTDEx block readout and event extraction: one event per call out of the
// board's current block, a new block read over the RTDEx channel when the
// last one is used up, the raw-data file, and the readout's trace lines.
//
// Readout state per board (DataAvailable, DataOffset, the raw block) belongs
// to the acquisition thread that serves the board. The cells are read where
// they lie in the raw words (rawCell); only the block dumps of the trace
// levels unpack the few they print. Invariant between calls: 0 <= DataOffset
// and DataOffset + DataAvailable <= blockCellsMax(b), so every cell looked at
// lies inside rtdexBuffer[b].
//
// The per-event path (an event out of a block already read) makes no system
// call, takes no lock and allocates nothing; a block read takes the board
// record's lock inside RTDExReadBuffer and rawDataLock for the raw-data file.
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "acquisition/acquisition.h"
#include "board/board.h"
#include "core/core.h"
#include "monitor/monitor.h"

uint32_t rtdexBuffer[9][RTDEX_BLOCK_WORDS_MAX];

namespace {

// Counter indices of this step.
constexpr int32_t STAT_READOUT = 0;
constexpr int32_t STAT_BLOCK_READS = 16;
constexpr int32_t STAT_NOT_READY = 17;
constexpr int32_t STAT_FAILED_READS = 22;
constexpr int32_t STAT_FIXUPS = 23;
constexpr int32_t STAT_NO_HEADER = 24;
constexpr int32_t STAT_INCOMPLETE = 25;

// The words of one block read: rtdexBlockWords[b], never more than the buffer holds.
int32_t blockWords(int32_t b) {
  const int32_t words = rtdexBlockWords[b];
  if (words < 0) return 0;
  return words > RTDEX_BLOCK_WORDS_MAX ? RTDEX_BLOCK_WORDS_MAX : words;
}

// Prints ">" and the first 32 values as "0x%08lx " on one line, in one print.
void dumpLine(const uint32_t* values) {
  char line[2 + 32 * 11 + 2];
  int32_t at = 0;
  line[at++] = '>';
  for (int32_t k = 0; k < 32; k++)
    at += snprintf(line + at, sizeof line - size_t(at), "0x%08lx ", static_cast<unsigned long>(values[k]));
  line[at++] = '\n';
  line[at] = 0;
  fputs(line, stdout);
}

// Prints the first 32 cells of board b's block as dumpLine does.
void dumpCells(int32_t b) {
  uint32_t cells[32];
  const bool packed = readoutWidth[b] == 4;
  for (int32_t k = 0; k < 32; k++) cells[k] = rawCell(rtdexBuffer[b], packed, k);
  dumpLine(cells);
}

// Appends the block just read to the raw-data file when one is open; the
// whole block under rawDataLock, so that blocks of several boards never mix
// and the file is never closed under a write; the board index, when one is
// open, gets the board number of each block stored. Without a file open no
// lock is taken: eight boards reading blocks would otherwise queue on it for
// nothing.
//
// A failed or short write costs the block: it is counted in 42, the part that
// went out is cut off again so the file keeps whole blocks only (and the index
// gets no byte for it), the error is published in DACQ_RawDataError, and the
// first failure of a run is told on the console and to the logger with the
// system's text. The readout goes on.
void storeRawBlock(int32_t b, uint32_t bytes) {
  if (rawDataFile.load(std::memory_order_acquire) == nullptr) return;
  std::lock_guard<std::mutex> hold(rawDataLock);
  FILE* f = rawDataFile.load(std::memory_order_relaxed);
  if (f == nullptr) return;
  errno = 0;
  const size_t put = fwrite(rtdexBuffer[b], 1, bytes, f);  // unbuffered: straight to the file
  if (put == bytes) {
    if (FILE* index = rawIndexFile.load(std::memory_order_relaxed)) fputc(b, index);
    if (rawDataErrorVar->load(std::memory_order_relaxed) != 0) rawDataErrorVar->store(0);
    return;
  }
  const int32_t code = errno != 0 ? errno : EIO;
  clearerr(f);
  if (put > 0) {
    off_t end = ftello(f);
    if (end >= off_t(put) && ftruncate(fileno(f), end - off_t(put)) == 0) fseeko(f, end - off_t(put), SEEK_SET);
  }
  statsAdd(STATS_RAW_NOT_STORED);
  rawDataErrorVar->store(code);
  if (rawDataFailReported.exchange(1) != 0) return;
  char system[200];
  platformErrorText(code, system, sizeof system);
  char text[400];
  snprintf(text, sizeof text, "Writing raw data file %s failed with error %d: %s", rawDataFileName, code, system);
  printf("%s", text);
  msgDefineMessage(0, 9, 5, 0, text);
}

// Reads, stores, starts and acknowledges a new block. Returns 0 with the
// block current, or -1 after a failed read (reported, counted, acknowledged;
// the board stays without a block).
int32_t readBlock(int32_t b, int32_t T) {
  statsAdd(STAT_BLOCK_READS);
  const uint32_t n = 4 * uint32_t(blockWords(b));
  if (T > 2) printf("Reading block via RTDEX of length %d\n", int32_t(n));
  const uint32_t got = RTDExReadBuffer(moduleHandle[b], rtdexBuffer[b], n);
  if (T > 2) printf("Reading block via RTDEX returns %d\n", int32_t(got));
  if (got != n) {
    uint32_t counts[2] = {0, 0};
    if (RTDExGetErrors(moduleHandle[b], counts) != 0)
      printf("GET_RTDEX_ERROR IOCTL ERROR!!!\n");
    else if (T != 0)
      printf(
          "RTDEx ERRORs REPORT:\n"
          "--------------------\n"
          "RTDEx  read request %d; received %d\n"
          "RX OVERRUN  COUNT = %u\n"
          "TX UNDERRUN COUNT = %u\n"
          "--------------------\n",
          int32_t(n), int32_t(got), counts[0], counts[1]);
    statsAdd(STAT_FAILED_READS);
    if (T > 2) vuvivi_dump_registers(b);
    vuvivi_ack_block(b);
    DataAvailable[b] = 0;
    return -1;
  }
  storeRawBlock(b, n);
  if (T > 2) vuvivi_dump_registers(b);
  if (T > 3) dumpLine(rtdexBuffer[b]);
  startBlock(b);
  if (T > 3) dumpCells(b);
  if (T > 1) printf("(#2)DataAvailable = 0x%x; DataOffset = 0x%x\n", DataAvailable[b], DataOffset[b]);
  vuvivi_ack_block(b);
  return 0;
}

}  // namespace

void startBlock(int32_t b) {
  const int32_t words = blockWords(b);
  DataAvailable[b] = readoutWidth[b] == 4 ? 2 * words : words;
  DataOffset[b] = 0;
}

// Takes the next event of board b out of its current block, reading a new
// block first when none is left, and has it formatted at the output position.
// Returns 1 with the event's words added to eventFill (of board b, or of board
// 1 in single-thread mode), or 0 when no event was taken: board absent or not
// ready, failed read, no trace header in the rest of the block, an incomplete
// event, or a trace length below 8 cells (the block is then dropped, told
// once per run).
int32_t readBoardEvent(int32_t b) {
  if (!modulePresent(b)) return 0;
  if (moduleDataReady[b] == 0) {
    statsAdd(STAT_NOT_READY);
    return 0;
  }
  const int32_t T = traceLevel.load(std::memory_order_relaxed);
  statsAdd(STAT_READOUT);
  if (T > 1) printf("(#1)DataAvailable = 0x%x; DataOffset = 0x%x\n", DataAvailable[b], DataOffset[b]);
  if (DataAvailable[b] <= 0 && readBlock(b, T) != 0) return 0;

  const int32_t o = DataOffset[b];
  const int32_t a = DataAvailable[b];
  const bool packed = readoutWidth[b] == 4;
  const int32_t cellsMax = blockCellsMax(b);
  if (o < 0 || o > cellsMax || a > cellsMax - o) {
    DataAvailable[b] = 0;  // state that no block can have: start again with a new block
    return 0;
  }

  // Trace header search: the first cell whose low 12 bits are a marker. The
  // next event nearly always starts right at the offset.
  const uint32_t* raw = rtdexBuffer[b];
  int32_t f = 0;
  while (f < a) {
    const uint32_t marker = rawCell(raw, packed, o + f) & 0xFFF;
    if (marker == 0xEAD || marker == 0xDAC) break;
    f++;
  }
  if (f == a) {
    printLine("Cannot find trace header - %d is too big!!\n", f);  // once per block at some trace lengths
    if (T > 1) dumpCells(b);
    statsAdd(STAT_NO_HEADER);
    DataAvailable[b] = 0;
    return 0;
  }
  if (f > 0) {
    if (T != 0) printf("RTDEXFixup is set to %d\n", f);
    statsAdd(STAT_FIXUPS);
  }

  const int64_t L = packed ? 2 * int64_t(traceLength[b]) : int64_t(traceLength[b]);
  if (L < 8) {
    leftOutCount[b] += 1;
    if (!(leftOutReported[b] & LEFT_OUT_SHORT_TRACE)) {
      leftOutReported[b] |= LEFT_OUT_SHORT_TRACE;
      printf("Board %d: trace length of %d cells is below 8; its blocks are dropped\n", b, int32_t(L));
    }
    DataAvailable[b] = 0;
    return 0;
  }
  if (int64_t(a) - f - L < 0) {
    statsAdd(STAT_INCOMPLETE);
    DataAvailable[b] = 0;
    return 0;
  }

  const int32_t length = int32_t(L);
  const int32_t w = formatEvent(b, o + f, length, f);
  DataAvailable[b] = a - f - length;
  DataOffset[b] = o + f + length;
  if (T > 1) printf("(#3)DataAvailable = 0x%x; DataOffset = 0x%x\n", DataAvailable[b], DataOffset[b]);
  eventFill[useReadOutThreads.load(std::memory_order_relaxed) == 0 ? 1 : b] += w;
  return 1;
}
