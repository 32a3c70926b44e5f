// Owner changes beneath a base directory that another account can write
// into: every step is taken from a handle on the base, and the entry that is
// changed is the one whose descriptor was checked.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace orvanel::install {

// A non-directory with more than one link belongs elsewhere too: its owner
// changes only when it already is the target ("%s has %d links; its owner is
// left alone").
base::Status RefuseHardLink(std::string_view path, const struct stat& st, uid_t uid, gid_t gid);

// The position of path below base ("." for base itself), compared lexically;
// empty when path is not at or below base.
std::string RelativeInside(std::string_view base, std::string_view path);

}  // namespace orvanel::install
