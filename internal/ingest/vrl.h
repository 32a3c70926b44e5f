// The VRL programs Vector runs on every event: an input's tagging program
// (envelope, token rules, index policy, the input's mark) and a sourcetype's
// parser program (decoder, extractions, numbers, event time, CIM names, its
// own program). Pure functions of their definitions; every line ends with a
// line break.
//
//   TagVRL(input);        // the source of the remap "tag_<id>"
//   SourcetypeVRL(st);    // the source of the remap "parse_<name>"
#pragma once

#include <string>
#include <string_view>

#include "internal/ingest/input.h"
#include "internal/ingest/sourcetype.h"

namespace orvanel::ingest {

// The input through which the agents deliver: its tokens keep no
// reserved-index rule.
inline constexpr std::string_view kAgentsInput = "orvanel-agents";

std::string TagVRL(const Input& in);
// Without index_rules, the token rules leave out the reserved-index ones (for
// an event that names no index at all).
std::string tokenVRL(const Input& in, bool index_rules = true);
std::string SourcetypeVRL(const Sourcetype& st);
std::string timestampVRL(const TimestampSpec& spec);
// True when the path's value, as a string, is a reserved index / begins "_".
std::string reservedVRL(std::string_view path);
std::string underscoreVRL(std::string_view path);

}  // namespace orvanel::ingest
