// What a watched run costs: eight simulated boards read as fast as they can,
// histogramming and delivering to ts-receiver, measured in windows that take
// turns without dacq-web and with dacq-web polled by a client at 10 requests
// a second (status, counters, metrics, a spectrum, the log, in turn) while
// one live stream stays open, as the page keeps it. One run of the system for
// all windows, so that only dacq-web differs between them. Prints each
// window's readout rate, the means and their ratio, the median of the ratios
// of the two windows of each round (which a machine whose load drifts
// disturbs less), the processor time dacq-web itself took, and the client's
// latencies.
//
//   build/bin/bench_web [--boards N] [--rounds R] [--seconds S] [--rate HZ]
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/dacq_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using dacqtest::binPath;

// Events read so far (formatted and empty), from DACQ_Stats.
double eventsRead(const dacqtest::DacqProcess& dacq) {
  std::istringstream s(dacq.get("DACQ_Stats"));
  std::vector<long long> v;
  long long x;
  while (s >> x) v.push_back(x);
  if (v.size() < 14) return -1;
  return double(uint32_t(v[13])) + double(uint32_t(v[2]));
}

// CPU seconds (user + system) the process has used so far, from /proc.
double cpuSeconds(pid_t pid) {
  std::string s = dacqtest::readFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(s.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; i++)
    if (i == 14 || i == 15) ticks += atof(field.c_str());
  return ticks / double(sysconf(_SC_CLK_TCK));
}

struct ClientFigures {
  int requests = 0, failures = 0;
  std::vector<double> latencyMs;
};

// Polls dacq-web on port at hz requests a second until stop, with one live stream open.
void poll(int port, double hz, const std::atomic<bool>& stop, ClientFigures* out) {
  std::thread live([&] {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(5, 0);
    while (!stop.load()) c.Get("/api/live", [&](const char*, size_t) { return !stop.load(); });
  });
  const char* paths[] = {"/api/status", "/api/stats", "/metrics", "/api/spectra/pattern?rebin=16", "/api/log"};
  httplib::Client c("127.0.0.1", port);
  c.set_keep_alive(true);
  c.set_read_timeout(5, 0);
  auto next = Clock::now();
  for (int i = 0; !stop.load(); i++) {
    auto t0 = Clock::now();
    auto r = c.Get(paths[i % 5]);
    out->requests++;
    if (!r || r->status != 200) {
      if (out->failures++ == 0)
        fprintf(stderr, "bench_web: first failed request %s: %s\n", paths[i % 5],
                r ? (std::to_string(r->status) + " " + r->body).c_str() : httplib::to_string(r.error()).c_str());
    }
    out->latencyMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    next += std::chrono::microseconds(long(1e6 / hz));
    std::this_thread::sleep_until(next);
  }
  live.join();
}

}  // namespace

