#include "internal/vuln/advisory_file.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <memory>
#include <optional>
#include <unordered_map>

#include "internal/base/unicode.h"
#include "internal/vuln/version.h"

namespace orvanel::vuln {

namespace {

constexpr std::string_view kZipMagic = "PK\x03\x04";
constexpr std::string_view kGzipMagic = "\x1f\x8b";

struct Probe {
  std::string format;
  std::string id;
  std::string catalogVersion;
  OSVTime dateReleased;
};
ORV_JSON(Probe, F("format", &Probe::format), F("id", &Probe::id), F("catalogVersion", &Probe::catalogVersion),
         F("dateReleased", &Probe::dateReleased))

// The records the filter left out, by id, for the kept ones that are rated
// from them: only what a rating reads, and the aliases that stored EPSS
// scores are found under, so a large archive stays small here.
using Aside = std::unordered_map<std::string, OSV>;

OSV ratingOnly(OSV&& rec) {
  OSV out;
  out.ID = std::move(rec.ID);
  out.Modified = rec.Modified;
  out.Aliases = std::move(rec.Aliases);
  out.Severity = std::move(rec.Severity);
  out.DatabaseSpecific = std::move(rec.DatabaseSpecific);
  return out;
}

// Counts, dates and filters the records read, as every OSV kind does.
void take(std::vector<OSV>&& records, const KeepFunc& keep, Parsed* out, Aside* aside) {
  for (auto& rec : records) {
    if (rec.ID.empty()) continue;
    ++out->Records;
    if (rec.Modified.t > out->AsOf) out->AsOf = rec.Modified.t;
    if (!keep || keep(rec)) {
      out->Advisories.push_back(std::move(rec));
    } else {
      std::string id = rec.ID;
      aside->try_emplace(std::move(id), ratingOnly(std::move(rec)));
    }
  }
}

// A kept record without a rating of its own (Debian's) brings the records it
// names, as a live check fetches them, so the file rates it as that check does.
void addNamed(Aside& aside, Parsed* out) {
  const size_t kept = out->Advisories.size();
  for (size_t i = 0; i < kept; ++i) {
    if (rated(out->Advisories[i])) continue;
    for (const auto& id : ratingNames(out->Advisories[i])) {
      auto it = aside.find(id);
      if (it == aside.end()) continue;
      out->Advisories.push_back(std::move(it->second));
      aside.erase(it);
    }
  }
}

std::unexpected<base::Error> fail(base::Error e) { return base::Fail(std::move(e)); }

// The bytes from off to the end, at most cap of them; over gives false.
base::Result<bool> readAll(ReaderAt& r, uint64_t off, uint64_t cap, std::string* out) {
  char buf[1 << 16];
  while (true) {
    auto n = r.ReadAt(buf, sizeof buf, off);
    if (!n) return base::Fail(std::move(n).error());
    if (*n == 0) return true;
    if (out->size() + *n > cap) return false;
    out->append(buf, *n);
    off += *n;
  }
}

// A file read forward through a window that holds only what is not yet
// consumed, so a list of records is parsed one record at a time.
class window {
 public:
  window(ReaderAt& r, uint64_t cap) : r_(r), cap_(cap) {}

  std::string_view rest() const { return std::string_view(buf_).substr(pos_); }
  void skip(size_t n) { pos_ += n; }
  bool over() const { return off_ > cap_; }

  // Reads more after the rest, at least as much as it holds: false at the
  // end of the file or past the cap.
  base::Result<bool> more() {
    if (eof_ || over()) return false;
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    const size_t want = std::max<size_t>(size_t{1} << 20, buf_.size());
    const size_t have = buf_.size();
    base::Result<size_t> got = size_t{0};
    buf_.resize_and_overwrite(have + want, [&](char* p, size_t) {
      got = r_.ReadAt(p + have, want, off_);
      return have + (got ? *got : 0);
    });
    if (!got) return base::Fail(std::move(got).error());
    off_ += *got;
    if (*got == 0) eof_ = true;
    return *got > 0 && !over();
  }

  // Passes JSON white space: false when the file ends first.
  base::Result<bool> space() {
    while (true) {
      auto s = rest();
      size_t i = 0;
      while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
      skip(i);
      if (i < s.size()) return true;
      auto m = more();
      if (!m || !*m) return m;
    }
  }

