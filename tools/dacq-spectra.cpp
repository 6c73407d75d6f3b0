// dacq-spectra: the owner of the spectrum files of a runtime folder. Creates,
// lists, shows, dumps, plots, zeroes and deletes named spectra; reads them
// through the spectrum library, so what it shows is live while the front end
// counts.
//
//   dacq-spectra create NAME CHANNELS
//   dacq-spectra list
//   dacq-spectra show NAME
//   dacq-spectra dump NAME
//   dacq-spectra plot NAME FILE.svg|FILE.png [--log] [--range A:B] [--trace] [--peaks]
//                     [--calibrate KEV_PER_CHANNEL] [--definition TEXT]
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
#include <ctime>
#include <string>
#include <vector>

#include <cairo.h>
#include <strings.h>

#include "platform/platform.h"
#include "runctl/runctl.h"
#include "tools/fit/fit.h"

namespace {

constexpr int EXIT_BAD_ARGUMENTS = 2;

void usage(FILE* to = stdout) {
  fprintf(to,
          "usage: dacq-spectra create NAME CHANNELS\n"
          "       dacq-spectra list\n"
          "       dacq-spectra show NAME\n"
          "       dacq-spectra dump NAME\n"
          "       dacq-spectra plot NAME FILE.svg|FILE.png [--log] [--range A:B] [--trace] [--peaks]\n"
          "                         [--calibrate KEV_PER_CHANNEL] [--definition TEXT]\n"
          "       dacq-spectra peaks NAME [--calibrate KEV_PER_CHANNEL]\n"
          "       dacq-spectra zero NAME\n"
          "       dacq-spectra delete NAME\n"
          "       dacq-spectra --help | --version\n"
          "The spectra of the runtime folder: $VUVIVI_RUNTIME_DIR/spectra\n"
          "(default /dev/shm/vuvivi-<uid>/spectra).\n"
          "Exit status: 0 done, 1 failure, 2 bad arguments.\n");
}

// A bad command line: one line, exit status 2.
int badArguments(const char* what, const char* word) {
  fprintf(stderr, "dacq-spectra: %s%s%s (try --help)\n", what, word ? " " : "", word ? word : "");
  return EXIT_BAD_ARGUMENTS;
}

// A whole decimal number of at most 32 bits without sign, or false.
bool parseCount(const char* text, uint32_t* value) {
  // strtoull would skip blanks and take a sign, turning "-1" into a huge number, so the first
  // character must be a digit.
  if (text == nullptr || *text < '0' || *text > '9') return false;
  errno = 0;
  char* end;
  unsigned long long v = strtoull(text, &end, 10);
  // errno catches numbers beyond 64 bits and the last test those beyond 32: "4096" passes, "4096x"
  // and "4294967296" do not.
  if (errno != 0 || *end != '\0' || v > UINT32_MAX) return false;
  *value = uint32_t(v);
  return true;
}

// The value of --calibrate (keV per channel, a finite number above 0) into
// *kev; false, with the line said on standard error, for anything else.
bool parseCalibration(const char* text, double* kev) {
  char* end = nullptr;
  errno = 0;
  *kev = strtod(text, &end);
  // strtod also reads "inf" and "nan". Writing !(*kev > 0) instead of *kev <= 0 turns NaN away as
  // well, since every comparison with NaN is false. end == text means that nothing was read, as
  // with a missing value.
  if (errno != 0 || end == text || *end != '\0' || !(*kev > 0) || !std::isfinite(*kev)) {
    fprintf(stderr, "dacq-spectra: --calibrate wants keV per channel, a number above 0, not \"%s\"\n", text);
    return false;
  }
  return true;
}

// A spectrum held for reading or writing; released when it goes.
struct Held {
  // Not a copy: the text must outlive this object, because the destructor passes it back to the
  // library.
  const char* name = nullptr;
  uint32_t* channels = nullptr;
  uint32_t length = 0;  // channels
  Held() = default;
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() {
    // channels stays null when the library gave no memory, and then there is nothing to release.
    if (channels != nullptr) sasReleaseSpecMem(name, channels);
  }
  // The front end may be counting into the same memory. The atomic load gives a whole value for
  // one channel but sets no order between channels. n must be below length; it is not checked.
  uint32_t at(uint32_t n) const {
    return std::atomic_ref<uint32_t>(channels[n]).load(std::memory_order_relaxed);
  }
};

// Holds the named spectrum: 0, or after a message EXIT_BAD_ARGUMENTS for a
// name that cannot name a spectrum and 1 for an unknown name or a file that
// the library refused (it says why).
int hold(const char* name, Held* held) {
  // Checked first, because the name is joined to the folder's path further down.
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
    // Only chooses between the two messages. lstat does not follow links, so a link that leads
    // nowhere counts as existing and gives "cannot be read".
    if (lstat(path.c_str(), &st) != 0)
      fprintf(stderr, "dacq-spectra: no spectrum named %s\n", name);
    else
      fprintf(stderr, "dacq-spectra: spectrum %s cannot be read\n", name);
    return 1;
  }
  // The library gives the length in bytes; a channel has four.
  held->length = sasGetSpecLen(name) / 4;
  return 0;
}

