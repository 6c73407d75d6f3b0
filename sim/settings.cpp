// The RUZURAR_SIM settings parser: `key=value` items separated by `;`.
//
// Blanks around keys and values are ignored, empty items are skipped. Numbers
// are decimal or 0x-hexadecimal (no octal), probabilities decimal fractions in
// 0..1. Every key may appear once; a device may be listed once. Anything else
// is refused with a reason naming the offending text.
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/sim.h"

namespace {

// Parses an unsigned integer, decimal or 0x-hex, that fills the whole text.
bool parseUnsigned(const std::string& s, uint64_t max, uint64_t* value) {
  if (s.empty()) return false;
  int base = 10;
  size_t start = 0;
  // A bare "0x" is too short for this test, so it stays decimal and is refused at the 'x'. A
  // leading zero alone changes nothing: "010" is ten.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    start = 2;
  }
  uint64_t v = 0;
  for (size_t i = start; i < s.size(); i++) {
    int d;
    char c = s[i];
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    // Tests for overflow before multiplying, so v never wraps, even with max at UINT64_MAX. With
    // max 255, "256" arrives here with v = 25 and d = 6; (255 - 6) / 10 is 24, so it is refused,
    // while "255" gives 25 and passes. The subtraction is unsigned, so max must be at least the
    // largest digit, 15 for hexadecimal.
    if (v > (max - uint64_t(d)) / uint64_t(base)) return false;
    v = v * uint64_t(base) + uint64_t(d);
  }
  *value = v;
  return true;
}

// A plain decimal number (digits and at most one point) in min..max.
bool parseDecimal(const std::string& s, double min, double max, double* value) {
  double v = 0;
  if (s.empty() || s.size() > 32) return false;
  int points = 0, digits = 0;
  for (char c : s) {
    if (c == '.') points++;
    else if (c >= '0' && c <= '9') digits++;
    else return false;
  }
  // Signs, exponents, "inf" and "nan" have already failed the character test, so strtod only sees
  // digits and a point. "5." and ".5" pass, a lone "." does not.
  if (points > 1 || digits == 0) return false;
  v = strtod(s.c_str(), nullptr);
  if (!(v >= min && v <= max)) return false;
  *value = v;
  return true;
}

// A probability: a plain decimal fraction (digits and at most one point) in 0..1.
bool parseProbability(const std::string& s, double* value) { return parseDecimal(s, 0.0, 1.0, value); }

// Text of nothing but blanks comes back empty. The casts matter because isspace is undefined for
// negative char values.
std::string trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && isspace(static_cast<unsigned char>(s[a]))) a++;
  while (b > a && isspace(static_cast<unsigned char>(s[b - 1]))) b--;
  return s.substr(a, b - a);
}

// The keys, in the order docs/simulator.md lists them.
constexpr const char* KEYS[] = {"devices", "trace",   "capability", "events", "rate",
                                "seed",    "junk",    "cut",        "short",  "trailer",
                                "stepback", "wrongaddr", "failread", "replay", "source",
                                "resolution", "gain", "gainspread", "efficiency", "window", "background"};
// A key's position in KEYS is its case number in simParseSettings, and positions 6 to 12 also
// index the target array there. Inserting or moving a key means renumbering both; a key appended
// without its own case would reach the default branch and index past target.
constexpr int32_t KEY_COUNT = sizeof(KEYS) / sizeof(KEYS[0]);

// The format may use one or two %s; a surplus argument is ignored. The constant -1 lets callers
// report and return in one statement.
int32_t fail(char* error, size_t errorSize, const char* format, const std::string& a,
             const std::string& b = "") {
  if (error && errorSize) snprintf(error, errorSize, format, a.c_str(), b.c_str());
  return -1;
}

int32_t parseDevices(const std::string& list, SimSettings* out, char* error, size_t errorSize) {
  size_t pos = 0;
  if (trim(list).empty()) return 0;
  // The bound is <= so that the empty item after a trailing comma is still seen: "1,2," is refused
  // as a bad device number. The last item sets pos to size + 1, which ends the loop.
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    if (comma == std::string::npos) comma = list.size();
    std::string item = trim(list.substr(pos, comma - pos));
    pos = comma + 1;
    std::string number = item, id;
    size_t colon = item.find(':');
    if (colon != std::string::npos) {
      number = trim(item.substr(0, colon));
      id = trim(item.substr(colon + 1));
    }
    uint64_t n = 0, v = SIM_DEFAULT_BOARD_ID;
    if (!parseUnsigned(number, SIM_DEVICES - 1, &n))
      return fail(error, errorSize, "bad device number '%s' in devices (0 to 64)", item);
    // Without a colon v keeps the default identifier; with one, the identifier must be there, so
    // "3:" is refused.
    if (colon != std::string::npos && !parseUnsigned(id, 0xFF, &v))
      return fail(error, errorSize, "bad board identifier '%s' in devices (0 to 0xFF)", item);
    // Compares parsed numbers, not spellings, so "1,0x1" counts as a duplicate.
    if (out->present[n]) return fail(error, errorSize, "device %s listed twice in devices", number);
    out->present[n] = true;
    out->boardId[n] = uint8_t(v);
  }
  return 0;
}

}  // namespace

