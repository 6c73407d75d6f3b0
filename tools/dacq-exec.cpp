// dacq-exec: run control of a vuvivi-dacq in the same runtime folder. Reads
// and writes NetVars, sends the INT, USR1 and USR2 signals with their action
// codes, waits for the acknowledgement, and shows status and statistics.
//
// Exit status: 0 done; 1 no system running, a NetVar of the wrong kind, or a
// signal that cannot be delivered; 2 bad arguments; 3 no acknowledgement in time.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "runctl/runctl.h"

static double timeoutSeconds = 10.0;

[[noreturn]] static void usage(const char* problem) {
  if (problem) fprintf(stderr, "dacq-exec: %s\n", problem);
  fprintf(stderr,
          "usage: dacq-exec [--timeout S] COMMAND\n"
          "  get NAME | set NAME INT | set-string NAME TEXT\n"
          "  int | usr1 CODE [TEXT] | usr2 CODE [TEXT]\n"
          "  stop | go | setup | reset | read-spectra FILE | clear-stats | release-all\n"
          "  define-spectrum TEXT | release-spectrum NAME | clear-config\n"
          "  reread-server | end-config | resume | open-raw [FILE] | close-raw\n"
          "  trace-on | trace-off | scan-table TEXT | query-tx | query-eb\n"
          "  terminate | hold | release\n"
          "  status | stats [--watch [--count N]]\n"
          "Waits at most S seconds (default 10) for the acknowledgement.\n"
          "Exit status: 0 done, 1 no system or failure, 2 bad arguments, 3 no acknowledgement.\n");
  exit(2);
}

[[noreturn]] __attribute__((format(printf, 2, 3))) static void fail(int status, const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  fprintf(stderr, "dacq-exec: %s\n", text);
  exit(status);
}

static bool parseInt(const char* text, int32_t* value) {
  if (!text || !*text) return false;
  errno = 0;
  char* end = nullptr;
  long long v = strtoll(text, &end, 0);
  if (errno || *end || v < INT32_MIN || v > INT32_MAX) return false;
  *value = int32_t(v);
  return true;
}

static void checkName(const char* name) {
  if (!name[0] || strlen(name) > size_t(NETVAR_NAME_MAX)) usage("a NetVar name has 1 to 31 characters");
}

// The integer's value, 0 when it does not exist (it is not created).
static int32_t intValue(const char* name) {
  int32_t elements = 0;
  if (netVarLookup(name, &elements) == 0) return 0;
  return getNetIntMem(name)->load();
}

// ---------------------------------------------------------------- the running system

// The process id of the running system; exits with status 1 when there is none.
static int32_t runningPid() {
  int32_t pid = runctlRunningPid();
  if (pid == 0) {
    int32_t recorded = intValue("PID_EXEC");
    if (recorded == 0) fail(1, "no acquisition system is running (PID_EXEC is 0)");
    fail(1, "no acquisition system is running (process %d in PID_EXEC is gone)", recorded);
  }
  return pid;
}

// The exit status of a run-control result: 0 done, 1 no system or failure,
// 2 bad arguments, 3 no acknowledgement in time or the lock held by another.
static int exitStatus(int32_t status) {
  switch (status) {
    case RUNCTL_DONE: return 0;
    case RUNCTL_BAD_ARGUMENT: return 2;
    case RUNCTL_NO_ACK:
    case RUNCTL_BUSY: return 3;
    default: return 1;
  }
}

// Prints what the system said of the action and returns the exit status.
static int report(const ActionResult& r) {
  if (r.status < 0) {
    fprintf(stderr, "dacq-exec: %s\n", r.reply);
    return exitStatus(r.status);
  }
  if (r.reply[0]) printf("%s%s", r.reply, r.reply[strlen(r.reply) - 1] == '\n' ? "" : "\n");
  return exitStatus(r.status);
}

// ---------------------------------------------------------------- status and statistics

