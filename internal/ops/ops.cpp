#include "internal/ops/ops.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

#include <absl/strings/ascii.h>
#include <absl/strings/str_join.h>
#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/cluster/change_shard.h"
#include "internal/cluster/membership.h"
#include "internal/egress/urls/urls.h"
#include "internal/fsutil/fsutil.h"
#include "internal/release/manifest.h"
#include "internal/release/server.h"
#include "internal/release/stage.h"

namespace orvanel::ops {

namespace {

// A pattern the whole value must match. A value longer than any match
// fails before the pattern runs.
struct pattern {
  pattern(const char* re, size_t longest) : re(re), longest(longest) {}
  bool operator()(std::string_view v) const { return v.size() <= longest && RE2::FullMatch(v, re); }

  RE2 re;
  size_t longest;
};

// Every pattern of the builders, compiled once on first use.
struct patterns {
  pattern backupName{R"(^(orvanel|pre-restore|pre-upgrade)-\d{8}T\d{6}Z$)", 28};
  pattern bucket{"^[a-z0-9][a-z0-9.-]{1,62}$", 63};
  pattern region{"^[a-z0-9-]{0,32}$", 32};
  pattern accessKey{"^[A-Za-z0-9+/=_.-]{1,256}$", 256};
  pattern sftpHost{"^[A-Za-z0-9][A-Za-z0-9.:-]{0,252}$", 253};
  pattern sftpUser{"^[A-Za-z0-9_][A-Za-z0-9_.@-]{0,63}$", 64};
  pattern hostKey{"^SHA256:[A-Za-z0-9+/=]{20,100}$", 107};
  pattern eventsHost{"^[A-Za-z0-9][A-Za-z0-9._-]{0,252}$", 253};
  pattern timeOfDay{"^([01][0-9]|2[0-3]):[0-5][0-9]$", 5};
  pattern requestID{"^[0-9A-Za-z-]{8,64}$", 64};
};

const patterns& match() {
  static const patterns p;
  return p;
}

base::Status backupName(std::string_view name) {
  if (validBackupName(name)) return base::kOk;
  return base::Failf("{} is not a backup's name (orvanel-YYYYMMDDTHHMMSSZ, as the list shows)", base::Quote(name));
}

// A plan's first words, with room for the rest: no builder gives more than
// a dozen.
template <typename... W>
plan words(W&&... w) {
  plan out;
  out.Args.reserve(12);
  (out.Args.emplace_back(std::forward<W>(w)), ...);
  return out;
}

builder fixed(std::vector<std::string> args) {
  return [args = std::move(args)](const Params&) -> base::Result<plan> { return plan{.Args = args}; };
}

// An S3 endpoint is read as the storage client will read it: user
// information would put a secret on the command line, and a query or a
// fragment has no place in an endpoint.
base::Status endpointCheck(std::string_view v) {
  auto bad = [] {
    return base::Fail(
        "the endpoint is a URL with its scheme and host, such as https://s3.eu-west-1.amazonaws.com or "
        "http://10.0.0.5:9000");
  };
  auto u = egress::ParseURL(v);
  if (!u || (u->scheme != "http" && u->scheme != "https")) return bad();
  if (u->has_user) {
    return base::Fail(
        "the endpoint cannot carry a user or a password: give the access key and the secret key in their own fields");
  }
  if (u->host.empty() || v.find('?') != std::string_view::npos || v.find('#') != std::string_view::npos) return bad();
  return base::kOk;
}

// An IP address as the parser writes it back (RFC 5952 for IPv6).
std::optional<std::string> standardIP(std::string_view v) {
  auto ip = egress::ParseIP(v);
  if (!ip) return std::nullopt;
  return ip->String();
}

// A whole decimal number in [lo, hi]; no sign, no blanks.
std::optional<int> wholeNumber(std::string_view v, int lo, int hi) {
  int n = 0;
  if (v.empty() || v.front() < '0' || v.front() > '9') return std::nullopt;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || n < lo || n > hi) return std::nullopt;
  return n;
}

base::Status versionCheck(std::string_view v, std::string_view example) {
  if (release::ValidVersion(v)) return base::kOk;
  return base::Failf("{} is not a release version, such as {}", base::Quote(v), example);
}

// The target's words after "backup target set"; a try adds --test.
builder targetSet(bool test) {
  return [test](const Params& p) -> base::Result<plan> {
    plan out = words("backup", "target", "set");
    const std::string& type = param(p, "type");
    auto add = [&](std::string_view flag, std::string_view v) { out.Args.push_back(flagArg(flag, v)); };
    if (type == "s3") {
      add("type", "s3");
      const std::string& bucket = param(p, "bucket");
      if (!match().bucket(bucket)) {
        return base::Fail("the bucket: lowercase letters, digits, dots and dashes, 2 to 63 characters");
      }
      add("bucket", bucket);
      std::string prefix = trimSlashes(param(p, "prefix"));
      if (!prefix.empty()) {
        ORV_CHECK(cleanText("the prefix", prefix, 512));
        if (prefix.find("..") != std::string::npos) return base::Fail("the prefix cannot hold ..");
        add("prefix", prefix);
      }
      if (const std::string& endpoint = param(p, "endpoint"); !endpoint.empty()) {
        ORV_CHECK(endpointCheck(endpoint));
        add("endpoint", endpoint);
      }
      if (const std::string& region = param(p, "region"); !region.empty()) {
        if (!match().region(region)) {
          return base::Fail("the region: lowercase letters, digits and dashes, such as eu-west-1");
        }
        add("region", region);
      }
      const std::string& access = param(p, "access_key");
      if (!match().accessKey(access)) {
        return base::Fail("the access key id is missing or holds characters an access key does not");
      }
      add("access-key", access);
      const std::string& secret = param(p, "secret_key");
      if (secret.empty()) return base::Fail("the secret key is missing; it is stored with the master key and never shown again");
      out.Secrets.push_back({"secret-key-file", secret});
    } else if (type == "path") {
      add("type", "path");
      const std::string& path = param(p, "path");
      ORV_CHECK(absPath("the directory", path));
      add("path", path);
    } else if (type == "sftp") {
      add("type", "sftp");
      const std::string& host = param(p, "host");
      if (!match().sftpHost(host)) return base::Fail("the host is a name or an address");
      add("host", host);
      if (const std::string& port = param(p, "port"); !port.empty()) {
        if (!wholeNumber(port, 1, 65535)) return base::Fail("the port is 1 to 65535");
        add("port", port);
      }
      const std::string& user = param(p, "user");
      if (!match().sftpUser(user)) {
        return base::Fail("the account on the other host is missing or not a user name");
      }
      add("user", user);
      const std::string& path = param(p, "path");
      ORV_CHECK(absPath("the directory on the other host", path));
      add("path", path);
      if (std::string key(base::TrimSpace(param(p, "host_key"))); !key.empty()) {
        if (!match().hostKey(key)) {
          return base::Fail("the host key is its fingerprint, SHA256:..., as the first try prints it");
        }
        add("host-key", key);
      }
      if (const std::string& key = param(p, "private_key"); !key.empty()) {
        out.Secrets.push_back({"key-file", key});
      } else if (const std::string& password = param(p, "password"); !password.empty()) {
        out.Secrets.push_back({"password-file", password});
      } else {
        return base::Fail("how to sign in: the account's private key, or its password");
      }
    } else {
      return base::Fail("the kind of target is s3, path or sftp");
    }
    if (on(p, "files_only")) out.Args.push_back("--no-clickhouse");
    if (test) out.Args.push_back("--test");
    return out;
  };
}

base::Result<plan> backupArgs(const Params& p) {
  plan out = words("backup");
  if (on(p, "files_only")) out.Args.push_back("--no-clickhouse");
  if (on(p, "full")) out.Args.push_back("--full");
  if (on(p, "local_only")) out.Args.push_back("--local-only");
  return out;
}

base::Result<plan> sealArgs(const Params& p) {
  plan out = words("backup", "seal");
  if (const std::string& name = param(p, "name"); !name.empty()) {
    if (auto st = backupName(name); !st) return base::Fail(st.error());
    out.Args.push_back(name);
  }
  return out;
}

base::Result<plan> verifyArgs(const Params& p) {
  const std::string& name = param(p, "name");
  if (auto st = backupName(name); !st) return base::Fail(st.error());
  plan out = words("backup", "verify");
  if (on(p, "remote")) out.Args.push_back("--remote");
  out.Args.push_back(name);
  return out;
}

base::Result<plan> scheduleArgs(const Params& p) {
  std::string at(base::TrimSpace(param(p, "at")));
  if (!match().timeOfDay(at)) {
    return base::Fail("the time is HH:MM, 24-hour, the host's local time, such as 02:30");
  }
  return words("backup", "schedule", at);
}

base::Result<plan> keepArgs(const Params& p) {
  auto n = wholeNumber(param(p, "keep"), 1, 365);
  if (!n) return base::Fail("keep 1 to 365 nightly backups");
  return words("backup", "keep", std::to_string(*n));
}

base::Result<plan> passphraseGenerateArgs(const Params& p) {
  plan out = words("backup", "passphrase", "generate");
  if (on(p, "replace")) out.Args.push_back("--replace");
  return out;
}

base::Result<plan> passphraseSetArgs(const Params& p) {
  const std::string& pass = param(p, "passphrase");
  if (base::TrimASCIISpace(pass).empty()) return base::Fail("the passphrase file is empty");
  if (pass.size() > 4096) return base::Fail("the passphrase file is larger than 4 KiB");
  plan out = words("backup", "passphrase", "set");
  if (on(p, "replace")) out.Args.push_back("--replace");
  out.Secrets.push_back({"from", pass});
  return out;
}

// The dry run and the restore itself; only the restore asks for the typed
// name, and only the restore is refused by the runner without a dry run.
builder restoreArgs(bool change) {
  return [change](const Params& p) -> base::Result<plan> {
    const std::string& name = param(p, "name");
    if (auto st = backupName(name); !st) return base::Fail(st.error());
    plan out = words("restore", "--keep-system-config");
    if (change) {
      if (param(p, "confirm") != name) return base::Failf("type the backup's name, {}, to confirm the restore", name);
      out.Args.push_back("--yes");
    } else {
      out.Args.push_back("--dry-run");
    }
    if (on(p, "from_remote")) out.Args.push_back("--from-remote");
    if (on(p, "files_only")) out.Args.push_back("--no-clickhouse");
    out.Args.push_back(name);
    return out;
  };
}

builder tuneArgs(bool change) {
  return [change](const Params& p) -> base::Result<plan> {
    std::string profile = ORV_TRY(profileArg(p));
    plan out = change ? words("tune", "--yes") : words("tune", "--dry-run", "--json");
    if (!profile.empty()) out.Args.push_back(std::move(profile));
    return out;
  };
}

base::Result<plan> fetchArgs(const Params& p) {
  plan out = words("upgrade", "fetch");
  const std::string& version = param(p, "version");
  if (version.empty() || version == "latest") return out;
  ORV_CHECK(versionCheck(version, "1.4.1"));
  out.Args.push_back(flagArg("version", version));
  return out;
}

base::Result<plan> stageArgs(const Params& p) {
  const std::string& upload = param(p, "upload");
  if (!release::ValidUploadID(upload)) return base::Failf("{} is not an upload's id", base::Quote(upload));
  plan out = words("upgrade", "stage", flagArg("upload", upload));
  if (const std::string& version = param(p, "version"); !version.empty()) {
    ORV_CHECK(versionCheck(version, "1.4.1"));
    out.Args.push_back(flagArg("version", version));
  }
  return out;
}

// The check of a staged release and the upgrade to it.
builder upgradeArgs(bool change) {
  return [change](const Params& p) -> base::Result<plan> {
    const std::string& version = param(p, "version");
    ORV_CHECK(versionCheck(version, "1.4.1"));
    plan out = words("upgrade", flagArg("staged", version));
    if (change) {
      if (param(p, "confirm") != version) return base::Failf("type the version, {}, to confirm the upgrade", version);
      out.Args.push_back("--yes");
    } else {
      out.Args.insert(out.Args.end(), {"--check", "--json"});
    }
    if (on(p, "force")) out.Args.push_back("--force");
    return out;
  };
}

// The rollback's check may leave the version out; the rollback names it.
builder rollbackArgs(bool change) {
  return [change](const Params& p) -> base::Result<plan> {
    const std::string& version = param(p, "version");
    if (!change && version.empty()) return words("upgrade", "--rollback", "--check", "--json");
    ORV_CHECK(versionCheck(version, "1.4.0"));
    if (!change) return words("upgrade", "--rollback", "--check", "--json", flagArg("expect", version));
    if (param(p, "confirm") != version) return base::Failf("type the version, {}, to confirm the rollback", version);
    return words("upgrade", "--rollback", "--yes", flagArg("expect", version));
  };
}

base::Result<plan> bundleArgs(const Params& p) {
  auto addr = standardIP(param(p, "for"));
  if (!addr) return base::Fail("the new host's private address is an IP address, such as 10.0.0.12");
  plan out = words("cluster", "bundle", flagArg("for", *addr), flagArg("out", BundlePath(*addr)));
  const std::string& kind = param(p, "kind");
  if (kind == "ingest") {
    out.Args.push_back("--ingest");
  } else if (kind == "new-shard") {
    out.Args.push_back("--new-shard");
  } else if (kind == "replica" || kind.empty()) {
    if (const std::string& shard = param(p, "shard"); !shard.empty()) {
      if (!wholeNumber(shard, 1, 1000)) return base::Fail("the shard is a number from 1");
      out.Args.push_back(flagArg("shard", shard));
    }
  } else {
    return base::Fail("the new node is a replica, the first node of a new shard, or an ingest node");
  }
  return out;
}

// A change to one node and its preview, with the change's word.
builder changeArgs(std::string word, bool change) {
  return [word = std::move(word), change](const Params& p) -> base::Result<plan> {
    const std::string& node = param(p, "node");
    if (auto st = cluster::ValidName(node); !st) return base::Wrap(st.error(), "the node");
    plan out = words("cluster", word, node);
    if (word == "set-address") {
      auto addr = standardIP(base::TrimSpace(param(p, "addr")));
      if (!addr) return base::Fail("the new address is an IP address, such as 10.0.0.21");
      out.Args.push_back(std::move(*addr));
    }
    if (!change) {
      out.Args.insert(out.Args.end(), {"--dry-run", "--json"});
      return out;
    }
    if (param(p, "confirm") != node) return base::Failf("type the node's name, {}, to confirm", node);
    out.Args.push_back("--yes");
    return out;
  };
}

base::Result<plan> witnessArgs(const Params& p) {
  const std::string& node = param(p, "node");
  if (auto st = cluster::ValidName(node); !st) return base::Wrap(st.error(), "the witness");
  const std::string& step = param(p, "step");
  if (step != "check" && step != "upgrade" && step != "rollback-check" && step != "rollback") {
    return base::Fail("the step is check, upgrade, rollback-check or rollback");
  }
  const std::string& version = param(p, "version");
  if (!(step == "rollback-check" && version.empty())) ORV_CHECK(versionCheck(version, "1.4.1"));
  if ((step == "upgrade" || step == "rollback") && param(p, "confirm") != version) {
    return base::Failf("type the version, {}, to confirm", version);
  }
  const std::string& request = param(p, "request");
  if (!match().requestID(request)) return base::Fail("the request's id is missing");
  plan out = words("cluster", "witness-upgrade", flagArg("node", node), flagArg("step", step),
                   flagArg("request", request));
  if (!version.empty()) out.Args.push_back(flagArg("version", version));
  // A rollback is never forced.
  if (on(p, "force") && (step == "check" || step == "upgrade")) out.Args.push_back("--force");
  return out;
}

// The shard comes in "node", written as its plain number: the command would
// read shard-2 too, but the confirmation names the shard.
builder removeShardArgs(bool change) {
  return [change](const Params& p) -> base::Result<plan> {
    const std::string& node = param(p, "node");
    auto shard = cluster::ParseShard(node);
    if (!shard || *shard > 1000 || node != std::to_string(*shard)) {
      return base::Fail("the shard is its number, such as 2");
    }
    plan out = words("cluster", "remove-shard", node);
    if (!change) {
      out.Args.insert(out.Args.end(), {"--dry-run", "--json"});
      return out;
    }
    std::string name = cluster::ShardName(*shard);
    if (param(p, "confirm") != name) return base::Failf("type {} to confirm", name);
    out.Args.push_back("--yes");
    return out;
  };
}

builder cancelBundleArgs(bool change) {
  return [change](const Params& p) -> base::Result<plan> {
    auto addr = standardIP(base::TrimSpace(param(p, "addr")));
    if (!addr || !param(p, "node").empty()) {
      return base::Fail("the bundle is named by the address it was made for, such as 10.0.0.12");
    }
    plan out = words("cluster", "bundle", flagArg("cancel", *addr));
    if (!change) {
      out.Args.insert(out.Args.end(), {"--dry-run", "--json"});
      return out;
    }
    if (base::TrimSpace(param(p, "confirm")) != *addr) return base::Failf("type the address, {}, to confirm", *addr);
    out.Args.push_back("--yes");
    return out;
  };
}

const std::vector<std::string>& tlsSteps(std::string_view direction) {
  static const std::vector<std::string> enable = {"certs", "keeper", "clients", "strict"};
  static const std::vector<std::string> disable = {"strict-off", "clients-off", "keeper-off", "certs-off"};
  return direction == "enable" ? enable : disable;
}

builder tlsStepArgs(std::string direction) {
  return [direction = std::move(direction)](const Params& p) -> base::Result<plan> {
    const auto& steps = tlsSteps(direction);
    const std::string& step = param(p, "step");
    if (std::find(steps.begin(), steps.end(), step) == steps.end()) {
      return base::Failf("the step is one of {}", absl::StrJoin(steps, ", "));
    }
    if (param(p, "confirm") != step) return base::Failf("type the step's name, {}, to confirm", step);
    return words("cluster", "tls", direction, flagArg("step", step), "--yes");
  };
}

base::Result<plan> tlsBundleArgs(const Params& p) {
  const std::string& node = param(p, "node");
  if (auto st = cluster::ValidName(node); !st) return base::Wrap(st.error(), "the witness");
  return words("cluster", "tls", "bundle", flagArg("for", node));
}

builder rebalanceArgs(bool change) {
  return [change](const Params& p) -> base::Result<plan> {
    plan out = words("cluster", "rebalance");
    if (!change) out.Args.push_back("--dry-run");
    if (const std::string& host = param(p, "host"); !host.empty()) {
      if (!match().eventsHost(host)) return base::Fail("the host is a host name as the events carry it");
      out.Args.push_back(flagArg("host", host));
    }
    return out;
  };
}

// "Fetch a release from" names the release service's host.
std::string releaseHost() {
  for (const std::string& server : {release::Server(), std::string(release::kMakerReleases)}) {
    if (auto u = egress::ParseURL(server); u && !u->host.empty()) return u->host;
  }
  return std::string(release::kMakerReleases);
}

// The rows in catalogue order.
const std::vector<Op>& table() {
  static const std::vector<Op> rows = [] {
    std::vector<Op> r;
    r.push_back({.Name = "backup", .Title = "Back up now", .Changes = true, .build = backupArgs});
    r.push_back({.Name = "backup-list-remote",
                 .Title = "List the backups at the target",
                 .JSON = true,
                 .build = fixed({"backup", "list", "--remote", "--json"})});
    r.push_back({.Name = "backup-target-show",
                 .Title = "Show the backup target",
                 .JSON = true,
                 .build = fixed({"backup", "target", "show", "--json"})});
    r.push_back({.Name = "backup-target-set",
                 .Title = "Set the backup target",
                 .Changes = true,
                 .Secret = {"secret_key", "password", "private_key"},
                 .build = targetSet(false)});
    r.push_back({.Name = "backup-target-try",
                 .Title = "Test a backup target before saving it",
                 .Secret = {"secret_key", "password", "private_key"},
                 .build = targetSet(true)});
    r.push_back({.Name = "backup-target-test",
                 .Title = "Test the backup target",
                 .build = fixed({"backup", "target", "test"})});
    r.push_back(
        {.Name = "backup-seal", .Title = "Seal the newest backup at the target", .Changes = true, .build = sealArgs});
    r.push_back({.Name = "backup-verify", .Title = "Verify a backup", .build = verifyArgs});
    r.push_back({.Name = "backup-schedule",
                 .Title = "Change when the nightly backup runs",
                 .Changes = true,
                 .build = scheduleArgs});
    r.push_back({.Name = "backup-target-none",
                 .Title = "Keep backups on this host",
                 .Changes = true,
                 .build = fixed({"backup", "target", "none"})});
    r.push_back({.Name = "backup-target-clear",
                 .Title = "Forget the backup target",
                 .Changes = true,
                 .build = fixed({"backup", "target", "clear"})});
    r.push_back({.Name = "backup-passphrase-status",
                 .Title = "The backup passphrase",
                 .build = fixed({"backup", "passphrase", "status"})});
    r.push_back({.Name = "backup-passphrase-generate",
                 .Title = "Generate a backup passphrase",
                 .Changes = true,
                 .build = passphraseGenerateArgs});
    r.push_back({.Name = "backup-passphrase-set",
                 .Title = "Set the backup passphrase",
                 .Changes = true,
                 .Secret = {"passphrase"},
                 .build = passphraseSetArgs});
    r.push_back({.Name = "backup-keep",
                 .Title = "Change how many backups this host keeps",
                 .Changes = true,
                 .build = keepArgs});
    r.push_back({.Name = "restore-check", .Title = "Restore: dry run", .build = restoreArgs(false)});
    r.push_back({.Name = "restore", .Title = "Restore", .Changes = true, .build = restoreArgs(true)});
    r.push_back({.Name = "tune-plan", .Title = "Tune: what would change", .JSON = true, .build = tuneArgs(false)});
    r.push_back({.Name = "tune", .Title = "Tune", .Changes = true, .build = tuneArgs(true)});
    r.push_back({.Name = "cluster-status", .Title = "Cluster status", .build = fixed({"cluster", "status"})});
    r.push_back(
        {.Name = "upgrade-check", .Title = "Upgrade check on this node", .build = fixed({"upgrade", "--check"})});
    r.push_back({.Name = "upgrade-fetch",
                 .Title = "Fetch a release from " + releaseHost(),
                 .Changes = true,
                 .Release = true,
                 .build = fetchArgs});
    r.push_back({.Name = "upgrade-stage",
                 .Title = "Stage an uploaded release",
                 .Changes = true,
                 .Release = true,
                 .build = stageArgs});
    r.push_back({.Name = "upgrade-staged-check",
                 .Title = "Upgrade: the check",
                 .JSON = true,
                 .Release = true,
                 .build = upgradeArgs(false)});
    r.push_back({.Name = "upgrade",
                 .Title = "Upgrade",
                 .Changes = true,
                 .Preview = "upgrade-staged-check",
                 .Release = true,
                 .build = upgradeArgs(true)});
    r.push_back({.Name = "upgrade-rollback-check",
                 .Title = "Roll back: the check",
                 .JSON = true,
                 .Release = true,
                 .build = rollbackArgs(false)});
    r.push_back({.Name = "upgrade-rollback",
                 .Title = "Roll back the upgrade",
                 .Changes = true,
                 .Preview = "upgrade-rollback-check",
                 .Release = true,
                 .build = rollbackArgs(true)});
    r.push_back({.Name = "cluster-bundle", .Title = "Make a join bundle", .Changes = true, .build = bundleArgs});
    struct change {
      const char* word;
      const char* what;  // the titles' words
    };
    for (const change& c : {change{"remove", "Remove a node"}, change{"drain", "Drain a node"},
                            change{"undrain", "Return a node to service"},
                            change{"set-address", "Change a node's address"}}) {
      std::string name = std::string("cluster-") + c.word;
      r.push_back({.Name = name + "-check",
                   .Title = std::string(c.what) + ": preview",
                   .JSON = true,
                   .build = changeArgs(c.word, false)});
      r.push_back({.Name = name,
                   .Title = c.what,
                   .Changes = true,
                   .Preview = name + "-check",
                   .build = changeArgs(c.word, true)});
    }
    r.push_back({.Name = "cluster-witness-upgrade",
                 .Title = "Upgrade the witness",
                 .Changes = true,
                 .JSON = true,
                 .Release = true,
                 .build = witnessArgs});
    r.push_back({.Name = "cluster-remove-shard-check",
                 .Title = "Remove a shard: preview",
                 .JSON = true,
                 .build = removeShardArgs(false)});
    r.push_back({.Name = "cluster-remove-shard",
                 .Title = "Remove a shard",
                 .Changes = true,
                 .Preview = "cluster-remove-shard-check",
                 .build = removeShardArgs(true)});
    r.push_back({.Name = "cluster-bundle-cancel-check",
                 .Title = "Cancel a join bundle: preview",
                 .JSON = true,
                 .build = cancelBundleArgs(false)});
    r.push_back({.Name = "cluster-bundle-cancel",
                 .Title = "Cancel a join bundle",
                 .Changes = true,
                 .Preview = "cluster-bundle-cancel-check",
                 .build = cancelBundleArgs(true)});
    r.push_back({.Name = "cluster-tls-status",
                 .Title = "Cluster TLS: status",
                 .JSON = true,
                 .build = fixed({"cluster", "tls", "status", "--json"})});
    r.push_back({.Name = "cluster-tls-enable-check",
                 .Title = "Cluster TLS: the next step's preview",
                 .JSON = true,
                 .build = fixed({"cluster", "tls", "enable", "--dry-run", "--json"})});
    r.push_back({.Name = "cluster-tls-enable",
                 .Title = "Cluster TLS: the next step",
                 .Changes = true,
                 .Preview = "cluster-tls-enable-check",
                 .build = tlsStepArgs("enable")});
    r.push_back({.Name = "cluster-tls-disable-check",
                 .Title = "Cluster TLS: the step back's preview",
                 .JSON = true,
                 .build = fixed({"cluster", "tls", "disable", "--dry-run", "--json"})});
    r.push_back({.Name = "cluster-tls-disable",
                 .Title = "Cluster TLS: a step back",
                 .Changes = true,
                 .Preview = "cluster-tls-disable-check",
                 .build = tlsStepArgs("disable")});
    r.push_back({.Name = "cluster-tls-rotate",
                 .Title = "Cluster TLS: rotate the certificates",
                 .Changes = true,
                 .build = fixed({"cluster", "tls", "rotate", "--yes"})});
    r.push_back({.Name = "cluster-tls-bundle",
                 .Title = "Cluster TLS: a witness's certificate file",
                 .Changes = true,
                 .build = tlsBundleArgs});
    r.push_back({.Name = "rebalance-check", .Title = "Rebalance: dry run", .build = rebalanceArgs(false)});
    r.push_back({.Name = "rebalance", .Title = "Rebalance", .Changes = true, .build = rebalanceArgs(true)});
    return r;
  }();
  return rows;
}

bool shellSpecial(char c) {
  static constexpr std::string_view kSpecial = " \t\n'\"\\$!*?[]{}()<>|;&#~`";
  return kSpecial.find(c) != std::string_view::npos;
}

bool plainWord(std::string_view w) { return std::none_of(w.begin(), w.end(), shellSpecial); }

}  // namespace

