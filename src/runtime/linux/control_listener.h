#pragma once

#include <optional>
#include <string_view>

#include "common/http_client.h"
#include "lib/kernel/app.h"
#include "runtime/socket_tables.h"

// Who is on the other end of a connection to the control address. The control port is a
// loopback port that every local user may bind, and a control request carries the
// installation's secret: it may only go to this client's own sing-box. On Linux sing-box runs
// as the user, so the kernel's socket tables (/proc/net/tcp and tcp6, readable without root)
// tell whether the server side of a connection belongs to this user. Another program of the
// same user cannot be told apart this way. Blocking file reads; any thread (the lock order:
// runtime_operation.h).
namespace tamri {

// The same owner asked of the kernel by the connection's four ends (one look-up in its socket
// hash, through the socket diagnostics of netlink), where reading the tables walks every socket
// bucket of the machine, some milliseconds a request. Without those diagnostics, the tables.
std::optional<unsigned> connection_server_owner(const ConnectionEnds& ends);

// Whether a control request may go out on this connection: its server side belongs to this
// user, and this client's own sing-box is running or being launched, or a runtime record left
// beside the configuration still names a live sing-box of this user.
bool control_listener_is_trusted(const App& app, const ConnectionEnds& ends);

// Tests only: stand-ins of the control API that the test process serves itself, with no
// runtime of the client behind them, are trusted while this is set. Off in the client.
void trust_unrecorded_listener_for_testing(bool trusted);
bool unrecorded_listener_trusted();

} // namespace tamri
