// The receiving side of the transfer wire protocol, as ts-receiver uses it:
// a parser fed the bytes of one connection, which tells the transfer mode from
// the first message, frames the fixed-size messages, checks every header field
// and the sequence numbers, and decodes the block framing of both formats.
//
// Nothing from the peer is trusted: sizes are range-checked before they are
// used, every read stays inside the connection's own buffer, and the first
// field out of place makes the message malformed (the caller then closes the
// connection). State is per connection; the parser allocates nothing.
#include <cstdio>
#include <cstring>

#include "transfer/wire.h"

static constexpr int32_t MIN_HEADER_BLOCK = WIRE_HEADER_BYTES + 4;  // header and an end marker
static constexpr int32_t MIN_PLAIN_BLOCK = 8;

static bool allZero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (p[i]) return false;
  return true;
}

void rxInit(RxConnection& c, int32_t formatOption) {
  c.formatOption = formatOption == 3 || formatOption == 4 ? formatOption : 0;
  c.mode = 0;
  c.blockSize = 0;
  c.format = c.formatOption;
  c.ackFlag = 0;
  c.nextSequence = 0;
  c.have = 0;
  c.want = WIRE_HEADER_BYTES;
  c.lastKind = RX_NONE;
  c.lastDataOffset = 0;
  c.lastDataLength = 0;
  c.lastEvents = 0;
  c.lastSequence = 0;
  c.lastGap = false;
  c.error[0] = 0;
}

// ---------------------------------------------------------------- block framing

// Checks the 16-bit items of one format-3 event of n words (two items a word,
// the first in the low half): parameter items with their value, group items
// with their count of values, array items with their number and values; items
// from 0xC000 up are not used. The items must fill the n words exactly.
static bool format3Items(const uint8_t* d, int64_t n, char* error, size_t size, int64_t at) {
  int64_t items = 2 * n;
  for (int64_t i = 0; i < items;) {
    uint32_t item = getLE16(d + 2 * i);
    int64_t next;
    if (item < 0x4000) next = i + 2;
    else if (item < 0x8000) next = i + 1 + ((item >> 8) & 0x3F);
    else if (item < 0xC000) next = i + 2 + (item & 0x3FFF);
    else {
      snprintf(error, size, "format-3 item 0x%04x in the event at byte %lld", item, static_cast<long long>(at));
      return false;
    }
    if (next > items) {
      snprintf(error, size, "format-3 item 0x%04x runs past the event at byte %lld", item, static_cast<long long>(at));
      return false;
    }
    i = next;
  }
  return true;
}

static int32_t decodeFormat3(const uint8_t* d, int32_t limit, uint64_t* events, char* error, size_t size) {
  int64_t pos = 0;
  uint64_t n = 0;
  for (;;) {
    if (pos + 4 > limit) {
      snprintf(error, size, "format-3 block without end marker");
      return -1;
    }
    uint32_t w = getLE32(d + pos);
    pos += 4;
    if (w == F3_END_MARKER) break;
    if ((w & 0x3FFFFu) != 0xFFFFu) {
      snprintf(error, size, "format-3 event word 0x%08x at byte %lld", w, static_cast<long long>(pos - 4));
      return -1;
    }
    int64_t words = int64_t(w >> 18) - 1;
    if (pos + words * 4 + 4 > limit) {
      snprintf(error, size, "format-3 event of %lld words at byte %lld runs past the block",
               static_cast<long long>(words), static_cast<long long>(pos - 4));
      return -1;
    }
    if (!format3Items(d + pos, words, error, size, pos - 4)) return -1;
    pos += words * 4;
    n++;
  }
  *events = n;
  return int32_t(pos);
}

// Format 4 is a sequence of pairs of a data word (bits 31..30 not 0) and a
// timestamp word (bits 31..28 are 0), in either order; a sample header is
// followed by its values, two per word (an odd last value repeated to fill its
// word, as the front end writes it). Every event carries exactly one
// information word of code 13 (its event number), which is what is counted.
static int32_t decodeFormat4(const uint8_t* d, int32_t limit, uint64_t* events, char* error, size_t size) {
  int64_t pos = 0;
  uint64_t n = 0;
  for (;;) {
    if (pos + 4 > limit) {
      snprintf(error, size, "format-4 block without end marker");
      return -1;
    }
    uint32_t a = getLE32(d + pos);
    if (a == F4_END_MARKER) {
      pos += 4;
      break;
    }
    if (pos + 8 > limit) {
      snprintf(error, size, "format-4 word pair cut by the end of the block at byte %lld", static_cast<long long>(pos));
      return -1;
    }
    uint32_t b = getLE32(d + pos + 4);
    bool aData = (a >> 30) != 0, bData = (b >> 30) != 0;
    if (aData == bData || (aData ? b : a) >> 28 != 0) {
      snprintf(error, size, "format-4 words 0x%08x 0x%08x at byte %lld are not a data word and a timestamp", a, b,
               static_cast<long long>(pos));
      return -1;
    }
    uint32_t x = aData ? a : b;
    pos += 8;
    if (x >> 30 == 1) {
      int64_t words = ((x & 0xFFFFu) + 1) / 2;
      if (pos + words * 4 + 4 > limit) {
        snprintf(error, size, "format-4 samples of 0x%08x at byte %lld run past the block", x,
                 static_cast<long long>(pos - 8));
        return -1;
      }
      pos += words * 4;
    } else if (x >> 30 == 2 && ((x >> 20) & 0xFu) == 13) {
      n++;
    }
  }
  *events = n;
  return int32_t(pos);
}

