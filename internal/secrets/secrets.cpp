#include "internal/secrets/secrets.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <sodium.h>

#include "internal/base/text.h"
#include "internal/fsutil/fsutil.h"

namespace orvanel::secrets {

namespace {

constexpr size_t kNonceSize = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr size_t kTagSize = crypto_aead_xchacha20poly1305_ietf_ABYTES;
static_assert(kNonceSize == 24 && kTagSize == 16);
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == kKeySize);

void InitSodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();
  });
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Go's url escaping of user information.

bool Unescape(std::string_view s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) return false;
    out.push_back(static_cast<char>(HexValue(s[i + 1]) << 4 | HexValue(s[i + 2])));
    i += 2;
  }
  return true;
}

}  // namespace

std::string EscapeUserinfo(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '.' || c == '~' || c == '$' || c == '&' || c == '+' ||
                c == ',' || c == ';' || c == '=';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

Key Key::FromBytes(std::span<const uint8_t, kKeySize> bytes) {
  auto* raw = new std::array<uint8_t, kKeySize>;
  std::copy(bytes.begin(), bytes.end(), raw->begin());
  Key k;
  k.bytes_ = std::shared_ptr<const std::array<uint8_t, kKeySize>>(
      raw, [](const std::array<uint8_t, kKeySize>* p) {
        sodium_memzero(const_cast<uint8_t*>(p->data()), p->size());
        delete p;
      });
  return k;
}

Key Key::Refused(std::string why) {
  Key k;
  k.why_ = std::make_shared<const std::string>(std::move(why));
  return k;
}

bool IsSealed(std::string_view text) { return text.starts_with(kSealedPrefix); }

base::Result<std::string> Key::Seal(std::string_view label, std::string_view plain) const {
  if (plain.empty() || IsSealed(plain)) return std::string(plain);
  if (!present() && why_) {
    return std::unexpected(base::Error(
        kErrNoMasterKey, fmt::format("the master key was refused ({}), so the secret cannot be stored", *why_)));
  }
  if (!present()) return base::Fail(kErrNoMasterKey);
  InitSodium();
  std::string sealed(kNonceSize + plain.size() + kTagSize, '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  randombytes_buf(out, kNonceSize);
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      out + kNonceSize, &len, reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
      reinterpret_cast<const unsigned char*>(label.data()), label.size(), nullptr, out,
      bytes_->data());
  return std::string(kSealedPrefix) + base::Base64Encode(sealed, base::Base64::kRawURL);
}

base::Result<std::string> Key::Open(std::string_view label, std::string_view stored) const {
  if (!IsSealed(stored)) return std::string(stored);
  if (!present() && why_) {
    return std::unexpected(base::Error(
        kErrValueEncrypted, fmt::format("the value is encrypted with the master key, which was refused ({})", *why_)));
  }
  if (!present()) return base::Fail(kErrValueEncrypted);
  auto raw = base::Base64Decode(stored.substr(kSealedPrefix.size()), base::Base64::kRawURL);
  if (!raw) return base::Wrap(raw.error(), "a sealed value is not valid base64");
  if (raw->size() < kNonceSize + kTagSize) return base::Fail("a sealed value is too short");
  InitSodium();
  const auto* in = reinterpret_cast<const unsigned char*>(raw->data());
  std::string plain(raw->size() - kNonceSize - kTagSize, '\0');
  unsigned long long len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          reinterpret_cast<unsigned char*>(plain.data()), &len, nullptr, in + kNonceSize,
          raw->size() - kNonceSize, reinterpret_cast<const unsigned char*>(label.data()),
          label.size(), in, bytes_->data()) != 0) {
    return base::Fail(
        "a sealed value does not open with this master key: the key changed, or the value was "
        "altered or moved");
  }
  plain.resize(len);
  return plain;
}