// Sums the channels from first to last, both included, in 64 bits. The part beyond the spectrum's
// end is ignored, and first above last gives 0.
uint64_t total(const Held& h, uint32_t first, uint32_t last) {
  uint64_t sum = 0;
  for (uint32_t n = first; n <= last && n < h.length; n++) sum += h.at(n);
  return sum;
}

// ---------------------------------------------------------------- commands

int commandCreate(const char* name, const char* count) {
  uint32_t channels;
  // When parseCount fails it leaves channels unset; the || stops before the range tests would read
  // it.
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
  // The folder may hold other entries. A valid name does not start with '.', so "." and ".." drop
  // out here too.
  while (dirent* e = readdir(dir))
    if (sasValidName(e->d_name)) names.push_back(e->d_name);
  closedir(dir);
  // readdir gives no particular order.
  std::sort(names.begin(), names.end());
  printf("%-31s %10s %20s\n", "name", "channels", "total");
  for (const std::string& name : names) {
    // Filled by hand and not through hold(), so that one unreadable spectrum is passed over and
    // the list goes on. The name points into names, which does not change during the loop.
    Held h;
    h.name = name.c_str();
    h.channels = sasGetSpecMem(h.name);
    if (h.channels == nullptr) continue;  // the library said why
    h.length = sasGetSpecLen(h.name) / 4;
    // The test for 0 keeps h.length - 1 from wrapping round to the largest 32-bit number.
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
    // The counter is still 0 at the first channel with counts, and only then is first set.
    if (nonZero++ == 0) first = n;
    last = n;
    sum += c[n];
    weighted += uint64_t(c[n]) * n;
  }
  printf("spectrum %s: %u channels, %" PRIu64 " counts\n", name, h.length, sum);
  // Leaving here means that from now on sum is above 0 and first to last holds at least one count,
  // which the mean and the profile rely on.
  if (nonZero == 0) {
    printf("all channels are 0\n");
    return 0;
  }
  // The mean is weighted by counts: 2 counts in channel 10 and 6 in channel 14 give (20 + 84) / 8
  // = 13.0.
  printf("%u channels hold counts, from channel %u to %u; mean channel %.1f\n", nonZero, first,
         last, double(weighted) / double(sum));

  // Peaks: channels that no channel within w on either side reaches (the
  // first of equal neighbours), highest first; at most five.
  const uint32_t w = std::max<uint32_t>(2, h.length / 256);
  std::vector<uint32_t> peaks;
  // With 4096 channels w is 16, so a peak must hold its own against the 16 channels on each side;
  // spectra of fewer than 768 channels use the minimum of 2.
  for (uint32_t n = first; n <= last; n++) {
    if (c[n] == 0) continue;
    bool peak = true;
    // Strictly lower on the left but lower or equal on the right: of two neighbours with 5 counts
    // each, the first passes and the second fails on its left side. The start is set to 0 near the
    // lower edge because n - w would wrap.
    for (uint32_t m = n > w ? n - w : 0; peak && m < n; m++) peak = c[m] < c[n];
    for (uint32_t m = n + 1; peak && m <= n + w && m < h.length; m++) peak = c[m] <= c[n];
    if (peak) peaks.push_back(n);
  }
  // The stable sort keeps peaks of equal height in channel order.
  std::stable_sort(peaks.begin(), peaks.end(), [&](uint32_t a, uint32_t b) { return c[a] > c[b]; });
  if (peaks.size() > 5) peaks.resize(5);
  printf("peak channels:\n");
  for (uint32_t n : peaks) printf("  channel %8u: %10u\n", n, c[n]);

  // Profile: at most 16 rows of equal channel ranges over the counted span.
  uint32_t span = last - first + 1, rows = std::min<uint32_t>(16, span);
  // Rounded up so that 16 rows suffice: a span of 100 gives (100 + 15) / 16 = 7 channels a row and
  // 15 rows, the last one with only 2 channels.
  uint32_t width = (span + rows - 1) / rows;
  std::vector<uint64_t> row;
  for (uint32_t start = first; start <= last; start += width) {
    uint64_t s = 0;
    for (uint32_t n = start; n < start + width && n <= last; n++) s += c[n];
    row.push_back(s);
    // The next addition would wrap past 32 bits and start the loop over.
    if (start > UINT32_MAX - width) break;
  }
  uint64_t top = *std::max_element(row.begin(), row.end());
  printf("profile:\n");
  for (size_t r = 0; r < row.size(); r++) {
    uint32_t start = first + uint32_t(r) * width;
    uint32_t end = std::min(last, start + width - 1);
    // Rounded up, so that a row with any counts shows at least one mark: with a top of 1000, a row
    // of 1 gives (50 + 999) / 1000 = 1 and the top row itself gives 50.
    int bar = top ? int((row[r] * 50 + top - 1) / top) : 0;
    // The precision cuts the string of 50 marks to bar characters, and the field width fills up
    // with blanks so that the closing bars line up.
    printf("  %8u-%-8u |%-50.*s| %" PRIu64 "\n", start, end, bar,
           "##################################################", row[r]);
  }
  return 0;
}

