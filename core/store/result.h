#pragma once

#include <string>
#include <utility>
#include <variant>

namespace lendra {

// An error is one message, shown to the user as it is.
struct Error
{
    std::string message;
};

inline Error fail(std::string message)
{
    return Error{std::move(message)};
}

// A value or one message. Nothing throws across the core or the command table.
template <typename T> class [[nodiscard]] Result
{
  public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const std::string& error() const { return std::get<1>(state_).message; }
    Error take_error() && { return std::get<1>(std::move(state_)); }
    T take_value() && { return std::get<0>(std::move(state_)); }

  private:
    std::variant<T, Error> state_;
};

template <> class [[nodiscard]] Result<void>
{
  public:
    Result() = default;
    Result(Error error) : error_(std::move(error.message)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const std::string& error() const { return error_; }
    Error take_error() && { return Error{std::move(error_)}; }
    void take_value() && {}

  private:
    std::string error_;
    bool failed_ = false;
};

// Unwraps a Result: the value of `LENDRA_TRY(expr)` is the value held, and a failure returns
// from the enclosing function with its message. Written as a statement expression (GCC and
// Clang), as SerenityOS's TRY, so that a value can be taken in one line.
#define LENDRA_TRY(expr)                                                                                               \
    ({                                                                                                                 \
        auto lendra_try_result_ = (expr);                                                                              \
        if (!lendra_try_result_.ok())                                                                                  \
            return std::move(lendra_try_result_).take_error();                                                         \
        std::move(lendra_try_result_).take_value();                                                                    \
    })

} // namespace lendra