bool on(const Params& p, std::string_view name) {
  std::string_view v = param(p, name);
  return v == std::string_view("true") || v == std::string_view("1") || v == std::string_view("on");
}

const std::string& param(const Params& p, std::string_view name) {
  static const std::string none;
  // A request carries a handful of parameters: comparing lengths first beats
  // building a key for the tree.
  if (p.size() <= 8) {
    for (const auto& [k, v] : p) {
      if (k == name) return v;
    }
    return none;
  }
  auto it = p.find(std::string(name));
  return it == p.end() ? none : it->second;
}

std::string trimSlashes(std::string_view v) {
  size_t b = v.find_first_not_of('/');
  if (b == std::string_view::npos) return "";
  return std::string(v.substr(b, v.find_last_not_of('/') - b + 1));
}

bool validBackupName(std::string_view name) { return match().backupName(name); }

std::vector<std::string> plan::shown() const {
  std::vector<std::string> out;
  out.reserve(Args.size() + Secrets.size());
  for (const auto& a : Args) out.push_back(shellWord(a));
  for (const auto& s : Secrets) out.push_back(flagArg(s.Flag, "<secret file>"));
  return out;
}

base::Status Op::Check(const Params& p) const {
  auto built = build(p);
  if (!built) return base::Fail(built.error());
  return base::kOk;
}

