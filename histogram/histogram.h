// Histogramming: the spectra table and its definitions, and the per-event
// format-3 and format-4 walks that count decoded values into spectra.
//
// Definitions and releases run on the main thread; the acquisition threads
// read the table at every event without a lock. Released storage is never
// written afterwards (see spectra.cpp for how release waits for counting).
#pragma once

#include <atomic>
#include <cstdint>

constexpr int32_t SPECTRA_GROUPS = 1301;  // groups 0..1300
constexpr int32_t SPECTRA_ITEMS = 64;     // items 0..63

struct SpectrumEntry {
  uint32_t length;                          // channels
  int32_t offset;
  int32_t shift;
  std::atomic<uint32_t*> channels;          // nullptr: no spectrum mapped here
  char name[32];
};

extern SpectrumEntry spectraTable[SPECTRA_GROUPS * SPECTRA_ITEMS];

void spectrumDefine(const char* text);
void spectraReadFile(const char* path);
void spectraReleaseAll();
void spectrumRelease(const char* name);
void spectraInit();

void histogramFormat3(int32_t b);
void histogramFormat4(int32_t b);
