// The inbox command: read and triage the alert inbox at the host's shell,
// without the engine. It opens its own inbox store with no notice hook, so
// its changes tell nobody.
#include <fcntl.h>
#include <unistd.h>

#include <absl/time/clock.h>

#include "cmd/orvanel/accounts.h"
#include "cmd/orvanel/serve.h"
#include "internal/auth/records/audit.h"
#include "internal/auth/store.h"
#include "internal/base/number.h"
#include "internal/base/text.h"
#include "internal/inbox/case.h"
#include "internal/inbox/change.h"
#include "internal/inbox/export.h"
#include "internal/inbox/metrics.h"
#include "internal/inbox/query.h"
#include "internal/inbox/settings.h"
#include "internal/inbox/store.h"

namespace orvanel::cmd {

// Defined in inputs.cpp. The declaration has to stay outside the unnamed namespace below, because
// inside it the name would mean a separate function of this file alone, which has no body.
std::vector<std::string> splitTrimmed(std::string_view s);

namespace {

// Both usage errors of inboxCmd print this text, and inbox_test.cpp spells it out, so a new
// subcommand has to be added here and in the test.
constexpr std::string_view kSubcommands =
    "list, show, assign, status, comment, tag, snooze, metrics, cases, export, settings, sweep";

// The flags of every inbox subcommand, as the pointers the FlagSet gave out. They hold what the
// user typed only after parseMixed has run, so nothing may read through them before that. Zero and
// the empty string double as "not given" for the settings flags.
struct inboxFlags {
  std::string* data;
  bool* json;
  std::string* as;
  std::string* status;
  std::string* severity;
  std::string* assignee;
  std::string* rule;
  std::string* q;
  int64_t* limit;
  std::string* note;
  bool* remove;
  int64_t* days;
  std::string* format;
  std::string* out;
  int64_t* retention;
  int64_t* caseRetention;
  int64_t* maxOpen;
  std::string* email;
};

// One set of flags serves all subcommands, so a flag that a subcommand has no use for is accepted
// and has no effect there. The initialisers fill inboxFlags by position: their order must be that
// of its fields, since two swapped flags of the same type would still compile and quietly trade
// meanings.
inboxFlags defineFlags(FlagSet& fs) {
  return {
      fs.String("data", defaultDataDir(), "data directory"),
      fs.Bool("json", false, "print as JSON"),
      fs.String("as", "cli", "the account the change is made as"),
      fs.String("status", "open", "list: statuses, comma-separated; open, closed and all stand for theirs"),
      fs.String("severity", "", "list: severities, comma-separated"),
      fs.String("assignee", "", "list: an account, role:<name>, or none"),
      fs.String("rule", "", "list: a rule's saved search id"),
      fs.String("q", "", "list: text to match"),
      fs.Int("limit", 50, "list: at most this many"),
      fs.String("note", "", "status: the resolution note"),
      fs.Bool("remove", false, "tag: take the tags off"),
      fs.Int("days", 30, "metrics: the window in days"),
      fs.String("format", "md", "export: md or pdf"),
      fs.String("out", "", "export: the file to write; standard output when empty"),
      fs.Int("retention-days", 0, "settings: keep closed items this many days"),
      fs.Int("case-retention-days", 0, "settings: keep closed cases this many days"),
      fs.Int("max-open", 0, "settings: the ceiling on open items"),
      fs.String("email", "", "settings: on or off, notifications by email too"),
  };
}

// Seconds as 1h0m0s, 1m30s or 45s; "-" for none.
std::string secs(double seconds) {
  // Zero stands for no measurement and prints as a dash. A positive value under one second passes
  // this test and prints as 0s.
  if (seconds <= 0) return "-";
  auto n = static_cast<int64_t>(seconds);
  // The fraction is already dropped. 5400 gives h = 1, m = 90 % 60 = 30 and sec = 0, printed as
  // 1h30m0s; 90 gives h = 0, m = 1 and sec = 30, printed as 1m30s.
  int64_t h = n / 3600, m = n / 60 % 60, sec = n % 60;
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, sec);
  if (m > 0) return fmt::format("{}m{}s", m, sec);
  return fmt::format("{}s", sec);
}

// Prints v as JSON indented by two blanks.
template <typename T>
base::Status printJSON(const T& v) {
  json::EncodeOptions opts;
  opts.indent = "  ";
  auto text = json::Marshal(v, opts);
  if (!text) return base::Fail(std::move(text).error());
  printLine(*text);
  return base::kOk;
}

// Shortens s to fit a table column of n. It counts bytes and gives up the last one for the
// ellipsis, so with n = 34 a longer title keeps its first 33 bytes and the sign that follows takes
// the 34th column. n must be at least 1, or n - 1 would wrap around.
std::string cut(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  return std::string(s.substr(0, n - 1)) + "…";
}

// Reads the item number from the first argument, with or without one leading #, so "#7" and "7"
// both give 7. No argument at all is treated as an empty string and refused.
base::Result<int64_t> itemNumber(const Args& pos) {
  std::string_view s = pos.empty() ? std::string_view() : std::string_view(pos[0]);
  std::string_view digits = s.starts_with("#") ? s.substr(1) : s;
  auto n = base::ParseInt(digits);
  // The digit test stands beside ParseInt so that a sign is refused whatever ParseInt makes of it:
  // "-7" fails here, and so does "##7", which loses only its first #.
  if (!n || digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    // Quotes s and not digits, so that the message repeats the argument as it was typed.
    return base::Fail(usageErr("{} is not an item number", base::Quote(s)));
  }
  return *n;
}

// Reads a case number written as 3, C-3 or c-3. The argument is taken by value because the loop
// below changes it to upper case in place.
base::Result<int64_t> caseNumber(std::string s) {
  // Taken before the upper-casing, so that an error shows the user's own spelling.
  std::string quoted = base::Quote(s);
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  std::string_view v = s;
  if (v.starts_with("C-")) v.remove_prefix(2);
  auto n = base::ParseInt(v);
  if (!n || v.empty() || v.find_first_not_of("0123456789") != std::string_view::npos) {
    return base::Fail(usageErr("{} is not a case number", quoted));
  }
  return *n;
}

// One run of the command: it holds the opened stores, the audit log and the parsed flags, and has
// a method for each subcommand or group of them. The methods return a failure for inboxCmd to pass
// on and print only their own results.
class inboxRun {
 public:
  // f is kept by reference, so the flags must outlive this object; inboxCmd declares them before
  // it.
  inboxRun(const inboxFlags& f, stores s, std::unique_ptr<auth::Audit> audit)
      : f_(f), s_(std::move(s)), audit_(std::move(audit)), inbox_(inbox::Store::Open(*s_.state)) {}

