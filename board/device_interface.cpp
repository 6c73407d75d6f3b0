// The board device interface: the open scan, the board list, host register
// access, RTDEx block reads, resets and error counts.
//
// The list and the two counters are built by the main thread before any
// acquisition thread exists and don't change afterwards, so they take no lock.
// Each record's re-entrant lock is held across a whole block read; readState
// changes only under it. The register operations take no lock: one thread
// drives each module. Every message goes to standard output.
#include <cstdio>

#include "board/board.h"

BoardRecord* boardList = nullptr;  // head; records in registration order
int32_t adcBoardCount = 0;         // kind 0 records
int32_t otherBoardCount = 0;       // kind 1 records

namespace {

// The kind of each board identifier: 0 digitiser, 1 the other family, -1 refused.
int32_t kindOfBoardId(int32_t id) {
  switch (id) {
    case 0x82: case 0x83: case 0x84: case 0x85: case 0x8D: case 0x8E: case 0x8F:
      return 0;
    case 0x86: case 0x87: case 0x88: case 0x89: case 0x8A: case 0x8B: case 0x8C:
      return 1;
    default:
      return -1;
  }
}

// A ReadFile that succeeds without moving a byte is retried; this many in a
// row end the block read as a failure.
constexpr int32_t EMPTY_READ_LIMIT = 64;

// The record of a handle, or null; takes no lock.
BoardRecord* recordOf(DeviceHandle handle) {
  for (BoardRecord* r = boardList; r; r = r->next)
    if (r->handle == handle) return r;
  return nullptr;
}

void unlink(BoardRecord* record) {
  BoardRecord** link = &boardList;
  while (*link && *link != record) link = &(*link)->next;
  if (*link) *link = record->next;
}

}  // namespace

int32_t Ruzurar16_Open() {
  char name[32];
  for (int32_t n = 0; n <= DEVICE_SCAN_LAST; n++) {
    snprintf(name, sizeof name, DEVICE_NAME_FORMAT, n);
    DeviceHandle h = deviceOpen(name);
    if (h == INVALID_HANDLE_VALUE) continue;
    addBoard(h);
  }
  return adcBoardCount + otherBoardCount;
}

int32_t addBoard(DeviceHandle handle) {
  for (BoardRecord* r = boardList; r; r = r->next)
    if (r->handle == handle) return -1;
  uint8_t reply[6] = {};
  uint32_t returned = 0;
  if (!deviceControl(handle, IOCTL_GET_BOARD_ID, nullptr, 0, reply, sizeof reply, &returned)) {
    printf("IOCTL_GET_BOARD_ID failed:  %d\n", platformLastError());
    return -2;
  }
  BoardRecord* record = new BoardRecord{};
  record->handle = handle;
  record->next = nullptr;
  BoardRecord** tail = &boardList;
  while (*tail) tail = &(*tail)->next;
  *tail = record;
  record->lock.lock();  // created held by the registering thread
  int32_t id = reply[5];
  int32_t kind = kindOfBoardId(id);
  if (kind < 0) {
    printf("[addBoard] ERROR!! BOARD ID DO NOT MATCH!!!\n");
    record->lock.unlock();
    unlink(record);
    delete record;
    return -3;
  }
  record->kind = kind;
  record->boardId = id;
  int32_t& counter = kind == 0 ? adcBoardCount : otherBoardCount;
  record->kindIndex = counter;
  record->bytesRead = 0;
  record->readState = 1;
  counter++;
  record->lock.unlock();
  return 0;
}

int32_t removeBoard(DeviceHandle handle) {
  BoardRecord* record = boardList;
  while (record && record->handle != handle) record = record->next;
  if (!record) return -1;
  record->lock.lock();
  unlink(record);
  record->lock.unlock();
  delete record;
  return 0;
}

BoardRecord* findBoard(DeviceHandle handle) {
  BoardRecord* r = recordOf(handle);
  if (r) {
    r->lock.lock();  // returns only when no other thread holds the record
    r->lock.unlock();
  }
  return r;
}

