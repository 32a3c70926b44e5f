/*
 * Checks the poller end to end against a fake API on loopback, then its parsing helpers on their
 * own. A harness builds a Connector from a spec text and gives it a fixed clock, a sleep that only
 * records, and callbacks that keep the emitted pages and saved checkpoints. A typical test loads
 * records into the API, polls, and compares the results with the API's request log. A restart is
 * played by passing a saved checkpoint to another poll. Expected times hang on kNow and on the
 * default window of FeedSpecJSON: start 1h, overlap 1m, max 24h.
 */
#include "internal/connector/poll.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <absl/time/clock.h>

#include <map>
#include <set>

#include "internal/connector/fakeapi_test.h"

namespace orvanel::connector {
namespace {

using namespace std::chrono_literals;
using testing::FakeAPI;
using testing::FeedSpecJSON;

const absl::Time kNow = absl::FromUnixSeconds(1797681600);  // 2026-12-19T12:00:00Z

Spec mustSpec(const std::string& text) {
  auto s = ParseSpec(text);
  EXPECT_TRUE(s) << s.error().message();
  auto st = s->Check();
  EXPECT_TRUE(st) << st.error().message();
  return *s;
}

// A poller of the fake API with a fixed clock and back-offs recorded, not waited.
struct harness {
  // The clock and sleep set in the constructor hold this harness's address, so a harness must stay
  // where it was built and outlive every use of c.
  std::unique_ptr<Connector> c;
  absl::Time now = kNow;
  std::vector<std::chrono::nanoseconds> waits;
  std::vector<std::vector<Event>> pages;
  std::vector<Checkpoint> saved;
  // Asked before a page is recorded, with the number of pages accepted so far: 1 means the second
  // page when no earlier poll left pages behind. A refused page does not get into pages.
  std::function<base::Status(size_t page)> emit_fails;

