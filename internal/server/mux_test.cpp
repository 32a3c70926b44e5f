/*
 * Exercises route matching, pattern refusal, the route list and URL decoding without a listener.
 * The matching test reads one table built on first use, while the refusal and route-list tests
 * build their own, so what they register cannot clash with it. Requests come from MakeRequest, and
 * the registered handlers are empty because the checks look at what Match writes into the request
 * and at the returned statuses.
 */
#include "internal/server/mux.h"

#include <gtest/gtest.h>

#include "internal/server/testutil_test.h"

namespace orvanel::server {
namespace {

using testing::MakeRequest;

// Built once, on the first call, and not deleted, so the reference stays good until the process
// ends. Callers share it and only match against it.
PatternMux& Table() {
  static PatternMux* mux = [] {
    auto* m = new PatternMux;
    // General and specific patterns are mixed on purpose of the test: "/api/" goes in before "POST
    // /api/search", so a winner picked by registration order would show up as a failure.
    for (const char* p : {
             "GET /api/saved/{id}/results", "GET /api/saved", "GET /api/saved/checks", "POST /api/saved",
             "GET /api/saved/{id}", "PUT /api/saved/{id}", "DELETE /api/summaries/{id}/backfill",
             "DELETE /api/summaries/{id}", "GET /healthz", "GET /static/", "GET /{$}", "/api/", "/",
             "GET /files/{path...}", "POST /api/search", "GET /api/lookups/{name}/rows/{key}",
         }) {
      auto st = m->Handle(p, [](ResponseWriter&, Request&) {});
      // The streamed text is evaluated only when the check fails, so error() is not asked of a
      // good status.
      EXPECT_TRUE(st) << p << ": " << st.error().message();
    }
    return m;
  }();
  return *mux;
}

// A method without a pattern of its own falls through to a wider one: DELETE /api/saved/abc ends
// at "/api/". GET patterns also answer HEAD. An escaped slash stays inside its segment, so a%2Fb
// gives the id "a/b", and {id} does not match the empty segment of "/api/saved/".
TEST(PatternMux, MostSpecificPatternWins) {
  struct Case {
    std::string method, target, pattern;
    std::vector<std::pair<std::string, std::string>> values;
  } cases[] = {
      {"GET", "/api/saved/checks", "GET /api/saved/checks", {}},
      {"GET", "/api/saved/abc", "GET /api/saved/{id}", {{"id", "abc"}}},
      {"GET", "/api/saved/a%2Fb", "GET /api/saved/{id}", {{"id", "a/b"}}},
      {"GET", "/api/saved/abc/results", "GET /api/saved/{id}/results", {{"id", "abc"}}},
      {"HEAD", "/api/saved/abc", "GET /api/saved/{id}", {{"id", "abc"}}},
      {"PUT", "/api/saved/abc", "PUT /api/saved/{id}", {{"id", "abc"}}},
      {"DELETE", "/api/saved/abc", "/api/", {}},
      {"DELETE", "/api/summaries/7/backfill", "DELETE /api/summaries/{id}/backfill", {{"id", "7"}}},
      {"DELETE", "/api/summaries/7", "DELETE /api/summaries/{id}", {{"id", "7"}}},
      {"DELETE", "/api/search", "/api/", {}},
      {"GET", "/api/nothing", "/api/", {}},
      {"POST", "/healthz", "/", {}},
      {"GET", "/healthz", "GET /healthz", {}},
      {"GET", "/", "GET /{$}", {}},
      {"HEAD", "/", "GET /{$}", {}},
      {"POST", "/", "/", {}},
      {"GET", "/index.html", "/", {}},
      {"GET", "/static/app.js", "GET /static/", {}},
      {"GET", "/static/", "GET /static/", {}},
      {"GET", "/static", "/", {}},
      {"GET", "/files/a/b/c", "GET /files/{path...}", {{"path", "a/b/c"}}},
      {"GET", "/api/lookups/geo/rows/k%20ey", "GET /api/lookups/{name}/rows/{key}", {{"name", "geo"}, {"key", "k ey"}}},
      {"GET", "/api/saved/", "/api/", {}},
  };
  for (const auto& c : cases) {
    // Match writes into the request, so each case starts from a new one.
    Request r = MakeRequest(c.method, c.target);
    ASSERT_NE(Table().Match(r), nullptr) << c.method << " " << c.target;
    EXPECT_EQ(r.pattern, c.pattern) << c.method << " " << c.target;
    // Comparing the sizes first catches a value the pattern should not have set, which the lookup
    // by name below would miss.
    ASSERT_EQ(r.path_values.size(), c.values.size()) << c.method << " " << c.target;
    for (const auto& [k, v] : c.values) EXPECT_EQ(r.PathValue(k), v) << c.target;
  }
}

// Two patterns conflict when some request fits both and neither is narrower. "/a/{x}/c" and
// "/a/b/{y}" both fit /a/b/c, so the second is refused; "GET /a/b" beside "/a/{x}" is accepted
// because it is narrower in method and path alike.
TEST(PatternMux, RefusesConflictsAndMalformedPatterns) {
  struct Case {
    std::vector<std::string> patterns;  // the last is the one refused, or none when want_ok
    bool want_ok;
  } cases[] = {
      {{"/a/{x}", "/a/{y}"}, false},
      {{"GET /a/{x}", "/a/b"}, false},
      {{"/a/{x}/c", "/a/b/{y}"}, false},
      {{"GET /a/b", "GET /a/b"}, false},
      {{"GET /a/", "GET /a/{x...}"}, false},
      {{"GET /a/b", "/a/{x}"}, true},
      {{"GET /api/saved/checks", "GET /api/saved/{id}"}, true},
      {{"GET /x", "HEAD /x", "POST /x"}, true},
      {{"/api/", "GET /api/v1"}, true},
      {{"GET"}, false},
      {{"GET /{x"}, false},
      {{"/a/{x}b"}, false},
      {{"/{$}/a"}, false},
      {{"/{a}/{a}"}, false},
      {{"/{1x}"}, false},
      {{"/{x...}/a"}, false},
      {{"example.com/x"}, false},
      {{"G(T /x"}, false},
  };
  for (const auto& c : cases) {
    // A new mux for each case keeps the patterns of one case from conflicting with those of
    // another.
    PatternMux m;
    base::Status last;
    // Only the last status is kept, matching the table's rule that the refused pattern stands
    // last.
    for (const auto& p : c.patterns) last = m.Handle(p, [](ResponseWriter&, Request&) {});
    EXPECT_EQ(bool(last), c.want_ok) << c.patterns.back();
    if (!last) {
      EXPECT_TRUE(last.error().Is(kErrPattern));
    }
  }
}

TEST(RouteMux, PublicRouteNeedsAReason) {
  routeMux mux;
  // A reason of blanks counts as none. The same pattern is accepted just below, which shows that
  // the refusal left nothing registered.
  auto st = mux.Public("GET /x", "  \t", [](ResponseWriter&, Request&) {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "public route GET /x without a reason");
  EXPECT_TRUE(mux.Public("GET /x", "the probe", [](ResponseWriter&, Request&) {}));
  guarded g;
  g.g.any = {"search"};
  g.h = g.inner = [](ResponseWriter&, Request&) {};
  EXPECT_TRUE(mux.HandleFunc("POST /api/search", g));
  // The repeat is refused, and the size of 2 below shows that it was not added to the route list
  // either.
  EXPECT_FALSE(mux.HandleFunc("POST /api/search", g));
  auto routes = mux.Routes();
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0].Public, "the probe");
  EXPECT_EQ(routes[0].Guard, nullptr);
  ASSERT_NE(routes[1].Guard, nullptr);
  EXPECT_EQ(routes[1].Guard->any, std::vector<std::string>{"search"});
}

// With plus_space a plus becomes a blank but an escaped plus survives: "a+b%2B" gives "a b+". A
// broken or cut-off escape refuses the whole text.
TEST(Request, UnescapeDecodesPathsAndQueries) {
  struct Case {
    std::string_view in;
    bool plus_space;
    std::string_view want;  // "!" : refused
  } cases[] = {
      {"/static/page.html", false, "/static/page.html"}, {"/a%20b%2Fc", false, "/a b/c"},
      {"/a+b", false, "/a+b"},                            {"a+b%2B", true, "a b+"},
      {"a+b", true, "a b"},                               {"%zz", false, "!"},
      {"/a%2", false, "!"},                               {"", true, ""},
  };
  for (const auto& c : cases) {
    auto got = Unescape(c.in, c.plus_space);
    if (c.want == "!") {
      EXPECT_FALSE(got) << c.in;
    } else {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
  // The first of two equal names wins, and a value that does not decode reads as empty without
  // spoiling its neighbours.
  auto r = MakeRequest("GET", "/q?name=a+b%21&x=%zz&name=second");
  EXPECT_EQ(r.Query("name"), "a b!");
  EXPECT_EQ(r.Query("x"), "");
}

}  // namespace
}  // namespace orvanel::server
