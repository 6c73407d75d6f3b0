// The spectra table: definitions from a text and from a file, releases,
// clearing, and their messages and traces.
#include "tests/histogram/helpers.h"

namespace {

using SpectraTable = HistogramTest;

// Where a definition is expected to land.
struct Placed {
  const char* name;
  int group, item, offset, shift;
};

// A mismatch here is reported without ending the test, so one run shows each field that differs.
// The entry is looked up by address, so a definition that landed at another group or item fails
// too.
void expectPlaced(const Placed& p, uint32_t length) {
  SpectrumEntry& e = spectraTable[p.group * SPECTRA_ITEMS + p.item];
  EXPECT_STREQ(e.name, p.name);
  EXPECT_NE(e.channels.load(), nullptr) << p.name;
  EXPECT_EQ(e.length, length) << p.name;
  EXPECT_EQ(e.offset, p.offset) << p.name;
  EXPECT_EQ(e.shift, p.shift) << p.name;
}

// Entries that hold a spectrum or a name.
int usedEntries() {
  int used = 0;
  // A name alone counts as use. An entry that was released, or lost its spectrum to a failed
  // definition, keeps its name and is still counted; spectraInit is what brings the count back to
  // 0.
  for (auto& e : spectraTable) used += (e.channels.load() != nullptr || e.name[0] != '\0');
  return used;
}

TEST_F(SpectraTable, DefinitionMapsZeroesAndTraces) {
  ASSERT_EQ(sasCreateSpectrum("sp1", 4096), 0);
  // This takes a hold of the test's own, so c stays mapped whatever the table does, and the
  // table's pointer can be compared with it. The hold is given back at the end; TearDown releases
  // the table's.
  uint32_t* c = sasGetSpecMem("sp1");
  // Storing n + 1 leaves no channel at 0 beforehand, so the check for 4096 zeroes proves that the
  // definition cleared channel 0 as well.
  for (int n = 0; n < 4096; n++) c[n] = n + 1;  // left over from an earlier run
  testTrace = 1;
  std::string out = stdoutOf([] { spectrumDefine("sp1 3 2 100 4"); });
  expectPlaced({"sp1", 3, 2, 100, 4}, 4096);
  EXPECT_EQ(entry(3, 2).channels.load(), c);
  EXPECT_EQ(channelsAt(3, 2), std::vector<uint32_t>(4096, 0));
  char expected[160];
  // The line must show the very address at which the test itself sees the channels, so the
  // expected text is built from c at run time.
  snprintf(expected, sizeof expected,
           "Spectrum sp1 0x%lx 4096 (group=3 item=2 offset=100 shift=4) setup and zeroed\n",
           (unsigned long)(uintptr_t)c);
  EXPECT_EQ(out, expected);
  EXPECT_EQ(usedEntries(), 1);
  sasReleaseSpecMem("sp1", c);
}

TEST_F(SpectraTable, DefinitionTexts) {
  struct Case {
    const char* text;
    Placed placed;
  };
  const Case cases[] = {
      {"sp1", {"sp1", 0, 0, 0, 0}},
      {"sp1 3 2", {"sp1", 3, 2, 0, 0}},
      {"  sp1\t7 1 -5 +2 more words", {"sp1", 7, 1, -5, 2}},
      {"sp1 3 x 9 9", {"sp1", 3, 0, 0, 0}},       // reading stops at the first non-number
      {"sp1 3 0x10 9 9", {"sp1", 3, 0, 0, 0}},    // decimal only: "0" then "x10"
      {"sp1 3 010 9 9", {"sp1", 3, 10, 9, 9}},    // decimal only: 010 is ten
      {"sp1 5 6-7 8", {"sp1", 5, 6, -7, 8}},      // numbers end where their digits end
      {"sp1 1300 63 -2147483648 2147483647", {"sp1", 1300, 63, INT32_MIN, INT32_MAX}},
  };
  ASSERT_EQ(sasCreateSpectrum("sp1", 16), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Each case starts without names or numbers left by the one before, since releasing keeps
    // them. The release at the end of the loop body comes before the next clearing, which would
    // otherwise drop the pointer with its hold still taken.
    spectraInit();
    std::string out = stdoutOf([&] { spectrumDefine(c.text); });
    EXPECT_EQ(out, "");
    expectPlaced(c.placed, 16);
    EXPECT_EQ(usedEntries(), 1);
    spectraReleaseAll();
  }
  spectraInit();
  // A text without a name is ignored silently and leaves no entry behind.
  for (const char* nothing : {"", "   ", "\t\n"}) {
    EXPECT_EQ(stdoutOf([&] { spectrumDefine(nothing); }), "");
    EXPECT_EQ(usedEntries(), 0);
  }
}

TEST_F(SpectraTable, DefinitionsThatDoNotFitAreRefused) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"sp1 1301 0 0 0", "Spectrum sp1 not defined: group 1301 outside 0 to 1300\n"},
      {"sp1 -1 0 0 0", "Spectrum sp1 not defined: group -1 outside 0 to 1300\n"},
      {"sp1 99999999999 0", "Spectrum sp1 not defined: group 99999999999 outside 0 to 1300\n"},
      {"sp1 0 64 0 0", "Spectrum sp1 not defined: item 64 outside 0 to 63\n"},
      {"sp1 0 -1", "Spectrum sp1 not defined: item -1 outside 0 to 63\n"},
      {"sp1 0 0 2147483648 0",
       "Spectrum sp1 not defined: offset 2147483648 or shift 0 outside 32 bits\n"},
      {"sp1 0 0 0 -2147483649",
       "Spectrum sp1 not defined: offset 0 or shift -2147483649 outside 32 bits\n"},
      {"abcdefghijklmnopqrstuvwxyz012345 1 1 0 0",
       "Spectrum name abcdefghijklmnopqrstuvwxyz01234... is 32 characters; at most 31 are allowed: not used\n"},
  };
  ASSERT_EQ(sasCreateSpectrum("sp1", 16), 0);
  // This name is the refused 32-character one cut to 31. If the long name were shortened instead
  // of refused, it would find this spectrum and fill entry 1 1, making two used entries.
  ASSERT_EQ(sasCreateSpectrum("abcdefghijklmnopqrstuvwxyz01234", 16), 0);
  // The entry sits at 0 0, the address the offset and shift cases aim at, so a definition refused
  // only after it had begun to write would show here.
  defineNew("keep", 8, 0, 0, 1, 2);  // an entry that must stay as it is
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Tracing is off in this test, so refusals are printed regardless of it.
    EXPECT_EQ(stdoutOf([&] { spectrumDefine(c.text); }), c.message);
    EXPECT_EQ(usedEntries(), 1);
    expectPlaced({"keep", 0, 0, 1, 2}, 8);
  }
}

