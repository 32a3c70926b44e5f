/*
 * Checks the text of the GeoIP statements, then runs the same functions against a ClickHouse
 * server. The statement test compares strings and sends nothing; the others share a fixture that
 * generates small database files and creates an empty table. Their usual path is to open a file,
 * write it as a version, prepare that version's dictionaries and look addresses up through them.
 * The order matters, as prepare compares the table's row count with the one it is given, which is
 * mostly the count write returned. Version numbers keep several loads apart within one test's
 * table.
 */
#include "internal/geoip/clickhouse.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "internal/schema/replicated.h"
#include "internal/testutil/clickhouse.h"
#include "internal/testutil/testutil.h"

namespace orvanel::geoip {
namespace {

TEST(Statements, TableAndDictionaries) {
  EXPECT_EQ(tableDDL("orv", false),
            "CREATE TABLE IF NOT EXISTS `orv`.`geoip` (\n"
            "    `version` UInt32,\n    `prefix` String,\n    `loc` UInt64,\n"
            "    `city` String,\n    `region` String,\n    `country` String,\n    `country_code` String,\n"
            "    `continent` String,\n    `timezone` String,\n    `postal` String,\n    `metro` String,\n"
            "    `lat` String,\n    `lon` String\n"
            ") ENGINE = MergeTree PARTITION BY `version` ORDER BY (`version`, `loc`, `prefix`)");
  // Only the tail is compared, as the engine clause is what replication changes here: the path
  // carries the database and table name, while partition and sort key stay those of the plain
  // table.
  EXPECT_TRUE(tableDDL("orv", true).ends_with(
      ") ENGINE = ReplicatedMergeTree('/clickhouse/tables/1/orv/geoip', '{replica}') PARTITION BY `version` "
      "ORDER BY (`version`, `loc`, `prefix`)"));
  // With neither a search nor an engine client the source names no USER, so the text holds the
  // query alone.
  auto none = dictDDL("orv", 3, nullptr, nullptr);
  ASSERT_EQ(none.size(), 2u);
  EXPECT_EQ(none[0],
            "CREATE DICTIONARY IF NOT EXISTS `orv`.`geoip_v3_net` (`prefix` String, `loc` UInt64) PRIMARY KEY "
            "`prefix` SOURCE(CLICKHOUSE(QUERY 'SELECT `prefix`, `loc` FROM `orv`.`geoip` WHERE `version` = 3')) "
            "LAYOUT(IP_TRIE()) LIFETIME(0) COMMENT 'orvanel geoip'");
  // A location id repeats over many prefixes, while the hashed dictionary wants one row per key;
  // grouping by id and taking any() of each place column gives that row.
  EXPECT_NE(none[1].find("QUERY 'SELECT `loc`, any(`city`) AS `city`, "), std::string::npos) << none[1];
  // Id 0 means no place, so it is kept out of the location dictionary and a lookup of it falls
  // back to the column's default.
  EXPECT_NE(none[1].find("AND `loc` != 0 GROUP BY `loc`')) LAYOUT(HASHED())"), std::string::npos) << none[1];
  auto search = ch::Client::Open("http://127.0.0.1:9", "")->As("reader", "it's\\secret");
  auto with = dictDDL("orv", 3, &search, nullptr);
  EXPECT_NE(with[0].find("')) LAYOUT") , std::string::npos);
  // The sign-in follows the query inside CLICKHOUSE(...). The password's quote and backslash each
  // gain a backslash, so it's\secret is sent as 'it\'s\\secret' and cannot end the literal early.
  EXPECT_NE(with[0].find("' USER 'reader' PASSWORD 'it\\'s\\\\secret'))"), std::string::npos) << with[0];
  EXPECT_EQ(q("a`b\\c"), "`a\\`b\\\\c`");
  EXPECT_EQ(lit("a'b\\c"), "'a\\'b\\\\c'");
  EXPECT_EQ(DictVersion("geoip_v12_net"), 12u);
  EXPECT_EQ(DictVersion("geoip_v12_loc"), 12u);
  // The name must match as a whole: digits are required, nothing may follow the suffix, and
  // another prefix is not a GeoIP dictionary.
  EXPECT_FALSE(DictVersion("geoip_v_net"));
  EXPECT_FALSE(DictVersion("geoip_v1_nets"));
  EXPECT_FALSE(DictVersion("intel_v1_net"));
}

// Runs a command and returns its standard output, reading to the end before pclose collects the
// exit status. A non-zero status fails the test without stopping it, since ASSERT cannot be used
// in a function that returns a value.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << cmd;
  return out;
}

// Gives each test its own temporary directory of generated files and an empty, unreplicated GeoIP
// table in the database db_.
class GeoIPIT : public testutil::StandInTest {
 protected:
  GeoIPIT() : StandInTest("geoip") {}
  void SetUp() override {
    StandInTest::SetUp();
    // A skip in the base SetUp returns only from that function, so it has to be looked at here
    // before client_ is used.
    if (IsSkipped()) return;
    dir_ = std::make_unique<testutil::TempDir>("geoip-ch");
    Shell("python3 " + testutil::SourcePath("internal/geoip/testdata/gen.py").string() + " " + dir_->path());
    ASSERT_TRUE(client_->Exec(ctx_, "CREATE DATABASE " + q(db_)));
    ASSERT_TRUE(ensureTable(ctx_, *client_, db_, false, true));
  }
  // Opens a generated file by name. A failure is recorded and an empty Source returned; the
  // message is evaluated only when the expectation fails, so error() is not touched on success.
  Source Opened(std::string_view file) {
    auto src = Open(*dir_ / file, file);
    EXPECT_TRUE(src) << src.error().message();
    return src.value_or(Source{});
  }
  // No search client, so prepare has the dictionaries sign in as the engine's own account.
  Node Local() { return Node{"local", *client_, std::nullopt}; }
  // First column of the first row as text. A failed query and an empty result both give "", which
  // also differs from a "0" a caller expects.
  std::string One(const std::string& sql) {
    auto r = client_->Query(ctx_, sql);
    EXPECT_TRUE(r) << sql << ": " << r.error().message();
    if (!r || r->rows.empty()) return "";
    const auto& v = r->rows[0][0];
    return v.is_text() ? std::string(v.text()) : v.String();
  }
  // The place of an address through the two dictionaries, as iplocation asks.
  std::string Place(uint32_t v, std::string_view ip, std::string_view column = "city") {
    return One(fmt::format("SELECT dictGet({}, {}, dictGet({}, 'loc', toIPv6({})))",
                           lit(db_ + "." + LocDict(v)), lit(column), lit(db_ + "." + NetDict(v)),
                           lit(ip.find(':') == std::string_view::npos ? "::ffff:" + std::string(ip) : ip)));
  }
  // Stops at the id, which tells an address with no place (0) from a place whose city is empty.
  std::string Loc(uint32_t v, std::string_view ip) {
    return One(fmt::format("SELECT dictGet({}, 'loc', toIPv6({}))", lit(db_ + "." + NetDict(v)),
                           lit(ip.find(':') == std::string_view::npos ? "::ffff:" + std::string(ip) : ip)));
  }
  std::unique_ptr<testutil::TempDir> dir_;
};

TEST_F(GeoIPIT, LoadsMaxMindAndAnswersThroughDictionaries) {
  auto src = Opened("GeoLite2-City-CSV_20240507.zip");
  std::vector<int64_t> progress;
  auto counts = write(ctx_, *client_, db_, 1, src, [&](const Counts& c) { progress.push_back(c.Rows); });
  ASSERT_TRUE(counts) << counts.error().message();
  EXPECT_EQ(counts->Rows, 6);
  EXPECT_EQ(counts->Skipped, 1);
  // Six rows read less one skipped leaves five networks, and the 25 reserved ones come on top.
  EXPECT_EQ(counts->Networks, 25 + 5);
  EXPECT_EQ(progress, std::vector<int64_t>{6});  // the final counts only: fewer than 10,000 rows
  auto tc = tableCounts(ctx_, *client_, db_, 1);
  ASSERT_TRUE(tc);
  EXPECT_EQ(tc->first, 30);
  EXPECT_EQ(tc->second, 5);  // five distinct places
  auto st = prepare(ctx_, Local(), db_, 1, counts->Networks, false);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(Place(1, "1.0.0.9"), "South Brisbane");
  EXPECT_EQ(Place(1, "1.0.0.9", "country"), "Australia");
  EXPECT_EQ(Place(1, "1.0.0.9", "lat"), "-27.4748");
  EXPECT_EQ(Place(1, "2a00:1450::1", "city"), "Dublin, \"Docklands\"");
  // Under the fixture's 0.0.0.0/0, a reserved address still finds no place.
  EXPECT_EQ(Place(1, "8.8.8.8"), "Mountain View");
  // An IP_TRIE answers with the longest matching prefix, so the reserved row wins over the /0 and
  // its id of 0 comes back.
  EXPECT_EQ(Loc(1, "10.0.0.1"), "0");
  EXPECT_EQ(Loc(1, "192.168.1.1"), "0");
  auto r = ready(ctx_, *client_, db_, 1);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  // Without a search account the sources sign in as the engine's own (one
  // naming none would be `default`'s); its password is never shown.
  auto [user, password] = client_->Credentials();
  for (const auto& name : {NetDict(1), LocDict(1)}) {
    std::string show = One("SHOW CREATE DICTIONARY " + q(db_) + "." + q(name));
    EXPECT_NE(show.find("SOURCE(CLICKHOUSE("), std::string::npos) << show;
    // Searching for an empty string matches at position 0, so the check would fail for an account
    // without a password.
    if (!password.empty()) {
      EXPECT_EQ(show.find(password), std::string::npos) << show;
    }
  }
}

TEST_F(GeoIPIT, StatementsCarryAtMostTheirRows) {
  // 25 reserved rows and the DB-IP fixture's: 1 + 2 + 1 (the /32), three places written.
  auto src = Opened("dbip-city-lite-2024-05.csv.gz");
  int total = 0;
  // All 29 rows fit one statement of 29; a limit of 28 splits them 28 + 1, and a limit of 10
  // splits them 10 + 10 + 9.
  for (auto [limit, want] : {std::pair<int64_t, int>{29, 1}, {28, 2}, {10, 3}}) {
    // The query log keeps the inserts of earlier rounds, so the expected count accumulates: 1, 3,
    // 6.
    total += want;
    // The limit doubles as the version, which gives each round its own partition.
    uint32_t v = static_cast<uint32_t>(limit);
    auto counts = write(ctx_, *client_, db_, v, src, nullptr, limit);
    ASSERT_TRUE(counts) << counts.error().message();
    EXPECT_EQ(counts->Networks, 29);
    // ClickHouse writes its query log in the background; without the flush the count could miss
    // the latest inserts.
    ASSERT_TRUE(client_->Exec(ctx_, "SYSTEM FLUSH LOGS"));
    EXPECT_EQ(One(fmt::format("SELECT count() FROM system.query_log WHERE type = 'QueryFinish' AND query LIKE {}",
                              lit("INSERT INTO `" + db_ + "`.`geoip`%"))),
              std::to_string(total))
        << limit;
    EXPECT_EQ(tableCounts(ctx_, *client_, db_, v)->first, 29);
  }
}

TEST_F(GeoIPIT, WritingAgainStartsFromEmptyAndDropBelowKeepsNewer) {
  auto src = Opened("dbip-city.csv");
  for (uint32_t v : {1u, 2u, 5u}) {
    auto counts = write(ctx_, *client_, db_, v, src, nullptr);
    ASSERT_TRUE(counts);
    ASSERT_TRUE(prepare(ctx_, Local(), db_, v, counts->Networks, false));
  }
  ASSERT_TRUE(write(ctx_, *client_, db_, 5, src, nullptr));  // again: no doubled rows
  EXPECT_EQ(tableCounts(ctx_, *client_, db_, 5)->first, 29);
  // The bound is exclusive: versions 1 and 2 lose dictionaries and partitions, 5 keeps both.
  ASSERT_TRUE(dropBelow(ctx_, *client_, db_, 5, true));
  EXPECT_EQ(One("SELECT arrayStringConcat(groupArray(name), ',') FROM (SELECT name FROM system.dictionaries WHERE "
                "database = " + lit(db_) + " ORDER BY name)"),
            "geoip_v5_loc,geoip_v5_net");
  EXPECT_EQ(One("SELECT toString(groupUniqArray(version)) FROM " + q(db_) + ".`geoip`"), "[5]");
  // Version 0 takes in version 5 too, but with partitions false only its dictionaries go.
  ASSERT_TRUE(dropBelow(ctx_, *client_, db_, 0, false));
  EXPECT_EQ(One("SELECT count() FROM system.dictionaries WHERE database = " + lit(db_)), "0");
  EXPECT_EQ(One("SELECT count() FROM " + q(db_) + ".`geoip`"), "29");  // partitions kept
}

TEST_F(GeoIPIT, ReadyReloadsNotLoadedAndRefusesFailed) {
  auto src = Opened("dbip-city.csv");
  auto counts = write(ctx_, *client_, db_, 1, src, nullptr);
  ASSERT_TRUE(counts);
  // Created but never loaded, as after a restart.
  for (const auto& sql : dictDDL(db_, 1, nullptr, nullptr)) ASSERT_TRUE(client_->Exec(ctx_, sql));
  auto state = dictState(ctx_, *client_, db_, NetDict(1));
  ASSERT_TRUE(state);
  // Creating a dictionary does not load it here, which is the state ready has to get it out of.
  EXPECT_EQ(state->first, "NOT_LOADED");
  auto r = ready(ctx_, *client_, db_, 1);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);
  EXPECT_EQ(dictState(ctx_, *client_, db_, LocDict(1))->first, "LOADED");
  // Missing dictionaries are not ready, without an error.
  EXPECT_FALSE(*ready(ctx_, *client_, db_, 7));
  // A dictionary whose source fails: FAILED, not ready, not reloaded.
  ASSERT_TRUE(client_->Exec(ctx_, "CREATE DICTIONARY " + q(db_) + ".`geoip_v9_net` (`prefix` String, `loc` UInt64) "
                                  "PRIMARY KEY `prefix` SOURCE(CLICKHOUSE(QUERY 'SELECT nope FROM nowhere')) "
                                  "LAYOUT(IP_TRIE()) LIFETIME(0)"));
  (void)client_->Exec(ctx_, "SYSTEM RELOAD DICTIONARY " + q(db_) + ".`geoip_v9_net`");
  // The reload's own error is expected and dropped; what counts is the state it leaves.
  EXPECT_EQ(dictState(ctx_, *client_, db_, "geoip_v9_net")->first, "FAILED");
  EXPECT_FALSE(*ready(ctx_, *client_, db_, 9));
  // prepare refuses a table that holds other than the rows expected.
  auto st = prepare(ctx_, Local(), db_, 1, 30, false);
  ASSERT_FALSE(st);
  // The table holds 29 rows and 30 were asked for; the message carries both numbers.
  EXPECT_EQ(st.error().message(), "the GeoIP table here holds 29 of the database's 30 rows");
}

