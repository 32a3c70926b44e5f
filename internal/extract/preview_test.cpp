/*
 * Checks Prepare, Apply, locate and Preview end to end on short events whose byte offsets can be
 * counted by hand. Hits are flattened to strings, so one comparison covers value, place, status
 * and order at once. The tests move from the places of values, through verdicts against labels and
 * statistics per field, to limits and errors.
 */
#include "internal/extract/preview.h"

#include <gtest/gtest.h>

namespace orvanel::extract {
namespace {

// Falls back to the error's message, so a failed Marshal shows up as a readable mismatch in the
// comparison.
template <class T>
std::string M(const T& v) {
  auto s = json::Marshal(v);
  return s ? *s : s.error().message();
}

// field=value@start-end:status of an event's hits.
std::vector<std::string> Hits(const EventResult& e) {
  // Keeps the order Preview produced; a value without a place prints as @-1--1.
  std::vector<std::string> out;
  for (const auto& h : e.Hits) out.push_back(fmt::format("{}={}@{}-{}:{}", h.Field, h.Value, h.Start, h.End, h.Status));
  return out;
}

using V = std::vector<std::string>;

TEST(Preview, QuotedKVValueIsPlacedInsideItsQuotes) {
  Extraction x{.Sourcetype = "app:kv", .Method = "kv", .Fields = {{.Name = "user", .Key = "user"}}};
  const std::string ev = R"(a=1 user="ivo k" b=2)";
  auto c = Prepare(x);
  ASSERT_TRUE(c) << c.error().message();
  auto got = c->Apply(ev);
  ASSERT_TRUE(got.contains("user"));
  // In a=1 user="ivo k" the opening quote is byte 9, so the five bytes of the value run from 10 to
  // 15.
  EXPECT_EQ(got["user"], (Value{"ivo k", 10, 15}));
  auto r = Preview({ev, "user=lena", "nothing"}, nullptr, 0, x);
  ASSERT_TRUE(r);
  EXPECT_EQ(Hits(r->Events[0]), (V{"user=ivo k@10-15:ok"}));
  EXPECT_EQ(Hits(r->Events[1]), (V{"user=lena@5-9:ok"}));
  EXPECT_EQ(r->Events[2].Status, "miss");
  EXPECT_EQ(M(r->Events[2]), R"({"status":"miss","hits":[]})");
  EXPECT_EQ(r->Matched, 2);
  EXPECT_EQ(r->Counts, (std::map<std::string, int64_t>{{"match", 2}, {"miss", 1}}));
  ASSERT_EQ(r->Explain.size(), 1u);
  // Exact comparison works because Preview divides the same two doubles.
  EXPECT_EQ(r->Fields[0].Rate, 2.0 / 3);
}

TEST(Preview, JSONValuesArePlacedBehindTheirKeys) {
  Extraction x{.Sourcetype = "app:json", .Method = "json",
               .Fields = {{.Name = "user", .Path = "$.a.user"}, {.Name = "n", .Path = "a.list[0]"}}};
  const std::string ev = R"(Dec 1 h p: {"user":"x","a":{"user":"x","list":[7]}})";
  auto r = Preview({ev, "no json here"}, nullptr, 0, x);
  ASSERT_TRUE(r) << r.error().message();
  // The path a.user is searched by its last key, so x is placed behind the first "user", at 20,
  // and not at the inner one, at 36. For a.list[0] the key is list, and the 7 behind it is byte
  // 47.
  EXPECT_EQ(Hits(r->Events[0]), (V{"user=x@20-21:ok", "n=7@47-48:ok"}));
  EXPECT_EQ(r->Events[1].Status, "miss");
  // The json method yields no patterns here, and an empty Explain is written as null.
  EXPECT_NE(M(*r).find(R"("explain":null)"), std::string::npos) << M(*r);
  EXPECT_EQ(locate(R"({"k":"v"})", "k", "nope"), (std::pair<int64_t, int64_t>{-1, -1}));
  // The quoted key ends at byte 6, so the v at byte 0 is passed over; with the empty path on the
  // next line that first v is the one found.
  EXPECT_EQ(locate(R"(v {"k":"v"})", "k", "v"), (std::pair<int64_t, int64_t>{8, 9}));
  EXPECT_EQ(locate(R"(v {"k":"v"})", "", "v"), (std::pair<int64_t, int64_t>{0, 1}));
  EXPECT_EQ(locate("abc", "k", ""), (std::pair<int64_t, int64_t>{-1, -1}));
}

// One sample per verdict where possible, with the labels given by sample index and byte range.
TEST(Preview, VerdictsAgainstLabels) {
  Extraction x{.Sourcetype = "app", .Method = "kv",
               .Fields = {{.Name = "u", .Key = "u"}, {.Name = "id", .Key = "id"}, {.Name = "z", .Key = "z"}}};
  std::vector<std::string> samples = {
      "u=ann id=1 z=q",        // 0: match
      "u=bob u=bob id=2 z=r",  // 1: labelled at the second bob: the same text is ok
      "u=cat id=3 z=s",        // 2: cat labelled and also marked wrong: wrong, then the expected hit
      "u=dan id=4",            // 3: partial
      "u=eve z=w",             // 4: a labelled id not found: wrong
      "nothing",               // 5: negative, nothing found: excluded
      "u=fay id=6 z=t",        // 6: negative, found: unwanted
  };
  Labels l;
  l.Fields = {
      // The last three examples lie outside the samples and are ignored.
      {.Name = "u", .Examples = {{1, 8, 11}, {2, 2, 5}, {99, 0, 1}, {0, -1, 2}, {0, 3, 99}}, .Wrong = {{2, 2, 5}}},
      {.Name = "id", .Examples = {{4, 2, 5}}},
  };
  // Sample 5 yields nothing and sample 6 yields fields, which separates excluded from unwanted.
  l.Negatives = {5, 6};
  auto r = Preview(samples, &l, 0, x);
  ASSERT_TRUE(r) << r.error().message();
  V status;
  for (const auto& e : r->Events) status.push_back(e.Status);
  EXPECT_EQ(status, (V{"match", "match", "wrong", "partial", "wrong", "excluded", "unwanted"}));
  // The label points at bytes 8 to 11 and the find is at 2 to 5, but both read bob, so the hit
  // stays ok and no expected hit is added.
  EXPECT_EQ(Hits(r->Events[1]), (V{"u=bob@2-5:ok", "id=2@15-16:ok", "z=r@19-20:ok"}));
  EXPECT_EQ(Hits(r->Events[2]), (V{"u=cat@2-5:wrong", "u=cat@2-5:expected", "id=3@9-10:ok", "z=s@13-14:ok"}));
  // The expected text is cut from the labelled bytes, hence id=eve. Both hits start at 2, and the
  // stable sort keeps them in field order.
  EXPECT_EQ(Hits(r->Events[4]), (V{"u=eve@2-5:ok", "id=eve@2-5:expected", "z=w@8-9:ok"}));
  // Every sample but "nothing" has a field found, so the wrong and unwanted ones count as well.
  EXPECT_EQ(r->Matched, 6);
  // A status that never occurred has no entry, so miss is absent and not 0.
  EXPECT_EQ(r->Counts, (std::map<std::string, int64_t>{
                           {"excluded", 1}, {"match", 2}, {"partial", 1}, {"unwanted", 1}, {"wrong", 2}}));
  const FieldStat& id = r->Fields[1];
  EXPECT_EQ(id.Name, "id");
  // Found in samples 0, 1, 2, 3 and 6; the labelled but missing id in sample 4 does not count.
  EXPECT_EQ(id.Matched, 5);
  EXPECT_TRUE(id.Numeric);
  EXPECT_FALSE(r->Fields[0].Numeric);

  // A group that took no part is found, empty, and sorts first.
  Extraction opt{.Sourcetype = "app", .Method = "regex", .Regex = R"(u=(?<u>\w+)(?: id=(?<id>\d+))?)"};
  auto o = Preview({"u=gil"}, nullptr, 0, opt);
  ASSERT_TRUE(o);
  EXPECT_EQ(Hits(o->Events[0]), (V{"id=@-1--1:ok", "u=gil@2-5:ok"}));
  // The empty id still counts as found, so both fields are there and the event is a match.
  EXPECT_EQ(o->Events[0].Status, "match");
  EXPECT_EQ(o->Fields[1].Empty, 1);
  EXPECT_FALSE(o->Fields[1].Numeric);
}

TEST(Preview, FieldStatistics) {
  Extraction x{.Sourcetype = "app", .Method = "regex", .Regex = R"(v=(?<v>\S*))"};
  // Ten samples: b five times, a and c twice each, and one empty value.
  auto r = Preview({"v=b", "v=a", "v=c", "v=b", "v=c", "v=b", "v=b", "v=a", "v=b", "v="}, nullptr, 0, x);
  ASSERT_TRUE(r);
  const FieldStat& s = r->Fields[0];
  // a and c tie at 2 and come in text order. The empty value appears neither here nor in Distinct.
  EXPECT_EQ(M(s.Top), R"([{"value":"b","count":5},{"value":"a","count":2},{"value":"c","count":2}])");
  EXPECT_EQ(s.Distinct, 3);
  EXPECT_EQ(s.Empty, 1);
  EXPECT_FALSE(s.Numeric);
  auto empty = Preview({"v=", "v="}, nullptr, 0, x);
  // With nothing but empty values there is no number to judge by, so the field is not numeric.
  EXPECT_FALSE(empty->Fields[0].Numeric);
  EXPECT_EQ(M(empty->Fields[0].Top), "[]");
  auto nums = Preview({"v=1", "v=2.5", "v="}, nullptr, 0, x);
  // The empty third value does not undo the two numbers.
  EXPECT_TRUE(nums->Fields[0].Numeric);
  Extraction ip{.Sourcetype = "app", .Method = "regex", .Regex = R"(from (?<peer>\S+))"};
  auto sug = Preview({"from 10.0.0.1", "from 10.0.0.2"}, nullptr, 0, ip);
  ASSERT_EQ(sug->Fields[0].Suggest.size(), 2u);
  EXPECT_EQ(sug->Fields[0].Suggest[0].Field, "src");
  ip.Fields = {{.Name = "peer", .CIM = "src"}};
  // Suggestions are made only for fields without a CIM name, so setting src silences them for the
  // same kind of value.
  EXPECT_TRUE(Preview({"from 10.0.0.1"}, nullptr, 0, ip)->Fields[0].Suggest.empty());
}

TEST(Preview, BoundsAndErrors) {
  Extraction x{.Sourcetype = "app", .Method = "regex", .Regex = R"(v=(?<v>\d+))"};
  auto none = Preview({}, nullptr, 0, x);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Total, 0);
  EXPECT_TRUE(none->Events.empty());
  // The fields are listed even without samples, and the rate is 0 where the division would have a
  // zero divisor.
  EXPECT_EQ(none->Fields[0].Rate, 0);
  EXPECT_EQ(none->Cost.NsPerEvent, 0);
  auto many = Preview(std::vector<std::string>(1001, "v=1"), nullptr, 0, x);
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().message(), "at most 1000 sample events");
  // The limit is inclusive: 1000 samples pass and 1001 are refused.
  EXPECT_TRUE(Preview(std::vector<std::string>(1000, "v=1"), nullptr, 0, x));
  Extraction bad{.Sourcetype = "app", .Method = "regex", .Regex = "(?<v>"};
  auto b = Preview({"x"}, nullptr, 0, bad);
  ASSERT_FALSE(b);
  // The error from Validate reaches the caller of Preview with its kind intact.
  EXPECT_TRUE(Is(b.error(), kErrValidation)) << b.error().message();
  // Prepare empties the id and name and names a missing sourcetype.
  Extraction anon{.ID = "BAD ID", .Name = std::string(500, 'n'), .Method = "regex", .Regex = R"((?<v>\d))"};
  // The id has capitals and a space and the name is 500 characters long; Validate would refuse
  // either, so success shows they were emptied beforehand.
  auto c = Prepare(anon);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->X.Sourcetype, "preview");
  EXPECT_TRUE(c->X.ID.empty());
}

}  // namespace
}  // namespace orvanel::extract
