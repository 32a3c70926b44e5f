// A connector input readied for saving against the connector it names, and
// the installed apps as the connector runs see them.
//
//   ORV_CHECK(apps::prepareConnector(&manager, store.get(), in, stored ? &*stored : nullptr));
//   connector::connectorState runs({.Apps = apps::RunnerApps(manager), ...});
#pragma once

#include <memory>

#include "internal/apps/manager.h"
#include "internal/base/error.h"
#include "internal/connector/run.h"
#include "internal/ingest/input.h"

namespace orvanel::ingest {
class Store;
}

namespace orvanel::apps {

// Checks the input's values against its connector, splits them into plain
// settings and secrets, keeps stored secrets left blank (only while the
// connector and every host it is sent to stay the same), gives the input the
// connector's sourcetype when it has none, and makes sure the reserved
// loopback input exists. m null: "apps are not available on this engine".
base::Status prepareConnector(Manager* m, ingest::Store* store, ingest::Input& in, const ingest::Input* stored);

std::shared_ptr<connector::Apps> RunnerApps(std::shared_ptr<Manager> m);

}  // namespace orvanel::apps
