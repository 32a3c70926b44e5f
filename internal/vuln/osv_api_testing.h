// The OSV API's answers over a set of records (id to JSON), as the real
// service gives them: POST /v1/querybatch lists, for each query, the records
// whose entries name the package and affect its version; GET /v1/vulns/ID
// gives one record or 404. Shared by the tests' in-process stand-in and the
// stand-alone one (osvstandin/).
#pragma once

#include <map>
#include <string>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/json/json.h"
#include "internal/vuln/osv.h"
#include "internal/vuln/peer_testing.h"

namespace orvanel::vuln::testing {

inline Reply osvBatch(const std::map<std::string, std::string>& records, const Req& r) {
  auto body = json::Parse(r.body);
  const json::Value* queries = body ? body->Find("queries") : nullptr;
  if (queries == nullptr) return Reply{400, R"({"code":3,"message":"Invalid query."})"};
  std::string results;
  for (const auto& q : queries->items()) {
    const json::Value* pkg = q.Find("package");
    const json::Value* eco_v = pkg ? pkg->Find("ecosystem") : nullptr;
    const json::Value* name_v = pkg ? pkg->Find("name") : nullptr;
    const json::Value* version_v = q.Find("version");
    if (eco_v == nullptr || name_v == nullptr || version_v == nullptr) {
      return Reply{400, R"({"code":3,"message":"Invalid query."})"};
    }
    std::string eco = eco_v->AsString(), name = name_v->AsString(), version = version_v->AsString();
    std::string hits;
    for (const auto& [id, text] : records) {
      OSV rec;
      (void)json::Unmarshal(text, &rec);
      bool hit = false;
      for (const auto& a : rec.Affected) {
        if (a.Package.Ecosystem == eco && a.Package.Name == name && a.affects(version).affected) hit = true;
      }
      if (!hit) continue;
      if (!hits.empty()) hits += ",";
      hits += fmt::format(R"({{"id":"{}","modified":"{}"}})", id, base::FormatRFC3339(rec.Modified));
    }
    if (!results.empty()) results += ",";
    results += hits.empty() ? "{}" : R"({"vulns":[)" + hits + "]}";
  }
  return Reply{200, R"({"results":[)" + results + "]}"};
}

inline Reply osvAnswer(const std::map<std::string, std::string>& records, const Req& r) {
  if (r.method == "POST" && r.target == "/v1/querybatch") return osvBatch(records, r);
  constexpr std::string_view kOne = "/v1/vulns/";
  if (r.method == "GET" && r.target.starts_with(kOne)) {
    auto it = records.find(r.target.substr(kOne.size()));
    if (it != records.end()) return Reply{200, it->second};
  }
  return Reply{404, R"({"code":5,"message":"Bug not found."})"};
}

}  // namespace orvanel::vuln::testing
