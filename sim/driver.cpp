// The simulated driver and boards: device handles, host and module registers,
// the RTDEx channel, the block generator, the access log and protocol checks.
//
// Invariants:
// - boards[n].s belongs to the thread that drives board n, one at a time;
//   its calls take no lock. Test control from other threads goes into the
//   board's inbox under boards[n].lock, which the driving thread takes over
//   at its next call; counts are atomic for readers elsewhere. configLock
//   guards the configuration and the handle table's growth (handles are only
//   added).
// - A board has at most one current block. It is ready while not wholly
//   delivered; once delivered in full it waits for the acknowledge pulse,
//   which releases it. The next block is made when a status read or a block
//   read needs it: a queued block first, else a generated one while the board
//   produces (started with HSREG_CONTROL 8, 9 and run-enabled by REG_CONTROL
//   bit 2), within the `rate` and `events` limits.
// - Generated blocks are made one at a time from the board's generator, which
//   restarts from the seed at each start: every event is drawn afresh from the
//   source model (sim/source.cpp), timestamps keep rising and the sync events
//   step by exactly 0x10000 from 0x10000 on. A block is planned (every draw
//   made) when it is needed, and a plan made ahead of its limits waits,
//   staged, until the limits let it go. The current block's cells are written
//   from the plan at its first block read: into the reader's buffer when that
//   read takes it whole, else into the block's own buffer; and before anything
//   changes the plan's shape (a reshape or a restart). With none of the
//   data faults set (junk, cut, trailer, stepback), a block of events of 16
//   to 128 cells in whole 8-cell groups is deferred instead: planned, with
//   the same draws in the same order, as it is written (makeDeferred), and
//   made all the same when it is dropped unwritten (a reset, a reshape), so
//   the stream goes on as if it had been planned.
#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <utility>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
// Paths in 256-bit lanes (AVX2), compiled for them and taken where the
// processor has them.
#define SIM_WIDE_LANES 1
#endif

#include "sim/sim.h"

namespace {

// ---------------------------------------------------------------- generator constants

constexpr uint64_t SYNC_STEP = 0x10000;       // sync timestamps: 0x10000, 0x20000, ...
constexpr uint32_t MAX_INCREMENT = 0x800;     // timestamp ticks between events, 1..this
constexpr int32_t MAX_JUNK = 4;               // junk cells before a header, 1..this
constexpr uint16_t HIGH_HALF_FILL = 0xA5A5;   // high half of words when the width is not 4
constexpr uint16_t MARKER_STANDARD = 0xEAD;
constexpr uint16_t MARKER_SYNC = 0xDAC;
constexpr int32_t MAX_HANDLES = 1 << 16;  // handles of the process, never reused
constexpr DeviceHandle HANDLE_BASE = 0x100;
constexpr int32_t NOISE_CELLS = 1 << 12;      // trace noise table, read from a random offset (stays in L1)
constexpr int32_t MAX_SAMPLES = 2 * 0xFFF;    // trace samples of the longest event

enum EventFlags : uint8_t { EV_JUNK = 1, EV_TRAILER = 2, EV_STEPBACK = 4, EV_CUT = 8 };

// An event placed in a planned block.
struct BlockEvent {
  uint64_t head;  // its first four cells: header, then the 48-bit timestamp
  uint32_t cell;  // index of the header cell in the block
  uint32_t len;   // cells written (the event length, less for a cut event)
  uint8_t kind;   // 0..15 standard (channel), 16 sync, 17, 18
  uint8_t flags;
  uint8_t junk;   // junk cells just before the header
};

// What a delivered block adds to a board's counts.
struct BlockCounts {
  uint64_t events, standard, sync, kind17, kind18, junk, cut, trailer, stepback;
};

using Rng = SimRng;

// A generated block's cells in a buffer of BLOCK_BUFFER_CELLS, starting at
// the page offset `page` (even). A 4096-byte copy whose destination lies a
// little above its source modulo 4 KiB has its loads wait on its own earlier
// stores (4K aliasing) and runs several times slower: a block that is not
// written straight into its reader's buffer is placed half a page away from
// where the reader's last block read went.
constexpr size_t BLOCK_BUFFER_CELLS = 2 * SIM_BLOCK_WORDS + 2048;
inline uint16_t* blockCells(std::vector<uint16_t>& buffer, uint32_t page) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(buffer.data());
  return buffer.data() + ((page + 4096 - at % 4096) % 4096) / 2;
}

// Board shape from its registers.
struct Shape {
  int32_t cellsPerWord, cellsPerBlock, eventCells, channels;
};

// The next event, drawn before it is known whether it fits the block.
struct Pending {
  bool valid = false;
  uint8_t kind = 0;
  uint64_t ts = 0;
  int32_t junk = 0;
  bool trailer = false, stepback = false;
  uint64_t deposit = 0;  // a standard event's, as simLineDecay draws it (SIM_DEPOSIT_GIVEN: a float in keV)
};

// What the detector gives the events of a planned block, one element an
// event (as BlockEvent), as arrays for its arithmetic over all of them at
// once: the deposits (0 for events without a trace), then V1, V2, the
// trace's bits and the trailer fault.
struct Detects {
  std::vector<uint8_t> trailer;  // a trailer copy differs
  std::vector<float> kev, channelsPerKev;
  std::vector<uint16_t> v1, v2;
  std::vector<uint32_t> traceBits;
  std::vector<uint32_t> flip;    // a differing trailer copy: cell L-2 (0) or L-1 (1) in bit 16, its bit in 0..15
  void resize(size_t room) {
    trailer.resize(room);
    kev.resize(room);
    channelsPerKev.resize(room);
    v1.resize(room);
    v2.resize(room);
    traceBits.resize(room);
    flip.resize(room);
  }
};

// A board's data generator: its draws, its clock and its next block.
// A block is planned first, every draw of it made (events, timestamps,
// junk cells, V1, V2, the traces' bits and the faults), and its cells are
// written from the plan only when it is delivered: straight into the
// reader's buffer when one read takes it whole. A deferred block's draws
// are made as it is written.
struct Generator {
  bool shaped = false;               // shape and pulse follow the registers
  Shape shape{};
  uint32_t fitting = 0;              // whole events a block holds without junk or a cut event
  std::vector<uint16_t> pulse;       // pulse shape of the trace samples, peak 0xFFFF
  // With events of a multiple of 8 cells (16 or more), a standard event is
  // written as whole groups of 8 cells: the pulse at its cells (zero at the
  // header and the values).
  bool grouped = false;
  // The planned block is plain: its events whole, one after the other from
  // cell 0, without junk cells, a cut event or a differing trailer copy.
  bool plainBlock = false;
  // ... and its draws still to be made: it is planned, detected and written
  // in one pass when it is written (makeDeferred).
  bool deferred = false;
  std::vector<uint16_t> eventPulse;
#if defined(__SSE2__)
  struct Group {
    __m128i cells;
  };
  std::vector<Group> pulseGroups;    // eventPulse in groups of 8 cells
#endif
  Rng r{1};
  uint64_t clock = 0, nextSync = SYNC_STEP, lastStandard = 0;
  Pending pend;
  Pending partners[SIM_SOURCE_GAMMAS_MAX];  // the other detected gammas of the last decay
  int32_t partnerCount = 0, partnerNext = 0;
  std::vector<uint16_t> scratch;     // one whole event, for an event the block cuts short
  // the plan of the next block
  bool staged = false;               // planned, waiting for the `rate` and `events` limits
  std::vector<BlockEvent> events;    // room for a block's events (one per cell at most)
  uint32_t eventCount = 0;
  uint32_t whole = 0;                // whole events of the planned block
  uint32_t end = 0;                  // cells its events take (padding after)
  BlockCounts counts{};              // what it adds to the board's counts when delivered whole
  std::vector<uint16_t> junk;        // the values of its junk cells, in block order
  std::vector<uint64_t> draws;       // room for a draw an event
  Detects detects;
};

// ---------------------------------------------------------------- board state

// A count that other threads read while the board's driving thread, its only
// writer, adds to it: a relaxed load and store, no read-modify-write.
struct Tally {
  std::atomic<uint64_t> v{0};
  Tally() = default;
  Tally(const Tally& o) : v(o.get()) {}
  Tally& operator=(const Tally& o) {
    v.store(o.get(), std::memory_order_relaxed);
    return *this;
  }
  uint64_t get() const { return v.load(std::memory_order_relaxed); }
  void add(uint64_t n) { v.store(get() + n, std::memory_order_relaxed); }
};

// What simCount tells: of blocks delivered in full, and as faults fire.
struct Counts {
  Tally events, standard, sync, kind17, kind18, junk, cut, trailer, stepback;
  Tally blocks, queued, shortReads, failedReads, wrongAddr, violations;
};

struct CurrentBlock {
  bool present = false;
  bool queued = false;
  bool inCells = false;            // its bytes are at `at` in `cells` (a generated block of width 4), else `words`
  bool planned = false;            // a generated block still to be written from the generator's plan
  uint32_t upto = 0, padFrom = 0;  // ... its first `upto` events, then padding from cell padFrom
  std::vector<uint16_t> cells;
  uint16_t* at = nullptr;
  std::vector<uint32_t> words;
  uint32_t wordCount = 0;
  uint64_t delivered = 0;  // bytes
  uint64_t weight = 0;     // events it counts towards the `events` limit
  BlockCounts counts{};
};

struct BoardState {
  bool present = false;
  uint8_t boardId = SIM_DEFAULT_BOARD_ID;
  // host registers
  uint32_t hsControl = 0;
  uint32_t selectWord = 0;
  int32_t selectRepeats = 0;  // writes of selectWord in a row since the last read-back
  bool haveSelect = false;
  uint32_t readbackAddress = 0;  // address half of the last read-back, as delivered
  bool haveReadback = false;
  // module registers: addresses 0x00..0xFF of channel 0, and 0x000 of every channel
  uint16_t moduleReg[0x100] = {};
  uint16_t channelControl[16] = {};
  // RTDEx channel
  uint32_t lengthWords = 0;
  bool lengthSet = false;
  uint32_t readerPage = 2048;  // page offset, less the bytes delivered before, half a page on: see blockCells
  uint32_t rxOverrun = 0, txUnderrun = 0;
  CurrentBlock current;
  std::deque<std::vector<uint32_t>> queue;
  // generator
  bool started = false;
  Generator gen;
  uint64_t replayIndex = 0;  // recorded blocks served in this run, while replaying
  double kevPerChannel[16] = {};  // each channel's gain, spread included
  float channelsPerKev[16] = {};   // ... and its inverse
  uint64_t eventsUsed = 0;   // events of made blocks, towards `events`
  uint64_t runEvents = 0;    // events of blocks made in this run, towards `rate`
  std::chrono::steady_clock::time_point runStart{};
  Rng faults{1};
  SimReplay replay;          // the recorded blocks it serves instead, while replaying
  NetInt* eventsCell = nullptr;  // element `device` of SIM_Events
  uint32_t publishedEvents = 0;  // what eventsCell holds
  uint32_t unpublishedBlocks = 0;  // delivered since eventsCell was last written
  // test control
  int32_t failReads = 0, emptyReads = 0;
  uint32_t failCode[8] = {};
  int32_t failCount[8] = {};
  int32_t failControls = 0;  // sum of failCount: 0 in the common case
  // accounting
  Counts counts;
  std::vector<SimAccess> log;
};

// Test control not yet applied to a board: written under the board's lock by
// any thread, taken over by the board's driving thread at its next call.
struct Inbox {
  std::deque<std::vector<uint32_t>> queue;  // blocks to append to the board's queue
  int32_t failReads = -1, emptyReads = -1;  // the new counts; -1: unchanged
  struct Control {
    uint32_t code;
    int32_t n;
  };
  std::vector<Control> controls;            // simFailNextControls calls, in order
  std::vector<std::pair<uint32_t, uint16_t>> registers;  // simSetModuleRegister calls, in order
  bool clearLog = false;
};

