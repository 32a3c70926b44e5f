/*
 * Drives a Store over real files and judges it by returned values, by the raw text of the JSON
 * documents and by their versions. Each test builds its own Fixture, with a fresh directory and a
 * clock that stands still until moved, so stamps can be compared exactly. An unchanged version is
 * the proof that a call wrote nothing. Some tests go beneath the Store and write a document
 * through the backend directly, to see how broken content is handled.
 */
#include "internal/dashboard/store.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/auth/password.h"
#include "internal/state/files.h"
#include "internal/state/json_helpers.h"
#include "internal/testutil/testutil.h"

namespace orvanel::dashboard {
namespace {

// A files-backed store with a clock the test moves.
struct Fixture {
  // Throws because a gtest ASSERT cannot return from a constructor. The clock lambda holds this,
  // so a Fixture must stay where it was built.
  Fixture() : dir("dashstore") {
    auto f = state::OpenFiles(dir.path());
    if (!f) throw std::runtime_error(f.error().message());
    st = std::move(*f);
    store = std::make_unique<Store>(st);
    store->Now = [this] { return now; };
  }
  // Reads the file beneath the Store, so tests see the exact bytes; a missing file gives an empty
  // string.
  std::string file(std::string_view name) {
    std::ifstream in(dir / name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string version(std::string_view name) { return *st->Stat(name); }

  // Declared first and so destroyed last: the directory outlives the backend and the Store that
  // use it.
  testutil::TempDir dir;
  std::shared_ptr<state::Store> st;
  std::unique_ptr<Store> store;
  // The extra 456 microseconds show that stamps are cut to the millisecond: 00.123456 is stored as
  // 00.123.
  absl::Time now = absl::FromUnixMillis(1767225600123) + absl::Microseconds(456);
};

// A valid dashboard whose single panel, p1, is the one the embed tests link to. An empty id leaves
// the choice to Create.
Dashboard draft(std::string title, std::string id = "", std::string owner = "alice") {
  Dashboard d;
  d.ID = std::move(id);
  d.Title = std::move(title);
  d.Owner = std::move(owner);
  Panel p;
  p.ID = "p1";
  p.Type = "table";
  p.Title = "Top hosts";
  p.Query = "index=web | stats count by host";
  p.Layout = {0, 0, 6, 4};
  d.Panels.push_back(p);
  return d;
}

// Turns a refusal into text, so a failed comparison prints the reason instead of reading a missing
// value.
std::string idOf(const base::Result<Dashboard>& r) { return r ? r->ID : "error: " + r.error().message(); }

TEST(Store, SlugsTakeTheFirstFreeSuffix) {
  Fixture f;
  EXPECT_EQ(idOf(f.store->Create(draft("Web traffic"))), "web-traffic");
  EXPECT_EQ(idOf(f.store->Create(draft("Web traffic"))), "web-traffic-2");
  EXPECT_EQ(idOf(f.store->Create(draft("Web traffic"))), "web-traffic-3");
  // The search for a suffix starts again from the lowest, so a freed -2 is taken before -4.
  ASSERT_TRUE(f.store->Delete("web-traffic-2"));
  EXPECT_EQ(idOf(f.store->Create(draft("Web traffic"))), "web-traffic-2");
}

TEST(Store, SuffixedSlugsStayWithin64Characters) {
  Fixture f;
  // The slug of 70 letters is cut to 64. With a suffix the cut falls at 62, so that 62 + 2 is 64
  // again.
  const std::string title(70, 'a');
  EXPECT_EQ(idOf(f.store->Create(draft(title))), std::string(64, 'a'));
  EXPECT_EQ(idOf(f.store->Create(draft(title))), std::string(62, 'a') + "-2");
  EXPECT_EQ(idOf(f.store->Create(draft(title))), std::string(62, 'a') + "-3");
  // A cut that ends in a dash drops it: 62 characters ending "-" become 61.
  const std::string dashed = std::string(61, 'b') + " " + std::string(8, 'c');
  // The title has 61 + 1 + 8 = 70 characters and its space becomes a dash, so the 64 kept are the
  // b's, the dash and two c's. The suffixed form ends up 63 long.
  EXPECT_EQ(idOf(f.store->Create(draft(dashed))), std::string(61, 'b') + "-cc");
  EXPECT_EQ(idOf(f.store->Create(draft(dashed))), std::string(61, 'b') + "-2");
}

TEST(Store, ReservedAndBuiltinIds) {
  Fixture f;
  const std::string builtin = Builtins().front().ID;
  struct Case {
    std::string id;
    const base::Kind* create;  // null: created
  };
  // Only the bare word and the prefix with its dash are reserved; a letter or an underscore after
  // the word makes an ordinary id.
  const std::vector<Case> cases = {
      {"orvanel", &kErrReservedID},
      {"orvanel-x", &kErrReservedID},
      {builtin, &kErrReservedID},
      {"orvanelx", nullptr},
      {"orvanel_x", nullptr},
  };
  for (const auto& c : cases) {
    auto r = f.store->Create(draft("T", c.id));
    if (!c.create) {
      EXPECT_TRUE(r) << c.id << ": " << r.error().message();
      continue;
    }
    ASSERT_FALSE(r) << c.id;
    EXPECT_TRUE(r.error().Is(*c.create)) << c.id << ": " << r.error().message();
    // One error answers to three tests: its kind, the ValidationError type and the validation
    // category.
    EXPECT_NE(AsValidationError(r.error()), nullptr);
    EXPECT_EQ(base::CategoryOf(r.error()), base::Category::kValidation);
    EXPECT_EQ(r.error().message(), "id " + base::Quote(c.id) +
                                       ": ids starting with orvanel- are reserved for the built-in dashboards; "
                                       "leave the id empty or choose another");
  }
  // Create calls every such id reserved, but Update tells them apart: one that names a built-in
  // gets kErrBuiltinDashboard, any other kErrReservedID.
  EXPECT_TRUE(f.store->Update(draft("T", "orvanel-x"), base::kZeroTime).error().Is(kErrReservedID));
  auto u = f.store->Update(draft("T", builtin), base::kZeroTime);
  EXPECT_TRUE(u.error().Is(kErrBuiltinDashboard));
  EXPECT_FALSE(u.error().Is(kErrReservedID));
  EXPECT_TRUE(f.store->Delete(builtin).error().Is(kErrBuiltinDashboard));
  // Replace refuses with the same kinds and puts the offending id in front of the built-in
  // message.
  auto rb = f.store->Replace({draft("T", builtin)}, "root");
  EXPECT_TRUE(rb.error().Is(kErrBuiltinDashboard));
  EXPECT_EQ(rb.error().message(), builtin + ": a built-in dashboard cannot be changed or deleted; clone it to edit");
  EXPECT_TRUE(f.store->Replace({draft("T", "orvanel")}, "root").error().Is(kErrReservedID));
  // The loop above has already stored orvanelx, so this is a plain conflict and not a reserved id.
  EXPECT_TRUE(f.store->Create(draft("T", "orvanelx")).error().Is(kErrDashboardExists));
}

TEST(Store, UpdateKeepsOwnerAndCreationAndTestsTheVersion) {
  Fixture f;
  auto made = f.store->Create(draft("Web", "web"));
  ASSERT_TRUE(made);
  EXPECT_EQ(base::FormatRFC3339Nano(made->UpdatedAt), "2026-01-01T00:00:00.123Z");
  // The draft names no editor, so the owner is recorded as the one who made the change.
  EXPECT_EQ(made->UpdatedBy, "alice");

  // Same millisecond as the stored stamp: one millisecond later.
  Dashboard change = draft("Web 2", "web", "mallory");
  // The owner and creation time sent here must be ignored, while the editor's name is taken over.
  change.CreatedAt = absl::FromUnixSeconds(0);
  change.UpdatedBy = "bob";
  auto first = f.store->Update(change, made->UpdatedAt);
  ASSERT_TRUE(first) << first.error().message();
  // The clock has not moved, so a plain stamp would equal the old one and a stale reader would
  // still match. The stamp is pushed from .123 to .124 to keep versions distinct.
  EXPECT_EQ(first->UpdatedAt, made->UpdatedAt + absl::Milliseconds(1));
  EXPECT_EQ(first->Owner, "alice");
  EXPECT_EQ(first->CreatedAt, made->CreatedAt);
  EXPECT_EQ(first->UpdatedBy, "bob");
  EXPECT_EQ(f.store->Get("web")->Title, "Web 2");

  // The version the caller read is stale now; a zero since skips the test.
  f.now += absl::Seconds(5);
  auto stale = f.store->Update(change, made->UpdatedAt);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().Is(kErrDashboardChanged));
  EXPECT_EQ(base::CategoryOf(stale.error()), base::Category::kConflict);
  EXPECT_TRUE(f.store->Update(change, base::kZeroTime));
  // A zero since skips the version test but does not turn an update into a creation.
  EXPECT_TRUE(f.store->Update(draft("X", "nope"), base::kZeroTime).error().Is(kErrNoSuchDashboard));

  // A refused validation writes nothing.
  const std::string before = f.version("dashboards.json");
  Dashboard bad = change;
  bad.Title = "";
  EXPECT_NE(AsValidationError(f.store->Update(bad, base::kZeroTime).error()), nullptr);
  EXPECT_EQ(f.version("dashboards.json"), before);
}

TEST(Store, DocumentsKeepTheirLayout) {
  Fixture f;
  ASSERT_TRUE(f.store->Create(draft("Web", "web")));
  ASSERT_TRUE(f.store->Create(draft("Apps", "apps")));
  ASSERT_TRUE(f.store->SetFavorite("bob", "web", true));
  ASSERT_TRUE(f.store->SetFavorite("bob", "apps", true));
  // Adding a favourite twice must leave one entry in the list.
  ASSERT_TRUE(f.store->SetFavorite("bob", "apps", true));
  ASSERT_TRUE(f.store->SetFavorite("alice", "web", true));
  ASSERT_TRUE(f.store->SetHome("bob", "web"));
  // Byte for byte: accounts and ids are sorted, although bob came before alice and web before
  // apps.
  EXPECT_EQ(f.file("dashboard-favorites.json"),
            "{\n  \"alice\": [\n    \"web\"\n  ],\n  \"bob\": [\n    \"apps\",\n    \"web\"\n  ]\n}\n");
  EXPECT_EQ(f.file("dashboard-homes.json"), "{\n  \"bob\": \"web\"\n}\n");
  const std::string doc = f.file("dashboards.json");
  // The stored list is ordered as well; web was created first.
  EXPECT_LT(doc.find("\"id\": \"apps\""), doc.find("\"id\": \"web\""));
  EXPECT_NE(doc.find("  {\n    \"id\": \"apps\",\n    \"title\": \"Apps\",\n    \"owner\": \"alice\",\n"),
            std::string::npos)
      << doc;
  EXPECT_NE(doc.find("\"created_at\": \"2026-01-01T00:00:00.123Z\",\n    \"updated_at\": "
                     "\"2026-01-01T00:00:00.123Z\",\n    \"updated_by\": \"alice\"\n"),
            std::string::npos)
      << doc;
  EXPECT_EQ(*f.store->Favorites("bob"), (std::vector<std::string>{"apps", "web"}));
  EXPECT_FALSE(f.store->Favorites("carol")->has_value());

  // Taking away the last favourite removes the account's key rather than leaving an empty list.
  ASSERT_TRUE(f.store->SetFavorite("alice", "web", false));
  EXPECT_EQ(f.file("dashboard-favorites.json").find("alice"), std::string::npos);
  // An unknown id is refused even when the favourite is being switched off.
  EXPECT_TRUE(f.store->SetFavorite("bob", "nope", false).error().Is(kErrNoSuchDashboard));
  EXPECT_TRUE(f.store->SetHome("bob", "nope").error().Is(kErrNoSuchDashboard));
  // Built-in ids may stand among favourites.
  EXPECT_TRUE(f.store->SetFavorite("bob", Builtins().front().ID, true));
}

TEST(Store, DeletingTheLastDashboardForgetsItEverywhere) {
  Fixture f;
  ASSERT_TRUE(f.store->Create(draft("Web", "web")));
  ASSERT_TRUE(f.store->SetFavorite("bob", "web", true));
  ASSERT_TRUE(f.store->SetHome("bob", "web"));
  // A home on another dashboard, here a built-in, must survive the deletion below.
  ASSERT_TRUE(f.store->SetHome("carol", Builtins().front().ID));
  auto link = f.store->CreateEmbed("web", "p1", "alice");
  ASSERT_TRUE(link) << link.error().message();
  ASSERT_TRUE(f.store->Delete("web"));
  // Emptied documents stay as an empty list or object; they are neither removed nor set to null.
  EXPECT_EQ(f.file("dashboards.json"), "[]\n");
  EXPECT_EQ(f.file("dashboard-favorites.json"), "{}\n");
  EXPECT_EQ(f.file("dashboard-homes.json"), "{\n  \"carol\": \"" + Builtins().front().ID + "\"\n}\n");
  EXPECT_EQ(f.file("dashboard-embeds.json"), "[]\n");
  EXPECT_TRUE(f.store->FindEmbed(link->Token).error().Is(kErrNoSuchEmbed));
  EXPECT_EQ(*f.store->Home("bob"), "");
  EXPECT_TRUE(f.store->Delete("web").error().Is(kErrNoSuchDashboard));
}

TEST(Store, AnEmptyStoreListsTheBuiltinsByTitle) {
  Fixture f;
  auto list = f.store->List();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), Builtins().size());
  for (size_t i = 1; i < list->size(); ++i) EXPECT_LE((*list)[i - 1].Title, (*list)[i].Title);
  // The id z would sort late, so finding it in front shows that the title decides the order.
  ASSERT_TRUE(f.store->Create(draft("AAA first", "z")));
  list = f.store->List();
  EXPECT_EQ(list->front().ID, "z");
  EXPECT_FALSE(list->front().Builtin);
  EXPECT_TRUE(f.store->Get(Builtins().front().ID)->Builtin);
}

TEST(Store, IdsThatCouldNameFilesAreNotFound) {
  Fixture f;
  ASSERT_TRUE(f.store->Create(draft("Web", "web")));
  // The explicit length keeps the zero byte inside the id. Read as a C string it would end at
  // "web", which exists.
  for (std::string id : {std::string("../dashboards.json"), std::string("web/.."), std::string("web\0x", 5),
                         std::string(200, 'w'), std::string("")}) {
    EXPECT_TRUE(f.store->Get(id).error().Is(kErrNoSuchDashboard)) << id;
  }
}

TEST(Store, SetHomeEmptyWithoutAHomeWritesNothing) {
  Fixture f;
  ASSERT_TRUE(f.store->Create(draft("Web", "web")));
  ASSERT_TRUE(f.store->SetHome("bob", "web"));
  // Clearing a home that was never set must not rewrite the document, so its version has to stay
  // the same.
  const std::string v = f.version("dashboard-homes.json");
  ASSERT_TRUE(f.store->SetHome("carol", ""));
  EXPECT_EQ(f.version("dashboard-homes.json"), v);
  ASSERT_TRUE(f.store->SetHome("bob", ""));
  EXPECT_EQ(f.file("dashboard-homes.json"), "{}\n");
}

TEST(Store, ClearFavoritesForgetsFavouritesAndHome) {
  Fixture f;
  ASSERT_TRUE(f.store->Create(draft("Web", "web")));
  ASSERT_TRUE(f.store->SetFavorite("bob", "web", true));
  ASSERT_TRUE(f.store->SetFavorite("carol", "web", true));
  ASSERT_TRUE(f.store->SetHome("bob", "web"));
  ASSERT_TRUE(f.store->ClearFavorites("bob"));
  EXPECT_FALSE(f.store->Favorites("bob")->has_value());
  EXPECT_TRUE(f.store->Favorites("carol")->has_value());
  EXPECT_EQ(*f.store->Home("bob"), "");
  // dave has neither favourites nor a home, so there is nothing to forget and no write.
  const std::string v = f.version("dashboard-favorites.json");
  ASSERT_TRUE(f.store->ClearFavorites("dave"));
  EXPECT_EQ(f.version("dashboard-favorites.json"), v);
}

// Counts the writes that reach the files.
class countingStore : public state::Store {
 public:
  explicit countingStore(std::shared_ptr<state::Store> in) : in_(std::move(in)) {}
  base::Status Close() override { return in_->Close(); }
  base::Result<std::vector<std::string>> List(std::string_view p) override { return in_->List(p); }
  base::Result<state::Document> Read(std::string_view n) override { return in_->Read(n); }
  base::Status Remove(std::string_view n) override { return in_->Remove(n); }
  base::Result<std::string> Stat(std::string_view n) override { return in_->Stat(n); }
  base::Result<std::string> Write(std::string_view n, std::string_view d, std::string_view e) override {
    writes[std::string(n)]++;
    return in_->Write(n, d, e);
  }
  std::map<std::string, int> writes;

