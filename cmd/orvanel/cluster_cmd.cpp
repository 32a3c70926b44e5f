/*
 * Turns the arguments after `orvanel cluster` into one run of one word. clusterCmd parses the
 * flags, gathers them with the root, the runner and the root check in a clusterRun, and picks the
 * handler. init, bundle without --cancel, witness-sync and bundle-sweep call the cluster::host
 * operations directly, while the other words go through the table that clusterHandOvers returns.
 * The handlers that change this host check the flags and the right to run before they open a log
 * or start work, so a refused command leaves nothing behind. Functions whose names end in Text or
 * Question only build strings, and their callers print them.
 */
#include "cmd/orvanel/cluster_cmd.h"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include <absl/strings/ascii.h>
#include <absl/strings/str_join.h>
#include <absl/time/clock.h>
#include <fmt/format.h>

#include "cmd/orvanel/signal_context.h"
#include "internal/backup/run/backup_precluster.h"
#include "internal/base/text.h"
#include "internal/fsutil/fsutil.h"
#include "internal/cluster/local_file.h"
#include "internal/cluster/host/cluster_bundle.h"
#include "internal/cluster/host/cluster_bundles.h"
#include "internal/cluster/host/cluster_init.h"
#include "internal/cluster/host/keeper_identity.h"
#include "internal/hostpaths/paths.h"
#include "internal/install/confine.h"
#include "internal/install/log.h"
#include "internal/cluster/host/witness_sync.h"
#include "internal/release/manifest.h"

