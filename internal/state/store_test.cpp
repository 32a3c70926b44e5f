/*
 * Checks the promises of the Store interface against working stores. The StoreContract tests run
 * once for each backend in the instantiation near the end: the files store as it is, and the same
 * store behind a wrapper that falls back to Store's default Append. They mostly write a document,
 * keep the version the store gave and pass it back to a later call, treating it as opaque
 * throughout. Two of them race threads and judge the outcome only after joining them. The plain
 * tests cover name checking and which files stores append in place.
 */
#include "internal/state/store.h"

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "internal/state/files.h"
#include "internal/state/testing_test.h"

namespace orvanel::state {
namespace {

using testing::StoreContract;

TEST(ValidName, Table) {
  struct Case {
    std::string name;
    std::string error;  // "" when valid
  };
  // 512 bytes is the longest name allowed, so this one and the 513-byte name below stand on either
  // side of the limit.
  const std::string long_ok(512, 'a');
  const std::string too_long(513, 'a');
  // Messages are compared whole, so the wording is part of the contract. The check goes byte by
  // byte: for the UTF-8 name "été" the first byte, 0xC3, is refused and shown alone as 'Ã', while
  // the quoted name keeps its bytes.
  const Case cases[] = {
      {"inputs.json", ""},
      {"inbox/items/2024-05_a@b.c-d.json", ""},
      {long_ok, ""},
      {"", R"(document name "": empty or too long)"},
      {too_long, "document name \"" + too_long + "\": empty or too long"},
      {"/a", R"(document name "/a": a segment is empty or starts with a dot)"},
      {"a/", R"(document name "a/": a segment is empty or starts with a dot)"},
      {"a//b", R"(document name "a//b": a segment is empty or starts with a dot)"},
      {".a", R"(document name ".a": a segment is empty or starts with a dot)"},
      {"a/../b", R"(document name "a/../b": a segment is empty or starts with a dot)"},
      {"a/.hidden", R"(document name "a/.hidden": a segment is empty or starts with a dot)"},
      {"a b", R"(document name "a b": ' ' is not a letter, digit, dot, underscore, at sign or dash)"},
      {"a\nb",
       R"(document name "a\nb": '\n' is not a letter, digit, dot, underscore, at sign or dash)"},
      // Segments are taken in order: the blank in the second wins over the dot of the third.
      {"a/b c/.d",
       R"(document name "a/b c/.d": ' ' is not a letter, digit, dot, underscore, at sign or dash)"},
      {"\xC3\xA9t\xC3\xA9",
       R"(document name "été": 'Ã' is not a letter, digit, dot, underscore, at sign or dash)"},
      {"a'b", R"(document name "a'b": '\'' is not a letter, digit, dot, underscore, at sign or dash)"},
  };
  for (const Case& c : cases) {
    auto st = ValidName(c.name);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
}

// Only Read treats a missing document as an error. Stat succeeds with "" and Remove succeeds with
// nothing to do, so callers can use both without checking for existence first.
TEST_P(StoreContract, MissingDocument) {
  auto r = store().Read("none.json");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrNoSuchDocument));
  EXPECT_EQ(r.error().message(), "no such document");
  auto v = store().Stat("none.json");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(*v, "");
  EXPECT_TRUE(store().Remove("none.json"));
  auto l = store().List("");
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_TRUE(l->empty());
}

TEST_P(StoreContract, WriteReadStat) {
  // The rounds share one name, so the later ones write over a document. The empty string matters
  // most: a document with no bytes still exists, with a version that is not "", and must not be
  // taken for a missing one.
  for (std::string data : {std::string("{\n  \"a\": 1\n}\n"), std::string(), std::string(100000, 'x')}) {
    auto v = store().Write("a/b.json", data, kAnyVersion);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_FALSE(v->empty());
    auto r = store().Read("a/b.json");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->data, data);
    EXPECT_EQ(r->version, *v);
    // The fallback "?" keeps a failed Stat from passing as a version; where "" is the expected
    // answer further down, it keeps an error from passing as a missing document.
    EXPECT_EQ(store().Stat("a/b.json").value_or("?"), *v);
  }
}

// Crosses the state a document is in with the kinds of expected version a writer can hold. A
// removed document must behave as one that never existed: "" creates it again, and a version from
// its earlier life is refused.
TEST_P(StoreContract, ExpectedVersions) {
  enum class Start { kMissing, kLive, kRemoved };
  struct Case {
    std::string label;
    Start start;
    std::string expected;  // "current" and "stale" stand for versions of the document
    bool ok;
  };
  const Case cases[] = {
      {"empty creates", Start::kMissing, "", true},
      {"empty over a live document", Start::kLive, "", false},
      {"empty over a removed document", Start::kRemoved, "", true},
      {"any over missing", Start::kMissing, "*", true},
      {"any over live", Start::kLive, "*", true},
      {"current", Start::kLive, "current", true},
      {"stale", Start::kLive, "stale", false},
      {"version of a removed document", Start::kRemoved, "stale", false},
      {"version that never was", Start::kMissing, "12345", false},
  };
  // A name of its own for each case, so no case sees what another left behind.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string name = "doc" + std::to_string(n++) + ".json";
    std::string stale, current;
    // Two writes give one outdated and one current version of a live document holding "two". For
    // kMissing both strings stay empty, which is why those cases give their expected version
    // literally.
    if (c.start != Start::kMissing) {
      stale = store().Write(name, "one", kAnyVersion).value_or("");
      current = store().Write(name, "two", kAnyVersion).value_or("");
      ASSERT_FALSE(stale.empty());
      ASSERT_NE(stale, current);
      if (c.start == Start::kRemoved) {
        ASSERT_TRUE(store().Remove(name));
      }
    }
    // Turns the table's placeholders into the versions this store has just given; "", "*" and
    // "12345" pass through as they stand.
    std::string expected = c.expected == "current" ? current
                           : c.expected == "stale" ? stale
                                                   : c.expected;
    auto v = store().Write(name, "three", expected);
    // Read in both outcomes, because a refused write must also be shown to have changed nothing: a
    // live document still holds "two", and a missing or removed one is still missing.
    auto now = store().Read(name);
    if (c.ok) {
      ASSERT_TRUE(v) << v.error().message();
      ASSERT_TRUE(now);
      EXPECT_EQ(now->data, "three");
      EXPECT_EQ(now->version, *v);
    } else {
      ASSERT_FALSE(v);
      EXPECT_TRUE(Is(v.error(), kErrDocumentChanged));
      EXPECT_EQ(v.error().message(), name + ": the document changed since it was read");
      if (c.start == Start::kLive) {
        ASSERT_TRUE(now);
        EXPECT_EQ(now->data, "two");
      } else {
        EXPECT_TRUE(Is(now, kErrNoSuchDocument));
      }
    }
  }
}