int main(int argc, char** argv) {
  int boards = 8, rounds = 3;
  double window = 4, hz = 10;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--boards" && i + 1 < argc) boards = atoi(argv[++i]);
    else if (a == "--rounds" && i + 1 < argc) rounds = atoi(argv[++i]);
    else if (a == "--seconds" && i + 1 < argc) window = atof(argv[++i]);
    else if (a == "--rate" && i + 1 < argc) hz = atof(argv[++i]);
    else {
      fprintf(stderr, "usage: bench_web [--boards N] [--rounds R] [--seconds S] [--rate HZ]\n");
      return 2;
    }
  }
  if (boards < 1 || boards > 8 || rounds < 1 || window <= 0 || hz <= 0) {
    fprintf(stderr, "bench_web: 1 to 8 boards, at least one round, positive seconds and rate\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);

  dacqtest::DacqProcess dacq;
  const std::string rt = dacq.rt.dir;
  int ports = dacqtest::freePortBase(boards);
  pid_t receiver = dacqtest::spawnProgram(
      {binPath("ts-receiver"), "--base-port", std::to_string(ports), "--streams", std::to_string(boards)}, rt, {},
      "/dev/null", "/dev/null");
  for (auto spectrum : {"pattern 16384", "b1_V1 4096", "b2_V1 4096"}) {
    std::istringstream s(spectrum);
    std::string name, channels;
    s >> name >> channels;
    dacqtest::runProgram({binPath("dacq-spectra"), "create", name, channels}, rt);
  }
  dacq.exec({"set-string", "TS_Server", "127.0.0.1"});
  for (auto [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"TS_Port", std::to_string(ports)}, {"Xfer_Option", "3"}, {"Format_Option", "4"},
           {"DACQ_TxEnable", "1"}, {"DACQ_HistEnable", "1"}, {"DACQ_UseReadOutThreads", "1"}})
    dacq.exec({"set", name, value});
  std::string devices;
  for (int d = 0; d < boards; d++) devices += (d ? "," : "") + std::to_string(d);
  if (!dacq.startReady({"RUZURAR_SIM=devices=" + devices + ";rate=0;events=0;seed=3"})) {
    fprintf(stderr, "bench_web: vuvivi-dacq did not start:\n%s", dacq.err().c_str());
    return 1;
  }
  for (auto action : {"reset", "setup"}) dacq.exec({action});
  dacq.exec({"define-spectrum", "pattern 0 0 0 0"});
  dacq.exec({"define-spectrum", "b1_V1 1 0 0 4"});
  dacq.exec({"define-spectrum", "b2_V1 17 0 0 4"});
  dacq.exec({"go"});
  std::this_thread::sleep_for(std::chrono::seconds(1));  // warm-up

  printf("readout of %d boards as fast as they go, histogramming and delivering in mode 3;\n"
         "windows of %g s without dacq-web and with it polled at %g requests/s plus one live stream\n\n",
         boards, window, hz);
  printf("%6s %10s %14s\n", "round", "dacq-web", "Mevents/s");
  std::vector<double> off, on;
  double webCpu = 0, webSeconds = 0;
  ClientFigures client;
  for (int round = 1; round <= rounds; round++) {
    for (int withWeb = 0; withWeb <= 1; withWeb++) {
      pid_t web = -1;
      std::atomic<bool> stop{false};
      std::thread poller;
      if (withWeb) {
        int port = dacqtest::freePortBase(1);
        std::string log = dacq.rt.base + "/web-" + std::to_string(round) + ".out";
        web = dacqtest::spawnProgram({binPath("dacq-web"), "--listen", "127.0.0.1:" + std::to_string(port)}, rt, {},
                                     log, log + ".err");
        for (int i = 0; i < 1000 && dacqtest::readFile(log).find("serving") == std::string::npos; i++)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (dacqtest::readFile(log).find("serving") == std::string::npos)
          fprintf(stderr, "bench_web: dacq-web did not start: %s\n", dacqtest::readFile(log + ".err").c_str());
        poller = std::thread(poll, port, hz, std::cref(stop), &client);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the server settles
      }
      double e0 = eventsRead(dacq);
      double c0 = withWeb ? cpuSeconds(web) : 0;
      auto t0 = Clock::now();
      std::this_thread::sleep_for(std::chrono::duration<double>(window));
      double e1 = eventsRead(dacq);
      double dt = std::chrono::duration<double>(Clock::now() - t0).count();
      if (withWeb) {
        webCpu += cpuSeconds(web) - c0;
        webSeconds += dt;
      }
      double rate = e1 >= e0 ? (e1 - e0) / dt : (e1 + 4294967296.0 - e0) / dt;
      (withWeb ? on : off).push_back(rate);
      printf("%6d %10s %14.3f\n", round, withWeb ? "polled" : "absent", rate / 1e6);
      fflush(stdout);
      if (withWeb) {
        stop = true;
        poller.join();
        kill(web, SIGTERM);
        dacqtest::waitChild(web, 10);
      }
    }
  }
  dacq.exec({"stop"});
  dacq.exec({"terminate"});
  dacq.waitExit(10);
  kill(receiver, SIGTERM);
  dacqtest::waitChild(receiver, 10);

  double meanOff = std::accumulate(off.begin(), off.end(), 0.0) / double(off.size());
  double meanOn = std::accumulate(on.begin(), on.end(), 0.0) / double(on.size());
  std::sort(client.latencyMs.begin(), client.latencyMs.end());
  auto pct = [&](double p) {
    return client.latencyMs.empty() ? 0.0 : client.latencyMs[size_t(p * double(client.latencyMs.size() - 1))];
  };
  std::vector<double> ratios;
  for (size_t i = 0; i < on.size(); i++) ratios.push_back(on[i] / off[i]);
  std::sort(ratios.begin(), ratios.end());
  double median = ratios.size() % 2 ? ratios[ratios.size() / 2]
                                    : (ratios[ratios.size() / 2 - 1] + ratios[ratios.size() / 2]) / 2;
  printf("\nmean without dacq-web %.3f Mevents/s, with it %.3f Mevents/s: ratio %.3f (at least 0.98 wanted)\n",
         meanOff / 1e6, meanOn / 1e6, meanOn / meanOff);
  printf("median of the rounds' ratios %.3f (from %.3f to %.3f)\n", median, ratios.front(), ratios.back());
  printf("dacq-web took %.2f%% of one core while polled\n", webSeconds > 0 ? webCpu / webSeconds * 100 : 0);
  printf("client: %d requests, %d failed; latency median %.2f ms, 99th percentile %.2f ms, worst %.2f ms\n",
         client.requests, client.failures, pct(0.5), pct(0.99), pct(1.0));
  return 0;
}
