// rex: fields from named groups, or mode=sed rewrites.
#include <re2/re2.h>

#include "internal/base/text.h"
#include "internal/base/unicode.h"
#include "internal/exec/regex_replace.h"
#include "internal/exec/steps.h"
#include "internal/exec/tick.h"

namespace orvanel::exec {

std::string NamedGroups(std::string_view re) {
  static const RE2 kNamed(R"(\(\?<([A-Za-z_][A-Za-z0-9_]*)>)");
  std::string out(re);
  RE2::GlobalReplace(&out, kNamed, R"((?P<\1>)");
  return out;
}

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
  if (!hasColumn(t.Columns, Field)) return base::Failf("rex: field {} does not exist", Field);
  RE2 re(NamedGroups(Regex), Quiet());
  if (!re.ok()) return base::Failf("rex: {}", re.error());
  // Named groups in the order of their opening parentheses.
  std::vector<std::pair<int, std::string>> named;
  for (const auto& [index, name] : re.CapturingGroupNames()) named.emplace_back(index, name);
  if (named.empty()) return base::Fail("rex: the regular expression has no named groups");
  for (const auto& [i, name] : named) addColumn(t, name);
  const int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> sub(n);
  Ticker tick(ctx);
  for (Row& row : t.Rows) {
    if (tick()) return base::Fail(tick.Err());
    // A text is matched where it lies: the copy of the value keeps its
    // storage alive while the outputs are set, even one named like the field.
    const Value src = row.Get(Field);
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
      for (const auto& [i, name] : named) {
        row.Set(name, hit ? Value(std::string_view(sub[i].data() ? sub[i].data() : "", sub[i].size()))
                          : Value());
      }
      continue;
    }
    std::vector<Value::List> lists(named.size());
    ForEachMatch(re, text, MaxMatch, [&](const std::vector<re2::StringPiece>& m) {
      for (size_t k = 0; k < named.size(); k++) {
        const auto& g = m[named[k].first];
        lists[k].emplace_back(std::string_view(g.data() ? g.data() : "", g.size()));
      }
    });
    for (size_t k = 0; k < named.size(); k++) row.Set(named[k].second, Value(lists[k]));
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
    re = std::make_unique<RE2>((s.Fold ? "(?i)" : "") + NamedGroups(s.Regex), Quiet());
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
