#include "internal/ch/decode.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <sstream>

#include "internal/base/text.h"
#include "internal/ch/internal_value.h"
#include "internal/testutil/jsongen.h"
#include "internal/testutil/testutil.h"

namespace orvanel::ch {
namespace {

base::Result<Result> DecodeAll(std::string_view answer, int64_t cap = 0, size_t chunk = 0) {
  Decoder d(cap);
  if (chunk == 0) chunk = answer.size() + 1;
  for (size_t i = 0; i < answer.size(); i += chunk) {
    if (!d.Feed(answer.substr(i, chunk))) break;
  }
  return d.Finish();
}

Time UTC(int y, int mo, int d, int h, int mi, int s, int64_t ms) {
  return absl::FromCivil(absl::CivilSecond(y, mo, d, h, mi, s), absl::UTCTimeZone()) +
         absl::Milliseconds(ms);
}

constexpr std::string_view kTyped =
    "[\"i\",\"u\",\"f\",\"t\",\"d\",\"nd\",\"s\",\"a\",\"m\",\"n\"]\n"
    "[\"Int64\",\"UInt64\",\"Float64\",\"DateTime64(3, 'UTC')\",\"Date\",\"Nullable(Date)\","
    "\"String\",\"Array(String)\",\"JSON\",\"Nullable(Int32)\"]\n"
    "[-9223372036854775808,18446744073709551615,\"inf\",\"2024-05-01T10:00:00.123Z\","
    "\"2024-05-01\",\"2024-05-01\",\"2024-05-01\",[\"2024-05-01\",1.5],"
    "{\"b\":\"x\",\"a\":{\"c\":[true,null]},\"b\":\"y\"},null]\n"
    "[9223372036854775807,1,\"nan\",\"2024-05-01 10:00:00\",\"1970-01-01\",null,\"\\u00e9\\n\","
    "[],{},7]\n";

TEST(Decoder, ConvertsByColumnType) {
  auto r = DecodeAll(kTyped);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->columns.size(), 10u);
  EXPECT_EQ(r->types[3], "DateTime64(3, 'UTC')");
  ASSERT_EQ(r->rows.size(), 2u);
  const Row& a = r->rows[0];
  EXPECT_EQ(a[0], Value(int64_t{INT64_MIN}));
  ASSERT_TRUE(a[1].is_float());
  EXPECT_EQ(a[1].number(), 18446744073709551615.0);
  EXPECT_EQ(a[2], Value("inf"));  // text, not a float
  EXPECT_EQ(a[3], Value(UTC(2024, 5, 1, 10, 0, 0, 123)));
  EXPECT_EQ(a[4], Value(UTC(2024, 5, 1, 0, 0, 0, 0)));
  EXPECT_EQ(a[5], Value("2024-05-01"));  // Nullable(Date) is not among the time prefixes
  EXPECT_EQ(a[6], Value("2024-05-01"));
  // Inside lists and maps nothing is read as a time.
  EXPECT_EQ(a[7], Value(Value::List{Value("2024-05-01"), Value(1.5)}));
  ASSERT_TRUE(a[8].is_map());
  EXPECT_EQ(a[8].map().size(), 2u);  // the later "b" wins
  EXPECT_EQ(*a[8].Find("b"), Value("y"));
  EXPECT_EQ(*a[8].Find("a")->Find("c"), Value(Value::List{Value(true), Value()}));
  EXPECT_TRUE(a[9].is_null());
  const Row& b = r->rows[1];
  EXPECT_EQ(b[0], Value(int64_t{INT64_MAX}));
  EXPECT_TRUE(b[2].is_null());  // "nan" in a Float column
  EXPECT_EQ(b[3], Value(UTC(2024, 5, 1, 10, 0, 0, 0)));
  EXPECT_EQ(b[6], Value("\xc3\xa9\n"));
  EXPECT_EQ(b[9], Value(7));
}

TEST(Decoder, SameResultWhateverTheChunking) {
  auto whole = DecodeAll(kTyped);
  ASSERT_TRUE(whole);
  for (size_t chunk : {1, 2, 7, 64}) {
    auto r = DecodeAll(kTyped, 0, chunk);
    ASSERT_TRUE(r) << chunk << ": " << r.error().message();
    EXPECT_EQ(r->rows, whole->rows) << chunk;
  }
}

TEST(Decoder, ByteCapDropsTheRowThatPassesIt) {
  std::string answer = "[\"x\"]\n[\"UInt8\"]\n";
  size_t header = answer.size();
  for (int i = 0; i < 5; ++i) answer += "[" + std::to_string(i) + "]\n";  // 4 bytes each
  struct Case {
    int64_t cap;
    size_t rows;
    bool truncated;
  };
  for (Case c : {Case{0, 5, false}, Case{-1, 5, false}, Case{int64_t(header) + 8, 2, true},
                 Case{int64_t(header) + 9, 2, true}, Case{int64_t(header) + 20, 5, false},
                 Case{1, 0, true}}) {
    auto r = DecodeAll(answer, c.cap, 3);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->rows.size(), c.rows) << c.cap;
    EXPECT_EQ(r->truncated, c.truncated) << c.cap;
  }
}

