// The scheduler's inbox sink: decides whether a firing is filed, picks the
// fields that split its rows into entities, files it through the inbox
// store's Record and answers one reference per item it touched.
//
//   inbox::sink::inboxSink sink({.Store = store.get(), .Log = log});
//   auto refs = sink.Firing(ctx, search, run, result);  // never fails
//
// A threat-intelligence firing's rows are also handed to IntelSightings,
// whether or not anything is filed.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/inbox/record.h"
#include "internal/logx/logx.h"
#include "internal/saved/scheduler_types.h"

namespace orvanel::inbox {
class Store;
}

namespace orvanel::inbox::sink {

// Keeps a threat-intelligence firing's rows as indicator sightings tied to
// the items they went to; prints holds rowPrint of each row, made once for
// the inbox and the sightings. Failures are the implementation's to log.
class IntelSightings {
 public:
  virtual ~IntelSightings() = default;
  virtual void Record(const base::Context& ctx, const std::vector<std::string>& groupBy,
                      const std::vector<RecordedItem>& items, const saved::Search& s,
                      const saved::Run& run, const saved::Result& result,
                      const std::vector<std::string>& prints) = 0;
};

struct Deps {
  inbox::Store* Store = nullptr;  // null: the engine has no inbox store
  std::shared_ptr<logx::Logger> Log;
  std::shared_ptr<IntelSightings> Intel;  // absent: sightings are not kept
  // The scheduler's link that opens a search's query; empty: no scheduler.
  std::function<std::string(const saved::Search&)> Link;
  // This machine's name; unset: read once from the system (empty when it
  // cannot be read).
  std::optional<std::string> Host;
};

inline constexpr std::string_view kIntelDetection = "threat-intel";

// Whether a firing is filed and the group-by handed to Record (absent: the
// store's default; empty: one item for the whole result).
struct Filing {
  bool File = false;
  std::optional<std::vector<std::string>> GroupBy;
};
Filing filing(const saved::Alert& a);
// The group-by the alert's inbox options name, also when filing is off:
// empty for "whole", a copy of group_by, else none.
std::optional<std::vector<std::string>> optionsGroupBy(const saved::Alert* a);
// The group-by of a threat-intelligence firing: a given one as it is, none
// gives "ioc_value" and the default user and host fields of the result.
std::vector<std::string> intelGroupBy(const std::optional<std::vector<std::string>>& given,
                                      const saved::Result& result);
// "intel", "baseline", "detection", "health" or "alert".
std::string sourceOf(const saved::Search& s);

class inboxSink : public saved::Sink, public saved::LimitSink {
 public:
  explicit inboxSink(Deps d);
  std::vector<saved::ItemRef> Firing(const base::Context& ctx, const saved::Search& s,
                                     const saved::Run& run, const saved::Result& result) override;
  // Files the notice of sends that action limits held back.
  void ActionLimit(const base::Context& ctx, const saved::Search& s, const saved::Run& run,
                   const std::vector<saved::LimitHit>& hits) override;

 private:
  NewFiring request(const saved::Search& s, const saved::Run& run, const saved::Result& result,
                    std::optional<std::vector<std::string>> groupBy);
  void sightings(const base::Context& ctx, const std::vector<std::string>& groupBy,
                 const std::vector<RecordedItem>& items, const saved::Search& s,
                 const saved::Run& run, const saved::Result& result,
                 const std::vector<std::string>& prints);

  Deps d_;
};

}  // namespace orvanel::inbox::sink
