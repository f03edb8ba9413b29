// Results of machine operations: a value, or the DOS error number of the failed call.
#pragma once

#include <cstdint>
#include <optional>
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

// The outcome of an operation that yields nothing but success or an error number.
class [[nodiscard]] Status {
public:
    constexpr Status() = default;
    static constexpr Status Failure(DosError error) { return Status(error); }

    [[nodiscard]] constexpr bool ok() const { return error_ == dos_ok; }
    [[nodiscard]] constexpr DosError error() const { return error_; }
    [[nodiscard]] constexpr Status status() const { return *this; }

private:
    constexpr explicit Status(DosError error) : error_(error) {}
    DosError error_ = dos_ok;
};

// A value or the error number of the failed operation.
template <typename T>
class [[nodiscard]] Result {
public:
    // NOLINTNEXTLINE(google-explicit-constructor): a value converts to a successful result.
    Result(T value) : value_(std::move(value)) {}
    // NOLINTNEXTLINE(google-explicit-constructor): a failed status converts to a failed result.
    Result(Status failure) : error_(failure.ok() ? dos_general_failure : failure.error()) {}

    [[nodiscard]] bool ok() const { return value_.has_value(); }
    [[nodiscard]] DosError error() const { return error_; }
    [[nodiscard]] Status status() const { return ok() ? Status() : Status::Failure(error_); }
    [[nodiscard]] T& value() { return *value_; }
    [[nodiscard]] const T& value() const { return *value_; }
    [[nodiscard]] T value_or(T fallback) const { return ok() ? *value_ : fallback; }

private:
    std::optional<T> value_;
    DosError error_ = dos_ok;
};

}  // namespace velmo

// Returns the failure of an expression yielding a Status or Result from the enclosing function.
#define VELMO_TRY(expression)                 \
    do {                                      \
        auto velmo_try_result = (expression); \
        if (!velmo_try_result.ok()) {         \
            return velmo_try_result.status(); \
        }                                     \
    } while (false)
