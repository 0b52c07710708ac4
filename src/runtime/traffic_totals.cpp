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

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The scanner keeps one slot per name (traffic_totals.h).
static_assert(name_count == 8);

} // namespace

enum class TrafficTotalsScanner::Step : unsigned char {
    root,        // before the top-level object
    key_or_end,  // just inside an object
    key,         // after a comma
    in_key,      // a member name's string, gathered in m_token
    colon,       // after a member name
    value,       // after the colon
    in_string,   // a read value's string, gathered in m_token
    in_scalar,   // a read value's number or literal, gathered in m_token
    skip,        // inside a value that is passed over
    after_value, // a comma or the object's end
    trailing,    // after the top-level object: only blanks
    failed,      // not a JSON object: zeros
};

TrafficTotalsScanner::TrafficTotalsScanner() : m_step(Step::root) {}

void TrafficTotalsScanner::feed(std::string_view piece) {
    std::size_t at = 0;
    while (at < piece.size() && m_step != Step::failed) {
        const char c = piece[at];
        switch (m_step) {
        case Step::root:
            if (!is_blank(c)) {
                m_step = c == '{' ? Step::key_or_end : Step::failed;
            }
            ++at;
            break;
        case Step::key_or_end:
        case Step::key:
            if (c == '"') {
                m_token.assign(1, c);
                m_step = Step::in_key;
            } else if (c == '}' && m_step == Step::key_or_end) {
                close_object();
            } else if (!is_blank(c)) {
                m_step = Step::failed;
            }
            ++at;
            break;
        case Step::in_key:
        case Step::in_string:
            m_token += c;
            if (m_escape) {
                m_escape = false;
            } else if (c == '\\') {
                m_escape = true;
            } else if (c == '"') {
                token_done();
            }
            ++at;
            break;
        case Step::colon:
            if (c == ':') {
                m_step = Step::value;
            } else if (!is_blank(c)) {
                m_step = Step::failed;
            }
            ++at;
            break;
        case Step::value:
            if (!is_blank(c)) {
                scan_value_start(c);
            }
            ++at;
            break;
        case Step::in_scalar:
            // The delimiter is left for the step after the value.
            if (is_blank(c) || c == ',' || c == '}' || c == ']') {
                token_done();
            } else {
                m_token += c;
                ++at;
            }
            break;
        case Step::skip:
            skip_container(piece, at);
            break;
        case Step::after_value:
            if (c == ',') {
                m_step = Step::key;
            } else if (c == '}') {
                close_object();
            } else if (!is_blank(c)) {
                m_step = Step::failed;
            }
            ++at;
            break;
        case Step::trailing:
            if (!is_blank(c)) {
                m_step = Step::failed;
            }
            ++at;
            break;
        case Step::failed:
            break;
        }
    }
}

void TrafficTotalsScanner::scan_value_start(char c) {
    if (c == '"') {
        m_token.assign(1, c);
        m_step = Step::in_string;
    } else if (c == '{' && !m_in_traffic && m_member == traffic_member) {
        // The last "traffic" object is the one that counts.
        m_in_traffic = true;
        m_nested.fill(std::nullopt);
        m_step = Step::key_or_end;
    } else if (c == '{' || c == '[') {
        // An array, or an object other than "traffic", is no total.
        take_value(std::nullopt);
        m_closers.assign(1, c == '{' ? '}' : ']');
        m_skip_in_string = false;
        m_escape = false;
        m_step = Step::skip;
    } else {
        m_token.assign(1, c);
        m_step = Step::in_scalar;
    }
}

void TrafficTotalsScanner::skip_container(std::string_view piece, std::size_t& at) {
    // The depth of the object the passed-over value belongs to.
    const std::size_t outer_depth = m_in_traffic ? 2 : 1;
    const char* p = piece.data() + at;
    const char* const end = piece.data() + piece.size();
    while (p < end) {
        const char c = *p++;
        if (m_skip_in_string) {
            if (m_escape) {
                m_escape = false;
            } else if (c == '\\') {
                m_escape = true;
            } else if (c == '"') {
                m_skip_in_string = false;
            }
            continue;
        }
        switch (c) {
        case '"':
            m_skip_in_string = true;
            break;
        case '{':
        case '[':
            m_closers += c == '{' ? '}' : ']';
            if (outer_depth + m_closers.size() > k_max_json_depth) {
                // Deeper than outside JSON may nest: unreadable, as for every other reader.
                m_step = Step::failed;
                at = piece.size();
                return;
            }
            break;
        case '}':
        case ']':
            if (c != m_closers.back()) {
                m_step = Step::failed;
                at = piece.size();
                return;
            }
            m_closers.pop_back();
            if (m_closers.empty()) {
                m_step = Step::after_value;
                at = static_cast<std::size_t>(p - piece.data());
                return;
            }
            break;
        default:
            break;
        }
    }
    at = piece.size();
}

void TrafficTotalsScanner::token_done() {
    // A few bytes each: read as outside JSON is (invalid UTF-8 and lone surrogates replaced).
    const auto value = parse_json(m_token);
    if (!value || (m_step == Step::in_key && !value->is_string())) {
        m_step = Step::failed;
        return;
    }
    if (m_step == Step::in_key) {
        m_member = name_of(value->get_ref<const std::string&>());
        m_step = Step::colon;
        return;
    }
    take_value(m_member < name_count ? usable_total(&*value) : std::nullopt);
    m_step = Step::after_value;
}

void TrafficTotalsScanner::close_object() {
    if (m_in_traffic) {
        m_in_traffic = false;
        m_step = Step::after_value;
    } else {
        m_step = Step::trailing;
    }
}

void TrafficTotalsScanner::take_value(std::optional<std::uint64_t> usable) {
    if (m_member < name_count) {
        (m_in_traffic ? m_nested : m_top)[m_member] = usable;
    } else if (!m_in_traffic && m_member == traffic_member) {
        // A "traffic" that is no object hides the one given before it.
        m_nested.fill(std::nullopt);
    }
}

TrafficTotals TrafficTotalsScanner::totals() const {
    if (m_step != Step::trailing) {
        return TrafficTotals{};
    }
    // The first usable candidate of the direction whose long camel name is `camel`.
    const auto pick = [this](std::size_t camel) -> std::uint64_t {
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
    };
    return TrafficTotals{pick(upload_camel), pick(download_camel)};
}

TrafficTotals read_traffic_totals(std::string_view body) {
    TrafficTotalsScanner scanner;
    scanner.feed(body);
    return scanner.totals();
}

Result<json> get_traffic_snapshot(App& app, const std::shared_ptr<HttpClient>& http) {
    const std::uint64_t ts = now_ms();
    if (!app.state.runtime_active.load()) {
        return traffic_snapshot_value(TrafficSnapshot{0, 0, ts});
    }
    // The reply is read as it arrives; its bytes are never kept.
    TrafficTotalsScanner scanner;
    auto reply = fetch_control_endpoint(app, http, "GET", "/connections", ControlTarget::path, std::nullopt,
                                        k_control_traffic_timeout_ms, k_control_traffic_reply_cap_bytes,
                                        [&scanner](std::string_view piece) {
                                            scanner.feed(piece);
                                            return true;
                                        });
    if (!reply || reply->status < 200 || reply->status > 299) {
        return traffic_snapshot_value(last_traffic_snapshot(app.state, ts));
    }
    const TrafficTotals totals = scanner.totals();
    return traffic_snapshot_value(
        cache_traffic_snapshot(app.state, totals.upload_total_bytes, totals.download_total_bytes, ts));
}

} // namespace tamri
