// The join bundles this node wrote. A bundle holds the cluster's master key
// and CA key, so each one gets a record under /var/lib/orvanel/cluster-bundles
// (named by its token's hash) and a sweep deletes the file once the bundle is
// done with: used by a join, cancelled, or expired. The sweep runs when the
// node applies a membership (sweepBundlesSoon) and on demand (`orvanel
// cluster bundle-sweep`).
//
//   ORV_CHECK(recordBundle(root, sys, {.File = abs, .Hash = j.Hash, ...}));
//   auto [lines, st] = SweepBundles(root, sys, absl::Now(), local);
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <absl/time/time.h>

#include "internal/base/error.h"
#include "internal/cluster/membership.h"
#include "internal/json/json.h"
#include "internal/json/stamp.h"

namespace orvanel::install {
class Sys;
}  // namespace orvanel::install

namespace orvanel::cluster::host {

struct bundleRecord {
  std::string File;  // absolute path of the bundle file
  std::string Hash;  // the reservation's token hash
  std::string Addr;
  json::Stamp Made;
  json::Stamp Expires;
};
ORV_JSON_NAMED(bundleRecord, "install.bundleRecord", F("file", &bundleRecord::File), F("hash", &bundleRecord::Hash),
               F("addr", &bundleRecord::Addr), F("made", &bundleRecord::Made),
               F("expires", &bundleRecord::Expires))

// The records in the order of their file names. Only names of 64 lower-case
// hex digits and ".json" count; one that does not read or decode is passed
// over. A missing directory is no records.
base::Result<std::vector<bundleRecord>> readBundleRecords(const std::string& root);
// Writes the record (directory 0700, file 0600, root's).
base::Status recordBundle(const std::string& root, install::Sys& sys, const bundleRecord& r);
// Removes the record; one already gone is no error.
base::Status forgetBundle(const std::string& root, const bundleRecord& r);
// The hash of the token in the bundle file at path: none when it does not
// open (a link is not followed), read within 1 MiB, decode, or hold a token.
std::optional<std::string> bundleTokenHash(const std::string& path);
// "cancelled", "used", "expired", or "" while the bundle can still be used.
std::string bundleDone(absl::Time now, const cluster::Membership& m, const bundleRecord& r);

// Deletes the files of the bundles done with and forgets their records; a
// file that holds another token now is left alone. The lines say what it did.
std::pair<std::vector<std::string>, base::Status> SweepBundles(const std::string& root, install::Sys& sys,
                                                               absl::Time now, const cluster::Membership& m);
// When a bundle is done with, starts `orvanel cluster bundle-sweep` as a
// transient unit (in a rehearsal, or when that fails, sweeps here); the
// lines go into the apply's report.
std::vector<std::string> sweepBundlesSoon(const std::string& root, install::Sys& sys, const cluster::Membership& m);

// The transient unit's name for a moment: "orvanel-bundle-sweep-" and the
// nanoseconds since 1970 in base 36.
std::string bundleSweepUnit(absl::Time now);

}  // namespace orvanel::cluster::host
