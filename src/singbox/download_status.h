#pragma once

#include "common/error.h"
#include "lib/kernel/app.h"

// Whether the sing-box executable is being downloaded, and its event
// "singboxDownload:onStatus" {"isDownloading","ts"}. Callable from any thread; the lock is
// held only to compare and store, never while an event is sent.
namespace tamri {

Result<SingboxDownloadStatus> status_snapshot(PoisonableMutex<SingboxDownloadStatus>& status);

// Stores the value and announces a change; no event when the value is unchanged.
VoidResult set_download_status(App& app, PoisonableMutex<SingboxDownloadStatus>& status, bool is_downloading);

// Sends the current status under `event`; nothing when the lock is poisoned.
void emit_download_status(App& app, PoisonableMutex<SingboxDownloadStatus>& status, const std::string& event);

// {"isDownloading": boolean}
Result<json> download_status_value(PoisonableMutex<SingboxDownloadStatus>& status);

} // namespace tamri
