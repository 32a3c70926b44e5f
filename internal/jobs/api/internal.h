// The jobs routes' own pieces, shared by their files.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/jobs/api/api.h"

namespace orvanel::jobs::api {

// The engine's one CSV writer: fields separated by ",", records ended by
// CR LF, through a buffer of 4096 bytes.
class csvWriter {
 public:
  explicit csvWriter(server::ResponseWriter& w) : w_(w) {}
  void record(const std::vector<std::string>& fields);
  // Writes the buffer out; false after a failed write.
  bool flush();
  bool failed() const { return err_.has_value(); }
  const base::Error& error() const { return *err_; }

 private:
  server::ResponseWriter& w_;
  std::string buf_;
  std::optional<base::Error> err_;
};

// The stored API document.
std::string_view openAPIDocument();

}  // namespace orvanel::jobs::api
