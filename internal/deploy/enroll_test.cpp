/*
 * These tests drive enrollment, credentials, fact cleaning and the agent list. A test that needs a
 * registry builds its own FilesFleet and can reach its store directly, so documents can be read,
 * overwritten or made to fail behind the registry. Many enroll one agent with a fresh key first,
 * then act on the returned id and secret. The cleaners are also tested alone, with fixed values
 * and with generated facts that are shrunk when a case fails.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>

#include <gtest/gtest.h>

#include "internal/deploy/testing_test.h"

namespace orvanel::deploy {
namespace {

// Throws on failure because the ASSERT macros work only in functions that return void; gtest
// reports the exception as a failure of the calling test.
std::string MakeKey(Registry& reg, std::string name = "fleet", int64_t max_uses = 0,
                    std::vector<std::string> tags = {}) {
  auto made = reg.CreateKey(name, std::move(tags), absl::Hours(24), max_uses, "alice");
  if (!made) throw std::runtime_error(made.error().message());
  return made->text;
}

TEST(Enroll, StoresHashesAndAuthenticates) {
  FilesFleet f;
  std::string key = MakeKey(*f.reg, "fleet", 1, {"prod"});
  agent::Facts facts = HostFacts("db-01");
  // "prod" is already on the key and is not doubled, "edge" is added after it, and "-bad" fails
  // the tag check.
  facts.tags = {"prod", "edge", "-bad"};
  auto got = MustEnroll(*f.reg, key, facts);
  EXPECT_EQ(got.agent.name, "db-01");
  EXPECT_EQ(got.agent.tags, (std::vector<std::string>{"prod", "edge"}));
  EXPECT_EQ(got.agent.key, "fleet");
  EXPECT_EQ(got.agent.enrolled, f.now);
  EXPECT_EQ(got.agent.id.size(), 16u);
  EXPECT_TRUE(hexID(got.agent.id));
  EXPECT_EQ(got.secret.size(), 64u);

  // Neither the secret nor the key text is stored anywhere.
  for (const char* doc : {"agents.json", "agent-keys.json"}) {
    auto text = f.store->Read(doc);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->data.find(got.secret), std::string::npos) << doc;
    EXPECT_EQ(text->data.find(key), std::string::npos) << doc;
    EXPECT_EQ(f.Mode(doc), 0600u) << doc;
  }

  auto who = f.reg->Authenticate(got.agent.id + "." + got.secret);
  ASSERT_TRUE(who) << who.error().message();
  EXPECT_EQ(who->name, "db-01");

  // max_uses 1: used up now.
  auto again = f.reg->Enroll({.key = key, .facts = HostFacts()});
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrBadKey));
  EXPECT_EQ(again.error().message(), "the enrollment key is not valid: unknown, expired, revoked or used up");
  auto keys = f.reg->Keys();
  EXPECT_EQ(keys->at(0).State(f.now), "used up");
  EXPECT_EQ(keys->at(0).UsesLeft(), 0);
}

TEST(Authenticate, OneErrorForEveryWrongCredential) {
  FilesFleet f;
  auto got = MustEnroll(*f.reg, MakeKey(*f.reg));
  const std::string id = got.agent.id, secret = got.secret;
  // In order: no dot, no secret, no id, an id nobody has, a secret one digit short, a wrong secret
  // of the right length, and nothing at all.
  for (std::string cred : {id + secret, id + ".", "." + secret, std::string("0123456789abcdef.") + secret,
                           id + "." + secret.substr(1), id + "." + std::string(64, '0'), std::string()}) {
    auto r = f.reg->Authenticate(cred);
    ASSERT_FALSE(r) << cred;
    EXPECT_TRUE(Is(r.error(), ErrBadCredential)) << cred;
  }
  // A revoked agent still passes: the front refuses it afterwards.
  {
    // mutate is called directly here, so the test takes the lock that the registry's own writing
    // methods take for themselves.
    std::lock_guard lock(f.reg->mu());
    ASSERT_TRUE(f.reg->mutate<std::vector<Agent>>(kAgentsDoc, [](std::vector<Agent>& list) {
      list[0].revoked = true;
      return base::kOk;
    }));
  }
  auto r = f.reg->Authenticate(id + "." + secret);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Refused());
}

TEST(CleanName, Cases) {
  struct Case {
    std::string in, want;
  };
  // Each two-byte letter in "héllo wörld" gives one dash, not two, and so does the lone byte 0xff.
  // That literal is written in two parts because the hex escape would otherwise take in the b as
  // another digit.
  const Case cases[] = {
      {"  web-01.example.com ", "web-01.example.com"},
      {"my host!", "my-host"},
      {"---", "agent"},
      {"", "agent"},
      {std::string(300, 'a'), std::string(253, 'a')},
      {"héllo wörld", "h-llo-w-rld"},
      {std::string("a\xff" "b"), "a-b"},
      {"_x_", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanName(c.in), c.want) << c.in;
}

TEST(CleanFacts, BoundsEveryField) {
  agent::Facts in = HostFacts(" host\xff ");
  for (int i = 0; i < 40; ++i) in.tags.push_back("t" + std::to_string(i));
  for (int i = 0; i < 50; ++i) in.capabilities.push_back("c" + std::to_string(i));
  // One byte over the limit of 32 and first in line: it must be skipped without taking a place, so
  // that c0 to c31 fill all 32.
  in.capabilities.insert(in.capabilities.begin(), std::string(33, 'x'));
  for (int i = 0; i < 10; ++i) in.addresses.push_back(std::string(70, '1'));
  in.os = std::string(20, 'l');
  in.proxy.error = std::string(600, 'e');
  in.proxy.using_.via = std::string(400, 'v');
  in.cpus = 12;
  auto out = cleanFacts(in);
  EXPECT_EQ(out.hostname, "host");
  EXPECT_EQ(out.tags.size(), 32u);
  ASSERT_EQ(out.capabilities.size(), 32u);
  EXPECT_EQ(out.capabilities.front(), "c0");  // the 33-byte word is dropped
  EXPECT_EQ(out.addresses.size(), 8u);
  EXPECT_EQ(out.addresses[0].size(), 64u);
  EXPECT_EQ(out.os.size(), 16u);
  EXPECT_EQ(out.proxy.error.size(), 500u);
  EXPECT_EQ(out.proxy.using_.via.size(), 300u);
  EXPECT_EQ(out.cpus, 12);
}

// Fact strings of blanks, control bytes, multibyte characters and broken
// ones, long enough to reach each field's clip: cleaning is idempotent, so
// what the check-in matched (cleaned once) is what the registry stores
// (cleaned again). ORVANEL_GEN_SEED and ORVANEL_GEN_SECONDS run it long
// (scripts/generators-long).
TEST(CleanFacts, GeneratedFactsCleanOnce) {
  // Besides plain text there are ASCII blanks and control bytes, wider blanks such as the no-break
  // space, whole characters of two to four bytes, and broken sequences. Mixed at random, they can
  // put a clip inside a character or just after a blank.
  static const std::vector<std::string> pieces = {
      "linux", "x", "9", ".", " ", "  ", "\t", "\n", "\r", "\v", "\x01", "\x7f", "\xc2\xa0", "\xe3\x80\x80",
      "\xc2\x85", "\xc3\xa9", "\xe6\x97\xa5", "\xf0\x9f\x98\x80", "\xff", "\xe2\x82", "\xed\xa0\x80"};
  auto fields = [](agent::Facts& f) {
    return std::vector<std::string*>{&f.hostname,       &f.os,           &f.arch,           &f.os_version,
                                     &f.kernel,         &f.version,      &f.proxy.retry_at, &f.proxy.error,
                                     &f.proxy.note,     &f.proxy.using_.mode, &f.proxy.using_.via};
  };
  // An empty answer means the rule holds; otherwise it says what failed. The shrinking below asks
  // again after each cut.
  auto broken = [&](const agent::Facts& in) -> std::string {
    agent::Facts once = cleanFacts(in);
    if (cleanFacts(once) != once) return "cleaned twice differs from once";
    for (auto* v : fields(once)) {
      if (base::TrimSpace(*v) != *v) return "a blank at an edge of " + base::Quote(*v);
    }
    return "";
  };
  const auto budget = testutil::GenFromEnv(262, 3000);
  const uint64_t seed = budget.seed;
  std::mt19937_64 rng(seed);
  for (int n = 0; budget.More(n); ++n) {
    agent::Facts in;
    for (auto* v : fields(in)) {
      // Mostly near a clip: 16, 32, 40, 120, 253, 300, 500 bytes.
      size_t want = std::vector<size_t>{4, 14, 16, 18, 30, 40, 120, 253, 300, 500}[rng() % 10] + rng() % 5;
      while (v->size() < want) *v += pieces[rng() % pieces.size()];
    }
    // Up to 70 bytes, past the 64 an address keeps, and this cut may itself split a character.
    in.addresses = {in.kernel.substr(0, 70)};
    if (broken(in).empty()) continue;
    // Shrunk: a byte off any field while it still breaks.
    for (bool smaller = true; smaller;) {
      // The first cut that still breaks is kept and the scan starts over, until no single byte can
      // go. Each kept cut shortens the facts, so this must end.
      smaller = false;
      const size_t count = fields(in).size();
      for (size_t k = 0; k < count && !smaller; ++k) {
        for (size_t i = 0; i < fields(in)[k]->size() && !smaller; ++i) {
          agent::Facts cut = in;
          fields(cut)[k]->erase(i, 1);
          if (!broken(cut).empty()) {
            in = std::move(cut);
            smaller = true;
          }
        }
      }
    }
    std::string shown;
    for (auto* v : fields(in)) {
      if (!v->empty()) shown += " " + base::QuoteToASCII(*v);
    }
    FAIL() << "seed " << seed << ", case " << n << ": " << broken(in) << "; shrunk facts:" << shown;
  }
}

// What the check-in matched, stored and read back through the registry:
// the same bytes, for the values that used to differ.
TEST(UpdateFacts, StoresWhatWasMatched) {
  FilesFleet f;
  auto got = MustEnroll(*f.reg, MakeKey(*f.reg));
  // Five letters and 11 spaces make 16 bytes, the clip of os, so clipping drops the X and leaves
  // blanks for the second trim. The six no-break spaces take 12 bytes, so there the clip falls
  // inside the last of them.
  const std::vector<std::string> reported = {"linux" + std::string(11, ' ') + "X", "linux\t\t\t\t\t\t\t\t\t\t\t\tX",
                                             " linux ", "linux\xc2\xa0\xc2\xa0\xc2\xa0\xc2\xa0\xc2\xa0\xc2\xa0X",
                                             "windows\xe3\x80\x80\xe3\x80\x80\xe3\x80\x80X"};
  for (const std::string& os : reported) {
    agent::Facts facts = HostFacts();
    facts.os = os;
    // Cleaned once here, as for matching; UpdateFacts cleans again before storing, and the two
    // must agree.
    agent::Facts matched = cleanFacts(facts);
    ASSERT_TRUE(f.reg->UpdateFacts(got.agent.id, matched));
    EXPECT_EQ(f.reg->Agent(got.agent.id)->facts.os, matched.os) << base::Quote(os);
    EXPECT_EQ(base::TrimSpace(matched.os), matched.os) << base::Quote(os);
  }
}

TEST(UpdateFacts, SteadyAgentWritesNothing) {
  FilesFleet f;
  auto got = MustEnroll(*f.reg, MakeKey(*f.reg));
  agent::Facts facts = HostFacts();
  facts.addresses = {"10.0.0.5"};
  ASSERT_TRUE(f.reg->UpdateFacts(got.agent.id, facts));  // a new address: one write
  auto before = f.store->Stat(kAgentsDoc);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(f.reg->UpdateFacts(got.agent.id, facts));
  // An unchanged Stat stands for no write: the 20 repeats matched the cached facts and returned
  // before the lock.
  EXPECT_EQ(*f.store->Stat(kAgentsDoc), *before);

  // Asked to take 1.5.0: the first check-in reporting it clears the request.
  ASSERT_TRUE(f.reg->UpdateAgent(got.agent.id, std::nullopt, std::string("1.5.0")));
  facts.version = "1.5.0";
  // The version differs from the stored one and equals the requested one, so a single write stores
  // the facts and empties upgrade.
  ASSERT_TRUE(f.reg->UpdateFacts(got.agent.id, facts));
  auto a = f.reg->Agent(got.agent.id);
  EXPECT_EQ(a->upgrade, "");
  EXPECT_EQ(a->facts.version, "1.5.0");
  EXPECT_TRUE(Is(f.reg->UpdateFacts("00000000000000ff", facts).error(), ErrNotFound));
}

TEST(Cache, SeesAnotherEnginesChange) {
  FilesFleet f;
  // A second registry over its own store, opened on the same files, so the first one can learn of
  // the rename only through the store.
  auto other = f.Over(f.Open());
  auto got = MustEnroll(*f.reg, MakeKey(*f.reg));
  ASSERT_EQ(f.reg->Agent(got.agent.id)->name, "web-01");  // cached here
  ASSERT_TRUE(other->UpdateAgent(got.agent.id, std::string("renamed"), std::nullopt));
  EXPECT_EQ(f.reg->Agent(got.agent.id)->name, "renamed");
  EXPECT_EQ(f.reg->Agents()->front().name, "renamed");
}

TEST(Cache, CorruptDocumentFailsEveryReadAndCachesNothing) {
  FilesFleet f;
  auto got = MustEnroll(*f.reg, MakeKey(*f.reg));
  ASSERT_TRUE(f.store->Write(kAgentsDoc, "[{", "*"));
  // Two rounds, because a failed read must not leave anything behind that would answer the second
  // one.
  for (int i = 0; i < 2; ++i) {
    auto a = f.reg->Agent(got.agent.id);
    ASSERT_FALSE(a);
    EXPECT_TRUE(a.error().message().starts_with("agents.json is not valid JSON: ")) << a.error().message();
    EXPECT_FALSE(f.reg->Authenticate(got.agent.id + "." + got.secret));
    EXPECT_FALSE(f.reg->UpdateFacts(got.agent.id, HostFacts()));
  }
  ASSERT_TRUE(f.store->Write(kAgentsDoc, "[]\n", "*"));
  EXPECT_TRUE(Is(f.reg->Agent(got.agent.id).error(), ErrNotFound));
}

// The files store, with every write of one document refused.
class RefusingWrites : public state::Store {
 public:
  RefusingWrites(std::shared_ptr<state::Store> inner, std::string refused)
      : inner_(std::move(inner)), refused_(std::move(refused)) {}
  base::Status Close() override { return inner_->Close(); }
  base::Result<std::vector<std::string>> List(std::string_view p) override { return inner_->List(p); }
  base::Result<state::Document> Read(std::string_view n) override { return inner_->Read(n); }
  base::Status Remove(std::string_view n) override { return inner_->Remove(n); }
  base::Result<std::string> Stat(std::string_view n) override { return inner_->Stat(n); }
  base::Result<std::string> Write(std::string_view n, std::string_view d, std::string_view e) override {
    // Only writes to this one document fail. Its reads and the key document still work, so Enroll
    // gets as far as storing the agent.
    if (n == refused_) return base::Fail("disk full");
    return inner_->Write(n, d, e);
  }

 private:
  std::shared_ptr<state::Store> inner_;
  std::string refused_;
};

TEST(Enroll, FailedAgentWriteGivesTheUseBack) {
  FilesFleet f;
  std::string key = MakeKey(*f.reg, "once", 1);
  auto failing = f.Over(std::make_shared<RefusingWrites>(f.store, std::string(kAgentsDoc)));
  auto r = failing->Enroll({.key = key, .facts = HostFacts()});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "disk full");
  // The use was counted before the agent write failed; zero shows that giveBackUse took it off
  // again.
  EXPECT_EQ(f.reg->Keys()->at(0).uses, 0);
  EXPECT_TRUE(f.reg->CheckKey(key));
  MustEnroll(*f.reg, key);  // the one use is still there
}

TEST(Agents, OrderUpdateRemove) {
  FilesFleet f;
  EXPECT_TRUE(f.reg->Agents()->empty());
  EXPECT_TRUE(Is(f.reg->Agent("abc").error(), ErrNotFound));
  std::vector<Agent> list(3);
  // Agents sort by name and id joined into one string. Sorted by name first, "z0" would come
  // before "00".
  list[0].id = "z0", list[0].name = "a";
  list[1].id = "00", list[1].name = "ab";  // "ab00" < "az0"
  list[2].id = "01", list[2].name = "a";   // "a01" first
  ASSERT_TRUE(state::Put(*f.store, kAgentsDoc, list));
  auto sorted = f.reg->Agents();
  ASSERT_EQ(sorted->size(), 3u);
  EXPECT_EQ(sorted->at(0).id, "01");
  EXPECT_EQ(sorted->at(1).id, "00");
  EXPECT_EQ(sorted->at(2).id, "z0");

  EXPECT_TRUE(Is(f.reg->UpdateAgent("nope", std::string("bad name!"), std::nullopt).error(), ErrNotFound));
  auto blank = f.reg->UpdateAgent("00", std::string("   "), std::nullopt);
  EXPECT_EQ(blank.error().message(), "a name is a host name: letters, digits, '.', '_' and '-'");
  EXPECT_EQ(f.reg->UpdateAgent("00", std::string(" web "), std::nullopt)->name, "web");

  // A hex id's history goes even when no agent has it.
  f.reg->Record("0a", {{.at = f.now, .what = "version"}});
  // An empty Stat stands for a document that is not there, so the size shows that the history
  // exists before the removal.
  ASSERT_TRUE(f.store->Stat("agent-history/0a.json")->size());
  EXPECT_TRUE(Is(f.reg->RemoveAgent("0a").error(), ErrNotFound));
  EXPECT_EQ(*f.store->Stat("agent-history/0a.json"), "");
  ASSERT_TRUE(f.reg->RemoveAgent("z0"));
  EXPECT_EQ(f.reg->Agents()->size(), 2u);
}

}  // namespace
}  // namespace orvanel::deploy
