// The project's end-to-end performance harness: the real programs as
// processes, simulated boards delivering as fast as they can, for 1, 2, 4 and
// 8 boards in four set-ups:
//   a  readout and formatting only (no transport stream server, histogramming off)
//   b  a + histogramming into six spectra, the pattern spectrum among them
//   c  b + delivery in transfer mode 3 to ts-receiver over loopback
//   d  delivery in mode 3 with histogramming off
//   e  delivery in mode 1 (an acknowledgement per block) with histogramming off
// each with every Xfer_Overlap of --overlaps (blocks in flight per board), and,
// measured in the same run on the same machine, the baselines: memcpy of the
// same bytes (one thread per board), a plain sender of 64 KiB messages over
// loopback TCP (one connection per board, the reader discarding), the same
// plain senders with well-formed mode-3 blocks into ts-receiver (its intake),
// and for more than one board the same set-up as that many separate one-board
// processes side by side. A closing table sets each target figure beside its
// baseline.
// Figures are taken over a window after a warm-up, from DACQ_Stats and the
// process's CPU time in /proc (also per GB delivered, beside the plain
// sender's threads' own CPU per GB). Prints a table and writes CSV.
//
//   build/bin/bench_endtoend [--seconds S] [--boards 1,2,4,8] [--csv FILE] [--setups abcd] [--trace N]
//                            [--source flat|co60|cs137|na22]
//   build/bin/bench_endtoend --soak 600    resident size over a 10-minute run of eight boards
//   build/bin/bench_endtoend --idle 10     CPU of the system without a run
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "transfer/wire.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

std::string binDir;
int traceLength = 40;  // the simulated boards' trace length (--trace)
std::string source = "flat";  // ... and their source (--source)

bool knownSource(const std::string& name) {
  for (const char* known : {"flat", "co60", "cs137", "na22"})
    if (name == known) return true;
  return false;
}

int overlap = 0;       // Xfer_Overlap of the measurement being made

// ---------------------------------------------------------------- processes

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& log) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  for (const auto& e : env) putenv(strdup(e.c_str()));
  const int in = open("/dev/null", O_RDONLY);
  const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(in, 0);
  dup2(out, 1);
  dup2(out, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execv(args[0], args.data());
  _exit(127);
}

