// The simulator's source model: what a decay of the source deposits in the
// detectors and how a channel turns a deposit into V1 and V2.
//
// A decay emits the gammas of its source row; each is detected independently
// with the `efficiency` setting (a decay nobody saw is drawn again, so every
// decay gives at least one event). A detected gamma deposits its full energy
// with the photopeak fraction of its energy, else a Compton deposit drawn from
// the Klein-Nishina distribution below its Compton edge. The detector smears a
// deposit by a Gaussian whose FWHM is `resolution` percent at 662 keV and
// scales as the square root of the energy. Every draw is a table lookup or a
// few operations on part of one 64-bit draw, and the detector's arithmetic
// runs over a whole block's events at once, so that a board makes a fresh
// event in about ten nanoseconds.
//
// Thread: simSourceBuild runs inside simConfigure, alone; the draws read the
// tables only and take the caller's generator, so boards draw concurrently.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "sim/sim.h"

//                 name     gammas  lines (keV)                flat range (keV)
const SimSource simSources[SIM_SOURCE_COUNT] = {
    {"flat",  0, {0, 0, 0},                 51.2, 2099.2},  // a uniform test spectrum
    {"co60",  2, {1173.2, 1332.5, 0},       0, 0},          // cascade of two gammas
    {"cs137", 1, {661.7, 0, 0},             0, 0},
    {"na22",  3, {1274.5, 511.0, 511.0},    0, 0},          // gamma and the two annihilation quanta
};

namespace {

constexpr double ELECTRON_KEV = 511.0;
constexpr double REFERENCE_KEV = 662.0;       // where `resolution` is given
constexpr double FWHM_PER_SIGMA = 2.3548200450309493;
constexpr double BACKGROUND_FROM_KEV = 20.0;  // the exponential background starts here
constexpr double BACKGROUND_SLOPE_KEV = 300.0;
constexpr int32_t NORMAL_TABLE = 4096;        // inverse normal distribution, midpoints
static_assert(NORMAL_TABLE == 4096, "SimDetector's quantiles: 12 bits of a draw pick one");

struct Model {
  int32_t source = 0;
  float resolutionFactor = 0;  // sigma(E) = resolutionFactor * sqrt(E)
  // Each line's inverse Compton distribution: SIM_COMPTON_TABLE + 1 deposits
  // in keV, one line after another.
  float compton[SIM_SOURCE_GAMMAS_MAX * (SIM_COMPTON_TABLE + 1)] = {};
};

Model model;
float normalTable[NORMAL_TABLE + 1];
// The same quantiles in units of 1/8192 (|z| < 3.6), for the detector's
// deviates: half the room of the floats in the first-level cache.
constexpr float NORMAL16_UNIT = 1.0f / 8192;
int16_t normal16[NORMAL_TABLE + 1];  // one more, 0: a 32-bit read of the last quantile stays inside
std::once_flag tablesOnce;

// One event's V1 and V2 from its detector draw x: what simSourceDetect's
// lanes give it.
inline void detectOne(const SimDetector& d, uint64_t x, float kev, float channelsPerKev, uint16_t* v1,
                      uint16_t* v2) {
  constexpr float unit = 1.0f / 8192;
  const int32_t spare = int32_t(uint32_t((x >> 24) & 0xFF) | uint32_t(x >> 50) << 8);  // bits 24..31, 50..63
  const float deposit = kev == SIM_FLAT_DEPOSIT ? d.flatLow + float(spare) * d.flatUnit : kev;
  const float e =
      deposit + d.resolutionFactor * std::sqrt(std::max(deposit, 0.0f)) * (float(d.normal16[x & 4095]) * unit);
  // Like an ADC, V1 truncates: value n holds the energies n to n + 1 channels.
  const float channel = std::min(std::max(e * channelsPerKev, 0.0f), 32767.0f);
  const float integral =
      0.25f * channel + 0.5f * std::sqrt(channel) * (float(d.normal16[(x >> 12) & 4095]) * unit);
  *v1 = uint16_t(int32_t(channel));
  *v2 = uint16_t(int32_t(std::min(std::max(integral, 0.0f), 32767.0f)));
}

}  // namespace

SimDetector simDetector{};
SimLines simLines{};

