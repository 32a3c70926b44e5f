/*
 * Pins the membership model to exact texts: stored JSON, node tables and refusal messages are
 * compared as whole strings, mostly with fixture files or rows recorded from Go and Python.
 * Documents go in through Parse, ParseLocal or ReadLocal, which validate and normalise. Records
 * built by the two helpers below skip that step, so the views, Validate and Add also meet raw
 * values. Loops over fixture rows count them and check the count at the end, so a lost or empty
 * fixture fails instead of passing with nothing tested.
 */
#include "internal/cluster/membership.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/text.h"
#include "internal/cluster/model_testing.h"
#include "internal/testutil/testutil.h"

namespace orvanel::cluster {
namespace {

using fixture::Golden;
using fixture::GoCases;
using fixture::Unhex;

// Holds all three non-witness roles, so a shard of 0 reads as 1 through ShardOf. A keeper of 0
// means the node runs no Keeper. The added time is fixed (2026-03-01 09:00 UTC), which keeps
// encoded texts comparable between copies.
Node dataNode(std::string name, std::string addr, int64_t keeper, int64_t shard) {
  Node n;
  n.Name = std::move(name);
  n.Addr = std::move(addr);
  n.Roles = {"data", "engine", "ingest"};
  n.KeeperID = keeper;
  n.Shard = shard;
  n.Added = absl::FromUnixSeconds(1772355600);
  return n;
}

// The id is a valid one, so Validate gets past it to the nodes. Nothing is normalised here: shards
// and addresses stay exactly as the caller wrote them.
Membership withNodes(std::vector<Node> nodes) {
  Membership m;
  m.ID = "3f9a0c12b7e4";
  m.Nodes = std::move(nodes);
  return m;
}

// Each golden file is what Go's encoding/json writes for its record
// (testdata/gen.go checks that): it must read back and re-encode to the same
// bytes, and its node table must be the one kept beside it.
TEST(MembershipGolden, ParseAndEncodeByteForByte) {
  for (const char* name :
       {"first_node", "three_witness", "drained_moving", "retiring_shard", "pending_joins"}) {
    SCOPED_TRACE(name);
    std::string data = Golden(std::string(name) + ".json");
    auto m = Parse(data);
    ASSERT_TRUE(m) << m.error().message();
    // Encode writes no final line end but the golden files have one, hence the added newline.
    EXPECT_EQ(m->Encode().value() + "\n", data);
    EXPECT_EQ(m->Summary(), Golden(std::string(name) + ".summary.txt"));
  }
}

// Key order matters to the byte comparison: the membership's keys come first and "this" closes the
// object.
TEST(MembershipGolden, LocalKeepsThisLast) {
  std::string data = Golden("local.json");
  auto l = ParseLocal(data);
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ(l->This, "n1");
  EXPECT_EQ(l->Encode().value() + "\n", data);
}

TEST(MembershipShard, OneRuleEverywhere) {
  // A data node stored with shard 0 or without the key is shard 1; an
  // ingest node's and a witness's shard is none, whatever is stored.
  std::string doc = R"({"id": "ab", "nodes": [
    {"name": "n1", "addr": "10.0.0.1", "roles": ["data", "engine", "ingest"], "shard": 0, "keeper_id": 2,
     "drained": "2026-03-04T17:45:30Z"},
    {"name": "n2", "addr": "10.0.0.2", "roles": ["data"]},
    {"name": "i1", "addr": "10.0.0.3", "roles": ["engine", "ingest"], "shard": 3},
    {"name": "w1", "addr": "10.0.0.4", "roles": ["witness"], "shard": 3, "keeper_id": 1}],
    "joins": [{"hash": "h1", "shard": 0}, {"hash": "h2", "shard": 0, "ingest": true}]})";
  auto m = Parse(doc);
  ASSERT_TRUE(m) << m.error().message();
  std::vector<int64_t> shards;
  for (const Node& n : m->Nodes) shards.push_back(n.Shard);
  // n1 stores 0 and n2 has no key, so both become 1; i1 and w1 store 3 and lose it, having no data
  // role.
  EXPECT_EQ(shards, (std::vector<int64_t>{1, 1, 0, 0}));
  EXPECT_EQ(m->Shards(), (std::vector<int64_t>{1}));
  EXPECT_EQ(m->ServingNodes(1).size(), 1u);  // n1 drained
  EXPECT_EQ(m->ServingNodes(1)[0].Name, "n2");
  // Reservations follow the same rule as nodes: the data join's 0 becomes 1, the ingest join's
  // stays 0.
  EXPECT_EQ(m->Joins[0].Shard, 1);
  EXPECT_EQ(m->Joins[1].Shard, 0);
  // Shard and keeper parts appear only where the node has one, and the drain time is cut to the
  // minute: 17:45:30 prints as 17:45.
  EXPECT_EQ(m->Summary(),
            "  n1               10.0.0.1        data, engine, ingest, shard 1 (keeper 2), "
            "drained since 2026-03-04 17:45 UTC\n"
            "  n2               10.0.0.2        data, shard 1\n"
            "  i1               10.0.0.3        engine, ingest\n"
            "  w1               10.0.0.4        witness (keeper 1)\n");
  // The views apply the rule to a record nobody normalised.
  Membership raw = withNodes({dataNode("n1", "10.0.0.1", 1, 0)});
  // Keeps its stored shard 3 after the role is changed to witness, so a view that read the field
  // directly would report a shard 3.
  Node w = dataNode("w1", "10.0.0.2", 2, 3);
  w.Roles = {"witness"};
  raw.Nodes.push_back(w);
  EXPECT_EQ(raw.Shards(), (std::vector<int64_t>{1}));
  EXPECT_EQ(raw.ServingNodes(1).size(), 1u);
  EXPECT_TRUE(raw.ServingNodes(3).empty());
  EXPECT_EQ(ShardOf(raw.Nodes[1]), 0);
}