DeviceHandle getBoardHandle(int32_t kind, int32_t n) {
  int32_t wanted = uint8_t(n);
  int32_t seen = 0;
  for (BoardRecord* r = boardList; r; r = r->next) {
    if (r->kind != kind) continue;
    if (seen == wanted) return r->handle;
    seen++;
  }
  return INVALID_HANDLE_VALUE;
}

uint32_t Vuvivi16_ReadFpgaReg(DeviceHandle handle, uint32_t reg) {
  uint32_t value = 0, returned = 0;
  if (!deviceControl(handle, IOCTL_GET_HSREG, &reg, sizeof reg, &value, sizeof value, &returned)) {
    printf("IOCTL_GET_HSREG failed:  %d\n", platformLastError());
    return 0xFFFFFFFF;
  }
  return value;
}

int32_t Vuvivi16_WriteFpgaReg(DeviceHandle handle, uint32_t reg, uint32_t value) {
  uint32_t pair[2] = {reg, value};
  uint32_t reply = 0, returned = 0;
  if (!deviceControl(handle, IOCTL_WRITE_SET_HSREG, pair, sizeof pair, &reply, sizeof reply, &returned)) {
    printf("IOCTL_WRITE_SET_HSREG failed:  %d\n", platformLastError());
    return -1;
  }
  return int32_t(value);
}

int32_t RTDExSetLength(DeviceHandle handle, uint32_t byteCount) {
  uint32_t words = byteCount / 4, returned = 0;
  return deviceControl(handle, IOCTL_RTDEX_SET_LENGTH, &words, sizeof words, nullptr, 0, &returned) ? 1 : 0;
}

int32_t RTDExReset(DeviceHandle handle, uint8_t first, uint8_t second) {
  uint8_t args[2] = {first, second};
  uint32_t returned = 0;
  if (!deviceControl(handle, IOCTL_RTDEX_RESET, args, sizeof args, nullptr, 0, &returned)) {
    printf("IOCTL_RTDEX_RESET failed:  %d\n", platformLastError());
    return -1;
  }
  return 0;
}

int32_t RTDExGetErrors(DeviceHandle handle, uint32_t counts[2]) {
  uint32_t reply[2] = {}, returned = 0;
  if (!deviceControl(handle, IOCTL_GET_RTDEX_ERROR, nullptr, 0, reply, sizeof reply, &returned)) {
    printf("IOCTL_GET_RTDEX_ERROR failed:  %d\n", platformLastError());
    return -1;
  }
  counts[0] = reply[0];
  counts[1] = reply[1];
  return 0;
}

uint32_t RTDExReadBuffer(DeviceHandle handle, void* buffer, uint32_t byteCount) {
  if (byteCount == 0) return 0;
  BoardRecord* record = recordOf(handle);
  if (!record) return 0;
  std::lock_guard<std::recursive_mutex> hold(record->lock);  // waits for another thread's block read
  if (record->readState != 1) return 0;
  record->readState = 2;
  record->bytesRead = 0;
  uint8_t* position = static_cast<uint8_t*>(buffer);
  uint32_t remaining = byteCount;
  int32_t emptyReads = 0;
  while (remaining > 3) {
    uint32_t chunk = remaining & ~3u;
    if (chunk > RTDEX_MAX_CHUNK) chunk = RTDEX_MAX_CHUNK;
    RTDExSetLength(handle, chunk);
    uint32_t moved = 0;
    if (!deviceRead(handle, position, chunk, &moved)) {
      int32_t code = platformLastError();
      char text[256];
      printf("[RTDExReadBuffer] ERROR! RTDExReadFile error! ErrNo: %d\n", code);
      printf("%s\n", platformErrorText(code, text, sizeof text));
      record->readState = 1;
      return 0;
    }
    if (moved > chunk) moved = chunk;  // a driver never gives more than asked
    if (moved == 0) {
      if (++emptyReads >= EMPTY_READ_LIMIT) {
        record->readState = 1;
        return 0;
      }
      continue;
    }
    emptyReads = 0;
    record->bytesRead += moved;
    remaining -= moved;
    position += moved;
  }
  record->readState = 1;
  return record->bytesRead;
}
