// Named events, the message log, the runtime folder checks and the error texts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "tests/support/dacq_process.h"

using dacqtest::RunResult;

namespace {

// Tests the platform layer through what it leaves behind: events as FIFOs in the in-process
// runtime folder, the message log as a file there, and folder checks through the exit code and
// error output of a dacq-exec child. The event and log tests share that one folder, so event names
// carry a different prefix in each place, and the log test looks only at text added after it
// began. The folder test works in a temporary folder of its own, and the error text test calls the
// functions directly.
std::string inRuntime(const std::string& name) { return dacqtest::inProcessRuntime + "/" + name; }

TEST(Events, TakenOnceInTheirOrder) {
  // The position in this array is what eventWaitAny returns: 0 for INT, 1 for USR1, 2 for USR2.
  int32_t h[3] = {eventCreate("SigTest_INT"), eventCreate("SigTest_USR1"), eventCreate("SigTest_USR2")};
  for (int32_t x : h) ASSERT_GE(x, 0);
  struct stat st;
  ASSERT_EQ(lstat(inRuntime("SigTest_USR1").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(eventWaitAny(h, 3, 1), EVENT_WAIT_TIMEOUT);
  // USR2 set three times and INT once: INT first, then USR2 once, then nothing.
  for (const char* name : {"SigTest_USR2", "SigTest_USR2", "SigTest_INT", "SigTest_USR2"})
    ASSERT_EQ(eventSet(name), 0) << name;
  // The lowest index wins, not the earliest set: USR2 was set first, yet 0 comes out first. The
  // three USR2 sets count as one, so the third wait times out.
  EXPECT_EQ(eventWaitAny(h, 3, 1), 0);
  EXPECT_EQ(eventWaitAny(h, 3, 1), 2);
  EXPECT_EQ(eventWaitAny(h, 3, 1), EVENT_WAIT_TIMEOUT);

  // Set from another thread while waiting.
  std::thread setter([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    eventSet("SigTest_USR1");
  });
  int32_t got = EVENT_WAIT_TIMEOUT;
  // Ends at the first result that is not a timeout. The set may come before, between or during
  // waits, since it stays pending until taken.
  for (int i = 0; i < 2000 && got == EVENT_WAIT_TIMEOUT; i++) got = eventWaitAny(h, 3, 1);
  setter.join();
  EXPECT_EQ(got, 1);

  // Creating an existing event opens it: a set through one is taken through the other.
  int32_t again = eventCreate("SigTest_USR1");
  ASSERT_GE(again, 0);
  ASSERT_EQ(eventSet("SigTest_USR1"), 0);
  // The result is an index into the array passed, so the event that was 1 in h is 0 here.
  EXPECT_EQ(eventWaitAny(&again, 1, 1), 0);
}

TEST(Events, FailuresAreReported) {
  // Cleared so that the ENOENT below must come from this eventSet and not from an earlier call.
  errno = 0;
  EXPECT_EQ(eventSet("SigNobody_USR1"), -1);
  EXPECT_EQ(errno, ENOENT);
  ASSERT_EQ(mkfifo(inRuntime("SigUnheld_USR1").c_str(), 0600), 0);
  EXPECT_EQ(eventSet("SigUnheld_USR1"), -1);  // nobody holds it open
  EXPECT_EQ(errno, ENXIO);
  dacqtest::writeFile(inRuntime("SigFile_INT"), "not a FIFO");
  EXPECT_EQ(eventCreate("SigFile_INT"), -1);
  EXPECT_EQ(eventSet("SigFile_INT"), -1);
  EXPECT_EQ(dacqtest::readFile(inRuntime("SigFile_INT")), "not a FIFO");
  // The name becomes a file name in the runtime folder, so one that is empty or contains a slash
  // could name the folder itself or a place elsewhere.
  for (const char* bad : {"", "../escape", "a/b"}) {
    EXPECT_EQ(eventCreate(bad), -1) << bad;
    EXPECT_EQ(errno, EINVAL) << bad;
  }
  // One failed handle among good ones fails the whole wait; it is not skipped.
  int32_t h[3] = {eventCreate("SigPart_INT"), -1, eventCreate("SigPart_USR2")};
  EXPECT_EQ(eventWaitAny(h, 3, 1), EVENT_WAIT_FAILED);
  EXPECT_EQ(errno, EBADF);
}

TEST(Events, RemovedByTheirOwner) {
  ASSERT_GE(eventCreate("SigGone_INT"), 0);
  ASSERT_GE(eventCreate("SigGone_USR1"), 0);
  eventRemoveAll();
  EXPECT_NE(access(inRuntime("SigGone_INT").c_str(), F_OK), 0);
  EXPECT_NE(access(inRuntime("SigGone_USR1").c_str(), F_OK), 0);
  EXPECT_EQ(eventSet("SigGone_INT"), -1);
}

TEST(MessageLog, WholeLinesFromManyThreads) {
  constexpr int threads = 8, messages = 200;
  // The file may already hold lines of this run, so only what follows this size is examined.
  size_t before = dacqtest::readFile(inRuntime("messages.log")).size();
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; t++)
    ts.emplace_back([t] {
      for (int i = 0; i < messages; i++) {
        // Carries a line break inside and one at the end. The log must turn the first into a space
        // and drop the second, or one message would fill several lines.
        std::string text = "thread " + std::to_string(t) + "\nmessage " + std::to_string(i) + "\n";
        msgDefineMessage(0, 11, t % 2 ? 5 : 3, 0, text.c_str());
      }
    });
  for (auto& t : ts) t.join();
  std::string log = dacqtest::readFile(inRuntime("messages.log")).substr(before);
  std::vector<std::vector<int>> seen(threads, std::vector<int>(messages, 0));
  std::istringstream in(log);
  std::string l;
  int lines = 0;
  const std::string who = " " + std::to_string(getpid()) + " 11 ";
  while (std::getline(in, l)) {
    // 2026-12-18T15:49:50.123Z <pid> 11 <severity> thread <t> message <i>
    int year, mon, day, h, m, sec, ms, sev, t, i;
    char z;
    ASSERT_EQ(sscanf(l.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c", &year, &mon, &day, &h, &m, &sec, &ms, &z), 8) << l;
    EXPECT_EQ(z, 'Z');
    // The time stamp takes 24 characters: 10 for the date, 1 for T, 12 for the time with
    // milliseconds, 1 for Z.
    ASSERT_EQ(l.substr(24, who.size()), who) << l;
    char tail[64];
    // The fourth conversion matches only if text follows the message number, so a result of 3
    // means that nothing was run on to it.
    ASSERT_EQ(sscanf(l.c_str() + 24 + who.size(), "%d thread %d message %d%63s", &sev, &t, &i, tail), 3) << l;
    ASSERT_TRUE(t >= 0 && t < threads && i >= 0 && i < messages) << l;
    EXPECT_EQ(sev, t % 2 ? 5 : 3);
    EXPECT_EQ(l, l.substr(0, 24) + who + std::to_string(sev) + " thread " + std::to_string(t) +
                     " message " + std::to_string(i));
    seen[t][i]++;
    lines++;
  }
  EXPECT_EQ(lines, threads * messages);
  // The total alone could hide one lost line behind one doubled line; the count for each message
  // cannot.
  for (int t = 0; t < threads; t++)
    for (int i = 0; i < messages; i++) ASSERT_EQ(seen[t][i], 1) << t << " " << i;
  struct stat st;
  ASSERT_EQ(stat(inRuntime("messages.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(RuntimeFolder, UnsafeFoldersAreRefused) {
  dacqtest::TempRuntime t;
  std::string good = t.base + "/good", link = t.base + "/link", file = t.base + "/file";
  mkdir(good.c_str(), 0755);  // not writable by others: accepted
  symlink(good.c_str(), link.c_str());
  dacqtest::writeFile(file, "x");
  // The umask can take bits away from mkdir's mode but not from chmod's. With a umask of 022,
  // mkdir with 0770 would give 0750, which is not group-writable.
  auto folder = [&](const char* name, mode_t mode) {
    std::string p = t.base + "/" + name;
    mkdir(p.c_str(), 0700);
    chmod(p.c_str(), mode);
    return p;
  };
  struct Row {
    const char* id;
    std::string path;
    const char* why;  // nullptr: accepted
  } rows[] = {
      {"created when missing", t.base + "/fresh", nullptr},
      {"an existing folder of ours", good, nullptr},
      {"trailing slash", good + "/", nullptr},
      {"a symbolic link", link, "it is a symbolic link"},
      {"a symbolic link with a slash", link + "/", "it is a symbolic link"},
      {"group-writable", folder("group", 0770), "it is writable by group or others"},
      {"world-writable", folder("world", 0703), "it is writable by group or others"},
      {"not a folder", file, "it is not a folder"},
      {"missing parent", t.base + "/no/such", "cannot be used"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.id);
    RunResult got = dacqtest::runProgram({dacqtest::binPath("dacq-exec"), "set", "--create", "X", "1"}, r.path);
    if (r.why) {
      EXPECT_EQ(got.exitCode, 1);
      EXPECT_NE(got.err.find("Runtime folder"), std::string::npos) << got.err;
      EXPECT_NE(got.err.find(r.why), std::string::npos) << got.err;
    } else {
      EXPECT_EQ(got.exitCode, 0) << got.err;
    }
  }
  struct stat st;
  ASSERT_EQ(stat((t.base + "/fresh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Only root can give a folder away. Its mode is 0700, so the owner is the only thing left to
  // refuse.
  if (geteuid() == 0) {
    std::string other = folder("other", 0700);
    ASSERT_EQ(chown(other.c_str(), 65534, 65534), 0);
    RunResult got = dacqtest::runProgram({dacqtest::binPath("dacq-exec"), "set", "--create", "X", "1"}, other);
    EXPECT_EQ(got.exitCode, 1);
    EXPECT_NE(got.err.find("it belongs to another user"), std::string::npos) << got.err;
  }
}

TEST(ErrorTexts, SystemTextWithItsLineBreakOrNothing) {
  char text[256];
  EXPECT_STREQ(platformErrorText(2, text, sizeof text), "No such file or directory\n");
  EXPECT_STREQ(platformErrorText(13, text, sizeof text), "Permission denied\n");
  EXPECT_STREQ(platformErrorText(0, text, sizeof text), "");
  EXPECT_STREQ(platformErrorText(-4, text, sizeof text), "");
  EXPECT_STREQ(platformErrorText(987654, text, sizeof text), "");
  char small[8];
  // Eight bytes hold seven characters and the terminator.
  EXPECT_STREQ(platformErrorText(2, small, sizeof small), "No such");
  platformSetLastError(42);
  EXPECT_EQ(platformLastError(), 42);
}

}  // namespace
