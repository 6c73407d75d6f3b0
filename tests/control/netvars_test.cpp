// The NetVar configuration at start-up: rules 1 to 3 with their printed lines
// and write-backs, the defaults, the live values set, and the existence of
// every NetVar the system handles. Runs netvarsInit against the test
// process's own store.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "control/control.h"
#include "monitor/monitor.h"
#include "tests/support/dacq_process.h"

namespace {

int32_t value(const char* name) {
  int32_t v = -12345;
  readNetInt(name, 0, 1, &v);
  return v;
}

std::string runInit() {
  processId = int32_t(getpid());
  testing::internal::CaptureStdout();
  netvarsInit();
  return testing::internal::GetCapturedStdout();
}

struct OutputCase {
  const char* id;
  int32_t bufferSize, xfer, ebXfer, format;          // as run control left them
  int32_t size, room, dataLength, mode, ebMode;      // what the system takes
  int32_t formatTaken, xferBack;                     // Format_Option and Xfer_Option written back
  const char* printed;                               // everything netvarsInit prints
};

const OutputCase outputCases[] = {
    {"all zero: defaults", 0, 0, 0, 0, 65536, 32, 65504, 3, 3, 3, 3,
     "Output buffer length = 65504; format option = 3; transfer option = 3\n"},
    {"1 is one kilobyte", 1, 3, 0, 4, 1024, 32, 992, 3, 3, 4, 3,
     "Output buffer length = 992; format option = 4; transfer option = 3\n"},
    {"64 is 64 kilobytes", 64, 3, 0, 3, 65536, 32, 65504, 3, 3, 3, 3,
     "Output buffer length = 65504; format option = 3; transfer option = 3\n"},
    {"65 is bytes", 65, 3, 0, 3, 65, 32, 33, 3, 3, 3, 3,
     "Output buffer length = 33; format option = 3; transfer option = 3\n"},
    {"65536 bytes is the whole block", 65536, 3, 0, 3, 65536, 32, 65504, 3, 3, 3, 3,
     "Output buffer length = 65504; format option = 3; transfer option = 3\n"},
    {"mode 4 has no header room", 0, 4, 0, 3, 65536, 0, 65536, 4, 4, 3, 4,
     "Output buffer length = 65536; format option = 3; transfer option = 4\n"},
    {"mode 4 keeps the EB mode whatever EBXfer_Option", 1000, 4, 5, 3, 1000, 0, 1000, 4, 4, 3, 4,
     "Output buffer length = 1000; format option = 3; transfer option = 4\n"},
    {"mode 5 is 16384 bytes", 0, 5, 0, 3, 16384, 32, 16352, 5, 5, 3, 5,
     "Output buffer length = 16352; format option = 3; transfer option = 5\n"},
    {"mode 5 overrides rule 1, EB 3", 2, 5, 3, 3, 16384, 32, 16352, 5, 3, 3, 5,
     "Output buffer length = 16352; format option = 3; transfer option = 5\nEB transfer option = 3\n"},
    {"mode 5 with EB 5 prints no EB line", 0, 5, 5, 3, 16384, 32, 16352, 5, 5, 3, 5,
     "Output buffer length = 16352; format option = 3; transfer option = 5\n"},
    {"mode 6", 0, 6, 6, 3, 65536, 32, 65504, 6, 6, 3, 6,
     "Output buffer length = 65504; format option = 3; transfer option = 6\n"},
    {"mode 6 ignores EB 3", 0, 6, 3, 3, 65536, 32, 65504, 6, 6, 3, 6,
     "Output buffer length = 65504; format option = 3; transfer option = 6\n"},
    {"2 is mode 1 and stays 2", 0, 2, 0, 3, 65536, 32, 65504, 1, 1, 3, 2,
     "Output buffer length = 65504; format option = 3; transfer option = 1\n"},
    {"mode 1 with EB 3", 0, 2, 3, 3, 65536, 32, 65504, 1, 3, 3, 2,
     "Output buffer length = 65504; format option = 3; transfer option = 1\nEB transfer option = 3\n"},
    {"1 is mode 1, EB 3", 0, 1, 3, 3, 65536, 32, 65504, 1, 3, 3, 1,
     "Output buffer length = 65504; format option = 3; transfer option = 1\nEB transfer option = 3\n"},
    {"7 is mode 1", 0, 7, 0, 3, 65536, 32, 65504, 1, 1, 3, 7,
     "Output buffer length = 65504; format option = 3; transfer option = 1\n"},
    {"negative is mode 1", 0, -1, 5, 3, 65536, 32, 65504, 1, 1, 3, -1,
     "Output buffer length = 65504; format option = 3; transfer option = 1\n"},
    {"mode 3 with EB 5", 0, 3, 5, 3, 65536, 32, 65504, 3, 5, 3, 3,
     "Output buffer length = 65504; format option = 3; transfer option = 3\nEB transfer option = 5\n"},
    {"mode 3 with EB 1", 0, 3, 1, 3, 65536, 32, 65504, 3, 1, 3, 3,
     "Output buffer length = 65504; format option = 3; transfer option = 3\nEB transfer option = 1\n"},
    {"mode 3 with EB 6 keeps 3", 0, 3, 6, 3, 65536, 32, 65504, 3, 3, 3, 3,
     "Output buffer length = 65504; format option = 3; transfer option = 3\n"},
    {"format 7 is kept", 0, 3, 0, 7, 65536, 32, 65504, 3, 3, 7, 3,
     "Output buffer length = 65504; format option = 7; transfer option = 3\n"},
    {"above 65536 bytes is cut to the block", 65537, 3, 0, 3, 65536, 32, 65504, 3, 3, 3, 3,
     "Output_BufferSize 65537 is outside 0 to 65536 bytes: 65536 bytes are used\n"
     "Output buffer length = 65504; format option = 3; transfer option = 3\n"},
    {"negative gives the whole block", -5, 4, 0, 3, 65536, 0, 65536, 4, 4, 3, 4,
     "Output_BufferSize -5 is outside 0 to 65536 bytes: 65536 bytes are used\n"
     "Output buffer length = 65536; format option = 3; transfer option = 4\n"},
};

TEST(NetVarConfiguration, OutputRulesPrintAndWriteBack) {
  for (const OutputCase& c : outputCases) {
    SCOPED_TRACE(c.id);
    assignNetInt("Output_BufferSize", 0, 1, c.bufferSize);
    assignNetInt("Xfer_Option", 0, 1, c.xfer);
    assignNetInt("EBXfer_Option", 0, 1, c.ebXfer);
    assignNetInt("Format_Option", 0, 1, c.format);
    EXPECT_EQ(runInit(), c.printed);
    EXPECT_EQ(outputBufferSize, c.size);
    EXPECT_EQ(blockHeaderRoom, c.room);
    EXPECT_EQ(blockDataLength, c.dataLength);
    EXPECT_LE(blockHeaderRoom + blockDataLength, 65536);
    EXPECT_EQ(xferOption, c.mode);
    EXPECT_EQ(ebXferOption, c.ebMode);
    EXPECT_EQ(formatOption, c.formatTaken);
    EXPECT_EQ(value("Format_Option"), c.formatTaken);
    EXPECT_EQ(value("Xfer_Option"), c.xferBack);
    EXPECT_EQ(value("EBXfer_Option"), c.ebXfer);    // written back as read
    EXPECT_EQ(value("Output_BufferSize"), c.bufferSize);  // never written back
  }
}

TEST(NetVarConfiguration, DefaultsGoToTheNetVarOrOnlyToTheCopy) {
  struct Row {
    const char* name;
    int32_t before, after;
  } rows[] = {
      {"DACQ_MultFactor", 0, 1},  {"DACQ_MultFactor", 4, 4},   {"DACQ_DelayTicks", 0, 200},
      {"DACQ_DelayTicks", 7, 7},  {"DACQ_PollTicks", 0, 10},   {"DACQ_PollTicks", 3, 3},
      {"DACQ_StatsTime", 0, 1},   {"DACQ_StatsTime", 5, 5},    {"TS_Port", 0, 0},
      {"DACQ_PushEnable", 0, 0},  {"DACQ_Alive", 1000, 1001},  {"DACQ_State", 2, 0},
      {"EXEC_Action", 5, 0},      {"EXEC_Signal", 3, 0},       {"DACQ_SpectraMapped", 9, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.name) + " from " + std::to_string(r.before));
    assignNetInt(r.name, 0, 1, r.before);
    runInit();
    EXPECT_EQ(value(r.name), r.after);
  }
  assignNetInt("TS_Port", 0, 1, 0);
  runInit();
  EXPECT_EQ(tsPort.load(), 0);  // start-up replaces it later, at its step 13
}

