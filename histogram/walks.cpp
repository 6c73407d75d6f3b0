// Histogramming of one event: the format-3 walk over 16-bit items and the
// format-4 walk over pairs of 32-bit words. Every value gets an address
// (group, item), is counted in the pattern spectrum (entry 0) and into the
// spectrum at its address; traces are copied into their spectrum.
//
// Runs in the acquisition thread of board b, lock-free: channel increments
// and the statistics are atomic, since several boards count into the pattern
// spectrum at once. Each walk marks itself in walkSequence[b] so that the main
// thread can wait for it before it changes an entry or releases storage, and
// loads an entry's channels pointer (sequentially consistent) before it reads
// the entry's other fields. Nothing here allocates, locks or makes a system
// call, except the message of a bad event.
#include <algorithm>
#include <atomic>
#include <cstdio>

#include "core/core.h"
#include "histogram/histogram.h"

namespace {

constexpr uint32_t PATTERN_ENTRY = 0;

void addOne(uint32_t* channels, uint32_t n) {
  std::atomic_ref<uint32_t>(channels[n]).fetch_add(1, std::memory_order_relaxed);
}

void store(uint32_t* channels, uint32_t n, uint32_t value) {
  std::atomic_ref<uint32_t>(channels[n]).store(value, std::memory_order_relaxed);
}

// The pattern spectrum as one walk sees it: its entry is read once, when the
// walk starts (the main thread changes it only after every walk that could
// have seen it has ended), so that counting an address costs one atomic add.
struct Pattern {
  uint32_t* channels;  // nullptr: no pattern spectrum
  uint32_t length;
  uint32_t offset;
  uint32_t shift;
  // The other fields are read only behind a channels pointer that is not null.
  Pattern() : length(0), offset(0), shift(0) {
    SpectrumEntry& p = spectraTable[PATTERN_ENTRY];
    channels = p.channels.load();
    if (channels == nullptr) return;
    length = p.length;
    offset = uint32_t(p.offset);
    shift = uint32_t(p.shift) & 31;
  }
  // Counts address a (group * 64 + item, taken modulo 2^32) when it falls
  // inside the spectrum; moves no statistics counter.
  void count(uint32_t a) const {
    const uint32_t n = (a - offset) >> shift;
    if (n < length) addOne(channels, n);
  }
};

// Statistics of one walk, added to DACQ_Stats[3] and [10] once when the walk
// ends (one atomic add each instead of one per value).
struct WalkCounts {
  int32_t counted = 0;  // values counted into a spectrum, plus traces stored
  int32_t outside = 0;  // values that fell outside their spectrum
};

// countValue: counts v into the spectrum of entry, an index into the table.
// A value outside the spectrum goes to channel 0 and counts as outside; every
// counted value counts as counted. No spectrum, or one of 0 channels: nothing.
void countValue(uint32_t entry, uint32_t v, WalkCounts& counts) {
  SpectrumEntry& e = spectraTable[entry];
  uint32_t* channels = e.channels.load();
  if (channels == nullptr || e.length == 0) return;
  uint32_t n = (v - uint32_t(e.offset)) >> (uint32_t(e.shift) & 31);
  if (n >= e.length) {
    n = 0;
    counts.outside++;
  }
  addOne(channels, n);
  counts.counted++;
}

// Marks the calling thread as walking board b's event for its lifetime, and
// adds the walk's statistics at its end. Only the walking thread writes the
// sequence, so the end of the walk is a plain release store of the next value.
struct WalkScope {
  std::atomic<uint32_t>& sequence;
  uint32_t entered;
  WalkCounts counts;
  explicit WalkScope(int32_t b) : sequence(walkSequence[b].value), entered(sequence.fetch_add(1) + 1) {}
  ~WalkScope() {
    sequence.store(entered + 1, std::memory_order_release);
    if (counts.counted != 0) statsAdd(3, counts.counted);
    if (counts.outside != 0) statsAdd(10, counts.outside);
  }
  WalkScope(const WalkScope&) = delete;
  WalkScope& operator=(const WalkScope&) = delete;
};

// Words of an event, held to the event buffer.
uint32_t eventWords(int32_t words) { return uint32_t(std::clamp(words, 0, EVENT_BUFFER_WORDS)); }

}  // namespace

void histogramFormat3(int32_t b) {
  if (b >= 1 && b <= 8) histogramFormat3(b, eventBuffer[b], eventLength[b]);
}

void histogramFormat4(int32_t b) {
  if (b >= 1 && b <= 8) histogramFormat4(b, eventBuffer[b], eventLength[b]);
}

