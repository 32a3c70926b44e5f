/*
 * Keeps the links that show one panel to a token holder, and the last state of each scheduled
 * report. CreateEmbed stores a hash and hands out the token; FindEmbed turns a token back into its
 * record, whose ID CountDraw then takes. Both kinds of record live in state documents, read whole
 * and changed through state::UpdateJSON. The public methods hold mu_ around that work, while
 * loadEmbeds and forgetEmbeds take no lock and leave it to their caller.
 */
#include <algorithm>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/dashboard/store.h"
#include "internal/state/json_helpers.h"
#include "internal/state/store.h"

namespace orvanel::dashboard {

namespace {

using Reports = std::map<std::string, ReportState>;

// Floor rounds towards the past on both sides of the epoch: 1.7 s becomes 1 s, and -0.3 s becomes
// -1 s.
absl::Time toSecond(absl::Time t) {
  return absl::UnixEpoch() + absl::Floor(t - absl::UnixEpoch(), absl::Seconds(1));
}

bool hexDigit(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool urlBase64(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

constexpr size_t kIDChars = 12;
// 32 bytes are 256 bits, which at 6 bits a character need 43 characters of unpadded base64. A
// whole token is 12 + 1 + 43 = 56 characters.
constexpr size_t kSecretChars = 43;

}  // namespace

bool tokenShape(std::string_view token) {
  // The indexing below relies on this length.
  if (token.size() != kIDChars + 1 + kSecretChars) return false;
  // No early exit: a refused token takes as long as an accepted one.
  bool ok = token[kIDChars] == '.';
  for (size_t i = 0; i < kIDChars; ++i) ok &= hexDigit(token[i]);
  for (size_t i = kIDChars + 1; i < token.size(); ++i) ok &= urlBase64(token[i]);
  return ok;
}

base::Result<std::vector<Embed>> Store::loadEmbeds() {
  std::vector<Embed> list;
  ORV_CHECK(state::Get(*st_, kEmbedsDocument, &list));
  return list;
}

base::Result<NewEmbed> Store::CreateEmbed(std::string_view dashboard, std::string_view panel, std::string_view by) {
  // Get takes mu_ itself, so it has to return before the lock below is taken.
  auto d = ORV_TRY(Get(dashboard));
  if (d.Builtin) return base::Fail(kErrBuiltinDashboard);
  if (std::none_of(d.Panels.begin(), d.Panels.end(), [&](const Panel& p) { return p.ID == panel; })) {
    return base::Fail(Invalid(fmt::format("panel {} does not exist", base::Quote(panel))));
  }
  unsigned char id[6];
  ORV_CHECK(auth::RandomBytes(id, sizeof id));
  auto secret = ORV_TRY(auth::randomSecret(32));
  NewEmbed made;
  made.Embed = Embed{.ID = base::HexEncode(std::string_view(reinterpret_cast<const char*>(id), sizeof id)),
                     .Hash = hashSecret(secret),
                     .Dashboard = d.ID,
                     .Panel = std::string(panel),
                     .CreatedBy = std::string(by),
                     .Created = toSecond(Now())};
  made.Token = made.Embed.ID + "." + secret;
  std::lock_guard lock(mu_);
  ORV_CHECK(state::UpdateJSON<std::vector<Embed>>(*st_, kEmbedsDocument, [&](std::vector<Embed>& list) -> base::Status {
    // Counted inside the change, on the list about to be written. With 19 links stored the new one
    // is the twentieth; with 20 it is refused.
    auto n = std::count_if(list.begin(), list.end(), [&](const Embed& e) { return e.Dashboard == d.ID; });
    if (n >= kMaxEmbeds) {
      return base::Status(base::Fail(
          Invalid(fmt::format("a dashboard has at most {} embed links; revoke one first", kMaxEmbeds))));
    }
    list.push_back(made.Embed);
    return base::kOk;
  }));
  return made;
}

base::Result<std::vector<Embed>> Store::Embeds(std::string_view dashboard) {
  std::lock_guard lock(mu_);
  auto list = ORV_TRY(loadEmbeds());
  std::erase_if(list, [&](const Embed& e) { return e.Dashboard != dashboard; });
  return list;
}

base::Status Store::DeleteEmbed(std::string_view dashboard, std::string_view id) {
  std::lock_guard lock(mu_);
  return state::UpdateJSON<std::vector<Embed>>(*st_, kEmbedsDocument, [&](std::vector<Embed>& list) -> base::Status {
    // Both must match, so the id of another dashboard's link removes nothing and ends in
    // kErrNoSuchEmbed.
    auto n = std::erase_if(list, [&](const Embed& e) { return e.Dashboard == dashboard && e.ID == id; });
    return n > 0 ? base::kOk : base::Status(base::Fail(kErrNoSuchEmbed));
  });
}

base::Status Store::forgetEmbeds(std::string_view dashboard) {
  return state::UpdateJSON<std::vector<Embed>>(*st_, kEmbedsDocument, [&](std::vector<Embed>& list) -> base::Status {
    auto n = std::erase_if(list, [&](const Embed& e) { return e.Dashboard == dashboard; });
    // A dashboard need not have links, so finding none is reported as unchanged, not as
    // kErrNoSuchEmbed.
    return n > 0 ? base::kOk : base::Status(base::Fail(state::kErrUnchanged));
  });
}

base::Result<Embed> Store::FindEmbed(std::string_view token) {
  // Only a token of the form CreateEmbed gives can name a link: anything
  // else is refused before a document is read.
  if (!tokenShape(token)) return base::Fail(kErrNoSuchEmbed);
  std::string_view id = token.substr(0, kIDChars);
  std::string digest = hashSecret(token.substr(kIDChars + 1));
  std::lock_guard lock(mu_);
  auto list = ORV_TRY(loadEmbeds());
  for (auto& e : list) {
    if (e.ID != id) continue;
    // The ID picks the record and the secret's hash decides. A wrong secret gives the same error
    // as an unknown ID or a misshapen token.
    if (auth::ConstantTimeEqual(e.Hash, digest)) return std::move(e);
    break;
  }
  return base::Fail(kErrNoSuchEmbed);
}

base::Status Store::CountDraw(std::string_view id) {
  std::lock_guard lock(mu_);
  return state::UpdateJSON<std::vector<Embed>>(*st_, kEmbedsDocument, [&](std::vector<Embed>& list) -> base::Status {
    auto it = std::find_if(list.begin(), list.end(), [&](const Embed& e) { return e.ID == id; });
    // A link revoked since it was found stays revoked.
    if (it == list.end()) return base::Status(base::Fail(kErrNoSuchEmbed));
    // Counts on the list read for this update, not on the copy FindEmbed returned, so draws
    // recorded in between are kept.
    it->Draws++;
    it->LastDraw = toSecond(Now());
    return base::kOk;
  });
}

base::Result<std::map<std::string, ReportState>> Store::ReportStates() {
  std::lock_guard lock(mu_);
  Reports reports;
  ORV_CHECK(state::Get(*st_, kReportsDocument, &reports));
  return reports;
}

base::Status Store::SetReportState(std::string_view key, const ReportState& rs) {
  std::lock_guard lock(mu_);
  return state::UpdateJSON<Reports>(*st_, kReportsDocument, [&](Reports& reports) -> base::Status {
    // Replaces the whole record, LastDue included: a caller must pass on the minute already
    // claimed, or TakeReportMinute could grant it again.
    reports[std::string(key)] = rs;
    return base::kOk;
  });
}

base::Result<bool> Store::TakeReportMinute(std::string_view key, absl::Time minute) {
  std::lock_guard lock(mu_);
  bool claimed = false;
  auto st = state::UpdateJSON<Reports>(*st_, kReportsDocument, [&](Reports& reports) -> base::Status {
    // Compared on every try, so two engines claim a minute once between them.
    ReportState& rs = reports[std::string(key)];
    // Strictly later, so with LastDue at 10:05 a claim for 10:05 or 10:04 gives false and one for
    // 10:06 gives true. A new key starts at kZeroTime.
    claimed = minute > rs.LastDue;
    if (!claimed) return base::Status(base::Fail(state::kErrUnchanged));
    rs.LastDue = minute;
    return base::kOk;
  });
  if (!st) {
    // A claim that failed to be written: the read and decode errors come
    // before the change runs.
    if (claimed) return base::Wrap(std::move(st).error(), "recording the report's minute");
    return base::Fail(std::move(st).error());
  }
  return claimed;
}

}  // namespace orvanel::dashboard
