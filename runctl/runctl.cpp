// Run-control client: the table of named actions, finding the running system,
// the run-control lock, sending one action and reading back its reply.
#include "runctl/runctl.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "platform/platform.h"

// The code is unique only together with its signal: code 3 is setup under signal 2 (USR1) but
// reread-server under signal 3 (USR2). Names must stay unique, because the lookup returns the
// first match. Two rows are repeated as literals further down: send() tests for 3/22 (terminate)
// and runctlOpenRaw sends 3/8 (open-raw), so a change here has to be made there too.
const NamedAction namedActions[] = {
    {"stop", 2, 1, RUNCTL_ARG_NONE, "stop the run (blocks flushed, streams closed)"},
    {"go", 2, 2, RUNCTL_ARG_NONE, "start a run (from Reset/Stopped only); clears the counters"},
    {"setup", 2, 3, RUNCTL_ARG_NONE, "find and set up the boards, clear the spectra table (not while Going)"},
    {"read-spectra", 2, 4, RUNCTL_ARG_FILE, "define the spectra of a definition file"},
    {"clear-stats", 2, 7, RUNCTL_ARG_NONE, "clear the statistics counters"},
    {"release-all", 2, 8, RUNCTL_ARG_NONE, "release every spectrum"},
    {"reset", 2, 9, RUNCTL_ARG_NONE, "put the run state to Reset"},
    {"define-spectrum", 2, 10, RUNCTL_ARG_REQUIRED, "define (and zero) one spectrum: NAME GROUP ITEM OFFSET SHIFT CHANNELS"},
    {"release-spectrum", 2, 11, RUNCTL_ARG_REQUIRED, "release the named spectrum"},
    {"clear-config", 2, 12, RUNCTL_ARG_NONE, "clear the hardware configuration"},
    {"reread-server", 3, 3, RUNCTL_ARG_NONE, "read TS_Server and TS_Port again"},
    {"end-config", 3, 4, RUNCTL_ARG_NONE, "mark the end of the configuration"},
    {"resume", 3, 7, RUNCTL_ARG_NONE, "resume a held run"},
    {"open-raw", 3, 8, RUNCTL_ARG_OPTIONAL_FILE, "store raw blocks in the file (default: RawDataStorage)"},
    {"close-raw", 3, 9, RUNCTL_ARG_NONE, "close the raw-data file"},
    {"trace-on", 3, 13, RUNCTL_ARG_NONE, "print every transfer"},
    {"trace-off", 3, 14, RUNCTL_ARG_NONE, "stop printing transfers"},
    {"scan-table", 3, 16, RUNCTL_ARG_REQUIRED, "scanning-table control with the text"},
    {"query-tx", 3, 20, RUNCTL_ARG_NONE, "query the transfer connection of stream 1"},
    {"query-eb", 3, 21, RUNCTL_ARG_NONE, "query the event-builder connection"},
    {"terminate", 3, 22, RUNCTL_ARG_NONE, "end the acquisition system"},
    {"hold", 3, 23, RUNCTL_ARG_NONE, "hold the readout of a Going run"},
    {"release", 3, 24, RUNCTL_ARG_NONE, "release a held readout"},
};
// The header declares the array without a bound, so sizeof works only here; other sources need
// this count to walk the table.
const int32_t namedActionCount = int32_t(sizeof namedActions / sizeof namedActions[0]);

