#include "internal/ops/ops.h"

#include <gtest/gtest.h>

#include <random>

#include <absl/strings/str_join.h>

#include "internal/base/context.h"
#include "internal/egress/urls/urls.h"
#include "internal/ops/examples_testing.h"
#include "internal/ops/job.h"
#include "internal/proc/proc.h"
#include "internal/release/server.h"

namespace orvanel::ops {
namespace {

constexpr char kName[] = "orvanel-20261218T020000Z";

struct BuildCase {
  std::string op;
  Params params;
  std::string want;  // the words joined by spaces, or the error
  bool fails = false;
};

void expectBuilds(const std::vector<BuildCase>& cases) {
  for (const auto& c : cases) {
    const Op* op = Lookup(c.op);
    ASSERT_NE(op, nullptr) << c.op;
    auto p = op->build(c.params);
    std::string what = c.op + " " + absl::StrJoin(c.params, " ", absl::PairFormatter("="));
    if (c.fails) {
      ASSERT_FALSE(p) << what << ": " << absl::StrJoin(p->Args, " ");
      EXPECT_EQ(p.error().message(), c.want) << what;
      EXPECT_FALSE(op->Check(c.params)) << what;
    } else {
      ASSERT_TRUE(p) << what << ": " << p.error().message();
      EXPECT_EQ(absl::StrJoin(p->Args, " "), c.want) << what;
      EXPECT_TRUE(op->Check(c.params)) << what;
    }
  }
}

TEST(Catalogue, BuildersGiveTheirWordsOrOneSentence) {
  const std::string name = kName;
  const std::vector<BuildCase> cases = {
      {"backup", {}, "backup"},
      {"backup", {{"files_only", "1"}, {"full", "on"}, {"local_only", "true"}}, "backup --no-clickhouse --full --local-only"},
      {"backup", {{"files_only", "yes"}, {"full", "TRUE"}}, "backup"},
      {"backup-list-remote", {{"name", "ignored"}}, "backup list --remote --json"},
      {"backup-target-test", {}, "backup target test"},
      {"backup-target-none", {}, "backup target none"},
      {"backup-target-clear", {}, "backup target clear"},
      {"backup-seal", {}, "backup seal"},
      {"backup-seal", {{"name", "pre-upgrade-20261218T020000Z"}}, "backup seal pre-upgrade-20261218T020000Z"},
      {"backup-seal", {{"name", "--all"}}, "\"--all\" is not a backup's name (orvanel-YYYYMMDDTHHMMSSZ, as the list shows)",
       true},
      {"backup-verify", {{"name", name}, {"remote", "1"}}, "backup verify --remote " + name},
      {"backup-verify", {}, "\"\" is not a backup's name (orvanel-YYYYMMDDTHHMMSSZ, as the list shows)", true},
      {"backup-verify", {{"name", name + ".tar.gz"}}, "\"" + name + ".tar.gz\" is not a backup's name (orvanel-YYYYMMDDTHHMMSSZ, as the list shows)", true},
      {"backup-verify", {{"name", "orvanel-20261218T020000Z\n--yes"}}, "\"orvanel-20261218T020000Z\\n--yes\" is not a backup's name (orvanel-YYYYMMDDTHHMMSSZ, as the list shows)", true},
      {"backup-passphrase-set", {{"passphrase", "  \t"}}, "the passphrase file is empty", true},
      {"backup-passphrase-set", {{"passphrase", std::string(4097, 'x')}}, "the passphrase file is larger than 4 KiB", true},
      {"backup-passphrase-set", {{"passphrase", " two words "}, {"replace", "on"}}, "backup passphrase set --replace"},
      {"backup-target-set", {{"type", "ftp"}}, "the kind of target is s3, path or sftp", true},
      {"backup-target-set", {{"type", "path"}, {"path", "/mnt/backups/"}, {"files_only", "1"}},
       "backup target set --type=path --path=/mnt/backups/ --no-clickhouse"},
      {"backup-target-set", {{"type", "path"}, {"path", "/mnt/../etc"}},
       "the directory must be an absolute path, such as /mnt/backups", true},
      {"backup-target-try", {{"type", "path"}, {"path", "/mnt/b c"}}, "backup target set --type=path --path=/mnt/b c --test"},
      {"backup-target-set",
       {{"type", "s3"}, {"bucket", "logs"}, {"prefix", "/logs/2026/"}, {"endpoint", "HTTP://10.0.0.5:9000"},
        {"region", "eu-west-1"}, {"access_key", "AKIA123"}, {"secret_key", "s3cr3t"}},
       "backup target set --type=s3 --bucket=logs --prefix=logs/2026 --endpoint=HTTP://10.0.0.5:9000 --region=eu-west-1 "
       "--access-key=AKIA123"},
      {"backup-target-set", {{"type", "s3"}, {"bucket", "logs"}, {"prefix", "a/../b"}}, "the prefix cannot hold ..", true},
      {"backup-target-set", {{"type", "s3"}, {"bucket", "Logs"}},
       "the bucket: lowercase letters, digits, dots and dashes, 2 to 63 characters", true},
      {"backup-target-set", {{"type", "s3"}, {"bucket", "logs"}, {"endpoint", "ftp://x"}},
       "the endpoint is a URL with its scheme and host, such as https://s3.eu-west-1.amazonaws.com or http://10.0.0.5:9000",
       true},
      {"backup-target-set", {{"type", "s3"}, {"bucket", "logs"}, {"access_key", "AKIA123"}},
       "the secret key is missing; it is stored with the master key and never shown again", true},
      {"backup-target-set", {{"type", "sftp"}, {"host", "-oProxyCommand=sh"}}, "the host is a name or an address", true},
      {"backup-target-set", {{"type", "sftp"}, {"host", "b.example"}, {"port", "0"}}, "the port is 1 to 65535", true},
      {"backup-target-set", {{"type", "sftp"}, {"host", "b.example"}, {"user", "backup"}, {"path", "/srv"}},
       "how to sign in: the account's private key, or its password", true},
      {"backup-target-set",
       {{"type", "sftp"}, {"host", "b.example"}, {"user", "backup"}, {"path", "/srv"}, {"host_key", "SHA256:bad"},
        {"password", "pw"}},
       "the host key is its fingerprint, SHA256:..., as the first try prints it", true},
      {"backup-schedule", {{"at", "02:30 "}}, "backup schedule 02:30"},
      {"backup-schedule", {{"at", " 2:30"}}, "the time is HH:MM, 24-hour, the host's local time, such as 02:30", true},
      {"backup-schedule", {{"at", "24:00"}}, "the time is HH:MM, 24-hour, the host's local time, such as 02:30", true},
      {"backup-keep", {{"keep", "365"}}, "backup keep 365"},
      {"backup-keep", {{"keep", "007"}}, "backup keep 7"},
      {"backup-keep", {{"keep", "0"}}, "keep 1 to 365 nightly backups", true},
      {"backup-keep", {{"keep", "366"}}, "keep 1 to 365 nightly backups", true},
      {"backup-keep", {{"keep", "ten"}}, "keep 1 to 365 nightly backups", true},
      {"backup-keep", {{"keep", "-1"}}, "keep 1 to 365 nightly backups", true},
      {"backup-passphrase-generate", {{"replace", "on"}}, "backup passphrase generate --replace"},
      {"restore-check", {{"name", name}}, "restore --keep-system-config --dry-run " + name},
      {"restore-check", {{"name", name}, {"confirm", "whatever"}}, "restore --keep-system-config --dry-run " + name},
      {"restore", {{"name", name}}, "type the backup's name, " + name + ", to confirm the restore", true},
      {"restore", {{"name", name}, {"confirm", name + " "}}, "type the backup's name, " + name + ", to confirm the restore", true},
      {"restore", {{"name", name}, {"confirm", name}, {"from_remote", "1"}, {"files_only", "on"}},
       "restore --keep-system-config --yes --from-remote --no-clickhouse " + name},
      {"restore", {{"name", "orvanel-2026"}, {"confirm", "orvanel-2026"}},
       "\"orvanel-2026\" is not a backup's name (orvanel-YYYYMMDDTHHMMSSZ, as the list shows)", true},
  };
  for (const auto& c : cases) {
    const Op* op = Lookup(c.op);
    ASSERT_NE(op, nullptr) << c.op;
    auto p = op->build(c.params);
    if (c.fails) {
      ASSERT_FALSE(p) << c.op << ": " << absl::StrJoin(p->Args, " ");
      EXPECT_EQ(p.error().message(), c.want) << c.op;
      EXPECT_FALSE(op->Check(c.params)) << c.op;
    } else {
      ASSERT_TRUE(p) << c.op << ": " << p.error().message();
      EXPECT_EQ(absl::StrJoin(p->Args, " "), c.want) << c.op;
      EXPECT_TRUE(op->Check(c.params)) << c.op;
    }
  }
}

TEST(Catalogue, SecretsStandApartAndAreHiddenWhereShown) {
  const Op* op = Lookup("backup-passphrase-set");
  ASSERT_NE(op, nullptr);
  Params p = {{"passphrase", " it's a secret "}, {"confirm", "x"}, {"replace", "1"}};
  auto built = op->build(p);
  ASSERT_TRUE(built);
  ASSERT_EQ(built->Secrets.size(), 1u);
  EXPECT_EQ(built->Secrets[0].Flag, "from");
  EXPECT_EQ(built->Secrets[0].Value, " it's a secret ") << "passed as given, untrimmed";
  std::string shown = absl::StrJoin(built->shown(), " ");
  EXPECT_EQ(shown, "backup passphrase set --replace --from=<secret file>");
  EXPECT_EQ(op->Public(p), (Params{{"passphrase", "(set)"}, {"replace", "1"}}));
  EXPECT_EQ(op->Public({{"passphrase", ""}}), Params{});
  EXPECT_TRUE(op->Destructive(p));
  EXPECT_FALSE(op->Destructive({{"passphrase", "x"}}));
  EXPECT_TRUE(Lookup("restore")->Destructive({}));
  EXPECT_FALSE(Lookup("restore-check")->Destructive({}));
}

TEST(Catalogue, ATargetsSignInIsOneSecretFile) {
  const Op* op = Lookup("backup-target-set");
  Params p = {{"type", "sftp"}, {"host", "b.example"}, {"port", "2222"}, {"user", "backup"}, {"path", "/srv/backups/"},
              {"host_key", " SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAA "}, {"password", "pw"}, {"private_key", "KEY"}};
  auto built = op->build(p);
  ASSERT_TRUE(built) << built.error().message();
  ASSERT_EQ(built->Secrets.size(), 1u);
  EXPECT_EQ(built->Secrets[0].Flag, "key-file");
  EXPECT_EQ(built->Secrets[0].Value, "KEY");
  EXPECT_EQ(absl::StrJoin(built->shown(), " "),
            "backup target set --type=sftp --host=b.example --port=2222 --user=backup --path=/srv/backups/ "
            "--host-key=SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAA --key-file=<secret file>");
  Params shown = op->Public(p);
  EXPECT_EQ(shown["password"], "(set)");
  EXPECT_EQ(shown["private_key"], "(set)");
  EXPECT_EQ(shown["host"], "b.example");
}

TEST(Catalogue, RowsAndLookup) {
  auto all = All();
  ASSERT_FALSE(all.empty());
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](const Op& a, const Op& b) { return a.Name < b.Name; }));
  EXPECT_EQ(all.front().Name, "backup");
  all.front().Title = "changed";
  EXPECT_EQ(Lookup("backup")->Title, "Back up now");
  EXPECT_EQ(Lookup("Backup"), nullptr);
  EXPECT_TRUE(Lookup("backup-list-remote")->JSON);
  EXPECT_FALSE(Lookup("restore-check")->Changes);
  EXPECT_TRUE(Lookup("restore")->Changes);
}

