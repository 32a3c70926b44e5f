// The live tail of an agent's events and log lines: kept only while someone
// reads it, at most 50 agents of 200 lines each.
#include "internal/auth/records/access.h"
#include "internal/base/number.h"
#include "internal/deploy/api/agents.h"
#include "internal/deploy/registry.h"
#include "internal/server/handler.h"
#include "internal/server/http.h"

namespace orvanel::deploy::api {

namespace {

absl::Time clock(const Deps& d) { return d.Registry ? d.Registry->Now() : absl::Now(); }

// The agent's tail when it is open and fresh; mu held.
agentTail* freshTail(agentState& st, std::string_view id, absl::Time now) {
  // A tail last read exactly 120 s ago is still fresh. A stale one is only passed over here;
  // handleAgentTail erases it.
  auto it = st.tails.find(id);
  if (it == st.tails.end() || now - it->second.watched > kTailStale) return nullptr;
  return &it->second;
}

// Drops from the front, so with 200 lines kept the 201st pushes out the oldest.
void keep(std::deque<tailLine>& lines, tailLine line) {
  lines.push_back(std::move(line));
  while (lines.size() > kTailLines) lines.pop_front();
}

// Copies the lines, since the caller goes on using them after the mutex is released. Seq starts at
// 1, so an after of 0 returns everything kept.
std::vector<tailLine> above(const std::deque<tailLine>& lines, int64_t after) {
  std::vector<tailLine> out;
  for (const auto& l : lines) {
    if (l.Seq > after) out.push_back(l);
  }
  return out;
}

}  // namespace

std::string tailCut(std::string_view text) {
  if (text.size() <= kTailText) return std::string(text);
  // Steps back while the first byte left out is a UTF-8 continuation byte. With a three-byte
  // character at offsets 2046 to 2048, cut goes from 2048 to 2046 and the whole character is
  // dropped. The lower bound keeps the loop short on text that is not UTF-8.
  size_t cut = kTailText;
  while (cut > kTailText - 4 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "...";
}

void tailEvents(const Deps& d, std::string_view id, const std::vector<HECEvent>& events) {
  agentState& st = agents(d);
  std::lock_guard lock(st.mu);
  agentTail* t = freshTail(st, id, clock(d));
  if (!t) return;
  for (const auto& e : events) {
    // One counter numbers the events and log lines of every agent, so a reader needs a single
    // position for both lists, and gaps in the numbers are normal.
    tailLine line{.Seq = ++st.tailSeq,
                  .Time = absl::FromUnixMillis(static_cast<int64_t>(e.Time * 1000)),
                  .Text = tailCut(e.Event),
                  .Source = e.Source,
                  .Sourcetype = e.Sourcetype,
                  .Index = e.Index};
    if (auto in = e.Fields.find("agent_input"); in != e.Fields.end()) line.Input = in->second;
    keep(t->events, std::move(line));
  }
}

bool tailWatched(const Deps& d, std::string_view id) {
  agentState& st = agents(d);
  std::lock_guard lock(st.mu);
  return freshTail(st, id, clock(d)) != nullptr;
}

bool tailLog(const Deps& d, std::string_view id, const std::vector<std::string>& lines) {
  agentState& st = agents(d);
  absl::Time now = clock(d);
  std::lock_guard lock(st.mu);
  agentTail* t = freshTail(st, id, now);
  if (!t) return false;
  // Takes the first 200 lines of a batch, as many as a tail holds; they share one time and are
  // told apart by Seq.
  for (size_t i = 0; i < lines.size() && i < kTailLines; ++i) {
    std::string_view text = lines[i];
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
    keep(t->log, tailLine{.Seq = ++st.tailSeq, .Time = now, .Text = tailCut(text)});
  }
  return true;
}

// Each read opens or renews the tail, then returns the lines numbered above "after". The first
// read finds nothing, because lines are kept only once the tail exists.
void handleAgentTail(const Deps& d, server::ResponseWriter& w, server::Request& r) {
  if (!deployOn(d, w)) return;
  auto list = d.Registry->Agents();
  if (!list) return writeDeployError(w, list.error());
  std::string id = r.PathValue("id");
  if (std::none_of(list->begin(), list->end(), [&](const Agent& a) { return a.id == id; })) {
    return server::writeError(w, 404, "no such agent", "not_found");
  }
  int64_t after = 0;
  // A missing or unreadable "after" stays 0 and so asks for all kept lines.
  if (auto n = base::ParseInt(r.Query("after"), 10, 64)) after = *n;
  absl::Time now = clock(d);
  std::vector<tailLine> events, log;
  int64_t next = 0;
  absl::Time since;
  {
    agentState& st = agents(d);
    std::lock_guard lock(st.mu);
    // Stale tails go before the count below, so readers who left do not use up the 50 places. A
    // reader returning after more than 120 s starts a new, empty tail.
    std::erase_if(st.tails, [&](const auto& kv) { return now - kv.second.watched > kTailStale; });
    auto it = st.tails.find(id);
    if (it == st.tails.end()) {
      if (st.tails.size() >= kTailsOpen) {
        return server::writeError(w, 429,
                                  "this engine shows the live tail of " + std::to_string(kTailsOpen) +
                                      " agents at once; close another first",
                                  "busy");
      }
      it = st.tails.emplace(id, agentTail{.since = now}).first;
    }
    it->second.watched = now;
    events = above(it->second.events, after);
    log = above(it->second.log, after);
    // Read under the same lock as the copies: a line added later gets a higher number and comes
    // with the next read, neither lost nor repeated.
    next = st.tailSeq;
    since = it->second.since;
  }
  // The index filter runs on the copies, outside the mutex.
  const auto* p = server::principalFrom(r);
  std::vector<tailLine> shown;
  int64_t hidden = 0;
  for (auto& l : events) {
    if (p && auth::IndexAllowed(p->Access.Indexes, l.Index)) {
      shown.push_back(std::move(l));
    } else {
      // Counts the new events withheld from this reader, also when the request has no principal.
      // "next" has moved past them, so a later read does not count them again.
      ++hidden;
    }
  }
  json::Value out = json::Value::NewObject();
  out.Set("events", json::ToValue(shown));
  out.Set("hidden", hidden);
  out.Set("log", json::ToValue(log));
  out.Set("next", next);
  out.Set("since", json::ToValue(since));
  out.Set("checkin_s", kTailCheckin);
  out.Set("node", d.Node);
  server::writeJSON(w, 200, std::move(out));
}

}  // namespace orvanel::deploy::api
