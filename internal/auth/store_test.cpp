/*
 * Exercises the accounts store over a files backend in a temporary directory, through its public
 * operations and by planting or reading the documents underneath. The main store reaches the files
 * through a wrapper that counts reads, writes and listings, runs code just before a chosen write,
 * or fails a version check; a second engine is another store with its own backend on the same
 * directory. The stores the fixture opens read their time from now_, so lifetimes and lockouts are
 * checked to the second, and their side errors collect in errors_. The last test stands apart: it
 * runs in a child process, on the wall clock, with a directory of its own.
 */
#include "internal/auth/store.h"

#include <gtest/gtest.h>

#include "internal/auth/testing_test.h"

namespace orvanel::auth {
namespace {

using testing::Hooked;
using testing::ReadDoc;
using testing::TempDir;
using Strings = std::vector<std::string>;

// Twenty-one characters, so it meets the minimum of 12 that a password not marked temporary must
// have.
constexpr std::string_view kPassword = "correct-horse-battery";
// A whole second in UTC, so the stored text can be compared literally (2026-01-01T08:00:00Z) and
// the limits fall on round times: a session made now ends at 20:00 by its 12 hours.
const base::Time kEight = absl::FromCivil(absl::CivilSecond(2026, 1, 1, 8, 0, 0),
                                          absl::UTCTimeZone());

// Tests go through store_ for the behaviour and through files_ for what is on disk. Work done
// directly on files_ passes by the wrapper, so it neither counts as a read or write nor sets off a
// hook.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = dir_.path() + "/data";
    files_ = std::move(*state::OpenFiles(data_));
    hooked_ = std::make_unique<Hooked>(*files_);
    store_ = OpenOn(*hooked_);
  }

  // The clock and the error list are set only once OpenStore has returned, so whatever opening
  // judges by time goes by the wall clock. A failed opening is reported here and gives null. Both
  // callbacks hold this fixture, so a store from here must not be used after it.
  std::unique_ptr<Store> OpenOn(state::Store& st) {
    auto s = OpenStore(st);
    EXPECT_TRUE(s) << s.error().message();
    if (!s) return nullptr;
    (*s)->Now = [this] { return now_; };
    (*s)->OnError = [this](const base::Error& e) { errors_.push_back(e.message()); };
    return std::move(*s);
  }
  // Another engine over the same data directory, with its own backend.
  std::unique_ptr<Store> OtherEngine() {
    // The store only refers to its backend, so the fixture keeps it: the returned store is a local
    // of the test and goes first.
    others_.push_back(std::move(*state::OpenFiles(data_)));
    return OpenOn(*others_.back());
  }
  // A failed ASSERT leaves only this helper, not the test that called it; the test goes on with
  // the failure recorded. The password is given as not temporary, so its length is checked too.
  void MustCreate(Store& s, std::string_view name, std::string_view role = "user") {
    auto u = s.CreateUser(name, "", role, kPassword, false);
    ASSERT_TRUE(u) << u.error().message();
  }
  // Reads past the wrapper, so looking at a document does not disturb the counts a test compares.
  std::string Doc(std::string_view name) { return ReadDoc(*files_, name); }
  std::string Err(const base::Error& e) { return e.message(); }

  // The order matters for destruction, which runs backwards: the store goes before the wrapper it
  // calls, the wrapper before the files it wraps, and the directory last.
  TempDir dir_;
  std::string data_;
  std::unique_ptr<state::Files> files_;
  std::vector<std::unique_ptr<state::Files>> others_;
  std::unique_ptr<Hooked> hooked_;
  std::unique_ptr<Store> store_;
  base::Time now_ = kEight;
  // Messages from each store opened by OpenOn, the other engines' included, in the order they were
  // reported.
  std::vector<std::string> errors_;
};

// ---- frame ----

TEST_F(StoreTest, EmptyStoreAndFirstWriteRace) {
  // No account exists after opening, yet the built-in roles are listed already, in their own order
  // and not by name.
  EXPECT_EQ(store_->Count(), 0);
  Strings names;
  for (const auto& r : store_->Roles()) names.push_back(r.Name);
  EXPECT_EQ(names, (Strings{"admin", "power", "user", "readonly"}));

  // Another engine writes the first account between our refresh and our save.
  auto other = OtherEngine();
  // Runs when our store has refreshed and is about to write alice. Bob is written through the
  // other engine's own backend, so this hook is not entered again, and our save then carries a
  // version that is no longer the stored one.
  hooked_->before_write["users.json"] = [&] { MustCreate(*other, "bob"); };
  auto u = store_->CreateUser("alice", "", "user", kPassword, false);
  ASSERT_FALSE(u);
  EXPECT_TRUE(base::Is(u.error(), kErrChanged));
  EXPECT_EQ(Err(u.error()),
            "users.json: changed meanwhile by another engine or the command line; try again");
  // Our lists are the documents as stored: bob, not alice.
  auto users = store_->Users();
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].Name, "bob");
  // The Users call above adds no third read, since the lists taken after the conflict are current.
  EXPECT_EQ(hooked_->reads["users.json"], 2);  // open and the re-read after the conflict
}

TEST_F(StoreTest, TwoStoresSeeEachOthersChanges) {
  // Opened while there is no account, so what it knows of alice below can only come from looking
  // at the versions again.
  auto other = OtherEngine();
  MustCreate(*store_, "alice");
  ASSERT_TRUE(other->User("alice"));
  ASSERT_TRUE(other->Update("alice", {.DisplayName = "Alice A."}));
  EXPECT_EQ(store_->User("alice")->DisplayName, "Alice A.");

  auto secret = store_->CreateSession("alice", "192.0.2.7", "test");
  ASSERT_TRUE(secret);
  EXPECT_EQ(other->Session(*secret)->Name, "alice");
  // Ending works by the secret alone, in an engine that did not create the session; the result
  // holds the session it ended.
  ASSERT_TRUE(other->EndSession(*secret));
  EXPECT_TRUE(base::Is(store_->Session(*secret).error(), kErrNotSignedIn));

  auto token = other->CreateTokenWith("alice", {.Name = "ci", .Scope = "full"});
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_EQ(store_->TokenAuth(token->Secret)->User.Name, "alice");

  ASSERT_TRUE(store_->CreateRole("cli", {.Name = "analyst", .Capabilities = {"search"}}));
  EXPECT_TRUE(other->RoleExists("analyst"));

  // The deletion takes her tokens along. That is why the token is then answered as not signed in
  // and not as belonging to a disabled account.
  ASSERT_TRUE(other->DeleteUser("alice"));
  EXPECT_EQ(store_->Count(), 0);
  EXPECT_TRUE(base::Is(store_->TokenAuth(token->Secret).error(), kErrNotSignedIn));
}

// Checks answered from memory still see, on the very next call, what another
// engine changed on the same data directory.
TEST_F(StoreTest, CachedChecksSeeOtherEnginesChanges) {
  auto other = OtherEngine();
  MustCreate(*store_, "alice");
  MustCreate(*store_, "bob");
  // Repeats both checks so that the later ones can be answered from the table of recent checks.
  // Each change below is made right after a check that succeeded, which is the moment a stale
  // answer would show.
  auto warm = [&](const std::string& session, const std::string& token) {
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(store_->Session(session)) << "session, call " << i;
      ASSERT_TRUE(store_->TokenAuth(token)) << "token, call " << i;
    }
  };
  auto alice = *store_->CreateSession("alice", "192.0.2.7", "test");
  auto aliceToken = store_->CreateTokenWith("alice", {.Name = "ci", .Scope = "full"});
  ASSERT_TRUE(aliceToken) << aliceToken.error().message();
  auto bob = *store_->CreateSession("bob", "192.0.2.8", "test");
  auto bobToken = store_->CreateTokenWith("bob", {.Name = "ci", .Scope = "full"});
  ASSERT_TRUE(bobToken) << bobToken.error().message();

  // Unchanged documents: no read of any of them, however many checks.
  warm(alice, aliceToken->Secret);
  // The sum runs over every document counted, session documents included, so a read of any one of
  // them would show as a difference.
  int before = 0;
  for (const auto& [name, n] : hooked_->reads) before += n;
  warm(alice, aliceToken->Secret);
  int after = 0;
  for (const auto& [name, n] : hooked_->reads) after += n;
  EXPECT_EQ(after, before);

  // A role change elsewhere shows in the access handed out.
  Access access;
  // The access comes with the same check, here a repeated one, and is that of the role user, which
  // lacks users.write.
  ASSERT_TRUE(store_->Session(alice, &access));
  EXPECT_FALSE(access.Can("users.write"));
  // A role change ends the account's sessions but keeps its tokens. So the session is refused
  // below, while the token goes on working and must already carry the new role.
  ASSERT_TRUE(other->Update("alice", {.Role = "admin"}));  // ends her sessions
  EXPECT_TRUE(base::Is(store_->Session(alice).error(), kErrNotSignedIn));
  auto viaToken = store_->TokenAuth(aliceToken->Secret);
  ASSERT_TRUE(viaToken);
  EXPECT_EQ(viaToken->Access.Role, "admin");

  // Disabled elsewhere: the session and the token are refused.
  warm(bob, bobToken->Secret);
  ASSERT_TRUE(other->Update("bob", {.Disabled = true}));
  EXPECT_TRUE(base::Is(store_->Session(bob).error(), kErrNotSignedIn));
  // The two refusals differ because disabling removes the session documents but leaves the tokens:
  // the token is still found, and it is its owner that is refused.
  EXPECT_TRUE(base::Is(store_->TokenAuth(bobToken->Secret).error(), kErrDisabled));

  // Ended or revoked elsewhere.
  alice = *store_->CreateSession("alice", "192.0.2.7", "test");
  warm(alice, aliceToken->Secret);
  ASSERT_TRUE(other->EndSession(alice));
  EXPECT_TRUE(base::Is(store_->Session(alice).error(), kErrNotSignedIn));
  ASSERT_TRUE(other->RevokeToken(aliceToken->Token.ID, "alice"));
  EXPECT_TRUE(base::Is(store_->TokenAuth(aliceToken->Secret).error(), kErrNotSignedIn));
}