// Returns 0, or -1 with the reason in error if a buffer was given. Null or empty text leaves the
// defaults. Items are stored as they are parsed, so after -1 out may be partly filled.
int32_t simParseSettings(const char* text, SimSettings* out, char* error, size_t errorSize) {
  *out = SimSettings{};
  if (error && errorSize) error[0] = 0;
  if (!text) return 0;
  std::string all(text);
  bool seen[KEY_COUNT] = {};
  size_t pos = 0;
  while (pos <= all.size()) {
    size_t semi = all.find(';', pos);
    if (semi == std::string::npos) semi = all.size();
    std::string item = trim(all.substr(pos, semi - pos));
    pos = semi + 1;
    if (item.empty()) continue;
    // Splits at the first '=', so a replay file name may itself contain '='; it cannot contain
    // ';', which has already ended the item.
    size_t eq = item.find('=');
    if (eq == std::string::npos) return fail(error, errorSize, "setting '%s' has no value", item);
    std::string key = trim(item.substr(0, eq));
    std::string value = trim(item.substr(eq + 1));
    int32_t k = 0;
    while (k < KEY_COUNT && key != KEYS[k]) k++;
    if (k == KEY_COUNT) return fail(error, errorSize, "unknown setting '%s'", key);
    if (seen[k]) return fail(error, errorSize, "setting '%s' given twice", key);
    seen[k] = true;
    uint64_t u = 0;
    double p = 0;
    bool ok = true;
    const char* range = "";
    switch (k) {
      case 0:
        // Returns at once because parseDevices has written its own, more specific message.
        if (parseDevices(value, out, error, errorSize) != 0) return -1;
        break;
      // The integer cases store u even when parsing fails; it is then still 0, and the ok test
      // below turns the call into -1.
      case 1: ok = parseUnsigned(value, 0xFFF, &u); out->trace = int32_t(u); range = "0 to 4095"; break;
      case 2: ok = parseUnsigned(value, 0xFFFF, &u); out->capability = uint32_t(u); range = "0 to 0xFFFF"; break;
      case 3: ok = parseUnsigned(value, UINT64_MAX >> 1, &u); out->events = u; range = "a count"; break;
      case 4: ok = parseUnsigned(value, 1000000000, &u); out->rate = u; range = "0 to 1000000000"; break;
      case 5: ok = parseUnsigned(value, UINT64_MAX, &u); out->seed = u; range = "an unsigned number"; break;
      case 13:
        ok = !value.empty() && value.size() < 256;
        out->replay = value;
        range = "a file name of 1 to 255 characters";
        break;
      case 14: {
        int32_t row = simSourceByName(value.c_str());
        ok = row >= 0;
        if (ok) out->source = row;
        range = "flat, co60, cs137 or na22";
        break;
      }
      // parseDecimal writes only on success, so these fields can be passed directly and keep their
      // defaults on a bad value.
      case 15: ok = parseDecimal(value, 0.1, 50, &out->resolution); range = "0.1 to 50 percent"; break;
      case 16: ok = parseDecimal(value, 0.001, 100, &out->gain); range = "0.001 to 100 keV per channel"; break;
      case 17: ok = parseDecimal(value, 0, 20, &out->gainSpread); range = "0 to 20 percent"; break;
      case 18: ok = parseProbability(value, &out->efficiency); range = "a probability 0 to 1"; break;
      case 19: ok = parseUnsigned(value, 0x400, &u); out->window = uint32_t(u); range = "0 to 1024 ticks"; break;
      case 20: ok = parseProbability(value, &out->background); range = "a probability 0 to 1"; break;
      default: {
        ok = parseProbability(value, &p);
        range = "a probability 0 to 1";
        double* target[] = {&out->junk, &out->cut, &out->shortRead, &out->trailer,
                            &out->stepback, &out->wrongaddr, &out->failread};
        // Keys 6 to 12 share this branch, and target follows their order in KEYS: "stepback" is
        // key 10, so it lands in target[4].
        if (ok) *target[k - 6] = p;
      }
    }
    if (!ok) {
      if (error && errorSize)
        snprintf(error, errorSize, "bad value '%s' for '%s' (%s)", value.c_str(), key.c_str(), range);
      return -1;
    }
  }
  return 0;
}