TEST(Catalogue, OnReadsOnlyThreeSpellings) {
  for (std::string v : {"true", "1", "on"}) EXPECT_TRUE(on({{"x", v}}, "x")) << v;
  for (std::string v : {"yes", "TRUE", "On", " true", "0", ""}) EXPECT_FALSE(on({{"x", v}}, "x")) << v;
  EXPECT_FALSE(on({}, "x"));
}

TEST(Catalogue, ParamsReadTheSameFewOrMany) {
  for (int n : {0, 3, 8, 9, 40}) {
    Params p;
    for (int i = 0; i < n; ++i) p["k" + std::to_string(i)] = "v" + std::to_string(i);
    p["on"] = "1";
    for (int i = 0; i < n; ++i) EXPECT_EQ(param(p, "k" + std::to_string(i)), "v" + std::to_string(i)) << n;
    EXPECT_EQ(param(p, "k"), "") << n;
    EXPECT_EQ(param(p, "k0x"), "") << n;
    EXPECT_TRUE(on(p, "on")) << n;
  }
}

TEST(Catalogue, ShellWords) {
  EXPECT_EQ(shellWord("--dry-run"), "--dry-run");
  EXPECT_EQ(shellWord("/root/join-10-0-0-12.json"), "/root/join-10-0-0-12.json");
  EXPECT_EQ(shellWord(""), "");
  EXPECT_EQ(shellWord("it's"), "'it'\\''s'");
  EXPECT_EQ(shellWord("--host-key=SHA256:a b"), "--host-key='SHA256:a b'");
  EXPECT_EQ(shellWord("--=a b"), "'--=a b'");
  EXPECT_EQ(shellWord("a;rm -rf /"), "'a;rm -rf /'");
  plan p{.Args = {"backup", "target", "set", "--type=sftp"}, .Secrets = {{"password-file", "hunter2"}}};
  std::string shown = absl::StrJoin(p.shown(), " ");
  EXPECT_EQ(shown, "backup target set --type=sftp --password-file=<secret file>");
  EXPECT_EQ(shown.find("hunter2"), std::string::npos);
}

