/*
 * Turns one configured input into the ordered map that describes its Vector source. listenerConfig
 * chooses the keys by input type and puts HEC token secrets into the caller's map, so that the
 * source itself carries references to them. sourceConfig runs it first and then adds the TLS block
 * where one applies. Either step can fail, with an error that names the input.
 */
#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/ingest/render.h"
#include "internal/ingest/vrl.h"

namespace orvanel::ingest {

namespace {

// host:port; an IPv6 literal goes in brackets, or "::" and its port would
// read as one address.
std::string Address(const Input& in) {
  std::string host = in.Bind.empty() ? "0.0.0.0" : in.Bind;
  // A Bind of "::1" with port 514 gives "[::1]:514"; a host that already starts with a bracket is
  // kept.
  if (host.find(':') != std::string::npos && !host.starts_with('[')) host = "[" + host + "]";
  return fmt::format("{}:{}", host, in.Port);
}

omap Map(std::initializer_list<std::pair<const char*, yvalue>> pairs) {
  omap m;
  for (const auto& [k, v] : pairs) m.set(k, v);
  return m;
}

}  // namespace

// Values other than json and ndjson, "text" and empty included, leave src untouched, so a caller
// that needs a codec for them sets it itself.
void setDecoding(omap& src, std::string_view decoding) {
  if (decoding == "json") {
    src.set("decoding", Map({{"codec", "json"}}));
  } else if (decoding == "ndjson") {
    src.set("decoding", Map({{"codec", "json"}}));
    src.set("framing", Map({{"method", "newline_delimited"}}));
  }
}

base::Result<omap> listenerConfig(const Input& in, std::map<std::string, std::string>& secrets,
                                  std::string_view multiline) {
  omap src;
  const std::string& t = in.Type;
  if (t == "hec") {
    // Read once, so every token is judged against the same instant.
    base::Time now = absl::Now();
    std::vector<std::string> refs;
    for (const auto& tok : in.Tokens) {
      if (!tok.Live(now)) continue;
      std::string key = tok.SecretKey(in.ID);
      // The map entry and the reference are made from the same key; if they differed, the
      // reference would find no secret.
      secrets[key] = tok.Secret;
      refs.push_back(secretRef(key));
    }
    if (refs.empty()) {
      return base::Failf(
          "input {}: none of its tokens is enabled and unexpired; enable one, or disable the input",
          in.ID);
    }
    src.set("type", "splunk_hec");
    src.set("address", in.HECUpstream());
    src.set("valid_tokens", refs);
    src.set("store_hec_token", true);
    // Agents hear "accepted" only once Vector holds their batch, so their
    // source acknowledges.
    if (in.ID == kAgentsInput) src.set("acknowledgements", Map({{"enabled", true}}));
  } else if (t == "tcp" || t == "udp" || t == "syslog") {
    src.set("type", "socket");
    // A tcp or udp input uses its own type as the mode; syslog takes Protocol, or udp when that is
    // empty.
    src.set("mode", t == "syslog" ? (in.Protocol.empty() ? "udp" : in.Protocol) : t);
    src.set("address", Address(in));
    src.set("port_key", "");
    if (t != "syslog") setDecoding(src, in.Decoding);
  } else if (t == "http") {
    src.set("type", "http_server");
    src.set("address", Address(in));
    src.set("path", in.HTTPPath.empty() ? "/" : in.HTTPPath);
    src.set("strict_path", true);
    if (in.Decoding.empty() || in.Decoding == "text") {
      src.set("decoding", Map({{"codec", "bytes"}}));
    }
    // Does nothing for empty or "text", so the bytes codec set above stays.
    setDecoding(src, in.Decoding);
  } else if (t == "file") {
    src.set("type", "file");
    src.set("include", std::vector<std::string>{in.Path});
    src.set("read_from", "beginning");
    if (!multiline.empty()) {
      // The same pattern starts an event and, through halt_before, ends the one before it; the
      // timeout releases the last event when no further line arrives.
      src.set("multiline", Map({{"start_pattern", std::string(multiline)},
                                {"mode", "halt_before"},
                                {"condition_pattern", std::string(multiline)},
                                {"timeout_ms", 1000}}));
    }
  } else if (t == "journald") {
    src.set("type", "journald");
    if (!in.Units.empty()) src.set("include_units", in.Units);
  } else {
    return base::Failf("input {}: unknown type {}", in.ID, base::Quote(t));
  }
  return src;
}

base::Result<omap> sourceConfig(const Input& in, std::map<std::string, std::string>& secrets,
                                std::string_view multiline, const RenderOptions& opts) {
  omap src = ORV_TRY(listenerConfig(in, secrets, multiline));
  // The event-collector front terminates TLS itself and forwards over loopback.
  if (in.TLS && in.Type != "hec") {
    // Both paths are needed. Without them the input is refused rather than left listening in plain
    // text.
    if (opts.TLSCert.empty() || opts.TLSKey.empty()) {
      return base::Failf(
          "input {}: TLS asked for, but the engine has no certificate (ORVANEL_TLS_CERT and "
          "ORVANEL_TLS_KEY)",
          in.ID);
    }
    src.set("tls", Map({{"enabled", true}, {"crt_file", opts.TLSCert}, {"key_file", opts.TLSKey}}));
  }
  return src;
}

}  // namespace orvanel::ingest