// Each document must be refused with the full sentence, prefix included. Where a document breaks
// several rules, the expected text also fixes which check runs first: the twice-listed n1 shares
// both name and address, and the name is what gets reported.
TEST(MembershipParse, Refusals) {
  const std::string node = R"({"name": "n1", "addr": "10.0.0.1", "roles": ["data"]})";
  struct Case {
    std::string doc;
    std::string want;
  } cases[] = {
      {R"({"id": "AB", "nodes": [)" + node + "]}", "cluster membership: \"AB\" is not a cluster id"},
      {R"({"id": ")" + std::string(65, 'a') + R"(", "nodes": [)" + node + "]}",
       "cluster membership: \"" + std::string(65, 'a') + "\" is not a cluster id"},
      {R"({"id": "", "nodes": [)" + node + "]}", "cluster membership: no id or no nodes"},
      {R"({"id": "ab", "nodes": []})", "cluster membership: no id or no nodes"},
      {R"({"id": "ab", "nodes": null})", "cluster membership: no id or no nodes"},
      {R"({"id": "ab", "name": "Prod", "nodes": [)" + node + "]}",
       "cluster membership: the cluster's name: \"Prod\" is not a name: lower-case letters, digits and hyphens, up "
       "to 32 characters, not starting or ending with a hyphen"},
      {R"({"id": "ab", "nodes": [{"name": "n1", "addr": "10.0.0.1", "roles": ["data"], "moving": "web2"}]})",
       "cluster membership: node n1: \"web2\" is not an IP address"},
      {R"({"id": "ab", "nodes": [)" + node + R"(], "joins": [{"addr": "10.0.0.5:9000"}]})",
       "cluster membership: a join: \"10.0.0.5:9000\" is not an IP address"},
      {R"({"id": "ab", "nodes": [)" + node + R"(], "joins": [{"addr": "10.0.0.5", "node": "N1"}]})",
       "cluster membership: a join: \"N1\" is not a name: lower-case letters, digits and hyphens, up to 32 "
       "characters, not starting or ending with a hyphen"},
      {R"({"id": "ab", "nodes": [)" + node + "," + node + "]}", "cluster membership: two nodes are named n1"},
      {R"({"id": "ab", "nodes": [)" + node + R"(, {"name": "n2", "addr": "10.0.0.2"}, )" +
           R"({"name": "n1", "addr": "10.0.0.3"}]})",
       "cluster membership: two nodes are named n1"},
      {R"({"id": "ab", "nodes": [{"name": "n1", "addr": "10.0.0.1", "keeper_id": 2}, )"
       R"({"name": "n2", "addr": "10.0.0.2", "keeper_id": 2}]})",
       "cluster membership: nodes n1 and n2 have one keeper id, 2"},
      // The id comes first, then the name, then nodes, then joins.
      {R"({"id": "x", "name": "-", "nodes": [{"name": "N", "addr": "a"}]})",
       "cluster membership: \"x\" is not a cluster id"},
      {R"({"id": "ab", "nodes": [{"name": "N", "addr": "a"}], "joins": [{"addr": "b"}]})",
       "cluster membership: a node: \"N\" is not a name: lower-case letters, digits and hyphens, up to 32 "
       "characters, not starting or ending with a hyphen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto m = Parse(c.doc);
    // Must stop the test here when a document is accepted, because the next line reads the error.
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), c.want);
  }
  // A moving IPv4 address passes.
  EXPECT_TRUE(Parse(R"({"id": "ab", "nodes": [{"name": "n1", "addr": "fd00::1", "moving": "10.0.0.9"}]})"));
}

