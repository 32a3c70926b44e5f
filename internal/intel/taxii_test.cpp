/*
 * Runs the client against a small HTTP server inside the test process, whose answers are worked
 * out from each request's target. A test hands TAXII::Handle to a Server, then stores the server's
 * address in base, which has to happen before the first discovery request because the answer
 * quotes it. The client's results are then checked, and often the recorded requests too, since the
 * exact targets show how pages were asked for. Stamp and Object number the objects, so a wrong or
 * missing page shows up as a wrong value or count.
 */
#include "internal/intel/taxii.h"

#include <gtest/gtest.h>

#include <absl/strings/str_replace.h>
#include <absl/time/time.h>

#include "internal/intel/httpd_testing.h"
#include "internal/intel/stix.h"

namespace orvanel::intel {
namespace {

using testing::Reply;
using testing::Req;
using testing::Server;

// Object i was added 500 ms after object i-1, so the stamps alternate
// between whole and fractional seconds (text order is not time order).
std::string Stamp(int i) {
  // "%E*S" prints a fraction only when there is one: Stamp(0) is "2024-01-01T10:00:00Z" and
  // Stamp(1) is "2024-01-01T10:00:00.5Z".
  return absl::FormatTime("%Y-%m-%d%ET%H:%M:%E*SZ", absl::FromUnixSeconds(1704103200) + absl::Milliseconds(500 * i),
                          absl::UTCTimeZone());
}

// The number is both in the id and in the address, so a test can tell from an indicator's value
// which object it came from. Doubled braces are fmt's escape for single ones.
std::string Object(int i) {
  return fmt::format(R"({{"type": "indicator", "id": "indicator--{}", "pattern": "[ipv4-addr:value = '198.51.100.{}']",
                       "pattern_type": "stix", "valid_from": "2024-01-01T00:00:00Z"}})",
                     i, i);
}

