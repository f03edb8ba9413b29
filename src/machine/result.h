// Results of machine operations: a value, or the DOS error number of the failed call.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velmo {

// A DOS error number; 0 means no error.
using DosError = std::uint16_t;

inline constexpr DosError dos_ok = 0;
inline constexpr DosError dos_file_not_found = 2;
inline constexpr DosError dos_path_not_found = 3;
inline constexpr DosError dos_access_denied = 5;
inline constexpr DosError dos_invalid_handle = 6;
inline constexpr DosError dos_invalid_drive = 15;
inline constexpr DosError dos_no_more_files = 18;
// Critical disk errors are 150 plus the critical-error code.
inline constexpr DosError dos_write_protected = 150;
inline constexpr DosError dos_drive_not_ready = 152;
inline constexpr DosError dos_unknown_media = 157;
inline constexpr DosError dos_general_failure = 162;

// What an error number above means, for a message ("" for any other number).
constexpr std::string_view DosErrorName(DosError error) {
    switch (error) {
        case dos_file_not_found:
            return "file not found";
        case dos_path_not_found:
            return "path not found";
        case dos_access_denied:
            return "access denied";
        case dos_invalid_handle:
            return "invalid handle";
        case dos_invalid_drive:
            return "invalid drive";
        case dos_no_more_files:
            return "no more files";
        case dos_write_protected:
            return "write-protected";
        case dos_drive_not_ready:
            return "drive not ready";
        case dos_unknown_media:
            return "unknown media";
        case dos_general_failure:
            return "general failure";
        default:
            return "";
    }
}

// The outcome of an operation that yields nothing but success or an error number.
class [[nodiscard]] Status {
public:
    constexpr Status() = default;
    static constexpr Status Failure(DosError error) { return Status(error); }

    [[nodiscard]] constexpr bool ok() const { return error_ == dos_ok; }
    [[nodiscard]] constexpr DosError error() const { return error_; }
    [[nodiscard]] constexpr Status status() const { return *this; }
    [[nodiscard]] constexpr Status failure() const { return *this; }

private:
    constexpr explicit Status(DosError error) : error_(error) {}
    DosError error_ = dos_ok;
};

// Why the host refused something the user named (a file, a folder, a program to start): a
// text for the user, since no DOS error number tells it.
struct HostError {
    std::string text;
};

// A value or the error of the failed operation: a DOS error number for the machine
// services, a HostError for what the driver opens on the host.
template <typename T, typename Error = DosError>
class [[nodiscard]] Result {
public:
    // NOLINTNEXTLINE(google-explicit-constructor): a value converts to a successful result.
    Result(T value) : value_(std::move(value)) {}
    // NOLINTNEXTLINE(google-explicit-constructor): a failed status converts to a failed result.
    Result(Status failure) requires std::same_as<Error, DosError>
        : error_(failure.ok() ? dos_general_failure : failure.error()) {}
    // NOLINTNEXTLINE(google-explicit-constructor): an error converts to a failed result.
    Result(Error failure) requires(!std::same_as<Error, DosError>) : error_(std::move(failure)) {}

    [[nodiscard]] bool ok() const { return value_.has_value(); }
    [[nodiscard]] const Error& error() const { return error_; }
    [[nodiscard]] Status status() const requires std::same_as<Error, DosError> {
        return ok() ? Status() : Status::Failure(error_);
    }
    // What a failed result hands on to a function that fails the same way: its status for a
    // DOS error number, else the error itself.
    [[nodiscard]] auto failure() const {
        if constexpr (std::same_as<Error, DosError>) {
            return status();
        } else {
            return error_;
        }
    }
    [[nodiscard]] T& value() { return *value_; }
    [[nodiscard]] const T& value() const { return *value_; }
    [[nodiscard]] T value_or(T fallback) const { return ok() ? *value_ : fallback; }

private:
    std::optional<T> value_;
    Error error_{};
};

// The outcome of an operation that yields nothing but success or an error of another type than a
// DOS error number (for a DOS error number, a Status).
template <typename Error>
requires(!std::same_as<Error, DosError>) class [[nodiscard]] Result<void, Error> {
public:
    Result() = default;
    // NOLINTNEXTLINE(google-explicit-constructor): an error converts to a failed result.
    Result(Error failure) : error_(std::move(failure)), failed_(true) {}

    [[nodiscard]] bool ok() const { return !failed_; }
    [[nodiscard]] const Error& error() const { return error_; }
    [[nodiscard]] Error failure() const { return error_; }

private:
    Error error_{};
    bool failed_ = false;
};

}  // namespace velmo

// Returns the failure of an expression yielding a Status or Result from the enclosing function
// (a Result of another error type than DosError hands on its error).
#define VELMO_TRY(expression)                  \
    do {                                       \
        auto velmo_try_result = (expression);  \
        if (!velmo_try_result.ok()) {          \
            return velmo_try_result.failure(); \
        }                                      \
    } while (false)

#define VELMO_RESULT_JOIN_(a, b) a##b
#define VELMO_RESULT_JOIN(a, b) VELMO_RESULT_JOIN_(a, b)
// result is a fresh name and target a declaration or an lvalue: neither can stand in brackets.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define VELMO_ASSIGN_OR_RETURN_(result, target, expression) \
    auto result = (expression);                             \
    if (!result.ok()) {                                     \
        return result.failure();                            \
    }                                                       \
    target = std::move(result.value())
// NOLINTEND(bugprone-macro-parentheses)

// Declares or assigns target from the value of an expression yielding a Result, or returns the
// failure from the enclosing function: VELMO_ASSIGN_OR_RETURN(auto file, OpenIt(name)).
#define VELMO_ASSIGN_OR_RETURN(target, expression) \
    VELMO_ASSIGN_OR_RETURN_(VELMO_RESULT_JOIN(velmo_result_, __LINE__), target, expression)