// What the statistics counters count; the other indices stay 0.
static constexpr struct {
  int32_t index;
  const char* meaning;
} counterMeanings[] = {
    {0, "readout calls for a present board that had data ready"},
    {1, "acquisition loop passes that found the run Going"},
    {2, "passes whose readout produced an event of 0 words"},
    {3, "values counted into a spectrum, plus one per trace stored"},
    {4, "output blocks delivered"},
    {5, "bytes delivered"},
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
    {27, "modules configured at Go"},
    {28, "trailer word 1 different from its repeat"},
    {29, "trailer word 2 different from its repeat"},
    {31, "events of kind 16"},
    {32, "events of kind 17"},
    {33, "events of kind 18"},
    {34, "kind-16 timestamp steps other than exactly 0x10000"},
    {35, "trailer word 1 with bit 15 set"},
    {36, "trailer word 2 with bit 15 set"},
    {37, "standard-event timestamps that went back by more than 15"},
};

static const char* counterMeaning(int32_t index) {
  for (const auto& c : counterMeanings)
    if (c.index == index) return c.meaning;
  return "(counter without a meaning)";
}

static const char* stateName(int32_t state) {
  switch (state) {
    case 0: return "Initial";
    case 1: return "Reset/Stopped";
    case 2: return "Going";
    default: return "unknown";
  }
}

static void showStatus() {
  int32_t pid = runningPid();
  char id[NETVAR_STRING_BYTES] = {};
  int32_t elements = 0;
  if (netVarLookup("EXEC_ID", &elements) == NETVAR_STRING) readNetString("EXEC_ID", 0, 1, id, sizeof id);
  int32_t state = intValue("DACQ_State");
  printf("process id: %d\n", pid);
  printf("identification: %s\n", id);
  printf("state: %d %s\n", state, stateName(state));
  printf("alive: %d\n", intValue("DACQ_Alive"));
}

static void showStats() {
  printf("counter       value     rate/s  meaning\n");
  int32_t shown = 0;
  for (int32_t i = 0; i < NETVAR_ARRAY_ELEMENTS; i++) {
    int32_t value = getNetIntArrayMem("DACQ_Stats", i)->load();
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
    if (round > 0) std::this_thread::sleep_for(std::chrono::seconds(1));
    runningPid();
    if (terminal) {
      printf("\033[H\033[2J");
    } else if (round > 0) {
      printf("\n");
    }
    showStats();
    fflush(stdout);
  }
}

// ---------------------------------------------------------------- commands

// The query actions answer in EXEC_Parameter.
static bool isQuery(int32_t sig, int32_t code) { return sig == 3 && (code == 20 || code == 21); }

static int runSignal(int32_t sig, int32_t code, const char* text) {
  ActionResult r;
  runctlSend(sig, code, text, timeoutSeconds, &r);
  int status = report(r);
  if (r.status >= 0 && isQuery(sig, code)) printf("%s\n", r.parameter);
  return status;
}

static int runAction(const NamedAction& a, const char* text) {
  ActionResult r;
  runctlAction(a.name, text, timeoutSeconds, &r);
  int status = report(r);
  if (r.status >= 0 && isQuery(a.signal, a.code)) printf("%s\n", r.parameter);
  return status;
}

