// The record of used assertions over "saml-assertions.json": an object of
// keys to the time after which each may be forgotten, compact and sorted.
#include "internal/sso/assertions.h"

#include <map>

#include "internal/json/json.h"
#include "internal/state/store.h"

namespace orvanel::sso {

namespace {

constexpr int kTries = 8;

using record = std::map<std::string, base::Time, std::less<>>;

base::Result<record> decode(std::string_view data) {
  auto v = json::Parse(data);
  if (!v) return base::Wrap(v.error(), "the record of assertions is not JSON");
  if (!v->is_object()) return base::Fail("the record of assertions is not a JSON object of names to times");
  record out;
  for (const auto& [k, t] : v->members()) {
    if (!t.is_string()) return base::Fail("the record of assertions holds a member that is not a time: " + base::Quote(k));
    auto when = base::ParseRFC3339(t.AsString());
    if (!when) return base::Wrap(when.error(), "the record of assertions holds a bad time for " + base::Quote(k));
    out[k] = *when;
  }
  return out;
}

std::string encode(const record& r) {
  std::string out = "{";
  for (const auto& [k, t] : r) {
    if (out.size() > 1) out += ',';
    json::AppendQuotedString(&out, k);
    out += ':';
    json::AppendQuotedString(&out, base::FormatRFC3339Nano(t));
  }
  out += '}';
  return out;
}

}  // namespace

SeenFunc AssertionRecord(std::shared_ptr<state::Store> store, std::function<base::Time()> now,
                         std::shared_ptr<logx::Logger> log) {
  if (!log) log = logx::Default();
  return [store = std::move(store), now = std::move(now), log = std::move(log)](
             std::string_view key, base::Time expiry) -> base::Result<bool> {
    for (int i = 0; i < kTries; ++i) {
      std::string data = "{}", version;
      if (auto doc = store->Read(kAssertionsDocument)) {
        data = std::move(doc->data);
        version = std::move(doc->version);
      } else if (!base::Is(doc.error(), state::kErrNoSuchDocument)) {
        return base::Fail(doc.error());
      }
      auto r = ORV_TRY(decode(data));
      const base::Time t = now();
      std::erase_if(r, [&](const auto& kv) { return kv.second <= t; });
      if (r.contains(key)) return false;
      // Only expired members are dropped: evicting a live one would let its
      // assertion be posted again.
      if (r.size() >= kMaxAssertions) {
        log->Warn("the record of assertions is full", {{"members", static_cast<int64_t>(r.size())}});
        return base::Fail(std::string(kAssertionsFull));
      }
      r.emplace(std::string(key), expiry);
      auto written = store->Write(kAssertionsDocument, encode(r), version);
      if (written) return true;
      if (!base::Is(written.error(), state::kErrDocumentChanged)) return base::Fail(written.error());
    }
    return base::Fail("the record of assertions kept changing under this engine; try again");
  };
}

}  // namespace orvanel::sso
