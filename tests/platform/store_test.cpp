// The NetVar store: values and addresses, bounded strings, names and elements
// out of range, kinds that do not match, concurrent creation, the file layout
// as docs/netvar-store.md gives it, damaged files, a full store.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "tests/support/dacq_process.h"

using dacqtest::RunResult;

namespace {

// ---------------------------------------------------------------- a store image after the document

void putU32(std::string& b, size_t at, uint32_t v) { memcpy(&b[at], &v, 4); }
// Goes through memcpy because an offset into a string need not be aligned for a uint32_t. The
// bytes are in the machine's own order, as in putU32.
uint32_t getU32(const std::string& b, size_t at) {
  uint32_t v;
  memcpy(&v, &b[at], 4);
  return v;
}

// Builds a store file in memory from plain offsets, without using the platform's own structures,
// so a layout change there shows up as a failure here. The order is a 64-byte header, then
// capacity entries of 48 bytes, then the data area. The members count and used mirror the header
// words at 28 and 32, and add() keeps both in step.
struct Image {
  uint32_t capacity, dataBytes;
  std::string bytes;
  uint32_t count = 0, used = 0;

  // Image(4, 1024) makes 64 + 192 + 1024 = 1280 bytes. The zero fill already stands for no entries
  // and no data in use, so the words at 28 and 32 need no write here.
  Image(uint32_t cap, uint32_t data) : capacity(cap), dataBytes(data), bytes(64 + 48 * cap + data, '\0') {
    memcpy(&bytes[0], "VVNETVAR", 8);
    putU32(bytes, 8, 1);
    putU32(bytes, 12, 64);
    putU32(bytes, 16, 48);
    putU32(bytes, 20, cap);
    putU32(bytes, 24, data);
  }
  size_t entryAt(uint32_t i) const { return 64 + 48 * size_t(i); }
  size_t dataAt() const { return 64 + 48 * size_t(capacity); }
  // Adds an entry; returns the file offset of its data.
  size_t add(const char* name, int32_t kind, uint32_t elements) {
    // Takes the next free entry. The caller must keep the name below 32 bytes and stay within
    // capacity and dataBytes, as nothing here checks them. The name's terminator comes from the
    // zero fill.
    size_t e = entryAt(count);
    memcpy(&bytes[e], name, strlen(name));
    putU32(bytes, e + 32, uint32_t(kind));
    putU32(bytes, e + 36, elements);
    putU32(bytes, e + 40, used);
    size_t at = dataAt() + used;
    // Kinds 1 and 2 take 4 bytes for each element, the others 1. The sum is rounded up to a
    // multiple of 8 so that the next offset stays aligned: one integer takes 4 bytes and uses 8,
    // while 128 of them take and use 512.
    used += ((kind <= 2 ? 4 * elements : elements) + 7) / 8 * 8;
    putU32(bytes, 28, ++count);
    putU32(bytes, 32, used);
    return at;
  }
};

// A folder holding a store file written from the image.
struct StoreFolder {
  dacqtest::TempRuntime rt;
  explicit StoreFolder(const std::string& bytes, mode_t mode = 0600) {
    // Made with 0700 because a folder writable by others is refused, which would hide what the
    // test says about the file.
    mkdir(rt.dir.c_str(), 0700);
    dacqtest::writeFile(path(), bytes, mode);
  }
  std::string path() const { return rt.dir + "/netvars"; }
  // Runs dacq-exec as a new process with this folder as its runtime folder, so each call opens the
  // file afresh.
  RunResult exec(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{dacqtest::binPath("dacq-exec")};
    argv.insert(argv.end(), args.begin(), args.end());
    return dacqtest::runProgram(argv, rt.dir);
  }
};

TEST(StoreFile, OtherProgramsReadAndWriteTheDocumentedLayout) {
  Image img(4, 1024);
  // With four entries the data area starts at 64 + 192 = 256. TS_Port then lies at 256, TS_Server
  // at 264 and DACQ_Stats at 520, which leaves used at 8 + 256 + 512 = 776.
  size_t port = img.add("TS_Port", 1, 1);
  putU32(img.bytes, port, 1234);
  size_t server = img.add("TS_Server", 3, 256);
  memcpy(&img.bytes[server], "ts.example", 10);
  size_t stats = img.add("DACQ_Stats", 2, 128);
  // Element 5 lies 20 bytes into the array and is the sixth number printed.
  putU32(img.bytes, stats + 4 * 5, 55);
  StoreFolder f(img.bytes);

  EXPECT_EQ(f.exec({"get", "TS_Port"}).out, "1234\n");
  EXPECT_EQ(f.exec({"get", "TS_Server"}).out, "ts.example\n");
  std::string array = f.exec({"get", "DACQ_Stats"}).out;
  EXPECT_EQ(array.substr(0, 12), "0 0 0 0 0 55");

  ASSERT_EQ(f.exec({"set", "TS_Port", "-99"}).exitCode, 0);
  ASSERT_EQ(f.exec({"set", "--create", "NewValue", "5"}).exitCode, 0);
  std::string after = dacqtest::readFile(f.path());
  // A new entry must fit into the room already there; the file does not grow, so the offsets taken
  // from the image still hold.
  ASSERT_EQ(after.size(), img.bytes.size());
  EXPECT_EQ(int32_t(getU32(after, port)), -99);
  EXPECT_EQ(getU32(after, 28), 4u);  // count
  size_t e = img.entryAt(3);
  EXPECT_STREQ(&after[e], "NewValue");
  EXPECT_EQ(getU32(after, e + 32), 1u);
  EXPECT_EQ(getU32(after, e + 36), 1u);
  // Counted from the start of the data area, not of the file. It must be at least 776, or the new
  // value would overlay the existing ones.
  uint32_t offset = getU32(after, e + 40);
  EXPECT_EQ(offset % 8, 0u);
  EXPECT_GE(offset, img.used);
  EXPECT_EQ(getU32(after, img.dataAt() + offset), 5u);
  EXPECT_LE(offset + 4, getU32(after, 32));  // within dataUsed

  // The table is full now: the value cannot be shared, which is an error.
  RunResult full = f.exec({"set", "--create", "OneTooMany", "1"});
  EXPECT_EQ(full.exitCode, 1);
  EXPECT_NE(full.err.find("the store is full"), std::string::npos) << full.err;
}

TEST(StoreFile, DamagedFilesAreRefused) {
  Image good(4, 1024);
  good.add("Alpha", 1, 1);
  good.add("Beta", 3, 256);
  // Works on a copy, so each row differs from the good store by the one word it names.
  auto with = [&](size_t at, uint32_t v) {
    std::string b = good.bytes;
    putU32(b, at, v);
    return b;
  };
  size_t e0 = good.entryAt(0), e1 = good.entryAt(1);
  std::string noTerminator = good.bytes;
  // Fills the whole 32-byte name field, leaving no zero byte to end the name.
  memset(&noTerminator[e0], 'n', 32);
  std::string emptyName = good.bytes;
  emptyName[e1] = 0;
  std::string wrongMagic = good.bytes;
  wrongMagic[0] = 'W';

  // The limits follow from the good store: capacity 4, 1024 data bytes, and 8 + 256 = 264 of them
  // in use. Beta's 256 bytes moved to offset 512 would end at 768, beyond the 264 in use.
  struct Row {
    const char* id;
    std::string bytes;
    mode_t mode;
    bool used;
  } rows[] = {
      {"a good store", good.bytes, 0600, true},
      {"a good store without entries", Image(1, 8).bytes, 0600, true},
      {"wrong magic", wrongMagic, 0600, false},
      {"another version", with(8, 2), 0600, false},
      {"another header size", with(12, 60), 0600, false},
      {"another entry size", with(16, 40), 0600, false},
      {"no entries at all", with(20, 0), 0600, false},
      {"capacity above the largest", with(20, 70000), 0600, false},
      {"data area not a multiple of 8", with(24, 1020), 0600, false},
      {"count above capacity", with(28, 5), 0600, false},
      {"data use beyond the data area", with(32, 1032), 0600, false},
      {"truncated by one byte", good.bytes.substr(0, good.bytes.size() - 1), 0600, false},
      {"one byte too long", good.bytes + "x", 0600, false},
      {"only part of a header", good.bytes.substr(0, 40), 0600, false},
      {"an empty name", emptyName, 0600, false},
      {"a name without terminator", noTerminator, 0600, false},
      {"an unknown kind", with(e0 + 32, 9), 0600, false},
      {"an integer of two elements", with(e0 + 36, 2), 0600, false},
      {"a string longer than the largest", with(e1 + 36, 70000), 0600, false},
      {"an unaligned offset", with(e1 + 40, 4), 0600, false},
      {"data beyond the data in use", with(e1 + 40, 512), 0600, false},
      {"readable by others", good.bytes, 0644, false},
      {"writable by the group", good.bytes, 0620, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.id);
    // A new folder for each row, since the dacq-exec run below changes an accepted store.
    StoreFolder f(r.bytes, r.mode);
    char why[160] = "";
    // The verdict is asked for twice: here from the check itself, below from a program that has to
    // open the store to do its work.
    EXPECT_EQ(netVarCheckStoreFile(f.path().c_str(), why, sizeof why), r.used ? 0 : -1) << why;
    // Creating Gamma needs a free entry and 8 bytes. The good store has two entries left, and
    // Image(1, 8) has room for exactly this one.
    RunResult got = f.exec({"set", "--create", "Gamma", "3"});
    EXPECT_EQ(got.exitCode, r.used ? 0 : 1) << got.err;
    if (!r.used) {
      EXPECT_NE(got.err.find("refused"), std::string::npos) << got.err;
    }
  }
}

TEST(StoreFile, SymbolicLinksAndOtherOwnersAreRefused) {
  Image good(2, 64);
  StoreFolder f(good.bytes);
  // Points to a store that is itself acceptable, so the link is the only reason to refuse.
  std::string link = f.rt.dir + "/link";
  ASSERT_EQ(symlink(f.path().c_str(), link.c_str()), 0);
  char why[160] = "";
  EXPECT_EQ(netVarCheckStoreFile(link.c_str(), why, sizeof why), -1);
  if (geteuid() == 0) {
    ASSERT_EQ(chown(f.path().c_str(), 65534, 65534), 0);
    EXPECT_EQ(netVarCheckStoreFile(f.path().c_str(), why, sizeof why), -1);
    EXPECT_STREQ(why, "it belongs to another user");
  }
}

// The system itself with a store that holds only its first eight NetVars: the
// rest live in the process, it reports them, and it can still be terminated.
TEST(StoreFile, SystemRunsWithAFullStore) {
  dacqtest::DacqProcess p;
  mkdir(p.rt.dir.c_str(), 0700);
  // Written before the start, so the system finds an existing store with eight entries instead of
  // creating its own.
  dacqtest::writeFile(p.rt.dir + "/netvars", Image(8, 4096).bytes);
  ASSERT_TRUE(p.startReady()) << p.err();
  EXPECT_NE(p.err().find("NetVar EXEC_Parameter: the store is full"), std::string::npos) << p.err();
  EXPECT_EQ(p.get("PID_EXEC"), std::to_string(p.pid));
  EXPECT_EQ(p.get("EXEC_ID"), "WIN32 VUVIVI 2 290409(ZIVED_IDU_1.0.1) ");
  EXPECT_EQ(p.exec({"terminate"}).exitCode, 0);
  EXPECT_EQ(p.waitExit(), 16);
}

// ---------------------------------------------------------------- the operations in this process

TEST(NetVars, IntegersHaveOneLiveCell) {
  // Starts at -1 so that the 0 expected below must have been written by the read.
  int32_t v = -1;
  readNetInt("StoreTestInt", 0, 1, &v);
  EXPECT_EQ(v, 0);  // created as 0
  // Asking again gives the same address, so a caller may keep the pointer. The next lines use it
  // in both directions: an assignment shows through the cell, and a store to the cell shows in a
  // read.
  NetInt* cell = getNetIntMem("StoreTestInt");
  EXPECT_EQ(cell, getNetIntMem("StoreTestInt"));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(cell) % 4, 0u);
  assignNetInt("StoreTestInt", 0, 1, 77);
  EXPECT_EQ(cell->load(), 77);
  cell->store(-5);
  readNetInt("StoreTestInt", 0, 1, &v);
  EXPECT_EQ(v, -5);
  // Another process sees the same cell.
  std::vector<std::string> argv{dacqtest::binPath("dacq-exec"), "get", "StoreTestInt"};
  EXPECT_EQ(dacqtest::runProgram(argv, dacqtest::inProcessRuntime).out, "-5\n");
  // With --create on a name that exists, the value goes into the existing entry, which is why the
  // pointer taken earlier sees it.
  argv = {dacqtest::binPath("dacq-exec"), "set", "--create", "StoreTestInt", "2147483647"};
  dacqtest::runProgram(argv, dacqtest::inProcessRuntime);
  EXPECT_EQ(cell->load(), 2147483647);
}

