// Test data of the transfer tests: block data of both formats and whole
// connections (open message and blocks) as the client would send them.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "test_net.h"
#include "transfer/wire.h"

inline void addLE32(Bytes& b, uint32_t w) {
  for (int i = 0; i < 4; i++) b.push_back(uint8_t(w >> (8 * i)));
}
inline Bytes words(std::initializer_list<uint32_t> ws) {
  Bytes b;
  for (uint32_t w : ws) addLE32(b, w);
  return b;
}

// Format-4 data: a standard event (information word order 0) with 24 trace
// samples, two of whose words look like an end marker and an event-number word,
// then a kind-17 event, then the same standard event with the timestamp first.
inline Bytes format4Data() {
  const uint32_t tsl = 0x00ABCDEF;
  Bytes d = words({0x81700012, tsl, 0x81D00005, tsl, 0xC0230100, tsl, 0xC0330200, tsl, 0x40230018, tsl});
  for (int i = 0; i < 12; i++) addLE32(d, i == 3 ? 0xFFFFFFFFu : i == 4 ? 0x81D00001u : 0x7F007F00u + uint32_t(i));
  Bytes k17 = words({0x81200012, tsl, 0x81D00006, tsl});
  d.insert(d.end(), k17.begin(), k17.end());
  Bytes swapped = words({tsl, 0x81700013, tsl, 0x81D00007, tsl, 0xC0230100, tsl, 0xC0330200});
  d.insert(d.end(), swapped.begin(), swapped.end());
  addLE32(d, 0xFFFFFFFF);
  return d;  // 3 events, 35 words with the marker
}

// Format-3 data: events of 5 and 2 words behind their event words, then the end marker.
inline Bytes format3Data() { return words({0x0018FFFF, 1, 2, 3, 4, 5, 0x000CFFFF, 0x8002, 0x0101, 0x0000FFFF}); }

// One block message of the mode with the data behind the header (or alone in mode 4).
inline Bytes blockMessage(int32_t mode, int32_t blockSize, uint32_t sequence, const Bytes& data) {
  Bytes m(size_t(blockSize), 0xEE);  // stale bytes after the data
  size_t at = mode == 4 ? 0 : 32;
  std::copy(data.begin(), data.end(), m.begin() + long(at));
  if (mode == 6) wireWordHeader(m.data(), uint32_t(blockSize), sequence);
  else if (mode != 4) wireStandardHeader(m.data(), mode == 1 ? 0 : 2, 1, sequence, uint32_t(blockSize), uint32_t(data.size()));
  return m;
}

inline Bytes openMessage(int32_t mode, int32_t blockSize) {
  Bytes m(1024);
  wireOpenMessage(m.data(), mode, uint32_t(blockSize));
  return m;
}

// A connection's bytes: the open message (none in mode 6) and blocks with sequences from the first.
inline Bytes session(int32_t mode, int32_t blockSize, const std::vector<Bytes>& blocks) {
  Bytes all;
  if (mode != 6) all = openMessage(mode, blockSize);
  uint32_t sequence = mode == 6 ? 1 : 0;
  for (const Bytes& d : blocks) {
    Bytes m = blockMessage(mode, blockSize, sequence++, d);
    all.insert(all.end(), m.begin(), m.end());
  }
  return all;
}

