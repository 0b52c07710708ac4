/*
 * Keeps the shared downloading flag behind a poisonable mutex and turns it into event and query
 * payloads. Reads copy the value out under the lock, and the setter compares and stores under it.
 * A poisoned lock becomes an error, except in the emitter, which stays silent.
 */
#include "singbox/download_status.h"

#include "common/clock.h"

namespace tamri {

namespace {

AppError download_lock_error() {
    return bridge_state_lock_error(k_label_singbox_download, "Failed to access sing-box download state");
}

// "ts" is taken when the payload is built, so each event carries its own time from now_ms.
json event_payload(bool is_downloading) {
    return json{{"isDownloading", is_downloading}, {"ts", now_ms()}};
}

} // namespace

Result<SingboxDownloadStatus> status_snapshot(PoisonableMutex<SingboxDownloadStatus>& status) {
    auto guard = status.lock();
    if (guard.poisoned()) {
        return fail(download_lock_error());
    }
    return *guard;
}

VoidResult set_download_status(App& app, PoisonableMutex<SingboxDownloadStatus>& status,
                               bool is_downloading) {
    {
        auto guard = status.lock();
        if (guard.poisoned()) {
            return fail(download_lock_error());
        }
        // Setting true twice emits once: the repeat returns success here without an event.
        if (guard->is_downloading == is_downloading) {
            return {};
        }
        guard->is_downloading = is_downloading;
    }
    app.emit("singboxDownload:onStatus", event_payload(is_downloading));
    return {};
}

void emit_download_status(App& app, PoisonableMutex<SingboxDownloadStatus>& status,
                          const std::string& event) {
    const auto snapshot = status_snapshot(status);
    if (!snapshot) {
        return;
    }
    app.emit(event, event_payload(snapshot->is_downloading));
}

Result<json> download_status_value(PoisonableMutex<SingboxDownloadStatus>& status) {
    // TRY passes a poisoned-lock error through; unlike the event payload, this value has no "ts".
    const auto snapshot = TRY(status_snapshot(status));
    return json{{"isDownloading", snapshot.is_downloading}};
}

} // namespace tamri
