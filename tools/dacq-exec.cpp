// dacq-exec: run control of a vuvivi-dacq in the same runtime folder. Reads
// and writes NetVars, sends the INT, USR1 and USR2 signals with their action
// codes or by name, prints what the system replied, and shows status and
// statistics.
//
// Exit status: 0 done; 1 a failure (no system running, a NetVar of the wrong
// kind, a signal that cannot be delivered); 2 bad arguments; 3 no
// acknowledgement in time (or the run-control lock held by another); 4 the
// system refused the action; 5 the system tried the action and it failed.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "runctl/runctl.h"

// Splits the command line into option flags and words, checks the words against the command, and
// then runs that one command. The commands get, set and set-string work directly on the NetVar
// store and need no running system, while status, stats and the named actions first pass through
// runningPid, which ends the program when there is none. Action results flow through finishAction
// and report into exitStatus, which picks the exit code. The helpers help, usage and fail do not
// return, so code after a call to them can rely on the check having passed. Option parsing in main
// sets timeoutSeconds and quiet before anything reads them.
static double timeoutSeconds = 10.0;
// Holds back the reply of an action that was done; errors, the answers of query actions, and the
// output of get, status and stats are printed all the same.
static bool quiet = false;

// The general failure status 1 has no name here: it stands as a plain 1 in the calls to fail, in
// exitStatus and in main.
constexpr int EXIT_USAGE = 2, EXIT_NO_ACK = 3, EXIT_REFUSED = 4, EXIT_FAILED = 5;

// Ends the program with status 0 from inside option parsing, so a wrong option before --help is
// still reported, while anything after it is not looked at.
static void help() {
  printf("usage: dacq-exec [--timeout S] [--quiet] COMMAND [ARGUMENTS]\n"
         "Run control of the vuvivi-dacq of the runtime folder: NetVars, actions, status.\n"
         "\n"
         "NetVars:\n"
         "  get NAME                     print a NetVar\n"
         "  set [--create] [--force] NAME INT\n"
         "  set-string [--create] [--force] NAME TEXT\n"
         "                               set a NetVar of the system (also before it starts);\n"
         "                               --create for a name the system does not know,\n"
         "                               --force for one the system publishes itself\n"
         "Actions (the system's reply is printed):\n");
  // The action list comes from the same kind of table entry that main uses to check argument
  // counts, so the help follows a change of namedActions by itself.
  for (int32_t i = 0; i < namedActionCount; i++) {
    const NamedAction& a = namedActions[i];
    const char* arg = a.argument == RUNCTL_ARG_REQUIRED   ? " TEXT"
                      : a.argument == RUNCTL_ARG_OPTIONAL ? " [TEXT]"
                      : a.argument == RUNCTL_ARG_FILE     ? " FILE"
                      : a.argument == RUNCTL_ARG_OPTIONAL_FILE ? " [FILE]"
                                                               : "";
    std::string word = std::string(a.name) + arg;
    // The table describes arguments but not flags. The --overwrite and --now options are parsed in
    // main, so these two entries are spelled out by hand and must be kept in step with it.
    if (strcmp(a.name, "open-raw") == 0) word = "open-raw [--overwrite] [FILE]";
    if (strcmp(a.name, "terminate") == 0) word = "terminate [--now]";
    // The column is 28 wide and a longer word is not cut: "open-raw [--overwrite] [FILE]" has 29
    // characters and moves its help text one place to the right.
    printf("  %-28s %s\n", word.c_str(), a.help);
  }
  printf("  int | usr1 CODE [TEXT] | usr2 CODE [TEXT]\n"
         "                               a signal with an action code, as it is\n"
         "Status:\n"
         "  status                       run state, hold, boards, streams, raw file, spectra\n"
         "  stats [--watch [--count N]]  the statistics counters and their rates\n"
         "\n"
         "Options:\n"
         "  --timeout S   wait at most S seconds for the acknowledgement (default 10)\n"
         "  --quiet       print nothing when the action is done (errors still go to standard error)\n"
         "  --help, --version\n"
         "\n"
         "Environment: VUVIVI_RUNTIME_DIR, the runtime folder (default /dev/shm/vuvivi-<uid>).\n"
         "Exit status: 0 done, 1 failure (no system, ...), 2 bad arguments, 3 no acknowledgement\n"
         "in time, 4 refused by the system, 5 failed in the system.\n");
  exit(0);
}