// A cached answer never outlives the session's or the token's times.
TEST_F(StoreTest, CachedChecksKeepTheTimes) {
  MustCreate(*store_, "alice");
  auto session = *store_->CreateSession("alice", "192.0.2.7", "test");
  // Thirty minutes against steps of one minute: the check at 08:29:30 must pass and the one at
  // 08:30:30 must fail, although the answer remembered a minute earlier was good.
  auto token = store_->CreateTokenWith("alice", {.Name = "ci", .Scope = "full", .TTL = absl::Minutes(30)});
  ASSERT_TRUE(token) << token.error().message();
  for (int minute = 0; minute < 40; ++minute) {
    // The half minute keeps each check clear of the exact moment of expiry, which is not what this
    // test is about.
    now_ = kEight + absl::Minutes(minute) + absl::Seconds(30);
    EXPECT_TRUE(store_->Session(session)) << minute;
    EXPECT_EQ(static_cast<bool>(store_->TokenAuth(token->Secret)), minute < 30) << minute;
  }
  // Idle for longer than allowed right after a cached answer.
  now_ += store_->SessionIdle + absl::Seconds(1);
  EXPECT_TRUE(base::Is(store_->Session(session).error(), kErrNotSignedIn));
}

// The check without a wait answers only what Session would, and leaves
// every change it cannot see in memory to Session.
TEST_F(StoreTest, SessionAtOnceOnlyRepeatsAStandingCheck) {
  auto local = OpenOn(*files_);  // the wrapper's Stat may wait; the files' do not
  auto other = OtherEngine();
  MustCreate(*local, "ann", "admin");
  MustCreate(*local, "bob");
  auto ann = *local->CreateSession("ann", "", "");
  // The quick check has no judgement of its own; without a full check to repeat it must give
  // nothing, even for a good session.
  EXPECT_FALSE(local->SessionAtOnce(ann)) << "no check made yet";
  ASSERT_TRUE(local->Session(ann));
  Access access;
  auto quick = local->SessionAtOnce(ann, &access);
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->Name, "ann");
  EXPECT_TRUE(access.Can("users.write"));

  // One thing that can happen between two checks. The quick check must give nothing after each of
  // them; session_after tells whether the full check then still accepts the session.
  struct Case {
    std::string name;
    std::function<void(const std::string& secret, const std::string& user)> change;
    bool session_after;  // what the full check says then
  };
  std::vector<Case> cases = {
      {"the check's minute is over", [&](auto&, auto&) { now_ += absl::Seconds(61); }, true},
      {"idle too long", [&](auto&, auto&) { now_ += local->SessionIdle + absl::Seconds(1); }, false},
      {"ended here", [&](auto& s, auto&) { (void)local->EndSession(s); }, false},
      {"ended by another engine", [&](auto& s, auto&) { (void)other->EndSession(s); }, false},
      {"disabled elsewhere", [&](auto&, auto& u) { ASSERT_TRUE(other->Update(u, {.Disabled = true})); }, false},
      {"another account changed elsewhere",
       [&](auto&, auto&) { ASSERT_TRUE(other->Update("bob", {.Role = "readonly"})); }, true},
      {"its role changed elsewhere", [&](auto&, auto& u) { ASSERT_TRUE(other->Update(u, {.Role = "admin"})); },
       false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // An account for each case, since several cases disable the account, change its role or end
    // its sessions.
    const std::string user = "carl-" + std::to_string(i);
    MustCreate(*local, user);
    // The first two cases move the clock, so each session is made at 08:00 again and its minute
    // and idle time start from there.
    now_ = kEight;
    auto carl = *local->CreateSession(user, "", "");
    ASSERT_TRUE(local->Session(carl)) << c.name;
    ASSERT_TRUE(local->SessionAtOnce(carl)) << c.name;
    c.change(carl, user);
    // This holds for the change to bob as well: versions belong to whole documents, so an edit of
    // one account in users.json sets aside the remembered checks of the others.
    EXPECT_FALSE(local->SessionAtOnce(carl)) << c.name;
    EXPECT_EQ(static_cast<bool>(local->Session(carl)), c.session_after) << c.name;
    // A full check that succeeds remembers its answer anew, so the quick check works again from
    // here.
    if (c.session_after) {
      EXPECT_TRUE(local->SessionAtOnce(carl)) << c.name << ", checked again";
    }
  }
  // Through a store whose Stat may wait (a wrapper, or ClickHouse): never.
  auto s = *store_->CreateSession("bob", "", "");
  ASSERT_TRUE(store_->Session(s));
  EXPECT_FALSE(store_->SessionAtOnce(s));
}

// A token's check answers only for a token, and a session's only for a
// session: the secrets share one table of checks.
TEST_F(StoreTest, ACheckAnswersOnlyForItsKindOfCredential) {
  auto local = OpenOn(*files_);
  MustCreate(*local, "ann", "admin");
  // An admin's token limited to searching: were its check taken for a session's, the caller would
  // hold everything ann may do.
  auto tok = local->CreateTokenWith("ann", {.Name = "s1", .Scope = "search"});
  ASSERT_TRUE(tok) << tok.error().message();
  ASSERT_TRUE(local->TokenAuth(tok->Secret));
  // The check just above has put this secret's hash in the table, so only the kind in the key
  // keeps it from answering here.
  EXPECT_TRUE(base::Is(local->Session(tok->Secret).error(), kErrNotSignedIn)) << "a token is no session";
  EXPECT_FALSE(local->SessionAtOnce(tok->Secret));
  ASSERT_TRUE(local->TokenAuth(tok->Secret)) << "the refusal ends nothing of the token";

  // The same the other way round, with the session's check fresh in the table.
  auto ses = *local->CreateSession("ann", "", "");
  ASSERT_TRUE(local->Session(ses));
  EXPECT_FALSE(local->TokenAuth(ses)) << "a session is no token";
  // Even one that looks like a token.
  MustCreate(*local, "bob");
  // The token prefix with 32 characters after it, issued to nobody: its form alone must not get an
  // answer from either check.
  auto lookalike = std::string("qv_") + "0123456789abcdef0123456789abcdef";
  EXPECT_FALSE(local->Session(lookalike));
  EXPECT_FALSE(local->SessionAtOnce(lookalike));
}

TEST_F(StoreTest, UnchangedVersionsCostNoRead) {
  MustCreate(*store_, "alice");
  // Taken after the account was saved. The store knows the version its own save produced, so that
  // write must not lead to a read either.
  int before = hooked_->reads["users.json"] + hooked_->reads["tokens.json"] +
               hooked_->reads["roles.json"];
  // Ten operations in all, two a round. Each compares versions first, and a version that has not
  // moved costs no read.
  for (int i = 0; i < 5; ++i) {
    store_->Users();
    (void)store_->Access("alice");
  }
  EXPECT_EQ(hooked_->reads["users.json"] + hooked_->reads["tokens.json"] +
                hooked_->reads["roles.json"],
            before);
}

TEST_F(StoreTest, FailingVersionQuestionKeepsWhatIsInMemory) {
  MustCreate(*store_, "alice");
  // The wrapper answers the version question with this error. An unknown version does not count as
  // a change: the list in memory stays, so the count is 1 and not 0, and the problem goes to
  // OnError without failing the call.
  hooked_->fail_stat["users.json"] = "disk on fire";
  EXPECT_EQ(store_->Count(), 1);
  ASSERT_FALSE(errors_.empty());
  EXPECT_EQ(errors_.back(), "checking users.json: disk on fire");
}

