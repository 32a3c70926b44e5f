#include "internal/confgit/restore.h"

#include <gtest/gtest.h>

#include "internal/auth/store.h"
#include "internal/confgit/open.h"
#include "internal/dashboard/store.h"
#include "internal/macro/macro.h"
#include "internal/proc/proc.h"
#include "internal/retention/store.h"
#include "internal/state/files.h"
#include "internal/testutil/testutil.h"

namespace orvanel::confgit {
namespace {

TEST(ParseScope, PathsAndRefusals) {
  auto all = parseScope({}, false);
  ASSERT_TRUE(all);
  EXPECT_FALSE(all->selects("users", "ann"));
  EXPECT_TRUE(all->selects("dashboards", "x"));
  EXPECT_TRUE(all->files.contains("firewall.json"));
  EXPECT_TRUE(parseScope({}, true)->selects("users", "ann"));
  for (std::vector<std::string> whole : {std::vector<std::string>{"dashboards"}, {"dashboards/"}, {" ./dashboards/ "},
                                         {"dashboards/ops.json", "dashboards/"}, {"dashboards/", "dashboards/ops.json"}}) {
    auto sc = parseScope(whole, false);
    ASSERT_TRUE(sc);
    EXPECT_TRUE(sc->selects("dashboards", "anything")) << whole[0];
  }
  auto one = parseScope({"dashboards/ops%2Eweb.json", "users/bob.json", "sso.json"}, false);
  ASSERT_TRUE(one);
  EXPECT_TRUE(one->selects("dashboards", "ops.web"));
  EXPECT_FALSE(one->selects("dashboards", "x"));
  EXPECT_TRUE(one->selects("users", "bob"));  // named, whatever the accounts flag says
  EXPECT_TRUE(one->files.contains("sso.json"));
  EXPECT_FALSE(one->files.contains("mail.json"));
  struct Bad {
    std::string path, want;
  } bad[] = {
      {"detections/x.json",
       "\"detections/x.json\": a path is a kind (dashboards/), one object (dashboards/ops.json), sso.json, "
       "retention.json, mail.json, firewall.json or egress.json"},
      {"/etc", "\"/etc\": a path is a kind (dashboards/), one object (dashboards/ops.json), sso.json, retention.json, "
               "mail.json, firewall.json or egress.json"},
      {"inputs/a/b.json", "\"inputs/a/b.json\": an object is inputs/<name>.json"},
      {"lookups/hosts.csv", "\"lookups/hosts.csv\": an object is lookups/<name>.json"},
      {"dashboards/%zz.json", "\"dashboards/%zz.json\": not an object name"},
      {"dashboards/.json", "\"dashboards/.json\": not an object name"},
  };
  for (const auto& b : bad) {
    auto sc = parseScope({b.path}, false);
    ASSERT_FALSE(sc) << b.path;
    EXPECT_EQ(sc.error().message(), b.want);
  }
  EXPECT_EQ(objectName("lookups/hosts.csv")->name, "hosts");
  EXPECT_EQ(objectName("macros/m%281%29.json")->name, "m(1)");
  EXPECT_FALSE(objectName("agents/a.json"));
  EXPECT_FALSE(objectName("apps.json"));
  RestoreResult r{.Changes = {{"M", "dashboards/ops.json"}, {"D", "macros/m.json"}}};
  EXPECT_EQ(r.Note(), "Restored: M dashboards/ops.json\nRestored: D macros/m.json");
  EXPECT_EQ(RestoreResult{}.Note(), "");
}

class RestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = state::OpenFiles(dir_.path());
    ASSERT_TRUE(s);
    st_ = std::shared_ptr<state::Store>(std::move(*s));
    auth_ = std::shared_ptr<auth::Store>(std::move(*auth::Store::OpenStore(*st_)));
    ASSERT_TRUE(auth_->CreateUser("root", "Root", "admin", "a long enough passphrase 1", false));
    dashboards_ = std::make_shared<dashboard::Store>(st_);
    macros_ = std::make_shared<macro::Store>(*st_);
    retention_ = std::shared_ptr<retention::Store>(std::move(*retention::OpenStore(*st_)));
    ASSERT_TRUE(dashboards_->Create({.ID = "ops", .Title = "Ops", .Owner = "root"}));
    ASSERT_TRUE(dashboards_->Create({.ID = "web", .Title = "Web", .Owner = "root"}));
    auto r = Open(bg_, {.Dir = dir_.path(), .State = st_, .Hostname = "h1"});
    ASSERT_TRUE(r) << r.error().message();
    repo_ = *r;
    base_ = *repo_->Resolve(bg_, "HEAD");
  }
  RestoreOptions Opts(std::vector<std::string> paths = {}, bool dry = false) {
    return {.Stores = {.Auth = auth_, .Dashboards = dashboards_, .Retention = retention_, .Macros = macros_},
            .Ref = base_,
            .Paths = std::move(paths),
            .DryRun = dry,
            .Actor = "root"};
  }
  std::map<std::string, std::string> Docs() {
    std::map<std::string, std::string> out;
    auto names = st_->List("");
    EXPECT_TRUE(names) << names.error().message();
    if (!names) return out;
    for (const auto& name : *names) {
      if (auto d = st_->Read(name)) out[name] = d->data;
    }
    return out;
  }
  std::vector<std::string> Ids() {
    std::vector<std::string> out;
    for (const auto& d : *dashboards_->List()) {
      if (!d.Builtin) out.push_back(d.ID);
    }
    return out;
  }

