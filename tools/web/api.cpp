// The documents of dacq-web: status, counters, per-board rates and their
// history, spectra, the message log, the live stream's records and the
// metrics text, built from the read-only views of web.h.
//
// The sampler (webSample) takes one sample of the published figures a second
// on its own thread; the documents read the latest samples under sampleLock,
// which no one holds for more than a copy.
#include <sys/types.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>

#include "runctl/runctl.h"
#include "tools/web/web.h"

namespace {

// What the counters count, and which signal trouble: 2 something was lost or
// refused; 1 worth a look (with the default trace length of 40 cells, counter
// 24 rises once per block from the padding, which is not a loss).
const WebCounter counters[] = {
    {0, "readout calls for a present board that had data ready", 0},
    {1, "acquisition loop passes that found the run Going", 0},
    {2, "passes whose readout produced an event of 0 words", 0},
    {3, "values counted into a spectrum, plus one per trace stored", 0},
    {4, "output blocks delivered", 0},
    {5, "bytes delivered", 0},
    {6, "empty events refused by the output-block append", 1},
    {7, "events dropped: longer than an empty output block", 2},
    {10, "values outside their spectrum, counted in channel 0", 1},
    {11, "passes that ended without an event", 0},
    {13, "passes that produced an event", 0},
    {14, "block hand-overs that returned a non-zero status", 2},
    {16, "RTDEx block reads", 0},
    {17, "readout calls for a present board without data ready", 0},
    {21, "trace samples written in format 3", 0},
    {22, "failed RTDEx block reads", 2},
    {23, "trace headers found after skipped cells (fixups)", 1},
    {24, "blocks in which no further trace header was found", 1},
    {25, "incomplete events at the end of a block", 2},
    {26, "modules configured at Go", 0},
    {27, "modules configured at Go", 0},
    {28, "trailer word 1 different from its repeat", 1},
    {29, "trailer word 2 different from its repeat", 1},
    {31, "events of kind 16", 0},
    {32, "events of kind 17", 0},
    {33, "events of kind 18", 0},
    {34, "kind-16 timestamp steps other than exactly 0x10000", 1},
    {35, "trailer word 1 with bit 15 set", 0},
    {36, "trailer word 2 with bit 15 set", 0},
    {37, "standard-event timestamps that went back by more than 15", 1},
    {40, "output blocks handed over but not sent (no connection, send failed, time limit)", 2},
    {41, "bytes handed over but not sent", 2},
    {42, "raw-data blocks not stored (the raw-data file's write failed)", 2},
};

constexpr int32_t HISTORY_SAMPLES = 600;  // ten minutes at one sample a second

// Guards history and sampleSerial together, so that a reader gets a sample and the serial that
// belongs to it. It is not recursive: a function that holds it must not call webSample, webLatest
// or webHistory.
std::mutex sampleLock;
std::deque<WebSample> history;  // oldest first; guarded by sampleLock
uint64_t sampleSerial = 0;      // samples taken; guarded by sampleLock

const char* stateName(int32_t state) {
  switch (state) {
    case 0: return "Initial";
    case 1: return "Reset/Stopped";
    case 2: return "Going";
    default: return "unknown";
  }
}

// Text fit for a label value of the metrics format.
std::string labelValue(const char* text) {
  // Backslash and quote get a backslash in front and are then copied as usual, so a"b becomes
  // a\"b. A newline is replaced whole, and the continue keeps the raw character out, which would
  // end the metrics line in the middle of its label.
  std::string out;
  for (const char* p = text; *p; p++) {
    if (*p == '\\' || *p == '"') out.push_back('\\');
    if (*p == '\n') {
      out += "\\n";
      continue;
    }
    out.push_back(*p);
  }
  return out;
}

// Growth per second, from an unsigned difference: 1500 after 1000 over 2 seconds gives 250. A time
// step of zero or less gives 0 instead of a division by zero.
double rate(uint32_t now, uint32_t before, double seconds) {
  return seconds > 0 ? double(uint32_t(now - before)) / seconds : 0;
}

}  // namespace

// Linear search of the table, whose indices have holes: 8, for instance, gives null, so callers
// test the result before using it. The pointer stays valid for the whole run, as the table is
// static.
const WebCounter* webCounterInfo(int32_t index) {
  for (const auto& c : counters)
    if (c.index == index) return &c;
  return nullptr;
}

