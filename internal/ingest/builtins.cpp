/*
 * Builds the table of built-in sourcetypes from scratch on each call. An entry combines a decoder
 * with optional patterns, numeric fields, a timestamp source, a CIM mapping and a VRL snippet. The
 * snippets and CIM maps refer to the patterns' named captures by name, so renaming a capture means
 * changing them too. Helpers build the longer regexes and VRL texts, and Builtins assembles the
 * entries in order and marks them at the end.
 */
#include "internal/ingest/builtins.h"

#include <initializer_list>
#include <string>

#include "internal/ingest/vrl_quote.h"

namespace orvanel::ingest {

namespace {

std::string JoinLines(std::initializer_list<std::string_view> lines) {
  std::string out;
  for (auto l : lines) {
    // The newline goes before a line, and only once out has text, so the result has no trailing
    // newline: "a" and "b" give two lines with one break between them. An empty first line would
    // leave no trace.
    if (!out.empty()) out += '\n';
    out += l;
  }
  return out;
}

// The two formats differ only in the head: the apache form captures ident and user, the other
// expects a literal dash and captures one name as ident. The quoted referer and agent are optional
// as a pair, so a line that ends in "404 -" still matches, with bytes as "-".
std::string WebAccessRegex(bool apache) {
  std::string head = apache ? R"re(^(?P<clientip>\S+) (?P<ident>\S+) (?P<user>\S+) )re"
                            : R"re(^(?P<clientip>\S+) - (?P<ident>\S+) )re";
  return head +
         R"re(\[(?P<timestamp>[^\]]+)\] "(?P<method>\S+) (?P<uri>\S+) (?P<protocol>[^"]+)" )re"
         R"re((?P<status>\d+) (?P<bytes>\d+|-)(?: "(?P<referer>[^"]*)" "(?P<useragent>[^"]*)")?)re";
}

// Keys are the model's field names and values are the names captured by WebAccessRegex, so src is
// read from clientip. Both access log entries share this map.
CIMSpec WebCIM() {
  return {.Models = {"Web"},
          .Map = {{"src", "clientip"},
                  {"http_method", "method"},
                  {"uri_path", "uri"},
                  {"http_user_agent", "useragent"},
                  {"http_referrer", "referer"}}};
}

// One block per program, each keyed on a field that only its own patterns capture: action_word,
// sudo_user or su_by. These helper fields are deleted once their meaning has moved into action,
// user or src_user. For su the mere presence of su_failed means failure, so a pattern must capture
// it only from failed attempts. A line matched only by the "invalid user" pattern enters none of
// the blocks.
const char* const kLinuxSecureVRL[] = {
    "if exists(.fields.action_word) {",
    "  .fields.action = if .fields.action_word == \"Accepted\" { \"success\" } else { \"failure\" }",
    "  del(.fields.action_word)",
    "  .fields.dest = .host",
    "  if .fields.app == null { .fields.app = \"sshd\" }",
    "}",
    "if exists(.fields.sudo_user) {",
    "  .fields.user = .fields.sudo_user",
    "  .fields.action = \"success\"",
    "  .fields.dest = .host",
    "  .fields.app = \"sudo\"",
    "  del(.fields.sudo_user)",
    "}",
    "# su: user is the account switched to and src_user the one who ran su,",
    "# as the Authentication model has it for a change of privilege.",
    "if exists(.fields.su_by) {",
    "  .fields.src_user = del(.fields.su_by)",
    "  .fields.user = del(.fields.su_target)",
    "  .fields.action = if exists(.fields.su_failed) { \"failure\" } else { \"success\" }",
    "  del(.fields.su_failed)",
    "  .fields.dest = .host",
    "  .fields.app = \"su\"",
    "}",
};

std::string JoinLines(const char* const* lines, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    // Testing the index instead of the text keeps an empty first line, unlike the overload above.
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// Most events carry none of the keys: one test of all four (exists copies
// nothing) before the lookups that do.
std::string JSONTimeVRL() {
  // The first key that is not null wins, in the order ts, timestamp, time, @timestamp. A key can
  // exist and still hold null, so the last null test is needed even inside the exists guard.
  std::string inner = JoinLines({"ts = .fields.ts", "if ts == null { ts = .fields.timestamp }",
                             "if ts == null { ts = .fields.time }",
                             "if ts == null { ts = .fields.\"@timestamp\" }", "if ts != null {"}) +
                      "\n" + BestEffortTimestampVRL("  ", "ts", "") + "}";
  std::string out =
      "if exists(.fields.ts) || exists(.fields.timestamp) || exists(.fields.time) || "
      "exists(.fields.\"@timestamp\") {\n";
  // Indents each line of inner by two spaces to sit in the outer block. The last line has no
  // newline: end becomes the size, start goes one past it, and the loop stops without adding a
  // blank line.
  size_t start = 0;
  while (start < inner.size()) {
    size_t nl = inner.find('\n', start);
    size_t end = nl == std::string::npos ? inner.size() : nl;
    out += "  " + inner.substr(start, end - start) + "\n";
    start = end + 1;
  }
  return out + "}";
}

}  // namespace

std::vector<Sourcetype> Builtins() {
  auto ts = [](std::string field, std::string format = "") {
    return TimestampSpec{.Field = std::move(field), .Format = std::move(format)};
  };
  std::vector<Sourcetype> out;
  out.push_back({.Name = "syslog",
                 .Description = "RFC 3164 or RFC 5424 syslog; hostname and timestamp come from "
                                "the header",
                 .Decoder = "syslog"});
  out.push_back({.Name = "linux_secure",
                 .Description = "Linux auth.log and secure: sshd, sudo, su; mapped to the "
                                "Authentication model",
                 .Decoder = "syslog",
                 .Extract =
                     {R"((?P<action_word>Accepted|Failed) (?P<authentication_method>\S+) for )"
                      R"((?:invalid user )?(?P<user>\S+) from (?P<src>\S+) port (?P<src_port>\d+))",
                      R"(sudo:\s+(?P<sudo_user>\S+) : .*COMMAND=(?P<command>.+)$)",
                      R"(\x27su (?P<su_target>[^\x27\s]+)\x27 (?P<su_failed>failed) for )"
                      R"((?P<su_by>\S+) on (?P<tty>\S+))",
                      R"((?P<su_failed>FAILED SU )?\(to (?P<su_target>[^)\s]+)\) (?P<su_by>\S+) )"
                      R"(on (?P<tty>\S+))",
                      R"((?:Successful su|(?P<su_failed>FAILED su)) for (?P<su_target>\S+) by )"
                      R"((?P<su_by>\S+))",
                      // sshd names an unknown account before and after its
                      // attempts: "Invalid user x from a port n", "Connection
                      // closed by invalid user x a port n [preauth]".
                      R"([Ii]nvalid user (?P<user>\S+) (?:from )?(?P<src>[0-9a-fA-F.:]+) )"
                      R"(port (?P<src_port>\d+))"},
                 .Numeric = {"src_port"},
                 .CIM = CIMSpec{.Models = {"Authentication"}},
                 .VRL = JoinLines(kLinuxSecureVRL, std::size(kLinuxSecureVRL))});
  out.push_back({.Name = "nginx:access",
                 .Description = "nginx combined access log; mapped to the Web model",
                 .Decoder = "regex",
                 .Regex = WebAccessRegex(false),
                 .Numeric = {"status", "bytes"},
                 .Timestamp = ts("timestamp", "%d/%b/%Y:%H:%M:%S %z"),
                 .CIM = WebCIM(),
                 .VRL = JoinLines({".fields.dest = .host",
                               "if exists(.fields.uri) { .fields.url = .fields.uri }"})});
  // A dash in user means that the log has no user for the request, so the field is dropped rather
  // than kept as a name.
  out.push_back({.Name = "apache:access",
                 .Description = "Apache combined access log; mapped to the Web model",
                 .Decoder = "regex",
                 .Regex = WebAccessRegex(true),
                 .Numeric = {"status", "bytes"},
                 .Timestamp = ts("timestamp", "%d/%b/%Y:%H:%M:%S %z"),
                 .CIM = WebCIM(),
                 .VRL = JoinLines({".fields.dest = .host",
                               "if .fields.user == \"-\" { del(.fields.user) }"})});
  out.push_back({.Name = "json",
                 .Description = "One JSON object per event; common timestamp keys are honored",
                 .Decoder = "json",
                 .VRL = JSONTimeVRL()});
  out.push_back(
      {.Name = "kv", .Description = "key=value pairs separated by whitespace", .Decoder = "kv"});
  out.push_back({.Name = "cef", .Description = "ArcSight Common Event Format", .Decoder = "cef"});
  out.push_back({.Name = "csv",
                 .Description = "One comma-separated record per line; the values are column1, "
                                "column2, ... by their place (a copy can name the columns)",
                 .Decoder = "csv"});
  out.push_back({.Name = "xml",
                 .Description = "One XML document per event; its elements become nested fields "
                                "and their attributes @name",
                 .Decoder = "xml"});
  out.push_back({.Name = "journald",
                 .Description = "systemd journal lines as they are; unit, process, pid and "
                                "priority come from the journal"});
  out.push_back({.Name = "orvanel:agent",
                 .Description = "a collection agent's check-in, written by the engine: one JSON "
                                "object with the agent's id, name, version, inputs and budgets",
                 .Decoder = "json",
                 .Numeric = {"uptime_s", "events_sent", "bytes_sent", "send_errors",
                             "cpu_percent", "memory_mb", "dropped", "restarts", "inputs_failed"},
                 .Timestamp = ts("time")});
  out.push_back({.Name = "orvanel:engine",
                 .Description = "the engine's and the helper's own log: one JSON object per line "
                                "with level, msg and a request_id on request lines",
                 .Decoder = "json",
                 .Numeric = {"status", "duration_ms", "bytes"},
                 .Timestamp = ts("time")});
  // Only login events get an action and a dest here. Anything but ok being true counts as a
  // failure, a missing ok included.
  out.push_back(
      {.Name = "orvanel:audit",
       .Description = "the engine's audit log: who did what, from where, and whether it worked; "
                      "login lines map to the Authentication model",
       .Decoder = "json",
       .Timestamp = ts("time"),
       .CIM = CIMSpec{.Models = {"Authentication"},
                      .Map = {{"user", "actor"}, {"src", "ip"}},
                      .Static = {{"app", "orvanel"}}},
       .VRL = JoinLines({"if .fields.event == \"login\" {",
                     "  .fields.action = if .fields.ok == true { \"success\" } else { "
                     "\"failure\" }",
                     "  .fields.dest = .host", "}"})});
  // The snippet removes one pair of enclosing quotes from string values. The length test leaves a
  // lone quote whole, since that one character both starts and ends the string; a quoted abc has
  // length 5 and is sliced to abc.
  out.push_back({.Name = "vector",
                 .Description = "Vector's own log in its JSON format (VECTOR_LOG_FORMAT=json): "
                                "level, message, target and the event's fields",
                 .Decoder = "json",
                 .Timestamp = ts("timestamp"),
                 .VRL = JoinLines({".fields = map_values(.fields) -> |v| {", "  if is_string(v) {",
                               "    s = string!(v)",
                               "    if length(s) >= 2 && starts_with(s, \"\\\"\") && "
                               "ends_with(s, \"\\\"\") { slice!(s, 1, -1) } else { v }",
                               "  } else { v }", "}"})});
  // The component stops at the first colon, so "<Error> executeQuery: Code: 60." gives the
  // component executeQuery and the message "Code: 60.". The braces may be empty, which leaves
  // query_id as an empty text.
  out.push_back(
      {.Name = "clickhouse:server",
       .Description = "ClickHouse server log and error log: thread, query_id, level, component "
                      "and the first line of the message; stack traces stay in _raw",
       .Decoder = "regex",
       .Regex = R"(^(?P<timestamp>\d{4}\.\d{2}\.\d{2} \d{2}:\d{2}:\d{2}\.\d+) \[ (?P<thread>\d+) \] )"
                R"(\{(?P<query_id>[^}]*)\} <(?P<level>\w+)> (?P<component>[^:]*): (?P<message>.*))",
       .Numeric = {"thread"},
       .Timestamp = ts("timestamp", "%Y.%m.%d %H:%M:%S%.f")});
  // Marks the entries in one place, so a new one needs no flag of its own.
  for (auto& st : out) st.Builtin = true;
  return out;
}

}  // namespace orvanel::ingest
