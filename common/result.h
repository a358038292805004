/*
 * Hands either a value or an error back by return value. fail() wraps a text in Unexpected, which
 * converts implicitly to the function's own Result type, so one return statement serves both.
 */
#pragma once
// A result or one failure text. Member names follow std::expected so the move to it stays small.
#include <string>
#include <utility>
#include <variant>

namespace dorvex {

template <typename E>
struct Unexpected {
  E error;
};

inline Unexpected<std::string> fail(std::string text) { return {std::move(text)}; }

template <typename T, typename E = std::string>
class [[nodiscard]] Result {
 public:
  // The index picks the side, so T and E may be the same type.
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Unexpected<E> u) : v_(std::in_place_index<1>, std::move(u.error)) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  // Throws std::bad_variant_access on a failure, so test has_value() first.
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  E& error() { return std::get<1>(v_); }
  const E& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, E> v_;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(Unexpected<E> u) : error_(std::move(u.error)), ok_(false) {}

  bool has_value() const { return ok_; }
  explicit operator bool() const { return ok_; }
  // Empty on success.
  const E& error() const { return error_; }

 private:
  E error_{};
  bool ok_ = true;
};

using Status = Result<void>;

}  // namespace dorvex
