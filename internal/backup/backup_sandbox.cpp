/*
 * Tests whether the backup target can be used under the restrictions of the nightly backup, by
 * running the engine's own test command in a transient systemd unit with the nightly unit's
 * sandbox settings. CheckBackupTarget reads the stored target, brings the drop-in up to date and
 * probes in the sandbox, or directly where no such unit can be started or the process already runs
 * in the backup unit. The sandboxed child prints its result as a JSON line, which is picked out of
 * the unit's output. The outcome is written to the check file, and the helper action and its
 * client carry the same record as JSON.
 */
#include "internal/backup/backup_sandbox.h"

#include <openssl/rand.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <fmt/format.h>

#include "internal/backup/backup_dropin.h"
#include "internal/backup/backup_index.h"
#include "internal/backup/backup_store.h"
#include "internal/backup/backup_units.h"
#include "internal/base/text.h"
#include "internal/fsutil/fsutil.h"
#include "internal/hostpaths/paths.h"
#include "internal/install/record.h"
#include "internal/logx/logx.h"
#include "internal/proc/proc.h"
#include "internal/proc/systemd.h"

namespace orvanel::backup {

namespace {

// Settings of the nightly unit that are not handed on. systemd-run supplies the command itself, so
// ExecStart must not come along; the others concern type, priority and accounting, not what the
// process may reach.
constexpr std::string_view kNotTaken[] = {"Type",           "ExecStart",        "Nice",        "IOSchedulingClass",
                                          "CPUAccounting", "MemoryAccounting", "IOAccounting"};

// The random suffix keeps two checks running at once from asking for the same unit name. Four
// bytes give eight hex digits: 0a 1b 2c 3d ends the name in 0a1b2c3d.
std::string unitName() {
  unsigned char rnd[4] = {};
  (void)RAND_bytes(rnd, sizeof rnd);
  return fmt::format("orvanel-backup-check-{:02x}{:02x}{:02x}{:02x}", rnd[0], rnd[1], rnd[2], rnd[3]);
}

// The views point into text and must not outlive it. There is always at least one line, and a
// closing newline adds an empty one: "a\n" gives "a" and "".
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) return out;
    start = nl + 1;
  }
}

}  // namespace

// Takes the settings from the text of the nightly unit itself, so a change to that unit reaches
// the check without a second list to maintain. Only lines of [Service] count: from [Service],
// Nice=10, ProtectHome=yes, [Install] just ProtectHome=yes is taken.
std::vector<std::string> backupSandboxProps(const std::string& root, const BackupTarget& t) {
  std::vector<std::string> out;
  bool service = false;
  const std::string unit = install::BackupUnitFile(root, 7);
  for (std::string_view raw : splitLines(unit)) {
    std::string_view line = base::TrimASCIISpace(raw);
    if (line.starts_with('[')) {
      service = line == "[Service]";
      continue;
    }
    if (!service || line.empty() || line.starts_with('#')) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    if (std::find(std::begin(kNotTaken), std::end(kNotTaken), key) != std::end(kNotTaken)) continue;
    // Lines are kept whole and in order, repeated keys included, because list settings in systemd
    // add up and an empty value clears what came before.
    out.emplace_back(line);
  }
  // The drop-in's lines follow the unit's, the order in which systemd itself applies them.
  if (auto d = dropInFor(t); d && *d) {
    for (auto& l : (*d)->service(false)) out.push_back(std::move(l));
  }
  return out;
}