// A bad command line: one line naming the problem, exit status 2.
[[noreturn]] __attribute__((format(printf, 1, 2))) static void usage(const char* format, ...) {
  // Messages quote words from the command line, which can be of any length; vsnprintf cuts the
  // text at 511 characters and still terminates it.
  char text[512];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  fprintf(stderr, "dacq-exec: %s (try --help)\n", text);
  exit(EXIT_USAGE);
}

// For errors that are not the command line's fault, so there is no hint at --help. The status
// comes before the format, hence the attribute's positions 2 and 3, which let the compiler check
// the arguments.
[[noreturn]] __attribute__((format(printf, 2, 3))) static void fail(int status, const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  fprintf(stderr, "dacq-exec: %s\n", text);
  exit(status);
}

// Accepts the whole text or nothing, and leaves *value untouched on failure. Base 0 lets the
// prefix choose the notation: "0x10" gives 16, "010" gives 8 and "10" gives 10.
static bool parseInt(const char* text, int32_t* value) {
  if (!text || !*text) return false;
  // strtoll sets errno on overflow but does not clear it on success, so an old error would
  // otherwise make a good number look bad.
  errno = 0;
  char* end = nullptr;
  long long v = strtoll(text, &end, 0);
  // Three separate failures: a number too large for long long (errno), trailing characters as in
  // "12x" (*end), and a number such as 2147483648 that fits long long but not 32 bits.
  if (errno || *end || v < INT32_MIN || v > INT32_MAX) return false;
  *value = int32_t(v);
  return true;
}

static void checkName(const char* name) {
  if (!name[0] || strlen(name) > size_t(NETVAR_NAME_MAX)) usage("a NetVar name has 1 to 31 characters: %s", name);
}

// The integer's value, 0 when it does not exist (it is not created).
static int32_t intValue(const char* name) {
  int32_t elements = 0;
  // The kind must match exactly, so an integer array also yields 0. Callers cannot tell a missing
  // NetVar from one that holds 0.
  if (netVarLookup(name, &elements) != NETVAR_INT) return 0;
  return getNetIntMem(name)->load();
}

// Gives an empty string for a missing NetVar or one of another kind; showStatus relies on this to
// print "none" for the raw-data file.
static std::string stringValue(const char* name) {
  int32_t elements = 0;
  if (netVarLookup(name, &elements) != NETVAR_STRING) return "";
  char text[NETVAR_STRING_BYTES] = {};
  readNetString(name, 0, 1, text, sizeof text);
  return text;
}

// ---------------------------------------------------------------- the running system

// The process id of the running system; exits with status 1 when there is none.
static int32_t runningPid() {
  // Several callers ignore the returned id and use the call purely as a guard. It speaks for the
  // moment of the call; the system can still end afterwards.
  int32_t pid = runctlRunningPid();
  if (pid == 0) {
    // PID_EXEC does not decide whether a system runs, it just selects the message: 0 means none is
    // recorded, another value names a process that is no longer there.
    int32_t recorded = intValue("PID_EXEC");
    if (recorded == 0) fail(1, "no acquisition system is running (PID_EXEC is 0)");
    fail(1, "no acquisition system is running (process %d in PID_EXEC is gone)", recorded);
  }
  return pid;
}

// A missing acknowledgement and a busy run control share one exit status. A status not listed
// falls to the general failure 1.
static int exitStatus(int32_t status) {
  switch (status) {
    case RUNCTL_DONE: return 0;
    case RUNCTL_REFUSED: return EXIT_REFUSED;
    case RUNCTL_FAILED: return EXIT_FAILED;
    case RUNCTL_BAD_ARGUMENT: return EXIT_USAGE;
    case RUNCTL_NO_ACK:
    case RUNCTL_BUSY: return EXIT_NO_ACK;
    default: return 1;
  }
}

