/*
 * Installs the engine and two release binaries whose checksums are pinned in a table.
 * Installer::binaries picks the rows for the host's architecture, skips what the disk and the
 * versions file show as present, and runs Fetch and then ExtractMember for the others. Fetch
 * yields an archive in the cache whose digest matched; ExtractMember hashes that archive again
 * while it unpacks one member. Both write to a .part file beside the target and commit it only
 * after the digest check. The versions file is written last, from the map the loop has updated.
 */
#include "internal/install/artifacts.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>

#include "install/artifacts_table.h"
#include "internal/base/fd.h"
#include "internal/base/text.h"
#include "internal/egress/egress.h"
#include "internal/fsutil/fsutil.h"
#include "internal/install/installer.h"
#include "internal/install/profile.h"
#include "internal/install/record.h"
#include "internal/json/json.h"

namespace orvanel::install {
namespace {

constexpr auto kDownloadTimeout = std::chrono::seconds(1800);
// Far more than either release archive holds; an archive that makes the walk
// go on past it is no release of ours.
constexpr int kMaxEntries = 10000;

using Fd = base::UniqueFd;

base::Error Unpinned(const Artifact& a) {
  return base::Error(fmt::format("{}: no checksum pinned for this version; refusing to install it", a.Name));
}

// The digest an artifact is checked with, streamed.
class Digest {
 public:
  // SHA-512 is used when the artifact carries one, SHA-256 otherwise. The expected text and the
  // algorithm are chosen by the same test and must stay in step, or no file would match. Callers
  // test pinned() before they build a Digest.
  explicit Digest(const Artifact& a)
      : want_(!a.SHA512.empty() ? a.SHA512 : a.SHA256), ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    EVP_DigestInit_ex(ctx_.get(), !a.SHA512.empty() ? EVP_sha512() : EVP_sha256(), nullptr);
  }
  void Update(const void* p, size_t n) { EVP_DigestUpdate(ctx_.get(), p, n); }
  // nil on a match, else "checksum mismatch: got %s, want %s".
  base::Status Check() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // Finalizing ends the context, so Check can be called once, after the last Update.
    EVP_DigestFinal_ex(ctx_.get(), md, &n);
    std::string got = base::HexEncode(std::string_view(reinterpret_cast<char*>(md), n));
    // Hex case is ignored, so the table may hold digests in upper or lower case.
    if (::strcasecmp(got.c_str(), want_.c_str()) == 0) return base::kOk;
    return base::Failf("checksum mismatch: got {}, want {}", got, want_);
  }

 private:
  std::string want_;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

// Walks up from dir until a path exists, then creates the missing ones from the top down, since
// mkdir needs the parent first. With only /a present, /a/b/c collects /a/b/c and /a/b and creates
// them in reverse. EEXIST is accepted because another process may create a directory between the
// look and the mkdir.
base::Status MkdirAll(const std::string& dir, mode_t mode) {
  std::error_code ec;
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path at = dir; !at.empty() && !std::filesystem::exists(at, ec); at = at.parent_path()) {
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), mode) != 0 && errno != EEXIST) return base::Fail(fsutil::PathError("mkdir", it->string(), errno));
  }
  return base::kOk;
}

// Rounds to the nearest whole second by adding half a second before the cut: 1.6 s becomes 2.1 s
// and prints as 2 s, while 1.4 s becomes 1.9 s and prints as 1 s.
std::string Seconds(absl::Duration d) { return DurationText(absl::Seconds(absl::ToInt64Seconds(d + absl::Milliseconds(500)))); }

}  // namespace

std::string_view builtArtifactsTable() { return kArtifactsTable; }

