#include "internal/deploy/batch.h"

#include <absl/time/civil_time.h>
#include <fmt/format.h>

#include <simdjson.h>

#include <cmath>

#include "internal/base/text.h"
#include "internal/base/unicode.h"
#include "internal/deploy/registry.h"
#include "internal/ingest/input.h"

namespace orvanel::deploy {
namespace {

base::Error refusal(const base::Error& cause, std::string sentence) {
  base::Error e = cause.WithMessage(std::move(sentence));
  e.Add(ValidationError);
  return e;
}

// Reads at most limit bytes of in, counting what it gave.
class capped : public fsutil::stream::Stream {
 public:
  capped(fsutil::stream::Stream* in, int64_t limit) : in_(in), left_(limit) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (left_ <= 0) return size_t{0};
    n = std::min<size_t>(n, static_cast<size_t>(left_));
    auto got = in_->Read(buf, n);
    if (got) left_ -= static_cast<int64_t>(*got);
    return got;
  }
  bool exhausted() const { return left_ <= 0; }

 private:
  fsutil::stream::Stream* in_;
  int64_t left_;
};

// indexPattern: ^[a-z0-9_][a-z0-9_-]{0,63}$
bool indexName(std::string_view s) {
  if (s.empty() || s.size() > 64 || s[0] == '-') return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'; });
}

// The common line, read without building a document: known keys exactly as
// the agent writes them. Anything else (another letter case, a null, a type
// the record does not take, invalid text) returns false and the line goes
// through the ordinary decoder, which gives the same event or the error.
class fastLines {
 public:
  // padded: the line's buffer holds SIMDJSON_PADDING more bytes after it,
  // so it is parsed where it is.
  bool Read(std::string_view line, bool padded, agent::Event* out) {
    // Emptied, not replaced: the texts keep their room for the next line.
    out->t = 0;
    out->r.clear();
    out->i.clear();
    out->s.clear();
    out->st.clear();
    out->x.clear();
    out->f.clear();
    const char* at = line.data();
    if (!padded) {
      buf_.assign(line);
      buf_.resize(line.size() + simdjson::SIMDJSON_PADDING);
      at = buf_.data();
    }
    // The whole line is checked: nothing may follow the object.
    simdjson::dom::element doc;
    if (parser_.parse(at, line.size(), false).get(doc)) return false;
    simdjson::dom::object obj;
    if (doc.get_object().get(obj)) return false;
    for (auto [key, v] : obj) {
      if (key == "t") {
        if (v.get_double().get(out->t)) return false;
      } else if (key == "f") {
        simdjson::dom::object f;
        if (v.get_object().get(f)) return false;
        // A repeated "f" replaces the first, as the ordinary decoder's
        // last member wins.
        out->f.clear();
        for (auto [k, fv] : f) {
          std::string_view val;
          if (fv.get_string().get(val)) return false;
          out->f[std::string(k)] = std::string(val);
        }
      } else if (std::string* text = textField(key, out)) {
        std::string_view val;
        if (v.get_string().get(val)) return false;
        text->assign(val);
      } else if (mayFold(key)) {
        return false;
      }
    }
    return true;
  }

 private:
  static std::string* textField(std::string_view key, agent::Event* e) {
    if (key == "r") return &e->r;
    if (key == "i") return &e->i;
    if (key == "s") return &e->s;
    if (key == "st") return &e->st;
    if (key == "x") return &e->x;
    return nullptr;
  }
  // A key the ordinary decoder would match without regard to case.
  static bool mayFold(std::string_view key) {
    if (key.size() > 2) return false;
    std::string low(key);
    for (auto& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return low == "t" || low == "f" || low == "r" || low == "i" || low == "s" || low == "st" || low == "x" ||
           !base::ValidUTF8(key);
  }

  simdjson::dom::parser parser_;
  std::string buf_;
};

// clip into a text whose room is kept: the usual short ASCII is copied as is.
void clipInto(std::string* out, std::string_view text, size_t n) {
  if (text.size() <= n && std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; })) {
    out->assign(text);
  } else {
    *out = clip(text, n);
  }
}

double milliseconds(absl::Time t) { return static_cast<double>(absl::ToUnixMillis(t)) / 1000.0; }

}  // namespace

std::string toValidUTF8(std::string_view s) {
  if (base::ValidUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 2);
  bool in_bad = false;
  for (size_t i = 0; i < s.size();) {
    size_t width = 0;
    char32_t r = base::DecodeRune(s.substr(i), &width);
    if (r == base::kRuneError && width == 1) {
      if (!in_bad) base::AppendRune(out, base::kRuneError);
      in_bad = true;
      i += 1;
      continue;
    }
    in_bad = false;
    out.append(s.substr(i, width));
    i += width;
  }
  return out;
}

base::Result<std::vector<agent::Event>> ReadBatch(std::unique_ptr<fsutil::stream::Stream> body, bool gzipped) {
  std::vector<agent::Event> events;
  ORV_CHECK(ReadBatchEach(std::move(body), gzipped, [&](agent::Event& e) {
    events.push_back(std::move(e));
    return base::kOk;
  }));
  return events;
}

