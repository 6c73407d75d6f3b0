// dacq-web: the live web page, JSON API and Prometheus metrics of the
// acquisition system of one runtime folder, and its run control behind a token.
//
//   dacq-web [--listen ADDR:PORT] [--threads N]
//
// Reads the NetVar store, the spectrum files and the message log through
// read-only mappings (tools/web/view.cpp) and sends actions through runctl/.
// Read-only endpoints on a loopback address need nothing; every action needs
// the token, and on any other address every endpoint but the page's own files
// does. The token is made at start in an owner-only file of the runtime
// folder whose path (never the token) is printed.
//
// Threads: the server's accept thread; a fixed pool of workers (requests are
// answered in turn, and a connection that waited behind a full queue gets 503
// at once); one sampler that reads the published figures once a second; one
// that waits for SIGINT/SIGTERM. The process runs at a low scheduling priority
// so that no number of clients takes processor time from the acquisition.
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/platform.h"
#include "runctl/runctl.h"
#include "tools/web/web.h"

namespace {

const char* const VERSION = "dacq-web 1.0";

// Limits of the server: no client can hold more than these.
constexpr int32_t WORKERS_DEFAULT = 8;
constexpr int32_t QUEUE_MAX = 64;           // connections waiting for a worker before 503
constexpr int32_t LIVE_STREAMS_MAX = 4;     // concurrent /api/live streams (each holds a worker)
constexpr int32_t LIVE_SECONDS_MAX = 3600;  // a live stream ends after an hour; the page reconnects
constexpr time_t IO_SECONDS = 5;            // read and write time limits per request
constexpr size_t BODY_BYTES_MAX = 4096;     // an action's body
constexpr double ACTION_SECONDS = 10;       // time limit of one action

// Options.
std::string listenAddress = "127.0.0.1";
int32_t listenPort = 8080;
int32_t workers = WORKERS_DEFAULT;
bool loopback = true;  // the address is a loopback address: read-only endpoints need no token

// The token (64 hex digits) and the file that holds it.
std::string token;
std::string tokenPath;

std::atomic<int32_t> liveStreams{0};
std::atomic<bool> stopping{false};
std::mutex sampleWait;
std::condition_variable sampleTaken;
std::mutex actionLock;  // one action at a time from this server

// ---------------------------------------------------------------- page files

extern "C" {
// Embedded at build time (tools/web/page and the charting library).
extern const char webAsset_index_html[], webAsset_app_js[], webAsset_app_css[], webAsset_uPlot_js[],
    webAsset_uPlot_css[];
extern const size_t webAsset_index_html_size, webAsset_app_js_size, webAsset_app_css_size, webAsset_uPlot_js_size,
    webAsset_uPlot_css_size;
}

struct PageFile {
  const char* path;
  const char* type;
  const char* data;
  const size_t* size;
};
const PageFile pageFiles[] = {
    {"/", "text/html; charset=utf-8", webAsset_index_html, &webAsset_index_html_size},
    {"/app.js", "text/javascript; charset=utf-8", webAsset_app_js, &webAsset_app_js_size},
    {"/app.css", "text/css; charset=utf-8", webAsset_app_css, &webAsset_app_css_size},
    {"/uPlot.min.js", "text/javascript; charset=utf-8", webAsset_uPlot_js, &webAsset_uPlot_js_size},
    {"/uPlot.min.css", "text/css; charset=utf-8", webAsset_uPlot_css, &webAsset_uPlot_css_size},
};

// ---------------------------------------------------------------- start-up

[[noreturn]] void usage(const char* problem) {
  FILE* out = problem ? stderr : stdout;
  if (problem) fprintf(stderr, "dacq-web: %s\n", problem);
  fprintf(out,
          "usage: dacq-web [--listen ADDR:PORT] [--threads N]\n"
          "Serves the live page, the JSON API (/api/...) and the metrics (/metrics) of the\n"
          "acquisition system of $VUVIVI_RUNTIME_DIR on ADDR:PORT (default 127.0.0.1:8080),\n"
          "with N worker threads (default %d, 2 to 64). Actions need the token kept in the\n"
          "file it prints; on an address other than loopback every endpoint needs it.\n"
          "  --help, --version\n",
          WORKERS_DEFAULT);
  exit(problem ? 2 : 0);
}

bool parseListen(const char* text) {
  std::string s = text;
  size_t colon = s.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::string host = s.substr(0, colon), port = s.substr(colon + 1);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  char* end = nullptr;
  long p = strtol(port.c_str(), &end, 10);
  if (port.empty() || *end || p < 1 || p > 65535) return false;
  in_addr a4{};
  in6_addr a6{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) {
    loopback = (ntohl(a4.s_addr) >> 24) == 127;
  } else if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    loopback = IN6_IS_ADDR_LOOPBACK(&a6);
  } else {
    return false;  // a numeric address: a name could resolve anywhere
  }
  listenAddress = host;
  listenPort = int32_t(p);
  return true;
}