std::vector<std::string> sandboxCommand(const std::string& root, const BackupTarget& t,
                                        const std::vector<std::string>& args) {
  // --wait makes systemd-run stay until the unit ends and pass on its exit status, --pipe connects
  // the unit's output to the caller, and --collect unloads the unit even after a failure.
  std::vector<std::string> out = {"--wait", "--pipe", "--collect", "--quiet", "--unit", unitName(), "--description",
                                  "Orvanel backup target check in the nightly backup's sandbox"};
  for (const auto& p : backupSandboxProps(root, t)) out.push_back("--property=" + p);
  // Ends the options of systemd-run, so that arguments such as --json reach the engine.
  out.push_back("--");
  out.push_back(hostpaths::Paths{root}.Engine());
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

// Joins the last n lines so that an error fits on one line: "a\nb\nc\nd" with n = 3 gives "b; c;
// d". A text of n lines or fewer is given whole.
std::string lastLines(std::string_view text, int n) {
  std::vector<std::string_view> lines = splitLines(base::TrimASCIISpace(text));
  size_t from = lines.size() > static_cast<size_t>(n) ? lines.size() - n : 0;
  std::string out;
  for (size_t i = from; i < lines.size(); ++i) out += (i == from ? "" : "; ") + std::string(lines[i]);
  return out;
}

// Searches from the end, so other output ahead of the result does no harm. Only the opening brace
// is looked at; whether the line parses is for the caller to find out.
std::string lastJSONLine(std::string_view out) {
  std::vector<std::string_view> lines = splitLines(base::TrimASCIISpace(out));
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string_view l = base::TrimASCIISpace(*it);
    if (l.starts_with('{')) return std::string(l);
  }
  return "";
}

// The output is returned even when the command fails, because SandboxProbe still looks for a
// result in it. Only a command that could not be run at all gives no output.
std::pair<std::string, base::Status> RunInBackupSandbox(const base::Context& ctx, const std::string& root,
                                                        const BackupTarget& t, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"systemd-run"};
  auto cmd = sandboxCommand(root, t, args);
  argv.insert(argv.end(), cmd.begin(), cmd.end());
  auto run = proc::Run(ctx, argv);
  if (!run) return {"", base::Fail(lastLines(run.error().message(), 3))};
  if (!run->ok()) {
    std::string why(base::TrimASCIISpace(run->err));
    if (why.empty()) why = run->ExitText();
    return {run->out, base::Fail(lastLines(why, 3))};
  }
  return {run->out, base::kOk};
}

ProbeResult SandboxProbe(const base::Context& ctx, const std::string& root, const BackupTarget& t, bool with_path) {
  std::vector<std::string> args = {"backup", "target", "test", "--here", "--json"};
  if (with_path) args.push_back("--path=" + t.Path);
  auto [out, st] = RunInBackupSandbox(ctx, root, t, args);
  ProbeResult r;
  std::string line = lastJSONLine(out);
  // A result that parses counts whatever the exit status was, so a target that failed its probe
  // reports its own error and not a general one about the sandbox.
  if (!line.empty() && json::Unmarshal(line, &r)) return r;
  // A failed parse may have filled some fields already, so the result starts afresh.
  r = ProbeResult{};
  r.Error = "the check in the nightly backup's sandbox did not run: " +
            (st ? fmt::format("the check printed no result: {}", base::TrimASCIISpace(out)) : st.error().message());
  return r;
}

ProbeResult ProbeHere(const base::Context& ctx, const BackupTarget& t) {
  ProbeResult r;
  if (auto st = t.Probe(ctx); !st) {
    r.Error = st.error().message();
    return r;
  }
  r.OK = true;
  struct statvfs vfs;
  // Only a directory target has a file system to measure. Free uses f_bavail, the blocks open to
  // ordinary users: 1000 blocks of 4096 bytes give 4096000. If statvfs fails, the probe still
  // counts as passed, just without sizes.
  if (t.Type == "path" && ::statvfs(t.Path.c_str(), &vfs) == 0) {
    r.Free = static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
    r.Total = static_cast<int64_t>(vfs.f_blocks) * static_cast<int64_t>(vfs.f_frsize);
  }
  return r;
}

bool SandboxAvailable(const install::Sys& sys) {
  if (sys.Rehearsal || ::geteuid() != 0) return false;
  struct stat st;
  // The run directory alone is no systemd that starts the sandbox's unit.
  return ::stat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode) &&
         proc::SystemdRefusal(base::Context::Background()).empty();
}