// A cache line of its own for each board: eight acquisition threads drive
// eight boards at once. The state `s` belongs to the thread that drives the
// board (one at a time, as the readout drives a module); its calls take no
// lock. Other threads reach it only through the inbox, under `lock`, with
// `attention` raised, and read its counts, which are atomic.
struct alignas(64) Board {
  std::atomic<bool> attention{false};  // the inbox holds something
  std::mutex lock;                     // guards the inbox
  Inbox inbox;
  BoardState s;
};

Board boards[SIM_DEVICES];
SimSettings settings;
std::mutex configLock;
bool configured = false;  // a configuration was attempted
// Driver calls are logged when a test configured the driver (simConfigure),
// not for the system, which configures from RUZURAR_SIM at its first open
// and never reads the log. Set with the configuration, read by the boards.
bool logAccesses = false;
bool configOk = false;    // ... and succeeded
std::atomic<int32_t> handleDevice[MAX_HANDLES];
std::atomic<int32_t> handleCount{0};
std::atomic<int32_t> handleFirstValid{0};  // handles below belong to an earlier configuration
int16_t noiseTable[NOISE_CELLS + MAX_SAMPLES + 8];  // trace noise, standard deviation 1.5, |v| <= 6
std::once_flag noiseOnce;

// ---------------------------------------------------------------- helpers

int32_t handleToDevice(DeviceHandle h) {
  DeviceHandle i = h - HANDLE_BASE;
  if (i < handleFirstValid.load(std::memory_order_relaxed)) return -1;
  if (i < 0 || i >= handleCount.load(std::memory_order_acquire)) return -1;
  return handleDevice[i].load(std::memory_order_relaxed);
}

void logAccess(BoardState& b, char op, uint32_t reg, uint32_t value) {
  if (logAccesses && b.log.size() < size_t(SIM_LOG_CAPACITY)) b.log.push_back(SimAccess{op, reg, value});
}

void violation(BoardState& b) { b.counts.violations.add(1); }

// Writes the board's event count into its SIM_Events element when it has
// changed. Every board's element shares one cache line with the others', so
// a producing board writes it every PUBLISH_BLOCKS blocks only, and exactly
// whenever it stops, is reset or has nothing to give (publishEvents(b)).
constexpr uint32_t PUBLISH_BLOCKS = 256;
void publishEvents(BoardState& b) {
  b.unpublishedBlocks = 0;
  const uint32_t events = uint32_t(b.counts.events.get());
  if (!b.eventsCell || events == b.publishedEvents) return;
  b.eventsCell->store(int32_t(events), std::memory_order_relaxed);
  b.publishedEvents = events;
}

// Takes the test control of the inbox over into the board's state, in the
// order it was given. Thread: the board's driving thread, or any while no
// thread drives the board.
void applyInbox(Board& board) {
  std::lock_guard<std::mutex> g(board.lock);
  Inbox& in = board.inbox;
  BoardState& b = board.s;
  for (std::vector<uint32_t>& block : in.queue) b.queue.push_back(std::move(block));
  if (in.failReads >= 0) b.failReads = in.failReads;
  if (in.emptyReads >= 0) b.emptyReads = in.emptyReads;
  for (const Inbox::Control& c : in.controls) {
    int32_t slot = -1;
    for (int32_t i = 0; i < 8 && slot < 0; i++)
      if (b.failCount[i] > 0 && b.failCode[i] == c.code) slot = i;
    for (int32_t i = 0; i < 8 && slot < 0; i++)
      if (b.failCount[i] == 0) slot = i;
    if (slot < 0) continue;
    b.failCode[slot] = c.code;
    b.failCount[slot] = c.n;
  }
  b.failControls = 0;
  for (int32_t i = 0; i < 8; i++) b.failControls += b.failCount[i];
  for (const auto& [address, value] : in.registers) {
    uint32_t channel = (address >> 12) & 0xF, reg = address & 0xFFF;
    if (reg == REG_CHANNEL_CONTROL) b.channelControl[channel] = value;
    else if (channel == 0 && reg < 0x100) b.moduleReg[reg] = value;
    if (reg == REG_TRACE_LENGTH || reg == REG_CAPABILITY) b.gen.shaped = false;
  }
  if (in.clearLog) b.log.clear();
  in = Inbox{};
  board.attention.store(false, std::memory_order_relaxed);
}

// At every driver call: the test control given since the last one, if any.
inline BoardState& takeInbox(Board& board) {
  if (board.attention.load(std::memory_order_acquire)) applyInbox(board);
  return board.s;
}

void addCounts(Counts& to, const BlockCounts& c) {
  to.events.add(c.events);
  to.standard.add(c.standard);
  to.sync.add(c.sync);
  to.kind17.add(c.kind17);
  to.kind18.add(c.kind18);
  to.junk.add(c.junk);
  to.cut.add(c.cut);
  to.trailer.add(c.trailer);
  to.stepback.add(c.stepback);
}

void countEvent(BlockCounts& c, const BlockEvent& e) {
  if (e.flags & EV_JUNK) c.junk++;
  if (e.flags & EV_CUT) {
    c.cut++;
    return;
  }
  c.events++;
  if (e.kind < 16) c.standard++;
  else if (e.kind == 16) c.sync++;
  else if (e.kind == 17) c.kind17++;
  else c.kind18++;
  if (e.flags & EV_TRAILER) c.trailer++;
  if (e.flags & EV_STEPBACK) c.stepback++;
}

uint16_t junkCell(Rng& r) {
  uint16_t v = uint16_t(r.next());
  if ((v & 0xFFF) == MARKER_STANDARD || (v & 0xFFF) == MARKER_SYNC) v ^= 1;
  return v;
}

Shape boardShape(const BoardState& b) {
  uint32_t cap = b.moduleReg[REG_CAPABILITY];
  uint32_t width = (cap >> 12) & 0xF;
  if (width == 0) width = 4;
  int32_t channels = int32_t(cap & 0xFF);
  if (channels == 0 || channels > 16) channels = 16;
  int32_t trace = b.moduleReg[REG_TRACE_LENGTH] & 0xFFF;
  Shape s;
  s.cellsPerWord = width == 4 ? 2 : 1;
  s.cellsPerBlock = SIM_BLOCK_WORDS * s.cellsPerWord;
  s.eventCells = std::max(1, width == 4 ? 2 * trace : trace);
  s.channels = channels;
  return s;
}

void buildNoise() {
  Rng r{0x5EED0F7ACEull};
  for (int16_t& v : noiseTable) v = int16_t(std::lround(std::clamp(1.5 * simNormal(r), -6.0, 6.0)));
}

void writePlanned(BoardState& b, uint16_t* to);
BlockCounts makeDeferred(BoardState& b, uint16_t* out);
void dropDeferred(BoardState& b);

// Shape, pulse and plan buffers of the generator from the board's registers.
// A current block still to be written is written first, in the shape it was
// planned in.
void shapeGenerator(BoardState& b) {
  std::call_once(noiseOnce, buildNoise);
  if (b.current.present && b.current.planned) writePlanned(b, nullptr);
  Generator& g = b.gen;
  if (g.staged) dropDeferred(b);  // the staged block is dropped below
  g.shape = boardShape(b);
  g.fitting = uint32_t(g.shape.cellsPerBlock / g.shape.eventCells);
  // The pulse: a rise and an exponential fall, t e^(1 - t), peak 1.
  int32_t n = std::max(0, g.shape.eventCells - 8);
  g.pulse.assign(size_t((n + 7) / 8 * 8), 0);  // whole groups of 8, zeros after the samples
  double rise = std::max(1.0, n / 8.0);
  int32_t start = n / 5;
  for (int32_t i = 0; i < n; i++) {
    double t = double(i - start) / rise;
    g.pulse[size_t(i)] = uint16_t(std::lround((t > 0 ? t * std::exp(1.0 - t) : 0.0) * 0xFFFF));
  }
  const int32_t L = g.shape.eventCells;
  g.grouped = L >= 16 && L % 8 == 0;
  g.eventPulse.assign(g.grouped ? size_t(L) : 0, 0);
  for (int32_t i = 0; g.grouped && i < n; i++) g.eventPulse[size_t(4 + i)] = g.pulse[size_t(i)];
#if defined(__SSE2__)
  g.pulseGroups.resize(g.grouped ? size_t(L / 8) : 0);
  for (size_t k = 0; k < g.pulseGroups.size(); k++)
    g.pulseGroups[k].cells = _mm_loadu_si128(reinterpret_cast<const __m128i*>(g.eventPulse.data() + 8 * k));
#endif
  g.scratch.assign(size_t(g.shape.eventCells), 0);
  g.events.resize(size_t(g.shape.cellsPerBlock) + 1);
  g.junk.resize(size_t(g.shape.cellsPerBlock));
  g.draws.resize(size_t(g.shape.cellsPerBlock) + 1);
  g.detects.resize(size_t(g.shape.cellsPerBlock) + 1);
  g.staged = false;
  g.shaped = true;
}

// The generator as a start leaves it: the stream begins again from the seed.
void resetGenerator(BoardState& b, int32_t device) {
  if (b.current.present && b.current.planned) writePlanned(b, nullptr);  // made from the stream as it stands
  Generator& g = b.gen;
  g.r = Rng{settings.seed * 0x100000001B3ull + uint64_t(device) * 0x9E3779B97F4A7C15ull};
  g.clock = 0;
  g.nextSync = SYNC_STEP;
  g.lastStandard = 0;
  g.pend = Pending{};
  g.partnerCount = g.partnerNext = 0;
  g.staged = g.deferred = false;  // a block made ahead is dropped: the stream starts again
  shapeGenerator(b);
}

// The trace samples of a standard event: baseline, a pulse of height
// `amplitude` and noise from a random place of the noise table. Writes its
// samples exactly, eight at a time and the rest one by one.
void writeTrace(const Generator& g, uint16_t* __restrict out, uint32_t amplitude, int32_t baseline,
                uint32_t noiseAt) {
  const int32_t n = std::max(0, g.shape.eventCells - 8);
  const uint16_t* __restrict pulse = g.pulse.data();
  const int16_t* __restrict noise = noiseTable + noiseAt;
  // 16-bit lanes: the pulse (peak 0xFFFF) times the amplitude, high half;
  // the amplitude is kept below the top so that baseline (below 0x140) and
  // noise (|v| <= 6) never take a sample past 0x7FFF or below 0.
  const uint32_t a = std::min<uint32_t>(amplitude, 0x7FFF - 0x150);
  const uint16_t base = uint16_t(baseline);
  int32_t i = 0;
#if defined(__SSE2__)
  // Eight lanes at a time: the high half of the unsigned product.
  const __m128i av = _mm_set1_epi16(int16_t(a)), bv = _mm_set1_epi16(int16_t(base));
  for (; i + 8 <= n; i += 8) {
    __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pulse + i));
    __m128i z = _mm_loadu_si128(reinterpret_cast<const __m128i*>(noise + i));
    __m128i v = _mm_add_epi16(_mm_mulhi_epu16(p, av), _mm_add_epi16(bv, z));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), v);
  }
#endif
  for (; i < n; i++) out[i] = uint16_t(uint16_t((uint32_t(pulse[i]) * a) >> 16) + uint16_t(base + noise[i]));
}

// 0..n-1 from 32 random bits.
inline uint32_t scaled(uint32_t bits, uint32_t n) { return uint32_t((uint64_t(bits) * n) >> 32); }