base::Result<std::string> Key::OpenURL(std::string_view url) const {
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return std::string(url);
  }
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::string(url);
  size_t auth = sep + 3;
  size_t end = url.find_first_of("/?#", auth);
  std::string_view authority = url.substr(auth, end == std::string_view::npos ? url.npos : end - auth);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string_view info = authority.substr(0, at);
  size_t colon = info.find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string user, password;
  if (!Unescape(info.substr(0, colon), user) || !Unescape(info.substr(colon + 1), password)) {
    return std::string(url);
  }
  if (!IsSealed(password)) return std::string(url);
  auto plain = ORV_TRY(Open(kLabelClickHousePassword, password));
  std::string out(url.substr(0, auth));
  out += EscapeUserinfo(user) + ":" + EscapeUserinfo(plain);
  out += url.substr(auth + at);
  return out;
}

namespace {

// One variable's value with its sealed part opened: a URL's password, or the
// whole value.
base::Result<std::string> RevealValue(const Key& key, std::string_view label, const std::string& value) {
  if (value.find("://") != std::string::npos) return key.OpenURL(value);
  if (IsSealed(value)) return key.Open(label, value);
  return value;
}

}  // namespace

base::Status Key::RevealEnv(std::string_view label, std::span<const std::string> names) const {
  for (const auto& name : names) {
    const char* v = std::getenv(name.c_str());
    std::string value = v ? v : "";
    auto out = RevealValue(*this, label, value);
    if (!out) return base::Wrap(out.error(), name);
    if (*out != value && setenv(name.c_str(), out->c_str(), 1) != 0) {
      return base::Failf("setenv {}: {}", name, base::ErrnoText(errno));
    }
  }
  return base::kOk;
}

base::Status Key::RevealEnv(std::string_view label, std::map<std::string, std::string>& env) const {
  for (auto& [name, value] : env) {
    auto out = RevealValue(*this, label, value);
    if (!out) return base::Wrap(out.error(), name);
    value = std::move(*out);
  }
  return base::kOk;
}

base::Result<Key> Parse(std::string_view text) {
  auto raw = base::HexDecode(base::TrimASCIISpace(text));
  if (!raw) return base::Wrap(raw.error(), "not a hex key");
  if (raw->size() != kKeySize) {
    return base::Failf("a key is {} bytes, this one is {}", kKeySize, raw->size());
  }
  auto k = Key::FromBytes(std::span<const uint8_t, kKeySize>(
      reinterpret_cast<const uint8_t*>(raw->data()), kKeySize));
  sodium_memzero(raw->data(), raw->size());
  return k;
}

base::Result<Key> Load(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return base::Fail(fsutil::PathError("stat", path, errno));
  if (st.st_mode & 0007) {
    return base::Failf("{} is mode {:04o}, readable by everyone; chmod 0440 {}", path,
                       st.st_mode & 0777, path);
  }
  auto data = ORV_TRY(fsutil::ReadFile(path));
  auto key = Parse(data);
  sodium_memzero(data.data(), data.size());
  if (!key) return base::Wrap(key.error(), path);
  return key;
}

Key LoadedOrRefused(const std::string& path) {
  auto key = Load(path);
  if (key) return *key;
  if (base::Is(key.error(), fsutil::kErrNotExist)) return Key{};
  return Key::Refused(key.error().message());
}

base::Result<Found> Find(std::span<const std::string> paths) {
  std::vector<std::string> candidates;
  if (const char* d = std::getenv("CREDENTIALS_DIRECTORY"); d && *d) {
    candidates.push_back(std::string(d) + "/master.key");
  }
  if (const char* f = std::getenv("ORVANEL_MASTER_KEY"); f && *f) candidates.emplace_back(f);
  for (const auto& p : paths) {
    if (!p.empty()) candidates.push_back(p);
  }
  for (const auto& c : candidates) {
    auto key = Load(c);
    if (key) return Found{*key, c};
    if (base::Is(key.error(), fsutil::kErrNotExist)) continue;
    return std::unexpected(key.error());
  }
  return Found{};
}

Key Generate() {
  InitSodium();
  std::array<uint8_t, kKeySize> raw;
  randombytes_buf(raw.data(), raw.size());
  Key k = Key::FromBytes(raw);
  sodium_memzero(raw.data(), raw.size());
  return k;
}

std::string Encode(const Key& key) {
  if (!key.present()) return "";
  std::string out = base::HexEncode(key.bytes());
  out.push_back('\n');
  return out;
}

}  // namespace orvanel::secrets
