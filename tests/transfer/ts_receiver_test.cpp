// ts-receiver as a process: fed by this process's transfer client in every
// mode, answering with the statuses it is told, summarising on request and at
// the end, storing block data, and shrugging off hostile peers.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>

#include "test_data.h"
#include "test_net.h"
#include "test_process.h"
#include "transfer/transfer.h"

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

class TsReceiver : public testing::Test {
 protected:
  void SetUp() override { resetStreams(); }
  void TearDown() override { resetStreams(); }
};

// Opens client stream s to the receiver in the mode and sends the blocks;
// returns the results of the open and of every block. Client output is swallowed.
std::vector<int32_t> sendBlocks(int32_t s, int32_t port, int32_t mode, int32_t blockSize, const std::vector<Bytes>& blocks) {
  CaptureStdout();
  CaptureStderr();
  transferMultiSetBlockSize(s, blockSize);
  transferMultiSetMode(s, mode);
  transferMultiSetPort(s, port);
  std::vector<int32_t> results{transferMultiOpen(s, "127.0.0.1")};
  std::vector<uint8_t> region(size_t(blockSize) + 32);
  for (const Bytes& d : blocks) {
    uint8_t* data = region.data() + (mode == 4 ? 0 : 32);
    std::fill(region.begin(), region.end(), 0xEE);
    std::copy(d.begin(), d.end(), data);
    results.push_back(transferMultiTxData(s, data, 1, int32_t(d.size())));
  }
  GetCapturedStdout();
  GetCapturedStderr();
  return results;
}

