// The TCP transfer client: the eight stream records, their setters, the
// connect / reconnect / close sequences, the send-all and receive-all
// primitives with the verbose dump, the error report, and the block transfer
// protocol (open message, headers written in place, mode-1 acknowledgement,
// sequence numbers, reopen of a closed stream on the next block).
//
// Threads: stream s is driven by board s's acquisition thread only; the main
// thread switches transferVerbose and reads stream 1's socket, both atomic
// words. No lock is taken. Sends use MSG_NOSIGNAL, so a peer that went away
// surfaces as a failed send, never as SIGPIPE.
//
// A data block that does not go out whole (no server, no connection, a
// failed or timed-out send) is counted in DACQ_Stats 40 and its length in 41,
// in the calling thread's row: every caller of transferMultiTxData inherits it.
//
// Time limits: one hand-over (reconnect, open message, block) must be done
// within transferSendTimeoutMs of its start; the sends wait for room in the
// socket with poll() against that deadline, and the connect has the time left
// as its send time-out. The mode-1 acknowledgement has its own limit,
// transferReplyTimeoutMs. A receiver that never reads costs each block at
// most the two, never the board's thread for ever.
//
// Linux has no socket-library start-up: winsockStarted only records that the
// connect sequence ran, and is cleared by every close, as the pairing rule asks.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/core.h"
#include "platform/platform.h"
#include "transfer/transfer.h"
#include "transfer/wire.h"

// ---------------------------------------------------------------- state

#define TRANSFER_STREAM_INITIAL {{0}, 0, 16384, 1, 4096, 4096, 0, {NO_SOCKET}, false, 0, false}
TransferStream transferStreams[9] = {
    TRANSFER_STREAM_INITIAL, TRANSFER_STREAM_INITIAL, TRANSFER_STREAM_INITIAL,
    TRANSFER_STREAM_INITIAL, TRANSFER_STREAM_INITIAL, TRANSFER_STREAM_INITIAL,
    TRANSFER_STREAM_INITIAL, TRANSFER_STREAM_INITIAL, TRANSFER_STREAM_INITIAL};
#undef TRANSFER_STREAM_INITIAL
std::atomic<int32_t> transferVerbose{0};
std::atomic<int32_t> transferNice{0};
std::atomic<int32_t> transferReplyTimeoutMs{10000};
std::atomic<int32_t> transferSendTimeoutMs{10000};

constexpr int32_t LINE_BYTES = 256;  // every report text is cut to this buffer
constexpr int32_t LOG_SOURCE = 11;
constexpr int32_t SEVERITY_INFO = 3;
constexpr int32_t SEVERITY_ERROR = 5;

static bool validStream(int32_t s) { return s >= 1 && s <= 8; }

static int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The deadline of stream s's sends: the hand-over's when one is in progress,
// otherwise the limit from now.
static int64_t sendDeadline(int32_t s) {
  if (validStream(s) && transferStreams[s].handOverDepth > 0) return transferStreams[s].handOverDeadline;
  return steadyMs() + transferSendTimeoutMs.load();
}

// Opens a hand-over of stream s (the outermost one sets the deadline).
static void handOverBegin(int32_t s) {
  TransferStream& t = transferStreams[s];
  if (t.handOverDepth++ == 0) t.handOverDeadline = steadyMs() + transferSendTimeoutMs.load();
}
static void handOverEnd(int32_t s) { transferStreams[s].handOverDepth--; }

// ---------------------------------------------------------------- report lines

// "%d: %s\n" on standard output and the text to the logger at severity 3.
static void infoLine(int32_t s, const char* format, ...) __attribute__((format(printf, 2, 3)));
static void infoLine(int32_t s, const char* format, ...) {
  char text[LINE_BYTES];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  printf("%d: %s\n", s, text);
  msgDefineMessage(0, LOG_SOURCE, SEVERITY_INFO, 0, text);
}

