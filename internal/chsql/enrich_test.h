// The lookup tables and GeoIP dictionaries of the builder's tests, made in
// the stand-in's test database the way the lookup syncer and the GeoIP
// loader make them, and the resolvers that name them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "internal/chsql/builder.h"

namespace orvanel::chsql::testing {

// Rows go in out of CSV order, so the order comes from __row alone.
inline std::vector<std::string> EnrichmentStatements(std::string_view db) {
  // The quoted form is for the identifiers; the dictionaries' DB setting takes a string, so those
  // statements also use Literal.
  const std::string d = Quote(db);
  return {
      fmt::format("CREATE TABLE {}.`lookup_users` (`user` String, `fullname` String, `level` "
                  "String, `__row` UInt32) ENGINE = MergeTree ORDER BY tuple()",
                  d),
      fmt::format("INSERT INTO {}.`lookup_users` VALUES ('o\\'neil', 'Dave O\\'Neil', 'guest', 4), "
                  "('carol', 'Carol Chen', 'staff', 3), ('bob', 'Bob Brown', '', 2), "
                  "('alice', 'Alice Archer', 'admin', 1), ('erin', 'Erin / Ops', 'staff', 5)",
                  d),
      fmt::format("CREATE TABLE {}.`lookup_hosts` (`host` String, `owner` String, `__row` UInt32) "
                  "ENGINE = MergeTree ORDER BY tuple()",
                  d),
      fmt::format("INSERT INTO {}.`lookup_hosts` VALUES ('WEB-01', 'ops', 1), ('web-02', 'dev', 2), "
                  "('App-01', 'apps', 3)",
                  d),
      fmt::format("CREATE TABLE {}.`geoip_net_rows` (`prefix` String, `loc` UInt64) ENGINE = "
                  "MergeTree ORDER BY tuple()",
                  d),
      fmt::format("INSERT INTO {}.`geoip_net_rows` VALUES ('8.8.8.0/24', 1), ('10.0.0.0/8', 2), "
                  "('10.1.0.0/16', 3), ('2001:db8::/32', 4), ('1.2.3.0/24', 5)",
                  d),
      fmt::format("CREATE TABLE {}.`geoip_loc_rows` (`loc` UInt64, `city` String, `region` String, "
                  "`country` String, `country_code` String, `continent` String, `timezone` String, "
                  "`postal` String, `metro` String, `lat` String, `lon` String) ENGINE = MergeTree "
                  "ORDER BY tuple()",
                  d),
      fmt::format("INSERT INTO {}.`geoip_loc_rows` VALUES "
                  "(1, 'Mountain View', 'California', 'United States', 'US', 'North America', "
                  "'America/Los_Angeles', '94043', '807', '37.4', '-122.1'), "
                  "(2, 'Private', 'Ten', 'Nowhere', 'ZZ', 'None', 'UTC', '', '', '0', '0'), "
                  "(3, 'Zurich', 'Zurich', 'Switzerland', 'CH', 'Europe', 'Europe/Zurich', '8001', "
                  "'', '47.37', '8.54'), "
                  "(4, 'Docs', 'Example', 'Documentation', 'XD', 'None', 'UTC', '', '', '1', '2'), "
                  "(5, 'Brisbane', 'Queensland', 'Australia', 'AU', 'Oceania', "
                  "'Australia/Brisbane', '4000', '', '-27.47', '153.02')",
                  d),
      fmt::format("CREATE DICTIONARY {0}.`geoip_v1_net` (`prefix` String, `loc` UInt64) PRIMARY KEY "
                  "`prefix` SOURCE(CLICKHOUSE(TABLE 'geoip_net_rows' DB {1})) LAYOUT(IP_TRIE()) "
                  "LIFETIME(0)",
                  d, Literal(db)),
      fmt::format("CREATE DICTIONARY {0}.`geoip_v1_loc` (`loc` UInt64, `city` String, `region` "
                  "String, `country` String, `country_code` String, `continent` String, `timezone` "
                  "String, `postal` String, `metro` String, `lat` String, `lon` String) PRIMARY KEY "
                  "`loc` SOURCE(CLICKHOUSE(TABLE 'geoip_loc_rows' DB {1})) LAYOUT(HASHED()) "
                  "LIFETIME(0)",
                  d, Literal(db)),
  };
}

// The lookups the tests name: two tables read several ways, one lookup with
// no ClickHouse copy and one that must run in the engine.
inline base::Result<LookupDef> FixtureLookup(std::string_view name) {
  // Name is whatever the caller asked for, so variants of one table still differ by name. Fields
  // leaves out __row, which is in the table only to give the order.
  LookupDef users{.Name = std::string(name), .Fields = {"user", "fullname", "level"},
                  .Table = "lookup_users"};
  LookupDef hosts{.Name = std::string(name), .Fields = {"host", "owner"}, .Table = "lookup_hosts"};
  if (name == "users") return users;
  if (name == "users_def") {
    // Same table as users; only the value for a user without a match differs.
    users.Default = "unknown";
    return users;
  }
  if (name == "hosts") return hosts;
  if (name == "hosts_ci") {
    // With folding, web-01 can find the row stored as WEB-01, which the plain hosts lookup keeps
    // apart.
    hosts.CaseInsensitive = true;
    return hosts;
  }
  if (name == "users_csv") {
    // An empty Table marks the lookup that has no copy in ClickHouse; its fields stay known.
    users.Table.clear();
    return users;
  }
  if (name == "users_wild") {
    // Here the table remains set, so it is the reason text alone that keeps the lookup out of SQL.
    users.InProcess = "the lookup has wildcard or CIDR fields";
    return users;
  }
  // An unlisted name is an error and not an empty definition, which lets tests cover a misspelt
  // lookup.
  return base::Failf("there is no lookup named {}", name);
}

// These two names must match the dictionaries created above, the network one first and the
// location one second.
inline base::Result<GeoIPDef> FixtureGeoIP() { return GeoIPDef{"geoip_v1_net", "geoip_v1_loc"}; }

}  // namespace orvanel::chsql::testing
