/*
 * Runs import, upgrade and diff against a real ingest store in a temporary directory, using
 * entries of the library itself. Results are mostly checked by reading the sourcetype back from
 * the store rather than by trusting the returned copy. The expected version numbers follow the
 * library's entries, so a new version of linux_secure or syslog changes what these tests must
 * expect.
 */
#include "internal/ingest/library/import.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "internal/testutil/testutil.h"

namespace orvanel::ingest::library {
namespace {

// Member order matters: the directory must exist before the store opens on it, and the adapter
// holds a reference to that store. Destruction runs the other way round.
struct Fixture {
  testutil::TempDir dir{"library"};
  std::unique_ptr<ingest::Store> ingest = std::move(*ingest::NewStore(dir.path()));
  IngestStore store{*ingest};

  ingest::Sourcetype Get(std::string_view name) { return *ingest->Sourcetype(name); }
};

TEST(LibraryImport, NamesAndExistence) {
  Fixture f;
  auto none = Import(f.store, "no:such", "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no such library entry");
  EXPECT_TRUE(Is(none.error(), ErrNoSuchEntry));

  auto copy = Import(f.store, "nginx:access", "web:front");
  ASSERT_TRUE(copy) << copy.error().message();
  auto stored = f.Get("web:front");
  EXPECT_FALSE(stored.Builtin);
  ASSERT_TRUE(stored.Library);
  EXPECT_EQ(stored.Library->Name, "nginx:access");
  EXPECT_EQ(stored.Library->Version, 1);

  auto again = Import(f.store, "nginx:access", "web:front");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "a sourcetype of that name already exists: web:front");
  EXPECT_TRUE(Is(again.error(), ErrExists));

  // No sourcetype has this name, so the existence check passes and the refusal comes from the
  // store's own save.
  auto bad = Import(f.store, "nginx:access", "no good");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("sourcetype ")) << bad.error().message();
  EXPECT_NE(bad.error().message().find("no good"), std::string::npos) << bad.error().message();
}

TEST(LibraryImport, BuiltinEntryTakesTheBuiltinsPlace) {
  Fixture f;
  ASSERT_TRUE(f.Get("syslog").Builtin);
  auto copy = Import(f.store, "syslog", "");
  ASSERT_TRUE(copy) << copy.error().message();
  auto now = f.Get("syslog");
  EXPECT_FALSE(now.Builtin);
  ASSERT_TRUE(now.Library);
  EXPECT_EQ(now.Library->Version, 2);
  // The first import left a custom copy in the built-in's place, so the exception for built-ins no
  // longer applies.
  auto again = Import(f.store, "syslog", "");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "a sourcetype of that name already exists: syslog");
  // A built-in name is taken for any other entry.
  auto other = Import(f.store, "nginx:access", "apache:access");
  ASSERT_FALSE(other);
  EXPECT_TRUE(Is(other.error(), ErrExists));
}

// Both imports check the name inside their own save: one lands, the other
// finds its copy, also across two stores over one data directory.
TEST(LibraryImport, ConcurrentImportsOfOneName) {
  Fixture f;
  // A second store on the same directory shows that the check holds between store objects, not
  // just between threads of one.
  auto second = std::move(*ingest::NewStore(f.dir.path()));
  IngestStore other(*second);
  for (int round = 0; round < 5; ++round) {
    std::string name = "race" + std::to_string(round);
    std::atomic<int> ok = 0, exists = 0;
    std::vector<std::jthread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&, t] {
        // Odd threads use the second store and even ones the first, three each.
        auto r = Import(t % 2 ? other : f.store, "nginx:access", name);
        if (r) ++ok;
        else if (Is(r.error(), ErrExists)) ++exists;
      });
    }
    // Destroying a jthread joins it, so both counters are final before they are read.
    threads.clear();
    EXPECT_EQ(ok.load(), 1) << name;
    // Six attempts less one success leave five; a failure of another kind would be counted in
    // neither and show up here.
    EXPECT_EQ(exists.load(), 5) << name;
  }
}