// "%d: %s\n" on standard error and the text to the logger at severity 5.
static void errorLine(int32_t s, const char* format, ...) __attribute__((format(printf, 2, 3)));
static void errorLine(int32_t s, const char* format, ...) {
  char text[LINE_BYTES];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  fprintf(stderr, "%d: %s\n", s, text);
  msgDefineMessage(0, LOG_SOURCE, SEVERITY_ERROR, 0, text);
}

void transferReportError() {
  int32_t code = platformLastError();
  char system[LINE_BYTES - 32];
  platformErrorText(code, system, sizeof system);
  char text[LINE_BYTES];
  snprintf(text, sizeof text, "Transfer Error %d - %s", code, system);
  fprintf(stderr, "%s", text);
  msgDefineMessage(0, LOG_SOURCE, SEVERITY_ERROR, 0, text);
}

// ---------------------------------------------------------------- setters

int32_t transferMultiSetBlockSize(int32_t s, int32_t bytes) {
  printf("Setting Transfer Block Size %d\n", bytes);
  if (validStream(s)) transferStreams[s].blockSize = bytes;
  return 0;
}

int32_t transferMultiSetMode(int32_t s, int32_t mode) {
  printf("Setting Transfer Mode %d\n", mode);
  if (validStream(s)) transferStreams[s].mode = mode;
  return 0;
}

int32_t transferMultiSetOverlap(int32_t s, int32_t value) {
  printf("Setting Overlap Mode %d\n", value);
  if (validStream(s)) transferStreams[s].overlap = value;
  return 0;
}

int32_t transferMultiSetNice(int32_t, int32_t value) {
  printf("Setting nice %d\n", value);
  transferNice = value;
  return 0;
}

int32_t transferMultiSetPort(int32_t s, int32_t port) {
  if (validStream(s)) transferStreams[s].port = uint16_t(port);
  return 0;
}

int32_t transferSetVerbose(int16_t flag) {
  transferVerbose = flag;
  return 0;
}

int32_t transferMultiSocket(int32_t s) {
  if (!validStream(s)) return 0;
  int32_t fd = transferStreams[s].socket;
  return fd == NO_SOCKET ? 0 : fd;
}

// ---------------------------------------------------------------- connect, reconnect, close

void transferMultiClose(int32_t s) {
  if (!validStream(s)) return;
  TransferStream& t = transferStreams[s];
  int32_t fd = t.socket.exchange(NO_SOCKET);
  if (fd != NO_SOCKET) close(fd);
  t.winsockStarted = false;
}

void transferMultiForget(int32_t s) {
  if (!validStream(s)) return;
  transferMultiClose(s);
  TransferStream& t = transferStreams[s];
  t.server[0] = 0;
  t.sequence = 0;
  t.blockSent = false;
}

// Raises one socket buffer in 32 KiB steps up to targetKiB and reports the old
// and new sizes (0 for a size whose query failed).
static void raiseSocketBuffer(int32_t s, int32_t fd, int32_t option, int32_t targetKiB,
                              const char* firstQuery, const char* secondQuery, const char* line) {
  int32_t before = 0;
  socklen_t len = sizeof before;
  if (getsockopt(fd, SOL_SOCKET, option, &before, &len) != 0) {
    before = 0;
    transferReportError();
    errorLine(s, "%s", firstQuery);
  }
  for (int32_t k = 32; k <= targetKiB; k += 32) {
    int32_t bytes = k * 1024;
    if (setsockopt(fd, SOL_SOCKET, option, &bytes, sizeof bytes) != 0) break;
  }
  int32_t after = 0;
  len = sizeof after;
  if (getsockopt(fd, SOL_SOCKET, option, &after, &len) != 0) {
    after = 0;
    transferReportError();
    errorLine(s, "%s", secondQuery);
  }
  infoLine(s, line, before, after);
}

