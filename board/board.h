// Board access: the device interface to the boards' driver, board discovery
// and the module register protocol, module configuration at Go.
//
// The main thread discovers, configures (Go, threads held) and halts (Stop,
// threads ended) the modules; each acquisition thread polls, reads and
// acknowledges its own modules. Module tables are indexed 1..8, entry 0 unused.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "core/core.h"

// ---------------------------------------------------------------- device interface

constexpr const char* DEVICE_NAME_FORMAT = "\\\\.\\RUZURAR_%d";
constexpr int32_t DEVICE_SCAN_LAST = 64;            // names 0..64 are tried: 65 names
constexpr uint32_t RTDEX_MAX_CHUNK = 0x3F00000;     // bytes per ReadFile

// One registered board, linked in registration order from boardList. Every
// block read of every board walks the list, reading handle and next of the
// records before its own; the fields its board's thread writes at every read
// have a cache line of their own, so that those walks never wait for a line
// another thread has just written.
struct BoardRecord {
  // Constant after registration.
  DeviceHandle handle;
  int32_t boardId;            // unsigned 8-bit identifier
  int32_t kindIndex;          // 0, 1, ... among the boards of the same kind
  int32_t kind;               // 0 digitiser, 1 the other family
  BoardRecord* next;
  // Written at every block read, by the board's thread.
  alignas(64) std::recursive_mutex lock;  // held for the whole of a block read
  int32_t readState;          // 1 idle, 2 a block read in progress
  uint32_t bytesRead;
};

extern BoardRecord* boardList;
extern int32_t adcBoardCount;    // registered boards of kind 0
extern int32_t otherBoardCount;  // registered boards of kind 1

int32_t Ruzurar16_Open();
int32_t addBoard(DeviceHandle handle);
int32_t removeBoard(DeviceHandle handle);
BoardRecord* findBoard(DeviceHandle handle);
DeviceHandle getBoardHandle(int32_t kind, int32_t n);
uint32_t Vuvivi16_ReadFpgaReg(DeviceHandle handle, uint32_t reg);
int32_t Vuvivi16_WriteFpgaReg(DeviceHandle handle, uint32_t reg, uint32_t value);
uint32_t RTDExReadBuffer(DeviceHandle handle, void* buffer, uint32_t byteCount);
int32_t RTDExSetLength(DeviceHandle handle, uint32_t byteCount);
int32_t RTDExReset(DeviceHandle handle, uint8_t first, uint8_t second);
int32_t RTDExGetErrors(DeviceHandle handle, uint32_t counts[2]);

// ---------------------------------------------------------------- discovery, register protocol, stop

extern DeviceHandle moduleHandle[9];  // -1 when the module is absent
extern int32_t boardsOpened;
extern int32_t boardsFound;

inline bool modulePresent(int32_t m) { return m >= 1 && m <= 8 && moduleHandle[m] != INVALID_HANDLE_VALUE; }

void vuvivi_setup();
void vuvivi_stop();
void vuvivi_dump_registers(int32_t m);
// compareMask: the read-back bits compared with the select word (0xFFFF0000 or 0x00FF0000).
uint32_t module_reg_read(int32_t m, uint32_t selectWord, uint32_t compareMask, bool traced);
void module_reg_write(int32_t m, uint32_t word, int32_t times, bool traced);
// One host register write of module m, followed by its trace line when traced
// and traceLevel is above 3.
void module_host_write(int32_t m, uint32_t reg, uint32_t value, bool traced);

// ---------------------------------------------------------------- module configuration

extern int32_t traceLength[9];        // REG_TRACE_LENGTH bits 0..11, read at Go
extern int32_t readoutWidth[9];       // bytes per readout word, 0 -> 4
extern int32_t supportedChannels[9];  // 0 -> 16
extern PerBoard<int32_t> moduleDataReady;    // answer of the last data-available test

extern std::atomic<int32_t> scanTableMode;     // ScanTable / scanning-table text
extern std::atomic<int32_t> scanPosition[5];
extern int32_t dataOption;                     // DACQ_DataOption, read at Go

void vuvivi_go();
int32_t vuvivi_data_ready(int32_t m);
void vuvivi_ack_block(int32_t m);
void scan_table_control(const char* text);
void vuvivi_clear_config();