// Runs a tool to its end; returns its stdout (empty on failure).
std::string tool(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int fds[2];
  if (pipe(fds) != 0) return "";
  const pid_t pid = fork();
  if (pid == 0) {
    for (const auto& e : env) putenv(strdup(e.c_str()));
    dup2(fds[1], 1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    close(fds[0]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? out : "";
}

bool waitExit(pid_t pid, int ms, int* status) {
  for (int t = 0; t < ms; t += 10) {
    if (waitpid(pid, status, WNOHANG) == pid) return true;
    usleep(10000);
  }
  return false;
}

void killAndReap(pid_t pid) {
  int st;
  if (pid > 0 && waitpid(pid, &st, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
  }
}

// CPU seconds (user + system) the process has used so far.
double cpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(s.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; i++)
    if (i == 14 || i == 15) ticks += atof(field.c_str());
  return ticks / double(sysconf(_SC_CLK_TCK));
}

// Resident size of the process in KiB (VmRSS), 0 when it cannot be read.
long residentKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return atol(line.c_str() + 6);
  return 0;
}

std::string loadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string one, five, fifteen;
  f >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

bool listening(int port) {
  char want[16];
  snprintf(want, sizeof want, ":%04X", port);
  std::ifstream f("/proc/net/tcp");
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream l(line);
    std::string slot, local, remote, state;
    l >> slot >> local >> remote >> state;
    if (state == "0A" && local.size() > 5 && local.substr(local.size() - 5) == want) return true;
  }
  return false;
}

std::atomic<unsigned> portSalt{0};  // measurements run side by side pick different ports

int freePortBase(int n) {
  const unsigned salt = portSalt.fetch_add(1) * 15485863u;
  for (int attempt = 0; attempt < 200; attempt++) {
    const int base = 20000 + int((unsigned(getpid()) * 7919u + salt + unsigned(attempt) * 104729u) % 30000u);
    bool free = true;
    for (int i = 0; i < n && free; i++) {
      const int s = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(uint16_t(base + i));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      free = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      close(s);
    }
    if (free) return base;
  }
  return -1;
}

// ---------------------------------------------------------------- one measurement of the system

struct Figures {
  bool ok = false;
  double events = 0;      // events per second
  double boardBytes = 0;  // board data bytes per second (RTDEx blocks read x 4096)
  double delivered = 0;   // bytes per second counted as delivered
  double cpuPerEvent = 0; // ns of the system's CPU per event
  double cpuCores = 0;    // the system's CPU over the window, in cores
  double cpuPerGB = 0;    // CPU seconds of the system per GB delivered (0 without delivery)
  double consoleLines = 0; // lines the system printed per second and board over the window
};

// The number of lines in the file (0 when it cannot be read).
long long linesOf(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  long long n = 0;
  char buffer[65536];
  while (f.read(buffer, sizeof buffer) || f.gcount() > 0)
    for (std::streamsize i = 0; i < f.gcount(); i++) n += buffer[i] == '\n';
  return n;
}

std::vector<long long> statsOf(const std::vector<std::string>& env) {
  std::istringstream s(tool({binDir + "/dacq-exec", "get", "DACQ_Stats"}, env));
  std::vector<long long> v;
  long long x;
  while (s >> x) v.push_back(x);
  v.resize(128);
  return v;
}

// Spectra of set-ups b and c: the pattern spectrum and five more on boards 1 and 2.
const char* const kSpectra[][2] = {
    {"pattern", "16384 0 0 0 0"}, {"b1_V1", "4096 1 0 0 4"},  {"b1_V2", "4096 1 1 0 4"},
    {"b1_TSlow", "4096 1 2 0 4"}, {"b1_trace", "1024 257 0 0 0"}, {"b2_V1", "4096 17 0 0 4"},
};

// soak > 0: instead of one window, samples the resident size every 10 s for
// soak seconds and prints the series.
Figures measure(int boards, char setup, double window, double soak = 0) {
  Figures f;
  char base[] = "/tmp/bench_endtoend.XXXXXX";
  if (mkdtemp(base) == nullptr) return f;
  const std::string root = base;
  const std::vector<std::string> env = {"VUVIVI_RUNTIME_DIR=" + root + "/rt"};
  auto exec = [&](std::vector<std::string> args) {
    args.insert(args.begin(), binDir + "/dacq-exec");
    return tool(args, env);
  };
  const bool hist = setup == 'b' || setup == 'c';
  const bool deliver = setup == 'c' || setup == 'd' || setup == 'e';

  pid_t receiver = -1;
  int port = 0;
  if (deliver) {
    port = freePortBase(boards);
    receiver = spawn({binDir + "/ts-receiver", "--base-port", std::to_string(port), "--streams",
                      std::to_string(boards)},
                     env, root + "/receiver.log");
    for (int i = 0; i < 500 && !listening(port + boards - 1); i++) usleep(10000);
  }
  if (hist) {
    for (auto& s : kSpectra) {
      std::istringstream d(s[1]);
      std::string channels;
      d >> channels;
      tool({binDir + "/dacq-spectra", "create", s[0], channels}, env);
    }
  }
  exec({"set-string", "TS_Server", deliver ? "127.0.0.1" : ""});
  exec({"set", "TS_Port", std::to_string(port)});
  exec({"set", "Xfer_Option", setup == 'e' ? "1" : "3"});
  exec({"set", "Xfer_Overlap", std::to_string(overlap)});
  exec({"set", "Format_Option", "4"});
  exec({"set", "DACQ_TxEnable", deliver ? "1" : "0"});
  exec({"set", "DACQ_HistEnable", hist ? "1" : "0"});
  exec({"set", "DACQ_UseReadOutThreads", "1"});

  std::string devices;
  for (int d = 0; d < boards; d++) devices += (d ? "," : "") + std::to_string(d);
  std::vector<std::string> dacqEnv = env;
  dacqEnv.push_back("RUZURAR_SIM=devices=" + devices + ";trace=" + std::to_string(traceLength) +
                    ";source=" + source + ";rate=0;events=0;seed=3");
  const pid_t dacq = spawn({binDir + "/vuvivi-dacq"}, dacqEnv, root + "/dacq.log");
  bool ready = false;
  for (int i = 0; i < 1000 && !ready; i++) {
    usleep(10000);
    std::ifstream log(root + "/dacq.log");
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    ready = text.find("Data Acquisition now all ready to start") != std::string::npos;
  }
  if (ready) {
    exec({"reset"});
    exec({"setup"});
    if (hist)
      for (auto& s : kSpectra) {
        std::istringstream d(s[1]);
        std::string channels, rest;
        d >> channels;
        std::getline(d, rest);
        exec({"define-spectrum", std::string(s[0]) + rest});
      }
    exec({"go"});
    std::this_thread::sleep_for(std::chrono::milliseconds(700));  // warm-up
    const auto s0 = statsOf(env);
    const long long lines0 = linesOf(root + "/dacq.log");
    const double c0 = cpuSeconds(dacq);
    const auto t0 = Clock::now();
    if (soak > 0) {
      printf("resident size of vuvivi-dacq, %d boards, set-up %c, Xfer_Overlap %d:\n", boards, setup, overlap);
      long first = 0, peak = 0;
      for (double t = 0; t <= soak; t += 10) {
        const long kib = residentKiB(dacq);
        if (t == 0) first = kib;
        if (kib > peak) peak = kib;
        printf("  %5.0f s  %8ld KiB\n", t, kib);
        fflush(stdout);
        if (t + 10 <= soak) std::this_thread::sleep_for(std::chrono::seconds(10));
      }
      printf("first %ld KiB, last %ld KiB, peak %ld KiB\n", first, residentKiB(dacq), peak);
    }
    // Counter 5 counts bytes in 32 bits and wraps every 4 GiB (3 s at 1.4 GB/s):
    // it is read every tenth of a second and its steps added up. Where a read
    // came too late (more than 4 GiB in one step, eight fast boards on a busy
    // machine), the figure is dropped: delivery then falls short of the board
    // data read by whole multiples of 4 GiB.
    double deliveredBytes = 0;
    uint32_t lastDelivered = s0.size() > 5 ? uint32_t(s0[5]) : 0;
    const auto windowEnd = t0 + std::chrono::duration<double>(soak > 0 ? 0 : window);
    while (Clock::now() < windowEnd) {
      std::this_thread::sleep_for(std::min(std::chrono::duration<double>(0.1),
                                           std::chrono::duration<double>(windowEnd - Clock::now())));
      const auto s = statsOf(env);
      if (s.size() <= 5) continue;
      deliveredBytes += double(uint32_t(s[5]) - lastDelivered);
      lastDelivered = uint32_t(s[5]);
    }
    const auto s1 = statsOf(env);
    const long long lines1 = linesOf(root + "/dacq.log");
    const double c1 = cpuSeconds(dacq);
    const auto t1 = Clock::now();
    exec({"stop"});
    const double dt = seconds(t0, t1);
    const double events = double((s1[13] + s1[2]) - (s0[13] + s0[2]));
    f.events = events / dt;
    f.boardBytes = double(s1[16] - s0[16]) * 4096.0 / dt;
    deliveredBytes += double(uint32_t(s1[5]) - lastDelivered);
    f.delivered = deliveredBytes / dt;
    if (f.delivered > 0 && (f.boardBytes - f.delivered) * dt > 2147483648.0) f.delivered = -1;  // a wrap was missed
    f.cpuPerEvent = events > 0 ? (c1 - c0) / events * 1e9 : 0;
    f.cpuCores = (c1 - c0) / dt;
    f.cpuPerGB = f.delivered > 0 ? (c1 - c0) / (f.delivered * dt / 1e9) : 0;
    f.consoleLines = double(lines1 - lines0) / dt / boards;
    f.ok = events > 0;
    exec({"terminate"});
  }
  int st;
  if (!waitExit(dacq, 10000, &st)) killAndReap(dacq);
  if (receiver > 0) {
    kill(receiver, SIGTERM);
    if (!waitExit(receiver, 5000, &st)) killAndReap(receiver);
  }
  std::filesystem::remove_all(root);
  return f;
}

// CPU of an idle system (started, no run) over seconds, in percent of one core.
double idleCpuPercent(double window) {
  char base[] = "/tmp/bench_endtoend.XXXXXX";
  if (mkdtemp(base) == nullptr) return -1;
  const std::string root = base;
  const std::vector<std::string> env = {"VUVIVI_RUNTIME_DIR=" + root + "/rt"};
  const pid_t dacq = spawn({binDir + "/vuvivi-dacq"}, env, root + "/dacq.log");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double c0 = cpuSeconds(dacq);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(window));
  const double percent = (cpuSeconds(dacq) - c0) / seconds(t0, Clock::now()) * 100;
  tool({binDir + "/dacq-exec", "terminate"}, env);
  int st;
  if (!waitExit(dacq, 10000, &st)) killAndReap(dacq);
  std::filesystem::remove_all(root);
  return percent;
}