  // Writes one audit entry with --as as the actor. A null err marks success; otherwise its message
  // is copied into the entry, so the error has to be still intact when this is called.
  void audit(std::string_view event, std::string_view target, const base::Error* err,
             std::map<std::string, json::Value> details) {
    audit_->Log(auth::AuditEvent{.Event = std::string(event), .Actor = *f_.as, .Via = "cli",
                                 .Target = std::string(target), .OK = err == nullptr,
                                 .Error = err ? err->message() : std::string(),
                                 .Details = std::move(details)});
  }

  base::Status list() {
    auto items = inbox_->Items();
    if (!items) return base::Fail(std::move(items).error());
    // The comma-separated flags become lists, and an empty flag becomes an empty list. Snoozed
    // items are asked for too, so the shell's list does not hide them.
    inbox::Filter filter{.Status = splitTrimmed(*f_.status),
                         .Severity = splitTrimmed(*f_.severity),
                         .Rule = splitTrimmed(*f_.rule),
                         .Snoozed = "show",
                         .Q = *f_.q};
    // An item without an assignee holds an empty name, so "none" is turned into a list with one
    // empty string. That differs from leaving the list empty, which is what happens when the flag
    // is not given.
    if (!f_.assignee->empty()) filter.Assignee = {*f_.assignee == "none" ? "" : *f_.assignee};
    inbox::Page page = inbox::Query(*items, filter, "priority", 0, *f_.limit, inbox_->now());
    // Comes before the test for an empty page, so that a script asking for JSON gets JSON even
    // when nothing matches.
    if (*f_.json) return printJSON(page);
    if (page.Items.empty()) {
      printLine("No item matches.");
      return base::kOk;
    }
    // The header and the rows share this format, which keeps the columns lined up. The widths 34
    // and 28 are also the limits given to cut below and have to change together with them.
    constexpr std::string_view kRow = "{:<6} {:<9} {:<15} {:<34} {:<28} {:>6}  {}";
    printLine(fmt::format(kRow, "ITEM", "SEVERITY", "STATUS", "RULE", "ENTITY", "FIRED", "ASSIGNEE"));
    for (const inbox::Item& it : page.Items) {
      printLine(fmt::format(kRow, fmt::format("#{}", it.ID), it.Severity, inbox::StatusText(it.Status),
                            cut(it.RuleTitle, 34), cut(it.EntityLabel, 28), it.Count,
                            it.Assignee.empty() ? "-" : it.Assignee));
    }
    // Total counts the matches before the limit was applied. With 120 matches and the default
    // limit, the page holds 50 and the line reads "50 of 120".
    if (static_cast<int64_t>(page.Items.size()) < page.Total) {
      printLine(fmt::format("{} of {}; --limit shows more.", page.Items.size(), page.Total));
    }
    return base::kOk;
  }

