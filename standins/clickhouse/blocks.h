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

// What a format writes before its rows: text lines, or the lists of names
// (and types) of the RowBinaryWith... formats.
struct Header {
  int lines = 0;
  int binary_lists = 0;
};

// The header of the formats whose blocks join by dropping the later blocks'
// header (Native blocks stand alone); nullopt for the formats that cannot be
// streamed block by block.
std::optional<Header> HeaderOf(std::string_view format);

// A piece without its header.
std::string_view AfterHeader(std::string_view piece, Header header);

// The output format a read names with its own FORMAT clause, else fallback.
std::string_view OutputFormatOf(const std::vector<sql::Token>& tokens, std::string_view fallback);

}  // namespace orvanel::chstandin