TEST(Catalogue, TextAndPathChecks) {
  EXPECT_EQ(cleanText("the prefix", "a\tb", 10).error().message(), "the prefix holds a control character");
  EXPECT_EQ(cleanText("the prefix", "a\x7f", 10).error().message(), "the prefix holds a control character");
  EXPECT_TRUE(cleanText("the prefix", std::string(10, 'a'), 10));
  EXPECT_EQ(cleanText("the prefix", std::string(11, 'a'), 10).error().message(),
            "the prefix is longer than 10 characters");
  EXPECT_EQ(cleanText("the prefix", "-x", 10).error().message(), "the prefix cannot start with -");
  EXPECT_TRUE(cleanText("the prefix", "caf\xc3\xa9 \xff", 10));
  for (std::string ok : {"/mnt/backups", "/mnt/backups/", "/"}) EXPECT_TRUE(absPath("the directory", ok)) << ok;
  for (std::string bad : {"/mnt//backups", "/mnt/./x", "/mnt/../x", "mnt/backups", ""}) {
    auto st = absPath("the directory", bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().message(), "the directory must be an absolute path, such as /mnt/backups");
  }
}

constexpr char kNotName[] =
    " is not a name: lower-case letters, digits and hyphens, up to 32 characters, not starting or ending with a "
    "hyphen";

TEST(Catalogue, FixedRowsReadNoParameter) {
  const Params noise = {{"node", "--all"}, {"step", "x"}, {"confirm", "y"}};
  expectBuilds({
      {"backup-target-show", noise, "backup target show --json"},
      {"backup-passphrase-status", noise, "backup passphrase status"},
      {"cluster-status", noise, "cluster status"},
      {"upgrade-check", noise, "upgrade --check"},
      {"cluster-tls-status", noise, "cluster tls status --json"},
      {"cluster-tls-enable-check", noise, "cluster tls enable --dry-run --json"},
      {"cluster-tls-disable-check", noise, "cluster tls disable --dry-run --json"},
      {"cluster-tls-rotate", noise, "cluster tls rotate --yes"},
  });
}

TEST(Catalogue, TuneProfiles) {
  const std::string bad = "the profile is small, medium, large or auto";
  expectBuilds({
      {"tune-plan", {}, "tune --dry-run --json"},
      {"tune-plan", {{"profile", "small"}}, "tune --dry-run --json --profile=small"},
      {"tune", {}, "tune --yes"},
      {"tune", {{"profile", "auto"}}, "tune --yes --profile=auto"},
      {"tune", {{"profile", "large"}, {"confirm", "x"}}, "tune --yes --profile=large"},
      {"tune", {{"profile", "Large"}}, bad, true},
      {"tune-plan", {{"profile", " medium"}}, bad, true},
      {"tune-plan", {{"profile", "--profile=small"}}, bad, true},
  });
  EXPECT_EQ(*profileArg({{"profile", "medium"}}), "--profile=medium");
  EXPECT_EQ(*profileArg({}), "");
}

TEST(Catalogue, ReleaseFetchAndStage) {
  const std::string upload = "20261218T020000Z-0a1b2c";
  expectBuilds({
      {"upgrade-fetch", {}, "upgrade fetch"},
      {"upgrade-fetch", {{"version", "latest"}}, "upgrade fetch"},
      {"upgrade-fetch", {{"version", "1.4.1"}}, "upgrade fetch --version=1.4.1"},
      {"upgrade-fetch", {{"version", "1.5.0-rc.1"}}, "upgrade fetch --version=1.5.0-rc.1"},
      {"upgrade-fetch", {{"version", "1.4"}}, "\"1.4\" is not a release version, such as 1.4.1", true},
      {"upgrade-fetch", {{"version", "Latest"}}, "\"Latest\" is not a release version, such as 1.4.1", true},
      {"upgrade-fetch", {{"version", "1.4.1 --yes"}}, "\"1.4.1 --yes\" is not a release version, such as 1.4.1", true},
      {"upgrade-stage", {{"upload", upload}}, "upgrade stage --upload=" + upload},
      {"upgrade-stage", {{"upload", upload}, {"version", "1.4.1"}}, "upgrade stage --upload=" + upload + " --version=1.4.1"},
      {"upgrade-stage", {}, "\"\" is not an upload's id", true},
      {"upgrade-stage", {{"upload", "20261218T020000Z-0A1B2C"}}, "\"20261218T020000Z-0A1B2C\" is not an upload's id", true},
      {"upgrade-stage", {{"upload", "../" + upload}}, "\"../" + upload + "\" is not an upload's id", true},
      {"upgrade-stage", {{"upload", upload}, {"version", "latest"}}, "\"latest\" is not a release version, such as 1.4.1",
       true},
  });
}

