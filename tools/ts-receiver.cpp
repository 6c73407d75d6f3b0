// ts-receiver: the transport stream server of the front end on Linux. Listens
// on a base port and the next ones, one per board; takes the connections of
// every transfer mode, answers every mode-1 message, checks and decodes what
// arrives (transfer/receiver.cpp), can store each stream's block data, and
// prints a summary per stream at the end (SIGINT, SIGTERM, --time-limit) and on
// request (SIGUSR1), also as JSON with --json FILE.
//
// A thread per stream, each with its own poll loop over its listening socket
// and its connections, so that eight streams are checked side by side; the
// main thread takes the signals and writes the summaries. A stream's counts
// are guarded by its lock, held while a received chunk is checked and while a
// summary copies them. It never trusts a peer: a malformed or hostile message
// closes that connection with a message, and the others go on. Memory is
// bounded: one message buffer per connection, a fixed number of connections,
// one receive buffer per stream.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runctl/runctl.h"
#include "transfer/wire.h"

namespace {

struct Options {
  const char* address = "127.0.0.1";
  int32_t basePort = DEFAULT_PORT_OTHER;
  int32_t streams = 8;
  int32_t format = 0;            // 3, 4, or 0 to detect
  int32_t status = 0;            // status of every mode-1 reply
  int32_t faultEvery = 0;        // every k-th message of a stream gets the fault treatment
  int32_t faultStatus = 5;       // status of a faulty reply
  int32_t cutReply = -1;         // a faulty reply sends this many bytes, then closes
  int32_t stallMs = 0;           // a faulty reply waits this long first
  int32_t maxConnections = 4;    // open connections per stream
  int32_t timeLimit = 0;         // seconds; 0: none
  const char* storeDir = nullptr;
  const char* jsonFile = nullptr;
};

struct Stream;

struct Connection {
  int fd;
  Stream* stream;
  std::unique_ptr<RxConnection> rx;
  char peer[64];
  uint64_t blocks = 0;
  int32_t gapsShown = 0;
};

// One port and its connections; everything but counts belongs to the
// stream's thread.
struct Stream {
  int32_t number;
  uint16_t port;
  int listenFd = -1;
  int32_t open = 0;
  uint64_t messages = 0;  // all messages of the stream, for the fault rhythm
  std::mutex lock;        // guards counts
  RxCounts counts{};
  FILE* store = nullptr;
  bool storeFailed = false;
  std::vector<std::unique_ptr<Connection>> connections;
  std::unique_ptr<uint8_t[]> receiveBuffer{new uint8_t[RX_MAX_BLOCK]};
  std::thread thread;
};

Options options;
std::vector<std::unique_ptr<Stream>> streams;
std::atomic<bool> ending{false};  // set by the main thread: drain, close, end
int endFd = -1;                   // eventfd, readable once ending is set

void usage() {
  fprintf(stdout,
          "usage: ts-receiver [--address A] [--base-port P] [--streams N] [--format 3|4|auto]\n"
          "                   [--status S] [--fault-every K [--fault-status S] [--cut-reply N] [--stall MS]]\n"
          "                   [--max-connections N] [--store DIR] [--json FILE] [--time-limit SECONDS]\n"
          "       ts-receiver --help | --version\n"
          "Receives the output blocks of vuvivi-dacq: stream b on port P + b - 1 (defaults: address\n"
          "127.0.0.1, base port %d, 8 streams, format auto). No environment variables.\n"
          "Exit status: 0 done, 1 failure, 2 bad arguments.\n",
          int(DEFAULT_PORT_OTHER));
}

bool parseInt(const char* text, int32_t low, int32_t high, int32_t* out) {
  char* end = nullptr;
  errno = 0;
  long v = strtol(text, &end, 10);
  if (errno || end == text || *end || v < low || v > high) return false;
  *out = int32_t(v);
  return true;
}

bool parseOptions(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    std::string o = argv[i];
    if (o == "--help" || o == "-h") {
      usage();
      exit(0);
    }
    if (o == "--version") {
      printf("ts-receiver %s\n", RUNCTL_RELEASE);
      exit(0);
    }
    static const char* const known[] = {"--address", "--base-port", "--streams", "--format",
                                        "--status", "--fault-every", "--fault-status", "--cut-reply",
                                        "--stall", "--max-connections", "--time-limit", "--store", "--json"};
    bool isKnown = false;
    for (const char* k : known) isKnown = isKnown || o == k;
    if (!isKnown) {
      fprintf(stderr, "ts-receiver: unknown option %s (try --help)\n", o.c_str());
      return false;
    }
    if (i + 1 >= argc) {
      fprintf(stderr, "ts-receiver: %s needs a value (try --help)\n", o.c_str());
      return false;
    }
    const char* v = argv[++i];
    bool ok = true;
    if (o == "--address") options.address = v;
    else if (o == "--base-port") ok = parseInt(v, 1, 65535, &options.basePort);
    else if (o == "--streams") ok = parseInt(v, 1, 8, &options.streams);
    else if (o == "--format") {
      if (!strcmp(v, "auto")) options.format = 0;
      else ok = parseInt(v, 3, 4, &options.format);
    } else if (o == "--status") ok = parseInt(v, 0, 65535, &options.status);
    else if (o == "--fault-every") ok = parseInt(v, 1, 1 << 30, &options.faultEvery);
    else if (o == "--fault-status") ok = parseInt(v, 0, 65535, &options.faultStatus);
    else if (o == "--cut-reply") ok = parseInt(v, 0, 31, &options.cutReply);
    else if (o == "--stall") ok = parseInt(v, 0, 60000, &options.stallMs);
    else if (o == "--max-connections") ok = parseInt(v, 1, 64, &options.maxConnections);
    else if (o == "--time-limit") ok = parseInt(v, 0, 86400, &options.timeLimit);
    else if (o == "--store") options.storeDir = v;
    else if (o == "--json") options.jsonFile = v;
    else {
      fprintf(stderr, "ts-receiver: unknown option %s (try --help)\n", o.c_str());
      return false;
    }
    if (!ok) {
      fprintf(stderr, "ts-receiver: bad value for %s: %s (try --help)\n", o.c_str(), v);
      return false;
    }
  }
  if (options.basePort + options.streams - 1 > 65535) {
    fprintf(stderr, "ts-receiver: ports %d.. do not fit below 65536 (try --help)\n", options.basePort);
    return false;
  }
  return true;
}

