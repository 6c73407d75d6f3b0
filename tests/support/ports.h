// Test support: free loopback ports for the programs a test starts, reserved
// against the draws of every other test running at the same time.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace dacqtest {

// True when every port in base..base+n-1 can be bound on 127.0.0.1 now.
inline bool portsFree(int32_t base, int32_t n) {
  for (int32_t p = base; p < base + n; p++) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(p));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (!ok) return false;
  }
  return true;
}

// Reserves the ports base..base+n-1 (base a multiple of 10) for this process
// until it ends: an exclusive lock on a file for each ten ports they touch,
// shared by every test program, so that no other test draws them while they
// are free on purpose (before a listener binds them, while a receiver is
// down, or as a port nothing listens on). False when another process, or an
// earlier reservation of this one, holds one of them.
inline bool reservePorts(int32_t base, int32_t n) {
  std::vector<int> held;
  for (int32_t decade = base; decade < base + n; decade += 10) {
    const std::string path = "/tmp/dacq-test-ports-" + std::to_string(decade) + ".lock";
    const int fd = open(path.c_str(), O_CREAT | O_RDONLY | O_CLOEXEC, 0644);
    if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (fd >= 0) close(fd);
      for (int h : held) close(h);
      return false;
    }
    held.push_back(fd);  // kept open: the lock lasts as long as the process
  }
  return true;
}

// A base port with n free ports after it, drawn at random from 20000..32759 so
// that tests running in parallel do not meet, and below the kernel's ephemeral
// ports (32768 and up), which an outgoing connection could otherwise take
// while a receiver is down and keep its port from it when it restarts. The
// ports are reserved (reservePorts): no other draw gives them again.
inline int32_t freePortBase(int32_t n) {
  std::random_device rd;
  std::mt19937 gen(rd());
  std::uniform_int_distribution<int32_t> pick(2000, 3275);
  for (int32_t tries = 0; tries < 200; tries++) {
    int32_t base = pick(gen) * 10;
    if (base + n <= 32760 && portsFree(base, n) && reservePorts(base, n)) return base;
  }
  return -1;
}

}  // namespace dacqtest
