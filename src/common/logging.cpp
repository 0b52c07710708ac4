/*
 * Keeps two spdlog loggers, the core one and the sing-box one, behind one mutex, with both writing
 * to the same sinks. Until init_logging runs, the first accessor call builds both on a shared
 * standard-error sink. init_logging builds the chosen console sink, and a rotating file sink whose
 * files are forced to mode 0600 when the log directory is given. It then swaps both loggers in
 * under the lock and reports a file-sink failure through the new loggers.
 */
#include "common/logging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <system_error>

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "common/file_write.h"
#include "common/unique_fd.h"

namespace tamri {

namespace {

constexpr const char* k_core_target = "tamri_viewhost_lib";
constexpr const char* k_singbox_target = "tamri_viewhost_lib::singbox";

std::mutex g_mutex;
std::shared_ptr<spdlog::logger> g_core;
std::shared_ptr<spdlog::logger> g_singbox;

std::shared_ptr<spdlog::logger> make_logger(const char* name, std::vector<spdlog::sink_ptr> sinks) {
    auto logger = std::make_shared<spdlog::logger>(name, sinks.begin(), sinks.end());
    // Trace lets every message through. flush_on(warn) writes warnings and errors out at once,
    // while lesser messages wait for buffering or flush_logs.
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::warn);
    logger->set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%l] [%n] %v");
    return logger;
}

void ensure_default_locked() {
    if (!g_core) {
        std::vector<spdlog::sink_ptr> sinks{std::make_shared<spdlog::sinks::stderr_sink_mt>()};
        g_core = make_logger(k_core_target, sinks);
        g_singbox = make_logger(k_singbox_target, sinks);
    }
}

// The log is the user's own: each file it opens (at start and after each rotation) is made
// 0600 before anything is written, whatever the umask or an earlier version left.
spdlog::file_event_handlers private_log_files() {
    spdlog::file_event_handlers handlers;
    handlers.before_open = [](const spdlog::filename_t& name) {
        // Created empty if missing, and closed again at once.
        const UniqueFd created(::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    };
    handlers.after_open = [](const spdlog::filename_t&, std::FILE* file) {
        (void)::fchmod(::fileno(file), 0600);
    };
    return handlers;
}

} // namespace

void init_logging(const std::filesystem::path& log_dir, ConsoleStream console) {
    std::vector<spdlog::sink_ptr> sinks;
    if (console == ConsoleStream::standard_output) {
        sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
    } else {
        sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    }
    std::string file_problem;
    if (!log_dir.empty()) {
        // A folder that exists is left as it is: it may be one that others share.
        (void)create_private_directories(log_dir);
        try {
            // Files of 5 MiB, three rotated files kept, and no rotation when the sink opens.
            sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
                (log_dir / "tamri-desktop.log").string(), 5 * 1024 * 1024, 3, false, private_log_files()));
        } catch (const std::exception& e) {
            file_problem = e.what();
        }
    }
    {
        std::lock_guard lock(g_mutex);
        g_core = make_logger(k_core_target, sinks);
        g_singbox = make_logger(k_singbox_target, sinks);
    }
    // Logged after the lock is released, because core_logger takes g_mutex itself and std::mutex
    // is not recursive.
    if (!file_problem.empty()) {
        core_logger()->warn("[app] Log file is not available: {}", file_problem);
    }
}

std::shared_ptr<spdlog::logger> core_logger() {
    // A shared_ptr is handed out, so a caller keeps a working logger even after init_logging
    // replaces it.
    std::lock_guard lock(g_mutex);
    ensure_default_locked();
    return g_core;
}

std::shared_ptr<spdlog::logger> singbox_logger() {
    std::lock_guard lock(g_mutex);
    ensure_default_locked();
    return g_singbox;
}

void flush_logs() {
    core_logger()->flush();
    singbox_logger()->flush();
}

} // namespace tamri
