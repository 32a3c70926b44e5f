/*
 * Keeps releases on disk, one directory per version, and finds the binary inside an upload. Put
 * verifies the manifest, copies the binary into a hidden work directory while hashing it, compares
 * the sum with the signed one, and only then renames the directory into place. On the way back,
 * Open verifies the manifest again and hashes the binary through the descriptor it returns, while
 * Read and List only parse the records. Unpack checks no signature; ParseManifest does that for
 * manifest text. OpenFile owns descriptors, and removeAll clears up directories on early returns.
 */
#include "internal/release/stage.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>

#include <absl/strings/ascii.h>
#include <absl/strings/str_join.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "internal/fsutil/fsutil.h"
#include "internal/release/explain.h"

namespace orvanel::release {

namespace {

// The most a binary may hold is 1 GiB and the most manifest text taken from a tarball is 4 MiB;
// copying and hashing go in pieces of 256 KiB.
constexpr int64_t kMaxBinary = int64_t{1} << 30;
constexpr size_t kMaxManifest = size_t{4} << 20;
constexpr size_t kPiece = size_t{256} << 10;

// Gives two digits per byte, so 8 bytes make 16 digits. A short or interrupted getrandom is asked
// again for the rest.
std::string randomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  size_t got = 0;
  while (got < bytes) {
    ssize_t n = ::getrandom(raw.data() + got, bytes - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  return base::HexEncode(raw);
}

// SHA-256 over the bytes given to it, in pieces.
class hasher {
 public:
  hasher() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~hasher() { EVP_MD_CTX_free(ctx_); }
  // Two copies would free the same context.
  hasher(const hasher&) = delete;
  hasher& operator=(const hasher&) = delete;
  void add(std::string_view b) { EVP_DigestUpdate(ctx_, b.data(), b.size()); }
  // Finishes the digest, so it is called once, after the last add.
  std::string hex() {
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, sum, &len);
    return base::HexEncode(std::string_view(reinterpret_cast<const char*>(sum), len));
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Used on directories: fsync of a file keeps its contents, but its name in the directory needs a
// sync of the directory itself.
base::Status syncPath(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return base::Fail(fsutil::PathError("open", path, errno));
  OpenFile f(fd, path);
  if (::fsync(fd) != 0) return base::Fail(fsutil::PathError("sync", path, errno));
  return base::kOk;
}

// Removes a directory tree when it goes, unless kept.
struct removeAll {
  // Clearing the path keeps the tree. A temporary removeAll{p} removes p at the end of its own
  // statement.
  std::string path;
  ~removeAll() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

// Holds the hook that Put calls just before its rename; empty unless a test sets one.
std::function<void(const std::string&)>& beforeRename() {
  static std::function<void(const std::string&)> fn;
  return fn;
}

// If indenting fails, the record is written on one line instead.
std::string recordText(const Staged& s) {
  auto text = json::Marshal(s);
  auto indented = json::Indent(*text, "", "  ");
  return (indented ? *indented : *text) + "\n";
}

}  // namespace

void BeforeRenameForTesting(std::function<void(const std::string& work)> fn) { beforeRename() = std::move(fn); }

OpenFile& OpenFile::operator=(OpenFile&& o) noexcept {
  // Without this test, moving an object onto itself would close the descriptor it is meant to
  // keep.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    // Leaves one owner, so the descriptor is closed once.
    o.fd_ = -1;
  }
  return *this;
}

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

base::Status OpenFile::Close() {
  int fd = fd_;
  // Given up before the close, even if that fails: the number may already belong to another file,
  // and the destructor must not close it again. A second Close does nothing and succeeds.
  fd_ = -1;
  if (fd >= 0 && ::close(fd) != 0) return base::Fail(fsutil::PathError("close", path_, errno));
  return base::kOk;
}

// Joins the version in without checking it. Put verifies the manifest before it gets here, and
// Read first refuses what ValidVersion does not take.
std::string Staging::Path(std::string_view version) const { return Dir + "/" + std::string(version); }
std::string Staging::Binary(std::string_view version) const { return Path(version) + "/orvanel"; }

// Makes an empty file that only its owner can open; O_EXCL fails if the name exists rather than
// opening what is there. Closing does not delete the file, so removing it is left to the caller.
base::Result<OpenFile> Staging::Temp() const {
  ORV_CHECK(fsutil::MkdirAllOwned(Dir, 0755));
  std::string path = Dir + "/.incoming-" + randomHex(8);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(fsutil::PathError("open", path, errno));
  return OpenFile(fd, path);
}

base::Result<Staged> Staging::Put(fsutil::stream::Stream& in, std::string_view arch, std::string_view source,
                                  const release::Manifest& m, std::string_view actor, absl::Time now) const {
  // Comes first because the manifest's version becomes part of a path and its sum decides below
  // whether the binary is kept. No byte of the input is read before this.
  ORV_CHECK(m.Verify());
  std::string want = BinaryName(arch);
  const release::File* entry = m.File(want);
  if (entry == nullptr) return base::Failf("release {} has no {}: this host is {}", m.Version, want, arch);
  ORV_CHECK(fsutil::MkdirAllOwned(Dir, 0755));
  // The mode given to a mkdir is narrowed by the umask, and a directory that already exists keeps
  // its own, so the mode is set outright.
  if (::chmod(Dir.c_str(), 0755) != 0) return base::Fail(fsutil::PathError("chmod", Dir, errno));

  // Lies inside Dir so that the later rename stays on one file system. The leading dot keeps it
  // from being a version name, so List passes over an unfinished one.
  std::string work = Dir + "/." + m.Version + "-" + randomHex(4);
  if (::mkdir(work.c_str(), 0755) != 0) return base::Fail(fsutil::PathError("mkdir", work, errno));
  // Set up only after mkdir succeeded, so a directory made by someone else under that name is not
  // removed. From here on a failing return takes the work directory with it.
  removeAll cleanup{work};
  std::string exe = work + "/orvanel";
  int fd = ::open(exe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
  if (fd < 0) return base::Fail(fsutil::PathError("open", exe, errno));
  OpenFile out(fd, exe);
  if (::fchmod(fd, 0700) != 0) return base::Fail(fsutil::PathError("chmod", exe, errno));

  hasher h;
  int64_t count = 0, synced = 0;
  std::string buf(kPiece, '\0');
  while (count <= kMaxBinary) {
    // Allows one byte beyond the limit, to tell a file of exactly 1 GiB from a larger one. At
    // count = 2^30 one more byte is asked for; if it comes, the loop ends and the size check below
    // refuses the file.
    size_t most = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), kMaxBinary + 1 - count));
    auto n = in.Read(buf.data(), most);
    if (!n) return base::Fail(std::move(n).error());
    if (*n == 0) break;
    std::string_view piece(buf.data(), *n);
    if (int err = fsutil::WriteFully(fd, piece); err != 0) return base::Fail(fsutil::PathError("write", exe, err));
    h.add(piece);
    count += static_cast<int64_t>(*n);
    // Writeback starts while the rest is still hashed, so the sync below
    // waits for little.
    if (count - synced >= (int64_t{8} << 20)) {
      ::sync_file_range(fd, synced, count - synced, SYNC_FILE_RANGE_WRITE);
      synced = count;
    }
  }
  // On disk before the rename: a power loss never leaves <version>/ with
  // an empty executable.
  if (::fsync(fd) != 0) return base::Fail(fsutil::PathError("sync", exe, errno));
  // Closed by hand because the destructor drops the error a close may give.
  ORV_CHECK(out.Close());
  if (count > kMaxBinary) return base::Fail("the file is larger than a release's binary is");
  std::string got = h.hex();
  // A manifest may spell its sums in upper case, so the signed sum is lowered before it is
  // compared.
  std::string signed_sum = absl::AsciiStrToLower(entry->SHA256);
  if (got != signed_sum) {
    ChecksumError e;
    e.Version = m.Version;
    e.Name = want;
    e.Got = got;
    e.Want = signed_sum;
    return base::Fail(ErrorOf(std::move(e)));
  }

