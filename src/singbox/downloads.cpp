#include "singbox/downloads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "common/json_util.h"
#include "common/passed_checks.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "common/value_helpers.h"
#include "singbox/node_values.h"
#include "singbox/outbound_list.h"
#include "singbox/templates.h"

namespace tamri {

namespace {

namespace fs = std::filesystem;

constexpr const char* k_template_failed = "SINGBOX_TEMPLATE_DOWNLOAD_FAILED";
constexpr const char* k_binary_failed = "SINGBOX_BINARY_DOWNLOAD_FAILED";
constexpr const char* k_template_invalid = "SINGBOX_TEMPLATE_INVALID";

// Serialises every template download of the process: the start-up refresh and a VPN start
// would otherwise delete each other's temporary and backup files.
std::mutex g_template_download_gate;

std::error_code last_os_error() {
    return std::error_code(errno, std::generic_category());
}

json path_reason(const fs::path& path, const std::string& reason) {
    return json{{"path", path_to_string(path)}, {"reason", reason}};
}

fs::path sibling_with_extension(const fs::path& path, const char* extension) {
    fs::path sibling = path;
    sibling.replace_extension(extension);
    return sibling;
}

void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

bool is_loopback_host(std::string_view host) {
    if (host == "localhost" || host == "[::1]" || host == "::1") {
        return true;
    }
    // 127.0.0.0/8 written as a dotted quad.
    unsigned a = 0, b = 0, c = 0, d = 0;
    char tail = 0;
    const std::string text(host);
    return std::sscanf(text.c_str(), "%3u.%3u.%3u.%3u%c", &a, &b, &c, &d, &tail) == 4 && a == 127 &&
           b <= 255 && c <= 255 && d <= 255;
}

// The download's file: created on the first piece of the body (or at the end, for an empty
// body), written as the body arrives and removed again when the download fails, so that a
// failed download never leaves a partial file behind.
class DownloadFile {
public:
    DownloadFile(fs::path destination, std::string failure_code)
        : m_destination(std::move(destination)), m_failure_code(std::move(failure_code)) {}
    DownloadFile(const DownloadFile&) = delete;
    DownloadFile& operator=(const DownloadFile&) = delete;

    bool append(std::string_view piece) {
        m_received_body = true;
        if (!m_file.valid() && !open()) {
            return false;
        }
        while (!piece.empty()) {
            const ssize_t n = ::write(m_file.get(), piece.data(), piece.size());
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                m_error = write_error(last_os_error().message());
                return false;
            }
            piece.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Flushes the whole body to disk; the caller renames it into place afterwards.
    VoidResult finish() {
        if (!m_file.valid() && !open()) {
            return fail(*m_error);
        }
        if (::fsync(m_file.get()) != 0) {
            return fail(write_error(last_os_error().message()));
        }
        if (m_file.close() != 0) {
            return fail(write_error(last_os_error().message()));
        }
        m_created = false; // complete: no longer ours to remove
        return {};
    }

    void discard() {
        m_file.reset();
        if (m_created) {
            remove_quietly(m_destination);
            m_created = false;
        }
    }

    bool received_body() const { return m_received_body; }
    const std::optional<AppError>& error() const { return m_error; }

private:
    bool open() {
        const fs::path parent = m_destination.parent_path();
        if (parent.empty()) {
            m_error = app_error(m_failure_code, "Download destination has no parent directory",
                                json{{"path", path_to_string(m_destination)}});
            return false;
        }
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) {
            m_error = app_error(m_failure_code, "Failed to prepare download destination",
                                path_reason(parent, ec.message()));
            return false;
        }
        // A file of its own, never one that a link at the name leads to: whatever is left at
        // the download's name is removed first.
        remove_quietly(m_destination);
        m_file.reset(
            ::open(m_destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!m_file.valid()) {
            m_error = write_error(last_os_error().message());
            return false;
        }
        m_created = true;
        return true;
    }

    AppError write_error(const std::string& reason) const {
        return app_error(m_failure_code, "Failed to write downloaded file",
                         path_reason(m_destination, reason));
    }

    fs::path m_destination;
    std::string m_failure_code;
    UniqueFd m_file;
    bool m_created = false;
    bool m_received_body = false;
    std::optional<AppError> m_error;
};

// SHA-256 of an open file as lower-case hex, read from its start.
std::expected<std::string, std::error_code> sha256_of_fd(int fd) {
    if (::lseek(fd, 0, SEEK_SET) < 0) {
        return std::unexpected(last_os_error());
    }
    GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
    std::unique_ptr<GChecksum, decltype(&g_checksum_free)> owner(checksum, &g_checksum_free);
    std::vector<unsigned char> buffer(64 * 1024);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(last_os_error());
        }
        if (n == 0) {
            break;
        }
        g_checksum_update(checksum, buffer.data(), n);
    }
    return std::string(g_checksum_get_string(checksum));
}

} // namespace

