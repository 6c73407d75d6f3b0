// Console and message reporting: bounded formatting and length, the direct
// console write (a terminal only), both system-error reports with their cuts,
// and whole lines when several threads print at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "control/control.h"
#include "tests/support/dacq_process.h"

namespace {

TEST(FormatBounded, CutsAndRefuses) {
  struct Row {
    const char* id;
    // The size includes the terminator. "hello 42" has 8 characters, so 9 fits exactly, and 8
    // keeps "hello 4" and reports the cut. A size of 0 or above INT_MAX is refused before the
    // buffer is touched.
    size_t n;
    uint32_t status;
    const char* text;  // the buffer afterwards; nullptr: untouched
  } rows[] = {
      {"fits with room", 10, 0, "hello 42"},
      {"fits exactly", 9, 0, "hello 42"},
      {"one character too many", 8, STATUS_BUFFER_TOO_SMALL, "hello 4"},
      {"room for the terminator only", 1, STATUS_BUFFER_TOO_SMALL, ""},
      {"no room at all", 0, STATUS_INVALID_ARG, nullptr},
      {"largest size accepted", size_t(INT_MAX), 0, "hello 42"},
      {"size above the largest", size_t(INT_MAX) + 1, STATUS_INVALID_ARG, nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.id);
    char buffer[16];
    // The fill makes stray writes visible: untouched bytes still read X afterwards.
    memset(buffer, 'X', sizeof buffer);
    EXPECT_EQ(formatBounded(buffer, r.n, "hello %d", 42), r.status);
    if (r.text) {
      EXPECT_STREQ(buffer, r.text);
      // Where the size reaches past the terminator, the next byte must still be X, so the rest
      // isn't padded. For size 10 that is buffer[9]. For smaller sizes the comparison asks
      // nothing.
      EXPECT_EQ(buffer[strlen(r.text) + 1], r.n > strlen(r.text) + 1 ? 'X' : buffer[strlen(r.text) + 1]);
    } else {
      EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(sizeof buffer, 'X'));
    }
  }
}

TEST(BoundedLength, FindsTheTerminatorWithinN) {
  char text[100] = "abc";
  struct Row {
    size_t n;
    uint32_t status;
    // The terminator has to lie within n, so "abc" needs 4 and is refused at 3. On refusal the
    // output isn't written and keeps the 77 set before the call.
    size_t length;
  } rows[] = {{100, 0, 3}, {4, 0, 3}, {3, STATUS_INVALID_ARG, 77}, {0, STATUS_INVALID_ARG, 77}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.n);
    size_t length = 77;
    EXPECT_EQ(boundedLength(text, r.n, &length), r.status);
    EXPECT_EQ(length, r.length);
  }
  size_t length = 77;
  EXPECT_EQ(boundedLength("", 1, &length), 0u);
  EXPECT_EQ(length, 0u);
}

// A pseudo-terminal in raw mode: the slave stands in for the console.
struct Pty {
  // The slave is handed out as standard output, and the test reads from the master what arrived
  // there.
  int master = -1, slave = -1;
  Pty() {
    // O_NOCTTY keeps the pair from becoming the controlling terminal of the test process.
    master = posix_openpt(O_RDWR | O_NOCTTY);
    grantpt(master);
    unlockpt(master);
    slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    termios t;
    tcgetattr(slave, &t);
    // Without raw mode the terminal would turn each \n into \r\n, and the exact comparisons would
    // fail.
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
  }
  ~Pty() {
    close(slave);
    close(master);
  }
  // Everything readable within ms.
  std::string drain(int ms = 100) {
    std::string got;
    pollfd p{master, POLLIN, 0};
    // The limit applies to each silence, not to the whole call: every chunk that arrives starts
    // the wait again.
    while (poll(&p, 1, ms) > 0) {
      char b[4096];
      ssize_t n = read(master, b, sizeof b);
      // After a hang-up poll keeps reporting the descriptor as ready, so an end or error must
      // leave the loop.
      if (n <= 0) break;
      got.append(b, size_t(n));
    }
    return got;
  }
};

// Runs f with standard output on fd, then puts standard output back.
template <typename F>
void withStdout(int fd, F f) {
  // Text still buffered belongs to the old target and must leave before the switch. The second
  // flush, after f, does the same for its output before the old target returns.
  fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  dup2(fd, STDOUT_FILENO);
  f();
  fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
}

// Returns only what was logged after an earlier logSize(), because the log file is shared by the
// tests of this process.
std::string logTail(size_t from) {
  return dacqtest::readFile(dacqtest::inProcessRuntime + "/messages.log").substr(from);
}
size_t logSize() { return dacqtest::readFile(dacqtest::inProcessRuntime + "/messages.log").size(); }