  harness(FakeAPI& api, const std::string& spec_text) {
    Spec spec = mustSpec(spec_text);
    auto clean = spec.CleanSettings({{"port", std::to_string(api.port())}, {"key", "s3cretkey"}});
    EXPECT_TRUE(clean) << clean.error().message();
    auto made = New(spec, *clean, {.Transport = api.transport(), .Internal = true});
    EXPECT_TRUE(made) << made.error().message();
    c = std::move(*made);
    c->Now = [this] { return now; };
    c->Sleep = [this](const base::Context&, std::chrono::nanoseconds d) {
      waits.push_back(d);
      return true;
    };
  }
  PollResult poll(Checkpoint cp = {}) {
    return c->Poll(
        base::Context::Background(),
        [this](const base::Context&, const std::vector<Event>& es) -> base::Status {
          if (emit_fails) ORV_CHECK(emit_fails(pages.size()));
          pages.push_back(es);
          return base::kOk;
        },
        [this](const Checkpoint& cp) -> base::Status {
          saved.push_back(cp);
          return base::kOk;
        },
        std::move(cp));
  }
  // A multiset keeps an ID that came twice, so its size shows repeats that a set would hide.
  std::multiset<std::string> ids() const {
    std::multiset<std::string> out;
    for (const auto& p : pages)
      for (const auto& e : p) out.insert(e.ID);
    return out;
  }
};

std::string query(const json::Value& req, std::string_view key) {
  const json::Value* q = req.Find("query");
  const json::Value* v = q ? q->Find(key) : nullptr;
  return v && v->is_string() ? v->AsString() : "<none>";
}

// GTEST_SKIP returns from the function it stands in, so this has to be a macro, not a helper. It
// declares api in the test's own scope, where it outlives a harness made after it.
#define NEED_API(api) \
  FakeAPI api;        \
  if (!api.ok()) GTEST_SKIP() << api.why()

// A fake API on another loopback address keeps its port's number from
// every pick on 127.0.0.1, where the engine's own ports are: the egress
// refuses an own port's number on any loopback address. Each of a run of
// picks on 127.0.0.1 beside it gets another number.
TEST(FakeAPIPort, AnotherLoopbackAddressHoldsItsNumberOn127001) {
  FakeAPI api(FakeAPI::Opts{.bind = "127.0.0.2"});
  if (!api.ok()) GTEST_SKIP() << api.why();
  EXPECT_EQ(api.base(), "https://127.0.0.2:" + std::to_string(api.port()));
  std::vector<testutil::HeldPort> picks(200);
  for (const auto& h : picks) ASSERT_NE(h.port(), api.port());
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(api.port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "127.0.0.1:" << api.port() << " is free";
  ::close(s);
  api.Reset();  // it answers there
}

// 2500 records 1.44 s apart fill 3600 s. The overlap begins 3540 s in, and 3540 / 1.44 is 2458.3,
// so r2459 to r2499 lie in it: the 41 IDs the commit must keep in Seen.
TEST(Poll, LinkPagesThenOverlapSeenOnce) {
  NEED_API(api);
  // 2500 records over the hour before now; the last 41 lie in the overlap.
  api.Records(2500, kNow - absl::Hours(1), absl::Milliseconds(1440));
  harness h(api, FeedSpecJSON("/events", R"({"type": "link"})"));
  auto r = h.poll();
  ASSERT_FALSE(r.err) << r.err->message();
  ASSERT_EQ(h.pages.size(), 3u);
  EXPECT_EQ(h.pages[0].size(), 1000u);
  EXPECT_EQ(h.pages[1].size(), 1000u);
  EXPECT_EQ(h.pages[2].size(), 500u);
  EXPECT_EQ(r.stats.Requests, 3);
  EXPECT_EQ(r.stats.PagesFetched, 3);
  EXPECT_EQ(r.stats.Events, 2500);
  EXPECT_EQ(r.stats.Start, kNow - absl::Hours(1));
  EXPECT_EQ(r.stats.End, kNow);
  // Saved when opened, after each page with a next page, and at the commit.
  ASSERT_EQ(h.saved.size(), 4u);
  EXPECT_EQ(h.saved[0].End, kNow);
  EXPECT_EQ(h.saved[0].Page, "");
  EXPECT_NE(h.saved[1].Page.find("offset=1000"), std::string::npos) << h.saved[1].Page;
  EXPECT_EQ(r.checkpoint.Committed, kNow);
  EXPECT_EQ(r.checkpoint.End, base::kZeroTime);
  EXPECT_EQ(r.checkpoint.Seen.size(), 41u);
  EXPECT_EQ(r.checkpoint.Seen.front(), "r2459");

  const Event& e = h.pages[0][0];
  EXPECT_EQ(e.ID, "r0");
  EXPECT_EQ(e.Time, kNow - absl::Hours(1));
  // The number is above the int64 range and beyond what a double holds exactly, so it comes out
  // right only if its text is kept.
  EXPECT_EQ(e.Raw, R"({"actor":{"n":12345678901234567890,"name":"a\u003c\u0026\u003e"},"id":"r0","published":"2026-12-19T11:00:00.000Z"})");
  EXPECT_EQ(e.Sourcetype, "feed:event");
  EXPECT_EQ(e.Source, "connector:feed");
  EXPECT_EQ(e.Host, "feed-" + std::to_string(api.port()));

  auto reqs = api.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(query(reqs[0], "since"), "2026-12-19T11:00:00Z");
  EXPECT_EQ(query(reqs[0], "until"), "2026-12-19T12:00:00Z");
  EXPECT_EQ(query(reqs[0], "api_key"), "s3cretkey");
  EXPECT_EQ(query(reqs[0], "empty"), "<none>");
  EXPECT_EQ(reqs[0].Find("headers")->Find("user-agent")->AsString(), "orvanel-connector/feed");
  EXPECT_EQ(reqs[0].Find("headers")->Find("accept")->AsString(), "application/json");
  EXPECT_EQ(query(reqs[2], "offset"), "2000");

  // Ten minutes on: the window starts an overlap before the commit and the
  // records seen there are skipped.
  h.now = kNow + absl::Minutes(10);
  h.pages.clear();
  auto again = h.poll(r.checkpoint);
  ASSERT_FALSE(again.err) << again.err->message();
  // The second window runs from 11:59 to 12:10. The same 41 records come back, all are in Seen,
  // and emit is not called for a page that has nothing new.
  EXPECT_EQ(again.stats.Start, kNow - absl::Minutes(1));
  EXPECT_EQ(again.stats.Duplicates, 41);
  EXPECT_EQ(again.stats.Events, 0);
  EXPECT_TRUE(h.pages.empty());
}

// The failure falls between two saves: the first page is stored with its next page, the second is
// refused, so the newest checkpoint still points at offset 1000.
TEST(Poll, AFailedEmitResumesAtItsPage) {
  NEED_API(api);
  api.Records(2500, kNow - absl::Hours(1), absl::Milliseconds(1440));
  harness h(api, FeedSpecJSON("/events", R"({"type": "link"})"));
  h.emit_fails = [](size_t page) -> base::Status {
    if (page == 1) return base::Fail("vector is gone");
    return base::kOk;
  };
  auto r = h.poll();
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message(), "vector is gone");
  Checkpoint stored = h.saved.back();
  EXPECT_NE(stored.Page.find("offset=1000"), std::string::npos);
  h.emit_fails = nullptr;
  // Empties the request log but keeps the records, so the two requests counted below are the
  // resumed ones, for offsets 1000 and 2000.
  api.Reset();
  auto resumed = h.poll(stored);
  ASSERT_FALSE(resumed.err) << resumed.err->message();
  auto reqs = api.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(query(reqs[0], "offset"), "1000");
  // Every record once, none lost; only the page in flight could repeat.
  auto ids = h.ids();
  EXPECT_EQ(ids.size(), 2500u);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 2500u);
}

TEST(Poll, PagingKinds) {
  NEED_API(api);
  api.Records(2500, kNow - absl::Hours(1), absl::Milliseconds(1400));
  struct Case {
    std::string name, path, pagination, extra_request, extra;
    std::string param;  // the request's cursor on the second page, where it shows
  };
  Case cases[] = {
      {"cursor in query", "/cursor", R"({"type": "cursor", "next": "meta.next", "param": "cursor", "in": "query"})",
       "", "", "1000"},
      {"cursor in body", "/cursor-body", R"({"type": "cursor", "next": "meta.next", "param": "cursor", "in": "body"})",
       R"(, "method": "POST", "body": {"since": "{{window.start}}", "until": "{{window.end}}", "n": 1.50})", "", ""},
      {"cursor array", "/cursor-array", R"({"type": "cursor", "next": "next", "param": "cursor", "in": "query"})", "",
       "", "1000,x"},
      {"header and follow", "/hdr", R"({"type": "header", "header": "X-Next"})", "", "", ""},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    api.Reset();
    std::string spec = FeedSpecJSON(cs.path, cs.pagination, cs.extra_request, cs.extra);
    // 12 is the length of the text searched for, so the new members go in at the front of the
    // existing records object. If FeedSpecJSON spelled that text differently, find would give npos
    // and replace would throw.
    if (cs.path == "/hdr") {
      spec.replace(spec.find(R"("records": {)"), 12, R"("records": {"follow": "contentUri", "follow_path": "items", "path": "records", )");
    } else {
      spec.replace(spec.find(R"("records": {)"), 12, R"("records": {"path": "data", )");
    }
    harness h(api, spec);
    auto r = h.poll();
    ASSERT_FALSE(r.err) << r.err->message();
    EXPECT_EQ(h.ids().size(), 2500u);
    EXPECT_EQ(r.checkpoint.Committed, kNow);
    auto reqs = api.Requests();
    if (!cs.param.empty()) {
      ASSERT_GE(reqs.size(), 2u);
      EXPECT_EQ(query(reqs[1], "cursor"), cs.param);
      EXPECT_EQ(query(reqs[0], "cursor"), "<none>");
    }
    if (cs.path == "/cursor-body") {
      ASSERT_EQ(reqs.size(), 3u);
      EXPECT_EQ(reqs[1].Find("method")->AsString(), "POST");
      // The cursor joins the body the spec gave, and the members are sorted by name. The number
      // 1.50 goes out as 1.5.
      EXPECT_EQ(reqs[1].Find("body")->AsString(),
                R"({"cursor":"1000","n":1.5,"since":"2026-12-19T11:00:00Z","until":"2026-12-19T12:00:00Z"})");
      EXPECT_EQ(reqs[1].Find("headers")->Find("content-type")->AsString(), "application/json");
    }
    if (cs.path == "/hdr") {
      // PagesFetched counts list pages only; the follow requests behind them show up in Requests
      // alone.
      EXPECT_EQ(r.stats.PagesFetched, 3);
      EXPECT_EQ(r.stats.Requests, 6);  // three pages, three follow requests
    }
  }
}

TEST(Poll, FailingAnswers) {
  NEED_API(api);
  api.Records(10, kNow - absl::Minutes(30), absl::Seconds(1));
  using waits = std::vector<std::chrono::nanoseconds>;
  struct Case {
    std::string name, fail;
    int requests;
    waits waited;
    std::string message;
    bool refused = false;
  };
  // The wait is the longer of the server's delay, capped at 120 s, and the poller's own back-off
  // of 1, 2, 4, 8, 16 s. Asked for 5 s, that gives 5, 5, 5, 8, 16; asked for 600 s, it gives 120
  // five times. A wait follows the fifth failure too. The date from 1994 lies in the past, so only
  // the first back-off of 1 s applies.
  Case cases[] = {
      {"503 asking 5 s", R"({"status": 503, "count": 9, "retry_after": "5", "body": " busy "})", 5,
       waits{5s, 5s, 5s, 8s, 16s}, "the API answered 503: busy"},
      {"429 asking 600 s", R"({"status": 429, "count": 9, "retry_after": "600"})", 5,
       waits{120s, 120s, 120s, 120s, 120s}, "the API answered 429: nope"},
      {"503 once", R"({"status": 503, "count": 1, "retry_after": "Sun, 06 Nov 1994 08:49:37 GMT"})", 2, waits{1s}, ""},
      {"401", R"({"status": 401, "body": "bad key"})", 1, waits{}, "the API refused the credentials (401): bad key",
       true},
      {"403", R"({"status": 403})", 1, waits{}, "the API refused the credentials (403): nope", true},
      {"204", R"({"status": 204, "body": ""})", 1, waits{}, "the API answered 204: "},
      {"404 on the first page", R"({"status": 404})", 1, waits{}, "the API answered 404: nope"},
      {"33 MiB", R"({"big": true})", 1, waits{}, "an answer larger than 32 MiB"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    api.Reset();
    api.Fail(cs.fail);
    harness h(api, FeedSpecJSON("/events", R"({"type": "link"})"));
    auto r = h.poll();
    EXPECT_EQ(r.stats.Requests, cs.requests);
    EXPECT_EQ(h.waits, cs.waited);
    if (cs.message.empty()) {
      EXPECT_FALSE(r.err) << r.err->message();
      continue;
    }
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err->message(), cs.message);
    EXPECT_EQ(r.err->Is(ErrRefused), cs.refused);
    // The oversized answer is left out, since APIError stands for a status that was not a success.
    if (cs.name != "33 MiB") {
      ASSERT_NE(r.err->As<APIError>(), nullptr);
    }
    // The window stays open for the next call.
    EXPECT_EQ(r.checkpoint.End, kNow);
    EXPECT_EQ(r.checkpoint.Committed, base::kZeroTime);
  }
}

TEST(Poll, AStalePageIsDroppedOncePerCall) {
  NEED_API(api);
  api.Records(2500, kNow - absl::Hours(1), absl::Milliseconds(1400));
  // A window left open on its second page. Next holds r1 as if from the page already read, which
  // lets the test see whether it is dropped along with Page.
  Checkpoint open{.Start = kNow - absl::Hours(1), .End = kNow,
                  .Page = api.base() + "/events?since=2026-12-19T11%3A00%3A00Z&until=2026-12-19T12%3A00%3A00Z&limit=1000&offset=1000",
                  .Next = {"r1"}};
  {
    harness h(api, FeedSpecJSON("/events", R"({"type": "link"})"));
    // One 404 for the stored page: the poller clears Page and Next and reads the window again from
    // its first page, which is why r1 must arrive among the 2500.
    api.Fail(R"({"status": 404, "paged": true})");
    auto r = h.poll(open);
    ASSERT_FALSE(r.err) << r.err->message();
    EXPECT_EQ(h.saved[0].Page, "");
    EXPECT_TRUE(h.saved[0].Next.empty());
    EXPECT_EQ(h.ids().size(), 2500u);
  }
  api.Reset();
  harness h(api, FeedSpecJSON("/events", R"({"type": "link"})"));
  // The second 410 hits the page two that this same call was just given. Dropping pages without a
  // limit could go round for ever against such an API, so the error comes out instead.
  api.Fail(R"({"status": 410, "paged": true, "count": 2})");
  auto r = h.poll(open);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message(), "the API answered 410: nope");
  EXPECT_EQ(api.Requests().size(), 3u);  // the stale page, the first page, page two again
}

