// Whole runs with the simulated boards and the real acquisition threads: two
// boards Going, every block they read kept in the raw-data file, and every
// spectrum compared afterwards with what an independent reading of those
// blocks predicts, in both event formats. And a run of four boards Going
// while spectra are defined, replaced, released and cleared in a loop.
#include <map>
#include <mutex>
#include <thread>

#include "sim/sim.h"
#include "tests/histogram/helpers.h"

namespace {

NetInt runTxEnable{0}, runEbTxEnable{0}, runIgnoreNull{0}, runDebug3{0}, runDebug4{0}, runMult{1};

class WholeRun : public HistogramTest {
 protected:
  void SetUp() override {
    HistogramTest::SetUp();
    txEnableVar = &runTxEnable;  // events are histogrammed, never sent
    ebTxEnableVar = &runEbTxEnable;
    ignoreNullEventsVar = &runIgnoreNull;
    debugMode3Var = &runDebug3;
    debugMode4Var = &runDebug4;
    multFactorVar = &runMult;
    tsServer[0] = '\0';
    useReadOutThreads = 1;
    useGroup = 0;
    runState = 1;
  }
  void TearDown() override {
    stop();
    HistogramTest::TearDown();
  }

  // The simulated driver with these settings, and the boards found again.
  void discover(const char* settings) {
    ASSERT_EQ(simConfigure(settings), 0);
    while (boardList != nullptr) removeBoard(boardList->handle);
    adcBoardCount = otherBoardCount = boardsOpened = 0;
    for (auto& h : moduleHandle) h = INVALID_HANDLE_VALUE;
    stdoutOf([] { vuvivi_setup(); });
  }
  // Go and Stop as run control does them.
  static void go() {
    stdoutOf([] {
      readoutPause = 2;
      startAcquisitionThreads();
      vuvivi_go();
      runState = 2;
      readoutPause = 0;
    });
  }
  static void stop() {
    runState = 1;
    readoutPause = 0;
    stdoutOf([] { waitAcquisitionThreads(); });
  }
  static bool waitFor(bool (*done)(), int ms) {
    for (int k = 0; k < ms && !done(); k++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
  }
};

// ---------------------------------------------------------------- the blocks, read independently

struct Event {
  int board, kind;  // kind 0..15 standard, 16 sync, 17, 18
  uint32_t t1, t2, t3, v1, v2;
  std::vector<uint32_t> samples;
};

// The events of one block of width-4 cells (two a word, low half first) of
// events of L cells back to back from cell 0, as the simulator writes them
// without faults.
std::vector<Event> readBlock(const uint8_t* bytes, int board, int L) {
  std::vector<uint32_t> cells;
  for (int k = 0; k < 1024; k++) {
    uint32_t w;
    memcpy(&w, bytes + 4 * k, 4);
    cells.push_back(w & 0xFFFF);
    cells.push_back(w >> 16);
  }
  std::vector<Event> events;
  for (size_t h = 0; h + L <= cells.size(); h += L) {
    const uint32_t* c = &cells[h];
    const uint32_t marker = c[0] & 0xFFF, adc = c[0] >> 12;
    if (marker != 0xEAD && marker != 0xDAC) break;
    Event e{board, marker == 0xEAD ? int(adc) : adc <= 2 ? 16 + int(adc) : 16, c[1], c[2], c[3],
            c[L - 4], c[L - 3], {}};
    if (e.kind < 16) e.samples.assign(c + 4, c + L - 4);
    events.push_back(e);
  }
  return events;
}

// True when every L-th cell of the block from cell 0 is a trace header.
bool eventsEvery(const uint8_t* bytes, int L) {
  for (int h = 0; h + L <= 2048; h += L) {
    uint16_t cell;
    memcpy(&cell, bytes + 2 * h, 2);
    if ((cell & 0xFFF) != 0xEAD && (cell & 0xFFF) != 0xDAC) return false;
  }
  return true;
}

// ---------------------------------------------------------------- what the spectra must hold

struct Spectrum {
  std::string name;
  int group, item;
  uint32_t channels;
  int offset, shift;
};

struct Prediction {
  const std::vector<Spectrum>* spectra;
  std::map<std::pair<int, int>, std::vector<uint32_t>> content;
  int32_t counted = 0, outside = 0;  // DACQ_Stats[3] and [10]