// ---------------------------------------------------------------- baselines

// memcpy of 4096-byte blocks by one thread per board; bytes per second per thread.
double memcpyBaseline(int threads, double window) {
  std::atomic<bool> stop{false};
  std::vector<double> rate(static_cast<size_t>(threads));
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; t++) {
    pool.emplace_back([&, t] {
      std::vector<char> from(1 << 22, char(t)), to(1 << 22);
      size_t bytes = 0;
      const auto t0 = Clock::now();
      while (!stop.load(std::memory_order_relaxed)) {
        for (size_t off = 0; off < from.size(); off += 4096) memcpy(&to[off], &from[off], 4096);
        bytes += from.size();
        asm volatile("" ::"r"(to.data()) : "memory");
      }
      rate[size_t(t)] = double(bytes) / seconds(t0, Clock::now());
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(window));
  stop = true;
  for (auto& th : pool) th.join();
  double sum = 0;
  for (double r : rate) sum += r;
  return sum / threads;
}

// CPU seconds the calling thread has used.
double threadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

double plainSenderCpuPerGB = 0;  // CPU seconds of the plain senders' threads per GB sent (last baseline)

// One connection per board over loopback: a sender writing 64 KiB messages
// and a reader discarding them; bytes per second per connection. Also notes
// the CPU its sending threads spent per GB (plainSenderCpuPerGB).
double plainSenderBaseline(int connections, double window) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 16) != 0) return 0;
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  std::atomic<bool> stop{false};
  std::vector<double> rate(static_cast<size_t>(connections)), cpu(static_cast<size_t>(connections));
  std::vector<std::thread> pool;
  for (int c = 0; c < connections; c++) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
    const int r = accept(listener, nullptr, nullptr);
    pool.emplace_back([r] {
      std::vector<char> buf(1 << 20);
      while (read(r, buf.data(), buf.size()) > 0) {}
      close(r);
    });
    pool.emplace_back([&, s, c] {
      std::vector<char> msg(65536, 'x');
      size_t bytes = 0;
      const auto t0 = Clock::now();
      const double c0 = threadCpuSeconds();
      while (!stop.load(std::memory_order_relaxed)) {
        size_t off = 0;
        while (off < msg.size()) {
          const ssize_t n = send(s, msg.data() + off, msg.size() - off, MSG_NOSIGNAL);
          if (n <= 0) break;
          off += size_t(n);
        }
        bytes += off;
      }
      rate[size_t(c)] = double(bytes) / seconds(t0, Clock::now());
      cpu[size_t(c)] = bytes > 0 ? (threadCpuSeconds() - c0) / (double(bytes) / 1e9) : 0;
      shutdown(s, SHUT_WR);
      close(s);
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(window));
  stop = true;
  for (auto& th : pool) th.join();
  close(listener);
  double sum = 0, cpuSum = 0;
  for (double r : rate) sum += r;
  for (double x : cpu) cpuSum += x;
  plainSenderCpuPerGB = cpuSum / connections;
  return sum / connections;
}

