// The events export: a run's raw-data file decoded by the system's own code.
//
// The simulated driver replays the file (each board its own blocks, as the
// board index gives them), the board layer finds and starts the boards as at
// Setup and Go, and the readout takes one event per call exactly as an
// acquisition thread does, formatted in the run's format with the run's
// settings (read from the snapshot through the system's own NetVar start-up,
// in a private runtime folder). Each event is then formatted once more in
// format 4, whose words carry every field, and those are decoded into the
// table's columns. Boards are exported one after the other, each in its
// reading order, with the per-board event numbering of per-board threads.
#include <fcntl.h>
#include <ftw.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "acquisition/acquisition.h"
#include "board/board.h"
#include "control/control.h"
#include "sim/sim.h"
#include "tools/dacq-run/run.h"
#include "transfer/wire.h"

namespace {

// Standard output goes to /dev/null while the system's code prints its
// progress lines; restored when it goes out of scope.
struct QuietStdout {
  int saved = -1;
  QuietStdout() {
    fflush(stdout);
    saved = dup(STDOUT_FILENO);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      dup2(null, STDOUT_FILENO);
      close(null);
    }
  }
  ~QuietStdout() {
    fflush(stdout);
    if (saved >= 0) {
      dup2(saved, STDOUT_FILENO);
      close(saved);
    }
  }
};

// The simulator settings that shape the boards' data (devices, trace,
// capability) out of the run's RUZURAR_SIM text, and the replay of raw.
// Without devices in the text, one device per board the index names.
std::string replaySettings(const std::string& simulator, const std::string& raw) {
  static const std::set<std::string> keep = {"devices", "trace", "capability"};
  std::string out;
  std::stringstream items(simulator);
  std::string item;
  while (std::getline(items, item, ';')) {
    size_t eq = item.find('=');
    if (eq == std::string::npos) continue;
    std::string key = item.substr(0, eq);
    key.erase(0, key.find_first_not_of(" \t"));
    key.erase(key.find_last_not_of(" \t") + 1);
    if (keep.count(key)) out += item + ";";
  }
  if (out.find("devices") == std::string::npos) {
    int boards = 1;
    std::ifstream index(raw + ".boards", std::ios::binary);
    for (int c; (c = index.get()) != EOF;) boards = std::max(boards, std::min(c, 8));
    out += "devices=0";
    for (int d = 1; d < boards; d++) out += "," + std::to_string(d);
    out += ";";
  }
  return out + "replay=" + raw;
}

// Decodes one event's format-4 words into e (kind, timestamp, v1, v2) and
// appends its trace samples to traces.
void decodeFormat4(const uint32_t* w, int32_t n, ExportEvent* e, std::vector<uint16_t>* traces) {
  uint32_t tsh = 0, tsl = 0;
  for (int32_t i = 0; i + 1 < n;) {
    uint32_t data = w[i], ts = w[i + 1];
    if ((data >> 28) == 0) std::swap(data, ts);  // the timestamp word is the one with bits 31..28 clear
    i += 2;
    tsl = ts & 0x0FFFFFFF;
    const uint32_t top = data >> 30;
    if (top == 2) {
      const uint32_t code = (data >> 20) & 0xF;
      if (code == 7 || code == 4 || code == 2 || code == 3) tsh = data & 0xFFFFF;
      if (code == 4) e->kind = 16;
      if (code == 2) e->kind = 17;
      if (code == 3) e->kind = 18;
    } else if (top == 3) {
      const uint32_t slot = (data >> 16) & 0x1F;
      if (slot < 16) {
        e->kind = uint8_t(slot);
        e->v1 = uint16_t(data);
      } else {
        e->v2 = uint16_t(data);
      }
    } else if (top == 1) {
      // A sample header: the trace (slot below 16) or the block dump, then the
      // values two to a word, the first in the upper half.
      const uint32_t slot = (data >> 16) & 0x1F;
      const int32_t count = int32_t(data & 0xFFFF);
      const int32_t words = (count + 1) / 2;
      if (slot < 16) {
        e->traceOffset = traces->size();
        e->traceLength = uint32_t(count);
        for (int32_t k = 0; k < count && i + k / 2 < n; k++)
          traces->push_back(uint16_t(k % 2 == 0 ? w[i + k / 2] >> 16 : w[i + k / 2]));
      }
      i += words;
    }
  }
  e->timestamp = (uint64_t(tsh) << 28) | tsl;
}

void removeFolder(const std::string& path) {
  nftw(path.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
       FTW_DEPTH | FTW_PHYS);
}

}  // namespace

int32_t exportDecode(const std::string& raw, const std::vector<Setting>& settings, const std::string& simulator,
                     ExportData* out, std::string* why) {
  char tmpl[] = "/tmp/dacq-run-export-XXXXXX";
  if (!mkdtemp(tmpl)) {
    *why = "a private runtime folder cannot be made";
    return -1;
  }
  const std::string folder = tmpl;
  setenv("VUVIVI_RUNTIME_DIR", (folder + "/rt").c_str(), 1);
  int32_t result = -1;
  {
    QuietStdout quiet;
    if (runtimeDir() && netVarOpenStore() == 0) {
      for (const Setting& s : settings) {
        if (s.name == "SIM_Replay" || s.name == "PID_EXEC") continue;
        if (s.kind == "int") assignNetInt(s.name.c_str(), 0, 1, int32_t(strtol(s.value.c_str(), nullptr, 10)));
        if (s.kind == "string") assignNetString(s.name.c_str(), s.value.c_str());
      }
      netvarsInit();
      useReadOutThreads.store(1);  // events per board, as per-board threads format them
      traceLevel.store(0);
      if (simConfigure(replaySettings(simulator, raw).c_str()) == 0) {
        vuvivi_setup();
        vuvivi_go();
        result = 0;
      }
    }
  }
  if (result != 0) {
    *why = "the replay of " + raw + " could not be set up (see the messages above)";
    removeFolder(folder);
    return -1;
  }

  out->format = formatOption;
  for (int32_t b = 1; b <= 8; b++) {
    if (!modulePresent(b)) continue;
    out->boards++;
    out->traceCells = traceLength[b];
    const int32_t L = readoutWidth[b] == 4 ? 2 * traceLength[b] : traceLength[b];
    eventCount[b] = 0;
    QuietStdout quiet;
    while (vuvivi_data_ready(b) == 1) {
      eventFill[b] = 0;
      if (readBoardEvent(b) == 0) continue;
      const int32_t runWords = eventFill[b];
      // The same event once more in format 4, behind the run's words.
      const int32_t saved = formatOption;
      formatOption = 4;
      const int32_t w4 = formatEvent(b, DataOffset[b] - L, L, 0);
      formatOption = saved;
      ExportEvent e{};
      e.board = uint8_t(b);
      decodeFormat4(&eventBuffer[b][runWords], w4, &e, &out->traces);
      e.wordsOffset = out->words.size();
      if (runWords > 0) {
        if (formatOption == 3) out->words.push_back(format3EventWord(uint32_t(runWords)));
        out->words.insert(out->words.end(), eventBuffer[b], eventBuffer[b] + runWords);
        eventCount[b] += 1;
      }
      e.wordsLength = uint32_t(out->words.size() - e.wordsOffset);
      out->events.push_back(e);
    }
  }
  {
    QuietStdout quiet;
    vuvivi_stop();
  }
  removeFolder(folder);
  return 0;
}