// The status tells only whether a check took place: a target that fails its probe gives a good
// status with OK false and the reason in Error. An unreadable or unset target is an error, and
// nothing is written then.
std::pair<BackupCheck, base::Status> CheckBackupTarget(const base::Context& ctx, const std::string& root,
                                                       install::Sys& sys, const std::string& via) {
  auto t = ReadBackupTarget(root, MasterKey(root));
  if (!t) return {{}, base::Fail(t.error())};
  if (!*t) return {{}, base::Fail("no backup target is set")};
  // A failure here is only a warning, since the sandboxed probe takes its lines from dropInFor and
  // not from the file on disk.
  if (auto st = ApplyBackupTargetDropIn(ctx, root, sys); !st) {
    sys.log->Warnf("the nightly backup's drop-in ({}): {}", hostpaths::Paths{root}.BackupTargetDropIn(),
                   st.error().message());
  }
  BackupCheck c{.Kind = (*t)->Type, .Location = (*t)->Location(), .Via = via};
  ProbeResult r;
  if (SandboxAvailable(sys) && !InBackupUnit()) {
    r = SandboxProbe(ctx, root, **t, false);
    c.Sandboxed = true;
  } else {
    r = ProbeHere(ctx, **t);
  }
  c.OK = r.OK;
  c.Error = r.Error;
  c.Free = r.Free;
  c.Total = r.Total;
  if (auto st = WriteBackupCheck(root, sys, c); !st) {
    sys.log->Warnf("cannot write {}: {}", hostpaths::Paths{root}.BackupCheckFile(), st.error().message());
  }
  return {c, base::kOk};
}

base::Result<BackupCheck> ReadBackupCheck(const std::string& root) {
  BackupCheck c;
  ORV_CHECK(fsutil::ReadJSON(hostpaths::Paths{root}.BackupCheckFile(), &c));
  return c;
}

base::Status WriteBackupCheck(const std::string& root, const install::Sys& sys, BackupCheck check) {
  // CheckBackupTarget sets no time, so the record is stamped here. check is a copy, so the
  // caller's record does not get the stamp.
  if (base::IsZeroTime(check.Time)) check.Time = absl::Now();
  std::string text = ORV_TRY(install::marshalIndent(check));
  return writeDoc(sys, hostpaths::Paths{root}.BackupCheckFile(), text);
}

}  // namespace orvanel::backup

// The helper client's call of the check above, beside it.
namespace orvanel::helper {

base::Result<backup::BackupCheck> HelperClient::CheckBackupTarget(const base::Context& ctx) const {
  auto resp = ORV_TRY(Do(ctx, {.Action = "backup-check"}));
  // This is the helper failing to do the check. A target that failed its check comes back as a
  // normal record with OK false.
  if (!resp.OK) return base::Fail(resp.Error);
  backup::BackupCheck c;
  if (auto st = json::Unmarshal(resp.Output, &c); !st) {
    return base::Wrapf(st.error(), "helper: bad reply to {}", "backup-check");
  }
  return c;
}

}  // namespace orvanel::helper

namespace orvanel::backup {

helper::HelperActionFunc BackupCheckHelper(const std::string& root) {
  // root is captured by value because the returned function outlives this call. A failed check is
  // logged and still answered with its record, so the client can show the reason.
  return [root](const base::Context& ctx, std::string_view, const logx::Logger& logger) -> base::Result<std::string> {
    install::Log quiet;
    install::Sys sys(&quiet, false);
    auto [c, st] = CheckBackupTarget(ctx, root, sys, "engine");
    if (!st) return base::Fail(st.error());
    if (!c.OK) {
      logger.Warn("the backup target failed its check in the nightly backup's sandbox",
                  {{"target", c.Location}, {"err", c.Error}});
    }
    return json::Marshal(c);
  };
}

}  // namespace orvanel::backup
