#include "internal/ch/client.h"
#include "internal/testutil/deadline.h"
#include "internal/testutil/testutil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace orvanel::ch {
namespace {

using namespace std::chrono_literals;

// A one-request-per-connection HTTP peer on 127.0.0.1 that answers with raw
// bytes, so tests can send garbled, truncated or never-finished answers.
class RawServer {
 public:
  // respond(request) gives the bytes to send; the connection closes after them.
  // An empty answer with hang set keeps the connection open until the server
  // stops, or for a minute, so a call that ignores its context fails rather
  // than hangs.
  explicit RawServer(std::function<std::string(const std::string&)> respond, bool hang = false)
      : respond_(std::move(respond)), hang_(hang) {
    thread_ = std::thread([this] { Loop(); });
  }
  ~RawServer() {
    stop_ = true;
    listening_.Shutdown();
    thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(listening_.port()); }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  static std::string ReadRequest(int c) {
    std::string req;
    char buf[4096];
    size_t header_end = std::string::npos;
    while (true) {
      if (header_end == std::string::npos) header_end = req.find("\r\n\r\n");
      if (header_end != std::string::npos) {
        std::string head = req.substr(0, header_end);
        size_t cl = head.find("Content-Length: ");
        if (cl != std::string::npos) {
          size_t n = std::stoul(head.substr(cl + 16));
          if (req.size() >= header_end + 4 + n) return req;
        } else if (head.find("Transfer-Encoding: chunked") != std::string::npos) {
          if (req.find("\r\n0\r\n\r\n", header_end) != std::string::npos ||
              req.compare(header_end + 4, 5, "0\r\n\r\n") == 0) {
            return req;
          }
        } else {
          return req;
        }
      }
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) return req;
      req.append(buf, n);
    }
  }

  void Loop() {
    while (!stop_) {
      int c = accept(listening_.fd(), nullptr, nullptr);
      if (c < 0) return;
      std::string req = ReadRequest(c);
      {
        std::lock_guard lock(mu_);
        requests_.push_back(req);
      }
      std::string out = respond_(req);
      if (!out.empty()) send(c, out.data(), out.size(), MSG_NOSIGNAL);
      if (hang_) {
        for (testutil::Deadline d; !stop_ && d.Before();) std::this_thread::sleep_for(10ms);
      }
      close(c);
    }
  }

