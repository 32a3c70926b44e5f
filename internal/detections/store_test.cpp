/*
 * Runs the detection store over a file-backed state store in a temporary directory, with a real
 * saved-search store beside it. The tests go in through the store's public calls and then check
 * three places: the returned outcome or error, the detection document, and the saved search that
 * should follow it. Where a change must be refused, they also compare the document's version
 * before and after to show that nothing was written. The clock stands still, so stamps can be
 * checked exactly. Some tests write documents straight to the state store, to set up conditions
 * that the store's own calls would refuse or reach slowly.
 */
#include "internal/detections/store.h"

#include <array>

#include <gtest/gtest.h>

#include "internal/detections/mapping_rows.h"
#include "internal/state/files.h"
#include "internal/state/json_helpers.h"
#include "internal/testutil/testutil.h"

namespace orvanel::detections {
namespace {

// A constant key is enough here, as no test looks at encrypted data.
secrets::Key testKey() {
  std::array<uint8_t, secrets::kKeySize> raw;
  raw.fill(3);
  return secrets::Key::FromBytes(raw);
}

// The rule id is the same for every image and product, so a second import with other arguments
// replaces the stored detection instead of adding one. The windows text converts with the built-in
// rows; the macos text does not.
std::string whoami(std::string_view image = "\\whoami.exe", std::string_view product = "windows") {
  return fmt::format(R"(title: Whoami
id: 1e7d6d8a-e0de-5b72-fa2c-c950f5a8a5f3
name: whoami
tags: [attack.execution, attack.t1059]
logsource: {{product: {}, category: process_creation}}
detection:
  selection:
    Image|endswith: '{}'
  condition: selection
level: high
)",
                     product, image);
}

// There is no rule id, so imports match this rule by title. No built-in row maps product acme, so
// it converts only once the user's own rows do. The text ends at top level with a newline, which
// lets tests append a line such as "level: high" or put an "id:" line in front.
std::string acme(std::string_view title = "Acme Login") {
  return fmt::format(R"(title: {}
logsource: {{product: acme}}
detection:
  selection:
    user: root
  condition: selection
)",
                     title);
}

// The members are declared in the order they depend on each other. Destruction runs backwards, so
// store_ goes before the stores it points to, and the directory goes last.
class DetectionStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = state::OpenFiles(dir_.path());
    ASSERT_TRUE(f) << f.error().message();
    st_ = std::move(*f);
    ASSERT_TRUE(st_->Write(saved::kSeededDoc, "{\"version\": 5}\n", state::kAnyVersion));
    auto s = saved::OpenStore(st_.get(), testKey());
    ASSERT_TRUE(s) << s.error().message();
    saved_ = std::move(*s);
    store_ = std::make_unique<Store>(st_.get(), saved_.get(), [this] { return clock_; });
  }

  // Imports one rule and returns the id the store gave it, or an empty string when there was no
  // outcome. The outcome's action is checked against want, so a test that expects "unchanged" has
  // to say so.
  std::string importOne(const std::string& yaml, const std::string& want = "created") {
    ImportResult r = store_->Import({{.YAML = yaml, .Source = "test"}}, "ann", "");
    EXPECT_TRUE(r.Err) << r.Err.error().message();
    EXPECT_EQ(r.Outcomes.size(), 1u);
    if (r.Outcomes.empty()) return "";
    EXPECT_EQ(r.Outcomes[0].Action, want) << r.Outcomes[0].Error;
    return r.Outcomes[0].ID;
  }

  // Reads the detection first to send its current stamp, so the Update is not refused as stale and
  // what comes back depends on the change itself.
  UpdateResult enable(const std::string& id, bool on) {
    auto d = store_->Get(id);
    EXPECT_TRUE(d);
    return store_->Update(id, "ann", {.Enabled = on, .UpdatedAt = d ? d->UpdatedAt : base::kZeroTime});
  }

  // The version changes when the document is written, so equal values before and after a call show
  // that it wrote nothing. A missing document gives "?".
  std::string version(const std::string& id) { return st_->Stat("detections/" + id + ".json").value_or("?"); }

  testutil::TempDir dir_{"detections"};
  std::unique_ptr<state::Store> st_;
  std::unique_ptr<saved::Store> saved_;
  std::unique_ptr<Store> store_;
  // No test moves this clock. Two writes to one detection therefore see the same time, which is
  // the case where the store has to make the stamps differ itself.
  base::Time clock_ = absl::FromUnixMillis(1767225600000);
};

