// dacq-spectra: the owner of the spectrum files of a runtime folder. Creates,
// lists, shows, dumps, plots, zeroes and deletes named spectra; reads them
// through the spectrum library, so what it shows is live while the front end
// counts.
//
//   dacq-spectra create NAME CHANNELS
//   dacq-spectra list
//   dacq-spectra show NAME
//   dacq-spectra dump NAME
//   dacq-spectra plot NAME FILE.svg [--log] [--range A:B]
//   dacq-spectra peaks NAME [--calibrate KEV_PER_CHANNEL]
//   dacq-spectra zero NAME
//   dacq-spectra delete NAME
//
// Exit status: 0 on success, 1 when the spectrum or a file cannot be used,
// 2 for bad arguments. Messages go to standard error.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tools/fit/fit.h"

namespace {

constexpr int EXIT_BAD_ARGUMENTS = 2;

void usage() {
  fprintf(stderr,
          "usage: dacq-spectra create NAME CHANNELS\n"
          "       dacq-spectra list\n"
          "       dacq-spectra show NAME\n"
          "       dacq-spectra dump NAME\n"
          "       dacq-spectra plot NAME FILE.svg [--log] [--range A:B]\n"
          "       dacq-spectra peaks NAME [--calibrate KEV_PER_CHANNEL]\n"
          "       dacq-spectra zero NAME\n"
          "       dacq-spectra delete NAME\n");
}

// A whole decimal number of at most 32 bits without sign, or false.
bool parseCount(const char* text, uint32_t* value) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  errno = 0;
  char* end;
  unsigned long long v = strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || v > UINT32_MAX) return false;
  *value = uint32_t(v);
  return true;
}

// A spectrum held for reading or writing; released when it goes.
struct Held {
  const char* name = nullptr;
  uint32_t* channels = nullptr;
  uint32_t length = 0;  // channels
  Held() = default;
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() {
    if (channels != nullptr) sasReleaseSpecMem(name, channels);
  }
  uint32_t at(uint32_t n) const {
    return std::atomic_ref<uint32_t>(channels[n]).load(std::memory_order_relaxed);
  }
};

// Holds the named spectrum: 0, or after a message EXIT_BAD_ARGUMENTS for a
// name that cannot name a spectrum and 1 for an unknown name or a file that
// the library refused (it says why).
int hold(const char* name, Held* held) {
  if (!sasValidName(name)) {
    fprintf(stderr, "dacq-spectra: \"%s\" is not a valid spectrum name\n", name);
    return EXIT_BAD_ARGUMENTS;
  }
  const char* folder = sasSpectraDir();
  if (folder == nullptr) return 1;
  held->name = name;
  held->channels = sasGetSpecMem(name);
  if (held->channels == nullptr) {
    struct stat st;
    std::string path = std::string(folder) + "/" + name;
    if (lstat(path.c_str(), &st) != 0)
      fprintf(stderr, "dacq-spectra: no spectrum named %s\n", name);
    else
      fprintf(stderr, "dacq-spectra: spectrum %s cannot be read\n", name);
    return 1;
  }
  held->length = sasGetSpecLen(name) / 4;
  return 0;
}

uint64_t total(const Held& h, uint32_t first, uint32_t last) {
  uint64_t sum = 0;
  for (uint32_t n = first; n <= last && n < h.length; n++) sum += h.at(n);
  return sum;
}

// ---------------------------------------------------------------- commands

int commandCreate(const char* name, const char* count) {
  uint32_t channels;
  if (!parseCount(count, &channels) || channels < 1 || channels > SPECTRUM_CHANNELS_MAX) {
    fprintf(stderr, "dacq-spectra: CHANNELS must be a whole number from 1 to %u, not \"%s\"\n",
            SPECTRUM_CHANNELS_MAX, count);
    return EXIT_BAD_ARGUMENTS;
  }
  if (!sasValidName(name)) {
    fprintf(stderr,
            "dacq-spectra: \"%s\" is not a valid spectrum name (1 to %d printable characters, "
            "no blank, no '/', not starting with '.')\n",
            name, SPECTRUM_NAME_MAX);
    return EXIT_BAD_ARGUMENTS;
  }
  return sasCreateSpectrum(name, channels) == 0 ? 0 : 1;
}

