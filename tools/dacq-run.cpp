// dacq-run: numbered runs of the acquisition system of the runtime folder.
//
// A start takes the next number from the logbook (SQLite, in the data folder),
// makes the run's own folder (never one that exists), snapshots every NetVar,
// and drives Reset, Setup, the spectrum definitions, the raw-data file (with
// its board index) and Go through run control; a stop drives Stop and the
// raw-file close and records the end, the counters, the receiver's summary,
// the spectra (spectra.h5) and every file of the folder with its SHA-256.
// export decodes a run's raw-data file into events.h5. Files of a run are only
// ever created new: nothing in a run folder is overwritten.
//
// Exit status: 0 done; 1 refused (a run going, none going, no system) or
// failed; 2 bad arguments.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "runctl/runctl.h"
#include "tools/dacq-run/run.h"

namespace {

// The wait handed to run control for each action and message. main replaces it from --timeout
// before a command runs, with a value above 0 and up to 86400.
double timeoutSeconds = 10.0;
// settleOpenRuns asks this before it touches a NetVar: list settles runs too, but without opening
// the store, so there it stays false and the NetVars are left alone.
bool storeOpen = false;  // the NetVar store of the runtime folder is in use (start, stop)
// Written by onSignal and polled by the wait loop of startRun. volatile sig_atomic_t is the type a
// signal handler may portably write.
volatile sig_atomic_t interrupted = 0;

constexpr const char* RAW_NAME = "raw.dat";
constexpr const char* SPECTRA_NAME = "spectra.h5";
constexpr const char* EVENTS_NAME = "events.h5";
constexpr const char* DEFINITIONS_NAME = "spectra.def";
constexpr const char* RECEIVER_JSON = "receiver.json";
constexpr int32_t RAW_NAME_MAX = 95;  // RawDataStorage as the system reads it

// A bad command line: one line naming the problem, exit status 2. Without a
// problem: the help on standard output, exit status 0.
[[noreturn]] void usage(const char* problem) {
  if (problem) {
    fprintf(stderr, "dacq-run: %s (try --help)\n", problem);
    exit(2);
  }
  fprintf(stdout,
          "usage: dacq-run [--timeout S] COMMAND\n"
          "  start [--title T] [--seconds S] [--spectra FILE] [--boards N] [--receiver] [--replay N]\n"
          "                     a new numbered run; with --seconds it is stopped after S seconds\n"
          "  stop               stop the run that is going\n"
          "  list               every run of the logbook\n"
          "  show N             what run N was set to and what it produced\n"
          "  note N TEXT        add a note to run N\n"
          "  export N --events  decode run N's raw-data file into events.h5 in its folder\n"
          "Runs live in $VUVIVI_DATA_DIR (default ./runs): the logbook logbook.sqlite and one folder\n"
          "run-NNNNNN per run; the system is the one of $VUVIVI_RUNTIME_DIR. --receiver starts a\n"
          "ts-receiver into the run folder; --boards N gives its streams. S of --timeout: the wait\n"
          "for each acknowledgement (default 10).\n"
          "Exit status: 0 done, 1 refused or failed, 2 bad arguments.\n");
  exit(0);
}

[[noreturn]] __attribute__((format(printf, 1, 2))) void fail(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  fprintf(stderr, "dacq-run: %s\n", text);
  exit(1);
}

// The whole text must be one decimal number within low..high: "12" passes, while "12x", an empty
// text and a null pointer are refused. *value is written only on success.
bool parseNumber(const char* text, int64_t low, int64_t high, int64_t* value) {
  if (!text || !*text) return false;
  // strtoll reports overflow through errno and does not clear it on success, so an older error
  // would make a good number look bad.
  errno = 0;
  char* end = nullptr;
  long long v = strtoll(text, &end, 10);
  if (errno || *end || v < low || v > high) return false;
  *value = v;
  return true;
}

// ---------------------------------------------------------------- the data folder

std::string dataFolder() {
  // An unset and an empty variable both mean "runs". Trailing slashes are dropped at the end, so
  // "/data/" becomes "/data", but "/" itself stays.
  const char* d = getenv("VUVIVI_DATA_DIR");
  std::string dir = d && *d ? d : "runs";
  // The path must be absolute: it goes into the logbook as part of the run's folder, and the
  // raw-data file name built from it is handed to the system, a process with its own working
  // folder.
  if (dir[0] != '/') {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) fail("the working folder is unknown: %s", strerror(errno));
    dir = std::string(cwd) + "/" + dir;
  }
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

// Makes the folder and its missing parents.
void makeFolders(const std::string& dir) {
  // Cuts the path before each slash and at its end, so "/a/b" makes "/a" and then "/a/b". Starting
  // at 1 skips the leading slash, which would give an empty name.
  for (size_t at = 1; at <= dir.size(); at++) {
    if (at < dir.size() && dir[at] != '/') continue;
    std::string part = dir.substr(0, at);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) fail("cannot make %s: %s", part.c_str(), strerror(errno));
  }
  // mkdir also says EEXIST when a plain file has the name, so the last part is checked to be a
  // folder.
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) fail("%s is not a folder", dir.c_str());
}

// Six digits padded with zeros, so run 7 is "run-000007" and names sort in run order. The length
// check in startRun counts on these ten characters.
std::string runFolderName(int64_t n) {
  char b[32];
  snprintf(b, sizeof b, "run-%06lld", static_cast<long long>(n));
  return b;
}

// Opens the logbook of the data folder; create: make the folder and the
// logbook when missing, else a missing logbook ends the tool.
sqlite3* openLogbook(const std::string& data, bool create = true) {
  // Checked before makeFolders, so that list, show, note and export do not leave an empty data
  // folder behind when the path is mistyped.
  if (!create && access((data + "/logbook.sqlite").c_str(), F_OK) != 0)
    fail("there is no logbook in %s (no run was started there; VUVIVI_DATA_DIR names the data folder)",
         data.c_str());
  makeFolders(data);
  sqlite3* db = logbookOpen(data + "/logbook.sqlite");
  if (!db) exit(1);
  return db;
}

// Creates an empty file that must not exist yet. Returns 0, or -1 with errno.
int32_t createNew(const std::string& path) {
  // O_EXCL makes the test and the creation one step in the kernel, so of two processes using the
  // same name one fails with EEXIST. A symbolic link at that name is refused as well.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return -1;
  close(fd);
  return 0;
}

// Copies from into the new file to; false when it cannot (to is not left behind).
bool copyNew(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  if (!in) return false;
  // The source is read whole before the target is created, so a source that cannot be opened
  // leaves nothing behind. An empty source gives an empty copy and counts as success.
  std::stringstream s;
  s << in.rdbuf();
  int fd = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  const std::string bytes = s.str();
  bool ok = write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
  // close comes first in the expression so that it runs even after a short write; an error it
  // reports makes the copy fail too.
  ok = close(fd) == 0 && ok;
  if (!ok) unlink(to.c_str());
  return ok;
}

