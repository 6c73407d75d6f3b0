// Peak finding and fitting (see fit.h). The search filters the spectrum with
// the zero-sum second derivative of a Gaussian at widths from minWidth to
// maxWidth and keeps the local maxima whose significance (filtered counts
// over their Poisson standard deviation) reaches the threshold; a linear
// background filters to zero and a convex one (a falling exponential) below
// zero, so neither makes peaks. Peaks are taken from the narrowest width up,
// and a wider one near a peak already taken is the same peak. The fits model
// each channel's counts as the Gaussian's integral over the channel plus a
// linear background, weighted by the Poisson variance of the model (a first
// pass weights by the counts), and refit over centroid +- 3 sigma until the
// ranges settle. A fitted peak beside which the counts step down by more
// than half its height is a Compton edge and is left out.
#include "tools/fit/fit.h"

#include <gsl/gsl_blas.h>
#include <gsl/gsl_errno.h>
#include <gsl/gsl_matrix.h>
#include <gsl/gsl_multifit_nlinear.h>
#include <gsl/gsl_vector.h>

#include <algorithm>
#include <cmath>

namespace {

constexpr double FWHM_PER_SIGMA = 2.3548200450309493;
constexpr double RANGE_SIGMAS = 3;  // a fit covers each peak's centroid +- this many sigmas
constexpr int32_t REFITS = 8;
constexpr double EDGE_STEP = 0.5;  // a step down beside a peak, in its heights, that makes it an edge

struct FitData {
  const uint32_t* counts;
  uint32_t from, n;
  int32_t peaks;
  double x0;  // the background's reference channel
};

double gaussCdf(double z) { return 0.5 * std::erfc(-z / std::sqrt(2.0)); }
double gaussPdf(double z) { return std::exp(-0.5 * z * z) / std::sqrt(2 * M_PI); }

// Parameters: a, b of the background a + b (x - x0), then area, centroid, sigma of each peak.
double model(const gsl_vector* x, const FitData& d, uint32_t i) {
  double lo = double(d.from + i), hi = lo + 1;
  double v = gsl_vector_get(x, 0) + gsl_vector_get(x, 1) * (lo + 0.5 - d.x0);
  for (int32_t k = 0; k < d.peaks; k++) {
    double area = gsl_vector_get(x, size_t(2 + 3 * k)), mu = gsl_vector_get(x, size_t(3 + 3 * k));
    double sigma = std::fabs(gsl_vector_get(x, size_t(4 + 3 * k))) + 1e-9;
    v += area * (gaussCdf((hi - mu) / sigma) - gaussCdf((lo - mu) / sigma));
  }
  return v;
}

int residuals(const gsl_vector* x, void* params, gsl_vector* f) {
  const FitData& d = *static_cast<const FitData*>(params);
  for (uint32_t i = 0; i < d.n; i++) gsl_vector_set(f, i, model(x, d, i) - double(d.counts[d.from + i]));
  return GSL_SUCCESS;
}

int jacobian(const gsl_vector* x, void* params, gsl_matrix* J) {
  const FitData& d = *static_cast<const FitData*>(params);
  for (uint32_t i = 0; i < d.n; i++) {
    double lo = double(d.from + i), hi = lo + 1;
    gsl_matrix_set(J, i, 0, 1);
    gsl_matrix_set(J, i, 1, lo + 0.5 - d.x0);
    for (int32_t k = 0; k < d.peaks; k++) {
      double area = gsl_vector_get(x, size_t(2 + 3 * k)), mu = gsl_vector_get(x, size_t(3 + 3 * k));
      double s = gsl_vector_get(x, size_t(4 + 3 * k));
      double sigma = std::fabs(s) + 1e-9, sign = s < 0 ? -1 : 1;
      double z1 = (hi - mu) / sigma, z0 = (lo - mu) / sigma;
      gsl_matrix_set(J, i, size_t(2 + 3 * k), gaussCdf(z1) - gaussCdf(z0));
      gsl_matrix_set(J, i, size_t(3 + 3 * k), -area / sigma * (gaussPdf(z1) - gaussPdf(z0)));
      gsl_matrix_set(J, i, size_t(4 + 3 * k), -sign * area / sigma * (z1 * gaussPdf(z1) - z0 * gaussPdf(z0)));
    }
  }
  return GSL_SUCCESS;
}

// One weighted least-squares fit from x (updated in place); covar and chi2
// as found. Returns 0, or -1 when GSL failed.
int32_t solve(FitData& d, gsl_vector* x, const std::vector<double>& weights, gsl_matrix* covar,
              double* chi2) {
  const size_t p = x->size;
  gsl_multifit_nlinear_fdf fdf;
  fdf.f = residuals;
  fdf.df = jacobian;
  fdf.fvv = nullptr;
  fdf.n = d.n;
  fdf.p = p;
  fdf.params = &d;
  gsl_multifit_nlinear_parameters fp = gsl_multifit_nlinear_default_parameters();
  gsl_multifit_nlinear_workspace* w = gsl_multifit_nlinear_alloc(gsl_multifit_nlinear_trust, &fp, d.n, p);
  if (w == nullptr) return -1;
  gsl_vector_const_view wv = gsl_vector_const_view_array(weights.data(), d.n);
  int info = 0;
  int status = gsl_multifit_nlinear_winit(x, &wv.vector, &fdf, w);
  if (status == GSL_SUCCESS) status = gsl_multifit_nlinear_driver(200, 1e-10, 1e-10, 1e-10, nullptr, nullptr, &info, w);
  if (status == GSL_SUCCESS || status == GSL_EMAXITER) {
    gsl_vector_memcpy(x, gsl_multifit_nlinear_position(w));
    gsl_multifit_nlinear_covar(gsl_multifit_nlinear_jac(w), 0.0, covar);
    gsl_blas_ddot(gsl_multifit_nlinear_residual(w), gsl_multifit_nlinear_residual(w), chi2);
    status = GSL_SUCCESS;
  }
  gsl_multifit_nlinear_free(w);
  return status == GSL_SUCCESS ? 0 : -1;
}

struct Candidate {
  double position, sigma, significance;
};

}  // namespace

