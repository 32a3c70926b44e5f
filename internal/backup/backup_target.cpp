/*
 * Keeps one host's backup target as a JSON document and turns it into a store that copies can be
 * written to. Writing validates the target, tidies it and seals its secrets with the master key;
 * reading opens them again and adds the passphrase, which comes from a reader of its own. Check
 * runs while a path target is being set up and records in MountPoint whether the directory was a
 * mount, and open later relies on that to refuse a directory whose disk is gone. Probe goes
 * through open and then exercises the store with a small object.
 */
#include "internal/backup/backup_target.h"

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "internal/backup/backup_passphrase.h"
#include "internal/backup/backup_store.h"
#include "internal/backup/seal.h"
#include "internal/fsutil/fsutil.h"
#include "internal/hostpaths/paths.h"
#include "internal/install/record.h"

namespace orvanel::backup {

namespace {

std::string_view trimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// The systemd mount unit of an absolute path ("/mnt/b" is "mnt-b.mount").
std::string mountUnitName(std::string_view path) {
  // Cleaning first folds doubled slashes, so each remaining slash stands for exactly one "-" in
  // the unit name.
  std::string_view p = trimSlashes(fsutil::Clean(path));
  std::string out;
  for (size_t i = 0; i < p.size(); ++i) {
    // The unsigned cast keeps bytes above 0x7f in the range std::isalnum accepts; a negative char
    // would be undefined behaviour.
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (c == '/') {
      out += '-';
    } else if (std::isalnum(c) || c == '_' || (c == '.' && i > 0)) {
      out += static_cast<char>(c);
    } else {
      // A literal "-" must be escaped since a bare one means "/": "/mnt/my-disk" gives
      // "mnt-my\x2ddisk.mount". A leading dot is escaped too, so "/.b" gives "\x2eb.mount".
      out += fmt::format("\\x{:02x}", c);
    }
  }
  // The root directory trims to nothing and becomes "-.mount".
  return (out.empty() ? "-" : out) + ".mount";
}

// Inside: the relative path from dir to p exists and does not climb.
bool insideDir(const std::string& dir, const std::string& p) {
  std::string d = fsutil::Clean(dir), q = fsutil::Clean(p);
  // The added slash makes the match end at a path component: "/data/x" is inside "/data", while
  // "/database" is not.
  return q == d || q.starts_with(d + "/");
}

std::optional<dev_t> deviceOf(const std::string& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return st.st_dev;
}

// The parent of "/" is "/" itself, so comparing the devices of the two never reports a mount
// there.
std::string parentDir(const std::string& p) {
  auto slash = p.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return p.substr(0, slash);
}

// Replaces the field in place, and only on success, so a failure leaves the old value. An empty
// field passes through without touching the key, which lets a target without secrets work on a
// host that has none. Sealing and opening must use the same label.
base::Status sealOrOpen(std::string& field, const secrets::Key& key, bool seal) {
  if (field.empty()) return base::kOk;
  auto r =
      seal ? key.Seal(secrets::kLabelBackupTargetSecret, field) : key.Open(secrets::kLabelBackupTargetSecret, field);
  if (!r) return base::Fail(r.error());
  field = *r;
  return base::kOk;
}

base::Status writeDoc(const std::string& root, install::Sys& sys, const BackupTarget& t) {
  auto text = install::marshalIndent(t);
  if (!text) return base::Fail(text.error());
  std::string path = BackupTargetFile(root);
  // A rehearsal writes the file directly and sets no owner; a real run goes through sys, which is
  // given root as owner and group. The mode is 0600 in both.
  if (sys.Rehearsal) return fsutil::WriteAtomic(path, *text, 0600);
  return sys.WriteFile(path, *text, 0600, "root", "root");
}

}  // namespace

std::string BackupTargetFile(const std::string& root) { return hostpaths::Paths{root}.Etc() + "/backup-target.json"; }

secrets::Key MasterKey(const std::string& root) {
  return secrets::LoadedOrRefused(hostpaths::Paths{root}.MasterKey());
}

// An empty optional means no target is in use, either because there is no document or because one
// was declined. Any other failure, including a secret that the key does not open, is an error, so
// a damaged target is not mistaken for an absent one.
base::Result<std::optional<BackupTarget>> ReadBackupTarget(const std::string& root, const secrets::Key& key) {
  std::string file = BackupTargetFile(root);
  BackupTarget t;
  if (auto st = fsutil::ReadJSON(file, &t); !st) {
    if (base::Is(st.error(), fsutil::kErrNotExist)) return std::optional<BackupTarget>{};
    return base::Wrapf(st.error(), "reading {}", file);
  }
  if (t.Type == "none") return std::optional<BackupTarget>{};
  // A document without a type is read as an S3 target; the summary applies the same default.
  if (t.Type.empty()) t.Type = "s3";
  for (std::string* f : {&t.SecretKey, &t.PrivateKey, &t.Password}) {
    if (auto st = sealOrOpen(*f, key, false); !st) return base::Wrapf(st.error(), "{}: a secret", file);
  }
  auto pass = ReadBackupPassphrase(root);
  if (!pass) return base::Fail(pass.error());
  t.Passphrase = *pass;
  return std::optional<BackupTarget>(std::move(t));
}

// Takes the target by value, so sealing and clearing fields here leaves the caller's copy usable
// with its clear secrets.
base::Status WriteBackupTarget(const std::string& root, install::Sys& sys, const secrets::Key& key, BackupTarget t) {
  ORV_CHECK(t.Validate());
  // "/a/b/" is stored as "a/b".
  t.Prefix = std::string(trimSlashes(t.Prefix));
  if (t.Type == "path") t.Path = fsutil::Clean(t.Path);
  t.UpdatedAt = absl::Now();
  // The passphrase is not kept in this document; ReadBackupTarget fills it from
  // ReadBackupPassphrase.
  t.Passphrase.clear();
  t.AllowUnsealed = false;
  bool secret = !t.SecretKey.empty() || !t.PrivateKey.empty() || !t.Password.empty();
  // Two reasons for a missing key are told apart: a non-empty Why() means a key was refused, an
  // empty one that the host has none. Both stop the write before anything is sealed or stored.
  if (secret && !key.present() && !key.Why().empty()) {
    return base::Failf("the target's secret cannot be stored: the master key was refused ({}), and a secret is never "
                       "written in the clear",
                       key.Why());
  }
  if (secret && !key.present()) {
    return base::Fail(
        "the target's secret cannot be stored: this host has no master key (/etc/orvanel/master.key), and a secret "
        "is never written in the clear");
  }
  for (std::string* f : {&t.SecretKey, &t.PrivateKey, &t.Password}) ORV_CHECK(sealOrOpen(*f, key, true));
  return writeDoc(root, sys, t);
}

// Stores a refusal as a document of type "none". ReadBackupTarget treats it like no target, but
// the summary still tells it from a host where nothing was ever stored.
base::Status DeclineBackupTarget(const std::string& root, install::Sys& sys) {
  BackupTarget t;
  t.Type = "none";
  t.UpdatedAt = absl::Now();
  return writeDoc(root, sys, t);
}

base::Status RemoveBackupTarget(const std::string& root) {
  std::string file = BackupTargetFile(root);
  // A file that is already gone counts as removed, so the call can be repeated.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) return base::Fail(fsutil::PathError("remove", file, errno));
  return base::kOk;
}

// Needs no master key, since the secret fields are left sealed as they were read. No document
// gives a default summary; a declined target gives "none" with no location.
base::Result<BackupTargetSummary> ReadBackupTargetSummary(const std::string& root) {
  BackupTarget t;
  if (auto st = fsutil::ReadJSON(BackupTargetFile(root), &t); !st) {
    if (base::Is(st.error(), fsutil::kErrNotExist)) return BackupTargetSummary{};
    return base::Fail(st.error());
  }
  if (t.Type.empty()) t.Type = "s3";
  if (t.Type == "none") return BackupTargetSummary{"none", ""};
  return BackupTargetSummary{t.Type, t.Location()};
}

s3::Config BackupTarget::s3Config() const {
  return s3::Config{Endpoint, Region, Bucket, Prefix, AccessKey, SecretKey};
}

sftp::Config BackupTarget::sftpConfig() const {
  sftp::Config c;
  c.Host = Host;
  c.Port = Port;
  c.User = User;
  c.PrivateKey = PrivateKey;
  c.Password = Password;
  c.HostKey = HostKey;
  return c;
}

std::string BackupTarget::Location() const {
  if (Type == "path") return Path;
  if (Type == "sftp") {
    std::string host = Host;
    if (Port != 0 && Port != 22) {
      // An IPv6 address needs brackets before a port: host "::1" with port 2222 becomes
      // "[::1]:2222".
      host = (Host.find(':') != std::string::npos ? "[" + Host + "]" : Host) + ":" + std::to_string(Port);
    }
    std::string out = "sftp://" + User + "@" + host;
    if (!Path.empty() && Path != ".") out += Path.starts_with('/') ? Path : "/~/" + Path;
    return out;
  }
  return s3Config().Location();
}

base::Status BackupTarget::Validate() const {
  if (Type == "s3") return s3Config().Validate();
  if (Type == "path") {
    if (!Path.starts_with('/')) return base::Failf("path \"{}\": an absolute directory is needed", Path);
    struct stat st;
    if (::stat(Path.c_str(), &st) != 0) {
      base::Error e = fsutil::PathError("stat", Path, errno);
      return base::Fail(e.WithMessage(
          fmt::format("path {}: {} (a mounted share or a second disk; make the directory first)", Path, e.message())));
    }
    if (!S_ISDIR(st.st_mode)) return base::Failf("path {} is not a directory", Path);
    return base::kOk;
  }
  if (Type == "sftp") {
    if (Path.empty()) return base::Fail("a directory on the other host is needed (--path)");
    if (Path.find('\\') != std::string::npos) return base::Failf("path \"{}\": slashes, not backslashes", Path);
    return sftpConfig().Validate();
  }
  return base::Failf("target type \"{}\": s3, path or sftp", Type);
}

// Only path targets are examined. Errors refuse the directory, warnings leave the choice to the
// caller. It also sets MountPoint on this object, so it has to run before the target is written
// for the finding to be kept.
base::Result<std::vector<std::string>> BackupTarget::Check(const std::string& root) {
  std::vector<std::string> warnings;
  if (Type != "path") return warnings;
  hostpaths::Paths p{root};
  for (const auto& d : {p.Data(), p.Etc()}) {
    if (insideDir(d, Path)) {
      return base::Failf(
          "{} is inside {}, which is what the backups protect; a mounted share or a second disk is the point of a "
          "target",
          Path, d);
    }
  }
  for (const auto& d : {p.j({"opt/orvanel"}), p.Logs(), p.Run(), p.Cache()}) {
    if (insideDir(d, Path)) {
      return base::Failf(
          "{} is inside {}, which Orvanel itself uses; a mounted share or a second disk is the point of a target",
          Path, d);
    }
  }
  auto dev = deviceOf(Path);
  if (!dev) return warnings;
  if (auto data = deviceOf(p.Data()); data && *data == *dev) {
    warnings.push_back(fmt::format(
        "{} is on the same disk as {}: the copies there do not survive the disk (a second disk, a mounted share, sftp "
        "or s3 do)",
        Path, p.Data()));
  }
  // A directory on another device than its parent is the root of a mount. If the parent cannot be
  // examined, MountPoint keeps its earlier value.
  if (auto parent = deviceOf(parentDir(fsutil::Clean(Path)))) MountPoint = *parent != *dev;
  return warnings;
}

base::Status BackupTarget::checkPath() const {
  struct stat st;
  if (::stat(Path.c_str(), &st) != 0) {
    // Saved at once, because later calls may overwrite errno before the message is built.
    int e = errno;
    if (MountPoint && e == ENOENT) {
      return base::Failf(
          "the target directory {} is not there: it was a mount point when the target was set, so the share or disk "
          "is probably not mounted (mount it, or check its fstab line and `systemctl status {}`)",
          Path, mountUnitName(Path));
    }
    return base::Failf("the target directory: {} (is the share mounted?)",
                       fsutil::PathError("stat", Path, e).message());
  }
  if (!S_ISDIR(st.st_mode)) return base::Failf("the target {} is not a directory", Path);
  if (MountPoint) {
    auto parent = deviceOf(parentDir(fsutil::Clean(Path)));
    // With the share unmounted, the bare directory has its parent's device again. Without this
    // test, copies would quietly fill the local disk.
    if (parent && *parent == st.st_dev) {
      return base::Failf("nothing is mounted at {}: the copies would land on the disk under it", Path);
    }
  }
  return base::kOk;
}

// A path target is checked against the disk at every open, since a mount can vanish between runs.
// For SFTP only the settings are checked here; the store dials on first use.
base::Result<std::shared_ptr<store>> BackupTarget::open() const {
  if (Type == "path") {
    ORV_CHECK(checkPath());
    return std::shared_ptr<store>(std::make_shared<pathStore>(fsutil::Clean(Path)));
  }
  if (Type == "sftp") {
    ORV_CHECK(Validate());
    return std::shared_ptr<store>(std::make_shared<sftpStore>(sftpConfig(), Path));
  }
  auto c = s3::New(s3Config());
  if (!c) return base::Fail(c.error());
  return std::shared_ptr<store>(std::make_shared<s3Store>(std::move(*c)));
}

base::Result<BackupTarget::HostKeyScan> BackupTarget::ScanHostKey(const base::Context& ctx) const {
  auto k = sftp::ScanHostKey(ctx, sftpConfig());
  if (!k) return base::Fail(k.error());
  return HostKeyScan{sftp::Fingerprint(*k), sftp::FormatHostKey(*k), k->Type()};
}

// Text that does not parse as a host key gives an empty string rather than an error.
std::string HostKeyFingerprint(std::string_view text) {
  auto k = sftp::ParseHostKey(text);
  return k ? sftp::Fingerprint(*k) : "";
}

base::Status BackupTarget::Probe(const base::Context& ctx) const {
  auto s = open();
  if (!s) return base::Fail(s.error());
  std::shared_ptr<store> st = *s;
  // Declared before the body stream below, so on every return the stream is destroyed first and
  // the store closed after it.
  storeCloser close{st, ctx};
  unsigned char rnd[4];
  if (RAND_bytes(rnd, sizeof rnd) != 1) return base::Fail("no random bytes for the probe's name");
  // Four random bytes give the name eight hex digits, so probes running at the same time are
  // unlikely to meet on one key.
  std::string key = fmt::format(".orvanel-probe-{:02x}{:02x}{:02x}{:02x}", rnd[0], rnd[1], rnd[2], rnd[3]);
  std::string content =
      "orvanel backup target probe " + absl::FormatTime("%Y-%m-%dT%H:%M:%SZ", absl::Now(), absl::UTCTimeZone()) + "\n";
  sha256Hash h;
  h.Write(content);
  struct memStream : fsutil::stream::Stream {
    std::string_view left;
    base::Result<size_t> Read(char* buf, size_t n) override {
      size_t k = std::min(n, left.size());
      std::memcpy(buf, left.data(), k);
      left.remove_prefix(k);
      // Returns 0 once nothing is left, which readers take as the end of the stream.
      return k;
    }
  } in;
  in.left = content;
  ORV_CHECK(st->Put(ctx, key, in, static_cast<int64_t>(content.size()), h.Hex()));
  auto size = st->Head(ctx, key);
  if (!size || *size != static_cast<int64_t>(content.size())) {
    return base::Failf("the probe object did not read back: {}", size ? "<nil>" : size.error().message());
  }
  auto body = st->Get(ctx, key);
  if (!body) return base::Failf("the probe object did not read back: {}", body.error().message());
  std::string got;
  std::string readErr = "<nil>";
  char buf[4096];
  for (;;) {
    auto n = (*body)->Read(buf, sizeof buf);
    if (!n) {
      readErr = n.error().message();
      break;
    }
    if (*n == 0) break;
    got.append(buf, *n);
    // One byte too many already proves a mismatch, so an oversized object is not read into memory
    // to its end.
    if (got.size() > content.size()) break;
  }
  // Releases the object before it is deleted below.
  body->reset();
  if (readErr != "<nil>" || got != content) return base::Failf("the probe object read back differently: {}", readErr);
  return st->Delete(ctx, key);
}

// Targets with the same passphrase share one Opener for the life of the process. The lock covers
// both lookup and creation, so two threads cannot each build one. The map is allocated and never
// freed, so it stays usable during static destruction at exit.
std::shared_ptr<backup::Opener> BackupTarget::opener() const {
  static std::mutex mu;
  static auto* openers = new std::map<std::string, std::shared_ptr<backup::Opener>>();
  std::lock_guard l(mu);
  auto& o = (*openers)[Passphrase];
  if (!o) o = std::make_shared<backup::Opener>(Passphrase);
  return o;
}

}  // namespace orvanel::backup
