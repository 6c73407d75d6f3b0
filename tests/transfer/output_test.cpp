// Output blocks: framing of both formats, the flush rules, the repeat factor,
// both hand-overs, the counters, the busy guard and the stream open and close
// steps, each checked on what an in-test server receives in mode 3 (or 1).
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "acquisition/acquisition.h"
#include "control/control.h"
#include "monitor/monitor.h"
#include "test_net.h"
#include "transfer/transfer.h"
#include "transfer/wire.h"

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

// Live cells the output steps read, bound here so the tests own their values.
NetInt trace, txEnable, ebTxEnable, ignoreNull, multFactor;

struct Counters {
  int32_t v[16];
  Counters() {
    for (int i = 0; i < 16; i++) v[i] = statsValue(i);
  }
  int32_t delta(int i) const { return statsValue(i) - v[i]; }
};

// The word at index i of event e of board b: distinct for every event and word.
uint32_t eventWord(int32_t b, int e, int i) { return uint32_t(b) << 28 | uint32_t(e) << 16 | uint32_t(i); }

// A block as the server saw it (mode 3 or 1): its data words, from the header's data length.
struct SeenBlock {
  uint32_t sequence;
  uint32_t dataLength;
  std::vector<uint32_t> words;
};

SeenBlock decode(const Bytes& m) {
  SeenBlock s{getBE32(m.data() + 8), getBE32(m.data() + 16), {}};
  for (uint32_t i = 0; i + 4 <= s.dataLength; i += 4) s.words.push_back(getLE32(m.data() + 32 + i));
  return s;
}

class Output : public testing::Test {
 protected:
  static constexpr int32_t B = 2;
  std::unique_ptr<TestServer> server;

  void SetUp() override {
    resetStreams();
    traceVar = &trace;
    txEnableVar = &txEnable;
    ebTxEnableVar = &ebTxEnable;
    ignoreNullEventsVar = &ignoreNull;
    multFactorVar = &multFactor;
    trace = 0;
    txEnable = 1;
    ebTxEnable = 0;
    ignoreNull = 0;
    multFactor = 1;
  }
  void TearDown() override {
    closeTransferStream(B);
    threadRunning[B] = 0;
    resetStreams();
    tsServer[0] = 0;
  }

  // Lays out the output area for the format, buffer size and transfer mode and
  // opens board B's stream to a fresh in-test server.
  void configure(int32_t format, int32_t bufferSize, int32_t mode = 3) {
    formatOption = format;
    xferOption = mode;
    outputBufferSize = bufferSize;
    blockHeaderRoom = mode == 4 ? 0 : 32;
    blockDataLength = bufferSize - blockHeaderRoom;
    outputAreaInit();
    threadRunning[B] = 1;
    server = std::make_unique<TestServer>();
    server->blockBytes = bufferSize;
    server->reply = mode == 1;
    snprintf(tsServer, sizeof tsServer, "127.0.0.1");
    CaptureStdout();
    openTransferStream(tsServer, server->port() - B + 1, B);
    GetCapturedStdout();
  }

  // Puts event e of n words into board B's event buffer and appends it.
  void event(int e, int32_t n) {
    for (int32_t i = 0; i < n; i++) eventBuffer[B][i] = eventWord(B, e, i);
    eventLength[B] = n;
    xfer_event(B);
  }

  std::vector<SeenBlock> blocks(size_t n) {
    EXPECT_TRUE(server->waitMessages(1 + n));
    auto conns = server->connections();
    std::vector<SeenBlock> out;
    for (auto& c : conns)
      for (size_t i = 1; i < c.size(); i++) out.push_back(decode(c[i]));
    return out;
  }
};

