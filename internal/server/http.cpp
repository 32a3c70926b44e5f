#include "internal/server/http.h"

#include <algorithm>

namespace orvanel::server {
namespace {

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : entries_) {
    if (EqualFoldASCII(k, name)) return v;
  }
  return "";
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : entries_) {
    if (EqualFoldASCII(k, name)) out.push_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return EqualFoldASCII(e.first, name); });
}

void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  entries_.emplace_back(std::string(name), std::string(value));
}

void Headers::Add(std::string_view name, std::string_view value) {
  entries_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return EqualFoldASCII(e.first, name); });
}

base::Result<std::string> Unescape(std::string_view s, bool plus_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return base::Fail("invalid URL escape");
      int hi = Hex(s[i + 1]), lo = Hex(s[i + 2]);
      if (hi < 0 || lo < 0) return base::Fail("invalid URL escape");
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string Request::PathValue(std::string_view name) const {
  for (const auto& pv : path_values) {
    if (pv.name == name) return pv.value;
  }
  return "";
}

std::string Request::Query(std::string_view key) const {
  std::string_view q = raw_query;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    size_t eq = part.find('=');
    auto k = Unescape(part.substr(0, eq), true);
    if (!k || *k != key) continue;
    if (eq == std::string_view::npos) return "";
    auto v = Unescape(part.substr(eq + 1), true);
    return v ? *v : "";
  }
  return "";
}

base::Result<std::string> Request::ReadBody(size_t limit) {
  if (!body) return std::string();
  return body->ReadAll(limit);
}

base::Status Flush(ResponseWriter& w) {
  for (ResponseWriter* p = &w; p; p = p->Unwrap()) {
    auto st = p->Flush();
    if (st || !base::Is(st.error(), kErrNoStreaming)) return st;
  }
  return base::Fail(kErrNoStreaming);
}

}  // namespace orvanel::server
