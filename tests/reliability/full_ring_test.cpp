// Eight output blocks in flight per board (Xfer_Overlap 8) while the receiver
// stops reading: the ring fills and the readout waits behind it. From there
// the receiver closes and comes back, or run control stops or terminates the
// system. What the fault costs is told, as with blocks sent in place.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "tests/reliability/campaign.h"

using namespace rel;

namespace {

// Two boards, 8 KiB blocks, fast enough that a frozen receiver fills the
// socket buffers and the ring within a second, long enough to outlast the test.
RunSetup fullRingSetup(int32_t mode) {
  RunSetup s;
  s.boards = 2;
  s.xferOption = mode;
  s.overlap = 8;
  s.rate = 50000;
  s.events = 150000;
  s.pushEnable = 0;
  return s;
}

// Waits until the readout stands still (the events counter does not move
// over 0.4 s) while the boards still have events: the ring is full and the
// board's thread waits for a free block. Returns the events read by then, -1
// when it never stood still.
int64_t waitReadoutBlocked(const Dacq& d, int64_t all, double seconds) {
  int64_t last = -1;
  auto deadline = Clock::now() + std::chrono::milliseconds(long(seconds * 1000));
  while (Clock::now() < deadline) {
    d.exec({"int"});
    std::vector<int64_t> st = d.stats();
    int64_t now = st.size() == 128 ? st[ST_EVENTS] + st[ST_EMPTY_PASSES] : -1;
    if (now == last && now > 0 && now < all) return now;
    last = now;
    sleepSeconds(0.4);
  }
  return -1;
}

// Starts a receiver and the system on fresh ports, goes, freezes the receiver
// and waits until the readout is held by the full ring; *blockedAt holds the
// events read by then.
void startAndFillRing(const RunSetup& s, TempDir& dir, Receiver& rx, Dacq& d, int32_t* base,
                      int64_t* blockedAt) {
  *base = freePortBase(s.boards);
  ASSERT_GT(*base, 0);
  ASSERT_TRUE(rx.start(dir, "0", *base, s.boards));
  ASSERT_TRUE(d.start(dir, simSettings(s), runNetVars(s, *base))) << d.child.out() << d.child.err();
  ASSERT_TRUE(goRun(d));
  sleepSeconds(0.3);
  ASSERT_EQ(kill(rx.child.pid, SIGSTOP), 0);
  *blockedAt = waitReadoutBlocked(d, s.boards * s.events, 20);
  ASSERT_GT(*blockedAt, 0) << "the readout never waited for the frozen receiver";
}

struct ModeCase {
  int32_t mode;
  const char* name;
};
void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class FullRing : public ::testing::TestWithParam<ModeCase> {};

// Frozen with the ring full, then ended (it closes every connection, the
// kernel drops what it had not read), then a new receiver on the same ports.
// Every event is read; every block lost on the way is reported, but for those
// the kernel took without an acknowledgement (mode 3), at most the socket
// buffers' worth.
TEST_P(FullRing, ReceiverThatStallsClosesAndReturnsCostsOnlyWhatIsReported) {
  const ModeCase c = GetParam();
  RunSetup s = fullRingSetup(c.mode);
  const int64_t all = s.boards * s.events;
  TempDir dir;
  int32_t base = 0;
  int64_t blockedAt = 0;
  auto rx = std::make_unique<Receiver>();
  Dacq d;
  ASSERT_NO_FATAL_FAILURE(startAndFillRing(s, dir, *rx, d, &base, &blockedAt));

  // Closes: SIGTERM is taken once it runs again.
  ASSERT_EQ(kill(rx->child.pid, SIGTERM), 0);
  ASSERT_EQ(kill(rx->child.pid, SIGCONT), 0);
  std::vector<std::map<int32_t, StreamFigures>> runs{rx->stop(SIGTERM)};
  sleepSeconds(0.3);  // blocks handed over now find no server
  rx = std::make_unique<Receiver>();
  ASSERT_TRUE(rx->start(dir, "1", base, s.boards));

  std::vector<int64_t> st = drainAndStop(d, s.boards, all, 60);
  runs.push_back(rx->stop(SIGINT));
  ASSERT_EQ(st.size(), 128u);
  EXPECT_EQ(st[ST_EVENTS] + st[ST_EMPTY_PASSES], all) << "events left unread";
  for (size_t r = 0; r < runs.size(); r++) {
    ASSERT_EQ(runs[r].size(), size_t(s.boards)) << "receiver run " << r << " left no summary";
    for (auto& [stream, f] : runs[r]) {
      EXPECT_EQ(f["malformed"], 0) << "run " << r << " stream " << stream;
      EXPECT_EQ(f["sequence_gaps"], 0) << "run " << r << " stream " << stream;
      EXPECT_GT(f["blocks"], 0) << "run " << r << " stream " << stream;
    }
  }
  const int64_t handed = st[ST_BLOCKS_DELIVERED];
  const int64_t arrived = sumField(runs, "blocks");
  const int64_t lost = handed - arrived;
  const int64_t reported = reportedTransferFailures(d.child.err());
  printf("[ campaign ] mode %d, ring of 8 full at %lld events: %lld blocks handed over, %lld arrived, "
         "%lld lost, %lld loss reports\n",
         c.mode, (long long)blockedAt, (long long)handed, (long long)arrived, (long long)lost, (long long)reported);
  EXPECT_GE(reported, s.boards) << "the closed connection went unreported on some stream";
  if (c.mode == 1) {
    // Each block waits for its acknowledgement: only reported blocks are lost,
    // and a reported one may have arrived just before the server went.
    EXPECT_LE(lost, reported);
    EXPECT_LE(reported, lost + s.boards);
  } else {
    // Blocks in the ring were never handed over: only what the kernel had
    // taken can die silently, at most both socket buffers (4 MiB each).
    EXPECT_LE(reported, lost);
    EXPECT_LE(lost - reported, s.boards * 2 * 4096 / s.bufferKiB) << "more lost silently than the buffers hold";
  }
  EXPECT_EQ(d.terminate(), 16);
}

// Stop while the ring is full waits, as it waits for a send in place, until
// the receiver reads again; then every block formatted arrives.
TEST_P(FullRing, StopWaitsForTheRingAndLosesNothing) {
  const ModeCase c = GetParam();
  RunSetup s = fullRingSetup(c.mode);
  TempDir dir;
  int32_t base = 0;
  int64_t blockedAt = 0;
  Receiver rx;
  Dacq d;
  ASSERT_NO_FATAL_FAILURE(startAndFillRing(s, dir, rx, d, &base, &blockedAt));

  RunResult stop;
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    stop = d.exec({"stop"}, 60);
    stopped = true;
  });
  sleepSeconds(1.5);
  EXPECT_FALSE(stopped.load()) << "Stop returned while blocks were still waiting in the ring";
  ASSERT_EQ(kill(rx.child.pid, SIGCONT), 0);
  stopper.join();
  EXPECT_EQ(stop.exitCode, 0);
  d.exec({"int"});
  std::vector<int64_t> st = d.stats();
  std::vector<std::map<int32_t, StreamFigures>> runs{rx.stop(SIGINT)};
  ASSERT_EQ(st.size(), 128u);
  EXPECT_GT(st[ST_EVENTS], 0);
  EXPECT_EQ(sumField(runs, "blocks"), st[ST_BLOCKS_DELIVERED]);
  EXPECT_EQ(sumField(runs, "events"), st[ST_EVENTS]);
  EXPECT_EQ(sumField(runs, "malformed"), 0);
  EXPECT_EQ(sumField(runs, "sequence_gaps"), 0);
  EXPECT_EQ(reportedTransferFailures(d.child.err()), 0) << d.child.err();
  EXPECT_EQ(d.terminate(), 16);
}

