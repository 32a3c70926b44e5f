// The collector's insides, for its tests.
#pragma once

#include "internal/selfmetrics/collector.h"

namespace orvanel::selfmetrics {

// Opens the collector's inner steps to tests as public static calls that hand their arguments
// straight on, so a test can drive one step without a whole cycle. searchSince returns a
// reference, so a test can set that time as well as read it.
class CollectorPeer {
 public:
  using queryStep = Collector::queryStep;
  static void collect(Collector& c, const base::Context& ctx) { c.collect(ctx); }
  static base::Status insert(const Collector& c, const std::vector<Event>& events) { return c.insert(events); }
  static void searchLatency(Collector& c, FieldMap& f, const queryStep& q) { c.searchLatency(f, q); }
  static std::vector<FieldMap> clickhouseErrors(Collector& c, const std::vector<ch::Row>& rows) {
    return c.clickhouseErrors(rows);
  }
  static std::vector<FieldMap> firewall(Collector& c, std::map<std::string, FirewallCount> counts) {
    return c.firewall(std::move(counts));
  }
  static base::Time& searchSince(Collector& c) { return c.search_since_; }
};

}  // namespace orvanel::selfmetrics