TEST_F(GeoIPIT, RefusedInsertAndCancelledWalkEndTheWrite) {
  // A table whose city cannot take the names: ClickHouse refuses the insert part-way.
  ASSERT_TRUE(client_->Exec(ctx_, "DROP TABLE " + q(db_) + ".`geoip` SYNC"));
  std::string ddl = tableDDL(db_, false);
  // The 13 characters replaced are exactly `city` String, so the other columns stay as they are.
  ddl.replace(ddl.find("`city` String"), 13, "`city` UInt8");
  ASSERT_TRUE(client_->Exec(ctx_, ddl));
  auto src = Opened("dbip-city.csv");
  // In one statement, and in many, where the refused one may finish while
  // the next is being written.
  for (int64_t limit : {kRowsPerInsert, int64_t{10}, int64_t{1}}) {
    auto counts = write(ctx_, *client_, db_, 1, src, nullptr, limit);
    ASSERT_FALSE(counts) << limit;
    // The error has to carry the server's answer, at whichever statement the refusal is noticed.
    EXPECT_NE(counts.error().message().find("ClickHouse returned HTTP"), std::string::npos)
        << limit << ": " << counts.error().message();
  }

  // ensureTable creates only if the table does not exist, so the altered one must be gone first.
  ASSERT_TRUE(client_->Exec(ctx_, "DROP TABLE " + q(db_) + ".`geoip` SYNC"));
  ASSERT_TRUE(ensureTable(ctx_, *client_, db_, false, true));
  // A child context, so cancelling it leaves ctx_ usable.
  auto [ctx, cancel] = ctx_.WithCancel();
  int seen = 0;
  auto big = Opened("GeoLite2-City-CSV_20240507.zip");
  auto cut = write(ctx, *client_, db_, 2, big, [&](const Counts&) { ++seen; });
  ASSERT_TRUE(cut);  // not cancelled: all written
  cancel();
  auto cancelled = write(ctx, *client_, db_, 3, big, nullptr);
  ASSERT_FALSE(cancelled);
}

