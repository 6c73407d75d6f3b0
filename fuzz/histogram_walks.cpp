// Fuzz target: both histogramming walks over arbitrary events. The first byte
// picks the walk (bit 0: format 4), the word order (bit 1) and the group base
// (bits 2..3: 0, 1, 2 or a large one); the rest is the event's words. Spectra
// of a few channels sit at the addresses the walks reach, so that values
// outside them, traces longer than them and the pattern spectrum are all met.
// The event buffer past the event is poisoned: reading past the event is
// reported as an error, not only reading past the buffer.
#include <sanitizer/asan_interface.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "acquisition/acquisition.h"
#include "board/board.h"
#include "control/control.h"
#include "histogram/histogram.h"
#include "platform/platform.h"

static NetInt fuzzTrace{0}, fuzzHistEnable{1};

static void defineSpectra() {
  struct Def {
    const char* name;
    uint32_t channels;
    const char* text;
  };
  const Def defs[] = {
      {"pattern", 1024, "pattern 0 0 1000 2"}, {"v20", 4, "v20 20 0 0 0"},
      {"w20", 16, "w20 20 1 -3 36"},          {"t276", 5, "t276 276 0 2 99"},
      {"a4", 7, "a4 4 0 0 0"},                 {"ts4", 64, "ts4 4 2 0 10"},
      {"s260", 24, "s260 260 0 0 0"},          {"s388", 3, "s388 388 0 0 0"},
      {"last", 2, "last 1300 63 0 0"},         {"zero", 0, "zero 21 0 0 0"},
  };
  for (const Def& d : defs) {
    sasCreateSpectrum(d.name, d.channels);
    spectrumDefine(d.text);
  }
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!freopen("/dev/null", "w", stdout)) return 0;  // "bad event data" lines
  traceVar = &fuzzTrace;
  histEnableVar = &fuzzHistEnable;
  if (runtimeDir() == nullptr) abort();
  defineSpectra();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  const int32_t b = 1 + (mode >> 4) % 8;
  const size_t words = std::min<size_t>((size - 1) / 4, EVENT_BUFFER_WORDS);
  memcpy(eventBuffer[b], data + 1, words * 4);
  eventLength[b] = int32_t(words);
  static const int32_t bases[4] = {0, 1, 2, 0x7FFFFFFF};
  groupBase = bases[(mode >> 2) & 3];
  greatWordOrder = (mode >> 1) & 1;
  uint8_t* rest = reinterpret_cast<uint8_t*>(eventBuffer[b] + words);
  size_t restBytes = (EVENT_BUFFER_WORDS - words) * 4;
  ASAN_POISON_MEMORY_REGION(rest, restBytes);
  if (mode & 1)
    histogramFormat4(b);
  else
    histogramFormat3(b);
  ASAN_UNPOISON_MEMORY_REGION(rest, restBytes);
  return 0;
}