// Reads rows of seven tab-separated fields: the architecture, then six that fill Artifact in its
// declared order, so a change to that struct's order must be matched in the table. Blank lines,
// '#' lines, rows of another length and rows for another architecture are passed over. The bool is
// true only when both binaries were found with a name.
std::tuple<Artifact, Artifact, bool> ArtifactsFrom(std::string_view table, std::string_view arch) {
  if (arch != "amd64" && arch != "arm64") return {{}, {}, false};
  Artifact ch, vec;
  for (std::string_view rest = table; !rest.empty();) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    std::vector<std::string> f;
    for (size_t at = 0;;) {
      size_t tab = line.find('\t', at);
      // Empty fields are kept, so a row with a blank column, two tabs side by side, still counts
      // seven fields.
      f.emplace_back(line.substr(at, tab == std::string_view::npos ? line.npos : tab - at));
      if (tab == std::string_view::npos) break;
      at = tab + 1;
    }
    if (f.size() != 7 || f[0] != arch) continue;
    Artifact a{f[1], f[2], f[3], f[4], f[5], f[6]};
    // A later row for the same Dest replaces the earlier one.
    if (a.Dest == "clickhouse") ch = std::move(a);
    if (a.Dest == "vector") vec = std::move(a);
  }
  return {ch, vec, !ch.Name.empty() && !vec.Name.empty()};
}

std::tuple<Artifact, Artifact, bool> Artifacts(std::string_view arch) { return ArtifactsFrom(kArtifactsTable, arch); }

std::string_view versionOf(std::string_view dest) {
  if (dest == "clickhouse") return kClickHouseVersion;
  if (dest == "vector") return kVectorVersion;
  return "";
}

// An unreadable file and one that does not parse both give nullopt, which installedAt takes as
// nothing installed, so a damaged record leads to a new install and not to an error.
std::optional<std::map<std::string, std::string>> installedVersions(const hostpaths::Paths& p) {
  auto data = fsutil::ReadFile(p.Versions());
  if (!data) return std::nullopt;
  std::map<std::string, std::string> read;
  if (!json::Unmarshal(*data, &read)) return std::nullopt;
  return read;
}

// Both the binary on disk and its recorded version must agree with the build. Deleting the file or
// raising the version constant is therefore enough to have it installed again. The content of the
// binary is not looked at.
bool installedAt(const hostpaths::Paths& p, const Artifact& a, const std::optional<std::map<std::string, std::string>>& versions) {
  struct stat st;
  std::string dest = (std::filesystem::path(p.OptBin()) / a.Dest).string();
  if (::stat(dest.c_str(), &st) != 0 || !versions) return false;
  auto it = versions->find(a.Dest);
  return it != versions->end() && it->second == versionOf(a.Dest);
}

void progress::Read(size_t count) {
  n += static_cast<int64_t>(count);
  // The count above is kept even when no percentage can be given, because Fetch reports it at the
  // end.
  if (total <= 0 || !log) return;
  int pct = static_cast<int>(n * 100 / total);
  // Logs once per 20% step by comparing fifths: with last at 23, 39 stays quiet (1 <= 1) and 41 is
  // logged (2 > 1). A piece that jumps over several steps gives one line.
  if (pct / 20 <= last / 20) return;
  last = pct;
  log->Infof("  {}: {}% ({} of {}, {})", name, pct, Human(n), Human(total), Seconds(absl::Now() - started));
}

base::Status verify(const std::string& path, const Artifact& a) {
  if (!a.pinned()) return base::Fail("no checksum pinned");
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) return base::Fail(fsutil::PathError("open", path, errno));
  Digest d(a);
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t r = ::read(f.fd, buf.data(), buf.size());
    // A read interrupted by a signal has delivered nothing, so it is retried and not treated as a
    // failure.
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return base::Fail(fsutil::PathError("read", path, errno));
    if (r == 0) break;
    d.Update(buf.data(), static_cast<size_t>(r));
  }
  return d.Check();
}

