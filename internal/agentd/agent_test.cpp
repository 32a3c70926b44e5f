// The agent against a loopback stand-in for the engine's agent routes, with
// real sockets on 127.0.0.1 (and TLS where the test says so).
#include "internal/agentd/agent.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <zlib.h>

#include "internal/agentd/enroll.h"
#include "internal/agentd/upgrade.h"
#include "internal/base/text.h"
#include <filesystem>
#include "internal/json/json.h"
#include "internal/testutil/testutil.h"
#include "internal/testutil/deadline.h"

namespace orvanel::agentd {
namespace {

using namespace std::chrono_literals;

// The body's gzip members one after another, as the engine reads them.
std::string Gunzip(std::string_view in) {
  z_stream z{};
  inflateInit2(&z, 16 + MAX_WBITS);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[65536];
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    int rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
    if (rc == Z_STREAM_END && z.avail_in > 0) {
      inflateReset(&z);
    } else if (rc != Z_OK) {
      break;
    }
  }
  inflateEnd(&z);
  return out;
}

struct Answer {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// The engine's agent routes as the protocol gives them: enrollment with a
// key, check-ins that hand out the wanted configuration (and actions once),
// and event batches taken as gzip JSON lines, all behind the bearer
// credential. What it answers to a batch can be scripted.
class Engine {
 public:
  explicit Engine(bool tls = false, std::string cert = "", std::string key = "") : tls_(tls) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    url = fmt::format("{}://127.0.0.1:{}", tls ? "https" : "http", port);
    if (tls) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      BIO* cb = BIO_new_mem_buf(cert.data(), static_cast<int>(cert.size()));
      BIO* kb = BIO_new_mem_buf(key.data(), static_cast<int>(key.size()));
      SSL_CTX_use_certificate(ctx_, PEM_read_bio_X509(cb, nullptr, nullptr, nullptr));
      SSL_CTX_use_PrivateKey(ctx_, PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr));
      BIO_free(cb);
      BIO_free(kb);
      SSL_CTX_set_alpn_select_cb(
          ctx_,
          [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
             void* arg) {
            auto* self = static_cast<Engine*>(arg);
            std::lock_guard lock(self->mu);
            self->alpn_offered.assign(reinterpret_cast<const char*>(in), inlen);
            // The engine's own protocols: http/1.1.
            for (unsigned i = 0; i < inlen; i += in[i] + 1) {
              if (std::string_view(reinterpret_cast<const char*>(in + i + 1), in[i]) == "http/1.1") {
                *out = in + i + 1;
                *outlen = in[i];
                return SSL_TLSEXT_ERR_OK;
              }
            }
            return SSL_TLSEXT_ERR_NOACK;
          },
          this);
    }
    thread_ = std::jthread([this](std::stop_token st) { Accept(st); });
  }
  ~Engine() {
    thread_.request_stop();
    ::shutdown(fd_, SHUT_RDWR);
    thread_ = {};
    ::close(fd_);
    if (ctx_) SSL_CTX_free(ctx_);
  }

  std::mutex mu;
  std::string enroll_key = "qve_0123";
  std::string id = "00112233aabbccdd";
  std::string secret = std::string(64, 'f');
  agent::Config wanted;
  std::vector<agent::Action> actions_once;
  std::vector<agent::EnrollRequest> enrolls;
  std::vector<agent::CheckinRequest> checkins;
  std::vector<agent::Event> events;
  int batches = 0;
  std::function<Answer(const std::vector<agent::Event>&)> on_events;
  // Run once a check-in is taken, before it is answered (outside mu).
  std::function<void()> before_checkin_answer;
  std::string alpn_offered;
  std::string certificate;  // handed out at enrollment when set
  std::optional<agent::Upgrade> offer;
  std::optional<agent::Pause> pause;
  std::string build;  // what GET /api/agent/v1/builds/linux/amd64 answers
  int build_gets = 0;  // how often it was fetched
  std::vector<std::string> servers;  // the addresses check-ins name
  int port = 0;
  std::string url;

  size_t Events() {
    std::lock_guard lock(mu);
    return events.size();
  }
  std::set<std::string> Raw() {
    std::lock_guard lock(mu);
    std::set<std::string> out;
    for (const auto& e : events) out.insert(e.r);
    return out;
  }
  std::optional<agent::CheckinRequest> LastCheckin() {
    std::lock_guard lock(mu);
    if (checkins.empty()) return std::nullopt;
    return checkins.back();
  }

 private:
  Answer Handle(const std::string& method, const std::string& path, const std::map<std::string, std::string>& h,
                std::string body) {
    auto err = [](int status, std::string kind, std::string msg) {
      return Answer{status, json::Marshal(agent::Error{std::move(msg), std::move(kind)}).value()};
    };
    std::lock_guard lock(mu);
    if (method == "POST" && path == "/api/agent/v1/enroll") {
      agent::EnrollRequest req;
      if (!json::Unmarshal(body, &req)) return err(400, "invalid", "bad request body");
      enrolls.push_back(req);
      if (req.key != enroll_key) return err(403, "invalid", "the enrollment key is not valid: unknown, expired, revoked or used up");
      return {200, json::Marshal(agent::EnrollResponse{id, secret, "web-1", certificate}).value()};
    }
    auto auth = h.find("authorization");
    if (auth == h.end() || auth->second != "Bearer " + id + "." + secret) {
      return err(401, "revoked", "unknown agent: it was removed, or its secret is wrong");
    }
    if (method == "POST" && path == "/api/agent/v1/checkin") {
      agent::CheckinRequest req;
      if (auto st = json::Unmarshal(body, &req); !st) return err(400, "invalid", "bad request body: " + st.error().message());
      checkins.push_back(req);
      agent::CheckinResponse resp;
      resp.name = "web-1";
      resp.servers = servers;
      resp.config_hash = wanted.Hash();
      if (req.config_hash != resp.config_hash) {
        resp.config = wanted;
        resp.config_trial_s = 30;
      }
      if (offer && req.facts.version != offer->version) resp.upgrade = offer;
      resp.pause = pause;
      resp.actions = std::move(actions_once);
      actions_once.clear();
      return {200, json::Marshal(resp).value()};
    }
    if (method == "GET" && path == "/api/agent/v1/builds/linux/amd64") {
      ++build_gets;
      return {200, build, {{"Content-Type", "application/octet-stream"}}};
    }
    if (method == "POST" && path == "/api/agent/v1/events") {
      auto enc = h.find("content-encoding");
      if (enc != h.end() && enc->second == "gzip") body = Gunzip(body);
      std::vector<agent::Event> got;
      size_t pos = 0;
      while (pos < body.size()) {
        size_t nl = body.find('\n', pos);
        std::string line = body.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? body.size() : nl + 1;
        if (line.empty()) continue;
        agent::Event e;
        if (!json::Unmarshal(line, &e)) return err(400, "invalid", "a line is not JSON");
        got.push_back(e);
      }
      Answer a{200, ""};
      if (on_events) a = on_events(got);
      if (a.status == 200) {
        for (auto& e : got) events.push_back(e);
        ++batches;
        a.body = json::Marshal(agent::EventsResponse{static_cast<int64_t>(got.size())}).value();
      }
      return a;
    }
    return err(404, "", "no such route");
  }

  void Serve(int c) {
    SSL* ssl = nullptr;
    if (tls_) {
      ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        ::close(c);
        return;
      }
    }
    auto rd = [&](char* b, size_t n) -> ssize_t {
      if (ssl) {
        int k = SSL_read(ssl, b, static_cast<int>(n));
        return k > 0 ? k : 0;
      }
      return ::recv(c, b, n, 0);
    };
    std::string in;
    char buf[65536];
    size_t head_end;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = rd(buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
    }
    if (head_end != std::string::npos) {
      std::istringstream head(in.substr(0, head_end));
      std::string method, path, line;
      head >> method >> path;
      std::getline(head, line);
      std::map<std::string, std::string> h;
      while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string k = line.substr(0, colon);
        for (auto& ch : k) ch = static_cast<char>(std::tolower(ch));
        h[k] = line.substr(colon + 2);
      }
      size_t want = h.count("content-length") ? std::stoul(h["content-length"]) : 0;
      std::string body = in.substr(head_end + 4);
      while (body.size() < want) {
        ssize_t n = rd(buf, sizeof buf);
        if (n <= 0) break;
        body.append(buf, static_cast<size_t>(n));
      }
      Answer a = Handle(method, path, h, body);
      if (path == "/api/agent/v1/checkin") {
        std::function<void()> hold;
        {
          std::lock_guard lock(mu);
          hold = before_checkin_answer;
        }
        if (hold) hold();
      }
      std::string out = fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\n", a.status, a.body.size());
      if (a.headers.empty()) out += "Content-Type: application/json\r\n";
      for (auto& [k, v] : a.headers) out += k + ": " + v + "\r\n";
      out += "Connection: close\r\n\r\n" + a.body;
      if (ssl) {
        SSL_write(ssl, out.data(), static_cast<int>(out.size()));
        SSL_shutdown(ssl);
      } else {
        ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
      }
    }
    if (ssl) SSL_free(ssl);
    ::close(c);
  }

  void Accept(std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::thread([this, c] { Serve(c); }).detach();
    }
  }

  bool tls_;
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  std::jthread thread_;
};

// Every wait here is for something that must come: on a loaded machine the
// agent's restart, enrollment and reading of a rotation can take far longer
// than the budget a call names, so none waits less than two minutes (a pass
// still stops at the first look that holds).
template <typename F>
bool Eventually(F&& f, std::chrono::milliseconds budget = 120s) {
  auto until = std::chrono::steady_clock::now() + std::max<std::chrono::milliseconds>(budget, 120s);
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

void Append(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::app | std::ios::binary) << text;
}

// Appends lines "n=<*n>" on to path in one write, *n counting on.
void AppendLines(const std::string& path, int* n, int lines) {
  std::string text;
  for (int i = 0; i < lines; ++i) text += fmt::format("n={}\n", (*n)++);
  Append(path, text);
}

// A forced logrotate with the configuration dir/conf, its state kept in
// dir/rotate.state; system()'s status.
int Logrotate(const testutil::TempDir& dir, const std::string& conf) {
  auto cmd = fmt::format("logrotate -f -s {} {} 2>&1", dir / "rotate.state", dir / conf);
  return std::system(cmd.c_str());
}

agent::Config FileConfig(const std::string& pattern) {
  agent::Input in;
  in.id = "app";
  in.type = "file";
  in.paths = {pattern};
  in.start_at = "beginning";
  agent::Config c;
  c.inputs = {in};
  return c;
}

// An agent of its own in a temporary folder, run on a thread.
struct Running {
  testutil::TempDir dir{"agent"};
  RunOptions opts;
  std::unique_ptr<Agent> agent;
  std::stop_source stop;
  std::jthread thread;
  base::Result<End> end = End::kStopped;

  explicit Running(const Engine& e, std::function<void(AgentFile&, RunOptions&)> more = nullptr) {
    AgentFile f;
    f.servers = {e.url};
    f.enroll_key = "qve_0123";
    opts.agent_file = dir / "agent.json";
    opts.state_dir = dir / "state";
    opts.install_root = dir / "opt";
    opts.checkin_every = 150ms;
    opts.poll_every = 20ms;
    opts.trial = 600ms;
    if (more) more(f, opts);
    EXPECT_TRUE(SaveAgentFile(opts.agent_file, f));
  }
  void Start() {
    agent = std::make_unique<Agent>(opts);
    thread = std::jthread([this] { end = agent->Run(stop.get_token()); });
  }
  ~Running() {
    stop.request_stop();
    thread = {};
  }
};

TEST(Agent, EnrollsChecksInAndDeliversWhatItReads) {
  Engine e;
  Running r(e);
  std::string log = r.dir / "app.log";
  Append(log, "before start\n");
  {
    std::lock_guard lock(e.mu);
    e.wanted = FileConfig(log);
  }
  r.Start();
  ASSERT_TRUE(Eventually([&] { return e.Events() >= 1; })) << r.end.error().message();
  for (int i = 0; i < 300; ++i) Append(log, fmt::format("line {}\n", i));
  ASSERT_TRUE(Eventually([&] { return e.Events() >= 301; }));
  auto raw = e.Raw();
  EXPECT_EQ(raw.size(), 301u);
  EXPECT_TRUE(raw.count("line 299"));
  {
    std::lock_guard lock(e.mu);
    ASSERT_EQ(e.enrolls.size(), 1u);
    EXPECT_NE(e.enrolls[0].public_key.find("BEGIN PUBLIC KEY"), std::string::npos);
    EXPECT_EQ(e.enrolls[0].facts.os, "linux");
    EXPECT_EQ(e.enrolls[0].facts.version, kVersion);
    EXPECT_EQ(e.events[0].i, "app");
    EXPECT_EQ(e.events[0].s, log);
  }
  // The next check-in runs the wanted configuration and says how it went.
  ASSERT_TRUE(Eventually([&] {
    auto c = e.LastCheckin();
    return c && c->status.events_sent >= 301;
  }));
  auto c = e.LastCheckin();
  EXPECT_EQ(c->config_hash, FileConfig(log).Hash());
  ASSERT_EQ(c->status.inputs.size(), 1u);
  EXPECT_EQ(c->status.inputs[0].state, "running");
  EXPECT_TRUE(c->facts.Has("collection"));
  struct stat st;
  ASSERT_EQ(::stat((r.dir / "state/credential.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((r.dir / "state/agent.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The first configuration an agent takes (nothing to go back to) is its
// own at once: started again while the engine is away, it reads into its
// queue as before instead of waiting, configuration-less, for a check-in.
TEST(Agent, RunsItsFirstConfigurationAgainWhileTheEngineIsAway) {
  auto e = std::make_unique<Engine>();
  Running r(*e);
  std::string log = r.dir / "app.log";
  Append(log, "one\n");
  {
    std::lock_guard lock(e->mu);
    e->wanted = FileConfig(log);
  }
  r.Start();
  ASSERT_TRUE(Eventually([&] { return e->Events() >= 1; })) << r.end.error().message();
  r.stop.request_stop();
  r.thread = {};
  e.reset();  // the engine goes away
  r.stop = std::stop_source();
  r.Start();
  Append(log, "two\nthree\n");
  EXPECT_TRUE(Eventually([&] {
    auto st = r.agent->StatusNow();
    return st.inputs.size() == 1 && st.inputs[0].state == "running" && st.inputs[0].events >= 2;
  })) << json::Marshal(r.agent->StatusNow()).value_or("");
}

// An engine naming addresses the agent cannot reach (https on its own name
// while the agent came in the clear): the address it was installed with
// stays in its list, and delivery goes on.
TEST(Agent, KeepsItsInstalledAddressBehindTheEnginesOwn) {
  Engine e;
  Running r(e);
  std::string log = r.dir / "app.log";
  {
    std::lock_guard lock(e.mu);
    e.wanted = FileConfig(log);
    e.servers = {"https://127.0.0.1:1"};
  }
  r.Start();
  ASSERT_TRUE(Eventually([&] { return e.LastCheckin().has_value(); }));
  for (int i = 0; i < 50; ++i) Append(log, fmt::format("line {}\n", i));
  EXPECT_TRUE(Eventually([&] { return e.Events() >= 50; })) << ReadText(r.dir / "state/credential.json");
  size_t seen = 0;
  {
    std::lock_guard lock(e.mu);
    seen = e.checkins.size();
  }
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lock(e.mu);
    return e.checkins.size() > seen + 2;
  }));
  EXPECT_NE(ReadText(r.dir / "state/credential.json").find("https://127.0.0.1:1"), std::string::npos);
}

TEST(Agent, AWrongEnrollmentKeyIsSaidAndNothingIsStored) {
  Engine e;
  Running r(e, [](AgentFile& f, RunOptions&) { f.enroll_key = "qve_wrong"; });
  Agent a(r.opts);
  auto name = a.EnsureEnrolled();
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().message(),
            "enrolling: the enrollment key is not valid: unknown, expired, revoked or used up");
  EXPECT_FALSE(StateDir(r.opts.state_dir).LoadCredential());
}

// Busy answers hold events back (nothing is lost, nothing doubled) and a
// batch the engine refuses is split once, the refused half given up.
TEST(Agent, HoldsEventsWhileBusyAndGivesUpOnlyARefusedHalf) {
  Engine e;
  Running r(e);
  std::string log = r.dir / "app.log";
  int busy = 3;
  {
    std::lock_guard lock(e.mu);
    e.wanted = FileConfig(log);
    e.on_events = [&](const std::vector<agent::Event>& evs) -> Answer {
      if (busy > 0) {
        --busy;
        return {503, R"({"error":"the engine is busy; try again shortly","kind":"busy"})", {{"Retry-After", "1"}}};
      }
      for (const auto& ev : evs) {
        if (ev.r == "poison") return {400, R"({"error":"a line is not acceptable","kind":"invalid"})", {}};
      }
      return {200, ""};
    };
  }
  for (int i = 0; i < 40; ++i) Append(log, fmt::format("line {}\n", i));
  Append(log, "poison\n");
  for (int i = 40; i < 80; ++i) Append(log, fmt::format("line {}\n", i));
  r.Start();
  ASSERT_TRUE(Eventually([&] {
    auto c = e.LastCheckin();
    return c && c->status.dropped > 0 && e.Events() >= 40;
  })) << e.Events() << " " << (e.LastCheckin() ? e.LastCheckin()->status.dropped : -1);
  // Every line is delivered or counted dropped by a later check-in, however
  // slow the sends; then a pause in which nothing more may come.
  EXPECT_TRUE(Eventually([&] {
    auto c = e.LastCheckin();
    return c && c->status.dropped + static_cast<int64_t>(e.Events()) >= 81;
  }));
  std::this_thread::sleep_for(300ms);
  auto c = e.LastCheckin();
  // One half held the poison: that half is given up, the other delivered.
  EXPECT_EQ(c->status.dropped + static_cast<int64_t>(e.Events()), 81);
  EXPECT_EQ(e.Raw().count("poison"), 0u);
  EXPECT_EQ(e.Raw().size(), e.Events());  // no event twice
  EXPECT_GE(c->status.send_errors, 4);
  EXPECT_EQ(c->status.last_send_error, "a line is not acceptable");
}