TEST(Decoder, Failures) {
  struct Case {
    std::string_view answer;
    std::string_view error;
  };
  for (Case c : {
           Case{"", "ClickHouse response had no header"},
           Case{"[\"a\"]\n", "ClickHouse response had no header"},
           Case{"\n\n", "ClickHouse response had no header"},
           Case{"[\"a\"]\n[\"Int8\"]\n{\"a\":1}\n", "decoding ClickHouse response: row is not a JSON array"},
           Case{"[\"a\"]\n[\"Int8\"]\n[1,\n", "decoding ClickHouse response: "},
           Case{"[\"a\"]\n[\"Int8\"]\n[1", "decoding ClickHouse response: "},
           Case{"[\"a\"]\n[\"Int8\"]\n[01]\n", "decoding ClickHouse response: "},
           Case{"[\"a\"]\n[\"Int8\"]\n[1.]\n", "decoding ClickHouse response: "},
           Case{"[\"a\"]\n[\"Int8\"]\n[-]\n", "decoding ClickHouse response: "},
           Case{"<html>oops</html>\n", "decoding ClickHouse response: "},
       }) {
    auto r = DecodeAll(c.answer);
    ASSERT_FALSE(r) << c.answer;
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << c.answer << " -> " << r.error().message();
  }
}

// Stored bytes that are not UTF-8 reach the answer as they are; each becomes
// U+FFFD, in the row that holds it, wherever the chunks are cut.
TEST(Decoder, BytesThatAreNotUTF8BecomeReplacementCharacters) {
  const std::string answer = "[\"a\",\"b\"]\n[\"String\",\"String\"]\n[\"ok\",\"\u00e9t\u00e9\"]\n"
                             "[\"x\xffy\",\"\xc3\"]\n[\"\xe2\x82\",\"caf\xc3\xa9\"]\n";
  const std::vector<std::vector<std::string>> want = {
      {"ok", "\u00e9t\u00e9"}, {"x\uFFFDy", "\uFFFD"}, {"\uFFFD\uFFFD", "caf\u00e9"}};
  for (size_t chunk : {size_t{1}, size_t{3}, size_t{7}, answer.size()}) {
    auto r = DecodeAll(answer, 0, chunk);
    ASSERT_TRUE(r) << chunk << ": " << r.error().message();
    std::vector<std::vector<std::string>> got;
    for (const auto& row : r->rows) got.push_back({std::string(row[0].text()), std::string(row[1].text())});
    EXPECT_EQ(got, want) << chunk;
  }
  // Still not JSON after the repair: the answer fails.
  auto bad = DecodeAll(std::string("[\"a\"]\n[\"String\"]\n[\xff]\n"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("decoding ClickHouse response: ")) << bad.error().message();
}

// The cap counts the answer's bytes as they came, not as repaired: each row
// is kept exactly when the bytes through its line are within the cap.
TEST(Decoder, ByteCapCountsBytesBeforeTheirUTF8Repair) {
  const std::string head = "[\"a\"]\n[\"String\"]\n";
  const std::vector<std::string> lines = {"[\"ok\"]\n", "[\"a\xff\xfe\"]\n", "[\"bb\"]\n",
                                          "[\"\xc3\"]\n", "[\"c\"]\n"};
  std::string answer = head;
  std::vector<size_t> ends;
  for (const auto& l : lines) ends.push_back((answer += l).size());
  for (size_t cap = head.size(); cap <= answer.size(); ++cap) {
    const size_t want = std::count_if(ends.begin(), ends.end(), [&](size_t e) { return e <= cap; });
    for (size_t chunk : {size_t{1}, size_t{9}, answer.size()}) {
      auto r = DecodeAll(answer, static_cast<int64_t>(cap), chunk);
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->rows.size(), want) << "cap " << cap << ", chunk " << chunk;
      EXPECT_EQ(r->truncated, want < lines.size()) << "cap " << cap << ", chunk " << chunk;
    }
  }
}

TEST(Decoder, NumbersReadAsGoReadsTheirText) {
  auto r = DecodeAll("[\"n\"]\n[\"Dynamic\"]\n[1.0]\n[-0]\n[1E2]\n[1e400]\n[123456789012345678901234]\n"
                     "[0.1]\n[-9223372036854775809]\n[2.5e-324]\n");
  ASSERT_TRUE(r) << r.error().message();
  std::vector<Value> got;
  for (const auto& row : r->rows) got.push_back(row[0]);
  EXPECT_EQ(got, (std::vector<Value>{Value(1.0), Value(-0.0), Value(100.0), Value("1e400"),
                                     Value(1.2345678901234568e23), Value(0.1),
                                     Value(-9223372036854775809.0), Value(5e-324)}));
}

