// The message log: msgDefineMessage appends one line per message to
// <runtime>/messages.log (owner-only, opened once with O_APPEND):
//
//   2026-12-18T15:49:50.123Z 4711 9 3 VUVIVI Data Acquisition now all ready to start
//   (UTC time, process id, source, severity, text)
//
// Line breaks and other control characters inside the text become blanks and a
// trailing line break is dropped, so that every message is one line. Each line
// goes out in one write(), so lines from several threads or processes never mix.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "platform/platform.h"

static std::once_flag logOnce;
static int logFd = -1;  // written once under logOnce, then only read

static void logOpen() {
  const char* dir = runtimeDir();
  if (!dir) return;
  std::string path = std::string(dir) + "/messages.log";
  logFd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (logFd < 0)
    fprintf(stderr, "message log: cannot open %s: %s; messages go to the console only\n", path.c_str(),
            strerror(errno));
}

int32_t msgDefineMessage(int32_t, int32_t source, int32_t severity, int32_t, const char* text) {
  std::call_once(logOnce, logOpen);
  if (logFd < 0) return -1;
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  tm utc;
  gmtime_r(&now.tv_sec, &utc);
  char line[1024];
  int n = snprintf(line, sizeof line, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ %d %d %d ",
                   utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                   utc.tm_sec, now.tv_nsec / 1000000, int(getpid()), source, severity);
  if (n < 0) return -1;
  size_t len = size_t(n);
  size_t textLen = text ? strnlen(text, sizeof line - len - 1) : 0;
  while (textLen > 0 && (text[textLen - 1] == '\n' || text[textLen - 1] == '\r')) textLen--;
  for (size_t i = 0; i < textLen; i++) {
    unsigned char c = (unsigned char)text[i];
    line[len++] = (c < 0x20 || c == 0x7F) ? ' ' : char(c);
  }
  line[len++] = '\n';
  return write(logFd, line, len) == (ssize_t)len ? 0 : -1;
}
