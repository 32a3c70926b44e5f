/*
 * Makes a join bundle: reserves a place for one new host in the shared membership, applies that
 * membership on this node, and writes the file the host joins with. ClusterBundle runs makeBundle
 * and audits the result. makeBundle checks the options, claims the output path, reads the secrets,
 * and only then calls reserve, which writes the store conditionally on the version it read. From
 * there until the bundle is in its file, a failure goes through unreserve, which removes the join
 * by its token hash. A claimedOut object removes the empty output file on early returns, so the
 * order claim, reserve, apply, write, Keep matters.
 */
#include "internal/cluster/host/cluster_bundle.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>

#include <absl/strings/ascii.h>
#include <absl/strings/str_join.h>
#include <absl/time/clock.h>
#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/cluster/change.h"
#include "internal/cluster/reconciler.h"
#include "internal/fsutil/fsutil.h"
#include "internal/cluster/local_file.h"
#include "internal/cluster/host/cluster_apply.h"
#include "internal/cluster/host/cluster_bundles.h"
#include "internal/cluster/host/cluster_change.h"
#include "internal/hostenv/envfile.h"
#include "internal/install/record.h"
#include "internal/install/statestore.h"
#include "internal/install/sys.h"
#include "internal/install/unixfs.h"

namespace orvanel::cluster::host {

std::string shardList(const std::vector<int64_t>& shards) { return absl::StrJoin(shards, ", "); }

// Always in UTC and cut to the minute, so messages made on nodes in different zones can be
// compared.
std::string bundleTime(absl::Time t) { return absl::FormatTime("%Y-%m-%d %H:%M UTC", t, absl::UTCTimeZone()); }

namespace {

// Counts all attempts, the first included, of both reserve and unreserve.
constexpr int kReserveTries = 6;

// Text that inet_pton cannot parse also gives true, so the caller refuses it along with the
// addresses no other host could join from.
bool loopbackOrUnspecified(const std::string& canonical) {
  // Sized for IPv6; an IPv4 address fills the first four bytes.
  unsigned char a[16];
  if (canonical.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, canonical.c_str(), a) != 1) return true;
    return a[0] == 127 || (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0);
  }
  if (inet_pton(AF_INET6, canonical.c_str(), a) != 1) return true;
  for (int i = 0; i < 15; ++i) {
    // fd00::7 leaves here at i = 0, since its first byte is 0xfd.
    if (a[i] != 0) return false;
  }
  return a[15] == 0 || a[15] == 1;  // :: or ::1
}

// The file at Out, made empty by this run: removed again unless the bundle
// went into it, and only while it is still the file made here.
class claimedOut {
 public:
  // Touches nothing on disk; Make does the claiming.
  explicit claimedOut(std::string path) : path_(std::move(path)) {}
  claimedOut(const claimedOut&) = delete;
  claimedOut& operator=(const claimedOut&) = delete;
  ~claimedOut() {
    if (!made_ || kept_) return;
    struct stat now;
    // Device and inode tell whether the path still names the file Make created; lstat keeps a link
    // put there since from being followed to another file.
    if (::lstat(path_.c_str(), &now) == 0 && now.st_dev == st_.st_dev && now.st_ino == st_.st_ino) {
      ::unlink(path_.c_str());
    }
  }

  base::Status Make() {
    // O_EXCL makes the existence check and the creation one step, so of two runs naming the same
    // file one gets EEXIST.
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) return base::Failf("{} exists; a bundle is written once (delete it, or name another file)", path_);
      return base::Fail(fsutil::PathError("create", path_, errno));
    }
    int rc = ::fstat(fd, &st_);
    // Saved before close, which may overwrite errno.
    int e = errno;
    ::close(fd);
    made_ = true;
    if (rc != 0) return base::Fail(fsutil::PathError("stat", path_, e));
    return base::kOk;
  }
  // Called once the bundle is at the path; from then on the destructor leaves the file alone.
  void Keep() { kept_ = true; }

 private:
  std::string path_;
  // Identity of the file as created, compared again in the destructor.
  struct stat st_ {};
  bool made_ = false;
  bool kept_ = false;
};

std::string absolutePath(const std::string& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  return ec ? path : abs.lexically_normal().string();
}

