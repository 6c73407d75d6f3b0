// PENDING: placeholder bodies until board access lands. Delete this file when
// the real implementations are in place.
#include "board/board.h"

// Answers the board interface as a system without boards: no module handle becomes valid, so
// modulePresent stays false, block reads give 0 bytes, and setup, Go and Stop return at once.
BoardRecord* boardList = nullptr;
int32_t adcBoardCount = 0;
int32_t otherBoardCount = 0;
int32_t Ruzurar16_Open() { return 0; }
int32_t addBoard(DeviceHandle) { return -2; }
int32_t removeBoard(DeviceHandle) { return -1; }
BoardRecord* findBoard(DeviceHandle) { return nullptr; }
DeviceHandle getBoardHandle(int32_t, int32_t) { return INVALID_HANDLE_VALUE; }
uint32_t Vuvivi16_ReadFpgaReg(DeviceHandle, uint32_t) { return 0xFFFFFFFF; }
int32_t Vuvivi16_WriteFpgaReg(DeviceHandle, uint32_t, uint32_t) { return -1; }
uint32_t RTDExReadBuffer(DeviceHandle, void*, uint32_t) { return 0; }
int32_t RTDExSetLength(DeviceHandle, uint32_t) { return 0; }
int32_t RTDExReset(DeviceHandle, uint8_t, uint8_t) { return -1; }
int32_t RTDExGetErrors(DeviceHandle, uint32_t*) { return -1; }
// Absence must be written out as -1: zero-filled entries would differ from INVALID_HANDLE_VALUE
// and make modulePresent true for modules 1 to 8.
DeviceHandle moduleHandle[9] = {-1, -1, -1, -1, -1, -1, -1, -1, -1};
int32_t boardsOpened = 0;
int32_t boardsFound = 0;
int32_t groupBase = 1;
int32_t syncGroupBase = 128;
void vuvivi_setup() {}
void vuvivi_stop() {}
void vuvivi_dump_registers(int32_t) {}
// All ones is the failed-read value; its bit 0 is set, so a status test on it would look like data
// ready.
uint32_t module_reg_read(int32_t, uint32_t, uint32_t, bool) { return 0xFFFFFFFF; }
void module_reg_write(int32_t, uint32_t, int32_t, bool) {}
int32_t traceLength[9];
// Stays 0, as the empty vuvivi_go applies no fallback of 4 bytes.
int32_t readoutWidth[9];
int32_t supportedChannels[9];
int32_t moduleDataReady[9];
std::atomic<int32_t> scanTableMode{0};
std::atomic<int32_t> scanPosition[5];
int32_t greatWordOrder = 0;
int32_t dataOption = 0;
void vuvivi_go() {}
int32_t vuvivi_data_ready(int32_t) { return 0; }
void vuvivi_ack_block(int32_t) {}
void scan_table_control(const char*) {}
void vuvivi_clear_config() {}