namespace orvanel::cmd {

void fillWitnessHandOvers(clusterHandOver& t);

// The table is built on the first call and lives as long as the process, and C++ makes that first
// construction thread-safe. The reference is mutable, so a row replaced by one caller stays
// replaced for later calls. tls, change and rebalance start with the defaults in the struct, and
// the others stay empty unless one of the two fill functions sets them, which is why callers test
// a row before using it.
clusterHandOver& clusterHandOvers() {
  static clusterHandOver table = [] {
    clusterHandOver t;
    fillJoinRows(t);
    fillWitnessHandOvers(t);
    return t;
  }();
  return table;
}

// Only the first word counts: " Yes please" is trimmed to "Yes please", the loop stops at 3, and
// "yes" is accepted, while "yep" is not. Without the trim a leading space would leave the word
// empty and turn a yes into a no.
bool confirmedBy(std::string_view line) {
  std::string_view t = base::TrimASCIISpace(line);
  // An empty line leaves this at 0 and the word empty, so just pressing Enter declines.
  size_t end = 0;
  while (end < t.size() && !absl::ascii_isspace(static_cast<unsigned char>(t[end]))) ++end;
  std::string word = absl::AsciiStrToLower(std::string(t.substr(0, end)));
  return word == "y" || word == "yes";
}

// End of input before any character counts as a no, so a run with standard input closed is
// cancelled instead of going ahead. A last line without a newline is still read and judged.
bool confirmStderr(std::string_view question) {
  writeAll(2, question);
  std::string line;
  if (!std::getline(std::cin, line)) return false;
  return confirmedBy(line);
}

namespace {

// Text for the help and the usage errors only. Dispatch does not read it, so a new word has to be
// added here and in clusterCmd.
constexpr std::string_view kClusterWords =
    "init, bundle, join, add-shard, status, rebalance, remove, remove-shard, drain, undrain, set-address, tls, "
    "bundle-sweep, witness-sync, witness-upgrade";

// Outcomes go to descriptor 1, while questions, warnings and the long log go to standard error.
// Redirecting the output to a file therefore leaves the prompts on the terminal.
void clusterOut(std::string_view text) { writeAll(1, text); }

// Returns std::unexpected rather than a Status, so one return statement serves any function whose
// result type carries a base::Error.
template <typename... A>
std::unexpected<base::Error> clusterUsage(fmt::format_string<A...> f, A&&... a) {
  return base::Fail(usageErr(f, std::forward<A>(a)...));
}

// Gives a bare Error, which callers wrap in base::Fail. With "join" and "join" the text is
// "cluster join: this build has no join yet".
base::Error clusterNotBuilt(std::string_view word, std::string_view what) {
  return base::Error(fmt::format("cluster {}: this build has no {} yet", word, what));
}

// In a rehearsal under /tmp/r, --out /home/a/b becomes /tmp/r/home/a/b, and --out b given in /work
// becomes /tmp/r/work/b. The path is made absolute first because a relative one depends on the
// working directory and cannot be compared with the root.
base::Result<std::string> outTarget(std::string_view root, bool rehearsal, const std::string& out) {
  std::filesystem::path target = out;
  if (rehearsal) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(target, ec);
    auto base = std::filesystem::absolute(std::filesystem::path(root), ec);
    if (ec) return base::Failf("--out {}: {}", out, ec.message());
    // A path already under the root is that one.
    if (install::RelativeInside(base.string(), abs.string()).empty()) target = base / abs.relative_path();
  }
  // lstat looks at the name itself, where stat would follow a link and report the file behind it,
  // so the link test below could never match. A name that does not exist yet makes lstat fail and
  // passes, and so does an existing regular file.
  struct stat sb;
  if (::lstat(target.c_str(), &sb) == 0) {
    if (S_ISLNK(sb.st_mode)) return base::Failf("--out {} is a symbolic link: name the file itself", target.string());
    if (S_ISDIR(sb.st_mode)) return base::Failf("--out {} is a directory: name the file to write", target.string());
  }
  // Folds "." and ".." in the text alone, without touching the disk. The result can differ from
  // what was typed even outside a rehearsal: "./b" comes back as "b".
  return target.lexically_normal().string();
}

// Cuts after the last slash or backslash: "/srv/x/b.bundle" gives "b.bundle", and a name without
// either comes back whole. The printed commands need this because the copy lands in /root/
// whatever directory the file had here.
std::string clusterBase(std::string_view path) {
  size_t at = path.find_last_of("/\\");
  return std::string(at == std::string_view::npos ? path : path.substr(at + 1));
}

// Refusals come in order: a missing address, then the root check, then the question. A cancelled
// run returns before longLog is built, so it gets no entry in the install log.
base::Status initWord(const clusterRun& r) {
  const clusterFlags& f = *r.flags;
  if (f.addr.empty()) return clusterUsage("cluster init needs --addr, this host's private address");
  ORV_CHECK(r.requireRoot("changes ClickHouse's configuration and restarts it"));
  // A rehearsal does not ask, since it restarts and converts nothing; --yes skips the question on
  // a real run.
  if (!f.yes && !r.sys->Rehearsal) {
    writeAll(2, fmt::format("This host becomes the first node of a cluster at {}: a backup is taken first{}, "
                            "ClickHouse restarts once\n",
                            f.addr, f.noBackup ? " (skipped: --no-backup)" : ""));
    writeAll(2,
             "and the engine is stopped while the events and state tables are converted to their replicated engines "
             "(the data stays).\n");
    if (!confirmStderr("Searches pause meanwhile; ingestion buffers. Proceed? [y/N] ")) return base::Fail("cancelled");
  }
  hostpaths::Paths p{r.root};
  // Points sys.log at its own log until it goes out of scope, so it has to exist before the
  // operation runs. The returns below pass through Finish so that the install log records how the
  // run ended.
  longLog log(*r.sys, p, "cluster init");
  cluster::host::ClusterInitOptions o{.Addr = f.addr,
                                      .Name = f.name,
                                      .Cluster = f.cluster,
                                      .NoBackup = f.noBackup,
                                      .Actor = actor(),
                                      .Backup = backup::PreClusterBackup};
  auto [res, st] = cluster::host::ClusterInit(*r.ctx, r.root, *r.sys, std::move(o));
  if (!st) return log.Finish(std::move(st));
  // The address as stored, which every other node dials.
  std::string stored = f.addr;
  // Looks up this node's own entry in the membership just written. If no name matches, the address
  // from the flag stays.
  for (const auto& n : res.Local.Nodes) {
    if (n.Name == res.Local.This) stored = n.Addr;
  }
  std::string text = fmt::format("\nNode {} ({}) is the first node of cluster {} ({}).\n", res.Local.This, stored,
                                 res.Local.Name, res.Local.ID);
  if (!res.Backup.empty()) text += fmt::format("  backup first:   {}\n", res.Backup);
  if (!res.Replicated.empty()) text += fmt::format("  replicated:     {}\n", absl::StrJoin(res.Replicated, ", "));
  if (res.StoreMoved) text += "  state:          moved into ClickHouse, so the next engine shares it\n";
  if (r.sys->Rehearsal) {
    text += fmt::format("  (rehearsal under {}: the files are written; nothing was restarted or converted)\n", r.root);
  }
  text +=
      "\nNext: `orvanel cluster bundle --for ITS-IP --out FILE` here, then `orvanel cluster join --bundle FILE` on "
      "that fresh second host;\n"
      "then a witness (`--witness`) on a third, so a node can be down without the other losing its quorum.\n";
  clusterOut(text);
  return log.Finish(base::kOk);
}

// Ingest is tested before newShard in both chains, so the sentence about the bundle and the
// command printed under it describe the same kind of join. The ingest texts leave out the Keeper
// and the shard, as such a node runs no Keeper and holds no events.
std::string bundleWordText(const clusterFlags& f, const std::string& out, const cluster::Bundle& b) {
  // A bundle made at 10:00 is shown as good until 10:00 the next day. This sum only feeds the
  // message; nothing here enforces it.
  const std::string until = cluster::host::bundleTime(absl::Time(b.Made) + absl::Hours(24));
  const std::string base = clusterBase(out);
  std::string text;
  if (b.Ingest) {
    text = fmt::format("\nBundle for cluster {} ({}) written to {}: one join from {}, as an ingest node, good until {}.\n",
                       b.Membership.Name, b.Membership.ID, out, b.Addr, until);
  } else if (f.newShard) {
    text = fmt::format(
        "\nBundle for cluster {} ({}) written to {}: one join from {}, as Keeper {}, opening shard {}, good until {}.\n",
        b.Membership.Name, b.Membership.ID, out, b.Addr, b.KeeperID, b.Shard, until);
  } else {
    text = fmt::format(
        "\nBundle for cluster {} ({}) written to {}: one join from {}, as Keeper {}, a replica of shard {}, good until "
        "{}.\n",
        b.Membership.Name, b.Membership.ID, out, b.Addr, b.KeeperID, b.Shard, until);
  }
  text += "It holds the cluster's master key and CA key. On the new host, as root:\n\n";
  text += fmt::format("  scp {} root@{}:/root/\n", out, b.Addr);
  const std::string done = "The join deletes its copy; this node deletes this one once the join is done, cancelled or expired.\n";
  if (b.Ingest) {
    text += fmt::format("  orvanel cluster join --bundle /root/{}   # takes events, holds none, runs no Keeper\n\n", base);
    text += done;
  } else if (f.newShard) {
    text += fmt::format("  orvanel cluster add-shard --bundle /root/{}   # the first replica of shard {}\n\n", base, b.Shard);
    text += "`cluster join` refuses this bundle, since it opens a shard. " + done;
  } else {
    text += fmt::format("  orvanel cluster join --bundle /root/{}             # a full node\n", base);
    text += fmt::format("  orvanel cluster join --bundle /root/{} --witness   # or a witness\n\n", base);
    text += done;
  }
  return text;
}

// Works in two modes. With --cancel the command goes to the change operation, which has checks of
// its own; otherwise a bundle is made here, which needs both --for and --out.
base::Status bundleWord(const clusterRun& r, const FlagSet& fs) {
  const clusterFlags& f = *r.flags;
  if (!f.cancel.empty()) {
    // For --out and --for the question is whether the flag was given at all, so an empty value is
    // refused too. The others are judged by value, so an explicit --shard 0, which equals the
    // default, passes.
    if (fs.IsSet("out") || fs.IsSet("for") || f.newShard || f.ingest || f.shard != 0) {
      return clusterUsage(
          "cluster bundle --cancel ADDRESS takes no other bundle flag: orvanel cluster bundle --cancel ADDRESS "
          "[--dry-run] [--json] [--yes]");
    }
    auto& change = clusterHandOvers().change;
    if (!change) return base::Fail(clusterNotBuilt("bundle --cancel", "cancellation of bundles"));
    // The address travels as the single positional argument. The action name tells this apart from
    // remove, drain and the other words that share the same row.
    return change(r, "bundle-cancel", {f.cancel});
  }
  if (f.out.empty() || f.forAddr.empty()) {
    return clusterUsage("cluster bundle needs --for, the new host's private address, and --out, the file to write");
  }
  ORV_CHECK(r.requireRoot("reads the master key and the CA key"));
  // The bundle holds the master key and the CA key: a rehearsal's stays
  // under its root.
  const std::string out = ORV_TRY(outTarget(r.root, r.sys->Rehearsal, f.out));
  // A directory that exists on the host may have no counterpart under the rehearsal's root, so the
  // parents are created there. On a real run none are made here, and --out has to name a place
  // that exists.
  if (r.sys->Rehearsal && out != f.out) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(out).parent_path(), ec);
  }
  hostpaths::Paths p{r.root};
  longLog log(*r.sys, p, "cluster bundle");
  // Shard stays 0 when --shard is absent, which the flag's help describes as this node's own
  // shard. The flag combination is passed on as given, without a check here that --new-shard,
  // --ingest and --shard agree.
  auto b = cluster::host::ClusterBundle(*r.ctx, p, *r.sys,
                                  {.Out = out,
                                   .For = f.forAddr,
                                   .Shard = f.shard,
                                   .NewShard = f.newShard,
                                   .Ingest = f.ingest,
                                   .Actor = actor()});
  // The failure goes through Finish as well, so the install log entry opened above is closed with
  // the error.
  if (!b) return log.Finish(base::Fail(std::move(b).error()));
  clusterOut(bundleWordText(f, out, *b));
  return log.Finish(base::kOk);
}