// Collects everything into a local sample first and takes the lock only to compare it with the
// previous one and append it, so that readers don't wait for the store. The first sample has no
// predecessor and keeps the zero rates and the false aliveRising it was initialised with.
void webSample() {
  WebSample s{};
  // The steady clock gives the time step the rates are divided by, as it does not jump when the
  // system time is set; the wall time is for display and for the run time.
  s.at = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  s.wall = int64_t(time(nullptr));
  // Through the read-only view: only an action opens the store for writing (runctl).
  s.pid = webNetInt("PID_EXEC");
  // A pid can outlive its process in the store; 0 is what webStatus and webMetrics report as not
  // running. State and counters stay as they were read.
  if (!runctlProcessAlive(s.pid)) s.pid = 0;
  s.state = webNetInt("DACQ_State");
  s.alive = webNetInt("DACQ_Alive");
  webNetInts("DACQ_Stats", s.stats, 128);
  webNetInts("DACQ_Rates", s.rates, 128);
  // One buffer serves the three board arrays in turn, so each must be copied out before the next
  // read. The cells are signed and the counts are not: the cast turns a cell of -1 into
  // 4294967295. Cells are indexed by board number, and the rates use 1 to 8.
  int32_t cells[9];
  webNetInts("DACQ_BoardEvents", cells, 9);
  for (int32_t b = 0; b < 9; b++) s.boardEvents[b] = uint32_t(cells[b]);
  webNetInts("DACQ_BoardBytes", cells, 9);
  for (int32_t b = 0; b < 9; b++) s.boardBytes[b] = uint32_t(cells[b]);
  webNetInts("DACQ_BoardBlocks", cells, 9);
  for (int32_t b = 0; b < 9; b++) s.boardBlocks[b] = uint32_t(cells[b]);
  std::lock_guard<std::mutex> hold(sampleLock);
  if (!history.empty()) {
    // A reference into the deque, used only inside this block: the trimming further down may
    // remove elements.
    const WebSample& p = history.back();
    double dt = s.at - p.at;
    // Any change counts, a fall included, so a counter that wraps or starts again still shows as
    // alive.
    s.aliveRising = s.alive != p.alive;
    // With 5000 events before and 300 now, one second apart, the rate is 300 per second: the
    // earlier value is taken as 0. Blocks get no rate.
    for (int32_t b = 1; b <= 8; b++) {
      // A counter that fell was cleared by Go: its growth since is what it holds.
      s.eventRate[b] = s.boardEvents[b] >= p.boardEvents[b] ? rate(s.boardEvents[b], p.boardEvents[b], dt)
                                                            : rate(s.boardEvents[b], 0, dt);
      s.byteRate[b] = s.boardBytes[b] >= p.boardBytes[b] ? rate(s.boardBytes[b], p.boardBytes[b], dt)
                                                         : rate(s.boardBytes[b], 0, dt);
    }
  }
  history.push_back(s);
  while (int32_t(history.size()) > HISTORY_SAMPLES) history.pop_front();
  // Goes on counting when the history is full and its size no longer changes, so a changed serial
  // tells a reader that there is a new sample.
  sampleSerial++;
}

// Copies the newest sample and returns its serial. 0 means that none has been taken yet and *out
// is untouched; a real serial starts at 1, since it rises with each append.
uint64_t webLatest(WebSample* out) {
  std::lock_guard<std::mutex> hold(sampleLock);
  if (history.empty()) return 0;
  *out = history.back();
  return sampleSerial;
}

// ---------------------------------------------------------------- documents

