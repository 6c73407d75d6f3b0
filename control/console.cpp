// Console and message reporting: bounded formatting, the direct console write,
// the two system-error reports and the termination path.
//
// messageText and reportSystemError belong to the main thread. consolePrintf
// and reportSystemErrorToConsole use a buffer of their own per call and may be
// used from any thread; each console write is one write() and comes out whole.
#include <unistd.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "control/control.h"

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

// One direct console write of the text in a buffer of n characters.
static void consoleWriteBuffer(const char* buffer, size_t n) {
  size_t length = 0;
  if (boundedLength(buffer, n, &length) == 0) consoleWrite(buffer, int32_t(length));
}

void consolePrintf(const char* format, ...) {
  char buffer[255];
  va_list args;
  va_start(args, format);
  formatBoundedV(buffer, sizeof buffer, format, args);
  va_end(args);
  consoleWriteBuffer(buffer, sizeof buffer);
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

// Ends the process with status 16 after its two messages. The readout threads,
// streams and boards are not stopped first. All streams are flushed and the
// raw-data file is closed (under its lock, so no block is half written), then
// the process leaves with _exit: the normal exit would run the destructors of
// static objects while other threads still use them.
void terminateProcess() {
  printf("%s\n", messageText);
  msgDefineMessage(0, 9, 5, 0, messageText);
  formatBounded(messageText, sizeof messageText, "%s Data Acquisition will now terminate",
                BOARD_FAMILY);
  printf("%s\n", messageText);
  msgDefineMessage(0, 9, 5, 0, messageText);
  assignNetInt("PID_EXEC", 0, 1, 0);
  eventRemoveAll();
  rawDataLock.lock();  // kept: no block is written after this
  if (rawDataFile) fclose(rawDataFile);
  rawDataFile = nullptr;
  if (rawIndexFile) fclose(rawIndexFile);
  rawIndexFile = nullptr;
  fflush(nullptr);
  _exit(16);
}