// Prints what the system said of the action and returns the exit status: the
// reply on standard output when it was done (not with --quiet), on standard
// error with a closing line when it was refused or failed.
static int report(const char* what, const ActionResult& r) {
  size_t n = strlen(r.reply);
  // Adds a line end when a reply lacks one: "ok" gets it, "ok\n" does not. The test of n comes
  // first because an empty reply has no last character to look at.
  const char* lf = n && r.reply[n - 1] != '\n' ? "\n" : "";
  if (r.status < 0) {
    // With a negative status the reply itself is the error message, so it gets the program's
    // prefix and no closing line.
    fprintf(stderr, "dacq-exec: %s%s", r.reply, lf);
  } else if (r.status == RUNCTL_DONE) {
    if (!quiet && n) printf("%s%s", r.reply, lf);
  } else {
    if (n) fprintf(stderr, "%s%s", r.reply, lf);
    // Every non-negative status other than done and refused is worded as a failure here.
    fprintf(stderr, "dacq-exec: %s %s\n", what, r.status == RUNCTL_REFUSED ? "was refused" : "failed");
  }
  return exitStatus(r.status);
}

// The query actions answer in EXEC_Parameter.
static bool isQuery(int32_t sig, int32_t code) { return sig == 3 && (code == 20 || code == 21); }

// The parameter is printed after the reply for any non-negative status, even a refused one, and
// also with --quiet, since it is the answer that was asked for. Signal 3 is usr2 in main's
// numbering, so "usr2 20" and "usr2 21" are the queries.
static int finishAction(const char* what, int32_t sig, int32_t code, const ActionResult& r) {
  int status = report(what, r);
  if (r.status >= 0 && isQuery(sig, code)) printf("%s\n", r.parameter);
  return status;
}

// ---------------------------------------------------------------- status and statistics

// What the statistics counters count; the other indices stay 0.
static constexpr struct {
  // Position in the DACQ_Stats and DACQ_Rates arrays. The list has gaps, so an entry must be found
  // by this number and not by its place in the table.
  int32_t index;
  const char* meaning;
} counterMeanings[] = {
    {0, "readout calls for a present board that had data ready"},
    {1, "acquisition loop passes that found the run Going"},
    {2, "passes whose readout produced an event of 0 words"},
    {3, "values counted into a spectrum, plus one per trace stored"},
    {4, "output blocks handed over for sending (also when no server is reachable)"},
    {5, "bytes of the output blocks handed over"},
    {6, "empty events refused by the output-block append"},
    {7, "events dropped: longer than an empty output block"},
    {10, "values outside their spectrum, counted in channel 0"},
    {11, "passes that ended without an event"},
    {13, "passes that produced an event"},
    {14, "block hand-overs that returned a non-zero status"},
    {16, "RTDEx block reads"},
    {17, "readout calls for a present board without data ready"},
    {21, "trace samples written in format 3"},
    {22, "failed RTDEx block reads"},
    {23, "trace headers found after skipped cells (fixups)"},
    {24, "blocks in which no further trace header was found"},
    {25, "incomplete events at the end of a block"},
    {26, "modules configured at Go"},
    {27, "modules configured at Go (a second count, kept equal to counter 26)"},
    {28, "trailer word 1 different from its repeat"},
    {29, "trailer word 2 different from its repeat"},
    {31, "events of kind 16"},
    {32, "events of kind 17"},
    {33, "events of kind 18"},
    {34, "kind-16 timestamp steps other than exactly 0x10000"},
    {35, "trailer word 1 with bit 15 set"},
    {36, "trailer word 2 with bit 15 set"},
    {37, "standard-event timestamps that went back by more than 15"},
    {40, "output blocks handed over but not sent (no connection, send failed, time limit)"},
    {41, "bytes handed over but not sent"},
    {42, "raw-data blocks not stored (the raw-data file's write failed)"},
};