int32_t rxDecodeBlock(int32_t format, const uint8_t* data, int32_t limit, uint64_t* events, char* error,
                      size_t errorSize) {
  *events = 0;
  if (limit < 0) limit = 0;
  if (format == 3) return decodeFormat3(data, limit, events, error, errorSize);
  if (format == 4) return decodeFormat4(data, limit, events, error, errorSize);
  snprintf(error, errorSize, "unknown format %d", format);
  return -1;
}

// Decodes with the connection's format, detecting it on the first block that
// has data: format 3 is tried first, then format 4.
static int32_t decodeData(RxConnection& c, const uint8_t* data, int32_t limit, uint64_t* events, RxCounts& counts) {
  if (c.format != 0) return rxDecodeBlock(c.format, data, limit, events, c.error, sizeof c.error);
  char other[sizeof c.error];
  int32_t r = rxDecodeBlock(3, data, limit, events, c.error, sizeof c.error);
  if (r >= 0) {
    c.format = 3;
  } else {
    r = rxDecodeBlock(4, data, limit, events, other, sizeof other);
    if (r < 0) {
      snprintf(c.error, sizeof c.error, "block framing fits neither format 3 nor format 4");
      return -1;
    }
    c.format = 4;
  }
  counts.format = c.format;
  return r;
}

// ---------------------------------------------------------------- messages

static int32_t malformed(RxConnection& c, RxCounts& counts) {
  counts.malformed++;
  c.have = 0;
  return RX_MALFORMED;
}

// The first 32 bytes of a connection: a mode-6 word header starts a block;
// anything that begins like an open message waits for its 1024 bytes.
static int32_t probe(RxConnection& c, RxCounts& counts) {
  const uint8_t* m = c.buffer;
  if (getBE32(m + W6_MAGIC) == W6_MAGIC_VALUE) {
    uint32_t w0 = getBE32(m + W6_LENGTH);
    int64_t size = int64_t(w0 >> 16) * 4;
    if ((w0 & 0xFFFFu) != 0 || size < MIN_HEADER_BLOCK || size > RX_MAX_BLOCK) {
      snprintf(c.error, sizeof c.error, "mode-6 header with length word 0x%08x", w0);
      return malformed(c, counts);
    }
    c.mode = 6;
    c.blockSize = int32_t(size);
    c.nextSequence = 1;
    c.want = c.blockSize;
    counts.mode = 6;
    counts.blockSize = c.blockSize;
    return RX_MORE;
  }
  bool standard = (getBE16(m + STD_ACK) == ACK_FLAG_REPLY || getBE16(m + STD_ACK) == ACK_FLAG_NO_REPLY) &&
                  getBE16(m + STD_COUNT) == 0 && getLE16(m + STD_ORDER) == 1;
  bool mode4 = getLE32(m + M4_FIRST) == 1;
  if (!standard && !mode4) {
    snprintf(c.error, sizeof c.error, "first message is neither an open message nor a mode-6 block");
    return malformed(c, counts);
  }
  c.want = WIRE_OPEN_BYTES;
  return RX_MORE;
}

static int32_t openMessage(RxConnection& c, RxCounts& counts) {
  const uint8_t* m = c.buffer;
  int64_t size;
  int32_t mode;
  if (getLE32(m + M4_FIRST) == 1) {
    size = getLE32(m + M4_BLOCK_SIZE_LE);
    if (getBE32(m + M4_BLOCK_SIZE_BE) != uint32_t(size) || getBE32(m + M4_RESERVED) != 0 ||
        getBE32(m + M4_DATA_LENGTH) != OPEN_DATA_LENGTH || !allZero(m + 20, WIRE_OPEN_BYTES - 20) ||
        size < MIN_PLAIN_BLOCK || size > RX_MAX_BLOCK) {
      snprintf(c.error, sizeof c.error, "malformed mode-4 open message (block size %lld)", static_cast<long long>(size));
      return malformed(c, counts);
    }
    mode = 4;
  } else {
    uint16_t ack = getBE16(m + STD_ACK);
    size = getBE32(m + STD_BLOCK_SIZE);
    if (getBE16(m + STD_RESERVED1) != 0 || getBE32(m + STD_SEQUENCE) != 0 ||
        getBE32(m + STD_DATA_LENGTH) != OPEN_DATA_LENGTH || !allZero(m + 20, WIRE_OPEN_BYTES - 20) ||
        size < MIN_HEADER_BLOCK || size > RX_MAX_BLOCK) {
      snprintf(c.error, sizeof c.error, "malformed open message (block size %lld)", static_cast<long long>(size));
      return malformed(c, counts);
    }
    c.ackFlag = ack;
    mode = ack == ACK_FLAG_REPLY ? 1 : RX_MODE_STANDARD_NO_REPLY;
  }
  c.mode = mode;
  c.blockSize = int32_t(size);
  c.nextSequence = 0;
  c.have = 0;
  c.want = c.blockSize;
  c.lastKind = RX_OPEN;
  counts.openMessages++;
  counts.mode = mode;
  counts.blockSize = c.blockSize;
  return RX_MESSAGE;
}

