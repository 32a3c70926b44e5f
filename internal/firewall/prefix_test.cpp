/*
 * Checks address and network parsing, text output, ordering, unmapping and containment, mostly
 * through tables of input and expected result. The helpers A and N turn text into values for the
 * other checks. Error texts are compared whole, so their wording is part of what is fixed here.
 * Containment and loopback are also tried with IPv4-mapped IPv6 addresses, which neither treats as
 * IPv4.
 */
#include "internal/firewall/prefix.h"

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

namespace orvanel::firewall {
namespace {

// EXPECT rather than ASSERT, because a GoogleTest ASSERT needs a function that returns void. After
// a failed parse the caller gets the invalid Addr{}, so its comparison still runs without reading
// a value that is not there.
Addr A(std::string_view s) {
  auto a = ParseAddr(s);
  EXPECT_TRUE(a) << s << ": " << a.error().message();
  return a ? *a : Addr{};
}
Prefix N(std::string_view s) {
  auto p = ParseNetwork(s);
  EXPECT_TRUE(p) << s << ": " << p.error().message();
  return p ? *p : Prefix{};
}

TEST(Addrs, TextForms) {
  struct Case {
    std::string_view in, text;
  };
  // Among these rows only the ::ffff: ones come out with a dotted tail. The last row has one on
  // input too, but is written in hex: 192.0 is c000 and 2.1 is 201.
  const Case cases[] = {
      {"10.0.0.5", "10.0.0.5"},
      {"0.0.0.0", "0.0.0.0"},
      {"2001:DB8::1", "2001:db8::1"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // the first of two equal runs
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},        // the longer run
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"::1:2", "::1:2"},  // not the IPv4-compatible form inet_ntop writes
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"::ffff:c000:0201", "::ffff:192.0.2.1"},
      {"64:ff9b::192.0.2.1", "64:ff9b::c000:201"},
  };
  for (const auto& c : cases) EXPECT_EQ(A(c.in).String(), c.text) << c.in;
  EXPECT_EQ(Addr{}.String(), "invalid IP");
}

TEST(Addrs, StrictParsing) {
  struct Case {
    std::string_view in, message;
  };
  // A bare integer and a hexadecimal octet are refused instead of being read as other spellings of
  // an IPv4 address. The two rows with eight groups and a :: fail because no group is left for the
  // :: to stand for.
  const Case cases[] = {
      {"", "ParseAddr(\"\"): unable to parse IP"},
      {"10.0.0", "ParseAddr(\"10.0.0\"): IPv4 address too short"},
      {"10.0.0.5.", "ParseAddr(\"10.0.0.5.\"): IPv4 field must have at least one digit"},
      {"1.2.3.4.5", "ParseAddr(\"1.2.3.4.5\"): IPv4 address too long"},
      {"010.0.0.1", "ParseAddr(\"010.0.0.1\"): IPv4 field has octet with leading zero"},
      {"256.0.0.1", "ParseAddr(\"256.0.0.1\"): IPv4 field has value >255"},
      {"0x7f.0.0.1", "ParseAddr(\"0x7f.0.0.1\"): unexpected character"},
      {"2130706433", "ParseAddr(\"2130706433\"): unable to parse IP"},
      {"fe80::1%eth0", "ParseAddr(\"fe80::1%eth0\"): the address has a zone"},
      {"fe80::1%", "ParseAddr(\"fe80::1%\"): zone must be a non-empty string"},
      {"%eth0", "ParseAddr(\"%eth0\"): missing IPv6 address"},
      {"1:2:3:4:5:6:7", "ParseAddr(\"1:2:3:4:5:6:7\"): address string too short"},
      {"1:2:3:4:5:6:7:8:9", "ParseAddr(\"1:2:3:4:5:6:7:8:9\"): trailing garbage after address"},
      {"1::2::3", "ParseAddr(\"1::2::3\"): multiple :: in address"},
      {"12345::", "ParseAddr(\"12345::\"): each group must have 4 or less digits"},
      {"1:2:3:4:5:6:7::8",
       "ParseAddr(\"1:2:3:4:5:6:7::8\"): the :: must expand to at least one field of zeros"},
      {"1:2:3:4::5:6:7:8",
       "ParseAddr(\"1:2:3:4::5:6:7:8\"): the :: must expand to at least one field of zeros"},
      {"1:", "ParseAddr(\"1:\"): colon must be followed by more characters"},
      {":1", "ParseAddr(\":1\"): each colon-separated field must have at least one digit"},
      {"1:2:3:4:5:1.2.3.4",
       "ParseAddr(\"1:2:3:4:5:1.2.3.4\"): embedded IPv4 address must replace the final 2 fields of the address"},
      {"::ffff:1.2.3", "ParseAddr(\"::ffff:1.2.3\"): IPv4 address too short"},
      {"::ffff:01.2.3.4", "ParseAddr(\"::ffff:01.2.3.4\"): IPv4 field has octet with leading zero"},
  };
  for (const auto& c : cases) {
    auto a = ParseAddr(c.in);
    ASSERT_FALSE(a) << c.in << " gave " << a->String();
    EXPECT_EQ(a.error().message(), c.message);
  }
}

