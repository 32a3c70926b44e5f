// Inputs: the configured ways for events to enter the pipeline (event
// collector, syslog, tcp, udp, http, file, journald, API connectors), the
// rules one input and a whole list must meet, and the values other parts
// derive from an input.
//
//   Input in{.ID = "web", .Type = "hec", .Enabled = true, .Port = 8088};
//   in.Tokens.push_back({.Name = "default", .Enabled = true, .Secret = NewToken()});
//   ORV_CHECK(ValidateAll({in}));
//   in.HECUpstream();   // "127.0.0.1:28088", Vector's own collector behind it
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/ingest/token.h"
#include "internal/json/json.h"

namespace orvanel::ingest {

using InputType = std::string;

// The kinds, in the order offered to clients.
inline const std::array<std::string_view, 8> InputTypes = {
    "syslog", "tcp", "udp", "hec", "http", "file", "journald", "connector"};

// The engine's own indexes, which only some senders may write.
inline const std::array<std::string_view, 4> kReservedIndexes = {"_alerts", "_audit", "_internal",
                                                                 "_metrics"};

// A hec input on port P has Vector's collector on 127.0.0.1 at P + 20000
// (P - 20000 past 65535).
inline constexpr int64_t kHECPortOffset = 20000;

struct Input {
  std::string ID;
  InputType Type;
  bool Enabled = false;
  std::string Bind;
  int64_t Port = 0;
  std::string Protocol;
  bool TLS = false;
  std::string Path;
  std::string Multiline;
  std::vector<std::string> Units;
  std::string HTTPPath;
  std::string Decoding;
  // The older single secret of a hec input: read, turned into the token
  // "default", never written.
  std::string Token;
  std::vector<HECToken> Tokens;
  std::string Connector;
  std::map<std::string, std::string> Settings;
  std::map<std::string, std::string> Secrets;
  std::string Index;
  std::string Sourcetype;
  std::string Host;
  std::string Source;
  std::string HostFrom;

  base::Status Validate() const;
  std::string Listener() const;
  std::string HECUpstream() const;
  std::string DefaultSource() const;
  bool IsSocket() const;
  bool TLSCapable() const;
  void SetDefaults();

  // Tokens (token.cpp).
  const HECToken* FindToken(std::string_view name) const;
  // Draws the token's secret, enables it and stamps its creation.
  base::Result<HECToken> AddToken(HECToken t);
  base::Status RemoveToken(std::string_view name);
  // The older field folded into the list (or dropped), tokens sorted by name;
  // no tokens at all on other kinds.
  void normalizeTokens();
  // A copy without secrets, fit to show.
  Input Public() const;

  bool operator==(const Input&) const = default;
};
ORV_JSON(Input, F("id", &Input::ID), F("type", &Input::Type), F("enabled", &Input::Enabled),
         F("bind", &Input::Bind, kOmitEmpty), F("port", &Input::Port, kOmitEmpty),
         F("protocol", &Input::Protocol, kOmitEmpty), F("tls", &Input::TLS, kOmitEmpty),
         F("path", &Input::Path, kOmitEmpty), F("multiline", &Input::Multiline, kOmitEmpty),
         F("units", &Input::Units, kOmitEmpty), F("http_path", &Input::HTTPPath, kOmitEmpty),
         F("decoding", &Input::Decoding, kOmitEmpty), F("token", &Input::Token, kOmitEmpty),
         F("tokens", &Input::Tokens, kOmitEmpty), F("connector", &Input::Connector, kOmitEmpty),
         F("settings", &Input::Settings, kOmitEmpty), F("secrets", &Input::Secrets, kOmitEmpty),
         F("index", &Input::Index, kOmitEmpty), F("sourcetype", &Input::Sourcetype, kOmitEmpty),
         F("host", &Input::Host, kOmitEmpty), F("source", &Input::Source, kOmitEmpty),
         F("host_from", &Input::HostFrom, kOmitEmpty))

// Every input's Validate, then the rules of the list: unique ids, ids that
// make distinct Vector components, no two enabled listeners on one key, and
// no two tokens of enabled hec inputs under one secret key.
base::Status ValidateAll(const std::vector<Input>& inputs);

int64_t HECInternalPort(int64_t port);
bool ReservedIndex(std::string_view index);

}  // namespace orvanel::ingest