TEST(Catalogue, UpgradeAndItsCheck) {
  expectBuilds({
      {"upgrade-staged-check", {{"version", "1.4.1"}}, "upgrade --staged=1.4.1 --check --json"},
      {"upgrade-staged-check", {{"version", "1.4.1"}, {"force", "true"}}, "upgrade --staged=1.4.1 --check --json --force"},
      {"upgrade-staged-check", {{"version", "1.4.1"}, {"force", "yes"}}, "upgrade --staged=1.4.1 --check --json"},
      {"upgrade-staged-check", {}, "\"\" is not a release version, such as 1.4.1", true},
      {"upgrade", {{"version", "1.4.1"}, {"confirm", "1.4.1"}}, "upgrade --staged=1.4.1 --yes"},
      {"upgrade", {{"version", "1.4.1"}, {"confirm", "1.4.1"}, {"force", "1"}}, "upgrade --staged=1.4.1 --yes --force"},
      {"upgrade", {{"version", "1.4.1"}}, "type the version, 1.4.1, to confirm the upgrade", true},
      {"upgrade", {{"version", "1.4.1"}, {"confirm", "1.4.1 "}}, "type the version, 1.4.1, to confirm the upgrade", true},
      {"upgrade", {{"version", "1.4"}, {"confirm", "1.4"}}, "\"1.4\" is not a release version, such as 1.4.1", true},
  });
}

TEST(Catalogue, RollbackAndItsCheck) {
  expectBuilds({
      {"upgrade-rollback-check", {}, "upgrade --rollback --check --json"},
      {"upgrade-rollback-check", {{"version", "1.4.0"}}, "upgrade --rollback --check --json --expect=1.4.0"},
      {"upgrade-rollback-check", {{"version", "1.4"}}, "\"1.4\" is not a release version, such as 1.4.0", true},
      {"upgrade-rollback", {}, "\"\" is not a release version, such as 1.4.0", true},
      {"upgrade-rollback", {{"version", "1.4.0"}}, "type the version, 1.4.0, to confirm the rollback", true},
      {"upgrade-rollback", {{"version", "1.4.0"}, {"confirm", "1.4.0"}}, "upgrade --rollback --yes --expect=1.4.0"},
      {"upgrade-rollback", {{"version", "1.4.0"}, {"confirm", "1.4.0"}, {"force", "1"}},
       "upgrade --rollback --yes --expect=1.4.0"},
  });
}

TEST(Catalogue, JoinBundles) {
  const std::string notIP = "the new host's private address is an IP address, such as 10.0.0.12";
  const std::string badShard = "the shard is a number from 1";
  const std::string base = "cluster bundle --for=10.0.0.12 --out=/root/join-10-0-0-12.json";
  expectBuilds({
      {"cluster-bundle", {{"for", "10.0.0.12"}}, base},
      {"cluster-bundle", {{"for", "10.0.0.12"}, {"kind", "replica"}}, base},
      {"cluster-bundle", {{"for", "10.0.0.12"}, {"shard", "3"}}, base + " --shard=3"},
      {"cluster-bundle", {{"for", "10.0.0.12"}, {"kind", "replica"}, {"shard", "1000"}}, base + " --shard=1000"},
      {"cluster-bundle", {{"for", "10.0.0.12"}, {"kind", "ingest"}, {"shard", "7"}}, base + " --ingest"},
      {"cluster-bundle", {{"for", "10.0.0.12"}, {"kind", "new-shard"}, {"shard", "x"}}, base + " --new-shard"},
      {"cluster-bundle", {{"for", "FD00:0::1"}}, "cluster bundle --for=fd00::1 --out=/root/join-fd00--1.json"},
      {"cluster-bundle", {{"for", "::ffff:10.0.0.12"}},
       "cluster bundle --for=::ffff:10.0.0.12 --out=/root/join---ffff-10-0-0-12.json"},
      {"cluster-bundle", {{"for", "10.0.0.12"}, {"kind", "replica"}, {"shard", "0"}}, badShard, true},
      {"cluster-bundle", {{"for", "10.0.0.12"}, {"shard", "1001"}}, badShard, true},
      {"cluster-bundle", {{"for", "10.0.0.12"}, {"shard", "-1"}}, badShard, true},
      {"cluster-bundle", {{"for", "10.0.0.12"}, {"shard", "+2"}}, badShard, true},
      {"cluster-bundle", {{"for", "10.0.0.12"}, {"kind", "witness"}},
       "the new node is a replica, the first node of a new shard, or an ingest node", true},
      {"cluster-bundle", {}, notIP, true},
      {"cluster-bundle", {{"for", " 10.0.0.12"}}, notIP, true},
      {"cluster-bundle", {{"for", "10.0.0.12/24"}}, notIP, true},
      {"cluster-bundle", {{"for", "fe80::1%eth0"}}, notIP, true},
      {"cluster-bundle", {{"for", "node-3.example"}}, notIP, true},
  });
  EXPECT_EQ(BundlePath("10.0.0.12"), "/root/join-10-0-0-12.json");
  EXPECT_EQ(BundlePath("fd00::1"), "/root/join-fd00--1.json");
  EXPECT_EQ(shellWord(BundlePath("10.0.0.12")), "/root/join-10-0-0-12.json");
  EXPECT_EQ(shellWord("cluster"), "cluster");
}

TEST(Catalogue, NodeChangesAndTheirPreviews) {
  const std::string notAddr = "the new address is an IP address, such as 10.0.0.21";
  expectBuilds({
      {"cluster-remove-check", {{"node", "web-1"}}, "cluster remove web-1 --dry-run --json"},
      {"cluster-remove", {{"node", "web-1"}, {"confirm", "web-1"}}, "cluster remove web-1 --yes"},
      {"cluster-remove", {{"node", "web-1"}}, "type the node's name, web-1, to confirm", true},
      {"cluster-remove", {{"node", "web-1"}, {"confirm", " web-1"}}, "type the node's name, web-1, to confirm", true},
      {"cluster-remove-check", {{"node", "Web_1"}}, "the node: \"Web_1\"" + std::string(kNotName), true},
      {"cluster-remove-check", {{"node", "--all"}}, "the node: \"--all\"" + std::string(kNotName), true},
      {"cluster-drain-check", {{"node", "db-2"}}, "cluster drain db-2 --dry-run --json"},
      {"cluster-drain", {{"node", "db-2"}, {"confirm", "db-2"}}, "cluster drain db-2 --yes"},
      {"cluster-undrain-check", {{"node", "db-2"}}, "cluster undrain db-2 --dry-run --json"},
      {"cluster-undrain", {{"node", "db-2"}, {"confirm", "DB-2"}}, "type the node's name, db-2, to confirm", true},
      {"cluster-set-address-check", {{"node", "db-2"}, {"addr", " 10.0.0.21 "}},
       "cluster set-address db-2 10.0.0.21 --dry-run --json"},
      {"cluster-set-address-check", {{"node", "db-2"}, {"addr", "FD00:0::21"}},
       "cluster set-address db-2 fd00::21 --dry-run --json"},
      {"cluster-set-address-check", {{"node", "db-2"}}, notAddr, true},
      {"cluster-set-address-check", {{"node", "db-2"}, {"addr", "10.0.0.21:9000"}}, notAddr, true},
      {"cluster-set-address-check", {{"node", ""}, {"addr", "x"}}, "the node: \"\"" + std::string(kNotName), true},
      {"cluster-set-address", {{"node", "db-2"}, {"addr", "10.0.0.21"}, {"confirm", "db-2"}},
       "cluster set-address db-2 10.0.0.21 --yes"},
      {"cluster-set-address", {{"node", "db-2"}, {"addr", "x"}, {"confirm", "db-2"}}, notAddr, true},
      {"cluster-drain", {{"node", "db-2"}, {"addr", "10.0.0.21"}, {"confirm", "db-2"}}, "cluster drain db-2 --yes"},
  });
}

