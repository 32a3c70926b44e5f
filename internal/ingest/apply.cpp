/*
 * Fills Vector's configuration directory in one pass under a process-wide lock. Apply notes the
 * stored versions, reads the content, and renders it twice: once for the final files and once with
 * the staged secrets' name in it. It works through the directory handle that openOutDir returns,
 * and the live configuration follows once the staged one has passed validation. When a node is
 * named, a record of the versions comes last, and the Store methods at the end read those versions
 * and that record back.
 */
#include "internal/ingest/apply.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>

#include "internal/ingest/store.h"
#include "internal/state/json_helpers.h"

namespace orvanel::ingest {

namespace {

// One lock for the process, whichever Store is used: the staged files have fixed names, so two
// applies at once would overwrite each other's.
std::mutex& ApplyLock() {
  static std::mutex mu;
  return mu;
}

std::string JoinPath(const std::string& dir, std::string_view name) {
  return (std::filesystem::path(dir) / std::string(name)).string();
}

// Disabled inputs and HEC inputs do not count, so a directory serving just those needs no
// certificate files.
bool WantsTLS(const std::vector<Input>& inputs) {
  for (const auto& in : inputs) {
    if (in.Enabled && in.Type != "hec" && in.TLS) return true;
  }
  return false;
}

// The result is dropped on purpose: the file is often not there, and that is fine.
void RemoveIn(const fsutil::Dir& dir, std::string_view name) {
  (void)::unlinkat(dir.fd(), std::string(name).c_str(), 0);
}

base::Error NotADir(const std::string& dir) {
  return base::Error(dir + " is not a directory (a link there is not followed)");
}

// Removes the staged files however the apply ends.
struct StagedFiles {
  // Held by reference, so the directory must outlive this object; Apply declares it first, which
  // makes it the last to be closed.
  const fsutil::Dir& dir;
  // Each flag is set before its write, so a write that fails is cleaned up after too.
  bool secrets = false, yaml = false;
  ~StagedFiles() {
    if (secrets) RemoveIn(dir, ".staged.secrets.json");
    if (yaml) RemoveIn(dir, ".staged.vector.yaml");
  }
};

}  // namespace

// Opens the output directory, making what is missing. With within set, it walks down from there
// one component at a time by descriptor, so a link on the way ends in an error instead of leading
// elsewhere.
base::Result<fsutil::Dir> openOutDir(const std::string& dir, const std::string& within) {
  if (within.empty()) {
    ORV_CHECK(fsutil::MkdirAllOwned(dir, 0750));
    return fsutil::OpenDir(dir);
  }
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path abs_dir = fs::absolute(dir, ec).lexically_normal();
  fs::path abs_within = fs::absolute(within, ec).lexically_normal();
  // For /etc/vector/a within /etc/vector this gives "a"; for /etc/other it gives "../other", which
  // is not local and is refused.
  fs::path rel = abs_dir.lexically_relative(abs_within);
  std::string rel_text = rel.string();
  if (ec || rel.empty() || rel.is_absolute() || !fsutil::IsLocal(rel_text)) {
    return base::Failf("{} is not inside {}", dir, within);
  }
  auto root = ORV_TRY(fsutil::OpenDir(within));
  int fd = ::dup(root.fd());
  if (fd < 0) return base::Fail(fsutil::PathError("dup", within, errno));
  fsutil::Dir cur(fd, within);
  for (const auto& part : rel) {
    std::string name = part.string();
    // When both paths are the same the relative path is ".", and the walk ends where it began.
    if (name == "." || name.empty()) continue;
    struct stat st;
    if (::fstatat(cur.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return base::Fail(fsutil::PathError("lstat", dir, errno));
      // Someone else may have made the directory since the check above, so EEXIST is accepted and
      // the entry is looked at again.
      if (::mkdirat(cur.fd(), name.c_str(), 0750) != 0 && errno != EEXIST) {
        return base::Failf("making {}: {}", dir, fsutil::PathError("mkdir", dir, errno).message());
      }
      if (::fstatat(cur.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return base::Fail(fsutil::PathError("lstat", dir, errno));
      }
    }
    if (!S_ISDIR(st.st_mode)) return base::Fail(NotADir(dir));
    // The entry can change between the check and the open, so the flags make the open itself
    // refuse links and non-directories.
    int next = ::openat(cur.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      if (errno == ELOOP || errno == ENOTDIR) return base::Fail(NotADir(dir));
      return base::Fail(fsutil::PathError("open", dir, errno));
    }
    cur = fsutil::Dir(next, JoinPath(cur.path(), name));
  }
  return cur;
}

ApplyOutcome Apply(const base::Context& ctx, Store& store, const ApplyOptions& opts) {
  auto fail = [](base::Error e) { return ApplyOutcome{std::nullopt, base::Fail(std::move(e))}; };
  std::lock_guard lock(ApplyLock());
  ingest::Applied record;
  // Versions are read before the content. A change that lands in between leaves the older version
  // in the record, so it is not taken for applied.
  if (!opts.Node.empty()) {
    auto v = store.Versions();
    if (!v) return fail(v.error());
    record.Node = opts.Node;
    record.Inputs = v->first;
    record.Sourcetypes = v->second;
  }
  auto fw = store.FirewallScopes(absl::Now());
  if (!fw) return fail(fw.error());
  record.Firewall = fw->version;
  RenderOptions ropts = opts.RenderOptions;
  ropts.Firewall = fw->scopes;

  auto inputs = store.Inputs();
  if (!inputs) return fail(inputs.error());
  auto sourcetypes = store.Sourcetypes();
  if (!sourcetypes) return fail(sourcetypes.error());
  auto final_r = Render(*inputs, *sourcetypes, opts.Password, ropts);
  if (!final_r) return fail(final_r.error());
  // This copy names the staged secrets file, so validation reads the new secrets and not those in
  // use.
  auto staged_r = render(*inputs, *sourcetypes, opts.Password, ropts, ".staged.secrets.json");
  if (!staged_r) return fail(staged_r.error());

  auto dir = openOutDir(opts.OutDir, opts.Within);
  if (!dir) return fail(dir.error());
  std::string final_path = JoinPath(opts.OutDir, "vector.yaml");
  std::string staged_path = JoinPath(opts.OutDir, ".staged.vector.yaml");

  StagedFiles staged{*dir};
  staged.secrets = true;
  if (auto st = fsutil::WriteAtomicIn(*dir, ".staged.secrets.json", final_r->SecretsFile(),
                                      kVectorFileMode);
      !st) {
    return fail(st.error());
  }
  staged.yaml = true;
  if (auto st = fsutil::WriteAtomicIn(*dir, ".staged.vector.yaml", staged_r->YAML, kVectorFileMode); !st) {
    return fail(st.error());
  }
  if (WantsTLS(*inputs)) {
    // Both files have to be configured; otherwise any certificate already in the directory is left
    // as it is.
    if (!opts.CertFile.empty() && !opts.KeyFile.empty()) {
      for (auto [from, to] : {std::pair{opts.CertFile, "tls.crt"}, std::pair{opts.KeyFile, "tls.key"}}) {
        auto data = fsutil::ReadFile(from);
        if (!data) return fail(data.error().Wrapped("the certificate for TLS listeners"));
        if (auto st = fsutil::WriteAtomicIn(*dir, to, *data, kVectorFileMode); !st) return fail(st.error());
      }
    }
  } else {
    RemoveIn(*dir, "tls.crt");
    RemoveIn(*dir, "tls.key");
  }
  if (opts.Validate) {
    if (auto st = opts.Validate(ctx, staged_path); !st) {
      return fail(st.error().Wrapped("the generated Vector config is invalid and was not applied"));
    }
  }
  // The secrets go first: vector.yaml refers to them, and a reload set off by the new
  // configuration must find the matching secrets.
  if (::renameat(dir->fd(), ".staged.secrets.json", dir->fd(), "secrets.json") != 0) {
    return fail(fsutil::PathError("rename", JoinPath(opts.OutDir, ".staged.secrets.json"), errno));
  }
  // The staged name is gone after the rename, so there is nothing left to remove.
  staged.secrets = false;
  RemoveIn(*dir, "vector.env");
  // Written afresh instead of renamed, since the staged copy refers to the staged secrets; that
  // copy is removed on return.
  if (auto st = fsutil::WriteAtomicIn(*dir, "vector.yaml", final_r->YAML, kVectorFileMode); !st) {
    return fail(st.error());
  }
  ApplyResult result{std::move(*final_r), final_path};
  if (!opts.Node.empty()) {
    record.At = absl::FromUnixNanos(absl::ToUnixNanos(absl::Now()));
    // Taken from result, because final_r has been moved from.
    record.FirewallRules = FirewallDigest(result.rendered.Firewall);
    auto st = store.State();
    base::Status written = st ? state::Put(**st, kAppliedDoc, record) : base::Status(base::Fail(st.error()));
    if (!written) {
      return ApplyOutcome{
          std::move(result),
          base::Fail(written.error().Wrapped(
              "Vector's configuration was written, but the record the other nodes follow was not"))};
    }
  }
  return ApplyOutcome{std::move(result), base::kOk};
}

// ---- the store's readers of versions and of the record ----

base::Result<std::pair<std::string, std::string>> Store::Versions() {
  // The pair is inputs first, sourcetypes second; Apply relies on that order when it fills the
  // record.
  state::Store* st = ORV_TRY(State());
  auto in = ORV_TRY(st->Stat(kInputsDoc));
  auto sts = ORV_TRY(st->Stat(kSourcetypesDoc));
  return std::make_pair(std::move(in), std::move(sts));
}

base::Result<std::string> Store::FirewallVersion() {
  state::Store* st = ORV_TRY(State());
  return st->Stat(kFirewallDoc);
}

base::Result<std::string> Store::AppliedVersion() {
  state::Store* st = ORV_TRY(State());
  return st->Stat(kAppliedDoc);
}

base::Result<std::pair<std::string, bool>> Store::Applied(ingest::Applied* out) {
  *out = ingest::Applied{};
  // The caller's record is blank whenever this fails. On success the flag is false for an empty
  // version, which means that no record exists.
  state::Store* st = ORV_TRY(State());
  auto v = state::ReadJSON(*st, kAppliedDoc, out);
  if (!v) {
    *out = ingest::Applied{};
    return base::Fail(v.error());
  }
  return std::make_pair(*v, !v->empty());
}

base::Result<FirewallNow> Store::FirewallScopes(base::Time now) {
  state::Store* st = ORV_TRY(State());
  // Without a firewall reader the answer is an empty default, not an error.
  if (!Firewall) return FirewallNow{};
  return Firewall->Read(*st, now);
}

}  // namespace orvanel::ingest
