// The board device interface: the open scan and the board list, the register
// operations and their failure messages, and the RTDEx block read.
#include <thread>

#include "fixture.h"

namespace {

using DeviceInterface = BoardTest;

// Walks the numbering of one kind until the first invalid handle and turns the handles into device
// numbers, which the tests can predict. The bound of 20 ends the walk if no invalid handle comes.
std::vector<int32_t> devicesOfKind(int32_t kind) {
  std::vector<int32_t> devices;
  for (int32_t n = 0; n < 20; n++) {
    DeviceHandle h = getBoardHandle(kind, n);
    if (h == INVALID_HANDLE_VALUE) break;
    devices.push_back(simDeviceOfHandle(h));
  }
  return devices;
}

TEST_F(DeviceInterface, OpenScanBuildsTheListInDeviceOrder) {
  struct Case {
    const char* settings;
    int32_t opened;  // result of the scan
    std::vector<int32_t> digitisers, others;
    const char* output;
  };
  // The list follows device numbers, not the order in the settings, so 9 down to 0 comes out as 0
  // to 9. A device with an unknown identifier is reported, not counted and does not stop the scan.
  const Case cases[] = {
      {"devices=3,5:0x86,7", 3, {3, 7}, {5}, ""},
      {"devices=0,1:0x86,2,3", 4, {0, 2, 3}, {1}, ""},
      {"devices=4,0:0x90", 1, {4}, {}, "[addBoard] ERROR!! BOARD ID DO NOT MATCH!!!\n"},
      {"devices=64:0x8F", 1, {64}, {}, ""},
      {"devices=9,8,7,6,5,4,3,2,1,0", 10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {}, ""},
      {"", 0, {}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    ASSERT_EQ(simConfigure(c.settings), 0);
    forgetBoards();
    int32_t opened = -1;
    EXPECT_EQ(printed([&] { opened = Ruzurar16_Open(); }), c.output);
    EXPECT_EQ(opened, c.opened);
    EXPECT_EQ(devicesOfKind(0), c.digitisers);
    EXPECT_EQ(devicesOfKind(1), c.others);
    EXPECT_EQ(recordCount(), c.opened);
    EXPECT_EQ(adcBoardCount, int32_t(c.digitisers.size()));
    EXPECT_EQ(otherBoardCount, int32_t(c.others.size()));
    // Each kind is numbered on its own from 0. With device 1 as the other kind among 0 to 3,
    // devices 0, 2 and 3 get 0, 1 and 2, and device 1 gets 0.
    int32_t index[2] = {0, 0};
    for (BoardRecord* r = boardList; r; r = r->next) {
      EXPECT_EQ(r->kindIndex, index[r->kind]++);
      EXPECT_EQ(r->readState, 1);
      EXPECT_EQ(r->bytesRead, 0u);
    }
  }
}

// Identifiers 0x82 to 0x85 and 0x8D to 0x8F are kind 0, 0x86 to 0x8C are kind 1. The values next
// to both ends, 0x81 and 0x90, are refused with -3; the kind in those rows is not checked.
TEST_F(DeviceInterface, BoardIdentifiers) {
  struct Case {
    int32_t id;
    int32_t result;  // of addBoard
    int32_t kind;
  };
  const Case cases[] = {
      {0x81, -3, 0}, {0x82, 0, 0}, {0x83, 0, 0}, {0x84, 0, 0}, {0x85, 0, 0}, {0x86, 0, 1},
      {0x87, 0, 1},  {0x88, 0, 1}, {0x89, 0, 1}, {0x8A, 0, 1}, {0x8B, 0, 1}, {0x8C, 0, 1},
      {0x8D, 0, 0},  {0x8E, 0, 0}, {0x8F, 0, 0}, {0x90, -3, 0}, {0x00, -3, 0}, {0xFF, -3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    char settings[64];
    // The identifier is written in decimal here, so 0x86 becomes "devices=2:134"; other tests give
    // it in hexadecimal.
    snprintf(settings, sizeof settings, "devices=2:%d", c.id);
    ASSERT_EQ(simConfigure(settings), 0);
    forgetBoards();
    int32_t result = 0;
    std::string out = printed([&] { result = addBoard(openDevice(2)); });
    EXPECT_EQ(result, c.result);
    if (c.result == 0) {
      ASSERT_EQ(recordCount(), 1);
      EXPECT_EQ(boardList->kind, c.kind);
      EXPECT_EQ(boardList->boardId, c.id);
      EXPECT_EQ(out, "");
    } else {
      EXPECT_EQ(recordCount(), 0);
      EXPECT_EQ(out, "[addBoard] ERROR!! BOARD ID DO NOT MATCH!!!\n");
    }
  }
}

TEST_F(DeviceInterface, RegistrationEdges) {
  ASSERT_EQ(simConfigure("devices=1,2"), 0);
  forgetBoards();
  DeviceHandle one = openDevice(1), two = openDevice(2);
  ASSERT_EQ(addBoard(one), 0);
  // A second registration returns -1 and must leave the list and the board counter as they were.
  EXPECT_EQ(addBoard(one), -1) << "a handle registers once";
  EXPECT_EQ(recordCount(), 1);
  EXPECT_EQ(adcBoardCount, 1);

  // One failing identifier query makes addBoard return -2 without leaving a record behind, so the
  // same handle can be registered on the next attempt.
  simFailNextControls(2, IOCTL_GET_BOARD_ID, 1);
  int32_t result = 0;
  EXPECT_EQ(printed([&] { result = addBoard(two); }), "IOCTL_GET_BOARD_ID failed:  5\n");
  EXPECT_EQ(result, -2);
  EXPECT_EQ(recordCount(), 1);
  EXPECT_EQ(addBoard(two), 0);
  EXPECT_EQ(boardList->next->kindIndex, 1);

  EXPECT_EQ(findBoard(two), boardList->next);
  EXPECT_EQ(findBoard(12345), nullptr);
  EXPECT_EQ(removeBoard(12345), -1);
  EXPECT_EQ(removeBoard(one), 0);
  EXPECT_EQ(findBoard(one), nullptr);
  EXPECT_EQ(boardList->handle, two);
  // n is taken as an unsigned 8-bit value.
  EXPECT_EQ(getBoardHandle(0, 256), two);
  EXPECT_EQ(getBoardHandle(0, 1), INVALID_HANDLE_VALUE);
  EXPECT_EQ(getBoardHandle(1, 0), INVALID_HANDLE_VALUE);
}

// Successful calls are checked first, then each operation is made to fail once. The write returns
// the value written, here 8, so -1 is its failure mark.
TEST_F(DeviceInterface, RegisterOperationsAndTheirFailures) {
  ASSERT_EQ(simConfigure("devices=0"), 0);
  DeviceHandle h = openDevice(0);
  EXPECT_EQ(Vuvivi16_WriteFpgaReg(h, HSREG_CONTROL, 8), 8);
  EXPECT_EQ(Vuvivi16_ReadFpgaReg(h, HSREG_CONTROL), 8u);
  uint32_t counts[2] = {7, 7};
  EXPECT_EQ(RTDExGetErrors(h, counts), 0);
  EXPECT_EQ(counts[0], 0u);
  EXPECT_EQ(counts[1], 0u);
  EXPECT_EQ(RTDExReset(h, 1, 1), 0);
  EXPECT_EQ(logLines(0).back(), line('X', 0, 0x0101));

  // The result is held in 64 bits so that the two failure marks stay distinct: the unsigned read
  // gives 4294967295, the signed calls give -1. RTDExSetLength differs from the others, with 0 for
  // failure and no message.
  struct Case {
    uint32_t code;
    std::function<int64_t()> call;
    int64_t result;
    const char* message;
  };
  const Case cases[] = {
      {IOCTL_GET_HSREG, [&] { return int64_t(Vuvivi16_ReadFpgaReg(h, HSREG_CONTROL)); }, 0xFFFFFFFF,
       "IOCTL_GET_HSREG failed:  5\n"},
      {IOCTL_WRITE_SET_HSREG, [&] { return int64_t(Vuvivi16_WriteFpgaReg(h, HSREG_CONTROL, 0)); }, -1,
       "IOCTL_WRITE_SET_HSREG failed:  5\n"},
      {IOCTL_RTDEX_RESET, [&] { return int64_t(RTDExReset(h, 0, 0)); }, -1,
       "IOCTL_RTDEX_RESET failed:  5\n"},
      {IOCTL_GET_RTDEX_ERROR, [&] { return int64_t(RTDExGetErrors(h, counts)); }, -1,
       "IOCTL_GET_RTDEX_ERROR failed:  5\n"},
      {IOCTL_RTDEX_SET_LENGTH, [&] { return int64_t(RTDExSetLength(h, 4096)); }, 0, ""},
  };
  // The 99s are set before the loop so that the failing error query among the cases can be shown
  // to leave them alone.
  counts[0] = counts[1] = 99;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    simFailNextControls(0, c.code, 1);
    int64_t result = 0;
    EXPECT_EQ(printed([&] { result = c.call(); }), c.message);
    EXPECT_EQ(result, c.result);
  }
  EXPECT_EQ(counts[0], 99u) << "a failed error query leaves the array untouched";
  // The injected failure covered a single call, so the length call works again. It takes bytes and
  // passes words to the driver: 4096 becomes 1024.
  EXPECT_EQ(RTDExSetLength(h, 4096), 1);
  EXPECT_EQ(logLines(0).back(), line('L', 0, 1024));
}

// The driver calls of one block read: 'L' length calls and 'D' reads.
std::vector<std::string> readCalls(int32_t device) {
  // Register accesses are filtered out, so the order of length calls and reads can be compared on
  // its own.
  std::vector<std::string> calls;
  for (const std::string& l : logLines(device))
    if (l[0] == 'L' || l[0] == 'D' || l[0] == 'd') calls.push_back(l);
  return calls;
}

// The size is rounded down to whole 4-byte words, so 4097 reads 4096 bytes and anything below 4
// returns 0 without a driver call.
TEST_F(DeviceInterface, BlockReadSizesAndChunks) {
  discover("devices=0");
  DeviceHandle h = moduleHandle[1];
  struct Case {
    uint32_t bytes;
    uint32_t result;
    std::vector<std::string> calls;
  };
  // Eight bytes more than one driver read of 0x3F00000 bytes, or 0xFC0000 words, forces a second
  // round with a length of 2 words.
  const uint32_t big = 0x3F00000 + 8;
  const Case cases[] = {
      {0, 0, {}},
      {1, 0, {}},
      {3, 0, {}},
      {4, 4, {line('L', 0, 1), line('D', 4, 4)}},
      {4097, 4096, {line('L', 0, 1024), line('D', 4096, 4096)}},
      {big, big, {line('L', 0, 0xFC0000), line('D', 0x3F00000, 0x3F00000), line('L', 0, 2), line('D', 8, 8)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    // At least one element is kept for sizes below 4, so that the buffers are never empty.
    std::vector<uint32_t> block(std::max<uint32_t>(c.bytes / 4, 1));
    // Multiplying by an odd constant gives each index its own 32-bit value, so a word that lands
    // in the wrong place is noticed.
    for (size_t i = 0; i < block.size(); i++) block[i] = uint32_t(i * 2654435761u);
    if (c.bytes >= 4) simQueueBlock(0, block.data(), int32_t(block.size()));
    // The additional word at the end holds a marker; for the sizes that read nothing, the marker
    // checked is the first word.
    std::vector<uint32_t> into(block.size() + 1, 0xDEADBEEF);
    simClearAccessLog();
    EXPECT_EQ(RTDExReadBuffer(h, into.data(), c.bytes), c.result);
    EXPECT_EQ(readCalls(0), c.calls);
    for (size_t i = 0; i < c.result / 4; i++) ASSERT_EQ(into[i], block[i]) << i;
    EXPECT_EQ(into[c.result / 4], 0xDEADBEEF) << "nothing written past what was read";
    EXPECT_EQ(boardList->readState, 1);
    // The acknowledge releases the block just read, so the one queued for the next case can be
    // offered.
    vuvivi_ack_block(1);
  }
  EXPECT_EQ(simProtocolViolations(0), 0);
}

// A short transfer is followed by a new length call and read for the remainder; an empty one is
// tried again, but not without limit.
TEST_F(DeviceInterface, BlockReadGoesOnAfterShortAndEmptyTransfers) {
  ASSERT_EQ(simConfigure("devices=0;short=1"), 0);
  forgetBoards();
  printed([] { vuvivi_setup(); });
  DeviceHandle h = moduleHandle[1];
  std::vector<uint32_t> block(1024), into(1024);
  for (size_t i = 0; i < block.size(); i++) block[i] = uint32_t(i);
  simQueueBlock(0, block.data(), 1024);
  simClearAccessLog();
  ASSERT_EQ(RTDExReadBuffer(h, into.data(), 4096), 4096u);
  EXPECT_EQ(into, block);
  // Every read call is preceded by a length call for what is still missing.
  std::vector<std::string> calls = readCalls(0);
  // More than two calls means that more than one pair of length call and read was needed, so the
  // splitting really took place.
  ASSERT_GT(calls.size(), 2u);
  uint32_t missing = 4096;
  for (size_t i = 0; i + 1 < calls.size(); i += 2) {
    EXPECT_EQ(calls[i], line('L', 0, missing / 4));
    uint32_t asked = 0, moved = 0;
    // A read entry names the bytes asked for and the bytes moved. The first must equal what is
    // still missing, and the second is taken off before the next pair.
    ASSERT_EQ(sscanf(calls[i + 1].c_str(), "D 0x%x 0x%x", &asked, &moved), 2);
    EXPECT_EQ(asked, missing);
    missing -= moved;
  }
  EXPECT_EQ(missing, 0u);
  vuvivi_ack_block(1);

  ASSERT_EQ(simConfigure("devices=0"), 0);
  forgetBoards();
  printed([] { vuvivi_setup(); });
  // The board was set up afresh, so the handle has to be fetched again.
  h = moduleHandle[1];
  simQueueBlock(0, block.data(), 1024);
  simEmptyNextReads(0, 3);
  EXPECT_EQ(RTDExReadBuffer(h, into.data(), 4096), 4096u) << "a few empty transfers are retried";
  vuvivi_ack_block(1);
  simQueueBlock(0, block.data(), 1024);
  // Three empty transfers in a row are bridged, a thousand are not; the read then returns 0 and
  // still puts the record back to idle.
  simEmptyNextReads(0, 1000);
  EXPECT_EQ(RTDExReadBuffer(h, into.data(), 4096), 0u) << "endless empty transfers end the read";
  EXPECT_EQ(boardList->readState, 1);
}

// Both refusals happen before the driver is involved, which the empty call list at the end
// confirms.
TEST_F(DeviceInterface, BlockReadRefusals) {
  discover("devices=0");
  DeviceHandle h = moduleHandle[1];
  uint32_t buffer[1024];
  EXPECT_EQ(RTDExReadBuffer(999999, buffer, 4096), 0u) << "no record holds the handle";
  boardList->readState = 2;
  EXPECT_EQ(RTDExReadBuffer(h, buffer, 4096), 0u) << "a read already in progress";
  boardList->readState = 1;
  EXPECT_TRUE(readCalls(0).empty());
}

TEST_F(DeviceInterface, FailedBlockReadReportsAndLeavesTheRecordIdle) {
  discover("devices=0");
  DeviceHandle h = moduleHandle[1];
  uint32_t buffer[1024];
  simFailNextReads(0, 1);
  // Starting from 1 makes sure that the 0 is returned by the failed read.
  uint32_t result = 1;
  std::string out = printed([&] { result = RTDExReadBuffer(h, buffer, 4096); });
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(out, "[RTDExReadBuffer] ERROR! RTDExReadFile error! ErrNo: 5\nInput/output error\n\n");
  EXPECT_EQ(boardList->readState, 1);
  bool lockedElsewhere = false;
  // The attempt is made from another thread because the current one might still own the lock:
  // trying again there is undefined for a std::mutex and would succeed for a recursive one. The
  // immediate join makes the plain bool fine to read afterwards.
  std::thread([&] {
    lockedElsewhere = boardList->lock.try_lock();
    if (lockedElsewhere) boardList->lock.unlock();
  }).join();
  EXPECT_TRUE(lockedElsewhere) << "the record lock is released";
}

// findBoard waits while another thread holds the record for a block read.
TEST_F(DeviceInterface, FindBoardWaitsForTheRecordLock) {
  discover("devices=0");
  DeviceHandle h = moduleHandle[1];
  std::atomic<int32_t> step{0};
  // The lock is taken before the thread starts, so the search meets a held record and step cannot
  // reach 2 until it is released.
  boardList->lock.lock();
  std::thread finder([&] {
    step = 1;
    findBoard(h);
    step = 2;
  });
  while (step.load() == 0) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // EXPECT lets the test continue after a failure, so the lock is released and the thread joined;
  // destroying a joinable std::thread would end the program.
  EXPECT_EQ(step.load(), 1);
  // The release must come before the join, or both threads would wait for each other.
  boardList->lock.unlock();
  finder.join();
  EXPECT_EQ(step.load(), 2);
}

}  // namespace
