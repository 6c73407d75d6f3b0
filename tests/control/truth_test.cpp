// Run control that tells the truth, against a real vuvivi-dacq: every refused
// and failed action with dacq-exec's exit status and the system's reply, the
// checks of set and set-string, one system per runtime folder, and SIGTERM,
// SIGINT and a closed standard output.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fcntl.h>
#include <spawn.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/dacq_process.h"

using dacqtest::DacqProcess;
using dacqtest::RunResult;

namespace {

TEST(RunControlTruth, RefusedAndFailedActionsSayWhyAndExitNonZero) {
  DacqProcess p;
  ASSERT_TRUE(p.startReady()) << p.err();
  const std::string dir = p.rt.base;
  ASSERT_EQ(dacqtest::runProgram({dacqtest::binPath("dacq-spectra"), "create", "Good", "1024"}, p.rt.dir).exitCode, 0);
  ASSERT_TRUE(dacqtest::writeFile(dir + "/bad.def", "Good 1 0\nBad 5000 0\n"));
  ASSERT_TRUE(dacqtest::writeFile(dir + "/full.raw", "earlier run"));
  struct Case {
    std::vector<std::string> args;
    int exitCode;         // 0 done, 4 refused, 5 failed
    std::string replied;  // in the reply: standard output when done, standard error otherwise
  } cases[] = {
      {{"go"}, 4, "Go refused: the run is in the Initial state (Reset or Stop first)\n"},
      {{"define-spectrum", "NoSuch 1 0"}, 5, "VUVIVI Failed to allocate space for spectrum NoSuch\n"},
      {{"define-spectrum", "Big 5000 0"}, 4, "Spectrum Big not defined: group 5000 outside 0 to 1300\n"},
      {{"define-spectrum", "   "}, 4, ""},
      {{"read-spectra", dir + "/missing.def"}, 5, "Unable to open spectrum definition file " + dir + "/missing.def\n"},
      {{"read-spectra", dir + "/bad.def"}, 5, "Spectrum Bad not defined: group 5000 outside 0 to 1300\n"},
      {{"release-spectrum", "Never"}, 4, "Spectrum Never is not defined\n"},
      {{"open-raw", dir + "/no/such/folder/x.raw"}, 5, "Cannot open "},
      {{"open-raw", dir + "/full.raw"}, 4, "exists and is not empty"},
      {{"usr2", "5"}, 4, "Undefined action requested SIGUSR2 (5)\n"},
      {{"usr1", "99"}, 4, "Undefined action requested SIGUSR1 (99)\n"},
      {{"usr1", "5"}, 4, "SIGUSR1 action 5 does nothing\n"},
      {{"hold"}, 4, "Hold refused: the run is not Going\n"},
      {{"resume"}, 4, "Resume refused: the run is not Going\n"},
      {{"reset"}, 0, "VUVIVI state now Reset\n"},
      {{"open-raw", "--overwrite", dir + "/full.raw"}, 0, "Raw data storage on " + dir + "/full.raw ("},
      {{"end-config"}, 0, "End of configuration\n"},
  };
  for (const Case& c : cases) {
    std::string id;
    for (const auto& a : c.args) id += a + " ";
    SCOPED_TRACE(id);
    RunResult r = p.exec(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    const std::string& reply = c.exitCode == 0 ? r.out : r.err;
    EXPECT_NE(reply.find(c.replied), std::string::npos) << reply;
    if (c.exitCode != 0) {
      EXPECT_NE(r.err.find(c.exitCode == 4 ? " was refused\n" : " failed\n"), std::string::npos) << r.err;
      EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(p.get("EXEC_Signal"), "0");
  }
  // The file kept its bytes when refused and was replaced with --overwrite.
  EXPECT_EQ(dacqtest::readFile(dir + "/full.raw"), "");
  // --quiet: nothing on standard output when done; errors still said.
  RunResult quiet = p.exec({"--quiet", "reset"});
  EXPECT_EQ(quiet.exitCode, 0);
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(p.exec({"--quiet", "hold"}).exitCode, 4);
  EXPECT_EQ(p.exec({"terminate"}).exitCode, 0);
  EXPECT_EQ(p.waitExit(), 16);
}

TEST(RunControlTruth, SetRefusesUnknownAndPublishedNamesUnlessAsked) {
  DacqProcess p;  // not started: settings before start-up must work
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* err;
  } cases[] = {
      {{"set", "DACQ_TxEnable", "1"}, 0, ""},
      {{"set-string", "TS_Server", "127.0.0.1"}, 0, ""},
      {{"set", "DACQ_TxEnabel", "1"}, 1, "DACQ_TxEnabel is not a NetVar of the system (--create makes a new one)"},
      {{"set", "--create", "MyCounter", "3"}, 0, ""},
      {{"set", "DACQ_Stats", "5"}, 1, "DACQ_Stats is published by the system"},
      {{"set-string", "EXEC_ID", "x"}, 1, "EXEC_ID is published by the system"},
      {{"set-string", "--force", "EXEC_ID", "x"}, 0, ""},
      {{"set-string", "DACQ_Trace", "x"}, 1, "NetVar DACQ_Trace is not a string"},
      {{"set", "--now", "DACQ_Trace", "1"}, 2, "--now does not go with set (try --help)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    RunResult r = p.exec(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  EXPECT_EQ(p.get("MyCounter"), "3");
  EXPECT_EQ(p.get("DACQ_TxEnabel"), "");  // not created
  EXPECT_EQ(p.get("DACQ_TxEnable"), "1");
}

TEST(RunControlTruth, OneSystemPerRuntimeFolder) {
  DacqProcess first;
  ASSERT_TRUE(first.startReady()) << first.err();
  RunResult second = dacqtest::runProgram({dacqtest::binPath("vuvivi-dacq")}, first.rt.dir, {}, 10);
  EXPECT_EQ(second.exitCode, 1);
  EXPECT_NE(second.err.find("another one (process " + std::to_string(first.pid) + ") runs in " + first.rt.dir),
            std::string::npos)
      << second.err;
  EXPECT_EQ(first.get("PID_EXEC"), std::to_string(first.pid));  // the first stays reachable
  // A crash leaves nothing in the way of the next start.
  ASSERT_EQ(kill(first.pid, SIGKILL), 0);
  first.waitExit();
  DacqProcess next;
  next.pid = dacqtest::spawnProgram({dacqtest::binPath("vuvivi-dacq")}, first.rt.dir, {}, next.outPath(),
                                    next.errPath());
  ASSERT_TRUE(next.waitFor("now all ready to start\n")) << next.err();
  RunResult r = dacqtest::runProgram({dacqtest::binPath("dacq-exec"), "terminate"}, first.rt.dir);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(next.waitExit(), 16);
}

// SIGTERM and SIGINT while Going: the run is stopped (the boards halted), then
// the usual termination; a closed standard output does not end the system.
TEST(RunControlTruth, EndSignalsStopTheRunFirst) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    DacqProcess p;
    ASSERT_TRUE(p.startReady({"RUZURAR_SIM=devices=1;trace=64;events=200000"})) << p.err();
    ASSERT_EQ(p.exec({"reset"}).exitCode, 0);
    ASSERT_EQ(p.exec({"go"}).exitCode, 0);
    size_t mark = p.out().size();
    ASSERT_EQ(kill(p.pid, sig), 0);
    EXPECT_EQ(p.waitExit(), 16);
    std::string tail = p.out().substr(mark);
    EXPECT_TRUE(dacqtest::inOrder(tail, {"VUVIVI state now Stopped\n",
                                         std::string("Terminated by ") + (sig == SIGINT ? "SIGINT" : "SIGTERM") + "\n",
                                         "VUVIVI Data Acquisition will now terminate\n"}))
        << tail;
    EXPECT_EQ(p.get("PID_EXEC"), "0");
  }
}

// vuvivi-dacq | head: once the reader of standard output has gone, every
// line is a write to a closed pipe, and the acquisition must go on regardless.
TEST(RunControlTruth, AClosedStandardOutputDoesNotEndTheSystem) {
  dacqtest::TempRuntime rt;
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  std::vector<std::string> env;
  for (char** e = environ; *e; e++)
    if (strncmp(*e, "VUVIVI_RUNTIME_DIR=", 19) != 0 && strncmp(*e, "RUZURAR_SIM=", 12) != 0) env.push_back(*e);
  env.push_back("VUVIVI_RUNTIME_DIR=" + rt.dir);
  env.push_back("RUZURAR_SIM=devices=1;trace=40;rate=20000");
  std::vector<char*> cenv;
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  std::string program = dacqtest::binPath("vuvivi-dacq");
  char* argv[] = {program.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, pipeFds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&fa, pipeFds[0]);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv, cenv.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  close(pipeFds[1]);
  // Read like head: the first lines, up to the ready line, then go away.
  std::string seen;
  char buffer[4096];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (seen.find("now all ready to start\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    seen.append(buffer, size_t(n));
  }
  close(pipeFds[0]);
  ASSERT_NE(seen.find("now all ready to start\n"), std::string::npos) << seen;
  auto exec = [&](std::vector<std::string> args) {
    args.insert(args.begin(), dacqtest::binPath("dacq-exec"));
    return dacqtest::runProgram(args, rt.dir);
  };
  // Every action prints lines into the closed pipe; each is still done.
  for (const char* action : {"reset", "go", "stop", "go"}) {
    RunResult r = exec({action});
    EXPECT_EQ(r.exitCode, 0) << action << ": " << r.out << r.err;
  }
  // The counters are published about once a second.
  long eventsRead = 0;
  std::string published;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       eventsRead == 0 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    RunResult events = exec({"get", "DACQ_Stats"});
    ASSERT_EQ(events.exitCode, 0);
    published = events.out;
    std::istringstream in(published);
    long v = 0;
    for (int i = 0; i <= 13 && in >> v; i++) {}
    eventsRead = v;
  }
  EXPECT_GT(eventsRead, 0) << "no event was read after standard output closed: " << published;
  RunResult end = exec({"terminate"});
  EXPECT_EQ(end.exitCode, 0) << end.out << end.err;
  int status = dacqtest::waitChild(pid, 15);
  ASSERT_NE(status, -1);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 16);
}

}  // namespace

