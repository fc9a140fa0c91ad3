// Errors are values: a text and an optional wrapped cause. Identity survives wrapping, so a caller
// can ask whether a particular distinguished error (a sentinel) sits anywhere in the chain.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace corvantis {

class Error {
public:
    // A new error with its own identity.
    explicit Error(std::string text);

    // The full text: this error's text with every cause already folded in.
    [[nodiscard]] const std::string& text() const { return node_->text; }
    // The wrapped cause, if any.
    [[nodiscard]] std::optional<Error> cause() const;

    // True when `target` is this error or any error in its cause chain (by identity, not text).
    [[nodiscard]] bool is(const Error& target) const;

    // Two errors are the same when they are the same value (identity).
    friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

private:
    struct Node {
        std::string text;
        std::shared_ptr<const Node> cause;
    };
    explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
    std::shared_ptr<const Node> node_;

    friend Error wrap(std::string_view format, const Error& cause);
};

// Wraps `cause`: the result's text is `format` with its "%w" replaced by the cause's text (or, with
// no "%w" in the format, the cause appended after ": "). `is` on the result finds `cause`.
Error wrap(std::string_view format, const Error& cause);

// Result<T>: a value or an error. Result<void> carries only success or an error.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
    Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}  // NOLINT

    [[nodiscard]] bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    [[nodiscard]] const Error& error() const { return std::get<1>(v_); }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error err) : err_(std::move(err)) {}  // NOLINT: implicit on purpose

    [[nodiscard]] bool ok() const { return !err_.has_value(); }
    explicit operator bool() const { return ok(); }
    [[nodiscard]] const Error& error() const { return *err_; }

private:
    std::optional<Error> err_;
};

using Status = Result<void>;

}  // namespace corvantis
