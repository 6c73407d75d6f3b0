// POSIX services of the platform layer: the runtime folder, error codes and
// their texts, thread priorities as nice values, the direct console write and
// sleeping.
//
// The runtime folder is resolved once per process and kept; every thread may
// call these procedures.
#include <sys/resource.h>
#include <sys/stat.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "platform/platform.h"

// ---------------------------------------------------------------- runtime folder

static std::once_flag runtimeOnce;
static std::string runtimePath;  // empty when the folder was refused
static bool runtimeUsable = false;

// Resolves and checks the folder once. A missing last component is created
// with mode 0700; its parents must exist.
static void runtimeResolve() {
  const char* env = getenv("VUVIVI_RUNTIME_DIR");
  std::string path;
  if (env && env[0]) {
    path = env;
  } else {
    path = "/dev/shm/vuvivi-" + std::to_string(geteuid());
  }
  while (path.size() > 1 && path.back() == '/') path.pop_back();

  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT || (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)) {
      fprintf(stderr, "Runtime folder %s cannot be used: %s\n", path.c_str(), strerror(errno));
      return;
    }
    if (lstat(path.c_str(), &st) != 0) {
      fprintf(stderr, "Runtime folder %s cannot be used: %s\n", path.c_str(), strerror(errno));
      return;
    }
  }
  const char* why = nullptr;
  if (S_ISLNK(st.st_mode)) {
    why = "it is a symbolic link";
  } else if (!S_ISDIR(st.st_mode)) {
    why = "it is not a folder";
  } else if (st.st_uid != geteuid()) {
    why = "it belongs to another user";
  } else if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    why = "it is writable by group or others";
  }
  if (why) {
    fprintf(stderr, "Runtime folder %s refused: %s\n", path.c_str(), why);
    return;
  }
  runtimePath = path;
  runtimeUsable = true;
}

const char* runtimeDir() {
  std::call_once(runtimeOnce, runtimeResolve);
  return runtimeUsable ? runtimePath.c_str() : nullptr;
}

// ---------------------------------------------------------------- errors

int32_t platformLastError() { return errno; }

void platformSetLastError(int32_t code) { errno = code; }

// The system's text for code followed by a line feed, or an empty text when the
// system has none for it (negative or unknown codes).
const char* platformErrorText(int32_t code, char* buffer, size_t size) {
  if (size == 0) return buffer;
  buffer[0] = 0;
  if (code <= 0) return buffer;
  char text[256];
  const char* s = strerror_r(code, text, sizeof text);  // GNU form: may return a static text
  if (!s || strncmp(s, "Unknown error", 13) == 0) return buffer;
  snprintf(buffer, size, "%s\n", s);
  return buffer;
}

// ---------------------------------------------------------------- priorities

int32_t setCurrentThreadPriority(ThreadPriority p) {
  pid_t tid = (pid_t)syscall(SYS_gettid);
  return setpriority(PRIO_PROCESS, (id_t)tid, (int)p) == 0 ? 0 : -1;
}

// Linux has no priority class: the calling (main) thread takes the below-normal
// nice value, and threads it creates afterwards start from it.
int32_t setProcessPriorityBelowNormal() { return setCurrentThreadPriority(PRIORITY_BELOW_NORMAL); }

// ---------------------------------------------------------------- console and sleeping

void consoleWrite(const char* text, int32_t length) {
  if (length <= 0 || !isatty(STDOUT_FILENO)) return;
  ssize_t r = write(STDOUT_FILENO, text, (size_t)length);
  (void)r;
}

void sleepMs(int32_t ms) {
  if (ms <= 0) {
    std::this_thread::yield();
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
}

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));

void parkOnWord(std::atomic<uint32_t>* word, uint32_t expected) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void wakeOneOnWord(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}
