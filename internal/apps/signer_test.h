// An Ed25519 key pair made by openssl for one test run, signing with openssl
// too, so the signed text and the check meet a signer we did not write.
// Only tests include this.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "internal/base/text.h"
#include "internal/fsutil/fsutil.h"
#include "internal/signing/signing.h"
#include "internal/testutil/testutil.h"

namespace orvanel::apps::testing {

class Signer {
 public:
  Signer() : dir_("envelope") {
    run("openssl genpkey -algorithm ed25519 -out " + dir_ / "k.pem");
    run("openssl pkey -in " + dir_ / "k.pem" + " -pubout -outform DER -out " + dir_ / "k.der");
    auto der = fsutil::ReadFile(dir_ / "k.der");
    if (!der || der->size() < 32) throw std::runtime_error("no public key");
    std::copy(der->end() - 32, der->end(), key_.begin());
  }
  const signing::PublicKey& key() const { return key_; }

  // The signature of text in standard base64.
  std::string sign(std::string_view text) {
    if (!fsutil::WriteAtomic(dir_ / "msg", text, 0600)) throw std::runtime_error("cannot write");
    run("openssl pkeyutl -sign -rawin -inkey " + dir_ / "k.pem" + " -in " + dir_ / "msg" + " -out " + dir_ / "sig");
    return base::Base64Encode(*fsutil::ReadFile(dir_ / "sig"));
  }

 private:
  static void run(const std::string& cmd) {
    if (std::system((cmd + " 2>/dev/null").c_str()) != 0) throw std::runtime_error(cmd);
  }
  testutil::TempDir dir_;
  signing::PublicKey key_{};
};

}  // namespace orvanel::apps::testing