  std::function<std::string(const std::string&)> respond_;
  bool hang_;
  testutil::Listening listening_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

std::string Answer(int status, std::string_view body, std::string_view extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n" + std::string(extra) + "\r\n" +
         std::string(body);
}

constexpr std::string_view kVersionAnswer = "[\"version()\"]\n[\"String\"]\n[\"26.5.1.1\"]\n";

std::string RequestLine(const std::string& req) { return req.substr(0, req.find("\r\n")); }

Client MustOpen(std::string_view dsn, std::string_view db = "") {
  auto c = Client::Open(dsn, db);
  EXPECT_TRUE(c) << c.error().message();
  return *c;
}

const base::Context& Bg() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

TEST(Client, OpenAndRedact) {
  struct Case {
    std::string dsn;
    std::string error;  // empty: opens
    std::string base, user, password;
    std::string redacted;
  };
  for (const Case& c : {
           Case{"http://u:p%40ss@127.0.0.1:8123/ignored?x=1#f", "", "http://127.0.0.1:8123", "u",
                "p@ss", "http://xxxxx:xxxxx@127.0.0.1:8123/ignored?xxxxx#xxxxx"},
           Case{"HTTPS://[::1]:8443", "", "https://[::1]:8443", "", "", "HTTPS://[::1]:8443"},
           Case{"http://orvanel@localhost:8123", "", "http://localhost:8123", "orvanel", "",
                "http://xxxxx@localhost:8123"},
           // Mended: a token written as the user went out as written.
           Case{"https://tok3nAb9Xy2Qw8Zr5Lm@ch.example:8443/", "", "https://ch.example:8443", "tok3nAb9Xy2Qw8Zr5Lm", "",
                "https://xxxxx@ch.example:8443/"},
           Case{"tcp://127.0.0.1:9000", "ClickHouse DSN must start with http:// or https://", "", "",
                "", "tcp://127.0.0.1:9000"},
           Case{"127.0.0.1:8123", "ClickHouse DSN must start with http:// or https://", "", "", "",
                "127.0.0.1:8123"},
           Case{"http://u:secret@127.0.0.1:8123\n", "bad ClickHouse DSN: net/url: invalid control character in URL",
                "", "", "", "(unparseable dsn)"},
           Case{"http://u:%zz@h", "bad ClickHouse DSN: invalid URL escape \"%zz\"", "", "", "",
                "(unparseable dsn)"},
       }) {
    auto cl = Client::Open(c.dsn, "db");
    if (c.error.empty()) {
      ASSERT_TRUE(cl) << c.dsn << ": " << cl.error().message();
      EXPECT_EQ(cl->Base(), c.base);
      EXPECT_EQ(cl->Credentials(), std::make_pair(c.user, c.password));
      EXPECT_EQ(cl->Database(), "db");
    } else {
      ASSERT_FALSE(cl) << c.dsn;
      EXPECT_EQ(cl.error().message(), c.error);
      EXPECT_EQ(cl.error().message().find("secret"), std::string::npos);
    }
    EXPECT_EQ(Redact(c.dsn), c.redacted) << c.dsn;
  }
}

TEST(Client, RequestCarriesParametersAndCredentials) {
  RawServer srv([](const std::string&) { return Answer(200, kVersionAnswer); });
  Client c = MustOpen("http://orvanel:pw@127.0.0.1:1", "orvanel").ForServer(srv.url());
  auto r = c.QueryWith(Bg(), "SELECT 1", "q-1", 0,
                       {{"default_format", "TSV"}, {"database", "other"}, {"max_threads", "2"},
                        {"wait_end_of_query", "0"}});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(srv.requests().size(), 1u);
  std::string req = srv.requests()[0];
  EXPECT_EQ(RequestLine(req),
            "POST /?database=other&date_time_output_format=iso"
            "&default_format=JSONCompactEachRowWithNamesAndTypes&max_threads=2"
            "&output_format_json_quote_64bit_integers=0&output_format_json_quote_denormals=1"
            "&query_id=q-1&wait_end_of_query=0 HTTP/1.1");
  EXPECT_NE(req.find("\r\nX-ClickHouse-User: orvanel\r\n"), std::string::npos);
  EXPECT_NE(req.find("\r\nX-ClickHouse-Key: pw\r\n"), std::string::npos);
  EXPECT_EQ(req.find("Content-Type"), std::string::npos);
  EXPECT_TRUE(req.ends_with("\r\n\r\nSELECT 1"));

  // No user: no credential headers; an empty password is still sent.
  ASSERT_TRUE(MustOpen(srv.url()).Exec(Bg(), "SYSTEM FLUSH LOGS"));
  req = srv.requests()[1];
  EXPECT_EQ(RequestLine(req), "POST /?wait_end_of_query=1 HTTP/1.1");
  EXPECT_EQ(req.find("X-ClickHouse"), std::string::npos);
  ASSERT_TRUE(MustOpen(srv.url()).As("search", "").Exec(Bg(), "SELECT 1"));
  EXPECT_NE(srv.requests()[2].find("\r\nX-ClickHouse-Key:\r\n"), std::string::npos);
}

TEST(Client, InsertsSendTheStatementAsAParameter) {
  RawServer srv([](const std::string&) { return Answer(200, ""); });
  Client c = MustOpen(srv.url(), "orvanel");
  std::vector<std::string> rows = {R"({"a":1})", R"({"a":"x y"})"};
  ASSERT_TRUE(c.InsertWith(Bg(), "`orvanel`.`t`", rows, {{"Odd-Name", "1"}}));
  ASSERT_TRUE(c.Insert(Bg(), "`orvanel`.`t`", {}));
  std::string chunks[] = {"1\t2\n", "3\t4\n"};
  int next = 0;
  Reader reader = [&](std::span<char> buf) -> base::Result<size_t> {
    if (next == 2) return size_t{0};
    const std::string& s = chunks[next++];
    std::copy(s.begin(), s.end(), buf.begin());
    return s.size();
  };
  ASSERT_TRUE(c.InsertFrom(Bg(), "INSERT INTO t FORMAT TSV", reader, {}));
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(RequestLine(reqs[0]),
            "POST /?Odd-Name=1&database=orvanel&input_format_import_nested_json=1"
            "&query=INSERT+INTO+%60orvanel%60.%60t%60+FORMAT+JSONEachRow&wait_end_of_query=1 HTTP/1.1");
  EXPECT_TRUE(reqs[0].ends_with("\r\n\r\n{\"a\":1}\n{\"a\":\"x y\"}\n"));
  EXPECT_NE(reqs[1].find("Content-Length: 0\r\n"), std::string::npos);
  EXPECT_TRUE(reqs[1].ends_with("\r\n\r\n"));
  EXPECT_NE(reqs[2].find("query=INSERT+INTO+t+FORMAT+TSV"), std::string::npos);
  EXPECT_NE(reqs[2].find("1\t2\n"), std::string::npos);
  EXPECT_NE(reqs[2].find("3\t4\n"), std::string::npos);
}

TEST(Client, RefusesBadIdsAndSettingsBeforeAnyRequest) {
  RawServer srv([](const std::string&) { return Answer(200, kVersionAnswer); });
  Client c = MustOpen(srv.url());
  std::string ok(128, 'a');
  ASSERT_TRUE(c.QueryWith(Bg(), "SELECT 1", ok, 0, {}));
  for (std::string bad : {std::string(129, 'a'), std::string("a b"), std::string("a.b")}) {
    auto r = c.QueryWith(Bg(), "SELECT 1", bad, 0, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "bad query id " + base::Quote(bad));
    EXPECT_FALSE(c.ExecWith(Bg(), "SELECT 1", bad));
  }
  std::vector<std::string> empty_id = {""};
  auto k = c.KillQuery(Bg(), empty_id);
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().message(), "bad query id \"\"");
  auto none = c.KillQuery(Bg(), {});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
  for (std::string bad : {"Max_threads", "max-threads", "1x", ""}) {
    auto r = c.QueryWith(Bg(), "SELECT 1", "", 0, {{bad, "1"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "bad setting name " + base::Quote(bad));
  }
  EXPECT_EQ(srv.requests().size(), 1u);
}

TEST(Client, ErrorAnswers) {
  std::string big = "Code: 497. DB::Exception: denied (ACCESS_DENIED) " + std::string(70000, 'x');
  struct Case {
    std::string body;
    int64_t code;
    std::string name;
    size_t size;
  };
  for (const Case& c : {
           Case{"  Code: 497. DB::Exception: user search: Not enough privileges. (ACCESS_DENIED) (version 26.5)\n",
                497, "ACCESS_DENIED", 0},
           Case{"Something broke (E) (X1_Y)", 0, "X1_Y", 0},
           Case{"Code: 12 no point (A)", 0, "", 0},
           Case{big, 497, "ACCESS_DENIED", 65536},
       }) {
    RawServer srv([&](const std::string&) { return Answer(500, c.body); });
    auto r = MustOpen(srv.url()).Query(Bg(), "SELECT 1");
    ASSERT_FALSE(r);
    const Error* e = base::As<Error>(r.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->status, 500);
    EXPECT_EQ(e->code, c.code);
    EXPECT_EQ(e->name, c.name);
    if (c.size) {
      EXPECT_EQ(e->message.size(), c.size);
    }
    EXPECT_EQ(r.error().message(), "ClickHouse returned HTTP 500: " + e->message);
  }
}

TEST(Client, BrokenAnswersGiveClearErrors) {
  struct Case {
    std::string name;
    std::string raw;  // bytes sent before the connection closes
    std::string error_prefix;
  };
  std::string rows = "[\"n\"]\n[\"UInt64\"]\n[1]\n[2]\n";
  for (const Case& c : {
           Case{"dies mid answer", Answer(200, rows).substr(0, Answer(200, rows).size() - 5) ,
                "decoding ClickHouse response: "},
           Case{"dies mid chunked answer",
                "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n[\"n\"]\n[\"UInt64\"]\n\r\n4\r\n[1]\n",
                "decoding ClickHouse response: "},
           Case{"garbled", Answer(200, "[\"n\"]\n[\"UInt64\"]\n[1]\n\x01\x02garbage\n"),
                "decoding ClickHouse response: "},
           Case{"cut row without length", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + rows + "[3",
                "decoding ClickHouse response: "},
           Case{"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", "ClickHouse request failed: "},
           Case{"closed at once", "", "ClickHouse request failed: "},
       }) {
    RawServer srv([&](const std::string&) { return c.raw; });
    auto r = MustOpen(srv.url()).Query(Bg(), "SELECT n");
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().message().starts_with(c.error_prefix))
        << c.name << ": " << r.error().message();
  }
  auto r = MustOpen("http://127.0.0.1:1").Ping(Bg());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("ClickHouse request failed: ")) << r.error().message();
}

