/*
 * Encrypts a plaintext stream and decrypts it again, one chunk at a time, as the consumer reads. A
 * sealer derives its key once and gives a copy to each reader it makes; an opener derives keys
 * from the headers it meets and caches them. In both stream classes Read drains a buffer of
 * finished bytes and, once that is empty, processes the next chunk or reports the stored error or
 * the end. The two directions must agree on header offsets, nonce layout and the last-chunk byte.
 */
#include "internal/backup/seal.h"

#include <argon2.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace orvanel::backup {

using fsutil::stream::Lines;
using fsutil::stream::Stream;

namespace {

constexpr std::string_view kMagic = "QVSEAL1\n";
constexpr size_t kSealedChunk = kSealChunk + kSealTag;
using Key = std::array<unsigned char, 32>;

// Needs 16 bytes at salt. The ranges are checked before Argon2 runs because an opener takes them
// from a header that nothing has authenticated yet; they cap the cost at 64 passes and 4 GiB. Four
// threads need at least 32 KiB.
base::Result<Key> deriveKey(std::string_view passphrase, const unsigned char* salt, const SealParams& p) {
  if (passphrase.empty()) return base::Fail(ErrNoPassphrase);
  if (p.Time < 1 || p.Time > 64 || p.Threads < 1 || p.MemoryKiB < 8u * p.Threads || p.MemoryKiB > 4194304u) {
    return base::Failf("the encrypted object's key parameters are out of range (time {}, memory {} KiB, threads {})",
                       p.Time, p.MemoryKiB, p.Threads);
  }
  Key key;
  int rc = argon2id_hash_raw(p.Time, p.MemoryKiB, p.Threads, passphrase.data(), passphrase.size(), salt, 16,
                             key.data(), key.size());
  if (rc != ARGON2_OK) return base::Failf("deriving the backup key: {}", argon2_error_message(rc));
  return key;
}

// Big-endian: 65536 in 4 bytes becomes 00 01 00 00.
void PutBE(unsigned char* p, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    p[i] = static_cast<unsigned char>(v & 0xff);
    v >>= 8;
  }
}

