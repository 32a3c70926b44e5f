/*
 * Puts a backup archive back on a host: it verifies the archive, stages its trees beside the live
 * ones, has ClickHouse restore the events table into a scratch table, then swaps both in with the
 * engine stopped. Restore runs these steps in a local lambda that returns at the first error,
 * while the flags, lock, descriptor and staging map stay outside it, so the finishing steps can
 * tell how far the run got. The path is opened once and the same descriptor serves verification,
 * configuration checks and extraction. Until the swap, an error leaves the live trees in place;
 * after it, a failed configuration or table swap is logged and the run goes on to start the
 * services.
 */
#include "internal/backup/run/restore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <future>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/backup/backup_clickhouse.h"
#include "internal/backup/backup_index.h"
#include "internal/backup/backup_keep.h"
#include "internal/backup/backup_remote.h"
#include "internal/backup/backup_store.h"
#include "internal/backup/run/backup.h"
#include "internal/backup/run/restore_config.h"
#include "internal/backup/run/restore_env.h"
#include "internal/backup/run/restore_table.h"
#include "internal/base/text.h"
#include "internal/fsutil/fsutil.h"
#include "internal/health/report.h"
#include "internal/cluster/local_file.h"
#include "internal/hostpaths/paths.h"
#include "internal/hostenv/envfile.h"
#include "internal/install/facts.h"
#include "internal/install/installer.h"
#include "internal/install/statestore.h"
#include "internal/install/unixfs.h"

namespace orvanel::backup {

namespace {

namespace fs = std::filesystem;

// Compiled on first use and shared; C++ makes the initialisation of a local static thread-safe.
// Names with a dot, quote, slash or space fail, and so does an empty one.
const RE2& plainName() {
  static const RE2 re("^[A-Za-z0-9_]+$");
  return re;
}

std::string orDash(std::string_view s) { return s.empty() ? "-" : std::string(s); }

// lstat looks at the entry itself, so a dangling symlink counts as existing and gets renamed or
// removed like anything else.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// "/a/b" gives "/a" and "/a" gives "/". Without a slash rfind returns npos and the text comes back
// whole; mkdirParents uses that equality to end its recursion.
std::string parentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

// rename(2) replaces a directory only when it is empty and does not cross file systems. Callers
// therefore clear or move away the destination first and keep both names side by side.
base::Status renamePath(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return base::Failf("rename {} to {}: {}", from, to, std::strerror(errno));
  }
  return base::kOk;
}

// A missing path is no error for remove_all, so callers clear leftovers without looking first. A
// symlink is removed itself, not what it points to.
base::Status removeAll(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return base::Failf("remove {}: {}", path, ec.message());
  return base::kOk;
}

// Unlike in mkdirParents, EEXIST is a failure here: the caller wants a directory that it has just
// made, empty and with its own mode.
base::Status mkdirRetry(const std::string& path, mode_t mode) {
  while (::mkdir(path.c_str(), mode) != 0) {
    if (errno != EINTR) return base::Fail(fsutil::PathError("mkdir", path, errno));
  }
  return base::kOk;
}

// Makes what is missing of dir with mode 0755; what exists keeps its mode.
base::Status mkdirParents(const std::string& dir) {
  // Parents are made first: for /a/b/c with only /a present, the calls go down to /a, which
  // returns at once, then b is made, then c.
  if (dir.empty() || dir == "/" || exists(dir) || parentOf(dir) == dir) return base::kOk;
  ORV_CHECK(mkdirParents(parentOf(dir)));
  // EEXIST means that something else made the directory since the check, which is as good. The
  // chmod follows because mkdir's mode is cut by the umask: under 077 the directory would be 0700.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return base::Fail(fsutil::PathError("mkdir", dir, errno));
  ::chmod(dir.c_str(), 0755);
  return base::kOk;
}

// Writes the staged files and their directories out, so that the swap's
// renames never outlast what they name. A sync of the whole file system would
// also wait for ClickHouse's restored table, often on the same disk.
base::Status syncTree(const std::string& dir) {
  std::error_code ec;
  // The iterator yields what lies below dir but not dir itself, which is why syncDir finishes the
  // job. An error while opening dir leaves ec set, skips the loop and is reported after it.
  fs::recursive_directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    auto type = it->symlink_status(ec).type();
    if (ec) break;
    // A symlink has no data of its own to sync through a descriptor; its entry goes out with the
    // fsync of the directory that holds it.
    if (type != fs::file_type::regular && type != fs::file_type::directory) continue;
    const std::string path = it->path().string();
    // O_NOFOLLOW and O_NONBLOCK cover an entry that changes type after the check above: a link is
    // refused, and a FIFO does not block the open.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return base::Fail(fsutil::PathError("open", path, errno));
    int rc = ::fsync(fd);
    // Saved before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    if (rc != 0) return base::Fail(fsutil::PathError("fsync", path, err));
  }
  if (ec) return base::Failf("{}: {}", dir, ec.message());
  return backup::syncDir(dir);
}