TEST(LibraryUpgrade, StateKeepAndTake) {
  Fixture f;
  // A copy of linux_secure (at version 4) taken at version 1.
  ASSERT_TRUE(Import(f.store, "linux_secure", "auth:copy"));
  auto st = f.Get("auth:copy");
  // Winding the version back makes a fresh copy look like an old import, and the changed
  // description stands for a local edit.
  st.Library->Version = 1;
  st.Description = "my own words";
  ASSERT_TRUE(f.ingest->SaveSourcetype(st));

  auto s = StateOf(f.Get("auth:copy"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Entry, "linux_secure");
  EXPECT_EQ(s->Imported, 1);
  EXPECT_EQ(s->Latest, 4);
  EXPECT_TRUE(s->Update);
  // Of versions 1 to 4, those above the imported 1 remain: 4, 3 and 2.
  ASSERT_EQ(s->Changes.size(), 3u);
  EXPECT_EQ(s->Changes[0].Version, 4);
  EXPECT_EQ(s->Changes[1].Version, 3);
  EXPECT_EQ(s->Changes[2].Version, 2);

  auto kept = Upgrade(f.store, "auth:copy", true);
  ASSERT_TRUE(kept.Status) << kept.Status.error().message();
  auto after = f.Get("auth:copy");
  EXPECT_EQ(after.Library->Version, 1);
  EXPECT_EQ(after.Library->Kept, 4);
  EXPECT_EQ(after.Description, "my own words");
  // Kept is now 4, equal to the latest, so no update is offered although the imported version is
  // still 1.
  EXPECT_FALSE(StateOf(after)->Update);
  // Keeping the copy silences the offer but does not block the upgrade: Pending compares the
  // imported version alone.
  auto pending = Pending(f.store, "auth:copy");
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->Next.Library->Version, 4);
  EXPECT_TRUE(textdiff::Changed(pending->Diff));

  auto taken = Upgrade(f.store, "auth:copy", false);
  ASSERT_TRUE(taken.Status);
  auto now = f.Get("auth:copy");
  EXPECT_EQ(now.Library->Version, 4);
  EXPECT_EQ(now.Library->Kept, 0);
  auto entry = *Find("linux_secure");
  ingest::Sourcetype want = entry.Sourcetype;
  want.Name = "auth:copy";
  want.Library = ingest::LibraryRef{.Name = "linux_secure", .Version = 4};
  // Comparing the whole definition proves that the local description is gone and nothing else of
  // the old copy stayed behind.
  EXPECT_EQ(now, want);
  auto up = Pending(f.store, "auth:copy");
  ASSERT_FALSE(up);
  EXPECT_TRUE(Is(up.error(), ErrUpToDate));
}

TEST(LibraryUpgrade, Refusals) {
  Fixture f;
  ASSERT_TRUE(f.ingest->SaveSourcetype({.Name = "mine", .Description = "x", .Decoder = "kv"}));
  auto p = Pending(f.store, "mine");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "the sourcetype was not imported from the library");
  // Built in but never imported, so it is not found among the custom sourcetypes.
  auto b = Pending(f.store, "syslog");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "no custom sourcetype syslog");
  auto u = Upgrade(f.store, "unknown", false);
  EXPECT_FALSE(u.Status);

  // A reference to an entry the library does not have: StateOf reports it as missing, while
  // Pending fails.
  ASSERT_TRUE(f.ingest->SaveSourcetype({.Name = "orphan",
                                        .Decoder = "kv",
                                        .Library = ingest::LibraryRef{.Name = "gone", .Version = 2}}));
  auto s = StateOf(f.Get("orphan"));
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->Missing);
  EXPECT_EQ(s->Latest, 0);
  EXPECT_FALSE(s->Update);
  auto gone = Pending(f.store, "orphan");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "no such library entry: gone");
  EXPECT_TRUE(Is(gone.error(), ErrNoSuchEntry));
  EXPECT_FALSE(StateOf(f.Get("mine")));
}

TEST(LibraryDiff, Lines) {
  ingest::Sourcetype a{.Name = "x", .Decoder = "kv", .VRL = ".a = 1\n.b = 2"};
  for (const auto& l : Diff(a, a)) EXPECT_EQ(l.op, " ") << l.text;
  auto b = a;
  b.VRL = ".a = 1\n.b = 3";
  // The reference differs too, but it must not appear in the diff.
  b.Library = ingest::LibraryRef{.Name = "x", .Version = 9};
  auto d = Diff(a, b);
  int changed = 0;
  for (const auto& l : d) {
    if (l.op == " ") continue;
    ++changed;
    EXPECT_TRUE(l.text.starts_with("    | ")) << l.text;
  }
  // One program line differs, which counts as one line removed and one added.
  EXPECT_EQ(changed, 2);
  EXPECT_EQ(lines(a), (std::vector<std::string>{"{", "  \"name\": \"x\",", "  \"decoder\": \"kv\",",
                                                "  \"vrl\":", "    | .a = 1", "    | .b = 2", "}"}));
  ingest::Sourcetype html{.Name = "h", .Regex = "<a>&"};
  EXPECT_EQ(lines(html)[2], "  \"regex\": \"<a>&\"");
}

}  // namespace
}  // namespace orvanel::ingest::library
