#include "internal/firewall/vector_rules.h"

#include <gtest/gtest.h>

namespace orvanel::firewall {
namespace {

Prefix P(std::string_view s) { return *ParsePrefix(s); }

std::vector<std::string> Texts(const std::vector<Prefix>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.String());
  return out;
}

TEST(Prefixes, ParseAndText) {
  EXPECT_EQ(P("10.1.2.3/8").String(), "10.1.2.3/8");
  EXPECT_EQ(P("10.1.2.3/8").Masked().String(), "10.0.0.0/8");
  EXPECT_EQ(P("192.0.2.7").String(), "192.0.2.7/32");
  EXPECT_EQ(P("2001:db8::1/32").Masked().String(), "2001:db8::/32");
  EXPECT_EQ(Mapped(P("10.0.0.0/8")).String(), "::ffff:10.0.0.0/104");
  EXPECT_EQ(Mapped(P("::1/128")).String(), "::1/128");
  EXPECT_FALSE(ParsePrefix("example.com"));
  EXPECT_FALSE(ParsePrefix("10.0.0.0/33"));
}

TEST(Prefixes, Subtract) {
  EXPECT_EQ(Texts(Subtract({P("10.0.0.0/8")}, {P("10.0.0.0/9")})),
            (std::vector<std::string>{"10.128.0.0/9"}));
  EXPECT_EQ(Texts(Subtract({P("10.0.0.0/30")}, {P("10.0.0.1/32")})),
            (std::vector<std::string>{"10.0.0.0/32", "10.0.0.2/31"}));
  EXPECT_EQ(Texts(Subtract({P("10.0.0.0/8")}, {P("10.0.0.0/8")})), std::vector<std::string>{});
  EXPECT_EQ(Texts(Subtract({P("10.0.0.0/8"), P("::/0")}, {P("192.168.0.0/16")})),
            (std::vector<std::string>{"10.0.0.0/8", "::/0"}));
  EXPECT_EQ(Subtract({P("0.0.0.0/0")}, {P("1.2.3.4/32")}).size(), 32u);
}

TEST(Kinds, VectorListeners) {
  EXPECT_TRUE(VectorType("http"));
  EXPECT_FALSE(VectorType("hec"));
  EXPECT_TRUE(VectorTCP("syslog", "tcp"));
  EXPECT_FALSE(VectorTCP("syslog", ""));
  EXPECT_TRUE(VectorUDP("syslog", ""));
  EXPECT_TRUE(VectorUDP("udp", ""));
  EXPECT_FALSE(VectorUDP("tcp", ""));
  EXPECT_TRUE((VectorRules{}).Empty());
  EXPECT_FALSE((VectorRules{.Limit = 1}).Empty());
}

}  // namespace
}  // namespace orvanel::firewall