 private:
  std::shared_ptr<state::Store> in_;
};

TEST(Store, ReplaceKeepsOwnersDropsTheRestAndWritesOnce) {
  Fixture f;
  ASSERT_TRUE(f.store->Create(draft("Web", "web", "alice")));
  ASSERT_TRUE(f.store->Create(draft("Gone", "gone", "alice")));
  ASSERT_TRUE(f.store->SetFavorite("bob", "gone", true));
  ASSERT_TRUE(f.store->SetHome("bob", "gone"));
  ASSERT_TRUE(f.store->CreateEmbed("gone", "p1", "alice"));
  const absl::Time created = f.store->Get("web")->CreatedAt;
  // Moves the clock so that a kept creation time can be told from the stamp of the restore.
  f.now += absl::Hours(1);

  Dashboard web = draft("Web restored", "web", "mallory");
  web.CreatedAt = absl::FromUnixSeconds(5);
  // With no owner of its own, a new dashboard goes to the account doing the restore.
  Dashboard fresh = draft("New", "new", "");
  ASSERT_TRUE(f.store->Replace({web, fresh}, "root"));
  auto got = f.store->Get("web");
  EXPECT_EQ(got->Title, "Web restored");
  EXPECT_EQ(got->Owner, "alice");
  EXPECT_EQ(got->CreatedAt, created);
  EXPECT_EQ(got->UpdatedBy, "root");
  auto n = f.store->Get("new");
  EXPECT_EQ(n->Owner, "root");
  EXPECT_EQ(n->CreatedAt, n->UpdatedAt);
  EXPECT_TRUE(f.store->Get("gone").error().Is(kErrNoSuchDashboard));
  // The dropped dashboard takes its favourite, home and link along, just as Delete would.
  EXPECT_EQ(f.file("dashboard-favorites.json"), "{}\n");
  EXPECT_EQ(f.file("dashboard-homes.json"), "{}\n");
  EXPECT_EQ(f.file("dashboard-embeds.json"), "[]\n");

  // One id twice, or one invalid: nothing written.
  const std::string v = f.version("dashboards.json");
  // The whole list is checked before anything is stored: the repeat comes last here, and the
  // invalid entry below follows a valid one.
  auto twice = f.store->Replace({web, fresh, web}, "root");
  EXPECT_EQ(twice.error().message(), "dashboard \"web\" twice");
  Dashboard bad = draft("", "bad");
  auto invalid = f.store->Replace({web, bad}, "root");
  EXPECT_EQ(invalid.error().message(), "bad: title is empty");
  EXPECT_NE(AsValidationError(invalid.error()), nullptr);
  EXPECT_EQ(f.version("dashboards.json"), v);

  // Wraps the same backend, so this Replace also drops web and new; the final count is therefore
  // the 10000 plus the built-ins.
  auto counting = std::make_shared<countingStore>(f.st);
  Store big(counting);
  std::vector<Dashboard> many;
  for (int i = 0; i < 10000; ++i) many.push_back(draft(fmt::format("D {}", i), fmt::format("d{:05}", i)));
  ASSERT_TRUE(big.Replace(many, "root"));
  // The list goes out in a single write, not one for each dashboard.
  EXPECT_EQ(counting->writes["dashboards.json"], 1);
  EXPECT_EQ(big.List()->size(), 10000 + Builtins().size());
}

// ---- embed links and report states ----

std::string sha256sum(const std::string& text, const testutil::TempDir& dir) {
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // command reads it. The system tool gives a digest that does not depend on the program's own
  // hashing.
  std::ofstream(dir / "secret.txt") << text;
  std::string cmd = "sha256sum " + (dir / "secret.txt");
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[128] = {};
  // The first 64 characters of the output are the hex digest; the file name after them is left
  // out.
  size_t n = std::fread(buf, 1, 64, p);
  ::pclose(p);
  std::filesystem::remove(dir / "secret.txt");
  return std::string(buf, n);
}

TEST(Embeds, TokensDigestsAndTheLimit) {
  Fixture f;
  ASSERT_TRUE(f.store->Create(draft("Web", "web")));
  ASSERT_TRUE(f.store->Create(draft("Other", "other")));
  // A link on another dashboard must not use up one of web's 20 places.
  ASSERT_TRUE(f.store->CreateEmbed("other", "p1", "alice"));
  std::vector<NewEmbed> made;
  for (int i = 0; i < kMaxEmbeds; ++i) {
    auto e = f.store->CreateEmbed("web", "p1", "alice");
    ASSERT_TRUE(e) << i << ": " << e.error().message();
    made.push_back(*e);
  }
  auto over = f.store->CreateEmbed("web", "p1", "alice");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "a dashboard has at most 20 embed links; revoke one first");
  EXPECT_NE(AsValidationError(over.error()), nullptr);

