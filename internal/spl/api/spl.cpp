#include "internal/spl/api/api.h"

#include "internal/server/reply.h"
#include "internal/spl/parse.h"
#include "internal/spl/printer.h"
#include "internal/spl/vocabulary.h"

namespace orvanel::spl::api {

using server::Request;
using server::ResponseWriter;
using server::writeError;
using server::writeJSON;

namespace {

constexpr int64_t kParseBodyCap = 1 << 20;

// The names the SQL builder translates; they move to the builder's own
// tables when it exists.
const std::vector<std::string>& functionNames() {
  static const std::vector<std::string> names = {
      "if", "case", "coalesce", "nullif", "null", "isnull", "isnotnull", "isnum", "isint", "isstr", "true",
      "false", "exact", "len", "lower", "upper", "trim", "ltrim", "rtrim", "substr", "replace", "split",
      "mvcount", "mvindex", "mvjoin", "round", "abs", "floor", "sqrt", "exp", "ceil", "ceiling", "ln", "log",
      "pow", "max", "min", "random", "tonumber", "tostring", "mvfilter", "now", "strftime", "strptime", "match",
      "like", "cidrmatch", "md5", "sha1", "sha256", "sha512", "urldecode", "json_extract", "spath",
      "relative_time"};
  return names;
}
const std::vector<std::string>& aggregationNames() {
  static const std::vector<std::string> names = {
      "count", "c", "dc", "distinct_count", "estdc", "sum", "avg", "mean", "min", "max", "sumsq", "median", "stdev",
      "stdevp", "var", "varp", "range", "mode", "first", "latest", "last", "earliest", "values", "list", "rate"};
  return names;
}
constexpr std::string_view kPercentilePattern = R"(^(exact|upper)?(perc|p)(\d+(?:\.\d+)?)$)";

json::Value strings(const std::vector<std::string>& list) {
  json::Value v = json::Value::NewArray();
  for (const auto& s : list) v.Push(s);
  return v;
}

struct parseBody {
  std::string query;
};
ORV_JSON(parseBody, F("query", &parseBody::query))


void handleVocabulary(ResponseWriter& w, Request&) {
  spl::Vocabulary words = spl::Words();
  json::Value options = json::Value::NewObject();
  for (const auto& [command, names] : words.Options) options.Set(command, strings(names));
  json::Value v = json::Value::NewObject();
  v.Set("commands", strings(words.Commands));
  v.Set("options", std::move(options));
  v.Set("keywords", strings(words.Keywords));
  v.Set("functions", strings(functionNames()));
  v.Set("aggregations", strings(aggregationNames()));
  v.Set("percentiles", std::string(kPercentilePattern));
  w.Header().Set("Cache-Control", "private, max-age=3600");
  writeJSON(w, 200, std::move(v));
}

void handleParse(ResponseWriter& w, Request& r) {
  parseBody body;
  if (!server::decodeUpTo(w, r, &body, kParseBodyCap)) return;
  auto p = spl::Parse(body.query);
  if (!p) {
    if (!writeSearchError(w, p.error())) writeError(w, 400, p.error().message(), "plan");
    return;
  }
  json::Value commands = json::Value::NewArray();
  for (const auto& c : p->Commands) commands.Push(spl::FormatCommand(*c));
  json::Value v = json::Value::NewObject();
  v.Set("commands", std::move(commands));
  writeJSON(w, 200, std::move(v));
}

}  // namespace

bool writeSearchError(ResponseWriter& w, const base::Error& err) {
  if (err.As<spl::MacroError>()) {
    writeError(w, 400, err.message(), "macro");
  } else if (const auto* pe = err.As<spl::ParseError>()) {
    writeError(w, 400, err.message(), "parse", {{"pos", pe->Pos}});
  } else {
    return false;
  }
  return true;
}

void Register(server::Router& router) {
  auto route = [&](std::string_view pattern, void (*h)(ResponseWriter&, Request&)) {
    router.Add(pattern, {.any = {"search"}, .searchScope = true}, h);
  };
  route("GET /api/spl/vocabulary", handleVocabulary);
  route("POST /api/parse", handleParse);
}

}  // namespace orvanel::spl::api