TEST(Decoder, ShortDecimalsRoundAsStrtod) {
  std::string answer = "[\"n\"]\n[\"Float64\"]\n";
  std::vector<std::string> texts = {"0.1", "-0.0", "1.005", "4.35", "999999999999.999", "123456789012345.6",
                                    "0.30000000000000004", "-12345678.1234567", "7.0 "};
  for (const auto& t : texts) answer += "[" + t + "]\n";
  auto r = DecodeAll(answer);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->rows.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    ASSERT_TRUE(r->rows[i][0].is_float()) << texts[i];
    double want = std::strtod(texts[i].c_str(), nullptr);
    EXPECT_EQ(std::signbit(r->rows[i][0].number()), std::signbit(want)) << texts[i];
    EXPECT_EQ(r->rows[i][0].number(), want) << texts[i];
  }
}

// Past 19 digits the reader must still give the nearest double, as strtod
// does, also for a zero integer part with a long fraction, in a column and
// inside a map alike.
TEST(Decoder, LongDecimalsRoundAsStrtod) {
  std::vector<std::string> texts = {
      "0.95000000000000000000",
      "0.1000000000000000055511151231257827",
      "-0.000033333333333333333333",
      "0.100000000000000000005e-3",
      "1.00000000000000011102230246251565404236316680908203125",
      "12345678901234567890.5",
      "0.00000000000000000000000000001234567890123456789",
  };
  std::mt19937_64 rng(1);
  for (int i = 0; i < 2000; ++i) {
    std::string t = rng() % 2 ? "0." : std::to_string(rng() % 1000) + ".";
    for (int n = 18 + static_cast<int>(rng() % 24); n > 0; --n) {
      t += static_cast<char>('0' + rng() % 10);
    }
    if (rng() % 3 == 0) t += "e" + std::to_string(static_cast<int>(rng() % 600) - 300);
    texts.push_back(t);
  }
  std::string answer = "[\"n\",\"m\"]\n[\"Float64\",\"JSON\"]\n";
  for (const auto& t : texts) answer += "[" + t + ",{\"k\":" + t + "}]\n";
  auto r = DecodeAll(answer);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->rows.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    const Value want(std::strtod(texts[i].c_str(), nullptr));
    EXPECT_EQ(r->rows[i][0], want) << texts[i];
    EXPECT_EQ(*r->rows[i][1].Find("k"), want) << texts[i];
  }
}

TEST(Decoder, EscapesInTimesAndRepeatedKeys) {
  // A time written with an escape is still a time; a key seen on the row
  // before and then written escaped, or holding a quote, is still that key.
  auto r = DecodeAll(
      "[\"t\",\"m\"]\n[\"DateTime\",\"JSON\"]\n"
      "[\"2024-05-01T10:00:00Z\",{\"ab\":1,\"k\\\"q\":2,\"z\":3}]\n"
      "[\"\\u0032024-05-01T10:00:00Z\",{\"a\\u0062\":1,\"k\\\"q\":2,\"z\\\"\":3}]\n"
      "[\"2024-05-01T10:00:00Z \",{\"ab\":1,\"k\\\"q\":2,\"z\":3}]\n");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->rows.size(), 3u);
  EXPECT_EQ(r->rows[0][0], Value(UTC(2024, 5, 1, 10, 0, 0, 0)));
  EXPECT_EQ(r->rows[1][0], Value(UTC(2024, 5, 1, 10, 0, 0, 0)));
  EXPECT_EQ(r->rows[2][0], Value("2024-05-01T10:00:00Z "));
  Value want(Value::Map{{"ab", 1}, {"k\"q", 2}, {"z", 3}});
  EXPECT_EQ(r->rows[0][1], want);
  EXPECT_EQ(r->rows[1][1], Value(Value::Map{{"ab", 1}, {"k\"q", 2}, {"z\"", 3}}));
  EXPECT_EQ(r->rows[2][1], want);
}

TEST(Decoder, KeysComparedWithTheRowBefore) {
  // The key at the same place in the row before is matched a word at a time:
  // each pair differs from the first key at or around a word's edge.
  struct Case {
    std::string before, after;
  };
  const std::string k16 = "abcdefghijklmnop", k20 = "abcdefghijklmnopqrst";
  const Case cases[] = {
      {"a", "a"},           {"a", "b"},           {"ab", "a"},         {"a", "ab"},
      {"abcdefgh", "abcdefgx"}, {"abcdefgh", "abcdefg"}, {"abcdefgh", "abcdefghi"},
      {"abcdefghi", "abcdefghx"}, {k16, k16},       {k16, "abcdefghijklmnox"},
      {k16, k16 + "q"},     {k16 + "q", k16},     {k20, k20},          {k20, "abcdefghijklmnopqrsx"},
      {k20, k20 + "u"},     {k20, "abcdefghijklmnopqrs"},
  };
  for (const Case& c : cases) {
    std::string answer = "[\"m\"]\n[\"JSON\"]\n[{\"" + c.before + "\":1}]\n[{\"" + c.after +
                         "\":2}]\n[{\"" + c.after + "\":3}]\n";
    auto r = DecodeAll(answer);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->rows.size(), 3u);
    EXPECT_EQ(r->rows[0][0], Value(Value::Map{{c.before, 1}})) << c.before;
    EXPECT_EQ(r->rows[1][0], Value(Value::Map{{c.after, 2}})) << c.before << " then " << c.after;
    EXPECT_EQ(r->rows[2][0], Value(Value::Map{{c.after, 3}})) << c.after << " again";
  }
}