  const Spectrum* at(int g, int i) const {
    for (const Spectrum& s : *spectra)
      if (s.group == g && s.item == i) return &s;
    return nullptr;
  }
  std::vector<uint32_t>& of(const Spectrum& s) {
    auto& c = content[{s.group, s.item}];
    c.resize(s.channels);
    return c;
  }
  void pattern(int address) {
    const Spectrum* p = at(0, 0);
    if (p && address >= 0 && uint32_t(address) < p->channels) of(*p)[address]++;
  }
  void value(int g, int i, uint32_t v) {
    pattern(g * 64 + i);
    const Spectrum* s = at(g, i);
    if (s == nullptr) return;
    uint32_t n = uint32_t(int64_t(v) - s->offset) >> s->shift;
    if (n >= s->channels) n = 0, outside++;
    of(*s)[n]++;
    counted++;
  }
  static uint32_t mirrored(uint32_t sample) { return (0x7FFF - sample) & 0xFFFF; }

  void format3(const Event& e) {
    if (e.kind < 16) {
      const int g = (e.board - 1) * 16 + e.kind + 1;
      const int k = int(e.samples.size());
      pattern((256 + g) * 64);
      if (const Spectrum* t = at(256 + g, 0)) {
        auto& c = of(*t);
        if (t->channels >= uint32_t(k))
          for (int j = 0; j < k; j++) c[j] = mirrored(e.samples[j]);
        for (int j = 0; j < t->offset && j < int(t->channels); j++) c[j] = t->shift;
        counted++;
      }
      for (auto [i, v] : {std::pair{0, e.v1}, {1, e.v2}, {2, e.t1}, {3, e.t2}, {4, e.t3}}) value(g, i, v);
    } else if (e.kind == 16) {
      const int y = 128 + e.board - 1;
      for (auto [i, v] : {std::pair{0, e.t1}, {1, e.t2}, {2, e.t3}}) value(y, i, v);
    }
  }
  void format4(const Event& e) {
    if (e.kind >= 16) return;  // information words only
    const int g = (e.board - 1) * 16 + e.kind + 1;
    for (auto [i, v] : {std::pair{0, e.v1}, {1, e.v2}}) {
      value(g, i, v);
      for (auto [part, t] : {std::pair{2, e.t1}, {3, e.t2}, {4, e.t3}}) value(g, part, t);
    }
    if (const Spectrum* t = at(256 + g, 0)) {
      auto& c = of(*t);
      for (size_t s = 0; s + 1 < e.samples.size(); s += 2)
        if (t->channels > s + 1) c[s] = mirrored(e.samples[s]), c[s + 1] = mirrored(e.samples[s + 1]);
      counted++;
    }
  }
};

// For each of boards 1 and 2: the first value of every channel, the second of
// channels 0..3 (narrow: some fall outside), the time stamp of channel 0, the
// trace of channel 5 whole (format 3 marks its first three channels) and that
// of channel 6 in one channel too few, the sync group's second value; and the
// pattern spectrum.
std::vector<Spectrum> spectraOfRun(const std::string& prefix, const int samples[3]) {
  std::vector<Spectrum> s;
  auto add = [&](int g, int i, uint32_t channels, int offset, int shift) {
    s.push_back({prefix + std::to_string(g) + "_" + std::to_string(i), g, i, channels, offset, shift});
  };
  add(0, 0, 16384, 0, 0);
  for (int b = 1; b <= 2; b++) {
    for (int adc = 0; adc < 16; adc++) {
      const int g = (b - 1) * 16 + adc + 1;
      add(g, 0, 4096, 0, 3);
      if (adc < 4) add(g, 1, 512, 16, 2);
    }
    const int g0 = (b - 1) * 16 + 1;
    add(g0, 2, 65536, 0, 0);
    add(g0, 3, 4096, 0, 4);
    add(g0, 4, 16, 0, 0);
    add(256 + g0 + 5, 0, uint32_t(samples[b]), 3, 11);
    add(256 + g0 + 6, 0, uint32_t(samples[b] - 1), 0, 0);
    add(128 + b - 1, 1, 4096, 0, 0);
  }
  return s;
}

struct RunCase {
  const char* what;
  int format, wordOrder;
};

TEST_F(WholeRun, SpectraHoldWhatTheGeneratedEventsPredict) {
  const RunCase cases[] = {{"format 3", 3, 0}, {"format 4, words swapped", 4, 1}};
  // Cells per event of board 1 (trace 20) and board 2 (trace 28); 51 and 36
  // events fill a block, so that 1836 events fill whole blocks on both.
  constexpr int L1 = 40, L2 = 56, EVENTS = 1836;
  const int samples[3] = {0, L1 - 8, L2 - 8};
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.what);
    discover("devices=0,1;trace=20;events=1836;seed=17");
    ASSERT_TRUE(modulePresent(1) && modulePresent(2));
    ASSERT_EQ(groupBase, 1);
    ASSERT_EQ(syncGroupBase, 128);
    simSetModuleRegister(1, REG_TRACE_LENGTH, 28);
    assignNetInt("DACQ_GREATWordOrder", 0, 1, c.wordOrder);
    formatOption = c.format;

