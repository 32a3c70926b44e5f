// The outbound destinations list and the check before enforcing an
// allow-list, over the real stores of every area that calls out.
#include <gtest/gtest.h>

#include <set>

#include "internal/destinations/api/api.h"
#include "internal/destinations/destinations.h"
#include "internal/detections/api/api.h"
#include "internal/detections/store.h"
#include "internal/egress/api/api.h"
#include "internal/egress/manager.h"
#include "internal/egress/settings.h"
#include "internal/intel/manager.h"
#include "internal/json/json.h"
#include "internal/lookup/api/api.h"
#include "internal/lookup/store.h"
#include "internal/notify/api/api.h"
#include "internal/notify/mail_settings.h"
#include "internal/routes/testengine_test.h"
#include "internal/saved/api/api.h"
#include "internal/saved/store.h"
#include "internal/secrets/secrets.h"
#include "internal/state/json_helpers.h"

namespace orvanel::routes {
namespace {

// Builds one real store for each area that calls out, with a destination on its own host in each,
// so a missing area shows as a missing host. Setup failures throw because the ASSERT macros cannot
// be used in a constructor.
struct Engine : testing::Engine {
  secrets::Key key = secrets::Generate();
  std::shared_ptr<egress::Store> egress_store;
  // The areas get a bare pointer to this member, so it has to outlive the server; the destructor
  // sees to that.
  egress::Manager manager;
  std::shared_ptr<saved::Store> searches;

