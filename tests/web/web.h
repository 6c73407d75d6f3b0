// Test support for dacq-web: a simulated run of two boards delivering to a
// ts-receiver, with dacq-web serving its runtime folder on a free port.
#pragma once

#include <httplib.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "tests/support/dacq_process.h"

namespace webtest {

using json = nlohmann::json;
using dacqtest::binPath;

// Waits until pred() holds, at most ms milliseconds; false when it never did.
template <class Pred>
bool waitFor(int ms, Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

// A running program whose output goes to files of the runtime's base folder.
struct Program {
  pid_t pid = -1;
  std::string out, err;
  bool start(const std::vector<std::string>& argv, const std::string& runtime, const std::string& base,
             const std::string& name) {
    out = base + "/" + name + ".out";
    err = base + "/" + name + ".err";
    pid = dacqtest::spawnProgram(argv, runtime, {}, out, err);
    return pid > 0;
  }
  std::string output() const { return dacqtest::readFile(out) + dacqtest::readFile(err); }
  // Sends SIGTERM and waits; returns the exit code, -1 when it had to be killed.
  int stop(double seconds = 10) {
    if (pid <= 0) return -1;
    kill(pid, SIGTERM);
    int status = dacqtest::waitChild(pid, seconds);
    pid = -1;
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ~Program() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// dacq-web on a free port of the system's runtime folder.
struct Web {
  Program program;
  int port = 0;
  std::string token, tokenPath;

  // Starts dacq-web on a free port; a port that another process takes in the
  // meantime is given up for another one.
  bool start(const dacqtest::DacqProcess& dacq, const std::string& address = "127.0.0.1",
             const std::vector<std::string>& extra = {}) {
    for (int attempt = 0; attempt < 5; attempt++) {
      port = dacqtest::freePortBase(1);
      if (port < 0) return false;
      std::vector<std::string> argv{binPath("dacq-web"), "--listen", address + ":" + std::to_string(port)};
      argv.insert(argv.end(), extra.begin(), extra.end());
      if (!program.start(argv, dacq.rt.dir, dacq.rt.base, "web")) return false;
      tokenPath = dacq.rt.dir + "/web-" + std::to_string(port) + ".token";
      bool ended = false;
      bool serving = waitFor(10000, [&] {
        ended = waitpid(program.pid, nullptr, WNOHANG) == program.pid;
        return ended || program.output().find("dacq-web: serving") != std::string::npos;
      }) && !ended;
      if (ended) {
        program.pid = -1;
        if (program.output().find("cannot listen") != std::string::npos) continue;
        return false;
      }
      if (!serving) return false;
      token = dacqtest::readFile(tokenPath);
      if (!token.empty() && token.back() == '\n') token.pop_back();
      return token.size() == 64;
    }
    return false;
  }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(5, 0);
    c.set_read_timeout(15, 0);
    return c;
  }
  // GET path; the response's status and its body as JSON (null when it is not JSON).
  std::pair<int, json> get(const std::string& path, const httplib::Headers& headers = {}) const {
    auto c = client();
    auto r = c.Get(path.c_str(), headers);
    if (!r) return {-1, nullptr};
    return {r->status, json::parse(r->body, nullptr, false)};
  }
  std::pair<int, json> post(const std::string& path, const std::string& body, const httplib::Headers& headers,
                            const char* type = "application/json") const {
    auto c = client();
    auto r = c.Post(path.c_str(), headers, body, type);
    if (!r) return {-1, nullptr};
    return {r->status, json::parse(r->body, nullptr, false)};
  }
  httplib::Headers withToken() const { return {{"X-Dacq-Token", token}}; }
};

// A Going run (SimRun) of two simulated boards at 2000 events a second each,
// histogramming into two spectra and delivering to a ts-receiver.
struct SimRun {
  dacqtest::DacqProcess dacq;
  Program receiver;

  bool start() {
    auto exec = [&](std::vector<std::string> args) { return dacq.exec(args).exitCode == 0; };
    int base = dacqtest::freePortBase(2);
    if (base < 0) return false;
    std::string rt = dacq.rt.dir;
    if (!receiver.start({binPath("ts-receiver"), "--base-port", std::to_string(base), "--streams", "2"}, rt,
                        dacq.rt.base, "receiver"))
      return false;
    auto spectra = [&](std::vector<std::string> args) {
      args.insert(args.begin(), binPath("dacq-spectra"));
      return dacqtest::runProgram(args, rt).exitCode == 0;
    };
    if (!spectra({"create", "pattern", "16384"}) || !spectra({"create", "b1c0_V1", "4096"}) ||
        !spectra({"create", "wide", "200000"}))
      return false;
    for (auto [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"TS_Port", std::to_string(base)}, {"Format_Option", "4"}, {"DACQ_TxEnable", "1"},
             {"DACQ_HistEnable", "1"}, {"DACQ_UseReadOutThreads", "1"}, {"DACQ_PushEnable", "10"}})
      if (!exec({"set", name, value})) return false;
    if (!exec({"set-string", "TS_Server", "127.0.0.1"})) return false;
    if (!dacq.startReady({"RUZURAR_SIM=devices=0,1;rate=2000;seed=3"})) return false;
    return exec({"reset"}) && exec({"setup"}) && exec({"define-spectrum", "pattern 0 0 0 0"}) &&
           exec({"define-spectrum", "b1c0_V1 1 0 0 4"}) && exec({"go"});
  }
};

}  // namespace webtest