int commandDump(const char* name) {
  Held h;
  if (int status = hold(name, &h)) return status;
  // Channels are read as they are printed, so unlike in show the lines are not one snapshot:
  // counts that arrive during a long dump can appear in the later channels only.
  printf("channel,count\n");
  for (uint32_t n = 0; n < h.length; n++) printf("%u,%u\n", n, h.at(n));
  return ferror(stdout) ? 1 : 0;
}

int commandZero(const char* name) {
  Held h;
  if (int status = hold(name, &h)) return status;
  // Each channel is cleared atomically, but the spectrum as a whole is not: a count that the front
  // end adds meanwhile stays if it lands after its channel was cleared.
  for (uint32_t n = 0; n < h.length; n++)
    std::atomic_ref<uint32_t>(h.channels[n]).store(0, std::memory_order_relaxed);
  return 0;
}

int commandDelete(const char* name) {
  if (!sasValidName(name)) {
    fprintf(stderr, "dacq-spectra: \"%s\" is not a valid spectrum name\n", name);
    return EXIT_BAD_ARGUMENTS;
  }
  // The library deletes by name; the spectrum is not held first.
  return sasDeleteSpectrum(name) == 0 ? 0 : 1;
}

// ---------------------------------------------------------------- peaks

int commandPeaks(int argc, char** argv) {
  const char* name = nullptr;
  double kev = 0;
  for (int k = 0; k < argc; k++) {
    // Both "--calibrate K" and "--calibrate=K" are taken. The option has 11 characters, so index
    // 11 holds either '=' or the closing NUL, and a joined value starts at 12. A separate value is
    // consumed with ++k; at the end of the line the value is "", which parseCalibration refuses.
    if (strcmp(argv[k], "--calibrate") == 0 || strncmp(argv[k], "--calibrate=", 12) == 0) {
      const char* v = argv[k][11] == '=' ? argv[k] + 12 : (k + 1 < argc ? argv[++k] : "");
      if (!parseCalibration(v, &kev)) return EXIT_BAD_ARGUMENTS;
    } else if (argv[k][0] == '-' && argv[k][1] == '-') {
      // Only two dashes make an option; a word with a single dash in front is taken as the
      // spectrum's name.
      fprintf(stderr, "dacq-spectra: unknown option %s\n", argv[k]);
      return EXIT_BAD_ARGUMENTS;
    } else if (name == nullptr) {
      name = argv[k];
    } else {
      fprintf(stderr, "dacq-spectra: unexpected argument %s\n", argv[k]);
      return EXIT_BAD_ARGUMENTS;
    }
  }
  if (name == nullptr) return badArguments("peaks needs a spectrum name", nullptr);
  Held h;
  if (int status = hold(name, &h)) return status;
  std::vector<uint32_t> c(h.length);
  uint64_t sum = 0;
  // The inner assignment runs first, so the sum is made of the same values that the fits will see.
  for (uint32_t n = 0; n < h.length; n++) sum += c[n] = h.at(n);  // one snapshot for the fits
  std::vector<Peak> peaks;
  // The search is not called for a spectrum without channels, where c.data() may be null.
  int32_t found = h.length ? findPeaks(c.data(), h.length, PeakSearch{}, &peaks) : 0;
  printf("spectrum %s: %u channels, %" PRIu64 " counts, %d peak%s found\n", name, h.length, sum,
         found, found == 1 ? "" : "s");
  if (found <= 0) return 0;
  printf("  (channel c holds c to c+1; Gaussian on a linear background; errors 1 sigma)\n");
  printf("  %3s %22s %20s %22s %8s", "#", "centroid (channel)", "FWHM (channels)", "area (counts)", "chi2/ndf");
  // kev stays 0 without --calibrate, and parseCalibration accepts only values above 0, so this
  // test tells whether a calibration was given.
  if (kev > 0) printf(" %22s %18s %8s", "energy (keV)", "FWHM (keV)", "FWHM %");
  printf("\n");
  int index = 1;
  for (const Peak& p : peaks) {
    printf("  %3d %11.2f +- %-7.2f %9.2f +- %-7.2f %11.0f +- %-8.0f %8.2f", index++, p.centroid,
           p.centroidError, p.fwhm, p.fwhmError, p.area, p.areaError, p.chi2PerDegree);
    // The calibration is a factor without an offset. At 0.5 keV per channel a centroid of 1000 and
    // an FWHM of 4 print as 500.00 keV, 2.00 keV and 0.40 %; the percentage is the same in
    // channels and in keV.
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
  // span must be above 0 for the logarithm. A span of 1000 gives raw 166.7 and power 100, and 2 *
  // 100 is the first step not below raw, so 200. A raw step of 700 exceeds 5 * 100 and becomes
  // 1000.
  double raw = span / 6, power = std::pow(10, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0})
    if (raw <= m * power) return m * power;
  return 10 * power;
}