Params Op::Public(const Params& p) const {
  Params out;
  for (const auto& [k, v] : p) {
    if (k == "confirm") continue;
    if (std::find(Secret.begin(), Secret.end(), k) != Secret.end()) {
      if (!v.empty()) out[k] = "(set)";
      continue;
    }
    out[k] = v;
  }
  return out;
}

bool Op::Destructive(const Params& p) const {
  static const std::vector<std::string_view> always = {"restore", "cluster-remove", "cluster-remove-shard",
                                                       "cluster-tls-enable", "cluster-tls-disable"};
  if (std::find(always.begin(), always.end(), Name) != always.end()) return true;
  if (Name == "upgrade" || Name == "cluster-witness-upgrade") return on(p, "force");
  if (Name == "backup-passphrase-set" || Name == "backup-passphrase-generate") return on(p, "replace");
  return false;
}

std::vector<Op> All() {
  std::vector<Op> out = table();
  std::sort(out.begin(), out.end(), [](const Op& a, const Op& b) { return a.Name < b.Name; });
  return out;
}

const Op* Lookup(std::string_view name) {
  for (const auto& op : table()) {
    if (op.Name == name) return &op;
  }
  return nullptr;
}

base::Result<std::string> profileArg(const Params& p) {
  const std::string& profile = param(p, "profile");
  if (profile.empty()) return std::string();
  if (profile == "small" || profile == "medium" || profile == "large" || profile == "auto") {
    return flagArg("profile", profile);
  }
  return base::Fail("the profile is small, medium, large or auto");
}

