// Test support of the fault campaigns: fresh runtime folders, free ports, the
// real programs as child processes (vuvivi-dacq, ts-receiver, dacq-exec,
// dacq-spectra) and the figures they report.
//
// Every child is owned by a Child record that kills and reaps it; every wait
// has a time limit, so a hanging program fails its test instead of the suite.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/dacq_process.h"

namespace rel {

using Clock = std::chrono::steady_clock;

inline void sleepSeconds(double s) { std::this_thread::sleep_for(std::chrono::milliseconds(long(s * 1000))); }

using dacqtest::binPath;
using dacqtest::readFile;
using dacqtest::removeTree;
using dacqtest::writeFile;

// Lines of text that contain needle.
inline int32_t countLines(const std::string& text, const std::string& needle) {
  std::istringstream in(text);
  std::string line;
  int32_t n = 0;
  while (std::getline(in, line))
    if (line.find(needle) != std::string::npos) n++;
  return n;
}

// A temporary folder; runtime is "<base>/rt", which the programs create themselves.
struct TempDir {
  std::string base, runtime;
  TempDir() {
    char tmpl[] = "/tmp/dacq-rel-XXXXXX";
    base = mkdtemp(tmpl);
    runtime = base + "/rt";
  }
  ~TempDir() { removeTree(base); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

using dacqtest::freePortBase;
using dacqtest::portsFree;

// A child process, killed and reaped when the record goes.
struct Child {
  pid_t pid = -1;
  int status = -1;  // wait status once reaped
  std::string outPath, errPath;

  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { kill9(); }

  // Spawns argv with the environment plus VUVIVI_RUNTIME_DIR=runtime and the
  // extra NAME=VALUE settings; standard output and error go to the two files.
  bool spawn(const std::vector<std::string>& argv, const std::string& runtime,
             const std::vector<std::string>& extraEnv, const std::string& out, const std::string& err) {
    outPath = out;
    errPath = err;
    status = -1;
    pid = dacqtest::spawnProgram(argv, runtime, extraEnv, out, err);
    return pid > 0;
  }
  bool running() {
    if (pid <= 0) return false;
    int s = 0;
    if (waitpid(pid, &s, WNOHANG) == pid) {
      status = s;
      pid = -1;
      return false;
    }
    return true;
  }
  // Waits at most seconds for the end; returns the exit code, or -1 when it
  // was signalled or did not end in time (then it is killed).
  int waitExit(double seconds) {
    auto deadline = Clock::now() + std::chrono::milliseconds(long(seconds * 1000));
    while (pid > 0 && Clock::now() < deadline) {
      if (!running()) break;
      sleepSeconds(0.002);
    }
    if (pid > 0) kill9();
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Sends sig and waits for the end (at most seconds).
  int stop(int sig, double seconds = 10) {
    if (pid > 0) ::kill(pid, sig);
    return waitExit(seconds);
  }
  void kill9() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    int s = 0;
    waitpid(pid, &s, 0);
    status = s;
    pid = -1;
  }
  std::string out() const { return readFile(outPath); }
  std::string err() const { return readFile(errPath); }
  // Waits until the file (standard output or error) holds text (at most seconds).
  bool waitFor(const std::string& text, double seconds = 10, bool inErr = false) const {
    auto deadline = Clock::now() + std::chrono::milliseconds(long(seconds * 1000));
    while (Clock::now() < deadline) {
      if (readFile(inErr ? errPath : outPath).find(text) != std::string::npos) return true;
      sleepSeconds(0.005);
    }
    return false;
  }
};

struct RunResult {
  int exitCode = -1;  // -1: signalled or timed out
  std::string out, err;
};

// Runs a program to its end (at most seconds) and collects what it printed.
inline RunResult runProgram(const std::vector<std::string>& argv, const std::string& runtime,
                            const std::vector<std::string>& extraEnv = {}, double seconds = 20) {
  char tmpl[] = "/tmp/dacq-rel-run-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  RunResult r;
  {
    Child c;
    if (c.spawn(argv, runtime, extraEnv, dir + "/out", dir + "/err")) r.exitCode = c.waitExit(seconds);
    r.out = c.out();
    r.err = c.err();
  }
  removeTree(dir);
  return r;
}

inline RunResult dacqExec(const std::string& runtime, const std::vector<std::string>& args, double seconds = 20) {
  std::vector<std::string> argv{binPath("dacq-exec")};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProgram(argv, runtime, {}, seconds);
}

// The elements dacq-exec get prints (an integer or an array), empty when it fails.
inline std::vector<int64_t> getInts(const std::string& runtime, const std::string& name) {
  RunResult r = dacqExec(runtime, {"get", name});
  std::vector<int64_t> v;
  if (r.exitCode != 0) return v;
  std::istringstream in(r.out);
  int64_t x;
  while (in >> x) v.push_back(x);
  return v;
}
inline int64_t getInt(const std::string& runtime, const std::string& name) {
  std::vector<int64_t> v = getInts(runtime, name);
  return v.empty() ? INT64_MIN : v[0];
}

// Waits until pred() holds (at most seconds), polling every 50 ms.
template <typename Pred>
bool waitUntil(Pred pred, double seconds) {
  auto deadline = Clock::now() + std::chrono::milliseconds(long(seconds * 1000));
  while (Clock::now() < deadline) {
    if (pred()) return true;
    sleepSeconds(0.05);
  }
  return pred();
}

// ---------------------------------------------------------------- ts-receiver

// One stream's figures from the receiver's JSON summary.
using StreamFigures = std::map<std::string, int64_t>;

// Parses the JSON summary ts-receiver writes: {"streams": [{...}, ...]} with
// numeric fields only. Returns the streams by number; empty when unreadable.
inline std::map<int32_t, StreamFigures> parseReceiverJson(const std::string& text) {
  std::map<int32_t, StreamFigures> streams;
  size_t at = 0;
  while ((at = text.find('{', at + 1)) != std::string::npos) {
    size_t end = text.find('}', at);
    if (end == std::string::npos) break;
    StreamFigures f;
    std::string body = text.substr(at + 1, end - at - 1);
    size_t k = 0;
    while ((k = body.find('"', k)) != std::string::npos) {
      size_t ke = body.find('"', k + 1);
      if (ke == std::string::npos) break;
      std::string key = body.substr(k + 1, ke - k - 1);
      size_t colon = body.find(':', ke);
      if (colon == std::string::npos) break;
      f[key] = strtoll(body.c_str() + colon + 1, nullptr, 10);
      k = body.find(',', colon);
      if (k == std::string::npos) break;
    }
    if (f.count("stream")) streams[int32_t(f["stream"])] = f;
    at = end;
  }
  return streams;
}

// A ts-receiver on base port .. base + streams - 1 that writes its JSON
// summary when it ends.
struct Receiver {
  Child child;
  std::string json;

  bool start(const TempDir& dir, const std::string& tag, int32_t basePort, int32_t streams,
             const std::vector<std::string>& extra = {}) {
    json = dir.base + "/rx-" + tag + ".json";
    std::vector<std::string> argv{binPath("ts-receiver"), "--base-port", std::to_string(basePort),
                                  "--streams", std::to_string(streams), "--json", json};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (!child.spawn(argv, dir.runtime, {}, dir.base + "/rx-" + tag + ".out", dir.base + "/rx-" + tag + ".err"))
      return false;
    return child.waitFor("listening", 10);
  }
  // Its figures so far (SIGUSR1 makes it write its summary); empty when it
  // does not answer within seconds.
  std::map<int32_t, StreamFigures> snapshot(double seconds = 5) {
    unlink(json.c_str());
    if (child.pid > 0) ::kill(child.pid, SIGUSR1);
    std::map<int32_t, StreamFigures> figures;
    waitUntil(
        [&] {
          std::string text = readFile(json);
          if (text.find("]}") == std::string::npos) return false;
          figures = parseReceiverJson(text);
          return true;
        },
        seconds);
    return figures;
  }
  // Ends it with sig (SIGINT or SIGTERM: it summarises and closes every
  // connection at once) and returns its figures per stream.
  std::map<int32_t, StreamFigures> stop(int sig = SIGINT) {
    child.stop(sig, 10);
    return parseReceiverJson(readFile(json));
  }
};

// ---------------------------------------------------------------- vuvivi-dacq

constexpr const char* READY_LINE = "VUVIVI Data Acquisition now all ready to start\n";

// A running vuvivi-dacq in the folder's runtime folder.
struct Dacq {
  Child child;
  std::string runtime;

  // Sets the NetVars (name, value; a value starting with '"' is a text), then
  // starts the system with the simulator settings and waits for the ready line.
  bool start(const TempDir& dir, const std::string& sim,
             const std::vector<std::pair<std::string, std::string>>& netvars) {
    runtime = dir.runtime;
    for (const auto& [name, value] : netvars) {
      RunResult r = value.size() && value[0] == '"'
                        ? dacqExec(runtime, {"set-string", name, value.substr(1)})
                        : dacqExec(runtime, {"set", name, value});
      if (r.exitCode != 0) return false;
    }
    if (!child.spawn({binPath("vuvivi-dacq")}, runtime, {"RUZURAR_SIM=" + sim}, dir.base + "/dacq.out",
                     dir.base + "/dacq.err"))
      return false;
    return child.waitFor(READY_LINE, 15);
  }
  RunResult exec(const std::vector<std::string>& args, double seconds = 20) const {
    return dacqExec(runtime, args, seconds);
  }
  std::vector<int64_t> stats() const { return getInts(runtime, "DACQ_Stats"); }
  int64_t state() const { return getInt(runtime, "DACQ_State"); }
  // Sum of SIM_Events over the first n devices.
  int64_t simEvents(int32_t n) const {
    std::vector<int64_t> v = getInts(runtime, "SIM_Events");
    int64_t sum = 0;
    for (int32_t i = 0; i < n && i < int32_t(v.size()); i++) sum += v[i];
    return sum;
  }
  // Terminates it through run control and returns its exit code; a Going run
  // is stopped first unless now is set (terminate --now ends it at once).
  int terminate(bool now = false) {
    if (now)
      exec({"terminate", "--now"}, 10);
    else
      exec({"terminate"}, 10);
    return child.waitExit(10);
  }
};

}  // namespace rel
