/*
 * Checks the settings of inputs and derives the names and addresses they use. Validate looks at
 * one input: first its id, then through ValidateKind what its type requires, then the options that
 * fit only some types. ValidateAll runs it for the inputs in turn and looks for clashes between
 * them, with Listener, HECUpstream and InputComponent supplying the keys. Checking stops at the
 * first error, which becomes the returned status. Only SetDefaults changes an input.
 */
#include "internal/ingest/input.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/ingest/component.h"
#include "internal/ingest/pattern.h"

namespace orvanel::ingest {

namespace {

bool Lower(char c) { return c >= 'a' && c <= 'z'; }
bool Digit(char c) { return c >= '0' && c <= '9'; }

// ^[a-z0-9][a-z0-9_-]{0,62}$
bool ValidID(std::string_view s) {
  // The empty test comes first because s[0] is read next. The limit of 63 is the first character
  // plus up to 62 more.
  if (s.empty() || s.size() > 63 || !(Lower(s[0]) || Digit(s[0]))) return false;
  return std::all_of(s.begin() + 1, s.end(),
                     [](char c) { return Lower(c) || Digit(c) || c == '_' || c == '-'; });
}

// ^[a-z0-9_][a-z0-9_-]{0,62}$
bool ValidIndex(std::string_view s) {
  if (s.empty() || s.size() > 63 || !(Lower(s[0]) || Digit(s[0]) || s[0] == '_')) return false;
  return std::all_of(s.begin() + 1, s.end(),
                     [](char c) { return Lower(c) || Digit(c) || c == '_' || c == '-'; });
}

// ^[A-Za-z0-9:_.@\\-]{1,255}$
bool ValidUnit(std::string_view s) {
  if (s.empty() || s.size() > 255) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return Lower(c) || (c >= 'A' && c <= 'Z') || Digit(c) || c == ':' || c == '_' || c == '.' ||
           c == '@' || c == '\\' || c == '-';
  });
}

// ^[a-z0-9][a-z0-9-]{0,62}/[a-z0-9][a-z0-9_-]{0,62}$
bool ValidConnector(std::string_view s) {
  // Splits at the first slash; a further one falls into name, where ValidID refuses it, so "a/b/c"
  // fails. Unlike the name, the app part may not contain "_".
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view app = s.substr(0, slash);
  std::string_view name = s.substr(slash + 1);
  if (app.empty() || app.size() > 63 || !(Lower(app[0]) || Digit(app[0]))) return false;
  if (!std::all_of(app.begin() + 1, app.end(),
                   [](char c) { return Lower(c) || Digit(c) || c == '-'; })) {
    return false;
  }
  return ValidID(name);
}

bool Listens(std::string_view type) {
  // The types listed here must have a port in ValidateKind and compete for an address in
  // ValidateAll, so Listener needs a branch for each of them.
  return type == "syslog" || type == "tcp" || type == "udp" || type == "hec" || type == "http";
}

std::string BindOr(const Input& in) { return in.Bind.empty() ? "0.0.0.0" : in.Bind; }

base::Status ValidateKind(const Input& in) {
  const std::string& t = in.Type;
  if (Listens(t)) {
    if (in.Port < 1 || in.Port > 65535) {
      return base::Failf("input {}: port must be between 1 and 65535", in.ID);
    }
  } else if (t == "file") {
    if (in.Path.empty()) return base::Failf("input {}: file inputs need a path", in.ID);
    if (!in.Multiline.empty()) {
      if (auto re = CompilePattern(in.Multiline); !re) {
        return base::Failf("input {}: bad multiline pattern: {}", in.ID, re.error().message());
      }
    }
  } else if (t == "journald") {
    for (const auto& u : in.Units) {
      if (!ValidUnit(u)) return base::Failf("input {}: bad unit name {}", in.ID, base::Quote(u));
    }
  } else if (t == "connector") {
    if (!ValidConnector(in.Connector)) {
      return base::Failf("input {}: connector {} is app/name", in.ID, base::Quote(in.Connector));
    }
    if (in.Port != 0 || !in.Path.empty() || !in.HTTPPath.empty() || !in.Tokens.empty() ||
        !in.Token.empty()) {
      return base::Failf("input {}: a connector input has no port, path or tokens", in.ID);
    }
  } else {
    return base::Failf("input {}: unknown type {}", in.ID, base::Quote(t));
  }
  return base::kOk;
}

}  // namespace

