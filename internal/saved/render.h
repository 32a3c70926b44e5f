// Rendering alert templates for one send: what each token yields, the
// encoders for free text, one line and URL query values, the webhook URL of a
// send and the typed values of webhook body fields.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/json/json.h"
#include "internal/saved/action.h"
#include "internal/saved/records.h"
#include "internal/saved/template.h"

namespace orvanel::saved {

// A result value as alert texts write it: text unchanged, integers in plain
// digits, other numbers in the shortest form that reads back (1e+06), true or
// false, lists in brackets with single spaces; null is "<nil>".
std::string textForm(const json::Value& v);
// textForm's text appended to out.
void appendText(std::string& out, const json::Value& v);

// What a render reads: the firing and, when it has rows, this send's row.
struct tokenEnv {
  const Payload* p = nullptr;
  const Row* row = nullptr;
};

struct tokenValues {
  std::vector<std::string> texts;
  json::Value typed;  // the alert token's text or number, or the row's value
  bool ok = false;    // texts is not empty
};

// withTyped false leaves typed out: recipients read only the texts.
tokenValues values(const tokenEnv& env, const token& t, bool withTyped = true);
// How many texts values gives, the first in *first, without a list.
size_t valueTexts(const tokenEnv& env, const token& t, std::string* first);
// An alert token's text (empty: no value) and typed value.
std::pair<std::string, json::Value> alertValue(const tokenEnv& env, std::string_view name);

using encoder = std::string (*)(std::string_view);
std::string encText(std::string_view s);
std::string encLine(std::string_view s);
std::string encQuery(std::string_view s);
std::string encNone(std::string_view s);

struct rendered {
  std::string text;
  std::vector<std::string> missing;  // raw texts of tokens without a value
};
// Told each segment's text as it is appended, by the segment's index.
using segmentSink = std::function<void(size_t, std::string_view)>;
rendered render(const Template& t, encoder enc, std::string_view sep, const tokenEnv& env,
                const segmentSink* sink = nullptr);
// A token's text as render takes it before encoding: its values joined by
// sep, else its fallback, else empty and false.
bool tokenText(const tokenEnv& env, const token& t, std::string_view sep, std::string& text);

struct renderedURL {
  std::string url;
  std::vector<std::string> missing;
  std::string error;  // the send is refused when set
};
inline constexpr std::string_view kURLMoved = "the tokens changed where the webhook goes";
renderedURL renderURL(std::string_view url, const tokenEnv& env);
// Scheme and host only, never the path, query or user information.
std::string redactURL(std::string_view url);
std::string shownURL(std::string_view url, const tokenEnv& env);
json::Value renderField(std::string_view text, const tokenEnv& env);

std::vector<std::string> templates(const Action& a);
bool usesResult(const Action& a);
// One token per field name, the first written form kept.
std::vector<token> resultTokens(const Action& a);
bool recipientsFromResults(const Action& a);

}  // namespace orvanel::saved
