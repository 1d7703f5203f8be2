#pragma once

#include <string>
#include <system_error>
#include <utility>
#include <variant>

namespace lendra {

// Where a failure arose. What the user is told to do about a fault of the machine (a full disk, a
// lock held elsewhere) is chosen from this and `Error::code`, never from an English text.
enum class ErrorKind {
    message,  // the program's own sentence, or a reader's text
    engine,   // the database engine: `code` is its extended result code
    system,   // the operating system: `code` is the errno value
    download, // the web engine's hand-over of bytes: `code` is its download interrupt reason
};

// An error is one message, shown to the user as it is, and where it came from.
struct Error
{
    std::string message;
    ErrorKind kind = ErrorKind::message;
    int code = 0;
};

inline Error fail(std::string message)
{
    return Error{std::move(message), ErrorKind::message, 0};
}

// A failure of the database engine: its extended result code and its own text for it.
inline Error engine_error(int code, std::string message)
{
    return Error{std::move(message), ErrorKind::engine, code};
}

// A failure of the operating system: its errno value and its own text for it.
inline Error errno_error(int code)
{
    return Error{std::system_category().message(code), ErrorKind::system, code};
}

// The same for a standard library's error code; one of another category keeps only its text.
inline Error errno_error(const std::error_code& code)
{
    if (code.category() == std::system_category() || code.category() == std::generic_category())
        return Error{code.message(), ErrorKind::system, code.value()};
    return fail(code.message());
}

// A value or one error. Nothing throws across the core or the command table.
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

    // The message of the failure.
    const std::string& error() const { return std::get<1>(state_).message; }
    // The whole failure, with its kind.
    const Error& failure() const { return std::get<1>(state_); }
    Error take_error() && { return std::get<1>(std::move(state_)); }
    T take_value() && { return std::get<0>(std::move(state_)); }

  private:
    std::variant<T, Error> state_;
};

template <> class [[nodiscard]] Result<void>
{
  public:
    Result() = default;
    Result(Error error) : error_(std::move(error)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const std::string& error() const { return error_.message; }
    const Error& failure() const { return error_; }
    Error take_error() && { return std::move(error_); }
    void take_value() && {}

  private:
    Error error_;
    bool failed_ = false;
};

// Unwraps a Result: the value of `LENDRA_TRY(expr)` is the value held, and a failure returns
// from the enclosing function with its error, kind and all. Written as a statement expression
// (GCC and Clang), as SerenityOS's TRY, so that a value can be taken in one line.
#define LENDRA_TRY(expr)                                                                                               \
    ({                                                                                                                 \
        auto lendra_try_result_ = (expr);                                                                              \
        if (!lendra_try_result_.ok())                                                                                  \
            return std::move(lendra_try_result_).take_error();                                                         \
        std::move(lendra_try_result_).take_value();                                                                    \
    })

} // namespace lendra
