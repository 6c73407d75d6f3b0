// Security of the shared objects, shown over the real programs: the runtime
// folder and everything in it are owner-only; a folder that another user owns,
// that group or others may write, or that is a symbolic link is refused with a
// clear message; a damaged NetVar store or spectrum file is refused before it
// is used and left as it was.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <functional>

#include "tests/reliability/harness.h"

using namespace rel;

namespace {

// Tests that must give a file or folder to another user ask this first, because chown to a foreign
// owner needs root; without it they skip instead of failing.
bool isRoot() { return geteuid() == 0; }

// What every program says and does with an unusable runtime folder or store.
struct Refusal {
  int exitCode;
  std::string out, err;
};

// The 5 s limit separates the two outcomes. A refusal exits by itself and its code comes back,
// while a system that did start is killed by runProgram and reported as -1. Callers therefore
// check for exactly 1, since -1 would also pass as non-zero. With no devices simulated, only the
// start itself is exercised.
RunResult startDacqBriefly(const std::string& runtime) {
  // A refused start ends at once; a start that went through is ended here.
  return runProgram({binPath("vuvivi-dacq")}, runtime, {"RUZURAR_SIM=devices=0"}, 5);
}

// Lists the folder's entries recursively (paths relative to it).
void listTree(const std::string& dir, const std::string& rel, std::vector<std::string>* out) {
  // Top-level callers pass an empty rel, which opens dir itself. opendir follows a symbolic link
  // here, so for a linked runtime folder the entries of the link's target are listed. A folder
  // that cannot be opened adds nothing.
  DIR* d = opendir((dir + rel).c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    // Without this the recursion would enter the same folder again through "." and climb out of
    // the tree through "..".
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
    // Every path starts with a slash: rel "/spectra" and the name "Energy" give "/spectra/Energy",
    // the form the tests look up and append to the folder's own path.
    std::string p = rel + "/" + e->d_name;
    out->push_back(p);
    struct stat st;
    // lstat looks at the entry itself, so a link to a folder is listed but not entered, and a link
    // that points back up cannot cause endless recursion.
    if (lstat((dir + p).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) listTree(dir, p, out);
  }
  closedir(d);
}

// ---------------------------------------------------------------- a fresh folder

TEST(RuntimeFolder, EverythingTheProgramsCreateIsOwnerOnlyEvenUnderAPermissiveUmask) {
  TempDir dir;
  // Child processes inherit the umask. With 0 nothing is masked from the modes the programs ask
  // for, so owner-only results can come only from the programs' own choice of modes.
  mode_t old = umask(0);
  Child dacq;
  // Child::spawn returns without waiting for the ready line, so the dacq-exec call below can
  // overlap with the system's own start in the same fresh folder.
  bool started = dacq.spawn({binPath("vuvivi-dacq")}, dir.runtime, {"RUZURAR_SIM=devices=0,1"},
                            dir.base + "/dacq.out", dir.base + "/dacq.err");
  RunResult created = dacqExec(dir.runtime, {"get", "PID_EXEC"});
  bool ready = started && dacq.waitFor(READY_LINE, 15);
  RunResult spectrum = runProgram({binPath("dacq-spectra"), "create", "Energy", "1024"}, dir.runtime);
  // The umask belongs to the whole test process, and a failing ASSERT returns from the test at
  // once. It is therefore restored before the first check, and the results gathered above are
  // judged only afterwards.
  umask(old);
  ASSERT_TRUE(ready) << dacq.out() << dacq.err();
  ASSERT_EQ(spectrum.exitCode, 0) << spectrum.err;
  ASSERT_EQ(dacqExec(dir.runtime, {"define-spectrum", "Energy 1 0"}).exitCode, 0);

  struct stat st;
  ASSERT_EQ(lstat(dir.runtime.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The folder must be exactly 0700. The entries below may be 0600 or 0700, as they only have to
  // keep the group and other bits clear.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::vector<std::string> entries;
  listTree(dir.runtime, "", &entries);
  // The store, the three named events, the message log, the spectra folder and one spectrum at least.
  for (const char* must : {"/netvars", "/spectra", "/spectra/Energy"})
    EXPECT_NE(std::find(entries.begin(), entries.end(), must), entries.end()) << must;
  EXPECT_GE(entries.size(), 6u);
  for (const std::string& e : entries) {
    ASSERT_EQ(lstat((dir.runtime + e).c_str(), &st), 0) << e;
    EXPECT_FALSE(S_ISLNK(st.st_mode)) << e;
    EXPECT_EQ(st.st_uid, geteuid()) << e;
    // 077 selects the group and other bits: 0600 & 077 is 0 and passes, while 0640 & 077 is 040
    // and fails.
    EXPECT_EQ(st.st_mode & 077, 0u) << e << " has mode " << std::oct << (st.st_mode & 0777);
  }
  dacqExec(dir.runtime, {"terminate"}, 10);
  EXPECT_EQ(dacq.waitExit(10), 16);
}

// A symbolic link planted as the message log is never written through; the
// same run without it does log.
TEST(RuntimeFolder, MessageLogIsNeverWrittenThroughASymbolicLink) {
  for (bool planted : {false, true}) {
    TempDir dir;
    // TempDir creates only the base folder. This command makes the program create the runtime
    // folder, so the link can be placed in it before vuvivi-dacq starts.
    ASSERT_EQ(dacqExec(dir.runtime, {"set", "DACQ_Trace", "0"}).exitCode, 0);
    std::string target = dir.base + "/target";
    // Known content makes both kinds of write visible: appending would lengthen it and truncating
    // would remove it.
    writeFile(target, "untouched\n");
    if (planted) {
      ASSERT_EQ(symlink(target.c_str(), (dir.runtime + "/messages.log").c_str()), 0);
    }
    Dacq d;
    // The start must succeed in both passes: a message log that cannot be opened costs the log,
    // not the system.
    ASSERT_TRUE(d.start(dir, "devices=0;trace=64;events=100", {}));
    ASSERT_EQ(d.terminate(), 16);  // termination is logged
    if (planted) {
      EXPECT_EQ(readFile(target), "untouched\n") << "the log was written through the link";
      EXPECT_NE(d.child.err().find("message log: cannot open"), std::string::npos) << d.child.err();
    } else {
      EXPECT_FALSE(readFile(dir.runtime + "/messages.log").empty()) << "nothing was logged";
    }
  }
}

// ---------------------------------------------------------------- folders that are refused

struct FolderCase {
  // Becomes part of the test's name through the generator at the end of the table, so it must be
  // unique there and hold only letters, digits and underscores.
  const char* name;
  std::function<void(const TempDir&)> spoil;  // prepares the bad folder at dir.runtime
  const char* reason;                        // in the message
  bool needsRoot;
};

// GoogleTest finds this overload by argument type and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.name; }

class BadRuntimeFolder : public ::testing::TestWithParam<FolderCase> {};

// Each case builds one unusable folder, lets the three programs try it in turn, and then compares
// the folder's entries with those from before. All three must name the same reason on standard
// error.
TEST_P(BadRuntimeFolder, IsRefusedByEveryProgramAndLeftUntouched) {
  const FolderCase& c = GetParam();
  if (c.needsRoot && !isRoot()) GTEST_SKIP() << "giving a folder to another user needs root";
  TempDir dir;
  c.spoil(dir);
  std::vector<std::string> before;
  listTree(dir.runtime, "", &before);

  RunResult exec = dacqExec(dir.runtime, {"set", "DACQ_Trace", "1"});
  RunResult spectra = runProgram({binPath("dacq-spectra"), "create", "Energy", "16"}, dir.runtime);
  RunResult dacq = startDacqBriefly(dir.runtime);

  for (const RunResult* r : {&exec, &spectra, &dacq}) {
    EXPECT_NE(r->exitCode, 0) << r->out << r->err;
    EXPECT_NE(r->err.find("refused"), std::string::npos) << r->err;
    EXPECT_NE(r->err.find(c.reason), std::string::npos) << r->err;
  }
  // The loop above accepts every non-zero code. This check also rules out -1, which would mean
  // that the system had started and was killed at the time limit.
  EXPECT_EQ(dacq.exitCode, 1);
  EXPECT_EQ(dacq.out.find("ready"), std::string::npos) << dacq.out;
  std::vector<std::string> after;
  listTree(dir.runtime, "", &after);
  EXPECT_EQ(after, before) << "a refused folder was written into";
}

// mkdir's mode is cut by the umask, chmod's is not. Under umask 022, mkdir with 0770 would give
// 0750 and the folder would no longer be group-writable.
void makeFolder(const std::string& path, mode_t mode) {
  mkdir(path.c_str(), 0700);
  chmod(path.c_str(), mode);
}

INSTANTIATE_TEST_SUITE_P(
    Folders, BadRuntimeFolder,
    ::testing::Values(
        FolderCase{"group_writable", [](const TempDir& d) { makeFolder(d.runtime, 0770); }, "group or others",
                   false},
        FolderCase{"world_writable", [](const TempDir& d) { makeFolder(d.runtime, 0703); }, "group or others",
                   false},
        FolderCase{"sticky_world_writable", [](const TempDir& d) { makeFolder(d.runtime, 01777); },
                   "group or others", false},
        FolderCase{"another_users",
                   [](const TempDir& d) {
                     makeFolder(d.runtime, 0700);
                     // chown takes numeric ids, so no such account has to exist. If it fails, the
                     // folder remains an acceptable 0700 one and the test's refusal checks fail.
                     if (chown(d.runtime.c_str(), 54321, 54321) != 0) perror("chown");
                   },
                   "another user", true},
        FolderCase{"symbolic_link",
                   [](const TempDir& d) {
                     // The target is itself a proper owner-only folder, which leaves the link as
                     // the only ground for refusal.
                     makeFolder(d.base + "/real", 0700);
                     if (symlink((d.base + "/real").c_str(), d.runtime.c_str()) != 0) perror("symlink");
                   },
                   "symbolic link", false}),
    [](const ::testing::TestParamInfo<FolderCase>& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------- damaged NetVar stores

// Byte offsets in the store file (docs/netvar-store.md): the header, then the
// entry table (48 bytes an entry: name[32], kind, elements, offset, reserved).
constexpr size_t H_VERSION = 8, H_CAPACITY = 20, H_COUNT = 28, ENTRY0 = 64;
// Relative to the start of an entry: the name fills bytes 0 to 31, kind is at 32, elements at 36
// and offset at 40. In the first entry, offset is thus at file byte 64 + 40 = 104.
constexpr size_t E_KIND = 32, E_OFFSET = 40;

// Overwrites four bytes in the machine's own byte order; memcpy also works at unaligned positions.
// The string must already hold at least at + 4 bytes, which the tests assure by checking the file
// size before they spoil anything.
void putU32(std::string& b, size_t at, uint32_t v) { memcpy(&b[at], &v, 4); }
uint32_t getU32(const std::string& b, size_t at) {
  uint32_t v;
  memcpy(&v, &b[at], 4);
  return v;
}

// spoil receives the bytes of a good store and must put the damage on disk itself. Some cases
// rewrite the content; others leave it alone and change only the mode, the owner or the kind of
// file.
struct StoreCase {
  const char* name;
  std::function<void(const std::string& path, std::string& bytes)> spoil;  // writes the bad file
  const char* reason;
  bool needsRoot;
};

void PrintTo(const StoreCase& c, std::ostream* os) { *os << c.name; }

class DamagedStore : public ::testing::TestWithParam<StoreCase> {};

TEST_P(DamagedStore, IsRefusedBeforeUseAndNeverRewritten) {
  const StoreCase& c = GetParam();
  if (c.needsRoot && !isRoot()) GTEST_SKIP() << "giving a file to another user needs root";
  TempDir dir;
  // Creates a valid store through the real program. The 7 serves as a marker: if it shows up in
  // the later get output, a value was read from the refused store.
  ASSERT_EQ(dacqExec(dir.runtime, {"set", "DACQ_Trace", "7"}).exitCode, 0);
  std::string path = dir.runtime + "/netvars";
  std::string bytes = readFile(path);
  ASSERT_GT(bytes.size(), 4096u);
  // The entry cases damage entry 0, which has to be in use for the damage to count.
  ASSERT_GE(getU32(bytes, H_COUNT), 1u);
  c.spoil(path, bytes);
  // Read back from disk, because bytes need not match what spoil wrote: the truncating cases write
  // only a part of it.
  std::string spoiled = readFile(path);

  RunResult get = dacqExec(dir.runtime, {"get", "DACQ_Trace"});
  RunResult set = dacqExec(dir.runtime, {"set", "DACQ_Trace", "1"});
  RunResult dacq = startDacqBriefly(dir.runtime);
  for (const RunResult* r : {&get, &set, &dacq}) {
    EXPECT_NE(r->exitCode, 0) << r->out << r->err;
    EXPECT_NE(r->err.find(c.reason), std::string::npos) << r->err;
  }
  EXPECT_EQ(get.out.find('7'), std::string::npos) << "a value was read from a refused store";
  EXPECT_EQ(dacq.exitCode, 1);
  EXPECT_EQ(dacq.out.find("ready"), std::string::npos);
  // Compared inside EXPECT_TRUE so that a failure does not print the whole binary store. For the
  // link case the read follows the link, so the store behind it is covered too.
  EXPECT_TRUE(readFile(path) == spoiled) << "the refused store was written";
}

// The mode is given as 0600 so that the programs object to the damaged content and not to a file
// open to others.
void rewrite(const std::string& path, const std::string& bytes) { writeFile(path, bytes, 0600); }

INSTANTIATE_TEST_SUITE_P(
    Stores, DamagedStore,
    ::testing::Values(
        StoreCase{"truncated_by_a_byte",
                  [](const std::string& p, std::string& b) { rewrite(p, b.substr(0, b.size() - 1)); },
                  "truncated", false},
        StoreCase{"shorter_than_its_header",
                  [](const std::string& p, std::string& b) { rewrite(p, b.substr(0, 40)); }, "too short", false},
        StoreCase{"longer_than_its_header_says",
                  [](const std::string& p, std::string& b) { rewrite(p, b + std::string(8, '\0')); }, "truncated",
                  false},
        StoreCase{"wrong_magic",
                  [](const std::string& p, std::string& b) {
                    b[0] = 'X';
                    rewrite(p, b);
                  },
                  "magic", false},
        StoreCase{"another_version",
                  [](const std::string& p, std::string& b) {
                    putU32(b, H_VERSION, 2);
                    rewrite(p, b);
                  },
                  "version", false},
        StoreCase{"capacity_beyond_the_file",
                  [](const std::string& p, std::string& b) {
                    // Claims room for one more 48-byte entry than the file was laid out for, while
                    // the file's size stays the same.
                    putU32(b, H_CAPACITY, getU32(b, H_CAPACITY) + 1);
                    rewrite(p, b);
                  },
                  "refused", false},
        StoreCase{"more_entries_than_capacity",
                  [](const std::string& p, std::string& b) {
                    // One above the capacity is the smallest count that is out of range, so an
                    // off-by-one in the check would show.
                    putU32(b, H_COUNT, getU32(b, H_CAPACITY) + 1);
                    rewrite(p, b);
                  },
                  "out of range", false},
        StoreCase{"entry_pointing_past_the_data",
                  [](const std::string& p, std::string& b) {
                    // The offset lies just below 2^32: adding 8 in 32-bit arithmetic wraps to 0,
                    // so a bounds check that added without widening would accept it.
                    putU32(b, ENTRY0 + E_OFFSET, 0xFFFFFFF8u);
                    rewrite(p, b);
                  },
                  "damaged", false},
        StoreCase{"entry_of_an_unknown_kind",
                  [](const std::string& p, std::string& b) {
                    putU32(b, ENTRY0 + E_KIND, 77);
                    rewrite(p, b);
                  },
                  "damaged", false},
        StoreCase{"readable_by_others",
                  [](const std::string& p, std::string&) { chmod(p.c_str(), 0644); }, "owner-only", false},
        StoreCase{"another_users",
                  [](const std::string& p, std::string&) {
                    if (chown(p.c_str(), 54321, 54321) != 0) perror("chown");
                  },
                  "another user", true},
        StoreCase{"symbolic_link_to_a_store",
                  [](const std::string& p, std::string& b) {
                    // The complete store is moved aside with mode 0600, leaving the link as the
                    // only thing wrong. The original name must be unlinked first, because symlink
                    // fails when the path exists.
                    std::string real = p + ".real";
                    writeFile(real, b, 0600);
                    unlink(p.c_str());
                    if (symlink(real.c_str(), p.c_str()) != 0) perror("symlink");
                  },
                  "refused", false}),
    [](const ::testing::TestParamInfo<StoreCase>& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------- damaged spectrum files

// Spectrum file header (docs/spectrum-files.md): magic, version, header bytes, length in bytes.
constexpr size_t S_VERSION = 4, S_HEADER = 8, S_LENGTH = 12;

struct SpectrumCase {
  const char* name;
  std::function<void(const std::string& path, std::string& bytes)> spoil;
  const char* reason;
};

void PrintTo(const SpectrumCase& c, std::ostream* os) { *os << c.name; }

class DamagedSpectrum : public ::testing::TestWithParam<SpectrumCase> {};

// The owner tool and the running system both refuse the file; the system
// reports the definition it cannot honour, acknowledges the action, and runs
// on; nobody writes into the file.
TEST_P(DamagedSpectrum, IsRefusedByTheToolAndTheSystem) {
  const SpectrumCase& c = GetParam();
  // SpectrumCase has no needsRoot field, so the case is recognised by its name; renaming it in the
  // table means renaming it here.
  if (std::string(c.name) == "owned_by_another_user" && !isRoot())
    GTEST_SKIP() << "giving a file to another user needs root";
  TempDir dir;
  ASSERT_EQ(runProgram({binPath("dacq-spectra"), "create", "Energy", "256"}, dir.runtime).exitCode, 0);
  std::string path = dir.runtime + "/spectra/Energy";
  std::string bytes = readFile(path);
  // A 16-byte header and 256 channels of 4 bytes make 1040 bytes. The cases below rely on this
  // layout when they cut the file or change its length field.
  ASSERT_EQ(bytes.size(), 16u + 4 * 256);
  c.spoil(path, bytes);
  std::string spoiled = readFile(path);

  RunResult show = runProgram({binPath("dacq-spectra"), "show", "Energy"}, dir.runtime);
  EXPECT_NE(show.exitCode, 0);
  EXPECT_NE(show.err.find(c.reason), std::string::npos) << show.err;

  Dacq d;
  // The system must start although the bad file is already in its folder; the refusal comes only
  // when the spectrum is defined. Histogramming is switched on so that the later run passes
  // through that code.
  ASSERT_TRUE(d.start(dir, "devices=0;trace=64;events=2000", {{"DACQ_HistEnable", "1"}}));
  RunResult def = d.exec({"define-spectrum", "Energy 1 0"});
  EXPECT_EQ(def.exitCode, 5);  // failed, with the system's line
  EXPECT_NE(def.err.find("Failed to allocate space for spectrum Energy"), std::string::npos) << def.err;
  // The same line must also appear on the system's own output, which may be written slightly later
  // than the command returns; hence the wait.
  EXPECT_TRUE(d.child.waitFor("Failed to allocate space for spectrum Energy", 5)) << d.child.out();
  EXPECT_NE(d.child.err().find(c.reason), std::string::npos) << d.child.err();
  // A run histograms with the entry left empty.
  ASSERT_EQ(d.exec({"reset"}).exitCode, 0);
  ASSERT_EQ(d.exec({"go"}).exitCode, 0);
  // Device 0 is set to deliver 2000 events, so reaching that sum shows the run went on to its end
  // in spite of the refused spectrum.
  EXPECT_TRUE(waitUntil([&] { return d.simEvents(1) == 2000; }, 10));
  EXPECT_EQ(d.exec({"stop"}).exitCode, 0);
  // Checked after the run, so that a write made while histogramming would be noticed as well as
  // one made by the definition.
  EXPECT_TRUE(readFile(path) == spoiled) << "the refused spectrum file was written";
  EXPECT_EQ(d.terminate(), 16);
}

INSTANTIATE_TEST_SUITE_P(
    Spectra, DamagedSpectrum,
    ::testing::Values(
        SpectrumCase{"truncated",
                     [](const std::string& p, std::string& b) { writeFile(p, b.substr(0, b.size() - 4)); },
                     "size does not match"},
        SpectrumCase{"shorter_than_its_header",
                     [](const std::string& p, std::string& b) { writeFile(p, b.substr(0, 10)); }, "refused"},
        SpectrumCase{"wrong_magic",
                     [](const std::string& p, std::string& b) {
                       b[1] = 'X';
                       writeFile(p, b);
                     },
                     "magic"},
        SpectrumCase{"another_version",
                     [](const std::string& p, std::string& b) {
                       putU32(b, S_VERSION, 9);
                       writeFile(p, b);
                     },
                     "version"},
        SpectrumCase{"another_header_size",
                     [](const std::string& p, std::string& b) {
                       // The file's real header is 16 bytes; a reader that believed 32 would take
                       // the first four channels for header.
                       putU32(b, S_HEADER, 32);
                       writeFile(p, b);
                     },
                     "header size"},
        SpectrumCase{"length_beyond_the_file",
                     [](const std::string& p, std::string& b) {
                       // 1028 bytes are claimed where 1024 follow the header: one channel too
                       // many, the smallest overrun in whole channels.
                       putU32(b, S_LENGTH, 4 * 257);
                       writeFile(p, b);
                     },
                     "size does not match"},
        SpectrumCase{"length_above_the_largest_spectrum",
                     [](const std::string& p, std::string& b) {
                       // Adding the 16 header bytes gives exactly 2^32, which wraps to 0 in 32
                       // bits, so a size check must not rely on a 32-bit sum.
                       putU32(b, S_LENGTH, 0xFFFFFFF0u);
                       writeFile(p, b);
                     },
                     "refused"},
        SpectrumCase{"open_to_others",
                     [](const std::string& p, std::string&) { chmod(p.c_str(), 0644); },
                     "readable or writable by others"},
        SpectrumCase{"owned_by_another_user",
                     [](const std::string& p, std::string&) {
                       if (geteuid() == 0 && chown(p.c_str(), 65534, 65534) != 0) perror("chown");
                     },
                     "owned by another user"},
        SpectrumCase{"symbolic_link",
                     [](const std::string& p, std::string& b) {
                       // The content behind the link is the undamaged spectrum, so the refusal
                       // cannot come from the header or size checks.
                       writeFile(p + ".real", b);
                       unlink(p.c_str());
                       if (symlink((p + ".real").c_str(), p.c_str()) != 0) perror("symlink");
                     },
                     "cannot open"}),
    [](const ::testing::TestParamInfo<SpectrumCase>& p) { return std::string(p.param.name); });

}  // namespace