TEST(NetVarConfiguration, BindingsAreTheLiveCells) {
  assignNetInt("DACQ_PushEnable", 0, 1, 25);
  assignNetInt("DACQ_UseReadOutThreads", 0, 1, 1);
  assignNetInt("DACQ_UseGroup", 0, 1, 2);
  assignNetInt("Xfer_Priority", 0, 1, -3);
  assignNetInt("Xfer_Overlap", 0, 1, 4);
  assignNetString("TS_Server", "a-rather-long-server-name-of-40-characters");
  *getNetIntArrayMem("DACQ_Stats", 7) = 99;
  statsCounters[0].counter[7].store(5);
  runInit();
  EXPECT_EQ(pushEnable.load(), 25);
  EXPECT_EQ(useReadOutThreads.load(), 1);
  EXPECT_EQ(useGroup, 2);
  EXPECT_EQ(xferPriority, -3);
  EXPECT_EQ(xferOverlap, 4);
  EXPECT_STREQ(tsServer, "");  // 42 characters do not fit 31: refused, never cut
  EXPECT_EQ(statsSlots[7]->load(), 0);
  EXPECT_EQ(statsValue(7), 0);

  struct Binding {
    const char* name;
    NetInt* cell;
  } bindings[] = {
      {"EXEC_Action", execActionVar},       {"EXEC_Signal", execSignalVar},
      {"DACQ_TxEnable", txEnableVar},       {"DACQ_EBTxEnable", ebTxEnableVar},
      {"DACQ_IgnoreNullEvents", ignoreNullEventsVar}, {"DACQ_HistEnable", histEnableVar},
      {"DACQ_Trace", traceVar},             {"DACQ_Alive", aliveVar},
      {"DACQ_State", dacqStateVar},         {"DACQ_DebugMode3", debugMode3Var},
      {"DACQ_DebugMode4", debugMode4Var},   {"DACQ_MultFactor", multFactorVar},
      {"DACQ_DelayTicks", delayTicksVar},   {"DACQ_PollTicks", pollTicksVar},
  };
  for (const Binding& b : bindings) {
    SCOPED_TRACE(b.name);
    EXPECT_EQ(b.cell, getNetIntMem(b.name));
    assignNetInt(b.name, 0, 1, 4321);
    EXPECT_EQ(b.cell->load(), 4321);
  }
  for (int32_t i = 0; i < 128; i++) ASSERT_EQ(statsSlots[i], getNetIntArrayMem("DACQ_Stats", i));
  EXPECT_EQ(execParameterVar, getNetStringMem("EXEC_Parameter"));
}

