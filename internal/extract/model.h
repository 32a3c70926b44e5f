// A field extraction: a user's rule that adds fields to the events of one
// sourcetype at search time. Validate normalises and checks a record before
// it is stored, previewed or searched with.
//
//   Extraction x{.Sourcetype = "app:kv", .Method = "kv", .Fields = {{.Name = "user", .Key = "user"}}};
//   if (auto st = x.Validate(); !st) ... st.error().message()   // one sentence
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/json/json.h"

namespace re2 {
class RE2;
}

namespace orvanel::extract {

// Every refusal of Validate; the message is the sentence.
inline constexpr base::Kind kErrValidation{"extraction_invalid", "invalid field extraction",
                                           base::Category::kValidation};

struct Delimited {
  std::string Delimiter;
  bool Quoted = false;
  std::string After;
  bool operator==(const Delimited&) const = default;
};
ORV_JSON(Delimited, F("delimiter", &Delimited::Delimiter), F("quoted", &Delimited::Quoted, kOmitEmpty),
         F("after", &Delimited::After, kOmitEmpty))

struct KV {
  std::string Separator;
  bool operator==(const KV&) const = default;
};
ORV_JSON(KV, F("separator", &KV::Separator, kOmitEmpty))

struct Field {
  std::string Name;
  int64_t Column = 0;
  std::string Key;
  std::string Path;
  std::string CIM;
  bool operator==(const Field&) const = default;
};
ORV_JSON(Field, F("name", &Field::Name), F("column", &Field::Column, kOmitEmpty),
         F("key", &Field::Key, kOmitEmpty), F("path", &Field::Path, kOmitEmpty),
         F("cim", &Field::CIM, kOmitEmpty))

struct Extraction {
  std::string ID;
  std::string Name;
  std::string Description;
  std::string Sourcetype;
  std::string Method;
  std::string Regex;
  std::optional<extract::Delimited> Delimited;
  std::optional<extract::KV> KV;
  std::vector<Field> Fields;
  bool Disabled = false;
  std::vector<std::string> Roles;
  base::Time CreatedAt = base::kZeroTime;
  std::string CreatedBy;
  base::Time UpdatedAt = base::kZeroTime;
  std::string UpdatedBy;

  // Normalises in place, then checks; a refusal is one kErrValidation sentence.
  base::Status Validate();
  // Whether the rule applies to a search by an account with these roles
  // (sorted or not); all: a search of the system itself.
  bool Applies(const std::vector<std::string>& roles, bool all) const;
  // Each field's name, followed by its CIM name when it has one.
  std::vector<std::string> FieldNames() const;

  bool operator==(const Extraction&) const = default;
};
ORV_JSON(Extraction, F("id", &Extraction::ID), F("name", &Extraction::Name),
         F("description", &Extraction::Description, kOmitEmpty),
         F("sourcetype", &Extraction::Sourcetype), F("method", &Extraction::Method),
         F("regex", &Extraction::Regex, kOmitEmpty),
         F("delimited", &Extraction::Delimited, kOmitEmpty), F("kv", &Extraction::KV, kOmitEmpty),
         F("fields", &Extraction::Fields), F("disabled", &Extraction::Disabled, kOmitEmpty),
         F("roles", &Extraction::Roles, kOmitEmpty), F("created_at", &Extraction::CreatedAt),
         F("created_by", &Extraction::CreatedBy, kOmitEmpty), F("updated_at", &Extraction::UpdatedAt),
         F("updated_by", &Extraction::UpdatedBy, kOmitEmpty))

// A kErrValidation error with this sentence.
base::Error ValidationError(std::string sentence);

// A valid field name made from any text ("src-ip" gives src_ip).
std::string FieldName(std::string_view text);
// The names of the named groups in opening order, or the sentence why not.
base::Result<std::vector<std::string>> GroupNames(std::string_view regex);
// The one compiler of extraction expressions ((?<name> and (?P<name> alike).
base::Result<std::shared_ptr<const re2::RE2>> Compile(std::string_view regex);

// Names every event already has ("host", "source", ...): no extraction produces them.
bool Reserved(std::string_view field);
// ^[A-Za-z_][A-Za-z0-9_]{0,63}$: a field name and a CIM name.
bool ValidFieldName(std::string_view s);

}  // namespace orvanel::extract