  // The text of the value at the start of the rest, whole (a value cut off
  // by the end of the file is given as it is, for the parse to refuse).
  base::Result<std::string_view> value() {
    while (true) {
      auto s = rest();
      size_t end = json::FirstValueEnd(s);
      if (end < s.size()) {
        // A number or word ends before the bracket that closes its list.
        const char c = s[0];
        if (c != '{' && c != '[' && c != '"' && (s[end - 1] == '}' || s[end - 1] == ']')) --end;
        return s.substr(0, end);
      }
      auto m = more();
      if (!m) return base::Fail(std::move(m).error());
      if (!*m) return rest();
    }
  }

 private:
  ReaderAt& r_;
  const uint64_t cap_;
  std::string buf_;
  size_t pos_ = 0;
  uint64_t off_ = 0;
  bool eof_ = false;
};

// What a streamed read gives: the records, or nothing where the file is not
// a list or result file that reads cleanly (parseJSON of the whole text then
// says what it is, or what is wrong with it, in its own words).
using Streamed = base::Result<std::optional<Parsed>>;

// The records of a list that begins at the rest, up to its "]", into out.
base::Result<bool> streamList(window& w, const KeepFunc& keep, Parsed* out, Aside* aside) {
  w.skip(1);
  for (bool first = true;; first = false) {
    auto sp = w.space();
    if (!sp || !*sp) return sp;
    if (first && w.rest().front() == ']') break;
    if (w.rest().front() != '{') return false;
    auto text = w.value();
    if (!text) return base::Fail(std::move(text).error());
    OSV rec;
    if (!json::Unmarshal(*text, &rec)) return false;
    w.skip(text->size());
    std::vector<OSV> one;
    one.push_back(std::move(rec));
    take(std::move(one), keep, out, aside);
    sp = w.space();
    if (!sp || !*sp) return sp;
    char c = w.rest().front();
    if (c == ']') break;
    if (c != ',') return false;
    w.skip(1);
  }
  w.skip(1);
  return true;
}

// Whether nothing but white space is left.
base::Result<bool> atEnd(window& w) {
  auto sp = w.space();
  if (!sp) return base::Fail(std::move(sp).error());
  return !*sp;
}

// A result file: its members read apart from "advisories", whose records
// are streamed, then decoded as a whole.
Streamed streamResult(window& w, const KeepFunc& keep) {
  Parsed out;
  Aside aside;
  std::string others = "{";
  bool streamed = false;
  w.skip(1);
  for (bool first = true;; first = false) {
    auto sp = w.space();
    if (!sp) return base::Fail(std::move(sp).error());
    if (!*sp) return std::nullopt;
    if (first && w.rest().front() == '}') break;
    if (w.rest().front() != '"') return std::nullopt;
    auto key_text = w.value();
    if (!key_text) return base::Fail(std::move(key_text).error());
    std::string key_json(*key_text);
    std::string key;
    if (!json::Unmarshal(key_json, &key)) return std::nullopt;
    w.skip(key_json.size());
    sp = w.space();
    if (!sp) return base::Fail(std::move(sp).error());
    if (!*sp || w.rest().front() != ':') return std::nullopt;
    w.skip(1);
    sp = w.space();
    if (!sp) return base::Fail(std::move(sp).error());
    if (!*sp) return std::nullopt;
    if (base::EqualFold(key, "advisories")) {
      // One list exactly named; any other spelling or a second one is the
      // whole parse's to settle.
      if (streamed || key != "advisories" || w.rest().front() != '[') return std::nullopt;
      auto ok = streamList(w, keep, &out, &aside);
      if (!ok) return base::Fail(std::move(ok).error());
      if (!*ok) return std::nullopt;
      streamed = true;
    } else {
      auto text = w.value();
      if (!text) return base::Fail(std::move(text).error());
      if (others.size() > 1) others += ',';
      others += key_json;
      others += ':';
      others += *text;
      w.skip(text->size());
    }
    sp = w.space();
    if (!sp) return base::Fail(std::move(sp).error());
    if (!*sp) return std::nullopt;
    char c = w.rest().front();
    if (c == '}') break;
    if (c != ',') return std::nullopt;
    w.skip(1);
  }
  w.skip(1);
  auto end = atEnd(w);
  if (!end) return base::Fail(std::move(end).error());
  if (!*end || !streamed) return std::nullopt;
  others += '}';
  Probe probe;
  Result res;
  if (!json::Unmarshal(others, &probe) || probe.format != kResultFormat || !json::Unmarshal(others, &res)) {
    return std::nullopt;
  }
  out.Kind = "result";
  out.KEV = std::move(res.KEV);
  addNamed(aside, &out);
  out.AsOf = res.FetchedAt;
  return out;
}

// A list of OSV records or a result file, read as it streams.
Streamed streamJSON(std::string_view name, ReaderAt& r, uint64_t cap, const KeepFunc& keep) {
  window w(r, cap);
  auto too_big = [&] { return fail(invalid("{} is larger than {} MiB", name, kMaxUploadMiB)); };
  auto sp = w.space();
  if (!sp) return base::Fail(std::move(sp).error());
  if (!*sp) {
    if (w.over()) return too_big();
    return std::nullopt;
  }
  Streamed got = std::nullopt;
  if (w.rest().front() == '[') {
    Parsed out;
    out.Kind = "osv";
    Aside aside;
    auto ok = streamList(w, keep, &out, &aside);
    if (!ok) return base::Fail(std::move(ok).error());
    if (*ok) {
      auto end = atEnd(w);
      if (!end) return base::Fail(std::move(end).error());
      if (*end && out.Records > 0) {
        addNamed(aside, &out);
        got = std::move(out);
      }
    }
  } else if (w.rest().front() == '{') {
    got = streamResult(w, keep);
  }
  // Cut short by the cap, the bytes read decide, as whole.
  if (w.over()) return too_big();
  return got;
}

}  // namespace

base::Result<Parsed> parseZip(ReaderAt& r, int64_t size, const KeepFunc& keep, const ZipLimits& limits) {
  Parsed out;
  out.Kind = "osv";
  Aside aside;
  int64_t total = 0;
  std::string text;
  std::vector<char> buf(1 << 16);
  auto st = fsutil::stream::WalkZip(r, size, [&](const fsutil::stream::ZipEntry& e, fsutil::stream::Stream& data) -> base::Status {
    std::string lower = e.name;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (!lower.ends_with(".json") || e.size > limits.entry) return {};
    // Declared sizes are claims: the bytes inflated decide.
    text.clear();
    bool over = false;
    while (true) {
      auto n = data.Read(buf.data(), buf.size());
      if (!n) {
        return base::Fail(
            invalid("the archive's entry {} is damaged: {}", e.name, base::TrimSpace(n.error().message())));
      }
      if (*n == 0) break;
      total += static_cast<int64_t>(*n);
      if (total > limits.total) {
        return base::Fail(invalid("the archive unpacks to more than {} GiB", limits.total >> 30));
      }
      if (static_cast<int64_t>(text.size() + *n) > limits.entry) {
        over = true;
        break;
      }
      text.append(buf.data(), *n);
    }
    if (over) return {};
    if (e.size >= 0 && e.size != static_cast<int64_t>(text.size())) {
      return base::Fail(invalid("the archive's entry {} is damaged: it unpacks to {} bytes, not the {} it declares",
                                e.name, text.size(), e.size));
    }
    OSV rec;
    if (!json::Unmarshal(text, &rec) || rec.ID.empty()) return {};
    std::vector<OSV> one;
    one.push_back(std::move(rec));
    take(std::move(one), keep, &out, &aside);
    return {};
  });
  if (!st) {
    if (st.error().As<fsutil::stream::ZipOpenError>() != nullptr) {
      return fail(invalid("the file is not a zip archive OSV writes: {}", st.error().message()));
    }
    return base::Fail(std::move(st).error());
  }
  if (out.Records == 0) return fail(invalid("the archive holds no OSV records"));
  addNamed(aside, &out);
  return out;
}

std::string gunzipHead(ReaderAt& r, int64_t) {
  auto g = fsutil::stream::Gzip::Open(std::make_unique<fsutil::stream::SequentialReader>(r));
  if (!g) return "";
  std::string out;
  char buf[kHeadBytes];
  while (out.size() < kHeadBytes) {
    auto n = (*g)->Read(buf, kHeadBytes - out.size());
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

base::Result<Parsed> gunzipEPSS(std::string_view name, ReaderAt& r, int64_t cap_mib, const ScoredFunc& scored) {
  auto g = fsutil::stream::Gzip::Open(std::make_unique<fsutil::stream::SequentialReader>(r));
  if (!g) return fail(invalid("{} does not gunzip: {}", name, g.error().message()));
  // Past the cap the scores would be cut short: refuse rather than lose them.
  auto too_big = invalid("{} unpacks to more than {} MiB", name, cap_mib);
  fsutil::stream::Capped capped(std::move(*g), static_cast<uint64_t>(cap_mib) << 20, too_big);
  bool hit_cap = false;
  ByteReader in = [&](char* buf, size_t n) -> base::Result<size_t> {
    auto k = capped.Read(buf, n);
    if (!k && k.error().message() == too_big.message()) hit_cap = true;
    return k;
  };
  auto p = parseEPSS(in, scored);
  if (!p && hit_cap) return fail(too_big);
  return p;
}

base::Result<Parsed> parseJSON(std::string_view text, const KeepFunc& keep) {
  text = base::TrimSpace(text);
  if (text.empty()) return fail(invalid("the file is empty"));
  Parsed out;
  Aside aside;
  if (text.front() == '[') {
    std::vector<OSV> list;
    if (auto st = json::Unmarshal(text, &list); !st) {
      return fail(invalid("the file is not a list of OSV records: {}", st.error().message()));
    }
    out.Kind = "osv";
    take(std::move(list), keep, &out, &aside);
    if (out.Records == 0) return fail(invalid("the list holds no OSV records"));
    addNamed(aside, &out);
    return out;
  }
  auto doc = json::Parse(text);
  Probe probe;
  if (doc) {
    if (auto st = json::FromValue(*doc, &probe); !st) doc = std::unexpected(std::move(st).error());
  }
  if (!doc) return fail(invalid("the file is not JSON: {}", doc.error().message()));
  if (probe.format == kResultFormat) {
    Result res;
    if (auto st = json::FromValue(*doc, &res); !st) {
      return fail(invalid("the result file does not read: {}", st.error().message()));
    }
    out.Kind = "result";
    out.KEV = std::move(res.KEV);
    take(std::move(res.Advisories), keep, &out, &aside);
    addNamed(aside, &out);
    out.AsOf = res.FetchedAt;
    return out;
  }
  if (!probe.format.empty()) {
    return fail(invalid("{} is not a format this version reads (it reads {})", base::Quote(probe.format),
                        kResultFormat));
  }
  if (!probe.catalogVersion.empty() && doc->FindFold("vulnerabilities") != nullptr) {
    auto ids = parseKEV(Body{std::string(text), false});
    if (!ids) return base::Fail(std::move(ids).error());
    out.Kind = "kev";
    out.KEV = std::move(*ids);
    out.AsOf = probe.dateReleased.t;
    out.Records = static_cast<int64_t>(out.KEV.size());
    return out;
  }
  if (!probe.id.empty()) {
    OSV rec;
    if (auto st = json::FromValue(*doc, &rec); !st) {
      return fail(invalid("the record does not read: {}", st.error().message()));
    }
    out.Kind = "osv";
    std::vector<OSV> one;
    one.push_back(std::move(rec));
    take(std::move(one), keep, &out, &aside);
    return out;
  }
  return base::Fail("the file is neither OSV records, a result file nor CISA's KEV catalog");
}

base::Result<Parsed> ParseFile(std::string_view name, ReaderAt& r, int64_t size, const KeepFunc& keep,
                               const ScoredFunc& scored) {
  char head[kHeadBytes];
  size_t got = 0;
  while (got < sizeof head) {
    auto n = r.ReadAt(head + got, sizeof head - got, got);
    if (!n) return base::Fail(std::move(n).error());
    if (*n == 0) break;
    got += *n;
  }
  std::string_view first(head, got);
  const uint64_t cap = static_cast<uint64_t>(kMaxUploadMiB) << 20;
  if (first.starts_with(kZipMagic)) return parseZip(r, size, keep);
  if (size > kMaxUploadMiB << 20) return fail(invalid("{} is larger than {} MiB", name, kMaxUploadMiB));
  if (first.starts_with(kGzipMagic)) {
    if (!looksEPSS(gunzipHead(r, size))) {
      return fail(invalid("{} is gzipped but not FIRST's EPSS CSV; OSV exports are zip archives", name));
    }
    return gunzipEPSS(name, r, kMaxEPSSMiB, scored);
  }
  if (looksEPSS(first)) {
    uint64_t off = 0;
    ByteReader in = [&](char* buf, size_t n) -> base::Result<size_t> {
      if (off >= cap) return base::Failf("{} is larger than {} MiB", name, kMaxUploadMiB);
      auto k = r.ReadAt(buf, std::min<uint64_t>(n, cap - off), off);
      if (k) off += *k;
      return k;
    };
    return parseEPSS(in, scored);
  }
  auto streamed = streamJSON(name, r, cap, keep);
  if (!streamed) return base::Fail(std::move(streamed).error());
  if (*streamed) return std::move(**streamed);
  std::string text;
  auto whole = readAll(r, 0, cap, &text);
  if (!whole) return base::Fail(std::move(whole).error());
  // The size given is a claim; the bytes read decide.
  if (!*whole) return fail(invalid("{} is larger than {} MiB", name, kMaxUploadMiB));
  return parseJSON(text, keep);
}

}  // namespace orvanel::vuln
