// The one writer of Vector's configuration files: renders the stored inputs,
// sourcetypes and firewall rules, writes a staged copy, lets the caller
// validate it with Vector, and only then puts secrets.json and vector.yaml in
// place. Vector reloads by itself when they change.
//
//   ApplyOptions o{.Password = pw, .OutDir = "/etc/vector", .Node = "node-1"};
//   o.Validate = [&](const base::Context& ctx, const std::string& staged) {
//     return runner.Validate(ctx, staged, o.RenderOptions.ConfigDir);
//   };
//   auto applied = Apply(ctx, store, o);
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/fsutil/fsutil.h"
#include "internal/ingest/render.h"
#include "internal/json/json.h"

namespace orvanel::ingest {

inline constexpr std::string_view kAppliedDoc = "vector/applied.json";
inline constexpr std::string_view kFirewallDoc = "firewall.json";

// "vector/applied.json": what a node applied, so other nodes can follow.
struct Applied {
  std::string Node;
  base::Time At = base::kZeroTime;
  std::string Inputs;
  std::string Sourcetypes;
  std::string Firewall;
  std::string FirewallRules;
  bool operator==(const Applied&) const = default;
};
ORV_JSON(Applied, F("node", &Applied::Node), F("at", &Applied::At), F("inputs", &Applied::Inputs),
         F("sourcetypes", &Applied::Sourcetypes), F("firewall", &Applied::Firewall, kOmitEmpty),
         F("firewall_rules", &Applied::FirewallRules, kOmitEmpty))

// Every file Apply puts in OutDir (vector.yaml, secrets.json, tls.crt,
// tls.key) has this mode, whoever applies: Vector runs as an account of its
// own in the directory's group, and a file it cannot read stops every reload.
// Written as root, a file takes the directory's owner and group; by the
// engine's account, the group of the directory's set-group-ID bit.
inline constexpr mode_t kVectorFileMode = 0640;

using ValidateFunc = std::function<base::Status(const base::Context&, const std::string& staged)>;

struct ApplyOptions {
  ingest::RenderOptions RenderOptions;
  std::string Password;
  std::string OutDir;
  std::string Within;      // when set, OutDir is reached through it, no link followed
  ValidateFunc Validate;
  std::string CertFile;
  std::string KeyFile;
  std::string Node;  // empty: no record written
};

struct ApplyResult {
  Rendered rendered;
  std::string path;  // OutDir + "/vector.yaml"
};

// With an error, the result is given only when the files are in place and
// the record alone failed (the error then says so).
struct ApplyOutcome {
  std::optional<ApplyResult> result;
  base::Status status;
};
ApplyOutcome Apply(const base::Context& ctx, Store& store, const ApplyOptions& opts);

base::Result<fsutil::Dir> openOutDir(const std::string& dir, const std::string& within);

}  // namespace orvanel::ingest
