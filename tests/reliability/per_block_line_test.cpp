// The line the readout prints for every board block that ends in padding
// (trace length 40: 48 cells without a header per 4096-byte block) goes
// through the console stream from the board's thread: it folds to about a
// line a second per board, with or without blocks in flight, and every
// occurrence is either printed or counted in a "repeated" line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "tests/reliability/campaign.h"

using namespace rel;

namespace {

const std::string kLine = "Cannot find trace header - 48 is too big!!";

// Plain occurrences of the line and the sum of the counts of its folded lines.
void countOccurrences(const std::string& out, int64_t* plain, int64_t* folded, int64_t* foldedLines) {
  *plain = *folded = *foldedLines = 0;
  std::istringstream in(out);
  std::string line;
  const std::string repeated = kLine + " (repeated ";
  while (std::getline(in, line)) {
    if (line == kLine) {
      ++*plain;
    } else if (line.rfind(repeated, 0) == 0) {
      ++*foldedLines;
      *folded += atoll(line.c_str() + repeated.size());
    }
  }
}

class PerBlockLine : public ::testing::TestWithParam<int32_t> {};

TEST_P(PerBlockLine, FoldsAndEveryOccurrenceIsAccountedFor) {
  RunSetup s;
  s.boards = 2;
  s.trace = 40;
  s.rate = 20000;  // 800 blocks a second per board, each with its line
  s.events = 1000000;
  s.overlap = GetParam();
  TempDir dir;
  int32_t base = freePortBase(s.boards);
  ASSERT_GT(base, 0);
  Receiver rx;
  ASSERT_TRUE(rx.start(dir, "0", base, s.boards));
  Dacq d;
  ASSERT_TRUE(d.start(dir, simSettings(s), runNetVars(s, base))) << d.child.out() << d.child.err();
  ASSERT_TRUE(goRun(d));
  sleepSeconds(2.5);
  ASSERT_EQ(d.exec({"stop"}, 60).exitCode, 0);
  std::vector<int64_t> st = d.stats();
  ASSERT_EQ(st.size(), 128u);
  EXPECT_EQ(d.terminate(), 16);  // prints the counts still pending
  rx.stop(SIGINT);

  int64_t plain = 0, folded = 0, foldedLines = 0;
  countOccurrences(d.child.out(), &plain, &folded, &foldedLines);
  EXPECT_GT(st[ST_NO_HEADER], 1000) << "too few padded blocks to show folding";
  EXPECT_EQ(plain + folded, st[ST_NO_HEADER]) << d.child.out().substr(0, 2000);
  EXPECT_GE(plain, s.boards);
  EXPECT_GT(foldedLines, 0);
  // A board prints its first occurrence, then a count a second: a few lines
  // for a run of a few seconds, never one per block.
  EXPECT_LE(plain + foldedLines, int64_t(s.boards) * 12);
}

INSTANTIATE_TEST_SUITE_P(Overlap, PerBlockLine, ::testing::Values(0, 8),
                         [](const ::testing::TestParamInfo<int32_t>& p) {
                           return "overlap" + std::to_string(p.param);
                         });

}  // namespace
