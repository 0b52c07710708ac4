#include "singbox/config_text.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string_view>

#include "common/json_util.h"
#include "common/text.h"

namespace tamri {

namespace {

constexpr std::string_view k_outbounds_key = "outbounds";
// The indent step of the configuration text.
constexpr unsigned k_step = 2;
// How the root member stands in the text while the outbounds are written apart: the root's
// members are the only lines at a two-space indent, and no string holds a raw line feed.
constexpr std::string_view k_outbounds_stand_in = "\n  \"outbounds\": \"\"";

std::string pretty(const json& value) {
    return value.dump(2, ' ', false, json::error_handler_t::strict);
}

bool holds_written_outbounds(const json& document) {
    const json* list = json_member(document, k_outbounds_key);
    if (list == nullptr || !list->is_array()) {
        return false;
    }
    for (const auto& entry : *list) {
        if (entry.is_string()) {
            return true;
        }
    }
    return false;
}

// Appends entries [first, last) of the outbounds array as they stand in it, each after a
// ",\n" unless it is the array's first.
void append_outbound_entries(std::string& text, const json::array_t& list, std::size_t first,
                             std::size_t last) {
    IndentedTextWriter writer(text);
    for (std::size_t i = first; i < last; ++i) {
        if (i != 0) {
            text += ",\n";
        }
        if (list[i].is_string()) {
            text += list[i].get_ref<const std::string&>();
        } else {
            text += "    ";
            writer.append(list[i], 4);
        }
    }
}

// The document with every written run read back into outbound objects.
json with_outbound_objects(json document) {
    json list = json::array();
    for (auto& entry : document[std::string(k_outbounds_key)]) {
        if (!entry.is_string()) {
            list.push_back(std::move(entry));
            continue;
        }
        if (auto run = parse_json("[" + entry.get_ref<const std::string&>() + "]")) {
            for (auto& outbound : *run) {
                list.push_back(std::move(outbound));
            }
        }
    }
    document[std::string(k_outbounds_key)] = std::move(list);
    return document;
}

Result<std::string> encode_whole(const json& document) {
    try {
        std::string text = pretty(document);
        text.push_back('\n');
        return text;
    } catch (const std::exception& e) {
        return fail(app_error("SINGBOX_TEMPLATE_INVALID", "Failed to encode rendered sing-box config",
                              json{{"reason", utf8_lossy(e.what())}}));
    }
}

// The text json::dump gives an object or array at `indent`: each entry on a line of its own, one
// step further in, written by `write_entry`; an empty one on a single line.
template <class Entries, class WriteEntry>
void append_block(std::string& out, char open, char close, const Entries& entries, unsigned indent,
                  WriteEntry&& write_entry) {
    out += open;
    if (entries.empty()) {
        out += close;
        return;
    }
    out += '\n';
    bool first = true;
    for (const auto& entry : entries) {
        if (!first) {
            out += ",\n";
        }
        first = false;
        out.append(indent + k_step, ' ');
        write_entry(entry);
    }
    out += '\n';
    out.append(indent, ' ');
    out += close;
}

} // namespace

IndentedTextWriter::IndentedTextWriter(std::string& out)
    : m_out(out), m_serializer(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                               json::error_handler_t::strict) {}

void IndentedTextWriter::append(const json& value, unsigned indent) {
    switch (value.type()) {
    case json::value_t::object:
        append_block(m_out, '{', '}', value.get_ref<const json::object_t&>(), indent,
                     [&](const auto& member) {
                         append_string(member.first, nullptr);
                         m_out += ": ";
                         append(member.second, indent + k_step);
                     });
        return;
    case json::value_t::array:
        append_block(m_out, '[', ']', value.get_ref<const json::array_t&>(), indent,
                     [&](const json& entry) { append(entry, indent + k_step); });
        return;
    case json::value_t::string:
        append_string(value.get_ref<const std::string&>(), &value);
        return;
    case json::value_t::boolean:
        m_out += value.get<bool>() ? "true" : "false";
        return;
    case json::value_t::null:
        m_out += "null";
        return;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: {
        char digits[24];
        const auto written = value.is_number_unsigned()
                                 ? std::to_chars(digits, digits + sizeof digits, value.get<std::uint64_t>())
                                 : std::to_chars(digits, digits + sizeof digits, value.get<std::int64_t>());
        m_out.append(digits, written.ptr);
        return;
    }
    default:
        m_serializer.dump(value, true, false, k_step, indent);
        return;
    }
}

void IndentedTextWriter::append_string(const std::string& text, const json* value) {
    // Printable ASCII but the quote and the backslash stands in the text as it is; anything
    // else (escapes, UTF-8 to check) is the library's to write.
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x20 && byte < 0x80 && c != '"' && c != '\\';
    });
    if (plain) {
        m_out += '"';
        m_out += text;
        m_out += '"';
        return;
    }
    if (value != nullptr) {
        m_serializer.dump(*value, true, false, k_step, 0);
    } else {
        m_serializer.dump(json(text), true, false, k_step, 0);
    }
}

Result<std::string> encode_configuration(json document) {
    if (!holds_written_outbounds(document)) {
        return encode_whole(document);
    }
    json list = std::move(document[std::string(k_outbounds_key)]);
    try {
        document[std::string(k_outbounds_key)] = "";
        const std::string rest = pretty(document);
        const std::size_t stand_in = rest.find(k_outbounds_stand_in);
        if (stand_in != std::string::npos) {
            const std::size_t value_start = stand_in + k_outbounds_stand_in.size() - 2;
            const std::string_view before = std::string_view(rest).substr(0, value_start);
            const std::string_view after = std::string_view(rest).substr(value_start + 2);
            auto& entries = list.get_ref<json::array_t&>();
            std::size_t runs = 0;
            std::size_t run_index = 0;
            for (std::size_t i = 0; i < entries.size(); ++i) {
                if (entries[i].is_string()) {
                    ++runs;
                    run_index = i;
                }
            }
            std::string head(before);
            head += "[\n";
            if (runs == 1) {
                // The usual case, all node outbounds in one run: the text is built in that
                // run's own buffer rather than copied once more.
                append_outbound_entries(head, entries, 0, run_index);
                if (run_index != 0) {
                    head += ",\n";
                }
                std::string tail;
                append_outbound_entries(tail, entries, run_index + 1, entries.size());
                tail += "\n  ]";
                tail += after;
                tail += '\n';
                std::string text = std::move(entries[run_index].get_ref<std::string&>());
                text.insert(0, head);
                text += tail;
                return text;
            }
            append_outbound_entries(head, entries, 0, entries.size());
            head += "\n  ]";
            head += after;
            head += '\n';
            return head;
        }
    } catch (const std::exception&) {
        // Written whole below, which names the first string that cannot be written.
    }
    document[std::string(k_outbounds_key)] = std::move(list);
    return encode_whole(with_outbound_objects(std::move(document)));
}

} // namespace tamri
