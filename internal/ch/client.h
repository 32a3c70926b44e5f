// The one way the system talks to ClickHouse: its HTTP interface, one POST per
// statement. A Client is a value: copying is cheap, nothing is changed once
// made, and the copying operations (As, ForServer, WithCA, WithClientCert)
// give new clients. Any number of threads may use one client at once.
//
//   auto c = ch::Client::Open("http://orvanel:pw@127.0.0.1:8123", "default");
//   if (!c) return Wrap(c.error(), "clickhouse");
//   auto r = c->Query(ctx, "SELECT name, count() FROM t GROUP BY name");
//   if (!r) {
//     if (auto* e = base::As<ch::Error>(r.error()); e && e->name == "ACCESS_DENIED") ...
//   }
//   for (const auto& row : r->rows) row[0].text() ...
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/ch/value.h"

namespace orvanel::ch {

// No answer from ClickHouse at all (refused, reset, timed out): the server or
// the network is down, not the statement.
inline constexpr base::Kind kErrUnreachable{"clickhouse_unreachable", "ClickHouse does not answer",
                                            base::Category::kUnavailable};

// The typed answer of a query.
struct Result {
  std::vector<std::string> columns;  // in the order of the SELECT
  std::vector<std::string> types;    // e.g. "DateTime64(3, 'UTC')"
  std::vector<Row> rows;  // share one block of storage
  bool truncated = false;  // reading stopped at the byte cap
};

// A failed answer from ClickHouse (any HTTP status other than 200), attached to
// the base::Error whose message is "ClickHouse returned HTTP %d: %s":
//   if (auto* e = base::As<ch::Error>(err)) { e->code ... }
struct Error : base::Detail {
  int status = 0;
  int64_t code = 0;       // from a leading "Code: N."; 0 when absent
  std::string name;       // first "(UPPER_NAME)"; empty when absent
  std::string message;    // body, first 65536 bytes, trimmed
};

// ClickHouse's own error codes that callers branch on.
inline constexpr int64_t kCodeNoSuchColumn = 16;
inline constexpr int64_t kCodeUnknownIdentifier = 47;
inline constexpr int64_t kCodeUnknownTable = 60;
inline constexpr int64_t kCodeUnknownDatabase = 81;
inline constexpr int64_t kCodeAccessDenied = 497;
inline constexpr int64_t kCodeUnknownStatusOfInsert = 319;

// True when err is a ClickHouse answer with that code.
inline bool HasCode(const base::Error& err, int64_t code) {
  const auto* e = base::As<Error>(err);
  return e && e->code == code;
}
// A failed insert that may be stored all the same: no answer came, or
// ClickHouse itself could not tell (UNKNOWN_STATUS_OF_INSERT).
inline bool InsertMayHaveLanded(const base::Error& err) {
  return base::Is(err, kErrUnreachable) || HasCode(err, kCodeUnknownStatusOfInsert);
}
// The statement names a table that is not there (UNKNOWN_TABLE).
inline bool IsUnknownTable(const base::Error& err) { return HasCode(err, kCodeUnknownTable); }
// The account lacks a grant (ACCESS_DENIED, by name or code).
inline bool IsAccessDenied(const base::Error& err) {
  const auto* e = base::As<Error>(err);
  return e && (e->name == "ACCESS_DENIED" || e->code == kCodeAccessDenied);
}

// Per-call settings: setting name to value text.
using Settings = std::map<std::string, std::string>;

// A client certificate and its key, both PEM; cert_pem may hold a chain (leaf first).
// A source that keeps the pair parsed gives cert and key instead, used as they
// are. Nothing at all (no PEM, no pair) offers no certificate: the handshake
// goes on, and a server that requires one refuses it.
struct ClientCertificate {
  std::string cert_pem;
  std::string key_pem;
  std::shared_ptr<X509> cert;
  std::shared_ptr<EVP_PKEY> key;

