// Firing an alert: the payload, its actions one after another (events into
// "_alerts", mails with a CSV, plain webhooks, chat and paging), and the
// links an alert carries.
#include <absl/time/clock.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/logx/logx.h"
#include "internal/notify/webhook.h"
#include "internal/saved/render.h"
#include "internal/saved/scheduler.h"
#include "internal/saved/sends.h"
#include "internal/saved/template.h"
#include "internal/saved/texts.h"

namespace orvanel::saved {

namespace {

// Caps only the rows copied into the payload; Payload::Count still comes from the result, and
// Firing::Rows keeps the full set.
constexpr size_t kPayloadRows = 50;
// These two bound what an ActionResult says about addresses: how many it lists in To, and how many
// of those its Target spells out.
constexpr size_t kMaxRecipients = 100;
constexpr size_t kShownRecipients = 20;
// In bytes, because clipText measures size().
constexpr size_t kMessageMax = 3000;

bool IsDestination(std::string_view type) {
  return type == "slack" || type == "teams" || type == "chat" || type == "pagerduty";
}

// url.PathEscape.
std::string PathEscape(std::string_view s) {
  // Works byte by byte, so a multi-byte UTF-8 character becomes several escapes. A slash is
  // escaped too, which keeps the ID one path segment: "a/b" gives "a%2Fb".
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::map<std::string, std::string> GroupValues(const Group* g) { return g ? g->Values : std::map<std::string, std::string>{}; }

}  // namespace

// One per fire() call and shared by its actions, so the CSV of the whole result is built at most
// once. Files for single rows do not go through it.
struct Scheduler::attachmentCache {
  bool built = false;
  Attachment file;
  std::string note;
};

// Limits s to max bytes without splitting a UTF-8 character: while the byte at the cut is a
// continuation byte, the cut moves left. With max 3, "ab€" (five bytes) has a continuation byte at
// index 3, so the cut falls back to 2 and the result is "ab…". The ellipsis comes on top of max.
std::string clipText(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return std::string(s.substr(0, cut)) + "\u2026";
}

std::string Scheduler::Page(const Search& s) const {
  std::string b = baseURL();
  if (b.empty()) return "";
  return b + "/#saved/" + PathEscape(s.ID);
}

// Empty also for a search without a query, such as a health check. The time strings go in as
// stored, not resolved to the times of the run.
std::string Scheduler::Link(const Search& s) const {
  std::string b = baseURL();
  if (b.empty() || s.Query.empty()) return "";
  return b + "/#earliest=" + encQuery(s.Earliest) + "&latest=" + encQuery(s.Latest) + "&q=" + encQuery(s.Query);
}

// A null g is allowed and leaves Group empty. Link and Page are empty strings when no base URL is
// known.
Payload Scheduler::payload(const Group* g, const std::vector<ItemRef>& refs, const Search& s, const saved::Run& run,
                           const Result& r) const {
  Payload p;
  p.Alert = s.ID;
  p.Title = s.Title;
  p.Description = s.Description;
  // The alert is optional here, since Sample may pass a search without one; severity and condition
  // then keep their defaults.
  if (s.Alert) {
    p.Severity = s.Alert->Severity;
    p.Condition = s.Alert->Condition;
  }
  p.Message = run.Message;
  p.Count = r.Count;
  p.FiredAt = run.At;
  p.Owner = s.Owner;
  p.Query = s.Query;
  p.Earliest = s.Earliest;
  p.Latest = s.Latest;
  p.Health = s.Health;
  p.Host = o_.Hostname;
  p.Link = Link(s);
  p.Page = Page(s);
  p.Items = refs;
  p.Detection = s.Detection;
  p.Attack = s.Attack;
  p.Group = GroupValues(g);
  p.Correlation = s.Correlation;
  p.Columns = r.Columns;
  // The minimum keeps the end iterator inside the rows: 120 rows give 50, 8 rows give 8.
  p.Results.assign(r.Rows.begin(), r.Rows.begin() + static_cast<long>(std::min(r.Rows.size(), kPayloadRows)));
  return p;
}

// Builds a Firing from a result without delivering anything. There is no recorded run to take, so
// it makes one with the current time and a freshly built message.
Firing Scheduler::Sample(const Search& s, const std::vector<ItemRef>& refs, const Result& r) const {
  saved::Run run;
  // The round trip through Unix milliseconds drops the finer digits of the clock.
  run.At = absl::FromUnixMillis(absl::ToUnixMillis(o_.Now()));
  run.Message = message(s, r);
  auto linked = itemLinks(refs);
  return Firing{.Payload = payload(nullptr, linked, s, run, r), .Rows = r.Rows, .Items = linked};
}

// Renders the action's own message against the first full row, else the first payload row, else no
// row. f is a private copy, and row points into it, so the payload is changed only after
// rendering. A template that renders to nothing but white space leaves the earlier message in
// place.
Firing WithMessage(const Action& a, Firing f) {
  if (a.Message.empty()) return f;
  const Row* row = !f.Rows.empty() ? &f.Rows[0] : !f.Payload.Results.empty() ? &f.Payload.Results[0] : nullptr;
  auto out = render(parseTemplate(a.Message), encText, ", ", tokenEnv{&f.Payload, row});
  std::string text = clipText(base::TrimSpace(out.text), kMessageMax);
  if (!text.empty()) f.Payload.Message = std::move(text);
  return f;
}

// Extra fields can add keys but not replace the payload's own: a key already present is left
// alone. If the payload cannot be marshalled or read back as an object, the plain payload is
// returned, so the webhook still has a body.
json::Value webhookBody(const std::optional<std::map<std::string, json::Value>>& fields, const Payload& p) {
  auto whole = json::ToValue(p);
  if (!fields || fields->empty()) return whole;
  auto text = MarshalAlertJSON(p);
  if (!text) return whole;
  auto obj = json::Parse(*text);
  if (!obj || !obj->is_object()) return whole;
  for (const auto& [k, v] : *fields) {
    if (obj->Find(k) == nullptr) obj->Set(k, v);
  }
  json::SortKeys(&*obj);
  return *obj;
}

// Type, target and sent are written for each result; the other keys appear only when they hold
// something, so a missing count means zero.
json::Value sentDetails(const std::vector<ActionResult>& results) {
  json::Value out = json::Value::NewArray();
  for (const auto& a : results) {
    json::Value o = json::Value::NewObject();
    o.Set("type", a.Type);
    o.Set("target", a.Target);
    o.Set("sent", a.Sent);
    if (!a.Group.empty()) o.Set("group", a.Group);
    if (!a.Mode.empty()) o.Set("mode", a.Mode);
    if (!a.To.empty()) o.Set("to", json::ToValue(a.To));
    if (a.Failed > 0) o.Set("failed", a.Failed);
    if (a.Duplicates > 0) o.Set("duplicates", a.Duplicates);
    if (a.Empty > 0) o.Set("empty", a.Empty);
    if (a.Refused > 0) o.Set("refused", a.Refused);
    if (a.Limited > 0) o.Set("limited", a.Limited);
    if (!a.Skipped.empty()) o.Set("skipped", a.Skipped);
    out.Push(std::move(o));
  }
  return out;
}

// Needs s.Alert to be set. Each action yields exactly one ActionResult, in the order of the
// actions, and a failure in one does not stop those after it. The book plans the sends of an
// action and calls back into deliverOne, which hands each to deliver.
std::vector<ActionResult> Scheduler::fire(const base::Context& ctx, const Group* g, const std::vector<ItemRef>& refs,
                                          const std::optional<Held>& hold, sendBook& book, const Search& s,
                                          const saved::Run& run, const Result& r) {
  Payload p = payload(g, refs, s, run, r);
  p.Suppressed = hold;
  attachmentCache cache;
  std::vector<ActionResult> out;
  const auto& actions = s.Alert->Actions;
  for (size_t pos = 0; pos < actions.size(); ++pos) {
    const Action& a = actions[pos];
    ActionResult res;
    res.Type = a.Type;
    if (a.Mode == "each_row") res.Mode = "each_row";
    std::string err;
    if (a.Type == "email") {
      res.Target = fmt::format("{}", fmt::join(a.To, ", "));
      // A missing setup ends the action before the book is asked, so no send is planned. deliver
      // relies on this check and uses o_.Mail without testing it again.
      if (!o_.Mail || !o_.Mail->Configured()) err = "email is not set up: Settings, Email";
    } else if (a.Type == "index") {
      res.Target = "_alerts";
    } else if (a.Type == "webhook") {
      // Target ends up in logs and results, so it holds the redacted form; the send itself uses
      // the URL in the planned send.
      res.Target = notify::Redact(a.URL);
    } else if (IsDestination(a.Type)) {
      res.Target = a.Destination;
      if (!o_.Notifier) err = "chat and paging actions are not set up on this engine";
    }
    if (!err.empty()) {
      res.Error = err;
      o_.Logger->Warn("alert action failed", {{"id", s.ID}, {"action", a.Type}, {"target", res.Target}, {"err", err}});
      out.push_back(std::move(res));
      continue;
    }
    std::vector<std::string> skips, failures, recipients;
    size_t counted = 0;
    // Returns false only when the send was skipped; a failed send returns true just as a delivered
    // one does.
    auto deliverOne = [&](const send& sd) {
      std::optional<base::Error> failed;
      std::string target = deliver(ctx, refs, cache, s, a, run, r, sd, &failed);
      // Taken before the error is looked at, so a failure is logged with the target the notifier
      // named. An empty name keeps the configured destination.
      if (IsDestination(a.Type) && !target.empty()) res.Target = target;
      if (failed) {
        const base::Error& e = *failed;
        if (const auto* sk = AsSkipError(e)) {
          skips.push_back(sk->Reason);
          return false;
        }
        res.Failed++;
        // Only the first failure of an action is logged, so an action with many failing sends
        // writes one line.
        if (failures.empty()) {
          o_.Logger->Warn("alert action failed",
                          {{"id", s.ID}, {"action", a.Type}, {"target", res.Target}, {"err", e.message()}});
        }
        failures.push_back(e.message());
        return true;
      }
      res.Sent++;
      // Collects addresses over all successful sends of the action, To before Cc, listing each
      // once.
      for (const auto* list : {&sd.to, &sd.cc}) {
        for (const auto& addr : *list) {
          if (std::find(recipients.begin(), recipients.end(), addr) != recipients.end()) continue;
          ++counted;
          if (recipients.size() < kMaxRecipients) recipients.push_back(addr);
        }
      }
      return true;
    };
    // The book also gets res: the Limit, Limited, Refused, Empty, Duplicates and Notes read below
    // are not set anywhere else in this function.
    size_t planned = book.planAndWalk(pos, r.Rows, g ? g->Key : std::string(), a, p, res, deliverOne);
    // Replaces the configured addresses with those a send succeeded for. With 25 different ones,
    // Target names 20 and ends in " and 5 more".
    if (!recipients.empty()) {
      res.To = recipients;
      std::vector<std::string> shown(recipients.begin(),
                                     recipients.begin() + static_cast<long>(std::min(recipients.size(), kShownRecipients)));
      res.Target = fmt::format("{}", fmt::join(shown, ", "));
      if (counted > kShownRecipients) res.Target += fmt::format(" and {} more", counted - kShownRecipients);
    }
    // A lone failed send reports its bare message. Otherwise the counts lead: 2 failed and 3 sent
    // give "2 of 5 sends failed; the first: ...".
    if (res.Failed == 1 && res.Sent == 0) {
      res.Error = failures[0];
    } else if (res.Failed > 0) {
      res.Error = fmt::format("{} of {} sends failed; the first: {}", res.Failed, res.Sent + res.Failed, failures[0]);
    }
    // A reason for skipping is given only if nothing was sent and nothing failed. The first match
    // wins, so a skip reported by deliver outranks the limit, then refused or empty sends, then
    // duplicates, then a plan with no sends.
    if (res.Failed == 0 && res.Sent == 0) {
      if (!skips.empty()) {
        res.Skipped = skips[0];
      } else if (res.Limited > 0) {
        res.Skipped = "held back by its limit of " + res.Limit;
      } else if ((res.Refused > 0 || res.Empty > 0) && !res.Notes.empty()) {
        res.Skipped = res.Notes[0];
      } else if (res.Duplicates > 0) {
        res.Skipped = "the same as a send this run made already";
      } else if (planned == 0) {
        res.Skipped = "no rows to send for";
      }
    }
    out.push_back(std::move(res));
  }
  return out;
}

// Carries out one planned send. Failure is told through err, which stays untouched on success; the
// returned string is a target name and is empty for mail, index and webhook.
std::string Scheduler::deliver(const base::Context& ctx, const std::vector<ItemRef>& refs, attachmentCache& cache,
                               const Search& s, const Action& a, const saved::Run& run, const Result& r,
                               const send& sd, std::optional<base::Error>* err) {
  auto fail = [&](base::Error e) {
    *err = std::move(e);
    return std::string();
  };
  if (a.Type == "email") {
    std::string body = !sd.message.empty() ? sd.message + "\n\n-- Orvanel on " + sd.payload->Host + "\n"
                                           : Text(*sd.payload);
    std::vector<Attachment> files;
    // Each row's mail gets its own file. The extension is taken off before the row number goes in,
    // so "x.csv" for row 3 becomes "x-row3.csv".
    if (a.AttachCSV && a.Mode == "each_row") {
      auto csv = CSV(r.Columns, sd.rows);
      std::string name = csvName(s, run.At);
      if (name.ends_with(".csv")) name.resize(name.size() - 4);
      files.push_back({fmt::format("{}-row{}.csv", name, sd.row), "text/csv; charset=utf-8", std::move(csv.text)});
    } else if (a.AttachCSV) {
      // Reuse holds because the file depends only on s, run and r, which are the same for the
      // whole fire() call.
      if (!cache.built) {
        auto csv = CSV(r);
        cache.file = {csvName(s, run.At), "text/csv; charset=utf-8", std::move(csv.text)};
        // Fewer rows written than the result has means the file was cut short, and the mail says
        // so. The shift turns bytes into MiB.
        if (csv.rows < r.Rows.size()) {
          cache.note = fmt::format("\nThe attachment has the first {} of the {} rows (at most {} rows and {} MiB).\n",
                                   csv.rows, r.Rows.size(), kCSVMaxRows, kCSVMaxBytes >> 20);
        }
        cache.built = true;
      }
      files.push_back(cache.file);
      body += cache.note;
    }
    std::string subj = !sd.subject.empty() ? sd.subject : subject(*sd.payload);
    base::Status st = base::kOk;
    if (!sd.cc.empty()) {
      // Copies are a separate interface that a mailer may lack. The send then fails rather than
      // leaving out the copied addresses.
      auto* cc = dynamic_cast<CcMailer*>(o_.Mail.get());
      if (!cc) return fail(base::Error("this engine's mail cannot send copies"));
      st = cc->SendCc(ctx, sd.to, sd.cc, subj, body, files);
    } else {
      st = o_.Mail->Send(ctx, sd.to, subj, body, files);
    }
    if (!st) return fail(st.error());
    return "";
  }
  if (a.Type == "index") {
    auto row = eventJSON(event(*sd.payload));
    Row one;
    for (const auto& [k, v] : row.members()) one[k] = v;
    if (auto st = o_.Runner->Insert(ctx, {one}); !st) return fail(st.error());
    return "";
  }
  if (a.Type == "webhook") {
    if (auto st = notify::Webhook(ctx, sd.url, webhookBody(sd.fields, *sd.payload)); !st) return fail(st.error());
    return "";
  }
  // The payload is copied because it may be given the send's own message, which must not leak into
  // the planned send.
  Firing f{.Payload = *sd.payload, .Rows = sd.rows, .Items = refs};
  if (!sd.message.empty()) f.Payload.Message = sd.message;
  std::string target;
  // The target is returned on failure as well, and fire() records it either way.
  if (auto st = o_.Notifier->Send(ctx, s, a, f, &target); !st) *err = st.error();
  return target;
}

}  // namespace orvanel::saved
