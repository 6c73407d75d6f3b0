// The simulated board driver: the devices "\\.\RUZURAR_<n>" and the simulated
// VUV-IVI-8/16 boards behind them, configured by the RUZURAR_SIM settings
// (docs/simulator.md lists every setting).
//
// Each simulated board models the host registers 0x1C, 0x70 and 0x74 with the
// select-then-read protocol, the module registers 0x30, 0x32, 0x39, 0x82 and
// the per-channel control registers, the RTDEx channel (reset, set length,
// block reads, error counts) and a seeded generator of the board data stream.
// A board produces data only while it is started (HSREG_CONTROL 8 then 9) and
// run-enabled (REG_CONTROL bit 2); REG_STATUS bit 0 says a block is ready, a
// block read delivers it and the acknowledge pulse (REG_CONTROL bit 0) releases
// it. Every driver call is logged and checked against the register protocol.
//
// Thread: one thread at a time drives a board (as the readout drives a
// module), different boards concurrently; its driver calls take no lock. The
// test controls (simQueueBlock, simFail*, simEmptyNextReads,
// simSetModuleRegister, simClearAccessLog) may be given from any thread: the
// board takes them over at its next call. simCount, simEventsGenerated and
// simProtocolViolations may be read from any thread at any time;
// simAccessLog, simModuleRegister and simHostControl from the driving thread
// or while no thread drives the board. simConfigure must not run while
// another thread uses a device.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"

// ---------------------------------------------------------------- configuration

constexpr int32_t SIM_DEVICES = 65;          // device numbers 0..64
constexpr int32_t SIM_BLOCK_WORDS = 1024;    // one generated block: 4096 bytes
constexpr uint8_t SIM_DEFAULT_BOARD_ID = 0x82;

// (Re)configures the simulated driver from a RUZURAR_SIM text and resets all
// its state (boards, handles, logs, counts). Returns 0; or -1 after a clear
// message on standard error (unknown key, bad value, duplicate device), and
// then no device opens until a configuration succeeds. A null or empty text
// configures no device. Without any call, the first deviceOpen configures from
// getenv("RUZURAR_SIM").
int32_t simConfigure(const char* settings);

// ---------------------------------------------------------------- driver entry points (platform/device.cpp)

DeviceHandle simDeviceOpen(const char* name);
bool simDeviceControl(DeviceHandle h, uint32_t code, const void* in, uint32_t inBytes, void* out,
                      uint32_t outBytes, uint32_t* returnedBytes);
bool simDeviceRead(DeviceHandle h, void* buffer, uint32_t bytes, uint32_t* transferred);

// ---------------------------------------------------------------- access log and protocol checks

// One driver call on a board, in call order. Ops:
//   'O' the device was opened
//   'R' host register read       reg = register, value = value returned
//   'W' host register write      reg = register, value = value written
//   'I' board identifier query   value = identifier returned
//   'L' RTDEx set length         value = length in 32-bit words
//   'D' RTDEx block read         reg = bytes asked, value = bytes transferred
//   'X' RTDEx reset              value = first << 8 | second
//   'E' RTDEx error-count query  value = RX overrun count
//   '?' unknown control code or too small a buffer   reg = the code
// A call that failed is logged with op in lower case ('r', 'w', 'd', ...).
struct SimAccess {
  char op;
  uint32_t reg;
  uint32_t value;
};
constexpr int32_t SIM_LOG_CAPACITY = 1 << 16;  // entries kept per board since the last clear

// Kept only when the driver was configured by simConfigure (a test), not
// from the environment at the first device open (the system).
std::vector<SimAccess> simAccessLog(int32_t device);
void simClearAccessLog();  // every board's log
// Calls that broke the register protocol (docs/simulator.md lists the checks).
int32_t simProtocolViolations(int32_t device);

// ---------------------------------------------------------------- test control