// Searches the table from the start. An index in a gap, such as 8 or 9, gets the placeholder text,
// so a counter that unexpectedly moves still shows up in the statistics.
static const char* counterMeaning(int32_t index) {
  for (const auto& c : counterMeanings)
    if (c.index == index) return c.meaning;
  return "(counter without a meaning)";
}

// State 2 is also tested by number in showStatus and main, so a change in the numbering has to
// reach those places too.
static const char* stateName(int32_t state) {
  switch (state) {
    case 0: return "Initial";
    case 1: return "Reset/Stopped";
    case 2: return "Going";
    default: return "unknown";
  }
}

static void showStatus() {
  // Comes before any output: without a running system the store may still hold values of an
  // earlier run, and those must not be shown as current.
  int32_t pid = runningPid();
  int32_t state = intValue("DACQ_State");
  printf("process id: %d\n", pid);
  printf("identification: %s\n", stringValue("EXEC_ID").c_str());
  // The hold flag is read just while Going, so a leftover flag in another state is not reported.
  printf("state: %d %s%s\n", state, stateName(state), state == 2 && intValue("DACQ_Held") ? ", held" : "");
  printf("alive: %d\n", intValue("DACQ_Alive"));
  printf("boards present: %d\n", intValue("DACQ_BoardsPresent"));
  printf("streams connected: %d\n", intValue("DACQ_StreamsConnected"));
  std::string raw = stringValue("DACQ_RawFile");
  printf("raw-data file: %s\n", raw.empty() ? "none" : raw.c_str());
  printf("spectra defined: %d\n", intValue("DACQ_SpectraDefined"));
  int32_t goTime = intValue("DACQ_GoTime");
  if (state == 2 && goTime > 0) {
    long seconds = long(time(nullptr)) - goTime;
    // The start time is compared with the wall clock, which can be set back during a run; a
    // negative duration is shown as 0.
    if (seconds < 0) seconds = 0;
    // For 3725 seconds this prints 1:02:05, from 3725 / 3600 = 1, 62 % 60 = 2 and 3725 % 60 = 5.
    // Hours are not folded into days.
    printf("going for: %ld:%02ld:%02ld\n", seconds / 3600, seconds / 60 % 60, seconds % 60);
  } else {
    printf("going for: not going\n");
  }
  // A raw-data file whose writes fail: the system's error and the blocks it cost.
  if (int32_t code = intValue("DACQ_RawDataError"); code != 0) {
    char text[256];
    platformErrorText(code, text, sizeof text);
    // Cuts the text at its first line end to keep the report on one line. Without a line end,
    // strcspn gives the full length and the terminator is just written again.
    text[strcspn(text, "\n")] = 0;
    printf("raw-data file: failing, error %d: %s (%d blocks not stored)\n", code, text,
           getNetIntArrayMem("DACQ_Stats", 42)->load());
  }
}

// Does no check for a running system itself, so both main and watchStats call runningPid before
// it.
static void showStats() {
  printf("counter       value     rate/s  meaning\n");
  int32_t shown = 0;
  for (int32_t i = 0; i < NETVAR_ARRAY_ELEMENTS; i++) {
    int32_t value = getNetIntArrayMem("DACQ_Stats", i)->load();
    // A counter at 0 is left out together with its rate. Value and rate are read one after the
    // other, so they can belong to slightly different moments.
    if (value == 0) continue;
    int32_t rate = getNetIntArrayMem("DACQ_Rates", i)->load();
    printf("%7d %11d %10d  %s\n", i, value, rate, counterMeaning(i));
    shown++;
  }
  if (shown == 0) printf("all counters are 0\n");
}

