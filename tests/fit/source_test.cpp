// The simulator's sources seen as a physicist sees them: whole runs of a
// simulated board read with the tests' own reader, V1 of a channel
// histogrammed and its peaks fitted. The fitted lines sit where the source's
// lines are after calibration, with the set resolution; a cascade's gammas
// coincide at the set efficiency; and the values never repeat with a period,
// so a flat spectrum passes a goodness-of-fit test against its model.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "tests/sim/reader.h"
#include "tools/fit/fit.h"

namespace {

struct Event {
  uint32_t channel;
  uint64_t ts;
  uint16_t v1, v2;
};

// The standard events of `blocks` blocks of a started board of trace 40
// (80 cells an event, width 4), in stream order.
std::vector<Event> run(int32_t device, int32_t blocks) {
  RawBoard b(device);
  EXPECT_NE(b.h, INVALID_HANDLE_VALUE);
  b.start();
  std::vector<Event> events;
  std::vector<uint32_t> words;
  for (int32_t k = 0; k < blocks; k++) {
    EXPECT_TRUE(b.ready());
    EXPECT_GT(b.readBlock(words), 0);
    b.ack();
    std::vector<uint16_t> c = cellsOf(words, true);
    for (size_t h = 0; h + 80 <= c.size() && isHeader(c[h]); h += 80) {
      if ((c[h] & 0xFFF) != 0xEAD) continue;
      uint64_t ts = uint64_t(c[h + 1]) | uint64_t(c[h + 2]) << 16 | uint64_t(c[h + 3]) << 32;
      events.push_back(Event{uint32_t(c[h] >> 12), ts, c[h + 76], c[h + 77]});
    }
  }
  return events;
}

// FWHM in keV that `resolution` percent at 662 keV gives at `kev`.
double fwhmAt(double resolution, double kev) { return resolution / 100 * 662 * std::sqrt(kev / 662); }

TEST(SourceRun, FittedLinesAreTheSourceLinesWithTheSetResolution) {
  struct Row {
    const char* source;
    std::vector<double> lines;  // keV
    double resolution;          // percent at 662 keV
    uint32_t channels;          // of the board, each with its own gain
    int32_t blocks;             // of 25 events
    bool onlyLines;             // no other peak is found (a clear Compton edge is none)
  };
  const Row rows[] = {
      {"co60", {1173.2, 1332.5}, 6, 2, 3000, false},  // the hump before 1173.2's edge may count as a peak
      {"cs137", {661.7}, 7, 2, 3000, true},
      {"na22", {511.0, 1274.5}, 5, 2, 3000, true},
      {"co60", {1173.2, 1332.5}, 3, 2, 3000, true},
      // 400000 events on one channel: the Compton edges stand out sharply, and are no lines.
      {"cs137", {661.7}, 6, 1, 16000, true},
      {"na22", {511.0, 1274.5}, 6, 1, 16000, true},
      {"co60", {1173.2, 1332.5}, 6, 1, 16000, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.source) + " at " + std::to_string(r.resolution) + "%, " +
                 std::to_string(r.blocks) + " blocks");
    std::string settings = "devices=3;trace=40;seed=5;gain=0.1;capability=" + std::to_string(0x4000 + r.channels) +
                           ";source=" + r.source + ";resolution=" + std::to_string(r.resolution);
    ASSERT_EQ(simConfigure(settings.c_str()), 0);
    std::vector<Event> events = run(3, r.blocks);
    for (uint32_t channel = 0; channel < r.channels; channel++) {
      // V1 / 16, as the front end's V1 spectra are defined, calibrated with the channel's own gain.
      std::vector<uint32_t> spectrum(2048, 0);
      for (const Event& e : events)
        if (e.channel == channel) spectrum[e.v1 >> 4]++;
      const double kevPerChannel = 16 * simChannelGain(3, int32_t(channel));
      std::vector<Peak> peaks;
      const int32_t found = findPeaks(spectrum.data(), 2048, PeakSearch{}, &peaks);
      std::string listed;
      for (const Peak& p : peaks) listed += " " + std::to_string(p.centroid * kevPerChannel) + " keV";
      if (r.onlyLines) {
        EXPECT_EQ(found, int32_t(r.lines.size())) << "channel " << channel << ": the lines and nothing else;" << listed;
      }
      ASSERT_GE(found, int32_t(r.lines.size())) << "channel " << channel << ";" << listed;
      for (double line : r.lines) {
        const Peak* best = nullptr;
        for (const Peak& p : peaks)
          if (!best || std::fabs(p.centroid * kevPerChannel - line) < std::fabs(best->centroid * kevPerChannel - line))
            best = &p;
        SCOPED_TRACE("channel " + std::to_string(channel) + ", line " + std::to_string(line));
        EXPECT_NEAR(best->centroid * kevPerChannel, line, 0.002 * line);
        EXPECT_NEAR(best->fwhm * kevPerChannel, fwhmAt(r.resolution, line), 0.1 * fwhmAt(r.resolution, line));
      }
    }
  }
}