  Engine() : testing::Engine("orvanel-outbound") {
    egress_store = std::make_shared<egress::Store>(*st, key);
    // The manager works from the same store as the routes, which lets the test read the saved
    // allow-list back through it.
    manager.Use(egress_store);
    Areas areas;
    areas.Egress->Store = egress_store;
    areas.Egress->Manager = &manager;
    // The expected list has no row for an update check, so the check is switched off.
    areas.Egress->UpdateCheck = "off";
    // Set here because New would otherwise fill in the socket under the configuration's root.
    areas.Egress->Helper = {dir + "/helper.sock"};

    (void)st->Write(saved::kSeededDoc, "{\"version\": 5}\n", state::kAnyVersion);
    searches = std::shared_ptr<saved::Store>(std::move(*saved::OpenStore(st.get(), key)));
    saved::Search s{.Title = "Failed logins", .Owner = "alice", .Query = "index=auth action=failure"};
    s.Schedule = saved::Schedule{.Cron = "*/5 * * * *", .Enabled = true};
    // The webhook action's URL, not the query, is what puts this search in the list.
    s.Alert = saved::Alert{.Actions = {saved::Action{.Type = "webhook", .URL = "https://hooks.example.net/x"}}};
    if (auto made = searches->Create(s); !made) throw std::runtime_error(made.error().message());
    areas.Saved->Saved = searches;

    auto chat = std::make_shared<destinations::Store>();
    chat->State = st.get();
    // The URL names no port, so the list shows the one https implies: chat.example.net:443.
    if (auto d = chat->Create("alice", {.Name = "Ops", .Type = "chat", .URL = "https://chat.example.net/hook"});
        !d) {
      throw std::runtime_error(d.error().message());
    }
    areas.Destinations->Store = chat;

    auto mail = notify::OpenMailStore(st, key);
    if (!mail) throw std::runtime_error(mail.error().message());
    // The mail server's port is given outright and shows in the list as 587.
    if (auto set = (*mail)->Set("alice", {.Host = "smtp.example.net", .Port = 587, .From = "a@example.net"}); !set) {
      throw std::runtime_error(set.error().message());
    }
    areas.Mail->Mail = *mail;

    auto lookups = lookup::OpenStore(*st);
    if (!lookups) throw std::runtime_error(lookups.error().message());
    std::shared_ptr<lookup::Store> ls = std::move(*lookups);
    // The table is saved first and given its source next. The listed host is that of the source's
    // URL; the address in the table's row is data and is not listed.
    if (auto put = ls->PutAs({"blocklist", {"ip"}, {{"192.0.2.1"}}}, "", "alice", lookup::kKindURL); !put) {
      throw std::runtime_error(put.error().message());
    }
    if (auto src = ls->setSource("blocklist", {.URL = "https://lists.example.net/block.csv"}); !src) {
      throw std::runtime_error(src.error().message());
    }
    areas.Lookups->Lookups.Lookups = ls;

    auto intel = std::make_shared<intel::Manager>();
    intel->State = st.get();
    intel->Key = key;
    // Two feeds of different kinds under one feature, to show that both get a row of their own.
    for (auto [id, kind, url] : {std::tuple{"abuse", "url", "https://feeds.example.net/ips.txt"},
                                 std::tuple{"taxii", "taxii", "https://taxii.example.net/api1/"}}) {
      intel::Feed f{.ID = id, .Name = id, .Kind = kind, .URL = url, .Enabled = true};
      // Written straight to the state store, one document for each feed: "abuse" goes to
      // kFeedsPrefix followed by "abuse.json".
      if (auto put = state::Put(*st, std::string(intel::kFeedsPrefix) + id + ".json", f); !put) {
        throw std::runtime_error(put.error().message());
      }
    }
    areas.Intel = intel;

    auto rules = std::make_shared<detections::Store>(st.get(), searches.get(), nullptr);
    // The rule's text names no host; the destination comes from the Source string, with the word
    // "url" before the address.
    auto imported = rules->Import({{.YAML = "title: Whoami\nlogsource: {product: windows}\ndetection:\n  sel:\n"
                                             "    Image: whoami.exe\n  condition: sel\n",
                                    .Source = "url https://rules.example.net/sigma/whoami.yml"}},
                                  "alice", "");
    // Err holds a result rather than a bare error: it tests false when the import failed, hence
    // the negation.
    if (!imported.Err) throw std::runtime_error(imported.Err.error().message());
    areas.Detections->Detections = rules;
    // The same saved-search store the rules were built on, so both see one set of searches.
    areas.Detections->Saved = searches;
    Serve(std::move(areas),
          [](server::Config& cfg) { cfg.SupportServer = "https://support.example.net/api/support/cases"; });
  }
  // Stops the server while this struct's members still exist. They are destroyed before the base
  // class's destructor runs, which would be too late for what the server reaches by pointer.
  ~Engine() override { Stop(); }
};

using server::testing::Body;
using server::testing::Str;
// One destination of every kind that calls out: the list shows each, and
// enforcing a list that holds none of them names each one it would block.
TEST(Outbound, EveryAreaThatCallsOutNamesItsDestinations) {
  Engine e;
  auto listed = e.Do("GET", "/api/egress/destinations");
  ASSERT_EQ(listed.status, 200) << listed.body;
  std::set<std::string> features;
  json::Value list = Body(listed);
  for (const auto& row : list.Find("destinations")->items()) {
    // Feature and host are joined so that a host listed under the wrong feature fails too.
    features.insert(Str(row, "feature") + " " + Str(row, "host"));
  }
  const std::set<std::string> want = {"Alert webhooks hooks.example.net:443",
                                      "Chat and paging chat.example.net:443",
                                      "Detection rules rules.example.net:443",
                                      "Email smtp.example.net:587",
                                      "Support support.example.net:443",
                                      "Threat intelligence feeds.example.net:443",
                                      "Threat intelligence taxii.example.net:443",
                                      "URL lookups lists.example.net:443"};
  EXPECT_EQ(features, want) << listed.body;

  // Both requests below send this version. The first is refused and saves nothing, so the version
  // still matches at the second.
  std::string version = Str(*Body(e.Do("GET", "/api/egress")).Find("egress"), "version");
  std::string allow = R"("allow":{"mode":"enforce","hosts":[{"match":"api.example.org"}]})";
  auto r = e.Do("PUT", "/api/egress", R"({"version":")" + version + "\"," + allow + "}");
  // A conflict rather than a plain error: the body lists the destinations that enforcing would
  // block.
  ASSERT_EQ(r.status, 409) << r.body;
  std::set<std::string> blocked;
  json::Value refused = Body(r);
  // These hosts come without a port, unlike those of the list above, so they can serve as match
  // values below as they are.
  for (const auto& d : refused.Find("destinations")->items()) blocked.insert(Str(d, "host"));
  EXPECT_EQ(blocked, (std::set<std::string>{"chat.example.net", "feeds.example.net", "hooks.example.net",
                                            "lists.example.net", "rules.example.net", "smtp.example.net",
                                            "support.example.net", "taxii.example.net"}))
      << r.body;
  // Listing them all asks nothing more.
  std::string all = R"("allow":{"mode":"enforce","hosts":[)";
  for (const auto& h : blocked) all += R"({"match":")" + h + R"("},)";
  // Each entry ends in a comma, so the last comma is turned into the closing bracket. This relies
  // on at least one blocked host, as the comparison above expects.
  all.back() = ']';
  all += "}";
  auto ok = e.Do("PUT", "/api/egress", R"({"version":")" + version + "\"," + all + "}");
  EXPECT_EQ(ok.status, 200) << ok.body;
  // The saved mode has reached the manager as well as the answer.
  EXPECT_EQ(e.manager.Settings().Allow.Mode, "enforce");
}

}  // namespace
}  // namespace orvanel::routes