  const NewEmbed& one = made.front();
  // 12 characters of id, a dot and 43 of secret make 56, so the secret begins at offset 13.
  EXPECT_EQ(one.Token.size(), 56u);
  EXPECT_TRUE(tokenShape(one.Token)) << one.Token;
  EXPECT_EQ(one.Token.substr(0, 13), one.Embed.ID + ".");
  EXPECT_EQ(one.Embed.Draws, 0);
  const std::string doc = f.file("dashboard-embeds.json");
  // A link that was never drawn carries the zero time, written as year 1.
  EXPECT_NE(doc.find("\"last_draw\": \"0001-01-01T00:00:00Z\""), std::string::npos);
  // The secret must not appear in any file under the store's directory. What is kept is the digest
  // of the secret part alone, not of the whole token.
  for (const auto& m : made) {
    const std::string secret = m.Token.substr(13);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(f.dir.path())) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path());
      std::stringstream ss;
      ss << in.rdbuf();
      EXPECT_EQ(ss.str().find(secret), std::string::npos) << entry.path();
    }
    EXPECT_EQ(m.Embed.Hash, sha256sum(secret, f.dir));
  }

  auto found = f.store->FindEmbed(one.Token);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->Panel, "p1");
  std::string wrong = one.Token;
  // Changes one character but keeps the shape, so the refusal has to come from comparing the
  // secret and not from the format check.
  wrong.back() = wrong.back() == 'A' ? 'B' : 'A';
  EXPECT_TRUE(f.store->FindEmbed(wrong).error().Is(kErrNoSuchEmbed));

  // A link can only be revoked through the dashboard it belongs to.
  EXPECT_TRUE(f.store->DeleteEmbed("other", one.Embed.ID).error().Is(kErrNoSuchEmbed));
  ASSERT_TRUE(f.store->DeleteEmbed("web", one.Embed.ID));
  EXPECT_TRUE(f.store->FindEmbed(one.Token).error().Is(kErrNoSuchEmbed));
  // Revoking one link frees its place, which brings the count back to 20.
  EXPECT_TRUE(f.store->CreateEmbed("web", "p1", "alice"));
  EXPECT_EQ(f.store->Embeds("web")->size(), 20u);
  EXPECT_EQ(f.store->Embeds("nope")->size(), 0u);

  EXPECT_EQ(f.store->CreateEmbed("web", "p9", "alice").error().message(), "panel \"p9\" does not exist");
  EXPECT_TRUE(f.store->CreateEmbed("nope", "p1", "alice").error().Is(kErrNoSuchDashboard));
  EXPECT_TRUE(f.store->CreateEmbed(Builtins().front().ID, "p1", "alice").error().Is(kErrBuiltinDashboard));

  // 00.123456 plus 2.5 seconds is 02.623456; the last draw is kept in whole seconds, hence 02.
  f.now += absl::Milliseconds(2500);
  ASSERT_TRUE(f.store->CountDraw(made[1].Embed.ID));
  auto drawn = f.store->FindEmbed(made[1].Token);
  EXPECT_EQ(drawn->Draws, 1);
  EXPECT_EQ(base::FormatRFC3339Nano(drawn->LastDraw), "2026-01-01T00:00:02Z");
  EXPECT_TRUE(f.store->CountDraw("000000000000").error().Is(kErrNoSuchEmbed));
}

