#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

// How a bridge request's payload is read, shared by the channels and by the operations that
// check a payload themselves (the avatar, the latency test). Pure; any thread.
namespace tamri {

// A "VALIDATION_ERROR" without details.
AppError validation_error(std::string message);

// The payload's field `name`: the member when the payload is an object, else absent.
const json* payload_field(const json& payload, std::string_view name);

} // namespace tamri
