// rex: fields from named groups, or mode=sed rewrites.
#include <re2/re2.h>

#include "internal/base/regex.h"
#include "internal/base/text.h"
#include "internal/base/unicode.h"
#include "internal/exec/regex_replace.h"
#include "internal/exec/steps.h"
#include "internal/exec/tick.h"

namespace orvanel::exec {

std::string sedReplacement(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == '\\' && i + 1 < text.size()) {
      char n = text[++i];
      if (n >= '0' && n <= '9') {
        out += "${";
        out += n;
        out += '}';
      } else if (n == '$') {
        out += "$$";
      } else {
        out += n;
      }
    } else if (c == '$') {
      out += "$$";
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

RE2::Options Quiet() {
  RE2::Options o;
  o.set_log_errors(false);
  return o;
}

}  // namespace

base::Result<Table> Rex::Apply(const base::Context& ctx, Table t) {
  if (Sed) return sed(ctx, std::move(t));
  // Events carry whichever fields they hold, as in SQL: none of them may
  // hold this one (no events at all, say).
  if (!hasColumn(t.Columns, Field) && !t.Events) return base::Failf("rex: field {} does not exist", Field);
  RE2 re(base::RewriteNamedGroups(Regex), Quiet());
  if (!re.ok()) return base::Failf("rex: {}", re.error());
  // Named groups in the order of their opening parentheses.
  std::vector<std::pair<int, std::string>> named;
  for (const auto& [index, name] : re.CapturingGroupNames()) named.emplace_back(index, name);
  if (named.empty()) return base::Fail("rex: the regular expression has no named groups");
  for (const auto& [i, name] : named) addColumn(t, name);
  // RE2 is asked for the groups up to the last named one only.
  const int n = MaxMatch == 1 ? named.back().first + 1 : re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> sub(n);
  // One walk of a row's entries finds the field and every output; slot 0 is
  // the field, slot k+1 the k-th named group.
  std::vector<std::string_view> names{Field};
  for (const auto& [i, name] : named) names.push_back(name);
  std::vector<Value*> found(names.size());
  std::vector<Value> made(named.size());
  // The rows' entries and texts lie apart in memory and are read once: ask
  // for a later row's entries and the next row's text (where the field sat
  // in this row) while this one is matched.
  size_t field_at = 0;
  auto ahead = [&](size_t i) {
    if (i + 4 < t.Rows.size()) {
      const auto& es = t.Rows[i + 4].mutable_entries();
      const char* p = reinterpret_cast<const char*>(es.data());
      const char* end = p + std::min(es.capacity(), es.size() + named.size()) * sizeof(Entry);
      for (; p < end; p += 64) __builtin_prefetch(p);
    }
    if (i + 2 < t.Rows.size()) {
      const auto& es = t.Rows[i + 2].entries();
      // Only a hint: the entry is not checked to be the field.
      if (field_at < es.size() && es[field_at].value.is_text()) {
        std::string_view next = es[field_at].value.text();
        for (size_t off = 0; off < next.size() && off < 256; off += 64) __builtin_prefetch(next.data() + off);
      }
    }
  };
  // Outputs are short and one or two a row: they share blocks.
  ch::TextPool texts;
  auto piece = [&](const re2::StringPiece& g) {
    return texts.Make(std::string_view(g.data() ? g.data() : "", g.size()));
  };
  Ticker tick(ctx);
  for (size_t ri = 0; ri < t.Rows.size(); ri++) {
    if (tick()) return base::Fail(tick.Err());
    Row& row = t.Rows[ri];
    ahead(ri);
    std::fill(found.begin(), found.end(), nullptr);
    size_t left = names.size();
    auto& entries = row.mutable_entries();
    for (size_t ei = 0; ei < entries.size() && left > 0; ei++) {
      Entry& e = entries[ei];
      const size_t size = e.name.size();
      for (size_t k = 0; k < names.size(); k++) {
        if (!found[k] && names[k].size() == size && (size == 0 || e.name[0] == names[k][0]) &&
            e.name == names[k]) {
          // No break: an output may be named like the field.
          found[k] = &e.value;
          if (k == 0) field_at = ei;
          left--;
        }
      }
    }
    // The outputs are made from the text where it lies, all before any is
    // set: an output may replace the field itself.
    const Value& src = found[0] ? *found[0] : Row::Absent();
    std::string converted;
    std::string_view text;
    if (src.is_text()) {
      text = src.text();
    } else {
      converted = ToStringOrEmpty(src);
      text = converted;
    }
    re2::StringPiece whole(text.data(), text.size());
    if (MaxMatch == 1) {
      bool hit = re.Match(whole, 0, text.size(), RE2::UNANCHORED, sub.data(), n);
      for (size_t k = 0; k < named.size(); k++) {
        const auto& g = sub[named[k].first];
        made[k] = hit ? piece(g) : Value();
      }
    } else {
      std::vector<Value::List> lists(named.size());
      ForEachMatch(re, text, MaxMatch, [&](const std::vector<re2::StringPiece>& m) {
        for (size_t k = 0; k < named.size(); k++) {
          lists[k].push_back(piece(m[named[k].first]));
        }
      });
      for (size_t k = 0; k < named.size(); k++) made[k] = Value(lists[k]);
    }
    // Outputs the row has are replaced in place, then the others added in
    // group order (adding may move the entries).
    for (size_t k = 0; k < named.size(); k++) {
      if (found[k + 1]) *found[k + 1] = std::move(made[k]);
    }
    for (size_t k = 0; k < named.size(); k++) {
      if (!found[k + 1]) row.mutable_entries().push_back(Entry{named[k].second, std::move(made[k])});
    }
  }
  return t;
}

base::Result<Table> Rex::sed(const base::Context& ctx, Table t) {
  if (!hasColumn(t.Columns, Field)) return t;
  const spl::SedExpr& s = *Sed;
  std::unique_ptr<RE2> re;
  std::string tmpl;
  std::vector<char32_t> from, to;
  if (s.Op == 's') {
    re = std::make_unique<RE2>((s.Fold ? "(?i)" : "") + base::RewriteNamedGroups(s.Regex), Quiet());
    if (!re->ok()) return base::Failf("rex mode=sed: {}", re->error());
    tmpl = sedReplacement(s.Replacement);
  } else {
    for (size_t i = 0, w; i < s.Regex.size(); i += w) from.push_back(base::DecodeRune(std::string_view(s.Regex).substr(i), &w));
    for (size_t i = 0, w; i < s.Replacement.size(); i += w) to.push_back(base::DecodeRune(std::string_view(s.Replacement).substr(i), &w));
  }
  Ticker tick(ctx);
  for (Row& row : t.Rows) {
    if (tick()) return base::Fail(tick.Err());
    const Value& v = row.Get(Field);
    if (v.is_null()) continue;
    const std::string text = ToStringOrEmpty(v);
    if (s.Op == 's') {
      row.Set(Field, Value(ReplaceMatches(*re, text, tmpl, s.Global)));
      continue;
    }
    std::string out;
    for (size_t i = 0, w; i < text.size(); i += w) {
      char32_t r = base::DecodeRune(std::string_view(text).substr(i), &w);
      auto it = std::find(from.begin(), from.end(), r);
      if (it != from.end() && static_cast<size_t>(it - from.begin()) < to.size()) {
        base::AppendRune(out, to[it - from.begin()]);
      } else {
        out.append(text, i, w);
      }
    }
    row.Set(Field, Value(out));
  }
  return t;
}

std::string Rex::Describe() const {
  if (Sed) return "rex mode=sed field=" + Field;
  return fmt::format("rex field={} max_match={} {}", Field, MaxMatch, base::Quote(Regex));
}

}  // namespace orvanel::exec