// Rewrites of the same bytes in quick succession each give a new version, so
// a writer holding an old one can never overwrite a newer document.
TEST_P(StoreContract, EveryWriteGivesANewVersion) {
  std::set<std::string> seen;
  std::string first;
  for (int i = 0; i < 50; ++i) {
    auto v = store().Write("same.json", "same bytes", kAnyVersion);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_TRUE(seen.insert(*v).second) << "repeated version " << *v;
    if (i == 0) first = *v;
  }
  // The bytes were the same in every round, yet the first version is refused: versions follow
  // writes, not contents.
  EXPECT_TRUE(Is(store().Write("same.json", "stale", first), kErrDocumentChanged));
  // The version is good for one write. "fresh" uses it up, so "again" with the same version must
  // fail.
  auto v = store().Stat("same.json").value_or("");
  EXPECT_TRUE(store().Write("same.json", "fresh", v));
  EXPECT_TRUE(Is(store().Write("same.json", "again", v), kErrDocumentChanged));
}

// Order is by byte value over the whole name, not by directory: "Z" (0x5A) comes before "a"
// (0x61), and "." (0x2E) before "/" (0x2F) before "e", so inbox.json, then everything under
// inbox/, then inboxes.json.
TEST_P(StoreContract, ListInByteOrderWithPlainPrefixes) {
  for (std::string name : {"inbox/items/b", "inbox.json", "Zeta.json", "inbox/items/a", "alpha.json",
                           "inbox/x.json", "inboxes.json"}) {
    ASSERT_TRUE(store().Write(name, "{}", kAnyVersion)) << name;
  }
  struct Case {
    std::string prefix;
    std::vector<std::string> want;
  };
  // A prefix is plain text and may stop inside a segment: "inbox/it" finds the items, and "inbo"
  // takes in files and directories alike. No match gives an empty list, not an error.
  const Case cases[] = {
      {"",
       {"Zeta.json", "alpha.json", "inbox.json", "inbox/items/a", "inbox/items/b", "inbox/x.json",
        "inboxes.json"}},
      {"inbox/", {"inbox/items/a", "inbox/items/b", "inbox/x.json"}},
      {"inbox/it", {"inbox/items/a", "inbox/items/b"}},
      {"inbo", {"inbox.json", "inbox/items/a", "inbox/items/b", "inbox/x.json", "inboxes.json"}},
      {"nothing", {}},
  };
  for (const Case& c : cases) {
    auto got = store().List(c.prefix);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want) << "prefix " << c.prefix;
  }
}

