// Soundness of the running system, each behaviour checked by its effect with
// the real programs: texts that do not fit are refused and never cut and
// used; a stream lives within its run; blocks that never left are counted;
// raw-data write failures are told and counted; a receiver that stops reading
// cannot hold the system; leftover signal events are replaced at start-up,
// and start-up stops when the events cannot be made.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <functional>

#include "tests/reliability/campaign.h"

using namespace rel;

namespace {

constexpr int32_t ST_BLOCK_READS = 16;
constexpr int32_t ST_RAW_NOT_STORED = 42;

// The counters once Stop has ended the run and INT has published them.
std::vector<int64_t> stopAndCount(const Dacq& d) {
  EXPECT_EQ(d.exec({"stop"}).exitCode, 0);
  d.exec({"int"});
  return d.stats();
}

// Starts vuvivi-dacq as Dacq::start does, but through /bin/sh running prelude
// first and then exec'ing the system, so that the prelude's $$ is the
// system's process id. Does not wait for the ready line.
bool startThroughShell(Dacq& d, const TempDir& dir, const std::string& sim, const std::string& prelude) {
  d.runtime = dir.runtime;
  return d.child.spawn({"/bin/sh", "-c", prelude + "\nexec " + binPath("vuvivi-dacq")}, dir.runtime,
                       {"RUZURAR_SIM=" + sim}, dir.base + "/dacq.out", dir.base + "/dacq.err");
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// ---------------------------------------------------------------- texts that do not fit

struct TextCase {
  const char* name;
  // NetVars set before start-up and dacq-exec commands run before Go, given
  // the test folder and the receiver's base port.
  std::function<std::vector<std::pair<std::string, std::string>>(const TempDir&, int32_t)> netvars;
  std::function<std::vector<std::vector<std::string>>(const TempDir&, int32_t)> before;
  const char* refusal;  // the whole line on the console and in the message log
  bool receiverMustStayUnused;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

// A path of exactly n characters inside the folder: the folder, '/', then 'r's.
std::string pathOf(const TempDir& dir, size_t n) { return dir.base + "/" + std::string(n - dir.base.size() - 1, 'r'); }

// inet_addr reads the first 31 characters as 127.0.0.1 ("127." then an octal 1).
const std::string kCutToLoopback = "127.000000000000000000000000001.example.invalid";

const TextCase kTextCases[] = {
    {"RawDataStorageOf120",
     [](const TempDir& dir, int32_t) {
       return std::vector<std::pair<std::string, std::string>>{{"RawDataStorage", "\"" + pathOf(dir, 120)}};
     },
     [](const TempDir&, int32_t) { return std::vector<std::vector<std::string>>{{"open-raw"}}; },
     "RawDataStorage is 120 characters; at most 95 are allowed: not used", false},
    {"TsServerAtStartUp",
     [](const TempDir&, int32_t) {
       return std::vector<std::pair<std::string, std::string>>{{"TS_Server", "\"" + kCutToLoopback}};
     },
     [](const TempDir&, int32_t) { return std::vector<std::vector<std::string>>{}; },
     "TS_Server is 47 characters; at most 31 are allowed: not used", true},
    {"TsServerReRead",
     [](const TempDir&, int32_t) {
       return std::vector<std::pair<std::string, std::string>>{{"TS_Server", "\""}};
     },
     [](const TempDir&, int32_t) {
       return std::vector<std::vector<std::string>>{{"set-string", "TS_Server", kCutToLoopback},
                                                    {"set", "DACQ_TxEnable", "1"},
                                                    {"reread-server"}};
     },
     "TS_Server is 47 characters; at most 31 are allowed: not used", true},
    {"SpectrumNameOf40",
     [](const TempDir&, int32_t) { return std::vector<std::pair<std::string, std::string>>{}; },
     [](const TempDir&, int32_t) {
       return std::vector<std::vector<std::string>>{{"define-spectrum", std::string(40, 's') + " 1 0 0 0"}};
     },
     "Spectrum name sssssssssssssssssssssssssssssss... is 40 characters; at most 31 are allowed: not used",
     false},
};

class TextsThatDoNotFit : public ::testing::TestWithParam<TextCase> {};

// Each text is refused on the console and in the log, and nothing is done
// with a shortened value: the file its first 95 characters name is neither
// created nor truncated, a host its first 31 characters name is never
// connected to, and the spectrum its first 31 characters name counts nothing.
TEST_P(TextsThatDoNotFit, AreRefusedAndNeverCutAndUsed) {
  const TextCase& c = GetParam();
  TempDir dir;
  const int32_t base = freePortBase(1);
  ASSERT_GT(base, 0);
  const std::string cutPath = pathOf(dir, 120).substr(0, 95);
  ASSERT_TRUE(writeFile(cutPath, "keep"));
  const std::string cutSpectrum(31, 's');
  ASSERT_EQ(runProgram({binPath("dacq-spectra"), "create", cutSpectrum, "4096"}, dir.runtime).exitCode, 0);
  Receiver rx;
  ASSERT_TRUE(rx.start(dir, "0", base, 1));

  RunSetup s;
  s.boards = 1;
  s.events = 2000;
  auto netvars = runNetVars(s, base);
  netvars.push_back({"DACQ_HistEnable", "1"});
  for (auto& v : c.netvars(dir, base)) netvars.push_back(v);
  Dacq d;
  ASSERT_TRUE(d.start(dir, simSettings(s), netvars)) << d.child.out() << d.child.err();
  ASSERT_EQ(d.exec({"reset"}).exitCode, 0);
  ASSERT_EQ(d.exec({"setup"}).exitCode, 0);
  // The last command is the one that meets the text: run control hears it refused (4), with the reason.
  const auto commands = c.before(dir, base);
  for (size_t k = 0; k < commands.size(); k++) {
    RunResult r = d.exec(commands[k]);
    const bool meetsTheText = k + 1 == commands.size();
    EXPECT_EQ(r.exitCode, meetsTheText ? 4 : 0) << commands[k][0] << ": " << r.out << r.err;
    if (meetsTheText) {
      EXPECT_TRUE(contains(r.out + r.err, c.refusal)) << r.out << r.err;
    }
  }
  ASSERT_TRUE(goRun(d));
  ASSERT_TRUE(waitUntil([&] { return d.simEvents(1) == s.events; }, 20));
  sleepSeconds(0.3);
  stopAndCount(d);
  std::map<int32_t, StreamFigures> figures = rx.stop();

  EXPECT_TRUE(contains(d.child.out(), std::string(c.refusal) + "\n")) << d.child.out();
  EXPECT_TRUE(contains(readFile(dir.runtime + "/messages.log"), std::string(" 9 5 ") + c.refusal + "\n"));
  EXPECT_EQ(readFile(cutPath), "keep") << "the file of the cut name was truncated";
  EXPECT_NE(access(pathOf(dir, 120).c_str(), F_OK), 0);
  std::string shown = runProgram({binPath("dacq-spectra"), "show", cutSpectrum}, dir.runtime).out;
  EXPECT_TRUE(contains(shown, ": 4096 channels, 0 counts\n")) << "the spectrum of the cut name counted: " << shown;
  if (c.receiverMustStayUnused) {
    EXPECT_EQ(figures[1]["connections"], 0) << "a cut host name was connected to";
  }
  EXPECT_EQ(d.terminate(), 16);
}

INSTANTIATE_TEST_SUITE_P(Texts, TextsThatDoNotFit, ::testing::ValuesIn(kTextCases),
                         [](const ::testing::TestParamInfo<TextCase>& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------- a stream lives within its run

using Commands = std::vector<std::vector<std::string>>;

struct StreamCase {
  const char* name;
  // What run control changes during the first run and between the runs (each
  // followed by USR2 3, which re-reads it), given the second receiver's port.
  Commands (*during)(int32_t portB);
  Commands (*between)(int32_t portB);
  bool secondRunGoesToB;  // false: the second run has no server at all
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

Commands nothing(int32_t) { return {}; }
Commands emptyServer(int32_t) { return {{"set-string", "TS_Server", ""}}; }
Commands serverB(int32_t portB) {
  return {{"set-string", "TS_Server", "localhost"}, {"set", "TS_Port", std::to_string(portB)}};
}

const StreamCase kStreamCases[] = {
    {"EmptiedDuringTheRun", emptyServer, nothing, false},
    {"EmptiedBetweenRuns", nothing, emptyServer, false},
    {"EmptiedThenMovedToB", emptyServer, serverB, true},
};

class StreamWithinRun : public ::testing::TestWithParam<StreamCase> {};

// The first run's stream to receiver A is closed when its thread ends, however
// the settings changed meanwhile; the second run sends where the settings then
// say (receiver B, or nowhere: its blocks count as not sent), with a fresh
// connection and sequence, and nothing more reaches A.
TEST_P(StreamWithinRun, IsClosedAtItsEndAndTheNextRunFollowsTheSettings) {
  const StreamCase& c = GetParam();
  TempDir dir;
  const int32_t portA = freePortBase(1), portB = freePortBase(1);
  ASSERT_GT(portA, 0);
  ASSERT_GT(portB, 0);
  ASSERT_NE(portA, portB);
  Receiver a, b;
  ASSERT_TRUE(a.start(dir, "a", portA, 1));
  ASSERT_TRUE(b.start(dir, "b", portB, 1));
  RunSetup s;
  s.boards = 1;
  s.rate = 2000;
  Dacq d;
  ASSERT_TRUE(d.start(dir, simSettings(s), runNetVars(s, portA))) << d.child.out() << d.child.err();
  auto change = [&](Commands commands) {
    for (const auto& cmd : commands) ASSERT_EQ(d.exec(cmd).exitCode, 0);
    ASSERT_EQ(d.exec({"reread-server"}).exitCode, 0);
  };

  ASSERT_TRUE(goRun(d));
  ASSERT_TRUE(waitUntil([&] { return a.snapshot()[1]["blocks"] > 0; }, 15));
  change(c.during(portB));
  sleepSeconds(0.3);
  stopAndCount(d);
  EXPECT_TRUE(a.child.waitFor("closed: peer closed", 10)) << "the first run's stream stayed open:\n" << a.child.out();
  const int64_t blocksAtA = a.snapshot()[1]["blocks"];
  change(c.between(portB));

  ASSERT_TRUE(goRun(d));
  if (c.secondRunGoesToB)
    EXPECT_TRUE(waitUntil([&] { return b.snapshot()[1]["blocks"] > 5; }, 15));
  else
    EXPECT_TRUE(waitUntil([&] { return d.stats()[ST_BLOCKS_NOT_SENT] > 5; }, 15));
  std::vector<int64_t> st = stopAndCount(d);
  std::map<int32_t, StreamFigures> fa = a.stop(), fb = b.stop();

  EXPECT_EQ(fa[1]["blocks"], blocksAtA) << "blocks of the second run reached the first run's receiver";
  EXPECT_EQ(fa[1]["connections"], 1);
  EXPECT_EQ(fa[1]["sequence_gaps"], 0);
  if (c.secondRunGoesToB) {
    EXPECT_EQ(fb[1]["connections"], 1);
    EXPECT_EQ(fb[1]["open_messages"], 1);
    EXPECT_EQ(fb[1]["sequence_gaps"], 0) << "the sequence was carried from the first run";
    EXPECT_EQ(fb[1]["blocks"], st[ST_BLOCKS_DELIVERED]);
  } else {
    EXPECT_EQ(fb[1]["connections"], 0);
    EXPECT_EQ(st[ST_BLOCKS_NOT_SENT], st[ST_BLOCKS_DELIVERED]) << "every block of a run without server is unsent";
  }
  EXPECT_EQ(d.terminate(), 16);
}

INSTANTIATE_TEST_SUITE_P(Settings, StreamWithinRun, ::testing::ValuesIn(kStreamCases),
                         [](const ::testing::TestParamInfo<StreamCase>& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------- blocks that never left

struct UnsentCase {
  const char* name;
  int32_t xferOption;
  bool withServer;  // false: TS_Server empty, and DACQ_TxEnable set again after start-up
};

void PrintTo(const UnsentCase& c, std::ostream* os) { *os << c.name; }

class UnsentBlocks : public ::testing::TestWithParam<UnsentCase> {};

// Counters 4 and 5 count hand-overs; 40 and 41 the blocks and bytes among
// them that were never sent. With the receiver down, or no server at all,
// every block is unsent, to the block and the byte. dacq-exec stats names
// both counters.
TEST_P(UnsentBlocks, AreCountedToTheBlockAndByte) {
  const UnsentCase& c = GetParam();
  TempDir dir;
  const int32_t base = freePortBase(2);  // nothing listens there
  ASSERT_GT(base, 0);
  RunSetup s;
  s.boards = 2;
  s.xferOption = c.xferOption;
  s.events = 3000;
  auto netvars = runNetVars(s, base);
  if (!c.withServer) netvars.push_back({"TS_Server", "\""});
  Dacq d;
  ASSERT_TRUE(d.start(dir, simSettings(s), netvars)) << d.child.out() << d.child.err();
  if (!c.withServer) {
    ASSERT_EQ(d.exec({"set", "DACQ_TxEnable", "1"}).exitCode, 0);  // start-up cleared it
  }
  ASSERT_TRUE(goRun(d));
  std::vector<int64_t> st = drainAndStop(d, s.boards, 2 * s.events, 30);
  ASSERT_EQ(st.size(), 128u);
  ASSERT_GT(st[ST_BLOCKS_DELIVERED], 2);
  EXPECT_EQ(st[ST_BLOCKS_NOT_SENT], st[ST_BLOCKS_DELIVERED]);
  EXPECT_EQ(st[ST_BYTES_NOT_SENT], st[ST_BYTES_DELIVERED]);
  std::string shown = d.exec({"stats"}).out;
  EXPECT_TRUE(contains(shown, "output blocks handed over but not sent")) << shown;
  EXPECT_TRUE(contains(shown, "bytes handed over but not sent")) << shown;
  EXPECT_EQ(d.terminate(), 16);
}

INSTANTIATE_TEST_SUITE_P(Receivers, UnsentBlocks,
                         ::testing::Values(UnsentCase{"DownMode1", 1, true}, UnsentCase{"DownMode3", 3, true},
                                           UnsentCase{"DownMode6", 6, true}, UnsentCase{"NoServer", 3, false}),
                         [](const ::testing::TestParamInfo<UnsentCase>& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------- raw-data write failures

struct RawRun {
  const char* file;   // RawDataStorage: a path, "%s" standing for the test folder
  bool failing;       // the file fails during the run
  int64_t blocksKept; // whole blocks it must hold, -1: every block read
};

struct RawCase {
  const char* name;
  const char* prelude;  // shell lines before the system starts
  RawRun runs[2];
  const char* report;   // what the console line of a failing file says
};

void PrintTo(const RawCase& c, std::ostream* os) { *os << c.name; }

const RawCase kRawCases[] = {
    {"DeviceFull", "", {{"/dev/full", true, 0}, {"/dev/full", true, 0}},
     "Writing raw data file /dev/full failed with error 28: No space left on device"},
    // A file size limit of 10 KiB: two blocks go in whole, the third comes out
    // short and is cut off again, the rest fail.
    {"SizeLimitCutsABlock", "trap '' XFSZ; ulimit -f 20", {{"%s/raw1.dat", true, 2}, {"%s/raw2.dat", true, 2}},
     "failed with error 27: File too large"},
    {"DeviceFullThenHealthy", "", {{"/dev/full", true, 0}, {"%s/raw.dat", false, -1}},
     "Writing raw data file /dev/full failed with error 28: No space left on device"},
};

class RawDataWrites : public ::testing::TestWithParam<RawCase> {};

// A failing raw-data file is told once per run, on the console and in the
// log, with the system's text; every block it did not take is counted in 42;
// dacq-exec status says the file is failing while it fails; the file holds
// whole blocks only; and the readout goes on.
TEST_P(RawDataWrites, FailuresAreToldOncePerRunAndCounted) {
  const RawCase& c = GetParam();
  TempDir dir;
  RunSetup s;
  s.boards = 1;
  s.rate = 8000;  // 500 blocks of 16 events a second
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"DACQ_UseReadOutThreads", "1"}, {"DACQ_StatsTime", "1"}})
    ASSERT_EQ(dacqExec(dir.runtime, {"set", name, value}).exitCode, 0);
  Dacq d;
  ASSERT_TRUE(startThroughShell(d, dir, simSettings(s), c.prelude));
  ASSERT_TRUE(d.child.waitFor(READY_LINE, 15)) << d.child.out() << d.child.err();

  int32_t failingRuns = 0;
  for (int32_t run = 0; run < 2; run++) {
    const RawRun& r = c.runs[run];
    std::string file = r.file;
    if (file.find("%s") != std::string::npos) file.replace(file.find("%s"), 2, dir.base);
    ASSERT_EQ(d.exec({"set-string", "RawDataStorage", file}).exitCode, 0);
    ASSERT_EQ(d.exec({"open-raw"}).exitCode, 0);
    ASSERT_TRUE(goRun(d));
    // The readout goes on past the failure (at the first or third block).
    EXPECT_TRUE(waitUntil([&] { return d.stats()[ST_BLOCK_READS] >= 40; }, 20)) << "the readout stopped in run " << run;
    std::string status = d.exec({"status"}).out;
    EXPECT_EQ(contains(status, "raw-data file: failing, error "), r.failing) << "run " << run << ": " << status;
    std::vector<int64_t> st = stopAndCount(d);
    ASSERT_EQ(st.size(), 128u);
    ASSERT_EQ(d.exec({"close-raw"}).exitCode, 0);
    const int64_t kept = r.blocksKept < 0 ? st[ST_BLOCK_READS] : r.blocksKept;
    EXPECT_EQ(st[ST_RAW_NOT_STORED], st[ST_BLOCK_READS] - kept) << "run " << run;
    if (file != "/dev/full") {
      struct stat fs;
      ASSERT_EQ(stat(file.c_str(), &fs), 0);
      EXPECT_EQ(fs.st_size, kept * 4096) << "run " << run << ": the file does not hold whole blocks only";
    }
    if (r.failing) failingRuns++;
    EXPECT_EQ(countLines(d.child.out(), c.report), failingRuns) << "after run " << run << ":\n" << d.child.out();
  }
  EXPECT_EQ(countLines(readFile(dir.runtime + "/messages.log"), c.report), failingRuns);
  EXPECT_EQ(d.terminate(), 16);
}

INSTANTIATE_TEST_SUITE_P(Files, RawDataWrites, ::testing::ValuesIn(kRawCases),
                         [](const ::testing::TestParamInfo<RawCase>& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------- a receiver that stops reading

// A receiver that accepts every connection on its port and then never reads
// nor answers; it keeps the connections open until it goes.
struct StuckReceiver {
  int listenFd = -1;
  std::thread acceptor;
  std::atomic<bool> ending{false};
  std::atomic<int32_t> connections{0};
  std::vector<int> accepted;  // the acceptor's only

  bool start(int32_t port) {
    listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1, small = 4096;
    setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(listenFd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);  // inherited by accepted sockets
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listenFd, 16) != 0) return false;
    acceptor = std::thread([this] {
      while (!ending) {
        pollfd p{listenFd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        accepted.push_back(fd);
        connections++;
      }
    });
    return true;
  }
  ~StuckReceiver() {
    ending = true;
    if (acceptor.joinable()) acceptor.join();
    for (int fd : accepted) close(fd);
    if (listenFd >= 0) close(listenFd);
  }
};

struct StuckCase {
  const char* name;
  int32_t xferOption;
  const char* ending;  // "stop", "reset" (then Go and Stop) or "terminate"
};

void PrintTo(const StuckCase& c, std::ostream* os) { *os << c.name; }

constexpr int32_t kTimeLimitMs = 1000;  // Xfer_TimeLimit of these runs
// Stop: the hand-over in progress and the last flush, each at most the send
// limit and the acknowledgement limit, then the thread's 1 s before closing.
constexpr double kStopBoundSeconds = 2 * 2 * kTimeLimitMs / 1000.0 + 1;
// What a dacq-exec command costs beyond the action itself on a loaded machine
// in a sanitizer build (starting dacq-exec, the system's own exit).
constexpr double kCommandSlackSeconds = 3;

class StuckReceiverCase : public ::testing::TestWithParam<StuckCase> {};

// The board's sends give up after the time limit: the blocks are counted as
// not sent, the stream is closed and reopened for the next block, and Stop,
// Reset (with the Go that follows it) and Terminate end within their bound.
TEST_P(StuckReceiverCase, CannotHoldTheSystem) {
  const StuckCase& c = GetParam();
  TempDir dir;
  const int32_t base = freePortBase(1);
  ASSERT_GT(base, 0);
  StuckReceiver rx;
  ASSERT_TRUE(rx.start(base));
  RunSetup s;
  s.boards = 1;
  s.xferOption = c.xferOption;
  auto netvars = runNetVars(s, base);
  netvars.push_back({"Xfer_TimeLimit", std::to_string(kTimeLimitMs)});
  Dacq d;
  ASSERT_TRUE(d.start(dir, simSettings(s), netvars)) << d.child.out() << d.child.err();
  ASSERT_TRUE(goRun(d));
  // Sends fail on the time limit again and again, with a new connection each time.
  EXPECT_TRUE(waitUntil([&] { return d.stats()[ST_BLOCKS_NOT_SENT] >= 3; }, 30)) << d.child.err();
  EXPECT_GE(rx.connections.load(), 2);
  EXPECT_EQ(d.state(), 2);

  auto started = Clock::now();
  auto seconds = [&] { return std::chrono::duration<double>(Clock::now() - started).count(); };
  const std::string ending = c.ending;
  if (ending == "terminate") {
    RunResult r = d.exec({"terminate"}, 30);
    const double acknowledged = seconds();
    EXPECT_EQ(d.child.waitExit(30), 16);
    printf("[ stuck    ] mode %d: Terminate acknowledged after %.2f s, the system ended after %.2f s (exec %d)\n",
           c.xferOption, acknowledged, seconds(), r.exitCode);
    // A plain Terminate stops the Going run first: the Stop's bound holds.
    EXPECT_LE(seconds(), kStopBoundSeconds + kCommandSlackSeconds) << "Terminate took too long";
    return;
  }
  if (ending == "reset") {
    ASSERT_EQ(d.exec({"reset"}, 30).exitCode, 0);
    EXPECT_LE(seconds(), kCommandSlackSeconds) << "Reset took too long";
    started = Clock::now();
    ASSERT_EQ(d.exec({"go"}, 30).exitCode, 0);  // joins the threads the Reset left
    EXPECT_LE(seconds(), kStopBoundSeconds + kCommandSlackSeconds) << "Go after Reset took too long";
    // The new run's stream is stuck as well (Go cleared the counters).
    EXPECT_TRUE(waitUntil([&] { return d.stats()[ST_BLOCKS_NOT_SENT] >= 1; }, 30)) << d.child.err();
    started = Clock::now();
  }
  ASSERT_EQ(d.exec({"stop"}, 30).exitCode, 0);
  const double stopSeconds = seconds();
  EXPECT_LE(stopSeconds, kStopBoundSeconds + kCommandSlackSeconds) << "Stop took too long";
  d.exec({"int"});
  std::vector<int64_t> st = d.stats();
  ASSERT_EQ(st.size(), 128u);
  printf("[ stuck    ] mode %d, limit %d ms: %lld blocks handed over, %lld not sent, %d connections; "
         "Stop took %.2f s (bound %.1f s)\n",
         c.xferOption, kTimeLimitMs, (long long)st[ST_BLOCKS_DELIVERED], (long long)st[ST_BLOCKS_NOT_SENT],
         rx.connections.load(), stopSeconds, kStopBoundSeconds);
  EXPECT_GE(st[ST_BLOCKS_NOT_SENT], 1);
  EXPECT_LE(st[ST_BLOCKS_NOT_SENT], st[ST_BLOCKS_DELIVERED]);
  const std::string err = d.child.err();
  EXPECT_TRUE(contains(err, c.xferOption == 1 ? "recv() failed" : "send() failed")) << err;
  EXPECT_EQ(d.terminate(), 16);
}

INSTANTIATE_TEST_SUITE_P(Modes, StuckReceiverCase,
                         ::testing::Values(StuckCase{"Mode1Stop", 1, "stop"}, StuckCase{"Mode3Stop", 3, "stop"},
                                           StuckCase{"Mode4ResetGoStop", 4, "reset"},
                                           StuckCase{"Mode6Stop", 6, "stop"},
                                           StuckCase{"Mode3Terminate", 3, "terminate"}),
                         [](const ::testing::TestParamInfo<StuckCase>& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------- leftover signal events

struct EventCase {
  const char* name;
  const char* prelude;  // shell lines planting the leftover; $$ is the system's process id
  const char* event;    // the event the leftover is in the way of
  std::vector<std::string> signalWith;  // a dacq-exec command that needs the event; empty: start-up stops
};

void PrintTo(const EventCase& c, std::ostream* os) { *os << c.name; }

const EventCase kEventCases[] = {
    {"FifoOpenToOthers", "mkfifo -m 0666 \"$VUVIVI_RUNTIME_DIR/Sig$$_INT\"", "INT", {"int"}},
    {"RegularFile", "echo stale > \"$VUVIVI_RUNTIME_DIR/Sig$$_USR1\"", "USR1", {"setup"}},
    {"SymbolicLinkOut", "ln -s \"$VUVIVI_RUNTIME_DIR/../outside\" \"$VUVIVI_RUNTIME_DIR/Sig$$_USR2\"", "USR2",
     {"end-config"}},
    {"Folder", "mkdir \"$VUVIVI_RUNTIME_DIR/Sig$$_USR2\"", "USR2", {}},
};

class LeftoverEvents : public ::testing::TestWithParam<EventCase> {};

// A leftover of an earlier process with the same id is replaced by a fresh
// owner-only FIFO (a link is removed, never its target), and the system
// answers through it; one that cannot be replaced safely stops start-up with
// a clear message and status 1.
TEST_P(LeftoverEvents, AreReplacedOrStopStartUp) {
  const EventCase& c = GetParam();
  TempDir dir;
  ASSERT_EQ(mkdir(dir.runtime.c_str(), 0700), 0);
  const std::string outside = dir.base + "/outside";
  ASSERT_TRUE(writeFile(outside, "keep"));
  Dacq d;
  ASSERT_TRUE(startThroughShell(d, dir, "devices=0", c.prelude));
  const pid_t pid = d.child.pid;
  const std::string path = dir.runtime + "/Sig" + std::to_string(pid) + "_" + c.event;

  if (c.signalWith.empty()) {
    EXPECT_EQ(d.child.waitExit(15), 1) << "start-up went on without its events:\n" << d.child.out();
    EXPECT_TRUE(contains(d.child.err(), "VUVIVI Data Acquisition cannot start: its signal events Sig" +
                                            std::to_string(pid) + "_INT, Sig" + std::to_string(pid) + "_USR1 and Sig" +
                                            std::to_string(pid) + "_USR2 cannot be made"))
        << d.child.err();
    EXPECT_FALSE(contains(d.child.out(), READY_LINE));
    EXPECT_LT(countLines(d.child.out(), "wait error"), 2);
    EXPECT_EQ(getInt(dir.runtime, "PID_EXEC"), 0);
    struct stat st;
    EXPECT_TRUE(lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) << "the folder was not left as it was";
    return;
  }
  ASSERT_TRUE(d.child.waitFor(READY_LINE, 15)) << d.child.out() << d.child.err();
  struct stat st;
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(d.exec(c.signalWith, 10).exitCode, 0) << "the system could not be signalled through " << path;
  EXPECT_EQ(readFile(outside), "keep");
  EXPECT_EQ(d.terminate(), 16);
}

INSTANTIATE_TEST_SUITE_P(Leftovers, LeftoverEvents, ::testing::ValuesIn(kEventCases),
                         [](const ::testing::TestParamInfo<EventCase>& p) { return std::string(p.param.name); });

}  // namespace
