#include "runtime/traffic_totals.h"

#include <array>
#include <cmath>

#include "common/clock.h"
#include "common/json_util.h"
#include "common/text.h"
#include "common/value_helpers.h"
#include "runtime/control_api.h"
#include "runtime/traffic_snapshot.h"

namespace tamri {

namespace {

// A non-negative count: an integer as it is, a number or a finite decimal text by its whole
// part (saturated). Negative values and anything else are not usable.
std::optional<std::uint64_t> usable_total(const json* value) {
    if (value != nullptr && value->is_string()) {
        const auto number = parse_decimal_number(trim_ws(value->get_ref<const std::string&>()));
        if (!number || !std::isfinite(*number)) {
            return std::nullopt;
        }
    }
    return to_non_negative_u64(value);
}

// The members a reader tells apart: the four names of each direction's total (long camel,
// long snake, short, plain; `pick` gives their order of preference), "traffic", and any other.
enum Name : std::size_t {
    upload_camel,
    upload_snake,
    upload_short,
    upload_plain,
    download_camel,
    download_snake,
    download_short,
    download_plain,
    name_count,
    traffic_member,
    other_member,
};

Name name_of(std::string_view key) {
    static constexpr std::array<std::string_view, name_count> k_names = {
        "uploadTotal", "upload_total", "up", "upload", "downloadTotal", "download_total", "down", "download",
    };
    if (key == "traffic") {
        return traffic_member;
    }
    for (std::size_t i = 0; i < k_names.size(); ++i) {
        if (key == k_names[i]) {
            return static_cast<Name>(i);
        }
    }
    return other_member;
}

// Reads the totals' members while the parser walks the reply, keeping nothing else: the
// connection list, which is nearly all of the reply, passes through without being built.
// A member given twice counts with its last value, as in a parsed document.
class TotalsReader {
public:
    using number_integer_t = json::number_integer_t;
    using number_unsigned_t = json::number_unsigned_t;
    using number_float_t = json::number_float_t;
    using string_t = json::string_t;
    using binary_t = json::binary_t;

    bool null() { return scalar(std::nullopt); }
    bool boolean(bool) { return scalar(std::nullopt); }
    bool number_integer(number_integer_t value) { return scalar_of(json(value)); }
    bool number_unsigned(number_unsigned_t value) { return scalar(value); }
    bool number_float(number_float_t value, const string_t&) { return scalar_of(json(value)); }
    bool string(string_t& value) {
        if (!wanted()) {
            return scalar(std::nullopt);
        }
        const json text(std::move(value));
        return scalar(usable_total(&text));
    }
    bool binary(binary_t&) { return scalar(std::nullopt); }

    bool start_object(std::size_t) {
        if (m_depth == 0) {
            m_root_is_object = true;
        } else if (m_depth == 1 && m_member == traffic_member) {
            m_in_traffic = true;
            m_nested.fill(std::nullopt);
        } else {
            container_value();
        }
        return enter();
    }
    bool end_object() {
        if (m_depth == 2 && m_in_traffic) {
            m_in_traffic = false;
        }
        --m_depth;
        return true;
    }
    bool start_array(std::size_t) {
        container_value();
        return enter();
    }
    bool end_array() {
        --m_depth;
        return true;
    }
    bool key(string_t& key) {
        if (m_depth == 1 || (m_depth == 2 && m_in_traffic)) {
            m_member = name_of(key);
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    TrafficTotals totals() const {
        if (!m_root_is_object) {
            return TrafficTotals{};
        }
        return TrafficTotals{pick(upload_camel), pick(download_camel)};
    }

private:
    // The first usable candidate of the direction whose long camel name is `camel`.
    std::uint64_t pick(std::size_t camel) const {
        const std::size_t snake = camel + 1;
        const std::size_t short_name = camel + 2;
        const std::size_t plain = camel + 3;
        const std::array<const std::optional<std::uint64_t>*, 8> candidates = {
            &m_top[camel],      &m_top[snake], &m_nested[camel],      &m_nested[snake],
            &m_top[short_name], &m_top[plain], &m_nested[short_name], &m_nested[plain],
        };
        for (const auto* candidate : candidates) {
            if (*candidate) {
                return **candidate;
            }
        }
        return 0;
    }

    // Whether the value now read is one of the totals' members.
    bool wanted() const { return (m_depth == 1 || (m_depth == 2 && m_in_traffic)) && m_member < name_count; }

    std::optional<std::uint64_t>& slot() { return m_depth == 1 ? m_top[m_member] : m_nested[m_member]; }

    bool scalar(std::optional<std::uint64_t> usable) {
        if (wanted()) {
            slot() = usable;
        } else if (m_depth == 1 && m_member == traffic_member) {
            // A "traffic" that is no object hides the one given before it.
            m_nested.fill(std::nullopt);
        }
        return true;
    }
    bool scalar_of(const json& value) {
        return scalar(wanted() ? to_non_negative_u64(&value) : std::nullopt);
    }

    // An array, or an object other than "traffic", given as a member's value.
    void container_value() { (void)scalar(std::nullopt); }

    bool enter() {
        // Deeper than outside JSON may nest: unreadable, as for every other reader.
        return ++m_depth <= k_max_json_depth;
    }

    std::size_t m_depth = 0;
    bool m_root_is_object = false;
    bool m_in_traffic = false;
    Name m_member = other_member;
    std::array<std::optional<std::uint64_t>, name_count> m_top{};
    std::array<std::optional<std::uint64_t>, name_count> m_nested{};
};

std::optional<TrafficTotals> read_totals_from_text(std::string_view text) {
    TotalsReader reader;
    try {
        if (!json::sax_parse(text.begin(), text.end(), &reader)) {
            return std::nullopt;
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return reader.totals();
}

} // namespace

TrafficTotals read_traffic_totals(std::string_view body) {
    if (auto totals = read_totals_from_text(body)) {
        return *totals;
    }
    // Text that only the lossy reading of outside JSON accepts (invalid UTF-8, a lone
    // surrogate escape) is read again as that reading gives it.
    if (const auto repaired = repaired_json_text(body)) {
        if (auto totals = read_totals_from_text(*repaired)) {
            return *totals;
        }
    }
    return TrafficTotals{};
}

Result<json> get_traffic_snapshot(App& app, const std::shared_ptr<HttpClient>& http) {
    const std::uint64_t ts = now_ms();
    if (!app.state.runtime_active.load()) {
        return traffic_snapshot_value(TrafficSnapshot{0, 0, ts});
    }
    auto reply = fetch_control_endpoint(app, http, "GET", "/connections", ControlTarget::path, std::nullopt,
                                        k_control_traffic_timeout_ms, k_control_traffic_reply_cap_bytes);
    if (!reply || reply->status < 200 || reply->status > 299) {
        return traffic_snapshot_value(last_traffic_snapshot(app.state, ts));
    }
    const TrafficTotals totals = read_traffic_totals(reply->body);
    return traffic_snapshot_value(
        cache_traffic_snapshot(app.state, totals.upload_total_bytes, totals.download_total_bytes, ts));
}

} // namespace tamri