// Queues an exact block of nwords > 0 words (any size): the next block reads
// deliver its words before any generated data, run-enabled or not, and
// REG_STATUS shows it ready. A read takes at most what is left of the block;
// the acknowledge pulse releases it. An RTDEx reset (as at Go) keeps the queue.
void simQueueBlock(int32_t device, const uint32_t* words, int32_t nwords);
// The next n block reads fail (EIO) without delivering anything.
void simFailNextReads(int32_t device, int32_t n);
// The next n block reads succeed but transfer no byte.
void simEmptyNextReads(int32_t device, int32_t n);
// The next n calls of control code `code` on the device fail (EIO).
void simFailNextControls(int32_t device, uint32_t code, int32_t n);
// Sets a module register directly, as the board's firmware would (for example
// 0x82 capability or 0x30 trace length of one board). Data built afterwards
// follows the new values.
void simSetModuleRegister(int32_t device, uint32_t address, uint16_t value);
// The content of a module register (address with the channel in bits 15..12).
uint16_t simModuleRegister(int32_t device, uint32_t address);
// The device number behind a handle, or -1 for a handle the driver doesn't know
// (also one of an earlier configuration).
int32_t simDeviceOfHandle(DeviceHandle h);
// Host register 0x1C as last written.
uint32_t simHostControl(int32_t device);
// Blocks made with the paths in 256-bit lanes where the processor has them
// (on, the default), or with the others: the same bytes either way. Returns
// whether the processor has them. Not while another thread uses a device.
bool simUseWideLanes(bool on);

// ---------------------------------------------------------------- event accounting and fault counts

// Whole generated events in blocks delivered in full by block reads, since the
// configuration. Also published in element `device` of the integer-array
// NetVar SIM_Events (low 32 bits) from the board's first start on: while the
// board produces at least every 256 blocks, and exactly whenever it stops
// (HSREG_CONTROL 0, run enable cleared), is reset or has nothing to give.
uint64_t simEventsGenerated(int32_t device);

// Named counts of a board since the configuration, for blocks delivered in full:
//   "events"    whole events (as simEventsGenerated)
//   "standard"  standard events (marker 0xEAD, channels 0..15)
//   "sync"      sync events (marker 0xDAC, adc 0)
//   "kind17", "kind18"  marker 0xDAC with adc 1, 2
//   "blocks"    generated blocks delivered
//   "queued"    queued blocks delivered
//   "junk"      events preceded by junk cells
//   "cut"       events cut at the end of a block
//   "trailer"   standard events with a trailer copy that differs
//   "stepback"  standard events whose timestamp steps back by more than 15
// and counted as they fire:
//   "short"     block reads that transferred less than asked (fault)
//   "failread"  block reads failed by the fault setting or simFailNextReads
//   "wrongaddr" module read-backs that carried another address
//   "violations" protocol violations
// An unknown name counts 0.
uint64_t simCount(int32_t device, const char* name);
inline uint64_t simFaultCount(int32_t device, const char* name) { return simCount(device, name); }

// ---------------------------------------------------------------- settings

// The parsed RUZURAR_SIM settings. Probabilities are per event, per block or
// per read as docs/simulator.md says.
struct SimSettings {
  bool present[SIM_DEVICES] = {};
  uint8_t boardId[SIM_DEVICES] = {};
  int32_t trace = 40;          // low 12 bits of module register 0x30
  uint32_t capability = 0;     // module register 0x82
  uint64_t events = 0;         // events per board, 0: no end
  uint64_t rate = 0;           // events per second per board, 0: as fast as possible
  uint64_t seed = 1;
  double junk = 0;             // per event: junk cells before its header
  double cut = 0;              // per block: an event cut at the end of the block
  double shortRead = 0;        // per block read: fewer bytes than asked
  double trailer = 0;          // per standard event: a trailer copy differs
  double stepback = 0;         // per standard event: timestamp steps back by more than 15
  double wrongaddr = 0;        // per module read-back: another address in the upper half
  double failread = 0;         // per block read: the read fails
  std::string replay;          // raw-data file whose blocks the boards serve; empty: generated data
  // the source model (sim/source.cpp)
  int32_t source = 0;          // row of simSources: 0 flat, 1 co60, 2 cs137, 3 na22
  double resolution = 6.0;     // FWHM in percent at 662 keV, scaling as sqrt(E)
  double gain = 0.1;           // keV per channel of V1
  double gainSpread = 1.0;     // standard deviation of a channel's gain, in percent
  double efficiency = 0.5;     // per gamma of a decay: detected, on its own channel
  uint32_t window = 16;        // timestamp ticks within which the gammas of a decay land
  double background = 0.05;    // per standard event: from the exponential background
};