TEST(Catalogue, WitnessUpgrades) {
  const Params base = {{"node", "witness-1"}, {"request", "0f8e6c2a-77d1"}, {"version", "1.4.1"}};
  auto with = [&](Params extra) {
    Params p = base;
    for (auto& [k, v] : extra) p[k] = v;
    return p;
  };
  const std::string words = "cluster witness-upgrade --node=witness-1 --step=";
  const std::string req = " --request=0f8e6c2a-77d1";
  expectBuilds({
      {"cluster-witness-upgrade", with({{"step", "check"}}), words + "check" + req + " --version=1.4.1"},
      {"cluster-witness-upgrade", with({{"step", "check"}, {"force", "true"}}),
       words + "check" + req + " --version=1.4.1 --force"},
      {"cluster-witness-upgrade", with({{"step", "upgrade"}, {"confirm", "1.4.1"}, {"force", "on"}}),
       words + "upgrade" + req + " --version=1.4.1 --force"},
      {"cluster-witness-upgrade", with({{"step", "upgrade"}}), "type the version, 1.4.1, to confirm", true},
      {"cluster-witness-upgrade", with({{"step", "rollback-check"}, {"version", ""}}), words + "rollback-check" + req},
      {"cluster-witness-upgrade", with({{"step", "rollback-check"}, {"force", "1"}}),
       words + "rollback-check" + req + " --version=1.4.1"},
      {"cluster-witness-upgrade", with({{"step", "rollback"}, {"confirm", "1.4.1"}, {"force", "true"}}),
       words + "rollback" + req + " --version=1.4.1"},
      {"cluster-witness-upgrade", with({{"step", "rollback"}, {"version", ""}}),
       "\"\" is not a release version, such as 1.4.1", true},
      {"cluster-witness-upgrade", with({{"step", "check"}, {"version", "1.4"}}),
       "\"1.4\" is not a release version, such as 1.4.1", true},
      {"cluster-witness-upgrade", with({{"step", "Check"}}), "the step is check, upgrade, rollback-check or rollback",
       true},
      {"cluster-witness-upgrade", with({{"step", "check"}, {"node", "Witness"}}),
       "the witness: \"Witness\"" + std::string(kNotName), true},
      {"cluster-witness-upgrade", with({{"step", "check"}, {"request", "abc"}}), "the request's id is missing", true},
      {"cluster-witness-upgrade", with({{"step", "check"}, {"request", ""}}), "the request's id is missing", true},
      {"cluster-witness-upgrade", with({{"step", "check"}, {"request", "req_12345678"}}), "the request's id is missing",
       true},
      {"cluster-witness-upgrade", with({{"step", "check"}, {"request", std::string(65, 'a')}}),
       "the request's id is missing", true},
  });
}

TEST(Catalogue, ShardRemoval) {
  const std::string bad = "the shard is its number, such as 2";
  expectBuilds({
      {"cluster-remove-shard-check", {{"node", "2"}}, "cluster remove-shard 2 --dry-run --json"},
      {"cluster-remove-shard-check", {{"node", "1000"}}, "cluster remove-shard 1000 --dry-run --json"},
      {"cluster-remove-shard-check", {{"node", "shard-2"}}, bad, true},
      {"cluster-remove-shard-check", {{"node", "02"}}, bad, true},
      {"cluster-remove-shard-check", {{"node", "1001"}}, bad, true},
      {"cluster-remove-shard-check", {{"node", "0"}}, bad, true},
      {"cluster-remove-shard-check", {{"node", " 2"}}, bad, true},
      {"cluster-remove-shard-check", {}, bad, true},
      {"cluster-remove-shard", {{"node", "2"}, {"confirm", "2"}}, "type shard-2 to confirm", true},
      {"cluster-remove-shard", {{"node", "2"}}, "type shard-2 to confirm", true},
      {"cluster-remove-shard", {{"node", "2"}, {"confirm", "shard-2"}}, "cluster remove-shard 2 --yes"},
  });
}

TEST(Catalogue, BundleCancels) {
  const std::string bad = "the bundle is named by the address it was made for, such as 10.0.0.12";
  expectBuilds({
      {"cluster-bundle-cancel-check", {{"addr", "10.0.0.12"}}, "cluster bundle --cancel=10.0.0.12 --dry-run --json"},
      {"cluster-bundle-cancel-check", {{"addr", " FD00:0::1 "}}, "cluster bundle --cancel=fd00::1 --dry-run --json"},
      {"cluster-bundle-cancel-check", {{"addr", "10.0.0.12"}, {"node", "web-3"}}, bad, true},
      {"cluster-bundle-cancel-check", {{"addr", "web-3"}}, bad, true},
      {"cluster-bundle-cancel-check", {}, bad, true},
      {"cluster-bundle-cancel", {{"addr", "FD00:0::1"}, {"confirm", " fd00::1 "}}, "cluster bundle --cancel=fd00::1 --yes"},
      {"cluster-bundle-cancel", {{"addr", "FD00:0::1"}, {"confirm", "FD00:0::1"}}, "type the address, fd00::1, to confirm",
       true},
      {"cluster-bundle-cancel", {{"addr", "10.0.0.12"}}, "type the address, 10.0.0.12, to confirm", true},
  });
}

