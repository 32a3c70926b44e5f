// What agents and install lines trust the engine by: nothing more when the
// system's roots know its certificate; else the installation's CA when it
// issued the certificate, the issuers the certificate file carries after it,
// or the certificate itself; and the pin of the engine's key. Neither fails: what cannot be read counts as public.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "internal/agentbuilds/builds.h"
#include "internal/base/text.h"
#include "internal/fsutil/fsutil.h"

namespace orvanel::agentbuilds {

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Every PEM block of text in order, as certificates; a block that is not a
// certificate (or does not parse) is nullptr in its place.
std::vector<X509Ptr> blocks(std::string_view text) {
  std::vector<X509Ptr> out;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())),
                                               &BIO_free);
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    X509Ptr cert;
    if (std::string_view(name) == "CERTIFICATE") {
      const unsigned char* p = data;
      cert.reset(d2i_X509(nullptr, &p, len));
    }
    out.push_back(std::move(cert));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();
  return out;
}

}  // namespace

std::string Pin(const std::string& pem_path) {
  auto text = fsutil::ReadFile(pem_path);
  if (!text) return "";
  auto certs = blocks(*text);
  if (certs.empty() || !certs.front()) return "";
  unsigned char* der = nullptr;
  int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(certs.front().get()), &der);
  if (n <= 0) return "";
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(der, static_cast<size_t>(n), sum, &len, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  return "sha256//" + base::Base64Encode(std::string_view(reinterpret_cast<const char*>(sum), len));
}

namespace {

using StorePtr = std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)>;

// Whether chain's first certificate verifies against roots with the rest as
// intermediates, at the current time, for any purpose and no host name.
bool verifies(X509_STORE* roots, const std::vector<X509Ptr>& chain) {
  auto free_stack = [](STACK_OF(X509) * s) { sk_X509_free(s); };
  std::unique_ptr<STACK_OF(X509), decltype(free_stack)> inter(sk_X509_new_null(), free_stack);
  for (size_t i = 1; i < chain.size(); ++i) {
    if (chain[i]) sk_X509_push(inter.get(), chain[i].get());
  }
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), &X509_STORE_CTX_free);
  if (X509_STORE_CTX_init(ctx.get(), roots, chain.front().get(), inter.get()) != 1) return false;
  // Any extended key usage: the purpose is left unset, so none is checked.
  bool ok = X509_verify_cert(ctx.get()) == 1;
  ERR_clear_error();
  return ok;
}