// An event's first four cells as one word, first cell lowest: its header
// (marker and kind) and its 48-bit timestamp.
inline uint64_t eventHead(uint8_t kind, uint64_t ts) {
  const uint16_t header = kind < 16 ? uint16_t(MARKER_STANDARD | (kind << 12))
                                    : uint16_t(MARKER_SYNC | ((kind - 16) << 12));
  return uint64_t(header) | (ts & 0xFFFFFFFFFFFFull) << 16;
}

// A standard event's last four cells as one word: V1, V2 and their copies.
inline uint64_t valueCells(uint16_t v1, uint16_t v2) {
  return uint64_t(v1) | uint64_t(v2) << 16 | uint64_t(v1) << 32 | uint64_t(v2) << 48;
}

// The flat spectrum's next event from its one draw x: a sync event when the
// clock reaches the next step, else one of kind 17 or 18 (one in 64) or a
// standard event on one of `channels`. Returns its kind; its timestamp is the
// clock, moved on (with the last standard event's); counts the sync events
// and kinds 17 and 18 into c.
inline uint8_t flatEvent(uint64_t x, uint32_t channels, uint64_t& clock, uint64_t& nextSync,
                         uint64_t& lastStandard, BlockCounts& c) {
  const uint64_t inc = 1 + scaled(uint32_t(x >> 32), MAX_INCREMENT);
  if (clock + inc >= nextSync) {
    clock = nextSync;
    nextSync += SYNC_STEP;
    c.sync++;
    return 16;
  }
  clock += inc;
  const uint32_t k = uint32_t(x & 127);
  if (k < 2) {
    (k == 0 ? c.kind17 : c.kind18)++;
    return uint8_t(17 + k);
  }
  lastStandard = clock;
  return uint8_t((((x >> 7) & 0xFFFF) * channels) >> 16);
}

// Writes planned event k's cells at out[0..L): its header and timestamp,
// then a standard event's trace and values or zeros.
inline void writeEvent(const Generator& g, uint16_t* out, const BlockEvent& e, uint32_t k) {
  const int32_t L = g.shape.eventCells;
  if (L >= 4) {
    memcpy(out, &e.head, 8);
  } else {
    for (int32_t i = 0; i < L; i++) out[i] = uint16_t(e.head >> (16 * i));
  }
  if (e.kind < 16 && L >= 8) {
    const Detects& d = g.detects;
    const uint32_t bits = d.traceBits[size_t(k)];
    const uint16_t v1 = d.v1[size_t(k)], v2 = d.v2[size_t(k)];
    writeTrace(g, out + 4, v1, 0x100 + int32_t(bits & 0x3F), (bits >> 6) % NOISE_CELLS);
    const uint64_t values = valueCells(v1, v2);
    memcpy(out + L - 4, &values, 8);
    const uint32_t flip = d.flip[size_t(k)];
    if (flip) out[L - 2 + int32_t(flip >> 16)] ^= uint16_t(flip);
  } else if (L > 4) {
    std::fill(out + 4, out + L, uint16_t(0));
  }
}

#if defined(__SSE2__)
// A standard event of a grouped shape (L a multiple of 8), written as L / 8
// groups of 8 cells: its samples are writeTrace's, with the noise read from
// the noise offset for the event's cells (so from 4 cells before its trace);
// the first group carries the header and timestamp, the last one the values.
// `pulse` holds the groups of the pulse at the event's cells, loaded.
template <int32_t G>
inline void writeGroupedEvent(int32_t groups, const __m128i* pulse, uint16_t* out, uint64_t head, uint16_t v1,
                              uint16_t v2, uint32_t bits) {
  if (G) groups = G;
  const int16_t* noise = noiseTable + (bits >> 6) % NOISE_CELLS;
  const __m128i av = _mm_set1_epi16(int16_t(std::min<uint32_t>(v1, 0x7FFF - 0x150)));
  const __m128i bv = _mm_set1_epi16(int16_t(0x100 + (bits & 0x3F)));
  auto group = [&](int32_t k) {
    const __m128i z = _mm_loadu_si128(reinterpret_cast<const __m128i*>(noise + 8 * k));
    return _mm_add_epi16(_mm_mulhi_epu16(pulse[k], av), _mm_add_epi16(bv, z));
  };
  const __m128i high = _mm_set_epi32(-1, -1, 0, 0);
  const __m128i first = _mm_or_si128(_mm_and_si128(group(0), high), _mm_cvtsi64_si128(int64_t(head)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), first);
  for (int32_t k = 1; k < groups - 1; k++) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * k), group(k));
  const uint64_t values = valueCells(v1, v2);
  const __m128i last = _mm_or_si128(_mm_andnot_si128(high, group(groups - 1)),
                                    _mm_slli_si128(_mm_cvtsi64_si128(int64_t(values)), 8));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * (groups - 1)), last);
}
#endif

// Writes the planned block's first `upto` events into out[0..cellsPerBlock),
// with their junk cells, then zeros from cell padFrom on. G: the groups of 8
// cells of a grouped shape's event when fixed at compile time (the pulse's
// groups then stay in registers), else 0.
template <int32_t G>
void writeBlockOf(Generator& g, uint16_t* out, uint32_t upto, uint32_t padFrom) {
  const uint16_t* junk = g.junk.data();
  const int32_t L = g.shape.eventCells;
  const Detects& d = g.detects;
#if defined(__SSE2__)
  const int32_t groups = G ? G : (g.grouped ? L / 8 : 0);
  __m128i fixedPulse[G ? G : 1];
  const __m128i* pulse = fixedPulse;
  if (G) {
    for (int32_t k = 0; k < G; k++) fixedPulse[k] = g.pulseGroups[size_t(k)].cells;
  } else if (groups) {
    pulse = &g.pulseGroups[0].cells;
  }
#endif
  for (uint32_t i = 0; i < upto; i++) {
    const BlockEvent& e = g.events[i];
#if defined(__SSE2__)
    if (g.grouped && e.kind < 16 && !(e.flags & (EV_CUT | EV_JUNK))) {
      uint16_t* at = out + e.cell;
      writeGroupedEvent<G>(groups, pulse, at, e.head, d.v1[i], d.v2[i], d.traceBits[i]);
      const uint32_t flip = d.flip[i];
      if (flip) at[L - 2 + int32_t(flip >> 16)] ^= uint16_t(flip);
      continue;
    }
#endif
    if (e.junk) {
      std::copy(junk, junk + e.junk, out + e.cell - e.junk);
      junk += e.junk;
    }
    if (e.flags & EV_CUT) {
      writeEvent(g, g.scratch.data(), e, i);
      std::copy(g.scratch.begin(), g.scratch.begin() + e.len, out + e.cell);
    } else {
      writeEvent(g, out + e.cell, e, i);
    }
  }
  std::fill(out + padFrom, out + g.shape.cellsPerBlock, uint16_t(0));
}

// writeBlockOf<G> for events of 16 to 128 cells in whole groups, else <0>.
using BlockWriter = void (*)(Generator&, uint16_t*, uint32_t, uint32_t);
template <int32_t... G>
constexpr std::array<BlockWriter, sizeof...(G)> blockWriters(std::integer_sequence<int32_t, G...>) {
  return {&writeBlockOf<G>...};
}
constexpr auto BLOCK_WRITERS = blockWriters(std::make_integer_sequence<int32_t, 17>{});

#if defined(SIM_WIDE_LANES)
// A standard event's G groups of 8 cells at out, 16 at a time (an odd last
// group in 128 bits): the grouped writers' samples, the pulse (at the
// event's cells) times the height, plus the baseline and the noise. Its
// first and last four cells are the caller's to write.
template <int32_t G>
__attribute__((target("avx2"), always_inline)) inline void writeWideTrace(uint16_t* out, const uint16_t* pulse,
                                                                          const int16_t* noise, uint16_t height,
                                                                          uint16_t base) {
  constexpr int32_t W = G / 2;
  const __m256i av = _mm256_set1_epi16(int16_t(height)), bv = _mm256_set1_epi16(int16_t(base));
  for (int32_t k = 0; k < W; k++) {
    const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pulse + 16 * k));
    const __m256i z = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(noise + 16 * k));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16 * k),
                        _mm256_add_epi16(_mm256_mulhi_epu16(p, av), _mm256_add_epi16(bv, z)));
  }
  if (G % 2) {
    const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pulse + 16 * W));
    const __m128i z = _mm_loadu_si128(reinterpret_cast<const __m128i*>(noise + 16 * W));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * W),
                     _mm_add_epi16(_mm_mulhi_epu16(p, _mm256_castsi256_si128(av)),
                                   _mm_add_epi16(_mm256_castsi256_si128(bv), z)));
  }
}

// G groups of 8 zero cells at out.
template <int32_t G>
__attribute__((target("avx2"), always_inline)) inline void zeroWide(uint16_t* out) {
  for (int32_t k = 0; k < G / 2; k++)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16 * k), _mm256_setzero_si256());
  if (G % 2) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * (G / 2)), _mm_setzero_si128());
}

// A plain block (its events whole, one after the other from cell 0, without
// junk cells or a differing trailer copy) of a grouped shape of G = 2..16
// groups of 8 cells: the cells of writeBlockOf, in 256-bit lanes, up to the
// first `upto` events.
template <int32_t G>
__attribute__((target("avx2"))) void writePlainWideOf(const Generator& g, uint16_t* __restrict out, uint32_t upto) {
  const BlockEvent* __restrict ev = g.events.data();
  const uint16_t* __restrict v1 = g.detects.v1.data();
  const uint16_t* __restrict v2 = g.detects.v2.data();
  const uint32_t* __restrict traceBits = g.detects.traceBits.data();
  for (uint32_t i = 0; i < upto; i++, out += 8 * G) {
    if (ev[i].kind < 16) {
      const uint32_t bits = traceBits[i];
      writeWideTrace<G>(out, g.eventPulse.data(), noiseTable + (bits >> 6) % NOISE_CELLS,
                        uint16_t(std::min<uint32_t>(v1[i], 0x7FFF - 0x150)), uint16_t(0x100 + (bits & 0x3F)));
      const uint64_t values = valueCells(v1[i], v2[i]);
      memcpy(out + 8 * G - 4, &values, 8);
    } else {
      zeroWide<G>(out);
    }
    memcpy(out, &ev[i].head, 8);
  }
}

// The events of a deferred block of a source with lines: n events drawn as
// makeEvent draws them (none of the per-event faults set), the first the
// pending one when there is one, and for a cascade source the event after
// them pending, as planBlock leaves it. For each event its head, a standard
// event's deposit as drawn and gain (0 keV and 0 for the others); sets the
// counts.
void planLines(Generator& g, const float* channelsPerKev, uint32_t n, uint64_t* heads, uint64_t* deposit,
               float* gain, BlockCounts& c);

// kev[i] = simLineDeposit(simLines, deposit[i]) for i < n: in a loop of
// their own, so that the divisions of many overlap.
void lineDeposits(const uint64_t* __restrict deposit, float* __restrict kev, uint32_t n) {
  for (uint32_t k = 0; k < n; k++) kev[k] = simLineDeposit(simLines, deposit[k]);
}

