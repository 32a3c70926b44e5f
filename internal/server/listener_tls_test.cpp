/*
 * Runs real TLS and plain TCP clients against a listening server and checks what each one gets
 * back. TLSGet opens one connection with a chosen version ceiling, ALPN offer and server name,
 * sends a fixed GET and returns what was negotiated and read; PlainExchange does the same with raw
 * bytes and no TLS. Each test makes a certificate in a temporary directory, starts a server on it
 * and compares these results, and is skipped when the certificate can't be made. Both clients
 * block and read until the connection ends, so a test depends on the server closing it.
 */
#include "internal/server/listener.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "internal/server/listener_fixture_test.h"
#include "internal/server/testutil_test.h"
#include "internal/testutil/testutil.h"

namespace orvanel::server {
namespace {

using namespace std::chrono_literals;
using testing::Engine;
using testing::MakeCertificate;
using testing::Running;

// The default value stands for a connect or handshake that failed. Once ok is true the handshake
// is complete, whatever happens to the request after it.
struct TLSResult {
  bool ok = false;
  std::string alpn;
  std::string response;
};

TLSResult TLSGet(const std::string& addr, int max_version, std::vector<std::string> alpn, const std::string& sni) {
  namespace asio = boost::asio;
  asio::io_context ioc;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  SSL_CTX_set_max_proto_version(ctx.native_handle(), max_version);
  // The client accepts any certificate, so a false ok is not caused by trust in the generated one.
  ctx.set_verify_mode(asio::ssl::verify_none);
  std::string wire;
  // ALPN takes a list of names, each preceded by one length byte: {"h2", "http/1.1"} becomes 2,
  // "h2", 8, "http/1.1", 12 bytes in all.
  for (const auto& p : alpn) wire += static_cast<char>(p.size()) + p;
  SSL_CTX_set_alpn_protos(ctx.native_handle(), reinterpret_cast<const unsigned char*>(wire.data()),
                          static_cast<unsigned>(wire.size()));
  asio::ssl::stream<asio::ip::tcp::socket> s(ioc, ctx);
  // The name travels in the ClientHello, so it has to be set before the handshake for the server's
  // per-client hook to see it.
  SSL_set_tlsext_host_name(s.native_handle(), sni.c_str());
  size_t colon = addr.rfind(':');
  boost::system::error_code ec;
  s.lowest_layer().connect({asio::ip::make_address(addr.substr(0, colon)),
                            static_cast<unsigned short>(std::stoi(addr.substr(colon + 1)))},
                           ec);
  if (ec) return {};
  s.handshake(asio::ssl::stream_base::client, ec);
  if (ec) return {};
  TLSResult r;
  r.ok = true;
  const unsigned char* sel = nullptr;
  unsigned len = 0;
  // OpenSSL hands back a pointer into its own state, without a terminating zero, so the length is
  // needed for the copy. The pointer stays null when no protocol was selected, which leaves alpn
  // empty.
  SSL_get0_alpn_selected(s.native_handle(), &sel, &len);
  if (sel) r.alpn.assign(reinterpret_cast<const char*>(sel), len);
  std::string req = "GET /api/x HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  asio::write(s, asio::buffer(req), ec);
  char buf[4096];
  // "Connection: close" in the request makes the end of the stream mark the end of the response.
  // Bytes are appended before the error is looked at, so a read that delivers both loses nothing.
  for (;;) {
    size_t n = s.read_some(asio::buffer(buf), ec);
    r.response.append(buf, n);
    if (ec) break;
  }
  return r;
}

TEST(Engine, TLSListener) {
  testutil::TempDir tmp("orvanel-server-tls");
  const std::string& dir = tmp.path();
  if (!MakeCertificate(dir)) GTEST_SKIP() << "openssl command not available";
  auto cert = Certificate::LoadFiles(dir + "/cert.pem", dir + "/key.pem");
  ASSERT_TRUE(cert) << cert.error().message();
  // The hook runs on the server's side while the test goes on, so the list has a mutex, and both
  // are held by shared pointers copied into the lambda.
  auto seen = std::make_shared<std::vector<std::string>>();
  auto mu = std::make_shared<std::mutex>();
  auto tls = std::make_shared<TLSConfig>();
  tls->certificates.push_back(*cert);
  tls->get_config_for_client = [seen, mu](const ClientHello& h) {
    std::lock_guard lock(*mu);
    seen->push_back(h.server_name);
    TLSChoice c;
    // A later handshake may demand more: decided per connection.
    if (h.server_name == "strict.test") c.min_version = 0x0304;
    return c;
  };
  Config cfg;
  cfg.TLSConfig = tls;
  Engine e(cfg);
  // The handshakes below work with the certificate from cfg.TLSConfig; no file exists at these
  // paths for the test to rely on.
  e.Start("/ignored/cert.pem", "/ignored/key.pem");

  auto r = TLSGet(e.addr, TLS1_3_VERSION, {"h2", "http/1.1"}, "localhost");
  ASSERT_TRUE(r.ok);
  // The client prefers h2, yet the server settles on http/1.1.
  EXPECT_EQ(r.alpn, "http/1.1");
  EXPECT_NE(r.response.find("Strict-Transport-Security: max-age=31536000"), std::string::npos) << r.response;
  EXPECT_NE(r.response.find("HTTP/1.1 404"), std::string::npos);
  EXPECT_EQ(TLSGet(e.addr, TLS1_3_VERSION, {"h2"}, "localhost").alpn, "");
  EXPECT_FALSE(TLSGet(e.addr, TLS1_1_VERSION, {"http/1.1"}, "localhost").ok);
  EXPECT_TRUE(TLSGet(e.addr, TLS1_2_VERSION, {"http/1.1"}, "localhost").ok);
  // The hook raises the minimum to 0x0304, TLS 1.3, for this name only. The same 1.2 ceiling was
  // accepted for localhost just above, so the refusal comes from the per-connection choice.
  EXPECT_FALSE(TLSGet(e.addr, TLS1_2_VERSION, {"http/1.1"}, "strict.test").ok);
  EXPECT_TRUE(TLSGet(e.addr, TLS1_3_VERSION, {"http/1.1"}, "strict.test").ok);
  {
    std::lock_guard lock(*mu);
    EXPECT_EQ(seen->front(), "localhost");
  }
  EXPECT_TRUE(e.srv->listenTLS());
}

TEST(Engine, RequestsCarryTheNegotiatedTLSVersion) {
  testutil::TempDir tmp("orvanel-server-tlsver");
  const std::string& dir = tmp.path();
  if (!MakeCertificate(dir)) GTEST_SKIP() << "openssl command not available";
  auto cert = Certificate::LoadFiles(dir + "/cert.pem", dir + "/key.pem");
  ASSERT_TRUE(cert) << cert.error().message();
  auto tls = std::make_shared<TLSConfig>();
  tls->certificates.push_back(*cert);
  HTTPServerOptions opts;
  opts.tls = tls;
  opts.handler = [](ResponseWriter& w, Request& r) { (void)w.Write(fmt::format("tls {:x}", r.tls_version)); };
  Running s(std::move(opts));
  // The handler prints the version in hex without leading zeros: TLS 1.2 is 0x0303 and reads
  // "303", TLS 1.3 is 0x0304 and reads "304".
  EXPECT_NE(TLSGet(s.addr, TLS1_2_VERSION, {"http/1.1"}, "localhost").response.find("tls 303"), std::string::npos);
  EXPECT_NE(TLSGet(s.addr, TLS1_3_VERSION, {"http/1.1"}, "localhost").response.find("tls 304"), std::string::npos);
}

// What a client that speaks no TLS reads from the TLS port after sending bytes.
std::string PlainExchange(const std::string& addr, const std::string& bytes) {
  namespace asio = boost::asio;
  asio::io_context ioc;
  asio::ip::tcp::socket s(ioc);
  size_t colon = addr.rfind(':');
  boost::system::error_code ec;
  s.connect({asio::ip::make_address(addr.substr(0, colon)),
             static_cast<unsigned short>(std::stoi(addr.substr(colon + 1)))},
            ec);
  // The failure is returned as text, so a test that expects an empty answer can't pass because
  // nothing was listening.
  if (ec) return "connect: " + ec.message();
  asio::write(s, asio::buffer(bytes), ec);
  std::string out;
  char buf[4096];
  for (;;) {
    size_t n = s.read_some(asio::buffer(buf), ec);
    out.append(buf, n);
    if (ec) break;
  }
  return out;
}

// A client set up with http:// before the move to HTTPS reads why it is
// refused; bytes that are neither TLS nor HTTP get the close alone.
TEST(Engine, APlainRequestOnTheTLSPortIsToldSo) {
  testutil::TempDir tmp("orvanel-server-tlsplain");
  const std::string& dir = tmp.path();
  if (!MakeCertificate(dir)) GTEST_SKIP() << "openssl command not available";
  auto cert = Certificate::LoadFiles(dir + "/cert.pem", dir + "/key.pem");
  ASSERT_TRUE(cert) << cert.error().message();
  auto tls = std::make_shared<TLSConfig>();
  tls->certificates.push_back(*cert);
  HTTPServerOptions opts;
  opts.tls = tls;
  opts.handler = [](ResponseWriter& w, Request&) { (void)w.Write("ok"); };
  Running s(std::move(opts));
  // Each entry holds the method and the path; the rest of the request line is added below.
  for (const char* method : {"POST /api/agent/v1/checkin", "GET /"}) {
    std::string got = PlainExchange(s.addr, std::string(method) + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 400 Bad Request\r\n")) << got;
    EXPECT_NE(got.find("\r\n\r\n{\"error\":\"this engine serves HTTPS on this port: a client set up with its http:// "
                       "address needs the https:// one"),
              std::string::npos)
        << got;
  }
  EXPECT_EQ(PlainExchange(s.addr, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8)), "");
  // TLS clients are still served after the refused connections.
  EXPECT_NE(TLSGet(s.addr, TLS1_3_VERSION, {"http/1.1"}, "localhost").response.find("ok"), std::string::npos);
}

}  // namespace
}  // namespace orvanel::server
