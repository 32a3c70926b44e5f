/*
 * Exercises the case sender against real server processes, and its helpers (validation, retry
 * delay, error text, upload scheme) with direct calls. SendTest scripts a local Python server,
 * sends a case and then reads back the server's own record of the requests. A bundle case takes
 * three requests in order: open the case, PUT the bundle, confirm with its hash; a message ends
 * after the first. The later tests swap parts of that setup: a raw socket that answers without
 * end, a TLS server, and a proxy used from a child run of this binary in its own mount namespace.
 */
#include "internal/support/send.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/proc/proc.h"
#include "internal/support/bundle_testing.h"
#include "internal/support/send_testing.h"
#include "internal/testutil/process.h"
#include "internal/testutil/testutil.h"

namespace orvanel::support {
namespace {

using namespace std::chrono_literals;
using testing::Put;

// ftruncate sets the length without writing data, so a file of kBundleMax bytes is made quickly.
// O_TRUNC lets a name be used again at another size.
std::string Sized(const testutil::TempDir& dir, std::string_view name, off_t size) {
  std::string path = dir / name;
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  (void)::ftruncate(fd, size);
  ::close(fd);
  return path;
}

// The text and subject limits are tried at the last value that passes and the first that fails,
// and so is the bundle size. The bundle one byte over the limit is reported as 64.0 MiB because
// the size is rounded to one decimal.
TEST(Validate, Table) {
  testutil::TempDir dir("support-send");
  std::string three(200 * 3, '\0');
  three.clear();
  // 200 characters of three bytes each make 600 bytes. The case with this subject must pass, which
  // holds the limit to counting code points and not bytes.
  for (int i = 0; i < 200; ++i) three += "\xe2\x82\xac";  // €
  struct Case {
    support::Case c;
    std::string want;  // "" passes
  } cases[] = {
      {{.Kind = "disk", .Subject = "s", .Text = "t"}, "unknown kind \"disk\": a case is a bundle, a bug or a message"},
      {{.Kind = "message", .Subject = std::string(300, ' '), .Text = "t"}, "a subject is needed"},
      {{.Kind = "message", .Subject = std::string(200, 'a'), .Text = "t"}, ""},
      {{.Kind = "message", .Subject = std::string(201, 'a'), .Text = "t"}, "the subject is 201 characters; the limit is 200"},
      {{.Kind = "message", .Subject = three, .Text = "t"}, ""},
      {{.Kind = "message", .Subject = "s", .Text = " \n"}, "a text is needed"},
      {{.Kind = "message", .Subject = "s", .Text = std::string(20000, 'x')}, ""},
      {{.Kind = "message", .Subject = "s", .Text = std::string(20001, 'x')}, "the text is 20001 characters; the limit is 20000"},
      {{.Kind = "bundle", .Subject = "s", .Text = "t"}, "a bundle case needs a bundle"},
      {{.Kind = "bug", .Subject = "s", .Text = "t", .Bundle = Sized(dir, "exact", kBundleMax)}, ""},
      {{.Kind = "bundle", .Subject = "s", .Text = "t", .Bundle = Sized(dir, "over", kBundleMax + 1)},
       "the bundle is 64.0 MiB; the service takes up to 64 MiB: narrow --since or leave a part out"},
  };
  for (const auto& c : cases) {
    auto r = Validate(c.c);
    // The rows have no names, so a failure prints the subject and text sizes to tell them apart.
    EXPECT_EQ(r ? "" : r.error().message(), c.want) << c.c.Subject.size() << " " << c.c.Text.size();
  }
  // On success Validate gives the bundle's size. This reads the file "exact" that the table left
  // in dir, so it has to come after the table.
  EXPECT_EQ(*Validate({.Kind = "bug", .Subject = "s", .Text = "t", .Bundle = dir / "exact"}), kBundleMax);
}

TEST(RetryAfter, Table) {
  // A fixed clock is handed in, so the date case below gives the same result whenever the test
  // runs.
  base::Time now = absl::FromUnixSeconds(1767225600);
  EXPECT_EQ(retryAfter("120", now), base::Duration(120s));
  // A negative number, a word and an empty value give a zero delay, not an error.
  EXPECT_EQ(retryAfter("-5", now), base::Duration(0));
  EXPECT_EQ(retryAfter("soon", now), base::Duration(0));
  EXPECT_EQ(retryAfter("", now), base::Duration(0));
  // The header may also hold an HTTP date. One 90 seconds after now must come back as the
  // difference, 90s.
  std::string date = absl::FormatTime("%a, %d %b %Y %H:%M:%S GMT", now + absl::Seconds(90), absl::UTCTimeZone());
  EXPECT_EQ(retryAfter(date, now), base::Duration(90s));
}

// A body that is not JSON, such as a proxy's HTML page, falls through to the status text. The
// status stays readable on the typed error, so callers need not parse the message.
TEST(ServerError, MessageWinsThenErrorThenTheStatusText) {
  EXPECT_EQ(serverError(400, R"({"message":"m","error":"e"})").message(), "m");
  EXPECT_EQ(serverError(400, R"({"error":"e"})").message(), "e");
  EXPECT_EQ(serverError(503, "<html>down</html>").message(), "503 Service Unavailable");
  EXPECT_EQ(serverError(503, "x").As<ServerError>()->Status, 503);
}

// The rule depends on both addresses: an http upload is refused under an https service but
// accepted under an http one, which the local tests need. Another scheme such as ftp is refused
// even there.
TEST(UploadAllowed, NeverInClearFromAnHTTPSService) {
  EXPECT_TRUE(uploadAllowed("https://s/api/support/cases", "https://u/x"));
  EXPECT_FALSE(uploadAllowed("https://s/api/support/cases", "http://u/x"));
  EXPECT_TRUE(uploadAllowed("http://127.0.0.1:1/api/support/cases", "http://u/x"));
  EXPECT_FALSE(uploadAllowed("http://s/", "ftp://u/x"));
}

// svc is built from dir and keeps files in it, so dir must stay declared first: members are built
// in this order and destroyed in reverse, which ends the server before its directory object goes.
class SendTest : public ::testing::Test {
 protected:
  testutil::TempDir dir{"support-send"};
  testing::SupportService svc{dir};
  Sender sender() const { return Sender{.Endpoint = svc.Endpoint(), .Version = "1.2.3"}; }
  std::string Bundle(size_t size) {
    std::string data;
    // 7919 % 26 is 15, so the letters run a, p, e, t and pass through all 26 before repeating.
    // Lost or shifted bytes therefore change the hash, which a run of one letter would hide for a
    // shift. Each call overwrites the same b.tar.gz.
    for (size_t i = 0; i < size; ++i) data += static_cast<char>('a' + (i * 7919) % 26);
    Put(dir / "b.tar.gz", data);
    return dir / "b.tar.gz";
  }
  // A fatal failure in SetUp makes gtest skip the test body, so no test talks to a server that did
  // not start.
  void SetUp() override { ASSERT_TRUE(svc.up()); }
};

TEST_F(SendTest, ABundleIsUploadedWhole) {
  // The service's list may set the content type and its own headers, never
  // the framing: a short Content-Length would cut the bundle.
  svc.Script(R"({"open":{"upload_headers":{"content-length":"10","Transfer-Encoding":"chunked",
    "host":"elsewhere","x-amz-meta-case":"c","content-type":"application/x-tar","user-agent":"evil"}}})");
  std::string path = Bundle(300000);
  auto [r, st] = sender().Send(base::Context::Background(),
                               {.Kind = "bundle", .Subject = "s", .Text = "t", .Parts = {"logs"}, .Bundle = path});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(r.id, "C1");
  EXPECT_EQ(r.claim, "K-C1");
  json::Value state = svc.State();
  const json::Value* up = state.Find("uploads")->Find("C1");
  ASSERT_NE(up, nullptr);
  EXPECT_EQ(up->Find("size")->AsInt64(), 300000);
  // The hash is worked out here from the file and compared twice: with what the server received in
  // the PUT, and with what the sender claimed in the confirmation.
  std::string local = *fileSHA256(path);
  EXPECT_EQ(up->Find("sha256")->AsString(), local);
  EXPECT_EQ(state.Find("completions")->Find("C1")->Find("sha256")->AsString(), local);
  EXPECT_EQ(state.Find("completions")->Find("C1")->Find("claim")->AsString(), "K-C1");
  const auto& reqs = state.Find("requests")->items();
  // The record keeps the requests in order: 0 opens the case, 1 is the PUT, 2 the confirmation.
  // The size is asserted fatally because reqs[1] is read below.
  ASSERT_EQ(reqs.size(), 3u);
  const json::Value* open = state.Find("cases")->Find("C1");
  // The comparison is on the encoded text, so it also pins the order of the keys and catches an
  // extra one. bundle_bytes comes from the file, as the case above does not give it.
  EXPECT_EQ(json::Encode(*open), R"({"kind":"bundle","subject":"s","text":"t","version":"1.2.3","parts":["logs"],"bundle_bytes":300000})");
  const json::Value& put = reqs[1];
  EXPECT_EQ(put.Find("method")->AsString(), "PUT");
  // Two of the scripted headers get through, content-type and x-amz-meta-case. For user-agent,
  // content-length and host the client's own values must survive.
  const json::Value* h = put.Find("headers");
  EXPECT_EQ(h->FindFold("content-type")->AsString(), "application/x-tar");
  EXPECT_EQ(h->FindFold("x-amz-meta-case")->AsString(), "c");
  EXPECT_EQ(h->FindFold("user-agent")->AsString(), "orvanel/1.2.3");
  EXPECT_EQ(h->FindFold("content-length")->AsString(), "300000");
  EXPECT_TRUE(h->FindFold("host")->AsString().starts_with("127.0.0.2:"));
}

