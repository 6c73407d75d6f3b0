// Shared fixture pieces of the acquisition tests: a known state of the
// settings and per-board tables, NetVar bindings on test cells, counter
// deltas, and capture of what the code prints on standard output.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "acquisition/acquisition.h"
#include "board/board.h"
#include "control/control.h"
#include "monitor/monitor.h"

namespace acqtest {

// The NetVar cells the acquisition code reads, bound to test storage so that
// the tests do not depend on the NetVar store.
struct Cells {
  NetInt trace{0}, txEnable{0}, ebTxEnable{0}, ignoreNull{0}, histEnable{0}, debug3{0}, debug4{0},
      multFactor{1};
};
inline Cells cells;

inline void bindCells() {
  traceVar = &cells.trace;
  txEnableVar = &cells.txEnable;
  ebTxEnableVar = &cells.ebTxEnable;
  ignoreNullEventsVar = &cells.ignoreNull;
  histEnableVar = &cells.histEnable;
  debugMode3Var = &cells.debug3;
  debugMode4Var = &cells.debug4;
  multFactorVar = &cells.multFactor;
}

// Settings as a default configuration leaves them, every board absent, the
// readout and formatting state as Go leaves it, and every counter 0.
inline void resetState() {
  bindCells();
  cells.trace = 0;
  cells.txEnable = 0;
  cells.ebTxEnable = 0;
  cells.ignoreNull = 0;
  cells.histEnable = 0;
  cells.debug3 = 0;
  cells.debug4 = 0;
  cells.multFactor = 1;
  formatOption = 3;
  useGroup = 0;
  groupBase = 1;
  syncGroupBase = 128;
  greatWordOrder = 0;
  dataOption = 0;
  scanTableMode = 0;
  for (auto& p : scanPosition) p = 0;
  useReadOutThreads = 1;
  traceLevel = 0;
  tsServer[0] = 0;
  for (int b = 0; b <= 8; b++) {
    moduleHandle[b] = INVALID_HANDLE_VALUE;
    moduleDataReady[b] = 0;
    traceLength[b] = 0;
    readoutWidth[b] = 4;
    rtdexBlockWords[b] = 1024;
    DataAvailable[b] = 0;
    DataOffset[b] = 0;
    eventFill[b] = 0;
    eventLength[b] = 0;
    eventCount[b] = 0;
    lastSyncTimestamp[b] = 0;
    lastEventTimestamp[b] = 0;
    leftOutReported[b] = 0;
    leftOutCount[b] = 0;
    pushRequest[b] = 0;
  }
  statsReset();
  memset(eventBuffer, 0, sizeof eventBuffer);
  memset(rtdexBuffer, 0, sizeof rtdexBuffer);
}

// Writes value as cell k of board b's raw block, packed as its readout width
// has them: two cells a word at width 4 (the first in the low half), one a
// word otherwise.
inline void putCell(int32_t b, int32_t k, uint32_t value) {
  if (readoutWidth[b] != 4) {
    rtdexBuffer[b][k] = value;
    return;
  }
  EXPECT_LE(value, 0xFFFFu) << "a cell of a packed block has 16 bits";
  uint32_t& word = rtdexBuffer[b][k >> 1];
  const int shift = (k & 1) * 16;
  word = (word & ~(0xFFFFu << shift)) | ((value & 0xFFFF) << shift);
}
// Writes cells from cell at on.
inline void putCells(int32_t b, int32_t at, const std::vector<uint32_t>& values) {
  for (size_t k = 0; k < values.size(); k++) putCell(b, at + int32_t(k), values[k]);
}
// The first count cells of board b's block.
inline std::vector<uint32_t> cellsOf(int32_t b, int32_t count) {
  std::vector<uint32_t> out;
  for (int32_t k = 0; k < count; k++) out.push_back(rawCell(rtdexBuffer[b], readoutWidth[b] == 4, k));
  return out;
}

// Counter values at construction; delta(k) is how far counter k moved since.
struct StatsDelta {
  int32_t before[STATS_COUNTERS];
  StatsDelta() {
    for (int k = 0; k < STATS_COUNTERS; k++) before[k] = statsValue(k);
  }
  int32_t delta(int k) const { return int32_t(uint32_t(statsValue(k)) - uint32_t(before[k])); }
  // Every counter that moved, as "k:+d" separated by blanks, in index order.
  std::string moved() const {
    std::string text;
    for (int k = 0; k < STATS_COUNTERS; k++)
      if (delta(k) != 0) text += (text.empty() ? "" : " ") + std::to_string(k) + ":+" + std::to_string(delta(k));
    return text;
  }
};

// Captures standard output (file descriptor 1) between construction and text().
class CaptureStdout {
 public:
  CaptureStdout() {
    fflush(stdout);
    file_ = tmpfile();
    saved_ = dup(1);
    dup2(fileno(file_), 1);
  }
  ~CaptureStdout() { finish(); }
  std::string text() {
    finish();
    return text_;
  }

 private:
  void finish() {
    if (file_ == nullptr) return;
    fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    rewind(file_);
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, file_)) > 0) text_.append(buffer, got);
    fclose(file_);
    file_ = nullptr;
  }
  FILE* file_ = nullptr;
  int saved_ = -1;
  std::string text_;
};

inline std::vector<uint32_t> words(int32_t b, int32_t from, int32_t count) {
  return std::vector<uint32_t>(&eventBuffer[b][from], &eventBuffer[b][from] + count);
}

}  // namespace acqtest
