// The spl command: the query language from a shell. parse prints the
// pipeline, plan the ClickHouse SQL and residual steps, run the rows, read
// from ClickHouse here or, with an API token, through the engine's search API.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <absl/time/time.h>

#include "cmd/orvanel/cmd.h"
#include "internal/ch/client.h"
#include "internal/cluster/picker.h"
#include "internal/exec/value.h"
#include "internal/json/json.h"
#include "internal/plan/plan.h"

namespace orvanel::cmd {

base::Status splCmd(const Args& args);

struct searchFlags {
  explicit searchFlags(std::string name);
  std::unique_ptr<FlagSet> fs;
  std::string* earliest;
  std::string* latest;
  int64_t* limit;
  std::string* db;
  std::string* dsn;
  std::string* format;
  std::string* tz;
  std::string* token;
  std::string* url;
  std::string* ca;
  bool* insecure;
  std::string* as;

  // The query of args, whose flags and words may stand in any order.
  base::Result<std::string> parse(const Args& args);
  base::Result<absl::TimeZone> location() const;
  base::Result<std::vector<std::string>> indexAccess() const;
  base::Result<plan::Options> planOptions() const;
};

searchFlags newSearchFlags(std::string name);

// How a search on this host's ClickHouse (the command line's) reads, as the
// engine's searches read: on a host of a cluster whose searches address
// every shard, through the cluster, with every replica it may read checked
// when it begins; on another host of a cluster this node's replica
// checked; elsewhere the replica's place as its ClickHouse reads it.
struct cliReads {
  std::string Cluster;  // "orvanel" over the shards, else ""
  // The picker over this host's membership (its probes never run: the
  // checks are made when the search begins); none outside a cluster.
  std::shared_ptr<cluster::Picker> Replicas;
  std::string Unread;  // why the cluster file could not be read, "" when it could
  // The answer's note: each replica it may have read that is not whole,
  // "" when all are.
  std::string Note(const base::Context& ctx, const ch::Client& engine, const std::string& db) const;
};
// The cluster's CA, where the engine reads it.
std::string cliClusterCA();
// root: the install root of the cluster file and the engine's TLS files;
// ca_path the cluster's CA.
cliReads cliReadsOn(const std::string& root, const std::string& ca_path, const ch::Client& engine,
                    const ch::Client& search, const std::string& db);

// The enabled search-time extractions, from the data directory's state; none
// when there is no data directory.
std::vector<plan::SearchTimeDef> cliSearchTime();

// The printers, as text.
std::string printTable(const std::vector<std::string>& columns, const std::vector<exec::Row>& rows);
base::Result<std::string> printJSON(const std::vector<std::string>& columns, const std::vector<exec::Row>& rows);
std::string printCSV(const std::vector<std::string>& columns, const std::vector<exec::Row>& rows);
json::Value jsonValue(const exec::Value& v);

// The remote run's client checks: the URL, its host and the trust asked for.
struct apiTarget {
  std::string url;   // the search endpoint
  bool loopback = false;
  std::string ca_pem;  // the system's roots and --ca's certificates; empty: the default
};
base::Result<apiTarget> apiClient(const searchFlags& f);

}  // namespace orvanel::cmd
