/*
 * Checks the typed JSON helpers, the Update loop beneath them, and Sync and Differences, on real
 * file stores. The fixture opens a new store for each test; Config with its nested Inner is the
 * typed document that goes through Marshal, ReadJSON, WriteJSON and UpdateJSON. Versions are
 * compared before and after a call to prove that nothing was written, and a wrapping store forces
 * conflicts to reach the retry limit without threads. The last test needs two stores and so stands
 * outside the fixture.
 */
#include "internal/state/json_helpers.h"

#include <map>

#include <gtest/gtest.h>

#include "internal/state/files.h"
#include "internal/state/testing_test.h"

namespace orvanel::state {
namespace {

using testing::TempDir;

// A record inside a record, so the tests cover indentation and decoding below the first level.
struct Inner {
  std::string label;
  std::vector<int64_t> numbers;
};
ORV_JSON(Inner, F("label", &Inner::label), F("numbers", &Inner::numbers))

struct Config {
  std::string name;
  int64_t limit = 0;
  Inner inner;
  std::map<std::string, std::string> tags;
};
// The order of these entries is the order of the fields in the text the marshal test expects.
ORV_JSON(Config, F("name", &Config::name), F("limit", &Config::limit), F("inner", &Config::inner),
         F("tags", &Config::tags))

// Delegates to a real store; before each Write it lets another writer change
// the document first.
class Meddling final : public Store {
 public:
  // Holds only a reference, so the inner store must outlive this one.
  explicit Meddling(Store& inner) : inner_(inner) {}
  // Also goes into the intruding text, so that each intrusion ("other 1", "other 2") differs from
  // the one before.
  int writes = 0;
  // The inner store belongs to the fixture, which goes on using it, so closing the wrapper leaves
  // it open.
  base::Status Close() override { return base::kOk; }
  base::Result<std::vector<std::string>> List(std::string_view p) override { return inner_.List(p); }
  base::Result<Document> Read(std::string_view n) override { return inner_.Read(n); }
  base::Status Remove(std::string_view n) override { return inner_.Remove(n); }
  base::Result<std::string> Stat(std::string_view n) override { return inner_.Stat(n); }
  // The caller's version e was read before the intruding write, so it is out of date when the
  // second inner write compares it, and the caller gets kErrDocumentChanged. A caller passing
  // kAnyVersion would still get through.
  base::Result<std::string> Write(std::string_view n, std::string_view d,
                                  std::string_view e) override {
    ++writes;
    (void)inner_.Write(n, "{\"name\":\"other " + std::to_string(writes) + "\"}\n", kAnyVersion);
    return inner_.Write(n, d, e);
  }

 private:
  Store& inner_;
};

class JSONHelpers : public ::testing::Test {
 protected:
  void SetUp() override { store_ = std::move(*OpenFiles(dir_ / "data")); }
  Store& store() { return *store_; }
  // Declared before store_, so it is destroyed after it.
  TempDir dir_;
  std::unique_ptr<Files> store_;
};

TEST_F(JSONHelpers, MarshalIsIndentedWithOneTrailingNewline) {
  // The tags are given as z, a and must come out as a, z. The "<" must stay as it is and not turn
  // into an escape.
  Config c{"a<b", 3, {"x", {1, 2}}, {{"z", "1"}, {"a", "2"}}};
  auto text = Marshal(c);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text,
            "{\n"
            "  \"name\": \"a<b\",\n"
            "  \"limit\": 3,\n"
            "  \"inner\": {\n"
            "    \"label\": \"x\",\n"
            "    \"numbers\": [\n"
            "      1,\n"
            "      2\n"
            "    ]\n"
            "  },\n"
            "  \"tags\": {\n"
            "    \"a\": \"2\",\n"
            "    \"z\": \"1\"\n"
            "  }\n"
            "}\n");
  // Empty arrays and maps stay on one line as [] and {}, with no line break inside.
  EXPECT_EQ(*Marshal(Config{}), "{\n  \"name\": \"\",\n  \"limit\": 0,\n  \"inner\": {\n    \"label\": \"\",\n    \"numbers\": []\n  },\n  \"tags\": {}\n}\n");
}

TEST_F(JSONHelpers, ReadJSON) {
  Config c;
  c.limit = 7;  // a default the document may leave alone
  auto v = ReadJSON(store(), "c.json", &c);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, "");
  EXPECT_EQ(c.limit, 7);

