// The destinations command: the chat and paging destinations from the host's
// shell, over the data directory's stores, audited under --as.
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include <absl/time/clock.h>
#include <fmt/format.h>

#include "cmd/orvanel/accounts.h"
#include "cmd/orvanel/cmd.h"
#include "cmd/orvanel/serve.h"
#include "internal/auth/records/audit.h"
#include "internal/destinations/deliver.h"
#include "internal/destinations/destinations.h"
#include "internal/logx/logx.h"
#include "internal/saved/store.h"

namespace orvanel::cmd {

namespace {

// Both usage errors print this text, while destinationsCmd checks the word against its own kWords,
// so a new subcommand has to go into both. The tests compare the wording exactly.
constexpr std::string_view kDestinationSubcommands = "list, show, add, set, test, log, remove";

// Commas and spaces both end a word and empty pieces are dropped: "high, critical" gives high and
// critical, and a text of separators alone gives an empty list.
std::vector<std::string> splitWords(std::string_view text) {
  std::vector<std::string> out;
  std::string piece;
  for (char c : text) {
    if (c == ',' || c == ' ') {
      if (!piece.empty()) out.push_back(std::move(piece));
      // A moved-from string has no guaranteed content, so it is cleared before the next word is
      // gathered.
      piece.clear();
    } else {
      piece += c;
    }
  }
  if (!piece.empty()) out.push_back(std::move(piece));
  return out;
}

std::string join(const std::vector<std::string>& xs, std::string_view sep) {
  std::string out;
  for (const auto& x : xs) out += (out.empty() ? "" : std::string(sep)) + x;
  return out;
}

// Rows of tab-separated cells as columns padded with spaces, two between.
std::string aligned(const std::vector<std::string>& lines) {
  // Two passes: the first cuts the lines into cells and finds the widest cell of each column, the
  // second pads. Widths count runes, not bytes, so an accented letter in one cell doesn't shift
  // the columns after it.
  std::vector<std::vector<std::string>> cells;
  std::vector<size_t> width;
  for (const auto& l : lines) {
    std::vector<std::string> row;
    size_t start = 0;
    // The index runs one past the last character, so the end of the line closes the last cell just
    // as a tab would, and an empty last cell, as in a delivery without an error, still becomes a
    // cell.
    for (size_t i = 0; i <= l.size(); ++i) {
      if (i == l.size() || l[i] == '\t') {
        row.push_back(l.substr(start, i - start));
        start = i + 1;
      }
    }
    for (size_t c = 0; c < row.size(); ++c) {
      if (width.size() <= c) width.push_back(0);
      width[c] = std::max(width[c], base::RuneCount(row[c]));
    }
    cells.push_back(std::move(row));
  }
  std::string out;
  for (const auto& row : cells) {
    std::string line;
    for (size_t c = 0; c < row.size(); ++c) {
      line += row[c];
      // The last cell gets no padding, so lines don't end in blanks. A cell "ops" in a column 6
      // wide gets 6 - 3 + 2 = 5 spaces.
      if (c + 1 < row.size()) line.append(width[c] - base::RuneCount(row[c]) + 2, ' ');
    }
    out += line + "\n";
  }
  return out;
}

// Reads a secret from a file or standard input, so the command line carries only a path. The
// flag's name serves the error text alone.
base::Result<std::string> readSecret(std::string_view flag, const std::string& path) {
  std::string text;
  if (path == "-") {
    text.assign(std::istreambuf_iterator<char>(std::cin), {});
  } else {
    std::ifstream in(path, std::ios::binary);
    if (!in) return base::Failf("--{}: {}: {}", flag, path, base::ErrnoText(errno));
    std::stringstream ss;
    ss << in.rdbuf();
    text = ss.str();
  }
  // Surrounding white space is cut because a text file usually ends in a newline that is no part
  // of the URL, token or key. An empty file gives an empty string, not an error.
  return std::string(base::TrimSpace(text));
}

// Records one attempt, successful or not: OK and Error are both derived from the result, so
// callers log first and return the failure afterwards.
void audit(auth::Audit* log, std::string_view as, std::string_view event, std::string_view target,
           const base::Status& result, std::map<std::string, json::Value> details = {}) {
  auth::AuditEvent ev;
  ev.Event = std::string(event);
  ev.Actor = std::string(as);
  ev.Via = "cli";
  ev.Target = std::string(target);
  ev.OK = result.has_value();
  if (!result) ev.Error = result.error().message();
  ev.Details = std::move(details);
  auth::Log(log, std::move(ev));
}

std::string hostName() {
  // The buffer is zeroed and gethostname is given one byte less than its size, so the text ends in
  // a NUL even if a long name is cut without one.
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

}  // namespace

// Runs in a fixed order: the subcommand word, the flags, the id and the on/off values are checked
// first, so wrong use fails (exit status 2) before the data directory is opened. A change then
// goes through the store, the audit log and the configuration history in that order; a change the
// store refuses is audited but not committed.
base::Status destinationsCmd(const Args& args) {
  if (args.empty()) return base::Fail(usageErr("destinations needs a subcommand: {}", kDestinationSubcommands));
  const std::string& sub = args[0];
  static const std::vector<std::string> kWords = {"list", "show", "add", "set", "test", "log", "remove"};
  if (std::find(kWords.begin(), kWords.end(), sub) == kWords.end()) {
    return base::Fail(usageErr("destinations {}: the subcommands are {}", sub, kDestinationSubcommands));
  }
  // All subcommands share one flag set, so a flag that belongs to another subcommand parses
  // without an error and has no effect.
  FlagSet fs("destinations " + sub);
  std::string* data = fs.String("data", defaultDataDir(), "data directory");
  bool* as_json = fs.Bool("json", false, "print as JSON");
  std::string* as = fs.String("as", "cli", "the account the change is made as");
  std::string* type = fs.String("type", "", "add: slack, teams, pagerduty or chat");
  std::string* name = fs.String("name", "", "add, set: the name");
  std::string* description = fs.String("description", "", "add, set: a description");
  std::string* mode = fs.String("mode", "", "add, set: Slack's webhook or bot");
  std::string* channel = fs.String("channel", "", "add, set: a Slack bot's channel (#name or an id)");
  std::string* api_url =
      fs.String("api-url", "", "add, set: a Slack bot's Web API URL (as https://slack-gov.com/api)");
  std::string* format = fs.String("format", "", "add, set: a chat webhook's slack or text");
  std::string* region = fs.String("region", "", "add, set: PagerDuty's us, eu or custom");
  std::string* endpoint = fs.String("endpoint", "", "add, set: PagerDuty's events URL with --region custom");
  std::string* url_file = fs.String("url-file", "", "add, set: a file holding the webhook URL (- for standard input)");
  std::string* token_file = fs.String("token-file", "", "add, set: a file holding the Slack bot token");
  std::string* key_file = fs.String("key-file", "", "add, set: a file holding PagerDuty's integration key");
  std::string* severities =
      fs.String("severities", "", "add, set: only these severities, comma-separated; all for every one");
  // For this flag and --retries, -1 means not given: apply takes values from 0 up, which leaves 0
  // usable, as in --retries 0 for no try after a failure.
  int64_t* per_minute = fs.Int("per-minute", -1, "add, set: the rate limit, messages a minute");
  int64_t* retries = fs.Int("retries", -1, "add, set: tries after a failure, 0 to 5");
  std::string* follow =
      fs.String("follow", "", "add, set: on or off, follow the inbox items (PagerDuty resolves, Slack threads)");
  std::string* internal =
      fs.String("internal", "", "add, set: on lets the destination reach a private or loopback address");
  std::string* disabled = fs.String("disabled", "", "set: on turns the destination off, off turns it on");
  std::string* status = fs.String("status", "", "log: sent, failed, rate_limited or skipped");
  int64_t* limit = fs.Int("limit", 50, "log: at most this many");
  auto pos = parseMixed(fs, Args(args.begin() + 1, args.end()));
  if (!pos) return std::unexpected(std::move(pos).error());
  std::string id = pos->empty() ? "" : (*pos)[0];
  // list works on the whole store and add gets its id from Create; the others act on one stored
  // destination and can't go on without its id.
  if (sub != "list" && sub != "add" && id.empty()) {
    return base::Fail(usageErr("destinations {} needs a destination id", sub));
  }
  // These on/off flags are strings rather than booleans because set must tell "off" from "not
  // mentioned". The empty default means not mentioned and leaves the stored value as it is.
  if (!follow->empty() && *follow != "on" && *follow != "off") return base::Fail(usageErr("--follow is on or off"));
  if (!disabled->empty() && *disabled != "on" && *disabled != "off") {
    return base::Fail(usageErr("--disabled is on or off"));
  }
  if (!internal->empty() && *internal != "on" && *internal != "off") {
    return base::Fail(usageErr("--internal is on or off"));
  }

  if (sub == "list" || sub == "show" || sub == "log") ORV_CHECK(readsDataDir(*data, "the destinations"));
  auto opened = openStores(*data);
  if (!opened) return std::unexpected(std::move(opened).error());
  // A reference into opened, which therefore has to stay alive until the command returns; the
  // remove branch also reads the searches through opened->state.
  destinations::Store& store = *opened->destinations;
  std::unique_ptr<auth::Audit> log = auth::NewAudit(*data);

  // Only the flags on the command line count, also with an empty value.
  auto apply = [&](destinations::Destination& d) -> base::Status {
    if (fs.IsSet("name")) d.Name = *name;
    if (fs.IsSet("description")) d.Description = *description;
    if (fs.IsSet("mode")) d.Mode = *mode;
    if (fs.IsSet("channel")) d.Channel = *channel;
    if (fs.IsSet("api-url")) d.APIURL = *api_url;
    if (fs.IsSet("format")) d.Format = *format;
    if (fs.IsSet("region")) d.Region = *region;
    if (fs.IsSet("endpoint")) d.Endpoint = *endpoint;
    // ORV_TRY leaves the lambda with the error when a file can't be read. By then d may be partly
    // changed, but both callers return before they hand it to the store.
    if (fs.IsSet("url-file")) d.URL = ORV_TRY(readSecret("url-file", *url_file));
    if (fs.IsSet("token-file")) d.Token = ORV_TRY(readSecret("token-file", *token_file));
    if (fs.IsSet("key-file")) d.RoutingKey = ORV_TRY(readSecret("key-file", *key_file));
    // An empty list stands for all severities, so "all" clears the filter instead of being stored
    // as a word.
    if (fs.IsSet("severities")) d.Severities = *severities == "all" ? std::vector<std::string>{} : splitWords(*severities);
    if (*per_minute >= 0) d.PerMinute = *per_minute;
    if (*retries >= 0) d.Retries = *retries;
    // "on" clears the optional value, going back to the default, and only "off" is stored.
    // Internal below is a plain flag and takes both values directly.
    if (*follow == "on") d.Follow.reset();
    if (*follow == "off") d.Follow = false;
    if (!internal->empty()) d.Internal = *internal == "on";
    if (*disabled == "on") d.Disabled = true;
    if (*disabled == "off") d.Disabled = false;
    return base::kOk;
  };

  if (sub == "list") {
    auto list = store.List();
    if (!list) return std::unexpected(std::move(list).error());
    // One time for the whole list, so the summaries of all rows are taken at the same moment.
    base::Time now = absl::Now();
    if (*as_json) {
      json::Value out = json::Value::NewArray();
      for (const auto& d : *list) {
        // A log that can't be read is summarized as an empty one: the destination is still listed,
        // with no deliveries, and the command goes on.
        auto entries = store.Log(d.ID);
        json::Value row = json::Value::NewObject();
        // The view is printed, not the destination itself: it describes the secret without holding
        // it out, and show builds its output on the same view.
        row.Set("destination", destinations::ToJSON(destinations::MakeView(d)));
        row.Set("stats", json::ToValue(destinations::Summarize(entries ? *entries : std::vector<destinations::Delivery>{}, now)));
        out.Push(std::move(row));
      }
      return printJSONValue(out);
    }
    if (list->empty()) {
      printLine("No destinations. Add one with orvanel destinations add, or under Settings, Chat and paging.");
      return base::kOk;
    }
    // The headings are the first row, so they count toward the column widths like any other cell.
    std::vector<std::string> lines = {"ID\tTYPE\tWHERE\tSEVERITIES\tLAST DAY\tSTATE"};
    for (const auto& d : *list) {
      auto entries = store.Log(d.ID);
      auto s = destinations::Summarize(entries ? *entries : std::vector<destinations::Delivery>{}, now);
      // Messages held back by the rate limit count as failed here: 1 failed and 2 rate-limited
      // read as "3 failed".
      lines.push_back(fmt::format("{}\t{}\t{}\t{}\t{} sent, {} failed\t{}", d.ID, destinations::TypeName(d.Type),
                                  destinations::MakeView(d).Hint, d.Severities.empty() ? "all" : join(d.Severities, ","),
                                  s.Sent, s.Failed + s.RateLimited, d.Disabled ? "off" : "on"));
    }
    writeAll(1, aligned(lines));
    return base::kOk;
  }

  if (sub == "show") {
    auto d = store.Get(id);
    if (!d) return std::unexpected(std::move(d).error());
    destinations::View v = destinations::MakeView(*d);
    if (*as_json) return printJSONValue(destinations::ToJSON(v));
    std::string out = fmt::format("{} ({})\n  type     {}\n  sends to {}\n  secret   {}\n", d->Name, d->ID,
                                  destinations::TypeName(d->Type), v.Target, v.SecretSet ? "set (never shown)" : "not set");
    if (!d->Severities.empty()) out += fmt::format("  routes   {} only\n", join(d->Severities, ", "));
    if (d->Internal) out += "  reaches  private and loopback addresses\n";
    // The stored number counts the tries after a failure, so one is added for the first: 2 retries
    // show as "3 tries".
    out += fmt::format("  limit    {} a minute, {} tries\n  follows  {}\n", d->Rate(), d->RetryCount() + 1,
                       d->Follows() ? "true" : "false");
    writeAll(1, out);
    return base::kOk;
  }

  if (sub == "add") {
    destinations::Destination d;
    d.Type = *type;
    // The type is set above and not in apply, so it is fixed at creation; set ignores --type. A
    // secret file that can't be read ends the command here, before anything is stored or audited.
    ORV_CHECK(apply(d));
    auto made = store.Create(*as, d);
    base::Status result = made ? base::kOk : base::Status(std::unexpected(made.error()));
    // A refused destination has no ID, so the entry's target is then empty, and the name and type
    // come from what was asked for.
    audit(log.get(), *as, "destination.create", made ? made->ID : "", result,
          {{"name", made ? made->Name : d.Name}, {"type", made ? made->Type : d.Type}});
    if (!made) return result;
    // Reached only once the destination is stored, since the history is to record a configuration
    // that exists.
    commitConfig(*data, "destination.create", made->ID);
    printLine(fmt::format("Added {} ({}). Try it: orvanel destinations test {}", made->Name, made->ID, made->ID));
    return base::kOk;
  }

  if (sub == "set") {
    auto d = store.Get(id);
    if (!d) return std::unexpected(std::move(d).error());
    // The store keeps the stored secrets unless a file flag gives new ones.
    d->URL.clear();
    d->Token.clear();
    d->RoutingKey.clear();
    // The order matters: the secrets are cleared first and apply then fills in those a file flag
    // gives. Clearing them afterwards would throw the new ones away, and the store would keep the
    // old.
    ORV_CHECK(apply(*d));
    auto up = store.Update(*as, *d);
    base::Status result = up ? base::kOk : base::Status(std::unexpected(up.error()));
    audit(log.get(), *as, "destination.update", id, result,
          {{"name", up ? up->Name : ""}, {"type", up ? up->Type : ""}});
    if (!up) return result;
    commitConfig(*data, "destination.update", id);
    printLine(fmt::format("Changed {}.", up->Name));
    return base::kOk;
  }

  if (sub == "test") {
    auto d = store.Get(id);
    if (!d) return std::unexpected(std::move(d).error());
    auto sender = destinations::NewSender(&store, std::make_shared<logx::Logger>(std::make_shared<logx::MemorySink>(),
                                                                                  false, logx::Level::kError));
    // The search and its firing exist only in memory and are not saved. The tests send this "info"
    // message to a destination limited to high and critical, and it arrives.
    saved::Search s;
    s.ID = "cli-test";
    s.Title = "Orvanel test message";
    s.Alert = saved::Alert{.Severity = "info"};
    saved::Firing f;
    f.Payload.Alert = "cli-test";
    f.Payload.Title = "Orvanel test message";
    f.Payload.Severity = "info";
    f.Payload.Message = "A test from the command line.";
    // Cuts the time to whole milliseconds.
    f.Payload.FiredAt = absl::FromUnixMillis(absl::ToUnixMillis(absl::Now()));
    f.Payload.Host = hostName();
    // One deadline of 90 seconds is given to the whole call, not one to each try.
    base::Context ctx = base::Context::Background().WithTimeout(std::chrono::seconds(90));
    destinations::Sent r = sender->Test(ctx, *as, *d, s, saved::Action{}, f);
    // Only "sent" is a success; a test that was skipped or rate-limited fails the command too.
    // Nothing is committed to the history, as a test changes no configuration.
    base::Status result = r.Status == "sent" ? base::kOk : base::Status(base::Fail(r.Error));
    audit(log.get(), *as, "destination.test", id, result, {{"attempts", r.Attempts}, {"code", r.Code}});
    if (!result) return base::Failf("{}: {} ({} {})", d->Name, r.Error, r.Attempts, r.Attempts == 1 ? "try" : "tries");
    printLine(fmt::format("Sent a test to {} ({}, {} {}).", destinations::Target(*d), r.Code, r.Attempts,
                          r.Attempts == 1 ? "try" : "tries"));
    return base::kOk;
  }

  if (sub == "log") {
    // Looked up first so that an unknown id is reported as such and not taken for a destination
    // with an empty log.
    if (auto d = store.Get(id); !d) return std::unexpected(std::move(d).error());
    auto entries = store.Log(id);
    if (!entries) return std::unexpected(std::move(entries).error());
    std::vector<destinations::Delivery> kept;
    for (const auto& e : *entries) {
      // Filtered before it is counted, so --limit applies to the entries shown: with --status
      // failed --limit 2, sent entries are passed over until two failures are found.
      if (!status->empty() && e.Status != *status) continue;
      kept.push_back(e);
      if (static_cast<int64_t>(kept.size()) >= *limit) break;
    }
    if (*as_json) return printJSONValue(kept);
    std::vector<std::string> lines = {"TIME\tKIND\tALERT\tSTATUS\tTRIES\tCODE\tERROR"};
    for (const auto& e : kept) {
      lines.push_back(fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}", absl::FormatTime("%Y-%m-%d %H:%M:%S", e.At, absl::UTCTimeZone()),
                                  e.Kind, e.Alert, e.Status, e.Attempts, e.Code, e.Error));
    }
    writeAll(1, aligned(lines));
    return base::kOk;
  }