TEST(NetVars, ArraysHave128ElementsAndElement0IsTheInteger) {
  NetInt* first = getNetIntArrayMem("StoreTestRates", 0);
  for (int32_t i = 0; i < 128; i++) {
    ASSERT_EQ(getNetIntArrayMem("StoreTestRates", i), first + i);
    // A different value in each element, so that a stray write further down can be noticed.
    first[i] = i * 10;
  }
  int32_t elements = 0;
  EXPECT_EQ(netVarLookup("StoreTestRates", &elements), NETVAR_INT_ARRAY);
  EXPECT_EQ(elements, 128);
  int32_t v = 0;
  readNetInt("StoreTestRates", 0, 1, &v);
  EXPECT_EQ(v, 0);
  assignNetInt("StoreTestRates", 0, 1, 3);
  EXPECT_EQ(first[0].load(), 3);
  EXPECT_EQ(first[1].load(), 10);

  // An array read first as an integer: element 0 is that integer; others
  // cannot be had from a one-element NetVar and are kept in the process.
  readNetInt("StoreTestOne", 0, 1, &v);
  EXPECT_EQ(getNetIntArrayMem("StoreTestOne", 0), getNetIntMem("StoreTestOne"));
  testing::internal::CaptureStderr();
  // The caller gets a usable cell and a report on standard error instead of a null pointer.
  NetInt* other = getNetIntArrayMem("StoreTestOne", 5);
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_NE(other, nullptr);
  other->store(1);
  EXPECT_NE(err.find("StoreTestOne"), std::string::npos) << err;

  // One below the range, one above it, and an index whose byte offset, 4 * 2^30 = 2^32, would wrap
  // to 0 in 32-bit arithmetic and hit element 0.
  for (int32_t bad : {-1, 128, 1 << 30}) {
    testing::internal::CaptureStderr();
    NetInt* cell = getNetIntArrayMem("StoreTestRates", bad);
    err = testing::internal::GetCapturedStderr();
    ASSERT_NE(cell, nullptr);
    cell->store(9);  // a scratch cell: no element of the array changes
    EXPECT_NE(err.find("outside 0 to 127"), std::string::npos) << err;
  }
  // Starts at 1 because element 0 was set to 3 above.
  for (int32_t i = 1; i < 128; i++) EXPECT_EQ(first[i].load(), i * 10);
}

