// The per-event path allocates nothing: every event of a block taken and
// formatted, in both formats with everything switched on, and in
// single-thread mode, without one call of operator new. This file replaces
// the global operator new of the test program to count the calls made by the
// thread under test while counting is on.
#include <atomic>
#include <cstdlib>
#include <new>

#include "acq_test.h"

namespace {
thread_local bool counting = false;
std::atomic<long> allocations{0};
}  // namespace

void* operator new(size_t n) {
  if (counting) allocations++;
  if (void* p = malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// The compiler cannot see that the new above is malloc underneath.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpragmas"
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
#pragma GCC diagnostic pop

using namespace acqtest;

namespace {

TEST(PerEventPath, TakesAndFormatsEveryEventOfABlockWithoutAllocating) {
  // The count sees an allocation of this thread.
  allocations = 0;
  counting = true;
  ::operator delete(::operator new(16));  // a call, not an expression the compiler may leave out
  counting = false;
  ASSERT_EQ(allocations.load(), 1);

  struct Row {
    int32_t format;
    int32_t single;
  } rows[] = {{3, 0}, {4, 0}, {3, 1}, {4, 1}};
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "format " << r.format << " single " << r.single);
    resetState();
    formatOption = r.format;
    useReadOutThreads = r.single ? 0 : 1;
    useGroup = 1;
    cells.debug4 = 1;
    dataOption = 1;
    scanTableMode = 3;
    moduleHandle[1] = 1000;  // never used: the block is in place
    traceLength[1] = 20;     // 40 cells, 32 samples
    // A block of 51 events filling it exactly, the first eight after a junk
    // cell each (fixups), sync events among them.
    int32_t at = 0;
    for (int32_t e = 0; e < 51; e++) {
      if (e < 8) putCell(1, at++, 0x1234);
      putCell(1, at, e % 8 == 7 ? 0x0DAC : 0x0EAD | uint32_t(e % 16) << 12);
      putCell(1, at + 1, uint32_t(e));
      at += 40;
    }
    ASSERT_EQ(at, 2048);
    DataAvailable[1] = 2048;
    DataOffset[1] = 0;
    long taken = 0;
    allocations = 0;
    counting = true;
    while (DataAvailable[1] > 0) {
      moduleDataReady[1] = 1;
      eventFill[1] = 0;
      taken += readBoardEvent(1);
    }
    counting = false;
    EXPECT_EQ(taken, 51);
    EXPECT_EQ(allocations.load(), 0);
  }
}

// With blocks in flight the ring is had at the start of the run; appending
// events, closing blocks, passing them to the sender and waiting for free
// slots allocate nothing. (Neither hand-over is switched on, so the sender
// only releases the slots, as fast as it can.)
TEST(PerEventPath, BlocksInFlightAllocateNothingPerBlock) {
  resetState();
  const int32_t room = blockHeaderRoom, length = blockDataLength, size = outputBufferSize;
  formatOption = 4;
  xferOverlap = 4;
  blockHeaderRoom = 32;
  blockDataLength = 8192 - 32;
  outputBufferSize = 8192;
  outputAreaInit();
  threadRunning[1] = 1;
  ASSERT_EQ(outputRingStart(1), 4);
  eventLength[1] = 46;
  for (int32_t i = 0; i < 46; i++) eventBuffer[1][i] = uint32_t(i);
  allocations = 0;
  counting = true;
  for (int32_t e = 0; e < 5000; e++) xfer_event(1);  // about 110 blocks through a ring of 4
  dacq_int(1);
  counting = false;
  EXPECT_EQ(allocations.load(), 0);
  EXPECT_GT(outputRing[1].published.load(), 100u);
  outputRingStop(1);
  EXPECT_EQ(outputRing[1].done.load(), outputRing[1].published.load()) << "the ring was not drained";
  EXPECT_EQ(outputRing[1].slots, 0);
  xferOverlap = 0;
  threadRunning[1] = 0;
  blockHeaderRoom = room;
  blockDataLength = length;
  outputBufferSize = size;
  outputAreaInit();
}

}  // namespace
