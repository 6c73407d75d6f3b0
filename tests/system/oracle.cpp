// The independent reading of whole runs (see oracle.h).
#include "tests/system/oracle.h"

#include <cstring>

namespace sys {

namespace {

constexpr int32_t kGroupBase = 1;
constexpr int32_t kSyncGroupBase = 128;
constexpr int32_t kCells = 2048;  // width 4: two cells per word of a 1024-word block

// Subtraction is modulo 0x10000: 0x2000 gives 0x5FFF, and 0x8000 wraps to 0xFFFF.
uint32_t mirror(uint32_t s) { return (0x7FFFu - s) & 0xFFFFu; }

// Packs 16-bit items two per word, the first in the low half.
void putItems(Event& words, const std::vector<uint32_t>& items) {
  // An odd count leaves the last word's high half 0.
  for (size_t i = 0; i < items.size(); i += 2)
    words.push_back((items[i] & 0xFFFF) | (i + 1 < items.size() ? (items[i + 1] & 0xFFFF) << 16 : 0));
}

}  // namespace

// Walks the cells from marker to marker, taking a fixed 2 * trace cells per event. The trace must
// be at least 4, since the first four and last four cells are addressed separately.
std::vector<Event> predictBlock(const uint8_t* block, int32_t b, int32_t format, int32_t trace, uint32_t* number,
                                EventKinds* kinds) {
  uint32_t cell[kCells];
  for (int32_t k = 0; k < kCells / 2; k++) {
    uint32_t w;
    memcpy(&w, block + 4 * k, 4);
    // The low half is the earlier cell, so the cells come out in stream order.
    cell[2 * k] = w & 0xFFFF;
    cell[2 * k + 1] = w >> 16;
  }
  const int32_t L = 2 * trace;
  std::vector<Event> out;
  int32_t o = 0;
  while (o < kCells) {
    int32_t h = o;
    while (h < kCells && (cell[h] & 0xFFF) != 0xEAD && (cell[h] & 0xFFF) != 0xDAC) h++;
    // With trace 40 an event is 80 cells: 25 fit in a block and the last 48 cells are left over.
    if (h >= kCells || kCells - h < L) break;  // padding, or no whole event left
    // Moves past the event before anything can skip it, so the format-3 continue still advances
    // and samples that look like a marker are not searched.
    o = h + L;
    const uint32_t marker = cell[h] & 0xFFF, adc = cell[h] >> 12;
    // The top four bits give channel 0 to 15 after 0xEAD. After 0xDAC they give kinds 16 to 18,
    // and values above 2 fall back to 16: 0x2DAC is 18, 0x3DAC is 16.
    const int32_t kind = marker == 0xEAD ? int32_t(adc) : adc <= 2 ? 16 + int32_t(adc) : 16;
    const uint64_t t1 = cell[h + 1], t2 = cell[h + 2], t3 = cell[h + 3];
    const uint64_t ts = t3 << 32 | t2 << 16 | t1;
    // Splits the 48-bit time into its upper 20 and lower 28 bits; t3 = 1 with t2 = t1 = 0 gives
    // tsh 0x10, tsl 0.
    const uint32_t tsh = uint32_t(ts >> 28) & 0xFFFFF, tsl = uint32_t(ts) & 0x0FFFFFFF;
    // Counted before the format is looked at, so kinds 17 and 18 count even where they yield no
    // event.
    if (kinds) {
      if (kind < 16) kinds->standard++, kinds->channel[kind]++;
      if (kind == 16) kinds->sync++;
      if (kind == 17) kinds->kind17++;
      if (kind == 18) kinds->kind18++;
    }
    Event e;
    if (format == 3) {
      std::vector<uint32_t> items;
      if (kind < 16) {
        // Board 2, channel 3 gives 20; splitParts reverses this.
        const uint32_t g = uint32_t((b - 1) * 16 + kind + kGroupBase);
        // The L - 8 cells between the first and last four are samples; with L = 8 there are none
        // and the array is left out.
        if (L != 8) {
          items.push_back(0x8000u + uint32_t(L - 8));
          items.push_back(0x100 + g);
          for (int32_t s = 4; s <= L - 5; s++) items.push_back(mirror(cell[h + s]));
        }
        const uint32_t v[] = {g, cell[h + L - 4], 0x100 + g, cell[h + L - 3], 0x200 + g, uint32_t(t1),
                              0x300 + g, uint32_t(t2), 0x400 + g, uint32_t(t3)};
        items.insert(items.end(), std::begin(v), std::end(v));
      } else if (kind == 16) {
        const uint32_t y = uint32_t(b - 1 + kSyncGroupBase);
        const uint32_t v[] = {y, uint32_t(t1), 0x100 + y, uint32_t(t2), 0x200 + y, uint32_t(t3)};
        items.insert(items.end(), std::begin(v), std::end(v));
      } else {
        continue;  // kinds 17 and 18 write nothing in format 3
      }
      Event words;
      putItems(words, items);
      // 0x4FFFF is one length unit plus the 0xFFFF mark, so the length includes this header: 84
      // items make 42 words and the header 0xACFFFF.
      e.push_back((uint32_t(words.size()) << 18) + 0x4FFFFu);
      e.insert(e.end(), words.begin(), words.end());
    } else {
      // The number is cut to 20 bits and wraps; it advances in this format only.
      const uint32_t m = uint32_t(kGroupBase + b - 1), E = m << 24, n = *number & 0xFFFFF;
      if (kind < 16) {
        const uint32_t K = m * 32 + uint32_t(kind);
        const uint32_t w[] = {0x80700000u + E + tsh, tsl, 0x80D00000u + E + n, tsl,
                              0xC0000000u + (K << 16) + cell[h + L - 4], tsl,
                              0xC0000000u + ((K + 16) << 16) + cell[h + L - 3], tsl};
        e.assign(std::begin(w), std::end(w));
        // Fewer than 24 samples are left out. Otherwise the earlier sample goes in the high half,
        // the reverse of putItems.
        if (L - 8 >= 24) {
          e.push_back(0x40000000u + (K << 16) + uint32_t(L - 8));
          e.push_back(tsl);
          for (int32_t s = 4; s + 1 <= L - 5; s += 2)
            e.push_back(mirror(cell[h + s]) << 16 | mirror(cell[h + s + 1]));
        }
      } else {
        const uint32_t code = kind == 16 ? 0x80400000u : kind == 17 ? 0x80200000u : 0x80300000u;
        const uint32_t w[] = {code + E + tsh, tsl, 0x80D00000u + E + n, tsl};
        e.assign(std::begin(w), std::end(w));
      }
      (*number)++;
    }
    out.push_back(std::move(e));
  }
  return out;
}

// Events found before a framing error stay in *events, so the result is usable only on true.
bool splitStream(const std::string& data, int32_t format, std::vector<Event>* events, std::string* why) {
  if (data.size() % 4 != 0) return *why = "stored data is not whole words", false;
  const size_t n = data.size() / 4;
  auto word = [&](size_t i) {
    uint32_t w;
    memcpy(&w, data.data() + 4 * i, 4);
    return w;
  };
  size_t i = 0;
  while (i < n) {
    const uint32_t w = word(i);
    if (format == 3) {
      // Must come before the header test, which would reject its zero length.
      if (w == 0x0000FFFFu) { i++; continue; }  // end of a block
      if ((w & 0x3FFFF) != 0xFFFF || (w >> 18) < 2)
        return *why = "word " + std::to_string(i) + " is no format-3 event header", false;
      const size_t len = w >> 18;  // header word included
      if (i + len > n) return *why = "event past the end of the data", false;
      events->emplace_back();
      for (size_t k = 0; k < len; k++) events->back().push_back(word(i + k));
      i += len;
    } else {
      if (w == 0xFFFFFFFFu) { i++; continue; }
      const uint32_t code = (w >> 20) & 0xF;
      if (w >> 30 != 2 || !(code == 7 || code == 4 || code == 2 || code == 3))
        return *why = "word " + std::to_string(i) + " starts no format-4 event", false;
      // Pairs from here until the next event's first word or the end marker;
      // a sample header takes its pair and then count / 2 words.
      Event e;
      size_t k = i;
      while (k < n) {
        const uint32_t tag = word(k), c = (tag >> 20) & 0xF;
        // Looks only at the first word of a pair. Sample words are stepped over by take, so their
        // values cannot end the event early: 72 samples take 2 + 36 words.
        if (k > i && (tag == 0xFFFFFFFFu || (tag >> 30 == 2 && (c == 7 || c == 4 || c == 2 || c == 3)))) break;
        const size_t take = tag >> 30 == 1 ? 2 + (tag & 0xFFFF) / 2 : 2;
        if (k + take > n) return *why = "event past the end of the data", false;
        for (size_t j = 0; j < take; j++) e.push_back(word(k + j));
        k += take;
      }
      events->push_back(std::move(e));
      i = k;
    }
  }
  return true;
}

bool splitParts(const Event& event, int32_t format, std::vector<Part>* parts) {
  if (format == 4) {
    std::string bytes(reinterpret_cast<const char*>(event.data()), event.size() * 4);
    std::vector<Event> pieces;
    std::string why;
    if (!splitStream(bytes, 4, &pieces, &why)) return false;
    // The board is read from bits 24 to 29 of the first word before p is moved, as braced
    // initializers run left to right.
    for (auto& p : pieces) parts->push_back({int32_t((p[0] >> 24) & 0x3F) - kGroupBase + 1, std::move(p)});
    return true;
  }
  // Format 3: the items after the header word; a standard part begins with
  // its trace array and ends after five value pairs, a sync part is three pairs.
  std::vector<uint32_t> items;
  for (size_t i = 1; i < event.size(); i++) {
    items.push_back(event[i] & 0xFFFF);
    items.push_back(event[i] >> 16);
  }
  size_t i = 0;
  while (i < items.size()) {
    size_t start = i, end;
    int32_t board;
    if (items[i] >= 0x8000) {
      // Two items of array header, k samples and ten items of pairs: k = 72 gives 84. The bound is
      // checked before the group item behind the samples is read.
      const size_t k = items[i] & 0x3FFF;
      end = i + 2 + k + 10;
      if (end > items.size()) return false;
      board = int32_t(items[i + 2 + k] - kGroupBase) / 16 + 1;
    } else {
      end = i + 6;
      if (end > items.size()) return false;
      board = int32_t(items[i]) - kSyncGroupBase + 1;
    }
    std::vector<uint32_t> piece(items.begin() + long(start), items.begin() + long(end));
    Event words;
    putItems(words, piece);
    // Each piece gets a header of its own, built as in predictBlock, so the two can be compared
    // word for word.
    Event framed = {(uint32_t(words.size()) << 18) + 0x4FFFFu};
    framed.insert(framed.end(), words.begin(), words.end());
    parts->push_back({board, std::move(framed)});
    i = end;
  }
  return true;
}

int64_t eventNumber(const Event& e) {
  // The size test comes first, so events of under three words give -1 without reading e[2].
  if (e.size() >= 3 && ((e[2] >> 20) & 0xF) == 0xD && e[2] >> 30 == 2) return e[2] & 0xFFFFF;
  return -1;
}

// Works on its own copy; an event without a number comes back unchanged.
Event withoutNumber(Event e) {
  if (eventNumber(e) >= 0) e[2] &= ~0xFFFFFu;
  return e;
}

}  // namespace sys
