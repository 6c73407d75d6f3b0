// Process, port and folder helpers of the whole-run tests.
#include "tests/system/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "tests/support/dacq_process.h"

namespace sys {

namespace {

// spawn passes argv[0] straight to execv, which does no PATH search, so tools are named with their
// folder.
std::string bin(const std::string& name) { return std::string(DACQ_BIN_DIR) + "/" + name; }

// Starts argv with stdout and stderr into the given files (or /dev/null).
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& outPath, const std::string& errPath) {
  // The parent returns at once with the child's pid, or -1 when fork fails; everything below runs
  // in the child only.
  const pid_t pid = fork();
  if (pid != 0) return pid;
  // putenv keeps the pointer it is given instead of copying the text, hence the strdup; the copy
  // lives until execv replaces the process image.
  for (const auto& e : env) putenv(strdup(e.c_str()));
  const int in = open("/dev/null", O_RDONLY);
  const int out = open(outPath.empty() ? "/dev/null" : outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int err = open(errPath.empty() ? "/dev/null" : errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(in, 0);
  dup2(out, 1);
  dup2(err, 2);
  std::vector<char*> args;
  // The pointers borrow the strings of argv, which outlive the execv call; execv finds the end of
  // the list by the null pointer.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execv(args[0], args.data());
  // Reached only when execv fails. _exit skips the exit handlers and stdio buffers inherited from
  // the test process, which exit would run and flush a second time. runTool then returns 127.
  _exit(127);
}

}  // namespace

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

Process::~Process() {
  // running() reaps a child that has already ended, so the signal goes only to one not yet waited
  // for, whose pid cannot have been reused.
  if (pid > 0 && running()) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
}

bool Process::running() {
  if (pid <= 0) return false;
  // -1 means no end recorded yet. Once the child is reaped its pid may belong to another process,
  // so waitpid is not called for it again.
  if (status != -1) return false;
  int st = 0;
  const pid_t r = waitpid(pid, &st, WNOHANG);
  if (r == pid) {
    status = st;
    return false;
  }
  // 0 means the child is still running; an error from waitpid counts as not running and leaves
  // status at -1.
  return r == 0;
}

// running() stores the wait status as it polls, so callers can read it after true. With no child
// started this returns true at once and status stays -1.
bool Process::waitEnd(int ms) { return waitFor(ms, [&] { return !running(); }); }
std::string Process::out() const { return readFile(stdoutPath); }
std::string Process::err() const { return readFile(stderrPath); }

int runTool(const std::vector<std::string>& argv, const std::vector<std::string>& env, std::string* out,
            int timeoutMs, std::string* err) {
  char outName[] = "/tmp/sys_tool_out.XXXXXX";
  char errName[] = "/tmp/sys_tool_err.XXXXXX";
  const int outFd = mkstemp(outName);
  const int errFd = mkstemp(errName);
  close(outFd);
  close(errFd);
  Process p;
  p.stdoutPath = outName;
  p.stderrPath = errName;
  p.pid = spawn(argv, env, outName, errName);
  int result = -1;
  // A timeout, death by signal or failed fork leaves -1: for the last, status is still -1, which
  // WIFEXITED rejects. After a timeout the child lives on until p is destroyed at the return.
  if (p.waitEnd(timeoutMs) && WIFEXITED(p.status)) result = WEXITSTATUS(p.status);
  if (out) *out = p.out();
  if (err) *err = p.err();
  unlink(outName);
  unlink(errName);
  return result;
}

int freePortBase(int n) { return dacqtest::freePortBase(n); }

bool waitListening(int port, int ms) {
  // /proc/net/tcp lists listening sockets (state 0A) without connecting to them.
  char want[16];
  // The kernel prints ports as four uppercase hex digits: 8080 becomes ":1F90", matching the end
  // of "0100007F:1F90". The address before the colon is not compared.
  snprintf(want, sizeof want, ":%04X", port);
  return waitFor(ms, [&] {
    std::ifstream f("/proc/net/tcp");
    std::string line;
    while (std::getline(f, line)) {
      std::istringstream l(line);
      std::string slot, local, remote, state;
      l >> slot >> local >> remote >> state;
      if (state == "0A" && local.size() > 5 && local.substr(local.size() - 5) == want) return true;
    }
    return false;
  });
}

System::System() {
  char base[] = "/tmp/test_system.XXXXXX";
  if (mkdtemp(base) != nullptr) root = base;
  rt = root + "/rt";
  store = root + "/received";
  json = root + "/receiver.json";
  std::filesystem::create_directories(store);
}

System::~System() {
  // Both processes get their signal before either is waited for, and both waits come before the
  // folder they write to is removed.
  if (dacq.running()) kill(dacq.pid, SIGKILL);
  if (receiver.running()) kill(receiver.pid, SIGKILL);
  dacq.waitEnd(2000);
  receiver.waitEnd(2000);
  if (!root.empty() && getenv("DACQ_KEEP_TEST_FOLDERS") == nullptr) std::filesystem::remove_all(root);
}

std::vector<std::string> System::env() const { return {"VUVIVI_RUNTIME_DIR=" + rt}; }

int System::exec(const std::vector<std::string>& args, std::string* out) {
  std::vector<std::string> argv = {bin("dacq-exec")};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string text;
  const int r = runTool(argv, env(), &text, 30000);
  if (out) *out = text;
  return r;
}

int64_t System::get(const std::string& name) {
  std::string out;
  if (exec({"get", name}, &out) != 0) return -1;
  return strtoll(out.c_str(), nullptr, 10);
}

std::vector<int64_t> System::getArray(const std::string& name) {
  std::string out;
  std::vector<int64_t> v;
  // A failed call gives an empty vector, so callers that poll check the size before indexing.
  if (exec({"get", name}, &out) != 0) return v;
  std::istringstream s(out);
  int64_t x;
  while (s >> x) v.push_back(x);
  return v;
}

void System::set(const std::string& name, int64_t value) { exec({"set", name, std::to_string(value)}); }
void System::setString(const std::string& name, const std::string& text) { exec({"set-string", name, text}); }

bool System::startReceiver(int nStreams, const std::vector<std::string>& extra) {
  streams = nStreams;
  basePort = freePortBase(nStreams);
  std::vector<std::string> argv = {bin("ts-receiver"), "--base-port", std::to_string(basePort), "--streams",
                                   std::to_string(nStreams), "--store", store, "--json", json};
  argv.insert(argv.end(), extra.begin(), extra.end());
  receiver.stdoutPath = root + "/receiver.out";
  receiver.stderrPath = root + "/receiver.err";
  receiver.pid = spawn(argv, env(), receiver.stdoutPath, receiver.stderrPath);
  // Each stream has its own port, counted up from basePort, and each gets up to 5 s.
  for (int i = 0; i < nStreams; i++)
    if (!waitListening(basePort + i, 5000)) return false;
  return true;
}

bool System::startDacq(const std::string& sim) {
  std::vector<std::string> e = env();
  e.push_back("RUZURAR_SIM=" + sim);
  dacq.stdoutPath = root + "/dacq.out";
  dacq.stderrPath = root + "/dacq.err";
  dacq.pid = spawn({bin("vuvivi-dacq")}, e, dacq.stdoutPath, dacq.stderrPath);
  return waitFor(10000, [&] {
    return dacq.out().find("VUVIVI Data Acquisition now all ready to start\n") != std::string::npos;
  });
}

std::string System::receiverSummary() {
  // With the old file gone, one that appears must have been written after this call began.
  std::filesystem::remove(json);
  kill(receiver.pid, SIGUSR1);
  waitFor(5000, [&] { return std::filesystem::exists(json) && !readFile(json).empty(); });
  // The file may still be being written: wait until it reads the same twice.
  std::string last;
  // last starts empty, so at least two polls are needed; at the time limit the latest text read is
  // returned, even if empty.
  waitFor(2000, [&] {
    std::string now = readFile(json);
    bool same = !now.empty() && now == last;
    last = now;
    return same;
  });
  return last;
}

bool System::terminate() {
  exec({"terminate"});
  // The process's own end decides the result, not the exit status of dacq-exec; exit code 16
  // arrives as wait status 4096 and WEXITSTATUS unpacks it.
  if (!dacq.waitEnd(10000)) return false;
  return WIFEXITED(dacq.status) && WEXITSTATUS(dacq.status) == 16;
}

bool System::stopReceiver() {
  kill(receiver.pid, SIGTERM);
  return receiver.waitEnd(10000);
}

}  // namespace sys
