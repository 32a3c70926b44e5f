#include "standins/clickhouse/pool.h"

#include <fmt/format.h>

#include "standins/clickhouse/sql.h"

namespace orvanel::chstandin {

std::string PoolKey(const Profile& profile) {
  return fmt::format("{}#{}", profile.name, profile.version);
}

base::Result<std::unique_ptr<Session>> SessionPool::Open() const {
  return lib_->Open(data_path_, config_file_);
}

base::Result<std::unique_ptr<Session>> SessionPool::Acquire(const Profile& profile) {
  const std::string key = PoolKey(profile);
  {
    std::lock_guard lock(mu_);
    auto& idle = idle_[key];
    if (!idle.empty()) {
      auto s = std::move(idle.back());
      idle.pop_back();
      return s;
    }
  }
  auto session = ORV_TRY(Open());
  session->profile = key;
  std::string set, readonly;
  for (const auto& s : profile.settings) {
    if (s.name == "readonly") {
      readonly = "SET readonly = " + sql::Quote(s.value);
      continue;
    }
    set += set.empty() ? "SET " : ", ";
    set += sql::QuoteName(s.name) + " = " + sql::Quote(s.value);
  }
  if (!set.empty()) ORV_CHECK(session->Exec(set));
  if (!readonly.empty()) ORV_CHECK(session->Exec(readonly));
  return session;
}

void SessionPool::Release(std::unique_ptr<Session> session, bool clean) {
  if (!clean) return;
  std::lock_guard lock(mu_);
  auto& idle = idle_[session->profile];
  if (idle.size() < kIdlePerProfile) idle.push_back(std::move(session));
}

void SessionPool::Clear() {
  std::lock_guard lock(mu_);
  idle_.clear();
}

}  // namespace orvanel::chstandin