uint64_t GetBE(const unsigned char* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

// out must hold 24 bytes. Objects of one sealer share a key, so the prefix keeps their nonces
// apart, and the counter does so for the chunks within one object.
void Nonce(unsigned char* out, const Prefix& prefix, uint64_t counter) {
  std::memcpy(out, prefix.data(), prefix.size());
  PutBE(out + 16, counter, 8);
}

bool SodiumReady() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// Fills buf from in until it is full or the source ends.
base::Result<size_t> fill(Stream& in, char* buf, size_t n, bool* eof) {
  size_t got = 0;
  // A source that ends exactly at n leaves eof false, as the loop stops before the empty read.
  // Callers must look further to know whether a full chunk is the last.
  while (got < n) {
    size_t k = ORV_TRY(in.Read(buf + got, n - got));
    if (k == 0) {
      *eof = true;
      break;
    }
    got += k;
  }
  return got;
}

class sealReader : public Stream {
 public:
  sealReader(std::unique_ptr<Stream> src, const Key& key, const Prefix& prefix, std::string header)
      : src_(std::move(src)), key_(key), prefix_(prefix), pending_(std::move(header)) {
    for (auto& b : bufs_) b.data.resize(kSealChunk);
  }

  base::Result<size_t> Read(char* buf, size_t n) override {
    // The header is preloaded in pending_, so it goes out before the source is read. A failed seal
    // leaves pending_ drained, so the next turn returns the error.
    while (pos_ == pending_.size()) {
      if (err_) return base::Fail(*err_);
      if (done_) return size_t{0};
      if (auto st = seal(); !st) err_ = st.error();
    }
    size_t k = std::min(n, pending_.size() - pos_);
    std::memcpy(buf, pending_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  struct Chunk {
    std::vector<char> data;
    size_t fill = 0;
    bool eof = false;
  };

  base::Status readChunk(Chunk& c) {
    c.eof = false;
    c.fill = ORV_TRY(fill(*src_, c.data.data(), c.data.size(), &c.eof));
    return base::kOk;
  }

  // Reads one chunk ahead, since the tag also covers the last-chunk byte. Both reads come before
  // pending_ is changed, so a source error yields no output from this call.
  base::Status seal() {
    Chunk& cur = bufs_[cur_];
    Chunk& next = bufs_[1 - cur_];
    if (first_) {
      ORV_CHECK(readChunk(cur));
      first_ = false;
    }
    if (!cur.eof) ORV_CHECK(readChunk(next));
    // With 65536 bytes, cur is full with eof false and next comes back empty, so cur is last. With
    // 65537, next holds 1 byte and becomes the last chunk. An empty source gives one chunk that is
    // just a tag.
    bool last = cur.eof || (next.fill == 0 && next.eof);
    unsigned char nonce[24];
    Nonce(nonce, prefix_, counter_);
    unsigned char ad = last ? 1 : 0;
    pending_.resize(cur.fill + kSealTag);
    pos_ = 0;
    unsigned long long out_len = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(pending_.data()), &out_len,
                                               reinterpret_cast<const unsigned char*>(cur.data.data()), cur.fill,
                                               &ad, 1, nullptr, nonce, key_.data());
    ++counter_;
    if (last) {
      done_ = true;
    } else {
      cur_ = 1 - cur_;
    }
    return base::kOk;
  }

  std::unique_ptr<Stream> src_;
  Key key_;
  Prefix prefix_;
  std::string pending_;
  size_t pos_ = 0;
  Chunk bufs_[2];
  int cur_ = 0;
  uint64_t counter_ = 0;
  bool first_ = true, done_ = false;
  std::optional<base::Error> err_;
};

class openReader : public Stream {
 public:
  openReader(std::unique_ptr<Stream> src, std::unique_ptr<Lines> own, Lines* in, const Key& key,
             const Prefix& prefix)
      : src_(std::move(src)), own_(std::move(own)), in_(in), key_(key), prefix_(prefix), chunk_(kSealedChunk) {}

  base::Result<size_t> Read(char* buf, size_t n) override {
    while (pos_ == plain_.size()) {
      if (err_) return base::Fail(*err_);
      if (done_) return size_t{0};
      if (auto st = open(); !st) err_ = st.error();
    }
    size_t k = std::min(n, plain_.size() - pos_);
    std::memcpy(buf, plain_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  base::Status open() {
    bool eof = false;
    size_t got = ORV_TRY(fill(*in_, chunk_.data(), chunk_.size(), &eof));
    // Even an empty chunk carries a tag, so fewer bytes mean a cut object. The check also keeps
    // the subtraction below from wrapping.
    if (got < kSealTag) return base::Fail(ErrCannotOpen);
    bool last = eof;
    if (!eof) {
      auto peek = ORV_TRY(in_->Peek(1));
      // A full chunk with nothing after it is the last. If the object was cut at a chunk boundary,
      // this gives 1 where the sealer used 0, and the tag fails.
      last = peek.empty();
    }
    unsigned char nonce[24];
    Nonce(nonce, prefix_, counter_);
    unsigned char ad = last ? 1 : 0;
    plain_.resize(got - kSealTag);
    pos_ = 0;
    unsigned long long out_len = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain_.data()), &out_len,
                                                   nullptr, reinterpret_cast<const unsigned char*>(chunk_.data()),
                                                   got, &ad, 1, nonce, key_.data()) != 0) {
      // Leaves nothing for Read to hand out, so it returns the error.
      plain_.clear();
      return base::Fail(ErrCannotOpen);
    }
    ++counter_;
    if (last) done_ = true;
    return base::kOk;
  }

  // Declared before own_, which may read from it, so it is destroyed after own_. in_ points at the
  // object held by one of the two.
  std::unique_ptr<Stream> src_;
  std::unique_ptr<Lines> own_;
  Lines* in_;
  Key key_;
  Prefix prefix_;
  std::vector<char> chunk_;
  std::string plain_;
  size_t pos_ = 0;
  uint64_t counter_ = 0;
  bool done_ = false;
  std::optional<base::Error> err_;
};

}  // namespace

int64_t SealedSize(int64_t n) {
  // Rounds up to whole chunks, with one even for empty input: 65537 bytes take 2 chunks, so 65537
  // + 32 + 49 = 65618.
  int64_t chunks = std::max<int64_t>(1, (n + static_cast<int64_t>(kSealChunk) - 1) / static_cast<int64_t>(kSealChunk));
  return n + static_cast<int64_t>(kSealTag) * chunks + static_cast<int64_t>(kSealHeader);
}

base::Result<Prefix> NoncePrefix() {
  if (!SodiumReady()) return base::Fail("the system's random source is not available");
  Prefix p;
  randombytes_buf(p.data(), p.size());
  return p;
}

