// Fuzzes the RUZURAR_SIM settings parser: any text is either refused with a
// reason or gives settings within their ranges.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sim/sim.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The copy supplies the terminating NUL that the raw input lacks; the parser gets the text up to
  // the first NUL byte.
  std::string text(reinterpret_cast<const char*>(data), size);
  SimSettings s;
  char error[160];
  int32_t rc = simParseSettings(text.c_str(), &s, error, sizeof error);
  if (rc == 0) {
    if (s.trace < 0 || s.trace > 0xFFF || s.capability > 0xFFFF) abort();
    // The range is tested in negated form so that a NaN, for which every comparison is false,
    // aborts too.
    for (double p : {s.junk, s.cut, s.shortRead, s.trailer, s.stepback, s.wrongaddr, s.failread,
                     s.efficiency, s.background})
      if (!(p >= 0 && p <= 1)) abort();
    if (s.source < 0 || s.source >= SIM_SOURCE_COUNT || s.window > 1024) abort();
    if (!(s.resolution >= 0.1 && s.resolution <= 50) || !(s.gain >= 0.001 && s.gain <= 100) ||
        !(s.gainSpread >= 0 && s.gainSpread <= 20))
      abort();
    if (s.replay.size() > 255 || s.replay.find(';') != std::string::npos) abort();
  } else if (rc != -1 || error[0] == 0) {
    // Reached for a return value other than 0 or -1, or for a refusal with an empty reason.
    abort();
  }
  return 0;
}