namespace {

inline double normal(SimRng& r) {
  double u = double(r.next() >> 11) * (1.0 / 9007199254740992.0);
  double x = u * NORMAL_TABLE - 0.5;
  if (x <= 0) return normalTable[0];
  int32_t i = std::min(int32_t(x), NORMAL_TABLE - 1);
  return normalTable[i] + (x - i) * (normalTable[i + 1] - normalTable[i]);
}

// The standard normal quantile of p, by bisection on erfc (table building only).
double normalQuantile(double p) {
  double lo = -10, hi = 10;
  for (int32_t k = 0; k < 80; k++) {
    double mid = 0.5 * (lo + hi);
    if (0.5 * std::erfc(-mid / std::sqrt(2.0)) < p) lo = mid;
    else hi = mid;
  }
  return 0.5 * (lo + hi);
}

void buildTables() {
  for (int32_t i = 0; i < NORMAL_TABLE; i++) normalTable[i] = float(normalQuantile((i + 0.5) / NORMAL_TABLE));
  normalTable[NORMAL_TABLE] = normalTable[NORMAL_TABLE - 1];
  for (int32_t i = 0; i < NORMAL_TABLE; i++) normal16[i] = int16_t(std::lround(normalTable[i] / NORMAL16_UNIT));
}

// The share of a gamma's detected events in its full-energy peak: about half
// at 662 keV, falling with energy as in a mid-sized scintillator.
double photopeakFraction(double kev) { return std::min(0.9, 0.5 * std::sqrt(REFERENCE_KEV / kev)); }

// The inverse distribution of the Compton deposit T of a gamma of `kev`, from
// the Klein-Nishina cross section dsigma/dT ~ 2 + s^2 / (k^2 (1-s)^2) + s/(1-s) (s - 2/k),
// s = T / E, k = E / mc^2, for 0 <= T <= the Compton edge.
void buildCompton(double kev, float* table) {
  constexpr int32_t GRID = 4096;
  double k = kev / ELECTRON_KEV, edge = kev * 2 * k / (1 + 2 * k);
  static double cdf[GRID + 1];
  auto density = [&](double t) {
    double s = t / kev;
    return 2 + s * s / (k * k * (1 - s) * (1 - s)) + s / (1 - s) * (s - 2 / k);
  };
  cdf[0] = 0;
  for (int32_t i = 1; i <= GRID; i++) {
    double a = edge * (i - 1) / GRID, b = edge * i / GRID;
    cdf[i] = cdf[i - 1] + 0.5 * (density(a) + density(b)) * (b - a);
  }
  int32_t j = 0;
  for (int32_t n = 0; n <= SIM_COMPTON_TABLE; n++) {
    double want = cdf[GRID] * n / SIM_COMPTON_TABLE;
    while (j < GRID - 1 && cdf[j + 1] < want) j++;
    double span = cdf[j + 1] - cdf[j];
    double f = span > 0 ? (want - cdf[j]) / span : 0;
    table[n] = float(edge * (j + std::clamp(f, 0.0, 1.0)) / GRID);
  }
}

}  // namespace

// The batch's draws are independent of each other: with 256-bit lanes, where
// the processor has them, four at a time (chosen once, when the program loads,
// by a resolver that runs before a sanitizer's runtime is up: not in
// sanitizer builds).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__) && \
    !defined(__SANITIZE_ADDRESS__)
#define SIM_LANE_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define SIM_LANE_CLONES
#endif

SIM_LANE_CLONES void SimRng::refill() {
  for (uint32_t k = 0; k < BATCH; k++) {
    uint64_t z = s + (k + 1) * 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    batch[k] = z ^ (z >> 31);
  }
  s += BATCH * 0x9E3779B97F4A7C15ull;
  used = 0;
}

int32_t simSourceByName(const char* name) {
  for (int32_t i = 0; i < SIM_SOURCE_COUNT; i++)
    if (name && strcmp(name, simSources[i].name) == 0) return i;
  return -1;
}

void simSourceBuild(const SimSettings& s) {
  std::call_once(tablesOnce, buildTables);
  static int32_t builtSource = -1;  // the Compton tables depend on the source only
  model.source = s.source;
  model.resolutionFactor = float(s.resolution / 100 * std::sqrt(REFERENCE_KEV) / FWHM_PER_SIGMA);
  const SimSource& src = simSources[s.source];
  simDetector = SimDetector{normal16, model.resolutionFactor, float(src.kevLow),
                            float((src.kevHigh - src.kevLow) / 4194304.0)};
  SimLines& m = simLines;
  m = SimLines{};
  m.gammas = src.gammas;
  m.compton = model.compton;
  for (int32_t g = 0; g < src.gammas; g++) {
    m.kev[g] = float(src.kev[g]);
    m.photopeak[g] = photopeakFraction(src.kev[g]);
    m.photopeakBelow[g] = uint64_t(std::ceil(m.photopeak[g] * 4294967296.0));
    if (builtSource != s.source) buildCompton(src.kev[g], model.compton + g * (SIM_COMPTON_TABLE + 1));
  }
  builtSource = s.source;
  // Each gamma seen with the efficiency on its own, a decay nobody saw drawn
  // again: the patterns' probabilities over that of seeing any.
  const double e = s.efficiency, none = std::pow(1 - e, src.gammas);
  double cumulative = 0;
  for (uint32_t mask = 1; src.gammas > 1 && e > 0 && mask < (1u << src.gammas); mask++) {
    double p = 1;
    for (int32_t g = 0; g < src.gammas; g++) p *= (mask >> g) & 1 ? e : 1 - e;
    cumulative += p / (1 - none);
    m.pattern[m.patterns] = mask;
    m.patternBelow[m.patterns++] = uint64_t(std::llround(std::min(cumulative, 1.0) * 4294967296.0));
  }
  if (m.patterns) m.patternBelow[m.patterns - 1] = uint64_t(1) << 32;
}