// Makes a deferred block of n <= 128 events of G groups of 8 cells at out:
// the draws, state and counts of planBlock (for the flat spectrum those of
// planPlain, else of planLines), the V1 and V2 of simSourceDetect
// and the cells of writeBlockOf, in 256-bit lanes: the plan of every event
// first (of the flat spectrum four at a time, one by one for four that hold
// a sync step or an event of kind 17 or 18), then V1 and V2 eight events at
// a time, then the cells, and zeros after them to the block's end (`cells`).
static_assert(MAX_INCREMENT == 1u << 11, "an increment is 1 + the draw's top 11 bits");
static_assert(NOISE_CELLS == 4096, "the noise offset is 12 bits of the trace's bits");
template <int32_t G, bool Flat>
__attribute__((target("avx2"))) BlockCounts makeWideOf(Generator& g, const float* channelsPerKev,
                                                         uint16_t* __restrict out, uint32_t n, uint32_t cells) {
  constexpr uint32_t MAX = 128 + 8;  // events of 16 cells in a block of 2048, and a last group of eight
  alignas(32) float gain[MAX], kev[MAX];
  alignas(32) uint64_t heads[MAX];
  uint64_t* draws = g.draws.data();
  BlockCounts c{};
  const uint32_t lanes = (n + 7) / 8 * 8;  // V1 and V2 are made eight events at a time
  if constexpr (!Flat) {
    alignas(32) uint64_t deposit[MAX];
    planLines(g, channelsPerKev, n, heads, deposit, gain, c);
    for (uint32_t i = n; i < lanes; i++) {
      deposit[i] = SIM_DEPOSIT_GIVEN;
      gain[i] = 0;
    }
    lineDeposits(deposit, kev, lanes);
    g.r.take(draws, n);  // the detector's
    memset(draws + n, 0, 8 * sizeof(uint64_t));
  } else {
    // The plan's draws, one an event, then the detector's, one an event (and
    // room for a last group of eight).
    g.r.take(draws, 2 * n);
    memset(draws + 2 * n, 0, 8 * sizeof(uint64_t));
    // The plan: each event's head, and a standard event's gain.
    const uint32_t channels = uint32_t(g.shape.channels);
    uint64_t clock = g.clock, nextSync = g.nextSync, lastStandard = g.lastStandard;
    auto planOne = [&](uint32_t i) {
      const uint8_t kind = flatEvent(draws[i], channels, clock, nextSync, lastStandard, c);
      gain[i] = kind < 16 ? channelsPerKev[kind] : 0;
      heads[i] = eventHead(kind, clock);
    };
    {
      // Four standard events: their timestamps the clock plus the running sum
      // of their increments (x >> 53, plus 1), their channels from bits 7..22.
      const __m256i one = _mm256_set1_epi64x(1), two = _mm256_set1_epi64x(2), low16 = _mm256_set1_epi64x(0xFFFF);
      const __m256i seven = _mm256_set1_epi64x(127);
      const __m256i count = _mm256_set1_epi64x(channels), marker = _mm256_set1_epi64x(MARKER_STANDARD);
      uint32_t i = 0;
      for (; i + 4 <= n; i += 4) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(draws + i));
        __m256i sum = _mm256_add_epi64(_mm256_srli_epi64(x, 53), one);
        const __m256i none = _mm256_setzero_si256();
        sum = _mm256_add_epi64(sum, _mm256_blend_epi32(_mm256_permute4x64_epi64(sum, 0x90), none, 0x03));  // + the one before
        sum = _mm256_add_epi64(sum, _mm256_blend_epi32(_mm256_permute4x64_epi64(sum, 0x40), none, 0x0F));  // + two before
        const uint64_t last = clock + uint64_t(_mm256_extract_epi64(sum, 3));
        const __m256i rare = _mm256_cmpgt_epi64(two, _mm256_and_si256(x, seven));  // k < 2
        if (last >= nextSync || !_mm256_testz_si256(rare, rare)) {
          for (uint32_t j = i; j < i + 4; j++) planOne(j);
          continue;
        }
        const __m256i ts = _mm256_add_epi64(_mm256_set1_epi64x(int64_t(clock)), sum);
        const __m256i kind =
            _mm256_srli_epi64(_mm256_mul_epu32(_mm256_and_si256(_mm256_srli_epi64(x, 7), low16), count), 16);
        const __m256i head =
            _mm256_or_si256(_mm256_or_si256(_mm256_slli_epi64(kind, 12), marker), _mm256_slli_epi64(ts, 16));
        _mm256_store_si256(reinterpret_cast<__m256i*>(heads + i), head);
        _mm_store_ps(gain + i, _mm256_i64gather_ps(channelsPerKev, kind, 4));
        clock = lastStandard = last;
      }
      for (; i < n; i++) planOne(i);
    }
    for (uint32_t i = n; i < lanes; i++) gain[i] = 0;
    g.clock = clock;
    g.nextSync = nextSync;
    g.lastStandard = lastStandard;
    c.events = n;
    c.standard = n - c.sync - c.kind17 - c.kind18;
  }
  // V1 and V2, as simSourceDetect gives them, eight events at a time: the low
  // and high halves of their detector draws, the flat deposit from 22 spare
  // bits, the two deviates from the normal table. With them what the cells
  // take: the pulse's height, the baseline, where the noise is read, and the
  // values' four cells.
  alignas(32) uint16_t height[MAX * 2], base[MAX * 2];  // in the low half of 32-bit lanes
  alignas(32) uint32_t noiseAt[MAX];
  alignas(32) uint64_t values[MAX];
  {
    const SimDetector det = simDetector;
    const __m256 zero = _mm256_setzero_ps(), top = _mm256_set1_ps(32767.0f), rf = _mm256_set1_ps(det.resolutionFactor);
    const __m256 quarter = _mm256_set1_ps(0.25f), half = _mm256_set1_ps(0.5f), unit = _mm256_set1_ps(1.0f / 8192);
    const __m256 low = _mm256_set1_ps(det.flatLow), step = _mm256_set1_ps(det.flatUnit);
    const __m256i index = _mm256_set1_epi32(4095), byte = _mm256_set1_epi32(0xFF);
    const __m256i highest = _mm256_set1_epi32(0x7FFF - 0x150), six = _mm256_set1_epi32(0x3F);
    const __m256i baseline = _mm256_set1_epi32(0x100);
    const int* normal = reinterpret_cast<const int*>(det.normal16);
    const uint64_t* detector = Flat ? draws + n : draws;
    for (uint32_t from = 0; from < n; from += 8) {
      const __m256 a = _mm256_castsi256_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(detector + from)));
      const __m256 b = _mm256_castsi256_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(detector + from + 4)));
      const __m256i lo = _mm256_permute4x64_epi64(_mm256_castps_si256(_mm256_shuffle_ps(a, b, 0x88)), 0xD8);
      const __m256i hi = _mm256_permute4x64_epi64(_mm256_castps_si256(_mm256_shuffle_ps(a, b, 0xDD)), 0xD8);
      const __m256i spare = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi32(lo, 24), byte),
                                            _mm256_slli_epi32(_mm256_srli_epi32(hi, 18), 8));
      const __m256i q1 = _mm256_i32gather_epi32(normal, _mm256_and_si256(lo, index), 2);
      const __m256i q2 = _mm256_i32gather_epi32(normal, _mm256_and_si256(_mm256_srli_epi32(lo, 12), index), 2);
      const __m256 z1 = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_srai_epi32(_mm256_slli_epi32(q1, 16), 16)), unit);
      const __m256 z2 = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_srai_epi32(_mm256_slli_epi32(q2, 16), 16)), unit);
      const __m256 deposit = Flat ? _mm256_add_ps(low, _mm256_mul_ps(_mm256_cvtepi32_ps(spare), step))
                                  : _mm256_load_ps(kev + from);
      const __m256 e =
          _mm256_add_ps(deposit, _mm256_mul_ps(_mm256_mul_ps(rf, _mm256_sqrt_ps(_mm256_max_ps(deposit, zero))), z1));
      const __m256 channel = _mm256_min_ps(_mm256_max_ps(_mm256_mul_ps(e, _mm256_load_ps(gain + from)), zero), top);
      __m256 integral =
          _mm256_add_ps(_mm256_mul_ps(quarter, channel),
                        _mm256_mul_ps(_mm256_mul_ps(half, _mm256_sqrt_ps(channel)), z2));
      integral = _mm256_min_ps(_mm256_max_ps(integral, zero), top);
      const __m256i v1 = _mm256_cvttps_epi32(channel);
      const __m256i v12 = _mm256_or_si256(v1, _mm256_slli_epi32(_mm256_cvttps_epi32(integral), 16));
      _mm256_store_si256(reinterpret_cast<__m256i*>(height + 2 * from), _mm256_min_epu32(v1, highest));
      _mm256_store_si256(reinterpret_cast<__m256i*>(base + 2 * from),
                         _mm256_add_epi32(_mm256_and_si256(hi, six), baseline));
      _mm256_store_si256(reinterpret_cast<__m256i*>(noiseAt + from), _mm256_and_si256(_mm256_srli_epi32(hi, 6), index));
      // V1, V2, V1, V2: each 32-bit lane twice in a 64-bit lane.
      const __m256i v12lo = _mm256_cvtepu32_epi64(_mm256_castsi256_si128(v12));
      const __m256i v12hi = _mm256_cvtepu32_epi64(_mm256_extracti128_si256(v12, 1));
      _mm256_store_si256(reinterpret_cast<__m256i*>(values + from),
                         _mm256_or_si256(v12lo, _mm256_slli_epi64(v12lo, 32)));
      _mm256_store_si256(reinterpret_cast<__m256i*>(values + from + 4),
                         _mm256_or_si256(v12hi, _mm256_slli_epi64(v12hi, 32)));
    }
  }
  // The cells.
  for (uint32_t i = 0; i < n; i++, out += 8 * G) {
    if ((heads[i] & 0xFFF) == MARKER_STANDARD) {
      writeWideTrace<G>(out, g.eventPulse.data(), noiseTable + noiseAt[i], height[2 * i], base[2 * i]);
      memcpy(out + 8 * G - 4, &values[i], 8);
    } else {
      zeroWide<G>(out);
    }
    memcpy(out, &heads[i], 8);
  }
  // Zeros after the events, to the end of the block.
  uint16_t* const end = out + (cells - n * 8 * G);
  for (; out + 16 <= end; out += 16) zeroWide<2>(out);
  for (; out < end; out++) *out = 0;
  return c;
}

// The plain writers and the makers of G = 2..16 groups (of the flat
// spectrum, then of sources with lines).
using PlainWriter = void (*)(const Generator&, uint16_t*, uint32_t);
using WideMaker = BlockCounts (*)(Generator&, const float*, uint16_t*, uint32_t, uint32_t);
template <int32_t... G>
constexpr std::array<PlainWriter, sizeof...(G)> plainWriters(std::integer_sequence<int32_t, G...>) {
  return {&writePlainWideOf<G + 2>...};
}
template <int32_t... G>
constexpr std::array<WideMaker, 2 * sizeof...(G)> wideMakers(std::integer_sequence<int32_t, G...>) {
  return {&makeWideOf<G + 2, true>..., &makeWideOf<G + 2, false>...};
}
constexpr auto PLAIN_WRITERS = plainWriters(std::make_integer_sequence<int32_t, 15>{});
constexpr auto WIDE_MAKERS = wideMakers(std::make_integer_sequence<int32_t, 15>{});
const bool haveWideLanes = __builtin_cpu_supports("avx2");
bool wideLanes = haveWideLanes;  // simUseWideLanes
#else
constexpr bool haveWideLanes = false, wideLanes = false;
#endif

void writeBlock(Generator& g, uint16_t* out, uint32_t upto, uint32_t padFrom) {
#if defined(__SSE2__)
  const int32_t G = g.grouped ? g.shape.eventCells / 8 : 0;
#if defined(SIM_WIDE_LANES)
  if (wideLanes && g.plainBlock && G >= 2 && G <= 16) {
    PLAIN_WRITERS[size_t(G - 2)](g, out, upto);
    std::fill(out + padFrom, out + g.shape.cellsPerBlock, uint16_t(0));
    return;
  }
#endif
  BLOCK_WRITERS[G < int32_t(BLOCK_WRITERS.size()) ? G : 0](g, out, upto, padFrom);
#else
  writeBlockOf<0>(g, out, upto, padFrom);
#endif
}