TEST(NetVars, StringReadsAreBoundedByTheDestination) {
  // 255 characters and a terminator fill the 256 bytes of a string exactly. The different first
  // letter shows that a cut keeps the beginning.
  std::string text(255, 't');
  text[0] = 'S';
  EXPECT_EQ(assignNetString("StoreTestText", text.c_str()), 0);
  struct Row {
    size_t size;
    size_t kept;
  } rows[] = {{300, 255}, {256, 255}, {96, 95}, {32, 31}, {1, 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.size);
    // Larger than the largest size in the table, 300, so that dest[r.size] is always a byte of
    // this array and still holds its '#'.
    char dest[320];
    memset(dest, '#', sizeof dest);
    readNetString("StoreTestText", 0, 1, dest, r.size);
    EXPECT_EQ(std::string(dest), text.substr(0, r.kept));
    EXPECT_EQ(dest[r.size], '#');  // nothing written past the destination
  }
  char untouched = '#';
  // With size 0 there is no room even for a terminator, so the read fails and must leave the
  // destination alone.
  EXPECT_EQ(readNetString("StoreTestText", 0, 1, &untouched, 0), -1);
  EXPECT_EQ(untouched, '#');

  // A text too long for the string is cut to 255 characters.
  std::string longer(400, 'L');
  EXPECT_EQ(assignNetString("StoreTestText", longer.c_str()), -1);
  EXPECT_EQ(std::string(getNetStringMem("StoreTestText")), std::string(255, 'L'));
  // A live text that another program left without terminator is still read bounded.
  memset(getNetStringMem("StoreTestText"), 'U', 256);
  char dest[400];
  // The destination has 400 bytes, so here the limit is the string's own 256 bytes, and the
  // terminator is put after them.
  readNetString("StoreTestText", 0, 1, dest, sizeof dest);
  EXPECT_EQ(std::string(dest), std::string(256, 'U'));
}

