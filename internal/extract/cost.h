// What an extraction costs every search of its sourcetype: time per event
// measured on the samples, extrapolated to a day, graded, told in sentences,
// with warnings about the shape of each pattern.
//
//   Cost c = EstimateCost(compiled, samples, 2.5e6);   // c.Level, c.Words, c.Warnings
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/json/json.h"

namespace orvanel::extract {

struct Compiled;

struct Warning {
  std::string Code;
  std::string Text;
  int64_t Regex = -1;  // the pattern's place in the search-time list; -1: the whole extraction
  bool operator==(const Warning&) const = default;
};
ORV_JSON(Warning, F("code", &Warning::Code), F("text", &Warning::Text), F("regex", &Warning::Regex))

struct Cost {
  std::string Level;
  double NsPerEvent = 0;
  int64_t Regexes = 0;
  int64_t Calculated = 0;
  double EventsPerDay = 0;
  double CPUPerDay = 0;
  std::string Words;
  std::vector<Warning> Warnings;
  bool operator==(const Cost&) const = default;
};
ORV_JSON(Cost, F("level", &Cost::Level), F("ns_per_event", &Cost::NsPerEvent), F("regexes", &Cost::Regexes),
         F("calculated", &Cost::Calculated), F("events_per_day", &Cost::EventsPerDay),
         F("cpu_seconds_per_day", &Cost::CPUPerDay), F("words", &Cost::Words),
         F("warnings", &Cost::Warnings, kOmitEmpty))

Cost EstimateCost(const Compiled& c, const std::vector<std::string>& samples, double events_per_day);

std::vector<Warning> regexWarnings(std::string_view regex, int64_t position);
// The fastest of repeated passes over the samples, per event; 0 for none.
double measureNs(const Compiled& c, const std::vector<std::string>& samples);
// The grading and words for given figures; warnings are those of the patterns.
Cost costAt(int64_t regexes, int64_t calculated, std::vector<Warning> warnings, double ns_per_event,
            double events_per_day);
std::string costWords(const Cost& c);
std::string fmtNs(double ns);
std::string fmtCount(double n);
std::string fmtSecs(double s);
// Decodes the event's JSON text and drops it: the work of a json extraction.
void parseJSONText(std::string_view event);

}  // namespace orvanel::extract