TEST(Catalogue, ClusterTLSSteps) {
  const std::string enableSteps = "the step is one of certs, keeper, clients, strict";
  const std::string disableSteps = "the step is one of strict-off, clients-off, keeper-off, certs-off";
  expectBuilds({
      {"cluster-tls-enable", {{"step", "certs"}, {"confirm", "certs"}}, "cluster tls enable --step=certs --yes"},
      {"cluster-tls-enable", {{"step", "strict"}, {"confirm", "strict"}}, "cluster tls enable --step=strict --yes"},
      {"cluster-tls-enable", {{"step", "certs-off"}, {"confirm", "certs-off"}}, enableSteps, true},
      {"cluster-tls-enable", {}, enableSteps, true},
      {"cluster-tls-enable", {{"step", "keeper"}}, "type the step's name, keeper, to confirm", true},
      {"cluster-tls-disable", {{"step", "keeper-off"}, {"confirm", "keeper-off"}},
       "cluster tls disable --step=keeper-off --yes"},
      {"cluster-tls-disable", {{"step", "certs"}, {"confirm", "certs"}}, disableSteps, true},
      {"cluster-tls-disable", {{"step", "clients-off"}, {"confirm", "clients"}},
       "type the step's name, clients-off, to confirm", true},
      {"cluster-tls-bundle", {{"node", "witness-1"}}, "cluster tls bundle --for=witness-1"},
      {"cluster-tls-bundle", {{"node", "-w"}}, "the witness: \"-w\"" + std::string(kNotName), true},
  });
}

TEST(Catalogue, Rebalance) {
  const std::string bad = "the host is a host name as the events carry it";
  expectBuilds({
      {"rebalance-check", {}, "cluster rebalance --dry-run"},
      {"rebalance-check", {{"host", "web_01.example.net"}}, "cluster rebalance --dry-run --host=web_01.example.net"},
      {"rebalance", {}, "cluster rebalance"},
      {"rebalance", {{"host", "WEB-01"}, {"confirm", "x"}}, "cluster rebalance --host=WEB-01"},
      {"rebalance", {{"host", "-x"}}, bad, true},
      {"rebalance", {{"host", "a b"}}, bad, true},
      {"rebalance", {{"host", std::string(254, 'a')}}, bad, true},
  });
}

// A user or password in the endpoint would stand in the command line, the
// job record and the audit details.
TEST(Catalogue, AnS3EndpointCarriesNoCredentials) {
  const std::string userSentence =
      "the endpoint cannot carry a user or a password: give the access key and the secret key in their own fields";
  const std::string bad =
      "the endpoint is a URL with its scheme and host, such as https://s3.eu-west-1.amazonaws.com or "
      "http://10.0.0.5:9000";
  auto s3 = [](std::string endpoint) {
    return Params{{"type", "s3"}, {"bucket", "logs"}, {"endpoint", std::move(endpoint)}, {"access_key", "AKIA123"},
                  {"secret_key", "s3cr3t"}};
  };
  const std::string words = "backup target set --type=s3 --bucket=logs --endpoint=";
  expectBuilds({
      {"backup-target-set", s3("https://AKIA123:s3cr3tKey@s3.example.net"), userSentence, true},
      {"backup-target-try", s3("https://s3cr3tKey@s3.example.net/"), userSentence, true},
      {"backup-target-set", s3("http://@s3.example.net"), userSentence, true},
      {"backup-target-set", s3("https://s3.example.net?X-Amz-Signature=s3cr3tKey"), bad, true},
      {"backup-target-set", s3("https://s3.example.net/?"), bad, true},
      {"backup-target-set", s3("https://s3.example.net#s3cr3tKey"), bad, true},
      {"backup-target-set", s3("https://"), bad, true},
      {"backup-target-set", s3("https:s3.example.net"), bad, true},
      {"backup-target-set", s3("https://s3.example.net:port"), bad, true},
      {"backup-target-set", s3("s3.example.net"), bad, true},
      {"backup-target-set", s3("https://s3.example.net/a@b"), words + "https://s3.example.net/a@b --access-key=AKIA123"},
      {"backup-target-set", s3("HTTPS://[fd00::5]:9000"), words + "HTTPS://[fd00::5]:9000 --access-key=AKIA123"},
  });
  const Op* op = Lookup("backup-target-set");
  auto built = op->build(s3("https://AKIA123:s3cr3tKey@s3.example.net"));
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message().find("s3cr3tKey"), std::string::npos);
}

TEST(Catalogue, BadInputFailsItsCheck) {
  const std::string big(64 * 1024, 'a');
  for (const std::string& bad : std::vector<std::string>{std::string("a\0b", 3), "a\tb", "a\rb", "a\x7f" "b", "a\nb"}) {
    auto prefix = Lookup("backup-target-set")->build({{"type", "s3"}, {"bucket", "logs"}, {"prefix", bad}});
    ASSERT_FALSE(prefix);
    EXPECT_EQ(prefix.error().message(), "the prefix holds a control character");
    auto path = Lookup("backup-target-set")->build({{"type", "path"}, {"path", "/mnt/" + bad}});
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().message(), "the directory holds a control character");
  }
  expectBuilds({
      {"backup-target-set", {{"type", "s3"}, {"bucket", "logs"}, {"prefix", big}}, "the prefix is longer than 512 characters",
       true},
      {"backup-target-set", {{"type", "path"}, {"path", "/" + big}}, "the directory is longer than 4096 characters", true},
      {"backup-target-set", {{"type", "s3"}, {"bucket", big}},
       "the bucket: lowercase letters, digits, dots and dashes, 2 to 63 characters", true},
      {"backup-target-set", {{"type", "sftp"}, {"host", big}}, "the host is a name or an address", true},
      {"rebalance", {{"host", big}}, "the host is a host name as the events carry it", true},
      {"cluster-witness-upgrade", {{"node", "w1"}, {"step", "check"}, {"version", "1.4.1"}, {"request", big}},
       "the request's id is missing", true},
      {"cluster-remove-shard-check", {{"node", big}}, "the shard is its number, such as 2", true},
      {"cluster-bundle", {{"for", big}}, "the new host's private address is an IP address, such as 10.0.0.12", true},
      {"backup-keep", {{"keep", big}}, "keep 1 to 365 nightly backups", true},
      {"backup-schedule", {{"at", big}}, "the time is HH:MM, 24-hour, the host's local time, such as 02:30", true},
  });
}

// The Part's table: name, title, changes, json, preview, release, in order.
struct row {
  std::string name, title;
  bool changes, json;
  std::string preview;
  bool release;
};