const char* modeText(int32_t mode) {
  switch (mode) {
    case 1: return "1";
    case RX_MODE_STANDARD_NO_REPLY: return "3 or 5";
    case 4: return "4";
    case 6: return "6";
    default: return "unknown";
  }
}

// ---------------------------------------------------------------- summary

void printSummary() {
  printf("ts-receiver summary\n");
  for (const auto& sp : streams) {
    Stream& s = *sp;
    RxCounts c;
    {
      std::lock_guard<std::mutex> hold(s.lock);
      c = s.counts;
    }
    printf("stream %d port %d: connections %llu, blocks %llu, bytes %llu, events %llu, sequence gaps %llu, "
           "malformed %llu (mode %s, format %d, block size %d)\n",
           s.number, s.port, (unsigned long long)c.connections, (unsigned long long)c.blocks,
           (unsigned long long)c.bytes, (unsigned long long)c.events, (unsigned long long)c.sequenceGaps,
           (unsigned long long)c.malformed, modeText(c.mode), c.format, c.blockSize);
  }
  fflush(stdout);
}

void writeJson() {
  if (!options.jsonFile) return;
  std::string temp = std::string(options.jsonFile) + ".tmp";
  FILE* f = fopen(temp.c_str(), "w");
  if (!f) {
    fprintf(stderr, "ts-receiver: cannot write %s: %s\n", temp.c_str(), strerror(errno));
    return;
  }
  fprintf(f, "{\"streams\": [");
  for (size_t i = 0; i < streams.size(); i++) {
    Stream& s = *streams[i];
    RxCounts c;
    {
      std::lock_guard<std::mutex> hold(s.lock);
      c = s.counts;
    }
    fprintf(f,
            "%s\n  {\"stream\": %d, \"port\": %d, \"connections\": %llu, \"open_messages\": %llu, \"blocks\": %llu, "
            "\"bytes\": %llu, \"wire_bytes\": %llu, \"events\": %llu, \"sequence_gaps\": %llu, \"malformed\": %llu, "
            "\"replies\": %llu, \"nonzero_replies\": %llu, \"mode\": %d, \"format\": %d, \"block_size\": %d}",
            i ? "," : "", s.number, s.port, (unsigned long long)c.connections, (unsigned long long)c.openMessages,
            (unsigned long long)c.blocks, (unsigned long long)c.bytes, (unsigned long long)c.wireBytes,
            (unsigned long long)c.events, (unsigned long long)c.sequenceGaps, (unsigned long long)c.malformed,
            (unsigned long long)c.replies, (unsigned long long)c.nonZeroReplies, c.mode, c.format, c.blockSize);
  }
  fprintf(f, "\n]}\n");
  bool ok = fflush(f) == 0;
  ok = fclose(f) == 0 && ok;
  if (!ok || rename(temp.c_str(), options.jsonFile) != 0)
    fprintf(stderr, "ts-receiver: cannot write %s: %s\n", options.jsonFile, strerror(errno));
}

