// The fixture of the ioc and baseline tests, shared by the unit and the
// stand-in tests: the intel dictionaries and the baseline model tables as
// the intel and Unusual activity managers make them, the indicators, five
// weeks of hourly events for a few entities, and the resolvers.
// testdata/intel/<case>.spl are golden cases as in testdata/golden, with
// "# range=FROM,TO" (RFC 3339) and "# tz=ZONE" lines besides.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <absl/strings/str_split.h>
#include <absl/time/time.h>
#include <fmt/format.h>

#include "internal/baseline/clickhouse.h"
#include "internal/chsql/builder.h"
#include "internal/chsql/golden_test.h"

namespace orvanel::chsql::testing {

inline constexpr std::string_view kIntelDatabase = "chsql_intel";

// Monday 2024-03-04T00:00:00Z, and five weeks on.
inline absl::Time FixtureStart() { return absl::FromUnixSeconds(1709510400); }
inline absl::Time FixtureDay(int d, int h = 0) {
  return FixtureStart() + absl::Hours(24 * d + h);
}
inline absl::Time FixtureEnd() { return FixtureDay(35); }
// The stored models are built over the first four weeks.
inline absl::Time BuildEnd() { return FixtureDay(28); }

inline IntelDef FixtureIntel() {
  IntelDef d;
  d.Net = "intel_v1_net";
  d.Val = "intel_v1_val";
  d.Ind = "intel_v1_ind";
  d.Fields = {"src_ip", "url", "domain", "sender"};
  d.Auto = true;
  return d;
}

inline std::map<std::string, BaselineDef> FixtureModels() {
  std::map<std::string, BaselineDef> out;
  BaselineDef band;
  band.Rule = "band-rule";
  band.Build = 1;
  band.Model = "baseline_model";
  band.Values = "baseline_values";
  band.Mode = "band";
  band.Agg.Func = "count";
  band.By = {"user"};
  band.Span = "1h";
  band.Season = "auto";
  band.BuildEnd = BuildEnd();
  band.HistoryStart = FixtureStart();
  out["band-rule"] = band;
  BaselineDef supp = band;
  supp.Suppressed = {"u1"};
  supp.Reset = {"u2"};
  out["band-supp"] = supp;
  BaselineDef five = band;
  five.Span = "5m";
  out["band-5m"] = five;
  BaselineDef avg = band;
  avg.Rule = "avg-rule";
  avg.Agg = spl::Agg{"avg", "b", nullptr, ""};
  out["avg-rule"] = avg;
  BaselineDef fresh = band;
  fresh.Rule = "new-rule";
  fresh.Mode = "new";
  fresh.Agg = spl::Agg{};
  fresh.Field = "country";
  out["new-rule"] = fresh;
  BaselineDef rare = fresh;
  rare.Rule = "rare-rule";
  rare.Mode = "rare";
  rare.Thresholds.Entities = 3;
  out["rare-rule"] = rare;
  BaselineDef old = fresh;
  old.BuildEnd = FixtureDay(7);
  out["new-old"] = old;
  return out;
}

inline Options IntelOptions() {
  Options o;
  o.Database = std::string(kIntelDatabase);
  o.Earliest = FixtureStart();
  o.Latest = FixtureEnd();
  o.Now = o.Latest;
  o.Indexes = {"*"};
  o.MaxLevels = 0;
  o.Intel = [] { return base::Result<IntelDef>(FixtureIntel()); };
  o.Baselines = [](std::string_view name) -> base::Result<BaselineDef> {
    auto models = FixtureModels();
    auto it = models.find(std::string(name));
    if (it == models.end()) {
      return base::Failf("baseline model={}: no Unusual activity alert has that id", name);
    }
    return it->second;
  };
  return o;
}

inline absl::Time ParseRFC3339(const std::string& s) {
  absl::Time t;
  std::string err;
  if (!absl::ParseTime(absl::RFC3339_full, s, &t, &err)) return absl::InfinitePast();
  return t;
}

inline std::vector<GoldenCase> IntelCases() {
  auto cases = GoldenCases("intel");
  for (auto& c : cases) {
    Options o = IntelOptions();
    o.Cluster = c.opts.Cluster;
    if (auto it = c.keys.find("range"); it != c.keys.end()) {
      std::vector<std::string> r = absl::StrSplit(it->second, ',');
      o.Earliest = ParseRFC3339(r.at(0));
      o.Latest = ParseRFC3339(r.at(1));
      o.Now = o.Latest;
    }
    if (auto it = c.keys.find("tz"); it != c.keys.end()) {
      absl::TimeZone z;
      if (absl::LoadTimeZone(it->second, &z)) o.TimeZone = z;
    }
    c.opts = std::move(o);
  }
  return cases;
}

// ---- what the stand-in holds ----

// The indicators: id, type, value, feeds, confidence, expires (Unix
// seconds, 0 for none).
struct Indicator {
  uint64_t id;
  std::string type, value, feeds;
  int confidence;
  int64_t expires;
};

inline std::vector<Indicator> Indicators() {
  const int64_t past = 1600000000, future = 4102444800;  // 2020, 2100
  return {
      {1, "cidr", "10.1.2.0/24", "f1", 80, future},
      {2, "domain", "evil.example", "f1", 70, 0},
      {3, "url", "http://bad.example/x", "f2", 90, 0},
      {4, "domain", "bad.example", "f2", 60, 0},
      {5, "email", "boss@corp.example", "f1,f3", 50, 0},
      {6, "domain", "phish.example", "f3", 65, 0},
      {7, "sha256", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", "f1", 95, past},
      {8, "domain", "forever.example", "f2", 30, 0},
      {9, "ip", "192.0.2.0/24", "f1,f2", 40, 0},
      {10, "domain", "low.example", "f3", 10, 0},
      {11, "domain", "example", "f3", 99, 0},
      {12, "domain", "deep.example", "f1", 75, 0},
      // Stored lower-cased one character to one: a final Σ as σ, İ as i.
      {13, "email", "οδοσ@corp.example", "f1", 55, 0},
      {14, "domain", "istanbul.example", "f1", 55, 0},
  };
}

// Allowlisted entries: in the network and value dictionaries with id 0.
inline std::vector<std::string> AllowedNets() { return {"10.1.2.128/25"}; }
inline std::vector<std::string> AllowedValues() { return {"good.evil.example"}; }

inline std::vector<std::string> IntelStatements(std::string_view db) {
  const std::string d = Quote(db);
  const std::string src = fmt::format("SOURCE(CLICKHOUSE(DB {} TABLE ", Literal(db));
  std::vector<std::string> out = {
      "CREATE TABLE " + d + ".`intel_src_net` (`prefix` String, `id` UInt64) ENGINE = MergeTree ORDER BY `prefix`",
      "CREATE TABLE " + d + ".`intel_src_val` (`value` String, `id` UInt64) ENGINE = MergeTree ORDER BY `value`",
      "CREATE TABLE " + d +
          ".`intel_src_ind` (`id` UInt64, `type` String, `value` String, `feeds` String, `confidence` UInt8, "
          "`threat` String, `tags` String, `ref` String, `first_seen` DateTime('UTC'), `last_seen` "
          "DateTime('UTC'), `expires` DateTime('UTC')) ENGINE = MergeTree ORDER BY `id`",
  };
  std::vector<std::string> nets, vals, inds;
  for (const auto& i : Indicators()) {
    const bool net = i.type == "ip" || i.type == "cidr";
    (net ? nets : vals).push_back(fmt::format("({}, {})", Literal(i.value), i.id));
    inds.push_back(fmt::format("({}, {}, {}, {}, {}, {}, {}, {}, toDateTime(1704067200, 'UTC'), "
                               "toDateTime(1706745600, 'UTC'), toDateTime({}, 'UTC'))",
                               i.id, Literal(i.type), Literal(i.value), Literal(i.feeds), i.confidence,
                               Literal(fmt::format("threat {}", i.id)), Literal("tag"),
                               Literal(fmt::format("https://ref.example/{}", i.id)), i.expires));
  }
  for (const auto& n : AllowedNets()) nets.push_back(fmt::format("({}, 0)", Literal(n)));
  for (const auto& v : AllowedValues()) vals.push_back(fmt::format("({}, 0)", Literal(v)));
  out.push_back(fmt::format("INSERT INTO {}.`intel_src_net` VALUES {}", d, fmt::join(nets, ", ")));
  out.push_back(fmt::format("INSERT INTO {}.`intel_src_val` VALUES {}", d, fmt::join(vals, ", ")));
  out.push_back(fmt::format("INSERT INTO {}.`intel_src_ind` VALUES {}", d, fmt::join(inds, ", ")));
  out.push_back("CREATE DICTIONARY " + d + ".`intel_v1_net` (`prefix` String, `id` UInt64) PRIMARY KEY `prefix` " +
                src + "'intel_src_net')) LIFETIME(0) LAYOUT(IP_TRIE())");
  out.push_back("CREATE DICTIONARY " + d + ".`intel_v1_val` (`value` String, `id` UInt64) PRIMARY KEY `value` " +
                src + "'intel_src_val')) LIFETIME(0) LAYOUT(COMPLEX_KEY_HASHED())");
  out.push_back("CREATE DICTIONARY " + d +
                ".`intel_v1_ind` (`id` UInt64, `type` String, `value` String, `feeds` String, `confidence` "
                "UInt8, `threat` String, `tags` String, `ref` String, `first_seen` DateTime('UTC'), "
                "`last_seen` DateTime('UTC'), `expires` DateTime('UTC')) PRIMARY KEY `id` " +
                src + "'intel_src_ind')) LIFETIME(0) LAYOUT(HASHED())");
  return out;
}

// The model tables exactly as the Unusual activity manager makes them.
inline std::vector<std::string> BaselineTableStatements(std::string_view db) {
  return baseline::tablesDDL(db, false);
}

inline std::string EventRow(absl::Time t, std::string_view index, std::string_view host, std::string_view raw,
                            const std::string& fields_json) {
  const std::string tm = absl::FormatTime("%Y-%m-%d %H:%M:%S.000", t, absl::UTCTimeZone());
  return fmt::format(
      R"({{"_time":"{0}","_indextime":"{0}","index":"{1}","host":"{2}","source":"fixture","sourcetype":"fixture","_raw":"{3}","fields":{4}}})",
      tm, index, host, raw, fields_json);
}

// The events of the ioc cases (index "intel", on the fixture's second day),
// one per line: the fields as JSON.
inline std::vector<std::string> IntelEvents() {
  const std::vector<std::string> fields = {
      R"({"n":1,"src_ip":"10.1.2.3"})",
      R"({"n":2,"src_ip":"10.1.2.200"})",
      R"({"n":3,"url":"  HTTP://Bad.Example/X  "})",
      R"({"n":4,"url":"https://www.bad.example/other"})",
      R"({"n":5,"sender":"Boss@Corp.Example"})",
      R"({"n":6,"sender":"x@mail.phish.example"})",
      R"({"n":7,"domain":"a.good.evil.example"})",
      R"({"n":8,"domain":"b.evil.example"})",
      R"({"n":9,"file_hash":"E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"})",
      R"({"n":10,"domain":"forever.example"})",
      R"({"n":11,"url":"http://192.0.2.7:8080/x"})",
      R"({"n":12,"src_ip":"192.0.2.9","domain":"low.example"})",
      R"({"n":13,"domain":"w.x.deep.example"})",
      R"({"n":14,"domain":"nothing.example"})",
      R"({"n":15,"src_ip":"","domain":""})",
      R"({"n":16,"domain":"evil.example.net"})",
  };
  std::vector<std::string> out;
  for (size_t i = 0; i < fields.size(); i++) {
    out.push_back(EventRow(FixtureDay(1, 12) + absl::Minutes(static_cast<int>(i)), "intel", "ioc-host",
                           fmt::format("ioc event {}", i + 1), fields[i]));
  }
  return out;
}

// Five weeks of hourly events (index "bl"): u1 to u4 every hour with a
// daily pattern, and country US; u1 and u2 also show DE once a day (a value
// held by two entities); u3 shows FR once, late (a value first seen late);
// u2 has one spike of 40 events on day 33 at 14:00; u5 has two events an
// hour on weekdays from 9:00 to 17:00 only.
inline std::vector<std::string> BaselineEvents() {
  std::vector<std::string> out;
  auto add = [&](absl::Time t, int user, std::string_view country) {
    out.push_back(EventRow(t, "bl", fmt::format("h{}", user), fmt::format("login u{}", user),
                           fmt::format(R"({{"user":"u{}","country":"{}"}})", user, country)));
  };
  for (int d = 0; d < 35; d++) {
    for (int h = 0; h < 24; h++) {
      for (int u = 1; u <= 4; u++) {
        int n = 2 + (h >= 9 && h < 18 ? 4 : 0) + ((d + h + u) % 3 == 0 ? 1 : 0);
        if (u == 2 && d == 33 && h == 14) n = 40;
        for (int i = 0; i < n; i++) add(FixtureDay(d, h) + absl::Minutes(i), u, "US");
        if ((u == 1 || u == 2) && h == 3) add(FixtureDay(d, h) + absl::Minutes(59), u, "DE");
        if (u == 3 && d == 33 && h == 10) add(FixtureDay(d, h) + absl::Minutes(59), u, "FR");
      }
      if (d % 7 < 5 && h >= 9 && h < 18) {
        for (int i = 0; i < 2; i++) add(FixtureDay(d, h) + absl::Minutes(i), 5, "US");
      }
    }
  }
  return out;
}

}  // namespace orvanel::chsql::testing
