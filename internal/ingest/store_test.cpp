/*
 * Exercises the ingest store against real files in a temporary directory, checking both what
 * readers get back and what is left on disk. The fixture gives each of its tests a store with a
 * fixed key; tests write through it, then decode the stored JSON themselves or open a second store
 * on the same directory with another key or none. Several refusals are checked by comparing the
 * document with its earlier text. The concurrency tests hold writers in separate processes at a
 * common start signal, a closing pipe for forked ones and a marker file for spawned ones, then
 * count the inputs that survived.
 */
#include "internal/ingest/store.h"

#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/ch/client.h"
#include "internal/fsutil/fsutil.h"
#include "internal/ingest/builtins.h"
#include "internal/state/clickhouse.h"
#include "internal/state/files.h"
#include "internal/testutil/state_standin.h"
#include "internal/testutil/testutil.h"

namespace orvanel::ingest {
namespace {

using namespace std::chrono_literals;

// The same fill gives the same key in every store and process: 7 is the usual key here, and 9
// stands for a wrong one.
secrets::Key TestKey(uint8_t fill) {
  std::array<uint8_t, secrets::kKeySize> raw;
  raw.fill(fill);
  return secrets::Key::FromBytes(raw);
}

// Each secret is derived from its token's name, so a test can work out the expected value: token
// ci carries secret-ci.
Input Hec(std::string id, int64_t port, std::vector<std::string> tokens) {
  Input in{.ID = std::move(id), .Type = "hec", .Enabled = true, .Port = port};
  for (auto& t : tokens) {
    in.Tokens.push_back(HECToken{.Name = t, .Enabled = true, .Secret = "secret-" + t});
  }
  return in;
}

// The port goes in unchecked, which lets a test pass 0 and see the store refuse it.
Input StoreTcp(std::string id, int64_t port) {
  return Input{.ID = std::move(id), .Type = "tcp", .Enabled = true, .Port = port};
}

// Success becomes an empty string, so one EXPECT_EQ covers both outcomes and prints the error text
// when they differ.
std::string Message(const base::Status& st) { return st ? "" : st.error().message(); }

unsigned StoreModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// A missing file reads as "" just like an empty one; a test that must tell them apart calls
// fsutil::ReadFile itself.
std::string Read(const std::string& path) { return fsutil::ReadFile(path).value_or(""); }

// store_ is declared after dir_, so it is destroyed first, while its directory still exists.
class IngestStore : public ::testing::Test {
 protected:
  // The key is set before any test body runs, as it must stay fixed once the store is in use.
  void SetUp() override {
    auto s = NewStore(dir_.path());
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
    store_->Key = TestKey(7);
  }
  // The text as stored, bypassing the store, so secrets show up in their sealed form.
  std::string Doc(std::string_view name) { return Read(dir_ / name); }