// Follows one detection through its life: imported off, turned on, off and on again, then replaced
// by a text that does not convert.
TEST_F(DetectionStore, ImportEnableDisableReplace) {
  std::string id = importOne(whoami());
  EXPECT_EQ(id, "whoami");
  importOne(whoami(), "unchanged");
  auto d = store_->Get(id);
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->Enabled);
  EXPECT_EQ(d->Source, "test");
  EXPECT_EQ(d->CreatedBy, "ann");
  // Importing alone creates no saved search; the search first appears when the detection is turned
  // on.
  EXPECT_TRUE(Is(saved_->Get("sigma-whoami"), saved::ErrNoSuchSearch));

  UpdateResult on = enable(id, true);
  ASSERT_TRUE(on.Err) << on.Err.error().message();
  auto s = saved_->Get("sigma-whoami");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_NE(s->Query.find("whoami.exe"), std::string::npos);
  // No schedule was set, so this is the default of every 15 minutes.
  EXPECT_EQ(s->Schedule->Cron, "*/15 * * * *");
  EXPECT_TRUE(s->Schedule->Enabled);
  EXPECT_EQ(s->Detection, "whoami");
  EXPECT_EQ(s->Attack, (std::vector<std::string>{"attack.execution", "attack.t1059"}));

  UpdateResult off = enable(id, false);
  ASSERT_TRUE(off.Err);
  s = saved_->Get("sigma-whoami");
  ASSERT_TRUE(s);
  // Turning the detection off pauses its search and does not delete it, so the schedule is still
  // there when it is turned on again.
  EXPECT_FALSE(s->Schedule->Enabled);
  EXPECT_EQ(s->Schedule->Cron, "*/15 * * * *");
  // On again, so that the import below hits an enabled detection and has something to turn off.
  ASSERT_TRUE(enable(id, true).Err);

  // A new text on the macOS logsource, which no built-in row maps.
  ImportResult r = store_->Import({{.YAML = whoami("/whoami", "macos")}}, "bob", "");
  ASSERT_TRUE(r.Err);
  ASSERT_EQ(r.Outcomes.size(), 1u);
  // A text that does not convert is still stored, and the import itself reports success. The
  // reason the detection went off is in the outcome's Error, although the Action is "replaced".
  EXPECT_EQ(r.Outcomes[0].Action, "replaced");
  EXPECT_FALSE(r.Outcomes[0].Enabled);
  EXPECT_TRUE(r.Outcomes[0].Error.starts_with("disabled: the new text does not convert: ")) << r.Outcomes[0].Error;
  d = store_->Get(id);
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->Enabled);
  EXPECT_EQ(d->UpdatedBy, "bob");
  s = saved_->Get("sigma-whoami");
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->Schedule->Enabled);
  EXPECT_NE(s->Query.find("whoami.exe"), std::string::npos) << "the paused search keeps its last query";
}

