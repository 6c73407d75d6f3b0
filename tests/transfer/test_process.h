// Real processes for the transfer tests: a started program with its output in
// files of a fresh temporary folder, always ended by the test (SIGTERM, then
// SIGKILL), and helpers to read ts-receiver's JSON summary.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ports.h"

inline std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline std::string tempFolder() {
  char name[] = "/tmp/dacq-xfer-XXXXXX";
  const char* d = mkdtemp(name);
  return d ? d : "/tmp";
}

struct Process {
  pid_t pid = -1;
  std::string out, err;  // files of standard output and standard error
  int status = -1;

  // Starts path with args, environment extended by env ("NAME=value" entries).
  void start(const std::string& path, const std::vector<std::string>& args, const std::string& folder,
             const std::vector<std::string>& env = {}) {
    static int serial = 0;
    serial++;
    out = folder + "/out" + std::to_string(serial) + ".txt";
    err = folder + "/err" + std::to_string(serial) + ".txt";
    pid = fork();
    if (pid == 0) {
      freopen(out.c_str(), "w", stdout);
      freopen(err.c_str(), "w", stderr);
      for (const std::string& e : env) putenv(strdup(e.c_str()));
      std::vector<char*> argv{const_cast<char*>(path.c_str())};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(path.c_str(), argv.data());
      _exit(127);
    }
  }
  bool running() {
    if (pid <= 0) return false;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      return false;
    }
    return true;
  }
  // Waits until the standard output holds text, or the process ended, or the time ran out.
  bool waitOutput(const std::string& text, int limitMs = 5000) {
    for (int waited = 0; waited < limitMs; waited += 10) {
      if (readFile(out).find(text) != std::string::npos) return true;
      if (!running()) return readFile(out).find(text) != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Sends the signal and waits for the end (SIGKILL after limitMs). Returns the exit status.
  int stop(int sig = SIGTERM, int limitMs = 5000) {
    if (pid <= 0) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    kill(pid, sig);
    for (int waited = 0; waited < limitMs; waited += 10) {
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    pid = -1;
    return -1;
  }
  ~Process() {
    if (pid > 0) stop(SIGKILL, 1000);
  }
};

// A ts-receiver on a free run of ports of 127.0.0.1.
struct Receiver {
  Process p;
  int32_t base = 0;
  std::string folder, json, store;
  std::vector<std::string> env;  // extra environment of the receiver

  // Starts it with the extra arguments; picks another base port when the first is taken.
  bool start(int32_t streams, const std::vector<std::string>& extra = {}) {
    folder = tempFolder();
    json = folder + "/summary.json";
    store = folder + "/store";
    for (int attempt = 0; attempt < 8; attempt++) {
      base = dacqtest::freePortBase(streams);
      if (base < 0) return false;
      std::vector<std::string> args{"--base-port", std::to_string(base), "--streams", std::to_string(streams),
                                    "--json", json, "--store", store, "--time-limit", "120"};
      args.insert(args.end(), extra.begin(), extra.end());
      p.start(std::string(DACQ_BIN_DIR) + "/ts-receiver", args, folder, env);
      if (p.waitOutput("ts-receiver listening on")) return true;
      p.stop(SIGKILL);
    }
    return false;
  }
  // Asks for the summary (SIGUSR1) and returns the JSON written for it.
  std::string summaryNow() {
    std::string before = readFile(p.out);
    size_t count = 0;
    for (size_t at = before.find("ts-receiver summary"); at != std::string::npos;
         at = before.find("ts-receiver summary", at + 1))
      count++;
    kill(p.pid, SIGUSR1);
    for (int waited = 0; waited < 5000; waited += 10) {
      std::string now = readFile(p.out);
      size_t n = 0;
      for (size_t at = now.find("ts-receiver summary"); at != std::string::npos; at = now.find("ts-receiver summary", at + 1))
        n++;
      if (n > count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return readFile(json);
  }
  ~Receiver() {
    if (p.running()) p.stop(SIGKILL, 1000);
    if (!folder.empty()) std::filesystem::remove_all(folder);
  }

  // Asks for summaries until the field of stream s reaches value (at most 5 s); returns the last.
  std::string summaryWhen(int32_t s, const std::string& field, long long value);
};

// The value of a field of stream s in ts-receiver's JSON summary, -1 when absent.
inline long long jsonField(const std::string& json, int32_t stream, const std::string& field) {
  std::smatch m;
  std::regex line("\\{\"stream\": " + std::to_string(stream) + ",[^\n]*");
  if (!std::regex_search(json, m, line)) return -1;
  std::string obj = m[0];
  std::smatch v;
  if (!std::regex_search(obj, v, std::regex("\"" + field + "\": (-?\\d+)"))) return -1;
  return std::stoll(v[1]);
}

inline std::string Receiver::summaryWhen(int32_t s, const std::string& field, long long value) {
  std::string last;
  for (int i = 0; i < 100; i++) {
    last = summaryNow();
    if (jsonField(last, s, field) >= value) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return last;
}
