// A store that hands each call to another, for the wrappers of tests and
// benchmarks that watch or hold some calls. Only the calls every backend
// must make are handed on; the rest keep Store's defaults, which go through
// this wrapper (a subclass forwards Append and AppendsInPlace itself when its
// appends are to reach the inner store as appends).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/state/store.h"

namespace orvanel::state {

class Forwarding : public Store {
 public:
  explicit Forwarding(std::shared_ptr<Store> inner) : inner_(std::move(inner)) {}
  base::Status Close() override { return inner_->Close(); }
  base::Result<std::vector<std::string>> List(std::string_view prefix) override { return inner_->List(prefix); }
  base::Result<Document> Read(std::string_view name) override { return inner_->Read(name); }
  base::Status Remove(std::string_view name) override { return inner_->Remove(name); }
  base::Status Remove(std::string_view name, std::string_view expected) override {
    return inner_->Remove(name, expected);
  }
  base::Result<std::string> Stat(std::string_view name) override { return inner_->Stat(name); }
  base::Result<std::string> Write(std::string_view name, std::string_view data, std::string_view expected) override {
    return inner_->Write(name, data, expected);
  }

 protected:
  std::shared_ptr<Store> inner_;
};

}  // namespace orvanel::state
