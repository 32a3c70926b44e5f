#include "internal/install/xmlwriter.h"

#include <cstdint>

namespace orvanel::install {

namespace {

// One code point of s at *i (advanced past it), or -1 for a byte that does
// not start a valid UTF-8 sequence (then *i moves one byte).
int32_t decodeUTF8(std::string_view s, size_t* i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(*i);
  int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || *i + n > s.size()) return ++*i, -1;
  if (n == 1) return ++*i, c;
  int32_t cp = c & (0x7f >> n);
  for (int k = 1; k < n; ++k) {
    if ((b(*i + k) & 0xc0) != 0x80) return ++*i, -1;
    cp = (cp << 6) | (b(*i + k) & 0x3f);
  }
  static constexpr int32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return ++*i, -1;
  *i += n;
  return cp;
}

bool xmlChar(int32_t cp) {
  return cp == 0x9 || cp == 0xa || cp == 0xd || (cp >= 0x20 && cp <= 0xd7ff) || (cp >= 0xe000 && cp <= 0xfffd) ||
         (cp >= 0x10000 && cp <= 0x10ffff);
}

}  // namespace

std::string xmlText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    int32_t cp = decodeUTF8(s, &i);
    switch (cp) {
      case '&':
        out += "&amp;";
        continue;
      case '<':
        out += "&lt;";
        continue;
      case '>':
        out += "&gt;";
        continue;
      case '"':
        out += "&#34;";
        continue;
      case '\'':
        out += "&#39;";
        continue;
      case '\t':
        out += "&#x9;";
        continue;
      case '\n':
        out += "&#xA;";
        continue;
      case '\r':
        out += "&#xD;";
        continue;
      default:
        break;
    }
    if (cp < 0 || !xmlChar(cp)) {
      out += "\xef\xbf\xbd";
      continue;
    }
    out.append(s.substr(start, i - start));
  }
  return out;
}

void xmlTextTo(std::string& out, std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7e || c == '&' || c == '<' || c == '>' || c == '"' || c == '\'') {
      out += xmlText(s);
      return;
    }
  }
  out += s;
}

}  // namespace orvanel::install
