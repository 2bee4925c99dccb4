// Failure as data. Every checked call gives a Status, or a Result with its
// value; a Failure says what kind of failure it was (each kind has its text
// in the report) and the code location that checked it. The run turns the
// first one into the report and status 1.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace vorendix {

// Every line the tool writes, to the console or to the patch file, ends so.
inline constexpr std::string_view LineEnd = "\r\n";

// The failure kinds of the report's table, with their codes.
enum class FailureKind {
    FileNotFound = 2,
    InvalidFilename = 3,
    TooManyOpenFiles = 4,
    AccessDenied = 5,
    ReadBeyondEnd = 100,
    DiskFull = 101,
    SystemError,  // any other: "I/O error N", with the system's own number
};

struct Failure {
    FailureKind kind = FailureKind::SystemError;
    int system_error = 0;    // the system's own number, shown for SystemError
    std::uint32_t site = 0;  // offset of the checking call site in the executable
};

// The kind of the system's error number `error` on the system this build
// runs on: a table row, or SystemError.
FailureKind KindOfSystemError(int error);

// A failure for the system's error number `error`.
inline Failure SystemFailure(int error, std::uint32_t site) { return {KindOfSystemError(error), error, site}; }

// The failure text, without its final ".".
std::string FailureText(const Failure& failure);

// The three-line report for `failure` in the executable named `module`.
std::string FailureReport(const Failure& failure, std::string_view module);

class [[nodiscard]] Status {
public:
    Status() = default;
    Status(Failure failure) : failure_(failure) {}  // NOLINT: implicit by design
    explicit operator bool() const { return !failure_; }
    const Failure& failure() const { return *failure_; }

private:
    std::optional<Failure> failure_;
};

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::move(value)) {}  // NOLINT: implicit by design
    Result(Failure failure) : state_(failure) {}   // NOLINT: implicit by design
    explicit operator bool() const { return state_.index() == 0; }
    T& value() { return std::get<0>(state_); }
    const T& value() const { return std::get<0>(state_); }
    const Failure& failure() const { return std::get<1>(state_); }

private:
    std::variant<T, Failure> state_;
};

}  // namespace vorendix
