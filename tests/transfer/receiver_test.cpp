// The receiver's message parser: modes told from the first message, block
// framing of both formats, sequence gaps, and malformed input of every kind
// closing the connection without reading outside the message.
#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "test_data.h"
#include "test_net.h"
#include "transfer/wire.h"

namespace {

struct Outcome {
  int32_t messages = 0;
  bool malformed = false;
  std::string error;
  RxCounts counts{};
  int32_t mode = 0;
  int32_t format = 0;
};

// Feeds the bytes in pieces of the given size, as recv would hand them over.
Outcome feed(const Bytes& bytes, size_t piece, int32_t formatOption = 0) {
  auto c = std::make_unique<RxConnection>();
  rxInit(*c, formatOption);
  Outcome o;
  for (size_t at = 0; at < bytes.size() && !o.malformed;) {
    int32_t n = int32_t(std::min(piece, bytes.size() - at));
    while (n > 0) {
      int32_t used = 0;
      int32_t r = rxFeed(*c, bytes.data() + at, n, &used, o.counts);
      at += size_t(used);
      n -= used;
      if (r == RX_MESSAGE) o.messages++;
      if (r == RX_MALFORMED) {
        o.malformed = true;
        o.error = c->error;
        break;
      }
    }
  }
  o.mode = c->mode;
  o.format = c->format;
  return o;
}

struct ValidCase {
  const char* name;
  int32_t mode;
  int32_t expectMode;
  int32_t format;
  uint64_t events;  // per block
  uint64_t bytes;   // data bytes per block
};

const ValidCase validCases[] = {
    {"mode1_f4", 1, 1, 4, 3, 140}, {"mode3_f4", 3, 3, 4, 3, 140}, {"mode5_f3", 5, 3, 3, 2, 40},
    {"mode4_f4", 4, 4, 4, 3, 140}, {"mode4_f3", 4, 4, 3, 2, 40},  {"mode6_f3", 6, 6, 3, 2, 40},
    {"mode6_f4", 6, 6, 4, 3, 140},
};

class Parse : public testing::TestWithParam<ValidCase> {};

TEST_P(Parse, ModeFormatAndCountsInAnyPieces) {
  const ValidCase& c = GetParam();
  Bytes data = c.format == 3 ? format3Data() : format4Data();
  Bytes bytes = session(c.mode, 4096, {data, data, data});
  for (size_t piece : {size_t(1), size_t(7), size_t(1000), bytes.size()}) {
    SCOPED_TRACE(piece);
    Outcome o = feed(bytes, piece);
    EXPECT_FALSE(o.malformed) << o.error;
    EXPECT_EQ(o.mode, c.expectMode);
    EXPECT_EQ(o.format, c.format);  // detected
    EXPECT_EQ(o.counts.blocks, 3u);
    EXPECT_EQ(o.counts.openMessages, c.mode == 6 ? 0u : 1u);
    EXPECT_EQ(o.counts.events, 3 * c.events);
    EXPECT_EQ(o.counts.bytes, 3 * c.bytes);
    EXPECT_EQ(o.counts.sequenceGaps, 0u);
    EXPECT_EQ(o.counts.wireBytes, bytes.size());
    EXPECT_EQ(o.counts.blockSize, 4096);
  }
  // The format given rather than detected: the other one does not fit.
  Outcome wrong = feed(bytes, bytes.size(), c.format == 3 ? 4 : 3);
  EXPECT_TRUE(wrong.malformed);
}

INSTANTIATE_TEST_SUITE_P(Modes, Parse, testing::ValuesIn(validCases),
                         [](const testing::TestParamInfo<ValidCase>& i) { return std::string(i.param.name); });

TEST(Parse, SequenceGapsAreCountedNotFatal) {
  struct Row {
    int32_t mode;
    std::vector<uint32_t> sequences;
    uint64_t gaps;
  } rows[] = {
      {3, {0, 1, 2}, 0}, {3, {0, 2, 3}, 1}, {3, {1, 2}, 1}, {1, {0, 0}, 1}, {6, {1, 2, 3}, 0}, {6, {0, 1}, 1},
      {6, {1, 5, 4}, 2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.mode);
    Bytes all = r.mode == 6 ? Bytes{} : openMessage(r.mode, 1024);
    for (uint32_t s : r.sequences) {
      Bytes m = blockMessage(r.mode, 1024, s, format3Data());
      all.insert(all.end(), m.begin(), m.end());
    }
    Outcome o = feed(all, all.size());
    EXPECT_FALSE(o.malformed) << o.error;
    EXPECT_EQ(o.counts.blocks, r.sequences.size());
    EXPECT_EQ(o.counts.sequenceGaps, r.gaps);
  }
}

// Malformed input: each row breaks one thing in an otherwise valid mode-3 (or
// the named mode's) connection; the parser must refuse the message it is in.
struct BadCase {
  const char* name;
  std::function<Bytes()> bytes;
  int32_t messagesBefore;  // complete messages before the bad one
  const char* error;       // part of the reason
};

Bytes patched(Bytes b, size_t at, std::initializer_list<uint8_t> with) {
  for (uint8_t v : with) b.at(at++) = v;
  return b;
}

const size_t B1 = 1024;  // offset of the first block behind the open message

const BadCase badCases[] = {
    {"garbage_first", [] { return Bytes(64, 0x5A); }, 0, "neither an open message"},
    {"open_block_too_big", [] { return patched(session(3, 4096, {}), 12, {0x00, 0x01, 0x00, 0x01}); }, 0,
     "malformed open message"},
    {"open_block_too_small", [] { return patched(session(3, 4096, {}), 12, {0, 0, 0, 35}); }, 0,
     "malformed open message"},
    {"open_padding", [] { return patched(session(1, 4096, {}), 700, {1}); }, 0, "malformed open message"},
    {"open_mode4_sizes_differ", [] { return patched(session(4, 4096, {}), 12, {0, 0, 0x20, 0}); }, 0,
     "malformed mode-4 open"},
    {"header_trailer", [] { return patched(session(3, 4096, {format3Data()}), B1 + 24, {0x19, 0x06, 0x20, 0x03}); }, 1,
     "malformed block header"},
    {"header_block_size", [] { return patched(session(3, 4096, {format3Data()}), B1 + 12, {0, 0, 0x20, 0}); }, 1,
     "malformed block header"},
    {"header_ack_flag_changes", [] { return patched(session(3, 4096, {format3Data()}), B1, {0, 0}); }, 1,
     "malformed block header"},
    {"data_length_past_block", [] { return patched(session(3, 4096, {format3Data()}), B1 + 16, {0, 0, 0x0F, 0xE4}); },
     1, "data length 4068"},
    {"data_length_odd", [] { return patched(session(3, 4096, {format3Data()}), B1 + 16, {0, 0, 0, 39}); }, 1,
     "data length 39"},
    {"f3_event_past_data", [] { return patched(session(3, 4096, {format3Data()}), B1 + 32, {0xFF, 0xFF, 0x40, 0}); },
     1, "neither format"},
    {"f3_marker_before_length",
     [] {
       Bytes d = format3Data();
       d.insert(d.end(), {0, 0, 0, 0});
       return session(3, 4096, {d});
     },
     1, "end marker at byte 36 of 44"},
    {"f3_unused_item", [] { return session(3, 4096, {words({0x0008FFFF, 0x0001C000, 0x0000FFFF})}); }, 1,
     "neither format"},
    {"f3_group_past_event", [] { return session(3, 4096, {words({0x000CFFFF, 0x00074505, 0x00010002, 0x0000FFFF})}); },
     1, "neither format"},
    {"f4_two_data_words",
     [] { return session(4, 4096, {words({0x81700012, 0x81D00005, 0xFFFFFFFF})}); }, 1, "neither format"},
    {"f4_samples_past_block",
     [] { return session(6, 256, {words({0x4023FFFF, 0x00000001, 0xFFFFFFFF})}); }, 0, "neither format"},
    {"no_end_marker", [] { return session(4, 64, {Bytes(64, 0x11)}); }, 1, "neither format"},
    {"mode6_length_low_bits", [] { return patched(session(6, 4096, {format3Data()}), 3, {1}); }, 0,
     "mode-6 header with length word"},
    {"mode6_second_header",
     [] { return patched(session(6, 4096, {format3Data(), format3Data()}), 4096 + 4, {0xFF, 0x00, 0xE0, 0x0E}); }, 1,
     "malformed mode-6 word header"},
    {"mode6_too_big",
     [] {
       Bytes h(32);
       wireWordHeader(h.data(), 4096, 1);
       return patched(h, 0, {0xFF, 0xFF});
     },
     0, "mode-6 header with length word 0xffff0000"},
};

class Malformed : public testing::TestWithParam<BadCase> {};

TEST_P(Malformed, RefusedWithAReason) {
  const BadCase& c = GetParam();
  Bytes bytes = c.bytes();
  for (size_t piece : {size_t(1), size_t(4096)}) {
    SCOPED_TRACE(piece);
    Outcome o = feed(bytes, piece);
    EXPECT_TRUE(o.malformed);
    EXPECT_EQ(o.messages, c.messagesBefore);
    EXPECT_NE(o.error.find(c.error), std::string::npos) << o.error;
    EXPECT_EQ(o.counts.malformed, 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Malformed, testing::ValuesIn(badCases),
                         [](const testing::TestParamInfo<BadCase>& i) { return std::string(i.param.name); });

// Format 3 item structure and format 4 odd sample counts, decoded directly.
TEST(Parse, EventContents) {
  struct Row {
    const char* name;
    int32_t format;
    Bytes data;
    int32_t result;  // data bytes with the marker, or -1
    uint64_t events;
    const char* error;
  } rows[] = {
      // group 0x14 with 5 values: 6 items, 3 words
      {"f3_group", 3, words({0x0010FFFF, 0x00AA4514, 0x00CC00BB, 0x00EE00DD, 0x0000FFFF}), 20, 1, ""},
      // an array of 2 values behind a parameter pair
      {"f3_array", 3, words({0x0010FFFF, 0x00050003, 0x01148002, 0x00080007, 0x0000FFFF}), 20, 1, ""},
      {"f3_item_C000", 3, words({0x0008FFFF, 0x0000C000, 0x0000FFFF}), -1, 0, "format-3 item 0xc000"},
      {"f3_array_past_event", 3, words({0x0008FFFF, 0x01148004, 0x0000FFFF}), -1, 0, "runs past the event"},
      // a sample header of 3 values is followed by 2 words
      {"f4_odd_samples", 4, words({0x40230003, 0x00000001, 0x7F007F00, 0x7F007F00, 0x81D00000, 0x00000001, 0xFFFFFFFF}),
       28, 1, ""},
      {"f4_samples_cut", 4, words({0x40230005, 0x00000001, 0x7F007F00, 0x7F007F00, 0xFFFFFFFF}), -1, 0, "run past"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    uint64_t events = 99;
    char error[160] = "";
    EXPECT_EQ(rxDecodeBlock(r.format, r.data.data(), int32_t(r.data.size()), &events, error, sizeof error), r.result);
    if (r.result >= 0) {
      EXPECT_EQ(events, r.events);
    } else {
      EXPECT_NE(std::string(error).find(r.error), std::string::npos) << error;
    }
  }
}

TEST(Parse, EmptyBlockAndDecodeEdges) {
  // A block with no data in a standard mode carries no events and is no fault.
  Outcome o = feed(session(3, 64, {Bytes{}}), 4096);
  EXPECT_FALSE(o.malformed) << o.error;
  EXPECT_EQ(o.counts.blocks, 1u);
  EXPECT_EQ(o.counts.events, 0u);
  // Only the end marker: an empty block of either format.
  uint64_t events = 9;
  char error[160];
  Bytes marker3 = words({0x0000FFFF}), marker4 = words({0xFFFFFFFF});
  EXPECT_EQ(rxDecodeBlock(3, marker3.data(), 4, &events, error, sizeof error), 4);
  EXPECT_EQ(events, 0u);
  EXPECT_EQ(rxDecodeBlock(4, marker4.data(), 4, &events, error, sizeof error), 4);
  EXPECT_EQ(rxDecodeBlock(4, marker4.data(), 3, &events, error, sizeof error), -1);
  EXPECT_EQ(rxDecodeBlock(5, marker4.data(), 4, &events, error, sizeof error), -1);
}

// Random bytes, and valid sessions with random damage, never crash the parser
// and never report more data than arrived.
TEST(Parse, RandomInputStaysInBounds) {
  uint32_t seed = 12345;
  printf("seed %u\n", seed);
  std::mt19937 rng(seed);
  Bytes base = session(1, 512, {format4Data(), format4Data(), format3Data()});
  for (int round = 0; round < 300; round++) {
    Bytes b;
    if (round % 3 == 0) {
      b.resize(rng() % 5000);
      for (auto& x : b) x = uint8_t(rng());
    } else {
      b = base;
      for (int k = 0; k < 1 + int(rng() % 4); k++) b[rng() % b.size()] ^= uint8_t(1 + rng() % 255);
      b.resize(rng() % (b.size() + 1));
    }
    Outcome o = feed(b, 1 + rng() % 700);
    EXPECT_LE(o.counts.wireBytes, b.size());
    EXPECT_LE(o.counts.bytes, b.size());
  }
}

}  // namespace
