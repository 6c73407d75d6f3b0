// The format-3 and format-4 walks: tables of events with the spectra they
// meet and the channels each spectrum must hold afterwards (every channel not
// listed must be 0), with the statistics counters 3 and 10 and the messages.
#include <map>

#include "tests/histogram/helpers.h"

namespace {

// One spectrum of a case and its place in the table. A value goes to channel (value - offset) >>
// shift, with the shift taken modulo 32: value 0x0123 with shift 4 gives 0x12, and value 0 with
// offset -16 gives 16. Array spectra use the two differently: channels below offset are
// overwritten with shift as a marker, so offset 2 and shift 7 put 7 into channels 0 and 1.
struct SpectrumAt {
  int group, item;
  uint32_t channels;
  int offset = 0, shift = 0;
};
using Counts = std::map<uint32_t, uint32_t>;  // channel -> expected content
// The filled channels of one spectrum. A spectrum of the case with no such entry must stay empty.
struct Expect {
  int group, item;
  Counts counts;
};

class Walks : public HistogramTest {
 protected:
  // Runs on through all cases of a test, so that each spectrum gets a name of its own and no file
  // is met again with counts from an earlier case.
  int made = 0;

  void defineAll(const std::vector<SpectrumAt>& spectra) {
    // Clears the table first; spectra of the case before would otherwise go on counting and change
    // the statistics.
    spectraReleaseAll();
    spectraInit();
    for (const SpectrumAt& s : spectra)
      defineNew("s" + std::to_string(made++), s.channels, s.group, s.item, s.offset, s.shift);
  }

