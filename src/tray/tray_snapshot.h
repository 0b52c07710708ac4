#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lib/kernel/app.h"
#include "lib/kernel/bridge_state.h"
#include "lib/kernel/connection_mode.h"

// What the tray shows, from the stored settings, selection and login (read again once the store
// or the password has changed since the last read), the VPN status and the tray-toggle flag for
// each build or redraw. Nothing here writes state the
// tray owns or fails: an unreadable source gives its default, so a tray can always be drawn.
namespace tamri {

// One node of the chosen plan.
struct TrayNodeOption {
    std::string id;                     // trimmed; never empty
    std::string name;                   // trimmed; the id when missing or blank
    std::optional<std::string> country; // trimmed and upper-cased; none when missing or blank

    bool operator==(const TrayNodeOption&) const = default;
};

struct TraySnapshot {
    VpnState status = VpnState::disconnected;    // the VPN status's state
    std::vector<TrayNodeOption> nodes;           // one per distinct id, in ascending byte order of id
    std::optional<TrayNodeOption> selected_node; // none exactly when there are no nodes
    std::string language = "en-US";
    ConnectionMode mode = ConnectionMode::smart;
    bool vpn_on = false; // "connected" or "connecting"
    bool busy = false;   // a VPN toggle started from the tray is running
};

// The plan and node are those the renderer would take; while a runtime runs, the plan, nodes,
// node and mode that its running configuration serves. Reads the password
// store (through the login cache), so it is never called on the GUI thread; takes the
// status lock only for a copy, so the caller must not hold it.
TraySnapshot capture_tray_snapshot(const App& app, BridgeState& state);

// The tray toggle's profile id: the stored selection's node id, trimmed, or "default".
std::string resolve_profile_id_for_tray(const App& app);

} // namespace tamri
