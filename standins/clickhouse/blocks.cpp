#include "standins/clickhouse/blocks.h"

#include <strings.h>

namespace orvanel::chstandin {
namespace {

bool SameWord(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool EndsWithWord(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && SameWord(s.substr(s.size() - suffix.size()), suffix);
}

}  // namespace

std::optional<int> HeaderLinesOf(std::string_view format) {
  // Rows of these formats stand alone, a line each, with nothing around them.
  static constexpr std::string_view kRowFormats[] = {
      "TabSeparated",       "TSV",       "TabSeparatedRaw",    "TSVRaw",
      "Raw",                "CSV",       "JSONEachRow",        "JSONLines",
      "NDJSON",             "TSKV",      "JSONStringsEachRow", "JSONCompactEachRow",
      "JSONCompactStringsEachRow",       "LineAsString"};
  int header = 0;
  std::string_view base = format;
  if (EndsWithWord(base, "WithNamesAndTypes")) {
    header = 2;
    base.remove_suffix(std::string_view("WithNamesAndTypes").size());
  } else if (EndsWithWord(base, "WithNames")) {
    header = 1;
    base.remove_suffix(std::string_view("WithNames").size());
  }
  for (auto f : kRowFormats) {
    if (SameWord(base, f)) return header;
  }
  // Binary rows join as they are; their header is not a line.
  if (header == 0 && SameWord(base, "RowBinary")) return 0;
  return std::nullopt;
}

std::string_view AfterLines(std::string_view piece, int n) {
  for (; n > 0 && !piece.empty(); --n) {
    size_t nl = piece.find('\n');
    piece = nl == std::string_view::npos ? std::string_view() : piece.substr(nl + 1);
  }
  return piece;
}

std::string_view OutputFormatOf(const std::vector<sql::Token>& tokens, std::string_view fallback) {
  std::string_view format = fallback;
  int depth = 0;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const sql::Token& t = tokens[i];
    if (t.IsPunct('(')) ++depth;
    if (t.IsPunct(')')) --depth;
    if (depth == 0 && t.Is("FORMAT") && i + 1 < tokens.size() && tokens[i + 1].kind == sql::TokenKind::kWord) {
      format = tokens[i + 1].text;
    }
  }
  return format;
}

}  // namespace orvanel::chstandin