  Staged rec{.Manifest = m, .Arch = std::string(arch), .File = want, .SHA256 = got, .Size = count,
             .At = now, .Source = std::string(source), .Actor = std::string(actor)};
  ORV_CHECK(fsutil::WriteAtomic(work + "/release.json", recordText(rec), 0644));
  // The work directory is synced for the names of the two files in it, then Dir for the name of
  // the work directory itself.
  ORV_CHECK(syncPath(work, O_RDONLY | O_DIRECTORY));
  ORV_CHECK(syncPath(Dir, O_RDONLY | O_DIRECTORY));

  // Everything is written and synced by now but nothing is visible under the version, which lets a
  // test act at this point.
  if (auto& hook = beforeRename()) hook(work);
  std::string path = Path(m.Version);
  // Set after the record was written; Read works the path out again from the version.
  rec.Binary = Binary(m.Version);
  std::string aside;
  struct stat st;
  // lstat does not follow a link, so a dangling one under this name still counts as present.
  if (::lstat(path.c_str(), &st) == 0) {
    // The older copy and the new one trade places in one step, so a reader
    // or a crash finds one whole copy or the other, never none; the older is
    // then under the work directory's name, which cleanup removes.
    if (::renameat2(AT_FDCWD, work.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
      (void)syncPath(Dir, O_RDONLY | O_DIRECTORY);
      return rec;
    }
    // EINVAL is what a file system without the flag answers, ENOSYS a kernel without the call.
    // Other errors end here with the older copy still in place.
    if (errno != EINVAL && errno != ENOSYS) return base::Fail(fsutil::PathError("rename", work, errno));
    // A file system without the exchange: the older copy is moved aside, not
    // removed, until the new one is in its place.
    aside = Dir + "/.old-" + randomHex(4);
    if (::rename(path.c_str(), aside.c_str()) != 0) return base::Fail(fsutil::PathError("rename", path, errno));
  }
  if (::rename(work.c_str(), path.c_str()) != 0) {
    // Saved first, because the rename back may overwrite errno.
    int err = errno;
    // Another stager put the version in place meanwhile: theirs stays.
    if (!aside.empty() && ::rename(aside.c_str(), path.c_str()) != 0) removeAll{aside};
    return base::Fail(fsutil::PathError("rename", work, err));
  }
  // The work directory now bears the version's name, so there is nothing left to clean up.
  cleanup.path.clear();
  if (!aside.empty()) removeAll{aside};
  (void)syncPath(Dir, O_RDONLY | O_DIRECTORY);
  return rec;
}

// Parses the record but checks neither the signature nor the binary; Open does both. The version
// is checked before it goes into a path, so "../x" is refused without touching the disk.
base::Result<Staged> Staging::Read(std::string_view version) const {
  if (!ValidVersion(version)) return base::Failf("{} is not a release version", base::Quote(version));
  std::string path = Path(version) + "/release.json";
  auto text = fsutil::ReadFile(path);
  if (!text) {
    if (text.error().Is(fsutil::kErrNotExist)) return base::Failf("release {} is not staged on this host", version);
    return base::Fail(std::move(text).error());
  }
  Staged rec;
  if (auto st = json::Unmarshal(*text, &rec); !st) return base::Wrap(std::move(st).error(), path);
  rec.Binary = Binary(version);
  return rec;
}

// Does the full check of Open, hashing the whole binary, and then lets the descriptor close.
base::Result<Staged> Staging::Get(std::string_view version) const {
  auto opened = ORV_TRY(Open(version));
  return std::move(opened.first);
}

base::Result<std::pair<Staged, OpenFile>> Staging::Open(std::string_view version) const {
  Staged rec = ORV_TRY(Read(version));
  // A signature shows that a manifest is genuine, not that it lies in the right directory: a valid
  // 1.8.0 record under 1.9.0 would pass Verify.
  if (rec.Manifest.Version != version) {
    return base::Failf("the record under {} is release {}", version, rec.Manifest.Version);
  }
  // Verify includes the expiry, so a release staged in time can still fail to open later.
  ORV_CHECK(rec.Manifest.Verify());
  const release::File* f = rec.Manifest.File(rec.File);
  if (f == nullptr || absl::AsciiStrToLower(f->SHA256) != rec.SHA256) {
    return base::Failf("release {}'s record names a file its manifest does not sign", version);
  }
  int fd = ::open(rec.Binary.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(fsutil::PathError("open", rec.Binary, errno));
  OpenFile file(fd, rec.Binary);
  // Hashes the same descriptor that is returned, so replacing the file at that path afterwards
  // does not change what the caller holds. fdSum leaves the offset alone, so the caller reads from
  // the start.
  std::string sum = ORV_TRY(fdSum(fd, rec.Binary)).first;
  if (sum != rec.SHA256) {
    return base::Failf("the staged binary of {} changed since it was staged (SHA-256 {}, signed {}); stage it again",
                       version, sum, rec.SHA256);
  }
  return std::pair{std::move(rec), std::move(file)};
}

// A Dir that does not exist gives an empty list, not an error, and entries whose record cannot be
// read are left out.
base::Result<std::vector<Staged>> Staging::List() const {
  std::vector<Staged> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(Dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    return base::Fail(fsutil::PathError("open", Dir, ec.value()));
  }
  for (const auto& e : it) {
    std::string name = e.path().filename().string();
    std::error_code sec;
    // is_directory follows links, so a link to a directory has to be ruled out separately.
    if (!e.is_directory(sec) || e.is_symlink(sec) || !ValidVersion(name)) continue;
    if (auto rec = Read(name)) out.push_back(std::move(*rec));
  }
  // The arguments to Less are swapped, which puts the newest first; Prune counts on that order.
  std::sort(out.begin(), out.end(),
            [](const Staged& a, const Staged& b) { return Less(b.Manifest.Version, a.Manifest.Version); });
  return out;
}

// Versions in keep do not use up the count. With n = 2, keep = {1.8.0} and 1.9.0, 1.8.0, 1.7.0 and
// 1.6.0 staged, 1.9.0 and 1.7.0 are counted and stay, and 1.6.0 goes. If listing fails, nothing is
// removed.
void Staging::Prune(int n, const std::vector<std::string>& keep) const {
  auto all = List();
  if (!all) return;
  int counted = 0;
  for (const auto& rec : *all) {
    if (std::find(keep.begin(), keep.end(), rec.Manifest.Version) != keep.end()) continue;
    if (++counted > n) removeAll{Path(rec.Manifest.Version)};
  }
}

base::Result<std::pair<OpenFile, struct stat>> OpenRegular(const std::string& base,
                                                           const std::vector<std::string>& components) {
  // O_PATH gives a descriptor that serves only as the starting point for the lookup; it closes on
  // return, while the file's own descriptor goes to the caller.
  int dirfd = ::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return base::Fail(fsutil::PathError("open", base, errno));
  OpenFile dir(dirfd, base);
  struct stat st;
  int fd = ORV_TRY(fsutil::OpenRegularIn(dirfd, base, components, &st));
  return std::pair<OpenFile, struct stat>(OpenFile(fd, base + "/" + absl::StrJoin(components, "/")), st);
}

namespace {

struct archiveCloser {
  struct archive* a;
  ~archiveCloser() { archive_read_free(a); }
};

// Gives the last path component, so "./orvanel-1.9.0/orvanel" becomes "orvanel"; trailing slashes
// are dropped first.
std::string baseName(std::string_view name) {
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  size_t slash = name.rfind('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

base::Error archiveError(struct archive* a) {
  const char* why = archive_error_string(a);
  return base::Error(fmt::format("the tarball: {}", why ? why : "it does not read"));
}

}  // namespace

// Tells the kind by the first bytes. For an ELF binary the result's fd is input itself, and dest
// and room are not used; for a tarball it is dest, holding the unpacked binary. No descriptor is
// opened or closed here, so both stay the caller's.
base::Result<Unpacked> Unpack(int input, std::string_view arch, int dest,
                              const std::function<base::Status(int64_t size)>& room) {
  unsigned char head[4];
  size_t got = 0;
  // A read may give fewer than four bytes, so it goes on until the head is full or the input ends.
  while (got < sizeof head) {
    ssize_t n = ::read(input, head + got, sizeof head - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return base::Fail(fsutil::PathError("read", "the upload", errno).Wrapped("the upload is too short to be a release"));
    }
    if (n == 0) return base::Fail("the upload is too short to be a release: unexpected EOF");
    got += static_cast<size_t>(n);
  }
  // Back to the start, since the four bytes belong to the binary or to the gzip stream.
  if (::lseek(input, 0, SEEK_SET) != 0) return base::Fail(fsutil::PathError("seek", "the upload", errno));
  if (head[0] == 0x7f && head[1] == 'E' && head[2] == 'L' && head[3] == 'F') {
    return Unpacked{.fd = input, .manifest = std::nullopt, .kind = "binary"};
  }
  std::string want = BinaryName(arch);
  if (head[0] != 0x1f || head[1] != 0x8b) {
    return base::Failf("the upload is neither a Linux binary nor a .tar.gz: upload {} as the release lists it, or a "
                       "tarball that holds it",
                       want);
  }
  struct archive* a = archive_read_new();
  archiveCloser closer{a};
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  if (archive_read_open_fd(a, input, 64 << 10) != ARCHIVE_OK) return base::Fail(archiveError(a));
  Unpacked out{.fd = -1, .manifest = std::nullopt, .kind = "tarball"};
  bool taken = false;
  std::string buf(kPiece, '\0');
  for (;;) {
    struct archive_entry* e = nullptr;
    int r = archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return base::Fail(archiveError(a));
    // Regular files only; a hard link names another member's bytes.
    if (archive_entry_filetype(e) != AE_IFREG || archive_entry_hardlink(e) != nullptr) continue;
    const char* raw = archive_entry_pathname(e);
    std::string full = raw ? raw : "";
    std::string name = baseName(full);
    // Only the last path component is compared, and the first match wins; a later file of either
    // name is not unpacked.
    if (!taken && (name == want || name == "orvanel")) {
      if (dest < 0) return base::Fail("no place to unpack the tarball's binary");
      int64_t size = archive_entry_size(e);
      if (size > kMaxBinary) return base::Failf("{} in the tarball is larger than a release's binary is", full);
      // The caller hears the size before the first byte is written and can refuse by returning an
      // error.
      if (room) ORV_CHECK(room(size));
      int64_t copied = 0;
      for (;;) {
        la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
        if (n < 0) return base::Fail(archiveError(a));
        if (n == 0) break;
        size_t keep = static_cast<size_t>(std::min<int64_t>(n, kMaxBinary - copied));
        if (int err = fsutil::WriteFully(dest, std::string_view(buf.data(), keep)); err != 0) {
          return base::Fail(fsutil::PathError("write", "the unpacked binary", err));
        }
        copied += static_cast<int64_t>(keep);
        if (copied >= kMaxBinary) break;
      }
      // Rewound so that the caller reads the binary from its beginning.
      if (::lseek(dest, 0, SEEK_SET) != 0) return base::Fail(fsutil::PathError("seek", "the unpacked binary", errno));
      taken = true;
      // Goes on after the binary, as the manifest may come later in the tarball.
      continue;
    }
    if (!out.manifest && (name == "release.json" || (name.size() > 12 && name.ends_with(".release.json")))) {
      std::string text;
      for (;;) {
        la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
        if (n < 0) return base::Fail(archiveError(a));
        if (n == 0) break;
        // Takes no more than what is left of the 4 MiB, so the subtraction cannot go below zero.
        text.append(buf.data(), std::min(static_cast<size_t>(n), kMaxManifest - text.size()));
        if (text.size() >= kMaxManifest) break;
      }
      out.manifest = std::move(text);
    }
  }
  // The binary is required, while a missing manifest just leaves that field empty.
  if (!taken) return base::Failf("the tarball holds no {}", want);
  out.fd = dest;
  return out;
}

base::Result<std::pair<std::string, int64_t>> FileSum(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(fsutil::PathError("open", path, errno));
  OpenFile f(fd, path);
  return fdSum(fd, path);
}

// Reads with pread at its own count, from offset 0, so the descriptor's position neither matters
// nor moves. Gives the sum and the number of bytes hashed.
base::Result<std::pair<std::string, int64_t>> fdSum(int fd, const std::string& path) {
  hasher h;
  int64_t size = 0;
  std::string buf(kPiece, '\0');
  for (;;) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(fsutil::PathError("read", path, errno));
    if (n == 0) break;
    h.add(std::string_view(buf.data(), static_cast<size_t>(n)));
    size += n;
  }
  return std::pair{h.hex(), size};
}

base::Result<release::Manifest> ParseManifest(std::string_view bytes) {
  release::Manifest m;
  if (auto st = json::Unmarshal(bytes, &m); !st) {
    return base::Wrap(std::move(st).error(), "the manifest is not a release manifest");
  }
  // The caller gets a manifest only if it verifies; the errors of Verify pass through unwrapped,
  // so their kind can still be tested.
  ORV_CHECK(m.Verify());
  return m;
}

}  // namespace orvanel::release