TEST_F(StoreTest, ConvertsLegacySessions) {
  // The conversion happens while a store opens, so the one SetUp opened has to go and another be
  // opened over the planted document.
  store_.reset();
  // Opening reads the wall clock: the store's clock is set only afterwards.
  Session live{.Hash = std::string(64, 'a'), .User = "alice",
               .ExpiresAt = absl::Now() + absl::Hours(1)};
  // An hour past its end by the wall clock, so the conversion must drop it and not give it a
  // document of its own.
  Session dead{.Hash = std::string(64, 'b'), .User = "alice",
               .ExpiresAt = absl::Now() - absl::Hours(1)};
  ASSERT_TRUE(state::Put(*files_, "sessions.json", std::vector<Session>{live, dead}));
  store_ = OpenOn(*hooked_);
  EXPECT_EQ(*files_->List("sessions/"), Strings{sessionDoc(live.Hash)});
  // An empty version means that there is no such document: the old list is removed once converted.
  EXPECT_EQ(*files_->Stat("sessions.json"), "");
  // Opening once more with the old list gone must leave the converted session as it is.
  auto again = OpenOn(*hooked_);
  EXPECT_EQ(*files_->List("sessions/"), Strings{sessionDoc(live.Hash)});
}

// ---- local accounts ----

TEST_F(StoreTest, AccountNames) {
  // The name is trimmed and lower-cased before it is checked or stored, so the spaces and capitals
  // here are no error.
  auto u = store_->CreateUser(" Ops.Lead ", "Ops", "user", kPassword, false);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Name, "ops.lead");
  // The accounts handed out come without the hash, also in the answer to the creation itself.
  EXPECT_TRUE(u->PasswordHash.empty());
  // Compared after lower-casing, so two names that differ only in case cannot both exist.
  EXPECT_TRUE(base::Is(store_->CreateUser("OPS.LEAD", "", "user", kPassword, false).error(),
                       kErrExists));
  // In turn: a dash at the start, one character over 64, a space inside, and nothing at all. The
  // first shows that a dash is allowed only after the first character.
  for (const std::string& bad : Strings{"-ops", std::string(65, 'a'), "ops lead", ""}) {
    auto r = store_->CreateUser(bad, "", "user", kPassword, false);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(Err(r.error()),
              "username must be 1-64 characters of a-z, 0-9, dot, underscore or dash");
  }
  // One character is enough, the lower end of the allowed length.
  MustCreate(*store_, "a");
  // The password is checked before the role; a temporary one is not checked.
  EXPECT_EQ(Err(store_->CreateUser("weak", "", "nope", "short", false).error()),
            "password must be at least 12 characters");
  EXPECT_EQ(Err(store_->CreateUser("weak", "", "nope", "short", true).error()),
            "unknown role \"nope\"");
  // The same five characters that were refused above pass when the account must change its
  // password at the next sign-in.
  ASSERT_TRUE(store_->CreateUser("weak", "", "user", "short", true));
  for (const auto& x : store_->Users()) EXPECT_TRUE(x.PasswordHash.empty());
  // Looking up an account ignores case as creating one does.
  EXPECT_TRUE(store_->User("Weak")->MustChange);
}

TEST_F(StoreTest, LastLocalAdmin) {
  MustCreate(*store_, "root", "admin");
  // Demoting, disabling and deleting are the three ways to lose an admin, and each is checked.
  // Without this rule nobody could manage the accounts any more.
  EXPECT_TRUE(base::Is(store_->Update("root", {.Role = "user"}).error(), kErrLastAdmin));
  EXPECT_TRUE(base::Is(store_->Update("root", {.Disabled = true}).error(), kErrLastAdmin));
  EXPECT_EQ(Err(store_->DeleteUser("root").error()), "cannot remove the last local admin");
  // A disabled admin and an SSO admin do not count, and may always go.
  MustCreate(*store_, "off", "admin");
  // Allowed because root is still an active admin.
  ASSERT_TRUE(store_->Update("off", {.Disabled = true}));
  // Two accounts have the admin role now, but the disabled one does not count, so root is still
  // the last.
  EXPECT_TRUE(base::Is(store_->DeleteUser("root").error(), kErrLastAdmin));
  ASSERT_TRUE(store_->DeleteUser("off"));
  // With a second active admin root may step down, and the rule then protects second in its place.
  MustCreate(*store_, "second", "admin");
  ASSERT_TRUE(store_->Update("root", {.Role = "user"}));
  EXPECT_TRUE(base::Is(store_->DeleteUser("second").error(), kErrLastAdmin));
}

TEST_F(StoreTest, SSOAccountsAndIndexLists) {
  // Written straight into the document; the store takes it in at its next operation because the
  // version moved.
  std::vector<User> users = {{.Name = "kim", .Role = "admin", .Provider = "okta",
                              .Subject = "s1", .Roles = {"admin"}}};
  ASSERT_TRUE(state::Put(*files_, "users.json", users));
  // Whether the role exists is checked before the account's kind, so an unknown role gives this
  // error for an SSO account too. A known one is refused on the next line.
  EXPECT_EQ(Err(store_->Update("kim", {.Role = "nope"}).error()), "unknown role \"nope\"");
  EXPECT_TRUE(base::Is(store_->Update("kim", {.Role = "user"}).error(), kErrSSOAccount));
  EXPECT_TRUE(base::Is(store_->SetPassword("kim", kPassword, false).error(), kErrSSOAccount));
  // An SSO account can still be renamed here; only its role and password are out of reach.
  ASSERT_TRUE(store_->Update("kim", {.DisplayName = "Kim", .Disabled = false}));
  // An SSO admin is no last local admin.
  ASSERT_TRUE(store_->Update("kim", {.Disabled = true}));

  MustCreate(*store_, "ann");
  // Patterns are trimmed, lower-cased and freed of duplicates, so both entries become the single
  // web.
  ASSERT_TRUE(store_->Update("ann", {.Indexes = Strings{" Web ", "web"}}));
  EXPECT_EQ(store_->Access("ann")->Indexes, Strings{"web"});
  // An empty list is a list: the account then reads no index, is stored as [] and counts as having
  // its own. It must not be confused with having no list, which is tested below.
  ASSERT_TRUE(store_->Update("ann", {.Indexes = Strings{}}));
  EXPECT_NE(Doc("users.json").find("\"indexes\": []"), std::string::npos);
  EXPECT_TRUE(store_->Access("ann")->Indexes.empty());
  EXPECT_TRUE(store_->Access("ann")->OwnIndexes);
  // The outer optional is given and the inner one is empty, which removes the account's own list.
  // The field disappears from the document and the role's patterns apply again.
  ASSERT_TRUE(store_->Update("ann", {.Indexes = std::optional<Strings>()}));
  EXPECT_EQ(Doc("users.json").find("\"indexes\""), std::string::npos);
  EXPECT_EQ(store_->Access("ann")->Indexes, (Strings{"*", "_metrics"}));
  EXPECT_EQ(Err(store_->Update("ann", {.Limits = SearchLimits{.Concurrent = 5000}}).error()),
            "search_limits.concurrent must be between 0 (the engine's default) and 1000");
}

TEST_F(StoreTest, DeleteRemovesTokensAndSessions) {
  MustCreate(*store_, "ann");
  MustCreate(*store_, "ben");
  // One token for each account, so that the test can tell removing ann's from emptying the list.
  auto t1 = store_->CreateTokenWith("ann", {.Name = "a", .Scope = "full"});
  auto t2 = store_->CreateTokenWith("ben", {.Name = "b", .Scope = "full"});
  auto s1 = store_->CreateSession("ann", "", "");
  ASSERT_TRUE(t1 && t2 && s1);
  ASSERT_TRUE(store_->DeleteUser("ann"));
  EXPECT_TRUE(base::Is(store_->TokenAuth(t1->Secret).error(), kErrNotSignedIn));
  EXPECT_TRUE(base::Is(store_->Session(*s1).error(), kErrNotSignedIn));
  // The session is gone from disk as well and not merely refused, so another engine cannot find it
  // either.
  EXPECT_EQ(files_->List("sessions/")->size(), 0u);
  EXPECT_EQ(Doc("tokens.json").find("\"ann\""), std::string::npos);
  EXPECT_TRUE(store_->TokenAuth(t2->Secret));
  EXPECT_TRUE(base::Is(store_->DeleteUser("ann").error(), kErrNotFound));
}

TEST_F(StoreTest, EnsureAdmin) {
  auto first = store_->EnsureAdmin();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->Created);
  // The password is returned this once; what is stored is its hash, as the search of the document
  // below shows.
  EXPECT_EQ(first->Password.size(), 20u);
  auto admin = store_->User("admin");
  ASSERT_TRUE(admin);
  EXPECT_TRUE(admin->MustChange);
  EXPECT_EQ(admin->Role, "admin");
  EXPECT_EQ(admin->DisplayName, "Administrator");
  EXPECT_EQ(Doc("users.json").find(first->Password), std::string::npos);
  // One existing account is enough for nothing to be created, and the first password goes on
  // working.
  auto second = store_->EnsureAdmin();
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->Created);
  EXPECT_TRUE(store_->Authenticate("admin", first->Password, "192.0.2.1"));
}