base::Result<std::shared_ptr<Sealer>> newSealerWithSalt(std::string_view passphrase, const SealParams& params,
                                                        const std::array<unsigned char, 16>& salt) {
  if (!SodiumReady()) return base::Fail("the system's random source is not available");
  auto s = std::shared_ptr<Sealer>(new Sealer());
  s->salt_ = salt;
  s->params_ = params;
  s->key_ = ORV_TRY(deriveKey(passphrase, salt.data(), params));
  return s;
}

base::Result<std::shared_ptr<Sealer>> newSealer(std::string_view passphrase, uint32_t time, uint32_t memory_kib,
                                                uint8_t threads) {
  if (!SodiumReady()) return base::Fail("the system's random source is not available");
  // A fresh salt gives each sealer its own key even under the same passphrase.
  std::array<unsigned char, 16> salt;
  randombytes_buf(salt.data(), salt.size());
  return newSealerWithSalt(passphrase, SealParams{time, memory_kib, threads}, salt);
}

base::Result<std::shared_ptr<Sealer>> NewSealer(std::string_view passphrase) {
  return newSealer(passphrase, DefaultSealParams.Time, DefaultSealParams.MemoryKiB, DefaultSealParams.Threads);
}

// Offsets: magic 0, salt 8, time 24, memory 28, threads 32, prefix 33, end 49. The header has no
// tag of its own, but salt and costs feed the key and the prefix feeds the nonce, so a change
// there makes the chunks fail to open.
std::unique_ptr<Stream> Sealer::Reader(std::unique_ptr<Stream> plain, const Prefix& prefix) const {
  std::string header(kSealHeader, '\0');
  auto* h = reinterpret_cast<unsigned char*>(header.data());
  std::memcpy(h, kMagic.data(), kMagic.size());
  std::memcpy(h + 8, salt_.data(), salt_.size());
  PutBE(h + 24, params_.Time, 4);
  PutBE(h + 28, params_.MemoryKiB, 4);
  h[32] = params_.Threads;
  std::memcpy(h + 33, prefix.data(), prefix.size());
  return std::make_unique<sealReader>(std::move(plain), key_, prefix, std::move(header));
}

base::Result<bool> IsSealed(Lines& in) {
  auto head = ORV_TRY(in.Peek(kMagic.size()));
  return head == kMagic;
}

// A second caller with the same salt and costs waits on the lock and then finds the key instead of
// repeating the costly work. A failed derivation returns before the insert and is not cached.
base::Result<std::array<unsigned char, 32>> Opener::key(const unsigned char* salt, const SealParams& p) {
  if (passphrase_.empty()) return base::Fail(ErrNoPassphrase);
  std::string id;
  for (int i = 0; i < 16; ++i) id += fmt::format("{:02x}", salt[i]);
  id += fmt::format("/{}/{}/{}", p.Time, p.MemoryKiB, p.Threads);
  std::lock_guard<std::mutex> lock(mu_);
  if (auto it = keys_.find(id); it != keys_.end()) return it->second;
  Key k = ORV_TRY(deriveKey(passphrase_, salt, p));
  keys_.emplace(id, k);
  return k;
}

base::Result<std::unique_ptr<Stream>> Opener::Reader(std::unique_ptr<Stream> sealed) {
  if (!SodiumReady()) return base::Fail("the system's random source is not available");
  std::unique_ptr<Lines> own;
  auto* in = dynamic_cast<Lines*>(sealed.get());
  // A stream that is already a large enough Lines is used directly; otherwise one is wrapped
  // around it, as open() needs Peek.
  if (!in || in->Size() < kSealedChunk + 1) {
    own = std::make_unique<Lines>(*sealed, kSealedChunk + 1);
    in = own.get();
  }
  unsigned char h[kSealHeader];
  bool eof = false;
  auto got = fill(*in, reinterpret_cast<char*>(h), sizeof h, &eof);
  if (!got) return base::Wrap(got.error(), "reading the encrypted object's header");
  if (*got < sizeof h) {
    return base::Failf("reading the encrypted object's header: {}", *got == 0 ? "EOF" : "unexpected EOF");
  }
  if (std::memcmp(h, kMagic.data(), kMagic.size()) != 0) return base::Fail("not an encrypted backup object");
  SealParams p{static_cast<uint32_t>(GetBE(h + 24, 4)), static_cast<uint32_t>(GetBE(h + 28, 4)), h[32]};
  // A wrong passphrase passes here and shows only when the first chunk is read.
  Key k = ORV_TRY(key(h + 8, p));
  Prefix prefix;
  std::memcpy(prefix.data(), h + 33, prefix.size());
  return std::unique_ptr<Stream>(std::make_unique<openReader>(std::move(sealed), std::move(own), in, k, prefix));
}

}  // namespace orvanel::backup
