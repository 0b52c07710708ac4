#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

#include "common/error.h"

// The text of a rendered configuration: pretty-printed at a two-space indent, keys in
// ascending byte order, one final line feed. A plan may hold thousands of node outbounds, so
// the renderer writes each one out as soon as it is built instead of keeping them all as JSON
// values until the end; the text is the same either way. Pure; safe from any thread.
namespace tamri {

using json = nlohmann::json;

// Appends JSON values to one text as they stand at a given indent in the configuration text,
// byte for byte as json::dump writes them inside the whole document. Objects, arrays, whole
// numbers, booleans, null and strings of printable ASCII are written here directly (a node
// outbound is nearly all of those); any other string and every fractional number go through
// the JSON library's own writer, the one json::dump runs.
class IndentedTextWriter {
public:
    explicit IndentedTextWriter(std::string& out);

    // Appends `value` with a two-space step, every line after the first indented by `indent`
    // (the first line's own indent is the caller's). Throws json::type_error for a string that
    // is not valid UTF-8, as json::dump does; what was appended before the fault stays.
    void append(const json& value, unsigned indent);

private:
    void append_string(const std::string& text, const json* value);

    std::string& m_out;
    nlohmann::detail::serializer<json> m_serializer;
};

// The text of `document`. Its root "outbounds" array may hold, beside outbound objects,
// strings: runs of outbounds already written out, each at its four-space indent and joined by
// ",\n", as `append_indented_text` gives them. Fails with "SINGBOX_TEMPLATE_INVALID" when a
// string of the configuration is not valid UTF-8, naming the first one, as writing the whole
// document at once would.
Result<std::string> encode_configuration(json document);

} // namespace tamri