TEST(Poll, MaxPagesEndsTheCallAndTheNextGoesOn) {
  NEED_API(api);
  api.Records(2500, kNow - absl::Hours(1), absl::Milliseconds(1400));
  harness h(api, FeedSpecJSON("/events", R"({"type": "link", "max_pages": 2})"));
  auto r = h.poll();
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message(), "more than 2 pages in one window; narrow the window (max)");
  EXPECT_NE(r.checkpoint.Page.find("offset=2000"), std::string::npos);
  // The limit counts the pages of one call. The checkpoint saved after page two already names
  // offset 2000, so the next call reads the last 500 records.
  auto rest = h.poll(h.saved.back());
  ASSERT_FALSE(rest.err) << rest.err->message();
  EXPECT_EQ(h.ids().size(), 2500u);
}

TEST(Poll, Windows) {
  NEED_API(api);
  struct Case {
    std::string name, window;
    base::Time committed;
    absl::Time start, end;  // kZeroTime start: nothing due
  };
  // A window ends at now less the delay, or at start plus max when that is earlier. Capped: 48 h
  // back plus 6 h ends 42 h back. Far behind: the overlap moves the start to 30 h 1 m back and max
  // counts from there, so the end is 24 h 1 m back. Last case: the end would be 11:59:00, before
  // the commit at 11:59:59.7, so nothing is due.
  Case cases[] = {
      {"first", R"({"start": "1h", "delay": "30s", "max": "24h"})", base::kZeroTime,
       kNow - absl::Hours(1), kNow - absl::Seconds(30)},
      {"capped", R"({"start": "2d", "max": "6h"})", base::kZeroTime, kNow - absl::Hours(48),
       kNow - absl::Hours(42)},
      {"far behind", R"({"overlap": "1m", "max": "6h"})", kNow - absl::Hours(30),
       kNow - absl::Hours(30) - absl::Minutes(1), kNow - absl::Hours(24) - absl::Minutes(1)},
      {"one second left", R"({"delay": "1m"})", kNow - absl::Seconds(1) + absl::Milliseconds(700), base::kZeroTime,
       base::kZeroTime},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    api.Reset();
    std::string spec = FeedSpecJSON("/events", R"({"type": "link"})");
    const std::string window = R"("window": {"start": "1h", "overlap": "1m", "max": "24h"})";
    spec.replace(spec.find(window), window.size(), R"("window": )" + cs.window);
    harness h(api, spec);
    h.now = kNow + absl::Milliseconds(700);  // cut to whole seconds
    auto r = h.poll({.Committed = cs.committed});
    ASSERT_FALSE(r.err) << r.err->message();
    if (cs.start == base::kZeroTime) {
      // With nothing due the poll must leave no trace: no save, no request, and a commit that
      // keeps its 700 ms.
      EXPECT_TRUE(h.saved.empty());
      EXPECT_EQ(r.stats.Requests, 0);
      EXPECT_EQ(r.checkpoint, Checkpoint{.Committed = cs.committed});
      continue;
    }
    ASSERT_FALSE(h.saved.empty());
    EXPECT_EQ(h.saved[0].Start, cs.start);
    EXPECT_EQ(h.saved[0].End, cs.end);
    EXPECT_EQ(r.checkpoint.Committed, cs.end);
  }
}