// ---------------------------------------------------------------- source model (sim/source.cpp)

// The sources the simulator knows, one row each. A decay emits every gamma of
// its row; a cascade's gammas are detected independently, each with the
// `efficiency` setting. The flat test spectrum has no lines: its deposits are
// uniform from kevLow to kevHigh.
constexpr int32_t SIM_SOURCE_GAMMAS_MAX = 3;
struct SimSource {
  const char* name;
  int32_t gammas;                        // gammas per decay (0: the flat test spectrum)
  double kev[SIM_SOURCE_GAMMAS_MAX];     // their energies, in emission order
  double kevLow, kevHigh;                // the flat spectrum's range
};
constexpr int32_t SIM_SOURCE_COUNT = 4;
extern const SimSource simSources[SIM_SOURCE_COUNT];

// The flat test spectrum's deposit in keV from one 64-bit draw: uniform
// over kevLow..kevHigh.
inline float simFlatDeposit(const SimSource& s, uint64_t x) {
  return float(s.kevLow + double(x >> 11) * (1.0 / 9007199254740992.0) * (s.kevHigh - s.kevLow));
}

// Row of the named source, or -1.
int32_t simSourceByName(const char* name);

// splitmix64: the small, seeded, deterministic generator of every board.
// Its draws are made 64 at a time (each is a function of its position in the
// stream alone, so they go in parallel) and handed out one by one: the same
// stream as one at a time, without each draw's latency in the caller's path.
struct SimRng {
  static constexpr uint32_t BATCH = 64;
  uint64_t s;
  uint32_t used = BATCH;  // draws of batch handed out
  uint64_t batch[BATCH];  // written by refill before it is read
  explicit SimRng(uint64_t seed) : s(seed) {}
  uint64_t next() {
    if (used == BATCH) refill();
    return batch[used++];
  }
  void refill();  // the next BATCH draws into batch (sim/source.cpp)
  // The next n draws into out[0..n): the same as n calls of next().
  void take(uint64_t* out, uint32_t n) {
    while (n > 0) {
      if (used == BATCH) refill();
      const uint32_t k = n < BATCH - used ? n : BATCH - used;
      memcpy(out, batch + used, sizeof(uint64_t) * k);
      used += k;
      out += k;
      n -= k;
    }
  }
  double unit() { return double(next() >> 11) * (1.0 / 9007199254740992.0); }
  bool chance(double p) { return p > 0 && unit() < p; }
  uint32_t below(uint32_t n) { return uint32_t(((next() >> 32) * n) >> 32); }  // 0..n-1, 0 for 0
};

// Builds the model's tables for these settings (Compton continua of the
// source's lines). Called by simConfigure; the tables are read-only while
// boards run.
void simSourceBuild(const SimSettings& s);
// The deposits in keV of one decay's detected gammas, in emission order, into
// kev[0..]: returns their number, 1 to SIM_SOURCE_GAMMAS_MAX (a decay that no
// detector saw is drawn again). Each deposit is the full energy (the line) or
// a Compton deposit below its edge. The flat source gives one uniform deposit.
int32_t simSourceDecay(SimRng& r, float* kev);