TEST_F(SpectraTable, SpectrumThatCannotBeHad) {
  defineNew("sp1", 4, 9, 9, 3, 1);
  // The pointer must be fetched before the failing definition, which takes it out of the table;
  // without it the remaining hold could not be given back.
  uint32_t* old = entry(9, 9).channels.load();
  testTrace = 1;
  std::string out = stdoutOf([] { spectrumDefine("missing 9 9 5 5"); });
  EXPECT_EQ(out, "VUVIVI Failed to allocate space for spectrum missing\n");
  // The entry loses its spectrum and keeps its other fields.
  EXPECT_EQ(entry(9, 9).channels.load(), nullptr);
  EXPECT_STREQ(entry(9, 9).name, "sp1");
  EXPECT_EQ(entry(9, 9).offset, 3);
  EXPECT_EQ(sasReleaseSpecMem("sp1", old), 0);  // replaced, not released
}

TEST_F(SpectraTable, LengthIsWholeChannels) {
  // Creating any spectrum brings the spectra folder into being. SetUp has emptied the runtime
  // folder, and writeFile opens a path without making its folders.
  ASSERT_EQ(sasCreateSpectrum("probe", 1), 0);
  struct Case {
    uint32_t bytes, channels;
  };
  // The byte count is divided by 4 and the rest dropped: 4097 bytes give 1024 channels with one
  // byte over, and 3 bytes give none.
  const Case cases[] = {{4097, 1024}, {4096, 1024}, {3, 0}, {0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    // The data part is rounded up to whole words: for 4097 bytes it is 4100, so the file has 4116
    // bytes. The 0xEE filling makes both cleared and untouched bytes recognisable.
    std::vector<uint8_t> file(16 + (c.bytes + 3) / 4 * 4, 0xEE);
    // The header is written by hand because sasCreateSpectrum takes a number of channels and so
    // cannot express an odd byte count.
    uint32_t header[4] = {SPECTRUM_MAGIC, SPECTRUM_VERSION, 16, c.bytes};
    memcpy(file.data(), header, 16);
    std::string name = "b" + std::to_string(c.bytes);
    writeFile(spectrumFile(name), file.data(), file.size());
    spectrumDefine((name + " 4 4").c_str());
    EXPECT_EQ(entry(4, 4).length, c.channels);
    std::vector<uint8_t> after = fileBytes(name);
    for (uint32_t n = 0; n < c.channels * 4; n++) ASSERT_EQ(after[16 + n], 0) << n;
    // Zeroing must end with the last whole channel. For 4097 bytes, the 4 bytes from 16 + 4096 on
    // keep their 0xEE.
    for (size_t n = 16 + c.channels * 4; n < after.size(); n++) ASSERT_EQ(after[n], 0xEE) << n;
  }
}

TEST_F(SpectraTable, DefinitionFiles) {
  struct Case {
    const char* what;
    const char* contents;
    std::vector<Placed> placed;
    const char* output;
  };
  // Unlike a parameter text, a file may give numbers in hexadecimal or octal: 0x10 is 16 and 010
  // is 8. A number left out is carried over from the definition before, so "sp2 5" after "sp1 3 2
  // 100 4" lands at 5 2 with offset 100 and shift 4.
  const Case cases[] = {
      {"one per line", "sp1 3 2 100 4\nsp2 3 3 0x10 010\n",
       {{"sp1", 3, 2, 100, 4}, {"sp2", 3, 3, 16, 8}}, ""},
      {"on one line", "sp1 3 2 100 4 sp2 3 3 0x10 010",
       {{"sp1", 3, 2, 100, 4}, {"sp2", 3, 3, 16, 8}}, ""},
      {"signs and capitals", "sp1 0X1F 0x3f -0x10 +07\r\n",
       {{"sp1", 31, 63, -16, 7}}, ""},
      {"missing numbers keep the previous ones", "sp1 3 2 100 4\nsp2 5\nsp3 6 sp4 7\n",
       {{"sp1", 3, 2, 100, 4}, {"sp2", 5, 2, 100, 4}, {"sp3", 6, 2, 100, 4}, {"sp4", 7, 2, 100, 4}},
       ""},
      {"first definition short", "sp1 6 sp2 7 1", {{"sp1", 6, 0, 0, 0}, {"sp2", 7, 1, 0, 0}}, ""},
      {"refused definition is skipped", "sp1 2000 0 0 0\nsp2 1 1 1 1\n",
       {{"sp2", 1, 1, 1, 1}}, "Spectrum sp1 not defined: group 2000 outside 0 to 1300\n"},
      {"reading stops where a spectrum cannot be had", "sp1 3 2 1 1\nnope 4 4 4 4\nsp2 5 5 5 5\n",
       {{"sp1", 3, 2, 1, 1}}, "VUVIVI Failed to allocate space for spectrum nope\n"},
      {"empty", "", {}, ""},
      {"blank lines only", "\n\n  \t\n", {}, ""},
  };
  for (const char* n : {"sp1", "sp2", "sp3", "sp4"}) ASSERT_EQ(sasCreateSpectrum(n, 32), 0);
  std::string path = root + "/defs.txt";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both calls are needed: releasing alone leaves names that usedEntries would count, and
    // clearing alone would keep the holds of the previous case.
    spectraReleaseAll();
    spectraInit();
    writeFile(path, c.contents, strlen(c.contents));
    EXPECT_EQ(stdoutOf([&] { spectraReadFile(path.c_str()); }), c.output);
    for (const Placed& p : c.placed) expectPlaced(p, 32);
    // The count catches what the list cannot: a definition read on after the point where reading
    // must stop, or a name left at the address of a failed one.
    EXPECT_EQ(usedEntries(), int(c.placed.size()));
  }
  EXPECT_EQ(stdoutOf([&] { spectraReadFile((root + "/absent").c_str()); }),
            "Unable to open spectrum definition file " + root + "/absent\n");
}