// Witness comes first because it is a choice made on this command line: the same bundle can make a
// full node or a witness, so the bundle alone cannot tell. Opening a shard likewise follows from
// the word typed, while ingest is a property of the bundle.
std::string joinWordQuestion(const clusterFlags& f, bool addShard, const cluster::Bundle& b) {
  const auto& m = b.Membership;
  if (f.witness) {
    return fmt::format("This host becomes a witness of cluster {} ({}): the ClickHouse binary is installed and a "
                       "Keeper runs here, nothing else.\n",
                       m.Name, m.ID);
  }
  if (b.Ingest) {
    return fmt::format("This host becomes an ingest node of cluster {} ({}) at {}: Orvanel is installed here with "
                       "the cluster's keys and passwords,\n",
                       m.Name, m.ID, b.Addr) +
           "its events table is Distributed over the shards, so what Vector takes in goes to them; it holds no "
           "events, runs no Keeper and never leads.\n";
  }
  if (addShard) {
    return fmt::format("This host becomes the first node of shard {} of cluster {} ({}) at {}: Orvanel is installed "
                       "here with the cluster's keys and passwords,\n",
                       b.Shard, m.Name, m.ID, b.Addr) +
           "its ClickHouse joins the quorum with an events table that starts empty, every node's Distributed table "
           "routes a share of the hosts to it\n"
           "from then on, and its engine shares the tenant's state. Searches read every shard.\n";
  }
  return fmt::format("This host becomes a node of cluster {} ({}) at {}, a replica of shard {}: Orvanel is installed "
                     "here with the cluster's keys and passwords,\n",
                     m.Name, m.ID, b.Addr, b.Shard) +
         "its ClickHouse joins the quorum and replicates the shard's tables, and its engine shares the tenant's "
         "state.\n";
}