  testutil::TempDir dir_{"ingest"};
  std::unique_ptr<Store> store_;
};

TEST_F(IngestStore, EmptyDirectory) {
  auto inputs = store_->Inputs();
  ASSERT_TRUE(inputs) << inputs.error().message();
  EXPECT_TRUE(inputs->empty());
  auto sts = store_->Sourcetypes();
  ASSERT_TRUE(sts);
  ASSERT_EQ(sts->size(), Builtins().size());
  // Strictly less, so this proves both the order by name and that no name comes twice.
  for (size_t i = 1; i < sts->size(); ++i) EXPECT_LT((*sts)[i - 1].Name, (*sts)[i].Name);
  EXPECT_EQ(store_->Input("x").error().message(), "no input named \"x\"");
  EXPECT_EQ(store_->Sourcetype("x").error().message(), "no sourcetype named \"x\"");
  EXPECT_TRUE(store_->Sourcetype("json")->Builtin);
}

TEST_F(IngestStore, SecretsAreSealedAndFilesPrivate) {
  // Added after web but sorted before it, which the index checks below rely on.
  Input okta{.ID = "okta",
             .Type = "connector",
             .Enabled = true,
             .Connector = "okta/logs",
             .Secrets = {{"api_key", "k1"}}};
  ASSERT_TRUE(store_->AddInput(Hec("web", 8088, {"ci", "deploy"})));
  ASSERT_TRUE(store_->AddInput(okta));
  ASSERT_TRUE(store_->SaveSourcetype(Sourcetype{.Name = "mine", .Decoder = "json"}));
  // Only the document that holds secrets is closed to the group as well.
  EXPECT_EQ(StoreModeOf(dir_ / "inputs.json"), 0600u);
  EXPECT_EQ(StoreModeOf(dir_ / "sourcetypes.json"), 0640u);

  std::vector<Input> stored;
  // Decoding the file directly skips the opening of secrets that Inputs() does.
  ASSERT_TRUE(json::Unmarshal(Doc("inputs.json"), &stored));
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].ID, "okta");  // sorted by id
  // A copy, kept to compare with the text that a later save makes of the same secret.
  auto sealed = stored[0].Secrets.at("api_key");
  EXPECT_TRUE(sealed.starts_with("enc:v1:"));
  EXPECT_EQ(*store_->Key.Open(kConnectorPurpose, sealed), "k1");
  EXPECT_FALSE(store_->Key.Open(kTokenPurpose, sealed));  // bound to its purpose
  for (const auto& t : stored[1].Tokens) {
    EXPECT_TRUE(t.Secret.starts_with("enc:v1:")) << t.Name;
    EXPECT_EQ(*store_->Key.Open(kTokenPurpose, t.Secret), "secret-" + t.Name);
  }
  // Searching the raw text also catches a clear secret left in some field that the decoding above
  // would not show.
  EXPECT_EQ(Doc("inputs.json").find("secret-ci"), std::string::npos);

  auto read = store_->Inputs();
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ((*read)[1].Tokens[0].Secret, "secret-ci");
  EXPECT_EQ((*read)[0].Secrets.at("api_key"), "k1");

  // A second save seals afresh; both texts open to the same value.
  ASSERT_TRUE(store_->AddInput(StoreTcp("raw", 5140)));
  // Adding raw rewrites the whole list, so the untouched okta secret is sealed again. Index 0 is
  // still okta, ahead of raw and web.
  std::vector<Input> again;
  ASSERT_TRUE(json::Unmarshal(Doc("inputs.json"), &again));
  EXPECT_NE(again[0].Secrets.at("api_key"), sealed);
  EXPECT_EQ(*store_->Key.Open(kConnectorPurpose, again[0].Secrets.at("api_key")), "k1");

  // Another master key: the read names the document, the input and the token.
  auto other = NewStore(dir_.path());
  (*other)->Key = TestKey(9);
  // okta comes first in the list, so its secret is the one named. Once it is removed with the
  // right key, the same read fails on web's first token instead.
  auto bad = (*other)->Inputs();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "inputs.json: input okta, secret api_key: a sealed value does not open with this master "
            "key: the key changed, or the value was altered or moved");
  ASSERT_TRUE(store_->RemoveInput("okta"));
  bad = (*other)->Inputs();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("inputs.json: input web, token ci: a sealed value "
                                                "does not open"))
      << bad.error().message();
  // A writer has to open the stored secrets before it changes the list, so with the wrong key even
  // an input without secrets cannot be added, and the document stays as it was.
  std::string before = Doc("inputs.json");
  EXPECT_FALSE((*other)->AddInput(StoreTcp("more", 6000)));
  EXPECT_EQ(Doc("inputs.json"), before);
}