// A first admin made from a password and hash prepared ahead is the same
// account: it signs in with that password, which is not stored.
TEST_F(StoreTest, EnsureAdminFromAPreparedHash) {
  auto prepared = PrepareAdmin();
  ASSERT_TRUE(prepared) << prepared.error().message();
  EXPECT_EQ(prepared->Password.size(), 20u);
  // Takes the password together with its hash, so no hash has to be made during this call.
  auto first = store_->EnsureAdmin(&*prepared);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->Created);
  EXPECT_EQ(first->Password, prepared->Password);
  auto admin = store_->User("admin");
  ASSERT_TRUE(admin);
  EXPECT_TRUE(admin->MustChange);
  EXPECT_EQ(admin->Role, "admin");
  EXPECT_EQ(admin->DisplayName, "Administrator");
  EXPECT_EQ(Doc("users.json").find(prepared->Password), std::string::npos);
  EXPECT_TRUE(store_->Authenticate("admin", prepared->Password, "192.0.2.1"));
  // Once there is an account, a prepared one is not used.
  auto other = PrepareAdmin();
  ASSERT_TRUE(other);
  // The unused password must not replace the one in force, which the refused sign-in below shows.
  auto second = store_->EnsureAdmin(&*other);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->Created);
  EXPECT_FALSE(store_->Authenticate("admin", other->Password, "192.0.2.1"));
}

TEST_F(StoreTest, PasswordChangeEndsSessions) {
  MustCreate(*store_, "ann");
  auto s = store_->CreateSession("ann", "", "");
  // Given as permanent, yet it ends the sessions: whoever was signed in with the old password has
  // to sign in again.
  ASSERT_TRUE(store_->SetPassword("ann", "another-good-one", false));
  EXPECT_FALSE(store_->Session(*s));
  EXPECT_FALSE(store_->Authenticate("ann", kPassword, "192.0.2.1"));
  EXPECT_TRUE(store_->Authenticate("ann", "another-good-one", "192.0.2.1"));
  EXPECT_EQ(Err(store_->SetPassword("ann", "ann", false).error()),
            "password must be at least 12 characters");
}

// ---- sign-in ----

TEST_F(StoreTest, SignInAndLockout) {
  MustCreate(*store_, "ann");
  const std::string ip = "192.0.2.7";
  // MaxFailures is 5. The fifth wrong password is itself still answered as an invalid login; the
  // lock shows from the next attempt on.
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(base::Is(store_->Authenticate("ann", "wrong-password", ip).error(),
                         kErrInvalidLogin));
  }
  // The right password does not get past a lock, and the capitals do not either, since failures
  // are counted under the lower-cased name.
  auto locked = store_->Authenticate("ANN", kPassword, ip);
  EXPECT_EQ(Err(locked.error()), "too many failed logins; try again later");
  EXPECT_EQ(store_->LockedUntil("ann", ip), now_ + absl::Minutes(1));
  EXPECT_FALSE(store_->CheckLockout("ann", "198.51.100.1"));  // the account is locked
  // The lock lasts up to but not including its end: exactly one minute later the sign-in goes
  // through.
  now_ += absl::Minutes(1);
  auto ok = store_->Authenticate(" Ann ", kPassword, ip);
  ASSERT_TRUE(ok) << ok.error().message();
  // The returned account already carries this sign-in's time.
  EXPECT_EQ(ok->LastLogin, now_);
  EXPECT_TRUE(ok->PasswordHash.empty());
  EXPECT_TRUE(store_->CheckLockout("ann", ip));

  // Unknown names are counted and locked alike.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(store_->Authenticate("ghost", kPassword, "10.0.0.1"));
  EXPECT_TRUE(base::Is(store_->CheckLockout("ghost", "10.0.0.2").error(),
                       kErrTooManyFailedLogins));
  // LDAP-side counting.
  for (int i = 0; i < 5; ++i) store_->RecordFailure("dir-user", "10.0.0.3");
  EXPECT_FALSE(store_->CheckLockout("dir-user", "10.0.0.4"));
}

TEST_F(StoreTest, DisabledAccountSignIn) {
  MustCreate(*store_, "ann");
  MustCreate(*store_, "root", "admin");
  ASSERT_TRUE(store_->Update("ann", {.Disabled = true}));
  // Only the right password is told that the account is disabled. With a wrong one the answer is
  // the usual refusal, so the state does not show to someone who only guesses.
  EXPECT_EQ(Err(store_->Authenticate("ann", kPassword, "192.0.2.1").error()),
            "account is disabled");
  EXPECT_EQ(Err(store_->Authenticate("ann", "wrong-password", "192.0.2.1").error()),
            "invalid username or password");
  // Only the wrong one counted: four more lock.
  for (int i = 0; i < 3; ++i) (void)store_->Authenticate("ann", "wrong-password", "192.0.2.1");
  // Asked from an address that has no failures, so the answer depends on the account's count
  // alone.
  EXPECT_TRUE(store_->CheckLockout("ann", "198.51.100.1"));
  (void)store_->Authenticate("ann", "wrong-password", "192.0.2.1");
  EXPECT_FALSE(store_->CheckLockout("ann", "198.51.100.1"));
}

TEST_F(StoreTest, ResetPasswordEndsAccountLock) {
  MustCreate(*store_, "ann");
  // Five failures lock two things, the account ann and the source 192.0.2.7. The new password
  // lifts only the first, so signing in works from another address.
  for (int i = 0; i < 5; ++i) (void)store_->Authenticate("ann", "wrong-password", "192.0.2.7");
  ASSERT_TRUE(store_->SetPassword("ann", "a-brand-new-one", true));
  EXPECT_TRUE(store_->Authenticate("ann", "a-brand-new-one", "198.51.100.1"));
  EXPECT_FALSE(store_->CheckLockout("ann", "192.0.2.7"));  // the source lock remains
}

TEST_F(StoreTest, LongSignInNamesAreCapped) {
  const std::string huge(100000, 'A');
  // Cut after 128 bytes with the mark added, so the kept name is 131 bytes long whatever the
  // length given.
  EXPECT_EQ(SignInName(huge), std::string(128, 'a') + "...");
  EXPECT_EQ(SignInName("  Alice "), "alice");
  // The accented letter takes two bytes, the 128th and the 129th. Cutting at 128 would split it,
  // so the cut moves back to 127.
  EXPECT_EQ(SignInName(std::string(127, 'x') + "é" + "tail"), std::string(127, 'x') + "...");
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(base::Is(store_->Authenticate(huge, kPassword, "10.1.1.1").error(),
                         kErrInvalidLogin));
  }
  // The same capped key was counted each time.
  EXPECT_TRUE(base::Is(store_->CheckLockout(huge + "B", "10.9.9.9").error(),
                       kErrTooManyFailedLogins));
}

TEST_F(StoreTest, SignInDoesNotRaceAccountChanges) {
  MustCreate(*store_, "ann");
  MustCreate(*store_, "root", "admin");
  const std::string users_version = *files_->Stat("users.json");
  // An administrator on another engine edits an account while ann signs in
  // here, between its refresh and its save.
  auto other_files = std::move(*state::OpenFiles(data_));
  // The administrator's engine gets a wrapper of its own, so that the hook stops its write and not
  // ours.
  Hooked other_hooked(*other_files);
  auto admin = OpenOn(other_hooked);
  // Our sign-in completes while the administrator's engine holds the version it read before. If
  // signing in wrote users.json, the save that follows would be refused as changed meanwhile.
  other_hooked.before_write["users.json"] = [&] {
    ASSERT_TRUE(store_->Authenticate("ann", kPassword, "192.0.2.1"));
  };
  auto edited = admin->Update("root", {.DisplayName = "The Root"});
  ASSERT_TRUE(edited) << edited.error().message();
  // The sign-in wrote its own document, not users.json ...
  EXPECT_NE(*files_->Stat("users.json"), users_version);  // (the admin's edit)
  EXPECT_EQ(hooked_->writes["users.json"], 2);              // the two creations only
  // ... and every reader still sees the sign-in time.
  EXPECT_EQ(admin->User("ann")->LastLogin, kEight);
  EXPECT_EQ(store_->User("ann")->LastLogin, kEight);
  EXPECT_EQ(admin->Users()[0].LastLogin, kEight);
  // The next save of users.json carries it too.
  ASSERT_TRUE(admin->Update("ann", {.DisplayName = "Ann"}));
  EXPECT_NE(Doc("users.json").find("\"last_login\": \"2026-01-01T08:00:00Z\""),
            std::string::npos);
  // A namesake made after a deletion does not inherit it.
  ASSERT_TRUE(store_->DeleteUser("ann"));
  now_ += absl::Hours(1);
  MustCreate(*store_, "ann");
  EXPECT_TRUE(base::IsZeroTime(store_->User("ann")->LastLogin));
}

