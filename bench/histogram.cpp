// Events per second through decoding, formatting and histogramming on one
// board thread, with histogramming switched on and, as the baseline measured
// in the same run, switched off (DACQ_HistEnable 0: the walk returns at once).
// Every value of the events has a spectrum, traces have theirs and the
// pattern spectrum counts every address, so "on" is the dearest case.
//   build/bin/bench_histogram [rounds]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "acquisition/acquisition.h"
#include "board/board.h"
#include "control/control.h"
#include "histogram/histogram.h"
#include "platform/platform.h"

namespace {

constexpr int32_t L = 40;  // cells per event: 32 samples
constexpr int32_t EVENTS_PER_BLOCK = 2 * RTDEX_BLOCK_WORDS_MAX / L;

NetInt traceCell{0}, histCell{1}, debug4Cell{0};

// One block of standard events of every channel (every 16th a sync event),
// pulse-shaped traces, rising timestamps.
void makeBlock() {
  static uint32_t cells[2 * RTDEX_BLOCK_WORDS_MAX];
  uint64_t ts = 0x100000;
  uint32_t seed = 12345;
  for (int32_t e = 0; e < EVENTS_PER_BLOCK; e++) {
    uint32_t* c = &cells[e * L];
    const bool sync = e % 16 == 15;
    c[0] = sync ? 0x0DAC : 0x0EAD | ((e & 15) << 12);
    ts += sync ? 0x10000 : 40 + (seed >> 28);
    c[1] = uint16_t(ts), c[2] = uint16_t(ts >> 16), c[3] = uint16_t(ts >> 32);
    for (int32_t k = 4; k < L - 4; k++) {
      seed = seed * 1664525u + 1013904223u;
      const int32_t x = k - 4;
      c[k] = 0x7F00 - (x < 8 ? x * 200 : 1600 * 8 / x) + (seed >> 29);
    }
    const uint32_t v1 = seed >> 20, v2 = seed >> 21;
    c[L - 4] = v1, c[L - 3] = v2, c[L - 2] = v1, c[L - 1] = v2;
  }
  // Readout width 4: two cells a word, the first in the low half.
  for (int32_t k = 0; k < RTDEX_BLOCK_WORDS_MAX; k++)
    rtdexBuffer[1][k] = (cells[2 * k] & 0xFFFF) | (cells[2 * k + 1] << 16);
}

void defineSpectra() {
  std::string defs;
  auto add = [&](const std::string& name, uint32_t channels, int g, int i, int shift) {
    sasCreateSpectrum(name.c_str(), channels);
    defs += name + " " + std::to_string(g) + " " + std::to_string(i) + " 0 " + std::to_string(shift) + "\n";
  };
  add("pattern", 16384, 0, 0, 0);
  for (int g = 1; g <= 16; g++) {
    for (int i = 0; i <= 4; i++) add("g" + std::to_string(g) + "i" + std::to_string(i), 4096, g, i, 4);
    add("trace" + std::to_string(g), 64, 256 + g, 0, 0);
  }
  for (int i = 0; i <= 2; i++) add("sync" + std::to_string(i), 4096, 128, i, 4);
  std::string path = std::string(runtimeDir()) + "/bench-definitions";
  FILE* f = fopen(path.c_str(), "w");
  fputs(defs.c_str(), f);
  fclose(f);
  spectraReadFile(path.c_str());
}

// Seconds for `rounds` passes over the block: each event decoded, formatted
// and (when histogramming is on) histogrammed, as the acquisition loop does.
double run(int32_t rounds, int32_t format) {
  formatOption = format;
  const auto t0 = std::chrono::steady_clock::now();
  for (int32_t r = 0; r < rounds; r++) {
    for (int32_t e = 0; e < EVENTS_PER_BLOCK; e++) {
      eventFill[1] = 0;
      const int32_t w = formatEvent(1, e * L, L, 0);
      eventLength[1] = w;
      if (w == 0) continue;
      if (format == 4)
        histogramFormat4(1);
      else
        histogramFormat3(1);
    }
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const int32_t rounds = argc > 1 ? atoi(argv[1]) : 20000;
  char folder[] = "/tmp/bench-histogram-XXXXXX";
  const bool ownFolder = getenv("VUVIVI_RUNTIME_DIR") == nullptr;
  if (ownFolder) {
    if (mkdtemp(folder) == nullptr) return 1;
    setenv("VUVIVI_RUNTIME_DIR", (std::string(folder) + "/rt").c_str(), 1);
  }
  if (runtimeDir() == nullptr) return 1;
  traceVar = &traceCell;
  histEnableVar = &histCell;
  debugMode4Var = &debug4Cell;
  groupBase = 1;
  syncGroupBase = 128;
  useGroup = 0;
  greatWordOrder = 0;
  dataOption = 0;
  useReadOutThreads = 1;
  moduleHandle[1] = 1;
  readoutWidth[1] = 4;
  makeBlock();
  defineSpectra();

  printf("events of %d cells (%d samples), %d per block, %d rounds\n", L, L - 8, EVENTS_PER_BLOCK,
         rounds);
  for (int32_t format : {3, 4}) {
    double on = 1e9, off = 1e9;
    for (int32_t repeat = 0; repeat < 3; repeat++) {  // best of three, interleaved
      histCell = 1;
      on = std::min(on, run(rounds, format));
      histCell = 0;
      off = std::min(off, run(rounds, format));
    }
    const double events = double(rounds) * EVENTS_PER_BLOCK;
    printf("format %d: histogramming on %.2f M events/s, off (baseline) %.2f M events/s; "
           "histogramming adds %.0f ns per event\n",
           format, events / on / 1e6, events / off / 1e6, (on - off) / events * 1e9);
  }
  spectraReleaseAll();
  if (ownFolder) std::filesystem::remove_all(folder);
  return 0;
}
