// The engine's firewall rows over a running guard and its store.
#include <gtest/gtest.h>

#include "internal/firewall/guard.h"
#include "internal/health/api/api.h"
#include "internal/routes/host/host.h"
#include "internal/state/files.h"
#include "internal/state/json_helpers.h"
#include "internal/testutil/testutil.h"

namespace orvanel::health::api {
namespace {

// Compares the whole name, so the row must be called exactly "firewall listener"; an empty list
// gives false. The positive expectation before the proxy change shows that the name still matches,
// which gives the later negative one its meaning.
bool HasListenerRow(const std::vector<health::Check>& rows) {
  for (const auto& r : rows) {
    if (r.Name == "firewall listener") return true;
  }
  return false;
}

TEST(FirewallRowsTest, ATrustedProxyEndsTheLoopbackListenerWarning) {
  testutil::TempDir dir("fwrows");
  std::shared_ptr<state::Store> store = state::OpenFiles(dir.path()).value();
  firewall::Document doc;
  firewall::Scope ui;
  ui.Mode = "enforce";
  ui.Allow.push_back({.Match = "10.0.0.0/8"});
  doc.Scopes["ui"] = ui;
  // The document goes into the store before the guard loads from it.
  ASSERT_TRUE(state::WriteJSON(*store, "firewall.json", doc, state::kAnyVersion));
  auto g = std::make_shared<firewall::Guard>(firewall::Options{.State = store});
  g->Load(base::Context::Background());

  // Captured by reference and changed after the rows are built, so the second run passes only if
  // the provider is asked again on each run, not once when FirewallRows is called.
  std::vector<std::string> proxies;
  EngineRows rows = routes::host::FirewallRows(g, store, "127.0.0.1:8443", false, nullptr, [&] { return proxies; });
  ASSERT_TRUE(rows);
  auto before = rows(base::Context::Background());
  EXPECT_TRUE(HasListenerRow(before)) << "behind an untrusted proxy the ui rules refuse nobody";
  proxies = {"127.0.0.1/32"};
  EXPECT_FALSE(HasListenerRow(rows(base::Context::Background())));
  EXPECT_FALSE(routes::host::FirewallRows(nullptr, store, "127.0.0.1:8443", false, nullptr)) << "no guard: no rows";
}

}  // namespace
}  // namespace orvanel::health::api
