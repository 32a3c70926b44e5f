#include "internal/notify/redact.h"

#include "internal/base/text.h"
#include "internal/base/unicode.h"
#include "internal/egress/urls/urls.h"

namespace orvanel::notify {

std::string Redact(std::string_view url) {
  auto u = egress::ParseURL(url);
  if (!u || u->host.empty()) return "webhook";
  return u->scheme + "://" + u->HostPort();
}

std::string AnswerHint(std::string_view answer) {
  answer = answer.substr(0, 64);
  std::string out;
  out.reserve(answer.size());
  while (!answer.empty()) {
    size_t w = 0;
    char32_t r = base::DecodeRune(answer, &w);
    std::string_view seq = answer.substr(0, w);
    answer.remove_prefix(w);
    if (r == base::kRuneError && w == 1) continue;  // not UTF-8: dropped
    if (r < 0x20 || r == 0x7f || (r >= 0x80 && r <= 0x9f)) {
      out += ' ';
      continue;
    }
    out += seq;
  }
  return std::string(base::TrimSpace(out));
}

}  // namespace orvanel::notify
