/*
 * Tests the feed fetcher over real HTTP against servers on the loopback address. Routes turns a
 * request target into a canned reply, Plain builds a fetcher that may reach loopback, and each
 * fetching test then compares what get returns, or what the servers recorded, with what is
 * expected. The cases cover status texts, size limits, gzip, redirects, credentials across
 * origins, redaction and sealed secrets. The answers are checked both with and without a second
 * thread reading the body as it arrives.
 */
#include "internal/intel/fetch.h"

#include <zlib.h>

#include <thread>

#include <gtest/gtest.h>

#include "internal/fsutil/stream.h"
#include "internal/intel/httpd_testing.h"

namespace orvanel::intel {
namespace {

using testing::Reply;
using testing::Req;
using testing::Server;

std::string Gzip(std::string_view plain) { return fsutil::stream::GzipText(plain, Z_DEFAULT_COMPRESSION).value(); }

// Used as the limit. get prints the limit shifted right by 20 bits, so this one shows as "1 MiB"
// in a message and a smaller one would show as 0.
constexpr size_t kMiB = size_t{1} << 20;

// The loopback servers of these tests are admitted by the Allow hook; the
// default refusal of internal addresses has its own test.
fetchDeps Loopback() {
  fetchDeps d;
  d.Allow = [](const egress::IP& ip) { return ip.IsLoopback(); };
  return d;
}

// The secrets given here are mostly in clear, and the tests rely on Key.Open handing such text
// back unchanged. EXPECT is used because ASSERT cannot stand in a function that returns a value.
fetcher Plain(const fetchDeps& d = Loopback(), Auth a = {}) {
  auto f = fetcherFor(d, a);
  EXPECT_TRUE(f) << f.error().message();
  return *f;
}

// The target is compared together with its query string, and what matches no route gets the 404 at
// the end.
std::string Routes(const Req& r) {
  const std::string& t = r.target;
  if (t == "/ok") return Reply(200, "OK", "198.51.100.1\n");
  if (t == "/204") return Reply(204, "No Content", "");
  if (t == "/304") return Reply(304, "Not Modified", "");
  if (t == "/401") return Reply(401, "Unauthorized", "");
  if (t == "/403") return Reply(403, "Forbidden", "");
  if (t == "/410") return Reply(410, "Gone", "");
  if (t == "/429") return Reply(429, "Too Many Requests", "");
  if (t == "/500") return Reply(500, "Internal Server Error", "");
  if (t == "/gz") return Reply(200, "OK", Gzip("203.0.113.5\n"), {{"Content-Encoding", "gzip"}});
  if (t == "/list.txt.gz") return Reply(200, "OK", Gzip("203.0.113.6\n"));
  // Plain text under a gzip name. get lowers the path before it looks for ".gz", so it tries to
  // inflate this body and fails on the header.
  if (t == "/LIST.GZ") return Reply(200, "OK", "203.0.113.7\n");
  // Larger than the limit on purpose: get looks at the status before the cut, so the message names
  // the 404 and not the size.
  if (t == "/big404") return Reply(404, "Not Found", std::string(2 * kMiB, 'x'));
  if (t == "/exact") return Reply(200, "OK", std::string(kMiB, 'a'));
  // One byte past the limit still fits the cap of limit + 1, so this body arrives uncut and is
  // refused by the later size comparison. The larger bodies below are cut while they are read.
  if (t == "/over") return Reply(200, "OK", std::string(kMiB + 1, 'a'));
  // A body that says it is 1 GiB long and ends early: read whole, it fails
  // on the short body; held to the limit, it is refused for its size.
  if (t == "/huge" || t == "/huge.gz") {
    // Written by hand because the announced length must not match the body. The 2,097,152 bytes
    // sent pass both caps, 1,048,577 for the plain path and 1,053,696 (limit + limit / 1024 +
    // 4096) for ".gz", so the size error comes before the short body or the missing gzip header is
    // noticed.
    return "HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\nConnection: close\r\n\r\n" + std::string(2 * kMiB, '\x1f');
  }
  if (t == "/gz-exact") return Reply(200, "OK", Gzip(std::string(kMiB, 'a')), {{"Content-Encoding", "gzip"}});
  // Small on the wire and one byte too long once inflated, which shows that the limit counts
  // inflated bytes.
  if (t == "/gz-over") return Reply(200, "OK", Gzip(std::string(kMiB + 1, 'a')), {{"Content-Encoding", "gzip"}});
  // "/hop/n" answers after n redirects: "/hop/2" leads to "/hop/1", then "/hop/0", which gives the
  // body.
  if (t.starts_with("/hop/")) {
    int n = std::stoi(t.substr(5));
    if (n == 0) return Reply(200, "OK", "end\n");
    return Reply(302, "Found", "", {{"Location", "/hop/" + std::to_string(n - 1)}});
  }
  if (t == "/ftp") return Reply(302, "Found", "", {{"Location", "ftp://127.0.0.1/list.txt"}});
  // The bracket of the IPv6 address is never closed, so the target does not parse as a URL.
  if (t == "/badloc") return Reply(302, "Found", "", {{"Location", "http://[::1"}});
  // Echoes the target, so a test can see what was put in place of {key}.
  if (t.starts_with("/k/")) return Reply(200, "OK", t);
  return Reply(404, "Not Found", "");
}

TEST(Fetch, Answers) {
  Server s(Routes);
  // hostOf keeps the port, so the expected messages have to carry it too.
  const std::string host = "127.0.0.1:" + std::to_string(s.port());
  struct Case {
    std::string path, body, err;
  } cases[] = {
      {"/ok", "198.51.100.1\n", ""},
      {"/204", "", host + " answered 204 No Content"},
      {"/304", "", host + " answered 304 Not Modified"},
      {"/401", "", host + " answered 401 Unauthorized: the key or credentials were refused"},
      {"/403", "", host + " answered 403 Forbidden: the key or credentials were refused"},
      {"/410", "", host + " answered 410 Gone: the source no longer serves this address"},
      {"/429", "", host + " answered 429 Too Many Requests: the source limits how often it is fetched; refresh less often"},
      {"/500", "", host + " answered 500 Internal Server Error"},
      // An error's body past the limit is not read on.
      {"/big404", "", host + " answered 404 Not Found"},
      {"/gz", "203.0.113.5\n", ""},
      {"/list.txt.gz", "203.0.113.6\n", ""},
      {"/LIST.GZ", "", "the body is not gzip: gzip: invalid header"},
      {"/exact", std::string(kMiB, 'a'), ""},
      {"/over", "", "the body is larger than 1 MiB"},
      {"/gz-exact", std::string(kMiB, 'a'), ""},
      {"/gz-over", "", "the body is larger than 1 MiB"},
      // Cut off at the limit rather than read whole.
      {"/huge", "", "the body is larger than 1 MiB"},
      {"/huge.gz", "", "the body is larger than 1 MiB"},
      {"/hop/4", "end\n", ""},
  };
  fetcher f = Plain();
  for (const auto& c : cases) {
    // Read whole, and watched as it arrives: the same answers, and the watch
    // is told the body was whole only when it was read as it stands.
    for (bool watched : {false, true}) {
      // With a step of 1 a read wakes for a single new byte. At the default of 256 KiB the short
      // bodies would be seen only at their end.
      arrivingBody in(1);
      bool whole = false, seen_end = false;
      std::thread reader;
      if (watched) {
        // Has to happen on this thread before get starts. If the reader attached itself, get could
        // end the watch and take the bytes before the reader had begun.
        in.attach();
        reader = std::thread([&] {
          size_t have = 0;
          // Passing back the size seen so far makes the next read wait for more bytes or for the
          // end. read gives false after the call that reports the end, which stops the loop.
          while (in.read(have, [&](std::string_view all, bool ended, bool w) {
            have = all.size();
            if (ended) seen_end = true, whole = w;
          })) {
          }
          // end, called inside get, waits for this; without it the fetch would hang.
          in.release();
        });
      }
      auto got = f.get(base::Context::Background(), s.base() + c.path, "", kMiB, watched ? &in : nullptr);
      // Joined before any ASSERT, since a failed ASSERT returns from the test and destroying a
      // joinable thread terminates the program. The join also makes whole and seen_end readable
      // here without a lock. In these cases a failed fetch ends the watch as well, through the
      // destructor of the guard in get, so the reader does finish.
      if (reader.joinable()) reader.join();
      if (c.err.empty()) {
        ASSERT_TRUE(got) << c.path << ": " << got.error().message();
        EXPECT_EQ(got->body, c.body) << c.path;
      } else {
        ASSERT_FALSE(got) << c.path;
        EXPECT_EQ(got.error().message(), c.err) << c.path << (watched ? ", watched" : "");
      }
      if (!watched) continue;
      EXPECT_TRUE(seen_end) << c.path;
      // "/gz" counts as standing because the client inflates a content coding before the watch
      // sees the bytes. A ".gz" file is inflated by get afterwards, so its watch is told the body
      // is not whole.
      const bool stands = c.err.empty() && !c.path.ends_with(".gz");
      EXPECT_EQ(whole, stands) << c.path;
    }
  }
  // A gzip coding is still asked for by a watched fetch.
  EXPECT_EQ(s.requests().back().Header("Accept-Encoding"), "gzip");
}

TEST(Fetch, RedirectRefusals) {
  Server s(Routes);
  fetcher f = Plain();
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/hop/5", "more than five redirects"},
      {"/ftp", "a redirect to ftp is not followed"},
      {"/badloc", "Location"},
  };
  // Only a part of each message is compared, as the client may put its own words around it.
  for (const auto& c : cases) {
    auto got = f.get(base::Context::Background(), s.base() + c.path, "", kMiB);
    ASSERT_FALSE(got) << c.path;
    EXPECT_NE(got.error().message().find(c.want), std::string::npos) << got.error().message();
  }
  // Four hops were followed before the fifth was refused.
  int hops = 0;
  for (const auto& r : s.requests())
    if (r.target.starts_with("/hop/")) ++hops;
  // The requests are "/hop/5" down to "/hop/1". The redirect to "/hop/0" is the fifth and is
  // refused before it is sent.
  EXPECT_EQ(hops, 5);
}

TEST(Fetch, InternalAddressesRefusedByDefault) {
  Server s(Routes);
  // With neither HTTP nor Allow set, fetcherFor builds the real client with the default address
  // guard.
  fetcher f = Plain(fetchDeps{});
  auto got = f.get(base::Context::Background(), s.base() + "/ok", "", kMiB);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find(
                "threat intelligence feeds are not fetched from 127.0.0.1 (loopback, link-local or multicast)"),
            std::string::npos)
      << got.error().message();
  // The refusal comes before any request reaches the server, not after an answer.
  EXPECT_TRUE(s.requests().empty());
}