void packCells(const uint16_t* cells, uint32_t* words) {
  for (int32_t k = 0; k < SIM_BLOCK_WORDS; k++) words[k] = uint32_t(cells[k]) | (uint32_t(HIGH_HALF_FILL) << 16);
}

// Makes the generator's deferred block at out (cellsPerBlock cells): its
// draws, cells and counts.
BlockCounts makeDeferred(BoardState& b, uint16_t* out) {
  Generator& g = b.gen;
  g.deferred = false;
#if defined(SIM_WIDE_LANES)
  const size_t lines = settings.source == 0 ? 0 : WIDE_MAKERS.size() / 2;
  return WIDE_MAKERS[lines + size_t(g.shape.eventCells / 8 - 2)](g, b.channelsPerKev, out, g.eventCount,
                                                                 uint32_t(g.shape.cellsPerBlock));
#else
  (void)out;
  return BlockCounts{};  // never deferred without the lanes
#endif
}

// A deferred block dropped unwritten: made all the same (into a scratch
// buffer), so that its draws are taken as a planned block's were.
void dropDeferred(BoardState& b) {
  if (!b.gen.deferred) return;
  std::vector<uint16_t> dropped(size_t(b.gen.shape.cellsPerBlock));
  makeDeferred(b, dropped.data());
}

// Writes the current block's cells from the generator's plan: straight into
// `to` (the reader's buffer, which takes the whole block in one read), else
// into the block's own buffer, and with width 1 packed into its words.
void writePlanned(BoardState& b, uint16_t* to) {
  CurrentBlock& c = b.current;
  Generator& g = b.gen;
  c.planned = false;
  uint16_t* out = to;
  if (!to) {
    if (c.cells.size() != BLOCK_BUFFER_CELLS) c.cells.assign(BLOCK_BUFFER_CELLS, 0);
    out = c.at = blockCells(c.cells, b.readerPage);
  }
  // A deferred block is made now, whole (one the `events` limit cuts short
  // was planned at once).
  if (g.deferred) c.counts = makeDeferred(b, out);
  else writeBlock(g, out, c.upto, c.padFrom);
  if (!to && !c.inCells) {
    c.words.resize(SIM_BLOCK_WORDS);
    packCells(c.at, c.words.data());
  }
}

// The c-th channel (0-based) not in `used`.
inline uint8_t freeChannel(uint32_t used, uint32_t c) {
  uint32_t channel = c;
  for (; used; used &= used - 1) {  // the used channels in rising order: each at or below moves it on
    if (uint32_t(std::countr_zero(used)) > channel) break;
    channel++;
  }
  return uint8_t(channel);
}

// Draws the generator's next event into p: the next detected gamma of the
// last decay, a sync event when the clock reaches the next step, or a new
// event (kind 17, 18, background or a decay of the source). Faults: with the
// draws of the per-event faults (junk, trailer, stepback); without them for
// settings that set none. Cascade: the source's decays have several gammas.
template <bool Faults, bool Cascade>
inline void drawEvent(Generator& g, Pending& p, uint32_t channels, uint64_t backgroundBelow) {
  Rng& r = g.r;
  p = Pending{};
  p.valid = true;
  auto sync = [&] {
    p.kind = 16;
    p.ts = g.nextSync;
    g.clock = g.nextSync;
    g.nextSync += SYNC_STEP;
  };
  if (Cascade && g.partnerNext < g.partnerCount) {
    // The gammas of one decay land within the window; a sync step that
    // falls between them comes first.
    if (g.partners[g.partnerNext].ts >= g.nextSync) {
      sync();
    } else {
      p = g.partners[g.partnerNext++];
      g.clock = p.ts;
      g.lastStandard = p.ts;
    }
  } else {
    // One draw: the time to this event (high half), its kind (7 bits) and
    // channel (16 bits). Independent events of a cascade source stay more
    // than the window apart, so that every coincidence within the window is
    // one decay's.
    const uint64_t x = r.next();
    const uint64_t inc = Cascade ? settings.window + 1 + scaled(uint32_t(x >> 32), MAX_INCREMENT - settings.window)
                                 : 1 + scaled(uint32_t(x >> 32), MAX_INCREMENT);
    if (g.clock + inc >= g.nextSync) {
      sync();
    } else {
      g.clock += inc;
      p.ts = g.clock;
      const uint32_t k = uint32_t(x & 127);
      p.kind = k == 0 ? 17 : k == 1 ? 18 : uint8_t((((x >> 7) & 0xFFFF) * channels) >> 16);
      if (p.kind < 16) {
        uint64_t deposit[SIM_SOURCE_GAMMAS_MAX] = {};
        int32_t n = 1;
        // r.chance(background), as a bound on the draw's top 53 bits.
        if (backgroundBelow && (r.next() >> 11) < backgroundBelow) {
          deposit[0] = simGivenDeposit(simSourceBackground(r));
        } else if (Cascade || simLines.gammas > 0) {
          n = simLineDecay(simLines, r, deposit);
        } else {
          float kev;
          simSourceDecay(r, &kev);
          deposit[0] = simGivenDeposit(kev);
        }
        p.deposit = deposit[0];
        if (Faults) {
          p.trailer = r.chance(settings.trailer);
          // A step back is taken from the previous standard event, so that it
          // is seen as one whatever came between.
          if (g.lastStandard > 1024 && r.chance(settings.stepback)) {
            p.stepback = true;
            p.ts = g.lastStandard - (16 + r.below(512));
          }
        }
        g.lastStandard = p.ts;
        // The other detected gammas: each on a channel of its own, at most
        // `window` ticks after the first, in time order.
        if (Cascade) {
          uint32_t used = 1u << p.kind;
          g.partnerCount = g.partnerNext = 0;
          for (int32_t i = 1; i < n && uint32_t(i) < channels; i++) {  // i channels used
            const uint64_t y = r.next();
            Pending q{};
            q.valid = true;
            q.kind = freeChannel(used, scaled(uint32_t(y), channels - uint32_t(i)));
            used |= 1u << q.kind;
            q.ts = g.clock + scaled(uint32_t(y >> 32), settings.window + 1);
            q.deposit = deposit[i];
            int32_t at = g.partnerCount++;
            while (at > 0 && g.partners[at - 1].ts > q.ts) {
              g.partners[at] = g.partners[at - 1];
              at--;
            }
            g.partners[at] = q;
          }
        }
      }
    }
  }
  if (Faults && r.chance(settings.junk)) p.junk = 1 + int32_t(r.below(MAX_JUNK));
}

// r.chance(background) is a 53-bit draw below this bound (0: no draw).
uint64_t backgroundBound() {
  if (settings.source == 0 || !(settings.background > 0)) return 0;
  return uint64_t(std::min(std::ceil(settings.background * 9007199254740992.0), 9007199254740992.0));
}

// The board's next event into g.pend, with every fault's draws.
void makeEvent(BoardState& b) {
  Generator& g = b.gen;
  const uint32_t channels = uint32_t(g.shape.channels);
  if (simSources[settings.source].gammas > 1) drawEvent<true, true>(g, g.pend, channels, backgroundBound());
  else drawEvent<true, false>(g, g.pend, channels, backgroundBound());
}

template <bool Cascade>
void planLinesOf(Generator& g, const float* channelsPerKev, uint32_t n, uint64_t* heads, uint64_t* deposit,
                 float* gain, BlockCounts& c) {
  const uint32_t channels = uint32_t(g.shape.channels);
  const uint64_t background = backgroundBound();
  Pending e;
  uint64_t sync = 0, kind17 = 0, kind18 = 0;
  Rng& r = g.r;
  // A line source without a cascade: four standard events of the line or
  // its continuum, none of the background, before the next sync step (most
  // groups of four) take three draws each (two without background), in the
  // same order: their time step, kind and channel, the background's chance,
  // the gamma. Such a group, whole in the generator's batch, is planned at
  // once; any other event by drawEvent.
  const uint32_t stride = background ? 3 : 2;
  for (uint32_t i = 0; i < n;) {
    if (!Cascade && i + 4 <= n && r.used + 4 * stride <= Rng::BATCH) {
      const uint64_t* x = r.batch + r.used;
      uint64_t ts[4], clock = g.clock;
      bool plain = true;
      for (uint32_t j = 0; j < 4; j++) {
        clock += 1 + scaled(uint32_t(x[stride * j] >> 32), MAX_INCREMENT);
        ts[j] = clock;
        plain &= (x[stride * j] & 127) >= 2;
        if (stride == 3) plain &= (x[stride * j + 1] >> 11) >= background;
      }
      if (plain && clock < g.nextSync) {
        for (uint32_t j = 0; j < 4; j++) {
          const uint8_t kind = uint8_t((((x[stride * j] >> 7) & 0xFFFF) * channels) >> 16);
          heads[i + j] = eventHead(kind, ts[j]);
          deposit[i + j] = x[stride * j + stride - 1] >> 32;  // the only gamma: its draw
          gain[i + j] = channelsPerKev[kind];
        }
        r.used += 4 * stride;
        g.clock = g.lastStandard = clock;
        i += 4;
        continue;
      }
    }
    if (i == 0 && g.pend.valid) e = g.pend;
    else drawEvent<false, Cascade>(g, e, channels, background);
    heads[i] = eventHead(e.kind, e.ts);
    const bool standard = e.kind < 16;
    deposit[i] = standard ? e.deposit : SIM_DEPOSIT_GIVEN;  // 0 keV
    gain[i] = standard ? channelsPerKev[e.kind] : 0;
    sync += e.kind == 16;
    kind17 += e.kind == 17;
    kind18 += e.kind == 18;
    i++;
  }
  // A cascade source's block is planned one event ahead (planBlock).
  g.pend.valid = false;
  if (Cascade) drawEvent<false, true>(g, g.pend, channels, background);
  c.events = n;
  c.sync = sync;
  c.kind17 = kind17;
  c.kind18 = kind18;
  c.standard = n - sync - kind17 - kind18;
}

void planLines(Generator& g, const float* channelsPerKev, uint32_t n, uint64_t* heads, uint64_t* deposit,
               float* gain, BlockCounts& c) {
  if (simLines.gammas > 1) planLinesOf<true>(g, channelsPerKev, n, heads, deposit, gain, c);
  else planLinesOf<false>(g, channelsPerKev, n, heads, deposit, gain, c);
}

// Adds an event to the planned block: its first four cells, its place and
// flags, and a standard event with a trace to the detects.
void addEvent(BoardState& b, const Pending& e, uint32_t cell, uint32_t len, uint8_t flags, int32_t junk,
              bool trailerFault) {
  Generator& g = b.gen;
  Detects& d = g.detects;
  const uint32_t i = g.eventCount++;
  const bool traced = e.kind < 16 && g.shape.eventCells >= 8;
  d.trailer[i] = traced && trailerFault;
  d.kev[i] = traced ? simLineDeposit(simLines, e.deposit) : 0;
  d.channelsPerKev[i] = traced ? b.channelsPerKev[e.kind] : 0;
  BlockEvent& ev = g.events[i];
  ev.head = eventHead(e.kind, e.ts);
  ev.cell = cell;
  ev.len = len;
  ev.kind = e.kind;
  ev.flags = flags;
  ev.junk = uint8_t(junk);
  countEvent(g.counts, ev);
}