// Undoes the client's form encoding, so the handler sees plain values. A target without "?" gives
// an empty map; a key given twice keeps its last value.
std::map<std::string, std::string> Query(const std::string& target) {
  std::map<std::string, std::string> q;
  size_t at = target.find('?');
  if (at == std::string::npos) return q;
  std::string rest = target.substr(at + 1);
  for (size_t pos = 0; pos <= rest.size();) {
    size_t amp = rest.find('&', pos);
    if (amp == std::string::npos) amp = rest.size();
    std::string kv = rest.substr(pos, amp - pos);
    pos = amp + 1;
    size_t eq = kv.find('=');
    std::string v(kv.substr(eq + 1));
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
      // i + 2 is the index of the second hex digit, so an escape at the very end still decodes: in
      // "%3A" it is 2, below the size of 3.
      if (v[i] == '%' && i + 2 < v.size()) {
        // "%3A" is read as hex 3A, a colon; the stamps in added_after arrive with their colons
        // escaped this way.
        out += static_cast<char>(std::stoi(v.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else out += v[i] == '+' ? ' ' : v[i];
    }
    q[std::string(kv.substr(0, eq))] = out;
  }
  return q;
}

constexpr int kObjects = 6;  // the last stamp fractional: ":02.5Z" after ":02Z"

// A scripted server: the path picks the behaviour, and the query picks the page. It keeps no state
// between requests, so a page fetched ahead and dropped does not change later answers.
struct TAXII {
  std::string base;
  std::string Handle(const Req& r) {
    // The path is compared as sent, with its escapes, which is how the "a%2Fb" case below can tell
    // an escaped slash from a real one.
    std::string path = r.target.substr(0, r.target.find('?'));
    auto q = Query(r.target);
    auto json = [](std::string body, std::vector<std::pair<std::string, std::string>> h = {}) {
      h.emplace_back("Content-Type", "application/taxii+json;version=2.1");
      return Reply(200, "OK", body, h);
    };
    // Names two roots in three forms: an absolute default, the same root by absolute path, and a
    // relative one without a final slash.
    if (path == "/taxii2/")
      return json(R"({"title": "Test server", "contact": "ops@example.org", "default": ")" + base +
                  R"(/api1/", "api_roots": ["/api1/", "api2"]})");
    if (path == "/api1/") return json(R"({"title": "Root one"})");
    if (path == "/api1/collections/")
      return json(R"({"collections": [{"id": "c1", "title": "Paged", "can_read": true,
                   "media_types": ["application/stix+json;version=2.1"]}, {"id": "c2", "title": "By time", "can_read": true}]})");
    // Answers 404 at both places "api2" could resolve to, so the error looks the same either way
    // and the test must check the root's URL.
    if (path == "/api2/collections/" || path == "/taxii2/api2/collections/") return Reply(404, "Not Found", "");
    // c1: pages by "next"; c2: pages by added_after only.
    if (path == "/api1/collections/c1/objects/" || path == "/api1/collections/c2/objects/") {
      bool by_next = path.find("/c1/") != std::string::npos;
      // Without a limit the page holds up to 100 objects, so all six fit.
      int limit = q.count("limit") ? std::stoi(q["limit"]) : 100;
      int from = 0;
      // The token is the index of the next object: with a limit of 3 the first page names "3".
      if (q.count("next")) from = std::stoi(q["next"]);
      else if (q.count("added_after")) {
        // Skips objects up to and including the given stamp, compared as times: after Stamp(4)
        // only object 5 is left.
        auto after = stixTime(q["added_after"]);
        while (from < kObjects && !(*stixTime(Stamp(from)) > *after)) ++from;
      }
      int to = std::min(kObjects, from + limit);
      std::string objs;
      for (int i = from; i < to; ++i) objs += (objs.empty() ? "" : ",") + Object(i);
      // c2 says "more" even when nothing is left, so the client has to find the end by itself.
      bool more = to < kObjects || !by_next;
      std::string body = "{\"more\": " + std::string(more ? "true" : "false");
      if (by_next && more) body += ", \"next\": \"" + std::to_string(to) + "\"";
      body += ", \"objects\": [" + objs + "]}";
      std::vector<std::pair<std::string, std::string>> h;
      // An empty page carries no stamp, since no object was added last.
      if (to > from) h.emplace_back("X-TAXII-Date-Added-Last", Stamp(to - 1));
      return json(body, h);
    }
    // The same token comes back each time, so only the page limit ends the read.
    if (path == "/api1/collections/endless/objects/")
      return json(R"({"more": true, "next": "again", "objects": [)" + Object(1) + "]}");
    // The page fetched ahead by the "next" before the objects is not the one
    // named after them.
    if (path == "/api1/collections/renamed/objects/") {
      std::string next = q.count("next") ? q["next"] : "";
      if (next.empty()) return json(R"({"more": true, "next": "early", "objects": [)" + Object(1) + R"(], "next": "late"})");
      // Object 3 comes back if the page fetched ahead for "early" is used by mistake, object 2 if
      // "late" was asked for.
      return json(R"({"more": false, "objects": [)" + Object(next == "late" ? 2 : 3) + "]}");
    }
    if (path == "/api1/collections/notjson/objects/") return json("<html>");
    if (path == "/api1/collections/bare/objects/") return json(R"({"more": true})");
    // Reached only when the slash inside the collection id is escaped; otherwise the request falls
    // through to the 404.
    if (path == "/api1/collections/a%2Fb/objects/") return json(R"({"more": false, "objects": []})");
    // One byte over what taxiiGet allows for a document.
    if (path == "/big/") return json(std::string(kTAXIIDocLimit + 1, ' '));
    return Reply(404, "Not Found", "");
  }
};

// Builds a fetcher that may reach loopback addresses only, where the test server runs, and that
// sends basic credentials.
fetcher Loop() {
  fetchDeps d;
  d.Allow = [](const egress::IP& ip) { return ip.IsLoopback(); };
  return *fetcherFor(d, Auth{.Kind = "basic", .User = "u", .Secret = "hunter22"});
}