TEST_F(StoreTest, FullGateFailsWithoutCounting) {
  MustCreate(*store_, "ann");
  std::vector<gate::Slot> held;
  // Takes every slot, so no password can be hashed and the attempt fails before it is known to be
  // right or wrong. That is why it must not count against the account.
  for (int i = 0; i < hashGate().slots(); ++i) held.push_back(*hashGate().enter(GateWait));
  auto r = store_->Authenticate("ann", "wrong-password", "192.0.2.9");
  EXPECT_TRUE(base::Is(r.error(), kErrTooManySignIns));
  // Gives the slots back; the attempts after this are hashed and counted.
  held.clear();
  for (int i = 0; i < 4; ++i) (void)store_->Authenticate("ann", "wrong-password", "192.0.2.9");
  EXPECT_TRUE(store_->CheckLockout("ann", "192.0.2.9"));  // four counted, not five
}

// ---- sessions ----

TEST_F(StoreTest, SessionLifetime) {
  MustCreate(*store_, "ann");
  auto secret = store_->CreateSession("ann", "192.0.2.1", "browser");
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->size(), 43u);
  // The document is named by the secret's hash, and the secret itself is not in it, so reading the
  // documents does not let anyone use a session.
  const std::string doc = sessionDoc(hashSecret(*secret));
  EXPECT_NE(Doc(doc).find("\"user_agent\": \"browser\""), std::string::npos);
  EXPECT_EQ(Doc(doc).find(*secret), std::string::npos);

  // Used every minute, it lives until 20:00; ten uses within a minute write once.
  int writes = hooked_->writes[doc];
  for (int i = 0; i < 10; ++i) {
    // The first use, at 61 seconds, is over a minute after the creation and writes the last-seen
    // time. The other nine, up to 70 seconds, fall within the minute that follows and write
    // nothing.
    now_ = kEight + absl::Seconds(61 + i);
    ASSERT_TRUE(store_->Session(*secret));
  }
  EXPECT_EQ(hooked_->writes[doc], writes + 1);
  // Starts over from 08:00 and checks every two minutes up to 19:58. The session is not idle for
  // long at any point, so only its 12 hours can end it.
  for (now_ = kEight; now_ < kEight + absl::Hours(12); now_ += absl::Minutes(2)) {
    ASSERT_TRUE(store_->Session(*secret)) << absl::FormatTime(now_);
  }
  // Exactly 20:00 is already too late, and the refusal also removes the document.
  now_ = kEight + absl::Hours(12);
  EXPECT_TRUE(base::Is(store_->Session(*secret).error(), kErrNotSignedIn));
  EXPECT_EQ(*files_->Stat(doc), "");
}

TEST_F(StoreTest, SessionIdle) {
  MustCreate(*store_, "ann");
  auto secret = *store_->CreateSession("ann", "", "");
  // One minute short of the idle limit. The check succeeds and moves last-seen to 09:59, which
  // must reach the document so that other engines count from there too.
  now_ = kEight + absl::Minutes(119);
  ASSERT_TRUE(store_->Session(secret));
  EXPECT_NE(Doc(sessionDoc(hashSecret(secret))).find(base::FormatRFC3339Nano(now_)),
            std::string::npos);
  // Now 11:59:01, two hours and a second after the last use and still far from 20:00, so idleness
  // alone ends it.
  now_ += absl::Hours(2) + absl::Seconds(1);
  EXPECT_FALSE(store_->Session(secret));
}

TEST_F(StoreTest, SessionsThatAreNotAlive) {
  MustCreate(*store_, "ann");
  MustCreate(*store_, "root", "admin");
  EXPECT_FALSE(store_->Session("never-issued-secret-of-the-right-length-xx"));
  EXPECT_FALSE(store_->EndSession("never-issued").has_value());

  // A document that names another hash.
  auto s1 = *store_->CreateSession("ann", "", "");
  // Alive by its times and for a real account, but stored under another secret's name. The hash
  // inside must match the name, or a misplaced document would sign someone in.
  Session forged{.Hash = std::string(64, 'f'), .User = "ann", .ExpiresAt = kEight + absl::Hours(1),
                 .LastSeen = kEight};
  ASSERT_TRUE(state::Put(*files_, sessionDoc(hashSecret(s1)), forged));
  EXPECT_FALSE(store_->Session(s1));

  // Removed by another engine.
  auto s2 = *store_->CreateSession("ann", "", "");
  // Puts the session in memory first, so that the refusal below must come from noticing that the
  // document is gone.
  ASSERT_TRUE(store_->Session(s2));
  ASSERT_TRUE(files_->Remove(sessionDoc(hashSecret(s2))));
  EXPECT_FALSE(store_->Session(s2));

  // Disabled here, deleted elsewhere.
  auto s3 = *store_->CreateSession("ann", "", "");
  ASSERT_TRUE(store_->Update("ann", {.Disabled = true}));
  EXPECT_EQ(*files_->Stat(sessionDoc(hashSecret(s3))), "");
  // Enabling the account does not revive the session that disabling removed; a new one is made for
  // the next step.
  ASSERT_TRUE(store_->Update("ann", {.Disabled = false}));
  auto s4 = *store_->CreateSession("ann", "", "");
  auto other = OtherEngine();
  ASSERT_TRUE(other->DeleteUser("ann"));
  // Deleting the account removed this document. It is put back, alive by its times, so the missing
  // account is the only thing wrong with it.
  ASSERT_TRUE(state::Put(*files_, sessionDoc(hashSecret(s4)),
                         Session{.Hash = hashSecret(s4), .User = "ann",
                                 .ExpiresAt = kEight + absl::Hours(1), .LastSeen = kEight}));
  EXPECT_FALSE(store_->Session(s4));
  // A session whose account is gone is removed when it is met, not just refused.
  EXPECT_EQ(*files_->Stat(sessionDoc(hashSecret(s4))), "");
}

TEST_F(StoreTest, NewSessionRemovesDeadOnes) {
  MustCreate(*store_, "ann");
  auto old = *store_->CreateSession("ann", "", "");
  // Three hours is past the idle limit of two, so the first session is dead when the second is
  // made, and making it clears the first away.
  now_ += absl::Hours(3);
  auto fresh = *store_->CreateSession("ann", "", "");
  EXPECT_EQ(*files_->List("sessions/"), Strings{sessionDoc(hashSecret(fresh))});
  (void)old;
}

// A sign-in looks only at the sessions it knows to be due, so its cost does
// not grow with the sessions kept; the sweep finds the rest.
TEST_F(StoreTest, SignInSweepsWhatIsDueAndTheSweepTheRest) {
  MustCreate(*store_, "ann");
  // Left by an earlier start or another engine: never seen by this store.
  const Session deadElsewhere{.Hash = std::string(64, 'd'), .User = "ann",
                              .ExpiresAt = kEight + absl::Hours(4), .LastSeen = kEight};
  // Last used at 10:00, so it lives until 12:00. The one above was last used at 08:00 and is dead
  // from 10:00, although its expiry is 12:00: the earlier of the two limits decides.
  const Session liveElsewhere{.Hash = std::string(64, 'e'), .User = "ann",
                              .ExpiresAt = kEight + absl::Hours(5), .LastSeen = kEight + absl::Hours(2)};
  ASSERT_TRUE(state::Put(*files_, sessionDoc(deadElsewhere.Hash), deadElsewhere));
  ASSERT_TRUE(state::Put(*files_, sessionDoc(liveElsewhere.Hash), liveElsewhere));
  auto mine = *store_->CreateSession("ann", "", "");
  auto used = *store_->CreateSession("ann", "", "");
  // Another engine used this one at 10:30: its old moment of death passes.
  Session usedDoc;
  ASSERT_TRUE(state::Get(*files_, sessionDoc(hashSecret(used)), &usedDoc));
  // This moves the end from 10:00 to 12:30, but only in the document; our store still has 10:00 in
  // memory.
  usedDoc.LastSeen = kEight + absl::Minutes(150);
  ASSERT_TRUE(state::Put(*files_, sessionDoc(hashSecret(used)), usedDoc));

  const int lists = hooked_->lists;
  // At 11:00 both of our sessions are due by what is in memory.
  now_ = kEight + absl::Hours(3);
  auto fresh = *store_->CreateSession("ann", "", "");
  EXPECT_EQ(hooked_->lists, lists) << "a sign-in listed the sessions";
  EXPECT_EQ(*files_->Stat(sessionDoc(hashSecret(mine))), "");
  // Due in memory, but the document has moved on since. A session is removed only at the version
  // it was judged on, so this one stays.
  EXPECT_NE(*files_->Stat(sessionDoc(hashSecret(used))), "");
  // Dead, but unknown to this store, so a sign-in does not find it; only the sweep does.
  EXPECT_NE(*files_->Stat(sessionDoc(deadElsewhere.Hash)), "");

  store_->SweepSessions();
  Strings want{sessionDoc(hashSecret(fresh)), sessionDoc(hashSecret(used)), sessionDoc(liveElsewhere.Hash)};
  // The listing comes in name order, and the names are hashes, so the expected list has to be
  // sorted to match.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(*files_->List("sessions/"), want);
  EXPECT_TRUE(store_->Session(fresh));

  // What the sweep learnt, a later sign-in removes when it dies, listing nothing.
  now_ = kEight + absl::Hours(5) + absl::Minutes(1);
  auto later = *store_->CreateSession("ann", "", "");
  // The one listing is the sweep's; the sign-in just now added none.
  EXPECT_EQ(hooked_->lists, lists + 1);
  EXPECT_EQ(*files_->List("sessions/"), Strings{sessionDoc(hashSecret(later))});
  EXPECT_TRUE(errors_.empty()) << errors_.front();
}