double simNormal(SimRng& r) { return normal(r); }

int32_t simSourceDecay(SimRng& r, float* kev) {
  if (simLines.gammas > 0) {
    uint64_t deposit[SIM_SOURCE_GAMMAS_MAX];
    const int32_t n = simLineDecay(simLines, r, deposit);
    for (int32_t i = 0; i < n; i++) kev[i] = simLineDeposit(simLines, deposit[i]);
    return n;
  }
  kev[0] = simFlatDeposit(simSources[model.source], r.next());
  return 1;
}

float simSourceBackground(SimRng& r) {
  return float(BACKGROUND_FROM_KEV - BACKGROUND_SLOPE_KEV * std::log(1 - r.unit()));
}

void simSourceDetect(SimRng& r, int32_t n, const float* kev, const float* channelsPerKev, uint16_t* v1,
                     uint16_t* v2, uint32_t* traceBits) {
  // In chunks that stay in L1: the draws first (two deviates from the
  // normal table and the trace's bits from one draw an event), then the
  // arithmetic, in vector lanes.
  constexpr int32_t CHUNK = 64;
  uint64_t x[CHUNK];
  int16_t q1[CHUNK], q2[CHUNK];  // the deviates in units of NORMAL16_UNIT
  int32_t spare[CHUNK];          // 22 bits that nothing else takes (24..31, 50..63): a flat deposit
  const float rf = simDetector.resolutionFactor, flatLow = simDetector.flatLow, flatUnit = simDetector.flatUnit;
  for (int32_t from = 0; from < n; from += CHUNK) {
    const int32_t m = std::min(CHUNK, n - from);
    r.take(x, uint32_t(m));
    for (int32_t i = 0; i < m; i++) {
      q1[i] = normal16[x[i] & (NORMAL_TABLE - 1)];
      q2[i] = normal16[(x[i] >> 12) & (NORMAL_TABLE - 1)];
      traceBits[from + i] = uint32_t(x[i] >> 32);
      spare[i] = int32_t(uint32_t((x[i] >> 24) & 0xFF) | uint32_t(x[i] >> 50) << 8);
    }
    const float* k = kev + from;
    const float* c = channelsPerKev + from;
    uint16_t* o1 = v1 + from;
    uint16_t* o2 = v2 + from;
    int32_t i = 0;
#if defined(__SSE2__)
    // Four events at a time; the same arithmetic as the loop below.
    const __m128 zero = _mm_setzero_ps(), top = _mm_set1_ps(32767.0f), rfv = _mm_set1_ps(rf);
    const __m128 quarter = _mm_set1_ps(0.25f), half = _mm_set1_ps(0.5f), unit = _mm_set1_ps(NORMAL16_UNIT);
    const __m128 flat = _mm_set1_ps(SIM_FLAT_DEPOSIT), low = _mm_set1_ps(flatLow), step = _mm_set1_ps(flatUnit);
    // Four 16-bit deviates as floats.
    auto deviates = [&](const int16_t* q) {
      const __m128i w = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(q));
      return _mm_mul_ps(_mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(w, w), 16)), unit);
    };
    for (; i + 4 <= m; i += 4) {
      const __m128 given = _mm_loadu_ps(k + i);
      const __m128 drawn = _mm_add_ps(low, _mm_mul_ps(_mm_cvtepi32_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(spare + i))), step));
      const __m128 isFlat = _mm_cmpeq_ps(given, flat);
      const __m128 kv = _mm_or_ps(_mm_and_ps(isFlat, drawn), _mm_andnot_ps(isFlat, given));
      const __m128 e = _mm_add_ps(kv, _mm_mul_ps(_mm_mul_ps(rfv, _mm_sqrt_ps(_mm_max_ps(kv, zero))), deviates(q1 + i)));
      const __m128 channel = _mm_min_ps(_mm_max_ps(_mm_mul_ps(e, _mm_loadu_ps(c + i)), zero), top);
      __m128 integral = _mm_add_ps(_mm_mul_ps(quarter, channel),
                                   _mm_mul_ps(_mm_mul_ps(half, _mm_sqrt_ps(channel)), deviates(q2 + i)));
      integral = _mm_min_ps(_mm_max_ps(integral, zero), top);
      const __m128i a = _mm_cvttps_epi32(channel), b = _mm_cvttps_epi32(integral);  // 0..32767
      _mm_storel_epi64(reinterpret_cast<__m128i*>(o1 + i), _mm_packs_epi32(a, a));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(o2 + i), _mm_packs_epi32(b, b));
    }
#endif
    for (; i < m; i++) detectOne(simDetector, x[i], k[i], c[i], o1 + i, o2 + i);
  }
}