// Reports the outcome rather than the request: Keeper number, shard and node name come from what
// the join returned. Only the address and the ingest mark are still taken from the bundle.
std::string joinWordText(const clusterRun& r, const cluster::Bundle& b, const clusterJoinOutcome& res, bool deleted) {
  const clusterFlags& f = *r.flags;
  std::string role;
  if (f.witness) {
    role = fmt::format("a witness, Keeper {}", res.KeeperID);
  } else if (b.Ingest) {
    role = "an ingest node: its events table routes to the shards";
  } else if (res.NewShard) {
    role = fmt::format("a full node, the first replica of shard {}, Keeper {}", res.Shard, res.KeeperID);
  } else {
    role = fmt::format("a full node, a replica of shard {}, Keeper {}", res.Shard, res.KeeperID);
  }
  std::string text = fmt::format("\nNode {} ({}) is in cluster {} ({}) as {}.\n", res.Local.This, b.Addr,
                                 res.Local.Name, res.Local.ID, role);
  // Adds the routing line only for a join that opened a shard, because a replica does not change
  // which shard a host's hash picks.
  if (res.NewShard) {
    text += fmt::format("  shards:         {}; every node's {}.{} routes the hosts whose hash picks shard {} here from "
                        "now, and searches read every shard\n",
                        res.Local.Shards().size(), "orvanel", "events_all", res.Shard);
  }
  if (!res.Tables.empty()) {
    text += fmt::format("  tables:         {} (a replica's parts arrive in the background; `orvanel cluster status` "
                        "shows the queue)\n",
                        absl::StrJoin(res.Tables, ", "));
  }
  if (deleted) {
    text += fmt::format("  bundle:         {} deleted; the node that made it deletes its copy (since 1.4.0)\n", f.bundle);
  }
  if (r.sys->Rehearsal) text += fmt::format("  (rehearsal under {}: the files are written; nothing was started)\n", r.root);
  // The advice below rests on majority voting. Three Keepers need two votes and survive one loss;
  // two Keepers need both, so losing either stops the quorum.
  const size_t k = res.Local.Keepers().size();
  const bool has_witness = std::any_of(res.Local.Nodes.begin(), res.Local.Nodes.end(),
                                       [](const auto& n) { return n.HasRole(cluster::kRoleWitness); });
  // Either sign is enough: this host has just joined as a witness, or the membership already lists
  // one. Testing this before the plain k < 3 case keeps the text from asking for a second witness.
  if (k < 3 && (f.witness || has_witness)) {
    // The witness is there: what is missing is another data node.
    text +=
        "\nNext: a second data node (`orvanel cluster bundle --for ITS-IP` on a data node, then `cluster join` "
        "there),\n"
        "so the cluster has three Keepers and a node can be down without the others losing their quorum.\n";
  } else if (k < 3) {
    text +=
        "\nNext: a witness on a third host (`orvanel cluster bundle --for ITS-IP` on a data node, then `cluster join "
        "--witness` there),\n"
        "so a node can be down without the other losing its quorum.\n";
  } else if (k % 2 == 1) {
    text += fmt::format("\nThe cluster has {} Keepers: one may be down and the others keep their quorum.\n", k);
  } else {
    // Four Keepers need three votes, so they survive one loss, exactly as three do. That is why
    // the message compares k with k - 1.
    text += fmt::format("\nThe cluster has {} Keepers, an even count, which tolerates no more failures than {}; a "
                        "witness on another host makes it odd.\n",
                        k, k - 1);
  }
  return text;
}

