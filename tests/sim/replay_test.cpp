// Replay: the simulated boards serve the blocks of a recorded raw-data file,
// each board its own blocks in their order, as the board index gives them.
#include <unistd.h>

#include <fstream>

#include "reader.h"

namespace {

struct Recording {
  std::string dir, raw;
  std::vector<std::vector<uint32_t>> blocks[3];  // per board 1, 2 as read
};

void writeBytes(const std::string& path, const void* data, size_t n) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(static_cast<const char*>(data), std::streamsize(n));
}

// Records devices 0 and 3 (boards 1 and 2) into one raw file in a mixed
// reading order, with its board index, as the system stores them.
Recording record(bool withIndex) {
  Recording r;
  char tmpl[] = "/tmp/sim-replay-XXXXXX";
  r.dir = mkdtemp(tmpl);
  r.raw = r.dir + "/raw.dat";
  EXPECT_EQ(simConfigure("devices=0,3;trace=40;seed=11"), 0);
  RawBoard one(0), two(3);
  one.start();
  two.start();
  const int order[] = {1, 1, 2, 1, 2, 2, 2, 1, 1, 2, 1};
  std::string bytes, index;
  for (int board : order) {
    RawBoard& b = board == 1 ? one : two;
    std::vector<uint32_t> words;
    EXPECT_TRUE(b.ready());
    EXPECT_GT(b.readBlock(words), 0);
    b.ack();
    r.blocks[board].push_back(words);
    bytes.append(reinterpret_cast<const char*>(words.data()), 4096);
    index.push_back(char(board));
  }
  writeBytes(r.raw, bytes.data(), bytes.size());
  if (withIndex) writeBytes(r.raw + ".boards", index.data(), index.size());
  return r;
}

// Every block the board serves until it has none left.
std::vector<std::vector<uint32_t>> serve(RawBoard& b, int32_t limit = 100) {
  std::vector<std::vector<uint32_t>> got;
  while (int32_t(got.size()) < limit && b.ready()) {
    std::vector<uint32_t> words;
    if (b.readBlock(words) <= 0) break;
    b.ack();
    got.push_back(words);
  }
  return got;
}

TEST(SimReplay, EachBoardServesItsRecordedBlocksInOrder) {
  Recording r = record(true);
  uint64_t recorded = simEventsGenerated(0) + simEventsGenerated(3);
  ASSERT_EQ(simConfigure(("devices=0,3;trace=40;seed=99;replay=" + r.raw).c_str()), 0);
  RawBoard one(0), two(3);
  one.start();
  two.start();
  EXPECT_EQ(serve(two), r.blocks[2]);
  EXPECT_EQ(serve(one), r.blocks[1]);
  EXPECT_FALSE(one.ready()) << "no more data after the last recorded block";
  // The counts come from the replayed blocks' own events.
  EXPECT_EQ(simEventsGenerated(0) + simEventsGenerated(3), recorded);
  EXPECT_EQ(simCount(0, "blocks"), r.blocks[1].size());
  EXPECT_EQ(simProtocolViolations(0) + simProtocolViolations(3), 0);
  // A new start serves the file again from its first block.
  one.start();
  std::vector<std::vector<uint32_t>> again = serve(one);
  EXPECT_EQ(again, r.blocks[1]);
}

TEST(SimReplay, NetVarNamesTheFileAtEachStart) {
  Recording r = record(false);
  std::vector<std::vector<uint32_t>> all = r.blocks[1];
  ASSERT_EQ(simConfigure("devices=5;trace=40"), 0);
  assignNetString("SIM_Replay", r.raw.c_str());
  RawBoard b(5);
  b.start();
  std::vector<std::vector<uint32_t>> got = serve(b);
  // Without an index the one board serves every block, in the file's order.
  ASSERT_EQ(got.size(), 11u);
  EXPECT_EQ(got[0], r.blocks[1][0]);
  EXPECT_EQ(got[2], r.blocks[2][0]);
  assignNetString("SIM_Replay", "");
  b.start();
  std::vector<uint32_t> words;
  ASSERT_TRUE(b.ready()) << "generated data again";
  ASSERT_GT(b.readBlock(words), 0);
  EXPECT_NE(words, r.blocks[1][0]);
}

TEST(SimReplay, FilesThatCannotBeReplayedAreSaidAndServeNothing) {
  Recording r = record(false);
  writeBytes(r.dir + "/odd.dat", "abc", 3);
  writeBytes(r.dir + "/short.dat", std::string(8192, '\0').data(), 8192);
  writeBytes(r.dir + "/short.dat.boards", "\1", 1);
  struct Case {
    std::string settings, message;
  } cases[] = {
      {"devices=0,3;replay=" + r.raw, "has no board index"},
      {"devices=0;replay=" + r.dir + "/missing.dat", "cannot be opened"},
      {"devices=0;replay=" + r.dir + "/odd.dat", "is not whole blocks"},
      {"devices=0;replay=" + r.dir + "/short.dat", "one byte per block"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    ASSERT_EQ(simConfigure(c.settings.c_str()), 0);
    RawBoard b(0);
    testing::internal::CaptureStderr();
    b.start();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_NE(err.find("delivers nothing"), std::string::npos) << err;
    EXPECT_FALSE(b.ready());
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(simConfigure("devices=0;replay="), -1) << "an empty file name is refused";
  testing::internal::GetCapturedStderr();
}

}  // namespace
