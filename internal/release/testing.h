// Keys for the release package's tests and its users': a release key, a build
// key, an older signing key and a stranger's, trusted (all but the
// stranger's) while a TestKeys lives, in place of the build's own.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <vector>

#include <absl/time/clock.h>

#include "internal/release/manifest.h"

namespace orvanel::release {

class TestKeys {
 public:
  TestKeys() {
    before_ = SetTrust(Trust{
        .release = [this] { return release_keys; },
        .build = [this] { return std::optional<signing::PublicKey>(build.Public()); },
        .older = [this] { return std::vector<signing::PublicKey>{older.Public()}; },
        .now = [this] { return now == absl::InfinitePast() ? absl::Now() : now; },
    });
  }
  ~TestKeys() { SetTrust(std::move(before_)); }
  TestKeys(const TestKeys&) = delete;
  TestKeys& operator=(const TestKeys&) = delete;

  // A build whose release.pub is empty.
  void CarryNone() { release_keys.clear(); }

  signing::PrivateKey release{seed(1)}, build{seed(2)}, older{seed(3)}, stranger{seed(4)};
  std::vector<signing::PublicKey> release_keys{release.Public()};
  absl::Time now = absl::InfinitePast();  // the clock; InfinitePast: the real one

 private:
  static std::array<uint8_t, 32> seed(uint8_t b) {
    std::array<uint8_t, 32> s;
    s.fill(b);
    return s;
  }
  Trust before_;
};

// Called by Staging::Put with its work directory once the release is whole
// in it and synced, just before it is renamed into place; none clears it.
void BeforeRenameForTesting(std::function<void(const std::string& work)> fn);

}  // namespace orvanel::release