TEST_P(StoreContract, RemoveThenWriteAgain) {
  ASSERT_TRUE(store().Write("cluster/nodes/a.json", "a", ""));
  ASSERT_TRUE(store().Remove("cluster/nodes/a.json"));
  EXPECT_TRUE(Is(store().Read("cluster/nodes/a.json"), kErrNoSuchDocument));
  EXPECT_EQ(store().Stat("cluster/nodes/a.json").value_or("?"), "");
  // The fallback holds one name, so a List that fails cannot pass as an empty one.
  EXPECT_TRUE(store().List("").value_or(std::vector<std::string>{"?"}).empty());
  EXPECT_TRUE(store().Remove("cluster/nodes/a.json"));
  // Expecting "" succeeds only if the removal left no trace that counts as a live document.
  auto v = store().Write("cluster/nodes/a.json", "b", "");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(store().Read("cluster/nodes/a.json").value_or(Document{}).data, "b");
}

TEST_P(StoreContract, RemoveWithAVersion) {
  const std::string name = "inbox/items/5.json";
  auto v1 = store().Write(name, "one", "");
  ASSERT_TRUE(v1) << v1.error().message();
  auto v2 = store().Write(name, "two", *v1);
  ASSERT_TRUE(v2) << v2.error().message();
  // The version was right once but "two" has replaced it, so the removal must fail and leave "two"
  // in place.
  auto stale = store().Remove(name, *v1);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(Is(stale, kErrDocumentChanged));
  EXPECT_EQ(stale.error().message(), name + ": the document changed since it was read");
  EXPECT_EQ(store().Read(name).value_or(Document{}).data, "two");
  // "" says that no document is expected. It fails while one is live and succeeds once it is gone,
  // whereas a real version fails against a missing document, unlike the Remove that takes no
  // version.
  EXPECT_TRUE(Is(store().Remove(name, ""), kErrDocumentChanged));
  ASSERT_TRUE(store().Remove(name, *v2));
  EXPECT_EQ(store().Stat(name).value_or("?"), "");
  EXPECT_TRUE(store().Remove(name, ""));
  EXPECT_TRUE(Is(store().Remove(name, *v2), kErrDocumentChanged));
  EXPECT_TRUE(store().Write(name, "three", ""));
  // The name is judged before the version, so the error is about the name and not a changed
  // document.
  EXPECT_EQ(store().Remove("../x", "1").error().message(),
            R"(document name "../x": a segment is empty or starts with a dot)");
}

// A fresh name's first write is a document as any other: read, stat'd and
// written over by its version, refused by a stale one.
TEST_P(StoreContract, AFreshNameIsWrittenAndThenWrittenOver) {
  const std::string name = "sessions/" + std::string(64, 'f') + ".json";
  auto v = store().WriteFresh(name, "first");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_FALSE(v->empty());
  auto r = store().Read(name);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->data, "first");
  EXPECT_EQ(r->version, *v);
  EXPECT_EQ(store().Stat(name).value_or("?"), *v);
  auto v2 = store().Write(name, "second", *v);
  ASSERT_TRUE(v2) << v2.error().message();
  EXPECT_NE(*v2, *v);
  EXPECT_TRUE(Is(store().Write(name, "stale", *v), kErrDocumentChanged));
  EXPECT_EQ(store().Read(name)->data, "second");
  // Skipping the read of a fresh name does not excuse a backend from checking that name.
  EXPECT_EQ(store().WriteFresh("../x", "x").error().message(),
            R"(document name "../x": a segment is empty or starts with a dot)");
}

TEST_P(StoreContract, InvalidNamesAreRefusedByEveryOperation) {
  const std::string want = R"(document name "../x": a segment is empty or starts with a dot)";
  EXPECT_EQ(store().Read("../x").error().message(), want);
  EXPECT_EQ(store().Stat("../x").error().message(), want);
  EXPECT_EQ(store().Write("../x", "x", "*").error().message(), want);
  EXPECT_EQ(store().Remove("../x").error().message(), want);
}

