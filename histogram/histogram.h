// Histogramming: the spectra table and its definitions, and the per-event
// format-3 and format-4 walks that count decoded values into spectra.
//
// Definitions and releases run on the main thread; the acquisition threads
// read the table at every event without a lock. Released storage is never
// written afterwards: release clears the entry's channels pointer, waits until
// no walk that could have loaded the old pointer is still running, and only
// then gives the storage back (spectra.cpp).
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

// The spectra table: group g, item i at g * SPECTRA_ITEMS + i; entry 0 is also
// the pattern spectrum. Written by the main thread only. A walk reads length,
// offset and shift only after it has loaded a non-null channels pointer, and
// the main thread changes them only while channels is null and no walk that
// could have seen the old pointer is still running (spectraQuiesce).
constexpr int32_t SPECTRA_ENTRIES = SPECTRA_GROUPS * SPECTRA_ITEMS;

// Run-control operations (main thread). Messages on standard output; the
// traces only when DACQ_Trace is exactly 1.
// Defines one spectrum from "name group item offset shift" (decimal; numbers
// missing at the end are 0). A group outside 0..1300, an item outside 0..63, a
// name of 32 or more characters, or an offset or shift outside 32 bits is
// refused with a message and leaves the table untouched. Returns
// SPECTRUM_DEFINED, SPECTRUM_REFUSED (also for a text without a name) or
// SPECTRUM_NOT_ALLOCATED (the spectrum cannot be had: it does not exist).
constexpr int32_t SPECTRUM_DEFINED = 0;
constexpr int32_t SPECTRUM_REFUSED = 1;
constexpr int32_t SPECTRUM_NOT_ALLOCATED = 2;
int32_t spectrumDefine(const char* text);
// Defines every spectrum of a definition file (numbers decimal, 0x hexadecimal
// or 0 octal; missing ones keep the previous definition's values). Stops at the
// first definition whose spectrum cannot be had. Returns the number defined,
// or -1 when the file cannot be opened or a definition was not taken.
int32_t spectraReadFile(const char* path);
// Releases every mapped spectrum; names and scaling stay.
void spectraReleaseAll();
// Releases the first entry named name, when it has channels. Returns 0, or -1
// when no entry of that name has channels.
int32_t spectrumRelease(const char* name);
// Empties the whole table; mapped spectra are dropped, not released.
void spectraInit();

// Per-event walks (acquisition thread of board b, 1..8) over the words of
// board b's event at event (words of them; a count outside 0..EVENT_BUFFER_WORDS
// is held to it). Read DACQ_HistEnable; never read past the event. A record
// that claims more items or words than the event still holds is not used and
// ends the walk. The forms without an event walk eventBuffer[b] of
// eventLength[b] words. Requires: at most one thread walks for a given b at a time.
void histogramFormat3(int32_t b, const uint32_t* event, int32_t words);
void histogramFormat4(int32_t b, const uint32_t* event, int32_t words);
void histogramFormat3(int32_t b);
void histogramFormat4(int32_t b);

// ---------------------------------------------------------------- between walks and definitions

// Walk sequence of board b: odd while a walk of board b runs. A walk increments
// it on entry (sequentially consistent) and on exit (release).
struct alignas(64) WalkSequence {
  std::atomic<uint32_t> value;
};
extern WalkSequence walkSequence[9];

// Waits until no walk that began before the call is still running. Called by
// the main thread after clearing channels pointers: afterwards no walk uses an
// old pointer or the entry's other fields.
void spectraQuiesce();