TEST_F(IngestStore, WithoutAKey) {
  auto bare = NewStore(dir_.path());
  Store& nokey = **bare;
  // Nothing new is stored in the clear.
  auto st = nokey.AddInput(Hec("web", 8088, {"ci"}));
  // The error keeps its kind through the added prefix, so callers can test for kErrNoMasterKey
  // while the text names the input and token.
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(secrets::kErrNoMasterKey)) << st.error().message();
  EXPECT_TRUE(st.error().message().starts_with("input web, token ci: no master key")) << Message(st);
  // The refused write was the first one, so there must be no file at all, not merely an empty one.
  EXPECT_FALSE(fsutil::ReadFile(dir_ / "inputs.json"));
  // A TCP input without secrets has nothing to seal, so it needs no key.
  ASSERT_TRUE(nokey.AddInput(StoreTcp("raw", 5140)));

  // Clear secrets written before (an older engine) still read.
  ASSERT_TRUE(fsutil::WriteAtomic(
      dir_ / "inputs.json",
      R"([{"id":"web","type":"hec","enabled":true,"port":8088,"token":"plain"}])", 0600));
  auto read = nokey.Inputs();
  ASSERT_TRUE(read) << read.error().message();
  // The single "token" field of the old form is read as a token list with one entry, named
  // default.
  EXPECT_EQ((*read)[0].Tokens.at(0).Secret, "plain");
  EXPECT_EQ((*read)[0].Tokens.at(0).Name, "default");

  // A sealed one does not, and says why.
  ASSERT_TRUE(store_->EncryptSecrets());
  // The keyless store sees the document that store_ has just rewritten, as each read goes back to
  // the stored state.
  auto sealed = nokey.Inputs();
  ASSERT_FALSE(sealed);
  EXPECT_TRUE(sealed.error().Is(secrets::kErrValueEncrypted));
  EXPECT_TRUE(sealed.error().message().starts_with("inputs.json: input web, token default: the "
                                                   "value is encrypted with the master key"))
      << sealed.error().message();
  // Everything is sealed already, so there is nothing to do and the missing key is no error.
  EXPECT_EQ(*nokey.EncryptSecrets(), 0);
}

TEST_F(IngestStore, EncryptSecrets) {
  ASSERT_TRUE(fsutil::WriteAtomic(dir_ / "inputs.json", R"([
    {"id":"a","type":"hec","enabled":true,"port":8088,"tokens":[{"name":"t","enabled":true,"secret":"one","created":"2024-01-01T00:00:00Z"}]},
    {"id":"b","type":"hec","enabled":true,"port":9088,"token":"two"},
    {"id":"c","type":"tcp","enabled":true,"port":5140}
  ])", 0600));
  auto n = store_->EncryptSecrets();
  ASSERT_TRUE(n) << n.error().message();
  // Counts inputs, not secrets: a and b had clear ones, while c has none.
  EXPECT_EQ(*n, 2);
  std::string text = Doc("inputs.json");
  // The quotes make the search match a whole JSON string rather than the same letters inside a
  // longer one.
  EXPECT_EQ(text.find("\"one\""), std::string::npos);
  EXPECT_EQ(text.find("\"two\""), std::string::npos);
  auto read = store_->Inputs();
  EXPECT_EQ((*read)[1].Tokens[0].Secret, "two");

  // Equal versions around the second call show that it skipped the write; sealing afresh would
  // have changed the text.
  auto v1 = (*state::OpenFiles(dir_.path()))->Stat("inputs.json");
  EXPECT_EQ(*store_->EncryptSecrets(), 0);
  auto v2 = (*state::OpenFiles(dir_.path()))->Stat("inputs.json");
  EXPECT_EQ(*v1, *v2);  // nothing written
}

