// Shared set-up of the board tests: a fresh board list and module table over
// a freshly configured simulated driver, and captured console output.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "acquisition/acquisition.h"
#include "board/board.h"
#include "control/control.h"
#include "sim/sim.h"

inline const int boardRuntimeFolderReady = [] {
  char tmpl[] = "/tmp/board-test-XXXXXX";
  if (mkdtemp(tmpl)) setenv("VUVIVI_RUNTIME_DIR", (std::string(tmpl) + "/rt").c_str(), 1);
  return 0;
}();

// Empties the board list and the module table, as before the first scan.
inline void forgetBoards() {
  while (boardList) removeBoard(boardList->handle);
  adcBoardCount = 0;
  otherBoardCount = 0;
  boardsOpened = 0;
  boardsFound = 0;
  for (auto& h : moduleHandle) h = INVALID_HANDLE_VALUE;
}

// What f printed on standard output.
inline std::string printed(const std::function<void()>& f) {
  fflush(stdout);
  testing::internal::CaptureStdout();
  f();
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

inline int32_t recordCount() {
  int32_t n = 0;
  for (BoardRecord* r = boardList; r; r = r->next) n++;
  return n;
}

inline DeviceHandle openDevice(int32_t n) {
  char name[32];
  snprintf(name, sizeof name, "\\\\.\\RUZURAR_%d", n);
  return deviceOpen(name);
}

class BoardTest : public testing::Test {
 protected:
  // Configures the driver, forgets the boards and runs discovery quietly.
  void discover(const char* settings) {
    ASSERT_EQ(simConfigure(settings), 0);
    forgetBoards();
    printed([] { vuvivi_setup(); });
    simClearAccessLog();
  }
  void SetUp() override {
    traceLevel = 0;
    if (!pollTicksVar) pollTicksVar = getNetIntMem("DACQ_PollTicks");
    if (!delayTicksVar) delayTicksVar = getNetIntMem("DACQ_DelayTicks");
  }
  void TearDown() override {
    traceLevel = 0;
    forgetBoards();
  }
};

// The access log of a device as text lines "W 0x74 0x390000", for readable diffs.
inline std::vector<std::string> logLines(int32_t device) {
  std::vector<std::string> lines;
  char line[64];
  for (const SimAccess& a : simAccessLog(device)) {
    snprintf(line, sizeof line, "%c 0x%x 0x%x", a.op, a.reg, a.value);
    lines.push_back(line);
  }
  return lines;
}

inline std::string line(char op, uint32_t reg, uint32_t value) {
  char text[64];
  snprintf(text, sizeof text, "%c 0x%x 0x%x", op, reg, value);
  return text;
}
