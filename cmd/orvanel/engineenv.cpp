// The engine environment file as the start reads it: lines of a name, "=" and
// a value. The installer owns the file; commands take only the names below.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "cmd/orvanel/cmd.h"

namespace orvanel::cmd {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The system's error text as Go writes it: "permission denied".
std::string ErrnoText(int e) {
  std::string t = std::strerror(e);
  if (!t.empty()) t[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(t[0])));
  return t;
}

}  // namespace

base::Result<std::vector<std::pair<std::string, std::string>>> readEnvFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    int e = errno;
    if (e == ENOENT || e == ENOTDIR) {
      return base::Fail(base::Error(kErrNoFile, "open " + path + ": no such file or directory"));
    }
    return base::Failf("open {}: {}", path, ErrnoText(e));
  }
  std::vector<std::pair<std::string, std::string>> out;
  bool sealed = false;
  std::string line;
  while (std::getline(in, line)) {
    std::string_view l = Trim(line);
    if (l.empty() || l.front() == '#') continue;
    size_t eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = Trim(l.substr(0, eq));
    std::string_view value = Trim(l.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (name.empty()) continue;
    if (value.find("enc:v1:") != std::string_view::npos) sealed = true;
    out.emplace_back(std::string(name), std::string(value));
  }
  if (in.bad()) return base::Failf("read {}: {}", path, ErrnoText(errno));
  if (sealed) {
    // Sealed values open with the master key beside the file.
    std::string key_path = path.substr(0, path.rfind('/') + 1) + "master.key";
    auto key = secrets::Load(key_path);
    if (!key) {
      return base::Failf(
          "the passwords in the environment file are encrypted with {}, which cannot be read here: run as root or "
          "as the orvanel user",
          key_path);
    }
    for (auto& [name, value] : out) {
      if (value.find(secrets::kSealedPrefix) == std::string::npos) continue;
      auto plain = secrets::IsSealed(value) ? key->Open(secrets::kLabelClickHousePassword, value) : key->OpenURL(value);
      if (!plain) return base::Fail(plain.error().Wrapped(name));
      value = std::move(*plain);
    }
  }
  return out;
}

bool processEnvName(std::string_view name) {
  if (name.starts_with("ORVANEL_")) return true;
  static constexpr std::string_view kNames[] = {
      "TZ",           "HTTP_PROXY", "http_proxy",     "HTTPS_PROXY",      "https_proxy",          "NO_PROXY",
      "no_proxy",     "SSL_CERT_FILE", "SSL_CERT_DIR", "GLIBC_TUNABLES", "MALLOC_ARENA_MAX", "MALLOC_TRIM_THRESHOLD_",
  };
  for (auto n : kNames) {
    if (n == name) return true;
  }
  return false;
}

}  // namespace orvanel::cmd