int commandList() {
  const char* folder = sasSpectraDir();
  if (folder == nullptr) return 1;
  DIR* dir = opendir(folder);
  if (dir == nullptr) {
    fprintf(stderr, "dacq-spectra: cannot read %s: %s\n", folder, strerror(errno));
    return 1;
  }
  std::vector<std::string> names;
  while (dirent* e = readdir(dir))
    if (sasValidName(e->d_name)) names.push_back(e->d_name);
  closedir(dir);
  std::sort(names.begin(), names.end());
  printf("%-31s %10s %20s\n", "name", "channels", "total");
  for (const std::string& name : names) {
    Held h;
    h.name = name.c_str();
    h.channels = sasGetSpecMem(h.name);
    if (h.channels == nullptr) continue;  // the library said why
    h.length = sasGetSpecLen(h.name) / 4;
    printf("%-31s %10u %20" PRIu64 "\n", h.name, h.length,
           h.length ? total(h, 0, h.length - 1) : 0);
  }
  return 0;
}

int commandShow(const char* name) {
  Held h;
  if (int status = hold(name, &h)) return status;
  std::vector<uint32_t> c(h.length);
  for (uint32_t n = 0; n < h.length; n++) c[n] = h.at(n);  // one snapshot for every figure
  uint64_t sum = 0, weighted = 0;
  uint32_t nonZero = 0, first = 0, last = 0;
  for (uint32_t n = 0; n < h.length; n++) {
    if (c[n] == 0) continue;
    if (nonZero++ == 0) first = n;
    last = n;
    sum += c[n];
    weighted += uint64_t(c[n]) * n;
  }
  printf("spectrum %s: %u channels, %" PRIu64 " counts\n", name, h.length, sum);
  if (nonZero == 0) {
    printf("all channels are 0\n");
    return 0;
  }
  printf("%u channels hold counts, from channel %u to %u; mean channel %.1f\n", nonZero, first,
         last, double(weighted) / double(sum));

  // Peaks: channels that no channel within w on either side reaches (the
  // first of equal neighbours), highest first; at most five.
  const uint32_t w = std::max<uint32_t>(2, h.length / 256);
  std::vector<uint32_t> peaks;
  for (uint32_t n = first; n <= last; n++) {
    if (c[n] == 0) continue;
    bool peak = true;
    for (uint32_t m = n > w ? n - w : 0; peak && m < n; m++) peak = c[m] < c[n];
    for (uint32_t m = n + 1; peak && m <= n + w && m < h.length; m++) peak = c[m] <= c[n];
    if (peak) peaks.push_back(n);
  }
  std::stable_sort(peaks.begin(), peaks.end(), [&](uint32_t a, uint32_t b) { return c[a] > c[b]; });
  if (peaks.size() > 5) peaks.resize(5);
  printf("peak channels:\n");
  for (uint32_t n : peaks) printf("  channel %8u: %10u\n", n, c[n]);

  // Profile: at most 16 rows of equal channel ranges over the counted span.
  uint32_t span = last - first + 1, rows = std::min<uint32_t>(16, span);
  uint32_t width = (span + rows - 1) / rows;
  std::vector<uint64_t> row;
  for (uint32_t start = first; start <= last; start += width) {
    uint64_t s = 0;
    for (uint32_t n = start; n < start + width && n <= last; n++) s += c[n];
    row.push_back(s);
    if (start > UINT32_MAX - width) break;
  }
  uint64_t top = *std::max_element(row.begin(), row.end());
  printf("profile:\n");
  for (size_t r = 0; r < row.size(); r++) {
    uint32_t start = first + uint32_t(r) * width;
    uint32_t end = std::min(last, start + width - 1);
    int bar = top ? int((row[r] * 50 + top - 1) / top) : 0;
    printf("  %8u-%-8u |%-50.*s| %" PRIu64 "\n", start, end, bar,
           "##################################################", row[r]);
  }
  return 0;
}

int commandDump(const char* name) {
  Held h;
  if (int status = hold(name, &h)) return status;
  printf("channel,count\n");
  for (uint32_t n = 0; n < h.length; n++) printf("%u,%u\n", n, h.at(n));
  return ferror(stdout) ? 1 : 0;
}