TEST(SystemErrorReport, GoesToConsoleAndLogger) {
  Pty pty;
  size_t mark = logSize();
  withStdout(pty.slave, [] {
    // Set inside the redirected part, right before the report, so that the calls that switch the
    // output can't replace the error code.
    platformSetLastError(2);
    reportSystemError("Creating event SigUSR1");
  });
  // The system's text keeps its own line break, and the report adds one.
  EXPECT_EQ(pty.drain(), "Creating event SigUSR1 failed with error 2: No such file or directory\n\n");
  std::string log = logTail(mark);
  EXPECT_NE(log.find(" " + std::to_string(getpid()) +
                     " 9 5 Creating event SigUSR1 failed with error 2: No such file or directory\n"),
            std::string::npos)
      << log;
}

TEST(SystemErrorReport, LongReportsAreCutToTheirBuffers) {
  std::string what(300, 'w');
  Pty pty;
  size_t mark = logSize();
  withStdout(pty.slave, [&] {
    platformSetLastError(13);
    reportSystemError(what.c_str());
  });
  // The 300 letters alone overfill the buffer, so the error text and the line break are both lost
  // on the console. The log line has the same 159 letters but still ends properly. The
  // console-only report below keeps 254.
  EXPECT_EQ(pty.drain(), std::string(159, 'w'));
  EXPECT_NE(logTail(mark).find(" 9 5 " + std::string(159, 'w') + "\n"), std::string::npos);

  mark = logSize();
  withStdout(pty.slave, [&] {
    platformSetLastError(13);
    reportSystemErrorToConsole(what.c_str());
  });
  EXPECT_EQ(pty.drain(), std::string(254, 'w'));
  EXPECT_EQ(logTail(mark), "");  // console only
}

TEST(SystemErrorReport, UnknownCodeHasAnEmptyText) {
  Pty pty;
  withStdout(pty.slave, [] {
    platformSetLastError(987654);
    reportSystemErrorToConsole("SetThreadPriority");
  });
  // One line break here, against two for a known code: the missing system text brings none, and
  // the report adds its own.
  EXPECT_EQ(pty.drain(), "SetThreadPriority failed with error 987654: \n");
}

TEST(ConsoleWrite, ReachesATerminalButNotAFile) {
  Pty pty;
  withStdout(pty.slave, [] { consolePrintf("stream %d opened\n", 3); });
  EXPECT_EQ(pty.drain(), "stream 3 opened\n");

  dacqtest::TempRuntime tmp;
  mkdir(tmp.dir.c_str(), 0700);
  std::string path = tmp.dir + "/out";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  withStdout(fd, [] {
    consolePrintf("not for a file\n");
    printf("formatted print\n");
  });
  close(fd);
  // Both calls ran with the file as standard output, and only the printf text got there.
  EXPECT_EQ(dacqtest::readFile(path), "formatted print\n");
}

// Threads print at once through both ways, into a terminal; every line must
// arrive whole. Runs in a child so that its standard output is the terminal.
TEST(ConsoleWrite, LinesFromSeveralThreadsNeverInterleave) {
  constexpr int threads = 6, lines = 300, width = 120;
  Pty pty;
  // The child has its own standard output and buffering mode, so the changes below don't reach the
  // test runner.
  pid_t child = fork();
  if (child == 0) {
    dup2(pty.slave, STDOUT_FILENO);
    // Line buffering hands each printf line to the terminal at its line break, so it competes with
    // the direct writes.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++) {
      ts.emplace_back([t] {
        std::string body(width, char('a' + t));
        for (int i = 0; i < lines; i++) {
          // Threads B, D and F write directly, A, C and E through stdio, so lines of both kinds
          // meet.
          if (t % 2) {
            consolePrintf("%c %s\n", 'A' + t, body.c_str());
          } else {
            printf("%c %s\n", 'A' + t, body.c_str());
          }
        }
      });
    }
    for (auto& t : ts) t.join();
    fflush(stdout);
    // _exit skips the exit handlers inherited from the test program. It doesn't flush stdio
    // either, hence the flush before it.
    _exit(0);
  }
  std::string got;
  // Reads while the child prints, because a full terminal buffer would block it. The loop ends
  // once the child has exited and nothing more arrives, or after 20 silent rounds of 50 ms in a
  // row.
  for (int idle = 0; idle < 20;) {
    std::string part = pty.drain(50);
    got += part;
    int status;
    if (part.empty() && waitpid(child, &status, WNOHANG) == child) break;
    idle = part.empty() ? idle + 1 : 0;
  }
  waitpid(child, nullptr, WNOHANG);
  std::map<char, int> count;
  std::istringstream in(got);
  std::string line;
  while (std::getline(in, line)) {
    // A whole line is 122 characters: the letter, a space and 120 copies of its lower-case form. A
    // line broken into by another fails on length or content, and the counts at the end show that
    // none was lost.
    ASSERT_EQ(line.size(), size_t(width + 2)) << line;
    char id = line[0];
    ASSERT_EQ(line, std::string(1, id) + " " + std::string(width, char(id - 'A' + 'a')));
    count[id]++;
  }
  for (int t = 0; t < threads; t++) EXPECT_EQ(count[char('A' + t)], lines) << char('A' + t);
}

}  // namespace