TEST_F(DetectionStore, ImportMatchesByIDOrByTitleWithoutRegardToCase) {
  std::string id = importOne(acme("Acme Login"));
  EXPECT_EQ(id, "acme-login");
  // Besides the title's case, the added level line makes the text differ. With identical text the
  // outcome would be "unchanged" rather than "replaced".
  ImportResult r = store_->Import({{.YAML = acme("ACME login") + "level: high\n"}}, "ann", "");
  ASSERT_EQ(r.Outcomes.size(), 1u);
  EXPECT_EQ(r.Outcomes[0].Action, "replaced");
  EXPECT_EQ(r.Outcomes[0].ID, id);
  // The same title with a rule id is another rule: a new id beside it.
  std::string other = importOne("id: 5b0f4b62-0a48-4a52-9d8a-6f4a3a1e2c11\n" + acme("Acme Login"));
  // The title gives "acme-login" again, which is taken, so the first free number is added.
  EXPECT_EQ(other, "acme-login-2");
  // Two id-less rules of one import with one title are two rules: the second
  // takes the next free id, and neither is lost.
  r = store_->Import({{.YAML = acme("Fresh")}, {.YAML = acme("fresh") + "level: low\n"}, {.YAML = "x: ["}}, "ann", "");
  ASSERT_EQ(r.Outcomes.size(), 3u);
  EXPECT_EQ(r.Outcomes[0].Action, "created");
  EXPECT_EQ(r.Outcomes[0].ID, "fresh");
  EXPECT_EQ(r.Outcomes[1].Action, "created");
  EXPECT_EQ(r.Outcomes[1].ID, "fresh-2");
  // "x: [" is an unclosed YAML list. It fails on its own with an empty id, and the two rules
  // before it are kept.
  EXPECT_EQ(r.Outcomes[2].Action, "failed");
  EXPECT_EQ(r.Outcomes[2].ID, "");
  EXPECT_TRUE(store_->Get("fresh") && store_->Get("fresh-2"));
  // Against a stored one, the first rule of that title replaces it and a
  // second of the same import is new beside it.
  r = store_->Import({{.YAML = acme("ACME LOGIN") + "level: low\n"}, {.YAML = acme("acme login") + "level: critical\n"}},
                     "ann", "");
  ASSERT_EQ(r.Outcomes.size(), 2u);
  EXPECT_EQ(r.Outcomes[0].Action, "replaced");
  EXPECT_EQ(r.Outcomes[0].ID, id);
  EXPECT_EQ(r.Outcomes[1].Action, "created");
  // "acme-login-2" already belongs to the rule with an id, so the next free one is 3.
  EXPECT_EQ(r.Outcomes[1].ID, "acme-login-3");
}

