// Event decoding and formatting: the kind and timestamp of an event that the
// readout found in a board's block, the consistency checks and their counters,
// and the event's words in format 3 (16-bit items, two to a 32-bit word, the
// first in the low half) or format 4 (32-bit data words paired with the low
// timestamp bits).
//
// Runs on the acquisition thread that serves the board; in single-thread mode
// every board's part goes to eventBuffer[1] one after the other. The cells are
// read straight from the block's raw words; trace samples and block dumps go
// out two cells per 32-bit operation. With eventToBlock[b] set, an event that
// fits the rest of the board's output block is built there in place, word for
// word what the event buffer would have held. Nothing here
// allocates, locks or calls the system, except the trace line and the one
// notice per run and reason printed when something is left out.
//
// Invariants for the readers of the event buffer (histogramming, the output
// blocks and, through them, the stream server):
// - nothing is ever written past the EVENT_BUFFER_WORDS words of the buffer:
//   a part that does not fit loses its block dump first, and is left out
//   whole only if even that is not enough;
// - format-3 items fill whole words: an array with an odd number of values is
//   closed by repeating its last value, its array item counting that value, so
//   the items that follow stay aligned and none falls outside the word count;
// - a format-4 sample header is followed by exactly ceil(count / 2) words; an
//   odd last sample is paired with a repeat of itself;
// - a group that does not fit the 8 bits of a format-3 item and a module
//   number that does not fit the 6 bits of a format-4 word are never written
//   masked into another one: such an event is left out and the user told.
#include <cstdio>

#include "acquisition/acquisition.h"
#include "board/board.h"
#include "core/core.h"
#include "monitor/monitor.h"

int32_t leftOutReported[9];
int32_t leftOutCount[9];
PerBoard<int32_t> eventToBlock;
PerBoard<uint32_t*> eventInBlock;