// A mode-3 block of 64 KiB as the front end sends it: the 32-byte header, then
// format-4 events of 46 words (event number, a trace of 72 samples, three
// values), the end marker and a cleared tail. sequence goes into the header.
std::vector<uint8_t> wellFormedBlock() {
  std::vector<uint32_t> words((65536 - WIRE_HEADER_BYTES) / 4, 0);
  size_t at = 0;
  for (uint32_t n = 0; at + 46 + 1 < words.size(); n++) {
    words[at++] = (2u << 30) | (13u << 20) | (n & 0xFFFFu);  // information word, code 13
    words[at++] = n;                                           // its timestamp
    words[at++] = (1u << 30) | 72u;                            // sample header: 72 values
    words[at++] = n;
    for (int k = 0; k < 36; k++) words[at++] = 0x01000100u + uint32_t(k);
    for (int k = 0; k < 3; k++) {
      words[at++] = (2u << 30) | (uint32_t(k + 1) << 20) | 100u;
      words[at++] = n;
    }
  }
  words[at++] = F4_END_MARKER;
  std::vector<uint8_t> block(65536);
  wireStandardHeader(block.data(), ACK_FLAG_NO_REPLY, 1, 0, 65536, uint32_t(at * 4));
  memcpy(block.data() + WIRE_HEADER_BYTES, words.data(), words.size() * 4);
  return block;
}