std::optional<std::string> published_digest(std::string_view platform_key, const BuildSettings& settings) {
    const auto found = settings.singbox_sha256.find(std::string(platform_key));
    if (found == settings.singbox_sha256.end()) {
        return std::nullopt;
    }
    std::string digest = ascii_lower(trim_ws(found->second));
    if (digest.empty()) {
        return std::nullopt;
    }
    return digest;
}

namespace {

// The digest check on an open file, shared by the check by path and the installation.
VoidResult verify_open_binary(int fd, const fs::path& path, std::string_view platform_key,
                              const BuildSettings& settings) {
    auto actual = sha256_of_fd(fd);
    if (!actual) {
        return fail(app_error(k_binary_failed, "Failed to read downloaded sing-box binary",
                              path_reason(path, actual.error().message())));
    }
    const auto expected = published_digest(platform_key, settings);
    if (!expected || *expected != *actual) {
        return fail(app_error(k_binary_failed,
                              "Downloaded sing-box binary does not match its published digest",
                              json{{"actualSha256", *actual},
                                   {"expectedSha256", expected ? json(*expected) : json(nullptr)},
                                   {"path", path_to_string(path)}}));
    }
    return {};
}

// What every configuration rendered from a template would lack for sing-box to start: the
// selectors name "auto", "direct" and "block", and the runtime switches the four selectors,
// which only an outbound of type "selector" allows. None for a usable template.
std::optional<std::string> template_shape_problem(const json& document) {
    std::set<std::string> tags;
    const json* outbounds = json_member(document, "outbounds");
    for (const auto& outbound : outbounds != nullptr && outbounds->is_array() ? *outbounds : json::array()) {
        auto tag = get_string_value(outbound, "tag");
        if (!tag) {
            continue;
        }
        const bool selector_tag =
            std::find(k_selector_tags.begin(), k_selector_tags.end(), *tag) != k_selector_tags.end();
        const json* type = json_member(outbound, "type");
        if (selector_tag && (type == nullptr || *type != "selector")) {
            return fmt::format("outbound {} is not of type selector", *tag);
        }
        tags.insert(std::move(*tag));
    }
    for (const auto needed : {k_tag_auto, k_tag_direct, k_tag_block}) {
        if (!tags.contains(std::string(needed))) {
            return fmt::format("no outbound tagged {}", needed);
        }
    }
    return std::nullopt;
}

// A downloaded template must be a JSON object before it may replace the previous one: a
// fresh but unusable file would block every start until the next day's refresh.
VoidResult check_downloaded_template(const fs::path& downloaded, const fs::path& target) {
    const auto invalid = [&](const std::string& reason) {
        return fail(app_error(k_template_failed, "Downloaded sing-box template is invalid",
                              path_reason(target, reason)));
    };
    auto text = read_if_exists(downloaded, k_template_file_cap);
    if (!text) {
        const json* reason = text.error().details ? json_member(*text.error().details, "reason") : nullptr;
        return invalid(reason != nullptr && reason->is_string() ? reason->get<std::string>()
                                                                : text.error().message);
    }
    if (!*text) {
        return invalid("downloaded file is missing");
    }
    auto parsed = parse_json_detailed(**text);
    if (!parsed.value) {
        return invalid(parsed.error);
    }
    if (!parsed.value->is_object()) {
        return invalid("template root is not a JSON object");
    }
    if (auto problem = template_shape_problem(*parsed.value)) {
        return fail(app_error(k_template_invalid, "Downloaded sing-box template is invalid",
                              path_reason(target, *problem)));
    }
    return {};
}

// One template: download beside the target, check, then replace the target. The target stays
// present throughout: the backup is a second link to it, and the rename replaces it in one
// step, so a render that runs meanwhile never finds the file missing.
VoidResult install_one_template(const HttpClient& client, const fs::path& dir, std::string_view file,
                                std::string_view prefix, const DownloadLimits& limits) {
    auto url = TRY(build_template_download_url(prefix, file));
    const fs::path target = dir / fs::path(std::string(file));
    const fs::path temporary = sibling_with_extension(target, ".download");
    const fs::path backup = sibling_with_extension(target, ".backup");
    remove_quietly(temporary);
    remove_quietly(backup);

    const auto recover = [&](AppError error) -> VoidResult {
        remove_quietly(temporary);
        if (!path_exists(target) && path_exists(backup)) {
            std::error_code ignored;
            fs::rename(backup, target, ignored);
        }
        remove_quietly(backup);
        return fail(std::move(error));
    };

    if (auto downloaded = download_to_file(client, url, temporary, DownloadKind::region_template, limits);
        !downloaded) {
        return recover(downloaded.error());
    }
    if (auto checked = check_downloaded_template(temporary, target); !checked) {
        return recover(checked.error());
    }

    bool moved_aside = false;
    if (path_exists(target)) {
        if (::link(target.c_str(), backup.c_str()) != 0) {
            // A file system without hard links: move the previous file aside instead.
            std::error_code ec;
            fs::rename(target, backup, ec);
            if (ec) {
                return recover(app_error(k_template_failed,
                                         "Failed to backup existing sing-box template file",
                                         path_reason(target, ec.message())));
            }
            moved_aside = true;
        }
    }
    std::error_code ec;
    fs::rename(temporary, target, ec);
    if (ec) {
        if (moved_aside) {
            std::error_code ignored;
            fs::rename(backup, target, ignored);
        }
        return recover(app_error(k_template_failed, "Failed to install sing-box template file",
                                 path_reason(target, ec.message())));
    }
    remove_quietly(backup);
    return {};
}

VoidResult download_all_templates_locked(const App& app, const HttpClient& client, std::string_view prefix,
                                         const DownloadLimits& limits) {
    auto root = TRY(resource_root_path(app));
    const fs::path dir = root / "templatejsons";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        return fail(app_error(k_template_failed, "Failed to prepare sing-box template directory",
                              path_reason(dir, ec.message())));
    }
    for (const auto file : k_template_file_names) {
        TRY(install_one_template(client, dir, file, prefix, limits));
    }
    return {};
}

} // namespace

