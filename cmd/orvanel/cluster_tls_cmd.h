// `orvanel cluster tls status|enable|disable|rotate|bundle|install`: the
// operator's handle on the cluster's own TLS. Every word needs root (or a
// rehearsal root) before it is even looked at; enable and disable run one
// step through the runner, whose undo a first signal starts and a second
// one ends.
//
//   clusterTLSCmd({"status", "--json"});
//   clusterTLSCmd({"bundle", "--for", "w3", "--out", "/root/w3.json"});
#pragma once

#include <string>
#include <vector>

#include "cmd/orvanel/cmd.h"
#include "internal/base/error.h"
#include "internal/cluster/membership.h"
#include "internal/cluster/tls.h"

namespace orvanel::cmd {

base::Status clusterTLSCmd(const Args& args);

// One node's row of the status.
struct tlsNode {
  std::string Name;
  std::string Kind;  // witness, data or ingest
  int64_t Level = 0;
  std::string Says;
  std::string Keeper;
  json::Stamp NotAfter;
  bool Client = false;
};
ORV_JSON_NAMED(tlsNode, "cmd.tlsNode", F("name", &tlsNode::Name), F("kind", &tlsNode::Kind),
               F("level", &tlsNode::Level), F("says", &tlsNode::Says),
               F("keeper", &tlsNode::Keeper, kOmitEmpty), F("not_after", &tlsNode::NotAfter, kOmitEmpty),
               F("client_purpose", &tlsNode::Client))

// What the status is made of: this host's view, both plans and the facts.
struct tlsStatusView {
  cluster::Local Local;
  cluster::TLSPlan Enable;
  cluster::TLSPlan Disable;
  cluster::TLSFacts Facts;
};

std::vector<tlsNode> tlsNodes(const tlsStatusView& s);
// The text form and the JSON object (with its line end).
std::string tlsStatusText(const tlsStatusView& s);
std::string tlsStatusJSON(const tlsStatusView& s);
void printTLSStatus(const tlsStatusView& s);

// Where each witness file is and the two commands that carry and install it.
std::string witnessBundlesText(const std::vector<std::string>& paths);
void printWitnessBundles(const std::vector<std::string>& paths);

// The question before a step: "Type <step> to go on: " on standard error,
// and yes only for the step's name exactly, white space around it aside. A
// refused plan is never confirmed, and nothing is asked.
bool confirmTLSStep(const cluster::TLSPlan& plan);

// Moves the bundle file from to to: a rename, or across file systems a copy
// made 0600 under a fresh name beside to and renamed over it, then the
// original removed; on any failure no second copy of the key stays.
base::Status moveBundle(const std::string& from, const std::string& to);

}  // namespace orvanel::cmd