// The shard of the reservation, over the membership just read; 0 for an
// ingest node.
base::Result<int64_t> chooseShard(const cluster::Membership& m, const cluster::Node& self,
                                  const ClusterBundleOptions& o) {
  if (o.Ingest) return 0;
  if (o.NewShard) {
    // One above the highest shard seen, with gaps left unfilled: nodes in shards 1 and 2 and a
    // reservation for 3 give 4.
    int64_t next = 1;
    for (const auto& n : m.Nodes) {
      if (int64_t s = cluster::ShardOf(n); s >= next) next = s + 1;
    }
    // Reservations count too, or two --new-shard bundles made before either is used would open the
    // same shard.
    for (const auto& j : m.Joins) {
      if (j.Shard >= next) next = j.Shard + 1;
    }
    return next;
  }
  // A named shard must already have a data node; one that is merely reserved does not count.
  if (o.Shard != 0) {
    for (const auto& n : m.Nodes) {
      if (n.HasRole(cluster::kRoleData) && cluster::ShardOf(n) == o.Shard) return o.Shard;
    }
    return base::Failf("the cluster has no shard {} (shards: {}); `--new-shard` opens the next one", o.Shard,
                       shardList(m.Shards()));
  }
  return self.Shard;
}

// Compares text, so addr must be in canonical form. The pointer goes into m.Nodes and lasts only
// as long as that vector is unchanged.
const cluster::Node* nodeAt(const cluster::Membership& m, const std::string& addr) {
  for (const auto& n : m.Nodes) {
    if (n.Addr == addr) return &n;
  }
  return nullptr;
}

// What the bundle takes from this host's files, held in memory so that nothing has to be read
// after the reservation.
struct secretsRead {
  install::State state;
  std::string masterKey;
  std::string caCert;
  std::string caKey;
};

// Any file that cannot be read fails the run while there is still no reservation to take back. The
// master key loses the whitespace around it; the certificate and CA key stay byte for byte.
base::Result<secretsRead> readSecrets(const hostpaths::Paths& p) {
  secretsRead s;
  ORV_CHECK(fsutil::ReadJSON(p.State(), &s.state));
  auto key = fsutil::ReadFile(p.MasterKey());
  if (!key) return base::Wrap(std::move(key).error(), "master key");
  s.masterKey = std::string(base::TrimASCIISpace(*key));
  auto cert = fsutil::ReadFile(p.CACert());
  if (!cert) return base::Wrap(std::move(cert).error(), "CA certificate");
  s.caCert = std::move(*cert);
  auto caKey = fsutil::ReadFile(p.CAKey());
  if (!caKey) return base::Wrap(std::move(caKey).error(), "CA key");
  s.caKey = std::move(*caKey);
  return s;
}

// The membership as it was written, the new join in it, and the token in clear, which goes into
// the bundle.
struct reserved {
  cluster::Membership membership;
  cluster::Join join;
  std::string token;
};

