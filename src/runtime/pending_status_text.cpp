// Temporary until the status record's own text lands (removed at merge).
#include <optional>
#include <string>

#include "lib/app.h"

namespace tamri {
std::optional<std::string> disconnecting_status_text(App&) {
    return std::string("Disconnecting...");
}
} // namespace tamri