TEST(Poll, BadAnswers) {
  NEED_API(api);
  struct Case {
    std::string name, body_path, fail, records_path, want;
  };
  // Both answers come with status 200, so it is the body that fails the page: the first cannot be
  // parsed, the second has an object where path expects the list.
  Case cases[] = {
      {"not JSON", "/events", R"({"status": 200, "body": "<html>"})", "",
       "the answer is not JSON: invalid character '<' looking for beginning of value"},
      {"not an array", "/events", R"({"status": 200, "body": "{\"data\": {\"a\": 1}}"})", "data",
       "records: \"data\" is not an array"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    api.Reset();
    api.Fail(cs.fail);
    std::string spec = FeedSpecJSON(cs.body_path, R"({"type": "link"})");
    if (!cs.records_path.empty()) {
      spec.replace(spec.find(R"("records": {)"), 12, R"("records": {"path": ")" + cs.records_path + R"(", )");
    }
    harness h(api, spec);
    auto r = h.poll();
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err->message(), cs.want);
    EXPECT_EQ(h.saved.size(), 1u);  // only the opening
  }
  // A follow URL elsewhere fails the page before any request.
  PollStats stats;
  // Given by hand to pageRecords, this page needs no request of its own, so a count of zero shows
  // the foreign URL was turned down before it was fetched.
  Connector::page p{.body = R"({"items": [{"contentUri": "https://evil.example.com/x"}]})"};
  std::string follow = FeedSpecJSON("/hdr", R"({"type": "header", "header": "X-Next"})");
  follow.replace(follow.find(R"("records": {)"), 12, R"("records": {"follow": "contentUri", "follow_path": "items", )");
  harness f(api, follow);
  api.Reset();
  auto refused = f.c->pageRecords(base::Context::Background(), p, &stats);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the next page \"https://evil.example.com/x\" is not on the connector's hosts");
  EXPECT_EQ(stats.Requests, 0);
  EXPECT_TRUE(api.Requests().empty());
}

