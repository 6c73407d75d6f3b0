// A run of four (or more) simulated boards streaming to ts-receiver, as the
// fault campaigns use it: the NetVars of a run, the figures read back at the
// end, and the reports counted in the system's standard error.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/reliability/harness.h"

namespace rel {

// DACQ_Stats indices the campaigns read.
constexpr int32_t ST_BLOCKS_DELIVERED = 4;  // hand-overs (blocks), whatever became of them
constexpr int32_t ST_BYTES_DELIVERED = 5;   // hand-overs (bytes)
constexpr int32_t ST_PASSES = 1;
constexpr int32_t ST_EMPTY_PASSES = 2;
constexpr int32_t ST_EVENTS = 13;
constexpr int32_t ST_NOT_ACCEPTED = 14;
constexpr int32_t ST_FAILED_READS = 22;
constexpr int32_t ST_FIXUPS = 23;
constexpr int32_t ST_NO_HEADER = 24;
constexpr int32_t ST_INCOMPLETE = 25;
constexpr int32_t ST_TRAILER1 = 28;
constexpr int32_t ST_TRAILER2 = 29;
constexpr int32_t ST_KIND17 = 32;
constexpr int32_t ST_KIND18 = 33;
constexpr int32_t ST_STEPBACK = 37;
constexpr int32_t ST_BLOCKS_NOT_SENT = 40;
constexpr int32_t ST_BYTES_NOT_SENT = 41;

struct RunSetup {
  int32_t boards = 4;
  int32_t xferOption = 3;        // transfer mode
  int32_t bufferKiB = 8;         // Output_BufferSize in KiB: small blocks, many of them
  int32_t trace = 64;            // 16 events fill a 4096-byte block exactly: no padding
  int64_t events = 0;            // per board
  int64_t rate = 0;              // events per second per board
  std::string simExtra;          // more RUZURAR_SIM settings, e.g. ";junk=0.01"
  int32_t pushEnable = 10;       // heartbeat pushes after 160 ms without a block
  int32_t overlap = 0;           // Xfer_Overlap: output blocks in flight per board
};

inline std::string simSettings(const RunSetup& s) {
  std::string devices;
  for (int32_t d = 0; d < s.boards; d++) devices += (d ? "," : "") + std::to_string(d);
  return "devices=" + devices + ";trace=" + std::to_string(s.trace) + ";events=" + std::to_string(s.events) +
         ";rate=" + std::to_string(s.rate) + s.simExtra;
}

inline std::vector<std::pair<std::string, std::string>> runNetVars(const RunSetup& s, int32_t basePort) {
  return {{"TS_Server", "\"127.0.0.1"},
          {"TS_Port", std::to_string(basePort)},
          {"Xfer_Option", std::to_string(s.xferOption)},
          {"Output_BufferSize", std::to_string(s.bufferKiB)},
          {"DACQ_TxEnable", "1"},
          {"DACQ_UseReadOutThreads", "1"},
          {"DACQ_PushEnable", std::to_string(s.pushEnable)},
          {"Xfer_Overlap", std::to_string(s.overlap)}};
}

// Lines of the transfer client that report a block lost on its way out.
inline int32_t reportedTransferFailures(const std::string& err) {
  return countLines(err, "send() failed") + countLines(err, "recv() failed") +
         countLines(err, "connect() failed") + countLines(err, "Server closed connection");
}

// Sum of one field over every stream of every receiver run.
inline int64_t sumField(const std::vector<std::map<int32_t, StreamFigures>>& runs, const std::string& key) {
  int64_t n = 0;
  for (const auto& run : runs)
    for (const auto& [stream, f] : run) {
      auto it = f.find(key);
      if (it != f.end()) n += it->second;
    }
  return n;
}

// Starts Go and waits for DACQ_State 2.
inline bool goRun(const Dacq& d) {
  if (d.exec({"reset"}).exitCode != 0) return false;
  if (d.exec({"go"}).exitCode != 0) return false;
  return waitUntil([&] { return d.state() == 2; }, 10);
}

// Waits until the boards have delivered all they will (SIM_Events stands still
// for half a second and the readout has taken every event of it). Returns the
// events delivered.
inline int64_t waitBoardsDone(const Dacq& d, int32_t boards, double seconds) {
  int64_t last = -1;
  auto deadline = Clock::now() + std::chrono::milliseconds(long(seconds * 1000));
  while (Clock::now() < deadline) {
    int64_t now = d.simEvents(boards);
    std::vector<int64_t> st = d.stats();
    if (now == last && st.size() == 128 && st[ST_EVENTS] + st[ST_EMPTY_PASSES] == now) return now;
    last = now;
    sleepSeconds(0.5);
  }
  return d.simEvents(boards);
}

// Waits until every event the boards delivered has been taken by the readout
// (SIM_Events = DACQ_Stats[13] + [2]) and the counters stand still, then stops.
// Returns the final counters.
inline std::vector<int64_t> drainAndStop(const Dacq& d, int32_t boards, int64_t expectedEvents,
                                         double seconds) {
  waitUntil(
      [&] {
        std::vector<int64_t> st = d.stats();
        return st.size() == 128 && d.simEvents(boards) == expectedEvents &&
               st[ST_EVENTS] + st[ST_EMPTY_PASSES] == expectedEvents;
      },
      seconds);
  sleepSeconds(0.3);  // the last pushes go out
  d.exec({"stop"});
  sleepSeconds(0.2);
  d.exec({"int"});  // publishes the counters at once
  return d.stats();
}

}  // namespace rel
