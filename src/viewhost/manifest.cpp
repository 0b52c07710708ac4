/*
 * Reads the application manifest from JSON into an AppConfig and checks it against the embedded
 * page files. parse_manifest needs productName, identifier and a semantic version, and reads the
 * windows strictly: one bad entry fails the whole manifest. Capabilities are read leniently,
 * skipping anything malformed. build_app_context parses the manifest, wraps the generated asset
 * table and checks two things: the table is sorted, which lookup needs, and every window's page is
 * embedded. command_allowed is the permission check for page commands, and it needs a capability
 * to name both the window and the command.
 */
#include "viewhost/manifest.h"

#include <algorithm>
#include <charconv>

#include "common/json_util.h"

namespace viewhost {

namespace {

using tamri::json;

tamri::AppError invalid_manifest(std::string reason) {
    return tamri::app_error("VIEWHOST_MANIFEST_INVALID", "The application manifest is invalid",
                            json{{"reason", std::move(reason)}});
}

// Gives the fallback both when the key is missing and when its value is not a string.
std::string text_field(const json& object, std::string_view key, std::string fallback = {}) {
    const json* value = tamri::json_member(object, key);
    return value != nullptr && value->is_string() ? value->get<std::string>() : fallback;
}

bool bool_field(const json& object, std::string_view key, bool fallback) {
    const json* value = tamri::json_member(object, key);
    return value != nullptr && value->is_boolean() ? value->get<bool>() : fallback;
}

// Accepts only values that json_as_int64 reads as a whole number from 1 to 100000; 0 and 200000
// both give none.
std::optional<int> size_field(const json& object, std::string_view key) {
    const json* value = tamri::json_member(object, key);
    if (value == nullptr) {
        return std::nullopt;
    }
    const auto number = tamri::json_as_int64(*value);
    if (!number || *number <= 0 || *number > 100000) {
        return std::nullopt;
    }
    return static_cast<int>(*number);
}

// Keeps only the string items, so ["a", 1, "b"] gives "a" and "b". A missing key or a non-array
// gives an empty list.
std::vector<std::string> text_list(const json& object, std::string_view key) {
    std::vector<std::string> out;
    const json* value = tamri::json_member(object, key);
    if (value != nullptr && value->is_array()) {
        for (const json& item : *value) {
            if (item.is_string()) {
                out.push_back(item.get<std::string>());
            }
        }
    }
    return out;
}

tamri::Result<WindowConfig> read_window(const json& entry) {
    if (!entry.is_object()) {
        return tamri::fail(invalid_manifest("a window entry is not an object"));
    }
    WindowConfig window;
    window.label = text_field(entry, "label");
    // A window without "url" shows the root page file.
    window.url = text_field(entry, "url", "index.html");
    window.title = text_field(entry, "title");
    if (window.label.empty()) {
        return tamri::fail(invalid_manifest("a window entry has no label"));
    }
    // A size key that is present but invalid fails the window. An absent one keeps the
    // WindowConfig default, or stays unset for the limits, because size_field cannot tell these
    // two cases apart by itself.
    for (const char* key : {"width", "height", "minWidth", "minHeight", "maxWidth", "maxHeight"}) {
        if (tamri::json_member(entry, key) != nullptr && !size_field(entry, key)) {
            return tamri::fail(invalid_manifest(std::string("window ") + window.label + ": " + key +
                                                " must be a positive integer"));
        }
    }
    window.width = size_field(entry, "width").value_or(window.width);
    window.height = size_field(entry, "height").value_or(window.height);
    window.min_width = size_field(entry, "minWidth");
    window.min_height = size_field(entry, "minHeight");
    window.max_width = size_field(entry, "maxWidth");
    window.max_height = size_field(entry, "maxHeight");
    window.center = bool_field(entry, "center", window.center);
    window.resizable = bool_field(entry, "resizable", window.resizable);
    window.maximizable = bool_field(entry, "maximizable", window.maximizable);
    window.minimizable = bool_field(entry, "minimizable", window.minimizable);
    window.closable = bool_field(entry, "closable", window.closable);
    window.maximized = bool_field(entry, "maximized", window.maximized);
    window.fullscreen = bool_field(entry, "fullscreen", window.fullscreen);
    window.transparent = bool_field(entry, "transparent", window.transparent);
    window.visible = bool_field(entry, "visible", window.visible);
    window.decorations = bool_field(entry, "decorations", window.decorations);
    window.always_on_top = bool_field(entry, "alwaysOnTop", window.always_on_top);
    window.visible_on_all_workspaces =
        bool_field(entry, "visibleOnAllWorkspaces", window.visible_on_all_workspaces);
    return window;
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

} // namespace

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
    SemanticVersion version;
    // The build part is split off at the first '+', then the pre-release at the first '-' of what
    // is left. "1.2.3-rc.1+b.5" gives build "b.5", pre-release "rc.1" and core "1.2.3". Neither
    // part is checked beyond being non-empty.
    const std::size_t plus = text.find('+');
    if (plus != std::string_view::npos) {
        version.build = std::string(text.substr(plus + 1));
        text = text.substr(0, plus);
        if (version.build.empty()) {
            return std::nullopt;
        }
    }
    const std::size_t dash = text.find('-');
    if (dash != std::string_view::npos) {
        version.pre_release = std::string(text.substr(dash + 1));
        text = text.substr(0, dash);
        if (version.pre_release.empty()) {
            return std::nullopt;
        }
    }
    unsigned* parts[] = {&version.major, &version.minor, &version.patch};
    for (int i = 0; i < 3; ++i) {
        const std::size_t dot = text.find('.');
        const std::string_view number = i < 2 ? text.substr(0, dot) : text;
        // Leading zeros are refused, "01" for one, but a lone "0" is accepted.
        if (number.empty() || (number.size() > 1 && number.front() == '0') ||
            (i < 2 && dot == std::string_view::npos)) {
            return std::nullopt;
        }
        const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), *parts[i]);
        // A number too large for unsigned makes from_chars report an error, and trailing
        // characters leave end short of the number's end; both fail.
        if (error != std::errc{} || end != number.data() + number.size()) {
            return std::nullopt;
        }
        if (i < 2) {
            text = text.substr(dot + 1);
        }
    }
    return version;
}