// Serves both join and add-shard, which differ in the usage text, the ban on --witness and the
// AddShard mark in the request.
base::Status joinWord(const clusterRun& r) {
  const clusterFlags& f = *r.flags;
  const bool addShard = r.word == "add-shard";
  if (f.bundle.empty()) {
    if (addShard) {
      return clusterUsage("cluster add-shard needs --bundle FILE, the file a data node wrote with `cluster bundle --new-shard`");
    }
    return clusterUsage("cluster join needs --bundle FILE, the file a data node wrote with `cluster bundle`");
  }
  if (addShard && f.witness) {
    return clusterUsage("cluster add-shard makes a data node; a witness joins with `cluster join --witness`");
  }
  auto& join = clusterHandOvers().join;
  if (!join) return base::Fail(clusterNotBuilt(r.word, "join"));
  // The bundle is read and parsed before the question, because the question names the cluster,
  // address and shard found in it. A file that cannot be read or parsed thus ends the run before
  // anyone is asked.
  auto data = fsutil::ReadFile(f.bundle);
  if (!data) return base::Fail(std::move(data).error());
  auto b = cluster::ParseBundle(*data);
  if (!b) return base::Fail(std::move(b).error());
  ORV_CHECK(r.requireRoot("installs the node"));
  if (!f.yes && !r.sys->Rehearsal) {
    writeAll(2, joinWordQuestion(f, addShard, *b));
    if (!confirmStderr("Proceed? [y/N] ")) return base::Fail("cancelled");
  }
  hostpaths::Paths p{r.root};
  // An empty title makes longLog open no install log. Here only a witness join opens one; a full
  // join still has its lines on standard error.
  longLog log(*r.sys, p, f.witness ? "cluster join --witness" : "");
  // The bundle is copied into the request, so b stays valid for the report after the join.
  clusterJoinRequest req{.Bundle = *b,
                         .Addr = f.addr,
                         .Name = f.name,
                         .Profile = f.profile,
                         .Version = std::string(release::Version()),
                         .Actor = actor(),
                         .Witness = f.witness,
                         .AddShard = addShard,
                         .Out = &std::cerr};
  auto [res, st] = join(r, req);
  if (!st) return log.Finish(std::move(st));
  // Runs only after the join succeeded, so a failed join leaves the bundle in place, as does a
  // rehearsal. A failed unlink is not an error: the report just leaves out the line saying the
  // file was deleted.
  bool deleted = !r.sys->Rehearsal && ::unlink(f.bundle.c_str()) == 0;
  clusterOut(joinWordText(r, *b, res, deleted));
  return log.Finish(base::kOk);
}

