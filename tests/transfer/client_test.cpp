// The transfer client against an in-test server: the bytes of every message
// kind, the acknowledgement and its failures, outages, unreachable servers,
// default ports, the send and receive primitives and the verbose dump.
#include <gtest/gtest.h>

#include <chrono>
#include <sys/socket.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "test_net.h"
#include "transfer/transfer.h"
#include "transfer/wire.h"

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

const std::string& runtime = testRuntimeDir();

class Client : public testing::Test {
 protected:
  void SetUp() override { resetStreams(); }
  void TearDown() override { resetStreams(); }
};

// Occurrences of needle in text.
int countOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
  return n;
}

Bytes padded(const std::string& hex, size_t size) {
  Bytes b = hexBytes(hex);
  b.resize(size, 0);
  return b;
}

// A block region of 65536 bytes with header room in front, filled with a pattern.
struct Region {
  alignas(8) uint8_t bytes[65536];
  Region() {
    for (size_t i = 0; i < sizeof bytes; i++) bytes[i] = uint8_t(i * 7 + 3);
  }
};

struct WireCase {
  const char* name;
  int32_t mode;
  int32_t blockSize;
  int32_t length;
  const char* open;    // hex of the open message's first bytes, zeros up to 1024; "" when none is sent
  const char* header;  // hex of the 32 header bytes; "" when the block goes unchanged (mode 4)
  uint32_t sequenceAfter;
};

const WireCase wireCases[] = {
    {"mode1", 1, 65536, 4000, "00 00 00 00 01 00 00 00 00 00 00 00 00 01 00 00 FF FF FF FF",
     "00 00 00 01 01 00 00 00 00 00 00 00 00 01 00 00 00 00 0F A0 00 00 00 00 19 06 20 02 09 59 24 00", 1},
    {"mode3", 3, 65536, 4000, "00 02 00 00 01 00 00 00 00 00 00 00 00 01 00 00 FF FF FF FF",
     "00 02 00 01 01 00 00 00 00 00 00 00 00 01 00 00 00 00 0F A0 00 00 00 00 19 06 20 02 09 59 24 00", 1},
    {"mode3_small", 3, 16384, 100, "00 02 00 00 01 00 00 00 00 00 00 00 00 00 40 00 FF FF FF FF",
     "00 02 00 01 01 00 00 00 00 00 00 00 00 00 40 00 00 00 00 64 00 00 00 00 19 06 20 02 09 59 24 00", 1},
    {"mode5", 5, 16384, 8, "00 02 00 00 01 00 00 00 00 00 00 00 00 00 40 00 FF FF FF FF",
     "00 02 00 01 01 00 00 00 00 00 00 00 00 00 40 00 00 00 00 08 00 00 00 00 19 06 20 02 09 59 24 00", 1},
    {"mode6", 6, 65536, 4000, "",
     "40 00 00 00 FF 00 E0 0F 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00 00 17 00 00 00 01", 2},
    {"mode6_small", 6, 16384, 12, "",
     "10 00 00 00 FF 00 E0 0F 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00 00 17 00 00 00 01", 2},
    {"mode4", 4, 65536, 4000, "01 00 00 00 00 00 01 00 00 00 00 00 00 01 00 00 FF FF FF FF", "", 0},
};

class WireBytes : public Client, public testing::WithParamInterface<WireCase> {};