base::Status ReadBatchEach(std::unique_ptr<fsutil::stream::Stream> body, bool gzipped,
                           const std::function<base::Status(agent::Event&)>& each) {
  std::unique_ptr<fsutil::stream::Stream> in = std::move(body);
  if (gzipped) {
    auto gz = fsutil::stream::Gzip::Open(std::move(in));
    if (!gz) return base::Fail(refusal(gz.error(), "the body is not gzip: " + gz.error().message()));
    in = std::move(*gz);
  }
  capped limited(in.get(), kBatchInflated + 1);
  size_t events = 0;
  agent::Event e;
  std::string pending;  // the line read so far
  // Reads fill the first 64 KiB; the padding after them lets a line within
  // a read be parsed in place.
  constexpr size_t kRead = 64 << 10;
  std::string buf(kRead + simdjson::SIMDJSON_PADDING, '\0');
  int64_t number = 0;
  fastLines fast;
  auto take = [&](std::string_view line, bool padded) -> base::Status {
    line = base::TrimSpace(line);
    if (line.empty()) return base::kOk;
    ++number;
    if (!fast.Read(line, padded, &e)) {
      e = {};
      if (auto st = json::Unmarshal(line, &e); !st) {
        return base::Fail(
            refusal(st.error(), fmt::format("event {} is not JSON: {}", number, st.error().message())));
      }
    }
    // Counted before it is handed on: the whole batch is refused anyway.
    if (++events > kBatchEvents) return invalid("a batch has at most {} events", kBatchEvents);
    return each(e);
  };
  for (;;) {
    auto got = limited.Read(buf.data(), kRead);
    if (!got) {
      return base::Fail(refusal(got.error(), "reading the batch: " + got.error().message()));
    }
    if (*got == 0) break;
    std::string_view chunk(buf.data(), *got);
    for (;;) {
      size_t nl = chunk.find('\n');
      size_t len = nl == std::string_view::npos ? chunk.size() : nl;
      if (pending.size() + len > kBatchLine) {
        return invalid("reading the batch: a line is longer than {} bytes", kBatchLine);
      }
      if (nl == std::string_view::npos) {
        pending.append(chunk);
        break;
      }
      if (pending.empty()) {
        ORV_CHECK(take(chunk.substr(0, nl), true));
      } else {
        pending.append(chunk.substr(0, nl));
        ORV_CHECK(take(pending, false));
        pending.clear();
      }
      chunk.remove_prefix(nl + 1);
    }
    // The cap is checked before the cut-off last line is decoded.
    if (limited.exhausted()) return invalid("the batch is over {} MiB uncompressed", kBatchInflated >> 20);
  }
  return take(pending, false);
}

HECEvent Rewrite(const Agent& a, absl::Time now, const agent::Settings& settings, agent::Event e) {
  HECEvent out;
  RewriteInto(a, now, settings, e, &out);
  return out;
}

void RewriteInto(const Agent& a, absl::Time now, const agent::Settings& settings, agent::Event& e, HECEvent* to) {
  HECEvent& out = *to;
  // The two fields every event has keep their entries (and the agent id its
  // room) from the last event; only the others go.
  static const std::string kAgentID = "agent_id", kAgentInput = "agent_input";
  for (auto it = out.Fields.begin(); it != out.Fields.end();) {
    it = it->first == kAgentID || it->first == kAgentInput ? std::next(it) : out.Fields.erase(it);
  }
  out.Fields[kAgentID].assign(a.id);
  std::string& input = out.Fields[kAgentInput];
  clipInto(&input, e.i, 160);
  out.Time = e.t;
  out.Host.assign(a.name);
  clipInto(&out.Source, e.s, 1024);
  clipInto(&out.Sourcetype, e.st, 128);
  out.Index.swap(e.x);
  out.Event.swap(e.r);

  int64_t now_s = absl::ToUnixSeconds(now);
  // A batch shares one now: the calendar sum is done once per batch.
  thread_local int64_t bound_for = 0, oldest = 0;
  if (bound_for != now_s) {
    absl::CivilSecond c = absl::ToCivilSecond(now, absl::UTCTimeZone());
    oldest = absl::ToUnixSeconds(absl::FromCivil(
        absl::CivilSecond(c.year() - 10, c.month(), c.day(), c.hour(), c.minute(), c.second()), absl::UTCTimeZone()));
    bound_for = now_s;
  }
  if (!std::isfinite(e.t) || e.t <= 0 || e.t > static_cast<double>(now_s + 24 * 3600) ||
      e.t < static_cast<double>(oldest)) {
    out.Time = milliseconds(now);
  }

  size_t added = 0;
  for (const auto& [k, v] : e.f) {
    if (added == 64) break;
    std::string_view key = base::TrimSpace(k);
    if (key.empty() || key.size() > 128 || key == "agent_id" || key == "agent_input" || key == "index_denied") {
      continue;
    }
    out.Fields[std::string(key)] = clip(v, 4096);
    ++added;
  }

  if (out.Index.empty()) out.Index = settings.default_index;
  const auto& allowed = settings.indexes;
  bool denied = !out.Index.empty() && !indexName(out.Index);
  if (!allowed.empty()) {
    denied = denied || (!out.Index.empty() && !contains(allowed, out.Index));
  } else {
    denied = denied || ingest::ReservedIndex(out.Index);
  }
  if (denied) {
    // A name Vector's sink cannot take is cut before it is kept for the reader.
    out.Fields["index_denied"] = clip(out.Index, 128);
    out.Index = !settings.default_index.empty() ? settings.default_index
                : allowed.empty()               ? std::string()
                                                : allowed.front();
  }
  if (out.Index.empty() && !allowed.empty()) out.Index = allowed.front();
  if (out.Index.empty()) out.Index = "main";

  if (out.Sourcetype.empty()) out.Sourcetype = "unknown";
  if (out.Source.empty()) out.Source.append("agent:").append(input);
  // Decoded text is valid UTF-8 already; only a cut can split a character.
  if (out.Event.size() > kRawLimit) {
    out.Event.resize(kRawLimit);
    out.Fields["truncated"] = "true";
    out.Event = toValidUTF8(out.Event);
  }
}

}  // namespace orvanel::deploy
