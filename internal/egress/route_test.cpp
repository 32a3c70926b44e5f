#include "internal/egress/route.h"

#include <gtest/gtest.h>

#include <map>

namespace orvanel::egress {
namespace {

Routing Env(std::map<std::string, std::string> vars, std::string mode = "environment") {
  Routing r;
  r.mode = std::move(mode);
  r.getenv = [vars](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
  r.extra = [] { return std::vector<std::string>{"ch.internal", "[2001:db8::7]", "10.9.9.9"}; };
  return r;
}

Routing Manual(std::string proxy, std::vector<std::string> no_proxy = {}) {
  Routing r = Env({}, "manual");
  auto u = ParseURL(proxy);
  if (u) r.proxy_url = *u;
  r.no_proxy = parseNoProxy(no_proxy, false)->list;
  return r;
}

TEST(Route, Table) {
  struct Case {
    std::string name;
    Routing r;
    std::string url;
    Route want;
  } cases[] = {
      {"https via env without scheme", Env({{"HTTPS_PROXY", "10.0.0.5:3128"}}), "https://api.example.com/x",
       {"proxy", "http://10.0.0.5:3128", ""}},
      {"http without its variable", Env({{"HTTPS_PROXY", "10.0.0.5:3128"}}), "http://api.example.com/",
       {"direct", "", "no proxy in the environment"}},
      {"HTTP_PROXY wins", Env({{"HTTP_PROXY", "http://a:1"}, {"http_proxy", "http://b:2"}}), "http://x.test/",
       {"proxy", "http://a:1", ""}},
      {"empty HTTP_PROXY is unset", Env({{"HTTP_PROXY", ""}, {"http_proxy", "http://b:2"}}), "http://x.test/",
       {"proxy", "http://b:2", ""}},
      {"CGI: http direct", Env({{"HTTP_PROXY", "http://a:1"}, {"REQUEST_METHOD", "GET"}}), "http://x.test/",
       {"direct", "", "no proxy in the environment"}},
      {"CGI: ws direct", Env({{"HTTP_PROXY", "http://a:1"}, {"REQUEST_METHOD", "GET"}}), "ws://x.test/",
       {"direct", "", "no proxy in the environment"}},
      {"CGI: https still proxied", Env({{"HTTPS_PROXY", "http://a:1"}, {"REQUEST_METHOD", "GET"}}),
       "https://x.test/", {"proxy", "http://a:1", ""}},
      {"NO_PROXY star", Env({{"HTTPS_PROXY", "http://a:1"}, {"NO_PROXY", "*"}}), "https://x.test/",
       {"direct", "", "NO_PROXY"}},
      {"NO_PROXY of invalid pieces", Env({{"HTTPS_PROXY", "http://a:1"}, {"no_proxy", "a b,x@y"}}),
       "https://x.test/", {"proxy", "http://a:1", ""}},
      {"ftp direct", Env({{"HTTPS_PROXY", "http://a:1"}, {"HTTP_PROXY", "http://a:1"}}), "ftp://x.test/",
       {"direct", "", "no proxy in the environment"}},
      {"socks5 URL direct", Env({{"HTTP_PROXY", "http://a:1"}}), "socks5://x.test/",
       {"direct", "", "no proxy in the environment"}},
      {"bad env proxy", Env({{"HTTPS_PROXY", "http://u:secret@pro\x01xy:1"}}), "https://x.test/",
       {"direct", "", ""}},
      {"mode off", Env({{"HTTPS_PROXY", "http://a:1"}}, "off"), "https://x.test/", {"direct", "", "the mode is off"}},
      {"manual", Manual("http://p.corp:3128"), "https://x.test/", {"proxy", "http://p.corp:3128", ""}},
      {"manual without URL", Manual("::"), "https://x.test/", {"direct", "", "no proxy URL"}},
      {"manual no_proxy", Manual("http://p.corp:3128", {".corp"}), "https://a.corp/", {"direct", "", "no_proxy"}},
      {"manual shown without credentials", Manual("http://bob:s%40c:r@p.corp:3128"), "https://x.test/",
       {"proxy", "http://p.corp:3128", ""}},
      {"not a URL", Manual("http://p:1"), "::nope", {"direct", "", "not a URL"}},
      {"no host", Manual("http://p:1"), "mailto:x", {"direct", "", "not a URL"}},
  };
  for (const char* host : {"localhost", "a.localhost", "127.0.0.2", "[::1]", "0.0.0.0", "[::ffff:127.0.0.1]",
                           "ch.internal", "CH.internal.", "[2001:db8::7]", "10.9.9.9"}) {
    for (const auto& r : {Env({{"HTTPS_PROXY", "http://a:1"}}), Manual("http://p:1"), Env({}, "off")}) {
      Route got = routeOf(r, std::string("https://") + host + "/");
      EXPECT_EQ(got.Via, "direct") << host;
      EXPECT_EQ(got.Reason, kReasonAlwaysDirect) << host;
    }
  }
  for (const auto& c : cases) {
    Route got = routeOf(c.r, c.url);
    EXPECT_EQ(got.Via, c.want.Via) << c.name;
    EXPECT_EQ(got.Proxy, c.want.Proxy) << c.name;
    if (c.name == "bad env proxy") {
      EXPECT_TRUE(got.Reason.starts_with("invalid proxy address in the environment: ")) << got.Reason;
      EXPECT_EQ(got.Reason.find("secret"), std::string::npos) << got.Reason;
      continue;
    }
    EXPECT_EQ(got.Reason, c.want.Reason) << c.name;
  }
}

TEST(NoProxy, StrictPieces) {
  struct Case {
    std::string piece, err, text;
  } cases[] = {
      {"10.1.2.3/8", "", "10.1.2.3/8"},
      {"[::1]", "", "[::1]"},
      {"::1", "", "::1"},
      {"10.0.0.0/8:443", "", "10.0.0.0/8:443"},
      {"my_host-1.example", "", "my_host-1.example"},
      {" Example.COM ", "", "example.com"},
      {"*", "", "*"},
      {"a b", "no_proxy \"a b\": a host name, .suffix, address or CIDR, with an optional :port", ""},
      {"user@host", "no_proxy \"user@host\": a host name, .suffix, address or CIDR, with an optional :port", ""},
      {"host/path", "no_proxy \"host/path\": a host name, .suffix, address or CIDR, with an optional :port", ""},
      {":8080", "no_proxy \":8080\": no host", ""},
      {"host:0", "no_proxy \"host:0\": the port \"0\" is not 1 to 65535", ""},
      {"host:65536", "no_proxy \"host:65536\": the port \"65536\" is not 1 to 65535", ""},
      {"host:abc", "no_proxy \"host:abc\": the port \"abc\" is not 1 to 65535", ""},
      {"bücher.de", "no_proxy \"bücher.de\": \"bücher.de\" is not a host name", ""},
  };
  for (const auto& c : cases) {
    auto got = parseNoProxy({c.piece}, true);
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << c.piece;
      EXPECT_EQ(got.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << c.piece << ": " << got.error().message();
    ASSERT_EQ(got->texts.size(), 1u);
    EXPECT_EQ(got->texts[0], c.text);
  }
  auto split = parseNoProxy({" a.test , b.test,, c.test "}, true);
  ASSERT_TRUE(split);
  EXPECT_EQ(split->texts, (std::vector<std::string>{"a.test", "b.test", "c.test"}));
  std::vector<std::string> many(256, "a.test");
  EXPECT_TRUE(parseNoProxy(many, true));
  many.push_back("b.test");
  EXPECT_EQ(parseNoProxy(many, true).error().message(), "no_proxy: at most 256 entries");
  EXPECT_TRUE(parseNoProxy(many, false));
  auto masked = parseNoProxy({"10.1.2.3/8"}, false);
  EXPECT_EQ(masked->list.entries[0].prefix->addr.String(), "10.0.0.0");
}

TEST(NoProxy, Match) {
  auto list = parseNoProxy({"example.com", ".suffix.test", "*.star.test", "svc.test:8443", "api.test:443",
                            "10.0.0.0/8", "2001:db8::1"},
                           false)
                  ->list;
  struct Case {
    std::string host, port;
    bool want;
  } cases[] = {
      {"example.com", "443", true},     {"a.example.com", "443", true},  {"EXAMPLE.com.", "80", true},
      {"badexample.com", "443", false}, {"suffix.test", "443", false},   {"a.suffix.test", "443", true},
      {"star.test", "443", false},      {"b.star.test", "80", true},     {"svc.test", "8443", true},
      {"svc.test", "443", false},       {"api.test", "443", true},       {"10.1.2.3", "80", true},
      {"::ffff:10.1.2.3", "80", true},  {"11.0.0.1", "80", false},       {"2001:db8::1", "443", true},
      {"2001:db8::2", "443", false},
  };
  for (const auto& c : cases) EXPECT_EQ(list.match(c.host, c.port), c.want) << c.host << ":" << c.port;
}

TEST(ASCIIHost, Punycode) {
  EXPECT_EQ(asciiHost("  BÜCHER. "), "xn--bcher-kva");
  EXPECT_EQ(asciiHost("ü"), "xn--tda");
  EXPECT_EQ(asciiHost("www.Bücher.de"), "www.xn--bcher-kva.de");
  EXPECT_EQ(asciiHost("Example.COM"), "example.com");
  EXPECT_EQ(asciiHost("  "), std::nullopt);
  EXPECT_EQ(punycode("\xff"), std::nullopt);
  EXPECT_EQ(punycode("münchen"), "mnchen-3ya");
  EXPECT_EQ(punycode("日本語"), "wgv71a119e");
}

TEST(Proxies, IsProxyAddr) {
  Routing m = Manual("http://PROXY.Corp:3128");
  EXPECT_TRUE(isProxyAddr(m, "proxy.corp:3128"));
  EXPECT_FALSE(isProxyAddr(m, "proxy.corp:80"));
  Routing e = Env({{"https_proxy", "https://secure.proxy"}, {"HTTP_PROXY", "plain.proxy"}, {"http_proxy", "::bad"}});
  EXPECT_EQ(proxies(e).size(), 2u);
  EXPECT_TRUE(isProxyAddr(e, "secure.proxy:443"));
  EXPECT_TRUE(isProxyAddr(e, "plain.proxy:80"));
  Routing v6 = Manual("socks5://[2001:db8::5]");
  EXPECT_TRUE(isProxyAddr(v6, "[2001:db8::5]:1080"));
  EXPECT_TRUE(proxies(Env({{"HTTPS_PROXY", "http://a:1"}}, "off")).empty());
}

TEST(Redact, HidesAnyUserinfo) {
  EXPECT_EQ(Redact("no urls here"), "no urls here");
  // Mended: the user stayed, and a user alone went out whole, though a
  // token is often written as the user (https://TOKEN@host).
  EXPECT_EQ(Redact("GET http://bob:p%40ss%3Aw@proxy:3128/x and socks5://amy:pw@h failed"),
            "GET http://xxxxx:xxxxx@proxy:3128/x and socks5://xxxxx:xxxxx@h failed");
  EXPECT_EQ(Redact("http://bob@proxy:3128/"), "http://xxxxx@proxy:3128/");
  EXPECT_EQ(Redact("\"https://u:p@h\""), "\"https://xxxxx:xxxxx@h\"");
  // Mended: a password holding a "/" went out whole, and a token written as
  // the user kept its place; a port before a path's "@" is no password.
  EXPECT_EQ(Redact("dial postgres://svc:Sl4shPart1/Sl4shPart2@db.internal/app refused"),
            "dial postgres://xxxxx:xxxxx@db.internal/app refused");
  EXPECT_EQ(Redact("clone https://ghp_Ab3dEf6hIj9kLm2nOp5qRs8tUv1wXy4zAb7c:x-oauth-basic@github.com/a.git"),
            "clone https://xxxxx:xxxxx@github.com/a.git");
  EXPECT_EQ(Redact("GET http://host:8080/users/@me"), "GET http://host:8080/users/@me");
}

}  // namespace
}  // namespace orvanel::egress