// Opens a stream in the row's mode, sends one block, and compares every byte
// the server saw with the row.
TEST_P(WireBytes, ServerSeesExactMessages) {
  const WireCase& c = GetParam();
  TestServer server;
  server.openBytes = c.open[0] ? 1024 : 0;
  server.blockBytes = c.blockSize;
  server.reply = c.mode == 1;
  transferMultiSetBlockSize(1, c.blockSize);
  transferMultiSetMode(1, c.mode);
  transferMultiSetPort(1, server.port());

  EXPECT_EQ(transferMultiOpen(1, "127.0.0.1"), 0);
  auto region = std::make_unique<Region>();
  Bytes before(region->bytes, region->bytes + c.blockSize);
  bool headerRoom = c.header[0] != 0;
  uint8_t* data = region->bytes + (headerRoom ? 32 : 0);
  EXPECT_EQ(transferMultiTxData(1, data, 1, c.length), 0);
  EXPECT_EQ(transferStreams[1].sequence, c.sequenceAfter);

  size_t expected = c.open[0] ? 2 : 1;
  ASSERT_TRUE(server.waitMessages(expected));
  auto conns = server.connections();
  ASSERT_EQ(conns.size(), 1u);
  ASSERT_EQ(conns[0].size(), expected);
  if (c.open[0]) {
    EXPECT_EQ(conns[0][0], padded(c.open, 1024));
  }
  Bytes block = before;
  if (headerRoom) {
    Bytes h = hexBytes(c.header);
    std::copy(h.begin(), h.end(), block.begin());
  }
  EXPECT_EQ(conns[0].back(), block);
  // The header went into the room in front of the data, in place.
  EXPECT_TRUE(std::equal(block.begin(), block.begin() + 32, region->bytes));
}

INSTANTIATE_TEST_SUITE_P(Modes, WireBytes, testing::ValuesIn(wireCases),
                         [](const testing::TestParamInfo<WireCase>& i) { return std::string(i.param.name); });

TEST_F(Client, ModeOneStatusIsTheResultAndSequenceGoesOn) {
  TestServer server;
  server.blockBytes = 1024;
  server.reply = true;
  server.script = [](int index) { return Reply{uint16_t(index == 0 ? 3 : index == 1 ? 5 : 0), 32}; };
  transferMultiSetBlockSize(1, 1024);
  transferMultiSetMode(1, 1);
  transferMultiSetPort(1, server.port());
  EXPECT_EQ(transferMultiOpen(1, "127.0.0.1"), 3);  // the open message's status
  auto region = std::make_unique<Region>();
  EXPECT_EQ(transferMultiTxData(1, region->bytes + 32, 1, 40), 5);
  EXPECT_EQ(transferMultiTxData(1, region->bytes + 32, 1, 40), 0);
  ASSERT_TRUE(server.waitMessages(3));
  auto conns = server.connections();
  ASSERT_EQ(conns.size(), 1u);  // a non-zero status keeps the connection
  // order word, reserved, then the second block's sequence number 1
  EXPECT_EQ(hexBytes("01 00 00 00 00 00 00 01"), Bytes(conns[0][2].begin() + 4, conns[0][2].begin() + 12));
}

// A reply cut after k bytes: the server closed in the middle of it. The status
// counts when bytes 2 and 3 arrived; the stream is closed in every case.
TEST_F(Client, CutReplies) {
  struct Row {
    int bytes;
    int32_t result;
  } rows[] = {{0, 0}, {1, 0}, {3, 0}, {4, 7}, {31, 7}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.bytes);
    resetStreams();
    TestServer server;
    server.blockBytes = 1024;
    server.reply = true;
    server.script = [&](int index) { return index == 0 ? Reply{} : Reply{7, r.bytes}; };
    transferMultiSetBlockSize(1, 1024);
    transferMultiSetPort(1, server.port());
    ASSERT_EQ(transferMultiOpen(1, "127.0.0.1"), 0);
    auto region = std::make_unique<Region>();
    CaptureStderr();
    int32_t result = transferMultiTxData(1, region->bytes + 32, 1, 40);
    std::string err = GetCapturedStderr();
    EXPECT_EQ(result, r.result);
    EXPECT_EQ(err, "1: Server closed connection\n\n");
    EXPECT_EQ(transferMultiSocket(1), 0);
    EXPECT_EQ(transferStreams[1].socket.load(), NO_SOCKET);
    EXPECT_EQ(transferStreams[1].sequence, 1u);  // the block was sent whole, so it counts
  }
}

