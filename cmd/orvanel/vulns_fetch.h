// The body of `vulns fetch`, for the vulns command.
#pragma once

#include <functional>
#include <string_view>

#include "cmd/orvanel/cmd.h"
#include "internal/base/context.h"

namespace orvanel::cmd {

// Reads the CycloneDX SBOM at sbom, asks the OSV API at osv (empty: the
// public one) about its components and writes the result file out; prints
// the line that says so (print absent: standard output).
base::Status vulnsFetch(const base::Context& ctx, std::string_view sbom, std::string_view out, std::string_view osv,
                        const std::function<void(std::string_view)>& print = nullptr);

}  // namespace orvanel::cmd