TEST(NetVarConfiguration, IdentificationAndEveryNetVarExist) {
  runInit();
  char id[64];
  readNetString("EXEC_ID", 0, 1, id, sizeof id);
  EXPECT_STREQ(id, "WIN32 VUVIVI 2 290409(ZIVED_IDU_1.0.1) ");
  EXPECT_EQ(strlen(id), 39u);
  EXPECT_EQ(value("PID_EXEC"), int32_t(getpid()));

  const char* integers[] = {
      "PID_EXEC", "TS_Port", "EB_Port", "EXEC_Action", "EXEC_Signal", "DACQ_TxEnable",
      "DACQ_EBTxEnable", "DACQ_IgnoreNullEvents", "DACQ_HistEnable", "DACQ_HistMode",
      "DACQ_SpectraMapped", "DACQ_Trace", "DACQ_RawMode", "DACQ_RdOutEnable", "Output_BufferSize",
      "Format_Option", "Xfer_Option", "EBXfer_Option", "DACQ_Alive", "DACQ_State",
      "DACQ_TestMode", "DACQ_DebugMode1", "DACQ_DebugMode2", "DACQ_DebugMode3", "DACQ_DebugMode4",
      "DACQ_ReadOutOption", "DACQ_DataOption", "DACQ_UseGroup", "DACQ_UseReadOutThreads",
      "DACQ_MultFactor", "DACQ_DelayTicks", "DACQ_PollTicks", "DACQ_PushEnable", "Xfer_Priority",
      "Xfer_Overlap", "DACQ_StatsTime"};
  for (const char* name : integers) {
    int32_t elements = 0;
    EXPECT_EQ(netVarLookup(name, &elements), NETVAR_INT) << name;
  }
  for (const char* name : {"EXEC_ID", "TS_Server", "EB_Server", "EXEC_Parameter"}) {
    int32_t elements = 0;
    EXPECT_EQ(netVarLookup(name, &elements), NETVAR_STRING) << name;
    EXPECT_EQ(elements, 256) << name;
  }
  int32_t elements = 0;
  EXPECT_EQ(netVarLookup("EXEC_Response", &elements), NETVAR_BLOCK);
  EXPECT_EQ(elements, 4000);
  EXPECT_EQ(netVarLookup("DACQ_Stats", &elements), NETVAR_INT_ARRAY);
  EXPECT_EQ(elements, 128);
}

}  // namespace

namespace {

// Start-up in a child process (its threads must not outlive the test): the
// copy of TS_Port 0 is 10305 when the system is ready, the NetVar stays 0.
TEST(NetVarConfiguration, StartupReplacesPortZeroInTheCopyOnly) {
  for (int32_t port : {0, 4711}) {
    SCOPED_TRACE(port);
    assignNetInt("TS_Port", 0, 1, port);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, STDOUT_FILENO);
      dacqStartup();
      int32_t copy = tsPort.load();
      ssize_t w = write(fds[1], &copy, sizeof copy);
      _exit(w == sizeof copy ? 0 : 1);
    }
    close(fds[1]);
    int32_t copy = -1;
    EXPECT_EQ(read(fds[0], &copy, sizeof copy), ssize_t(sizeof copy));
    close(fds[0]);
    EXPECT_EQ(dacqtest::waitChild(child, 20), 0);
    EXPECT_EQ(copy, port == 0 ? 10305 : port);
    EXPECT_EQ(value("TS_Port"), port);
  }
}

}  // namespace
