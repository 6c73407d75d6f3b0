// dacq-exec: NetVar reads and writes, status and statistics, and its errors:
// no system, a system that is gone, no acknowledgement in time, bad arguments.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "tests/support/dacq_process.h"

using dacqtest::DacqProcess;
using dacqtest::RunResult;

namespace {

// dacq-exec against the test process's own store.
RunResult execHere(const std::vector<std::string>& args) {
  std::vector<std::string> argv{dacqtest::binPath("dacq-exec")};
  argv.insert(argv.end(), args.begin(), args.end());
  return dacqtest::runProgram(argv, dacqtest::inProcessRuntime);
}

TEST(DacqExec, BadArgumentsPrintTheUsage) {
  std::vector<std::vector<std::string>> rows = {
      {},
      {"bogus"},
      {"usr1"},
      {"usr1", "x"},
      {"usr2", "1", "text", "more"},
      {"set", "DACQ_Trace"},
      {"set", "DACQ_Trace", "1.5"},
      {"set", "DACQ_Trace", "4294967296"},
      {"get"},
      {"get", std::string(32, 'N')},
      {"set-string", "TS_Server", std::string(256, 's')},
      {"--timeout"},
      {"--timeout", "0", "go"},
      {"--timeout", "soon", "go"},
      {"stop", "now"},
      {"read-spectra"},
      {"stats", "--count", "2"},
      {"stats", "--watch", "--count", "0"},
      {"status", "extra"},
  };
  for (const auto& args : rows) {
    std::string id;
    for (const auto& a : args) id += a.substr(0, 40) + " ";
    SCOPED_TRACE(id);
    RunResult r = execHere(args);
    EXPECT_EQ(r.exitCode, 2);
    // One line naming the program and what is wrong.
    EXPECT_EQ(r.err.rfind("dacq-exec: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(" (try --help)\n"), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

TEST(DacqExec, GetAndSetEveryKind) {
  assignNetInt("ExecTestInt", 0, 1, -17);
  assignNetString("ExecTestText", "two words");
  for (int32_t i = 0; i < 128; i++) *getNetIntArrayMem("ExecTestArray", i) = i == 127 ? -1 : i % 3;
  assignNetBlock("ExecTestBlock", 0, 300, 0);

  EXPECT_EQ(execHere({"get", "ExecTestInt"}).out, "-17\n");
  EXPECT_EQ(execHere({"get", "ExecTestText"}).out, "two words\n");
  std::string array;
  for (int i = 0; i < 128; i++) array += (i ? " " : "") + std::to_string(i == 127 ? -1 : i % 3);
  EXPECT_EQ(execHere({"get", "ExecTestArray"}).out, array + "\n");
  EXPECT_EQ(execHere({"get", "ExecTestBlock"}).out, "300\n");

  EXPECT_EQ(execHere({"set", "--create", "ExecTestInt", "0x10"}).exitCode, 0);
  EXPECT_EQ(getNetIntMem("ExecTestInt")->load(), 16);
  EXPECT_EQ(execHere({"set-string", "--create", "ExecTestText", ""}).exitCode, 0);
  EXPECT_STREQ(getNetStringMem("ExecTestText"), "");

  RunResult missing = execHere({"get", "ExecTestNoSuchName"});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_NE(missing.err.find("no NetVar ExecTestNoSuchName"), std::string::npos);
  int32_t elements = 0;
  EXPECT_EQ(netVarLookup("ExecTestNoSuchName", &elements), 0);  // get does not create
  EXPECT_EQ(execHere({"set", "ExecTestText", "1"}).exitCode, 1);
  EXPECT_EQ(execHere({"set-string", "ExecTestInt", "x"}).exitCode, 1);
}

TEST(DacqExec, StatusAndStatisticsOfTheRunningSystem) {
  // This test process stands in for the running system.
  assignNetInt("PID_EXEC", 0, 1, int32_t(getpid()));
  assignNetString("EXEC_ID", "WIN32 VUVIVI 2 290409(ZIVED_IDU_1.0.1) ");
  assignNetInt("DACQ_State", 0, 1, 2);
  assignNetInt("DACQ_Alive", 0, 1, 77);
  assignNetInt("DACQ_Held", 0, 1, 1);
  assignNetInt("DACQ_BoardsPresent", 0, 1, 8);
  assignNetInt("DACQ_StreamsConnected", 0, 1, 7);
  assignNetInt("DACQ_SpectraDefined", 0, 1, 3);
  assignNetString("DACQ_RawFile", "/data/run.raw");
  assignNetInt("DACQ_GoTime", 0, 1, int32_t(time(nullptr)) - 3723);
  for (int32_t i = 0; i < 128; i++) {
    *getNetIntArrayMem("DACQ_Stats", i) = 0;
    *getNetIntArrayMem("DACQ_Rates", i) = 0;
  }
  *getNetIntArrayMem("DACQ_Stats", 0) = 5;
  *getNetIntArrayMem("DACQ_Rates", 0) = -2;
  *getNetIntArrayMem("DACQ_Stats", 4) = 12;
  *getNetIntArrayMem("DACQ_Rates", 4) = 3;
  *getNetIntArrayMem("DACQ_Rates", 5) = 9;  // a rate without a count is not shown
  *getNetIntArrayMem("DACQ_Stats", 127) = 7;

  const std::string status = "process id: " + std::to_string(getpid()) +
                             "\nidentification: WIN32 VUVIVI 2 290409(ZIVED_IDU_1.0.1) "
                             "\nstate: 2 Going, held\nalive: 77\nboards present: 8\n"
                             "streams connected: 7\nraw-data file: /data/run.raw\n"
                             "spectra defined: 3\ngoing for: 1:02:0";
  std::string shown = execHere({"status"}).out;
  // The second may turn between the test and the tool.
  EXPECT_TRUE(shown == status + "3\n" || shown == status + "4\n") << shown;
  const std::string table =
      "counter       value     rate/s  meaning\n"
      "      0           5         -2  readout calls for a present board that had data ready\n"
      "      4          12          3  output blocks handed over for sending (also when no server is reachable)\n"
      "    127           7          0  (counter without a meaning)\n";
  RunResult once = execHere({"stats"});
  EXPECT_EQ(once.exitCode, 0) << once.err;
  EXPECT_EQ(once.out, table);
  RunResult watched = execHere({"stats", "--watch", "--count", "2"});
  EXPECT_EQ(watched.exitCode, 0) << watched.err;
  EXPECT_EQ(watched.out, table + "\n" + table);

  for (int32_t i = 0; i < 128; i++) *getNetIntArrayMem("DACQ_Stats", i) = 0;
  EXPECT_EQ(execHere({"stats"}).out, "counter       value     rate/s  meaning\nall counters are 0\n");
}

TEST(DacqExec, NoSystemOrAGoneOneIsAnError) {
  dacqtest::TempRuntime rt;
  auto exec = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv{dacqtest::binPath("dacq-exec")};
    argv.insert(argv.end(), args.begin(), args.end());
    return dacqtest::runProgram(argv, rt.dir);
  };
  for (const char* cmd : {"status", "stats", "int", "go", "terminate"}) {
    RunResult r = exec({cmd});
    EXPECT_EQ(r.exitCode, 1) << cmd;
    EXPECT_NE(r.err.find("no acquisition system is running (PID_EXEC is 0)"), std::string::npos)
        << cmd << ": " << r.err;
  }
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  exec({"set", "--force", "PID_EXEC", std::to_string(gone)});
  RunResult r = exec({"usr1", "9"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("process " + std::to_string(gone) + " in PID_EXEC is gone"), std::string::npos)
      << r.err;
}

TEST(DacqExec, NoAcknowledgementInTimeIsAnError) {
  DacqProcess p;
  ASSERT_TRUE(p.startReady()) << p.err();
  ASSERT_EQ(kill(p.pid, SIGSTOP), 0);
  RunResult r = p.exec({"--timeout", "0.3", "usr2", "4"});
  kill(p.pid, SIGCONT);
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_NE(r.err.find("no acknowledgement from the acquisition system"), std::string::npos) << r.err;
  // The system takes the signal once it runs again, and answers the next one.
  EXPECT_TRUE(p.waitFor("End of configuration\n"));
  EXPECT_EQ(p.exec({"end-config"}).exitCode, 0);
}

// Run-control commands take turns: one waits while another holds the lock,
// and gives up with status 3 when it is held past its time limit.
TEST(DacqExec, CommandsTakeTurnsOnTheControlLock) {
  DacqProcess p;
  ASSERT_TRUE(p.startReady()) << p.err();
  int fd = open((p.rt.dir + "/exec.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  RunResult held = p.exec({"--timeout", "0.3", "usr2", "4"});
  EXPECT_EQ(held.exitCode, 3);
  EXPECT_NE(held.err.find("another run-control command held"), std::string::npos) << held.err;
  EXPECT_EQ(p.out().find("End of configuration\n"), std::string::npos) << "signalled while locked";
  close(fd);

  // Many commands at once: every one is acknowledged and each reply is its own.
  std::vector<std::thread> senders;
  std::vector<RunResult> replies(8);
  for (size_t i = 0; i < replies.size(); i++)
    senders.emplace_back([&, i] { replies[i] = p.exec({i % 2 ? "query-tx" : "end-config"}); });
  for (auto& t : senders) t.join();
  for (size_t i = 0; i < replies.size(); i++) {
    EXPECT_EQ(replies[i].exitCode, 0) << replies[i].err;
    if (i % 2) {
      EXPECT_EQ(replies[i].out, "0\n");
    }
  }
}

}  // namespace