std::string normalize_prefix(std::string_view prefix) {
    std::string normalized = trim_ws(prefix);
    while (!normalized.empty() && normalized.back() == '/') {
        normalized.pop_back();
    }
    return normalized;
}

Result<std::string> build_binary_download_url(std::string_view prefix, std::string_view platform_key,
                                              std::string_view file_name, std::string_view resource_version) {
    if (is_blank(resource_version)) {
        return fail(
            app_error("SINGBOX_RESOURCE_VERSION_MISSING", "sing-box resourceVersion is not configured"));
    }
    return fmt::format("{}/{}/binaries/{}/{}", normalize_prefix(prefix), resource_version, platform_key,
                       file_name);
}

Result<std::string> build_template_download_url(std::string_view prefix, std::string_view file_name,
                                                std::string_view resource_version) {
    if (is_blank(resource_version)) {
        return fail(
            app_error("SINGBOX_RESOURCE_VERSION_MISSING", "sing-box resourceVersion is not configured"));
    }
    return fmt::format("{}/{}/templatejsons/{}", normalize_prefix(prefix), resource_version, file_name);
}

Result<ParsedUrl> parse_http_url(std::string_view address, const std::string& code,
                                 const std::string& message) {
    const std::string trimmed = trim_ws(address);
    const std::string as_given = utf8_lossy(address);
    auto parsed = parse_absolute_url(trimmed, nullptr, false);
    if (!parsed) {
        return fail(app_error(code, message, json{{"url", as_given}}));
    }
    if (parsed->scheme != "http" && parsed->scheme != "https") {
        return fail(app_error(code, "sing-box download URL must use HTTP(S)",
                              json{{"protocol", parsed->scheme}, {"url", as_given}}));
    }
    // Templates steer the routing and DNS of a process with network-admin rights: they come
    // only over verified TLS. Plain http is left for local stand-ins on loopback.
    if (parsed->scheme == "http" && !is_loopback_host(parsed->host)) {
        return fail(app_error(code, "sing-box download URL must use HTTPS",
                              json{{"protocol", parsed->scheme}, {"url", as_given}}));
    }
    return std::move(*parsed);
}