// The server goes away mid-run and comes back on the same port: the block that
// finds the dead connection fails, every block of the outage costs one connect
// attempt and is dropped with 0, the next block reconnects, sends the open
// message (none in mode 6) and carries the first sequence number again.
TEST_F(Client, ServerStopsAndComesBack) {
  struct Row {
    int32_t mode;
    uint32_t firstSequence;
  } rows[] = {{1, 0}, {3, 0}, {6, 1}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.mode);
    resetStreams();
    auto server = std::make_unique<TestServer>();
    uint16_t port = server->port();
    auto configure = [&](TestServer& s) {
      s.openBytes = r.mode == 6 ? 0 : 1024;
      s.blockBytes = 2048;
      s.reply = r.mode == 1;
    };
    configure(*server);
    transferMultiSetBlockSize(2, 2048);
    transferMultiSetMode(2, r.mode);
    transferMultiSetPort(2, port);
    transferMultiOpen(2, "127.0.0.1");
    auto region = std::make_unique<Region>();
    uint8_t* data = region->bytes + 32;
    EXPECT_EQ(transferMultiTxData(2, data, 1, 100), 0);
    EXPECT_EQ(transferMultiTxData(2, data, 1, 100), 0);
    ASSERT_TRUE(server->waitMessages(r.mode == 6 ? 2 : 3));

    int32_t fd = transferMultiSocket(2);
    server->stop(true);
    ASSERT_TRUE(waitPeerGone(fd));
    CaptureStdout();
    CaptureStderr();
    EXPECT_EQ(transferMultiTxData(2, data, 1, 100), 0);
    std::string out1 = GetCapturedStdout();
    std::string err1 = GetCapturedStderr();
    EXPECT_EQ(countOf(out1, "TCP transfer library version 4.0\n"), 0);
    EXPECT_NE(err1.find("2: send() failed: \n"), std::string::npos) << err1;
    EXPECT_EQ(transferMultiSocket(2), 0);

    for (int i = 0; i < 3; i++) {
      CaptureStdout();
      CaptureStderr();
      EXPECT_EQ(transferMultiTxData(2, data, 1, 100), 0);
      std::string out = GetCapturedStdout();
      std::string err = GetCapturedStderr();
      EXPECT_EQ(countOf(out, "TCP transfer library version 4.0\n"), 1);
      EXPECT_EQ(countOf(err, "2: connect() failed:  \n"), 1);
      EXPECT_NE(err.find("Transfer Error 111 - "), std::string::npos) << err;
    }

    server = std::make_unique<TestServer>(port);
    configure(*server);
    CaptureStdout();
    EXPECT_EQ(transferMultiTxData(2, data, 1, 100), 0);
    std::string out = GetCapturedStdout();
    EXPECT_NE(out.find("2: Connected to 127.0.0.1 port " + std::to_string(port) + "\n"), std::string::npos);
    ASSERT_TRUE(server->waitMessages(r.mode == 6 ? 1 : 2));
    auto conns = server->connections();
    ASSERT_EQ(conns.size(), 1u);
    const Bytes& block = conns[0].back();
    if (r.mode == 6) {
      EXPECT_EQ(conns[0].size(), 1u);
      EXPECT_EQ(getBE32(block.data() + 28), r.firstSequence);
    } else {
      ASSERT_EQ(conns[0].size(), 2u);
      EXPECT_EQ(conns[0][0].size(), 1024u);
      EXPECT_EQ(getBE32(conns[0][0].data() + 16), 0xFFFFFFFFu);
      EXPECT_EQ(getBE32(block.data() + 8), r.firstSequence);
    }
    transferMultiClose(2);
  }
}

TEST_F(Client, ServerClosingBeforeTheAcknowledgement) {
  TestServer server;
  server.blockBytes = 1024;
  server.reply = true;
  server.script = [](int index) { return Reply{0, index == 0 ? 32 : 0}; };
  transferMultiSetBlockSize(4, 1024);
  transferMultiSetPort(4, server.port());
  ASSERT_EQ(transferMultiOpen(4, "127.0.0.1"), 0);
  auto region = std::make_unique<Region>();
  CaptureStderr();
  EXPECT_EQ(transferMultiTxData(4, region->bytes + 32, 1, 10), 0);
  EXPECT_EQ(GetCapturedStderr(), "4: Server closed connection\n\n");
  EXPECT_EQ(transferMultiSocket(4), 0);
}

