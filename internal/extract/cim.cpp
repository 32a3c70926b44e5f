/*
 * Suggests Common Information Model names for a field and looks up which models use a name.
 * SuggestCIM first compares the normalised field name with a synonym table, then runs the values
 * through a chain of shape tests in which the first match wins. Both steps feed one helper that
 * enforces the limit and drops repeats, so suggestions from the name come before those from the
 * values. The tables and compiled patterns are built once and shared by the lookups and the
 * exported shape tests.
 */
#include "internal/extract/cim.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <set>

#include <re2/re2.h>

#include "internal/base/unicode.h"
#include "internal/ingest/sourcetype.h"

namespace orvanel::extract {

namespace {

// The synonym map is walked in key order, which decides the order of suggestions when a name fits
// several entries: "Rule" is in the lists of both rule and signature, and meets rule first.
// Synonyms must be lower case with underscores, since the name is brought to that form before the
// comparison.
struct Tables {
  // The CIM name, then the names such a field usually has in logs.
  std::map<std::string, std::vector<std::string>> synonyms{
      {"user", {"user", "username", "user_name", "usr", "account", "account_name", "accountname", "login", "uid",
                "targetusername", "subjectusername", "principal"}},
      {"src", {"src", "src_ip", "srcip", "source_ip", "sourceip", "client", "client_ip", "clientip", "remote_addr",
               "remote_ip", "remoteip", "src_addr", "ipaddress", "source_address", "from_ip", "c_ip"}},
      {"dest", {"dest", "dst", "dst_ip", "dstip", "dest_ip", "destination", "destination_ip", "server", "server_ip",
                "target", "computer", "computername", "workstation", "hostname", "s_ip"}},
      {"src_port", {"src_port", "sport", "srcport", "source_port", "client_port", "remote_port"}},
      {"dest_port", {"dest_port", "dport", "dstport", "dst_port", "destination_port", "server_port", "port"}},
      {"http_method", {"http_method", "method", "verb", "request_method", "cs_method"}},
      {"status", {"status", "status_code", "http_status", "statuscode", "response_code", "sc_status", "code"}},
      {"uri_path", {"uri_path", "uri", "path", "url_path", "request_path", "cs_uri_stem", "request_uri"}},
      {"url", {"url", "full_url", "request_url"}},
      {"http_user_agent", {"http_user_agent", "user_agent", "useragent", "agent", "ua", "cs_user_agent"}},
      {"http_referrer", {"http_referrer", "referer", "referrer", "http_referer"}},
      {"bytes", {"bytes", "size", "length", "body_bytes_sent", "bytes_sent", "sc_bytes", "response_size"}},
      {"bytes_in", {"bytes_in", "bytesin", "rcvd_bytes", "received_bytes", "cs_bytes"}},
      {"bytes_out", {"bytes_out", "bytesout", "sent_bytes"}},
      {"transport", {"transport", "proto", "protocol", "ip_proto"}},
      {"action", {"action", "result", "outcome", "disposition", "verdict", "decision"}},
      {"app", {"app", "application", "service", "program", "appname"}},
      {"process", {"process", "proc", "image", "exe", "process_name", "processname", "newprocessname"}},
      {"process_id", {"process_id", "pid", "processid", "newprocessid"}},
      {"command", {"command", "cmd", "commandline", "command_line", "cmdline"}},
      {"severity", {"severity", "level", "loglevel", "log_level", "priority", "sev"}},
      {"signature", {"signature", "rule", "rule_name", "alert", "event_name", "eventname"}},
      {"signature_id", {"signature_id", "eventid", "event_id", "eventcode", "event_code", "rule_id", "sid"}},
      {"file_name", {"file_name", "filename", "file"}},
      {"file_path", {"file_path", "filepath", "path_name", "object_path"}},
      {"file_hash", {"file_hash", "hash", "sha256", "sha1", "md5"}},
      {"src_user", {"src_user", "sender", "from", "mail_from", "from_address"}},
      {"recipient", {"recipient", "to", "rcpt", "rcpt_to", "mail_to"}},
      {"subject", {"subject", "mail_subject"}},
      {"duration", {"duration", "elapsed", "took", "time_taken", "latency", "response_time"}},
      {"mac", {"mac", "mac_address", "macaddr", "src_mac"}},
      {"os", {"os", "operating_system", "platform"}},
      {"reason", {"reason", "failure_reason", "failurereason", "error", "message"}},
      {"authentication_method", {"authentication_method", "auth_method", "authmethod", "logon_type", "logontype"}},
      {"direction", {"direction", "dir"}},
      {"rule", {"rule", "policy", "acl", "policy_name"}},
      {"dvc", {"dvc", "device", "device_name", "observer"}},
  };
  // Upper case here, lower case in the two sets below; the lookups convert each value to match, so
  // new entries must keep the case of their set.
  std::set<std::string, std::less<>> httpMethods{"GET", "POST", "PUT", "DELETE", "HEAD", "OPTIONS", "PATCH", "CONNECT"};
  std::set<std::string, std::less<>> actionValues{"success", "failure", "allowed", "blocked", "denied",
                                                  "deny", "allow", "accept", "accepted", "failed",
                                                  "dropped", "drop", "reject", "rejected", "teardown"};
  std::set<std::string, std::less<>> severityValues{"debug", "info", "notice", "warn", "warning", "error",
                                                    "err", "crit", "critical", "alert", "emerg", "fatal"};
  RE2 mac{"^[0-9A-Fa-f]{2}(?:[:-][0-9A-Fa-f]{2}){5}$"};
  // Checks the shape only: four groups of one to three digits, with no upper bound on a group.
  RE2 ipv4{R"(^\d{1,3}(?:\.\d{1,3}){3}$)"};
  // Groups may be empty, so "::1" fits. The shape is wide: the time "10:30:00" fits, and so does a
  // MAC address written with colons, which is why SuggestCIM tests for MAC addresses first.
  RE2 ipv6{"^[0-9A-Fa-f]{0,4}(?::[0-9A-Fa-f]{0,4}){2,7}$"};
  RE2 url{"^https?://"};
  RE2 hash{"^(?:[0-9a-fA-F]{32}|[0-9a-fA-F]{40}|[0-9a-fA-F]{64})$"};
};
const Tables& T() {
  // Built on the first call, which C++ makes safe across threads. The object is never deleted, so
  // it stays usable while other static objects are destroyed at exit.
  static const Tables* t = new Tables();
  return *t;
}

std::string Without(std::string s, char c) {
  s.erase(std::remove(s.begin(), s.end(), c), s.end());
  return s;
}

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Decimal with an optional sign, within [lo, hi].
bool IntIn(std::string_view v, int64_t lo, int64_t hi) {
  // from_chars accepts a minus sign but no plus, so a leading plus is removed first: "+80" reads
  // as 80.
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The whole text must be used up, so "80a" fails, and a number too large for 64 bits fails
  // through the error code.
  return ec == std::errc() && p == v.data() + v.size() && !v.empty() && n >= lo && n <= hi;
}

// True for empty text, so the caller checks the length first. The cast is needed because isxdigit
// is undefined for negative char values.
bool IsHex(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

}  // namespace

bool IsIPv4(std::string_view v) { return RE2::FullMatch(v, T().ipv4); }
bool IsIPv6(std::string_view v) { return RE2::FullMatch(v, T().ipv6); }
bool IsMAC(std::string_view v) { return RE2::FullMatch(v, T().mac); }
bool IsHash(std::string_view v) { return RE2::FullMatch(v, T().hash); }

// Compares the name exactly, including case, so "User" does not find "user".
std::vector<std::string> cimModelsOf(std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [model, m] : ingest::CIMModels()) {
    for (const auto* list : {&m.Required, &m.Recommended}) {
      if (std::find(list->begin(), list->end(), name) != list->end()) out.push_back(model);
    }
  }
  // A name in both lists of a model is pushed twice. Sorting must come first, because unique
  // removes only neighbouring repeats.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<Suggestion> SuggestCIM(std::string_view n, const std::vector<std::string>& values) {
  std::vector<Suggestion> out;
  // A name that a model already uses gets no suggestion, whatever its values look like.
  if (!cimModelsOf(n).empty()) return out;
  std::string m(n);
  std::replace(m.begin(), m.end(), '-', '_');
  m = base::ToLower(m);
  // A second form without separators catches names run together. "Client-IP" becomes "client_ip"
  // in m and "clientip" in f.
  const std::string f = Without(m, '_');
  // The first reason given for a name stays, and later ones are dropped, so the order of calls
  // sets both the order and the wording. The comparison uses the original spelling, which lets
  // "Src" be offered "src".
  auto add = [&](const std::string& c, const std::string& why) {
    if (out.size() >= 3 || c == n) return;
    for (const auto& s : out) {
      if (s.Field == c) return;
    }
    out.push_back(Suggestion{c, cimModelsOf(c), why});
  };
  for (const auto& [c, usual] : T().synonyms) {
    for (const auto& s : usual) {
      if (m == s || f == Without(s, '_')) add(c, "the name " + std::string(n) + " usually means " + c);
    }
  }
  // Views into the caller's strings, with empty values left out so that one blank does not spoil a
  // shape test.
  std::vector<std::string_view> vs;
  for (const auto& v : values) {
    if (!v.empty()) vs.push_back(v);
  }
  // Needed because all_of is true for an empty list; without it a field with no values would be
  // called a MAC address.
  if (vs.empty()) return out;
  auto all = [&](auto pred) { return std::all_of(vs.begin(), vs.end(), pred); };
  const Tables& t = T();
  if (all([&](std::string_view v) { return RE2::FullMatch(v, t.mac); })) {
    add("mac", "the values are MAC addresses");
  } else if (all([&](std::string_view v) { return IsIPv4(v) || IsIPv6(v); })) {
    const std::string why = "the values are IP addresses";
    // A destination hint in the name puts dest ahead of src; the later call for dest is then
    // dropped as a repeat. For "dst_addr" the result is dest, src.
    if (Contains(m, "dst") || Contains(m, "dest") || Contains(m, "server")) add("dest", why);
    add("src", why);
    add("dest", why);
  } else if (all([&](std::string_view v) { return t.httpMethods.contains(base::ToUpper(v)); })) {
    add("http_method", "the values are HTTP methods");
  } else if (!Contains(m, "port") && all([](std::string_view v) { return v.size() == 3 && IntIn(v, 100, 599); })) {
    // One misfit rules the shape out: "200" and "404" pass, but "200" with "99" does not. Names
    // containing "port" skip this test, so a port column holding 443 is not taken for a status.
    add("status", "the values look like HTTP status codes");
  } else if (Contains(m, "port") && all([](std::string_view v) { return IntIn(v, 1, 65535); })) {
    // Reached only when the name contains "port", since plain numbers up to 65535 prove little:
    // "svc" with 443 and 8443 gets nothing.
    const std::string why = "the values are port numbers";
    // A source hint puts src_port first; otherwise dest_port leads. The unconditional calls below
    // then add whichever is still missing.
    if (m.starts_with("s") || Contains(m, "src") || Contains(m, "source")) add("src_port", why);
    add("dest_port", why);
    add("src_port", why);
  } else if (all([&](std::string_view v) { return RE2::PartialMatch(v, t.url); })) {
    add("url", "the values are URLs");
  } else if (all([](std::string_view v) { return v.starts_with("/") && !Contains(v, " "); })) {
    // The shape cannot tell a web path from a file path, so both are offered.
    add("uri_path", "the values are paths");
    add("file_path", "the values are paths");
  } else if (all([](std::string_view v) { return Contains(v, "Mozilla/") || Contains(v, "curl/"); })) {
    add("http_user_agent", "the values are user agents");
  } else if (all([](std::string_view v) { return (v.size() == 32 || v.size() == 40 || v.size() == 64) && IsHex(v); })) {
    // The values may differ in length, so a column mixing 32 and 40 digit hashes still qualifies.
    add("file_hash", "the values are hashes");
  } else if (all([&](std::string_view v) { return t.actionValues.contains(base::ToLower(v)); })) {
    add("action", "the values say what happened");
  } else if (all([&](std::string_view v) { return t.severityValues.contains(base::ToLower(v)); })) {
    add("severity", "the values are severity levels");
  }
  return out;
}

}  // namespace orvanel::extract