std::string BundlePath(std::string_view addr) {
  std::string name(addr);
  std::replace_if(name.begin(), name.end(), [](char c) { return c == ':' || c == '.'; }, '-');
  return "/root/join-" + name + ".json";
}

std::string flagArg(std::string_view flag, std::string_view value) {
  std::string out;
  out.reserve(flag.size() + value.size() + 3);
  out.append("--").append(flag).append("=").append(value);
  return out;
}

std::string shellWord(std::string_view word) {
  if (plainWord(word)) return std::string(word);
  if (word.starts_with("--")) {
    size_t eq = word.find('=');
    if (eq != std::string_view::npos && eq > 2 && plainWord(word.substr(0, eq))) {
      return std::string(word.substr(0, eq + 1)) + base::ShellQuote(word.substr(eq + 1));
    }
  }
  return base::ShellQuote(word);
}

base::Status cleanText(std::string_view label, std::string_view value, size_t max) {
  if (value.size() > max) return base::Failf("{} is longer than {} characters", label, max);
  // Control characters are all single bytes, so bytes of other characters
  // (and bytes that are not UTF-8) never match.
  for (unsigned char c : value) {
    if (c < 32 || c == 127) return base::Failf("{} holds a control character", label);
  }
  if (value.starts_with("-")) return base::Failf("{} cannot start with -", label);
  return base::kOk;
}

base::Status absPath(std::string_view label, std::string_view value) {
  if (auto st = cleanText(label, value, 4096); !st) return st;
  std::string clean = fsutil::Clean(value);
  if (value.starts_with("/") && (value == clean || value == clean + "/")) return base::kOk;
  return base::Failf("{} must be an absolute path, such as /mnt/backups", label);
}

}  // namespace orvanel::ops
