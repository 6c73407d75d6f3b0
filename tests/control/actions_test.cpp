// The dispatch and the run-state machine on the main thread: the transitions
// of Go, Setup, Stop, Reset, Hold, Release and Resume with the hold word, the
// acknowledgement, INT, the re-read of the server and the connection queries.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "acquisition/acquisition.h"
#include "control/control.h"
#include "monitor/monitor.h"
#include "tests/support/dacq_process.h"

namespace {

// Runs dispatchSignal directly on the test's thread, without signal events or a main loop. The run
// state lives in globals that outlast a test, so SetUp puts it back to Initial and not held.
class Dispatch : public testing::Test {
 protected:
  void SetUp() override {
    processId = int32_t(getpid());
    testing::internal::CaptureStdout();
    netvarsInit();
    // Ends the capture and drops whatever netvarsInit printed, so it doesn't mix with the test
    // output.
    testing::internal::GetCapturedStdout();
    runState = 0;
    readoutPause = 0;
  }
  // Sends one user signal through dispatchSignal as the main loop would and
  // returns what it printed.
  std::string send(int32_t signal, int32_t code) {
    // Both shared words are filled as a requester would leave them. currentSignal is then set by
    // hand, which is otherwise the work of waitForSignal.
    execActionVar->store(code);
    execSignalVar->store(signal);
    currentSignal = signal;
    testing::internal::CaptureStdout();
    dispatchSignal();
    return testing::internal::GetCapturedStdout();
  }
};

// The values waitForSignal leaves in currentSignal for these two events. INT is 1, and 0 means
// that no signal came.
constexpr int32_t USR1 = 2, USR2 = 3;

// The rows form one continuous run: each starts in the state the row before it left, so moving or
// removing a row changes what the later ones must expect.
TEST_F(Dispatch, RunStateMachine) {
  struct Step {
    const char* id;
    int32_t signal, code;
    // runState is 0 for Initial, 1 for Stopped and 2 for Going, and readoutPause is 2 while held.
    // dacqState equals runState except after a Setup from Initial, which publishes 1 and leaves
    // runState at 0. That is why the Go after it is still refused.
    int32_t runState, readoutPause, dacqState;  // after the action
  } steps[] = {
      {"Go from Initial is refused", USR1, 2, 0, 0, 0},
      {"Hold outside Going does nothing", USR2, 23, 0, 0, 0},
      {"Setup publishes 1, runState stays 0", USR1, 3, 0, 0, 1},
      {"Go after Setup alone is refused", USR1, 2, 0, 0, 1},
      {"Stop from Initial", USR1, 1, 1, 0, 1},
      {"Go from Stopped", USR1, 2, 2, 0, 2},
      {"Hold", USR2, 23, 2, 2, 2},
      {"Hold while held", USR2, 23, 2, 2, 2},
      {"Go while held only releases", USR1, 2, 2, 0, 2},
      {"Hold again", USR2, 23, 2, 2, 2},
      {"Release", USR2, 24, 2, 0, 2},
      {"Release while not held", USR2, 24, 2, 0, 2},
      {"Hold for resume", USR2, 23, 2, 2, 2},
      {"Resume a held run", USR2, 7, 2, 0, 2},
      {"Resume a run that is not held", USR2, 7, 2, 0, 2},
      {"Setup while Going does nothing", USR1, 3, 2, 0, 2},
      {"Reset from Going", USR1, 9, 1, 0, 1},
      {"Go after Reset", USR1, 2, 2, 0, 2},
      {"Hold before Stop", USR2, 23, 2, 2, 2},
      {"Stop while held lifts the hold", USR1, 1, 1, 0, 1},
      {"Resume while Stopped does nothing", USR2, 7, 1, 0, 1},
      {"Reset from Stopped", USR1, 9, 1, 0, 1},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.id);
    send(s.signal, s.code);
    EXPECT_EQ(runState.load(), s.runState);
    EXPECT_EQ(readoutPause.load(), s.readoutPause);
    EXPECT_EQ(dacqStateVar->load(), s.dacqState);
    // A request is acknowledged by clearing both words, also when the action was refused or had
    // nothing to do. A requester waiting for the zero would otherwise wait forever.
    EXPECT_EQ(execSignalVar->load(), 0);
    EXPECT_EQ(execActionVar->load(), 0);
  }
}

