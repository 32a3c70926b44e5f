#include "internal/deploy/batch.h"

#include <zlib.h>

#include <gtest/gtest.h>

#include "internal/json/json.h"

namespace orvanel::deploy {
namespace {

class text : public fsutil::stream::Stream {
 public:
  explicit text(std::string s) : s_(std::move(s)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    n = std::min(n, s_.size() - off_);
    std::copy_n(s_.data() + off_, n, buf);
    off_ += n;
    return n;
  }

 private:
  std::string s_;
  size_t off_ = 0;
};

std::string Gzip(std::string_view s) { return fsutil::stream::GzipText(s, Z_BEST_SPEED).value(); }

base::Result<std::vector<agent::Event>> Read(std::string body, bool gz = false) {
  return ReadBatch(std::make_unique<text>(gz ? Gzip(body) : std::move(body)), gz);
}

std::string Lines(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += "{\"t\":1,\"r\":\"x\"}\n";
  return out;
}

TEST(ReadBatch, Refusals) {
  struct Case {
    std::string name, body;
    bool gz;
    std::string error;  // prefix
  };
  std::string inflated(33 << 20, '\n');
  const Case cases[] = {
      {"plain under the gzip header", Lines(2), true, "the body is not gzip: "},
      {"a line not JSON", "\n{\"t\":1}\n\n  \nnot json\n", false, "event 2 is not JSON: "},
      {"something after the object", "{\"r\":\"a\"} {\"r\":\"b\"}", false, "event 1 is not JSON: "},
      {"a field of another type", "{\"f\":{\"a\":1}}", false, "event 1 is not JSON: "},
      {"10,001 events", Lines(10001), true, "a batch has at most 10000 events"},
      {"a 600 KB line", "{\"r\":\"" + std::string(600000, 'a') + "\"}\n", false,
       "reading the batch: a line is longer than 528384 bytes"},
      {"33 MiB inflated", inflated, true, "the batch is over 32 MiB uncompressed"},
  };
  for (const auto& c : cases) {
    // The first case says gzip over a plain body.
    auto got = &c == &cases[0] ? ReadBatch(std::make_unique<text>(c.body), true) : Read(c.body, c.gz);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(Is(got.error(), ValidationError)) << c.name;
    EXPECT_TRUE(got.error().message().starts_with(c.error)) << c.name << ": " << got.error().message();
  }
  EXPECT_LT(Gzip(inflated).size(), size_t{200 << 10});
}

TEST(ReadBatch, Accepted) {
  auto blank = Read("\n  \n\r\n", true);
  ASSERT_TRUE(blank) << blank.error().message();
  EXPECT_TRUE(blank->empty());
  auto ten = Read(Lines(10000));
  ASSERT_TRUE(ten);
  EXPECT_EQ(ten->size(), 10000u);
  auto last = Read("{\"t\":1.5,\"r\":\"a\\u00e9\",\"i\":\"in\",\"x\":\"web\",\"f\":{\"k\":\"v\"}}\r\n{\"r\":\"b\"}", true);
  ASSERT_TRUE(last);
  ASSERT_EQ(last->size(), 2u);
  EXPECT_EQ((*last)[0].r, "a\xc3\xa9");
  EXPECT_EQ((*last)[0].f.at("k"), "v");
  EXPECT_EQ((*last)[1].r, "b");
  // Off the common form: the ordinary decoder's reading.
  auto odd = Read("{\"T\":5,\"R\":\"up\"}\n{\"r\":\"a\xff\",\"zz\":[1]}\n{\"r\":\"n\",\"f\":null}\n");
  ASSERT_TRUE(odd) << odd.error().message();
  ASSERT_EQ(odd->size(), 3u);
  EXPECT_EQ((*odd)[0].t, 5);
  EXPECT_EQ((*odd)[0].r, "up");
  EXPECT_EQ((*odd)[1].r, "a\xef\xbf\xbd");
  EXPECT_EQ((*odd)[2].r, "n");
}

// A read failure keeps its kind, so the intake tells its wire limit apart.
TEST(ReadBatch, ReadFailureKeepsItsKind) {
  static constexpr base::Kind kWire{"wire", "too much on the wire"};
  class failing : public fsutil::stream::Stream {
   public:
    base::Result<size_t> Read(char*, size_t) override { return base::Fail(kWire); }
  };
  for (bool gz : {false, true}) {
    auto got = ReadBatch(std::make_unique<failing>(), gz);
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), kWire));
    EXPECT_TRUE(Is(got.error(), ValidationError));
  }
}

