// The library links as a whole: every subsystem's procedures are defined.
#include <gtest/gtest.h>

#include "acquisition/acquisition.h"
#include "board/board.h"
#include "control/control.h"
#include "histogram/histogram.h"
#include "monitor/monitor.h"
#include "transfer/transfer.h"

TEST(Build, StatsRowsSumAcrossThreads) {
  statsAdd(5, 3);
  statsRow = 2;
  statsAdd(5, 4);
  statsRow = 0;
  EXPECT_EQ(statsValue(5), 7);
}