// Expected block contents: events by index and length, format 3 behind the
// word (n + 1) * 2^18 + 0xFFFF, then the end marker.
std::vector<uint32_t> expectWords(int32_t format, const std::vector<std::pair<int, int32_t>>& events) {
  std::vector<uint32_t> w;
  for (auto [e, n] : events) {
    if (format == 3) w.push_back(uint32_t(n + 1) * 262144u + 0xFFFFu);
    for (int32_t i = 0; i < n; i++) w.push_back(eventWord(2, e, i));
  }
  w.push_back(format == 3 ? 0x0000FFFFu : 0xFFFFFFFFu);
  return w;
}

TEST_F(Output, FiveWordEventInFormat3) {
  configure(3, 65536);
  Counters before;
  event(0, 5);
  EXPECT_EQ(blockEvents[B], 1);
  EXPECT_EQ(blockFill[B], 6);
  dacq_int(B);
  auto seen = blocks(1);
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_EQ(seen[0].words.size(), 7u);
  EXPECT_EQ(seen[0].words[0], 0x0018FFFFu);
  // Read as 16-bit items: 0xFFFF, then the event's 24 bytes with its event word.
  EXPECT_EQ(seen[0].words[0] & 0xFFFF, 0xFFFFu);
  EXPECT_EQ(seen[0].words[0] >> 16, 24u);
  EXPECT_EQ(seen[0].words[6], 0x0000FFFFu);
  EXPECT_EQ(seen[0].dataLength, 28u);
  EXPECT_EQ(seen[0].words, expectWords(3, {{0, 5}}));
  EXPECT_EQ(before.delta(4), 1);
  EXPECT_EQ(before.delta(5), 28);
  EXPECT_EQ(before.delta(14), 0);
  EXPECT_EQ(blockFill[B], 0);
  EXPECT_EQ(blockEvents[B], 0);
}

// Flush rules. Each row appends events of the given lengths and lists the
// blocks the server must receive (event indices and lengths), and the data
// bytes of each block (end marker included).
struct FlushCase {
  const char* name;
  int32_t format;
  int32_t bufferSize;
  std::vector<int32_t> lengths;
  std::vector<std::vector<std::pair<int, int32_t>>> blocks;
  std::vector<uint32_t> bytes;
};

const FlushCase flushCases[] = {
    {"f4_one_event", 4, 65536, {5}, {{{0, 5}}}, {24}},
    // 16000 + 375 words and the marker make exactly 65504 bytes: the second event opens the next block.
    {"f4_exactly_full", 4, 65536, {16000, 375}, {{{0, 16000}}, {{1, 375}}}, {64004, 1504}},
    {"f4_one_word_less", 4, 65536, {16000, 374}, {{{0, 16000}, {1, 374}}}, {65500}},
    // Format 3: 15999 + 1 and 374 + 1 words and the marker make exactly 65504 bytes.
    {"f3_exactly_full", 3, 65536, {15999, 374}, {{{0, 15999}}, {{1, 374}}}, {64004, 1504}},
    {"f3_one_word_less", 3, 65536, {15999, 373}, {{{0, 15999}, {1, 373}}}, {65500}},
    // 1024-byte blocks (992 bytes of data): several flushes in a row.
    {"f4_small_blocks", 4, 1024, {100, 100, 100, 146, 1},
     {{{0, 100}, {1, 100}}, {{2, 100}, {3, 146}}, {{4, 1}}}, {804, 988, 8}},
};

class Flush : public Output, public testing::WithParamInterface<FlushCase> {};

TEST_P(Flush, EventsGoToTheRightBlocks) {
  const FlushCase& c = GetParam();
  configure(c.format, c.bufferSize);
  Counters before;
  for (size_t e = 0; e < c.lengths.size(); e++) event(int(e), c.lengths[e]);
  dacq_int(B);
  auto seen = blocks(c.blocks.size());
  ASSERT_EQ(seen.size(), c.blocks.size());
  uint32_t total = 0;
  for (size_t i = 0; i < seen.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].sequence, uint32_t(i));
    EXPECT_EQ(seen[i].dataLength, c.bytes[i]);
    EXPECT_EQ(seen[i].words, expectWords(c.format, c.blocks[i]));
    total += c.bytes[i];
  }
  EXPECT_EQ(before.delta(4), int32_t(c.blocks.size()));
  EXPECT_EQ(before.delta(5), int32_t(total));
}