// A server that takes the messages and never answers costs the block and the
// connection once the reply time is up; the board's thread is never held.
TEST_F(Client, SilentServerTimesOutLikeAFailedReceive) {
  TestServer server;
  server.blockBytes = 1024;
  server.reply = false;
  transferReplyTimeoutMs = 200;
  transferMultiSetBlockSize(4, 1024);
  transferMultiSetPort(4, server.port());
  CaptureStderr();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(transferMultiOpen(4, "127.0.0.1"), 0);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::string err = GetCapturedStderr();
  transferReplyTimeoutMs = 10000;
  EXPECT_NE(err.find("4: recv() failed: "), std::string::npos) << err;
  EXPECT_EQ(transferMultiSocket(4), 0);
  EXPECT_LT(seconds, 5.0) << "the open waited far past its reply time";
}

TEST_F(Client, UnreachableServer) {
  uint16_t port = freePort();  // nothing listens there
  transferMultiSetPort(1, port);
  transferMultiSetMode(1, 3);
  CaptureStdout();
  CaptureStderr();
  EXPECT_NE(transferMultiOpen(1, "127.0.0.1"), 0);
  std::string out = GetCapturedStdout();
  std::string err = GetCapturedStderr();
  std::string p = std::to_string(port);
  EXPECT_NE(out.find("TCP transfer library version 4.0\n"), std::string::npos);
  EXPECT_NE(out.find("1: TCP socket created OK - now connecting to 127.0.0.1 port " + p + "\n"), std::string::npos);
  EXPECT_EQ(err, "Transfer Error 111 - Connection refused\n1: connect() failed:  \n");
  EXPECT_EQ(transferMultiSocket(1), 0);
  EXPECT_FALSE(transferStreams[1].winsockStarted);
  // The same lines at the logger: source 11, severity 3 for information, 5 for errors.
  std::ifstream f(runtime + "/messages.log");
  std::stringstream log;
  log << f.rdbuf();
  std::string pid = std::to_string(getpid());
  for (const std::string& line :
       {pid + " 11 3 TCP transfer library version 4.0\n",
        pid + " 11 3 TCP socket created OK - now connecting to 127.0.0.1 port " + p + "\n",
        pid + " 11 5 Transfer Error 111 - Connection refused\n", pid + " 11 5 connect() failed:  \n"})
    EXPECT_NE(log.str().find(line), std::string::npos) << line;

  auto region = std::make_unique<Region>();
  for (int i = 0; i < 3; i++) {
    CaptureStdout();
    CaptureStderr();
    EXPECT_EQ(transferMultiTxData(1, region->bytes + 32, 1, 10), 0);
    EXPECT_EQ(countOf(GetCapturedStdout(), "TCP transfer library version 4.0\n"), 1);
    EXPECT_EQ(countOf(GetCapturedStderr(), "1: connect() failed:  \n"), 1);
  }
  EXPECT_EQ(transferMultiSocket(1), 0);
}

TEST_F(Client, NameLookup) {
  TestServer server;
  server.openBytes = 1024;
  server.reply = true;
  transferMultiSetPort(1, server.port());
  CaptureStdout();
  EXPECT_EQ(transferMultiOpen(1, "localhost"), 0);  // starts with a letter: looked up
  std::string out = GetCapturedStdout();
  EXPECT_NE(out.find("1: Connected to localhost port " + std::to_string(server.port()) + "\n"), std::string::npos);
  EXPECT_NE(transferMultiSocket(1), 0);
  transferMultiClose(1);

  // A label longer than 63 characters can be no host name: the lookup fails
  // without asking any name server.
  std::string bad(70, 'q');
  CaptureStdout();
  CaptureStderr();
  EXPECT_NE(transferMultiConnect(1, bad.c_str()), 0);
  GetCapturedStdout();
  EXPECT_EQ(GetCapturedStderr(), "1: Cannot resolve address [" + bad + "]: \n");
  EXPECT_EQ(transferMultiSocket(1), 0);

  // Not a letter first: taken as a dotted address, a malformed one fails at the connect.
  transferMultiSetPort(1, server.port());
  CaptureStdout();
  CaptureStderr();
  EXPECT_NE(transferMultiConnect(1, "1.2.3.4.5"), 0);
  std::string out2 = GetCapturedStdout();
  std::string err2 = GetCapturedStderr();
  EXPECT_EQ(err2.find("Cannot resolve"), std::string::npos);
  EXPECT_NE(err2.find("1: connect() failed:  \n"), std::string::npos);
}