// Every regular file under dir, as paths relative to it, sorted.
void listFiles(const std::string& dir, const std::string& prefix, std::vector<std::string>* out) {
  DIR* d = opendir(dir.c_str());
  // A folder that cannot be opened adds nothing, so the caller gets the files that could be
  // reached and no error.
  if (!d) return;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    std::string path = dir + "/" + name;
    // lstat does not follow symbolic links, so links are neither listed nor entered, and a link to
    // a parent folder cannot make the recursion endless.
    if (lstat(path.c_str(), &st) != 0) continue;
    // The prefix carries the path below the top folder: a file "a" in "receiver" is listed as
    // "receiver/a".
    if (S_ISDIR(st.st_mode)) listFiles(path, prefix + name + "/", out);
    if (S_ISREG(st.st_mode)) out->push_back(prefix + name);
  }
  closedir(d);
  std::sort(out->begin(), out->end());
}

// A file that has gone since it was listed is skipped. Size and digest are taken one after the
// other, so whoever writes the file must have finished before this is called.
void recordFile(sqlite3* db, int64_t run, const std::string& folder, const std::string& name) {
  struct stat st {};
  std::string path = folder + "/" + name;
  if (stat(path.c_str(), &st) != 0) return;
  logbookAddFile(db, run, {name, int64_t(st.st_size), sha256File(path)});
}

// ---------------------------------------------------------------- the running system

