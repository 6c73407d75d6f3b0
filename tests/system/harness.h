// Whole runs as real processes: a fresh runtime folder per run, free ports,
// vuvivi-dacq with simulated boards, ts-receiver storing what it gets, and
// dacq-exec driving the run. Everything started is killed when the run ends,
// and every wait has a time limit.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace sys {

// One child process, its output in files of the run's folder. Killed (SIGKILL)
// and reaped when destroyed unless it has ended already.
struct Process {
  pid_t pid = -1;
  std::string stdoutPath, stderrPath;
  int status = -1;  // waitpid status once ended
  Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();
  bool running();
  // Waits at most ms for the end; true when it ended (status then holds it).
  bool waitEnd(int ms);
  std::string out() const;
  std::string err() const;
};

// Runs argv to its end (at most timeoutMs, then killed) with extra environment;
// returns the exit status (-1 when killed or not started) and its stdout.
int runTool(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            std::string* out, int timeoutMs = 20000, std::string* err = nullptr);

// A base port p such that p .. p+n-1 are all free on 127.0.0.1 now.
int freePortBase(int n);
// True once a socket listens on 127.0.0.1:port (within ms).
bool waitListening(int port, int ms);

// A whole acquisition system in one temporary folder.
struct System {
  std::string root;     // the temporary folder, removed at the end
  std::string rt;       // VUVIVI_RUNTIME_DIR
  std::string store;    // ts-receiver --store folder
  std::string json;     // ts-receiver --json file
  int basePort = 0;
  int streams = 0;
  Process receiver, dacq;

  System();
  ~System();
  std::vector<std::string> env() const;  // VUVIVI_RUNTIME_DIR=...

  // dacq-exec ARGS; returns its exit status, stdout in out.
  int exec(const std::vector<std::string>& args, std::string* out = nullptr);
  int64_t get(const std::string& name);             // dacq-exec get, -1 on failure
  std::vector<int64_t> getArray(const std::string& name);
  void set(const std::string& name, int64_t value);
  void setString(const std::string& name, const std::string& text);

  // Starts ts-receiver on streams ports with extra options; waits until it listens.
  bool startReceiver(int nStreams, const std::vector<std::string>& extra = {});
  // Starts vuvivi-dacq with RUZURAR_SIM=sim; waits until it is ready.
  bool startDacq(const std::string& sim);
  // Asks the receiver for its summary (SIGUSR1) and reads the JSON file.
  std::string receiverSummary();
  // Terminates vuvivi-dacq (dacq-exec terminate); true when it ended with 16.
  bool terminate();
  // Ends ts-receiver with SIGTERM; its final summary is then in json.
  bool stopReceiver();
};

// Polls pred every 20 ms for at most ms; true once it held.
template <class F>
bool waitFor(int ms, F pred);

// Reads a whole file; empty when it cannot be read.
std::string readFile(const std::string& path);

}  // namespace sys

#include <chrono>
#include <thread>
template <class F>
bool sys::waitFor(int ms, F pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}