INSTANTIATE_TEST_SUITE_P(Rules, Flush, testing::ValuesIn(flushCases),
                         [](const testing::TestParamInfo<FlushCase>& i) { return std::string(i.param.name); });

TEST_F(Output, RepeatFactor) {
  configure(3, 65536);
  multFactor = 3;
  event(0, 2);
  EXPECT_EQ(blockEvents[B], 3);
  multFactor = 0;
  event(1, 2);
  multFactor = -1;
  event(2, 2);
  EXPECT_EQ(blockEvents[B], 3);
  dacq_int(B);
  auto seen = blocks(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].words, expectWords(3, {{0, 2}, {0, 2}, {0, 2}}));

  // With the factor 0 alone nothing is appended, and the flush sends nothing.
  multFactor = 0;
  Counters before;
  event(3, 2);
  dacq_int(B);
  EXPECT_EQ(before.delta(4), 0);
  EXPECT_FALSE(server->waitMessages(3, 200));
}

TEST_F(Output, EmptyEventsAndOtherFormats) {
  configure(4, 65536);
  Counters before;
  event(0, 0);  // reaches the append step: counted in 6, nothing appended
  ignoreNull = 1;
  event(1, 0);  // refused by xfer_event itself
  EXPECT_EQ(before.delta(6), 2);
  EXPECT_EQ(blockFill[B], 0);
  formatOption = 7;
  event(2, 4);
  EXPECT_EQ(blockFill[B], 0);
  EXPECT_EQ(blockEvents[B], 0);
  dacq_int(B);
  EXPECT_EQ(before.delta(4), 0);
  EXPECT_FALSE(server->waitMessages(2, 200));  // the open message alone
}

TEST_F(Output, BothHandOvers) {
  configure(4, 65536);
  ebTxEnable = 1;
  Counters before;
  int32_t sentBefore = boardBlocksSent[B];
  event(0, 3);
  dacq_int(B);
  auto seen = blocks(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].words, seen[1].words);
  EXPECT_EQ(seen[1].sequence, 1u);
  EXPECT_EQ(before.delta(4), 1);
  EXPECT_EQ(before.delta(5), 16);
  EXPECT_EQ(before.delta(14), 0);
  EXPECT_EQ(boardBlocksSent[B] - sentBefore, 1);

  // DACQ_TxEnable switched off while events wait: only the second hand-over.
  event(1, 3);
  txEnable = 0;
  dacq_int(B);
  seen = blocks(3);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].words, expectWords(4, {{1, 3}}));
  EXPECT_EQ(before.delta(4), 2);
}

// Mode 1: a status of 5 counts in 14 and the block is not counted as
// delivered; the next block is sent and counted normally.
TEST_F(Output, NonZeroStatusCountsIn14) {
  configure(3, 4096, 1);
  server->script = [](int index) { return Reply{uint16_t(index == 1 ? 5 : 0), 32}; };
  Counters before;
  int32_t sentBefore = boardBlocksSent[B];
  trace = 1;
  CaptureStdout();
  event(0, 4);
  dacq_int(B);
  std::string out = GetCapturedStdout();
  trace = 0;
  EXPECT_EQ(before.delta(14), 1);
  EXPECT_EQ(before.delta(4), 0);
  EXPECT_EQ(before.delta(5), 0);
  EXPECT_EQ(boardBlocksSent[B] - sentBefore, 0);
  EXPECT_NE(out.find("xfer_event for event of length 4 - output buffer contains 0\n"), std::string::npos) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("xfer_block: calling transferTxData- address = 0x[0-9A-F]+; length = 24\n")))
      << out;
  EXPECT_NE(out.find("dacq_int: transferMultiTxData returned status = 5\n"), std::string::npos);

  event(1, 4);
  dacq_int(B);
  auto seen = blocks(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].sequence, 1u);
  EXPECT_EQ(seen[1].words, expectWords(3, {{1, 4}}));
  EXPECT_EQ(before.delta(4), 1);
  EXPECT_EQ(before.delta(14), 1);
  EXPECT_EQ(boardBlocksSent[B] - sentBefore, 1);
}

