// Fuzz target: the spectrum definition text and the definition file parser.
// The first byte picks a definition text (even) or a definition file (odd);
// the rest is its content. Every mapped entry must be a spectrum the library
// handed out, with a length that fits it and a terminated name.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "control/control.h"
#include "histogram/histogram.h"
#include "platform/platform.h"

static NetInt fuzzTrace{1}, fuzzHistEnable{1};
static std::string definitionFile;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!freopen("/dev/null", "w", stdout)) return 0;  // traces and refusals
  traceVar = &fuzzTrace;
  histEnableVar = &fuzzHistEnable;
  const char* rt = runtimeDir();
  if (rt == nullptr) abort();
  for (const char* name : {"a", "b", "sp1", "sp2", "x0", "10", "-1"}) sasCreateSpectrum(name, 16);
  sasCreateSpectrum("big", 4096);
  definitionFile = std::string(rt) + "/fuzz-definitions";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  if ((data[0] & 1) == 0) {
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    spectrumDefine(text.c_str());  // up to the first NUL, as a text NetVar holds it
  } else {
    FILE* f = fopen(definitionFile.c_str(), "wb");
    if (f == nullptr) abort();
    fwrite(data + 1, 1, size - 1, f);
    fclose(f);
    spectraReadFile(definitionFile.c_str());
  }
  // Checking and clearing sweep the whole table, which costs far more than
  // one input: it is done for the first input and then for every 64th.
  static uint32_t inputs = 0;
  if (inputs++ % 64 != 0) return 0;
  for (const SpectrumEntry& e : spectraTable) {
    if (e.name[sizeof e.name - 1] != '\0') abort();
    uint32_t* c = e.channels.load();
    if (c == nullptr) continue;
    if (!sasValidName(e.name) || e.length * 4 > sasGetSpecLen(e.name)) abort();
    if (e.length > 0) {  // the first and last channel lie inside the mapping
      volatile uint32_t touch = c[0] + c[e.length - 1];
      (void)touch;
    }
  }
  spectraReleaseAll();
  spectraInit();
  return 0;
}