// Batches are read and compressed ahead of the one sent, but go one at a
// time, each committed before the next: while the first is refused nothing
// after it reaches the engine and the checkpoint stays, and once it is taken
// every line arrives once, in order.
TEST(Agent, BatchesReadAheadWaitForTheOneRefused) {
  Engine e;
  Running r(e);
  std::string log = r.dir / "app.log";
  std::atomic<int> refuse{2};
  std::atomic<int> refused{0};
  constexpr int kLines = 16000;  // three full batches and some
  {
    std::lock_guard lock(e.mu);
    e.wanted = FileConfig(log);
    // Full batches, sent without waiting for the rate budget.
    e.wanted.settings.events_per_s = 1 << 30;
    e.wanted.settings.bytes_per_s = 1ll << 40;
    e.on_events = [&](const std::vector<agent::Event>& evs) -> Answer {
      if (!evs.empty() && evs[0].r == "line 0" && refuse > 0) {
        --refuse;
        ++refused;
        return {503, R"({"error":"the engine is busy; try again shortly","kind":"busy"})", {{"Retry-After", "1"}}};
      }
      return {200, ""};
    };
  }
  std::string text;
  for (int i = 0; i < kLines; ++i) text += fmt::format("line {}\n", i);
  Append(log, text);
  auto checkpoint = [&]() -> std::optional<uint64_t> {
    bool corrupt = false;
    auto cps = queue::Checkpoints::Load(r.dir / "state/checkpoints.json", &corrupt);
    if (!cps || corrupt || cps->All().size() > 1) return std::nullopt;
    return cps->All().empty() ? 0 : cps->All().begin()->second.offset;
  };
  r.Start();
  while (refused < 2) {
    ASSERT_EQ(e.Events(), 0u) << "a batch after the refused one was sent";
    ASSERT_EQ(checkpoint(), std::optional<uint64_t>(0)) << "the checkpoint moved past a batch the engine refused";
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(Eventually([&] { return checkpoint() == std::optional<uint64_t>(text.size()); }))
      << checkpoint().value_or(0) << " of " << text.size();
  std::lock_guard lock(e.mu);
  ASSERT_EQ(e.events.size(), static_cast<size_t>(kLines));
  for (int i = 0; i < kLines; ++i) ASSERT_EQ(e.events[i].r, fmt::format("line {}", i));
  EXPECT_EQ(e.batches, 4);
}

// The sender's workers: tasks run in the order given, a future dropped
// unread does not stop its task, and going away finishes what was given.
TEST(Worker, RunsItsTasksInOrderAndFinishesThemBeforeItGoes) {
  std::mutex mu;
  std::vector<int> ran;
  std::future<int> kept;
  {
    Worker w;
    for (int i = 0; i < 50; ++i) {
      auto f = w.Run([&, i] {
        std::this_thread::sleep_for(1ms);
        std::lock_guard lock(mu);
        ran.push_back(i);
        return i * 2;
      });
      if (i == 49) kept = std::move(f);
    }
  }
  ASSERT_EQ(ran.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(ran[i], i);
  ASSERT_EQ(kept.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(kept.get(), 98);
}

// Stopped while a batch is in flight and others are read ahead, then run
// again on the same state: every line arrives, and only the batch that was
// in flight may come twice.
TEST(Agent, StoppedWithABatchInFlightSendsEveryLineOnceStartedAgain) {
  Engine e;
  Running r(e);
  std::string log = r.dir / "app.log";
  constexpr int kLines = 16000;  // three full batches and some
  {
    std::lock_guard lock(e.mu);
    e.wanted = FileConfig(log);
    e.wanted.settings.events_per_s = 1 << 30;
    e.wanted.settings.bytes_per_s = 1ll << 40;
    e.on_events = [&](const std::vector<agent::Event>&) -> Answer {
      std::this_thread::sleep_for(300ms);  // a slow engine: each batch is in flight a while
      return {200, ""};
    };
  }
  std::string text;
  for (int i = 0; i < kLines; ++i) text += fmt::format("line {}\n", i);
  Append(log, text);
  r.Start();
  ASSERT_TRUE(Eventually([&] { return e.Events() >= 1; }));
  r.stop.request_stop();
  r.thread = {};
  ASSERT_TRUE(r.end) << r.end.error().message();
  r.agent.reset();
  size_t before = e.Events();
  EXPECT_LT(before, static_cast<size_t>(kLines));
  r.stop = std::stop_source();
  r.Start();
  ASSERT_TRUE(Eventually([&] { return e.Raw().size() == static_cast<size_t>(kLines); }))
      << e.Raw().size() << " distinct of " << kLines;
  std::this_thread::sleep_for(500ms);  // anything sent twice has come by now
  EXPECT_LE(e.Events() - kLines, 5000u) << "more than the batch in flight came twice";
}

// Under a backlog a commit writes only the cursor when every source of its
// batch has a later record queued (a start resumes each source from its
// last queued record); a source whose last record the batch holds gets its
// checkpoint written. Stopped with batches committed so, and started again:
// no line the engine had acknowledged before the stop comes twice, and
// every line comes. (A stop writes nothing a kill would not have left.)
TEST(Agent, CommitsThatLeaveTheCheckpointsBehindResendNothingAcknowledged) {
  struct Case {
    const char* name;
    int first_lines;  // lines of a first input read before the big one; 0: none
  };
  for (const Case& c : {Case{"one source", 0}, Case{"a source used up in the first batch", 3000}}) {
    SCOPED_TRACE(c.name);
    Engine e;
    Running r(e);
    std::string big = r.dir / "big.log", small = r.dir / "small.log";
    constexpr int kLines = 16000;
    std::atomic<int> answered{0};
    std::atomic<bool> restarted{false};
    // The lines of the batches answered 200, noted here: the engine's own
    // list is behind its lock, which a slow batch holds.
    std::mutex taken_mu;
    std::set<std::string> taken;
    {
      std::lock_guard lock(e.mu);
      e.wanted = FileConfig(big);
      if (c.first_lines > 0) {
        auto first = FileConfig(small);
        first.inputs[0].id = "first";
        e.wanted.inputs.insert(e.wanted.inputs.begin(), first.inputs[0]);
      }
      e.wanted.settings.events_per_s = 1 << 30;
      e.wanted.settings.bytes_per_s = 1ll << 40;
      e.on_events = [&](const std::vector<agent::Event>& evs) -> Answer {
        // The first refused, so that everything is queued when batches are
        // read again; two at once, then one in flight a while; the rest wait
        // for the second start (the stop may take a check-in's time to reach
        // the sender, which would else commit the last batch meanwhile).
        int n = answered++;
        if (n == 0 || (n > 3 && !restarted)) return {503, R"({"error":"busy","kind":"busy"})", {{"Retry-After", "1"}}};
        if (n == 3) std::this_thread::sleep_for(500ms);
        std::lock_guard lock(taken_mu);
        for (const auto& ev : evs) taken.insert(ev.r);
        return {200, ""};
      };
    }
    std::string text, first_text;
    for (int i = 0; i < c.first_lines; ++i) first_text += fmt::format("first {}\n", i);
    for (int i = 0; i < kLines; ++i) text += fmt::format("line {}\n", i);
    if (c.first_lines > 0) Append(small, first_text);
    Append(big, text);
    r.Start();
    // Two batches answered and the third in flight.
    ASSERT_TRUE(Eventually([&] { return answered >= 4; }));
    std::set<std::string> acked;
    {
      std::lock_guard lock(taken_mu);
      acked = taken;
    }
    // A batch ends before an append that would not fit whole: the first
    // source's lines went alone, then the big file's first 5,000.
    size_t big_acked = c.first_lines > 0 ? 5000 : 10000;
    ASSERT_EQ(acked.size(), big_acked + static_cast<size_t>(c.first_lines));
    uint64_t big_bytes = 0;  // the big file's bytes the engine took
    for (size_t i = 0; i < big_acked; ++i) big_bytes += fmt::format("line {}\n", i).size();
    r.stop.request_stop();
    r.thread = {};
    ASSERT_TRUE(r.end) << r.end.error().message();
    r.agent.reset();
    bool corrupt = false;
    auto cps = queue::Checkpoints::Load(r.dir / "state/checkpoints.json", &corrupt);
    ASSERT_TRUE(cps && !corrupt);
    auto at = [&](const std::string& id, const std::string& path) -> uint64_t {
      auto it = cps->All().find(queue::SourceKey(id, path));
      return it == cps->All().end() ? 0 : it->second.offset;
    };
    // The big file's checkpoint was left behind what the engine took; the
    // used-up source's was written with the batch that used it up.
    EXPECT_LT(at("app", big), big_bytes) << "no commit left the checkpoint behind";
    if (c.first_lines > 0) {
      EXPECT_EQ(at("first", small), first_text.size());
    }
    restarted = true;
    r.stop = std::stop_source();
    r.Start();
    size_t all = static_cast<size_t>(kLines + c.first_lines);
    ASSERT_TRUE(Eventually([&] { return e.Raw().size() == all; })) << e.Raw().size() << " distinct of " << all;
    std::this_thread::sleep_for(500ms);  // anything sent twice has come by now
    std::map<std::string, int> seen;
    {
      std::lock_guard lock(e.mu);
      for (const auto& ev : e.events) ++seen[ev.r];
    }
    int twice = 0;
    for (const auto& line : acked) twice += seen[line] > 1;
    EXPECT_EQ(twice, 0) << "lines acknowledged before the stop came again";
    EXPECT_LE(e.Events() - all, 5000u) << "more than the batch in flight came twice";
  }
}

// How many check-ins since from carry a note holding text.
size_t NotesSince(Engine& e, size_t from, std::string_view text) {
  std::lock_guard lock(e.mu);
  size_t n = 0;
  for (size_t i = from; i < e.checkins.size(); ++i) {
    for (const auto& in : e.checkins[i].status.inputs) n += in.note.find(text) != std::string::npos;
  }
  return n;
}

size_t Checkins(Engine& e) {
  std::lock_guard lock(e.mu);
  return e.checkins.size();
}

// The agent stopped as a service stop does, ready to start again.
void StopAgent(Running& r) {
  r.stop.request_stop();
  r.thread = {};
  ASSERT_TRUE(r.end) << r.end.error().message();
  r.agent.reset();
  r.stop = std::stop_source();
}

// A loss note (holding text) the running agent said, heard: neither the
// input a new configuration builds says it again, nor a start after the
// agent was stopped and its files' folder changed while it was down.
void NotSaidAgain(Engine& e, Running& r, const std::string& dir, std::string_view text) {
  agent::Config next;
  {
    std::lock_guard lock(e.mu);
    e.wanted.inputs[0].sourcetype = "app";
    next = e.wanted;
  }
  ASSERT_TRUE(Eventually([&] {
    auto c = e.LastCheckin();
    return c && c->config_hash == next.Hash();
  }));
  size_t rebuilt = Checkins(e);
  ASSERT_TRUE(Eventually([&] { return Checkins(e) > rebuilt + 3; }));
  EXPECT_EQ(NotesSince(e, rebuilt, text), 0u) << "said again by the input built anew";
  ASSERT_NO_FATAL_FAILURE(StopAgent(r));
  std::this_thread::sleep_for(20ms);
  Append(dir + "/other", "x\n");
  ASSERT_EQ(::unlink((dir + "/other").c_str()), 0);
  size_t third = Checkins(e);
  r.Start();
  ASSERT_TRUE(Eventually([&] { return Checkins(e) > third + 4; }));
  EXPECT_EQ(NotesSince(e, third, text), 0u) << "said again at a later start";
}

// A file removed while the agent was down, holding a line past its
// checkpoint, is said once: not again by the input a new configuration
// builds, nor at a later start after its folder changed again while the
// agent was down, also when its records were still queued at the stop
// (taken after the note was heard, they do not bring the checkpoint back).
TEST(Agent, AFileRemovedWhileItWasDownIsSaidOnce) {
  for (bool queued : {false, true}) {
    SCOPED_TRACE(queued ? "its records still queued at the stop" : "its records sent");
    std::atomic<bool> refuse{queued};  // outlives the agent, which asks it
    Engine e;
    Running r(e);
    std::string log = r.dir / "logs/app.log";
    ASSERT_EQ(::mkdir((r.dir / "logs").c_str(), 0700), 0);
    {
      std::lock_guard lock(e.mu);
      e.wanted = FileConfig(log);
      e.on_events = [&](const std::vector<agent::Event>&) -> Answer {
        if (refuse) return {503, R"({"error":"busy"})", {{"Retry-After", "1"}}};
        return {200, ""};
      };
    }
    // A writer between two writes of its last line.
    Append(log, "line 1\nline 2 half");
    const std::string says = "it was removed while the agent was stopped";
    r.Start();
    if (queued) {
      // Read and queued, the engine refusing it.
      ASSERT_TRUE(Eventually([&] {
        auto c = e.LastCheckin();
        return c && c->status.inputs.size() == 1 && c->status.inputs[0].events == 1;
      }));
      EXPECT_EQ(e.Events(), 0u);
    } else {
      ASSERT_TRUE(Eventually([&] { return e.Events() == 1; }));
      // Its checkpoint on disk.
      ASSERT_TRUE(Eventually([&] { return ReadText(r.dir / "state/checkpoints.json").find("app.log") != std::string::npos; }));
    }
    ASSERT_NO_FATAL_FAILURE(StopAgent(r));
    std::this_thread::sleep_for(20ms);
    ASSERT_EQ(::unlink(log.c_str()), 0);
    size_t second = Checkins(e);
    r.Start();
    ASSERT_TRUE(Eventually([&] { return NotesSince(e, second, says) > 0; }));
    // Heard: the next check-in comes after the one that carried it.
    size_t heard = Checkins(e);
    ASSERT_TRUE(Eventually([&] { return Checkins(e) > heard + 1; }));
    // The record read before the removal is taken only now.
    refuse = false;
    ASSERT_TRUE(Eventually([&] { return e.Events() == 1; }));
    if (queued) {
      ASSERT_TRUE(Eventually([&] { return ReadText(r.dir / "state/checkpoints.json").find("app.log") != std::string::npos; }));
    }
    ASSERT_NO_FATAL_FAILURE(NotSaidAgain(e, r, r.dir / "logs", says));
    EXPECT_EQ(e.Events(), 1u);
  }
}

// The losses a start says of a file it still reads (truncated while the
// agent was down, with no copy) or of a rotation made while it was down
// (compressed past reading), and their notes' words.
struct LossWhileDown {
  const char* name;
  const char* says;
  bool truncated;  // else rotated, the rotation after it compressed
};
constexpr LossWhileDown kLossesWhileDown[] = {
    {"truncated while it was down", "up to its truncation (copytruncate) may be lost: no copy beside them", true},
    {"a rotation compressed while it was down", "app.log.1.bz2: the lines of ", false},
};

// r's agent, given log (in a folder of its own) to read, reads its two
// lines and their checkpoint is on disk; then it stops and the loss c
// happens while it is down.
void LoseWhileDown(Engine& e, Running& r, const std::string& log, const LossWhileDown& c) {
  ASSERT_EQ(::mkdir(log.substr(0, log.rfind('/')).c_str(), 0700), 0);
  {
    std::lock_guard lock(e.mu);
    e.wanted = FileConfig(log);
  }
  Append(log, "line 1\nline 2\n");
  r.Start();
  ASSERT_TRUE(Eventually([&] { return e.Events() == 2; }));
  ASSERT_TRUE(Eventually([&] { return ReadText(r.dir / "state/checkpoints.json").find("app.log") != std::string::npos; }));
  ASSERT_NO_FATAL_FAILURE(StopAgent(r));
  std::this_thread::sleep_for(20ms);
  if (c.truncated) {
    ASSERT_EQ(::truncate(log.c_str(), 0), 0);
  } else {
    ASSERT_EQ(::rename(log.c_str(), (log + ".2").c_str()), 0);
    Append(log + ".1.bz2", "BZh91AY&SY not lines");
    Append(log, "");
  }
}

// A loss a start says of a file still there is said once: not again by the
// input a new configuration builds, nor at a later start, and what that
// start read is not read again.
TEST(Agent, ALossAStartSaysOfAFileStillThereIsSaidOnce) {
  for (const auto& c : kLossesWhileDown) {
    SCOPED_TRACE(c.name);
    Engine e;
    Running r(e);
    std::string log = r.dir / "logs/app.log";
    ASSERT_NO_FATAL_FAILURE(LoseWhileDown(e, r, log, c));
    size_t second = Checkins(e);
    r.Start();
    ASSERT_TRUE(Eventually([&] { return NotesSince(e, second, c.says) > 0; }));
    size_t heard = Checkins(e);
    ASSERT_TRUE(Eventually([&] { return Checkins(e) > heard + 1; }));
    // Past the clock's slack since the rotation.
    std::this_thread::sleep_for(300ms);
    ASSERT_NO_FATAL_FAILURE(NotSaidAgain(e, r, r.dir / "logs", c.says));
    Append(log, "line 3\n");
    ASSERT_TRUE(Eventually([&] { return e.Events() >= 3; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(e.Events(), 3u) << "read again";
  }
}

// A file renamed away and read to its end is let go and its checkpoint
// marked heard (no loss of it), the name's new file still empty; while the
// agent is down the file moves on to the next rotation's name, where the
// input looks for it (beside its name, in an olddir in its folder, or in
// one elsewhere that only logrotate's configuration names), and the new
// file is written and copied as the next rotation. The start keeps the
// checkpoint: the moved file is read on from it, not whole again as a
// rotation made since the stop, and what was written to it since comes too.
TEST(Agent, ALetGoFileMovedOnWhileItWasDownIsReadOnFromItsCheckpoint) {
  struct Case {
    const char* name;
    const char* rotations;  // their folder, in the agent's
    bool conf;              // named only in logrotate's configuration
    int more;               // lines written to the let-go file while down
  };
  constexpr Case kCases[] = {
      {"beside its name", "logs", false, 0},
      {"into an olddir in its folder", "logs/old", false, 0},
      {"into an olddir in its folder, written to since", "logs/old", false, 20},
      {"into an olddir elsewhere", "old", true, 0},
      {"into an olddir elsewhere, written to since", "old", true, 20},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Engine e;
    Running r(e);
    std::string logs = r.dir / "logs", log = logs + "/app.log", to = r.dir / c.rotations;
    ASSERT_EQ(::mkdir(logs.c_str(), 0700), 0);
    if (to != logs) ASSERT_EQ(::mkdir(to.c_str(), 0700), 0);
    r.opts.logrotate_conf = "";
    if (c.conf) {
      r.opts.logrotate_conf = r.dir / "rotate.conf";
      std::ofstream(r.opts.logrotate_conf) << fmt::format("{} {{\n  olddir {}\n}}\n", log, to);
    }
    {
      std::lock_guard lock(e.mu);
      e.wanted = FileConfig(log);
    }
    int n = 0;
    AppendLines(log, &n, 300);
    r.Start();
    ASSERT_TRUE(Eventually([&] { return e.Events() == 300; }));
    ASSERT_EQ(::rename(log.c_str(), (to + "/app.log.1").c_str()), 0);
    Append(log, "");
    ASSERT_TRUE(Eventually([&] {
      bool corrupt = false;
      auto cps = queue::Checkpoints::Load(r.dir / "state/checkpoints.json", &corrupt);
      if (!cps || corrupt) return false;
      auto it = cps->All().find(queue::SourceKey("app", log));
      return it != cps->All().end() && it->second.said;
    })) << "the let-go file's checkpoint marked heard";
    ASSERT_NO_FATAL_FAILURE(StopAgent(r));
    std::this_thread::sleep_for(20ms);
    if (c.more > 0) AppendLines(to + "/app.log.1", &n, c.more);
    ASSERT_EQ(::rename((to + "/app.log.1").c_str(), (to + "/app.log.2").c_str()), 0);
    AppendLines(log, &n, 20);
    ASSERT_EQ(std::system(fmt::format("cp -p {} {}/app.log.1", log, to).c_str()), 0);
    r.Start();
    ASSERT_TRUE(Eventually([&] { return e.Raw().size() >= static_cast<size_t>(n); }));
    size_t seen = Checkins(e);
    ASSERT_TRUE(Eventually([&] { return Checkins(e) > seen + 3; }));
    EXPECT_EQ(e.Raw().size(), static_cast<size_t>(n));
    EXPECT_EQ(e.Events(), static_cast<size_t>(n)) << "read again";
  }
}

// A start whose first check-in brings a new configuration, and whose
// reader takes its first look (which finds the loss) after that check-in
// took the status and before its answer builds the inputs anew: the input
// built anew says the loss (the one it replaced never did), and neither
// the next one nor a later start says it again.
TEST(Agent, ALossTheFirstLookFindsAfterTheCheckinTookTheStatusIsSaidByTheInputBuiltAnew) {
  for (const auto& c : kLossesWhileDown) {
    SCOPED_TRACE(c.name);
    Engine e;
    std::atomic<size_t> second{SIZE_MAX};
    std::atomic<bool> held{false};
    Running r(e);
    std::string log = r.dir / "logs/app.log";
    ASSERT_NO_FATAL_FAILURE(LoseWhileDown(e, r, log, c));
    // Read by the first look, which shows it done.
    Append(log, "after\n");
    agent::Config first, rebuilt;
    {
      std::lock_guard lock(e.mu);
      first = e.wanted;
      e.wanted.inputs[0].sourcetype = "first";
      rebuilt = e.wanted;
      // The first check-in of the start is answered once the first look is done.
      e.before_checkin_answer = [&] {
        if (Checkins(e) > second && !held.exchange(true)) Eventually([&] { return e.Raw().count("after") > 0; });
      };
    }
    second = Checkins(e);
    r.opts.before_first_pass = [&] { Eventually([&] { return Checkins(e) > second; }); };
    r.Start();
    r.opts.before_first_pass = nullptr;
    ASSERT_TRUE(Eventually([&] {
      auto c = e.LastCheckin();
      return c && c->config_hash == rebuilt.Hash();
    }));
    size_t now = Checkins(e);
    ASSERT_TRUE(Eventually([&] { return Checkins(e) > now + 3; }));
    {
      std::lock_guard lock(e.mu);
      ASSERT_GT(e.checkins.size(), second.load());
      EXPECT_EQ(e.checkins[second].config_hash, first.Hash());
      EXPECT_EQ(e.checkins[second].status.inputs.at(0).note.find(c.says), std::string::npos)
          << "the first look came before the check-in: the window is not opened";
    }
    EXPECT_GT(NotesSince(e, now, c.says), 0u) << "said by no input";
    size_t heard = Checkins(e);
    ASSERT_TRUE(Eventually([&] { return Checkins(e) > heard + 1; }));
    std::this_thread::sleep_for(300ms);
    ASSERT_NO_FATAL_FAILURE(NotSaidAgain(e, r, r.dir / "logs", c.says));
    EXPECT_EQ(e.Events(), 3u) << "read again";
    {
      std::lock_guard lock(e.mu);
      e.before_checkin_answer = nullptr;
    }
  }
}

// What a running input's note says by count alone (lines a truncation took
// that it had seen unread, a hole of NUL bytes skipped, a line cut at
// max_line_bytes), found after a check-in took the status and before its
// answer builds the inputs anew: the input built anew counts it on (the
// one it replaced never said it), and once heard neither the next one nor
// a later start says it again.
TEST(Agent, WhatANoteCountsAfterTheCheckinTookTheStatusIsSaidByTheInputBuiltAnew) {
  struct Case {
    const char* name;
    const char* says;
    std::function<void(const std::string& log)> before, lose;
  };
  const Case cases[] = {
      {"a truncation took a line seen and not ended", "truncations (copytruncate) cut lines",
       [](const std::string& log) { Append(log, "unended"); },
       [](const std::string& log) { ASSERT_EQ(::truncate(log.c_str(), 0), 0); }},
      {"a writer without O_APPEND wrote on past a truncation", "NUL bytes skipped", nullptr,
       [](const std::string& log) {
         int fd = ::open(log.c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::ftruncate(fd, 0), 0);
         std::string_view line = "line 3\n";
         EXPECT_EQ(::pwrite(fd, line.data(), line.size(), 14), static_cast<ssize_t>(line.size()));
         ::close(fd);
       }},
      {"a line over max_line_bytes", "lines cut at max_line_bytes", nullptr,
       [](const std::string& log) { Append(log, std::string(3000, 'x') + "\n"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Engine e;
    Running r(e);
    std::string log = r.dir / "logs/app.log";
    ASSERT_EQ(::mkdir((r.dir / "logs").c_str(), 0700), 0);
    {
      std::lock_guard lock(e.mu);
      e.wanted = FileConfig(log);
      e.wanted.settings.max_line_bytes = 1024;
    }
    Append(log, "line 1\nline 2\n");
    r.Start();
    ASSERT_TRUE(Eventually([&] { return e.Events() == 2; }));
    if (c.before) {
      c.before(log);
      ASSERT_TRUE(Eventually([&] { return r.agent->StatusNow().inputs.at(0).lag_bytes > 0; }));
    }
    std::atomic<size_t> second{SIZE_MAX};
    std::atomic<bool> held{false};
    agent::Config rebuilt;
    {
      std::lock_guard lock(e.mu);
      e.wanted.inputs[0].sourcetype = "first";
      rebuilt = e.wanted;
      second = e.checkins.size();
      // The first check-in to bring it is answered once the loss is counted.
      e.before_checkin_answer = [&] {
        if (Checkins(e) <= second || held.exchange(true)) return;
        c.lose(log);
        Eventually([&] { return r.agent->StatusNow().inputs.at(0).note.find(c.says) != std::string::npos; });
      };
    }
    ASSERT_TRUE(Eventually([&] {
      auto last = e.LastCheckin();
      return last && last->config_hash == rebuilt.Hash();
    }));
    size_t now = Checkins(e) - 1;
    ASSERT_TRUE(Eventually([&] { return Checkins(e) > now + 3; }));
    {
      std::lock_guard lock(e.mu);
      e.before_checkin_answer = nullptr;
      ASSERT_GT(e.checkins.size(), second.load());
      EXPECT_EQ(e.checkins[second].status.inputs.at(0).note.find(c.says), std::string::npos)
          << "counted before the check-in: the window is not opened";
    }
    EXPECT_GT(NotesSince(e, now, c.says), 0u) << "said by no input";
    ASSERT_NO_FATAL_FAILURE(NotSaidAgain(e, r, r.dir / "logs", c.says));
  }
}

TEST(Agent, RefusesAConfigurationItCannotRunAndGoesBackFromOneThatFails) {
  Engine e;
  Running r(e, [](AgentFile&, RunOptions& o) { o.journalctl = "/nonexistent/journalctl"; });
  std::string log = r.dir / "app.log";
  auto good = FileConfig(log);
  {
    std::lock_guard lock(e.mu);
    e.wanted = good;
  }
  r.Start();
  ASSERT_TRUE(Eventually([&] {
    auto c = e.LastCheckin();
    return c && c->config_hash == good.Hash();
  }));
  // A multiline pattern RE2 does not take: refused, the old one kept.
  auto bad = good;
  bad.inputs[0].multiline = "(unclosed";
  {
    std::lock_guard lock(e.mu);
    e.wanted = bad;
  }
  ASSERT_TRUE(Eventually([&] {
    auto c = e.LastCheckin();
    return c && !c->status.config_error.empty();
  }));
  auto c = e.LastCheckin();
  EXPECT_EQ(c->config_hash, good.Hash());
  EXPECT_TRUE(c->status.config_error.starts_with("input app: multiline: ")) << c->status.config_error;
  // A configuration that checks but whose input fails on trial: rolled back.
  auto failing = good;
  agent::Input j;
  j.id = "journal";
  j.type = "journald";
  failing.inputs.push_back(j);
  {
    std::lock_guard lock(e.mu);
    e.wanted = failing;
  }
  ASSERT_TRUE(Eventually([&] {
    auto c = e.LastCheckin();
    return c && c->status.config_rolled_back == failing.Hash();
  }));
  c = e.LastCheckin();
  EXPECT_EQ(c->config_hash, good.Hash());
  EXPECT_NE(c->status.config_error.find("input journal: "), std::string::npos) << c->status.config_error;
  // Still reading with the good one.
  Append(log, "after the rollback\n");
  ASSERT_TRUE(Eventually([&] { return e.Raw().count("after the rollback") == 1; }));
  // A Windows input in the group is not read here, and fails no trial.
  auto mixed = good;
  agent::Input w;
  w.id = "win";
  w.type = "wineventlog";
  w.channels = {"Security"};
  mixed.inputs.push_back(w);
  {
    std::lock_guard lock(e.mu);
    e.wanted = mixed;
  }
  ASSERT_TRUE(Eventually([&] {
    auto c = e.LastCheckin();
    return c && c->config_hash == mixed.Hash();
  }));
  std::this_thread::sleep_for(900ms);  // past the trial
  c = e.LastCheckin();
  EXPECT_EQ(c->config_hash, mixed.Hash());
  EXPECT_EQ(c->status.config_rolled_back, failing.Hash());
  ASSERT_EQ(c->status.inputs.size(), 2u);
  EXPECT_EQ(c->status.inputs[1].state, "failed");
  EXPECT_EQ(c->status.inputs[1].error, "not in this build");
}

TEST(Agent, HoldsItsEventsWhileTheEngineSaysPause) {
  Engine e;
  Running r(e);
  std::string log = r.dir / "app.log";
  std::string reason = "ingestion is halted on the engine: the disk is nearly full";
  {
    std::lock_guard lock(e.mu);
    e.wanted = FileConfig(log);
    e.pause = agent::Pause{reason, 30};
  }
  r.Start();
  Append(log, "held\n");
  ASSERT_TRUE(Eventually([&] {
    auto c = e.LastCheckin();
    return c && c->status.paused == reason && c->status.inputs.size() == 1 && c->status.inputs[0].events == 1;
  }));
  EXPECT_EQ(e.Events(), 0u);
  {
    std::lock_guard lock(e.mu);
    e.pause.reset();
  }
  ASSERT_TRUE(Eventually([&] { return e.Events() == 1; }));
}

TEST(Agent, StopsAndStartsCollectionAsTold) {
  Engine e;
  Running r(e);
  std::string log = r.dir / "app.log";
  {
    std::lock_guard lock(e.mu);
    e.wanted = FileConfig(log);
  }
  r.Start();
  Append(log, "one\n");
  ASSERT_TRUE(Eventually([&] { return e.Events() == 1; }));
  {
    std::lock_guard lock(e.mu);
    e.actions_once = {{"job1", "stop_collection"}};
  }
  ASSERT_TRUE(Eventually([&] {
    auto c = e.LastCheckin();
    return c && c->status.collection == "stopped" && !c->results.empty();
  }));
  auto c = e.LastCheckin();
  EXPECT_EQ(c->results[0].id, "job1");
  EXPECT_EQ(c->results[0].state, "done");
  Append(log, "two\n");
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(e.Events(), 1u);
  {
    std::lock_guard lock(e.mu);
    e.actions_once = {{"job2", "start_collection"}};
  }
  ASSERT_TRUE(Eventually([&] { return e.Events() == 2; }));
  EXPECT_TRUE(e.Raw().count("two"));
}

// An offered build is fetched and checked: refused unsigned under the
// release key, taken (and run) where unsigned builds are allowed.
TEST(Agent, TakesAnOfferedBuildOnlyAsItsTrustAllows) {
  if (ReleaseKeys().empty()) GTEST_SKIP() << "no release key carried";
  Engine e;
  std::string program = "#!/bin/sh\necho the new agent\n";
  unsigned char d[32];
  SHA256(reinterpret_cast<const unsigned char*>(program.data()), program.size(), d);
  {
    std::lock_guard lock(e.mu);
    e.build = program;
    e.offer = agent::Upgrade{"9.9.9", "/api/agent/v1/builds/linux/amd64",
                             base::HexEncode(std::string_view(reinterpret_cast<char*>(d), sizeof d)),
                             static_cast<int64_t>(program.size()), ""};
  }
  Running r(e);
  r.Start();
  ASSERT_TRUE(Eventually([&] {
    auto c = e.LastCheckin();
    return c && c->status.upgrade_state.find("not signed") != std::string::npos;
  }));
  EXPECT_EQ(e.LastCheckin()->status.upgrade_trust, "release-key");
  EXPECT_FALSE(std::filesystem::exists(r.dir / "opt/current"));
  // Told to take unsigned builds, it judges the offer it refused anew.
  r.stop.request_stop();
  r.thread = {};
  r.stop = {};
  std::ofstream(r.dir / "trust-unsigned") << "yes\n";
  r.opts.trust_file = r.dir / "trust-unsigned";
  r.Start();
  r.thread.join();
  ASSERT_TRUE(r.end) << r.end.error().message();
  EXPECT_EQ(*r.end, End::kRestart);
  EXPECT_EQ(ReadText(r.dir / "opt/current/orvanel-agent"), program);
  EXPECT_EQ(FinishUpgrade(r.dir / "opt"), fmt::format("runs 9.9.9 (was {})", kVersion));
}

// A build refused for its size, digest or signature is fetched once: the
// offer made again at every check-in, and after a restart, is only reported
// as not taken; a different offer is fetched.
TEST(Agent, ARefusedBuildIsFetchedOnceUntilAnotherIsOffered) {
  std::string program = "#!/bin/sh\necho the new agent\n";
  unsigned char d[32];
  SHA256(reinterpret_cast<const unsigned char*>(program.data()), program.size(), d);
  agent::Upgrade good{"9.9.9", "/api/agent/v1/builds/linux/amd64",
                      base::HexEncode(std::string_view(reinterpret_cast<char*>(d), sizeof d)),
                      static_cast<int64_t>(program.size()), ""};
  auto with = [&](auto change) {
    agent::Upgrade u = good;
    change(u);
    return u;
  };
  int64_t n = static_cast<int64_t>(program.size());
  struct Case {
    std::string name;
    agent::Upgrade offer;
    std::string why;
  };
  std::vector<Case> cases = {
      {"shorter", with([](auto& u) { ++u.size; }), fmt::format("the build is {} bytes, the offer says {}", n, n + 1)},
      {"one byte longer", with([](auto& u) { --u.size; }), fmt::format("the build is {} bytes, the offer says {}", n, n - 1)},
      {"longer", with([](auto& u) { u.size -= 2; }), fmt::format("the build is larger than the offer's {} bytes", n - 2)},
      {"digest", with([](auto& u) { u.sha256 = std::string(64, '0'); }), "the build's SHA-256 is not the one offered"},
      {"signature", with([](auto& u) { u.signature = base::Base64Encode(std::string(64, '\0')); }),
       "the build's signature does not verify with the release key"},
  };
  if (ReleaseKeys().empty()) cases.pop_back();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Engine e;
    {
      std::lock_guard lock(e.mu);
      e.build = program;
      e.offer = c.offer;
    }
    auto checkins = [&] {
      std::lock_guard lock(e.mu);
      return e.checkins.size();
    };
    auto gets = [&] {
      std::lock_guard lock(e.mu);
      return e.build_gets;
    };
    std::string said = "9.9.9 not taken: " + c.why;
    Running r(e);
    r.Start();
    ASSERT_TRUE(Eventually([&] {
      auto last = e.LastCheckin();
      return last && last->status.upgrade_state == said;
    })) << (e.LastCheckin() ? e.LastCheckin()->status.upgrade_state : "");
    size_t seen = checkins();
    ASSERT_TRUE(Eventually([&] { return checkins() >= seen + 5; }));
    EXPECT_EQ(gets(), 1);
    EXPECT_EQ(e.LastCheckin()->status.upgrade_state, said);
    // A restart remembers it.
    r.stop.request_stop();
    r.thread = {};
    r.stop = {};
    seen = checkins();
    r.Start();
    ASSERT_TRUE(Eventually([&] { return checkins() >= seen + 5; }));
    EXPECT_EQ(gets(), 1);
    EXPECT_EQ(e.LastCheckin()->status.upgrade_state, said);
    EXPECT_FALSE(std::filesystem::exists(r.dir / "opt/current"));
    // Another build of the same version is fetched.
    {
      std::lock_guard lock(e.mu);
      e.build = program + "#\n";
      e.offer->size = static_cast<int64_t>(e.build.size());
    }
    ASSERT_TRUE(Eventually([&] { return gets() == 2; }));
  }
}

TEST(Agent, TalksTLSWithItsOwnProtocolNameAndTrustsOnlyItsCA) {
  testutil::TempDir certs("certs");
  int rc = std::system(fmt::format("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
                                   "-subj /CN=engine -addext subjectAltName=IP:127.0.0.1 -keyout {} -out {} "
                                   ">/dev/null 2>&1",
                                   certs / "key.pem", certs / "cert.pem")
                           .c_str());
  ASSERT_EQ(rc, 0);
  std::string cert = ReadText(certs / "cert.pem"), key = ReadText(certs / "key.pem");
  Engine e(true, cert, key);
  {
    Running r(e, [&](AgentFile& f, RunOptions&) { f.ca = cert; });
    std::string log = r.dir / "app.log";
    Append(log, "over tls\n");
    {
      std::lock_guard lock(e.mu);
      e.wanted = FileConfig(log);
    }
    r.Start();
    ASSERT_TRUE(Eventually([&] { return e.Events() == 1; }));
    std::lock_guard lock(e.mu);
    EXPECT_EQ(e.alpn_offered, std::string("\x0dorvanel-agent\x08http/1.1", 23));
  }
  // Without the CA, the engine's own certificate is not trusted.
  Running other(e);
  Agent a(other.opts);
  auto name = a.EnsureEnrolled();
  ASSERT_FALSE(name);
  EXPECT_NE(name.error().message().find("the engine's certificate is not trusted"), std::string::npos)
      << name.error().message();
  // And what mends it.
  EXPECT_NE(name.error().message().find("put that CA in agent.json's \"ca\" (then restart the collector), or "
                                        "install the collector again from the engine's install line"),
            std::string::npos)
      << name.error().message();
}

}  // namespace
}  // namespace orvanel::agentd

namespace orvanel::agentd {
namespace {

// The program's run against e, tailing dir/app.log unthrottled: its
// agent.json written, the file it tails, its command line and its output.
struct AgentRun {
  std::string log;
  std::vector<std::string> argv;
  testutil::SpawnOptions so;
};
AgentRun PrepareAgentRun(Engine& e, const testutil::TempDir& dir, const char* bin) {
  AgentFile f;
  f.servers = {e.url};
  f.enroll_key = "qve_0123";
  EXPECT_TRUE(SaveAgentFile(dir / "agent.json", f));
  AgentRun run;
  run.log = dir / "app.log";
  {
    std::lock_guard lock(e.mu);
    e.wanted = FileConfig(run.log);
    e.wanted.settings.events_per_s = 100000;
    e.wanted.settings.bytes_per_s = 100000000;
  }
  run.argv = {bin, "run", "--config", dir / "agent.json", "--state", dir / "state", "--root", dir / "opt"};
  run.so.out = dir / "agent.out";
  return run;
}

// Whether a thread of process pid waits to open a FIFO no one reads while
// the others sleep too: none runs, none waits on the disk (what it does
// before that wait, or beside it, is done).
bool HeldOnAFifo(pid_t pid) {
  std::string tasks = fmt::format("/proc/{}/task", pid);
  DIR* d = ::opendir(tasks.c_str());
  if (!d) return false;
  bool waits = false, asleep = true;
  while (dirent* t = ::readdir(d)) {
    if (t->d_name[0] == '.') continue;
    std::string task = tasks + "/" + t->d_name;
    waits = waits || ReadText(task + "/wchan").starts_with("wait_for_partner");
    std::string stat = ReadText(task + "/stat");
    auto paren = stat.rfind(')');
    asleep = asleep && paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'S';
  }
  ::closedir(d);
  return waits && asleep;
}

// The numbers of the lines "n=0" to "n=<n-1>" that never arrived.
std::vector<int> MissingLines(const std::set<std::string>& raw, int n) {
  std::vector<int> missing;
  for (int i = 0; i < n; ++i) {
    if (!raw.count(fmt::format("n={}", i))) missing.push_back(i);
  }
  return missing;
}

// Waits (30 s) until lines "n=0" to "n=<n-1>" are all in, stops the agent at
// pid, and says which never came, with the agent's output: "" when none.
std::string AwaitEveryLine(Engine& e, pid_t pid, int n, const std::filesystem::path& output) {
  bool all = Eventually([&] { return MissingLines(e.Raw(), n).empty(); });
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  std::vector<int> missing = MissingLines(e.Raw(), n);
  if (all && missing.empty()) return "";
  return fmt::format("{} of {} missing, first {}, last {}\n{}", missing.size(), n, missing.empty() ? -1 : missing[0],
                     missing.empty() ? -1 : missing.back(), ReadText(output));
}

// The program itself, killed with SIGKILL while it reads and sends, and a
// rename rotation in between: every line arrives, and a line comes twice
// only for a batch in flight at a kill.
TEST(AgentProcess, SurvivesKillNineWithoutLosingALine) {
  const char* bin = std::getenv("ORVANEL_AGENT_BINARY");
  if (!bin) GTEST_SKIP() << "ORVANEL_AGENT_BINARY not set";
  Engine e;
  testutil::TempDir dir("agentproc");
  AgentRun run = PrepareAgentRun(e, dir, bin);
  ASSERT_FALSE(HasFailure());
  const std::string& log = run.log;
  const std::vector<std::string>& argv = run.argv;
  const testutil::SpawnOptions& so = run.so;
  pid_t pid = testutil::Spawn(argv, so);
  ASSERT_GT(pid, 0);
  int n = 0;
  int kills = 0;
  for (int round = 0; round < 6; ++round) {
    for (int i = 0; i < 400; ++i) Append(log, fmt::format("n={}\n", n++));
    std::this_thread::sleep_for(std::chrono::milliseconds(150 + 40 * round));
    if (round == 2) {
      ::rename(log.c_str(), (log + ".1").c_str());
      Append(log + ".1", fmt::format("n={}\n", n++));  // written to the old file after the rename
    }
    if (round % 2 == 1) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      ++kills;
      pid = testutil::Spawn(argv, so);
      ASSERT_GT(pid, 0);
    }
  }
  EXPECT_EQ(AwaitEveryLine(e, pid, n, dir / "agent.out"), "");
  auto raw = e.Raw();
  // At most one batch (5000 events) again per kill.
  EXPECT_LE(e.Events() - raw.size(), static_cast<size_t>(kills) * 5000);
}

// logrotate's two ways, each once while the program runs and once while it
// is down after a SIGKILL: every line arrives, and a line comes twice only
// for a batch in flight at a kill. (A copytruncate while it is down leaves
// the file's inode with other bytes: its rest is in the copy.)
TEST(AgentProcess, KeepsEveryLineThroughRotationsWhileRunningAndWhileDown) {
  const char* bin = std::getenv("ORVANEL_AGENT_BINARY");
  if (!bin) GTEST_SKIP() << "ORVANEL_AGENT_BINARY not set";
  Engine e;
  testutil::TempDir dir("agentrot");
  AgentRun run = PrepareAgentRun(e, dir, bin);
  ASSERT_FALSE(HasFailure());
  const std::string& log = run.log;
  const std::vector<std::string>& argv = run.argv;
  const testutil::SpawnOptions& so = run.so;
  for (std::string mode : {"copytruncate", "create"}) {
    std::ofstream(dir / (mode + ".conf"))
        << log << " {\n  " << mode << "\n  rotate 9\n  nocompress\n  missingok\n}\n";
  }
  int n = 0;
  pid_t pid = testutil::Spawn(argv, so);
  ASSERT_GT(pid, 0);
  // Enrolled, configured and reading before the first rotation.
  AppendLines(log, &n, 200);
  ASSERT_TRUE(Eventually([&] { return e.Events() > 0; }, 30s)) << ReadText(dir / "agent.out");
  int kills = 0;
  for (std::string mode : {"copytruncate", "create"}) {
    SCOPED_TRACE(mode);
    // While it runs.
    AppendLines(log, &n, 200);
    std::this_thread::sleep_for(100ms);
    AppendLines(log, &n, 100);
    ASSERT_EQ(Logrotate(dir, mode + ".conf"), 0);
    AppendLines(log, &n, 100);
    std::this_thread::sleep_for(300ms);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ++kills;
    // While it is down: lines after its last read, then the rotation.
    AppendLines(log, &n, 200);
    ASSERT_EQ(Logrotate(dir, mode + ".conf"), 0);
    AppendLines(log, &n, 100);
    pid = testutil::Spawn(argv, so);
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(300ms);
  }
  AppendLines(log, &n, 100);
  EXPECT_EQ(AwaitEveryLine(e, pid, n, dir / "agent.out"), "");
  auto raw = e.Raw();
  EXPECT_EQ(raw.size(), static_cast<size_t>(n)) << "lines that were never written";
  EXPECT_LE(e.Events() - raw.size(), static_cast<size_t>(kills) * 5000);
}

// Two rotations by logrotate while the program is down after a SIGKILL,
// the first a copytruncate: every line arrives (a line comes twice only for
// a batch in flight at the kill), read from each rotation between the one
// the checkpoint stands in and the live file; a copy removed before the
// start has its lines said lost, by file and byte, in the status, while
// the rotation after it is still read. Killed while the checkpoints of its
// first batch wait on a slow disk (their writer held open), it stands where
// the engine's batch began: the rotations are still found.
TEST(AgentProcess, ReadsEveryRotationMadeWhileItWasDown) {
  const char* bin = std::getenv("ORVANEL_AGENT_BINARY");
  if (!bin) GTEST_SKIP() << "ORVANEL_AGENT_BINARY not set";
  ASSERT_EQ(::access("/usr/sbin/logrotate", X_OK), 0) << "logrotate is in scripts/apt-packages.txt";
  struct Case {
    const char* name;
    const char* second;  // the second rotation's mode
    bool copy_goes;      // the first rotation's copy is removed before the start
    bool held;           // the checkpoints' write never ends before the kill
  };
  const Case cases[] = {
      {"copytruncate twice", "copytruncate", false, false},
      {"copytruncate, then create", "create", false, false},
      {"copytruncate twice, the older copy removed", "copytruncate", true, false},
      {"copytruncate, then create, killed while the checkpoints are written", "create", false, true},
      {"copytruncate twice, killed while the checkpoints are written", "copytruncate", false, true},
      {"copytruncate twice, the older copy removed, killed while the checkpoints are written", "copytruncate", true,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Engine e;
    testutil::TempDir dir("agentdown");
    AgentRun run = PrepareAgentRun(e, dir, bin);
    {
      // The status comes with the check-ins: at their shortest pace.
      std::lock_guard lock(e.mu);
      e.wanted.settings.checkin_s = 10;
    }
    const std::string& log = run.log;
    for (std::string mode : {"copytruncate", "create"}) {
      std::ofstream(dir / (mode + ".conf")) << log << " {\n  " << mode << "\n  rotate 9\n  nocompress\n  missingok\n}\n";
    }
    int n = 0;
    // The checkpoints' next version is a FIFO no one reads: its writer
    // waits, as on a disk that takes its time.
    std::string held = dir / "state/checkpoints.json.new";
    if (c.held) {
      ASSERT_EQ(::mkdir((dir / "state").c_str(), 0700), 0);
      ASSERT_EQ(::mkfifo(held.c_str(), 0600), 0);
    }
    pid_t pid = testutil::Spawn(run.argv, run.so);
    ASSERT_GT(pid, 0);
    AppendLines(log, &n, 300);
    ASSERT_TRUE(Eventually([&] { return e.Raw().size() == 300; })) << ReadText(dir / "agent.out");
    if (c.held) {
      ASSERT_TRUE(Eventually([&] { return HeldOnAFifo(pid); })) << ReadText(dir / "agent.out");
    }
    AppendLines(log, &n, 200);  // some of it read, perhaps, when the kill comes
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    if (c.held) {
      ASSERT_EQ(::unlink(held.c_str()), 0);
    }
    // While it is down.
    AppendLines(log, &n, 200);
    int first_copy_from = n;  // what only the first copy holds, after the checkpoint, is before this
    ASSERT_EQ(Logrotate(dir, "copytruncate.conf"), 0);
    AppendLines(log, &n, 150);
    ASSERT_EQ(Logrotate(dir, std::string(c.second) + ".conf"), 0);
    AppendLines(log, &n, 100);
    if (c.copy_goes) {
      ASSERT_EQ(::unlink((log + ".2").c_str()), 0);
    }
    pid = testutil::Spawn(run.argv, run.so);
    ASSERT_GT(pid, 0);
    AppendLines(log, &n, 50);
    std::vector<int> gone;  // the lines that cannot arrive
    std::set<std::string> raw;
    bool all = Eventually(
        [&] {
          raw = e.Raw();
          gone.clear();
          for (int i : MissingLines(raw, n)) gone.push_back(i);
          if (!c.copy_goes) return gone.empty();
          // Whatever the kill left unread of the removed copy is lost; the
          // rest arrives.
          return !gone.empty() && gone.back() < first_copy_from &&
                 raw.size() + gone.size() == static_cast<size_t>(n);
        });
    std::string note;
    int64_t dropped = 0;
    if (c.copy_goes) {
      Eventually([&] {
        auto last = e.LastCheckin();
        if (!last || last->status.inputs.empty()) return false;
        note = last->status.inputs[0].note;
        dropped = last->status.inputs[0].dropped;
        return !note.empty();
      });
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    EXPECT_TRUE(all) << gone.size() << " of " << n << " missing, first " << (gone.empty() ? -1 : gone[0]) << ", last "
                     << (gone.empty() ? -1 : gone.back()) << "\n"
                     << ReadText(dir / "agent.out");
    EXPECT_EQ(raw.size() + gone.size(), static_cast<size_t>(n)) << "lines that were never written";
    EXPECT_LE(e.Events() - raw.size(), 5000u);
    if (c.copy_goes) {
      EXPECT_EQ(dropped, 1);
      EXPECT_NE(note.find(log + ": the lines after byte "), std::string::npos) << note;
      EXPECT_NE(note.find("may be lost: no copy beside them"), std::string::npos) << note;
    }
  }
}

// A name the program never had a checkpoint of (not there while it ran),
// written and renamed away while it is down: the rotation holds lines it
// never saw, read whole at the start, whether the name is made again
// before the start, after it, or both times.
TEST(AgentProcess, ReadsARotationOfANameItNeverHadACheckpointOf) {
  const char* bin = std::getenv("ORVANEL_AGENT_BINARY");
  if (!bin) GTEST_SKIP() << "ORVANEL_AGENT_BINARY not set";
  struct Case {
    const char* name;
    int before, after;  // lines written to the name made again before the start, and after it
    bool twice;         // renamed away twice while down
  };
  const Case cases[] = {
      {"made again after the start", 0, 100, false},
      {"made again before the start", 100, 0, false},
      {"made again before and written after", 100, 100, false},
      {"renamed away twice", 100, 100, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Engine e;
    testutil::TempDir dir("agentnever");
    AgentRun run = PrepareAgentRun(e, dir, bin);
    run.so.env["ORVANEL_AGENT_CHECKIN_MS"] = "300";
    const std::string& log = run.log;
    pid_t pid = testutil::Spawn(run.argv, run.so);
    ASSERT_GT(pid, 0);
    // Its first look done, and nothing there.
    ASSERT_TRUE(Eventually([&] {
      auto last = e.LastCheckin();
      return last && !last->status.inputs.empty() && ::access((dir / "state/inputs-started").c_str(), F_OK) == 0;
    })) << ReadText(dir / "agent.out");
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    int n = 0;
    AppendLines(log, &n, 300);
    ASSERT_EQ(::rename(log.c_str(), (log + ".1").c_str()), 0);
    if (c.twice) {
      AppendLines(log, &n, 50);
      ASSERT_EQ(::rename((log + ".1").c_str(), (log + ".2").c_str()), 0);
      ASSERT_EQ(::rename(log.c_str(), (log + ".1").c_str()), 0);
    }
    if (c.before > 0) AppendLines(log, &n, c.before);
    pid = testutil::Spawn(run.argv, run.so);
    ASSERT_GT(pid, 0);
    if (c.after > 0) AppendLines(log, &n, c.after);
    EXPECT_EQ(AwaitEveryLine(e, pid, n, dir / "agent.out"), "");
    EXPECT_EQ(e.Events(), e.Raw().size()) << "lines that came twice";
  }
}

// An application writing numbered lines "n=<k>" through one O_APPEND
// descriptor, in writes of whole lines, as a program logs: at a rate of its
// own on a thread, and in bursts when told. A host's step on its files holds
// mu, so that each step sees whole lines and nothing is written while it
// runs. Reopen is its answer to a rotation: the file at the path from now.
class LineWriter {
 public:
  explicit LineWriter(std::string path) : path_(std::move(path)) {
    Reopen();
    thread_ = std::jthread([this](std::stop_token st) { Run(st); });
  }
  ~LineWriter() {
    thread_ = {};
    if (fd_ >= 0) ::close(fd_);
  }
  std::mutex mu;
  // With mu held (or before the thread runs).
  void Reopen() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  }
  // With mu held: its file gone, it writes nothing until Reopen (an
  // application that logs again only once it is told to).
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool Closed() const { return fd_ < 0; }
  // With mu held: whether the last line written has no line end yet.
  bool LineOpen() const { return line_open_; }
  // With mu held: its lines from now are of one length and end alike (a
  // repeated error with a fixed-width number).
  void OneLength() { one_length_ = true; }
  // With mu held: each line from now is followed by a blank one (a program
  // that parts its records so).
  void Blank() { blank_ = true; }
  // With mu held: the lines go to the file its descriptor is open on; the
  // last one, unended, without its line end, which the next write begins
  // with (in whichever file it is open on then): an application between
  // two writes of one line.
  void Write(int lines, bool unended = false) {
    if (fd_ < 0) return;
    std::string text = std::exchange(line_open_, false) ? "\n" : "";
    for (int i = 0; i < lines; ++i) {
      text += one_length_ ? fmt::format("n={:08} ERROR upstream connect error or disconnect/reset before headers. "
                                        "reset reason: connection failure\n",
                                        n_ + i)
                          : fmt::format("n={}\n", n_ + i);
      if (blank_) text += "\n";
    }
    if (unended && lines > 0) {
      text.pop_back();
      line_open_ = true;
    }
    for (size_t at = 0; at < text.size();) {
      ssize_t w = ::write(fd_, text.data() + at, text.size() - at);
      if (w <= 0) break;
      at += static_cast<size_t>(w);
    }
    struct stat st;
    uint64_t ino = ::fstat(fd_, &st) == 0 ? st.st_ino : 0;
    inode_of_.insert(inode_of_.end(), lines, ino);
    n_ += lines;
  }
  // With mu held: whether its file has no name left (removed, or compressed
  // away): what it writes there would go nowhere.
  bool Unlinked() {
    struct stat st;
    return ::fstat(fd_, &st) != 0 || st.st_nlink == 0;
  }
  uint64_t Inode() {
    struct stat st;
    return ::fstat(fd_, &st) == 0 ? st.st_ino : 0;
  }
  void SetRate(int per_s) { rate_ = per_s; }
  int Written() {
    std::lock_guard lock(mu);
    return n_;
  }
  // With mu held: the inode each line was written to.
  const std::vector<uint64_t>& InodeOf() const { return inode_of_; }
  void Stop() { thread_ = {}; }

 private:
  void Run(std::stop_token st) {
    while (!st.stop_requested()) {
      if (int r = rate_; r > 0) {
        std::lock_guard lock(mu);
        Write(std::max(1, r / 100));
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  std::string path_;
  int fd_ = -1;
  int n_ = 0;
  bool one_length_ = false;
  bool blank_ = false;
  bool line_open_ = false;  // the last line written has no line end yet
  std::vector<uint64_t> inode_of_;
  std::atomic<int> rate_{0};
  std::jthread thread_;
};

// Whether each line "n=0" to "n=<n-1>" has arrived at the engine.
std::vector<char> Delivered(Engine& e, int n) {
  std::vector<char> got(static_cast<size_t>(n), 0);
  std::lock_guard lock(e.mu);
  for (const auto& ev : e.events) {
    if (!ev.r.starts_with("n=")) continue;
    int k = std::atoi(ev.r.c_str() + 2);
    if (k >= 0 && k < n) got[static_cast<size_t>(k)] = 1;
  }
  return got;
}

// The end of a run: two check-ins more (so the notes of the last reading
// are in), what arrived of "n=0" to "n=<n-1>", the program stopped, and the
// distinct notes of every check-in, a line each.
std::string StopAndTakeNotes(Engine& e, pid_t pid, int n, std::vector<char>& got) {
  size_t reports = 0;
  {
    std::lock_guard lock(e.mu);
    reports = e.checkins.size();
  }
  Eventually([&] {
    std::lock_guard lock(e.mu);
    return e.checkins.size() >= reports + 2;
  }, 10s);
  got = Delivered(e, n);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  std::string notes;
  std::lock_guard lock(e.mu);
  std::set<std::string> distinct;
  for (const auto& c : e.checkins) {
    for (const auto& in : c.status.inputs) {
      if (!in.note.empty()) distinct.insert(in.note);
    }
  }
  for (const auto& d : distinct) notes += d + "\n";
  return notes;
}

// The offset of the first line end in path at or past at (its size when none).
uint64_t LineEndFrom(const std::string& path, uint64_t at) {
  std::string text = ReadText(path);
  size_t nl = text.find('\n', at > 0 ? at - 1 : 0);
  return nl == std::string::npos ? text.size() : nl + 1;
}

uint64_t FileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// A cut of the file to a line end past its first KiB (cp -p, then
// truncate -s) while the program is down (SIGKILL) or held (SIGSTOP: a full
// disk, a frozen cgroup, a suspended machine), the application writing on
// past where the program stood before it comes back: the file's first bytes
// and its size fit the read point, the bytes before it do not. The rest is
// read from the copy, the file again from its start: every line of 80,000
// arrives, and what comes twice is a batch in flight and the part kept.
TEST(AgentProcess, ACutThatKeepsTheFirstKiBAndGrowsPastTheReadPointLosesNoLine) {
  const char* bin = std::getenv("ORVANEL_AGENT_BINARY");
  if (!bin) GTEST_SKIP() << "ORVANEL_AGENT_BINARY not set";
  struct Case {
    const char* name;
    int signal;  // what stops the program while the file is cut
  };
  const Case cases[] = {{"killed", SIGKILL}, {"held", SIGSTOP}};
  constexpr int kLines = 80000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Engine e;
    testutil::TempDir dir("agentcut");
    AgentRun run = PrepareAgentRun(e, dir, bin);
    const std::string& log = run.log;
    Append(log + ".1", "an older rotation\n");
    pid_t pid = testutil::Spawn(run.argv, run.so);
    ASSERT_GT(pid, 0);
    LineWriter w(log);
    w.SetRate(10000);
    ASSERT_TRUE(Eventually([&] { return e.Events() >= 30000; })) << ReadText(dir / "agent.out");
    ::kill(pid, c.signal);
    if (c.signal == SIGKILL) ::waitpid(pid, nullptr, 0);
    uint64_t was = 0, cut = 0;
    {
      std::lock_guard lock(w.mu);
      was = FileSize(log);
      cut = LineEndFrom(log, 4096);
      ASSERT_EQ(::rename((log + ".1").c_str(), (log + ".2").c_str()), 0);
      ASSERT_EQ(std::system(fmt::format("cp -p {} {}.1 && truncate -s {} {}", log, log, cut, log).c_str()), 0);
    }
    ASSERT_TRUE(Eventually([&] { return FileSize(log) > was; })) << "the file grows past where it was cut";
    if (c.signal == SIGKILL) {
      pid = testutil::Spawn(run.argv, run.so);
      ASSERT_GT(pid, 0);
    } else {
      ::kill(pid, SIGCONT);
    }
    ASSERT_TRUE(Eventually([&] { return w.Written() >= kLines; }));
    w.Stop();
    int n = w.Written();
    EXPECT_EQ(AwaitEveryLine(e, pid, n, dir / "agent.out"), "");
    int kept = 0;
    for (int i = 0, at = 0; at < static_cast<int>(cut); ++i, ++kept) at += static_cast<int>(fmt::format("n={}\n", i).size());
    // Twice: the batches in flight when it stopped (up to two seconds of the
    // writer's 10,000 lines a second on a loaded machine; 6,601 was seen) and
    // the part the cut kept, never the 30,000 lines read before the cut.
    EXPECT_LE(e.Events() - e.Raw().size(), static_cast<size_t>(20000 + kept));
  }
}

// The compressors a host's rotations go through (logrotate's compress, or
// its compresscmd), each as the host runs it on a file in place, and as it
// reads one back.
struct Packer {
  const char* program;
  const char* ext;
  const char* pack;     // a shell command, {0} the file: leaves {0}{ext} in its place
  const char* unpack;   // a shell command, {0} the compressed file: its text on stdout
  const char* options;  // logrotate's compressoptions for it ("": its default)
};
constexpr Packer kPackers[] = {
    {"gzip", ".gz", "gzip -f '{0}'", "gzip -dc '{0}'", ""},
    {"xz", ".xz", "xz -f '{0}'", "xz -dc '{0}'", ""},
    {"bzip2", ".bz2", "bzip2 -f '{0}'", "bzip2 -dc '{0}'", ""},
    {"zstd", ".zst", "zstd -q -f --rm '{0}'", "zstd -dc '{0}'", ""},
    {"lz4", ".lz4", "lz4 -q -f --rm '{0}' '{0}.lz4'", "lz4 -dc '{0}'", ""},
    {"zip", ".zip", "rm -f '{0}.zip' && zip -q -m '{0}.zip' '{0}'", "unzip -p '{0}'", "-q - -"},
};

// What a compressed file holds, as its own program unpacks it.
std::string Unpacked(const std::string& path, const Packer& packer) {
  std::string text;
  FILE* p = ::popen(fmt::format(fmt::runtime(std::string(packer.unpack) + " 2>/dev/null"), path).c_str(), "r");
  char buf[65536];
  for (size_t n; p && (n = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
  if (p) ::pclose(p);
  return text;
}

// The packer whose names end as name does, if any.
const Packer* PackedAs(std::string_view name) {
  for (const auto& p : kPackers) {
    if (name.ends_with(p.ext)) return &p;
  }
  return nullptr;
}

// One step of a rotation schedule: what a host does to a log file and its
// rotations, what the application writing it does, or what befalls the
// program reading it. Its text (Describe) is what Parse reads back, so a
// schedule a run printed can be run again as it is.
struct Step {
  enum Kind {
    kWrite,         // arg lines at once
    kRate,          // the application writes arg lines a second from now
    kRename,        // the rotations move up one, the file becomes .1 (the application reopens its name)
    kCopy,          // the rotations move up one, the file is copied to .1
    kCopyTruncate,  // the same, then the file is cut to 0
    kCut,           // the file is cut: to 0 (arg 0), or to the line end past arg % of it and its first KiB
    kCompress,      // .1 is compressed now (by kPackers[arg])
    kCompressNext,  // the next rotation compresses the one it moves to .2 (so)
    kDelete,        // arg 1: .1; 0: the oldest rotation; 2: the file itself
    kCreate,        // the application opens the file's name again
    kKill,          // SIGKILL
    kStop,          // SIGSTOP
    kResume,        // SIGCONT when held, started again when down
    kLaunch,        // started again when down, waited for until its configuration runs, not its first look; first, the first start
    kRestart,       // stopped (SIGTERM) and started again
    kPause,         // arg ms (scaled) of nothing
    kOneLength,     // the application's lines from now are of one length and end alike
    kUnended,       // arg lines at once, the last without its line end (written with the next)
    kRemove,        // the file itself removed; away, the application writes again once the program is back
    kRebuild,       // the engine gives a new configuration (the program builds its input anew)
    kBlank,         // the application's lines from now are each followed by a blank line
    kOlddir,        // anywhere in a schedule: its rotations go into old/ beside the file (logrotate's olddir)
    kCompressReuse, // the next copy compresses the one it moves to .2 (by kPackers[arg]) and takes the inode that freed
  } kind;
  int arg = 0;
};

constexpr std::pair<Step::Kind, const char*> kStepNames[] = {
    {Step::kWrite, "write"},       {Step::kRate, "rate"},         {Step::kRename, "rename"},
    {Step::kCopy, "copy"},         {Step::kCopyTruncate, "copytruncate"}, {Step::kCut, "cut"},
    {Step::kCompress, "compress"}, {Step::kCompressNext, "compress-next"}, {Step::kDelete, "delete"},
    {Step::kCreate, "create"},     {Step::kKill, "kill"},         {Step::kStop, "stop"},
    {Step::kResume, "resume"},     {Step::kRestart, "restart"},   {Step::kPause, "pause"},
    {Step::kOneLength, "one-length"}, {Step::kLaunch, "launch"},     {Step::kUnended, "unended"},
    {Step::kRemove, "remove"},     {Step::kRebuild, "rebuild"},   {Step::kBlank, "blank"},
    {Step::kOlddir, "olddir"},
    {Step::kCompressReuse, "compress-reuse"},
};

bool HasArg(Step::Kind k) {
  return k == Step::kWrite || k == Step::kRate || k == Step::kCut || k == Step::kDelete || k == Step::kPause ||
         k == Step::kUnended;
}
// Steps whose arg, the packer of a compression, is written by its name
// ("compress xz") and left out for gzip.
bool Packs(Step::Kind k) { return k == Step::kCompress || k == Step::kCompressNext || k == Step::kCompressReuse; }

std::string Describe(const std::vector<Step>& steps) {
  std::string out;
  for (const auto& s : steps) {
    if (!out.empty()) out += "; ";
    for (const auto& [k, name] : kStepNames) {
      if (k == s.kind) out += name;
    }
    if (HasArg(s.kind)) out += fmt::format(" {}", s.arg);
    if (Packs(s.kind) && s.arg != 0) out += fmt::format(" {}", kPackers[s.arg].program);
  }
  return out;
}

std::optional<std::vector<Step>> Parse(std::string_view text) {
  std::vector<Step> out;
  std::istringstream parts{std::string(text)};
  for (std::string part; std::getline(parts, part, ';');) {
    std::istringstream in(part);
    std::string word;
    if (!(in >> word)) continue;
    auto it = std::find_if(std::begin(kStepNames), std::end(kStepNames), [&](const auto& p) { return word == p.second; });
    if (it == std::end(kStepNames)) return std::nullopt;
    Step s{it->first};
    if (HasArg(s.kind) && !(in >> s.arg)) return std::nullopt;
    if (std::string name; Packs(s.kind) && in >> name) {
      auto p = std::find_if(std::begin(kPackers), std::end(kPackers), [&](const Packer& k) { return name == k.program; });
      if (p == std::end(kPackers)) return std::nullopt;
      s.arg = static_cast<int>(p - std::begin(kPackers));
    }
    out.push_back(s);
  }
  return out;
}

// A schedule of steps from a seed: the host's rotations and cuts, the
// application's pace and the program's kills, holds and restarts. The
// program's absences are drawn to overlap the host's steps: while it is
// away a kill or a hold is not drawn again, and its return is drawn less
// often than the host's steps.
std::vector<Step> Schedule(uint64_t seed, int steps) {
  std::mt19937_64 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint64_t>(n)); };
  struct Weighted {
    Step::Kind kind;
    int here, away;  // the weights while the program runs, and while it is down or held
  };
  const Weighted kinds[] = {
      {Step::kWrite, 14, 18},       {Step::kRate, 5, 5},      {Step::kRename, 5, 5},
      {Step::kCopy, 3, 5},          {Step::kCopyTruncate, 5, 5}, {Step::kCut, 8, 14},
      {Step::kCompress, 2, 2},      {Step::kCompressNext, 1, 1}, {Step::kDelete, 3, 3},
      {Step::kCreate, 3, 3},        {Step::kKill, 10, 0},     {Step::kStop, 8, 0},
      {Step::kResume, 0, 9},        {Step::kRestart, 2, 2},   {Step::kPause, 6, 6},
      {Step::kOneLength, 2, 2},     {Step::kLaunch, 0, 4},    {Step::kUnended, 3, 2},
      {Step::kRemove, 1, 3},
  };
  bool away = false;
  std::vector<Step> out;
  // Killed perhaps before its first look at the file: the first start not waited for.
  if (pick(6) == 0) out.push_back({Step::kLaunch});
  for (int i = static_cast<int>(out.size()); i < steps; ++i) {
    int total = 0;
    for (const auto& k : kinds) total += away ? k.away : k.here;
    int r = pick(total);
    Step::Kind kind = kinds[0].kind;
    for (const auto& k : kinds) {
      int weight = away ? k.away : k.here;
      if (r < weight) {
        kind = k.kind;
        break;
      }
      r -= weight;
    }
    Step s{kind};
    switch (kind) {
      case Step::kWrite: s.arg = std::array{20, 300, 3000, 12000}[pick(4)]; break;
      case Step::kUnended: s.arg = std::array{20, 300, 3000}[pick(3)]; break;
      case Step::kRate: s.arg = std::array{0, 200, 3000, 20000}[pick(4)]; break;
      case Step::kCut: s.arg = std::array{0, 10, 50, 90, 90}[pick(5)]; break;
      case Step::kDelete: s.arg = pick(3); break;
      case Step::kCompress:
      case Step::kCompressNext: s.arg = pick(static_cast<int>(std::size(kPackers))); break;
      // 0.1 to 30 s before the scale.
      case Step::kPause: s.arg = std::array{100, 500, 2000, 8000, 30000}[pick(5)]; break;
      default: break;
    }
    if (kind == Step::kKill || kind == Step::kStop) away = true;
    if (kind == Step::kResume || kind == Step::kRestart || kind == Step::kLaunch) away = false;
    out.push_back(s);
  }
  // A new configuration between steps, and blank lines, from draws of
  // their own: the schedule's other steps are those the seed always drew.
  std::mt19937_64 more(seed ^ 0x9e3779b97f4a7c15ull);
  std::vector<Step> with;
  for (const auto& s : out) {
    // Not before a first launch, which stays first.
    if (!with.empty() && more() % 7 == 0) with.push_back({Step::kRebuild});
    if (!with.empty() && more() % 23 == 0) with.push_back({Step::kBlank});
    with.push_back(s);
  }
  // Rotations into an olddir, for one schedule in four, from a draw of
  // its own too (after a first launch, which stays first).
  if (std::mt19937_64 where(seed ^ 0x9e3779b97f4a7c15ull); where() % 4 == 0) {
    with.insert(with.begin() + (!with.empty() && with[0].kind == Step::kLaunch ? 1 : 0), {Step::kOlddir});
  }
  // A third end as cron rotates a steady writer, from a draw of its own:
  // its count of lines between two rotations the same (or the pauses
  // between them, at a steady rate), so that each copy is as long as the
  // one before, and the copy before that, moved up and compressed, gives
  // the next one its inode; the program held or killed across some.
  std::mt19937_64 cron(seed ^ 0xc2b2ae3d27d4eb4full);
  auto draw = [&](int n) { return static_cast<int>(cron() % static_cast<uint64_t>(n)); };
  if (draw(3) == 0) {
    bool counted = draw(3) != 0;
    int lines = std::array{20, 300, 3000}[draw(3)];
    int rate = std::array{200, 3000}[draw(2)], pause = std::array{2000, 8000, 30000}[draw(3)];
    int packer = draw(2) ? 0 : draw(static_cast<int>(std::size(kPackers)));
    if (draw(4) != 0) with.push_back({Step::kOneLength});
    with.push_back({Step::kRate, counted ? 0 : rate});
    for (int r = 0, n = 3 + draw(3); r < n; ++r) {
      Step::Kind rotation = draw(4) != 0 ? Step::kCopyTruncate : Step::kRename;
      Step::Kind away = std::array{Step::kPause, Step::kStop, Step::kStop, Step::kStop, Step::kKill}[draw(5)];
      if (away != Step::kPause) with.push_back({away});
      with.push_back(counted ? Step{Step::kWrite, lines} : Step{Step::kPause, pause});
      if (r > 0) with.push_back({rotation == Step::kRename ? Step::kCompressNext : Step::kCompressReuse, packer});
      with.push_back({rotation});
      if (away != Step::kPause) with.push_back({Step::kResume});
    }
  }
  return with;
}

// Why a line destroyed unread is owed no note: no program reading the
// files could have known it was there (see RunSchedule).
enum Unknowable : char {
  kOwed,
  // Written while the program was held and destroyed before it ran again:
  // it saw neither the line nor a trace of it (a cut's size and times look
  // the same with the line and without it).
  kHeldWindow,
  // In a file the program never had the chance to open, or of which its
  // state on disk held no trace when it was killed (made while it was away;
  // killed before its first checkpoint, or before its first look at a file
  // made just before the kill) and destroyed while it was down.
  kUnreadFile,
  // Cut at or past the checkpoint while it was down: the file it comes back
  // to holds what it read and then only grew.
  kPastCheckpoint,
  // Cut while it was down from what came after a truncation it never read.
  kAfterTruncation,
  // Written after a copy that holds the checkpoint and cut while it was
  // down (a copytruncate's window): the copy and the file left look the
  // same with the line and without it.
  kCopyWindow,
  // In a file removed while it was down, past the size its last read found
  // (checkpointed, or queued): written after that read, it went with the
  // file before any start could see it.
  kAfterLastRead,
  kUnknowableKinds
};
constexpr const char* kUnknowableNames[kUnknowableKinds] = {
    "", "written and destroyed while held", "in a file never read", "cut past the checkpoint while down",
    "after a truncation never read", "a copy's window while down",
    "written after the last read of a file removed while down"};

// Runs a schedule against the program and checks what it must keep: every
// line the application wrote arrives at least once, or was in files a step
// destroyed (removed, compressed, cut without a copy) and the input's note
// says a loss. A line still on disk that never arrives is lost without a
// word, a line cut past the read point and kept in a copy too (the copy
// parts from the file after the read point). A line destroyed where the
// program could not have known it was there (Unknowable) is counted, not
// owed. What comes twice is bounded: a batch in flight for each kill, hold
// and restart, and of the part a cut kept the lines within a mark's spacing
// of the cut (all of it, cut while the program was down); a copy's lines
// never. A loss is said once: by one input of one run (after a kill -9,
// perhaps again by the next run), not by the input a new configuration
// builds nor by a later start; and no note says a file gone while the
// program was stopped when none was destroyed or renamed while it was
// down or before it looked again. Gives "" when it held, else what did not.
// The checkpoints a program's state folder holds, those of the records
// still queued after the committed ones (with queued): a start resumes from
// the last of each source's.
std::vector<std::pair<std::string, queue::Checkpoint>> CheckpointsOnDisk(const std::filesystem::path& state,
                                                                         bool queued) {
  std::vector<std::pair<std::string, queue::Checkpoint>> out;
  bool corrupt = false;
  if (auto cps = queue::Checkpoints::Load(state / "checkpoints.json", &corrupt); cps && !corrupt) {
    out.assign(cps->All().begin(), cps->All().end());
  }
  std::error_code ec;
  if (!queued || !std::filesystem::exists(state / "queue", ec)) return out;
  // A copy: opening a queue cuts its torn tail, which is the start's to do.
  std::filesystem::path peek = state.parent_path() / "queue-peek";
  std::filesystem::remove_all(peek, ec);
  std::filesystem::copy(state / "queue", peek, std::filesystem::copy_options::recursive, ec);
  if (auto q = queue::Queue::Open(peek, int64_t{1} << 34)) {
    out.insert(out.end(), (*q)->PendingCheckpoints().begin(), (*q)->PendingCheckpoints().end());
  }
  std::filesystem::remove_all(peek, ec);
  return out;
}

// Whether text begins and ends its first at bytes as cp's digests say
// (FNV-1a of the first bytes; CRC-32 of the last line before the offset, up
// to 4 KiB of it, and the 64 bytes before that line, even, as checkpoints
// keep them; odd, of the 64 bytes before the offset alone).
bool CheckpointHolds(const queue::Checkpoint& cp, const std::string& text, uint64_t at) {
  if (text.size() < cp.head_len || text.size() < at) return false;
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < cp.head_len; ++i) h = (h ^ static_cast<unsigned char>(text[i])) * 1099511628211ull;
  std::string_view before = std::string_view(text).substr(0, at);
  if (cp.tail & 1) {
    before = before.substr(before.size() - std::min<size_t>(64, at));
  } else if (before.size() >= 2) {
    size_t n = before.size(), lowest = n - 1 > 4096 ? n - 1 - 4096 : 0;
    size_t nl = before.rfind('\n', n - 2);
    size_t from = nl != std::string_view::npos && nl >= lowest ? (nl + 1 > 64 ? nl + 1 - 64 : 0)
                  : n > 4096                                    ? n - 4096
                                                                : 0;
    before = before.substr(from);
  }
  uInt crc = ::crc32(0, reinterpret_cast<const Bytef*>(before.data()), static_cast<uInt>(before.size()));
  uint32_t want = (cp.tail & 1) ? (crc | 1) : ((crc & ~1u) | 2);
  return h == cp.head && (cp.tail == 0 || at == 0 || want == cp.tail);
}

// The inode of a state folder's list of the inputs started (0 when there
// is none), and a wait (120 s) until a program just spawned writes it again:
// its configuration has run, which is not its first look at its files
// being done, and a program killed before then has started nothing.
uint64_t StartedList(const std::filesystem::path& state) {
  struct stat st {};
  return ::stat((state / "inputs-started").c_str(), &st) == 0 ? st.st_ino : 0;
}
void AwaitItsConfiguration(const std::filesystem::path& state, uint64_t was) {
  for (auto until = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < until;) {
    if (uint64_t now = StartedList(state); now != 0 && now != was) return;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// The notes of a loss (those naming a file's lines) said by more than one
// input of a program: its inputs as a start builds them, and again as each
// new configuration does. One said again by a start after a run killed -9
// is not: that the engine heard it may not have been written down. Gives
// them, with the inputs that said them ("" when each was said once).
std::string SaidAgain(Engine& e, const std::set<absl::Time>& killed) {
  std::lock_guard lock(e.mu);
  std::vector<absl::Time> run_of;  // each input build's run
  std::map<std::string, std::vector<size_t>> said;
  std::string hash;
  for (const auto& c : e.checkins) {
    if (run_of.empty() || c.status.started != run_of.back() || c.config_hash != hash) {
      run_of.push_back(c.status.started);
      hash = c.config_hash;
    }
    for (const auto& in : c.status.inputs) {
      std::istringstream parts(in.note);
      for (std::string piece; std::getline(parts, piece, ';');) {
        if (piece.starts_with(" ")) piece.erase(0, 1);
        if (piece.find(": the lines ") == std::string::npos) continue;
        auto& by = said[piece];
        if (by.empty() || by.back() != run_of.size() - 1) by.push_back(run_of.size() - 1);
      }
    }
  }
  std::string out;
  for (const auto& [piece, by] : said) {
    for (size_t i = 1; i < by.size(); ++i) {
      absl::Time was = run_of[by[i - 1]], now = run_of[by[i]];
      if (was != now && killed.count(was)) continue;
      out += fmt::format("\n  {} (by {} after {})", piece, was == now ? "an input built anew" : "a start",
                         was == now ? "the one it replaced" : "the run before");
      break;
    }
  }
  return out;
}

// Whether process pid (alive) has the file at path open.
bool HeldOpenBy(pid_t pid, const std::string& path) {
  struct stat want, st;
  if (pid <= 0 || ::stat(path.c_str(), &want) != 0) return false;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
    if (::stat(fd.path().c_str(), &st) == 0 && st.st_dev == want.st_dev && st.st_ino == want.st_ino) return true;
  }
  return false;
}

struct Held {
  std::string why;
  int lines = 0;
  size_t twice = 0;
  int unowed = 0;
  std::array<int, kUnknowableKinds> unowed_by{};  // of unowed, by Unknowable
  int alike = 0;  // copies made on the inode of one as long as them
};
Held RunSchedule(const char* bin, const std::vector<Step>& steps, double pause_scale) {
  Held out;
  Engine e;
  testutil::TempDir dir("agentsched");
  AgentRun run = PrepareAgentRun(e, dir, bin);
  run.so.env["ORVANEL_AGENT_CHECKIN_MS"] = "300";
  const std::string& log = run.log;
  enum { kRunning, kDown, kHeld } state = kRunning;
  pid_t pid = -1;
  // Launched and not yet settled: the files there may never have been
  // looked at, and are not taken as seen.
  bool launched = false;
  size_t launched_from = 0;  // the check-ins before the launch
  // Whether the program has looked since it was launched (said how its
  // input stands twice).
  auto looked = [&](size_t from) {
    size_t with = 0;
    for (size_t i = from; i < e.checkins.size(); ++i) with += !e.checkins[i].status.inputs.empty();
    return with >= 2;
  };
  auto spawn = [&](bool wait = true) {
    size_t before = 0;
    {
      std::lock_guard lock(e.mu);
      before = e.checkins.size();
    }
    launched_from = before;
    uint64_t was = StartedList(dir / "state");
    pid = testutil::Spawn(run.argv, run.so);
    launched = !wait;
    state = kRunning;
    if (!wait) {
      // A file rotated before its configuration ran was never its to read.
      AwaitItsConfiguration(dir / "state", was);
      return;
    }
    // Up once it has said how its input stands twice (its first look done).
    Eventually([&] {
      std::lock_guard lock(e.mu);
      return looked(before);
    });
  };
  // A first launch starts it, the lines there before its first look.
  if (steps.empty() || steps[0].kind != Step::kLaunch) {
    spawn();
  } else {
    state = kDown;
  }
  LineWriter w(log);
  {
    std::lock_guard lock(w.mu);
    w.Write(2000);
  }
  // Lines ever in a plain file of the family, those no longer in any, and
  // the inodes the program has had the chance to see.
  std::vector<char> destroyed;
  std::set<uint64_t> seen;
  // Why each destroyed line is not owed (Unknowable; kOwed when it is).
  std::vector<char> unseen;
  size_t held_from = 0;
  size_t down_from = 0;  // the lines written before the last kill
  // The inodes the program's state on disk has named (a checkpoint, or a
  // queued record's): a start has no way to know the others were there
  // (seen or not; one seen only later, as a file cut in place is, too), so
  // lines they lose while it is down are as unknowable as a file never
  // opened.
  std::set<uint64_t> traced;
  auto trace = [&](bool queued) {
    for (const auto& [key, cp] : CheckpointsOnDisk(dir / "state", queued)) traced.insert(cp.ino);
  };
  // What a cut while the program is down destroys that it cannot know of;
  // and the lines such a cut took that a copy still holds, until the
  // program is back: destroyed before then, they are as unknowable.
  Unknowable unseen_cut = kOwed;
  std::vector<char> cut_away;
  // The lines a removal while it was down took that its last read had
  // found past the checkpoint (line, byte): owed a note of the file from a
  // byte at or before theirs. And whether the application, its file
  // removed, waits for the program to be back before it writes again.
  std::vector<std::pair<int, uint64_t>> removed_owed;
  bool quiet = false;
  auto back = [&] {
    if (quiet) {
      std::lock_guard lock(w.mu);
      w.Reopen();
    }
    quiet = false;
  };
  size_t bound = 0;
  int interruptions = 0;
  const Packer* compress_next = nullptr;  // the packer the next rotation compresses .2 with
  const Packer* reuse_next = nullptr;     // the same, the next copy taking the inode that freed
  // The runs killed -9 (by their start): a note one said may come again
  // from the next, its being heard not written down. And whether a file of
  // the family was destroyed while the program was down: else no start
  // has a file removed while it was stopped to say.
  std::set<absl::Time> killed;
  bool destroyed_down = false, renamed_down = false;
  // A file removed or renamed while it ran, before the program had looked
  // again and said so in a check-in (the check-ins then), is one gone
  // while it was stopped to the start after a kill or a restart.
  std::optional<size_t> destroyed_at, renamed_at;
  auto checkins_now = [&] {
    std::lock_guard lock(e.mu);
    return e.checkins.size();
  };
  auto not_seen_gone = [&] {
    size_t now = checkins_now();
    if (destroyed_at && now < *destroyed_at + 8) destroyed_down = true;
    if (renamed_at && now < *renamed_at + 8) renamed_down = true;
    destroyed_at.reset();
    renamed_at.reset();
  };
  // Where the rotations go: beside the file, or its olddir.
  const bool into_olddir =
      std::any_of(steps.begin(), steps.end(), [](const Step& s) { return s.kind == Step::kOlddir; });
  const std::string rotations = into_olddir ? std::string(dir / "old") : std::string(dir.path());
  if (into_olddir) ::mkdir(rotations.c_str(), 0755);
  // The files of the family's folders.
  auto listed = [&] {
    std::vector<std::filesystem::path> out;
    for (const std::string& in : {std::string(dir.path()), rotations}) {
      for (const auto& entry : std::filesystem::directory_iterator(in)) out.push_back(entry.path());
      if (!into_olddir) break;
    }
    return out;
  };
  auto family = [&] {
    std::vector<std::string> out;
    for (const auto& entry : listed()) {
      std::string name = entry.filename();
      if (name == "app.log" || (name.starts_with("app.log.") && !PackedAs(name))) out.push_back(entry);
    }
    return out;
  };
  auto lines_in = [&](const std::string& path) {
    std::vector<int> out;
    std::istringstream in(ReadText(path));
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("n=")) out.push_back(std::atoi(line.c_str() + 2));
    }
    return out;
  };
  // At a stop, with w.mu held: the lines of the file a start reads again
  // from its start, its checkpoint on disk no longer holding in it (a cut
  // while it ran, not committed past yet: the offset past its end, or the
  // bytes before it others): all of them, no marks telling what it read.
  auto read_again = [&]() -> size_t {
    std::optional<queue::Checkpoint> from;
    for (const auto& [key, cp] : CheckpointsOnDisk(dir / "state", true)) {
      if (key == queue::SourceKey("app", log)) from = cp;
    }
    struct stat st;
    if (!from || ::stat(log.c_str(), &st) != 0 || from->ino != st.st_ino) return 0;
    std::string text = ReadText(log);
    return CheckpointHolds(*from, text, from->offset) ? 0 : lines_in(log).size();
  };
  // With w.mu held, after a step: what is on disk now.
  auto look = [&] {
    int n = static_cast<int>(w.InodeOf().size());
    std::vector<char> present(static_cast<size_t>(n), 0);
    for (const auto& p : family()) {
      for (int k : lines_in(p)) {
        if (k >= 0 && k < n) present[static_cast<size_t>(k)] = 1;
      }
    }
    // A compressed rotation still holds its lines: the program reads them unpacked.
    for (const auto& entry : listed()) {
      std::string name = entry.filename();
      const Packer* packed = PackedAs(name);
      if (!name.starts_with("app.log.") || !packed) continue;
      std::istringstream in(Unpacked(entry, *packed));
      for (std::string line; std::getline(in, line);) {
        int k = line.starts_with("n=") ? std::atoi(line.c_str() + 2) : -1;
        if (k >= 0 && k < n) present[static_cast<size_t>(k)] = 1;
      }
    }
    destroyed.resize(static_cast<size_t>(n), 0);
    unseen.resize(static_cast<size_t>(n), 0);
    for (int k = 0; k < n; ++k) {
      if (present[static_cast<size_t>(k)] || destroyed[static_cast<size_t>(k)]) continue;
      destroyed[static_cast<size_t>(k)] = 1;
      if (unseen_cut != kOwed) unseen[static_cast<size_t>(k)] = unseen_cut;
      if (static_cast<size_t>(k) < cut_away.size() && cut_away[static_cast<size_t>(k)]) {
        unseen[static_cast<size_t>(k)] = cut_away[static_cast<size_t>(k)];
      }
      if (state == kHeld && static_cast<size_t>(k) >= held_from) unseen[static_cast<size_t>(k)] = kHeldWindow;
      if (state == kDown && unseen[static_cast<size_t>(k)] == kOwed && !traced.count(w.InodeOf()[static_cast<size_t>(k)])) {
        unseen[static_cast<size_t>(k)] = kUnreadFile;
      }
    }
    if (state == kRunning && !launched) {
      trace(false);
      struct stat st;
      for (const auto& p : family()) {
        if (::stat(p.c_str(), &st) == 0) seen.insert(st.st_ino);
      }
      seen.insert(w.Inode());
    }
  };
  auto rotation = [&](int k) { return k == 0 ? log : fmt::format("{}/app.log.{}", rotations, k); };
  // Whether path, or a compressed copy of it, is there.
  auto present = [&](const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0 || std::any_of(std::begin(kPackers), std::end(kPackers), [&](const Packer& p) {
             return ::access((path + p.ext).c_str(), F_OK) == 0;
           });
  };
  auto shift = [&] {
    for (int k = 6; k >= 1; --k) {
      ::rename(rotation(k).c_str(), rotation(k + 1).c_str());
      for (const auto& p : kPackers) ::rename((rotation(k) + p.ext).c_str(), (rotation(k + 1) + p.ext).c_str());
    }
    ::unlink(rotation(7).c_str());
    for (const auto& p : kPackers) ::unlink((rotation(7) + p.ext).c_str());
  };
  // With w.mu held, the program down, path (inode ino) about to be
  // destroyed: what the program's disk says its last read of the file the
  // checkpoint names found. The lines from the checkpoint to that size are
  // owed a note, those past it no start can know of.
  auto past_last_read = [&](const std::string& path, uint64_t ino) {
    std::optional<queue::Checkpoint> cp;
    for (const auto& [key, c] : CheckpointsOnDisk(dir / "state", true)) {
      if (key == queue::SourceKey("app", log)) cp = c;
    }
    if (!cp || cp->ino != ino) return;
    std::string text = ReadText(path);
    // Cut since (the checkpoint no longer holds in it): what it holds was
    // all written after that read.
    bool rewritten = !CheckpointHolds(*cp, text, cp->offset);
    cut_away.resize(w.InodeOf().size(), 0);
    // Written to it while the program was down and cut away since: with
    // the file gone too, no start can tell they were there.
    for (size_t k = down_from; k < destroyed.size() && k < unseen.size(); ++k) {
      if (destroyed[k] && unseen[k] == kOwed && w.InodeOf()[k] == ino) unseen[k] = kAfterLastRead;
    }
    for (size_t at = 0; at < text.size();) {
      size_t nl = text.find('\n', at);
      size_t end = nl == std::string::npos ? text.size() : nl + 1;
      int k = text.compare(at, 2, "n=") == 0 ? std::atoi(text.c_str() + at + 2) : -1;
      if (k >= 0 && static_cast<size_t>(k) < cut_away.size() && (at >= cp->offset || rewritten)) {
        if (rewritten || (cp->size > 0 && at >= cp->size)) {
          cut_away[static_cast<size_t>(k)] = kAfterLastRead;
        } else {
          removed_owed.emplace_back(k, at);
        }
      }
      at = end;
    }
  };
  auto sh = [&](const std::string& cmd) { return std::system((cmd + " 2>/dev/null").c_str()); };
  // Every file of the family stays open here until the end, so that no
  // inode a step frees is given to a file made later: a new file on a
  // reused inode is a case of its own (its first bytes tell it), and here
  // it would hide where lines went.
  std::map<uint64_t, int> pinned;
  auto pin = [&] {
    for (const auto& entry : listed()) {
      if (!entry.filename().string().starts_with("app.log")) continue;
      struct stat st;
      if (::stat(entry.c_str(), &st) != 0 || pinned.count(st.st_ino)) continue;
      int fd = ::open(entry.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) pinned[st.st_ino] = fd;
    }
  };
  struct Unpin {
    std::map<uint64_t, int>& fds;
    ~Unpin() {
      for (auto& [ino, fd] : fds) ::close(fd);
    }
  } unpin{pinned};
  // With w.mu held: a step that destroys lines while the program runs
  // waits for it to have read them, the application held: lines written
  // and gone between two of its looks are nothing it could know.
  auto settle = [&] {
    if (state != kRunning) return;
    // A line not ended is no line to read yet, nor is one no file holds
    // any more (waiting for it took the whole bound).
    int n = static_cast<int>(w.InodeOf().size()) - (w.LineOpen() ? 1 : 0);
    launched = !Eventually([&] {
      // Lines that arrived before a kill are no look: a file destroyed
      // before the start's first is one gone while it was down to it.
      if (launched) {
        std::lock_guard lock(e.mu);
        if (!looked(launched_from)) return false;
      }
      auto got = Delivered(e, n);
      for (size_t k = 0; k < got.size(); ++k) {
        if (!got[k] && !(k < destroyed.size() && destroyed[k])) return false;
      }
      return true;
    }) && launched;
  };
  // Read, and its checkpoint there, before the first step.
  {
    std::lock_guard lock(w.mu);
    settle();
    look();
  }
  for (const auto& s : steps) {
    bool destroys = s.kind == Step::kCut || s.kind == Step::kCopyTruncate || s.kind == Step::kCompress ||
                    s.kind == Step::kDelete || s.kind == Step::kRemove || (s.kind == Step::kRename && compress_next) ||
                    ((s.kind == Step::kCopy || s.kind == Step::kCopyTruncate) && (compress_next || reuse_next));
    switch (s.kind) {
      case Step::kWrite:
      case Step::kUnended: {
        std::lock_guard lock(w.mu);
        w.Write(s.arg, s.kind == Step::kUnended);
        break;
      }
      case Step::kRate: w.SetRate(s.arg); break;
      case Step::kPause: std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(s.arg * 1000 * pause_scale))); break;
      case Step::kKill:
        if (state != kDown) {
          not_seen_gone();
          {
            std::lock_guard lock(e.mu);
            if (!e.checkins.empty()) killed.insert(e.checkins.back().status.started);
          }
          ::kill(pid, SIGKILL);
          ::waitpid(pid, nullptr, 0);
          state = kDown;
          ++interruptions;
          {
            std::lock_guard lock(w.mu);
            bound += read_again();
            down_from = w.InodeOf().size();
          }
          trace(true);
        }
        break;
      case Step::kStop:
        if (state == kRunning) {
          // Held once it has read what there is: its last look is the hold.
          std::lock_guard lock(w.mu);
          settle();
          ::kill(pid, SIGSTOP);
          held_from = w.InodeOf().size();
          state = kHeld;
          ++interruptions;
        }
        break;
      case Step::kResume:
        if (state == kHeld) ::kill(pid, SIGCONT);
        if (state == kDown) spawn();
        state = kRunning;
        cut_away.clear();
        back();
        break;
      case Step::kLaunch:
        // Not twice in a row: a file made and renamed away twice while no
        // start lived to its first look is one no program could tell from
        // those before it ran.
        if (state == kDown) spawn(/*wait=*/launched);
        cut_away.clear();
        back();
        break;
      case Step::kOlddir: break;  // the whole schedule's (see rotations)
      case Step::kRebuild: {
        agent::Config next;
        {
          std::lock_guard lock(e.mu);
          e.wanted.inputs[0].sourcetype = e.wanted.inputs[0].sourcetype == "a" ? "b" : "a";
          next = e.wanted;
        }
        // Running, built anew once its check-in says so; away, once it is back.
        // The input built anew goes on where the one before stands, with its
        // marks of what was read: the part of a cut file kept does not come
        // again, as with no rebuild. A file the one before held, removed or
        // renamed away since its last look, it reads on (through the one
        // before's descriptor, or found beside its name): no loss of a stop.
        if (state == kRunning) {
          Eventually([&] {
            auto c = e.LastCheckin();
            return c && c->config_hash == next.Hash();
          });
        }
        break;
      }
      case Step::kRestart:
        if (state == kHeld) ::kill(pid, SIGCONT);
        not_seen_gone();
        if (state != kDown) {
          ::kill(pid, SIGTERM);
          ::waitpid(pid, nullptr, 0);
          std::lock_guard lock(w.mu);
          bound += read_again();
        }
        spawn();
        cut_away.clear();
        back();
        ++interruptions;
        break;
      default: {
        std::lock_guard lock(w.mu);
        if (destroys) settle();
        pin();
        size_t lines = 0, kept_twice = 0;
        // Compressed while the program is down: the file the checkpoint
        // names, no longer holding it (cut since), is one removed to a
        // start, which cannot tell the archive for its own.
        // The packer runs on packed (path by default), a file as path is.
        auto pack = [&](const std::string& path, const Packer& packer, const std::string& packed = "") {
          std::optional<queue::Checkpoint> cp;
          for (const auto& [key, c] : CheckpointsOnDisk(dir / "state", true)) {
            if (key == queue::SourceKey("app", log)) cp = c;
          }
          struct stat st;
          if (state == kDown && cp && ::stat(path.c_str(), &st) == 0 && st.st_ino == cp->ino &&
              !CheckpointHolds(*cp, ReadText(path), cp->offset)) {
            destroyed_down = true;
          }
          sh(fmt::format(fmt::runtime(packer.pack), packed.empty() ? path : packed));
        };
        auto rotate = [&] {
          shift();
          if (compress_next && FileSize(rotation(2)) > 0) pack(rotation(2), *compress_next);
          compress_next = nullptr;
        };
        switch (s.kind) {
          case Step::kRename:
            // As logrotate's create with the application told to reopen.
            renamed_down = renamed_down || state == kDown;
            if (state != kDown) renamed_at = checkins_now();
            rotate();
            ::rename(log.c_str(), rotation(1).c_str());
            w.Reopen();
            break;
          case Step::kCopy:
          case Step::kCopyTruncate:
            if (::access(log.c_str(), F_OK) != 0) break;
            rotate();
            lines = lines_in(log).size();
            if (const Packer* p = std::exchange(reuse_next, nullptr);
                p && FileSize(rotation(2)) > 0 && !HeldOpenBy(state == kDown ? -1 : pid, rotation(2))) {
              // As the file system gives the new copy the inode the older
              // one's compression freed (one the program holds open stays
              // its): the archive made beside it first, as a packer does,
              // then the inode written anew and renamed.
              std::string moved = rotation(2), packing = rotations + "/.packing", freed = rotations + "/.freed";
              sh(fmt::format("cp -p {} {}", moved, packing));
              pack(moved, *p, packing);
              ::rename((packing + p->ext).c_str(), (moved + p->ext).c_str());
              ::rename(moved.c_str(), freed.c_str());
              out.alike += FileSize(freed) == FileSize(log);
              sh(fmt::format("cp -p {} {}", log, freed));
              ::rename(freed.c_str(), rotation(1).c_str());
            } else {
              sh(fmt::format("cp -p {} {}", log, rotation(1)));
            }
            if (s.kind == Step::kCopyTruncate) sh(fmt::format("truncate -s 0 {}", log));
            break;
          case Step::kCut: {
            if (::access(log.c_str(), F_OK) != 0) break;
            uint64_t size = FileSize(log);
            uint64_t to = s.arg == 0 ? 0 : LineEndFrom(log, std::max<uint64_t>(1025, size * s.arg / 100));
            if (to >= size) break;
            if (state == kDown) {
              bool corrupt = false;
              auto cps = queue::Checkpoints::Load(dir / "state/checkpoints.json", &corrupt);
              std::optional<queue::Checkpoint> cp;
              if (cps && !corrupt && cps->All().count(queue::SourceKey("app", log))) {
                cp = cps->All().at(queue::SourceKey("app", log));
              }
              struct stat st;
              if (!cp || ::stat(log.c_str(), &st) != 0 || cp->ino != st.st_ino) {
                unseen_cut = kUnreadFile;
              } else if (cp->offset <= to) {
                unseen_cut = kPastCheckpoint;
              }
              // The checkpoint is of what the file held before a truncation
              // (its first bytes are others now): of what it holds now the
              // program read nothing, and what is cut it never saw.
              auto holds = [&](const std::string& text, uint64_t at) { return CheckpointHolds(*cp, text, at); };
              if (unseen_cut == kOwed && !holds(ReadText(log), 0)) unseen_cut = kAfterTruncation;
              // A copy made before holds all up to the checkpoint, as the
              // program finds one: what was written after the copy and is
              // cut now is copytruncate's own loss, a complete copytruncate
              // to the program (also where the file was cut below the
              // checkpoint before, the program's reading of that not yet
              // written down).
              if (unseen_cut == kOwed) {
                for (const auto& p : family()) {
                  if (p != log && holds(ReadText(p), cp->offset)) unseen_cut = kCopyWindow;
                }
              }
            }
            auto before = lines_in(log);
            sh(fmt::format("truncate -s {} {}", to, log));
            lines = lines_in(log).size();
            kept_twice = lines;
            // The part kept was read: it comes once, but for the lines
            // within a mark's spacing of the cut (the program digests what
            // it read at a line end every 256 bytes, and more apart as the
            // file grows past 2 MiB), and all of it where the program,
            // down, has no marks.
            if (state != kDown) {
              std::string kept = ReadText(log);
              uint64_t window = 2 * std::max<uint64_t>(256, size / 2048) + 256;
              size_t near = 0;
              for (size_t at = kept.find('\n'); at != std::string::npos; at = kept.find('\n', at + 1)) {
                near += at + 1 + window > to;
              }
              kept_twice = near;
            }
            if (unseen_cut != kOwed) {
              cut_away.resize(w.InodeOf().size(), 0);
              for (size_t i = lines; i < before.size(); ++i) {
                if (before[i] >= 0 && static_cast<size_t>(before[i]) < cut_away.size()) cut_away[before[i]] = unseen_cut;
              }
            }
            break;
          }
          case Step::kCompress:
            if (FileSize(rotation(1)) > 0) pack(rotation(1), kPackers[s.arg]);
            break;
          case Step::kCompressNext: compress_next = &kPackers[s.arg]; break;
          case Step::kCompressReuse: reuse_next = &kPackers[s.arg]; break;
          case Step::kOneLength: w.OneLength(); break;
          case Step::kBlank: w.Blank(); break;
          case Step::kDelete: {
            std::string victim = s.arg == 2 ? log : rotation(1);
            if (s.arg == 0) {
              for (int k = 7; k >= 1; --k) {
                if (present(rotation(k))) {
                  victim = rotation(k);
                  break;
                }
              }
            }
            // The file the checkpoint names, renamed while it ran and not
            // looked at since: as for the file removed while it was down.
            if (struct stat vst; state == kDown && ::stat(victim.c_str(), &vst) == 0) past_last_read(victim, vst.st_ino);
            if (present(victim)) {
              if (state == kDown) destroyed_down = true;
              if (state != kDown) destroyed_at = checkins_now();
            }
            ::unlink(victim.c_str());
            for (const auto& p : kPackers) ::unlink((victim + p.ext).c_str());
            break;
          }
          case Step::kRemove: {
            struct stat st;
            if (::stat(log.c_str(), &st) != 0) break;
            if (state == kDown) past_last_read(log, st.st_ino);
            ::unlink(log.c_str());
            if (state != kDown) destroyed_at = checkins_now();
            if (state == kDown) {
              w.Close();
              quiet = true;
              destroyed_down = true;
            }
            break;
          }
          case Step::kCreate:
            w.Reopen();
            quiet = false;
            break;
          default: break;
        }
        // A copy is not read twice; a cut's part kept is said above.
        bound += kept_twice;
        if (w.Unlinked() && !quiet) w.Reopen();
        break;
      }
    }
    std::lock_guard lock(w.mu);
    look();
    unseen_cut = kOwed;
  }
  // The end: the program runs, the application stops, and everything not
  // destroyed arrives; then the status says what it lost.
  if (state == kHeld) ::kill(pid, SIGCONT);
  if (state == kDown) spawn();
  state = kRunning;
  back();
  w.Stop();
  {
    std::lock_guard lock(w.mu);
    w.Write(10);
    look();
  }
  int n = w.Written();
  out.lines = n;
  // Owed, or why not.
  auto owed = [&](int k) {
    std::lock_guard lock(w.mu);
    if (!destroyed[static_cast<size_t>(k)]) return kOwed;
    if (!seen.count(w.InodeOf()[static_cast<size_t>(k)])) return kUnreadFile;
    return static_cast<Unknowable>(unseen[static_cast<size_t>(k)]);
  };
  // Settled: every line still on disk in; or nothing new for a while with
  // the program's last two reports saying it has nothing left to read.
  size_t last_events = 0;
  auto last_change = std::chrono::steady_clock::now();
  auto until = last_change + 120s;
  std::vector<char> got;
  while (std::chrono::steady_clock::now() < until) {
    got = Delivered(e, n);
    bool all = true;
    for (int k = 0; k < n; ++k) all = all && (got[static_cast<size_t>(k)] || destroyed[static_cast<size_t>(k)]);
    if (all) break;
    size_t now = e.Events();
    if (now != last_events) {
      last_events = now;
      last_change = std::chrono::steady_clock::now();
    }
    bool idle = false;
    {
      std::lock_guard lock(e.mu);
      idle = e.checkins.size() >= 2;
      for (size_t i = e.checkins.size() >= 2 ? e.checkins.size() - 2 : 0; i < e.checkins.size(); ++i) {
        for (const auto& in : e.checkins[i].status.inputs) idle = idle && in.lag_bytes == 0;
      }
    }
    if (idle && std::chrono::steady_clock::now() - last_change > 4s) break;
    std::this_thread::sleep_for(50ms);
  }
  // A last report after the reading is done, for the notes.
  std::string notes = StopAndTakeNotes(e, pid, n, got);
  bool said = notes.find("lost") != std::string::npos || notes.find("cut lines") != std::string::npos;
  std::vector<int> silent, unsaid;
  // A removal's owed lines are said only by a note of the file from a byte
  // at or before theirs.
  std::vector<uint64_t> said_from;
  for (size_t at = notes.find(log + ": the lines after byte "); at != std::string::npos;
       at = notes.find(log + ": the lines after byte ", at + 1)) {
    said_from.push_back(std::strtoull(notes.c_str() + at + log.size() + 23, nullptr, 10));
  }
  for (const auto& [k, at] : removed_owed) {
    if (got[static_cast<size_t>(k)] || owed(k) != kOwed) continue;
    if (std::none_of(said_from.begin(), said_from.end(), [&](uint64_t from) { return from <= at; })) {
      unsaid.push_back(k);
    }
  }
  for (int k = 0; k < n; ++k) {
    if (got[static_cast<size_t>(k)]) continue;
    if (!destroyed[static_cast<size_t>(k)]) {
      silent.push_back(k);
    } else if (Unknowable why = owed(k); why != kOwed) {
      ++out.unowed;
      ++out.unowed_by[why];
    } else if (!said) {
      unsaid.push_back(k);
    }
  }
  std::sort(unsaid.begin(), unsaid.end());
  unsaid.erase(std::unique(unsaid.begin(), unsaid.end()), unsaid.end());
  auto ranges = [](const std::vector<int>& v) {
    std::string s;
    for (size_t i = 0; i < v.size() && i < 2000; ++i) {
      size_t j = i;
      while (j + 1 < v.size() && v[j + 1] == v[j] + 1) ++j;
      s += fmt::format("{}{}", s.empty() ? "" : ",", i == j ? fmt::format("{}", v[i]) : fmt::format("{}-{}", v[i], v[j]));
      i = j;
    }
    return s;
  };
  size_t events = e.Events(), distinct = static_cast<size_t>(std::count(got.begin(), got.end(), 1));
  out.twice = events >= distinct ? events - distinct : 0;
  size_t allowed = bound + 5000 * static_cast<size_t>(interruptions);
  std::string again = SaidAgain(e, killed);
  // Said of a file gone while the program was stopped: one was, or one was
  // renamed away then (its rotation gone since).
  bool false_removal =
      (!destroyed_down && notes.find("it was removed while the agent was stopped") != std::string::npos) ||
      (!destroyed_down && !renamed_down && notes.find("it was rotated while the agent was stopped") != std::string::npos);
  if (!silent.empty()) {
    out.why = fmt::format("{} of {} lines still on disk never arrived: {}", silent.size(), n, ranges(silent));
  } else if (!again.empty()) {
    out.why = "a loss said again: " + again;
  } else if (false_removal) {
    out.why = "a file said gone while the program was stopped, though none was destroyed or renamed while it was down";
  } else if (!unsaid.empty()) {
    out.why = fmt::format("{} of {} lines destroyed unread and the input says no loss: {}", unsaid.size(), n,
                          ranges(unsaid));
  } else if (out.twice > allowed) {
    out.why = fmt::format("{} lines came twice, more than the {} the steps allow", out.twice, allowed);
  }
  if (!out.why.empty()) out.why += "\nnotes:\n" + notes + "agent:\n" + ReadText(dir / "agent.out").substr(0, 4000);
  return out;
}

// The lines not owed by each Unknowable kind, "; N why" each.
std::string UnowedByKind(const std::array<int, kUnknowableKinds>& by) {
  std::string out;
  for (int k = 1; k < kUnknowableKinds; ++k) out += fmt::format("; {} {}", by[k], kUnknowableNames[k]);
  return out;
}

// Removes steps from a failing schedule while it still fails: halves, then
// quarters, down to single steps, again until none goes, or until the time
// is up. Gives the shortest that failed, and how it failed.
std::pair<std::vector<Step>, std::string> Shrink(std::vector<Step> steps, std::string why,
                                                 const std::function<std::string(const std::vector<Step>&)>& fails,
                                                 std::chrono::steady_clock::time_point until) {
  for (bool progress = true; progress && std::chrono::steady_clock::now() < until;) {
    progress = false;
    for (size_t chunk = std::max<size_t>(1, steps.size() / 2); chunk >= 1; chunk /= 2) {
      for (size_t i = 0; i + chunk <= steps.size() && std::chrono::steady_clock::now() < until;) {
        std::vector<Step> fewer = steps;
        fewer.erase(fewer.begin() + static_cast<ptrdiff_t>(i), fewer.begin() + static_cast<ptrdiff_t>(i + chunk));
        if (std::string w = fails(fewer); !w.empty()) {
          steps = std::move(fewer);
          why = std::move(w);
          progress = true;
        } else {
          i += chunk;
        }
      }
      if (chunk == 1) break;
    }
  }
  return {steps, why};
}

// Schedules that failed once, run first as they were shrunk: a cut that
// kept the first KiB and grew past the read point between two looks (down
// and held, see ACutThatKeepsTheFirstKiBAndGrowsPastTheReadPointLosesNoLine);
// the file the checkpoint names removed (compressed) and a copy of the next
// one made, all while it was down; a cut below the read point while it was
// held, then a copytruncate; a cut written again to the very size it had;
// two rotations between two looks; a file empty at the hold, then written,
// copied and cut; two copytruncates while it was held; while it was away,
// a cut past its read point (what it took kept in a copy or not), a cut
// long after a copy and a cut of what came after a truncation, which it
// cannot know of; and, held, a copy, a cut past the read point, then a
// copytruncate (the older copy holds what the cut took), and a cut to 0
// written on and copytruncated (the copy begins otherwise than the file);
// and a cut below a copy it read before a kill, then one while it was
// down (copytruncate's window to it); and a cut to 0 written on, copied and
// renamed between two looks (the copy holds nothing the file does not);
// and, while it was down, a cut past the checkpoint, then the copy that
// held what it took removed; and, held, a cut below the read point, then a
// copy and a rename (the copy, found as a rotation made while held, was
// read a second time as the cut's copy); and, while it was down, a copy, a
// cut above the checkpoint and a rename (the cut file, found under its
// rotation's name, looked for its copy under that name, not the log's);
// and, down or held, lines of one length that end alike cut to a line end
// past 10 % and written past the read point (the 64 bytes before it alike);
// and, running, a cut to half, with a copy or without (the part it kept
// was read from the start again); and, held, two renames each compressed
// at once (the file between was gzip before it was looked at); and, down,
// a copy, lines past it and the file removed (read on from the copy, the
// lines after it went unsaid); and, killed after its configuration ran and
// before its first checkpoint, the file renamed while it was down (the
// rotation was never read); and, running, a copytruncate, a rename and a
// copy of the new file between two looks (the copy, found after the
// truncation's copy, was read whole before the new file was opened, and
// the file then too); and a cut written on and copied just before a kill
// (at the start the copy of the file at the name was read whole, then the
// file); and, held, a rename and the new file written, copied and cut (the
// copy read whole and the cut file from its start: what the cut kept came
// twice; found with the application writing through a pause, here written
// at once, so that it fails at any pause scale); and, running, after a
// pause (its reading at rest), a cut, a copytruncate and a rename between
// two looks (the copy of what the cut kept, read whole as a rotation); and
// the first start, the file written before it renamed as soon as its
// configuration ran (its first look came after: the file the name held
// when it started was never read); and, running, a rename and lines
// written to the new file just before a kill, that file removed while it
// was down (the program's disk held no trace of it: its lines were owed a
// note no start could give); and, running, a cut to half and a kill before
// a commit past it (the checkpoint on disk stands past the file's end, or,
// the file written past it again, no longer holds there: a start reads
// what the cut kept again, with no marks to tell it by); and, killed with
// the application between two writes of one line, the file removed while
// it was down with nothing at its name, lines written to it while down or
// not (what its last read found past the checkpoint went unsaid); and,
// running, a line not ended cut away with no copy (it was seen, and went
// unsaid); and, while it was down, a cut, lines written and the file
// removed (the generator's bound: they came after its last read); and a
// start whose first check-in brought a new configuration (changed while it
// was down, or on trial at the kill), the file cut while it was down (the
// loss its first look found after that check-in took the status was never
// said: the input built anew stood past it); and, running, the file
// removed (lines written just before or not) and a new configuration
// before the input looked again, held or not (the input built anew took
// the removed file's checkpoint for a file removed while it was stopped);
// and, running, a cut and a new configuration before the input looked
// again (the input built anew took it for a truncation while it was
// stopped: a false loss and the kept part read again); and, held, a
// rename, lines at the new name, a copy of that file and its removal, and
// a new configuration once it is back (the input built anew took the
// reader's first pass, which had not looked at the folder, for its stop,
// and the copy made before it for one read); and, running, lines written
// and the file renamed just before a kill, then that rotation deleted and
// the file at the name removed while it was down (the lines past its last
// read were owed a note no start could give: the generator's own fault);
// and, running, two copies and then a cut (the copy not taken for the
// cut's was read again from the cut when the file grew); and, running, a
// copytruncate, lines and a rename, then while it was down a rotation that
// compressed the file the checkpoint names, cut since (to a start it was
// removed, the archive no copy it can tell: the generator's own fault);
// and, held, a cut below the read point, a rename and a new configuration,
// then a compression and a kill (the input built anew stood where the cut
// left it, with no record: a start said the file rotated and removed);
// and, running, a line not ended, a cut that kept the first KiB and a
// copytruncate between two looks (the copy, of what the cut kept, holds
// none of the line it saw: its loss went unsaid); and the file removed
// while it was down, then made again and renamed before the next look (a
// name with no file at the start: its rotation was never read); and lines
// written while it was down, cut away and the file removed (owed a note no
// start could give: the generator's own fault); and the file removed
// after a launch whose lines had all arrived before its kill (the settle
// before the removal took that for the start's first look: the
// generator's own fault); and a launch killed before its first look, the
// file copytruncated and the copy deleted while it was down (no state of
// the program named the file, seen only after, cut in place: the
// generator's own fault); and, running, a cut below the read point it
// looked at, then a cut lower and lines past where it stood and a new
// configuration before it looked again (where it stood, taken for the
// input built anew, digested the new lines at that offset, not those read:
// it held, and they were skipped as read, unsaid); and, while it was
// down, a cut to 0, then a start and, down again, lines, a copytruncate
// and perhaps a rename (the start stood at the empty file's start, which
// any bytes fit: the file looked as it was, and the copy went unread and
// unsaid); and a rename let go read to its end, then a kill and a rotation
// that moved it on while it was down (its checkpoint, marked heard, was
// dropped at the start since another file had its name: the file was read
// whole again as a rotation made since the stop), also into an olddir (the
// start looked for it beside its name only); and, running, a copy of
// where the file stood, zipped (stamped anew) and moved up by a
// copytruncate whose copy went before it looked (the old copy, taken for
// the rest of a cut, was read again from the last mark before its end);
// and a start's checkpoint at 0 of a file it then read, renamed away and
// let go, taken for the copy made later on that file's inode (the copy
// was passed over as read before: 300 lines lost unsaid), also after a
// rebuilt input's cut to 0 and a steady writer's rename (26,550 lines).
constexpr const char* kFoundSchedules[] = {
    "cut 90; write 12000",
    "rename; kill; compress; write 12000; copy; cut 0",
    "stop; cut 10; write 20; copytruncate",
    "copytruncate; write 300; cut 90; write 20",
    "rename; write 12000; rename",
    "rename; stop; write 300; copytruncate",
    "copytruncate; stop; write 20; copytruncate",
    "stop; copytruncate; write 3000; copytruncate",
    "kill; copy; write 12000; cut 0",
    "copytruncate; kill; write 3000; cut 50",
    "stop; write 3000; copy; cut 90",
    "write 12000; kill; cut 90",
    "stop; write 12000; copy; cut 90; copytruncate",
    "rate 20000; stop; cut 0; pause 2000; copytruncate",
    "copy; cut 10; kill; write 300; cut 50",
    "cut 0; write 12000; copy; rename",
    "kill; write 12000; copy; cut 90; delete 0",
    "write 12000; write 12000; stop; cut 50; pause 30000; copy; rename",
    "kill; write 3000; copy; cut 90; rename",
    "one-length; write 3000; kill; cut 10; write 12000",
    "one-length; write 3000; stop; cut 10; write 12000",
    "write 3000; cut 50; write 300",
    "copy; cut 50; write 300",
    "stop; write 3000; rename; compress; write 3000; rename; compress; resume",
    "kill; copy; write 300; delete 2",
    "launch; kill; rename; resume",
    "launch; kill; rename; write 300; launch; kill; rename; resume",
    "copytruncate; rename; write 300; copy",
    "cut 10; write 12000; copy; kill",
    "rename; stop; write 12000; copy; cut 90; write 3000",
    "pause 30000; cut 10; copytruncate; rename",
    "launch; rename",
    "rename; write 300; kill; delete 2",
    "write 12000; cut 50; kill",
    "write 12000; cut 90; write 12000; kill",
    "unended 300; pause 30000; kill; remove; resume",
    "unended 300; pause 30000; kill; write 300; remove; resume",
    "unended 300; cut 50",
    "kill; cut 0; write 3000; remove",
    "kill; cut 0; resume; rebuild",
    "kill; cut 0; resume; restart",
    "write 300; remove; pause 150000; kill; copy; resume",
    "write 12000; rebuild; cut 90",
    "cut 90; rebuild",
    "rename; delete 0; rebuild",
    "copytruncate; create; rate 20000; copy; pause 100; rebuild; compress-next",
    "kill; write 20; rebuild; cut 10",
    "rebuild; kill; cut 90; write 300; cut 90",
    "remove; stop; rebuild",
    "remove; rebuild; stop",
    "write 300; remove; rebuild",
    "write 12000; stop; rename; unended 300; rebuild; copy; remove",
    "write 3000; rename; kill; delete 0; remove",
    "copy; copy; cut 10",
    "copytruncate; write 20; rename; compress-next; kill; rename",
    "stop; write 20; cut 90; rename; resume; rebuild; compress; kill; write 300",
    "unended 3000; cut 90; copytruncate",
    "kill; cut 0; unended 300; copytruncate; remove",
    "write 12000; rename; rebuild; restart",
    "kill; remove; resume; write 300; rename",
    "kill; write 300; cut 50; remove",
    "kill; launch; remove",
    "launch; kill; copytruncate; delete 1",
    "cut 90; pause 30000; cut 50; write 3000; rebuild; one-length; one-length",
    "kill; cut 0; resume; kill; write 12000; copytruncate",
    "kill; cut 0; resume; kill; write 12000; copytruncate; rename",
    "write 300; write 3000; rename; pause 120000; kill; write 20; copy",
    "write 12000; rename; rebuild; copy; restart",
    "olddir; write 300; write 3000; rename; pause 120000; kill; write 20; copy",
    "one-length; copy; write 3000; compress zip; copytruncate; delete 1",
    "rebuild; kill; copytruncate; resume; write 300; rename; stop; write 300; compress-reuse; copytruncate",
    "copy; rebuild; copy; cut 90; rebuild",
    "rebuild; cut 0; rebuild; rate 3000; pause 30000; rename; stop; pause 30000; compress-reuse bzip2; copytruncate",
};

// Generated rotation schedules against the program: each holds (see
// RunSchedule). A fixed seed for a bounded time here; scripts/generators-long
// runs it long with a random seed. ORVANEL_GEN_SEED and ORVANEL_GEN_SECONDS
// set the seed and the time, ORVANEL_ROTATION_PAUSE_SCALE how much of each
// pause is slept; ORVANEL_ROTATION_SCHEDULE runs one schedule as a failure
// printed it.
TEST(AgentProcess, GeneratedRotationSchedulesDeliverEveryLineOrSayTheLoss) {
  const char* bin = std::getenv("ORVANEL_AGENT_BINARY");
  if (!bin) GTEST_SKIP() << "ORVANEL_AGENT_BINARY not set";
  ASSERT_EQ(std::system("command -v gzip xz bzip2 zstd lz4 zip unzip truncate cp >/dev/null"), 0);
  auto env = [](const char* name, const char* dflt) {
    const char* v = std::getenv(name);
    return std::string(v && *v ? v : dflt);
  };
  // Its first schedule ends as cron rotates, held across two rotations.
  auto gen = testutil::GenFromEnv(17, 1, std::chrono::seconds(10));
  const uint64_t seed = gen.seed;
  const double seconds = std::chrono::duration<double>(gen.time).count();
  double scale = std::atof(env("ORVANEL_ROTATION_PAUSE_SCALE", "0.02").c_str());
  auto fails = [&](const std::vector<Step>& steps) { return RunSchedule(bin, steps, scale).why; };
  auto report = [&](const std::string& origin, std::vector<Step> steps, std::string why) {
    auto [shrunk, last] = Shrink(std::move(steps), std::move(why), fails,
                                 std::chrono::steady_clock::now() + std::chrono::seconds(static_cast<int>(
                                                                        std::max(120.0, seconds * 4))));
    ADD_FAILURE() << origin << ", shrunk to " << shrunk.size() << " steps:\n  ORVANEL_ROTATION_SCHEDULE='"
                  << Describe(shrunk) << "'\n" << last;
  };
  if (std::string one = env("ORVANEL_ROTATION_SCHEDULE", ""); !one.empty()) {
    auto steps = Parse(one);
    ASSERT_TRUE(steps) << one;
    Held h = RunSchedule(bin, *steps, scale);
    EXPECT_EQ(h.why, "") << Describe(*steps);
    std::printf("rotation schedule: %d lines, %zu twice%s\n", h.lines, h.twice, UnowedByKind(h.unowed_by).c_str());
    return;
  }
  for (const char* found : kFoundSchedules) {
    Held h = RunSchedule(bin, *Parse(found), scale);
    EXPECT_EQ(h.why, "") << found;
  }
  gen.until = std::chrono::steady_clock::now() + gen.time;  // the found schedules' time is not the budget's
  int runs = 0, cron = 0, alike = 0;
  size_t most_twice = 0;
  int unowed = 0;
  int64_t lines = 0;
  std::array<int, kUnknowableKinds> unowed_by{};
  auto started = std::chrono::steady_clock::now();
  for (uint64_t i = 0; gen.More(i); ++i) {
    uint64_t s = seed + i;
    auto steps = Schedule(s, 4 + static_cast<int>(s % 9));
    Held h = RunSchedule(bin, steps, scale);
    ++runs;
    cron += std::any_of(steps.begin(), steps.end(), [](const Step& x) { return x.kind == Step::kCompressReuse; });
    alike += h.alike;
    most_twice = std::max(most_twice, h.twice);
    unowed += h.unowed;
    lines += h.lines;
    for (int k = 0; k < kUnknowableKinds; ++k) unowed_by[k] += h.unowed_by[k];
    if (!h.why.empty()) {
      report(fmt::format("seed {} (ORVANEL_GEN_SEED={} ORVANEL_GEN_SECONDS=0 runs it alone): {}", s, s,
                         Describe(steps)),
             steps, h.why);
      break;
    }
  }
  std::printf("rotation schedules: seed %llu, %d run, at most %zu lines twice, %d lines unknowable (written and "
              "destroyed while the program was away or held)\n",
              static_cast<unsigned long long>(seed), runs, most_twice, unowed);
  std::printf("rotation schedules: %lld lines written in %.0f s%s\n", static_cast<long long>(lines),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
              UnowedByKind(unowed_by).c_str());
  std::printf("rotation schedules: %d ending as cron rotates, %d copies made on the inode of one as long as them\n",
              cron, alike);
}


// A cut below the read point that kept the file's start, seen while the
// program ran (or held across it, lines written before the cut), nothing
// queued after it: the checkpoints on disk come to stand at the cut, so a
// kill -9 and a start read on from there and send no line twice (the part
// the cut kept came back whole before).
TEST(AgentProcess, ACutBelowTheReadPointIsWrittenDownAndAStartAfterAKillSendsNothingTwice) {
  const char* bin = std::getenv("ORVANEL_AGENT_BINARY");
  if (!bin) GTEST_SKIP() << "ORVANEL_AGENT_BINARY not set";
  struct Case {
    const char* name;
    bool held;  // SIGSTOP across the writes and the cut
  };
  const Case cases[] = {{"running", false}, {"held across the cut", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Engine e;
    testutil::TempDir dir("agentcutdown");
    AgentRun run = PrepareAgentRun(e, dir, bin);
    run.so.env["ORVANEL_AGENT_CHECKIN_MS"] = "300";
    const std::string& log = run.log;
    int n = 0;
    auto write = [&](int lines) {
      std::string text;
      for (int i = 0; i < lines; ++i) text += fmt::format("n={}\n", n++);
      Append(log, text);
    };
    write(2000);
    pid_t pid = testutil::Spawn(run.argv, run.so);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(Eventually([&] { return e.Events() >= 2000; })) << ReadText(dir / "agent.out");
    if (c.held) {
      ::kill(pid, SIGSTOP);
      write(20);
    }
    uint64_t cut = LineEndFrom(log, FileSize(log) * 9 / 10);
    ASSERT_EQ(::truncate(log.c_str(), static_cast<off_t>(cut)), 0);
    if (c.held) ::kill(pid, SIGCONT);
    // Lines n= up to the cut were all read before it (or, held, read after it from what it kept).
    auto stands_at_cut = [&] {
      for (const auto& [key, cp] : CheckpointsOnDisk(dir / "state", false)) {
        if (key == queue::SourceKey("app", log) && cp.offset == cut) return true;
      }
      return false;
    };
    EXPECT_TRUE(Eventually(stands_at_cut)) << "the checkpoint on disk stands at the cut";
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    size_t before = e.Events();
    int kept = 0;
    for (int i = 0, at = 0; at < static_cast<int>(cut); ++i, ++kept) at += static_cast<int>(fmt::format("n={}\n", i).size());
    write(300);
    pid = testutil::Spawn(run.argv, run.so);
    ASSERT_GT(pid, 0);
    int last = n;
    // What arrives after the start: the 300 lines, none of the kept ones.
    bool all = Eventually([&] {
      auto raw = e.Raw();
      for (int i = last - 300; i < last; ++i) {
        if (!raw.count(fmt::format("n={}", i))) return false;
      }
      return true;
    });
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    EXPECT_TRUE(all) << ReadText(dir / "agent.out");
    EXPECT_EQ(e.Events() - before, 300u) << "the " << kept << " lines the cut kept sent again";
  }
}

// Two copytruncates while the reader rests (collection stopped) and before
// the commit of what it had read, then a kill; the copy the checkpoint
// stands in is removed while the agent is down. The newer copy holds lines
// the reader never saw, though it is older than the commit's writes: they
// arrive.
TEST(AgentProcess, ReadsARotationMadeBetweenItsLastReadAndItsLastCommit) {
  const char* bin = std::getenv("ORVANEL_AGENT_BINARY");
  if (!bin) GTEST_SKIP() << "ORVANEL_AGENT_BINARY not set";
  ASSERT_EQ(::access("/usr/sbin/logrotate", X_OK), 0) << "logrotate is in scripts/apt-packages.txt";
  Engine e;
  testutil::TempDir dir("agentlook");
  AgentRun run = PrepareAgentRun(e, dir, bin);
  const std::string& log = run.log;
  std::atomic<bool> hold{false};
  std::atomic<int> refused{0};
  {
    // Actions and the status come with the check-ins: at their shortest pace.
    std::lock_guard lock(e.mu);
    e.wanted.settings.checkin_s = 10;
    e.on_events = [&](const std::vector<agent::Event>&) -> Answer {
      if (!hold) return {200, ""};
      ++refused;
      return {503, R"({"error":"busy","kind":"busy"})", {{"Retry-After", "1"}}};
    };
  }
  std::ofstream(dir / "rotate.conf") << log << " {\n  copytruncate\n  rotate 9\n  nocompress\n  missingok\n}\n";
  int n = 0;
  auto collection = [&] {
    auto c = e.LastCheckin();
    return c ? c->status.collection : std::string("?");
  };
  pid_t pid = testutil::Spawn(run.argv, run.so);
  ASSERT_GT(pid, 0);
  AppendLines(log, &n, 300);
  ASSERT_TRUE(Eventually([&] { return e.Raw().size() == 300; })) << ReadText(dir / "agent.out");
  // Read, queued, not yet taken; then the reader rests.
  hold = true;
  AppendLines(log, &n, 100);
  ASSERT_TRUE(Eventually([&] { return refused > 0; }));
  {
    std::lock_guard lock(e.mu);
    e.actions_once = {{"stop", "stop_collection"}};
  }
  ASSERT_TRUE(Eventually([&] { return collection() == "stopped"; }));
  ASSERT_EQ(Logrotate(dir, "rotate.conf"), 0);
  AppendLines(log, &n, 100);
  ASSERT_EQ(Logrotate(dir, "rotate.conf"), 0);
  // The batch taken: its commit writes the cursor and the checkpoints, both
  // after the rotations.
  uint64_t read_bytes = 0;
  for (int i = 0; i < 400; ++i) read_bytes += fmt::format("n={}\n", i).size();
  hold = false;
  ASSERT_TRUE(Eventually([&] {
    bool corrupt = false;
    auto cps = queue::Checkpoints::Load(dir / "state/checkpoints.json", &corrupt);
    if (!cps || corrupt) return false;
    auto it = cps->All().find(queue::SourceKey("app", log));
    return e.Raw().size() == 400 && it != cps->All().end() && it->second.offset == read_bytes;
  })) << ReadText(dir / "agent.out");
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // The copy of what the checkpoint stood in goes; the newer copy stays.
  ASSERT_EQ(::unlink((log + ".2").c_str()), 0);
  AppendLines(log, &n, 50);
  {
    std::lock_guard lock(e.mu);
    e.actions_once = {{"start", "start_collection"}};
  }
  pid = testutil::Spawn(run.argv, run.so);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(AwaitEveryLine(e, pid, n, dir / "agent.out"), "");
  auto raw = e.Raw();
  EXPECT_EQ(raw.size(), static_cast<size_t>(n)) << "lines that were never written";
}

// An input that starts at the end of its files, whose name the agent could
// not write to its list of inputs run: killed after reading, the file
// rotated by a rename while it is down, it reads the new file from its
// start (the input's checkpoints tell that it ran), not from its end.
TEST(AgentProcess, AnInputWhoseStartWasNotWrittenDownStillReadsNewFilesWhole) {
  const char* bin = std::getenv("ORVANEL_AGENT_BINARY");
  if (!bin) GTEST_SKIP() << "ORVANEL_AGENT_BINARY not set";
  Engine e;
  testutil::TempDir dir("agentstarted");
  AgentRun run = PrepareAgentRun(e, dir, bin);
  const std::string& log = run.log;
  {
    std::lock_guard lock(e.mu);
    e.wanted.inputs[0].start_at = "end";
  }
  // The list's next version cannot be made: a folder stands in its way.
  ASSERT_EQ(::mkdir((dir / "state").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((dir / "state/inputs-started.new").c_str(), 0700), 0);
  Append(log, "before the start\n");
  pid_t pid = testutil::Spawn(run.argv, run.so);
  ASSERT_GT(pid, 0);
  // Lines until one comes: the input has taken its first look.
  ASSERT_TRUE(Eventually([&] {
    Append(log, "warming\n");
    std::this_thread::sleep_for(50ms);
    return e.Events() > 0;
  })) << ReadText(dir / "agent.out");
  int n = 0;
  AppendLines(log, &n, 100);
  ASSERT_TRUE(Eventually([&] { return MissingLines(e.Raw(), n).empty(); })) << ReadText(dir / "agent.out");
  ASSERT_NE(::access((dir / "state/checkpoints.json").c_str(), F_OK), -1);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  AppendLines(log, &n, 20);
  ASSERT_EQ(::rename(log.c_str(), (log + ".1").c_str()), 0);
  AppendLines(log, &n, 30);
  pid = testutil::Spawn(run.argv, run.so);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(AwaitEveryLine(e, pid, n, dir / "agent.out"), "");
}

// Takes every byte left on the file system at dir: a file written until
// the disk refuses more. Gives whether it came to that.
bool FillDisk(const std::string& dir) {
  int fd = ::open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::string block(4096, 'x');
  bool full = false;
  for (int i = 0; i < 1 << 20 && !full; ++i) full = ::write(fd, block.data(), block.size()) < 0 && errno == ENOSPC;
  ::close(fd);
  struct statvfs vs;
  return full && ::statvfs(dir.c_str(), &vs) == 0 && vs.f_bavail == 0;
}

// A file's first batch is acknowledged while the disk under the agent's
// state is full: the checkpoints that would know the file cannot be
// written (whatever the room held back for them, or with it taken too),
// the cursor's log still takes a line. Killed then, the file renamed away
// and written on while the agent is down: every line arrives, the rotated
// copy's rest too.
TEST(AgentProcess, AFilesFirstBatchStaysQueuedWhileItsCheckpointsCannotBeWritten) {
  const char* bin = std::getenv("ORVANEL_AGENT_BINARY");
  if (!bin) GTEST_SKIP() << "ORVANEL_AGENT_BINARY not set";
  struct Case {
    const char* name;
    bool room_taken;  // the room held back for the checkpoints is gone too
  };
  for (const Case& c : {Case{"the room held back is there", false}, Case{"the room held back is gone too", true}}) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir("agentfull");
    std::string said = testutil::InChild([&]() -> std::string {
      if (::unshare(CLONE_NEWNS) != 0) return "skip: no mount namespace";
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
      std::string small = dir / "small";
      ::mkdir(small.c_str(), 0700);
      if (::mount("none", small.c_str(), "tmpfs", 0, "size=1m") != 0) return "skip: no tmpfs";
      Engine e;
      AgentRun run = PrepareAgentRun(e, dir, bin);
      std::string state = small + "/state";
      run.argv[5] = state;
      std::string warm = dir / "warm.log", log = dir / "app.log";
      std::atomic<bool> hold{false};
      std::atomic<int> refused{0};
      {
        std::lock_guard lock(e.mu);
        e.wanted.inputs[0].paths = {dir / "*.log"};
        e.on_events = [&](const std::vector<agent::Event>&) -> Answer {
          if (!hold) return {200, ""};
          ++refused;
          return {503, R"({"error":"busy","kind":"busy"})", {{"Retry-After", "1"}}};
        };
      }
      int n = 0;
      auto out = [&] { return ReadText(dir / "agent.out"); };
      // Another file first: the cursor's log and the checkpoints are there.
      AppendLines(warm, &n, 10);
      pid_t pid = testutil::Spawn(run.argv, run.so);
      if (!Eventually([&] {
            return e.Raw().size() == 10 && !ReadText(state + "/checkpoints.json").empty() &&
                   !ReadText(state + "/queue/committed").empty();
          })) {
        return "the first file never arrived\n" + out();
      }
      // The new file's first lines queued while the engine is busy.
      hold = true;
      AppendLines(log, &n, 20);
      if (!Eventually([&] { return refused > 0; })) return "nothing was sent\n" + out();
      if (c.room_taken) ::unlink((state + "/checkpoints.room").c_str());
      if (!FillDisk(small)) return "the disk never filled";
      size_t cursor = ReadText(state + "/queue/committed").size();
      hold = false;
      // Acknowledged, and the commit made what it could.
      if (!Eventually([&] {
            return e.Raw().size() == 30 && (ReadText(state + "/queue/committed").size() > cursor ||
                                            out().find("the checkpoints cannot be written") != std::string::npos);
          })) {
        return "the batch never went\n" + out();
      }
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      // While it is down: more lines, a rotation by rename, a new file, and
      // room again.
      AppendLines(log, &n, 30);
      ::rename(log.c_str(), (log + ".1").c_str());
      AppendLines(log, &n, 10);
      ::unlink((small + "/filler").c_str());
      std::string before = out();
      run.so.out = dir / "agent-again.out";
      pid = testutil::Spawn(run.argv, run.so);
      bool all = Eventually([&] { return e.Raw().size() == static_cast<size_t>(n); });
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
      auto raw = e.Raw();
      std::vector<int> missing = MissingLines(raw, n);
      ::umount2(small.c_str(), MNT_DETACH);
      if (!all || !missing.empty()) {
        return fmt::format("{} of {} missing, first {}, last {}\n{}{}", missing.size(), n,
                           missing.empty() ? -1 : missing[0], missing.empty() ? -1 : missing.back(), before, out());
      }
      if (raw.size() != static_cast<size_t>(n)) return "lines that were never written";
      return "ok";
    });
    if (said.rfind("skip", 0) == 0) GTEST_SKIP() << said;
    EXPECT_EQ(said, "ok");
  }
}
}  // namespace
}  // namespace orvanel::agentd

namespace orvanel::agentd {
namespace {

// Through a real proxy (tinyproxy, CONNECT): the local setting of agent.json
// carries the agent; a group's proxy that cannot reach the engine is left
// for the local one, and the report says which it wants and why not.
TEST(Agent, GoesThroughItsProxyAndFallsBackFromAGroupsThatFails) {
  if (::access("/usr/bin/tinyproxy", X_OK) != 0) GTEST_SKIP() << "no tinyproxy";
  Engine e;
  testutil::TempDir dir("proxy");
  // tinyproxy binds its port itself: a claimed one, not a held one let go
  // first, which any outgoing connection of the machine could take meanwhile.
  const int proxy_port = testutil::FreePort();
  ASSERT_GT(proxy_port, 0);
  testutil::HeldPort dead;
  std::ofstream(dir / "tinyproxy.conf") << "Port " << proxy_port << "\nListen 127.0.0.1\nAllow 127.0.0.1\n"
                                        << "Timeout 30\nMaxClients 20\nLogFile \"" << dir / "tinyproxy.log" << "\"\n"
                                        << "LogLevel Connect\nPidFile \"" << dir / "tinyproxy.pid" << "\"\n";
  testutil::SpawnOptions so;
  so.out = dir / "tinyproxy.out";
  pid_t proxy = testutil::Spawn({"tinyproxy", "-d", "-c", dir / "tinyproxy.conf"}, so);
  ASSERT_GT(proxy, 0);
  ASSERT_TRUE(testutil::WaitPort(proxy_port));
  std::string local = fmt::format("http://127.0.0.1:{}", proxy_port);
  {
    Running r(e, [&](AgentFile& f, RunOptions&) { f.proxy = local; });
    std::string log = r.dir / "app.log";
    Append(log, "via the proxy\n");
    {
      std::lock_guard lock(e.mu);
      e.wanted = FileConfig(log);
    }
    r.Start();
    ASSERT_TRUE(Eventually([&] { return e.Events() == 1; }));
    ASSERT_TRUE(Eventually([&] {
      auto c = e.LastCheckin();
      return c && c->facts.proxy.using_.mode == "manual";
    }));
    EXPECT_EQ(e.LastCheckin()->facts.proxy.using_.via, local);
    EXPECT_NE(ReadText(dir / "tinyproxy.log").find("CONNECT"), std::string::npos);
    // The group asks for a proxy nobody answers on.
    {
      std::lock_guard lock(e.mu);
      e.wanted.settings.proxy = agent::Proxy{"manual", fmt::format("http://127.0.0.1:{}", dead.port())};
    }
    ASSERT_TRUE(Eventually([&] {
      auto c = e.LastCheckin();
      return c && c->facts.proxy.Falling();
    }));
    auto p = e.LastCheckin()->facts.proxy;
    EXPECT_EQ(p.wanted.mode, "manual");
    EXPECT_EQ(p.wanted.from, "group");
    EXPECT_EQ(p.using_.via, local);
    EXPECT_FALSE(p.error.empty());
    EXPECT_FALSE(p.retry_at.empty());
  }
  ::kill(proxy, SIGTERM);
  ::waitpid(proxy, nullptr, 0);
}

}  // namespace
}  // namespace orvanel::agentd

namespace orvanel::agentd {
namespace {

// The queue's disk fills while the engine is away: reading stops, the agent
// says so, and once there is room again and the engine takes events, every
// line arrives. Also when the queue filled it and a file took the last
// bytes for good: what is sent gives the room back (the first batch's
// checkpoints, written before its cursor moves, take the room held back for
// them). And when a file keeps most of the disk: the queue's segment, well
// under its size, is given back once all of it is sent, and reading goes on.
TEST(Agent, PausesOnAFullQueueDiskAndRecovers) {
  enum Filler { kRemoved, kNone, kKept };
  for (Filler filler : {kRemoved, kNone, kKept}) {
    SCOPED_TRACE(filler == kRemoved ? "a file took most of the disk"
                 : filler == kNone  ? "the queue filled it"
                                    : "a file keeps most of the disk");
    testutil::TempDir outer("diskfull");
    std::string said = testutil::InChild([&]() -> std::string {
      if (::unshare(CLONE_NEWNS) != 0) return "skip: no mount namespace";
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
      std::string small = outer / "small";
      ::mkdir(small.c_str(), 0700);
      if (::mount("none", small.c_str(), "tmpfs", 0, "size=2m") != 0) return "skip: no tmpfs";
      std::atomic<bool> hold{true};
      Engine e;
      e.on_events = [&](const std::vector<agent::Event>&) -> Answer {
        if (hold) return {503, R"({"error":"the engine is busy; try again shortly","kind":"busy"})", {{"Retry-After", "1"}}};
        return {200, ""};
      };
      Running r(e, [&](AgentFile&, RunOptions& o) { o.state_dir = small + "/state"; });
      std::string log = r.dir / "app.log";
      e.wanted = FileConfig(log);
      if (filler != kNone) {
        std::system(fmt::format("fallocate -l {} {}/filler", filler == kKept ? "1500k" : "1200k", small).c_str());
      }
      r.Start();
      int n = 0;
      auto paused = [&] {
        auto c = e.LastCheckin();
        return c && c->status.paused == "the agent's queue disk is full";
      };
      for (testutil::Deadline d; !paused() && d.Before();) {
        std::string chunk;
        // Lines that do not compress: the queue stores them gzip.
        for (int i = 0; i < 500; ++i) {
          uint64_t h = 0x9e3779b97f4a7c15ull * static_cast<uint64_t>(n + 1);
          chunk += fmt::format("line {} {:016x}{:016x}{:016x}\n", n++, h, h * h, h ^ (h >> 17) * 31);
        }
        Append(log, chunk);
        std::this_thread::sleep_for(20ms);
      }
      if (!Eventually(paused)) return fmt::format("never paused after {} lines", n);
      if (filler == kKept) {
      } else if (filler == kRemoved) {
        ::unlink((small + "/filler").c_str());
      } else if (!FillDisk(small)) {
        // The bytes a refused append left, taken for good.
        return "the disk never filled";
      }
      hold = false;
      if (!Eventually([&] { return e.Raw().size() == static_cast<size_t>(n); })) {
        return fmt::format("{} of {} lines arrived", e.Raw().size(), n);
      }
      if (!Eventually([&] { return !paused(); })) return "still paused";
      // Reading goes on: what is written now arrives too.
      for (int i = 0; i < 300; ++i) Append(log, fmt::format("line {} after\n", n++));
      if (!Eventually([&] { return e.Raw().size() == static_cast<size_t>(n); })) {
        return fmt::format("{} of {} lines arrived once it had room again", e.Raw().size(), n);
      }
      r.stop.request_stop();
      r.thread = {};
      ::umount2(small.c_str(), MNT_DETACH);
      return "ok";
    });
    if (said.rfind("skip", 0) == 0) GTEST_SKIP() << said;
    EXPECT_EQ(said, "ok");
  }
}

}  // namespace
}  // namespace orvanel::agentd

namespace orvanel::agentd {
namespace {

// An application logging at its own pace that never waits for the reader:
// lines "n=<k>" (or, of one length, "n=<k 8 digits>" and a repeated error's
// text, which they all end in) through one descriptor, opened with O_APPEND
// or not (prog > app.log: each write at its own offset). When its path names
// another file or none, it opens it again, as an application told to reopen
// its log does. Lines written while its file had no name go nowhere. It
// writes every period, on a clock of its own from its start (a buffered
// logger's flush, or a job's output each run, at a longer one).
class FreeWriter {
 public:
  FreeWriter(std::string path, bool append, bool one_length, int per_s,
             std::chrono::milliseconds period = std::chrono::milliseconds(5))
      : path_(std::move(path)), append_(append), one_length_(one_length), per_s_(per_s), period_(period) {
    Open();
    start_ = std::chrono::steady_clock::now();
    thread_ = std::jthread([this](std::stop_token st) { Run(st); });
  }
  // When it wrote first: its writes come at start + k periods.
  std::chrono::steady_clock::time_point Start() const { return start_; }
  ~FreeWriter() {
    Stop();
    if (fd_ >= 0) ::close(fd_);
  }
  void Stop() { thread_ = {}; }
  int Written() const { return n_; }
  // After Stop: whether line k was written to a file with no name.
  bool Nowhere(int k) const { return static_cast<size_t>(k) < nowhere_.size() && nowhere_[static_cast<size_t>(k)]; }
  static int Number(std::string_view line) {
    while (!line.empty() && line.front() == '\0') line.remove_prefix(1);
    if (!line.starts_with("n=")) return -1;
    return std::atoi(std::string(line.substr(2, 12)).c_str());
  }

 private:
  void Open() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append_ ? O_APPEND : 0), 0644);
    if (fd_ >= 0 && !append_) ::lseek(fd_, 0, SEEK_END);
  }
  std::string Line(int k) const {
    if (!one_length_) return fmt::format("n={}\n", k);
    return fmt::format("n={:08} ERROR upstream connect error or disconnect/reset before headers. reset reason: "
                       "connection failure\n",
                       k);
  }
  void Run(std::stop_token st) {
    auto next = start_;
    while (!st.stop_requested()) {
      int lines = std::max(1, static_cast<int>(per_s_ * period_.count() / 1000));
      std::string text;
      for (int i = 0; i < lines; ++i) text += Line(n_ + i);
      struct stat before {};
      ::fstat(fd_, &before);
      for (size_t at = 0; at < text.size();) {
        ssize_t w = ::write(fd_, text.data() + at, text.size() - at);
        if (w <= 0) break;
        at += static_cast<size_t>(w);
      }
      struct stat after {};
      ::fstat(fd_, &after);
      nowhere_.insert(nowhere_.end(), static_cast<size_t>(lines), before.st_nlink == 0 && after.st_nlink == 0);
      n_ += lines;
      struct stat now {};
      if (::stat(path_.c_str(), &now) != 0 || now.st_ino != after.st_ino) Open();
      next += period_;
      // Woken only to stop between its writes.
      while (!st.stop_requested() && std::chrono::steady_clock::now() < next) {
        std::this_thread::sleep_until(std::min(next, std::chrono::steady_clock::now() + 50ms));
      }
    }
  }
  std::string path_;
  bool append_, one_length_;
  int per_s_;
  std::chrono::milliseconds period_;
  std::chrono::steady_clock::time_point start_;
  int fd_ = -1;
  std::atomic<int> n_{0};
  std::vector<char> nowhere_;
  std::jthread thread_;
};

// One real logrotate setup and what happens around it: its mode, how it
// compresses, where its copies go and how they are named; the writer; when
// the program is killed (SIGKILL, started again after the rotation) or held
// (SIGSTOP across it).
struct LogrotateCase {
  int mode = 0;      // kLrModes
  int compress = 0;  // kLrCompress
  bool olddir = false, dateext = false, append = true, one_length = false;
  int per_s = 2000;
  int rotations = 2;
  int away = 0;  // 0 none, 1 killed, 2 held
  int away_at = 0;
  // The olddir an absolute folder elsewhere (the program told of it by
  // logrotate's configuration alone); the followed path a link into a
  // folder of the file's own, which logrotate rotates; after a copy or
  // renamecopy, the path replaced by a new file within a second (what a
  // utility that takes the copy's place does).
  bool elsewhere = false, link = false, replaced = false;
  // Away across two rotations from away_at (the file between rotated, and
  // compressed, before the program looked at it).
  bool twice = false;
  // Its first start (the writer already on) waited for only until its
  // configuration runs, as a service manager's start is: the first rotation
  // (or the kill or hold at 0) comes at once, before its first checkpoint.
  bool launch = false;
  // Its state on a small disk a file keeps nearly full, the engine refusing
  // events from its first one until the queue has taken the rest (reading
  // pauses, the rotations go on): it catches up once what it queued is sent.
  bool full = false;
  // Compressed through logrotate's compresscmd and compressext: 0 gzip, its
  // own; else kPackers' (bzip2 and lz4 stamp their copy to the second only,
  // zip with the time it made it).
  int packer = 0;
  // Rotated as cron does, every interval ms on the writer's clock, away
  // from its writes (0: at drawn, uneven moments), the writer writing every
  // period ms: the count between two rotations is the same each time (at 5
  // ms, nearly; at a period over the interval, none between some), so the
  // copies come out as long as each other, and one compressed frees the
  // inode the next copy takes.
  int interval = 0, period = 5;
};
constexpr const char* kLrModes[] = {"create", "copytruncate", "copy", "renamecopy"};
constexpr const char* kLrCompress[] = {"nocompress", "compress", "delaycompress"};
constexpr const char* kLrAway[] = {"running", "killed", "held"};

std::string Describe(const LogrotateCase& c) {
  return fmt::format("{} {} {} {} {} {} rate {} rotations {} {} at {}{}{}{}{}{}{}{}", kLrModes[c.mode], kLrCompress[c.compress],
                     c.elsewhere ? "elsewhere" : c.olddir ? "olddir" : "beside", c.dateext ? "dateext" : "numbered",
                     c.append ? "append" : "no-append", c.one_length ? "one-length" : "numbered-lines", c.per_s,
                     c.rotations, kLrAway[c.away], c.away_at, c.link ? " link" : "", c.replaced ? " replaced" : "",
                     c.twice ? " twice" : "", c.launch ? " launch" : "", c.full ? " full" : "",
                     c.packer ? std::string(" ") + kPackers[c.packer].program : "",
                     c.interval ? fmt::format(" steady {}/{}", c.interval, c.period) : "");
}

std::optional<LogrotateCase> ParseLogrotateCase(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::string mode, compress, dir, naming, append, shape, rate_w, rot_w, away, at_w;
  LogrotateCase c;
  if (!(in >> mode >> compress >> dir >> naming >> append >> shape >> rate_w >> c.per_s >> rot_w >> c.rotations >>
        away >> at_w >> c.away_at)) {
    return std::nullopt;
  }
  auto index = [](const auto& names, const std::string& w) {
    for (size_t i = 0; i < std::size(names); ++i) {
      if (w == names[i]) return static_cast<int>(i);
    }
    return -1;
  };
  c.mode = index(kLrModes, mode);
  c.compress = index(kLrCompress, compress);
  c.away = index(kLrAway, away);
  if (c.mode < 0 || c.compress < 0 || c.away < 0 || c.away_at >= c.rotations) return std::nullopt;
  c.olddir = dir == "olddir" || dir == "elsewhere";
  c.elsewhere = dir == "elsewhere";
  for (std::string more; in >> more;) {
    if (more == "link") c.link = true;
    if (more == "replaced") c.replaced = true;
    if (more == "twice") c.twice = true;
    if (more == "launch") c.launch = true;
    if (more == "full") c.full = true;
    for (size_t i = 1; i < std::size(kPackers); ++i) {
      if (more == kPackers[i].program) c.packer = static_cast<int>(i);
    }
    if (std::string every; more == "steady" && in >> every) {
      if (std::sscanf(every.c_str(), "%d/%d", &c.interval, &c.period) != 2 || c.interval <= 0 || c.period <= 0) {
        return std::nullopt;
      }
    }
  }
  if (c.twice && c.away_at + 1 >= c.rotations) return std::nullopt;
  c.dateext = naming == "dateext";
  c.append = append == "append";
  c.one_length = shape == "one-length";
  return c;
}

LogrotateCase DrawLogrotateCase(uint64_t seed) {
  std::mt19937_64 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint64_t>(n)); };
  LogrotateCase c;
  c.mode = pick(4);
  c.compress = pick(3);
  c.olddir = pick(2);
  c.dateext = pick(3) == 0;
  c.append = pick(4) != 0;
  c.one_length = pick(2);
  c.per_s = std::array{500, 2000, 4000}[pick(3)];
  c.rotations = 1 + pick(3);
  c.away = std::array{0, 0, 1, 2}[pick(4)];
  c.away_at = pick(c.rotations);
  c.elsewhere = c.olddir && pick(2);
  c.link = pick(4) == 0;
  c.replaced = (c.mode == 2 || c.mode == 3) && pick(2);
  c.twice = c.away != 0 && c.away_at + 1 < c.rotations && pick(2);
  c.launch = pick(4) == 0;
  c.full = pick(5) == 0;
  // Drawn last: the fields above stay what each seed drew before.
  c.packer = c.compress != 0 && pick(2) ? 1 + pick(static_cast<int>(std::size(kPackers)) - 1) : 0;
  // A third rotated as cron does (after the rest, which stays as drawn
  // unless this draws over it): enough rotations for a copy to take the
  // inode of the one two before it, as long as it; half of them with
  // copytruncate and delaycompress, where that happens every time.
  if (pick(3) == 0) {
    c.interval = std::array{400, 700, 1000}[pick(3)] + (c.dateext ? 1000 : 0);
    c.period = std::array{5, 5, 50, 100, c.interval, 2 * c.interval}[pick(6)];
    c.rotations = 3 + pick(3);
    c.one_length = c.one_length || pick(4) != 0;
    if (pick(2)) {
      c.mode = 1;
      c.compress = 2;
      c.replaced = false;  // a copy's place taken, which copytruncate leaves none
    }
  }
  return c;
}

// The lines of every file of dir's family (below it too), compressed ones
// unpacked.
std::vector<char> LinesOnDisk(const std::string& dir, int n) {
  std::vector<char> present(static_cast<size_t>(n), 0);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    std::string name = entry.path().filename();
    if (!entry.is_regular_file() || !name.starts_with("app.log")) continue;
    const Packer* packed = PackedAs(name);
    std::string text = packed ? Unpacked(entry.path(), *packed) : ReadText(entry.path());
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      int k = FreeWriter::Number(line);
      if (k >= 0 && k < n) present[static_cast<size_t>(k)] = 1;
    }
  }
  return present;
}

// The copies of a case's rotations by inode (the family's files beside the
// one written, uncompressed): how many times a copy made came out as long
// as the one its inode held before, what cron's rotations of a steady
// writer make and a reader knowing a copy by inode and size takes for the
// copy it read.
struct CopiesOnTheirInodes {
  std::map<std::pair<uint64_t, uint64_t>, std::pair<int64_t, uint64_t>> had;  // (dev, inode): (born, size)
  int alike = 0;
  void Look(const std::vector<std::string>& dirs) {
    for (const auto& d : dirs) {
      std::error_code ec;
      for (const auto& entry : std::filesystem::directory_iterator(d, ec)) {
        std::string name = entry.path().filename();
        if (!name.starts_with("app.log") || name == "app.log" || PackedAs(name)) continue;
        struct statx sx {};
        if (::statx(AT_FDCWD, entry.path().c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0 ||
            !S_ISREG(sx.stx_mode)) {
          continue;
        }
        int64_t born = (sx.stx_mask & STATX_BTIME) ? static_cast<int64_t>(sx.stx_btime.tv_sec) * 1000000000 +
                                                         sx.stx_btime.tv_nsec
                                                   : 0;
        auto [it, fresh] = had.try_emplace({makedev(sx.stx_dev_major, sx.stx_dev_minor), sx.stx_ino}, born, sx.stx_size);
        if (!fresh && it->second.first != born) {
          alike += sx.stx_size > 0 && it->second.second == sx.stx_size;
          it->second = {born, sx.stx_size};
        }
      }
    }
  }
};

// Runs one case against the program: every line the writer wrote that is
// still on disk at the end (in any copy, compressed ones too) arrives;
// lines no file holds (written in copytruncate's window between the copy
// and the cut, or to a file that had no name) are counted, not owed. A line
// comes twice only after a kill. Gives "" when it held, else what did not.
std::string RunLogrotateCaseHere(const char* bin, const LogrotateCase& c, int* lines_out, int* alike_out) {
  Engine e;
  testutil::TempDir dir("agentlr"), away_dir("agentlrold"), targets("agentlrlink");
  AgentRun run = PrepareAgentRun(e, dir, bin);
  run.so.env["ORVANEL_AGENT_CHECKIN_MS"] = "300";
  std::string state = dir / "state";
  struct Unmount {
    std::string at;
    ~Unmount() {
      if (!at.empty()) ::umount2(at.c_str(), MNT_DETACH);
    }
  } small;
  if (c.full) {
    // Mounted in this process's own mount namespace (RunLogrotateCase).
    std::string at = dir / "small";
    ::mkdir(at.c_str(), 0700);
    if (::mount("none", at.c_str(), "tmpfs", 0, "size=2m") != 0) return "tmpfs: " + std::string(std::strerror(errno));
    small.at = at;
    state = at + "/state";
    run.argv[5] = state;
  }
  std::atomic<bool> refusing{false};
  e.on_events = [&](const std::vector<agent::Event>&) -> Answer {
    if (refusing) return {503, R"({"error":"the engine is busy; try again shortly","kind":"busy"})", {{"Retry-After", "1"}}};
    return {200, ""};
  };
  // The file logrotate rotates and the application writes: the followed
  // path, or the target of the link it is, in a folder of its own.
  std::string log = run.log;
  if (c.link) {
    log = targets / "app.log";
    if (::symlink(log.c_str(), run.log.c_str()) != 0) return "symlink: " + std::string(std::strerror(errno));
  }
  std::string old = c.elsewhere ? std::string(away_dir.path()) : std::string(dir / "old");
  ::mkdir(old.c_str(), 0755);
  if (c.elsewhere) run.so.env["ORVANEL_AGENT_LOGROTATE_CONF"] = dir / "rotate.conf";
  std::string conf = fmt::format("{} {{\n  {}\n  rotate 20\n  missingok\n", log, kLrModes[c.mode]);
  if (c.compress == 0) conf += "  nocompress\n";
  if (c.compress >= 1) conf += "  compress\n";
  if (c.compress == 2) conf += "  delaycompress\n";
  if (c.compress >= 1 && c.packer) {
    const Packer& p = kPackers[c.packer];
    conf += fmt::format("  compresscmd /usr/bin/{}\n  compressext {}\n", p.program, p.ext);
    if (*p.options) conf += fmt::format("  compressoptions {}\n", p.options);
  }
  if (c.olddir) conf += fmt::format("  olddir {}\n", old);
  if (c.dateext) conf += "  dateext\n  dateformat -%s\n";
  conf += "}\n";
  std::ofstream(dir / "rotate.conf") << conf;
  pid_t pid = -1;
  auto spawn = [&](bool launch = false) {
    size_t before = 0;
    {
      std::lock_guard lock(e.mu);
      before = e.checkins.size();
    }
    uint64_t was = StartedList(state);
    pid = testutil::Spawn(run.argv, run.so);
    if (launch) return AwaitItsConfiguration(state, was);
    Eventually([&] {
      std::lock_guard lock(e.mu);
      size_t with = 0;
      for (size_t i = before; i < e.checkins.size(); ++i) with += !e.checkins[i].status.inputs.empty();
      return with >= 2;
    });
  };
  std::optional<FreeWriter> launched_on;
  if (c.launch) {
    // What the file holds at its first look is the program's, from its start.
    launched_on.emplace(log, c.append, c.one_length, c.per_s, std::chrono::milliseconds(c.period));
    std::this_thread::sleep_for(100ms);
  }
  spawn(c.launch);
  std::mt19937_64 rng(static_cast<uint64_t>(c.per_s) * 31 + static_cast<uint64_t>(c.rotations));
  std::optional<FreeWriter> started_on;
  if (!c.launch) started_on.emplace(log, c.append, c.one_length, c.per_s, std::chrono::milliseconds(c.period));
  FreeWriter& w = c.launch ? *launched_on : *started_on;
  // The program has the file open before the first rotation: what came
  // before its first look at a file it never saw is not its to read.
  if (!c.launch) Eventually([&] { return e.Events() > 0; });
  std::jthread refuse;
  if (c.full) {
    // A file keeps all but a little of the disk beside the room the agent
    // holds back for its checkpoints (made at its first append: a disk
    // without it it never appends on); the engine refuses until the queue
    // took that (or for 20 s), the rotations going on meanwhile.
    struct statvfs vs;
    uint64_t room = std::min<uint64_t>(FileSize(state + "/checkpoints.room"), 64u << 10);
    uint64_t leave = (48u << 10) + (64u << 10) - room;
    if (::statvfs(small.at.c_str(), &vs) == 0 && vs.f_bavail * vs.f_frsize > leave + (48u << 10)) {
      uint64_t keep = vs.f_bavail * vs.f_frsize - leave;
      std::system(fmt::format("fallocate -l {} {}/filler", keep, small.at).c_str());
    }
    refusing = true;
    refuse = std::jthread([&](std::stop_token st) {
      // short wait: the engine refuses until the agent says its queue disk is full, 20 s at most: the pause need not come
      for (testutil::Deadline d(20s); d.Before() && !st.stop_requested();) {
        auto ci = e.LastCheckin();
        if (ci && ci->status.paused == "the agent's queue disk is full") break;
        std::this_thread::sleep_for(50ms);
      }
      refusing = false;
    });
  }
  std::string rotated;
  // Cron's times: an interval apart, half a period (or interval) from the
  // writer's writes; one gone by while the program came back is skipped.
  auto slot = w.Start() - std::chrono::milliseconds(std::min(c.period, c.interval) / 2);
  CopiesOnTheirInodes copies;
  for (int r = 0; r < c.rotations; ++r) {
    if (c.interval && !(c.launch && r == 0)) {
      // Killed or held a little before its time, as in the others.
      auto lead = std::chrono::milliseconds(c.away && c.away_at == r ? 100 + rng() % 400 : 0);
      do {
        slot += std::chrono::milliseconds(c.interval);
      } while (slot - lead <= std::chrono::steady_clock::now());
      std::this_thread::sleep_until(slot - lead);
      if (c.away && c.away_at == r) {
        ::kill(pid, c.away == 1 ? SIGKILL : SIGSTOP);
        if (c.away == 1) ::waitpid(pid, nullptr, 0);
      }
      std::this_thread::sleep_until(slot);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(c.launch && r == 0 ? rng() % 50 : 300 + rng() % 900));
      if (c.away && c.away_at == r) {
        ::kill(pid, c.away == 1 ? SIGKILL : SIGSTOP);
        if (c.away == 1) ::waitpid(pid, nullptr, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(100 + rng() % 400));
      }
    }
    std::string cmd = fmt::format("logrotate -f -s {} {} 2>&1", dir / "rotate.state", dir / "rotate.conf");
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[512];
    while (p && std::fgets(buf, sizeof buf, p)) rotated += buf;
    if (p && ::pclose(p) != 0) rotated += "(logrotate failed)\n";
    copies.Look({dir.path(), old, targets.path()});
    if (c.replaced) {
      // A new file takes the path within a second of the copy.
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 1000));
      std::string fresh = log.substr(0, log.rfind('/')) + "/.fresh";
      ::close(::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
      if (::rename(fresh.c_str(), log.c_str()) != 0) rotated += "(replace failed)\n";
    }
    if (c.away && c.away_at + (c.twice ? 1 : 0) == r) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100 + rng() % 600));
      if (c.away == 1) {
        spawn();
      } else {
        ::kill(pid, SIGCONT);
      }
    }
    // dateext names a copy by its second: one rotation a second at most
    // (cron's interval is over a second then).
    if (c.dateext && !c.interval) std::this_thread::sleep_for(1050ms);
  }
  if (alike_out) *alike_out = copies.alike;
  std::this_thread::sleep_for(300ms);
  // The application writes on until the engine takes events again.
  while (refusing) std::this_thread::sleep_for(50ms);
  w.Stop();
  refuse = {};
  int n = w.Written();
  if (lines_out) *lines_out = n;
  std::vector<char> present = LinesOnDisk(dir.path(), n);
  for (const std::string& other : {std::string(away_dir.path()), std::string(targets.path())}) {
    std::vector<char> there = LinesOnDisk(other, n);
    for (int k = 0; k < n; ++k) present[static_cast<size_t>(k)] |= there[static_cast<size_t>(k)];
  }
  std::vector<char> got;
  size_t last_events = 0;
  auto last_change = std::chrono::steady_clock::now();
  for (auto until = last_change + 120s; std::chrono::steady_clock::now() < until;) {
    got = Delivered(e, n);
    bool all = true;
    for (int k = 0; k < n && all; ++k) all = got[static_cast<size_t>(k)] || !present[static_cast<size_t>(k)];
    if (all) break;
    if (size_t now = e.Events(); now != last_events) {
      last_events = now;
      last_change = std::chrono::steady_clock::now();
    }
    if (std::chrono::steady_clock::now() - last_change > 10s) break;
    std::this_thread::sleep_for(50ms);
  }
  std::string notes = StopAndTakeNotes(e, pid, n, got);
  std::vector<int> silent;
  int gone = 0;
  for (int k = 0; k < n; ++k) {
    if (got[static_cast<size_t>(k)]) continue;
    if (present[static_cast<size_t>(k)] && !w.Nowhere(k)) {
      silent.push_back(k);
    } else {
      ++gone;
    }
  }
  size_t events = e.Events(), distinct = static_cast<size_t>(std::count(got.begin(), got.end(), 1));
  size_t twice = events > distinct ? events - distinct : 0;
  std::string why;
  if (!silent.empty()) {
    why = fmt::format("{} of {} lines still on disk never arrived, first {}, last {}", silent.size(), n, silent.front(),
                      silent.back());
  } else if (twice > 0 && c.away != 1) {
    why = fmt::format("{} lines came twice with no kill", twice);
  } else if (twice > 20000) {
    why = fmt::format("{} lines came twice, more than a kill's batches in flight", twice);
  }
  if (!why.empty()) {
    std::string listing;
    for (const std::string& top : {std::string(dir.path()), std::string(away_dir.path()), std::string(targets.path())}) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(top)) {
        if (entry.is_regular_file() && entry.path().filename().string().starts_with("app.log")) {
          listing += fmt::format("  {} {}\n", entry.path().string(), entry.file_size());
        }
      }
    }
    why += fmt::format(" ({} gone from every file)\nfiles:\n{}notes:\n{}logrotate:\n{}agent:\n{}", gone, listing, notes,
                       rotated, ReadText(dir / "agent.out").substr(0, 3000));
  }
  return why;
}