TEST(Parse, TimesRetryAfterAndCursors) {
  auto num = [](std::string t) { return json::Value::Number(std::move(t)); };
  struct TimeCase {
    json::Value v;
    std::string format;
    std::optional<absl::Time> want;
  };
  // The second case has nine decimals, more than a double can hold at this size, so the fraction
  // must be read from the text. Milliseconds are cut, not rounded: 1500.9 gives 1500. The offset
  // +01:00 puts 11:00 at 10:00 UTC, and a time without a zone is taken as UTC.
  TimeCase times[] = {
      {num("0.5"), "unix", absl::UnixEpoch() + absl::Milliseconds(500)},
      {json::Value("1700000000.123456789"), "unix", absl::FromUnixNanos(1700000000123456789)},
      {num("1500.9"), "unix_ms", absl::UnixEpoch() + absl::Milliseconds(1500)},
      {json::Value("2026-12-19T11:00:00.25+01:00"), "", absl::FromUnixMillis(1797674400250)},
      {json::Value("2026-12-19T11:00:00"), "rfc3339", absl::FromUnixSeconds(1797678000)},
      {json::Value("yesterday"), "", std::nullopt},
      {json::Value(true), "unix", std::nullopt},
  };
  for (const auto& c : times) EXPECT_EQ(parseTime(c.v, c.format), c.want) << json::Encode(c.v) << " " << c.format;

  absl::Time now = absl::FromUnixSeconds(784111777 - 10);  // ten seconds before the dates below
  struct RetryCase {
    std::string header;
    std::optional<std::chrono::nanoseconds> want;
  };
  // Zero and negative seconds count as no delay given, unlike a past date, which gives a negative
  // one. The three dates are one moment in three notations, ten seconds after now.
  RetryCase retries[] = {
      {" 5 ", 5s},
      {"0", std::nullopt},
      {"-3", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT", 10s},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 10s},
      {"Sun Nov  6 08:49:37 1994", 10s},
      {"soon", std::nullopt},
  };
  for (const auto& c : retries) EXPECT_EQ(parseRetryAfter(c.header, now), c.want) << c.header;
  EXPECT_EQ(parseRetryAfter("Sun, 06 Nov 1994 08:49:37 GMT", now + absl::Seconds(30)), -20s);
}

TEST(Parse, NextPages) {
  NEED_API(api);
  struct Case {
    std::string pagination, body;
    egress::Headers headers;
    // Records on the page. A link is not followed after a page with none, while a cursor is.
    size_t count;
    std::string want;
  };
  // Header names match in any case, and the link is chosen by rel, not by position. A numeric
  // cursor is written out in full, 1e3 as 1000, and an array of strings is joined by commas. A
  // number inside the array, or an object, gives no next page.
  Case cases[] = {
      {R"({"type": "link"})", "[]", {{"link", R"(<https://a/1>; rel="self")"}, {"Link", "<https://a/2>; rel=next"}}, 1,
       "https://a/2"},
      {R"({"type": "link"})", "[]", {{"Link", R"(<https://a/2>; rel="next")"}}, 0, ""},
      {R"({"type": "cursor", "next": "n", "param": "c", "in": "query"})", R"({"n": "abc"})", {}, 0, "abc"},
      {R"({"type": "cursor", "next": "n", "param": "c", "in": "query"})", R"({"n": 1e3})", {}, 1, "1000"},
      {R"({"type": "cursor", "next": "n", "param": "c", "in": "query"})", R"({"n": ["a", "b"]})", {}, 1, "a,b"},
      {R"({"type": "cursor", "next": "n", "param": "c", "in": "query"})", R"({"n": ["a", 1]})", {}, 1, ""},
      {R"({"type": "cursor", "next": "n", "param": "c", "in": "query"})", R"({"n": {"x": 1}})", {}, 1, ""},
      {R"({"type": "header", "header": "X-Next"})", "[]", {{"x-next", " https://a/3 "}}, 2, "https://a/3"},
  };
  for (const auto& c : cases) {
    harness h(api, FeedSpecJSON("/events", c.pagination));
    EXPECT_EQ(h.c->nextPage({c.body, c.headers}, c.count), c.want) << c.pagination << " " << c.body;
  }
}

}  // namespace
}  // namespace orvanel::connector
