// The run-control client library against a stand-in system in this process:
// argument checks, no system, the reply channel (outcome, reply text, the
// answer in EXEC_Parameter), a system without a reply channel, files made
// absolute, no acknowledgement in time and the lock held by another.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "runctl/runctl.h"
#include "tests/support/dacq_process.h"

namespace {

// Answers the actions sent to this process as the system's main thread does:
// publishes the reply (when publishReply), then acknowledges.
class StandInSystem {
 public:
  // The test sets the plain fields between actions; the serving thread reads them only once
  // EXEC_Signal is non-zero, and runctlAction returns after the acknowledgement, so the two sides
  // take turns.
  int32_t outcome = RUNCTL_DONE;
  std::string reply = "answered\n";
  bool publishReply = true;
  // Atomic because serve() polls it on every pass, even while no action is pending and the test
  // flips it.
  std::atomic<bool> acknowledge{true};
  std::string seenParameter, seenRawFile;
  int32_t seenAction = -1;

  // The events and the reply block are set up before PID_EXEC names this process, and the thread
  // starts last, so serve() finds everything it uses in place.
  StandInSystem() {
    pid = int32_t(getpid());
    for (int32_t i = 0; i < 3; i++)
      handles[i] = eventCreate(("Sig" + std::to_string(pid) + "_" + suffix[i]).c_str());
    assignNetBlock(RUNCTL_REPLY_VAR, 0, RUNCTL_REPLY_BYTES, 0);
    assignNetInt("PID_EXEC", 0, 1, pid);
    thread = std::thread([this] { serve(); });
  }
  // The thread must be joined before the events are removed, because serve() waits on them.
  // PID_EXEC goes back to 0 so that later tests see no system.
  ~StandInSystem() {
    stopping = true;
    thread.join();
    assignNetInt("PID_EXEC", 0, 1, 0);
    eventRemoveAll();
  }

 private:
  static constexpr const char* suffix[3] = {"INT", "USR1", "USR2"};
  int32_t pid = 0;
  int32_t handles[3] = {-1, -1, -1};
  std::atomic<bool> stopping{false};
  std::thread thread;

