// Console and message reporting: bounded formatting, the direct console write,
// the two system-error reports, the console stream and the action replies.
//
// messageText and reportSystemError belong to the main thread. consolePrintf
// and reportSystemErrorToConsole use a buffer of their own per call and may be
// used from any thread; each console write is one write() and comes out whole.
//
// Standard output itself passes through consoleStreamWrite (consoleInit): the
// lines an action prints on the main thread are also kept as that action's
// reply, and a line that another thread (a board's) repeats within a second is
// folded into one line a second that says how many times it came.
#include <stdio_ext.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

#include "core/core.h"

static uint32_t formatBoundedV(char* buffer, size_t n, const char* format, va_list args) {
  if (!buffer || n < 1 || n > size_t(INT_MAX)) return STATUS_INVALID_ARG;
  int r = vsnprintf(buffer, n, format, args);
  if (r < 0) {
    buffer[0] = 0;
    return STATUS_INVALID_ARG;
  }
  return size_t(r) >= n ? STATUS_BUFFER_TOO_SMALL : 0;
}

uint32_t formatBounded(char* buffer, size_t n, const char* format, ...) {
  va_list args;
  va_start(args, format);
  uint32_t status = formatBoundedV(buffer, n, format, args);
  va_end(args);
  return status;
}

uint32_t boundedLength(const char* text, size_t n, size_t* length) {
  if (!text || n == 0) return STATUS_INVALID_ARG;
  const void* end = memchr(text, 0, n);
  if (!end) return STATUS_INVALID_ARG;
  if (length) *length = size_t(static_cast<const char*>(end) - text);
  return 0;
}

// ---------------------------------------------------------------- action replies
// Main thread only: the reply is begun, filled and published by dispatchSignal
// and the actions it runs.

static std::atomic<std::thread::id> mainThread{};
static bool replyOpen = false;
static char replyText[ACTION_REPLY_BYTES];
static size_t replyUsed = 0;
static int32_t replyOutcomeCode = OUTCOME_DONE;

static bool onMainThread() { return std::this_thread::get_id() == mainThread; }

// Appends text to the reply; what does not fit is cut and ends with "...\n".
static void replyAppend(const char* text, size_t n) {
  if (!onMainThread() || !replyOpen) return;
  size_t room = sizeof replyText - 1 - replyUsed;
  if (n > room) {
    n = room;
    if (room >= 4) {
      memcpy(replyText + replyUsed, text, room - 4);
      memcpy(replyText + replyUsed + room - 4, "...\n", 4);
      replyUsed += room;
      replyText[replyUsed] = 0;
      return;
    }
  }
  memcpy(replyText + replyUsed, text, n);
  replyUsed += n;
  replyText[replyUsed] = 0;
}

void replyBegin() {
  if (mainThread.load() == std::thread::id()) mainThread = std::this_thread::get_id();
  replyOpen = true;
  replyUsed = 0;
  replyText[0] = 0;
  replyOutcomeCode = OUTCOME_DONE;
}

static void replyOutcomeV(int32_t outcome, const char* format, va_list args) {
  if (outcome > replyOutcomeCode) replyOutcomeCode = outcome;
  if (!format) return;
  char line[256];
  formatBoundedV(line, sizeof line, format, args);
  replyAppend(line, strlen(line));
}

void replyRefused(const char* format, ...) {
  va_list args;
  va_start(args, format);
  replyOutcomeV(OUTCOME_REFUSED, format, args);
  va_end(args);
}

void replyFailed(const char* format, ...) {
  va_list args;
  va_start(args, format);
  replyOutcomeV(OUTCOME_FAILED, format, args);
  va_end(args);
}

int32_t replyOutcome() { return replyOutcomeCode; }
const char* replyCurrentText() { return replyText; }

void replyPublish() {
  replyOpen = false;
  if (execReplyVar) {
    memcpy(execReplyVar, replyText, replyUsed + 1);
    execOutcomeVar->store(replyOutcomeCode);
    execReplySerialVar->fetch_add(1);
  }
}

// ---------------------------------------------------------------- the console stream

