// The client's TLS copies against a TLS peer of the test on 127.0.0.1, with a
// certificate authority, server and client certificates made for each run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "internal/ch/client.h"
#include "internal/testutil/testutil.h"

namespace orvanel::ch {
namespace {

// The struct has no destructor: copying it copies the pointers, and code that wants a reference of
// its own takes one with X509_up_ref or EVP_PKEY_up_ref.
struct Issued {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::string cert_pem, key_pem;
};

// BIO_get_mem_data points into the BIO's own buffer, so the string must copy the bytes before
// BIO_free.
std::string ToPEM(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* d;
  long n = BIO_get_mem_data(b, &d);
  std::string s(d, n);
  BIO_free(b);
  return s;
}

// The null cipher writes the key unencrypted, so reading it back takes no passphrase.
std::string KeyPEM(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* d;
  long n = BIO_get_mem_data(b, &d);
  std::string s(d, n);
  BIO_free(b);
  return s;
}

// X509_add_ext puts a copy into the certificate (-1 appends it), so the extension made here is
// still this function's to free.
void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for cn, signed by issuer (self-signed when null).
Issued Issue(const char* cn, const Issued* issuer, bool ca, const char* san) {
  // Issuer and serial together identify a certificate, so each one issued in a run gets its own
  // number.
  static std::atomic<long> serial{1};
  Issued out;
  out.key = EVP_EC_gen("P-256");
  out.cert = X509_new();
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(out.cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(out.cert), serial++);
  // Valid from 3600 seconds ago to 3600 seconds ahead, so a certificate used the moment it is made
  // already counts as valid.
  X509_gmtime_adj(X509_getm_notBefore(out.cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(out.cert), 3600);
  X509_set_pubkey(out.cert, out.key);
  X509_NAME* name = X509_get_subject_name(out.cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // When self-signed, the issuer name is read back from the certificate itself, so the subject
  // must be filled in before this.
  X509* issuer_cert = issuer ? issuer->cert : out.cert;
  X509_set_issuer_name(out.cert, X509_get_subject_name(issuer_cert));
  AddExt(out.cert, issuer_cert, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
  if (ca) AddExt(out.cert, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  if (san) AddExt(out.cert, issuer_cert, NID_subject_alt_name, san);
  // The signature covers the names, dates, key and extensions, so it has to come after all of
  // them.
  X509_sign(out.cert, issuer ? issuer->key : out.key, EVP_sha256());
  out.cert_pem = ToPEM(out.cert);
  out.key_pem = KeyPEM(out.key);
  return out;
}

// Answers every request with a version row; records the client certificate's CN.
class TLSServer {
 public:
  // required false asks for a client certificate but lets a client without one in.
  TLSServer(const Issued& cert, const Issued* client_ca, bool required = true) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert.cert);
    SSL_CTX_use_PrivateKey(ctx_, cert.key);
    // Without client_ca the verify mode is left alone and the server asks clients for no
    // certificate.
    if (client_ca) {
      X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), client_ca->cert);
      // SSL_VERIFY_PEER requests a certificate and the second flag makes a missing one fatal. With
      // required false a client may send none, but one it does send must still chain to client_ca.
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | (required ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0),
                         nullptr);
    }
    // Started last, once the context is complete, since Loop uses it from its first connection on.
    thread_ = std::thread([this] { Loop(); });
  }
  // Loop returns when accept fails, so the listener is shut down before the join. The context goes
  // last, when no connection can be using it.
  ~TLSServer() {
    listening_.Shutdown();
    thread_.join();
    SSL_CTX_free(ctx_);
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(listening_.port()); }
  std::string peer() {
    std::lock_guard lock(mu_);
    return peer_;
  }

 private:
  // Serves one connection at a time, with one request and one answer on each. A failed handshake
  // skips to the cleanup and the loop waits for the next client.
  void Loop() {
    while (true) {
      int c = accept(listening_.fd(), nullptr, nullptr);
      if (c < 0) return;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) == 1) {
        // get1 returns a counted reference, hence the X509_free. A client without a certificate
        // gives null and leaves peer_ as it was.
        if (X509* p = SSL_get1_peer_certificate(ssl)) {
          char cn[128] = {0};
          X509_NAME_get_text_by_NID(X509_get_subject_name(p), NID_commonName, cn, sizeof cn);
          std::lock_guard lock(mu_);
          peer_ = cn;
          X509_free(p);
        }
        std::string req;
        char buf[4096];
        // Reads to the blank line that ends the headers, which may arrive over several reads. A
        // result of 0 or less, such as a closed connection, ends the wait too.
        while (req.find("\r\n\r\n") == std::string::npos) {
          int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          req.append(buf, n);
        }
        // One JSON array per line: column names, column types, then the single row whose value
        // Ping is expected to return.
        std::string body = "[\"version()\"]\n[\"String\"]\n[\"26.5\"]\n";
        std::string out = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
        SSL_write(ssl, out.data(), static_cast<int>(out.size()));
        SSL_shutdown(ssl);
      }
      // OpenSSL's error queue belongs to the thread, so what a failed handshake left there would
      // otherwise be seen while serving the next connection.
      ERR_clear_error();
      SSL_free(ssl);
      close(c);
    }
  }

  SSL_CTX* ctx_;
  testutil::Listening listening_;
  std::thread thread_;
  std::mutex mu_;
  std::string peer_;  // guarded by mu_
};