TEST(Fetch, CredentialsStayWithTheOrigin) {
  Server home(Routes);
  Server other([&](const Req& r) {
    if (r.target == "/back") return Reply(302, "Found", "", {{"Location", home.base() + "/ok"}});
    return Reply(200, "OK", "elsewhere\n");
  });
  for (Auth a : {Auth{.Kind = "header", .Header = "x-api-key", .Secret = "s3cret-value"},
                 Auth{.Kind = "basic", .User = "feeduser", .Secret = "s3cret-value"}}) {
    fetcher f = Plain(Loopback(), a);
    // home -> other -> home: the other origin gets neither header; the hop
    // back home gets them again.
    Server first([&](const Req&) { return Reply(302, "Found", "", {{"Location", other.base() + "/back"}}); });
    // The chain is first "/start", other "/back", home "/ok". Each server has its own port and so
    // its own origin, and only first is the feed's.
    auto got = f.get(base::Context::Background(), first.base() + "/start", "", kMiB);
    ASSERT_TRUE(got) << got.error().message();
    // first is new in each round, so exactly one request is expected. other and home live through
    // both rounds, which is why only their latest request is looked at.
    auto sent = first.requests();
    ASSERT_EQ(sent.size(), 1u);
    const char* name = a.Kind == "header" ? "X-Api-Key" : "Authorization";
    EXPECT_TRUE(sent[0].Has(name)) << a.Kind;
    auto seen = other.requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_FALSE(seen.back().Has("X-Api-Key")) << a.Kind;
    EXPECT_FALSE(seen.back().Has("Authorization")) << a.Kind;
    // Headers that carry no credentials do go along to another origin.
    EXPECT_EQ(seen.back().Header("User-Agent"), "Orvanel threat intelligence feed fetch");
    // home and first are different ports, so different origins: the final
    // hop to home is not the feed's origin either.
    EXPECT_FALSE(home.requests().back().Has(name));
  }
  // Same origin: a redirect within the feed's server keeps the header.
  fetcher f = Plain(Loopback(), Auth{.Kind = "header", .Header = "X-API-KEY", .Secret = "s3cret-value"});
  // The header is configured as "X-API-KEY" and get sends its canonical form. The filter below
  // passes over the "/ok" requests of the earlier rounds, which rightly lack the header.
  auto got = f.get(base::Context::Background(), home.base() + "/hop/2", "", kMiB);
  ASSERT_TRUE(got) << got.error().message();
  for (const auto& r : home.requests())
    if (r.target.starts_with("/hop/")) {
      EXPECT_EQ(r.Header("X-Api-Key"), "s3cret-value") << r.target;
    }
}