// Writes all of the bytes to standard output; a failed write (a closed pipe, a
// full disk) is ignored, as the console's writes are.
static void writeOut(const char* text, size_t n) {
  while (n > 0) {
    ssize_t r = write(STDOUT_FILENO, text, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    text += r;
    n -= size_t(r);
  }
}

// Folding: the lines of the last second, keyed by the printing thread and the
// text. The first occurrence prints; later ones within the second are counted,
// and the count prints when the second is over (at the next occurrence or at
// the next consoleFoldTick). Every printing thread has a table of its own with
// its own lock, so that eight boards printing a line per block never queue on
// one lock or pass one cache line between them; the main thread's tick, the
// thread's exit and consoleFoldFlush are the only other users of a thread's
// table. Threads that
// find every table taken share table 0 (the key keeps their lines apart).
namespace {
struct FoldEntry {
  size_t thread = 0;                  // hash of the thread id; 0: free
  size_t hash = 0;                    // hash of the text
  char text[256] = {};                // the line without its line feed
  int64_t windowStart = 0;            // ms
  int32_t repeats = 0;                // since the last line printed
};
constexpr int32_t FOLD_ENTRIES = 16;  // distinct lines a thread folds at once
constexpr int32_t FOLD_TABLES = 48;
constexpr int64_t FOLD_WINDOW_MS = 1000;
struct alignas(64) FoldTable {
  std::mutex lock;
  std::atomic<bool> taken{false};    // a thread has it (table 0: always shared)
  FoldEntry entry[FOLD_ENTRIES];
};
FoldTable foldTables[FOLD_TABLES];
std::atomic<int32_t> foldPending{0};  // entries with repeats not yet printed
std::atomic<bool> streamInstalled{false};  // consoleInit has put standard output behind the stream

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Prints the count of e and restarts its window. Requires its table's lock.
void printRepeats(FoldEntry& e, int64_t now) {
  char line[320];
  int n = snprintf(line, sizeof line, "%s (repeated %d times in the last second)\n", e.text, e.repeats);
  writeOut(line, size_t(n) < sizeof line ? size_t(n) : sizeof line - 1);
  e.repeats = 0;
  e.windowStart = now;
  foldPending.fetch_sub(1);
}

// Prints every count of the table still pending and frees its entries.
void releaseTable(FoldTable& t) {
  std::lock_guard<std::mutex> g(t.lock);
  const int64_t now = nowMs();
  for (FoldEntry& e : t.entry) {
    if (e.thread != 0 && e.repeats > 0) printRepeats(e, now);
    e = FoldEntry{};
  }
}

// The calling thread's table, taken at its first folded line; at the thread's
// end its pending counts print and the table is free again.
struct ThreadFold {
  FoldTable* table = nullptr;
  ~ThreadFold() {
    if (table == nullptr || table == &foldTables[0]) return;
    releaseTable(*table);
    table->taken.store(false, std::memory_order_release);
  }
};
thread_local ThreadFold threadFold;

FoldTable& ownTable() {
  if (threadFold.table) return *threadFold.table;
  threadFold.table = &foldTables[0];
  for (int32_t i = 1; i < FOLD_TABLES; i++)
    if (!foldTables[i].taken.exchange(true, std::memory_order_acq_rel)) {
      threadFold.table = &foldTables[i];
      break;
    }
  return *threadFold.table;
}

// Prints the line, or counts it when it repeats within the second.
void foldedWrite(const char* text, size_t n) {
  // Only whole single lines fold; anything else prints as it is.
  const char* lf = static_cast<const char*>(memchr(text, '\n', n));
  if (n < 2 || n >= 256 || !lf || lf != text + n - 1) return writeOut(text, n);
  size_t thread = std::hash<std::thread::id>{}(std::this_thread::get_id()) | 1;
  size_t hash = std::hash<std::string_view>{}(std::string_view(text, n - 1));
  int64_t now = nowMs();
  FoldTable& table = ownTable();
  std::lock_guard<std::mutex> g(table.lock);
  FoldEntry* free = nullptr;
  FoldEntry* oldest = &table.entry[0];
  for (FoldEntry& e : table.entry) {
    if (e.thread == thread && e.hash == hash && memcmp(e.text, text, n - 1) == 0 && e.text[n - 1] == 0) {
      if (now - e.windowStart < FOLD_WINDOW_MS) {
        if (e.repeats++ == 0) foldPending.fetch_add(1);
        return;
      }
      if (e.repeats > 0) {
        printRepeats(e, now);  // this one opens the next second, counted
        e.repeats = 1;
        foldPending.fetch_add(1);
        return;
      }
      e.windowStart = now;
      return writeOut(text, n);
    }
    if (e.thread == 0 && !free) free = &e;
    if (e.windowStart < oldest->windowStart) oldest = &e;
  }
  FoldEntry& e = free ? *free : *oldest;
  if (e.thread != 0 && e.repeats > 0) printRepeats(e, now);
  e.thread = thread;
  e.hash = hash;
  memcpy(e.text, text, n - 1);
  e.text[n - 1] = 0;
  e.windowStart = now;
  e.repeats = 0;
  writeOut(text, n);
}

// The standard-output stream's write: every line printed with the standard
// library's formatted output comes here, whole (the stream is line-buffered).
ssize_t consoleStreamWrite(void*, const char* text, size_t n) {
  // The main thread's lines always print (an action's lines are also its
  // reply); the lines of the other threads (boards, statistics) fold.
  if (onMainThread()) {
    replyAppend(text, n);
    writeOut(text, n);
  } else {
    foldedWrite(text, n);
  }
  return ssize_t(n);
}
}  // namespace

void consoleFoldTick() {
  if (foldPending.load(std::memory_order_relaxed) == 0) return;
  int64_t now = nowMs();
  for (int32_t i = 0; i < FOLD_TABLES; i++) {
    FoldTable& t = foldTables[i];
    if (i != 0 && !t.taken.load(std::memory_order_acquire)) continue;
    std::lock_guard<std::mutex> g(t.lock);
    for (FoldEntry& e : t.entry) {
      if (e.thread == 0) continue;
      if (e.repeats > 0 && now - e.windowStart >= FOLD_WINDOW_MS) printRepeats(e, now);
    }
  }
}

void consoleFoldFlush() {
  for (FoldTable& t : foldTables) {
    std::lock_guard<std::mutex> g(t.lock);
    for (FoldEntry& e : t.entry)
      if (e.thread != 0 && e.repeats > 0) printRepeats(e, nowMs());
  }
}

int32_t consoleInit() {
  mainThread = std::this_thread::get_id();
  fflush(stdout);
  cookie_io_functions_t io{};
  io.write = consoleStreamWrite;
  FILE* stream = fopencookie(nullptr, "w", io);
  if (!stream) return -1;
  stdout = stream;
  // Every formatted print comes out whole and at once, also into a file or a pipe.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  streamInstalled = true;
  return 0;
}

// One direct console write of the text in a buffer of n characters. On the
// main thread during an action it is also part of the reply.
static void consoleWriteBuffer(const char* buffer, size_t n) {
  size_t length = 0;
  if (boundedLength(buffer, n, &length) != 0) return;
  replyAppend(buffer, length);
  consoleWrite(buffer, int32_t(length));
}

void printLine(const char* format, ...) {
  char buffer[256];
  va_list args;
  va_start(args, format);
  formatBoundedV(buffer, sizeof buffer, format, args);
  va_end(args);
  size_t length = 0;
  if (boundedLength(buffer, sizeof buffer, &length) != 0 || length == 0) return;
  // What printf left in the buffer goes first (nothing, when line-buffered):
  // looked at without the stream's lock, which every printing thread shares.
  if (__fpending(stdout) != 0) fflush(stdout);
  if (streamInstalled.load(std::memory_order_relaxed))
    consoleStreamWrite(nullptr, buffer, length);
  else
    writeOut(buffer, length);
}

void consolePrintf(const char* format, ...) {
  char buffer[255];
  va_list args;
  va_start(args, format);
  formatBoundedV(buffer, sizeof buffer, format, args);
  va_end(args);
  consoleWriteBuffer(buffer, sizeof buffer);
}

void refuseLongText(const char* what, size_t length, size_t most) {
  char text[256];
  if (length >= size_t(NETVAR_STRING_BYTES))
    formatBounded(text, sizeof text, "%s is %d characters or more; at most %d are allowed: not used",
                  what, NETVAR_STRING_BYTES, int32_t(most));
  else
    formatBounded(text, sizeof text, "%s is %d characters; at most %d are allowed: not used", what,
                  int32_t(length), int32_t(most));
  printf("%s\n", text);
  msgDefineMessage(0, 9, 5, 0, text);
  replyRefused(nullptr);  // the action running now (if any) did not do what was asked
}

int32_t readNetStringWhole(const char* name, char* dest, size_t size) {
  // One bounded copy first: the live text may change while it is looked at.
  char copy[NETVAR_STRING_BYTES + 1];
  readNetString(name, 0, 1, copy, sizeof copy);
  size_t length = strlen(copy);
  if (length + 1 > size) {
    refuseLongText(name, length, size - 1);
    return -1;
  }
  memcpy(dest, copy, length + 1);
  return 0;
}

void reportSystemError(const char* what) {
  int32_t code = platformLastError();
  char text[256];
  platformErrorText(code, text, sizeof text);
  formatBounded(messageText, sizeof messageText, "%s failed with error %d: %s\n", what, code, text);
  consoleWriteBuffer(messageText, sizeof messageText);
  msgDefineMessage(0, 9, 5, 0, messageText);
}

void reportSystemErrorToConsole(const char* what) {
  int32_t code = platformLastError();
  char text[256];
  platformErrorText(code, text, sizeof text);
  char buffer[255];
  formatBounded(buffer, sizeof buffer, "%s failed with error %d: %s\n", what, code, text);
  consoleWriteBuffer(buffer, sizeof buffer);
}
