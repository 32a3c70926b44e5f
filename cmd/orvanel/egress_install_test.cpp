#include "cmd/orvanel/egress_install.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

namespace orvanel::cmd {
namespace {

struct Env {
  std::string name;
  explicit Env(std::string n, const char* v) : name(std::move(n)) {
    if (v) ::setenv(name.c_str(), v, 1);
    else ::unsetenv(name.c_str());
  }
  ~Env() { ::unsetenv(name.c_str()); }
};

TEST(EgressInstall, ProtectedPorts) {
  struct Case {
    std::string name, dsn, listen;
    const char* vector_api;
    std::vector<int> local, node;
  };
  std::vector<Case> cases = {
      {"defaults", "http://localhost:8123", "127.0.0.1:8000", nullptr, {8123, 9000, 8123, 8686}, {8000}},
      {"other ports", "https://u:p@ch.example:8443", "[::1]:9443", "127.0.0.1:18686", {8123, 9000, 8443, 18686},
       {9443}},
      {"vector as URL", "http://localhost", "0.0.0.0:8000", "http://127.0.0.1:9999", {8123, 9000, 9999}, {8000}},
      {"bad vector port", "http://localhost:8123", "127.0.0.1:x", "127.0.0.1:0", {8123, 9000, 8123, 8686}, {}},
      {"unparseable dsn", "::", "127.0.0.1:8000", nullptr, {8123, 9000, 8686}, {8000}},
  };
  for (const auto& c : cases) {
    Env v("ORVANEL_VECTOR_API", c.vector_api);
    egress::Ports p = protectedPorts(c.dsn, c.listen)();
    EXPECT_EQ(p.Local, c.local) << c.name;
    EXPECT_EQ(p.Node, c.node) << c.name;
  }
  auto saved = loadCluster();
  loadCluster() = [] { return std::optional<ClusterMembership>(ClusterMembership{{"10.0.0.2", ""}}); };
  egress::Ports p = protectedPorts("http://localhost:18123", "127.0.0.1:8000")();
  EXPECT_EQ(p.Node, (std::vector<int>{8000, 8123, 9000, 18123, 8443, 9440, 9010, 9181, 9281, 9234}));
  EXPECT_EQ(alwaysDirectHosts("http://CH.example:8123")(), (std::vector<std::string>{"CH.example", "10.0.0.2"}));
  loadCluster() = saved;
  EXPECT_TRUE(alwaysDirectHosts("::")().empty());
}

TEST(EgressInstall, LazySource) {
  lazyEgress missing("/nonexistent/orvanel-data");
  egress::Loaded l = missing.Load();
  EXPECT_FALSE(l.err);
  EXPECT_EQ(l.settings.Proxy.Mode, "environment");
  EXPECT_EQ(missing.Version(), "");
}

}  // namespace
}  // namespace orvanel::cmd
