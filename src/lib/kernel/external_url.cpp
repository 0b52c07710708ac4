#include "lib/kernel/external_url.h"

#include <glib.h>

#include "common/text.h"
#include "common/url.h"
#include "lib/kernel/payload.h"

namespace tamri {

VoidResult open_external_url(const std::string& url) {
    UrlParseError error{};
    const auto parsed = parse_absolute_url(trim_ws(url), &error, true);
    if (!parsed) {
        return fail(validation_error(error == UrlParseError::not_http ? "Only HTTP(S) URLs are allowed"
                                                                      : "Invalid URL format"));
    }
    // argv, never a shell; the serialisation starts with "http", so the opener cannot read
    // it as an option. GLib reaps the opener through an intermediate child.
    gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(parsed->serialization.c_str()),
                     nullptr};
    GError* spawn_error = nullptr;
    if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                       &spawn_error)) {
        std::string reason = spawn_error != nullptr ? spawn_error->message : "unknown error";
        g_clear_error(&spawn_error);
        return fail(
            app_error("INTERNAL_ERROR", "Failed to open external URL", json{{"reason", utf8_lossy(reason)}}));
    }
    return {};
}

} // namespace tamri