// Makes a new token and writes it, owner-only, to <runtime>/web-<port>.token
// (through a temporary file renamed into place, never following a link).
// Returns 0, or -1 after printing why.
int32_t makeToken(const char* dir) {
  unsigned char bytes[32];
  for (size_t got = 0; got < sizeof bytes;) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      fprintf(stderr, "dacq-web: getrandom failed: %s\n", strerror(errno));
      return -1;
    }
    got += size_t(n);
  }
  static const char hex[] = "0123456789abcdef";
  token.clear();
  for (unsigned char b : bytes) {
    token.push_back(hex[b >> 4]);
    token.push_back(hex[b & 15]);
  }
  tokenPath = std::string(dir) + "/web-" + std::to_string(listenPort) + ".token";
  std::string temporary = tokenPath + ".new";
  unlink(temporary.c_str());
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    fprintf(stderr, "dacq-web: cannot create %s: %s\n", temporary.c_str(), strerror(errno));
    return -1;
  }
  std::string line = token + "\n";
  bool ok = write(fd, line.data(), line.size()) == ssize_t(line.size()) && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (!ok || rename(temporary.c_str(), tokenPath.c_str()) != 0) {
    fprintf(stderr, "dacq-web: cannot write %s: %s\n", tokenPath.c_str(), strerror(errno));
    unlink(temporary.c_str());
    return -1;
  }
  return 0;
}

// ---------------------------------------------------------------- requests

// Compares the presented token with ours in time that does not depend on where they differ.
bool tokenMatches(const std::string& presented) {
  if (presented.size() != token.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < token.size(); i++) diff |= (unsigned char)(presented[i] ^ token[i]);
  return diff == 0;
}

bool hasToken(const httplib::Request& req) {
  std::string presented = req.get_header_value("X-Dacq-Token");
  if (presented.empty()) {
    std::string auth = req.get_header_value("Authorization");
    if (auth.rfind("Bearer ", 0) == 0) presented = auth.substr(7);
  }
  return tokenMatches(presented);
}

void sendJson(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace) + "\n", "application/json");
}

void sendError(httplib::Response& res, int status, const std::string& text) {
  sendJson(res, status, {{"error", text}});
}

// True when the query holds only the named parameters; otherwise answers 400.
bool onlyParameters(const httplib::Request& req, httplib::Response& res, std::initializer_list<const char*> known) {
  for (const auto& p : req.params) {
    bool ok = false;
    for (const char* k : known) ok = ok || p.first == k;
    if (!ok) {
      sendError(res, 400, "unknown parameter " + p.first.substr(0, 64));
      return false;
    }
    if (req.get_param_value_count(p.first) != 1) {
      sendError(res, 400, "parameter " + p.first + " given more than once");
      return false;
    }
  }
  return true;
}

// Reads integer parameter name into *value within [low, high]; absent: fallback.
// Answers 400 and returns false when it is not such a number.
bool intParameter(const httplib::Request& req, httplib::Response& res, const char* name, int64_t low, int64_t high,
                  int64_t fallback, int64_t* value) {
  *value = fallback;
  if (!req.has_param(name)) return true;
  std::string text = req.get_param_value(name);
  char* end = nullptr;
  errno = 0;
  long long v = text.empty() || text.size() > 20 ? 0 : strtoll(text.c_str(), &end, 10);
  if (text.empty() || text.size() > 20 || errno || *end || v < low || v > high) {
    sendError(res, 400,
              std::string(name) + " must be a whole number from " + std::to_string(low) + " to " + std::to_string(high));
    return false;
  }
  *value = v;
  return true;
}