TEST_F(IngestStore, WritersRefuseAndChange) {
  ASSERT_TRUE(store_->AddInput(Hec("web", 8088, {"a", "b", "c"})));
  std::string before = Doc("inputs.json");
  // The id alone decides: the different port does not make this a new input.
  EXPECT_EQ(Message(store_->AddInput(Hec("web", 9000, {"x"}))),
            "an input named \"web\" already exists");
  EXPECT_EQ(Message(store_->AddInput(StoreTcp("raw", 0))), "input raw: port must be between 1 and 65535");
  Input clash = StoreTcp("raw", 28088);
  clash.Bind = "127.0.0.1";
  EXPECT_EQ(Message(store_->AddInput(clash)),
            "inputs web and raw both listen on 127.0.0.1:28088/tcp");
  EXPECT_EQ(Message(store_->AddInput(Hec("web_in", 9000, {"x"}))), "");
  // Distinct ids can still collide once turned into component names: '-' becomes '_', so web-in
  // and web_in both give in_web_in.
  EXPECT_EQ(Message(store_->AddInput(Hec("web-in", 9100, {"x"}))),
            "inputs web_in and web-in both make the Vector component in_web_in; rename one of them");
  EXPECT_EQ(Message(store_->UpdateInput(StoreTcp("nope", 1))), "no input named \"nope\"");
  EXPECT_EQ(Message(store_->RemoveInput("nope")), "no input named \"nope\"");
  ASSERT_TRUE(store_->RemoveInput("web_in"));
  EXPECT_EQ(Doc("inputs.json").size() > 0, true);

  // Drops all the old tokens: a, b and c give way to a single enabled one named default.
  auto fresh = store_->ResetTokens("web");
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_EQ(fresh->Name, "default");
  auto web = store_->Input("web");
  ASSERT_EQ(web->Tokens.size(), 1u);
  // The secret handed back is the one stored, which a later read opens to the same value.
  EXPECT_EQ(web->Tokens[0].Secret, fresh->Secret);
  EXPECT_TRUE(web->Tokens[0].Enabled);
  ASSERT_TRUE(store_->AddInput(StoreTcp("raw", 5140)));
  EXPECT_EQ(store_->ResetTokens("raw").error().message(), "input raw is not a HEC input");
  EXPECT_EQ(store_->ResetTokens("zz").error().message(), "no input zz");

  // UpdateInput takes a whole input, so the change starts from the stored one to keep its port and
  // other fields.
  Input changed = *store_->Input("raw");
  changed.Index = "web";
  ASSERT_TRUE(store_->UpdateInput(changed));
  EXPECT_EQ(store_->Input("raw")->Index, "web");

  // The new list takes the place of the old one, so web and raw are gone, and it is sorted by id
  // whatever order it came in.
  ASSERT_TRUE(store_->ReplaceInputs({StoreTcp("z", 1), Hec("a", 8088, {"t"})}));
  auto all = store_->Inputs();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].ID, "a");
}

TEST_F(IngestStore, BadDocuments) {
  ASSERT_TRUE(fsutil::WriteAtomic(dir_ / "inputs.json", "[{", 0600));
  auto r = store_->Inputs();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("inputs.json is not valid JSON: ")) << r.error().message();
  // A document that cannot be decoded is never overwritten, since that would lose whatever it
  // still holds.
  EXPECT_FALSE(store_->AddInput(StoreTcp("raw", 1)));
  EXPECT_EQ(Doc("inputs.json"), "[{");

  // Valid JSON this time, but with an expiry that is not a time, so the error can name the input
  // and the token.
  ASSERT_TRUE(fsutil::WriteAtomic(
      dir_ / "inputs.json",
      R"([{"id":"web","type":"hec","port":8088,"tokens":[{"name":"ci","secret":"x","expires":"tomorrow"}]}])",
      0600));
  r = store_->Inputs();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("inputs.json: input web, token ci: ")) << r.error().message();
  // Even removing the offending input fails, because the writer must decode the whole list before
  // it can change it.
  EXPECT_FALSE(store_->RemoveInput("web"));

  ASSERT_TRUE(fsutil::WriteAtomic(dir_ / "sourcetypes.json", "{", 0640));
  auto s = store_->Sourcetypes();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("sourcetypes.json is not valid JSON: "));
  EXPECT_FALSE(store_->SaveSourcetype(Sourcetype{.Name = "x"}));
  EXPECT_EQ(Doc("sourcetypes.json"), "{");
}