// Without a bundle there is nothing to upload or confirm. The encoded case must leave out parts
// and bundle_bytes altogether instead of sending them empty.
TEST_F(SendTest, AMessageIsOneRequest) {
  auto [r, st] = sender().Send(base::Context::Background(), {.Kind = "message", .Subject = "s", .Text = "t"});
  ASSERT_TRUE(st) << st.error().message();
  json::Value state = svc.State();
  EXPECT_EQ(state.Find("requests")->items().size(), 1u);
  EXPECT_EQ(json::Encode(*state.Find("cases")->Find("C1")), R"({"kind":"message","subject":"s","text":"t","version":"1.2.3"})");
}

TEST_F(SendTest, TheServicesAnswers) {
  auto ctx = base::Context::Background();
  std::string path = Bundle(1000);
  Case bundle{.Kind = "bundle", .Subject = "s", .Text = "t", .Bundle = path};
  // One scripted answer and the error it must lead to. upload_error marks the failures that come
  // once the case has an id; the caller then gets an UploadError around the cause. The upload's
  // own text is trimmed, so " full \n" is reported as "full".
  struct Step {
    std::string script;
    std::string want;
    bool upload_error = false;
  } steps[] = {
      {R"({"open":{"status":202}})", "the service answered 202 without a case id"},
      {R"({"open":{"no_id":true}})", "the service answered 201 without a case id"},
      {R"({"open":{"status":200,"text":"not json"}})", "the service answered 200 with a body that is not JSON"},
      {R"({"open":{"status":503,"text":"down"}})", "503 Service Unavailable"},
      {R"({"open":{"status":400,"body":{"message":"m","error":"e"}}})", "m"},
      {R"({"complete":{"status":201}})", "the service answered 201 to the confirmation", true},
      {R"({"upload":{"status":500,"text":" full \n"}})", "the upload answered 500 full", true},
      {R"({"open":{"body":{"id":"X","url":"u"}}})", "the service gave no upload address for the bundle", true},
  };
  for (const auto& s : steps) {
    // Each script replaces the one before, so a step does not inherit the previous step's answers
    // though the server keeps running.
    svc.Script(s.script);
    auto [r, st] = sender().Send(ctx, bundle);
    ASSERT_FALSE(st) << s.script;
    const auto* up = st.error().As<UploadError>();
    EXPECT_EQ(up != nullptr, s.upload_error) << s.script;
    // want holds the bare cause. For an UploadError that is the inner err; its outer message adds
    // the case id and is checked below.
    EXPECT_EQ(up ? up->err.message() : st.error().message(), s.want) << s.script;
    if (up) {
      // The id is filled in even though the call failed, so the caller can still name the open
      // case. It is read from r because it differs between steps: one script answers with the id
      // "X".
      EXPECT_FALSE(r.id.empty());
      EXPECT_EQ(st.error().message(), "case " + r.id + " is open, but the bundle did not reach it: " + s.want);
    } else {
      EXPECT_TRUE(r.id.empty());
    }
  }
  // A 429 must keep its delay: the header value "120" becomes RetryAfter of 120 seconds on the
  // ServerError, beside the status.
  svc.Script(R"({"open":{"status":429,"retry_after":"120","body":{"error":"slow down"}}})");
  auto [r, st] = sender().Send(ctx, bundle);
  ASSERT_FALSE(st);
  const auto* se = st.error().As<ServerError>();
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->Status, 429);
  EXPECT_EQ(se->RetryAfter, base::Duration(120s));
}