TEST(Embeds, MalformedTokensAreRefusedBeforeAnythingIsRead) {
  Fixture f;
  // An unreadable document: only a token that could exist reaches it.
  ASSERT_TRUE(f.st->Write("dashboard-embeds.json", "not json", "*"));
  // The one accepted form is 12 lower-case hex digits, a dot and 43 letters, digits, dashes or
  // underscores. Each entry below breaks a single part of it, apart from the empty token.
  const std::string id = "0123456789ab", secret(43, 'A');
  const std::vector<std::string> refused = {
      "",
      id + secret,
      "." + secret,
      id + ".",
      "0123456789AB." + secret,
      "0123456789a." + secret,
      "0123456789abc." + secret,
      id + "." + std::string(42, 'A'),
      id + "." + std::string(44, 'A'),
      id + "." + std::string(42, 'A') + "=",
      id + "." + std::string(42, 'A') + "+",
      id + "." + std::string(42, 'A') + "/",
      id + "." + std::string(42, 'A') + std::string(1, '\0'),
  };
  for (const auto& t : refused) {
    auto r = f.store->FindEmbed(t);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kErrNoSuchEmbed)) << t << ": " << r.error().message();
  }
  // Well-formed tokens do reach the broken document and report it, which shows that the refusals
  // above came before any read.
  for (const auto& t : {id + "." + secret, id + "." + std::string(42, '-') + "_"}) {
    auto r = f.store->FindEmbed(t);
    EXPECT_FALSE(r.error().Is(kErrNoSuchEmbed)) << t;
    EXPECT_NE(r.error().message().find("dashboard-embeds.json is not valid JSON"), std::string::npos)
        << r.error().message();
  }
}

