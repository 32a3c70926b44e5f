/*
 * Tests the parsing of trusted proxies and the membership test that uses the result. Fixed tables
 * cover canonical texts, refusals and the limit, and a sweep flips single bits around the end of
 * the prefix at each length. The last test compares the texts for a generated list with those of
 * Python's ipaddress, and is skipped when that script cannot run.
 */
#include "internal/sso/proxies.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include <fmt/format.h>

namespace orvanel::sso {
namespace {

// Repeats the wording of notAddress in proxies.cpp; a change to one needs the same change in the
// other.
std::string refused(std::string_view entry) {
  return "\"" + std::string(entry) + "\" is not an address or a network (10.0.0.5, 10.0.0.0/8, fd00::/8)";
}

TEST(ParseProxies, CanonicalTexts) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> want;
  } cases[] = {
      {{"10.0.0.5"}, {"10.0.0.5/32"}},
      {{"2001:DB8::1"}, {"2001:db8::1/128"}},
      {{"::ffff:10.0.0.5"}, {"10.0.0.5/32"}},
      {{"10.1.2.3/8"}, {"10.0.0.0/8"}},
      {{"10.0.0.5", " 10.0.0.5/32 "}, {"10.0.0.5/32"}},
      {{"fd00::1/8", "10.0.0.0/0"}, {"fd00::/8", "0.0.0.0/0"}},
      {{"", "  ", "\t"}, {}},
      {{"2001:db8:0:0:1:0:0:1"}, {"2001:db8::1:0:0:1/128"}},
      {{"2001:0:0:1:0:0:0:1"}, {"2001:0:0:1::1/128"}},
      {{"2001:db8:0:1:1:1:1:1"}, {"2001:db8:0:1:1:1:1:1/128"}},
      {{"::/0", "::1"}, {"::/0", "::1/128"}},
      {{"10.255.255.255/9"}, {"10.128.0.0/9"}},
  };
  for (const auto& c : cases) {
    auto got = ParseProxies(c.in);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->texts, c.want) << fmt::format("{}", fmt::join(c.in, ","));
    EXPECT_EQ(got->nets.size(), c.want.size());
  }
}

TEST(ParseProxies, RefusesTheWholeList) {
  for (std::string bad : {"10.0.0.5:80", "[::1]", "fe80::1%eth0", "10.0.0.0/33", "engine.example",
                          "10.0.0.0/", "::1/129", "10.0.0.0/-1", "010.0.0.1"}) {
    // A good entry stands first to show that it does not save the list, and the spaces around the
    // bad one show that the message quotes the trimmed text.
    auto got = ParseProxies({"10.0.0.1", " " + bad + " "});
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().message(), refused(bad));
  }
}

TEST(ParseProxies, Limit) {
  std::vector<std::string> list;
  for (int i = 0; i < 64; ++i) list.push_back(fmt::format("10.0.0.{}", i));
  EXPECT_TRUE(ParseProxies(list));
  auto seventy = list;
  for (int i = 0; i < 6; ++i) seventy.push_back(fmt::format("10.0.0.{}/32", i));
  auto got = ParseProxies(seventy);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->texts.size(), 64u);
  // The 65th distinct network, one past the limit.
  list.push_back("10.0.1.0");
  auto over = ParseProxies(list);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "at most 64 trusted proxies");
}

TEST(Trusted, Addresses) {
  auto nets = ParseProxies({"10.0.0.0/8", "fd00::/8"})->nets;
  struct Case {
    std::string ip;
    bool want;
  } cases[] = {{"10.0.0.5", true},  {"::ffff:10.0.0.5", true}, {"10.0.0.5:80", false},
               {"11.0.0.1", false}, {"fd12::1", true},         {"fe80::1", false},
               {"host", false},     {"", false}};
  for (const auto& c : cases) EXPECT_EQ(Trusted(nets, c.ip), c.want) << c.ip;
  // With no networks at all, even the addresses accepted above are refused.
  for (const auto& c : cases) EXPECT_FALSE(Trusted({}, c.ip)) << c.ip;
}

