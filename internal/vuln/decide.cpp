/*
 * Checks, stores, withdraws and expires decisions on findings, links findings to inbox items, and
 * builds the filter for advisory records. Decide runs CheckDecision on a copy, looks for the key
 * among the report's open findings, then replaces that key's entry in the decisions document.
 * Sweep later marks entries whose date has come, and Reopen deletes one. Changes are made in
 * callbacks on the decoded document, with logging after the update. Callbacks that collect a list
 * clear it first, so a repeated run counts nothing twice.
 */
#include "internal/vuln/decide.h"

#include "internal/vuln/retry.h"

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include <absl/strings/ascii.h>
#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/state/json_helpers.h"
#include "internal/vuln/manager.h"
#include "internal/vuln/version.h"

namespace orvanel::vuln {

namespace {

// The boundary matches CheckDecision: a date equal to now is refused there and due here, so a
// decision that has just passed is not due at the same instant. A mitigation without a re-check
// date never comes due.
bool due(const Decision& d, absl::Time now) {
  if (d.Kind == "accept") return d.Expires.t <= now;
  return d.Kind == "mitigate" && !d.Recheck.IsZero() && d.Recheck.t <= now;
}

std::string decisionText(const Decision& d) {
  if (d.Kind == "accept") return fmt::format("until {}, owner {}: {}", day(d.Expires), d.Owner, d.Reason);
  if (!d.Recheck.IsZero()) return fmt::format("re-check {}, owner {}: {}", day(d.Recheck), d.Owner, d.Reason);
  return fmt::format("owner {}: {}", d.Owner, d.Reason);
}

}  // namespace

// Works on d in place, and what was trimmed stays trimmed when a later rule fails. Decide uses
// this to hand the tidied decision back through completed.
base::Status CheckDecision(Decision& d, absl::Time now) {
  d.Reason = std::string(base::TrimSpace(d.Reason));
  d.Owner = std::string(base::TrimSpace(d.Owner));
  if (d.Kind == "accept") {
    // The length is that of the trimmed text, so blanks around nine letters do not lift them to
    // the minimum of ten.
    if (d.Reason.size() < kReasonMin) return base::Fail(invalid("say why the risk is accepted, in a sentence or more"));
    if (d.Expires.IsZero()) return base::Fail(invalid("an accepted risk needs an expiry date"));
    if (d.Expires.t <= now) return base::Fail(invalid("the expiry is in the past"));
    // The limit is 366 x 24 = 8784 hours from now, not a count of calendar days. At noon, the end
    // of the day 365 days on is within it, while the end of day 366 is 11:59:59 over.
    if (d.Expires.t - now > absl::Hours(24 * kAcceptDays)) {
      return base::Fail(invalid("a risk is accepted for at most {} days; accept it again then", kAcceptDays));
    }
    d.Recheck = Stamp{};
  } else if (d.Kind == "mitigate") {
    if (d.Reason.size() < kReasonMin) {
      return base::Fail(invalid("say what was done to mitigate it, in a sentence or more"));
    }
    if (!d.Recheck.IsZero() && d.Recheck.t <= now) return base::Fail(invalid("the re-check date is in the past"));
    d.Expires = Stamp{};
  } else {
    return base::Fail(invalid("a decision is accept or mitigate"));
  }
  if (d.Owner.empty()) return base::Fail(invalid("name the owner of the decision"));
  if (d.Reason.size() > kReasonMax) return base::Fail(invalid("the text is longer than {} characters", kReasonMax));
  return base::kOk;
}

base::Result<Decision> Manager::Decide(std::string_view by, const Decision& given, Decision* completed) {
  // Only the caller's own fields are copied. Advisory, Component, By, At and Noted are filled in
  // below, whatever given holds.
  Decision d{.Key = given.Key,
             .Kind = given.Kind,
             .Reason = given.Reason,
             .Owner = given.Owner,
             .Expires = given.Expires,
             .Recheck = given.Recheck};
  absl::Time t = now();
  // Hands back d as far as it got: only trimmed and cleared after a failed check, with the
  // finding's details too after a failed write.
  auto finish = [&](base::Error err) -> base::Result<Decision> {
    if (completed != nullptr) *completed = d;
    return base::Fail(std::move(err));
  };
  if (auto st = CheckDecision(d, t); !st) return finish(std::move(st).error());
  auto rep = Report();
  if (!rep) return finish(std::move(rep).error());
  const Finding* open = nullptr;
  for (const auto& f : rep->Findings) {
    // A resolved finding cannot be decided on. The pointer goes into rep, which therefore has to
    // stay alive and unchanged until the fields are copied.
    if (f.Key == d.Key && f.ResolvedAt.IsZero()) open = &f;
  }
  if (open == nullptr) return finish(base::Error(kErrNoSuchFinding));
  d.Advisory = open->Advisory;
  d.Component = open->Component.Display() + " " + open->Component.Version;
  d.By = std::string(by);
  d.At = t;
  // Sweep skips noted entries, so a new decision has to start unmarked to be reported when its own
  // date comes.
  d.Noted = false;
  auto st = updateRetried<std::vector<Decision>>(*State, kDecisionsDocument, [&](std::vector<Decision>& list) {
    // Dropping the key's earlier entry before adding the new one keeps one decision per key, and
    // gives the same list if the callback runs again.
    std::erase_if(list, [&](const Decision& o) { return o.Key == d.Key; });
    list.push_back(d);
    // Sweep walks the document in this order, so its result and log entries come out by key as
    // well.
    std::stable_sort(list.begin(), list.end(), [](const Decision& a, const Decision& b) { return a.Key < b.Key; });
    return base::kOk;
  });
  if (!st) return finish(std::move(st).error());
  if (completed != nullptr) *completed = d;
  log({LogEntry{.At = t, .Key = d.Key, .Action = d.Kind, .By = d.By, .Text = decisionText(d)}});
  return d;
}

base::Result<Decision> Manager::Reopen(std::string_view key, std::string_view by) {
  Decision removed;
  auto st = updateRetried<std::vector<Decision>>(*State, kDecisionsDocument, [&](std::vector<Decision>& list) {
    auto it = std::find_if(list.begin(), list.end(), [&](const Decision& d) { return d.Key == key; });
    // Here the error means that the key has no decision, even if a finding with that key exists.
    if (it == list.end()) return base::Status(base::Fail(kErrNoSuchFinding));
    // Copied before the erase, which invalidates the iterator; the log line and the caller still
    // need the kind and key.
    removed = *it;
    list.erase(it);
    return base::kOk;
  });
  if (!st) return base::Fail(std::move(st).error());
  std::string what = removed.Kind == "accept" ? "accepted risk" : "mitigation";
  log({LogEntry{.At = now(), .Key = removed.Key, .Action = "reopen", .By = std::string(by),
                .Text = "the " + what + " was withdrawn"}});
  return removed;
}

base::Result<std::vector<Decision>> Manager::Sweep() {
  absl::Time t = now();
  std::vector<Decision> due_now;
  auto st = updateRetried<std::vector<Decision>>(*State, kDecisionsDocument, [&](std::vector<Decision>& list) {
    due_now.clear();
    for (auto& d : list) {
      if (d.Noted || !due(d, t)) continue;
      d.Noted = true;
      due_now.push_back(d);
    }
    // With nothing due the document is not rewritten, and the sweep succeeds with an empty list.
    if (due_now.empty()) return base::Status(base::Fail(state::kErrUnchanged));
    return base::kOk;
  });
  // Logged also when the write failed: the same decisions come due again at
  // the next sweep, a repeated line rather than a lost one.
  std::vector<LogEntry> entries;
  for (const auto& d : due_now) {
    entries.push_back(LogEntry{.At = t, .Key = d.Key, .Action = d.Kind == "mitigate" ? "recheck" : "expired",
                               .Text = "owner " + d.Owner});
  }
  log(entries);
  if (!st) return base::Fail(std::move(st).error());
  return due_now;
}

base::Status Manager::SetInbox(std::string_view key, int64_t item, std::string_view by) {
  auto noted = ORV_TRY(SetInboxes({{std::string(key), item}}, by));
  if (!noted.empty()) return base::kOk;
  // An empty result has two causes, so the report is read again to tell them apart: the key is
  // there and already has this item, or it is unknown.
  auto rep = ORV_TRY(Report());
  for (const auto& f : rep.Findings) {
    if (f.Key == key) return base::Fail(kErrUnchanged);
  }
  return base::Fail(kErrNoSuchFinding);
}

base::Result<std::vector<std::string>> Manager::SetInboxes(const std::vector<std::pair<std::string, int64_t>>& items,
                                                           std::string_view by) {
  std::vector<std::pair<std::string, int64_t>> noted;
  {
    // The lock covers the report update only; it is released before the log is written.
    std::lock_guard lock(writeMu);
    ORV_CHECK(state::UpdateJSON<vuln::Report>(*State, kReportDocument, [&](vuln::Report& rep) {
      noted.clear();
      std::unordered_map<std::string_view, Finding*> by_key;
      // The map's keys and pointers refer into rep.Findings, so that vector must not grow or
      // shrink while they are used.
      for (auto& f : rep.Findings) by_key.try_emplace(f.Key, &f);
      for (const auto& [key, item] : items) {
        auto it = by_key.find(key);
        if (it == by_key.end() || it->second->Inbox == item) continue;
        it->second->Inbox = item;
        noted.emplace_back(key, item);
      }
      if (noted.empty()) return base::Status(base::Fail(state::kErrUnchanged));
      return base::kOk;
    }));
  }
  std::vector<std::string> keys;
  std::vector<LogEntry> entries;
  const absl::Time at = absl::FromUnixSeconds(absl::ToUnixSeconds(now()));
  for (auto& [key, item] : noted) {
    entries.push_back(
        LogEntry{.At = at, .Key = key, .Action = "inbox", .By = std::string(by), .Text = "#" + std::to_string(item)});
    // The key is moved out last, after the log entry has taken its copy.
    keys.push_back(std::move(key));
  }
  if (!entries.empty()) log(entries);
  return keys;
}

KeepFunc Keep(const std::vector<Component>& comps) {
  // Shared ownership keeps the set alive after Keep returns, and copies of the filter use the same
  // set.
  auto keys = std::make_shared<std::unordered_set<std::string>>();
  for (const auto& c : comps) {
    // OpenSSL in Debian:12 is stored as "Debian:12|openssl". A component without an ecosystem is
    // left out and so matches no record.
    if (!c.Ecosystem.empty()) keys->insert(c.Ecosystem + "|" + absl::AsciiStrToLower(c.Name));
  }
  return [keys](const OSV& rec) {
    return std::any_of(rec.Affected.begin(), rec.Affected.end(), [&](const Affected& a) {
      return keys->contains(a.Package.Ecosystem + "|" + absl::AsciiStrToLower(a.Package.Name));
    });
  };
}

}  // namespace orvanel::vuln
