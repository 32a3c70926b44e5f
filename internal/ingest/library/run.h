// Sample runs: sample events through the three programs Vector runs in
// production (the input's tag program, the sourcetype's parser, the final
// shaping), by Vector's own VRL runner, each event coming back with its
// fields, the CIM fields it lacks and why the parser could not read it.
//
//   auto trials = library::Run(ctx, runner, st, "", samples, "");
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/ingest/library/entry.h"
#include "internal/ingest/sourcetype.h"
#include "internal/json/json.h"
#include "internal/vector/runner.h"

namespace orvanel::ingest::library {

struct ParseError {
  std::string Decoder;
  std::string Error;
};
ORV_JSON(ParseError, F("decoder", &ParseError::Decoder), F("error", &ParseError::Error))

struct Trial {
  json::Value Event;
  std::map<std::string, std::vector<std::string>> Missing;  // by CIM model
  json::Value SearchTime;                                   // not filled by Run
  std::optional<library::ParseError> ParseError;
};
ORV_JSON(Trial, F("event", &Trial::Event), F("cim_missing", &Trial::Missing, kOmitEmpty),
         F("search_time", &Trial::SearchTime, kOmitEmpty),
         F("parse_error", &Trial::ParseError, kOmitEmpty))

// input_type empty: "tcp"; host empty: "test-host". A failing stage fails the
// run with "%s stage: %w".
base::Result<std::vector<Trial>> Run(const base::Context& ctx, const vector::Runner& runner,
                                     const ingest::Sourcetype& st, std::string_view input_type,
                                     const std::vector<Sample>& samples, std::string_view host);

std::optional<ParseError> parseErrorOf(const json::Value* v);

}  // namespace orvanel::ingest::library
