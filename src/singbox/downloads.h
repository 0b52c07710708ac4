#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/build_settings.h"
#include "common/error.h"
#include "common/http_client.h"
#include "common/url.h"
#include "lib/kernel/app.h"
#include "singbox/runtime_layout.h"

// Downloads from the provider's download server: the four region templates and the sing-box
// executable, each by one GET below the download prefix, through the shared HTTP client.
// The functions block their thread for up to the transfer bound per file: run them as tasks,
// never on the GUI thread and never while holding a bridge-state lock.
namespace tamri {

// A download fails once nothing arrives for this long (the status line included); a slow link
// that keeps sending finishes, within the bound on the whole transfer.
inline constexpr std::chrono::milliseconds k_download_timeout{45'000};
inline constexpr std::chrono::milliseconds k_download_transfer_timeout{30 * 60 * 1000};
inline constexpr const char* k_download_user_agent = "TamriDesktop/1.0";
// Body caps: a template is a few kilobytes, the executable a few tens of megabytes.
inline constexpr std::size_t k_template_max_bytes = 4 * 1024 * 1024;
inline constexpr std::size_t k_binary_max_bytes = 256 * 1024 * 1024;

inline constexpr const char* k_template_url_invalid_code = "SINGBOX_TEMPLATE_DOWNLOAD_URL_INVALID";
inline constexpr const char* k_template_url_invalid_message = "Invalid sing-box template download URL";
inline constexpr const char* k_template_http_error_code = "SINGBOX_TEMPLATE_DOWNLOAD_HTTP_ERROR";
inline constexpr const char* k_template_http_error_message = "Failed to download sing-box template file";
inline constexpr const char* k_binary_url_invalid_code = "SINGBOX_BINARY_DOWNLOAD_URL_INVALID";
inline constexpr const char* k_binary_url_invalid_message = "Invalid sing-box download URL";
inline constexpr const char* k_binary_http_error_code = "SINGBOX_BINARY_DOWNLOAD_HTTP_ERROR";
inline constexpr const char* k_binary_http_error_message = "Failed to download sing-box binary";

// What a download fetches: one of the region templates or the sing-box executable.
enum class DownloadKind { region_template, runtime_binary };

// The codes and messages of a kind's failures, and the cap on its body.
struct DownloadKindRules {
    const char* url_invalid_code;
    const char* url_invalid_message;
    const char* http_error_code;
    const char* http_error_message;
    const char* timeout_code;
    const char* failure_code;
    std::size_t max_body_bytes;
};

// The rules of `kind`. Any thread.
const DownloadKindRules& download_kind_rules(DownloadKind kind);

// Limits of one download. Tests pass shorter time-outs; the client uses the defaults.
struct DownloadLimits {
    // The longest wait without a byte: for the reply's status line, or in its body.
    std::chrono::milliseconds timeout = k_download_timeout;
    // 0 takes the cap of the download's kind (k_template_max_bytes or k_binary_max_bytes).
    std::size_t max_body_bytes = 0;
    std::chrono::milliseconds transfer_timeout = k_download_transfer_timeout;
};

// Trims white space and removes every "/" at the end; may give the empty text.
std::string normalize_prefix(std::string_view prefix);

// prefix "/" version "/binaries/" platform key "/" file name. An empty prefix is not refused
// here: the address then starts with "/" and downloading it fails as an invalid address.
Result<std::string> build_binary_download_url(std::string_view prefix, std::string_view platform_key,
                                              std::string_view file_name,
                                              std::string_view resource_version = k_resource_version);

// prefix "/" version "/templatejsons/" file name
Result<std::string> build_template_download_url(std::string_view prefix, std::string_view file_name,
                                                std::string_view resource_version = k_resource_version);

// An absolute https URL, or http to a loopback host (the local stand-ins of tests). Anything
// else fails with `code`: `message` with {"url"} when it does not parse, "sing-box download
// URL must use HTTP(S)" with {"protocol","url"} for another scheme, and "sing-box download URL
// must use HTTPS" with {"protocol","url"} for plain http to any other host.
Result<ParsedUrl> parse_http_url(std::string_view address, const std::string& code,
                                 const std::string& message);

// GET `url` with the User-Agent "TamriDesktop/1.0" into `destination` (its parent created as
// needed). The kind picks the codes and messages of its failures (download_kind_rules). An address
// that parse_http_url refuses fails with the kind's invalid-address code. A status outside 200-299 fails with
// the HTTP-error code and that status at once; its body is not read. The body is streamed into `destination`,
// which is removed again on every failure, so it is either the whole body or absent; a previous file under
// that name is only truncated once a body starts to arrive.
VoidResult download_to_file(const HttpClient& client, std::string_view url,
                            const std::filesystem::path& destination, DownloadKind kind,
                            const DownloadLimits& limits = {});

// Downloads the four templates in order into the resource version's "templatejsons". Each
// file goes to its ".download" sibling, must be a JSON object ("SINGBOX_TEMPLATE_DOWNLOAD_FAILED"
// otherwise) holding outbounds tagged "auto", "direct" and "block" and no selector tag on an
// outbound of another type ("SINGBOX_TEMPLATE_INVALID" otherwise), and then replaces the template
// atomically (the previous one kept as ".backup" until the new one is in place). The first
// failure ends the run: earlier templates are new, the failing and later ones as they were,
// and no sibling is left. Runs under the process-wide template download lock, so two runs
// never work on the same files at once.
VoidResult download_all_templates(const App& app, const HttpClient& client, std::string_view prefix,
                                  const DownloadLimits& limits = {});

enum class TemplateNeed {
    missing,          // download when any template is missing (a VPN start)
    missing_or_stale, // also when one is a day old (the start-up refresh)
};

// Takes the template download lock, checks again whether `need` still holds (another caller
// may have fetched the templates meanwhile), and downloads all four if so. Gives whether it
// downloaded. `prefix` is already trimmed by the caller.
Result<bool> download_templates_if_needed(const App& app, const HttpClient& client, std::string_view prefix,
                                          TemplateNeed need, const DownloadLimits& limits = {});

// The published SHA-256 of the executable for the platform key, trimmed and lower-case; none
// when the build carries none (or a blank one).
std::optional<std::string> published_digest(std::string_view platform_key, const BuildSettings& settings);

// Compares the file's SHA-256 with the published digest for the platform key; a platform
// without a published digest never matches. Failures are "SINGBOX_BINARY_DOWNLOAD_FAILED".
VoidResult verify_runtime_binary(const std::filesystem::path& path, std::string_view platform_key,
                                 const BuildSettings& settings);
// The same for the file open on `fd` (read from its start; `path` names it in the errors).
VoidResult verify_runtime_binary(int fd, const std::filesystem::path& path, std::string_view platform_key,
                                 const BuildSettings& settings);

// Installs a downloaded executable: checks its digest, makes it executable (0755) and renames
// it over `binary_path`, all on the one open file. Nothing is made executable or moved before
// the digest matched; on any failure the download is removed and the previous executable
// stays as it was.
VoidResult install_runtime_binary(const std::filesystem::path& downloaded,
                                  const std::filesystem::path& binary_path, std::string_view platform_key,
                                  const BuildSettings& settings);

} // namespace tamri