// Step by step against the store's membership, again from a fresh read when
// the write loses against another writer.
base::Result<reserved> reserve(state::Store& store, const cluster::Local& local, const cluster::Node& self,
                               const std::string& addr, const ClusterBundleOptions& o, absl::Time now,
                               const std::string& file) {
  const std::string name(cluster::kMembershipDocument);
  // No bound here: the loop ends through a return, at the latest when the write of attempt
  // kReserveTries fails.
  for (int attempt = 1;; ++attempt) {
    auto doc = store.Read(name);
    if (!doc) return base::Wrapf(std::move(doc).error(), "reading {}", name);
    cluster::Membership m = ORV_TRY(cluster::Parse(doc->data));
    // Guards against a store that belongs to another cluster than this host's own file says.
    if (m.ID != local.ID) {
      return base::Failf("the store's membership is cluster {}'s, this node's copy says {}", m.ID, local.ID);
    }
    // Done before the checks and the numbering, which then see the pruned membership; the pruned
    // form is also what gets written.
    m.Prune(now);
    if (!m.JoinLevel().second) {
      return base::Fail(
          "a TLS step is under way, or stopped part way: a node joining now would take the wrong configuration; "
          "finish it first (sudo orvanel cluster tls status)");
    }
    // The bundle's Keeper id and shard are chosen from this membership, which
    // a change under way is about to make untrue; another join's reservation
    // stays in it until that node is recorded, so a join under way is no bar.
    const bool joining = m.Change && m.Change->Action == cluster::kActionJoin;
    if (auto why = joining ? std::nullopt : cluster::JoinRefusal(m, "", now)) {
      return base::Fail(base::Error(kErrChangeRefused,
                                    fmt::format("refused: {}; nothing was changed: make the bundle once it is over",
                                                *why)));
    }
    // This node's copy may lag behind the store's.
    if (const cluster::Node* n = nodeAt(m, addr)) return base::Failf("{} is already node {}'s address", addr, n->Name);
    // An address holds one reservation at a time, so both branches below end in a refusal.
    for (const auto& j : m.Joins) {
      if (j.Addr != addr) continue;
      // A run stopped between the reservation and the write (killed, its
      // output closed) left a reservation whose file never got the bundle.
      struct stat st {};
      // An empty file counts as never written because claimedOut creates it empty and the bundle
      // replaces it whole. A join with no file recorded skips this test.
      if (!j.File.empty() && (::stat(j.File.c_str(), &st) != 0 || st.st_size == 0)) {
        return base::Failf("a bundle for {} was begun by {} at {}, but its file {} was never written (the run was "
                           "stopped part way); the reservation holds until {}: `orvanel cluster bundle --cancel {}` "
                           "takes it back",
                           addr, j.Node, bundleTime(j.Made), j.File, bundleTime(j.Expires), addr);
      }
      return base::Failf("a bundle for {} was made by {} at {} and not used yet; it is good until {}: `orvanel "
                         "cluster bundle --cancel {}` takes it back",
                         addr, j.Node, bundleTime(j.Made), bundleTime(j.Expires), addr);
    }
    // Inside the loop on purpose: after a lost write, shard and Keeper id are picked anew from
    // what the winner wrote.
    int64_t shard = ORV_TRY(chooseShard(m, self, o));
    auto made = o.Ingest ? m.NewIngestJoin(self.Name, addr, now) : m.NewJoin(self.Name, addr, shard, now);
    if (!made) return base::Fail(std::move(made).error());
    // The join exists twice by now, in the membership and in the returned pair. Both need the
    // path, and the membership needs it before Encode.
    m.Joins.back().File = file;
    made->second.File = file;
    std::string text = ORV_TRY(m.Encode());
    // Goes through only if the document still has the version read above; this is what keeps two
    // makers from taking the same Keeper id.
    auto written = store.Write(name, text, doc->version);
    if (written) return reserved{std::move(m), std::move(made->second), std::move(made->first)};
    // Only a lost race is worth another round; other errors, and the loss of the last try, go to
    // the caller.
    if (!written.error().Is(state::kErrDocumentChanged) || attempt == kReserveTries) {
      return base::Wrapf(std::move(written).error(), "writing {}", name);
    }
  }
}

// Takes back a reservation of this run that no bundle was written for: the
// join of that token's hash leaves the store's membership and this host's
// ClickHouse admits the address no more. Nobody holds the token yet, so no
// Keeper or node has taken anything from it.
base::Status unreserve(state::Store& store, const std::string& root, install::Sys& sys, const std::string& hash) {
  const std::string name(cluster::kMembershipDocument);
  for (int attempt = 1;; ++attempt) {
    auto doc = store.Read(name);
    if (!doc) return base::Wrapf(std::move(doc).error(), "reading {}", name);
    cluster::Membership m = ORV_TRY(cluster::Parse(doc->data));
    const size_t before = m.Joins.size();
    // Matched by hash, not address, so another reservation made for the same address meanwhile
    // stays.
    std::erase_if(m.Joins, [&](const cluster::Join& j) { return j.Hash == hash; });
    // Already gone, for instance cancelled by someone else: that counts as success and nothing is
    // written.
    if (m.Joins.size() == before) return base::kOk;
    std::string text = ORV_TRY(m.Encode());
    auto written = store.Write(name, text, doc->version);
    // This host is brought in line with the membership just written, not with the one reserve
    // returned, which may be out of date.
    if (written) return ApplyMembership(root, sys, m).second;
    if (!written.error().Is(state::kErrDocumentChanged) || attempt == kReserveTries) {
      return base::Wrapf(std::move(written).error(), "writing {}", name);
    }
  }
}

