// Console and message reporting: bounded formatting, the direct console write,
// the two system-error reports.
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