json webStatus(const WebSample& s) {
  // The counters, rates, state and pid come from the sample, but the fields fetched with webNetInt
  // and webNetString are read now and can be newer than it.
  json boards = json::array();
  for (int32_t b = 1; b <= 8; b++) {
    // Boards with nothing counted are left out, so a position in the array is not a board number;
    // readers must use the "board" field.
    if (s.boardEvents[b] == 0 && s.boardBytes[b] == 0 && s.boardBlocks[b] == 0 && s.eventRate[b] == 0) continue;
    boards.push_back({{"board", b},
                      {"events", s.boardEvents[b]},
                      {"bytes", s.boardBytes[b]},
                      {"blocks", s.boardBlocks[b]},
                      {"event_rate", s.eventRate[b]},
                      {"byte_rate", s.byteRate[b]}});
  }
  int32_t goTime = webNetInt("DACQ_GoTime");
  // Stays null in the document unless the run is Going with a known start. The start is read now
  // while s.wall is from the sample, so a Go just after the sample could lie ahead of it; the
  // comparison then leaves null rather than a negative time. A start 600 seconds before the sample
  // gives 600.
  json runTime = nullptr;
  if (s.state == 2 && goTime > 0 && s.wall >= goTime) runTime = s.wall - goTime;
  // Read once, so that the name and the open flag below agree even if the file is closed
  // meanwhile.
  std::string raw = webNetString("DACQ_RawFile");  // the open file's name, empty when none is open
  return {
      {"system", {{"running", s.pid != 0}, {"pid", s.pid}, {"identification", webNetString("EXEC_ID")}}},
      {"state", s.state},
      {"state_name", stateName(s.state)},
      {"hold", webNetInt("DACQ_Held") != 0},
      {"alive", s.alive},
      {"alive_rising", s.aliveRising},
      {"boards_present", webNetInt("DACQ_BoardsPresent")},
      {"boards_in_run", s.stats[26]},
      {"spectra_defined", webNetInt("DACQ_SpectraDefined")},
      {"boards", boards},
      {"streams",
       {{"server", webNetString("TS_Server")},
        {"base_port", webNetInt("TS_Port") ? webNetInt("TS_Port") : 10305},
        {"transfer_mode", webNetInt("Xfer_Option")},
        {"sending", webNetInt("DACQ_TxEnable") != 0},
        {"connected", webNetInt("DACQ_StreamsConnected")},
        {"blocks_delivered", uint32_t(s.stats[4])},
        {"bytes_delivered", uint32_t(s.stats[5])},
        {"hand_overs_failed", uint32_t(s.stats[14])},
        {"blocks_not_sent", uint32_t(s.stats[40])},
        {"bytes_not_sent", uint32_t(s.stats[41])}}},
      {"raw_data_file", {{"name", raw.empty() ? webNetString("RawDataStorage") : raw}, {"open", !raw.empty()}}},
      {"run_seconds", runTime},
      {"time", s.wall},
  };
}

json webStats(const WebSample& s) {
  json list = json::array();
  for (int32_t i = 0; i < 128; i++) {
    const WebCounter* c = webCounterInfo(i);
    // A counter with a meaning is listed even at 0, one without only when it holds something:
    // index 8 is absent at 0 and appears with the placeholder text and trouble 0 once it counts.
    if (!c && s.stats[i] == 0) continue;
    list.push_back({{"index", i},
                    {"meaning", c ? c->meaning : "(counter without a meaning)"},
                    {"value", uint32_t(s.stats[i])},
                    {"rate", s.rates[i]},
                    {"trouble", c ? c->trouble : 0}});
  }
  return {{"state", s.state}, {"counters", list}};
}

json webLive(const WebSample& s) {
  json status = webStatus(s);
  // Keyed by the index as text and sparser than the list of webStats: a counter that has a meaning
  // but is absent here has value 0 and rate 0. One without a meaning appears only while its rate
  // is not 0.
  json rates = json::object();
  for (int32_t i = 0; i < 128; i++)
    if (s.rates[i] != 0 || (webCounterInfo(i) && s.stats[i] != 0))
      rates[std::to_string(i)] = {{"value", uint32_t(s.stats[i])}, {"rate", s.rates[i]}};
  status["counters"] = rates;
  return status;
}

json webHistory() {
  // Held while the arrays are built, not just for a copy, so webSample waits to append until this
  // is done; HISTORY_SAMPLES bounds the work.
  std::lock_guard<std::mutex> hold(sampleLock);
  json times = json::array(), events = json::array(), bytes = json::array();
  // The eight rows are made first, so they exist even with an empty history. Row b - 1 belongs to
  // board b and runs parallel to the times: event_rate[2][i] is board 3 at time[i].
  for (int32_t b = 0; b < 8; b++) {
    events.push_back(json::array());
    bytes.push_back(json::array());
  }
  for (const WebSample& s : history) {
    times.push_back(s.wall);
    for (int32_t b = 1; b <= 8; b++) {
      events[size_t(b - 1)].push_back(s.eventRate[b]);
      bytes[size_t(b - 1)].push_back(s.byteRate[b]);
    }
  }
  return {{"time", times}, {"event_rate", events}, {"byte_rate", bytes}};
}