void histogramFormat3(int32_t b, const uint32_t* event, int32_t length) {
  if (b < 1 || b > 8 || histEnableVar->load(std::memory_order_relaxed) == 0) return;
  const uint32_t items = 2 * eventWords(length);
  // Item j: the low half of word j / 2 first.
  auto item = [event](uint32_t j) -> uint32_t { return (event[j >> 1] >> ((j & 1) * 16)) & 0xFFFF; };
  WalkScope walking(b);
  const Pattern pattern;
  uint32_t j = 0;
  while (j < items) {
    const uint32_t w = item(j);
    switch (w >> 14) {
      case 0: {  // parameter item, then its value
        if (items - j < 2) return;
        const uint32_t a = (w & 0xFF) * SPECTRA_ITEMS + ((w >> 8) & 0x3F);
        pattern.count(a);
        countValue(a, item(j + 1), walking.counts);
        j += 2;
        break;
      }
      case 1: {  // group item, k values, one padding item when k is even
        const uint32_t g = w & 0xFF, k = (w >> 8) & 0x3F;
        if (items - j - 1 < k) return;
        for (uint32_t i = 0; i < k; i++) {
          pattern.count(g * SPECTRA_ITEMS + i);
          countValue(g * SPECTRA_ITEMS + i, item(j + 1 + i), walking.counts);
        }
        j += 1 + k + (k % 2 == 0 ? 1 : 0);
        break;
      }
      case 2: {  // array item, array number d, k values
        const uint32_t k = w & 0x3FFF;
        if (items - j < 2 || items - j - 2 < k) return;
        const uint32_t d = item(j + 1);
        pattern.count(d * SPECTRA_ITEMS);
        if (d < uint32_t(SPECTRA_GROUPS)) {
          SpectrumEntry& e = spectraTable[d * SPECTRA_ITEMS];
          uint32_t* channels = e.channels.load();
          if (channels != nullptr) {
            if (e.length >= k)
              for (uint32_t i = 0; i < k; i++) store(channels, i, item(j + 2 + i));
            walking.counts.counted++;
            const uint32_t marked = e.offset <= 0 ? 0 : std::min(uint32_t(e.offset), e.length);
            for (uint32_t c = 0; c < marked; c++) store(channels, c, uint32_t(e.shift));
          }
        }
        j += 2 + k;
        break;
      }
      default:
        printf("bad event data - histogramming aborted (%x)\n", w);
        return;
    }
  }
}

void histogramFormat4(int32_t b, const uint32_t* event, int32_t length) {
  if (b < 1 || b > 8 || histEnableVar->load(std::memory_order_relaxed) == 0) return;
  const uint32_t words = eventWords(length);
  const int64_t groupShift = 15 * int64_t(groupBase);
  const bool tagSecond = greatWordOrder != 0;
  uint64_t ts = 0;  // 48-bit time stamp of the information word of code 7
  WalkScope walking(b);
  const Pattern pattern;
  uint32_t p = 0;
  while (words - p >= 2) {
    const uint32_t tag = event[p + (tagSecond ? 1 : 0)];
    const uint32_t partner = event[p + (tagSecond ? 0 : 1)];
    p += 2;
    // Group of ADC words and sample headers: module bits 26..21, channel bits 19..16.
    const int64_t g = int64_t(((tag >> 21) & 0x3F) * 16 + ((tag >> 16) & 0xF)) - groupShift;
    const uint32_t bit20 = (tag >> 20) & 1;
    switch (tag >> 30) {
      case 3: {  // ADC word: the value in item 0 or 1, the time stamp in items 2..4
        pattern.count(uint32_t(g * SPECTRA_ITEMS + bit20));
        if (g < 0 || g >= SPECTRA_GROUPS) break;
        const uint32_t a = uint32_t(g) * SPECTRA_ITEMS;
        countValue(a + bit20, tag & 0xFFFF, walking.counts);
        for (uint32_t part = 0; part < 3; part++) {
          pattern.count(a + 2 + part);
          countValue(a + 2 + part, uint32_t(ts >> (16 * part)) & 0xFFFF, walking.counts);
        }
        break;
      }
      case 2:  // information word; only the time stamp code is used
        if (((tag >> 20) & 0xF) == 7) ts = (uint64_t(tag & 0xFFFFF) << 28) | (partner & 0x0FFFFFFF);
        break;
      case 1: {  // sample header: k samples in the next ceil(k / 2) words
        const uint32_t k = tag & 0x3FFF, sampleWords = (k + 1) / 2;
        if (words - p < sampleWords) return;
        const int64_t d = g + (bit20 ? 384 : 256);
        if (d >= 0 && d < SPECTRA_GROUPS) {
          SpectrumEntry& e = spectraTable[d * SPECTRA_ITEMS];
          uint32_t* channels = e.channels.load();
          if (channels != nullptr) {
            for (uint32_t s = 0; s < k && e.length > s + 1; s += 2) {
              const uint32_t w = event[p + s / 2];
              store(channels, s, w >> 16);
              store(channels, s + 1, w & 0xFFFF);
            }
            walking.counts.counted++;
          }
        }
        p += sampleWords;
        break;
      }
      default:
        printf("bad event data - histogramming aborted (%lx)\n", (unsigned long)tag);
        return;
    }
  }
}