TEST_F(SendTest, AnEndpointEndingInSlashesCompletesAtOneSlash) {
  Sender s = sender();
  s.Endpoint += "//";
  auto [r, st] = s.Send(base::Context::Background().WithTimeout(5s),
                        {.Kind = "bug", .Subject = "s", .Text = "t", .Bundle = Bundle(1000)});
  // The state is fetched before the first assertion so that a failure can print what the server
  // received.
  json::Value state = svc.State();
  ASSERT_TRUE(st) << st.error().message() << json::Encode(state);
  const auto& reqs = state.Find("requests")->items();
  ASSERT_EQ(reqs.size(), 3u);
  // The confirmation's path is built from the endpoint and the case id. With "//" left on the
  // endpoint it would read cases///C1/complete.
  EXPECT_EQ(reqs[2].Find("path")->AsString(), "/api/support/cases/C1/complete");
}

// A service whose answer never ends: the head, then the start of a JSON
// object and padding until the client hangs up (or 256 MiB, which a client
// holding the whole body would read to the end).
class EndlessAnswer {
 public:
  // The listening socket exists before the thread starts, so a client may connect at once, even
  // before serve reaches accept4.
  explicit EndlessAnswer(int status) : listening_("127.0.0.1", 0, 4) {
    thread_ = std::thread([this, status] { serve(status); });
  }
  ~EndlessAnswer() {
    // The shutdown has to come before the join: if no client ever connected, the thread is still
    // waiting in accept4 and the join would not return.
    listening_.Shutdown();
    thread_.join();
  }
  bool ok() const { return listening_.ok(); }
  std::string Endpoint() const {
    return "http://127.0.0.1:" + std::to_string(listening_.port()) + "/api/support/cases";
  }
  // Bytes of the answer written before the client went away.
  int64_t Written() {
    // Waiting for serve to end makes the count final. The empty thread then put in place keeps
    // thread_ joinable, because the destructor joins again and joining a finished, already joined
    // std::thread throws.
    thread_.join();
    thread_ = std::thread([] {});
    return written_;
  }

