// Multivalue reads: a JSON document or a dynamic value as an array of texts.
#include "internal/chsql/internal_builder.h"

namespace orvanel::chsql {

std::string jsonValues(const std::string& s) {
  return "arrayMap(__j -> if(JSONType(__j) = 'String', JSONExtractString(__j), __j), "
         "arrayFilter(__j -> JSONType(__j) != 'Null', if(JSONType(" +
         s + ") = 'Array', JSONExtractArrayRaw(" + s + "), [" + s + "])))";
}

// A float goes as its text, as the engine writes it: its JSON is
// ClickHouse's text (1e-7), and one of 20 digits or more (1e20 written
// whole) is a number simdjson refuses, so the value would be lost.
std::string dynamicValues(const std::string& x) {
  return "if(dynamicType(CAST(" + x + ", 'Dynamic')) = 'Float64', [ifNull(" + strOf(x, Kind::kDynamic) +
         ", '')], " + jsonValues("ifNull(toJSONString(" + x + "), '')") + ")";
}

}  // namespace orvanel::chsql
