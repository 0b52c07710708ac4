#pragma once

#include "common/error.h"
#include "lib/channels/dispatch.h"

// The page's channel on the sing-box resources: whether the executable is being downloaded.
// Handlers run on the request's own task thread.
namespace tamri {

// "singboxDownload:getStatus": {"isDownloading": boolean}.
Result<json> download_status_channel(CallContext& call);

} // namespace tamri
