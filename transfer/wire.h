// Byte layouts of the transfer wire protocol between the front end and the
// transport stream server, shared by the transfer client (transfer.cpp), the
// output blocks (acquisition/output.cpp) and ts-receiver (receiver.cpp).
// docs/wire-protocol.md describes the same layouts in prose.
//
// Every connection carries fixed-size messages: first the open message
// (1024 bytes; none in mode 6), then one message of blockSize bytes per block.
//
// Standard header (modes 1, 3, 5), 32 bytes in front of the block data:
//
//    0      2      4      6      8             12            16
//   +------+------+------+------+-------------+-------------+
//   | ack  |count |order | 0    | sequence    | block size  |   BE, except
//   | BE16 | BE16 |LE16=1| BE16 | BE32        | BE32        |   order (LE)
//   +------+------+------+------+-------------+-------------+
//   16            20            24            28            32
//   +-------------+-------------+-------------+-------------+
//   | data length | 0           | 0x19062002  | 0x09592400  |   BE32 each
//   +-------------+-------------+-------------+-------------+
//   ack: 0 in mode 1 (the server replies), 2 in modes 3 and 5 (no reply).
//
// Word header (mode 6), eight BE32 words:
//   w0 = (blockSize / 4) << 16   w1 = 0xFF00E00F   w2..w5 = 0
//   w6 = 0x01000017              w7 = sequence (1 for the first block)
//
// Open message, standard form (modes 1, 3, 5), 1024 bytes:
//   0: ack BE16   2: count 0   4: order LE16 = 1   12: blockSize BE32
//   16: 0xFFFFFFFF   all else 0
// Open message, mode-4 form, 1024 bytes:
//   0: 1 LE32   4: blockSize LE32   12: blockSize BE32   16: 0xFFFFFFFF   all else 0
// Mode 4 blocks carry no header: the message is the block itself.
//
// Acknowledgement (mode 1, after every message): 32 bytes, bytes 2..3 the
// status BE16 (0 accepted); the other bytes carry nothing.
//
// Block data (all words 32-bit little-endian):
//   format 3: per event the word (n << 18) + 0x4FFFF (n + 1 words with this
//             word, bits 0..15 = 0xFFFF), then its n words; end marker 0x0000FFFF
//   format 4: the n event words as they are; end marker 0xFFFFFFFF
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------- sizes

constexpr int32_t WIRE_HEADER_BYTES = 32;
constexpr int32_t WIRE_OPEN_BYTES = 1024;
constexpr int32_t WIRE_ACK_BYTES = 32;

// ---------------------------------------------------------------- standard header and open message

constexpr size_t STD_ACK = 0;          // BE16
constexpr size_t STD_COUNT = 2;        // BE16
constexpr size_t STD_ORDER = 4;        // LE16, 1
constexpr size_t STD_RESERVED1 = 6;    // BE16, 0
constexpr size_t STD_SEQUENCE = 8;     // BE32 (0 in the open message)
constexpr size_t STD_BLOCK_SIZE = 12;  // BE32
constexpr size_t STD_DATA_LENGTH = 16; // BE32 (0xFFFFFFFF in the open message)
constexpr size_t STD_RESERVED2 = 20;   // BE32, 0
constexpr size_t STD_TRAILER1 = 24;    // BE32
constexpr size_t STD_TRAILER2 = 28;    // BE32 (trailers 0 in the open message)

constexpr uint16_t ACK_FLAG_REPLY = 0;     // mode 1
constexpr uint16_t ACK_FLAG_NO_REPLY = 2;  // modes 3 and 5
constexpr uint32_t STD_TRAILER1_VALUE = 0x19062002u;
constexpr uint32_t STD_TRAILER2_VALUE = 0x09592400u;
constexpr uint32_t OPEN_DATA_LENGTH = 0xFFFFFFFFu;

// ---------------------------------------------------------------- mode-4 open message

constexpr size_t M4_FIRST = 0;          // LE32, 1
constexpr size_t M4_BLOCK_SIZE_LE = 4;  // LE32
constexpr size_t M4_RESERVED = 8;       // 0
constexpr size_t M4_BLOCK_SIZE_BE = 12; // BE32
constexpr size_t M4_DATA_LENGTH = 16;   // 0xFFFFFFFF

// ---------------------------------------------------------------- mode-6 word header

constexpr size_t W6_LENGTH = 0;     // BE32: (blockSize / 4) << 16
constexpr size_t W6_MAGIC = 4;      // BE32: 0xFF00E00F
constexpr size_t W6_ZERO = 8;       // 16 zero bytes
constexpr size_t W6_TYPE = 24;      // BE32: 0x01000017
constexpr size_t W6_SEQUENCE = 28;  // BE32
constexpr uint32_t W6_MAGIC_VALUE = 0xFF00E00Fu;
constexpr uint32_t W6_TYPE_VALUE = 0x01000017u;

// ---------------------------------------------------------------- acknowledgement

constexpr size_t ACK_STATUS = 2;  // BE16

// ---------------------------------------------------------------- default ports

constexpr uint16_t DEFAULT_PORT_MODE4 = 6500;
constexpr uint16_t DEFAULT_PORT_MODE6 = 50001;
constexpr uint16_t DEFAULT_PORT_OTHER = 10305;

