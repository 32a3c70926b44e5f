// libFuzzer target over the answer decoder. Rows of scalar columns are read
// straight from their text where they can be, and through simdjson where
// not; an array column at the end sends every row through simdjson. Checks,
// for every input (its first bytes choose the columns' types, the rest are
// the rows' items, one row a line):
//   - no crash, no hang, whole or fed in small pieces, with the same answer;
//   - the same rows with "[]" added as a last Array column decode alike: both
//     or neither (unless a bracket in a line can end its row early), and cell
//     for cell the same values (float signs too).
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ch/decode.h"

namespace {

using namespace orvanel;

constexpr const char* kTypes[] = {
    "String",   "LowCardinality(String)", "UInt64",          "Int64",         "UInt8",
    "Float64",  "Float32",                "Nullable(Int64)", "Bool",          "Decimal(18, 4)",
    "DateTime", "DateTime64(3, 'UTC')",   "Date",            "Nullable(String)", "Nullable(DateTime)",
};

base::Result<ch::Result> decode(std::string_view answer, size_t chunk) {
  ch::Decoder d;
  if (chunk == 0) chunk = answer.size() + 1;
  for (size_t i = 0; i < answer.size(); i += chunk) {
    if (!d.Feed(answer.substr(i, chunk))) break;
  }
  return d.Finish();
}

bool same(const ch::Value& a, const ch::Value& b) {
  // "Nan" in any case reads as a NaN, which equals nothing.
  if (a.is_float() && b.is_float() && std::isnan(a.number()) && std::isnan(b.number())) return true;
  if (!(a == b)) return false;
  if (a.is_float() && std::signbit(a.number()) != std::signbit(b.number())) return false;
  return true;
}

template <typename Rows>
bool sameRows(const Rows& x, const Rows& y, size_t extra) {
  if (x.size() != y.size()) return false;
  for (size_t r = 0; r < x.size(); ++r) {
    if (y[r].size() != x[r].size() + extra) return false;
    for (size_t i = 0; i < x[r].size(); ++i) {
      if (!same(x[r][i], y[r][i])) return false;
    }
  }
  return true;
}

[[noreturn]] void fail(const char* what, const std::string& answer) {
  std::fprintf(stderr, "%s:\n%s\n", what, answer.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t ncols = 1 + data[0] % 5;
  if (size < 1 + ncols) return 0;
  std::string names = "[", types = "[";
  for (size_t i = 0; i < ncols; ++i) {
    if (i) names += ",", types += ",";
    names += "\"c" + std::to_string(i) + "\"";
    types += std::string("\"") + kTypes[data[1 + i] % std::size(kTypes)] + "\"";
  }
  std::string_view body(reinterpret_cast<const char*>(data) + 1 + ncols, size - 1 - ncols);
  std::vector<std::string_view> lines;
  for (size_t start = 0; start <= body.size();) {
    size_t end = body.find('\n', start);
    if (end == std::string_view::npos) end = body.size();
    lines.push_back(body.substr(start, end - start));
    start = end + 1;
  }
  std::string plain = names + "]\n" + types + "]\n";
  std::string walked = names + ",\"x\"]\n" + types + ",\"Array(UInt8)\"]\n";
  bool blank = false, bracket = false;
  for (std::string_view l : lines) {
    plain += "[" + std::string(l) + "]\n";
    walked += "[" + std::string(l) + ",[]]\n";
    if (l.find_first_not_of(" \t\r") == std::string_view::npos) blank = true;
    // A bracket may close the row early ("][" makes two rows of a line), so
    // the added column need not make the same answer.
    if (l.find_first_of("[]{}") != std::string_view::npos) bracket = true;
  }
  auto a = decode(plain, 0);
  auto a7 = decode(plain, 7);
  if (a.has_value() != a7.has_value()) fail("whole and in pieces disagree", plain);
  if (a && !sameRows(a->rows, a7->rows, 0)) fail("whole and in pieces give other rows", plain);
  auto b = decode(walked, 0);
  // An empty row has no items to put the added column after.
  if (blank) return 0;
  if (a.has_value() != b.has_value() && !bracket) fail("the plain-row path and simdjson disagree on whether it decodes", plain);
  if (!a || !b) return 0;
  if (!sameRows(a->rows, b->rows, 1)) fail("a row differs between the plain-row path and simdjson", plain);
  return 0;
}