// One plain sender per stream into a ts-receiver on its ports: the open
// message, then well-formed 64 KiB mode-3 blocks as fast as the receiver takes
// them. Bytes per second per stream, 0 when the receiver does not listen.
double receiverIntake(int streams, double window) {
  char base[] = "/tmp/bench_endtoend.XXXXXX";
  if (mkdtemp(base) == nullptr) return 0;
  const std::string root = base;
  const int port = freePortBase(streams);
  const pid_t receiver = spawn({binDir + "/ts-receiver", "--base-port", std::to_string(port), "--streams",
                                std::to_string(streams)},
                               {"VUVIVI_RUNTIME_DIR=" + root + "/rt"}, root + "/receiver.log");
  for (int i = 0; i < 500 && !listening(port + streams - 1); i++) usleep(10000);
  const std::vector<uint8_t> block = wellFormedBlock();
  std::atomic<bool> stop{false};
  std::vector<double> rate(static_cast<size_t>(streams));
  std::vector<std::thread> pool;
  for (int c = 0; c < streams; c++) {
    pool.emplace_back([&, c] {
      const int s = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(uint16_t(port + c));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return;
      }
      std::vector<uint8_t> open(WIRE_OPEN_BYTES), msg = block;
      wireOpenMessage(open.data(), 3, 65536);
      send(s, open.data(), open.size(), MSG_NOSIGNAL);
      size_t bytes = 0;
      uint32_t sequence = 0;
      const auto t0 = Clock::now();
      while (!stop.load(std::memory_order_relaxed)) {
        putBE32(msg.data() + STD_SEQUENCE, sequence++);
        size_t off = 0;
        while (off < msg.size()) {
          const ssize_t n = send(s, msg.data() + off, msg.size() - off, MSG_NOSIGNAL);
          if (n <= 0) break;
          off += size_t(n);
        }
        if (off < msg.size()) break;
        bytes += off;
      }
      rate[size_t(c)] = double(bytes) / seconds(t0, Clock::now());
      close(s);
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(window));
  stop = true;
  for (auto& th : pool) th.join();
  int st;
  kill(receiver, SIGTERM);
  if (!waitExit(receiver, 5000, &st)) killAndReap(receiver);
  std::filesystem::remove_all(root);
  double sum = 0;
  for (double r : rate) sum += r;
  return sum / streams;
}

// The set-up as n separate one-board processes at once: their events per second together.
double separateProcesses(int n, char setup, double window) {
  std::vector<Figures> f(static_cast<size_t>(n));
  std::vector<std::thread> pool;
  for (int i = 0; i < n; i++) pool.emplace_back([&, i] { f[size_t(i)] = measure(1, setup, window); });
  for (auto& th : pool) th.join();
  double sum = 0;
  for (auto& x : f) sum += x.ok ? x.events : 0;
  return sum;
}

}  // namespace