std::string number(double v) {
  char text[32];
  // Six significant digits without trailing zeros: 0.5 gives "0.5" and 100000 stays as it is, but
  // 1000000 becomes "1e+06".
  snprintf(text, sizeof text, "%.6g", v);
  return text;
}

// Text for SVG: the characters markup gives a meaning to, escaped.
std::string escaped(const std::string& text) {
  std::string out;
  for (char ch : text) {
    if (ch == '<') out += "&lt;";
    else if (ch == '>') out += "&gt;";
    else if (ch == '&') out += "&amp;";
    else if (ch == '"') out += "&quot;";
    else out += ch;
  }
  return out;
}

// A plot as a list of marks, drawn either as SVG text or through cairo into a PNG.
struct Mark {
  enum Kind { LINE, PATH, TEXT, RECT } kind;
  std::vector<std::pair<double, double>> points;  // LINE: 2, PATH: any, RECT: corner and size, TEXT: 1
  std::string text;
  // The colours are pointers that are not copied, so they must be string literals or otherwise
  // outlive the mark.
  const char* stroke = "black";                   // colours as #rrggbb or "none"
  const char* fill = "none";
  double width = 1;
  double size = 12;                               // text size
  int anchor = 0;                                 // text: -1 start, 0 middle, 1 end
  bool vertical = false;                          // text turned a quarter left
  bool dashed = false;
  bool closed = false;                            // PATH: back to its first point
};

// Marks are written in list order, and SVG paints later elements over earlier ones, so the order
// of the list is the stacking order. writePng draws in the same order.
std::string svgOf(const std::vector<Mark>& marks, double W, double H) {
  std::string s = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + number(W) + "\" height=\"" + number(H) +
                  "\" viewBox=\"0 0 " + number(W) + " " + number(H) +
                  "\" font-family=\"sans-serif\" font-size=\"12\">\n";
  for (const Mark& m : marks) {
    std::string paint = " fill=\"" + std::string(m.fill) + "\" stroke=\"" + m.stroke + "\" stroke-width=\"" +
                        number(m.width) + "\"" + (m.dashed ? " stroke-dasharray=\"4,3\"" : "");
    switch (m.kind) {
      case Mark::LINE:
        s += "<line x1=\"" + number(m.points[0].first) + "\" y1=\"" + number(m.points[0].second) + "\" x2=\"" +
             number(m.points[1].first) + "\" y2=\"" + number(m.points[1].second) + "\"" + paint + "/>\n";
        break;
      case Mark::RECT:
        s += "<rect x=\"" + number(m.points[0].first) + "\" y=\"" + number(m.points[0].second) + "\" width=\"" +
             number(m.points[1].first) + "\" height=\"" + number(m.points[1].second) + "\"" + paint + "/>\n";
        break;
      case Mark::PATH: {
        std::string d;
        // The first point moves the pen (M) and each further one draws a line to it (L).
        for (size_t k = 0; k < m.points.size(); k++)
          d += (k ? " L" : "M") + number(m.points[k].first) + "," + number(m.points[k].second);
        if (m.closed) d += " Z";
        s += "<path d=\"" + d + "\"" + paint + "/>\n";
        break;
      }
      case Mark::TEXT: {
        const char* anchor = m.anchor < 0 ? "start" : m.anchor > 0 ? "end" : "middle";
        double x = m.points[0].first, y = m.points[0].second;
        s += "<text x=\"" + number(x) + "\" y=\"" + number(y) + "\" text-anchor=\"" + anchor + "\"";
        if (m.size != 12) s += " font-size=\"" + number(m.size) + "\"";
        // A text whose fill is still the default "none" is meant to be black. SVG's own default is
        // black, so the attribute is left out; writing "none" would make the text invisible.
        if (std::string(m.fill) != "none" && std::string(m.fill) != "black") s += " fill=\"" + std::string(m.fill) + "\"";
        // Turns the text about its own anchor point, so x and y mean the same as for level text.
        if (m.vertical) s += " transform=\"rotate(-90 " + number(x) + " " + number(y) + ")\"";
        s += ">" + escaped(m.text) + "</text>\n";
        break;
      }
    }
  }
  return s + "</svg>\n";
}