namespace {

constexpr uint32_t MARKER_STANDARD = 0xEAD;
constexpr uint32_t MARKER_SYNC = 0xDAC;

// Counter indices of this step.
constexpr int32_t STAT_TRACE_SAMPLES = 21;
constexpr int32_t STAT_V1_COPY = 28;
constexpr int32_t STAT_V2_COPY = 29;
constexpr int32_t STAT_KIND16 = 31;
constexpr int32_t STAT_KIND17 = 32;
constexpr int32_t STAT_KIND18 = 33;
constexpr int32_t STAT_SYNC_STEP = 34;
constexpr int32_t STAT_V1_BIT15 = 35;
constexpr int32_t STAT_V2_BIT15 = 36;
constexpr int32_t STAT_TS_BACK = 37;

// A trace sample is mirrored about 0x7FFF: (0x7FFF - s) modulo 2^16, which
// is s xor 0x7FFF. Two samples in the halves of a word mirror in one xor.
constexpr uint32_t MIRROR_PAIR = 0x7FFF7FFFu;

// Everything one event needs, taken from the block once.
struct Event {
  int32_t b;
  int32_t kind;         // 0..15 standard, 16 sync, 17, 18
  const uint32_t* raw;  // the block's raw words
  bool packed;          // two cells a word (readout width 4)
  int32_t h;            // the event's first cell, its header
  int32_t L;            // cells
  uint32_t t1, t2, t3;
  uint32_t tsh, tsl;  // bits 28..47 and 0..27 of the timestamp
  uint32_t v1, v2;
};

// Where an event is written: the event buffer at the output position, or,
// when block is set, in place in the output block if it fits blockRoom words.
struct Place {
  int32_t target;     // the board whose buffer (and block) takes the event
  uint32_t* buffer;
  int32_t room;       // words left in the event buffer
  uint32_t* block;    // nullptr: the event buffer only
  int32_t blockRoom;
};

// The place for an event of words words (already known to fit room).
uint32_t* placeEvent(const Place& p, int32_t words) {
  if (p.block == nullptr || words > p.blockRoom) return p.buffer;
  eventInBlock[p.target] = p.block;
  return p.block;
}

// Cells k .. k + 3 of a block in one value, cell k in the low 16 bits: two
// word loads for a packed block (three when k is odd).
inline uint64_t fourCells(const uint32_t* raw, bool packed, int32_t k) {
  if (!packed)
    return (raw[k] & 0xFFFF) | uint64_t(raw[k + 1] & 0xFFFF) << 16 | uint64_t(raw[k + 2] & 0xFFFF) << 32 |
           uint64_t(raw[k + 3] & 0xFFFF) << 48;
  const uint32_t* w = raw + (k >> 1);
  const uint64_t two = w[0] | uint64_t(w[1]) << 32;
  if ((k & 1) == 0) return two;
  return two >> 16 | uint64_t(w[2] & 0xFFFF) << 48;
}

// Writes cells k .. k + count - 1 of a block two to a word, each pair as
// cell(k) | cell(k + 1) << 16, xor flip, with the halves swapped when
// highFirst; an odd last cell is paired with a repeat of itself. Returns the
// words written, (count + 1) / 2.
template <bool highFirst>
int32_t writeCellPairs(uint32_t* out, const uint32_t* raw, bool packed, int32_t k, int32_t count,
                       uint32_t flip) {
  const int32_t pairs = count / 2;
  auto put = [flip](uint32_t lowFirst) {
    const uint32_t x = lowFirst ^ flip;
    return highFirst ? (x << 16) | (x >> 16) : x;
  };
  if (packed && (k & 1) == 0) {
    const uint32_t* w = raw + k / 2;
    for (int32_t i = 0; i < pairs; i++) out[i] = put(w[i]);
  } else if (packed) {
    const uint32_t* w = raw + k / 2;  // cell k is the upper half of w[0]
    for (int32_t i = 0; i < pairs; i++) out[i] = put((w[i] >> 16) | (w[i + 1] << 16));
  } else {
    const uint32_t* w = raw + k;
    for (int32_t i = 0; i < pairs; i++) out[i] = put((w[2 * i] & 0xFFFF) | (w[2 * i + 1] << 16));
  }
  if (count & 1) {
    const uint32_t v = rawCell(raw, packed, k + count - 1);
    out[pairs] = put(v | (v << 16));
  }
  return pairs + (count & 1);
}

// Prints the notice for a reason the first time in a run and counts one more
// thing left out.
void leftOut(int32_t b, int32_t reason, const char* text, int32_t value) {
  leftOutCount[b] += 1;
  if (leftOutReported[b] & reason) return;
  leftOutReported[b] |= reason;
  printf(text, b, value);
}

// Whether an event of core words and an optional block dump of dumpWords
// (0: none asked for) fit the room left in the event buffer. Returns -1 when
// not even the core fits (the event is left out), 0 when the dump is left out
// or none was asked for, 1 when both fit; each leaving-out is reported.
int32_t fitEvent(int32_t b, int32_t core, int32_t dumpWords, int32_t room) {
  if (core > room) {
    leftOut(b, LEFT_OUT_BUFFER, "Board %d: event buffer full; event of %d words left out\n", core + dumpWords);
    return -1;
  }
  if (dumpWords == 0) return 0;
  if (core + dumpWords <= room) return 1;
  leftOut(b, LEFT_OUT_BUFFER, "Board %d: event buffer full; block dump of %d words left out\n", dumpWords);
  return 0;
}

// ---------------------------------------------------------------- format 3

// Words of a format-3 array of count values, its item and number included.
constexpr int32_t format3ArrayWords(int32_t count) { return 1 + (count + 1) / 2; }

// Writes the array item, the array number and cells k .. k + count - 1 of the
// block (xor flip) two to a word, the first in the low half; an odd count is
// closed by repeating the last value, and the array item then counts it.
// Returns the words written.
int32_t format3Array(uint32_t* out, uint32_t number, const Event& e, int32_t k, int32_t count, uint32_t flip) {
  const int32_t items = count + (count & 1);
  out[0] = (0x8000u + uint32_t(items)) | (number << 16);
  return 1 + writeCellPairs<false>(out + 1, e.raw, e.packed, k, count, flip);
}

int32_t format3Position(uint32_t* out) {
  const uint32_t p0 = uint32_t(scanPosition[0].load(std::memory_order_relaxed)) & 0xFFFF;
  const uint32_t p1 = uint32_t(scanPosition[1].load(std::memory_order_relaxed)) & 0xFFFF;
  const uint32_t p2 = uint32_t(scanPosition[2].load(std::memory_order_relaxed)) & 0xFFFF;
  const uint32_t p3 = uint32_t(scanPosition[3].load(std::memory_order_relaxed)) & 0xFFFF;
  const uint32_t p4 = uint32_t(scanPosition[4].load(std::memory_order_relaxed)) & 0xFFFF;
  out[0] = 0x45FFu | (p0 << 16);
  out[1] = p1 | (p2 << 16);
  out[2] = p3 | (p4 << 16);
  return 3;
}

int32_t format3(const Event& e, const Place& place, int32_t n, bool position) {
  const int32_t room = place.room;
  const int32_t b = e.b;
  if (e.kind >= 17) return 0;
  if (e.kind == 16) {
    const int32_t y = b - 1 + syncGroupBase;
    if (y < 0 || y > 255) {
      leftOut(b, LEFT_OUT_GROUP, "Board %d: group %d is outside 0..255; its events are not written\n", y);
      return 0;
    }
    const int32_t words = useGroup == 0 ? 3 : 2;
    if (words > room) {
      leftOut(b, LEFT_OUT_BUFFER, "Board %d: event buffer full; event of %d words left out\n", words);
      return 0;
    }
    const uint32_t uy = uint32_t(y);
    uint32_t* out = placeEvent(place, words);
    if (useGroup == 0) {
      out[0] = uy | (e.t1 << 16);
      out[1] = (0x100u + uy) | (e.t2 << 16);
      out[2] = (0x200u + uy) | (e.t3 << 16);
    } else {
      out[0] = (0x4300u + uy) | (e.t1 << 16);
      out[1] = e.t2 | (e.t3 << 16);
    }
    return words;
  }

  const int32_t g = (b - 1) * 16 + e.kind + groupBase;
  if (g < 0 || g > 255) {
    leftOut(b, LEFT_OUT_GROUP, "Board %d: group %d is outside 0..255; its events are not written\n", g);
    return 0;
  }
  const uint32_t ug = uint32_t(g);
  const int32_t samples = e.L - 8;
  const bool dump = debugMode4Var->load(std::memory_order_relaxed) != 0;
  const int32_t core = (samples != 0 ? format3ArrayWords(samples) : 0) + (useGroup == 0 ? 5 : 3) +
                       (position ? 3 : 0);
  const int32_t fit = fitEvent(b, core, dump ? format3ArrayWords(n) : 0, room);
  if (fit < 0) return 0;
  const bool withDump = fit == 1;
  uint32_t* out = placeEvent(place, core + (withDump ? format3ArrayWords(n) : 0));

  int32_t w = 0;
  if (samples != 0) {
    w += format3Array(out + w, 0x100u + ug, e, e.h + 4, samples, MIRROR_PAIR);
    statsAdd(STAT_TRACE_SAMPLES, samples);
  }
  if (useGroup == 0) {
    out[w++] = ug | (e.v1 << 16);
    out[w++] = (0x100u + ug) | (e.v2 << 16);
    out[w++] = (0x200u + ug) | (e.t1 << 16);
    out[w++] = (0x300u + ug) | (e.t2 << 16);
    out[w++] = (0x400u + ug) | (e.t3 << 16);
  } else {
    out[w++] = (0x4500u + ug) | (e.v1 << 16);
    out[w++] = e.v2 | (e.t1 << 16);
    out[w++] = e.t2 | (e.t3 << 16);
  }
  if (withDump) w += format3Array(out + w, 0x180u + ug, e, 0, n, 0);
  if (position) w += format3Position(out + w);
  return w;
}

// ---------------------------------------------------------------- format 4

// Writes x and TSL in the configured order.
inline void pair(uint32_t* out, uint32_t x, uint32_t tsl, bool swapped) {
  out[0] = swapped ? tsl : x;
  out[1] = swapped ? x : tsl;
}

// Words of a sample header pair and count values, two to a word.
constexpr int32_t format4SampleWords(int32_t count) { return 2 + (count + 1) / 2; }

int32_t format4(const Event& e, const Place& place, int32_t n, bool position) {
  const int32_t room = place.room;
  const int32_t b = e.b;
  const int32_t M = groupBase + b - 1;
  if (M < 0 || M > 63) {
    leftOut(b, LEFT_OUT_MODULE, "Board %d: module number %d is outside 0..63; its events are not written\n", M);
    return 0;
  }
  const uint32_t E = uint32_t(M) << 24;
  const uint32_t number = 0x80D00000u + E + (uint32_t(eventCount[b]) & 0xFFFFF);
  const bool swapped = greatWordOrder != 0;

  if (e.kind >= 16) {
    if (room < 4) {
      leftOut(b, LEFT_OUT_BUFFER, "Board %d: event buffer full; event of %d words left out\n", 4);
      return 0;
    }
    uint32_t* out = placeEvent(place, 4);
    if (e.kind == 16) {
      pair(out, 0x80400000u + E + e.tsh, e.tsl, swapped);
      pair(out + 2, number, e.tsl, swapped);
    } else {
      // Kinds 17 and 18 keep the information word first whatever the order.
      out[0] = (e.kind == 17 ? 0x80200000u : 0x80300000u) + E + e.tsh;
      out[1] = e.tsl;
      out[2] = number;
      out[3] = e.tsl;
    }
    return 4;
  }

  const uint32_t K = uint32_t(M) * 32 + uint32_t(e.kind);
  const int32_t samples = e.L - 8;
  const bool trace = samples >= 24;
  const bool dump = (dataOption & 1) != 0;
  const int32_t core = 8 + (trace ? format4SampleWords(samples) : 0) + (position ? 10 : 0);
  const int32_t fit = fitEvent(b, core, dump ? format4SampleWords(n) : 0, room);
  if (fit < 0) return 0;
  const bool withDump = fit == 1;
  uint32_t* out = placeEvent(place, core + (withDump ? format4SampleWords(n) : 0));

  pair(out, 0x80700000u + E + e.tsh, e.tsl, swapped);
  pair(out + 2, number, e.tsl, swapped);
  pair(out + 4, 0xC0000000u + (K << 16) + e.v1, e.tsl, swapped);
  pair(out + 6, 0xC0000000u + ((K + 16) << 16) + e.v2, e.tsl, swapped);
  int32_t w = 8;
  if (trace) {
    pair(out + w, 0x40000000u + (K << 16) + uint32_t(samples), e.tsl, swapped);
    w += 2;
    w += writeCellPairs<true>(out + w, e.raw, e.packed, e.h + 4, samples, MIRROR_PAIR);
  }
  if (withDump) {
    pair(out + w, 0x40100000u + (K << 16) + uint32_t(n), e.tsl, swapped);
    w += 2;
    w += writeCellPairs<true>(out + w, e.raw, e.packed, 0, n, 0);
  }
  if (position) {
    for (uint32_t j = 0; j < 5; j++) {
      const uint32_t p = uint32_t(scanPosition[j].load(std::memory_order_relaxed));
      pair(out + w, 0x80800000u + E + ((p + j * 0x10000u) & 0xFFFFF), e.tsl, swapped);
      w += 2;
    }
  }
  return w;
}

}  // namespace

