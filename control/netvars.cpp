// The NetVar configuration: every NetVar the system creates or reads at
// start-up, in its fixed order, with the defaults, the derived output options
// (rules 1 to 3), the write-backs and the live bindings.
//
// Bindings and copies are set by the main thread before any other thread
// starts; afterwards the bindings never change and the copies change only at
// USR2 3 (TS_Server, TS_Port) and Go (DACQ_PushEnable, DACQ_UseReadOutThreads).
#include <cstdio>
#include <cstring>

#include "control/control.h"
#include "acquisition/acquisition.h"
#include "monitor/monitor.h"
#include "transfer/transfer.h"

char identificationText[40];

void composeIdentification() {
  formatBounded(identificationText, sizeof identificationText, "%s %s %s %s ", PLATFORM_WORD,
                BOARD_FAMILY, MAJOR_RELEASE, RELEASE_TAG);
}

// ---------------------------------------------------------------- rules 1 to 3

// Rule 1: 0 gives 65536 bytes, 1..64 are kilobytes, above 64 bytes. A block
// holds 65536 bytes in all, so a value above 65536 or below 0 is reported and
// gives 65536.
static int32_t outputSizeRule(int32_t value) {
  if (value == 0) return OUTPUT_SLOT_BYTES;
  if (value >= 1 && value <= 64) return value * 1024;
  if (value > 64 && value <= OUTPUT_SLOT_BYTES) return value;
  printf("Output_BufferSize %d is outside 0 to %d bytes: %d bytes are used\n", value,
         OUTPUT_SLOT_BYTES, OUTPUT_SLOT_BYTES);
  return OUTPUT_SLOT_BYTES;
}

// Rule 2: the effective transfer mode of Xfer_Option (0 already made 3).
static int32_t transferModeRule(int32_t option) {
  switch (option) {
    case 3: case 4: case 5: case 6: return option;
    default: return 1;
  }
}

// Rule 3: the event-builder mode; EBXfer_Option changes it only in these pairs.
static int32_t ebTransferModeRule(int32_t mode, int32_t ebOption) {
  static constexpr struct { int32_t mode, ebOption, result; } pairs[] = {
      {1, 3, 3}, {3, 1, 1}, {3, 5, 5}, {5, 3, 3}, {5, 5, 5}, {6, 6, 6},
  };
  for (const auto& p : pairs)
    if (p.mode == mode && p.ebOption == ebOption) return p.result;
  return mode;
}

// ---------------------------------------------------------------- start-up configuration

static int32_t readInt(const char* name) {
  int32_t v = 0;
  readNetInt(name, 0, 1, &v);
  return v;
}

// Reads the NetVar, assigns the default when it reads 0, binds the cell.
static NetInt* bindWithDefault(const char* name, int32_t fallback) {
  if (readInt(name) == 0) assignNetInt(name, 0, 1, fallback);
  return getNetIntMem(name);
}

static NetInt* bindRead(const char* name) {
  readInt(name);
  return getNetIntMem(name);
}