TEST_F(SpectraTable, ReleaseByName) {
  defineNew("sp1", 8, 2, 1, 5, 6);
  // The second definition takes another hold on the same storage, so both entries carry the same
  // pointer and each hold needs its own release.
  spectrumDefine("sp1 3 0");  // the same spectrum at a second address
  uint32_t* c = entry(2, 1).channels.load();
  testTrace = 1;
  EXPECT_EQ(stdoutOf([] { spectrumRelease("sp1"); }), "Spectrum sp1 now released\n");
  EXPECT_EQ(entry(2, 1).channels.load(), nullptr);
  EXPECT_STREQ(entry(2, 1).name, "sp1");
  EXPECT_EQ(entry(2, 1).length, 8u);
  EXPECT_EQ(entry(2, 1).offset, 5);
  EXPECT_EQ(entry(2, 1).shift, 6);
  // Only the first entry of a name is ever looked at.
  EXPECT_EQ(stdoutOf([] { spectrumRelease("sp1"); }),
            "Spectrum sp1 not released because not allocated\n");
  EXPECT_EQ(entry(3, 0).channels.load(), c);
  EXPECT_EQ(stdoutOf([] { spectrumRelease("SP1"); }), "");  // case counts; no entry: silence
  // The release gave back exactly one hold: the second entry's is the last.
  EXPECT_EQ(sasReleaseSpecMem("sp1", c), 0);
  // Both holds are gone by now, so a further release must fail with -1 and say so on standard
  // error.
  EXPECT_NE(stderrOf([&] { EXPECT_EQ(sasReleaseSpecMem("sp1", c), -1); }), "");
  // The hold behind this entry was given back by hand above. Emptying it keeps spectraReleaseAll
  // in TearDown from releasing the same storage again.
  entry(3, 0).channels = nullptr;
}