// Terminate --now ends the process at once, full ring or not; the receiver keeps a
// well-formed prefix of every stream.
TEST_P(FullRing, TerminateEndsAtOnceAndTheReceiverKeepsWholeBlocks) {
  const ModeCase c = GetParam();
  RunSetup s = fullRingSetup(c.mode);
  TempDir dir;
  int32_t base = 0;
  int64_t blockedAt = 0;
  Receiver rx;
  Dacq d;
  ASSERT_NO_FATAL_FAILURE(startAndFillRing(s, dir, rx, d, &base, &blockedAt));
  const auto t0 = Clock::now();
  EXPECT_EQ(d.terminate(true), 16);
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 5.0);
  ASSERT_EQ(kill(rx.child.pid, SIGCONT), 0);
  std::vector<std::map<int32_t, StreamFigures>> runs{rx.stop(SIGINT)};
  ASSERT_EQ(runs[0].size(), size_t(s.boards));
  EXPECT_EQ(sumField(runs, "malformed"), 0);
  EXPECT_EQ(sumField(runs, "sequence_gaps"), 0);
  EXPECT_GT(sumField(runs, "events"), 0);
  EXPECT_LE(sumField(runs, "events"), blockedAt);
}

INSTANTIATE_TEST_SUITE_P(Modes, FullRing, ::testing::Values(ModeCase{1, "mode1"}, ModeCase{3, "mode3"}),
                         [](const ::testing::TestParamInfo<ModeCase>& p) { return std::string(p.param.name); });

}  // namespace