// Every NetVar the system creates or reads (kinds as in the store).
const SystemNetVar systemNetVars[] = {
    {"PID_EXEC", NETVAR_INT, 1},             {"EXEC_ID", NETVAR_STRING, 1},
    {"TS_Server", NETVAR_STRING, 0},         {"TS_Port", NETVAR_INT, 0},
    {"EB_Server", NETVAR_STRING, 0},         {"EB_Port", NETVAR_INT, 0},
    {"EXEC_Action", NETVAR_INT, 1},          {"EXEC_Signal", NETVAR_INT, 1},
    {"EXEC_Parameter", NETVAR_STRING, 0},    {"EXEC_Response", NETVAR_BLOCK, 1},
    {"DACQ_TxEnable", NETVAR_INT, 0},        {"DACQ_EBTxEnable", NETVAR_INT, 0},
    {"DACQ_IgnoreNullEvents", NETVAR_INT, 0}, {"DACQ_HistEnable", NETVAR_INT, 0},
    {"DACQ_HistMode", NETVAR_INT, 0},        {"DACQ_SpectraMapped", NETVAR_INT, 1},
    {"DACQ_Trace", NETVAR_INT, 0},           {"DACQ_RawMode", NETVAR_INT, 0},
    {"DACQ_RdOutEnable", NETVAR_INT, 0},     {"Output_BufferSize", NETVAR_INT, 0},
    {"Format_Option", NETVAR_INT, 0},        {"Xfer_Option", NETVAR_INT, 0},
    {"EBXfer_Option", NETVAR_INT, 0},        {"DACQ_Alive", NETVAR_INT, 1},
    {"DACQ_State", NETVAR_INT, 1},           {"DACQ_TestMode", NETVAR_INT, 0},
    {"DACQ_DebugMode1", NETVAR_INT, 0},      {"DACQ_DebugMode2", NETVAR_INT, 0},
    {"DACQ_DebugMode3", NETVAR_INT, 0},      {"DACQ_DebugMode4", NETVAR_INT, 0},
    {"DACQ_ReadOutOption", NETVAR_INT, 0},   {"DACQ_DataOption", NETVAR_INT, 0},
    {"DACQ_UseGroup", NETVAR_INT, 0},        {"DACQ_UseReadOutThreads", NETVAR_INT, 0},
    {"DACQ_MultFactor", NETVAR_INT, 0},      {"DACQ_DelayTicks", NETVAR_INT, 0},
    {"DACQ_PollTicks", NETVAR_INT, 0},       {"DACQ_PushEnable", NETVAR_INT, 0},
    {"Xfer_Priority", NETVAR_INT, 0},        {"Xfer_Overlap", NETVAR_INT, 0},
    {"DACQ_StatsTime", NETVAR_INT, 0},       {"DACQ_Stats", NETVAR_INT_ARRAY, 1},
    {"DACQ_Rates", NETVAR_INT_ARRAY, 1},     {"DACQ_GroupBase", NETVAR_INT, 0},
    {"DACQ_SYNCGroupBase", NETVAR_INT, 0},   {"ScanTable", NETVAR_INT, 0},
    {"DACQ_GREATWordOrder", NETVAR_INT, 0},  {"RawDataStorage", NETVAR_STRING, 0},
    {"SIM_Events", NETVAR_INT_ARRAY, 1},     {"EXEC_Reply", NETVAR_BLOCK, 1},
    {"EXEC_Outcome", NETVAR_INT, 1},         {"EXEC_ReplySerial", NETVAR_INT, 1},
    {"DACQ_Held", NETVAR_INT, 1},            {"DACQ_BoardsPresent", NETVAR_INT, 1},
    {"DACQ_StreamsConnected", NETVAR_INT, 1}, {"DACQ_SpectraDefined", NETVAR_INT, 1},
    {"DACQ_GoTime", NETVAR_INT, 1},          {"DACQ_RawFile", NETVAR_STRING, 1},
    {"DACQ_RawIndex", NETVAR_INT, 0},        {"SIM_Replay", NETVAR_STRING, 0},
    {"Xfer_TimeLimit", NETVAR_INT, 0},       {"DACQ_RawDataError", NETVAR_INT, 1},
};
const int32_t systemNetVarCount = int32_t(sizeof systemNetVars / sizeof systemNetVars[0]);

// Linear, case-sensitive search. The pointer returned leads into the constant table, so it stays
// valid and must not be freed.
const SystemNetVar* runctlFindNetVar(const char* name) {
  if (!name) return nullptr;
  for (const SystemNetVar& v : systemNetVars)
    if (strcmp(v.name, name) == 0) return &v;
  return nullptr;
}