// What stat says of each file the default roots are read from (the bundle,
// each hashed folder): a replaced, rewritten or relinked one reads other.
std::string rootsStamp() {
  auto named = [](const char* env, const char* fallback) {
    const char* v = std::getenv(env);
    return std::string(v != nullptr ? v : fallback);
  };
  std::string stamp;
  auto add = [&stamp](std::string_view path) {
    struct stat st {};
    stamp.append(path).push_back('=');
    if (::stat(std::string(path).c_str(), &st) != 0) {
      stamp += "none;";
      return;
    }
    stamp += fmt::format("{}:{}:{}:{}.{}:{}.{};", st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec,
                         st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
  };
  add(named(X509_get_default_cert_file_env(), X509_get_default_cert_file()));
  const std::string dirs = named(X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
  for (size_t at = 0; at <= dirs.size();) {
    size_t end = std::min(dirs.find(':', at), dirs.size());
    if (end > at) add(std::string_view(dirs).substr(at, end - at));
    at = end + 1;
  }
  return stamp;
}

// The system's roots, kept between calls: every page of collectors and
// tokens asks, and a load parses the whole bundle. Loaded again when their
// files' stamp changes, and after a minute whatever it says, for what a stamp
// does not see (a hashed folder's file rewritten in place).
std::shared_ptr<X509_STORE> systemRoots() {
  static std::mutex mu;
  static std::shared_ptr<X509_STORE> kept;          // guarded by mu
  static std::string kept_stamp;                    // guarded by mu
  static std::chrono::steady_clock::time_point at;  // guarded by mu
  constexpr auto kAtMost = std::chrono::minutes(1);
  std::string stamp = rootsStamp();
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu);
  if (kept && stamp == kept_stamp && now - at < kAtMost) return kept;
  std::shared_ptr<X509_STORE> fresh(X509_STORE_new(), &X509_STORE_free);
  if (!fresh || X509_STORE_set_default_paths(fresh.get()) != 1) {
    ERR_clear_error();
    return nullptr;  // asked again next time
  }
  ERR_clear_error();
  kept = std::move(fresh);
  kept_stamp = std::move(stamp);
  at = now;
  return kept;
}

// The certificates of chain from the from'th on as PEM, in order.
std::string pemOf(const std::vector<X509Ptr>& chain, size_t from = 0) {
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
  for (size_t i = from; i < chain.size(); ++i) {
    if (chain[i]) PEM_write_bio_X509(out.get(), chain[i].get());
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(out.get(), &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : "";
}

struct trusted {
  std::string text;
  bool is_public = true;
  bool itself = false;  // the text is the engine's certificate as it stands
};

trusted trustOf(const std::string& ca_path, const std::string& cert_path, bool acme) {
  std::string ca = fsutil::ReadFile(ca_path).value_or("");
  if (acme || cert_path.empty()) return {ca, true};
  auto cert = fsutil::ReadFile(cert_path);
  if (!cert) return {ca, true};
  auto chain = blocks(*cert);
  if (chain.empty() || !chain.front()) return {ca, true};
  // Public: the system's roots know it, so agents need nothing more.
  if (auto system = systemRoots(); system && verifies(system.get(), chain)) return {ca, true};
  StorePtr own(X509_STORE_new(), &X509_STORE_free);
  int held = 0;
  for (auto& c : blocks(ca)) {
    if (c && X509_STORE_add_cert(own.get(), c.get()) == 1) ++held;
  }
  if (held > 0 && verifies(own.get(), chain)) return {ca, false};
  // The file carries the chain: agents are given the certificates that
  // issued the engine's, as they check them (each one they hold is an
  // anchor), so a renewal by the same CA verifies where the old leaf would
  // not.
  StorePtr issuers(X509_STORE_new(), &X509_STORE_free);
  int issuing = 0;
  for (size_t i = 1; i < chain.size(); ++i) {
    if (chain[i] && X509_cmp(chain[i].get(), chain.front().get()) != 0 &&
        X509_STORE_add_cert(issuers.get(), chain[i].get()) == 1) {
      ++issuing;
    }
  }
  X509_STORE_set_flags(issuers.get(), X509_V_FLAG_PARTIAL_CHAIN);
  if (issuing > 0 && verifies(issuers.get(), chain)) return {pemOf(chain, 1), false};
  // Self-signed, or from a CA neither this engine nor the file holds: agents
  // trust the engine's own certificates as they are.
  return {pemOf(chain), false, true};
}

}  // namespace

std::pair<std::string, bool> Trust(const std::string& ca_path, const std::string& cert_path, bool acme) {
  auto t = trustOf(ca_path, cert_path, acme);
  return {std::move(t.text), t.is_public};
}

bool TrustsItself(const std::string& ca_path, const std::string& cert_path, bool acme) {
  return trustOf(ca_path, cert_path, acme).itself;
}

std::string TrustFile(const std::string& ca_path, const std::string& cert_path, bool acme) {
  auto [text, is_public] = Trust(ca_path, cert_path, acme);
  if (is_public) return "";
  std::string ca = fsutil::ReadFile(ca_path).value_or("");
  const bool by_ca = ca == text;
  // A certificate and its key may share one file: senders are never told to
  // copy a key, and then no file is named (Trust's text is certificates only).
  std::string held = by_ca ? ca : fsutil::ReadFile(cert_path).value_or("");
  if (held.find("PRIVATE KEY-----") != std::string::npos) return "";
  return by_ca ? ca_path : cert_path;
}

}  // namespace orvanel::agentbuilds