TEST(Embeds, UnreadableDocumentsAreNeverWrittenOver) {
  struct Case {
    std::string name;
    std::string content;
    bool readable;  // null reads as empty
  };
  // The 10 MB case is blank up to its last characters, so the fault shows only at the end of the
  // parse.
  const std::vector<Case> cases = {
      {"invalid JSON", "[{\"id\": ", false},
      {"an object where a list belongs", "{\"id\": \"x\"}", false},
      {"10 MB", "[" + std::string(10 << 20, ' ') + "{]", false},
      {"null", "null", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ASSERT_TRUE(f.store->Create(draft("Web", "web")));
    ASSERT_TRUE(f.st->Write("dashboard-embeds.json", c.content, "*"));
    // "[1]" parses as JSON but is a list where an object belongs, and it has to be refused like
    // broken text.
    ASSERT_TRUE(f.st->Write("dashboard-favorites.json", c.content == "null" ? "null" : "[1]", "*"));
    const std::string before = f.file("dashboard-embeds.json");
    auto draw = f.store->CountDraw("0123456789ab");
    auto fav = f.store->SetFavorite("bob", "web", true);
    auto list = f.store->Embeds("web");
    if (c.readable) {
      // A null document holds no links, so the draw finds nothing instead of reporting a read
      // error.
      EXPECT_TRUE(draw.error().Is(kErrNoSuchEmbed));
      EXPECT_TRUE(fav);
      EXPECT_TRUE(list && list->empty());
      continue;
    }
    std::vector<Embed> direct;
    // Reads the same document directly to learn the expected message; the Store has to pass that
    // error on unaltered.
    auto want = state::ReadJSON(*f.st, "dashboard-embeds.json", &direct);
    ASSERT_FALSE(want);
    EXPECT_EQ(draw.error().message(), want.error().message());
    EXPECT_EQ(list.error().message(), want.error().message());
    EXPECT_FALSE(fav);
    EXPECT_NE(fav.error().message().find("dashboard-favorites.json is not valid JSON"), std::string::npos);
    // Compared inside EXPECT_TRUE so that a mismatch does not print 10 MB of text.
    EXPECT_TRUE(f.file("dashboard-embeds.json") == before);
    EXPECT_EQ(f.file("dashboard-favorites.json"), "[1]");
    EXPECT_FALSE(f.store->CreateEmbed("web", "p1", "alice"));
    EXPECT_TRUE(f.file("dashboard-embeds.json") == before);
  }
}

TEST(Reports, MinutesAreClaimedOnceAndStatesReplaced) {
  Fixture f;
  const absl::Time m = absl::FromUnixSeconds(1767225600);
  std::vector<bool> got;
  // The same minute again is refused, a later one is taken, and going back to the first is refused
  // because the last claim is now 00:01.
  for (absl::Time t : {m, m, m + absl::Minutes(1), m}) got.push_back(*f.store->TakeReportMinute("web/r1", t));
  EXPECT_EQ(got, (std::vector<bool>{true, false, true, false}));
  // A claim alone creates the state: only last_due is set, and the run fields keep their zero
  // values.
  EXPECT_EQ(f.file("dashboard-reports.json"),
            "{\n  \"web/r1\": {\n    \"last_due\": \"2026-01-01T00:01:00Z\",\n"
            "    \"last_run\": \"0001-01-01T00:00:00Z\",\n    \"ok\": false\n  }\n}\n");
  ReportState earlier{.LastDue = m - absl::Hours(1), .LastRun = m, .OK = true, .Bytes = 1234};
  // Replaces the whole state, and so may move LastDue back. It now stands an hour before m, which
  // is why m can be claimed again below.
  ASSERT_TRUE(f.store->SetReportState("web/r1", earlier));
  auto states = f.store->ReportStates();
  ASSERT_TRUE(states);
  EXPECT_EQ(states->at("web/r1").LastDue, m - absl::Hours(1));
  EXPECT_EQ(states->at("web/r1").Bytes, 1234);
  EXPECT_TRUE(*f.store->TakeReportMinute("web/r1", m));
  // A deleted dashboard's report states stay.
  ASSERT_TRUE(f.store->Create(draft("Web", "web")));
  ASSERT_TRUE(f.store->Delete("web"));
  EXPECT_EQ(f.store->ReportStates()->size(), 1u);
}

}  // namespace
}  // namespace orvanel::dashboard