TEST(NetVars, NamesOf32CharactersAndKindsThatDoNotMatch) {
  // 31 characters are the longest name that fits the 32-byte field with its terminator.
  std::string name31(31, 'n'), name32(32, 'n');
  assignNetInt(name31.c_str(), 0, 1, 31);
  int32_t elements = 0;
  EXPECT_EQ(netVarLookup(name31.c_str(), &elements), NETVAR_INT);

  struct Row {
    const char* id;
    std::string name;
    int kind;  // 1 integer, 3 string, 4 block
  } rows[] = {
      {"32 characters, integer", name32, 1},
      {"40 characters, string", std::string(40, 's'), 3},
      {"integer asked of a string", "StoreTestKindText", 1},
      {"string asked of an integer", name31, 3},
      {"block larger than created", "StoreTestBlock", 4},
  };
  // Both shared entries are created before any output is captured, so a report found in the loop
  // belongs to the row being tried.
  assignNetString("StoreTestKindText", "text");
  assignNetBlock("StoreTestBlock", 0, 100, 0);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.id);
    testing::internal::CaptureStderr();
    // The value cannot go into a shared entry, yet it must read back within this process, so that
    // code using such a name keeps working.
    if (r.kind == 1) {
      assignNetInt(r.name.c_str(), 0, 1, 5);
      int32_t v = 0;
      readNetInt(r.name.c_str(), 0, 1, &v);
      EXPECT_EQ(v, 5);
    } else if (r.kind == 3) {
      char* live = getNetStringMem(r.name.c_str());
      ASSERT_NE(live, nullptr);
      // Writes through the returned pointer. The checks after the loop show that this reached
      // neither the integer nor any other shared value they read.
      strcpy(live, "kept locally");
    } else {
      // The block was created with 100 bytes. Asking for 200 still succeeds and gives memory, but
      // with a report.
      EXPECT_EQ(assignNetBlock(r.name.c_str(), 0, 200, 0), 0);
      ASSERT_NE(getNetBlockMem(r.name.c_str()), nullptr);
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("NetVar"), std::string::npos) << err;
  }
  // The shared entries kept their kind and value.
  EXPECT_STREQ(getNetStringMem("StoreTestKindText"), "text");
  // Also shows that long names are not cut: name32 without its last character is name31, and its 5
  // would then have replaced the 31.
  int32_t v = 0;
  readNetInt(name31.c_str(), 0, 1, &v);
  EXPECT_EQ(v, 31);
  EXPECT_EQ(netVarLookup(name32.c_str(), &elements), 0);
}