const DownloadKindRules& download_kind_rules(DownloadKind kind) {
    static constexpr DownloadKindRules k_template_rules{
        k_template_url_invalid_code,   k_template_url_invalid_message,      k_template_http_error_code,
        k_template_http_error_message, "SINGBOX_TEMPLATE_DOWNLOAD_TIMEOUT", k_template_failed,
        k_template_max_bytes};
    static constexpr DownloadKindRules k_binary_rules{
        k_binary_url_invalid_code,   k_binary_url_invalid_message,      k_binary_http_error_code,
        k_binary_http_error_message, "SINGBOX_BINARY_DOWNLOAD_TIMEOUT", k_binary_failed,
        k_binary_max_bytes};
    return kind == DownloadKind::region_template ? k_template_rules : k_binary_rules;
}

VoidResult download_to_file(const HttpClient& client, std::string_view url, const fs::path& destination,
                            DownloadKind kind, const DownloadLimits& limits) {
    const DownloadKindRules& rules = download_kind_rules(kind);
    const std::string invalid_url_code = rules.url_invalid_code;
    const std::string invalid_url_message = rules.url_invalid_message;
    const std::string http_error_message = rules.http_error_message;
    const std::string timeout_code = rules.timeout_code;
    const std::string failure_code = rules.failure_code;
    const std::string as_given = utf8_lossy(url);

    auto parsed = TRY(parse_http_url(url, invalid_url_code, invalid_url_message));

    DownloadFile file(destination, failure_code);
    HttpRequest request;
    request.method = "GET";
    request.url = parsed.serialization;
    request.headers = {{"User-Agent", k_download_user_agent}};
    request.stall_timeout = limits.timeout;
    request.timeout = limits.transfer_timeout;
    request.follow_redirects = false; // a redirect is an HTTP error, so nothing leaves https
    // An error reply is answered by its status: a large or stalled error page must neither
    // become a size failure nor hold the download until the time-out.
    request.read_error_body = false;
    request.max_body_bytes = limits.max_body_bytes != 0 ? limits.max_body_bytes : rules.max_body_bytes;
    request.body_sink = [&file](std::string_view piece) {
        return file.append(piece);
    };

    auto response = client.send(request);
    if (!response) {
        file.discard();
        if (file.error()) {
            return fail(*file.error());
        }
        const HttpFailure& failure = response.error();
        if (failure.kind == HttpFailureKind::invalid_request) {
            return fail(app_error(invalid_url_code, invalid_url_message, json{{"url", as_given}}));
        }
        // Once the status has arrived, running out of time is a failed transfer, not a time-out,
        // also when not one byte of the body came.
        const bool timed_out =
            failure.kind == HttpFailureKind::timeout && failure.status == 0 && !file.received_body();
        const std::string reason = failure.kind == HttpFailureKind::too_large
                                       ? fmt::format("response body exceeds {} bytes", request.max_body_bytes)
                                       : failure.message;
        return fail(app_error(timed_out ? timeout_code : failure_code, http_error_message,
                              json{{"reason", reason}, {"url", as_given}}));
    }
    if (response->status < 200 || response->status > 299) {
        file.discard();
        return fail(app_error(rules.http_error_code,
                              fmt::format("{} (HTTP {})", http_error_message, response->status),
                              json{{"statusCode", response->status}, {"url", as_given}}));
    }
    if (auto finished = file.finish(); !finished) {
        file.discard();
        return finished;
    }
    return {};
}

VoidResult download_all_templates(const App& app, const HttpClient& client, std::string_view prefix,
                                  const DownloadLimits& limits) {
    std::lock_guard gate(g_template_download_gate);
    return download_all_templates_locked(app, client, prefix, limits);
}

