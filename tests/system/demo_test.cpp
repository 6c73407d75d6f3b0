// The main job, scripts/demo, on the programs of this build: a short run of
// four simulated boards reconciles to zero loss, exits 0 and leaves its
// summary and plots in the folder it names.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/system/harness.h"

namespace {

TEST(Demo, ShortRunReportsNothingLostAndWritesItsResults) {
  sys::System s;  // for its temporary folder
  const std::string out = s.root + "/demo";
  std::string text, err;
  const int status = sys::runTool({"/usr/bin/env", "python3", std::string(DACQ_SOURCE_DIR) + "/scripts/demo",
                                   "--bin", DACQ_BIN_DIR, "--seconds", "2", "--rate", "5000", "--out", out},
                                  {}, &text, 120000, &err);
  EXPECT_EQ(status, 0) << text << err;
  EXPECT_NE(text.find("Nothing lost"), std::string::npos) << text;
  EXPECT_EQ(text.find("LOSS OR DIFFERENCE FOUND"), std::string::npos) << text;
  EXPECT_NE(text.find("events the boards produced (SIM_Events)                       40000"), std::string::npos)
      << "4 boards x 5000 events/s x 2 s\n" << text;
  for (const char* f : {"summary.txt", "summary.json", "receiver.json", "Stat.svg", "b1c0_V1.svg"})
    EXPECT_TRUE(std::filesystem::exists(out + "/" + f)) << f;
  const std::string json = sys::readFile(out + "/summary.json");
  EXPECT_NE(json.find("\"lost\": false"), std::string::npos) << json;
}

}  // namespace