  // Every defined spectrum holds exactly what expect lists for it.
  void checkAll(const std::vector<SpectrumAt>& spectra, const std::vector<Expect>& expect) {
    for (const SpectrumAt& s : spectra) {
      // Starts empty for each spectrum, so one that expect doesn't name is checked for holding no
      // counts at all.
      Counts wanted;
      for (const Expect& e : expect)
        if (e.group == s.group && e.item == s.item) wanted = e.counts;
      // Only channels with content are collected, which keeps a failure message short even for
      // 65536 channels.
      Counts got;
      std::vector<uint32_t> c = channelsAt(s.group, s.item);
      for (uint32_t n = 0; n < c.size(); n++)
        if (c[n] != 0) got[n] = c[n];
      EXPECT_EQ(got, wanted) << "spectrum at group " << s.group << " item " << s.item;
    }
  }
};

// One row for the format-3 walk. stats3 and stats10 are increases, not totals: counter 3 goes up
// once for each value or array that meets a spectrum, even if an array is too long to be stored,
// and counter 10 for each value that falls outside and is put into channel 0. Pattern counts touch
// neither.
struct Case3 {
  const char* what;
  std::vector<SpectrumAt> spectra;
  // The top two bits tell the kind of item: 00 has one value after it, 01 has as many as bits 8 to
  // 13 say, 10 starts an array, 11 is bad data. For the first two, bits 0 to 7 are the group:
  // 0x3F14 is group 20, item 63. An array's next item is its number, used directly as the group,
  // so 0x0114 is 276.
  std::vector<uint16_t> items;
  std::vector<Expect> expect;
  int stats3, stats10;
  // Compared with the whole of standard output, so an empty string also demands that the walk
  // prints nothing.
  const char* output;
};

TEST_F(Walks, FormatThree) {
  // A pattern address is group * 64 + item: 0x0314 gives 20 * 64 + 3 = 1283. Group items are
  // padded to an even number of items: 0x4414 with its 4 values makes 5, so one more is skipped.
  // The padding in those rows is 0x0015, itself a proper address, so a walk that failed to skip it
  // would count in the wrong place. Rows that claim more than remains must end without reading on.
  const Case3 cases[] = {
      {"parameter item counts its value", {{20, 0, 4096}}, {0x0014, 0x0100},
       {{20, 0, {{256, 1}}}}, 1, 0, ""},
      {"value below the offset wraps into channel 0", {{20, 0, 4096, 0x200}}, {0x0014, 0x0100},
       {{20, 0, {{0, 1}}}}, 1, 1, ""},
      {"shift scales the value", {{20, 0, 4096, 0, 4}}, {0x0014, 0x0123},
       {{20, 0, {{0x12, 1}}}}, 1, 0, ""},
      {"shift is taken modulo 32", {{20, 0, 4096, 0, 36}}, {0x0014, 0x0123},
       {{20, 0, {{0x12, 1}}}}, 1, 0, ""},
      {"negative offset", {{20, 0, 64, -16}}, {0x0014, 0x0000}, {{20, 0, {{16, 1}}}}, 1, 0, ""},
      {"value past the last channel goes to channel 0", {{20, 0, 16}}, {0x0014, 16, 0x0014, 15},
       {{20, 0, {{0, 1}, {15, 1}}}}, 2, 1, ""},
      {"item number in bits 8..13", {{20, 63, 8}, {20, 0, 8}}, {0x3F14, 7},
       {{20, 63, {{7, 1}}}}, 1, 0, ""},
      {"spectrum of no channels receives nothing", {{20, 0, 0}}, {0x0014, 5}, {}, 0, 0, ""},
      {"group item of five values uses six items",
       {{20, 0, 8}, {20, 1, 8}, {20, 2, 8}, {20, 3, 8}, {20, 4, 8}, {21, 0, 8}},
       {0x4514, 1, 2, 3, 4, 5, 0x0015, 6},
       {{20, 0, {{1, 1}}}, {20, 1, {{2, 1}}}, {20, 2, {{3, 1}}}, {20, 3, {{4, 1}}},
        {20, 4, {{5, 1}}}, {21, 0, {{6, 1}}}},
       6, 0, ""},
      {"group item of four values passes over its padding",
       {{20, 0, 8}, {20, 1, 8}, {20, 2, 8}, {20, 3, 8}, {20, 4, 8}, {21, 0, 64}},
       {0x4414, 1, 2, 3, 4, 0x0015, 0x0015, 6},
       {{20, 0, {{1, 1}}}, {20, 1, {{2, 1}}}, {20, 2, {{3, 1}}}, {20, 3, {{4, 1}}},
        {21, 0, {{6, 1}}}},
       5, 0, ""},
      {"group item of no values is padded too", {{21, 0, 64}}, {0x4014, 0x0015, 0x0015, 3},
       {{21, 0, {{3, 1}}}}, 1, 0, ""},
      {"array item stores a trace", {{276, 0, 4}}, {0x8004, 0x0114, 10, 20, 30, 40},
       {{276, 0, {{0, 10}, {1, 20}, {2, 30}, {3, 40}}}}, 1, 0, ""},
      {"array with offset 2 and shift 7", {{276, 0, 4, 2, 7}}, {0x8004, 0x0114, 10, 20, 30, 40},
       {{276, 0, {{0, 7}, {1, 7}, {2, 30}, {3, 40}}}}, 1, 0, ""},
      {"array longer than its spectrum is not stored", {{276, 0, 3}},
       {0x8004, 0x0114, 10, 20, 30, 40}, {}, 1, 0, ""},
      {"marking stops at the spectrum's end", {{276, 0, 3, 5, 9}}, {0x8004, 0x0114, 10, 20, 30, 40},
       {{276, 0, {{0, 9}, {1, 9}, {2, 9}}}}, 1, 0, ""},
      {"arrays replace, they do not add", {{276, 0, 4}},
       {0x8002, 0x0114, 5, 6, 0x8002, 0x0114, 7, 8}, {{276, 0, {{0, 7}, {1, 8}}}}, 2, 0, ""},
      {"block dump lands in group 384 + g", {{404, 0, 2}, {276, 0, 2}}, {0x8002, 0x0194, 1, 2},
       {{404, 0, {{0, 1}, {1, 2}}}}, 1, 0, ""},
      {"array number above 1300 is passed over", {{20, 0, 16}},
       {0x8002, 1301, 1, 2, 0x0014, 9}, {{20, 0, {{9, 1}}}}, 1, 0, ""},
      {"item with both top bits set aborts the walk", {{20, 0, 4096}},
       {0x0014, 0x0100, 0xC000, 0x0000, 0x0014, 0x0101}, {{20, 0, {{256, 1}}}}, 1, 0,
       "bad event data - histogramming aborted (c000)\n"},
      {"bad item in the first place", {{20, 0, 4096}}, {0xFFFF, 0x0014, 0x0014, 1}, {}, 0, 0,
       "bad event data - histogramming aborted (ffff)\n"},
      {"pattern spectrum counts the address without a spectrum there", {{0, 0, 16384}},
       {0x0314, 5}, {{0, 0, {{1283, 1}}}}, 0, 0, ""},
      {"pattern spectrum counts group and array addresses", {{0, 0, 16384}},
       {0x4214, 1, 2, 0, 0x8002, 0x00FF, 3, 4}, {{0, 0, {{1280, 1}, {1281, 1}, {16320, 1}}}}, 0, 0,
       ""},
      {"pattern address outside the pattern spectrum is dropped", {{0, 0, 16}}, {0x0314, 5}, {}, 0,
       0, ""},
      {"pattern spectrum with offset and shift", {{0, 0, 16, 1280, 1}}, {0x4314, 1, 2, 3},
       {{0, 0, {{0, 2}, {1, 1}}}}, 0, 0, ""},
      {"address 0 is both pattern and spectrum", {{0, 0, 16}}, {0x0000, 7},
       {{0, 0, {{0, 1}, {7, 1}}}}, 1, 0, ""},
      {"empty event", {{0, 0, 16}, {20, 0, 16}}, {}, {}, 0, 0, ""},
      {"group item claiming more values than remain", {{20, 0, 16}, {20, 1, 16}},
       {0x0014, 7, 0x4514, 1, 2, 3}, {{20, 0, {{7, 1}}}}, 1, 0, ""},
      {"array claiming more values than remain", {{276, 0, 8}}, {0x8008, 0x0114, 1, 2, 3, 4}, {},
       0, 0, ""},
      {"parameter item without its value", {{276, 0, 8}, {20, 0, 16}}, {0x8001, 0x0114, 9, 0x0014},
       {{276, 0, {{0, 9}}}}, 1, 0, ""},
  };
  for (const Case3& c : cases) {
    SCOPED_TRACE(c.what);
    defineAll(c.spectra);
    setItems(2, c.items);
    // The counters are not reset between cases, so each case compares the difference.
    int32_t before3 = statsValue(3), before10 = statsValue(10);
    EXPECT_EQ(stdoutOf([] { histogramFormat3(2); }), c.output);
    EXPECT_EQ(statsValue(3) - before3, c.stats3);
    EXPECT_EQ(statsValue(10) - before10, c.stats10);
    checkAll(c.spectra, c.expect);
  }
}

struct Case4 {
  const char* what;
  // groupBase shifts the group numbers; wordOrder says whether the tag word comes first in each
  // pair (0) or second (1).
  int groupBase, wordOrder;
  std::vector<SpectrumAt> spectra;
  std::vector<uint32_t> words;
  std::vector<Expect> expect;
  int stats3, stats10;
  const char* output;
};

// The time stamp 0x123456789ABC as an information word of code 7 (module 1)
// and its partner; the TSL that stands beside the other words.
constexpr uint32_t TS_WORD = 0x81712345, TS_PARTNER = 0xF6789ABC, TSL = 0x06789ABC;

// Sample words 0x0100 + n for samples 0..23, two per word, the first in the upper half.
std::vector<uint32_t> sampleWords() {
  std::vector<uint32_t> w;
  // The first word is 0x01000101 and the last 0x01160117. Each sample differs from the others, so
  // swapped halves or a shifted start would show up.
  for (uint32_t k = 0; k < 12; k++) w.push_back((0x100 + 2 * k) << 16 | (0x101 + 2 * k));
  return w;
}
// The matching expectation: channel k holds sample k, for the first n samples only.
Counts samplesUpTo(uint32_t n) {
  Counts c;
  for (uint32_t k = 0; k < n; k++) c[k] = 0x100 + k;
  return c;
}
// a is taken by value because the copy is extended and returned; the caller's header words stay as
// they are.
std::vector<uint32_t> join(std::vector<uint32_t> a, const std::vector<uint32_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(Walks, FormatFour) {
  // 65536 channels give each 16-bit value a channel of its own. Item 0 takes the ADC value, and
  // items 2, 3 and 4 take the time stamp's 16-bit parts from the lowest up: 0x9ABC, 0x5678,
  // 0x1234.
  const std::vector<SpectrumAt> adcSpectra = {{4, 0, 65536}, {4, 2, 65536}, {4, 3, 65536}, {4, 4, 65536}};
  const std::vector<Expect> adcCounts = {
      {4, 0, {{0x100, 1}}}, {4, 2, {{0x9ABC, 1}}}, {4, 3, {{0x5678, 1}}}, {4, 4, {{0x1234, 1}}}};
  // The groups fit 16 * (bits 21 up - base) + bits 16 to 19 + base: 0xC0230100 with base 1 gives 0
  // + 3 + 1 = 4, and 0xC0000005 gives -15, whose pattern address is -960. Bit 20 chooses item 1,
  // or group 384 + g instead of 256 + g for samples. The low bits of a sample header count
  // samples: 0x18 is 24, in 12 words, and 3 samples still take 2 words. Skipped samples may look
  // like tags, as 0xC0230005 does.
  const Case4 cases[] = {
      {"time stamp and ADC value, tag first", 1, 0, adcSpectra,
       {TS_WORD, TS_PARTNER, 0xC0230100, TSL}, adcCounts, 4, 0, ""},
      {"time stamp and ADC value, tag second", 1, 1, adcSpectra,
       {TS_PARTNER, TS_WORD, TSL, 0xC0230100}, adcCounts, 4, 0, ""},
      {"second value in item 1, no time stamp yet", 1, 0, {{4, 1, 4096}, {4, 2, 16}},
       {0xC0330100, TSL}, {{4, 1, {{0x100, 1}}}, {4, 2, {{0, 1}}}}, 2, 0, ""},
      {"other information codes leave the time stamp", 1, 0, {{4, 0, 16}, {4, 2, 16}},
       {0x81D00005, 0x0FFFFFFF, 0xC0230007, 0}, {{4, 0, {{7, 1}}}, {4, 2, {{0, 1}}}}, 2, 0, ""},
      {"group base 2", 2, 0, {{5, 0, 4096}, {20, 0, 4096}}, {0xC0430100, 0},
       {{5, 0, {{0x100, 1}}}}, 1, 0, ""},
      {"group below 0 counts only its pattern address", 1, 0, {{0, 0, 16, -960}},
       {0xC0000005, 0}, {{0, 0, {{0, 1}}}}, 0, 0, ""},
      {"pattern addresses of an ADC word", 1, 0, {{0, 0, 16384}}, {0xC0230100, TSL},
       {{0, 0, {{256, 1}, {258, 1}, {259, 1}, {260, 1}}}}, 0, 0, ""},
      {"time stamp part outside its spectrum", 1, 0, {{4, 2, 16}},
       {TS_WORD, TS_PARTNER, 0xC0230100, TSL}, {{4, 2, {{0, 1}}}}, 1, 1, ""},
      {"24 samples in 24 channels", 1, 0, {{260, 0, 24}}, join({0x40230018, TSL}, sampleWords()),
       {{260, 0, samplesUpTo(24)}}, 1, 0, ""},
      {"23 channels hold the first 22 samples", 1, 0, {{260, 0, 23}},
       join({0x40230018, TSL}, sampleWords()), {{260, 0, samplesUpTo(22)}}, 1, 0, ""},
      {"block dump in group 384 + g", 1, 0, {{388, 0, 4}, {260, 0, 4}},
       {0x40330004, TSL, 0x00010002, 0x00030004}, {{388, 0, {{0, 1}, {1, 2}, {2, 3}, {3, 4}}}}, 1,
       0, ""},
      {"odd sample count uses whole words", 1, 0, {{260, 0, 4}, {4, 0, 16}},
       {0x40230003, TSL, 0x00010002, 0x00030004, 0xC0230009, TSL},
       {{260, 0, {{0, 1}, {1, 2}, {2, 3}, {3, 4}}}, {4, 0, {{9, 1}}}}, 2, 0, ""},
      {"sample words are passed over without a spectrum", 1, 0, {{4, 0, 16}},
       {0x40230002, TSL, 0xC0230005, 0xC0230009, TSL}, {{4, 0, {{9, 1}}}}, 1, 0, ""},
      {"samples replace, they do not add", 1, 0, {{260, 0, 2}},
       {0x40230002, TSL, 0x00050006, 0x40230002, TSL, 0x00070008}, {{260, 0, {{0, 7}, {1, 8}}}}, 2,
       0, ""},
      {"sample headers are not pattern counted", 1, 0, {{0, 0, 16384}},
       join({0x40230018, TSL}, sampleWords()), {}, 0, 0, ""},
      {"sample header claiming more words than remain", 1, 0, {{260, 0, 24}},
       {0x40230018, TSL, 0x00010002, 0x00030004}, {}, 0, 0, ""},
      {"tag with both top bits clear aborts the walk", 1, 0, {{4, 0, 16}},
       {0xC0230001, TSL, 0x0ABCDEF0, TSL, 0xC0230002, TSL}, {{4, 0, {{1, 1}}}}, 1, 0,
       "bad event data - histogramming aborted (abcdef0)\n"},
      {"a lone last word is not read", 1, 0, {{4, 0, 16}}, {0xC0230001, TSL, 0xC0230002},
       {{4, 0, {{1, 1}}}}, 1, 0, ""},
  };
  // These settings are global, so they are put back after the loop. The checks inside it are
  // EXPECTs, which don't return early and so can't jump over that.
  int32_t savedBase = groupBase, savedOrder = greatWordOrder;
  for (const Case4& c : cases) {
    SCOPED_TRACE(c.what);
    defineAll(c.spectra);
    // Both settings have to be in place before the walk, as they decide how the words of this case
    // are read.
    groupBase = c.groupBase;
    greatWordOrder = c.wordOrder;
    setWords(1, c.words);
    int32_t before3 = statsValue(3), before10 = statsValue(10);
    EXPECT_EQ(stdoutOf([] { histogramFormat4(1); }), c.output);
    EXPECT_EQ(statsValue(3) - before3, c.stats3);
    EXPECT_EQ(statsValue(10) - before10, c.stats10);
    checkAll(c.spectra, c.expect);
  }
  groupBase = savedBase;
  greatWordOrder = savedOrder;
}

TEST_F(Walks, SwitchedOffCountsNothing) {
  defineNew("p", 16384, 0, 0);
  defineNew("v", 4096, 4, 0);
  defineNew("t", 8, 276, 0);
  defineNew("u", 8, 260, 0);
  testHistEnable = 0;
  int32_t before3 = statsValue(3), before10 = statsValue(10);
  // This event has something of each sort: a normal value, an array, a value out of range and a
  // bad item. None of them may leave a trace while counting is off.
  setItems(1, {0x0004, 0x0100, 0x8002, 0x0114, 1, 2, 0x0004, 0xFFFF, 0xC000});
  histogramFormat3(1);
  groupBase = 1;
  setWords(1, {0xC0230100, 0, 0x40230002, 0, 0x00010002});
  histogramFormat4(1);
  EXPECT_EQ(statsValue(3), before3);
  EXPECT_EQ(statsValue(10), before10);
  // Covers the pattern spectrum, the value spectrum and both array spectra, each with its own
  // number of channels.
  for (auto [g, n] : {std::pair{0, 16384}, {4, 4096}, {276, 8}, {260, 8}})
    EXPECT_EQ(channelsAt(g, 0), std::vector<uint32_t>(n, 0));
  // Buffer 1 still holds the format-4 words. The ADC value and the pair of samples each meet a
  // spectrum, which makes the 2 expected below; this shows that the zeros above came from the
  // switch and not from a bad setup.
  testHistEnable = 1;  // the same events count once switched on
  histogramFormat4(1);
  EXPECT_EQ(statsValue(3) - before3, 2);
}

TEST_F(Walks, ReleasedSpectrumReceivesNothingMore) {
  defineNew("sp", 64, 20, 0);
  setItems(3, {0x0014, 5});
  histogramFormat3(3);
  // The pointer is fetched before the release, while the table entry still leads to the channels.
  uint32_t* c = entry(20, 0).channels.load();
  sasGetSpecMem("sp");  // a second hold keeps the storage readable after release
  // Gives back only the table's hold, so c stays mapped through the second one and a stray count
  // would be visible in it.
  spectrumRelease("sp");
  histogramFormat3(3);
  Counts got;
  for (uint32_t n = 0; n < 64; n++)
    if (c[n]) got[n] = c[n];
  // The one count from the first walk; the second walk over the same event must not add to it.
  EXPECT_EQ(got, (Counts{{5, 1}}));
  EXPECT_EQ(sasReleaseSpecMem("sp", c), 0);
}

TEST_F(Walks, EventLengthBeyondTheBufferIsHeld) {
  // A length past the buffer must not make the walk read past it: the
  // buffer's items alone are walked (here: 16384 words of parameter pairs).
  defineNew("sp", 16, 20, 0);
  for (auto& w : eventBuffer[4]) w = 0x00010014;  // item 0x0014 with value 1
  // The length is in 32-bit words, and each word here is one item and its value, so every word of
  // the buffer must give exactly one count.
  eventLength[4] = EVENT_BUFFER_WORDS + 1000;
  histogramFormat3(4);
  EXPECT_EQ(channelsAt(20, 0)[1], uint32_t(EVENT_BUFFER_WORDS));
  // A negative length must be taken as an empty event, so the count stays where the first walk
  // left it.
  eventLength[4] = -5;
  histogramFormat3(4);
  EXPECT_EQ(channelsAt(20, 0)[1], uint32_t(EVENT_BUFFER_WORDS));
}

}  // namespace