TEST_F(SpectraTable, LastAddressIsReleasedAndFound) {
  // Group 1300 and item 63 are the highest allowed, so this is the entry that a search or release
  // loop ending one short would miss.
  defineNew("last", 4, 1300, 63);
  defineNew("first", 4, 0, 0);
  testTrace = 1;
  EXPECT_EQ(stdoutOf([] { spectrumRelease("last"); }), "Spectrum last now released\n");
  spectrumDefine("last 1300 63");
  uint32_t* last = entry(1300, 63).channels.load();
  uint32_t* first = entry(0, 0).channels.load();
  EXPECT_EQ(stdoutOf([] { spectraReleaseAll(); }), "All spectra now released\n");
  EXPECT_EQ(entry(1300, 63).channels.load(), nullptr);
  EXPECT_EQ(entry(0, 0).channels.load(), nullptr);
  EXPECT_STREQ(entry(1300, 63).name, "last");
  // Releasing everything gave back the one hold on each spectrum, so both attempts must fail.
  for (auto* c : {last, first})
    EXPECT_NE(stderrOf([&] { EXPECT_EQ(sasReleaseSpecMem("x", c), -1); }), "");
}

TEST_F(SpectraTable, InitDropsWithoutReleasing) {
  defineNew("sp1", 4, 5, 5, 1, 1);
  defineNew("sp2", 4, 1300, 0);
  uint32_t* c1 = entry(5, 5).channels.load();
  uint32_t* c2 = entry(1300, 0).channels.load();
  testTrace = 1;
  EXPECT_EQ(stdoutOf([] { spectraInit(); }), "Spectra table initialised\n");
  EXPECT_EQ(usedEntries(), 0);
  EXPECT_EQ(entry(5, 5).length, 0u);
  EXPECT_EQ(entry(5, 5).offset, 0);
  EXPECT_EQ(entry(5, 5).shift, 0);
  // Still held: each gives back exactly one hold.
  EXPECT_EQ(sasReleaseSpecMem("sp1", c1), 0);
  EXPECT_EQ(sasReleaseSpecMem("sp2", c2), 0);
}

TEST_F(SpectraTable, TraceLevelTwoPrintsOnlyFailures) {
  testTrace = 2;
  ASSERT_EQ(sasCreateSpectrum("sp1", 4), 0);
  std::string out = stdoutOf([&] {
    spectrumDefine("sp1 1 1");
    spectrumRelease("sp1");
    // The second release finds nothing allocated. Level 1 prints a line for that, but level 2 does
    // not count it among the failures.
    spectrumRelease("sp1");
    spectraReleaseAll();
    spectraInit();
    spectrumDefine("nope 1 1");
    spectraReadFile("/nonexistent/defs");
  });
  EXPECT_EQ(out,
            "VUVIVI Failed to allocate space for spectrum nope\n"
            "Unable to open spectrum definition file /nonexistent/defs\n");
}

}  // namespace