// Decoding failures carry encoding/json's own sentence (testdata/gen.go),
// with the record's package named as ours is.
TEST(MembershipParse, DecodeErrorsAsGoWritesThem) {
  int seen = 0;
  for (const auto& c : GoCases("decode")) {
    SCOPED_TRACE(c[0]);
    ++seen;
    std::string want = c[1];
    // The Go sentences were recorded with the record in package main, so "main.", five characters,
    // is swapped for "cluster." before comparing.
    if (auto at = want.find("main."); at != std::string::npos) want.replace(at, 5, "cluster.");
    auto m = Parse(c[0]);
    ASSERT_FALSE(m);
    // An empty expected text marks input that decodes without error; it is then refused by
    // validation, for lacking an id or nodes.
    if (want.empty()) {
      EXPECT_EQ(m.error().message(), "cluster membership: no id or no nodes");
      continue;
    }
    EXPECT_EQ(m.error().message(), "cluster membership: " + want);
    auto l = ParseLocal(c[0]);
    ASSERT_FALSE(l);
    // Only the prefix is compared, since a decode message can name the record type, which is
    // cluster.Local here and not cluster.Membership.
    EXPECT_TRUE(l.error().message().starts_with("cluster.json: ")) << l.error().message();
  }
  EXPECT_EQ(seen, 5);
}

TEST(MembershipName, ValidNameAsTheRuleSays) {
  int seen = 0;
  for (const auto& c : GoCases("name")) {
    SCOPED_TRACE(base::Quote(c[0]));
    ++seen;
    auto st = ValidName(c[0]);
    // An empty second column means the name is valid; otherwise it holds the exact refusal.
    if (c[1].empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c[1]);
    }
  }
  EXPECT_EQ(seen, 20);
}

// Every row is Python's ipaddress answer (testdata/addr_gen.py), or refused
// where the rule refuses.
TEST(MembershipAddr, CanonicalAsPythonWritesIt) {
  // A file that fails to open gives no lines, which the row count at the end turns into a failure.
  std::ifstream in(testutil::SourcePath("internal/cluster/testdata/addr_cases.txt"));
  std::string line;
  int rows = 0;
  while (std::getline(in, line)) {
    auto tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos);
    // The input is stored in hex, so it may itself contain tabs, line ends or other odd bytes
    // without breaking the row. After the tab comes the canonical text, or "-" for a refusal.
    std::string row = Unhex(line.substr(0, tab)), want = line.substr(tab + 1);
    SCOPED_TRACE(base::Quote(row));
    ++rows;
    auto got = CanonicalAddr(row);
    if (want == "-") {
      EXPECT_FALSE(got) << *got;
      // Refused alike wherever an address is checked.
      Membership m = withNodes({dataNode("n1", row, 1, 1)});
      EXPECT_FALSE(m.Validate());
      // Added to an empty membership, so no clash with another node can be the cause of the
      // refusal.
      EXPECT_FALSE(Membership{}.Add(dataNode("n1", row, 1, 1)));
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, want);
    }
  }
  EXPECT_EQ(rows, 64);
}