// Steps 1 to 20 of the run; the audit is the caller's.
base::Result<cluster::Bundle> makeBundle(const base::Context& ctx, const hostpaths::Paths& p, install::Sys& sys,
                                         const ClusterBundleOptions& o, cluster::Bundle* built) {
  // Read afresh at each call, so the bundle's Made can be later than the reservation's.
  auto now = [&] { return o.Now ? o.Now() : absl::Now(); };
  sys.log->Step("Preflight");
  auto loaded = ORV_TRY(cluster::LoadCluster(p.Root));
  if (!loaded) {
    return base::Fail("this host is not in a cluster; `orvanel cluster init --addr IP` makes it the first node");
  }
  const cluster::Local local = std::move(*loaded);
  // Stays null if the host's own name is not among the nodes; the check below refuses that case as
  // well.
  const cluster::Node* selfp = nullptr;
  for (const auto& n : local.Nodes) {
    if (n.Name == local.This) selfp = &n;
  }
  if (!selfp || !selfp->HasRole(cluster::kRoleData)) {
    return base::Failf("a bundle is made on a data node; {} is not one", local.This);
  }
  const cluster::Node self = *selfp;
  if (o.Out.empty()) return base::Fail("--out names the file to write");
  auto canonical = cluster::CanonicalAddr(base::TrimASCIISpace(o.For));
  if (!canonical || loopbackOrUnspecified(*canonical)) {
    return base::Failf("--for {} is not the new host's private address; the bundle is made for one host, which joins "
                       "from it",
                       base::Quote(o.For));
  }
  // Canonical spelling from here on, since addresses are compared as text: fd00::0:7 becomes
  // fd00::7.
  const std::string addr = *canonical;
  // An early answer from this host's copy, before anything is created; reserve repeats it on the
  // store's membership.
  if (const cluster::Node* n = nodeAt(local, addr)) return base::Failf("{} is already node {}'s address", addr, n->Name);
  if (o.NewShard && o.Shard != 0) {
    return base::Fail("--new-shard opens the next shard and --shard names one that exists; give one of them");
  }
  if (o.Ingest && (o.NewShard || o.Shard != 0)) {
    return base::Fail(
        "an ingest node holds no events, so it takes no shard; --ingest goes without --shard and --new-shard");
  }
  if (o.Shard < 0) return base::Failf("--shard {}: a shard is numbered from 1", o.Shard);
  // A client given in the options wins. Without one a rehearsal goes on with none, which is why
  // later uses test for it.
  std::optional<ch::Client> client = o.Client;
  if (!client && !sys.Rehearsal) client = ORV_TRY(hostenv::installedClient(p.Root));

  // Claimed now rather than checked, so that nothing made meanwhile is
  // written over; the bundle goes in later through a rename.
  claimedOut out(o.Out);
  ORV_CHECK(out.Make());
  secretsRead secrets = ORV_TRY(readSecrets(p));

  sys.log->Step("Reserving the node's place");
  auto opened = install::OpenState(ctx, p.Root, client ? &*client : nullptr);
  if (!opened) return base::Wrap(std::move(opened).error(), "state store");
  // Declared after opened, so it closes the store before opened goes; the failed lambda below
  // still finds the store open.
  struct closeStore {
    state::Store* s;
    ~closeStore() { (void)s->Close(); }
  } closer{opened->store.get()};
  // Absolute because the reservation and the record are read by later runs, which may start in
  // another directory.
  const std::string file = absolutePath(o.Out);
  reserved r = ORV_TRY(reserve(*opened->store, local, self, addr, o, now(), file));
  // From here a failure takes the reservation back, so that none stays that
  // looks made while its file never got the bundle.
  auto failed = [&](base::Error err) -> base::Result<cluster::Bundle> {
    // If the undo fails as well, the message carries both errors and the command that finishes the
    // job by hand.
    if (auto st = unreserve(*opened->store, p.Root, sys, r.join.Hash); !st) {
      return base::Fail(base::Error(fmt::format(
          "{}; the reservation for {} could not be taken back ({}): `orvanel cluster bundle --cancel {}` takes it back",
          err.message(), addr, st.error().message(), addr)));
    }
    return base::Fail(base::Error(fmt::format("{}; the reservation for {} was taken back", err.message(), addr)));
  };

  {
    // Applied before the bundle exists, so the address is let in by the time anyone can hold the
    // file.
    auto [notes, st] = ApplyMembership(p.Root, sys, r.membership);
    if (!st) return failed(std::move(st).error());
  }
  if (!sys.Rehearsal) {
    // Outside a rehearsal client is set: it came from the options or from installedClient.
    if (auto st = client->Exec(ctx, "SYSTEM RELOAD CONFIG"); !st) {
      return failed(base::Wrap(std::move(st).error(), "reloading ClickHouse's configuration").error());
    }
  }
  const std::string until = bundleTime(r.join.Expires);
  if (r.join.Ingest) {
    sys.log->Infof("a place as an ingest node reserved for {}, which ClickHouse admits from now; the join is good "
                   "until {}",
                   addr, until);
  } else if (o.NewShard) {
    sys.log->Infof("Keeper id {} and shard {}, a new one, reserved for {}, which ClickHouse admits from now; the "
                   "join is good until {}",
                   r.join.KeeperID, r.join.Shard, addr, until);
  } else {
    // The joiner decides: a data node's `cluster join`, or a witness's.
    sys.log->Infof("Keeper id {} reserved for {}, as a replica of shard {} (or, joined with --witness, as a "
                   "witness), which ClickHouse admits from now; the join is good until {}",
                   r.join.KeeperID, addr, r.join.Shard, until);
  }

  sys.log->Step("Writing the bundle");
  // Fills the caller's object in place, so the audit can name the address and ids even when the
  // encoding or the write fails.
  cluster::Bundle& b = *built;
  b.Membership = r.membership;
  b.From = self.Name;
  b.Made = now();
  b.Token = r.token;
  b.Addr = addr;
  b.KeeperID = r.join.KeeperID;
  b.Shard = r.join.Shard;
  b.Ingest = r.join.Ingest;
  b.MasterKey = secrets.masterKey;
  b.CACert = secrets.caCert;
  b.CAKey = secrets.caKey;
  b.ClickHousePassword = secrets.state.CHPassword;
  b.ClickHouseSearchPassword = secrets.state.CHSearchPassword;
  b.EngineVersion = secrets.state.EngineVersion;
  if (o.BeforeWrite) o.BeforeWrite();
  auto bytes = b.Encode();
  if (!bytes) return failed(std::move(bytes).error());
  // Replaces the claimed empty file as a whole, so the path does not show a half-written bundle.
  if (auto st = sys.WriteFile(o.Out, *bytes, 0600, "", ""); !st) return failed(std::move(st).error());
  out.Keep();

  bundleRecord rec{.File = file, .Hash = r.join.Hash, .Addr = addr, .Made = r.join.Made, .Expires = r.join.Expires};
  // Only a warning: the bundle is complete and usable by now, so the reservation stays and just
  // the automatic deletion is lost.
  if (auto st = recordBundle(p.Root, sys, rec); !st) {
    sys.log->Warnf("the bundle is written, but not recorded for its removal once used or cancelled ({}): delete {} "
                   "yourself when it is over",
                   st.error().message(), o.Out);
  }
  sys.log->Infof("{} (root, 0600) holds the master key and the CA key: move it with scp, use it once, delete it",
                 o.Out);
  if (o.NewShard) {
    sys.log->Infof("the join that uses it is `orvanel cluster add-shard --bundle`, which opens shard {}; `cluster "
                   "join` refuses it",
                   b.Shard);
  }
  return b;
}

}  // namespace

base::Result<cluster::Bundle> ClusterBundle(const base::Context& ctx, const hostpaths::Paths& p, install::Sys& sys,
                                            const ClusterBundleOptions& o) {
  cluster::Bundle built;
  auto b = makeBundle(ctx, p, sys, o, &built);
  // Refused runs are audited too. One that failed before the bundle was filled in logs an empty
  // node and address and zero ids.
  if (!sys.Rehearsal) {
    install::AuditRootEvent(p.Root, sys, "cluster.bundle", o.Actor, built.From, b ? "" : b.error().message(),
                            {{"cluster", built.Membership.ID},
                             {"addr", built.Addr},
                             {"keeper_id", built.KeeperID},
                             {"shard", built.Shard},
                             {"new_shard", o.NewShard},
                             {"ingest", o.Ingest},
                             {"out", o.Out}});
  }
  if (!b) return base::Fail(std::move(b).error());
  cluster::Bundle result = std::move(*b);
  // Cleared in the returned value only; the file keeps its note.
  result.Note.clear();
  return result;
}

}  // namespace orvanel::cluster::host