// One case (see RunLogrotateCaseHere); a full one in a child of its own
// mount namespace, where its small disk is mounted. Gives too the lines
// written and the copies made as long as one before on its inode.
std::string RunLogrotateCase(const char* bin, const LogrotateCase& c, int* lines_out = nullptr,
                             int* alike_out = nullptr) {
  if (!c.full) return RunLogrotateCaseHere(bin, c, lines_out, alike_out);
  std::string said = testutil::InChild([&]() -> std::string {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return "skip";
    }
    int n = 0, alike = 0;
    std::string why = RunLogrotateCaseHere(bin, c, &n, &alike);
    return fmt::format("{} {}\n{}", n, alike, why);
  });
  if (said == "skip") {
    // No mount namespace here: the case on the ordinary disk.
    LogrotateCase plain = c;
    plain.full = false;
    return RunLogrotateCaseHere(bin, plain, lines_out, alike_out);
  }
  size_t nl = said.find('\n');
  if (nl == std::string::npos) return "the case's child ended without its answer";
  int n = 0, alike = 0;
  std::sscanf(said.c_str(), "%d %d", &n, &alike);
  if (lines_out) *lines_out = n;
  if (alike_out) *alike_out = alike;
  return said.substr(nl + 1);
}

// A failing case made smaller while it still fails: no kill or hold, fewer
// rotations, a slower writer, plain lines, each kept where it still fails.
std::pair<LogrotateCase, std::string> ShrinkLogrotateCase(const char* bin, LogrotateCase c, std::string why,
                                                          std::chrono::steady_clock::time_point until) {
  std::vector<std::function<bool(LogrotateCase&)>> steps = {
      [](LogrotateCase& x) { return x.away != 0 && (x.away = 0, true); },
      [](LogrotateCase& x) {
        if (x.rotations <= 1) return false;
        --x.rotations;
        x.away_at = std::min(x.away_at, x.rotations - 1);
        x.twice = x.twice && x.away_at + 1 < x.rotations;
        return true;
      },
      [](LogrotateCase& x) { return x.per_s > 500 && (x.per_s = 500, true); },
      [](LogrotateCase& x) { return x.one_length && (x.one_length = false, true); },
      [](LogrotateCase& x) { return x.dateext && (x.dateext = false, true); },
      [](LogrotateCase& x) { return !x.append && (x.append = true, true); },
      [](LogrotateCase& x) { return x.packer != 0 && (x.packer = 0, true); },
      [](LogrotateCase& x) { return x.compress != 0 && (x.compress = 0, x.packer = 0, true); },
      [](LogrotateCase& x) { return x.olddir && (x.olddir = false, x.elsewhere = false, true); },
      [](LogrotateCase& x) { return x.elsewhere && (x.elsewhere = false, true); },
      [](LogrotateCase& x) { return x.link && (x.link = false, true); },
      [](LogrotateCase& x) { return x.replaced && (x.replaced = false, true); },
      [](LogrotateCase& x) { return x.twice && (x.twice = false, true); },
      [](LogrotateCase& x) { return x.launch && (x.launch = false, true); },
      [](LogrotateCase& x) { return x.full && (x.full = false, true); },
      [](LogrotateCase& x) { return x.interval && (x.interval = 0, x.period = 5, true); },
  };
  for (bool progress = true; progress && std::chrono::steady_clock::now() < until;) {
    progress = false;
    for (const auto& step : steps) {
      LogrotateCase smaller = c;
      if (!step(smaller) || std::chrono::steady_clock::now() >= until) continue;
      if (std::string w = RunLogrotateCase(bin, smaller); !w.empty()) {
        c = smaller;
        why = std::move(w);
        progress = true;
      }
    }
  }
  return {c, why};
}

