// Decisions on findings: a risk accepted until a date by a named owner, or a
// mitigation with an optional re-check date. One decision per finding key in
// "vulns/decisions.json"; every change is one read-modify-write of the whole
// document, so decisions from several engines and the command line do not
// lose each other. `Keep` is the filter that keeps an advisory file's records
// of the platform's own packages.
//
//   vuln::Decision d{.Key = key, .Kind = "accept", .Reason = why, .Owner = "ops", .Expires = until};
//   auto stored = manager.Decide("alice", d);   // ValidationError, ErrNoSuchFinding, or the stored decision
//   auto due = manager.Sweep();                 // expired acceptances and due re-checks, each once
#pragma once

#include <string_view>
#include <vector>

#include <absl/time/time.h>

#include "internal/base/error.h"
#include "internal/vuln/advisory_file.h"
#include "internal/vuln/component.h"
#include "internal/vuln/records.h"

namespace orvanel::vuln {

inline constexpr base::Kind kErrNoSuchFinding{"vuln_no_such_finding", "no such finding", base::Category::kNotFound};

inline constexpr size_t kReasonMin = 10;
inline constexpr size_t kReasonMax = 4000;
inline constexpr int kAcceptDays = 366;

// Trims the reason and owner, clears the date the kind does not use, and
// gives the first rule broken as a ValidationError.
base::Status CheckDecision(Decision& d, absl::Time now);

// Whether an advisory names a package of one of the components (ecosystem
// exactly, name without regard to case).
KeepFunc Keep(const std::vector<Component>& comps);

}  // namespace orvanel::vuln
