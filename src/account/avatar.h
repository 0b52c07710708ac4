#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/build_settings.h"
#include "common/error.h"
#include "common/http_client.h"
#include "lib/kernel/app.h"

// The account's avatar picture: fetched from the avatar service by the MD5 of the e-mail
// address, kept in the per-user cache directory and handed to the page as a data URL. A
// missing picture is no error. Everything here may run on any thread; `get_avatar` blocks
// its caller on the cache files and the network.
namespace tamri {

inline constexpr std::uint32_t k_default_avatar_size = 200;
inline constexpr std::uint32_t k_min_avatar_size = 32;
inline constexpr std::uint32_t k_max_avatar_size = 1024;

struct AvatarFetchOptions {
    std::chrono::milliseconds timeout{10'000};
    // A larger picture is treated as no picture.
    std::size_t max_picture_bytes = 4 * 1024 * 1024;
};

// The trimmed, lower-cased e-mail of a JSON string; none for anything else or a blank text.
std::optional<std::string> normalize_avatar_email(const json* value);

// 200 unless the value is a number; whole numbers unchanged, others rounded down; then
// clamped to 32..1024.
std::uint32_t normalize_avatar_size(const json* value);

// 32 lower-case hexadecimal digits of the MD5 of the e-mail's UTF-8 bytes.
std::string avatar_hash(std::string_view email);

// The service base trimmed of white space and of every "/" at its end; empty when the
// build has no avatar service.
std::string avatar_base(const BuildSettings& settings);

// base + "/" + hash + "?s=" + size
std::string avatar_url(const BuildSettings& settings, std::string_view email, std::uint32_t size);

// The per-user cache directory; "APP_STORE_READ_FAILED" when it is not known.
Result<std::filesystem::path> app_cache_dir(const App& app);

// "data:" + media type + ";base64," + the bytes. The media type is the given content type
// when it names an image type, else it is recognised from the first bytes (PNG by default).
std::string data_url(std::string_view bytes, std::optional<std::string_view> content_type = std::nullopt);

// "app:getAvatar": checks the payload {"email", "size"} and answers {"dataUrl", "url"}.
Result<json> get_avatar(const App& app, const HttpClient* client, const json& payload,
                        const AvatarFetchOptions& options = {});

} // namespace tamri
