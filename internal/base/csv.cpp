#include "internal/base/csv.h"

#include "internal/base/unicode.h"

namespace orvanel::base {

namespace {

bool Digit(char c) { return c >= '0' && c <= '9'; }

// A decimal number with an optional sign, fraction and exponent.
bool NumberText(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && Digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && Digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp = 0;
    while (i < s.size() && Digit(s[i])) ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == s.size();
}

}  // namespace

bool CSVNeedsQuotes(std::string_view f) {
  if (f.empty()) return false;
  if (f == "\\.") return true;
  if (f.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  size_t w = 1;
  auto c0 = static_cast<unsigned char>(f[0]);
  return IsSpace(c0 < 0x80 ? static_cast<char32_t>(c0) : DecodeRune(f, &w));
}

std::string CSVSafeCell(std::string_view f) {
  if (f.empty()) return std::string();
  char c0 = f[0];
  bool formula = c0 == '=' || c0 == '+' || c0 == '-' || c0 == '@' || c0 == '\t' || c0 == '\r';
  if (!formula || NumberText(f)) return std::string(f);
  return "'" + std::string(f);
}

void AppendCSVField(std::string& out, std::string_view field, bool crlf, bool guard) {
  std::string safe = guard ? CSVSafeCell(field) : std::string();
  std::string_view f = guard ? std::string_view(safe) : field;
  if (!CSVNeedsQuotes(f)) {
    out += f;
    return;
  }
  out += '"';
  for (char c : f) {
    if (c == '"') {
      out += "\"\"";
    } else if (crlf && c == '\n') {
      out += "\r\n";
    } else if (!crlf || c != '\r') {
      out += c;
    }
  }
  out += '"';
}

void AppendCSVRecord(std::string& out, const std::vector<std::string>& fields, bool crlf,
                     bool guard) {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ',';
    AppendCSVField(out, fields[i], crlf, guard);
  }
  out += crlf ? "\r\n" : "\n";
}

}  // namespace orvanel::base
