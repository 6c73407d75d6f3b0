// The peak finder and fitter on hand-made spectra: known Gaussians on known
// backgrounds, sampled with Poisson noise from a fixed seed. Every true peak
// must be found once and its centroid, FWHM and area recovered within their
// uncertainties; a flat spectrum has no peak.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <vector>

#include "tools/fit/fit.h"

namespace {

struct TruePeak {
  double centroid, sigma, area;
};

struct Case {
  const char* id;
  std::function<double(double)> background;  // expected counts per channel at a channel's centre
  std::vector<TruePeak> peaks;
};

double cdf(double z) { return 0.5 * std::erfc(-z / std::sqrt(2.0)); }

// Poisson counts of 1024 channels around the case's expectation.
std::vector<uint32_t> sample(const Case& c, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint32_t> counts(1024);
  for (uint32_t n = 0; n < counts.size(); n++) {
    double mean = c.background(n + 0.5);
    for (const TruePeak& p : c.peaks) mean += p.area * (cdf((n + 1 - p.centroid) / p.sigma) - cdf((n - p.centroid) / p.sigma));
    counts[n] = mean > 0 ? uint32_t(std::poisson_distribution<int64_t>(mean)(rng)) : 0;
  }
  return counts;
}

TEST(PeakFit, KnownGaussiansAreRecoveredWithinTheirUncertainties) {
  const Case cases[] = {
      {"narrow", [](double) { return 20.0; }, {{300.3, 1.2, 5000}}},
      {"wide", [](double) { return 50.0; }, {{512.7, 25, 200000}}},
      {"close doublet, 3 sigma apart", [](double) { return 30.0; }, {{400.0, 4, 20000}, {412.0, 4, 15000}}},
      {"steep background", [](double x) { return 5000 * std::exp(-x / 80); }, {{200.4, 5, 30000}}},
      {"weak", [](double) { return 100.0; }, {{600.2, 6, 900}}},
      {"two apart on a slope", [](double x) { return 200 - 0.15 * x; }, {{150.5, 3, 8000}, {700.5, 8, 12000}}},
      // A Compton continuum: rising towards its edge, where it steps down
      // (smeared by the resolution), and its line above it; the edge is no peak.
      {"line above its Compton edge",
       [](double x) { return 20 + (300 + 1.5 * x) * 0.5 * std::erfc((x - 420) / (10 * std::sqrt(2.0))); },
       {{600.5, 12, 150000}}},
  };
  for (const Case& c : cases) {
    for (uint64_t seed : {1u, 2u, 3u}) {
      SCOPED_TRACE(std::string(c.id) + ", seed " + std::to_string(seed));
      std::vector<uint32_t> counts = sample(c, seed);
      std::vector<Peak> found;
      ASSERT_EQ(findPeaks(counts.data(), uint32_t(counts.size()), PeakSearch{}, &found), int32_t(c.peaks.size()));
      for (size_t k = 0; k < c.peaks.size(); k++) {
        const TruePeak& t = c.peaks[k];
        const Peak& p = found[k];  // both in order of centroid
        const double fwhm = 2.3548200450309493 * t.sigma;
        EXPECT_NEAR(p.centroid, t.centroid, 3 * p.centroidError) << "peak " << k;
        EXPECT_LT(p.centroidError, t.sigma / 2) << "peak " << k << ": an error that says nothing";
        EXPECT_NEAR(p.fwhm, fwhm, 3.5 * p.fwhmError) << "peak " << k;
        EXPECT_LT(p.fwhmError, 0.3 * fwhm) << "peak " << k;
        EXPECT_NEAR(p.area, t.area, 3.5 * p.areaError) << "peak " << k;
        EXPECT_LT(p.areaError, 0.3 * t.area) << "peak " << k;
      }
    }
  }
}

TEST(PeakFit, FlatAndEmptySpectraHaveNoPeak) {
  const Case flat{"flat", [](double) { return 100.0; }, {}};
  const Case falling{"falling exponential", [](double x) { return 3000 * std::exp(-x / 150); }, {}};
  for (const Case* c : {&flat, &falling}) {
    for (uint64_t seed = 1; seed <= 5; seed++) {
      SCOPED_TRACE(std::string(c->id) + ", seed " + std::to_string(seed));
      std::vector<uint32_t> counts = sample(*c, seed);
      std::vector<Peak> found;
      EXPECT_EQ(findPeaks(counts.data(), uint32_t(counts.size()), PeakSearch{}, &found), 0);
      EXPECT_TRUE(found.empty());
    }
  }
  std::vector<uint32_t> zeros(512, 0);
  std::vector<Peak> found;
  EXPECT_EQ(findPeaks(zeros.data(), uint32_t(zeros.size()), PeakSearch{}, &found), 0);
  EXPECT_EQ(findPeaks(zeros.data(), 0, PeakSearch{}, &found), -1);
}

TEST(PeakFit, FitRefusesARangeTooShortForItsParameters) {
  std::vector<uint32_t> counts(64, 10);
  std::vector<Peak> out;
  EXPECT_EQ(fitPeaks(counts.data(), 64, 10, 14, {12.0}, {1.0}, &out), -1);
  EXPECT_EQ(fitPeaks(counts.data(), 64, 10, 80, {12.0}, {1.0}, &out), -1) << "past the last channel";
  EXPECT_TRUE(out.empty());
}

}  // namespace