TEST_F(StoreTest, SingleLogout) {
  MustCreate(*store_, "ann");
  // All four sessions belong to ann. They differ in provider and session index, or have no SSO
  // part, so the test shows which of these select a session.
  auto a = *store_->CreateSessionSSO("ann", "", "", SessionSSO{"okta", "kim", "", "a"});
  auto b = *store_->CreateSessionSSO("ann", "", "", SessionSSO{"okta", "kim", "", "b"});
  auto other = *store_->CreateSessionSSO("ann", "", "", SessionSSO{"azure", "kim", "", "a"});
  auto plain = *store_->CreateSession("ann", "", "");
  // With an index given, only the session with that index ends. The one of the other provider has
  // the same name and index and must stay.
  EXPECT_EQ(store_->EndSSOSessions("okta", "kim", {"a"}), 1);
  EXPECT_FALSE(store_->Session(a));
  EXPECT_TRUE(store_->Session(b));
  // No index means every session of this name at this provider. The count is 1 because the first
  // was ended already.
  EXPECT_EQ(store_->EndSSOSessions("okta", "kim", {}), 1);
  EXPECT_FALSE(store_->Session(b));
  EXPECT_TRUE(store_->Session(other));
  EXPECT_TRUE(store_->Session(plain));
}

// ---- tokens ----

TEST_F(StoreTest, TokenChecks) {
  MustCreate(*store_, "ann");
  // Narrows the account so that a token asking for all indexes asks for more than its owner has.
  ASSERT_TRUE(store_->Update("ann", {.Indexes = Strings{"web-*"}}));
  struct Case {
    TokenOptions opts;
    std::string error;
  } cases[] = {
      {{.Name = "x", .Scope = "admin"}, "scope must be \"search\" or \"full\""},
      {{.Name = "  ", .Scope = "full"}, "token needs a name of at most 100 characters"},
      {{.Name = std::string(101, 'n'), .Scope = "full"},
       "token needs a name of at most 100 characters"},
      {{.Name = "x", .Scope = "full", .TTL = absl::Hours(-1)},
       "the expiry must be no expiry (0) or a lifetime of at most ten years"},
      {{.Name = "x", .Scope = "full", .TTL = absl::Hours(24 * 3650) + absl::Nanoseconds(1)},
       "the expiry must be no expiry (0) or a lifetime of at most ten years"},
      {{.Name = "x", .Scope = "full", .Indexes = {"*"}},
       "token indexes must be within the account's own (web-*)"},
      {{.Name = "x", .Scope = "full", .Capabilities = {"nope"}}, "unknown capability \"nope\""},
      {{.Name = "x", .Scope = "full", .Capabilities = {"dashboards.admin"}},
       "the token cannot hold dashboards.admin: the account does not"},
      {{.Name = "x", .Scope = "full", .SavedSearch = "Bad_ID"},
       "saved search \"Bad_ID\": not a saved search id"},
      {{.Name = "x", .Scope = "full", .Capabilities = {"dashboards.read"}, .SavedSearch = "s-1"},
       "a token for a saved search's results needs the search capability: add search to its "
       "capabilities, or leave them all"},
      {{.Name = "x", .Scope = "search", .Capabilities = {"dashboards.read"}},
       "a search token needs the search capability: add search to its capabilities, or make it "
       "a full token"},
  };
  // The order of checks is visible only through the messages, so each case breaks one rule and
  // compares the whole text.
  for (const auto& c : cases) {
    auto r = store_->CreateTokenWith("ann", c.opts);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(Err(r.error()), c.error);
  }
  EXPECT_TRUE(base::Is(store_->CreateTokenWith("nobody", {.Name = "x", .Scope = "full"}).error(),
                       kErrNotFound));

  // At the limits and still accepted: a lifetime of exactly 3650 days, where one nanosecond more
  // was refused above. The name is trimmed, and the capabilities are trimmed, freed of duplicates
  // and of the empty entry, leaving search once.
  auto t = store_->CreateTokenWith(
      "ann", {.Name = " ci ", .Scope = "search", .TTL = absl::Hours(24 * 3650),
              .Indexes = {"web-*"}, .Capabilities = {" search", "search", ""}});
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->Secret.size(), 46u);
  EXPECT_TRUE(t->Secret.starts_with("qv_"));
  EXPECT_EQ(t->Token.ID.size(), 8u);
  EXPECT_EQ(t->Token.Name, "ci");
  EXPECT_EQ(t->Token.Capabilities, Strings{"search"});
  // When not given, the setting follows the scope: off for a search token, on for the full one
  // made below.
  EXPECT_EQ(t->Token.SharedResults, false);
  EXPECT_TRUE(t->Token.Hash.empty());
  EXPECT_EQ(t->Token.ExpiresAt, kEight + absl::Hours(24 * 3650));
  // Naming no capabilities is accepted for a search token; only a list that leaves search out is
  // refused.
  EXPECT_TRUE(store_->CreateTokenWith("ann", {.Name = "s", .Scope = "search"}));
  EXPECT_TRUE(store_->CreateTokenWith("ann", {.Name = "s", .Scope = "search", .SavedSearch = "s-1"}));
  auto plain = *store_->CreateTokenWith("ann", {.Name = "p", .Scope = "full"});
  EXPECT_EQ(plain.Token.SharedResults, true);
  // A token without expiry is stored with the zero time, not without the field.
  EXPECT_NE(Doc("tokens.json").find("\"expires_at\": \"0001-01-01T00:00:00Z\""),
            std::string::npos);
}

TEST_F(StoreTest, TokenUse) {
  MustCreate(*store_, "ann");
  MustCreate(*store_, "ben");
  MustCreate(*store_, "root", "admin");
  auto t = *store_->CreateTokenWith("ann", {.Name = "a", .Scope = "full", .TTL = absl::Hours(1)});
  // Without the prefix, with nothing after it, and well-formed but unknown: all three get the same
  // answer.
  for (std::string bad : {"no-prefix", "qv_", "qv_never-issued"}) {
    EXPECT_TRUE(base::Is(store_->TokenAuth(bad).error(), kErrNotSignedIn)) << bad;
  }
  int writes = hooked_->writes["tokens.json"];
  for (int i = 0; i < 5; ++i) {
    // From 61 to 65 seconds: the first use writes the last-used time, the other four fall within
    // the minute after it and write nothing.
    now_ = kEight + absl::Seconds(61 + i);
    auto r = store_->TokenAuth(t.Secret);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->User.Name, "ann");
  }
  EXPECT_EQ(hooked_->writes["tokens.json"], writes + 1);

  ASSERT_TRUE(store_->Update("ann", {.Disabled = true}));
  auto refused = store_->TokenAuth(t.Secret);
  ASSERT_TRUE(base::Is(refused.error(), kErrDisabled));
  // The refusal carries whose token it was, so the caller can record it although nobody was signed
  // in.
  const auto* who = base::As<RefusedCredential>(refused.error());
  ASSERT_NE(who, nullptr);
  EXPECT_EQ(who->Token.ID, t.Token.ID);
  EXPECT_EQ(who->User.Name, "ann");
  ASSERT_TRUE(store_->Update("ann", {.Disabled = false}));
  // The account is enabled again, so expiry is the only reason left, and it holds at exactly one
  // hour.
  now_ = kEight + absl::Hours(1);
  EXPECT_TRUE(base::Is(store_->TokenAuth(t.Secret).error(), kErrNotSignedIn));  // expired

  now_ = kEight + absl::Hours(2);
  auto later = *store_->CreateTokenWith("ann", {.Name = "b", .Scope = "full"});
  (void)*store_->CreateTokenWith("ben", {.Name = "c", .Scope = "full"});
  auto listed = store_->Tokens("ann");
  ASSERT_EQ(listed.size(), 2u);
  // Oldest first, and the token that expired at 09:00 is still listed: expiry stops its use and
  // does not remove it.
  EXPECT_EQ(listed[0].ID, t.Token.ID);
  EXPECT_EQ(listed[1].ID, later.Token.ID);
  EXPECT_EQ(store_->Tokens("").size(), 3u);
  // With a user given, another owner's token is answered as not found. An empty user, as on the
  // next line, reaches the tokens of every owner.
  EXPECT_TRUE(base::Is(store_->RevokeToken(later.Token.ID, "ben").error(), kErrNotFound));
  ASSERT_TRUE(store_->RevokeToken(later.Token.ID, ""));
  EXPECT_EQ(store_->Tokens("ann").size(), 1u);
}

