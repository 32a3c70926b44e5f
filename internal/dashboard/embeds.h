// Embed links and report states, the two further documents of the dashboard
// Store (store.h). A link shows one panel of a stored dashboard to whoever
// holds its token; the store keeps only the SHA-256 of the token's secret.
//
//   auto made = store.CreateEmbed("web", "p1", "alice");  // made->token once
//   auto e = store.FindEmbed(token);                      // kErrNoSuchEmbed
//   ORV_CHECK(store.CountDraw(e->ID));
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <absl/time/time.h>

#include "internal/auth/password.h"
#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/json/json.h"

namespace orvanel::dashboard {

inline constexpr base::Kind kErrNoSuchEmbed{"no_such_embed", "no such embed", base::Category::kNotFound};

inline constexpr std::string_view kEmbedsDocument = "dashboard-embeds.json";
inline constexpr std::string_view kReportsDocument = "dashboard-reports.json";
inline constexpr int kMaxEmbeds = 20;

struct Embed {
  std::string ID;    // 12 lower-case hex digits
  std::string Hash;  // hashSecret of the token's secret part
  std::string Dashboard;
  std::string Panel;
  std::string CreatedBy;
  absl::Time Created = base::kZeroTime;  // seconds
  int64_t Draws = 0;
  absl::Time LastDraw = base::kZeroTime;  // seconds; zero until drawn
};
ORV_JSON(Embed, F("id", &Embed::ID), F("hash", &Embed::Hash), F("dashboard", &Embed::Dashboard),
         F("panel", &Embed::Panel), F("created_by", &Embed::CreatedBy), F("created", &Embed::Created),
         F("draws", &Embed::Draws), F("last_draw", &Embed::LastDraw))

// The state of one scheduled report, under "<dashboard id>/<report id>".
struct ReportState {
  absl::Time LastDue = base::kZeroTime;  // the last minute claimed
  absl::Time LastRun = base::kZeroTime;
  bool OK = false;
  std::string Error;
  int64_t Bytes = 0;
};
ORV_JSON(ReportState, F("last_due", &ReportState::LastDue), F("last_run", &ReportState::LastRun),
         F("ok", &ReportState::OK), F("error", &ReportState::Error, kOmitEmpty),
         F("bytes", &ReportState::Bytes, kOmitEmpty))

// A new link as CreateEmbed gives it: the token is shown this once.
struct NewEmbed {
  dashboard::Embed Embed;
  std::string Token;
};

using auth::hashSecret;

// Whether token has the form of one CreateEmbed makes: 12 lower-case hex
// digits, ".", 43 characters of the URL-safe base64 alphabet. Every byte is
// looked at, whatever the earlier ones were.
bool tokenShape(std::string_view token);

}  // namespace orvanel::dashboard
