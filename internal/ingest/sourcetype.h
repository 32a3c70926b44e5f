// Sourcetypes: how an event's raw text becomes fields (decoder, extraction
// patterns, numeric fields, event time, CIM mappings, a program of its own)
// and the rules that apply at search time. Built-in ones come from
// builtins.h; custom ones are kept by the store.
//
//   Sourcetype st{.Name = "web:access", .Decoder = "regex", .Regex = "(?<ip>\\S+) .*"};
//   ORV_CHECK(st.Validate());
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/ingest/searchtime.h"
#include "internal/json/json.h"

namespace orvanel::ingest {

struct TimestampSpec {
  std::string Field;
  std::string Format;  // empty: the time is guessed
  std::string Timezone;
  bool operator==(const TimestampSpec&) const = default;
};
ORV_JSON(TimestampSpec, F("field", &TimestampSpec::Field),
         F("format", &TimestampSpec::Format, kOmitEmpty),
         F("timezone", &TimestampSpec::Timezone, kOmitEmpty))

struct CIMSpec {
  std::vector<std::string> Models;
  std::map<std::string, std::string> Map;     // CIM field -> event field it copies
  std::map<std::string, std::string> Static;  // field -> fixed value
  bool operator==(const CIMSpec&) const = default;
};
ORV_JSON(CIMSpec, F("models", &CIMSpec::Models), F("map", &CIMSpec::Map, kOmitEmpty),
         F("static", &CIMSpec::Static, kOmitEmpty))

struct LibraryRef {
  std::string Name;
  int64_t Version = 0;
  int64_t Kept = 0;  // the library version declined in favour of the stored copy
  bool operator==(const LibraryRef&) const = default;
};
ORV_JSON(LibraryRef, F("name", &LibraryRef::Name), F("version", &LibraryRef::Version),
         F("kept", &LibraryRef::Kept, kOmitEmpty))

struct Sourcetype {
  std::string Name;
  std::string Description;
  std::string Decoder;  // "", none, kv, cef, csv, xml, json, regex, syslog
  std::string Regex;
  std::vector<std::string> Columns;
  std::vector<std::string> Extract;
  std::vector<std::string> Numeric;
  std::string Multiline;
  std::optional<TimestampSpec> Timestamp;
  std::optional<CIMSpec> CIM;
  std::string VRL;
  std::optional<ingest::SearchTime> SearchTime;
  std::optional<LibraryRef> Library;
  bool Builtin = false;  // never stored

  base::Status Validate() const;
  bool operator==(const Sourcetype&) const = default;
};
ORV_JSON(Sourcetype, F("name", &Sourcetype::Name),
         F("description", &Sourcetype::Description, kOmitEmpty),
         F("decoder", &Sourcetype::Decoder, kOmitEmpty), F("regex", &Sourcetype::Regex, kOmitEmpty),
         F("columns", &Sourcetype::Columns, kOmitEmpty),
         F("extract", &Sourcetype::Extract, kOmitEmpty),
         F("numeric", &Sourcetype::Numeric, kOmitEmpty),
         F("multiline", &Sourcetype::Multiline, kOmitEmpty),
         F("timestamp", &Sourcetype::Timestamp, kOmitEmpty), F("cim", &Sourcetype::CIM, kOmitEmpty),
         F("vrl", &Sourcetype::VRL, kOmitEmpty),
         F("search_time", &Sourcetype::SearchTime, kOmitEmpty),
         F("library", &Sourcetype::Library, kOmitEmpty))

// A model of the common information model: fields in the table's order.
struct CIMModel {
  std::vector<std::string> Required;
  std::vector<std::string> Recommended;
};
ORV_JSON(CIMModel, F("Required", &CIMModel::Required), F("Recommended", &CIMModel::Recommended))

// The eleven models by name; built once, read-only.
const std::map<std::string, CIMModel>& CIMModels();
// The model names in byte order.
std::vector<std::string> cimModelNames();

}  // namespace orvanel::ingest
