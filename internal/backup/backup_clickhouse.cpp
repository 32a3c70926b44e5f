/*
 * Makes, checks and clears the ClickHouse share of a backup run. clickHousePart drives it:
 * leftovers of unfinished parts go first, then chooseBase picks between a complete copy and an
 * increment, then backupClickHouse runs the statement and records the checksums of what appeared
 * on the disk. The statement travels on a detached thread that shares a BackupOp::Answer with the
 * waiting side, while system.backups is asked how the operation stands. The archives' manifests
 * tie the parts into chains, which chooseBase checks in full before adding to them and
 * currentChain measures for retention.
 */
#include "internal/backup/backup_clickhouse.h"
#include "internal/ch/cells.h"

#include "internal/hostenv/envfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <memory>
#include <optional>

#include <cctype>
#include <charconv>

#include <fmt/format.h>
#include <openssl/rand.h>
#include <re2/re2.h>

#include "internal/backup/backup_index.h"
#include "internal/backup/backup_types.h"
#include "internal/fsutil/fsutil.h"
#include "internal/hostpaths/paths.h"

namespace orvanel::backup {

namespace {

// Removes name beneath the directory handle dir, never following a link.
base::Status removeBeneath(int dir, const std::string& name, const std::string& shown) {
  // Recursive, with shown serving messages alone. An entry that vanishes before the lookup or
  // before its unlink counts as removed, so a second removal of the same tree succeeds too.
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return base::kOk;
    return base::Fail(fsutil::PathError("lstat", shown, errno));
  }
  if (S_ISDIR(st.st_mode)) {
    // O_NOFOLLOW repeats the check made by the stat: if the directory is swapped for a link in
    // between, the open fails instead of leading out of the tree.
    int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return base::Fail(fsutil::PathError("open", shown, errno));
    DIR* d = ::fdopendir(fd);
    if (!d) {
      ::close(fd);
      return base::Fail(fsutil::PathError("open", shown, errno));
    }
    // From here the DIR owns fd, and closedir closes both. A separate close of fd would close it
    // twice.
    std::unique_ptr<DIR, int (*)(DIR*)> hold(d, ::closedir);
    // The names are gathered before anything is deleted, because POSIX leaves open what readdir
    // returns for entries removed during the scan.
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    for (const auto& n : names) ORV_CHECK(removeBeneath(::dirfd(d), n, shown + "/" + n));
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return base::Fail(fsutil::PathError("remove", shown, errno));
    }
    return base::kOk;
  }
  if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
    return base::Fail(fsutil::PathError("remove", shown, errno));
  }
  return base::kOk;
}

}  // namespace

// Integers come out in decimal (an integer cell 1 gives "1"), and a cell that is neither text nor
// integer gives an empty string, the same as an empty text cell. Callers can't tell those two
// apart.
std::string cellText(const ch::Value& v) {
  if (v.is_text()) return std::string(v.text());
  if (v.is_int()) return std::to_string(v.integer());
  return "";
}

