// PENDING: placeholder bodies until the NetVar store, events, message log and POSIX services land. Delete this file
// when the real implementations are in place.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include "platform/platform.h"

// Answers the platform calls from this process's memory alone, and names passed in are ignored.
// Addresses of integers and text come from static pools dealt out in rotation, while reads return
// zero or empty text without looking at those pools, so a value stored through an address is not
// seen by readNetInt.
const char* runtimeDir() { return nullptr; }
static NetInt pendingCells[4096];
// Shared by the integer and text pools: at 17, getNetStringMem gives text 1 (17 % 16) and the next
// getNetIntMem gives cell 18.
static int pendingNext = 0;
int32_t readNetInt(const char*, int32_t, int32_t, int32_t* v) { *v = 0; return 0; }
int32_t assignNetInt(const char*, int32_t, int32_t, int32_t) { return 0; }
// Asking twice for one name gives two different cells, so callers must keep the pointer to see
// their own writes.
NetInt* getNetIntMem(const char*) { return &pendingCells[(pendingNext++) % 4096]; }
NetInt* getNetIntArrayMem(const char*, int32_t) { return &pendingCells[(pendingNext++) % 4096]; }
int32_t readNetString(const char*, int32_t, int32_t, char* d, size_t n) { if (n) d[0] = 0; return 0; }
static char pendingText[16][256];
char* getNetStringMem(const char*) { return pendingText[(pendingNext++) % 16]; }
int32_t assignNetString(const char*, const char*) { return 0; }
int32_t assignNetBlock(const char*, int32_t, int32_t, int32_t) { return 0; }
static char pendingBlock[4000];
void* getNetBlockMem(const char*) { return pendingBlock; }
int32_t netVarLookup(const char*, int32_t*) { return 0; }
int32_t eventCreate(const char*) { errno = ENOSYS; return -1; }
int32_t eventSet(const char*) { errno = ENOSYS; return -1; }
// The handles are not examined, so every wait lasts the full timeout.
int32_t eventWaitAny(const int32_t*, int32_t, int32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); return EVENT_WAIT_TIMEOUT; }
void eventRemoveAll() {}
int32_t msgDefineMessage(int32_t, int32_t, int32_t, int32_t, const char*) { return 0; }
int32_t platformLastError() { return errno; }
void platformSetLastError(int32_t c) { errno = c; }
// snprintf cuts the text to n bytes, which can drop the line feed.
const char* platformErrorText(int32_t c, char* b, size_t n) { snprintf(b, n, "%s\n", strerror(c)); return b; }
int32_t setCurrentThreadPriority(ThreadPriority) { return 0; }
int32_t setProcessPriorityBelowNormal() { return 0; }
void consoleWrite(const char*, int32_t) {}
void sleepMs(int32_t ms) { if (ms <= 0) std::this_thread::yield(); else std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