    const std::vector<Spectrum> spectra = spectraOfRun("f" + std::to_string(c.format) + "_", samples);
    std::string defs;
    for (const Spectrum& s : spectra) {
      ASSERT_EQ(sasCreateSpectrum(s.name.c_str(), s.channels), 0) << s.name;
      defs += s.name + " " + std::to_string(s.group) + " " + std::to_string(s.item) + " " +
              std::to_string(s.offset) + " " + std::to_string(s.shift) + "\n";
    }
    writeFile(root + "/defs.txt", defs.data(), defs.size());
    spectraInit();
    spectraReadFile((root + "/defs.txt").c_str());
    for (const Spectrum& s : spectra) ASSERT_NE(entry(s.group, s.item).channels.load(), nullptr);

    const std::string raw = root + "/raw" + std::to_string(c.format);
    {
      std::lock_guard<std::mutex> hold(rawDataLock);
      rawDataFile = fopen(raw.c_str(), "wb");
    }
    clearStatistics();
    go();
    ASSERT_EQ(greatWordOrder, c.wordOrder);
    bool all = waitFor([] { return statsValue(13) + statsValue(2) == 2 * EVENTS; }, 30000);
    stop();
    {
      std::lock_guard<std::mutex> hold(rawDataLock);
      fclose(rawDataFile);
      rawDataFile = nullptr;
    }
    ASSERT_TRUE(all) << statsValue(13) << " + " << statsValue(2) << " events taken";