TEST(Addrs, UnmapLoopbackAndOrder) {
  EXPECT_EQ(A("::ffff:10.1.1.1").Unmap(), A("10.1.1.1"));
  EXPECT_TRUE(A("::ffff:10.1.1.1").Is4In6());
  // fffe differs from ffff in one bit, so a dotted tail alone does not make an address
  // IPv4-mapped.
  EXPECT_FALSE(A("::fffe:10.1.1.1").Is4In6());
  EXPECT_EQ(A("2001:db8::1").Unmap(), A("2001:db8::1"));
  EXPECT_TRUE(A("127.8.9.10").IsLoopback());
  EXPECT_TRUE(A("::1").IsLoopback());
  EXPECT_FALSE(A("::ffff:127.0.0.1").IsLoopback());  // callers unmap first
  EXPECT_FALSE(A("128.0.0.1").IsLoopback());
  EXPECT_FALSE(Addr{}.IsLoopback());

  std::vector<Addr> got = {A("::1"), A("10.0.0.2"), Addr{}, A("9.0.0.1"), A("::"), A("10.0.0.1")};
  std::sort(got.begin(), got.end());
  std::vector<std::string> texts;
  for (const auto& a : got) texts.push_back(a.String());
  EXPECT_EQ(texts, (std::vector<std::string>{"invalid IP", "9.0.0.1", "10.0.0.1", "10.0.0.2",
                                             "::", "::1"}));
  EXPECT_LT(N("10.0.0.0/8"), N("10.0.0.0/16"));
  EXPECT_LT(N("255.0.0.0/8"), N("::/0"));
}

TEST(Prefixes, NetworkParsing) {
  EXPECT_EQ(N("10.1.2.3/8").String(), "10.1.2.3/8");  // host bits kept until masked
  EXPECT_EQ(N("10.1.2.3/8").Masked().String(), "10.0.0.0/8");
  EXPECT_EQ(N("2001:db8::1/32").Masked().String(), "2001:db8::/32");
  // 13 bits cover the first octet and five bits of the second: 255 & 11111000 is 248.
  EXPECT_EQ(N("10.255.255.255/13").Masked().String(), "10.248.0.0/13");
  EXPECT_EQ(N("0.0.0.0/0").String(), "0.0.0.0/0");
  EXPECT_EQ(N("1.2.3.4/32").bits, 32);
  struct Case {
    std::string_view in, message;
  };
  // The length must be plain decimal digits: a leading zero, a plus sign and an empty string are
  // refused. A bad address part keeps its own ParseAddr message inside the outer one.
  const Case cases[] = {
      {"10.0.0.0", "netip.ParsePrefix(\"10.0.0.0\"): no '/'"},
      {"1.2.3.4/33", "netip.ParsePrefix(\"1.2.3.4/33\"): prefix length out of range"},
      {"::/129", "netip.ParsePrefix(\"::/129\"): prefix length out of range"},
      {"10.0.0.0/08", "netip.ParsePrefix(\"10.0.0.0/08\"): bad bits after slash: \"08\""},
      {"10.0.0.0/+8", "netip.ParsePrefix(\"10.0.0.0/+8\"): bad bits after slash: \"+8\""},
      {"10.0.0.0/", "netip.ParsePrefix(\"10.0.0.0/\"): bad bits after slash: \"\""},
      {"fe80::%eth0/64",
       "netip.ParsePrefix(\"fe80::%eth0/64\"): ParseAddr(\"fe80::%eth0\"): the address has a zone"},
      {"10.0.0/8",
       "netip.ParsePrefix(\"10.0.0/8\"): ParseAddr(\"10.0.0\"): IPv4 address too short"},
  };
  for (const auto& c : cases) {
    auto p = ParseNetwork(c.in);
    ASSERT_FALSE(p) << c.in;
    EXPECT_EQ(p.error().message(), c.message);
  }
  EXPECT_EQ(ParsePrefix("192.0.2.7")->String(), "192.0.2.7/32");
  EXPECT_EQ(ParsePrefix("example.com").error().message(),
            "\"example.com\" is not an IP address or network");
}

