// The names commands take from the engine environment file; the installer
// owns the file and its reader (install::ReadEnv).
#include "cmd/orvanel/cmd.h"

namespace orvanel::cmd {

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
