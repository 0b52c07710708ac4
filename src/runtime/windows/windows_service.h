#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/http_client.h"
#include "lib/kernel/app.h"
#include "runtime/runtime_platform.h"
#include "singbox/start_preparation.h"

// The Windows branch of the runtime: sing-box runs inside a privileged VPN service installed
// with the application; the client asks it to start and stop the runtime and reads the
// runtime's state from it, and never spawns sing-box itself. The operating system's side (the
// service manager and the request transport) sits behind `WindowsServicePort`; on every other
// platform the port reports the service unavailable, so no Windows path can change anything.
// Everything here blocks its task thread; never call it on the GUI thread.
namespace tamri {

inline constexpr const char* k_windows_service_name_env = "SINGBOX_WINDOWS_SERVICE_NAME";
inline constexpr const char* k_windows_request_timeout_env = "SINGBOX_WINDOWS_SERVICE_REQUEST_TIMEOUT_MS";
inline constexpr const char* k_windows_stop_timeout_env = "SINGBOX_WINDOWS_SERVICE_STOP_TIMEOUT_MS";
inline constexpr const char* k_default_windows_service_name = "ZufVpnService";
inline constexpr const char* k_windows_start_path = "/v1/runtime/start";
inline constexpr const char* k_windows_stop_path = "/v1/runtime/stop";
inline constexpr const char* k_windows_status_path = "/v1/runtime/status";
// The longest any one request to the service may wait, whatever its variable says.
inline constexpr std::uint64_t k_windows_request_limit_max_ms = 600'000;
// All waits for the service during the application's quit, together.
inline constexpr std::chrono::milliseconds k_windows_quit_budget{10'000};

// What the operating system offers of the VPN service.
class WindowsServicePort {
public:
    virtual ~WindowsServicePort() = default;
    // False where no such service can exist (every platform but Windows).
    virtual bool available() const = 0;
    // The service manager's state of the named service: "missing" when it is not installed,
    // "running" when it can take requests, other texts otherwise.
    virtual std::string query_service_state(const std::string& service_name) = 0;
    // One request to the service; its JSON reply (null for an empty one). Gives up after
    // the time limit.
    virtual Result<json> request(const std::string& path, const std::optional<json>& body,
                                 std::uint64_t timeout_ms) = 0;
    // The process id the service manager reports for the named service; none when it runs no
    // process or is not installed.
    virtual std::optional<unsigned> service_process_id(const std::string& service_name) = 0;
    // The process that owns the listener a connection reached (the system's TCP table); none
    // when it cannot be told.
    virtual std::optional<unsigned> listener_process_id(const ConnectionEnds& ends) = 0;
};

// Whether a connection reached a listener of the VPN service's own process: the listener's
// owner is the process the service manager reports for the service. Any other program on
// the service's port or the control port gets no byte, neither a start body nor the secret.
// A Windows host gives this as the application's `control_listener_check`.
bool windows_listener_is_service(WindowsServicePort& service, const ConnectionEnds& ends);

// The port of a platform without the service: no state, every request refused at once with
// "WINDOWS_VPN_SERVICE_UNAVAILABLE".
class UnavailableWindowsService final : public WindowsServicePort {
public:
    bool available() const override { return false; }
    std::string query_service_state(const std::string&) override { return "missing"; }
    Result<json> request(const std::string& path, const std::optional<json>& body,
                         std::uint64_t timeout_ms) override;
    std::optional<unsigned> service_process_id(const std::string&) override { return std::nullopt; }
    std::optional<unsigned> listener_process_id(const ConnectionEnds&) override { return std::nullopt; }
};

// What the service manager and the TCP table tell of the VPN service.
struct WindowsServiceManager {
    std::function<std::string(const std::string& service_name)> state;
    std::function<std::optional<unsigned>(const std::string& service_name)> process_id;
    std::function<std::optional<unsigned>(const ConnectionEnds& ends)> listener_process_id;
};

// A service that takes its requests as HTTP on a local address: POST for start and stop with
// the JSON body, GET for the status, each only to a listener of the service's own process
// (windows_listener_is_service). Its failures carry "WINDOWS_VPN_SERVICE_TIMEOUT",
// "WINDOWS_VPN_SERVICE_UNREACHABLE" (also for another program on the port, which is sent
// nothing) or "WINDOWS_VPN_SERVICE_RESPONSE_ERROR". A missing reader of `manager` reads as
// "missing" or none.
class HttpWindowsService final : public WindowsServicePort {
public:
    HttpWindowsService(std::shared_ptr<HttpClient> http, std::string base_url, WindowsServiceManager manager);
    bool available() const override { return true; }
    std::string query_service_state(const std::string& service_name) override;
    Result<json> request(const std::string& path, const std::optional<json>& body,
                         std::uint64_t timeout_ms) override;
    std::optional<unsigned> service_process_id(const std::string& service_name) override;
    std::optional<unsigned> listener_process_id(const ConnectionEnds& ends) override;

private:
    std::shared_ptr<HttpClient> m_http;
    std::string m_base_url;
    WindowsServiceManager m_manager;
};

// SINGBOX_WINDOWS_SERVICE_NAME, else "ZufVpnService".
std::string windows_service_name();

// The time limit of a request from its variable (5000 ms when unset or unreadable), at most
// ten minutes: a huge value must not turn into no limit at all.
std::uint64_t windows_request_timeout_ms(const char* env_name);

// The service's status reply as a status record: "running" only when it is true, the trimmed
// text detail, the state text mapped exactly, "startedAt" as the connection time of the
// states that count as connected. A reply that is no object counts as all fields missing.
VpnStatusSnapshot windows_status_from_reply(const json& reply);

// {"binaryPath","binarySha256","configPath","configSha256","profileId"}, the paths as text. The
// service runs as a privileged account on files in the user's folders, which the user can
// change at any moment: it is to copy each file, check the copy against its digest (the
// published one of the executable, the rendered text's of the configuration) and run only
// copies that match.
json windows_start_request_body(const std::string& profile_id, const VerifiedStartFiles& files);

// The runtime's status as the service reports it; none at once where the service is not
// available; the request's error otherwise. The request waits at most `limit_ms`, and never
// longer than its own variable allows.
Result<std::optional<VpnStatusSnapshot>> windows_runtime_status(WindowsServicePort& service,
                                                                std::uint64_t limit_ms = UINT64_MAX);

// Fails with "WINDOWS_VPN_SERVICE_MISSING" when the service is not installed, or
// "WINDOWS_VPN_SERVICE_START_FAILED" when it is not running after eight pauses of 500 ms.
VoidResult ensure_windows_service_ready(WindowsServicePort& service);

// The start request; its reply is not read.
Result<json> start_via_windows_service(WindowsServicePort& service, const std::string& profile_id,
                                       const VerifiedStartFiles& files);

// The stop request, then up to ten status reads 200 ms apart until the runtime reports
// "disconnected". Gives the status object, or "VPN_STOP_FAILED" when the last read still
// names another state, or failed after one that did (that state is then stored). A stop whose
// reads all failed counts as done, with a warning. With a budget, the requests and pauses
// together end within it (fewer reads when it runs out); during the application's quit the
// budget is ten seconds.
Result<json> stop_via_windows_service(App& app, WindowsServicePort& service,
                                      std::optional<std::chrono::milliseconds> budget);
Result<json> stop_via_windows_service(App& app, WindowsServicePort& service);

// Windows: the runtime inside the VPN service. The service's status decides the start
// decision, the toggle and the sync; no child process is kept and no readiness wait of the
// control API runs after a start.
class WindowsRuntimePlatform final : public RuntimePlatform {
public:
    explicit WindowsRuntimePlatform(WindowsServicePort& service, RuntimeFilesPreparer prepare = {},
                                    StartFilesSource files = {});

    ExistingRuntime find_existing_runtime(App& app, const std::shared_ptr<HttpClient>& http) override;
    VoidResult sync_adopted_runtime(App& app, const std::shared_ptr<HttpClient>& http,
                                    std::uint64_t generation) override;
    VoidResult end_unusable_runtime(App& app) override;
    bool runtime_running(App& app, const std::shared_ptr<HttpClient>& http) override;
    ToggleAction resolve_toggle(App& app, const std::shared_ptr<HttpClient>& http) override;
    VoidResult start_inner(App& app, const std::shared_ptr<HttpClient>& http,
                           const RuntimeStartInputs& inputs) override;
    Result<json> stop_inner(App& app, const std::shared_ptr<HttpClient>& http) override;
    Result<json> sync_status(App& app, const std::shared_ptr<HttpClient>& http) override;
    void end_runtime_at_exit(App& app) override;

private:
    WindowsServicePort& m_service;
    RuntimeFilesPreparer m_prepare;
    StartFilesSource m_files;
};

} // namespace tamri
