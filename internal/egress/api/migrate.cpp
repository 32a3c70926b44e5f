/*
 * Finds configured destinations that the address policy refuses, and uses that list twice: once in
 * a migration that keeps loopback hosts as internal services, and again in a check that warns
 * about whatever is still refused. The migration is guarded by a marker in the store, while the
 * check judges afresh on each call. Both rely on the same threaded collection, which sorts its
 * result so that messages come out in a steady order.
 */
#include <absl/strings/str_join.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "internal/base/text.h"
#include "internal/egress/api/api.h"
#include "internal/server/reply.h"

namespace orvanel::egress::api {

namespace {

constexpr std::string_view kMigration = "loopback-kept";

// Other purposes are left out of the refusals, such as the "release" and "acme" rows of the
// built-in sources.
bool judgedPurpose(std::string_view p) { return p == "webhook" || p == "destinations" || p == "connectors"; }

// The UTF-8 sequence that starts at s[i] is this many bytes.
size_t SeqLen(unsigned char c) {
  if (c < 0x80) return 1;
  if ((c >> 5) == 0x6) return 2;
  if ((c >> 4) == 0xe) return 3;
  if ((c >> 3) == 0x1e) return 4;
  return 1;
}

}  // namespace

std::vector<egressDest> policyRefusals(const Deps& d, const base::Context& ctx) {
  egress::Manager& m = d.manager();
  std::vector<egressDest> refused;
  std::mutex mu;
  std::vector<std::thread> tasks;
  for (const auto& row : egressDestinations(d)) {
    if (!row.Through.empty() || !judgedPurpose(row.Purpose)) continue;
    // The thread owns a copy of the row, since the loop's reference moves on before the thread is
    // done; mutable lets that copy be moved into the result.
    tasks.emplace_back([&, row = egressDest(row)]() mutable {
      egress::Verdict v = m.Judge(ctx, row.Purpose, row.Host, row.Internal);
      if (v.Result != "refused") return;
      row.Policy = std::move(v);
      // Taken only after Judge returns, so slow judgements still run side by side and just the
      // append is serialised.
      std::lock_guard lock(mu);
      refused.push_back(std::move(row));
    });
  }
  for (auto& t : tasks) t.join();
  // Threads finish in any order, so the rows are sorted once all have been joined.
  std::sort(refused.begin(), refused.end(), [](const egressDest& a, const egressDest& b) {
    return std::tie(a.Feature, a.Name, a.Host) < std::tie(b.Feature, b.Name, b.Host);
  });
  return refused;
}

std::string keptNote(const egressDest& row) {
  std::string label(base::TrimSpace(row.Feature + " " + row.Name));
  std::string text = "kept from before 1.6; review: " + label;
  // Control characters, C1 included, become blanks.
  std::string out;
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    // Capped at the bytes left, so a sequence cut short at the end of the text is not read past
    // it.
    size_t n = std::min(SeqLen(c), text.size() - i);
    if (c < 32 || c == 127) {
      out.push_back(' ');
    } else if (n == 2 && c == 0xc2 && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      out.push_back(' ');
    } else {
      out.append(text, i, n);
    }
    i += n;
  }
  // At most 200 bytes, ending on a character boundary.
  out.resize(base::CutUTF8(out, 200).size());
  return out;
}

// Up to five texts are joined whole. With seven, the first five are followed by "; and 2 more".
std::string joinSome(const std::vector<std::string>& texts) {
  if (texts.size() <= 5) return absl::StrJoin(texts, "; ");
  std::vector<std::string> first(texts.begin(), texts.begin() + 5);
  return absl::StrJoin(first, "; ") + fmt::format("; and {} more", texts.size() - 5);
}

void migrateEgress(const Deps& d) {
  if (!d.Store) return;
  // A failed read of the marker does not stop the run; it goes on to Migrate, whose own failure is
  // handled below.
  if (auto done = d.Store->Migrated(kMigration); done && *done) return;
  // Bounded as a whole: a slow name server delays the start by this at most.
  auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(10));
  std::vector<AllowEntry> keep;
  std::vector<std::string> refused;
  for (const auto& row : policyRefusals(d, ctx)) {
    // Only a loopback refusal earns an entry. Refusals under other rules are just reported, so
    // they stay refused after the migration.
    if (row.Policy && row.Policy->Rule == "loopback") {
      keep.push_back({row.Host, keptNote(row)});
    } else {
      refused.push_back(fmt::format("{} {}: {} ({})", row.Feature, row.Name, row.Host, row.Policy ? row.Policy->Rule : ""));
    }
  }
  auto log = d.Log ? d.Log : logx::Default();
  auto migrated = d.Store->Migrate(kMigration, keep, "orvanel");
  if (!migrated) {
    log->Warn("egress: the destinations on loopback were not kept as internal services yet; the next start tries again",
              {{"err", egress::Redact(migrated.error().message())}});
    return;
  }
  // When the store reports the migration as not done, nothing is refreshed, logged or audited.
  if (!migrated->done) return;
  // Comes before the early return below, so the manager is refreshed even when there is nothing to
  // report.
  d.manager().Refresh();
  if (migrated->added.empty() && refused.empty()) return;
  server::Details details;
  details["because"] = json::Value(
      "1.6.0 refuses loopback to webhooks, destinations and connectors unless the host is an internal service; these "
      "were configured before it");
  if (!migrated->added.empty()) {
    json::Value kept = json::Value::NewArray();
    for (const auto& k : migrated->added) kept.Push(k);
    details["kept"] = std::move(kept);
    log->Warn(
        "egress: destinations on loopback configured before 1.6.0 were kept as internal services; review them under "
        "Settings, Outbound and proxy",
        {{"kept", absl::StrJoin(migrated->added, ", ")}});
  }
  if (!refused.empty()) {
    json::Value r = json::Value::NewArray();
    for (const auto& t : refused) r.Push(t);
    details["refused"] = std::move(r);
    log->Warn("egress: destinations configured before 1.6.0 reach an address no outbound call may and are refused",
              {{"refused", absl::StrJoin(refused, "; ")}});
  }
  // Reached only if something was kept or refused. The details are moved into the entry, so they
  // cannot be used after this.
  if (d.Audit) {
    server::requestActor actor;
    actor.User = "orvanel";
    actor.Via = "system";
    d.Audit->auditAs("egress.migrate", "", nullptr, std::move(details), actor);
  }
}

// The bool says whether there is a check to show; it is false without a store or when nothing is
// refused. The count in the message covers all refusals, though at most five are spelled out.
std::pair<Check, bool> policyCheck(const Deps& d, const base::Context& ctx) {
  if (!d.Store) return {{}, false};
  auto refused = policyRefusals(d, ctx);
  if (refused.empty()) return {{}, false};
  std::vector<std::string> texts;
  for (const auto& row : refused) {
    texts.push_back(fmt::format("{} {} at {} ({})", row.Feature, base::Quote(row.Name), row.Host,
                                row.Policy ? row.Policy->Rule : ""));
  }
  Check c;
  c.Name = "outbound destinations";
  c.Status = "warn";
  c.Message = fmt::format("{} configured webhooks, destinations or connectors the address policy refuses: {}",
                          refused.size(), joinSome(texts));
  c.Fix =
      "point it elsewhere, or name its host (and port) as an internal service under Settings, Outbound and proxy, "
      "Address policy; metadata, link-local, 0.0.0.0 and this deployment's own ports have no exception";
  return {c, true};
}

}  // namespace orvanel::egress::api