std::string webMetrics(const WebSample& s) {
  std::string m;
  // Shared by all the lines below. snprintf cuts what does not fit, and with it the final newline,
  // so names, help texts and meanings must stay well below this size.
  char line[512];
  // Writes a whole metric, header lines and value. The help text is not escaped, so it must hold
  // no backslash or newline. Flags arrive as 1 or 0, and 17 digits keep a double exact.
  auto gauge = [&](const char* name, const char* help, double value) {
    snprintf(line, sizeof line, "# HELP %s %s\n# TYPE %s gauge\n%s %.17g\n", name, help, name, name, value);
    m += line;
  };
  gauge("dacq_up", "1 when a vuvivi-dacq runs in the runtime folder, 0 otherwise.", s.pid != 0);
  gauge("dacq_run_state", "Run state: 0 Initial, 1 Reset/Stopped, 2 Going.", s.state);
  gauge("dacq_hold", "1 while the readout of a Going run is held.", webNetInt("DACQ_Held") != 0);
  gauge("dacq_alive", "The main loop's alive counter (DACQ_Alive).", s.alive);
  gauge("dacq_alive_rising", "1 when the alive counter moved during the last second.", s.aliveRising);
  gauge("dacq_raw_data_file_open", "1 while a raw-data file is open.", !webNetString("DACQ_RawFile").empty());
  gauge("dacq_boards_present", "Boards the system found.", webNetInt("DACQ_BoardsPresent"));
  gauge("dacq_streams_connected", "Transfer streams connected to the transport stream server.",
        webNetInt("DACQ_StreamsConnected"));

  // The HELP and TYPE lines come once per metric name, ahead of its samples, hence outside the
  // loop.
  m += "# HELP dacq_stats_total Statistics counter of the acquisition (DACQ_Stats), wrapping at 2^32.\n"
       "# TYPE dacq_stats_total counter\n";
  for (int32_t i = 0; i < 128; i++) {
    const WebCounter* c = webCounterInfo(i);
    if (!c && s.stats[i] == 0) continue;
    // The string labelValue returns is a temporary that lives until the end of this statement,
    // long enough for snprintf to read it.
    snprintf(line, sizeof line, "dacq_stats_total{counter=\"%d\",meaning=\"%s\"} %u\n", i,
             labelValue(c ? c->meaning : "(counter without a meaning)").c_str(), uint32_t(s.stats[i]));
    m += line;
  }
  m += "# HELP dacq_stats_per_second Rate per second of a statistics counter over the last statistics "
       "period (DACQ_Rates).\n# TYPE dacq_stats_per_second gauge\n";
  for (int32_t i = 0; i < 128; i++) {
    const WebCounter* c = webCounterInfo(i);
    // Unlike the totals above, a counter without a meaning is also kept when only its rate is not
    // 0, as after its value was cleared.
    if (!c && s.stats[i] == 0 && s.rates[i] == 0) continue;
    snprintf(line, sizeof line, "dacq_stats_per_second{counter=\"%d\",meaning=\"%s\"} %d\n", i,
             labelValue(c ? c->meaning : "(counter without a meaning)").c_str(), s.rates[i]);
    m += line;
  }
  // The last field picks the sample's array in the loop below. Its final branch takes every value
  // not tested before it, so a new row needs a branch of its own.
  struct {
    const char* name;
    const char* help;
    const char* type;
    int32_t what;
  } boardMetrics[] = {
      {"dacq_board_events_total", "Events formatted for a board in this run.", "counter", 0},
      {"dacq_board_bytes_total", "Bytes delivered for a board in this run.", "counter", 1},
      {"dacq_board_blocks_total", "Output blocks delivered for a board in this run.", "counter", 2},
      {"dacq_board_events_per_second", "Events formatted per second for a board.", "gauge", 3},
      {"dacq_board_bytes_per_second", "Bytes delivered per second for a board.", "gauge", 4},
  };
  for (const auto& bm : boardMetrics) {
    snprintf(line, sizeof line, "# HELP %s %s\n# TYPE %s %s\n", bm.name, bm.help, bm.name, bm.type);
    m += line;
    // All eight boards are written, idle ones with 0, unlike in webStatus, so each series is
    // present in every scrape.
    for (int32_t b = 1; b <= 8; b++) {
      // The branches mix uint32_t and double, so the result is a double; it holds every 32-bit
      // count exactly.
      double v = bm.what == 0   ? s.boardEvents[b]
                 : bm.what == 1 ? s.boardBytes[b]
                 : bm.what == 2 ? s.boardBlocks[b]
                 : bm.what == 3 ? s.eventRate[b]
                                : s.byteRate[b];
      snprintf(line, sizeof line, "%s{board=\"%d\"} %.17g\n", bm.name, b, v);
      m += line;
    }
  }
  return m;
}