const WindowConfig* AppConfig::find_window(std::string_view label) const {
    // With duplicate labels the first window wins.
    const auto it =
        std::find_if(windows.begin(), windows.end(), [&](const WindowConfig& w) { return w.label == label; });
    return it == windows.end() ? nullptr : &*it;
}

bool AppConfig::command_allowed(std::string_view label, std::string_view command) const {
    // Needs one capability that is local and names both this exact window label and this exact
    // command. With no capabilities nothing is allowed.
    return std::any_of(capabilities.begin(), capabilities.end(), [&](const Capability& c) {
        return c.local && contains(c.windows, label) && contains(c.commands, command);
    });
}

tamri::Result<AppConfig> parse_manifest(std::string_view text) {
    const auto parsed = tamri::parse_json(text);
    if (!parsed || !parsed->is_object()) {
        return tamri::fail(invalid_manifest("the manifest is not a JSON object"));
    }
    const json& root = *parsed;
    AppConfig config;
    config.product_name = text_field(root, "productName");
    config.identifier = text_field(root, "identifier");
    config.version_text = text_field(root, "version");
    config.description = text_field(root, "description");
    config.authors = text_list(root, "authors");
    if (config.product_name.empty() || config.identifier.empty()) {
        return tamri::fail(invalid_manifest("productName and identifier are required"));
    }
    const auto version = parse_semantic_version(config.version_text);
    if (!version) {
        return tamri::fail(invalid_manifest("version is not a semantic version: " + config.version_text));
    }
    config.version = *version;
    if (const json* build = tamri::json_member(root, "build"); build != nullptr) {
        config.dev_url = text_field(*build, "devUrl");
        config.frontend_dist = text_field(*build, "frontendDist");
    }
    if (const json* bundle = tamri::json_member(root, "bundle"); bundle != nullptr) {
        config.bundle_icons = text_list(*bundle, "icon");
    }
    // "windows" may be missing, which leaves no windows. When present it must be an array, and
    // each entry must read.
    if (const json* windows = tamri::json_member(root, "windows"); windows != nullptr) {
        if (!windows->is_array()) {
            return tamri::fail(invalid_manifest("windows must be an array"));
        }
        for (const json& entry : *windows) {
            auto window = read_window(entry);
            if (!window) {
                return tamri::fail(window.error());
            }
            config.windows.push_back(std::move(*window));
        }
    }
    // Unlike windows, a capabilities value that is not an array is ignored, and non-object entries
    // are skipped.
    if (const json* capabilities = tamri::json_member(root, "capabilities");
        capabilities != nullptr && capabilities->is_array()) {
        for (const json& entry : *capabilities) {
            if (!entry.is_object()) {
                continue;
            }
            // "local" defaults to true, so a capability that leaves it out takes part in
            // command_allowed.
            config.capabilities.push_back(
                Capability{text_field(entry, "identifier"), text_list(entry, "windows"),
                           bool_field(entry, "local", true), text_list(entry, "commands")});
        }
    }
    return config;
}

tamri::Result<AppContext> build_app_context(const GeneratedContext& generated) {
    auto config = parse_manifest(generated.manifest_json);
    if (!config) {
        return tamri::fail(config.error());
    }
    AppContext context;
    context.config = std::move(*config);
    context.assets = AssetTable(generated.assets);
    context.content_security_policy = std::string(generated.content_security_policy);
    for (const char* hash : generated.index_inline_style_hashes) {
        context.index_inline_style_hashes.emplace_back(hash);
    }
    // This check comes before the window checks, because find's binary search gives wrong answers
    // on an unsorted table.
    if (!context.assets.is_sorted()) {
        return tamri::fail(invalid_manifest("the embedded page files are not sorted by path"));
    }
    for (const WindowConfig& window : context.config.windows) {
        // The url is made absolute and resolved as a request would be: "index.html" becomes
        // "/index.html", "page.html?x" drops its query, and "/x.html" becomes "//x.html", whose
        // empty segment fails.
        const auto page = resolve_request_path("/" + window.url);
        if (!page || context.assets.find(*page) == nullptr) {
            return tamri::fail(
                invalid_manifest("the page of window " + window.label + " is not embedded: " + window.url));
        }
    }
    return context;
}

} // namespace viewhost