// The five addresses the rule is known by, each with its one answer, and the
// message the node check gives with Go's %q of the address.
TEST(MembershipAddr, NamedRowsAndMessages) {
  // Refused in turn for a leading zero, a trailing space, brackets and a zone: the text is never
  // trimmed or repaired.
  EXPECT_FALSE(CanonicalAddr("010.0.0.1"));
  EXPECT_FALSE(CanonicalAddr("10.0.0.1 "));
  EXPECT_FALSE(CanonicalAddr("[fd00::5]"));
  EXPECT_FALSE(CanonicalAddr("fe80::1%eth0"));
  // The fallback to an empty string makes a refusal fail the comparison instead of dereferencing
  // an empty optional.
  EXPECT_EQ(CanonicalAddr("::ffff:10.0.0.5").value_or(""), "10.0.0.5");
  int seen = 0;
  for (const auto& c : GoCases("addrmsg")) {
    // Accepted addresses have no message to compare and are not counted, so the final 8 is the
    // number of refused rows.
    if (CanonicalAddr(c[0])) continue;
    SCOPED_TRACE(base::Quote(c[0]));
    ++seen;
    Membership m = withNodes({dataNode("n1", c[0], 1, 1)});
    auto st = m.Validate();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c[1]);
  }
  EXPECT_EQ(seen, 8);
}

TEST(MembershipAdd, ChecksInOrder) {
  Membership base = withNodes({dataNode("n1", "10.0.0.1", 1, 1), dataNode("n2", "10.0.0.2", 2, 1)});
  // Stores shard 4 on purpose: Add has to bring a witness's shard to 0.
  Node witness = dataNode("w1", "10.0.0.3", 0, 4);
  witness.Roles = {"witness"};
  Node no_roles = dataNode("n3", "10.0.0.3", 0, 0);
  no_roles.Roles.clear();
  struct Case {
    Node node;
    std::string want;
  } cases[] = {
      {dataNode("N3", "10.0.0.3", 3, 1),
       "\"N3\" is not a name: lower-case letters, digits and hyphens, up to 32 characters, not starting or ending "
       "with a hyphen"},
      {dataNode("n3", "10.0.0.3:9000", 3, 1), "\"10.0.0.3:9000\" is not an IP address"},
      {dataNode("n3", "169.254.0.3", 3, 1),
       "\"169.254.0.3\" is a link-local address (169.254.0.0/16), which a cluster node cannot have: the other "
       "nodes would need its interface to reach it; give the host's private address"},
      {dataNode("n3", "ff02::1", 3, 1), "\"ff02::1\" is a multicast address, which a cluster node cannot have"},
      {no_roles, "a node needs at least one role"},
      {dataNode("n3", "10.0.0.3", 3, -2), "shard -2: a shard is numbered from 1"},
      {dataNode("n2", "10.0.0.3", 3, 1), "the cluster already has a node named n2"},
      // n1's address is met before n2's name.
      {dataNode("n2", "10.0.0.1", 3, 1), "10.0.0.1 is already node n1's address"},
      {dataNode("n3", "::ffff:10.0.0.2", 3, 1), "10.0.0.2 is already node n2's address"},
      {dataNode("n3", "10.0.0.3", 2, 1), "keeper id 2 is already node n2's"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // A fresh copy for each row, so that one case cannot influence the next.
    Membership m = base;
    auto st = m.Add(c.node);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
    // Comparing the encoded texts shows that a refused Add left no stored field changed.
    EXPECT_EQ(m.Encode().value(), base.Encode().value());
  }
  Membership m = base;
  ASSERT_TRUE(m.Add(witness));
  ASSERT_TRUE(m.Add(dataNode("n4", "FD00:0::4", 0, 0)));  // a second Keeper id 0 never conflicts
  ASSERT_EQ(m.Nodes.size(), 4u);
  // Index 2 is the witness, whose 4 became 0; index 3 is n4, whose 0 became 1 and whose address
  // was rewritten in lower case and shortened.
  EXPECT_EQ(m.Nodes[2].Shard, 0);
  EXPECT_EQ(m.Nodes[3].Shard, 1);
  EXPECT_EQ(m.Nodes[3].Addr, "fd00::4");
}

TEST(MembershipRemove, DropsRetiringEntriesOfAnEmptiedShard) {
  Membership m = withNodes(
      {dataNode("n1", "10.0.0.1", 1, 1), dataNode("n2", "10.0.0.2", 2, 2), dataNode("n3", "10.0.0.3", 3, 2)});
  // Marks shard 2 as retiring, begun by n1 and not yet emptied; n2 and n3 are its replicas.
  m.Retiring = {{2, absl::FromUnixSeconds(1772700000), "n1", false}};
  auto st = m.Remove("n9");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "the cluster has no node named n9");
  ASSERT_TRUE(m.Remove("n2"));  // one of two replicas: the entry stays
  EXPECT_EQ(m.Retiring.size(), 1u);
  ASSERT_TRUE(m.Remove("n3"));
  EXPECT_TRUE(m.Retiring.empty());
  // An empty list is left out of the stored form altogether, key included.
  EXPECT_EQ(m.Encode().value().find("retiring"), std::string::npos);
  EXPECT_EQ(m.Nodes.size(), 1u);
}