// Lines another task's log wrote, told on this one.
void retell(install::Log& log, std::string_view text) {
  // "a\nb" gives two lines and "a\n" gives one. When no newline is left, substr(0, npos) takes the
  // rest and the loop ends.
  while (!text.empty()) {
    size_t nl = text.find('\n');
    log.line("", text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
}

// The name an archive was asked by, when it was asked by name.
std::string askedName(const std::string& text) {
  // "x" and "x.tar.gz" both give "x"; anything with a slash or backslash was asked for by path and
  // gives "", for which verifyOpen skips the comparison of names. The 7 is the length of
  // ".tar.gz".
  if (text.find('/') != std::string::npos || text.find('\\') != std::string::npos) return "";
  std::string n = text;
  if (n.ends_with(".tar.gz")) n.resize(n.size() - 7);
  return n;
}

// The part's database, table, disk and name are ones a restore uses.
bool plainPart(const backup::ClickHouse& part) {
  return RE2::FullMatch(part.Database, plainName()) && RE2::FullMatch(part.Table, plainName()) &&
         part.Disk == "backups" && backup::ValidBackupName(part.Backup);
}

// True when this host's own entry in the cluster file has the data role. The shard is written as
// soon as that entry is found, even without the role; with no cluster or no entry the caller's
// value stays.
bool dataNode(const std::optional<cluster::Local>& c, int* shard) {
  if (!c) return false;
  for (const auto& n : c->Nodes) {
    if (n.Name != c->This) continue;
    *shard = n.Shard;
    return std::find(n.Roles.begin(), n.Roles.end(), "data") != n.Roles.end();
  }
  return false;
}

// Keeps the manifest's order. With keep_system, {etc, engine} becomes {engine}, so the host's
// configuration is neither staged nor swapped.
std::vector<std::string> listed(const backup::Manifest& m, bool keep_system) {
  std::vector<std::string> out;
  for (const auto& t : m.Trees) {
    if (keep_system && t == "etc") continue;
    out.push_back(t);
  }
  return out;
}

}  // namespace

// A bare name is looked up among the host's backups, with the suffix added if it is missing; text
// with a slash is a path, relative ones being taken from the working directory. So "x" means
// x.tar.gz in Backups(), while "./x.tar.gz" means the file here. Empty text stays empty, and
// Restore answers it with a question.
std::string ResolveArchive(const std::string& root, const std::string& text) {
  if (text.empty()) return "";
  if (text.find('/') == std::string::npos && text.find('\\') == std::string::npos) {
    std::string name = text.ends_with(".tar.gz") ? text : text + ".tar.gz";
    return hostpaths::Paths{root}.Backups() + "/" + name;
  }
  if (text.starts_with('/')) return fsutil::Clean(text);
  char cwd[4096];
  // getcwd fails when the working directory was deleted or its path does not fit the buffer; the
  // relative text is then used as it stands.
  if (!::getcwd(cwd, sizeof cwd)) return text;
  return fsutil::Clean(std::string(cwd) + "/" + text);
}

// The path is looked at before and after opening, and device and inode must agree, so the file
// that was checked is the file that was opened. The caller owns the returned descriptor; what
// happens to the path later no longer affects what is read.
base::Result<int> openArchive(const std::string& path, bool rehearsal) {
  struct stat before;
  if (::lstat(path.c_str(), &before) != 0) return base::Fail(fsutil::PathError("lstat", path, errno));
  if (!S_ISREG(before.st_mode)) return base::Failf("{} is not a regular file (symlinks are not followed)", path);
  // O_NONBLOCK keeps the open from hanging should the path have become a FIFO; it makes no
  // difference for a regular file.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // ELOOP is how O_NOFOLLOW reports a symlink put there after the lstat, hence the same message
    // as above.
    if (errno == ELOOP) return base::Failf("{} is not a regular file (symlinks are not followed)", path);
    return base::Fail(fsutil::PathError("open", path, errno));
  }
  struct stat after;
  if (::fstat(fd, &after) != 0 || after.st_dev != before.st_dev || after.st_ino != before.st_ino ||
      !S_ISREG(after.st_mode)) {
    ::close(fd);
    return base::Failf("{} changed while it was opened", path);
  }
  // Ownership and mode are judged on the fstat result, which describes the opened file and not
  // whatever the path names by now.
  if (!rehearsal) {
    if (auto st = install::rootOnly(after); !st) {
      ::close(fd);
      return base::Failf("refusing {}: {}; a backup must be root-owned and not writable by others", path,
                         st.error().message());
    }
  }
  return fd;
}

// Reads the archive through the open descriptor and returns its manifest only once the checksums,
// the list of trees and the backup's name have passed. An empty asked, from an archive given by
// path, leaves out the last comparison.
base::Result<backup::Manifest> verifyOpen(int archive, const std::string& path, std::string_view asked) {
  auto in = ORV_TRY(rewound(archive));
  auto m = backup::Verify(*in, backup::kTrees);
  if (!m) return base::Wrap(m.error(), path);
  ORV_CHECK(checkTrees(*m));
  // The name is printed, audited and recorded: only a name the engine gives
  // its backups, whatever the archive was called or where it came from.
  if (!backup::ValidBackupName(m->Name)) {
    return base::Failf("{}: the manifest names the backup {}, which is not a backup's name "
                       "(orvanel-YYYYMMDDTHHMMSSZ); the archive was changed after it was made",
                       path, base::Quote(m->Name));
  }
  if (!asked.empty()) ORV_CHECK(backup::CheckName(*m, path, asked));
  return m;
}

// Returns the part's directory once its files match the manifest. The advice is added only to the
// message for a missing directory, not to that for a mismatch.
base::Result<std::string> checkPart(const std::string& root, const backup::ClickHouse& part, std::string_view advice) {
  std::string dir = backup::partDir(root, part.Backup);
  struct stat st;
  // stat follows links, so the part's directory may be a symlink to one elsewhere.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::Failf("the ClickHouse part {} is missing{}", dir, advice);
  }
  if (auto v = backup::VerifyTree(dir, part.Files); !v) return base::Wrapf(v.error(), "the ClickHouse part {}", dir);
  return dir;
}

