// Opening the history: git found, the repository and its first commit made
// when there is none, the status refreshed, the git configuration written and
// the mirror's settings loaded. git missing is no failure: the Repo then
// records nothing and says why.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/confgit/repo.h"

namespace orvanel::confgit {

struct Options {
  std::string Dir;
  // Empty: the file backend on Dir.
  std::shared_ptr<state::Store> State;
  // Empty: a logger that discards everything.
  std::shared_ptr<logx::Logger> Logger;
  // Empty: "git" on the search path.
  std::string Git;
  // Empty: the operating system's host name.
  std::string Hostname;
  // Empty: always leader.
  std::function<bool()> Leader;
  // Empty: the system clock.
  std::function<base::Time()> Now;
  // The outbound check of the mirror's SSH host; empty: the process's
  // egress manager.
  std::function<base::Status(std::string_view purpose, std::string_view host)> Egress;
};

base::Result<std::shared_ptr<Repo>> Open(const base::Context& ctx, Options opts);

}  // namespace orvanel::confgit