int32_t fitPeaks(const uint32_t* counts, uint32_t length, uint32_t from, uint32_t to,
                 const std::vector<double>& centroids, const std::vector<double>& sigmas,
                 std::vector<Peak>* out) {
  gsl_set_error_handler_off();
  out->clear();
  const int32_t k = int32_t(centroids.size());
  if (to >= length || from > to || k == 0 || sigmas.size() != centroids.size()) return -1;
  FitData d{counts, from, to - from + 1, k, (double(from) + double(to) + 1) / 2};
  const size_t p = size_t(2 + 3 * k);
  if (d.n < p + 2) return -1;

  // Start: the background through the means of the range's ends, each peak's
  // area from its height above it.
  uint32_t edge = std::max<uint32_t>(1, std::min<uint32_t>(3, d.n / 8));
  double left = 0, right = 0;
  for (uint32_t i = 0; i < edge; i++) {
    left += counts[from + i];
    right += counts[to - i];
  }
  left /= edge;
  right /= edge;
  gsl_vector* x = gsl_vector_alloc(p);
  gsl_matrix* covar = gsl_matrix_alloc(p, p);
  gsl_vector_set(x, 0, 0.5 * (left + right));
  gsl_vector_set(x, 1, (right - left) / std::max(1.0, double(d.n - edge)));
  for (int32_t j = 0; j < k; j++) {
    double mu = std::clamp(centroids[size_t(j)], double(from), double(to) + 1);
    double bg = gsl_vector_get(x, 0) + gsl_vector_get(x, 1) * (mu - d.x0);
    double height = double(counts[std::min<uint32_t>(to, uint32_t(mu))]) - bg;
    gsl_vector_set(x, size_t(2 + 3 * j), std::max(1.0, height * sigmas[size_t(j)] * std::sqrt(2 * M_PI)));
    gsl_vector_set(x, size_t(3 + 3 * j), mu);
    gsl_vector_set(x, size_t(4 + 3 * j), std::max(0.3, sigmas[size_t(j)]));
  }

  // First pass weighted by the counts, then by the fitted model.
  std::vector<double> weights(d.n);
  for (uint32_t i = 0; i < d.n; i++) weights[i] = 1.0 / std::max(1.0, double(counts[from + i]));
  double chi2 = 0;
  int32_t rc = solve(d, x, weights, covar, &chi2);
  for (int32_t pass = 0; rc == 0 && pass < 2; pass++) {
    for (uint32_t i = 0; i < d.n; i++) weights[i] = 1.0 / std::max(1.0, model(x, d, i));
    rc = solve(d, x, weights, covar, &chi2);
  }
  if (rc == 0) {
    const double degrees = double(d.n) - double(p);
    const double perDegree = chi2 / degrees;
    const double scale = std::sqrt(std::max(1.0, perDegree));  // errors grow with a poor fit
    auto err = [&](size_t i) { return std::sqrt(std::max(0.0, gsl_matrix_get(covar, i, i))) * scale; };
    for (int32_t j = 0; j < k; j++) {
      Peak pk;
      pk.area = gsl_vector_get(x, size_t(2 + 3 * j));
      pk.areaError = err(size_t(2 + 3 * j));
      pk.centroid = gsl_vector_get(x, size_t(3 + 3 * j));
      pk.centroidError = err(size_t(3 + 3 * j));
      pk.fwhm = FWHM_PER_SIGMA * std::fabs(gsl_vector_get(x, size_t(4 + 3 * j)));
      pk.fwhmError = FWHM_PER_SIGMA * err(size_t(4 + 3 * j));
      pk.background = gsl_vector_get(x, 0) + gsl_vector_get(x, 1) * (pk.centroid - d.x0);
      pk.chi2PerDegree = perDegree;
      pk.from = from;
      pk.to = to;
      out->push_back(pk);
    }
  }
  gsl_vector_free(x);
  gsl_matrix_free(covar);
  return rc;
}