// Cases that failed once, run first: copytruncate into olddir (the copy
// holds what came since the last read, in another folder), and compressed
// at once (the copy is gzip by the time the truncation is seen); create and
// renamecopy into olddir while the program is down (the file it read is
// in another folder then); renamecopy beside the file (its copy of the
// renamed file was read again); an olddir elsewhere, named only in
// logrotate's configuration, while down and while running (also for the
// target of a followed link); a followed link into a folder of its own,
// its target rotated while down, or renamecopied while running (the
// target's rename was taken for the link switched, and its copy read
// again); held across two
// rotations compressed at once (the one between was gzip before it was
// looked at); down across two copytruncates of a writer without O_APPEND
// (the second copy, read whole, begins with the first cut's hole); killed
// after its configuration ran and before its first checkpoint, the file
// rotated while it was down (its rotation, of a name it had no checkpoint
// of, was never read); a followed link's target renamed, dated and
// compressed a rotation later, the application writing on to it after it
// was read to its end and let go (said lost, though it was there to read);
// the agent's state on a disk a file keeps nearly full, the queue taking
// the rest while the engine refused (the sent segment, under 1 MiB, held
// its room for good: reading stayed paused), and copytruncated twice then
// (the second copy's rest, one Put bigger than the room left, waited for
// ever behind the file's smaller Puts); compressed through xz or bzip2 as
// logrotate's compresscmd while held or down (only gzip copies were read);
// copytruncated three times with delaycompress while running, lines of one
// length, the third copy as long as the second and on the inode its
// compression freed (taken for the copy read before: its rest never read);
// a writer without O_APPEND copytruncated three times, held across two of
// them with its queue full, standing at the end of the first cut's hole
// (the next copy's hole ran past it: its first line went out glued to the
// NUL bytes between); copytruncated as cron does every other burst, a look seeing a burst in
// the empty file and reading rotations first, the burst copied and cut
// before the next (the file as empty as read, its copy never read).
constexpr const char* kFoundLogrotateCases[] = {
    "copytruncate nocompress olddir numbered append numbered-lines rate 2000 rotations 2 running at 0",
    "copytruncate compress beside numbered append one-length rate 4000 rotations 2 held at 1",
    "create nocompress olddir numbered append numbered-lines rate 2000 rotations 1 killed at 0",
    "renamecopy nocompress olddir numbered append numbered-lines rate 2000 rotations 1 killed at 0",
    "renamecopy nocompress beside numbered append numbered-lines rate 500 rotations 1 running at 0",
    "create nocompress elsewhere numbered append numbered-lines rate 2000 rotations 1 killed at 0",
    "copytruncate nocompress elsewhere numbered append numbered-lines rate 2000 rotations 2 running at 0",
    "create nocompress beside numbered append numbered-lines rate 2000 rotations 1 killed at 0 link",
    "create compress beside numbered append numbered-lines rate 2000 rotations 2 held at 0 twice",
    "copytruncate nocompress elsewhere numbered append numbered-lines rate 500 rotations 1 running at 0 link",
    "renamecopy nocompress beside numbered append numbered-lines rate 500 rotations 1 running at 0 link",
    "copytruncate nocompress beside numbered no-append numbered-lines rate 500 rotations 2 killed at 0 twice",
    "create nocompress beside numbered append numbered-lines rate 2000 rotations 1 killed at 0 launch",
    "create delaycompress beside dateext append numbered-lines rate 2000 rotations 3 running at 2 link",
    "copytruncate nocompress olddir numbered append numbered-lines rate 2000 rotations 2 running at 0 full",
    "copytruncate nocompress beside dateext append numbered-lines rate 4000 rotations 2 running at 0 full",
    "create delaycompress beside numbered append numbered-lines rate 500 rotations 2 running at 1",
    "copytruncate compress beside numbered append one-length rate 4000 rotations 2 held at 1 xz",
    "create compress beside numbered append numbered-lines rate 2000 rotations 2 held at 0 twice bzip2",
    "copytruncate compress olddir numbered append numbered-lines rate 2000 rotations 2 killed at 0 bzip2",
    "copytruncate delaycompress beside numbered append one-length rate 4000 rotations 3 running at 2",
    "copytruncate nocompress beside numbered no-append numbered-lines rate 4000 rotations 3 held at 1 twice full "
    "steady 1400/1400",
    "copytruncate nocompress beside numbered append numbered-lines rate 4000 rotations 4 running at 0 launch full "
    "steady 2000/4000",
};

