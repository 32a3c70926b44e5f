// TLS: the server's context, the client hello's per-connection decision
// (certificate, client certificate, version, ALPN), the ALPN choice, and the
// per-connection state OpenSSL's callbacks reach.
#include <openssl/ssl.h>
#include <openssl/tls1.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/server/listener_internal.h"

namespace orvanel::server {

// The slot number is allocated once, on first use, and shared by every connection; the static's
// initialization is thread-safe.
int ConnInfoIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

namespace {

TLSConnInfo* ConnInfo(SSL* ssl) { return static_cast<TLSConnInfo*>(SSL_get_ex_data(ssl, ConnInfoIndex())); }

// ALPN's wire form: each name follows one length byte, so "h2" and "http/1.1" become 12 bytes, 2
// "h2" 8 "http/1.1". An empty name, or one over 255 bytes, has no valid length byte and is
// skipped.
std::string WireProtos(const std::vector<std::string>& protos) {
  std::string out;
  for (const auto& p : protos) {
    if (p.empty() || p.size() > 255) continue;
    out += static_cast<char>(p.size());
    out += p;
  }
  return out;
}

// The client hello: SNI and ALPN read from the raw extensions, the
// configuration asked, and its choice applied to this connection only.
int ClientHelloCallback(SSL* ssl, int* alert, void* arg) {
  auto* cfg = static_cast<const TLSConfig*>(arg);
  auto* info = ConnInfo(ssl);
  // Without a configuration or connection state the handshake goes on with the context's own
  // settings.
  if (!cfg || !info) return SSL_CLIENT_HELLO_SUCCESS;
  ClientHello hello;
  hello.remote_addr = info->remote;
  const unsigned char* p = nullptr;
  size_t len = 0;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &p, &len) == 1 && len > 5) {
    // The extension holds a two-byte list length, a type byte (0 is a host name), a two-byte name
    // length and the name. For "example.com" the name length is 11 and the extension is 16 bytes,
    // so 5 + 11 just fits; a longer claim leaves server_name empty.
    size_t name_len = (static_cast<size_t>(p[3]) << 8) | p[4];
    if (p[2] == 0 && 5 + name_len <= len) hello.server_name.assign(reinterpret_cast<const char*>(p + 5), name_len);
  }
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &p, &len) == 1 && len > 2) {
    // Skips the two-byte list length. For "h2" and "http/1.1" len is 14 and i goes 2, 5, 14; an
    // entry that would run past the end stops the loop, keeping those before it.
    size_t i = 2;
    while (i < len) {
      size_t n = p[i];
      if (i + 1 + n > len) break;
      hello.alpn.emplace_back(reinterpret_cast<const char*>(p + i + 1), n);
      i += 1 + n;
    }
  }
  info->next_protos = cfg->next_protos;
  if (cfg->get_config_for_client) {
    TLSChoice choice = cfg->get_config_for_client(hello);
    if (choice.certificate) {
      const auto& c = *choice.certificate;
      // The last argument, 1, lets this pair replace the one inherited from the context; it is set
      // on this SSL only.
      if (SSL_use_cert_and_key(ssl, c.leaf, c.key, c.chain, 1) != 1) {
        *alert = SSL_AD_INTERNAL_ERROR;
        return SSL_CLIENT_HELLO_ERROR;
      }
    }
    if (choice.request_client_cert) {
      // Asked for, not verified here: the handler checks it against its own
      // authority.
      SSL_set_verify(ssl, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
      if (!choice.client_ca_names.empty()) {
        STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
        for (const auto& der : choice.client_ca_names) {
          const auto* p = reinterpret_cast<const unsigned char*>(der.data());
          if (X509_NAME* n = d2i_X509_NAME(nullptr, &p, static_cast<long>(der.size()))) sk_X509_NAME_push(names, n);
        }
        SSL_set_client_CA_list(ssl, names);  // takes the list
      }
    }
    // Zero keeps the context's minimum, and an empty protocol list keeps the configuration's.
    if (choice.min_version) SSL_set_min_proto_version(ssl, choice.min_version);
    if (!choice.next_protos.empty()) info->next_protos = choice.next_protos;
  }
  // Built now because ALPNSelect runs later in the same handshake and reads it.
  info->wire_protos = WireProtos(info->next_protos);
  return SSL_CLIENT_HELLO_SUCCESS;
}

int ALPNSelect(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
               void*) {
  auto* info = ConnInfo(ssl);
  // NOACK lets the handshake finish with no protocol chosen, here and when the two lists share
  // none.
  if (!info || info->wire_protos.empty()) return SSL_TLSEXT_ERR_NOACK;
  unsigned char* sel = nullptr;
  // Our list comes first, so its order decides: with "h2" ahead of "http/1.1", a client offering
  // both gets "h2". The result may point into wire_protos, which therefore lives in the
  // connection's state and not in a local.
  if (SSL_select_next_proto(&sel, outlen, reinterpret_cast<const unsigned char*>(info->wire_protos.data()),
                            static_cast<unsigned>(info->wire_protos.size()), in, inlen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = sel;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

// Needs a finished handshake, since version, protocol and peer certificates are settled by it.
// Certificates are stored as DER, leaf first.
void FillRequestTLS(SSL* ssl, Request* req) {
  req->tls = true;
  req->tls_version = SSL_version(ssl);
  if (const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) req->tls_server_name = sni;
  const unsigned char* alpn = nullptr;
  unsigned alpn_len = 0;
  SSL_get0_alpn_selected(ssl, &alpn, &alpn_len);
  if (alpn) req->tls_alpn.assign(reinterpret_cast<const char*>(alpn), alpn_len);
  auto add = [&](X509* c) {
    // A null output only asks for the size; the second call writes through p and advances it,
    // hence the separate pointer.
    int len = i2d_X509(c, nullptr);
    if (len <= 0) return;
    std::string der(static_cast<size_t>(len), '\0');
    auto* p = reinterpret_cast<unsigned char*>(der.data());
    i2d_X509(c, &p);
    req->peer_certificates.push_back(std::move(der));
  };
  // A server's view of the peer's chain leaves out the leaf: it comes first.
  if (X509* leaf = SSL_get0_peer_certificate(ssl)) add(leaf);
  if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl)) {
    for (int i = 0; i < sk_X509_num(chain); ++i) add(sk_X509_value(chain, i));
  }
}

void HTTPServer::Impl::SetupTLS() {
  if (!opts.tls) return;
  ssl = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* ctx = ssl->native_handle();
  // TLS 1.2 is the floor when the configuration sets none; a connection's choice can still replace
  // it.
  SSL_CTX_set_min_proto_version(ctx, opts.tls->min_version ? opts.tls->min_version : TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (!opts.tls->certificates.empty()) {
    // Only the first certificate goes on the context, as the default when the client hello's
    // choice brings none.
    const auto& c = *opts.tls->certificates.front().impl;
    SSL_CTX_use_cert_and_key(ctx, c.leaf, c.key, c.chain, 1);
  }
  // The context keeps this raw pointer, so the configuration must outlive every handshake made
  // with it.
  SSL_CTX_set_client_hello_cb(ctx, ClientHelloCallback, const_cast<TLSConfig*>(opts.tls.get()));
  SSL_CTX_set_alpn_select_cb(ctx, ALPNSelect, nullptr);
}

}  // namespace orvanel::server