TEST(Decoder, ValuesSeparatedOtherwiseThanByLines) {
  auto r = DecodeAll("[\"a\"] [\"Int8\"]\n[1] [2]\n[3,\n4]\n", 0, 5);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->rows.size(), 3u);
  EXPECT_EQ(r->rows[2], (Row{Value(3), Value(4)}));
}

TEST(Decoder, NamesAndTypesWithoutRows) {
  auto r = DecodeAll("[\"a\",\"b\"]\n[\"String\",\"UInt8\"]\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->columns, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(r->rows.empty());
  EXPECT_FALSE(r->truncated);
}

// Answers large enough that their arenas pass the chunks kept as they are:
// an arena built on chunks an earlier answer left behind (some kept as
// MADV_FREE pages, with that answer's bytes still in them) gives the rows a
// fresh arena gives.
TEST(Decoder, ReusedChunksGiveTheSameRows) {
  auto answer = [](char fill) {
    std::string out = "[\"n\",\"s\",\"m\"]\n[\"Int64\",\"String\",\"JSON\"]\n";
    const std::string pad(900, fill);
    for (int i = 0; i < 40000; ++i) {
      std::string n = std::to_string(i);
      out += "[" + n + ",\"" + pad + n + "\",";
      out += std::string("{\"k\":\"") + fill + n + "\",\"l\":[" + n + ",true]}]\n";
    }
    return out;
  };
  const std::string a = answer('a'), b = answer('b');
  auto first = DecodeAll(a);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(DecodeAll(b));  // freed at once: its chunks are kept
  auto again = DecodeAll(a);
  ASSERT_TRUE(again) << again.error().message();
  ASSERT_EQ(again->rows.size(), 40000u);
  EXPECT_EQ(again->rows, first->rows);
  EXPECT_EQ(again->rows[39999][1], Value(std::string(900, 'a') + "39999"));
}

// After an answer whose arena passes the held chunks, answers that fit in
// them take and give back held chunks alone: no madvise for any of them,
// and the cache stays within its bounds throughout.
TEST(Decoder, SmallAnswersAfterALargeOneMarkNothingFree) {
  std::string large = "[\"n\",\"s\"]\n[\"Int64\",\"String\"]\n";
  const std::string pad(1000, 'p');
  for (int i = 0; i < 60000; ++i) large += "[" + std::to_string(i) + ",\"" + pad + "\"]\n";
  std::string small = "[\"n\",\"s\"]\n[\"Int64\",\"String\"]\n";
  for (int i = 0; i < 3000; ++i) small += "[" + std::to_string(i) + ",\"" + pad + "\"]\n";
  auto within = [](const char* when) {
    ChunkCache::Counts c = ChunkCache::Count();
    EXPECT_LE(c.held_bytes, ChunkCache::kHeldBytes) << when;
    EXPECT_LE(c.held_bytes + c.freed_bytes, ChunkCache::kMaxBytes) << when;
  };
  ASSERT_TRUE(DecodeAll(large));
  within("after the large answer");
  EXPECT_GT(ChunkCache::Count().freed_bytes, 0u) << "the large answer passed the held chunks";
  ASSERT_TRUE(DecodeAll(small));  // may move a held chunk to the freed ones once
  const uint64_t marked = ChunkCache::Count().marked;
  for (int i = 0; i < 20; ++i) {
    auto r = DecodeAll(small);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->rows.size(), 3000u);
  }
  EXPECT_EQ(ChunkCache::Count().marked, marked) << "small answers marked chunks free";
  within("after the small answers");
}

