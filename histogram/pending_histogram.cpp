// PENDING: placeholder bodies until histogramming lands. Delete this file when
// the real implementations are in place.
#include "histogram/histogram.h"

SpectrumEntry spectraTable[SPECTRA_GROUPS * SPECTRA_ITEMS];
void spectrumDefine(const char*) {}
void spectraReadFile(const char*) {}
void spectraReleaseAll() {}
void spectrumRelease(const char*) {}
void spectraInit() {}
void histogramFormat3(int32_t) {}
void histogramFormat4(int32_t) {}