static int32_t blockMessage(RxConnection& c, RxCounts& counts) {
  const uint8_t* m = c.buffer;
  uint32_t sequence = 0;
  bool advance = true;
  int32_t offset = 0, limit = c.blockSize;
  int32_t declared = -1;  // data length from the header, modes 1, 3, 5
  if (c.mode == 6) {
    if (getBE32(m + W6_LENGTH) != (uint32_t(c.blockSize) / 4) << 16 || getBE32(m + W6_MAGIC) != W6_MAGIC_VALUE ||
        !allZero(m + W6_ZERO, W6_TYPE - W6_ZERO) || getBE32(m + W6_TYPE) != W6_TYPE_VALUE) {
      snprintf(c.error, sizeof c.error, "malformed mode-6 word header");
      return malformed(c, counts);
    }
    sequence = getBE32(m + W6_SEQUENCE);
    offset = WIRE_HEADER_BYTES;
  } else if (c.mode != 4) {
    uint32_t length = getBE32(m + STD_DATA_LENGTH);
    if (getBE16(m + STD_ACK) != c.ackFlag || getLE16(m + STD_ORDER) != 1 || getBE16(m + STD_RESERVED1) != 0 ||
        getBE32(m + STD_BLOCK_SIZE) != uint32_t(c.blockSize) || getBE32(m + STD_RESERVED2) != 0 ||
        getBE32(m + STD_TRAILER1) != STD_TRAILER1_VALUE || getBE32(m + STD_TRAILER2) != STD_TRAILER2_VALUE) {
      snprintf(c.error, sizeof c.error, "malformed block header");
      return malformed(c, counts);
    }
    if (length > uint32_t(c.blockSize - WIRE_HEADER_BYTES) || length % 4 != 0) {
      snprintf(c.error, sizeof c.error, "data length %u in a block of %d bytes", length, c.blockSize);
      return malformed(c, counts);
    }
    sequence = getBE32(m + STD_SEQUENCE);
    advance = getBE16(m + STD_COUNT) > 0;
    offset = WIRE_HEADER_BYTES;
    declared = int32_t(length);
    limit = offset + declared;
  }

  uint64_t events = 0;
  int32_t dataLength = 0;
  if (declared != 0) {
    dataLength = decodeData(c, m + offset, limit - offset, &events, counts);
    if (dataLength < 0) return malformed(c, counts);
    if (declared > 0 && dataLength != declared) {
      snprintf(c.error, sizeof c.error, "end marker at byte %d of %d data bytes", dataLength - 4, declared);
      return malformed(c, counts);
    }
  }

  c.lastGap = c.mode != 4 && sequence != c.nextSequence;
  if (c.lastGap) counts.sequenceGaps++;
  if (c.mode != 4) c.nextSequence = sequence + (advance ? 1 : 0);
  c.lastSequence = sequence;
  c.lastKind = RX_BLOCK;
  c.lastDataOffset = offset;
  c.lastDataLength = dataLength;
  c.lastEvents = events;
  c.have = 0;
  counts.blocks++;
  counts.bytes += uint64_t(dataLength);
  counts.events += events;
  return RX_MESSAGE;
}

int32_t rxFeed(RxConnection& c, const uint8_t* bytes, int32_t n, int32_t* used, RxCounts& counts) {
  c.lastKind = RX_NONE;
  *used = 0;
  if (n <= 0) return RX_MORE;
  if (c.want <= 0 || c.want > RX_MAX_BLOCK || c.have < 0 || c.have >= c.want) {
    snprintf(c.error, sizeof c.error, "parser state broken");
    return malformed(c, counts);
  }
  int32_t take = c.want - c.have < n ? c.want - c.have : n;
  memcpy(c.buffer + c.have, bytes, size_t(take));
  c.have += take;
  *used = take;
  counts.wireBytes += uint64_t(take);
  if (c.have < c.want) return RX_MORE;
  if (c.mode == 0) return c.want == WIRE_HEADER_BYTES ? probe(c, counts) : openMessage(c, counts);
  return blockMessage(c, counts);
}
