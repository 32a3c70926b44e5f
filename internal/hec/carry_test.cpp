/*
 * Feeds literal bodies to carryFree and compares the rewritten stream byte for byte. The tables
 * cover which fields count as named by an earlier event, the sender's host, input that must be
 * refused, and the scanning of strings and deep nesting. insertFields and isString are also called
 * directly. The receive time is fixed so that inserted time members are predictable.
 */
#include "internal/hec/carry.h"

#include <gtest/gtest.h>

#include <absl/time/time.h>

namespace orvanel::hec {
namespace {

// Inserted as seconds with three digits of milliseconds: 1700000000.123.
const base::Time kNow = absl::FromUnixMillis(1700000000123);

// A carried field counts as named only when its value is a string, so a null host or a number
// index leaves later events alone, while time counts with any value, even null. Inserted members
// follow the fixed order host, index, source, sourcetype, time, whatever order the earlier event
// used. In a changed body each event ends with a newline and the space between events is dropped.
TEST(Carry, Cases) {
  struct Case {
    const char* name;
    const char* in;
    bool changed;
    // Compared only when changed is true; rows without a change leave it empty.
    const char* out;
  } cases[] = {
      {"one event", R"({"host":"a","event":"x"})", false, ""},
      {"nothing carried", R"({"event":"x"} {"event":"y"})", false, ""},
      {"host carried", "{\"host\":\"a\",\"event\":\"x\"}\n{\"event\":\"y\"}", true,
       "{\"host\":\"a\",\"event\":\"x\"}\n{\"host\":\"__orvanel_unset__\",\"event\":\"y\"}\n"},
      {"empty object after a source", R"({"source":"s"}{})", true,
       "{\"source\":\"s\"}\n{\"source\":\"__orvanel_unset__\"}\n"},
      {"null host not seen", R"({"host":null,"event":"x"} {"event":"y"})", false, ""},
      {"number index not seen", R"({"index":3} {"event":"y"})", false, ""},
      {"time carried", R"({"time":1,"event":"x"} {"event":"y"})", true,
       "{\"time\":1,\"event\":\"x\"}\n{\"time\":1700000000.123,\"event\":\"y\"}\n"},
      {"null time counts", R"({"time":null} {"event":"y"})", true,
       "{\"time\":null}\n{\"time\":1700000000.123,\"event\":\"y\"}\n"},
      {"all in order", R"({"sourcetype":"t","source":"s","index":"i","host":"h","time":2} {"event":"y"})", true,
       "{\"sourcetype\":\"t\",\"source\":\"s\",\"index\":\"i\",\"host\":\"h\",\"time\":2}\n"
       "{\"host\":\"__orvanel_unset__\",\"index\":\"__orvanel_unset__\",\"source\":\"__orvanel_unset__\","
       "\"sourcetype\":\"__orvanel_unset__\",\"time\":1700000000.123,\"event\":\"y\"}\n"},
      {"nested and other case ignored", R"({"Host":"a","fields":{"host":"b"}} {"event":"y"})", false, ""},
      {"escaped name counts", R"({"\u0068ost":"a"} {"event":"y"})", true,
       "{\"\\u0068ost\":\"a\"}\n{\"host\":\"__orvanel_unset__\",\"event\":\"y\"}\n"},
      {"third event keeps its own", R"({"host":"a"} {"host":"b"} {"e":1})", true,
       "{\"host\":\"a\"}\n{\"host\":\"b\"}\n{\"host\":\"__orvanel_unset__\",\"e\":1}\n"},
      {"two on a line, changed", R"({"host":"a"}   {"x":"{"})", true,
       "{\"host\":\"a\"}\n{\"host\":\"__orvanel_unset__\",\"x\":\"{\"}\n"},
  };
  for (const auto& c : cases) {
    auto r = carryFree(c.in, kNow);
    // A failed result holds no value to look into, so the test must stop before r->changed.
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->changed, c.changed) << c.name;
    if (c.changed) {
      EXPECT_EQ(r->body, c.out) << c.name;
    }
  }
}

// With the sender's address, an event that names no host gets it, in place
// of the carried marker too; one that names its own keeps it.
TEST(Carry, SendersAddressAsHost) {
  // With a host even a single event can be rewritten; without one, fewer than two events return
  // early as unchanged. The empty object gets its member with no comma after it.
  struct Case {
    const char* name;
    const char* in;
    bool changed;
    const char* out;
  } cases[] = {
      {"one event without", R"({"event":"x"})", true, "{\"host\":\"192.0.2.7\",\"event\":\"x\"}\n"},
      {"one event with its own", R"({"host":"a","event":"x"})", false, ""},
      {"after one that named a host", R"({"host":"a","event":"x"} {"event":"y"})", true,
       "{\"host\":\"a\",\"event\":\"x\"}\n{\"host\":\"192.0.2.7\",\"event\":\"y\"}\n"},
      {"empty object", R"({})", true, "{\"host\":\"192.0.2.7\"}\n"},
  };
  for (const auto& c : cases) {
    auto r = carryFree(c.in, kNow, "192.0.2.7");
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->changed, c.changed) << c.name;
    if (c.changed) {
      EXPECT_EQ(r->body, c.out) << c.name;
    }
  }
  // A host that needs escaping stays JSON.
  auto r = carryFree(R"({"event":"x"})", kNow, "a\"b<");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{\"host\":\"a\\\"b\\u003c\",\"event\":\"x\"}\n");
}

// One bad value refuses the whole body, even after a good object. In {"a":01} the number ends
// after the 0, and the 1 that follows is neither a comma nor a closing brace.
TEST(Carry, NotAStreamOfObjects) {
  for (const char* in : {R"([{"host":"a"},{"event":"y"}])", R"({"host":"a"} 3)", R"({"host":"a"} null)",
                         R"("x")", R"({"host":"a"} {"event":)", R"({"host":"a",})", R"({"a":01})",
                         R"({"a":"\x"})", "{\"a\":\"\x01\"}", R"({"a":tru})"}) {
    EXPECT_FALSE(carryFree(in, kNow)) << in;
  }
}

// Strings are scanned a word at a time: a byte that ends, escapes or breaks
// a string is found at every place of a word and after a partial one (a
// quote there ends the text early, and what follows is not JSON).
TEST(Carry, StringBytesAtEveryPlace) {
  // Several entries sit right beside a stopping byte: "!" and "#" around the quote, "[" and "]"
  // around the backslash, and 0x1f and the space on either side of the control limit. Bytes from
  // 0x7f up must pass as plain text.
  struct Case {
    std::string at;  // put at the place
    bool ok;
  } cases[] = {
      {"\"", false},  {"\\n", true},  {"\\u00e9", true}, {"\\\"", true}, {"\x01", false},
      {"\x1f", false}, {"\n", false}, {"\\x", false},    {" ", true},      {"\x7f", true},
      {"\xc3\xa9", true}, {"\xff", true}, {"!", true},    {"]", true},      {"[", true},
      {"#", true},
  };
  for (const auto& c : cases) {
    // Lengths up to 19 put the byte at every offset of the first two eight-byte words and into a
    // third.
    for (size_t len = 0; len < 20; ++len) {
      for (size_t at = 0; at <= len; ++at) {
        // The text stands in both events: the first copy has more body after it, while the second
        // is close to the end, where fewer than eight bytes remain and the scan goes byte by byte.
        std::string text = std::string(at, 'a') + c.at + std::string(len - at, 'b');
        // The first event names a host, so the second one's body is rewritten.
        std::string in = "{\"host\":\"h\",\"e\":\"" + text + "\"}{\"e\":\"" + text + "\"}";
        auto r = carryFree(in, kNow);
        ASSERT_EQ(static_cast<bool>(r), c.ok) << "len " << len << " at " << at << " " << c.at;
        if (c.ok) {
          EXPECT_EQ(r->body, "{\"host\":\"h\",\"e\":\"" + text + "\"}\n{\"host\":\"__orvanel_unset__\",\"e\":\"" +
                                 text + "\"}\n");
        }
      }
    }
  }
}

TEST(Carry, DeepNestingIsReadWithoutRecursion) {
  // 5000 open arrays stay under the scanner's limit of 10000, which is kept on a vector of its
  // own.
  std::string deep = "{\"a\":" + std::string(5000, '[') + std::string(5000, ']') + "}";
  auto r = carryFree(deep + "{\"host\":\"h\"}{}", kNow);
  ASSERT_TRUE(r);
  // The last, empty object follows one that names a host, so it receives the marker.
  EXPECT_TRUE(r->changed);
  // Refused at the 10001st open bracket, before the closing ones are reached.
  EXPECT_FALSE(carryFree("{\"a\":" + std::string(20000, '[') + std::string(20000, ']') + "} {}", kNow));
}

TEST(Carry, Helpers) {
  // Only the first character after trimming decides; the rest of the value is not checked.
  EXPECT_TRUE(isString("  \"a\""));
  EXPECT_FALSE(isString("null"));
  EXPECT_FALSE(isString(""));
  EXPECT_EQ(insertFields("{}", {"\"a\":1"}, false), "{\"a\":1}");
  // Text before the brace is kept, here a space, and has_members adds the comma that separates the
  // new members from the old ones.
  EXPECT_EQ(insertFields(" {\"b\":2}", {"\"a\":1", "\"c\":3"}, true), " {\"a\":1,\"c\":3,\"b\":2}");
}

}  // namespace
}  // namespace orvanel::hec