// ---- roles and access ----

TEST_F(StoreTest, RoleDefinitions) {
  auto a = store_->CreateRole("cli", {.Name = " Analyst ", .Capabilities = {"search"}});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Name, "analyst");
  EXPECT_EQ(a->UpdatedBy, "cli");
  // Made after analyst but listed before it below: built-in roles come first in their own order,
  // then the others by name.
  ASSERT_TRUE(store_->CreateRole("cli", {.Name = "aaa"}));
  EXPECT_TRUE(base::Is(store_->CreateRole("cli", {.Name = "Power"}).error(), kErrExists));
  for (const std::string& bad : Strings{"1st", std::string(33, 'a')}) {
    EXPECT_EQ(Err(store_->CreateRole("cli", {.Name = bad}).error()),
              "role name must be 1-32 characters of a-z, 0-9, underscore or dash, starting with "
              "a letter");
  }
  // Capabilities must be written exactly; unlike role names they are not lower-cased.
  EXPECT_EQ(Err(store_->CreateRole("cli", {.Name = "x", .Capabilities = {"Search"}}).error()),
            "unknown capability \"Search\"");
  EXPECT_FALSE(store_->RoleExists("x"));
  Strings names;
  for (const auto& r : store_->Roles()) names.push_back(r.Name);
  EXPECT_EQ(names, (Strings{"admin", "power", "user", "readonly", "aaa", "analyst"}));

  // Built-in roles take indexes, not capabilities; admin takes nothing.
  auto u = store_->UpdateRole("user", {.Indexes = Strings{"web"}}, "root");
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->Builtin);
  EXPECT_EQ(u->Capabilities.size(), 7u);
  // What is stored for a built-in role is only the change. Its capabilities stay null in the
  // document, and the seven handed out come from the program.
  EXPECT_NE(Doc("roles.json").find("\"capabilities\": null"), std::string::npos);
  EXPECT_EQ(store_->RoleDef("user")->Indexes, Strings{"web"});
  // An empty list is still a change of the capabilities, so it is refused like any other.
  EXPECT_TRUE(base::Is(store_->UpdateRole("user", {.Capabilities = Strings{}}, "r").error(),
                       kErrBuiltinRole));
  EXPECT_TRUE(base::Is(store_->UpdateRole("admin", {.Description = "x"}, "r").error(),
                       kErrBuiltinRole));
  // Creating a role trims its name, changing one does not: the leading space makes this a
  // different name.
  EXPECT_TRUE(base::Is(store_->UpdateRole(" analyst", {}, "r").error(), kErrNotFound));
  ASSERT_TRUE(store_->UpdateRole("analyst", {.Limits = SearchLimits{.Jobs = 3}}, "r"));
  EXPECT_EQ(store_->RoleDef("analyst")->Limits->Jobs, 3);
  // Limits that are all zero mean none, so the role is stored without any.
  ASSERT_TRUE(store_->UpdateRole("analyst", {.Limits = SearchLimits{}}, "r"));
  EXPECT_FALSE(store_->RoleDef("analyst")->Limits.has_value());
  ASSERT_TRUE(store_->UpdateRole("analyst", {.Indexes = std::optional<Strings>()}, "r"));
  EXPECT_TRUE(store_->RoleDef("analyst")->Indexes.empty());
}

TEST_F(StoreTest, DeleteRoleRules) {
  ASSERT_TRUE(store_->CreateRole("cli", {.Name = "held"}));
  ASSERT_TRUE(store_->CreateRole("cli", {.Name = "mapped"}));
  ASSERT_TRUE(store_->CreateRole("cli", {.Name = "fallback"}));
  // kim's main role is user and held is only the second in the list, which is enough to keep it
  // from being deleted.
  std::vector<User> users = {{.Name = "kim", .Role = "user", .Provider = "okta", .Subject = "s",
                              .Roles = {"user", "held"}}};
  ASSERT_TRUE(state::Put(*files_, "users.json", users));
  SSOMapping m;
  m.Groups = {{"a", {"mapped"}}, {"b", {"mapped", "user"}}};
  m.DefaultRole = "fallback";
  ASSERT_TRUE(store_->SetSSO("root", m));
  EXPECT_EQ(Err(store_->DeleteRole("user").error()), "built-in roles cannot be deleted");
  EXPECT_TRUE(base::Is(store_->DeleteRole("held").error(), kErrRoleInUse));
  EXPECT_EQ(Err(store_->DeleteRole("fallback").error()),
            "role is the SSO default role; change that first");
  // The role is taken out of the mapping too. Group a had nothing else and disappears, group b
  // keeps user. The mapping still names root as its last editor.
  ASSERT_TRUE(store_->DeleteRole("mapped"));
  auto after = store_->SSO();
  EXPECT_EQ(after.Groups, (std::map<std::string, Strings>{{"b", {"user"}}}));
  EXPECT_EQ(after.UpdatedBy, "root");
  EXPECT_NE(Doc("roles.json").find("services-control-split"), std::string::npos);
}

TEST_F(StoreTest, EffectiveAccess) {
  ASSERT_TRUE(store_->CreateRole(
      "cli", {.Name = "analyst", .Capabilities = {"inputs.write"}, .Indexes = {"web"},
              .Limits = SearchLimits{.Concurrent = 2, .SearchesPerHour = 100}}));
  ASSERT_TRUE(store_->CreateRole("cli", {.Name = "wide", .Limits = SearchLimits{.Concurrent = 5}}));
  std::vector<User> users = {
      {.Name = "kim", .Role = "power", .Provider = "okta", .Roles = {"power", "analyst"}},
      {.Name = "lee", .Role = "analyst", .Provider = "okta", .Roles = {"analyst", "wide"}},
      {.Name = "ghost", .Role = "gone", .Indexes = Strings{"web"}},
      {.Name = "own", .Role = "analyst", .Limits = SearchLimits{.Jobs = 1, .MaxEvents = 50}},
  };
  ASSERT_TRUE(state::Put(*files_, "users.json", users));
  auto kim = *store_->Access("kim");
  EXPECT_EQ(kim.Role, "power");
  // The union of both roles: the two patterns of power and web from analyst, in sorted order and
  // without duplicates.
  EXPECT_EQ(kim.Indexes, (Strings{"*", "_metrics", "web"}));
  EXPECT_EQ(kim.Capabilities.size(), 20u);
  EXPECT_TRUE(std::is_sorted(kim.Capabilities.begin(), kim.Capabilities.end()));
  auto lee = *store_->Access("lee");
  // Across several roles the most generous limit applies. analyst allows 100 searches an hour and
  // wide sets no quota, so there is none; of 2 and 5 concurrent searches, 5 wins.
  EXPECT_EQ(lee.Limits.SearchesPerHour, 0);  // no quota wins
  EXPECT_EQ(lee.Limits.Concurrent, 5);
  // The role does not exist, so the account may do nothing, and its own index list does not give
  // it web either.
  auto ghost = *store_->Access("ghost");
  EXPECT_TRUE(ghost.Capabilities.empty());
  EXPECT_TRUE(ghost.Indexes.empty());
  // The account's own limits go over the role's one by one: jobs and events come from the account,
  // concurrency, which it leaves at 0, from analyst.
  auto own = *store_->Access("own");
  EXPECT_EQ(own.Limits.MaxEvents, 50);
  EXPECT_EQ(own.Limits.Jobs, 1);
  EXPECT_EQ(own.Limits.Concurrent, 2);
  EXPECT_EQ(Err(store_->AccessOf("nope", std::nullopt).error()), "unknown role \"nope\"");
  auto as = *store_->AccessOf("user", Strings{});
  EXPECT_TRUE(as.OwnIndexes);
  EXPECT_TRUE(as.Indexes.empty());
  EXPECT_TRUE(base::Is(store_->Access("nobody").error(), kErrNotFound));
}

