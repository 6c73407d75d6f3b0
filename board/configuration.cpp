// Module configuration at Go, the per-block handshakes of the readout (the
// data-available test and the block acknowledge), the scanning-table control
// and the clearing of the hardware configuration.
//
// vuvivi_go, scan_table_control and vuvivi_clear_config run on the main thread
// (Go while the acquisition threads are held); vuvivi_data_ready and
// vuvivi_ack_block on the acquisition thread that serves the module.
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>

#include "core/core.h"
#include "board/board.h"

int32_t traceLength[9];        // set at Go
int32_t readoutWidth[9];       // set at Go
int32_t supportedChannels[9];  // set at Go
PerBoard<int32_t> moduleDataReady;    // acquisition thread of the module

std::atomic<int32_t> scanTableMode{0};  // Go (ScanTable) and the scanning-table text
std::atomic<int32_t> scanPosition[5];   // the scanning-table text only
int32_t dataOption = 0;                 // read at Go

namespace {

constexpr uint32_t FULL_ADDRESS = 0xFFFF0000u;  // Go: bits 16..31 compared
constexpr uint32_t LOW_ADDRESS = 0x00FF0000u;   // handshakes: bits 16..23 compared

int32_t level() { return traceLevel.load(std::memory_order_relaxed); }

void printFound(int32_t m, uint32_t value) {
  printf("Module %d: Found register 0x%x having value 0x%x\n", m, value >> 16, value & 0xFFFF);
}

// The module sequence of Go for module m.
void configureModule(int32_t m) {
  statsAdd(26);
  statsAdd(27);
  rtdexBlockWords[m] = 1024;
  DataAvailable[m] = 0;
  DataOffset[m] = 0;
  lastEventTimestamp[m] = 0;
  lastSyncTimestamp[m] = 0;

  uint32_t value = module_reg_read(m, uint32_t(REG_TRACE_LENGTH) << 16, FULL_ADDRESS, true);
  printFound(m, value);
  traceLength[m] = int32_t(value & 0xFFF);

  value = module_reg_read(m, uint32_t(REG_CAPABILITY) << 16, FULL_ADDRESS, true);
  printFound(m, value);
  int32_t width = int32_t((value >> 12) & 0xF);
  int32_t channels = int32_t(value & 0xFF);
  readoutWidth[m] = width == 0 ? 4 : width;
  supportedChannels[m] = channels == 0 ? 16 : channels;
  printf("Module %d: Supported channels %d; Readout width %d bytes\n", m, supportedChannels[m],
         readoutWidth[m]);

  for (int32_t c = 0; c < supportedChannels[m]; c++) {
    uint32_t select = uint32_t(c & 0xF) << 28 | uint32_t(REG_CHANNEL_CONTROL) << 16;
    uint32_t channel = module_reg_read(m, select, FULL_ADDRESS, true);
    module_reg_write(m, channel | 1u, 2, true);
    module_reg_write(m, channel, 2, true);
  }

  uint32_t control = module_reg_read(m, uint32_t(REG_CONTROL) << 16, FULL_ADDRESS, true);
  module_reg_write(m, control | 0x221u, 2, true);
  module_reg_write(m, control & ~0x221u, 2, true);

  RTDExReset(moduleHandle[m], 1, 1);

  control = module_reg_read(m, uint32_t(REG_CONTROL) << 16, FULL_ADDRESS, true);
  module_reg_write(m, control | 4u, 2, true);

  module_host_write(m, HSREG_CONTROL, 8, true);
  module_host_write(m, HSREG_CONTROL, 9, true);
}

// One "%d" field as the text scanner takes it: blanks, an optional sign, at
// least one digit. Values beyond 32 bits saturate. Returns false, with *p
// unchanged, when no number starts there.
bool scanInt(const char*& p, const char* end, int32_t* out) {
  const char* q = p;
  while (q < end && isspace(static_cast<unsigned char>(*q))) q++;
  bool negative = false;
  if (q < end && (*q == '+' || *q == '-')) negative = *q++ == '-';
  if (q >= end || !isdigit(static_cast<unsigned char>(*q))) return false;
  int64_t v = 0;
  while (q < end && isdigit(static_cast<unsigned char>(*q))) {
    if (v <= int64_t(INT32_MAX) + 1) v = v * 10 + (*q - '0');
    q++;
  }
  if (negative) v = -v;
  if (v > INT32_MAX) v = INT32_MAX;
  if (v < INT32_MIN) v = INT32_MIN;
  *out = int32_t(v);
  p = q;
  return true;
}

}  // namespace

