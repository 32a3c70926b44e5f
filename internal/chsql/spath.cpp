// spath: one value (or every value) at a path of a field's JSON or XML text,
// or every field of the document merged into the event's `fields`. Each row
// is tested for XML first, so one command reads rows of both kinds.
#include <algorithm>

#include <fmt/format.h>

#include "internal/chsql/internal_builder.h"

namespace orvanel::chsql {

namespace {

bool hasEach(const std::vector<spl::PathStep>& steps) {
  for (const auto& s : steps) {
    if (s.Each) return true;
  }
  return false;
}

}  // namespace

Compiled jsonPath(const std::string& t, const std::vector<spl::PathStep>& steps) {
  const bool each = hasEach(steps);
  for (const auto& s : steps) {
    if (s.Attr.empty()) continue;
    if (each) return {"CAST([], 'Array(String)')", Kind::kArray};
    return {"CAST(NULL, 'Nullable(String)')", Kind::kString};
  }
  std::string c = t;
  std::vector<std::string> pending;
  bool array = false;
  auto args = [&](const std::string& x) {
    std::string out = x;
    for (const auto& k : pending) out += ", " + lit(k);
    return out;
  };
  for (const auto& s : steps) {
    if (!s.Key.empty()) {
      pending.push_back(s.Key);
      continue;
    }
    if (s.Each) {
      c = array ? "arrayFlatten(arrayMap(__j -> JSONExtractArrayRaw(" + args("__j") + "), " + c + "))"
                : "JSONExtractArrayRaw(" + args(c) + ")";
      array = true;
    } else if (s.Indexed) {
      const std::string r = "JSONExtractArrayRaw(" + args(array ? "__j" : c) + ")";
      const std::string at =
          fmt::format("if(length({}) > {}, {}[{}], 'null')", r, s.Index, r, s.Index + 1);
      c = array ? "arrayMap(__j -> " + at + ", " + c + ")" : at;
    }
    pending.clear();
  }
  if (array) {
    if (!pending.empty()) c = "arrayMap(__j -> JSONExtractRaw(" + args("__j") + "), " + c + ")";
    return {"arrayMap(__j -> if(JSONType(__j) = 'String', JSONExtractString(__j), __j), "
            "arrayFilter(__j -> JSONType(__j) != 'Null', " +
                c + "))",
            Kind::kArray};
  }
  const std::string p = args(c);
  return {"multiIf(JSONType(" + p + ") = 'String', JSONExtractString(" + p + "), JSONType(" + p +
              ") = 'Null', NULL, JSONExtractRaw(" + p + "))",
          Kind::kString};
}

namespace {

// The document spath reads: a multivalue holds none, as the engine reads
// only a text (the list's joined text may look like one).
std::string spathInput(const std::string& x, Kind k) { return k == Kind::kArray ? "''" : strTyped(x, k); }

}  // namespace

base::Status Builder::spath(const spl::SpathCmd& c) {
  if (c.Path.empty()) return spathAll(c);
  if (!ref(c.Input).present) {
    // Events whose input a step took away hold no document: the output is
    // nothing on each, as over an input none of them has.
    if (schema_->Dynamic) {
      pinLevel("spath", std::vector<std::string>{c.OutputField()});
      setColumn(c.OutputField(), "CAST(NULL, 'Nullable(String)')", Kind::kString, {});
      return base::kOk;
    }
    in_.clear();
    return base::kOk;
  }
  pinLevel("spath", std::vector<std::string>{c.OutputField()});
  Ref r = ref(c.Input);
  const std::string t = spathInput(r.sql, r.kind);
  const Compiled json = jsonPath(t, c.Steps);
  const Compiled xml = xmlPath(t, c.Steps);
  const std::string value = "if(" + isXML(t) + ", " + xml.sql + ", " + json.sql + ")";
  const std::string& out = c.OutputField();
  const std::string list = schema_->Lookup(out) ? "* REPLACE (" + value + " AS " + q(out) + ")"
                                                : "*, " + value + " AS " + q(out);
  chsql::Schema next = schema_->clone();
  next.set(out, json.kind);
  std::string sql = wrap(list, {});
  commit(std::move(sql), std::move(next));
  return base::kOk;
}

base::Status Builder::spathAll(const spl::SpathCmd& c) {
  if (!schema_->Dynamic) {
    return base::Fail(stayInProcess(c, "spath without a path after the events' fields are gone",
                                    "its fields can only become columns in-process here"));
  }
  // A name a rename or fields took away reads as gone whatever `fields`
  // holds, and the document's members are known only row by row: one it
  // names again must come back, as the engine sets it.
  if (!schema_->Ops().empty()) {
    return base::Fail(stayInProcess(c, "spath without a path after a rename or fields took names away",
                                    "the names it may give back are known only in-process here"));
  }
  if (!ref(c.Input).present) {
    in_.clear();
    return base::kOk;
  }
  // A text column the document names (the event's host, source,
  // sourcetype, index, or one a step made) takes the document's value where
  // it is one value, as the fields under `fields` do.
  // A number or a boolean a step made there too, which then reads as text;
  // a multivalue takes it as a list of one; a value a step kept of the
  // events' own keeps its kind where the document names none.
  std::vector<std::string> columns;
  std::vector<Kind> kinds;
  for (const auto& f : schema_->Fields) {
    const bool one = f.Kind == Kind::kString || f.Kind == Kind::kNumber || f.Kind == Kind::kBool ||
                     f.Kind == Kind::kArray || f.Kind == Kind::kDynamic;
    if (!one || f.Name.find('.') != std::string::npos || hasHidden(f.Name)) continue;
    columns.push_back(f.Name);
    kinds.push_back(f.Kind);
  }
  // Any field read from `fields` may be overwritten by the document's own.
  pinLevel("spath", [&](const OrderKey& k) {
    return ref(k.Name).present &&
           (!schema_->Lookup(k.Name) || std::find(columns.begin(), columns.end(), k.Name) != columns.end());
  });
  Ref r = ref(c.Input);
  const std::string t = spathInput(r.sql, r.kind);
  // The document once per row, in a level of its own: each column below
  // reads it. The XML pairs go in once, as the argument of a lambda that
  // reads them four times: named in a WITH, they were planned again at each
  // use, half the planning of a search that reads its fields after it.
  const std::string doc_name = fmt::format("__spath_doc{}", n_);
  const std::string doc = "multiIf(" + isXML(t) + ", arrayMap(__pairs -> " + xmlObject("__pairs") + ", [" +
                          xmlPairs(t) + "])[1], JSONType(" + t + ") = 'Object', " + t + ", '{}')";
  std::string sql = wrap("*, " + doc + " AS " + q(doc_name), {});
  commit(std::move(sql), schema_->clone());
  hidden_.push_back(doc_name);
  begin();
  const std::string d = column(doc_name);
  std::vector<std::string> replace{"CAST(JSONMergePatch(toJSONString(" + column("fields") + "), " + d +
                                   "), 'JSON') AS `fields`"};
  for (size_t i = 0; i < columns.size(); i++) {
    const std::string key = d + ", " + lit(columns[i]);
    const bool list = kinds[i] == Kind::kArray;
    const std::string text = list ? "[JSONExtractString(" + key + ")]" : "JSONExtractString(" + key + ")";
    const std::string raw = list ? "[JSONExtractRaw(" + key + ")]" : "JSONExtractRaw(" + key + ")";
    // A number a row keeps beside the members' texts keeps its kind.
    const bool typed = kinds[i] == Kind::kNumber || kinds[i] == Kind::kDynamic;
    auto member = [&](const std::string& t) { return typed ? dynamicOf(t, Kind::kString) : t; };
    const std::string kept = list    ? column(columns[i])
                             : typed ? dynamicOf(column(columns[i]), kinds[i])
                                     : strOrNull(column(columns[i]), kinds[i]);
    replace.push_back("multiIf(JSONType(" + key + ") = 'String', " + member(text) + ", JSONType(" + key +
                      ") IN ('Int64', 'UInt64', 'Double', 'Bool'), " + member(raw) + ", " + kept + ") AS " +
                      q(columns[i]));
  }
  const std::string list = fmt::format("* REPLACE ({})", fmt::join(replace, ", "));
  sql = wrap(list, {"SETTINGS input_format_try_infer_dates = 0, input_format_try_infer_datetimes = 0"});
  chsql::Schema next = schema_->clone();
  for (size_t i = 0; i < columns.size(); i++) {
    if (kinds[i] == Kind::kNumber || kinds[i] == Kind::kDynamic) {
      next.set(columns[i], Kind::kDynamic, true);
    } else if (kinds[i] != Kind::kArray) {
      next.set(columns[i], Kind::kString);
    }
  }
  next.Multi = true;
  commit(std::move(sql), std::move(next));
  return base::kOk;
}

}  // namespace orvanel::chsql
