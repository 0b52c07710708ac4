#include "account/avatar.h"

#include <cmath>
#include <limits>
#include <memory>

#include <glib.h>

#include "common/file_read.h"
#include "common/file_write.h"
#include "common/text.h"
#include "common/unicode_case.h"
#include "lib/kernel/payload.h"

namespace tamri {

namespace {

constexpr std::string_view k_png_signature = "\x89PNG";
constexpr std::string_view k_jpeg_signature = "\xFF\xD8\xFF";

json avatar_reply(std::optional<std::string> data, std::string url) {
    return json{{"dataUrl", data ? json(std::move(*data)) : json(nullptr)}, {"url", std::move(url)}};
}

// The payload checks run before anything is normalised, in this order, so that a blank
// e-mail does not excuse a wrong size.
VoidResult check_avatar_payload(const json& payload) {
    if (!payload.is_object()) {
        return fail(validation_error("payload is required"));
    }
    const json* email = payload_field(payload, "email");
    if (email != nullptr && !email->is_null() && !email->is_string()) {
        return fail(validation_error("email must be a string or null"));
    }
    const json* size = payload_field(payload, "size");
    if (size != nullptr && !size->is_number()) {
        return fail(validation_error("size must be a finite number"));
    }
    return {};
}

// Visible ASCII, spaces and tabs only: anything else in the header is not trusted as a type.
bool is_plain_header_text(std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (!(byte == '\t' || (byte >= 0x20 && byte <= 0x7E))) {
            return false;
        }
    }
    return true;
}

bool is_mime_token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    return std::string_view("!#$&^_.+-").find(c) != std::string_view::npos;
}

// "image/" followed by a subtype of token characters; the page puts the data URL into an
// image source, so odd header text is not copied there.
std::optional<std::string> image_type_from_header(std::string_view content_type) {
    const std::string trimmed = trim_ws(content_type);
    if (!trimmed.starts_with("image/")) {
        return std::nullopt;
    }
    const std::string type = trimmed.substr(0, trimmed.find(';'));
    const std::string_view subtype = std::string_view(type).substr(6);
    if (subtype.empty()) {
        return std::nullopt;
    }
    for (const char c : subtype) {
        if (!is_mime_token_char(c)) {
            return std::nullopt;
        }
    }
    return type;
}

std::string sniff_image_type(std::string_view bytes) {
    if (bytes.size() >= 4 && bytes.starts_with(k_png_signature)) {
        return "image/png";
    }
    if (bytes.size() >= 3 && bytes.starts_with(k_jpeg_signature)) {
        return "image/jpeg";
    }
    if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") {
        return "image/webp";
    }
    if (bytes.size() >= 6 && bytes.starts_with("GIF8")) {
        return "image/gif";
    }
    return "image/png";
}

struct GFreeDeleter {
    void operator()(gchar* text) const { g_free(text); }
};

} // namespace

std::optional<std::string> normalize_avatar_email(const json* value) {
    if (value == nullptr || !value->is_string()) {
        return std::nullopt;
    }
    std::string email = unicode_lower(trim_ws(value->get_ref<const std::string&>()));
    if (email.empty()) {
        return std::nullopt;
    }
    return email;
}

std::uint32_t normalize_avatar_size(const json* value) {
    if (value == nullptr || !value->is_number()) {
        return k_default_avatar_size;
    }
    const auto clamp = [](auto size) -> std::uint32_t {
        if (size < static_cast<decltype(size)>(k_min_avatar_size)) {
            return k_min_avatar_size;
        }
        if (size > static_cast<decltype(size)>(k_max_avatar_size)) {
            return k_max_avatar_size;
        }
        return static_cast<std::uint32_t>(size);
    };
    if (value->is_number_unsigned()) {
        return clamp(value->get<std::uint64_t>());
    }
    if (value->is_number_integer()) {
        return clamp(value->get<std::int64_t>());
    }
    const double number = value->get<double>();
    if (std::isnan(number)) {
        return k_default_avatar_size;
    }
    // Clamped as a double: casting a huge value to an integer first would be undefined.
    return clamp(std::floor(number));
}

std::string avatar_hash(std::string_view email) {
    std::unique_ptr<gchar, GFreeDeleter> hex(g_compute_checksum_for_data(
        G_CHECKSUM_MD5, reinterpret_cast<const guchar*>(email.data()), email.size()));
    return hex ? std::string(hex.get()) : std::string();
}

std::string avatar_base(const BuildSettings& settings) {
    std::string base = trim_ws(settings.avatar_base_url);
    while (!base.empty() && base.back() == '/') {
        base.pop_back();
    }
    return base;
}

std::string avatar_url(const BuildSettings& settings, std::string_view email, std::uint32_t size) {
    return avatar_base(settings) + "/" + avatar_hash(email) + "?s=" + std::to_string(size);
}

Result<std::filesystem::path> app_cache_dir(const App& app) {
    if (app.paths.cache_dir.empty()) {
        return fail(app_error("APP_STORE_READ_FAILED", "Failed to resolve app cache directory",
                              json{{"reason", "no per-user cache directory is known"}}));
    }
    return app.paths.cache_dir;
}

std::string data_url(std::string_view bytes, std::optional<std::string_view> content_type) {
    std::optional<std::string> media_type;
    if (content_type) {
        media_type = image_type_from_header(*content_type);
    }
    if (!media_type) {
        media_type = sniff_image_type(bytes);
    }
    std::unique_ptr<gchar, GFreeDeleter> encoded(
        g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size()));
    return "data:" + *media_type + ";base64," + (encoded ? encoded.get() : "");
}

Result<json> get_avatar(const App& app, const HttpClient* client, const json& payload,
                        const AvatarFetchOptions& options) {
    TRY(check_avatar_payload(payload));
    const auto email = normalize_avatar_email(payload_field(payload, "email"));
    // Without an e-mail or without an avatar service there is nothing to fetch or to cache.
    if (!email || avatar_base(app.settings).empty()) {
        return avatar_reply(std::nullopt, "");
    }
    const std::uint32_t size = normalize_avatar_size(payload_field(payload, "size"));
    const std::string url = avatar_url(app.settings, *email, size);

    auto cache_dir = TRY(app_cache_dir(app));
    const std::filesystem::path dir = cache_dir / "avatars";
    const std::filesystem::path file = dir / (avatar_hash(*email) + "_" + std::to_string(size) + ".img");
    std::error_code ignored;
    std::filesystem::create_directories(dir, ignored);

    // A cached picture never expires.
    // Read as the data folder's files are: a picture larger than a fetch may bring is no picture.
    if (auto cached = read_data_file(file, options.max_picture_bytes)) {
        return avatar_reply(data_url(*cached), url);
    }
    if (client == nullptr) {
        return avatar_reply(std::nullopt, url);
    }
    HttpRequest request;
    request.url = url;
    request.timeout = options.timeout;
    request.max_body_bytes = options.max_picture_bytes;
    auto response = client->send(request);
    if (!response || response->status < 200 || response->status > 299 || response->body.empty()) {
        return avatar_reply(std::nullopt, url);
    }
    std::optional<std::string_view> content_type;
    if (!response->content_type.empty() && is_plain_header_text(response->content_type)) {
        content_type = response->content_type;
    }
    // Replaced as a whole, so that a crash or a second fetch of the same picture never leaves
    // a cut-off picture to be served for good. A picture that cannot be kept is still shown.
    (void)replace_file_durably(file, response->body);
    return avatar_reply(data_url(response->body, content_type), url);
}

} // namespace tamri