// First come changes that must be refused without a write, then one good change, then the same old
// stamp used again.
TEST_F(DetectionStore, UpdateChecks) {
  std::string id = importOne(whoami());
  auto d = store_->Get(id);
  ASSERT_TRUE(d);
  // All the cases share this stamp. It stays current because none of them may write the document.
  const base::Time loaded = d->UpdatedAt;
  struct Case {
    std::string name;
    Change change;
    std::string err;
  };
  // One character over the limit of 4000.
  std::string long_notes(4001, 'n');
  std::vector<Case> cases = {
      {"every 7", {.Settings = Settings{.Every = 7}}, "the schedule is every 5, 10, 15, 30 or 60 minutes, 4 hours or a day"},
      {"long notes", {.Notes = long_notes}, "the notes are longer than 4000 characters"},
      {"webhook action", {.Actions = std::vector<saved::Action>{{.Type = "webhook", .URL = "https://h.example/x"}}},
       "a rule's panel sets its chat and paging actions; a webhook action is set on its saved search's page"},
      {"bad text", {.YAML = std::string("a: b\n---\nc: d\n")}, "one rule at a time: this text holds 2 documents"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string before = version(id);
    Change ch = c.change;
    ch.UpdatedAt = loaded;
    UpdateResult r = store_->Update(id, "ann", ch);
    ASSERT_FALSE(r.Err);
    EXPECT_NE(AsValidationError(r.Err.error()), nullptr);
    EXPECT_EQ(r.Err.error().message(), c.err);
    // Detection is set only once the document is written, so it must be empty after a refusal.
    EXPECT_FALSE(r.Detection);
    EXPECT_EQ(version(id), before);
  }

  // The current stamp, a clock that has not moved: one millisecond later.
  UpdateResult ok = store_->Update(id, "cy", {.Notes = std::string("  seen  "), .UpdatedAt = loaded});
  ASSERT_TRUE(ok.Err) << ok.Err.error().message();
  // The clock still shows the time of the import, so using it unchanged would give the old stamp
  // again and the next stale Update would pass. The store moves one millisecond past the last
  // stamp instead.
  EXPECT_EQ(ok.Detection->UpdatedAt, loaded + absl::Milliseconds(1));
  EXPECT_EQ(ok.Detection->Notes, "seen");
  EXPECT_EQ(ok.Detection->UpdatedBy, "cy");

  // The stamp is now one millisecond behind, and that is enough to be refused.
  UpdateResult stale = store_->Update(id, "ann", {.Enabled = true, .UpdatedAt = loaded});
  ASSERT_FALSE(stale.Err);
  EXPECT_TRUE(Is(stale.Err.error(), ErrDetectionChanged));

  // The id becomes part of a document name, "detections/<id>.json". An id with a path in it is
  // answered like an unknown one.
  EXPECT_TRUE(Is(store_->Update("../x", "ann", {}).Err.error(), ErrNoSuchDetection));
  EXPECT_TRUE(Is(store_->Update("nope", "ann", {}).Err.error(), ErrNoSuchDetection));
}

// The import is accepted although no row maps product acme; the conversion is enforced when the
// rule is turned on.
TEST_F(DetectionStore, TurningOnARuleThatDoesNotConvertIsRefused) {
  std::string id = importOne(acme());
  std::string before = version(id);
  UpdateResult r = enable(id, true);
  ASSERT_FALSE(r.Err);
  const RefusedError* refused = AsRefusedError(r.Err.error());
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->Title, "Acme Login");
  EXPECT_FALSE(refused->Problems.empty());
  EXPECT_TRUE(r.Err.error().message().starts_with("Acme Login cannot run here: "));
  // The refusal comes before any write: the document keeps its version, and no saved search is
  // left behind.
  EXPECT_EQ(version(id), before);
  EXPECT_TRUE(Is(saved_->Get(SearchID(id)), saved::ErrNoSuchSearch));
}

TEST_F(DetectionStore, ActionsSyncKeepsTheSearchsOwnActions) {
  std::string id = importOne(whoami());
  ASSERT_TRUE(enable(id, true).Err);
  auto s = saved_->Get("sigma-whoami");
  ASSERT_TRUE(s);
  // The email action is added on the saved search itself, so the detection document knows nothing
  // of it and a later sync could overwrite it.
  s->Alert->Actions.push_back(saved::Action{.Type = "email", .To = {"soc@example.com"}});
  ASSERT_TRUE(saved_->Update(*s, base::kZeroTime));
  // A plain change syncs and keeps the edited list.
  auto d = store_->Get(id);
  ASSERT_TRUE(store_->Update(id, "ann", {.Settings = Settings{.Every = 30}, .UpdatedAt = d->UpdatedAt}).Err);
  s = saved_->Get("sigma-whoami");
  // The two are the index action the search was created with and the email added above. This
  // change gave no Actions, so the list stays as it was while the schedule follows the new
  // setting.
  ASSERT_EQ(s->Alert->Actions.size(), 2u);
  EXPECT_EQ(s->Schedule->Cron, "*/30 * * * *");
  // Actions given: the chat ones are replaced, the others stay in order.
  d = store_->Get(id);
  UpdateResult r = store_->Update(
      id, "ann",
      {.Actions = std::vector<saved::Action>{{.Type = "slack", .Destination = "sec"}}, .UpdatedAt = d->UpdatedAt});
  ASSERT_TRUE(r.Err) << r.Err.error().message();
  s = saved_->Get("sigma-whoami");
  // The list had no chat action to replace, so slack goes at the end, behind the two that are
  // kept.
  ASSERT_EQ(s->Alert->Actions.size(), 3u);
  EXPECT_EQ(s->Alert->Actions[0].Type, "index");
  EXPECT_EQ(s->Alert->Actions[1].Type, "email");
  EXPECT_EQ(s->Alert->Actions[2].Type, "slack");
}