TEST_F(IngestStore, Sourcetypes) {
  Sourcetype custom{.Name = "json", .Description = "mine", .Decoder = "json"};
  ASSERT_TRUE(store_->SaveSourcetype(custom));
  auto got = store_->Sourcetype("json");
  EXPECT_EQ(got->Description, "mine");
  EXPECT_FALSE(got->Builtin);
  // The custom json hides the built-in one of the same name instead of adding to the list, so the
  // count stays the same.
  EXPECT_EQ(store_->Sourcetypes()->size(), Builtins().size());
  // Removing the custom one uncovers the built-in again. A second removal fails, as built-in
  // sourcetypes cannot be removed.
  ASSERT_TRUE(store_->RemoveSourcetype("json"));
  EXPECT_TRUE(store_->Sourcetype("json")->Builtin);
  EXPECT_EQ(Message(store_->RemoveSourcetype("json")), "no custom sourcetype named \"json\"");
  EXPECT_EQ(Message(store_->SaveSourcetype(Sourcetype{.Name = "bad name"})),
            "sourcetype name \"bad name\" must be letters, digits, ':', '_', '.' or '-'");

  // Names that make one Vector component.
  ASSERT_TRUE(store_->SaveSourcetype(Sourcetype{.Name = "web:access"}));
  // Saving an existing name replaces that sourcetype, and it does not clash with itself.
  ASSERT_TRUE(store_->SaveSourcetype(Sourcetype{.Name = "web:access", .Description = "again"}));
  // Both ':' and '.' become '_', so web:access and web.access each give parse_web_access.
  EXPECT_EQ(Message(store_->SaveSourcetype(Sourcetype{.Name = "web.access"})),
            "sourcetypes web:access and web.access both make the Vector component "
            "parse_web_access; rename one of them");
  // Component names are also lowercased, so names differing only in case clash.
  EXPECT_EQ(Message(store_->SaveSourcetype(Sourcetype{.Name = "WEB:access"})),
            "sourcetypes web:access and WEB:access both make the Vector component "
            "parse_web_access; rename one of them");
  // Built-in names take part in the check too, though they are not in the stored document.
  EXPECT_EQ(Message(store_->SaveSourcetype(Sourcetype{.Name = "JSON"})),
            "sourcetypes json and JSON both make the Vector component parse_json; rename one of "
            "them");

  std::string before = Doc("sourcetypes.json");
  EXPECT_EQ(Message(store_->ReplaceSourcetypes({Sourcetype{.Name = "a"}, Sourcetype{.Name = "a"}})),
            "sourcetype \"a\" twice");
  EXPECT_EQ(Message(store_->ReplaceSourcetypes({Sourcetype{.Name = "a-b"}, Sourcetype{.Name = "a.b"}})),
            "sourcetypes a-b and a.b both make the Vector component parse_a_b; rename one of them");
  EXPECT_EQ(Message(store_->ReplaceSourcetypes({Sourcetype{.Name = "Syslog"}})),
            "sourcetypes syslog and Syslog both make the Vector component parse_syslog; rename one "
            "of them");
  EXPECT_EQ(Doc("sourcetypes.json"), before);
  // The exact name syslog overrides the built-in and is allowed, unlike Syslog above. Only the two
  // custom entries are stored, sorted by name.
  ASSERT_TRUE(store_->ReplaceSourcetypes({Sourcetype{.Name = "z"}, Sourcetype{.Name = "syslog"}}));
  std::vector<Sourcetype> stored;
  ASSERT_TRUE(json::Unmarshal(Doc("sourcetypes.json"), &stored));
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].Name, "syslog");
}

// Writers in other processes: each change lands on top of the other's. The
// children open their stores one after the other, then add at once.
void AddInParallel(const std::function<std::unique_ptr<Store>()>& open, int each) {
  // Nothing is ever written to this pipe. A read on it returns 0 once every copy of the write end
  // is closed, so each child closes its own copy and the parent's close then releases all of them
  // together.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> kids;
  for (int k = 0; k < 2; ++k) {
    // One pipe per child, used the same way in the other direction: the child closes its write end
    // when its store is open. Should the child die early, the parent's read ends as well instead
    // of hanging.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = testutil::ForkRun([&] {
      ::close(go[1]);
      ::close(ready[0]);
      auto store = open();
      ::close(ready[1]);
      char c;
      if (::read(go[0], &c, 1) != 0) return 3;  // the start: the pipe closing
      int failed = 0;
      for (int i = 0; i < each; ++i) {
        // Ids and ports never meet: child 0 takes 10000 to 10003 and child 1 takes 10100 to 10103
        // when each is 4. A failed add is therefore not a clash between inputs.
        if (auto st = store->AddInput(StoreTcp(fmt::format("p{}-{}", k, i), 10000 + k * 100 + i)); !st) {
          fmt::print(stderr, "writer {}: {}\n", k, st.error().message());
          ++failed;
        }
      }
      return failed == 0 ? 0 : 1;
    });
    ASSERT_GT(pid, 0);
    ::close(ready[1]);
    // Blocks until this child has opened its store, so the next one is forked only after that.
    char c;
    (void)::read(ready[0], &c, 1);
    ::close(ready[0]);
    kids.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // WIFEXITED also rejects a child killed by a signal. Exit code 1 means an add failed, 3 that
    // the start signal went wrong.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