// Three passes: each listed tree is a known one and listed once, each file lies in a listed tree,
// and each listed tree has its own directory entry. Later steps use the tree names as keys and to
// build live paths, so they rely on this having run.
base::Status checkTrees(const backup::Manifest& m) {
  std::vector<std::string> seen;
  for (const auto& t : m.Trees) {
    if ((t != "etc" && t != "engine") || std::find(seen.begin(), seen.end(), t) != seen.end()) {
      return base::Failf("the manifest lists an unexpected tree {}", base::Quote(t));
    }
    seen.push_back(t);
  }
  for (const auto& f : m.Files) {
    // The whole first component is compared: "etc/a/b" gives "etc", and so does "etc" alone
    // because find returns npos, while "etcetera/x" gives "etcetera" and is refused.
    std::string top = f.Path.substr(0, f.Path.find('/'));
    if (std::find(seen.begin(), seen.end(), top) == seen.end()) {
      return base::Failf("{} is outside the trees the manifest lists", f.Path);
    }
  }
  for (const auto& t : seen) {
    // A tree that is listed but has no directory entry would otherwise pass the loops above
    // without bringing anything, and the swap would put an empty directory in the live one's
    // place.
    bool top = std::any_of(m.Files.begin(), m.Files.end(), [&](const auto& f) { return f.Dir && f.Path == t; });
    if (!top) return base::Failf("the archive lacks the top directory of {}", base::Quote(t));
  }
  return base::kOk;
}

namespace {

// One base of an increment checked: its part here, its archive verified and
// naming it, its part's files. The part's file count.
base::Result<size_t> checkBase(const std::string& root, const backup::Manifest& m, const std::string& base) {
  // The name comes from the manifest and is about to be joined into two paths, so its form is
  // checked first.
  if (!backup::ValidBackupName(base)) return base::Failf("the manifest names an unexpected base {}", base::Quote(base));
  std::string dir = backup::partDir(root, base);
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::Failf(
        "{} rests on {}, whose ClickHouse part {} is missing; `orvanel restore --from-remote` fetches the whole "
        "chain from the backup target, `--no-clickhouse` restores the files only",
        m.Name, base, dir);
  }
  std::string archive = hostpaths::Paths{root}.Backups() + "/" + base + ".tar.gz";
  auto bm = backup::verifyArchive(archive);
  if (!bm) {
    return base::Wrapf(bm.error(), "{} rests on {}, whose archive {} is needed to check its part", m.Name, base,
                       archive);
  }
  // An archive renamed to the base's name holds another backup.
  ORV_CHECK(backup::CheckName(*bm, archive, base));
  if (!bm->ClickHouse || bm->ClickHouse->Backup != base) {
    return base::Failf("{} rests on {}, whose archive has no ClickHouse part", m.Name, base);
  }
  // The checksums are those in the base's own archive; the increment's manifest names its bases in
  // Chain, but the files it lists for its part are checked separately by checkPart.
  if (auto v = backup::VerifyTree(dir, bm->ClickHouse->Files); !v) {
    return base::Wrapf(v.error(), "the ClickHouse part {} of {}, which {} rests on", dir, base, m.Name);
  }
  return bm->ClickHouse->Files.size();
}

// The checks of a manifest's parts, started at once and told in order.
class partsCheck {
 public:
  // One thread for each base and one for the top part. The tasks hold root, the manifest and its
  // Chain strings by reference, so these must stay in place while the object lives; advice is
  // copied. A future from std::async waits for its task when destroyed, so dropping the object
  // early is allowed but may take as long as the checks.
  partsCheck(const std::string& root, const backup::Manifest& m, std::string_view advice) : m_(m) {
    if (!m.ClickHouse) return;
    for (const auto& b : m.ClickHouse->Chain) {
      bases_.push_back(std::async(std::launch::async, [&root, &m, &b] { return checkBase(root, m, b); }));
    }
    top_ = std::async(std::launch::async,
                      [&root, &m, advice = std::string(advice)] { return checkPart(root, *m.ClickHouse, advice); });
  }
  // Call it once: get() empties a future. The results are told in the manifest's order and not as
  // they finish, the top part first. With three bases of which the second fails, the first is
  // logged and the second's error returned.
  base::Status Tell(install::Log& log, bool rows) {
    if (!m_.ClickHouse) return base::kOk;
    auto dir = top_.get();
    std::vector<base::Result<size_t>> got;
    // Every base is waited for before the first return, and got[i] belongs to Chain[i].
    for (auto& f : bases_) got.push_back(f.get());
    if (!dir) return base::Fail(dir.error());
    const auto& part = *m_.ClickHouse;
    log.Infof("ClickHouse part {}: {} files, every checksum matches{}", *dir, part.Files.size(),
              rows ? fmt::format("; {} rows when it was taken", part.Rows) : "");
    if (part.Chain.empty()) return base::kOk;
    log.Infof("{} is an increment on {}; checking {} it rests on", m_.Name, part.Base,
              backup::basesText(part.Chain.size()));
    for (size_t i = 0; i < part.Chain.size(); ++i) {
      if (!got[i]) return base::Fail(got[i].error());
      log.Infof("  {}: {} files, every checksum matches", part.Chain[i], *got[i]);
    }
    return base::kOk;
  }