TEST_F(DetectionStore, BuiltinsAndDelete) {
  // The registration is made through a free function rather than through store_. Registering the
  // same ID again below takes the place of the first one.
  RegisterBuiltin(Builtin{.ID = "store-test-intel", .Kind = "intel", .Title = "Indicator match", .Level = "high",
                          .Query = [](const Detection&) {
                            return std::pair<std::string, std::vector<std::string>>{"index=ioc", {}};
                          }});
  ASSERT_TRUE(store_->EnsureBuiltins("orvanel"));
  auto b = store_->Get("store-test-intel");
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->Enabled);
  EXPECT_EQ(b->Source, "built in");
  std::string v = version("store-test-intel");
  ASSERT_TRUE(store_->EnsureBuiltins("orvanel"));
  // A second run with the same registration must not write. Otherwise each call would give the
  // document a new version and make other writers' copies stale.
  EXPECT_EQ(version("store-test-intel"), v);

  // A changed text of the registrant refreshes the document and keeps the
  // user's settings.
  ASSERT_TRUE(store_->Update("store-test-intel", "ann", {.Settings = Settings{.Every = 30}}).Err);
  RegisterBuiltin(Builtin{.ID = "store-test-intel", .Kind = "intel", .Title = "Indicator hit", .Level = "high",
                          .Query = [](const Detection&) {
                            return std::pair<std::string, std::vector<std::string>>{"index=ioc", {}};
                          }});
  ASSERT_TRUE(store_->EnsureBuiltins("orvanel"));
  b = store_->Get("store-test-intel");
  // The title follows the new registration, while the 30 minutes set by the user stay.
  EXPECT_EQ(b->Title, "Indicator hit");
  EXPECT_EQ(b->Settings.Every, 30);
  // The first title is registered again because the messages checked below contain it.
  RegisterBuiltin(Builtin{.ID = "store-test-intel", .Kind = "intel", .Title = "Indicator match", .Level = "high",
                          .Query = [](const Detection&) {
                            return std::pair<std::string, std::vector<std::string>>{"index=ioc", {}};
                          }});
  ASSERT_TRUE(store_->EnsureBuiltins("orvanel"));

  UpdateResult text = store_->Update("store-test-intel", "ann", {.YAML = whoami()});
  ASSERT_FALSE(text.Err);
  // The text is refused because the query of a built-in detection comes from its registered Query
  // function, as the check on "index=ioc" below shows.
  EXPECT_EQ(text.Err.error().message(), "Indicator match is built in; its search comes from its settings");
  // No UpdatedAt is given, and the change goes through although the document was written several
  // times since it was created: the stale check applies only when a stamp is sent.
  UpdateResult set = store_->Update("store-test-intel", "ann", {.Settings = Settings{.Every = 60}, .Enabled = true});
  ASSERT_TRUE(set.Err) << set.Err.error().message();
  EXPECT_EQ(saved_->Get("sigma-store-test-intel")->Query, "index=ioc");

  auto del = store_->Delete("store-test-intel");
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().message(), "Indicator match is built in: turn it off rather than delete it");

  std::string id = importOne(whoami());
  ASSERT_TRUE(enable(id, true).Err);
  ASSERT_TRUE(store_->Delete(id));
  EXPECT_TRUE(Is(store_->Get(id), ErrNoSuchDetection));
  // Deleting the detection removes its saved search too, unlike turning it off, which only pauses
  // the search.
  EXPECT_TRUE(Is(saved_->Get("sigma-whoami"), saved::ErrNoSuchSearch));
  EXPECT_TRUE(Is(store_->Delete(id), ErrNoSuchDetection));
}

// One unreadable document fails the whole list, and the error begins with its name so that it can
// be found.
TEST_F(DetectionStore, ListNamesADocumentThatIsNotJSON) {
  importOne(whoami());
  ASSERT_TRUE(st_->Write("detections/bad.json", "{nope", state::kAnyVersion));
  auto all = store_->List();
  ASSERT_FALSE(all);
  EXPECT_TRUE(all.error().message().starts_with("detections/bad.json: ")) << all.error().message();
}

