// Parsing a query text into a Pipeline. A parse is a pure function of the
// text and of two process-wide settings (the macro expander and the largest
// query), both read and written atomically; parsed trees are never changed
// afterwards and may be shared between threads.
//
//   auto p = spl::Parse(text);
//   if (!p) {
//     if (auto* pe = base::As<spl::ParseError>(p.error())) use(pe->Pos, pe->Msg);
//   }
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/spl/ast.h"

namespace orvanel::spl {

inline constexpr int kMaxDepth = 128;
inline constexpr int64_t kDefaultMaxQueryBytes = 65536;

inline constexpr base::Kind kErrParse{"parse", "parse error", base::Category::kValidation};
inline constexpr base::Kind kErrMacro{"macro", "macro error", base::Category::kValidation};

// A syntax, size or nesting error. Attached to the base::Error as a detail;
// the error's message is Error().
struct ParseError : base::Detail {
  int64_t Pos = -1;  // byte offset in the parsed (expanded) text; -1 for none
  std::string Msg;
  std::string Src;  // the parsed text, set on errors from ParseExpanded

  // "parse error at column N: msg\n  src\n  ^", "parse error: msg" or
  // "parse error at N: msg".
  std::string Error() const;
};

// A failure of the macro expander; its error is kept in Err, and the base
// error carries Err's kinds and details too.
struct MacroError : base::Detail {
  base::Error Err;
};

// Builds the base::Error for a ParseError (kind kErrParse, detail attached).
base::Error MakeParseError(ParseError pe);

using MacroExpander = std::function<base::Result<std::string>(std::string_view)>;

// Installs the process-wide macro expander; an empty function removes it.
void SetMacroExpander(MacroExpander expander);
// The largest query after macro expansion; 0 or less restores 65536.
void SetMaxQueryBytes(int64_t n);
int64_t MaxQueryBytes();

// Expand and ParseExpanded.
base::Result<Pipeline> Parse(std::string_view text);
// The macro pass and the size check only.
base::Result<std::string> Expand(std::string_view text);
// Parses a text whose macros are already expanded.
base::Result<Pipeline> ParseExpanded(std::string_view text);

// The nesting check of a built tree: fails (a ParseError without position)
// when calls with arguments, unary operators, binary operators, NOT terms or
// sub-pipelines nest deeper than 128. Walks with an explicit stack.
base::Status CheckDepth(const Node& n);

// The message of nesting errors, and the text printers give in place of a tree
// that nests too deep.
const std::string& NestingMessage();
const std::string& NestingText();

}  // namespace orvanel::spl