int64_t HECInternalPort(int64_t port) {
  // Moves up by the offset unless that would pass 65535, and otherwise down by the same amount, so
  // a high port does not leave the valid range at the top. A sum of exactly 65535 is still used.
  return port + kHECPortOffset > 65535 ? port - kHECPortOffset : port + kHECPortOffset;
}

bool ReservedIndex(std::string_view index) {
  return std::find(kReservedIndexes.begin(), kReservedIndexes.end(), index) !=
         kReservedIndexes.end();
}

base::Status Input::Validate() const {
  // Checked first, and quoted in its message, because the later messages print the id as it is.
  if (!ValidID(ID)) {
    return base::Failf(
        "input id {} must be lower-case letters, digits, '-' or '_' and start with a letter or "
        "digit",
        base::Quote(ID));
  }
  // Past this point the type is a known one and a listening input has a port in range.
  ORV_CHECK(ValidateKind(*this));
  if (!Units.empty() && Type != "journald") {
    return base::Failf("input {}: units only apply to journald inputs", ID);
  }
  if (Type == "syslog") {
    if (!Protocol.empty() && Protocol != "udp" && Protocol != "tcp") {
      return base::Failf("input {}: syslog protocol must be udp or tcp", ID);
    }
  } else if (!Protocol.empty()) {
    return base::Failf("input {}: protocol only applies to syslog inputs", ID);
  }
  // An empty syslog protocol passes the check above but counts as udp, so TLS over syslog needs
  // tcp spelled out.
  if (TLS && !TLSCapable()) {
    return base::Failf("input {}: TLS needs a TCP listener (syslog over tcp, tcp, hec or http)",
                       ID);
  }
  if (Type == "hec") {
    // Either the single Token or one entry in Tokens is enough. Names have to be unique only
    // within this input.
    if (Token.empty() && Tokens.empty()) {
      return base::Failf("input {}: HEC inputs need a token", ID);
    }
    std::set<std::string_view> names;
    for (const auto& t : Tokens) {
      if (auto st = t.Validate(); !st) return base::Wrapf(st.error(), "input {}", ID);
      if (!names.insert(t.Name).second) {
        return base::Failf("input {}: two tokens named {}", ID, t.Name);
      }
    }
  } else if (!Tokens.empty()) {
    return base::Failf("input {}: tokens only apply to HEC inputs", ID);
  }
  if (!HostFrom.empty()) {
    if (HostFrom != "ip" && HostFrom != "dns") {
      return base::Failf("input {}: host-from must be ip or dns", ID);
    }
    if (!IsSocket()) {
      return base::Failf("input {}: host-from only applies to syslog, tcp and udp inputs", ID);
    }
  }
  if (!Decoding.empty() && Decoding != "text" && Decoding != "json" && Decoding != "ndjson") {
    return base::Failf("input {}: decoding must be text, json or ndjson", ID);
  }
  if (!Index.empty() && !ValidIndex(Index)) {
    return base::Failf("input {}: index {} must be lower-case letters, digits, '-' or '_'", ID,
                       base::Quote(Index));
  }
  return base::kOk;
}