TEST_F(DetectionStore, ListSortsByTitleThenID) {
  for (std::string t : {"beta", "Alpha", "alpha", "Gamma"}) {
    // The added digit is 1 only for a title starting with a capital A, so "Alpha" gets the id
    // alpha1 and "alpha" gets alpha0.
    Detection d{.ID = base::ToLower(t) + std::to_string(t[0] == 'A'), .Title = t};
    ASSERT_TRUE(state::Put(*st_, "detections/" + d.ID + ".json", d));
  }
  // A document that parses but has no ID is left out of the list without an error.
  ASSERT_TRUE(state::Put(*st_, "detections/noid.json", Detection{.Title = "no id"}));
  auto all = store_->List();
  ASSERT_TRUE(all);
  std::vector<std::string> ids;
  for (const auto& d : *all) ids.push_back(d.ID);
  // "Alpha" and "alpha" count as the same title, so the id decides and alpha0 comes first although
  // it was written later. Sorting by bytes would put Alpha and Gamma ahead of both lower-case
  // titles.
  EXPECT_EQ(ids, (std::vector<std::string>{"alpha0", "alpha1", "beta0", "gamma0"}));
}

TEST_F(DetectionStore, ThreeThousandDetectionsAtMost) {
  // Stops one short of the limit: 2999 documents here, and the import below adds the 3000th.
  // Writing them directly avoids that many imports.
  for (size_t i = 0; i + 1 < kMaxDetections; ++i) {
    Detection d{.ID = fmt::format("made-{}", i), .Title = fmt::format("Made {}", i)};
    ASSERT_TRUE(state::Put(*st_, "detections/" + d.ID + ".json", d));
  }
  std::string id = importOne(whoami());
  ImportResult r = store_->Import({{.YAML = acme("One too many")}, {.YAML = whoami()},
                                   {.YAML = whoami("\\who.exe")}},
                                  "ann", "");
  ASSERT_TRUE(r.Err);
  ASSERT_EQ(r.Outcomes.size(), 3u);
  // Only a rule that would add a detection fails at the limit. The other two match the stored
  // whoami, so the count does not grow, and they go through after the failure before them.
  EXPECT_EQ(r.Outcomes[0].Action, "failed");
  EXPECT_EQ(r.Outcomes[0].Title, "One too many");
  EXPECT_EQ(r.Outcomes[0].Error, "this engine holds at most 3000 detections");
  EXPECT_EQ(r.Outcomes[1].Action, "unchanged");
  EXPECT_EQ(r.Outcomes[2].Action, "replaced");
}