TEST(TAXII, Discover) {
  TAXII t;
  Server s([&](const Req& r) { return t.Handle(r); });
  t.base = s.base();
  fetcher f = Loop();
  // Typed without the final slash, yet "api2" must resolve below "/taxii2/".
  auto d = Discover(f, base::Context::Background(), s.base() + "/taxii2");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->Title, "Test server");
  EXPECT_EQ(d->Contact, "ops@example.org");
  EXPECT_TRUE(d->Notes.empty());
  ASSERT_EQ(d->Roots.size(), 2u);  // the default, listed again, once
  EXPECT_EQ(d->Roots[0].URL, s.base() + "/api1/");
  EXPECT_EQ(d->Roots[0].Title, "Root one");
  ASSERT_TRUE(d->Roots[0].Collections);
  ASSERT_EQ(d->Roots[0].Collections->size(), 2u);
  EXPECT_EQ((*d->Roots[0].Collections)[0].ID, "c1");
  EXPECT_EQ((*d->Roots[0].Collections)[0].Title, "Paged");
  EXPECT_EQ(d->Roots[1].URL, s.base() + "/taxii2/api2/");
  // One root failing does not fail the discovery: its error stays on it while the other root keeps
  // its collections.
  EXPECT_FALSE(d->Roots[1].Collections);
  EXPECT_NE(d->Roots[1].Error.find("answered 404 Not Found"), std::string::npos);
  auto js = json::Marshal(*d);
  ASSERT_TRUE(js);
  // Collections that could not be read are written as null, which differs from an empty list.
  EXPECT_NE(js->find(R"("collections":null)"), std::string::npos) << *js;
  // Every request asked for TAXII and carried the credentials.
  for (const auto& r : s.requests()) {
    EXPECT_EQ(r.Header("Accept"), "application/taxii+json;version=2.1");
    EXPECT_TRUE(r.Header("Authorization").starts_with("Basic "));
  }

  auto root = Discover(f, base::Context::Background(), s.base() + "/api1/");
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_EQ(root->Notes, (std::vector<std::string>{"no discovery document there; read as an API root"}));
  ASSERT_EQ(root->Roots.size(), 1u);
  EXPECT_EQ(root->Roots[0].URL, s.base() + "/api1/");

  auto none = Discover(f, base::Context::Background(), s.base() + "/nothing");
  // With a single root that cannot be read there is nothing to offer, so the root's error becomes
  // the result.
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().message().find("answered 404 Not Found"), std::string::npos) << none.error().message();
}

TEST(TAXII, PagesByNext) {
  TAXII t;
  Server s([&](const Req& r) { return t.Handle(r); });
  t.base = s.base();
  fetcher f = Loop();
  // The root is given without its final slash. Three objects a page make two pages of the six.
  auto r = taxiiObjects(f, base::Context::Background(), s.base() + "/api1", "c1", "", 3, 10);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->parsed.Indicators.size(), size_t{kObjects});
  EXPECT_EQ(r->parsed.Read, kObjects);
  EXPECT_EQ(r->parsed.Cursor, Stamp(kObjects - 1));
  EXPECT_TRUE(r->parsed.Notes.empty());
  EXPECT_GT(r->bytes, 0);
  auto reqs = s.requests();
  // Two requests, not three: the page fetched ahead is used and not asked for again.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/api1/collections/c1/objects/?limit=3");
  EXPECT_EQ(reqs[1].target, "/api1/collections/c1/objects/?limit=3&next=3");

  // From the cursor: only the objects added later, the keys in order.
  auto later = taxiiObjects(f, base::Context::Background(), s.base() + "/api1/", "c1", Stamp(4), 0, 10);
  ASSERT_TRUE(later) << later.error().message();
  // Asking after Stamp(4) leaves object 5 alone, the one with the last stamp.
  EXPECT_EQ(later->parsed.Indicators.size(), 1u);
  // A page size of 0 leaves "limit" out of the query altogether.
  EXPECT_EQ(s.requests().back().target,
            "/api1/collections/c1/objects/?added_after=" + absl::StrReplaceAll(Stamp(4), {{":", "%3A"}}));
}

TEST(TAXII, PagesByTimeAndTheCursorAsATime) {
  TAXII t;
  Server s([&](const Req& r) { return t.Handle(r); });
  t.base = s.base();
  fetcher f = Loop();
  // "more" without "next": each page asks from the last page's stamp; the
  // stamps mix "…:00Z" and "…:00.5Z", which sort the wrong way as text.
  auto r = taxiiObjects(f, base::Context::Background(), s.base() + "/api1/", "c2", "", 1, 20);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->parsed.Indicators.size(), size_t{kObjects});
  EXPECT_EQ(r->parsed.Cursor, Stamp(kObjects - 1));
  EXPECT_TRUE(r->parsed.Notes.empty());
  // The seventh request asks after Stamp(5) and gets no objects; that ends the read, as "more" is
  // still true.
  EXPECT_EQ(s.requests().size(), 7u);  // six pages of objects, then an empty one
  EXPECT_TRUE(laterStamp("2024-01-01T10:00:00.5Z", "2024-01-01T10:00:00Z"));
  EXPECT_FALSE(laterStamp("2024-01-01T10:00:00Z", "2024-01-01T10:00:00.5Z"));
  // The same moment written in two zones.
  EXPECT_TRUE(sameStamp("2024-01-01T10:00:00Z", "2024-01-01T11:00:00+01:00"));
  // Neither reads as a time, so the text decides.
  EXPECT_TRUE(laterStamp("b", "a"));
}