const base::Context& Bg() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

// The certificates are made once for the whole suite and shared by its tests, so a test must not
// use up their references.
class ClientTLS : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new Issued(Issue("test ca", nullptr, true, nullptr));
    other_ca_ = new Issued(Issue("other ca", nullptr, true, nullptr));
    // url() addresses the server by IP, so its certificate carries that address as a subject
    // alternative name.
    server_ = new Issued(Issue("127.0.0.1", ca_, false, "IP:127.0.0.1"));
    client_ = new Issued(Issue("node-2", ca_, false, nullptr));
  }
  static inline Issued* ca_;
  static inline Issued* other_ca_;
  static inline Issued* server_;
  static inline Issued* client_;
};

TEST_F(ClientTLS, TrustsOnlyTheGivenAuthority) {
  TLSServer srv(*server_, nullptr);
  // This address is just a starting point; ForServer points each client below at the test's
  // server.
  Client base = *Client::Open("https://127.0.0.1:1", "");
  auto trusted = base.ForServer(srv.url()).WithCA(ca_->cert_pem);
  ASSERT_TRUE(trusted) << trusted.error().message();
  auto v = trusted->Ping(Bg());
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(*v, "26.5");

  // The other authority is well-formed PEM, so WithCA succeeds and the refusal shows up in Ping's
  // handshake.
  auto other = base.ForServer(srv.url()).WithCA(other_ca_->cert_pem);
  ASSERT_TRUE(other);
  auto refused = other->Ping(Bg());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("ClickHouse request failed: "));
  EXPECT_FALSE(base.ForServer(srv.url()).Ping(Bg()));  // the system's store knows no such CA
}

TEST_F(ClientTLS, PresentsTheClientCertificateWhenAsked) {
  TLSServer srv(*server_, ca_);
  Client trusted = *Client::Open(srv.url(), "")->WithCA(ca_->cert_pem);
  EXPECT_FALSE(trusted.Ping(Bg()));  // no certificate: the peer refuses

  // The test requires at least one call, not exactly one, so the client is free to ask again for
  // another connection.
  std::atomic<int> asked{0};
  Client with_cert = trusted.WithClientCert([&]() -> base::Result<ClientCertificate> {
    ++asked;
    return ClientCertificate{client_->cert_pem, client_->key_pem};
  });
  auto v = with_cert.Ping(Bg());
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(srv.peer(), "node-2");
  EXPECT_GE(asked.load(), 1);

  // An error from the callback must reach the caller as Ping's own error, with its text kept after
  // the usual prefix.
  Client failing = trusted.WithClientCert(
      []() -> base::Result<ClientCertificate> { return base::Fail("no certificate issued yet"); });
  auto r = failing.Ping(Bg());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "ClickHouse request failed: no certificate issued yet");
}

// The same empty answer meets two peers: one that merely asks lets the client in and records no
// name, one that requires a certificate refuses it.
TEST_F(ClientTLS, AnEmptyAnswerOffersNoCertificateAndGoesOn) {
  auto nothing = []() -> base::Result<ClientCertificate> { return ClientCertificate{}; };
  {
    TLSServer optional(*server_, ca_, false);
    Client c = Client::Open(optional.url(), "")->WithCA(ca_->cert_pem)->WithClientCert(nothing);
    auto v = c.Ping(Bg());
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(optional.peer(), "");
  }
  TLSServer required(*server_, ca_);
  Client c = Client::Open(required.url(), "")->WithCA(ca_->cert_pem)->WithClientCert(nothing);
  EXPECT_FALSE(c.Ping(Bg()));
}

TEST_F(ClientTLS, PresentsAParsedPairAsItIs) {
  TLSServer srv(*server_, ca_);
  // Each shared_ptr below frees one reference when it goes, so one is added first and the suite's
  // own pointers stay valid for later tests.
  X509_up_ref(client_->cert);
  EVP_PKEY_up_ref(client_->key);
  ClientCertificate pair{.cert = std::shared_ptr<X509>(client_->cert, X509_free),
                         .key = std::shared_ptr<EVP_PKEY>(client_->key, EVP_PKEY_free)};
  Client c = Client::Open(srv.url(), "")
                 ->WithCA(ca_->cert_pem)
                 ->WithClientCert([&]() -> base::Result<ClientCertificate> { return pair; });
  auto v = c.Ping(Bg());
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(srv.peer(), "node-2");

  // A key of another pair fails the handshake rather than offering nothing.
  EVP_PKEY_up_ref(server_->key);
  // Pairs the client's certificate with the server's key: each is valid alone, but they do not
  // belong together.
  ClientCertificate wrong{.cert = pair.cert,
                          .key = std::shared_ptr<EVP_PKEY>(server_->key, EVP_PKEY_free)};
  Client bad = Client::Open(srv.url(), "")
                   ->WithCA(ca_->cert_pem)
                   ->WithClientCert([&]() -> base::Result<ClientCertificate> { return wrong; });
  auto r = bad.Ping(Bg());
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().message(),
      "ClickHouse request failed: client certificate: the key does not match the certificate");
}

}  // namespace
}  // namespace orvanel::ch