  base::Status show(const Args& pos) {
    // Checked apart from itemNumber so that a missing argument gets its own message, not the one
    // about an empty string that is no number.
    if (pos.empty()) return base::Fail(usageErr("inbox {} needs an item number", "show"));
    auto id = itemNumber(pos);
    if (!id) return base::Fail(std::move(id).error());
    auto r = inbox_->readItem(*id);
    if (!r) return base::Fail(std::move(r).error());
    const inbox::Item& it = r->first;
    if (*f_.json) {
      // The item is only reachable here through a const reference, so a copy is what gets its
      // field cleared.
      inbox::Item shown = it;
      shown.Seen.clear();  // the prints of its last firing are the store's, not a reader's
      return printJSON(shown);
    }
    auto dash = [](const std::string& s) { return s.empty() ? std::string("-") : s; };
    printLine(fmt::format("#{} {}", it.ID, it.RuleTitle));
    printLine(fmt::format("  rule      {} ({})", it.Rule, it.Source));
    printLine(fmt::format("  entity    {}", dash(it.EntityLabel)));
    printLine(fmt::format("  severity  {}", it.Severity));
    printLine(fmt::format("  status    {}", inbox::StatusText(it.Status)));
    printLine(fmt::format("  assignee  {}", dash(it.Assignee)));
    printLine(fmt::format("  seen      {} to {}, {} firings, {} events", base::FormatRFC3339(it.FirstSeen),
                          base::FormatRFC3339(it.LastSeen), it.Count, it.Events));
    // Zero means the item is in no case.
    if (it.Case) printLine(fmt::format("  case      C-{}", it.Case));
    if (!it.Resolution.empty()) printLine(fmt::format("  resolved  {}", it.Resolution));
    for (const inbox::Activity& a : it.Activity) {
      std::string line = fmt::format("  {}  {:<8} {:<10} {}",
                                     absl::FormatTime("%Y-%m-%d %H:%M", a.At, absl::UTCTimeZone()),
                                     dash(a.By), a.Kind, a.To);
      if (!a.Text.empty()) line += " " + std::string(base::TrimSpace(a.Text));
      printLine(line);
    }
    return base::kOk;
  }

