#include "lib/host/run.h"

#include <pthread.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "account/data_folder_lock.h"
#include "account/secret_store.h"
#include "common/http_client.h"
#include "common/logging.h"
#include "common/startup_marks.h"
#include "lib/channels/ipc.h"
#include "lib/host/desktop_ports.h"
#include "runtime/default_platform.h"
#include "tray/tray.h"
#include "viewhost/application.h"
#include "viewhost/log.h"
#include "viewhost/paths.h"

namespace tamri {

namespace {

constexpr const char* k_identifier = "com.tamri.desktop";
constexpr std::size_t k_context_stack_bytes = 8 * 1024 * 1024;
constexpr int k_startup_failure = 101;
constexpr int k_second_client = 1;

[[noreturn]] void fatal(const char* message) {
    std::fprintf(stderr, "tamri-desktop: %s\n", message);
    flush_logs();
    std::fflush(stdout);
    std::_Exit(k_startup_failure);
}

struct ContextJob {
    const viewhost::GeneratedContext* generated = nullptr;
    Result<viewhost::AppContext> result =
        fail(app_error("VIEWHOST_CONTEXT_FAILED", "the context build ended abnormally"));
};

void* build_context(void* data) {
    auto* job = static_cast<ContextJob*>(data);
    try {
        job->result = viewhost::build_app_context(*job->generated);
    } catch (const std::exception& e) {
        job->result = fail(app_error("VIEWHOST_CONTEXT_FAILED", e.what()));
    } catch (...) {
    }
    return nullptr;
}

// Parsing the manifest and indexing the page files runs on a thread of its own with a
// generous stack, and start-up waits for it.
viewhost::AppContext build_context_on_own_thread(const viewhost::GeneratedContext& generated) {
    ContextJob job;
    job.generated = &generated;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, k_context_stack_bytes);
    pthread_t thread;
    const int started = pthread_create(&thread, &attributes, &build_context, &job);
    pthread_attr_destroy(&attributes);
    if (started != 0) {
        fatal("unable to create thread with 8MiB stack");
    }
    pthread_join(thread, nullptr);
    if (!job.result) {
        std::fprintf(stderr, "tamri-desktop: failed to create the generated application context: %s\n",
                     debug_form(job.result.error()).c_str());
        flush_logs();
        std::_Exit(k_startup_failure);
    }
    return std::move(*job.result);
}

// A second client on the same data folder ends before it touches the store or the runtime.
void hold_data_folder_or_exit(const std::filesystem::path& folder) {
    auto lock = DataFolderLock::create(folder);
    if (!lock) {
        const std::string message = data_folder_lock_failure(folder, lock.error());
        core_logger()->error("[app] {}", message);
        std::fprintf(stderr, "tamri-desktop: %s\n", message.c_str());
        flush_logs();
        std::fflush(stdout);
        // Started from a menu, standard error shows nowhere: say it where the user looks.
        if (lock.error() == EWOULDBLOCK) {
            const FolderHeldNotice notice =
                data_folder_held_notice(folder, message_locale_from_environment());
            (void)viewhost::show_error_message(notice.title, notice.text);
        }
        std::_Exit(k_second_client);
    }
    // Never released: the lock ends with the process.
    (void)new DataFolderLock(std::move(*lock));
}

WindowEventKind kind_of(viewhost::WindowEvent event) {
    switch (event) {
    case viewhost::WindowEvent::resized:
        return WindowEventKind::resized;
    case viewhost::WindowEvent::close_requested:
        return WindowEventKind::close_requested;
    case viewhost::WindowEvent::destroyed:
        break;
    }
    return WindowEventKind::other;
}

} // namespace

int run(const viewhost::GeneratedContext& generated, const RunOptions& options) {
    startup_mark("main");
    // No core dump of the client or of the sing-box it starts may hold the password or the
    // control secret. The core size limit rather than non-dumpable, which would also hide the
    // process's /proc files from the user's own tools.
    const rlimit no_core{0, 0};
    (void)::setrlimit(RLIMIT_CORE, &no_core);
    // Everything below lives until the process ends: tasks may still run when the loop
    // returns, so nothing is ever torn down.
    auto* application = new viewhost::Application(k_identifier);

    const BuildSettings& settings = options.settings;
    BridgeState* state = nullptr;
    if (settings.extra_ca_file.empty()) {
        state = new BridgeState();
    } else {
        auto client = HttpClient::create(HttpClientOptions{settings.extra_ca_file});
        if (!client) {
            fatal(client.error().c_str());
        }
        state = new BridgeState(*client);
    }
    application->manage(*state);
    const viewhost::AppDirectories directories = viewhost::resolve_app_directories(k_identifier);
    auto* app =
        new App{*state, settings,
                AppPaths{directories.data, directories.cache, directories.log, directories.resources}};
    app->events = new DesktopEvents(*application);
    app->windows = new DesktopWindows(*application);
    app->tray = new DesktopTray(*application);
    app->passwords = new SecretServicePasswordStore();
    attach_default_platform(*app);
    app->request_exit = [application](int code) {
        application->exit(code);
    };

    application->on_second_instance([app] { on_second_instance(*app); });
    viewhost::install_log_facility(directories.log);
    // Only after the single-instance hand-over on this session bus is this the client of its
    // data folder, unless a client on another bus already is; before its page starts, which
    // keeps its storage in that folder.
    application->on_primary([folder = directories.data] { hold_data_folder_or_exit(folder); });
    application->on_setup([app, hooks = options.hooks] { setup_application(*app, hooks); });
    application->on_menu_event([app](const std::string& id) { handle_menu_event(*app, id); });
    application->on_window_event([app](const std::string& label, viewhost::WindowEvent event) {
        handle_window_event(*app, label, kind_of(event));
    });
    application->on_close_request(
        [app](const std::string& label) { return handle_close_request(*app, label); });
    application->on_command([app](const std::string& label, std::string_view command,
                                  std::string_view arguments, viewhost::CommandReply reply) {
        return handle_command(*app, command, arguments, label,
                              [reply = std::move(reply)](CommandReply outcome) {
                                  reply(viewhost::CommandOutcome{outcome.rejected, std::move(outcome.text)});
                              });
    });
    // A desktop log-out or shutdown quits like the tray's quit item, so the VPN is stopped.
    application->on_termination_signal([app] { quit_application(*app); });
    // Without its display the client cannot go on, but it still must not leave the VPN running.
    application->on_display_lost([app] { stop_after_display_lost(*app); });

    viewhost::AppContext context = build_context_on_own_thread(generated);
    startup_mark("context-built");

    // The page's storage keeps the account's e-mail address: only the user may read it.
    for (const auto& dir :
         {directories.data, directories.data / "webview", directories.cache, directories.cache / "webview"}) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
    }
    viewhost::PageHostOptions page;
    page.website_data_dir = directories.data / "webview";
    page.website_cache_dir = directories.cache / "webview";
    page.extra_navigation_origins = options.extra_navigation_origins;
    page.start_query = options.start_query;
    page.test_script = options.test_script;
    page.console_to_stdout = options.console_to_stdout;
    page.developer_extras = options.developer_extras;
    if (auto built = application->build(std::move(context), std::move(page)); !built) {
        core_logger()->error("[app] {}", built.error());
        fatal("error while building viewhost application");
    }
    return application->run([app](const viewhost::ExitRequest&) { return handle_exit_request(*app); });
}

} // namespace tamri
