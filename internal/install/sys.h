// The command runner of host operations: every program run, system user,
// directory, owner change and file write of the installer and the other host
// commands goes through Sys, which writes it into the phase log. A rehearsal
// (an install root other than "/") still lays out files and directories, but
// runs nothing, creates no user and changes no owner.
//
//   Sys sys{&log, p.Root != "/"};
//   ORV_CHECK(sys.EnsureUser(ctx, "orvanel"));
//   ORV_CHECK(sys.WriteFile(p.MasterKey(), key, 0440, "", "orvanel"));
//   ORV_CHECK(sys.DirInside(p.EngineData(), p.AuditDir(), 02750, "orvanel", "orvanel-vector"));
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/install/log.h"

namespace orvanel::install {

class Sys {
 public:
  Log* log = nullptr;
  bool Rehearsal = false;

  Sys(Log* l, bool rehearsal) : log(l), Rehearsal(rehearsal) {}

  // Runs program with args; *out gets standard output even on failure. The
  // error is "<command line>: <exit text>: <stderr, else stdout, trimmed>" or,
  // with nothing printed, "<command line>: <exit text>".
  // shown, when given, is logged and put in the error in place of the
  // command line: for an argument that must not reach the log (a secret).
  base::Status Run(const base::Context& ctx, const std::string& program, const std::vector<std::string>& args,
                   std::string* out = nullptr, std::string_view shown = {});
  base::Status RunStderr(const base::Context& ctx, const std::string& program, const std::vector<std::string>& args,
                         std::string* out, std::string* err, std::string_view shown = {});
  // A probe: nothing logged, output trimmed, the bare exit text as the error;
  // in a rehearsal nothing runs and the error is "rehearsal".
  base::Result<std::string> Quiet(const base::Context& ctx, const std::string& program,
                                  const std::vector<std::string>& args);

  base::Status EnsureUser(const base::Context& ctx, const std::string& name);
  base::Status Dir(const std::string& path, mode_t mode, const std::string& user, const std::string& group);
  base::Status Chown(const std::string& path, const std::string& user, const std::string& group);
  base::Status WriteFile(const std::string& path, std::string_view data, mode_t mode, const std::string& user,
                         const std::string& group);

  // Owner changes confined beneath a base directory: never through a link
  // that leaves it, never onto a second hard link of a file held elsewhere.
  base::Status ChownTree(const std::string& dir, const std::string& user, const std::string& group);
  base::Status OwnInside(const std::string& base, const std::string& path, mode_t mode, const std::string& user,
                         const std::string& group);
  base::Status DirInside(const std::string& base, const std::string& path, mode_t mode, const std::string& user,
                         const std::string& group);

 private:
  base::Status run(const base::Context& ctx, const std::string& program, const std::vector<std::string>& args,
                   std::string* out, std::string* err, std::string_view shown);
};

// Names to ids; an empty name is 0. The user is looked up first.
base::Result<std::pair<uid_t, gid_t>> ids(const std::string& user, const std::string& group);
// Mode, then owner, on the file at path itself: a link at path fails the open,
// a named pipe does not block it.
base::Status setOwnerNoFollow(const std::string& path, mode_t mode, uid_t uid, gid_t gid);
// path lies strictly beneath base, compared lexically.
bool inside(std::string_view base, std::string_view path);

inline constexpr std::string_view kErrRehearsal = "rehearsal";

}  // namespace orvanel::install
