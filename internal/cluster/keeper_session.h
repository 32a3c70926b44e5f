// A Keeper session of the engine's own, for what keeper-client cannot do:
// reading and setting a znode's ACL. It speaks the client protocol that
// ClickHouse Keeper shares with ZooKeeper (the connect handshake, then
// framed requests, one at a time or a turn of them) over the one Keeper
// dialer, plain or TLS,
// and adds the cluster's identity as a digest before anything else.
//
//   auto s = cluster::KeeperSession::Open(ctx, cluster::KeeperAddr(node), nullptr, identity);
//   auto acl = ORV_TRY(s->GetACL("/orvanel/membership"));
//   ORV_CHECK(s->SetACL("/orvanel/membership", {cluster::DigestACL(identity)}));
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/cluster/keeper_dial.h"

namespace orvanel::cluster {

// The znode is not there (the protocol's NONODE).
inline constexpr base::Kind kErrKeeperNoNode{"keeper_no_node", "no such znode", base::Category::kNotFound};
// The znode's ACL does not admit this session (NOAUTH).
inline constexpr base::Kind kErrKeeperNoAuth{"keeper_no_auth", "not authenticated", base::Category::kForbidden};

struct KeeperACL {
  int32_t Perms = 0;  // read 1, write 2, create 4, delete 8, admin 16
  std::string Scheme, ID;
  bool operator==(const KeeperACL&) const = default;
};
inline constexpr int32_t kKeeperPermsAll = 31;

// Every permission for the digest identity "user:password" and nobody else:
// what a session with that identity creates under the "auth" ACL.
KeeperACL DigestACL(std::string_view identity);
// The digest scheme's id: the user, ":" and the base64 SHA-1 of the identity.
std::string DigestID(std::string_view identity);

class KeeperSession {
 public:
  // Connects, and adds identity as a digest unless it is empty.
  static base::Result<KeeperSession> Open(const base::Context& ctx, std::string_view addr, const KeeperTLS* tls,
                                          std::string_view identity);
  KeeperSession(KeeperSession&&) noexcept;
  KeeperSession& operator=(KeeperSession&&) noexcept;
  ~KeeperSession();

  base::Result<std::vector<std::string>> Children(std::string_view path);
  // The znode's data (kErrKeeperNoNode when it is not there).
  base::Result<std::string> Get(std::string_view path);
  base::Result<std::vector<KeeperACL>> GetACL(std::string_view path);
  base::Status SetACL(std::string_view path, const std::vector<KeeperACL>& acl);
  // Whether the znode is there, as the Keeper this session is on knows it.
  base::Result<bool> Exists(std::string_view path);
  // Brings the Keeper this session is on up to its leader's state (the
  // request goes to the leader and back), so that a read after it is not
  // stale; a Keeper cut from its quorum cannot finish it.
  base::Status Sync(std::string_view path);

  // The same for many znodes at once: the requests are sent in turns of a
  // few hundred without waiting for each answer (a session's answers come
  // in the order asked), so a walk of a large tree costs a round trip per
  // turn rather than per znode. One result per path, in order; a failure
  // of the connection fails the rest.
  struct ACLAnswer {
    std::vector<KeeperACL> ACL;
    int32_t Children = 0;  // how many children the znode had when read
  };
  std::vector<base::Result<ACLAnswer>> GetACLs(const std::vector<std::string>& paths);
  std::vector<base::Status> SetACLs(const std::vector<std::string>& paths, const std::vector<KeeperACL>& acl);
  std::vector<base::Result<std::vector<std::string>>> ChildrenOf(const std::vector<std::string>& paths);

 private:
  struct Impl;
  explicit KeeperSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvanel::cluster