  testutil::TempDir dir_{"confgit-restore"};
  std::shared_ptr<state::Store> st_;
  std::shared_ptr<auth::Store> auth_;
  std::shared_ptr<dashboard::Store> dashboards_;
  std::shared_ptr<macro::Store> macros_;
  std::shared_ptr<retention::Store> retention_;
  std::shared_ptr<Repo> repo_;
  std::string base_;
  base::Context bg_ = base::Context::Background();
};

TEST_F(RestoreTest, ADryRunListsAndTheRestoreBringsBack) {
  ASSERT_TRUE(dashboards_->Delete("web"));
  ASSERT_TRUE(dashboards_->Create({.ID = "new", .Title = "New", .Owner = "root"}));
  ASSERT_TRUE(auth_->CreateUser("bob", "Bob", "user", "a long enough passphrase 2", false));
  ASSERT_TRUE(repo_->Flush(bg_));

  auto before = Docs();
  auto dry = repo_->Restore(bg_, Opts({}, true));
  ASSERT_TRUE(dry) << dry.error().message();
  EXPECT_FALSE(dry->Applied);
  EXPECT_EQ(dry->Ref, base_);
  EXPECT_EQ(dry->Short, base_.substr(0, 7));
  EXPECT_EQ(json::Encode(json::ToValue(dry->Changes)),
            R"([{"status":"D","path":"dashboards/new.json"},{"status":"A","path":"dashboards/web.json"}])");
  EXPECT_FALSE(dry->ApplyNeeded);
  EXPECT_FALSE(dry->Retention);
  EXPECT_EQ(Docs(), before);

  auto done = repo_->Restore(bg_, Opts());
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_TRUE(done->Applied);
  EXPECT_EQ(done->Changes.size(), 2u);
  EXPECT_EQ(Ids(), (std::vector<std::string>{"ops", "web"}));
  EXPECT_TRUE(auth_->User("bob"));  // accounts stay without the flag
  // The same restore again finds nothing to do and writes nothing.
  auto after = Docs();
  auto again = repo_->Restore(bg_, Opts());
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Changes.empty()) << json::Encode(json::ToValue(again->Changes));
  EXPECT_FALSE(again->Applied);
  EXPECT_EQ(Docs(), after);
  EXPECT_EQ(json::Encode(json::ToValue(*again)).find("new_passwords"), std::string::npos);
}

TEST_F(RestoreTest, ADeletedAccountComesBackDisabledWithAPassword) {
  ASSERT_TRUE(auth_->CreateUser("ann", "Ann", "user", "a long enough passphrase 3", false));
  ASSERT_TRUE(repo_->Flush(bg_));
  std::string with_ann = *repo_->Resolve(bg_, "HEAD");
  ASSERT_TRUE(auth_->DeleteUser("ann"));
  auto o = Opts({"users/"});
  o.Ref = with_ann;
  auto r = repo_->Restore(bg_, o);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->NewPasswords.contains("ann"));
  auto ann = auth_->User("ann");
  ASSERT_TRUE(ann);
  EXPECT_TRUE(ann->Disabled);
  // A restore that leaves no enabled local admin is refused and changes nothing.
  o.Ref = base_;  // before ann, with root
  ASSERT_TRUE(auth_->DeleteUser("ann"));
  ASSERT_TRUE(auth_->CreateUser("boss", "Boss", "admin", "a long enough passphrase 4", false));
  ASSERT_TRUE(auth_->DeleteUser("root"));
  auto before = Docs();
  o.Paths = {"users/boss.json"};
  auto refused = repo_->Restore(bg_, o);
  ASSERT_FALSE(refused);
  EXPECT_EQ(Docs(), before);
}

