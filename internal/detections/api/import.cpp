// POST /api/detections/preview: the review of pasted text, uploaded files, a
// zip archive and a URL before anything is imported.
#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/detections/api/api.h"
#include "internal/detections/api/internal.h"
#include "internal/detections/fetch.h"
#include "internal/detections/review.h"
#include "internal/detections/zip.h"
#include "internal/server/reply.h"

namespace orvanel::detections::api {
namespace {

// The sources can be combined in one request. Zip holds the archive's bytes as base64, and ZipName
// is only the label used in row sources and errors.
struct previewRequest {
  std::vector<previewFile> Files;
  std::string Text;
  std::string Zip;
  std::string ZipName;
  std::string URL;
};
ORV_JSON(previewRequest, F("files", &previewRequest::Files, kOmitEmpty), F("text", &previewRequest::Text, kOmitEmpty),
         F("zip", &previewRequest::Zip, kOmitEmpty), F("zip_name", &previewRequest::ZipName, kOmitEmpty),
         F("url", &previewRequest::URL, kOmitEmpty))

struct previewAnswer {
  std::vector<previewRule> Rules;
};
ORV_JSON(previewAnswer, F("rules", &previewAnswer::Rules))

}  // namespace

// Gathers the sources into one list in a fixed order: pasted text, files, zip, URL. The rows
// follow it. The first source that fails ends the request, so no partial review is sent.
void handlePreviewDetections(const Deps& d, server::ResponseWriter& w, server::Request& r) {
  // The helper has already answered when it returns null, as has decodeUpTo below when it fails.
  if (detectionsOn(d, w, r, true) == nullptr) return;
  previewRequest req;
  if (!server::decodeUpTo(w, r, &req, kImportBodyLimit)) return;
  std::vector<previewFile> files;
  // Text of white space only is dropped, so such a request ends at "nothing to review".
  if (!base::TrimSpace(req.Text).empty()) files.push_back(previewFile{.Name = "pasted", .Text = std::move(req.Text)});
  for (previewFile& f : req.Files) files.push_back(std::move(f));
  if (!req.Zip.empty()) {
    auto bytes = base::Base64Decode(req.Zip);
    if (!bytes) return server::writeError(w, 400, "zip: not base64: " + bytes.error().message());
    std::string name = req.ZipName.empty() ? "zip" : req.ZipName;
    auto got = readRuleZip(*bytes, name);
    if (!got) return server::writeError(w, 400, got.error().message());
    for (previewFile& f : *got) files.push_back(std::move(f));
  }
  if (std::string url(base::TrimSpace(req.URL)); !url.empty()) {
    // A placeholder, as the result is filled in by the lambda below.
    base::Result<std::vector<previewFile>> got = base::Fail("not fetched");
    FetchOptions o{.Version = d.Version};
    // Hosts are set only when configured; otherwise the options keep their own defaults.
    if (!d.RulesPageHost.empty()) o.PageHost = d.RulesPageHost;
    if (!d.RulesRawHost.empty()) o.RawHost = d.RulesRawHost;
    server::LongWait([&] { got = fetchRules(r.ctx, url, o); });
    if (d.Audit) {
      // Recorded before the error check, so failed fetches leave an event too, with the address
      // redacted.
      d.Audit->audit(r, "detection.preview", "", got ? nullptr : &got.error(), {{"url", redactURL(url)}});
    }
    if (!got) return server::writeError(w, 502, got.error().message(), "fetch");
    for (previewFile& f : *got) files.push_back(std::move(f));
  }
  if (files.empty()) {
    return server::writeError(w, 400, "nothing to review: drop or pick rule files, paste a rule, or give a URL");
  }
  UnparsedFunc unparsed;
  // Without d.Unparsed the function stays empty, which tells previewRules not to ask.
  if (d.Unparsed) unparsed = [&](std::string_view st) { return d.Unparsed(r.ctx, st); };
  auto rows = previewRules(*d.Detections, files, unparsed);
  if (!rows) return server::writeError(w, 500, rows.error().message());
  server::writeJSON(w, 200, previewAnswer{.Rules = std::move(*rows)});
}

}  // namespace orvanel::detections::api
