/*
 * Keeps a local record of support conversations in step with the support service and turns new
 * staff replies into inbox items. The timer tick and the manual route both end in syncSupportAt,
 * which picks cases with supportAsking, asks the service and merges the answer under
 * updateThreads. The waits live in the record itself as checked_at, retry_at and poll_seconds, so
 * both paths obey a hold set by the service. The reply route goes straight to the service, ignores
 * those waits and stores the returned reply without moving the seen mark.
 */
#include "internal/support/api/threads.h"

#include <algorithm>
#include <cmath>
#include <map>

#include <absl/time/time.h>
#include <fmt/format.h>

#include "internal/server/http.h"
#include "internal/server/reply.h"
#include "internal/support/api/api.h"
#include "internal/support/settings.h"

namespace orvanel::support::api {

namespace {

using server::Request;
using server::ResponseWriter;

base::Duration chrono(absl::Duration d) { return absl::ToChronoNanoseconds(d); }

bool before(base::Time now, const std::optional<base::Time>& t) {
  auto known = knownTime(t);
  return known && now < *known;
}

// A thread without a known time counts as infinitely old, so it sorts behind dated ones of its
// rank and is cut before them.
base::Time updatedOf(const caseThread& t) { return knownTime(t.updated_at).value_or(absl::InfinitePast()); }

struct replyBody {
  std::string text;
};
ORV_JSON(replyBody, F("text", &replyBody::text))

std::string noClaimHere() {
  return "this case is answered on " + std::string(kSupportSite) +
         ": it was sent from another host or before a restore, so this host holds no claim code for it";
}

// The answer of both routes to a failed call: a throttle or a refusal of
// the service as its status (its sign-in refusals are its own, not the
// browser's session), else 502.
void supportFailure(ResponseWriter& w, const base::Error& err) {
  if (const auto* t = err.As<throttleWait>()) {
    w.Header().Set("Retry-After", std::to_string(throttleSeconds(t->wait)));
    return server::writeError(w, 429, err.message());
  }
  if (const auto* se = err.As<ServerError>(); se && se->Status < 500 && se->Status != 401 && se->Status != 407) {
    if (auto secs = std::chrono::duration_cast<std::chrono::seconds>(se->RetryAfter).count(); secs > 0) {
      w.Header().Set("Retry-After", std::to_string(secs));
    }
    return server::writeError(w, se->Status, err.message());
  }
  server::writeError(w, 502, err.message());
}

}  // namespace

int64_t throttleSeconds(base::Duration wait) {
  // llround goes to the nearest second: 59.6 s gives 60 and 1.4 s gives 1. Zero, negative waits
  // and those below half a second become 1, so a client is not told to retry at once.
  auto secs = static_cast<int64_t>(std::llround(std::chrono::duration<double>(wait).count()));
  return secs <= 0 ? 1 : secs;
}

base::Error errThrottled(base::Duration wait) {
  base::Error err(kErrThrottled,
                  fmt::format("checked for replies a moment ago; try again in {} s", throttleSeconds(wait)));
  auto detail = std::make_shared<throttleWait>();
  detail->wait = wait;
  err.Attach(std::move(detail));
  return err;
}

std::pair<std::vector<Claim>, bool> supportAsking(const std::vector<SentCase>& sent, const threadsState& doc) {
  std::vector<Claim> claims;
  std::set<std::string> ids;
  for (const SentCase& c : sent) {
    // The claim test comes first, so an entry without a code does not use up its id. Of several
    // entries with a code for one id, the first wins.
    if (!c.claim.empty() && ids.insert(c.id).second) claims.push_back({.id = c.id, .claim = c.claim});
  }
  if (claims.size() > kClaimsMax) claims.resize(kClaimsMax);
  std::set<std::string> askable;
  for (const Claim& c : claims) askable.insert(c.id);
  std::set<std::string> threads;
  bool open = false;
  for (const caseThread& t : doc.cases) {
    threads.insert(t.id);
    // A case no longer asked about cannot change; it keeps nothing open.
    if (t.state != "closed" && askable.contains(t.id)) open = true;
  }
  for (const SentCase& c : sent) {
    // A case without a claim code counts too; mergeThreads later gives it a closed thread, which
    // ends this. Callers still need at least one claim to ask.
    if (!threads.contains(c.id)) open = true;
  }
  return {std::move(claims), open};
}

void trimThreads(std::vector<caseThread>& cases, const std::set<std::string>& sent) {
  // A thread whose case left the sent list is no longer asked about, so an
  // open one there can never close: it ranks with the closed ones that left.
  auto rank = [&](const caseThread& t) {
    if (!sent.contains(t.id)) return 2;
    return t.state != "closed" ? 0 : 1;
  };
  // This order decides who survives the cut: with 101 threads, a closed one goes before an older
  // open one of a sent case.
  std::stable_sort(cases.begin(), cases.end(), [&](const caseThread& x, const caseThread& y) {
    int rx = rank(x), ry = rank(y);
    if (rx != ry) return rx < ry;
    return updatedOf(x) > updatedOf(y);
  });
  if (cases.size() > kThreadsMax) cases.resize(kThreadsMax);
  std::stable_sort(cases.begin(), cases.end(),
                   [](const caseThread& x, const caseThread& y) { return updatedOf(x) > updatedOf(y); });
}

// Three passes: take in the answered cases, close asked ones left out, then add closed threads for
// sent cases that have none. The indexes in at hold only until trimThreads reorders doc.cases, so
// trimming comes after them.
std::vector<freshReply> mergeThreads(threadsState& doc, const SyncAnswer& answer, const std::vector<SentCase>& sent,
                                     const std::set<std::string>& asked, base::Time now) {
  std::vector<freshReply> fresh;
  std::set<std::string> reported;
  std::map<std::string, size_t> at;
  for (size_t i = 0; i < doc.cases.size(); ++i) at.emplace(doc.cases[i].id, i);
  for (const Thread& rc : answer.cases) {
    // Only the cases asked about, those this host sent: a case the answer
    // names besides is no thread of this host's, and files no inbox item.
    if (!asked.contains(rc.id)) continue;
    reported.insert(rc.id);
    auto it = at.find(rc.id);
    bool known = it != at.end();
    int64_t mark = known ? doc.cases[it->second].seen : 0;
    int64_t seen = mark;
    std::vector<Reply> added;
    for (const Reply& r : rc.replies) {
      // Compared with the old mark, not the rising seen, so the order of replies does not matter.
      // With mark 7 and replies 5 and 8 from staff and 9 from the customer, 8 is added and seen
      // becomes 9.
      if (r.id > mark && r.author == "staff") added.push_back(r);
      seen = std::max(seen, r.id);
    }
    caseThread t{.id = rc.id, .state = rc.state, .subject = rc.subject, .url = rc.url,
                 .updated_at = rc.updated_at, .replies = rc.replies, .seen = seen};
    // Replies on a case already closed when first seen are taken in silently.
    if (!added.empty() && (known || rc.state != "closed")) fresh.push_back({t, std::move(added)});
    if (known) {
      doc.cases[it->second] = std::move(t);
    } else {
      // The index is noted before the push, while size() is still the new slot. A repeat of the id
      // in the same answer then updates this thread.
      at.emplace(rc.id, doc.cases.size());
      doc.cases.push_back(std::move(t));
    }
  }
  for (caseThread& t : doc.cases) {
    if (!reported.contains(t.id) && asked.contains(t.id)) t.state = "closed";
  }
  std::set<std::string> sent_ids;
  for (const SentCase& c : sent) {
    sent_ids.insert(c.id);
    // An asked case that the answer left out and that has no thread lands here too. Its closed
    // thread keeps supportAsking from reporting it as open at each tick.
    if (reported.contains(c.id) || at.contains(c.id)) continue;
    at.emplace(c.id, doc.cases.size());
    doc.cases.push_back({.id = c.id, .state = "closed", .subject = c.subject, .url = c.url, .updated_at = c.at});
  }
  trimThreads(doc.cases, sent_ids);
  doc.checked_at = now;
  doc.synced_at = now;
  doc.poll_seconds = answer.poll_seconds;
  doc.retry_at.reset();
  doc.error.clear();
  return fresh;
}

void Area::RunSupportSync(const base::Context& ctx) {
  std::string last;
  // Sleeps first, so the earliest check comes one tick after the start. A run of ticks failing
  // with the same message logs one warning; a tick that returns success resets that.
  while (ctx.SleepFor(kSyncTick)) {
    auto st = supportTick(ctx, d_.Clock->Now());
    if (st) {
      last.clear();
      continue;
    }
    if (st.error().message() == last) continue;
    last = st.error().message();
    d_.Log->Warn("support: the check for replies failed",
                 {{"server", Sender{.Endpoint = d_.SupportServer}.endpoint()}, {"err", last}});
  }
}

// Each gate that holds returns success, so the loop logs nothing for it. They run without syncs_;
// syncSupportAt reads the record again under the lock.
base::Status Area::supportTick(const base::Context& ctx, base::Time now) {
  if (d_.Leader && !d_.Leader()) return {};
  threadsState doc = readThreads();
  if (before(now, doc.retry_at)) return {};
  if (auto checked = knownTime(doc.checked_at);
      checked && now - *checked < absl::Seconds(EffectivePoll(doc.poll_seconds))) {
    return {};
  }
  auto [claims, open] = supportAsking(sentCases(), doc);
  if (!open || claims.empty()) return {};
  return syncSupportAt(ctx, false, now);
}

base::Status Area::syncSupport(const base::Context& ctx, bool manual) {
  return syncSupportAt(ctx, manual, d_.Clock->Now());
}

base::Status Area::syncSupportAt(const base::Context& ctx, bool manual, base::Time now) {
  // One sync at a time. A manual one that waited here reads what the earlier one recorded and so
  // is throttled instead of asking twice.
  std::lock_guard hold(syncs_);
  threadsState doc = readThreads();
  if (auto retry = knownTime(doc.retry_at); retry && now < *retry) {
    return base::Fail(errThrottled(chrono(*retry - now)));
  }
  if (auto checked = knownTime(doc.checked_at); manual && checked && now - *checked < absl::FromChrono(kManualGap)) {
    return base::Fail(errThrottled(kManualGap - chrono(now - *checked)));
  }
  std::vector<SentCase> sent = sentCases();
  // open is not consulted here, so a manual sync asks even when each thread is closed.
  auto [claims, open] = supportAsking(sent, doc);
  if (claims.empty()) return base::Fail(kErrNoCase);
  Sender sender{.Endpoint = d_.SupportServer, .Version = d_.Version};
  auto answer = sender.Sync(ctx.WithTimeout(kSyncLimit), claims);
  if (!answer) {
    const base::Error& err = answer.error();
    // A 429 sets the hold: the service's own delay if given, else the last poll period raised to
    // kPollMin, else kPollDefault. Other failures leave retry empty and a stored retry_at
    // untouched.
    std::optional<base::Time> retry;
    if (const auto* se = err.As<ServerError>(); se && se->Status == 429) {
      if (se->RetryAfter > base::Duration(0)) {
        retry = now + absl::FromChrono(se->RetryAfter);
      } else if (doc.poll_seconds > 0) {
        retry = now + absl::Seconds(std::max(doc.poll_seconds, kPollMin));
      } else {
        retry = now + absl::Seconds(kPollDefault);
      }
    }
    auto kept = updateThreads([&](threadsState& d) -> base::Status {
      d.checked_at = now;
      d.error = err.message();
      if (retry) d.retry_at = retry;
      return {};
    });
    if (!kept) d_.Log->Warn("support: cannot record the failed sync", {{"err", kept.error().message()}});
    return base::Fail(err);
  }
  std::set<std::string> asked;
  for (const support::Claim& c : claims) asked.insert(c.id);
  std::vector<freshReply> fresh;
  // Merges into the record as it is now, since a reply may have been stored during the request.
  // fresh is assigned, not appended to.
  auto kept = updateThreads([&](threadsState& d) -> base::Status {
    fresh = mergeThreads(d, *answer, sent, asked, now);
    return {};
  });
  if (!kept) return base::Wrapf(std::move(kept).error(), "the conversations were not kept");
  // Filed after the record is kept: had the write failed, the old seen mark would make the same
  // replies new again at the next sync.
  for (const freshReply& f : fresh) supportReplyToInbox(f.replies, manual, f.thread);
  return {};
}

// The flag tells whether the case is known here, and the claim is empty when it cannot be
// answered. The search goes past a match without a code, as a later entry may hold one.
std::pair<std::string, bool> Area::supportOpener(const std::string& id) {
  bool found = false;
  for (const SentCase& c : sentCases()) {
    if (c.id != id) continue;
    if (!c.claim.empty()) return {c.claim, true};
    found = true;
  }
  if (found) return {"", true};
  for (const caseThread& t : readThreads().cases) {
    if (t.id == id) return {"", true};
  }
  return {"", false};
}

void handleSupportReply(Area& a, ResponseWriter& w, Request& r) {
  const Deps& d = a.deps();
  replyBody body;
  if (!server::decodeUpTo(w, r, &body, server::kBodyCap)) return;
  std::string id(r.PathValue("id"));
  server::Details details{{"chars", json::Value(static_cast<int64_t>(codePoints(base::TrimSpace(body.text))))}};
  auto audit = [&](const base::Error* err) {
    if (d.Audit) d.Audit->audit(r, "support.reply", id, err, details);
  };
  auto text = CheckReply(body.text);
  if (!text) {
    audit(&text.error());
    return server::writeError(w, 400, text.error().message());
  }
  auto [claim, found] = a.supportOpener(id);
  if (!found) return server::writeError(w, 404, "no case " + id + " was sent from this host");
  if (claim.empty()) {
    base::Error err(noClaimHere());
    audit(&err);
    return server::writeError(w, 409, err.message());
  }
  Sender sender{.Endpoint = d.SupportServer, .Version = d.Version};
  base::Result<ReplyAnswer> sent = base::Fail("not sent");
  server::LongWait([&] {
    sent = sender.Reply(r.ctx.WithTimeout(kSyncLimit), id,
                        {.Text = *text, .Name = server::actorOf(r).User, .Claim = claim});
  });
  if (!sent) {
    audit(&sent.error());
    return supportFailure(w, sent.error());
  }
  std::string subject, url;
  for (const SentCase& c : a.sentCases()) {
    if (c.id == id) {
      subject = c.subject;
      url = c.url;
      break;
    }
  }
  auto kept = a.updateThreads([&](threadsState& doc) -> base::Status {
    auto t = std::find_if(doc.cases.begin(), doc.cases.end(), [&](const caseThread& x) { return x.id == id; });
    if (t == doc.cases.end()) {
      doc.cases.push_back({.id = id, .subject = subject, .url = url});
      t = doc.cases.end() - 1;
    }
    const Reply& stored = sent->reply;
    // seen stays as it is: raising it to this reply's id would hide a staff reply with a lower id
    // not fetched yet.
    if (std::none_of(t->replies.begin(), t->replies.end(), [&](const Reply& x) { return x.id == stored.id; })) {
      t->replies.push_back(stored);
    }
    if (!sent->state.empty()) t->state = sent->state;
    if (!knownTime(t->updated_at) || stored.at > *t->updated_at) t->updated_at = stored.at;
    return {};
  });
  // The service already holds the reply; an error here would invite sending it twice.
  if (!kept) {
    d.Log->Warn("support: the reply was sent but not kept; the next check for replies brings it",
                {{"case", id}, {"err", kept.error().message()}});
  }
  audit(nullptr);
  json::Value out = json::Value::NewObject();
  out.Set("reply", json::ToValue(sent->reply));
  out.Set("state", sent->state);
  server::writeJSON(w, 201, std::move(out));
}

void handleSupportSync(Area& a, ResponseWriter& w, Request& r) {
  const Deps& d = a.deps();
  base::Status st;
  server::LongWait([&] { st = a.syncSupport(r.ctx, true); });
  if (!st) {
    const base::Error& err = st.error();
    if (err.Is(kErrNoCase)) return server::writeError(w, 409, err.message());
    // A 429 from the service is a ServerError, not kErrThrottled, so it is audited while a local
    // hold is not.
    if (!err.Is(kErrThrottled) && d.Audit) d.Audit->audit(r, "support.sync", "", &err);
    return supportFailure(w, err);
  }
  if (d.Audit) {
    d.Audit->audit(r, "support.sync", "", nullptr,
                   {{"cases", json::Value(static_cast<int64_t>(a.readThreads().cases.size()))}});
  }
  server::writeJSON(w, 200, casesAnswer(a));
}

}  // namespace orvanel::support::api
