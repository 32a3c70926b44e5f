#include "internal/agentbuilds/builds.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <re2/re2.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "embedded/agent_dist.h"
#include "internal/base/text.h"
#include "internal/fsutil/fsutil.h"

namespace orvanel::agentbuilds {

namespace {

using fsutil::stream::Stream;

class dirFiles : public Files {
 public:
  explicit dirFiles(std::string dir) : dir_(std::move(dir)) {}
  base::Result<std::optional<int64_t>> Size(const std::string& name) const override {
    struct stat st {};
    std::string p = dir_ + "/" + name;
    if (::stat(p.c_str(), &st) != 0) {
      if (errno == ENOENT) return std::optional<int64_t>();
      return base::Failf("stat {}: {}", p, std::strerror(errno));
    }
    return std::optional<int64_t>(st.st_size);
  }
  base::Result<std::optional<std::string>> Read(const std::string& name) const override {
    auto text = fsutil::ReadFile(dir_ + "/" + name);
    if (!text) {
      if (Is(text.error(), fsutil::kErrNotExist)) return std::optional<std::string>();
      return base::Fail(text.error());
    }
    return std::optional<std::string>(std::move(*text));
  }
  base::Result<std::unique_ptr<Stream>> Open(const std::string& name) const override {
    auto f = fsutil::stream::File::Open(dir_ + "/" + name);
    if (!f) return base::Fail(f.error());
    return std::unique_ptr<Stream>(std::move(*f));
  }

 private:
  std::string dir_;
};

class bytesStream : public Stream {
 public:
  explicit bytesStream(std::string_view data) : data_(data) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    n = std::min(n, data_.size());
    std::memcpy(buf, data_.data(), n);
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
};

class carriedFiles : public Files {
 public:
  base::Result<std::optional<int64_t>> Size(const std::string& name) const override {
    const auto* f = dist::Find(name);
    if (!f) return std::optional<int64_t>();
    return std::optional<int64_t>(static_cast<int64_t>(f->data.size()));
  }
  base::Result<std::optional<std::string>> Read(const std::string& name) const override {
    const auto* f = dist::Find(name);
    if (!f) return std::optional<std::string>();
    return std::optional<std::string>(std::string(f->data));
  }
  base::Result<std::unique_ptr<Stream>> Open(const std::string& name) const override {
    const auto* f = dist::Find(name);
    if (!f) return base::Failf("open {}: file does not exist", name);
    return std::unique_ptr<Stream>(std::make_unique<bytesStream>(f->data));
  }
};

int position(std::string_view os, std::string_view arch) {
  for (size_t i = 0; i < std::size(kPlatforms); ++i) {
    if (kPlatforms[i].os == os && kPlatforms[i].arch == arch) return static_cast<int>(i);
  }
  return -1;
}

// The gzip decoder's output, counted and hashed; past raw_size, or at the
// end with another size or digest, the read fails.
class checked : public Stream {
 public:
  checked(std::unique_ptr<Stream> gz, Build want) : gz_(std::move(gz)), want_(std::move(want)) {
    md_ = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md_, EVP_sha256(), nullptr);
  }
  ~checked() override { EVP_MD_CTX_free(md_); }
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (failed_) return base::Fail(ErrMismatch);
    auto got = gz_->Read(buf, n);
    if (!got) return got;
    if (*got > 0) {
      EVP_DigestUpdate(md_, buf, *got);
      count_ += static_cast<int64_t>(*got);
      // The bytes go back with the failure only as far as the stream's form
      // allows: the caller sees the error before it can use them.
      if (count_ > want_.RawSize) return fail();
      return got;
    }
    if (count_ != want_.RawSize) return fail();
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(md_, sum, &len);
    if (base::HexEncode(std::string_view(reinterpret_cast<const char*>(sum), len)) != want_.SHA256) return fail();
    return size_t{0};
  }

 private:
  std::unexpected<base::Error> fail() {
    failed_ = true;
    return base::Fail(ErrMismatch);
  }
  std::unique_ptr<Stream> gz_;
  Build want_;
  EVP_MD_CTX* md_ = nullptr;
  int64_t count_ = 0;
  bool failed_ = false;
};

const RE2& fileForm() {
  static const RE2 re(R"(orvanel-agent-[a-z0-9]+-[a-z0-9]+(\.exe)?\.gz)");
  return re;
}
const RE2& shaForm() {
  static const RE2 re("[0-9a-f]{64}");
  return re;
}

}  // namespace