base::Result<std::string> Fetch(const base::Context& ctx, Log& log, const std::string& dir, const Artifact& a) {
  if (!a.pinned()) return base::Fail(Unpinned(a));
  std::string target = (std::filesystem::path(dir) / a.Name).string();
  struct stat st;
  // A cached file is hashed in full on each call before it is used. A mismatch is only a warning:
  // the download goes to the part file, and the rejected copy stays in place until a good one is
  // committed over it.
  if (::stat(target.c_str(), &st) == 0) {
    auto ok = verify(target, a);
    if (ok) {
      log.Infof("{}: cached copy verified", a.Name);
      return target;
    }
    log.Warnf("{}: cached copy rejected ({}); downloading again", a.Name, ok.error().message());
  }
  ORV_CHECK(MkdirAll(dir, 0750));
  log.Infof("downloading {}", a.URL);

  std::string part = target + ".part";
  // O_TRUNC discards what an interrupted run left behind, so the file holds just the bytes hashed
  // below. O_NOFOLLOW makes the open fail if the part name is a symbolic link.
  Fd out(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640));
  if (out.fd < 0) return base::Fail(fsutil::PathError("open", part, errno));
  auto drop = [&] { ::unlink(part.c_str()); };

  Digest digest(a);
  progress pr{.log = &log, .name = a.Name, .started = absl::Now()};
  bool body_started = false;
  std::optional<base::Error> write_err;
  egress::Request req;
  req.url = a.URL;
  req.headers = {{"User-Agent", "orvanel-install"}};
  // Each body piece is written first and hashed second, so the digest covers only bytes that
  // reached the file. A write error is returned to the client and also kept in write_err.
  req.sink = [&](const egress::Response& head, std::string_view piece) -> base::Status {
    if (head.status != 200) return base::kOk;  // an error page: dropped
    if (!body_started) {
      body_started = true;
      // A length that does not parse becomes 0, which turns the progress lines off but not the
      // download.
      pr.total = std::atoll(head.Header("Content-Length").c_str());
    }
    if (auto w = proc::WriteAll(out.fd, piece.data(), piece.size(), part); !w) {
      write_err = w.error();
      return w;
    }
    digest.Update(piece.data(), piece.size());
    pr.Read(piece.size());
    return base::kOk;
  };
  auto http = egress::Client("download", kDownloadTimeout);
  auto resp = http->Do(ctx, req);
  if (!resp) {
    drop();
    // Once body bytes have arrived the network was evidently there, so the advice to copy the file
    // by hand is given only for failures before that.
    if (write_err || body_started) return base::Wrapf(resp.error(), "download {}", a.URL);
    return base::Fail(resp.error().WithMessage(fmt::format("download {}: {} (no network? copy the file into {} and re-run)",
                                                           a.URL, resp.error().message(), dir)));
  }
  // The status is tested before the digest: the sink dropped the error page, so the digest would
  // be that of no bytes and would wrongly report a corrupt download.
  if (resp->status != 200) {
    drop();
    return base::Failf("download {}: HTTP {}", a.URL, resp->status_text);
  }
  // The check is over the bytes as they came, not a second read of the file.
  if (auto ok = digest.Check(); !ok) {
    drop();
    return base::Failf("{}: {} (the download is corrupt or the release was replaced; refusing to install it)", a.Name,
                       ok.error().message());
  }
  if (auto c = proc::CommitPart(out.fd, part, target); !c) {
    drop();
    return base::Fail(c.error());
  }
  log.Infof("{}: {}, checksum verified", a.Name, Human(pr.n));
  return target;
}

namespace {

// The archive read from one open file, every byte hashed on the way.
struct HashedSource {
  int fd;
  Digest* digest;
  std::vector<char> buf = std::vector<char>(1 << 20);
  // libarchive only learns that a read failed, through -1; the errno is kept here so that arError
  // and drain can name the real cause.
  int err = 0;