TEST(Fetch, BackToTheOriginGetsTheHeaderAgain) {
  // The handler needs the port of the server it belongs to, which is known only once that server
  // exists. The pointer is set before the first fetch, so no request finds it null.
  Server* self = nullptr;
  Server feed([&](const Req& r) {
    if (r.target == "/start") return Reply(302, "Found", "", {{"Location", "http://localhost:" + std::to_string(self->port()) + "/bounce"}});
    if (r.target == "/bounce") return Reply(302, "Found", "", {{"Location", "http://127.0.0.1:" + std::to_string(self->port()) + "/end"}});
    return Reply(200, "OK", "end\n");
  });
  self = &feed;
  fetcher f = Plain(Loopback(), Auth{.Kind = "header", .Header = "X-Api-Key", .Secret = "s3cret-value"});
  auto got = f.get(base::Context::Background(), feed.base() + "/start", "", kMiB);
  ASSERT_TRUE(got) << got.error().message();
  auto reqs = feed.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].Header("X-Api-Key"), "s3cret-value");
  EXPECT_FALSE(reqs[1].Has("X-Api-Key"));  // localhost is another host, so another origin
  EXPECT_EQ(reqs[2].Header("X-Api-Key"), "s3cret-value");
}

TEST(Fetch, KeyInTheAddressAndRedaction) {
  Server s(Routes);
  fetcher f = Plain(Loopback(), Auth{.Kind = "key", .Secret = "k3y-abcd"});
  auto got = f.get(base::Context::Background(), s.base() + "/k/{key}/x?key={key}", "text/plain", kMiB);
  ASSERT_TRUE(got) << got.error().message();
  // The echoed target shows that both placeholders were replaced, in the path and in the query.
  EXPECT_EQ(got->body, "/k/k3y-abcd/x?key=k3y-abcd");
  EXPECT_EQ(s.requests().back().Header("Accept"), "text/plain");

  // A key in the host and one in the path never reach a message.
  auto host = f.get(base::Context::Background(), "http://{key}.invalid/list", "", kMiB);
  // Names under ".invalid" are reserved and do not resolve, so the fetch fails while the key is
  // part of the host name.
  ASSERT_FALSE(host);
  EXPECT_EQ(host.error().message().find("k3y-abcd"), std::string::npos) << host.error().message();
  EXPECT_NE(host.error().message().find("{key}"), std::string::npos) << host.error().message();
  fetcher g = Plain(Loopback(), Auth{.Kind = "key", .Secret = "pathkey99"});
  auto path = g.get(base::Context::Background(), s.base() + "/429?k={key}", "", kMiB);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().message().find("pathkey99"), std::string::npos);

  EXPECT_EQ(f.redact("a k3y-abcd b k3y-abcd"), "a {key} b {key}");
  fetcher shortkey = Plain(Loopback(), Auth{.Kind = "key", .Secret = "abc"});
  // A secret of fewer than four characters is not searched for, as so short a text can turn up in
  // ordinary words.
  EXPECT_EQ(shortkey.redact("x abc y"), "x abc y");
  // The cut is at the first "/", "?" or "#", so user and port stay. Text without "://" comes back
  // whole, path included.
  EXPECT_EQ(hostOf("https://user@feed.example:8443/a?b#c"), "user@feed.example:8443");
  EXPECT_EQ(hostOf("feed.example/x"), "feed.example/x");
  EXPECT_EQ(canonicalHeader("x-API-key"), "X-Api-Key");
}

TEST(Fetch, SealedSecret) {
  std::array<uint8_t, secrets::kKeySize> raw{};
  raw[0] = 7;
  fetchDeps d = Loopback();
  d.Key = secrets::Key::FromBytes(raw);
  // Sealed under the label that fetcherFor opens with; another label would not stand for a stored
  // feed secret.
  auto sealed = d.Key.Seal(kSecretLabel, "opened-secret");
  ASSERT_TRUE(sealed);
  auto f = fetcherFor(d, Auth{.Kind = "header", .Header = "X-Key", .Secret = *sealed});
  ASSERT_TRUE(f);
  EXPECT_EQ(f->secret, "opened-secret");
  // These deps do not hold the key that sealed the secret. fetcherFor then fails at once, so the
  // sealed text is not sent to a source as if it were the credential.
  auto bad = fetcherFor(fetchDeps{}, Auth{.Kind = "header", .Header = "X-Key", .Secret = *sealed});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("the feed's secret cannot be read: ")) << bad.error().message();
}

}  // namespace
}  // namespace orvanel::intel