 private:
  // Serves a single connection and returns, so each call under test needs an EndlessAnswer of its
  // own.
  void serve(int status) {
    int c = ::accept4(listening_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::string req;
    char buf[65536];
    // Reads until the blank line that ends the request's head. The body is not waited for; the
    // answer starts regardless.
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    // There is no Content-Length, so the body lasts until the connection closes. The "pad" string
    // is left open, so wherever the client cuts the body the JSON is incomplete. Doubled braces
    // are fmt's escape for one brace.
    std::string head = fmt::format(
        "HTTP/1.1 {} Answer\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n"
        "{{\"id\":\"C1\",\"url\":\"u\",\"claim\":\"K\",\"pad\":\"",
        status);
    std::string pad(sizeof buf, 'x');
    // MSG_NOSIGNAL turns a write to a closed connection into an error return. Without it SIGPIPE
    // would end the whole test program when the client hangs up, which is the expected outcome
    // here.
    bool open = ::send(c, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
    written_ = static_cast<int64_t>(head.size());
    while (open && written_ < (int64_t{256} << 20)) {
      ssize_t n = ::send(c, pad.data(), pad.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      // A send may take just part of the pad, so the count grows by what was accepted, not by the
      // pad's size.
      written_ += n;
    }
    ::close(c);
  }
  testutil::Listening listening_;
  std::atomic<int64_t> written_{0};
  std::thread thread_;
};

// The service's answer is read to 1 MiB and no further: a longer one ends the
// call there, and the cut JSON is no answer.
TEST(SendAnswer, ABodyOverOneMiBIsCut) {
  // The cut body fails in two ways. Under 201 it is reported as not JSON; under 400 it has no
  // message to give, so the status text stands in.
  struct {
    int status;
    std::string want;
  } cases[] = {
      {201, "the service answered 201 with a body that is not JSON"},
      {400, "400 Bad Request"},
  };
  for (const auto& c : cases) {
    EndlessAnswer svc(c.status);
    ASSERT_TRUE(svc.ok());
    Sender s{.Endpoint = svc.Endpoint(), .Version = "t"};
    // The time limit keeps a client that reads on from holding up the test run.
    auto [r, st] = s.Send(base::Context::Background().WithTimeout(60s), {.Kind = "message", .Subject = "s", .Text = "t"});
    ASSERT_FALSE(st) << c.status;
    EXPECT_EQ(st.error().message(), c.want);
    EXPECT_TRUE(r.id.empty());
    // Past the cap only what the sockets' buffers hold was taken.
    EXPECT_LT(svc.Written(), int64_t{64} << 20) << c.status;
  }
}

// Outbound settings of a test: a manual proxy, a trusted bundle and an
// allow-list.
class ProxySettings : public egress::Source {
 public:
  ProxySettings(std::string proxy, std::string ca, std::vector<std::string> allow)
      : proxy_(std::move(proxy)), ca_(std::move(ca)), allow_(std::move(allow)) {}
  // An empty allow list leaves the default allow mode alone; with hosts in it the mode becomes
  // "enforce" and each host is added as a match.
  egress::Loaded Load() override {
    egress::Settings s = egress::DefaultSettings();
    s.Proxy.Mode = "manual";
    s.Proxy.URL = proxy_;
    s.CABundle = ca_;
    if (!allow_.empty()) {
      s.Allow.Mode = "enforce";
      for (const auto& h : allow_) s.Allow.Hosts.push_back({.Match = h});
    }
    return egress::Loaded{s, "test"};
  }
  std::string Version() override { return "test"; }

 private:
  std::string proxy_, ca_;
  std::vector<std::string> allow_;
};

// Run by TinyproxyCarriesTheCaseAndTheBundle in a mount namespace whose
// /etc/hosts names the service and its upload host, so no call is a
// loopback one and each goes through the proxy.
TEST(SendChild, ThroughTheProxy) {
  // The variable is set by the parent test. In an ordinary run it is empty and the test skips,
  // since the host names below would not resolve to local servers.
  std::string arg = testutil::Env("ORVANEL_SUPPORT_PROXY_CHILD");
  if (arg.empty()) GTEST_SKIP() << "runs as a child of TinyproxyCarriesTheCaseAndTheBundle";
  // The fields are split at blanks, so the directory's path must not contain one. A value such as
  // "/tmp/d 4001 4002 all" gives dir, proxy port, service port and mode.
  std::istringstream in(arg);
  std::string dir, allow;
  int proxy_port = 0, port = 0;
  in >> dir >> proxy_port >> port >> allow;
  // With -d tinyproxy stays in the foreground, so this pid is the proxy itself and can be killed
  // and waited for below.
  pid_t proxy = testutil::Spawn({"tinyproxy", "-d", "-c", dir + "/tinyproxy.conf"}, {.out = dir + "/tinyproxy.out"});
  pid_t svc = testutil::Spawn({"python3", testutil::SourcePath("standins/support/server.py").string(), "--port",
                               std::to_string(port), "--cert", dir + "/cert.pem", "--key", dir + "/key.pem",
                               "--upload-host", "upload.orvanel.test"},
                              {.out = dir + "/support.log"});
  ASSERT_TRUE(testutil::WaitPort(proxy_port));
  ASSERT_TRUE(testutil::WaitPort(port));
  std::vector<std::string> hosts;
  // In the other mode hosts stays empty, which ProxySettings takes as no allow list.
  if (allow == "service-only") hosts = {"support.orvanel.test"};
  // The sender below is given no HTTPClient, so these settings must be in place before it sends.
  // The self-signed certificate doubles as the trusted bundle, and a false result means they were
  // accepted.
  ASSERT_FALSE(egress::Use(std::make_shared<ProxySettings>(fmt::format("http://127.0.0.1:{}", proxy_port),
                                                           testing::Slurp(dir + "/cert.pem"), hosts)));
  Put(dir + "/b.tar.gz", std::string(200000, 'b'));
  Sender s{.Endpoint = fmt::format("https://support.orvanel.test:{}/api/support/cases", port), .Version = "t"};
  auto [r, st] = s.Send(base::Context::Background(),
                        {.Kind = "bundle", .Subject = "s", .Text = "t", .Bundle = dir + "/b.tar.gz"});
  ::kill(proxy, SIGKILL);
  ::kill(svc, SIGKILL);
  ::waitpid(proxy, nullptr, 0);
  ::waitpid(svc, nullptr, 0);
  // The case opens in both modes, because the service's host is on the list. Both servers have
  // been stopped by now, so a failed assertion leaves no process behind.
  EXPECT_EQ(r.id, "C1");
  if (allow == "service-only") {
    ASSERT_FALSE(st);
    const auto* up = st.error().As<UploadError>();
    ASSERT_NE(up, nullptr) << st.error().message();
    // The refusal must name the upload host, so that an administrator can see which host to allow.
    EXPECT_NE(up->err.message().find("upload.orvanel.test"), std::string::npos) << up->err.message();
  } else {
    EXPECT_TRUE(st) << st.error().message();
  }
}

// Outbound settings of a test: a trusted bundle alone.
class TrustOnly : public egress::Source {
 public:
  explicit TrustOnly(std::string ca) : ca_(std::move(ca)) {}
  egress::Loaded Load() override {
    // Everything but the trusted bundle stays at its default; no proxy or allow list is set here.
    egress::Settings s = egress::DefaultSettings();
    s.CABundle = ca_;
    return egress::Loaded{s, "test"};
  }
  std::string Version() override { return "test"; }

 private:
  std::string ca_;
};

// An https service that hands out an http upload address would have the
// bundle cross the network in clear: refused, the case stays open.
TEST(SendOverTLS, AnHTTPUploadAddressIsRefused) {
  if (!proc::LookPath("openssl")) GTEST_SKIP() << "needs openssl";
  testutil::TempDir dir("support-tls");
  auto cert = proc::Run(base::Context::Background(),
                        {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir / "key.pem", "-out",
                         dir / "cert.pem", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                         "subjectAltName=IP:127.0.0.1,IP:127.0.0.2"});
  ASSERT_TRUE(cert && cert->ok()) << (cert ? cert->err : "");
  int port = testutil::FreePort();
  // Makes the service hand out an http upload address although it is itself reached over https.
  Put(dir / "script.json", R"({"open":{"upload_scheme":"http"}})");
  pid_t svc = testutil::Spawn({"python3", testutil::SourcePath("standins/support/server.py").string(), "--port",
                               std::to_string(port), "--cert", dir / "cert.pem", "--key", dir / "key.pem", "--script",
                               dir / "script.json"},
                              {.out = dir / "support.log"});
  ASSERT_TRUE(testutil::WaitPort(port));
  // The client comes from a manager of this test's own and is handed to the sender, so the test
  // does not call the egress::Use that the proxy test relies on.
  egress::Manager m;
  ASSERT_FALSE(m.Use(std::make_shared<TrustOnly>(testing::Slurp(dir / "cert.pem"))));
  Put(dir / "b.tar.gz", "bundle");
  Sender s{.Endpoint = fmt::format("https://127.0.0.1:{}/api/support/cases", port),
           .HTTPClient = m.Client("support", std::chrono::seconds(30))};
  auto [r, st] = s.Send(base::Context::Background(),
                        {.Kind = "bundle", .Subject = "s", .Text = "t", .Bundle = dir / "b.tar.gz"});
  // The server's record has to be fetched while it still runs. It is asserted after the kill, so a
  // failure does not leave the server behind.
  auto state = m.Client("support", std::chrono::seconds(10))
                   ->Do(base::Context::Background(), {.url = fmt::format("https://127.0.0.1:{}/_state", port)});
  ::kill(svc, SIGKILL);
  ::waitpid(svc, nullptr, 0);
  ASSERT_TRUE(state) << state.error().message();
  // An empty uploads object shows that no bundle arrived; the error alone would not prove that the
  // check came before the transfer.
  EXPECT_NE(state->body.find("\"uploads\": {}"), std::string::npos) << state->body;
  ASSERT_FALSE(st);
  const auto* up = st.error().As<UploadError>();
  ASSERT_NE(up, nullptr) << st.error().message();
  EXPECT_EQ(r.id, "C1");
  EXPECT_EQ(up->err.message(), "the service gave an upload address that is not https");
}

TEST(SendThroughEgress, TinyproxyCarriesTheCaseAndTheBundle) {
  // Root is needed to create the mount namespace and to bind a file over /etc/hosts inside it.
  if (!proc::LookPath("tinyproxy") || !proc::LookPath("unshare") || !proc::LookPath("openssl") ||
      ::geteuid() != 0) {
    GTEST_SKIP() << "needs root, tinyproxy, unshare and openssl";
  }
  // The first round lets both hosts through; the second allows the service's host alone, so the
  // case opens and the upload is stopped.
  for (std::string allow : {"all", "service-only"}) {
    testutil::TempDir dir("support-proxy");
    int proxy_port = testutil::FreePort(), port = testutil::FreePort();
    Put(dir / "hosts", "127.0.0.1 localhost\n127.0.0.1 support.orvanel.test\n127.0.0.2 upload.orvanel.test\n");
    // Tinyproxy refuses CONNECT to ports that are not listed once ConnectPort is given, so the
    // service's port must be named here.
    Put(dir / "tinyproxy.conf",
        fmt::format("Port {}\nListen 127.0.0.1\nTimeout 60\nLogFile \"{}\"\nLogLevel Connect\nMaxClients 10\n"
                    "Allow 127.0.0.1\nConnectPort {}\n",
                    proxy_port, dir / "tinyproxy.log", port));
    auto cert = proc::Run(base::Context::Background(),
                          {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir / "key.pem", "-out",
                           dir / "cert.pem", "-days", "2", "-subj", "/CN=support.orvanel.test", "-addext",
                           "subjectAltName=DNS:support.orvanel.test,DNS:upload.orvanel.test"});
    ASSERT_TRUE(cert && cert->ok()) << (cert ? cert->err : "");
    std::string self = testutil::SelfExe();
    // Mounts are made private first, so the bind over /etc/hosts does not spread to the host
    // system. With sh -c the extra arguments start at $0: that is the hosts file, and $1 is this
    // binary. exec replaces the shell, so the exit status is the test's own.
    auto run = proc::Run(
        base::Context::Background(),
        {"unshare", "-m", "sh", "-c",
         "mount --make-rprivate / && mount --bind \"$0\" /etc/hosts && exec \"$1\" --gtest_filter=SendChild.ThroughTheProxy",
         dir / "hosts", self},
        {.extra_env = {{"ORVANEL_SUPPORT_PROXY_CHILD",
                        fmt::format("{} {} {} {}", dir.path(), proxy_port, port, allow)}}});
    ASSERT_TRUE(run);
    EXPECT_TRUE(run->ok()) << run->out << run->err;
    // A skipped test also exits with 0. Asking for one passed test proves that the child got the
    // variable and really ran.
    EXPECT_NE(run->out.find("[  PASSED  ] 1 test"), std::string::npos) << run->out;
    std::string log = testing::Slurp(dir / "tinyproxy.log");
    EXPECT_NE(log.find("CONNECT support.orvanel.test:" + std::to_string(port)), std::string::npos) << log;
    if (allow == "all") {
      EXPECT_NE(log.find("CONNECT upload.orvanel.test:" + std::to_string(port)), std::string::npos) << log;
    } else {
      // The blocked host must not appear in the proxy's log at all: the refusal happens before the
      // proxy is asked.
      EXPECT_EQ(log.find("upload.orvanel.test"), std::string::npos) << log;
    }
  }
}

}  // namespace
}  // namespace orvanel::support