  // remove
  if (auto searches = saved::ReadSearches(*opened->state)) {
    // A destination still used by an alert is kept, as its removal would leave the alert's action
    // pointing at nothing. The IDs gathered here tell the user which alerts to change.
    std::vector<std::string> users;
    for (const auto& s : *searches) {
      if (!s.Alert) continue;
      for (const auto& a : s.Alert->Actions) {
        // The id alone is not enough: only an action whose type is one of the destination types
        // counts as a use.
        bool dest_type = std::find(destinations::Types.begin(), destinations::Types.end(), a.Type) !=
                         destinations::Types.end();
        if (dest_type && a.Destination == id) {
          users.push_back(s.ID);
          // One matching action is enough; stopping here names a search once even if two of its
          // actions send to the same destination.
          break;
        }
      }
    }
    if (!users.empty()) {
      return base::Failf(
          "{} is in use by {}: take it off them first (the alert editor, or Settings, Chat and paging, Delete, which "
          "offers to)",
          id, join(users, ", "));
    }
  }
  // The result is audited either way, and the history gets its commit only after a real removal.
  base::Status result = store.Delete(id);
  audit(log.get(), *as, "destination.delete", id, result);
  if (!result) return result;
  commitConfig(*data, "destination.delete", id);
  printLine(fmt::format("Removed {}.", id));
  return base::kOk;
}

}  // namespace orvanel::cmd
