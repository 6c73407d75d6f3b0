// Platform services of the front end on Linux: the NetVar store, the named
// events, the message log, the spectrum library, the device layer behind which
// the simulated driver stands, and the thread, error and console services.
//
// Everything here is shared by the processes of one acquisition system through
// the runtime folder ($VUVIVI_RUNTIME_DIR, default /dev/shm/vuvivi-<uid>).
// Results follow the system's convention: 0 or a count for success, -1 for
// failure, unless a procedure says otherwise.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------- per-board tables

// A table of nine entries indexed by board number (entry 0 unused) whose
// entries each have a cache line of their own: the acquisition thread of each
// board writes its own entry at every pass, and entries sharing a line would
// make eight threads slow each other down.
template <class T>
struct PerBoard {
  struct alignas(64) Slot {
    T value;
  };
  Slot slot[9];
  T& operator[](int32_t b) { return slot[b].value; }
  const T& operator[](int32_t b) const { return slot[b].value; }
};

// ---------------------------------------------------------------- runtime folder

// The runtime folder of this acquisition system: $VUVIVI_RUNTIME_DIR or
// /dev/shm/vuvivi-<uid>. Created with mode 0700 on first use; a folder owned by
// another user, group- or world-writable, or a symbolic link is refused.
// Returns the path, or nullptr after printing why the folder cannot be used.
const char* runtimeDir();

// ---------------------------------------------------------------- NetVar store
//
// One memory-mapped file, <runtime>/netvars, shared by every process of the
// folder. Capacity is fixed and the file is mapped once per process, so every
// address handed out stays valid for the life of the process. Cells are aligned
// 32-bit words read and written atomically; only creating an entry takes a lock.

using NetInt = std::atomic<int32_t>;  // one live integer cell
static_assert(sizeof(NetInt) == 4 && NetInt::is_always_lock_free);

constexpr int32_t NETVAR_NAME_MAX = 31;       // characters, terminator excluded
constexpr int32_t NETVAR_STRING_BYTES = 256;  // capacity of a string, terminator included
constexpr int32_t NETVAR_ARRAY_ELEMENTS = 128;

// The NetVar library's operations. The second and third arguments are 0 and 1
// at every call of the system; they are accepted and ignored. A name that is
// too long or a full store is reported on standard error; the address
// operations then return a process-local cell so that callers never see null.
int32_t readNetInt(const char* name, int32_t index, int32_t count, int32_t* value);
int32_t assignNetInt(const char* name, int32_t index, int32_t count, int32_t value);
NetInt* getNetIntMem(const char* name);
NetInt* getNetIntArrayMem(const char* name, int32_t element);  // 128-element array
int32_t readNetString(const char* name, int32_t index, int32_t count, char* dest, size_t destSize);
char* getNetStringMem(const char* name);  // live text, NETVAR_STRING_BYTES of capacity
int32_t assignNetString(const char* name, const char* text);  // bounded copy, for tools
int32_t assignNetBlock(const char* name, int32_t index, int32_t size, int32_t unused);
void* getNetBlockMem(const char* name);

// Kinds of entry, as stored in the file.
enum NetVarKind : int32_t { NETVAR_INT = 1, NETVAR_INT_ARRAY = 2, NETVAR_STRING = 3, NETVAR_BLOCK = 4 };

// Opens (creating when missing) and checks the store of the runtime folder.
// Returns 0, or -1 after printing on standard error why it cannot be used; the
// operations above then keep every NetVar in the calling process only.
int32_t netVarOpenStore();
// Checks the file at path as the store is checked before use (owner, mode,
// magic, version, sizes, every entry), maps it, looks up every entry, creates
// one and lets it go. Returns 0 when the file would be used, -1 with the reason
// in why when it is refused.
int32_t netVarCheckStoreFile(const char* path, char* why, size_t whySize);

// Tools: look an entry up without creating it. Returns its kind and element
// count, or 0 when the store or the entry does not exist.
int32_t netVarLookup(const char* name, int32_t* elements);

// ---------------------------------------------------------------- named events
//
// Auto-reset events named "Sig<pid>_INT" etc.: FIFOs in the runtime folder.

// Creates (or opens) the named event; returns a handle >= 0, or -1 with errno set.
int32_t eventCreate(const char* name);
// Makes the named event afresh for a process that has just started: a file of
// that name left by an earlier process with the same id (after a crash, or a
// reused id in a container) is removed first when that is safe, i.e. it is
// owned by this user and is not a folder (a symbolic link is removed itself,
// never its target). Then as eventCreate. Returns a handle >= 0, or -1 with
// errno set (EEXIST: a leftover that is not safe to remove).
int32_t eventCreateFresh(const char* name);
// Sets the named event of another process; returns 0, or -1 with errno set
// (no such event, or nobody holds it open).
int32_t eventSet(const char* name);
// Waits at most timeoutMs for any of n events; takes the first set one in
// array order. Returns its index, EVENT_WAIT_TIMEOUT, or EVENT_WAIT_FAILED with errno set.
constexpr int32_t EVENT_WAIT_TIMEOUT = -1;
constexpr int32_t EVENT_WAIT_FAILED = -2;
int32_t eventWaitAny(const int32_t* handles, int32_t n, int32_t timeoutMs);
// Removes every event this process created (at termination).
void eventRemoveAll();

// ---------------------------------------------------------------- message log