// A network holds the addresses that agree with it over its prefix and no
// other, at every prefix length of both families: one bit flipped just past
// the prefix stays inside, the prefix's last bit flipped goes out.
TEST(Trusted, EveryPrefixLength) {
  for (bool v4 : {true, false}) {
    const int width = v4 ? 32 : 128;
    for (int bits = 0; bits <= width; ++bits) {
      server::IPNet net;
      net.v4 = v4;
      net.bits = bits;
      // Gives the bytes differing values and leaves the bits past the prefix as they fall, so
      // Contains has to ignore the network's own host bits.
      for (size_t i = 0; i < 16; ++i) net.addr[i] = static_cast<uint8_t>(0xa5 ^ (i * 17));
      if (v4) std::fill(net.addr.begin(), net.addr.begin() + 10, 0), net.addr[10] = net.addr[11] = 0xff;
      // Bits are numbered from the start of the family's own address: for IPv4, bit 0 is the top
      // bit of byte 12, since 96 / 8 = 12.
      auto flipped = [&](int bit) {
        auto a = net.addr;
        int at = (v4 ? 96 : 0) + bit;
        a[at / 8] ^= static_cast<uint8_t>(0x80 >> (at % 8));
        return a;
      };
      EXPECT_TRUE(net.Contains(net.addr, v4)) << bits;
      // The family has to match too: the same bytes under the other family are outside, even at
      // /0.
      EXPECT_FALSE(net.Contains(net.addr, !v4)) << bits;
      if (bits < width) {
        EXPECT_TRUE(net.Contains(flipped(bits), v4)) << v4 << " /" << bits;
      }
      if (bits > 0) {
        EXPECT_FALSE(net.Contains(flipped(bits - 1), v4)) << v4 << " /" << bits;
      }
      // The first bit must count as well as the last; at /1 they are the same bit, which the check
      // above has covered.
      if (bits > 1) {
        EXPECT_FALSE(net.Contains(flipped(0), v4)) << v4 << " /" << bits;
      }
    }
  }
}

// Python's ipaddress as an independent judge of the canonical texts.
TEST(ParseProxies, AgreesWithPython) {
  // The fixed seed gives the same list on each run, and its 60 entries stay below the limit of 64.
  std::mt19937 rng(7);
  std::vector<std::string> in;
  for (int i = 0; i < 60; ++i) {
    if (i % 2) {
      in.push_back(fmt::format("{}.{}.{}.{}/{}", rng() % 256, rng() % 256, rng() % 256, rng() % 256, rng() % 33));
      continue;
    }
    // Groups mostly zero, so runs of zeros of every length come up.
    std::string a;
    for (int g = 0; g < 8; ++g) a += fmt::format("{}{:x}", g ? ":" : "", rng() % 3 ? 0 : rng() % 0x10000);
    in.push_back(fmt::format("{}/{}", a, 64 + rng() % 65));
  }
  auto got = ParseProxies(in);
  ASSERT_TRUE(got) << got.error().message();
  std::string script = "import ipaddress\nfor n in [";
  // The entries hold nothing but hexadecimal digits, dots, colons and slashes, so they need no
  // escaping inside the Python and shell quotes. strict=False makes Python clear host bits, as
  // ParseProxies does.
  for (const auto& e : in) script += "'" + e + "',";
  script += "]:\n  print(ipaddress.ip_network(n, strict=False))\n";
  FILE* p = ::popen(("python3 -c \"" + script + "\" 2>/dev/null").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  if (::pclose(p) != 0) GTEST_SKIP() << "python3 is not here";
  std::vector<std::string> want;
  for (size_t at = 0; at < out.size();) {
    size_t nl = out.find('\n', at);
    std::string line = out.substr(at, nl - at);
    // Repeats are dropped in order of first appearance, as ParseProxies does, or the two lists
    // could differ in length.
    if (std::find(want.begin(), want.end(), line) == want.end()) want.push_back(line);
    at = nl + 1;
  }
  EXPECT_EQ(got->texts, want);
}

}  // namespace
}  // namespace orvanel::sso