int commandZero(const char* name) {
  Held h;
  if (int status = hold(name, &h)) return status;
  for (uint32_t n = 0; n < h.length; n++)
    std::atomic_ref<uint32_t>(h.channels[n]).store(0, std::memory_order_relaxed);
  return 0;
}

int commandDelete(const char* name) {
  if (!sasValidName(name)) {
    fprintf(stderr, "dacq-spectra: \"%s\" is not a valid spectrum name\n", name);
    return EXIT_BAD_ARGUMENTS;
  }
  return sasDeleteSpectrum(name) == 0 ? 0 : 1;
}

// ---------------------------------------------------------------- peaks

int commandPeaks(int argc, char** argv) {
  const char* name = nullptr;
  double kev = 0;
  for (int k = 0; k < argc; k++) {
    if (strcmp(argv[k], "--calibrate") == 0 || strncmp(argv[k], "--calibrate=", 12) == 0) {
      const char* v = argv[k][11] == '=' ? argv[k] + 12 : (k + 1 < argc ? argv[++k] : "");
      char* end = nullptr;
      errno = 0;
      kev = strtod(v, &end);
      if (errno != 0 || end == v || *end != '\0' || !(kev > 0) || !std::isfinite(kev)) {
        fprintf(stderr, "dacq-spectra: --calibrate wants keV per channel, a number above 0, not \"%s\"\n", v);
        return EXIT_BAD_ARGUMENTS;
      }
    } else if (argv[k][0] == '-' && argv[k][1] == '-') {
      fprintf(stderr, "dacq-spectra: unknown option %s\n", argv[k]);
      return EXIT_BAD_ARGUMENTS;
    } else if (name == nullptr) {
      name = argv[k];
    } else {
      fprintf(stderr, "dacq-spectra: unexpected argument %s\n", argv[k]);
      return EXIT_BAD_ARGUMENTS;
    }
  }
  if (name == nullptr) {
    usage();
    return EXIT_BAD_ARGUMENTS;
  }
  Held h;
  if (int status = hold(name, &h)) return status;
  std::vector<uint32_t> c(h.length);
  uint64_t sum = 0;
  for (uint32_t n = 0; n < h.length; n++) sum += c[n] = h.at(n);  // one snapshot for the fits
  std::vector<Peak> peaks;
  int32_t found = h.length ? findPeaks(c.data(), h.length, PeakSearch{}, &peaks) : 0;
  printf("spectrum %s: %u channels, %" PRIu64 " counts, %d peak%s found\n", name, h.length, sum,
         found, found == 1 ? "" : "s");
  if (found <= 0) return 0;
  printf("  (channel c holds c to c+1; Gaussian on a linear background; errors 1 sigma)\n");
  printf("  %3s %22s %20s %22s %8s", "#", "centroid (channel)", "FWHM (channels)", "area (counts)", "chi2/ndf");
  if (kev > 0) printf(" %22s %18s %8s", "energy (keV)", "FWHM (keV)", "FWHM %");
  printf("\n");
  int index = 1;
  for (const Peak& p : peaks) {
    printf("  %3d %11.2f +- %-7.2f %9.2f +- %-7.2f %11.0f +- %-8.0f %8.2f", index++, p.centroid,
           p.centroidError, p.fwhm, p.fwhmError, p.area, p.areaError, p.chi2PerDegree);
    if (kev > 0)
      printf(" %11.2f +- %-7.2f %8.2f +- %-6.2f %8.2f", p.centroid * kev, p.centroidError * kev, p.fwhm * kev,
             p.fwhmError * kev, 100 * p.fwhm / p.centroid);
    printf("\n");
  }
  return 0;
}

// ---------------------------------------------------------------- plot

// A round step of about span / 6: 1, 2 or 5 times a power of ten.
double niceStep(double span) {
  double raw = span / 6, power = std::pow(10, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0})
    if (raw <= m * power) return m * power;
  return 10 * power;
}

std::string number(double v) {
  char text[32];
  snprintf(text, sizeof text, "%.6g", v);
  return text;
}