  // Read callback for libarchive, which passes the HashedSource back as self. The buffer is lent,
  // not copied, and is overwritten by the next call. A return of 0 marks the end of the file.
  static la_ssize_t read(struct archive*, void* self, const void** out) {
    auto* s = static_cast<HashedSource*>(self);
    for (;;) {
      ssize_t r = ::read(s->fd, s->buf.data(), s->buf.size());
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        s->err = errno;
        return -1;
      }
      s->digest->Update(s->buf.data(), static_cast<size_t>(r));
      *out = s->buf.data();
      return r;
    }
  }
  // The rest of the file after the archive's end, so the checksum covers all.
  base::Status drain(const std::string& path) {
    const void* p;
    while (true) {
      la_ssize_t r = read(nullptr, this, &p);
      if (r < 0) return base::Fail(fsutil::PathError("read", path, err));
      if (r == 0) return base::kOk;
    }
  }
};

struct ArchiveFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

// Compares by suffix after dropping a leading "./" and putting "/" in front. For the member
// "/bin/tool", both "./bin/tool" and "rel-1/bin/tool" match, but "sbin/tool" does not, because the
// slash has to line up. The added slash lets an entry at the top of the archive match too.
bool Matches(std::string_view name, std::string_view member) {
  if (name.size() > 1 && name.starts_with("./")) name.remove_prefix(2);
  return ("/" + std::string(name)).ends_with(member);
}

}  // namespace

base::Status ExtractMember(const std::string& archive, const std::string& dest, const Artifact& a) {
  if (!a.pinned()) return base::Fail(Unpinned(a));
  Fd in(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) return base::Fail(fsutil::PathError("open", archive, errno));
  Digest digest(a);
  HashedSource src{in.fd, &digest};
  // Declared after src and digest so that it is destroyed before them: the archive handle holds a
  // pointer to src, which in turn points at the digest.
  std::unique_ptr<struct archive, ArchiveFree> ar(archive_read_new());
  archive_read_support_filter_gzip(ar.get());
  archive_read_support_format_tar(ar.get());
  // A failed read of the file takes precedence over libarchive's own message, which would describe
  // only the consequence.
  auto arError = [&](const std::string& context) {
    if (src.err) return base::Fail(fsutil::PathError("read", archive, src.err));
    const char* msg = archive_error_string(ar.get());
    return base::Failf("{}: {}", context, msg ? msg : "damaged archive");
  };
  if (archive_read_open(ar.get(), &src, nullptr, &HashedSource::read, nullptr) != ARCHIVE_OK) return arError(archive);

  struct archive_entry* entry = nullptr;
  for (int seen = 0;; ++seen) {
    if (seen > kMaxEntries) return base::Failf("{}: more than {} entries before {}", a.Name, kMaxEntries, a.Member);
    int r = archive_read_next_header(ar.get(), &entry);
    if (r == ARCHIVE_EOF) return base::Failf("{}: no member ending in {}", a.Name, a.Member);
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return arError(archive);
    // Only a regular file of its own: a hard link entry carries no content.
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr) continue;
    const char* name = archive_entry_pathname(entry);
    if (name && Matches(name, a.Member)) break;
  }

  // Taken now because the later archive_read_next_header calls reuse entry for other members.
  la_int64_t member_size = archive_entry_size(entry);
  ORV_CHECK(MkdirAll(std::filesystem::path(dest).parent_path().string(), 0755));
  std::string part = dest + ".part";
  ::unlink(part.c_str());
  Fd out(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0755));
  if (out.fd < 0) return base::Fail(fsutil::PathError("open", part, errno));
  auto fail = [&](base::Error e) {
    ::unlink(part.c_str());
    return base::Fail(std::move(e));
  };
  // The mode given to open is cut by the umask (0755 under 077 becomes 0700), so it is set again
  // explicitly.
  if (::fchmod(out.fd, 0755) != 0) return fail(fsutil::PathError("chmod", part, errno));
  for (;;) {
    const void* buf;
    size_t size;
    la_int64_t offset;
    int r = archive_read_data_block(ar.get(), &buf, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return fail(arError(archive).error());
    // Blocks carry their own offset, and a sparse member leaves gaps between them. Seeking first
    // keeps each block in its place, and the gaps read back as zeros.
    if (::lseek(out.fd, offset, SEEK_SET) < 0) return fail(fsutil::PathError("seek", part, errno));
    if (auto w = proc::WriteAll(out.fd, static_cast<const char*>(buf), size, part); !w) return fail(w.error());
  }
  // The rest of the archive is read too (an entry after the member, the
  // trailer, anything appended), so what was installed is what was checked.
  for (int r; (r = archive_read_next_header(ar.get(), &entry)) != ARCHIVE_EOF;) {
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return fail(arError(archive).error());
  }
  // Reads straight from the descriptor that libarchive was using, so it must come after the last
  // header call and before the digest is checked.
  if (auto d = src.drain(archive); !d) return fail(d.error());
  if (auto ok = digest.Check(); !ok) {
    return fail(base::Error(fmt::format("{}: {} (the archive changed after it was checked; refusing to install it)",
                                        a.Name, ok.error().message())));
  }
  // Sets the length from the header, since a sparse member may end in a hole for which no block
  // was written.
  if (::ftruncate(out.fd, member_size) != 0) return fail(fsutil::PathError("truncate", part, errno));
  if (auto c = proc::CommitPart(out.fd, part, dest); !c) return fail(c.error());
  return base::kOk;
}