// ---------------------------------------------------------------- connections

void closeConnection(Stream& s, size_t index, const char* why) {
  Connection& c = *s.connections[index];
  printf("stream %d: connection from %s closed: %s (%llu blocks)\n", c.stream->number, c.peer, why,
         (unsigned long long)c.blocks);
  close(c.fd);
  s.open--;
  s.connections.erase(s.connections.begin() + long(index));
}

void storeBlock(Stream& s, const uint8_t* data, int32_t length) {
  if (!options.storeDir || s.storeFailed || length <= 0) return;
  if (!s.store) {
    char path[4096];
    snprintf(path, sizeof path, "%s/stream-%d.dat", options.storeDir, s.number);
    s.store = fopen(path, "wb");
    if (!s.store) {
      fprintf(stderr, "ts-receiver: cannot store stream %d in %s: %s\n", s.number, path, strerror(errno));
      s.storeFailed = true;
      return;
    }
  }
  if (fwrite(data, 1, size_t(length), s.store) != size_t(length) || fflush(s.store) != 0) {
    fprintf(stderr, "ts-receiver: storing stream %d failed: %s\n", s.number, strerror(errno));
    s.storeFailed = true;
  }
}

// Answers one mode-1 message. Returns false when the connection must close.
// Requires: the stream's lock is held.
bool reply(Connection& c, const char** why) {
  Stream& s = *c.stream;
  bool fault = options.faultEvery > 0 && s.messages % uint64_t(options.faultEvery) == 0;
  uint16_t status = uint16_t(fault ? options.faultStatus : options.status);
  if (fault && options.stallMs > 0) {
    timespec t{options.stallMs / 1000, long(options.stallMs % 1000) * 1000000L};
    nanosleep(&t, nullptr);
  }
  uint8_t ack[WIRE_ACK_BYTES] = {};
  putBE16(ack + ACK_STATUS, status);
  int32_t bytes = fault && options.cutReply >= 0 ? options.cutReply : WIRE_ACK_BYTES;
  ssize_t sent = bytes > 0 ? send(c.fd, ack, size_t(bytes), MSG_NOSIGNAL | MSG_DONTWAIT) : 0;
  s.counts.replies++;  // under s.lock, held by serve
  if (status) s.counts.nonZeroReplies++;
  if (sent != bytes) {
    *why = "peer does not take its acknowledgements";
    return false;
  }
  if (bytes < WIRE_ACK_BYTES) {
    *why = "reply cut on purpose";
    return false;
  }
  return true;
}

// Reads what the connection has. Returns false (and the reason) when it must close.
bool serve(Connection& c, const char** why) {
  Stream& s = *c.stream;
  ssize_t n = recv(c.fd, s.receiveBuffer.get(), RX_MAX_BLOCK, 0);
  if (n == 0) {
    *why = "peer closed";
    return false;
  }
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
    *why = strerror(errno);
    return false;
  }
  const uint8_t* p = s.receiveBuffer.get();
  int32_t left = int32_t(n);
  // The whole chunk under the stream's lock: a summary sees a block and its
  // reply counted together.
  std::lock_guard<std::mutex> hold(s.lock);
  while (left > 0) {
    int32_t used = 0;
    int32_t r = rxFeed(*c.rx, p, left, &used, s.counts);
    p += used;
    left -= used;
    if (r == RX_MALFORMED) {
      printf("stream %d: malformed message from %s: %s\n", s.number, c.peer, c.rx->error);
      *why = "malformed message";
      return false;
    }
    if (r != RX_MESSAGE) continue;
    s.messages++;
    RxConnection& rx = *c.rx;
    if (rx.lastKind == RX_OPEN) {
      printf("stream %d: open message, mode %s, block size %d\n", s.number, modeText(rx.mode), rx.blockSize);
    } else {
      if (c.blocks == 0 && rx.mode == 6) printf("stream %d: mode 6, block size %d\n", s.number, rx.blockSize);
      c.blocks++;
      if (rx.lastGap && c.gapsShown < 10) {
        c.gapsShown++;
        printf("stream %d: sequence gap: got %u\n", s.number, rx.lastSequence);
      }
      storeBlock(s, rx.buffer + rx.lastDataOffset, rx.lastDataLength);
    }
    if (rx.mode == 1 && !reply(c, why)) return false;
  }
  return true;
}

