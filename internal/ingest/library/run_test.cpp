/*
 * Runs log samples through the Vector executable by way of library::Run and checks the events that
 * come back. The expected values come from the entries' own records, from the development sample,
 * or from literals in the test. Same compares JSON and reports the path of a difference, TimeOf
 * turns timestamps into instants, and TryLines joins pasted lines into events before a run. The
 * tests that run Vector begin with NEED_VECTOR, which skips them where there is no executable and
 * declares the runner they use.
 */
#include "internal/ingest/library/run.h"

#include <cmath>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "internal/base/text.h"
#include "internal/devdata/events.h"
#include "internal/ingest/builtins.h"
#include "internal/testutil/vector.h"

namespace orvanel::ingest::library {
namespace {

// Expands in the test's own scope: it declares runner, which the body dereferences later, and
// GTEST_SKIP returns from the test at once. So it must come before any use of runner, and it
// cannot sit in a helper that returns a value.
#define NEED_VECTOR()                                                      \
  auto runner = vector::Installed();                                      \
  if (!runner || testutil::VectorBinary().empty())                        \
  GTEST_SKIP() << "no vector executable (ORVANEL_VECTOR_BINARY names the stand-in)"

// JSON equality with numbers compared by value (the runner's numbers are
// floats) and members in any order.
bool Same(const json::Value& a, const json::Value& b, std::string* where, const std::string& at) {
  // Numbers come first so that 4431 and 4431.0 agree. Two unequal numbers skip the other branches
  // and fall to the report at the end.
  if (a.is_number() && b.is_number()) {
    if (*a.AsDouble() == *b.AsDouble()) return true;
  } else if (a.is_object() && b.is_object()) {
    // Each member of a must be in b with an equal value; with equal sizes as well, neither side
    // has a member the other lacks. A size difference is held back until after the loop, so that a
    // missing or differing member is reported first.
    bool ok = a.size() == b.size();
    for (const auto& [k, v] : a.members()) {
      const json::Value* o = b.Find(k);
      if (!o || !Same(v, *o, where, at + "." + k)) {
        // When the member exists but differs, the nested call has already written the deeper path,
        // so only an absent member is named here.
        if (!o) *where = at + "." + k + " missing";
        return false;
      }
    }
    if (ok) return true;
    // All of a's members were found by now, so b has extra ones; the last of them is the one
    // reported.
    for (const auto& [k, v] : b.members()) {
      if (!a.Find(k)) *where = at + "." + k + " not expected";
    }
    return false;
  } else if (a.is_array() && b.is_array() && a.size() == b.size()) {
    // Order counts in arrays. Arrays of different lengths do not get here: they fail a == b and
    // are reported whole.
    for (size_t i = 0; i < a.size(); ++i) {
      if (!Same(a.items()[i], b.items()[i], where, at + "[" + std::to_string(i) + "]")) return false;
    }
    return true;
  } else if (a == b) {
    return true;
  }
  // A path written by a nested call is kept, so callers pass an empty string for each comparison.
  if (where->empty()) *where = at + ": " + json::Encode(a) + " against " + json::Encode(b);
  return false;
}

// Text that does not parse fails the test without stopping it, and the Unix epoch is returned.
// Comparing instants instead of texts lets 13:00:10Z equal 13:00:10.000Z.
absl::Time TimeOf(const std::string& s) {
  absl::Time t;
  std::string err;
  EXPECT_TRUE(absl::ParseTime(absl::RFC3339_full, s, &t, &err)) << s << ": " << err;
  return t;
}

// Every carried entry's samples give what its expect.json records.
TEST(LibrarySamples, EveryEntry) {
  NEED_VECTOR();
  // One deadline, set here, covers the runs of all the entries.
  auto ctx = base::Context::Background().WithTimeout(testutil::kWait);
  for (const auto& e : All()) {
    SCOPED_TRACE(e.Sourcetype.Name);
    auto samples = e.SampleList();
    ASSERT_TRUE(samples) << samples.error().message();
    auto trials = library::Run(ctx, *runner, e.Sourcetype, e.Input, *samples, "");
    ASSERT_TRUE(trials) << trials.error().message();
    // Trials and expectations are paired by index, so the counts must agree before e.Expect[i] is
    // read.
    ASSERT_EQ(trials->size(), e.Expect.size());
    for (size_t i = 0; i < trials->size(); ++i) {
      const auto& t = (*trials)[i];
      const auto& want = e.Expect[i];
      std::string where;
      // The recorded fields go first, so "missing" in a failure means the event lacks a field, and
      // "not expected" that it has one the record lacks.
      EXPECT_TRUE(Same(want.Fields, *t.Event.Find("fields"), &where, "fields"))
          << "event " << i + 1 << ": " << where;
      // An empty Time, Host, Raw or Source in the expectation is not checked, while the fields are
      // compared in any case.
      if (!want.Time.empty()) {
        absl::Time w = TimeOf(want.Time), g = TimeOf(t.Event.Find("_time")->AsString());
        // A syslog header without a year takes the year of the run: such a
        // sample matches whatever year it lands in.
        static const RE2 yearless(R"(^(?:<\d{1,3}>)?[A-Z][a-z]{2} +\d{1,2} \d{2}:\d{2}:\d{2} )");
        // A sample starting "<34>Oct 11 22:14:15 " matches the pattern and is compared without its
        // year. A sample that states its year must give the exact instant.
        if (w != g && RE2::PartialMatch(e.Samples[i], yearless)) {
          // Only the year is dropped: %E*S keeps the whole fraction, so a difference of one
          // millisecond still fails.
          auto no_year = [](absl::Time x) { return absl::FormatTime("%m-%dT%H:%M:%E*S", x, absl::UTCTimeZone()); };
          EXPECT_EQ(no_year(w), no_year(g)) << "event " << i + 1;
        } else {
          EXPECT_EQ(w, g) << "event " << i + 1;
        }
      }
      if (!want.Host.empty()) {
        EXPECT_EQ(t.Event.Find("host")->AsString(), want.Host) << i + 1;
      }
      if (!want.Raw.empty()) {
        EXPECT_EQ(t.Event.Find("_raw")->AsString(), want.Raw) << i + 1;
      }
      if (!want.Source.empty()) {
        EXPECT_EQ(t.Event.Find("source")->AsString(), want.Source) << i + 1;
      }
      // An entry without a CIM spec gets an empty list, so a model reported for it fails the check
      // below.
      std::vector<std::string> models = e.Sourcetype.CIM ? e.Sourcetype.CIM->Models
                                                         : std::vector<std::string>{};
      // An entry need not fill in all required fields. What is checked is that the report names
      // only models the entry claims and fields those models require.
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
  auto ctx = base::Context::Background().WithTimeout(testutil::kWait);
  ingest::Sourcetype st{.Name = "t",
                        .Decoder = "regex",
                        .Regex = R"(^(?P<user>\w+) did (?P<what>\w+)$)",
                        .CIM = ingest::CIMSpec{.Models = {"Authentication"}}};
  // A ready event instead of a line: its text is in message, and it brings its own host and time.
  json::Value given = json::Value::NewObject();
  given.Set("message", "bob did it");
  given.Set("host", "h1");
  given.Set("timestamp", "2026-11-05T01:02:03Z");
  // "alice did login" gives user alice and what login. "not this" does not match the pattern and
  // must end in a ParseError. The third sample has an event and a source of its own, which must
  // survive the run.
  std::vector<Sample> samples = {{.Line = "alice did login"},
                                 {.Line = "not this"},
                                 {.Line = "", .Event = given, .Source = "/var/log/x.log"}};
  auto trials = library::Run(ctx, *runner, st, "file", samples, "");
  ASSERT_TRUE(trials) << trials.error().message();
  ASSERT_EQ(trials->size(), 3u);
  const auto& first = (*trials)[0];
  // Neither the sample nor the empty last argument names a host, so the event shows the default,
  // as it does for input_id.
  EXPECT_EQ(first.Event.Find("host")->AsString(), "test-host");
  EXPECT_EQ(first.Event.Find("fields")->Find("input_id")->AsString(), "test");
  EXPECT_EQ(first.Event.Find("fields")->Find("user")->AsString(), "alice");
  EXPECT_FALSE(first.ParseError);
  // user is not listed because the pattern extracted it, and what fills none of these four.
  EXPECT_EQ(first.Missing.at("Authentication"),
            (std::vector<std::string>{"action", "app", "dest", "src"}));
  // A line the decoder cannot read does not fail the run: its trial is still there, in its place,
  // and carries the error.
  ASSERT_TRUE((*trials)[1].ParseError);
  EXPECT_EQ((*trials)[1].ParseError->Decoder, "regex");
  EXPECT_EQ((*trials)[1].ParseError->Error.find("function call error"), std::string::npos);
  const auto& third = (*trials)[2];
  EXPECT_EQ(third.Event.Find("host")->AsString(), "h1");
  EXPECT_EQ(third.Event.Find("source")->AsString(), "/var/log/x.log");

  // A stage that fails is another matter than a line that fails: Run returns no trials at all, and
  // its message begins with the stage's name.
  ingest::Sourcetype broken{.Name = "b", .VRL = "x = to_int!(\"no\")"};
  auto failed = library::Run(ctx, *runner, broken, "", {{.Line = "a"}}, "");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("parse stage: ")) << failed.error().message();
}

TEST(LibraryRun, ParseErrorOf) {
  EXPECT_FALSE(parseErrorOf(nullptr));
  json::Value v = *json::Parse(
      R"({"decoder":"json","error":"function call error for \"parse_json\" at (10:25): unable to parse json"})");
  // The text up to and including "at (10:25): " is dropped, which leaves the reason alone.
  auto pe = parseErrorOf(&v);
  ASSERT_TRUE(pe);
  EXPECT_EQ(pe->Error, "unable to parse json");
  // An object without a decoder is not taken for a parse error, even if it has an error member.
  json::Value none = *json::Parse(R"({"error":"x"})");
  EXPECT_FALSE(parseErrorOf(&none));
}

// The development sample carries, for each of its lines, the fields the
// shipped sourcetype's parser gives that line, so that what is built on
// those fields (the built-in dashboards) finds the sample's events.
TEST(LibrarySamples, TheDevelopmentSampleCarriesTheParsersFields) {
  NEED_VECTOR();
  auto ctx = base::Context::Background().WithTimeout(testutil::kWait);
  // Library entries are searched before the built-ins, so the entry wins where both have the name.
  auto definition = [](const std::string& name) -> std::optional<Sourcetype> {
    for (const auto& e : All()) {
      if (e.Sourcetype.Name == name) return e.Sourcetype;
    }
    for (const auto& st : ingest::Builtins()) {
      if (st.Name == name) return st;
    }
    return std::nullopt;
  };
  // By sourcetype and host (the parsers name the host as dest).
  std::map<std::pair<std::string, std::string>, std::vector<devdata::Event>> groups;
  for (auto& e : devdata::Events()) {
    // The key copies the sourcetype and host before e is moved from on the next line.
    auto& g = groups[{e.sourcetype, e.host}];
    // At most 40 events are kept for each sourcetype and host, which bounds the size of a run.
    if (g.size() < 40) g.push_back(std::move(e));
  }
  for (const auto& [key, events] : groups) {
    SCOPED_TRACE(key.first + " on " + key.second);
    auto st = definition(key.first);
    ASSERT_TRUE(st) << "no shipped sourcetype " << key.first;
    std::vector<Sample> samples;
    for (const auto& e : events) samples.push_back({.Line = e.raw});
    // Run takes one host for all its samples, which is why the events were grouped by host: a dest
    // taken from it has to equal the one in the sample.
    auto trials = library::Run(ctx, *runner, *st, "", samples, key.second);
    ASSERT_TRUE(trials) << trials.error().message();
    ASSERT_EQ(trials->size(), events.size());
    for (size_t i = 0; i < events.size(); ++i) {
      json::Value parsed = *(*trials)[i].Event.Find("fields");
      // The input's own tag, which the sample has no input to give.
      parsed.Remove("input_id");
      std::string where;
      // The parser's fields go first here, so "missing" means the development sample lacks a
      // field, and "not expected" that it carries one the parser does not give.
      EXPECT_TRUE(Same(parsed, events[i].fields, &where, "fields"))
          << events[i].raw << ": " << where << "\nparser: " << json::Encode(parsed)
          << "\nsample: " << json::Encode(events[i].fields);
    }
  }
}

// Pasted lines as the workbench's trial takes them: joined into events by
// the entry's start pattern, then run.
std::vector<Trial> TryLines(const Entry& e, const std::vector<std::string>& lines) {
  // Dereferenced below without a check, so a caller must have passed NEED_VECTOR first.
  auto runner = vector::Installed();
  auto ctx = base::Context::Background().WithTimeout(testutil::kWait);
  std::vector<std::string> events = lines;
  // Without a start pattern each line stays an event of its own.
  if (!e.Sourcetype.Multiline.empty()) {
    auto joined = SplitEvents(e.Sourcetype.Multiline, lines);
    EXPECT_TRUE(joined) << joined.error().message();
    // The failure is already recorded; the empty result then trips the caller's size check before
    // it indexes a trial.
    if (!joined) return {};
    events = *joined;
  }
  std::vector<Sample> samples;
  for (auto& ev : events) samples.push_back({.Line = ev});
  auto trials = library::Run(ctx, *runner, e.Sourcetype, "", samples, "");
  EXPECT_TRUE(trials) << trials.error().message();
  return trials ? *trials : std::vector<Trial>{};
}

std::string FieldText(const Trial& t, std::string_view name) {
  const json::Value* f = t.Event.Find("fields")->Find(name);
  // Strings come back bare, other values as JSON, and an absent field as "". Since an empty string
  // looks the same as an absent field, tests for absence call Find themselves.
  return f && f->is_string() ? f->AsString() : f ? json::Encode(*f) : "";
}

// The layouts Hadoop, Spark and ZooKeeper ship, the 2.0/2.2 and 2.4 forms of
// Apache's error log: each line's time, level, severity and message.
TEST(LibraryRun, CommonLayouts) {
  NEED_VECTOR();
  struct Want {
    std::string time, level, severity, message;
  };
  struct Case {
    const char* entry;
    // Adjacent literals with no comma between them form one line.
    std::vector<std::string> lines;
    std::vector<Want> want;
  };
  // Fewer wants than lines means that lines were joined: the first case has four lines and two
  // events, because the exception and its stack frame belong to the ERROR before them, whose
  // message stays its first line. 26/11/05 is read year first. Levels keep their spelling while
  // severities are mapped, such as WARN to warning and trace3 to debug, and the AH00126 code is
  // not part of the message.
  const std::vector<Case> cases = {
      {"java:log4j",
       {"2026-11-05 13:00:10,000 WARN org.apache.hadoop.hdfs.server.blockmanagement.BlockPlacementPolicy: "
        "Failed to place enough replicas, still in need of 1 to reach 3",
        "2026-11-05 13:00:11,250 ERROR org.apache.hadoop.hdfs.server.datanode.DataNode: "
        "dn-2:9866:DataXceiver error processing WRITE_BLOCK operation",
        "java.io.IOException: Premature EOF from inputStream",
        "\tat org.apache.hadoop.io.IOUtils.readFully(IOUtils.java:212)"},
       {{"2026-11-05T13:00:10Z", "WARN", "warning",
         "Failed to place enough replicas, still in need of 1 to reach 3"},
        {"2026-11-05T13:00:11.250Z", "ERROR", "err",
         "dn-2:9866:DataXceiver error processing WRITE_BLOCK operation"}}},
      {"java:log4j",
       {"26/11/05 13:00:12 INFO SparkContext: Running Spark version 3.5.1",
        "26/11/05 13:00:13 ERROR Executor: Exception in task 0.0 in stage 3.0 (TID 12)",
        "java.io.FileNotFoundException: File file:/data/in/part-7.csv does not exist",
        "26/11/05 13:00:14 DEBUG BlockManager: Removing RDD 7"},
       {{"2026-11-05T13:00:12Z", "INFO", "info", "Running Spark version 3.5.1"},
        {"2026-11-05T13:00:13Z", "ERROR", "err", "Exception in task 0.0 in stage 3.0 (TID 12)"},
        {"2026-11-05T13:00:14Z", "DEBUG", "debug", "Removing RDD 7"}}},
      {"java:log4j",
       {"2026-11-05 13:00:15,300 [myid:1] - INFO  [main:QuorumPeerConfig@174] - Reading configuration "
        "from: /conf/zoo.cfg",
        "2026-11-05 13:00:16,001 [myid:] - WARN  "
        "[NIOServerCxnFactory.AcceptThread:/0.0.0.0:2181:NIOServerCnxnFactory$AcceptThread@296] - "
        "Too many connections from /10.0.0.31 - max is 60",
        // ZooKeeper's older layout, with no [myid:] before the level.
        "2015-07-29 17:41:44,747 - INFO  [QuorumPeer[myid=1]/0:0:0:0:0:0:0:0:2181:FastLeaderElection@774] - "
        "Notification time out: 3200"},
       {{"2026-11-05T13:00:15.300Z", "INFO", "info", "Reading configuration from: /conf/zoo.cfg"},
        {"2026-11-05T13:00:16.001Z", "WARN", "warning",
         "Too many connections from /10.0.0.31 - max is 60"},
        {"2015-07-29T17:41:44.747Z", "INFO", "info", "Notification time out: 3200"}}},
      {"apache:error",
       {"[Sun Dec 04 04:47:44 2005] [error] mod_jk child workerEnv in error state 6",
        "[Thu Nov 05 10:14:07 2026] [warn] [client 192.0.2.17] mod_fcgid: read data timeout in 40 "
        "seconds",
        "[Thu Nov 05 10:14:02.123456 2026] [core:error] [pid 2210:tid 140213377853184] [client "
        "198.51.100.61:51234] AH00126: Invalid URI in request GET / HTTP/1.1",
        "[Thu Nov 05 10:15:30.000417 2026] [proxy_fcgi:trace3] [pid 2211:tid 140213302318784] "
        "mod_proxy_fcgi.c(1060): FCGI: got request body"},
       {{"2005-12-04T04:47:44Z", "error", "err", "mod_jk child workerEnv in error state 6"},
        {"2026-11-05T10:14:07Z", "warn", "warning", "mod_fcgid: read data timeout in 40 seconds"},
        {"2026-11-05T10:14:02.123456Z", "error", "err", "Invalid URI in request GET / HTTP/1.1"},
        {"2026-11-05T10:15:30.000417Z", "trace3", "debug",
         "mod_proxy_fcgi.c(1060): FCGI: got request body"}}},
  };
  for (const auto& c : cases) {
    // Several cases share an entry, so the first line identifies the case in a failure.
    SCOPED_TRACE(c.lines.front());
    const Entry* e = Find(c.entry);
    ASSERT_TRUE(e);
    auto trials = TryLines(*e, c.lines);
    ASSERT_EQ(trials.size(), c.want.size());
    for (size_t i = 0; i < trials.size(); ++i) {
      const auto& t = trials[i];
      const auto& w = c.want[i];
      // The streamed text is evaluated only when the check fails, that is, when ParseError is set
      // and can be dereferenced.
      EXPECT_FALSE(t.ParseError) << i << ": " << t.ParseError->Error;
      EXPECT_EQ(TimeOf(t.Event.Find("_time")->AsString()), TimeOf(w.time)) << i;
      EXPECT_EQ(FieldText(t, "level"), w.level) << i;
      EXPECT_EQ(FieldText(t, "severity"), w.severity) << i;
      EXPECT_EQ(FieldText(t, "message"), w.message) << i;
    }
  }
  // Apache 2.2 names the client without a port, 2.4 with one.
  auto apache = TryLines(*Find("apache:error"),
                         {"[Thu Nov 05 10:14:07 2026] [warn] [client 192.0.2.17] x",
                          "[Thu Nov 05 10:14:07.5 2026] [core:warn] [pid 1] [client 192.0.2.18:4431] y"});
  ASSERT_EQ(apache.size(), 2u);
  EXPECT_EQ(FieldText(apache[0], "src"), "192.0.2.17");
  // Checked with Find because FieldText could not tell an absent port from an empty one.
  EXPECT_EQ(apache[0].Event.Find("fields")->Find("src_port"), nullptr);
  EXPECT_EQ(FieldText(apache[1], "src"), "192.0.2.18");
  ASSERT_TRUE(apache[1].Event.Find("fields")->Find("src_port"));
  EXPECT_EQ(*apache[1].Event.Find("fields")->Find("src_port")->AsDouble(), 4431);
  // ZooKeeper's thread and class.
  auto zk = TryLines(*Find("java:log4j"),
                     {"2026-11-05 13:00:15,300 [myid:1] - WARN  [QuorumPeer[myid=1](plain=[0:0:0:0:0:0:0:0]:2181)"
                      "(secure=disabled):Follower@131] - Exception when following the leader"});
  ASSERT_EQ(zk.size(), 1u);
  // The thread name itself holds brackets, parentheses and colons, so the class is what stands
  // between the last colon and @131.
  EXPECT_EQ(FieldText(zk[0], "thread"), "QuorumPeer[myid=1](plain=[0:0:0:0:0:0:0:0]:2181)(secure=disabled)");
  EXPECT_EQ(FieldText(zk[0], "logger"), "Follower");
}

// A line an entry cannot read keeps its raw text and gets no severity: no
// entry makes one up from a level it did not read.
TEST(LibraryRun, UnreadLinesCarryNoSeverity) {
  NEED_VECTOR();
  for (const auto& e : All()) {
    // The entries whose own programs derive a severity; a decoder that
    // cannot fail (kv, none) reads every line.
    if (e.SampleEvents || e.Sourcetype.Decoder.empty() || e.Sourcetype.Decoder == "none" ||
        e.Sourcetype.Decoder == "kv" || e.Sourcetype.VRL.find("severity") == std::string::npos) {
      continue;
    }
    SCOPED_TRACE(e.Sourcetype.Name);
    // One event of its own, whatever the entry's start pattern says.
    auto ctx = base::Context::Background().WithTimeout(testutil::kWait);
    auto trials = library::Run(ctx, *runner, e.Sourcetype, "",
                               {{.Line = "(no format writes this line)"}}, "");
    ASSERT_TRUE(trials) << trials.error().message();
    ASSERT_EQ(trials->size(), 1u);
    // Shows that the line really went unread; otherwise the missing severity would prove nothing.
    EXPECT_TRUE((*trials)[0].ParseError);
    EXPECT_EQ((*trials)[0].Event.Find("fields")->Find("severity"), nullptr)
        << json::Encode(*(*trials)[0].Event.Find("fields"));
  }
}

}  // namespace
}  // namespace orvanel::ingest::library
