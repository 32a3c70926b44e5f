#include "internal/install/xmlwriter.h"

#include <string>

#include <gtest/gtest.h>

namespace orvanel::install {
namespace {

TEST(StorageConfig, XMLText) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a<b & 'c'", "a&lt;b &amp; &#39;c&#39;"},
      {"a&b<c>d\"e'f\tg\nh\ri", "a&amp;b&lt;c&gt;d&#34;e&#39;f&#x9;g&#xA;h&#xD;i"},
      {"/var/lib/orvanel", "/var/lib/orvanel"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"a\x01z", "a\xef\xbf\xbdz"},
      {"a\xffz", "a\xef\xbf\xbdz"},
      {"\xc3", "\xef\xbf\xbd"},                                  // cut short
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate
      {"\xef\xbf\xbe", "\xef\xbf\xbd"},                          // U+FFFE
  };
  for (const auto& c : cases) EXPECT_EQ(xmlText(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace orvanel::install
