/*
 * Answers the workbench requests that detect a format, generate an extraction, preview one and
 * explain a regular expression, working only on what the request body carries. Sample events pass
 * a count and length check before use. Clients give positions in UTF-16 units while the extraction
 * code works in bytes, so label positions are converted on the way in and preview hits on the way
 * out. The two conversion functions at the end do that work.
 */
#include <optional>

#include "internal/base/unicode.h"
#include "internal/extract/api/api.h"
#include "internal/extract/api/internal.h"
#include "internal/extract/detect.h"
#include "internal/extract/explain.h"
#include "internal/extract/generate.h"
#include "internal/extract/preview.h"
#include "internal/server/reply.h"

namespace orvanel::extract::api {

using server::Request;
using server::ResponseWriter;
using server::writeError;

namespace {

// 8,388,608 bytes for bodies with samples and 1,048,576 for a lone regular expression.
constexpr int64_t kSamplesCap = 8 << 20, kExplainCap = 1 << 20;
constexpr size_t kMaxSample = 32768;

struct detectBody {
  std::vector<std::string> Samples;
};
ORV_JSON(detectBody, F("samples", &detectBody::Samples))

struct previewBody {
  Extraction X;
  std::vector<std::string> Samples;
  // When absent, Preview receives a null pointer instead of an empty set of labels.
  std::optional<extract::Labels> Labels;
  double EventsPerDay = 0;
};
ORV_JSON(previewBody, F("extraction", &previewBody::X), F("samples", &previewBody::Samples),
         F("labels", &previewBody::Labels), F("events_per_day", &previewBody::EventsPerDay))

struct explainBody {
  std::string Regex;
};
ORV_JSON(explainBody, F("regex", &explainBody::Regex))

// The count first, then each length.
bool checkSamples(ResponseWriter& w, const std::vector<std::string>& samples) {
  const char* why = nullptr;
  if (samples.empty()) {
    why = "no sample events";
  } else if (samples.size() > kMaxSamples) {
    why = "at most 1000 sample events";
  } else {
    for (const auto& s : samples) {
      // Counts bytes, not characters, so non-ASCII text reaches the limit sooner. A sample of
      // exactly 32768 bytes still passes.
      if (s.size() > kMaxSample) {
        why = "a sample event is longer than 32 KiB";
        break;
      }
    }
  }
  if (!why) return true;
  writeError(w, 400, why, "invalid");
  return false;
}

// In pure ASCII one byte is one UTF-16 unit, so callers can skip the conversion. The cast matters
// where char is signed: byte 0xC3 would be negative and pass as ASCII.
bool ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

void examplesToBytes(const std::vector<std::string>& samples, std::vector<Example>& list) {
  for (auto& e : list) {
    // An example that points at no sample is left unchanged; the test also keeps the index below
    // within range.
    if (e.Event < 0 || e.Event >= static_cast<int64_t>(samples.size())) continue;
    const std::string& text = samples[e.Event];
    if (ascii(text)) continue;
    // Overwrites the position in place, so this must run once per request; a second pass would
    // take bytes for units and shift the range again.
    e.Start = unitsToBytes(text, e.Start);
    e.End = unitsToBytes(text, e.End);
  }
}

void labelsToBytes(const std::vector<std::string>& samples, std::vector<FieldExamples>& fields) {
  for (auto& f : fields) {
    examplesToBytes(samples, f.Examples);
    examplesToBytes(samples, f.Wrong);
  }
}

void handleExtractDetect(ResponseWriter& w, Request& r) {
  detectBody body;
  if (!server::decodeUpTo(w, r, &body, kSamplesCap)) return;
  if (!checkSamples(w, body.Samples)) return;
  server::writeJSON(w, 200, Detect(body.Samples));
}

void handleExtractGenerate(ResponseWriter& w, Request& r) {
  GenerateRequest body;
  if (!server::decodeUpTo(w, r, &body, kSamplesCap)) return;
  if (!checkSamples(w, body.Samples)) return;
  // Must come after the sample check and before Generate, which takes the converted positions.
  labelsToBytes(body.Samples, body.Fields);
  auto got = Generate(body.Samples, body.Fields, body.Negatives);
  if (!got) return writeError(w, 400, got.error().message(), "invalid");
  server::writeJSON(w, 200, *got);
}

void handleExtractPreview(ResponseWriter& w, Request& r) {
  previewBody body;
  if (!server::decodeUpTo(w, r, &body, kSamplesCap)) return;
  if (!checkSamples(w, body.Samples)) return;
  if (body.Labels) labelsToBytes(body.Samples, body.Labels->Fields);
  auto got = Preview(body.Samples, body.Labels ? &*body.Labels : nullptr, body.EventsPerDay, body.X);
  if (!got) return writeError(w, 400, got.error().message(), "invalid");
  // Pairs the events of the result with the samples by index and stops at the shorter of the two
  // lists.
  for (size_t i = 0; i < got->Events.size() && i < body.Samples.size(); ++i) {
    const std::string& text = body.Samples[i];
    if (ascii(text)) continue;
    for (auto& h : got->Events[i].Hits) {
      // A negative start is kept as it is, and so is its end. Below, a negative end is kept too,
      // because bytesToUnits would turn it into 0.
      if (h.Start < 0) continue;
      h.Start = bytesToUnits(text, h.Start);
      if (h.End >= 0) h.End = bytesToUnits(text, h.End);
    }
  }
  server::writeJSON(w, 200, *got);
}

void handleExtractExplain(ResponseWriter& w, Request& r) {
  explainBody body;
  if (!server::decodeUpTo(w, r, &body, kExplainCap)) return;
  json::Value v = json::Value::NewObject();
  v.Set("explain", json::ToValue(Explain(body.Regex)));
  // A pattern that cannot be read still gets a 200, with the message under "error" beside the
  // explanation. A readable pattern without named groups gets both an empty "fields" list and an
  // error.
  auto groups = GroupNames(body.Regex);
  if (!groups) {
    v.Set("error", groups.error().message());
  } else {
    json::Value fields = json::Value::NewArray();
    for (const auto& g : *groups) fields.Push(g);
    v.Set("fields", std::move(fields));
    if (groups->empty()) v.Set("error", "the regular expression has no named group: put (?<name>...) around each value to keep");
  }
  server::writeOrdered(w, 200, v);
}

}  // namespace

// Walks the text until enough units are counted. In "é=5" unit 2 is the digit, and the result is
// byte 3, as é takes two bytes. A position inside a surrogate pair moves to the end of that
// character, and one past the end gives the text size.
int64_t unitsToBytes(std::string_view text, int64_t units) {
  if (units <= 0) return 0;
  int64_t sum = 0;
  for (size_t at = 0; at < text.size();) {
    if (sum >= units) return static_cast<int64_t>(at);
    size_t w = 0;
    char32_t c = base::DecodeRune(text.substr(at), &w);
    sum += c >= 0x10000 ? 2 : 1;
    // Advances by at least one byte, so a decoded width of zero cannot loop forever.
    at += std::max<size_t>(w, 1);
  }
  return static_cast<int64_t>(text.size());
}

int64_t bytesToUnits(std::string_view text, int64_t bytes) {
  // Cuts the text at the position, held between 0 and the text size, and then counts the units of
  // what remains. For "é=5" and byte 3 that is "é=", so 2.
  text = text.substr(0, std::min<size_t>(text.size(), static_cast<size_t>(std::max<int64_t>(bytes, 0))));
  int64_t units = 0;
  for (size_t at = 0; at < text.size();) {
    size_t w = 0;
    char32_t c = base::DecodeRune(text.substr(at), &w);
    units += c >= 0x10000 ? 2 : 1;
    at += std::max<size_t>(w, 1);
  }
  return units;
}

void registerWorkbench(server::Router& router) {
  const server::guard g{.any = {"search"}, .searchScope = true};
  router.Add("POST /api/extractions/detect", g, handleExtractDetect);
  router.Add("POST /api/extractions/generate", g, handleExtractGenerate);
  router.Add("POST /api/extractions/preview", g, handleExtractPreview);
  router.Add("POST /api/extractions/explain", g, handleExtractExplain);
}

}  // namespace orvanel::extract::api
