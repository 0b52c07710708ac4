#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/http_client.h"
#include "lib/kernel/app.h"
#include "runtime/linux/capabilities.h"
#include "runtime/runtime_platform.h"
#include "singbox/downloads.h"

// Linux: sing-box as a child process of the client, its executable holding the TUN
// capabilities.
namespace tamri {

struct LinuxRuntimeOptions {
    CapabilityTools capability_tools;
    DownloadLimits download_limits;
    // Runs after the executable's checks, right before its start; tests change the file there.
    std::function<void(const std::filesystem::path&)> before_start;
};

class LinuxRuntimePlatform final : public RuntimePlatform {
public:
    explicit LinuxRuntimePlatform(LinuxRuntimeOptions options = {}) : m_options(std::move(options)) {}

    // The runtime record is read once for the operation (RuntimeRecordLook).
    std::unique_ptr<OperationKeep> keep_for_operation() override;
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
    void end_runtime_not_serving(App& app, const std::string& detail) override;

private:
    LinuxRuntimeOptions m_options;
};

} // namespace tamri
