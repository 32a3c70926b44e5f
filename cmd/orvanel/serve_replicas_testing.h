// A replica picker for the route tests of serve's replica wiring.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "internal/ch/client.h"
#include "internal/cluster/picker.h"
#include "internal/logx/logx.h"
#include "internal/testutil/testutil.h"

namespace orvanel::cmd::testing {

// A picker whose own node is n1, searching through client over database,
// and whose clients of every other node point where nothing listens; its
// membership is the caller's to set.
inline std::shared_ptr<cluster::Picker> PickerWithSilentPeers(const ch::Client& client, std::string_view database) {
  auto local = std::make_shared<const ch::Client>(client);
  auto picker = std::make_shared<cluster::Picker>();
  picker->Local = {.Node = "n1", .Local = true, .Client = local, .Search = local};
  picker->Database = std::string(database);
  picker->Logger = std::make_shared<logx::Logger>(std::make_shared<logx::MemorySink>(), false, logx::Level::kInfo);
  picker->Open = [port = testutil::FreePort()](const cluster::Node&) -> base::Result<cluster::Replica> {
    auto c = std::make_shared<const ch::Client>(
        ch::Client::Open(fmt::format("http://127.0.0.1:{}", port), "")->As("orvanel", "pw"));
    return cluster::Replica{.Client = c, .Search = c};
  };
  return picker;
}

}  // namespace orvanel::cmd::testing
