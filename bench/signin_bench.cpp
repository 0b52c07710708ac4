// The cost of a sign-in's reply at 1,000 and 10,000 nodes: its checks and parse (what
// `read_api_reply` does with the body: the UTF-8 and depth checks and the parse) beside the
// floor, a plain parse of the same bytes, taken in pairs one after the other, and the median of
// the pairs' ratios, and the two whole-text scans that a read once made before its parse. Then
// the store's share measured apart: the login data's escaping into the
// store's doubly encoded text, and the durable write of that text. Prints figures only; nothing
// asserts a time.
//
// Usage: signin-bench [--smoke]
// --smoke measures the smaller reply a few times, and fails unless every read gave the reply.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "account/account_api.h"
#include "account/store_file.h"
#include "common/json_util.h"
#include "common/text.h"

namespace {

using namespace tamri;
using Clock = std::chrono::steady_clock;

// A login reply of one plan, its nodes shaped as the account service sends them.
std::string login_reply(int count) {
    json nodes = json::array();
    for (int i = 0; i < count; ++i) {
        nodes.push_back({{"id", std::to_string(100000 + i)},
                         {"name", "Node " + std::to_string(i) + " · Frankfurt"},
                         {"type", i % 2 == 0 ? "vless" : "trojan"},
                         {"address", "node-" + std::to_string(i) + ".example.test"},
                         {"client_port", 10000 + i % 50000},
                         {"uuid", "9d3c2f7e-5b1a-4c8e-a2f0-1e2d3c4b5a69"},
                         {"network", "ws"},
                         {"tls", "tls"},
                         {"snidomain", "h.example"},
                         {"country", "DE"}});
    }
    const json reply = {
        {"result", "success"},
        {"email", "alice@example.test"},
        {"package", json::array({{{"sid", 11}, {"name", "Plan"}, {"node", std::move(nodes)}}})}};
    return dump_compact(reply);
}

double elapsed_ms(Clock::time_point since) {
    return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    const bool smoke = argc > 1 && std::string(argv[1]) == "--smoke";
    char folder_template[] = "/tmp/signin-bench.XXXXXX";
    if (::mkdtemp(folder_template) == nullptr) {
        std::fprintf(stderr, "signin-bench: no temporary folder\n");
        return 2;
    }
    const std::filesystem::path folder = folder_template;
    const auto store = folder / "secure-store.json";

    std::printf("%8s %10s %12s %12s %8s %12s %12s %12s\n", "nodes", "bytes", "floor ms", "read ms", "ratio",
                "scans ms", "escape ms", "write ms");
    int status = 0;
    for (const int count : smoke ? std::vector<int>{1000} : std::vector<int>{1000, 10000}) {
        const std::string body = login_reply(count);
        const int pairs = smoke ? 3 : count >= 10000 ? 21 : 61;
        std::vector<double> floors;
        std::vector<double> reads;
        std::vector<double> ratios;
        std::vector<double> scans;
        std::vector<double> escapes;
        std::vector<double> writes;
        for (int i = 0; i < pairs; ++i) {
            auto started = Clock::now();
            const json plain = json::parse(body);
            floors.push_back(elapsed_ms(started));

            started = Clock::now();
            auto reply = read_api_reply("login", 200, body);
            reads.push_back(elapsed_ms(started));
            if (!reply || *reply != plain) {
                std::fprintf(stderr, "signin-bench: the reply of %d nodes was not read\n", count);
                status = 1;
                break;
            }
            ratios.push_back(reads.back() / std::max(floors.back(), 1e-6));

            // The two whole-text scans a read once made before its parse, for comparison.
            started = Clock::now();
            const bool scanned = utf8_valid(body) && !json_nesting_exceeds(body, k_max_json_depth);
            scans.push_back(elapsed_ms(started));
            if (!scanned) {
                status = 1;
                break;
            }

            started = Clock::now();
            // As the store keeps it: the value's text, then escaped again inside the store's object.
            const std::string value = dump_compact(*reply);
            const std::string escaped = dump_compact(json{{"login", value}});
            escapes.push_back(elapsed_ms(started));

            started = Clock::now();
            if (!write_store(store, {{"login", value}}, k_store_write_failed)) {
                std::fprintf(stderr, "signin-bench: the store could not be written\n");
                status = 1;
                break;
            }
            writes.push_back(elapsed_ms(started));
            if (escaped.empty()) {
                status = 1;
            }
        }
        if (status != 0 || floors.empty() || median(floors) <= 0) {
            std::fprintf(stderr, "signin-bench: no figure for %d nodes\n", count);
            status = 1;
            break;
        }
        std::printf("%8d %10zu %12.3f %12.3f %8.2f %12.3f %12.3f %12.3f\n", count, body.size(),
                    median(floors), median(reads), median(ratios), median(scans), median(escapes),
                    median(writes));
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return status;
}
