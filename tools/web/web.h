// dacq-web: the live web page, JSON API and metrics over one runtime folder.
//
// The views below read the runtime folder's shared objects through read-only
// mappings, by their documented layouts (docs/netvar-store.md,
// docs/spectrum-files.md), so that the web server can never change what the
// acquisition system sees; run control goes through runctl/ alone. The
// documents (api.cpp) are built from these views; dacq-web.cpp serves them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

using json = nlohmann::json;

// ---------------------------------------------------------------- NetVar view

// Maps <runtime>/netvars read-only once it exists and checks its header (on
// every call until it succeeds). Returns 0, or -1 with the reason in *why.
int32_t webNetVarsOpen(std::string* why);
// The kind (1 integer, 2 array, 3 string, 4 block) and element count of the
// entry, 0 when the store or the entry does not exist or the entry is unsound.
int32_t webNetVarFind(const char* name, int32_t* elements);
// An integer, or element i of an array; 0 when it does not exist.
int32_t webNetInt(const char* name, int32_t element = 0);
// Elements 0..n-1 of an array into out (missing elements read 0).
void webNetInts(const char* name, int32_t* out, int32_t n);
// A string NetVar, bounded by its capacity; empty when it does not exist.
std::string webNetString(const char* name);

// ---------------------------------------------------------------- spectra

constexpr int32_t WEB_BINS_MAX = 65536;  // bins one spectrum document may hold

struct SpectrumSummary {
  std::string name;
  uint32_t channels;
  uint64_t total;
};
// Every spectrum file of the spectra folder that passes the file checks.
// Returns the count, or -1 with the reason in *why when the folder cannot be read.
int32_t webListSpectra(std::vector<SpectrumSummary>* out, std::string* why);

// A window of one spectrum: channels [from, from + bins * rebin) summed rebin at a time.
struct SpectrumWindow {
  uint32_t channels = 0;  // of the whole spectrum
  uint64_t total = 0;     // of the whole spectrum
  uint32_t from = 0, rebin = 1;
  std::vector<uint64_t> bins;
};
// Reads spectrum name (a valid name: sasValidName) from channel from to
// channel to (exclusive; 0: the end), rebin channels per bin. Returns 0;
// 1 when there is no such spectrum; 2 when the window or the rebin is out of
// range or would give more than WEB_BINS_MAX bins (with the reason in *why);
// -1 when the file is refused or cannot be read (the reason in *why).
int32_t webReadSpectrum(const char* name, uint32_t from, uint32_t to, uint32_t rebin,
                        SpectrumWindow* out, std::string* why);

// ---------------------------------------------------------------- message log

constexpr int32_t WEB_LOG_LINES_MAX = 1000;  // lines one log document may hold

// Lines of <runtime>/messages.log numbered from 1; after < 0 asks for the last
// limit lines. Fills lines with those numbered after+1 .. after+limit (at
// most), *first with the number of the first one returned and *last with the
// number of the last line of the file. Returns the count, or -1 with the
// reason in *why when the log exists but cannot be read. A log that does not
// exist yet has no lines.
int32_t webReadLog(int64_t after, int32_t limit, std::vector<std::string>* lines, int64_t* first,
                   int64_t* last, std::string* why);

// ---------------------------------------------------------------- documents (api.cpp)

// One statistics counter's meaning and whether it signals trouble: 0 no,
// 1 worth a look, 2 something was lost or refused.
struct WebCounter {
  int32_t index;
  const char* meaning;
  int32_t trouble;
};
// The counter's row, nullptr for a counter without a meaning.
const WebCounter* webCounterInfo(int32_t index);

// One sample of the published figures, taken by the sampler once a second.
struct WebSample {
  double at;          // steady clock, seconds
  int64_t wall;       // UTC seconds
  int32_t pid;        // the running system's process id, 0 when none
  int32_t state, alive;
  bool aliveRising;   // DACQ_Alive moved since the sample before
  int32_t stats[128], rates[128];
  uint32_t boardEvents[9], boardBytes[9], boardBlocks[9];  // element b: board b
  double eventRate[9], byteRate[9];                         // per second since the sample before
};
// Takes a sample and keeps it in the history (the last ten minutes).
// Thread: the sampler thread.
void webSample();
// Copies the latest sample; returns the number of samples taken so far (0:
// none yet, *out untouched).
uint64_t webLatest(WebSample* out);

json webStatus(const WebSample& s);   // GET /api/status
json webStats(const WebSample& s);    // GET /api/stats
json webLive(const WebSample& s);     // one record of GET /api/live
json webHistory();                    // GET /api/history: per-board rates of the kept samples
std::string webMetrics(const WebSample& s);  // GET /metrics, the Prometheus text format