TEST(NetVars, BlocksHoldTheirSize) {
  assignNetBlock("StoreTestResponse", 0, 4000, 0);
  auto* block = static_cast<uint8_t*>(getNetBlockMem("StoreTestResponse"));
  // Touches every byte asked for, so the block must really be 4000 bytes long.
  memset(block, 0xAB, 4000);
  int32_t elements = 0;
  EXPECT_EQ(netVarLookup("StoreTestResponse", &elements), NETVAR_BLOCK);
  EXPECT_EQ(elements, 4000);
  // Pointers handed out earlier must stay valid, so a smaller request does not move the block.
  assignNetBlock("StoreTestResponse", 0, 1000, 0);  // smaller: the same block
  EXPECT_EQ(getNetBlockMem("StoreTestResponse"), block);
  testing::internal::CaptureStderr();
  EXPECT_EQ(assignNetBlock("StoreTestHuge", 0, -1, 0), -1);
  EXPECT_NE(getNetBlockMem("StoreTestNeverAssigned"), nullptr);
  // Ends the capture; the text is dropped without a check.
  testing::internal::GetCapturedStderr();
}

TEST(NetVars, ConcurrentCreationGivesOneEntryPerName) {
  // Threads of this process and other processes create the same names at once.
  constexpr int threads = 6, names = 40;
  // Sized before the threads start, and each thread writes only its own row, so no lock is needed.
  std::vector<std::vector<NetInt*>> got(threads, std::vector<NetInt*>(names));
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; t++)
    ts.emplace_back([t, &got] {
      for (int i = 0; i < names; i++) {
        std::string name = "Race" + std::to_string(i);
        got[t][i] = getNetIntMem(name.c_str());
        // Adds rather than stores: if a late creator set the cell back to 0 or got a cell of its
        // own, the sum would fall short of 6.
        got[t][i]->fetch_add(1);
      }
    });
  std::vector<pid_t> children;
  for (int c = 0; c < 4; c++) {
    std::vector<std::string> argv{dacqtest::binPath("dacq-exec"), "set", "--create", "RaceProcess" + std::to_string(c), "7"};
    // Does not wait for the child, so the four programs and the threads add entries to the same
    // table at the same time. Each child has a name of its own, so what they compete for is the
    // next free entry.
    children.push_back(dacqtest::spawnProgram(argv, dacqtest::inProcessRuntime, {}, "/dev/null", "/dev/null"));
  }
  for (auto& t : ts) t.join();
  for (pid_t c : children) EXPECT_NE(dacqtest::waitChild(c, 20), -1);
  for (int i = 0; i < names; i++) {
    // Thread 0 is the reference, so the comparison starts at 1. Equal addresses mean one entry for
    // the name.
    for (int t = 1; t < threads; t++) ASSERT_EQ(got[t][i], got[0][i]);
    EXPECT_EQ(got[0][i]->load(), threads);
  }
  for (int c = 0; c < 4; c++) {
    int32_t v = 0;
    // Read from this process after all children have ended: a 7 shows that the entry was neither
    // lost nor overwritten by another creator.
    readNetInt(("RaceProcess" + std::to_string(c)).c_str(), 0, 1, &v);
    EXPECT_EQ(v, 7);
  }
}

}  // namespace