  void serve() {
    while (!stopping) {
      int32_t r = eventWaitAny(handles, 3, 5);
      // The client writes everything before EXEC_Signal: reading it orders the rest.
      if (r < 0 || !acknowledge || getNetIntMem("EXEC_Signal")->load() == 0) continue;
      char text[NETVAR_STRING_BYTES];
      readNetString("EXEC_Parameter", 0, 1, text, sizeof text);
      // Copied now, because the same variable carries the answer back and is overwritten below.
      seenParameter = text;
      readNetString("RawDataStorage", 0, 1, text, sizeof text);
      seenRawFile = text;
      seenAction = getNetIntMem("EXEC_Action")->load();
      // The text and the outcome are stored before the serial goes up, so whoever sees the new
      // serial finds both complete.
      if (publishReply) {
        char* block = static_cast<char*>(getNetBlockMem(RUNCTL_REPLY_VAR));
        snprintf(block, RUNCTL_REPLY_BYTES, "%s", reply.c_str());
        getNetIntMem(RUNCTL_OUTCOME_VAR)->store(outcome);
        getNetIntMem(RUNCTL_SERIAL_VAR)->fetch_add(1);
      }
      assignNetString("EXEC_Parameter", "42");
      getNetIntMem("EXEC_Action")->store(0);
      // Clearing EXEC_Signal is the acknowledgement and has to come last: the client may read the
      // reply and the answer as soon as it sees 0.
      getNetIntMem("EXEC_Signal")->store(0);
    }
  }
};

TEST(Runctl, ArgumentsAreCheckedBeforeAnythingIsSent) {
  struct Case {
    const char* action;
    const char* text;
    const char* reply;
  } cases[] = {
      {"no-such-action", nullptr, "unknown action no-such-action"},
      {"go", "now", "go takes no argument"},
      {"define-spectrum", nullptr, "define-spectrum needs an argument"},
      {"read-spectra", nullptr, "read-spectra needs an argument"},
      {"read-spectra", "", "read-spectra needs a file name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    ActionResult r;
    EXPECT_EQ(runctlAction(c.action, c.text, 1, &r), RUNCTL_BAD_ARGUMENT);
    EXPECT_EQ(r.status, RUNCTL_BAD_ARGUMENT);
    EXPECT_STREQ(r.reply, c.reply);
  }
  ActionResult r;
  // The path is already absolute and 96 characters long, so its own length gets it refused,
  // whatever the working directory.
  EXPECT_EQ(runctlAction("open-raw", ("/" + std::string(95, 'r')).c_str(), 1, &r), RUNCTL_BAD_ARGUMENT);
  EXPECT_EQ(runctlSend(2, 10, std::string(256, 't').c_str(), 1, &r), RUNCTL_BAD_ARGUMENT);
  EXPECT_EQ(runctlSend(4, 1, nullptr, 1, &r), RUNCTL_BAD_ARGUMENT);
}

TEST(Runctl, NoSystemWhenPidExecIsZeroOrGone) {
  ASSERT_EQ(netVarOpenStore(), 0);
  assignNetInt("PID_EXEC", 0, 1, 0);
  ActionResult r;
  EXPECT_EQ(runctlRunningPid(), 0);
  EXPECT_EQ(runctlAction("go", nullptr, 1, &r), RUNCTL_NO_SYSTEM);
  EXPECT_NE(std::string(r.reply).find("PID_EXEC is 0"), std::string::npos) << r.reply;

  pid_t child = fork();
  // _exit skips the exit handlers and stdio buffers inherited from the test process.
  if (child == 0) _exit(0);
  // Reaping the child matters: an unreaped one is a zombie whose process id still exists, so it
  // would not count as gone.
  waitpid(child, nullptr, 0);
  assignNetInt("PID_EXEC", 0, 1, child);
  EXPECT_EQ(runctlRunningPid(), 0);
  EXPECT_EQ(runctlSend(3, 23, nullptr, 1, &r), RUNCTL_NO_SYSTEM);
  EXPECT_NE(std::string(r.reply).find("is gone"), std::string::npos) << r.reply;
  assignNetInt("PID_EXEC", 0, 1, 0);
}

TEST(Runctl, TheSystemsOutcomeReplyAndAnswerComeBack) {
  ASSERT_EQ(netVarOpenStore(), 0);
  StandInSystem system;
  EXPECT_EQ(runctlRunningPid(), int32_t(getpid()));
  for (int32_t outcome : {RUNCTL_DONE, RUNCTL_REFUSED, RUNCTL_FAILED}) {
    SCOPED_TRACE(outcome);
    system.outcome = outcome;
    system.reply = "reply " + std::to_string(outcome) + "\nsecond line\n";
    ActionResult r;
    EXPECT_EQ(runctlAction("define-spectrum", "S 1 2 0 0 16", 5, &r), outcome);
    EXPECT_EQ(system.seenAction, 10);
    EXPECT_EQ(system.seenParameter, "S 1 2 0 0 16");
    EXPECT_EQ(std::string(r.reply), system.reply);
    EXPECT_STREQ(r.parameter, "42");
  }
  // A system that publishes no reply: done, with an empty reply.
  system.publishReply = false;
  // This outcome is never stored, and the loop's last pass left RUNCTL_FAILED in the shared
  // variable. Getting RUNCTL_DONE shows that a stale outcome is not taken for a new one.
  system.outcome = RUNCTL_FAILED;
  ActionResult r;
  EXPECT_EQ(runctlAction("query-tx", nullptr, 5, &r), RUNCTL_DONE);
  EXPECT_STREQ(r.reply, "");
  EXPECT_STREQ(r.parameter, "42");
}

TEST(Runctl, FileArgumentsAreMadeAbsolute) {
  ASSERT_EQ(netVarOpenStore(), 0);
  StandInSystem system;
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ActionResult r;
  ASSERT_EQ(runctlAction("read-spectra", "defs.txt", 5, &r), RUNCTL_DONE) << r.reply;
  // A relative name is resolved against the caller's folder: run from /tmp, defs.txt is sent as
  // /tmp/defs.txt.
  EXPECT_EQ(system.seenParameter, std::string(cwd) + "/defs.txt");
  ASSERT_EQ(runctlAction("open-raw", "run.raw", 5, &r), RUNCTL_DONE) << r.reply;
  // open-raw hands over its file in RawDataStorage, not in EXEC_Parameter.
  EXPECT_EQ(system.seenRawFile, std::string(cwd) + "/run.raw");
  EXPECT_EQ(system.seenAction, 8);
  ASSERT_EQ(runctlAction("open-raw", "/abs/x.raw", 5, &r), RUNCTL_DONE) << r.reply;
  EXPECT_EQ(system.seenRawFile, "/abs/x.raw");
}

TEST(Runctl, NoAcknowledgementAndABusyLockEndAtTheLimit) {
  ASSERT_EQ(netVarOpenStore(), 0);
  StandInSystem system;
  system.acknowledge = false;
  ActionResult r;
  EXPECT_EQ(runctlAction("hold", nullptr, 0.2, &r), RUNCTL_NO_ACK);
  EXPECT_NE(std::string(r.reply).find("no acknowledgement"), std::string::npos) << r.reply;
  // The unanswered request is still pending; it is withdrawn before acknowledging resumes, or
  // serve() would answer it late.
  getNetIntMem("EXEC_Signal")->store(0);
  system.acknowledge = true;

  // flock locks belong to the open file description, so this separate open conflicts with the
  // client's even within one process.
  int fd = open((dacqtest::inProcessRuntime + "/exec.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  EXPECT_EQ(runctlAction("hold", nullptr, 0.2, &r), RUNCTL_BUSY);
  EXPECT_NE(std::string(r.reply).find("held"), std::string::npos) << r.reply;
  // Closing the only descriptor releases the lock, so the next action gets through.
  close(fd);
  EXPECT_EQ(runctlAction("hold", nullptr, 5, &r), RUNCTL_DONE) << r.reply;
}

}  // namespace