int main(int argc, char** argv) {
  double window = 2.0;
  std::string csvPath = "bench-endtoend.csv";
  std::string setups = "abcde";
  std::vector<int> boardCounts = {1, 2, 4, 8};
  double soak = 0, idle = 0;
  std::vector<int> overlaps = {0, 8};
  // The programs are built beside this one (build/bin).
  binDir = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) window = atof(argv[++i]);
    else if (a == "--csv" && i + 1 < argc) csvPath = argv[++i];
    else if (a == "--setups" && i + 1 < argc) setups = argv[++i];
    else if (a == "--bin" && i + 1 < argc) binDir = argv[++i];
    else if (a == "--trace" && i + 1 < argc) traceLength = atoi(argv[++i]);
    else if (a == "--source" && i + 1 < argc && knownSource(argv[i + 1])) source = argv[++i];
    else if (a == "--soak" && i + 1 < argc) soak = atof(argv[++i]);
    else if (a == "--idle" && i + 1 < argc) idle = atof(argv[++i]);
    else if (a == "--overlaps" && i + 1 < argc) {
      overlaps.clear();
      std::istringstream s(argv[++i]);
      std::string n;
      while (std::getline(s, n, ',')) overlaps.push_back(atoi(n.c_str()));
    }
    else if (a == "--boards" && i + 1 < argc) {
      boardCounts.clear();
      std::istringstream s(argv[++i]);
      std::string n;
      while (std::getline(s, n, ',')) boardCounts.push_back(atoi(n.c_str()));
    } else {
      fprintf(stderr, "usage: bench_endtoend [--seconds S] [--boards 1,2,4,8] [--setups abcde] [--overlaps 0,8] [--trace N]\n"
                      "                      [--source flat|co60|cs137|na22] [--csv FILE] [--bin DIR]\n"
                      "       bench_endtoend --soak SECONDS [--overlaps N]   (eight boards, set-up c: resident size every 10 s)\n"
                      "       bench_endtoend --idle SECONDS   (CPU of the system without a run)\n");
      return 2;
    }
  }
  signal(SIGPIPE, SIG_IGN);
  const unsigned cores = std::thread::hardware_concurrency();
  if (idle > 0) {
    printf("idle vuvivi-dacq (no run, no board): %.1f%% of one core over %g s\n", idleCpuPercent(idle), idle);
    return 0;
  }
  if (soak > 0) {
    overlap = overlaps.back();  // the soak runs with the last of --overlaps (8 unless given)
    const Figures f = measure(8, 'c', 0, soak);
    // (DACQ_Stats 5 wraps at 2^32 bytes, so no delivered figure over a long soak.)
    printf("%.2f Mevents/s over the soak\n", f.events / 1e6);
    return f.ok ? 0 : 1;
  }
  printf("end-to-end throughput: trace length %d, source %s, format 4, %g s windows, %u cores, load average %s\n",
         traceLength, source.c_str(), window, cores, loadAverage().c_str());
  printf("  a readout+formatting   b a+6 spectra   c b+mode-3 delivery   d mode-3 delivery, no spectra"
         "   e mode-1 delivery, no spectra;  ovl: Xfer_Overlap\n\n");
  printf("%6s %5s %4s %12s %12s %12s %10s %9s %9s %14s %14s %14s %10s\n", "boards", "setup", "ovl", "board MB/s",
         "Mevents/s", "deliv MB/s", "CPU ns/ev", "CPU cores", "CPU s/GB", "memcpy MB/s/b", "plain MB/s/c", "ts-rx MB/s/c",
         "lines/s/b");
  FILE* csv = fopen(csvPath.c_str(), "w");
  if (csv)
    fprintf(csv, "boards,setup,overlap,board_MBps,events_per_s,delivered_MBps,cpu_ns_per_event,cpu_cores,"
                 "memcpy_MBps_per_board,plain_sender_MBps_per_connection,receiver_intake_MBps_per_stream,cores,"
                 "cpu_s_per_GB_delivered,plain_sender_cpu_s_per_GB\n");
  // Figures by (boards, setup, overlap), and the baselines by boards, for the closing table.
  std::map<std::string, Figures> got;
  std::map<int, double> plainOf, intakeOf, plainCpuOf;
  auto key = [](int boards, char setup, int ovl) {
    return std::to_string(boards) + setup + std::to_string(ovl);
  };
  for (int boards : boardCounts) {
    const double mem = memcpyBaseline(boards, window / 2);
    const double plain = plainSenderBaseline(boards, window / 2);
    const double intake = receiverIntake(boards, window / 2);
    plainOf[boards] = plain;
    plainCpuOf[boards] = plainSenderCpuPerGB;
    intakeOf[boards] = intake;
    for (char setup : setups) {
      for (int ovl : overlaps) {
        if ((setup == 'a' || setup == 'b') && ovl != overlaps.front()) continue;  // nothing is sent
        overlap = ovl;
        const Figures f = measure(boards, setup, window);
        got[key(boards, setup, ovl)] = f;
        if (!f.ok) {
          printf("%6d %5c %4d   (no events: see the programs' logs)\n", boards, setup, ovl);
          continue;
        }
        char delivered[32];
        snprintf(delivered, sizeof delivered, f.delivered < 0 ? "(wrapped)" : "%.1f", f.delivered / 1e6);
        char perGB[32] = "";
        if (f.cpuPerGB > 0) snprintf(perGB, sizeof perGB, "%.2f", f.cpuPerGB);
        printf("%6d %5c %4d %12.1f %12.3f %12s %10.0f %9.2f %9s %14.0f %14.0f %14.0f %10.1f\n", boards, setup, ovl,
               f.boardBytes / 1e6, f.events / 1e6, delivered, f.cpuPerEvent, f.cpuCores, perGB, mem / 1e6,
               plain / 1e6, intake / 1e6, f.consoleLines);
        if (csv)
          fprintf(csv, "%d,%c,%d,%.3f,%.0f,%.3f,%.1f,%.3f,%.3f,%.3f,%.3f,%u,%.3f,%.3f\n", boards, setup, ovl,
                  f.boardBytes / 1e6, f.events, f.delivered / 1e6, f.cpuPerEvent, f.cpuCores, mem / 1e6, plain / 1e6,
                  intake / 1e6, cores, f.cpuPerGB, plainSenderCpuPerGB);
        fflush(stdout);
      }
    }
  }

  // The targets, each figure beside its baseline of this run.
  printf("\ntargets (this run)\n");
  auto line = [](const char* what, double figure, double baseline, const char* unit) {
    if (figure <= 0 || baseline <= 0) return;
    printf("  %-62s %10.1f %s against %10.1f: %.2f\n", what, figure, unit, baseline, figure / baseline);
  };
  for (int ovl : overlaps) {
    char what[128];
    const auto one = [&](char setup) { return got.count(key(1, setup, ovl)) ? got[key(1, setup, ovl)] : Figures{}; };
    snprintf(what, sizeof what, "1 board, d, overlap %d: delivered / plain sender", ovl);
    line(what, one('d').delivered / 1e6, plainOf[1] / 1e6, "MB/s");
    snprintf(what, sizeof what, "1 board, c, overlap %d: delivered / plain sender", ovl);
    line(what, one('c').delivered / 1e6, plainOf[1] / 1e6, "MB/s");
    snprintf(what, sizeof what, "1 board, e, overlap %d: mode 1 / mode 3 (d)", ovl);
    line(what, one('e').delivered / 1e6, one('d').delivered / 1e6, "MB/s");
    snprintf(what, sizeof what, "1 board, d, overlap %d: CPU per GB delivered / plain sender's", ovl);
    line(what, one('d').cpuPerGB, plainCpuOf[1], "s/GB");
  }
  for (int boards : boardCounts) {
    if (boards < 2) continue;
    char what[128];
    snprintf(what, sizeof what, "ts-receiver intake, %d streams / discarding sink", boards);
    line(what, intakeOf[boards] / 1e6, plainOf[boards] / 1e6, "MB/s/c");
    for (char setup : setups) {
      if (setup == 'c' || setup == 'e') continue;
      const int ovl = overlaps.back();
      const std::string k = key(boards, setup, (setup == 'a' || setup == 'b') ? overlaps.front() : ovl);
      if (!got.count(k) || !got[k].ok) continue;
      const int saved = overlap;
      overlap = ovl;
      const double separate = separateProcesses(boards, setup, window);
      overlap = saved;
      snprintf(what, sizeof what, "%d boards, %c, one process / %d one-board processes", boards, setup, boards);
      line(what, got[k].events / 1e6, separate / 1e6, "Mev/s");
      if (got.count(key(1, setup, (setup == 'a' || setup == 'b') ? overlaps.front() : ovl))) {
        snprintf(what, sizeof what, "%d boards, %c, one process / one board", boards, setup);
        line(what, got[k].events / 1e6, got[key(1, setup, (setup == 'a' || setup == 'b') ? overlaps.front() : ovl)].events / 1e6, "Mev/s");
      }
    }
  }
  if (csv) fclose(csv);
  printf("\nload average at the end %s\nCSV written to %s\n", loadAverage().c_str(), csvPath.c_str());
  return 0;
}