// Plans whole events from cell `pos` on while they fit below `limit`, for
// settings without a per-event fault (junk, trailer, stepback) and a source
// without a cascade: the draws of makeEvent, and only for an event that fits
// (none is left pending). Returns the cell after the last event. The flat
// spectrum's events take one draw each: all of the block's are taken at
// once, and the generator's state is kept in locals.
int32_t planPlain(BoardState& b, int32_t pos, int32_t limit) {
  Generator& g = b.gen;
  const int32_t L = g.shape.eventCells;
  const uint32_t channels = uint32_t(g.shape.channels);
  if (settings.source != 0) {
    const uint64_t background = backgroundBound();
    for (; pos + L <= limit; pos += L) {
      Pending e;
      drawEvent<false, false>(g, e, channels, background);
      addEvent(b, e, uint32_t(pos), uint32_t(L), 0, 0, false);
      g.whole++;
    }
    return pos;
  }
  const float traced = L >= 8 ? 1.0f : 0.0f;
  Rng& r = g.r;
  uint64_t* taken = g.draws.data();
  r.take(taken, uint32_t(std::max(0, (limit - pos) / L)));
  uint64_t clock = g.clock, nextSync = g.nextSync, lastStandard = g.lastStandard;
  BlockCounts rare{};
  const uint32_t first = g.eventCount;
  BlockEvent* ev = g.events.data();
  Detects& d = g.detects;
  float* kev = d.kev.data();
  float* cpk = d.channelsPerKev.data();
  uint32_t i = first;
  for (; pos + L <= limit; pos += L, i++) {
    const uint8_t kind = flatEvent(taken[i - first], channels, clock, nextSync, lastStandard, rare);
    // The flat spectrum's deposit is drawn with the detector's deviates.
    const bool standard = kind < 16;
    kev[i] = standard ? SIM_FLAT_DEPOSIT * traced : 0;
    cpk[i] = standard ? b.channelsPerKev[kind] * traced : 0;
    BlockEvent& e = ev[i];
    e.head = eventHead(kind, clock);
    e.cell = uint32_t(pos);
    e.len = uint32_t(L);
    e.kind = kind;
    e.flags = 0;
    e.junk = 0;
  }
  memset(d.trailer.data() + first, 0, i - first);
  const uint32_t events = i - first;
  BlockCounts& c = g.counts;
  c.events += events;
  c.sync += rare.sync;
  c.kind17 += rare.kind17;
  c.kind18 += rare.kind18;
  c.standard += events - rare.sync - rare.kind17 - rare.kind18;
  g.clock = clock;
  g.nextSync = nextSync;
  g.lastStandard = lastStandard;
  g.eventCount = i;
  g.whole += events;
  return pos;
}

// Plans the board's next block: its events, junk cells and cut event first,
// then V1, V2 and the trace's bits of all its standard events at once, then
// the trailer faults. Its cells are written when it is delivered.
void planBlock(BoardState& b, bool mayDefer) {
  Generator& g = b.gen;
  if (!g.shaped) shapeGenerator(b);
  const Shape& sh = g.shape;
  const int32_t L = sh.eventCells;
  g.deferred = false;
  // With none of the data faults set, a block of events of whole 8-cell
  // groups (up to 128 cells) holds as many events as fit, whatever is drawn:
  // it is made when it is written, in one pass (a cascade source's from the
  // event drawn ahead, if any).
  if (mayDefer && wideLanes && g.grouped && L <= 128 && (!g.pend.valid || simLines.gammas > 1) &&
      settings.junk == 0 && settings.trailer == 0 && settings.stepback == 0 && settings.cut == 0) {
    g.deferred = g.plainBlock = g.staged = true;
    g.eventCount = g.whole = g.fitting;
    g.end = g.eventCount * uint32_t(L);
    return;  // its counts are made with it
  }
  g.eventCount = 0;
  g.whole = 0;
  g.counts = BlockCounts{};
  uint32_t junkCount = 0;
  int32_t pos = 0;
  if (L > sh.cellsPerBlock) {
    // An event longer than a block: each block holds its first cells.
    g.plainBlock = false;
    if (!g.pend.valid) makeEvent(b);
    addEvent(b, g.pend, 0, uint32_t(sh.cellsPerBlock), EV_CUT, 0, false);
    g.pend.valid = false;
    pos = sh.cellsPerBlock;
  } else {
    // A cut needs at least one cell after the last whole event.
    bool cut = L > 1 && L < sh.cellsPerBlock && g.r.chance(settings.cut);
    int32_t reserve = cut ? 1 : 0;
    const bool plain = !g.pend.valid && settings.junk == 0 && settings.trailer == 0 && settings.stepback == 0 &&
                       simSources[settings.source].gammas <= 1;
    g.plainBlock = plain && !cut;
    if (plain) pos = planPlain(b, pos, sh.cellsPerBlock - reserve);
    while (!plain) {
      if (!g.pend.valid) makeEvent(b);
      const Pending& e = g.pend;
      if (pos + e.junk + L > sh.cellsPerBlock - reserve) break;
      for (int32_t j = 0; j < e.junk; j++) g.junk[junkCount++] = junkCell(g.r);
      pos += e.junk;
      uint8_t flags = uint8_t((e.junk ? EV_JUNK : 0) | (e.trailer ? EV_TRAILER : 0) |
                              (e.stepback ? EV_STEPBACK : 0));
      addEvent(b, e, uint32_t(pos), uint32_t(L), flags, e.junk, e.trailer);
      g.whole++;
      pos += L;
      g.pend.valid = false;
    }
    if (cut) {
      // A standard event that the block's end cuts short: it runs to the
      // end of the block, fewer than L cells from its header. When a whole
      // event's room is left, junk cells come before it.
      int32_t left = sh.cellsPerBlock - pos;
      int32_t len = left < L ? left : L / 2;
      int32_t junk = left - len;
      for (int32_t j = 0; j < junk; j++) g.junk[junkCount++] = junkCell(g.r);
      pos += junk;
      Pending e;
      e.kind = 0;
      e.ts = g.clock;
      float kev[SIM_SOURCE_GAMMAS_MAX];
      simSourceDecay(g.r, kev);
      e.deposit = simGivenDeposit(kev[0]);
      addEvent(b, e, uint32_t(pos), uint32_t(len), uint8_t(EV_CUT | (junk ? EV_JUNK : 0)), junk, false);
      pos += len;
    }
  }
  g.end = uint32_t(pos);
  Detects& d = g.detects;
  const int32_t n = L >= 8 ? int32_t(g.eventCount) : 0;  // events with a trace, and those around them
  simSourceDetect(g.r, n, d.kev.data(), d.channelsPerKev.data(), d.v1.data(), d.v2.data(), d.traceBits.data());
  for (int32_t i = 0; i < n; i++) {
    d.flip[size_t(i)] = 0;
    if (!d.trailer[size_t(i)]) continue;
    const uint32_t copy = g.r.below(2);
    d.flip[size_t(i)] = copy << 16 | 1u << g.r.below(15);
  }
  g.staged = true;
}

bool makeReplayBlock(BoardState& b);

// Makes the next generated block (or, while replaying, recorded block) into
// b.current; false when the board has nothing to give now.
bool makeGeneratedBlock(BoardState& b, int32_t device) {
  if (b.replay.file) return makeReplayBlock(b);
  (void)device;
  Generator& g = b.gen;
  if (!g.shaped) shapeGenerator(b);  // the registers changed: a staged block is dropped
  if (!g.staged) planBlock(b, true);
  uint64_t weight = g.whole ? g.whole : (g.eventCount ? 1 : 0);
  uint64_t keep = g.whole;
  if (settings.events) {
    if (b.eventsUsed >= settings.events) return false;
    uint64_t left = settings.events - b.eventsUsed;
    if (weight > left) {
      weight = left;
      keep = std::min<uint64_t>(keep, left);
    }
  }
  if (settings.rate) {
    double due = double(b.runEvents + weight) / double(settings.rate);
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - b.runStart).count();
    if (elapsed < due) return false;
  }
  // A deferred block that the `events` limit cuts short is planned now (the
  // same block: nothing was drawn for it yet).
  if (keep < g.whole && g.deferred) planBlock(b, false);
  CurrentBlock& c = b.current;
  c.inCells = g.shape.cellsPerWord == 2;
  c.planned = true;
  g.staged = false;
  c.counts = g.counts;
  c.upto = g.eventCount;
  c.padFrom = g.end;
  // The block that reaches the `events` limit carries only the events up to
  // it, then padding.
  const bool truncated = keep < g.whole;
  uint32_t kept = 0;
  if (truncated) {
    c.counts = BlockCounts{};
    c.padFrom = 0;
  }
  for (uint32_t i = 0; truncated && i < g.eventCount; i++) {
    const BlockEvent& e = g.events[i];
    bool whole = !(e.flags & EV_CUT);
    if (!whole || kept == keep) {
      c.upto = i;
      break;
    }
    countEvent(c.counts, e);
    if (whole) kept++;
    c.padFrom = e.cell + e.len;
  }
  c.present = true;
  c.queued = false;
  c.wordCount = SIM_BLOCK_WORDS;
  c.delivered = 0;
  c.weight = weight;
  b.eventsUsed += weight;
  b.runEvents += weight;
  return true;
}

// Makes the board's next recorded block into b.current (sim/replay.cpp); false
// when its blocks are used up, the file cannot be read, or `rate` holds it back.
bool makeReplayBlock(BoardState& b) {
  CurrentBlock& c = b.current;
  c.words.resize(SIM_BLOCK_WORDS);
  int32_t got = simReplayBlock(b.replay, b.replayIndex, c.words.data());
  if (got < 0) {
    fprintf(stderr, "RUZURAR_SIM: replay: block %llu cannot be read; the board has no more data\n",
            static_cast<unsigned long long>(b.replayIndex));
    b.replay = SimReplay{};
  }
  if (got <= 0) return false;
  const Shape sh = boardShape(b);
  const SimReplayCounts n = simReplayCount(c.words.data(), sh.cellsPerWord, sh.eventCells);
  if (settings.rate) {
    double due = double(b.runEvents + n.events) / double(settings.rate);
    if (std::chrono::duration<double>(std::chrono::steady_clock::now() - b.runStart).count() < due) return false;
  }
  c.counts = BlockCounts{};
  c.counts.events = n.events;
  c.counts.standard = n.standard;
  c.counts.sync = n.sync;
  c.counts.kind17 = n.kind17;
  c.counts.kind18 = n.kind18;
  c.present = true;
  c.queued = false;
  c.inCells = false;
  c.planned = false;
  c.wordCount = SIM_BLOCK_WORDS;
  c.delivered = 0;
  c.weight = 0;
  b.replayIndex++;
  b.runEvents += n.events;
  return true;
}

// At a board's start: the file it replays (SIM_Replay, else the `replay`
// setting) opened for its board number, or no replay. A file that cannot be
// replayed is said on standard error, and the board then delivers nothing.
void startReplay(BoardState& b, int32_t device) {
  b.replay = SimReplay{};
  std::string file = settings.replay;
  int32_t elements = 0;
  if (netVarLookup("SIM_Replay", &elements) == NETVAR_STRING) {
    char named[NETVAR_STRING_BYTES] = {};
    readNetString("SIM_Replay", 0, 1, named, sizeof named);
    if (named[0]) file = named;
  }
  if (file.empty()) return;
  int32_t board = 1, present = 0;
  for (int32_t n = 0; n < SIM_DEVICES; n++) {
    if (!settings.present[n]) continue;
    present++;
    if (n < device) board++;
  }
  char error[400];
  if (simReplayOpen(file.c_str(), board, present, &b.replay, error, sizeof error) != 0) {
    fprintf(stderr, "RUZURAR_SIM: %s; board %d delivers nothing\n", error, board);
    b.replay.file = std::make_shared<SimReplayFile>();  // replaying, with no block
  }
}