base::Status ValidateAll(const std::vector<Input>& inputs) {
  // The sets and maps hold views into inputs, which stays unchanged during the call. Derived keys
  // are stored as strings, since nothing else would keep their text alive.
  std::set<std::string_view> ids;
  std::map<std::string, std::string_view> components;  // component name -> id
  std::map<std::string, std::string_view> listeners;   // key -> id
  struct Holder {
    std::string_view input, token;
  };
  std::map<std::string, Holder> secret_keys;
  for (const auto& in : inputs) {
    ORV_CHECK(in.Validate());
    if (!ids.insert(in.ID).second) return base::Failf("duplicate input id {}", base::Quote(in.ID));
    // Vector names components after the id reduced to [a-z0-9_]: "web-in"
    // and "web_in" would be one source, the later replacing the earlier.
    auto [c, fresh] = components.emplace(InputComponent(in.ID), in.ID);
    // emplace leaves the first entry in place, so c->second is the earlier input and the message
    // can name both.
    if (!fresh) {
      return base::Failf(
          "inputs {} and {} both make the Vector component {}; rename one of them", c->second,
          in.ID, c->first);
    }
    // Disabled inputs have had their id and component name checked by now but claim no address or
    // secret key, so a disabled input may share a port with an enabled one.
    if (!in.Enabled) continue;
    if (Listens(in.Type)) {
      std::vector<std::string> keys{in.Listener()};
      if (in.Type == "hec") keys.push_back(in.HECUpstream() + "/tcp");
      for (auto& key : keys) {
        auto [it, added] = listeners.emplace(key, in.ID);
        if (!added) {
          return base::Failf("inputs {} and {} both listen on {}", it->second, in.ID, key);
        }
      }
    }
    if (in.Type == "hec") {
      // One key in Vector's secrets holds one secret: a second token under
      // the same key would overwrite the first, and its senders be refused.
      for (const auto& t : in.Tokens) {
        auto [it, added] = secret_keys.emplace(t.SecretKey(in.ID), Holder{in.ID, t.Name});
        if (!added) {
          return base::Failf(
              "input {} token {} and input {} token {} both keep their secret under {} in "
              "Vector's secrets; rename one of the tokens",
              it->second.input, it->second.token, in.ID, t.Name, it->first);
        }
      }
    }
  }
  return base::kOk;
}

std::string Input::Listener() const {
  if (Type == "syslog") {
    return fmt::format("{}:{}/{}", BindOr(*this), Port, Protocol.empty() ? "udp" : Protocol);
  }
  if (Type == "udp") return fmt::format("{}:{}/udp", BindOr(*this), Port);
  if (Type == "tcp" || Type == "hec" || Type == "http") {
    return fmt::format("{}:{}/tcp", BindOr(*this), Port);
  }
  if (Type == "file") return Path;
  if (Type == "journald") {
    // Without units the name stands alone; units a and b give "journald:a,b".
    if (Units.empty()) return "journald";
    std::string out = "journald:";
    for (size_t i = 0; i < Units.size(); ++i) {
      if (i > 0) out += ",";
      out += Units[i];
    }
    return out;
  }
  return "";
}

std::string Input::HECUpstream() const {
  return fmt::format("127.0.0.1:{}", HECInternalPort(Port));
}

std::string Input::DefaultSource() const {
  if (!Source.empty()) return Source;
  // A file input gets an empty default, while a tcp input on port 5140 gets "tcp:5140".
  if (Type == "file") return "";
  if (Type == "journald") return "journald";
  return fmt::format("{}:{}", Type, Port);
}

bool Input::IsSocket() const { return Type == "syslog" || Type == "tcp" || Type == "udp"; }

bool Input::TLSCapable() const {
  return Type == "hec" || Type == "tcp" || Type == "http" ||
         (Type == "syslog" && Protocol == "tcp");
}

void Input::SetDefaults() {
  // A sourcetype already set is kept. Types other than the two below stay without one, so callers
  // must expect it to be empty.
  if (!Sourcetype.empty()) return;
  if (Type == "syslog") Sourcetype = "syslog";
  if (Type == "journald") Sourcetype = "journald";
}

}  // namespace orvanel::ingest