TEST(MembershipViews, ShardsKeepersAndServing) {
  // Keeper ids run 3, 0, 1, 2, deliberately out of node order, and n2 has none. Shard 3 has two
  // replicas, n3 and n4, for the drain checks further down.
  Membership m = withNodes({dataNode("n1", "10.0.0.1", 3, 1), dataNode("n2", "10.0.0.2", 0, 2),
                            dataNode("n3", "10.0.0.3", 1, 3), dataNode("n4", "10.0.0.4", 2, 3)});
  m.Retiring = {{3, absl::FromUnixSeconds(1772700000), "n1", false}};
  // A retiring shard that still holds data stays listed, so it can be read, but takes no new
  // events.
  EXPECT_EQ(m.ListedShards(), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(m.InsertShards(), (std::vector<int64_t>{1, 2}));
  m.Retiring[0].Emptied = true;
  // Once emptied it leaves the listing too; the insert list had already dropped it and does not
  // change.
  EXPECT_EQ(m.ListedShards(), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(m.InsertShards(), (std::vector<int64_t>{1, 2}));
  std::vector<std::string> keepers;
  for (const Node& n : m.Keepers()) keepers.push_back(n.Name);
  // Ordered by id and not by position: n3 has 1, n4 has 2, n1 has 3, and n2 is left out.
  EXPECT_EQ(keepers, (std::vector<std::string>{"n3", "n4", "n1"}));
  m.Nodes[2].Drained = absl::FromUnixSeconds(1772700000);
  ASSERT_EQ(m.ServingNodes(3).size(), 1u);
  EXPECT_EQ(m.ServingNodes(3)[0].Name, "n4");
  m.Nodes[3].Drained = absl::FromUnixSeconds(1772700000);
  // With both replicas drained the view falls back to the whole shard instead of returning
  // nothing.
  EXPECT_EQ(m.ServingNodes(3).size(), 2u);
  // The lists are copies.
  m.ServingNodes(3)[0].Name = "changed";
  // n3 is the first node that ServingNodes(3) returns, so a write through a shared reference would
  // show up here.
  EXPECT_EQ(m.Nodes[2].Name, "n3");
  EXPECT_EQ(Membership{}.Summary(), "");
}

TEST(MembershipLocal, ReadLocal) {
  testutil::TempDir dir("cluster");
  // A host without the file is a success with found false, so callers must test found before using
  // local.
  auto missing = ReadLocal(dir / "cluster.json");
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_FALSE(missing->found);

  std::string good = Golden("local.json");
  // The temporary stream closes at the end of the statement, so the text is on disk before
  // ReadLocal opens the file.
  std::ofstream(dir / "cluster.json") << good;
  auto found = ReadLocal(dir / "cluster.json");
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_TRUE(found->found);
  EXPECT_EQ(found->local.This, "n1");

  std::string stranger = good;
  // The 12 is the length of "this": "n1" with its quotes, colon and space. The rest stays valid,
  // so only the unknown node name can cause the refusal.
  stranger.replace(stranger.find("\"this\": \"n1\""), 12, "\"this\": \"n7\"");
  std::ofstream(dir / "cluster.json", std::ios::trunc) << stranger;
  auto bad = ReadLocal(dir / "cluster.json");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "cluster.json: this node, n7, is not in the membership");

  // The text stops inside the first node, as a partly written file would, and must give the
  // decoder's error and not count as missing.
  std::ofstream(dir / "cluster.json", std::ios::trunc) << R"({"id": "ab", "nodes": [{"name": "n1", "addr": "10.0.0.1")";
  bad = ReadLocal(dir / "cluster.json");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "cluster.json: unexpected end of JSON input");

  // An empty "this" is allowed, so the refusal comes from the empty node list.
  std::ofstream(dir / "cluster.json", std::ios::trunc) << R"({"id": "ab", "nodes": [], "this": ""})";
  bad = ReadLocal(dir / "cluster.json");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "cluster.json: no id or no nodes");

  auto array = ParseLocal("[]");
  ASSERT_FALSE(array);
  EXPECT_EQ(array.error().message(), "cluster.json: json: cannot unmarshal array into Go value of type cluster.Local");

  // An empty "this" is accepted.
  auto anon = ParseLocal(R"({"id": "ab", "nodes": [{"name": "n1", "addr": "10.0.0.1", "roles": ["data"]}]})");
  ASSERT_TRUE(anon) << anon.error().message();
  // ParseLocal normalises as Parse does: the missing shard of a data node reads as 1.
  EXPECT_EQ(anon->Nodes[0].Shard, 1);

  // A path that exists but cannot be read as a file is an error, unlike a missing one.
  std::filesystem::create_directory(dir / "adir");
  auto unreadable = ReadLocal(dir / "adir");
  EXPECT_FALSE(unreadable);
}

