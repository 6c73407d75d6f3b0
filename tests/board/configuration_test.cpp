// Module configuration at Go, the data-available test, the block acknowledge,
// the scanning-table control and the clearing of the hardware configuration.
#include "fixture.h"
#include "monitor/monitor.h"

namespace {

using Configuration = BoardTest;

// The host register accesses of one module read of Go: select twice, read back.
void expectRead(std::vector<std::string>& log, uint32_t select, uint32_t content) {
  // The register is named by the upper half of the word, so select and content can be OR'ed
  // without overlap: 0x00300000 with 0x28 reads back as 0x00300028.
  log.push_back(line('W', 0x74, select));
  log.push_back(line('W', 0x74, select));
  log.push_back(line('R', 0x74, select | content));
}
void expectWrite(std::vector<std::string>& log, uint32_t word, int32_t times) {
  // Go issues each of its module writes twice, so the expected log holds one identical entry per
  // repetition; a caller passes 2 for that.
  for (int32_t i = 0; i < times; i++) log.push_back(line('W', 0x70, word));
}

// The whole register dialogue of Go is built by hand in its expected order and compared as one
// list, so an added, missing or swapped access fails the test even if the module ends in the right
// state.
TEST_F(Configuration, GoSequenceWithEightChannels) {
  discover("devices=3;trace=0x28;capability=0x2008");
  simSetModuleRegister(3, REG_CONTROL, 0x0210);
  // The contents 0x40, 0x42, ... 0x4E are all even. Bit 0 is therefore clear before Go starts, and
  // the words with and without it can be told apart in the log.
  for (uint32_t c = 0; c < 8; c++) simSetModuleRegister(3, c << 12, uint16_t(0x40 + 2 * c));
  // These values differ from what Go must leave behind, so the later checks for 0, 1024, 60 and 1
  // cannot pass on state that was already there.
  DataAvailable[1] = 77;
  DataOffset[1] = 5;
  lastEventTimestamp[1] = 9;
  lastSyncTimestamp[1] = 9;
  rtdexBlockWords[1] = 0;
  pushEnable = 0;
  pollTicksVar->store(50);
  // The counters are compared with their value before the call, so the test does not depend on
  // what they held when it started.
  int32_t counted26 = statsValue(26), counted27 = statsValue(27);

  std::string out = printed([] { vuvivi_go(); });

  EXPECT_EQ(out,
            "Module 1: Found register 0x30 having value 0x28\n"
            "Module 1: Found register 0x82 having value 0x2008\n"
            "Module 1: Supported channels 8; Readout width 2 bytes\n"
            "VUVIVI state now Going\n");
  std::vector<std::string> expected;
  expectRead(expected, 0x00300000, 0x28);
  expectRead(expected, 0x00820000, 0x2008);
  for (uint32_t c = 0; c < 8; c++) {
    // Channel c has its register at c << 12, and the register number sits in bits 16 and up of the
    // word, hence c << 28. Channel 3 is module register 0x3000 and gives select 0x30000000.
    uint32_t select = c << 28;  // 0x00000000, 0x10000000, ... 0x70000000
    uint32_t content = 0x40 + 2 * c;
    expectRead(expected, select, content);
    // Bit 0 is set and then cleared again around the unchanged content. Channel 1 holds 0x42, so
    // 0x10000043 goes out twice and then 0x10000042 twice.
    expectWrite(expected, select | content | 1, 2);
    expectWrite(expected, select | content, 2);
  }
  // The control register keeps foreign bits: 0x0210 becomes 0x0231 by setting 0x21, and the next
  // word 0x0010 drops 0x0200 and 0x21 while bit 4 from the start survives.
  expectRead(expected, 0x00390000, 0x0210);
  expectWrite(expected, 0x00390231, 2);
  expectWrite(expected, 0x00390010, 2);
  // The RTDEx reset falls between the two halves of the control sequence. The register is read
  // afresh after it, finds 0x0010 and gains bit 2, which gives 0x0014.
  expected.push_back(line('X', 0, 0x0101));
  expectRead(expected, 0x00390000, 0x0010);
  expectWrite(expected, 0x00390014, 2);
  // The host control gets 8 first and 9 last, so bit 0 is raised as the final step, once the
  // module itself has been set up.
  expected.push_back(line('W', 0x1C, 8));
  expected.push_back(line('W', 0x1C, 9));
  EXPECT_EQ(logLines(3), expected);
  EXPECT_EQ(simProtocolViolations(3), 0);

  EXPECT_EQ(traceLength[1], 0x28);
  EXPECT_EQ(readoutWidth[1], 2);
  EXPECT_EQ(supportedChannels[1], 8);
  EXPECT_EQ(rtdexBlockWords[1], 1024);
  EXPECT_EQ(DataAvailable[1], 0);
  EXPECT_EQ(DataOffset[1], 0);
  EXPECT_EQ(lastEventTimestamp[1], 0u);
  EXPECT_EQ(lastSyncTimestamp[1], 0u);
  EXPECT_EQ(statsValue(26), counted26 + 1);
  EXPECT_EQ(statsValue(27), counted27 + 1);
  EXPECT_EQ(pollTicksVar->load(), 1);
  EXPECT_EQ(pushEnable.load(), 60);
  // The module is left producing.
  EXPECT_EQ(simHostControl(3), 9u);
  // Asking through the interface confirms that the configured module really offers data, beyond
  // having received the right words.
  EXPECT_EQ(vuvivi_data_ready(1), 1);
}

// Runs Go with the same single-channel module at levels 3 and 4: the accesses stay the same, and
// the trace lines appear at level 4.
TEST_F(Configuration, GoTraceLinesOnlyAboveLevelThree) {
  for (int32_t level : {3, 4}) {
    SCOPED_TRACE(level);
    discover("devices=0;capability=1");
    traceLevel = level;
    std::string out = printed([] { vuvivi_go(); });
    size_t traced = 0;
    // Advancing by one character after each hit counts each occurrence of the prefix, whatever
    // function name follows it.
    for (size_t at = out.find("Vuvivi16_"); at != std::string::npos; at = out.find("Vuvivi16_", at + 1)) traced++;
    // Accesses: 2 reads of 3 each, 1 channel (3 + 4), REG_CONTROL twice
    // (3 + 4, 3 + 2) and the two HSREG_CONTROL writes.
    EXPECT_EQ(traced, level > 3 ? 6u + 7u + 7u + 5u + 2u : 0u);
    // The log is one longer than the trace, 28 entries against 27, because the RTDEx reset is
    // logged by the device but prints no trace line.
    EXPECT_EQ(logLines(0).size(), 6u + 7u + 7u + 1u + 5u + 2u);
    if (level > 3) {
      // The trace of an access comes before the summary of the register it belongs to, and the
      // read line shows the full word received, 0x300028, rather than the content 0x28 alone.
      EXPECT_NE(out.find("Vuvivi16_WriteFpgaReg 0x74 0x300000\nVuvivi16_WriteFpgaReg 0x74 0x300000\n"
                         "Vuvivi16_ReadFpgaReg 0x74 0x300028\nModule 1: Found register 0x30 having value 0x28\n"),
                std::string::npos);
      EXPECT_NE(out.find("Vuvivi16_WriteFpgaReg 0x1c 0x8\nVuvivi16_WriteFpgaReg 0x1c 0x9\nVUVIVI state now Going\n"),
                std::string::npos);
    }
  }
}

// The capability word carries the channel count in its low part and the width in its top digit:
// 0x2008 gives 8 channels of 2 bytes. A zero count stands for 16 and a zero width for 4, as the
// case 0x0000 shows.
TEST_F(Configuration, Capabilities) {
  struct Case {
    uint16_t capability;
    int32_t channels, width;
    std::vector<uint32_t> channelSelects;
  };
  std::vector<uint32_t> sixteen, twenty;
  for (uint32_t c = 0; c < 16; c++) sixteen.push_back(c << 28);
  twenty = sixteen;
  // For 20 channels the shift of channel 16 by 28 leaves the 32-bit word, so channels 16 to 19
  // address the selects of channels 0 to 3 a second time.
  for (uint32_t c = 0; c < 4; c++) twenty.push_back(c << 28);  // cut to the low four bits
  const Case cases[] = {
      {0x0000, 16, 4, sixteen},
      {0x2008, 8, 2, {0x00000000, 0x10000000, 0x20000000, 0x30000000, 0x40000000, 0x50000000, 0x60000000, 0x70000000}},
      {0x0014, 20, 4, twenty},
      {0x1001, 1, 1, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capability);
    discover("devices=0");
    // The word is placed after discovery, so Go has to read it from the module to arrive at the
    // expected figures.
    simSetModuleRegister(0, REG_CAPABILITY, c.capability);
    std::string out = printed([] { vuvivi_go(); });
    EXPECT_EQ(supportedChannels[1], c.channels);
    EXPECT_EQ(readoutWidth[1], c.width);
    char expected[96];
    snprintf(expected, sizeof expected, "Module 1: Supported channels %d; Readout width %d bytes\n", c.channels,
             c.width);
    EXPECT_NE(out.find(expected), std::string::npos);
    // Each channel: selected, read once, written four times.
    std::vector<uint32_t> selects;
    std::vector<SimAccess> log = simAccessLog(0);
    for (size_t i = 0; i + 2 < log.size(); i++) {
      // The mask ignores bits 28 to 31, where the channel is, and demands register number 0, which
      // leaves out 0x30, 0x82 and 0x39. Requiring a read two entries later picks the first select
      // of each pair; counted from the second, that entry is already a write.
      if (log[i].op == 'W' && log[i].reg == 0x74 && (log[i].value & 0x0FFF0000) == 0 && log[i + 2].op == 'R') {
        selects.push_back(log[i].value);
        for (size_t k = 3; k < 7; k++) EXPECT_EQ(log[i + k].reg, 0x70u);
      }
    }
    EXPECT_EQ(selects, c.channelSelects);
  }
}

// Even with an empty crate Go must announce the new state, shorten the poll interval and reload
// its settings, so none of this may hang on a module being found.
TEST_F(Configuration, GoWithNoModule) {
  discover("");
  pollTicksVar->store(40);
  // The values 5, 5 and 9 are overwritten by Go; comparing with a direct read of the store makes
  // the test hold whatever the store contains.
  greatWordOrder = 5;
  dataOption = 5;
  scanTableMode = 9;
  EXPECT_EQ(printed([] { vuvivi_go(); }), "VUVIVI state now Going\n");
  EXPECT_EQ(pollTicksVar->load(), 1);
  // The three NetVars were read (a store without them reads 0).
  int32_t v[3] = {-1, -1, -1};
  readNetInt("ScanTable", 0, 1, &v[0]);
  readNetInt("DACQ_GREATWordOrder", 0, 1, &v[1]);
  readNetInt("DACQ_DataOption", 0, 1, &v[2]);
  EXPECT_EQ(scanTableMode.load(), v[0]);
  EXPECT_EQ(greatWordOrder, v[1]);
  EXPECT_EQ(dataOption, v[2]);
}

TEST_F(Configuration, GoReadsItsNetVars) {
  assignNetInt("ScanTable", 0, 1, 2);
  assignNetInt("DACQ_GREATWordOrder", 0, 1, 1);
  assignNetInt("DACQ_DataOption", 0, 1, 3);
  int32_t back = 0;
  readNetInt("ScanTable", 0, 1, &back);
  // If the value written does not come back, nothing was stored and there is nothing to restore,
  // so leaving before the clean-up below is harmless.
  if (back != 2) GTEST_SKIP() << "the NetVar store is not in this build yet";
  discover("");
  // A nonzero push setting has to survive Go; the counterpart, 0 turning into 60, is checked in
  // the eight-channel test.
  pushEnable = 25;
  printed([] { vuvivi_go(); });
  EXPECT_EQ(scanTableMode.load(), 2);
  EXPECT_EQ(greatWordOrder, 1);
  EXPECT_EQ(dataOption, 3);
  EXPECT_EQ(pushEnable.load(), 25) << "only 0 becomes 60";
  // The zeros keep the values of this test out of later Go calls. The checks above use EXPECT,
  // which carries on after a failure, so the clean-up is still reached.
  assignNetInt("ScanTable", 0, 1, 0);
  assignNetInt("DACQ_GREATWordOrder", 0, 1, 0);
  assignNetInt("DACQ_DataOption", 0, 1, 0);
}

TEST_F(Configuration, DataAvailableTest) {
  discover("devices=0,1");
  printed([] { vuvivi_go(); });
  simClearAccessLog();
  struct Case {
    int32_t level;
    const char* output;
  };
  // Level 2 is silent and level 3 reports the register found. The flag is cleared in each round so
  // that the 1 must come from the call itself.
  for (const Case& c : {Case{2, ""}, Case{3, "Found register 0x32 having value 0x1\n"}}) {
    SCOPED_TRACE(c.level);
    traceLevel = c.level;
    simClearAccessLog();
    moduleDataReady[1] = 0;
    int32_t ready = 0;
    EXPECT_EQ(printed([&] { ready = vuvivi_data_ready(1); }), c.output);
    EXPECT_EQ(ready, 1);
    EXPECT_EQ(moduleDataReady[1], 1);
    const std::vector<std::string> expected = {line('W', 0x74, 0x00320000), line('W', 0x74, 0x00320000),
                                               line('R', 0x74, 0x00320001)};
    EXPECT_EQ(logLines(0), expected);
  }
  traceLevel = 4;  // the test is never traced
  simClearAccessLog();
  // A nonzero count answers the question without asking the module. With no access made, even
  // level 4 has nothing to print.
  DataAvailable[1] = 10;
  moduleDataReady[1] = 0;
  EXPECT_EQ(printed([] { EXPECT_EQ(vuvivi_data_ready(1), 1); }), "");
  EXPECT_EQ(moduleDataReady[1], 1);
  EXPECT_TRUE(simAccessLog(0).empty()) << "data left in the block: no register access";
  DataAvailable[1] = 0;

  // Module 2 stopped: nothing ready.
  DataAvailable[2] = 0;
  // The flag starts at 1 to show that a negative answer also clears a stale flag; the same is done
  // for the absent module 5 below.
  moduleDataReady[2] = 1;
  // Clearing the host control and resetting RTDEx stops module 2 and drops what it had pending, so
  // its status can no longer report a block.
  Vuvivi16_WriteFpgaReg(moduleHandle[2], HSREG_CONTROL, 0);
  RTDExReset(moduleHandle[2], 0, 0);
  EXPECT_EQ(vuvivi_data_ready(2), 0);
  EXPECT_EQ(moduleDataReady[2], 0);
  // Absent module.
  moduleDataReady[5] = 1;
  EXPECT_EQ(vuvivi_data_ready(5), 0);
  EXPECT_EQ(moduleDataReady[5], 0);
}

// Acknowledging raises bit 0 of register 0x39 and lowers it again, 0x0005 then 0x0004 on top of
// the 0x0004 read, and then asks for the status, which already finds the next block.
TEST_F(Configuration, BlockAcknowledge) {
  struct Case {
    int32_t level;
    std::string output;
  };
  const Case cases[] = {
      {2, ""},
      {3, "Set register 0x39 to value 0x5\nSet register 0x39 to value 0x4\nFound register 0x32 having value 0x1\n"},
      {4,
       "Vuvivi16_WriteFpgaReg 0x74 0x390000\nVuvivi16_WriteFpgaReg 0x74 0x390000\n"
       "Vuvivi16_ReadFpgaReg 0x74 0x390004\n"
       "Vuvivi16_WriteFpgaReg 0x70 0x390005\nSet register 0x39 to value 0x5\n"
       "Vuvivi16_WriteFpgaReg 0x70 0x390004\nSet register 0x39 to value 0x4\n"
       "Vuvivi16_WriteFpgaReg 0x74 0x320000\nVuvivi16_WriteFpgaReg 0x74 0x320000\n"
       "Vuvivi16_ReadFpgaReg 0x74 0x320001\nFound register 0x32 having value 0x1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    discover("devices=0");
    printed([] { vuvivi_go(); });
    uint32_t block[1024];
    // The order matters: a block must be ready, then be read in full (1024 words, 4096 bytes), and
    // the status stays at 0 until the acknowledge arrives.
    ASSERT_EQ(vuvivi_data_ready(1), 1);
    ASSERT_EQ(RTDExReadBuffer(moduleHandle[1], block, 4096), 4096u);
    ASSERT_EQ(vuvivi_data_ready(1), 0) << "the block read waits for its acknowledge";
    simClearAccessLog();
    traceLevel = c.level;
    EXPECT_EQ(printed([] { vuvivi_ack_block(1); }), c.output);
    // The accesses do not depend on the trace level. Each word on 0x70 is written once here,
    // whereas Go doubles its writes.
    const std::vector<std::string> expected = {
        line('W', 0x74, 0x00390000), line('W', 0x74, 0x00390000), line('R', 0x74, 0x00390004),
        line('W', 0x70, 0x00390005), line('W', 0x70, 0x00390004), line('W', 0x74, 0x00320000),
        line('W', 0x74, 0x00320000), line('R', 0x74, 0x00320001),
    };
    EXPECT_EQ(logLines(0), expected);
    EXPECT_EQ(simCount(0, "blocks"), 1u);
    EXPECT_EQ(simProtocolViolations(0), 0);
  }
  EXPECT_EQ(printed([] { vuvivi_ack_block(6); }), "") << "absent module";
}

TEST_F(Configuration, HandshakesCompareBits16To23) {
  discover("devices=0;wrongaddr=1");
  printed([] { vuvivi_go(); });
  // Go's reads took the first firings; start again from an odd one.
  if (simCount(0, "wrongaddr") % 2) printed([] { vuvivi_data_ready(1); });
  std::string out = printed([] { vuvivi_data_ready(1); });
  EXPECT_EQ(out, "Module 1: register read requested 0x320000 but received 0x330001\n");
  // Another channel in bits 28..31 is no mismatch here, where Go and Stop see one.
  EXPECT_EQ(printed([] { vuvivi_data_ready(1); }), "");
  EXPECT_EQ(printed([] { vuvivi_ack_block(1); }),
            "Module 1: register read requested 0x390000 but received 0x380004\n")
      << "the status read-back that followed carried channel 1 and passed";
  // This read uses up the odd firing, so that Stop meets the even one and reports the channel bit
  // in 0x10390004.
  printed([] { vuvivi_data_ready(1); });
  EXPECT_EQ(printed([] { vuvivi_stop(); }),
            "Module 1: register read requested 0x390000 but received 0x10390004\n"
            "VUVIVI state now Stopped\n");
}

// Reading stops at the first thing that is not a number, and fields not reached keep their values:
// "3 -4 +5 x 8" sets two positions and ignores the 8. The mode is stored even if it has no
// message, like 7, and the message follows the resulting mode, so "abc 3" reports the old mode 1.
TEST_F(Configuration, ScanningTableTexts) {
  struct Case {
    const char* text;
    int32_t mode;
    int32_t positions[5];
    const char* output;
  };
  // Each case starts from mode 1 and positions 1..5.
  const Case cases[] = {
      {"3 10 20 30 40 50", 3, {10, 20, 30, 40, 50},
       "Scanning Table control has enabled output with position information 10 20 30 40 50\n"},
      {"2", 2, {1, 2, 3, 4, 5}, "Scanning Table control has disabled output\n"},
      {"7 1 2 3 4 5", 7, {1, 2, 3, 4, 5}, ""},
      {"0", 0, {1, 2, 3, 4, 5}, "No Scanning Table\n"},
      {"1 9", 1, {9, 2, 3, 4, 5}, "Scanning Table present\n"},
      {"3 -4 +5 x 8", 3, {-4, 5, 3, 4, 5},
       "Scanning Table control has enabled output with position information -4 5 3 4 5\n"},
      {"\t 3\n7  8 9 10 11 12", 3, {7, 8, 9, 10, 11},
       "Scanning Table control has enabled output with position information 7 8 9 10 11\n"},
      {"abc 3", 1, {1, 2, 3, 4, 5}, "Scanning Table present\n"},
      {"", 1, {1, 2, 3, 4, 5}, "Scanning Table present\n"},
      {"3,10", 3, {1, 2, 3, 4, 5},
       "Scanning Table control has enabled output with position information 1 2 3 4 5\n"},
      {"3 99999999999 -99999999999", 3, {2147483647, -2147483647 - 1, 3, 4, 5},
       "Scanning Table control has enabled output with position information 2147483647 -2147483648 3 4 5\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    scanTableMode = 1;
    // Distinct starting positions show exactly which fields a text replaced; "1 9" must change the
    // first and leave 2 3 4 5.
    for (int32_t i = 0; i < 5; i++) scanPosition[i] = i + 1;
    EXPECT_EQ(printed([&] { scan_table_control(c.text); }), c.output);
    EXPECT_EQ(scanTableMode.load(), c.mode);
    for (int32_t i = 0; i < 5; i++) EXPECT_EQ(scanPosition[i].load(), c.positions[i]) << i;
  }
  // Go reads the mode again and leaves the positions.
  discover("");
  printed([] { vuvivi_go(); });
  int32_t mode = -1;
  readNetInt("ScanTable", 0, 1, &mode);
  EXPECT_EQ(scanTableMode.load(), mode);
  // The 5 is left over from the last case above, whose text held just two positions.
  EXPECT_EQ(scanPosition[4].load(), 5);
}

TEST_F(Configuration, ScanningTableTextIsBounded) {
  // A text without a terminator within the NetVar's capacity is read only that far.
  char text[NETVAR_STRING_BYTES + 8];
  memset(text, '1', sizeof text);
  text[0] = '2';
  text[1] = ' ';
  // The terminator lies beyond the NetVar's capacity, in the eight extra bytes, while the array as
  // a whole remains a proper C string. The long run of ones exceeds an int32_t, so position 0 ends
  // at the maximum.
  text[sizeof text - 1] = 0;
  scanTableMode = 0;
  printed([&] { scan_table_control(text); });
  EXPECT_EQ(scanTableMode.load(), 2);
  EXPECT_EQ(scanPosition[0].load(), 2147483647);
}

TEST_F(Configuration, ClearingTheHardwareConfiguration) {
  struct Case {
    int32_t poll, delay, pollAfter, delayAfter;
  };
  // Both limits are 100 and are applied separately: a poll value below it becomes 100, a delay
  // below it becomes 2000, and 100 itself is kept. Thus 99 and 100 give 100 and 100, while 100 and
  // 99 give 100 and 2000.
  const Case cases[] = {{5, 50, 100, 2000}, {150, 150, 150, 150}, {99, 100, 100, 100}, {100, 99, 100, 2000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.poll);
    pollTicksVar->store(c.poll);
    delayTicksVar->store(c.delay);
    EXPECT_EQ(printed([] { vuvivi_clear_config(); }), "Hardware configuration cleared\n");
    EXPECT_EQ(pollTicksVar->load(), c.pollAfter);
    EXPECT_EQ(delayTicksVar->load(), c.delayAfter);
  }
}

}  // namespace
