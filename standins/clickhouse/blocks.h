// How the pieces of a streamed answer join into the answer the same query
// gives whole. The engine formats every block on its own, so a format with a
// header repeats it per block and a document format (JSON, XML, Pretty) gives
// one document per block.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "standins/clickhouse/sql.h"

namespace orvanel::chstandin {

// The header lines a format writes before its rows, for the formats whose
// blocks join by dropping the later blocks' header; nullopt for the formats
// that cannot be streamed block by block.
std::optional<int> HeaderLinesOf(std::string_view format);

// A piece without its first n lines.
std::string_view AfterLines(std::string_view piece, int n);

// The output format a read names with its own FORMAT clause, else fallback.
std::string_view OutputFormatOf(const std::vector<sql::Token>& tokens, std::string_view fallback);

}  // namespace orvanel::chstandin
