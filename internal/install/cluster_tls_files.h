// The certificate files this host's root processes present to other nodes,
// and a certificate source over a pair of them that follows the files as
// they are replaced.
//
//   auto f = rootTLSFiles(root);
//   auto src = std::make_shared<certSource>(f.cert, f.key);
//   client = client.WithClientCert([src] { return src->get(); });
#pragma once

#include <sys/types.h>

#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/ch/client.h"

namespace orvanel::install {

struct TLSFiles {
  std::string cert;
  std::string key;
  std::string ca;
};

// A witness without the engine role presents its Keeper's files; every other
// host, also one outside a cluster, ClickHouse's pair with the local CA.
TLSFiles rootTLSFiles(std::string_view root);

// The pair at two paths, loaded again whenever the certificate file's
// modification time changes; an empty pair (none presented) when the file
// cannot be examined or the pair does not load. Safe from several threads.
class certSource {
 public:
  certSource(std::string cert_path, std::string key_path)
      : cert_path_(std::move(cert_path)), key_path_(std::move(key_path)) {}
  ch::ClientCertificate get();

 private:
  std::string cert_path_, key_path_;
  std::mutex mu_;
  std::optional<timespec> mtime_;  // of the cached pair
  ch::ClientCertificate cached_;
};

}  // namespace orvanel::install
