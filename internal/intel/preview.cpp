#include "internal/intel/preview.h"

namespace orvanel::intel {

json::Value ToJSON(const Preview& p) {
  json::Value v = json::ToValue(p.Parsed);
  v.Set("bytes", p.Bytes);
  v.Set("count", p.Count);
  v.Set("by_type", json::ToValue(p.ByType));
  v.Set("sample", json::ToValue(p.Sample));
  v.Set("kept", p.Kept);
  return v;
}

base::Result<intel::Preview> Manager::Preview(const base::Context&, std::string_view, const intel::Feed&) {
  return base::Fail("not built yet");
}

base::Result<intel::Discovery> Manager::Discover(const base::Context&, std::string_view, const intel::Auth&) {
  return base::Fail("not built yet");
}

base::Result<intel::Active> Manager::BuildTracked(const base::Context&, std::string_view) {
  return base::Fail("not built yet");
}

base::Result<int64_t> Manager::OnlyFrom(const base::Context&, std::string_view) { return base::Fail("not built yet"); }

}  // namespace orvanel::intel
