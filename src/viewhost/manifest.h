#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "viewhost/embedded_assets.h"

// The application manifest (identity, the window list, the page's grant) and the context the
// build generates from it: the manifest text, the content security policy and the embedded
// page files. Plain data; safe to read from any thread once built.
namespace viewhost {

// One entry of the manifest's window list.
struct WindowConfig {
    std::string label;
    std::string url; // a page path of the embedded files, "index.html"
    std::string title;
    int width = 800;
    int height = 600;
    std::optional<int> min_width;
    std::optional<int> min_height;
    std::optional<int> max_width;
    std::optional<int> max_height;
    bool center = false;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool maximized = false;
    bool fullscreen = false;
    bool transparent = false;
    bool visible = true;
    bool decorations = true;
    bool always_on_top = false;
    bool visible_on_all_workspaces = false;
};

// What the pages of some windows may call: command names, for local (embedded) pages only.
struct Capability {
    std::string identifier;
    std::vector<std::string> windows;
    bool local = true;
    std::vector<std::string> commands;
};

struct SemanticVersion {
    unsigned major = 0;
    unsigned minor = 0;
    unsigned patch = 0;
    std::string pre_release;
    std::string build;
};

struct AppConfig {
    std::string product_name;
    std::string identifier;
    std::string version_text;
    SemanticVersion version;
    std::string description;
    std::vector<std::string> authors;
    std::string dev_url;
    std::string frontend_dist;
    std::vector<std::string> bundle_icons;
    std::vector<WindowConfig> windows;
    std::vector<Capability> capabilities;

    // The first window entry with this label.
    const WindowConfig* find_window(std::string_view label) const;
    // Whether a local page of the window `label` may call `command`.
    bool command_allowed(std::string_view label, std::string_view command) const;
};

// Reads and checks the manifest: the identity fields, a semantic version, and window entries
// with a label, a page and positive sizes. Gives "VIEWHOST_MANIFEST_INVALID" {"reason"}.
tamri::Result<AppConfig> parse_manifest(std::string_view text);

std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

// What the build step writes for one executable.
struct GeneratedContext {
    std::string_view manifest_json;
    std::string_view content_security_policy;
    // The 'sha256-...' sources admitting the inline styles of "/index.html", in page order.
    std::span<const char* const> index_inline_style_hashes;
    std::span<const EmbeddedAsset> assets;
};

// The application context built from the generated data at start-up.
struct AppContext {
    AppConfig config;
    AssetTable assets;
    std::string content_security_policy;
    std::vector<std::string> index_inline_style_hashes;
};

// Fails when the manifest is unreadable, the asset table is not sorted, or a window's page
// is not among the embedded files.
tamri::Result<AppContext> build_app_context(const GeneratedContext& generated);

} // namespace viewhost

namespace viewhost {

// The context of this executable, defined by the source that the build generates.
const GeneratedContext& generated_context();

} // namespace viewhost