// A time at an offset that puts it before the year 0 in UTC parses, as Go's
// decoder reads it, but has no stored form: Encode says so rather than
// writing something that reads back as another document.
TEST(MembershipGolden, TimeWithoutAStoredForm) {
  // Midnight at +01:00 is 23:00 UTC on the day before, which falls in the year before 0.
  auto m = Parse(R"({"id": "ab", "created": "0000-01-01T00:00:00+01:00",
    "nodes": [{"name": "n1", "addr": "10.0.0.1", "roles": ["data"]}]})");
  ASSERT_TRUE(m) << m.error().message();
  auto text = m->Encode();
  ASSERT_FALSE(text);
  EXPECT_NE(text.error().message().find("year outside of range"), std::string::npos) << text.error().message();
}

TEST(MembershipID, NewIDAndLevels) {
  std::string a = NewID(), b = NewID();
  EXPECT_EQ(a.size(), 12u);
  // Six random bytes give 2^48 possible ids, so two equal ones in a row point to a broken
  // generator, not to chance.
  EXPECT_NE(a, b);
  Membership m = withNodes({dataNode("n1", "10.0.0.1", 1, 1)});
  m.ID = a;
  // A generated id has to satisfy the id rule that Validate applies, or a new cluster's document
  // would be refused.
  EXPECT_TRUE(m.Validate());
  EXPECT_EQ(TLSLevelName(TLSLevel{0}), "plain");
  EXPECT_EQ(TLSLevelName(TLSLevel{3}), "certificates required");
  // Numbers outside 0 to 3, negative ones included, print as they are instead of failing.
  EXPECT_EQ(TLSLevelName(TLSLevel{7}), "level 7");
  EXPECT_EQ(TLSLevelName(TLSLevel{-1}), "level -1");
}

}  // namespace
}  // namespace orvanel::cluster
