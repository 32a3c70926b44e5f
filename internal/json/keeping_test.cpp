#include <gtest/gtest.h>

#include "internal/json/json.h"

namespace orvanel::json {
namespace {

struct roundNode {
  std::string node;
  std::string from;
};
ORV_JSON(roundNode, F("node", &roundNode::node), F("from", &roundNode::from, kOmitEmpty))
struct round {
  std::string target;
  std::string from;
  std::vector<roundNode> nodes;
};
ORV_JSON(round, F("target", &round::target), F("from", &round::from, kOmitEmpty), F("nodes", &round::nodes))

// An older writer's read-modify-write of a document a newer one wrote.
TEST(ToValueKeeping, KeepsWhatTheRecordDoesNotDeclare) {
  std::string stored = R"({"target":"1.9.0","From":"1.8.0","nodes":[],"x":1,"backups":{"1":{"node":"a"}}})";
  auto raw = Parse(stored);
  ASSERT_TRUE(raw);
  round r;
  ASSERT_TRUE(FromValue(*raw, &r));
  r.from.clear();  // a known key the change empties goes, in any case it was written
  r.nodes.push_back({"a", "1.8.0"});
  auto v = ToValueKeeping(r, *raw);
  ASSERT_TRUE(v);
  EXPECT_EQ(Encode(*v), R"({"target":"1.9.0","nodes":[{"node":"a","from":"1.8.0"}],"x":1,"backups":{"1":{"node":"a"}}})");
  auto plain = ToValueKeeping(r, Value(Value::Array{}));
  ASSERT_TRUE(plain);
  EXPECT_EQ(Encode(*plain), R"({"target":"1.9.0","nodes":[{"node":"a","from":"1.8.0"}]})");
}

}  // namespace
}  // namespace orvanel::json