  ASSERT_TRUE(store().Write("empty.json", "", ""));
  v = ReadJSON(store(), "empty.json", &c);
  ASSERT_TRUE(v);
  // An empty document has a version of its own, which tells it from a missing one, though both
  // leave c alone.
  EXPECT_EQ(*v, store().Stat("empty.json").value());
  EXPECT_EQ(c.limit, 7);

  // Shows three things at once: keys match whatever their case, unknown keys are ignored, and a
  // field the text lacks keeps its value, here limit 7.
  ASSERT_TRUE(store().Write("c.json", R"({"NAME": "x", "unknown": 1})", ""));
  v = ReadJSON(store(), "c.json", &c);
  ASSERT_TRUE(v);
  EXPECT_EQ(c.name, "x");
  EXPECT_EQ(c.limit, 7);

  ASSERT_TRUE(store().Write("bad.json", "{not json", ""));
  auto bad = ReadJSON(store(), "bad.json", &c);
  ASSERT_FALSE(bad);
  // DecodeDocument puts the document's name before the parser's reason; Get goes through ReadJSON
  // and so fails as well.
  EXPECT_TRUE(bad.error().message().starts_with("bad.json is not valid JSON: ")) << bad.error().message();
  auto st = Get(store(), "bad.json", &c);
  EXPECT_FALSE(st);
}

TEST_F(JSONHelpers, WriteJSONAndPut) {
  Config c{"a", 1, {}, {}};
  auto v = WriteJSON(store(), "c.json", c, "");
  ASSERT_TRUE(v);
  EXPECT_EQ(store().Read("c.json")->data, *Marshal(c));
  // An expected "" means the document must not exist yet, so this fails although the bytes would
  // be the same.
  auto again = WriteJSON(store(), "c.json", c, "");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "c.json: the document changed since it was read");
  EXPECT_TRUE(Put(store(), "c.json", Config{"b", 2, {}, {}}));
  Config back;
  ASSERT_TRUE(Get(store(), "c.json", &back));
  EXPECT_EQ(back.name, "b");
}

TEST_F(JSONHelpers, UpdateWritesOnlyChanges) {
  // Not JSON on purpose: Update works on raw text and leaves its meaning to the caller.
  ASSERT_TRUE(store().Write("u.json", "abc", ""));
  std::string v0 = store().Stat("u.json").value();
  ASSERT_TRUE(Update(store(), "u.json", [](const std::optional<std::string>& cur)
                                            -> base::Result<std::optional<std::string>> {
    // Handing back the same text counts as no change, so the version below must stay as it was.
    return cur;
  }));
  EXPECT_EQ(store().Stat("u.json").value(), v0);

  int calls = 0;
  ASSERT_TRUE(Update(store(), "missing.json", [&](const std::optional<std::string>& cur)
                                                  -> base::Result<std::optional<std::string>> {
    ++calls;
    EXPECT_FALSE(cur.has_value());
    // Nothing is there and nothing is wanted, so Update ends well after a single try.
    return std::nullopt;
  }));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(Is(store().Read("missing.json"), kErrNoSuchDocument));

  ASSERT_TRUE(Update(store(), "u.json", [](const std::optional<std::string>&)
                                            -> base::Result<std::optional<std::string>> {
    // Over an existing document the same answer removes it.
    return std::nullopt;
  }));
  EXPECT_TRUE(Is(store().Read("u.json"), kErrNoSuchDocument));

  auto failed = Update(store(), "u.json", [](const std::optional<std::string>&)
                                              -> base::Result<std::optional<std::string>> {
    // An error from the callback ends the update at once and is passed on as it is, without the
    // document's name.
    return base::Fail("refused");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "refused");
}

TEST_F(JSONHelpers, UpdateGivesUpAfterFiveLostWrites) {
  Meddling meddling(store());
  int calls = 0;
  auto st = Update(meddling, "m.json", [&](const std::optional<std::string>&)
                                           -> base::Result<std::optional<std::string>> {
    ++calls;
    // The text differs on each try, so no try can end early as unchanged; all of them reach Write
    // and lose.
    return std::optional<std::string>("mine " + std::to_string(calls));
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kErrDocumentChanged));
  EXPECT_EQ(st.error().message(), "m.json: the document changed since it was read");
  // Five is kUpdateTries, the count of all tries and not of the repeats after the first.
  EXPECT_EQ(calls, 5);
  EXPECT_EQ(meddling.writes, 5);
}

TEST_F(JSONHelpers, UpdateJSON) {
  // kErrUnchanged neither writes nor creates.
  auto st = UpdateJSON<Config>(store(), "c.json", [](Config&) -> base::Status {
    return base::Fail(kErrUnchanged);
  });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(Is(store().Read("c.json"), kErrNoSuchDocument));

  // No change and no error creates a missing document holding the zero value.
  ASSERT_TRUE(UpdateJSON<Config>(store(), "c.json", [](Config&) { return base::kOk; }));
  // The callback changed nothing, but a missing document differs from one holding the zero value,
  // so it is written.
  EXPECT_EQ(store().Read("c.json")->data, *Marshal(Config{}));
  std::string v = store().Stat("c.json").value();
  // ... and over a canonical document writes nothing.
  ASSERT_TRUE(UpdateJSON<Config>(store(), "c.json", [](Config&) { return base::kOk; }));
  EXPECT_EQ(store().Stat("c.json").value(), v);

  // Every try starts from a fresh value decoded from the current document.
  Meddling meddling(store());
  int calls = 0;
  st = UpdateJSON<Config>(meddling, "c.json", [&](Config& c) -> base::Status {
    ++calls;
    // The intruder's text has no limit field, so a fresh value shows 0 on each try. A value
    // carried over from the try before would show 1.
    EXPECT_EQ(c.limit, 0);
    c.limit += 1;
    return base::kOk;
  });
  EXPECT_TRUE(Is(st.error(), kErrDocumentChanged));
  EXPECT_EQ(calls, 5);

  // Goes to the store directly, with no intruder, so the first try is enough.
  ASSERT_TRUE(UpdateJSON<Config>(store(), "c.json", [](Config& c) {
    c.tags["k"] = "v";
    return base::kOk;
  }));
  Config back;
  ASSERT_TRUE(Get(store(), "c.json", &back));
  EXPECT_EQ(back.tags.at("k"), "v");

  ASSERT_TRUE(store().Write("bad.json", "[", ""));
  // Decoding fails before the callback runs, so the broken document is not overwritten.
  st = UpdateJSON<Config>(store(), "bad.json", [](Config&) { return base::kOk; });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("bad.json is not valid JSON: "));
}

