// The main job, scripts/demo, on the programs of this build: a short run of
// four simulated boards reconciles to zero loss, exits 0 and leaves its
// summary and plots in the folder it names; a run with the receiver down is
// reported as a loss of exactly the blocks handed over.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/system/harness.h"

namespace {

TEST(Demo, ShortRunReportsNothingLostAndWritesItsResults) {
  sys::System s;  // for its temporary folder
  const std::string out = s.root + "/demo";
  std::string text, err;
  const int status = sys::runTool({"/usr/bin/env", "python3", std::string(DACQ_SOURCE_DIR) + "/scripts/demo",
                                   "--bin", DACQ_BIN_DIR, "--seconds", "2", "--rate", "20000", "--out", out},
                                  {}, &text, 120000, &err);
  EXPECT_EQ(status, 0) << text << err;
  EXPECT_NE(text.find("Nothing lost"), std::string::npos) << text;
  EXPECT_EQ(text.find("LOSS OR DIFFERENCE FOUND"), std::string::npos) << text;
  EXPECT_NE(text.find("events the boards produced (SIM_Events)                      160000"), std::string::npos)
      << "4 boards x 20000 events/s x 2 s\n" << text;
  for (const char* f : {"summary.txt", "summary.json", "receiver.json", "Stat.svg", "b1c0_V1.svg", "b1c0_V1.png"})
    EXPECT_TRUE(std::filesystem::exists(out + "/" + f)) << f;
  // The Co-60 lines came through the whole chain: the fitted peaks of board 1
  // channel 0's V1 (about 2500 events) lie within 1% of them in keV (the
  // twelfth column of the peak rows).
  const size_t from = text.find("fitted peaks of b1c0_V1:");
  ASSERT_NE(from, std::string::npos) << text;
  std::vector<double> kev;
  std::istringstream rows(text.substr(from));
  for (std::string row; std::getline(rows, row);) {
    std::istringstream cells(row);
    std::vector<std::string> cell;
    for (std::string c; cells >> c;) cell.push_back(c);
    if (cell.size() >= 18 && isdigit(static_cast<unsigned char>(cell[0][0]))) kev.push_back(std::stod(cell[11]));
  }
  for (double line : {1173.2, 1332.5}) {
    bool near = false;
    for (double k : kev) near = near || std::fabs(k - line) < 0.01 * line;
    EXPECT_TRUE(near) << line << " keV\n" << text;
  }
  const std::string json = sys::readFile(out + "/summary.json");
  EXPECT_NE(json.find("\"lost\": false"), std::string::npos) << json;
}

// With no receiver every block handed over is lost: the demo says so with
// the exact count (counter 40 equals counter 4) and exits 1.
TEST(Demo, RunWithTheReceiverDownIsALossOfEveryBlock) {
  sys::System s;
  const std::string out = s.root + "/demo";
  std::string text, err;
  const int status = sys::runTool({"/usr/bin/env", "python3", std::string(DACQ_SOURCE_DIR) + "/scripts/demo",
                                   "--bin", DACQ_BIN_DIR, "--seconds", "1", "--rate", "4000", "--boards", "2",
                                   "--receiver-down", "--quiet", "--out", out},
                                  {}, &text, 120000, &err);
  EXPECT_EQ(status, 1) << text << err;
  EXPECT_NE(text.find("LOSS OR DIFFERENCE FOUND"), std::string::npos) << text;
  // The row of the hand-overs and the problem line name the same number.
  const std::string row = "blocks handed over (DACQ_Stats 4)";
  size_t at = text.find(row);
  ASSERT_NE(at, std::string::npos) << text;
  const long handed = strtol(text.c_str() + at + row.size(), nullptr, 10);
  EXPECT_GT(handed, 0);
  EXPECT_NE(text.find("  - " + std::to_string(handed) + " blocks ("), std::string::npos) << text;
  EXPECT_NE(text.find(" handed over were never sent (DACQ_Stats 40 and 41)"), std::string::npos) << text;
  EXPECT_EQ(text.find("lost in flight"), std::string::npos) << text;
  const std::string json = sys::readFile(out + "/summary.json");
  EXPECT_NE(json.find("\"lost\": true"), std::string::npos) << json;
}

}  // namespace