// The cache's bounds over chunks given directly, of sizes that do not fit
// evenly: the held ones never pass kHeldBytes, all never kMaxBytes, and a
// chunk given last is held.
TEST(ChunkCache, KeepsItsBounds) {
  constexpr size_t kChunk = size_t{3} << 20;
  std::vector<char*> taken;
  for (int i = 0; i < 100; ++i) {
    void* m = mmap(nullptr, kChunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(m, MAP_FAILED);
    static_cast<char*>(m)[0] = 1;
    if (!ChunkCache::Give(static_cast<char*>(m), kChunk)) munmap(m, kChunk);
    ChunkCache::Counts c = ChunkCache::Count();
    ASSERT_LE(c.held_bytes, ChunkCache::kHeldBytes) << i;
    ASSERT_LE(c.held_bytes + c.freed_bytes, ChunkCache::kMaxBytes) << i;
    ASSERT_GE(c.held_bytes, kChunk) << i;
  }
  // All of them come back, held first; their pages still there to write.
  while (char* p = ChunkCache::Take(kChunk)) {
    p[kChunk - 1] = 2;
    taken.push_back(p);
  }
  EXPECT_GE(taken.size(), ChunkCache::kMaxBytes / kChunk - ChunkCache::kHeldBytes / kChunk);
  for (char* p : taken) munmap(p, kChunk);
}

TEST(ConvertText, Table) {
  struct Case {
    std::string text;
    std::string type;
    Value want;
  };
  Time t0 = UTC(2024, 5, 1, 10, 0, 0, 0);
  for (const Case& c : {
           Case{"2024-05-01T12:00:00+02:00", "DateTime", Value(t0)},
           Case{"2024-05-01T10:00:00.000000001Z", "DateTime64(9, 'UTC')", Value(t0 + absl::Nanoseconds(1))},
           Case{"2024-05-01T10:00:00.0000000001Z", "DateTime64(9)", Value("2024-05-01T10:00:00.0000000001Z")},
           // The engine's form read a word at a time: fractions of 1 to 8
           // digits, a stray byte in any of its places, the ends of the years.
           Case{"2024-05-01T10:00:00.5Z", "DateTime64(1, 'UTC')", Value(t0 + absl::Milliseconds(500))},
           Case{"2024-05-01T10:00:00.12345678Z", "DateTime64(8, 'UTC')", Value(t0 + absl::Nanoseconds(123456780))},
           Case{"2024-05-01T10:00:00.1:3Z", "DateTime64(3, 'UTC')", Value("2024-05-01T10:00:00.1:3Z")},
           Case{"2024-05-01T10:0/:00Z", "DateTime", Value("2024-05-01T10:0/:00Z")},
           Case{"2024-05-01T10:00:0:Z", "DateTime", Value("2024-05-01T10:00:0:Z")},
           Case{"2024+05-01T10:00:00Z", "DateTime", Value("2024+05-01T10:00:00Z")},
           Case{"2023-02-29T10:00:00Z", "DateTime", Value("2023-02-29T10:00:00Z")},
           Case{"0000-02-29T00:00:00Z", "DateTime", Value(UTC(0, 2, 29, 0, 0, 0, 0))},
           Case{"9999-12-31T23:59:59.999Z", "DateTime64(3, 'UTC')", Value(UTC(9999, 12, 31, 23, 59, 59, 999))},
           Case{"2024-05-01 10:00:00.5", "Nullable(DateTime64(3))", Value(t0 + absl::Milliseconds(500))},
           Case{"2024-02-30", "Date", Value("2024-02-30")},
           Case{"2024-02-29", "Date32", Value(UTC(2024, 2, 29, 0, 0, 0, 0))},
           Case{"1969-12-31 23:59:59", "DateTime", Value(UTC(1969, 12, 31, 23, 59, 59, 0))},
           // ClickHouse's own form, read a word at a time too.
           Case{"2024-05-01 10:00:00.123456789", "DateTime64(9)", Value(t0 + absl::Nanoseconds(123456789))},
           Case{"2024-05-01 10:00:00.12345678", "DateTime64(8)", Value(t0 + absl::Nanoseconds(123456780))},
           Case{"2024-05-01 10:00:00.1234567890", "DateTime64(9)", Value("2024-05-01 10:00:00.1234567890")},
           Case{"2024-05-01 10:00:00.", "DateTime64(3)", Value("2024-05-01 10:00:00.")},
           Case{"2024-05-01 10:00:00Z", "DateTime", Value("2024-05-01 10:00:00Z")},
           Case{"2024-05-01 10:00:60", "DateTime", Value("2024-05-01 10:00:60")},
           Case{"2024-05-01 24:00:00", "DateTime", Value("2024-05-01 24:00:00")},
           Case{"2024-05-01 10:00:00.1x", "DateTime64(3)", Value("2024-05-01 10:00:00.1x")},
           Case{"2024-05-01 10:00:0", "DateTime", Value("2024-05-01 10:00:0")},
           Case{"2024-05-01_10:00:00", "DateTime", Value("2024-05-01_10:00:00")},
           Case{"2024-05-01T10:00:00", "DateTime", Value("2024-05-01T10:00:00")},
           Case{"-inf", "Float32", Value("-inf")},
           Case{"Inf", "Float32", Value(HUGE_VAL)},
           Case{"1.25", "Nullable(Float64)", Value(1.25)},
           Case{"1e400", "Float64", Value("1e400")},
           Case{"x", "Float64", Value("x")},
           Case{"1.25", "String", Value("1.25")},
       }) {
    EXPECT_EQ(ConvertText(c.text, c.type), c.want) << c.text << " " << c.type;
  }
}

}  // namespace
}  // namespace orvanel::ch