// Needs root even with --dry-run, since listing the moves already means reading the shards. A dry
// run passes an empty title and so leaves no entry in the install log.
base::Status rebalanceWord(const clusterRun& r) {
  auto& rebalance = clusterHandOvers().rebalance;
  if (!rebalance) return base::Fail(clusterNotBuilt(r.word, "rebalance"));
  ORV_CHECK(r.requireRoot("reads every shard and moves events between them"));
  const clusterFlags& f = *r.flags;
  hostpaths::Paths p{r.root};
  longLog log(*r.sys, p, f.dryRun ? "" : "cluster rebalance");
  auto [res, st] = rebalance(r);
  // The counts are filled in on failure too, and are printed before the error goes back. A stop
  // after 3 of 8 hosts shows as "3 of 8 host(s) moved before the stop."
  if (!st) {
    clusterOut(fmt::format("\n{} of {} host(s) moved before the stop.\n", res.Moved, res.Moves));
    return log.Finish(std::move(st));
  }
  // Moves counts the hosts listed and Moved those actually done. A dry run therefore reports
  // Moves, a real run Moved, and zero Moves means there was nothing to do in either mode.
  if (res.Moves > 0 && f.dryRun) {
    clusterOut(fmt::format("\n{} host(s) sit on a shard the hash no longer picks; `orvanel cluster rebalance` moves them, one "
                    "at a time.\n",
                    res.Moves));
  } else if (res.Moves > 0) {
    clusterOut(fmt::format("\n{} host(s) moved to the shard the hash picks; searches found them throughout.\n", res.Moved));
  } else {
    clusterOut(fmt::format("\nEvery host's events are on the shard the hash picks ({} shards).\n", res.Shards));
  }
  return log.Finish(base::kOk);
}

// Goes in a fixed order: adopt a given Keeper identity, bring the files in step, record the
// version, then take a pending upgrade request. A failure in the first two steps ends the run, so
// no version is recorded and no request is taken on a host whose files are out of step.
base::Status witnessSyncWord(const clusterRun& r) {
  ORV_CHECK(r.requireRoot("writes the witness's files"));
  if (!r.flags->keeperIdentity.empty()) {
    auto text = fsutil::ReadFile(r.flags->keeperIdentity);
    if (!text) return base::Wrapf(std::move(text).error(), "reading the Keeper identity");
    ORV_CHECK(cluster::host::adoptWitnessIdentity(r.root, *r.sys, *text));
    clusterOut(fmt::format("kept: the cluster's Keeper identity, in {} (root's alone); delete the copy\n",
                           cluster::host::keeperClientConfig(r.root)));
  }
  auto [report, st] = cluster::host::WitnessSync(*r.ctx, r.root, *r.sys);
  // Printed before the status is looked at, so files rewritten ahead of a failure are still shown.
  for (const auto& e : report) clusterOut(fmt::format("rewritten: {}\n", e));
  if (!st) return st;
  if (report.empty()) clusterOut("in step: the files match the membership in Keeper\n");
  // Loaded after the sync, so the steps below see the membership as the sync left it. A rehearsal
  // stops here and neither writes a record nor takes a request.
  auto local = cluster::LoadCluster(r.root);
  if (!local || !*local || r.sys->Rehearsal) return base::kOk;
  const std::string version(release::Version());
  auto& hand = clusterHandOvers();
  // The hand-overs are filled where the upgrade room is linked; a binary
  // without it (as some tests link) still syncs, and says the record is missing.
  std::pair<bool, base::Status> record{false, base::Fail(clusterNotBuilt(r.word, "version records in Keeper"))};
  if (hand.recordWitnessSelf) record = hand.recordWitnessSelf(r, **local);
  auto& [written, recorded] = record;
  // Only a warning, because the files are already in step and a missing record does not undo that.
  // When the status is fine but nothing was written, no line is printed.
  if (!recorded) {
    writeAll(2, fmt::format("warning: this witness's version not recorded in Keeper: {}\n", recorded.error().message()));
  } else if (written) {
    clusterOut(fmt::format("recorded: orvanel {} in Keeper\n", version));
  }
  if (!hand.witnessTakeRequest) return base::kOk;
  auto [msg, taken] = hand.witnessTakeRequest(r, **local);
  // The message comes out before the status is checked, so whatever the operation did before
  // failing is still reported.
  if (!msg.empty()) clusterOut(msg + "\n");
  if (!taken) return base::Wrap(std::move(taken).error(), "the Cluster page's request");
  return base::kOk;
}

base::Status bundleSweepWord(const clusterRun& r) {
  ORV_CHECK(r.requireRoot("deletes the bundles made here"));
  auto local = cluster::LoadCluster(r.root);
  // Two cases lead to the same refusal: the cluster file could not be loaded, or it loaded as
  // nothing because the file is absent. The result must be tested before the value inside it,
  // since reading the value of a failed result is not allowed.
  if (!local) return base::Failf("this host is not in a cluster ({})", local.error().message());
  if (!*local) return base::Failf("this host is not in a cluster ({} is absent)", hostpaths::Paths{r.root}.ClusterFile());
  // The current time is passed in as the moment for the sweep. The lines it returns are printed
  // even when it fails, so deletions already made do not go unreported.
  auto [lines, st] = cluster::host::SweepBundles(r.root, *r.sys, absl::Now(), **local);
  for (const auto& l : lines) clusterOut(l + "\n");
  return st;
}

