// Engine sessions by settings profile. A session carries its profile's
// settings from the moment it is opened (readonly last, since nothing can be
// changed after it), so a statement only sets what its request adds and takes
// it back afterwards.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "standins/clickhouse/access.h"
#include "standins/clickhouse/engine.h"

namespace orvanel::chstandin {

using SettingList = std::vector<std::pair<std::string, std::string>>;

class SessionPool {
 public:
  SessionPool(const Library* lib, std::string data_path, std::string config_file)
      : lib_(lib), data_path_(std::move(data_path)), config_file_(std::move(config_file)) {}

  base::Result<std::unique_ptr<Session>> Open() const;
  // An idle session whose database and settings already are these when
  // there is one, else any of the profile's; the caller brings it to them
  // (Adopt).
  base::Result<std::unique_ptr<Session>> Acquire(const Profile& profile, std::string_view database = {},
                                                 const SettingList& settings = {});
  // A new session with the profile's settings.
  base::Result<std::unique_ptr<Session>> Fresh(const Profile& profile) const;
  // Back to the pool; a session whose settings could not be taken back is
  // dropped instead.
  void Release(std::unique_ptr<Session> session, bool clean);
  void Clear();

 private:
  static constexpr size_t kIdlePerProfile = 16;
  const Library* lib_;
  const std::string data_path_;
  const std::string config_file_;
  std::mutex mu_;
  std::map<std::string, std::vector<std::unique_ptr<Session>>> idle_;  // guarded by mu_
};

// Sets what a statement adds to the profile, in one SET that also takes back
// what the session's previous statement set and this one does not; nothing
// when the session already has exactly these. The engine's error text when
// the SET fails (the session's state is then unknown: drop it).
base::Status Adopt(Session& session, const Profile& profile, const SettingList& settings);

// What a setting goes back to when a statement's value is taken back: the
// profile's, else the stand-in's own default for the engine, else the
// engine's (DEFAULT). Quoted for a SET.
std::string Fallback(const Profile& profile, std::string_view setting);

// The key of a profile's sessions: its name and version.
std::string PoolKey(const Profile& profile);

}  // namespace orvanel::chstandin