const NamedAction* runctlFindAction(const char* name) {
  if (!name) return nullptr;
  for (const NamedAction& a : namedActions)
    if (strcmp(a.name, name) == 0) return &a;
  return nullptr;
}

// Values from 0 up are the system's own outcome, negative ones are found on the client's side. The
// result is a literal, also for a number not listed, so callers can print it unchecked.
const char* runctlStatusName(int32_t status) {
  switch (status) {
    case RUNCTL_DONE: return "done";
    case RUNCTL_REFUSED: return "refused";
    case RUNCTL_FAILED: return "failed";
    case RUNCTL_NO_SYSTEM: return "no system";
    case RUNCTL_NO_ACK: return "no acknowledgement";
    case RUNCTL_NOT_SIGNALLED: return "not signalled";
    case RUNCTL_BUSY: return "busy";
    case RUNCTL_BAD_ARGUMENT: return "bad argument";
    case RUNCTL_ENDED: return "ended";
    default: return "unknown";
  }
}

namespace {

// Sets the status and the reply text of *r; returns the status.
__attribute__((format(printf, 3, 4))) int32_t finish(ActionResult* r, int32_t status, const char* format, ...) {
  // Only status and reply are written; parameter keeps what it had, which is why callers clear the
  // result first.
  r->status = status;
  va_list args;
  va_start(args, format);
  // A longer message is cut to fit reply and still ends in a zero. No argument may point into
  // r->reply itself, since source and target would overlap.
  vsnprintf(r->reply, sizeof r->reply, format, args);
  va_end(args);
  return status;
}

// Opens the store of the runtime folder once; false when it cannot be used.
bool storeOpen() {
  // The static is initialised once, even with several threads, and its value is kept: after a
  // failure this process goes on getting false without another try.
  static const bool open = runtimeDir() && netVarOpenStore() == 0;
  return open;
}

// The integer's value, 0 when it does not exist (it is not created).
int32_t intValue(const char* name) {
  int32_t elements = 0;
  // A variable of another kind also gives 0, so the integer access below is reached only for an
  // existing integer.
  if (netVarLookup(name, &elements) != NETVAR_INT) return 0;
  return getNetIntMem(name)->load();
}

// Signal 1 carries no code, so a cleared EXEC_Signal is enough for it. For 2 and 3 both variables
// must be 0: with EXEC_Signal 0 but EXEC_Action still 3 the action counts as pending. send() has
// assigned the variables before it calls this.
bool acknowledged(int32_t sig) {
  if (getNetIntMem("EXEC_Signal")->load() != 0) return false;
  return sig == 1 || getNetIntMem("EXEC_Action")->load() == 0;
}

// The run-control lock of the runtime folder, held while one action is sent and
// answered so that two clients never interleave their code, text and reply.
struct ControlLock {
  int fd = -1;
  // Runs on every return path of send() after the lock object is made, so no exit can leave the
  // lock held. The kernel also drops it when the process dies.
  ~ControlLock() {
    if (fd >= 0) close(fd);  // closing ends the lock
  }
  // Returns RUNCTL_DONE, RUNCTL_BUSY, or RUNCTL_NO_SYSTEM with the reason in *r.
  int32_t take(double timeoutSeconds, ActionResult* r) {
    // runtimeDir() cannot be null here: send() calls findSystem first, and that fails when there
    // is no runtime folder.
    std::string path = std::string(runtimeDir()) + "/exec.lock";
    // The file itself stays behind and means nothing; only the flock on it counts. O_CLOEXEC keeps
    // a program started by this process from inheriting the descriptor and holding the lock on.
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return finish(r, RUNCTL_NO_SYSTEM, "cannot open %s: %s", path.c_str(), strerror(errno));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(long(timeoutSeconds * 1e6));
    // LOCK_NB returns at once instead of blocking, so the time limit can be kept by polling. The
    // lock is tried at least once before the deadline is looked at.
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR)
        return finish(r, RUNCTL_NO_SYSTEM, "cannot lock %s: %s", path.c_str(), strerror(errno));
      if (std::chrono::steady_clock::now() >= deadline)
        return finish(r, RUNCTL_BUSY, "another run-control command held %s for more than %g s", path.c_str(),
                      timeoutSeconds);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return RUNCTL_DONE;
  }
};