static int getCommand(const char* name) {
  checkName(name);
  int32_t elements = 0;
  int32_t kind = netVarLookup(name, &elements);
  if (kind == NETVAR_INT) {
    printf("%d\n", getNetIntMem(name)->load());
  } else if (kind == NETVAR_INT_ARRAY) {
    int32_t n = elements < NETVAR_ARRAY_ELEMENTS ? elements : NETVAR_ARRAY_ELEMENTS;
    NetInt* first = getNetIntMem(name);  // element 0 of an array of any length
    for (int32_t i = 0; i < n; i++) printf(i ? " %d" : "%d", first[i].load());
    printf("\n");
  } else if (kind == NETVAR_STRING) {
    char text[NETVAR_STRING_BYTES];
    readNetString(name, 0, 1, text, sizeof text);
    printf("%s\n", text);
  } else if (kind == NETVAR_BLOCK) {
    printf("%d\n", elements);
  } else {
    fail(1, "no NetVar %s", name);
  }
  return 0;
}

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<const char*> args;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--timeout") == 0) {
      if (i + 1 >= argc) usage("--timeout needs a number of seconds");
      char* end = nullptr;
      timeoutSeconds = strtod(argv[++i], &end);
      if (*end || !(timeoutSeconds > 0) || timeoutSeconds > 86400) usage("bad --timeout");
    } else if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      usage(nullptr);
    } else {
      args.push_back(argv[i]);
    }
  }
  if (args.empty()) usage("no command");
  std::string cmd = args[0];
  size_t n = args.size();
  int32_t value = 0;

  // Arguments first, so that a bad command line is status 2 whatever the folder.
  if (cmd == "get" && n != 2) usage("get NAME");
  if (cmd == "set" && (n != 3 || (checkName(args[1]), !parseInt(args[2], &value))))
    usage("set NAME INT (a 32-bit integer)");
  if (cmd == "set-string" && n != 3) usage("set-string NAME TEXT");
  if ((cmd == "int" || cmd == "status") && n != 1) usage("this command takes no argument");
  if ((cmd == "usr1" || cmd == "usr2") && (n < 2 || n > 3 || !parseInt(args[1], &value)))
    usage("usr1|usr2 CODE [TEXT], CODE a 32-bit integer");
  if (!runtimeDir()) return 1;
  if (netVarOpenStore() != 0) return 1;

  if (cmd == "get") return getCommand(args[1]);
  if (cmd == "set") {
    int32_t elements = 0, kind = netVarLookup(args[1], &elements);
    if (kind == NETVAR_STRING || kind == NETVAR_BLOCK) fail(1, "NetVar %s is not an integer", args[1]);
    assignNetInt(args[1], 0, 1, value);
    if (netVarLookup(args[1], &elements) == 0) fail(1, "NetVar %s could not be stored", args[1]);
    return 0;
  }
  if (cmd == "set-string") {
    checkName(args[1]);
    if (strlen(args[2]) >= size_t(NETVAR_STRING_BYTES)) usage("the text has at most 255 characters");
    int32_t elements = 0, kind = netVarLookup(args[1], &elements);
    if (kind != 0 && kind != NETVAR_STRING) fail(1, "NetVar %s is not a string", args[1]);
    assignNetString(args[1], args[2]);
    if (netVarLookup(args[1], &elements) == 0) fail(1, "NetVar %s could not be stored", args[1]);
    return 0;
  }
  if (cmd == "int") return runSignal(1, 0, nullptr);
  if (cmd == "usr1" || cmd == "usr2") {
    if (n == 3 && strlen(args[2]) >= size_t(NETVAR_STRING_BYTES)) usage("the text has at most 255 characters");
    return runSignal(cmd == "usr1" ? 2 : 3, value, n == 3 ? args[2] : nullptr);
  }
  if (cmd == "status") {
    showStatus();
    return 0;
  }
  if (cmd == "stats") {
    bool watch = false;
    int32_t count = 0;
    for (size_t i = 1; i < n; i++) {
      if (strcmp(args[i], "--watch") == 0) {
        watch = true;
      } else if (strcmp(args[i], "--count") == 0 && i + 1 < n && parseInt(args[i + 1], &count) &&
                 count > 0) {
        i++;
      } else {
        usage("stats [--watch [--count N]]");
      }
    }
    if (count > 0 && !watch) usage("--count goes with --watch");
    runningPid();
    if (watch) {
      watchStats(count);
    } else {
      showStats();
    }
    return 0;
  }
  if (const NamedAction* a = runctlFindAction(cmd.c_str())) {
    bool optional = a->argument == RUNCTL_ARG_OPTIONAL || a->argument == RUNCTL_ARG_OPTIONAL_FILE;
    if ((a->argument == RUNCTL_ARG_NONE && n != 1) || (optional && n > 2) || (!optional && a->argument != RUNCTL_ARG_NONE && n != 2))
      usage("wrong number of arguments");
    const char* text = n == 2 ? args[1] : nullptr;
    if (a->argument == RUNCTL_ARG_OPTIONAL_FILE && text && strlen(text) >= 96)
      usage("the raw-data file name has at most 95 characters");
    if (text && strlen(text) >= size_t(NETVAR_STRING_BYTES)) usage("the text has at most 255 characters");
    runningPid();
    return runAction(*a, text);
  }
  usage("unknown command");
}