// Brings the engine and both binaries to the versions of this build. Running it again is cheap, as
// binaries already in place are skipped, and archives still in the cache are verified instead of
// downloaded.
base::Status Installer::binaries(const base::Context& ctx) {
  std::string self;
  if (ORV_TRY(CopySelf(p.Engine(), &self))) {
    log.Infof("copy {} -> {}", self, p.Engine());
  } else {
    log.Infof("engine already at {}", p.Engine());
  }

  auto [ch, vec, ok] = ArtifactsFrom(artifactsTable.empty() ? builtArtifactsTable() : artifactsTable, facts.Arch);
  if (!ok) return base::Failf("no artifacts for {}", facts.Arch);

  std::optional<std::map<std::string, std::string>> versions = installedVersions(p);
  std::string cache = opt.CacheDir.empty() ? p.Cache() : opt.CacheDir;
  for (const Artifact* a : {&ch, &vec}) {
    std::string dest = (std::filesystem::path(p.OptBin()) / a->Dest).string();
    std::string version(versionOf(a->Dest));
    struct stat st;
    if (installedAt(p, *a, versions)) {
      log.Infof("{} {} already installed", a->Dest, version);
      continue;
    }
    std::string cached = (std::filesystem::path(cache) / a->Name).string();
    // A rehearsal does not start a download for an archive that is absent from the cache; one
    // already there goes through the same verification and extraction as in a real run.
    if (rehearsal && ::stat(cached.c_str(), &st) != 0) {
      log.Infof("rehearsal: not downloading {} (put it in {} to include it)", a->Name, cache);
      continue;
    }
    auto archive = ORV_TRY(Fetch(ctx, log, cache, *a));
    ORV_CHECK(ExtractMember(archive, dest, *a));
    // With no readable record the map starts empty here, at the first successful install.
    // Otherwise the entry is replaced and the others are carried over into the new file.
    if (!versions) versions.emplace();
    (*versions)[a->Dest] = version;
    log.Infof("installed {} {} at {}", a->Dest, version, dest);
  }
  // Still unset only when there was no usable record and both binaries were skipped, so no empty
  // versions file is written.
  if (!versions) return base::kOk;
  auto text = json::Marshal(*versions, {.indent = "  "});
  if (!text) return base::Fail(text.error());
  return sys.WriteFile(p.Versions(), *text, 0644, "", "");
}

}  // namespace orvanel::install
