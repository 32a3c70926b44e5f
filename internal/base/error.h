// Errors as values. A fallible function returns Result<T>; an Error carries the
// sentence the user reads, the distinguished kinds it was made from (tested with
// Is through any wrapping) and typed details (found with As).
//
//   Result<Doc> Read(std::string_view name) {
//     if (missing) return Fail(kErrNoSuchDocument);
//     ...
//   }
//   auto doc = Read("a.json");
//   if (!doc) return Wrap(doc.error(), "auth store");   // "auth store: no such document"
//   if (Is(doc.error(), kErrNoSuchDocument)) ...
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace orvanel::base {

// What a distinguished error means to whoever answers for it (the HTTP
// status of an API answer): a bad request, something missing, a change that
// lost against another, too much at once, a dependency that does not answer,
// or a fault of ours.
enum class Category : unsigned char {
  kInternal,
  kValidation,
  kForbidden,
  kNotFound,
  kConflict,
  kBusy,
  kUnavailable,
};

// A distinguished error. Compared by address: define each once, as an inline
// constant in its package's header.
struct Kind {
  std::string_view name;     // short tag, e.g. "no_such_document"
  std::string_view message;  // the sentence of the bare error
  Category category = Category::kInternal;
};

// Typed data an error carries (an exit status, a ClickHouse code, a list of
// problems). Subclass it and find it again with As<T>.
struct Detail {
  virtual ~Detail() = default;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(const Kind& kind) : message_(kind.message), kinds_{&kind} {}  // NOLINT: implicit by design
  Error(const Kind& kind, std::string message) : message_(std::move(message)), kinds_{&kind} {}

  const std::string& message() const { return message_; }
  const std::vector<const Kind*>& kinds() const { return kinds_; }

  // "context: message", keeping kinds and details.
  Error Wrapped(std::string_view context) const&;
  Error Wrapped(std::string_view context) &&;
  // The same error with another sentence (as "%s: %w" with a custom format).
  Error WithMessage(std::string message) const;
  // Adds a kind or a detail; returns *this for chaining.
  Error& Add(const Kind& kind);
  Error& Attach(std::shared_ptr<const Detail> detail);

  bool Is(const Kind& kind) const;
  template <typename T>
  const T* As() const {
    for (const auto& d : details_) {
      if (auto* t = dynamic_cast<const T*>(d.get())) return t;
    }
    return nullptr;
  }

 private:
  std::string message_;
  std::vector<const Kind*> kinds_;
  std::vector<std::shared_ptr<const Detail>> details_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline bool Is(const Error& err, const Kind& kind) { return err.Is(kind); }
// The category of the first kind of err that has one other than internal;
// internal for an error without such a kind.
Category CategoryOf(const Error& err);
template <typename T>
bool Is(const Result<T>& r, const Kind& kind) {
  return !r.has_value() && r.error().Is(kind);
}
template <typename T>
const T* As(const Error& err) {
  return err.template As<T>();
}

// Building errors.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(const Kind& kind) { return std::unexpected<Error>(Error(kind)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(const char* message) {
  return std::unexpected<Error>(Error(std::string(message)));
}
template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}
// A failure of a kind, in a sentence of its own.
inline std::unexpected<Error> Fail(const Kind& kind, std::string message) {
  return std::unexpected<Error>(Error(kind, std::move(message)));
}
template <typename... Args>
std::unexpected<Error> Failf(const Kind& kind, fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(kind, fmt::format(f, std::forward<Args>(args)...)));
}
// "context: cause", like wrapping with %w.
inline std::unexpected<Error> Wrap(Error err, std::string_view context) {
  return std::unexpected<Error>(std::move(err).Wrapped(context));
}
template <typename... Args>
std::unexpected<Error> Wrapf(Error err, fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(
      std::move(err).Wrapped(fmt::format(f, std::forward<Args>(args)...)));
}

inline const Status kOk{};

// Common distinguished errors.
inline constexpr Kind kCanceled{"canceled", "context canceled"};
inline constexpr Kind kDeadlineExceeded{"deadline", "context deadline exceeded"};

}  // namespace orvanel::base

// Unwraps a Result or returns its error from the enclosing function (which must
// return a Result or Status). GCC statement expression.
#define ORV_TRY(expr)                                                        \
  ({                                                                         \
    auto orv_try_result_ = (expr);                                           \
    if (!orv_try_result_) return std::unexpected(std::move(orv_try_result_).error()); \
    std::move(orv_try_result_).value();                                      \
  })

#define ORV_CHECK(expr)                                                      \
  do {                                                                       \
    auto orv_check_result_ = (expr);                                         \
    if (!orv_check_result_) return std::unexpected(std::move(orv_check_result_).error()); \
  } while (0)

template <>
struct fmt::formatter<orvanel::base::Error> : fmt::formatter<std::string_view> {
  auto format(const orvanel::base::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