Result<bool> download_templates_if_needed(const App& app, const HttpClient& client, std::string_view prefix,
                                          TemplateNeed need, const DownloadLimits& limits) {
    std::lock_guard gate(g_template_download_gate);
    auto all_present = TRY(has_all_templates(app));
    if (all_present) {
        if (need == TemplateNeed::missing) {
            return false;
        }
        auto due = TRY(should_refresh_templates(app));
        if (!due) {
            return false;
        }
    }
    TRY(download_all_templates_locked(app, client, prefix, limits));
    return true;
}

VoidResult verify_runtime_binary(const fs::path& path, std::string_view platform_key,
                                 const BuildSettings& settings) {
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) {
        return fail(app_error(k_binary_failed, "Failed to read downloaded sing-box binary",
                              path_reason(path, last_os_error().message())));
    }
    return verify_runtime_binary(file.get(), path, platform_key, settings);
}

VoidResult verify_runtime_binary(int fd, const fs::path& path, std::string_view platform_key,
                                 const BuildSettings& settings) {
    // The executable is checked before every start and every grant: a file that matched this
    // digest and has not changed since still matches, for the price of a stat instead of a
    // pass over tens of megabytes.
    static PassedChecks passed_digests;
    const auto expected = published_digest(platform_key, settings);
    const timespec began = check_clock_now();
    struct stat before {};
    const bool identified = ::fstat(fd, &before) == 0;
    if (expected && identified && passed_digests.passed(path, *expected, identity_of(before))) {
        return {};
    }
    auto verified = verify_open_binary(fd, path, platform_key, settings);
    struct stat after {};
    if (verified && identified && ::fstat(fd, &after) == 0) {
        passed_digests.remember(path, *expected, identity_of(before), identity_of(after), began);
    } else {
        passed_digests.forget(path);
    }
    return verified;
}

VoidResult install_runtime_binary(const fs::path& downloaded, const fs::path& binary_path,
                                  std::string_view platform_key, const BuildSettings& settings) {
    const auto give_up = [&](AppError error) -> VoidResult {
        remove_quietly(downloaded);
        return fail(std::move(error));
    };
    // One open file for the check, the mode change and the identity test before the rename,
    // so that what is installed is the file whose digest was checked.
    const UniqueFd file(::open(downloaded.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!file.valid()) {
        return give_up(app_error(k_binary_failed, "Failed to read downloaded sing-box binary",
                                 path_reason(downloaded, last_os_error().message())));
    }
    const int fd = file.get();
    if (auto verified = verify_open_binary(fd, downloaded, platform_key, settings); !verified) {
        return give_up(verified.error());
    }
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        return give_up(app_error(k_binary_failed, "Failed to inspect downloaded sing-box binary",
                                 path_reason(downloaded, "not a regular file")));
    }
    if (::fchmod(fd, 0755) != 0) {
        return give_up(app_error(k_binary_failed, "Failed to make sing-box binary executable",
                                 path_reason(binary_path, last_os_error().message())));
    }
    struct stat named {};
    if (::lstat(downloaded.c_str(), &named) != 0 || named.st_ino != opened.st_ino ||
        named.st_dev != opened.st_dev) {
        return give_up(
            app_error(k_binary_failed, "Failed to install downloaded sing-box binary",
                      path_reason(binary_path, "the downloaded file was replaced during installation")));
    }
    std::error_code ec;
    fs::create_directories(binary_path.parent_path(), ec);
    if (ec) {
        return give_up(app_error(k_binary_failed, "Failed to prepare sing-box binary directory",
                                 path_reason(binary_path.parent_path(), ec.message())));
    }
    // The rename replaces a previous executable in one step; it is never removed first.
    fs::rename(downloaded, binary_path, ec);
    if (ec) {
        return give_up(app_error(k_binary_failed, "Failed to install downloaded sing-box binary",
                                 path_reason(binary_path, ec.message())));
    }
    struct stat installed {};
    if (::stat(binary_path.c_str(), &installed) != 0) {
        return fail(app_error(k_binary_failed, "Failed to inspect downloaded sing-box binary",
                              path_reason(binary_path, last_os_error().message())));
    }
    return {};
}

} // namespace tamri
