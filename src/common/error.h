#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tamri {

using json = nlohmann::json;

// Every failure inside the core: a stable upper-case code, an English message and
// optional machine-readable details (as a rule a JSON object).
struct AppError {
    std::string code;
    std::string message;
    std::optional<json> details;

    bool operator==(const AppError&) const = default;
};

template <class T> using Result = std::expected<T, AppError>;

using VoidResult = Result<void>;

inline std::unexpected<AppError> fail(AppError error) {
    return std::unexpected<AppError>(std::move(error));
}

namespace detail {
// The value of a successful result, moved out by value so that it outlives the result.
template <class T> T take_value(Result<T>&& result) {
    return std::move(*result);
}
inline void take_value(VoidResult&&) {}
} // namespace detail

} // namespace tamri

// Passes a failed Result up to the caller, which must itself return a Result; otherwise the
// expression's value is the result's value (nothing for a VoidResult). A GNU statement
// expression, as GCC and Clang both take it.
#define TRY(expression)                                                                                      \
    ({                                                                                                       \
        auto&& tamri_try_result_ = (expression);                                                             \
        if (!tamri_try_result_) {                                                                            \
            return ::tamri::fail(std::move(tamri_try_result_).error());                                      \
        }                                                                                                    \
        ::tamri::detail::take_value(std::move(tamri_try_result_));                                           \
    })

namespace tamri {

AppError app_error(std::string code, std::string message, std::optional<json> details = std::nullopt);

// The form used in every warning that reports an error:
// AppError { code: "X", message: "Y", details: None } or details: Some(<json>).
std::string debug_form(const AppError& error);

// The output of a finished child process, as collected by the caller.
struct ProcessOutput {
    // The exit code when the child exited normally; none when a signal ended it.
    std::optional<int> exit_code;
    std::string stdout_bytes;
    std::string stderr_bytes;
    // It ran past its time limit and was ended (exit_code is then none).
    bool timed_out = false;
};

// An outside program that ran and failed: details {"args","command","status","stderr","stdout"}.
AppError command_error(std::string code, std::string message, const std::string& program,
                       const std::vector<std::string>& args, const ProcessOutput& output);

// A native menu or menu item could not be created.
AppError menu_build_error(const std::string& reason);

inline constexpr const char* BRIDGE_STATE_LOCK_MESSAGE = "Failed to access ViewHost bridge state";

// A poisoned lock of the bridge state. Two locks carry a message of their own
// ("Failed to access sing-box download state", "Failed to access tray refresh state").
AppError bridge_state_lock_error(const std::string& label,
                                 const std::string& message = BRIDGE_STATE_LOCK_MESSAGE);

} // namespace tamri