void accept1(Stream& s) {
  sockaddr_in from{};
  socklen_t len = sizeof from;
  int fd = accept4(s.listenFd, reinterpret_cast<sockaddr*>(&from), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return;
  char peer[64];
  char ip[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
  snprintf(peer, sizeof peer, "%s:%d", ip, ntohs(from.sin_port));
  if (s.open >= options.maxConnections) {
    printf("stream %d: connection from %s refused: %d connections already open\n", s.number, peer, s.open);
    close(fd);
    return;
  }
  auto c = std::make_unique<Connection>();
  c->fd = fd;
  c->stream = &s;
  c->rx = std::make_unique<RxConnection>();
  rxInit(*c->rx, options.format);
  snprintf(c->peer, sizeof c->peer, "%s", peer);
  s.open++;
  {
    std::lock_guard<std::mutex> hold(s.lock);
    s.counts.connections++;
  }
  printf("stream %d: connection from %s\n", s.number, peer);
  s.connections.push_back(std::move(c));
}

// The thread of one stream: accepts and serves its connections until told to
// end; then goes on without waiting until nothing is ready (at most a bounded
// number of rounds), so that connections already made and bytes already
// received are counted in the last summary, and closes them.
void streamLoop(Stream& s) {
  std::vector<pollfd> fds;
  for (int32_t drain = 0; drain < 1000;) {
    const bool last = ending.load();
    fds.clear();
    fds.push_back({endFd, POLLIN, 0});
    fds.push_back({s.listenFd, POLLIN, 0});
    for (auto& c : s.connections) fds.push_back({c->fd, POLLIN, 0});
    int ready = poll(fds.data(), nfds_t(fds.size()), last ? 0 : 200);
    if (ready < 0 && errno != EINTR) {
      perror("ts-receiver: poll");
      break;
    }
    if (last) {
      drain++;
      if (ready - (fds[0].revents ? 1 : 0) <= 0) break;
    }
    // Connections first (indices match fds only before any is added or removed).
    for (size_t i = s.connections.size(); i-- > 0;) {
      short ev = fds[2 + i].revents;
      if (!ev) continue;
      const char* why = "closed";
      if (!serve(*s.connections[i], &why)) closeConnection(s, i, why);
    }
    if (fds[1].revents & POLLIN) accept1(s);
  }
  for (size_t i = s.connections.size(); i-- > 0;) closeConnection(s, i, "receiver ending");
}

bool listenAll() {
  in_addr address{};
  if (inet_pton(AF_INET, options.address, &address) != 1) {
    fprintf(stderr, "ts-receiver: not an IPv4 address: %s\n", options.address);
    return false;
  }
  for (int32_t i = 0; i < options.streams; i++) {
    streams.push_back(std::make_unique<Stream>());
    Stream& s = *streams.back();
    s.number = i + 1;
    s.port = uint16_t(options.basePort + i);
    s.listenFd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(s.listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr = address;
    a.sin_port = htons(s.port);
    if (s.listenFd < 0 || bind(s.listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(s.listenFd, 16) != 0) {
      fprintf(stderr, "ts-receiver: cannot listen on %s port %d: %s\n", options.address, s.port, strerror(errno));
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (!parseOptions(argc, argv)) return 2;
  if (options.storeDir && mkdir(options.storeDir, 0700) != 0 && errno != EEXIST) {
    fprintf(stderr, "ts-receiver: cannot create %s: %s\n", options.storeDir, strerror(errno));
    return 1;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
  int sigFd = signalfd(-1, &set, SFD_CLOEXEC);
  if (sigFd < 0 || !listenAll()) return 1;
  printf("ts-receiver listening on %s ports %d-%d\n", options.address, options.basePort,
         options.basePort + options.streams - 1);

  endFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (endFd < 0) {
    perror("ts-receiver: eventfd");
    return 1;
  }
  for (auto& sp : streams) {
    Stream* stream = sp.get();
    sp->thread = std::thread([stream] { streamLoop(*stream); });
  }

  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    pollfd fd{sigFd, POLLIN, 0};
    int ready = poll(&fd, 1, 200);
    if (ready < 0 && errno != EINTR) {
      perror("ts-receiver: poll");
      break;
    }
    if (options.timeLimit > 0) {
      timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      if (now.tv_sec - start.tv_sec >= options.timeLimit) {
        printf("ts-receiver: time limit reached\n");
        break;
      }
    }
    if (ready <= 0 || !(fd.revents & POLLIN)) continue;
    signalfd_siginfo info;
    if (read(sigFd, &info, sizeof info) != ssize_t(sizeof info)) continue;
    if (info.ssi_signo != SIGUSR1) break;
    writeJson();
    printSummary();
  }
  ending = true;
  const uint64_t one = 1;
  if (write(endFd, &one, sizeof one) != ssize_t(sizeof one)) perror("ts-receiver: eventfd");
  for (auto& sp : streams) sp->thread.join();
  writeJson();
  printSummary();
  for (auto& sp : streams)
    if (sp->store) fclose(sp->store);
  return 0;
}
