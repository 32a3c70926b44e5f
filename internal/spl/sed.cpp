/*
 * Splits a sed expression at its delimiter into pattern, replacement and flags, then checks the
 * flags by operation and fills a SedExpr. The first problem found ends the parse with an error
 * result. The pattern is not compiled here, so a malformed regular expression passes through as
 * text.
 */
#include "internal/spl/sed.h"

#include <algorithm>
#include <string>

#include "internal/base/text.h"
#include "internal/base/unicode.h"

namespace orvanel::spl {

namespace {

// Serves the refusal of numeric flags. The digits must not be empty, as back() is read. Numbers
// ending in 11, 12 or 13 keep "th": 22 gives "22nd", 112 gives "112th".
std::string Ordinal(std::string_view digits) {
  size_t n = digits.size();
  std::string_view last2 = n >= 2 ? digits.substr(n - 2) : std::string_view{};
  std::string suffix = "th";
  if (last2 != "11" && last2 != "12" && last2 != "13") {
    switch (digits.back()) {
      case '1':
        suffix = "st";
        break;
      case '2':
        suffix = "nd";
        break;
      case '3':
        suffix = "rd";
        break;
    }
  }
  return std::string(digits) + suffix;
}

}  // namespace

base::Result<SedExpr> ParseSed(std::string_view text) {
  if (text.size() < 2 || (text[0] != 's' && text[0] != 'y')) {
    return base::Failf("a sed expression starts with s/ or y/, got {}", base::Quote(text));
  }
  const char delim = text[1];
  const std::string qd = base::QuoteRune(static_cast<unsigned char>(delim));
  if (delim == '\\' || delim == ' ') {
    return base::Failf("bad delimiter {} in sed expression {}", qd, base::Quote(text));
  }
  std::string parts[3];
  int part = 0;
  for (size_t i = 2; i < text.size(); i++) {
    char c = text[i];
    // An escaped delimiter loses its backslash, so s/a\/b/c/ has the pattern a/b. Other escapes
    // keep both characters, so \d and \1 arrive whole. Consuming the pair at once also means a
    // doubled backslash does not escape the delimiter after it.
    if (c == '\\' && i + 1 < text.size()) {
      if (text[i + 1] == delim) {
        parts[part].push_back(delim);
      } else {
        parts[part].push_back(c);
        parts[part].push_back(text[i + 1]);
      }
      i++;
      continue;
    }
    // Only two delimiters split; a further one lands in the flags, so s/a/b/g/ is refused for its
    // last slash.
    if (c == delim && part < 2) {
      part++;
      continue;
    }
    parts[part].push_back(c);
  }
  if (part < 2) {
    return base::Failf("sed expression {} needs three {} delimiters", base::Quote(text), qd);
  }
  SedExpr e;
  e.Op = text[0];
  e.Regex = std::move(parts[0]);
  e.Replacement = std::move(parts[1]);
  const std::string& flags = parts[2];
  if (e.Op == 'y') {
    if (!flags.empty()) return base::Failf("y/// takes no flags, got {}", base::Quote(flags));
    // Compared in characters rather than bytes, so y/é/e/ is accepted.
    if (base::RuneCount(e.Regex) != base::RuneCount(e.Replacement)) {
      return base::Failf("y/// needs the same number of characters on both sides, got {} and {}",
                         base::Quote(e.Regex), base::Quote(e.Replacement));
    }
    return e;
  }
  if (e.Regex.empty()) return base::Fail("s/// needs a regular expression");
  for (size_t i = 0; i < flags.size(); i++) {
    char c = flags[i];
    if (c == 'g') {
      e.Global = true;
    } else if (c == 'i' || c == 'I') {
      e.Fold = true;
    } else if (c >= '0' && c <= '9') {
      size_t j = i;
      while (j < flags.size() && flags[j] >= '0' && flags[j] <= '9') j++;
      std::string_view digits = std::string_view(flags).substr(i, j - i);
      // Leading zeros are ignored: "1" and "01" ask for the first match, the default, while "0"
      // leaves nothing and is refused. min() turns the npos of an all-zero run into a valid start
      // for substr.
      size_t nonzero = std::min(digits.find_first_not_of('0'), digits.size());
      if (digits.substr(nonzero) != "1") {
        return base::Failf("s/// replacing only the {} match is not supported yet",
                           Ordinal(digits));
      }
      // Stops on the last digit, since the loop's own i++ steps past it.
      i = j - 1;
    } else {
      return base::Failf("unknown s/// flag {}", base::QuoteRune(static_cast<unsigned char>(c)));
    }
  }
  return e;
}

}  // namespace orvanel::spl
