// Benchmark: what one transfer stream delivers over loopback in mode 3 (the
// header written in place in front of each 64 KiB block, the block sent as it
// stands), beside a plain sender of the same 64 KiB messages on a socket with
// default options, measured in the same run against the same draining sink.
// Mode 1 (an acknowledgement awaited after every block) is shown as well.
//
//   bench_transfer [MiB per measurement, default 1024] [rounds, default 3]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "transfer/transfer.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int32_t MESSAGE = 65536;

// A sink on 127.0.0.1 that drains one connection at a time; with ack set it
// reads fixed messages (1024-byte open message first) and answers each with 32 bytes.
struct Sink {
  int listenFd = -1;
  uint16_t port = 0;
  bool ack = false;
  std::atomic<uint64_t> received{0};
  std::thread thread;

  void start(bool acknowledge) {
    ack = acknowledge;
    listenFd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listenFd, 4);
    socklen_t len = sizeof a;
    getsockname(listenFd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread = std::thread([this] { run(); });
  }
  void run() {
    std::vector<uint8_t> buffer(1 << 20);
    for (;;) {
      int fd = accept(listenFd, nullptr, nullptr);
      if (fd < 0) return;
      if (!ack) {
        for (ssize_t n; (n = recv(fd, buffer.data(), buffer.size(), 0)) > 0;) received += uint64_t(n);
      } else {
        int32_t want = 1024;
        for (;;) {
          int32_t got = 0;
          while (got < want) {
            ssize_t n = recv(fd, buffer.data() + got, size_t(want - got), 0);
            if (n <= 0) goto done;
            got += int32_t(n);
          }
          received += uint64_t(got);
          uint8_t reply[32] = {};
          send(fd, reply, sizeof reply, MSG_NOSIGNAL);
          want = MESSAGE;
        }
      }
    done:
      close(fd);
    }
  }
  void waitFor(uint64_t total) {
    while (received.load() < total) std::this_thread::yield();
  }
  void stop() {
    shutdown(listenFd, SHUT_RDWR);
    close(listenFd);
    thread.join();
  }
};

double mbPerSecond(uint64_t bytes, Clock::duration d) {
  return double(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

// Plain sender: default socket, one send loop per 64 KiB message.
double plainRun(Sink& sink, int32_t messages, std::vector<uint8_t>& block) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(sink.port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    perror("connect");
    exit(1);
  }
  uint64_t start = sink.received.load();
  auto t0 = Clock::now();
  for (int32_t i = 0; i < messages; i++) {
    for (int32_t sent = 0; sent < MESSAGE;) {
      ssize_t n = send(fd, block.data() + sent, size_t(MESSAGE - sent), MSG_NOSIGNAL);
      if (n <= 0) exit(1);
      sent += int32_t(n);
    }
  }
  sink.waitFor(start + uint64_t(messages) * MESSAGE);
  auto t1 = Clock::now();
  close(fd);
  return mbPerSecond(uint64_t(messages) * MESSAGE, t1 - t0);
}

// One transfer stream: blocks of 64 KiB with the header room in front.
double streamRun(Sink& sink, int32_t mode, int32_t messages, std::vector<uint8_t>& region) {
  transferMultiSetBlockSize(1, MESSAGE);
  transferMultiSetMode(1, mode);
  transferMultiSetPort(1, sink.port);
  uint64_t start = sink.received.load();
  if (transferMultiOpen(1, "127.0.0.1") != 0) {
    fprintf(stderr, "open failed\n");
    exit(1);
  }
  sink.waitFor(start + 1024);  // the open message
  start += 1024;
  auto t0 = Clock::now();
  for (int32_t i = 0; i < messages; i++) transferMultiTxData(1, region.data() + 32, 1, MESSAGE - 32);
  sink.waitFor(start + uint64_t(messages) * MESSAGE);
  auto t1 = Clock::now();
  transferMultiClose(1);
  return mbPerSecond(uint64_t(messages) * MESSAGE, t1 - t0);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int32_t mib = argc > 1 ? atoi(argv[1]) : 1024;
  int32_t rounds = argc > 2 ? atoi(argv[2]) : 3;
  if (mib < 1 || rounds < 1) {
    fprintf(stderr, "usage: bench_transfer [MiB] [rounds]\n");
    return 2;
  }
  int32_t messages = mib * 16;
  std::vector<uint8_t> region(MESSAGE);
  for (size_t i = 0; i < region.size(); i++) region[i] = uint8_t(i * 13);

  // The client's connect lines go to standard output; keep them out of the figures.
  fflush(stdout);
  int console = dup(1);
  if (!freopen("/dev/null", "w", stdout)) return 1;
  Sink drain, acker;
  drain.start(false);
  acker.start(true);
  std::vector<double> plain, mode3, mode1;
  for (int32_t r = 0; r < rounds; r++) {
    plain.push_back(plainRun(drain, messages, region));
    mode3.push_back(streamRun(drain, 3, messages, region));
    mode1.push_back(streamRun(acker, 1, messages / 8 > 0 ? messages / 8 : 1, region));
  }
  drain.stop();
  acker.stop();
  fflush(stdout);
  dup2(console, 1);
  close(console);
  double p = median(plain), m3 = median(mode3), m1 = median(mode1);
  printf("loopback, 65536-byte messages, %d MiB per measurement, median of %d rounds\n", mib, rounds);
  printf("plain sender (baseline):          %8.0f MB/s\n", p);
  printf("transfer stream, mode 3:          %8.0f MB/s  (%.2f x baseline)\n", m3, m3 / p);
  printf("transfer stream, mode 1 with ack: %8.0f MB/s  (%.2f x baseline; 1/8 of the data)\n", m1, m1 / p);
  return 0;
}