TEST_F(DetectionStore, OwnRows) {
  std::string id = importOne(acme());
  auto rows = store_->OwnRows();
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());

  // One row over the limit of 500. The rows are also copies of each other, and the message checked
  // below shows that the count is tested before duplicates.
  std::vector<sigma::Mapping> many(501, sigma::Mapping{.Product = "x", .Search = "sourcetype=x"});
  auto st = store_->SetOwnRows(many, "ann");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "at most 500 rows of your own");
  st = store_->SetOwnRows({{.Product = "Acme", .Search = "sourcetype=acme"},
                           {.Product = " acme ", .Search = "sourcetype=acme2"}},
                          "ann");
  ASSERT_FALSE(st);
  // Products are compared without case or surrounding spaces, so "Acme" and " acme " are the same
  // product.
  EXPECT_EQ(st.error().message(), "two rows for product acme");
  // Both refusals came before the write, so the mapping document does not exist yet.
  EXPECT_TRUE(Is(st_->Read(kMappingDoc), state::kErrNoSuchDocument));

  ASSERT_TRUE(store_->SetOwnRows({{.Product = "acme", .Search = "sourcetype=acme"}}, "ann"));
  auto d = store_->Get(id);
  // The same rule could not be converted with the built-in rows alone; the new acme row is what
  // makes this succeed.
  ASSERT_TRUE(store_->Update(id, "ann", {.Enabled = true, .UpdatedAt = d->UpdatedAt}).Err);
  EXPECT_NE(saved_->Get(SearchID(id))->Query.find("sourcetype=acme"), std::string::npos);

  // An empty list would remove the row that the enabled rule needs, so the whole change is refused
  // and the stored row stays.
  st = store_->SetOwnRows({}, "ann");
  ASSERT_FALSE(st);
  EXPECT_NE(AsValidationError(st.error()), nullptr);
  EXPECT_TRUE(st.error().message().starts_with("with these rows these enabled rules would not convert: Acme Login ("))
      << st.error().message();
  EXPECT_EQ(store_->OwnRows()->size(), 1u);

  ASSERT_TRUE(store_->SetOwnRows({{.Product = "acme", .Search = "sourcetype=acme_v2"}}, "cy"));
  auto s = saved_->Get(SearchID(id));
  // Changing a row reaches the saved searches of enabled detections at once, under the name of the
  // user who changed the row.
  EXPECT_NE(s->Query.find("sourcetype=acme_v2"), std::string::npos) << s->Query;
  EXPECT_EQ(s->UpdatedBy, "cy");

  // Off, the rule no longer holds the rows back; the empty list stays [].
  d = store_->Get(id);
  ASSERT_TRUE(store_->Update(id, "ann", {.Enabled = false, .UpdatedAt = d->UpdatedAt}).Err);
  ASSERT_TRUE(store_->SetOwnRows({}, "ann"));
  EXPECT_EQ(st_->Read(kMappingDoc)->data, "[]\n");
  // With no rows of the user's own, the table is the built-in rows and nothing more.
  EXPECT_EQ(store_->Table()->Rows.size(), sigma::Builtin().size());
}

// An app's rule is stored under the id the app gives, not one made from the title, and it starts
// off like an imported one.
TEST_F(DetectionStore, InstallFromApp) {
  ASSERT_TRUE(store_->InstallFromApp("app-whoami", whoami(), "winpack", "orvanel"));
  auto d = store_->Get("app-whoami");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Source, "app winpack");
  EXPECT_EQ(d->App, "winpack");
  EXPECT_FALSE(d->Enabled);
  ASSERT_TRUE(enable("app-whoami", true).Err);
  // A new version that no longer converts turns it off without an error.
  ASSERT_TRUE(store_->InstallFromApp("app-whoami", whoami("/x", "macos"), "winpack", "orvanel"));
  d = store_->Get("app-whoami");
  // Unlike an Update by a user, a new app version is not refused when it stops converting. The
  // text is taken, and the detection and its schedule go off.
  EXPECT_FALSE(d->Enabled);
  EXPECT_FALSE(saved_->Get("sigma-app-whoami")->Schedule->Enabled);
  EXPECT_FALSE(store_->InstallFromApp("../x", whoami(), "winpack", "orvanel"));
}

TEST_F(DetectionStore, ResyncOneTurnsOffWhatNoLongerConverts) {
  std::string id = importOne(acme());
  ASSERT_TRUE(store_->SetOwnRows({{.Product = "acme", .Search = "sourcetype=acme"}}, "ann"));
  ASSERT_TRUE(enable(id, true).Err);
  // The rows go away behind the store's back.
  ASSERT_TRUE(st_->Write(kMappingDoc, "[]\n", state::kAnyVersion));
  auto st = store_->ResyncOne(id, "orvanel");
  // SetOwnRows would have refused to drop a row in use, which is why the document was overwritten
  // directly. The error reports the problem, but the detection has already been turned off, as the
  // next checks show.
  ASSERT_FALSE(st);
  EXPECT_NE(AsRefusedError(st.error()), nullptr);
  EXPECT_FALSE(store_->Get(id)->Enabled);
  EXPECT_FALSE(saved_->Get(SearchID(id))->Schedule->Enabled);
  // Now that the detection is off, it no longer has to convert, so the same call succeeds.
  EXPECT_TRUE(store_->ResyncOne(id, "orvanel"));
}