// Go after a Reset of a Going run waits for the Reset's threads before it
// clears the counters: what their last pass counts (its flush, the blocks
// left in its ring) belongs to the run that ended, not to the new one.
TEST_F(Dispatch, GoAfterResetClearsTheCountersOnlyOnceTheOldThreadsEnded) {
  send(USR1, 1);  // Stop from Initial: Stopped
  runState = 1;
  statsClear();
  // Stands in for a readout thread of the ended run. The 100 ms keep it alive while Go starts, so
  // its late count arrives during Go. If Go cleared the counters before joining, counter 4 would
  // end at 3 and not at 0.
  threadHandle[1] = std::thread([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    statsAdd(4, 3);  // the old run's last blocks, handed over late
  });
  send(USR1, 2);  // Go
  EXPECT_FALSE(threadHandle[1].joinable()) << "Go did not join the old thread";
  EXPECT_EQ(statsValue(4), 0) << "the old run's blocks were counted in the new run";
  send(USR1, 1);  // Stop
  // A std::thread that is still joinable when it is destroyed or assigned over ends the process,
  // so nothing may be left running here.
  if (threadHandle[1].joinable()) threadHandle[1].join();
}

TEST_F(Dispatch, ResetPrintsItsStateAndStopFromInitialIsSilent) {
  // Must come first, because only here is the state still Initial. The Reset after it starts from
  // Stopped.
  EXPECT_EQ(send(USR1, 1), "");
  EXPECT_EQ(send(USR1, 9), "VUVIVI state now Reset\n");
  EXPECT_EQ(send(USR2, 4), "End of configuration\n");
}

TEST_F(Dispatch, IntPublishesAndClearsOnlyItsOwnSignal) {
  statsReset();
  statsCounters[0].counter[3].store(42);
  // A negative value at a high index shows that the sign is kept and that publishing reaches well
  // past the first counters.
  statsCounters[0].counter[120].store(-7);
  // A USR1 request is still pending while an INT is handled. The counters must be published, but
  // both words belong to the other request and have to stay for it.
  execActionVar->store(7);
  execSignalVar->store(2);
  currentSignal = 1;
  dispatchSignal();
  EXPECT_EQ(execSignalVar->load(), 2);  // not an INT acknowledgement
  EXPECT_EQ(execActionVar->load(), 7);
  EXPECT_EQ(statsSlots[3]->load(), 42);
  EXPECT_EQ(statsSlots[120]->load(), -7);

  // Now the pending signal is INT itself, so its word is cleared. The action word keeps its 7,
  // unlike with USR1 and USR2, where both are cleared.
  execSignalVar->store(1);
  dispatchSignal();
  EXPECT_EQ(execSignalVar->load(), 0);
  EXPECT_EQ(execActionVar->load(), 7);
}

