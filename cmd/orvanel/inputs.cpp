// The inputs command: list, add, show, remove, enable and disable inputs and
// an event-collector input's tokens in the data directory, without the
// engine. Changes are only stored; Vector takes them at `vector apply`.
#include <absl/time/clock.h>

#include "cmd/orvanel/accounts.h"
#include "cmd/orvanel/inputs.h"
#include "cmd/orvanel/serve.h"
#include "internal/base/text.h"
#include "internal/ingest/addresses.h"

namespace orvanel::cmd {

// Ends the replies to changes made here, since a stored change has no effect on Vector until that
// command is run.
constexpr std::string_view kApplyHint = "run `orvanel vector apply` to update Vector";

std::string joinTypes() {
  std::string out;
  for (auto t : ingest::InputTypes) {
    if (!out.empty()) out += ", ";
    out += t;
  }
  return out;
}

std::vector<std::string> splitTrimmed(std::string_view s) {
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    size_t c = s.find(',', at);
    // After a trailing comma at equals the length of s, which substr still allows, and the part is
    // empty and dropped.
    auto part = base::TrimSpace(s.substr(at, c == std::string_view::npos ? std::string_view::npos : c - at));
    if (!part.empty()) out.emplace_back(part);
    if (c == std::string_view::npos) break;
    at = c + 1;
  }
  return out;
}

