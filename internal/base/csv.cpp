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

// A comma, a double quote, CR or LF: one pass, where find_first_of calls
// memchr over the four for every byte.
bool HasSpecial(std::string_view f) {
  for (char c : f) {
    if (c == ',' || c == '"' || c == '\r' || c == '\n') return true;
  }
  return false;
}

bool Formula(std::string_view f) {
  if (f.empty()) return false;
  const char c0 = f[0];
  const bool formula = c0 == '=' || c0 == '+' || c0 == '-' || c0 == '@' || c0 == '\t' || c0 == '\r';
  return formula && !NumberText(f);
}

void AppendQuoted(std::string& out, std::string_view tick, std::string_view f, bool crlf) {
  out += '"';
  out += tick;
  size_t run = 0;  // the start of the bytes not yet written
  for (size_t i = 0; i < f.size(); ++i) {
    const char c = f[i];
    if (c != '"' && c != '\n' && c != '\r') continue;
    out.append(f.substr(run, i - run));
    run = i + 1;
    if (c == '"') {
      out += "\"\"";
    } else if (c == '\n') {
      out += crlf ? "\r\n" : "\n";
    } else if (!crlf) {
      out += c;
    }
  }
  out.append(f.substr(run));
  out += '"';
}

}  // namespace

bool CSVNeedsQuotes(std::string_view f) {
  if (f.empty()) return false;
  if (f == "\\.") return true;
  if (HasSpecial(f)) return true;
  size_t w = 1;
  auto c0 = static_cast<unsigned char>(f[0]);
  return IsSpace(c0 < 0x80 ? static_cast<char32_t>(c0) : DecodeRune(f, &w));
}

std::string CSVSafeCell(std::string_view f) {
  if (!Formula(f)) return std::string(f);
  return "'" + std::string(f);
}

void AppendCSVField(std::string& out, std::string_view field, bool crlf, bool guard) {
  // A guarded formula starts with "'": never white space nor "\.", so only
  // its special bytes decide the quotes.
  if (guard && Formula(field)) {
    if (HasSpecial(field)) {
      AppendQuoted(out, "'", field, crlf);
    } else {
      out += '\'';
      out += field;
    }
    return;
  }
  if (!CSVNeedsQuotes(field)) {
    out += field;
    return;
  }
  AppendQuoted(out, "", field, crlf);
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