// Decodes the event of board b at cell h of its block (L cells, found after f
// skipped cells), counts its checks and kind, and writes it at the output
// position: eventBuffer[b] at eventFill[b], or eventBuffer[1] at eventFill[1]
// in single-thread mode; or, with eventToBlock[b] set and an empty event
// buffer, in place in board b's output block when the whole event fits there
// (eventInBlock[b] says where). Returns the words written (0 for kinds 17 and 18 in
// format 3, for a format other than 3 and 4, and for an event left out).
// Requires a whole event inside the block: L >= 8 and h + L at most
// blockCellsMax(b); otherwise nothing is decoded and 0 is returned.
int32_t formatEvent(int32_t b, int32_t h, int32_t L, int32_t f) {
  if (b < 1 || b > 8 || L < 8 || h < 0 || h > blockCellsMax(b) - L) return 0;
  const bool packed = readoutWidth[b] == 4;
  const uint32_t* raw = rtdexBuffer[b];
  const uint64_t head = fourCells(raw, packed, h);       // header, t1, t2, t3
  const uint64_t tail = fourCells(raw, packed, h + L - 4);  // V1, V2 and their copies
  const uint32_t header = uint32_t(head) & 0xFFFF;
  const uint32_t marker = header & 0xFFF;
  const int32_t adc = int32_t(header >> 12);
  int32_t kind;
  if (marker == MARKER_STANDARD)
    kind = adc;
  else if (marker == MARKER_SYNC)
    kind = adc <= 2 ? 16 + adc : 16;
  else
    return 0;

  if (traceLevel.load(std::memory_order_relaxed) != 0)
    printf("Good data; ID=%d; Offset=%d; Fixup=%d; adc=%d\n", b, DataOffset[b], f, kind);

  Event e;
  e.b = b;
  e.kind = kind;
  e.raw = raw;
  e.packed = packed;
  e.h = h;
  e.L = L;
  e.t1 = uint32_t(head >> 16) & 0xFFFF;
  e.t2 = uint32_t(head >> 32) & 0xFFFF;
  e.t3 = uint32_t(head >> 48);
  const uint64_t ts = (uint64_t(e.t3) << 32) | (uint64_t(e.t2) << 16) | e.t1;
  e.tsh = uint32_t(ts >> 28) & 0xFFFFF;
  e.tsl = uint32_t(ts) & 0x0FFFFFFF;
  e.v1 = uint32_t(tail) & 0xFFFF;
  e.v2 = uint32_t(tail >> 16) & 0xFFFF;

  if (kind == 16) {
    if (ts - lastSyncTimestamp[b] != 0x10000) statsAdd(STAT_SYNC_STEP);
    lastSyncTimestamp[b] = ts;
    statsAdd(STAT_KIND16);
  } else if (kind == 17) {
    statsAdd(STAT_KIND17);
  } else if (kind == 18) {
    statsAdd(STAT_KIND18);
  } else {
    if (ts < lastEventTimestamp[b] && lastEventTimestamp[b] - ts > 15) statsAdd(STAT_TS_BACK);
    lastEventTimestamp[b] = ts;
    if (e.v1 != (uint32_t(tail >> 32) & 0xFFFF)) statsAdd(STAT_V1_COPY);
    if (e.v2 != uint32_t(tail >> 48)) statsAdd(STAT_V2_COPY);
    if (e.v1 & 0x8000) statsAdd(STAT_V1_BIT15);
    if (e.v2 & 0x8000) statsAdd(STAT_V2_BIT15);
  }

  Place place;
  place.target = useReadOutThreads.load(std::memory_order_relaxed) == 0 ? 1 : b;
  int32_t fill = eventFill[place.target];
  if (fill < 0 || fill > EVENT_BUFFER_WORDS) fill = EVENT_BUFFER_WORDS;
  place.buffer = &eventBuffer[place.target][fill];
  place.room = EVENT_BUFFER_WORDS - fill;
  place.block = nullptr;
  place.blockRoom = 0;
  if (eventToBlock[b] != 0 && place.target == b && fill == 0) place.block = blockEventPlace(b, &place.blockRoom);

  int32_t words = rtdexBlockWords[b];
  if (words < 0) words = 0;
  if (words > RTDEX_BLOCK_WORDS_MAX) words = RTDEX_BLOCK_WORDS_MAX;
  const int32_t n = packed ? 2 * words : words;
  const bool position = scanTableMode.load(std::memory_order_relaxed) == 3 && b == 1;

  if (formatOption == 3) return format3(e, place, n, position);
  if (formatOption == 4) return format4(e, place, n, position);
  return 0;
}
