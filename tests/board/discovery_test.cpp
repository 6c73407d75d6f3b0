// Board discovery, the module register protocol as the simulator logs it, the
// Stop sequence and the register dump.
#include "fixture.h"

namespace {

using Discovery = BoardTest;

// Lists the device behind modules 1 to 8, with module m at index m - 1, since entry 0 of the table
// is left out. An invalid handle becomes -1, so a whole table can be compared with one list.
std::vector<int32_t> moduleDevices() {
  std::vector<int32_t> devices;
  for (int32_t m = 1; m <= 8; m++)
    devices.push_back(moduleHandle[m] == INVALID_HANDLE_VALUE ? -1 : simDeviceOfHandle(moduleHandle[m]));
  return devices;
}

// Slot IDs and module numbers count the accepted boards, not the devices. With devices 3, 5:0x86
// and 7, device 5 is passed over without a gap: 3 becomes module 1 with slot 0, and 7 becomes
// module 2 with slot 1. Of ten devices the first eight get modules, and nothing is printed about
// the other two.
TEST_F(Discovery, ModulesInDeviceOrder) {
  struct Case {
    const char* settings;
    std::vector<int32_t> modules;  // device of modules 1..8, -1 absent
    std::string output;
  };
  const char* const slots3 =
      "Board VUV-IVI-8/16 found -> Slot ID[0] \n"
      "Board VUV-IVI-8/16 found -> Slot ID[1] \n"
      "Board VUV-IVI-8/16 found -> Slot ID[2] \n";
  const std::string slots8 = std::string(slots3) +
                             "Board VUV-IVI-8/16 found -> Slot ID[3] \n"
                             "Board VUV-IVI-8/16 found -> Slot ID[4] \n"
                             "Board VUV-IVI-8/16 found -> Slot ID[5] \n"
                             "Board VUV-IVI-8/16 found -> Slot ID[6] \n"
                             "Board VUV-IVI-8/16 found -> Slot ID[7] \n";
  const Case cases[] = {
      {"devices=0,1:0x86,2,3", {0, 2, 3, -1, -1, -1, -1, -1},
       std::string(slots3) + "VUVIVI setup complete\n"},
      {"devices=3,5:0x86,7", {3, 7, -1, -1, -1, -1, -1, -1},
       "Board VUV-IVI-8/16 found -> Slot ID[0] \nBoard VUV-IVI-8/16 found -> Slot ID[1] \n"
       "VUVIVI setup complete\n"},
      {"devices=0,1,2,3,4,5,6,7,8,9", {0, 1, 2, 3, 4, 5, 6, 7}, slots8 + "VUVIVI setup complete\n"},
      {"devices=5:0x86", {-1, -1, -1, -1, -1, -1, -1, -1},
       "Warning: No VUV-IVI-8/16 boards found!! \nVUVIVI setup complete\n"},
      {"", {-1, -1, -1, -1, -1, -1, -1, -1}, "Warning: No VUV-IVI-8/16 boards found!! \nVUVIVI setup complete\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    ASSERT_EQ(simConfigure(c.settings), 0);
    // A scan keeps the boards it already knows, so each case must start from an empty list. The
    // steps of discover are spelled out here because that helper throws away the output compared
    // below.
    forgetBoards();
    EXPECT_EQ(printed([] { vuvivi_setup(); }), c.output);
    EXPECT_EQ(moduleDevices(), c.modules);
    int32_t present = 0;
    // Each comparison adds 0 or 1, so the first case expects 3 boards although four devices were
    // configured.
    for (int32_t d : c.modules) present += d >= 0;
    EXPECT_EQ(boardsFound, present);
    // The value is 1 after eight modules as well as after none, so it marks a finished scan and
    // doesn't count boards.
    EXPECT_EQ(boardsOpened, 1);
    EXPECT_EQ(moduleHandle[0], INVALID_HANDLE_VALUE) << "entry 0 serves no module";
  }
}

TEST_F(Discovery, SecondDiscoveryOpensNothingAgain) {
  discover("devices=1,4");
  std::vector<int32_t> first = moduleDevices();
  // The fixture cleared the access logs after the first scan, so whatever they hold afterwards
  // comes from this second call. The slot lines are printed again although no device is touched.
  std::string out = printed([] { vuvivi_setup(); });
  EXPECT_EQ(out,
            "Board VUV-IVI-8/16 found -> Slot ID[0] \nBoard VUV-IVI-8/16 found -> Slot ID[1] \n"
            "VUVIVI setup complete\n");
  EXPECT_EQ(moduleDevices(), first);
  EXPECT_TRUE(simAccessLog(1).empty()) << "no open, no identifier query, no register access";
  EXPECT_TRUE(simAccessLog(4).empty());
  EXPECT_EQ(recordCount(), 2);
}

TEST_F(Discovery, GroupBasesFromNetVars) {
  struct Case {
    int32_t group, sync, groupBase, syncGroupBase;
  };
  // A NetVar of 0 selects the default, 1 for the group base and 128 for the sync base, and other
  // values are taken as they are. The two are settled separately: {5, 0} gives 5 and 128, {0, 7}
  // gives 1 and 7.
  const Case cases[] = {{0, 0, 1, 128}, {5, 0, 5, 128}, {0, 7, 1, 7}, {3, 200, 3, 200}};
  for (const Case& c : cases) {
    assignNetInt("DACQ_GroupBase", 0, 1, c.group);
    assignNetInt("DACQ_SYNCGroupBase", 0, 1, c.sync);
    // No row uses -1, so a read that leaves the variable alone also ends in the skip and not in a
    // misleading failure.
    int32_t back = -1;
    readNetInt("DACQ_GroupBase", 0, 1, &back);
    if (back != c.group) GTEST_SKIP() << "the NetVar store is not in this build yet";
    discover("devices=0");
    EXPECT_EQ(groupBase, c.groupBase);
    EXPECT_EQ(syncGroupBase, c.syncGroupBase);
  }
}

TEST_F(Discovery, DefaultGroupBases) {
  assignNetInt("DACQ_GroupBase", 0, 1, 0);
  assignNetInt("DACQ_SYNCGroupBase", 0, 1, 0);
  // 77 is neither default, so the checks pass only if discovery itself writes both variables.
  groupBase = 77;
  syncGroupBase = 77;
  discover("devices=0");
  EXPECT_EQ(groupBase, 1);
  EXPECT_EQ(syncGroupBase, 128);
}

TEST_F(Discovery, RegisterReadAndWriteProtocol) {
  discover("devices=2;trace=0x123");
  // A register read writes the address word twice to 0x74 and then reads 0x74 once. The answer
  // holds the register address in its upper half and the data in the lower 16 bits, so register
  // 0x30 with data 0x123 reads as 0x00300123.
  EXPECT_EQ(module_reg_read(1, 0x00300000, 0xFFFF0000u, false), 0x00300123u);
  uint32_t control = module_reg_read(1, 0x00390000, 0xFFFF0000u, false);
  // The value read still carries address 0x39 in its upper half, so adding the data bit gives the
  // complete word to write, 0x00390200. The 3 is the repeat count and shows as three equal writes
  // to 0x70.
  module_reg_write(1, control | 0x200, 3, false);
  const std::vector<std::string> expected = {
      line('W', 0x74, 0x00300000), line('W', 0x74, 0x00300000), line('R', 0x74, 0x00300123),
      line('W', 0x74, 0x00390000), line('W', 0x74, 0x00390000), line('R', 0x74, 0x00390000),
      line('W', 0x70, 0x00390200), line('W', 0x70, 0x00390200), line('W', 0x70, 0x00390200),
  };
  EXPECT_EQ(logLines(2), expected);
  EXPECT_EQ(simModuleRegister(2, REG_CONTROL), 0x200);
  EXPECT_EQ(simProtocolViolations(2), 0);
}

// Stop for two modules, as the simulator logs it, at trace levels 3 and 4.
TEST_F(Discovery, StopSequence) {
  for (int32_t level : {3, 4}) {
    SCOPED_TRACE(level);
    discover("devices=0,6");
    // Stop clears bit 2 and keeps the rest: 0x0225 becomes 0x0221, and 0x0004 on the second module
    // becomes 0. Both registers are set again in each pass because discover configures the
    // simulator anew.
    simSetModuleRegister(0, REG_CONTROL, 0x0225);
    simSetModuleRegister(6, REG_CONTROL, 0x0004);
    traceLevel = level;
    std::string out = printed([] { vuvivi_stop(); });
    // Seven entries per device: one write to 0x1C, the three accesses of a register read, the
    // changed word written twice, and a closing X entry. That last one has no line in the trace
    // text below.
    const std::vector<std::string> first = {
        line('W', 0x1C, 0),          line('W', 0x74, 0x00390000), line('W', 0x74, 0x00390000),
        line('R', 0x74, 0x00390225), line('W', 0x70, 0x00390221), line('W', 0x70, 0x00390221),
        line('X', 0, 0x0000),
    };
    EXPECT_EQ(logLines(0), first);
    EXPECT_EQ(logLines(6).at(3), line('R', 0x74, 0x00390004));
    EXPECT_EQ(logLines(6).at(4), line('W', 0x70, 0x00390000));
    EXPECT_EQ(logLines(6).size(), first.size());
    // The logs are kept per device and can't show the order between modules. This text does: all
    // six accesses of module 1 come before the first one of module 2.
    const std::string traced =
        "Vuvivi16_WriteFpgaReg 0x1c 0x0\n"
        "Vuvivi16_WriteFpgaReg 0x74 0x390000\n"
        "Vuvivi16_WriteFpgaReg 0x74 0x390000\n"
        "Vuvivi16_ReadFpgaReg 0x74 0x390225\n"
        "Vuvivi16_WriteFpgaReg 0x70 0x390221\n"
        "Vuvivi16_WriteFpgaReg 0x70 0x390221\n"
        "Vuvivi16_WriteFpgaReg 0x1c 0x0\n"
        "Vuvivi16_WriteFpgaReg 0x74 0x390000\n"
        "Vuvivi16_WriteFpgaReg 0x74 0x390000\n"
        "Vuvivi16_ReadFpgaReg 0x74 0x390004\n"
        "Vuvivi16_WriteFpgaReg 0x70 0x390000\n"
        "Vuvivi16_WriteFpgaReg 0x70 0x390000\n";
    // The access lines appear only above level 3, while the state line is printed at both levels.
    EXPECT_EQ(out, (level > 3 ? traced : std::string()) + "VUVIVI state now Stopped\n");
    EXPECT_EQ(simModuleRegister(0, REG_CONTROL), 0x0221) << "run enable cleared";
    EXPECT_EQ(simHostControl(0), 0u);
    EXPECT_EQ(simProtocolViolations(0), 0);
    EXPECT_EQ(simProtocolViolations(6), 0);
  }
}

TEST_F(Discovery, StopGoesOnWithAReadBackOfAnotherAddress) {
  discover("devices=0;wrongaddr=1");
  simSetModuleRegister(0, REG_CONTROL, 0x0225);
  std::string out = printed([] { vuvivi_stop(); });
  // The mismatch is reported, but Stop goes on with the word as received. Clearing bit 2 of
  // 0x00380225 gives 0x00380221, so the writes checked below carry address 0x38 as well.
  EXPECT_EQ(out,
            "Module 1: register read requested 0x390000 but received 0x380225\n"
            "VUVIVI state now Stopped\n");
  std::vector<std::string> log = logLines(0);
  ASSERT_EQ(log.size(), 7u);
  EXPECT_EQ(log[4], line('W', 0x70, 0x00380221));
  EXPECT_EQ(log[5], line('W', 0x70, 0x00380221));
  EXPECT_EQ(log[6], line('X', 0, 0));
}

TEST_F(Discovery, StopGoesOnAfterAFailedReadBack) {
  discover("devices=0");
  // Set after discover, so that the single failure falls on the read-back inside Stop.
  simFailNextControls(0, IOCTL_GET_HSREG, 1);
  std::string out = printed([] { vuvivi_stop(); });
  // One failed read gives two messages. The read yields 0xffffffff, whose address bits don't match
  // 0x39, so the address check reports it too.
  EXPECT_EQ(out,
            "IOCTL_GET_HSREG failed:  5\n"
            "Module 1: register read requested 0x390000 but received 0xffffffff\n"
            "VUVIVI state now Stopped\n");
  std::vector<std::string> log = logLines(0);
  ASSERT_EQ(log.size(), 7u);
  // The all-ones word with bit 2 cleared is 0xFFFFFFFB, which is written twice like a regular
  // value.
  EXPECT_EQ(log[4], line('W', 0x70, 0xFFFFFFFB));
  EXPECT_EQ(log[5], line('W', 0x70, 0xFFFFFFFB));
}

TEST_F(Discovery, StopWithNoModule) {
  discover("");
  EXPECT_EQ(printed([] { vuvivi_stop(); }), "VUVIVI state now Stopped\n");
}

TEST_F(Discovery, RegisterDump) {
  discover("devices=0;trace=0x28;capability=0x2008");
  // The data follows the address, so a value printed for the wrong register would stand out: 0x31
  // gets 0x131 and 0x38 gets 0x138. Register 0x32 is expected to read 0 all the same.
  for (uint32_t a = 0x31; a <= 0x38; a++) simSetModuleRegister(0, a, uint16_t(0x100 + a));
  traceLevel = 4;  // the dump is never traced
  std::string out = printed([] { vuvivi_dump_registers(1); });
  EXPECT_EQ(out,
            "Found register 0x30 having value 0x28\n"
            "Found register 0x31 having value 0x131\n"
            "Found register 0x32 having value 0x0\n"
            "Found register 0x33 having value 0x133\n"
            "Found register 0x34 having value 0x134\n"
            "Found register 0x35 having value 0x135\n"
            "Found register 0x36 having value 0x136\n"
            "Found register 0x37 having value 0x137\n"
            "Found register 0x38 having value 0x138\n"
            "Found register 0x39 having value 0x0\n");
  std::vector<std::string> log = logLines(0);
  // Ten registers at three accesses each make 30 entries. Entry 27, checked next, is therefore the
  // first access for the tenth register, 0x39.
  ASSERT_EQ(log.size(), 30u);
  EXPECT_EQ(log[27], line('W', 0x74, 0x00390000));
  EXPECT_EQ(simProtocolViolations(0), 0);
}

TEST_F(Discovery, DumpComparesOnlyBits16To23) {
  // Read-backs carry another register address at odd firings and another
  // channel (bits 28..31) at even ones; only the former is a mismatch here.
  discover("devices=0;wrongaddr=1");
  // Each of the ten reads is a firing, so the odd ones fall on 0x30, 0x32, 0x34, 0x36 and 0x38 and
  // give five messages. The data survives in the low 16 bits: 0x310028 is reported as a mismatch
  // and still printed as 0x28.
  std::string out = printed([] { vuvivi_dump_registers(1); });
  EXPECT_EQ(out,
            "Module 1: register read requested 0x300000 but received 0x310028\n"
            "Found register 0x30 having value 0x28\n"
            "Found register 0x31 having value 0x0\n"
            "Module 1: register read requested 0x320000 but received 0x330000\n"
            "Found register 0x32 having value 0x0\n"
            "Found register 0x33 having value 0x0\n"
            "Module 1: register read requested 0x340000 but received 0x350000\n"
            "Found register 0x34 having value 0x0\n"
            "Found register 0x35 having value 0x0\n"
            "Module 1: register read requested 0x360000 but received 0x370000\n"
            "Found register 0x36 having value 0x0\n"
            "Found register 0x37 having value 0x0\n"
            "Module 1: register read requested 0x380000 but received 0x390000\n"
            "Found register 0x38 having value 0x0\n"
            "Found register 0x39 having value 0x0\n");
}

}  // namespace