// The latest sample, taking one when the sampler has none yet.
WebSample latest() {
  WebSample s{};
  if (webLatest(&s) == 0) {
    webSample();
    webLatest(&s);
  }
  return s;
}

// The Host header names this server as a loopback address: a page of another
// site that a browser reaches under another name (DNS rebinding) is refused.
bool hostAllowed(const httplib::Request& req) {
  std::string host = req.get_header_value("Host");
  std::string port = ":" + std::to_string(listenPort);
  for (const char* name : {"127.0.0.1", "localhost", "[::1]"})
    if (host == std::string(name) + port || (listenPort == 80 && host == name)) return true;
  if (host == listenAddress + port || host == "[" + listenAddress + "]" + port) return true;
  return false;
}

thread_local bool overloaded = false;  // this connection waited behind a full queue

// The worker pool: a fixed number of threads and a bounded queue. A connection
// arriving at a full queue is still served (its socket must be closed by its
// job) but answered 503 at once.
class BoundedPool : public httplib::TaskQueue {
 public:
  explicit BoundedPool(int32_t n) {
    for (int32_t i = 0; i < n; i++) threads_.emplace_back([this] { work(); });
  }
  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard<std::mutex> hold(lock_);
      jobs_.push_back({std::move(fn), int32_t(jobs_.size()) >= QUEUE_MAX});
    }
    ready_.notify_one();
  }
  void shutdown() override {
    {
      std::lock_guard<std::mutex> hold(lock_);
      down_ = true;
    }
    ready_.notify_all();
    for (auto& t : threads_) t.join();
  }

 private:
  struct Job {
    std::function<void()> fn;
    bool late;
  };
  void work() {
    for (;;) {
      Job job;
      {
        std::unique_lock<std::mutex> hold(lock_);
        ready_.wait(hold, [this] { return down_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      overloaded = job.late;
      job.fn();
      overloaded = false;
    }
  }
  std::vector<std::thread> threads_;
  std::deque<Job> jobs_;
  std::mutex lock_;
  std::condition_variable ready_;
  bool down_ = false;
};

bool isPageFile(const std::string& path) {
  for (const auto& f : pageFiles)
    if (path == f.path) return true;
  return false;
}

// Checks that come before every route: load, Host, token.
httplib::Server::HandlerResponse screen(const httplib::Request& req, httplib::Response& res) {
  res.set_header("Cache-Control", "no-store");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_header("Content-Security-Policy",
                 "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; frame-ancestors 'none'");
  if (overloaded) {
    res.set_header("Retry-After", "1");
    sendError(res, 503, "the server is busy; try again");
    return httplib::Server::HandlerResponse::Handled;
  }
  if (loopback && !hostAllowed(req)) {
    sendError(res, 421, "this server answers only to its own loopback address");
    return httplib::Server::HandlerResponse::Handled;
  }
  bool action = req.path.rfind("/api/actions/", 0) == 0 && req.method == "POST";
  if ((action || (!loopback && !isPageFile(req.path))) && !hasToken(req)) {
    res.set_header("WWW-Authenticate", "Bearer");
    sendError(res, 401,
              action ? "actions need the token (header X-Dacq-Token) from " + tokenPath
                     : "this server needs the token (header X-Dacq-Token) from " + tokenPath + " for every request");
    return httplib::Server::HandlerResponse::Handled;
  }
  return httplib::Server::HandlerResponse::Unhandled;
}

void spectrumRoute(const httplib::Request& req, httplib::Response& res) {
  std::string name = req.matches[1];
  if (!onlyParameters(req, res, {"rebin", "from", "to"})) return;
  if (!sasValidName(name.c_str())) {
    sendError(res, 400, "a spectrum name has 1 to 31 printable characters, no '/', and does not start with '.'");
    return;
  }
  int64_t rebin = 1, from = 0, to = 0;
  if (!intParameter(req, res, "rebin", 1, SPECTRUM_CHANNELS_MAX, 1, &rebin) ||
      !intParameter(req, res, "from", 0, SPECTRUM_CHANNELS_MAX - 1, 0, &from) ||
      !intParameter(req, res, "to", 1, SPECTRUM_CHANNELS_MAX, 0, &to))
    return;
  SpectrumWindow w;
  std::string why;
  int32_t r = webReadSpectrum(name.c_str(), uint32_t(from), uint32_t(to), uint32_t(rebin), &w, &why);
  if (r == 1) return sendError(res, 404, "no spectrum named " + name);
  if (r == 2) return sendError(res, 400, why);
  if (r != 0) return sendError(res, 500, why);
  sendJson(res, 200,
           {{"name", name},
            {"channels", w.channels},
            {"total", w.total},
            {"from", w.from},
            {"rebin", w.rebin},
            {"bins", w.bins}});
}

void actionRoute(const httplib::Request& req, httplib::Response& res) {
  std::string name = req.matches[1];
  const NamedAction* a = runctlFindAction(name.c_str());
  if (!a) return sendError(res, 404, "no action named " + name.substr(0, 64));
  // A form body would have been taken as parameters: only JSON is accepted.
  if (!req.body.empty() && req.get_header_value("Content-Type").rfind("application/json", 0) != 0)
    return sendError(res, 415, "the body must be JSON (Content-Type: application/json): {\"argument\": \"TEXT\"}");
  if (!onlyParameters(req, res, {})) return;
  std::string argument;
  bool given = false;
  if (!req.body.empty()) {
    json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return sendError(res, 400, "the body must be a JSON object");
    for (auto it = body.begin(); it != body.end(); ++it)
      if (it.key() != "argument") return sendError(res, 400, "unknown field " + it.key().substr(0, 64));
    if (body.contains("argument")) {
      if (!body["argument"].is_string()) return sendError(res, 400, "argument must be a text");
      argument = body["argument"].get<std::string>();
      given = true;
    }
  }
  const bool file = a->argument == RUNCTL_ARG_FILE || a->argument == RUNCTL_ARG_OPTIONAL_FILE;
  if (given && argument.size() >= size_t(NETVAR_STRING_BYTES))
    return sendError(res, 400, "the argument has at most 255 characters");
  if (given && argument.find('\0') != std::string::npos) return sendError(res, 400, "the argument holds a NUL");
  // A file given to the web server is taken as it is written: its working
  // folder means nothing to the person at the page.
  if (given && file && argument.front() != '/') return sendError(res, 400, "the file must be an absolute path");
  ActionResult result;
  {
    std::lock_guard<std::mutex> hold(actionLock);
    runctlAction(a->name, given ? argument.c_str() : nullptr, ACTION_SECONDS, &result);
  }
  int status = 200;
  switch (result.status) {
    case RUNCTL_DONE: status = 200; break;
    case RUNCTL_REFUSED: status = 409; break;
    case RUNCTL_FAILED: status = 502; break;
    case RUNCTL_BAD_ARGUMENT: status = 400; break;
    case RUNCTL_NO_ACK: status = 504; break;
    case RUNCTL_BUSY: res.set_header("Retry-After", "1"); status = 503; break;
    default: status = 503; break;  // no system, not signalled, ended
  }
  sendJson(res, status,
           {{"action", a->name},
            {"status", runctlStatusName(result.status)},
            {"reply", result.reply},
            {"parameter", result.parameter}});
}

void logRoute(const httplib::Request& req, httplib::Response& res) {
  if (!onlyParameters(req, res, {"after", "limit"})) return;
  int64_t after = -1, limit = 200;
  if (!intParameter(req, res, "after", 0, INT64_MAX / 2, -1, &after) ||
      !intParameter(req, res, "limit", 1, WEB_LOG_LINES_MAX, 200, &limit))
    return;
  std::vector<std::string> lines;
  int64_t first = 0, last = 0;
  std::string why;
  if (webReadLog(after, int32_t(limit), &lines, &first, &last, &why) < 0) return sendError(res, 500, why);
  sendJson(res, 200, {{"first", first}, {"last", last}, {"lines", lines}});
}

// GET /api/live: one "status" event at once and then one a second, as Server-Sent Events.
void liveRoute(const httplib::Request& req, httplib::Response& res) {
  if (!onlyParameters(req, res, {})) return;
  if (liveStreams.fetch_add(1) >= LIVE_STREAMS_MAX) {
    liveStreams.fetch_sub(1);
    res.set_header("Retry-After", "5");
    return sendError(res, 503, "at most " + std::to_string(LIVE_STREAMS_MAX) + " live streams at once");
  }
  auto started = std::chrono::steady_clock::now();
  auto lastSerial = std::make_shared<uint64_t>(0);
  res.set_chunked_content_provider(
      "text/event-stream",
      [started, lastSerial](size_t, httplib::DataSink& sink) {
        if (stopping.load() || std::chrono::steady_clock::now() - started > std::chrono::seconds(LIVE_SECONDS_MAX)) {
          sink.done();
          return true;
        }
        WebSample s{};
        uint64_t serial = webLatest(&s);
        if (serial == *lastSerial) {
          std::unique_lock<std::mutex> hold(sampleWait);
          sampleTaken.wait_for(hold, std::chrono::seconds(2));
          serial = webLatest(&s);
        }
        std::string event;
        if (serial == 0 || serial == *lastSerial) {
          event = ": waiting\n\n";  // keeps the connection and shows a gone client
        } else {
          *lastSerial = serial;
          event = "event: status\ndata: " + webLive(s).dump(-1, ' ', false, json::error_handler_t::replace) + "\n\n";
        }
        return sink.write(event.data(), event.size());
      },
      [](bool) { liveStreams.fetch_sub(1); });
}

void routes(httplib::Server& svr) {
  for (const auto& f : pageFiles) {
    const PageFile* file = &f;
    svr.Get(f.path, [file](const httplib::Request& req, httplib::Response& res) {
      if (!onlyParameters(req, res, {})) return;
      res.set_content(file->data, *file->size, file->type);
    });
  }
  svr.Get("/api/status", [](const httplib::Request& req, httplib::Response& res) {
    if (onlyParameters(req, res, {})) sendJson(res, 200, webStatus(latest()));
  });
  svr.Get("/api/stats", [](const httplib::Request& req, httplib::Response& res) {
    if (onlyParameters(req, res, {})) sendJson(res, 200, webStats(latest()));
  });
  svr.Get("/api/history", [](const httplib::Request& req, httplib::Response& res) {
    if (onlyParameters(req, res, {})) sendJson(res, 200, webHistory());
  });
  svr.Get("/api/spectra", [](const httplib::Request& req, httplib::Response& res) {
    if (!onlyParameters(req, res, {})) return;
    std::vector<SpectrumSummary> list;
    std::string why;
    if (webListSpectra(&list, &why) < 0) return sendError(res, 500, why);
    json out = json::array();
    for (const auto& s : list) out.push_back({{"name", s.name}, {"channels", s.channels}, {"total", s.total}});
    sendJson(res, 200, {{"spectra", out}});
  });
  svr.Get(R"(/api/spectra/([^/]+))", spectrumRoute);
  svr.Get("/api/log", logRoute);
  svr.Get("/api/live", liveRoute);
  svr.Get("/api/actions", [](const httplib::Request& req, httplib::Response& res) {
    if (!onlyParameters(req, res, {})) return;
    json out = json::array();
    static const char* kinds[] = {"none", "optional", "required", "file", "optional file"};
    for (int32_t i = 0; i < namedActionCount; i++) {
      const NamedAction& a = namedActions[i];
      out.push_back({{"name", a.name},
                     {"argument", a.argument >= 0 && a.argument <= 4 ? kinds[a.argument] : "unknown"},
                     {"help", a.help}});
    }
    sendJson(res, 200, {{"actions", out}});
  });
  svr.Post(R"(/api/actions/([^/]+))", actionRoute);
  svr.Get("/metrics", [](const httplib::Request& req, httplib::Response& res) {
    if (onlyParameters(req, res, {})) res.set_content(webMetrics(latest()), "text/plain; version=0.0.4");
  });
  svr.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
    if (res.body.empty()) {
      if (res.status == 404) return sendError(res, 404, "no such page or endpoint: " + req.path.substr(0, 128));
      if (res.status == 400)
        return sendError(res, 400, "malformed request (a POST needs a Content-Length header, 0 for no body)");
      sendError(res, res.status, "the request cannot be answered (HTTP status " + std::to_string(res.status) + ")");
    }
  });
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") usage(nullptr);
    if (a == "--version") {
      printf("%s\n", VERSION);
      return 0;
    }
    if (a == "--listen") {
      if (i + 1 >= argc || !parseListen(argv[++i])) usage("--listen takes a numeric ADDR:PORT, e.g. 127.0.0.1:8080");
    } else if (a == "--threads") {
      char* end = nullptr;
      long n = i + 1 < argc ? strtol(argv[++i], &end, 10) : 0;
      if (!end || *end || n < 2 || n > 64) usage("--threads takes 2 to 64");
      workers = int32_t(n);
    } else {
      usage(("unknown argument " + a).c_str());
    }
  }
  const char* dir = runtimeDir();
  if (!dir) return 1;
  // Below the acquisition threads' priority: clients can only ever take idle time.
  setpriority(PRIO_PROCESS, 0, 10);

  // SIGINT and SIGTERM end the server through the thread that waits for them.
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGINT);
  sigaddset(&ending, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  signal(SIGPIPE, SIG_IGN);

  if (makeToken(dir) != 0) return 1;

  httplib::Server svr;
  svr.new_task_queue = [] { return new BoundedPool(workers); };
  svr.set_read_timeout(IO_SECONDS, 0);
  svr.set_write_timeout(IO_SECONDS, 0);
  svr.set_keep_alive_timeout(5);
  svr.set_keep_alive_max_count(100);
  svr.set_payload_max_length(BODY_BYTES_MAX);
  svr.set_pre_routing_handler(screen);
  routes(svr);
  // SO_REUSEADDR only: a port left in TIME_WAIT is taken again at once, but
  // never one that another server listens on. The library's default also sets
  // SO_REUSEPORT, with which a second dacq-web (of another runtime folder, say)
  // would share the port and silently answer part of this one's requests.
  svr.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  if (!svr.bind_to_port(listenAddress.c_str(), listenPort)) {
    fprintf(stderr, "dacq-web: cannot listen on %s:%d: %s\n", listenAddress.c_str(), listenPort, strerror(errno));
    unlink(tokenPath.c_str());
    return 1;
  }

  std::thread sampler([] {
    while (!stopping.load()) {
      webSample();
      sampleTaken.notify_all();
      for (int32_t i = 0; i < 10 && !stopping.load(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::thread ender([&svr, ending] {
    int sig = 0;
    sigwait(&ending, &sig);
    stopping.store(true);
    sampleTaken.notify_all();
    svr.stop();
  });

  bool v6 = listenAddress.find(':') != std::string::npos;
  printf("dacq-web: serving http://%s%s%s:%d/ for the runtime folder %s\n", v6 ? "[" : "", listenAddress.c_str(),
         v6 ? "]" : "", listenPort, dir);
  printf("dacq-web: the run-control token is in %s (owner-only); the page asks for it\n", tokenPath.c_str());
  if (!loopback) printf("dacq-web: not a loopback address: every request needs the token\n");
  bool served = svr.listen_after_bind();
  bool bySignal = stopping.load();
  if (!bySignal) kill(getpid(), SIGTERM);  // the server failed: the ender still waits for a signal
  ender.join();
  stopping.store(true);
  sampler.join();
  unlink(tokenPath.c_str());
  if (!served && !bySignal) {
    fprintf(stderr, "dacq-web: the server stopped accepting connections: %s\n", strerror(errno));
    return 1;
  }
  printf("dacq-web: stopped\n");
  return 0;
}
