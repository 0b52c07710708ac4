#pragma once

#include <string>

#include "common/error.h"

// The desktop's opener for web links: "app:openExternal" and the signed-in website link of the
// account. Any thread.
namespace tamri {

// Starts the desktop opener for an http(s) URL; returns once it has been started.
VoidResult open_external_url(const std::string& url);

} // namespace tamri