namespace orvanel::ch {
namespace {

// Awkward stats answers, each decoded as it stands (rows of scalars, read
// by the plain-row path where it can) and with an array column added (every
// row through simdjson's walk), whole and in small chunks: all must give the
// expected cells, bit for bit.
TEST(Decoder, TrickyStatsAnswers) {
  const double kNegZero = -0.0;
  const std::string long_text(70000, 'x');
  struct Case {
    std::string name;
    std::string types;  // the second header line's items
    std::string row;    // one row's items
    std::vector<Value> want;
  };
  const std::vector<Case> cases = {
      {"escapes", "\"String\",\"String\",\"String\"",
       R"("a\"b\\c\/d\n\t\r\b\f", "\u00e9\ud83d\ude00\u0000", "] , [ {")",
       {Value("a\"b\\c/d\n\t\r\b\f"), Value(std::string_view("\xc3\xa9\xf0\x9f\x98\x80\0", 7)), Value("] , [ {")}},
      {"raw unicode", "\"LowCardinality(String)\",\"String\"", "\"h\xc3\xb4te-\xe6\x97\xa5\xe6\x9c\xac\", \"\xf0\x9f\x98\x80\"",
       {Value("h\xc3\xb4te-\xe6\x97\xa5\xe6\x9c\xac"), Value("\xf0\x9f\x98\x80")}},
      {"denormals", "\"Float64\",\"Float64\",\"Float64\",\"Float32\",\"Float64\"",
       R"("nan", "inf", "-inf", -0.0, 0.0)",
       {Value(), Value("inf"), Value("-inf"), Value(kNegZero), Value(0.0)}},
      // ClickHouse writes a float's -0 as -0, in a Dynamic too (a whole
      // number's zero is 0): it stays the float -0.
      {"negative zero", "\"Float64\",\"Nullable(Float64)\",\"Dynamic\",\"Float64\"",
       "-0, -0 , -0, 0", {Value(kNegZero), Value(kNegZero), Value(kNegZero), Value(int64_t{0})}},
      {"integer bounds", "\"UInt64\",\"Int64\",\"Int64\",\"UInt64\",\"Int64\",\"Int64\"",
       "18446744073709551615, -9223372036854775808, 9223372036854775807, 9007199254740993, 0, 999999999999999",
       {Value(18446744073709551615.0), Value(int64_t{INT64_MIN}), Value(int64_t{INT64_MAX}),
        Value(int64_t{9007199254740993}), Value(int64_t{0}), Value(int64_t{999999999999999})}},
      {"decimals", "\"Decimal(9, 4)\",\"Decimal(38, 20)\",\"Decimal(18, 4)\",\"Float64\",\"Float64\",\"Float64\"",
       "123.4500, 0.95000000000000000000, 12345678901234.5678, 1e5, 2.5E-3, 0.1234567",
       {Value(123.45), Value(0.95), Value(12345678901234.5678), Value(100000.0), Value(0.0025), Value(0.1234567)}},
      {"nulls and bools", "\"Nullable(Int64)\",\"Nullable(String)\",\"Nullable(DateTime)\",\"Bool\",\"Bool\"",
       "null, null, null, true, false", {Value(), Value(), Value(), Value(true), Value(false)}},
      {"arrays", "\"Array(UInt64)\",\"Array(String)\",\"UInt64\"", R"([1, 2, 3], [], 4)",
       {Value(Value::List{Value(1), Value(2), Value(3)}), Value(Value::List{}), Value(4)}},
      {"times", "\"DateTime\",\"DateTime64(3, 'UTC')\",\"DateTime64(9, 'UTC')\",\"DateTime\",\"DateTime64(1)\",\"Date\",\"DateTime\",\"DateTime\"",
       R"("2024-05-01T10:00:00Z", "2024-05-01T10:00:00.123Z", "1969-12-31T23:59:59.999999999Z", "2024-05-01 10:00:00", "2024-05-01 10:00:00.5", "2024-02-29", "2024-02-30T00:00:00Z", "1900-01-01T00:00:00Z")",
       {Value(UTC(2024, 5, 1, 10, 0, 0, 0)), Value(UTC(2024, 5, 1, 10, 0, 0, 123)),
        Value(absl::FromUnixNanos(-1)), Value(UTC(2024, 5, 1, 10, 0, 0, 0)), Value(UTC(2024, 5, 1, 10, 0, 0, 500)),
        Value(UTC(2024, 2, 29, 0, 0, 0, 0)), Value("2024-02-30T00:00:00Z"), Value(UTC(1900, 1, 1, 0, 0, 0, 0))}},
      {"empty and long texts", "\"String\",\"String\",\"String\"", "\"\", \"" + long_text + "\", \"a\"",
       {Value(""), Value(long_text), Value("a")}},
      {"blanks", "\"UInt8\",\"String\",\"Float64\"", "  7\t,\"a\"\r ,  1.5  ", {Value(7), Value("a"), Value(1.5)}},
      {"no blanks", "\"UInt8\",\"String\",\"Float64\"", "7,\"a\",1.5", {Value(7), Value("a"), Value(1.5)}},
      {"short row", "\"UInt8\",\"String\",\"Float64\"", "7", {Value(7)}},
      {"empty row", "\"UInt8\"", "", {}},
  };
  for (const Case& c : cases) {
    for (bool nested : {false, true}) {
      std::string answer = "[\"a\"]\n[" + c.types + (nested ? ",\"Array(UInt8)\"" : "") + "]\n";
      for (int i = 0; i < 3; ++i) {
        answer += "[" + c.row + (nested ? (c.row.empty() ? "[]" : ", []") : "") + "]\n";
      }
      for (size_t chunk : {size_t{0}, size_t{7}}) {
        auto r = DecodeAll(answer, 0, chunk);
        ASSERT_TRUE(r) << c.name << ": " << r.error().message();
        ASSERT_EQ(r->rows.size(), 3u) << c.name;
        for (const Row& row : r->rows) {
          ASSERT_EQ(row.size(), c.want.size() + (nested ? 1 : 0)) << c.name;
          for (size_t i = 0; i < c.want.size(); ++i) {
            EXPECT_EQ(row[i], c.want[i]) << c.name << ", cell " << i << (nested ? ", nested" : "");
            if (c.want[i].is_float()) {
              EXPECT_EQ(std::signbit(row[i].number()), std::signbit(c.want[i].number())) << c.name << ", cell " << i;
            }
          }
        }
      }
    }
  }
}

// Random rows of scalars in every form a value may take, decoded as they
// stand and with an array column added (so simdjson reads every row): the
// cells agree everywhere, whatever the chunks.
// What an answer decodes to, whole, or its refusal.
std::string Decoded(std::string_view answer, size_t chunk) {
  auto r = DecodeAll(answer, 0, chunk);
  if (!r) return "refused: " + r.error().message();
  std::ostringstream out;
  for (const auto& row : r->rows) {
    PrintTo(row, &out);
    out << "\n";
  }
  return out.str();
}

// Drawn answers of object and list values (a column of JSON beside one of
// texts), rows mostly repeating the keys of the row before, with keys given
// twice at any depth and spelled with escapes, the empty key and text, 5
// beside "5", nested values and bytes that are not UTF-8, fed in drawn
// chunks: the rows are those of the tree decoder's reading of
// each line, and an answer is refused where that refuses a line.
TEST(Decoder, GeneratedObjectsReadAsTheTreeDecoderReadsThem) {
  namespace jg = testutil::jsongen;
  auto gen = testutil::GenFromEnv(283, 300);
  std::mt19937_64 rng(gen.seed);
  jg::Draw d{rng};
  d.surrogates = false;  // ClickHouse writes no surrogate escapes (its bytes go as they are); they are refused
  const std::vector<std::string> keys = {"a", "ab", "k\\\"q", "", "abcdefghijklmnop", "z", "5"};
  const std::string head = "[\"m\",\"s\"]\n[\"JSON\",\"String\"]";
  auto differs = [&](const std::vector<jg::Node>& rows, size_t chunk) -> std::string {
    std::string answer = head;
    for (const auto& r : rows) answer += "\n" + jg::Render(r);
    answer += "\n";
    std::string got = Decoded(answer, chunk);
    auto tree = jg::Canonical(answer);
    if (!tree) return got.starts_with("refused: ") ? "" : "read an answer the tree decoder refuses:\n" + got;
    std::string want = Decoded(*tree + "\n", chunk);
    return got == want ? "" : "got\n" + got + "\nagainst the tree's\n" + want;
  };
  for (int n = 0; gen.More(n); ++n) {
    std::vector<jg::Node> rows;
    jg::Node before;
    for (size_t k = d.Below(6); k > 0; --k) {
      jg::Node m;
      if (before.kind == jg::Node::kObject && !d.OneIn(3)) {
        // The keys of the row before, in its order, values drawn anew, now
        // and then one spelled otherwise or given again.
        m = before;
        for (auto& [key, v] : m.members) v = d.Value(1, keys);
        if (d.OneIn(3) && !m.members.empty()) m.members.push_back(m.members[d.Below(m.members.size())]);
      } else {
        m = d.OneIn(8) ? d.Value(2, keys) : d.Object(2, keys, [&](std::string_view) { return d.Value(2, keys); });
      }
      before = m;
      rows.push_back(jg::Node::Array({m, jg::Node::Raw(d.Text())}));
    }
    size_t chunk = d.OneIn(2) ? 0 : 1 + d.Below(40);
    std::string why = differs(rows, chunk);
    if (why.empty()) continue;
    rows = jg::Shrink(rows, [&](const std::vector<jg::Node>& t) { return !differs(t, chunk).empty(); });
    std::string shown;
    for (const auto& r : rows) shown += "\n  " + base::Quote(jg::Render(r));
    FAIL() << "seed " << gen.seed << " case " << n << ", chunks of " << chunk << ":" << shown << "\n" << differs(rows, chunk);
  }
}

TEST(Decoder, PlainRowsReadAsSimdjsonReadsThem) {
  const std::vector<std::string> types = {"String", "Int64", "Float64", "DateTime64(3, 'UTC')", "Date", "UInt64",
                                          "Nullable(String)", "Bool"};
  std::vector<std::string> values = {
      "0", "-0", "7", "-7", "123456789012345", "1234567890123456", "-9223372036854775808", "18446744073709551615",
      "1.5", "-0.0", "0.1234567", "0.12345678", "1234567.12345678", "12.3456789012345", "50.123456789012344",
      "-0.30000000000000004", "9999999999999999999", "12345678901234567890", "1234567890123456789.5",
      "0.000000000000000000000012345",
      "\"\"", "\"a\"", "\"web-00001\"", "\"\xc3\xa9\xe2\x82\xac\"", "\"a,b]c[\"",
      "\"2024-05-01T10:00:00Z\"", "\"2024-05-01T10:00:00.5Z\"", "\"2024-05-01 10:00:00.123456\"",
      "\"2024-05-01\"", "\"2024-13-01\"", "\"nan\"", "\"inf\"", "\"-inf\"", "null", "true", "false",
      "\"" + std::string(40, 'q') + "\""};
  // Rare enough that the plain-row path keeps trying.
  const std::vector<std::string> escaped = {"\"a\\\"b\"", "\"\\u00e9\"", "\"tab\\there\"", "[1]", "{}",
                                            "1e5", "1E-5", "-2.5e+3", "1e400"};
  // Decimals of 16 to 19 digits, as Float64 averages come.
  std::mt19937_64 gen(9);
  for (int i = 0; i < 40; ++i) {
    std::string digits = std::to_string(gen() % 9 + 1);
    for (int n = 15 + static_cast<int>(gen() % 4); n > 0; --n) digits += static_cast<char>('0' + gen() % 10);
    const size_t point = 1 + gen() % (digits.size() - 1);
    values.push_back((gen() % 2 ? "-" : "") + digits.substr(0, point) + "." + digits.substr(point));
  }
  const std::vector<std::string> gaps = {", ", ",", " , ", ",\t"};
  std::mt19937_64 rng(5);
  std::string plain = "[\"a\"]\n[", nested = "[\"a\"]\n[";
  for (size_t i = 0; i < types.size(); ++i) {
    plain += (i ? "," : "") + ("\"" + types[i] + "\"");
  }
  nested = plain + ",\"Array(UInt8)\"]\n";
  plain += "]\n";
  for (int r = 0; r < 3000; ++r) {
    std::string row = "[";
    for (size_t i = 0; i < types.size(); ++i) {
      if (i) row += gaps[rng() % gaps.size()];
      row += rng() % 500 == 0 ? escaped[rng() % escaped.size()] : values[rng() % values.size()];
    }
    plain += row + "]\n";
    nested += row + ", []]\n";
  }
  auto want = DecodeAll(nested);
  ASSERT_TRUE(want) << want.error().message();
  ASSERT_EQ(want->rows.size(), 3000u);
  const size_t header = plain.find('\n', plain.find('\n') + 1) + 1;
  for (size_t chunk : {size_t{0}, size_t{97}, size_t{16384}}) {
    // The header alone first, so that the first rows' region is read as rows.
    Decoder d;
    ASSERT_TRUE(d.Feed(std::string_view(plain).substr(0, header)));
    const std::string_view rows = std::string_view(plain).substr(header);
    const size_t step = chunk ? chunk : rows.size();
    for (size_t i = 0; i < rows.size(); i += step) ASSERT_TRUE(d.Feed(rows.substr(i, step)));
    auto got = d.Finish();
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->rows.size(), 3000u);
    for (size_t r = 0; r < 3000; ++r) {
      const Row& g = got->rows[r];
      const Row& w = want->rows[r];
      ASSERT_EQ(g.size() + 1, w.size()) << r;
      for (size_t i = 0; i < g.size(); ++i) {
        ASSERT_EQ(g[i], w[i]) << "row " << r << ", cell " << i << ", chunk " << chunk;
        if (g[i].is_float()) {
          ASSERT_EQ(std::signbit(g[i].number()), std::signbit(w[i].number()));
        }
      }
    }
  }
}

// Rows that look plain but are not JSON fail as they did, wherever the
// plain-row path gives up on them.
TEST(Decoder, BrokenPlainRowsFail) {
  for (std::string_view row : {"[1,]", "[,1]", "[1 2]", "[\"a\" \"b\"]", "[nul]", "[truex]", "[01]", "[1.]",
                               "[-]", "[1e]", "[\"a\",", "[1,\"b]", "[1,\"a\tb\"]", "[1,\"\x01\"]",
                               "[1,\"\x7f\x1f\"]", "[1] x"}) {
    std::string answer = "[\"a\",\"b\"]\n[\"UInt8\",\"String\"]\n[1,\"x\"]\n" + std::string(row) + "\n";
    auto r = DecodeAll(answer);
    EXPECT_FALSE(r) << row;
  }
}

}  // namespace
}  // namespace orvanel::ch
