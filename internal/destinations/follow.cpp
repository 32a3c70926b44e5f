// The side of the sender that deals with alerts and inbox items: one chat or
// paging action of a firing becomes deliveries, what was sent is followed,
// and followed incidents and threads are acknowledged and resolved as the
// inbox items behind them change.
#include <algorithm>

#include <absl/time/clock.h>
#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/destinations/deliver.h"
#include "internal/destinations/payloads.h"
#include "internal/inbox/change.h"
#include "internal/inbox/item.h"
#include "internal/inbox/store.h"
#include "internal/state/json_helpers.h"
#include "internal/state/store.h"

namespace orvanel::destinations {

namespace {

// editFollows applies the age bound first and then this one on each write, so a burst of alerts
// cannot grow the document past 5000 entries.
constexpr size_t kMaxFollows = 5000;
constexpr absl::Duration kFollowAge = absl::Hours(24 * 90);
// resolve() puts a follow back while its raised count is below 10, so failures 1 to 9 are kept for
// another try and the tenth drops it.
constexpr int64_t kMaxResolveFailures = 10;

}  // namespace

// A document that does not decode is an error here, while editFollows starts over from an empty
// list. thread() relies on the error to stop before it sends.
base::Result<std::vector<Follow>> Store::Follows() {
  std::vector<Follow> list;
  auto v = state::ReadJSON(*State, kFollowDocument, &list);
  if (!v) return base::Fail(std::move(v).error());
  return list;
}

// Runs one read, edit and write of the follow document. The update may call the lambda again, so
// an edit that fills captured variables has to reset them at its start.
base::Status Store::editFollows(const FollowEdit& edit) {
  size_t dropped = 0;
  auto st = state::Update(*State, kFollowDocument,
                          [&](const std::optional<std::string>& current) -> base::Result<std::optional<std::string>> {
                            std::vector<Follow> list;
                            // A document that does not decode is written afresh.
                            if (current && !current->empty() && !json::Unmarshal(*current, &list)) list.clear();
                            list = edit(std::move(list));
                            // Taken after the edit, so follows that claim() takes out on purpose
                            // do not count as dropped.
                            size_t before = list.size();
                            base::Time oldest = absl::Now() - kFollowAge;
                            std::erase_if(list, [&](const Follow& f) { return f.At <= oldest; });
                            // New follows are appended, so the front holds those added earliest.
                            // With 5002 left after the age test, the first 2 go.
                            if (list.size() > kMaxFollows) list.erase(list.begin(), list.end() - kMaxFollows);
                            dropped = before - list.size();
                            auto data = state::Marshal(list);
                            if (!data) return base::Fail(std::move(data).error());
                            return std::optional<std::string>(std::move(*data));
                          });
  // Runs after the write has succeeded. The count is assigned rather than summed, so a retried
  // update does not report the same follows twice.
  if (st && dropped > 0 && OnDropped) OnDropped(dropped);
  return st;
}

// Merges new follows into the document. A follow that is already there keeps its place, and its
// stored Mode, Acked and Failures stay as they are.
base::Status Store::addFollows(const std::vector<Follow>& follows) {
  if (follows.empty()) return base::kOk;
  return editFollows([&](std::vector<Follow> list) {
    for (const auto& n : follows) {
      auto match = std::find_if(list.begin(), list.end(), [&](const Follow& f) {
        // Chat threads have an empty Key, so for them destination and item decide. Incidents of an
        // item must agree on the key as well.
        if (n.Item > 0) return f.Dest == n.Dest && f.Item == n.Item && f.Key == n.Key;
        // Without an item the key is the sole identity, and an empty one matches nothing, so such
        // a follow is appended.
        return !n.Key.empty() && f.Dest == n.Dest && f.Key == n.Key;
      });
      if (match == list.end()) {
        list.push_back(n);
        continue;
      }
      // Renewing the time keeps an incident that still fires from ageing out.
      match->At = n.At;
      // The first thread wins: an item that already has one stays in it even when a later message
      // covers it too.
      if (n.Item > 0 && match->TS.empty() && !n.TS.empty()) match->TS = n.TS;
    }
    return list;
  });
}

// Takes the follows that pass the test out of the document and hands them to the caller. They are
// gone before anything is sent, so a later call does not resolve them again; resolve() puts back
// those whose delivery failed.
base::Result<std::vector<Follow>> Store::claim(const std::function<bool(const Follow&)>& test) {
  std::vector<Follow> claimed;
  auto st = editFollows([&](std::vector<Follow> list) {
    claimed.clear();  // a retried edit starts afresh
    std::vector<Follow> kept;
    for (auto& f : list) (test(f) ? claimed : kept).push_back(std::move(f));
    return kept;
  });
  if (!st) return base::Fail(std::move(st).error());
  return claimed;
}

// Checks the destination, its type and the severity routing in that order, then picks one of three
// ways to deliver: incidents, a followed chat thread, or a plain message.
base::Status Sender::Send(const base::Context& ctx, const saved::Search& s, const saved::Action& a,
                          const saved::Firing& f, std::string* target) {
  // Set first to the stored ID so that the caller has something to show when the destination no
  // longer exists; the readable form replaces it after the lookup.
  if (target) *target = a.Destination;
  auto d = store->Get(a.Destination);
  if (!d) {
    if (base::Is(d.error(), kErrNoSuchDestination)) {
      return base::Failf("the destination {} is gone: pick another under the alert's actions (Settings, Chat and "
                         "paging has them)",
                         base::Quote(a.Destination));
    }
    return base::Fail(std::move(d).error());
  }
  if (target) *target = Target(*d);
  if (d->Type != a.Type) {
    return base::Failf("{} is a {} destination, not {}", d->Name, TypeName(d->Type), TypeName(a.Type));
  }
  // A severity that is not routed comes back as a skip error, which callers can tell from a failed
  // delivery with saved::AsSkipError.
  if (std::string why = routed(f.Payload.Severity, *d, a); !why.empty()) return base::Fail(saved::Skip(why));
  (void)s;
  Message m = FromFiring(a, f);
  if (d->Type == "pagerduty") return page(ctx, *d, a, m);
  if (d->SlackBot() && d->Follows() && !m.Items.empty()) return thread(ctx, *d, std::move(m));
  return sentErr(Deliver(ctx, "", "", *d, m));
}

// Sends one event per inbox item, so that each incident can be acknowledged and resolved with its
// own item, or a single event for the alert and group when there are no items. Events that were
// sent are followed even if others failed.
base::Status Sender::page(const base::Context& ctx, const Destination& d, const saved::Action& a, const Message& m) {
  auto site = store->site();
  if (!site) return base::Fail(std::move(site).error());
  std::string mode = a.Resolve.empty() ? "inbox" : a.Resolve;
  struct one {
    Message m;
    std::string key;
    std::optional<saved::ItemRef> item;
  };
  std::vector<one> events;
  if (!m.Items.empty()) {
    for (const auto& it : m.Items) {
      Message e = m;
      e.Items = {it};
      events.push_back({std::move(e), ItemKey(*site, it.ID), it});
    }
  } else {
    events.push_back({m, AlertKey(*site, m.Alert, m.Group), std::nullopt});
    // With no item there is no status change to wait for, so the incident is resolved by Quiet()
    // instead. An explicit "never" stays as it is.
    if (mode == "inbox") mode = "clear";
  }
  std::vector<Follow> follows;
  std::vector<std::string> failures;
  for (const auto& e : events) {
    Sent r = Deliver(ctx, e.key, "", d, e.m);
    if (r.Status != "sent") {
      failures.push_back(r.Error);
      continue;
    }
    if (mode == "never" || !d.Follows()) continue;
    follows.push_back(Follow{.Dest = d.ID,
                             .Type = d.Type,
                             .Alert = m.Alert,
                             .Title = m.Title,
                             .Severity = m.Severity,
                             .Item = e.item ? e.item->ID : 0,
                             .Label = e.item ? e.item->Label : "",
                             .Key = e.key,
                             .Mode = mode,
                             .At = now()});
  }
  // The incidents are already out, so a failed write is a warning; returning an error would report
  // the send itself as failed.
  if (auto st = store->addFollows(follows); !st) {
    warn("destinations: the incidents were sent but not kept to follow",
         {{"destination", d.ID}, {"err", st.error().message()}});
  }
  if (failures.empty()) return base::kOk;
  // When nothing got through, the first error stands alone. With a partial failure the count goes
  // in front, as in "1 of 3 events failed: ...".
  if (failures.size() == events.size()) return base::Fail(failures.front());
  return base::Failf("{} of {} events failed: {}", failures.size(), events.size(), failures.front());
}

// Replies in an existing thread when all items of the message share it, and otherwise posts a new
// message and follows its thread. The message is taken by value because a repeat changes its kind.
base::Status Sender::thread(const base::Context& ctx, const Destination& d, Message m) {
  auto follows = store->Follows();
  if (!follows) return base::Fail(std::move(follows).error());
  auto threadOf = [&](int64_t item) -> std::string {
    for (const auto& f : *follows) {
      if (f.Dest == d.ID && f.Item == item && !f.TS.empty()) return f.TS;
    }
    return {};
  };
  std::string common;
  for (size_t i = 0; i < m.Items.size(); ++i) {
    const auto& it = m.Items[i];
    // An item marked new never looks up a thread, even if a follow for it exists.
    std::string ts = it.New ? "" : threadOf(it.ID);
    // One item without a thread, or with a different one, is enough for a new message. Items 1 and
    // 3, where only 1 has a thread, are posted afresh together.
    if (ts.empty() || (i > 0 && ts != common)) {
      common.clear();
      break;
    }
    if (i == 0) common = ts;
  }
  if (!common.empty()) {
    // A repeat adds no follows, since every item in it already has one with this thread.
    m.Kind = "repeat";
    return sentErr(Deliver(ctx, "", common, d, m));
  }
  Sent r = Deliver(ctx, "", "", d, m);
  // Without a thread id there is nothing to reply to later, so no follow is written.
  if (r.Status == "sent" && !r.TS.empty()) {
    std::vector<Follow> add;
    for (const auto& it : m.Items) {
      add.push_back(Follow{.Dest = d.ID,
                           .Type = d.Type,
                           .Alert = m.Alert,
                           .Title = m.Title,
                           .Severity = m.Severity,
                           .Item = it.ID,
                           .Label = it.Label,
                           .TS = r.TS,
                           .At = now()});
    }
    if (auto st = store->addFollows(add); !st) {
      warn("destinations: the message was sent but its thread not kept",
           {{"destination", d.ID}, {"err", st.error().message()}});
    }
  }
  return sentErr(r);
}

// Resolves the incidents kept with mode "clear" for this alert once its condition stops holding.
// Those in "inbox" mode wait for their items.
void Sender::Quiet(const base::Context& ctx, const saved::Search& s) {
  auto claimed = store->claim([&](const Follow& f) { return f.Alert == s.ID && f.Mode == "clear"; });
  if (!claimed) {
    warn("destinations: the incidents to resolve did not read", {{"alert", s.ID}, {"err", claimed.error().message()}});
    return;
  }
  resolve(ctx, *claimed, "", "the alert's condition no longer holds");
}

// Works out who acted and why from the activities, then lets follow() decide between acknowledging
// and resolving. Whatever stays empty is filled in there from the item.
void Sender::ItemChanged(const base::Context& ctx, const std::vector<inbox::Activity>& activities,
                         const inbox::Item& it) {
  std::string by, reason;
  // Searched from the back, so the last activity that names someone wins.
  for (auto a = activities.rbegin(); a != activities.rend(); ++a) {
    if (!a->By.empty()) {
      by = a->By;
      break;
    }
  }
  for (auto a = activities.rbegin(); a != activities.rend(); ++a) {
    if (a->Kind == "status" && inbox::Closed(a->To)) {
      reason = inbox::StatusText(a->To);
      if (!a->Text.empty()) reason += ": " + a->Text;
      break;
    }
  }
  follow(ctx, it, false, std::move(by), std::move(reason));
}

// Brings the followed incidents and threads of one item in line with it: an open, acknowledged
// item sends acknowledgements, a closed or removed one sends resolves. Reconcile() calls it with
// empty by and reason.
void Sender::follow(const base::Context& ctx, const inbox::Item& it, bool removed, std::string by,
                    std::string reason) {
  std::string item = fmt::format("{}", it.ID);
  if (!removed && it.Open()) {
    if (!it.AckAt) return;
    std::vector<Follow> acked;
    // Acked is stored before anything is sent. Later changes to the same item, such as a comment,
    // then find no follow left to acknowledge.
    auto st = store->editFollows([&](std::vector<Follow> list) {
      acked.clear();
      for (auto& f : list) {
        if (f.Item != it.ID || f.Acked) continue;
        if (!f.TS.empty() || (f.Type == "pagerduty" && f.Mode == "inbox")) {
          f.Acked = true;
          acked.push_back(f);
        }
      }
      return list;
    });
    if (!st) {
      warn("destinations: the incidents to acknowledge did not read", {{"item", item}, {"err", st.error().message()}});
      return;
    }
    if (by.empty()) by = it.AckBy;
    std::string note;
    if (!it.Assignee.empty()) {
      std::string_view who = it.Assignee;
      // Drops the five characters of "role:", so "role:oncall" reads "assigned to oncall".
      if (who.starts_with("role:")) who.remove_prefix(5);
      note = "assigned to " + std::string(who);
    }
    for (const auto& f : acked) {
      auto d = store->Get(f.Dest);
      if (!d) continue;
      Message m{.Kind = "ack",
                .Alert = f.Alert,
                .Title = f.Title,
                .Severity = f.Severity,
                .At = now(),
                .Items = {saved::ItemRef{.ID = f.Item, .Label = f.Label}},
                .By = by,
                .Note = note};
      if (f.Type == "pagerduty") {
        Deliver(ctx, f.Key, "", *d, m);
      } else {
        Deliver(ctx, "", f.TS, *d, m);
      }
    }
    return;
  }
  if (reason.empty()) {
    if (removed) {
      reason = "the item was removed from the alert inbox";
    } else {
      reason = inbox::StatusText(it.Status);
      if (!it.Resolution.empty()) reason += ": " + it.Resolution;
    }
  }
  if (by.empty()) by = it.ResolvedBy;
  // Incidents in "clear" mode are left for Quiet(), and follows without an item never match.
  auto claimed = store->claim([&](const Follow& f) {
    return f.Item > 0 && f.Item == it.ID && ((f.Type == "pagerduty" && f.Mode == "inbox") || !f.TS.empty());
  });
  if (!claimed) {
    warn("destinations: the incidents to resolve did not read", {{"item", item}, {"err", claimed.error().message()}});
    return;
  }
  resolve(ctx, *claimed, by, reason);
}

// Expects follows that were already claimed. The delivery goes by incident key or by thread,
// whichever the follow holds, and a failed one is written back with its count raised.
void Sender::resolve(const base::Context& ctx, const std::vector<Follow>& follows, std::string_view by,
                     std::string_view reason) {
  std::vector<Follow> again;
  for (const auto& f : follows) {
    auto d = store->Get(f.Dest);
    if (!d) continue;
    Message m{.Kind = "resolve",
              .Alert = f.Alert,
              .Title = f.Title,
              .Severity = f.Severity,
              .At = now(),
              .By = std::string(by),
              .Note = std::string(reason)};
    if (f.Item > 0) m.Items = {saved::ItemRef{.ID = f.Item, .Label = f.Label}};
    Sent r;
    if (f.Type == "pagerduty" && !f.Key.empty()) {
      r = Deliver(ctx, f.Key, "", *d, m);
    } else if (!f.TS.empty()) {
      r = Deliver(ctx, "", f.TS, *d, m);
    } else {
      continue;
    }
    if (r.Status != "failed") continue;
    Follow back = f;
    // The copy keeps its original At, so retries do not extend the 90 days. Item follows are tried
    // again by Reconcile(), "clear" ones by the next Quiet().
    if (++back.Failures < kMaxResolveFailures) again.push_back(std::move(back));
  }
  if (auto st = store->addFollows(again); !st) {
    warn("destinations: a resolve to retry was not kept", {{"err", st.error().message()}});
  }
}

// Catches up with changes that did not reach ItemChanged() here, such as those made through
// another inbox store over the same files, and retries resolves that failed.
void Sender::Reconcile(const base::Context& ctx, inbox::Store& in) {
  auto follows = store->Follows();
  if (!follows || follows->empty()) return;
  std::vector<int64_t> done;
  for (const auto& f : *follows) {
    if (ctx.Done()) return;
    // Several destinations may follow one item, but follow() handles all of them in one call, so
    // each item is looked up once.
    if (f.Item <= 0 || std::find(done.begin(), done.end(), f.Item) != done.end()) continue;
    done.push_back(f.Item);
    auto it = in.Item(f.Item);
    if (!it) {
      // Just a missing item counts as removed. After another read error the follows stay for the
      // next run.
      if (base::Is(it.error(), inbox::kErrNoSuchItem)) follow(ctx, inbox::Item{.ID = f.Item}, true, "", "");
      continue;
    }
    if (!it->Open() || it->AckAt) follow(ctx, *it, false, "", "");
  }
}

// Sends a message of kind "test" past the severity routing and without writing a follow. An
// incident opened by it is resolved right away.
Sent Sender::Test(const base::Context& ctx, std::string_view who, const Destination& d, const saved::Search& s,
                  const saved::Action& a, const saved::Firing& f) {
  (void)s;
  Message m = FromFiring(a, f);
  m.Kind = "test";
  m.By = std::string(who);
  if (m.Title.empty()) m.Title = "Orvanel test message";
  if (d.Type != "pagerduty") return Deliver(ctx, "", "", d, m);
  auto site = store->site();
  if (!site) return {.Status = "failed", .Error = site.error().message()};
  // The time in nanoseconds gives each test its own key, apart from the item and alert keys of
  // real incidents.
  std::string key = fmt::format("orvanel-{}-test-{}", *site, absl::ToUnixNanos(now()));
  Sent first = Deliver(ctx, key, "", d, m);
  if (first.Status == "sent") {
    Message done = m;
    done.Kind = "resolve";
    Deliver(ctx, key, "", d, done);
  }
  return first;
}

Sent Sender::Notice(const base::Context& ctx, std::string_view link, const Destination& d, const inbox::Notice& n) {
  Message m{.Kind = "notice",
            .Title = n.Title,
            .Severity = n.Severity.empty() ? "info" : n.Severity,
            .At = n.At,
            .By = n.By,
            .Note = n.Text};
  // The link is used only when the notice is about an item.
  if (n.Item > 0) m.Items = {saved::ItemRef{.ID = n.Item, .Link = std::string(link)}};
  return Deliver(ctx, "", "", d, m);
}

// Builds the body and message without delivering. If the site cannot be read, the fixed key stays
// and the items are not cut.
std::pair<json::Value, Message> Sender::Preview(bool test, const Destination& d, const saved::Search& s,
                                                const saved::Action& a, const saved::Firing& f) {
  (void)s;
  Message m = FromFiring(a, f);
  if (test) m.Kind = "test";
  std::string key = "orvanel-preview-item";
  if (auto site = store->site()) {
    if (!m.Items.empty()) {
      // The first item stands for the rest, under the key page() would give it.
      m.Items.resize(1);
      key = ItemKey(*site, m.Items[0].ID);
    } else {
      key = AlertKey(*site, m.Alert, m.Group);
    }
  }
  json::Value body = Payload(key, d, m);
  // Overwrites the field so the returned body shows this text in place of a key.
  if (d.Type == "pagerduty") body.Set("routing_key", "(the integration key)");
  return {std::move(body), std::move(m)};
}

}  // namespace orvanel::destinations