// The system's RUZURAR_SIM setting (empty: none, or not readable).
std::string simulatorOf(int32_t pid) {
  // The kernel gives a process's environment as NAME=value entries separated by zero bytes, hence
  // the zero as getline's delimiter. 12 is the length of "RUZURAR_SIM=". When the file cannot be
  // read the loop does not run and the result is empty.
  std::ifstream f("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::string entry;
  while (std::getline(f, entry, '\0'))
    if (entry.rfind("RUZURAR_SIM=", 0) == 0) return entry.substr(12);
  return "";
}

// Counts the entries of the devices list: "devices=0,1,2;x=1" gives the list "0,1,2", two commas
// and so 3. Without a usable list the result is 0, which startRun takes as unknown.
int32_t simulatedBoards(const std::string& sim) {
  size_t at = sim.find("devices");
  if (at == std::string::npos) return 0;
  size_t eq = sim.find('=', at), end = sim.find(';', at);
  // An equals sign behind the next semicolon belongs to another setting, so devices has no list of
  // its own.
  if (eq == std::string::npos || (end != std::string::npos && eq > end)) return 0;
  std::string list = sim.substr(eq + 1, end == std::string::npos ? std::string::npos : end - eq - 1);
  if (list.find_first_of("0123456789") == std::string::npos) return 0;
  return int32_t(std::count(list.begin(), list.end(), ',')) + 1;
}

// Gives the first element of an array. A missing NetVar or one of another kind reads as 0, so
// callers cannot tell it from a real zero. The kind is looked up first so that getNetIntMem is
// called just for integers.
int32_t intNetVar(const char* name) {
  int32_t elements = 0;
  int32_t kind = netVarLookup(name, &elements);
  if (kind != NETVAR_INT && kind != NETVAR_INT_ARRAY) return 0;
  return getNetIntMem(name)->load();
}

// A missing NetVar, or one that is not a string, reads as empty, which callers treat as not set.
std::string stringNetVar(const char* name) {
  int32_t elements = 0;
  if (netVarLookup(name, &elements) != NETVAR_STRING) return "";
  char text[NETVAR_STRING_BYTES] = {};
  readNetString(name, 0, 1, text, sizeof text);
  return text;
}

// Every NetVar of the store, read through the NetVar library. The names come
// from the store file's entry table (docs/netvar-store.md).
std::vector<Setting> snapshotNetVars() {
  // The store file gives the names only; kind and value come from the library by name. A store
  // that cannot be read or lacks the expected header gives an empty list, and the caller goes on.
  std::vector<Setting> out;
  const char* rt = runtimeDir();
  if (!rt) return out;
  std::ifstream f(std::string(rt) + "/netvars", std::ios::binary);
  std::string file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (file.size() < 64 || file.compare(0, 8, "VVNETVAR") != 0) return out;
  // Reads a 32-bit number in the machine's byte order, and 0 when it would reach past the end of
  // the file. memcpy is used since the offset need not be aligned for a direct read.
  auto u32 = [&](size_t at) {
    uint32_t v = 0;
    if (at + 4 <= file.size()) memcpy(&v, file.data() + at, 4);
    return v;
  };
  // The entry count is capped by the table's capacity, so a damaged count cannot run the loop past
  // the table.
  const uint32_t capacity = u32(20), count = std::min(u32(28), capacity);
  for (uint32_t i = 0; i < count; i++) {
    // Entries of 48 bytes follow a header of 64, so entry 2 starts at 160. A file cut short ends
    // the loop at the first entry that does not fit.
    const size_t at = 64 + size_t(48) * i;
    if (at + 48 > file.size()) break;
    // The name field has 32 bytes and may be full without a closing zero, so strnlen bounds the
    // read.
    std::string name(file.data() + at, strnlen(file.data() + at, 32));
    if (name.empty() || name.size() > size_t(NETVAR_NAME_MAX)) continue;
    int32_t elements = 0;
    const int32_t kind = netVarLookup(name.c_str(), &elements);
    Setting s{name, "", ""};
    if (kind == NETVAR_INT) {
      s.kind = "int";
      s.value = std::to_string(getNetIntMem(name.c_str())->load());
    } else if (kind == NETVAR_INT_ARRAY) {
      s.kind = "array";
      NetInt* first = getNetIntMem(name.c_str());
      // The elements are joined by single blanks into one text, such as "3 0 7".
      for (int32_t k = 0; k < elements; k++) s.value += (k ? " " : "") + std::to_string(first[k].load());
    } else if (kind == NETVAR_STRING) {
      s.kind = "string";
      s.value = stringNetVar(name.c_str());
    } else if (kind == NETVAR_BLOCK) {
      s.kind = "block";
      // For a block the element count is kept, not the contents.
      s.value = std::to_string(elements);
    } else {
      continue;
    }
    out.push_back(s);
  }
  return out;
}

// The spectrum definitions of a definition file, read as the system reads
// them: a name, then up to four integers (decimal, 0x hex, 0 octal); numbers
// missing keep the previous definition's.
std::vector<SpectrumDef> readDefinitions(const std::string& path) {
  std::vector<SpectrumDef> out;
  std::ifstream f(path);
  std::string word;
  // Lives across definitions, which is how missing numbers are inherited: "A 1 2 3 4 B 5" gives A
  // 1 2 3 4 and B 5 2 3 4. Before the first definition the values are zeros.
  int32_t last[4] = {0, 0, 0, 0};
  std::vector<std::string> words;
  while (f >> word) words.push_back(word);
  // Line ends do not matter: the file is one sequence of words. After a name and four numbers the
  // next word is a name, even if it looks like a number.
  for (size_t i = 0; i < words.size();) {
    SpectrumDef d;
    d.name = words[i++];
    for (int k = 0; k < 4 && i < words.size(); k++) {
      char* end = nullptr;
      long v = strtol(words[i].c_str(), &end, 0);
      // A word that is not wholly a number ends this definition early. i has not moved, so the
      // same word becomes the next definition's name.
      if (end == words[i].c_str() || *end) break;
      last[k] = int32_t(v);
      i++;
    }
    d.group = last[0], d.item = last[1], d.offset = last[2], d.shift = last[3];
    // A name defined twice keeps its first position but takes the later numbers, so names are
    // unique in the result.
    auto same = std::find_if(out.begin(), out.end(), [&](const SpectrumDef& x) { return x.name == d.name; });
    if (same != out.end()) *same = d;
    else out.push_back(d);
  }
  return out;
}

// One run-control action; on anything but done, the reason in *why.
bool act(const char* name, const char* text, std::string* why) {
  // text is the action's argument, null for actions without one. Blanks and newlines at the end of
  // the reply are cut because the reason is joined with others into one line. On success *why is
  // left as it was.
  ActionResult r;
  int32_t status = runctlAction(name, text, timeoutSeconds, &r);
  if (status == RUNCTL_DONE) return true;
  std::string reply = r.reply;
  while (!reply.empty() && (reply.back() == '\n' || reply.back() == ' ')) reply.pop_back();
  *why = std::string(name) + " " + runctlStatusName(status) + (reply.empty() ? "" : ": " + reply);
  return false;
}

// ---------------------------------------------------------------- the receiver of a run

// True when a socket of this machine listens on the TCP port (from
// /proc/net/tcp, so that the check itself makes no connection the receiver
// would count).
bool listening(int32_t port) {
  std::ifstream f("/proc/net/tcp");
  std::string line;
  // The first line of the table holds the column headings.
  std::getline(f, line);
  while (std::getline(f, line)) {
    unsigned slot = 0, address = 0, localPort = 0, remote = 0, remotePort = 0, state = 0;
    // Ports and states are hexadecimal in this table: port 10305 appears as 2841, and 0A is the
    // listening state. A line that does not yield all six fields is skipped.
    if (sscanf(line.c_str(), " %u: %x:%x %x:%x %x", &slot, &address, &localPort, &remote, &remotePort, &state) == 6 &&
        int32_t(localPort) == port && state == 0x0A)
      return true;
  }
  return false;
}

// The receiver is looked for beside this program, not through PATH. readlink writes no closing
// zero, so one byte is kept free and set by hand.
std::string programFolder() {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return ".";
  self[n] = 0;
  std::string s = self;
  return s.substr(0, s.rfind('/'));
}

// True when pid is a ts-receiver that is still running.
bool receiverAlive(int32_t pid) {
  // A process id from the logbook may have been given to another program since, so the program
  // name is checked as well before anything is signalled. Ids of 0 or less are refused: kill would
  // take them for whole groups of processes.
  if (pid <= 0 || !runctlProcessAlive(pid)) return false;
  std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string argv0;
  std::getline(f, argv0, '\0');
  return argv0.size() >= 11 && argv0.compare(argv0.size() - 11, 11, "ts-receiver") == 0;
}

// Starts a ts-receiver for the run in its own session, storing into the run
// folder; returns its process id once every stream listens, or 0 after a message.
int32_t startReceiver(const std::string& folder, int32_t streams) {
  std::string server = stringNetVar("TS_Server");
  int32_t port = intNetVar("TS_Port");
  // A missing TS_Port also reads as 0, so both cases use 10305. Stream s has port + s: with 8
  // streams the ports are 10305 to 10312.
  if (port == 0) port = 10305;
  if (server.empty()) {
    fprintf(stderr, "dacq-run: TS_Server is empty: the system sends nothing, so no receiver is started\n");
    return 0;
  }
  if (server == "localhost") server = "127.0.0.1";
  const std::string store = folder + "/receiver";
  // An existing folder is an error here, unlike in makeFolders: the receiver must store into a
  // folder of its own that is new.
  if (mkdir(store.c_str(), 0755) != 0) {
    fprintf(stderr, "dacq-run: cannot make %s: %s\n", store.c_str(), strerror(errno));
    return 0;
  }
  const std::string program = programFolder() + "/ts-receiver";
  std::vector<std::string> args = {program, "--address", server, "--base-port", std::to_string(port),
                                   "--streams", std::to_string(streams), "--store", store,
                                   "--json", folder + "/" + RECEIVER_JSON};
  const std::string log = folder + "/receiver.log";
  pid_t pid = fork();
  if (pid < 0) {
    fprintf(stderr, "dacq-run: fork failed: %s\n", strerror(errno));
    return 0;
  }
  if (pid == 0) {
    // In a session of its own the receiver is not hit by a Ctrl-C at this terminal and can outlive
    // this process, which it must when start returns with the run still going.
    setsid();
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // _exit and not exit: the child holds copies of the parent's output buffers and exit handlers,
    // which must not run a second time.
    if (out < 0 || in < 0) _exit(127);
    // The copies made by dup2 do not inherit close-on-exec, so 0, 1 and 2 stay open in the
    // receiver while the descriptors they came from are closed.
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    // execv wants an array of pointers ended by null. They point into the strings of args, which
    // must stay unchanged until the call.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  // 500 tries 10 ms apart, about 5 s, for all ports to listen. The system must not be set going
  // before that, which is why the caller waits here.
  for (int32_t tries = 0; tries < 500; tries++) {
    bool all = true;
    for (int32_t s = 0; s < streams && all; s++) all = listening(port + s);
    if (all) return pid;
    // The child has ended already, for instance with 127 because the program could not be
    // executed, so waiting longer is pointless.
    if (waitpid(pid, nullptr, WNOHANG) == pid) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGTERM);
  fprintf(stderr, "dacq-run: the receiver did not listen on %s ports %d to %d (see %s)\n", server.c_str(), port,
          port + streams - 1, log.c_str());
  return 0;
}

// A file that is missing or cannot be read gives an empty text, which callers take as no summary.
std::string readText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Lets the receiver take in what is still on its way (its summary stops
// changing), then ends it; its final summary is then in the JSON file.
void stopReceiver(int32_t pid, const std::string& json) {
  if (!receiverAlive(pid)) return;
  std::string last;
  for (int32_t round = 0; round < 25; round++) {
    // Each round signals the receiver, gives it 200 ms and reads the JSON file again. Two equal
    // readings that are not empty end the wait; 25 rounds limit it to about 5 s if the summary
    // keeps changing or does not appear.
    kill(pid, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::string now = readText(json);
    if (!now.empty() && now == last) break;
    last = now;
  }
  kill(pid, SIGTERM);
  for (int32_t i = 0; i < 1000 && runctlProcessAlive(pid); i++) {
    // Collects the receiver when it is a child of this process. For one started by an earlier
    // dacq-run the call fails harmlessly and the check in the loop condition ends the wait, after
    // about 10 s at the latest.
    waitpid(pid, nullptr, WNOHANG);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// ---------------------------------------------------------------- runs cut short

// True when pid is a running vuvivi-dacq.
bool systemAlive(int32_t pid) {
  // The name is compared as in receiverAlive, so a reused process id does not keep a dead run
  // open.
  if (pid <= 0 || !runctlProcessAlive(pid)) return false;
  std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string argv0;
  std::getline(f, argv0, '\0');
  return argv0.size() >= 11 && argv0.compare(argv0.size() - 11, 11, "vuvivi-dacq") == 0;
}

// Runs marked crashed whose receiver and files are still to be recorded:
// that takes a while for a large raw-data file, so it is done after the
// transaction that marked them (finishCrashedRuns).
std::vector<RunRecord> crashedRuns;

// Marks every run left starting, going or stopping whose system has gone as
// crashed (to be finished by finishCrashedRuns). Returns the run still open
// (its system runs), or 0; *runPid its system.
int64_t settleOpenRuns(sqlite3* db, int32_t* runPid = nullptr) {
  int64_t going = 0;
  // Callers that write the logbook hold a transaction around this, so that the marks and what they
  // decide from them are one step. They must then commit and call finishCrashedRuns.
  for (const RunRecord& r : logbookOpenRuns(db)) {
    if (systemAlive(r.systemPid)) {
      going = r.number;
      if (runPid) *runPid = r.systemPid;
      continue;
    }
    char why[160];
    snprintf(why, sizeof why, "the acquisition system (process %d) ended during the run; found at %s",
             r.systemPid, utcNow().c_str());
    logbookSetState(db, r.number, "crashed", why, true);
    // The copy still shows the state from before the mark; finishCrashedRuns uses its number,
    // folder and receiver process.
    crashedRuns.push_back(r);
    // What the run set for itself must not stay for the next system of the folder.
    int32_t elements = 0;
    // The kind is checked first, since the current store may lack the NetVar or hold it as another
    // kind.
    if (storeOpen && netVarLookup("DACQ_RawIndex", &elements) == NETVAR_INT) assignNetInt("DACQ_RawIndex", 0, 1, 0);
    if (storeOpen && netVarLookup("SIM_Replay", &elements) == NETVAR_STRING) assignNetString("SIM_Replay", "");
    fprintf(stderr, "dacq-run: run %lld was cut short: %s\n", static_cast<long long>(r.number), why);
  }
  return going;
}

// Records what the crashed runs left: the receiver's summary (the receiver is
// ended) and every file of the folder. Outside any transaction.
void finishCrashedRuns(sqlite3* db) {
  for (const RunRecord& r : crashedRuns) {
    // The receiver is ended before the files are listed, so that its files have their final size
    // and digest.
    if (receiverAlive(r.receiverPid)) stopReceiver(r.receiverPid, r.folder + "/" + RECEIVER_JSON);
    std::string json = readText(r.folder + "/" + RECEIVER_JSON);
    if (!json.empty()) logbookSetReceiverSummary(db, r.number, json);
    std::vector<std::string> files;
    listFiles(r.folder, "", &files);
    for (const std::string& f : files) recordFile(db, r.number, r.folder, f);
  }
  // Emptied so that a second call does nothing: startRun calls this on several paths.
  crashedRuns.clear();
}

// ---------------------------------------------------------------- stop

std::string humanBytes(int64_t n) {
  char b[32];
  // The unit changes at ten of it, so small sizes stay exact: 9000 is "9000 bytes", 20480 is "20.0
  // KiB" and 5 MiB is still "5120.0 KiB".
  if (n >= 10 << 20) snprintf(b, sizeof b, "%.1f MiB", double(n) / (1 << 20));
  else if (n >= 10 << 10) snprintf(b, sizeof b, "%.1f KiB", double(n) / (1 << 10));
  else snprintf(b, sizeof b, "%lld bytes", static_cast<long long>(n));
  return b;
}

// Stops run n of the running system and records its end. Returns 0, or 1
// after a message (the run is then marked failed or crashed).
int stopRun(sqlite3* db, int64_t n) {
  RunRecord r;
  // From here the order matters: claim the run, stop the system and close the raw file, read the
  // counters, end the receiver, write the spectra, record the files, and set the final state last.
  if (logbookRun(db, n, &r) != 1) fail("run %lld is not in the logbook", static_cast<long long>(n));
  // Only one dacq-run stops a run: the one that marks it stopping. A stopper
  // that has gone (killed half way) leaves the run to the next stop.
  if (r.state == "stopping" && r.stoppingPid != getpid() && runctlProcessAlive(r.stoppingPid))
    fail("run %lld is being stopped by dacq-run process %d", static_cast<long long>(n), r.stoppingPid);
  if (r.state != "going" && r.state != "starting" && r.state != "stopping")
    fail("run %lld is %s, not going", static_cast<long long>(n), r.state.c_str());
  // The record as read above goes along with the claim, so a run that another process changed
  // since then is refused instead of being stopped twice.
  if (logbookClaimStop(db, r, int32_t(getpid())) != 1)
    fail("run %lld was changed by another dacq-run meanwhile; see dacq-run show %lld", static_cast<long long>(n),
         static_cast<long long>(n));
  std::string why, problems;
  // A failed step is noted and the rest still goes on, so that as much of the run as possible is
  // recorded. Each note ends in "; ", and the last one is trimmed further down.
  if (!act("stop", nullptr, &why)) problems += why + "; ";
  if (!act("close-raw", nullptr, &why)) problems += why + "; ";
  ActionResult publish;
  runctlSend(1, 0, nullptr, timeoutSeconds, &publish);  // INT: the counters as they stand now
  // The run's own settings are taken back once the raw file has been closed, so that the next run
  // of this system does not inherit them.
  if (intNetVar("DACQ_RawIndex") != 0) assignNetInt("DACQ_RawIndex", 0, 1, 0);
  if (!stringNetVar("SIM_Replay").empty()) assignNetString("SIM_Replay", "");

  std::vector<int64_t> counters(NETVAR_ARRAY_ELEMENTS);
  // The counters are stored as signed 32-bit numbers; going through uint32_t keeps large ones
  // positive, so a stored -1 is recorded as 4294967295.
  for (int32_t i = 0; i < NETVAR_ARRAY_ELEMENTS; i++)
    counters[size_t(i)] = uint32_t(getNetIntArrayMem("DACQ_Stats", i)->load());
  logbookAddCounters(db, n, counters);

  const std::string json = r.folder + "/" + RECEIVER_JSON;
  // The system has stopped by now, so what the receiver still has to take in is finite and its
  // summary can settle.
  if (r.receiverPid) stopReceiver(r.receiverPid, json);
  std::string summary = readText(json);
  if (!summary.empty()) logbookSetReceiverSummary(db, n, summary);

  // The spectra as they stand at the run's end.
  std::vector<SpectrumDef> defs = logbookSpectra(db, n), kept;
  std::vector<std::vector<uint32_t>> channels;
  for (const SpectrumDef& d : defs) {
    uint32_t* mem = sasGetSpecMem(d.name.c_str());
    uint32_t bytes = sasGetSpecLen(d.name.c_str());
    if (!mem) {
      problems += "spectrum " + d.name + " cannot be read; ";
      continue;
    }
    // Copies the channels, 4 bytes each, so 4096 bytes make 1024 channels. The copy must come
    // before the release, after which mem may no longer be used.
    channels.emplace_back(mem, mem + bytes / 4);
    sasReleaseSpecMem(d.name.c_str(), mem);
    kept.push_back(d);
  }
  std::string h5why;
  if (h5WriteSpectra(r.folder + "/" + SPECTRA_NAME, n, r.title, kept, channels, &h5why) != 0) problems += h5why + "; ";

  // Listed after the receiver has ended and spectra.h5 is written, so both are among the recorded
  // files.
  std::vector<std::string> files;
  listFiles(r.folder, "", &files);
  int64_t rawBytes = 0;
  for (const std::string& f : files) {
    recordFile(db, n, r.folder, f);
    struct stat st {};
    // The names are relative to the run folder, so this matches the raw file at the top and not
    // one of the same name in a folder below.
    if (f == RAW_NAME && stat((r.folder + "/" + f).c_str(), &st) == 0) rawBytes = st.st_size;
  }
  // Cuts the "; " behind the last problem.
  if (!problems.empty()) problems.resize(problems.size() - 2);
  // Set last on purpose: if this process is killed before, the run stays stopping and a later stop
  // can claim it and finish the work.
  logbookSetState(db, n, problems.empty() ? "ended" : "failed", problems, true);
  printf("run %lld ended: %lld events, %lld blocks read, raw-data file %s, %zu spectra in %s\n",
         static_cast<long long>(n), static_cast<long long>(counters[13]), static_cast<long long>(counters[16]),
         humanBytes(rawBytes).c_str(), kept.size(), SPECTRA_NAME);
  if (!problems.empty()) {
    fprintf(stderr, "dacq-run: run %lld: %s\n", static_cast<long long>(n), problems.c_str());
    return 1;
  }
  return 0;
}

// Sets the flag and nothing else, since few functions may be called from a signal handler. The
// loop in startRun sees it within one turn.
void onSignal(int) { interrupted = 1; }

// ---------------------------------------------------------------- start

struct StartOptions {
  std::string title, spectra;
  // 0 means no time limit: unless it is a replay, start then returns as soon as the run is going.
  double seconds = 0;
  // 0 means not given; startRun then takes the simulator's count, or 8.
  int32_t boards = 0;
  bool receiver = false;
  // The number of the run to replay. 0 means none, as run numbers on the command line begin at 1.
  int64_t replay = 0;
};

int startRun(const StartOptions& o) {
  const std::string data = dataFolder();
  // The name is the folder, a slash, ten characters of run folder, a slash and "raw.dat", 19 more
  // than the data folder. That leaves 76 characters for the folder, and it is checked before
  // anything is created.
  if (data.size() + 1 + 10 + 1 + strlen(RAW_NAME) > size_t(RAW_NAME_MAX))
    fail("the data folder %s is too long: the raw-data file name has at most %d characters", data.c_str(),
         RAW_NAME_MAX);
  std::string spectraPath;
  if (!o.spectra.empty()) {
    char abs[PATH_MAX];
    // realpath gives an absolute path for the logbook and fails when the file does not exist, so a
    // wrong name ends the tool before a run number is used.
    if (!realpath(o.spectra.c_str(), abs)) fail("the spectrum definition file %s: %s", o.spectra.c_str(), strerror(errno));
    spectraPath = abs;
  }
  if (!runtimeDir() || netVarOpenStore() != 0) return 1;
  storeOpen = true;
  const int32_t pid = runctlRunningPid();
  if (pid == 0) fail("no acquisition system is running in this runtime folder: nothing to start");
  sqlite3* db = openLogbook(data);

  RunRecord replayed;
  std::string replayRaw;
  if (o.replay && simulatorOf(pid).empty())
    fail("the acquisition system (process %d) does not run on the simulated boards (no RUZURAR_SIM): it cannot "
         "replay a run", pid);
  if (o.replay) {
    if (logbookRun(db, o.replay, &replayed) != 1) fail("run %lld is not in the logbook", static_cast<long long>(o.replay));
    replayRaw = replayed.folder + "/" + RAW_NAME;
    struct stat st {};
    // An empty raw file would leave the replay nothing to read, so it is refused like a missing
    // one.
    if (stat(replayRaw.c_str(), &st) != 0 || st.st_size == 0)
      fail("run %lld has no raw-data blocks to replay (%s)", static_cast<long long>(o.replay), replayRaw.c_str());
    // Without --spectra a replay uses the definitions copied into the old run's folder, so its
    // spectra are defined alike. If that run had none, neither has the replay.
    if (spectraPath.empty() && access((replayed.folder + "/" + DEFINITIONS_NAME).c_str(), R_OK) == 0)
      spectraPath = replayed.folder + "/" + DEFINITIONS_NAME;
  }

  // The number and the folder, in one write transaction: two starts never
  // take the same number, and a folder that exists is never used.
  if (logbookBegin(db) != 0) return 1;
  int32_t goingPid = 0;
  const int64_t going = settleOpenRuns(db, &goingPid);
  if (going) {
    // The start is refused, but the commit is still needed: it keeps the crash marks that
    // settleOpenRuns may have just made for other runs.
    logbookCommit(db);
    finishCrashedRuns(db);
    if (goingPid != pid)
      fail("run %lld is going on another acquisition system (process %d)", static_cast<long long>(going), goingPid);
    RunRecord open;
    logbookRun(db, going, &open);
    if (open.state == "stopping") fail("run %lld is being stopped; start again when it has ended", static_cast<long long>(going));
    fail("run %lld is going; stop it first (dacq-run stop)", static_cast<long long>(going));
  }
  // The logbook knows of no open run, yet the system itself says it is Going. Resetting it now
  // would break into that work, so the start is refused.
  if (intNetVar("DACQ_State") == 2) {
    logbookCommit(db);
    finishCrashedRuns(db);
    fail("the acquisition system is Going with no run of the logbook (started by hand?); stop it first "
         "(dacq-exec stop)");
  }
  int64_t n = logbookLastNumber(db);
  if (n < 0) return 1;
  std::string folder;
  // mkdir both tests and claims the folder. If the last number is 4 and run-000005 exists without
  // an entry, the run becomes 6. Errors other than an existing name end the search.
  for (;;) {
    n++;
    folder = data + "/" + runFolderName(n);
    if (mkdir(folder.c_str(), 0755) == 0) break;
    if (errno != EEXIST) {
      logbookRollback(db);
      fail("cannot make %s: %s", folder.c_str(), strerror(errno));
    }
    fprintf(stderr, "dacq-run: %s exists already and is left as it is; the run takes the next number\n",
            folder.c_str());
  }
  const std::string sim = simulatorOf(pid);
  RunRecord r;
  r.number = n;
  r.title = o.title;
  r.state = "starting";
  r.folder = folder;
  r.started = utcNow();
  r.plannedSeconds = o.seconds;
  // The --boards option wins, then the number of simulated boards, then 8. A receiver gets this
  // many streams.
  r.boards = o.boards ? o.boards : simulatedBoards(sim) ? simulatedBoards(sim) : 8;
  r.replayOf = o.replay;
  r.simulator = sim;
  r.spectraFile = spectraPath;
  r.systemPid = pid;
  // Committed before the system is touched: whatever fails from here on leaves a numbered run
  // marked failed, and its number is not used again.
  if (logbookInsertRun(db, r) != 0 || logbookCommit(db) != 0) {
    logbookRollback(db);
    fail("the run cannot be entered into the logbook");
  }

  // Does not return: it marks the run failed, finishes the crashed runs and exits with 1. The run
  // folder stays as it is.
  auto abandon = [&](const std::string& why) {
    logbookSetState(db, n, "failed", why, true);
    finishCrashedRuns(db);
    fprintf(stderr, "dacq-run: run %lld did not start: %s\n", static_cast<long long>(n), why.c_str());
    logbookClose(db);
    exit(1);
  };

  std::vector<SpectrumDef> defs;
  std::string definitions;
  if (!spectraPath.empty()) {
    // The system, the logbook and later replays all use this copy, so editing the original
    // afterwards changes nothing about the run.
    definitions = folder + "/" + DEFINITIONS_NAME;
    if (!copyNew(spectraPath, definitions)) abandon("the spectrum definition file cannot be copied into the run folder");
    defs = readDefinitions(definitions);
    logbookAddSpectra(db, n, defs);
  }
  const std::string raw = folder + "/" + RAW_NAME;
  if (createNew(raw) != 0) abandon("cannot create " + raw + ": " + strerror(errno));
  // The raw-data file takes 4 KiB for every block read: say so when room is short.
  struct statvfs room {};
  if (statvfs(folder.c_str(), &room) == 0) {
    // f_bavail counts the blocks open to ordinary users in units of f_frsize. Below 1024 MiB there
    // is a warning, but the run starts all the same.
    const double freeMiB = double(room.f_bavail) * double(room.f_frsize) / (1 << 20);
    if (freeMiB < 1024)
      fprintf(stderr, "dacq-run: warning: only %.0f MiB free for the raw-data file in %s\n", freeMiB, data.c_str());
  }

  // What the run is set to: the replay, the board index, then the snapshot.
  if (o.replay) assignNetString("SIM_Replay", replayRaw.c_str());
  else if (!stringNetVar("SIM_Replay").empty()) assignNetString("SIM_Replay", "");
  // Set before the snapshot, so that the recorded settings show the values the run really uses.
  assignNetInt("DACQ_RawIndex", 0, 1, 1);

  int32_t receiver = 0;
  if (o.receiver) {
    // Started before reset and go, so that the streams are listening when the system begins to
    // send.
    receiver = startReceiver(folder, r.boards);
    if (receiver == 0) abandon("the run's receiver could not be started");
  }
  logbookAddSettings(db, n, snapshotNetVars());

  std::string why;
  // Runs one action; on failure it undoes what start has set up, in the order receiver, raw file,
  // board index, and gives up the run.
  auto step = [&](const char* name, const char* text) {
    if (act(name, text, &why)) return;
    if (receiver) stopReceiver(receiver, folder + "/" + RECEIVER_JSON);
    // The clean-up has its own text, so that a failing close-raw does not replace the reason the
    // run is recorded with.
    std::string ignored;
    act("close-raw", nullptr, &ignored);
    assignNetInt("DACQ_RawIndex", 0, 1, 0);
    abandon(why);
  };
  // go comes last, when the system is set up, the spectra are defined and the raw file is open, so
  // that the first data already has its place.
  step("reset", nullptr);
  step("setup", nullptr);
  if (!definitions.empty()) step("read-spectra", definitions.c_str());
  step("open-raw", raw.c_str());
  step("go", nullptr);
  // The receiver's process id is stored because the stop may come from another dacq-run, which has
  // to find and end it.
  logbookSetGoing(db, n, pid, receiver);
  // Left until the run is going, since hashing a large file of an old run would hold up the start.
  finishCrashedRuns(db);
  printf("run %lld going: %s%s%s\n", static_cast<long long>(n), folder.c_str(),
         o.replay ? (", replaying run " + std::to_string(o.replay)).c_str() : "",
         o.title.empty() ? "" : (" \"" + o.title + "\"").c_str());
  // A run without an end of its own is left to the system; a later dacq-run stop ends it.
  if (o.seconds <= 0 && !o.replay) {
    logbookClose(db);
    return 0;
  }

  // A timed run or a replay: progress every 10 s, stopped at the end, when a
  // replay has used up its blocks, or on SIGINT/SIGTERM.
  int64_t replayBlocks = 0;
  if (o.replay) {
    struct stat st {};
    // A block takes 4096 bytes in the raw file, so a file of 40960 bytes is a replay of 10 blocks.
    if (stat(replayRaw.c_str(), &st) == 0) replayBlocks = st.st_size / 4096;
  }
  // -1 is no possible counter value, so the first check cannot mistake the start for a standstill.
  int64_t lastEvents = -1, lastBlocks = -1;
  double nextCheck = 0.25, lastMove = 0, nextStateCheck = 1;
  auto publishedCounter = [](int32_t i) { return int64_t(uint32_t(getNetIntArrayMem("DACQ_Stats", i)->load())); };
  // Installed only now: before this a signal ends the tool in the usual way, from here on it leads
  // to an orderly stop.
  signal(SIGINT, onSignal);
  signal(SIGTERM, onSignal);
  // The steady clock is not moved by changes of the system time, so the run's length stays right.
  const auto begin = std::chrono::steady_clock::now();
  double next = 10;
  for (;;) {
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    if ((o.seconds > 0 && elapsed >= o.seconds) || interrupted) break;
    if (o.replay && elapsed >= nextCheck) {
      nextCheck = elapsed + 0.25;
      // Every block of the replay read, and its events taken: the counters stand still.
      ActionResult publish;
      // The counters in DACQ_Stats are as old as their last publication, so the system is asked
      // for fresh ones before they are compared.
      runctlSend(1, 0, nullptr, timeoutSeconds, &publish);
      const int64_t events = publishedCounter(13), blocks = publishedCounter(16);
      // All blocks being read is not enough, as their events may still be in work: the event count
      // must also equal that of the check before, about 0.25 s earlier.
      if (blocks >= replayBlocks && events == lastEvents) {
        printf("run %lld: the replay of run %lld is complete\n", static_cast<long long>(n),
               static_cast<long long>(o.replay));
        break;
      }
      if (blocks != lastBlocks || events != lastEvents) lastMove = elapsed;
      // More than 10 s without a change in either counter. Leaving the loop stops the run in the
      // normal way, so what was replayed is still recorded.
      if (elapsed - lastMove > 10) {
        fprintf(stderr, "dacq-run: run %lld: the replay stands still at %lld of %lld blocks; stopping\n",
                static_cast<long long>(n), static_cast<long long>(blocks), static_cast<long long>(replayBlocks));
        break;
      }
      lastEvents = events;
      lastBlocks = blocks;
    }
    // With the system gone there is nothing to stop: the run is marked crashed, its files are
    // recorded, and the exit status is 1.
    if (!systemAlive(pid)) {
      settleOpenRuns(db);
      finishCrashedRuns(db);
      logbookClose(db);
      return 1;
    }
    if (elapsed >= nextStateCheck) {
      // A stop from elsewhere ends the wait: the run is no longer this process's to stop.
      nextStateCheck = elapsed + 1;
      RunRecord now;
      // If the logbook cannot be read at this moment the run counts as still going, and the
      // question is asked again a second later.
      if (logbookRun(db, n, &now) == 1 && now.state != "going") {
        printf("run %lld: %s by another dacq-run\n", static_cast<long long>(n),
               now.state == "stopping" ? "being stopped" : now.state.c_str());
        logbookClose(db);
        return 0;
      }
    }
    if (elapsed >= next) {
      struct stat st {};
      const int64_t rawBytes = stat(raw.c_str(), &st) == 0 ? int64_t(st.st_size) : 0;
      if (o.seconds > 0)
        printf("run %lld: %.0f s of %g, %lld events, raw-data file %s\n", static_cast<long long>(n), elapsed,
               o.seconds, static_cast<long long>(publishedCounter(13)), humanBytes(rawBytes).c_str());
      else
        printf("run %lld: %.0f s, %lld of %lld blocks replayed\n", static_cast<long long>(n), elapsed,
               static_cast<long long>(publishedCounter(16)), static_cast<long long>(replayBlocks));
      // Counted from the last due time and not from now, so the reports stay near 10, 20 and 30 s
      // without drifting.
      next += 10;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (interrupted) printf("run %lld: interrupted, stopping\n", static_cast<long long>(n));
  // Each break of the loop ends here: time over, replay complete or standing still, or a signal.
  int status = stopRun(db, n);
  logbookClose(db);
  return status;
}

// ---------------------------------------------------------------- list, show, note, export

std::string duration(const RunRecord& r) {
  // A run without an end has no duration; neither has one whose times do not have the expected
  // form.
  if (r.ended.empty()) return "";
  struct tm a {}, b {};
  if (!strptime(r.started.c_str(), "%Y-%m-%dT%H:%M:%SZ", &a) || !strptime(r.ended.c_str(), "%Y-%m-%dT%H:%M:%SZ", &b))
    return "";
  // Both times are UTC, so timegm is used and the local time zone plays no part. 3725 s prints as
  // "1:02:05".
  long s = long(timegm(&b) - timegm(&a));
  char t[32];
  snprintf(t, sizeof t, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  return t;
}

// Counters are recorded when a run is stopped, so a run that is still going gives 0, like an index
// that was not recorded.
int64_t counterOf(sqlite3* db, int64_t n, int32_t index) {
  for (auto& c : logbookCounters(db, n))
    if (c.first == index) return c.second;
  return 0;
}

int listRuns() {
  sqlite3* db = openLogbook(dataFolder(), false);
  std::vector<RunRecord> runs = logbookRuns(db);
  if (runs.empty()) {
    printf("no runs yet\n");
  } else {
    printf("%6s  %-8s  %-20s  %9s  %10s  %s\n", "run", "state", "started (UTC)", "duration", "events", "title");
    for (const RunRecord& r : runs)
      printf("%6lld  %-8s  %-20s  %9s  %10lld  %s\n", static_cast<long long>(r.number), r.state.c_str(),
             r.started.c_str(), duration(r).c_str(), static_cast<long long>(counterOf(db, r.number, 13)),
             r.title.c_str());
  }
  logbookClose(db);
  return 0;
}

int showRun(int64_t n) {
  sqlite3* db = openLogbook(dataFolder(), false);
  // Shows what the logbook holds; the state is the last one recorded there, without a look at the
  // running system.
  RunRecord r;
  if (logbookRun(db, n, &r) != 1) fail("run %lld is not in the logbook", static_cast<long long>(n));
  printf("run %lld: %s\n", static_cast<long long>(n), r.state.c_str());
  printf("title: %s\nfolder: %s\nstarted: %s\n", r.title.c_str(), r.folder.c_str(), r.started.c_str());
  if (!r.ended.empty()) printf("ended: %s (%s)\n", r.ended.c_str(), duration(r).c_str());
  if (!r.endReason.empty()) printf("reason: %s\n", r.endReason.c_str());
  if (r.plannedSeconds > 0) printf("planned: %g s\n", r.plannedSeconds);
  if (r.replayOf) printf("replay of run %lld\n", static_cast<long long>(r.replayOf));
  printf("boards: %d\nsystem process: %d\n", r.boards, r.systemPid);
  if (!r.simulator.empty()) printf("simulator: %s\n", r.simulator.c_str());
  std::vector<SpectrumDef> defs = logbookSpectra(db, n);
  if (!defs.empty()) printf("spectra (name group item offset shift):\n");
  for (const SpectrumDef& d : defs) printf("  %s %d %d %d %d\n", d.name.c_str(), d.group, d.item, d.offset, d.shift);
  auto counters = logbookCounters(db, n);
  if (!counters.empty()) printf("counters at the end:\n");
  for (auto& c : counters) printf("  %3d %12lld\n", c.first, static_cast<long long>(c.second));
  if (!r.receiverSummary.empty()) printf("receiver summary:\n%s", r.receiverSummary.c_str());
  // The summary is stored as the receiver wrote it, so a missing newline is added to keep the next
  // heading on its own line.
  if (!r.receiverSummary.empty() && r.receiverSummary.back() != '\n') printf("\n");
  auto files = logbookFiles(db, n);
  if (!files.empty()) printf("files:\n");
  for (const FileRecord& f : files)
    printf("  %-28s %12lld  %s\n", f.name.c_str(), static_cast<long long>(f.bytes), f.sha256.c_str());
  auto notes = logbookNotes(db, n);
  if (!notes.empty()) printf("notes:\n");
  for (auto& x : notes) printf("  %s  %s\n", x.first.c_str(), x.second.c_str());
  auto settings = logbookSettings(db, n);
  // The count includes the arrays, although the loop below leaves their long values out.
  printf("settings at the start (%zu NetVars):\n", settings.size());
  for (const Setting& s : settings)
    if (s.kind != "array") printf("  %-24s %-6s %s\n", s.name.c_str(), s.kind.c_str(), s.value.c_str());
  logbookClose(db);
  return 0;
}

int noteRun(int64_t n, const std::string& text) {
  // Refused before the logbook is opened, as a bad command line with exit status 2.
  if (text.empty()) usage("note N TEXT: the text is empty");
  sqlite3* db = openLogbook(dataFolder(), false);
  RunRecord r;
  if (logbookRun(db, n, &r) != 1) fail("run %lld is not in the logbook", static_cast<long long>(n));
  int status = logbookAddNote(db, n, text) == 0 ? 0 : 1;
  logbookClose(db);
  return status;
}

int exportRun(int64_t n) {
  sqlite3* db = openLogbook(dataFolder(), false);
  RunRecord r;
  if (logbookRun(db, n, &r) != 1) fail("run %lld is not in the logbook", static_cast<long long>(n));
  if (r.state == "going" || r.state == "starting")
    fail("run %lld is still going: its raw-data file is not complete", static_cast<long long>(n));
  const std::string raw = r.folder + "/" + RAW_NAME, out = r.folder + "/" + EVENTS_NAME;
  // Checked before the decoding, which may take long, so that a repeated export fails at once.
  if (access(out.c_str(), F_OK) == 0) fail("%s exists already; it is left as it is", out.c_str());
  ExportData data;
  std::string why;
  // Decodes with the settings recorded when the run started, not with the NetVars of today, which
  // may have changed since.
  if (exportDecode(raw, logbookSettings(db, n), r.simulator, &data, &why) != 0) fail("%s", why.c_str());
  if (h5WriteEvents(out, n, data, &why) != 0) fail("%s", why.c_str());
  // events.h5 did not exist when the run's files were recorded at its end, so it is entered here.
  recordFile(db, n, r.folder, EVENTS_NAME);
  printf("run %lld: %zu events of %d boards in %s (format %d)\n", static_cast<long long>(n), data.events.size(),
         data.boards, out.c_str(), data.format);
  logbookClose(db);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Line buffering makes progress lines appear at once even when the output goes to a pipe or a
  // file.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<std::string> args;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // General options count only before the command. Once args holds something, each word is
    // passed on, so a title may be "--version".
    if (a == "--timeout" && args.empty()) {
      if (i + 1 >= argc) usage("--timeout needs a number of seconds");
      char* end = nullptr;
      timeoutSeconds = strtod(argv[++i], &end);
      // Written as !(x > 0) so that a NaN is refused too. An empty text converts to 0 and fails
      // the same test.
      if (*end || !(timeoutSeconds > 0) || timeoutSeconds > 86400) usage("bad --timeout");
    } else if ((a == "--help" || a == "-h") && args.empty()) {
      usage(nullptr);
    } else if (a == "--version" && args.empty()) {
      printf("dacq-run %s\n", RUNCTL_RELEASE);
      return 0;
    } else if (args.empty() && a.size() > 1 && a[0] == '-') {
      usage(("unknown option " + a).c_str());
    } else {
      args.push_back(a);
    }
  }
  if (args.empty()) usage("no command");
  const std::string cmd = args[0];
  const size_t n = args.size();
  int64_t number = 0;

  if (cmd == "start") {
    StartOptions o;
    for (size_t i = 1; i < n; i++) {
      const std::string& a = args[i];
      // Gives the word after the option and moves i past it, so the loop does not take the value
      // for an option. Without a next word the tool ends with status 2.
      auto value = [&]() -> const std::string& {
        if (i + 1 >= n) usage((a + " needs a value").c_str());
        return args[++i];
      };
      int64_t v = 0;
      if (a == "--title") {
        o.title = value();
      } else if (a == "--seconds") {
        char* end = nullptr;
        const std::string& s = value();
        o.seconds = strtod(s.c_str(), &end);
        // The same test as for --timeout, with a limit of 1e7 seconds.
        if (*end || !(o.seconds > 0) || o.seconds > 1e7) usage("--seconds takes a positive number of seconds");
      } else if (a == "--spectra") {
        o.spectra = value();
      } else if (a == "--boards") {
        if (!parseNumber(value().c_str(), 1, 8, &v)) usage("--boards takes 1 to 8");
        o.boards = int32_t(v);
      } else if (a == "--receiver") {
        o.receiver = true;
      } else if (a == "--replay") {
        if (!parseNumber(value().c_str(), 1, INT64_MAX, &v)) usage("--replay takes a run number");
        o.replay = v;
      } else {
        usage(("start: unknown option " + a).c_str());
      }
    }
    return startRun(o);
  }
  if (cmd == "stop") {
    if (n != 1) usage("stop takes no argument");
    if (!runtimeDir() || netVarOpenStore() != 0) return 1;
    storeOpen = true;
    const std::string data = dataFolder();
    // Asked here first for a message that fits stop: without a logbook no run can be going.
    if (access((data + "/logbook.sqlite").c_str(), F_OK) != 0)
      fail("no run is going: there is no logbook in %s", data.c_str());
    sqlite3* db = openLogbook(data);
    const int32_t pid = runctlRunningPid();
    if (logbookBegin(db) != 0) return 1;
    int32_t goingPid = 0;
    const int64_t going = settleOpenRuns(db, &goingPid);
    // Committed before finishCrashedRuns, so the logbook is not locked while large files are
    // hashed.
    logbookCommit(db);
    finishCrashedRuns(db);
    if (!going) fail("no run is going: nothing to stop");
    // The logbook can serve several runtime folders, but this tool reaches only the system of its
    // own, so a run on another system must be stopped from there.
    if (goingPid != pid)
      fail("run %lld is going on another acquisition system (process %d), not on this runtime folder's",
           static_cast<long long>(going), goingPid);
    int status = stopRun(db, going);
    logbookClose(db);
    return status;
  }
  if (cmd == "list") {
    if (n != 1) usage("list takes no argument");
    {
      // The truth about runs whose system has gone, before they are listed.
      sqlite3* db = openLogbook(dataFolder(), false);
      // If the transaction cannot be opened the list is still printed, with the states as they are
      // recorded.
      if (logbookBegin(db) == 0) {
        settleOpenRuns(db);
        logbookCommit(db);
        finishCrashedRuns(db);
      }
      logbookClose(db);
    }
    return listRuns();
  }
  if (cmd == "show") {
    // The number is parsed only when the argument count fits, so args[1] exists.
    if (n != 2 || !parseNumber(args[1].c_str(), 1, INT64_MAX, &number)) usage("show N");
    return showRun(number);
  }
  if (cmd == "note") {
    if (n != 3 || !parseNumber(args[1].c_str(), 1, INT64_MAX, &number)) usage("note N TEXT");
    return noteRun(number, args[2]);
  }
  if (cmd == "export") {
    if (n != 3 || !parseNumber(args[1].c_str(), 1, INT64_MAX, &number) || args[2] != "--events")
      usage("export N --events");
    return exportRun(number);
  }
  // Reached when no command matched, since each branch above returns.
  usage(("unknown command " + cmd).c_str());
}