TEST_F(StoreTest, GroupMapping) {
  auto none = store_->SSO();
  EXPECT_TRUE(none.Groups.empty());
  SSOMapping m;
  // The group name is trimmed, the repeated role kept once, and the group without roles dropped.
  m.Groups = {{" Admins ", {"admin", "admin"}}, {"empty", {}}};
  auto saved = store_->SetSSO("root", m);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Groups, (std::map<std::string, Strings>{{"Admins", {"admin"}}}));
  EXPECT_EQ(saved->DefaultRole, "readonly");
  EXPECT_EQ(saved->UpdatedAt, now_);

  SSOMapping bad;
  bad.Groups = {{"x", {"nope"}}};
  EXPECT_EQ(Err(store_->SetSSO("root", bad).error()), "group \"x\": unknown role \"nope\"");
  bad.Groups = {{"  ", {"user"}}};
  EXPECT_EQ(Err(store_->SetSSO("root", bad).error()), "a group name is empty");
  bad.Groups.clear();
  bad.DefaultRole = "nope";
  EXPECT_EQ(Err(store_->SetSSO("root", bad).error()), "unknown default role \"nope\"");
  // The three refused mappings saved nothing, so the one group from before is still there.
  EXPECT_EQ(store_->SSO().Groups.size(), 1u);  // the old mapping stays

  SSOMapping deny;
  // With unmapped users denied, readonly is not filled in as the default role, and mapping a group
  // nobody listed fails.
  deny.DenyUnmapped = true;
  auto d = store_->SetSSO("root", deny);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->DefaultRole, "");
  EXPECT_TRUE(base::Is(d->MapGroups({"x"}).error(), kErrNoMappedRole));
}

// ---- capability migration ----

TEST_F(StoreTest, MigrationOnNewInstallation) {
  auto changes = store_->MigrateCapabilities();
  ASSERT_TRUE(changes) << changes.error().message();
  EXPECT_TRUE(changes->empty());
  EXPECT_EQ(Doc("capability-lists.json"), "{\n  \"lists\": []\n}\n");
  EXPECT_EQ(Doc("roles.json"),
            "{\n  \"roles\": null,\n  \"sso\": {\n    \"groups\": null\n  },\n"
            "  \"migrations\": [\n    \"services-control-split\"\n  ]\n}\n");
  // The first run leaves its mark in roles.json, so a second run finds nothing to do and writes
  // neither document.
  int writes = hooked_->writes["roles.json"] + hooked_->writes["capability-lists.json"];
  ASSERT_TRUE(store_->MigrateCapabilities());
  EXPECT_EQ(hooked_->writes["roles.json"] + hooked_->writes["capability-lists.json"], writes);
}

TEST_F(StoreTest, MigrationWidensWhatIsNotRecorded) {
  store_.reset();
  // One token to widen, one whose list is recorded below as meant literally, and one without a
  // list.
  std::vector<Token> tokens = {
      {.ID = "t1", .User = "ann", .Capabilities = {"services.control", "search"}},
      {.ID = "t2", .User = "ann", .Capabilities = {"search", "services.control"}},
      {.ID = "t3", .User = "ann"},
  };
  rolesFile roles;
  roles.Roles = {{.Name = "ops", .Capabilities = {"services.control", "upgrades.run"}},
                 {.Name = "user", .Indexes = {"web"}}};
  literalLists literal;
  literal.Lists = {{"token", "t2", {"search", "services.control"}}};
  ASSERT_TRUE(state::Put(*files_, "tokens.json", tokens));
  ASSERT_TRUE(state::Put(*files_, "roles.json", roles));  // migration not recorded
  ASSERT_TRUE(state::Put(*files_, "capability-lists.json", literal));
  store_ = OpenOn(*hooked_);
  auto changes = store_->MigrateCapabilities();
  ASSERT_TRUE(changes) << changes.error().message();
  // Only t1 and ops change. t2 has the same capabilities as t1 but is recorded as literal, and t3
  // has no list to widen.
  ASSERT_EQ(changes->size(), 2u);
  EXPECT_EQ((*changes)[0].Kind, "token");
  EXPECT_EQ((*changes)[0].Name, "t1");
  EXPECT_EQ((*changes)[0].User, "ann");
  EXPECT_EQ((*changes)[0].Added, (Strings{"operations.run", "upgrades.run"}));
  EXPECT_EQ((*changes)[1].Name, "ops");
  // The role had upgrades.run already, so only the missing capability is added and reported.
  EXPECT_EQ((*changes)[1].Added, Strings{"operations.run"});
  auto listed = store_->Tokens("ann");
  EXPECT_EQ(listed[0].Capabilities,
            (Strings{"operations.run", "search", "services.control", "upgrades.run"}));
  EXPECT_EQ(listed[1].Capabilities, (Strings{"search", "services.control"}));
  EXPECT_TRUE(listed[2].Capabilities.empty());
  EXPECT_EQ(store_->RoleDef("user")->Indexes, Strings{"web"});
  // The first run recorded itself, so what was widened is not looked at again.
  EXPECT_TRUE(store_->MigrateCapabilities()->empty());
}

TEST_F(StoreTest, MigrationAppliedBeforeLiteralListsRecordsThem) {
  store_.reset();
  rolesFile roles;
  roles.Roles = {{.Name = "ops", .Capabilities = {"services.control"}}};
  // Recorded as done while there is no document of literal lists. A list that still has
  // services.control alone must then have been meant so: it is kept and recorded, not widened.
  roles.Migrations = {"services-control-split"};
  ASSERT_TRUE(state::Put(*files_, "roles.json", roles));
  store_ = OpenOn(*hooked_);
  ASSERT_TRUE(store_->MigrateCapabilities()->empty());
  EXPECT_EQ(store_->RoleDef("ops")->Capabilities, Strings{"services.control"});
  literalLists recorded;
  ASSERT_TRUE(state::Get(*files_, "capability-lists.json", &recorded));
  EXPECT_TRUE(recorded.has("role", "ops", {"services.control"}));
}

TEST_F(StoreTest, LiteralListsAreRecordedOnceAndBounded) {
  MustCreate(*store_, "root", "admin");
  ASSERT_TRUE(store_->CreateRole("cli", {.Name = "ops", .Capabilities = {"services.control"}}));
  // A change that leaves the capabilities alone must not add a second entry for the role.
  ASSERT_TRUE(store_->UpdateRole("ops", {.Description = "d"}, "cli"));
  literalLists doc;
  ASSERT_TRUE(state::Get(*files_, "capability-lists.json", &doc));
  ASSERT_EQ(doc.Lists.size(), 1u);
  ASSERT_TRUE(store_->CreateRole("cli", {.Name = "plain", .Capabilities = {"search"}}));
  ASSERT_TRUE(state::Get(*files_, "capability-lists.json", &doc));
  // A list without services.control has nothing the migration could widen, so it is not recorded.
  EXPECT_EQ(doc.Lists.size(), 1u);

  // Adds 4095 entries to the role's one, which fills the document to 4096. The next one noted must
  // push out the oldest.
  for (int i = 1; i < 4096; ++i) {
    doc.Lists.push_back({"token", "t" + std::to_string(i), {"services.control"}});
  }
  ASSERT_TRUE(state::Put(*files_, "capability-lists.json", doc));
  ASSERT_TRUE(noteLiteral(*files_, "token", "t4096", {"services.control"}));
  ASSERT_TRUE(state::Get(*files_, "capability-lists.json", &doc));
  ASSERT_EQ(doc.Lists.size(), 4096u);
  EXPECT_EQ(doc.Lists.back().Name, "t4096");
  EXPECT_EQ(doc.Lists.front().Name, "t1");  // the oldest, the role's, went
}

}  // namespace
}  // namespace orvanel::auth

namespace orvanel::auth {
namespace {

// A fresh process: the dummy hash is made by the first sign-in that needs it,
// not by opening the store or by account work.
TEST(DummyHashDeathTest, MadeWhenFirstNeeded) {
  // In this style the child runs the test program anew. Otherwise it would inherit a dummy hash
  // made by an earlier test in this process, and the test would prove nothing.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each way to fail has its own code, so the child's exit status tells which step went wrong: 2
  // setting up, 3 signing in, 4 a hash made too early, 5 none made for the unknown name.
  auto run = [] {
    TempDir dir;  // removed before the child exits
    auto s = Open(dir.path() + "/data");
    if (!s || !(*s)->CreateUser("ann", "", "user", kPassword, false)) return 2;
    if (!(*s)->Authenticate("ann", kPassword, "192.0.2.1")) return 3;
    if (dummyHashMade()) return 4;
    (void)(*s)->Authenticate("nobody", kPassword, "192.0.2.1");
    return dummyHashMade() ? 0 : 5;
  };
  // run returns before std::exit is called, because std::exit does not destroy locals: called
  // inside, it would leave the directory behind.
  EXPECT_EXIT(std::exit(run()),
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orvanel::auth
