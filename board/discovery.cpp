// Board discovery, the module register protocol, the Stop sequence and the
// register dump.
//
// A module register is reached through two host registers: the select word
// (address in the upper half, lower half 0) is written twice to
// HSREG_MODULE_READ, then HSREG_MODULE_READ is read back with the address in
// its upper half and the content in its lower half; a write word goes to
// HSREG_MODULE_WRITE. Discovery and Stop run on the main thread while no
// acquisition thread uses the boards; the select-then-read pairs take no lock
// because one thread drives each module.
#include <cstdio>

#include "core/core.h"
#include "board/board.h"

DeviceHandle moduleHandle[9] = {-1, -1, -1, -1, -1, -1, -1, -1, -1};  // main thread writes at discovery
int32_t boardsOpened = 0;     // 1 once the open scan has run (once per process)
int32_t boardsFound = 0;      // modules found by the last discovery

namespace {

bool tracing(bool traced) { return traced && traceLevel.load(std::memory_order_relaxed) > 3; }

uint32_t hostRead(int32_t m, uint32_t reg, bool traced) {
  uint32_t value = Vuvivi16_ReadFpgaReg(moduleHandle[m], reg);
  if (tracing(traced)) printf("Vuvivi16_ReadFpgaReg 0x%x 0x%x\n", reg, value);
  return value;
}

}  // namespace

void module_host_write(int32_t m, uint32_t reg, uint32_t value, bool traced) {
  Vuvivi16_WriteFpgaReg(moduleHandle[m], reg, value);
  if (tracing(traced)) printf("Vuvivi16_WriteFpgaReg 0x%x 0x%x\n", reg, value);
}

uint32_t module_reg_read(int32_t m, uint32_t selectWord, uint32_t compareMask, bool traced) {
  module_host_write(m, HSREG_MODULE_READ, selectWord, traced);
  module_host_write(m, HSREG_MODULE_READ, selectWord, traced);
  uint32_t value = hostRead(m, HSREG_MODULE_READ, traced);
  if ((value & compareMask) != (selectWord & compareMask))
    printf("Module %d: register read requested 0x%x but received 0x%x\n", m, selectWord, value);
  return value;
}

void module_reg_write(int32_t m, uint32_t word, int32_t times, bool traced) {
  for (int32_t i = 0; i < times; i++) module_host_write(m, HSREG_MODULE_WRITE, word, traced);
}

void vuvivi_setup() {
  if (boardsOpened == 0) {
    Ruzurar16_Open();
    boardsOpened = 1;
  }
  boardsFound = 0;
  for (int32_t m = 1; m <= 8; m++) {
    moduleHandle[m] = getBoardHandle(0, m - 1);
    if (moduleHandle[m] != INVALID_HANDLE_VALUE) {
      printf("Board VUV-IVI-8/16 found -> Slot ID[%d] \n", m - 1);
      boardsFound++;
    }
  }
  if (boardsFound == 0) printf("Warning: No VUV-IVI-8/16 boards found!! \n");
  int32_t value = 0;
  readNetInt("DACQ_GroupBase", 0, 1, &value);
  groupBase = value == 0 ? 1 : value;
  value = 0;
  readNetInt("DACQ_SYNCGroupBase", 0, 1, &value);
  syncGroupBase = value == 0 ? 128 : value;
  printf("VUVIVI setup complete\n");
}

void vuvivi_stop() {
  for (int32_t m = 1; m <= 8; m++) {
    if (!modulePresent(m)) continue;
    module_host_write(m, HSREG_CONTROL, 0, true);
    uint32_t control = module_reg_read(m, uint32_t(REG_CONTROL) << 16, 0xFFFF0000u, true);
    module_reg_write(m, control & ~4u, 2, true);
    RTDExReset(moduleHandle[m], 0, 0);
  }
  printf("VUVIVI state now Stopped\n");
}

void vuvivi_dump_registers(int32_t m) {
  if (!modulePresent(m)) return;
  for (uint32_t a = 0x30; a <= 0x39; a++) {
    uint32_t value = module_reg_read(m, a << 16, 0x00FF0000u, false);
    printf("Found register 0x%x having value 0x%x\n", a, value & 0xFFFF);
  }
}