// Shows the statistics once a second, count times (0: until interrupted or
// until the system goes away).
static void watchStats(int32_t count) {
  bool terminal = isatty(STDOUT_FILENO);
  for (int32_t round = 0; count <= 0 || round < count; round++) {
    // The pause comes before every round but the first, so the first table appears at once and a
    // count of 3 takes about two seconds, not three.
    if (round > 0) std::this_thread::sleep_for(std::chrono::seconds(1));
    // Repeated in each round because this is what ends an endless watch: when the system goes
    // away, the program exits here with status 1.
    runningPid();
    if (terminal) {
      // Moves the cursor home and clears the screen so that the table is redrawn in place. Output
      // to a file or pipe gets an empty line between rounds instead.
      printf("\033[H\033[2J");
    } else if (round > 0) {
      printf("\n");
    }
    showStats();
    fflush(stdout);
  }
}

// ---------------------------------------------------------------- commands

// set and set-string: the name must be one of the system's NetVars (or
// --create), not one it publishes (or --force), and of the right kind.
static void checkSettable(const char* name, int32_t kind, bool create, bool force) {
  // The name is judged twice, first against the system's own list and then against what the store
  // holds. The flags are independent: --force does not admit an unknown name, and neither flag
  // gets round a mismatch of kinds.
  const SystemNetVar* v = runctlFindNetVar(name);
  if (!v && !create)
    fail(1, "%s is not a NetVar of the system (--create makes a new one)", name);
  if (v && v->published && !force)
    fail(1, "%s is published by the system: setting it would be overwritten or mislead (--force sets it anyway)",
         name);
  // An integer may also be set on an integer array, which is the one exception to equal kinds.
  if (v && v->kind != kind && !(kind == NETVAR_INT && v->kind == NETVAR_INT_ARRAY))
    fail(1, "NetVar %s is not %s", name, kind == NETVAR_STRING ? "a string" : "an integer");
  // Catches names the list does not cover, for example one made earlier as a string with --create
  // and now given to set. A kind of 0 means the name is not stored yet, which is fine.
  int32_t elements = 0, stored = netVarLookup(name, &elements);
  if (stored != 0 && stored != kind && !(kind == NETVAR_INT && stored == NETVAR_INT_ARRAY))
    fail(1, "NetVar %s is not %s", name, kind == NETVAR_STRING ? "a string" : "an integer");
}

static int getCommand(const char* name) {
  checkName(name);
  int32_t elements = 0;
  // The stored kind alone decides the output format, so names that the system does not know can be
  // read too.
  int32_t kind = netVarLookup(name, &elements);
  if (kind == NETVAR_INT) {
    printf("%d\n", getNetIntMem(name)->load());
  } else if (kind == NETVAR_INT_ARRAY) {
    // A longer array is printed up to NETVAR_ARRAY_ELEMENTS values, with nothing to mark the rest.
    int32_t n = elements < NETVAR_ARRAY_ELEMENTS ? elements : NETVAR_ARRAY_ELEMENTS;
    NetInt* first = getNetIntMem(name);  // element 0 of an array of any length
    for (int32_t i = 0; i < n; i++) printf(i ? " %d" : "%d", first[i].load());
    printf("\n");
  } else if (kind == NETVAR_STRING) {
    char text[NETVAR_STRING_BYTES];
    readNetString(name, 0, 1, text, sizeof text);
    printf("%s\n", text);
  } else if (kind == NETVAR_BLOCK) {
    // For a block the number of elements is printed, not its contents.
    printf("%d\n", elements);
  } else {
    fail(1, "no NetVar %s", name);
  }
  return 0;
}

