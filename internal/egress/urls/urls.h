// The URL and IP address forms routing and recording work on: a URL split as
// the URL standard does (scheme, user information, host, port, path, query,
// fragment), and IP addresses and prefixes with IPv4-mapped addresses unmapped
// where asked. They stay in namespace egress but build without curl, so the
// agent vocabulary, shared with the agent program, links them too.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace orvanel::egress {

struct URL {
  std::string scheme;  // lower case
  std::string user;
  std::string password;
  bool has_user = false;
  bool has_password = false;
  std::string host;  // without IPv6 brackets
  std::string port;  // "" when none was written
  std::string path;
  std::string query;
  std::string fragment;

  // host[:port], the host in brackets when it holds a colon.
  std::string HostPort() const;
  std::string String() const;
  // The text without user name and password.
  std::string Redacted() const;
};

// ASCII helpers on std::string_view.
std::string AsciiLower(std::string_view s);
bool EqualFoldASCII(std::string_view a, std::string_view b);
std::vector<std::string_view> SplitBy(std::string_view s, char sep);

base::Result<URL> ParseURL(std::string_view text);
// The text with every URL's secrets shown as "xxxxx", known by their class:
// any user information (user and password, a token is often the user), the
// values of query and fragment keys whose names say secret (token, key, sig,
// pass, auth, ...), in the text as written and in its percent-encoded
// layers (a URL in another's query, a URL escaped again).
std::string Redact(std::string_view text);
// The same, and every part of the URL given (a destination's, a feed's: its
// path or query may be the credential) wherever it shows: whole or in part,
// escaped or decoded, with a path a library added after it. Parts shorter
// than six bytes are left, as they would blank the words around them.
std::string Redact(std::string_view text, std::string_view url);
// Go's url.QueryEscape: letters, digits and -_.~ kept, a blank as "+", all
// else as %XX.
std::string QueryEscape(std::string_view s);
// Go's url.QueryUnescape: "+" as a blank, %XX as its byte; a broken escape
// is an error.
base::Result<std::string> QueryUnescape(std::string_view s);
// Go's url.PathUnescape: %XX as its byte, "+" kept; a broken escape is an
// error.
base::Result<std::string> PathUnescape(std::string_view s);
// Go's url.PathEscape: one path segment, so "/", ";", ",", "?" and the blank
// are escaped too; ":@&=+$" stay.
std::string PathEscape(std::string_view s);
// "443" for https and wss, "1080" for socks5, "80" for anything else.
std::string defaultPort(std::string_view scheme);
// Go's net.SplitHostPort.
bool SplitHostPort(std::string_view hostport, std::string* host, std::string* port);

struct IP {
  std::array<uint8_t, 16> b{};  // IPv4 in the first four bytes
  bool v4 = false;

  bool operator==(const IP&) const = default;
  bool IsLoopback() const;
  bool IsUnspecified() const;
  std::string String() const;
};
// An address as written (no zone); IPv4-mapped IPv6 addresses stay IPv6
// unless unmap is set.
std::optional<IP> ParseIP(std::string_view s, bool unmap = false);
IP Unmap(const IP& ip);

// Whether a fetch of a URL someone gave (a feed, a lookup) may connect to
// ip: not loopback, unspecified, link-local or multicast, mapped or not.
bool Fetchable(const IP& ip);
// The rule no call may pass, whatever marks it as internal: "metadata" (a
// cloud metadata address), "unspecified" (also 0.0.0.0/8), "link-local",
// "multicast" (also the broadcast address), or "" for none. Mapped and NAT64
// forms are judged by their IPv4 address.
std::string_view DialRule(const IP& ip);

struct Prefix {
  IP addr;  // host bits cleared
  int bits = 0;
  bool Contains(const IP& ip) const;
};
std::optional<Prefix> ParsePrefix(std::string_view s);

}  // namespace orvanel::egress
