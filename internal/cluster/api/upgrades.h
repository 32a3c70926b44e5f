// The documents of an upgrade step asked of one node (cluster/upgrades/
// requests/<node>.json, cluster/upgrades/status/<node>.json), the turn that
// lets one node at a time go (cluster/upgrades/turn.json), the helpers that
// read and write them, and the parts of the request route and of the loop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/cluster/api/api.h"
#include "internal/json/json.h"
#include "internal/json/stamp.h"
#include "internal/state/store.h"
#include "internal/upgrade/upgrade_order.h"

namespace orvanel::cluster::api {

struct nodeUpgradeRequest {
  std::string ID;
  std::string Node;
  std::string Step;
  std::string Version;
  bool Force = false;
  std::string Actor;
  std::string From;
  base::Time At = base::kZeroTime;
};

struct nodeUpgradeJob {
  std::string Op;
  std::string ID;
  std::string State;
  std::string Error;
};

struct nodeUpgradeStatus {
  std::string Node;
  std::string Request;
  std::string Step;
  std::string Version;
  std::string State;
  std::vector<nodeUpgradeJob> Jobs;
  int64_t Offset = 0;
  std::string Output;
  std::string Stdout;
  std::string Error;
  std::string Engine;
  base::Time Started = base::kZeroTime;
  base::Time Updated = base::kZeroTime;
  json::Stamp Ended;

  bool Running() const { return State == "running"; }
};

// Whose turn it is: the one request that may be under way in the cluster.
struct upgradeTurn {
  std::string Request;
  std::string Node;
  base::Time At = base::kZeroTime;
};

// The turn given back by the request that held it: an empty turn in its
// place, written on the version read (a turn another request took since
// stays). An empty turn is never removed, so every claim is conditional on
// a version read.
void freeTurn(state::Store& store, std::string_view request);

std::string requestDoc(std::string_view node);
std::string statusDoc(std::string_view node);
inline constexpr std::string_view kTurnDoc = "cluster/upgrades/turn.json";

// A stored document decoded: none when absent; "<name>: " and the decoding
// error (kept as the cause) when it is no such record. raw and version,
// when given, receive the document as read, for a write that keeps what a
// newer engine added.
template <typename T>
base::Result<std::optional<T>> readDoc(state::Store& store, std::string_view name, json::Value* raw = nullptr,
                                       std::string* version = nullptr) {
  auto doc = store.Read(name);
  if (!doc) {
    if (doc.error().Is(state::kErrNoSuchDocument)) return std::optional<T>();
    return std::unexpected(std::move(doc).error());
  }
  auto v = json::Parse(doc->data);
  T out;
  if (v) {
    if (auto st = json::FromValue(*v, &out); !st) return base::Wrap(std::move(st).error(), std::string(name));
  } else {
    return base::Wrap(std::move(v).error(), std::string(name));
  }
  if (raw) *raw = std::move(*v);
  if (version) *version = doc->version;
  return std::optional<T>(std::move(out));
}

// Compact JSON written over whatever is stored (expected "*"), with the
// members of raw that the record does not know.
base::Status writeDocValue(state::Store& store, std::string_view name, const json::Value& v);
template <typename T>
base::Status writeDoc(state::Store& store, std::string_view name, const T& value, const json::Value* raw = nullptr) {
  auto v = raw ? json::ToValueKeeping(value, *raw) : base::Result<json::Value>(json::ToValue(value));
  if (!v) return base::Fail(std::move(v).error());
  return writeDocValue(store, name, *v);
}

// The first row not yet at version: its engine empty or below it (a row
// whose engine does not parse is passed over); none when all are there.
std::optional<upgrade::UpgradeStep> nextInOrder(const std::vector<upgrade::UpgradeStep>& order,
                                                std::string_view version);
// The last n bytes of text, from the start of a line when one begins there.
std::string tailText(std::string_view text, size_t n);
inline constexpr size_t kOutputKept = 65536;

// One round of the loop for one node; witness: the node is a witness this
// engine relays to.
base::Status upgradeTick(const base::Context& ctx, const Deps& d, state::Store& store, const std::string& node,
                         bool witness);
base::Status witnessUpgradeTick(const base::Context& ctx, const Deps& d, state::Store& store, const std::string& self,
                                const std::string& witness);
std::string firstNodeJob(const Deps& d, const nodeUpgradeRequest& req);

ORV_JSON_NAMED(nodeUpgradeRequest, "server.nodeUpgradeRequest", F("id", &nodeUpgradeRequest::ID),
               F("node", &nodeUpgradeRequest::Node), F("step", &nodeUpgradeRequest::Step),
               F("version", &nodeUpgradeRequest::Version), F("force", &nodeUpgradeRequest::Force, kOmitEmpty),
               F("actor", &nodeUpgradeRequest::Actor), F("from", &nodeUpgradeRequest::From),
               F("at", &nodeUpgradeRequest::At))
ORV_JSON_NAMED(nodeUpgradeJob, "server.nodeUpgradeJob", F("op", &nodeUpgradeJob::Op), F("id", &nodeUpgradeJob::ID),
               F("state", &nodeUpgradeJob::State), F("error", &nodeUpgradeJob::Error, kOmitEmpty))
ORV_JSON_NAMED(nodeUpgradeStatus, "server.nodeUpgradeStatus", F("node", &nodeUpgradeStatus::Node),
               F("request", &nodeUpgradeStatus::Request), F("step", &nodeUpgradeStatus::Step),
               F("version", &nodeUpgradeStatus::Version), F("state", &nodeUpgradeStatus::State),
               F("jobs", &nodeUpgradeStatus::Jobs), F("offset", &nodeUpgradeStatus::Offset),
               F("output", &nodeUpgradeStatus::Output), F("stdout", &nodeUpgradeStatus::Stdout, kOmitEmpty),
               F("error", &nodeUpgradeStatus::Error, kOmitEmpty), F("engine", &nodeUpgradeStatus::Engine),
               F("started", &nodeUpgradeStatus::Started), F("updated", &nodeUpgradeStatus::Updated),
               F("ended", &nodeUpgradeStatus::Ended, kOmitEmpty))
ORV_JSON_NAMED(upgradeTurn, "server.upgradeTurn", F("request", &upgradeTurn::Request), F("node", &upgradeTurn::Node),
               F("at", &upgradeTurn::At))

}  // namespace orvanel::cluster::api