// The process id of the running system, or RUNCTL_NO_SYSTEM with the reason in *r.
int32_t findSystem(ActionResult* r) {
  // Must come first: the lookups below need an open store.
  if (!storeOpen()) return finish(r, RUNCTL_NO_SYSTEM, "the NetVar store of the runtime folder cannot be used");
  int32_t pid = intValue("PID_EXEC");
  if (pid == 0) return finish(r, RUNCTL_NO_SYSTEM, "no acquisition system is running (PID_EXEC is 0)");
  // A system that died without clearing PID_EXEC leaves a stale number, hence the check. It also
  // turns down negative values, so a pid returned is positive and callers can tell it from
  // RUNCTL_NO_SYSTEM by its sign.
  if (!runctlProcessAlive(pid))
    return finish(r, RUNCTL_NO_SYSTEM, "no acquisition system is running (process %d in PID_EXEC is gone)", pid);
  return pid;
}

// Copies the system's reply to the action whose serial number follows before.
void readReply(int32_t before, ActionResult* r) {
  r->status = RUNCTL_DONE;
  // An unchanged serial means no reply was published for this action, and the block may still hold
  // the text of an earlier one. With before 7, a serial of 7 leaves the reply empty and 8 goes on
  // to read it.
  if (intValue(RUNCTL_SERIAL_VAR) == before) return;
  int32_t outcome = intValue(RUNCTL_OUTCOME_VAR);
  // Other outcome values leave RUNCTL_DONE in place.
  if (outcome == RUNCTL_REFUSED || outcome == RUNCTL_FAILED) r->status = outcome;
  int32_t bytes = 0;
  if (netVarLookup(RUNCTL_REPLY_VAR, &bytes) != NETVAR_BLOCK || bytes < 1) return;
  const char* text = static_cast<const char*>(getNetBlockMem(RUNCTL_REPLY_VAR));
  // Bounded by the block and by the room in reply: a block of 512 bytes gives at most 511
  // characters, leaving one for the zero. strnlen copes with a block that has no terminator.
  size_t n = strnlen(text, std::min<size_t>(size_t(bytes), sizeof r->reply - 1));
  memcpy(r->reply, text, n);
  r->reply[n] = 0;
}