// Appends one line to <runtime>/messages.log: UTC time, pid, source, severity, text.
// Safe from several threads at once. The result is never examined.
int32_t msgDefineMessage(int32_t unused1, int32_t source, int32_t severity, int32_t unused2,
                         const char* text);

// ---------------------------------------------------------------- spectrum library
//
// Spectra are files <runtime>/spectra/<name>: a header with magic, version and
// the length in bytes, then the 32-bit channels, mapped shared so that counts
// show live. Only a spectrum that was created can be had.

// File layout (docs/spectrum-files.md): the header below, then the channels.
constexpr uint32_t SPECTRUM_MAGIC = 0x43505356;  // the bytes "VSPC"
constexpr uint32_t SPECTRUM_VERSION = 1;
constexpr uint32_t SPECTRUM_HEADER_BYTES = 16;  // magic, version, header bytes, length in bytes
constexpr uint32_t SPECTRUM_CHANNELS_MAX = 1u << 24;
constexpr int32_t SPECTRUM_NAME_MAX = 31;  // characters; printable ASCII, no '/', no leading '.'

uint32_t* sasGetSpecMem(const char* name);  // nullptr when it cannot be had
uint32_t sasGetSpecLen(const char* name);   // size in bytes, 0 when unknown
int32_t sasReleaseSpecMem(const char* name, uint32_t* channels);
// Owner operations (dacq-spectra): create with a number of channels, delete.
int32_t sasCreateSpectrum(const char* name, uint32_t channels);
int32_t sasDeleteSpectrum(const char* name);
// True when name can name a spectrum file (the rule above).
bool sasValidName(const char* name);
// The folder of the spectrum files, <runtime>/spectra, made with mode 0700 on
// first use; nullptr after printing why it cannot be used. For tools.
const char* sasSpectraDir();

// ---------------------------------------------------------------- device layer
//
// Opening devices by name, control calls and synchronous reads, as the board
// driver offers them. The backend is the simulated driver (sim/device.cpp),
// configured by RUZURAR_SIM; without it no device opens.

using DeviceHandle = intptr_t;
constexpr DeviceHandle INVALID_HANDLE_VALUE = -1;

// Board driver control codes (buffered, any access, device type 0x8000).
constexpr uint32_t IOCTL_GET_BOARD_ID = 0x80002004;
constexpr uint32_t IOCTL_GET_HSREG = 0x80002008;
constexpr uint32_t IOCTL_WRITE_SET_HSREG = 0x8000200C;
constexpr uint32_t IOCTL_GET_RTDEX_ERROR = 0x80002030;
constexpr uint32_t IOCTL_RTDEX_RESET = 0x80002034;
constexpr uint32_t IOCTL_RTDEX_SET_LENGTH = 0x80002090;

// Host registers of a board, and module registers reached through them with
// the select-then-read protocol (board/ drives them, sim/ models them).
constexpr uint32_t HSREG_CONTROL = 0x1C;
constexpr uint32_t HSREG_MODULE_WRITE = 0x70;
constexpr uint32_t HSREG_MODULE_READ = 0x74;

constexpr uint32_t REG_TRACE_LENGTH = 0x30;
constexpr uint32_t REG_STATUS = 0x32;
constexpr uint32_t REG_CONTROL = 0x39;
constexpr uint32_t REG_CAPABILITY = 0x82;
constexpr uint32_t REG_CHANNEL_CONTROL = 0x000;

// Opens the named device; INVALID_HANDLE_VALUE with errno set on failure.
DeviceHandle deviceOpen(const char* name);
// One control call. Returns true on success; false with errno set.
bool deviceControl(DeviceHandle h, uint32_t code, const void* in, uint32_t inBytes, void* out,
                   uint32_t outBytes, uint32_t* returnedBytes);
// One synchronous read of up to bytes into buffer; stores what was transferred.
// Returns true on success; false with errno set.
bool deviceRead(DeviceHandle h, void* buffer, uint32_t bytes, uint32_t* transferred);

// ---------------------------------------------------------------- threads, errors, console

// The calling thread's last system error code (errno) and the system's text for
// a code (strerror, followed by a line feed, as a message table gives it).
int32_t platformLastError();
void platformSetLastError(int32_t code);
const char* platformErrorText(int32_t code, char* buffer, size_t size);

// Thread priorities as nice values of the calling thread. Return 0, or -1 with errno set.
enum ThreadPriority : int32_t { PRIORITY_BELOW_NORMAL = 1, PRIORITY_NORMAL = 0, PRIORITY_HIGHEST = -2 };
int32_t setCurrentThreadPriority(ThreadPriority p);
int32_t setProcessPriorityBelowNormal();

// Direct console write: the bytes go to standard output only when it is a
// terminal, in one write; the result is ignored by every caller.
void consoleWrite(const char* text, int32_t length);

void sleepMs(int32_t ms);  // 0 yields the processor

// Parking a thread on a 32-bit word of this process (a private futex): the
// park sleeps while the word holds expected, and returns at once when it does
// not; it may also return early (a signal, a wake-up meant for an earlier
// park), so the caller checks its condition again. The wake-up wakes one
// thread parked on the word. Neither orders memory: the two sides agree
// through the word and their own atomics.
void parkOnWord(std::atomic<uint32_t>* word, uint32_t expected);
void wakeOneOnWord(std::atomic<uint32_t>* word);