TEST(TAXII, StopsAndFailures) {
  TAXII t;
  Server s([&](const Req& r) { return t.Handle(r); });
  t.base = s.base();
  fetcher f = Loop();
  auto ctx = base::Context::Background();
  auto endless = taxiiObjects(f, ctx, s.base() + "/api1/", "endless", "", 0, 3);
  ASSERT_TRUE(endless) << endless.error().message();
  // Reaching the page limit is a success with a note, so what was read is kept.
  EXPECT_EQ(endless->parsed.Notes, (std::vector<std::string>{"stopped after 3 pages; the next refresh reads on"}));
  auto one = taxiiObjects(f, ctx, s.base() + "/api1/", "c1", "", 2, 1);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->parsed.Indicators.size(), 2u);
  EXPECT_EQ(one->parsed.Notes, (std::vector<std::string>{"stopped after 1 pages; the next refresh reads on"}));

  auto bare = taxiiObjects(f, ctx, s.base() + "/api1/", "bare", "", 0, 5);  // "more" but no objects
  ASSERT_TRUE(bare);
  // No objects and no token: the client stops after this page although "more" is true.
  EXPECT_EQ(bare->parsed.Read, 0);

  auto slash = taxiiObjects(f, ctx, s.base() + "/api1/", "a/b", "", 0, 5);
  ASSERT_TRUE(slash) << slash.error().message();

  auto renamed = taxiiObjects(f, ctx, s.base() + "/api1/", "renamed", "", 0, 5);
  ASSERT_TRUE(renamed) << renamed.error().message();
  ASSERT_EQ(renamed->parsed.Indicators.size(), 2u);
  EXPECT_EQ(renamed->parsed.Indicators[0].Value, "198.51.100.1");
  // Address 2 shows that the page named last was read; address 3 would mean the early one was.
  EXPECT_EQ(renamed->parsed.Indicators[1].Value, "198.51.100.2");
  EXPECT_EQ(s.requests().back().target, "/api1/collections/renamed/objects/?next=late");

  auto bad = taxiiObjects(f, ctx, s.base() + "/api1/", "notjson", "", 0, 5);
  ASSERT_FALSE(bad);
  // The body arrived but could not be parsed, so the message speaks of the envelope; a 404, as
  // below, keeps the fetcher's own message.
  EXPECT_TRUE(bad.error().message().starts_with("the collection did not answer a TAXII envelope: "))
      << bad.error().message();
  auto missing = taxiiObjects(f, ctx, s.base() + "/api1/", "nope", "", 0, 5);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("answered 404 Not Found"), std::string::npos);

  // Serves only as a target to decode into; both calls below must fail.
  Discovery d;
  auto big = taxiiGet(f, ctx, s.base() + "/big/", &d);
  ASSERT_FALSE(big);
  // The limit for documents, 50 << 20 bytes, applies here, not the larger one for object pages.
  EXPECT_EQ(big.error().message(), "the body is larger than 50 MiB");
  auto notdoc = taxiiGet(f, ctx, s.base() + "/api1/collections/notjson/objects/", &d);
  ASSERT_FALSE(notdoc);
  // Unlike the paging error, this message starts with the address that was asked.
  EXPECT_TRUE(notdoc.error().message().starts_with(s.base() + "/api1/collections/notjson/objects/ did not answer TAXII JSON: "))
      << notdoc.error().message();
}

TEST(TAXII, ResolveRef) {
  struct Case {
    std::string base, ref, want;
  } cases[] = {
      {"https://t.example/taxii2/", "/api1/", "https://t.example/api1/"},
      {"https://t.example/taxii2/", "api1/", "https://t.example/taxii2/api1/"},
      {"https://t.example/taxii2/", "../api1/", "https://t.example/api1/"},
      {"https://t.example/taxii2/", "https://other.example/r/", "https://other.example/r/"},
      {"https://t.example/taxii2/", "//other.example/r/", "https://other.example/r/"},
      {"not a url", "api1/", "api1/"},
  };
  // "../api1/" is joined to "/taxii2/../api1/" and shortened to "/api1/"; "//other.example/r/"
  // takes only the scheme from the base; with a base that is no URL the reference comes back
  // unchanged.
  for (const auto& c : cases) EXPECT_EQ(resolveRef(c.base, c.ref), c.want) << c.ref;
}

}  // namespace
}  // namespace orvanel::intel