TEST(Prefixes, Unmap) {
  struct Case {
    std::string_view in, out;
  };
  // The new length is the old one less the 96 bits of the mapping prefix: 104 becomes 8 and 128
  // becomes 32. A length below 96 also covers addresses outside the mapped block, so no IPv4
  // network equals it.
  const Case cases[] = {
      {"::ffff:10.0.0.0/104", "10.0.0.0/8"},
      {"::ffff:0:0/96", "0.0.0.0/0"},
      {"::ffff:1.2.3.4/128", "1.2.3.4/32"},
      {"::ffff:0:0/80", "::ffff:0.0.0.0/80"},  // below 96: stays IPv6
      {"::fffe:0:0/96", "::fffe:0:0/96"},
      {"10.0.0.0/8", "10.0.0.0/8"},
  };
  for (const auto& c : cases) EXPECT_EQ(unmapPrefix(N(c.in)).String(), c.out) << c.in;
}

TEST(Prefixes, ContainsComparesWords) {
  struct Case {
    std::string_view net, addr;
    bool in;
  };
  // The /64 and /65 rows test both sides of the middle of the 128 bits. Bit 65 is the top bit of
  // the fifth group: 7fff has it clear and lies inside 2001:db8::/65, 8000 has it set and lies
  // outside.
  const Case cases[] = {
      {"10.0.0.0/8", "10.255.1.2", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"10.1.2.3/8", "10.9.9.9", true},  // host bits of the network do not count
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "::1", false},
      {"::/0", "10.0.0.1", false},
      {"::/0", "2001:db8::1", true},
      {"10.0.0.5/32", "10.0.0.5", true},
      {"10.0.0.5/32", "10.0.0.4", false},
      {"10.0.0.0/31", "10.0.0.1", true},
      {"10.0.0.0/31", "10.0.0.2", false},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::", false},
      {"2001:db8::/64", "2001:db8::ffff:ffff:ffff:ffff", true},
      {"2001:db8::/64", "2001:db8:0:1::", false},
      {"2001:db8::/65", "2001:db8::7fff:0:0:0", true},
      {"2001:db8::/65", "2001:db8::8000:0:0:0", false},
      {"2001:db8::1/128", "2001:db8::1", true},
      {"2001:db8::1/128", "2001:db8::", false},
      {"::ffff:0:0/96", "::ffff:10.0.0.1", true},
      {"::ffff:0:0/96", "10.0.0.1", false},  // families differ: callers unmap
  };
  for (const auto& c : cases) {
    EXPECT_EQ(N(c.net).Contains(A(c.addr)), c.in) << c.net << " " << c.addr;
    EXPECT_EQ(N(c.net).Contains(Prefix::Host(A(c.addr))), c.in) << c.net << " " << c.addr;
  }
  // An invalid address is in no network, not even one of length 0, which has no bits to compare.
  EXPECT_FALSE(N("0.0.0.0/0").Contains(Addr{}));
  EXPECT_FALSE(N("::/0").Contains(Addr{}));
  EXPECT_TRUE(N("10.0.0.0/8").Contains(N("10.1.0.0/16")));
  EXPECT_FALSE(N("10.1.0.0/16").Contains(N("10.0.0.0/8")));
}

}  // namespace
}  // namespace orvanel::firewall