namespace {

// Goes to standard error, so that warnings stay out of output that is piped on.
void printErr(std::string_view s) { writeAll(2, s); }

// Builds an input from the flags and stores it. Only --id and --type are required here; the other
// values go to AddInput as given, and whatever error it returns ends the command.
base::Status inputsAdd(const Args& args) {
  FlagSet fs("inputs add");
  auto* data = fs.String("data", defaultDataDir(), "data directory");
  auto* type = fs.String("type", "", "syslog, tcp, udp, hec, http, file or journald");
  auto* id = fs.String("id", "", "input id (lower-case slug)");
  auto* bind = fs.String("bind", "", "listen address (default 0.0.0.0)");
  auto* port = fs.Int("port", 0, "listen port");
  auto* protocol = fs.String("protocol", "", "syslog only: udp (default) or tcp");
  auto* tls = fs.Bool("tls", false, "syslog over tcp, tcp, hec, http: the listener speaks TLS with the host's certificate");
  auto* path = fs.String("path", "", "file glob (file inputs)");
  auto* multiline = fs.String("multiline", "", "regex that starts a new event (file inputs)");
  auto* units = fs.String("units", "", "comma-separated systemd units to read (journald inputs); default the whole journal");
  auto* http_path = fs.String("http-path", "", "URL path (http inputs, default /)");
  auto* decoding = fs.String("decoding", "", "text (default), json or ndjson");
  auto* index = fs.String("index", "", "default index (default main)");
  auto* sourcetype = fs.String("sourcetype", "", "default sourcetype");
  auto* host = fs.String("host", "", "fixed host for every event");
  auto* host_from = fs.String("host-from", "", "syslog, tcp, udp: name events after the sender's ip (default) or its dns name");
  auto* source = fs.String("source", "", "default source");
  auto* disabled = fs.Bool("disabled", false, "create the input disabled");
  ORV_TRY(fs.Parse(args));
  if (id->empty()) return base::Fail("--id is required");
  if (type->empty()) return base::Failf("--type is required (one of {})", joinTypes());
  ingest::Input in;
  in.ID = *id;
  in.Type = *type;
  in.Enabled = !*disabled;
  in.Bind = *bind;
  in.Port = *port;
  in.Protocol = *protocol;
  in.TLS = *tls;
  in.Path = *path;
  in.Multiline = *multiline;
  // An empty flag gives an empty list, which stands for the whole journal.
  in.Units = splitTrimmed(*units);
  in.HTTPPath = *http_path;
  in.Decoding = *decoding;
  in.Index = *index;
  in.Sourcetype = *sourcetype;
  in.Host = *host;
  in.HostFrom = *host_from;
  in.Source = *source;
  // Kept outside the block below because the secret is printed at the very end, once the input has
  // been stored.
  std::string secret;
  // An event-collector input starts with one token named "default", so that it can be used at
  // once.
  if (in.Type == "hec") {
    auto t = in.AddToken({.Name = "default"});
    if (!t) return std::unexpected(std::move(t).error());
    secret = t->Secret;
  }
  // The defaults are filled in before the lookup below, so that they too bring a warning if no
  // such sourcetype is defined.
  if (in.Sourcetype.empty() && in.Type == "syslog") in.Sourcetype = "syslog";
  if (in.Sourcetype.empty() && in.Type == "journald") in.Sourcetype = "journald";
  auto opened = openStore(*data);
  if (!opened) return std::unexpected(std::move(opened).error());
  auto& store = **opened;
  if (!in.Sourcetype.empty() && !store.Sourcetype(in.Sourcetype)) {
    // A warning and not an error: the input is added all the same.
    printErr(fmt::format("warning: sourcetype {} is not defined; events will keep the name but get no index-time parsing\n",
                         base::Quote(in.Sourcetype)));
  }
  // Returns on failure, so commitConfig and the lines showing the secret are reached only for an
  // input that is stored.
  ORV_TRY(store.AddInput(in));
  commitConfig(*data, "input.create", in.ID);
  printLine(fmt::format("added input {} ({} on {})", in.ID, in.Type, in.Listener()));
  if (in.Type == "hec") {
    printLine(fmt::format("HEC token {}: {}", base::Quote("default"), secret));
    // Doubled braces are how fmt writes a literal brace; the single pairs are filled with the
    // secret and the port.
    printLine(fmt::format("send with: curl -H \"Authorization: Splunk {}\" -d '{{\"event\":\"hello\",\"sourcetype\":\"syslog\"}}' "
                          "http://<host>:{}/services/collector/event",
                          secret, in.Port));
    printLine("more tokens, each with its own index and sourcetype: orvanel inputs tokens add " + in.ID +
              " --name <team> --index <index>");
  }
  printLine(kApplyHint);
  return base::kOk;
}

// Printed when the subcommand is missing or unknown and when the number of arguments is wrong.
constexpr std::string_view kTokensUsage =
    "usage: orvanel inputs tokens list <input> | add <input> --name <name> [--index I] [--sourcetype S] [--source S] "
    "[--host H] [--indexes a,b] [--expires RFC3339 | --ttl 720h] | enable|disable|rm <input> <name> | reset <input>";

// Manages the tokens of one event-collector input. Except for reset, it loads the input, works on
// its token list and, for a change, stores the whole input again with UpdateInput.
base::Status inputsTokens(const Args& args) {
  if (args.empty()) return base::Fail(std::string(kTokensUsage));
  const std::string sub = args[0];
  FlagSet fs("inputs tokens " + sub);
  auto* data = fs.String("data", defaultDataDir(), "data directory");
  auto* name = fs.String("name", "", "the token's name (lowercase, digits, _ and -)");
  auto* index = fs.String("index", "", "default index for the token's events");
  auto* sourcetype = fs.String("sourcetype", "", "default sourcetype");
  auto* source = fs.String("source", "", "default source");
  auto* host = fs.String("host", "", "fixed host for every event the token sends");
  auto* indexes = fs.String("indexes", "", "comma-separated indexes the token may write to (default: any)");
  auto* expires = fs.String("expires", "", "when the token stops being accepted, RFC 3339");
  auto* ttl = fs.Duration("ttl", std::chrono::nanoseconds(0), "how long the token is accepted from now, e.g. 720h");
  auto pos = parseMixed(fs, Args(args.begin() + 1, args.end()));
  if (!pos) return std::unexpected(std::move(pos).error());
  // How many arguments the subcommand takes: the input alone, or the input and a token's name.
  // Zero marks an unknown subcommand. The test below makes both accesses to pos further down
  // valid.
  size_t want = (sub == "list" || sub == "add" || sub == "reset") ? 1 : (sub == "enable" || sub == "disable" || sub == "rm") ? 2 : 0;
  if (want == 0 || pos->size() != want) return base::Fail(std::string(kTokensUsage));
  // Every token belongs to an input that is there: none without a directory.
  ORV_CHECK(readsDataDir(*data, "the inputs"));
  auto opened = openStore(*data);
  if (!opened) return std::unexpected(std::move(opened).error());
  auto& store = **opened;
  const std::string& id = (*pos)[0];
  // Handled before the input is loaded, because ResetTokens needs only the id and replaces and
  // stores the tokens itself.
  if (sub == "reset") {
    auto t = store.ResetTokens(id);
    if (!t) return std::unexpected(std::move(t).error());
    commitConfig(*data, "hec.token.update", id);
    writeAll(1, fmt::format("replaced every token of input {} with a new token {}\n", id, "default"));
    writeAll(1, fmt::format("its secret (shown once): {}\n", t->Secret));
    printLine("run `orvanel vector apply` to update Vector; senders need the new secret");
    return base::kOk;
  }
  auto in = store.Input(id);
  if (!in) return std::unexpected(std::move(in).error());
  // The later subcommands work on the token list, so an input of another type is refused here for
  // all of them.
  if (in->Type != "hec") return base::Failf("input {} is not a HEC input", id);
  if (sub == "list") {
    constexpr auto kRow = "{:<20} {:<8} {:<12} {:<16} {:<20} {}\n";
    std::string out = fmt::format(kRow, "NAME", "ENABLED", "INDEX", "SOURCETYPE", "EXPIRES", "MAY WRITE TO");
    auto now = absl::Now();
    for (const auto& t : in->Tokens) {
      std::string exp = "never";
      // A token counts as expired from the very second of its expiry time on.
      if (t.Expires) exp = base::FormatRFC3339(*t.Expires) + (now >= *t.Expires ? " (expired)" : "");
      std::string may = "any index";
      // No list means no limit. With one, the names are joined by commas: main and web print as
      // "main,web".
      if (t.Indexes) {
        may.clear();
        for (const auto& i : *t.Indexes) may += (may.empty() ? "" : ",") + i;
      }
      out += fmt::format(kRow, t.Name, t.Enabled ? "yes" : "no", t.Index.empty() ? "-" : t.Index,
                         t.Sourcetype.empty() ? "-" : t.Sourcetype, exp, may);
    }
    writeAll(1, out);
    return base::kOk;
  }
  if (sub == "add") {
    if (name->empty()) return base::Fail("--name is required");
    ingest::HECToken t{.Name = *name, .Index = *index, .Sourcetype = *sourcetype, .Source = *source, .Host = *host};
    if (!indexes->empty()) {
      auto list = splitTrimmed(*indexes);
      if (!list.empty()) t.Indexes = list;
    }
    // --expires wins when both flags are given; --ttl is then not looked at. With neither, the
    // token never expires.
    if (!expires->empty()) {
      auto at = base::ParseRFC3339(*expires);
      if (!at) return base::Fail(base::Error("--expires: " + at.error().message()));
      t.Expires = *at;
    } else if (*ttl > std::chrono::nanoseconds(0)) {
      // Going through Unix seconds drops the fraction, so the stored time is a whole second.
      t.Expires = absl::FromUnixSeconds(absl::ToUnixSeconds(absl::Now() + absl::FromChrono(*ttl)));
    }
    auto made = in->AddToken(t);
    if (!made) return std::unexpected(std::move(made).error());
    // AddToken has changed only the loaded input; this call stores it. The secret is printed after
    // it, so that nobody is handed one that was not saved.
    ORV_TRY(store.UpdateInput(*in));
    commitConfig(*data, "hec.token.create", id);
    writeAll(1, fmt::format("added token {} to input {}\n", made->Name, id));
    writeAll(1, fmt::format("its secret (shown once): {}\n", made->Secret));
    printLine(fmt::format("send with: curl -H \"Authorization: Splunk {}\" -d '{{\"event\":\"hello\"}}' "
                          "http://<host>:{}/services/collector/event",
                          made->Secret, in->Port));
    printLine(kApplyHint);
    return base::kOk;
  }
  const std::string& tname = (*pos)[1];
  std::string done;
  if (sub == "rm") {
    ORV_TRY(in->RemoveToken(tname));
    ORV_TRY(store.UpdateInput(*in));
    commitConfig(*data, "hec.token.delete", id);
    done = "removed";
  } else {
    // Looked up by hand to get the token itself, whose flag is then changed in place.
    auto it = std::find_if(in->Tokens.begin(), in->Tokens.end(), [&](const auto& t) { return t.Name == tname; });
    if (it == in->Tokens.end()) return base::Failf("input {} has no token named {}", id, tname);
    // Only enable and disable get this far, so whatever is not enable means disable.
    it->Enabled = sub == "enable";
    ORV_TRY(store.UpdateInput(*in));
    commitConfig(*data, "hec.token.update", id);
    // Forms "enabled" or "disabled" for the line below.
    done = sub + "d";
  }
  writeAll(1, fmt::format("{} token {} of input {}\n", done, tname, id));
  printLine(kApplyHint);
  return base::kOk;
}

}  // namespace