  // Handles the five subcommands that alter an item. Each branch checks its own arguments and
  // fills one part of c, along with a message that serves both the audit entry and the printed
  // line. Usage errors and unknown accounts return before the store is asked to change anything,
  // and so leave no audit entry.
  base::Status change(const std::string& sub, const Args& pos) {
    inbox::Change c;
    std::string message;
    if (sub == "assign") {
      if (pos.size() != 2) return base::Fail(usageErr("inbox assign <n> <account|role:name|none>"));
      std::string who = pos[1] == "none" ? "" : pos[1];
      // Accounts are looked up, but a role is taken as typed, and "none" has become empty by now
      // and needs no lookup. An unknown account is an ordinary failure with exit status 1, not a
      // usage error.
      if (!who.empty() && !who.starts_with("role:") && !s_.auth->User(who)) {
        return base::Failf("no account named {}", base::Quote(who));
      }
      c.Assignee = who;
      message = "assigned to " + (who.empty() ? std::string("-") : who);
    } else if (sub == "status") {
      if (pos.size() != 2) return base::Fail(usageErr("inbox status <n> <status> [--note text]"));
      c.Status = pos[1];
      if (!f_.note->empty()) c.Resolution = *f_.note;
      message = "set to " + inbox::StatusText(pos[1]);
    } else if (sub == "comment") {
      if (pos.size() < 2) return base::Fail(usageErr("inbox comment <n> <text>"));
      // The words after the number are joined with single blanks, so a comment needs no quotes:
      // "comment 8 looked at it" stores "looked at it".
      c.Comment = fmt::format("{}", fmt::join(pos.begin() + 1, pos.end(), " "));
      message = "commented";
    } else if (sub == "tag") {
      if (pos.size() < 2) return base::Fail(usageErr("inbox tag <n> <tag>... [--remove]"));
      std::vector<std::string> tags(pos.begin() + 1, pos.end());
      // Built before the next statement, which moves the tags away into c.
      message = fmt::format("{} {}", *f_.remove ? "untagged" : "tagged", fmt::join(tags, ", "));
      (*f_.remove ? c.RemoveTags : c.AddTags) = std::move(tags);
    } else {
      // Reached for snooze, and for whatever else is not named above, so the caller must pass only
      // the five change subcommands.
      if (pos.size() != 2) return base::Fail(usageErr("inbox snooze <n> <1h|4h|7d|off>"));
      // The zero time ends a snooze. For an item that is not snoozed this changes nothing, and the
      // reply is that it was already so.
      if (pos[1] == "off") {
        c.SnoozeUntil = base::kZeroTime;
      } else {
        // The span counts from now: "4h" gives a time four hours ahead. A failure here is
        // ParseSeen's own error, so "3w" ends with exit status 1 where a usage error would give 2.
        auto span = inbox::ParseSeen(pos[1]);
        if (!span) return base::Fail(std::move(span).error());
        c.SnoozeUntil = absl::Now() + absl::FromChrono(*span);
      }
      message = "snoozed " + pos[1];
    }
    auto id = itemNumber(pos);
    if (!id) return base::Fail(std::move(id).error());
    auto r = inbox_->Change(*id, *f_.as, std::move(c));
    // Runs for success and failure alike, and before the return below, which moves the error out
    // of r.
    audit("inbox.change", fmt::format("#{}", *id), r ? nullptr : &r.error(), {{"change", json::Value(message)}});
    if (!r) return base::Fail(std::move(r).error());
    // The second part of the result is empty when the item already was as asked. Such a call still
    // counts as a success and has been audited above.
    if (r->second.empty()) {
      printLine(fmt::format("#{} was already so.", *id));
    } else {
      printLine(fmt::format("#{} {}: {}.", *id, r->first.RuleTitle, message));
    }
    return base::kOk;
  }

  // Sums up all items and cases over the last --days days. Compute does the work; the rest is the
  // choice between JSON and sentences.
  base::Status metrics() {
    auto items = inbox_->SharedItems();
    if (!items) return base::Fail(std::move(items).error());
    auto all = inbox_->Cases();
    if (!all) return base::Fail(std::move(all).error());
    inbox::Metrics m = inbox::Compute(*items, *all, static_cast<int>(*f_.days), inbox_->now());
    if (*f_.json) return printJSON(m);
    printLine(fmt::format("Over the last {} days: {} opened, {} closed ({} false positive, {} benign), {} firings.",
                          m.Days, m.Created, m.Closed, m.FalsePositives, m.Benign, m.Firings));
    // Looks severities up by name, which gives the sentence a fixed order and prints those without
    // open items as 0.
    auto sev = [&](const char* name) { return m.OpenBySeverity[name]; };
    printLine(fmt::format("Open now: {} (critical {}, high {}, medium {}, low {}, info {}), {} unassigned, {} not "
                          "acknowledged.",
                          m.Open, sev("critical"), sev("high"), sev("medium"), sev("low"), sev("info"), m.Unassigned,
                          m.Unacknowledged));
    printLine(fmt::format("Time to acknowledge: median {}; to resolve: median {}.", secs(m.Acknowledge.Median),
                          secs(m.Resolve.Median)));
    for (const inbox::RuleStat& r : m.NoisyRules) {
      // NoiseRate is a fraction: 3 of 4 items closed as false positive or benign is 0.75 and
      // prints as 75%.
      printLine(fmt::format("Noisy: {}, {} firings, {:.0f}% closed as nothing.", r.Title, r.Firings, r.NoiseRate * 100));
    }
    return base::kOk;
  }