int commandPlot(int argc, char** argv) {
  // argv: NAME FILE [--log] [--range A:B]
  const char* name = nullptr;
  const char* file = nullptr;
  bool logScale = false, ranged = false;
  uint32_t from = 0, to = 0;
  for (int k = 0; k < argc; k++) {
    if (strcmp(argv[k], "--log") == 0) {
      logScale = true;
    } else if (strcmp(argv[k], "--range") == 0 || strncmp(argv[k], "--range=", 8) == 0) {
      const char* r = argv[k][7] == '=' ? argv[k] + 8 : (k + 1 < argc ? argv[++k] : "");
      std::string text = r;
      size_t colon = text.find(':');
      if (colon == std::string::npos || !parseCount(text.substr(0, colon).c_str(), &from) ||
          !parseCount(text.substr(colon + 1).c_str(), &to) || from > to) {
        fprintf(stderr, "dacq-spectra: --range wants A:B with channels A <= B, not \"%s\"\n", r);
        return EXIT_BAD_ARGUMENTS;
      }
      ranged = true;
    } else if (argv[k][0] == '-' && argv[k][1] == '-') {
      fprintf(stderr, "dacq-spectra: unknown option %s\n", argv[k]);
      return EXIT_BAD_ARGUMENTS;
    } else if (name == nullptr) {
      name = argv[k];
    } else if (file == nullptr) {
      file = argv[k];
    } else {
      fprintf(stderr, "dacq-spectra: unexpected argument %s\n", argv[k]);
      return EXIT_BAD_ARGUMENTS;
    }
  }
  if (name == nullptr || file == nullptr) {
    usage();
    return EXIT_BAD_ARGUMENTS;
  }
  Held h;
  if (int status = hold(name, &h)) return status;
  if (h.length == 0) {
    fprintf(stderr, "dacq-spectra: spectrum %s has no channels to plot\n", name);
    return 1;
  }
  if (!ranged) to = h.length - 1;
  if (to >= h.length) {
    fprintf(stderr, "dacq-spectra: range %u:%u runs past the last channel %u of %s\n", from, to,
            h.length - 1, name);
    return EXIT_BAD_ARGUMENTS;
  }

  // At most 1000 bars; a bar sums whole groups of channels.
  const uint64_t span = uint64_t(to) - from + 1;
  const uint64_t group = (span + 999) / 1000;
  std::vector<uint64_t> bars;
  for (uint64_t start = from; start <= to; start += group) {
    uint64_t s = 0;
    for (uint64_t n = start; n < start + group && n <= to; n++) s += h.at(uint32_t(n));
    bars.push_back(s);
  }
  const uint64_t top = *std::max_element(bars.begin(), bars.end());

  const double W = 900, H = 500, left = 80, right = 20, upper = 40, lower = 60;
  const double plotW = W - left - right, plotH = H - upper - lower;
  // Height of a count: linear from 0 to the top, or logarithmic from 1 (log10(1 + v)).
  double yTop = logScale ? std::ceil(std::log10(double(top) + 1)) : double(top);
  if (yTop <= 0) yTop = 1;
  auto yOf = [&](double v) {
    double f = logScale ? std::log10(v + 1) / yTop : v / yTop;
    return upper + plotH * (1 - f);
  };
  auto xOf = [&](double channel) { return left + plotW * (channel - from) / double(span); };

  FILE* out = fopen(file, "w");
  if (out == nullptr) {
    fprintf(stderr, "dacq-spectra: cannot write %s: %s\n", file, strerror(errno));
    return 1;
  }
  fprintf(out,
          "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%g\" height=\"%g\" "
          "viewBox=\"0 0 %g %g\" font-family=\"sans-serif\" font-size=\"12\">\n",
          W, H, W, H);
  fprintf(out, "<rect width=\"%g\" height=\"%g\" fill=\"white\"/>\n", W, H);
  fprintf(out, "<text x=\"%g\" y=\"24\" text-anchor=\"middle\" font-size=\"15\">%s</text>\n",
          W / 2, name);

  // The spectrum as one step outline, filled.
  std::string path = "M" + number(xOf(from)) + "," + number(yOf(0));
  for (size_t k = 0; k < bars.size(); k++) {
    double x0 = xOf(double(from + k * group));
    double x1 = xOf(double(std::min<uint64_t>(from + (k + 1) * group, uint64_t(to) + 1)));
    double y = yOf(double(bars[k]));
    path += " L" + number(x0) + "," + number(y) + " L" + number(x1) + "," + number(y);
  }
  path += " L" + number(xOf(double(to) + 1)) + "," + number(yOf(0)) + " Z";
  fprintf(out, "<path d=\"%s\" fill=\"#9ecae1\" stroke=\"#08519c\" stroke-width=\"1\"/>\n",
          path.c_str());

  // Axes, ticks and labels.
  fprintf(out,
          "<g stroke=\"black\" stroke-width=\"1\"><line x1=\"%g\" y1=\"%g\" x2=\"%g\" y2=\"%g\"/>"
          "<line x1=\"%g\" y1=\"%g\" x2=\"%g\" y2=\"%g\"/></g>\n",
          left, upper + plotH, left + plotW, upper + plotH, left, upper, left, upper + plotH);
  double xStep = std::max(1.0, niceStep(double(span)));
  for (double t = std::ceil(from / xStep) * xStep; t <= double(to) + 1; t += xStep) {
    double x = xOf(t);
    fprintf(out,
            "<line x1=\"%g\" y1=\"%g\" x2=\"%g\" y2=\"%g\" stroke=\"black\"/>"
            "<text x=\"%g\" y=\"%g\" text-anchor=\"middle\">%s</text>\n",
            x, upper + plotH, x, upper + plotH + 5, x, upper + plotH + 18, number(t).c_str());
  }
  if (logScale) {
    // Ticks at 0, 1, 10, 100, ... counts.
    for (double v = 0; v <= std::pow(10, yTop); v = v == 0 ? 1 : v * 10) {
      double y = yOf(v);
      fprintf(out,
              "<line x1=\"%g\" y1=\"%g\" x2=\"%g\" y2=\"%g\" stroke=\"black\"/>"
              "<text x=\"%g\" y=\"%g\" text-anchor=\"end\">%s</text>\n",
              left - 5, y, left, y, left - 8, y + 4, number(v).c_str());
    }
  } else {
    double yStep = std::max(1.0, std::round(niceStep(yTop)));
    for (double t = 0; t <= yTop; t += yStep) {
      double y = yOf(t);
      fprintf(out,
              "<line x1=\"%g\" y1=\"%g\" x2=\"%g\" y2=\"%g\" stroke=\"black\"/>"
              "<text x=\"%g\" y=\"%g\" text-anchor=\"end\">%s</text>\n",
              left - 5, y, left, y, left - 8, y + 4, number(t).c_str());
    }
  }
  fprintf(out, "<text x=\"%g\" y=\"%g\" text-anchor=\"middle\">channel</text>\n", left + plotW / 2,
          H - 15);
  std::string yLabel = group > 1 ? "counts per " + std::to_string(group) + " channels" : "counts";
  if (logScale) yLabel += " (log scale)";
  fprintf(out,
          "<text x=\"18\" y=\"%g\" text-anchor=\"middle\" transform=\"rotate(-90 18 %g)\">%s</text>\n",
          upper + plotH / 2, upper + plotH / 2, yLabel.c_str());
  fprintf(out, "</svg>\n");
  bool failed = ferror(out) != 0;
  if (fclose(out) != 0 || failed) {
    fprintf(stderr, "dacq-spectra: cannot write %s\n", file);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc < 2) {
    usage();
    return EXIT_BAD_ARGUMENTS;
  }
  std::string command = argv[1];
  int rest = argc - 2;
  char** args = argv + 2;
  if (command == "create" && rest == 2) return commandCreate(args[0], args[1]);
  if (command == "list" && rest == 0) return commandList();
  if (command == "show" && rest == 1) return commandShow(args[0]);
  if (command == "dump" && rest == 1) return commandDump(args[0]);
  if (command == "plot" && rest >= 2) return commandPlot(rest, args);
  if (command == "peaks" && rest >= 1) return commandPeaks(rest, args);
  if (command == "zero" && rest == 1) return commandZero(args[0]);
  if (command == "delete" && rest == 1) return commandDelete(args[0]);
  if (command == "-h" || command == "--help" || command == "help") {
    usage();
    return 0;
  }
  fprintf(stderr, "dacq-spectra: unknown command or wrong arguments: %s\n", command.c_str());
  usage();
  return EXIT_BAD_ARGUMENTS;
}
