// Test support: fresh runtime folders, running programs with a time limit,
// and a running vuvivi-dacq whose standard output and error are read back.
//
// Every child is killed and reaped by its owner; every wait has a limit.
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
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ports.h"

extern char** environ;

namespace dacqtest {

inline std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Writes the whole file with the given mode; false when it could not.
inline bool writeFile(const std::string& path, const std::string& bytes, mode_t mode = 0600) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (fd < 0) return false;
  bool ok = write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
  fchmod(fd, mode);
  close(fd);
  return ok;
}

inline void removeTree(const std::string& path) {
  nftw(
      path.c_str(),
      [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

// A temporary folder; dir is "<base>/rt", which the programs create themselves.
struct TempRuntime {
  std::string base, dir;
  TempRuntime() {
    char tmpl[] = "/tmp/dacq-test-XXXXXX";
    base = mkdtemp(tmpl);
    dir = base + "/rt";
  }
  ~TempRuntime() { removeTree(base); }
  TempRuntime(const TempRuntime&) = delete;
  TempRuntime& operator=(const TempRuntime&) = delete;
};

inline std::string binPath(const char* name) { return std::string(DACQ_BIN_DIR) + "/" + name; }

// Spawns argv with the environment plus VUVIVI_RUNTIME_DIR=runtime and the
// extra NAME=VALUE settings; standard output and error go to the files. The
// board simulator's setting is not inherited: a test that wants boards says so.
inline pid_t spawnProgram(const std::vector<std::string>& argv, const std::string& runtime,
                          const std::vector<std::string>& extraEnv, const std::string& outPath,
                          const std::string& errPath) {
  std::vector<std::string> env;
  for (char** e = environ; *e; e++)
    if (strncmp(*e, "VUVIVI_RUNTIME_DIR=", 19) != 0 && strncmp(*e, "RUZURAR_SIM=", 12) != 0)
      env.push_back(*e);
  env.push_back("VUVIVI_RUNTIME_DIR=" + runtime);
  for (const auto& e : extraEnv) env.push_back(e);
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  if (posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Waits for the child at most seconds; returns its wait status, or -1 after
// killing it when it did not end in time.
inline int waitChild(pid_t pid, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(long(seconds * 1000));
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

struct RunResult {
  int exitCode = -1;  // -1: killed, signalled or timed out
  std::string out, err;
};

// Runs a program to its end (at most seconds) and collects what it printed.
inline RunResult runProgram(const std::vector<std::string>& argv, const std::string& runtime,
                            const std::vector<std::string>& extraEnv = {}, double seconds = 20) {
  char tmpl[] = "/tmp/dacq-run-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  RunResult r;
  pid_t pid = spawnProgram(argv, runtime, extraEnv, dir + "/out", dir + "/err");
  if (pid > 0) {
    int status = waitChild(pid, seconds);
    if (status != -1 && WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  }
  r.out = readFile(dir + "/out");
  r.err = readFile(dir + "/err");
  removeTree(dir);
  return r;
}

// A running vuvivi-dacq in its own fresh runtime folder.
struct DacqProcess {
  TempRuntime rt;
  pid_t pid = -1;
  int exitStatus = -1;  // wait status once it has ended

  std::string outPath() const { return rt.base + "/dacq.out"; }
  std::string errPath() const { return rt.base + "/dacq.err"; }

  // Starts the system; false when it cannot be spawned.
  bool start(const std::vector<std::string>& extraEnv = {}) {
    pid = spawnProgram({binPath("vuvivi-dacq")}, rt.dir, extraEnv, outPath(), errPath());
    return pid > 0;
  }
  // Starts it and waits for the ready line.
  bool startReady(const std::vector<std::string>& extraEnv = {}) {
    return start(extraEnv) && waitFor("VUVIVI Data Acquisition now all ready to start\n");
  }
  std::string out() const { return readFile(outPath()); }
  std::string err() const { return readFile(errPath()); }

  // Waits until standard output holds text after offset from (at most seconds).
  bool waitFor(const std::string& text, size_t from = 0, double seconds = 10) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(long(seconds * 1000));
    while (std::chrono::steady_clock::now() < deadline) {
      std::string o = out();
      if (o.size() > from && o.find(text, from) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // Waits for the end; returns the exit code, or -1 when it did not exit in time.
  int waitExit(double seconds = 10) {
    if (pid <= 0) return -1;
    exitStatus = waitChild(pid, seconds);
    pid = -1;
    return exitStatus != -1 && WIFEXITED(exitStatus) ? WEXITSTATUS(exitStatus) : -1;
  }
  // dacq-exec with this system's runtime folder.
  RunResult exec(const std::vector<std::string>& args, double seconds = 20) const {
    std::vector<std::string> argv{binPath("dacq-exec")};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProgram(argv, rt.dir, {}, seconds);
  }
  // The value dacq-exec get prints, without its line feed.
  std::string get(const std::string& name) const {
    std::string o = exec({"get", name}).out;
    if (!o.empty() && o.back() == '\n') o.pop_back();
    return o;
  }
  ~DacqProcess() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// True when the lines appear in text in this order (other lines may lie between).
inline bool inOrder(const std::string& text, const std::vector<std::string>& lines,
                    std::string* missing = nullptr) {
  size_t at = 0;
  for (const auto& l : lines) {
    size_t p = text.find(l, at);
    if (p == std::string::npos) {
      if (missing) *missing = l;
      return false;
    }
    at = p + l.size();
  }
  return true;
}

// True when the text has these whole lines (without their line feeds) in this
// order; other lines may lie between them.
inline bool linesInOrder(const std::string& text, const std::vector<std::string>& lines,
                         std::string* missing = nullptr) {
  std::istringstream in(text);
  std::string line;
  size_t next = 0;
  while (next < lines.size() && std::getline(in, line))
    if (line == lines[next]) next++;
  if (next < lines.size() && missing) *missing = lines[next];
  return next == lines.size();
}

}  // namespace dacqtest

namespace dacqtest {

// The runtime folder of the test process itself: a fresh temporary folder set
// in VUVIVI_RUNTIME_DIR before any test runs, removed when the process ends.
inline std::string makeInProcessRuntime() {
  static TempRuntime* rt = new TempRuntime();
  setenv("VUVIVI_RUNTIME_DIR", rt->dir.c_str(), 1);
  atexit([] { removeTree(rt->base); });
  return rt->dir;
}
inline const std::string inProcessRuntime = makeInProcessRuntime();

}  // namespace dacqtest