    // The blocks, each board's in its order; a block is board 2's when its
    // events are 56 cells apart.
    FILE* f = fopen(raw.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    uint8_t block[4096];
    std::vector<Event> events;
    int blocks[3] = {0, 0, 0};
    while (fread(block, 1, sizeof block, f) == sizeof block) {
      const bool one = eventsEvery(block, L1), two = eventsEvery(block, L2);
      ASSERT_NE(one, two) << "block " << blocks[1] + blocks[2] << " cannot be told apart";
      const int b = one ? 1 : 2;
      blocks[b]++;
      std::vector<Event> more = readBlock(block, b, b == 1 ? L1 : L2);
      events.insert(events.end(), more.begin(), more.end());
    }
    fclose(f);
    ASSERT_EQ(uint64_t(blocks[1]), simCount(0, "blocks"));
    ASSERT_EQ(uint64_t(blocks[2]), simCount(1, "blocks"));
    ASSERT_EQ(events.size(), size_t(2 * EVENTS));

    Prediction p{&spectra, {}, 0, 0};
    for (const Event& e : events) c.format == 3 ? p.format3(e) : p.format4(e);
    EXPECT_EQ(statsValue(3), p.counted);
    EXPECT_EQ(statsValue(10), p.outside);
    EXPECT_GT(p.outside, 0);
    int differing = 0;
    for (const Spectrum& s : spectra) {
      std::vector<uint8_t> file = fileBytes(s.name);
      ASSERT_EQ(file.size(), 16 + 4 * size_t(s.channels)) << s.name;
      std::vector<uint32_t> got(s.channels);
      memcpy(got.data(), file.data() + 16, 4 * got.size());
      std::vector<uint32_t> want = p.content[{s.group, s.item}];
      want.resize(s.channels);
      if (got != want && differing++ < 5) ADD_FAILURE() << "spectrum " << s.name << " differs";
    }
    EXPECT_EQ(differing, 0);
    spectraReleaseAll();
  }
}

// ---------------------------------------------------------------- releasing while Going

TEST_F(WholeRun, SpectraComeAndGoWhileFourBoardsAreGoing) {
  discover("devices=0,1,2,3;trace=20;seed=3");
  formatOption = 3;
  // The values of channel 0..3 of every board and the pattern spectrum.
  struct Address {
    int group, item;
  };
  std::vector<Address> addresses = {{0, 0}};
  for (int b = 1; b <= 4; b++)
    for (int adc = 0; adc < 4; adc++) addresses.push_back({(b - 1) * 16 + adc + 1, 0});
  std::map<std::string, std::vector<uint8_t>> left;  // name -> file when it left the table
  std::vector<std::string> mapped;                   // names in the table now
  int made = 0;
  auto allLeave = [&] {
    for (const std::string& n : mapped) left[n] = fileBytes(n);
    mapped.clear();
  };
  go();
  ASSERT_TRUE(waitFor([] { return statsValue(13) > 1000; }, 10000));
  const std::string defs = root + "/defs.txt";
  for (int round = 0; round < 40; round++) {
    // Define every address from a file; what was there before is replaced.
    std::string text;
    std::vector<std::string> names;
    for (const Address& a : addresses) {
      std::string name = "r" + std::to_string(made++);
      ASSERT_EQ(sasCreateSpectrum(name.c_str(), a.group == 0 ? 4096 : 1024), 0);
      text += name + " " + std::to_string(a.group) + " " + std::to_string(a.item) + " 0 5\n";
      names.push_back(name);
    }
    writeFile(defs, text.data(), text.size());
    spectraReadFile(defs.c_str());
    allLeave();
    mapped = names;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    switch (round % 3) {
      case 0:  // release them one by one
        for (const std::string& n : names) spectrumRelease(n.c_str());
        allLeave();
        break;
      case 1:
        spectraReleaseAll();
        allLeave();
        break;
      case 2:  // dropped by the next definition file or by clearing
        if (round % 2) {
          spectraInit();
          allLeave();
        }
        break;
    }
  }
  const int32_t countedWhileGoing = statsValue(3);
  stop();
  uint64_t counted = 0;
  for (const auto& [name, bytes] : left) {
    EXPECT_EQ(fileBytes(name), bytes) << name << " was written after it left the table";
    for (size_t n = 16; n + 4 <= bytes.size(); n += 4) {
      uint32_t v;
      memcpy(&v, &bytes[n], 4);
      counted += v;
    }
  }
  EXPECT_GT(counted, 0u);
  EXPECT_GT(countedWhileGoing, 1000);
  for (int d = 0; d < 4; d++) EXPECT_GT(simCount(d, "blocks"), 0u) << d;
}

}  // namespace
