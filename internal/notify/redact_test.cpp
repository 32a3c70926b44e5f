#include "internal/notify/redact.h"

#include <gtest/gtest.h>

namespace orvanel::notify {
namespace {

TEST(Redact, KeepsSchemeHostAndPortOnly) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"https://hooks.example.com/services/T000/B000/SECRET", "https://hooks.example.com"},
      {"http://user:pw@10.0.0.5:8443/path?token=abc#frag", "http://10.0.0.5:8443"},
      {"https://[::1]:9000/x", "https://[::1]:9000"},
      {"HTTPS://Example.com/a", "https://Example.com"},
      {"not a url", "webhook"},
      {"", "webhook"},
      {"/relative/path", "webhook"},
  };
  for (const auto& c : cases) EXPECT_EQ(Redact(c.url), c.want) << c.url;
}

}  // namespace
}  // namespace orvanel::notify
