// Named auto-reset events: each event is a FIFO in the runtime folder.
//
// The owner creates the FIFO (or opens an existing one) and holds it open
// read-write and non-blocking, so it never sees end-of-file and setters always
// find a reader while the owner lives. Setting writes one byte; a wait polls
// the events with a time limit and takes the first readable one in array order
// by draining it, so that several sets before a take count once. The owner
// removes its FIFOs when it terminates.
//
// Threads: eventCreate and eventRemoveAll may be called from any thread; a
// handle is waited for by one thread at a time.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"

struct OwnedEvent {
  int fd;
  std::string path;
};
static std::mutex ownedLock;
static std::vector<OwnedEvent> ownedEvents;  // guarded by ownedLock

// The FIFO's path for an event name; false (errno EINVAL or from runtimeDir)
// when the name cannot be an event.
static bool eventPath(const char* name, std::string* path) {
  if (!name || !name[0] || strchr(name, '/') || strlen(name) > 64 || name[0] == '.') {
    errno = EINVAL;
    return false;
  }
  const char* dir = runtimeDir();
  if (!dir) {
    errno = EACCES;
    return false;
  }
  *path = std::string(dir) + "/" + name;
  return true;
}

int32_t eventCreate(const char* name) {
  std::string path;
  if (!eventPath(name, &path)) return -1;
  if (mkfifo(path.c_str(), 0600) != 0) {
    if (errno != EEXIST) return -1;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return -1;
    if (!S_ISFIFO(st.st_mode) || st.st_uid != geteuid()) {
      errno = EEXIST;  // a file of that name that is not our event
      return -1;
    }
  }
  int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -1;
  std::lock_guard<std::mutex> g(ownedLock);
  ownedEvents.push_back({fd, path});
  return fd;
}

int32_t eventCreateFresh(const char* name) {
  std::string path;
  if (!eventPath(name, &path)) return -1;
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    if (st.st_uid != geteuid() || S_ISDIR(st.st_mode)) {
      errno = EEXIST;
      return -1;
    }
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return -1;
  }
  return eventCreate(name);
}

int32_t eventSet(const char* name) {
  std::string path;
  if (!eventPath(name, &path)) return -1;
  int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -1;  // ENOENT: no such event; ENXIO: nobody holds it open
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  char one = 1;
  ssize_t w;
  do {
    w = write(fd, &one, 1);
  } while (w < 0 && errno == EINTR);
  int saved = errno;
  close(fd);
  if (w == 1 || (w < 0 && saved == EAGAIN)) return 0;  // a full FIFO is set already
  errno = saved;
  return -1;
}

int32_t eventWaitAny(const int32_t* handles, int32_t n, int32_t timeoutMs) {
  constexpr int32_t MAX_EVENTS = 8;
  if (!handles || n <= 0 || n > MAX_EVENTS) {
    errno = EINVAL;
    return EVENT_WAIT_FAILED;
  }
  pollfd fds[MAX_EVENTS];
  for (int32_t i = 0; i < n; i++) {
    if (handles[i] < 0) {
      errno = EBADF;
      return EVENT_WAIT_FAILED;
    }
    fds[i] = {handles[i], POLLIN, 0};
  }
  int r = poll(fds, nfds_t(n), timeoutMs < 0 ? 0 : timeoutMs);
  if (r < 0) return errno == EINTR ? EVENT_WAIT_TIMEOUT : EVENT_WAIT_FAILED;
  if (r == 0) return EVENT_WAIT_TIMEOUT;
  for (int32_t i = 0; i < n; i++) {
    if (fds[i].revents & POLLNVAL) {
      errno = EBADF;
      return EVENT_WAIT_FAILED;
    }
  }
  for (int32_t i = 0; i < n; i++) {
    if (fds[i].revents & POLLIN) {
      char drain[64];
      while (read(handles[i], drain, sizeof drain) > 0) {
      }
      return i;
    }
  }
  errno = EIO;
  return EVENT_WAIT_FAILED;
}

void eventRemoveAll() {
  std::lock_guard<std::mutex> g(ownedLock);
  for (OwnedEvent& e : ownedEvents) {
    unlink(e.path.c_str());
    close(e.fd);
  }
  ownedEvents.clear();
}
