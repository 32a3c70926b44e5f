/*
 * Checks how values compare, print, convert and fail, and that they stay readable after whatever
 * produced them is gone. Rows come from a literal answer run through the decoder; the other tests
 * build values directly or through a text pool. The lifetime tests depend on their order of steps:
 * take copies or moves, destroy the source, then read. A read before the destruction would say
 * nothing about ownership.
 */
#include "internal/ch/value.h"

#include <gtest/gtest.h>

#include <optional>
#include <variant>

#include "internal/ch/decode.h"

namespace orvanel::ch {
namespace {

// A failed decode is recorded without stopping the test and yields an empty Result, so a caller
// has to assert the row count before it indexes a row.
Result Decode(std::string_view answer) {
  Decoder d;
  d.Feed(answer);
  auto r = d.Finish();
  EXPECT_TRUE(r) << r.error().message();
  return r ? std::move(*r) : Result{};
}

constexpr std::string_view kAnswer =
    "[\"s\",\"m\",\"l\"]\n[\"String\",\"JSON\",\"Array(String)\"]\n"
    "[\"first row text\",{\"a\":{\"b\":\"deep text\"},\"z\":[1,\"two\"]},[\"x\",\"yy\"]]\n";

// Whatever leaves a row (a copied or moved value, a copied row, the rows
// moved out) stays readable after the result is gone.
TEST(Value, OutlivesTheAnswerItCameFrom) {
  // The optional lets reset() destroy the Result in the middle of the test instead of at the end
  // of the scope.
  std::optional<Result> r = Decode(kAnswer);
  ASSERT_EQ(r->rows.size(), 1u);
  Value copied = r->rows[0][0];
  std::vector<Value> values(r->rows[0].begin(), r->rows[0].end());
  Value moved = std::move(values[1]);
  Value nested = *r->rows[0][1].Find("a");
  Row row = r->rows[0];
  // This move has to follow the copies above, because they still index r->rows.
  std::vector<Row> rows = std::move(r->rows);
  r.reset();
  EXPECT_EQ(copied, Value("first row text"));
  EXPECT_EQ(moved.Find("a")->Find("b")->text(), "deep text");
  EXPECT_EQ(moved.String(), "map[a:map[b:deep text] z:[1 two]]");
  EXPECT_EQ(nested.String(), "map[b:deep text]");
  EXPECT_EQ(row[2], Value(Value::List{Value("x"), Value("yy")}));
  EXPECT_EQ(rows[0], row);
}

TEST(Value, CopiesShareOrOwnTheirStorage) {
  Value a(Value::List{Value("one"), Value(Value::Map{{"k", Value("v")}})});
  Value b = a;
  Value c = std::move(a);
  EXPECT_TRUE(a.is_null());
  EXPECT_EQ(b, c);
  EXPECT_EQ(b.list().data(), c.list().data());  // shared block
  Value element = b.list()[1];                   // a view copied: its own block
  // With a already null, clearing b and overwriting c drops the last two holders of the list, so
  // the Find below reads what the copied element kept for itself.
  b = Value();
  c = element;
  EXPECT_EQ(c.Find("k")->text(), "v");
  c = c;  // self-assignment keeps the value
  EXPECT_EQ(c.Find("k")->text(), "v");
}

// A pool's texts equal Value(s), and each stays readable, alone or copied
// into lists and maps, after the pool and every other value of its block
// are gone, across blocks and for texts too large to share one.
TEST(Value, PoolTextsOutliveThePoolAndTheirNeighbours) {
  std::vector<std::string> texts;
  for (int i = 0; i < 5000; i++) {
    // The run of x varies from 0 to 12 characters, so neighbouring texts differ in length: 2 gives
    // "text 2xx" and 13 gives "text 13".
    texts.push_back("text " + std::to_string(i) + std::string(i % 13, 'x'));
  }
  texts.push_back(std::string(3000, 'L'));
  texts.push_back("");
  std::vector<Value> made;
  Value list, map;
  {
    TextPool pool;
    for (const std::string& t : texts) made.push_back(pool.Make(t));
    list = Value(Value::List{made[1], made.back(), made[made.size() - 2]});
    map = Value(Value::Map{{"k", made[2]}});
  }
  for (size_t i = 0; i < texts.size(); i++) {
    ASSERT_EQ(made[i], Value(texts[i])) << i;
    ASSERT_TRUE(made[i].is_text());
  }
  // Text 0 ends exactly where text 1 begins, which separate allocations would not give.
  EXPECT_EQ(made[0].text().data() + made[0].text().size(), made[1].text().data());  // one block
  // Drop all but every 1000th, moving and copying some on the way.
  std::vector<Value> kept;
  for (size_t i = 0; i < made.size(); i++) {
    if (i % 1000 == 7) kept.push_back(i % 2 ? Value(made[i]) : std::move(made[i]));
  }
  made.clear();
  // Indices 7, 1007, 2007, 3007 and 4007 match; 5007 lies past the 5,002 texts.
  ASSERT_EQ(kept.size(), 5u);
  for (size_t i = 0; i < kept.size(); i++) EXPECT_EQ(kept[i].text(), texts[i * 1000 + 7]);
  // The empty text sits between two separators, hence the two spaces.
  EXPECT_EQ(list.String(), "[text 1x  " + std::string(3000, 'L') + "]");
  EXPECT_EQ(map.Find("k")->text(), "text 2xx");
}

TEST(Value, MapsAreSortedAndTheLaterKeyWins) {
  // Four entries become three: the second "b" replaces the first, and the empty key sorts to the
  // front.
  Value m(Value::Map{{"b", Value(1)}, {"a", Value(2)}, {"b", Value(3)}, {"", Value()}});
  ASSERT_EQ(m.map().size(), 3u);
  EXPECT_EQ(m.map()[0].key(), "");
  EXPECT_EQ(m.map()[1].key(), "a");
  EXPECT_EQ(*m.Find("b"), Value(3));
  EXPECT_EQ(m.Find("c"), nullptr);
  EXPECT_EQ(Value(1).Find("a"), nullptr);
  EXPECT_EQ(m.String(), "map[:<nil> a:2 b:3]");
}

TEST(Value, KindsAndAccessors) {
  // A quarter nanosecond is the finest step absl::Time holds, so a value that stored whole
  // nanoseconds would fail the round trip.
  Time t = absl::FromUnixSeconds(-1) + absl::Nanoseconds(1) / 4;
  struct Case {
    Value v;
    Value::Kind kind;
    std::string text;
  };
  for (const Case& c : {
           Case{Value(), Value::Kind::kNull, "<nil>"},
           Case{Value(true), Value::Kind::kBool, "true"},
           Case{Value(int64_t{INT64_MIN}), Value::Kind::kInt, "-9223372036854775808"},
           Case{Value(0.1), Value::Kind::kFloat, "0.1"},
           Case{Value(""), Value::Kind::kText, ""},
           Case{Value(std::string("a\0b", 3)), Value::Kind::kText, std::string("a\0b", 3)},
           Case{Value(absl::FromUnixSeconds(1714557600) + absl::Milliseconds(5)), Value::Kind::kTime,
                "2024-05-01T10:00:00.005Z"},
           Case{Value(t), Value::Kind::kTime, base::FormatRFC3339Nano(t)},
           Case{Value(Value::List{}), Value::Kind::kList, "[]"},
           Case{Value(Value::Map{}), Value::Kind::kMap, "map[]"},
       }) {
    EXPECT_EQ(c.v.kind(), c.kind) << c.text;
    EXPECT_EQ(c.v.String(), c.text);
    EXPECT_EQ(Value(c.v), c.v) << c.text;
  }
  for (Time x : {t, absl::InfiniteFuture(), absl::InfinitePast(), absl::FromUnixSeconds(-62135596800)}) {
    EXPECT_EQ(Value(x).time(), x);
  }
  EXPECT_NE(Value(t), Value(t + absl::Nanoseconds(1) / 4));
  // The kind takes part in equality, so an integer and a float of the same size differ.
  EXPECT_NE(Value(1), Value(1.0));
  // Accessors do not convert: asking for another kind throws, in both directions.
  EXPECT_THROW(Value(1).text(), std::bad_variant_access);
  EXPECT_THROW(Value("1").integer(), std::bad_variant_access);
  EXPECT_THROW(Row{Value(1)}.at(1), std::out_of_range);
}

}  // namespace
}  // namespace orvanel::ch
