#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/http_client.h"
#include "lib/kernel/app.h"

// Closing the connections that a selector switch moved. Task threads only: it asks sing-box
// and blocks, within a switch's budget.
namespace tamri {

// sing-box keeps each open connection on the way it was given when it opened: one opened in
// Direct mode would go on leaving directly after a switch to Global. The connections through
// any of `selector_tags` are closed once the switch is served; their programs open them again,
// on the new way. Connections through the other selectors (a private address's "direct", say)
// are left alone. A failure is logged as a warning: the connections stay on their way.
void close_connections_through(const App& app, const std::shared_ptr<HttpClient>& http,
                               const std::vector<std::string>& selector_tags);

} // namespace tamri
