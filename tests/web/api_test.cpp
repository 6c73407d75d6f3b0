// dacq-web as a real process against a simulated run: every endpoint, bad
// names and parameters, actions without and with the token, the token on a
// non-loopback address, the limits on live streams, and the command line.
#include <gtest/gtest.h>

#include <numeric>

#include "tests/web/web.h"

namespace {

using webtest::json;
using webtest::SimRun;
using webtest::waitFor;
using webtest::Web;

TEST(WebApi, ReadOnlyEndpointsShowTheRunAsItGoes) {
  SimRun run;
  ASSERT_TRUE(run.start()) << run.dacq.out() << run.dacq.err();
  Web web;
  ASSERT_TRUE(web.start(run.dacq)) << web.program.output();

  // Status: the system, Going, and both boards' events and bytes rising.
  json status;
  ASSERT_TRUE(waitFor(15000, [&] {
    auto [code, doc] = web.get("/api/status");
    status = doc;
    return code == 200 && doc["boards"].size() == 2 && doc["boards"][1]["bytes"].get<uint64_t>() > 0 &&
           doc["boards"][0]["event_rate"].get<double>() > 0;
  })) << status.dump();
  EXPECT_TRUE(status["system"]["running"].get<bool>());
  EXPECT_EQ(status["system"]["pid"].get<int>(), run.dacq.pid);
  EXPECT_EQ(status["state"], 2);
  EXPECT_EQ(status["state_name"], "Going");
  EXPECT_FALSE(status["hold"].get<bool>());
  EXPECT_EQ(status["boards_in_run"], 2);
  EXPECT_EQ(status["boards_present"], 2);
  EXPECT_EQ(status["streams"]["connected"], 2);
  EXPECT_TRUE(status["streams"]["sending"].get<bool>());
  EXPECT_EQ(status["streams"]["server"], "127.0.0.1");
  EXPECT_FALSE(status["raw_data_file"]["open"].get<bool>());
  EXPECT_GE(status["run_seconds"].get<int>(), 0);
  for (const auto& b : status["boards"]) {
    EXPECT_GT(b["event_rate"].get<double>(), 500) << b.dump();
    EXPECT_LT(b["event_rate"].get<double>(), 5000) << b.dump();
  }
  uint64_t events = status["boards"][0]["events"];
  ASSERT_TRUE(waitFor(5000, [&] { return web.get("/api/status").second["boards"][0]["events"] > events; }))
      << "board 1's events do not rise";
  EXPECT_TRUE(web.get("/api/status").second["alive_rising"].get<bool>());

  // Counters: every one with a meaning, its value and rate, trouble marked.
  auto [statsCode, stats] = web.get("/api/stats");
  ASSERT_EQ(statsCode, 200);
  std::map<int, json> byIndex;
  for (const auto& c : stats["counters"]) byIndex[c["index"].get<int>()] = c;
  ASSERT_TRUE(byIndex.count(13) && byIndex.count(22) && byIndex.count(14));
  EXPECT_EQ(byIndex[13]["meaning"], "passes that produced an event");
  EXPECT_GT(byIndex[13]["value"].get<uint64_t>(), 0u);
  EXPECT_EQ(byIndex[13]["trouble"], 0);
  EXPECT_EQ(byIndex[22]["trouble"], 2);  // failed block reads
  EXPECT_EQ(byIndex[14]["trouble"], 2);  // failed hand-overs
  EXPECT_EQ(byIndex[24]["trouble"], 1);  // no further header: the padding, worth a look
  json rated;
  ASSERT_TRUE(waitFor(10000, [&] {
    rated = web.get("/api/stats").second;
    for (const auto& c : rated["counters"])
      if (c["index"] == 13) return c["rate"].get<int>() > 1000;
    return false;
  })) << "no event rate " << rated.dump();

  // Spectra: the list with channels and totals, one spectrum's channels, rebinned and windowed.
  auto [listCode, list] = web.get("/api/spectra");
  ASSERT_EQ(listCode, 200);
  std::map<std::string, json> spectra;
  for (const auto& s : list["spectra"]) spectra[s["name"]] = s;
  ASSERT_EQ(spectra.size(), 3u) << list.dump();
  EXPECT_EQ(spectra["b1c0_V1"]["channels"], 4096);
  ASSERT_TRUE(waitFor(5000, [&] { return web.get("/api/spectra/b1c0_V1").second["total"].get<uint64_t>() > 0; }));
  auto [rebinnedCode, rebinned] = web.get("/api/spectra/b1c0_V1?rebin=7");
  ASSERT_EQ(rebinnedCode, 200) << rebinned.dump();
  EXPECT_EQ(rebinned["bins"].size(), 586u);  // ceil(4096 / 7)
  auto bins = rebinned["bins"].get<std::vector<uint64_t>>();
  EXPECT_EQ(std::accumulate(bins.begin(), bins.end(), uint64_t(0)), rebinned["total"].get<uint64_t>())
      << "the bins of the whole spectrum hold its total";
  auto [windowCode, window] = web.get("/api/spectra/pattern?from=64&to=80");
  ASSERT_EQ(windowCode, 200);
  EXPECT_EQ(window["from"], 64);
  EXPECT_EQ(window["bins"].size(), 16u);

  // The message log: numbered lines, and only newer ones after a number.
  auto [logCode, log] = web.get("/api/log?after=0");
  ASSERT_EQ(logCode, 200);
  ASSERT_GE(log["lines"].size(), 2u);
  EXPECT_EQ(log["first"], 1);
  EXPECT_NE(log["lines"][0].get<std::string>().find("starting"), std::string::npos) << log.dump();
  int64_t last = log["last"];
  auto [afterCode, after] = web.get("/api/log?after=" + std::to_string(last));
  EXPECT_EQ(afterCode, 200);
  EXPECT_TRUE(after["lines"].empty());
  auto [limitCode, limited] = web.get("/api/log?after=0&limit=1");
  EXPECT_EQ(limitCode, 200);
  EXPECT_EQ(limited["lines"].size(), 1u);

  // History of the per-board rates for the strip charts.
  auto [historyCode, history] = web.get("/api/history");
  ASSERT_EQ(historyCode, 200);
  EXPECT_GE(history["time"].size(), 2u);
  EXPECT_EQ(history["event_rate"].size(), 8u);
  EXPECT_EQ(history["event_rate"][0].size(), history["time"].size());

  // The live stream: records of status and rates, one a second.
  {
    auto c = web.client();
    std::string received;
    int records = 0;
    c.Get("/api/live", [&](const char* data, size_t n) {
      received.append(data, n);
      size_t at = 0;
      records = 0;
      while ((at = received.find("event: status\ndata: {", at)) != std::string::npos) records++, at++;
      return records < 2;
    });
    ASSERT_GE(records, 2) << received.substr(0, 400);
    size_t start = received.find("data: ") + 6;
    json record = json::parse(received.substr(start, received.find("\n\n", start) - start), nullptr, false);
    EXPECT_EQ(record["state"], 2) << received.substr(0, 400);
    EXPECT_TRUE(record["counters"].contains("13"));
  }

  // Metrics: Prometheus's own checker accepts them; they carry the board and meaning labels.
  auto c = web.client();
  auto metrics = c.Get("/metrics");
  ASSERT_TRUE(metrics);
  ASSERT_EQ(metrics->status, 200);
  EXPECT_NE(metrics->body.find("dacq_run_state 2\n"), std::string::npos);
  EXPECT_NE(metrics->body.find("dacq_up 1\n"), std::string::npos);
  EXPECT_NE(metrics->body.find("dacq_stats_total{counter=\"13\",meaning=\"passes that produced an event\"}"),
            std::string::npos);
  EXPECT_NE(metrics->body.find("dacq_board_events_per_second{board=\"2\"}"), std::string::npos);
  std::string file = run.dacq.rt.base + "/metrics.txt";
  ASSERT_TRUE(dacqtest::writeFile(file, metrics->body));
  std::string check = "promtool check metrics < " + file + " > " + file + ".check 2>&1";
  EXPECT_EQ(system(check.c_str()), 0) << dacqtest::readFile(file + ".check");
  EXPECT_EQ(dacqtest::readFile(file + ".check"), "") << "promtool found something to say";

  // The token is never printed, and its file is the owner's alone.
  EXPECT_EQ(web.program.output().find(web.token), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat(web.tokenPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(web.program.stop(), 0) << web.program.output();
  EXPECT_NE(access(web.tokenPath.c_str(), F_OK), 0) << "the token file outlives the server";
}

TEST(WebApi, BadNamesAndParametersGetClearErrors) {
  SimRun run;
  ASSERT_TRUE(run.start()) << run.dacq.out() << run.dacq.err();
  Web web;
  ASSERT_TRUE(web.start(run.dacq)) << web.program.output();
  struct Case {
    const char* path;
    int status;
    const char* says;
  } cases[] = {
      {"/api/spectra/nope", 404, "no spectrum named nope"},
      {"/api/spectra/.hidden", 400, "spectrum name"},
      {"/api/spectra/%2E%2E", 400, "spectrum name"},
      {"/api/spectra/..%2Fnetvars", 404, "no such page"},
      {"/api/spectra/a%20b", 400, "spectrum name"},
      {"/api/spectra/abcdefghijklmnopqrstuvwxyz0123456", 400, "spectrum name"},
      {"/api/spectra/pattern?rebin=0", 400, "rebin must be"},
      {"/api/spectra/pattern?rebin=x", 400, "rebin must be"},
      {"/api/spectra/pattern?rebin=99999999999999999999999", 400, "rebin must be"},
      {"/api/spectra/pattern?from=100&to=100", 400, "channel window"},
      {"/api/spectra/pattern?to=16385", 400, "channel window"},
      {"/api/spectra/wide", 400, "rebin must be at least 4"},
      {"/api/spectra/pattern?rebin=2&rebin=3", 400, "more than once"},
      {"/api/spectra/pattern?colour=red", 400, "unknown parameter colour"},
      {"/api/log?after=-1", 400, "after must be"},
      {"/api/log?limit=1001", 400, "limit must be"},
      {"/api/status?x=1", 400, "unknown parameter x"},
      {"/api/nothing", 404, "no such page"},
  };
  for (const Case& c : cases) {
    auto [code, doc] = web.get(c.path);
    EXPECT_EQ(code, c.status) << c.path << " " << doc.dump();
    ASSERT_TRUE(doc.is_object() && doc.contains("error")) << c.path;
    EXPECT_NE(doc["error"].get<std::string>().find(c.says), std::string::npos) << c.path << " " << doc.dump();
  }
  // The wide spectrum is served once the rebin brings it within the bound.
  auto [code, doc] = web.get("/api/spectra/wide?rebin=4");
  EXPECT_EQ(code, 200);
  EXPECT_EQ(doc["bins"].size(), 50000u);
  // A page of another site reached under another name is refused.
  EXPECT_EQ(web.get("/api/status", {{"Host", "attacker.example:" + std::to_string(web.port)}}).first, 421);
}

TEST(WebApi, ActionsNeedTheTokenAndReportTheOutcome) {
  SimRun run;
  ASSERT_TRUE(run.start()) << run.dacq.out() << run.dacq.err();
  Web web;
  ASSERT_TRUE(web.start(run.dacq)) << web.program.output();
  auto state = [&] { return web.get("/api/status").second; };
  ASSERT_TRUE(waitFor(5000, [&] { return state()["state"] == 2; }));

  // Without the token, with a wrong one, or with a token of the wrong length: 401, and nothing happens.
  std::string wrong = web.token;
  wrong[10] = wrong[10] == 'a' ? 'b' : 'a';
  for (const httplib::Headers& h : std::vector<httplib::Headers>{
           {}, {{"X-Dacq-Token", wrong}}, {{"X-Dacq-Token", web.token + "0"}}, {{"Authorization", "Bearer " + wrong}}}) {
    auto [code, doc] = web.post("/api/actions/stop", "", h);
    EXPECT_EQ(code, 401) << doc.dump();
    EXPECT_NE(doc["error"].get<std::string>().find(web.tokenPath), std::string::npos) << doc.dump();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(state()["state"], 2) << "an action ran without the token";

  // Bad action requests, with the token.
  struct Bad {
    const char* path;
    const char* body;
    const char* type;
    int status;
    const char* says;
  } bad[] = {
      {"/api/actions/explode", "", "application/json", 404, "no action named explode"},
      {"/api/actions/go", R"({"argument": "x"})", "application/json", 400, "takes no argument"},
      {"/api/actions/define-spectrum", "", "application/json", 400, "needs an argument"},
      {"/api/actions/define-spectrum", R"({"argument": 5})", "application/json", 400, "must be a text"},
      {"/api/actions/read-spectra", R"({"argument": "defs.txt"})", "application/json", 400, "absolute path"},
      {"/api/actions/hold", "{", "application/json", 400, "JSON object"},
      {"/api/actions/hold", R"({"colour": 1})", "application/json", 400, "unknown field colour"},
      {"/api/actions/hold", "argument=x", "application/x-www-form-urlencoded", 415, "must be JSON"},
  };
  for (const Bad& b : bad) {
    auto [code, doc] = web.post(b.path, b.body, web.withToken(), b.type);
    EXPECT_EQ(code, b.status) << b.path << " " << b.body << " " << doc.dump();
    std::string text = doc.value("error", doc.value("reply", ""));
    EXPECT_NE(text.find(b.says), std::string::npos) << b.path << " " << doc.dump();
  }
  std::string longText(300, 'x');
  EXPECT_EQ(web.post("/api/actions/scan-table", json{{"argument", longText}}.dump(), web.withToken()).first, 400);
  EXPECT_EQ(web.post("/api/actions/hold", std::string(8192, ' '), web.withToken()).first, 413);

  // With the token: what the system refuses comes back as 409 with its reply.
  auto [refusedCode, refused] = web.post("/api/actions/go", "", web.withToken());
  EXPECT_EQ(refusedCode, 409) << refused.dump();
  EXPECT_EQ(refused["status"], "refused");
  EXPECT_NE(refused["reply"].get<std::string>().find("Go refused: the run is already Going"), std::string::npos)
      << refused.dump();

  // Hold, seen in the status; Release; a query with its answer; Stop.
  auto [holdCode, hold] = web.post("/api/actions/hold", "", web.withToken());
  EXPECT_EQ(holdCode, 200) << hold.dump();
  EXPECT_EQ(hold["status"], "done");
  EXPECT_TRUE(waitFor(5000, [&] { return state()["hold"] == true; })) << "the hold is not shown";
  EXPECT_EQ(web.post("/api/actions/release", "{}", web.withToken()).first, 200);
  EXPECT_TRUE(waitFor(5000, [&] { return state()["hold"] == false; }));
  auto [queryCode, query] = web.post("/api/actions/query-tx", "", {{"Authorization", "Bearer " + web.token}});
  EXPECT_EQ(queryCode, 200) << query.dump();
  EXPECT_NE(query["parameter"], "") << "the query's answer is missing";
  // An action with a file: the raw-data file opens and closes, and the status follows.
  std::string raw = run.dacq.rt.base + "/blocks.raw";
  auto [rawCode, opened] = web.post("/api/actions/open-raw", json{{"argument", raw}}.dump(), web.withToken());
  EXPECT_EQ(rawCode, 200) << opened.dump();
  EXPECT_TRUE(waitFor(5000, [&] { return state()["raw_data_file"]["open"] == true; }));
  EXPECT_EQ(state()["raw_data_file"]["name"], raw);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // some blocks of both boards go in
  EXPECT_EQ(web.post("/api/actions/close-raw", "", web.withToken()).first, 200);
  EXPECT_TRUE(waitFor(5000, [&] { return state()["raw_data_file"]["open"] == false; }));
  struct stat rawStat;
  ASSERT_EQ(stat(raw.c_str(), &rawStat), 0);
  EXPECT_GT(rawStat.st_size, 0);
  EXPECT_EQ(rawStat.st_size % 4096, 0) << "raw blocks are whole";

  auto [stopCode, stop] = web.post("/api/actions/stop", "", web.withToken());
  EXPECT_EQ(stopCode, 200) << stop.dump();
  EXPECT_EQ(stop["status"], "done");
  EXPECT_NE(stop["reply"].get<std::string>().find("VUVIVI state now Stopped"), std::string::npos) << stop.dump();
  EXPECT_TRUE(waitFor(5000, [&] { return state()["state"] == 1; }));
  EXPECT_NE(run.dacq.out().find("VUVIVI state now Stopped"), std::string::npos);

  // Once the system has gone, an action says so.
  ASSERT_EQ(web.post("/api/actions/terminate", "", web.withToken()).first, 200);
  EXPECT_EQ(run.dacq.waitExit(10), 16);
  auto [goneCode, gone] = web.post("/api/actions/go", "", web.withToken());
  EXPECT_EQ(goneCode, 503) << gone.dump();
  EXPECT_EQ(gone["status"], "no system");
  EXPECT_TRUE(waitFor(5000, [&] { return state()["system"]["running"] == false; }));
}

TEST(WebApi, OffLoopbackEveryEndpointButThePageNeedsTheToken) {
  SimRun run;
  ASSERT_TRUE(run.start()) << run.dacq.out() << run.dacq.err();
  Web web;
  ASSERT_TRUE(web.start(run.dacq, "0.0.0.0")) << web.program.output();
  EXPECT_NE(web.program.output().find("every request needs the token"), std::string::npos);
  for (const char* path : {"/api/status", "/api/stats", "/api/spectra", "/api/spectra/pattern", "/api/log",
                           "/api/live", "/api/history", "/metrics"}) {
    EXPECT_EQ(web.get(path).first, 401) << path;
    if (std::string(path) != "/api/live") {
      EXPECT_EQ(web.get(path, web.withToken()).first, 200) << path;
    }
  }
  auto c = web.client();
  auto page = c.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<script src=\"/app.js\">"), std::string::npos);
  EXPECT_EQ(page->body.find(web.token), std::string::npos);
}

// Holds n /api/live streams open, each on a thread of its own, until stop():
// each counts into open at its first chunk. A request that ends before stop()
// is kept with what ended it (ended()) for the failure messages; the threads
// are joined on every way out of a test.
struct LiveHolders {
  std::atomic<int> open{0};
  std::atomic<bool> done{false};
  std::mutex lock;
  std::string endings;
  std::vector<std::thread> threads;

  void start(const Web& web, int n) {
    for (int i = 0; i < n; i++)
      threads.emplace_back([this, &web] {
        auto c = web.client();
        bool counted = false;
        auto r = c.Get("/api/live", [&](const char*, size_t) {
          if (!counted) open++, counted = true;
          return !done.load();
        });
        if (done.load()) return;
        std::lock_guard<std::mutex> hold(lock);
        endings += std::string(counted ? "a held stream ended: " : "a request ended before its first chunk: ") +
                   httplib::to_string(r.error()) + ", status " + (r ? std::to_string(r->status) : "none") + "\n";
      });
  }
  void stop() {
    done = true;
    for (auto& t : threads) t.join();
    threads.clear();
  }
  std::string ended() {
    std::lock_guard<std::mutex> hold(lock);
    return endings;
  }
  ~LiveHolders() { stop(); }
};

TEST(WebApi, LiveStreamsAreBounded) {
  SimRun run;
  ASSERT_TRUE(run.start()) << run.dacq.out() << run.dacq.err();
  Web web;
  ASSERT_TRUE(web.start(run.dacq)) << web.program.output();
  // Four streams held open take the live slots; a fifth is told to come back.
  LiveHolders holders;
  holders.start(web, 4);
  ASSERT_TRUE(waitFor(10000, [&] { return holders.open.load() == 4; })) << holders.ended() << web.program.output();
  auto [code, doc] = web.get("/api/live");
  EXPECT_EQ(code, 503) << doc.dump();
  // The other endpoints still answer meanwhile.
  EXPECT_EQ(web.get("/api/status").first, 200);
  holders.stop();
  EXPECT_EQ(holders.ended(), "");
  EXPECT_TRUE(waitFor(5000, [&] {
    auto c = web.client();
    int got = 0;
    c.Get("/api/live", [&](const char*, size_t) { return ++got < 1; });
    return got > 0;
  })) << "a live slot was not given back";
}

// Requests beyond the bounded queue are answered 503 at once, not held: two
// workers are kept busy by live streams while 70 requests arrive.
TEST(WebApi, RequestsBeyondTheQueueAreToldToComeBack) {
  dacqtest::DacqProcess dacq;  // no system needed: the status says none runs
  Web web;
  ASSERT_TRUE(web.start(dacq, "127.0.0.1", {"--threads", "2"})) << web.program.output();
  LiveHolders holders;
  holders.start(web, 2);
  ASSERT_TRUE(waitFor(10000, [&] { return holders.open.load() == 2; })) << holders.ended() << web.program.output();
  constexpr int kRequests = 70, kQueue = 64;
  std::vector<int> sockets;
  std::string request = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(web.port) +
                        "\r\nConnection: close\r\n\r\n";
  for (int i = 0; i < kRequests; i++) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(web.port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(write(fd, request.data(), request.size()), ssize_t(request.size()));
    sockets.push_back(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // accepted in this order
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));  // all accepted and queued
  holders.stop();  // the streams end and the workers take the queue
  int ok = 0, busy = 0;
  for (int fd : sockets) {
    timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char reply[64] = {};
    ssize_t n = read(fd, reply, sizeof reply - 1);
    close(fd);
    std::string head = n > 0 ? std::string(reply, size_t(n)) : "";
    if (head.rfind("HTTP/1.1 200", 0) == 0) ok++;
    if (head.rfind("HTTP/1.1 503", 0) == 0) busy++;
  }
  EXPECT_EQ(ok, kQueue);
  EXPECT_EQ(busy, kRequests - kQueue);
}

TEST(WebApi, CommandLine) {
  dacqtest::TempRuntime rt;
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), dacqtest::binPath("dacq-web"));
    return dacqtest::runProgram(args, rt.dir, {}, 10);
  };
  auto help = run({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("usage: dacq-web"), std::string::npos);
  EXPECT_EQ(run({"--version"}).exitCode, 0);
  for (auto args : std::vector<std::vector<std::string>>{
           {"--listen"}, {"--listen", "127.0.0.1"}, {"--listen", "localhost:80"}, {"--listen", "127.0.0.1:0"},
           {"--listen", "127.0.0.1:70000"}, {"--threads", "1"}, {"--bogus"}}) {
    auto r = run(args);
    EXPECT_EQ(r.exitCode, 2) << args.back();
    EXPECT_NE(r.err.find("dacq-web: "), std::string::npos) << args.back();
  }
  // A port that is taken is a clear failure. The kernel picks the port, so no
  // other test can hold it, nor a closed connection of one still in TIME_WAIT.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = 0;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  int port = ntohs(a.sin_port);
  auto taken = run({"--listen", "127.0.0.1:" + std::to_string(port)});
  close(fd);
  EXPECT_EQ(taken.exitCode, 1);
  EXPECT_NE(taken.err.find("cannot listen on 127.0.0.1:" + std::to_string(port)), std::string::npos) << taken.err;
  // So is a port that another dacq-web serves: two servers never share one.
  dacqtest::DacqProcess other;
  Web web;
  ASSERT_TRUE(web.start(other)) << web.program.output();
  auto shared = run({"--listen", "127.0.0.1:" + std::to_string(web.port)});
  EXPECT_EQ(shared.exitCode, 1) << shared.out;
  EXPECT_NE(shared.err.find("cannot listen on 127.0.0.1:" + std::to_string(web.port)), std::string::npos)
      << shared.err;
}

}  // namespace