// Sends add and tokens to functions with flags of their own and handles the other five here. Reads
// print and return early; changes go to the store first and to commitConfig after it, so a change
// that failed is never committed.
base::Status inputsCmd(const Args& args) {
  if (args.empty()) return base::Fail("inputs needs a subcommand: list, add, show, rm, enable, disable, tokens");
  const std::string& sub = args[0];
  Args rest(args.begin() + 1, args.end());
  if (sub == "add") return inputsAdd(rest);
  if (sub == "tokens") return inputsTokens(rest);
  // Unknown names are refused before a flag is parsed or the store is opened. The end of the
  // function relies on this, as it takes what is left for enable or disable.
  if (sub != "list" && sub != "show" && sub != "rm" && sub != "enable" && sub != "disable") {
    return base::Failf("unknown inputs subcommand {}", base::Quote(sub));
  }
  FlagSet fs("inputs " + sub);
  auto* data = fs.String("data", defaultDataDir(), "data directory");
  Args pos;
  // list takes only flags, while the others need an id that may stand before or after them.
  if (sub == "list") {
    ORV_TRY(fs.Parse(rest));
  } else {
    auto p = parseMixed(fs, rest);
    if (!p) return std::unexpected(std::move(p).error());
    pos = *p;
  }
  if (sub == "list" || sub == "show") ORV_CHECK(readsDataDir(*data, "the inputs"));
  auto opened = openStore(*data);
  if (!opened) return std::unexpected(std::move(opened).error());
  auto& store = **opened;
  if (sub == "list") {
    // The table shows no secrets, so the inputs are read sealed, as for show below.
    auto inputs = ingest::InputsSealed(store);
    if (!inputs) return std::unexpected(std::move(inputs).error());
    if (inputs->empty()) {
      printLine("no inputs configured; add one with: orvanel inputs add --type hec --id hec --port 8088");
      return base::kOk;
    }
    constexpr auto kRow = "{:<16} {:<9} {:<8} {:<28} {:<10} {:<16} {}\n";
    std::string out = fmt::format(kRow, "ID", "TYPE", "ENABLED", "LISTENER", "INDEX", "SOURCETYPE", "HOST");
    // An index left empty is shown as main, the default it stands for; other empty fields show a
    // dash.
    for (const auto& in : *inputs) {
      out += fmt::format(kRow, in.ID, in.Type, in.Enabled ? "yes" : "no", in.Listener(),
                         in.Index.empty() ? "main" : in.Index, in.Sourcetype.empty() ? "-" : in.Sourcetype,
                         in.Host.empty() ? "-" : in.Host);
    }
    writeAll(1, out);
    return base::kOk;
  }
  if (pos.size() != 1) {
    if (sub == "show") return base::Fail("usage: orvanel inputs show <id>");
    return base::Failf("usage: orvanel inputs {} <id>", sub);
  }
  const std::string& id = pos[0];
  if (sub == "show") {
    // Shown without its secrets, so read without opening them.
    auto inputs = ingest::InputsSealed(store);
    if (!inputs) return std::unexpected(std::move(inputs).error());
    for (const auto& in : *inputs) {
      // Public() gives the form of the input that is meant for display, which is what gets printed
      // and not the record itself.
      if (in.ID == id) return printJSONValue(in.Public());
    }
    return base::Failf("no input named {}", base::Quote(id));
  }
  if (sub == "rm") {
    ORV_TRY(store.RemoveInput(id));
    commitConfig(*data, "input.delete", id);
    printLine(fmt::format("removed input {}; run `orvanel vector apply` to update Vector", id));
    return base::kOk;
  }
  // Loads the input, changes the one flag and stores it whole, so its other settings stay as they
  // were.
  auto in = store.Input(id);
  if (!in) return std::unexpected(std::move(in).error());
  in->Enabled = sub == "enable";
  ORV_TRY(store.UpdateInput(*in));
  commitConfig(*data, "input.update", id);
  printLine(fmt::format("input {} {}d; run `orvanel vector apply` to update Vector", id, sub));
  return base::kOk;
}

}  // namespace orvanel::cmd