// A failed transfer inside the client answers 0: the block counts as delivered.
TEST_F(Output, LostBlockCountsAsDelivered) {
  configure(4, 4096);
  server->stop(true);
  ASSERT_TRUE(waitPeerGone(transferMultiSocket(B)));
  Counters before;
  event(0, 2);
  CaptureStderr();
  dacq_int(B);
  std::string err = GetCapturedStderr();
  EXPECT_NE(err.find("2: send() failed: \n"), std::string::npos) << err;
  EXPECT_EQ(before.delta(4), 1);
  EXPECT_EQ(before.delta(14), 0);
  EXPECT_EQ(blockFill[B], 0);
}

TEST_F(Output, EventLongerThanAnEmptyBlockIsDropped) {
  configure(4, 96);  // 64 bytes of data
  Counters before;
  CaptureStdout();
  event(0, 15);  // 15 words and the marker are 64 bytes: not below 64
  std::string out = GetCapturedStdout();
  EXPECT_EQ(out, "xfer_event: event of 15 words does not fit an output block of 64 bytes - dropped (1 so far)\n");
  EXPECT_EQ(blockFill[B], 0);
  EXPECT_EQ(blockEvents[B], 0);
  EXPECT_EQ(before.delta(STATS_EVENT_TOO_LONG), 1);
  event(1, 14);  // 60 bytes: fits
  dacq_int(B);
  auto seen = blocks(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].words, expectWords(4, {{1, 14}}));

  // A block with events in it is flushed first, then the long event is dropped.
  event(2, 3);
  CaptureStdout();
  event(3, 20);
  GetCapturedStdout();
  seen = blocks(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].words, expectWords(4, {{2, 3}}));
  EXPECT_EQ(before.delta(STATS_EVENT_TOO_LONG), 2);
  EXPECT_EQ(blockFill[B], 0);
}

TEST_F(Output, BusyGuardAndStoppedThread) {
  configure(4, 4096);
  event(0, 2);
  blockBusy[B] = 1;
  CaptureStdout();
  dacq_int(B);
  EXPECT_EQ(GetCapturedStdout(), "xfer_block busy\n");
  EXPECT_EQ(blockFill[B], 2);
  blockBusy[B] = 0;
  threadRunning[B] = 0;
  dacq_int(B);
  event(1, 2);
  EXPECT_EQ(blockFill[B], 2);  // neither flushed nor appended without a thread
  threadRunning[B] = 1;
  dacq_int(B);
  EXPECT_EQ(blocks(1).size(), 1u);
}

TEST_F(Output, StreamOpenUsesPortOfTheBoardAndCloses) {
  formatOption = 3;
  xferOption = 3;
  outputBufferSize = 8192;
  xferOverlap = 1;
  xferPriority = 2;
  TestServer s;
  s.blockBytes = 8192;
  snprintf(tsServer, sizeof tsServer, "127.0.0.1");
  // Board 3 connects to port + 2.
  CaptureStdout();
  EXPECT_EQ(openTransferStream(tsServer, s.port() - 2, 3), 0);
  std::string out = GetCapturedStdout();
  EXPECT_TRUE(s.waitConnections(1));
  EXPECT_EQ(out.rfind("Setting Transfer Block Size 8192\nSetting Transfer Mode 3\nSetting Overlap Mode 1\n"
                      "Setting nice 2\nTCP transfer library version 4.0\n", 0),
            0u)
      << out;
  EXPECT_EQ(transferStreams[3].port, s.port());
  EXPECT_NE(transferMultiSocket(3), 0);
  closeTransferStream(3);
  EXPECT_EQ(transferMultiSocket(3), 0);
  xferOverlap = 0;
  xferPriority = 0;

  // No server configured: no stream, no lines.
  tsServer[0] = 0;
  CaptureStdout();
  EXPECT_EQ(openTransferStream(tsServer, s.port() - 2, 3), 0);
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(transferMultiSocket(3), 0);
}

