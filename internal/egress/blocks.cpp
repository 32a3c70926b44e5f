#include "internal/egress/blocks.h"

#include <algorithm>

#include <fmt/format.h>

namespace orvanel::egress {

namespace {
int64_t hourOf(absl::Time t) { return absl::ToUnixSeconds(t) / 3600; }
}  // namespace

void blockStats::noteRule(std::string_view purpose, std::string_view host, std::string_view rule, bool would,
                          absl::Time t) {
  std::lock_guard lock(mu_);
  auto it = hosts_.find(host);
  if (it == hosts_.end()) {
    if (hosts_.size() >= kMaxHosts) {
      auto oldest = hosts_.begin();
      for (auto i = hosts_.begin(); i != hosts_.end(); ++i) {
        if (i->second.last < oldest->second.last) oldest = i;
      }
      hosts_.erase(oldest);
    }
    it = hosts_.emplace(std::string(host), hostCounts{}).first;
  }
  hostCounts& c = it->second;
  c.purposes.emplace(purpose);
  if (!rule.empty()) c.rules.emplace(rule);
  c.last = t;
  int64_t h = hourOf(t);
  hourCount& slot = c.hours[static_cast<size_t>(((h % 24) + 24) % 24)];
  if (slot.hour != h) slot = hourCount{h, 0, 0};
  (would ? slot.would : slot.blocked)++;
}

std::vector<HostBlocks> blockStats::list(absl::Time now) const {
  int64_t n = hourOf(now);
  std::vector<HostBlocks> out;
  std::lock_guard lock(mu_);
  for (const auto& [host, c] : hosts_) {
    HostBlocks b;
    for (const auto& s : c.hours) {
      if (s.hour > n - 24 && s.hour <= n) {
        b.Blocked += s.blocked;
        b.WouldBlock += s.would;
      }
    }
    if (b.Blocked == 0 && b.WouldBlock == 0) continue;
    b.Host = host;
    b.Purposes.assign(c.purposes.begin(), c.purposes.end());
    b.Rules.assign(c.rules.begin(), c.rules.end());
    b.Last = c.last;
    out.push_back(std::move(b));
  }
  std::sort(out.begin(), out.end(), [](const HostBlocks& a, const HostBlocks& b) {
    int64_t x = a.Blocked + a.WouldBlock, y = b.Blocked + b.WouldBlock;
    return x != y ? x > y : a.Host < b.Host;
  });
  return out;
}

size_t blockStats::size() const {
  std::lock_guard lock(mu_);
  return hosts_.size();
}

void blockLog::setLogger(std::shared_ptr<logx::Logger> l) {
  std::lock_guard lock(mu_);
  logger_ = std::move(l);
}

void blockLog::roll(absl::Time t) {
  if (t - window_ < absl::Seconds(60)) return;
  if (!more_.empty()) {
    int64_t n = static_cast<int64_t>(more_.size());
    logger_->Warn(fmt::format("egress: blocked {} more hosts", n), {{"count", n}});
  }
  window_ = t;
  lines_ = 0;
  more_.clear();
  for (auto it = last_.begin(); it != last_.end();) {
    if (t - it->second >= absl::Seconds(600)) {
      pending_.erase(it->first);
      it = last_.erase(it);
    } else {
      ++it;
    }
  }
  if (pending_.size() > 2048) pending_.clear();
}

void blockLog::admit(std::string_view purpose, std::string_view host, std::string_view rule, bool would,
                     absl::Time t) {
  std::lock_guard lock(mu_);
  if (!logger_) return;
  roll(t);
  key k{std::string(host), would};
  pending_[k]++;
  auto l = last_.find(k);
  bool due = l == last_.end() || t - l->second >= absl::Seconds(60);
  if (!due) return;
  if (lines_ >= 100) {
    more_.insert(k.first);
    return;
  }
  int64_t count = pending_[k];
  pending_.erase(k);
  last_[k] = t;
  lines_++;
  if (!policy_) {
    logger_->Log(would ? logx::Level::kInfo : logx::Level::kWarn, would ? "egress: would block" : "egress: blocked",
                 {{"purpose", purpose}, {"host", host}, {"count", count}});
  } else {
    logger_->Log(would ? logx::Level::kInfo : logx::Level::kWarn,
                 would ? "egress: the address policy would refuse" : "egress: refused by the address policy",
                 {{"purpose", purpose}, {"address", host}, {"rule", rule}, {"count", count}});
  }
}

}  // namespace orvanel::egress