// A colour of a mark for cairo; false for "none".
bool colour(cairo_t* cr, const char* text) {
  unsigned r = 0, g = 0, b = 0;
  if (strcmp(text, "none") == 0) return false;
  // The names black and white skip the parsing: black keeps the zeros from above and white is set
  // below. "#08519c" reads as 8, 81 and 156. Other text counts as no colour.
  if (strcmp(text, "black") != 0 && strcmp(text, "white") != 0 && sscanf(text, "#%02x%02x%02x", &r, &g, &b) != 3)
    return false;
  if (strcmp(text, "white") == 0) r = g = b = 255;
  cairo_set_source_rgb(cr, r / 255.0, g / 255.0, b / 255.0);
  return true;
}

// Draws the marks into a PNG file; 0, or -1 after a message.
int32_t writePng(const std::vector<Mark>& marks, double W, double H, const char* file) {
  // cairo hands back an object in an error state instead of null, so a surface that could not be
  // made is noticed by the status of the write at the end.
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, int(W), int(H));
  cairo_t* cr = cairo_create(surface);
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  for (const Mark& m : marks) {
    // A mark that is filled but not stroked leaves its path behind, which would otherwise be drawn
    // again with this one.
    cairo_new_path(cr);
    cairo_set_line_width(cr, m.width);
    const double dash[] = {4, 3};
    // The dash setting carries over from mark to mark; a count of 0 switches it back to a solid
    // line.
    cairo_set_dash(cr, dash, m.dashed ? 2 : 0, 0);
    if (m.kind == Mark::TEXT) {
      cairo_set_font_size(cr, m.size);
      cairo_text_extents_t e;
      cairo_text_extents(cr, m.text.c_str(), &e);
      // cairo has no text anchor, so the start is moved back by nothing, half or all of the text's
      // advance, matching text-anchor in the SVG.
      double shift = m.anchor < 0 ? 0 : m.anchor > 0 ? e.x_advance : e.x_advance / 2;
      // The origin is moved to the anchor and then turned, so the shift runs along the text in
      // both directions. Restoring at the end keeps the turn from reaching later marks.
      cairo_save(cr);
      cairo_translate(cr, m.points[0].first, m.points[0].second);
      if (m.vertical) cairo_rotate(cr, -M_PI / 2);
      cairo_move_to(cr, -shift, 0);
      if (!colour(cr, std::string(m.fill) == "none" ? "black" : m.fill)) cairo_set_source_rgb(cr, 0, 0, 0);
      cairo_show_text(cr, m.text.c_str());
      cairo_restore(cr);
      continue;
    }
    if (m.kind == Mark::RECT) {
      cairo_rectangle(cr, m.points[0].first, m.points[0].second, m.points[1].first, m.points[1].second);
    } else {
      for (size_t k = 0; k < m.points.size(); k++)
        (k ? cairo_line_to : cairo_move_to)(cr, m.points[k].first, m.points[k].second);
      if (m.closed) cairo_close_path(cr);
    }
    // The fill keeps the path, so that the outline can then be drawn over it, as SVG does.
    if (colour(cr, m.fill)) cairo_fill_preserve(cr);
    if (colour(cr, m.stroke)) cairo_stroke(cr);
  }
  cairo_destroy(cr);
  cairo_status_t status = cairo_surface_write_to_png(surface, file);
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) {
    fprintf(stderr, "dacq-spectra: cannot write %s: %s\n", file, cairo_status_to_string(status));
    return -1;
  }
  return 0;
}

bool endsWith(const char* text, const char* end) {
  size_t n = strlen(text), m = strlen(end);
  // The length test comes first, as text + n - m would otherwise point before the text. Case is
  // ignored, so ".PNG" counts as well.
  return n >= m && strcasecmp(text + n - m, end) == 0;
}