  base::Status cases() {
    auto all = inbox_->Cases();
    if (!all) return base::Fail(std::move(all).error());
    if (*f_.json) {
      std::vector<inbox::Case> summaries;
      for (const inbox::Case& c : *all) summaries.push_back(c.Summary());
      return printJSON(summaries);
    }
    if (all->empty()) {
      printLine("No cases.");
      return base::kOk;
    }
    for (const inbox::Case& c : *all) {
      std::string status = c.Status;
      // Only the printed copy of the status gets blanks for its underscores; the JSON above is
      // made from the case itself.
      std::replace(status.begin(), status.end(), '_', ' ');
      printLine(fmt::format("C-{:<4} {:<9} {:<12} {:<14} {:>3} items  {}", c.ID, c.Severity, status,
                            c.Owner.empty() ? "-" : c.Owner, c.Items.size(), c.Title));
    }
    return base::kOk;
  }

  // Builds the whole document in memory before it touches the output file, so a wrong case number
  // or format leaves an existing file as it was.
  base::Status exportCase(const Args& pos) {
    constexpr std::string_view kUsage = "inbox export <case> [--format md|pdf] [--out file]";
    if (pos.size() != 1) return base::Fail(usageErr("{}", kUsage));
    auto id = caseNumber(pos[0]);
    if (!id) return base::Fail(std::move(id).error());
    auto c = inbox_->readCase(*id);
    if (!c) return base::Fail(std::move(c).error());
    inbox::CaseExport e{.Case = std::move(c->first), .Host = inbox::HostName(), .By = *f_.as, .At = absl::Now()};
    for (int64_t item : e.Case.Items) {
      // An item that cannot be read is left out, and the export goes on with the others.
      if (auto it = inbox_->Item(item)) e.Items.push_back(it->Summary());
    }
    if (*f_.format != "md" && *f_.format != "pdf") return base::Fail(usageErr("--format is md or pdf"));
    std::string doc = *f_.format == "md" ? inbox::Markdown(e) : inbox::PDF(e);
    audit("case.export", fmt::format("C-{}", *id), nullptr, {{"format", json::Value(*f_.format)}});
    if (f_.out->empty()) {
      // Writes the document with nothing added, so that redirected output holds the same bytes as
      // a file written with --out.
      writeAll(1, doc);
      return base::kOk;
    }
    // A file that exists is emptied and keeps its mode; 0640, less the umask, applies only to a
    // new one.
    int fd = ::open(f_.out->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    if (fd < 0) return base::Failf("{}: {}", *f_.out, std::strerror(errno));
    bool ok = true;
    // write may take only part of the data, so at moves on by what was written until it reaches
    // the end. An interrupted call is repeated from the same place.
    for (size_t at = 0; at < doc.size();) {
      ssize_t n = ::write(fd, doc.data() + at, doc.size() - at);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        ok = false;
        break;
      }
      at += static_cast<size_t>(n);
    }
    // Saved at once because close may overwrite errno. A failing close counts only if the writes
    // went well, so that the first error is the one reported.
    int err = errno;
    if (::close(fd) != 0 && ok) {
      ok = false;
      err = errno;
    }
    if (!ok) return base::Failf("{}: {}", *f_.out, std::strerror(err));
    printLine(fmt::format("Wrote C-{} to {}.", *id, *f_.out));
    return base::kOk;
  }

