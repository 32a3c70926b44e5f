// The builder's golden cases, shared by the unit and the stand-in tests.
// testdata/golden/<case>.spl holds a search, after optional "# key=value"
// lines (cluster=NAME, indexes=a,b or indexes= for none, limits=E,R;
// summary=build or summary=read:<build case>, span=S, and ranges=, covered=
// as hours of the fixture's day, "0-11,20-" with an open end); a read takes
// its span and states from its build case and reads the table named as the
// build case, which the stand-in test fills with the build's SQL (on cluster
// "two" its Distributed twin <build case>_two).
// <case>.sql is its exact SQL and <case>.tsv its rows on the stand-in.
// ORVANEL_UPDATE_GOLDEN=1 writes the .sql and .tsv files instead of
// comparing them.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <absl/strings/str_split.h>
#include <absl/time/time.h>

#include "internal/ch/client.h"
#include "internal/chsql/builder.h"
#include "internal/chsql/enrich_test.h"
#include "internal/spl/commands.h"
#include "internal/spl/parse.h"

namespace orvanel::chsql::testing {

inline std::filesystem::path TestData() {
  const char* src = std::getenv("ORVANEL_SOURCE_DIR");
  std::filesystem::path root = src && *src ? src : ".";
  return root / "internal" / "chsql" / "testdata";
}

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::filesystem::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

inline bool UpdateGolden() {
  const char* u = std::getenv("ORVANEL_UPDATE_GOLDEN");
  return u && std::string_view(u) == "1";
}

// The answer as TabSeparatedWithNames text, or the error.
inline base::Result<std::string> TSVRows(ch::Client& client, const base::Context& ctx, std::string_view sql) {
  std::string out;
  auto r = client.QueryTo(ctx, std::string(sql) + "\nFORMAT TabSeparatedWithNames",
                          [&](std::string_view chunk) -> base::Status {
                            out += chunk;
                            return base::kOk;
                          });
  if (!r) return std::unexpected(r.error());
  return out;
}

inline constexpr std::string_view kDatabase = "chsql_it";

// The fixture's day: every event lies in it.
inline Options FixtureOptions() {
  Options o;
  o.Database = std::string(kDatabase);
  o.Earliest = absl::FromUnixSeconds(1704067200);  // 2024-01-01T00:00:00Z
  o.Latest = absl::FromUnixSeconds(1704153600);    // 2024-01-02T00:00:00Z
  o.Now = o.Latest;
  o.Indexes = {"*"};
  o.Lookup = FixtureLookup;
  o.GeoIP = FixtureGeoIP;
  return o;
}

struct GoldenCase {
  std::string name;
  std::string query;
  Options opts = FixtureOptions();
  int64_t events = 100, results = 0;
  std::string reads;  // the build case a summary read reads
  std::string error;  // why the case could not be made
  std::map<std::string, std::string> keys;  // every "# key=value" line
};

// "0-11,20-": ranges in hours of the fixture's day.
inline std::vector<TimeRange> FixtureRanges(std::string_view text) {
  std::vector<TimeRange> out;
  const absl::Time day = FixtureOptions().Earliest;
  const std::vector<std::string> parts = absl::StrSplit(std::string(text), ',', absl::SkipEmpty());
  for (std::string_view r : parts) {
    const size_t dash = r.find('-');
    TimeRange t;
    t.From = day + absl::Hours(std::stoi(std::string(r.substr(0, dash))));
    if (dash != std::string_view::npos && dash + 1 < r.size()) {
      t.To = day + absl::Hours(std::stoi(std::string(r.substr(dash + 1))));
    }
    out.push_back(t);
  }
  return out;
}

inline std::string SummaryTable(std::string_view build_case) {
  return Quote(kDatabase) + "." + Quote(build_case);
}

// Parse, Base, Push until a refusal, FinishWith on b; the SQL or the error.
inline base::Result<std::string> BuildWith(Builder& b, std::string_view query, int64_t events,
                                           int64_t results) {
  auto p = spl::Parse(query);
  if (!p) return std::unexpected(p.error());
  const spl::Command* first = p->Commands.at(0).get();
  if (auto* s = dynamic_cast<const spl::SearchCmd*>(first)) {
    ORV_CHECK(b.Base(*s));
  } else if (auto* m = dynamic_cast<const spl::MakeresultsCmd*>(first)) {
    ORV_CHECK(b.BaseMakeresults(*m));
  } else if (auto* e = dynamic_cast<const spl::EventcountCmd*>(first)) {
    ORV_CHECK(b.BaseEventcount(*e));
  } else if (auto* il = dynamic_cast<const spl::InputlookupCmd*>(first); il && b.options().Lookup) {
    // As the planner starts it: the table, then its where terms as a search.
    auto def = b.options().Lookup(il->Table);
    if (!def) return base::Wrap(def.error(), "inputlookup");
    ORV_CHECK(b.BaseLookup(*def, il->Start, il->Max));
    if (il->Where) {
      spl::SearchCmd s;
      s.Expr = il->Where;
      auto st = b.Push(s);
      if (!st && !base::Is(st.error(), ErrNotPushable)) return std::unexpected(st.error());
    }
  } else {
    return base::Fail("a search must start with search terms");
  }
  for (size_t i = 1; i < p->Commands.size(); i++) {
    auto st = b.Push(*p->Commands[i]);
    if (!st && base::Is(st.error(), ErrNotPushable)) break;
    if (!st) return std::unexpected(st.error());
  }
  return b.FinishWith(events, results);
}

// Parse, Base, Push until a refusal, FinishWith; the SQL or the error.
inline base::Result<std::string> BuildSQL(std::string_view query, const Options& opts,
                                          int64_t events, int64_t results) {
  Builder b = New(opts);
  return BuildWith(b, query, events, results);
}

// A summary build case: the SQL that fills its table, and the table's key
// and state columns.
struct BuiltSummary {
  std::string sql;
  std::vector<std::string> keys;
  std::vector<SummaryState> states;
};
inline base::Result<BuiltSummary> BuildSummary(const GoldenCase& c) {
  Builder b = New(c.opts);
  BuiltSummary out;
  out.sql = ORV_TRY(BuildWith(b, c.query, c.events, c.results));
  out.keys = b.SummaryKeys();
  out.states = b.SummaryStates();
  return out;
}

inline std::vector<GoldenCase> GoldenCases(std::string_view dir = "golden") {
  std::vector<GoldenCase> out;
  for (const auto& e : std::filesystem::directory_iterator(TestData() / dir)) {
    if (e.path().extension() != ".spl") continue;
    GoldenCase c;
    c.name = e.path().stem().string();
    // The files show each form in SQL, however many levels they take.
    c.opts.MaxLevels = 0;
    std::istringstream in(ReadFile(e.path()));
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("# ")) {
        std::string kv = line.substr(2);
        const size_t eq = kv.find('=');
        std::string k = kv.substr(0, eq), v = eq == std::string::npos ? "" : kv.substr(eq + 1);
        c.keys[k] = v;
        if (k == "cluster") c.opts.Cluster = v;
        if (k == "indexes") {
          c.opts.Indexes.clear();
          if (!v.empty()) c.opts.Indexes = absl::StrSplit(v, ',');
        }
        if (k == "summary") {
          if (!c.opts.Summary) c.opts.Summary = Summary{};
          c.opts.Summary->Build = v == "build";
          if (v.starts_with("read:")) c.reads = v.substr(5);
        }
        if (k == "span" || k == "ranges" || k == "covered") {
          if (!c.opts.Summary) c.opts.Summary = Summary{};
          if (k == "span") c.opts.Summary->Span = v;
          if (k == "ranges") c.opts.Summary->Ranges = FixtureRanges(v);
          if (k == "covered") c.opts.Summary->Covered = FixtureRanges(v);
        }
        if (k == "limits") {
          std::vector<std::string> l = absl::StrSplit(v, ',');
          c.events = std::stoll(l.at(0));
          c.results = std::stoll(l.at(1));
        }
        continue;
      }
      if (!c.query.empty()) c.query += ' ';
      c.query += line;
    }
    out.push_back(std::move(c));
  }
  std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.name < b.name; });
  for (auto& c : out) {
    if (c.reads.empty()) continue;
    auto from = std::find_if(out.begin(), out.end(), [&](auto& b) { return b.name == c.reads; });
    if (from == out.end() || !from->opts.Summary || !from->opts.Summary->Build) {
      c.error = "no summary build case " + c.reads;
      continue;
    }
    auto built = BuildSummary(*from);
    if (!built) {
      c.error = c.reads + ": " + built.error().message();
      continue;
    }
    c.opts.Summary->Span = from->opts.Summary->Span;
    c.opts.Summary->Table = SummaryTable(from->name + (c.opts.Cluster == "two" ? "_two" : ""));
    for (const auto& st : built->states) c.opts.Summary->States[st.Expr] = st.Column;
  }
  return out;
}

}  // namespace orvanel::chsql::testing
