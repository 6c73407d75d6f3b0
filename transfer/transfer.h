// Data transfer: the in-process TCP client that delivers each board's output
// blocks to the transport stream server, one stream per board (1..8).
//
// A stream is opened, used and closed by its board's acquisition thread only;
// the main thread switches the verbose flag and reads stream 1's socket.
// The byte layouts on the wire are drawn in transfer/wire.h.
#pragma once

#include <atomic>
#include <cstdint>

constexpr const char* TRANSFER_VERSION = "4.0";
constexpr int32_t NO_SOCKET = -1;  // marker of a stream without connection (fd 0 is valid)

// Each stream's record has cache lines of its own: the sender of every board
// writes its stream's sequence, flags and deadline at every block.
struct alignas(64) TransferStream {
  char server[80];
  uint16_t port;              // 0: the default port of the mode
  int32_t blockSize;          // bytes of every block message, header included
  int32_t mode;               // 1, 3, 4, 5 or 6
  int32_t sendBufferKiB;      // 4096
  int32_t receiveBufferKiB;   // 4096
  int32_t overlap;
  std::atomic<int32_t> socket;  // NO_SOCKET when not connected
  bool winsockStarted;
  uint32_t sequence;
  bool blockSent;  // the last data block handed to transferMultiTxData went out whole
  // The client's own, the stream's thread only: the steady-clock ms by which
  // the hand-over in progress must have connected and sent, and how deep the
  // client is inside hand-overs (a reconnect's open message goes within the block's).
  int64_t handOverDeadline = 0;
  int32_t handOverDepth = 0;
};

extern TransferStream transferStreams[9];  // entry 0 unused
extern std::atomic<int32_t> transferVerbose;
extern std::atomic<int32_t> transferNice;  // stored and reported only; set by every stream's thread
// Longest wait for the server's acknowledgement in mode 1, in ms (10000). A
// server that accepts and never answers then costs the block and the
// connection, reported as a failed receive, instead of holding the board's
// thread, and with it Stop, for ever.
extern std::atomic<int32_t> transferReplyTimeoutMs;
// Longest time, in ms (10000), that one hand-over may take to connect and send
// its open message and block; after it the send counts as failed: the block
// is lost (blockSent false), the stream closed, and the next block reconnects.
// A receiver that accepts and then stops reading therefore holds the board's
// thread at most this long per block (plus transferReplyTimeoutMs in mode 1).
extern std::atomic<int32_t> transferSendTimeoutMs;

int32_t transferMultiSetBlockSize(int32_t stream, int32_t bytes);
int32_t transferMultiSetMode(int32_t stream, int32_t mode);
int32_t transferMultiSetOverlap(int32_t stream, int32_t value);
int32_t transferMultiSetNice(int32_t stream, int32_t value);
int32_t transferMultiSetPort(int32_t stream, int32_t port);
int32_t transferSetVerbose(int16_t flag);
// The stream's socket, or 0 when it has no connection (the text replied is "0").
int32_t transferMultiSocket(int32_t stream);
void transferMultiClose(int32_t stream);
int32_t transferMultiConnect(int32_t stream, const char* server);
int32_t transferMultiReconnect(int32_t stream, const char* server);
// Sends all count bytes within transferSendTimeoutMs. Returns count, or -1
// (errno ETIMEDOUT when the time ran out, the bytes sent so far are gone).
int32_t transferSendAll(int32_t socket, const void* bytes, int32_t count);
int32_t transferReceiveAll(int32_t socket, void* buffer, int32_t count, int32_t flags);
void transferReportError();

int32_t transferMultiOpen(int32_t stream, const char* server);
// Sends one block (or, with length -1, the open message) on the stream,
// reconnecting a closed stream first. Returns the server's status in mode 1,
// otherwise 0; 0 also when the block could not be sent (no server, no
// connection, send failed or timed out), which blockSent tells apart and
// DACQ_Stats 40 and 41 count (one block and its length a hand-over).
int32_t transferMultiTxData(int32_t stream, void* data, int32_t count, int32_t length);
// Closes the stream and forgets its server, so that nothing of this run's
// stream (socket, server, sequence) reaches the next one.
void transferMultiForget(int32_t stream);
