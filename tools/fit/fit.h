// Peak finding and fitting of spectra for dacq-spectra: the peaks of a
// spectrum are found by a matched second-difference filter over a range of
// widths and each is fitted, with its neighbours when they overlap, as
// Gaussians on a linear background by GSL's non-linear least squares.
//
// Positions are in channels of the spectrum's axis: channel c holds what
// falls from c to c + 1, so a peak whose counts sit in channel 100 alone has
// its centroid at 100.5.
#pragma once

#include <cstdint>
#include <vector>

struct Peak {
  double centroid = 0, centroidError = 0;  // channels
  double fwhm = 0, fwhmError = 0;          // channels
  double area = 0, areaError = 0;          // counts above the background
  double background = 0;                   // counts per channel under the centroid
  double significance = 0;                 // of the filter at the peak, in standard deviations
  double chi2PerDegree = 0;                // of the fit the peak was part of
  uint32_t from = 0, to = 0;               // channels of that fit, inclusive
};

struct PeakSearch {
  double threshold = 5;     // filter significance a peak needs, in standard deviations
  double minWidth = 1;      // smallest and largest standard deviations searched, channels
  double maxWidth = 64;
  int32_t maxPeaks = 32;    // the most significant ones are kept
};

// Finds and fits the peaks of counts[0..length). Returns their number, in
// order of centroid, with *peaks holding them; 0 when none stands out (a flat
// or empty spectrum); -1 when length is 0. A peak whose fit fails to converge
// to a positive area and width inside its range is dropped, and so is a
// Compton edge: a peak beside which the counts fall from its low side
// (3 to 4 sigma below the centroid) to its high side by more than half its
// height.
int32_t findPeaks(const uint32_t* counts, uint32_t length, const PeakSearch& search,
                  std::vector<Peak>* peaks);

// Fits Gaussians starting from the given centroids and standard deviations
// (channels) on one linear background over channels from..to. Returns 0 with
// out[k] for each start k; -1 when the range is too short for the parameters
// or the fit fails.
int32_t fitPeaks(const uint32_t* counts, uint32_t length, uint32_t from, uint32_t to,
                 const std::vector<double>& centroids, const std::vector<double>& sigmas,
                 std::vector<Peak>* out);