namespace {

// Follows links, unlike the removal code. A plain file under the part's name doesn't count as a
// part, and neither does one that can't be looked at.
bool partExists(const std::string& root, const std::string& name) {
  struct stat st;
  return ::stat(partDir(root, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Why the part of name on the disk no longer matches its archive's record
// (a file missing, added or with other bytes), or empty. Every byte is read:
// a base whose sizes hold but whose bytes changed would leave every
// increment taken on it unrestorable. m: name's manifest, when the caller
// has it.
std::string damagedPart(const std::string& root, const std::string& dir, const std::string& name,
                        const backup::Manifest* m) {
  // Owns the manifest when the caller gave none; m then points into it, so it has to live until
  // the function returns.
  std::optional<backup::Manifest> read;
  if (!m) {
    std::string archive = dir + "/" + name + ".tar.gz";
    auto v = verifyArchive(archive);
    if (!v) return fmt::format("its archive: {}", v.error().message());
    if (auto named = backup::CheckName(*v, archive, name); !named) return named.error().message();
    read = std::move(*v);
    m = &*read;
  }
  // The record must also name this very part, otherwise its checksums would be held against
  // another backup's files.
  if (!m->ClickHouse || m->ClickHouse->Backup != name) return "its archive has no ClickHouse record";
  if (auto v = backup::VerifyTree(partDir(root, name), m->ClickHouse->Files); !v) return v.error().message();
  return "";
}

std::string lower(std::string s) {
  // std::tolower is undefined for negative values, hence the step through unsigned char for bytes
  // above 127.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// "0m", "%dm", "%dh%02dm" up to 48 hours, "%d days" beyond.
std::string age(absl::Duration d) {
  // A start earlier than the backup's own time, as after a clock set back, would otherwise print
  // negative minutes.
  if (d < absl::ZeroDuration()) return "0m";
  int64_t minutes = absl::ToInt64Minutes(d);
  if (d < absl::Hours(1)) return fmt::format("{}m", minutes);
  if (d <= absl::Hours(48)) return fmt::format("{}h{:02d}m", minutes / 60, minutes % 60);
  // Whole days, rounded down: 168 hours give "7 days", 95 hours give "3 days". Exactly 48 hours
  // still takes the branch above and reads "48h00m".
  return fmt::format("{} days", absl::ToInt64Hours(d) / 24);
}

}  // namespace

// Walks the archives from the end of the list and decides on the first one that has both a part
// and a record of orvanel.events. A fault found in it or its chain leads to a complete copy, not
// to a try with an older archive.
std::pair<std::string, std::vector<std::string>> chooseBase(const std::string& root, install::Sys& sys,
                                                            base::Time start, const BackupOptions& opts) {
  std::string prefix = opts.Prefix.empty() ? std::string(kOrdinaryPrefix) : opts.Prefix;
  // Increments are for ordinary backups in the default directory. A full copy on request, another
  // prefix or a directory of its own starts from nothing and logs no reason.
  if (opts.Full || prefix != kOrdinaryPrefix || !opts.Dir.empty()) return {};
  std::string dir = hostpaths::Paths{root}.Backups();
  auto names = listArchives(dir, kOrdinaryPrefix, !sys.Rehearsal);
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    const std::string& n = *it;
    // An archive without a part can't be a base, so the search moves on to an older one; an
    // archive that has a part but doesn't verify ends the search instead.
    if (!partExists(root, n)) continue;
    auto m = verifyArchive(dir + "/" + n + ".tar.gz");
    if (!m) {
      sys.log->Warnf("{} does not verify ({}); taking a complete copy of the events table", n, m.error().message());
      return {};
    }
    if (!m->ClickHouse || m->ClickHouse->Database != "orvanel" || m->ClickHouse->Table != "events") continue;
    const auto& chain = m->ClickHouse->Chain;
    // The chain lists the complete copy first. With a chain of [A, B] on C, full is A; with an
    // empty chain C is the complete copy itself.
    std::string full = chain.empty() ? n : chain.front();
    auto t = backupNameTime(full);
    // The age is that of the complete copy, not of the newest increment, so daily increments can't
    // put off the next complete copy. At 167h59m an increment is still taken, at 168h no longer; a
    // name without a readable time counts as too old.
    if (!t || start - *t >= kFullCopyAge) {
      sys.log->Infof("the chain's complete copy {} is {} old; taking a new complete copy", full,
                     t ? age(start - *t) : "of unknown age");
      return {};
    }
    // The chain for the new part: for C on [A, B] it becomes [A, B, C], with C as the base. All of
    // these must be intact, since a restore of the increment needs each one.
    std::vector<std::string> links = chain;
    links.push_back(n);
    for (const auto& link : links) {
      if (!partExists(root, link)) {
        sys.log->Warnf("{} rests on {}, whose part is gone; taking a complete copy of the events table", n, link);
        return {};
      }
    }
    // Every part of the chain as its archive recorded it, read in full and
    // at the same time; the first damaged link in chain order is told.
    std::vector<std::future<std::string>> checks;
    for (const auto& link : links) {
      // The newest part's manifest was verified above, so it is handed over rather than read
      // again; the other links have theirs read from their own archives.
      const backup::Manifest* own = link == n ? &*m : nullptr;
      // link is captured by value because the loop variable moves on, while root, dir and own stay
      // references or pointers. That holds because the futures are waited for before this function
      // returns.
      checks.push_back(std::async(std::launch::async,
                                  [&root, &dir, link, own] { return damagedPart(root, dir, link, own); }));
    }
    std::vector<std::string> why;
    // get() waits for each check in turn, so no thread still uses the locals when a return below
    // is taken.
    for (auto& c : checks) why.push_back(c.get());
    for (size_t i = 0; i < links.size(); ++i) {
      if (why[i].empty()) continue;
      if (links[i] == n) {
        sys.log->Warnf("{}'s own part does not verify ({}); taking a complete copy of the events table", n, why[i]);
      } else {
        sys.log->Warnf("{} rests on {}, whose part is damaged ({}); taking a complete copy of the events table", n,
                       links[i], why[i]);
      }
      return {};
    }
    return {n, links};
  }
  return {};
}

// Held by shared_ptr from both the request's thread and the waiter, so whichever finishes first
// can leave without taking it from the other.
struct BackupOp::Answer {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;       // guarded by mu
  base::Status status;     // guarded by mu
  std::string id;          // as the answer gave it
};

// Success here means that the request was handed to its thread, not that ClickHouse accepted it. A
// refused statement shows up in waitBackupOp.
base::Result<BackupOp> startBackupOp(const base::Context& ctx, const ch::Client& client, std::string_view stmt,
                                     std::string_view settings) {
  unsigned char rnd[8];
  if (RAND_bytes(rnd, sizeof rnd) != 1) return base::Fail("no random bytes for the operation's id");
  BackupOp op{.id = "orvanel-" + base::HexEncode(std::string_view(reinterpret_cast<const char*>(rnd), sizeof rnd)),
              .answer = std::make_shared<BackupOp::Answer>()};
  // The id comes last in the list. With a base the statement ends in "SETTINGS base_backup =
  // Disk('backups', 'A'), id = 'orvanel-...'", without settings in "SETTINGS id = 'orvanel-...'".
  // A SETTINGS clause already in stmt would make two.
  std::string sql = fmt::format("{} SETTINGS {}id = '{}'", stmt, settings.empty() ? "" : std::string(settings) + ", ",
                                op.id);
  // ClickHouse answers when the operation ends, however long that is; an
  // interrupt ends the request (ctx), and the waits follow it from there.
  std::thread([ctx, client = client.Untimed(), sql = std::move(sql), answer = op.answer] {
    // Runs without the lock, as it may last as long as the backup. The thread holds copies of what
    // it needs, since the caller may have returned long before.
    auto r = client.Query(ctx, sql);
    std::string id;
    if (r && !r->rows.empty() && !r->rows[0].empty()) id = cellText(r->rows[0][0]);
    {
      // Status and id are set under the same lock as done, so a waiter that sees done also sees
      // both of them.
      std::lock_guard lock(answer->mu);
      answer->status = r ? base::kOk : base::Fail(r.error());
      answer->id = std::move(id);
      answer->done = true;
    }
    answer->cv.notify_all();
  }).detach();
  return op;
}

namespace {

// How the operation ended as system.backups has it; nullopt while it runs.
std::optional<base::Status> backupOpEnd(const base::Context& ctx, const ch::Client& client, const std::string& id,
                                        std::string_view done, std::string* status_out = nullptr) {
  // A query that fails, or finds no row, is reported as an end with an error and not as still
  // running; callers stop on it rather than ask again.
  auto r = client.Query(ctx, fmt::format("SELECT status, error FROM system.backups WHERE id = '{}'", id));
  if (!r) return base::Fail(r.error());
  // waitBackupOp recognises this case by the leading word "operation ", so the wording here and
  // the test there have to change together.
  if (r->rows.empty() || r->rows[0].size() < 2) return base::Failf("operation {} is not in system.backups", id);
  std::string status = cellText(r->rows[0][0]);
  if (status == done) return base::kOk;
  // Matching the suffix covers BACKUP and RESTORE alike. BACKUP_FAILED becomes "backup_failed: "
  // followed by the server's error text.
  if (status.ends_with("_FAILED") || status.ends_with("_CANCELLED")) {
    return base::Failf("{}: {}", lower(status), cellText(r->rows[0][1]));
  }
  if (status_out) *status_out = status;
  return std::nullopt;
}

}  // namespace

base::Status followBackupOp(const base::Context& ctx, install::Log& log, const ch::Client& client,
                            const std::string& id, std::string_view done) {
  // Starts at the present rather than at zero, so the first "still" line comes after 30 seconds
  // and not at once.
  auto last = absl::Now();
  const auto start = absl::Now();
  for (;;) {
    std::string status;
    if (auto end = backupOpEnd(ctx, client, id, done, &status)) return *end;
    if (absl::Now() - last > absl::Seconds(30)) {
      log.Infof("still {}", lower(status));
      last = absl::Now();
    }
    // Short operations are noticed within about 50 ms; after five seconds one query a second is
    // enough.
    auto pause =
        absl::Now() - start < absl::Seconds(5) ? std::chrono::milliseconds(50) : std::chrono::milliseconds(1000);
    if (!ctx.SleepFor(pause)) return base::Fail(ctx.Err());
  }
}

base::Status waitBackupOp(const base::Context& ctx, install::Log& log, const ch::Client& client, const BackupOp& op,
                          std::string_view done) {
  // Waits in two stages: first for the request's answer, then for the verdict of system.backups,
  // which outranks the answer. When ctx ends during the first stage the operation may still be
  // running, and settling it is left to the caller.
  BackupOp::Answer& a = *op.answer;
  base::Status answered;
  std::string answered_id;
  {
    // Woken by the answer or by the end of ctx.
    auto hook = ctx.OnDone([&a] {
      { std::lock_guard lock(a.mu); }
      // The empty lock just before closes a gap: the waiter is then either still ahead of its
      // check of ctx or already asleep, so this wake-up can't fall between the two.
      a.cv.notify_all();
    });
    std::unique_lock lock(a.mu);
    while (!a.done) {
      if (ctx.Done()) return base::Fail(ctx.Err());
      // True means that the answer came or ctx ended, and the loop looks at both again. False
      // means 30 seconds passed, and a progress line is due.
      if (a.cv.wait_for(lock, std::chrono::seconds(30), [&] { return a.done || ctx.Done(); })) continue;
      // The request's thread needs this mutex to deliver its answer, so it isn't held across a
      // query over the network.
      lock.unlock();
      std::string status;
      // Used for the progress line alone. Even if the operation has ended by now, the loop goes on
      // until the answer arrives or ctx ends.
      if (auto end = backupOpEnd(ctx, client, op.id, done, &status); !end) log.Infof("still {}", lower(status));
      lock.lock();
    }
    answered = a.status;
    answered_id = a.id;
  }
  if (answered && answered_id != op.id) return base::Failf("unexpected operation id {}", base::Quote(answered_id));
  // ClickHouse's own words for a failure; the request's when the statement
  // never became an operation.
  auto end = backupOpEnd(ctx, client, op.id, done);
  if (!end) return followBackupOp(ctx, log, client, op.id, done);  // the request ended first
  // With no row in system.backups, the request's own error explains more, for example that the
  // disk is unknown. If the request succeeded, the missing row is itself the error.
  if (!*end && !answered && end->error().message().starts_with("operation ")) return answered;
  return *end;
}

void settleBackupOp(const ch::Client& client, const BackupOp& op, std::string_view done) {
  install::Log quiet;
  // Created before the first wait, so both waits draw on the same minute: if the answer takes 20
  // seconds, about 40 are left for following the operation.
  const base::Context limited = base::Context::Background().WithTimeout(std::chrono::seconds(60));
  {
    BackupOp::Answer& a = *op.answer;
    std::unique_lock lock(a.mu);
    a.cv.wait_for(lock, std::chrono::seconds(60), [&] { return a.done; });
  }
  (void)followBackupOp(limited, quiet, client, op.id, done);
}

base::Result<backup::ClickHouse> backupClickHouse(const base::Context& ctx, install::Sys& sys, const std::string& root,
                                                  const ch::Client& client, const std::string& name,
                                                  const std::string& base) {
  backup::ClickHouse rec{.Disk = "backups", .Backup = name, .Database = "orvanel", .Table = "events"};
  std::string table = fmt::format("`{}`.`{}`", rec.Database, rec.Table);
  // Counted before the BACKUP starts, so rows inserted in between may be in the part without being
  // in this number.
  auto count = client.Query(ctx, "SELECT count() FROM " + table);
  if (!count) return base::Fail(count.error());
  if (!count->rows.empty() && !count->rows[0].empty()) rec.Rows = ch::toInt(count->rows[0][0]);
  // A failed lookup doesn't stop the backup; Replicated then keeps its default.
  if (auto eng = client.Query(ctx, fmt::format("SELECT engine FROM system.tables WHERE database = '{}' AND name = '{}'",
                                               rec.Database, rec.Table));
      eng && !eng->rows.empty() && !eng->rows[0].empty()) {
    rec.Replicated = cellText(eng->rows[0][0]).starts_with("Replicated");
  }
  std::string stmt = fmt::format("BACKUP TABLE {} TO Disk('{}', '{}')", table, rec.Disk, name), settings;
  if (!base.empty()) {
    // base is spliced into the statement between quotes, so it is checked before use; "../etc" is
    // refused here, before any BACKUP is sent.
    if (!ValidBackupName(base)) return base::Failf("{} is not a backup name", base::Quote(base));
    settings = fmt::format("base_backup = Disk('{}', '{}')", rec.Disk, base);
    sys.log->Infof("{} SETTINGS {} ({} rows, an increment on {})", stmt, settings, rec.Rows, base);
  } else {
    sys.log->Infof("{} ({} rows, a complete copy)", stmt, rec.Rows);
  }
  BackupOp op = ORV_TRY(startBackupOp(ctx, client, stmt, settings));
  std::string dir = partDir(root, name);
  if (auto st = waitBackupOp(ctx, *sys.log, client, op, "BACKUP_CREATED"); !st) {
    // ClickHouse would go on writing the folder removed now
    // (removeUnfinishedParts takes what is left later still).
    if (ctx.Done()) settleBackupOp(client, op, "BACKUP_CREATED");
    // A failed removal is a warning, so that the caller still gets the reason the backup itself
    // failed.
    if (auto rm = removeOnBackupsDisk(root, name); !rm) {
      sys.log->Warnf("cannot remove the incomplete ClickHouse backup {}: {}", dir, rm.error().message());
    }
    return base::Fail(st.error());
  }
  // Taken from the disk after ClickHouse reported success. These checksums are what damagedPart
  // later holds the part against when an increment is to rest on it.
  auto files = backup::HashTree(dir);
  if (!files) return base::Wrapf(files.error(), "checksumming {}", dir);
  if (files->empty()) return base::Failf("ClickHouse reported the backup created but {} is empty", dir);
  rec.Files = std::move(*files);
  sys.log->Infof("ClickHouse backup {}: {} files", dir, rec.Files.size());
  return rec;
}

// A part counts as finished once its ".backup" file exists. Directories without it are gathered
// first, and those named by a running operation are then left alone.
base::Status removeUnfinishedParts(const base::Context& ctx, const std::string& root, install::Sys& sys,
                                   const ch::Client& client) {
  std::string disk = hostpaths::Paths{root}.ClickHouseBackups();
  DIR* d = ::opendir(disk.c_str());
  if (!d) return base::kOk;
  std::vector<std::string> unfinished;
  {
    std::unique_ptr<DIR, int (*)(DIR*)> hold(d, ::closedir);
    while (struct dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      // Entries whose names aren't backup names belong to something else on the disk and stay
      // untouched, as do links and plain files.
      if (!ValidBackupName(n)) continue;
      struct stat st;
      if (::fstatat(::dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
      if (::fstatat(::dirfd(d), (n + "/.backup").c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
      unfinished.push_back(n);
    }
  }
  if (unfinished.empty()) return base::kOk;
  // A part ClickHouse still writes is not ours to remove.
  auto running = client.Query(ctx, "SELECT name FROM system.backups WHERE status IN ('CREATING_BACKUP', 'RESTORING')");
  // Without the list of running operations nothing is removed, as a part in use couldn't be told
  // from a leftover.
  if (!running) return base::Fail(running.error());
  for (const auto& n : unfinished) {
    bool busy = false;
    for (const auto& row : running->rows) {
      // The quotes belong to the match: they keep a name from matching a longer one that merely
      // begins or ends with it.
      if (!row.empty() && cellText(row[0]).find("'" + n + "'") != std::string::npos) busy = true;
    }
    if (busy) continue;
    sys.log->Infof("removing the unfinished ClickHouse part {}", partDir(root, n));
    if (auto st = removeOnBackupsDisk(root, n); !st) sys.log->Warnf("{}", st.error().message());
  }
  return base::kOk;
}

base::Status clickHousePart(const base::Context& ctx, const std::string& root, install::Sys& sys, BackupOptions& opts,
                            base::Time start, backup::Manifest& m, BackupResult& r) {
  // The client is stored back into the caller's opts. A rehearsal that was given a client does
  // make a part; one without stops here with success.
  if (!opts.Client && !sys.Rehearsal) opts.Client = ORV_TRY(hostenv::installedClient(root));
  if (!opts.Client) {
    sys.log->Infof("rehearsal: the events table is not backed up");
    return base::kOk;
  }
  // Done before this run's own part is begun, which itself has no ".backup" file until ClickHouse
  // finishes it.
  if (auto st = removeUnfinishedParts(ctx, root, sys, *opts.Client); !st) return base::Wrap(st.error(), "ClickHouse");
  auto [base, chain] = chooseBase(root, sys, start, opts);
  auto rec = backupClickHouse(ctx, sys, root, *opts.Client, m.Name, base);
  if (!rec) return base::Wrap(rec.error(), "ClickHouse");
  // backupClickHouse knows the base alone; the chain is added here, before the record moves into
  // the manifest where the next run's chooseBase reads it.
  rec->Base = base;
  rec->Chain = chain;
  r.ClickHouse = true;
  r.Rows = rec->Rows;
  r.Base = base;
  r.Chain = chain;
  m.ClickHouse = std::move(*rec);
  return base::kOk;
}

std::string partDir(const std::string& root, const std::string& name) {
  return hostpaths::Paths{root}.ClickHouseBackups() + "/" + name;
}

// An empty result covers a complete copy, an unreadable file and a base on a disk other than
// 'backups', so it doesn't prove that the part is complete.
std::string partBase(const std::string& dir) {
  auto text = fsutil::ReadFile(dir + "/.backup");
  if (!text) return "";
  static const RE2 re(R"(<base_backup>Disk\('backups', '([A-Za-z0-9_-]+)'\)</base_backup>)");
  std::string base;
  if (!RE2::PartialMatch(*text, re, &base)) return "";
  return base;
}

base::Status removeOnBackupsDisk(const std::string& root, const std::string& name) {
  std::string disk = hostpaths::Paths{root}.ClickHouseBackups();
  // The name has to be a single path component; an empty one or one with a slash could reach the
  // disk's root or a place outside it.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return base::Failf("{} is not a backup's part", base::Quote(name));
  }
  // The disk's own path is the host's configuration (it may lead to another
  // volume); nothing beneath it is followed.
  int fd = ::open(disk.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return base::kOk;
    return base::Fail(fsutil::PathError("open", disk, errno));
  }
  fsutil::Dir hold(fd, disk);
  return removeBeneath(fd, name, disk + "/" + name);
}

// Counts from the end of the list back to the archive of the chain's complete copy. With five
// archives, the newest part at index 3 and its complete copy at index 1, the result is 5 - 1 = 4,
// which takes in the newer archive without a part as well.
int currentChain(const std::string& root, const install::Sys& sys, const std::string& dir) {
  auto names = listArchives(dir, kOrdinaryPrefix, !sys.Rehearsal);
  int c = static_cast<int>(names.size());
  int n = -1;
  for (int i = c - 1; i >= 0; --i) {
    struct stat st;
    if (::stat(partDir(root, names[i]).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      n = i;
      break;
    }
  }
  // No archive has a part, or there are no archives at all: the newest one alone is to be kept.
  if (n < 0) return 1;
  std::string full = names[n];
  if (auto m = verifyArchive(dir + "/" + names[n] + ".tar.gz"); m && m->ClickHouse && !m->ClickHouse->Chain.empty()) {
    full = m->ClickHouse->Chain.front();
  }
  for (int j = n; j >= 0; --j) {
    if (names[j] == full) return std::max(1, c - j);
  }
  // The complete copy's archive isn't in the list, so the count reaches back to the newest part
  // alone: 5 - 3 = 2 in the example above.
  return std::max(1, c - n);
}

}  // namespace orvanel::backup
