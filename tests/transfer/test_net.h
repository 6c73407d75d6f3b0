// Test helpers of the transfer tests: a loopback server that records every
// message the client sends and answers mode-1 messages as a script says, free
// port lookup, and a reset of the client's stream records.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "transfer/transfer.h"

using Bytes = std::vector<uint8_t>;

// The runtime folder of the in-process tests: a fresh one per test executable,
// set before anything logs, removed at exit. Returns its path.
inline const std::string& testRuntimeDir() {
  static const std::string dir = [] {
    char name[] = "/tmp/dacq-xfer-rt-XXXXXX";
    std::string base = mkdtemp(name) ? name : "/tmp";
    std::string rt = base + "/rt";
    setenv("VUVIVI_RUNTIME_DIR", rt.c_str(), 1);
    static std::string removeAtExit = base;
    atexit([] { std::filesystem::remove_all(removeAtExit); });
    return rt;
  }();
  return dir;
}

// Bytes from a text of hexadecimal pairs; blanks are ignored.
inline Bytes hexBytes(const std::string& text) {
  Bytes out;
  std::string digits;
  for (char c : text)
    if (c != ' ') digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(uint8_t(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// A TCP port on 127.0.0.1 that was free a moment ago.
inline uint16_t freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Puts every stream record back to its initial state (connections closed).
inline void resetStreams() {
  for (int32_t s = 1; s <= 8; s++) {
    transferMultiClose(s);
    TransferStream& t = transferStreams[s];
    memset(t.server, 0, sizeof t.server);
    t.port = 0;
    t.blockSize = 16384;
    t.mode = 1;
    t.sendBufferKiB = 4096;
    t.receiveBufferKiB = 4096;
    t.overlap = 0;
    t.sequence = 0;
  }
  transferVerbose = 0;
}

// The answer to one received message: the status to put in bytes 2..3, and how
// many of the 32 reply bytes to send before closing (32: the whole reply, the
// connection stays; 0: close without replying).
struct Reply {
  uint16_t status = 0;
  int replyBytes = 32;
};

// Accepts one connection at a time on 127.0.0.1:port and reads fixed-size
// messages: openBytes for the first (0: none, as in mode 6), blockBytes for the
// others. When `reply` is set, every message is answered by script(index),
// index counting the messages of all connections from 0.
class TestServer {
 public:
  int32_t openBytes = 1024;
  int32_t blockBytes = 16384;
  bool reply = false;
  std::function<Reply(int)> script = [](int) { return Reply{}; };

  explicit TestServer(uint16_t p = 0) { start(p); }
  ~TestServer() { stop(false); }

  uint16_t port() const { return port_; }

  void start(uint16_t p) {
    listenFd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(p);
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
    listen(listenFd_, 8);
    socklen_t len = sizeof a;
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    stopping_ = false;
    thread_ = std::thread([this] { run(); });
  }

  // Stops listening and drops the current connection; with reset, the client
  // sees a connection reset rather than an orderly close.
  void stop(bool reset) {
    if (!thread_.joinable()) return;
    reset_ = reset;
    stopping_ = true;
    thread_.join();
    close(listenFd_);
  }

  // Waits until n messages have arrived in all; false after the time limit.
  bool waitMessages(size_t n, int limitMs = 5000) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::milliseconds(limitMs), [&] { return total_ >= n; });
  }
  bool waitConnections(size_t n) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::seconds(5), [&] { return connections_.size() >= n; });
  }
  // The messages of every connection so far, in order.
  std::vector<std::vector<Bytes>> connections() {
    std::lock_guard<std::mutex> hold(lock_);
    return connections_;
  }

 private:
  void run() {
    while (!stopping_) {
      pollfd p{listenFd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      int fd = accept(listenFd_, nullptr, nullptr);
      if (fd < 0) continue;
      {
        std::lock_guard<std::mutex> hold(lock_);
        connections_.emplace_back();
      }
      changed_.notify_all();
      serve(fd);
      if (reset_) {
        linger l{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      }
      close(fd);
    }
  }

  // Reads messages from one connection until it closes, the script cuts it or the server stops.
  void serve(int fd) {
    bool first = true;
    Bytes message;
    while (!stopping_) {
      size_t want = size_t(first && openBytes > 0 ? openBytes : blockBytes);
      message.assign(want, 0);
      size_t got = 0;
      while (got < want && !stopping_) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        ssize_t n = recv(fd, message.data() + got, want - got, 0);
        if (n <= 0) return;
        got += size_t(n);
      }
      if (got < want) return;
      first = false;
      int index;
      {
        std::lock_guard<std::mutex> hold(lock_);
        connections_.back().push_back(message);
        index = int(total_++);
      }
      changed_.notify_all();
      if (!reply) continue;
      Reply r = script(index);
      uint8_t ack[32] = {};
      ack[2] = uint8_t(r.status >> 8);
      ack[3] = uint8_t(r.status);
      if (r.replyBytes > 0) send(fd, ack, size_t(r.replyBytes), MSG_NOSIGNAL);
      if (r.replyBytes < 32) return;
    }
  }

  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> reset_{false};
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::vector<Bytes>> connections_;
  size_t total_ = 0;
};

// Waits until the socket has something to report (data, an orderly close or a
// reset): the moment a client can see that its server went away.
inline bool waitPeerGone(int32_t fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 5000) == 1;
}