TEST_F(Output, TransferModeFourBlocksStartAtTheSlot) {
  configure(4, 2048, 4);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(blockStart[B]), outputArea + 2 * OUTPUT_SLOT_BYTES);
  event(0, 3);
  dacq_int(B);
  ASSERT_TRUE(server->waitMessages(2));
  auto conns = server->connections();
  const Bytes& m = conns[0][1];
  ASSERT_EQ(m.size(), 2048u);
  EXPECT_EQ(getLE32(m.data()), eventWord(B, 0, 0));
  EXPECT_EQ(getLE32(m.data() + 12), 0xFFFFFFFFu);
}

}  // namespace

namespace {

// With blocks in flight the sender parks when it has nothing to send; a block
// published while it sleeps wakes it, and so does the stop, which hands over
// the run's last block before the ring goes. Nothing is held back or sent twice.
TEST_F(Output, ParkedSenderWakesForABlockAndForTheStop) {
  configure(4, 4096);
  xferOverlap = 8;
  ASSERT_EQ(outputRingStart(B), 8);
  OutputRing& r = outputRing[B];
  Counters before;
  event(0, 10);
  dacq_int(B);
  ASSERT_EQ(blocks(1).size(), 1u);
  auto parkedAfter = [&](uint32_t parks) {
    for (int i = 0; i < 5000 && (r.senderParks.load() <= parks || r.senderParked.load() == 0); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return r.senderParks.load() > parks && r.senderParked.load() == 1;
  };
  ASSERT_TRUE(parkedAfter(0)) << "the sender never parked";
  const uint32_t parks = r.senderParks.load();
  event(1, 10);
  dacq_int(B);  // wakes the parked sender
  auto seen = blocks(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].words, expectWords(4, {{1, 10}}));
  ASSERT_TRUE(parkedAfter(parks)) << "the sender did not park again";
  event(2, 10);
  dacq_int(B);  // the run's last block, published just before the stop
  outputRingStop(B);
  seen = blocks(3);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].words, expectWords(4, {{2, 10}}));
  EXPECT_EQ(r.done.load(), 3u);
  EXPECT_EQ(r.boardParks.load(), 0u);  // the ring was never full
  EXPECT_EQ(before.delta(4), 3);
  xferOverlap = 0;
}

// A ring of three slots goes on past 2^32 blocks: every block gets the slot
// after its predecessor's (a 32-bit count gave block 2^32 the slot of block
// 2^32 - 1, still waiting to be sent) and arrives as it was written.
TEST_F(Output, RingOfThreeGoesOnPastTwoToThe32Blocks) {
  configure(4, 4096);
  xferOverlap = 3;
  const uint64_t first = (uint64_t(1) << 32) - 2;
  ASSERT_EQ(outputRingStart(B, first), 3);
  OutputRing& r = outputRing[B];
  for (int e = 0; e < 5; e++) {
    uint32_t* slot = blockStart[B];
    event(e, 10);
    dacq_int(B);
    EXPECT_NE(blockStart[B], slot) << "block " << e << " and the next share a slot";
  }
  outputRingStop(B);
  auto seen = blocks(5);
  ASSERT_EQ(seen.size(), 5u);
  for (int e = 0; e < 5; e++) EXPECT_EQ(seen[size_t(e)].words, expectWords(4, {{e, 10}})) << "block " << e;
  EXPECT_EQ(r.done.load(), first + 5);
  xferOverlap = 0;
}

}  // namespace
