// The engine's real stores for the apps tests: one files state store in a
// fresh data directory, and a manager over them.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "internal/apps/manager.h"
#include "internal/dashboard/store.h"
#include "internal/detections/store.h"
#include "internal/ingest/store.h"
#include "internal/saved/store.h"
#include "internal/secrets/secrets.h"
#include "internal/state/files.h"
#include "internal/testutil/testutil.h"

namespace orvanel::apps::testing {

inline secrets::Key key() {
  std::array<uint8_t, secrets::kKeySize> raw;
  raw.fill(9);
  return secrets::Key::FromBytes(raw);
}

// The engine's real stores over one files state store in a fresh data dir.
struct Engine {
  testutil::TempDir dir{"apps"};
  std::shared_ptr<state::Store> st;
  std::shared_ptr<ingest::Store> ingest;
  std::shared_ptr<dashboard::Store> dashboards;
  std::shared_ptr<saved::Store> saved;
  std::shared_ptr<detections::Store> detections;

  // On a files state store in a fresh data dir, or on the one given.
  explicit Engine(std::shared_ptr<state::Store> on = nullptr) {
    st = on ? on : std::shared_ptr<state::Store>(std::move(*state::OpenFiles(dir.path())));
    // No seeded built-in searches: the tests count what the apps bring.
    (void)st->Write(saved::kSeededDoc, "{\"version\": 99}\n", state::kAnyVersion);
    ingest = std::shared_ptr<ingest::Store>(ingest::NewStoreOn(st.get(), dir.path()));
    ingest->Key = key();
    dashboards = std::make_shared<dashboard::Store>(st);
    saved = std::shared_ptr<saved::Store>(std::move(*saved::OpenStore(st.get(), key())));
    detections = std::make_shared<detections::Store>(st.get(), saved.get(), [] { return absl::Now(); });
  }
  std::unique_ptr<Manager> manager() {
    auto m = std::make_unique<Manager>();
    m->St = st;
    m->Sourcetypes = SourcetypesOf(ingest);
    m->Dashboards = DashboardsOf(dashboards);
    m->Searches = SearchesOf(saved);
    m->Detections = DetectionsOf(detections);
    m->Version = "1.0.0";
    return m;
  }
  std::string doc(std::string_view name) {
    auto d = st->Read(name);
    return d ? d->data : "(absent)";
  }
};

}  // namespace orvanel::apps::testing
