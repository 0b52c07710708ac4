#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "lib/kernel/app.h"
#include "lib/kernel/bridge_state.h"

// The upload and download totals that the page polls through "vpn:getTraffic", read from
// sing-box's "/connections" while the runtime is believed up, with the last totals read kept
// (traffic_snapshot.h) as the fallback. Any thread.
namespace tamri {

using json = nlohmann::json;

struct TrafficTotals {
    std::uint64_t upload_total_bytes = 0;
    std::uint64_t download_total_bytes = 0;
};

// Reads the totals of a "/connections" reply as its bytes arrive, in pieces of any size. Only
// the members of the top-level object and of its "traffic" object are read as JSON; any other
// value (the connection list, nearly all of the reply) is passed over by its brackets, strings
// by their quotes and escapes, without being decoded or checked. Each direction takes the
// first usable of its long camel, long snake, short and plain names at the top level and inside
// "traffic", in that order of preference, 0 when none is usable; a member given twice counts
// with its last value. A reply that is not a complete JSON object (brackets that do not match
// or nest deeper than k_max_json_depth, a member that does not read, anything after the
// object) gives zeros. Not thread-safe; one scanner per reply.
class TrafficTotalsScanner {
public:
    TrafficTotalsScanner();
    void feed(std::string_view piece);
    // The totals of all that was fed, taken as the whole reply.
    TrafficTotals totals() const;

    enum class Step : unsigned char;

private:
    void scan_value_start(char c);
    void skip_container(std::string_view piece, std::size_t& at);
    void token_done();
    void close_object();
    void take_value(std::optional<std::uint64_t> usable);

    Step m_step;
    bool m_in_traffic = false;
    bool m_escape = false;
    std::size_t m_member = 0;
    std::string m_token;
    // The closers that the passed-over value still owes, innermost last.
    std::string m_closers;
    bool m_skip_in_string = false;
    std::array<std::optional<std::uint64_t>, 8> m_top{};
    std::array<std::optional<std::uint64_t>, 8> m_nested{};
};

// The totals of a whole "/connections" body (TrafficTotalsScanner fed once). Pure.
TrafficTotals read_traffic_totals(std::string_view body);

// {"downloadTotalBytes","ts","uploadTotalBytes"}; never an error.
Result<json> get_traffic_snapshot(App& app, const std::shared_ptr<HttpClient>& http);

} // namespace tamri