TEST(SyncAndDifferences, CopyCompareAndPrune) {
  TempDir t;
  auto a = std::move(*OpenFiles(t / "a"));
  auto b = std::move(*OpenFiles(t / "b"));
  // Each document holds its own name, so a copy stored under the wrong name would show as a
  // difference.
  for (std::string n : {"x.json", "f/y.json", "z.json"}) ASSERT_TRUE(a->Write(n, n, ""));

  auto diff = Differences(*a, *b);
  ASSERT_TRUE(diff);
  EXPECT_EQ(*diff, (std::vector<std::string>{"f/y.json (missing on the second)",
                                             "x.json (missing on the second)",
                                             "z.json (missing on the second)"}));

  auto first = Sync(*a, *b);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->copied, (std::vector<std::string>{"f/y.json", "x.json", "z.json"}));
  EXPECT_TRUE(first->removed.empty());
  EXPECT_TRUE(Differences(*a, *b)->empty());
  auto second = Sync(*a, *b);
  ASSERT_TRUE(second);
  // Sync does not compare first: all three are copied again though both sides are already equal.
  EXPECT_EQ(second->copied.size(), 3u);
  EXPECT_TRUE(second->removed.empty());

  ASSERT_TRUE(b->Write("x.json", "changed", kAnyVersion));
  ASSERT_TRUE(b->Write("only-b.json", "b", ""));
  diff = Differences(*a, *b);
  ASSERT_TRUE(diff);
  // Lines about the first side's names come first, then the names only the second has, so
  // only-b.json stands last although it sorts before x.json.
  EXPECT_EQ(*diff, (std::vector<std::string>{"x.json (differs)", "only-b.json (missing on the first)"}));

  auto third = Sync(*a, *b);
  ASSERT_TRUE(third);
  // Sync makes the target equal to the source, so it overwrites the changed x.json and drops what
  // only b has.
  EXPECT_EQ(third->removed, std::vector<std::string>{"only-b.json"});
  EXPECT_TRUE(Differences(*a, *b)->empty());
}

}  // namespace
}  // namespace orvanel::state