// A word handed over whole: the operation's own checks and printing.
base::Status clusterHandOff(const clusterRun& r, const std::function<base::Status(const clusterRun&)>& op,
                      std::string_view what, std::string_view reason) {
  // Tested before the root check, so a build without the operation says so instead of first
  // sending the user off to become root.
  if (!op) return base::Fail(clusterNotBuilt(r.word, what));
  // An empty reason means the word needs no root here, as with status.
  if (!reason.empty()) ORV_CHECK(r.requireRoot(reason));
  return op(r);
}

}  // namespace

// Help and tls are settled before any flag is parsed. The run built after that points at locals of
// this function (flags, runner, signal context), so an operation must not keep it past its return.
base::Status clusterCmd(const Args& args) {
  if (args.empty()) {
    return clusterUsage("cluster needs a subcommand: {}", kClusterWords);
  }
  const std::string word = args[0];
  if (word == "--help" || word == "-help" || word == "-h" || word == "help") {
    clusterOut(fmt::format("Usage: orvanel cluster <word> [flags] (docs/CLUSTER.md)\nwords: {}\n"
                           "`orvanel cluster <word> --help` gives a word's flags.\n",
                           kClusterWords));
    return base::kOk;
  }
  // Has to come before the flag set, which would reject flags that only the tls steps know. It
  // also means tls gets no clusterRun and runs without the SIGPIPE setting made below.
  if (word == "tls") {
    auto& tls = clusterHandOvers().tls;
    if (!tls) return base::Fail(clusterNotBuilt(word, "cluster TLS steps"));
    return tls(Args(args.begin() + 1, args.end()));
  }

  // One set serves the remaining words, so a flag meant for another word parses without an error
  // and is ignored unless a handler checks for it. The prefix in each help text names the words
  // that read the flag.
  FlagSet fs("cluster " + word);
  auto* root = fs.String("root", "/", "install root (a rehearsal writes the files and runs nothing)");
  auto* addr = fs.String("addr", "",
                         "init: this host's private address, the one the other nodes reach it on (join: must agree "
                         "with the bundle's)");
  auto* forAddr = fs.String("for", "", "bundle: the new host's private address");
  auto* name = fs.String("name", "", "init, join: this node's name (default: the host name's first label)");
  auto* clusterName = fs.String("cluster", "", "init: the cluster's name (default orvanel)");
  auto* noBackup = fs.Bool("no-backup", false, "init: skip the pre-cluster backup");
  auto* outFile = fs.String("out", "", "bundle: the file to write (root's, 0600)");
  auto* bundle = fs.String("bundle", "", "join: the bundle a data node wrote with `cluster bundle`");
  auto* keeperIdentity = fs.String("keeper-identity", "",
                                   "witness-sync: a data node's /etc/orvanel/keeper-client.xml, whose Keeper identity "
                                   "a witness that joined before it existed keeps");
  auto* witness = fs.Bool("witness", false, "join: a Keeper only, the third vote");
  auto* newShard = fs.Bool("new-shard", false,
                           "bundle: reserve the next shard number; the bundle is used with `cluster add-shard`");
  auto* shard = fs.Int("shard", 0, "bundle: the shard the new host joins as a replica (default: this node's)");
  auto* ingest = fs.Bool("ingest", false,
                         "bundle: the new host is an ingest node, which takes events, sends them to the shards and "
                         "holds none");
  auto* request = fs.String("request", "", "witness-upgrade, witness-run: the Cluster page's request id");
  auto* node = fs.String("node", "", "witness-upgrade: the witness");
  auto* step = fs.String("step", "", "witness-upgrade: check, upgrade, rollback-check or rollback");
  auto* version = fs.String("version", "", "witness-upgrade: the release (staged on this node for a check)");
  auto* cancel = fs.String("cancel", "",
                           "bundle: cancel the bundle made for this address and not used: its reservation, its "
                           "admission on every node, its file");
  auto* dryRun = fs.Bool("dry-run", false,
                         "rebalance: list the hosts the hash puts on another shard and move nothing; remove, "
                         "remove-shard, drain, undrain, set-address, bundle --cancel: print the preview (the steps, "
                         "the refusals, what to do first) and change nothing");
  auto* json = fs.Bool("json", false,
                       "remove, remove-shard, drain, undrain, set-address, bundle --cancel: print the preview and the "
                       "outcome as JSON on standard output");
  auto* force = fs.Bool("force", false,
                        "remove, remove-shard, drain, set-address: go ahead during an upgrade round, or for a node "
                        "whose engine is gone for good");
  auto* host = fs.String("host", "", "rebalance: move this host alone");
  auto* profile = fs.String("profile", "auto", "join: the sizing profile, as for install (auto, small, medium, large)");
  auto* yes = fs.Bool("yes", false, "init, join: do not ask before going on");
  // Fills the values behind the pointers above, so they must not be read earlier. What is left
  // after the flags becomes the word's own arguments.
  auto positional = parseMixed(fs, Args(args.begin() + 1, args.end()));
  if (!positional) return base::Fail(std::move(positional).error());
  const clusterFlags f{.root = *root,
                       .addr = *addr,
                       .forAddr = *forAddr,
                       .name = *name,
                       .cluster = *clusterName,
                       .out = *outFile,
                       .bundle = *bundle,
                       .request = *request,
                       .node = *node,
                       .step = *step,
                       .version = *version,
                       .cancel = *cancel,
                       .host = *host,
                       .profile = *profile,
                       .keeperIdentity = *keeperIdentity,
                       .noBackup = *noBackup,
                       .witness = *witness,
                       .newShard = *newShard,
                       .ingest = *ingest,
                       .dryRun = *dryRun,
                       .json = *json,
                       .force = *force,
                       .yes = *yes,
                       .shard = *shard};

  // A root of "" or "//" is the host itself, never a rehearsal.
  const std::string cleanRoot = hostpaths::CleanRoot(f.root);
  // Must outlive sys, which holds its address. Without --verbose it has no stream to write to.
  install::Log first(verbose() ? &std::cerr : nullptr);
  // The second field is the rehearsal mark: any cleaned root other than "/" sets it, and the
  // handlers read it to skip questions and the root check.
  install::Sys sys{&first, cleanRoot != "/"};
  signalContext sig;
  // An output closed early (`| head`) must not end a run between two of its
  // changes (a bundle's reservation and its file): a write to it fails and
  // the run goes on.
  ::signal(SIGPIPE, SIG_IGN);
  clusterRun r{.ctx = &sig.ctx(), .root = cleanRoot, .sys = &sys, .flags = &f, .word = word, .args = *positional};
  // The word is captured by value and sys by reference, so the check is valid only while this call
  // runs. The reason completes a sentence: "cluster join installs the node: run it as root".
  r.requireRoot = [word, &sys](std::string_view reason) -> base::Status {
    if (sys.Rehearsal || ::geteuid() == 0) return base::kOk;
    return base::Failf("cluster {} {}: run it as root", word, reason);
  };

  auto& hand = clusterHandOvers();
  if (word == "init") return initWord(r);
  if (word == "bundle") return bundleWord(r, fs);
  if (word == "join" || word == "add-shard") return joinWord(r);
  if (word == "status") return clusterHandOff(r, hand.status, "cluster report", "");
  if (word == "rebalance") return rebalanceWord(r);
  // The word itself is passed as the action. Root is not checked at this point; the operation gets
  // r and with it requireRoot.
  if (word == "remove" || word == "remove-shard" || word == "drain" || word == "undrain" || word == "set-address") {
    if (!hand.change) return base::Fail(clusterNotBuilt(word, "membership changes"));
    return hand.change(r, word, r.args);
  }
  if (word == "witness-sync") return witnessSyncWord(r);
  if (word == "witness-upgrade") {
    if (!hand.witnessRelay) return base::Fail(clusterNotBuilt(word, "witness upgrade relay"));
    ORV_CHECK(r.requireRoot("reads the staged release and makes the witness's one-time account"));
    install::Log log(&std::cerr);
    // Sends the log to standard error whatever --verbose says, for this word alone. The pointer
    // has to be put back before the block ends, because the log it points to is destroyed there.
    sys.log = &log;
    auto st = hand.witnessRelay(r);
    sys.log = &first;
    return st;
  }
  if (word == "witness-run") return clusterHandOff(r, hand.witnessRun, "witness upgrade run", "upgrades the witness");
  if (word == "bundle-sweep") return bundleSweepWord(r);
  // Reached only after the flags have parsed, so a bad flag is reported before an unknown word.
  return clusterUsage("cluster: unknown subcommand {} ({})", base::Quote(word), kClusterWords);
}

}  // namespace orvanel::cmd
