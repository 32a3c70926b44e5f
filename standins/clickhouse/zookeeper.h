// system.zookeeper from the Keeper the engine configuration names: the
// <zookeeper> nodes of the configuration file and of config.d/*.xml beside
// it, read through ZooKeeper's C client. Only reads whose WHERE pins one path
// with `path = '...'` among AND-ed conditions are answered; the engine then
// filters, counts and orders the children of that path.
//
//   auto keeper = ReadKeeperConfig("/etc/clickhouse-server/config.xml");
//   auto path = ZooKeeperPath(tokens);              // or the reason it is not served
//   auto nodes = KeeperChildren(**keeper, *path);   // nullopt when missing
//   text = sql::ReplaceTable(text, "system", "zookeeper", ZooKeeperTable(*path, *nodes), data_at);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "standins/clickhouse/sql.h"

// ZooKeeper's C client, declared in the files that use it.
struct _zhandle;
struct ACL_vector;

namespace orvanel::chstandin {

struct KeeperNode {
  std::string host;
  int port = 2181;
  bool secure = false;
};

struct KeeperConfig {
  std::vector<KeeperNode> nodes;
  std::string root;  // the chroot, "" for none
  int session_timeout_ms = 30000;
  // How long ClickHouse waits for one request's answer (its default).
  int operation_timeout_ms = 10000;
  std::string identity;  // "user:password" for the digest scheme, "" for none
  // openSSL's client pair and CA, for the secure nodes (keeper_tls.h).
  std::string tls_cert, tls_key, tls_ca;
};

// Adds the configured identity to a connected session as a digest and waits
// for the Keeper's answer; nothing to do without one.
base::Status KeeperAuth(_zhandle* zh, const KeeperConfig& keeper);

// An asynchronous request of a session, its answer waited for at most
// limit: send starts it with the completion that fits its kind and the data
// given, and returns the client's code. The request's code, or
// ZOPERATIONTIMEOUT when no answer came in time.
using KeeperDone = void (*)(int rc, const void* data);
using KeeperDoneString = void (*)(int rc, const char* value, const void* data);
using KeeperSend = std::function<int(KeeperDone, KeeperDoneString, const void* data)>;
int KeeperAwait(const KeeperSend& send, std::chrono::milliseconds limit);
// A request that may be asked twice (a read, or a create whose ZNODEEXISTS
// counts as done), given as long as ClickHouse gives one: the C client gives
// up on a server silent for two thirds of the session's timeout, which the
// stand-in keeps short, so a request it gave up on is asked again once the
// session is back, until operation_timeout_ms from the first ask.
int KeeperPatient(_zhandle* zh, const KeeperConfig& keeper, const KeeperSend& send);
// The same repeat of any ask (a blocking call of the client's, which the
// client itself bounds), given the time left of operation_timeout_ms.
using KeeperAsk = std::function<int(std::chrono::milliseconds left)>;
int KeeperRepeat(_zhandle* zh, const KeeperConfig& keeper, const KeeperAsk& ask);
// Creates path, persistent, as patiently, marked as this create's by its
// data: a repeat that meets ZNODEEXISTS because the first ask's answer was
// lost with its connection is ZOK; a node made by anyone else (a replica
// of the same name before) is ZNODEEXISTS.
int KeeperCreateOwn(_zhandle* zh, const KeeperConfig& keeper, const std::string& path);
// Every node of path from the top, persistent, those there already kept
// (so each create may be asked again).
int KeeperCreateAll(_zhandle* zh, const KeeperConfig& keeper, const std::string& path);
// The ACL of what the stand-in creates: its creator's (the identity's) alone
// when it has an identity, as ClickHouse's; open without one.
const ACL_vector* KeeperACL(const KeeperConfig& keeper);
// A node's path under path ("/" the root).
std::string KeeperChild(const std::string& path, std::string_view name);
// A failed request's error as ClickHouse says it.
base::Error KeeperError(int rc, const std::string& path);

// A session of its own on the configured Keeper, connected and signed in
// with the identity, closed with the object; timeout_ms is its session
// timeout (the client gives up on a silent server at two thirds of it).
class KeeperSession {
 public:
  static base::Result<std::unique_ptr<KeeperSession>> Open(const KeeperConfig& keeper, int timeout_ms);
  ~KeeperSession();
  KeeperSession(const KeeperSession&) = delete;
  KeeperSession& operator=(const KeeperSession&) = delete;
  _zhandle* handle() const { return zh_; }
  // Whether the session still stands: neither expired nor refused.
  bool Usable() const;

 private:
  struct Watched;
  KeeperSession();
  std::unique_ptr<Watched> watched_;
  _zhandle* zh_ = nullptr;
};

// The Keeper of the configuration; nullopt when it names none.
base::Result<std::optional<KeeperConfig>> ReadKeeperConfig(const std::string& config_file);

// Whether the statement names system.zookeeper.
bool NamesZooKeeper(const std::vector<sql::Token>& tokens);

// The one path a read of system.zookeeper pins, or why the shape is not
// served (a message for the client).
base::Result<std::string> ZooKeeperPath(const std::vector<sql::Token>& tokens);

struct ZNode {
  std::string name;
  std::string value;
  int64_t czxid = 0, mzxid = 0, pzxid = 0, ephemeral_owner = 0;
  int32_t version = 0, cversion = 0, aversion = 0, data_length = 0, num_children = 0;
};

// The children of path with their data, sorted by name; nullopt when path
// does not exist.
base::Result<std::optional<std::vector<ZNode>>> KeeperChildren(const KeeperConfig& keeper, const std::string& path);

// A table expression with system.zookeeper's columns holding these nodes.
std::string ZooKeeperTable(const std::string& path, const std::vector<ZNode>& nodes);

}  // namespace orvanel::chstandin
