// Zip archives for the rule import tests, written by testdata/make_zip.py
// (Python's zipfile, central directories patched by hand where asked).
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "internal/json/json.h"
#include "internal/testutil/testutil.h"

namespace orvanel::detections::testing {

// The archive's bytes for a JSON list of entries (see make_zip.py); empty
// when Python failed.
inline std::string MakeZip(const std::string& spec) {
  testutil::TempDir dir("rule-zip");
  {
    std::ofstream(dir / "spec.json") << spec;
  }
  std::string cmd = "/usr/bin/python3 " + testutil::SourcePath("internal/detections/testdata/make_zip.py").string() +
                    " " + (dir / "out.zip") + " " + (dir / "spec.json");
  if (std::system(cmd.c_str()) != 0) return "";
  std::ifstream in(dir / "out.zip", std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string Entry(const std::string& name, const std::string& text, const std::string& extra = "") {
  return "{\"name\": " + json::Marshal(name).value() + ", \"text\": " + json::Marshal(text).value() + extra + "}";
}

}  // namespace orvanel::detections::testing