TEST(Client, ContextEndsAHangingCall) {
  RawServer srv([](const std::string&) { return std::string(); }, /*hang=*/true);
  auto [ctx, cancel] = Bg().WithCancel();
  // Cancelled once the server holds the call, however late a loaded machine
  // gets it there.
  std::thread t([cancel = cancel, &srv] {
    for (testutil::Deadline d; srv.requests().empty() && d.Before();) std::this_thread::sleep_for(10ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = MustOpen(srv.url()).Query(ctx, "SELECT sleep(3)");
  t.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "ClickHouse request failed: context canceled");
  EXPECT_TRUE(base::Is(r.error(), base::kCanceled));
  // Half the minute the server holds the call: one that waited for the
  // server to let go takes all of it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);

  auto timed = MustOpen(srv.url()).Exec(Bg().WithTimeout(50ms), "SELECT sleep(3)");
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error().message(), "ClickHouse request failed: context deadline exceeded");
}

TEST(Client, IgnoresProxiesFromTheEnvironment) {
  RawServer srv([](const std::string&) { return Answer(200, kVersionAnswer); });
  // A proxy that refuses every connection; the call must not try it.
  setenv("http_proxy", "http://127.0.0.1:1", 1);
  setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
  setenv("ALL_PROXY", "http://127.0.0.1:1", 1);
  auto v = MustOpen(srv.url()).Ping(Bg());
  unsetenv("http_proxy");
  unsetenv("HTTP_PROXY");
  unsetenv("ALL_PROXY");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(*v, "26.5.1.1");
  EXPECT_EQ(RequestLine(srv.requests()[0]).substr(0, 7), "POST /?");
}

TEST(Client, QueryToStreamsTheRawAnswer) {
  RawServer srv([](const std::string&) { return Answer(200, "a\tb\n1\t2\n"); });
  std::string got;
  auto n = MustOpen(srv.url()).QueryTo(Bg(), "SELECT 1 FORMAT TSV", [&](std::string_view s) {
    got += s;
    return base::kOk;
  });
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 8);
  EXPECT_EQ(got, "a\tb\n1\t2\n");
  EXPECT_EQ(RequestLine(srv.requests()[0]), "POST /?wait_end_of_query=0 HTTP/1.1");
}

TEST(Client, WithCARefusesAPEMWithoutCertificates) {
  auto c = MustOpen("https://127.0.0.1:8443").WithCA("not a pem");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "no certificate in the CA PEM");
}

}  // namespace
}  // namespace orvanel::ch
