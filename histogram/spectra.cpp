// The spectra table and its definitions: defining one spectrum from a text or
// many from a definition file, releasing one or all, clearing the table.
//
// All of it runs on the main thread, while acquisition threads may be walking
// events through the table without a lock. The rule that keeps them apart:
// an entry's length, offset, shift and name change only while its channels
// pointer is null and spectraQuiesce has returned since it was cleared, and a
// spectrum's storage is given back only after the same wait. A walk therefore
// never writes storage that was released, and never pairs a new pointer with
// an old length.
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <thread>

#include "core/core.h"
#include "histogram/histogram.h"
#include "platform/platform.h"

SpectrumEntry spectraTable[SPECTRA_ENTRIES];
WalkSequence walkSequence[9];

namespace {

// Old channels pointers taken out by spectraReleaseAll, released after one wait.
uint32_t* releasing[SPECTRA_ENTRIES];

bool tracing() { return traceVar->load(std::memory_order_relaxed) == 1; }

// ---------------------------------------------------------------- reading definitions

// Characters of a definition text or file, with a few characters of look-ahead
// so that a word that turns out not to be a number is left for the next read.
struct CharSource {
  const char* text;  // the text, or nullptr when reading file
  FILE* file;
  int ahead[4];
  int aheadCount;
};

// The character k places ahead (0: the next one), or EOF. A NUL byte in a file
// reads as a blank.
int peek(CharSource& src, int k) {
  while (src.aheadCount <= k) {
    int c;
    if (src.text != nullptr) {
      c = *src.text != '\0' ? static_cast<unsigned char>(*src.text++) : EOF;
    } else {
      c = getc(src.file);
      if (c == '\0') c = ' ';
    }
    src.ahead[src.aheadCount++] = c;
  }
  return src.ahead[k];
}

void take(CharSource& src, int n) {
  for (int k = n; k < src.aheadCount; k++) src.ahead[k - n] = src.ahead[k];
  src.aheadCount -= n;
}

void skipBlanks(CharSource& src) {
  while (peek(src, 0) != EOF && isspace(peek(src, 0))) take(src, 1);
}

// Reads the next word (a run of non-blank characters) into word, keeping at
// most size - 1 of them; *length gets the word's full length. False at the end.
bool readWord(CharSource& src, char* word, size_t size, size_t* length) {
  skipBlanks(src);
  size_t n = 0;
  while (peek(src, 0) != EOF && !isspace(peek(src, 0))) {
    if (n + 1 < size) word[n] = char(peek(src, 0));
    n++;
    take(src, 1);
  }
  word[n + 1 < size ? n : size - 1] = '\0';
  *length = n;
  return n > 0;
}

int digitValue(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// Reads one integer at the current position after blanks: an optional sign,
// then decimal digits, or with anyBase also 0x hexadecimal and 0 octal. Reads
// as far as the digits go (as formatted reading does). Magnitudes are held at
// 2^40 so that an absurd number stays absurd instead of wrapping. Returns
// false, consuming nothing but blanks, when no number starts here.
bool readNumber(CharSource& src, bool anyBase, int64_t* value) {
  skipBlanks(src);
  int k = 0;
  bool negative = false;
  if (peek(src, 0) == '+' || peek(src, 0) == '-') {
    negative = peek(src, 0) == '-';
    k = 1;
  }
  int base = 10;
  if (anyBase && peek(src, k) == '0') {
    if ((peek(src, k + 1) == 'x' || peek(src, k + 1) == 'X') && digitValue(peek(src, k + 2)) < 16) {
      base = 16;
      k += 2;
    } else {
      base = 8;
    }
  }
  if (digitValue(peek(src, k)) >= base) return false;
  take(src, k);
  int64_t v = 0;
  for (int d; (d = digitValue(peek(src, 0))) < base; take(src, 1)) {
    v = v * base + d;
    if (v > (int64_t(1) << 40)) v = int64_t(1) << 40;
  }
  *value = negative ? -v : v;
  return true;
}

// ---------------------------------------------------------------- defining

constexpr size_t WORD_MAX = 256;

enum DefineResult : int32_t {
  DEFINED = SPECTRUM_DEFINED,
  REFUSED = SPECTRUM_REFUSED,
  NOT_ALLOCATED = SPECTRUM_NOT_ALLOCATED
};

// Defines name (of nameLength characters) at group, item with offset, shift.
// Refuses, with a message and without touching the table, what does not fit it.
DefineResult defineSpectrum(const char* name, size_t nameLength, int64_t group, int64_t item,
                            int64_t offset, int64_t shift) {
  if (nameLength > size_t(SPECTRUM_NAME_MAX)) {
    char what[64];
    snprintf(what, sizeof what, "Spectrum name %.31s...", name);
    refuseLongText(what, nameLength, SPECTRUM_NAME_MAX);
    return REFUSED;
  }
  if (group < 0 || group >= SPECTRA_GROUPS) {
    printf("Spectrum %s not defined: group %lld outside 0 to %d\n", name, (long long)group,
           SPECTRA_GROUPS - 1);
    return REFUSED;
  }
  if (item < 0 || item >= SPECTRA_ITEMS) {
    printf("Spectrum %s not defined: item %lld outside 0 to %d\n", name, (long long)item,
           SPECTRA_ITEMS - 1);
    return REFUSED;
  }
  if (offset < INT32_MIN || offset > INT32_MAX || shift < INT32_MIN || shift > INT32_MAX) {
    printf("Spectrum %s not defined: offset %lld or shift %lld outside 32 bits\n", name,
           (long long)offset, (long long)shift);
    return REFUSED;
  }
  SpectrumEntry& e = spectraTable[group * SPECTRA_ITEMS + item];
  uint32_t* channels = sasGetSpecMem(name);
  // A spectrum mapped here before is not released, only replaced; walks still
  // counting into it must be done before the entry's fields change.
  if (e.channels.exchange(nullptr) != nullptr) spectraQuiesce();
  if (channels == nullptr) {
    printf("%s Failed to allocate space for spectrum %s\n", BOARD_FAMILY, name);
    return NOT_ALLOCATED;
  }
  snprintf(e.name, sizeof e.name, "%s", name);
  e.length = sasGetSpecLen(name) / 4;
  e.offset = int32_t(offset);
  e.shift = int32_t(shift);
  // The same spectrum may be counted through another entry meanwhile.
  for (uint32_t n = 0; n < e.length; n++)
    std::atomic_ref<uint32_t>(channels[n]).store(0, std::memory_order_relaxed);
  e.channels.store(channels);
  if (tracing())
    printf("Spectrum %s 0x%lx %d (group=%d item=%d offset=%d shift=%d) setup and zeroed\n", name,
           (unsigned long)(uintptr_t)channels, int32_t(e.length), int32_t(group), int32_t(item),
           int32_t(offset), int32_t(shift));
  return DEFINED;
}

}  // namespace

void spectraQuiesce() {
  for (auto& walk : walkSequence) {
    uint32_t seen = walk.value.load();
    if ((seen & 1) == 0) continue;
    while (walk.value.load(std::memory_order_acquire) == seen) std::this_thread::yield();
  }
}

int32_t spectrumDefine(const char* text) {
  if (text == nullptr) return SPECTRUM_REFUSED;
  CharSource src{text, nullptr, {}, 0};
  char name[WORD_MAX];
  size_t nameLength;
  if (!readWord(src, name, sizeof name, &nameLength)) return SPECTRUM_REFUSED;
  int64_t numbers[4] = {0, 0, 0, 0};
  for (auto& n : numbers)
    if (!readNumber(src, false, &n)) break;
  return defineSpectrum(name, nameLength, numbers[0], numbers[1], numbers[2], numbers[3]);
}

int32_t spectraReadFile(const char* path) {
  if (path == nullptr) return -1;
  FILE* file = fopen(path, "r");
  if (file == nullptr) {
    printf("Unable to open spectrum definition file %s\n", path);
    return -1;
  }
  CharSource src{nullptr, file, {}, 0};
  char name[WORD_MAX];
  size_t nameLength;
  int64_t numbers[4] = {0, 0, 0, 0};  // the previous definition's, 0 before the first
  int32_t defined = 0;
  bool allTaken = true;
  while (readWord(src, name, sizeof name, &nameLength)) {
    for (auto& n : numbers)
      if (!readNumber(src, true, &n)) break;
    DefineResult r = defineSpectrum(name, nameLength, numbers[0], numbers[1], numbers[2], numbers[3]);
    if (r == DEFINED) defined++;
    if (r != DEFINED) allTaken = false;
    if (r == NOT_ALLOCATED) break;
  }
  fclose(file);
  return allTaken ? defined : -1;
}

void spectraReleaseAll() {
  bool any = false;
  for (int32_t k = 0; k < SPECTRA_ENTRIES; k++) {
    SpectrumEntry& e = spectraTable[k];
    releasing[k] = e.channels.load() != nullptr ? e.channels.exchange(nullptr) : nullptr;
    any = any || releasing[k] != nullptr;
  }
  if (any) spectraQuiesce();
  for (int32_t k = 0; k < SPECTRA_ENTRIES; k++)
    if (releasing[k] != nullptr) sasReleaseSpecMem(spectraTable[k].name, releasing[k]);
  if (tracing()) printf("All spectra now released\n");
}

int32_t spectrumRelease(const char* name) {
  if (name == nullptr) return -1;
  for (auto& e : spectraTable) {
    if (strcmp(e.name, name) != 0) continue;
    uint32_t* channels = e.channels.exchange(nullptr);
    if (channels != nullptr) {
      spectraQuiesce();
      sasReleaseSpecMem(e.name, channels);
      if (tracing()) printf("Spectrum %s now released\n", name);
      return 0;
    }
    if (tracing()) printf("Spectrum %s not released because not allocated\n", name);
    return -1;
  }
  return -1;
}

void spectraInit() {
  bool any = false;
  for (auto& e : spectraTable)
    if (e.channels.load() != nullptr && e.channels.exchange(nullptr) != nullptr) any = true;
  if (any) spectraQuiesce();
  for (auto& e : spectraTable) {
    e.length = 0;
    e.offset = 0;
    e.shift = 0;
    memset(e.name, 0, sizeof e.name);
  }
  if (tracing()) printf("Spectra table initialised\n");
}