  // Shows the settings, and first stores those given as flags. It starts from the stored values,
  // so a flag left out keeps what is there.
  base::Status settings() {
    auto [s, err] = inbox_->Settings();
    if (!err) return base::Fail(std::move(err).error());
    bool given = false;
    // The comma makes both assignments one statement under the if. Only values above zero count as
    // given.
    if (*f_.retention > 0) s.RetentionDays = *f_.retention, given = true;
    if (*f_.caseRetention > 0) s.CaseRetentionDays = *f_.caseRetention, given = true;
    if (*f_.maxOpen > 0) s.MaxOpen = *f_.maxOpen, given = true;
    if (!f_.email->empty()) {
      // Returns before SetSettings, so a wrong --email also keeps the other flags of the same call
      // from being stored.
      if (*f_.email != "on" && *f_.email != "off") return base::Fail(usageErr("--email is on or off"));
      s.Email = *f_.email == "on";
      given = true;
    }
    if (given) {
      auto stored = inbox_->SetSettings(*f_.as, s);
      // Without stored settings there is nothing to show, so the audit entry of a failure carries
      // zeros and false next to its error.
      inbox::Settings shown = stored ? *stored : inbox::Settings{0, 0, 0, false};
      audit("inbox.settings", "", stored ? nullptr : &stored.error(),
            {{"retention_days", json::Value(shown.RetentionDays)},
             {"case_retention_days", json::Value(shown.CaseRetentionDays)},
             {"max_open", json::Value(shown.MaxOpen)},
             {"email", json::Value(shown.Email)}});
      if (!stored) return base::Fail(std::move(stored).error());
      // Reached only once the store has taken the change. The lines after it print what the store
      // returned, not what was typed.
      commitConfig(*f_.data, "inbox.settings", "");
      s = *stored;
    }
    if (*f_.json) return printJSON(s);
    printLine(fmt::format("Closed items are kept {} days, closed cases {} days; at most {} open items; "
                          "email notifications {}.",
                          s.RetentionDays, s.CaseRetentionDays, s.MaxOpen, s.Email ? "on" : "off"));
    return base::kOk;
  }

  base::Status sweep() {
    inbox::Store::Swept swept;
    auto st = inbox_->Sweep(inbox_->now(), &swept);
    // Logged whether or not the sweep succeeded, with the ids that swept holds by then.
    audit("inbox.sweep", "", st ? nullptr : &st.error(),
          {{"items", json::ToValue(swept.Items)}, {"cases", json::ToValue(swept.Cases)}});
    if (!st) return st;
    printLine(fmt::format("Removed {} closed items and {} closed cases past their retention.",
                          swept.Items.size(), swept.Cases.size()));
    return base::kOk;
  }

 private:
  const inboxFlags& f_;
  // Members are built in the order they are declared, and the constructor opens inbox_ on
  // s_.state. s_ must therefore stay above inbox_, which also means inbox_ is destroyed first,
  // while the state it was opened on is still there.
  stores s_;
  std::unique_ptr<auth::Audit> audit_;
  std::unique_ptr<inbox::Store> inbox_;
};

}  // namespace

// Parses the flags, opens the stores and hands over to the method of inboxRun for the subcommand.
// The first argument is the subcommand; flags and other arguments may be mixed after it.
base::Status inboxCmd(const Args& args) {
  if (args.empty()) return base::Fail(usageErr("inbox needs a subcommand: {}", kSubcommands));
  const std::string& sub = args[0];
  FlagSet fs("inbox " + sub);
  inboxFlags f = defineFlags(fs);
  auto pos = parseMixed(fs, Args(args.begin() + 1, args.end()));
  if (!pos) return base::Fail(std::move(pos).error());
  if (f.as->empty()) return base::Fail(usageErr("--as names the account the change is made as"));
  // Must name the same flags under the same conditions as the ones that set given in settings(),
  // or a call would be taken for a read and then write, or the reverse.
  const bool sets = *f.retention > 0 || *f.caseRetention > 0 || *f.maxOpen > 0 || !f.email->empty();
  // A change of an item needs the item, so the directory it is in.
  const bool changes = sub == "assign" || sub == "status" || sub == "comment" || sub == "tag" || sub == "snooze";
  if (sub == "list" || sub == "show" || sub == "cases" || sub == "export" || sub == "metrics" || changes ||
      (sub == "settings" && !sets)) {
    ORV_CHECK(readsDataDir(*f.data, "the inbox"));
  }
  auto opened = openStores(*f.data);
  if (!opened) return base::Fail(std::move(opened).error());
  // The stores move into run, while f is only referred to and has to stay in scope until the
  // method returns.
  inboxRun run(f, std::move(*opened), auth::NewAudit(*f.data));
  if (sub == "list") return run.list();
  if (sub == "show") return run.show(*pos);
  if (sub == "assign" || sub == "status" || sub == "comment" || sub == "tag" || sub == "snooze") {
    return run.change(sub, *pos);
  }
  if (sub == "cases") return run.cases();
  if (sub == "export") return run.exportCase(*pos);
  if (sub == "settings") return run.settings();
  if (sub == "sweep") return run.sweep();
  if (sub == "metrics") return run.metrics();
  return base::Fail(usageErr("inbox: {}", kSubcommands));
}

}  // namespace orvanel::cmd
