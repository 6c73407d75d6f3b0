// Cost of counting on the per-event path: eight acquisition threads adding
// into the statistics counters, each on its own row (as the system does) and,
// in the same run, all on one shared row. The baseline is the same loop
// adding into a plain local variable. An event costs about eight increments:
// counters 0, 1 and 13 in the loop and readout, a kind or check counter, one
// per block read (16) shared by its events, and counter 3 once per value
// counted into a spectrum.
//   build/bin/bench_stats [increments-per-thread]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "monitor/monitor.h"

namespace {

constexpr int kPerEvent = 8;

enum Mode { PLAIN, SHARDED, SHARED };

// Runs threads x n increments; returns the wall time in ns.
double run(Mode mode, int threads, long n) {
  std::vector<std::thread> pool;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  volatile int32_t sink = 0;
  for (int t = 0; t < threads; t++) {
    pool.emplace_back([&, t] {
      statsRow = mode == SHARDED ? t + 1 : 0;
      ready++;
      while (!go.load()) {}
      int32_t local = 0;
      for (long i = 0; i < n; i++) {
        const int32_t k = int32_t(i & 7) * 3;  // spread over counters as the loop does
        if (mode == PLAIN)
          local += k;
        else
          statsAdd(k);
        asm volatile("" ::: "memory");
      }
      sink = sink + local;
    });
  }
  while (ready.load() < threads) {}
  const auto t0 = std::chrono::steady_clock::now();
  go = true;
  for (auto& th : pool) th.join();
  const auto t1 = std::chrono::steady_clock::now();
  return double(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
}

}  // namespace

int main(int argc, char** argv) {
  const long n = argc > 1 ? atol(argv[1]) : 20000000;
  printf("statistics counting: %ld increments per thread, %u cores\n", n,
         std::thread::hardware_concurrency());
  printf("%-8s %-22s %14s %14s %16s\n", "threads", "mode", "ns/increment", "ns/event", "Mevents/s/thread");
  const char* names[] = {"plain local (baseline)", "row per thread", "one shared row"};
  for (int threads : {1, 8}) {
    for (Mode mode : {PLAIN, SHARDED, SHARED}) {
      const double ns = run(mode, threads, n);
      const double perInc = ns / double(n);  // each thread did n in the wall time
      printf("%-8d %-22s %14.2f %14.1f %16.1f\n", threads, names[mode], perInc, perInc * kPerEvent,
             1000.0 / (perInc * kPerEvent));
    }
  }
  return 0;
}