// The name is what a correlation refers to. There is no rule id, so an import with another image
// or product still matches by its title, such as "Base recon_a", and replaces the stored rule.
std::string named(std::string_view name, std::string_view image, std::string_view product = "windows") {
  return fmt::format(R"(title: Base {0}
name: {0}
logsource: {{product: {2}, category: process_creation}}
detection:
  selection:
    Image|endswith: '{1}'
  condition: selection
)",
                     name, image, product);
}

// A correlation has no logsource or detection of its own. It can convert only while rules with
// these two names are stored and convert themselves.
const std::string kCorrelation = R"(title: Recon Burst
name: recon_burst
correlation:
  type: temporal
  rules: [recon_a, recon_b]
  group-by: [host]
  timespan: 10m
level: high
)";

// Breaks a rule that an enabled correlation needs in three ways: by Update, by Delete and by
// Import. The first two are refused, while the import goes through and turns the correlation off.
TEST_F(DetectionStore, CorrelationDependents) {
  std::string a = importOne(named("recon_a", "\\whoami.exe"));
  std::string b = importOne(named("recon_b", "\\ipconfig.exe"));
  std::string c = importOne(kCorrelation);
  auto loaded = store_->Get(c);
  UpdateResult on = store_->Update(c, "ann", {.Enabled = true, .UpdatedAt = loaded->UpdatedAt});
  // recon_a and recon_b were imported and never turned on. The correlation needs them to exist and
  // convert, not to be enabled.
  ASSERT_TRUE(on.Err) << on.Err.error().message();
  EXPECT_TRUE(saved_->Get(SearchID(c))->Schedule->Enabled);

  // Through Update: refused, naming the correlation; nothing written.
  std::string before = version(a);
  UpdateResult broke = store_->Update(a, "ann", {.YAML = named("recon_a", "/x", "macos")});
  // recon_a is off, so its own text would be free to stop converting. The refusal comes only from
  // the enabled correlation that names it.
  ASSERT_FALSE(broke.Err);
  EXPECT_NE(AsValidationError(broke.Err.error()), nullptr);
  EXPECT_TRUE(broke.Err.error().message().starts_with(
      "with this change these correlation rules that are on would not run: Recon Burst ("))
      << broke.Err.error().message();
  EXPECT_EQ(version(a), before);

  // Deleting a rule an enabled correlation names is refused.
  auto del = store_->Delete(b);
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().message(), "Base recon_b is named by correlation rules that are on: Recon Burst; turn them off first");

  // Through Import: the correlation is turned off and reported.
  ImportResult r = store_->Import({{.YAML = named("recon_a", "/x", "macos")}}, "ann", "");
  ASSERT_TRUE(r.Err) << r.Err.error().message();
  // One rule went in and two outcomes come back: the second reports the correlation that was
  // turned off as a result.
  ASSERT_EQ(r.Outcomes.size(), 2u);
  EXPECT_EQ(r.Outcomes[0].Action, "replaced");
  EXPECT_EQ(r.Outcomes[1].Action, "disabled");
  EXPECT_EQ(r.Outcomes[1].Title, "Recon Burst");
  EXPECT_EQ(r.Outcomes[1].Error, "turned off: a rule this correlation names changed, and it no longer converts");
  EXPECT_FALSE(store_->Get(c)->Enabled);
  EXPECT_FALSE(saved_->Get(SearchID(c))->Schedule->Enabled);

  // Named only by a correlation that is off: the delete goes through.
  EXPECT_TRUE(store_->Delete(b));
}

// Neither named rule is stored here. The import still succeeds, but converting the correlation
// gives problems and no query, so no half-built search can be run.
TEST_F(DetectionStore, CorrelationsWaitForTheCompiler) {
  std::string c = importOne(kCorrelation);
  sigma::Result r = Convert(*store_->Table(), *store_->List(), *store_->Get(c));
  ASSERT_FALSE(r.Problems.empty());
  EXPECT_TRUE(r.Query.empty());
}

}  // namespace
}  // namespace orvanel::detections