int rawConnect(int32_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  timeval t{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  return fd;
}

// True when the server closes the connection (orderly or by reset) within 5 s.
bool closedByServer(int fd) {
  uint8_t b[256];
  for (;;) {
    ssize_t n = recv(fd, b, sizeof b, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
}

long rssKiB(pid_t pid) {
  std::string s = readFile("/proc/" + std::to_string(pid) + "/status");
  std::smatch m;
  if (!std::regex_search(s, m, std::regex("VmRSS:\\s+(\\d+) kB"))) return -1;
  return std::stol(m[1]);
}

struct ModeCase {
  const char* name;
  int32_t mode;
  int32_t format;
  const char* modeText;
  long long jsonMode;
};

const ModeCase modeCases[] = {
    {"mode1_f3", 1, 3, "1", 1}, {"mode3_f4", 3, 4, "3 or 5", 3}, {"mode5_f3", 5, 3, "3 or 5", 3},
    {"mode4_f4", 4, 4, "4", 4}, {"mode6_f3", 6, 3, "6", 6},
};

class EveryMode : public TsReceiver, public testing::WithParamInterface<ModeCase> {};

TEST_P(EveryMode, CountsStoresAndSummarises) {
  const ModeCase& c = GetParam();
  Receiver r;
  ASSERT_TRUE(r.start(2));
  Bytes data = c.format == 3 ? format3Data() : format4Data();
  uint64_t perBlockEvents = c.format == 3 ? 2 : 3;
  std::vector<int32_t> results = sendBlocks(2, r.base + 1, c.mode, 4096, {data, data, data, data});
  for (int32_t v : results) EXPECT_EQ(v, 0);

  std::string json = r.summaryWhen(2, "blocks", 4);
  EXPECT_EQ(jsonField(json, 2, "connections"), 1);
  EXPECT_EQ(jsonField(json, 2, "blocks"), 4);
  EXPECT_EQ(jsonField(json, 2, "events"), (long long)(4 * perBlockEvents));
  EXPECT_EQ(jsonField(json, 2, "bytes"), (long long)(4 * data.size()));
  EXPECT_EQ(jsonField(json, 2, "sequence_gaps"), 0);
  EXPECT_EQ(jsonField(json, 2, "malformed"), 0);
  EXPECT_EQ(jsonField(json, 2, "mode"), c.jsonMode);
  EXPECT_EQ(jsonField(json, 2, "format"), c.format);
  EXPECT_EQ(jsonField(json, 2, "replies"), c.mode == 1 ? 5 : 0);
  EXPECT_EQ(jsonField(json, 1, "blocks"), 0);
  EXPECT_TRUE(r.p.running());  // a summary on request does not end it

  transferMultiClose(2);
  EXPECT_EQ(r.p.stop(SIGTERM), 0);
  std::string out = readFile(r.p.out);
  EXPECT_NE(out.find("stream 2 port " + std::to_string(r.base + 1) + ": connections 1, blocks 4, bytes " +
                     std::to_string(4 * data.size()) + ", events " + std::to_string(4 * perBlockEvents) +
                     ", sequence gaps 0, malformed 0 (mode " + c.modeText + ", format " + std::to_string(c.format) +
                     ", block size 4096)\n"),
            std::string::npos)
      << out;
  Bytes stored;
  for (int i = 0; i < 4; i++) stored.insert(stored.end(), data.begin(), data.end());
  std::string file = readFile(r.store + "/stream-2.dat");
  EXPECT_EQ(Bytes(file.begin(), file.end()), stored);
}

INSTANTIATE_TEST_SUITE_P(Modes, EveryMode, testing::ValuesIn(modeCases),
                         [](const testing::TestParamInfo<ModeCase>& i) { return std::string(i.param.name); });

TEST_F(TsReceiver, StatusesAndCutReplies) {
  Receiver r;
  ASSERT_TRUE(r.start(2, {"--status", "5", "--fault-every", "3", "--fault-status", "9", "--cut-reply", "2"}));
  Bytes d = format3Data();
  // Messages of the stream: 1 open (5), 2 block (5), 3 block (cut: 0, stream
  // closed), then the next block reopens: 4 open, 5 block (5), 6 block (cut).
  std::vector<int32_t> results = sendBlocks(1, r.base, 1, 1024, {d, d, d, d});
  EXPECT_EQ(results, (std::vector<int32_t>{5, 5, 0, 5, 0}));
  EXPECT_EQ(transferMultiSocket(1), 0);
  std::string json = r.summaryNow();
  EXPECT_EQ(jsonField(json, 1, "connections"), 2);
  EXPECT_EQ(jsonField(json, 1, "open_messages"), 2);
  EXPECT_EQ(jsonField(json, 1, "blocks"), 4);
  EXPECT_EQ(jsonField(json, 1, "replies"), 6);
  EXPECT_EQ(jsonField(json, 1, "malformed"), 0);
}

// Hostile peers on stream 1 while an honest client streams on stream 2: each
// bad connection is closed with a message, the honest one is served in full,
// and the receiver's memory stays bounded.
TEST_F(TsReceiver, HostilePeersAreClosedAndOthersServed) {
  Receiver r;
  // Freed memory is reused at once, also in a sanitizer build, so that growth shows a leak.
  r.env = {"ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:quarantine_size_mb=0"};
  ASSERT_TRUE(r.start(2, {"--max-connections", "4"}));
  long rssBefore = rssKiB(r.p.pid);
  Bytes d = format4Data();
  sendBlocks(2, r.base + 1, 3, 8192, {d, d});

  struct Attack {
    const char* name;
    Bytes bytes;
    bool malformed;
  };
  Bytes bigOpen = openMessage(3, 4096);
  putBE32(bigOpen.data() + 12, 0x40000000);  // a block size of 1 GiB
  Bytes badBlock = session(3, 4096, {d});
  badBlock[1024 + 24] ^= 0xFF;  // broken trailer
  std::mt19937 rng(7);
  printf("seed 7\n");
  Bytes noise(20000);
  for (auto& x : noise) x = uint8_t(rng());
  Bytes truncated = session(3, 4096, {d});
  truncated.resize(1024 + 100);
  std::vector<Attack> attacks = {
      {"noise", noise, true},
      {"huge block size", bigOpen, true},
      {"broken block", badBlock, true},
      {"zeros", Bytes(32, 0), true},
  };
  int malformed = 0;
  for (int round = 0; round < 50; round++) {
    for (const Attack& a : attacks) {
      SCOPED_TRACE(a.name);
      int fd = rawConnect(r.base);
      ASSERT_GE(fd, 0);
      send(fd, a.bytes.data(), a.bytes.size(), MSG_NOSIGNAL);
      EXPECT_TRUE(closedByServer(fd));
      close(fd);
      malformed += a.malformed;
    }
  }
  // A message cut short by the peer is no fault of the format: just a closed connection.
  int fd = rawConnect(r.base);
  send(fd, truncated.data(), truncated.size(), MSG_NOSIGNAL);
  close(fd);
  ASSERT_TRUE(r.p.waitOutput("closed: peer closed"));

  // More idle connections than allowed: the extra ones are refused at once.
  std::vector<int> idle;
  for (int i = 0; i < 4; i++) idle.push_back(rawConnect(r.base));
  std::regex accepted("stream 1: connection from [0-9.:]+\n");
  for (int waited = 0; waited < 5000; waited += 10) {
    std::string out = readFile(r.p.out);
    if (std::distance(std::sregex_iterator(out.begin(), out.end(), accepted), std::sregex_iterator()) >= 205) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  int extra = rawConnect(r.base);
  EXPECT_TRUE(closedByServer(extra));
  close(extra);
  for (int i : idle) close(i);

  sendBlocks(2, r.base + 1, 3, 8192, {d, d, d});  // the honest stream goes on (on a new connection)
  std::string json = r.summaryWhen(2, "blocks", 5);
  EXPECT_EQ(jsonField(json, 1, "malformed"), malformed);
  EXPECT_EQ(jsonField(json, 1, "blocks"), 0);
  EXPECT_EQ(jsonField(json, 2, "blocks"), 5);
  EXPECT_EQ(jsonField(json, 2, "malformed"), 0);
  EXPECT_EQ(jsonField(json, 2, "events"), 15);
  long rssAfter = rssKiB(r.p.pid);
  EXPECT_LT(rssAfter - rssBefore, 8 * 1024) << rssBefore << " -> " << rssAfter;
  std::string out = readFile(r.p.out);
  EXPECT_NE(out.find("stream 1: malformed message from 127.0.0.1:"), std::string::npos);
  EXPECT_NE(out.find("malformed open message (block size 1073741824)"), std::string::npos);
  EXPECT_NE(out.find("refused: 4 connections already open"), std::string::npos);
  EXPECT_TRUE(r.p.running());
  EXPECT_EQ(r.p.stop(SIGINT), 0);
}

// A mode-1 peer that sends and sends but never reads its acknowledgements
// fills the receiver's socket; the receiver then drops it rather than block.
TEST_F(TsReceiver, PeerThatNeverReadsItsRepliesIsDropped) {
  Receiver r;
  ASSERT_TRUE(r.start(1));
  Bytes many = openMessage(1, 36);
  for (uint32_t i = 0; i < 4096; i++) {
    Bytes b = blockMessage(1, 36, i, words({0x0000FFFF}));
    many.insert(many.end(), b.begin(), b.end());
  }
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(r.base));
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  timeval t{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
  size_t sent = 0;
  for (int i = 0; i < 2000 && readFile(r.p.out).find("acknowledgements") == std::string::npos; i++) {
    size_t from = i == 0 ? 0 : 1024;  // the open message first, then only blocks
    ssize_t n = send(fd, many.data() + from, many.size() - from, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += size_t(n);
  }
  close(fd);
  EXPECT_TRUE(r.p.waitOutput("closed: peer does not take its acknowledgements")) << sent << " bytes sent";
  EXPECT_TRUE(r.p.running());
}

TEST_F(TsReceiver, BadOptionsAreRefused) {
  struct Row {
    std::vector<std::string> args;
    const char* message;
  } rows[] = {
      {{"--bogus", "1"}, "unknown option --bogus"},
      {{"--streams", "9"}, "bad value for --streams: 9"},
      {{"--format", "5"}, "bad value for --format: 5"},
      {{"--base-port", "65535", "--streams", "2"}, "do not fit below 65536"},
      {{"--address", "nowhere"}, "not an IPv4 address: nowhere"},
      {{"--status"}, "--status needs a value"},
  };
  std::string folder = tempFolder();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.message);
    Process p;
    p.start(std::string(DACQ_BIN_DIR) + "/ts-receiver", r.args, folder);
    for (int i = 0; i < 500 && p.running(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(p.running());
    EXPECT_NE(WEXITSTATUS(p.status), 0);
    EXPECT_NE(readFile(p.err).find(r.message), std::string::npos) << readFile(p.err);
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
