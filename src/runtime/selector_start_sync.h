#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "common/error.h"
#include "common/http_client.h"
#include "lib/kernel/app.h"
#include "runtime/start_inputs.h"

// A start's proof of the selectors before it stores "connected". Task threads only (the
// start's or the adoption's): it reads the store and asks sing-box, and blocks.
namespace tamri {

// Before a start stores "connected": sets the four selectors to the running configuration's
// targets and reads them back (GET "/proxies"), up to ten tries 300 ms apart, each try sending
// those that do not serve their target yet. Without a running configuration for the generation (an adopted
// runtime), the one beside `config_path` is taken, and where the stored choice cannot be served, the choice
// that the selectors show is kept when the configuration serves it. What is read back is
// written to the running configuration's file. Fails with "SINGBOX_SELECTOR_SYNC_FAILED" when
// they never match, and with the same code when a later start or a quit takes the runtime's
// place. The stored choice is `start_inputs`, what the start loaded, or without them (an
// adopted runtime) what the store holds at the first try, read once for every try.
VoidResult sync_selectors_for_start(App& app, const std::shared_ptr<HttpClient>& http,
                                    const std::filesystem::path& config_path, std::uint64_t generation,
                                    const RuntimeStartInputs* start_inputs = nullptr);

} // namespace tamri
