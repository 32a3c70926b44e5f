// Sealed objects: what leaves the host for a backup target, encrypted and
// authenticated with the backup passphrase as one stream read front to back.
// A 49-byte header (magic, Argon2id salt and cost, nonce prefix), then the
// plaintext in 64 KiB chunks, each sealed with XChaCha20-Poly1305 under the
// nonce prefix and its number, its associated data saying whether it is the
// last. The sealed length follows from the plaintext's (SealedSize).
//
//   auto sealer = backup::NewSealer(passphrase);            // one per run
//   auto prefix = backup::NoncePrefix();                    // one per object
//   auto sealed = sealer->Reader(std::move(plain), *prefix);
//
//   backup::Opener opener(passphrase);                      // shared
//   auto plain = opener.Reader(std::move(sealed));          // ErrCannotOpen on a change
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/fsutil/stream.h"

namespace orvanel::backup {

inline constexpr base::Kind ErrNoPassphrase{"no_passphrase",
                                            "the backup is encrypted, and no backup passphrase was given",
                                            base::Category::kValidation};
inline constexpr base::Kind ErrCannotOpen{
    "cannot_open",
    "the encrypted object does not open: a wrong backup passphrase, or the object was changed or cut short",
    base::Category::kValidation};

struct SealParams {
  uint32_t Time = 0;
  uint32_t MemoryKiB = 0;
  uint8_t Threads = 0;
};

// What new sealers use; every object records its own.
inline SealParams DefaultSealParams{3, 65536, 4};

inline constexpr size_t kSealHeader = 49;
inline constexpr size_t kSealChunk = 65536;
inline constexpr size_t kSealTag = 16;
using Prefix = std::array<unsigned char, 16>;

// The sealed length of n plaintext bytes.
int64_t SealedSize(int64_t n);

// 16 random bytes; callers draw one per object.
base::Result<Prefix> NoncePrefix();

// What one run of sealed writes shares: the salt and the derived key.
class Sealer {
 public:
  // A reader of the sealed stream of plain, header first; errors show on
  // reading, and a source error is never followed by a partial chunk.
  std::unique_ptr<fsutil::stream::Stream> Reader(std::unique_ptr<fsutil::stream::Stream> plain,
                                                 const Prefix& prefix) const;

 private:
  friend base::Result<std::shared_ptr<Sealer>> newSealer(std::string_view, uint32_t, uint32_t, uint8_t);
  friend base::Result<std::shared_ptr<Sealer>> newSealerWithSalt(std::string_view, const SealParams&,
                                                                 const std::array<unsigned char, 16>&);
  std::array<unsigned char, 16> salt_{};
  SealParams params_;
  std::array<unsigned char, 32> key_{};
};

base::Result<std::shared_ptr<Sealer>> NewSealer(std::string_view passphrase);
base::Result<std::shared_ptr<Sealer>> newSealer(std::string_view passphrase, uint32_t time, uint32_t memory_kib,
                                                uint8_t threads);
// With a salt of the caller's: byte-exact output for tests.
base::Result<std::shared_ptr<Sealer>> newSealerWithSalt(std::string_view passphrase, const SealParams& params,
                                                        const std::array<unsigned char, 16>& salt);

// Whether the next 8 bytes are the magic; only peeks.
base::Result<bool> IsSealed(fsutil::stream::Lines& in);

// Opens sealed objects with one passphrase; safe to share.
class Opener {
 public:
  explicit Opener(std::string passphrase) : passphrase_(std::move(passphrase)) {}
  // Reads and checks the header, finds the key, and gives the plaintext.
  base::Result<std::unique_ptr<fsutil::stream::Stream>> Reader(std::unique_ptr<fsutil::stream::Stream> sealed);

 private:
  base::Result<std::array<unsigned char, 32>> key(const unsigned char* salt, const SealParams& p);

  const std::string passphrase_;
  std::mutex mu_;
  std::map<std::string, std::array<unsigned char, 32>> keys_;  // guarded by mu_, held across a derivation
};

}  // namespace orvanel::backup