TEST(SourceRun, CascadeGammasCoincideAtTheSetEfficiency) {
  // Co-60 on four channels, no background: a channel-0 event has its
  // partner on channel 1 within the window with probability efficiency / 3.
  for (double efficiency : {0.3, 0.8}) {
    SCOPED_TRACE(efficiency);
    std::string settings = "devices=1;trace=40;capability=0x4004;source=co60;background=0;window=12;efficiency=" +
                           std::to_string(efficiency);
    ASSERT_EQ(simConfigure(settings.c_str()), 0);
    std::vector<Event> events = run(1, 3000);
    uint64_t singles = 0, coincident = 0;
    for (size_t i = 0; i < events.size(); i++) {
      if (events[i].channel != 0) continue;
      singles++;
      bool partner = false;
      for (size_t j = i > 3 ? i - 3 : 0; j < std::min(events.size(), i + 4); j++) {
        uint64_t a = events[i].ts, b = events[j].ts;
        partner = partner || (events[j].channel == 1 && (a > b ? a - b : b - a) <= 12);
      }
      if (partner) coincident++;
    }
    ASSERT_GT(singles, 10000u);
    const double p = efficiency / 3, rate = double(coincident) / double(singles);
    EXPECT_NEAR(rate, p, 3 * std::sqrt(p * (1 - p) / double(singles)));
  }
  // The gammas of one decay land on different channels, and independent
  // decays stay further apart than the window: no two events of one channel
  // ever coincide.
  ASSERT_EQ(simConfigure("devices=1;trace=40;capability=0x4004;source=na22;window=12;efficiency=0.9"), 0);
  std::vector<Event> events = run(1, 500);
  uint64_t within = 0, sameChannel = 0;
  for (size_t i = 1; i < events.size(); i++) {
    for (size_t j = i > 3 ? i - 3 : 0; j < i; j++) {
      if (events[i].ts - events[j].ts > 12) continue;
      within++;
      if (events[i].channel == events[j].channel) sameChannel++;
    }
  }
  EXPECT_GT(within, 1000u);
  EXPECT_EQ(sameChannel, 0u);
}

// Pearson's chi-square of V1 values in 64 equal bins over lo..hi against a
// uniform distribution, per degree of freedom.
double chi2PerDegree(const std::vector<uint16_t>& v1, uint32_t lo, uint32_t hi) {
  std::vector<double> bins(64, 0);
  double n = 0;
  for (uint16_t v : v1)
    if (v >= lo && v < hi) {
      bins[size_t(uint64_t(v - lo) * 64 / (hi - lo))]++;
      n++;
    }
  double chi2 = 0;
  for (double b : bins) chi2 += (b - n / 64) * (b - n / 64) / (n / 64);
  return chi2 / 63;
}

TEST(SourceRun, ValuesNeverRepeatAndTheFlatSpectrumIsFlat) {
  // The flat test spectrum deposits 51.2 to 2099.2 keV uniformly: with gain
  // 0.1 keV, V1 512 to 20992, blurred at the edges by the resolution.
  ASSERT_EQ(simConfigure("devices=2;trace=40;source=flat;gain=0.1"), 0);
  std::vector<Event> events = run(2, 8000);
  std::vector<uint16_t> v1;
  for (const Event& e : events) v1.push_back(e.v1);
  ASSERT_GT(v1.size(), 150000u);
  // 63 degrees of freedom: the 0.1% point is 1.66 per degree.
  EXPECT_LT(chi2PerDegree(v1, 2000, 19000), 1.66) << "the spectrum has the model's flat shape";
  // The same test rejects a comb: the first 1600 values over and over, as a
  // replayed pool of blocks delivers them.
  std::vector<uint16_t> comb;
  for (size_t i = 0; i < v1.size(); i++) comb.push_back(v1[i % 1600]);
  EXPECT_GT(chi2PerDegree(comb, 2000, 19000), 1.66);
  // And no run of values comes back: the pairs (V1, V2) of the events are all
  // but never seen twice.
  std::map<uint32_t, int> seen;
  uint64_t repeats = 0;
  for (const Event& e : events) repeats += seen[uint32_t(e.v1) << 16 | e.v2]++ ? 1 : 0;
  EXPECT_LT(double(repeats), 0.05 * double(events.size()));
}

}  // namespace
