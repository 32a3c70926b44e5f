#include "internal/ingest/library/run.h"

#include <cmath>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "internal/base/text.h"
#include "internal/testutil/vector.h"

namespace orvanel::ingest::library {
namespace {

#define NEED_VECTOR()                                                      \
  auto runner = vector::Installed();                                      \
  if (!runner || testutil::VectorBinary().empty())                        \
  GTEST_SKIP() << "no vector executable (ORVANEL_VECTOR_BINARY names the stand-in)"

// JSON equality with numbers compared by value (the runner's numbers are
// floats) and members in any order.
bool Same(const json::Value& a, const json::Value& b, std::string* where, const std::string& at) {
  if (a.is_number() && b.is_number()) {
    if (*a.AsDouble() == *b.AsDouble()) return true;
  } else if (a.is_object() && b.is_object()) {
    bool ok = a.size() == b.size();
    for (const auto& [k, v] : a.members()) {
      const json::Value* o = b.Find(k);
      if (!o || !Same(v, *o, where, at + "." + k)) {
        if (!o) *where = at + "." + k + " missing";
        return false;
      }
    }
    if (ok) return true;
    for (const auto& [k, v] : b.members()) {
      if (!a.Find(k)) *where = at + "." + k + " not expected";
    }
    return false;
  } else if (a.is_array() && b.is_array() && a.size() == b.size()) {
    for (size_t i = 0; i < a.size(); ++i) {
      if (!Same(a.items()[i], b.items()[i], where, at + "[" + std::to_string(i) + "]")) return false;
    }
    return true;
  } else if (a == b) {
    return true;
  }
  if (where->empty()) *where = at + ": " + json::Encode(a) + " against " + json::Encode(b);
  return false;
}

absl::Time TimeOf(const std::string& s) {
  absl::Time t;
  std::string err;
  EXPECT_TRUE(absl::ParseTime(absl::RFC3339_full, s, &t, &err)) << s << ": " << err;
  return t;
}

// Every carried entry's samples give what its expect.json records.
TEST(LibrarySamples, EveryEntry) {
  NEED_VECTOR();
  auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(120));
  for (const auto& e : All()) {
    SCOPED_TRACE(e.Sourcetype.Name);
    auto samples = e.SampleList();
    ASSERT_TRUE(samples) << samples.error().message();
    auto trials = library::Run(ctx, *runner, e.Sourcetype, e.Input, *samples, "");
    ASSERT_TRUE(trials) << trials.error().message();
    ASSERT_EQ(trials->size(), e.Expect.size());
    for (size_t i = 0; i < trials->size(); ++i) {
      const auto& t = (*trials)[i];
      const auto& want = e.Expect[i];
      std::string where;
      EXPECT_TRUE(Same(want.Fields, *t.Event.Find("fields"), &where, "fields"))
          << "event " << i + 1 << ": " << where;
      if (!want.Time.empty()) {
        absl::Time w = TimeOf(want.Time), g = TimeOf(t.Event.Find("_time")->AsString());
        // A syslog header without a year takes the year of the run: such a
        // sample matches whatever year it lands in.
        static const RE2 yearless(R"(^(?:<\d{1,3}>)?[A-Z][a-z]{2} +\d{1,2} \d{2}:\d{2}:\d{2} )");
        if (w != g && RE2::PartialMatch(e.Samples[i], yearless)) {
          auto no_year = [](absl::Time x) { return absl::FormatTime("%m-%dT%H:%M:%E*S", x, absl::UTCTimeZone()); };
          EXPECT_EQ(no_year(w), no_year(g)) << "event " << i + 1;
        } else {
          EXPECT_EQ(w, g) << "event " << i + 1;
        }
      }
      if (!want.Host.empty()) EXPECT_EQ(t.Event.Find("host")->AsString(), want.Host) << i + 1;
      if (!want.Raw.empty()) EXPECT_EQ(t.Event.Find("_raw")->AsString(), want.Raw) << i + 1;
      if (!want.Source.empty()) EXPECT_EQ(t.Event.Find("source")->AsString(), want.Source) << i + 1;
      std::vector<std::string> models = e.Sourcetype.CIM ? e.Sourcetype.CIM->Models
                                                         : std::vector<std::string>{};
      for (const auto& [model, missing] : t.Missing) {
        EXPECT_NE(std::find(models.begin(), models.end(), model), models.end()) << model;
        const auto& req = CIMModels().at(model).Required;
        for (const auto& f : missing) EXPECT_NE(std::find(req.begin(), req.end(), f), req.end());
      }
    }
  }
}

TEST(LibraryRun, EventsStagesAndErrors) {
  NEED_VECTOR();
  auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(60));
  ingest::Sourcetype st{.Name = "t",
                        .Decoder = "regex",
                        .Regex = R"(^(?P<user>\w+) did (?P<what>\w+)$)",
                        .CIM = ingest::CIMSpec{.Models = {"Authentication"}}};
  json::Value given = json::Value::NewObject();
  given.Set("message", "bob did it");
  given.Set("host", "h1");
  given.Set("timestamp", "2026-11-05T01:02:03Z");
  std::vector<Sample> samples = {{.Line = "alice did login"},
                                 {.Line = "not this"},
                                 {.Line = "", .Event = given, .Source = "/var/log/x.log"}};
  auto trials = library::Run(ctx, *runner, st, "file", samples, "");
  ASSERT_TRUE(trials) << trials.error().message();
  ASSERT_EQ(trials->size(), 3u);
  const auto& first = (*trials)[0];
  EXPECT_EQ(first.Event.Find("host")->AsString(), "test-host");
  EXPECT_EQ(first.Event.Find("fields")->Find("input_id")->AsString(), "test");
  EXPECT_EQ(first.Event.Find("fields")->Find("user")->AsString(), "alice");
  EXPECT_FALSE(first.ParseError);
  EXPECT_EQ(first.Missing.at("Authentication"),
            (std::vector<std::string>{"action", "app", "dest", "src"}));
  ASSERT_TRUE((*trials)[1].ParseError);
  EXPECT_EQ((*trials)[1].ParseError->Decoder, "regex");
  EXPECT_EQ((*trials)[1].ParseError->Error.find("function call error"), std::string::npos);
  const auto& third = (*trials)[2];
  EXPECT_EQ(third.Event.Find("host")->AsString(), "h1");
  EXPECT_EQ(third.Event.Find("source")->AsString(), "/var/log/x.log");

  ingest::Sourcetype broken{.Name = "b", .VRL = "x = to_int!(\"no\")"};
  auto failed = library::Run(ctx, *runner, broken, "", {{.Line = "a"}}, "");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("parse stage: ")) << failed.error().message();
}

TEST(LibraryRun, ParseErrorOf) {
  EXPECT_FALSE(parseErrorOf(nullptr));
  json::Value v = *json::Parse(
      R"({"decoder":"json","error":"function call error for \"parse_json\" at (10:25): unable to parse json"})");
  auto pe = parseErrorOf(&v);
  ASSERT_TRUE(pe);
  EXPECT_EQ(pe->Error, "unable to parse json");
  json::Value none = *json::Parse(R"({"error":"x"})");
  EXPECT_FALSE(parseErrorOf(&none));
}

}  // namespace
}  // namespace orvanel::ingest::library