std::vector<row> expectedRows() {
  std::string host = egress::ParseURL(release::Server())->host;
  return {
      {"backup", "Back up now", true, false, "", false},
      {"backup-list-remote", "List the backups at the target", false, true, "", false},
      {"backup-target-show", "Show the backup target", false, true, "", false},
      {"backup-target-set", "Set the backup target", true, false, "", false},
      {"backup-target-try", "Test a backup target before saving it", false, false, "", false},
      {"backup-target-test", "Test the backup target", false, false, "", false},
      {"backup-seal", "Seal the newest backup at the target", true, false, "", false},
      {"backup-verify", "Verify a backup", false, false, "", false},
      {"backup-schedule", "Change when the nightly backup runs", true, false, "", false},
      {"backup-target-none", "Keep backups on this host", true, false, "", false},
      {"backup-target-clear", "Forget the backup target", true, false, "", false},
      {"backup-passphrase-status", "The backup passphrase", false, false, "", false},
      {"backup-passphrase-generate", "Generate a backup passphrase", true, false, "", false},
      {"backup-passphrase-set", "Set the backup passphrase", true, false, "", false},
      {"backup-keep", "Change how many backups this host keeps", true, false, "", false},
      {"restore-check", "Restore: dry run", false, false, "", false},
      {"restore", "Restore", true, false, "", false},
      {"tune-plan", "Tune: what would change", false, true, "", false},
      {"tune", "Tune", true, false, "", false},
      {"cluster-status", "Cluster status", false, false, "", false},
      {"upgrade-check", "Upgrade check on this node", false, false, "", false},
      {"upgrade-fetch", "Fetch a release from " + host, true, false, "", true},
      {"upgrade-stage", "Stage an uploaded release", true, false, "", true},
      {"upgrade-staged-check", "Upgrade: the check", false, true, "", true},
      {"upgrade", "Upgrade", true, false, "upgrade-staged-check", true},
      {"upgrade-rollback-check", "Roll back: the check", false, true, "", true},
      {"upgrade-rollback", "Roll back the upgrade", true, false, "upgrade-rollback-check", true},
      {"cluster-bundle", "Make a join bundle", true, false, "", false},
      {"cluster-remove-check", "Remove a node: preview", false, true, "", false},
      {"cluster-remove", "Remove a node", true, false, "cluster-remove-check", false},
      {"cluster-drain-check", "Drain a node: preview", false, true, "", false},
      {"cluster-drain", "Drain a node", true, false, "cluster-drain-check", false},
      {"cluster-undrain-check", "Return a node to service: preview", false, true, "", false},
      {"cluster-undrain", "Return a node to service", true, false, "cluster-undrain-check", false},
      {"cluster-set-address-check", "Change a node's address: preview", false, true, "", false},
      {"cluster-set-address", "Change a node's address", true, false, "cluster-set-address-check", false},
      {"cluster-witness-upgrade", "Upgrade the witness", true, true, "", true},
      {"cluster-remove-shard-check", "Remove a shard: preview", false, true, "", false},
      {"cluster-remove-shard", "Remove a shard", true, false, "cluster-remove-shard-check", false},
      {"cluster-bundle-cancel-check", "Cancel a join bundle: preview", false, true, "", false},
      {"cluster-bundle-cancel", "Cancel a join bundle", true, false, "cluster-bundle-cancel-check", false},
      {"cluster-tls-status", "Cluster TLS: status", false, true, "", false},
      {"cluster-tls-enable-check", "Cluster TLS: the next step's preview", false, true, "", false},
      {"cluster-tls-enable", "Cluster TLS: the next step", true, false, "cluster-tls-enable-check", false},
      {"cluster-tls-disable-check", "Cluster TLS: the step back's preview", false, true, "", false},
      {"cluster-tls-disable", "Cluster TLS: a step back", true, false, "cluster-tls-disable-check", false},
      {"cluster-tls-rotate", "Cluster TLS: rotate the certificates", true, false, "", false},
      {"cluster-tls-bundle", "Cluster TLS: a witness's certificate file", true, false, "", false},
      {"rebalance-check", "Rebalance: dry run", false, false, "", false},
      {"rebalance", "Rebalance", true, false, "", false},
  };
}

TEST(Catalogue, FiftyRowsAsTheTableHasThem) {
  std::vector<row> want = expectedRows();
  ASSERT_EQ(want.size(), 50u);
  std::sort(want.begin(), want.end(), [](const row& a, const row& b) { return a.name < b.name; });
  auto all = All();
  ASSERT_EQ(all.size(), 50u);
  EXPECT_EQ(all.front().Name, "backup");
  EXPECT_EQ(all.back().Name, "upgrade-staged-check");
  for (size_t i = 0; i < all.size(); ++i) {
    const Op& op = all[i];
    EXPECT_EQ(op.Name, want[i].name);
    EXPECT_EQ(op.Title, want[i].title) << op.Name;
    EXPECT_EQ(op.Changes, want[i].changes) << op.Name;
    EXPECT_EQ(op.JSON, want[i].json) << op.Name;
    EXPECT_EQ(op.Preview, want[i].preview) << op.Name;
    EXPECT_EQ(op.Release, want[i].release) << op.Name;
    EXPECT_EQ(Lookup(op.Name)->Name, op.Name);
    std::vector<std::string> secret;
    if (op.Name == "backup-target-set" || op.Name == "backup-target-try") secret = {"secret_key", "password", "private_key"};
    if (op.Name == "backup-passphrase-set") secret = {"passphrase"};
    EXPECT_EQ(op.Secret, secret) << op.Name;
  }
  for (auto& op : all) {
    op.Title = "changed";
    op.build = nullptr;
  }
  EXPECT_EQ(Lookup("cluster-tls-rotate")->Title, "Cluster TLS: rotate the certificates");
  EXPECT_TRUE(Lookup("rebalance")->build);
  EXPECT_EQ(Lookup("Rebalance"), nullptr);
  EXPECT_EQ(Lookup("Backup"), nullptr);
}