// Real logrotate -f in its modes (create, copytruncate, copy, renamecopy),
// compressed or not or delayed (with gzip, or xz or bzip2 as its
// compresscmd), its copies beside the file, in an olddir
// below it or in one elsewhere, numbered or dated, the followed path a link
// into a folder of its own or not, a copy's path replaced by a new file
// within a second, while an application writes on and never waits for the
// program, which is killed or held at drawn moments (across one rotation or
// two, also before its first checkpoint) or has its state on a disk a file
// keeps nearly full while the engine refuses events, and rotated at drawn
// moments or as cron does, at equal intervals of a steady writer (copies as
// long as each other, one on the inode another's compression freed): each
// case holds (see
// RunLogrotateCase). A fixed seed for a few seconds here; scripts/
// generators-long runs it long (ORVANEL_GEN_SEED, ORVANEL_GEN_SECONDS;
// ORVANEL_LOGROTATE_CASE runs one case as a failure printed it).
TEST(AgentProcess, RealLogrotateInEveryModeDeliversEveryLineStillOnDisk) {
  const char* bin = std::getenv("ORVANEL_AGENT_BINARY");
  if (!bin) GTEST_SKIP() << "ORVANEL_AGENT_BINARY not set";
  ASSERT_EQ(::access("/usr/sbin/logrotate", X_OK), 0) << "logrotate is in scripts/apt-packages.txt";
  if (const char* one = std::getenv("ORVANEL_LOGROTATE_CASE"); one && *one) {
    auto c = ParseLogrotateCase(one);
    ASSERT_TRUE(c) << one;
    EXPECT_EQ(RunLogrotateCase(bin, *c), "") << one;
    return;
  }
  for (const char* found : kFoundLogrotateCases) EXPECT_EQ(RunLogrotateCase(bin, *ParseLogrotateCase(found)), "") << found;
  // Its first case is rotated as cron does, copytruncate with delaycompress.
  auto gen = testutil::GenFromEnv(755, 1, std::chrono::seconds(12));
  gen.until = std::chrono::steady_clock::now() + gen.time;
  int runs = 0, steady = 0, alike = 0, alike_cases = 0;
  int64_t lines = 0;
  for (uint64_t i = 0; gen.More(i); ++i) {
    uint64_t s = gen.seed + i;
    LogrotateCase c = DrawLogrotateCase(s);
    int n = 0, a = 0;
    std::string why = RunLogrotateCase(bin, c, &n, &a);
    ++runs;
    lines += n;
    steady += c.interval != 0;
    alike += a;
    alike_cases += a > 0;
    if (!why.empty()) {
      auto [small, last] = ShrinkLogrotateCase(bin, c, why, std::chrono::steady_clock::now() + 180s);
      ADD_FAILURE() << "seed " << s << " (ORVANEL_GEN_SEED=" << s << " ORVANEL_GEN_SECONDS=0 runs it alone): "
                    << Describe(c) << ", shrunk to:\n  ORVANEL_LOGROTATE_CASE='" << Describe(small) << "'\n"
                    << last;
      break;
    }
  }
  std::printf("logrotate cases: seed %llu, %d run, %lld lines written; %d rotated as cron does, %d with a copy as "
              "long as the one before on its inode (%d such copies)\n",
              static_cast<unsigned long long>(gen.seed), runs, static_cast<long long>(lines), steady, alike_cases,
              alike);
}

}  // namespace
}  // namespace orvanel::agentd
