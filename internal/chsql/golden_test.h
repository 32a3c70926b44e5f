// The builder's golden cases, shared by the unit and the stand-in tests.
// testdata/golden/<case>.spl holds a search, after optional "# key=value"
// lines (cluster=NAME, indexes=a,b or indexes= for none, limits=E,R);
// <case>.sql is its exact SQL and <case>.tsv its rows on the stand-in.
// ORVANEL_UPDATE_GOLDEN=1 writes the .sql and .tsv files instead of
// comparing them.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <absl/strings/str_split.h>
#include <absl/time/time.h>

#include "internal/chsql/builder.h"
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

inline constexpr std::string_view kDatabase = "chsql_it";

// The fixture's day: every event lies in it.
inline Options FixtureOptions() {
  Options o;
  o.Database = std::string(kDatabase);
  o.Earliest = absl::FromUnixSeconds(1704067200);  // 2024-01-01T00:00:00Z
  o.Latest = absl::FromUnixSeconds(1704153600);    // 2024-01-02T00:00:00Z
  o.Now = o.Latest;
  o.Indexes = {"*"};
  return o;
}

struct GoldenCase {
  std::string name;
  std::string query;
  Options opts = FixtureOptions();
  int64_t events = 100, results = 0;
};

inline std::vector<GoldenCase> GoldenCases() {
  std::vector<GoldenCase> out;
  for (const auto& e : std::filesystem::directory_iterator(TestData() / "golden")) {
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
        if (k == "cluster") c.opts.Cluster = v;
        if (k == "indexes") {
          c.opts.Indexes.clear();
          if (!v.empty()) c.opts.Indexes = absl::StrSplit(v, ',');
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
  return out;
}

// Parse, Base, Push until a refusal, FinishWith; the SQL or the error.
inline base::Result<std::string> BuildSQL(std::string_view query, const Options& opts,
                                          int64_t events, int64_t results) {
  auto p = spl::Parse(query);
  if (!p) return std::unexpected(p.error());
  Builder b = New(opts);
  const spl::Command* first = p->Commands.at(0).get();
  if (auto* s = dynamic_cast<const spl::SearchCmd*>(first)) {
    ORV_CHECK(b.Base(*s));
  } else if (auto* m = dynamic_cast<const spl::MakeresultsCmd*>(first)) {
    ORV_CHECK(b.BaseMakeresults(*m));
  } else if (auto* e = dynamic_cast<const spl::EventcountCmd*>(first)) {
    ORV_CHECK(b.BaseEventcount(*e));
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

}  // namespace orvanel::chsql::testing