bool producing(const BoardState& b) { return b.started && (b.moduleReg[REG_CONTROL] & 4); }

// True when the board has a current block with bytes left to deliver.
bool ensureBlock(BoardState& b, int32_t device) {
  if (b.current.present) return b.current.delivered < uint64_t(b.current.wordCount) * 4;
  if (!b.queue.empty()) {
    CurrentBlock& c = b.current;
    c.words = std::move(b.queue.front());
    b.queue.pop_front();
    c.present = true;
    c.queued = true;
    c.inCells = false;
    c.planned = false;
    c.wordCount = uint32_t(c.words.size());
    c.delivered = 0;
    c.weight = 0;
    c.counts = BlockCounts{};
    return c.wordCount > 0;
  }
  if (producing(b) && makeGeneratedBlock(b, device)) return true;
  publishEvents(b);  // nothing to give now: the count is exact while the board idles
  return false;
}

// Drops the current block (acknowledged, or discarded by a reset).
void releaseBlock(BoardState& b, bool discard) {
  CurrentBlock& c = b.current;
  if (!c.present) return;
  if (discard && !c.queued && c.delivered < uint64_t(c.wordCount) * 4) {
    b.eventsUsed -= c.weight;  // never delivered: it doesn't count towards `events`
  }
  if (c.planned) dropDeferred(b);
  c.present = false;
  c.planned = false;
}

void accountDelivered(BoardState& b) {
  CurrentBlock& c = b.current;
  if (c.queued) {
    b.counts.queued.add(1);
    return;
  }
  b.counts.blocks.add(1);
  addCounts(b.counts, c.counts);
  if (++b.unpublishedBlocks >= PUBLISH_BLOCKS) publishEvents(b);
}

// ---------------------------------------------------------------- registers

uint16_t readModule(BoardState& b, int32_t device, uint32_t address, bool* modelled) {
  uint32_t channel = address >> 12, reg = address & 0xFFF;
  *modelled = true;
  if (reg == REG_CHANNEL_CONTROL) return b.channelControl[channel];
  if (channel != 0 || reg >= 0x100) {
    *modelled = false;
    return 0;
  }
  if (reg == REG_STATUS) return ensureBlock(b, device) ? 1 : 0;
  return b.moduleReg[reg];
}

void writeModule(BoardState& b, uint32_t address, uint16_t value) {
  uint32_t channel = address >> 12, reg = address & 0xFFF;
  if (reg == REG_CHANNEL_CONTROL) {
    b.channelControl[channel] = value;
    return;
  }
  if (channel != 0 || reg >= 0x100 || reg == REG_TRACE_LENGTH || reg == REG_STATUS ||
      reg == REG_CAPABILITY) {
    violation(b);
    return;
  }
  if (reg == REG_CONTROL) {
    bool rising = (value & 1) && !(b.moduleReg[REG_CONTROL] & 1);
    if (!(value & 4)) publishEvents(b);  // run enable off: the board halts
    b.moduleReg[REG_CONTROL] = value;
    if (rising && b.current.present && b.current.delivered > 0) releaseBlock(b, false);
    return;
  }
  b.moduleReg[reg] = value;
}

void startRun(BoardState& b, int32_t device) {
  b.started = true;
  b.runEvents = 0;
  b.runStart = std::chrono::steady_clock::now();
  b.replayIndex = 0;
  startReplay(b, device);
  if (!b.replay.file) resetGenerator(b, device);
  if (!b.eventsCell) {
    b.eventsCell = getNetIntArrayMem("SIM_Events", device);
    if (b.eventsCell) b.eventsCell->store(int32_t(b.publishedEvents), std::memory_order_relaxed);
  }
  publishEvents(b);
}

// A select word written to HSREG_MODULE_READ.
inline void selectWrite(BoardState& b, uint32_t value) {
  if (value & 0xFFFF) violation(b);
  if (b.haveSelect && b.selectWord == value) {
    b.selectRepeats++;
  } else {
    b.selectWord = value;
    b.selectRepeats = 1;
    b.haveSelect = true;
  }
}

bool hostWrite(BoardState& b, int32_t device, uint32_t reg, uint32_t value) {
  switch (reg) {
    case HSREG_CONTROL:
      if (value != 0 && value != 8 && value != 9) violation(b);
      if (value == 9 && b.hsControl != 8) violation(b);
      if (value == 9 && b.hsControl == 8) startRun(b, device);
      if (value != 9) {
        b.started = false;
        publishEvents(b);
      }
      b.hsControl = value;
      return true;
    case HSREG_MODULE_READ:
      selectWrite(b, value);
      return true;
    case HSREG_MODULE_WRITE:
      if (!b.haveReadback || (value >> 16) != b.readbackAddress) violation(b);
      // The write port writes the register selected last.
      writeModule(b, b.haveSelect ? b.selectWord >> 16 : value >> 16, uint16_t(value));
      return true;
    default:
      violation(b);
      return true;
  }
}

uint32_t hostRead(BoardState& b, int32_t device, uint32_t reg) {
  switch (reg) {
    case HSREG_CONTROL:
      return b.hsControl;
    case HSREG_MODULE_READ: {
      if (!b.haveSelect || b.selectRepeats < 2) violation(b);
      b.selectRepeats = 0;
      uint32_t address = b.selectWord >> 16;
      bool modelled = true;
      uint16_t content = readModule(b, device, address, &modelled);
      if (!modelled) violation(b);
      uint32_t shown = address;
      if (b.faults.chance(settings.wrongaddr)) {
        // Odd firings change the register address (bit 16 of the word),
        // even ones the channel bits (bit 28).
        b.counts.wrongAddr.add(1);
        shown ^= (b.counts.wrongAddr.get() & 1) ? 0x0001u : 0x1000u;
      }
      b.readbackAddress = shown;
      b.haveReadback = true;
      return (shown << 16) | content;
    }
    default:
      violation(b);
      return 0;
  }
}

bool takeControlFailure(BoardState& b, uint32_t code) {
  if (b.failControls == 0) return false;
  for (int32_t i = 0; i < 8; i++) {
    if (b.failCount[i] > 0 && b.failCode[i] == code) {
      b.failCount[i]--;
      b.failControls--;
      return true;
    }
  }
  return false;
}

char lower(char op) { return char(op - 'A' + 'a'); }

void configureLocked(const char* text) {
  SimSettings parsed;
  char error[160];
  configured = true;
  int32_t rc = simParseSettings(text, &parsed, error, sizeof error);
  if (rc != 0) {
    fprintf(stderr, "RUZURAR_SIM: %s; no device opens\n", error);
    fflush(stderr);
    parsed = SimSettings{};
  }
  configOk = rc == 0;
  settings = parsed;
  simSourceBuild(settings);
  handleFirstValid.store(handleCount.load(std::memory_order_relaxed), std::memory_order_relaxed);
  for (int32_t n = 0; n < SIM_DEVICES; n++) {
    std::lock_guard<std::mutex> g(boards[n].lock);
    boards[n].inbox = Inbox{};
    boards[n].attention.store(false, std::memory_order_relaxed);
    BoardState& b = boards[n].s;
    NetInt* cell = b.eventsCell;
    b = BoardState{};
    b.present = configOk && settings.present[n];
    b.boardId = settings.boardId[n];
    b.moduleReg[REG_TRACE_LENGTH] = uint16_t(settings.trace & 0xFFF);
    b.moduleReg[REG_CAPABILITY] = uint16_t(settings.capability);
    b.faults = Rng{settings.seed ^ (0xA0761D6478BD642Full * uint64_t(n + 1))};
    // Each channel's gain departs from the set gain by the spread, its own
    // for every board, channel and seed.
    Rng spread{settings.seed * 0xD6E8FEB86659FD93ull + uint64_t(n) * 0x2545F4914F6CDD1Dull};
    for (int32_t c = 0; c < 16; c++) {
      b.kevPerChannel[c] = settings.gain * std::max(0.5, 1 + settings.gainSpread / 100 * simNormal(spread));
      b.channelsPerKev[c] = float(1 / b.kevPerChannel[c]);
    }
    if (cell) cell->store(0, std::memory_order_relaxed);
    b.eventsCell = cell;
  }
}

void ensureConfigured() {
  std::lock_guard<std::mutex> g(configLock);
  if (!configured) {
    logAccesses = false;
    configureLocked(getenv("RUZURAR_SIM"));
  }
}

bool validDevice(int32_t device) { return device >= 0 && device < SIM_DEVICES; }

}  // namespace

// ---------------------------------------------------------------- configuration

int32_t simConfigure(const char* text) {
  std::lock_guard<std::mutex> g(configLock);
  logAccesses = true;
  configureLocked(text);
  return configOk ? 0 : -1;
}

// ---------------------------------------------------------------- driver entry points

DeviceHandle simDeviceOpen(const char* name) {
  ensureConfigured();
  static const char prefix[] = "\\\\.\\RUZURAR_";
  size_t plen = sizeof prefix - 1;
  if (!name || strncmp(name, prefix, plen) != 0) {
    errno = ENOENT;
    return INVALID_HANDLE_VALUE;
  }
  const char* digits = name + plen;
  int32_t n = 0, count = 0;
  for (const char* c = digits; *c; c++) {
    if (*c < '0' || *c > '9' || count >= 3) {
      errno = ENOENT;
      return INVALID_HANDLE_VALUE;
    }
    n = n * 10 + (*c - '0');
    count++;
  }
  if (count == 0 || (count > 1 && digits[0] == '0') || !validDevice(n)) {
    errno = ENOENT;
    return INVALID_HANDLE_VALUE;
  }
  std::lock_guard<std::mutex> g(configLock);
  bool present;
  {
    BoardState& b = takeInbox(boards[n]);
    present = b.present;
    if (present && configOk) logAccess(b, 'O', 0, 0);
  }
  if (!configOk || !present) {
    errno = ENOENT;
    return INVALID_HANDLE_VALUE;
  }
  int32_t i = handleCount.load(std::memory_order_relaxed);
  if (i >= MAX_HANDLES) {
    errno = EMFILE;
    return INVALID_HANDLE_VALUE;
  }
  handleDevice[i].store(n, std::memory_order_relaxed);
  handleCount.store(i + 1, std::memory_order_release);
  return HANDLE_BASE + i;
}

