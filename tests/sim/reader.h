// A small reader of the simulated boards for the tests, independent of the
// system's readout: it drives a board with raw driver calls (select twice,
// read back, write, start, block reads, acknowledge) and decodes blocks with
// its own walk over the cells.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "board/board.h"
#include "platform/platform.h"
#include "sim/sim.h"

// Tests share no runtime folder with anything else.
inline const int runtimeFolderReady = [] {
  char tmpl[] = "/tmp/sim-test-XXXXXX";
  if (mkdtemp(tmpl)) setenv("VUVIVI_RUNTIME_DIR", (std::string(tmpl) + "/rt").c_str(), 1);
  return 0;
}();

struct RawBoard {
  DeviceHandle h = INVALID_HANDLE_VALUE;
  int32_t addressMismatches = 0;  // read-backs whose address half differed from the select

  explicit RawBoard(int32_t device) {
    char name[32];
    snprintf(name, sizeof name, "\\\\.\\RUZURAR_%d", device);
    h = deviceOpen(name);
  }
  uint32_t read(uint32_t reg) {
    uint32_t v = 0, got = 0;
    EXPECT_TRUE(deviceControl(h, IOCTL_GET_HSREG, &reg, 4, &v, 4, &got));
    return v;
  }
  void write(uint32_t reg, uint32_t value) {
    uint32_t pair[2] = {reg, value}, reply = 0, got = 0;
    EXPECT_TRUE(deviceControl(h, IOCTL_WRITE_SET_HSREG, pair, 8, &reply, 4, &got));
  }
  uint32_t moduleRead(uint32_t select) {
    write(0x74, select);
    write(0x74, select);
    uint32_t v = read(0x74);
    if ((v & 0xFFFF0000u) != select) addressMismatches++;
    return v;
  }
  void moduleWrite(uint32_t word) { write(0x70, word); }
  void reset(uint8_t a, uint8_t b) {
    uint8_t args[2] = {a, b};
    uint32_t got = 0;
    EXPECT_TRUE(deviceControl(h, IOCTL_RTDEX_RESET, args, 2, nullptr, 0, &got));
  }
  // Run enable, RTDEx reset and start, as Go leaves a module.
  void start() {
    reset(1, 1);
    uint32_t c = moduleRead(0x00390000);
    moduleWrite(c | 4);
    write(0x1C, 8);
    write(0x1C, 9);
  }
  bool ready() { return moduleRead(0x00320000) & 1; }
  void ack() {
    uint32_t c = moduleRead(0x00390000);
    moduleWrite(c | 1);
    moduleWrite(c & ~1u);
  }
  // One read call of `bytes` after its length call; returns bytes moved, -1 on failure.
  int64_t readOnce(void* buffer, uint32_t bytes) {
    uint32_t words = bytes / 4, got = 0, moved = 0;
    deviceControl(h, IOCTL_RTDEX_SET_LENGTH, &words, 4, nullptr, 0, &got);
    if (!deviceRead(h, buffer, bytes, &moved)) return -1;
    return moved;
  }
  // A whole 4096-byte block, read in as many calls as the board needs.
  // Returns the number of read calls, or -1 when one failed.
  int32_t readBlock(std::vector<uint32_t>& words) {
    words.assign(1024, 0);
    uint32_t done = 0;
    int32_t calls = 0;
    while (done < 4096) {
      int64_t n = readOnce(reinterpret_cast<uint8_t*>(words.data()) + done, 4096 - done);
      calls++;
      if (n <= 0) return -1;
      done += uint32_t(n);
    }
    return calls;
  }
};

// What the reader found in a stream of blocks.
struct Decoded {
  uint64_t events = 0, standard = 0, sync = 0, kind17 = 0, kind18 = 0;
  uint64_t junk = 0;         // events with cells skipped before their header
  uint64_t cut = 0;          // headers with fewer cells than an event left in the block
  uint64_t trailer = 0;      // standard events with a copy that differs
  uint64_t stepback = 0;     // standard timestamps more than 15 below the previous one
  uint64_t backwards = 0;    // standard timestamps below the previous one at all
  uint64_t syncMisses = 0;   // sync timestamps not one step after the previous
  uint64_t markerInPadding = 0;
  uint32_t channels = 0;     // bit c: a standard event of channel c was seen
  uint64_t firstSync = 0;
  uint64_t lastStandard = 0, lastSync = 0;
  bool haveSync = false;
  std::vector<uint64_t> timestamps;  // of every whole event, in order
};

inline bool isHeader(uint16_t cell) { return (cell & 0xFFF) == 0xEAD || (cell & 0xFFF) == 0xDAC; }

// Unpacks a block: two cells per word (low half first) for width 4, else one.
inline std::vector<uint16_t> cellsOf(const std::vector<uint32_t>& words, bool twoPerWord) {
  std::vector<uint16_t> cells;
  for (uint32_t w : words) {
    cells.push_back(uint16_t(w));
    if (twoPerWord) cells.push_back(uint16_t(w >> 16));
  }
  return cells;
}

// Walks the events of one block of L-cell events (L >= 8).
inline void decodeBlock(const std::vector<uint16_t>& cells, size_t L, Decoded& d) {
  size_t i = 0;
  while (i < cells.size()) {
    size_t h = i;
    while (h < cells.size() && !isHeader(cells[h])) h++;
    if (h == cells.size()) return;  // padding to the end
    if (h > i) d.junk++;
    if (cells.size() - h < L) {
      d.cut++;
      return;
    }
    uint16_t header = cells[h];
    uint64_t ts = cells[h + 1] | uint64_t(cells[h + 2]) << 16 | uint64_t(cells[h + 3]) << 32;
    uint32_t adc = header >> 12;
    d.events++;
    d.timestamps.push_back(ts);
    if ((header & 0xFFF) == 0xEAD) {
      d.standard++;
      d.channels |= 1u << adc;
      if (ts < d.lastStandard) d.backwards++;
      if (ts < d.lastStandard && d.lastStandard - ts > 15) d.stepback++;
      d.lastStandard = ts;
      if (cells[h + L - 4] != cells[h + L - 2] || cells[h + L - 3] != cells[h + L - 1]) d.trailer++;
    } else if (adc == 0) {
      if (!d.haveSync) d.firstSync = ts;
      else if (ts - d.lastSync != 0x10000) d.syncMisses++;
      d.haveSync = true;
      d.lastSync = ts;
      d.sync++;
    } else if (adc == 1) {
      d.kind17++;
    } else if (adc == 2) {
      d.kind18++;
    }
    i = h + L;
  }
}