void vuvivi_go() {
  pollTicksVar->store(1);
  if (pushEnable.load() == 0) pushEnable.store(60);
  int32_t value = 0;
  readNetInt("ScanTable", 0, 1, &value);
  scanTableMode.store(value);
  value = 0;
  readNetInt("DACQ_GREATWordOrder", 0, 1, &value);
  greatWordOrder = value;
  value = 0;
  readNetInt("DACQ_DataOption", 0, 1, &value);
  dataOption = value;
  for (int32_t m = 1; m <= 8; m++)
    if (modulePresent(m)) configureModule(m);
  printf("VUVIVI state now Going\n");
}

int32_t vuvivi_data_ready(int32_t m) {
  if (m < 1 || m > 8) return 0;
  moduleDataReady[m] = 0;
  if (!modulePresent(m)) return 0;
  if (DataAvailable[m] > 0) {
    moduleDataReady[m] = 1;
    return 1;
  }
  uint32_t status = module_reg_read(m, uint32_t(REG_STATUS) << 16, LOW_ADDRESS, false);
  if (!(status & 1)) return 0;
  if (level() > 2) printf("Found register 0x%x having value 0x%x\n", REG_STATUS, status & 0xFFFF);
  moduleDataReady[m] = 1;
  return 1;
}

void vuvivi_ack_block(int32_t m) {
  if (!modulePresent(m)) return;
  uint32_t control = module_reg_read(m, uint32_t(REG_CONTROL) << 16, LOW_ADDRESS, true);
  uint32_t word = control | 1u;
  module_reg_write(m, word, 1, true);
  if (level() > 2) printf("Set register 0x%x to value 0x%x\n", word >> 16, word & 0xFFFF);
  word = control & ~1u;
  module_reg_write(m, word, 1, true);
  if (level() > 2) printf("Set register 0x%x to value 0x%x\n", word >> 16, word & 0xFFFF);
  uint32_t status = module_reg_read(m, uint32_t(REG_STATUS) << 16, LOW_ADDRESS, true);
  if (level() > 2) printf("Found register 0x%x having value 0x%x\n", REG_STATUS, status & 0xFFFF);
}

void scan_table_control(const char* text) {
  // The live text may change under us: take a bounded copy first.
  char copy[NETVAR_STRING_BYTES];
  size_t n = text ? strnlen(text, sizeof copy - 1) : 0;
  if (n) memcpy(copy, text, n);
  copy[n] = 0;
  const char* p = copy;
  const char* end = copy + n;
  int32_t value;
  if (scanInt(p, end, &value)) {
    scanTableMode.store(value);
    for (int32_t i = 0; i < 5 && scanInt(p, end, &value); i++) scanPosition[i].store(value);
  }
  switch (scanTableMode.load()) {
    case 0: printf("No Scanning Table\n"); break;
    case 1: printf("Scanning Table present\n"); break;
    case 2: printf("Scanning Table control has disabled output\n"); break;
    case 3:
      printf("Scanning Table control has enabled output with position information %d %d %d %d %d\n",
             scanPosition[0].load(), scanPosition[1].load(), scanPosition[2].load(),
             scanPosition[3].load(), scanPosition[4].load());
      break;
    default: break;
  }
}

void vuvivi_clear_config() {
  if (pollTicksVar->load() < 100) pollTicksVar->store(100);
  if (delayTicksVar->load() < 100) delayTicksVar->store(2000);
  printf("Hardware configuration cleared\n");
}
