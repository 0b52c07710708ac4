#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/http_client.h"
#include "lib/kernel/app.h"
#include "lib/kernel/running_config.h"
#include "runtime/selector_targets.h"

// Reading what the selectors of a running sing-box serve ("GET /proxies") and comparing it with
// the targets of a choice. read_selector_choices asks sing-box and blocks: task threads only; the
// comparisons are pure: any thread.
namespace tamri {

using json = nlohmann::json;

// What "GET /proxies" says each selector serves, within `timeout_ms`; an error when it cannot
// be read ("SINGBOX_SELECTOR_RESPONSE_ERROR" {"status"} for a reply that is not a list of them).
Result<json> read_selector_choices(const App& app, const std::shared_ptr<HttpClient>& http,
                                   std::uint64_t timeout_ms);

// The outbound that `selector_tag` serves in `proxies`; none when it does not say.
std::optional<std::string> selector_now(const json& proxies, const std::string& selector_tag);

// The first of `targets` that `proxies` shows on another outbound, as {"expected", "now",
// "selectorTag"}; none when all of them serve their target.
std::optional<json> selector_mismatch(const json& proxies, const std::vector<SelectorTarget>& targets);

// The mode and node that an adopted runtime's main selectors show, when the running
// configuration serves them; none otherwise.
std::optional<RunningConfiguration> choice_shown_by_selectors(const RunningConfiguration& running,
                                                              const json& proxies);

} // namespace tamri
