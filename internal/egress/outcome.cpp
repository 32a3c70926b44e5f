#include "internal/egress/outcome.h"

#include <absl/strings/ascii.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "internal/fsutil/fsutil.h"
#include "internal/state/json_helpers.h"

namespace orvanel::egress {

std::string HostKey(const URL& u) {
  std::string host = AsciiLower(u.host);
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + (u.port.empty() ? defaultPort(u.scheme) : u.port);
}

std::string HostKey(std::string_view url) {
  auto u = ParseURL(url);
  return u ? HostKey(*u) : "";
}

base::Error WrapURLError(std::string_view op, std::string_view url, const base::Error& cause) {
  auto d = std::make_shared<URLError>();
  d->op = std::string(op);
  d->url = Redact(url);
  d->cause = cause.message();
  base::Error out = cause.WithMessage(fmt::format("{} {}: {}", op, d->url, cause.message()));
  out.Attach(std::move(d));
  return out;
}

std::string errText(const base::Error& err) {
  std::string text = err.message();
  if (const auto* u = err.As<URLError>()) text = u->cause;
  text = Redact(text);
  if (text.size() > kMaxErrText) text = text.substr(0, kMaxErrText) + "...";
  return text;
}

void recorder::record(std::string_view purpose, const URL* u, std::string_view via, int status,
                      const base::Error* err, absl::Time at) {
  if (!u) return;
  Outcome o{std::string(purpose), HostKey(*u), at, std::string(via), status, ""};
  if (err) {
    o.Error = errText(*err);
    o.Status = 0;
  }
  std::string key = o.Purpose + std::string(1, '\0') + o.Host;
  std::lock_guard lock(mu_);
  m_[key] = std::move(o);
  if (m_.size() > kMaxOutcomes) {
    auto oldest = m_.begin();
    for (auto it = m_.begin(); it != m_.end(); ++it) {
      if (it->second.At < oldest->second.At) oldest = it;
    }
    m_.erase(oldest);
  }
}

std::vector<Outcome> recorder::Outcomes() const {
  std::vector<Outcome> out;
  {
    std::lock_guard lock(mu_);
    for (const auto& [k, o] : m_) out.push_back(o);
  }
  std::stable_sort(out.begin(), out.end(), [](const Outcome& a, const Outcome& b) { return a.At > b.At; });
  return out;
}

std::optional<Outcome> recorder::Last(std::string_view purpose, std::string_view host) const {
  std::lock_guard lock(mu_);
  if (!purpose.empty()) {
    auto it = m_.find(std::string(purpose) + std::string(1, '\0') + std::string(host));
    if (it == m_.end()) return std::nullopt;
    return it->second;
  }
  const Outcome* best = nullptr;
  for (const auto& [k, o] : m_) {
    if (o.Host == host && (!best || o.At > best->At)) best = &o;
  }
  if (!best) return std::nullopt;
  return *best;
}

base::Status WriteCache(const std::string& path, const Settings& s) {
  Settings copy = s;
  copy.Proxy.Password.clear();
  copy.UpdatedBy.clear();
  auto text = ORV_TRY(state::Marshal(copy));
  std::ifstream in(path, std::ios::binary);
  if (in) {
    std::stringstream old;
    old << in.rdbuf();
    if (old.str() == text) return base::kOk;
  }
  return fsutil::WriteAtomic(path, text, 0640);
}

}  // namespace orvanel::egress
