// `orvanel release`: the release owner's tools, run where a release is built
// and signed: the offline release key pair, the keys this build carries, the
// signatures of a release directory (SHA256SUMS.sig and, after 1.6.0, the
// signed manifest.json) and the check of such a directory before it is
// published.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include <absl/time/time.h>

#include "cmd/orvanel/cmd.h"

namespace orvanel::cmd {

base::Status releaseCmd(const Args& args);

// One line of SHA256SUMS, checked against its file.
struct SumEntry {
  std::string name;
  std::string sha256;  // lower case
  int64_t size = 0;
};
struct Sums {
  std::string raw;  // the file's bytes, as signed
  std::vector<SumEntry> entries;
};
base::Result<Sums> readSums(const std::string& dir);

// The commit of the tag v<version> (git rev-parse in the current directory).
extern std::function<base::Result<std::string>(const std::string& version)> tagCommit;
// The engine executables' build records against the version and the tag.
extern std::function<base::Status(const std::string& dir, const std::string& version,
                                  const std::vector<SumEntry>& entries)>
    checkReleaseBuilds;

base::Status releaseKeygen(const std::string& file, std::ostream& out);
struct SignRequest {
  std::string key_file, dir, version, min_version, released;
  int64_t days = 365;
};
base::Status releaseSign(const SignRequest& r, absl::Time now, std::ostream& out, std::ostream& err);
base::Status releaseVerify(const std::string& dir, const std::string& pub, absl::Time now, std::ostream& out);

}  // namespace orvanel::cmd