static bool startsWithLetter(const char* name) {
  char c = name[0];
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

int32_t transferMultiConnect(int32_t s, const char* server) {
  char text[LINE_BYTES];
  snprintf(text, sizeof text, "TCP transfer library version %s", TRANSFER_VERSION);
  printf("%s\n", text);
  msgDefineMessage(0, LOG_SOURCE, SEVERITY_INFO, 0, text);
  if (!validStream(s) || server == nullptr) return -1;
  TransferStream& t = transferStreams[s];
  t.winsockStarted = true;
  if (t.port == 0) t.port = defaultPortOfMode(t.mode);

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(t.port);
  if (startsWithLetter(server)) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(server, nullptr, &hints, &found) != 0 || found == nullptr) {
      errorLine(s, "Cannot resolve address [%s]: ", server);
      transferMultiClose(s);
      return -1;
    }
    address.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
  } else {
    address.sin_addr.s_addr = inet_addr(server);  // a malformed address fails at the connect
  }

  int32_t fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd == 0) {
    // Keep the reply of the connection query unambiguous: "0" only for no connection.
    int32_t moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
    close(fd);
    fd = moved;
  }
  t.socket = fd < 0 ? NO_SOCKET : fd;

  raiseSocketBuffer(s, fd, SO_SNDBUF, t.sendBufferKiB, "getsockopt() #1 failed:  ",
                    "getsockopt() #2 failed:  ", "TCP socket send buffer was %d - now %d");
  raiseSocketBuffer(s, fd, SO_RCVBUF, t.receiveBufferKiB, "getsockopt() #3 failed:  ",
                    "getsockopt() #4 failed:  ", "TCP socket receive buffer was %d - now %d");
  infoLine(s, "TCP socket created OK - now connecting to %s port %d", server, int32_t(t.port));

  const int32_t waitMs = transferReplyTimeoutMs.load();
  timeval replyWait{waitMs / 1000, (waitMs % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &replyWait, sizeof replyWait);
  // The connect waits at most the time left of the hand-over (at least 1 ms).
  int64_t left = sendDeadline(s) - steadyMs();
  if (left < 1) left = 1;
  timeval connectWait{time_t(left / 1000), suseconds_t((left % 1000) * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &connectWait, sizeof connectWait);

  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    infoLine(s, "Connected to %s port %d", server, int32_t(t.port));
    return 0;
  }
  if (errno == EINPROGRESS) errno = ETIMEDOUT;  // the time-out of a blocking connect
  transferReportError();
  errorLine(s, "connect() failed:  ");
  transferMultiClose(s);
  return -1;
}

int32_t transferMultiReconnect(int32_t s, const char* server) {
  if (!validStream(s) || server == nullptr) return -1;
  TransferStream& t = transferStreams[s];
  t.sequence = t.mode == 6 ? 1 : 0;
  transferMultiClose(s);
  if (server != t.server) {
    strncpy(t.server, server, sizeof t.server - 1);
    t.server[sizeof t.server - 1] = 0;
  }
  return transferMultiConnect(s, t.server);
}

// ---------------------------------------------------------------- send and receive

// Prints the verbose dump: the count, then 16 values per line, one more line end.
static void dumpBytes(const uint8_t* p, int32_t count) {
  printf("sending %d bytes\n", count);
  char line[16 * 5 + 2];
  int32_t used = 0;
  for (int32_t i = 0; i < count; i++) {
    snprintf(line + used, sizeof line - used, " 0x%02x", p[i]);
    used += 5;
    if ((i + 1) % 16 == 0) {
      line[used++] = '\n';
      fwrite(line, 1, used, stdout);
      used = 0;
    }
  }
  line[used++] = '\n';
  fwrite(line, 1, used, stdout);
  fflush(stdout);
}

