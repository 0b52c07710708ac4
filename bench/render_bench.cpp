// How long one render takes for plans of 10 to 10,000 nodes, beside the time to serialise a
// JSON document of the same size (the rendered configuration itself, which every render must
// at least write out), the time per node, and its growth from one size to the next (near 1
// while the render stays linear in the nodes). Prints figures only; nothing asserts a time.
//
// Usage: render-bench [--smoke] [TEMPLATE.json]   (default: the mainland-china test template)
// --smoke renders only the two smallest plans once each, and fails unless every render did.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "account/settings.h"
#include "common/json_util.h"
#include "singbox/renderer.h"

namespace {

using namespace tamri;
using Clock = std::chrono::steady_clock;

constexpr const char* k_uuid = "9d3c2f7e-5b1a-4c8e-a2f0-1e2d3c4b5a69";

// A plan whose nodes cycle through the protocols and transports the client builds.
json plan_with_nodes(int count) {
    json nodes = json::array();
    for (int i = 0; i < count; ++i) {
        json node = {{"id", "node-" + std::to_string(i)},
                     {"uuid", k_uuid},
                     {"address", "10.0." + std::to_string(i / 250 % 250) + "." + std::to_string(i % 250 + 1)},
                     {"client_port", 10000 + i % 50000}};
        switch (i % 6) {
        case 0:
            node.update({{"type", "vless"},
                         {"tls", "tls"},
                         {"snidomain", "h.example"},
                         {"network", "ws"},
                         {"network_settings_json", R"({"path":"/vl","headers":{"Host":"h.example"}})"}});
            break;
        case 1:
            node.update({{"type", "vmess"},
                         {"tls", "tls"},
                         {"network", "grpc"},
                         {"network_settings_json", R"({"serviceName":"svc"})"}});
            break;
        case 2:
            node.update({{"type", "trojan"}, {"snidomain", "h.example"}});
            break;
        case 3:
            node.update({{"type", "shadowsocks"}, {"encryption", "2022-blake3-aes-128-gcm"}});
            break;
        case 4:
            node.update({{"type", "hysteria2"}, {"snidomain", "h.example"}, {"encryption", "obfs"}});
            break;
        default:
            node.update({{"type", "socks"}});
            break;
        }
        nodes.push_back(std::move(node));
    }
    return {{"packages", json::array({{{"sid", 1}, {"node", std::move(nodes)}}})}};
}

template <class Work> double median_ms(int repeats, Work work) {
    std::vector<double> times;
    for (int i = 0; i < repeats; ++i) {
        const auto start = Clock::now();
        work();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    bool smoke = false;
    std::string template_file = std::string(TAMRI_BENCH_TEMPLATES_DIR) + "/mainland-china.json";
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--smoke") {
            smoke = true;
        } else {
            template_file = argv[i];
        }
    }
    std::ifstream in(template_file);
    std::stringstream text;
    text << in.rdbuf();
    const auto template_document = parse_json(text.str());
    if (!template_document) {
        std::fprintf(stderr, "render-bench: cannot read the template %s\n", template_file.c_str());
        return 2;
    }

    Settings settings;
    settings.secure_dns = "dns.example:853";
    UserSelection selection;
    selection.mode_key = ConnectionMode::global;
    selection.node_id = "node-3";
    RenderOptions options;
    options.app_data_dir = "/data";
    options.platform = "linux";
    options.current_year = 2026;
    options.ss2022_key_material = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789ab";

    // Growth: the time per node against the previous size's.
    std::printf("%8s %12s %12s %14s %8s %12s %8s\n", "nodes", "bytes", "render ms", "serialise ms", "ratio",
                "us per node", "growth");
    double previous_per_node = 0;
    const std::vector<int> sizes = smoke ? std::vector<int>{10, 100} : std::vector<int>{10, 100, 1000, 10000};
    for (const int count : sizes) {
        const json login = plan_with_nodes(count);
        std::string rendered_text;
        const int repeats = smoke ? 1 : count >= 10000 ? 5 : count >= 1000 ? 15 : 51;
        bool rendered_all = true;
        const double render = median_ms(repeats, [&] {
            auto rendered =
                render_runtime_config_from_template(login, settings, selection, *template_document, options);
            if (!rendered || !*rendered) {
                rendered_all = false;
                return;
            }
            rendered_text = std::move((*rendered)->config_text);
        });
        const auto parsed = parse_json(rendered_text);
        if (!rendered_all || !parsed) {
            std::fprintf(stderr, "render-bench: the plan of %d nodes did not render\n", count);
            return 1;
        }
        const json& document = *parsed;
        std::size_t serialised_size = 0;
        const double serialise = median_ms(repeats, [&] { serialised_size = dump_pretty(document).size(); });
        const double per_node = render * 1000.0 / count;
        if (previous_per_node > 0) {
            std::printf("%8d %12zu %12.3f %14.3f %8.1f %12.2f %8.2f\n", count, serialised_size, render,
                        serialise, render / serialise, per_node, per_node / previous_per_node);
        } else {
            std::printf("%8d %12zu %12.3f %14.3f %8.1f %12.2f %8s\n", count, serialised_size, render,
                        serialise, render / serialise, per_node, "-");
        }
        previous_per_node = per_node;
    }
    return 0;
}
