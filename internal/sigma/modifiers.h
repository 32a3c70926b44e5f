// The helpers of the value modifiers (the key's modifiers are applied by
// values of converter, compiled.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/sigma/compiled.h"

namespace orvanel::sigma {

// A value's pattern: "*" and "?" are wildcards, "\*", "\?" and "\\" their
// literals; any other backslash is itself.
pattern parseValue(std::string_view text);
// The five dash variants of a pattern with a dash position ("-", "/", U+2013,
// U+2014, U+2015), or the pattern alone.
std::vector<pattern> windash(const pattern& p);
// The base64 texts of bytes at the three offsets inside a longer text.
std::vector<std::string> base64Offsets(std::string_view bytes);
// UTF-16 encoders: little-endian, big-endian, and little-endian after FF FE.
std::string utf16le(std::string_view text);
std::string utf16be(std::string_view text);
std::string utf16bom(std::string_view text);

// For tests: how many regular expressions' verdicts (compiles or not, and
// RE2's words) the process keeps, up to 10,000.
size_t regexVerdictCacheSize();

}  // namespace orvanel::sigma