// Sends all count bytes before the steady-clock deadline (ms): each send
// takes what the socket has room for, and poll() waits for more room until
// the deadline. Returns count, or -1 with errno set (ETIMEDOUT: time ran out).
static int32_t sendAllBefore(int32_t socket, const uint8_t* p, int32_t count, int64_t deadline) {
  if (transferVerbose) dumpBytes(p, count);
  int32_t sent = 0;
  while (sent < count) {
    ssize_t n = send(socket, p + sent, size_t(count - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      sent += int32_t(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    int64_t left = deadline - steadyMs();
    if (left <= 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    pollfd room{socket, POLLOUT, 0};
    if (poll(&room, 1, int(left < 1000000 ? left : 1000000)) < 0 && errno != EINTR) return -1;
  }
  return count;
}

int32_t transferSendAll(int32_t socket, const void* bytes, int32_t count) {
  return sendAllBefore(socket, static_cast<const uint8_t*>(bytes), count,
                       steadyMs() + transferSendTimeoutMs.load());
}

int32_t transferReceiveAll(int32_t socket, void* buffer, int32_t count, int32_t flags) {
  uint8_t* p = static_cast<uint8_t*>(buffer);
  int32_t got = 0;
  while (got < count) {
    ssize_t n = recv(socket, p + got, size_t(count - got), flags);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;  // the peer closed the connection
    got += int32_t(n);
  }
  return got;
}

// ---------------------------------------------------------------- block transfer protocol

static uint16_t ackFlagOfMode(int32_t mode) {
  return mode == 3 || mode == 5 ? ACK_FLAG_NO_REPLY : ACK_FLAG_REPLY;
}

// The failure path: the error line, the close sequence, result 0.
static int32_t transferFailed(int32_t s, const char* text) {
  errorLine(s, "%s", text);
  transferMultiClose(s);
  return 0;
}

int32_t transferMultiOpen(int32_t s, const char* server) {
  if (!validStream(s) || server == nullptr) return -1;
  TransferStream& t = transferStreams[s];
  if (server != t.server) {
    strncpy(t.server, server, sizeof t.server - 1);
    t.server[sizeof t.server - 1] = 0;
  }
  handOverBegin(s);
  int32_t r = transferMultiReconnect(s, t.server);
  if (r == 0) r = transferMultiTxData(s, nullptr, 0, -1);
  handOverEnd(s);
  return r;
}

static int32_t txData(int32_t s, void* data, int32_t count, int32_t length);

int32_t transferMultiTxData(int32_t s, void* data, int32_t count, int32_t length) {
  if (!validStream(s)) return 0;
  if (length >= 0) transferStreams[s].blockSent = false;
  handOverBegin(s);
  int32_t r = txData(s, data, count, length);
  handOverEnd(s);
  // A block that did not go out whole is counted here, whoever handed it over.
  if (length >= 0 && data != nullptr && !transferStreams[s].blockSent) {
    statsAdd(STATS_BLOCKS_NOT_SENT);
    statsAdd(STATS_BYTES_NOT_SENT, length);
  }
  return r;
}

static int32_t txData(int32_t s, void* data, int32_t count, int32_t length) {
  TransferStream& t = transferStreams[s];
  if (t.socket == NO_SOCKET) {
    if (t.server[0] == 0) return 0;  // no server since the stream was forgotten: not sent
    if (transferMultiReconnect(s, t.server) == 0) transferMultiTxData(s, nullptr, 0, -1);
    if (t.socket == NO_SOCKET) return 0;  // the block is not sent
  }

  uint8_t open[WIRE_OPEN_BYTES];
  const uint8_t* message;
  int32_t size;
  if (length < 0) {
    if (t.mode == 6) return 0;
    wireOpenMessage(open, t.mode, uint32_t(t.blockSize));
    message = open;
    size = WIRE_OPEN_BYTES;
  } else if (data == nullptr) {
    return 0;
  } else if (t.mode == 4) {
    message = static_cast<const uint8_t*>(data);
    size = t.blockSize;
  } else {
    uint8_t* header = static_cast<uint8_t*>(data) - WIRE_HEADER_BYTES;
    if (t.mode == 6)
      wireWordHeader(header, uint32_t(t.blockSize), t.sequence);
    else
      wireStandardHeader(header, ackFlagOfMode(t.mode), uint16_t(count), t.sequence,
                         uint32_t(t.blockSize), uint32_t(length));
    message = header;
    size = t.blockSize;
  }

  if (sendAllBefore(t.socket, message, size, sendDeadline(s)) == -1) {
    transferReportError();
    return transferFailed(s, "send() failed: ");
  }
  if (length >= 0) t.blockSent = true;
  if (transferVerbose) printf("Sent %d bytes to server\n", size);
  if (t.mode == 4) return 0;
  if (count > 0) t.sequence++;
  if (t.mode == 6 || ackFlagOfMode(t.mode) == ACK_FLAG_NO_REPLY) return 0;

  uint8_t ack[WIRE_ACK_BYTES];
  int32_t got = transferReceiveAll(t.socket, ack, WIRE_ACK_BYTES, 0);
  if (got == -1) {
    transferReportError();
    return transferFailed(s, "recv() failed: ");
  }
  if (got == 0) return transferFailed(s, "Server closed connection\n");
  if (transferVerbose) printf("Received %d bytes from server\n", got);
  if (got < WIRE_ACK_BYTES) {
    // The server closed in the middle of its reply. Its status counts when it
    // arrived whole (bytes 2 and 3); the connection is gone either way.
    int32_t status = got >= int32_t(ACK_STATUS + 2) ? getBE16(ack + ACK_STATUS) : 0;
    transferFailed(s, "Server closed connection\n");
    return status;
  }
  return getBE16(ack + ACK_STATUS);
}

// ---------------------------------------------------------------- message builders

void wireStandardHeader(uint8_t* h, uint16_t ackFlag, uint16_t count, uint32_t sequence,
                        uint32_t blockSize, uint32_t dataLength) {
  putBE16(h + STD_ACK, ackFlag);
  putBE16(h + STD_COUNT, count);
  putLE16(h + STD_ORDER, 1);
  putBE16(h + STD_RESERVED1, 0);
  putBE32(h + STD_SEQUENCE, sequence);
  putBE32(h + STD_BLOCK_SIZE, blockSize);
  putBE32(h + STD_DATA_LENGTH, dataLength);
  putBE32(h + STD_RESERVED2, 0);
  putBE32(h + STD_TRAILER1, STD_TRAILER1_VALUE);
  putBE32(h + STD_TRAILER2, STD_TRAILER2_VALUE);
}

void wireWordHeader(uint8_t* h, uint32_t blockSize, uint32_t sequence) {
  putBE32(h + W6_LENGTH, (blockSize / 4) << 16);
  putBE32(h + W6_MAGIC, W6_MAGIC_VALUE);
  memset(h + W6_ZERO, 0, W6_TYPE - W6_ZERO);
  putBE32(h + W6_TYPE, W6_TYPE_VALUE);
  putBE32(h + W6_SEQUENCE, sequence);
}

void wireOpenMessage(uint8_t* m, int32_t mode, uint32_t blockSize) {
  memset(m, 0, WIRE_OPEN_BYTES);
  if (mode == 4) {
    putLE32(m + M4_FIRST, 1);
    putLE32(m + M4_BLOCK_SIZE_LE, blockSize);
    putBE32(m + M4_BLOCK_SIZE_BE, blockSize);
    putBE32(m + M4_DATA_LENGTH, OPEN_DATA_LENGTH);
  } else {
    putBE16(m + STD_ACK, ackFlagOfMode(mode));
    putLE16(m + STD_ORDER, 1);
    putBE32(m + STD_BLOCK_SIZE, blockSize);
    putBE32(m + STD_DATA_LENGTH, OPEN_DATA_LENGTH);
  }
}
