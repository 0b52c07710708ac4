#pragma once

#include <optional>
#include <string>
#include <string_view>

// Absolute URL parsing on the transport library's URL parser. Differences from WHATWG
// parsing that matter here: "http:host" without slashes is refused rather than read as
// "http://host/"; a backslash is not read as a slash; IDN host names are not converted.
namespace tamri {

struct ParsedUrl {
    std::string scheme; // lower case
    std::string host;   // empty for schemes without one
    std::optional<int> port;
    std::string path;  // with the leading "/"
    std::string query; // without "?"; empty when there is none
    std::string serialization;
};

enum class UrlParseError { invalid, not_http };

// Parses an absolute URL. A scheme other than http and https gives UrlParseError::not_http
// when `http_only` is set; a missing host for http(s) gives UrlParseError::invalid.
std::optional<ParsedUrl> parse_absolute_url(std::string_view text, UrlParseError* error = nullptr,
                                            bool http_only = true);

// application/x-www-form-urlencoded encoding of one value.
std::string form_urlencode(std::string_view value);

// Percent-encoding of one path segment ("/", "?", "#" and ".." cannot change the path).
std::string percent_encode_path_segment(std::string_view value);

} // namespace tamri