  bool empty() const { return cert_pem.empty() && key_pem.empty() && !cert && !key; }
};
// Asked at each TLS handshake in which the server requests a certificate; an
// error fails the handshake.
using ClientCertFunc = std::function<base::Result<ClientCertificate>()>;

// Streams for QueryTo and InsertFrom.
using Writer = std::function<base::Status(std::string_view chunk)>;
// Fills buf and gives the number of bytes written; 0 means the end.
using Reader = std::function<base::Result<size_t>(std::span<char> buf)>;

// The DSN fit for logs: its user information (user and password) and any
// secret-named query value as "xxxxx" (egress::Redact), or "(unparseable dsn)".
std::string Redact(std::string_view dsn);

// True for a query id of 1 to 128 ASCII letters, digits, "_" or "-".
bool ValidQueryID(std::string_view id);
// True for a name of ASCII letters, digits and "_" only (not empty): safe
// inside backquotes as a database or table name.
bool PlainIdentifier(std::string_view s);

class Client {
 public:
  // Parses the DSN (http or https; its path, query and fragment are ignored)
  // and takes user and password from it. Sends nothing.
  static base::Result<Client> Open(std::string_view dsn, std::string_view database);

  // Copies.
  base::Result<Client> WithCA(std::string_view pem) const;  // trusts only these CAs
  Client WithClientCert(ClientCertFunc cert) const;
  Client As(std::string user, std::string password) const;  // no overall time-out
  Client Untimed() const;  // no overall time-out, the rest as it is
  Client ForServer(std::string base) const;

  std::pair<std::string, std::string> Credentials() const { return {user_, password_}; }
  const std::string& User() const { return user_; }
  const std::string& Base() const { return base_; }
  const std::string& Database() const { return database_; }

  // Statements: DDL, ALTER, INSERT ... SELECT, SYSTEM. The answer is discarded.
  base::Status Exec(const base::Context& ctx, std::string_view sql) const;
  base::Status ExecWith(const base::Context& ctx, std::string_view sql,
                        std::string_view query_id) const;

  // Queries answered as typed rows. byte_cap > 0 stops reading once the answer
  // consumed passes it (Result::truncated).
  base::Result<Result> Query(const base::Context& ctx, std::string_view sql) const;
  base::Result<Result> QueryWith(const base::Context& ctx, std::string_view sql,
                                 std::string_view query_id, int64_t byte_cap,
                                 const Settings& settings) const;
  // Streams the raw answer (the SQL names its own format) into out.
  base::Result<int64_t> QueryTo(const base::Context& ctx, std::string_view sql,
                                const Writer& out) const;

  // KILL QUERY ... SYNC (ASYNC when wait is false: ClickHouse only marks
  // them); gives the number of queries ClickHouse reported.
  base::Result<int64_t> KillQuery(const base::Context& ctx, std::span<const std::string> query_ids,
                                  bool wait = true) const;
  // How many of the queries system.processes still shows.
  base::Result<int64_t> RunningQueries(const base::Context& ctx, std::span<const std::string> query_ids) const;

  // Inserts rows given as JSON object texts, one per row, in FORMAT JSONEachRow.
  // table goes in unchanged: pass it quoted ("`db`.`t`").
  base::Status Insert(const base::Context& ctx, std::string_view table,
                      std::span<const std::string> json_rows) const;
  base::Status InsertWith(const base::Context& ctx, std::string_view table,
                          std::span<const std::string> json_rows,
                          const Settings& settings) const;
  // A complete INSERT statement with its data streamed from data.
  base::Status InsertFrom(const base::Context& ctx, std::string_view insert_sql,
                          const Reader& data, const Settings& settings) const;

  // The server's version text.
  base::Result<std::string> Ping(const base::Context& ctx) const;

  // Whether the server has the setting name (system.settings), so a statement
  // may send it: an older server refuses an unknown one. Asked once per
  // server and kept by this client and its copies; a probe that fails answers
  // false and is asked again the next time.
  bool KnowsSetting(const base::Context& ctx, std::string_view name) const;
  // The client with known as the kept answer for name (tests: a server
  // without a setting, without one to hand).
  Client WithKnownSetting(std::string name, bool known) const;

  struct KnownSettings;  // the kept answers of KnowsSetting (client.cpp)

  struct Transport;  // libcurl handles and TLS settings (client.cpp)

 private:
  Client() = default;

  std::string base_;
  std::string user_;
  std::string password_;
  std::string database_;
  std::chrono::seconds timeout_{300};  // 0: none
  std::shared_ptr<const Transport> transport_;
  std::shared_ptr<KnownSettings> known_;
};

}  // namespace orvanel::ch