namespace {

// The calls a block takes, once they are checked, each in a function of its
// own, so that simDeviceControl's path to them stays short: true, after the
// call is logged.
__attribute__((noinline)) bool loggedTrue(BoardState& b, char op, uint32_t reg, uint32_t value) {
  logAccess(b, op, reg, value);
  return true;
}

// The length of the next block read, in 32-bit words.
inline bool setLength(BoardState& b, uint32_t words) {
  logAccess(b, 'L', 0, words);
  b.lengthWords = words;
  b.lengthSet = true;
  return true;
}

__attribute__((noinline)) bool hostReadCall(BoardState& b, int32_t device, uint32_t reg, void* out,
                                            uint32_t* returnedBytes) {
  const uint32_t v = hostRead(b, device, reg);
  memcpy(out, &v, 4);
  if (returnedBytes) *returnedBytes = 4;
  if (logAccesses) return loggedTrue(b, 'R', reg, v);
  return true;
}

__attribute__((noinline)) bool hostWriteCall(BoardState& b, int32_t device, uint32_t reg, uint32_t v, void* out,
                                             uint32_t* returnedBytes) {
  logAccess(b, 'W', reg, v);
  hostWrite(b, device, reg, v);
  memcpy(out, &v, 4);
  if (returnedBytes) *returnedBytes = 4;
  return true;
}

// A control call of any code on board `device`: its checks, then its effect.
__attribute__((noinline)) bool controlCall(BoardState& b, int32_t device, uint32_t code, const void* in,
                                           uint32_t inBytes, void* out, uint32_t outBytes, uint32_t* returnedBytes) {
  auto word = [&](int32_t k) {
    uint32_t v;
    memcpy(&v, static_cast<const uint8_t*>(in) + 4 * k, 4);
    return v;
  };
  struct Need {
    uint32_t code, in, out;
    char op;
  };
  static constexpr Need needs[] = {
      {IOCTL_GET_BOARD_ID, 0, 6, 'I'},      {IOCTL_GET_HSREG, 4, 4, 'R'},
      {IOCTL_WRITE_SET_HSREG, 8, 4, 'W'},   {IOCTL_GET_RTDEX_ERROR, 0, 8, 'E'},
      {IOCTL_RTDEX_RESET, 2, 0, 'X'},       {IOCTL_RTDEX_SET_LENGTH, 4, 0, 'L'},
  };
  const Need* need = nullptr;
  for (const Need& n : needs)
    if (n.code == code) need = &n;
  if (!need || inBytes < need->in || outBytes < need->out || (need->in && !in) ||
      (need->out && !out)) {
    violation(b);
    logAccess(b, '?', code, 0);
    errno = EINVAL;
    return false;
  }
  uint32_t reg = need->in >= 4 ? word(0) : 0;
  if (takeControlFailure(b, code)) {
    logAccess(b, lower(need->op), reg, need->in >= 8 ? word(1) : 0);
    errno = EIO;
    return false;
  }
  uint8_t* o = static_cast<uint8_t*>(out);
  switch (code) {
    case IOCTL_GET_BOARD_ID:
      memset(o, 0, 6);
      o[5] = b.boardId;
      logAccess(b, 'I', 0, b.boardId);
      if (returnedBytes) *returnedBytes = 6;
      return true;
    case IOCTL_GET_HSREG:
      return hostReadCall(b, device, reg, o, returnedBytes);
    case IOCTL_WRITE_SET_HSREG:
      return hostWriteCall(b, device, reg, word(1), o, returnedBytes);
    case IOCTL_GET_RTDEX_ERROR:
      memcpy(o, &b.rxOverrun, 4);
      memcpy(o + 4, &b.txUnderrun, 4);
      logAccess(b, 'E', 0, b.rxOverrun);
      if (returnedBytes) *returnedBytes = 8;
      return true;
    case IOCTL_RTDEX_RESET: {
      const uint8_t* a = static_cast<const uint8_t*>(in);
      logAccess(b, 'X', 0, uint32_t(a[0]) << 8 | a[1]);
      releaseBlock(b, true);
      b.lengthSet = false;
      b.rxOverrun = b.txUnderrun = 0;
      publishEvents(b);
      return true;
    }
    default:  // IOCTL_RTDEX_SET_LENGTH
      return setLength(b, reg);
  }
}

__attribute__((noinline)) bool badHandle() {
  errno = EBADF;
  return false;
}

// A call on a board whose inbox holds test control: taken over first.
__attribute__((noinline)) bool controlAfterInbox(Board& board, int32_t device, uint32_t code, const void* in,
                                                 uint32_t inBytes, void* out, uint32_t outBytes,
                                                 uint32_t* returnedBytes) {
  return controlCall(takeInbox(board), device, code, in, inBytes, out, outBytes, returnedBytes);
}

}  // namespace

bool simDeviceControl(DeviceHandle h, uint32_t code, const void* in, uint32_t inBytes, void* out,
                      uint32_t outBytes, uint32_t* returnedBytes) {
  if (returnedBytes) *returnedBytes = 0;
  const int32_t device = handleToDevice(h);
  if (device < 0) return badHandle();
  Board& board = boards[device];
  if (board.attention.load(std::memory_order_acquire))
    return controlAfterInbox(board, device, code, in, inBytes, out, outBytes, returnedBytes);
  BoardState& b = board.s;
  // The calls of a running board's every block, when well formed and no
  // failure is set, served here as controlCall serves them.
  if (code == IOCTL_RTDEX_SET_LENGTH && in && inBytes >= 4 && b.failControls == 0) {
    uint32_t words;
    memcpy(&words, in, 4);
    return setLength(b, words);
  }
  if (!in || !out || outBytes < 4 || inBytes < 4 || b.failControls != 0)
    return controlCall(b, device, code, in, inBytes, out, outBytes, returnedBytes);
  uint32_t reg;
  memcpy(&reg, in, 4);
  if (code == IOCTL_GET_HSREG) return hostReadCall(b, device, reg, out, returnedBytes);
  if (code != IOCTL_WRITE_SET_HSREG || inBytes < 8)
    return controlCall(b, device, code, in, inBytes, out, outBytes, returnedBytes);
  uint32_t v;
  memcpy(&v, static_cast<const uint8_t*>(in) + 4, 4);
  if (reg != HSREG_MODULE_READ) return hostWriteCall(b, device, reg, v, out, returnedBytes);
  // The select word written before each module register read: the most
  // frequent call of all.
  selectWrite(b, v);
  memcpy(out, &v, 4);
  if (returnedBytes) *returnedBytes = 4;
  if (logAccesses) return loggedTrue(b, 'W', reg, v);
  return true;
}

bool simDeviceRead(DeviceHandle h, void* buffer, uint32_t bytes, uint32_t* transferred) {
  if (transferred) *transferred = 0;
  int32_t device = handleToDevice(h);
  if (device < 0) {
    errno = EBADF;
    return false;
  }
  BoardState& b = takeInbox(boards[device]);
  if (!b.lengthSet || uint64_t(b.lengthWords) * 4 != bytes) violation(b);
  b.lengthSet = false;
  if (b.failReads > 0 || b.faults.chance(settings.failread)) {
    if (b.failReads > 0) b.failReads--;
    b.counts.failedReads.add(1);
    b.rxOverrun++;
    logAccess(b, 'd', bytes, 0);
    errno = EIO;
    return false;
  }
  if (b.emptyReads > 0) {
    b.emptyReads--;
    logAccess(b, 'D', bytes, 0);
    return true;
  }
  if (!ensureBlock(b, device)) {
    violation(b);
    logAccess(b, 'd', bytes, 0);
    errno = ETIMEDOUT;
    return false;
  }
  CurrentBlock& c = b.current;
  uint64_t total = uint64_t(c.wordCount) * 4;
  uint64_t n = std::min<uint64_t>(bytes, total - c.delivered);
  if (n >= 8 && b.faults.chance(settings.shortRead)) {
    n = 4 * (1 + b.faults.below(uint32_t(n / 4 - 1)));
    b.counts.shortReads.add(1);
  }
  static_assert(std::endian::native == std::endian::little, "two cells a word, low half first");
  bool written = false;  // straight into the reader's buffer
  if (c.planned) {
    // A generated block is written when it is delivered: into the reader's
    // buffer when this read takes it whole, else into its own buffer first.
    written = c.inCells && c.delivered == 0 && n == total && buffer &&
              reinterpret_cast<uintptr_t>(buffer) % alignof(uint16_t) == 0;
    writePlanned(b, written ? static_cast<uint16_t*>(buffer) : nullptr);
  }
  const uint8_t* from = c.inCells ? reinterpret_cast<const uint8_t*>(c.at)
                                  : reinterpret_cast<const uint8_t*>(c.words.data());
  if (buffer && n && !written) memcpy(buffer, from + c.delivered, n);
  b.readerPage = uint32_t(reinterpret_cast<uintptr_t>(buffer) - c.delivered + 2048) & 4094;
  c.delivered += n;
  if (c.delivered == total) accountDelivered(b);
  if (transferred) *transferred = uint32_t(n);
  logAccess(b, 'D', bytes, uint32_t(n));
  return true;
}

// ---------------------------------------------------------------- logs, counts and test control

std::vector<SimAccess> simAccessLog(int32_t device) {
  if (!validDevice(device)) return {};
  return takeInbox(boards[device]).log;
}

void simClearAccessLog() {
  for (Board& b : boards) {
    std::lock_guard<std::mutex> g(b.lock);
    b.inbox.clearLog = true;
    b.attention.store(true, std::memory_order_release);
  }
}

int32_t simProtocolViolations(int32_t device) {
  if (!validDevice(device)) return 0;
  return int32_t(boards[device].s.counts.violations.get());
}

namespace {
// Gives test control to a board's inbox: `fill` writes it under the lock.
template <typename Fill>
void toInbox(int32_t device, Fill fill) {
  Board& b = boards[device];
  std::lock_guard<std::mutex> g(b.lock);
  fill(b.inbox);
  b.attention.store(true, std::memory_order_release);
}
}  // namespace

void simQueueBlock(int32_t device, const uint32_t* words, int32_t nwords) {
  if (!validDevice(device) || nwords <= 0 || !words) return;  // an empty block is no block
  toInbox(device, [&](Inbox& in) { in.queue.emplace_back(words, words + nwords); });
}

void simFailNextReads(int32_t device, int32_t n) {
  if (!validDevice(device)) return;
  toInbox(device, [&](Inbox& in) { in.failReads = std::max(0, n); });
}

void simEmptyNextReads(int32_t device, int32_t n) {
  if (!validDevice(device)) return;
  toInbox(device, [&](Inbox& in) { in.emptyReads = std::max(0, n); });
}

void simFailNextControls(int32_t device, uint32_t code, int32_t n) {
  if (!validDevice(device)) return;
  toInbox(device, [&](Inbox& in) { in.controls.push_back(Inbox::Control{code, std::max(0, n)}); });
}

void simSetModuleRegister(int32_t device, uint32_t address, uint16_t value) {
  if (!validDevice(device)) return;
  toInbox(device, [&](Inbox& in) { in.registers.emplace_back(address, value); });
}

uint16_t simModuleRegister(int32_t device, uint32_t address) {
  if (!validDevice(device)) return 0;
  const BoardState& b = takeInbox(boards[device]);
  uint32_t channel = (address >> 12) & 0xF, reg = address & 0xFFF;
  if (reg == REG_CHANNEL_CONTROL) return b.channelControl[channel];
  return channel == 0 && reg < 0x100 ? b.moduleReg[reg] : 0;
}

int32_t simDeviceOfHandle(DeviceHandle h) { return handleToDevice(h); }

bool simUseWideLanes(bool on) {
#if defined(SIM_WIDE_LANES)
  wideLanes = on && haveWideLanes;
#else
  (void)on;
#endif
  return haveWideLanes;
}

uint32_t simHostControl(int32_t device) {
  if (!validDevice(device)) return 0;
  return takeInbox(boards[device]).hsControl;
}

double simChannelGain(int32_t device, int32_t channel) {
  if (!validDevice(device) || channel < 0 || channel >= 16) return 0;
  return boards[device].s.kevPerChannel[channel];  // set by the configuration only
}

uint64_t simEventsGenerated(int32_t device) { return simCount(device, "events"); }

uint64_t simCount(int32_t device, const char* name) {
  if (!validDevice(device) || !name) return 0;
  const Counts& c = boards[device].s.counts;
  struct Row {
    const char* name;
    const Tally& value;
  };
  const Row rows[] = {
      {"events", c.events},     {"standard", c.standard},   {"sync", c.sync},
      {"kind17", c.kind17},     {"kind18", c.kind18},       {"blocks", c.blocks},
      {"queued", c.queued},     {"junk", c.junk},           {"cut", c.cut},
      {"trailer", c.trailer},   {"stepback", c.stepback},   {"short", c.shortReads},
      {"failread", c.failedReads}, {"wrongaddr", c.wrongAddr}, {"violations", c.violations},
  };
  for (const Row& r : rows)
    if (strcmp(r.name, name) == 0) return r.value.get();
  return 0;
}
