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
      if (e < 8) blockCells[1][at++] = 0x1234;
      uint32_t* c = &blockCells[1][at];
      c[0] = e % 8 == 7 ? 0x0DAC : 0x0EAD | uint32_t(e % 16) << 12;
      c[1] = uint32_t(e);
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

}  // namespace
