// The request a loopback test peer received: the head of an HTTP/1.1
// request read into method, target and headers, and the body the peer read.
#pragma once

#include <cctype>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvanel::testutil {

struct HTTPRequest {
  std::string method, target, body;
  std::vector<std::pair<std::string, std::string>> headers;

  static bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
        return false;
      }
    }
    return true;
  }
  // The first header of that name, compared without regard to case; "" if none.
  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (SameName(k, name)) return v;
    }
    return "";
  }
  bool Has(std::string_view name) const {
    for (const auto& h : headers) {
      if (SameName(h.first, name)) return true;
    }
    return false;
  }
};

// The request line and headers of head (the text before the blank line).
inline void ParseHead(std::string_view head, HTTPRequest* r) {
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  r->method = std::string(line.substr(0, sp1));
  r->target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  size_t pos = eol == std::string_view::npos ? head.size() : eol + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string_view::npos) e = head.size();
    std::string_view h = head.substr(pos, e - pos);
    size_t colon = h.find(':');
    if (colon != std::string_view::npos) {
      size_t v = h.find_first_not_of(' ', colon + 1);
      r->headers.emplace_back(std::string(h.substr(0, colon)),
                              v == std::string_view::npos ? std::string() : std::string(h.substr(v)));
    }
    pos = e + 2;
  }
}

}  // namespace orvanel::testutil
