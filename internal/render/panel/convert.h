// Building a drawing's Result from the search's rows (exec values) or from
// the JSON of a search answer ("columns", "rows", "events", "limited").
#pragma once

#include <span>
#include <string>
#include <vector>

#include "internal/exec/value.h"
#include "internal/json/json.h"
#include "internal/render/panel/drawer.h"

namespace orvanel::render::panel {

Cell FromValue(const exec::Value& v);
// Numbers are kept in their text form.
Cell FromJSON(const json::Value& v);
Result FromRows(std::vector<std::string> columns, std::span<const exec::Row> rows, bool events, bool limited);
Result FromAnswer(const json::Value& answer);

}  // namespace orvanel::render::panel