// One action under the lock; rawFile, when given, goes into RawDataStorage first.
int32_t send(int32_t sig, int32_t code, const char* text, const char* rawFile, double timeoutSeconds,
             ActionResult* r) {
  static constexpr const char* suffix[4] = {"", "INT", "USR1", "USR2"};
  // Makes reply and parameter empty strings on the early returns and when the system publishes no
  // reply.
  memset(r, 0, sizeof *r);
  // Also guards the index into suffix, whose entry 0 is a filler.
  if (sig < 1 || sig > 3) return finish(r, RUNCTL_BAD_ARGUMENT, "signal %d is not 1, 2 or 3", sig);
  if (text && strlen(text) >= size_t(NETVAR_STRING_BYTES))
    return finish(r, RUNCTL_BAD_ARGUMENT, "the text has at most %d characters", NETVAR_STRING_BYTES - 1);
  // Written as a negation so that NaN gets the default of 10 s as well as zero and negative
  // limits.
  if (!(timeoutSeconds > 0)) timeoutSeconds = 10;
  // Done before the lock, so that without a running system the call fails at once and makes no
  // lock file.
  int32_t pid = findSystem(r);
  if (pid < 0) return pid;
  ControlLock lock;
  if (int32_t s = lock.take(timeoutSeconds, r); s != RUNCTL_DONE) return s;
  // The shared variables are written only from here on, with the lock held; otherwise another
  // client's text could be mixed with this code.
  if (rawFile) assignNetString("RawDataStorage", rawFile);
  if (text) assignNetString("EXEC_Parameter", text);
  // Has to be read before the event is set: a quick system could answer first, and its new serial
  // would then look like the old one.
  int32_t before = intValue(RUNCTL_SERIAL_VAR);
  // Code and signal are in place before the event wakes the system, which could otherwise find the
  // values of an earlier action.
  if (sig != 1) assignNetInt("EXEC_Action", 0, 1, code);
  assignNetInt("EXEC_Signal", 0, 1, sig);
  char event[48];
  // Process 4711 and signal 2 give "Sig4711_USR1".
  snprintf(event, sizeof event, "Sig%d_%s", pid, suffix[sig]);
  if (eventSet(event) != 0)
    return finish(r, RUNCTL_NOT_SIGNALLED, "cannot signal the acquisition system (%s: %s)", event, strerror(errno));
  const bool terminate = sig == 3 && code == 22;
  // A fresh limit, separate from the wait for the lock, so a call can take about twice
  // timeoutSeconds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(long(timeoutSeconds * 1e6));
  bool done = false;
  for (int32_t pass = 0; std::chrono::steady_clock::now() < deadline; pass++) {
    // done lets the reply be read once; for terminate the loop then goes on, waiting for the
    // process to go.
    if (!done && acknowledged(sig)) {
      done = true;
      readReply(before, r);
      // Copied while the lock is still held, before another client can overwrite it.
      readNetString("EXEC_Parameter", 0, 1, r->parameter, sizeof r->parameter);
      if (!terminate) return r->status;
    }
    // Reached with done set only for terminate. Either sign is enough: PID_EXEC cleared or the
    // process gone.
    if (done && (intValue("PID_EXEC") == 0 || !runctlProcessAlive(pid))) return r->status;
    // Looked at on every 100th pass, roughly each 100 ms, because it costs a kill and a read of
    // /proc.
    if (!done && pass % 100 == 99 && !runctlProcessAlive(pid))
      return finish(r, RUNCTL_ENDED, "the acquisition system (process %d) ended before it acknowledged", pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Happens only for terminate. The message replaces the reply already read, while parameter keeps
  // its text.
  if (done)
    return finish(r, RUNCTL_NO_ACK, "the acquisition system acknowledged but did not end within %g s",
                  timeoutSeconds);
  return finish(r, RUNCTL_NO_ACK, "no acknowledgement from the acquisition system (process %d) within %g s", pid,
                timeoutSeconds);
}

}  // namespace

bool runctlProcessAlive(int32_t pid) {
  // For kill, 0 and negative numbers mean process groups, not one process.
  if (pid <= 0) return false;
  // Signal 0 delivers nothing and only tests for existence. Another error, such as EPERM, means
  // the process is there.
  if (kill(pid, 0) != 0 && errno == ESRCH) return false;
  char path[64], stat[256] = {};
  snprintf(path, sizeof path, "/proc/%d/stat", pid);
  if (FILE* f = fopen(path, "re")) {
    size_t n = fread(stat, 1, sizeof stat - 1, f);
    fclose(f);
    // The program name stands in parentheses and may itself hold spaces or ")", so the last one is
    // sought: in "4711 (a) b) Z 1" the state Z follows the second. A zombie still answers kill,
    // which is why this test is needed.
    const char* close = strrchr(stat, ')');
    if (n && close && close[1] == ' ' && close[2] == 'Z') return false;
  }
  // When the stat file cannot be read, the answer of kill stands and the process counts as alive.
  return true;
}

// Folds the negative status of findSystem into 0; the reason text is dropped with the local
// result.
int32_t runctlRunningPid() {
  ActionResult r;
  int32_t pid = findSystem(&r);
  return pid > 0 ? pid : 0;
}

int32_t runctlAbsolutePath(const char* path, char* out, int32_t size) {
  if (!path || !out || size < 1) return -1;
  std::string full = path;
  if (path[0] != '/') {
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return -1;
    // In the root folder cwd is "/" and cwd[1] is zero, so "a" becomes "/a" and not "//a"; from
    // "/home" it becomes "/home/a". Parts such as ".." are kept as they are.
    full = std::string(cwd) + (cwd[1] ? "/" : "") + path;
  }
  // The length must stay below size to leave room for the zero; on failure out is not touched.
  if (full.size() >= size_t(size)) return -1;
  memcpy(out, full.c_str(), full.size() + 1);
  return 0;
}

int32_t runctlSend(int32_t sig, int32_t code, const char* text, double timeoutSeconds, ActionResult* result) {
  return send(sig, code, text, nullptr, timeoutSeconds, result);
}

// Turns the name into signal and code and checks the text against the argument kind before
// anything is sent, so a wrong call neither takes the lock nor touches a NetVar.
int32_t runctlAction(const char* name, const char* text, double timeoutSeconds, ActionResult* result) {
  memset(result, 0, sizeof *result);
  const NamedAction* a = runctlFindAction(name);
  if (!a) return finish(result, RUNCTL_BAD_ARGUMENT, "unknown action %s", name ? name : "(none)");
  // RUNCTL_ARG_FILE sets both flags, RUNCTL_ARG_OPTIONAL_FILE only this one and
  // RUNCTL_ARG_REQUIRED only the next.
  const bool file = a->argument == RUNCTL_ARG_FILE || a->argument == RUNCTL_ARG_OPTIONAL_FILE;
  const bool required = a->argument == RUNCTL_ARG_REQUIRED || a->argument == RUNCTL_ARG_FILE;
  // An empty string counts as an argument here; only nullptr means none.
  if (a->argument == RUNCTL_ARG_NONE && text)
    return finish(result, RUNCTL_BAD_ARGUMENT, "%s takes no argument", a->name);
  if (required && !text) return finish(result, RUNCTL_BAD_ARGUMENT, "%s needs an argument", a->name);
  char absolute[NETVAR_STRING_BYTES];
  if (file && text) {
    if (!text[0]) return finish(result, RUNCTL_BAD_ARGUMENT, "%s needs a file name", a->name);
    if (runctlAbsolutePath(text, absolute, sizeof absolute) != 0)
      return finish(result, RUNCTL_BAD_ARGUMENT, "the file name %s is too long as an absolute path", text);
    // text now points into the local buffer, which lives until send() has returned.
    text = absolute;
  }
  // open-raw takes its file from RawDataStorage, which holds at most 95 characters.
  if (a->argument == RUNCTL_ARG_OPTIONAL_FILE) {
    if (text && strlen(text) >= 96)
      return finish(result, RUNCTL_BAD_ARGUMENT, "the raw-data file name %s has more than 95 characters", text);
    // EXEC_Parameter says whether an existing file may be replaced: here not.
    return send(a->signal, a->code, "", text, timeoutSeconds, result);
  }
  // With a null text EXEC_Parameter keeps its earlier content.
  return send(a->signal, a->code, text, nullptr, timeoutSeconds, result);
}

// Without overwrite this is the plain named action, which sends an empty EXEC_Parameter. With it
// the same signal and code go out with the text "overwrite", and the file checks are made here
// because runctlAction is passed by.
int32_t runctlOpenRaw(const char* file, bool overwrite, double timeoutSeconds, ActionResult* result) {
  if (!overwrite) return runctlAction("open-raw", file, timeoutSeconds, result);
  memset(result, 0, sizeof *result);
  char absolute[NETVAR_STRING_BYTES];
  if (file) {
    // The order matters: absolute is filled by the second test before the third measures it. 95
    // characters pass, 96 do not.
    if (!file[0] || runctlAbsolutePath(file, absolute, sizeof absolute) != 0 || strlen(absolute) >= 96)
      return finish(result, RUNCTL_BAD_ARGUMENT, "the raw-data file name %s is empty or has more than 95 characters",
                    file);
  }
  return send(3, 8, "overwrite", file ? absolute : nullptr, timeoutSeconds, result);
}