TEST_F(GeoIPIT, DictionariesSignInAsTheSearchAccountNeverTheWriter) {
  // A read-only search account of this test, as scripts/dev makes one.
  const testutil::TestUser made_reader(db_ + "_reader_");
  const std::string& reader = made_reader.name();
  ASSERT_TRUE(client_->Exec(ctx_, "CREATE USER IF NOT EXISTS " + q(reader) + " IDENTIFIED BY 'r3ad-only'"));
  ASSERT_TRUE(client_->Exec(ctx_, "GRANT SELECT ON " + q(db_) + ".* TO " + q(reader)));
  // dictGet is a privilege of its own: SELECT lets the dictionary source read the table, this one
  // lets the account query the dictionary.
  ASSERT_TRUE(client_->Exec(ctx_, "GRANT dictGet ON " + q(db_) + ".* TO " + q(reader)));
  // Its sessions read the engine's database, as the engine's search client does.
  ch::Client search = ch::Client::Open(std::getenv("ORVANEL_TEST_CLICKHOUSE"), db_)->As(reader, "r3ad-only");
  auto src = Opened("dbip-city.csv");
  auto counts = write(ctx_, *client_, db_, 1, src, nullptr);
  ASSERT_TRUE(counts);
  // With Search set, the dictionaries are created by the engine's client but read their source as
  // the reader.
  Node node{"local", *client_, search};
  auto st = prepare(ctx_, node, db_, 1, counts->Networks, false);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(Place(1, "1.0.0.9"), "South Brisbane");
  auto cr = canRead(ctx_, search, db_, 1);
  EXPECT_TRUE(cr) << cr.error().message();
  auto [user, password] = client_->Credentials();
  ASSERT_TRUE(client_->Exec(ctx_, "SYSTEM FLUSH LOGS"));
  for (const auto& name : {NetDict(1), LocDict(1)}) {
    auto shown = search.Query(ctx_, "SHOW CREATE DICTIONARY " + q(db_) + "." + q(name));
    ASSERT_TRUE(shown) << shown.error().message();
    std::string text(shown->rows[0][0].text());
    EXPECT_EQ(text.find("r3ad-only"), std::string::npos) << text;
    EXPECT_EQ(text.find("USER '" + user + "'"), std::string::npos) << text;
    if (!password.empty()) {
      EXPECT_EQ(text.find(password), std::string::npos) << text;
    }
  }
  // Nor does the query log hold the write account's name or password in a
  // dictionary's statement.
  EXPECT_NE(One("SELECT count() FROM system.query_log WHERE startsWith(query, 'CREATE DICTIONARY') AND "
                "position(query, " + lit(db_ + "`.`geoip_v1") + ") > 0"),
            "0");
  // The count above shows that such statements were logged, so a zero here is not just an empty
  // log. The password is searched for only if there is one, as an empty string is found in every
  // query.
  EXPECT_EQ(One("SELECT count() FROM system.query_log WHERE startsWith(query, 'CREATE DICTIONARY') AND "
                "position(query, " + lit(db_) + ") > 0 AND (position(query, " + lit("'" + user + "'") +
                ") > 0" + (password.empty() ? "" : " OR position(query, " + lit(password) + ") > 0") + ")"),
            "0");
}

// The tests above pass false for replicated; this holds that against what the server itself
// reports.
TEST_F(GeoIPIT, NotReplicatedOnTheStandIn) {
  auto r = schema::IsReplicated(ctx_, *client_);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(*r);
}

}  // namespace
}  // namespace orvanel::geoip