void netvarsInit() {
  char scratch[NETVAR_STRING_BYTES];
  if (!identificationText[0]) composeIdentification();

  assignNetInt("PID_EXEC", 0, 1, processId);
  readNetString("EXEC_ID", 0, 1, scratch, sizeof scratch);
  char* id = getNetStringMem("EXEC_ID");
  memcpy(id, identificationText, strlen(identificationText) + 1);
  {
    std::lock_guard<std::mutex> g(tsServerLock);
    // A name that does not fit is not used: the system runs without a server.
    if (readNetStringWhole("TS_Server", tsServer, sizeof tsServer) != 0) tsServer[0] = 0;
  }
  tsPort = readInt("TS_Port");
  readNetString("EB_Server", 0, 1, scratch, sizeof scratch);
  readInt("EB_Port");
  execActionVar = bindRead("EXEC_Action");
  execActionVar->store(0);
  execSignalVar = bindRead("EXEC_Signal");
  execSignalVar->store(0);
  readNetString("EXEC_Parameter", 0, 1, scratch, sizeof scratch);
  execParameterVar = getNetStringMem("EXEC_Parameter");
  assignNetBlock("EXEC_Response", 0, 4000, 0);
  txEnableVar = bindRead("DACQ_TxEnable");
  ebTxEnableVar = bindRead("DACQ_EBTxEnable");
  ignoreNullEventsVar = bindRead("DACQ_IgnoreNullEvents");
  histEnableVar = bindRead("DACQ_HistEnable");
  readInt("DACQ_HistMode");
  assignNetInt("DACQ_SpectraMapped", 0, 1, 0);
  traceVar = bindRead("DACQ_Trace");
  readInt("DACQ_RawMode");
  rawDataErrorVar = bindRead("DACQ_RawDataError");
  rawDataErrorVar->store(0);
  readInt("DACQ_RdOutEnable");

  // Output options: rules 1 to 3, the printed lines, the write-backs.
  outputBufferSize = outputSizeRule(readInt("Output_BufferSize"));
  formatOption = readInt("Format_Option");
  if (formatOption == 0) formatOption = 3;
  int32_t xferRead = readInt("Xfer_Option");
  if (xferRead == 0) xferRead = 3;
  xferOption = transferModeRule(xferRead);
  blockHeaderRoom = xferOption == 4 ? 0 : 32;
  if (xferOption == 5) outputBufferSize = 16384;
  int32_t ebRead = readInt("EBXfer_Option");
  ebXferOption = ebTransferModeRule(xferOption, ebRead);
  blockDataLength = outputBufferSize - blockHeaderRoom;
  printf("Output buffer length = %d; format option = %d; transfer option = %d\n", blockDataLength,
         formatOption, xferOption);
  if (ebXferOption != xferOption) printf("EB transfer option = %d\n", ebXferOption);
  assignNetInt("Format_Option", 0, 1, formatOption);
  assignNetInt("Xfer_Option", 0, 1, xferRead);
  assignNetInt("EBXfer_Option", 0, 1, ebRead);

  aliveVar = bindRead("DACQ_Alive");
  aliveVar->fetch_add(1);
  dacqStateVar = bindRead("DACQ_State");
  dacqStateVar->store(0);
  readInt("DACQ_TestMode");
  readInt("DACQ_DebugMode1");
  readInt("DACQ_DebugMode2");
  debugMode3Var = bindRead("DACQ_DebugMode3");
  debugMode4Var = bindRead("DACQ_DebugMode4");
  readInt("DACQ_ReadOutOption");
  readInt("DACQ_DataOption");
  useGroup = readInt("DACQ_UseGroup");
  useReadOutThreads = readInt("DACQ_UseReadOutThreads");
  multFactorVar = bindWithDefault("DACQ_MultFactor", 1);
  delayTicksVar = bindWithDefault("DACQ_DelayTicks", 200);
  pollTicksVar = bindWithDefault("DACQ_PollTicks", 10);
  pushEnable = readInt("DACQ_PushEnable");
  xferPriority = readInt("Xfer_Priority");
  xferOverlap = readInt("Xfer_Overlap");
  // The transfer client's time limit for a hand-over's sends and for the
  // mode-1 acknowledgement, in ms; 0 or below keeps 10000.
  int32_t timeLimit = readInt("Xfer_TimeLimit");
  transferSendTimeoutMs = timeLimit > 0 ? timeLimit : 10000;
  transferReplyTimeoutMs = timeLimit > 0 ? timeLimit : 10000;
  if (readInt("DACQ_StatsTime") == 0) assignNetInt("DACQ_StatsTime", 0, 1, 1);

  // DACQ_Stats: element 0 read, then every element bound and cleared with the counters.
  getNetIntArrayMem("DACQ_Stats", 0)->load();
  for (int32_t i = 0; i < STATS_COUNTERS; i++) {
    statsSlots[i] = getNetIntArrayMem("DACQ_Stats", i);
    statsSlots[i]->store(0);
  }
  statsReset();

  // The reply channel of run control: its serial number keeps counting across
  // restarts, so that a client never takes an earlier reply for its own.
  assignNetBlock("EXEC_Reply", 0, ACTION_REPLY_BYTES, 0);
  int32_t replyBytes = 0;
  if (netVarLookup("EXEC_Reply", &replyBytes) == NETVAR_BLOCK && replyBytes >= ACTION_REPLY_BYTES)
    execReplyVar = static_cast<char*>(getNetBlockMem("EXEC_Reply"));
  execOutcomeVar = bindRead("EXEC_Outcome");
  execReplySerialVar = bindRead("EXEC_ReplySerial");

  // Run status (publishRunStatus).
  for (const char* name : {"DACQ_Held", "DACQ_BoardsPresent", "DACQ_StreamsConnected", "DACQ_SpectraDefined",
                           "DACQ_GoTime"})
    assignNetInt(name, 0, 1, 0);
  assignNetString("DACQ_RawFile", "");
}