std::string SHA256Hex(std::string_view data) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), sum, &len, EVP_sha256(), nullptr);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(sum), len));
}

std::shared_ptr<const Files> DirFiles(std::string dir) { return std::make_shared<dirFiles>(std::move(dir)); }

base::Result<std::shared_ptr<const Set>> Open(std::shared_ptr<const Files> fs, std::string source) {
  auto fail = [&](std::string_view why) { return base::Failf("agent builds in {}: {}", source, why); };
  auto text = fs->Read("manifest.json");
  if (!text) return fail(text.error().message());
  if (!*text) return fail("open manifest.json: file does not exist");
  Manifest m;
  if (auto st = json::Unmarshal(**text, &m); !st) return fail("manifest.json: " + st.error().message());
  std::vector<int> seen;
  for (auto& b : m.Builds) {
    std::string p = b.OS + "/" + b.Arch;
    int at = position(b.OS, b.Arch);
    if (at < 0) return fail(p + " is not a platform the agent is built for");
    if (std::find(seen.begin(), seen.end(), at) != seen.end()) return fail(p + " is there twice");
    seen.push_back(at);
    if (!RE2::FullMatch(b.File, fileForm()) || !RE2::FullMatch(b.SHA256, shaForm()) || b.Size <= 0 || b.RawSize <= 0 ||
        b.Version.empty()) {
      return fail("the entry for " + p + " is not complete");
    }
    auto size = fs->Size(b.File);
    if (!size) return fail(size.error().message());
    if (!*size) return fail("stat " + b.File + ": file does not exist");
    if (**size != b.Size) return fail(fmt::format("{} is {} bytes, the manifest says {}", b.File, **size, b.Size));
    auto sig = fs->Read(b.File + ".sig");
    if (!sig) return fail(sig.error().message());
    if (*sig) {
      std::string_view t = base::TrimSpace(**sig);
      if (t.size() > 200 || t.find_first_of(" \t\r\n") != std::string_view::npos) {
        return fail(b.File + ".sig is not a signature");
      }
      b.Signature = std::string(t);
    }
  }
  std::stable_sort(m.Builds.begin(), m.Builds.end(),
                   [](const Build& a, const Build& b) { return position(a.OS, a.Arch) < position(b.OS, b.Arch); });
  return std::shared_ptr<const Set>(std::make_shared<Set>(std::move(fs), std::move(source), std::move(m)));
}

base::Result<std::shared_ptr<const Set>> Load(std::string_view dir) {
  if (!dir.empty()) return Open(DirFiles(std::string(dir)), "the directory " + std::string(dir));
  if (dist::All().empty()) return std::shared_ptr<const Set>(std::make_shared<Set>());
  return Open(std::make_shared<carriedFiles>(), "this engine's release");
}

base::Result<std::unique_ptr<Stream>> Set::Open(const Build& b) const {
  if (!fs_) return base::Failf("{}: no agent builds", b.File);
  auto f = fs_->Open(b.File);
  if (!f) return base::Fail(f.error());
  auto gz = fsutil::stream::Gzip::Open(std::move(*f));
  if (!gz) return base::Wrap(gz.error(), b.File);
  return std::unique_ptr<Stream>(std::make_unique<checked>(std::move(*gz), b));
}

base::Status Set::Verify(const Build& b) const {
  {
    std::lock_guard lock(mu_);
    if (auto it = verified_.find(b.File); it != verified_.end()) return it->second;
  }
  // Read outside the lock: two first checks may run at once, the last stays.
  base::Status result = base::kOk;
  auto r = Open(b);
  if (!r) {
    result = base::Wrap(r.error(), b.File);
  } else {
    std::vector<char> buf(64 * 1024);
    for (;;) {
      auto n = (*r)->Read(buf.data(), buf.size());
      if (!n) {
        result = base::Wrap(n.error(), b.File);
        break;
      }
      if (*n == 0) break;
    }
  }
  std::lock_guard lock(mu_);
  verified_[b.File] = result;
  return result;
}

std::pair<Build, bool> Find(const Set* s, std::string_view os, std::string_view arch) {
  if (s) {
    for (const auto& b : s->Builds()) {
      if (b.OS == os && b.Arch == arch) return {b, true};
    }
  }
  return {Build{}, false};
}

std::vector<Build> List(const Set* s) { return s ? s->Builds() : std::vector<Build>{}; }

std::string Source(const Set* s) { return s ? s->Source() : ""; }

}  // namespace orvanel::agentbuilds