TEST(Rewrite, EdgeCases) {
  absl::Time now = absl::FromUnixSeconds(1767225600);  // 2026-01-01
  double now_s = 1767225600;
  Agent a{.id = "00000000000000aa", .name = "my-host"};
  agent::Settings web_app{.indexes = {"web", "app"}, .default_index = "app"};
  agent::Settings web_default_app{.indexes = {"web"}, .default_index = "app"};
  agent::Settings none;
  struct Case {
    std::string name;
    agent::Settings settings;
    agent::Event e;
    double time;
    std::string index, denied;
  };
  auto ev = [](double t, std::string x) { return agent::Event{.t = t, .r = "raw", .i = "in", .x = std::move(x)}; };
  const Case cases[] = {
      {"t 0", none, ev(0, ""), now_s, "main", ""},
      {"25 h ahead", none, ev(now_s + 25 * 3600, ""), now_s, "main", ""},
      {"11 years back", none, ev(now_s - 11 * 366 * 86400.0, ""), now_s, "main", ""},
      {"23 h ahead", none, ev(now_s + 23 * 3600 + 0.25, ""), now_s + 23 * 3600 + 0.25, "main", ""},
      {"not in the list", web_app, ev(now_s, "db"), now_s, "app", "db"},
      {"no index: the default", web_app, ev(now_s, ""), now_s, "app", ""},
      {"the default checked too", web_default_app, ev(now_s, ""), now_s, "app", "app"},
      {"reserved without a list", none, ev(now_s, "_audit"), now_s, "main", "_audit"},
      {"plain without a list", none, ev(now_s, "web"), now_s, "web", ""},
      {"not an index name", none, ev(now_s, "Web Logs"), now_s, "main", "Web Logs"},
      {"a path", web_app, ev(now_s, "../x"), now_s, "app", "../x"},
      {"100 KB", none, ev(now_s, std::string(100000, 'a')), now_s, "main", std::string(128, 'a')},
  };
  for (const auto& c : cases) {
    HECEvent got = Rewrite(a, now, c.settings, c.e);
    EXPECT_DOUBLE_EQ(got.Time, c.time) << c.name;
    EXPECT_EQ(got.Index, c.index) << c.name;
    auto denied = got.Fields.find("index_denied");
    EXPECT_EQ(denied == got.Fields.end() ? "" : denied->second, c.denied) << c.name;
    EXPECT_EQ(got.Host, "my-host");
    EXPECT_EQ(got.Fields.at("agent_id"), a.id);
    EXPECT_EQ(got.Fields.at("agent_input"), "in");
    EXPECT_EQ(got.Sourcetype, "unknown");
    EXPECT_EQ(got.Source, "agent:in");
  }
}

TEST(Rewrite, FieldsAndRaw) {
  absl::Time now = absl::FromUnixMillis(1767225600123);
  Agent a{.id = "00000000000000aa", .name = "h"};
  // 300,000 bytes whose cut falls inside a two-byte character.
  agent::Event e{.t = 0, .r = std::string((256 << 10) - 1, 'a') + "\xc3\xa9", .i = "i"};
  e.r += std::string(300000 - e.r.size(), 'b');
  e.f[" agent_id "] = "forged";
  e.f["index_denied"] = "forged";
  e.f[std::string(129, 'k')] = "long";
  e.f[" pad "] = std::string(5000, 'v');
  for (int i = 0; i < 100; ++i) e.f[fmt::format("f{:03}", i)] = "x";
  HECEvent got = Rewrite(a, now, {}, e);
  EXPECT_DOUBLE_EQ(got.Time, 1767225600.123);
  EXPECT_EQ(got.Fields.at("agent_id"), a.id);
  EXPECT_EQ(got.Fields.count("index_denied"), 0u);
  EXPECT_EQ(got.Fields.count(std::string(129, 'k')), 0u);
  EXPECT_EQ(got.Fields.at("pad").size(), 4096u);
  // agent_id, agent_input, truncated and 64 of the agent's own.
  EXPECT_EQ(got.Fields.size(), 67u);
  EXPECT_EQ(got.Fields.at("truncated"), "true");
  ASSERT_EQ(got.Event.size(), (256u << 10) + 2);
  EXPECT_EQ(got.Event.substr((256 << 10) - 1), "\xef\xbf\xbd");
  EXPECT_EQ(json::Marshal(Rewrite(a, now, {}, agent::Event{.t = 1767225000.5, .r = "<b>&", .s = "s", .st = "t"})).value(),
            "{\"time\":1767225000.5,\"host\":\"h\",\"source\":\"s\",\"sourcetype\":\"t\",\"index\":\"main\","
            "\"event\":\"<b>&\",\"fields\":{\"agent_id\":\"00000000000000aa\",\"agent_input\":\"\"}}");
}

}  // namespace
}  // namespace orvanel::deploy
