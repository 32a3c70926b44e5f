// What agents and install lines trust the engine by: the installation's CA
// when it issued the engine's certificate, and the pin of the engine's key.
// Neither fails: what cannot be read counts as a public certificate.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>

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

std::pair<std::string, bool> Trust(const std::string& ca_path, const std::string& cert_path, bool acme) {
  auto ca = fsutil::ReadFile(ca_path);
  if (!ca) return {"", true};
  if (acme || cert_path.empty()) return {*ca, true};
  auto cert = fsutil::ReadFile(cert_path);
  if (!cert) return {*ca, true};
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> roots(X509_STORE_new(), &X509_STORE_free);
  int held = 0;
  for (auto& c : blocks(*ca)) {
    if (c && X509_STORE_add_cert(roots.get(), c.get()) == 1) ++held;
  }
  if (held == 0) return {"", true};
  auto chain = blocks(*cert);
  if (chain.empty() || !chain.front()) return {*ca, true};
  auto free_stack = [](STACK_OF(X509) * s) { sk_X509_free(s); };
  std::unique_ptr<STACK_OF(X509), decltype(free_stack)> inter(sk_X509_new_null(), free_stack);
  for (size_t i = 1; i < chain.size(); ++i) {
    if (chain[i]) sk_X509_push(inter.get(), chain[i].get());
  }
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), &X509_STORE_CTX_free);
  if (X509_STORE_CTX_init(ctx.get(), roots.get(), chain.front().get(), inter.get()) != 1) return {*ca, true};
  // Any extended key usage: the purpose is left unset, so none is checked.
  bool issued = X509_verify_cert(ctx.get()) == 1;
  ERR_clear_error();
  return {*ca, !issued};
}

}  // namespace orvanel::agentbuilds