int32_t findPeaks(const uint32_t* counts, uint32_t length, const PeakSearch& search,
                  std::vector<Peak>* peaks) {
  peaks->clear();
  if (length == 0) return -1;

  // The filter at each width; candidates are its significant local maxima,
  // taken from the narrowest width up (so that a doublet is two peaks, not
  // the one blob a wide filter sees).
  std::vector<double> widths;
  std::vector<std::vector<double>> sig, response;  // significance, and filtered counts / width
  for (double s = search.minWidth; s <= search.maxWidth * 1.0001; s *= 1.4) {
    const int32_t half = int32_t(std::ceil(4 * s));
    if (2 * half + 1 > int32_t(length)) break;
    std::vector<double> kernel(size_t(2 * half + 1));
    double mean = 0;
    for (int32_t j = -half; j <= half; j++) {
      double t = double(j) / s;
      kernel[size_t(j + half)] = (1 - t * t) * std::exp(-0.5 * t * t);
      mean += kernel[size_t(j + half)];
    }
    mean /= double(kernel.size());
    for (double& v : kernel) v -= mean;  // zero sum: a linear background filters to 0
    std::vector<double> row(length, 0.0), raw(length, 0.0);
    for (int32_t i = half; i + half < int32_t(length); i++) {
      double f = 0, var = 0;
      for (int32_t j = -half; j <= half; j++) {
        double c = counts[i + j], kv = kernel[size_t(j + half)];
        f += kv * c;
        var += kv * kv * c;
      }
      row[size_t(i)] = f / std::sqrt(std::max(var, 1.0));
      raw[size_t(i)] = f / s;
    }
    widths.push_back(s);
    sig.push_back(std::move(row));
    response.push_back(std::move(raw));
  }
  std::vector<Candidate> found;
  const int32_t len = int32_t(length);
  for (size_t w = 0; w < widths.size(); w++) {
    const double s = widths[w];
    const int32_t reach = std::max(1, int32_t(s));
    const std::vector<double>& row = sig[w];
    for (int32_t i = 0; i < len; i++) {
      double v = row[size_t(i)];
      if (v < search.threshold) continue;
      bool top = true;
      for (int32_t j = std::max(0, i - reach); top && j <= std::min(len - 1, i + reach); j++)
        top = j < i ? row[size_t(j)] < v : row[size_t(j)] <= v;
      if (!top) continue;
      bool known = false;
      for (const Candidate& c : found)
        known = known || std::fabs(c.position - (i + 0.5)) < 2 * std::max(c.sigma, s);
      if (!known) found.push_back(Candidate{i + 0.5, s, v});
    }
  }
  std::sort(found.begin(), found.end(),
            [](const Candidate& a, const Candidate& b) { return a.significance > b.significance; });
  if (int32_t(found.size()) > search.maxPeaks) found.resize(size_t(search.maxPeaks));
  std::sort(found.begin(), found.end(),
            [](const Candidate& a, const Candidate& b) { return a.position < b.position; });

  // Fit groups of overlapping peaks together, and again over the ranges the
  // fits give, until they settle.
  // Each candidate's width to start its fit from: the filtered counts over
  // the filter's width answer a Gaussian of sigma most at a width of
  // sigma sqrt(2), whatever the noise; but no more than half the way to the
  // next candidate, so that the two of a doublet start apart.
  for (size_t k = 0; k < found.size(); k++) {
    Candidate& c = found[k];
    const size_t at = size_t(std::clamp(c.position - 0.5, 0.0, double(length - 1)));
    size_t best = 0;
    for (size_t w = 1; w < widths.size(); w++)
      if (response[w][at] > response[best][at]) best = w;
    double room = HUGE_VAL;
    if (k > 0) room = std::min(room, c.position - found[k - 1].position);
    if (k + 1 < found.size()) room = std::min(room, found[k + 1].position - c.position);
    c.sigma = std::max(0.5, std::min(widths[best] / std::sqrt(2.0), room / 2));
  }
  std::vector<double> mu, sigma, significance;
  for (const Candidate& c : found) {
    mu.push_back(c.position);
    sigma.push_back(c.sigma);
    significance.push_back(c.significance);
  }
  std::vector<Peak> fitted(mu.size());
  std::vector<bool> good(mu.size(), false);
  auto fitAll = [&](int32_t rounds) {
    for (int32_t round = 0; round < rounds; round++) {
      size_t a = 0;
      while (a < mu.size()) {
        double lo = mu[a] - RANGE_SIGMAS * sigma[a], hi = mu[a] + RANGE_SIGMAS * sigma[a];
        size_t b = a + 1;
        while (b < mu.size() && mu[b] - RANGE_SIGMAS * sigma[b] < hi) {
          hi = std::max(hi, mu[b] + RANGE_SIGMAS * sigma[b]);
          b++;
        }
        uint32_t from = uint32_t(std::clamp(std::floor(lo), 0.0, double(length - 1)));
        uint32_t to = uint32_t(std::clamp(std::ceil(hi), 0.0, double(length - 1)));
        // Room for the background on both sides of a narrow group.
        while (to - from + 1 < 2 + 3 * (b - a) + 6 && (from > 0 || to + 1 < length)) {
          if (from > 0) from--;
          if (to + 1 < length) to++;
        }
        std::vector<double> m(mu.begin() + long(a), mu.begin() + long(b));
        std::vector<double> s(sigma.begin() + long(a), sigma.begin() + long(b));
        std::vector<Peak> out;
        bool ok = fitPeaks(counts, length, from, to, m, s, &out) == 0;
        for (size_t j = a; j < b; j++) {
          const Peak& p = ok ? out[j - a] : Peak{};
          good[j] = ok && p.area > 0 && p.fwhm > 0 && p.centroid >= from && p.centroid <= double(to) + 1 &&
                    p.fwhm / FWHM_PER_SIGMA < 4 * search.maxWidth;
          if (good[j]) {
            fitted[j] = p;
            mu[j] = p.centroid;
            sigma[j] = std::max(0.5, p.fwhm / FWHM_PER_SIGMA);
          }
        }
        a = b;
      }
    }
  };
  // Fit until the ranges settle; then, while a fit found no peak in one of
  // its starts (a failed fit, an area within `threshold` errors of 0, as two
  // starts on one peak share it), drop the worst such start and fit again.
  fitAll(REFITS);
  for (size_t guard = mu.size(); guard > 0; guard--) {
    size_t worst = mu.size();
    double worstRatio = HUGE_VAL;
    for (size_t j = 0; j < mu.size(); j++) {
      double ratio = good[j] && fitted[j].areaError > 0 ? fitted[j].area / fitted[j].areaError : -1;
      if (ratio < search.threshold && ratio < worstRatio) {
        worst = j;
        worstRatio = ratio;
      }
    }
    if (worst == mu.size()) break;
    mu.erase(mu.begin() + long(worst));
    sigma.erase(sigma.begin() + long(worst));
    significance.erase(significance.begin() + long(worst));
    fitted.erase(fitted.begin() + long(worst));
    good.erase(good.begin() + long(worst));
    fitAll(REFITS / 2);
  }
  // A Compton edge is a step down, with a hump of the Klein-Nishina
  // distribution before it: where the counts beside a peak (less the other
  // peaks found) fall from its low side to its high side by more than half
  // its height, it is an edge.
  auto sideMean = [&](size_t self, double a, double b) {
    double sum = 0;
    int32_t n = 0;
    for (int64_t ch = int64_t(std::ceil(a)); ch <= int64_t(std::floor(b)); ch++) {
      if (ch < 0 || ch >= int64_t(length)) continue;
      double v = counts[ch];
      for (size_t k = 0; k < mu.size(); k++) {
        if (k == self || !good[k]) continue;
        const double sk = fitted[k].fwhm / FWHM_PER_SIGMA;
        v -= fitted[k].area * (gaussCdf((double(ch) + 1 - fitted[k].centroid) / sk) -
                               gaussCdf((double(ch) - fitted[k].centroid) / sk));
      }
      sum += v;
      n++;
    }
    return n ? sum / n : 0.0;
  };
  for (size_t j = 0; j < mu.size(); j++) {
    if (!good[j]) continue;
    const Peak& p = fitted[j];
    const double sd = p.fwhm / FWHM_PER_SIGMA, height = p.area / (sd * std::sqrt(2 * M_PI));
    const double low = sideMean(j, p.centroid - 4 * sd, p.centroid - 3 * sd);
    const double high = sideMean(j, p.centroid + 3 * sd, p.centroid + 4 * sd);
    if (low - high > EDGE_STEP * height) continue;
    fitted[j].significance = significance[j];
    peaks->push_back(fitted[j]);
  }
  std::sort(peaks->begin(), peaks->end(), [](const Peak& x, const Peak& y) { return x.centroid < y.centroid; });
  return int32_t(peaks->size());
}
