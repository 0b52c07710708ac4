/*
 * Thin wrappers: a failed payload check becomes a "VALIDATION_ERROR" app error, and a field lookup
 * goes to json_member.
 */
#include "lib/kernel/payload.h"

#include "common/json_util.h"

namespace tamri {

AppError validation_error(std::string message) {
    return app_error("VALIDATION_ERROR", std::move(message));
}

const json* payload_field(const json& payload, std::string_view name) {
    return json_member(payload, name);
}

} // namespace tamri
