// The spectrum actions of a running vuvivi-dacq, driven by dacq-exec, with
// dacq-spectra looking at the counts while the simulated board is Going.
#include <gtest/gtest.h>

#include <sstream>

#include "tests/support/dacq_process.h"

namespace {

using namespace dacqtest;

// Total counts of the named spectrum from "dacq-spectra list", or -1.
long long listedTotal(const DacqProcess& p, const std::string& name) {
  RunResult r = runProgram({binPath("dacq-spectra"), "list"}, p.rt.dir);
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string n;
    long long channels, total;
    if (words >> n >> channels >> total && n == name) return total;
  }
  return -1;
}

std::vector<long long> statsOf(const DacqProcess& p) {
  std::istringstream words(p.get("DACQ_Stats"));
  std::vector<long long> v;
  for (long long x; words >> x;) v.push_back(x);
  return v;
}

TEST(SpectrumActions, DefineCountReleaseAndReadWhileGoing) {
  DacqProcess p;
  for (const char* name : {"pattern", "v1", "trace"})
    ASSERT_EQ(runProgram({binPath("dacq-spectra"), "create", name, "16384"}, p.rt.dir).exitCode, 0);
  p.exec({"set", "DACQ_HistEnable", "1"});
  p.exec({"set", "DACQ_Trace", "1"});
  ASSERT_TRUE(p.startReady({"RUZURAR_SIM=devices=0;trace=20;rate=20000;seed=5"})) << p.err();
  ASSERT_EQ(p.exec({"setup"}).exitCode, 0);
  ASSERT_TRUE(p.waitFor("Spectra table initialised\n"));

  // One spectrum from a parameter text, two from a definition file (where the
  // second definition's missing shift is the first's).
  size_t mark = p.out().size();
  ASSERT_EQ(p.exec({"define-spectrum", "pattern 0 0 0 0"}).exitCode, 0);
  writeFile(p.rt.base + "/defs", "v1 1 0 0 3\ntrace 257 0x0 010\n");
  ASSERT_EQ(p.exec({"read-spectra", p.rt.base + "/defs"}).exitCode, 0);
    p.waitFor("offset=8 shift=3) setup and zeroed\n", mark);
  std::string printed = p.out().substr(mark);
  EXPECT_TRUE(inOrder(printed, {"Spectrum pattern 0x", " 16384 (group=0 item=0 offset=0 shift=0) setup and zeroed\n",
                                "Spectrum v1 0x", " 16384 (group=1 item=0 offset=0 shift=3) setup and zeroed\n",
                                "Spectrum trace 0x", " 16384 (group=257 item=0 offset=8 shift=3) setup and zeroed\n"}))
      << printed;

  p.exec({"set", "DACQ_Trace", "0"});  // no per-event lines while Going
  ASSERT_EQ(p.exec({"reset"}).exitCode, 0);  // Go is taken from Reset/Stopped
  ASSERT_EQ(p.exec({"go"}).exitCode, 0);
  auto counting = [&] { return listedTotal(p, "v1") > 50 && listedTotal(p, "pattern") > 500; };
  for (int k = 0; k < 500 && !counting(); k++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(counting()) << "counts seen live: v1 " << listedTotal(p, "v1");

  // Released while Going: its counts stop where they are.
  p.exec({"set", "DACQ_Trace", "1"});
  mark = p.out().size();
  ASSERT_EQ(p.exec({"release-spectrum", "v1"}).exitCode, 0);
  ASSERT_EQ(p.exec({"release-spectrum", "v1"}).exitCode, 4);  // refused: released already
  p.waitFor("not released because not allocated\n", mark);
  EXPECT_TRUE(inOrder(p.out().substr(mark), {"Spectrum v1 now released\n",
                                             "Spectrum v1 not released because not allocated\n"}))
      << p.out().substr(mark);
  p.exec({"set", "DACQ_Trace", "0"});
  const long long frozen = listedTotal(p, "v1");
  const long long patternBefore = listedTotal(p, "pattern");
  for (int k = 0; k < 500 && listedTotal(p, "pattern") == patternBefore; k++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GT(listedTotal(p, "pattern"), patternBefore) << "counting went on";
  EXPECT_EQ(listedTotal(p, "v1"), frozen);

  ASSERT_EQ(p.exec({"stop"}).exitCode, 0);
  // The pattern spectrum counted 5 addresses of every standard event in
  // range and 3 of every sync event; the counters, published within a
  // heartbeat after the run, say how many of each were taken.
  const long long pattern = listedTotal(p, "pattern");
  auto predicted = [&] {
    std::vector<long long> stats = statsOf(p);
    return stats.size() == 128 ? 5 * (stats[13] - stats[31]) + 3 * stats[31] : -1;
  };
  for (int k = 0; k < 1000 && predicted() != pattern; k++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(predicted(), pattern);
  EXPECT_GT(pattern, 500);
  RunResult trace = runProgram({binPath("dacq-spectra"), "show", "trace"}, p.rt.dir);
  EXPECT_NE(trace.out.find("32 channels hold counts, from channel 0 to 31"), std::string::npos)
      << trace.out;

  p.exec({"set", "DACQ_Trace", "1"});
  mark = p.out().size();
  ASSERT_EQ(p.exec({"release-all"}).exitCode, 0);
  EXPECT_TRUE(p.waitFor("All spectra now released\n", mark));
  p.exec({"terminate"});
  EXPECT_EQ(p.waitExit(10), 16);
}

}  // namespace
