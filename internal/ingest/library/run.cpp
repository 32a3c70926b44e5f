/*
 * Sends samples through the tag, parse and finalize programs in turn, each stage taking the events
 * the one before gave back. Parse errors are collected between the last two stages, and the
 * required CIM fields are checked on the final events. A stage that fails ends the run with no
 * trials at all.
 */
#include "internal/ingest/library/run.h"

#include <re2/re2.h>

#include "internal/base/text.h"
#include "internal/ingest/input.h"
#include "internal/ingest/render.h"
#include "internal/ingest/vrl.h"

namespace orvanel::ingest::library {

std::optional<ParseError> parseErrorOf(const json::Value* v) {
  if (!v || !v->is_object()) return std::nullopt;
  auto text = [&](std::string_view key) {
    const json::Value* m = v->Find(key);
    return m && m->is_string() ? m->AsString() : std::string();
  };
  ParseError pe{.Decoder = text("decoder"), .Error = text("error")};
  // Without a decoder name the value does not count as a parse error, even if it has error text.
  if (pe.Decoder.empty()) return std::nullopt;
  // Cuts the position prefix, so 'function call error for "parse_json" at (1:5): bad input'
  // becomes 'bad input'. Static, so the pattern is compiled once.
  static const RE2 prefix(R"(^function call error for "[^"]+" at \(\d+:\d+\): )");
  RE2::Replace(&pe.Error, prefix, "");
  return pe;
}

base::Result<std::vector<Trial>> Run(const base::Context& ctx, const vector::Runner& runner,
                                     const ingest::Sourcetype& st, std::string_view input_type,
                                     const std::vector<Sample>& samples, std::string_view host) {
  std::string type = input_type.empty() ? "tcp" : std::string(input_type);
  std::string now = base::FormatRFC3339Nano(absl::Now());
  std::vector<json::Value> events;
  events.reserve(samples.size());
  for (const auto& s : samples) {
    json::Value ev = s.Event ? *s.Event : json::Value::NewObject();
    if (!s.Event) ev.Set("message", s.Line);
    // A sample's own timestamp and host win; the defaults only fill gaps. All samples without a
    // time share one.
    if (!ev.Find("timestamp")) ev.Set("timestamp", now);
    if (!ev.Find("host")) ev.Set("host", host.empty() ? std::string("test-host") : std::string(host));
    if (!s.Source.empty()) {
      // Unlike those, a given source replaces the one in the event.
      ev.Set("source", s.Source);
      if (type == "file") ev.Set("file", s.Source);
    }
    events.push_back(std::move(ev));
  }
  ingest::Input test{.ID = "test", .Type = type, .Port = 1, .Index = "test", .Sourcetype = st.Name};
  auto stage = [&](std::string_view name, const std::string& program,
                   const std::vector<json::Value>& in) -> base::Result<std::vector<json::Value>> {
    auto out = runner.RunVRL(ctx, program, in);
    if (!out.status) return base::Wrapf(out.status.error(), "{} stage", name);
    return std::move(out.events);
  };
  auto tagged = ORV_TRY(stage("input", ingest::TagVRL(test), events));
  auto parsed = ORV_TRY(stage("parse", ingest::SourcetypeVRL(st), tagged));
  std::vector<std::optional<ParseError>> errors;
  // Kept by position, to be paired with the final events below.
  for (const auto& ev : parsed) errors.push_back(parseErrorOf(ev.Find("orvanel_parse_error")));
  auto final_events = ORV_TRY(stage("finalize", ingest::FinalizeRowVRL(), parsed));

  const auto& models = CIMModels();
  std::vector<Trial> out;
  for (size_t i = 0; i < final_events.size(); ++i) {
    json::Value ev = std::move(final_events[i]);
    json::Value fields = json::Value::NewObject();
    // Fields may arrive as an object or as JSON text. Anything else leaves them empty, and every
    // required field then counts as missing.
    if (const json::Value* f = ev.Find("fields")) {
      if (f->is_object()) {
        fields = *f;
      } else if (f->is_string()) {
        auto decoded = json::Parse(f->AsString());
        if (decoded && decoded->is_object()) fields = std::move(*decoded);
      }
    }
    Trial t;
    if (st.CIM) {
      for (const auto& model : st.CIM->Models) {
        auto it = models.find(model);
        // A model name that is not in the table is skipped and reports nothing.
        if (it == models.end()) continue;
        for (const auto& req : it->second.Required) {
          // The model's key appears with its first missing field, so a complete model has no
          // entry.
          if (!fields.Find(req)) t.Missing[model].push_back(req);
        }
      }
    }
    // Put back as an object even if it came as text; the move has to follow the check above.
    ev.Set("fields", std::move(fields));
    t.Event = std::move(ev);
    if (i < errors.size()) t.ParseError = errors[i];
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace orvanel::ingest::library