TEST_F(IngestStore, TwoProcessesAddAtOnce) {
  std::string dir = dir_.path();
  // These stores get no key, which is enough for TCP inputs without secrets.
  AddInParallel([&] { return std::move(*NewStore(dir)); }, 4);
  auto inputs = store_->Inputs();
  ASSERT_TRUE(inputs) << inputs.error().message();
  // Two writers with four adds each; a lost update would leave fewer than 8.
  EXPECT_EQ(inputs->size(), 8u);
}

using testutil::Env;

std::unique_ptr<state::ClickHouse> OpenBackend(const std::string& db) { return testutil::StateOnStandIn(db); }

using testutil::WaitFile;

// One writer of the test below, in a process of its own (started by it with
// ORVANEL_INGEST_WRITER set): a forked child would share the parent's pooled
// ClickHouse connections.
TEST(IngestStoreWriter, AddsWhenTold) {
  // Unset in an ordinary run of the test binary, so this test then skips itself.
  std::string k = Env("ORVANEL_INGEST_WRITER");
  if (k.empty()) GTEST_SKIP() << "run by TwoProcessesAddAtOnceOnClickHouse";
  std::string dir = Env("ORVANEL_INGEST_WRITER_DIR");
  auto backend = OpenBackend(Env("ORVANEL_INGEST_WRITER_DB"));
  ASSERT_TRUE(backend);
  // The store works on a bare pointer, so backend is declared first and outlives it.
  auto store = NewStoreOn(backend.get(), dir);
  store->Key = TestKey(7);
  // Written only after the backend is open, so the time to connect does not spread out the adds
  // that follow the go file.
  ASSERT_TRUE(fsutil::WriteAtomic(dir + "/ready-" + k, "", 0600));
  ASSERT_TRUE(WaitFile(dir + "/go"));
  for (int i = 0; i < 3; ++i) {
    auto st = store->AddInput(StoreTcp(fmt::format("p{}-{}", k, i), 10000 + std::stoi(k) * 100 + i));
    EXPECT_TRUE(st) << st.error().message();
  }
  (void)backend->Close();
}

TEST(IngestStoreIT, TwoProcessesAddAtOnceOnClickHouse) {
  if (Env("ORVANEL_TEST_CLICKHOUSE").empty()) GTEST_SKIP() << "ORVANEL_TEST_CLICKHOUSE is not set";
  testutil::TestDatabase database("orvanel_ingest_test_");
  const std::string& db = database.name();
  testutil::TempDir dir("ingest-ch");
  {
    auto first = OpenBackend(db);  // makes the table before the writers
    ASSERT_TRUE(first);
    (void)first->Close();
  }
  std::vector<pid_t> kids;
  for (int k = 0; k < 2; ++k) {
    // Runs this same test binary again with a filter for the writer test alone; its number,
    // directory and database travel in the environment.
    pid_t pid = testutil::Spawn({"/proc/self/exe", "--gtest_filter=IngestStoreWriter.AddsWhenTold"},
                                 {.env = {{"ORVANEL_INGEST_WRITER", std::to_string(k)}, {"ORVANEL_INGEST_WRITER_DIR", dir.path()}, {"ORVANEL_INGEST_WRITER_DB", db}}});
    ASSERT_GT(pid, 0);
    kids.push_back(pid);
  }
  // Not fatal on purpose of flow: the go file below is still written when a writer is late, so the
  // other is released and both are waited for.
  EXPECT_TRUE(WaitFile(dir / "ready-0") && WaitFile(dir / "ready-1"));
  ASSERT_TRUE(fsutil::WriteAtomic(dir / "go", "", 0600));
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The spawned test binary exits with a non-zero status when an expectation in it failed, which
    // brings the writer's failures back here.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  auto backend = OpenBackend(db);
  ASSERT_TRUE(backend);
  auto store = NewStoreOn(backend.get(), dir.path());
  store->Key = TestKey(7);
  auto inputs = store->Inputs();
  ASSERT_TRUE(inputs) << inputs.error().message();
  // Two writers with three adds each, all kept in the shared database.
  EXPECT_EQ(inputs->size(), 6u);
  (void)backend->Close();
}

}  // namespace
}  // namespace orvanel::ingest