TEST_P(StoreContract, ReadManyAndListVersions) {
  for (std::string name : {"inbox/items/1.json", "inbox/items/2.json", "inbox/items/3.json", "other.json"}) {
    ASSERT_TRUE(store().Write(name, "data of " + name, kAnyVersion)) << name;
  }
  // Leaves a gap that both the listing and ReadMany must pass over without an error.
  ASSERT_TRUE(store().Remove("inbox/items/2.json"));
  auto listed = store().ListVersions("inbox/items/");
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 2u);
  // The versions in a listing must equal Stat's, since readers use them to decide whether what
  // they decoded is still current.
  for (const Listed& l : *listed) EXPECT_EQ(store().Stat(l.name).value_or(""), l.version) << l.name;
  EXPECT_EQ((*listed)[0].name, "inbox/items/1.json");
  EXPECT_EQ((*listed)[1].name, "inbox/items/3.json");

  // In the order asked, what is missing left out; twice, so that a backend's
  // memory of the first answer gives the same.
  const std::vector<std::string> names = {"other.json", "inbox/items/2.json", "inbox/items/1.json",
                                          "nothing.json"};
  for (int round = 0; round < 2; ++round) {
    auto got = store().ReadMany(names);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), 2u) << round;
    EXPECT_EQ((*got)[0].name, "other.json");
    EXPECT_EQ((*got)[1].name, "inbox/items/1.json");
    for (const Named& n : *got) {
      auto one = store().Read(n.name);
      ASSERT_TRUE(one);
      EXPECT_EQ(n.doc.data, one->data) << n.name;
      EXPECT_EQ(n.doc.version, one->version) << n.name;
    }
  }
  // Asking for nothing succeeds with nothing; the fallback holds one element, so an error would
  // not look empty.
  EXPECT_TRUE(store().ReadMany({}).value_or(std::vector<Named>{{}}).empty());
  // A missing name is left out, but an invalid one fails the whole call, even after a valid name.
  const std::vector<std::string> bad = {"other.json", "../x"};
  EXPECT_EQ(store().ReadMany(bad).error().message(),
            R"(document name "../x": a segment is empty or starts with a dot)");
}

// Of several writers holding the same version, exactly one wins.
TEST_P(StoreContract, RacingConditionalWritesHaveOneWinner) {
  for (int round = 0; round < 5; ++round) {
    std::string name = "race" + std::to_string(round) + ".json";
    auto base = store().Write(name, "base", "");
    ASSERT_TRUE(base) << base.error().message();
    std::atomic<int> wins{0}, changed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i) {
      // i is captured by value because the loop moves on while the thread runs. The rest is
      // captured by reference, which holds because the threads are joined within the same round.
      threads.emplace_back([&, i] {
        auto v = store().Write(name, "writer " + std::to_string(i), *base);
        if (v) {
          ++wins;
        } else if (Is(v.error(), kErrDocumentChanged)) {
          ++changed;
        } else {
          ADD_FAILURE() << v.error().message();
        }
      });
    }
    for (auto& t : threads) t.join();
    // Six writers hold the same base version: one replaces it and the other five must be told the
    // document changed. Any other error is reported inside the thread.
    EXPECT_EQ(wins.load(), 1);
    EXPECT_EQ(changed.load(), 5);
  }
}