// A source with lines as simSourceBuild sets it up: what simSourceDecay draws
// from, for a block maker that draws decays in its own loop (simLineDecay)
// and turns their deposits into keV afterwards, many at a time.
constexpr int32_t SIM_COMPTON_TABLE = 1024;  // points of a line's inverse Compton distribution, less one
// A deposit as simLineDecay draws it: a gamma (bits 32..33) and its 32-bit
// draw (low half); or, with SIM_DEPOSIT_GIVEN as the gamma, the deposit's
// float in keV itself (low half).
constexpr uint64_t SIM_DEPOSIT_GIVEN = uint64_t(SIM_SOURCE_GAMMAS_MAX) << 32;
inline uint64_t simGivenDeposit(float kev) { return SIM_DEPOSIT_GIVEN | std::bit_cast<uint32_t>(kev); }
struct SimLines {
  int32_t gammas;  // of the source's row; 0 for the flat spectrum
  // Which gammas of a cascade's decay are seen: pattern[i] (bit g: gamma g)
  // for a 32-bit draw below patternBelow[i], the first such i; only patterns
  // with at least one gamma. None: one gamma a decay, never two together.
  int32_t patterns;
  uint64_t patternBelow[1 << SIM_SOURCE_GAMMAS_MAX];
  uint32_t pattern[1 << SIM_SOURCE_GAMMAS_MAX];
  float kev[SIM_SOURCE_GAMMAS_MAX];         // the lines
  double photopeak[SIM_SOURCE_GAMMAS_MAX];  // share of a gamma's detected events in its line
  // ... as a bound: a gamma's 32-bit draw u is in the line when u < photopeakBelow
  // (u / 2^32 < photopeak exactly).
  uint64_t photopeakBelow[SIM_SOURCE_GAMMAS_MAX];
  // Each gamma's SIM_COMPTON_TABLE + 1 Compton deposits in keV, one row
  // after another.
  const float* compton;
};
extern SimLines simLines;

// One decay of a source with lines (gammas > 0): simSourceDecay's draws, its
// deposits as drawn (simLineDeposit gives their keV).
inline int32_t simLineDecay(const SimLines& m, SimRng& r, uint64_t* deposit) {
  const uint64_t x = r.next();
  uint32_t seen;
  if (m.patterns == 0) {
    seen = 1u << ((uint64_t(uint32_t(x)) * uint32_t(m.gammas)) >> 32);
  } else {
    int32_t i = 0;
    while (uint64_t(uint32_t(x)) >= m.patternBelow[i]) i++;
    seen = m.pattern[i];
  }
  // One 32-bit draw a gamma seen: the first the draw's high half, the next
  // ones the halves of a second draw.
  uint64_t bits = x >> 32;
  int32_t count = 0, left = 1;
  for (int32_t g = 0; g < m.gammas; g++) {
    if (!((seen >> g) & 1)) continue;
    if (left-- == 0) {
      bits = r.next();
      left = 1;
    }
    deposit[count++] = uint64_t(g) << 32 | uint32_t(bits);
    bits >>= 32;
  }
  return count;
}

// A drawn deposit in keV: the full energy when the gamma's draw falls in
// the photopeak, else its place in the Compton continuum's inverse
// distribution, interpolated between the table's points.
inline float simLineDeposit(const SimLines& m, uint64_t deposit) {
  const int32_t g = int32_t(deposit >> 32);
  const uint32_t u = uint32_t(deposit);
  if (g == SIM_SOURCE_GAMMAS_MAX) return std::bit_cast<float>(u);
  if (u < m.photopeakBelow[g]) return m.kev[g];
  const double pp = m.photopeak[g];
  const double at = (double(u) * (1.0 / 4294967296.0) - pp) / (1 - pp) * SIM_COMPTON_TABLE;
  const int32_t i = at < SIM_COMPTON_TABLE - 1 ? int32_t(at) : SIM_COMPTON_TABLE - 1;
  const float* t = m.compton + g * (SIM_COMPTON_TABLE + 1);
  return float(t[i] + (at - i) * (t[i + 1] - t[i]));
}

