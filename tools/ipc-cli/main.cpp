// The headless driver of the bridge: one JSON request per input line, one JSON object per
// output line ({"reply": envelope}, {"rejected": text} or {"event": name, "payload": value}).
// It runs the same command handler and dispatcher as the window, with its own BridgeState.
#include <unistd.h>

#include <cstdio>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "account/secret_store.h"
#include "account/store_file.h"
#include "common/http_client.h"
#include "common/json_util.h"
#include "common/logging.h"
#include "common/tasks.h"
#include "common/text.h"
#include "lib/channels/ipc.h"
#include "lib/kernel/app.h"
#include "runtime/default_platform.h"
#include "runtime/runtime_operation.h"
#include "tools/common/tool_options.h"
#include "tools/ipc-cli/headless_window.h"
#include "tray/tray.h"

namespace {

using namespace tamri;

constexpr const char* k_usage =
    R"(usage: ipc-cli [options]
Drives the bridge without a window: one JSON request per line on standard input,
  {"request":{"channel":"settings:get","payload":{}}}
one JSON line per reply, rejection or event on standard output. Logs go to standard error
and to the log folder.
)";

std::mutex g_output_mutex;

void write_line(const std::string& line) {
    std::lock_guard lock(g_output_mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

class StdoutEvents final : public EventSink {
public:
    void emit(const std::string& event, const json& payload) override {
        write_line("{\"event\":" + dump_compact(json(event)) + ",\"payload\":" + dump_compact(payload) + "}");
    }
};

[[noreturn]] void usage_error(const std::string& message) {
    tools::usage_error("ipc-cli", message);
}

void require_usable_directory(const std::filesystem::path& dir, const char* what) {
    // Private from the start: the store files in it hold account data and node credentials.
    std::error_code ec = create_private_directories(dir);
    if (ec || !std::filesystem::is_directory(dir) || ::access(dir.c_str(), W_OK | X_OK) != 0) {
        usage_error(std::string("the ") + what + " " + dir.string() + " cannot be used");
    }
}

// Reads one line of at most `limit` bytes; longer lines are read to their end and reported
// as too long, so that one huge line cannot exhaust memory.
enum class LineStatus { ok, too_long, end };
LineStatus read_line(std::string& line, std::size_t limit) {
    line.clear();
    bool too_long = false;
    int c = 0;
    bool any = false;
    while ((c = std::fgetc(stdin)) != EOF) {
        any = true;
        if (c == '\n') {
            return too_long ? LineStatus::too_long : LineStatus::ok;
        }
        if (line.size() < limit) {
            line += static_cast<char>(c);
        } else {
            too_long = true;
        }
    }
    if (!any) {
        return LineStatus::end;
    }
    return too_long ? LineStatus::too_long : LineStatus::ok;
}

} // namespace

int main(int argc, char** argv) {
    http_global_init();
#ifdef TAMRI_IPC_CLI_TEST_SEAMS
    // Tests only: the runtime counts as up, so that the session refresh's check of the running
    // configuration can be driven without a running sing-box.
    bool runtime_active = false;
    std::vector<char*> kept_arguments;
    for (int i = 0; i < argc; ++i) {
        if (i > 0 && std::string_view(argv[i]) == "--test-runtime-active") {
            runtime_active = true;
        } else {
            kept_arguments.push_back(argv[i]);
        }
    }
    argc = static_cast<int>(kept_arguments.size());
    argv = kept_arguments.data();
#endif
    tools::ToolOptions options = tools::parse_tool_options("ipc-cli", argc, argv, k_usage);
    require_usable_directory(options.paths.data_dir, "data directory");
    init_logging(options.paths.log_dir, ConsoleStream::standard_error);

    auto client = HttpClient::create(HttpClientOptions{options.settings.extra_ca_file});
    if (!client) {
        usage_error(client.error());
    }
    // Lives until the process ends, like the application's.
    auto* state = new BridgeState(*client);
    StdoutEvents events;
    HeadlessWindow window;
    // The Secret Service of the session bus in this process's environment.
    SecretServicePasswordStore passwords;
    App app{.state = *state,
            .settings = options.settings,
            .paths = options.paths,
            .events = &events,
            .windows = &window,
            .passwords = &passwords,
            // No tray here: a status change logs the redraw that could not be done.
            .redraw_tray = refresh_tray};
    attach_default_platform(app);
#ifdef TAMRI_IPC_CLI_TEST_SEAMS
    state->runtime_active.store(runtime_active);
#endif

    std::string line;
    for (;;) {
        const LineStatus status = read_line(line, k_max_request_bytes);
        if (status == LineStatus::end) {
            break;
        }
        if (status == LineStatus::too_long) {
            write_line("{\"rejected\":" +
                       dump_compact(json(
                           "invalid args `request` for command `ipc_invoke`: the request is larger than " +
                           std::to_string(k_max_request_bytes) + " bytes")) +
                       "}");
            continue;
        }
        if (is_blank(line)) {
            continue;
        }
        std::promise<CommandReply> promise;
        auto future = promise.get_future();
        handle_command(app, "ipc_invoke", line, "main",
                       [&promise](CommandReply reply) { promise.set_value(std::move(reply)); });
        const CommandReply reply = future.get();
        if (reply.rejected) {
            write_line("{\"rejected\":" + dump_compact(json(utf8_lossy(reply.text))) + "}");
        } else {
            write_line("{\"reply\":" + reply.text + "}");
        }
    }
    wait_for_tasks(std::chrono::seconds(2));
    stop_runtime_before_exit(app);
    flush_logs();
    std::fflush(stdout);
    std::_Exit(0);
}