// Works in stages: read the options, hold the spectrum and copy it, choose the channel range, sum
// it into bars, fix the two scales, collect the marks, and hand them to svgOf or writePng. Nothing
// is written to the file before the last stage, so a wrong option or an unknown spectrum leaves an
// existing file alone.
int commandPlot(int argc, char** argv) {
  // argv: NAME FILE [--log] [--range A:B] [--trace] [--peaks] [--calibrate K] [--definition TEXT]
  const char* name = nullptr;
  const char* file = nullptr;
  const char* definition = nullptr;
  bool logScale = false, ranged = false, trace = false, markPeaks = false;
  double kev = 0;
  uint32_t from = 0, to = 0;
  for (int k = 0; k < argc; k++) {
    // Returns the text after '=' or else the next argument, and in the second case moves k on. It
    // must therefore be called just once for each option. A missing value gives "".
    auto value = [&](const char* option) -> const char* {
      size_t n = strlen(option);
      if (argv[k][n] == '=') return argv[k] + n + 1;
      return k + 1 < argc ? argv[++k] : "";
    };
    auto is = [&](const char* option) {
      size_t n = strlen(option);
      // The character after the option must be the end or '=', so "--ranges" is not taken for
      // --range.
      return strncmp(argv[k], option, n) == 0 && (argv[k][n] == '\0' || argv[k][n] == '=');
    };
    if (strcmp(argv[k], "--log") == 0) {
      logScale = true;
    } else if (strcmp(argv[k], "--trace") == 0) {
      trace = true;
    } else if (strcmp(argv[k], "--peaks") == 0) {
      markPeaks = true;
    } else if (is("--definition")) {
      definition = value("--definition");
    } else if (is("--calibrate")) {
      if (!parseCalibration(value("--calibrate"), &kev)) return EXIT_BAD_ARGUMENTS;
    } else if (is("--range")) {
      const char* r = value("--range");
      std::string text = r;
      size_t colon = text.find(':');
      // "10:20" gives from 10 and to 20; a missing colon, "20:10" or ":20" is refused. Whether the
      // range fits the spectrum can only be checked once its length is known.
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
  if (name == nullptr || file == nullptr)
    return badArguments("plot needs a spectrum name and an SVG or PNG file", nullptr);
  if (trace && (logScale || markPeaks)) return badArguments("--trace draws samples: no --log or --peaks with it", nullptr);
  // Any other ending gives an SVG file.
  const bool png = endsWith(file, ".png");
  Held h;
  if (int status = hold(name, &h)) return status;
  if (h.length == 0) {
    fprintf(stderr, "dacq-spectra: spectrum %s has no channels to plot\n", name);
    return 1;
  }
  // One snapshot of the counts for every figure of the plot.
  std::vector<uint32_t> c(h.length);
  uint64_t sum = 0;
  uint32_t first = UINT32_MAX, last = 0;
  for (uint32_t n = 0; n < h.length; n++) {
    // A first that is still UINT32_MAX after this loop means that no channel holds counts; the
    // choice of the range relies on that.
    sum += c[n] = h.at(n);
    if (c[n] && first == UINT32_MAX) first = n;
    if (c[n]) last = n;
  }
  char when[64];
  time_t now = time(nullptr);
  strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", localtime(&now));
  if (ranged && to >= h.length) {
    fprintf(stderr, "dacq-spectra: range %u:%u runs past the last channel %u of %s\n", from, to,
            h.length - 1, name);
    return EXIT_BAD_ARGUMENTS;
  }
  if (!ranged) {
    // The range follows the data: its first to last channel with counts and
    // a twentieth of that on either side; the whole spectrum when it is empty.
    from = 0;
    to = h.length - 1;
    if (first != UINT32_MAX && !trace) {
      // With counts from channel 100 to 299 the margin is 200 / 20 = 10 and the plot runs from 90
      // to 309. Both ends are held inside the spectrum, and the upper one is added in 64 bits so
      // that it cannot wrap.
      uint32_t margin = std::max<uint32_t>(1, (last - first + 1) / 20);
      from = first > margin ? first - margin : 0;
      to = uint32_t(std::min<uint64_t>(uint64_t(last) + margin, h.length - 1));
    } else if (first != UINT32_MAX) {
      to = last;  // a trace: its samples up to the last one written
    }
  }
  std::vector<Peak> peaks;
  // The whole spectrum is searched even when a range is shown, so the fits do not depend on the
  // range; peaks outside it are skipped when drawing.
  if (markPeaks) findPeaks(c.data(), h.length, PeakSearch{}, &peaks);

  // At most 1000 bars; a bar sums whole groups of channels.
  const uint64_t span = uint64_t(to) - from + 1;
  // Rounded up: 4096 channels give groups of 5 and so 820 bars, the last with a single channel. A
  // trace keeps one bar per sample, since adding samples together would change their values.
  const uint64_t group = trace ? 1 : (span + 999) / 1000;
  std::vector<uint64_t> bars;
  // Counted in 64 bits, so that start + group cannot wrap when to lies near the 32-bit limit.
  for (uint64_t start = from; start <= to; start += group) {
    uint64_t s = 0;
    for (uint64_t n = start; n < start + group && n <= to; n++) s += c[size_t(n)];
    bars.push_back(s);
  }
  // from is not above to, so there is at least one bar and the results can be dereferenced.
  const uint64_t top = *std::max_element(bars.begin(), bars.end());
  const uint64_t bottom = *std::min_element(bars.begin(), bars.end());

  const double W = 900, H = 500, left = 80, right = 20, upper = 40, lower = 60, HEADROOM = 1.3;
  // The plot area comes to 800 by 400, from x 80 to 880 and from y 40 to 440.
  const double plotW = W - left - right, plotH = H - upper - lower;
  // Height of a count: linear from 0 to the top, logarithmic from 1
  // (log10(1 + v)), or for a trace linear over the samples' own span.
  // Spectra keep the top fifth or so free for the box and the peak labels.
  double yLow = 0, yTop = logScale ? std::ceil(std::log10(double(top) + 1) + 0.3) : HEADROOM * double(top);
  if (trace) {
    // Samples from 100 to 300 give a pad of 10 and an axis from 90 to 350. The pad is at least 1,
    // so a flat trace still gets some height.
    double pad = std::max(1.0, 0.05 * double(top - bottom));
    yLow = std::max(0.0, std::floor(double(bottom) - pad));
    yTop = std::ceil(double(top) + 5 * pad);  // room for the box
  }
  // An empty spectrum has a top of 0, and yOf would divide by zero without this.
  if (yTop <= yLow) yTop = yLow + 1;
  // The y axis of the picture points down, hence 1 - f: yLow lands at 440 and yTop at 40. Linear
  // with a highest bar of 1000, yTop is 1300 and a count of 650 lies halfway, at 240. On the log
  // scale a highest bar of 999 gives yTop 4, and f is the share of those four decades.
  auto yOf = [&](double v) {
    double f = logScale ? std::log10(v + 1) / yTop : (v - yLow) / (yTop - yLow);
    return upper + plotH * (1 - f);
  };
  // Channel n covers the stretch from xOf(n) to xOf(n + 1), so the right edge of the plot is
  // xOf(to + 1).
  auto xOf = [&](double channel) { return left + plotW * (channel - from) / double(span); };

  std::vector<Mark> marks;
  // The pointer returned by this and by text() leads into the vector and holds only until the next
  // mark is added; use it at once, as the calls below do.
  auto line = [&](double x1, double y1, double x2, double y2, const char* stroke = "black") {
    Mark m{Mark::LINE, {{x1, y1}, {x2, y2}}, ""};
    m.stroke = stroke;
    marks.push_back(m);
    return &marks.back();
  };
  auto text = [&](double x, double y, const std::string& t, int anchor = 0, double size = 12) {
    Mark m{Mark::TEXT, {{x, y}}, t};
    m.anchor = anchor;
    m.size = size;
    marks.push_back(m);
    return &marks.back();
  };
  // Goes in first so that everything else is painted over it.
  Mark background{Mark::RECT, {{0, 0}, {W, H}}, ""};
  background.fill = "white";
  background.stroke = "none";
  marks.push_back(background);
  text(W / 2, 24, name, 0, 15);

  if (trace) {
    // The samples as a line through each sample's middle.
    Mark m{Mark::PATH, {}, ""};
    for (size_t k = 0; k < bars.size(); k++) m.points.push_back({xOf(double(from + k) + 0.5), yOf(double(bars[k]))});
    m.stroke = "#08519c";
    m.width = 1.5;
    marks.push_back(m);
  } else {
    // The spectrum as one step outline, filled.
    Mark m{Mark::PATH, {{xOf(from), yOf(0)}}, ""};
    // Two points per bar, at its left and right edge, make the steps. The right edge of the last
    // bar stops at to + 1 even if its group would reach further. The path starts and ends on the
    // base line, so closing it runs along the axis.
    for (size_t k = 0; k < bars.size(); k++) {
      double x0 = xOf(double(from + k * group));
      double x1 = xOf(double(std::min<uint64_t>(from + (k + 1) * group, uint64_t(to) + 1)));
      double y = yOf(double(bars[k]));
      m.points.push_back({x0, y});
      m.points.push_back({x1, y});
    }
    m.points.push_back({xOf(double(to) + 1), yOf(0)});
    m.closed = true;
    m.fill = "#9ecae1";
    m.stroke = "#08519c";
    marks.push_back(m);
  }

  // Axes, ticks and labels.
  line(left, upper + plotH, left + plotW, upper + plotH);
  line(left, upper, left, upper + plotH);
  // A step of at least 1 keeps ticks on whole channels. The first tick is the first multiple of
  // the step not below from: a range of 90 to 309 gives steps of 50, starting at 100.
  double xStep = std::max(1.0, niceStep(double(span)));
  for (double t = std::ceil(from / xStep) * xStep; t <= double(to) + 1; t += xStep) {
    double x = xOf(t);
    line(x, upper + plotH, x, upper + plotH + 5);
    text(x, upper + plotH + 18, number(t));
  }
  if (logScale) {
    // The scale is log10(1 + v), so 0 has a place on it at the base line. Multiplying would never
    // leave 0, so 1 follows it by hand.
    for (double v = 0; v <= std::pow(10, yTop); v = v == 0 ? 1 : v * 10) {  // 0, 1, 10, 100, ...
      line(left - 5, yOf(v), left, yOf(v));
      text(left - 8, yOf(v) + 4, number(v), 1);
    }
  } else {
    // Rounded and at least 1, because counts and samples are whole numbers.
    double yStep = std::max(1.0, std::round(niceStep(yTop - yLow)));
    for (double t = std::ceil(yLow / yStep) * yStep; t <= yTop; t += yStep) {
      line(left - 5, yOf(t), left, yOf(t));
      text(left - 8, yOf(t) + 4, number(t), 1);
    }
  }
  text(left + plotW / 2, H - 15, trace ? "sample" : kev > 0 ? "channel (" + number(kev) + " keV each)" : "channel");
  std::string yLabel = trace ? "ADC units" : group > 1 ? "counts per " + std::to_string(group) + " channels" : "counts";
  if (logScale) yLabel += " (log scale)";
  text(18, upper + plotH / 2, yLabel)->vertical = true;

  // Found peaks: a dashed line at each centroid within the range, labelled.
  int32_t shown = 0;
  for (const Peak& p : peaks) {
    // A centroid counts channel c as the stretch from c to c + 1, so the last channel reaches up
    // to to + 1.
    if (p.centroid < from || p.centroid > double(to) + 1) continue;
    shown++;
    double x = xOf(p.centroid);
    // The label stands above the highest bar within the peak's FWHM, not only
    // the centroid's: a noisy peak's top is often a bar beside the centroid.
    auto barOf = [&](double channel) {
      // The FWHM of a peak near the edge can reach outside the range, so the channel is held
      // inside it before the bar is worked out. With from 90 and groups of 5, channel 97.4 falls
      // into bar (97 - 90) / 5 = 1.
      double within = std::min(std::max(channel, double(from)), double(to));
      return std::min<size_t>(bars.size() - 1, size_t((uint64_t(within) - from) / group));
    };
    uint64_t at = 0;
    for (size_t k = barOf(p.centroid - p.fwhm / 2); k <= barOf(p.centroid + p.fwhm / 2); k++) at = std::max(at, bars[k]);
    // The lower bound of y keeps the label of a very tall peak from running into the title.
    double y = std::max(upper + 14, yOf(double(at)) - 6);
    line(x, upper + plotH, x, y, "#d62728")->dashed = true;
    char label[64];
    if (kev > 0) snprintf(label, sizeof label, "%.1f keV", p.centroid * kev);
    else snprintf(label, sizeof label, "%.1f", p.centroid);
    text(x, y - 4, label, 0, 11)->fill = "#d62728";
  }

  // The box: what the plot is, how many counts, when they were read.
  std::vector<std::string> box = {"total " + std::to_string(sum) + " counts", "snapshot " + std::string(when)};
  // A sum of samples says nothing, so a trace shows its lowest and highest value instead. This
  // must come before the definition is inserted, which moves the total away from index 0.
  if (trace)
    box[0] = "values " + std::to_string(bottom) + " to " + std::to_string(top) + " ADC units";
  if (definition) box.insert(box.begin(), "definition " + std::string(definition));
  if (ranged || from > 0 || to < h.length - 1)
    box.push_back((trace ? "samples " : "channels ") + std::to_string(from) + " to " + std::to_string(to) + " of " +
                  std::to_string(h.length));
  if (markPeaks) box.push_back(std::to_string(shown) + " peak" + (shown == 1 ? "" : "s") + " found");
  double boxW = 10;
  // An SVG file cannot measure its text, so the width is estimated at 6.5 units a character plus a
  // border: 30 characters give 211. PNG uses the same figure so that both look alike.
  for (const std::string& t : box) boxW = std::max(boxW, 6.5 * double(t.size()) + 16);
  // Added after the spectrum and the peaks, so that its white fill covers them, and before its own
  // lines of text, which must stay on top.
  Mark frame{Mark::RECT, {{left + plotW - boxW - 8, upper + 8}, {boxW, 16.0 * double(box.size()) + 8}}, ""};
  frame.fill = "white";
  frame.stroke = "#777777";
  marks.push_back(frame);
  for (size_t k = 0; k < box.size(); k++) text(left + plotW - boxW, upper + 24 + 16.0 * double(k), box[k], -1, 11);

  if (png) return writePng(marks, W, H, file) == 0 ? 0 : 1;
  FILE* out = fopen(file, "w");
  if (out == nullptr) {
    fprintf(stderr, "dacq-spectra: cannot write %s: %s\n", file, strerror(errno));
    return 1;
  }
  std::string svg = svgOf(marks, W, H);
  // fwrite may only have filled the buffer, so a full disk can show up as late as fclose. fclose
  // stands first in the test below so that the file is closed even when the write has already
  // failed.
  bool failed = fwrite(svg.data(), 1, svg.size(), out) != svg.size() || ferror(out) != 0;
  if (fclose(out) != 0 || failed) {
    fprintf(stderr, "dacq-spectra: cannot write %s\n", file);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Line buffering even into a pipe or file, so that output lines and messages on standard error
  // keep their order when both go to the same place.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc < 2) return badArguments("no command", nullptr);
  std::string command = argv[1];
  int rest = argc - 2;
  char** args = argv + 2;
  // The number of words is part of each match, so a known command with too few or too many falls
  // through to the message at the end and exit status 2. plot and peaks only have a minimum, as
  // they read their own options.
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
  if (command == "--version") {
    printf("dacq-spectra %s\n", RUNCTL_RELEASE);
    return 0;
  }
  return badArguments("unknown command or wrong arguments:", command.c_str());
}