TEST(Catalogue, DestructiveStartsAsTheTableSays) {
  struct Case {
    std::string op;
    Params params;
    bool destructive;
  };
  const std::vector<Case> cases = {
      {"cluster-remove", {}, true},
      {"cluster-remove-check", {}, false},
      {"cluster-remove-shard", {}, true},
      {"cluster-remove-shard-check", {}, false},
      {"cluster-tls-enable", {}, true},
      {"cluster-tls-enable-check", {}, false},
      {"cluster-tls-disable", {}, true},
      {"cluster-tls-disable-check", {}, false},
      {"upgrade", {}, false},
      {"upgrade", {{"force", "1"}}, true},
      {"upgrade", {{"force", "yes"}}, false},
      {"upgrade-staged-check", {{"force", "true"}}, false},
      {"cluster-witness-upgrade", {{"force", "on"}}, true},
      {"cluster-witness-upgrade", {{"confirm", "1.4.1"}}, false},
      {"backup-passphrase-generate", {{"replace", "true"}}, true},
      {"backup-passphrase-generate", {}, false},
      {"upgrade-rollback", {{"force", "1"}}, false},
      {"cluster-drain", {}, false},
      {"cluster-undrain", {}, false},
      {"cluster-set-address", {}, false},
      {"cluster-bundle-cancel", {}, false},
      {"cluster-tls-rotate", {}, false},
      {"rebalance", {}, false},
      {"tune", {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(Lookup(c.op)->Destructive(c.params), c.destructive) << c.op;
}

// The words bash reads back from a shown command line.
std::vector<std::vector<std::string>> bashWords(const std::vector<std::vector<std::string>>& lines) {
  std::string script;
  for (const auto& shown : lines) script += "printf '%s\\0' " + absl::StrJoin(shown, " ") + "; printf '\\1'\n";
  auto run = proc::Run(base::Context::Background(), {"bash", "--norc", "--noprofile", "-s"}, {.stdin_data = script});
  EXPECT_TRUE(run && run->ok()) << (run ? run->err : run.error().message());
  std::vector<std::vector<std::string>> out;
  if (!run) return out;
  std::vector<std::string> words;
  std::string word;
  for (char c : run->out) {
    if (c == '\1') {
      out.push_back(std::move(words));
      words.clear();
    } else if (c == '\0') {
      words.push_back(std::move(word));
      word.clear();
    } else {
      word += c;
    }
  }
  return out;
}

// The secrets' words, "--flag=<secret file>", stand for files the runner
// writes; the argument words are the ones a shell must read back unchanged.
TEST(Catalogue, EveryRowsShownCommandReadsBackInBash) {
  std::vector<std::vector<std::string>> lines, want;
  for (const auto& op : All()) {
    auto it = testing::Typical().find(op.Name);
    ASSERT_NE(it, testing::Typical().end()) << op.Name;
    auto built = op.build(it->second);
    ASSERT_TRUE(built) << op.Name << ": " << built.error().message();
    std::vector<std::string> shown = built->shown();
    ASSERT_EQ(shown.size(), built->Args.size() + built->Secrets.size()) << op.Name;
    std::string line = absl::StrJoin(shown, " ");
    for (size_t i = 0; i < built->Secrets.size(); ++i) {
      const auto& s = built->Secrets[i];
      EXPECT_EQ(shown[built->Args.size() + i], "--" + s.Flag + "=<secret file>") << op.Name;
      EXPECT_EQ(line.find(s.Value), std::string::npos) << op.Name;
    }
    shown.resize(built->Args.size());
    lines.push_back(std::move(shown));
    want.push_back(built->Args);
  }
  EXPECT_EQ(bashWords(lines), want);
  EXPECT_EQ(testing::Typical().size(), 50u);
}

TEST(Catalogue, RandomWordsReadBackInBash) {
  std::mt19937 rng(211);
  std::uniform_int_distribution<int> len(0, 12), ch(32, 126), pick(0, 3);
  const std::string flags[] = {"--path=", "--x=", "--", "-"};
  std::vector<std::vector<std::string>> lines, want;
  std::vector<std::string> shown, words;
  for (int i = 0; i < 10000; ++i) {
    std::string w = pick(rng) == 0 ? flags[pick(rng)] : "";
    for (int n = len(rng); n > 0; --n) w += static_cast<char>(ch(rng));
    if (w.empty()) w = "x";  // an empty word is shown as nothing
    shown.push_back(shellWord(w));
    words.push_back(w);
    if (words.size() == 100) {
      lines.push_back(std::move(shown));
      want.push_back(std::move(words));
      shown.clear();
      words.clear();
    }
  }
  auto got = bashWords(lines);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], want[i]) << absl::StrJoin(lines[i], " ");
}

TEST(Jobs, IdsAndTheirCheck) {
  absl::Time t = absl::FromCivil(absl::CivilSecond(2026, 12, 18, 2, 0, 0), absl::UTCTimeZone());
  std::string id = newID(t);
  EXPECT_EQ(id.size(), 23u);
  EXPECT_TRUE(id.starts_with("20261218T020000Z-")) << id;
  EXPECT_TRUE(ValidID(id));
  for (std::string bad : {"../../etc", "20261218T020000Z-ABCDEF", "20261218T020000Z-abcde", "20261218X020000Z-abcdef",
                          "20261218T020000Zxabcdef", "2026121xT020000Z-abcdef"}) {
    EXPECT_FALSE(ValidID(bad)) << bad;
  }
}

TEST(Jobs, RestoreFollowsAPassedDryRunOfTheSameBackup) {
  absl::Time now = absl::FromCivil(absl::CivilSecond(2026, 12, 18, 2, 0, 0), absl::UTCTimeZone());
  auto dry = [&](Params p, std::string state, absl::Duration ago) {
    return Job{.Op = "restore-check", .Params = std::move(p), .Started = now - ago, .State = std::move(state)};
  };
  const Params restore = {{"name", kName}, {"files_only", "true"}, {"confirm", kName}};
  struct Case {
    std::string why;
    std::vector<Job> jobs;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"no dry run", {}, false},
      {"files_only 1 agrees with true", {dry({{"name", kName}, {"files_only", "1"}}, "done", absl::Hours(1))}, true},
      {"a failed dry run", {dry({{"name", kName}, {"files_only", "1"}}, "failed", absl::Hours(1))}, false},
      {"still running", {dry({{"name", kName}, {"files_only", "1"}}, "running", absl::Hours(1))}, false},
      {"another backup", {dry({{"name", "orvanel-20261217T020000Z"}, {"files_only", "1"}}, "done", absl::Hours(1))},
       false},
      {"a whole copy's dry run", {dry({{"name", kName}}, "done", absl::Hours(1))}, false},
      {"from the target", {dry({{"name", kName}, {"files_only", "1"}, {"from_remote", "on"}}, "done", absl::Hours(1))},
       false},
      {"a day old", {dry({{"name", kName}, {"files_only", "1"}}, "done", absl::Hours(24))}, false},
      {"not a dry run",
       {Job{.Op = "restore", .Params = {{"name", kName}, {"files_only", "1"}}, .Started = now, .State = "done"}},
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(dryRunPassed(c.jobs, restore, now), c.passes) << c.why;
}

}  // namespace
}  // namespace orvanel::ops