namespace {

// --help on standard output with exit 0, --version with the one release, and
// a bad word as one line naming the program, exit 2.
TEST(Programs, HelpVersionAndOneLineErrors) {
  for (const char* program : {"vuvivi-dacq", "dacq-exec", "dacq-spectra", "ts-receiver", "dacq-run"}) {
    SCOPED_TRACE(program);
    dacqtest::TempRuntime rt;
    RunResult help = dacqtest::runProgram({dacqtest::binPath(program), "--help"}, rt.dir);
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.out.rfind(std::string("usage: ") + program, 0), 0u) << help.out;
    EXPECT_EQ(help.err, "");
    if (std::string(program) != "ts-receiver") {
      EXPECT_NE(help.out.find("VUVIVI_RUNTIME_DIR"), std::string::npos) << help.out;
    }
    RunResult version = dacqtest::runProgram({dacqtest::binPath(program), "--version"}, rt.dir);
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out, std::string(program) + " 2.290409(ZIVED_IDU_1.0.1)\n");
    RunResult bad = dacqtest::runProgram({dacqtest::binPath(program), "--bogus"}, rt.dir);
    EXPECT_EQ(bad.exitCode, 2);
    EXPECT_EQ(bad.err.rfind(std::string(program) + ": ", 0), 0u) << bad.err;
    EXPECT_NE(bad.err.find("--bogus (try --help)\n"), std::string::npos) << bad.err;
    EXPECT_EQ(std::count(bad.err.begin(), bad.err.end(), '\n'), 1) << bad.err;
    EXPECT_EQ(bad.out, "");
  }
}

}  // namespace