// Appends from many threads at once: every line lands whole, each append
// gives a new version and names the one it added to, so the versions form
// one chain from the document's making; Write and Remove go on as before.
// A store that rewrites may give up under the crowd, as conditional writes
// do, but never loses a line it said it added.
TEST_P(StoreContract, AppendsFromManyThreadsKeepEveryLine) {
  const std::string name = "logs/runs.jsonl";
  constexpr int kThreads = 6, kEach = 15;
  // Guards after and added, which all threads fill; the store is called outside the lock so that
  // the appends really overlap.
  std::mutex mu;
  std::map<std::string, std::string> after;  // previous version -> version
  std::set<std::string> added;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // If the store failed to set this, the value would break the chain below, which has to
        // start from "".
        std::string previous = "unset";
        // Thread and round make each line unique, and the padding runs from 0 to 200 bytes by
        // thread, so lines of different lengths meet.
        std::string line = fmt::format("line {} {} {}", t, i, std::string(t * 40, 'x'));
        auto v = store().Append(name, line + "\n", &previous);
        if (!v) {
          // An in-place backend has no excuse to fail. A rewriting one may run out of tries, but
          // only with kErrDocumentChanged, and that line is then not expected in the document.
          if (store().AppendsInPlace() || !Is(v.error(), kErrDocumentChanged)) ADD_FAILURE() << v.error().message();
          continue;
        }
        std::lock_guard lock(mu);
        added.insert(line);
        EXPECT_TRUE(after.emplace(previous, *v).second) << "two appends to " << previous;
      }
    });
  }
  for (auto& th : threads) th.join();
  if (store().AppendsInPlace()) {
    ASSERT_EQ(added.size(), size_t{kThreads * kEach});
  }
  ASSERT_EQ(after.size(), added.size());
  // Follows the chain from "", the previous version of the append that made the document. With as
  // many links as added lines, taking one step per line must end at the current version; a fork or
  // a gap stops it early.
  std::string at;
  for (size_t n = 0; n < added.size(); ++n) {
    ASSERT_TRUE(after.contains(at)) << "the chain breaks after " << n;
    at = after[at];
  }
  EXPECT_EQ(*store().Stat(name), at);
  auto doc = store().Read(name);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->version, at);
  std::set<std::string> lines;
  // Every line was added with its newline, so text without one at the end means an append was cut
  // short. Lines run together or lost show up in the comparison with added.
  for (size_t from = 0; from < doc->data.size();) {
    size_t end = doc->data.find('\n', from);
    ASSERT_NE(end, std::string::npos) << "a torn last line";
    lines.insert(doc->data.substr(from, end - from));
    from = end + 1;
  }
  EXPECT_EQ(lines, added);
  // Written over, removed and made again by an append.
  auto w = store().Write(name, "whole\n", at);
  ASSERT_TRUE(w);
  std::string previous;
  auto a = store().Append(name, "more\n", &previous);
  ASSERT_TRUE(a);
  EXPECT_EQ(previous, *w);
  EXPECT_EQ(store().Read(name)->data, "whole\nmore\n");
  ASSERT_TRUE(store().Remove(name, *a));
  a = store().Append(name, "again\n", &previous);
  ASSERT_TRUE(a);
  // After a removal the append makes the document anew, so it reports "" and none of the old
  // content returns.
  EXPECT_EQ(previous, "");
  EXPECT_EQ(store().Read(name)->data, "again\n");
  EXPECT_EQ(store().Append("../x", "y").error().message(),
            R"(document name "../x": a segment is empty or starts with a dot)");
}

// The files store with Append left to the default, which rewrites.
class rewritingFiles : public Store {
 public:
  explicit rewritingFiles(std::unique_ptr<Files> f) : f_(std::move(f)) {}
  base::Status Close() override { return f_->Close(); }
  base::Result<std::vector<std::string>> List(std::string_view prefix) override { return f_->List(prefix); }
  base::Result<Document> Read(std::string_view name) override { return f_->Read(name); }
  base::Status Remove(std::string_view name) override { return f_->Remove(name); }
  // Forwarded because Store's default compares first and then removes, which may lose a race that
  // the files store does not.
  base::Status Remove(std::string_view name, std::string_view expected) override { return f_->Remove(name, expected); }
  base::Result<std::string> Stat(std::string_view name) override { return f_->Stat(name); }
  base::Result<std::string> Write(std::string_view name, std::string_view data, std::string_view expected) override {
    return f_->Write(name, data, expected);
  }

 private:
  // Owned by the wrapper; every forwarded call relies on it not being null.
  std::unique_ptr<Files> f_;
};

TEST(Files, AppendsInPlaceUnlessReadOnly) {
  testing::TempDir t;
  auto s = OpenFiles(t / "data");
  ASSERT_TRUE(s);
  EXPECT_TRUE((*s)->AppendsInPlace());
  EXPECT_FALSE(OpenFilesReadOnly(t / "data")->AppendsInPlace());
  EXPECT_TRUE(Is(OpenFilesReadOnly(t / "data")->Append("a.jsonl", "x\n"), kErrReadOnly));
  // Comes last because it moves the store out of s, which is null afterwards.
  EXPECT_FALSE(rewritingFiles(std::move(*s)).AppendsInPlace());
}

// Each factory gets a temporary directory and gives a store the caller owns, or nullptr when it
// cannot be opened. A new backend joins the whole contract by adding an entry here.
INSTANTIATE_TEST_SUITE_P(Files, StoreContract,
                         ::testing::Values(testing::Backend{
                                               "Files",
                                               [](const testing::TempDir& dir) -> std::unique_ptr<Store> {
                                                 auto s = OpenFiles(dir / "data");
                                                 if (!s) return nullptr;
                                                 return std::move(*s);
                                               }},
                                           testing::Backend{
                                               "FilesRewritingAppends",
                                               [](const testing::TempDir& dir) -> std::unique_ptr<Store> {
                                                 auto s = OpenFiles(dir / "data");
                                                 if (!s) return nullptr;
                                                 return std::make_unique<rewritingFiles>(std::move(*s));
                                               }}),
                         testing::BackendName);

}  // namespace
}  // namespace orvanel::state
