// The statistics counters: exact sums from many threads, wrapping, publishing
// into DACQ_Stats and clearing.
#include <gtest/gtest.h>

#include <algorithm>

#include <climits>
#include <thread>
#include <vector>

#include "control/control.h"
#include "monitor/monitor.h"

namespace {

// Points DACQ_Stats at cells of the test's own, so the test sees exactly what
// was published, and starts from cleared rows.
class Counters : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < STATS_COUNTERS; i++) {
      saved[i] = statsSlots[i];
      statsSlots[i] = &slots[i];
    }
    statsReset();
  }
  void TearDown() override {
    for (int i = 0; i < STATS_COUNTERS; i++) statsSlots[i] = saved[i];
    statsRow = 0;
  }
  NetInt slots[STATS_COUNTERS];
  NetInt* saved[STATS_COUNTERS];
};

// Eight acquisition threads count on their own rows (or, in the shared case,
// all on row 0) while the main thread counts on row 0 and two publishers run:
// every published and summed value is the exact total.
TEST_F(Counters, SumsAreExactWithEightCountingThreadsAndConcurrentPublishers) {
  struct Case { const char* id; bool ownRows; };
  for (const Case c : {Case{"row per board", true}, Case{"one shared row", false}}) {
    SCOPED_TRACE(c.id);
    SetUp();
    constexpr int kAdds = 100000;
    std::atomic<bool> done{false};
    std::vector<std::thread> publishers;
    for (int p = 0; p < 2; p++)
      publishers.emplace_back([&] { while (!done.load()) publishStatistics(); });
    std::vector<std::thread> boards;
    for (int b = 1; b <= 8; b++) {
      boards.emplace_back([&, b] {
        statsRow = c.ownRows ? b : 0;
        for (int n = 0; n < kAdds; n++) {
          statsAdd(1);
          statsAdd(5, 4096);
          statsAdd(13, b);  // board b adds b each time
        }
      });
    }
    for (int n = 0; n < kAdds; n++) statsAdd(1);  // the main thread, row 0
    for (auto& t : boards) t.join();
    done = true;
    for (auto& t : publishers) t.join();
    publishStatistics();

    // 9 counting threads x 100000 passes; 8 x 100000 x 4096 = 3276800000
    // bytes passes 2^31 and reads as 3276800000 - 2^32 = -1018167296;
    // 100000 x (1+2+...+8) = 3600000.
    const int32_t expected[][2] = {{1, 900000}, {5, -1018167296}, {13, 3600000}, {0, 0}, {127, 0}};
    for (auto [index, value] : expected) {
      EXPECT_EQ(statsValue(index), value) << "counter " << index;
      EXPECT_EQ(slots[index].load(), value) << "DACQ_Stats " << index;
    }
  }
}

// A counter is the wrapping sum of its rows, whichever rows the parts sit in.
TEST_F(Counters, ValueWrapsLikeOneThirtyTwoBitCounter) {
  struct Case { const char* id; int32_t row1; int32_t row2; int32_t row8; int32_t value; };
  const Case cases[] = {
      {"max plus one", INT32_MAX, 1, 0, INT32_MIN},
      {"wraps to zero", INT32_MIN, INT32_MIN, 0, 0},
      {"negative adds", -5, 3, -1, -3},
      {"three rows past max", 2000000000, 2000000000, 294967296, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    SetUp();
    statsRow = 1; statsAdd(7, c.row1);
    statsRow = 2; statsAdd(7, c.row2);
    statsRow = 8; statsAdd(7, c.row8);
    EXPECT_EQ(statsValue(7), c.value);
  }
}

TEST_F(Counters, PublishWritesEveryCounterIntoItsCell) {
  for (int i = 0; i < STATS_COUNTERS; i++) {
    slots[i] = -77;  // whatever was there before
    statsRow = i % STATS_ROWS;
    statsAdd(i, 3 * i);
  }
  publishStatistics();
  for (int i = 0; i < STATS_COUNTERS; i++) EXPECT_EQ(slots[i].load(), 3 * i) << i;
}

TEST_F(Counters, ClearZeroesEveryCounterAndCellAndSaysSo) {
  int32_t all = 0;
  for (int r = 0; r < STATS_ROWS; r++) {
    statsRow = r;
    for (int i = 0; i < STATS_COUNTERS; i++) statsAdd(i, r + 1);
    all += r + 1;
  }
  publishStatistics();
  ASSERT_EQ(slots[100].load(), all);
  ASSERT_EQ(statsBoardValue(3, 100), (3 + 1) + (STATS_SENDER_ROW0 + 3 + 1));  // the board's row and its sender's

  testing::internal::CaptureStdout();
  clearStatistics();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Data Acquisition Statistics counters now cleared\n");
  for (int i = 0; i < STATS_COUNTERS; i++) {
    EXPECT_EQ(slots[i].load(), 0) << i;
    EXPECT_EQ(statsValue(i), 0) << i;
    for (int b = 1; b <= 8; b++) EXPECT_EQ(statsBoardValue(b, i), 0) << b << " " << i;
  }
  // Counting goes on from zero after a clear.
  statsRow = 4;
  statsAdd(16, 2);
  EXPECT_EQ(statsValue(16), 2);
  EXPECT_EQ(statsBoardValue(4, 16), 2);
}

// A board's thread and its sender count at full speed into their own rows,
// without a locked add: none of their counts is lost, and a clear made while
// they count takes (what was counted before it is gone), as it would with
// atomic adds.
TEST_F(Counters, BoardAndSenderRowsLoseNoCountAndAClearWhileCountingTakes) {
  constexpr int32_t N = 2000000;
  auto countFrom = [](int32_t row) {
    return std::thread([row] {
      statsRow = row;
      for (int32_t k = 0; k < N; k++) statsAdd(16);
      statsRow = 0;
    });
  };
  for (bool clearHalfway : {false, true}) {
    SCOPED_TRACE(clearHalfway);
    statsClear();
    const int32_t before = statsValue(16);
    std::thread board = countFrom(3), sender = countFrom(STATS_SENDER_ROW0 + 3);
    if (clearHalfway) {
      while (statsValue(16) - before < N) std::this_thread::yield();
      statsClear();
    }
    board.join();
    sender.join();
    if (clearHalfway) {
      EXPECT_GE(statsValue(16), 0);
      EXPECT_LE(statsValue(16), N) << "the clear made while counting was lost";
    } else {
      EXPECT_EQ(statsValue(16) - before, 2 * N);
    }
    EXPECT_EQ(statsBoardValue(3, 16), statsValue(16));
  }
}

// A reader that looks while a board counts and clears come one after the
// other never sees a counter below zero or above what was counted (the
// statistics thread publishes during a ClearStatistics).
TEST_F(Counters, AReaderDuringClearsSeesNoNegativeOrTooLargeValue) {
  constexpr int64_t READS = 1000000;
  statsClear();
  std::atomic<bool> reading{true};
  int64_t counted = 0;
  std::thread board([&] {
    statsRow = 3;
    for (; reading.load(std::memory_order_relaxed); counted++) statsAdd(16);
    statsRow = 0;
  });
  std::thread clearer([&] {
    while (reading.load(std::memory_order_relaxed)) statsClear();
  });
  int32_t lowest = 0, highest = 0;
  for (int64_t k = 0; k < READS; k++) {
    const int32_t v = statsValue(16), w = statsBoardValue(3, 16);
    lowest = std::min({lowest, v, w});
    highest = std::max({highest, v, w});
  }
  reading = false;
  board.join();
  clearer.join();
  EXPECT_GE(lowest, 0);
  EXPECT_LE(highest, counted);
}

}  // namespace
