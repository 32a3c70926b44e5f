/*
 * Checks the exact error texts a caller gets when a server cannot start, for a port already taken
 * and for certificate files that do not exist.
 */
#include "internal/server/listener.h"

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "internal/server/listener_fixture_test.h"

namespace orvanel::server {
namespace {

using namespace std::chrono_literals;
using testing::Engine;

TEST(Engine, ListenFailures) {
  Engine a;
  a.Start();
  Engine b;
  auto st = b.srv->ListenAndServe(b.ctx, a.addr, "", "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "listen tcp " + a.addr + ": bind: address already in use");
  // Port 0 gets a free port, so only the certificate can fail here.
  auto l = Listener::Listen("127.0.0.1:0");
  auto bad = b.srv->Serve(b.ctx, std::move(*l), "/nonexistent/cert.pem", "/nonexistent/key.pem");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "open /nonexistent/cert.pem: no such file or directory");
}

}  // namespace
}  // namespace orvanel::server