 private:
  const backup::Manifest& m_;
  std::future<base::Result<std::string>> top_;
  std::vector<std::future<base::Result<size_t>>> bases_;
};

}  // namespace

base::Status verifyParts(const std::string& root, install::Log& log, const backup::Manifest& m, std::string_view advice,
                         bool rows) {
  return partsCheck(root, m, advice).Tell(log, rows);
}

// Each tree takes two renames: live to .pre-restore, then staged to live. If a rename or the sync
// of a parent fails, the trees already moved go back. Should engine fail after etc, engine's old
// tree is put back on the spot, then undo returns the new etc to its staging path and the old one
// to its place. The old trees are deleted last.
base::Status swapTrees(const std::string& root, const std::map<std::string, std::string>& staging,
                       const std::vector<std::string>& trees) {
  hostpaths::Paths p{root};
  struct move {
    std::string live, old, staged;
    // Set only when a live tree was really moved aside; on a host that lacked the tree there is
    // nothing for undo to bring back.
    bool had = false;
  };
  std::vector<move> moves;
  auto undo = [&] {
    // Newest first, and within a tree the staged copy leaves the live name before the old one
    // takes it, as a rename onto a filled directory fails.
    for (auto it = moves.rbegin(); it != moves.rend(); ++it) {
      (void)renamePath(it->live, it->staged);
      if (it->had) (void)renamePath(it->old, it->live);
    }
  };
  std::vector<std::string> parents;
  for (const auto& t : trees) {
    auto sit = staging.find(t);
    if (sit == staging.end()) continue;
    move mv{backup::treeDir(p, t), backup::treeDir(p, t) + ".pre-restore", sit->second};
    // A .pre-restore left by an earlier run would make the rename onto it fail.
    base::Status st = removeAll(mv.old);
    if (st && exists(mv.live)) {
      st = renamePath(mv.live, mv.old);
      mv.had = static_cast<bool>(st);
    }
    if (st) {
      st = renamePath(mv.staged, mv.live);
      // This tree is not in moves yet, so undo would miss it; its old copy is put back here.
      if (!st && mv.had) (void)renamePath(mv.old, mv.live);
    }
    if (!st) {
      undo();
      return st;
    }
    moves.push_back(std::move(mv));
    parents.push_back(parentOf(moves.back().live));
  }
  // A power loss after this point must not bring the old trees back.
  for (const auto& dir : parents) {
    if (auto st = backup::syncDir(dir); !st) {
      undo();
      return st;
    }
  }
  for (const auto& mv : moves) {
    if (std::find(trees.begin(), trees.end(), "engine") == trees.end() || mv.live != p.EngineData()) continue;
    // Finds the audit directory inside the tree moved aside by replacing the prefix: with data in
    // /d/engine and the log in /d/engine/audit, the suffix is "/audit" and the result
    // /d/engine.pre-restore/audit. This needs AuditDir() to lie below EngineData(), and must run
    // before the old trees are deleted.
    std::string old_audit = mv.old + p.AuditDir().substr(p.EngineData().size());
    struct stat st;
    if (::lstat(old_audit.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      // The audit log continues from the host's, never from the backup's.
      ORV_CHECK(removeAll(p.AuditDir()));
      ORV_CHECK(renamePath(old_audit, p.AuditDir()));
      ORV_CHECK(backup::syncDir(p.EngineData()));
    }
  }
  for (const auto& mv : moves) {
    if (mv.had) ORV_CHECK(removeAll(mv.old));
  }
  return base::kOk;
}

// Paths relative to Etc(), so that they can be joined to the live and to the staged directory
// alike; the + 1 drops the slash. Each file listed here must lie below Etc().
std::vector<std::string> clusterFiles(const std::string& root) {
  hostpaths::Paths p{root};
  std::vector<std::string> out;
  for (const std::string& path :
       {p.ClusterFile(), p.ClusterJoining(), p.ClickHouseClusterConfig(), p.ClickHouseTLS(), p.BackupPassphrase()}) {
    out.push_back(path.substr(p.Etc().size() + 1));
  }
  return out;
}

// Moves the host's own cluster files into the staged etc, so that the swap carries them along with
// the rest. The returned function moves them back and works only while the staged tree is at its
// staging path; Restore thus calls it after swapTrees has returned its error.
base::Result<std::function<void()>> keepClusterFiles(const std::string& root, const std::string& staged_etc) {
  // With the system configuration kept, no etc is staged and the live files stay where they are.
  if (staged_etc.empty()) return std::function<void()>([] {});
  hostpaths::Paths p{root};
  // Shared, because the undo function outlives this call and needs the list as it stood at the
  // end.
  auto moved = std::make_shared<std::vector<std::pair<std::string, std::string>>>();
  std::function<void()> undo = [moved] {
    for (auto it = moved->rbegin(); it != moved->rend(); ++it) (void)renamePath(it->second, it->first);
  };
  for (const auto& rel : clusterFiles(root)) {
    std::string staged = staged_etc + "/" + rel, live = p.Etc() + "/" + rel;
    // Removed even when the host has no such file: a host outside a cluster must not take over the
    // membership of the node the backup came from.
    base::Status st = removeAll(staged);
    if (st && exists(live)) {
      st = mkdirParents(parentOf(staged));
      if (st) st = renamePath(live, staged);
      if (st) moved->emplace_back(live, staged);
    }
    if (!st) {
      undo();
      return base::Fail(st.error());
    }
  }
  return undo;
}

// Writes the ClickHouse and engine configuration anew from the restored install state. The state
// is read once up front because install::New needs its address, names and ports. Tune comes after
// loadState and Gather, since it takes the forced profile from the one and RAM and CPUs from the
// other.
base::Status configureRestored(const base::Context& ctx, const std::string& root, install::Sys& sys, install::Log& log,
                               const std::string& version) {
  hostpaths::Paths p{root};
  install::State rec;
  if (auto st = fsutil::ReadJSON(p.State(), &rec); !st) return base::Wrap(st.error(), p.State());
  auto in = install::New(version, {.Root = root, .Addr = rec.Addr, .Names = rec.Names, .HECPort = rec.HECPort,
                          .SyslogPort = rec.SyslogPort, .Out = log.Out});
  in->sys.Rehearsal = sys.Rehearsal;
  if (exists(p.MasterKey())) {
    auto key = secrets::Load(p.MasterKey());
    if (!key) return base::Wrap(key.error(), p.MasterKey());
    in->key = std::move(*key);
  }
  ORV_CHECK(in->loadState());
  in->facts = install::Gather(ctx, in->sys);
  in->prof = install::Tune(in->facts.RAM, in->facts.CPUs, in->state.ForcedProfile);
  ORV_CHECK(in->clickhouseConfig(ctx));
  return in->engineConfig(ctx);
}

// Limits the owners an archive can ask for to the three service accounts; any other name becomes
// root, so owner "alice" with group "orvanel" ends as root:orvanel. The function keeps a reference
// to sys, which must outlive it.
backup::OwnerFunc restoreChown(install::Sys& sys) {
  return [&sys](const std::string& path, const std::string& owner, const std::string& group) {
    auto ours = [](const std::string& n) {
      return n == "orvanel" || n == "orvanel-vector" || n == "orvanel-clickhouse" ? n : std::string("root");
    };
    return sys.Chown(path, ours(owner), ours(group));
  };
}

RestoreRun Restore(const base::Context& outer, const std::string& root, install::Sys& sys, RestoreOptions opts) {
  hostpaths::Paths p{root};
  install::Log& log = *sys.log;
  RestoreRun run;
  // A copy, so that step 17 can replace it without touching the caller's. The lambdas below see
  // the replacement because they capture it by reference.
  base::Context ctx = outer;
  int fd = -1;
  std::string path;
  install::FileLock lock;
  // These tell the finishing steps what to do: armed means the backup lock is held, stopped that
  // this run stopped the services, swapped that the new trees are live, and pre_taken that the
  // pre-restore copy exists.
  bool armed = false, pre_taken = false, stopped = false, swapped = false, restore_table = false;
  std::string pre_name;
  std::map<std::string, std::string> staging;
  std::optional<ch::Client> client;
  bool scratch = false;
  std::optional<ScratchRestore> scratch_op;
  std::optional<base::Error> table_err;
  // Points into run.manifest and is used again after body returns, so the manifest must not be
  // replaced once this is set.
  const backup::ClickHouse* part = nullptr;

  auto body = [&]() -> base::Status {
    // 1. The fetch.
    if (opts.FromRemote) {
      // The passphrase and the AllowUnsealed flag are changed on this copy, not in the options.
      std::optional<backup::BackupTarget> target = opts.Target;
      if (!target) {
        target = ORV_TRY(backup::ReadBackupTarget(root, backup::MasterKey(root)));
        if (!target) return base::Fail("no backup target is set; `orvanel backup target set` names one");
      }
      if (!opts.Passphrase.empty()) target->Passphrase = opts.Passphrase;
      target->AllowUnsealed = opts.AllowUnsealed;
      log.Step("Fetching " + opts.Archive + " from " + target->Location());
      if (auto got = backup::FetchRemoteBackup(ctx, root, sys, *target, askedName(opts.Archive)); !got) {
        return base::Fail(got.error());
      }
    }
    // 2. Resolve and open.
    path = ResolveArchive(root, opts.Archive);
    if (path.empty()) return base::Fail("which backup? `orvanel backup list` shows them");
    fd = ORV_TRY(openArchive(path, sys.Rehearsal));
    // 3. Verify.
    log.Step("Verifying " + path);
    run.manifest = ORV_TRY(verifyOpen(fd, path, askedName(opts.Archive)));
    const backup::Manifest& m = *run.manifest;
    // The parts are read while the configuration is checked; told at step 8.
    restore_table = opts.ClickHouse && m.ClickHouse.has_value();
    // Local to body, so each return from it waits for the checks still reading the manifest. A
    // part refused by plainPart leaves this empty, which step 8 turns into an error.
    std::optional<partsCheck> parts;
    if (restore_table && plainPart(*m.ClickHouse)) {
      parts.emplace(root, m, "; `orvanel restore --no-clickhouse` restores the files only");
    }
    // 4. The trees to restore and what they bring.
    std::vector<std::string> trees = listed(m, opts.KeepSystemConfig);
    // Names from the configuration check that dropStaged later takes out of the staged etc; stays
    // empty when the host's configuration is kept.
    std::vector<std::string> drop;
    if (opts.KeepSystemConfig) {
      ORV_CHECK(sameMasterKey(root, m, opts.FromRemote));
    } else {
      drop = ORV_TRY(checkRestoredConfig(fd, m, root, log, opts.AllowExecutableConfig));
      ORV_CHECK(checkRestoredEnv(fd, m, root, log, opts.AllowExecutableConfig));
    }
    // 5. The summary.
    log.Infof("{}: created {} on {} by engine {}; {} entries, every checksum matches", m.Name,
              base::FormatRFC3339(m.Created), orDash(m.Host), orDash(m.EngineVersion), m.Files.size());
    if (opts.KeepSystemConfig) log.Infof("{}", keptNote(root, m.Name, opts.FromRemote, false));
    if (!m.Cluster.empty()) {
      log.Infof(
          "taken on node {} of cluster {}; the cluster's own files in it (cluster.json, cluster.xml, ClickHouse's "
          "certificate) are not restored",
          orDash(m.Node), m.Cluster);
    }
    // 6. This host's place.
    auto cluster = ORV_TRY(cluster::LoadCluster(root));
    int shard = 0;
    // The shard is compared only if the table is restored, this is a data node and the manifest's
    // shard is not 0: a backup of shard 2 is refused on shard 1, but one with 0 goes through.
    const bool data = dataNode(cluster, &shard);
    // 7. The shard.
    if (restore_table && data && m.Shard != 0 && m.Shard != shard) {
      return base::Failf(
          "{} holds the events of shard {} and this node is on shard {}; restore it on a node of shard {}, or with "
          "--no-clickhouse for the files alone",
          m.Name, m.Shard, shard, m.Shard);
    }
    // 8. The ClickHouse part and its chain. Asked or dry, the run tells the
    // chain before the question; otherwise its files are read while the
    // pre-restore copy, the staging and the RESTORE into the scratch table
    // run, and told before the swap: nothing reaches the live trees or table
    // until every checksum matched.
    bool later = false;
    if (restore_table) {
      part = &*m.ClickHouse;
      if (!parts) return base::Fail("the manifest names an unexpected ClickHouse table or disk");
      if (opts.DryRun || opts.Confirm) {
        ORV_CHECK(parts->Tell(log, true));
      } else {
        later = true;
      }
    } else if (m.ClickHouse) {
      log.Infof("--no-clickhouse: the events table is left as it is");
    } else {
      log.Infof("this backup has no ClickHouse part; the events table is left as it is");
    }
    auto tellChain = [&]() -> base::Status {
      if (!later) return base::kOk;
      // Cleared before Tell, whose futures can be read only once. That makes a second call
      // harmless, and the failure path after prepare() makes one.
      later = false;
      return parts->Tell(log, true);
    };
    // 9. A dry run ends here.
    if (opts.DryRun) {
      if (!opts.KeepSystemConfig) {
        std::string older = !m.EngineVersion.empty() && m.EngineVersion != opts.Version
                                ? fmt::format(" the archive was taken by engine {};", m.EngineVersion)
                                : "";
        log.Infof(
            "after the swap the restore would write this version's ({}) configuration for this host:{} users.xml, "
            "engine.env and install.json are derived again for this host's RAM, keeping engine.local.env and the "
            "restored passwords",
            opts.Version, older);
      }
      log.Infof("dry run: nothing was changed");
      return base::kOk;
    }
    // 10. Confirmation.
    if (opts.Confirm && !opts.Confirm(m)) return base::Fail("cancelled");
    // Kept outside prepare because the swap in step 19 must be given the same answer as the
    // scratch restore.
    bool replicated = false;
    auto prepare = [&]() -> base::Status {
      // 11. The lock.
      ORV_CHECK(sys.Dir(p.Backups(), 0700, "root", "root"));
      // Held until the end of Restore, through the cleaning up and the audit entry. A run that
      // ends before this point, such as a dry run or a declined question, writes no audit event.
      lock = ORV_TRY(install::lockFile(p.BackupLock()));
      armed = true;
      // 14, begun: ClickHouse restores the scratch table while the files are
      // copied and staged.
      if (restore_table) {
        // The caller's client comes first, then the installed one; a rehearsal without a client
        // has none, and the table steps are skipped.
        if (opts.Client) {
          client = opts.Client;
        } else if (!sys.Rehearsal) {
          client = ORV_TRY(hostenv::installedClient(root));
        }
        if (client) {
          replicated = data || readReplica(ctx, *client, part->Database, part->Table);
          // Set before the start, so that a start that fails halfway still has its table dropped.
          scratch = true;  // dropped whenever the run gives up before the swap
          auto op = startScratch(ctx, *client, *part, replicated);
          if (!op) {
            return base::Fail(
                op.error().WithMessage(fmt::format("ClickHouse: {} (nothing was changed)", op.error().message())));
          }
          scratch_op = std::move(*op);
        }
      }
      // 13, begun: the archive is staged while the live files are copied;
      // its lines are told after the copy's, in the order of the steps.
      std::ostringstream staged_out;
      // The staging thread gets its own log and Sys, because the pre-restore copy is using the
      // run's at the same time.
      install::Log stage_log(&staged_out);
      install::Sys stage_sys(&stage_log, sys.Rehearsal);
      // Only this thread writes the staging map until staged.get(). On an early return the
      // future's destructor waits for the thread, so the finishing steps see a settled map; for
      // that it must stay declared after the log and Sys it uses.
      auto staged = std::async(std::launch::async, [&]() -> base::Status {
        for (const auto& t : m.Trees) {
          if (std::find(trees.begin(), trees.end(), t) == trees.end()) continue;
          // Next to the live tree, so that the swap is a rename and not a copy.
          std::string dir = backup::treeDir(p, t) + ".restore";
          ORV_CHECK(removeAll(dir));
          ORV_CHECK(mkdirParents(parentOf(dir)));
          ORV_CHECK(mkdirRetry(dir, 0700));
          staging[t] = dir;
        }
        auto in = ORV_TRY(rewound(fd));
        ORV_CHECK(backup::Extract(*in, m, staging, restoreChown(stage_sys)));
        stage_log.Infof("{} entries staged and checked again", m.Files.size());
        if (auto etc = staging.find("etc"); etc != staging.end()) {
          // The dropped files go first, so that the check sees the tree as it would go live.
          ORV_CHECK(dropStaged(etc->second, drop));
          ORV_CHECK(checkStagedConfig(root, etc->second));
        }
        return base::kOk;
      });
      // 12. The pre-restore copy.
      log.Step("Pre-restore copy of the current files");
      {
        auto pre = backupLocked(ctx, root, sys,
                                {.Client = opts.Client, .Prefix = "pre-restore", .Actor = opts.Actor,
                                 .Version = opts.Version, .LocalOnly = true, .SkipMissing = true});
        // Taken before the status is looked at, so the audit event can name the copy even when it
        // failed.
        pre_name = pre.result.Name;
        // Before any change, as a staging that fails is (the two share the
        // disk: either may be the one that finds it full).
        if (!pre.status) {
          const base::Error e = base::Wrap(pre.status.error(), "pre-restore copy").error();
          return base::Fail(e.WithMessage(e.message() + "; nothing was changed"));
        }
        pre_taken = true;
      }
      // 13. Staging.
      log.Step("Staging the files");
      {
        auto st = staged.get();
        // Told before the result is checked, so a failed staging still shows how far it came.
        retell(log, staged_out.str());
        if (!st) return base::Fail(st.error().WithMessage(st.error().message() + "; nothing was changed"));
      }
      // The staged files are written out while the engine still serves (so
      // its stop lasts only the renames), and while ClickHouse restores.
      auto synced = std::async(std::launch::async, [&staging]() -> base::Status {
        for (const auto& [tree, dir] : staging) ORV_CHECK(syncTree(dir));
        return base::kOk;
      });
      ORV_CHECK(tellChain());
      // Only a restore that goes on makes room for its own copy.
      backup::pruneBackups(root, sys, p.Backups(), "pre-restore", 3);
      // 14. The events table next to the live one.
      if (restore_table) {
        log.Step("ClickHouse: restoring the events table next to the live one");
        if (!client) {
          log.Infof("skipped (rehearsal)");
        } else if (auto st = waitScratch(ctx, log, *client, *part, *scratch_op); !st) {
          return base::Fail(st.error().WithMessage(fmt::format("ClickHouse: {} (nothing was changed)",
                                                              st.error().message())));
        }
      }
      // The engine is not stopped until the staged files are on disk.
      if (auto st = synced.get(); !st) {
        return base::Fail(st.error().WithMessage(st.error().message() + "; nothing was changed"));
      }
      return base::kOk;
    };
    // A chain that fails its check is the run's error, whatever else failed
    // while it was read.
    if (auto st = prepare(); !st) {
      // Does nothing if the chain was already told; otherwise it waits for the checks, and a
      // mismatch replaces the error from prepare.
      ORV_CHECK(tellChain());
      return st;
    }
    if (ctx.Done()) return base::Fail(ctx.Err());
    // 15. The engine and Vector stop; nothing else may hold the trees.
    log.Step("Stopping the engine and Vector");
    if (sys.Rehearsal) {
      log.Infof("skipped (rehearsal)");
    } else if (auto st = sys.Run(ctx, "systemctl", {"stop", "orvanel.service", "orvanel-vector.service"}); !st) {
      return st;
    } else {
      stopped = true;
    }
    // The stop reaches only the systemd units; an engine started in another way is found by its
    // lock.
    auto engine = install::lockEngine(p.EngineLock(), false);
    if (!engine) {
      if (engine.error().Is(install::kErrEngineRuns)) {
        return base::Failf("an engine still runs on {}; stop it first (nothing was changed)", p.EngineData());
      }
      return base::Fail(engine.error());
    }
    // The last place where an interrupt ends the run. The finishing steps then start the services
    // again, since stopped is set and swapped is not.
    if (ctx.Done()) return base::Fail(ctx.Err());
    // 16. The swap.
    log.Step("Swapping in the restored files");
    {
      std::string staged_etc = staging.count("etc") ? staging["etc"] : "";
      auto undo = keepClusterFiles(root, staged_etc);
      // Nothing is swapped if the cluster files could not be moved.
      base::Status st = undo ? swapTrees(root, staging, trees) : base::Status(base::Fail(undo.error()));
      if (!st) {
        if (undo) (*undo)();
        return base::Fail(st.error().WithMessage(
            fmt::format("{} (the files and the events table were not changed)", st.error().message())));
      }
    }
    // From here on the finishing steps no longer start the services; that is left to step 21.
    swapped = true;
    scratch = false;  // from here the scratch table is the restore's to swap in
    for (const auto& t : trees) log.Infof("{} restored", backup::treeDir(p, t));
    if (std::find(trees.begin(), trees.end(), "engine") != trees.end()) {
      log.Infof("the audit log was kept as it was, not rolled back");
    }
    // 17. No interrupt stops what follows.
    ctx = base::Context::Background();
    // 18. This version's configuration.
    log.Step("Configuration for this version and this host");
    // A failure here is only a warning: the new trees are live and the services are down, so
    // returning would leave the host without an engine.
    if (opts.KeepSystemConfig) {
      log.Infof("{} was left as it is: this host's configuration, not the backup's", p.Etc());
    } else if (auto st = configureRestored(ctx, root, sys, log, opts.Version); !st) {
      log.Warnf("{}; `sudo orvanel tune` writes this version's search profile and limits, and `orvanel install` (a "
                "re-run) rewrites everything",
                st.error().message());
    } else if (cluster && !cluster->This.empty()) {
      log.Infof("config.xml, users.xml and engine.env written for node {}", cluster->This);
    } else {
      log.Infof("config.xml, users.xml and engine.env written for a single host");
    }
    // 19. The table swap.
    if (restore_table && client) {
      log.Step("ClickHouse: swapping the restored table in");
      if (auto st = swapClickHouse(ctx, log, *client, *part, replicated); !st) {
        log.Warnf("{}; the files are restored but the events table is the old one", st.error().message());
        // Kept for the end, so that the services start with the old table but the run still
        // reports failure.
        table_err = st.error();
      }
    }
    // 21. The services.
    log.Step("Starting the services");
    if (sys.Rehearsal) {
      log.Infof("skipped (rehearsal)");
      if (table_err) return base::Wrap(*table_err, "ClickHouse");
      return base::kOk;
    }
    // ClickHouse is restarted only when its configuration may have changed.
    if (!opts.KeepSystemConfig) {
      if (auto st = sys.Run(ctx, "systemctl", {"restart", "orvanel-clickhouse.service"}); !st) {
        log.Warnf("restarting ClickHouse: {}", st.error().message());
      }
    }
    // The ClickHouse the caller named, else the one the restored engine.env
    // names now.
    auto installed = opts.Client ? base::Result<ch::Client>(*opts.Client) : hostenv::installedClient(root);
    if (installed) {
      waitClickHouse(ctx, *installed, absl::Seconds(90));
      // The schema is adjusted only for a table that was really swapped in.
      if (restore_table && client && !table_err) {
        log.Step("ClickHouse: bringing the restored table to this version's schema");
        reconcileRestored(ctx, log, *installed, part->Database);
      }
    }
    if (auto st = pushState(ctx, root, sys, opts.Client ? &*opts.Client : nullptr); !st) {
      log.Warnf("state: {}; the restored documents are in {}, and `orvanel store migrate clickhouse` (engine "
                "stopped) loads them",
                st.error().message(), p.EngineData());
    }
    ORV_CHECK(sys.Run(ctx, "systemctl",
                      {"restart", "orvanel-helper.service", "orvanel-vector.service", "orvanel.service"}));
    // Gives the services just restarted a moment before the doctor looks at them.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    health::Report report;
    if (opts.Doctor) {
      log.Step("Doctor");
      report = opts.Doctor(ctx, root, sys);
      if (log.Out) report.Print(*log.Out);
    }
    // The table's error takes precedence over the doctor's, which may only be showing its effects.
    if (table_err) return base::Wrap(*table_err, "files restored, but the events table was not");
    if (report.Failed()) return base::Fail("restored, but doctor reports failures (see above)");
    return base::kOk;
  };
  // Every task started inside body has ended by now, as the futures were read or destroyed.
  run.status = body();

  // The finishing steps, last armed first.
  if (opts.KeepSystemConfig && swapped && run.manifest) {
    log.Infof("{}", keptNote(root, run.manifest->Name, opts.FromRemote, true));
  }
  // After a successful swap the staged directories have been renamed away and exists() skips them;
  // what is found here belongs to a run that gave up.
  for (const auto& [tree, dir] : staging) {
    if (exists(dir)) {
      if (auto st = removeAll(dir); !st) log.Warnf("cannot remove the staging directory {}: {}", dir, st.error().message());
    }
  }
  // Only for a run that gave up before the swap. If the restore operation was started, it is
  // settled before its table is dropped.
  if (scratch && client) {
    if (scratch_op) settleScratch(ctx, *client, *scratch_op);
    dropScratch(log, &*client, part);
  }
  if (armed) {
    // Uses a fresh context, because the run's may be the cancelled one that brought it here.
    if (!run.status && stopped && !swapped) {
      if (auto st = sys.Run(base::Context::Background(), "systemctl",
                            {"start", "orvanel-vector.service", "orvanel.service"});
          !st) {
        log.Warnf("starting the services again: {}", st.error().message());
      }
    }
    auth::AuditEvent e;
    e.Event = "backup.restore";
    e.Via = "cli";
    e.Actor = opts.Actor;
    e.Target = run.manifest ? run.manifest->Name : "";
    e.OK = static_cast<bool>(run.status);
    if (!run.status) e.Error = run.status.error().message();
    e.Details = {{"archive", json::Value(path)},
                 {"clickhouse", json::Value(restore_table)},
                 {"pre_restore", json::Value(pre_name)},
                 {"system_config", json::Value(!opts.KeepSystemConfig)}};
    auditRoot(root, sys, std::move(e));
    if (!run.status && !swapped && pre_taken) {
      log.Infof("the files were not changed; the pre-restore copy {} is in {}", pre_name, p.Backups());
    }
  }
  lock.Release();
  // Still -1 when the run ended before the archive was opened.
  if (fd >= 0) ::close(fd);
  return run;
}

}  // namespace orvanel::backup