// The deposit of one event of the exponential background, in keV.
float simSourceBackground(SimRng& r);
// For n deposits kev[i] on channels of channelsPerKev[i] channels a keV:
// V1 (the energy in channels, smeared by the resolution, truncated: V1 = k
// for k to k + 1 channels) and V2 (a short-gate integral: about V1 / 4, with
// its own noise), both 0..0x7FFF, and 32 fresh bits for each event's trace
// in traceBits[i]. One draw of r an event; a deposit of SIM_FLAT_DEPOSIT is
// one of the flat test spectrum, drawn from spare bits of that draw.
constexpr float SIM_FLAT_DEPOSIT = -1.0f;
void simSourceDetect(SimRng& r, int32_t n, const float* kev, const float* channelsPerKev, uint16_t* v1,
                     uint16_t* v2, uint32_t* traceBits);
// The detector's constants, as simSourceBuild sets them: what a block maker
// that computes V1 and V2 itself (in vector lanes) needs besides the draws.
struct SimDetector {
  const int16_t* normal16;  // 4096 standard normal quantiles in units of 1/8192, then a 0
  float resolutionFactor;   // sigma(E) = resolutionFactor * sqrt(E), keV
  float flatLow, flatUnit;  // a flat deposit: flatLow + 22 spare bits of the draw times flatUnit
};
extern SimDetector simDetector;
// A standard normal deviate (table of the inverse distribution, |z| < 3.6).
double simNormal(SimRng& r);

// keV per V1 channel of one channel of a board, gain spread included: the
// calibration a physicist finds for it. 0 for a device or channel out of range.
double simChannelGain(int32_t device, int32_t channel);

// Parses a RUZURAR_SIM text into *out (defaults for what it doesn't set).
// Returns 0; or -1 with a one-line reason in error (terminated, bounded by
// errorSize). Never reads past the text's terminator.
int32_t simParseSettings(const char* text, SimSettings* out, char* error, size_t errorSize);

// ---------------------------------------------------------------- replay of a raw-data file (sim/replay.cpp)
//
// A board replays when, at its start, the string NetVar SIM_Replay names a
// file, or else the `replay` setting does: it then serves that file's blocks
// (those the board index FILE.boards gives to its board number; all of them
// when there is no index and it is the only board) in order, then has no more
// data. Its counts come from the blocks' own events; `events` and the fault
// settings of the data do not apply, `rate`, `short` and `failread` do.

constexpr int32_t SIM_REPLAY_BLOCK_BYTES = 4 * SIM_BLOCK_WORDS;

struct SimReplayFile {
  int fd = -1;
  ~SimReplayFile();
};
struct SimReplay {
  std::shared_ptr<SimReplayFile> file;  // null: not replaying
  std::vector<uint64_t> blocks;         // this board's blocks, as block numbers in the file
};
// Opens file for board `board` (1..8) of `boards` present boards. Returns 0;
// or -1 with a one-line reason in error: the file cannot be read or is not
// whole blocks, the index does not match it, or several boards and no index.
int32_t simReplayOpen(const char* file, int32_t board, int32_t boards, SimReplay* out, char* error,
                      size_t errorSize);
// Reads the board's block number `index` into words (SIM_BLOCK_WORDS).
// Returns 1, 0 past the board's last block, or -1 when the file cannot be read.
int32_t simReplayBlock(const SimReplay& replay, uint64_t index, uint32_t* words);
// The whole events of one block, found as the readout finds them: a cell with
// a header marker, then eventCells cells.
struct SimReplayCounts {
  uint64_t events, standard, sync, kind17, kind18;
};
SimReplayCounts simReplayCount(const uint32_t* words, int32_t cellsPerWord, int32_t eventCells);
