// POST /api/detections/test: what detections, or one rule text not stored
// yet, would have found over the past hours, searched as the caller.
#include <charconv>
#include <chrono>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/detections/api/internal.h"
#include "internal/jobs/api/api.h"
#include "internal/server/reply.h"

namespace orvanel::detections::api {

// The number's own text is read as an integer first, so a count above 2^53 keeps its last digits,
// which a double would round. Text such as "2.0" stops from_chars before the end, and it goes
// through jobs::api::num and a cast, as does a value that is no number.
int64_t toInt(const json::Value& v) {
  if (v.is_number()) {
    const std::string& t = v.number_text();
    int64_t n = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    if (ec == std::errc() && p == t.data() + t.size()) return n;
  }
  return static_cast<int64_t>(jobs::api::num(v));
}

namespace {

struct testRequest {
  std::vector<std::string> IDs;
  std::string YAML;
  // Applies to the rule text alone: detections asked for by id are tested with the settings they
  // are stored with.
  std::optional<detections::Settings> Settings;
  int Hours = 0;
};
ORV_JSON(testRequest, F("ids", &testRequest::IDs), F("yaml", &testRequest::YAML),
         F("settings", &testRequest::Settings), F("hours", &testRequest::Hours))

struct testResult {
  std::string ID;
  std::string Title;
  std::string Query;
  std::vector<std::string> Problems;
  int64_t Count = 0;
  std::vector<std::string> Columns;
  json::Value Sample;
  std::string Error;
  double ElapsedMS = 0;
};
ORV_JSON(testResult, F("id", &testResult::ID, kOmitEmpty), F("title", &testResult::Title),
         F("query", &testResult::Query, kOmitEmpty), F("problems", &testResult::Problems, kOmitEmpty),
         F("count", &testResult::Count), F("columns", &testResult::Columns, kOmitEmpty),
         F("sample", &testResult::Sample, kOmitEmpty), F("error", &testResult::Error, kOmitEmpty),
         F("elapsed_ms", &testResult::ElapsedMS))

struct testAnswer {
  std::vector<testResult> Results;
  std::string Earliest;
};
ORV_JSON(testAnswer, F("results", &testAnswer::Results), F("earliest", &testAnswer::Earliest))

struct workItem {
  std::string id;
  Detection det;
  std::optional<base::Error> err;
};

}  // namespace

void handleTestDetections(const Deps& d, server::ResponseWriter& w, server::Request& r) {
  if (detectionsOn(d, w, r, true) == nullptr) return;
  testRequest req;
  if (!server::decodeUpTo(w, r, &req, kBodyLimit)) return;
  // An absent "hours" and an explicit 0 both end up as 24 here, so the range check below refuses
  // only negative values and those above 720.
  if (req.Hours == 0) req.Hours = 24;
  if (req.Hours < 1 || req.Hours > 720) return server::writeError(w, 400, "hours: 1 to 720");
  if (req.IDs.size() > kMaxTestIDs) {
    return server::writeError(w, 400, fmt::format("at most {} rules in one test", kMaxTestIDs));
  }
  auto table = d.Detections->Table();
  if (!table) return server::writeError(w, 500, table.error().message());

  std::vector<workItem> work;
  // An id that does not load becomes an item with an error instead of ending the request, so the
  // results keep the order of the ids, with the rule text last.
  for (const std::string& id : req.IDs) {
    workItem item{.id = id};
    if (auto det = d.Detections->Get(id)) {
      item.det = std::move(*det);
    } else {
      item.err = det.error();
    }
    work.push_back(std::move(item));
  }
  if (!base::TrimSpace(req.YAML).empty()) {
    workItem item;
    if (auto p = Parse(req.YAML); !p) {
      item.err = p.error();
    } else {
      item.det.Title = p->Rule.Title;
      item.det.Level = p->Rule.Level;
      item.det.Name = p->Rule.Name;
      item.det.Correlation = p->Rule.Correlation;
      item.det.YAML = p->Text;
      if (req.Settings) {
        detections::Settings s = *req.Settings;
        // Settings that fail the check take the place of the search, but the title is already set,
        // so the result still says which rule it is about.
        if (auto st = s.Check(); !st) {
          item.err = st.error();
        } else {
          item.det.Settings = std::move(s);
        }
      }
    }
    work.push_back(std::move(item));
  }
  if (work.empty()) return server::writeError(w, 400, "nothing to test: ids or yaml");
  // Convert needs the whole list, since a correlation refers to other detections by name.
  auto all = d.Detections->List();
  if (!all) return server::writeError(w, 500, all.error().message());

  // One deadline covers every search of the request. With a SearchTimeout of 60 seconds, all the
  // rules together have 180, not each of them.
  base::Context ctx = r.ctx.WithTimeout(d.SearchTimeout + std::chrono::seconds(120));
  testAnswer out{.Earliest = fmt::format("-{}h", req.Hours)};
  int64_t matches = 0;
  for (const workItem& item : work) {
    testResult res{.ID = item.id, .Title = item.det.Title};
    if (item.err) {
      res.Error = item.err->message();
      out.Results.push_back(std::move(res));
      continue;
    }
    sigma::Result conv = Convert(*table, *all, item.det);
    res.Query = !conv.Test.empty() ? conv.Test : conv.Query;
    res.Problems = conv.Problems;
    // A rule with problems is not searched: its count stays 0 and the problems say why.
    if (!res.Problems.empty()) {
      out.Results.push_back(std::move(res));
      continue;
    }
    auto started = std::chrono::steady_clock::now();
    base::Result<jobs::api::SearchResponse> counted = base::Fail("not run");
    server::LongWait([&] {
      counted = jobs::api::runAs(*d.Jobs, ctx, r, res.Query + " | stats count", out.Earliest, "now", 1);
    });
    if (counted) {
      // An answer without exactly one row, or without a "count" column, leaves the count at 0.
      if (counted->Rows.size() == 1) {
        if (const json::Value* c = counted->Rows.items()[0].Find("count")) res.Count = toInt(*c);
      }
      // The sample is a second search, run only when something matched, so a rule costs the caller
      // one search or two. If it fails, the count stands and the error is shown beside it.
      if (res.Count > 0) {
        base::Result<jobs::api::SearchResponse> sample = base::Fail("not run");
        server::LongWait([&] { sample = jobs::api::runAs(*d.Jobs, ctx, r, res.Query, out.Earliest, "now", 5); });
        if (sample) {
          res.Columns = sample->Columns;
          res.Sample = sample->Rows;
        } else {
          res.Error = sample.error().message();
        }
      }
    } else {
      res.Error = counted.error().message();
    }
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    res.ElapsedMS = static_cast<double>(us.count()) / 1000;
    matches += res.Count;
    out.Results.push_back(std::move(res));
  }
  // The audit entry names at most 20 ids but counts all the work: 50 ids and a rule text give 20
  // names and "rules" 51.
  std::vector<std::string> first(req.IDs.begin(), req.IDs.begin() + std::min<size_t>(req.IDs.size(), 20));
  if (d.Audit) {
    d.Audit->audit(r, "detection.test", fmt::format("{}", fmt::join(first, ",")), nullptr,
                   {{"rules", static_cast<int64_t>(work.size())}, {"hours", req.Hours}, {"matches", matches}});
  }
  server::writeJSON(w, 200, out);
}

}  // namespace orvanel::detections::api
