/*
 * Tries sourcetypes on sample lines and guesses which sourcetype fits some lines. handleTry takes
 * one definition from the request, a library entry or the store, turns the lines into samples,
 * runs them through Vector under a trial slot and a time limit, and adds search-time fields to the
 * events that come back. handleGuess reads the stored sourcetypes if there is a store and has
 * Guess compare them with the lines. Neither handler saves anything.
 */
#include <re2/re2.h>

#include "internal/base/text.h"
#include "internal/ingest/library/api/internal.h"
#include "internal/ingest/library/entry.h"
#include "internal/ingest/library/guess.h"
#include "internal/ingest/library/import.h"
#include "internal/ingest/library/run.h"
#include "internal/ingest/pattern.h"
#include "internal/ingest/trialslot.h"
#include "internal/ingest/vrl.h"

namespace orvanel::ingest::library::api {

using server::Request;
using server::ResponseWriter;
using server::writeError;

namespace {

// The message for a wrong line count spells this number out, so both must change together. The
// same holds for kLineCap and its 16 KiB, since 16 * 1024 is 16384.
constexpr size_t kTryLines = 50;
constexpr size_t kLineCap = 16384;
constexpr auto kTryTime = std::chrono::seconds(30);

// Null, missing and empty strings count as not sent, so a form may post its unused keys blank. A
// value of another type, even an empty object, counts as sent.
bool given(const json::Value* v) {
  if (!v || v->is_null()) return false;
  return !v->is_string() || !v->AsString().empty();
}

std::string textOf(const json::Value& body, std::string_view key) {
  const json::Value* v = body.FindFold(key);
  return v && v->is_string() ? v->AsString() : std::string();
}

bool hasRules(const std::optional<ingest::SearchTime>& st) {
  return st && (!st->Extract.empty() || !st->Aliases.empty() || !st->Calculated.empty() ||
                !st->Lookups.empty());
}

}  // namespace

// Works out search-time fields from the extract patterns and aliases alone; calculated fields and
// lookups are not evaluated here. handleTry uses it when Deps brings no SearchTime of its own.
json::Value searchTimeFields(const ingest::SearchTime& rules, const json::Value& event) {
  json::Value out = json::Value::NewObject();
  const json::Value* raw = event.Find("_raw");
  std::string text = raw && raw->is_string() ? raw->AsString() : "";
  for (const auto& pattern : rules.Extract) {
    auto re = CompilePattern(pattern);
    if (!re) continue;
    int n = (*re)->NumberOfCapturingGroups() + 1;
    // Slot 0 holds the whole match, so a pattern with two groups needs three slots, and the
    // numbers from CapturingGroupNames index the vector directly.
    std::vector<re2::StringPiece> groups(n);
    if (!(*re)->Match(text, 0, text.size(), RE2::UNANCHORED, groups.data(), n)) continue;
    for (const auto& [idx, name] : (*re)->CapturingGroupNames()) {
      // A group that took no part in the match has null data and is left out; one that matched an
      // empty string is kept as an empty value.
      if (groups[idx].data()) out.Set(name, std::string(groups[idx]));
    }
  }
  const json::Value* fields = event.Find("fields");
  for (const auto& [alias, field] : rules.Aliases) {
    // Extracted fields win over the event's own, and since aliases are written to out as well, an
    // alias can name an earlier alias.
    const json::Value* v = out.Find(field);
    if (!v && fields) v = fields->Find(field);
    if (v) out.Set(alias, *v);
  }
  return out;
}

void handleTry(const Deps& d, ResponseWriter& w, Request& r) {
  json::Value body;
  if (!server::decodeUpTo(w, r, &body, kBodyCap)) return;
  if (!body.is_object()) {
    writeError(w, 400, "bad request body: json: cannot unmarshal " +
                           std::string(json::TypeName(body.type())) + " into the trial request");
    return;
  }
  const json::Value* def = body.FindFold("definition");
  int targets = (given(body.FindFold("sourcetype")) ? 1 : 0) + (given(body.FindFold("library")) ? 1 : 0) +
                (given(def) ? 1 : 0);
  if (targets != 1) {
    writeError(w, 400, "name a sourcetype, a library entry or send a definition: one of the three",
               "invalid");
    return;
  }
  std::vector<std::string> lines;
  if (const json::Value* l = body.FindFold("lines")) {
    if (auto st = json::FromValue(*l, &lines); !st) {
      writeError(w, 400, "bad request body: " + st.error().message());
      return;
    }
  }
  const std::string host = textOf(body, "host");

  ingest::Sourcetype tried;
  const Entry* entry = nullptr;
  bool definition_sent = false;
  std::vector<Sample> samples;
  // Set only when a library entry is tried without lines: its own samples then bring their
  // sources, and the line limits and splitting below are passed over.
  bool own_samples = false;
  if (given(def)) {
    definition_sent = true;
    if (auto st = json::FromValue(*def, &tried); !st) {
      writeError(w, 400, "bad request body: " + st.error().message());
      return;
    }
    // Gives an unnamed draft a name before Validate and Run see it; the answer repeats it.
    if (tried.Name.empty()) tried.Name = "workbench";
    if (auto v = tried.Validate(); !v) {
      writeError(w, 400, v.error().message(), "invalid");
      return;
    }
    if (tried.Library) entry = Find(tried.Library->Name);
  } else if (std::string name = textOf(body, "library"); !name.empty()) {
    entry = Find(name);
    if (!entry) {
      writeError(w, 404, std::string(ErrNoSuchEntry.message), "not_found");
      return;
    }
    tried = entry->Sourcetype;
    if (lines.empty()) {
      auto own = entry->SampleList();
      if (!own) {
        writeError(w, 500, own.error().message());
        return;
      }
      samples = std::move(*own);
      own_samples = true;
    }
  } else {
    auto* store = storeOn(d, w);
    if (!store) return;
    auto st = store->Sourcetype(textOf(body, "sourcetype"));
    if (!st) {
      writeError(w, 404, st.error().message(), "not_found");
      return;
    }
    tried = std::move(*st);
    if (tried.Library) entry = Find(tried.Library->Name);
  }

  std::string input_type, source;
  if (entry) {
    input_type = entry->Input;
    // Sent lines carry no source, so the first one named in the entry's expectations stands in for
    // all of them. With the sources "", a.log and b.log each sample gets a.log.
    if (!own_samples) {
      for (const auto& x : entry->Expect) {
        if (!x.Source.empty()) {
          source = x.Source;
          break;
        }
      }
    }
  }

  if (!own_samples) {
    if (lines.empty() || lines.size() > kTryLines) {
      writeError(w, 400, "send 1 to 50 lines", "invalid");
      return;
    }
    std::vector<std::string> kept;
    for (auto& l : lines) {
      if (l.size() > kLineCap) {
        writeError(w, 400, "a line is longer than 16 KiB", "invalid");
        return;
      }
      // Blank lines are dropped for single-line sourcetypes but kept for multiline ones, where
      // they may belong inside an event.
      if (tried.Multiline.empty() && base::TrimSpace(l).empty()) continue;
      while (!l.empty() && l.back() == '\r') l.pop_back();
      kept.push_back(std::move(l));
    }
    std::vector<std::string> events;
    // Blank lines at the very end would otherwise be joined to the last event by SplitEvents.
    if (!tried.Multiline.empty()) {
      while (!kept.empty() && base::TrimSpace(kept.back()).empty()) kept.pop_back();
      if (auto re = CompilePattern(tried.Multiline); !re) {
        writeError(w, 400, "multiline: " + re.error().message(), "invalid");
        return;
      }
      auto split = SplitEvents(tried.Multiline, kept);
      if (!split) {
        writeError(w, 400, split.error().message(), "invalid");
        return;
      }
      events = std::move(*split);
    } else {
      events = std::move(kept);
    }
    for (auto& e : events) samples.push_back({.Line = std::move(e), .Source = source});
  }

  auto runner = d.Vector ? d.Vector() : vector::Installed();
  if (!runner) {
    writeError(w, 503, "Vector is not available to try sourcetypes: " + runner.error().message(),
               "unavailable");
    return;
  }
  // held stays in scope until the handler returns, so the slot covers the whole run. It is taken
  // only after the input checks, so a request refused by them does not use it up.
  auto held = d.Trials ? d.Trials->TryTake() : std::nullopt;
  if (!held) {
    w.Header().Set("Retry-After", "2");
    writeError(w, 429, "another trial is running; try again in a moment", "busy");
    return;
  }
  auto ctx = r.ctx.WithTimeout(kTryTime);
  auto trials = Run(ctx, *runner, tried, input_type, samples, host);
  if (!trials) {
    writeError(w, 422, trials.error().message(), "vector");
    return;
  }
  if (hasRules(tried.SearchTime)) {
    for (auto& t : *trials) {
      json::Value fields = d.SearchTime ? d.SearchTime(*tried.SearchTime, t.Event)
                                        : searchTimeFields(*tried.SearchTime, t.Event);
      if (fields.size() > 0) t.SearchTime = std::move(fields);
    }
  }
  json::Value v = json::Value::NewObject();
  v.Set("sourcetype", tried.Name);
  v.Set("events", json::ToValue(*trials));
  // Sent only when the lines borrowed a source from the entry, to tell the client which input and
  // source were assumed.
  if (!source.empty()) {
    v.Set("input", input_type);
    v.Set("source", source);
  }
  if (definition_sent) v.Set("vrl", ingest::SourcetypeVRL(tried));
  server::writeOrdered(w, 200, v);
}

struct guessBody {
  std::vector<std::string> lines;
};
ORV_JSON(guessBody, F("lines", &guessBody::lines))

void handleGuess(const Deps& d, ResponseWriter& w, Request& r) {
  guessBody body;
  if (!server::decodeUpTo(w, r, &body, kBodyCap)) return;
  if (body.lines.empty() || body.lines.size() > kGuessLines) {
    writeError(w, 400, fmt::format("send 1 to {} lines", kGuessLines), "invalid");
    return;
  }
  for (const auto& l : body.lines) {
    if (l.size() > kLineCap) {
      writeError(w, 400, "a line is longer than 16 KiB", "invalid");
      return;
    }
  }
  // Without a store Guess still runs, on an empty list.
  std::vector<ingest::Sourcetype> sourcetypes;
  if (d.Store) {
    auto list = d.Store->Sourcetypes();
    if (!list) {
      writeError(w, 500, list.error().message());
      return;
    }
    sourcetypes = std::move(*list);
  }
  auto candidates = Guess(body.lines, sourcetypes);
  json::Value list = json::Value::NewArray();
  for (const auto& c : candidates) list.Push(json::ToValue(c));
  json::Value v = json::Value::NewObject();
  v.Set("candidates", std::move(list));
  v.Set("lines", body.lines.size());
  server::writeOrdered(w, 200, v);
}

}  // namespace orvanel::ingest::library::api
