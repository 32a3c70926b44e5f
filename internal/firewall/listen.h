// What the guard does with connections and with its decisions: the
// accepting side of a listener (refusals at accept, the busy mark over a
// scope's connection limit), and every node's peer records in the store.
// The counters, the hour's ring and the refusal log are methods of Guard.
//
//   auto l = g->Listener("input:web");        // one per listening socket
//   auto a = l->Accept("198.18.0.9:40112");    // on the accepting thread
//   if (a.refuse) close(fd);                   // no byte is sent
//   ... a.busy: answer 503 "Server is busy"; a.release() when it closes
//   auto merged = firewall::MergePeers(*firewall::ReadPeers(store), "ui", absl::Hours(24), now);
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <absl/time/time.h>

#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/firewall/guard.h"
#include "internal/state/store.h"

namespace orvanel::firewall {

// What accept does with one connection.
struct Admission {
  bool refuse = false;  // close at once, without a reply
  bool busy = false;    // over the scope's limit: open, not counted
  // Frees the connection's place; runs once however often it is called.
  // Empty for a busy or refused connection.
  std::function<void()> release;
};

// The accepting side of one listener, used by its one accepting thread.
class listener {
 public:
  listener(std::shared_ptr<Guard> g, std::string scope);
  // remote: the peer's address text.
  Admission Accept(std::string_view remote);
  // Connections handed out without the busy mark and not yet released.
  int64_t open() const { return open_->load(); }
  const std::string& scope() const { return scope_; }

 private:
  std::shared_ptr<Guard> g_;
  std::string scope_;  // empty: several scopes, no limit
  // Shared with the release functions, which may outlive the listener.
  std::shared_ptr<std::atomic<int64_t>> open_ = std::make_shared<std::atomic<int64_t>>(0);
};

struct MergedPeer {
  std::string Address;
  int64_t Count = 0;
  int64_t Allowed = 0;
  int64_t Refused = 0;
  int64_t WouldRefuse = 0;
  base::Time First = base::kZeroTime;
  base::Time Last = base::kZeroTime;
  bool Forwarded = false;
  std::vector<std::string> Nodes;
};
ORV_JSON_NAMED(MergedPeer, "firewall.MergedPeer", F("address", &MergedPeer::Address),
               F("count", &MergedPeer::Count), F("allowed", &MergedPeer::Allowed),
               F("refused", &MergedPeer::Refused), F("would_refuse", &MergedPeer::WouldRefuse),
               F("first", &MergedPeer::First), F("last", &MergedPeer::Last),
               F("forwarded", &MergedPeer::Forwarded, kOmitEmpty),
               F("nodes", &MergedPeer::Nodes))

inline constexpr std::string_view kPeersFolder = "firewall/peers/";
// "firewall/peers/<node>.json", "local" for an empty node.
std::string PeersName(std::string_view node);
// Every node's record, by node name; a record without "node" takes its
// document's base name.
base::Result<std::vector<PeersFile>> ReadPeers(state::Store& store);
// One list per scope (all when scope is empty) of the addresses over every
// record; peers older than max_age before t are left out (0: any age).
std::map<std::string, std::vector<MergedPeer>> MergePeers(const std::vector<PeersFile>& files,
                                                          std::string_view scope,
                                                          absl::Duration max_age, base::Time t);

}  // namespace orvanel::firewall