TEST_F(Dispatch, TraceLevelOneShowsTheActionLine) {
  struct Row {
    int32_t trace, signal, code;
    // The action line belongs to level 1 exactly and is missing at level 2 as well as at 0. The
    // message for an undefined action doesn't depend on the level.
    const char* printed;
  } rows[] = {
      {1, USR1, 0, "received SIGUSR1 - action 0\n"},
      {1, USR2, 17, "received SIGUSR2 - action 17\n"},
      {1, USR1, 14, "received SIGUSR1 - action 14\nUndefined action requested SIGUSR1 (14)\n"},
      {2, USR1, 0, ""},
      {2, USR2, 26, "Undefined action requested SIGUSR2 (26)\n"},
      {0, USR2, -3, "Undefined action requested SIGUSR2 (-3)\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.trace) + "/" + std::to_string(r.code));
    traceVar->store(r.trace);
    EXPECT_EQ(send(r.signal, r.code), r.printed);
  }
  // The variable outlives the test, and a level left in it could add lines to output compared
  // elsewhere.
  traceVar->store(0);
}

TEST_F(Dispatch, RereadServerReplacesPortZeroInTheCopyOnly) {
  assignNetString("TS_Server", "receiver.local");
  assignNetInt("TS_Port", 0, 1, 0);
  // Code 3 copies server and port from the store into tsServer and tsPort. A port of 0 becomes
  // 10305 in the copy, while the store is read back below and must still hold 0.
  send(USR2, 3);
  EXPECT_STREQ(tsServer, "receiver.local");
  EXPECT_EQ(tsPort.load(), 10305);
  int32_t port = -1;
  readNetInt("TS_Port", 0, 1, &port);
  EXPECT_EQ(port, 0);
  assignNetInt("TS_Port", 0, 1, 7001);
  assignNetString("TS_Server", "");
  send(USR2, 3);
  EXPECT_STREQ(tsServer, "");
  EXPECT_EQ(tsPort.load(), 7001);
}

TEST_F(Dispatch, ConnectionQueriesReplyAndDisableInModeFour) {
  struct Row {
    const char* id;
    int32_t code, mode, ebMode;
    int32_t txAfter, ebTxAfter;
  } rows[] = {
      {"transfer query in mode 4", 20, 4, 4, 0, 1},
      {"transfer query in mode 3", 20, 3, 3, 1, 1},
      {"event-builder query in EB mode 4", 21, 3, 4, 1, 0},
      {"event-builder query in EB mode 3", 21, 4, 3, 1, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.id);
    xferOption = r.mode;
    ebXferOption = r.ebMode;
    txEnableVar->store(1);
    ebTxEnableVar->store(1);
    // Old text is put in place so that the "0" checked below can only come from the reply.
    strcpy(execParameterVar, "previous text");
    send(USR2, r.code);
    EXPECT_STREQ(execParameterVar, "0");  // no connection on stream 1
    EXPECT_EQ(txEnableVar->load(), r.txAfter);
    EXPECT_EQ(ebTxEnableVar->load(), r.ebTxAfter);
  }
  xferOption = 3;
  ebXferOption = 3;
}

}  // namespace

namespace {

TEST(SignalEvents, AnEventThatCannotBeCreatedMakesEveryWaitFail) {
  processId = 424242;  // a name no other test uses
  std::string log = dacqtest::inProcessRuntime + "/messages.log";
  mkdir(dacqtest::inProcessRuntime.c_str(), 0700);
  // A folder of the event's name is not a leftover that may be removed.
  mkdir((dacqtest::inProcessRuntime + "/Sig424242_USR1").c_str(), 0700);
  // The log is appended to by other tests too, so the searches start at its present end.
  size_t mark = dacqtest::readFile(log).size();
  testing::internal::CaptureStdout();
  EXPECT_EQ(createSignalEvents(), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Creating Signal Events\nFinished with errors\n");
  EXPECT_NE(dacqtest::readFile(log).find(" 9 5 Creating event SigUSR1 failed with error 17: File exists\n", mark),
            std::string::npos);

  // Starts from a leftover USR2, so the 0 afterwards proves that a failed wait resets the signal
  // and doesn't repeat the last one.
  currentSignal = 3;
  waitForSignal();
  EXPECT_EQ(currentSignal, 0);
  EXPECT_NE(dacqtest::readFile(log).find(" 9 5 wait error failed with error 9: Bad file descriptor\n", mark),
            std::string::npos);
  eventRemoveAll();
  // The folder was made by this test, so the test removes it. If it stayed, creating events under
  // this process number would fail again.
  rmdir((dacqtest::inProcessRuntime + "/Sig424242_USR1").c_str());
}

TEST(SignalEvents, CreatedWaitedForAndTaken) {
  processId = 434343;
  testing::internal::CaptureStdout();
  EXPECT_EQ(createSignalEvents(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Creating Signal Events\nDone\n");
  // With no event set the wait still returns, leaving 0, so a loop around it keeps running.
  waitForSignal();
  EXPECT_EQ(currentSignal, 0);
  // USR2 is set first but USR1 is delivered first, so the order is fixed by the event and not by
  // arrival. Each wait takes one event and leaves the other pending, and the last wait finds none.
  ASSERT_EQ(eventSet("Sig434343_USR2"), 0);
  ASSERT_EQ(eventSet("Sig434343_USR1"), 0);
  waitForSignal();
  EXPECT_EQ(currentSignal, 2);
  waitForSignal();
  EXPECT_EQ(currentSignal, 3);
  waitForSignal();
  EXPECT_EQ(currentSignal, 0);
  eventRemoveAll();
}

}  // namespace
