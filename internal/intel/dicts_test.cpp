#include "internal/intel/dicts.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <absl/time/clock.h>
#include <fmt/format.h>

#include "internal/intel/tables.h"
#include "internal/testutil/clickhouse.h"
#include "internal/testutil/testutil.h"

namespace orvanel::intel {
namespace {

const base::Time kNow = absl::FromUnixSeconds(1714557600);

// Compares with the golden file; ORVANEL_UPDATE_GOLDEN=1 writes it instead.
void ExpectGolden(const std::string& name, const std::string& got) {
  std::string path = testutil::SourcePath("internal/intel/testdata/" + name).string();
  if (std::getenv("ORVANEL_UPDATE_GOLDEN")) {
    std::ofstream(path, std::ios::binary) << got;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << path;
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(got, want.str()) << name;
}

Allow Entry(std::string value, std::string type, std::optional<base::Time> expires = std::nullopt) {
  return Allow{std::move(value), std::move(type), "", expires, "", kNow};
}

std::vector<FeedBatch> TwoFeeds() {
  return {{"alpha", 1, 10, 90, false, 0}, {"beta", 4, 5, 60, true, 30}};
}

std::vector<Allow> AllowAll() {
  return {Entry("example.com", "domain"), Entry("10.1.0.0/16", "cidr"), Entry("192.0.2.7", "ip"),
          Entry("2001:db8::1", "ip"), Entry("https://x.test/a", "url"),
          Entry("old.test", "domain", kNow - absl::Hours(1))};
}

TEST(AllowParts, SplitsByType) {
  auto p = allowParts(AllowAll(), kNow);
  EXPECT_EQ(p.values, (std::vector<std::string>{"192.0.2.7", "2001:db8::1", "https://x.test/a"}));
  EXPECT_EQ(p.networks, (std::vector<std::string>{"10.1.0.0/16", "192.0.2.7/32", "2001:db8::1/128"}));
  EXPECT_EQ(p.domains, (std::vector<std::string>{"example.com"}));  // old.test expired
  EXPECT_EQ(allowParts(AllowAll(), kNow - absl::Hours(2)).domains,
            (std::vector<std::string>{"example.com", "old.test"}));
}

TEST(Merge, Goldens) {
  std::string plain = mergeSQL("orv", 3, {{"alpha", 1, 10, 90, false, 0}}, {}, kNow);
  EXPECT_EQ(plain.find(" AND NOT ("), std::string::npos);
  EXPECT_EQ(plain.find("has(["), std::string::npos);  // no source-confidence feed
  ExpectGolden("merge_one_feed.sql", plain + "\n");
  ExpectGolden("merge_allowlist.sql", mergeSQL("orv", 4, TwoFeeds(), AllowAll(), kNow) + "\n");
  std::string ddl;
  for (const auto& s : dictDDL(nullptr, nullptr, "orv", 4, AllowAll(), kNow)) ddl += s + "\n";
  ExpectGolden("dictionaries.sql", ddl);
}

TEST(Dictionaries, NamesAndSignIn) {
  EXPECT_EQ(dictNames(12), (std::array<std::string, 3>{"intel_v12_net", "intel_v12_val", "intel_v12_ind"}));
  auto search = ch::Client::Open("http://writer:wr1te@127.0.0.1:9", "")->As("reader", "it's");
  for (const auto& s : dictDDL(&search, nullptr, "orv", 2, {}, kNow)) {
    EXPECT_NE(s.find("' USER 'reader' PASSWORD 'it\\'s'))"), std::string::npos) << s;
    EXPECT_EQ(s.find("wr1te"), std::string::npos);
  }
  for (const auto& s : dictDDL(nullptr, nullptr, "orv", 2, {}, kNow)) EXPECT_EQ(s.find("USER"), std::string::npos) << s;
}

class DictsIT : public testutil::StandInTest {
 protected:
  DictsIT() : StandInTest("intel_dicts") {}
  void SetUp() override {
    StandInTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(client_->Exec(ctx_, "CREATE DATABASE " + q(db_)));
    ASSERT_TRUE(ensureTables(ctx_, *client_, db_, false));
    const base::Time now = absl::FromUnixSeconds(absl::ToUnixSeconds(absl::Now()));
    auto ind = [](std::string type, std::string value, std::string threat = "") {
      Indicator i;
      i.Type = std::move(type), i.Value = std::move(value), i.Threat = std::move(threat);
      return i;
    };
    std::vector<Indicator> alpha = {
        ind("domain", "example.com"),       ind("domain", "sub.example.com"), ind("url", "https://www.example.com/x"),
        ind("email", "bob@example.com"),    ind("domain", "badexample.com"),  ind("ip", "10.1.2.3"),
        ind("cidr", "10.0.0.0/8", "net"),   ind("domain", "shared.test", "low"), ind("domain", "forever.test"),
        ind("domain", "gone.test")};
    alpha.back().ValidUntil = absl::FromUnixSeconds(1577836800);  // 2020: ended
    alpha[7].Tags = {"alpha-tag"};
    std::vector<Indicator> beta = {ind("domain", "shared.test", "high"), ind("domain", "zero.test"),
                                   ind("domain", "old.test"), ind("domain", "recent.test")};
    beta[0].Confidence = 95, beta[0].Tags = {"beta-tag"}, beta[0].Ref = "r-beta";
    // Beta's listings expire 30 days after they were last seen.
    for (auto& b : beta) b.LastSeen = now - absl::Hours(24);
    beta[2].LastSeen = absl::FromUnixSeconds(1577836800);
    beta[3].FirstSeen = now - absl::Hours(48);
    ASSERT_TRUE(writeBatch(ctx_, *client_, db_, "alpha", 1, alpha));
    ASSERT_TRUE(writeBatch(ctx_, *client_, db_, "alpha", 2, std::vector<Indicator>{ind("domain", "stale.test")}));
    ASSERT_TRUE(writeBatch(ctx_, *client_, db_, "beta", 4, beta));
    recent_last_ = absl::ToUnixSeconds(beta[3].LastSeen);
  }
  int64_t Build(int64_t version, const std::vector<Allow>& allow) {
    auto st = client_->Exec(
        ctx_, "INSERT INTO " + q(db_) + ".`intel_active` (`version`, `id`, `type`, `value`, `prefix`, `feeds`, "
                                        "`feed_count`, `confidence`, `threat`, `tags`, `ref`, `first_seen`, "
                                        "`last_seen`, `expires`) " +
                  mergeSQL(db_, version, TwoFeeds(), allow, kNow));
    EXPECT_TRUE(st) << st.error().message();
    return activeCount(ctx_, *client_, db_, version).value_or(-1);
  }
  std::string One(const std::string& sql) {
    auto r = client_->Query(ctx_, sql);
    EXPECT_TRUE(r) << sql << ": " << r.error().message();
    if (!r || r->rows.empty()) return "";
    return str(r->rows[0][0]);
  }
  std::string Row(int64_t version, const std::string& value) {
    return One(fmt::format("SELECT concat(`type`, '|', `feeds`, '|', toString(`feed_count`), '|', "
                           "toString(`confidence`), '|', `threat`, '|', `tags`, '|', `ref`, '|', "
                           "toString(toUnixTimestamp(`expires`))) FROM {}.`intel_active` WHERE `version` = {} AND "
                           "`value` = {}",
                           q(db_), version, lit(value)));
  }
  std::string Dict(const std::string& name) { return lit(db_ + "." + name); }
  // Ids as text: a UInt64 past the signed range arrives as a JSON number.
  std::string NetID(int64_t v, const std::string& ip) {
    return One(fmt::format("SELECT toString(dictGet({}, 'id', toIPv6({})))", Dict(NetDict(v)), lit("::ffff:" + ip)));
  }
  std::string ValID(int64_t v, const std::string& value) {
    return One(fmt::format("SELECT toString(dictGetOrDefault({}, 'id', tuple({}), toUInt64(0)))", Dict(ValDict(v)), lit(value)));
  }
  Node Local(std::optional<ch::Client> search = std::nullopt) { return Node{"local", *client_, search}; }
  int64_t recent_last_ = 0;
};

TEST_F(DictsIT, MergeRows) {
  EXPECT_EQ(Build(1, {}), 11);
  EXPECT_EQ(Row(1, "shared.test"), "domain|alpha,beta|2|95|high|beta-tag|r-beta|0");
  // Source confidence 0 takes the feed's.
  EXPECT_EQ(Row(1, "zero.test"), fmt::format("domain|beta|1|60||||{}", recent_last_ + 30 * 86400));
  EXPECT_EQ(Row(1, "forever.test"), "domain|alpha|1|90||||0");
  EXPECT_EQ(Row(1, "recent.test"), fmt::format("domain|beta|1|60||||{}", recent_last_ + 30 * 86400));
  for (const char* gone : {"gone.test", "old.test", "stale.test"}) EXPECT_EQ(Row(1, gone), "") << gone;
  EXPECT_EQ(One("SELECT `prefix` FROM " + q(db_) + ".`intel_active` WHERE `value` = '10.0.0.0/8'"),
            "::ffff:10.0.0.0/104");
}

TEST_F(DictsIT, AllowlistThroughMergeAndDictionaries) {
  const std::vector<Allow> allow = {Entry("example.com", "domain"), Entry("10.1.0.0/16", "cidr")};
  int64_t rows = Build(2, allow);
  EXPECT_EQ(rows, 6);
  for (const char* hidden : {"example.com", "sub.example.com", "https://www.example.com/x", "bob@example.com",
                             "10.1.2.3"})
    EXPECT_EQ(Row(2, hidden), "") << hidden;
  EXPECT_NE(Row(2, "badexample.com"), "");
  EXPECT_NE(Row(2, "10.0.0.0/8"), "");

  auto st = prepare(ctx_, Local(), db_, 2, rows, false, allow, kNow);
  ASSERT_TRUE(st) << st.error().message();
  for (const auto& name : dictNames(2))
    EXPECT_EQ(dictState(ctx_, *client_, db_, name)->first, "LOADED") << name;
  EXPECT_TRUE(*ready(ctx_, *client_, db_, 2));
  // One of the three made again but not loaded: ready loads it, where a
  // check of the three at once must not pass it.
  {
    const auto ddl = dictDDL(nullptr, nullptr, db_, 2, allow, kNow);
    ASSERT_TRUE(client_->Exec(ctx_, "DROP DICTIONARY " + q(db_) + "." + q(ValDict(2)) + " SYNC"));
    ASSERT_TRUE(client_->Exec(ctx_, ddl[1]));
    EXPECT_EQ(dictState(ctx_, *client_, db_, ValDict(2))->first, "NOT_LOADED");
    auto again = ready(ctx_, *client_, db_, 2);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_TRUE(*again);
    EXPECT_EQ(dictState(ctx_, *client_, db_, ValDict(2))->first, "LOADED");
  }
  // The allowlisted network inside the indicator network hides its addresses.
  EXPECT_EQ(NetID(2, "10.1.5.5"), "0");
  std::string net_id = NetID(2, "10.2.0.1");
  EXPECT_NE(net_id, "0");
  EXPECT_EQ(ValID(2, "example.com"), "0");
  std::string bad_id = ValID(2, "badexample.com");
  EXPECT_NE(bad_id, "0");
  EXPECT_EQ(One(fmt::format("SELECT dictGet({}, 'type', toUInt64({}))", Dict(IndDict(2)), bad_id)), "domain");
  EXPECT_EQ(One(fmt::format("SELECT dictGet({}, 'threat', toUInt64({}))", Dict(IndDict(2)), net_id)), "net");

  // A version whose dictionaries are absent is not ready, without an error.
  auto missing = ready(ctx_, *client_, db_, 99);
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_FALSE(*missing);
  // Rows missing here: the count message, and no dictionary made.
  auto short_rows = prepare(ctx_, Local(), db_, 9, 5, false, {}, kNow);
  ASSERT_FALSE(short_rows);
  EXPECT_EQ(short_rows.error().message(), "the indicators table here holds 0 of the build's 5 rows");
  EXPECT_EQ(dictState(ctx_, *client_, db_, NetDict(9))->first, "");
}

TEST_F(DictsIT, DropBelow) {
  int64_t r1 = Build(1, {}), r3 = Build(3, {});
  ASSERT_TRUE(prepare(ctx_, Local(), db_, 1, r1, false, {}, kNow));
  ASSERT_TRUE(prepare(ctx_, Local(), db_, 3, r3, false, {}, kNow));
  ASSERT_TRUE(client_->Exec(ctx_, "CREATE DICTIONARY " + q(db_) +
                                      ".`intel_v3_other` (`k` UInt64, `v` String) PRIMARY KEY `k` "
                                      "SOURCE(CLICKHOUSE(QUERY 'SELECT 1 AS k, ''x'' AS v')) LAYOUT(HASHED()) "
                                      "LIFETIME(0)"));
  auto names = [&] {
    return One("SELECT arrayStringConcat(arraySort(groupArray(name)), ' ') FROM system.dictionaries WHERE database = " +
               lit(db_));
  };
  ASSERT_TRUE(dropBelow(ctx_, *client_, db_, 3, true));
  EXPECT_EQ(names(), "intel_v3_ind intel_v3_net intel_v3_other intel_v3_val");
  EXPECT_EQ(*activeCount(ctx_, *client_, db_, 1), 0);
  EXPECT_EQ(*activeCount(ctx_, *client_, db_, 3), r3);
  ASSERT_TRUE(dropBelow(ctx_, *client_, db_, 0, false));
  EXPECT_EQ(names(), "intel_v3_other");
  EXPECT_EQ(*activeCount(ctx_, *client_, db_, 3), r3);  // without partitions the rows stay
  ASSERT_TRUE(dropBelow(ctx_, *client_, db_, 0, true));
  EXPECT_EQ(*activeCount(ctx_, *client_, db_, 3), 0);
}

// The dictionaries load side by side, yet the answer is the first failing
// one in order, and the ones before it load all the same.
TEST_F(DictsIT, FirstFailingDictionaryInOrder) {
  int64_t rows = Build(6, {});
  for (const auto& name : {ValDict(6), IndDict(6)})
    ASSERT_TRUE(client_->Exec(ctx_, "CREATE TABLE " + q(db_) + "." + q(name) + " (`k` UInt64) ENGINE = Memory"));
  auto st = prepare(ctx_, Local(), db_, 6, rows, false, {}, kNow);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find(ValDict(6)), std::string::npos) << st.error().message();
  EXPECT_EQ(st.error().message().find(IndDict(6)), std::string::npos) << st.error().message();
  EXPECT_EQ(dictState(ctx_, *client_, db_, NetDict(6))->first, "LOADED");
}

// The network dictionary reads its rows in address order; the same rows in
// the table's order give the same answer for every address: nested
// networks of both families, single addresses and allowlisted networks
// inside listed ones, each prefix once as the indicators' cleaning leaves
// them.
TEST_F(DictsIT, NetworksInAddressOrderAnswerAsInTableOrder) {
  const int64_t v = 7;
  ASSERT_TRUE(client_->Exec(
      ctx_, fmt::format("INSERT INTO {}.`intel_active` (`version`, `id`, `type`, `value`, `prefix`) SELECT {}, "
                        "cityHash64(p), 'cidr', p, p FROM (SELECT arrayJoin(arrayConcat("
                        "['::ffff:0.0.0.0/96', '::ffff:10.0.0.0/104', '2001:db8::/32'], "
                        "arrayMap(i -> concat('::ffff:10.', toString(i * 16), '.0.0/108'), range(16)), "
                        "arrayMap(i -> concat('::ffff:10.', toString(i * 2), '.0.0/112'), range(128)), "
                        "arrayMap(i -> concat('::ffff:10.', toString(i % 256), '.', toString(intDiv(i, 256)), "
                        "'.0/120'), range(3000)), "
                        "arrayMap(i -> concat('::ffff:10.', toString(i % 256), '.', toString(intDiv(i, 256)), '.', "
                        "toString(i % 200), '/128'), range(4000)), "
                        "arrayMap(i -> concat('2001:db8:', toString(i), '::/', toString(if(i % 2 = 0, 48, 64))), "
                        "range(1, 2000)), "
                        "arrayMap(i -> concat('2001:db8:', toString(i), '::', toString(i), '/128'), range(1, 2000))"
                        ")) AS p)",
                        q(db_), v)));
  auto rows = activeCount(ctx_, *client_, db_, v);
  ASSERT_TRUE(rows);
  const std::vector<Allow> allow = {Entry("10.7.0.0/16", "cidr"), Entry("2001:db8:10::/48", "cidr")};
  ASSERT_TRUE(prepare(ctx_, Local(), db_, v, *rows, false, allow, kNow));
  std::string twin = dictDDL(nullptr, nullptr, db_, v, allow, kNow)[0];
  const size_t order = twin.find(" ORDER BY IPv6StringToNumOrDefault");
  const size_t end = twin.find("')) LAYOUT(IP_TRIE())");
  ASSERT_NE(order, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  twin.erase(order, end - order);
  twin.replace(twin.find(NetDict(v)), NetDict(v).size(), "twin_net");
  ASSERT_TRUE(client_->Exec(ctx_, twin));
  ASSERT_TRUE(client_->Exec(ctx_, "SYSTEM RELOAD DICTIONARY " + q(db_) + ".`twin_net`"));
  // Every listed address, its neighbours, and a spread of others.
  const std::string probes =
      fmt::format("SELECT toIPv6OrDefault(substringIndex(`prefix`, '/', 1)) AS a FROM {0}.`intel_active` WHERE "
                  "`version` = {1} UNION ALL SELECT toIPv6(IPv4NumToString(toUInt32(167772160 + number * 97))) FROM "
                  "numbers(200000) UNION ALL SELECT toIPv6(concat('2001:db8:', hex(toUInt16(number % 4096)), '::', "
                  "hex(toUInt16(number)))) FROM numbers(20000)",
                  q(db_), v);
  EXPECT_EQ(One(fmt::format("SELECT concat(toString(countIf(s != t)), ' ', toString(countIf(s = 0)), ' ', "
                            "toString(count() > 0)) FROM (SELECT dictGetOrDefault({0}, 'id', tuple(a), toUInt64(0)) "
                            "AS s, dictGetOrDefault({1}, 'id', tuple(a), toUInt64(0)) AS t FROM ({2}))",
                            Dict(NetDict(v)), Dict("twin_net"), probes)),
            One(fmt::format("SELECT concat('0 ', toString(countIf(t = 0)), ' 1') FROM (SELECT "
                            "dictGetOrDefault({0}, 'id', tuple(a), toUInt64(0)) AS t FROM ({1}))",
                            Dict("twin_net"), probes)));
  EXPECT_EQ(NetID(v, "10.7.200.1"), "0");  // allowlisted inside 10.0.0.0/12
  EXPECT_NE(NetID(v, "10.9.200.1"), "0");
}

TEST_F(DictsIT, SourcesSignInAsTheSearchAccount) {
  const testutil::TestUser made_reader(db_ + "_reader_");
  const std::string& reader = made_reader.name();
  ASSERT_TRUE(client_->Exec(ctx_, "CREATE USER IF NOT EXISTS " + q(reader) + " IDENTIFIED BY 'r3ad-only'"));
  ASSERT_TRUE(client_->Exec(ctx_, "GRANT SELECT ON " + q(db_) + ".* TO " + q(reader)));
  ch::Client search = ch::Client::Open(std::getenv("ORVANEL_TEST_CLICKHOUSE"), db_)->As(reader, "r3ad-only");
  int64_t rows = Build(5, {});
  auto st = prepare(ctx_, Local(search), db_, 5, rows, false, {}, kNow);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_NE(ValID(5, "badexample.com"), "0");
  auto [user, password] = client_->Credentials();
  ASSERT_TRUE(client_->Exec(ctx_, "SYSTEM FLUSH LOGS"));
  for (const auto& name : dictNames(5)) {
    std::string shown = One("SHOW CREATE DICTIONARY " + q(db_) + "." + q(name));
    EXPECT_EQ(shown.find("r3ad-only"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("USER '" + user + "'"), std::string::npos) << shown;
    if (!password.empty()) {
      EXPECT_EQ(shown.find(password), std::string::npos) << shown;
    }
    std::string listed = One("SELECT concat(source, ' ', last_exception) FROM system.dictionaries WHERE database = " +
                             lit(db_) + " AND name = " + lit(name));
    if (!password.empty()) {
      EXPECT_EQ(listed.find(password), std::string::npos) << listed;
    }
  }
  EXPECT_EQ(One("SELECT count() FROM system.query_log WHERE startsWith(query, 'CREATE DICTIONARY') AND "
                "position(query, " + lit(db_ + "`.`intel_v5") + ") > 0 AND (position(query, " + lit("'" + user + "'") +
                ") > 0" + (password.empty() ? "" : " OR position(query, " + lit(password) + ") > 0") + ")"),
            "0");

  // A wrong password: the dictionary does not load, and prepare says so.
  auto wrong = prepare(ctx_, Local(search.As(reader, "wrong")), db_, 5, rows, false, {}, kNow);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().message().starts_with("loading the dictionary intel_v5_net: ")) << wrong.error().message();
  EXPECT_NE(wrong.error().message().find("AUTHENTICATION_FAILED"), std::string::npos) << wrong.error().message();
  EXPECT_EQ(wrong.error().message().find("wrong"), std::string::npos) << wrong.error().message();
  auto failed = dictState(ctx_, *client_, db_, NetDict(5));
  EXPECT_EQ(failed->first, "FAILED");
  EXPECT_NE(failed->second.find("Code: 516"), std::string::npos) << failed->second;
  EXPECT_FALSE(*ready(ctx_, *client_, db_, 5));

  // An account that signs in but may not read the database.
  const testutil::TestUser made_outsider(db_ + "_outsider_");
  const std::string& outsider = made_outsider.name();
  ASSERT_TRUE(client_->Exec(ctx_, "CREATE USER IF NOT EXISTS " + q(outsider) + " IDENTIFIED BY 'elsewhere'"));
  ASSERT_TRUE(client_->Exec(ctx_, "GRANT SELECT ON `system`.* TO " + q(outsider)));
  auto denied = prepare(ctx_, Local(search.As(outsider, "elsewhere")), db_, 5, rows, false, {}, kNow);
  ASSERT_FALSE(denied);
  EXPECT_NE(denied.error().message().find("ACCESS_DENIED"), std::string::npos) << denied.error().message();
  EXPECT_EQ(dictState(ctx_, *client_, db_, NetDict(5))->first, "FAILED");
  EXPECT_NE(dictState(ctx_, *client_, db_, NetDict(5))->second.find("Code: 497"), std::string::npos);
}

}  // namespace
}  // namespace orvanel::intel
