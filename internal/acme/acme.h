// Public certificates from an ACME certificate authority (RFC 8555) for the
// engine's listener, kept fresh, and exported as "current.crt" and
// "current.key" for the host's other TLS endpoints.
//
//   auto m = acme::Manager::New({.Domains = {"logs.example.com"}, .CacheDir = dir,
//                                .FallbackCert = crt, .FallbackKey = key});
//   listener.SetCertificateGetter([&](const acme::Hello& h) { return (*m)->GetCertificate(h); });
//   std::jthread loop([&](std::stop_token st) { (*m)->Run(base::Context::FromStopToken(st)); });
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace orvanel::logx {
class Logger;
}

namespace orvanel::acme {

class Issuer;

// What the listener saw of a client hello.
struct Hello {
  std::string server_name;
  std::vector<std::string> alpn;  // offered application protocols, in order
};

// A certificate chain (DER, leaf first) with its private key (PKCS #8 DER).
struct Certificate {
  std::vector<std::string> chain;
  std::string key;
  // From the parsed leaf; empty serial when the chain could not be parsed.
  std::string serial_hex;
  std::chrono::system_clock::time_point not_after{};
  std::string issuer_cn;
};
using CertPtr = std::shared_ptr<const Certificate>;

// Loads a PEM chain and key; the leaf's fields are filled in.
base::Result<CertPtr> LoadPair(const std::string& cert_file, const std::string& key_file);
// Fills serial_hex, not_after and issuer_cn from chain[0]; false when it does not parse.
bool ParseLeaf(Certificate& cert);

using Getter = std::function<base::Result<CertPtr>(const base::Context&, const Hello&)>;

struct Options {
  std::vector<std::string> Domains;
  std::string Email;
  std::string CacheDir;
  std::string DirectoryURL;  // empty: the Let's Encrypt production directory
  std::string FallbackCert;
  std::string FallbackKey;
  std::shared_ptr<logx::Logger> Logger;
  Getter fetch;  // unset: the ACME client's getter
};

struct Status {
  std::vector<std::string> Domains;
  bool FromCA = false;
  std::optional<std::chrono::system_clock::time_point> NotAfter;
  std::string LastError;
  std::optional<std::chrono::system_clock::time_point> LastErrorAt;
};

// What the engine's TLS listener serves.
struct TLSSettings {
  int min_version = 0x0303;  // TLS 1.2
  std::vector<std::string> alpn;
  std::function<base::Result<CertPtr>(const Hello&)> get_certificate;
};

// An answer of the plain-HTTP listener.
struct HTTPAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

inline constexpr std::string_view kDefaultDirectory = "https://acme-v02.api.letsencrypt.org/directory";
inline constexpr std::string_view kALPNProtocol = "acme-tls/1";

class Manager {
 public:
  static base::Result<std::unique_ptr<Manager>> New(Options o);
  ~Manager();

  std::string CertFile() const;
  std::string KeyFile() const;
  std::vector<std::string> Domains() const { return o_.Domains; }
  TLSSettings TLSConfig();
  base::Result<CertPtr> GetCertificate(const Hello& hello);
  // The HTTP-01 handler; asking for it offers HTTP-01 to the CA from then on.
  std::function<HTTPAnswer(std::string_view method, std::string_view host, std::string_view target)>
  HTTPHandler();
  // Refreshes at once and then every 12 hours until ctx ends.
  void Run(const base::Context& ctx);
  acme::Status Status() const;

  // The wall clock, replaceable in tests.
  std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;

 private:
  explicit Manager(Options o);
  bool allowed(std::string_view name) const;
  void refresh(const base::Context& ctx);
  void noteError(std::string_view name, const base::Error& err);
  void exportIfChanged(const CertPtr& cert);
  base::Status exportPair(const Certificate& cert);

  Options o_;
  std::shared_ptr<Issuer> ac_;
  CertPtr fallback_;

  mutable std::mutex mu_;
  std::string exported_;  // guarded by mu_
  std::string lastErr_;   // guarded by mu_
  std::optional<std::chrono::system_clock::time_point> lastAt_;  // guarded by mu_
};

// hostTLSFiles: the certificate and key files this host serves.
std::pair<std::string, std::string> HostTLSFiles();

}  // namespace orvanel::acme