constexpr uint16_t defaultPortOfMode(int32_t mode) {
  return mode == 4 ? DEFAULT_PORT_MODE4 : mode == 6 ? DEFAULT_PORT_MODE6 : DEFAULT_PORT_OTHER;
}

// ---------------------------------------------------------------- block framing

constexpr uint32_t F3_EVENT_LOW = 0x4FFFFu;     // format-3 event word: (n << 18) + 0x4FFFF
constexpr uint32_t F3_END_MARKER = 0x0000FFFFu;
constexpr uint32_t F4_END_MARKER = 0xFFFFFFFFu;

constexpr uint32_t format3EventWord(uint32_t n) { return (n << 18) + F3_EVENT_LOW; }

// ---------------------------------------------------------------- byte access

inline void putBE16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }
inline void putBE32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24); p[1] = uint8_t(v >> 16); p[2] = uint8_t(v >> 8); p[3] = uint8_t(v);
}
inline void putLE16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
inline void putLE32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); p[2] = uint8_t(v >> 16); p[3] = uint8_t(v >> 24);
}
inline uint16_t getBE16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t getBE32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline uint16_t getLE16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t getLE32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// ---------------------------------------------------------------- message builders
// Used by the client; each writes exactly its layout and nothing else.

// Writes the 32-byte standard header at h.
void wireStandardHeader(uint8_t* h, uint16_t ackFlag, uint16_t count, uint32_t sequence,
                        uint32_t blockSize, uint32_t dataLength);
// Writes the 32-byte mode-6 word header at h.
void wireWordHeader(uint8_t* h, uint32_t blockSize, uint32_t sequence);
// Fills the 1024 bytes at m with the open message of the mode (standard or mode-4 form).
void wireOpenMessage(uint8_t* m, int32_t mode, uint32_t blockSize);

// ---------------------------------------------------------------- receiver side
//
// The message parser of ts-receiver: fed the bytes of one connection as they
// arrive, it tells the mode from the first message (standard or mode-4 open
// message, or the mode-6 word header), frames the fixed-size messages, checks
// every header field and the sequence numbers, and decodes the block framing
// and the events of format 3 or 4 (given, or detected on the first block).
// It never trusts its input: any field out of place makes the message
// malformed, and it never reads or writes outside its own buffer.

constexpr int32_t RX_MAX_BLOCK = 65536;  // largest block message accepted
constexpr int32_t RX_MODE_STANDARD_NO_REPLY = 3;  // modes 3 and 5 look the same on the wire

// Counts of one stream, over all its connections.
struct RxCounts {
  uint64_t connections;
  uint64_t openMessages;
  uint64_t blocks;
  uint64_t bytes;         // valid data bytes of the blocks, end markers included
  uint64_t wireBytes;     // every byte received
  uint64_t events;
  uint64_t sequenceGaps;  // blocks whose sequence number was not the expected one
  uint64_t malformed;     // messages that closed their connection
  uint64_t replies;       // mode-1 acknowledgements sent
  uint64_t nonZeroReplies;
  int32_t mode;           // of the last connection: 1, 3 (3 or 5), 4, 6; 0 unknown
  int32_t blockSize;
  int32_t format;         // 3 or 4 once known, 0 before
};

enum RxKind : int32_t { RX_NONE = 0, RX_OPEN = 1, RX_BLOCK = 2 };
enum RxResult : int32_t { RX_MALFORMED = -1, RX_MORE = 0, RX_MESSAGE = 1 };

// One connection's parser state. Owns one buffer of the largest message.
struct RxConnection {
  int32_t formatOption;    // 3 or 4 as given, 0 to detect
  int32_t mode;            // 0 until the first message told it
  int32_t blockSize;       // bytes of every block message
  int32_t format;          // 3 or 4 once known
  uint16_t ackFlag;        // of the open message (modes 1, 3, 5)
  uint32_t nextSequence;   // expected sequence number of the next block
  int32_t have;            // bytes of the current message in buffer
  int32_t want;            // bytes the current message needs (32 while probing)
  int32_t lastKind;        // RX_OPEN or RX_BLOCK after RX_MESSAGE
  int32_t lastDataOffset;  // data of the last block in buffer
  int32_t lastDataLength;
  uint64_t lastEvents;
  uint32_t lastSequence;
  bool lastGap;
  char error[160];         // why the last message was malformed
  uint8_t buffer[RX_MAX_BLOCK];
};

void rxInit(RxConnection& c, int32_t formatOption);
// Takes bytes of the connection; *used tells how many were consumed. Returns
// RX_MESSAGE when a message is complete (described by the last* fields and
// counted in counts), RX_MORE when all n bytes were taken and a message is
// still incomplete, RX_MALFORMED when the message is malformed (c.error says
// why, counted in counts.malformed): the connection must then be closed.
int32_t rxFeed(RxConnection& c, const uint8_t* bytes, int32_t n, int32_t* used, RxCounts& counts);
// Decodes the block framing of format 3 or 4 in data[0..limit): events until
// the end marker. Returns the data bytes up to and including the end marker
// and sets *events, or -1 (with the reason in error) when the framing is broken.
int32_t rxDecodeBlock(int32_t format, const uint8_t* data, int32_t limit, uint64_t* events, char* error,
                      size_t errorSize);