TEST_F(Client, DefaultPortsByMode) {
  struct Row {
    int32_t mode;
    uint16_t port;
  } rows[] = {{1, 10305}, {3, 10305}, {4, 6500}, {5, 10305}, {6, 50001}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.mode);
    resetStreams();
    transferMultiSetMode(5, r.mode);
    transferMultiSetPort(5, 0);
    CaptureStdout();
    CaptureStderr();
    transferMultiConnect(5, "127.0.0.1");
    std::string out = GetCapturedStdout();
    GetCapturedStderr();
    EXPECT_EQ(transferStreams[5].port, r.port);
    EXPECT_NE(out.find("5: TCP socket created OK - now connecting to 127.0.0.1 port " + std::to_string(r.port) + "\n"),
              std::string::npos);
    transferMultiClose(5);
    EXPECT_EQ(transferStreams[5].port, r.port);  // the default stays
  }
  transferMultiSetPort(5, 0x10000 + 77);  // low 16 bits
  EXPECT_EQ(transferStreams[5].port, 77);
}

// Both buffers are raised to the largest size the system accepts up to 4 MiB;
// Linux reports twice the size that was set, capped by the kernel's maximum.
TEST_F(Client, SocketBuffersRaised) {
  auto readMax = [](const char* path) {
    std::ifstream f(path);
    long v = 0;
    f >> v;
    return v;
  };
  long sndMax = readMax("/proc/sys/net/core/wmem_max");
  long rcvMax = readMax("/proc/sys/net/core/rmem_max");
  TestServer server;
  server.reply = true;
  transferMultiSetPort(1, server.port());
  CaptureStdout();
  ASSERT_EQ(transferMultiOpen(1, "127.0.0.1"), 0);
  std::string out = GetCapturedStdout();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("1: TCP socket send buffer was (\\d+) - now (\\d+)\n"))) << out;
  EXPECT_EQ(std::stol(m[2]), 2 * std::min(4096L * 1024, sndMax));
  ASSERT_TRUE(std::regex_search(out, m, std::regex("1: TCP socket receive buffer was (\\d+) - now (\\d+)\n")));
  EXPECT_EQ(std::stol(m[2]), 2 * std::min(4096L * 1024, rcvMax));
}

TEST_F(Client, SettersPrintTheirLines) {
  CaptureStdout();
  transferMultiSetBlockSize(3, 4096);
  transferMultiSetMode(3, 5);
  transferMultiSetOverlap(3, 2);
  transferMultiSetNice(7, -3);
  transferMultiSetPort(3, 1234);
  transferSetVerbose(0);
  EXPECT_EQ(GetCapturedStdout(),
            "Setting Transfer Block Size 4096\nSetting Transfer Mode 5\nSetting Overlap Mode 2\nSetting nice -3\n");
  EXPECT_EQ(transferStreams[3].blockSize, 4096);
  EXPECT_EQ(transferStreams[3].mode, 5);
  EXPECT_EQ(transferStreams[3].overlap, 2);
  EXPECT_EQ(transferStreams[3].port, 1234);
  EXPECT_EQ(transferNice.load(), -3);
  EXPECT_EQ(transferStreams[7].blockSize, 16384);  // the stream argument of the nice setter is ignored
}

TEST_F(Client, VerboseDump) {
  struct Row {
    int count;
    const char* text;
  } rows[] = {
      {16, "sending 16 bytes\n 0x80 0x01 0x02 0x03 0x04 0x05 0x06 0x07 0x08 0x09 0x0a 0x0b 0x0c 0x0d 0x0e 0x0f\n\n"},
      {17, "sending 17 bytes\n 0x80 0x01 0x02 0x03 0x04 0x05 0x06 0x07 0x08 0x09 0x0a 0x0b 0x0c 0x0d 0x0e 0x0f\n"
           " 0x10\n"},
      {2, "sending 2 bytes\n 0x80 0x01\n"},
      {0, "sending 0 bytes\n\n"},
  };
  uint8_t bytes[17];
  for (int i = 0; i < 17; i++) bytes[i] = uint8_t(i);
  bytes[0] = 0x80;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.count);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    transferSetVerbose(1);
    CaptureStdout();
    EXPECT_EQ(transferSendAll(pair[0], bytes, r.count), r.count);
    EXPECT_EQ(GetCapturedStdout(), r.text);
    transferSetVerbose(0);
    uint8_t got[17] = {};
    if (r.count) {
      EXPECT_EQ(recv(pair[1], got, sizeof got, 0), r.count);
    }
    EXPECT_EQ(memcmp(got, bytes, size_t(r.count)), 0);
    close(pair[0]);
    close(pair[1]);
  }
}

