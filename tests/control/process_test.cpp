// vuvivi-dacq as a real process in a fresh runtime folder, driven by
// dacq-exec: start-up lines, published status, every action code of both user
// signals, the trace levels, the raw-data file, termination, an unusable store.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/support/dacq_process.h"

using dacqtest::DacqProcess;
using dacqtest::inOrder;
using dacqtest::readFile;

namespace {


TEST(Startup, PrintsItsLinesInOrderAndPublishesItsState) {
  DacqProcess p;
  ASSERT_EQ(p.exec({"set", "--force", "DACQ_Alive", "1000"}).exitCode, 0);
  ASSERT_EQ(p.exec({"set", "DACQ_TxEnable", "1"}).exitCode, 0);
  ASSERT_TRUE(p.startReady()) << p.out() << p.err();
  std::string out = p.out();
  // Nothing else runs before the monitoring threads start: this part is exact.
  const std::string head =
      "\n"
      "VUVIVI Data Acquisition Program Release 2.290409(ZIVED_IDU_1.0.1) starting\n"
      "\n"
      "Creating NetVars\n"
      "Output buffer length = 65504; format option = 3; transfer option = 3\n"
      "NetVars created and initialised\n";
  EXPECT_EQ(out.substr(0, head.size()), head);
  std::string missing;
  EXPECT_TRUE(dacqtest::linesInOrder(out,
                                     {"NetVars created and initialised", "Statistics thread created",
                                      "Heartbeat thread created", "Creating Signal Events", "Done",
                                      "Data Acquisition without transport stream server",
                                      "VUVIVI Data Acquisition now all ready to start"},
                                     &missing))
      << "missing " << missing << " in\n" << out;
  EXPECT_EQ(p.get("EXEC_ID"), "WIN32 VUVIVI 2 290409(ZIVED_IDU_1.0.1) ");
  EXPECT_EQ(p.get("PID_EXEC"), std::to_string(p.pid));
  EXPECT_EQ(p.get("DACQ_TxEnable"), "0");
  EXPECT_EQ(p.get("DACQ_State"), "0");

  // The alive counter: one more after the NetVars, then hundreds a second.
  int first = std::stoi(p.get("DACQ_Alive"));
  EXPECT_GT(first, 1001);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  int second = std::stoi(p.get("DACQ_Alive"));
  EXPECT_GT(second - first, 50) << first << " then " << second;

  std::string log = readFile(p.rt.dir + "/messages.log");
  EXPECT_TRUE(inOrder(log, {" " + std::to_string(p.pid) +
                                " 9 3 VUVIVI Data Acquisition Program Release 2.290409(ZIVED_IDU_1.0.1) starting\n",
                            " 9 3 VUVIVI Data Acquisition now all ready to start\n"}))
      << log;

  struct stat st;
  ASSERT_EQ(stat(p.rt.dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const char* f : {"netvars", "messages.log", "Sig%d_INT", "Sig%d_USR1", "Sig%d_USR2"}) {
    char name[64];
    snprintf(name, sizeof name, f, p.pid);
    ASSERT_EQ(stat((p.rt.dir + "/" + name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
}

TEST(Startup, ServerNamedKeepsTransferEnabledAndPortZero) {
  DacqProcess p;
  p.exec({"set-string", "TS_Server", "127.0.0.1"});
  p.exec({"set", "DACQ_TxEnable", "1"});
  p.exec({"set", "TS_Port", "0"});
  ASSERT_TRUE(p.startReady()) << p.err();
  EXPECT_EQ(p.out().find("without transport stream server"), std::string::npos);
  EXPECT_EQ(p.get("DACQ_TxEnable"), "1");
  EXPECT_EQ(p.get("TS_Port"), "0");
}

// Waits for the monitoring threads' own start lines, so that nothing printed
// later comes from them.
void settle(const DacqProcess& p) {
  p.waitFor("Statistics thread starting\n", 0, 3);
  p.waitFor("Heartbeat thread starting\n", 0, 3);
}

struct CodeCase {
  const char* signal;  // "usr1" or "usr2"
  int code;
  const char* text;    // EXEC_Parameter, or nullptr
  bool exact;          // the printed text is exactly `printed`; else it holds it
  const char* printed;
  const char* state;   // DACQ_State afterwards
};

// Every code from -1 to 25 of both signals, in an order that walks the run
// states: Initial, Setup, Stop, Go, Going, and back to Stopped. USR2 22
// (terminate) has a test of its own.
const CodeCase codeCases[] = {
    {"usr1", -1, nullptr, true, "Undefined action requested SIGUSR1 (-1)\n", "0"},
    {"usr1", 0, nullptr, true, "", "0"},
    {"usr1", 2, nullptr, true, "", "0"},  // Go from Initial: refused
    {"usr1", 5, nullptr, true, "", "0"},
    {"usr1", 6, nullptr, true, "", "0"},
    {"usr1", 13, nullptr, true, "", "0"},
    {"usr1", 14, nullptr, true, "Undefined action requested SIGUSR1 (14)\n", "0"},
    {"usr1", 3, nullptr, false, "", "1"},  // Setup publishes 1
    {"usr1", 2, nullptr, true, "", "1"},   // Go after Setup: still refused
    {"usr1", 4, "/nonexistent/spectra.def", false, "", "1"},
    {"usr1", 7, nullptr, false, "", "1"},
    {"usr1", 8, nullptr, false, "", "1"},
    {"usr1", 10, "", false, "", "1"},
    {"usr1", 11, "NoSuchSpectrum", false, "", "1"},
    {"usr1", 12, nullptr, false, "", "1"},
    {"usr1", 9, nullptr, true, "VUVIVI state now Reset\n", "1"},
    {"usr1", 1, nullptr, true, "", "1"},   // Stop while not Going: silent
    {"usr1", 15, nullptr, true, "Undefined action requested SIGUSR1 (15)\n", "1"},
    {"usr1", 16, nullptr, true, "Undefined action requested SIGUSR1 (16)\n", "1"},
    {"usr1", 17, nullptr, true, "Undefined action requested SIGUSR1 (17)\n", "1"},
    {"usr1", 18, nullptr, true, "Undefined action requested SIGUSR1 (18)\n", "1"},
    {"usr1", 19, nullptr, true, "Undefined action requested SIGUSR1 (19)\n", "1"},
    {"usr1", 20, nullptr, true, "Undefined action requested SIGUSR1 (20)\n", "1"},
    {"usr1", 21, nullptr, true, "Undefined action requested SIGUSR1 (21)\n", "1"},
    {"usr1", 22, nullptr, true, "Undefined action requested SIGUSR1 (22)\n", "1"},
    {"usr1", 23, nullptr, true, "Undefined action requested SIGUSR1 (23)\n", "1"},
    {"usr1", 24, nullptr, true, "Undefined action requested SIGUSR1 (24)\n", "1"},
    {"usr1", 25, nullptr, true, "Undefined action requested SIGUSR1 (25)\n", "1"},
    {"usr1", 2, nullptr, false, "", "2"},  // Go from Stopped
    {"usr2", -1, nullptr, true, "Undefined action requested SIGUSR2 (-1)\n", "2"},
    {"usr2", 0, nullptr, true, "", "2"},
    {"usr2", 1, nullptr, true, "", "2"},
    {"usr2", 2, nullptr, true, "", "2"},
    {"usr2", 3, nullptr, true, "", "2"},
    {"usr2", 4, nullptr, true, "End of configuration\n", "2"},
    {"usr2", 5, nullptr, true, "Undefined action requested SIGUSR2 (5)\n", "2"},
    {"usr2", 6, nullptr, true, "Undefined action requested SIGUSR2 (6)\n", "2"},
    {"usr2", 23, nullptr, true, "", "2"},  // hold
    {"usr2", 23, nullptr, true, "", "2"},  // hold while held
    {"usr2", 7, nullptr, true, "", "2"},   // resume
    {"usr2", 7, nullptr, true, "", "2"},   // resume while not held
    {"usr2", 8, nullptr, true, "Raw data storage on  (0)\n", "2"},  // no name: nothing opens
    {"usr2", 9, nullptr, true, "", "2"},   // close with no file open
    {"usr2", 10, nullptr, true, "Undefined action requested SIGUSR2 (10)\n", "2"},
    {"usr2", 11, nullptr, true, "Undefined action requested SIGUSR2 (11)\n", "2"},
    {"usr2", 12, nullptr, true, "Undefined action requested SIGUSR2 (12)\n", "2"},
    {"usr2", 13, nullptr, false, "", "2"},
    {"usr2", 14, nullptr, false, "", "2"},
    {"usr2", 15, nullptr, true, "Undefined action requested SIGUSR2 (15)\n", "2"},
    {"usr2", 16, "0", false, "", "2"},
    {"usr2", 17, nullptr, true, "", "2"},
    {"usr2", 18, nullptr, true, "", "2"},
    {"usr2", 19, nullptr, true, "Undefined action requested SIGUSR2 (19)\n", "2"},
    {"usr2", 20, nullptr, true, "", "2"},
    {"usr2", 21, nullptr, true, "", "2"},
    {"usr2", 24, nullptr, true, "", "2"},  // release
    {"usr2", 25, nullptr, true, "Undefined action requested SIGUSR2 (25)\n", "2"},
    {"usr1", 1, nullptr, false, "", "1"},  // Stop from Going
};

TEST(Actions, EveryCodeIsAnsweredAndAcknowledged) {
  DacqProcess p;
  ASSERT_TRUE(p.startReady()) << p.err();
  settle(p);
  for (const CodeCase& c : codeCases) {
    std::string id = std::string(c.signal) + " " + std::to_string(c.code);
    SCOPED_TRACE(id);
    size_t mark = p.out().size();
    std::vector<std::string> args{c.signal, std::to_string(c.code)};
    if (c.text) args.push_back(c.text);
    dacqtest::RunResult r = p.exec(args);
    // Done, refused or failed: the outcomes are the business of RefusedAndFailed below.
    ASSERT_TRUE(r.exitCode == 0 || r.exitCode == 4 || r.exitCode == 5) << r.exitCode << r.err;
    std::string printed = p.out().substr(mark);
    if (c.exact) {
      EXPECT_EQ(printed, c.printed);
    } else {
      EXPECT_EQ(printed.find("Undefined action"), std::string::npos) << printed;
    }
    EXPECT_EQ(p.get("EXEC_Signal"), "0");
    EXPECT_EQ(p.get("EXEC_Action"), "0");
    EXPECT_EQ(p.get("DACQ_State"), c.state);
    if (std::string(c.signal) == "usr2" && (c.code == 20 || c.code == 21)) {
      EXPECT_EQ(r.out, "0\n");
    }
  }
  EXPECT_EQ(p.exec({"int"}).exitCode, 0);
  EXPECT_EQ(p.get("EXEC_Signal"), "0");
}

TEST(Actions, TraceLevelsSelectTheirLines) {
  DacqProcess p;
  p.exec({"set", "DACQ_Trace", "1"});
  ASSERT_TRUE(p.startReady()) << p.err();
  settle(p);
  size_t mark = p.out().size();
  ASSERT_EQ(p.exec({"reset"}).exitCode, 0);
  EXPECT_EQ(p.out().substr(mark), "received SIGUSR1 - action 9\nVUVIVI state now Reset\n");

  // At level 2 every pass prints its two lines, so the mark goes before the
  // level changes: the pass that takes the signal then shows all of its lines.
  mark = p.out().size();
  p.exec({"set", "DACQ_Trace", "2"});
  ASSERT_EQ(p.exec({"usr2", "4"}).exitCode, 0);
  ASSERT_TRUE(p.waitFor("received signal 0.\n", p.out().size()));
  p.exec({"set", "DACQ_Trace", "0"});
  std::string printed = p.out().substr(mark);
  EXPECT_TRUE(inOrder(printed, {"waiting for signal\nEnd of configuration\nreceived signal 3.\n",
                                "waiting for signal\nreceived signal 0.\n"}))
      << printed.substr(0, 400);
  EXPECT_EQ(printed.find("received SIGUSR"), std::string::npos);

  p.exec({"set", "DACQ_Trace", "0"});
  p.exec({"end-config"});  // acknowledged after the last pass at level 2
  mark = p.out().size();
  ASSERT_EQ(p.exec({"usr2", "4"}).exitCode, 0);
  EXPECT_EQ(p.out().substr(mark), "End of configuration\n");
}

// File descriptors of the process that are open on files below folder.
int openFilesBelow(pid_t pid, const std::string& folder) {
  std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  int n = 0;
  if (DIR* d = opendir(fdDir.c_str())) {
    while (dirent* e = readdir(d)) {
      char target[512];
      ssize_t len = readlink((fdDir + "/" + e->d_name).c_str(), target, sizeof target - 1);
      if (len > 0 && std::string(target, size_t(len)).rfind(folder, 0) == 0) n++;
    }
    closedir(d);
  }
  return n;
}

TEST(RawData, OpenReopenFailCloseAndTerminate) {
  DacqProcess p;
  ASSERT_TRUE(p.startReady()) << p.err();
  settle(p);
  std::string folder = p.rt.base + "/raw";
  mkdir(folder.c_str(), 0700);
  std::string first = folder + "/first.dat", second = folder + "/second.dat";

  size_t mark = p.out().size();
  ASSERT_EQ(p.exec({"open-raw", first}).exitCode, 0);
  std::string line = p.out().substr(mark);
  EXPECT_EQ(line.rfind("Raw data storage on " + first + " (", 0), 0u) << line;
  EXPECT_EQ(line.find("(0)"), std::string::npos) << line;
  EXPECT_EQ(access(first.c_str(), F_OK), 0);
  EXPECT_EQ(openFilesBelow(p.pid, folder), 1);

  // A second open closes the first file: one handle only.
  ASSERT_EQ(p.exec({"open-raw", second}).exitCode, 0);
  EXPECT_EQ(openFilesBelow(p.pid, folder), 1);

  mark = p.out().size();
  std::string bad = p.rt.base + "/no/such/folder/raw.dat";
  ASSERT_EQ(p.exec({"open-raw", bad}).exitCode, 5);
  EXPECT_EQ(p.out().substr(mark), "Raw data storage on " + bad + " (0)\n");
  EXPECT_EQ(openFilesBelow(p.pid, folder), 0);

  ASSERT_EQ(p.exec({"set-string", "RawDataStorage", second}).exitCode, 0);
  ASSERT_EQ(p.exec({"open-raw"}).exitCode, 0);
  EXPECT_EQ(openFilesBelow(p.pid, folder), 1);
  mark = p.out().size();
  ASSERT_EQ(p.exec({"close-raw"}).exitCode, 0);
  ASSERT_EQ(p.exec({"close-raw"}).exitCode, 0);  // none open: nothing happens
  EXPECT_EQ(p.out().substr(mark), "");
  EXPECT_EQ(openFilesBelow(p.pid, folder), 0);

  // With DACQ_RawIndex set, the board index opens and closes with the file.
  ASSERT_EQ(p.exec({"set", "DACQ_RawIndex", "1"}).exitCode, 0);
  ASSERT_EQ(p.exec({"open-raw", first}).exitCode, 0);
  EXPECT_EQ(openFilesBelow(p.pid, folder), 2);
  EXPECT_EQ(access((first + ".boards").c_str(), F_OK), 0);
  EXPECT_NE(access((second + ".boards").c_str(), F_OK), 0) << "no index without DACQ_RawIndex";
  ASSERT_EQ(p.exec({"close-raw"}).exitCode, 0);
  EXPECT_EQ(openFilesBelow(p.pid, folder), 0);
}

TEST(Terminate, MessagesPidExitStatusAndEventsRemoved) {
  DacqProcess p;
  ASSERT_TRUE(p.startReady()) << p.err();
  settle(p);
  std::string raw = p.rt.base + "/raw.dat";
  ASSERT_EQ(p.exec({"open-raw", raw}).exitCode, 0);
  pid_t pid = p.pid;
  size_t mark = p.out().size();
  dacqtest::RunResult r = p.exec({"terminate"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(p.waitExit(), 16);
  EXPECT_EQ(p.out().substr(mark),
            "Terminated at your request\nVUVIVI Data Acquisition will now terminate\n");
  std::string log = readFile(p.rt.dir + "/messages.log");
  std::string who = " " + std::to_string(pid) + " 9 5 ";
  EXPECT_TRUE(inOrder(log, {who + "Terminated at your request\n",
                            who + "VUVIVI Data Acquisition will now terminate\n"}))
      << log;
  EXPECT_EQ(p.get("PID_EXEC"), "0");
  for (const char* f : {"INT", "USR1", "USR2"}) {
    std::string fifo = p.rt.dir + "/Sig" + std::to_string(pid) + "_" + f;
    EXPECT_NE(access(fifo.c_str(), F_OK), 0) << fifo;
  }
  EXPECT_EQ(access(raw.c_str(), F_OK), 0);
  dacqtest::RunResult after = p.exec({"status"});
  EXPECT_EQ(after.exitCode, 1);
  EXPECT_NE(after.err.find("no acquisition system is running"), std::string::npos) << after.err;
}

TEST(Startup, UnusableStoreEndsWithStatusOne) {
  struct Row {
    const char* id;
    std::string bytes;
    mode_t mode;
  } rows[] = {
      {"not a store", std::string(4096, 'x'), 0600},
      {"empty header of the right size", std::string(64, '\0'), 0600},
      {"truncated store", std::string("VVNETVAR\1\0\0\0", 12), 0600},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.id);
    DacqProcess p;
    mkdir(p.rt.dir.c_str(), 0700);
    dacqtest::writeFile(p.rt.dir + "/netvars", r.bytes, r.mode);
    ASSERT_TRUE(p.start());
    EXPECT_EQ(p.waitExit(), 1);
    EXPECT_EQ(p.out(), "");
    EXPECT_NE(p.err().find("NetVar store"), std::string::npos) << p.err();
    EXPECT_NE(p.err().find("cannot start"), std::string::npos) << p.err();
  }
}

}  // namespace