TEST_F(RestoreTest, AFailingApplierPutsEveryDocumentBack) {
  // The target holds a lookup, which no applier here restores: the restore
  // fails after the dashboards, retention and macros were written.
  ASSERT_TRUE(st_->Write("lookups.json", R"([{"name": "hosts", "kind": "csv"}])", "*"));
  ASSERT_TRUE(macros_->Replace({{.Name = "m", .Definition = "index=main"}}, "root"));
  ASSERT_TRUE(repo_->Flush(bg_));
  std::string target = *repo_->Resolve(bg_, "HEAD");
  ASSERT_TRUE(st_->Remove("lookups.json"));
  ASSERT_TRUE(dashboards_->Delete("ops"));
  ASSERT_TRUE(macros_->Replace({}, "root"));
  ASSERT_TRUE(st_->Remove("macros.json"));
  auto before = Docs();
  ASSERT_FALSE(before.contains("macros.json"));
  auto o = Opts();
  o.Ref = target;
  auto r = repo_->Restore(bg_, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the lookup store is not open; lookups/ cannot be restored here");
  EXPECT_EQ(Docs(), before);  // byte for byte, and macros.json absent again
  EXPECT_EQ(Ids(), (std::vector<std::string>{"web"}));
}

TEST_F(RestoreTest, IdenticalFilesComeBackFromOneBlob) {
  ASSERT_TRUE(dashboards_->Create({.ID = "a", .Title = "Same", .Owner = "root"}));
  auto tree = repo_->TreeAt(bg_, base_);
  ASSERT_TRUE(tree) << tree.error().message();
  auto now = Export(*st_);
  ASSERT_TRUE(now);
  // The README and both dashboards as exported then.
  EXPECT_EQ(tree->files.at("dashboards/ops.json"), now->files.at("dashboards/ops.json"));
  EXPECT_EQ(tree->files.at("README.md"), now->files.at("README.md"));
  // Two paths of one blob, written through git itself.
  std::string git_dir = dir_ / "config.git";
  auto blob = proc::Run(bg_, {"git", "--git-dir=" + git_dir, "hash-object", "-w", "--stdin"},
                        {.stdin_data = std::string("same\n")});
  ASSERT_TRUE(blob);
  std::string id = std::string(base::TrimSpace(blob->out));
  auto mktree = proc::Run(bg_, {"git", "--git-dir=" + git_dir, "mktree"},
                          {.stdin_data = "100644 blob " + id + "\tx.json\n100644 blob " + id + "\ty.json\n"});
  ASSERT_TRUE(mktree);
  auto commit = proc::Run(bg_, {"git", "--git-dir=" + git_dir, "-c", "user.name=x", "-c", "user.email=x@x", "commit-tree",
                                std::string(base::TrimSpace(mktree->out)), "-m", "two"});
  ASSERT_TRUE(commit);
  auto two = repo_->TreeAt(bg_, std::string(base::TrimSpace(commit->out)));
  ASSERT_TRUE(two) << two.error().message();
  EXPECT_EQ(two->files, (std::map<std::string, std::string>{{"x.json", "same\n"}, {"y.json", "same\n"}}));
}

TEST_F(RestoreTest, RefusalsWriteNothing) {
  auto before = Docs();
  auto o = Opts();
  for (std::string ref : {"--all", "a b", "", "0123456789abcdef0123456789abcdef01234567"}) {
    o.Ref = ref;
    EXPECT_FALSE(repo_->Restore(bg_, o)) << ref;
  }
  o.Ref = "HEAD";
  o.Paths = {"../x"};
  EXPECT_FALSE(repo_->Restore(bg_, o));
  EXPECT_EQ(Docs(), before);
}

}  // namespace
}  // namespace orvanel::confgit
