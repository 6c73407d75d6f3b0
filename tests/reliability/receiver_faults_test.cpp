// Fault campaigns against the transport stream server: a receiver killed and
// restarted during a run of four boards (modes 1, 3 and 6), a receiver that
// answers with non-zero statuses, one that stalls, one that cuts its replies.
// Each campaign prints what was lost against what the fault had to cost.
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/reliability/campaign.h"

using namespace rel;

namespace {

// ---------------------------------------------------------------- receiver killed and restarted

struct OutageCase {
  int32_t xferOption;
  const char* name;
};

void PrintTo(const OutageCase& c, std::ostream* os) { *os << c.name; }

class ReceiverOutage : public ::testing::TestWithParam<OutageCase> {};

// The receiver is ended by SIGTERM: it closes every connection at once and the
// kernel resets those with unread data, as it does for a killed process, while
// its summary still tells what it received before.
TEST_P(ReceiverOutage, AcquisitionGoesOnAndEveryStreamReconnects) {
  const OutageCase& c = GetParam();
  RunSetup s;
  s.xferOption = c.xferOption;
  s.events = 0;   // the boards deliver until Stop ...
  s.rate = 4000;  // ... at a steady rate, however slowly the campaign runs
  constexpr int32_t kOutages = 3;

  TempDir dir;
  int32_t base = freePortBase(s.boards);
  ASSERT_GT(base, 0);
  std::vector<std::map<int32_t, StreamFigures>> runs;
  auto rx = std::make_unique<Receiver>();
  ASSERT_TRUE(rx->start(dir, "0", base, s.boards));
  Dacq d;
  ASSERT_TRUE(d.start(dir, simSettings(s), runNetVars(s, base))) << d.child.out() << d.child.err();
  ASSERT_TRUE(goRun(d));

  // Every stream of the receiver has blocks: the system is connected to it.
  auto allStreamsFed = [&](Receiver& r) {
    return waitUntil(
        [&] {
          std::map<int32_t, StreamFigures> f = r.snapshot();
          if (f.size() != size_t(s.boards)) return false;
          for (auto& [stream, x] : f)
            if (x["blocks"] == 0) return false;
          return true;
        },
        15);
  };
  int64_t eventsBefore = 0;
  for (int32_t k = 0; k < kOutages; k++) {
    ASSERT_TRUE(allStreamsFed(*rx)) << "not every stream reached receiver run " << k;
    sleepSeconds(0.3);
    runs.push_back(rx->stop(SIGTERM));
    std::vector<int64_t> st = d.stats();
    ASSERT_EQ(st.size(), 128u);
    EXPECT_GT(st[ST_EVENTS], eventsBefore) << "acquisition stalled before outage " << k;
    eventsBefore = st[ST_EVENTS];
    sleepSeconds(0.4);  // the outage: blocks flushed now find no server
    st = d.stats();
    EXPECT_EQ(d.state(), 2) << "the run left Going during outage " << k;
    EXPECT_GT(st[ST_EVENTS], eventsBefore) << "acquisition stalled during outage " << k;
    eventsBefore = st[ST_EVENTS];
    rx = std::make_unique<Receiver>();
    ASSERT_TRUE(rx->start(dir, std::to_string(k + 1), base, s.boards));
  }
  ASSERT_TRUE(allStreamsFed(*rx)) << "not every stream came back after the last outage";
  sleepSeconds(0.3);
  ASSERT_EQ(d.exec({"stop"}).exitCode, 0);
  d.exec({"int"});
  std::vector<int64_t> st = d.stats();
  runs.push_back(rx->stop(SIGINT));
  ASSERT_EQ(st.size(), 128u);
  std::string err = d.child.err();

  // Nothing was lost before the transfer: every event the boards delivered
  // was read, but for the rest of the block each board was reading at Stop.
  int64_t delivered = d.simEvents(s.boards), taken = st[ST_EVENTS] + st[ST_EMPTY_PASSES];
  EXPECT_LE(taken, delivered);
  EXPECT_LT(delivered - taken, 16 * s.boards);

  // Every connection of every receiver run began with a fresh sequence and
  // carried whole, well-formed blocks in order; every stream came back.
  for (size_t r = 0; r < runs.size(); r++) {
    ASSERT_EQ(runs[r].size(), size_t(s.boards)) << "receiver run " << r << " left no summary";
    for (auto& [stream, f] : runs[r]) {
      EXPECT_EQ(f["malformed"], 0) << "run " << r << " stream " << stream;
      EXPECT_EQ(f["sequence_gaps"], 0) << "run " << r << " stream " << stream;
      EXPECT_GE(f["connections"], 1) << "run " << r << " stream " << stream << " never reconnected";
      EXPECT_GT(f["blocks"], 0) << "run " << r << " stream " << stream;
      if (c.xferOption != 6) {
        EXPECT_EQ(f["open_messages"], f["connections"]) << "run " << r << " stream " << stream;
      }
    }
  }

  // Loss: blocks the system handed over against blocks that arrived. Each lost
  // block is either counted as not sent (40) or was in flight: sent, and gone
  // with the connection.
  int64_t handed = st[ST_BLOCKS_DELIVERED];
  int64_t arrived = sumField(runs, "blocks");
  int64_t lost = handed - arrived;
  int64_t notSent = st[ST_BLOCKS_NOT_SENT];
  int64_t inFlight = lost - notSent;
  int64_t reported = reportedTransferFailures(err);
  int64_t eventsLost = st[ST_EVENTS] - sumField(runs, "events");
  printf("[ campaign ] mode %d, %d outages x %d streams: %lld blocks handed over, %lld arrived, %lld lost "
         "(%lld counted not sent, %lld in flight), %lld loss reports; %lld of %lld events lost\n",
         c.xferOption, kOutages, s.boards, (long long)handed, (long long)arrived, (long long)lost,
         (long long)notSent, (long long)inFlight, (long long)reported, (long long)eventsLost,
         (long long)st[ST_EVENTS]);
  EXPECT_GE(lost, 0);
  EXPECT_GE(eventsLost, 0);
  EXPECT_GT(notSent, 0) << "blocks flushed while no server listened must count as not sent";
  EXPECT_GE(inFlight, 0) << "more blocks counted as not sent than were lost";
  EXPECT_LE(st[ST_BYTES_NOT_SENT], st[ST_BYTES_DELIVERED] - sumField(runs, "bytes"));
  EXPECT_GE(reported, kOutages * s.boards) << "an outage went unreported on some stream";
  if (c.xferOption == 1) {
    // With an acknowledgement per block at most one block per stream and
    // outage is in flight: every lost block is reported, and a reported one
    // may have arrived just before the server went.
    EXPECT_LE(lost, reported);
    EXPECT_LE(reported, lost + kOutages * s.boards);
    EXPECT_LE(inFlight, kOutages * s.boards);
  } else {
    // Without acknowledgements a block the kernel took may still die with the
    // connection: that is all the fault may cost beyond the reported ones.
    EXPECT_LE(reported, lost);
    // 64 blocks of 8 KiB (512 KiB a stream) is far more than the receiver ever
    // lags behind; one or two a stream and outage is what it costs here.
    EXPECT_LE(lost - reported, kOutages * s.boards * 64) << "more blocks lost silently than were in flight";
    EXPECT_LE(inFlight, kOutages * s.boards * 64) << "more blocks in flight than the socket buffers hold";
  }
  EXPECT_EQ(d.terminate(), 16);
}

INSTANTIATE_TEST_SUITE_P(Modes, ReceiverOutage,
                         ::testing::Values(OutageCase{1, "mode1"}, OutageCase{3, "mode3"}, OutageCase{6, "mode6"}),
                         [](const ::testing::TestParamInfo<OutageCase>& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------- a receiver that stops reading

class ReceiverStopsReading : public ::testing::TestWithParam<OutageCase> {};

// The receiver is frozen (SIGSTOP) for three seconds: it reads nothing, its
// connections stay open. Without acknowledgements the socket buffers take
// what is sent meanwhile, or the sends wait; either way nothing is lost and
// nothing is reported once it reads again.
TEST_P(ReceiverStopsReading, CostsTimeButNoData) {
  const OutageCase& c = GetParam();
  RunSetup s;
  s.xferOption = c.xferOption;
  s.events = 16000;
  s.rate = 4000;
  TempDir dir;
  int32_t base = freePortBase(s.boards);
  ASSERT_GT(base, 0);
  Receiver rx;
  ASSERT_TRUE(rx.start(dir, "0", base, s.boards));
  Dacq d;
  ASSERT_TRUE(d.start(dir, simSettings(s), runNetVars(s, base)));
  ASSERT_TRUE(goRun(d));
  sleepSeconds(0.5);
  ASSERT_EQ(kill(rx.child.pid, SIGSTOP), 0);
  int64_t before = d.stats().at(ST_EVENTS);
  sleepSeconds(3);
  int64_t during = d.stats().at(ST_EVENTS) - before;
  EXPECT_EQ(d.state(), 2);
  ASSERT_EQ(kill(rx.child.pid, SIGCONT), 0);
  std::vector<int64_t> st = drainAndStop(d, s.boards, s.boards * s.events, 30);
  std::map<int32_t, StreamFigures> run = rx.stop();
  ASSERT_EQ(st.size(), 128u);
  std::vector<std::map<int32_t, StreamFigures>> runs{run};
  printf("[ campaign ] mode %d, receiver frozen 3 s: %lld events read meanwhile; %lld blocks handed over, "
         "%lld arrived; %lld of %lld events arrived\n",
         c.xferOption, (long long)during, (long long)st[ST_BLOCKS_DELIVERED], (long long)sumField(runs, "blocks"),
         (long long)sumField(runs, "events"), (long long)st[ST_EVENTS]);
  EXPECT_EQ(st[ST_EVENTS] + st[ST_EMPTY_PASSES], s.boards * s.events);
  EXPECT_EQ(sumField(runs, "blocks"), st[ST_BLOCKS_DELIVERED]);
  EXPECT_EQ(sumField(runs, "events"), st[ST_EVENTS]);
  EXPECT_EQ(sumField(runs, "connections"), s.boards);
  EXPECT_EQ(sumField(runs, "malformed"), 0);
  EXPECT_EQ(sumField(runs, "sequence_gaps"), 0);
  EXPECT_EQ(reportedTransferFailures(d.child.err()), 0) << d.child.err();
  EXPECT_EQ(st[ST_BLOCKS_NOT_SENT], 0) << "a 3 s freeze is within the send time limit";
  EXPECT_EQ(d.terminate(), 16);
}

INSTANTIATE_TEST_SUITE_P(Modes, ReceiverStopsReading,
                         ::testing::Values(OutageCase{3, "mode3"}, OutageCase{6, "mode6"}),
                         [](const ::testing::TestParamInfo<OutageCase>& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------- misbehaving receivers (mode 1)

struct PeerCase {
  const char* name;
  std::vector<std::string> receiverArgs;
  // What the campaign expects of the figures.
  bool everyReplyRejected;  // --status: every reply non-zero, open messages included
  bool repliesCut;          // replies cut short: the server closes, the client reconnects
};

void PrintTo(const PeerCase& c, std::ostream* os) { *os << c.name; }

class MisbehavingReceiver : public ::testing::TestWithParam<PeerCase> {};

TEST_P(MisbehavingReceiver, BlocksAreCountedAsTheServerAnswered) {
  const PeerCase& c = GetParam();
  RunSetup s;
  s.xferOption = 1;
  s.events = 6000;
  s.rate = 6000;
  TempDir dir;
  int32_t base = freePortBase(s.boards);
  ASSERT_GT(base, 0);
  Receiver rx;
  ASSERT_TRUE(rx.start(dir, "0", base, s.boards, c.receiverArgs));
  Dacq d;
  ASSERT_TRUE(d.start(dir, simSettings(s), runNetVars(s, base)));
  ASSERT_TRUE(goRun(d));
  std::vector<int64_t> st = drainAndStop(d, s.boards, s.boards * s.events, 30);
  EXPECT_EQ(d.state(), 1);
  std::map<int32_t, StreamFigures> run = rx.stop(SIGINT);
  ASSERT_EQ(st.size(), 128u);
  ASSERT_EQ(run.size(), size_t(s.boards));
  std::vector<std::map<int32_t, StreamFigures>> runs{run};
  std::string err = d.child.err();

  int64_t arrived = sumField(runs, "blocks"), rejected = sumField(runs, "nonzero_replies");
  int64_t connections = sumField(runs, "connections");
  int64_t closedLines = countLines(err, "Server closed connection");
  printf("[ campaign ] %s: %lld blocks arrived, %lld counted delivered, %lld not accepted, %lld non-zero "
         "replies, %lld connections, %lld events of %lld arrived\n",
         c.name, (long long)arrived, (long long)st[ST_BLOCKS_DELIVERED], (long long)st[ST_NOT_ACCEPTED],
         (long long)rejected, (long long)connections, (long long)sumField(runs, "events"),
         (long long)st[ST_EVENTS]);

  // The boards' events were all read, and every one of them reached the
  // server: a status, a stall or a cut reply costs no data.
  EXPECT_EQ(st[ST_EVENTS] + st[ST_EMPTY_PASSES], s.boards * s.events);
  EXPECT_EQ(sumField(runs, "events"), st[ST_EVENTS]);
  EXPECT_EQ(sumField(runs, "malformed"), 0);
  EXPECT_EQ(sumField(runs, "sequence_gaps"), 0);
  // Every block that arrived is either counted delivered or not accepted, and
  // none counts as not sent: each left whole, whatever the reply.
  EXPECT_EQ(st[ST_BLOCKS_DELIVERED] + st[ST_NOT_ACCEPTED], arrived);
  EXPECT_EQ(st[ST_BLOCKS_NOT_SENT], 0);
  if (c.everyReplyRejected) {
    EXPECT_EQ(st[ST_BLOCKS_DELIVERED], 0);
    EXPECT_EQ(rejected, st[ST_NOT_ACCEPTED] + sumField(runs, "open_messages"));
  } else if (!c.repliesCut) {
    // Block replies only: the open message is each stream's first message.
    EXPECT_EQ(rejected, st[ST_NOT_ACCEPTED]);
  }
  if (c.repliesCut) {
    EXPECT_GT(closedLines, 0);
    // Each cut reply ends a connection; all but possibly the last of a stream
    // were reopened by the next block.
    EXPECT_GE(closedLines, connections - s.boards);
    EXPECT_LE(closedLines, connections);
    EXPECT_EQ(sumField(runs, "open_messages"), connections);
  } else {
    EXPECT_EQ(closedLines, 0);
    EXPECT_EQ(connections, s.boards);
    EXPECT_EQ(reportedTransferFailures(err), 0) << err;
  }
  EXPECT_EQ(d.terminate(), 16);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, MisbehavingReceiver,
    ::testing::Values(
        PeerCase{"every_reply_status_3", {"--status", "3"}, true, false},
        PeerCase{"every_7th_reply_status_5", {"--fault-every", "7", "--fault-status", "5"}, false, false},
        PeerCase{"stalls_2s_every_150th", {"--fault-every", "150", "--fault-status", "0", "--stall", "2000"},
                 false, false},
        PeerCase{"cuts_every_9th_reply_to_2_bytes", {"--fault-every", "9", "--cut-reply", "2"}, false, true},
        PeerCase{"cuts_every_9th_reply_to_5_bytes", {"--fault-every", "9", "--cut-reply", "5"}, false, true}),
    [](const ::testing::TestParamInfo<PeerCase>& p) { return std::string(p.param.name); });

}  // namespace
