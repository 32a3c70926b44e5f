/*
 * Replaces regex matches by a template and walks over matches, with rules of its own for empty
 * matches. Backslash group references can first be rewritten to the dollar form, the one that the
 * template expansion reads. For each replaced match, ReplaceMatches collects the groups and Expand
 * writes the template, using Extract to read a reference. Both loops step over whole UTF-8
 * characters, so an empty match neither repeats for ever nor splits a character.
 */
#include "internal/exec/regex_replace.h"

#include <vector>

#include "internal/base/unicode.h"

namespace orvanel::exec {

std::string BackslashGroups(std::string_view r) {
  std::string out;
  out.reserve(r.size());
  for (size_t i = 0; i < r.size(); i++) {
    // Only one digit is taken, and the braces keep what follows out of the name: \12 becomes
    // ${1}2. A backslash at the very end is copied as it is.
    if (r[i] == '\\' && i + 1 < r.size() && r[i + 1] >= '0' && r[i + 1] <= '9') {
      out += "${";
      out += r[i + 1];
      out += '}';
      i++;
    } else {
      out += r[i];
    }
  }
  return out;
}

namespace {

// The group reference after a "$": its name (or number, -1 for a name) and
// the rest of the template; false when no name follows.
bool Extract(std::string_view str, std::string_view* name, int* num, std::string_view* rest) {
  if (str.empty()) return false;
  bool brace = false;
  if (str[0] == '{') {
    brace = true;
    str.remove_prefix(1);
  }
  size_t i = 0;
  while (i < str.size()) {
    size_t w;
    char32_t r = base::DecodeRune(str.substr(i), &w);
    if (!base::IsLetter(r) && !base::IsDigit(r) && r != '_') break;
    i += w;
  }
  if (i == 0) return false;
  *name = str.substr(0, i);
  if (brace) {
    if (i >= str.size() || str[i] != '}') return false;
    i++;
  }
  *num = 0;
  for (char c : *name) {
    // Stopping here keeps the next step within an int: 99999999 still grows to at most 999999999.
    // A longer number is treated as a name.
    if (c < '0' || c > '9' || *num >= 100000000) {
      *num = -1;
      break;
    }
    *num = *num * 10 + (c - '0');
  }
  // "0" alone is the whole match, but "01" counts as a name.
  if ((*name)[0] == '0' && name->size() > 1) *num = -1;
  *rest = str.substr(i);
  return true;
}

void Expand(std::string& dst, std::string_view tmpl, const RE2& re,
            const std::vector<std::string_view>& groups, const std::vector<bool>& took) {
  while (!tmpl.empty()) {
    size_t d = tmpl.find('$');
    if (d == std::string_view::npos) break;
    dst += tmpl.substr(0, d);
    tmpl.remove_prefix(d + 1);
    if (!tmpl.empty() && tmpl[0] == '$') {
      dst += '$';
      tmpl.remove_prefix(1);
      continue;
    }
    std::string_view name, rest;
    int num;
    if (!Extract(tmpl, &name, &num, &rest)) {
      // A dollar sign without a valid reference stays as text, and the scan goes on right after
      // it.
      dst += '$';
      continue;
    }
    tmpl = rest;
    if (num >= 0) {
      // A number past the last group, or a group that took no part in the match, adds nothing.
      if (static_cast<size_t>(num) < groups.size() && took[num]) dst += groups[num];
      continue;
    }
    const auto& names = re.NamedCapturingGroups();
    auto it = names.find(std::string(name));
    if (it != names.end() && static_cast<size_t>(it->second) < groups.size() && took[it->second]) {
      dst += groups[it->second];
    }
  }
  dst += tmpl;
}

}  // namespace

std::string ReplaceMatches(const RE2& re, std::string_view text, std::string_view tmpl, bool all) {
  const int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> sub(n);
  std::vector<std::string_view> groups(n);
  std::vector<bool> took(n);
  std::string out;
  size_t last_end = 0, search = 0;
  bool replaced = false;
  re2::StringPiece whole(text.data(), text.size());
  // The end of the text is included, so an empty match there is found: an empty pattern over "abc"
  // with "-" gives "-a-b-c-".
  while (search <= text.size()) {
    if (!re.Match(whole, search, text.size(), RE2::UNANCHORED, sub.data(), n)) break;
    const size_t a0 = sub[0].data() - text.data(), a1 = a0 + sub[0].size();
    out += text.substr(last_end, a0 - last_end);
    // No second replacement for an empty match right after another match.
    if (a1 > last_end || a0 == 0) {
      for (int i = 0; i < n; i++) {
        took[i] = sub[i].data() != nullptr;
        groups[i] = took[i] ? std::string_view(sub[i].data(), sub[i].size()) : std::string_view();
      }
      Expand(out, tmpl, re, groups, took);
      replaced = true;
    }
    last_end = a1;
    size_t width = 0;
    if (search < text.size()) base::DecodeRune(text.substr(search), &width);
    // Moves to the end of the match, but by at least one character. For a* over "aaa" the search
    // goes to 3, finds an empty match touching the last one, writes nothing for it and ends.
    if (search + width > a1) {
      search += width;
    } else if (search + 1 > a1) {
      search++;
    } else {
      search = a1;
    }
    if (!all && replaced) break;
  }
  out += text.substr(last_end);
  return out;
}

// Calls fn for up to `most` matches, or without limit when it is 0. The vector is reused and its
// pieces point into the text, so fn must copy what it wants to keep.
void ForEachMatch(const RE2& re, std::string_view text, int64_t most,
                  const std::function<void(const std::vector<re2::StringPiece>&)>& fn) {
  const int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> sub(n);
  re2::StringPiece whole(text.data(), text.size());
  size_t pos = 0;
  int64_t found = 0;
  bool have_prev = false;
  size_t prev_end = 0;
  while (pos <= text.size() && (most == 0 || found < most)) {
    if (!re.Match(whole, pos, text.size(), RE2::UNANCHORED, sub.data(), n)) break;
    const size_t a0 = sub[0].data() - text.data(), a1 = a0 + sub[0].size();
    bool accept = true;
    // The match is empty and lies at pos. It is dropped if the previous match ended there: a* over
    // "baa" reports the empty match at 0 and "aa", but not the empty one at 3.
    if (a1 == pos) {
      if (have_prev && a0 == prev_end) accept = false;
      size_t width = 1;
      if (pos < text.size()) base::DecodeRune(text.substr(pos), &width);
      pos += width;
    } else {
      pos = a1;
    }
    prev_end = a1;
    have_prev = true;
    if (accept) {
      fn(sub);
      found++;
    }
  }
}

}  // namespace orvanel::exec
