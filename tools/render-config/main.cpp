// Prints the sing-box configuration the client would write for a data directory's stored
// login, settings and selection. Read-only: it reads the store (a damaged one is an error,
// never moved aside) and the installed templates, downloads nothing, creates no control-API
// secret (it uses the stored one when there is one) and writes no file. Standard output holds only the
// configuration; notes and errors go to standard error, and an error exits non-zero.
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "account/settings.h"
#include "account/store_file.h"
#include "common/error.h"
#include "common/http_client.h"
#include "common/json_util.h"
#include "common/text.h"
#include "lib/kernel/app.h"
#include "runtime/default_platform.h"
#include "singbox/config_write.h"
#include "tools/common/tool_options.h"

namespace {

using namespace tamri;

constexpr const char* k_program = "render-config";
constexpr const char* k_usage =
    R"(usage: render-config --data-dir DIR [options]
Prints the sing-box configuration the client would write for DIR's stored login, settings and
selection, from the region templates installed in DIR/sing-box. Downloads nothing and writes
no file; check the output with "sing-box check -c FILE".
)";

int fail_with(const std::string& message) {
    std::fprintf(stderr, "%s: %s\n", k_program, message.c_str());
    return 1;
}

int fail_with(const AppError& error) {
    return fail_with(debug_form(error));
}

// The folder of the first template looked for, when the error is that none was found.
std::optional<std::filesystem::path> missing_template_folder(const AppError& error) {
    if (error.code != "SINGBOX_TEMPLATE_NOT_FOUND" || !error.details) {
        return std::nullopt;
    }
    const json* searched = json_member(*error.details, "searchedPaths");
    if (searched == nullptr || !searched->is_array() || searched->empty() || !(*searched)[0].is_string()) {
        return std::nullopt;
    }
    return std::filesystem::path((*searched)[0].get<std::string>()).parent_path();
}

} // namespace

int main(int argc, char** argv) {
    set_damaged_store_handling(DamagedStore::fail);
    http_global_init();
    const tools::ToolOptions options = tools::parse_tool_options(k_program, argc, argv, k_usage);
    // No request is ever made; the handle only needs a client to exist.
    auto client = HttpClient::create(HttpClientOptions{options.settings.extra_ca_file});
    if (!client) {
        return fail_with(client.error());
    }
    BridgeState state(*client);
    App app{state, options.settings, options.paths, nullptr, nullptr};
    // The platform names the inbound rules that the configuration carries.
    attach_default_platform(app);

    const auto login = load_login_cache_for_render(app);
    if (!login) {
        return fail_with(login.error());
    }
    if (!*login) {
        return fail_with("no stored login in " + options.paths.data_dir.string());
    }
    const auto settings = read_settings(app);
    if (!settings) {
        return fail_with(settings.error());
    }
    const auto selection = load_selection(app);
    if (!selection) {
        return fail_with(selection.error());
    }
    const auto rendered = render_from_state(app, **login, *settings, *selection);
    if (!rendered) {
        // A data folder that no client has used for a VPN start yet holds no templates.
        if (const auto folder = missing_template_folder(rendered.error())) {
            return fail_with(
                "no region template in " + folder->string() +
                " (SINGBOX_TEMPLATE_NOT_FOUND); the client downloads them there at its start and "
                "at each VPN start with this data folder; or copy the stand-ins of this repository there: "
                "mkdir -p '" +
                folder->string() + "' && cp tests/fixtures/templates/*.json '" + folder->string() + "'");
        }
        return fail_with(rendered.error());
    }
    if (!*rendered) {
        return fail_with("the stored login offers no plan to render");
    }
    // The render fits this machine, as the client's start would write it.
    if (!new_links_get_ipv6()) {
        std::fprintf(stderr, "%s: new links get no IPv6 here: the TUN inbound carries no IPv6 address\n",
                     k_program);
    }
    for (const auto& skip : (*rendered)->skipped_nodes) {
        std::fprintf(stderr, "%s: skipped node %s: %s\n", k_program,
                     single_line(skip.id.value_or("")).c_str(), skip.reason.c_str());
    }
    const std::string& text = (*rendered)->config_text;
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    if (std::fflush(stdout) != 0 || !written) {
        return fail_with("could not write the configuration to standard output");
    }
    return 0;
}