TEST_F(Client, ReceiveAllCounts) {
  struct Row {
    int sent;
    int32_t result;
  } rows[] = {{0, 0}, {5, 5}, {32, 32}, {40, 32}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.sent);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    uint8_t out[40];
    for (int i = 0; i < 40; i++) out[i] = uint8_t(100 + i);
    if (r.sent) {
      ASSERT_EQ(send(pair[1], out, size_t(r.sent), 0), r.sent);
    }
    close(pair[1]);
    uint8_t in[32] = {};
    EXPECT_EQ(transferReceiveAll(pair[0], in, 32, 0), r.result);
    EXPECT_EQ(memcmp(in, out, size_t(r.result)), 0);
    close(pair[0]);
  }
  EXPECT_EQ(transferReceiveAll(-1, nullptr, 4, 0), -1);
  EXPECT_EQ(transferSendAll(-1, "abcd", 4), -1);
}

TEST_F(Client, SendAfterThePeerWentAwayNeverKillsTheProcess) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  close(pair[1]);
  static uint8_t big[1 << 16];
  EXPECT_EQ(transferSendAll(pair[0], big, sizeof big), -1);  // EPIPE, no SIGPIPE
  close(pair[0]);
}

// A peer that never reads: the send gives up once the socket is full and the
// time limit has passed, with ETIMEDOUT; it does not wait for ever.
TEST_F(Client, SendToAPeerThatNeverReadsEndsAtTheTimeLimit) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  int small = 4096;
  setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  transferSendTimeoutMs = 200;
  static uint8_t big[1 << 20];
  auto start = std::chrono::steady_clock::now();
  errno = 0;
  EXPECT_EQ(transferSendAll(pair[0], big, sizeof big), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  transferSendTimeoutMs = 10000;
  EXPECT_GE(seconds, 0.19);
  EXPECT_LT(seconds, 5.0) << "the send waited far past its time limit";
  close(pair[0]);
  close(pair[1]);
}

TEST_F(Client, VerboseTransferLines) {
  TestServer server;
  server.blockBytes = 64;
  server.reply = true;
  transferMultiSetBlockSize(1, 64);
  transferMultiSetPort(1, server.port());
  ASSERT_EQ(transferMultiOpen(1, "127.0.0.1"), 0);
  auto region = std::make_unique<Region>();
  transferSetVerbose(1);
  CaptureStdout();
  EXPECT_EQ(transferMultiTxData(1, region->bytes + 32, 1, 4), 0);
  std::string out = GetCapturedStdout();
  transferSetVerbose(0);
  EXPECT_EQ(out.rfind("sending 64 bytes\n", 0), 0u) << out;
  EXPECT_NE(out.find("\n\nSent 64 bytes to server\nReceived 32 bytes from server\n"), std::string::npos) << out;
}

TEST_F(Client, CloseIsIdempotentAndTheQueryRepliesZero) {
  TestServer server;
  server.reply = true;
  transferMultiSetPort(8, server.port());
  ASSERT_EQ(transferMultiOpen(8, "127.0.0.1"), 0);
  EXPECT_GT(transferMultiSocket(8), 0);
  EXPECT_TRUE(transferStreams[8].winsockStarted);
  transferMultiClose(8);
  transferMultiClose(8);
  EXPECT_EQ(transferMultiSocket(8), 0);
  EXPECT_FALSE(transferStreams[8].winsockStarted);
  EXPECT_EQ(transferMultiSocket(0), 0);
  EXPECT_EQ(transferMultiSocket(9), 0);
}

}  // namespace
