/*
 * Drives the SBOM download and the component list through the engine's routes and checks the
 * replies a client sees. Engine lays out a small host tree, fills the vulnerability dependencies
 * over it and starts serving; each test then sends requests to its own instance. With the cluster
 * flag the same setup also gets a state store and a version report from a second node. Requests
 * without a name at the end come from the default account, those with "bob" from an account that
 * is refused.
 */
#include "internal/vuln/api/api.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/routes/routes.h"
#include "internal/routes/testengine_test.h"
#include "internal/vuln/calls/testing_test.h"
#include "internal/vuln/sbom.h"

namespace orvanel::vuln::api {
namespace {

namespace fs = std::filesystem;
using calls::calltest::Write;

// A host root: Debian 12 with git installed, and optionally a cluster file
// naming this node and another.
struct Engine : routes::testing::Engine {
  // The base engine is built before root, and the tree is written before Serve, so the routes find
  // a complete host from their first request.
  explicit Engine(bool cluster) : routes::testing::Engine("orvanel-vulns"), root("vuln-root") {
    fs::create_directories(root / "etc/orvanel");
    fs::create_directories(root / "var/lib/dpkg");
    Write(root / "etc/os-release", "ID=debian\nVERSION_ID=\"12\"\n");
    // One installed package in dpkg's own format; the SBOM test looks for it as the "os" component
    // "git".
    Write(root / "var/lib/dpkg/status", "Package: git\nStatus: install ok installed\nVersion: 1:2.39.5-0+deb12u3\n");
    if (cluster) {
      Write(root / "etc/orvanel/cluster.json",
            R"({"id":"c1","this":"n1","nodes":[{"name":"n1","addr":"10.0.0.1"},{"name":"n2","addr":"10.0.0.2"}]})");
    }
    // A plain "user" account, there to show that both routes answer 403 without the needed
    // permission.
    SignIn("bob", "Bob", "user");
    routes::Areas areas;
    auto& v = *areas.Vulns;
    v.Manager = std::make_shared<Manager>();
    v.Manager->State = st;
    v.Version = "1.9.0";
    v.Exe = testutil::Env("ORVANEL_BINARY");
    v.Root = root.path();
    // No ClickHouse nodes to ask, so the inventory takes the pinned version and adds no warning
    // about a silent server.
    v.Nodes = [] { return std::vector<geoip::Node>{}; };
    if (cluster) {
      v.ClusterState = st;
      v.ClusterVersions = [](const base::Context&) {
        // Only n2 has a report, and it is an hour old: n1 must show no reported engine, and n2
        // must show as stale.
        return std::map<std::string, NodeVersions>{
            {"n2", {.Node = "n2", .Engine = "1.8.0", .ClickHouse = "26.8.34.13", .Vector = "0.61.0", .Seen = absl::Now() - absl::Hours(1)}}};
      };
    }
    Serve(std::move(areas));
  }
  testutil::TempDir root;
};

TEST(VulnRoutes, SBOMDownloads) {
  Engine e(false);
  auto bad = e.Do("GET", "/api/vulns/sbom?format=text");
  EXPECT_EQ(bad.status, 400);
  auto err = json::Parse(bad.body);
  ASSERT_TRUE(err) << bad.body;
  EXPECT_EQ(err->Find("error")->AsString(), "format is cyclonedx or spdx");
  EXPECT_EQ(err->Find("kind")->AsString(), "invalid");

  struct Case {
    std::string query, type, file;
  } cases[] = {{"", "application/vnd.cyclonedx+json", "orvanel-1.9.0-sbom.cdx.json"},
               {"?format=cyclonedx&format=spdx", "application/vnd.cyclonedx+json", "orvanel-1.9.0-sbom.cdx.json"},
               {"?format=spdx", "application/spdx+json", "orvanel-1.9.0-sbom.spdx.json"}};
  for (const auto& c : cases) {
    auto r = e.Do("GET", "/api/vulns/sbom" + c.query);
    ASSERT_EQ(r.status, 200) << c.query << r.body;
    EXPECT_EQ(r.Header("Content-Type"), c.type);
    EXPECT_EQ(r.Header("Content-Disposition"), "attachment; filename=\"" + c.file + "\"");
    EXPECT_EQ(r.Header("Cache-Control"), "no-store");
    EXPECT_EQ(r.body.back(), '}');
    if (c.type == "application/spdx+json") continue;
    auto doc = ParseCycloneDX(r.body);
    ASSERT_TRUE(doc);
    // One component from the host and one from the executable prove that both halves of the
    // inventory reach the document.
    bool git = false, engine = false;
    for (const auto& comp : doc->components) {
      git |= comp.Part == "os" && comp.Name == "git";
      engine |= comp.Part == "engine" && comp.Name == "orvanel";
    }
    EXPECT_TRUE(git && engine) << r.body.substr(0, 2000);
  }
  EXPECT_EQ(e.Do("GET", "/api/vulns/sbom", "", "bob").status, 403);
}

TEST(VulnRoutes, ComponentsOnOneHostAndOnACluster) {
  {
    Engine e(false);
    auto r = e.Do("GET", "/api/vulns/components");
    ASSERT_EQ(r.status, 200) << r.body;
    auto v = json::Parse(r.body);
    ASSERT_TRUE(v);
    // Outside a cluster the field is null, not an empty list.
    EXPECT_TRUE(v->Find("nodes")->is_null());
    EXPECT_TRUE(v->Find("warnings")->is_null()) << r.body;
    EXPECT_EQ(v->Find("call_graph")->AsBool(), false);
    EXPECT_EQ(v->Find("version")->AsString(), "1.9.0");
    EXPECT_GT(v->Find("components")->size(), 5u);
    EXPECT_EQ(e.Do("GET", "/api/vulns/components", "", "bob").status, 403);
  }
  Engine e(true);
  auto r = e.Do("GET", "/api/vulns/components");
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = json::Parse(r.body);
  const auto& nodes = v->Find("nodes")->items();
  ASSERT_EQ(nodes.size(), 2u) << r.body;
  EXPECT_EQ(nodes[0].Find("name")->AsString(), "n1");
  EXPECT_TRUE(nodes[0].Find("this")->AsBool());
  // This node is listed from the cluster file alone, as the reports hold nothing under "n1".
  EXPECT_EQ(nodes[0].Find("engine"), nullptr);
  EXPECT_TRUE(nodes[0].Find("roles")->is_array());
  EXPECT_EQ(nodes[1].Find("this"), nullptr);
  EXPECT_EQ(nodes[1].Find("engine")->AsString(), "1.8.0");
  EXPECT_TRUE(nodes[1].Find("stale")->AsBool());
}

}  // namespace
}  // namespace orvanel::vuln::api
