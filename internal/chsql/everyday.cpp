// Searches that start from generated rows (makeresults) or from the stored
// events of every time (eventcount).
#include <fmt/format.h>

#include "internal/chsql/internal_builder.h"

namespace orvanel::chsql {

base::Status Builder::BaseMakeresults(const spl::MakeresultsCmd& m) {
  earliest_ = opts_.Earliest;
  latest_ = opts_.Latest;
  in_.clear();
  chsql::Schema s;
  s.set("_time", Kind::kTime);
  std::vector<std::string> list{ts(absl::FromUnixSeconds(absl::ToUnixSeconds(opts_.Now))) +
                                " AS `_time`"};
  if (m.Annotate) {
    for (const char* name : {"_raw", "host", "source", "sourcetype"}) {
      list.push_back("CAST(NULL AS Nullable(String)) AS " + q(name));
      s.set(name, Kind::kString);
    }
  }
  sql_ = fmt::format("SELECT {}\nFROM (SELECT arrayJoin(range({})) AS `__row`)",
                     fmt::join(list, ", "), m.Count);
  schema_ = std::move(s);
  events_ = false;
  n_ = 1;
  shards_ = gather_ = false;
  states_.clear();
  return base::kOk;
}

base::Status Builder::BaseEventcount(const spl::EventcountCmd& e) {
  if (opts_.Now == absl::Time()) return base::Fail("eventcount needs the search's clock");
  earliest_ = absl::UnixEpoch();
  latest_ = opts_.Now;
  return baseEvents(*e.Search(), {});
}

}  // namespace orvanel::chsql
