// Running the vector executable as a short-lived tool: validating a
// generated configuration and running a VRL program over sample events.
// Vector is an installed file, a `vector` on the search path, or a container
// image run through docker.
//
//   auto r = vector::Find();
//   ORV_CHECK(r->Validate(ctx, "/etc/vector/.staged.vector.yaml", "/etc/vector"));
//   auto out = r->RunVRL(ctx, ".x = 1", {json::Value::NewObject()});
#pragma once

#include <map>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/json/json.h"

namespace orvanel::vector {

inline constexpr std::string_view kImage = "timberio/vector:0.61.0-alpine";
inline constexpr std::string_view kInstalledPath = "/opt/orvanel/bin/vector";

struct VRLOutput {
  std::vector<json::Value> events;  // the events that passed
  base::Status status;              // the runtime errors of the others, or the failure
};

struct Runner {
  std::string Binary;
  std::string Image;

  std::string Describe() const;
  base::Status Validate(const base::Context& ctx, const std::string& path,
                        const std::string& container_dir) const;
  VRLOutput RunVRL(const base::Context& ctx, std::string_view program,
                   const std::vector<json::Value>& events) const;

  // The argument list of a run (docker's when there is no binary), with the
  // directory mounts of a container.
  std::vector<std::string> command(const std::map<std::string, std::string>& mounts,
                                   const std::vector<std::string>& args) const;
};

// $ORVANEL_VECTOR_BINARY, then /opt/orvanel/bin/vector: the first that
// exists and is no directory.
base::Result<Runner> Installed();
// Installed, else `vector` on the search path, else docker's image.
base::Result<Runner> Find();

}  // namespace orvanel::vector