int main(int argc, char** argv) {
  // Must come before the first output. With line buffering, each line leaves the program when it
  // ends even into a pipe, and keeps its order relative to standard error.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<const char*> args;
  bool create = false, force = false, overwrite = false, now = false;
  for (int i = 1; i < argc; i++) {
    const char* a = argv[i];
    if (strcmp(a, "--timeout") == 0) {
      if (i + 1 >= argc) usage("--timeout needs a number of seconds");
      char* end = nullptr;
      timeoutSeconds = strtod(argv[++i], &end);
      // Written as !(x > 0) so that "nan", which strtod accepts, fails as well; "inf" fails the
      // upper limit and an empty text converts to 0 and fails the lower one.
      if (*end || !(timeoutSeconds > 0) || timeoutSeconds > 86400)
        usage("--timeout %s is not a number of seconds between 0 and 86400", argv[i]);
    } else if (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0) {
      help();
    } else if (strcmp(a, "--version") == 0) {
      printf("dacq-exec %s\n", RUNCTL_RELEASE);
      return 0;
    } else if (strcmp(a, "--quiet") == 0 || strcmp(a, "-q") == 0) {
      quiet = true;
    } else if (strcmp(a, "--create") == 0) {
      create = true;
    } else if (strcmp(a, "--force") == 0) {
      force = true;
    } else if (strcmp(a, "--overwrite") == 0) {
      overwrite = true;
    } else if (strcmp(a, "--now") == 0) {
      now = true;
    } else if (strcmp(a, "--watch") == 0 || strcmp(a, "--count") == 0 || a[0] != '-' || !a[1] ||
               (a[1] >= '0' && a[1] <= '9') || !args.empty()) {
      // Once a command word is there, unrecognised words with a dash are kept, so a text may start
      // with one and stats can judge its own options. Before the command, "--watch" would itself
      // become the command and be rejected as unknown.
      args.push_back(a);  // a word, a negative number, or an option of stats
    } else {
      usage("unknown option %s", a);
    }
  }
  if (args.empty()) usage("no command");
  std::string cmd = args[0];
  size_t n = args.size();
  // Shared by set, usr1 and usr2, whose checks below fill it in. For int it stays 0 and is sent as
  // the code.
  int32_t value = 0;
  // A flag given to the wrong command is an error and not silently ignored, so nobody believes
  // that --force or --now had an effect.
  auto onlyFor = [&](bool flag, const char* option, bool allowed) {
    if (flag && !allowed) usage("%s does not go with %s", option, cmd.c_str());
  };
  const bool setting = cmd == "set" || cmd == "set-string";
  onlyFor(create, "--create", setting);
  onlyFor(force, "--force", setting);
  onlyFor(overwrite, "--overwrite", cmd == "open-raw");
  onlyFor(now, "--now", cmd == "terminate");

  // Arguments first, so that a bad command line is status 2 whatever the folder.
  if (cmd == "get" && n != 2) usage("get takes one NetVar name");
  if (cmd == "set" && n != 3) usage("set takes a NetVar name and an integer");
  // The comma operator runs checkName for its exit on a bad name, then parseInt decides the
  // condition and stores the number for later.
  if (cmd == "set" && (checkName(args[1]), !parseInt(args[2], &value)))
    usage("set: %s is not a 32-bit integer", args[2]);
  if (cmd == "set-string" && n != 3) usage("set-string takes a NetVar name and a text");
  if ((cmd == "int" || cmd == "status") && n != 1) usage("%s takes no argument", cmd.c_str());
  if ((cmd == "usr1" || cmd == "usr2") && (n < 2 || n > 3)) usage("%s takes a code and an optional text", cmd.c_str());
  if ((cmd == "usr1" || cmd == "usr2") && !parseInt(args[1], &value))
    usage("%s: %s is not a 32-bit integer code", cmd.c_str(), args[1]);
  // Null for a word outside the action table. After the check of known, a command that is not one
  // of the built-in words has a non-null action, and the end of main depends on that when it uses
  // action->name.
  const NamedAction* action = runctlFindAction(cmd.c_str());
  const bool known = action || cmd == "get" || setting || cmd == "int" || cmd == "usr1" || cmd == "usr2" ||
                     cmd == "status" || cmd == "stats";
  if (!known) usage("unknown command %s", cmd.c_str());
  if (action) {
    // The count n includes the command word: no argument means n is 1, an optional one allows 1 or
    // 2, and a required one needs exactly 2.
    bool optional = action->argument == RUNCTL_ARG_OPTIONAL || action->argument == RUNCTL_ARG_OPTIONAL_FILE;
    if (action->argument == RUNCTL_ARG_NONE && n != 1) usage("%s takes no argument", cmd.c_str());
    if (optional && n > 2) usage("%s takes at most one argument", cmd.c_str());
    if (!optional && action->argument != RUNCTL_ARG_NONE && n != 2) usage("%s takes one argument", cmd.c_str());
    if (action->argument == RUNCTL_ARG_OPTIONAL_FILE && n == 2 && strlen(args[1]) >= 96)
      usage("the raw-data file name has at most 95 characters");
  }
  for (size_t i = 1; i < n; i++)
    if (strlen(args[i]) >= size_t(NETVAR_STRING_BYTES)) usage("a text has at most 255 characters");
  if (!runtimeDir()) return 1;
  if (netVarOpenStore() != 0) return 1;

  if (cmd == "get") return getCommand(args[1]);
  if (cmd == "set") {
    checkSettable(args[1], NETVAR_INT, create, force);
    assignNetInt(args[1], 0, 1, value);
    int32_t elements = 0;
    // assignNetInt's outcome is judged by looking the name up again: kind 0 means that it did not
    // get into the store.
    if (netVarLookup(args[1], &elements) == 0) fail(1, "NetVar %s could not be stored", args[1]);
    return 0;
  }
  if (cmd == "set-string") {
    checkName(args[1]);
    checkSettable(args[1], NETVAR_STRING, create, force);
    assignNetString(args[1], args[2]);
    int32_t elements = 0;
    if (netVarLookup(args[1], &elements) == 0) fail(1, "NetVar %s could not be stored", args[1]);
    return 0;
  }
  if (cmd == "int" || cmd == "usr1" || cmd == "usr2") {
    // These are run control's own numbers 1 to 3, not the operating system's signal numbers;
    // finishAction expects the same numbering.
    int32_t sig = cmd == "int" ? 1 : cmd == "usr1" ? 2 : 3;
    ActionResult r;
    runctlSend(sig, value, n == 3 ? args[2] : nullptr, timeoutSeconds, &r);
    return finishAction(cmd.c_str(), sig, value, r);
  }
  if (cmd == "status") {
    showStatus();
    return 0;
  }
  if (cmd == "stats") {
    bool watch = false;
    int32_t count = 0;
    // The options may come in either order. --count also consumes the following word, hence the
    // extra i++, and a missing, non-numeric or non-positive N ends in the usage error.
    for (size_t i = 1; i < n; i++) {
      if (strcmp(args[i], "--watch") == 0) {
        watch = true;
      } else if (strcmp(args[i], "--count") == 0 && i + 1 < n && parseInt(args[i + 1], &count) &&
                 count > 0) {
        i++;
      } else {
        usage("stats takes [--watch [--count N]], N above 0");
      }
    }
    if (count > 0 && !watch) usage("--count goes with --watch");
    // Stands after the option checks, so a wrong stats option is reported as such even when no
    // system runs.
    runningPid();
    if (watch) {
      watchStats(count);
    } else {
      showStats();
    }
    return 0;
  }
  runningPid();
  const char* text = n == 2 ? args[1] : nullptr;
  ActionResult r;
  if (cmd == "terminate" && !now && intValue("DACQ_State") == 2) {
    // A Going run is stopped first, so that its last blocks are sent.
    runctlAction("stop", nullptr, timeoutSeconds, &r);
    // If the stop is not confirmed as done, terminate is not sent and the stop's result becomes
    // the exit status. The 2 and 1 serve the query test in finishAction, which they do not match.
    if (r.status != RUNCTL_DONE) return finishAction("stop before terminate", 2, 1, r);
    // Printed now because r is used again for the terminate action below.
    if (!quiet && r.reply[0]) printf("%s", r.reply);
  }
  // Opening a raw file has its own call because the overwrite choice must go along, and
  // runctlAction takes no such flag.
  if (cmd == "open-raw") {
    runctlOpenRaw(text, overwrite, timeoutSeconds, &r);
  } else {
    runctlAction(action->name, text, timeoutSeconds, &r);
  }
  // Passing the table's signal and code lets a named action that is a query print its answer just
  // as the same action sent through usr2 does.
  return finishAction(action->name, action->signal, action->code, r);
}
